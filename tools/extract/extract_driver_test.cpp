// The command-line extraction on a small synthetic scan: the engine loaded
// by path, progress on the terminal, the four outputs.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "engine/core/common/env.h"
#include "engine/core/common/subprocess.h"
#include "engine/core/common/work_folder.h"
#include "testing/peers.h"
#include "testing/scansim/scansim.h"
#include "testing/build_paths.h"

namespace {

using quarlis::testing::readFile;
using quarlis::testing::TempDir;

struct DriverRun {
    int exitCode = -1;
    std::string out;
    std::vector<std::string> err;
};

DriverRun runDriver(const std::vector<std::string>& args, const std::string& cwd,
                    const std::vector<std::string>& extraEnv = {}) {
    talvex::ChildCommand command;
    if (!extraEnv.empty()) {
        command.env = talvex::childEnvironment();
        command.env->insert(command.env->end(), extraEnv.begin(), extraEnv.end());
    }
    command.argv = {quarlis::testing::extractProgram()};
    command.argv.insert(command.argv.end(), args.begin(), args.end());
    command.cwd = cwd;
    command.out = talvex::ChildCommand::Out::Capture;
    DriverRun r;
    command.onStderrLine = [&](const std::string& l) { r.err.push_back(l); };
    const auto c = talvex::runChild(command);
    EXPECT_TRUE(c.started);
    r.exitCode = c.exitCode;
    r.out = c.stdoutText;
    return r;
}

// A small synthetic scan without tripod stations.
bool smallScan(const std::string& folder, double seconds, int points) {
    quarlis::scansim::ScanSimOptions o;
    o.durationSeconds = seconds;
    o.pointsPerSweep = points;
    o.stations = 0;
    return quarlis::scansim::generateScan(folder, o).ok;
}

TEST(ExtractDriver, ScanFolderToFiles) {
    TempDir dir;
    ASSERT_TRUE(smallScan(dir.file("scan"), 4, 4000));
    // An older stations file must not survive beside the new cloud.
    std::filesystem::create_directories(dir.file("exports"));
    quarlis::testing::writeFile(dir.file("exports/scan.stations.txt"), "old\n");

    // The built-in road, whose method line is fixed; the VARU road has its own tests.
    const DriverRun r = runDriver({dir.file("scan"), dir.file("exports")}, dir.path(), {"DODUZ_VARU=0"});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("] slam\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[100 %] fini\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Trace opérateur : "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("no tripod station: no stations file"), std::string::npos) << r.out;
    EXPECT_EQ(readFile(dir.file("exports/scan.ply")).substr(0, 4), "ply\n");
    EXPECT_EQ(readFile(dir.file("exports/scan.las")).substr(0, 4), "LASF");
    const std::string tum = readFile(dir.file("exports/scan.tum"));
    EXPECT_EQ(tum.rfind("# repère : repère local SLAM\n# méthode : Historique", 0), 0u) << tum.substr(0, 200);
    EXPECT_FALSE(std::filesystem::exists(dir.file("exports/scan.stations.txt")));

    // Not a scan folder: a clear failure.
    const DriverRun bad = runDriver({dir.file("exports"), dir.file("exports")}, dir.path());
    EXPECT_EQ(bad.exitCode, 1);
    EXPECT_NE(bad.out.find("no LiDAR bag in"), std::string::npos) << bad.out;
    // A bag that is not one: the engine's failure, exit status 1, no outputs.
    std::filesystem::create_directories(dir.file("broken"));
    quarlis::testing::writeFile(dir.file("broken/LIDAR_x.bag"), "#ROSBAG V1.2\n");
    const DriverRun broken = runDriver({dir.file("broken"), dir.file("out2")}, dir.path());
    EXPECT_EQ(broken.exitCode, 1);
    EXPECT_NE(broken.out.find("the extraction failed (the bag cannot be read)\n"), std::string::npos) << broken.out;
    EXPECT_FALSE(std::filesystem::exists(dir.file("out2/broken.ply")));
}


namespace fs = std::filesystem;

// A process runs no more: gone, or a zombie its new parent has not reaped.
bool processEnded(long pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// The pids the fake programs recorded in `folder` (one file each, named KIND.PID).
std::vector<long> recordedPids(const std::string& folder, const std::string& kind) {
    std::vector<long> pids;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
        if (e.path().filename().string().rfind(kind + ".", 0) == 0)
            pids.push_back(std::stol(e.path().filename().string().substr(kind.size() + 1)));
    return pids;
}

std::vector<std::string> workFolders(const std::string& root, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root))
        if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
}

