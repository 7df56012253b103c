// camreel run as the scanner's scripts run it, against the simulated camera:
// exit code, the exact French lines, standard output, the state words in
// order and what the camera was asked; the desktop's build and the
// scanner's, emulated.
#include <gtest/gtest.h>

#include <time.h>

#include <cstdio>
#include <filesystem>
#include <random>

#include "device/camera_tool_testing.h"

using camtest::CameraWorld;
using camtest::RunOptions;
using nlohmann::json;

namespace {

// One row of the tables below: how to alter the simulated camera, how to call camreel and what
// must come of it. check() sets up the scenario, runs the tool once and compares. Exit code, both
// outputs and the state words are compared whole, so one extra line or word fails the row. Camera
// calls are compared by prefix, so a row names just the calls it cares about.
struct Case {
    const char* name;
    // Given as {} this is a null value, not an empty object, and the scenario stays as oneCamera()
    // builds it. A merge patch replaces arrays whole and deletes a key whose value is null:
    // {"exposure", {{"7", nullptr}}} removes entry 7 and leaves the rest of "exposure" alone.
    json patch;  // merged into the one-camera scenario
    std::vector<std::string> args;
    // Entries of the form NAME=value, such as X4_RES=57.
    std::vector<std::string> env;
    int exit;
    std::string err;
    std::string out;
    std::vector<std::string> words;
    // Calls that must appear, in this order, among the camera's calls (prefix match).
    std::vector<std::string> asked;
    // Prefixes that no call in the whole log may start with. "SetVideoCaptureParams(10" rules out
    // the 5.7K request but lets "SetVideoCaptureParams(165" through. A misspelt prefix matches
    // nothing and so passes without proving anything.
    std::vector<std::string> neverAsked;
};

// Each row gets a CameraWorld of its own, so the log it reads belongs to one run. The checks are
// EXPECT, not ASSERT: one mismatch does not hide the others, and the trace puts the row's name on
// each of them.
void check(const Case& c, camtest::Build build) {
    SCOPED_TRACE(c.name);
    CameraWorld w(build);
    json s = camtest::oneCamera();
    // The test for an object is needed: merging a patch of another type replaces the whole
    // document, so a null patch would leave no scenario at all.
    if (c.patch.is_object()) s.merge_patch(c.patch);
    w.scenario(s);
    RunOptions o = camtest::recorded();
    o.env = c.env;
    const auto r = w.run("camreel", c.args, o);
    EXPECT_EQ(r.exitCode, c.exit);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(w.words(), c.words);
    const auto log = w.log();
    // The position in the log only moves forward, and each wanted call uses up one entry. The
    // default start row lists GetExposureSettings(7) twice, on either side of SetExposureSettings,
    // so it needs one read before the write and another after it. Calls in between that the row
    // does not name are skipped.
    size_t at = 0;
    for (const auto& want : c.asked) {
        while (at < log.size() && log[at].first.rfind(want, 0) != 0) ++at;
        // When nothing matches, the position stands at the end of the log and the increment takes
        // it one further, which the search loop's bound still stops. Every later entry of the row
        // then fails as well, so the first message is the one to read.
        EXPECT_LT(at, log.size()) << "never asked, or out of order: " << want;
        ++at;
    }
    // rfind from position 0 can only match at the start of the call, so a prefix found further
    // inside does not count.
    for (const auto& never : c.neverAsked)
        for (const auto& [call, word] : log) EXPECT_NE(call.rfind(never, 0), 0u) << call;
}

// Adds nothing to OnEachBuild. TEST_P needs a fixture of this name, and GetParam() hands each test
// the build to run.
class Camreel : public camtest::OnEachBuild {};

}  // namespace

CAMTEST_ON_EACH_BUILD(Camreel);

