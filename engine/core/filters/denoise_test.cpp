/*
 * Tests denoise and stretchIntensity on small synthetic clouds whose right answer can be worked
 * out by hand: flat grids, a noisy plane, a slanted line and short rows of points. Most checks
 * combine the returned cloud with lastStats, which holds the latest run only and so is read before
 * the next call. logLines captures the log output of the call it wraps, which lets the tests check
 * the messages too. Since kept points stay in input order, probes appended last are found again at
 * the end of the output.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "engine/core/common/parallel.h"
#include "engine/core/filters/cloud_filters.h"
#include "engine/core/filters/test_clouds.h"

using namespace talvex;
using namespace talvex::CloudFilters;
using talvex::testclouds::append;
using talvex::testclouds::logLines;
using talvex::testclouds::planeGrid;

namespace {

// Spread about zero, so callers subtract the plane's height first. The vector must not be empty.
double rms(const std::vector<float>& v) {
    double s = 0;
    for (float a : v) s += double(a) * a;
    return std::sqrt(s / double(v.size()));
}

}  // namespace

TEST(Denoise, SmallCloudsComeBackUnchanged) {
    // Exactly the largest size that denoise returns untouched.
    PointCloud c = planeGrid(40, 25, 0.01f);  // 1000 points
    c.normals.assign(3000, 1.0f);
    c.intensity.assign(1000, 9);
    c.epsg = 2154;
    // Half a metre off the plane: it would be dropped if the filter ran, so its survival shows
    // that it did not.
    c.z[17] = 0.5f;
    PointCloud out;
    // The early return writes no log line, but it does reset the statistics, as checked below.
    EXPECT_TRUE(logLines([&] { out = denoise(c, 0.05, 6, 2, 1, true, 1); }).empty());
    EXPECT_EQ(out.x, c.x);
    EXPECT_EQ(out.z, c.z);
    EXPECT_EQ(out.normals, c.normals);
    EXPECT_EQ(out.epsg, 2154);
    EXPECT_EQ(lastStats(), (Stats{1000, 0, 0, 0, 0.0}));

    append(c, 0.2f, 0.1f, 0.5f);  // 1001: filtered; the two lifted points go
    // The appended point has no normal or intensity yet; the arrays must match the new point count
    // or be empty.
    c.normals.clear();
    c.intensity.push_back(9);
    const auto log = logLines([&] { out = denoise(c, 0.05, 6, 2, 1, true, 1); });
    EXPECT_EQ(lastStats().total, 1001);
    // Both groups are subtracted because removeIsolated is true; a lifted point 0.5 above the grid
    // has no neighbour within 0.05.
    EXPECT_EQ(out.count(), 1001 - lastStats().removed - lastStats().isolated);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].rfind("Filtres : 1001 → ", 0), 0u) << log[0];
}

// A plane with Gaussian noise and points lifted off it: the outliers go and
// the spread about the plane drops.
TEST(Denoise, NoisyPlaneLosesItsOutliersAndItsSpread) {
    // A fixed seed repeats the same cloud on every run; the bounds below stay loose because the
    // standard does not fix the exact output of normal_distribution.
    std::mt19937 rng(21);
    std::normal_distribution<float> noise(0, 0.001f);
    PointCloud c;
    for (int j = 0; j < 100; ++j)
        for (int i = 0; i < 100; ++i) append(c, 0.01f * i, 0.01f * j, 1.5f + noise(rng));
    const double spreadBefore = rms([&] {
        std::vector<float> r;
        for (float z : c.z) r.push_back(z - 1.5f);
        return r;
    }());
    const size_t planePoints = c.x.size();
    // Outliers 2 cm off the plane, 13 cm apart: each within reach of the plane
    // around it, none within reach of another.
    for (int k = 0; k < 36; ++k)
        append(c, 0.155f + 0.13f * float(k % 6), 0.155f + 0.13f * float(k / 6), 1.5f + (k % 2 ? 0.02f : -0.02f));
    c.intensity.assign(c.x.size(), 0);
    for (size_t i = planePoints; i < c.x.size(); ++i) c.intensity[i] = 255;  // marks the outliers
    c.time.assign(c.x.size(), 0.25f);
    c.timeBase = 100;
    c.geoOffsetX = 650000;
    c.geoOffsetY = 6860000;
    c.geoOffsetZ = 40;
    c.epsg = 2154;
    c.normals.assign(3 * c.x.size(), 0.0f);

    std::vector<std::string> log;
    const PointCloud out = [&] {
        PointCloud r;
        // The cut is 3 x 2.0 = 6 spreads. Where the plane is undisturbed, with 1 mm of noise, that
        // is about 6 mm, far below the 20 mm lift.
        log = logLines([&] { r = denoise(c, 0.05, 6, 2.0, 1.0, false, 1); });
        return r;
    }();
    const Stats s = lastStats();
    EXPECT_EQ(s.total, int64_t(c.x.size()));
    EXPECT_GE(s.removed, 36);
    EXPECT_LE(s.removed, 36 + 20);  // a few plane points beside an outlier at most
    EXPECT_EQ(s.isolated, 0);
    // Not every plane point has to be smoothed: some may be dropped beside an outlier or have too
    // low a planarity.
    EXPECT_GT(s.smoothed, int64_t(planePoints) * 9 / 10);
    EXPECT_NEAR(s.meanShiftMm, 0.8, 0.2);  // mean |noise| of 1 mm Gaussian noise is 0.8 mm
    // No 255 left means that all 36 marked points went, not merely that 36 points did.
    EXPECT_EQ(std::count(out.intensity.begin(), out.intensity.end(), 255), 0);
    std::vector<float> residual;
    for (float z : out.z) residual.push_back(z - 1.5f);
    // A 5 cm disc at one point per square centimetre holds about 78 points, so the noise of their
    // mean is roughly a ninth of a single point's. The factor 0.3 leaves room for borders and for
    // weights below 1.
    EXPECT_LT(rms(residual), 0.3 * spreadBefore);

    // Per-point fields ride along; normals go; the frame and georeference stay.
    EXPECT_EQ(out.time, std::vector<float>(out.x.size(), 0.25f));
    EXPECT_EQ(out.timeBase, 100);
    EXPECT_TRUE(out.normals.empty());
    EXPECT_EQ(out.geoOffsetX, 650000);
    EXPECT_EQ(out.geoOffsetY, 6860000);
    EXPECT_EQ(out.geoOffsetZ, 40);
    EXPECT_EQ(out.epsg, 2154);

    ASSERT_EQ(log.size(), 1u);
    // Only the start and the end of the line are compared; the mean shift and percentage between
    // them depend on the noise.
    const std::string head = "Filtres : " + std::to_string(c.x.size()) + " → " +
                             std::to_string(out.x.size()) + " points · " + std::to_string(s.removed) +
                             " aberrants, 0 isolés (intacts), " + std::to_string(s.smoothed) +
                             " lissés · déplacement moyen ";
    EXPECT_EQ(log[0].rfind(head, 0), 0u) << log[0];
    const std::string tail = " % de l'espacement — au-delà de ~50 % on ne débruite plus, on remodèle)";
    EXPECT_EQ(log[0].substr(log[0].size() - tail.size()), tail);

    // The same result whatever the number of chunks.
    setProcessorCountForTesting(1);
    const PointCloud two = denoise(c, 0.05, 6, 2.0, 1.0, false, 1);
    setProcessorCountForTesting(0);
    EXPECT_EQ(two.x, out.x);
    EXPECT_EQ(two.z, out.z);
}

TEST(Denoise, EdgeCasesOfTheOutlierTestAndTheSmoothing) {
    // A flat 40 x 40 grid (spacing 1 cm, radius 5 cm) with one probe point at
    // its centre lifted by `lift`; the probe is the last point.
    struct Case {
        const char* name;
        float lift;
        double sigmaCut, strength;
        bool probeKept, probeMoved;
        // -1 leaves the count unchecked: a point with enough planarity counts as smoothed even
        // when its distance to the plane, and so its shift, is 0.
        int64_t smoothed;
    };
    for (const Case& k : {
             // The probe has 80 grid points within 5 cm, so it raises the spread to only about a
             // ninth of its lift, 3.2e-5 here and 6.7e-5 for the next case. Both are under 1e-4,
             // so the floor decides and the cut is 3e-4.
             Case{"at the floor of 3 sigmaCut 1e-4: kept", 2.9e-4f, 1.0, 1.0, true, true, -1},
             Case{"twice the floor: outlier", 6e-4f, 1.0, 1.0, false, false, -1},
             Case{"on the plane: never moved", 0.0f, 1.0, 1.0, true, false, -1},
             Case{"strength 0 moves nothing", 2.9e-4f, 1.0, 0.0, true, false, 0},
         }) {
        SCOPED_TRACE(k.name);
        PointCloud c = planeGrid(40, 40, 0.01f);
        append(c, 0.195f, 0.195f, k.lift);
        const PointCloud out = denoise(c, 0.05, 6, k.sigmaCut, k.strength, false, 1);
        const Stats s = lastStats();
        EXPECT_EQ(s.removed, k.probeKept ? 0 : 1);
        if (k.smoothed >= 0) {
            EXPECT_EQ(s.smoothed, k.smoothed);
        }
        if (k.probeKept) {
            ASSERT_EQ(out.count(), c.count());
            // The probe was appended last and kept points keep their order, so back() is the
            // probe.
            EXPECT_EQ(out.z.back() != k.lift, k.probeMoved);
            if (k.probeMoved) {
                EXPECT_LT(std::fabs(out.z.back()), k.lift);
            }
        }
    }

    // A straight line of points: planarity near 0, nothing moves.
    PointCloud line;
    // Steps are 1.5 mm long, so a 10 mm radius reaches six points each way. Even an end point sees
    // seven, itself included, and none counts as isolated against a minimum of 6.
    for (int i = 0; i < 1500; ++i) {
        const float t = 0.001f * float(i);
        // The zigzag of 1e-6 is far below the outlier floor of 3 x 2 x 1e-4, so no point is
        // removed either.
        append(line, t, t, 0.5f * t + ((i % 2) ? 1e-6f : -1e-6f));
    }
    const PointCloud lineOut = denoise(line, 0.01, 6, 2, 1, false, 1);
    EXPECT_EQ(lastStats().smoothed, 0);
    EXPECT_EQ(lineOut.z, line.z);
}

TEST(Denoise, IsolatedPointsAreKeptUnlessAskedOtherwise) {
    // A point with exactly five points within the radius, itself included.
    PointCloud c = planeGrid(40, 40, 0.004f);
    const size_t first = c.x.size();
    // The row stands far from the grid. With a 9 mm radius and 4 mm steps, the points see 3, 4, 5,
    // 4 and 3 points, all under the minimum of 6.
    for (float dx : {0.0f, 0.004f, 0.008f, 0.012f, 0.016f}) append(c, 5 + dx, 5, 5);
    for (const bool remove : {false, true}) {
        SCOPED_TRACE(remove ? "removed" : "kept");
        const PointCloud out = denoise(c, 0.009, 6, 2, 1, remove, 1);
        EXPECT_EQ(lastStats().isolated, 5);  // each sees three to five
        EXPECT_EQ(out.count(), int64_t(first) + (remove ? 0 : 5));
        if (!remove) {
            // Kept isolated points must come back bit for bit, not just nearby.
            EXPECT_EQ(std::vector<float>(out.x.end() - 5, out.x.end()), std::vector<float>(c.x.begin() + first, c.x.end()));
        }
    }
    // minNeighbors 6 with exactly 5: a cluster whose middle point sees 5.
    PointCloud d = planeGrid(40, 40, 0.004f);
    for (float dx : {-0.008f, -0.004f, 0.0f, 0.004f, 0.008f}) append(d, 5 + dx, 5, 5);
    // Slightly more than two steps of 4 mm, so that float rounding cannot push the second
    // neighbour out of reach. A corner of the grid then sees exactly six points and still passes.
    denoise(d, 0.0081, 6, 2, 1, false, 1);
    EXPECT_EQ(lastStats().isolated, 5);
    // The comparison is strict: having exactly the minimum is enough.
    denoise(d, 0.0081, 5, 2, 1, false, 1);
    EXPECT_EQ(lastStats().isolated, 4);  // the middle one now has enough
}

TEST(StretchIntensity, PercentilesMapToTheFullRange) {
    PointCloud c;
    // 100 points per value, added in order, so value v starts at index 100 v; valueOf below relies
    // on this.
    for (int v = 0; v < 256; ++v)
        for (int k = 0; k < 100; ++k) {
            append(c, 0, 0, 0);
            c.intensity.push_back(uint8_t(v));
        }
    auto log = logLines([&] { stretchIntensity(c, 2, 98); });
    // Of 25600 points, 2 % is 512, first reached at value 5 (600 points), and 98 % is 25088, first
    // reached at value 250 (25100 points). The contrast is 255 / 245, about 1.04, printed as 1.0.
    EXPECT_EQ(log, std::vector<std::string>{"Intensité étirée : [5, 250] → [0, 255] (contraste ×1.0)"});
    auto valueOf = [&](int v) { return c.intensity[size_t(v) * 100]; };
    EXPECT_EQ(valueOf(4), 0);
    EXPECT_EQ(valueOf(5), 0);
    EXPECT_EQ(valueOf(250), 255);
    EXPECT_EQ(valueOf(255), 255);
    // 123 / 245 x 255 is about 128.02, which the conversion truncates to 128.
    EXPECT_EQ(valueOf(128), uint8_t(123.0 / 245.0 * 255.0));

    PointCloud flat = c;
    // With one single value both percentiles land on 77, so there is no range to stretch.
    std::fill(flat.intensity.begin(), flat.intensity.end(), 77);
    log = logLines([&] { stretchIntensity(flat, 2, 98); });
    EXPECT_EQ(log, std::vector<std::string>{"intensité : dynamique nulle, étirement ignoré"});
    EXPECT_EQ(flat.intensity, std::vector<uint8_t>(flat.x.size(), 77));

    // A cloud without intensities returns before anything is logged.
    PointCloud none = planeGrid(3, 3, 1);
    EXPECT_TRUE(logLines([&] { stretchIntensity(none, 2, 98); }).empty());
}
