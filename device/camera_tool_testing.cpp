/*
 * Runs a camera tool as a child process with a temporary folder in place of its /tmp, then reads
 * back the files the run left there. CameraWorld owns that folder: scenario() and content() fill
 * it before a run, command() turns tool, arguments and options into one child command, and start()
 * hands that to a RunningTool. RunningTool's callbacks and its thread fill a single ToolRun under
 * one mutex, and wait() returns a copy of it. log(), shim() and stateFile() parse what the run
 * wrote, so they belong after it.
 */
#include "device/camera_tool_testing.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <filesystem>
#include <sstream>

#include "engine/core/common/env.h"
#include "engine/core/common/subprocess.h"

namespace camtest {

using quarlis::testing::readFile;
using quarlis::testing::writeFile;

namespace {

// Wall-clock time, which can jump when the system clock is set; a run's duration is therefore
// measured on the steady clock instead.
double realtimeNow() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// A last line without its newline still counts, and a final newline adds no empty entry: "a\nb"
// and "a\nb\n" both give two lines.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

}  // namespace

RunOptions recorded() {
    RunOptions o;
    o.shim = true;
    o.skipPauses = true;
    return o;
}

std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    // The standard fixes mt19937's sequence, so the same seed and length give the same bytes on
    // each run. The cast keeps the low eight bits, so zeros and newlines can occur.
    for (auto& c : s) c = char(rng());
    return s;
}

namespace {

// Where a build's tools, simulated kit and test shim are.
struct Places {
    std::string tools, kit, shim;
};

Places placesOf(Build b) {
    if (b == Build::Desktop)
        return {CAMERA_TOOL_DIR, CAMERA_SDK_DIR, std::string(CAMERA_TOOL_DIR) + "/libcamera_tool_shim.so"};
    const std::string dir = CAMERA_AARCH64_DIR;
    return {dir + "/device", dir + "/camerasdk", dir + "/device/libcamera_tool_shim.so"};
}

}  // namespace

std::string missing(Build b) {
    if (b == Build::Desktop) return "";
    if (std::string(CAMERA_QEMU_AARCH64).empty()) return "qemu-aarch64 not found: install qemu-user (scripts/install-deps)";
    const Places p = placesOf(b);
    // camreel stands for all the tools here; another tool that was not built shows only when it is
    // run. The first file not found is the one named.
    for (const auto& f : {p.tools + "/camreel", p.kit + "/libCameraSDK.so", p.shim})
        if (!std::filesystem::exists(f))
            return f + " not built: make the scanner's sysroot (scripts/install-deps) and configure again";
    return "";
}

std::string ownTmpProgram() { return std::string(CAMERA_TOOL_DIR) + "/own_tmp"; }

std::string buildName(const ::testing::TestParamInfo<Build>& info) {
    return info.param == Build::Desktop ? "Desktop" : "Scanner";
}

CameraWorld::CameraWorld(Build build) : build_(build) {
    // Everyone may enter: the tool may run as another user inside its namespace.
    std::filesystem::permissions(dir_.path(), std::filesystem::perms::all);
}

std::string CameraWorld::host(const std::string& toolPath) const {
    if (toolPath.rfind("/tmp/", 0) != 0) throw std::runtime_error("not under /tmp: " + toolPath);
    // Drops the four characters of "/tmp" and keeps the slash, so "/tmp/v/S.dido" becomes the
    // folder's path followed by "/v/S.dido".
    return dir_.path() + toolPath.substr(4);
}

void CameraWorld::scenario(nlohmann::json s) {
    // Replaces any log path the caller set, because log() reads camera.log from this folder.
    s["log"] = "/tmp/camera.log";
    writeFile(dir_.file("scenario.json"), s.dump(2));
}

std::string CameraWorld::content(const std::string& name, const std::string& bytes) {
    writeFile(dir_.file(name), bytes);
    return "/tmp/" + name;
}