// The rows pin the order of the checks. A call without a command ends with 2 before any device is
// looked for, but the command word is judged only once a camera is open: "foo" gives 3 with no
// camera and 2 with one. Missing arguments of stop and pull-last are likewise noticed after
// Open(), so the camera must be closed again before exit. If Open() fails the exit code is 4, the
// device list is still freed and Close() is not called.
TEST_P(Camreel, CommandsOpeningAndUsage) {
    // FreeDeviceDescriptors carries the number of devices found, hence 2 in the two-camera row
    // although one is used. Shutter times are printed with up to six significant digits and no
    // trailing zeros: 1/3 gives 0.333333 and 2.0 gives 2. When entry 7 is removed from the
    // exposures, expo drops its "actuel" line and still exits with 0.
    const Case cases[] = {
        {"no argument: the camera is not touched", {}, {}, {}, 2, "usage: camreel start|stop|status …\n", "", {}, {},
         {"GetAvailableDevices"}},
        {"unknown command, no camera", {{"cameras", json::array()}}, {"foo"}, {}, 3,
         "aucune caméra Insta360 sur l'USB\n", "", {}, {"GetAvailableDevices()"}, {"Camera(", "Open("}},
        {"unknown command with a camera", {}, {"foo"}, {}, 2, "commande inconnue\n", "", {},
         {"GetAvailableDevices()", "Camera(IAQEB2401XYZ)", "Open()", "FreeDeviceDescriptors(1)", "Close()"}, {}},
        {"the camera refuses to open", {{"calls", {{"Open", false}}}}, {"status"}, {}, 4, "ouverture caméra échouée\n",
         "", {}, {"Open()", "FreeDeviceDescriptors(1)"}, {"Close(", "GetSupportedVideoResolutions("}},
        {"two cameras: the first one", {{"cameras", {{{"serial", "FIRST"}}, {{"serial", "SECOND"}}}}}, {"list"}, {}, 0,
         "", "", {}, {"Camera(FIRST)", "FreeDeviceDescriptors(2)"}, {"Camera(SECOND)"}},
        {"stop without its arguments", {}, {"stop", "/tmp/v"}, {}, 2, "usage: camreel stop <dossier> <nom>\n", "", {},
         {"Open()", "Close()"}, {"StopRecording"}},
        {"pull-last without its arguments", {}, {"pull-last"}, {}, 2, "usage: camreel pull-last <dossier> <nom>\n", "",
         {}, {"Open()", "Close()"}, {"GetCameraFilesList"}},
        {"status lists the normal-video resolutions", {}, {"status"}, {}, 0, "",
         "165 7680x3840@24\n10 5760x2880@30\n9 1440x720@30\n", {}, {"GetSupportedVideoResolutions(7)", "Close()"}, {}},
        {"expo: the modes, then the current exposure",
         {{"exposure", {{"7", {{"mode", 4}, {"shutter", 1.0 / 3}, {"iso", 800}, {"ev", -3}}}}}}, {"expo"}, {}, 0, "",
         "auto\nshutter\nadaptive\nactuel : mode 4, ISO 800, vitesse 0.333333 s, EV -3\n", {},
         {"GetSupportedAttrValues(7,exposure_mode,)", "GetExposureSettings(7)"}, {}},
        {"expo: a whole shutter speed has no decimals", {{"exposure", {{"7", {{"shutter", 2.0}}}}}}, {"expo"}, {}, 0, "",
         "auto\nshutter\nadaptive\nactuel : mode 0, ISO 400, vitesse 2 s, EV 0\n", {}, {}, {}},
        {"expo without exposure settings", {{"exposure", {{"7", nullptr}}}}, {"expo"}, {}, 0, "",
         "auto\nshutter\nadaptive\n", {}, {}, {}},
        {"list", {{"files", {{{"path", "/DCIM/Camera01/VID_A.dido"}}, {{"path", "/DCIM/Camera01/IMG_2.insp"}}}}},
         {"list"}, {}, 0, "", "/DCIM/Camera01/VID_A.dido\n/DCIM/Camera01/IMG_2.insp\n", {}, {"GetCameraFilesList()"}, {}},
    };
    for (const auto& c : cases) check(c, GetParam());
}

