// The colouriser's pictures: camera selection and thinning, frame extraction
// under its budget and stamp rules, the decoded-picture cache, prefetch and
// white balance, sampling, and the picture measures against NumPy.
#include "engine/colour/image_colorizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <sstream>

#include "engine/colour/image_bag_fixtures.h"
#include "engine/colour/test_pictures.h"
#include "engine/core/common/env.h"
#include "engine/core/common/numfmt.h"
#include "engine/core/common/parallel.h"
#include "engine/interface/options.h"
#include "engine/odometry/icp/icp_test_scenes.h"
#include "engine/odometry/icp/lidar_odometry.h"
#include "testing/peers.h"

namespace talvex {
namespace {

using namespace imagebag;
using quarlis::testing::readFile;
using quarlis::testing::runPython;
using quarlis::testing::TempDir;
using quarlis::testing::writeFile;

// Sets environment switches for one scope and removes them after.
class Switches {
public:
    // A switch given as nullopt goes to setEnvVar in the same way the destructor removes one, so a
    // case without a value runs with the variable unset even when the shell that started the test
    // had set it.
    Switches(std::initializer_list<std::pair<const char*, std::optional<std::string>>> values) {
        for (const auto& [name, value] : values) {
            names_.push_back(name);
            setEnvVar(name, value);
        }
    }
    // Removal is by name alone: a value that stood in the environment before the scope is not put
    // back.
    ~Switches() {
        for (const auto& n : names_) setEnvVar(n, std::nullopt);
    }

private:
    std::vector<std::string> names_;
};

// The default of 12 x 16 is a portrait size, which matters for the cache tests: the keepLandscape
// flag depends on the calibration being wider than high. Lens values stay at the defaults of
// CameraCalibration; lens() further down fills them in for the projection tests.
CameraCalibration calib(const std::string& name, int64_t w = 12, int64_t h = 16) {
    CameraCalibration c;
    c.name = name;
    c.width = w;
    c.height = h;
    return c;
}

// The seed changes the pattern, so pictures made with different seeds can be told apart once they
// are decoded.
bf::Bytes realJpeg(int w, int h, int seed) {
    return testpics::encode(testpics::pattern(w, h, seed), 90);
}

std::vector<std::string> camNames(const ImageColorizer& c) {
    std::vector<std::string> out;
    for (const auto& cam : c.cams()) out.push_back(cam->calib.name);
    return out;
}

// Pictures on the left, right and back topics at the given times.
std::string threeCameraBag(const std::string& path, const std::vector<double>& times) {
    const std::vector<std::pair<std::string, std::string>> topics = {
        {"/cam/left/compressed", "sensor_msgs/CompressedImage"},
        {"/cam/right/compressed", "sensor_msgs/CompressedImage"},
        {"/cam/back/compressed", "sensor_msgs/CompressedImage"}};
    std::vector<Msg> msgs;
    // Messages are written time by time with all three topics at each time, so every camera gets
    // times.size() pictures and the bag stays in time order as long as the given times ascend.
    for (size_t i = 0; i < times.size(); ++i)
        for (uint32_t c = 0; c < 3; ++c) {
            const double t = 1000 + times[i];
            // Rounding is needed because the sum is not exact: 1000.3 − 1000 gives
            // 0.29999999999995, and plain truncation would store 299999999 ns instead of
            // 300000000. The same sec and nsec serve as record time and as picture stamp, so the
            // choice between the two clocks has no effect in this bag.
            const uint32_t sec = uint32_t(t), nsec = uint32_t(std::llround((t - sec) * 1e9));
            msgs.push_back({c, sec, nsec, pictureMessage(sec, nsec, realJpeg(12, 16, int(i) + 1))});
        }
    return writeBag(path, topics, msgs);
}

TEST(ImageColorizerBuild, CameraSelectionThinningAndFallback) {
    TempDir dir;
    const std::string bag = threeCameraBag(dir.file("three.bag"), {0.0, 0.3, 0.5, 0.9, 1.0});
    const std::vector<CameraCalibration> calibs = {calib("left"), calib("right"), calib("back")};
    // Both cameras and step are environment switches, where nullopt means unset and an empty
    // string means set but empty. optionCams and optionStep are the engine options that apply when
    // the switch gives no usable value.
    struct Case {
        const char* name;
        std::optional<std::string> cameras, step;
        std::string optionCams;
        double optionStep;
        std::vector<CameraCalibration> calibs;
        std::vector<std::string> wantCams;
        size_t wantFrames;  // per camera
        std::string wantLog;
    };
    // Thinning keeps a picture once the step has passed since the last one kept. With 0.45 s over
    // 0.0, 0.3, 0.5, 0.9 and 1.0 the gaps from the last kept one are 0.3 (dropped), 0.5 (kept),
    // 0.4 (dropped) and 0.5 (kept), so three stay. When no calibration matches a topic, the first
    // calibration takes the pictures of all three topics, 3 x 5 = 15, and the step is not applied.
    const Case cases[] = {
        {"names with blanks, case and empty pieces", " Left ,\tRIGHT ,,", std::nullopt, "", 0, calibs,
         {"left", "right"}, 5, "colorisation : caméras limitées à [left,right]\n"},
        {"no name matches", "front", std::nullopt, "", 0, calibs, {"left", "right", "back"}, 5,
         "colorisation : DODUZ_COLOR_CAMERAS ne correspond à aucune caméra (left,right,back) — toutes gardées\n"},
        {"the engine option", std::nullopt, std::nullopt, "BACK", 0, calibs, {"back"}, 5,
         "colorisation : caméras limitées à [back]\n"},
        {"an empty switch replaces the option", "", std::nullopt, "back", 0, calibs, {"left", "right", "back"}, 5, ""},
        {"step 0.5 s", std::nullopt, "0.5", "", 0, {calib("left")}, {"left"}, 3,
         "colorisation : left sous-échantillonnée 5 → 3 images (pas 0.50 s)\n"},
        {"a step that is no number takes the option", std::nullopt, "vite", "", 0.45, {calib("back")}, {"back"}, 3,
         "colorisation : back sous-échantillonnée 5 → 3 images (pas 0.45 s)\n"},
        {"step 0 keeps all", std::nullopt, "0", "", 0.5, {calib("right")}, {"right"}, 5, ""},
        {"no calibration named after the topics", std::nullopt, "0.5", "", 0, {calib("front"), calib("rear")},
         {"front"}, 15, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineOptionsValues options;
        options.colorCams = c.optionCams;
        options.colorStp = c.optionStep;
        // Options are set for the whole process and before create runs, since create reads them
        // together with the switches. Every case sets a full new set, so nothing carries over from
        // the case before.
        EngineOptions::setAll(options);
        Switches env{{"DODUZ_COLOR_CAMERAS", c.cameras}, {"DODUZ_COLOR_STEP", c.step}};
        ::testing::internal::CaptureStderr();
        const auto colorizer = ImageColorizer::create(bag, c.calibs, 0.4);
        const std::string log = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(colorizer);
        EXPECT_EQ(camNames(*colorizer), c.wantCams);
        for (const auto& cam : colorizer->cams()) {
            EXPECT_EQ(cam->frames.size(), c.wantFrames);
            // The third argument of create ends up here as the largest allowed distance in seconds
            // between a picture and a scan.
            EXPECT_EQ(cam->maxTimeDelta, 0.4);
            EXPECT_FALSE(cam->upright);
            EXPECT_EQ(cam->cacheCap(), 8);
            // Sorted times are a rule of the camera, and the fallback case tests it hardest,
            // because there one camera merges the pictures of three topics.
            EXPECT_TRUE(std::is_sorted(cam->frameTimes.begin(), cam->frameTimes.end()));
        }
        // Only the colouriser's own lines, not the frame extraction's.
        std::string own;
        std::istringstream lines(log);
        // Searching with rfind from position 0 can match at the very start of the line alone, so a
        // line that merely mentions the word further on is left out.
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("colorisation", 0) == 0) own += line + "\n";
        // The whole text is compared, so an additional message fails the case just as a missing
        // one does, and an empty wantLog demands silence.
        EXPECT_EQ(own, c.wantLog);
    }
    // No scope object restores the options, unlike the switches, so they are reset by hand before
    // the checks below and before later tests run.
    EngineOptions::reset();

    // The 0.5 s step over 0.0, 0.3, 0.5, 0.9 and 1.0 s keeps 0.0, 0.5 and 1.0.
    Switches env{{"DODUZ_COLOR_STEP", "0.5"}};
    const auto thinned = ImageColorizer::create(bag, {calib("left")}, 0.4);
    ASSERT_TRUE(thinned);
    const auto& t = thinned->cams()[0]->frameTimes;
    ASSERT_EQ(t.size(), 3u);
    EXPECT_NEAR(t[0], 1000.0, 1e-6);
    EXPECT_NEAR(t[1], 1000.5, 1e-6);
    EXPECT_NEAR(t[2], 1001.0, 1e-6);
    EXPECT_EQ(thinned->frameCount(), 3);
    const auto all = thinned->allFrames();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].cam, "left");

