/*
 * Checks the runner search by moving its inputs one at a time: the environment override first,
 * then the application-support copy. XDG_DATA_HOME points into a temporary folder, so the support
 * folder is under the test's control. The last checks cover the folder functions the search relies
 * on.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "engine/core/common/env.h"
#include "engine/extraction/varu_locate.h"
#include "testing/peers.h"

using namespace talvex;

TEST(VaruLocate, SearchOrder) {
    quarlis::testing::TempDir dir;
    const std::string bin = dir.file("gorran-env");
    quarlis::testing::writeFile(bin, "#!/bin/sh\n");
    setEnvVar("XDG_DATA_HOME", dir.path());
    setEnvVar("DODUZ_VARU_BIN", std::nullopt);
    EXPECT_EQ(applicationSupportFolder(), dir.path() + "/Quarlis");
    // This also needs a test program with no varu/gorran beside it, since that place is searched
    // too.
    EXPECT_FALSE(VaruBridge::locateTool());

    // Not executable: not taken.
    setEnvVar("DODUZ_VARU_BIN", bin);
    EXPECT_FALSE(VaruBridge::locateTool());
    ::chmod(bin.c_str(), 0755);
    EXPECT_EQ(*VaruBridge::locateTool(), bin);

    // The application-support copy.
    setEnvVar("DODUZ_VARU_BIN", dir.file("missing"));
    // The override now names a missing file, so this result also shows that a bad override falls
    // through.
    const std::string support = dir.path() + "/Quarlis/tools/varu/gorran";
    std::filesystem::create_directories(dir.path() + "/Quarlis/tools/varu");
    quarlis::testing::writeFile(support, "#!/bin/sh\n");
    ::chmod(support.c_str(), 0755);
    EXPECT_EQ(*VaruBridge::locateTool(), support);

    // A relative XDG_DATA_HOME is ignored.
    setEnvVar("XDG_DATA_HOME", "relative");
    EXPECT_NE(applicationSupportFolder().find("/.local/share/Quarlis"), std::string::npos);
    // The environment belongs to the whole process, so both variables are cleared before another
    // test can read them.
    setEnvVar("XDG_DATA_HOME", std::nullopt);
    setEnvVar("DODUZ_VARU_BIN", std::nullopt);
    // The running program's folder comes from /proc/self/exe.
    EXPECT_EQ(runningProgramFolder(), std::filesystem::canonical("/proc/self/exe").parent_path().string());
}