// The arguments after start are the shutter denominator, the ISO ceiling, the EV bias, the white
// balance and the exposure mode. The denominator counts only in shutter priority: "250 … shutter"
// sends 1/250 = 0.004, while "250 … auto" sends the camera's own 0.008, printed as 1/125. A
// refused setting never stops the start; only a refused StartRecording does, with exit code 5 and
// "echec" in place of "video".
TEST_P(Camreel, StartAppliesTheScanSettings) {
    // "exposition retenue" shows what the camera reports after the write, the last line what was
    // asked for. With everything refused they differ: ISO 1600 from the scenario, then ISO ≤ 6400
    // from the arguments, with "?" for the mode. Under "calls", false refuses each call of that
    // name, {false, true} refuses the first and accepts the second, and a key such as
    // "SetVideoCaptureParams:165" refuses only the calls for that resolution, which is how the
    // fall back to 5.7K is reached.
    const Case cases[] = {
        {"defaults: adaptive, 8K, ISO 6400, EV -3", {}, {"start"}, {}, 0,
         "résolution vidéo : 8K24\n"
         "exposition retenue : mode 4, ISO max 6400, vitesse 1/125 s\n"
         "enregistrement démarré (exposition adaptatif, ISO ≤ 6400)\n",
         "", {"connexion", "video"},
         {"SyncLocalTimeToCamera(", "SetVideoSubMode(0)", "SetVideoCaptureParams(165,7,bitrate=0,framerate=0)",
          "GetExposureSettings(7)", "SetExposureSettings(7,mode=4,shutter=0.008,iso_max=6400,ev=-3)",
          "GetExposureSettings(7)", "EnableAutoStopRecordAfterDisconnet(0)", "StartRecording()", "Close()"},
         {"SetVideoCaptureParams(10", "SetCaptureSettings", "GetCaptureSettings"}},
        {"X4_RES=57 never asks for 8K", {}, {"start"}, {"X4_RES=57"}, 0,
         "résolution vidéo : 5.7K30\n"
         "exposition retenue : mode 4, ISO max 6400, vitesse 1/125 s\n"
         "enregistrement démarré (exposition adaptatif, ISO ≤ 6400)\n",
         "", {"connexion", "video"}, {"SetVideoCaptureParams(10,7,bitrate=0,framerate=0)"},
         {"SetVideoCaptureParams(165"}},
        {"X4_RES other than 57 keeps 8K", {}, {"start"}, {"X4_RES=8"}, 0,
         "résolution vidéo : 8K24\n"
         "exposition retenue : mode 4, ISO max 6400, vitesse 1/125 s\n"
         "enregistrement démarré (exposition adaptatif, ISO ≤ 6400)\n",
         "", {"connexion", "video"}, {"SetVideoCaptureParams(165"}, {"SetVideoCaptureParams(10"}},
        {"shutter priority at 1/250 s", {}, {"start", "250", "3200", "0", "0", "shutter"}, {}, 0,
         "résolution vidéo : 8K24\n"
         "exposition retenue : mode 2, ISO max 3200, vitesse 1/250 s\n"
         "enregistrement démarré (exposition priorité vitesse, ISO ≤ 3200)\n",
         "", {"connexion", "video"}, {"SetExposureSettings(7,mode=2,shutter=0.004,iso_max=3200,ev=0)"}, {}},
        {"a shutter denominator of 0 counts as 1", {}, {"start", "0", "6400", "-3", "0", "shutter"}, {}, 0,
         "résolution vidéo : 8K24\n"
         "exposition retenue : mode 2, ISO max 6400, vitesse 1/1 s\n"
         "enregistrement démarré (exposition priorité vitesse, ISO ≤ 6400)\n",
         "", {"connexion", "video"}, {"SetExposureSettings(7,mode=2,shutter=1,iso_max=6400,ev=-3)"}, {}},
        {"auto keeps the camera's shutter", {}, {"start", "250", "1600", "2", "0", "auto"}, {}, 0,
         "résolution vidéo : 8K24\n"
         "exposition retenue : mode 0, ISO max 1600, vitesse 1/125 s\n"
         "enregistrement démarré (exposition auto, ISO ≤ 1600)\n",
         "", {"connexion", "video"}, {"SetExposureSettings(7,mode=0,shutter=0.008,iso_max=1600,ev=2)"}, {}},
        {"8K refused: 5.7K", {{"calls", {{"SetVideoCaptureParams:165", false}}}}, {"start"}, {}, 0,
         "SetVideoCaptureParams(8K24) refusé — repli 5.7K30\n"
         "résolution vidéo : 5.7K30\n"
         "exposition retenue : mode 4, ISO max 6400, vitesse 1/125 s\n"
         "enregistrement démarré (exposition adaptatif, ISO ≤ 6400)\n",
         "", {"connexion", "video"}, {"SetVideoCaptureParams(165", "SetVideoCaptureParams(10"}, {}},
        {"adaptive refused: auto", {{"calls", {{"SetExposureSettings", {false, true}}}}}, {"start"}, {}, 0,
         "résolution vidéo : 8K24\n"
         "mode adaptatif refusé → auto\n"
         "exposition retenue : mode 0, ISO max 6400, vitesse 1/125 s\n"
         "enregistrement démarré (exposition auto, ISO ≤ 6400)\n",
         "", {"connexion", "video"},
         {"SetExposureSettings(7,mode=4", "SetExposureSettings(7,mode=0,shutter=0.008,iso_max=6400,ev=-3)"}, {}},
        {"every setting refused: the recording still starts",
         {{"calls",
           {{"SyncLocalTimeToCamera", false},
            {"SetVideoSubMode", false},
            {"SetVideoCaptureParams", false},
            {"SetExposureSettings", false},
            {"SetCaptureSettings", false}}},
          {"exposure", {{"7", {{"iso_max", 1600}}}}}},
         {"start", "120", "6400", "-3", "5500"}, {}, 0,
         "SyncLocalTimeToCamera refusé — on continue\n"
         "SetVideoSubMode(NORMAL) refusé — on continue\n"
         "SetVideoCaptureParams(8K24) refusé — repli 5.7K30\n"
         "SetVideoCaptureParams(5.7K30) refusé — on continue\n"
         "mode adaptatif refusé → auto\n"
         "exposition vidéo : réglage refusé\n"
         "exposition retenue : mode 0, ISO max 1600, vitesse 1/125 s\n"
         "balance des blancs : réglage refusé\n"
         "enregistrement démarré (exposition ?, ISO ≤ 6400)\n",
         "", {"connexion", "video"},
         {"SetCaptureSettings(7,white_balance=5500,apply=1)", "EnableAutoStopRecordAfterDisconnet(0)",
          "StartRecording()"},
         {}},
        {"no exposure settings: no exposure line", {{"exposure", {{"7", nullptr}}}}, {"start"}, {}, 0,
         "résolution vidéo : 8K24\n"
         "enregistrement démarré (exposition ?, ISO ≤ 6400)\n",
         "", {"connexion", "video"}, {"StartRecording()"}, {"SetExposureSettings"}},
        {"white balance applied", {}, {"start", "120", "6400", "-3", "4000"}, {}, 0,
         "résolution vidéo : 8K24\n"
         "exposition retenue : mode 4, ISO max 6400, vitesse 1/125 s\n"
         "enregistrement démarré (exposition adaptatif, ISO ≤ 6400)\n",
         "", {"connexion", "video"}, {"GetCaptureSettings(7)", "SetCaptureSettings(7,white_balance=4000,apply=1)"},
         {}},
        {"recording refused", {{"calls", {{"StartRecording", false}}}}, {"start"}, {}, 5,
         "résolution vidéo : 8K24\n"
         "exposition retenue : mode 4, ISO max 6400, vitesse 1/125 s\n"
         "StartRecording refusé\n",
         "", {"connexion", "echec"}, {"StartRecording()", "Close()"}, {}},
    };
    for (const auto& c : cases) check(c, GetParam());
}

