// camcast run as the scanner's scripts run it, against the simulated camera
// playing an H.264 preview made by ffmpeg, with real TCP clients: what each
// client receives is read by Python (json, struct), checked against what the
// camera delivered (its log), and its video decoded by ffmpeg.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "device/camera_tool_testing.h"
#include "device/preview_stream.h"

using camtest::CameraWorld;
using nlohmann::json;
using quarlis::testing::runPeer;
using quarlis::testing::runPython;

namespace {

using Clock = std::chrono::steady_clock;

void dormir(double secondes) { std::this_thread::sleep_for(std::chrono::duration<double>(secondes)); }

// A port nobody listens on now.
int portLibre() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(s);
    return ntohs(a.sin_port);
}

// Waits until someone listens on the port (the relay announces its port
// before it binds it): from the kernel's table, without a connection that
// the relay would count as a client.
bool attendreEcoute(int port, double secondes) {
    char local[16];
    std::snprintf(local, sizeof local, ":%04X ", port);
    const auto limite = Clock::now() + std::chrono::duration<double>(secondes);
    for (; Clock::now() < limite; dormir(0.02))
        for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
            std::istringstream lignes(quarlis::testing::readFile(table));
            for (std::string l; std::getline(lignes, l);) {
                std::istringstream champs(l);
                std::string n, adresse, distante, etat;
                // 0A: LISTEN
                if (champs >> n >> adresse >> distante >> etat && (adresse + " ").find(local) != std::string::npos &&
                    etat == "0A")
                    return true;
            }
        }
    return false;
}

// One client of the relay: reads everything into memory on its own thread,
// unless told to stop reading for a while.
class Lecteur {
public:
    // `refusOk`: a refused connection is no failure (a full backlog of 4 on a
    // busy machine); it makes a client that never connected.
    explicit Lecteur(int port, int tamponReception = 0, bool refusOk = false) {
        sock_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (tamponReception > 0) ::setsockopt(sock_, SOL_SOCKET, SO_RCVBUF, &tamponReception, sizeof tamponReception);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(port));
        connecte_ = ::connect(sock_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        if (!connecte_ && errno == ECONNREFUSED && refusOk) return;
        EXPECT_TRUE(connecte_) << "port " << port << ": " << std::strerror(errno);
        thread_ = std::thread([this] { boucle(); });
    }
    ~Lecteur() {
        quitter_ = true;
        if (thread_.joinable()) thread_.join();
        ::close(sock_);
    }
    bool connecte() const { return connecte_; }
    void suspendre(bool oui) { suspendu_ = oui; }
    // Closes our side at once, as a client that goes away.
    void partir() {
        quitter_ = true;
        ::shutdown(sock_, SHUT_RDWR);
    }
    bool finVue(double secondes) {
        const auto limite = Clock::now() + std::chrono::duration<double>(secondes);
        while (!fin_ && Clock::now() < limite) dormir(0.01);
        return fin_;
    }
    std::string recu() {
        std::lock_guard lock(mtx_);
        return octets_;
    }
    size_t taille() {
        std::lock_guard lock(mtx_);
        return octets_.size();
    }

private:
    void boucle() {
        char buf[65536];
        while (!quitter_ && !fin_) {
            if (suspendu_) {
                dormir(0.005);
                continue;
            }
            pollfd p{sock_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const ssize_t n = ::recv(sock_, buf, sizeof buf, 0);
            if (n <= 0) {
                fin_ = true;
                break;
            }
            std::lock_guard lock(mtx_);
            octets_.append(buf, size_t(n));
        }
    }

    int sock_ = -1;
    bool connecte_ = false;
    std::atomic<bool> suspendu_{false}, quitter_{false}, fin_{false};
    std::mutex mtx_;
    std::string octets_;
    std::thread thread_;
};

// What Python reads in one client's stream: the header line with json, the
// packets with struct; a partial last packet (the relay stopped mid-send) is
// left out.
const char* const kLireFlux = R"(
import json, struct, sys
data = open(sys.argv[1], 'rb').read()
nl = data.index(b'\n')
line = data[:nl + 1]
out = {'header_bytes': len(line), 'header': list(json.loads(line.decode('utf-8')).items()), 'packets': []}
pos = nl + 1
while pos + 28 <= len(data):
    magic, kind, flags, reserved, camera, arrival, length = struct.unpack_from('<4sBBHqqI', data, pos)
    if pos + 28 + length > len(data):
        break
    payload = data[pos + 28:pos + 28 + length]
    p = {'magic': magic.decode('latin-1'), 'kind': kind, 'flags': flags, 'reserved': reserved,
         'camera': camera, 'arrival': arrival, 'length': length, 'at': pos + 28}
    if kind == 1:
        # NAL types after each start code, for an independent look at key frames.
        types, i = [], 0
        while True:
            i = payload.find(b'\x00\x00\x01', i)
            if i < 0 or i + 3 >= len(payload):
                break
            types.append(payload[i + 3] & 0x1f)
            i += 3
        p['nal_types'] = types
    else:
        p['samples'] = [[s[0]] + [struct.pack('<d', v).hex() for v in s[1:]]
                        for s in struct.iter_unpack('<q6d', payload)]
    out['packets'].append(p)
    pos += 28 + length
out['left'] = len(data) - pos
print(json.dumps(out))
)";

