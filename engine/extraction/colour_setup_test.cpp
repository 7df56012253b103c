#include "engine/extraction/colour_setup.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "engine/core/common/env.h"
#include "engine/core/interface/stores.h"
#include "testing/peers.h"

namespace talvex {
namespace {

using quarlis::testing::TempDir;
using quarlis::testing::writeFile;

TEST(ColourSetUp, ImageBagOfTheScanFolder) {
    struct Case {
        const char* name;
        std::vector<const char*> files;
        const char* chosen;  // nullptr: the LiDAR bag itself
    };
    const Case cases[] = {
        {"none", {"LIDAR_x.bag", "notes.txt"}, nullptr},
        {"one", {"LIDAR_x.bag", "image_x.bag"}, "image_x.bag"},
        {"capitals qualify; the first by name wins", {"LIDAR_x.bag", "image_b.bag", "IMAGE_A.BAG"}, "IMAGE_A.BAG"},
        {"the word must begin the name", {"LIDAR_x.bag", "my_image.bag", "image.bag.txt"}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        for (const char* f : c.files) writeFile(dir.file(f), "x");
        const std::string lidar = dir.file("LIDAR_x.bag");
        EXPECT_EQ(findImageBag(dir.path(), lidar), c.chosen ? dir.file(c.chosen) : lidar);
    }
    EXPECT_EQ(findImageBag("/no/such/folder", "/no/such/folder/L.bag"), "/no/such/folder/L.bag");
}

// Which reason keeps the cloud grey, by device model and calibrations. No
// colouriser can be made in this engine: past the checks, the JPEG frames
// cannot be extracted.
TEST(ColourSetUp, ReasonsForAGreyCloud) {
    const std::string hawkLine =
        "colorisation NON APPLIQUÉE : appareil Hawk (JMK5). Sa colorisation n'est pas encore au point chez nous et "
        "donnerait des couleurs fausses — le nuage est produit en niveaux de gris. Pour nous aider à la mettre au "
        "point, envoyez-nous votre projet : support@quarlis.app\n";
    struct Case {
        const char* name;
        std::vector<CameraCalibrationInfo> calibrations;
        const char* hawkColor;  // DODUZ_HAWK_COLOR, nullptr: absent
        bool imageBag;
        std::string log;
        const char* notice;
    };
    const Case cases[] = {
        {"Hawk", {{"front", ""}, {"left", "JMK5"}}, nullptr, true, hawkLine, "hawk_no_color"},
        {"Hawk, switch not exactly 1", {{"front", "JMK5"}}, "true", true, hawkLine, "hawk_no_color"},
        {"Hawk allowed", {{"front", "JMK5"}}, "1", false,
         "colorisation : images lues dans le bag LiDAR lui-même (LIDAR_s.bag)\n"
         "colorisation : ÉCHEC init (aucune image JPEG extraite de LIDAR_s.bag)\n",
         ""},
        {"no model: no Hawk rule", {{"front", ""}}, nullptr, true,
         "colorisation : ÉCHEC init (aucune image JPEG extraite de image_s.bag)\n", ""},
        {"no calibration", {}, nullptr, true,
         "colorisation : calibration/calib.json absent ou illisible dans scan7/ → nuage gris\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string scan = dir.file("scan7");
        std::filesystem::create_directories(scan);
        writeFile(scan + "/LIDAR_s.bag", "x");
        if (c.imageBag) writeFile(scan + "/image_s.bag", "x");
        setEnvVar("DODUZ_HAWK_COLOR", c.hawkColor ? std::optional<std::string>(c.hawkColor) : std::nullopt);
        Notice::reset();
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(prepareColour(scan + "/LIDAR_s.bag", scan + "/", c.calibrations), nullptr);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.log);
        EXPECT_EQ(Notice::get(), c.notice);
    }
    setEnvVar("DODUZ_HAWK_COLOR", std::nullopt);
    EXPECT_TRUE(loadCameraCalibrations("/tmp").empty());
}

}  // namespace
}  // namespace talvex
