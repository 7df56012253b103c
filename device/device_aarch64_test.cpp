// The camera tools and the kit's library as cross-built for the scanner.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <sstream>

#include "testing/build_paths.h"
#include "testing/peers.h"

namespace {

struct Built {
    std::string path;
    bool tool;
};

std::vector<Built> built() {
    const std::string dir = quarlis::testing::binaryPath("device/aarch64");
    return {
        {dir + "/device/camreel", true},
        {dir + "/device/camsnap", true},
        {dir + "/device/camcast", true},
        {dir + "/camerasdk/libCameraSDK.so", false},
    };
}

// "2.31" -> {2, 31}: versions compare part by part.
std::vector<int> parts(const std::string& v) {
    std::vector<int> out;
    std::istringstream in(v);
    for (std::string p; std::getline(in, p, '.');) out.push_back(std::stoi(p));
    return out;
}

}  // namespace

TEST(DeviceAarch64, ArmExecutablesWithTheKitsSearchPath) {
    for (const auto& c : built()) {
        SCOPED_TRACE(c.path);
        ASSERT_TRUE(std::filesystem::exists(c.path))
            << "not cross-built: make the scanner's sysroot (scripts/install-deps) and configure again";
        const auto f = quarlis::testing::runPeer({"file", "-b", c.path}, "file");
        EXPECT_EQ(f.exitCode, 0);
        EXPECT_NE(f.out.find("ELF 64-bit LSB"), std::string::npos) << f.out;
        EXPECT_NE(f.out.find("ARM aarch64"), std::string::npos) << f.out;
        if (!c.tool) continue;
        const auto d = quarlis::testing::runPeer({"readelf", "-d", c.path}, "binutils");
        EXPECT_NE(d.out.find("Library runpath: [/home/firefly/insta360sdk/lib]"), std::string::npos) << d.out;
        EXPECT_NE(d.out.find("Shared library: [libCameraSDK.so]"), std::string::npos) << d.out;
        const auto l = quarlis::testing::runPeer({"readelf", "-l", c.path}, "binutils");
        EXPECT_NE(l.out.find("[Requesting program interpreter: /lib/ld-linux-aarch64.so.1]"), std::string::npos) << l.out;
    }
}

// The scanner's Ubuntu 20.04 has glibc 2.31 and GCC 10's libstdc++: a symbol
// version past those and the loader refuses the program.
TEST(DeviceAarch64, NeedNothingNewerThanTheScannersSystem) {
    const std::map<std::string, std::string> newest{{"GLIBC", "2.31"}, {"GLIBCXX", "3.4.28"}, {"CXXABI", "1.3.12"}};
    const std::regex need(R"(Name: (GLIBC|GLIBCXX|CXXABI)_([0-9.]+))");
    for (const auto& c : built()) {
        SCOPED_TRACE(c.path);
        ASSERT_TRUE(std::filesystem::exists(c.path));
        const auto r = quarlis::testing::runPeer({"readelf", "--version-info", "-W", c.path}, "binutils");
        ASSERT_EQ(r.exitCode, 0) << r.err;
        // Only what the file needs; a library's own definitions come first.
        const size_t at = r.out.find("'.gnu.version_r'");
        ASSERT_NE(at, std::string::npos) << r.out;
        const std::string needs = r.out.substr(at);
        std::map<std::string, int> seen;
        for (std::sregex_iterator m(needs.begin(), needs.end(), need), end; m != end; ++m) {
            const std::string family = (*m)[1], version = (*m)[2];
            ++seen[family];
            EXPECT_LE(parts(version), parts(newest.at(family))) << family << "_" << version;
        }
        EXPECT_GT(seen["GLIBC"], 0) << needs;
        // libstdc++ stays shared: the tools use the system's, as the maker's kit does.
        EXPECT_GT(seen["GLIBCXX"], 0) << needs;
    }
}
