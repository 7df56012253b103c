// camreel: starts the 360 camera's recording with the scan's exposure, and
// later stops it and brings its files into the scan's folder. One command a
// run; the recording outlives the run that started it.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

#include "device/camera_tool.h"

using namespace ins_camera;
using namespace camtool;

namespace {

constexpr CameraFunctionMode kVideo = FUNCTION_MODE_NORMAL_VIDEO;

void dire(const char* ligne) { std::fputs(ligne, stderr); }

// Only a missing argument takes the default. Text that is not a number becomes 0, and trailing
// text is ignored: "120x" is 120.
long entier(int argc, char** argv, int i, long parDefaut) {
    return i < argc ? std::strtol(argv[i], nullptr, 10) : parDefaut;
}

void resolution(Camera& camera) {
    const char* res = std::getenv("X4_RES");
    RecordParams p;
    // Only the exact value "57" skips 8K24; unset or anything else tries it first. Nothing is
    // returned, so start() goes on even when both resolutions are refused.
    if (!(res && std::strcmp(res, "57") == 0)) {
        p.resolution = RES_7680_3840P24;
        if (camera.SetVideoCaptureParams(p, kVideo)) {
            dire("résolution vidéo : 8K24\n");
            return;
        }
        dire("SetVideoCaptureParams(8K24) refusé — repli 5.7K30\n");
    }
    p.resolution = RES_5760_2880P30;
    if (camera.SetVideoCaptureParams(p, kVideo))
        dire("résolution vidéo : 5.7K30\n");
    else
        dire("SetVideoCaptureParams(5.7K30) refusé — on continue\n");
}

// The exposure asked for, or auto when adaptive is refused; the label of
// the exposure the camera took, "?" when none was taken.
std::string exposition(Camera& camera, long vitesseDen, long isoMax, long ev, const std::string& mode) {
    std::string libelle = "?";
    auto reglages = camera.GetExposureSettings(kVideo);
    if (!reglages) return libelle;
    // Each try rewrites the same settings object, so the fallback to auto sends the ISO limit and
    // EV again along with the new mode.
    auto appliquer = [&](PhotographyOptions_ExposureMode code, const char* nom) {
        reglages->SetExposureMode(code);
        // The floor of 1 prevents a division by zero: 120 gives 1/120 s, while 0 or a negative
        // number gives a full second.
        if (code == EXPOSURE_SHUTTER_PRIORITY) reglages->SetShutterSpeed(1.0 / double(std::max(1L, vitesseDen)));
        reglages->SetVideoISOTopLimit(int(isoMax));
        reglages->SetEVBias(int(ev));
        const bool pris = camera.SetExposureSettings(kVideo, reglages);
        if (pris) libelle = nom;
        return pris;
    };
    bool pris;
    if (mode == "shutter") {
        pris = appliquer(EXPOSURE_SHUTTER_PRIORITY, "priorité vitesse");
    } else if (mode == "auto") {
        pris = appliquer(EXPOSURE_AUTO, "auto");
    } else {
        // Any word other than "shutter" or "auto", a misspelt one included, is taken as adaptive.
        // Only this branch has a second try; a refused shutter priority is just reported.
        pris = appliquer(EXPOSURE_ADAPTIVE, "adaptatif");
        if (!pris) {
            dire("mode adaptatif refusé → auto\n");
            pris = appliquer(EXPOSURE_AUTO, "auto");
        }
    }
    if (!pris) dire("exposition vidéo : réglage refusé\n");
    // Read back from the camera, since what it kept may differ from what was sent. The denominator
    // is truncated, so 0.3 s prints as 1/3, and a speed of zero prints 1/0 without dividing.
    if (auto retenue = camera.GetExposureSettings(kVideo)) {
        const double v = retenue->ShutterSpeed();
        std::fprintf(stderr, "exposition retenue : mode %d, ISO max %d, vitesse 1/%lld s\n", int(retenue->ExposureMode()),
                     retenue->VideoISOTopLimit(), v > 0 ? (long long)(1.0 / v) : 0LL);
    }
    return libelle;
}

int start(Camera& camera, int argc, char** argv) {
    // With no arguments this means 1/120 s, ISO up to 6400, EV -3, white balance untouched and
    // adaptive mode; the speed is then unused, as only "shutter" applies it.
    const long vitesseDen = entier(argc, argv, 2, 120);
    const long isoMax = entier(argc, argv, 3, 6400);
    const long ev = entier(argc, argv, 4, -3);
    const long wb = entier(argc, argv, 5, 0);
    const std::string mode = argc > 6 ? argv[6] : "adaptive";

    etat("connexion");
    const time_t maintenant = ::time(nullptr);
    tm local{};
    ::localtime_r(&maintenant, &local);
    // tm_gmtoff is in seconds east of UTC, for instance 7200 at UTC+2. From here to
    // StartRecording(), a refusal is reported and the start goes on.
    if (!camera.SyncLocalTimeToCamera(uint64_t(maintenant), int(local.tm_gmtoff)))
        dire("SyncLocalTimeToCamera refusé — on continue\n");
    if (!camera.SetVideoSubMode(VIDEO_NORMAL)) dire("SetVideoSubMode(NORMAL) refusé — on continue\n");
    resolution(camera);
    const std::string libelle = exposition(camera, vitesseDen, isoMax, ev, mode);
    // Zero means leave the white balance alone, so it cannot be requested as a value.
    if (wb != 0) {
        if (auto capture = camera.GetCaptureSettings(kVideo)) {
            capture->SetWhiteBalance(int(wb), true);
            if (!camera.SetCaptureSettings(kVideo, capture)) dire("balance des blancs : réglage refusé\n");
        }
    }
    // The recording must go on after this program lets go of the camera.
    camera.EnableAutoStopRecordAfterDisconnet(false);
    pauseMs(400);
    if (!camera.StartRecording()) {
        dire("StartRecording refusé\n");
        etat("echec");
        return kOperationRefusee;
    }
    std::fprintf(stderr, "enregistrement démarré (exposition %s, ISO ≤ %ld)\n", libelle.c_str(), isoMax);
    // Written only once the camera has accepted the recording; until then the state file says
    // "connexion".
    etat("video");
    return kFait;
}

int stop(Camera& camera, const std::string& dossier, const std::string& nom) {
    creerDossier(dossier);
    etat("transfert");
    const MediaUrl url = camera.StopRecording();
    if (url.Empty()) {
        dire("StopRecording : aucun fichier\n");
        return kOperationRefusee;
    }
    // The camera finishes writing its files before it serves them.
    pauseMs(12000);
    ::alarm(240);
    // One failed file does not end the loop: the others are still fetched, and the failure shows
    // in the final state and exit code.
    bool tous = true;
    const auto& chemins = url.OriginUrls();
    for (size_t i = 0; i < chemins.size(); ++i) {
        std::string local = dossier + "/" + nom;
        // The first file takes the plain name and later ones a number: S, then S_1, then S_2.
        if (i > 0) {
            local += '_';
            local += std::to_string(i);
        }
        local += extension(chemins[i], ".dido");
        std::fprintf(stderr, "vidéo : %s → %s\n", chemins[i].c_str(), local.c_str());
        // Each path is printed as soon as its file has arrived, so a run the alarm cuts short has
        // already reported the finished ones.
        if (telecharger(camera, chemins[i], local, Usage::camreelStop))
            resultat(local);
        else
            tous = false;
    }
    etat(tous ? "ok" : "echec");
    return tous ? kFait : kTransfertEchoue;
}

int stopKeep(Camera& camera) {
    etat("transfert");
    const MediaUrl url = camera.StopRecording();
    if (url.Empty()) {
        dire("StopRecording : aucun fichier\n");
        etat("echec");
        return kOperationRefusee;
    }
    // These are paths on the camera, where the files stay. Nothing is downloaded, so there is
    // neither the long pause nor an alarm.
    for (const auto& chemin : url.OriginUrls()) resultat(chemin);
    etat("ok");
    return kFait;
}

int pullLast(Camera& camera, const std::string& dossier, const std::string& nom) {
    creerDossier(dossier);
    std::string dernier;
    // "Last" is the greatest path in byte order, not the newest by date: VID_10.dido sorts before
    // VID_9.dido. The size test asks for at least one character before ".dido".
    for (const auto& chemin : camera.GetCameraFilesList())
        if (chemin.size() >= 6 && chemin.compare(chemin.size() - 5, 5, ".dido") == 0 && chemin > dernier)
            dernier = chemin;
    // Returns before this function writes any state, so having no video to fetch is not recorded
    // as a failed transfer.
    if (dernier.empty()) {
        dire("aucune vidéo sur la caméra\n");
        return kOperationRefusee;
    }
    const std::string local = dossier + "/" + nom + ".dido";
    std::fprintf(stderr, "vidéo : %s → %s\n", dernier.c_str(), local.c_str());
    etat("transfert");
    ::alarm(240);
    // The result is held in a variable so that the alarm is cancelled on success and failure
    // alike, before the state is written.
    const bool arrive = telecharger(camera, dernier, local, Usage::camreelPullLast);
    ::alarm(0);
    if (!arrive) {
        etat("echec");
        return kTransfertEchoue;
    }
    etat("ok");
    resultat(local);
    return kFait;
}

int status(Camera& camera) {
    for (const VideoResolution code : camera.GetSupportedVideoResolutions(kVideo))
        resultat(std::to_string(int(code)) + " " + camera.GetVideoResolutionName(code));
    return kFait;
}

// The shutter speed as printf's %g writes it, whatever the locale. A stream:
// the scanner's GCC 10 libstdc++ has no to_chars for reals.
std::string reel(double v) {
    std::ostringstream s;
    s.imbue(std::locale::classic());
    // Six significant digits: 1/120 is written as 0.00833333. The classic locale keeps the decimal
    // point and adds no digit grouping.
    s << std::setprecision(6) << v;
    return s.str();
}

int expo(Camera& camera) {
    for (const auto& mode : camera.GetSupportedAttrValues(kVideo, "exposure_mode", "")) resultat(mode);
    // When the camera gives no settings, the "actuel" line is left out and the command still
    // succeeds.
    if (auto r = camera.GetExposureSettings(kVideo))
        resultat("actuel : mode " + std::to_string(int(r->ExposureMode())) + ", ISO " + std::to_string(r->Iso()) +
                 ", vitesse " + reel(r->ShutterSpeed()) + " s, EV " + std::to_string(r->EVBias()));
    return kFait;
}

int list(Camera& camera) {
    for (const auto& chemin : camera.GetCameraFilesList()) resultat(chemin);
    return kFait;
}

int commande(Camera& camera, int argc, char** argv) {
    // main() has checked that argv[1] exists. The camera is already open here, so even an unknown
    // command or a missing argument is reported only after a connection.
    const std::string c = argv[1];
    if (c == "status") return status(camera);
    if (c == "start") return start(camera, argc, argv);
    if (c == "stop" || c == "pull-last") {
        if (argc < 4) {
            std::fprintf(stderr, "usage: camreel %s <dossier> <nom>\n", c.c_str());
            return kUsage;
        }
        return c == "stop" ? stop(camera, argv[2], argv[3]) : pullLast(camera, argv[2], argv[3]);
    }
    if (c == "stop-keep") return stopKeep(camera);
    if (c == "expo") return expo(camera);
    if (c == "list") return list(camera);
    dire("commande inconnue\n");
    return kUsage;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        dire("usage: camreel start|stop|status …\n");
        return kUsage;
    }
    auto camera = ouvrir(Outil::camreel);
    // The commands return their code instead of exiting, so Close() runs after each of them. After
    // a stop that had files to fetch, the alarm is still armed and covers Close() too.
    const int sortie = commande(*camera, argc, argv);
    camera->Close();
    return sortie;
}