struct Paquet {
    int kind, flags, reserved;
    int64_t camera, arrival;
    size_t length, at;
    std::vector<int> nalTypes;
    json samples;
    std::string magic;
};

struct Flux {
    std::string octets;
    json header;
    size_t headerBytes = 0;
    std::vector<Paquet> paquets;
    std::vector<const Paquet*> video() const {
        std::vector<const Paquet*> v;
        for (const auto& p : paquets)
            if (p.kind == 1) v.push_back(&p);
        return v;
    }
    std::vector<const Paquet*> gyro() const {
        std::vector<const Paquet*> v;
        for (const auto& p : paquets)
            if (p.kind == 2) v.push_back(&p);
        return v;
    }
    std::string charge(const Paquet& p) const { return octets.substr(p.at, p.length); }
    std::string entier(const Paquet& p) const { return octets.substr(p.at - 28, p.length + 28); }
};

Flux lire(const std::string& octets) {
    Flux f;
    f.octets = octets;
    quarlis::testing::TempDir dir;
    quarlis::testing::writeFile(dir.file("flux"), octets);
    const auto r = runPython(kLireFlux, {dir.file("flux")}, "python3");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    if (r.exitCode != 0) return f;
    const json j = json::parse(r.out);
    f.header = j["header"];
    f.headerBytes = j["header_bytes"];
    for (const auto& p : j["packets"]) {
        Paquet q{p["kind"], p["flags"], p["reserved"], p["camera"], p["arrival"], p["length"], p["at"], {}, {}, p["magic"]};
        if (p.contains("nal_types")) q.nalTypes = p["nal_types"].get<std::vector<int>>();
        if (p.contains("samples")) q.samples = p["samples"];
        f.paquets.push_back(std::move(q));
    }
    EXPECT_LT(size_t(j["left"]), 28u + 200000u);
    return f;
}

// What the camera delivered, from its log.
struct Livre {
    std::vector<int64_t> video;  // stream index 0, camera times in order
    std::map<int64_t, size_t> tailleVideo;
    int autreIndex = 0;
    std::vector<int64_t> gyro;  // first sample's time of each batch
};

Livre livre(const CameraWorld& w) {
    Livre l;
    for (const auto& [appel, mot] : w.log()) {
        int64_t t = 0;
        long long taille = 0;
        int index = 0, n = 0;
        if (std::sscanf(appel.c_str(), "OnVideoData(%ld,%lld,%d)", &t, &taille, &index) == 3) {
            if (index != 0) {
                ++l.autreIndex;
                continue;
            }
            l.video.push_back(t);
            l.tailleVideo[t] = size_t(taille);
        } else if (std::sscanf(appel.c_str(), "OnGyroData(%ld,%d)", &t, &n) == 2) {
            l.gyro.push_back(t);
        }
    }
    return l;
}

