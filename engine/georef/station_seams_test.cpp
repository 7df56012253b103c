// Seams between photos on the 1536 x 768 grid and the local alignment.
#include "engine/georef/station_seams.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace talvex::FixedStationImport {
namespace {

constexpr double pi = std::numbers::pi;

// A photo of camera `cam` seeing every pixel, its angle growing with the
// circular distance (in columns) from its centre column; one grey colour.
SeamPhoto photoAt(const std::string& cam, double centre, double row, uint8_t grey = 128) {
    SeamPhoto p;
    p.camera = cam;
    p.angle.resize(size_t(kSeamW * kSeamH));
    p.colour.assign(size_t(kSeamW * kSeamH * 3), grey);
    for (int64_t y = 0; y < kSeamH; ++y)
        for (int64_t x = 0; x < kSeamW; ++x) {
            double d = std::abs(double(x) + 0.5 - centre);
            d = std::min(d, double(kSeamW) - d);
            p.angle[size_t(y * kSeamW + x)] = float(d * 2 * pi / double(kSeamW) + 0.01 * std::abs(y - row) / kSeamH);
        }
    p.centreColumn = centre;
    p.centreRow = row;
    return p;
}

TEST(Seams, SixPhotosInOneRow) {
    std::vector<SeamPhoto> photos;
    for (int k = 0; k < 6; ++k) photos.push_back(photoAt("middle", 128 + 256 * k, 384));
    ::testing::internal::CaptureStderr();
    const auto masks = seamMasks(photos, {"top", "middle", "bottom"}, false);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "stations fixes : coutures — 1 rangée(s), pixels par photo 16% 16% 16% 16% 16% 16%\n");
    ASSERT_EQ(masks.size(), 6u);
    // Photo 1 owns the columns from the seam at 255 (the first of two equal
    // costs) to the one at 511: ramps of 51, 102, 153, 204 into 255.
    const uint8_t* row = &masks[1][size_t(300 * kSeamW)];
    EXPECT_EQ((std::vector<int>{row[252], row[253], row[254], row[255], row[256], row[257], row[300]}),
              (std::vector<int>{0, 51, 102, 153, 204, 255, 255}));
    EXPECT_EQ((std::vector<int>{row[508], row[509], row[510], row[511], row[512], row[513]}),
              (std::vector<int>{255, 204, 153, 102, 51, 0}));
    // Every pixel is someone's.
    for (int64_t x = 0; x < kSeamW; ++x) {
        int sum = 0;
        for (const auto& m : masks) sum += m[size_t(400 * kSeamW + x)];
        EXPECT_GE(sum, 254) << x;
    }
}

TEST(Seams, AlongTheLeastVisibleCut) {
    // Two photos 300 columns apart on one side and 1236 on the other: two
    // seams, one in each band; where only one photo sees, the seam keeps it.
    std::vector<SeamPhoto> photos{photoAt("middle", 200, 384, 100), photoAt("middle", 500, 384, 200)};
    for (int64_t y = 0; y < kSeamH; ++y)
        for (int64_t x = 380; x < 420; ++x) photos[0].angle[size_t(y * kSeamW + x)] = -1;  // photo 0 blind there
    ::testing::internal::CaptureStderr();
    const auto masks = seamMasks(photos, {"middle"}, false);
    ::testing::internal::GetCapturedStderr();
    for (int64_t x = 383; x < 420; ++x) EXPECT_EQ(masks[1][size_t(100 * kSeamW + x)], 255) << x;
    EXPECT_EQ(masks[0][size_t(100 * kSeamW + 200)], 255);
    EXPECT_EQ(masks[1][size_t(100 * kSeamW + 500)], 255);
    // The far band's seam lies halfway round, between 500 and 1736.
    EXPECT_EQ(masks[1][size_t(100 * kSeamW + 1100)], 255);
    EXPECT_EQ(masks[0][size_t(100 * kSeamW + 1140)], 255);
}