talvex::ChildCommand CameraWorld::command(const std::string& tool, const std::vector<std::string>& args,
                                          const RunOptions& o) const {
    const Places p = placesOf(build_);
    // What the tool loads lives in the build tree, which may itself lie under /tmp.
    talvex::ChildCommand c;
    // own_tmp takes its --keep pairs first, then the folder to show as /tmp, then the program to
    // run. Both branches below must therefore add the folder after the last --keep, and the tool's
    // own arguments come at the very end.
    c.argv = {ownTmpProgram(), "--keep", p.tools, "--keep", p.kit};
    // Variables of the tool's own loader: in the emulated run, qemu hands them
    // to the aarch64 loader only.
    std::vector<std::string> loader{std::string("LD_LIBRARY_PATH=") + p.kit};
    if (o.shim) loader.push_back("LD_PRELOAD=" + p.shim);
    if (build_ == Build::Scanner) {
        c.argv.insert(c.argv.end(), {"--keep", CAMERA_AARCH64_SYSROOT, dir_.path(), CAMERA_QEMU_AARCH64, "-L",
                                     CAMERA_AARCH64_SYSROOT});
        for (const auto& e : loader) c.argv.insert(c.argv.end(), {"-E", e});
    } else {
        c.argv.push_back(dir_.path());
    }
    c.argv.push_back(p.tools + "/" + tool);
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    // The run's own variables replace the test's: getenv() takes the first.
    std::vector<std::string> own{"LD_PRELOAD", "LD_LIBRARY_PATH", "X4_RES", "QUARLIS_CAMERA_SCENARIO"};
    for (const auto& e : o.env) own.push_back(e.substr(0, e.find('=')));
    std::vector<std::string> env;
    for (const auto& e : talvex::childEnvironment()) {
        const std::string name = e.substr(0, e.find('='));
        // Inherited CAMERA_SHIM_ settings are dropped too, so the test's own environment cannot
        // shorten alarms or skip pauses in a run that did not ask for it.
        if (std::find(own.begin(), own.end(), name) == own.end() && name.rfind("CAMERA_SHIM_", 0) != 0) env.push_back(e);
    }
    // The emulated run already got these as -E options; in its environment they would reach
    // own_tmp and qemu, which are host programs.
    if (build_ == Build::Desktop) env.insert(env.end(), loader.begin(), loader.end());
    env.push_back("QUARLIS_CAMERA_SCENARIO=/tmp/scenario.json");
    // Without the shim, skipPauses and alarmMsPerSecond have no effect and nothing reports it.
    if (o.shim) {
        env.push_back("CAMERA_SHIM_LOG=/tmp/shim.log");
        if (o.skipPauses) env.push_back("CAMERA_SHIM_PAUSES=skip");
        if (o.alarmMsPerSecond > 0) env.push_back("CAMERA_SHIM_ALARM_MS=" + std::to_string(o.alarmMsPerSecond));
    }
    // These win over inherited variables, whose names were filtered out above, but not over a name
    // set in the lines just before, which comes first.
    env.insert(env.end(), o.env.begin(), o.env.end());
    c.env = env;
    c.out = talvex::ChildCommand::Out::Capture;
    c.err = talvex::ChildCommand::Err::Lines;
    c.timeoutSeconds = 120;
    return c;
}

ToolRun CameraWorld::run(const std::string& tool, const std::vector<std::string>& args, const RunOptions& o) {
    // The temporary RunningTool lives until wait() has returned its copy, so its destructor finds
    // the thread already joined.
    return start(tool, args, o)->wait(120);
}

std::unique_ptr<RunningTool> CameraWorld::start(const std::string& tool, const std::vector<std::string>& args,
                                                const RunOptions& o) {
    return std::make_unique<RunningTool>(command(tool, args, o), tool);
}

RunningTool::RunningTool(talvex::ChildCommand c, std::string name) : name_(std::move(name)) {
    c.onStarted = [this](int pid) {
        std::lock_guard lock(mtx_);
        pid_ = pid;
    };
    c.onStderrLine = [this](const std::string& line) {
        std::lock_guard lock(mtx_);
        run_.errTimes.push_back(realtimeNow());
        run_.errLines.push_back(line);
        run_.err += line + "\n";
        cv_.notify_all();
    };
    // Started last, once both callbacks are in the command that the thread copies. They all hold
    // `this`, which is why the object must not be copied or moved.
    thread_ = std::thread([this, c] {
        const auto t0 = std::chrono::steady_clock::now();
        // Runs without the mutex: the callbacks take it while the child is running and would block
        // for good if it were held here.
        const auto res = talvex::runChild(c);
        std::lock_guard lock(mtx_);
        run_.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // EXPECT rather than ASSERT, which would leave the lambda before ended_ is set and keep
        // waiters blocked until their time limit.
        EXPECT_TRUE(res.started) << res.error;
        EXPECT_FALSE(res.timedOut) << name_ << " ran past its time limit";
        run_.exitCode = res.exitCode;
        run_.out = res.stdoutText;
        ended_ = true;
        cv_.notify_all();
    });
}

