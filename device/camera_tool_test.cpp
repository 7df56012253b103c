// What the camera tools share, seen from outside: the download's progress
// lines, pauses and watchdog, the open watchdog, and the state file kept
// when an alarm ends a tool; the desktop's build and the scanner's, emulated.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <random>

#include "device/camera_tool_testing.h"

using camtest::CameraWorld;
using camtest::RunOptions;
using camtest::ShimEvent;
using nlohmann::json;

namespace {

constexpr int kSigalrmExit = 128 + 14;

std::vector<long long> valuesOf(const std::vector<ShimEvent>& events, const std::string& what) {
    std::vector<long long> v;
    for (const auto& e : events)
        if (e.what == what) v.push_back(e.value);
    return v;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        const size_t nl = text.find('\n', at);
        out.push_back(text.substr(at, nl - at));
        at = nl == std::string::npos ? text.size() : nl + 1;
    }
    return out;
}

json withFiles(json files, json downloads, json stopped) {
    json s = camtest::oneCamera();
    s["files"] = std::move(files);
    s["downloads"] = std::move(downloads);
    s["stop_recording"] = std::move(stopped);
    return s;
}

// A recording of one video and a photo, both of `size` bytes, whose
// downloads go through `attempts`.
json videoAndPhoto(int64_t size, const json& attempts) {
    json s = withFiles({{{"path", "/DCIM/VID_1.dido"}, {"size", size}}, {{"path", "/DCIM/IMG_1.insp"}, {"size", size}}},
                       {{"/DCIM/VID_1.dido", attempts}, {"/DCIM/IMG_1.insp", attempts}}, {"/DCIM/VID_1.dido"});
    s["take_photo"] = {"/DCIM/IMG_1.insp"};
    return s;
}

class CameraToolDownload : public camtest::OnEachBuild {};
class CameraToolWatchdog : public camtest::OnEachBuild {};

}  // namespace

CAMTEST_ON_EACH_BUILD(CameraToolDownload);
CAMTEST_ON_EACH_BUILD(CameraToolWatchdog);

// 250 MB reported in 1 MB steps: one line per ten percent, the completion
// once; a camera file past 4 GB counts the same way.
TEST_P(CameraToolDownload, PercentLinesOfLargeFiles) {
    struct Case {
        int64_t size, step;
    };
    for (const Case c : {Case{250000000, 1000000}, Case{6000000000, 150000000}}) {
        SCOPED_TRACE(c.size);
        CameraWorld w(GetParam());
        w.scenario(withFiles({{{"path", "/DCIM/Camera01/VID_1.dido"}, {"size", c.size}}},
                             {{"/DCIM/Camera01/VID_1.dido", {{{"step", c.step}}}}}, {"/DCIM/Camera01/VID_1.dido"}));
        const auto r = w.run("camreel", {"stop", "/tmp/v", "S1"}, camtest::recorded());
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const int64_t mo = c.size / 1000000;
        std::vector<std::string> want{"vidéo : /DCIM/Camera01/VID_1.dido → /tmp/v/S1.dido"};
        for (int64_t p = 10; p <= 100; p += 10)
            want.push_back(std::to_string(p) + " % (" + std::to_string(mo * p / 100) + "/" + std::to_string(mo) + " Mo)");
        want.push_back("téléchargé " + std::to_string(c.size) + " octets");
        EXPECT_EQ(r.errLines, want);
        EXPECT_EQ(std::filesystem::file_size(w.host("/tmp/v/S1.dido")), uintmax_t(c.size));
        // Every new count re-arms the watchdog, after its first arming.
        const auto alarms = valuesOf(w.shim(), "alarm");
        ASSERT_EQ(alarms.size(), size_t(2 + 1 + c.size / c.step));
        EXPECT_EQ(alarms[0], 6);
        EXPECT_EQ(alarms[1], 0);
        for (size_t i = 2; i < alarms.size(); ++i) EXPECT_EQ(alarms[i], 240);
    }
}