// The camera gets the scanner's clock: seconds since the epoch and the local
// offset from UTC, east positive.
TEST_P(Camreel, StartSendsTheClock) {
    // Hides the file's own Case inside this test. POSIX zone strings count west as positive, the
    // reverse of what the camera gets: XYZ-3 lies three hours east, so 3 × 3600 = 10800, and
    // ABC+4:30 lies west, so -(4 × 3600 + 30 × 60) = -16200.
    struct Case {
        const char* tz;
        long offset;
    };
    for (const Case c : {Case{"UTC0", 0}, Case{"XYZ-3", 10800}, Case{"ABC+4:30", -16200}}) {
        SCOPED_TRACE(c.tz);
        CameraWorld w(GetParam());
        w.scenario(camtest::oneCamera());
        RunOptions o = camtest::recorded();
        o.env = {std::string("TZ=") + c.tz};
        // Read on both sides of the run, since the moment of the call inside it is not known. The
        // time sent must lie between the two, ends included because all three are whole seconds.
        const long long before = (long long)::time(nullptr);
        const auto r = w.run("camreel", {"start"}, o);
        const long long after = (long long)::time(nullptr);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const auto sync = w.calls("SyncLocalTimeToCamera");
        // Must stop the test, not just report, because sync[0] is read below.
        ASSERT_EQ(sync.size(), 1u);
        long long seconds = 0;
        // Starts at a value that no row expects, so an offset left unread could not pass for the 0
        // of UTC.
        long offset = 1;
        ASSERT_EQ(std::sscanf(sync[0].c_str(), "SyncLocalTimeToCamera(%lld,%ld)", &seconds, &offset), 2) << sync[0];
        EXPECT_GE(seconds, before);
        EXPECT_LE(seconds, after);
        EXPECT_EQ(offset, c.offset);
    }
}