// The times a client received are those the camera delivered from the
// first one on, with none missing.
void suiteSansTrou(const std::vector<int64_t>& recus, const std::vector<int64_t>& livres, const char* quoi) {
    ASSERT_FALSE(recus.empty()) << quoi;
    auto it = std::find(livres.begin(), livres.end(), recus.front());
    ASSERT_NE(it, livres.end()) << quoi << " never delivered: " << recus.front();
    const size_t debut = size_t(it - livres.begin());
    ASSERT_LE(debut + recus.size(), livres.size()) << quoi;
    for (size_t i = 0; i < recus.size(); ++i) ASSERT_EQ(recus[i], livres[debut + i]) << quoi << " #" << i;
}

std::vector<int64_t> temps(const std::vector<const Paquet*>& ps) {
    std::vector<int64_t> t;
    for (const auto* p : ps) t.push_back(p->camera);
    return t;
}

// ffmpeg decodes the video payloads as a raw H.264 stream: its frame count,
// failing the test on any complaint.
int64_t imagesDecodees(const Flux& f, const std::vector<const Paquet*>& video, const std::string& dossier,
                       const std::string& nom) {
    std::string h264;
    for (const auto* p : video) h264 += f.charge(*p);
    const std::string chemin = dossier + "/" + nom + ".h264";
    quarlis::testing::writeFile(chemin, h264);
    const auto r = runPeer({"ffmpeg", "-nostdin", "-v", "error", "-f", "h264", "-i", chemin, "-f", "framecrc", "-"},
                           "ffmpeg");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "") << nom;
    int64_t images = 0;
    std::istringstream lignes(r.out);
    for (std::string l; std::getline(lignes, l);)
        if (!l.empty() && l[0] != '#') ++images;
    return images;
}

