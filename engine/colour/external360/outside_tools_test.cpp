/*
 * Checks the tool search, the run statuses and the reading of ffmpeg's progress, using small shell
 * scripts in temporary folders and the real program in /usr/bin. Helper objects redirect standard
 * error and observe stage texts for as long as they live, so log lines and stages can be compared
 * exactly. Process checks read /proc and therefore need Linux. Some tests change environment
 * variables or put files beside the test program and undo that at their end, because later tests
 * share both.
 */
#include "engine/colour/external360/outside_tools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "engine/core/common/env.h"
#include "engine/core/common/program_paths.h"
#include "engine/core/common/progress.h"
#include "testing/peers.h"

using namespace talvex;
using namespace talvex::External360;
using quarlis::testing::readFile;
using quarlis::testing::TempDir;
using quarlis::testing::writeFile;
namespace fs = std::filesystem;

namespace {

// With `executable` false the file exists but lacks the execute permission, which is how the tests
// tell "present" from "can be run".
void writeScript(const std::string& path, const std::string& body, bool executable = true) {
    writeFile(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), executable ? 0755 : 0644);
}

// Standard error of this process, collected while it lives (elog writes there).
class StderrCapture {
public:
    // Descriptor 2 is redirected for the whole process, so output from other threads lands in the
    // file too. Flushing first keeps text that is still buffered out of it.
    explicit StderrCapture(const std::string& file) : file_(file) {
        ::fflush(stderr);
        // The duplicate keeps the original destination open so that finish can put it back.
        saved_ = ::dup(2);
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ::dup2(fd, 2);
        ::close(fd);
    }
    // May be called more than once: a test calls it to get the text, then the destructor calls it
    // again. Setting saved_ to -1 makes later calls just read the file.
    std::string finish() {
        if (saved_ >= 0) {
            ::dup2(saved_, 2);
            ::close(saved_);
            saved_ = -1;
        }
        return readFile(file_);
    }
    ~StderrCapture() { finish(); }

private:
    std::string file_;
    int saved_ = -1;
};

// Every stage text set while it lives.
class StageLog {
public:
    StageLog() {
        // The observer holds `this`, so it must be removed before the object goes; the destructor
        // does so by setting an empty one.
        Progress::observeStages([this](const std::string& s) {
            // Guards the list in case a stage is set on a thread other than the one reading it.
            std::lock_guard<std::mutex> g(lock_);
            stages_.push_back(s);
        });
    }
    ~StageLog() { Progress::observeStages({}); }
    std::vector<std::string> stages() {
        std::lock_guard<std::mutex> g(lock_);
        return stages_;
    }

private:
    std::mutex lock_;
    std::vector<std::string> stages_;
};

