/*
 * Checks the sharpness score and the culling built on it with pictures drawn and encoded in
 * memory. Checkerboards of rising blur give a known order of sharpness, and frames made from them
 * are given times and cameras so that the expected survivors can be worked out by hand. The
 * culling tests cover targets that change nothing, more cameras than the target, windows with
 * progress calls, and frames that tie or cannot be decoded.
 */
#include <gtest/gtest.h>

#include <map>

#include "engine/colour/image_colorizer.h"
#include "engine/colour/test_pictures.h"

namespace talvex {
namespace {

namespace tp = testpics;
using Frame = ImageColorizer::Frame;

// A checkerboard blurred by a box of the given radius: larger is softer.
Bytes board(int blur, int w = 64, int h = 48) {
    tp::Picture sharp = tp::solid(w, h, 0, 0, 0), out = sharp;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) std::fill_n(sharp.at(x, y), 3, uint8_t(((x / 3 + y / 3) % 2) ? 200 : 40));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            int sum = 0, n = 0;
            for (int dy = -blur; dy <= blur; ++dy)
                for (int dx = -blur; dx <= blur; ++dx) {
                    // Clamping repeats the edge pixels, so n is (2 * blur + 1) squared everywhere:
                    // 1 for blur 0, 9 for blur 1, 81 for blur 4.
                    const int xx = std::clamp(x + dx, 0, w - 1), yy = std::clamp(y + dy, 0, h - 1);
                    sum += sharp.at(xx, yy)[0];
                    ++n;
                }
            std::fill_n(out.at(x, y), 3, uint8_t(sum / n));
        }
    return tp::encode(out, 95);
}

Frame frame(double time, const std::string& cam, Bytes jpeg) {
    // The pointer is set even for an empty picture, so culling sees an empty byte run here and not
    // a null one.
    return {time, std::make_shared<const Bytes>(std::move(jpeg)), cam};
}

TEST(FrameQuality, Scores) {
    // A flat picture has a zero Laplacian everywhere, so it scores exactly 0, the same as bytes
    // that do not decode.
    EXPECT_EQ(ImageColorizer::frameQualityScore(tp::encode(tp::solid(50, 40, 0, 0, 0))), 0.0);
    EXPECT_EQ(ImageColorizer::frameQualityScore(Bytes{1, 2, 3}), 0.0);
    // Starts above any real score so that the first comparison passes; after that each softer
    // board must score below the one before.
    double previous = 1e300;
    for (int blur : {0, 1, 2, 4}) {
        const double s = ImageColorizer::frameQualityScore(board(blur));
        EXPECT_GT(s, 0);
        EXPECT_LT(s, previous) << "blur " << blur;
        previous = s;
    }
    // Over-exposed: the same detail on a white picture counts a hundredth.
    tp::Picture white = tp::solid(160, 160, 255, 255, 255), dim = tp::solid(160, 160, 200, 200, 200);
    // One dark column in eight leaves 87.5% of the white picture at 255, over the 0.75 limit,
    // while the 200 of the dim picture stays under the 250 that counts as bright.
    for (int k = 0; k < 160; k += 8)
        for (int j = 0; j < 160; ++j) {
            std::fill_n(white.at(k, j), 3, uint8_t(40));
            std::fill_n(dim.at(k, j), 3, uint8_t(40));
        }
    const double bright = ImageColorizer::frameQualityScore(tp::encode(white, 100));
    const double normal = ImageColorizer::frameQualityScore(tp::encode(dim, 100));
    EXPECT_GT(bright, 0);
    // The white picture has a step of 215 against 160, so its variance is about 1.8 times as
    // large; a hundredth of that is about 0.018 of the dim score, just under the bound.
    EXPECT_LT(bright, normal * 0.02);
}

std::vector<double> times(const std::vector<Frame>& f) {
    std::vector<double> t;
    for (const Frame& x : f) t.push_back(x.time);
    return t;
}

TEST(CullFrames, TargetsThatKeepEverything) {
    const std::vector<Frame> frames{frame(3, "front", board(0)), frame(1, "front", board(1)),
                                    frame(2, "left", board(2))};
    // With three frames, 3 is the smallest positive target that keeps everything. The expected
    // times 3, 1, 2 are the input order, which shows that nothing was sorted.
    for (int64_t target : {0, -4, 3, 10}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(times(ImageColorizer::cullFramesByQuality(frames, target)), (std::vector<double>{3, 1, 2}));
    }
}