TEST(Seams, Rows) {
    // Two camera rows: the upper one's photos above the seam between the
    // rows, the lower one's below; a photo of no row's label keeps a zero mask.
    std::vector<SeamPhoto> photos{photoAt("top", 400, 200), photoAt("top", 1200, 200), photoAt("bottom", 400, 600),
                                  photoAt("bottom", 1200, 600)};
    for (float& a : photos[3].angle) a = -1;  // sees nothing
    ::testing::internal::CaptureStderr();
    const auto masks = seamMasks(photos, {"top", "bottom"}, false);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(log.starts_with("stations fixes : coutures — 2 rangée(s), pixels par photo ")) << log;
    EXPECT_EQ(masks[0][size_t(100 * kSeamW + 400)], 255);
    EXPECT_EQ(masks[2][size_t(700 * kSeamW + 400)], 255);
    EXPECT_EQ(masks[0][size_t(700 * kSeamW + 400)], 0);
}

// A textured grey image and the same shifted by (sx, sy) pixels.
std::vector<float> texture(int64_t sx, int64_t sy) {
    std::vector<float> g(size_t(kSeamW * kSeamH));
    for (int64_t y = 0; y < kSeamH; ++y)
        for (int64_t x = 0; x < kSeamW; ++x) {
            const double u = double(x + sx), v = double(y + sy);
            g[size_t(y * kSeamW + x)] =
                float(128 + 60 * std::sin(u * 0.21) * std::cos(v * 0.17) + 40 * std::sin(u * 0.05 + v * 0.11));
        }
    return g;
}

TEST(Alignment, MatchesSmoothsAndWarps) {
    const std::vector<float> mosaic = texture(0, 0), moved = texture(3, -2);
    // Coarse level, then fine around the doubled coarse matches.
    std::vector<Match> coarse = apparier(demi(moved), demi(mosaic), kSeamW / 2, kSeamH / 2, 4, 12, 6, nullptr);
    for (Match& m : coarse)
        if (m.present) m.dx *= 2, m.dy *= 2;
    const std::vector<Match> fine = apparier(moved, mosaic, kSeamW, kSeamH, 8, 16, 2, &coarse);
    int64_t present = 0, right = 0;
    for (const Match& m : fine) {
        present += m.present;
        right += m.present && m.dx == 3 && m.dy == -2;
    }
    EXPECT_GT(present, 10000);
    EXPECT_GE(double(right), 0.95 * double(present));
    const auto flow = lisser(fine);
    ASSERT_TRUE(flow);
    EXPECT_NEAR(flow->d[2 * (48 * kFlowW + 96)], -3, 0.01);
    EXPECT_NEAR(flow->d[2 * (48 * kFlowW + 96) + 1], 2, 0.01);
    // Warped by the flow, the photo lands on the mosaic.
    SeamPhoto p;
    p.angle.assign(size_t(kSeamW * kSeamH), 0.1f);
    p.colour.resize(size_t(kSeamW * kSeamH * 3));
    for (size_t i = 0; i < moved.size(); ++i) p.colour[3 * i] = p.colour[3 * i + 1] = p.colour[3 * i + 2] = uint8_t(moved[i]);
    plier(p, *flow);
    EXPECT_EQ(p.colour[size_t((300 * kSeamW + 700) * 3)], uint8_t(mosaic[size_t(300 * kSeamW + 700)]));
}

TEST(Alignment, NothingToMatch) {
    // A uniform wall: no match in any cell.
    const std::vector<float> wall(size_t(kSeamW * kSeamH), 90.0f);
    const auto matches = apparier(wall, wall, kSeamW, kSeamH, 8, 16, 2, nullptr);
    for (const Match& m : matches) ASSERT_FALSE(m.present);
    // Five matches are too few to smooth.
    std::vector<Match> few(size_t(kFlowW * kFlowH));
    for (int k = 0; k < 5; ++k) few[size_t(k)] = {true, 1, 1};
    EXPECT_FALSE(lisser(few));
    few[5] = {true, 1, 1};
    EXPECT_TRUE(lisser(few));
    // An absent prior is not searched.
    const std::vector<float> tex = texture(0, 0);
    std::vector<Match> prior(size_t(kFlowW * kFlowH));
    EXPECT_FALSE(apparier(tex, tex, kSeamW, kSeamH, 8, 16, 2, &prior)[100].present);
    EXPECT_TRUE(apparier(tex, tex, kSeamW, kSeamH, 8, 16, 2, nullptr)[100 * 1 + 96 * 0 + 48 * kFlowW].present);
}

