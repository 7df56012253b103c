// camsnap: one HDR 360 photo, at a given second when asked, downloaded into
// a folder; its local path on standard output.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "device/camera_tool.h"

using namespace ins_camera;
using namespace camtool;

namespace {

constexpr CameraFunctionMode kHdr = FUNCTION_MODE_HDR_IMAGE;

// Waits for the shooting second, looking at least every 100 ms and waking
// at the turn of each second, so the photo follows the second's start closely.
void attendre(int64_t epochPrise) {
    for (;;) {
        timespec t{};
        ::clock_gettime(CLOCK_REALTIME, &t);
        if (int64_t(t.tv_sec) >= epochPrise) return;
        const int64_t avantSeconde = (1000000000L - t.tv_nsec + 999999) / 1000000;
        pauseMs(std::clamp<int64_t>(avantSeconde, 1, 100));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fputs("usage: camsnap <dossier> <nom> [ev_bias] [epoch_prise]\n", stderr);
        return kUsage;
    }
    const std::string dossier = argv[1];
    const std::string nom = argv[2];
    const long evBias = argc > 3 ? std::strtol(argv[3], nullptr, 10) : 0;
    const long long epochPrise = argc > 4 ? std::strtoll(argv[4], nullptr, 10) : 0;

    creerDossier(dossier);
    auto camera = ouvrir(Outil::camsnap);
    if (!camera->SetPhotoSubMode(PHOTO_HDR)) std::fputs("SetPhotoSubMode(HDR) refusé — on continue en mode courant\n", stderr);
    if (auto reglages = camera->GetExposureSettings(kHdr)) {
        reglages->SetExposureMode(EXPOSURE_AUTO);
        if (evBias != 0) reglages->SetEVBias(int(evBias));
        if (!camera->SetExposureSettings(kHdr, reglages)) std::fputs("exposition : réglage refusé\n", stderr);
    }
    pauseMs(500);
    if (epochPrise > 0) attendre(epochPrise);

    std::fputs("prise de vue\n", stderr);
    const MediaUrl url = camera->TakePhoto(RAW_CAPTURE_INSP, 0);
    if (url.Empty() || !url.IsSingleOrigin()) {
        std::fputs("prise de vue échouée\n", stderr);
        camera->Close();
        return kOperationRefusee;
    }
    const std::string chemin = url.GetSingleOrigin();
    const std::string local = dossier + "/" + nom + extension(chemin, ".insp");
    std::fprintf(stderr, "photo : %s → %s\n", chemin.c_str(), local.c_str());
    etat("transfert");
    const bool arrive = telecharger(*camera, chemin, local, Usage::camsnap);
    camera->Close();
    if (!arrive) {
        std::fputs("téléchargement échoué\n", stderr);
        return kTransfertEchoue;
    }
    resultat(local);
    return kFait;
}