TEST_P(Camreel, StartWaitsBeforeRecording) {
    CameraWorld w(GetParam());
    w.scenario(camtest::oneCamera());
    RunOptions o;
    // Only the shim is switched on here, in place of recorded(): the test looks at the recorded
    // pause and also at the time the run really took.
    o.shim = true;
    const auto r = w.run("camreel", {"start"}, o);
    EXPECT_EQ(r.exitCode, 0);
    std::vector<long long> pauses;
    for (const auto& e : w.shim())
        if (e.what == "pause") pauses.push_back(e.value);
    // One single pause of 400 ms: a second one, or the same wait cut in two, fails.
    EXPECT_EQ(pauses, std::vector<long long>{400});
    // A lower bound only, as starting the program and the rest of the run add to the 0.4 s.
    EXPECT_GE(r.seconds, 0.4);
}

// The first file keeps the given name and the next gets _1, in the order StopRecording returns
// them: S2.dido comes from VID_0002 because it is listed first. A dot in a folder name is not an
// extension, so Camera01.d/LRV_0001 is saved as .dido. One failed file gives exit code 6 and
// "echec", yet the others are fetched and standard output lists only those that arrived.
TEST_P(Camreel, StopAndPullBringTheFiles) {
    // The sizes drive the progress lines. In steps of 1,000,000 bytes the first file gives 33, 66
    // and 100 %, cut down rather than rounded (2/3 is 66.7). The second is under a megabyte, so
    // its lines read 0/0 Mo.
    const std::string a = camtest::randomBytes(3000000, 1), b = camtest::randomBytes(123457, 2);
    struct Run {
        const char* name;
        json patch;
        std::vector<std::string> args;
        int exit;
        std::string err;
        std::string out;
        // Empty for pull-last without a video: "transfert" is written only once there is a file to
        // fetch.
        std::vector<std::string> words;
        std::vector<std::pair<std::string, std::string>> arrived;  // local file (tool's path), content
    };
    // A percentage equal to the last one printed is not printed again, even across files: S2_1
    // arrives in one step just after S2 ended at 100 %, so it has no progress line. The same goes
    // for the failing file, tried three times: one 100 % line but three "téléchargé" lines.
    // pull-last picks the greatest path ending in .dido, so VID_B wins over VID_A, and VID_C.insp
    // does not count.
    const Run runs[] = {
        {"two .dido files stopped as S1",
         {{"stop_recording", {"/DCIM/Camera01/VID_0001.dido", "/DCIM/Camera01/VID_0002.dido"}},
          {"downloads", {{"/DCIM/Camera01/VID_0001.dido", {{{"step", 1000000}}}}}}},
         {"stop", "/tmp/video", "S1"}, 0,
         "vidéo : /DCIM/Camera01/VID_0001.dido → /tmp/video/S1.dido\n"
         "33 % (1/3 Mo)\n66 % (2/3 Mo)\n100 % (3/3 Mo)\n"
         "téléchargé 3000000 octets\n"
         "vidéo : /DCIM/Camera01/VID_0002.dido → /tmp/video/S1_1.dido\n"
         "25 % (0/0 Mo)\n50 % (0/0 Mo)\n75 % (0/0 Mo)\n100 % (0/0 Mo)\n"
         "téléchargé 123457 octets\n",
         "/tmp/video/S1.dido\n/tmp/video/S1_1.dido\n", {"transfert", "ok"},
         {{"/tmp/video/S1.dido", a}, {"/tmp/video/S1_1.dido", b}}},
        {"the kit's order; a name without extension gets .dido",
         {{"stop_recording", {"/DCIM/Camera01/VID_0002.dido", "/DCIM/Camera01.d/LRV_0001"}},
          {"files", {{{"path", "/DCIM/Camera01/VID_0002.dido"}, {"content", "/tmp/b.bin"}},
                     {{"path", "/DCIM/Camera01.d/LRV_0001"}, {"content", "/tmp/a.bin"}}}},
          {"downloads", {{"/DCIM/Camera01.d/LRV_0001", {{{"step", 3000000}}}}}}},
         {"stop", "/tmp/v", "S2"}, 0,
         "vidéo : /DCIM/Camera01/VID_0002.dido → /tmp/v/S2.dido\n"
         "25 % (0/0 Mo)\n50 % (0/0 Mo)\n75 % (0/0 Mo)\n100 % (0/0 Mo)\n"
         "téléchargé 123457 octets\n"
         "vidéo : /DCIM/Camera01.d/LRV_0001 → /tmp/v/S2_1.dido\n"
         "téléchargé 3000000 octets\n",
         "/tmp/v/S2.dido\n/tmp/v/S2_1.dido\n", {"transfert", "ok"}, {{"/tmp/v/S2.dido", b}, {"/tmp/v/S2_1.dido", a}}},
        {"no file after stopping: the state stays at transfert", {{"stop_recording", json::array()}},
         {"stop", "/tmp/v", "S1"}, 5, "StopRecording : aucun fichier\n", "", {"transfert"}, {}},
        {"one file fails: the others still come",
         {{"stop_recording", {"/DCIM/Camera01/VID_0001.dido", "/DCIM/Camera01/VID_0002.dido"}},
          {"downloads", {{"/DCIM/Camera01/VID_0001.dido", {{{"step", 3000000}, {"result", false}}}}}}},
         {"stop", "/tmp/v", "S1"}, 6,
         "vidéo : /DCIM/Camera01/VID_0001.dido → /tmp/v/S1.dido\n"
         "100 % (3/3 Mo)\ntéléchargé 3000000 octets\n"
         "téléchargé 3000000 octets\n"
         "téléchargé 3000000 octets\n"
         "vidéo : /DCIM/Camera01/VID_0002.dido → /tmp/v/S1_1.dido\n"
         "25 % (0/0 Mo)\n50 % (0/0 Mo)\n75 % (0/0 Mo)\n100 % (0/0 Mo)\n"
         "téléchargé 123457 octets\n",
         "/tmp/v/S1_1.dido\n", {"transfert", "echec"}, {{"/tmp/v/S1_1.dido", b}}},
        {"stop-keep leaves the files on the camera",
         {{"stop_recording", {"/DCIM/Camera01/VID_0001.dido", "/DCIM/Camera01/VID_0002.dido"}}}, {"stop-keep"}, 0, "",
         "/DCIM/Camera01/VID_0001.dido\n/DCIM/Camera01/VID_0002.dido\n", {"transfert", "ok"}, {}},
        {"stop-keep without a file", {{"stop_recording", json::array()}}, {"stop-keep"}, 5,
         "StopRecording : aucun fichier\n", "", {"transfert", "echec"}, {}},
        {"pull-last takes the greatest .dido",
         {{"files", {{{"path", "/DCIM/Camera01/VID_A.dido"}, {"size", 10}},
                     {{"path", "/DCIM/Camera01/VID_B.dido"}, {"content", "/tmp/b.bin"}},
                     {{"path", "/DCIM/Camera01/VID_C.insp"}, {"size", 10}},
                     {{"path", ".dido"}, {"size", 10}}}}},
         {"pull-last", "/tmp/v", "P"}, 0,
         "vidéo : /DCIM/Camera01/VID_B.dido → /tmp/v/P.dido\n"
         "25 % (0/0 Mo)\n50 % (0/0 Mo)\n75 % (0/0 Mo)\n100 % (0/0 Mo)\n",
         "/tmp/v/P.dido\n", {"transfert", "ok"}, {{"/tmp/v/P.dido", b}}},
        {"pull-last without a video", {{"files", {{{"path", "/DCIM/Camera01/IMG_1.insp"}, {"size", 10}}}}},
         {"pull-last", "/tmp/v", "P"}, 5, "aucune vidéo sur la caméra\n", "", {}, {}},
        {"pull-last: a bare .dido is no video", {{"files", {{{"path", ".dido"}, {"size", 10}}}}},
         {"pull-last", "/tmp/v", "P"}, 5, "aucune vidéo sur la caméra\n", "", {}, {}},
        {"pull-last fails",
         {{"files", {{{"path", "/DCIM/Camera01/VID_A.dido"}, {"size", 10}}}},
          {"calls", {{"DownloadCameraFile", false}}}},
         {"pull-last", "/tmp/v", "P"}, 6, "vidéo : /DCIM/Camera01/VID_A.dido → /tmp/v/P.dido\n", "",
         {"transfert", "echec"}, {}},
    };
    for (const auto& run : runs) {
        SCOPED_TRACE(run.name);
        CameraWorld w(GetParam());
        // Written for each run, whether or not it fetches them. The rows that name /tmp/a.bin and
        // /tmp/b.bin themselves rely on these two file names.
        const std::string pa = w.content("a.bin", a), pb = w.content("b.bin", b);
        json s = camtest::oneCamera();
        s["files"] = {{{"path", "/DCIM/Camera01/VID_0001.dido"}, {"content", pa}},
                      {{"path", "/DCIM/Camera01/VID_0002.dido"}, {"content", pb}}};
        // A row with its own "files" replaces this list whole, so the two default videos are then
        // gone from the camera.
        if (run.patch.is_object()) s.merge_patch(run.patch);
        w.scenario(s);
        const auto r = w.run("camreel", run.args, camtest::recorded());
        EXPECT_EQ(r.exitCode, run.exit);
        EXPECT_EQ(r.err, run.err);
        EXPECT_EQ(r.out, run.out);
        EXPECT_EQ(w.words(), run.words);
        for (const auto& [local, content] : run.arrived) {
            const std::string got = quarlis::testing::readFile(w.host(local));
            // Compared with == inside EXPECT_TRUE so that a failure prints the two sizes and not
            // megabytes of random bytes.
            EXPECT_TRUE(got == content) << local << ": " << got.size() << " bytes, not the camera's " << content.size();
        }
        // stop-keep takes no folder. For the other commands the folder must exist even when
        // nothing was fetched, as in the rows that exit with 5.
        if (run.args.size() > 1) {
            EXPECT_TRUE(std::filesystem::is_directory(w.host(run.args[1])));
        }
    }
}