// Uses the steady clock, so a change of the system time cannot upset the limits checked on the
// result.
double secondsOf(const std::function<void()>& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Looks the process up in /proc; a stat file that cannot be read means the process is gone.
bool runningNow(const std::string& pidFile) {
    const std::string pid = readFile(pidFile);
    // An empty file means the script did not get as far as writing its pid. Without this failure,
    // the false below would pass for a stopped process.
    EXPECT_FALSE(pid.empty()) << pidFile;
    if (pid.empty()) return false;
    std::ifstream stat("/proc/" + pid.substr(0, pid.find('\n')) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    // The program name stands in parentheses and may contain one itself, so the last one is
    // searched. In "123 (sleep) S 1" the state letter is two characters after it.
    const size_t close = line.rfind(')');
    // A zombie, state Z, has already ended and merely waits to be reaped, so it does not count as
    // running.
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// A killed grandchild dies when the system next runs it: a moment on a busy machine.
bool running(const std::string& pidFile) {
    // Polls for about two seconds at most and returns as soon as the process is gone.
    for (int i = 0; i < 200; ++i) {
        if (!runningNow(pidFile)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace

TEST(OutsideTools, SearchOrder) {
    EXPECT_EQ(toolCandidates("ffmpeg", "/app", std::string("/dev/build")),
              (std::vector<std::string>{"/app/ffmpeg", "/app/tools/ffmpeg", "/opt/homebrew/bin/ffmpeg",
                                        "/usr/local/bin/ffmpeg", "/usr/bin/ffmpeg", "/dev/build/ffmpeg"}));
    EXPECT_EQ(toolCandidates("clipsift", "", std::nullopt),
              (std::vector<std::string>{"/opt/homebrew/bin/clipsift", "/usr/local/bin/clipsift",
                                        "/usr/bin/clipsift"}));
    // An empty setting adds no candidate: two places from the program folder and the three fixed
    // ones make 5.
    EXPECT_EQ(toolCandidates("x", "/a", std::string("")).size(), 5u);
    // PATH comes last: absolute folders only, each candidate once.
    EXPECT_EQ(toolCandidates("ff", "", std::nullopt, "/p1::bin:./x:/usr/bin:/p2/:/p1:/"),
              (std::vector<std::string>{"/opt/homebrew/bin/ff", "/usr/local/bin/ff", "/usr/bin/ff", "/p1/ff",
                                        "/p2/ff", "/ff"}));

    // Debian's ffmpeg is found in /usr/bin.
    EXPECT_EQ(locateTool("ffmpeg").value_or(""), "/usr/bin/ffmpeg");
    for (const char* bad : {"", "..", ".", "../ffmpeg", "bin/ffmpeg", "/usr/bin/ffmpeg"}) EXPECT_FALSE(locateTool(bad));
}

TEST(OutsideTools, LocatesBesideTheProgramThenInTheSettingsFolder) {
    TempDir dir;
    // The process id keeps concurrent test runs from touching each other's files beside the
    // program.
    const std::string name = "quarlis-probe-tool-" + std::to_string(::getpid());
    const std::string beside = runningProgramFolder() + "/" + name;
    const std::string inTools = runningProgramFolder() + "/tools/" + name;
    const std::string inSetting = dir.file(name);
    fs::create_directories(runningProgramFolder() + "/tools");
    writeScript(beside, "exit 0\n", false);  // not executable: passed over
    writeScript(inTools, "exit 0\n");
    writeScript(inSetting, "exit 0\n");
    setEnvVar(kToolsDirSetting, dir.path());
    EXPECT_EQ(locateTool(name).value_or(""), inTools);
    // Taking away the current winner shows which candidate comes next.
    fs::remove(inTools);
    EXPECT_EQ(locateTool(name).value_or(""), inSetting);
    fs::create_directory(dir.file("folder-tool"));  // a folder is no program
    EXPECT_FALSE(locateTool("folder-tool"));
    setEnvVar(kToolsDirSetting, std::nullopt);
    // The file beside the program still exists here, so this also shows that a file without
    // execute permission is not accepted as a last resort.
    EXPECT_FALSE(locateTool(name));
    // Saved as an optional, so that a PATH that was not set would be unset again rather than left
    // empty.
    const auto path = getEnv("PATH");
    // The folder that does not exist comes first, to show that the search carries on past it.
    setEnvVar("PATH", "/nowhere:" + dir.path());
    EXPECT_EQ(locateTool(name).value_or(""), inSetting);
    setEnvVar("PATH", path);
    fs::remove(beside);
}

TEST(OutsideTools, RunStatuses) {
    TempDir dir;
    // Writes to both output streams before exiting with its first argument, so the status is
    // checked for a program whose output is discarded.
    writeScript(dir.file("status"), "echo noise; echo more >&2; exit \"$1\"\n");
    writeScript(dir.file("plain"), "exit 0\n", false);
    // Records the shell's pid and that of its background sleep, then waits. Two processes are thus
    // alive at the time limit, and both must be gone afterwards.
    writeScript(dir.file("slow"), "echo $$ > \"$1\"; sleep 30 & echo $! > \"$2\"; wait\n");
    // Brackets around each argument make spaces and empty arguments visible in the file.
    writeScript(dir.file("args"), "for a; do echo \"[$a]\"; done > \"$1\"\n");
    EXPECT_EQ(run(dir.file("status"), {"0"}, 10), 0);
    EXPECT_EQ(run(dir.file("status"), {"3"}, 10), 3);
    EXPECT_EQ(run(dir.file("absent"), {}, 10), -1);
    EXPECT_EQ(run(dir.file("plain"), {}, 10), -1);  // not executable
    EXPECT_EQ(run("status", {"0"}, 10), -1);        // a bare name is not searched
    // A blank, shell characters and an empty string must arrive as they are, which shows that no
    // shell splits or expands the arguments.
    run(dir.file("args"), {dir.file("args.txt"), "a b", "$(x);|", ""}, 10);
    EXPECT_EQ(readFile(dir.file("args.txt")), "[" + dir.file("args.txt") + "]\n[a b]\n[$(x);|]\n[]\n");

    int32_t status = 0;
    const double took = secondsOf([&] { status = run(dir.file("slow"), {dir.file("pid"), dir.file("grand")}, 0.5); });
    EXPECT_EQ(status, -2);
    EXPECT_GE(took, 0.5);
    // The script would last 30 s by itself, so ending within a second of the 0.5 s limit means it
    // was stopped.
    EXPECT_LT(took, 1.5);
    EXPECT_FALSE(running(dir.file("pid")));
    EXPECT_FALSE(running(dir.file("grand")));
}

TEST(OutsideTools, ProgressStageTexts) {
    struct Case {
        double fraction, elapsed;
        const char* text;
    };
    const Case cases[] = {
        {0.01, 10, "video360|1 %"},                  // no remaining time at or below 2 %
        {0.02, 10, "video360|2 %"},
        {0.5, 30, "video360|50 % · ~1 min"},         // 30 s left: one minute
        {0.25, 600, "video360|25 % · ~30 min"},
        {0.5, 150, "video360|50 % · ~3 min"},        // 2.5 min: halves away from zero
        {0.9, 1, "video360|90 % · ~1 min"},          // under a minute left: still 1
        {1.0, 50, "video360|100 %"},
        {0.0, 50, "video360|0 %"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(progressStage(c.fraction, c.elapsed), c.text);
    }
}

TEST(OutsideTools, ProgressLinesAndQuarters) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string output;
        double duration;
        // `stages` holds the full texts expected; `lines` holds just the percentages, from which
        // the log lines are built below.
        std::vector<std::string> stages, lines;
    };
    // In the steady run 900000 gives 90 %, still the third quarter, so the stage changes but
    // nothing is logged. In the jump, -5 is clamped to 0 %, and 9 s of a 2 s duration is clamped
    // to 100 %.
    const Case cases[] = {
        {"steady run",
         "frame=1\nout_time_us=250000\nprogress=continue\nout_time_us=500000\nout_time_us=750000\n"
         "out_time_us=900000\nout_time_us=1000000\nprogress=end\n",
         1.0,
         {"video360|25 %", "video360|50 %", "video360|75 %", "video360|90 %", "video360|100 %"},
         {"25", "50", "75"}},
        {"jump to the end, bad values skipped",
         "out_time_us=N/A\nout_time_us=abc\nout_time_us=\nout_time_us=-5\nout_time_us=9000000\n", 2.0,
         {"video360|0 %", "video360|100 %"}, {"100"}},
        {"a line cut between pieces is whole", "out_ti", 1.0, {"video360|50 %"}, {"50"}},
        {"no duration", "out_time_us=500000\n", 0.0, {}, {}},
        {"not a number", "out_time_us=nan\n", 1.0, {"video360|0 %"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Created anew for each case, so stages and log text from the previous one do not carry
        // over.
        StageLog stages;
        StderrCapture err(dir.file("err.txt"));
        // A clock fixed at 0 makes the remaining time 0, which keeps minutes out of the stages and
        // gives "(0 s)" in the log.
        FfmpegProgressReader reader(c.duration, [] { return 0.0; });
        reader.feed(c.output);
        // The first piece, "out_ti", has no line feed and must produce nothing; this one completes
        // it to out_time_us=500000.
        if (std::string(c.name).find("cut") != std::string::npos) reader.feed("me_us=500000\n");
        const std::string logged = err.finish();
        EXPECT_EQ(stages.stages(), c.stages);
        std::string expected;
        for (const auto& q : c.lines) expected += "360 externe : assemblage " + q + " % (0 s)\n";
        EXPECT_EQ(logged, expected);
    }
}

// The real ffmpeg writes its progress while it renders two seconds of a test
// picture in real time.
TEST(OutsideTools, FfmpegProgressFromTheRealProgram) {
    TempDir dir;
    StageLog stages;
    StderrCapture err(dir.file("err.txt"));
    const int32_t status =
        runFfmpegWithProgress("/usr/bin/ffmpeg",
                              {"-v", "error", "-stats_period", "0.2", "-re", "-f", "lavfi", "-i",
                               "testsrc=duration=2:size=160x120:rate=25", "-f", "null", "-"},
                              2.0, 60);
    const std::string logged = err.finish();
    EXPECT_EQ(status, 0);
    const auto s = stages.stages();
    // Reports every 0.2 s over two seconds of real time should give about ten stages; four leaves
    // room for a slow machine.
    ASSERT_GE(s.size(), 4u);
    const std::regex stage(R"(video360\|\d+ %( · ~\d+ min)?)");
    for (const auto& t : s) EXPECT_TRUE(std::regex_match(t, stage)) << t;
    EXPECT_EQ(s.back(), "video360|100 %");
    // Accepts 100 as well, so that a jump past 75 shows up in the comparison below instead of
    // going unnoticed.
    const std::regex quarter(R"(360 externe : assemblage (25|50|75|100) % \(\d+ s\)\n)");
    std::vector<std::string> quarters;
    for (std::sregex_iterator it(logged.begin(), logged.end(), quarter), end; it != end; ++it)
        quarters.push_back((*it)[1]);
    EXPECT_EQ(quarters, (std::vector<std::string>{"25", "50", "75"})) << logged;

    // A program that is missing, fails, or stops writing and hangs.
    writeScript(dir.file("fake"), "echo \"$@\" > \"$0.args\"; echo out_time_us=1000000; exit 4\n");
    // exec replaces the shell, so the pid written is that of the sleeping process itself. The
    // progress line comes before the hang, so output already received must not hide the timeout.
    writeScript(dir.file("hang"), "echo out_time_us=1000000; echo $$ > \"$0.pid\"; exec sleep 30\n");
    EXPECT_EQ(runFfmpegWithProgress(dir.file("absent"), {}, 1, 10), -1);
    // With a duration of 0 the progress line is ignored, yet the exit status must still come
    // through.
    EXPECT_EQ(runFfmpegWithProgress(dir.file("fake"), {"-i", "x y"}, 0, 10), 4);
    // The progress options come first, and "x y" shows that the caller's arguments follow in their
    // order.
    EXPECT_EQ(readFile(dir.file("fake.args")), "-progress pipe:1 -nostats -i x y\n");
    int32_t hung = 0;
    const double took = secondsOf([&] { hung = runFfmpegWithProgress(dir.file("hang"), {}, 1, 0.5); });
    EXPECT_EQ(hung, -2);
    EXPECT_LT(took, 1.5);
    EXPECT_FALSE(running(dir.file("hang.pid")));
}
