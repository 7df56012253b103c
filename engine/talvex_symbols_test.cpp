// The shared library exports exactly the C interface: every function the
// header declares, and nothing else.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "testing/peers.h"
#include "testing/build_paths.h"

using quarlis::testing::readFile;
using quarlis::testing::runPeer;

TEST(TalvexLibrary, ExportsOnlyTheCInterface) {
    auto nm = runPeer({"nm", "-D", "--defined-only", quarlis::testing::talvexLibrary()}, "binutils");
    ASSERT_EQ(nm.exitCode, 0) << nm.err;
    std::set<std::string> exported;
    std::regex line(R"(^[0-9a-f]+ ([A-Za-z]) (\S+)$)");
    std::istringstream in(nm.out);
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        if (!std::regex_match(l, m, line)) continue;
        exported.insert(m[2]);
    }
    std::set<std::string> declared;
    const std::string header = readFile(quarlis::testing::sourcePath("engine/include/talvex.h"));
    std::regex decl(R"(TALVEX_API[^;]*?\b((?:doduz|cjpeg)_\w+)\s*\()");
    for (std::sregex_iterator it(header.begin(), header.end(), decl), end; it != end; ++it)
        declared.insert((*it)[1]);
    for (const auto& s : exported) EXPECT_TRUE(declared.count(s)) << "exported but not in talvex.h: " << s;
    // A declaration without a definition would only fail in the caller's link.
    for (const auto& s : declared) EXPECT_TRUE(exported.count(s)) << "declared but not exported: " << s;
    for (const char* name : {"doduz_version", "doduz_cloud_fill", "doduz_set_slam_mode", "doduz_odo_info"})
        EXPECT_TRUE(exported.count(name)) << name;
}
