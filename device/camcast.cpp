// camcast [port]: opens the 360 camera, starts its live preview and relays
// the preview's H.264 and the gyro samples to every TCP client in the x4s1
// stream format, until SIGTERM or SIGINT. Each client has its own bounded
// queue and sender thread: a slow client loses only its own video, which
// resumes at a key frame, and never holds up the camera or the others. The
// recording, if any, is left alone.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "device/camera_tool.h"
#include "device/preview_stream.h"

using namespace ins_camera;
using namespace camcast;

namespace {

constexpr int kPortParDefaut = 5690;
constexpr size_t kFileMax = 90;
const char* const kFichierEtat = "/tmp/camcast_etat";

std::atomic<bool> g_stop{false};
std::atomic<int64_t> g_images{0};
std::atomic<int64_t> g_octets{0};
std::atomic<int64_t> g_gyro{0};

struct Client {
    explicit Client(int s) : sock(s) {}
    // The descriptor lives as long as the client, so the stop sequence can
    // shut it down without meeting a number the system has given out again.
    ~Client() { ::close(sock); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    const int sock;
    std::mutex mtx;
    std::condition_variable cv;
    std::deque<Paquet> paquets;
    bool attendCle = true;
    std::atomic<bool> ferme{false};
    std::thread thread;
};

// Sends every byte, continuing partial sends; false once the peer is gone.
bool envoyer(int sock, const uint8_t* octets, size_t n) {
    while (n > 0) {
        const ssize_t k = ::send(sock, octets, n, MSG_NOSIGNAL);
        if (k <= 0) return false;
        octets += k;
        n -= size_t(k);
    }
    return true;
}

void boucleClient(std::shared_ptr<Client> c) {
    const std::string& entete = ligneEntete();
    if (!envoyer(c->sock, reinterpret_cast<const uint8_t*>(entete.data()), entete.size())) c->ferme = true;
    while (!g_stop && !c->ferme) {
        Paquet p;
        {
            std::unique_lock lock(c->mtx);
            c->cv.wait_for(lock, std::chrono::milliseconds(500),
                           [&] { return !c->paquets.empty() || c->ferme || g_stop; });
            if (!c->paquets.empty()) {
                p = std::move(c->paquets.front());
                c->paquets.pop_front();
            }
        }
        if (p && !envoyer(c->sock, p->data(), p->size())) c->ferme = true;
    }
    // The peer sees the end now; the descriptor goes with the client.
    ::shutdown(c->sock, SHUT_RDWR);
}

class Serveur {
public:
    void ajouter(const std::shared_ptr<Client>& c) {
        std::lock_guard lock(mtx);
        clients.push_back(c);
        std::fprintf(stderr, "client connecté (%zu)\n", clients.size());
    }

    void diffuser(const Paquet& p, bool video, bool cle) {
        std::lock_guard lock(mtx);
        for (const auto& c : clients) {
            std::lock_guard lc(c->mtx);
            if (c->ferme) continue;
            if (video) {
                if (c->attendCle && !cle) continue;
                c->attendCle = false;
            }
            if (c->paquets.size() > kFileMax) {
                c->paquets.clear();
                c->attendCle = true;
                if (video && !cle) continue;
            }
            c->paquets.push_back(p);
            c->cv.notify_one();
        }
        for (auto it = clients.begin(); it != clients.end();) {
            if (!(*it)->ferme) {
                ++it;
                continue;
            }
            // Its sender ends by itself and lets go of the client.
            if ((*it)->thread.joinable()) (*it)->thread.detach();
            it = clients.erase(it);
        }
    }

    size_t nombre() {
        std::lock_guard lock(mtx);
        return clients.size();
    }

    // Ends every connection, even one whose sender is blocked on a peer that
    // no longer reads, then waits for the senders.
    void fermerTout() {
        {
            std::lock_guard lock(mtx);
            for (const auto& c : clients) {
                {
                    std::lock_guard lc(c->mtx);
                    c->ferme = true;
                }
                c->cv.notify_one();
                ::shutdown(c->sock, SHUT_RDWR);
            }
        }
        camtool::pauseMs(600);
        std::lock_guard lock(mtx);
        for (const auto& c : clients)
            if (c->thread.joinable()) c->thread.join();
        clients.clear();
    }

private:
    std::mutex mtx;
    std::list<std::shared_ptr<Client>> clients;
};

Serveur g_srv;

class Relais : public StreamDelegate {
public:
    void OnAudioData(const uint8_t*, size_t, int64_t) override {}

