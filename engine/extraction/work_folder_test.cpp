#include "engine/core/common/work_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "engine/core/common/env.h"
#include "engine/core/common/subprocess.h"
#include "testing/peers.h"

namespace talvex {
namespace {

namespace fs = std::filesystem;

TEST(WorkFolder, PrivateUniqueAndRemoved) {
    quarlis::testing::TempDir tmp;
    const auto saved = getEnv("TMPDIR");
    setEnvVar("TMPDIR", tmp.path());
    std::string first, kept;
    {
        WorkFolder a("varu-"), b("varu-");
        ASSERT_TRUE(a.ok() && b.ok());
        EXPECT_NE(a.path(), b.path());
        EXPECT_EQ(fs::path(a.path()).parent_path(), fs::path(tmp.path()));
        EXPECT_EQ(fs::path(a.path()).filename().string().rfind("varu-", 0), 0u);
        struct stat st {};
        ASSERT_EQ(::stat(a.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        quarlis::testing::writeFile(a.path() + "/scans.bin", "x");
        fs::create_directories(a.path() + "/livo-0");
        first = a.path();
        b.keep();
        kept = b.path();
    }
    EXPECT_FALSE(fs::exists(first));
    EXPECT_TRUE(fs::exists(kept));
    // A relative TMPDIR is not used; a folder that cannot be made is reported.
    setEnvVar("TMPDIR", "relative/dir");
    {
        WorkFolder c("x-");
        ASSERT_TRUE(c.ok());
        EXPECT_EQ(c.path().rfind("/tmp/x-", 0), 0u);
    }
    setEnvVar("TMPDIR", tmp.file("missing"));
    EXPECT_FALSE(WorkFolder("x-").ok());
    setEnvVar("TMPDIR", saved);
}


// Only a folder of the kind whose owner is gone is swept: never one held, by
// this process or another, one without the mark, a link, or what a link in it
// points to.
TEST(WorkFolder, SweepRemovesOnlyAbandonedFolders) {
    quarlis::testing::TempDir tmp;
    const auto saved = getEnv("TMPDIR");
    setEnvVar("TMPDIR", tmp.path());
    const std::string outside = tmp.file("outside");
    fs::create_directories(outside);
    quarlis::testing::writeFile(outside + "/precious", "x");
    // Left by a run that died: its lock file is there and free.
    auto abandoned = [&](const std::string& name) {
        fs::create_directories(tmp.file(name + "/livo-0"));
        quarlis::testing::writeFile(tmp.file(name + "/scans.bin"), "x");
        quarlis::testing::writeFile(tmp.file(name + "/" + kWorkFolderLock), "");
        return tmp.file(name);
    };
    const std::string dead = abandoned("varu-dead01");
    fs::create_directory_symlink(outside, dead + "/link");
    const std::string otherKind = abandoned("sweeps-dead01");
    const std::string longer = abandoned("varu-dead012");
    fs::create_directories(tmp.file("varu-nolock"));
    fs::create_directory_symlink(abandoned("target-dead1"), tmp.file("varu-linked"));
    fs::create_directories(tmp.file("varu-lnlock"));
    fs::create_symlink(tmp.file("target-dead1/") + kWorkFolderLock, tmp.file("varu-lnlock/") + kWorkFolderLock);
    const std::string heldHere = abandoned("varu-heldhr");
    const int held = holdWorkFolder(heldHere);
    ASSERT_GE(held, 0);
    // Another process holds one: the shell locks it, and its sleep keeps it.
    const std::string heldThere = abandoned("varu-heldth");
    std::atomic<int> holderPid{0};
    std::thread holder([&] {
        ChildCommand c;
        c.argv = {"sh", "-c", "exec 9>>\"$1\" && flock -n 9 && exec sleep 30", "sh", heldThere + "/" + kWorkFolderLock};
        c.onStarted = [&](int pid) { holderPid = pid; };
        runChild(c);
    });
    bool locked = false;
    for (int i = 0; i < 500 && !locked; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const int probe = ::open((heldThere + "/" + kWorkFolderLock).c_str(), O_RDWR);
        locked = probe >= 0 && ::flock(probe, LOCK_EX | LOCK_NB) != 0;
        if (probe >= 0) ::close(probe);
    }
    ASSERT_TRUE(locked);

    // A new folder sweeps its kind before it is made.
    {
        WorkFolder live("varu-");
        ASSERT_TRUE(live.ok());
        EXPECT_TRUE(fs::exists(live.path() + "/" + kWorkFolderLock));
        EXPECT_FALSE(fs::exists(dead));
        EXPECT_TRUE(fs::exists(outside + "/precious"));
        for (const std::string& left : {otherKind, longer, tmp.file("varu-nolock"), tmp.file("varu-linked"),
                                        tmp.file("target-dead1"), tmp.file("varu-lnlock"), heldHere, heldThere})
            EXPECT_TRUE(fs::exists(left)) << left;
        // A live folder is never another's to sweep.
        EXPECT_TRUE(sweepAbandonedWorkFolders(tmp.path(), "varu-").empty());
        EXPECT_TRUE(fs::exists(live.path()));
    }
    ::kill(holderPid, SIGKILL);
    holder.join();
    ::close(held);
    // Both owners gone: both folders go; a kept one loses its mark and stays.
    EXPECT_EQ(sweepAbandonedWorkFolders(tmp.path(), "varu-"), (std::vector<std::string>{heldHere, heldThere}));
    EXPECT_FALSE(fs::exists(heldHere));
    EXPECT_FALSE(fs::exists(heldThere));
    std::string kept;
    {
        WorkFolder k("varu-");
        k.keep();
        kept = k.path();
    }
    EXPECT_TRUE(sweepAbandonedWorkFolders(tmp.path(), "varu-").empty());
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_TRUE(fs::exists(tmp.file("varu-nolock")));
    setEnvVar("TMPDIR", saved);
}

}  // namespace
}  // namespace talvex