RunningTool::~RunningTool() {
    // A tool nobody waited for gets five seconds, then is killed and fails the test. Destroying a
    // thread that is still joinable would terminate the whole test program.
    if (thread_.joinable()) wait(5);
}

bool RunningTool::waitLine(const std::string& prefix, double seconds) {
    std::unique_lock lock(mtx_);
    // The predicate also holds when the tool ends, so the lines are searched again to tell the two
    // cases apart. Lines from before the call count as well: a prefix already printed returns at
    // once.
    return cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
        for (const auto& l : run_.errLines)
            if (l.rfind(prefix, 0) == 0) return true;
        return ended_;
    }) && std::any_of(run_.errLines.begin(), run_.errLines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

std::vector<std::string> RunningTool::lines() {
    std::lock_guard lock(mtx_);
    return run_.errLines;
}

void RunningTool::signal(int sig) {
    // Never once the child is reaped: its number may be someone else's.
    std::lock_guard lock(mtx_);
    if (pid_ > 0 && !ended_) ::kill(pid_, sig);
}

ToolRun RunningTool::wait(double seconds) {
    {
        std::unique_lock lock(mtx_);
        if (!cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return ended_; })) {
            ADD_FAILURE() << name_ << " still running after " << seconds << " s: killed";
            if (pid_ > 0) ::kill(pid_, SIGKILL);
        }
    }
    // The scope above has released the mutex, which the thread needs to store its results; joining
    // under the lock would never return. A second wait() skips the join and returns the same
    // result.
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mtx_);
    return run_;
}

std::vector<std::pair<std::string, std::string>> CameraWorld::log() const {
    std::vector<std::pair<std::string, std::string>> entries;
    for (const auto& l : linesOf(readFile(dir_.file("camera.log")))) {
        // Splits at the last tab, so a tab inside the arguments stays with the call. A line
        // without any tab is all call, with an empty word.
        const size_t tab = l.rfind('\t');
        entries.emplace_back(l.substr(0, tab), tab == std::string::npos ? "" : l.substr(tab + 1));
    }
    return entries;
}

std::vector<std::string> CameraWorld::calls() const {
    std::vector<std::string> names;
    for (const auto& [call, word] : log()) names.push_back(call.substr(0, call.find('(')));
    return names;
}

std::vector<std::string> CameraWorld::calls(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& [call, word] : log())
        if (call.rfind(name + "(", 0) == 0) out.push_back(call);
    return out;
}

std::vector<std::string> CameraWorld::words() const {
    std::vector<std::string> seen;
    auto add = [&](const std::string& w) {
        // Skips "-" and collapses only neighbouring repeats: "-", "connexion", "connexion",
        // "video" gives "connexion", "video", while a word that returns later is listed again.
        if (w != "-" && (seen.empty() || seen.back() != w)) seen.push_back(w);
    };
    for (const auto& [call, word] : log()) add(word);
    if (auto last = stateFile()) add(*last);
    return seen;
}

std::optional<std::string> CameraWorld::stateFile() const {
    // No file and an empty file are different answers: nullopt and "".
    if (!std::filesystem::exists(dir_.file("station_etat"))) return std::nullopt;
    return readFile(dir_.file("station_etat"));
}

std::vector<ShimEvent> CameraWorld::shim() const {
    std::vector<ShimEvent> events;
    for (const auto& l : linesOf(readFile(dir_.file("shim.log")))) {
        std::istringstream in(l);
        ShimEvent e{};
        in >> e.what >> e.value >> e.atMs;
        events.push_back(e);
    }
    return events;
}

nlohmann::json oneCamera() {
    // nlohmann::json turns a brace list into an object when each element is a pair starting with a
    // string, otherwise into an array. The resolution pairs start with a number, so they stay
    // arrays in the order written.
    return {
        {"cameras", {{{"name", "Insta360 X4"}, {"serial", "IAQEB2401XYZ"}, {"firmware", "v2.1.0"}}}},
        {"resolutions", {{"7", {{165, "7680x3840@24"}, {10, "5760x2880@30"}, {9, "1440x720@30"}}}}},
        {"attributes", {{"7", {{"exposure_mode", {"auto", "shutter", "adaptive"}}}}}},
        {"exposure",
         {{"7", {{"mode", 0}, {"shutter", 0.008}, {"iso", 400}, {"iso_max", 6400}, {"ev", 0}}},
          {"8", {{"mode", 3}, {"shutter", 0.01}, {"iso", 100}, {"ev", 1}}}}},
        {"capture", {{"7", {{"white_balance", 0}}}}},
    };
}

}  // namespace camtest