// An extraction started in a child process, its runner and trials replaced by
// scripts that record their pid and sleep (or, asked, the runner fails at once).
class BackgroundExtraction {
public:
    BackgroundExtraction(const std::string& scan, const std::string& out, const std::vector<std::string>& env) {
        thread_ = std::thread([this, scan, out, env] {
            talvex::ChildCommand c;
            c.env = talvex::childEnvironment();
            c.env->insert(c.env->end(), env.begin(), env.end());
            c.argv = {quarlis::testing::extractProgram(), scan, out};
            c.err = talvex::ChildCommand::Err::Discard;
            c.onStarted = [this](int pid) { pid_ = pid; };
            talvex::runChild(c);
        });
    }
    ~BackgroundExtraction() {
        kill();
        thread_.join();
    }
    void kill() {
        for (int i = 0; i < 500 && pid_ == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (pid_ > 0) ::kill(pid_, SIGKILL);
    }

private:
    std::atomic<int> pid_{0};
    std::thread thread_;
};

bool waitFor(const std::function<bool()>& done, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Killed in the runner stage or in the trials, an extraction leaves no child
// running 2 s later; the next extraction removes its work folders, and never
// those of a run still going.
TEST(ExtractDriver, KilledRunLeavesNoChildAndTheNextSweepsItsFolder) {
    TempDir dir;
    ASSERT_TRUE(smallScan(dir.file("scan"), 3, 2000));
    const std::string tmp = dir.file("tmp"), pids = dir.file("pids");
    fs::create_directories(tmp);
    fs::create_directories(pids);
    fs::create_directories(dir.file("bin"));
    fs::copy(quarlis::testing::varuConfigDir(), dir.file("bin/config-doduz"), fs::copy_options::recursive);
    const std::string record = "#!/bin/sh\necho > \"$QUARLIS_TEST_PIDS/$(basename \"$0\").$$\"\n";
    quarlis::testing::writeFile(dir.file("bin/gorran"),
                                record + "[ -n \"$QUARLIS_TEST_RUNNER_FAILS\" ] && exit 1\nexec sleep 120\n");
    quarlis::testing::writeFile(dir.file("bin/trelk"), record + "exec sleep 120\n");
    fs::permissions(dir.file("bin/gorran"), fs::perms::owner_all);
    fs::permissions(dir.file("bin/trelk"), fs::perms::owner_all);
    const std::vector<std::string> env = {"TMPDIR=" + tmp, "QUARLIS_TEST_PIDS=" + pids,
                                          "DODUZ_VARU_BIN=" + dir.file("bin/gorran"),
                                          "DODUZ_LIVO_BIN=" + dir.file("bin/trelk"), "DODUZ_SLAM=auto"};

    struct Case {
        const char* stage;
        bool runnerFails;  // the runner ends at once: only the trials run
        const char* awaited;
    } cases[] = {{"runner", false, "gorran"}, {"trials", true, "trelk"}};
    std::vector<std::string> dead;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stage);
        for (const auto& e : fs::directory_iterator(pids)) fs::remove(e.path());
        std::vector<std::string> runEnv = env;
        if (c.runnerFails) runEnv.push_back("QUARLIS_TEST_RUNNER_FAILS=1");
        {
            BackgroundExtraction run(dir.file("scan"), dir.file(std::string("out-") + c.stage), runEnv);
            ASSERT_TRUE(waitFor([&] { return !recordedPids(pids, c.awaited).empty(); }, 120));
            if (c.runnerFails) {
                // The trials start first: the runner comes, fails and is gone.
                ASSERT_TRUE(waitFor(
                    [&] {
                        const auto runner = recordedPids(pids, "gorran");
                        return !runner.empty() && processEnded(runner[0]);
                    },
                    60));
            }
            run.kill();
        }
        const auto start = std::chrono::steady_clock::now();
        std::vector<long> children = recordedPids(pids, "gorran");
        for (long p : recordedPids(pids, "trelk")) children.push_back(p);
        EXPECT_TRUE(waitFor([&] { return std::all_of(children.begin(), children.end(), processEnded); }, 2.0))
            << children.size() << " children";
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 2.5);
        // The dead run's folders stay until the next run, which removed the
        // folders of the run killed before it.
        const auto left = workFolders(tmp, "varu-");
        ASSERT_EQ(left.size(), 1u);
        EXPECT_TRUE(dead.empty() || left[0] != dead.back());
        EXPECT_TRUE(fs::exists(left[0] + "/" + talvex::kWorkFolderLock));
        dead.push_back(left[0]);
        EXPECT_EQ(workFolders(tmp, "sweeps-").size(), 1u);
    }

    // A live run in its runner stage, then a whole extraction beside it.
    for (const auto& e : fs::directory_iterator(pids)) fs::remove(e.path());
    BackgroundExtraction live(dir.file("scan"), dir.file("out-live"), env);
    ASSERT_TRUE(waitFor([&] { return !recordedPids(pids, "gorran").empty(); }, 120));
    const std::vector<std::string> liveFolders = workFolders(tmp, "varu-");
    ASSERT_EQ(liveFolders.size(), 1u);
    EXPECT_NE(liveFolders[0], dead.back());
    std::vector<std::string> next = env;
    next.push_back("DODUZ_VARU=0");
    const DriverRun r = runDriver({dir.file("scan"), dir.file("out-next")}, dir.path(), next);
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(workFolders(tmp, "varu-"), liveFolders);
    EXPECT_EQ(workFolders(tmp, "sweeps-").size(), 1u);
    EXPECT_TRUE(fs::exists(liveFolders[0] + "/" + talvex::kWorkFolderLock));
}

}  // namespace
