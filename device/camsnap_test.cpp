// camsnap run as the scanner's scripts run it, against the simulated camera:
// the desktop's build and the scanner's, emulated.
#include <gtest/gtest.h>
#include <time.h>

#include <cmath>
#include <filesystem>
#include <random>

#include "device/camera_tool_testing.h"

using camtest::CameraWorld;
using camtest::RunOptions;
using nlohmann::json;

namespace {

// Printed once a camera is found and before it is opened: the row where Open is refused expects
// it, the row without a camera does not. The serial number and the rest come from the oneCamera()
// scenario.
const std::string kCamera = "caméra : Insta360 X4 sn IAQEB2401XYZ fw v2.1.0\n";

// One camera whose photo is IMG_1.insp of 1,000 bytes.
json onePhoto() {
    json s = camtest::oneCamera();
    s["take_photo"] = {"/DCIM/Camera01/IMG_1.insp"};
    // The content does not matter to the timing tests; Runs puts a file with known bytes in its
    // place.
    s["files"] = {{{"path", "/DCIM/Camera01/IMG_1.insp"}, {"size", 1000}}};
    return s;
}

class Camsnap : public camtest::OnEachBuild {};

}  // namespace

CAMTEST_ON_EACH_BUILD(Camsnap);

// Follows main() through each of its exits. A refused sub-mode or exposure only adds a line to
// standard error and the photo is still taken, whereas an empty or double result from TakePhoto
// ends the run with 5 before any transfer.
TEST_P(Camsnap, Runs) {
    const std::string photo = camtest::randomBytes(777777, 3);
    struct Case {
        const char* name;
        json patch;
        std::vector<std::string> args;
        int exit;
        std::string err;
        std::string out;
        // Absent when the run ends before a camera is found. It holds the last word written:
        // "photo" until the shot has succeeded, then "transfert", which stays there whether the
        // download works or not, since main() writes no word after it.
        std::optional<std::string> state;  // the state file afterwards
        // The folder is made before the camera is looked for, so only the usage error leaves it
        // out.
        bool folderMade;
        // ev=1 is the camera's own value: a bias of 0, given or by default, skips SetEVBias, while
        // -2 replaces it. Without exposure settings to start from, no call is made and the list is
        // empty.
        std::vector<std::string> exposure;  // SetExposureSettings calls
        bool photoArrives;
    };
    const Case cases[] = {
        {"one argument: nothing done", {}, {"/tmp/p"}, 2, "usage: camsnap <dossier> <nom> [ev_bias] [epoch_prise]\n", "",
         std::nullopt, false, {}, false},
        {"no camera: the folder is made, the state file untouched", {{"cameras", json::array()}}, {"/tmp/p", "P3"}, 3,
         "aucune caméra Insta360 sur l'USB\n", "", std::nullopt, true, {}, false},
        {"open refused: photo, exit 4", {{"calls", {{"Open", false}}}}, {"/tmp/p", "P3"}, 4,
         kCamera + "ouverture caméra échouée\n", "", "photo", true, {}, false},
        {"a photo, EV bias unchanged", {}, {"/tmp/p", "P3"}, 0,
         kCamera + "prise de vue\nphoto : /DCIM/Camera01/IMG_1.insp → /tmp/p/P3.insp\ntéléchargé 777777 octets\n",
         "/tmp/p/P3.insp\n", "transfert", true, {"SetExposureSettings(8,mode=0,shutter=0.01,iso_max=6400,ev=1)"}, true},
        {"EV bias 0 given", {}, {"/tmp/p", "P3", "0", "0"}, 0,
         kCamera + "prise de vue\nphoto : /DCIM/Camera01/IMG_1.insp → /tmp/p/P3.insp\ntéléchargé 777777 octets\n",
         "/tmp/p/P3.insp\n", "transfert", true, {"SetExposureSettings(8,mode=0,shutter=0.01,iso_max=6400,ev=1)"}, true},
        {"EV bias -2", {}, {"/tmp/p", "P3", "-2"}, 0,
         kCamera + "prise de vue\nphoto : /DCIM/Camera01/IMG_1.insp → /tmp/p/P3.insp\ntéléchargé 777777 octets\n",
         "/tmp/p/P3.insp\n", "transfert", true, {"SetExposureSettings(8,mode=0,shutter=0.01,iso_max=6400,ev=-2)"}, true},
        {"refusals: the photo is still taken",
         {{"calls", {{"SetPhotoSubMode", false}, {"SetExposureSettings", false}}}}, {"/tmp/p", "P3"}, 0,
         kCamera +
             "SetPhotoSubMode(HDR) refusé — on continue en mode courant\nexposition : réglage refusé\nprise de vue\n"
             "photo : /DCIM/Camera01/IMG_1.insp → /tmp/p/P3.insp\ntéléchargé 777777 octets\n",
         "/tmp/p/P3.insp\n", "transfert", true, {"SetExposureSettings(8,mode=0,shutter=0.01,iso_max=6400,ev=1)"}, true},
        {"no exposure settings: silently on", {{"exposure", {{"8", nullptr}}}}, {"/tmp/p", "P3"}, 0,
         kCamera + "prise de vue\nphoto : /DCIM/Camera01/IMG_1.insp → /tmp/p/P3.insp\ntéléchargé 777777 octets\n",
         "/tmp/p/P3.insp\n", "transfert", true, {}, true},
        {"no photo", {{"take_photo", json::array()}}, {"/tmp/p", "P3"}, 5,
         kCamera + "prise de vue\nprise de vue échouée\n", "", "photo", true,
         {"SetExposureSettings(8,mode=0,shutter=0.01,iso_max=6400,ev=1)"}, false},
        {"two files are no single photo", {{"take_photo", {"/DCIM/Camera01/IMG_1.insp", "/DCIM/Camera01/IMG_2.insp"}}},
         {"/tmp/p", "P3"}, 5, kCamera + "prise de vue\nprise de vue échouée\n", "", "photo", true,
         {"SetExposureSettings(8,mode=0,shutter=0.01,iso_max=6400,ev=1)"}, false},
        {"a camera path without extension: .insp",
         {{"take_photo", {"/DCIM/Camera01/IMG_3"}}, {"files", {{{"path", "/DCIM/Camera01/IMG_3"}, {"content", "/tmp/photo.bin"}}}}},
         {"/tmp/p", "P3"}, 0,
         kCamera + "prise de vue\nphoto : /DCIM/Camera01/IMG_3 → /tmp/p/P3.insp\ntéléchargé 777777 octets\n",
         "/tmp/p/P3.insp\n", "transfert", true, {"SetExposureSettings(8,mode=0,shutter=0.01,iso_max=6400,ev=1)"}, true},
        {"the download fails", {{"calls", {{"DownloadCameraFile", false}}}}, {"/tmp/p", "P3"}, 6,
         kCamera + "prise de vue\nphoto : /DCIM/Camera01/IMG_1.insp → /tmp/p/P3.insp\ntéléchargement échoué\n", "",
         "transfert", true, {"SetExposureSettings(8,mode=0,shutter=0.01,iso_max=6400,ev=1)"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CameraWorld w(GetParam());
        json s = onePhoto();
        // Set before the patch is merged, so that a row can still replace the file list, as the
        // one for a path without extension does.
        s["files"] = {{{"path", "/DCIM/Camera01/IMG_1.insp"}, {"content", w.content("photo.bin", photo)}}};
        if (c.patch.is_object()) s.merge_patch(c.patch);
        w.scenario(s);
        const auto r = w.run("camsnap", c.args, camtest::recorded());
        EXPECT_EQ(r.exitCode, c.exit);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(w.stateFile(), c.state);
        EXPECT_EQ(std::filesystem::is_directory(w.host("/tmp/p")), c.folderMade);
        EXPECT_EQ(w.calls("SetExposureSettings"), c.exposure);
        // Too few arguments are caught before anything else, so the camera receives no call.
        if (c.exit == 2) {
            EXPECT_TRUE(w.calls().empty());
        }
        // These are the exits reached with an open camera, and Close must be the last call on
        // each. With exit code 4 the camera never opened.
        if (c.exit == 0 || c.exit == 5 || c.exit == 6) {
            EXPECT_EQ(w.calls().back(), "Close");
        }
        // One shot only: a failed download does not take the photo again.
        if (c.exit == 0 || c.exit == 6) {
            EXPECT_EQ(w.calls("TakePhoto"), std::vector<std::string>{"TakePhoto(3,0)"});
        }
        if (c.photoArrives) {
            EXPECT_TRUE(quarlis::testing::readFile(w.host("/tmp/p/P3.insp")) == photo);
        }
        // The state file shows just the last word; this checks the ones before it too.
        if (c.exit == 0) {
            EXPECT_EQ(w.words(), (std::vector<std::string>{"photo", "transfert"}));
        }
    }
}

// "prise de vue" follows the start of the shooting second closely.
TEST_P(Camsnap, ShootsAtTheGivenSecond) {
    CameraWorld w(GetParam());
    w.scenario(onePhoto());
    // time() drops the fraction, so two seconds ahead means between one and two in reality: at
    // 10.9 the target is 12, 1.1 s away. Start-up and the 500 ms pause after the settings must fit
    // into that.
    const long long prise = (long long)::time(nullptr) + 2;
    // Run without recorded(), as the times are compared with the real clock. The "0" fills the EV
    // bias's place, because the shooting second is the fourth argument.
    const auto r = w.run("camsnap", {"/tmp/p", "P", "0", std::to_string(prise)});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Without this flag a run that never printed the line would pass, as the loop would check
    // nothing.
    bool seen = false;
    for (size_t i = 0; i < r.errLines.size(); ++i) {
        if (r.errLines[i] != "prise de vue") continue;
        seen = true;
        EXPECT_GE(r.errTimes[i], double(prise));
        // The wait sleeps at most 100 ms at a time and shortens its last sleep to end at the turn
        // of the second, so the line should come well within this margin.
        EXPECT_LT(r.errTimes[i], double(prise) + 0.1) << r.errTimes[i] - double(prise) << " s after the second began";
    }
    EXPECT_TRUE(seen);
}

// A shooting time in the past gives no wait.
TEST_P(Camsnap, PastShootingTimeDoesNotWait) {
    CameraWorld w(GetParam());
    w.scenario(onePhoto());
    const auto r = w.run("camsnap", {"/tmp/p", "P", "0", std::to_string((long long)::time(nullptr) - 100)},
                         camtest::recorded());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::vector<long long> pauses;
    for (const auto& e : w.shim())
        if (e.what == "pause") pauses.push_back(e.value);
    // The 500 ms that let the settings take hold are the only pause: the wait reads the clock
    // once, finds the second already past and returns without sleeping.
    EXPECT_EQ(pauses, std::vector<long long>{500});
}
