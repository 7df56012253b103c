#pragma once
// Runs a camera tool against the simulated camera in a private /tmp: the
// scenario, the camera's call log, the state file and the tool's folders all
// live in one temporary folder that the tool sees as /tmp. The tool is the
// desktop's build or the scanner's, run under user-mode emulation.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/core/common/subprocess.h"
#include "testing/peers.h"

namespace camtest {

struct ToolRun {
    int exitCode = -1;
    std::string out;
    std::string err;
    std::vector<std::string> errLines;
    std::vector<double> errTimes;  // CLOCK_REALTIME seconds at which each line arrived
    double seconds = 0;            // the run's duration
};

struct ShimEvent {
    std::string what;  // "alarm" or "pause"
    long long value;   // seconds or milliseconds
    long long atMs;    // monotonic milliseconds
};

struct RunOptions {
    std::vector<std::string> env;  // NAME=VALUE added to the tool's environment
    bool shim = false;             // record alarm() and nanosleep()
    bool skipPauses = false;       // with the shim: pauses return at once
    int alarmMsPerSecond = 0;      // with the shim: shortened alarms
};

// The usual run: alarms and pauses recorded, pauses skipped.
RunOptions recorded();

// Bytes that no simulated default could pass for.
std::string randomBytes(size_t n, unsigned seed);

// A tool running in the background (camcast): its French lines as they
// come, a signal to send it, and its end.
class RunningTool {
public:
    RunningTool(talvex::ChildCommand command, std::string name);
    ~RunningTool();
    RunningTool(const RunningTool&) = delete;
    RunningTool& operator=(const RunningTool&) = delete;

    // Waits for a standard error line beginning so (false at the time limit or
    // when the tool ended first).
    bool waitLine(const std::string& prefix, double seconds);
    std::vector<std::string> lines();
    void signal(int sig);
    // Waits for the end (at most `seconds`, then the tool is killed).
    ToolRun wait(double seconds = 60);

private:
    std::string name_;
    std::mutex mtx_;
    std::condition_variable cv_;
    ToolRun run_;
    int pid_ = -1;
    bool ended_ = false;
    std::thread thread_;
};

// Which build of the tools and the simulated kit runs.
enum class Build { Desktop, Scanner };

// What keeps the build from running here ("" when nothing does).
std::string missing(Build b);

// Tests of the scenarios every build must pass: instantiated for each, and
// failing at once where the build cannot run.
class OnEachBuild : public ::testing::TestWithParam<Build> {
protected:
    void SetUp() override { ASSERT_EQ(missing(GetParam()), ""); }
};
std::string buildName(const ::testing::TestParamInfo<Build>& info);
#define CAMTEST_ON_EACH_BUILD(suite) \
    INSTANTIATE_TEST_SUITE_P(, suite, ::testing::Values(camtest::Build::Desktop, camtest::Build::Scanner), \
                             camtest::buildName)

class CameraWorld {
public:
    explicit CameraWorld(Build build = Build::Desktop);
    // The folder the tool sees as /tmp.
    const std::string& tmp() const { return dir_.path(); }
    // A path under the tool's /tmp ("/tmp/x") as the test sees it.
    std::string host(const std::string& toolPath) const;

    // Writes the scenario (its log always /tmp/camera.log).
    void scenario(nlohmann::json s);
    // Writes bytes into the tool's /tmp; returns the tool's path of them.
    std::string content(const std::string& name, const std::string& bytes);

    ToolRun run(const std::string& tool, const std::vector<std::string>& args, const RunOptions& o = {});
    std::unique_ptr<RunningTool> start(const std::string& tool, const std::vector<std::string>& args,
                                       const RunOptions& o = {});

    // The camera's calls in order, "Name(arguments)", and the state word each saw.
    std::vector<std::pair<std::string, std::string>> log() const;
    std::vector<std::string> calls() const;
    // The calls named so, in order, with their arguments.
    std::vector<std::string> calls(const std::string& name) const;
    // The state file's words as the camera saw them change, then as the file ends.
    std::vector<std::string> words() const;
    std::optional<std::string> stateFile() const;
    std::vector<ShimEvent> shim() const;

private:
    talvex::ChildCommand command(const std::string& tool, const std::vector<std::string>& args,
                                 const RunOptions& o) const;
    Build build_;
    quarlis::testing::TempDir dir_;
};

// own_tmp, which gives each run its private /tmp.
std::string ownTmpProgram();

// A scenario of one camera that accepts everything, with the video
// resolutions, exposure modes and settings of a recording camera.
nlohmann::json oneCamera();

}  // namespace camtest
