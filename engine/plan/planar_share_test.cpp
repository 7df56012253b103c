/*
 * Checks the planar share on clouds whose answer is known beforehand, and the closed-form
 * eigenvalues against numpy's. Each test seeds its own generator, so a failure repeats with the
 * same numbers. The eigenvalue test writes its matrices as text, one per line, has a Python script
 * solve them and compares the printed rows by position, so both sides must keep the same order.
 */
#include "engine/plan/planar_share.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/common/numfmt.h"
#include "testing/peers.h"

namespace talvex {
namespace {

struct Random {
    uint64_t s;
    float operator()() {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        // The shift leaves 53 bits, as many as a double holds exactly, and dividing by 2^53 brings
        // them into 0 to 1.
        return float(double(s >> 11) / 9007199254740992.0);
    }
};

double share(const std::vector<float>& p) { return partSurfacesPlanes(p.data(), p.size()); }

TEST(PlanarShare, TableOfClouds) {
    Random u{5};
    std::vector<float> floor, cube, line, sparse, sides, trailing;
    for (int i = 0; i < 100; ++i)
        for (int j = 0; j < 100; ++j) floor.insert(floor.end(), {0.005f + 0.01f * float(i), 0.005f + 0.01f * float(j), 1.2f});
    // The margins keep the points between 0.01 and 0.49 on each axis, so all 4000 share one 0.5 m
    // voxel.
    for (int i = 0; i < 4000; ++i) cube.insert(cube.end(), {0.01f + 0.48f * u(), 0.01f + 0.48f * u(), 0.01f + 0.48f * u()});
    for (int i = 0; i < 40; ++i) line.insert(line.end(), {0.1f + 0.01f * float(i), 0.2f + 0.005f * float(i), 0.3f});
    // 14 points in each of many voxels, scattered through them.
    for (int v = 0; v < 20; ++v)
        for (int i = 0; i < 14; ++i) sparse.insert(sparse.end(), {float(v) + 0.4f * u(), 0.4f * u(), 0.4f * u()});
    // 8 scattered points at x = -0.1 and 8 at x = 0.1 (voxels -1 and 0, so
    // ignored), beside 15 points of a flat patch.
    for (int i = 0; i < 8; ++i) sides.insert(sides.end(), {-0.1f, 0.45f * u(), 0.45f * u(), 0.1f, 0.45f * u(), 0.45f * u()});
    // These 15 points just reach the voxel minimum. Were -0.1 rounded towards zero, the 16
    // scattered points would share a voxel and count too.
    for (int i = 0; i < 15; ++i) sides.insert(sides.end(), {5.1f + 0.02f * float(i), 5.1f + 0.3f * u(), 5.2f});
    trailing = floor;
    trailing.insert(trailing.end(), {100, 100});  // an incomplete triple
    struct Case {
        const char* name;
        const std::vector<float>& points;
        double want, tolerance;
    };
    const std::vector<float> two = {1, 2};
    const Case cases[] = {
        {"flat floor", floor, 1, 0},
        {"filled cube", cube, 0, 0},
        {"straight line", line, 1, 0},
        {"voxels of 14 points", sparse, 0, 0},
        {"x = -0.1 in voxel -1", sides, 1, 0},
        {"trailing incomplete triple", trailing, 1, 0},
        {"fewer than three floats", two, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A tolerance of 0 demands the exact value, so one misjudged voxel fails the case.
        EXPECT_NEAR(share(c.points), c.want, c.tolerance);
    }
    EXPECT_EQ(partSurfacesPlanes(nullptr, 0), 0);
}

TEST(PlanarShare, EigenvaluesAgainstNumpy) {
    Random u{11};
    std::string text;
    std::vector<std::array<double, 3>> ours;
    for (int k = 0; k < 300; ++k) {
        // Covariances of random anisotropic point sets, a few diagonal ones.
        const int n = 20 + k % 30;
        // Every third matrix gets a y extent of only 0.010 to 0.011, which makes the point set
        // nearly flat.
        const double ax = 0.01 + u(), ay = 0.01 + u() * (k % 3 == 0 ? 0.001 : 1), az = 0.01 + u();
        double s[10] = {0};
        for (int i = 0; i < n; ++i) {
            const double x = ax * (u() - 0.5), y = ay * (u() - 0.5) + (k % 5 == 0 ? 0 : 0.3 * x), z = az * (u() - 0.5);
            const double v[9] = {x, y, z, x * x, x * y, x * z, y * y, y * z, z * z};
            for (int j = 0; j < 9; ++j) s[j] += v[j];
        }
        const double mx = s[0] / n, my = s[1] / n, mz = s[2] / n;
        // Mean of the products minus product of the means, in the order xx, xy, xz, yy, yz, zz
        // that symmetricEigenvalues takes.
        double c[6] = {s[3] / n - mx * mx, s[4] / n - mx * my, s[5] / n - mx * mz, s[6] / n - my * my, s[7] / n - my * mz, s[8] / n - mz * mz};
        // Entries 1, 2 and 4 are the off-diagonal ones; zeroing them for k = 0, 50, ... 250
        // exercises the diagonal branch.
        if (k % 50 == 0) c[1] = c[2] = c[4] = 0;
        ours.push_back(symmetricEigenvalues(c[0], c[1], c[2], c[3], c[4], c[5]));
        for (double v : c) text += formatShortest(v) + " ";
        text += "\n";
    }
    quarlis::testing::TempDir dir;
    quarlis::testing::writeFile(dir.file("cov.txt"), text);
    // The script mirrors the upper triangle into a full matrix. eigvalsh returns ascending values,
    // so they can be compared index by index.
    const auto run = quarlis::testing::runPython(
        "import sys, numpy as np\n"
        "for line in open(sys.argv[1]):\n"
        "  a,b,c,d,e,f=map(float,line.split())\n"
        "  print(' '.join(repr(v) for v in np.linalg.eigvalsh(np.array([[a,b,c],[b,d,e],[c,e,f]]))))\n",
        {dir.file("cov.txt")}, "python3-numpy");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    size_t k = 0;
    for (size_t at = 0; at < run.out.size() && k < ours.size(); ++k) {
        const size_t end = run.out.find('\n', at);
        std::vector<double> ref;
        for (size_t p = at; p < end;) {
            // The last number of a row has no space after it, so the search would run into the
            // next row without the cap at `end`.
            const size_t sp = std::min(run.out.find(' ', p), end);
            ref.push_back(*parseDouble(run.out.substr(p, sp - p)));
            p = sp + 1;
        }
        at = end + 1;
        ASSERT_EQ(ref.size(), 3u);
        // Rounding errors grow with the largest eigenvalue, so a tolerance relative to a tiny one
        // would be too strict.
        const double scale = std::max({std::fabs(ref[0]), std::fabs(ref[1]), std::fabs(ref[2])});
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(ours[k][size_t(i)], ref[size_t(i)], 1e-9 * scale) << "matrix " << k << " value " << i;
    }
    // The loop also ends when the output runs out, so missing rows show up only here.
    EXPECT_EQ(k, ours.size());
}

}  // namespace
}  // namespace talvex