// The last written percent lasts across attempts and files of one run.
TEST_P(CameraToolDownload, LinesGoOnAcrossAttemptsAndFiles) {
    CameraWorld w(GetParam());
    const std::string a = w.content("a.bin", std::string(10000000, 'a'));
    const std::string b = w.content("b.bin", std::string(4000000, 'b'));
    w.scenario(withFiles({{{"path", "/DCIM/A.dido"}, {"content", a}}, {{"path", "/DCIM/B.dido"}, {"content", b}}},
                         {{"/DCIM/A.dido", {{{"step", 2000000}, {"fail_at", 6000000}}, {{"step", 6500000}}}},
                          {"/DCIM/B.dido", {{{"step", 1000000}}}}},
                         {"/DCIM/A.dido", "/DCIM/B.dido"}));
    const auto r = w.run("camreel", {"stop", "/tmp/v", "S"}, camtest::recorded());
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.errLines, (std::vector<std::string>{
                              "vidéo : /DCIM/A.dido → /tmp/v/S.dido",
                              "20 % (2/10 Mo)", "40 % (4/10 Mo)", "60 % (6/10 Mo)",
                              // the second attempt's 65 % is in the decade last written
                              "100 % (10/10 Mo)", "téléchargé 10000000 octets",
                              "vidéo : /DCIM/B.dido → /tmp/v/S_1.dido",
                              "25 % (1/4 Mo)", "50 % (2/4 Mo)", "75 % (3/4 Mo)", "100 % (4/4 Mo)",
                              "téléchargé 4000000 octets"}));
    EXPECT_EQ(quarlis::testing::readFile(w.host("/tmp/v/S.dido")), std::string(10000000, 'a'));
    EXPECT_EQ(w.calls("DownloadCameraFile").size(), 3u);
}

