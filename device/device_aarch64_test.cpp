// The camera tools and the kit's library as cross-built for the scanner.
#include <gtest/gtest.h>

#include <filesystem>

#include "testing/build_paths.h"
#include "testing/peers.h"

TEST(DeviceAarch64, ArmExecutablesWithTheKitsSearchPath) {
    struct Case {
        std::string path;
        bool tool;
    };
    const std::string dir = quarlis::testing::binaryPath("device/aarch64");
    const Case cases[] = {
        {dir + "/device/camreel", true},
        {dir + "/device/camsnap", true},
        {dir + "/device/camcast", true},
        {dir + "/camerasdk/libCameraSDK.so", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        ASSERT_TRUE(std::filesystem::exists(c.path))
            << "not cross-built: install g++-aarch64-linux-gnu (scripts/install-deps) and configure again";
        const auto f = quarlis::testing::runPeer({"file", "-b", c.path}, "file");
        EXPECT_EQ(f.exitCode, 0);
        EXPECT_NE(f.out.find("ELF 64-bit LSB"), std::string::npos) << f.out;
        EXPECT_NE(f.out.find("ARM aarch64"), std::string::npos) << f.out;
        if (!c.tool) continue;
        const auto d = quarlis::testing::runPeer({"readelf", "-d", c.path}, "binutils");
        EXPECT_NE(d.out.find("Library runpath: [/home/firefly/insta360sdk/lib]"), std::string::npos) << d.out;
        EXPECT_NE(d.out.find("Shared library: [libCameraSDK.so]"), std::string::npos) << d.out;
    }
}