class Camcast : public ::testing::Test {
protected:
    // Two seconds of 1440 x 720 at 30 frames/s, a key frame every 30, SEI in
    // every access unit, two slices per picture (3- and 4-byte start codes).
    // At 16 Mbit/s a client that stops reading fills the relay's socket
    // buffer (up to 4 MB) within a few seconds.
    static void SetUpTestSuite() {
        dossier_ = new quarlis::testing::TempDir;
        const auto r = runPeer({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=1440x720:rate=30",
                                "-frames:v", "60", "-c:v", "libx264", "-preset", "ultrafast", "-g", "30", "-keyint_min",
                                "30", "-sc_threshold", "0", "-bf", "0", "-x264-params", "nal-hrd=vbr:slices=2", "-b:v",
                                "16M", "-maxrate", "16M", "-bufsize", "16M", "-f", "h264", dossier_->file("apercu.h264")},
                               "ffmpeg");
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    static void TearDownTestSuite() {
        delete dossier_;
        dossier_ = nullptr;
    }

    void SetUp() override { preparer(monde_); }

    // One camera with the preview; `patch` merged in.
    static void preparer(CameraWorld& w, const json& patch = json::object()) {
        ASSERT_TRUE(std::filesystem::exists(dossier_->file("apercu.h264")));
        std::filesystem::copy_file(dossier_->file("apercu.h264"), w.tmp() + "/apercu.h264",
                                   std::filesystem::copy_options::overwrite_existing);
        json s = camtest::oneCamera();
        s["live"] = {{"h264", "/tmp/apercu.h264"}, {"fps", 30}, {"gyro_rate", 1000}, {"gyro_batch", 10}};
        if (patch.is_object()) s.merge_patch(patch);
        w.scenario(s);
    }
    void scenario(const json& patch) { preparer(monde_, patch); }

    static bool attendreAppel(const CameraWorld& w, const std::string& appel, double secondes) {
        const auto limite = Clock::now() + std::chrono::duration<double>(secondes);
        for (; Clock::now() < limite; dormir(0.02))
            if (!w.calls(appel).empty()) return true;
        return false;
    }

    static quarlis::testing::TempDir* dossier_;
    CameraWorld monde_;
};

quarlis::testing::TempDir* Camcast::dossier_ = nullptr;

const std::array<std::array<double, 6>, 3> kGyro{{
    {0.1, -1.0 / 3, 9.80665, 4.9e-324, -0.0, 1e300},
    {-2.5e-310, 1.0 / 7, -9.81, 0.001, 123456.789, -1e-300},
    {3.141592653589793, 2.718281828459045, 0, -0.5, 6.02214076e23, 1.5},
}};

std::string hex(double v) {
    std::string s;
    const auto* b = reinterpret_cast<const uint8_t*>(&v);
    for (int i = 0; i < 8; ++i) {
        char c[3];
        std::snprintf(c, sizeof c, "%02x", b[i]);
        s += c;
    }
    return s;
}

// The preview from camera time 1000 µs with a second stream and kGyro's
// samples at 500 Hz: 50 gyro packets/s besides 30 frames, so a client reading
// throughout has over a second of headroom before its 90 packets, even on a
// busy machine.
json avecGyro() {
    json gyro = json::array();
    for (const auto& g : kGyro) gyro.push_back(g);
    return {{"live", {{"camera_time", 1000}, {"second_stream", true}, {"gyro", gyro}, {"gyro_rate", 500}}}};
}

// One client's stream of the avecGyro() preview against what the camera
// delivered: the header, every packet's fields, gyro samples bit for bit,
// key-frame flags from the NAL types, video from a key frame on.
void fluxConforme(const Flux& f, const Livre& l) {
    EXPECT_EQ(f.headerBytes, 131u);
    EXPECT_EQ(f.header, json::parse(R"([["proto", "x4s1"], ["codec", "h264"],
        ["disposition", "double_fisheye_apercu"], ["camera", "Insta360 X4"],
        ["horloge_arrivee", "CLOCK_REALTIME ns"]])"));
    for (const auto& p : f.paquets) {
        ASSERT_EQ(p.magic, "X4S1");
        ASSERT_EQ(p.reserved, 0);
        ASSERT_TRUE(p.kind == 1 || p.kind == 2) << p.kind;
        if (p.kind == 2) {
            // Ten samples of the scenario's values, bit for bit, from the packet's camera time on.
            ASSERT_EQ(p.flags, 0);
            ASSERT_EQ(p.length, 560u);
            ASSERT_EQ(p.samples.size(), 10u);
            for (size_t i = 0; i < 10; ++i) {
                const int64_t t = p.camera + int64_t(i) * 2000;
                ASSERT_EQ(p.samples[i][0], t);
                const auto& g = kGyro[size_t((t - 1000) / 2000) % kGyro.size()];
                for (size_t k = 0; k < 6; ++k) ASSERT_EQ(p.samples[i][k + 1], hex(g[k])) << t << " " << k;
            }
        } else {
            const bool idr = std::count(p.nalTypes.begin(), p.nalTypes.end(), 5) > 0;
            ASSERT_EQ(p.flags, idr ? 1 : 0) << p.camera;
            ASSERT_EQ(p.length, l.tailleVideo.at(p.camera));
        }
    }
    const auto v = f.video();
    ASSERT_FALSE(v.empty());
    EXPECT_EQ(v.front()->flags, 1) << "video must start at a key frame";
}

// The relay of either build, for the scenarios both must pass.
class CamcastOnEachBuild : public Camcast, public ::testing::WithParamInterface<camtest::Build> {
protected:
    void SetUp() override { ASSERT_EQ(camtest::missing(GetParam()), ""); }
};

}  // namespace

CAMTEST_ON_EACH_BUILD(CamcastOnEachBuild);