// Three attempts; a pause after each failed one, the third included.
TEST_P(CameraToolDownload, AttemptsAndPauses) {
    struct Case {
        const char* name;
        std::string tool;
        std::vector<std::string> args;
        int failures;
        int exit;
        std::vector<long long> pauses;  // milliseconds, in order
    };
    const Case cases[] = {
        {"camreel stop, all fail", "camreel", {"stop", "/tmp/v", "S"}, 3, 6, {12000, 2000, 2000, 2000}},
        {"camreel stop, second attempt arrives", "camreel", {"stop", "/tmp/v", "S"}, 1, 0, {12000, 2000}},
        {"camreel pull-last, all fail", "camreel", {"pull-last", "/tmp/v", "P"}, 3, 6, {3000, 3000, 3000}},
        {"camreel pull-last, third attempt arrives", "camreel", {"pull-last", "/tmp/v", "P"}, 2, 0, {3000, 3000}},
        {"camsnap, all fail", "camsnap", {"/tmp/p", "P"}, 3, 6, {500, 1000, 1000, 1000}},
        {"camsnap, first attempt arrives", "camsnap", {"/tmp/p", "P"}, 0, 0, {500}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CameraWorld w(GetParam());
        json attempts = json::array();
        for (int i = 0; i < c.failures; ++i) attempts.push_back({{"result", false}});
        attempts.push_back({{"result", true}});
        w.scenario(videoAndPhoto(1000, attempts));
        const auto r = w.run(c.tool, c.args, camtest::recorded());
        EXPECT_EQ(r.exitCode, c.exit) << r.err;
        EXPECT_EQ(valuesOf(w.shim(), "pause"), c.pauses);
        EXPECT_EQ(w.calls("DownloadCameraFile").size(), size_t(std::min(c.failures + 1, 3)));
    }
}

// The pauses are real when nothing shortens them.
TEST_P(CameraToolDownload, PausesTakeTheirTime) {
    CameraWorld w(GetParam());
    json s = withFiles({{{"path", "/DCIM/IMG_1.insp"}, {"size", 1000}}},
                       {{"/DCIM/IMG_1.insp", {{{"result", false}}, {{"result", true}}}}}, json::array());
    s["take_photo"] = {"/DCIM/IMG_1.insp"};
    w.scenario(s);
    const auto r = w.run("camsnap", {"/tmp/p", "P"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_GE(r.seconds, 1.5);  // 500 ms before the shot, 1 s after the failed attempt
    EXPECT_LT(r.seconds, 10.0);
}

// The download watchdog: armed once, re-armed by every new count of the
// attempt, from the first bytes of a new attempt on.
TEST_P(CameraToolWatchdog, RearmedByProgress) {
    struct Case {
        const char* name;
        std::string tool;
        std::vector<std::string> args;
        std::vector<long long> alarms;
    };
    const Case cases[] = {
        {"camreel stop", "camreel", {"stop", "/tmp/v", "S"},
         {6, 0, 240, 240, 240, /* second attempt */ 240, 240, 240, 240}},
        {"camreel pull-last cancels it after the download", "camreel", {"pull-last", "/tmp/v", "P"},
         {6, 0, 240, 240, 240, 240, 240, 240, 240, 0}},
        {"camsnap has none", "camsnap", {"/tmp/p", "P"}, {5, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CameraWorld w(GetParam());
        const json attempts = {{{"step", 1000000}, {"fail_at", 2000000}}, {{"step", 1000000}}};
        w.scenario(videoAndPhoto(4000000, attempts));
        const auto r = w.run(c.tool, c.args, camtest::recorded());
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(valuesOf(w.shim(), "alarm"), c.alarms);
    }
}

// A stalled download ends the tool by the alarm: no message, no exit code of
// its own, the state file still at "transfert"; the files already there
// were reported.
TEST_P(CameraToolWatchdog, StallEndsTheTool) {
    CameraWorld w(GetParam());
    w.scenario(withFiles({{{"path", "/DCIM/A.dido"}, {"size", 1000}}, {{"path", "/DCIM/B.dido"}, {"size", 4000000}}},
                         {{"/DCIM/B.dido", {{{"step", 1000000}, {"stall_at", 2000000}, {"stall", 60}}}}},
                         {"/DCIM/A.dido", "/DCIM/B.dido"}));
    RunOptions o = camtest::recorded();
    o.alarmMsPerSecond = 10;  // 240 s become 2.4 s
    const auto r = w.run("camreel", {"stop", "/tmp/v", "S"}, o);
    EXPECT_EQ(r.exitCode, kSigalrmExit);
    EXPECT_EQ(r.out, "/tmp/v/S.dido\n");
    EXPECT_EQ(lines(r.err).back(), "50 % (2/4 Mo)");
    EXPECT_EQ(w.stateFile(), "transfert");
    EXPECT_LT(r.seconds, 30);
    // The alarm ran from the last progress.
    const auto events = w.shim();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().what, "alarm");
    EXPECT_EQ(events.back().value, 240);
}

// An Open() that hangs: the alarm ends the tool after 6 s (camsnap: 5 s),
// silently, the state file as it was.
TEST_P(CameraToolWatchdog, OpenThatHangs) {
    struct Case {
        const char* name;
        std::string tool;
        std::vector<std::string> args;
        double seconds;
        std::string err;
    };
    const Case cases[] = {
        {"camreel", "camreel", {"start"}, 6, ""},
        {"camsnap", "camsnap", {"/tmp/p", "P"}, 5, "caméra : Insta360 X4 sn IAQEB2401XYZ fw v2.1.0\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CameraWorld w(GetParam());
        json s = camtest::oneCamera();
        s["calls"] = {{"Open", {{"hang", 30}}}};
        w.scenario(s);
        quarlis::testing::writeFile(w.tmp() + "/station_etat", "video");
        const auto r = w.run(c.tool, c.args);
        EXPECT_EQ(r.exitCode, kSigalrmExit);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        EXPECT_GE(r.seconds, c.seconds - 0.05);
        EXPECT_LT(r.seconds, c.seconds + 1.5);
        EXPECT_EQ(w.stateFile(), "video");
        EXPECT_EQ(w.calls().back(), "Open");
    }
}

// A build tree under /tmp (a clone there) stays in sight inside the private
// /tmp, which is the run's own folder; kept folders elsewhere are where they
// always were.
TEST(OwnTmp, KeepsTheBuildInSight) {
    char tmpl[] = "/tmp/quarlis-own-tmp-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string kept = tmpl;
    struct Gone {
        std::string path;
        ~Gone() { std::filesystem::remove_all(path); }
    } gone{kept};
    std::filesystem::create_directories(kept + "/build/bin");
    const std::string probe = kept + "/build/bin/probe";
    quarlis::testing::writeFile(probe, "#!/bin/sh\ncat /tmp/mark \"$(dirname \"$0\")/../lib\"\n");
    ::chmod(probe.c_str(), 0755);
    quarlis::testing::writeFile(kept + "/build/lib", "kept\n");
    quarlis::testing::TempDir folder;
    std::filesystem::permissions(folder.path(), std::filesystem::perms::all);
    quarlis::testing::writeFile(folder.file("mark"), "own\n");
    talvex::ChildCommand c;
    c.argv = {camtest::ownTmpProgram(), "--keep", kept + "/build", "--keep", "/usr/bin", folder.path(), probe};
    c.out = talvex::ChildCommand::Out::Capture;
    c.timeoutSeconds = 30;
    const auto r = talvex::runChild(c);
    EXPECT_EQ(r.exitCode, 0) << r.stdoutText;
    EXPECT_EQ(r.stdoutText, "own\nkept\n");
}