    // No calibration, or a bag without pictures: no colouriser.
    EXPECT_FALSE(ImageColorizer::create(bag, std::vector<CameraCalibration>{}, 0.4));
    // A valid bag that holds one message, on the third of the fixture's topics. It yields no
    // colouriser, just as the bag that does not exist does on the line after next.
    const std::string empty = writeBag(dir.file("empty.bag"), kTopics, {{2, 1, 0, pictureMessage(1, 0, {1, 2})}});
    EXPECT_FALSE(ImageColorizer::create(empty, calibs, 0.4));
    EXPECT_FALSE(ImageColorizer::create(dir.file("missing.bag"), calibs, 0.4));
}

TEST(ImageColorizerFrames, BudgetHalvesWhatIsKept) {
    TempDir dir;
    std::vector<Msg> msgs;
    for (uint32_t i = 0; i < 8; ++i) {
        // Every byte of the payload is the message number, so the last byte of a kept picture
        // tells which message it came from.
        bf::Bytes picture(300000, uint8_t(i));  // 300 KB each; never decoded here
        msgs.push_back({0, 100 + i, 0, pictureMessage(100 + i, 0, picture)});
    }
    const std::string bag = writeBag(dir.file("big.bag"), kTopics, msgs);
    struct Case {
        const char* name;
        std::optional<std::string> budget;
        std::vector<int> kept;  // message numbers
        std::string wantLog;
    };
    // The budget counts in MiB: three pictures make 900000 bytes and fit into 1048576, the fourth
    // brings 1200000 and triggers the first halving. The oversized value is 2^43 MiB, that is 2^63
    // bytes, one more than a signed 64-bit number can hold. With the fallback of 4096 MiB all
    // eight pictures, 2.4 MB in total, fit easily.
    const Case cases[] = {
        // After the fourth picture: step 2, pictures 0 and 2 stay; then only
        // even running numbers enter (5, 7); at 1.2 MB again step 4: 0 and 5.
        {"1 MiB", "1", {0, 5}, "ImageColorizer: budget 1 Mo → 2 frames gardées, 6 décimées (1 sur 4) pour tenir en RAM\n"},
        // The seventh passes 2 MiB: 0, 2, 4, 6 stay, and the eighth enters.
        {"2 MiB", "2", {0, 2, 4, 6, 7}, "ImageColorizer: budget 2 Mo → 5 frames gardées, 3 décimées (1 sur 2) pour tenir en RAM\n"},
        {"0: no limit", "0", {0, 1, 2, 3, 4, 5, 6, 7}, ""},
        {"-5: no limit", "-5", {0, 1, 2, 3, 4, 5, 6, 7}, ""},
        {"too large for bytes: no limit", "8796093022208", {0, 1, 2, 3, 4, 5, 6, 7}, ""},
        {"not an integer: 4096", "1.5", {0, 1, 2, 3, 4, 5, 6, 7}, ""},
        {"absent", std::nullopt, {0, 1, 2, 3, 4, 5, 6, 7}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Switches env{{"DODUZ_COLOR_BUDGET_MB", c.budget}};
        ::testing::internal::CaptureStderr();
        const auto frames = ImageColorizer::extractFrames(bag);
        const std::string log = ::testing::internal::GetCapturedStderr();
        std::vector<int> kept;
        for (const auto& f : frames) kept.push_back(int(f.jpeg->back()));
        EXPECT_EQ(kept, c.kept);
        // Text ahead of the budget message, such as the stamp statistics, is cut off. The
        // comparison then runs to the end of the log, so the budget message also has to be the
        // last one printed.
        const size_t at = log.find("ImageColorizer:");
        EXPECT_EQ(at == std::string::npos ? "" : log.substr(at), c.wantLog);
    }
}

TEST(ImageColorizerFrames, StampsOffsetAndStatistics) {
    TempDir dir;
    // Extraction hands the JPEG bytes on without decoding them, so a picture that cannot be
    // decoded is good enough here.
    const bf::Bytes j = fakeJpeg(8, 8);
    // Record times 100..104; stamps: 0.5 s early, 0 (none), 5 s early, 4.9 s
    // early, 0.25 s late.
    const std::vector<Msg> msgs = {{0, 100, 0, pictureMessage(99, 500000000, j)},
                                   {0, 101, 0, pictureMessage(0, 0, j)},
                                   {0, 102, 0, pictureMessage(97, 0, j)},
                                   {1, 103, 0, pictureMessage(98, 100000000, j)},
                                   {0, 104, 0, pictureMessage(104, 250000000, j)}};
    const std::string bag = writeBag(dir.file("s.bag"), kTopics, msgs);
    struct Case {
        const char* name;
        std::optional<std::string> stamp, offset;
        std::vector<double> times;
        std::vector<std::string> cams;
        std::string suffix;
    };
    // A capture stamp is used when it is set and lies less than 5 s from the record time: 4.9 s
    // early is accepted as 98.1, while exactly 5 s early falls back to the record time 102, as
    // does the missing stamp with 101. The result is sorted by the time finally used, which moves
    // the left picture to the front. The offset is added to every frame, including those on record
    // time, so 101 becomes 101.25.
    const Case cases[] = {
        {"capture stamps", std::nullopt, std::nullopt, {98.1, 99.5, 101, 102, 104.25},
         {"left", "front", "front", "front", "front"}, " — heure de CAPTURE utilisée"},
        {"record times", "0", std::nullopt, {100, 101, 102, 103, 104}, {"front", "front", "front", "left", "front"},
         " — heure bag conservée (DODUZ_COLOR_STAMP=0)"},
        {"offset 0.25 s", std::nullopt, "0.25", {98.35, 99.75, 101.25, 102.25, 104.5},
         {"left", "front", "front", "front", "front"}, " — heure de CAPTURE utilisée"},
        {"an offset that is no number", std::nullopt, "demi", {98.1, 99.5, 101, 102, 104.25},
         {"left", "front", "front", "front", "front"}, " — heure de CAPTURE utilisée"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Switches env{{"DODUZ_COLOR_STAMP", c.stamp}, {"DODUZ_COLOR_TIMEOFF", c.offset}};
        ::testing::internal::CaptureStderr();
        const auto frames = ImageColorizer::extractFrames(bag);
        const std::string log = ::testing::internal::GetCapturedStderr();
        // The sizes must agree before the loop, which indexes c.times and c.cams by the number of
        // frames returned.
        ASSERT_EQ(frames.size(), c.times.size());
        for (size_t i = 0; i < frames.size(); ++i) {
            EXPECT_NEAR(frames[i].time, c.times[i], 1e-6) << i;
            EXPECT_EQ(frames[i].cam, c.cams[i]) << i;
        }
        // Differences record − capture: +0.5, +4.9, −0.25 (three frames).
        const double mean = (0.5 + 4.9 - 0.25) / 3;
        // Sigma is the population form, dividing by n and not n − 1: 24.3225 / 3 − 1.717² = 5.161,
        // whose root is 2.272 s.
        const double sigma = std::sqrt((0.25 + 4.9 * 4.9 + 0.0625) / 3 - mean * mean);
        // The same statistics are expected in all four cases, so neither the switch back to record
        // times nor the offset changes what is measured; the suffix alone varies. The title uses
        // the typographic minus sign U+2212, whereas the range uses a plain hyphen.
        EXPECT_EQ(log, "Horodatage images : écart enregistrement\u2212capture moyen " + formatFixedSigned(mean, 3) +
                           " s, σ " + formatFixed(sigma, 3) + " s, plage [-0.250, +4.900] sur 3 frames" + c.suffix +
                           "\n");
    }
}

// A camera over n real pictures, each with its own pattern.
ImageColorizer::Cam camera(int n, bool upright = false, const CameraCalibration& c = calib("front")) {
    std::vector<ImageColorizer::Picture> pictures;
    for (int i = 0; i < n; ++i)
        pictures.push_back({double(i), std::make_shared<const Bytes>(realJpeg(24, 16, i + 1))});
    return ImageColorizer::Cam(c, std::move(pictures), 0.4, upright);
}

TEST(ImageColorizerCam, CacheEvictsOldestInsertedFirst) {
    auto cam = camera(12);
    EXPECT_FALSE(cam.decoded(-1));
    EXPECT_FALSE(cam.decoded(12));
    const auto first = cam.decoded(0);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->w, 24);
    EXPECT_EQ(cam.decoded(0), first);  // cached: the same picture
    // With picture 0 this fills the eight places of the cache without evicting anything.
    for (int i = 1; i < 8; ++i) ASSERT_TRUE(cam.decoded(i));
    EXPECT_EQ(cam.decoded(0), first);  // a read does not refresh its place
    ASSERT_TRUE(cam.decoded(8));       // the ninth insertion
    EXPECT_FALSE(cam.isCached(0));
    EXPECT_EQ(cam.cacheOrder(), (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    // Comparing pointers is sound because first still holds the old picture: its memory cannot be
    // reused, so a freshly decoded one must have another address.
    EXPECT_NE(cam.decoded(0), first);  // decoded again, now the newest
    // Picture 0 came back as a new insertion into a full cache, so the oldest entry, now 1, had to
    // leave.
    EXPECT_FALSE(cam.isCached(1));
    // Flags set on insertion: a portrait calibration over landscape pictures.
    EXPECT_FALSE(first->keepLandscape);
    EXPECT_FALSE(first->upright);
    // The calibration is 16 x 12, wider than high, which is what sets keepLandscape; flip180 is
    // copied from the calibration to the decoded picture.
    auto flipped = camera(1, false, [] {
        auto c = calib("front", 16, 12);
        c.flip180 = true;
        return c;
    }());
    const auto d = flipped.decoded(0);
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->keepLandscape);
    EXPECT_TRUE(d->flip180);

    // A picture that does not decode is not cached and is tried again.
    ImageColorizer::Cam broken(calib("front"), {{0, std::make_shared<const Bytes>(fakeJpeg(8, 8))}}, 0.4, false);
    EXPECT_FALSE(broken.decoded(0));
    EXPECT_FALSE(broken.isCached(0));
    EXPECT_TRUE(broken.cacheOrder().empty());
}

TEST(ImageColorizerCam, PrefetchDecodesMissingPicturesAndWidensTheCache) {
    struct Case {
        const char* name;
        std::vector<int64_t> cachedFirst, asked;
        int64_t wantCap;
        std::vector<int64_t> wantOrder;
    };
    // The capacity becomes 2 x missing + 2 when that exceeds the current one: five missing give
    // 12, three give 8. A single missing picture is left for decoded to fetch on demand. In the
    // last case −1 and 40 lie outside the ten pictures and the second 2 is a repeat, so two
    // remain, 2 x 2 + 2 = 6, and the capacity stays at 8. Insertion follows the order asked for,
    // not the order in which decoding ends.
    const Case cases[] = {
        {"one missing: nothing", {}, {3}, 8, {}},
        {"one missing among cached ones", {1, 2}, {1, 2, 3}, 8, {1, 2}},
        {"three missing: 2 x 3 + 2 = 8", {}, {4, 2, 7}, 8, {4, 2, 7}},
        {"five missing: 12", {}, {9, 0, 3, 5, 6}, 12, {9, 0, 3, 5, 6}},
        {"outside and repeated indices left out", {}, {-1, 2, 40, 2, 5}, 8, {2, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto cam = camera(10);
        for (int64_t i : c.cachedFirst) ASSERT_TRUE(cam.decoded(i));
        cam.prefetch(c.asked);
        EXPECT_EQ(cam.cacheCap(), c.wantCap);
        std::vector<int64_t> order(cam.cacheOrder().begin(), cam.cacheOrder().end());
        EXPECT_EQ(order, c.wantOrder);
    }
    // The cache never shrinks, and prefetched pictures equal decoded ones.
    auto cam = camera(10);
    cam.prefetch({0, 1, 2, 3, 4});
    // Three missing pictures would call for 8 places, less than the 12 the first call made. All
    // eight pictures fit, so the comparison below reads prefetched ones.
    cam.prefetch({5, 6, 7});
    EXPECT_EQ(cam.cacheCap(), 12);
    auto plain = camera(10);
    // The indices come from both prefetch calls. The pixels are compared and not the pointers,
    // since the two cameras decode separately.
    for (int64_t i : {0, 4, 7}) {
        const auto a = cam.decoded(i), b = plain.decoded(i);
        ASSERT_TRUE(a && b);
        EXPECT_TRUE(std::equal(a->rgb.begin(), a->rgb.end(), b->rgb.begin(), b->rgb.end()));
    }
}

// A picture with a strong cast, so that its neutral gains are far from 1.
std::shared_ptr<ImageColorizer::Decoded> castPicture(uint8_t r, uint8_t g, uint8_t b) {
    auto p = testpics::solid(64, 48, r, g, b);
    // Red rises by 0 to 18 in a pattern seven columns wide, so the picture is not one flat colour.
    // The cap at 255 keeps the sum from wrapping in uint8_t.
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x) p.at(x, y)[0] = uint8_t(std::min(255, p.at(x, y)[0] + (x % 7) * 3));
    return std::make_shared<ImageColorizer::Decoded>(64, 48, p.rgb);
}

TEST(ImageColorizerCam, ExternalCameraGainsAreKeptAcrossEviction) {
    ImageColorizer colorizer;
    std::vector<ImageColorizer::Picture> pictures;
    for (int i = 0; i < 10; ++i) pictures.push_back({double(i), std::make_shared<const Bytes>(realJpeg(24, 16, i))});
    // One rotation is passed per picture. An external camera differs from a scanner camera in
    // three ways checked below: it is upright, it accepts pictures up to 1.2 s away and it may
    // carry a pose for each frame.
    colorizer.setExternalCamera(calib("pano", 64, 32), pictures, std::vector<Mat3>(10));
    ASSERT_EQ(colorizer.cams().size(), 1u);
    auto& cam = *colorizer.cams()[0];
    EXPECT_TRUE(cam.upright);
    EXPECT_EQ(cam.maxTimeDelta, 1.2);
    ASSERT_TRUE(cam.perFrameRt);
    EXPECT_EQ(cam.perFrameRt->size(), 10u);

    const auto warm = castPicture(200, 120, 90);
    // The gains have to be computed before the insertion, because insert corrects the pixels of
    // the picture in place and an estimate made afterwards would see a balanced picture.
    const ImageColorizer::Gains warmGains = ImageColorizer::neutralGains(*warm);
    // Guards the test itself: with gains close to 1, corrected and uncorrected pictures would look
    // alike and the comparisons below would prove little.
    ASSERT_GT(std::fabs(warmGains[0] - 1), 0.05);
    cam.insert(0, warm);
    ASSERT_TRUE(cam.wbGains(0));
    EXPECT_EQ(*cam.wbGains(0), warmGains);
    EXPECT_TRUE(warm->upright);
    // Eight more insertions after picture 0 make nine for eight places, so 0 is evicted. Its gains
    // are kept apart from the cached picture and survive this.
    for (int i = 1; i <= 8; ++i) cam.insert(i, castPicture(100, 100, 100));
    ASSERT_FALSE(cam.isCached(0));
    // Inserted again (another picture under the same index): the first gains, no new estimate.
    const auto cool = castPicture(90, 120, 200);
    // A second picture with the same pixels is needed, since both applyGains and insert overwrite
    // what they are given.
    auto expected = castPicture(90, 120, 200);
    ImageColorizer::applyGains(*expected, warmGains);
    cam.insert(0, cool);
    EXPECT_EQ(*cam.wbGains(0), warmGains);
    EXPECT_TRUE(std::equal(cool->rgb.begin(), cool->rgb.end(), expected->rgb.begin(), expected->rgb.end()));

    // DODUZ_360_WB=0: no gains; a scanner camera never gets any.
    {
        Switches env{{"DODUZ_360_WB", "0"}};
        const auto p = castPicture(200, 120, 90);
        // Index 20 has not been inserted before, so gains found there could come from this call
        // alone and not from an earlier estimate.
        cam.insert(20, p);
        EXPECT_FALSE(cam.wbGains(20));
        // The second byte is the green of the first pixel, which the ramp in castPicture does not
        // touch, so 120 means the picture was left as it was.
        EXPECT_EQ(p->rgb[1], 120);
    }
    // Built by the Cam constructor and not by setExternalCamera, so it counts as a scanner camera
    // and insert leaves its colours alone, even with the switch unset.
    auto scanner = camera(2);
    const auto p = castPicture(200, 120, 90);
    scanner.insert(0, p);
    EXPECT_FALSE(scanner.wbGains(0));
    EXPECT_EQ(p->rgb[1], 120);
}

// Stored pixel (row, column) holds red = row % 256, green = column % 256,
// blue = column / 256, so a sample shows which pixels it read.
std::shared_ptr<ImageColorizer::Decoded> coordinatePicture(int w, int h) {
    Bytes rgb(size_t(w) * size_t(h) * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Column 1899 is stored as green 107 and blue 7, since 7 x 256 + 107 = 1899. Rows have
            // no such second byte: rows 10 and 266 look the same, so expected rows are best kept
            // below 256.
            uint8_t* q = &rgb[(size_t(y) * size_t(w) + size_t(x)) * 3];
            q[0] = uint8_t(y % 256);
            q[1] = uint8_t(x % 256);
            q[2] = uint8_t(x / 256);
        }
    return std::make_shared<ImageColorizer::Decoded>(w, h, rgb);
}

TEST(DecodedPicture, SampleBilinearOrientations) {
    struct Case {
        const char* name;
        int w, h;  // stored
        bool upright, keepLandscape, flip180;
        double uf, vf;
        int64_t viewW, viewH;
        // Stored (row, column) of the four corners p00, p10, p01, p11.
        std::array<std::pair<int, int>, 4> corners;
    };
    // For the first case u = 10.5 and v = 20.25 give the whole parts 10 and 20. Read as portrait,
    // u runs along the rows and v backwards along the columns: row 10, column 1920 − 1 − 20 =
    // 1899. With a half turn, (3, 5) in 300 x 200 becomes row 199 − 5 = 194, column 299 − 3 = 296.
    // upright and keepLandscape both suppress the quarter turn, even for a portrait view. At the
    // picture's edge, p11 takes the same pixel as p10.
    const Case cases[] = {
        {"landscape read as portrait", 1920, 1080, false, false, false, 10.5, 20.25, 1080, 1920,
         {{{10, 1899}, {11, 1899}, {10, 1898}, {11, 1898}}}},
        {"landscape asked as landscape", 1920, 1080, false, false, false, 10.5, 20.25, 1920, 1080,
         {{{20, 10}, {20, 11}, {21, 10}, {21, 11}}}},
        {"upright", 1920, 1080, true, false, false, 10.5, 20.25, 1080, 1920, {{{20, 10}, {20, 11}, {21, 10}, {21, 11}}}},
        {"landscape calibration", 1920, 1080, false, true, false, 10.5, 20.25, 1080, 1920,
         {{{20, 10}, {20, 11}, {21, 10}, {21, 11}}}},
        {"half turn", 300, 200, false, false, true, 3.25, 5.5, 300, 200, {{{194, 296}, {194, 295}, {193, 296}, {193, 295}}}},
        {"last column: the base pixel stands in", 300, 200, false, false, false, 299.5, 7.5, 300, 200,
         {{{7, 299}, {7, 299}, {8, 299}, {7, 299}}}},
        {"last row", 300, 200, false, false, false, 4.5, 199.75, 300, 200, {{{199, 4}, {199, 5}, {199, 4}, {199, 5}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = coordinatePicture(c.w, c.h);
        d->upright = c.upright;
        d->keepLandscape = c.keepLandscape;
        d->flip180 = c.flip180;
        const auto s = d->sampleBilinear(c.uf, c.vf, c.viewW, c.viewH);
        ASSERT_TRUE(s);
        const double fx = c.uf - std::floor(c.uf), fy = c.vf - std::floor(c.vf);
        // The weights follow the corner order p00, p10, p01, p11. In the first case they are
        // 0.375, 0.375, 0.125 and 0.125, which gives red 10.5 and green 0.75 x 107 + 0.25 x 106 =
        // 106.75.
        const double w[4] = {(1 - fx) * (1 - fy), fx * (1 - fy), (1 - fx) * fy, fx * fy};
        double want[3] = {0, 0, 0};
        for (int k = 0; k < 4; ++k) {
            const auto [row, col] = c.corners[size_t(k)];
            want[0] += w[k] * (row % 256);
            want[1] += w[k] * (col % 256);
            want[2] += w[k] * (col / 256);
        }
        for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR((*s)[size_t(ch)], want[ch], 1e-9) << ch;
    }
    auto d = coordinatePicture(30, 20);
    // The valid range is half open, from 0 up to but not including the width or height, so 30
    // fails and 29.99 passes. NaN, infinity and values beyond the 64-bit integer range must be
    // refused while still doubles, because converting them to an integer is undefined in C++.
    for (const auto& [u, v] : std::vector<std::pair<double, double>>{
             {-0.1, 3}, {3, -0.1}, {30, 3}, {3, 20}, {NAN, 1}, {1, INFINITY}, {1e300, 1}, {-9.3e18, 2}})
        EXPECT_FALSE(d->sampleBilinear(u, v, 30, 20)) << u << " " << v;
    EXPECT_TRUE(d->sampleBilinear(29.99, 19.99, 30, 20));
}

// The measures of raw pictures against NumPy on the same pixels.
const char* kMeasuresPeer = R"PY(
import sys
import numpy as np
path, w, h = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rgb = np.fromfile(path, dtype=np.uint8).reshape(h, w, 3)
R, G, B = (rgb[..., i].astype(np.float64) for i in range(3))
L = 0.299 * R + 0.587 * G + 0.114 * B
s = 1 if min(w, h) < 160 else min(w, h) // 160
sharp = 0.0
if s < h - s:
    ys, xs = np.arange(s, h - s, s), np.arange(s, w - s, s)
    if len(ys) and len(xs):
        Y, X = np.meshgrid(ys, xs, indexing='ij')
        lap = 4 * L[Y, X] - L[Y, X - s] - L[Y, X + s] - L[Y - s, X] - L[Y + s, X]
        v = np.mean(lap * lap) - np.mean(lap) ** 2
        sharp = v if v > 0 else 0.0
f = np.float32
L32 = f(0.299) * R.astype(f) + f(0.587) * G.astype(f) + f(0.114) * B.astype(f)
gw, gh = (w + 3) // 4, (h + 3) // 4
m = np.zeros(gw * gh, dtype=f)
if w > 2 and h > 2:
    ys, xs = np.arange(1, h - 1), np.arange(1, w - 1, 2)
    Y, X = np.meshgrid(ys, xs, indexing='ij')
    g = f(0.5) * np.maximum(np.abs(L32[Y, X + 1] - L32[Y, X - 1]), np.abs(L32[Y + 1, X] - L32[Y - 1, X]))
    np.maximum.at(m, (gw * (Y // 4) + X // 4).ravel(), g.ravel())
m.astype('<f4').tofile(path + '.grad')
flat = L.ravel()[::97]
mean = flat.mean() / 255 if flat.size else 0.5
print('%.17g %.17g' % (sharp, mean))
)PY";

TEST(DecodedPicture, MeasuresAgainstNumpy) {
    TempDir dir;
    struct Case {
        int w, h;
        int seed;
    };
    // The sizes cover the edges of the formulas: 2 x 7, 7 x 2 and 1 x 1 have no inner pixel, 333 x
    // 257 divides evenly by neither 4 nor 97, and 4000 x 3000 is large enough for a sampling step
    // above 1.
    const Case cases[] = {{100, 100, 1}, {2, 7, 2}, {7, 2, 3}, {333, 257, 4}, {1, 1, 5}, {4000, 3000, 6}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        const auto p = testpics::pattern(c.w, c.h, c.seed);
        const ImageColorizer::Decoded d(c.w, c.h, p.rgb);
        const std::string raw = dir.file("p.rgb");
        // The file holds bare RGB bytes without a header, which is why width and height travel as
        // separate arguments.
        writeFile(raw, std::string(p.rgb.begin(), p.rgb.end()));
        const auto peer = runPython(kMeasuresPeer, {raw, std::to_string(c.w), std::to_string(c.h)}, "python3-numpy");
        ASSERT_EQ(peer.exitCode, 0) << peer.err;
        std::istringstream in(peer.out);
        std::string sharp, mean;
        in >> sharp >> mean;
        const double wantSharp = parseDouble(sharp).value(), wantMean = parseDouble(mean).value();
        // The tolerance is relative for values above 1 and absolute below, since sharpness is a
        // squared quantity and can grow large, while for tiny pictures it is 0.
        EXPECT_NEAR(d.sharpness(), wantSharp, 1e-9 * std::max(1.0, wantSharp));
        EXPECT_NEAR(d.meanLuma(), wantMean, 1e-12);
        const std::string grad = readFile(raw + ".grad");
        const auto& g = d.gradMap();
        // Cells are counted rounding up, so a partial cell at the edge gets its own entry: 333 x
        // 257 gives 84 x 65.
        EXPECT_EQ(g.gw, (c.w + 3) / 4);
        EXPECT_EQ(g.gh, (c.h + 3) / 4);
        // Four bytes per cell; the check also keeps the copy below inside the string.
        ASSERT_EQ(grad.size(), g.m.size() * 4);
        for (size_t i = 0; i < g.m.size(); ++i) {
            float want;
            // Copied by memcpy because the bytes of a string are not float objects and need not be
            // aligned for them.
            std::memcpy(&want, grad.data() + 4 * i, 4);
            // Stops at the first difference, since the largest picture has 1000 x 750 cells and
            // could otherwise print a message for each.
            ASSERT_FLOAT_EQ(g.m[i], want) << i;
        }
        // A gradient needs a neighbour on both sides, so below three pixels in either direction
        // every cell must stay 0.
        if (c.w < 3 || c.h < 3) {
            for (float v : g.m) EXPECT_EQ(v, 0.0f);
        }
    }
    // A flat picture has no sharpness; an empty one a mean luma of 0.5.
    const auto flat = testpics::solid(50, 40, 90, 90, 90);
    EXPECT_EQ(ImageColorizer::Decoded(50, 40, flat.rgb).sharpness(), 0.0);
    EXPECT_EQ(ImageColorizer::Decoded(0, 0, Bytes{}).meanLuma(), 0.5);
}

TEST(ColourStats, PercentColouredAndRawBuffers) {
    ImageColorizer::Stats s;
    EXPECT_EQ(s.pctColored(), 0.0);
    s.colored = 5;
    EXPECT_EQ(s.pctColored(), 0.0);  // total 0
    s.total = 200;
    s.colored = 50;
    EXPECT_EQ(s.pctColored(), 25.0);
    ImageColorizer colorizer;
    // setLastStats replaces the copy that lastStats returns; the per-scan test uses this to show
    // that colorize writes that copy anew.
    colorizer.setLastStats(s);
    EXPECT_EQ(colorizer.lastStats(), s);

    // allocate takes the element count and the value to fill with. The owner gives the memory back
    // by calling release, as is done for each buffer here.
    auto f = RawBuffer<float>::allocate(5, 2.5f);
    ASSERT_NE(f.p, nullptr);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(f.p[i], 2.5f);
    f.release();
    auto i16 = RawBuffer<int16_t>::allocate(3, int16_t(-7));
    EXPECT_EQ(i16.p[2], -7);
    i16.release();
    // A length of 0 yields a null pointer instead of an allocation, and release must accept that
    // pointer too.
    auto none = RawBuffer<uint8_t>::allocate(0, 1);
    EXPECT_EQ(none.p, nullptr);
    none.release();
}

TEST(ImageColorizer, QueriesOverCameras) {
    ImageColorizer empty;
    EXPECT_EQ(empty.frameCount(), 0);
    EXPECT_EQ(empty.modelCamera(), nullptr);
    auto model = calib("pano", 64, 32);
    model.deviceModel = "DIZ7";
    // Passing nullopt for the rotations leaves perFrameRt empty, in contrast to the ten rotations
    // of the gains test. modelCamera, null so far, now finds this camera, whose calibration names
    // a device model.
    empty.setExternalCamera(model, {{1.0, std::make_shared<const Bytes>(realJpeg(8, 8, 1))}}, std::nullopt);
    ASSERT_NE(empty.modelCamera(), nullptr);
    EXPECT_EQ(empty.modelCamera()->calib.deviceModel, "DIZ7");
    EXPECT_FALSE(empty.cams()[0]->perFrameRt);
    EXPECT_EQ(empty.allFrames().at(0).cam, "pano");
}

// ---- Per-scan colouring ----

// A pinhole-like fisheye (no distortion) looking along +z of the sensor, with
// a portrait calibration of 40 x 60 pixels.
CameraCalibration lens(const std::string& name, int64_t w = 40, int64_t h = 60) {
    CameraCalibration c = calib(name, w, h);
    // With the same focal length on both axes and the centre in the middle, expected pixels can be
    // worked out by hand from the viewing angle alone.
    c.fx = c.fy = 30;
    c.cx = double(w) / 2;
    c.cy = double(h) / 2;
    return c;
}

// A camera whose frames (at the given times) are already decoded: frame i is
// a stored picture whose pixels hold (i + 1) x 10 in blue and their row and
// column in red and green.
std::unique_ptr<ImageColorizer::Cam> cachedCamera(const CameraCalibration& c, const std::vector<double>& times,
                                                  int storedW, int storedH, double maxDelta = 0.4) {
    std::vector<ImageColorizer::Picture> pictures;
    // These three bytes are no picture and are never meant to be decoded: the loop below puts
    // finished pictures into the cache. Give at most eight times, the initial capacity, because an
    // evicted frame would have to be decoded from them.
    for (double t : times) pictures.push_back({t, std::make_shared<const Bytes>(Bytes{1, 2, 3})});
    auto cam = std::make_unique<ImageColorizer::Cam>(c, pictures, maxDelta, false);
    for (size_t i = 0; i < times.size(); ++i) {
        Bytes rgb(size_t(storedW) * size_t(storedH) * 3);
        for (int y = 0; y < storedH; ++y)
            for (int x = 0; x < storedW; ++x) {
                uint8_t* q = &rgb[(size_t(y) * size_t(storedW) + size_t(x)) * 3];
                q[0] = uint8_t(y);
                q[1] = uint8_t(x);
                q[2] = uint8_t((i + 1) * 10);
            }
        cam->insert(int64_t(i), std::make_shared<ImageColorizer::Decoded>(storedW, storedH, rgb));
    }
    return cam;
}

// Parallel arrays with one entry per point. A point no camera sees has zeros in r, g and b, so
// colored is what tells it from a truly black one.
struct Painted {
    std::vector<uint8_t> r, g, b;
    std::vector<bool> colored;
};

// Starts from empty arrays, because colorize appends and does not clear. The colouriser itself is
// shared between calls, so its statistics go on growing.
Painted paint(ImageColorizer& c, const std::vector<Vec3>& points, double time) {
    Painted p;
    c.colorize(points, time, p.r, p.g, p.b, p.colored);
    return p;
}

TEST(PerScanColouring, FrameChoiceOrientationAndCameraOrder) {
    // (0, 0, 1) projects to the calibrated centre (20, 30); (0.5, 0, 1) to
    // u = 30 atan(0.5) / 0.5 · 0.5 + 20.
    const Vec3 ahead{0, 0, 1}, right{0.5, 0, 1};
    // atan(0.5) is 0.4636, so u = 13.9 + 20 = 33.9, cut to 33. Per-scan colouring reads that one
    // pixel without interpolation.
    const int64_t uRight = int64_t(30 * std::atan(0.5) + 20);
    struct Case {
        const char* name;
        double time;
        bool flip180;
        bool storedLandscape;  // 60 x 40 stored under the 40 x 60 calibration
        Vec3 point;
        bool colored;
        std::array<uint8_t, 3> rgb;
    };
    // The expected colour reads as stored row, stored column and ten times the frame number.
    // Frames lie at 10 and 10.6 s: 10.95 is 0.35 s past the last and still served, 11.01 is 0.41 s
    // past and is not. In the landscape case (33, 30) becomes row 33, column 29; in the half turn
    // it becomes row 29, column 6.
    const Case cases[] = {
        {"halfway takes the later frame", 10.3, false, false, ahead, true, {30, 20, 20}},
        {"nearer the earlier frame", 10.29, false, false, ahead, true, {30, 20, 10}},
        {"before the first, within 0.4 s", 9.7, false, false, ahead, true, {30, 20, 10}},
        {"after the last, within 0.4 s", 10.95, false, false, ahead, true, {30, 20, 20}},
        {"beyond 0.4 s", 11.01, false, false, ahead, false, {0, 0, 0}},
        {"stored as is", 10, false, false, right, true, {30, uint8_t(uRight), 10}},
        // Landscape read as portrait: row ui, column w − 1 − vi.
        {"landscape stored, portrait calibration", 10, false, true, right, true, {uint8_t(uRight), 60 - 1 - 30, 10}},
        // A half turn: row h − 1 − vi, column w − 1 − ui.
        {"half turn", 10, true, false, right, true, {60 - 1 - 30, uint8_t(40 - 1 - uRight), 10}},
        {"behind the camera", 10, false, false, Vec3{0, 0, -1}, false, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ImageColorizer colorizer;
        CameraCalibration cal = lens("front");
        cal.flip180 = c.flip180;
        // The camera goes straight into the list without create, so neither a bag nor the switches
        // play a part.
        colorizer.cams().push_back(
            cachedCamera(cal, {10, 10.6}, c.storedLandscape ? 60 : 40, c.storedLandscape ? 40 : 60));
        const Painted p = paint(colorizer, {c.point}, c.time);
        ASSERT_EQ(p.r.size(), 1u);
        ASSERT_EQ(p.colored.size(), 1u);
        EXPECT_EQ(p.colored[0], c.colored);
        EXPECT_EQ((std::array<uint8_t, 3>{p.r[0], p.g[0], p.b[0]}), c.rgb);
        EXPECT_EQ(colorizer.lastStats().total, 1);
        EXPECT_EQ(colorizer.lastStats().colored, c.colored ? 1 : 0);
    }

    // Two cameras see the point: the first in the list wins; the second still
    // counts among the frames used.
    ImageColorizer two;
    two.cams().push_back(cachedCamera(lens("left"), {5, 6}, 40, 60));
    two.cams().push_back(cachedCamera(lens("right"), {5.1}, 40, 60));
    // At 5.05 s the left camera chooses its frame at 5 and the right one its frame at 5.1, both
    // within 0.4 s.
    Painted p = paint(two, {ahead, ahead}, 5.05);
    EXPECT_EQ(p.b, (std::vector<uint8_t>{10, 10}));
    EXPECT_EQ(two.lastStats().framesUsed, 2);
    // The same frames again: framesUsed unchanged; colours appended after
    // what the arrays held.
    two.colorize({ahead}, 5.0, p.r, p.g, p.b, p.colored);
    EXPECT_EQ(p.r.size(), 3u);
    EXPECT_EQ(two.lastStats().framesUsed, 2);
    EXPECT_EQ(two.lastStats().total, 3);
    EXPECT_EQ(two.lastStats().colored, 3);
    // Another frame of the first camera adds one.
    paint(two, {ahead}, 6.0);
    EXPECT_EQ(two.lastStats().framesUsed, 3);
    // An empty point list: nothing appended, totals kept, still copied.
    ImageColorizer::Stats before = two.lastStats();
    // Wiping the copy first shows that colorize keeps its running totals elsewhere and publishes
    // them on every call, even for an empty list.
    two.setLastStats({});
    p = paint(two, {}, 6.0);
    EXPECT_TRUE(p.r.empty() && p.colored.empty());
    EXPECT_EQ(two.lastStats(), before);
    // No camera within reach: zeros, total grows, colored unchanged.
    p = paint(two, {ahead, right}, 100);
    EXPECT_EQ(p.colored, (std::vector<bool>{false, false}));
    EXPECT_EQ(two.lastStats().total, before.total + 2);
    EXPECT_EQ(two.lastStats().colored, before.colored);
    // A frame that does not decode leaves that camera out of the call.
    ImageColorizer broken;
    broken.cams().push_back(std::make_unique<ImageColorizer::Cam>(
        lens("front"), std::vector<ImageColorizer::Picture>{{1.0, std::make_shared<const Bytes>(fakeJpeg(8, 8))}}, 0.4,
        false));
    broken.cams().push_back(cachedCamera(lens("left"), {1.0}, 40, 60));
    // The broken camera comes first in the list and is within reach in time, yet the point gets
    // its colour from the left one, and the failed frame is not counted as used.
    p = paint(broken, {ahead}, 1.0);
    EXPECT_TRUE(p.colored[0]);
    EXPECT_EQ(broken.lastStats().framesUsed, 1);
}

// The colouriser as the built-in odometry's colour stage: without a camera
// every point keeps its intensity as grey, and the statistics count them.
TEST(ImageColorizerOdometry, WithoutCamerasTheCloudIsGrey) {
    LidarScan scan = icptest::scanOf({{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {2, 2, 0}}, 1000.0, 50.0f);
    // The values lie below, inside and above the byte range, with a fraction and a NaN among them.
    // The checks compare the colours with the intensities of the resulting cloud, so both have to
    // go through the same conversion, whatever it yields for each value.
    scan.intensity = {300, -4, 17.9f, std::nanf(""), 255};
    LidarOdometry::Config cfg;
    cfg.useIMU = false;
    ImageColorizer noCamera;  // every point outside every camera: grey
    LidarOdometry odo(cfg);
    const auto r = odo.process({scan}, {}, true, std::nullopt, &noCamera);
    EXPECT_EQ(r.cloud.red, r.cloud.intensity);
    EXPECT_EQ(r.cloud.blue, r.cloud.intensity);
    // Every point is counted in total even though no camera exists, while the grey fallback does
    // not count as colored.
    EXPECT_EQ(noCamera.lastStats().total, 5);
    EXPECT_EQ(noCamera.lastStats().colored, 0);
}

}  // namespace
}  // namespace talvex