// One client reading from the start to the stop: the stream as the camera
// delivered it, none missing, and its video decodes.
TEST_P(CamcastOnEachBuild, OneClientReadsTheStream) {
    CameraWorld w(GetParam());
    preparer(w, avecGyro());
    const int port = portLibre();
    auto relais = w.start("camcast", {std::to_string(port)});
    ASSERT_TRUE(relais->waitLine("aperçu démarré", 20));
    ASSERT_TRUE(attendreEcoute(port, 10));
    auto a = std::make_unique<Lecteur>(port);
    ASSERT_TRUE(relais->waitLine("client connecté (1)", 5));
    // Counted in the camera's frames, not seconds: on a loaded machine two
    // seconds held no more than the 30 frames asked below.
    const size_t livresAvant = livre(w).video.size();
    for (const auto limite = Clock::now() + std::chrono::seconds(30);
         livre(w).video.size() < livresAvant + 45 && Clock::now() < limite;)
        dormir(0.05);
    dormir(0.5);
    relais->signal(SIGTERM);
    const auto r = relais->wait(30);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.errLines, (std::vector<std::string>{"aperçu démarré, port " + std::to_string(port),
                                                    "client connecté (1)",
                                                    "arrêt demandé : fin de l'aperçu (l'enregistrement continue)"}));
    EXPECT_TRUE(a->finVue(5));
    EXPECT_EQ(w.calls("StartLiveStreaming"),
              std::vector<std::string>{
                  "StartLiveStreaming(audio=0,video=1,bitrate=4194304,resolution=9,lrv_resolution=9,lrv=0,gyro=1)"});
    ASSERT_FALSE(w.calls().empty());
    EXPECT_EQ(w.calls().back(), "Close");
    const Livre l = livre(w);
    const Flux f = lire(a->recu());
    fluxConforme(f, l);
    suiteSansTrou(temps(f.video()), l.video, "video");
    suiteSansTrou(temps(f.gyro()), l.gyro, "gyro");
    EXPECT_GT(f.video().size(), 30u);
    quarlis::testing::TempDir sortie;
    EXPECT_EQ(imagesDecodees(f, f.video(), sortie.path(), "a"), int64_t(f.video().size()));
}