TEST(Alignment, ASmallGainOverNoShiftIsNoShift) {
    // The photo half a pixel off the mosaic: shift 1 scores about as well as
    // no shift, and the photo stays where it is.
    const std::vector<float> mosaic = texture(0, 0), next = texture(1, 0);
    std::vector<float> half(mosaic.size());
    for (size_t i = 0; i < half.size(); ++i) half[i] = (mosaic[i] + next[i]) / 2;
    const auto matches = apparier(half, mosaic, kSeamW, kSeamH, 8, 16, 2, nullptr);
    int64_t present = 0, still = 0;
    for (const Match& m : matches) {
        present += m.present;
        still += m.present && m.dx == 0 && m.dy == 0;
    }
    EXPECT_GT(present, 10000);
    EXPECT_EQ(still, present);
}

TEST(Alignment, OutliersDropped) {
    // A field of (3, -2) matches at the equator and of (5, 0) in a row near
    // the zenith, where a column is a fifth of the angle.
    const auto field = [] {
        std::vector<Match> m(size_t(kFlowW * kFlowH));
        for (int64_t a = 40; a < 56; ++a)
            for (int64_t l = 20; l < 60; ++l) m[size_t(a * kFlowW + l)] = {true, 3, -2};
        for (int64_t a = 0; a < 6; ++a)
            for (int64_t l = 20; l < 60; ++l) m[size_t(a * kFlowW + l)] = {true, 5, 0};
        return m;
    };
    struct Case {
        const char* name;
        int64_t row, col;
        Match put;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"agrees", 48, 40, {true, 3, -2}, true},
        {"a pixel off", 48, 40, {true, 4, -1}, true},
        {"a column off the median", 48, 40, {true, 5, -2}, false},
        {"a row off the median", 48, 40, {true, 3, 0}, false},
        {"alone", 48, 120, {true, 3, -2}, false},
        {"at the edge of the field, still supported", 40, 30, {true, 3, -2}, true},
        {"near the zenith, 3 columns off", 2, 40, {true, 8, 0}, true},
        {"near the zenith, a row off", 2, 40, {true, 5, 2}, false},
    };
    // Untouched, only the fields' eight corner cells (9 of 25 neighbours) go.
    std::vector<Match> plain = field();
    const int64_t all = std::count_if(plain.begin(), plain.end(), [](const Match& x) { return x.present; });
    EXPECT_EQ(dropOutliers(plain), all - 8);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Match> m = field();
        const bool added = !m[size_t(c.row * kFlowW + c.col)].present;
        m[size_t(c.row * kFlowW + c.col)] = c.put;
        const int64_t kept = dropOutliers(m);
        EXPECT_EQ(m[size_t(c.row * kFlowW + c.col)].present, c.kept);
        EXPECT_EQ(kept, all - 8 + (c.kept && added ? 1 : 0) - (!c.kept && !added ? 1 : 0));
    }
}

TEST(Alignment, FirstPhotoStaysAndTheLogCounts) {
    // Two photos of one row: the second is the first moved by (3, -2).
    std::vector<SeamPhoto> photos(2);
    const std::vector<float> a = texture(0, 0), b = texture(3, -2);
    for (int k = 0; k < 2; ++k) {
        photos[size_t(k)].camera = "middle";
        photos[size_t(k)].angle.assign(size_t(kSeamW * kSeamH), 0.1f);
        photos[size_t(k)].colour.resize(size_t(kSeamW * kSeamH * 3));
        const auto& g = k == 0 ? a : b;
        for (size_t i = 0; i < g.size(); ++i)
            for (int q = 0; q < 3; ++q) photos[size_t(k)].colour[3 * i + size_t(q)] = uint8_t(g[i]);
    }
    ::testing::internal::CaptureStderr();
    alignPhotos(photos, {{0, 1}});
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(log.starts_with("stations fixes : alignement local — 1 photo(s) pliée(s), ")) << log;
    EXPECT_FALSE(photos[0].flow);
    EXPECT_TRUE(photos[1].flow);
}

}  // namespace
}  // namespace talvex::FixedStationImport
