// The ground-control fit against numpy's SVD fits, on coplanar control, and
// through its C entry and self-test.
#include "engine/georef/gcp_align.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <random>

#include "engine/core/io/las_writer.h"
#include "engine/interface/stores.h"
#include "talvex.h"
#include "testing/peers.h"

namespace talvex {
namespace {

using GcpAlign::Mat3;
using quarlis::testing::TempDir;

// Checks the ground-control fit from two sides: GcpAlign's C++ functions directly, and
// doduz_gcp_align with its caller-owned slot array. Targets are mostly made by rotating, scaling
// and shifting known source points, so the expected angles, scale and residuals follow from the
// input. Noisy random sets are compared with numpy instead, since noise leaves no exact answer to
// recover. Applying a fit to a cloud changes the stored projection origin, which is shared by the
// process, so the tests that apply one put CRSStore back to empty and close their clouds before
// they end.
constexpr double kPi = 3.14159265358979323846;

// Angles are in radians and multiply as Rz(yaw) Ry(pitch) Rx(roll), the order GcpFit uses for its
// degrees, so an angle passed here can be compared with the fitted one. The last element is
// cos(pitch) * cos(roll), the share of a vertical length that stays vertical.
Mat3 rotation(double yaw, double pitch, double roll) {
    const double cy = std::cos(yaw), sy = std::sin(yaw), cp = std::cos(pitch), sp = std::sin(pitch),
                 cr = std::cos(roll), sr = std::sin(roll);
    const Mat3 z{cy, -sy, 0, sy, cy, 0, 0, 0, 1}, y{cp, 0, sp, 0, 1, 0, -sp, 0, cp}, x{1, 0, 0, 0, cr, -sr, 0, sr, cr};
    return GcpAlign::matMul(z, GcpAlign::matMul(y, x));
}

// Gives scale * (r p) + t for each triple, the same mapping a GcpFit describes, so a noise-free
// fit on the result should return r, t and scale. The loop condition drops an incomplete last
// triple, and an empty input gives an empty output.
std::vector<double> transformed(const std::vector<double>& src, const Mat3& r, double scale,
                                const std::array<double, 3>& t) {
    std::vector<double> out;
    for (size_t i = 0; i + 2 < src.size(); i += 3) {
        const auto p = GcpAlign::apply(r, {src[i], src[i + 1], src[i + 2]});
        for (int c = 0; c < 3; ++c) out.push_back(scale * p[c] + t[c]);
    }
    return out;
}

// Kabsch (rigid), Umeyama (similarity) and the planar Kabsch (yaw) of each set,
// by numpy's SVD.
const char* kNumpyFits = R"(
import json, sys
import numpy as np
sets = json.load(open(sys.argv[1]))
out = []
for s in sets:
    S = np.array(s["src"]).reshape(-1, 3); D = np.array(s["dst"]).reshape(-1, 3)
    cs, cd = S.mean(0), D.mean(0)
    Sc, Dc = S - cs, D - cd
    if s["model"] == 0:
        H = Sc[:, :2].T @ Dc[:, :2]
        U, _, Vt = np.linalg.svd(H)
        d = np.sign(np.linalg.det(Vt.T @ U.T))
        R2 = Vt.T @ np.diag([1, d]) @ U.T
        R = np.eye(3); R[:2, :2] = R2
        scale = 1.0
    else:
        H = Sc.T @ Dc
        U, sv, Vt = np.linalg.svd(H)
        d = np.sign(np.linalg.det(Vt.T @ U.T))
        R = Vt.T @ np.diag([1, 1, d]) @ U.T
        scale = float(np.sum(sv * np.array([1, 1, d])) / np.sum(Sc * Sc)) if s["model"] == 2 else 1.0
    t = cd - scale * R @ cs
    out.append({"r": R.reshape(-1).tolist(), "t": t.tolist(), "scale": scale})
print(json.dumps(out))
)";

TEST(GcpFit, MatchesNumpySvdFitsOnRandomSets) {
    // The seed is fixed, so a failing set number points to the same set again on the same build.
    std::mt19937_64 rng(66);
    std::uniform_real_distribution<double> u(-1, 1);
    std::normal_distribution<double> noise(0, 0.01);
    nlohmann::json sets = nlohmann::json::array();
    std::vector<GcpFit> mine;
    for (int k = 0; k < 60; ++k) {
        // Over 60 sets the model cycles by 3 and the size by 10, so each model meets each size
        // from 3 to 12 points twice. Set 14, for example, is a similarity on 7 points.
        const int model = k % 3;
        const int n = 3 + k % 10;
        std::vector<double> src;
        for (int i = 0; i < n; ++i) {
            src.push_back(60 * u(rng));
            src.push_back(60 * u(rng));
            src.push_back(k % 4 == 0 ? 0.0 : 8 * u(rng));  // a flat site now and then
        }
        // The yaw model can only turn about the vertical, so its sets get no pitch or roll; the
        // other two are tilted by up to 0.5 rad about each axis.
        const Mat3 r = model == 0 ? rotation(kPi * u(rng), 0, 0) : rotation(kPi * u(rng), 0.5 * u(rng), 0.5 * u(rng));
        const double scale = model == 2 ? 1 + 0.01 * u(rng) : 1;
        std::vector<double> dst = transformed(src, r, scale, {500000 + 1000 * u(rng), 6700000 + 1000 * u(rng), 120});
        // With noise the points no longer match exactly, so agreement with numpy shows that the
        // same least-squares optimum is found, not just that an exact transform is recovered. On a
        // flat set the source heights still add nothing to the covariance, which leaves it at rank
        // 2.
        for (double& v : dst) v += noise(rng);
        const auto f = GcpAlign::fit(src, dst, GcpModel(model));
        // Stops the test at the first refused set, because mine and sets are later compared by
        // index and have to stay in step.
        ASSERT_TRUE(f) << k;
        mine.push_back(*f);
        sets.push_back({{"src", src}, {"dst", dst}, {"model", model}});
    }
    TempDir dir;
    quarlis::testing::writeFile(dir.file("sets.json"), sets.dump());
    const auto run = quarlis::testing::runPython(kNumpyFits, {dir.file("sets.json")}, "python3-numpy");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const nlohmann::json ref = nlohmann::json::parse(run.out);
    ASSERT_EQ(ref.size(), mine.size());
    for (size_t k = 0; k < mine.size(); ++k) {
        SCOPED_TRACE(k);
        // The translation gets a wider tolerance than the rotation: it holds northings near 6.7
        // million, where neighbouring doubles are already about 1e-9 apart, and a tiny rotation
        // error is multiplied by the source centroid.
        for (int i = 0; i < 9; ++i) EXPECT_NEAR(mine[k].r[i], ref[k]["r"][i].get<double>(), 1e-9);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(mine[k].t[i], ref[k]["t"][i].get<double>(), 1e-6);
        EXPECT_NEAR(mine[k].scale, ref[k]["scale"].get<double>(), 1e-9);
        // A determinant of +1 rules out a mirrored solution, which could fit flat control just as
        // well.
        EXPECT_NEAR(GcpAlign::det3(mine[k].r), 1, 1e-12);
    }
}

// Three control points are always coplanar: the fit must still be a
// rotation, or the applied cloud's heights are crushed.
TEST(GcpFit, CoplanarControlKeepsTheCloudUpright) {
    struct Case {
        const char* name;
        std::vector<double> src;
    };
    const Case cases[] = {
        {"three points", {0, 0, 0, 40, 5, 1.2, 12, 33, -0.7}},
        {"three points on a flat site", {0, 0, 0, 40, 5, 0, 12, 33, 0}},
        {"six points on a flat site", {0, 0, 0, 40, 5, 0, 12, 33, 0, -25, 18, 0, 7, -9, 0, 30, 30, 0}},
    };
    // A small tilt makes the expected height differ from 10: r[8] is cos(0.01) * cos(0.02), about
    // 0.99975, so the column should stand 9.9975 m high.
    const Mat3 r = rotation(0.3, 0.01, -0.02);
    for (const Case& c : cases) {
        for (int32_t model : {1, 2}) {
            SCOPED_TRACE(std::string(c.name) + " model " + std::to_string(model));
            const std::vector<double> dst = transformed(c.src, r, 1, {512345.678, 6712345.432, 118.25});
            const int32_t n = int32_t(c.src.size() / 3);
            // A column of points 10 m tall over the first control point.
            const int64_t h = CloudStore::add(PointCloud({0, 0, 0}, {0, 0, 0}, {0, 5, 10}));
            // Ten summary slots come first, then three residual components per control point.
            std::vector<double> out(10 + 3 * n);
            // The 0 after n asks for all points to be used in the fit, and the 1 before the output
            // array asks for the cloud to be transformed, which returns a new handle.
            const int64_t made = doduz_gcp_align(h, c.src.data(), dst.data(), n, 0, model, 1, out.data());
            ASSERT_GE(made, 1);
            const CloudRef cloud = CloudStore::get(made);
            // The coordinates are widened to double before they are subtracted. Taking differences
            // also cancels the translation and the stored origin, so only rotation and scale
            // remain.
            const double dx = double(cloud->x[2]) - cloud->x[0], dy = double(cloud->y[2]) - cloud->y[0],
                         dz = double(cloud->z[2]) - cloud->z[0];
            // Height and length catch different errors. A collapsed third axis makes both too
            // small, while a mirrored one keeps the length at 10 and turns dz negative.
            EXPECT_NEAR(dz, 10 * r[8], 1e-3);
            EXPECT_NEAR(std::sqrt(dx * dx + dy * dy + dz * dz), 10, 1e-3);
            EXPECT_LT(out[0], 1e-6);
            doduz_close_cloud(made);
            doduz_close_cloud(h);
        }
    }
    // The applied fits left an origin in the shared store, and a later test would otherwise start
    // with it.
    CRSStore::set(std::nullopt);
}

TEST(GcpFit, DecompositionsOfDegenerateMatrices) {
    // Rank 2: U is still a rotation and U S V^T gives the matrix back.
    const Mat3 m{3, 1, 0, 1, 2, 0, 0, 0, 0};
    // The last row and column are zero, so the third singular value vanishes and M v / s cannot
    // supply U's third column; it has to come from the first two.
    const GcpAlign::Svd3 d = GcpAlign::svd3(m);
    EXPECT_NEAR(GcpAlign::det3(d.u), 1, 1e-12);
    EXPECT_GE(d.s[0], d.s[1]);
    EXPECT_GE(d.s[1], d.s[2]);
    const Mat3 s{d.s[0], 0, 0, 0, d.s[1], 0, 0, 0, d.s[2]};
    const Mat3 back = GcpAlign::matMul(d.u, GcpAlign::matMul(s, GcpAlign::transpose3(d.v)));
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(back[i], m[i], 1e-12);
    // Equal eigenvalues keep their order; the identity needs no rotation.
    const GcpAlign::Eigen3 e = GcpAlign::jacobiEigen({2, 0, 0, 0, 2, 0, 0, 0, 2});
    // Compared exactly, since a matrix that is already diagonal must leave the starting identity
    // untouched, with no rounding and no swapped columns.
    EXPECT_EQ(e.vectors, (Mat3{1, 0, 0, 0, 1, 0, 0, 0, 1}));
}

// The four points do not share a plane, so all three axes of a rotation are fixed by them.
const std::vector<double> kSrc = {0, 0, 0, 40, 5, 1.2, 12, 33, -0.7, -25, 18, 2.5};

// Turns by degrees, unlike rotation(), and shifts to coordinates of national-grid size. That shift
// is why the applied cloud is expected on the origin 512000, 6712000.
std::vector<double> yawTargets(double deg, const std::vector<double>& src = kSrc) {
    return transformed(src, rotation(deg * kPi / 180, 0, 0), 1, {512345.678, 6712345.432, 118.25});
}

// Runs the entry without applying the fit, so success returns 0 and refusal -1. The cases cover
// the minimum point count for yaw and rigid, degenerate layouts, and the limits of n, nFit and
// model.
TEST(GcpAlignEntry, SlotTables) {
    struct Case {
        const char* name;
        std::vector<double> src, dst;
        int32_t n, nFit, model;
        int64_t result;
        std::vector<std::pair<int, double>> slots;  // expected within 1e-6
    };
    const std::vector<double> d = yawTargets(12.3);
    std::vector<double> checkMoved = d;
    // Index 9 is the x of the fourth point. With nFit 3 that point stays out of the fit, so the
    // whole 0.07 must show as its check residual: slot 9 counts one check point, slot 8 holds
    // their RMS, and its triple starts at 10 + 3 * 3 = 19.
    checkMoved[9] += 0.07;
    const std::vector<double> scaled = transformed(kSrc, rotation(0.4, 0.1, -0.05), 1.002, {10, 20, 30});
    const std::vector<double> collinear = {0, 0, 0, 1, 0, 0, 2, 0, 0};
    const Case cases[] = {
        {"two points, yaw", {0, 0, 0, 10, 0, 1}, yawTargets(30, {0, 0, 0, 10, 0, 1}), 2, 0, 0, 0, {{0, 0}, {9, 0}}},
        {"two points, rigid", {0, 0, 0, 10, 0, 1}, yawTargets(30, {0, 0, 0, 10, 0, 1}), 2, 0, 1, -1, {}},
        {"three points, rigid", {0, 0, 0, 10, 0, 1, 3, 7, 0}, yawTargets(30, {0, 0, 0, 10, 0, 1, 3, 7, 0}), 3, 0, 1, 0,
         {{0, 0}, {2, 30}}},
        {"three collinear points, rigid", collinear, {10, 10, 0, 11, 10, 0, 12, 10, 0}, 3, 0, 1, -1, {}},
        {"nFit 0", kSrc, d, 4, 0, 0, 0, {{8, 0}, {9, 0}}},
        {"nFit beyond n", kSrc, d, 4, 9, 0, 0, {{8, 0}, {9, 0}}},
        {"three fit points and a check point", kSrc, checkMoved, 4, 3, 0, 0,
         {{0, 0}, {8, 0.07}, {9, 1}, {19, 0.07}, {20, 0}, {21, 0}}},
        {"yaw of 12.3 degrees", kSrc, d, 4, 0, 0, 0, {{0, 0}, {1, 1}, {2, 12.3}, {3, 0}, {4, 0}, {5, 0}, {6, 0}}},
        {"similarity", kSrc, scaled, 4, 0, 2, 0, {{0, 0}, {1, 1.002}}},
        {"one point", {0, 0, 0}, {1, 1, 1}, 1, 0, 0, -1, {}},
        {"no points", {}, {}, 0, 0, 0, -1, {}},
        {"negative count", kSrc, d, -4, 0, 0, -1, {}},
        {"model 3", kSrc, d, 4, 0, 3, -1, {}},
        {"model -1", kSrc, d, 4, 0, -1, -1, {}},
        {"all at one place", {5, 5, 5, 5, 5, 5, 5, 5, 5}, {1, 2, 3, 1, 2, 3, 1, 2, 3}, 3, 0, 0, -1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // At least four points of room are kept because n can be 0 or -4 here, which would make
        // the size too small or negative. The -7 filling reveals which slots a call wrote.
        std::vector<double> out(10 + 3 * std::max(c.n, 4), -7.0);
        const int64_t r = doduz_gcp_align(0, c.src.empty() ? nullptr : c.src.data(),
                                          c.dst.empty() ? nullptr : c.dst.data(), c.n, c.nFit, c.model, 0, out.data());
        EXPECT_EQ(r, c.result);
        if (r < 0) {
            // A refused fit must leave the caller's array as it was, down to the last slot.
            EXPECT_EQ(out, std::vector<double>(out.size(), -7.0));
            continue;
        }
        for (auto [slot, v] : c.slots) EXPECT_NEAR(out[slot], v, 1e-6) << "slot " << slot;
        EXPECT_EQ(out[7], 0);
        if (c.model != 2) {
            // Yaw and rigid fits report a scale of exactly 1, because they do not estimate one.
            EXPECT_EQ(out[1], 1.0);
        }
    }
    // Null arrays are refused.
    double out[22];
    EXPECT_EQ(doduz_gcp_align(0, nullptr, d.data(), 4, 0, 0, 0, out), -1);
    EXPECT_EQ(doduz_gcp_align(0, kSrc.data(), d.data(), 4, 0, 0, 0, nullptr), -1);
}

TEST(GcpAlignEntry, AppliesToACloud) {
    const std::vector<double> d = yawTargets(12.3);
    // The cloud's points are the control points themselves, so the targets in d double as the
    // expected positions of the transformed cloud.
    PointCloud source({0, 40, 12, -25}, {0, 5, 33, 18}, {0, 1.2f, -0.7f, 2.5f}, {1, 2, 3, 4}, {10, 20, 30, 40},
                      {11, 21, 31, 41}, {12, 22, 32, 42});
    source.normals = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0.6f, 0.8f, 0};
    source.time = {0.1f, 0.2f, 0.3f, 0.4f};
    source.timeBase = 1.7e9;
    source.geoOffsetX = 3;
    source.epsg = 2154;
    const int64_t h = CloudStore::add(source);

    struct Case {
        const char* name;
        std::optional<CRSOrigin> before;
        double unit;
    };
    const Case cases[] = {{"no projection before", std::nullopt, 1.0},
                          {"feet kept", CRSOrigin{1000, 2000, 5, 0.3048006096012192}, 0.3048006096012192}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Sets the state before the call: a new origin replaces any earlier one, but the unit of
        // an existing projection has to survive, while 1 is used when there was none.
        CRSStore::set(c.before);
        std::vector<double> out(22);
        const int64_t made = doduz_gcp_align(h, kSrc.data(), d.data(), 4, 0, 0, 1, out.data());
        ASSERT_GE(made, 1);
        EXPECT_NE(made, h);
        EXPECT_EQ(out[5], 512000);
        EXPECT_EQ(out[6], 6712000);
        EXPECT_EQ(out[7], 0);
        const CloudRef m = CloudStore::get(made);
        ASSERT_TRUE(m);
        for (size_t i = 0; i < 4; ++i) {
            // Cloud coordinates are stored relative to the origin, so it is added back in double
            // before the comparison with the full-size target.
            EXPECT_NEAR(double(m->x[i]) + 512000, d[3 * i], 0.01);
            EXPECT_NEAR(double(m->y[i]) + 6712000, d[3 * i + 1], 0.01);
            EXPECT_NEAR(m->z[i], d[3 * i + 2], 1e-4);
        }
        // Normals turned, no scale or shift; the other attributes kept.
        const double a = 12.3 * kPi / 180;
        // The first normal starts as (1, 0, 0), so a yaw of 12.3 degrees must turn it to (cos,
        // sin, 0), about (0.977, 0.213, 0). A translation applied by mistake would throw it far
        // off.
        EXPECT_NEAR(m->normals[0], std::cos(a), 1e-6);
        EXPECT_NEAR(m->normals[1], std::sin(a), 1e-6);
        EXPECT_NEAR(m->normals[8], 1, 1e-6);
        EXPECT_EQ(m->intensity, source.intensity);
        EXPECT_EQ(m->blue, source.blue);
        EXPECT_EQ(m->time, source.time);
        EXPECT_EQ(m->timeBase, source.timeBase);
        EXPECT_EQ(m->geoOffsetX, 3);
        EXPECT_EQ(m->epsg, 2154);
        // The result is a separate cloud; the source behind h must keep its coordinates, as the
        // next case aligns it again.
        EXPECT_EQ(CloudStore::get(h)->x, source.x);
        double info[4];
        ASSERT_EQ(doduz_crs_info(info), 1);
        EXPECT_EQ(std::vector<double>(info, info + 4), (std::vector<double>{1, 512000, 6712000, c.unit}));
        // The LAS writer places the new cloud on the origin; a projection
        // would take its coordinates for local metres.
        EXPECT_EQ(projectedBinding().handle, made);
        // With a georeference stored, its absence cannot be what makes the projection return -1.
        // It is cleared afterwards so the next case starts without one.
        GeoStore::set(Georeference::Info{});
        EXPECT_EQ(doduz_project_crs(made, 0, 6378137, 298.257223563, 3, 0, 0.9996, 0, 500000, 0, 1), -1);
        GeoStore::set(std::nullopt);
        doduz_close_cloud(made);
    }

    // Unknown or empty clouds: -1 with the fit written and no origin.
    const int64_t empty = CloudStore::add(PointCloud());
    // The fit itself succeeds for both targets, so the yaw is reported even though nothing could
    // be transformed, and slots 5 and 6 stay 0 because no origin was chosen.
    for (int64_t target : {empty, h + 100000}) {
        std::vector<double> out(22, -7.0);
        EXPECT_EQ(doduz_gcp_align(target, kSrc.data(), d.data(), 4, 0, 0, 1, out.data()), -1);
        EXPECT_NEAR(out[2], 12.3, 1e-9);
        EXPECT_EQ(out[5], 0);
        EXPECT_EQ(out[6], 0);
    }
    doduz_close_cloud(empty);
    doduz_close_cloud(h);
    CRSStore::set(std::nullopt);
}

TEST(GcpSelfTest, PassesAndLeavesTheUserState) {
    // Run once with no projection and once with one, as the self-test has to restore either state.
    for (const std::optional<CRSOrigin>& before :
         {std::optional<CRSOrigin>(), std::optional<CRSOrigin>(CRSOrigin{700000, 6600000, 0, 1})}) {
        CRSStore::set(before);
        const int64_t mine = CloudStore::add(PointCloud({1}, {2}, {3}));
        bindProjectedCloud(mine);
        // Both arrays start with the same filling, so they also compare equal if a query without
        // an origin writes nothing.
        double info[4] = {-1, -1, -1, -1}, infoAfter[4] = {-1, -1, -1, -1};
        const int32_t had = doduz_crs_info(info);
        double out[6] = {};
        EXPECT_EQ(doduz_gcp_selftest(out), 1);
        EXPECT_LT(out[0], 1e-6);
        EXPECT_NEAR(out[1], 0.0216, 5e-4);
        EXPECT_NEAR(out[2], 12.3, 1e-6);
        EXPECT_NEAR(out[3], 1.002, 1e-9);
        EXPECT_LT(out[4], 0.001);
        EXPECT_NEAR(out[5], 0.07, 1e-6);
        EXPECT_EQ(doduz_crs_info(infoAfter), had);
        EXPECT_EQ(std::vector<double>(info, info + 4), std::vector<double>(infoAfter, infoAfter + 4));
        // The binding names the user's cloud only while an origin is set; without one it reads 0,
        // although bindProjectedCloud was called in both runs.
        EXPECT_EQ(projectedBinding().handle, before ? mine : 0);
        // The two clouds it made are closed.
        const int64_t next = CloudStore::add(PointCloud());
        // Handles are handed out in sequence, so the two just before next belong to the clouds the
        // self-test made, and neither may still resolve.
        EXPECT_FALSE(CloudStore::get(next - 1));
        EXPECT_FALSE(CloudStore::get(next - 2));
        doduz_close_cloud(next);
        doduz_close_cloud(mine);
    }
    CRSStore::set(std::nullopt);
}

}  // namespace
}  // namespace talvex