// Two clients read throughout, one joins mid-stream and one stalls twice, the
// second time until SIGTERM with its buffers full.
TEST_F(Camcast, RelaysToEveryClientAndStopsWhateverTheyDo) {
    scenario(avecGyro());
    const int port = portLibre();
    auto relais = monde_.start("camcast", {std::to_string(port)});
    ASSERT_TRUE(relais->waitLine("aperçu démarré", 20));
    dormir(0.2);
    auto a = std::make_unique<Lecteur>(port);
    ASSERT_TRUE(relais->waitLine("client connecté (1)", 5));
    // A small receive buffer fills quickly once this client stops reading.
    auto lent = std::make_unique<Lecteur>(port, 4096);
    ASSERT_TRUE(relais->waitLine("client connecté (2)", 5));
    lent->suspendre(true);
    // A key frame every 30 frames: B joins while the camera is 5 to 15
    // frames past one.
    for (const auto limite = Clock::now() + std::chrono::seconds(10); Clock::now() < limite; dormir(0.005)) {
        const size_t n = livre(monde_).video.size();
        if (n % 30 >= 5 && n % 30 <= 15) break;
    }
    auto b = std::make_unique<Lecteur>(port);
    ASSERT_TRUE(relais->waitLine("client connecté (3)", 5));
    dormir(4.5);
    lent->suspendre(false);
    dormir(2.0);
    // Past 5 s: the status file has been written.
    const std::string etat = quarlis::testing::readFile(monde_.tmp() + "/camcast_etat");
    lent->suspendre(true);
    dormir(4.0);
    const auto arret = Clock::now();
    relais->signal(SIGTERM);
    const auto r = relais->wait(30);
    const double duree = std::chrono::duration<double>(Clock::now() - arret).count();
    // A sender blocked on the stalled client must not hold the stop: the
    // relay ends within about a second (well below this bound).
    EXPECT_LT(duree, 6.0);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.errLines, (std::vector<std::string>{
                              "aperçu démarré, port " + std::to_string(port), "client connecté (1)",
                              "client connecté (2)", "client connecté (3)",
                              "arrêt demandé : fin de l'aperçu (l'enregistrement continue)"}));
    EXPECT_TRUE(a->finVue(5));
    EXPECT_TRUE(b->finVue(5));
    lent->suspendre(false);
    EXPECT_TRUE(lent->finVue(10)) << "the stalled client's connection never ended";

    // The camera: the live stream as asked, stopped, closed; the recording untouched.
    EXPECT_EQ(monde_.calls("StartLiveStreaming"),
              std::vector<std::string>{
                  "StartLiveStreaming(audio=0,video=1,bitrate=4194304,resolution=9,lrv_resolution=9,lrv=0,gyro=1)"});
    const auto appels = monde_.calls();
    const auto dernier = [&](const std::string& n) { return std::find(appels.rbegin(), appels.rend(), n); };
    ASSERT_NE(dernier("StopLiveStreaming"), appels.rend());
    ASSERT_NE(dernier("Close"), appels.rend());
    EXPECT_EQ(appels.back(), "Close");
    for (const char* jamais : {"StartRecording", "StopRecording", "SetVideoCaptureParams"})
        EXPECT_EQ(std::count(appels.begin(), appels.end(), jamais), 0) << jamais;
    EXPECT_EQ(std::count(appels.begin(), appels.end(), "SetStreamDelegate"), 1);

    // The status file: the pattern of a real run, rates near the camera's.
    std::smatch m;
    ASSERT_TRUE(std::regex_match(etat, m,
                                 std::regex(R"((\d+) s \| (\d+\.\d) i/s \| (\d+\.\d) Mbit/s \| gyro (\d+) \| clients (\d+)\n)")))
        << etat;
    EXPECT_EQ(m[1], "5");
    EXPECT_NEAR(std::stod(m[2]), 30.0, 2.0) << etat;
    EXPECT_NEAR(std::stod(m[4]), 2500, 300) << etat;
    EXPECT_EQ(m[5], "3");

    const Livre l = livre(monde_);
    EXPECT_GT(l.autreIndex, 0) << "the second stream was never delivered";
    ASSERT_GT(l.video.size(), 250u);
    EXPECT_EQ(l.video.front(), 1000);
    EXPECT_EQ(l.gyro.front(), 1000);

    quarlis::testing::TempDir sortie;
    const Flux fa = lire(a->recu()), fb = lire(b->recu()), fl = lire(lent->recu());
    for (const auto* f : {&fa, &fb, &fl}) fluxConforme(*f, l);

    // Two clients reading throughout miss nothing, and get the very same packets.
    for (const auto* f : {&fa, &fb}) {
        suiteSansTrou(temps(f->video()), l.video, "video");
        suiteSansTrou(temps(f->gyro()), l.gyro, "gyro");
        EXPECT_GT(f->video().size(), 200u);
    }
    std::map<std::pair<int, int64_t>, std::string> deA;
    for (const auto& p : fa.paquets) deA[{p.kind, p.camera}] = fa.entier(p);
    size_t communs = 0;
    for (const auto& p : fb.paquets) {
        auto it = deA.find({p.kind, p.camera});
        if (it == deA.end()) continue;
        ++communs;
        ASSERT_EQ(it->second, fb.entier(p)) << "packets differ between clients at " << p.camera;
    }
    EXPECT_GT(communs, 500u);

    // B joined mid-stream: gyro first, no video until a key frame, while the
    // camera was sending other frames.
    const auto vb = fb.video();
    ASSERT_FALSE(fb.paquets.empty());
    EXPECT_EQ(fb.paquets.front().kind, 2);
    const int64_t rejoint = fb.gyro().front()->camera;
    EXPECT_GT(std::count_if(l.video.begin(), l.video.end(),
                            [&](int64_t t) { return t > rejoint && t < vb.front()->camera; }),
              0)
        << "the camera sent no other frame between B's joining and its first video";
    EXPECT_EQ(imagesDecodees(fb, vb, sortie.path(), "b"), int64_t(vb.size()));
    EXPECT_EQ(imagesDecodees(fa, fa.video(), sortie.path(), "a"), int64_t(fa.video().size()));

    // The stalled client: its queue was cleared, video resumed at a key frame
    // and decodes from there; the gap shows in the camera times.
    const auto vl = fl.video();
    size_t trou = 0;
    for (size_t i = 1; i < vl.size() && !trou; ++i) {
        const auto it = std::find(l.video.begin(), l.video.end(), vl[i - 1]->camera);
        ASSERT_NE(it + 1, l.video.end());
        if (*(it + 1) != vl[i]->camera) trou = i;
    }
    ASSERT_GT(trou, 0u) << "the stalled client missed no video";
    EXPECT_EQ(vl[trou]->flags, 1) << "after the gap, video resumes at a key frame";
    const int64_t manque = int64_t(std::find(l.video.begin(), l.video.end(), vl[trou]->camera) -
                                   std::find(l.video.begin(), l.video.end(), vl[trou - 1]->camera)) - 1;
    EXPECT_GT(manque, 20) << "frames dropped for the stalled client";
    std::vector<const Paquet*> apres;
    for (size_t i = trou; i < vl.size(); ++i) {
        if (i > trou) {
            const auto it = std::find(l.video.begin(), l.video.end(), vl[i - 1]->camera);
            if (*(it + 1) != vl[i]->camera) break;  // the second stall
        }
        apres.push_back(vl[i]);
    }
    EXPECT_GE(apres.size(), 5u);
    EXPECT_EQ(imagesDecodees(fl, apres, sortie.path(), "lent"), int64_t(apres.size()));
}

