/*
 * Opens the first camera found on USB, downloads files from it with retries, and reports what
 * happens. The camera that ouvrir returns is what telecharger works on, with reglesDe choosing its
 * behaviour for each use. Progress and errors go to stderr, so stdout carries just the lines given
 * to resultat. Both ouvrir and telecharger use the process's single alarm timer, where each alarm
 * call replaces the pending one.
 */
#include "device/camera_tool.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace camtool {

namespace {

const char* const kFichierEtat = "/tmp/station_etat";

// Seconds a stalled download may go without progress where the watchdog guards it.
constexpr unsigned kChienTransfert = 240;

// The last percent line written, across the attempts and files of one run.
int64_t g_dernierPourcent = -1;

struct Regles {
    int pauseS;
    bool pourcents;
    bool completion;
    bool chien;
};

Regles reglesDe(Usage u) {
    switch (u) {
        case Usage::camreelStop: return {2, true, true, true};
        case Usage::camreelPullLast: return {3, true, false, true};
        case Usage::camsnap: return {1, false, true, false};
    }
    // Reached only by a value outside the enumerators, since the switch returns for each of them.
    return {1, false, false, false};
}

}  // namespace

void etat(const char* mot) { remplacerFichier(kFichierEtat, mot); }

void remplacerFichier(const char* chemin, const std::string& texte) {
    // No symlink followed: /tmp is everyone's, and the tools run as root.
    const int fd = ::open(chemin, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    // A symlink at the path also ends here, because O_NOFOLLOW makes open fail.
    if (fd < 0) return;
    [[maybe_unused]] ssize_t w = ::write(fd, texte.data(), texte.size());
    ::close(fd);
}

std::shared_ptr<ins_camera::Camera> ouvrir(Outil outil) {
    ins_camera::DeviceDiscovery discovery;
    auto liste = discovery.GetAvailableDevices();
    if (liste.empty()) {
        std::fputs("aucune caméra Insta360 sur l'USB\n", stderr);
        std::exit(kAucuneCamera);
    }
    const auto& premier = liste.front();
    if (outil == Outil::camsnap)
        std::fprintf(stderr, "caméra : %s sn %s fw %s\n", premier.camera_name.c_str(), premier.serial_number.c_str(),
                     premier.fw_version.c_str());
    auto camera = std::make_shared<ins_camera::Camera>(premier.info);
    ::alarm(outil == Outil::camsnap ? 5 : 6);
    const bool ouverte = camera->Open();
    ::alarm(0);
    // The list is released only after Open, because premier refers to an element inside it.
    discovery.FreeDeviceDescriptors(liste);
    // Written before the result is tested, so camsnap sets this state even when the open was
    // refused.
    if (outil == Outil::camsnap) etat("photo");
    if (ouverte) return camera;
    std::fputs("ouverture caméra échouée\n", stderr);
    if (outil == Outil::camcast) return nullptr;
    std::exit(kOuvertureRefusee);
}

bool telecharger(ins_camera::Camera& camera, const std::string& cheminCamera, const std::string& cheminLocal,
                 Usage usage) {
    const Regles r = reglesDe(usage);
    bool arrive = false;
    for (int essai = 0; essai < 3 && !arrive; ++essai) {
        int64_t plusGrand = -1;
        arrive = camera.DownloadCameraFile(cheminCamera, cheminLocal, [&](int64_t fait, int64_t total) {
            if (r.pourcents && total > 0) {
                const int64_t pourcent = fait * 100 / total;
                // One line per change of ten: after 12, 19 prints nothing and 20 does. Division
                // truncates toward zero, so the initial -1 counts as decade 0 and a first file at
                // 7 % stays silent.
                if (pourcent / 10 != g_dernierPourcent / 10) {
                    std::fprintf(stderr, "%lld %% (%lld/%lld Mo)\n", (long long)pourcent, (long long)(fait / 1000000),
                                 (long long)(total / 1000000));
                    g_dernierPourcent = pourcent;
                }
            }
            if (r.completion && total > 0 && fait == total)
                std::fprintf(stderr, "téléchargé %lld octets\n", (long long)total);
            // Only a count above this attempt's highest re-arms the alarm; repeated callbacks with
            // the same count let it run out.
            if (r.chien && fait > plusGrand) {
                plusGrand = fait;
                ::alarm(kChienTransfert);
            }
        });
        // The third failure pauses too: camreelStop spends 6 s in pauses before false is returned.
        if (!arrive) pauseMs(int64_t(r.pauseS) * 1000);
    }
    return arrive;
}

void pauseMs(int64_t ms) {
    if (ms <= 0) return;
    timespec t{time_t(ms / 1000), long(ms % 1000) * 1000000L};
    // An interrupted sleep stores the remaining time back in t, so the loop never restarts the
    // full pause.
    while (::nanosleep(&t, &t) == -1 && errno == EINTR) {
    }
}

std::string extension(const std::string& cheminCamera, const std::string& parDefaut) {
    // The last dot of the file's own name: a dotted folder name is no extension.
    const size_t nom = cheminCamera.find_last_of('/');
    const size_t point = cheminCamera.find_last_of('.');
    // "/a.b/c" gives parDefaut, as its dot precedes the last slash; "/a.b/c.mp4" gives ".mp4", dot
    // included.
    if (point == std::string::npos || (nom != std::string::npos && point < nom)) return parDefaut;
    return cheminCamera.substr(point);
}

void creerDossier(const std::string& dossier) { ::mkdir(dossier.c_str(), 0755); }

void resultat(const std::string& ligne) {
    std::fputs(ligne.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace camtool