    void OnVideoData(const uint8_t* data, size_t size, int64_t timestamp, uint8_t, int streamIndex) override {
        if (streamIndex != 0) return;
        const bool cle = estCle(data, size);
        g_images += 1;
        g_octets += int64_t(size);
        g_srv.diffuser(paquet(kVideo, cle ? kDrapeauCle : 0, timestamp, data, size), true, cle);
    }

    void OnGyroData(const std::vector<GyroData>& echantillons) override {
        if (echantillons.empty()) return;
        const auto charge = chargeGyro(echantillons);
        g_gyro += int64_t(echantillons.size());
        g_srv.diffuser(paquet(kGyro, 0, echantillons.front().timestamp, charge.data(), charge.size()), false, false);
    }

    void OnExposureData(const ExposureData&) override {}
};

void onSignal(int) { g_stop = true; }

void installerSignaux() {
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
}

int ecouter(int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    const int oui = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &oui, sizeof oui);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The clients are on the scanner's network, not on the scanner.
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(uint16_t(port));
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 4) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

void boucleAccueil(int ecoute) {
    while (!g_stop) {
        fd_set lecture;
        FD_ZERO(&lecture);
        FD_SET(ecoute, &lecture);
        timeval attente{0, 500000};
        if (::select(ecoute + 1, &lecture, nullptr, nullptr, &attente) <= 0) continue;
        const int s = ::accept4(ecoute, nullptr, nullptr, SOCK_CLOEXEC);
        if (s < 0) continue;
        const int oui = 1;
        ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &oui, sizeof oui);
        auto c = std::make_shared<Client>(s);
        c->thread = std::thread(boucleClient, c);
        g_srv.ajouter(c);
    }
}

double secondesDepuis(std::chrono::steady_clock::time_point debut) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - debut).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int port = argc > 1 ? std::atoi(argv[1]) : kPortParDefaut;
    installerSignaux();

    auto camera = camtool::ouvrir(camtool::Outil::camcast);
    if (!camera) return camtool::kOuvertureRefusee;
    camera->SetStreamDelegate(std::make_shared<Relais>());

    LiveStreamParam param;
    param.enable_audio = false;
    param.enable_video = true;
    param.video_bitrate = 4194304;
    param.video_resolution = RES_1440_720P30;
    param.lrv_video_resulution = RES_1440_720P30;
    param.using_lrv = false;
    param.enable_gyro = true;
    if (!camera->StartLiveStreaming(param)) {
        std::fputs("StartLiveStreaming refusé\n", stderr);
        camera->Close();
        return camtool::kOperationRefusee;
    }
    std::fprintf(stderr, "aperçu démarré, port %d\n", port);

    const int ecoute = ecouter(port);
    if (ecoute < 0) {
        std::fprintf(stderr, "port %d indisponible\n", port);
        camera->StopLiveStreaming();
        camera->Close();
        return camtool::kTransfertEchoue;
    }
    std::thread accueil(boucleAccueil, ecoute);
    const auto debut = std::chrono::steady_clock::now();

    // Every 5 s, looking at the stop request in between so a stop is not
    // kept waiting.
    for (int64_t tour = 1; !g_stop; ++tour) {
        while (!g_stop && secondesDepuis(debut) < 5.0 * double(tour)) camtool::pauseMs(50);
        if (g_stop) break;
        camtool::remplacerFichier(kFichierEtat,
                                  ligneEtat(secondesDepuis(debut), g_images, g_octets, g_gyro, g_srv.nombre()));
    }

    std::fputs("arrêt demandé : fin de l'aperçu (l'enregistrement continue)\n", stderr);
    camera->StopLiveStreaming();
    accueil.join();
    ::close(ecoute);
    g_srv.fermerTout();
    camera->Close();
    return camtool::kFait;
}