TEST(CullFrames, ThreeCamerasTargetTwoKeepEachItsSharpest) {
    // Per camera blurs; the sharpest (blur 0) sits at a different place in each.
    std::vector<Frame> frames;
    const std::map<std::string, std::vector<int>> blurs{{"front", {2, 0, 3}}, {"left", {0, 1, 2}}, {"right", {4, 2, 0}}};
    double t = 0;
    // The map walks its keys in order, so each round adds front, left, right: times 1 to 3, then 4
    // to 6, then 7 to 9.
    for (int i = 0; i < 3; ++i)
        for (const auto& [cam, b] : blurs) frames.push_back(frame(t += 1, cam, board(b[size_t(i)])));
    const auto kept = ImageColorizer::cullFramesByQuality(frames, 2);
    ASSERT_EQ(kept.size(), 3u);
    // Sharpest: left at t 2, front at t 4, right at t 9.
    EXPECT_EQ(times(kept), (std::vector<double>{2, 4, 9}));
    for (const Frame& f : kept) EXPECT_EQ(ImageColorizer::frameQualityScore(*f.jpeg), ImageColorizer::frameQualityScore(board(0)));
}

TEST(CullFrames, WindowsOfTwoCamerasWithProgress) {
    // Small frames: 100 per camera, blur cycling so every window has one best.
    std::vector<Bytes> pictures;
    for (int b = 0; b < 5; ++b) pictures.push_back(board(b, 24, 20));
    std::vector<Frame> frames;
    for (int i = 0; i < 100; ++i) {
        // Steps of 3 and 2 modulo 5 visit all five blurs in any five neighbouring frames, so no
        // window of three holds the same picture twice.
        frames.push_back(frame(100 - i, "left", pictures[size_t((i * 3) % 5)]));  // given out of order
        frames.push_back(frame(i + 0.5, "front", pictures[size_t((i * 2) % 5)]));
    }
    std::vector<std::pair<int64_t, int64_t>> progress;
    const auto kept = ImageColorizer::cullFramesByQuality(frames, 60, [&](int64_t done, int64_t total) {
        progress.emplace_back(done, total);
    });
    // 60 over two cameras is 30 each, and 100 / 30 = 3. That makes 33 full windows and one of a
    // single frame per camera.
    ASSERT_EQ(kept.size(), 68u);  // windows of 3: 34 per camera
    EXPECT_TRUE(std::is_sorted(kept.begin(), kept.end(), [](const Frame& a, const Frame& b) { return a.time < b.time; }));
    ASSERT_EQ(progress.size(), 68u);
    // The short last window counts too, so the final call reports all 200 frames as examined.
    EXPECT_EQ(progress.back(), std::make_pair(int64_t(200), int64_t(200)));
    for (size_t i = 1; i < progress.size(); ++i) EXPECT_GT(progress[i].first, progress[i - 1].first);
    // Each kept frame is the first best of its window of its camera's frames in time order.
    for (const std::string cam : {"left", "front"}) {
        std::vector<Frame> mine;
        for (const Frame& f : frames)
            if (f.cam == cam) mine.push_back(f);
        std::stable_sort(mine.begin(), mine.end(), [](const Frame& a, const Frame& b) { return a.time < b.time; });
        std::vector<double> want;
        // Works out the expected choice from the public score alone; the strict comparison keeps
        // the first of equals, as the culling does.
        for (size_t s = 0; s < mine.size(); s += 3) {
            size_t best = s;
            for (size_t i = s + 1; i < std::min(mine.size(), s + 3); ++i)
                if (ImageColorizer::frameQualityScore(*mine[i].jpeg) > ImageColorizer::frameQualityScore(*mine[best].jpeg))
                    best = i;
            want.push_back(mine[best].time);
        }
        std::vector<double> got;
        for (const Frame& f : kept)
            if (f.cam == cam) got.push_back(f.time);
        EXPECT_EQ(got, want) << cam;
    }
}

TEST(CullFrames, UndecodableAndEqualFrames) {
    // Only the start-of-image marker and a stray byte, so there is nothing to decode.
    const Bytes junk{0xff, 0xd8, 0x00};
    struct Case {
        const char* name;
        std::vector<std::pair<double, Bytes>> window;  // one camera, target 1: one window
        double kept;
    };
    const Case cases[] = {
        {"all undecodable keeps the first", {{1, junk}, {2, junk}, {3, {}}}, 1},
        {"equal scores keep the earliest", {{1, board(1)}, {2, board(1)}, {3, board(1)}}, 1},
        {"a decodable frame beats undecodable ones", {{1, junk}, {2, board(2)}, {3, junk}}, 2},
        {"a black frame does not beat the undecodable first", {{1, junk}, {2, tp::encode(tp::solid(20, 20, 0, 0, 0))}}, 1},
        {"sharpest wins", {{1, board(3)}, {2, board(0)}, {3, board(1)}}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Frame> frames;
        for (const auto& [t, b] : c.window) frames.push_back(frame(t, "front", b));
        // Target 1 makes the window as long as the whole list, so every case exercises one choice.
        const auto kept = ImageColorizer::cullFramesByQuality(frames, 1);
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(kept[0].time, c.kept);
    }
}

}  // namespace
}  // namespace talvex
