/*
 * Checks the grid filters and `fillGround` on inputs whose right answer can be worked out cell by
 * cell. The filters are compared with direct, slow minima and sums on small random grids. The fill
 * runs on two synthetic floors: a fine one with an open hole and a hole beside a wall, for what is
 * and is not filled, and a coarse one with a single empty cell, for early exits, optional fields
 * and the unseeded overload. Seeded runs go through one helper that works on a copy, so the input
 * cloud stays available for comparison.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <regex>
#include <set>

#include "engine/core/common/numfmt.h"
#include "engine/core/filters/cloud_filters.h"
#include "engine/core/filters/ground_grid.h"
#include "engine/core/filters/test_clouds.h"

using namespace talvex;
using namespace talvex::CloudFilters;
using talvex::testclouds::append;
using talvex::testclouds::logLines;

namespace {

using CellSet = std::set<std::pair<int, int>>;  // (row, col)

// A 5.4 m square floor around the centre (0, 0), one point at the middle of
// every 3 cm cell of the fill's grid (which starts at -radius = -3 m), with
// 5 mm of height noise around z = 0.1 and intensity 60 left of x = 0, 180
// right of it. Two disks of 0.2 m are left empty: one in the open, holding a
// single point 0.8 m up in its middle cell, one beside a wall.
struct FloorScene {
    // With these values the fill looks R = int(1.6 / 0.03) = 53 cells each way, and a quadrant
    // counts once it holds int(0.02 * 53 * 53) = 56 ground cells.
    static constexpr double kRadius = 3, kCell = 0.03, kFill = 1.6;
    PointCloud cloud;
    CellSet openHole, wallHole;
    std::pair<int, int> highCell;

    // Index 0 gives -2.985. Mid-cell positions keep the rounding to float from moving a point into
    // the next cell.
    static double centreOf(int index) { return -kRadius + (index + 0.5) * kCell; }
    // Inverse of `centreOf`, by the nearest centre: -1.0 gives 66.17, so cell 66, whose centre is
    // -1.005. It also holds for jittered points, which stay within half a cell of the centre.
    static int cellOf(float v) { return int(std::lround((double(v) + kRadius) / kCell - 0.5)); }

    FloorScene() {
        std::mt19937 rng(9);
        std::normal_distribution<float> noise(0, 0.005f);
        auto within = [](double x, double y, double cx, double cy) {
            return std::hypot(x - cx, y - cy) <= 0.2;
        };
        for (int row = 0; row < 200; ++row)
            for (int col = 0; col < 200; ++col) {
                const double x = centreOf(col), y = centreOf(row);
                // Leaves an empty ring between the floor and the edge of the station's disk. Its
                // cells see ground in at most two quadrants, where a hole needs three, so the fill
                // must leave them alone.
                if (std::fabs(x) > 2.7 || std::fabs(y) > 2.7) continue;
                if (within(x, y, -1.0, -1.0)) {
                    openHole.insert({row, col});
                    continue;
                }
                if (within(x, y, 0.25, 1.0)) {
                    wallHole.insert({row, col});
                    continue;
                }
                append(cloud, float(x), float(y), 0.1f + noise(rng));
                cloud.intensity.push_back(x < 0 ? 60 : 180);
            }
        // The high point in the open hole's middle cell.
        highCell = {cellOf(-1.0f), cellOf(-1.0f)};
        // One point makes the cell non-empty, so it is no hole, and 0.8 m above the floor it is no
        // ground either. A shadow needs two tall points in a cell, so the rest of the hole stays
        // fillable.
        append(cloud, float(centreOf(highCell.second)), float(centreOf(highCell.first)), 0.9f);
        cloud.intensity.push_back(60);
        // A wall 3 cm thick at x = 0.5, from y = 0.3 to 1.7, up to 2 m.
        for (float y = 0.3f; y <= 1.7f; y += 0.01f)
            for (float z = 0.5f; z <= 2.0f; z += 0.1f)
                for (float x : {0.5f, 0.52f}) {
                    append(cloud, x, y, z);
                    cloud.intensity.push_back(200);
                }
    }
};

struct Filled {
    int64_t added = 0;
    PointCloud cloud;
    std::vector<std::string> log;
};

// Runs the seeded overload on a copy of `c` and keeps the count, the resulting cloud and the log
// lines.
Filled fill(const PointCloud& c, const std::vector<Centre>& centres, double radius, double cell,
            double fillRadius, uint64_t seed) {
    Filled f;
    f.cloud = c;
    FillRandom random(seed);
    f.log = logLines([&] { f.added = fillGround(f.cloud, centres, radius, cell, fillRadius, random); });
    return f;
}

// A coarse floor (31 cm cells) of `points` points with one empty cell under
// the centre: one hole, too few residuals for a noise estimate.
PointCloud coarseFloor(size_t points) {
    PointCloud c;
    for (int row = 0; row < 40; ++row)
        for (int col = 0; col < 40; ++col) {
            // Rows and columns 5 to 33 pass the test below, which gives 29 * 29 - 1 = 840 points.
            // The duplicates only lift the count to the 1001 points that `fillGround` requires.
            const double x = -6 + (col + 0.5) * 0.31, y = -6 + (row + 0.5) * 0.31;
            if (std::fabs(x) > 4.5 || std::fabs(y) > 4.5 || (row == 19 && col == 19)) continue;
            append(c, float(x), float(y), 0.2f);
        }
    while (c.x.size() < points) append(c, c.x[0], c.y[0], c.z[0]);  // duplicates in one cell
    c.x.resize(points);
    c.y.resize(points);
    c.z.resize(points);
    return c;
}

}  // namespace

// The grid filters against their definitions, computed cell by cell.
TEST(GroundGrid, RunningMinimaAndBlursMatchTheirDefinitions) {
    struct Case {
        const char* name;
        int64_t nx, ny, width;
    };
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> u(-2, 2);
    for (const Case& k : {Case{"square, odd width", 23, 23, 7}, Case{"wide, even width", 40, 13, 6},
                          Case{"window wider than the grid", 9, 31, 67}, Case{"width 1", 12, 12, 1}}) {
        SCOPED_TRACE(k.name);
        const Grid g{k.nx, k.ny};
        std::vector<float> v(size_t(g.size()));
        for (float& a : v) a = u(rng);
        auto at = [&](const std::vector<float>& grid, int64_t r, int64_t c) { return grid[size_t(r * g.nx + c)]; };
        // The window reaches h cells to each side and is clipped at the borders, so width 6 covers
        // 7 cells just as width 7 does, and width 67 covers the whole 9 x 31 grid from any cell.
        const int64_t h = k.width / 2;

        for (const float sign : {1.0f, -1.0f}) {
            std::vector<float> got = v;
            runMin(got, g, k.width, sign);
            for (int64_t r = 0; r < g.ny; ++r)
                for (int64_t c = 0; c < g.nx; ++c) {
                    // Sign 1 asks for the minimum and -1 for the maximum. Both return one of the
                    // input values unchanged, so the comparison below can be exact.
                    float best = at(v, r, c);
                    for (int64_t i = std::max<int64_t>(r - h, 0); i <= std::min(r + h, g.ny - 1); ++i)
                        for (int64_t j = std::max<int64_t>(c - h, 0); j <= std::min(c + h, g.nx - 1); ++j)
                            best = sign > 0 ? std::min(best, at(v, i, j)) : std::max(best, at(v, i, j));
                    ASSERT_EQ(at(got, r, c), best) << r << "," << c;
                }
        }

        // One round of window sums, three times over, rows before columns.
        std::vector<double> want(v.begin(), v.end());
        // The reference keeps raw sums and never divides by the window size. The fill relies on
        // this: it blurs values and weights alike and divides one by the other.
        for (int round = 0; round < 3; ++round) {
            std::vector<double> rows(want.size()), cols(want.size());
            for (int64_t r = 0; r < g.ny; ++r)
                for (int64_t c = 0; c < g.nx; ++c)
                    for (int64_t j = std::max<int64_t>(c - h, 0); j <= std::min(c + h, g.nx - 1); ++j)
                        rows[size_t(r * g.nx + c)] += want[size_t(r * g.nx + j)];
            for (int64_t r = 0; r < g.ny; ++r)
                for (int64_t c = 0; c < g.nx; ++c)
                    for (int64_t i = std::max<int64_t>(r - h, 0); i <= std::min(r + h, g.ny - 1); ++i)
                        cols[size_t(r * g.nx + c)] += rows[size_t(i * g.nx + c)];
            want = cols;
        }
        std::vector<float> got = v;
        boxBlur(got, g, k.width);
        // The sums grow with the window, so the tolerance follows the largest expected value; the
        // small constant covers sums near zero.
        double scale = 0;
        for (double w : want) scale = std::max(scale, std::fabs(w));
        for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-5 * scale + 1e-6) << i;
    }
}

TEST(GroundFill, FillsTheFloorsHolesAndNothingElse) {
    const FloorScene scene;
    const int64_t before = scene.cloud.count();
    const Filled f = fill(scene.cloud, {{0, 0}}, FloorScene::kRadius, FloorScene::kCell, FloorScene::kFill, 1);

    // The wall's cells (columns 116 and 117) shadow every cell within 10 cells.
    CellSet expected, shadowed;
    // Every expected cell must be filled, whatever the seed: where at least 1 / 1.2, or 83 %, of
    // the surrounding window is ground, the probability is capped at 1, and `uniform()` stays
    // below 1.
    for (const auto& c : scene.openHole)
        if (c != scene.highCell) expected.insert(c);
    // The hole spans columns 102 to 114 and the wall runs past all its rows. A shadow of 0.3 /
    // 0.03 = 10 cells from column 116 reaches column 106, so only columns 102 to 105 are filled.
    for (const auto& c : scene.wallHole) (c.second >= 106 ? shadowed : expected).insert(c);
    ASSERT_FALSE(shadowed.empty());

    ASSERT_EQ(f.added, int64_t(expected.size()));
    ASSERT_EQ(f.cloud.count(), before + f.added);
    CellSet seen;
    float openIntensity = 0;
    for (size_t i = size_t(before); i < f.cloud.x.size(); ++i) {
        const std::pair<int, int> cell{FloorScene::cellOf(f.cloud.y[i]), FloorScene::cellOf(f.cloud.x[i])};
        EXPECT_TRUE(expected.count(cell)) << cell.first << "," << cell.second;
        EXPECT_TRUE(seen.insert(cell).second) << "two points in one cell";
        EXPECT_LT(std::fabs(f.cloud.x[i] - FloorScene::centreOf(cell.second)), 0.015 + 1e-6);
        EXPECT_LT(std::fabs(f.cloud.y[i] - FloorScene::centreOf(cell.first)), 0.015 + 1e-6);
        // `uniformPositive()` is at least 2^-23, which limits the noise to sqrt(-2 ln 2^-23) =
        // 5.65 sigma, about 28 mm at a sigma of 5 mm.
        EXPECT_NEAR(f.cloud.z[i], 0.1, 6 * 0.005);
        const int value = f.cloud.intensity[i];
        if (scene.openHole.count(cell)) {
            // Three blurs of 31 cells reach 45 cells, or 1.35 m, so a little of the 180 half still
            // leaks in and lifts the value above 60. The lower bound is 59 because the conversion
            // to a byte truncates.
            EXPECT_GE(value, 59);  // the brighter half is more than 0.8 m away
            EXPECT_LE(value, 66);
            openIntensity = std::max(openIntensity, float(value));
        } else {
            EXPECT_GT(value, 70);  // between the two halves of the floor
            EXPECT_LT(value, 180);
        }
    }
    // Shows that at least one point landed in the open hole, so the bounds above were really
    // tested.
    EXPECT_GT(openIntensity, 0);

    // Lap lines, then the summary with the measured noise (about 5 mm).
    ASSERT_EQ(f.log.size(), 7u);
    const std::vector<std::string> lapNames = {"grille \\(202×202\\)", "terrain", "sol \\+ ombre",
                                               "trous \\(" + std::to_string(expected.size()) + "\\)",
                                               "lissage z/intensité \\+ bruit", "ajout des points"};
    for (size_t k = 0; k < lapNames.size(); ++k)
        EXPECT_TRUE(std::regex_match(f.log[k], std::regex("sol :   " + lapNames[k] + " — [0-9]+\\.[0-9] s")))
            << f.log[k];
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        f.log[6], m,
        std::regex("sol : " + std::to_string(f.added) +
                   " points ajoutés autour de 1 station\\(s\\) \\(rayon 3 m, pas 3 cm, ([0-9]+) cellules sol, "
                   "densité calée, bruit z ([0-9]+\\.[0-9]) mm\\) en [0-9]+\\.[0-9] s")))
        << f.log[6];
    EXPECT_NEAR(*parseDouble(m[2].str()), 5.0, 1.0);

    // A seeded generator repeats itself; another seed jitters differently.
    EXPECT_EQ(fill(scene.cloud, {{0, 0}}, 3, 0.03, 1.6, 1).cloud.x, f.cloud.x);
    // Both seeds fill the same cells, so only the jitter inside them can differ.
    EXPECT_NE(fill(scene.cloud, {{0, 0}}, 3, 0.03, 1.6, 2).cloud.x, f.cloud.x);
}

TEST(GroundFill, EarlyExitsLeaveTheCloudUnchanged) {
    const PointCloud floor1000 = coarseFloor(1000);
    struct Case {
        const char* name;
        PointCloud cloud;
        std::vector<Centre> centres;
        double radius, cell, fillRadius;
    };
    // The cases stop at different checks. The 0.1 m radius gives int(0.2 / 0.03) + 2 = 8 cells a
    // side, under the minimum of 11. The 200 m radius gives 13335 a side, about 178 million cells
    // against a cap of 60 million. The far centres pass the cap on each axis, at about 32 million,
    // and fail on the product. The vanishing cell fails on the span itself, before it is converted
    // to an integer.
    const Case cases[] = {
        {"1000 points", floor1000, {{0, 0}}, 6, 0.31, 1.0},
        {"no centre", coarseFloor(1001), {}, 6, 0.31, 1.0},
        {"8 x 8 grid", coarseFloor(1001), {{0, 0}}, 0.1, 0.03, 1.6},
        {"extent beyond the cell cap", coarseFloor(1001), {{0, 0}}, 200, 0.03, 1.6},
        {"two centres far apart", coarseFloor(1001), {{0, 0}, {1e7, 1e7}}, 6, 0.31, 1.0},
        {"vanishing cell", coarseFloor(1001), {{0, 0}}, 6, 1e-300, 1.0},
        {"no cell", coarseFloor(1001), {{0, 0}}, 6, 0, 1.0},
        {"non-finite centre", coarseFloor(1001), {{NAN, 0}}, 6, 0.31, 1.0},
        {"negative fill radius", coarseFloor(1001), {{0, 0}}, 6, 0.31, -1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Filled f = fill(c.cloud, c.centres, c.radius, c.cell, c.fillRadius, 1);
        EXPECT_EQ(f.added, 0);
        EXPECT_EQ(f.cloud.x, c.cloud.x);
        // An empty log tells a refusal from a run that found no holes, which would have logged its
        // first laps.
        EXPECT_TRUE(f.log.empty());
    }
    // One more point and the same floor is filled.
    EXPECT_EQ(fill(coarseFloor(1001), {{0, 0}}, 6, 0.31, 1.0, 1).added, 1);
}

TEST(GroundFill, AddedPointsCarryTheCloudsOwnFields) {
    struct Case {
        const char* name;
        bool color, intensity, normals, time;
    };
    // The optional arrays must stay as long as the coordinates when present and stay empty when
    // absent, so the cases mix both.
    for (const Case& k : {Case{"bare", false, false, false, false}, Case{"colour", true, false, false, false},
                          Case{"intensity and time", false, true, false, true},
                          Case{"everything", true, true, true, true}}) {
        SCOPED_TRACE(k.name);
        PointCloud c = coarseFloor(1001);
        const size_t n = c.x.size();
        if (k.color) {
            c.red.assign(n, 9);
            c.green.assign(n, 9);
            c.blue.assign(n, 9);
        }
        if (k.intensity) c.intensity.assign(n, 77);
        if (k.normals) c.normals.assign(3 * n, 0.5f);
        if (k.time) c.time.assign(n, 2.0f);
        // Cloud-wide values get recognisable numbers, to show that the fill leaves them as they
        // were.
        c.timeBase = 7;
        c.geoOffsetX = 1000;
        c.epsg = 4978;
        const Filled f = fill(c, {{0, 0}}, 6, 0.31, 1.0, 3);
        // Here R = int(1.0 / 0.31) = 3 and one ground cell is enough for a quadrant. The window
        // holds 48 ground cells of 49, so the probability is capped at 1 and the point is added
        // with any seed.
        ASSERT_EQ(f.added, 1);
        const PointCloud& out = f.cloud;
        // Cell 19 has its centre at -6 + 19.5 * 0.31 = 0.045, and the jitter is at most half a
        // cell, 0.155.
        EXPECT_NEAR(out.x.back(), 0.045, 0.155 + 1e-6);  // in the empty cell
        EXPECT_NEAR(out.y.back(), 0.045, 0.155 + 1e-6);
        EXPECT_NEAR(out.z.back(), 0.2, 6 * 0.008);
        EXPECT_EQ(out.red.size(), k.color ? n + 1 : 0);
        if (k.color) {
            EXPECT_EQ((std::vector<int>{out.red[n], out.green[n], out.blue[n]}), (std::vector<int>{0, 0, 0}));
        }
        EXPECT_EQ(out.intensity.size(), k.intensity ? n + 1 : 0);
        if (k.intensity) {
            // The floor is uniformly 77, but rounding in the blurred quotient followed by
            // truncation to a byte may give 76.
            EXPECT_NEAR(out.intensity[n], 77, 1);
        }
        EXPECT_EQ(out.normals.size(), k.normals ? 3 * (n + 1) : 0);
        if (k.normals) {
            EXPECT_EQ(std::vector<float>(out.normals.end() - 3, out.normals.end()), (std::vector<float>{0, 0, 1}));
        }
        EXPECT_EQ(out.time.size(), k.time ? n + 1 : 0);
        if (k.time) {
            EXPECT_EQ(out.time.back(), -1.0f);
        }
        EXPECT_EQ(out.timeBase, 7);
        EXPECT_EQ(out.geoOffsetX, 1000);
        EXPECT_EQ(out.epsg, 4978);
        // Too few residuals to measure the floor's noise: the default 8 mm.
        ASSERT_FALSE(f.log.empty());
        EXPECT_NE(f.log.back().find("pas 31 cm, "), std::string::npos) << f.log.back();
        // The noise blur is int(0.3 / 0.31) | 1 = 1 cell wide, so each ground cell has weight 1,
        // under the 1.5 needed for a residual. With no residuals the default stays.
        EXPECT_NE(f.log.back().find("bruit z 8.0 mm"), std::string::npos) << f.log.back();
    }
}

TEST(GroundFill, UnseededRunsDiffer) {
    PointCloud a = coarseFloor(1001), b = a;
    logLines([&] {
        // A failed ASSERT leaves only this lambda, so the comparison after it would still run.
        ASSERT_EQ(fillGround(a, {{0, 0}}, 6, 0.31, 1.0), 1);
        ASSERT_EQ(fillGround(b, {{0, 0}}, 6, 0.31, 1.0), 1);
    });
    // Both runs fill the same single cell, so a difference can come only from the jitter drawn
    // from the system's random source.
    EXPECT_NE(std::make_pair(a.x.back(), a.y.back()), std::make_pair(b.x.back(), b.y.back()));
}