TEST_F(Camcast, RefusalsAndEarlyStops) {
    struct Case {
        const char* name;
        json patch;
        bool portPris;
        bool arretPendantOuverture;
        int exit;
        std::vector<std::string> lignes;  // "<port>" for the port
        std::vector<std::string> appels;  // the camera's calls, in order, from Open on
    };
    const Case cases[] = {
        {"no camera", {{"cameras", json::array()}}, false, false, 3, {"aucune caméra Insta360 sur l'USB"}, {}},
        {"the camera refuses to open (it is not closed)", {{"calls", {{"Open", false}}}}, false, false, 4,
         {"ouverture caméra échouée"}, {"Open", "FreeDeviceDescriptors"}},
        {"the live stream refused", {{"calls", {{"StartLiveStreaming", false}}}}, false, false, 5,
         {"StartLiveStreaming refusé"}, {"Open", "FreeDeviceDescriptors", "SetStreamDelegate", "StartLiveStreaming", "Close"}},
        {"the port is taken", {}, true, false, 6, {"aperçu démarré, port <port>", "port <port> indisponible"},
         {"Open", "FreeDeviceDescriptors", "SetStreamDelegate", "StartLiveStreaming", "StopLiveStreaming", "Close"}},
        {"SIGTERM while the camera opens", {{"calls", {{"Open", {{"hang", 2}}}}}}, false, true, 0,
         {"aperçu démarré, port <port>", "arrêt demandé : fin de l'aperçu (l'enregistrement continue)"},
         {"Open", "FreeDeviceDescriptors", "SetStreamDelegate", "StartLiveStreaming", "StopLiveStreaming", "Close"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CameraWorld w;
        preparer(w, c.patch);
        const int port = portLibre();
        int pris = -1;
        if (c.portPris) {
            pris = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_ANY);
            a.sin_port = htons(uint16_t(port));
            ASSERT_EQ(::bind(pris, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
            ASSERT_EQ(::listen(pris, 1), 0);
        }
        auto t = w.start("camcast", {std::to_string(port)});
        if (c.arretPendantOuverture) {
            ASSERT_TRUE(attendreAppel(w, "Open", 10));
            dormir(0.3);
            t->signal(SIGTERM);
        }
        const auto r = t->wait(30);
        if (pris >= 0) ::close(pris);
        EXPECT_EQ(r.exitCode, c.exit);
        std::vector<std::string> lignes;
        for (auto l : c.lignes) {
            if (auto at = l.find("<port>"); at != std::string::npos) l.replace(at, 6, std::to_string(port));
            if (auto at = l.find("<port>"); at != std::string::npos) l.replace(at, 6, std::to_string(port));
            lignes.push_back(l);
        }
        EXPECT_EQ(r.errLines, lignes);
        auto appels = w.calls();
        appels.erase(std::remove_if(appels.begin(), appels.end(),
                                    [](const std::string& a) { return a == "OnVideoData" || a == "OnGyroData"; }),
                     appels.end());
        const auto open = std::find(appels.begin(), appels.end(), "Open");
        EXPECT_EQ(std::vector<std::string>(open, appels.end()), c.appels);
        EXPECT_FALSE(std::filesystem::exists(w.tmp() + "/camcast_etat"));
    }
}

// Clients come and go at random, some before reading a byte, some stalling,
// some reading a while: the relay serves the others and stops cleanly. The
// sanitizer build (QUARLIS_TSAN) runs this under ThreadSanitizer, whose
// reports would show as extra lines and a failing exit.
TEST_F(Camcast, ClientsJoiningAndLeavingAtRandom) {
    scenario({{"live", {{"gyro_rate", 1000}, {"gyro_batch", 20}}}});
    const int port = portLibre();
    auto relais = monde_.start("camcast", {std::to_string(port)});
    ASSERT_TRUE(relais->waitLine("aperçu démarré", 20));
    std::mt19937 rng(117);
    std::vector<std::unique_ptr<Lecteur>> lecteurs;
    int connexions = 0;
    const auto fin = Clock::now() + std::chrono::seconds(4);
    while (Clock::now() < fin) {
        const int choix = int(rng() % 6);
        if (choix <= 2 || lecteurs.empty()) {
            lecteurs.push_back(std::make_unique<Lecteur>(port, rng() % 2 ? 4096 : 0, true));
            connexions += lecteurs.back()->connecte() ? 1 : 0;
            if (rng() % 3 == 0) lecteurs.back()->suspendre(true);
            if (rng() % 5 == 0) lecteurs.back()->partir();
        } else if (choix == 3) {
            lecteurs.erase(lecteurs.begin() + long(rng() % lecteurs.size()));
        } else if (choix == 4) {
            lecteurs[rng() % lecteurs.size()]->partir();
        } else {
            auto& l = lecteurs[rng() % lecteurs.size()];
            l->suspendre(rng() % 2 == 0);
        }
        dormir(double(rng() % 120) / 1000);
    }
    auto temoin = std::make_unique<Lecteur>(port);
    ++connexions;
    dormir(2.0);
    relais->signal(SIGTERM);
    const auto r = relais->wait(30);
    EXPECT_EQ(r.exitCode, 0);
    ASSERT_GE(r.errLines.size(), 2u);
    EXPECT_EQ(r.errLines.front(), "aperçu démarré, port " + std::to_string(port));
    EXPECT_EQ(r.errLines.back(), "arrêt demandé : fin de l'aperçu (l'enregistrement continue)");
    std::regex connecte(R"(client connecté \((\d+)\))");
    int lignesClient = 0;
    for (size_t i = 1; i + 1 < r.errLines.size(); ++i) {
        EXPECT_TRUE(std::regex_match(r.errLines[i], connecte)) << r.errLines[i];
        ++lignesClient;
    }
    EXPECT_EQ(lignesClient, connexions);
    EXPECT_TRUE(temoin->finVue(5));
    // The last client, reading throughout, missed nothing.
    const Livre l = livre(monde_);
    const Flux f = lire(temoin->recu());
    suiteSansTrou(temps(f.video()), l.video, "video");
    suiteSansTrou(temps(f.gyro()), l.gyro, "gyro");
    EXPECT_EQ(f.video().front()->flags, 1);
}
