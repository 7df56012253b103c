/*
 * Checks which bag the pictures of a scan are read from, and when its cloud stays grey. Each test
 * fills a temporary scan folder, calls findImageBag or prepareColour on it, and compares the path,
 * the captured stderr text, the notice or the colouriser's contents with the expected ones. The
 * grey cases share two pieces of process-wide state, the DODUZ_HAWK_COLOR variable and the Notice,
 * so both are set afresh before each call.
 */
#include "engine/extraction/colour_setup.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "engine/colour/image_bag_fixtures.h"
#include "engine/colour/test_pictures.h"
#include "engine/core/common/env.h"
#include "engine/core/common/progress.h"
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
    // IMAGE_A.BAG sorts before image_b.bag by bytes and in lower case alike, so this table does
    // not settle which of the two orders is used.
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
        // The result is a full path with the file's own capitals: lower case serves the comparison
        // only.
        EXPECT_EQ(findImageBag(dir.path(), lidar), c.chosen ? dir.file(c.chosen) : lidar);
    }
    EXPECT_EQ(findImageBag("/no/such/folder", "/no/such/folder/L.bag"), "/no/such/folder/L.bag");
}

// Which reason keeps the cloud grey, by device model and calibrations; past
// the checks, image bags without pictures.
TEST(ColourSetUp, ReasonsForAGreyCloud) {
    // Stderr is compared whole, accents and final newline included, so a change of wording in
    // prepareColour must be repeated here.
    const std::string hawkLine =
        "colorisation NON APPLIQUÉE : appareil Hawk (JMK5). Sa colorisation n'est pas encore au point chez nous et "
        "donnerait des couleurs fausses — le nuage est produit en niveaux de gris. Pour nous aider à la mettre au "
        "point, envoyez-nous votre projet : support@quarlis.app\n";
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> cameras;  // name, device model
        const char* hawkColor;  // DODUZ_HAWK_COLOR, nullptr: absent
        bool imageBag;
        std::string log;
        const char* notice;
    };
    // In the first case only the second camera is a Hawk: one is enough to refuse colour. The
    // allowed Hawk has no image bag, so it also shows the fallback to the LiDAR bag, which logs a
    // line of its own before the failure.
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
        // Set or removed for each case, otherwise the "1" of the third case would still hold in
        // the later ones.
        setEnvVar("DODUZ_HAWK_COLOR", c.hawkColor ? std::optional<std::string>(c.hawkColor) : std::nullopt);
        // Without this the notice left by a Hawk case would be read back in the cases that expect
        // an empty one.
        Notice::reset();
        ::testing::internal::CaptureStderr();
        std::vector<CameraCalibration> calibrations;
        for (const auto& [name, model] : c.cameras) {
            CameraCalibration cam;
            cam.name = name;
            cam.deviceModel = model;
            calibrations.push_back(cam);
        }
        EXPECT_EQ(prepareColour(scan + "/LIDAR_s.bag", scan + "/", calibrations), nullptr);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.log);
        EXPECT_EQ(Notice::get(), c.notice);
    }
    // Later tests of the same process must find the variable absent.
    setEnvVar("DODUZ_HAWK_COLOR", std::nullopt);
}

// An image bag with pictures gives the colouriser, its pictures counted.
TEST(ColourSetUp, ColouriserOverTheImageBag) {
    namespace ib = imagebag;
    TempDir dir;
    writeFile(dir.file("LIDAR_s.bag"), "x");
    const auto jpeg = testpics::encode(testpics::pattern(16, 12), 90);
    // The LiDAR bag holds a single byte, so the three pictures counted below can only come from
    // this bag, whose capitals also exercise the choice by lower-case name.
    ib::writeBag(dir.file("IMAGE_s.bag"), ib::kTopics,
                 {{0, 5, 0, ib::pictureMessage(5, 0, jpeg)}, {1, 6, 0, ib::pictureMessage(6, 0, jpeg)},
                  {0, 7, 0, ib::pictureMessage(7, 0, jpeg)}});
    std::vector<CameraCalibration> calibrations(2);
    calibrations[0].name = "front";
    calibrations[1].name = "left";
    for (auto& c : calibrations) c.deviceModel = "DIZ7";
    ::testing::internal::CaptureStderr();
    const auto colorizer = prepareColour(dir.file("LIDAR_s.bag"), dir.path(), calibrations);
    const std::string log = ::testing::internal::GetCapturedStderr();
    // Stops the test here on a null result, since the checks below dereference it.
    ASSERT_NE(colorizer, nullptr);
    EXPECT_EQ(colorizer->frameCount(), 3);
    ASSERT_EQ(colorizer->cams().size(), 2u);
    EXPECT_EQ(colorizer->cams()[1]->calib.deviceModel, "DIZ7");
    EXPECT_NE(log.find("colorisation : 3 images, 2 caméra(s) [front,left]\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace talvex
