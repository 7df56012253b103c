#include "engine/core/common/work_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "engine/core/common/env.h"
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

}  // namespace
}  // namespace talvex
