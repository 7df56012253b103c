/*
 * Checks the point projection two ways: against a slow reference that computes the same frame one
 * point at a time, and against small hand-worked inputs. The frame tests create a projector
 * through the C interface, attach optional per-point arrays, run a frame and free the handle;
 * runFrame gathers the outputs into a Frame that can be compared whole. The reference keeps points
 * in input order within each bucket, so the comparison covers point order as well as positions,
 * counts and colour sums. A last test takes projectToScreen alone and repeats its arithmetic step
 * by step, down to the last bit.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <vector>

#include "engine/core/common/parallel.h"
#include "engine/core/projector/screen_projection.h"
#include "talvex.h"

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// One frame's outputs: ret is the number of drawn points or a negative failure value, xy holds two
// floats per point, counts one entry per bucket and sums three.
struct Frame {
    int64_t ret = 0;
    std::vector<float> xy;
    std::vector<int32_t> counts;
    std::vector<double> sums;
    bool operator==(const Frame& o) const {
        // Bitwise, so that NaN-free outputs must match exactly.
        return ret == o.ret && xy.size() == o.xy.size() &&
               std::memcmp(xy.data(), o.xy.data(), xy.size() * sizeof(float)) == 0 &&
               counts == o.counts && sums == o.sums;
    }
};

// Settings for one call. vp has no default and must be given 16 values before use. The band limits
// of 2, 5 and 12 are compared with clip w, and 28 buckets fit the height and intensity classes 0
// to 27 without bands.
struct Params {
    std::vector<double> vp;
    float w = 1920, h = 1080;
    int32_t stride = 1, mode = 0, classes = 0;
    float q1 = 2, q2 = 5, q3 = 12, zmin = 0, zspan = 0, splatCull = 0;
    int32_t nb = 28;
};

// Output buffers are pre-filled with garbage so that every value the frame
// must write is seen to be written.
Frame runFrame(int64_t proj, int64_t n, const Params& p) {
    // The buffers hold room for every point, since no more than n can be drawn.
    Frame f;
    f.xy.assign(size_t(2 * n + 2), -777.0f);
    f.counts.assign(size_t(std::max(p.nb, 0)), -9);
    f.sums.assign(3 * size_t(std::max(p.nb, 0)), -5.0);
    f.ret = doduz_proj_frame(proj, p.vp.data(), p.w, p.h, p.stride, p.mode, p.classes, p.q1, p.q2,
                             p.q3, p.zmin, p.zspan, p.splatCull, f.xy.data(), f.counts.data(),
                             f.sums.data(), p.nb);
    // Cuts off the garbage past the drawn points, which would otherwise make equal frames differ.
    // A return of -1 leaves no positions.
    f.xy.resize(size_t(std::max<int64_t>(f.ret, 0) * 2));
    return f;
}

// ---- Plain single-threaded reference, written from the public behaviour ----

struct Cloud {
    // An empty inten, alive or opacity means the cloud has no such data, which is not the same as
    // an array of zeros.
    std::vector<float> xyz;
    std::vector<uint8_t> rgb, inten, alive;
    std::vector<float> opacity;
    int64_t n() const { return int64_t(xyz.size() / 3); }
};

Frame referenceFrame(const Cloud& c, const Params& p) {
    float vp[16];
    // Narrowed to float before any arithmetic; computing in double would round differently and
    // break the bitwise comparison.
    for (int k = 0; k < 16; ++k) vp[k] = float(p.vp[k]);
    const int64_t step = std::max(p.stride, 1);
    // A span near zero counts as 1, which avoids the division by zero: with zmin 0 and zspan 0, z
    // = 0.5 gives 0.5 * 27 = 13.5, so class 13.
    const float inv = std::fabs(p.zspan) < 1e-6f ? 1.0f : 1.0f / p.zspan;
    std::vector<std::vector<float>> buckets(size_t(p.nb));
    Frame f;
    f.counts.assign(size_t(p.nb), 0);
    f.sums.assign(3 * size_t(p.nb), 0.0);
    for (int64_t i = 0; i < c.n(); i += step) {
        if (!c.alive.empty() && c.alive[size_t(i)] == 0) continue;
        // An opacity equal to the limit is kept, and a limit of 0 turns the cull off.
        if (p.splatCull > 0 && !c.opacity.empty() && p.splatCull > c.opacity[size_t(i)]) continue;
        const float x = c.xyz[size_t(3 * i)], y = c.xyz[size_t(3 * i + 1)], z = c.xyz[size_t(3 * i + 2)];
        // Clip w, summed in the order x, y, z, offset. Float addition is not associative, so
        // another order could change the last bit.
        float d = vp[3] * x;
        d = d + vp[7] * y;
        d = d + vp[11] * z;
        d = d + vp[15];
        // Drops points on or behind the camera plane. A NaN w passes this comparison and is caught
        // by the NaN check on the screen position.
        if (d <= 1e-5f) continue;
        float cx = vp[0] * x;
        cx = cx + vp[4] * y;
        cx = cx + vp[8] * z;
        cx = cx + vp[12];
        float cy = vp[1] * x;
        cy = cy + vp[5] * y;
        cy = cy + vp[9] * z;
        cy = cy + vp[13];
        float sx = cx / d;
        sx = (sx + 1.0f) * 0.5f;
        sx = sx * p.w;
        float sy = cy / d;
        // Flipped against x, because ndc y points up while screen y grows downwards.
        sy = (1.0f - sy) * 0.5f;
        sy = sy * p.h;
        // Must stand apart from the margin test: comparisons with NaN are false, so such a point
        // would pass all four limits.
        if (std::isnan(sx) || std::isnan(sy)) continue;
        // Points exactly 50 pixels outside are still drawn. On a 100 pixel wide screen x = -2
        // lands at -50 and stays, while x = -2.01 lands at -50.5 and goes.
        if (sx < -50 || sx > p.w + 50.0f || sy < -50 || sy > p.h + 50.0f) continue;
        int c0 = 0;
        const uint8_t* col = &c.rgb[size_t(3 * i)];
        if (p.mode == 3) {
            // Eight levels per channel make 512 classes. White gives 7 * 64 + 7 * 8 + 7 = 511, and
            // (0, 0, 32) gives 1.
            c0 = (col[0] / 32) * 64 + (col[1] / 32) * 8 + col[2] / 32;
        } else if (p.mode == 2) {
            // Integer scaling of 0..255 to 0..27: 255 * 222075 / 2097152 is just over 27, and 128
            // gives 13.55, cut to 13. Without intensities each point takes the middle class 13.
            c0 = c.inten.empty() ? 13 : int((int64_t(c.inten[size_t(i)]) * 222075) / 2097152);
        } else if (p.mode == 1) {
            const float t = (z - p.zmin) * inv * 27.0f;
            const float tr = std::trunc(t);
            // NaN and out-of-range values are sorted out before the conversion, since converting
            // them to int is undefined.
            c0 = std::isnan(t) ? 0 : tr < 0 ? 0 : tr > 26 ? 27 : int(tr);
        }
        int bucket = c0;
        // Four consecutive buckets per class, nearest first; a depth equal to a limit belongs to
        // the farther band. Class 13 at depth 3 gives 13 * 4 + 1 = 53.
        if (p.classes) bucket = c0 * 4 + (d < p.q1 ? 0 : d < p.q2 ? 1 : d < p.q3 ? 2 : 3);
        // Classes beyond the last bucket share it, so white with 28 buckets lands in 27.
        bucket = std::min(bucket, p.nb - 1);
        buckets[size_t(bucket)].push_back(sx);
        buckets[size_t(bucket)].push_back(sy);
        ++f.counts[size_t(bucket)];
        if (p.mode == 3)
            for (int k = 0; k < 3; ++k) f.sums[size_t(3 * bucket + k)] += col[k];
    }
    // Joins the buckets in index order, so a reader finds a bucket's start by adding up the counts
    // before it.
    for (const auto& b : buckets) f.xy.insert(f.xy.end(), b.begin(), b.end());
    f.ret = int64_t(f.xy.size() / 2);
    return f;
}

// A perspective camera inside the cloud, column-major like the viewer's.
std::vector<double> perspectiveLookAt(const double eye[3], const double at[3], double fovyDeg,
                                      double aspect) {
    // Scales to length 1 in place. A zero vector would divide by zero, so the view direction must
    // not be parallel to the z axis used as up.
    auto norm = [](double v[3]) {
        const double l = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        for (int k = 0; k < 3; ++k) v[k] /= l;
    };
    double f[3] = {at[0] - eye[0], at[1] - eye[1], at[2] - eye[2]};
    norm(f);
    double up[3] = {0, 0, 1};
    double s[3] = {f[1] * up[2] - f[2] * up[1], f[2] * up[0] - f[0] * up[2], f[0] * up[1] - f[1] * up[0]};
    norm(s);
    const double u[3] = {s[1] * f[2] - s[2] * f[1], s[2] * f[0] - s[0] * f[2], s[0] * f[1] - s[1] * f[0]};
    double view[4][4] = {{s[0], s[1], s[2], 0}, {u[0], u[1], u[2], 0}, {-f[0], -f[1], -f[2], 0}, {0, 0, 0, 1}};
    for (int r = 0; r < 3; ++r) view[r][3] = -(view[r][0] * eye[0] + view[r][1] * eye[1] + view[r][2] * eye[2]);
    // fovyDeg * pi / 360 is half the angle in radians: 70 degrees gives 1 / tan(35°), about 1.43.
    const double t = 1.0 / std::tan(fovyDeg * M_PI / 360.0), zn = 0.1, zf = 100;
    const double proj[4][4] = {{t / aspect, 0, 0, 0},
                               {0, t, 0, 0},
                               {0, 0, (zf + zn) / (zn - zf), 2 * zf * zn / (zn - zf)},
                               {0, 0, -1, 0}};
    // Row r, column c goes to 4 * c + r, so clip w reads entries 3, 7, 11 and 15. The projection's
    // last row makes it the distance ahead of the eye.
    std::vector<double> vp(16);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) {
            double v = 0;
            for (int k = 0; k < 4; ++k) v += proj[r][k] * view[k][c];
            vp[size_t(4 * c + r)] = v;
        }
    return vp;
}

// The fixed seed repeats the same cloud on each run. About one point in ten is masked out, and the
// NaN moves between coordinates: point 5 gets it in z, 1002 in x, 1999 in y.
Cloud randomCloud(int64_t n) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> pos(-20, 20), unit(0, 1);
    Cloud c;
    for (int64_t i = 0; i < n; ++i) {
        for (int k = 0; k < 3; ++k) c.xyz.push_back(pos(rng));
        for (int k = 0; k < 3; ++k) c.rgb.push_back(uint8_t(rng()));
        c.inten.push_back(uint8_t(rng()));
        c.alive.push_back(rng() % 10 == 0 ? 0 : 1);
        c.opacity.push_back(unit(rng));
    }
    // Points that are not numbers are never drawn.
    for (int64_t i = 5; i < n; i += 997) c.xyz[size_t(3 * i + (i % 3))] = kNaN;
    return c;
}

// The destructor also runs when a failed ASSERT returns early, so a forced worker count does not
// reach later tests.
struct WorkerCountGuard {
    ~WorkerCountGuard() { talvex::setProcessorCountForTesting(0); }
};

TEST(PointProjector, SameOutputForEveryWorkerCountAsPlainReference) {
    WorkerCountGuard restore;
    Cloud cloud = randomCloud(120'000);  // well above the inline threshold
    const int64_t proj = doduz_proj_create(cloud.xyz.data(), cloud.rgb.data(), cloud.n());
    ASSERT_GT(proj, 0);
    doduz_proj_set_alive(proj, cloud.alive.data());
    doduz_proj_set_opacity(proj, cloud.opacity.data());
    const double eye[3] = {1, 2, 1.5}, at[3] = {10, 5, 0};
    const std::vector<double> vp = perspectiveLookAt(eye, at, 70, 1920.0 / 1080.0);

    struct Case {
        const char* name;
        int32_t mode, classes, stride, nb;
        float splatCull;
        bool intensity;
    };
    // 112 is 28 classes in four bands, 512 and 2048 the colour classes without and with bands. 300
    // makes classes 299 to 511 share the last bucket, and mode 9 puts every drawn point in class
    // 0.
    const Case cases[] = {
        {"single", 0, 0, 1, 28, 0, true},
        {"single bands", 0, 1, 1, 112, 0, true},
        {"height", 1, 0, 1, 28, 0.2f, true},
        {"height bands stride 3", 1, 1, 3, 112, 0, true},
        {"intensity", 2, 0, 1, 28, 0, true},
        {"intensity bands culled", 2, 1, 1, 112, 0.5f, true},
        {"no intensity bands", 2, 1, 2, 112, 0, false},
        {"colour", 3, 0, 1, 512, 0, true},
        {"colour bands stride 7", 3, 1, 7, 2048, 0.3f, true},
        {"colour clamped buckets", 3, 1, 1, 300, 0, true},
        {"unknown mode", 9, 0, 1, 28, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The handle is shared by all cases, so intensity is set or removed each time and the
        // reference's copy is cleared to match.
        doduz_proj_set_intensity(proj, c.intensity ? cloud.inten.data() : nullptr);
        Cloud ref = cloud;
        if (!c.intensity) ref.inten.clear();
        Params p;
        p.vp = vp;
        p.mode = c.mode;
        p.classes = c.classes;
        p.stride = c.stride;
        p.nb = c.nb;
        p.splatCull = c.splatCull;
        p.zmin = -20;
        p.zspan = 40;
        const Frame expected = referenceFrame(ref, p);
        // Guards against a camera that sees almost nothing, where equal frames would prove little.
        ASSERT_GT(expected.ret, 1000);
        for (int workers : {1, 2, 8, 16}) {
            SCOPED_TRACE(workers);
            // The frame call takes no worker count, so it is set here before each run.
            talvex::setProcessorCountForTesting(workers);
            EXPECT_TRUE(runFrame(proj, cloud.n(), p) == expected);
        }
    }
    doduz_proj_free(proj);
}

// A camera whose clip w is the point's z and whose x maps straight to ndc.
std::vector<double> depthCamera() {
    // Points with x = y = 0 land at the screen centre for any z above the limit, which leaves z
    // free to choose the depth.
    std::vector<double> vp(16, 0.0);
    vp[0] = 1;   // row 0: x
    vp[5] = 1;   // row 1: y
    vp[11] = 1;  // row 3: z
    return vp;
}

// A camera with clip w fixed at 1: ndc = (x, y).
std::vector<double> flatCamera() {
    // z affects neither position nor depth here, so the height cases can use any number for it.
    std::vector<double> vp(16, 0.0);
    vp[0] = 1;
    vp[5] = 1;
    vp[15] = 1;
    return vp;
}

TEST(PointProjector, EdgeCases) {
    struct Pt {
        float x, y, z;
        uint8_t r = 0, g = 0, b = 0, i = 0;
    };
    // The smallest float above the limit; of this and 1e-5f itself only this one is drawn.
    const float justAbove = std::nextafter(1e-5f, 1.0f);
    struct Case {
        const char* name;
        std::vector<Pt> pts;
        bool intensity;
        std::vector<double> vp;
        int32_t mode, classes, nb;
        // Worked heights with zmin 0 and zspan 1: 0.98 * 27 = 26.46 gives class 26, 1 gives 27 and
        // -0.5 is raised to 0. A NaN zmin sends every point to class 0.
        float zmin, zspan;
        std::map<int, int> counts;  // bucket -> points
    };
    const Case cases[] = {
        {"on the camera plane", {{0, 0, 1e-5f}, {0, 0, justAbove}}, false, depthCamera(), 0, 0, 28, 0, 0, {{0, 1}}},
        {"50 px margin", {{-2, 0, 1}, {-2.01f, 0, 1}, {2, 0, 1}, {2.02f, 0, 1}, {0, 2, 1}, {0, -2.02f, 1}},
         false, flatCamera(), 0, 0, 28, 0, 0, {{0, 3}}},
        {"height with zero span", {{0, 0, 1}, {0, 0, 0.5f}, {0, 0, 7}, {0, 0, -3}, {0, 0, kNaN}},
         false, flatCamera(), 1, 0, 28, 0, 0, {{27, 2}, {13, 1}, {0, 1}}},
        {"height bounds", {{0, 0, 0.98f}, {0, 0, 1}, {0, 0, -0.5f}}, false, flatCamera(), 1, 0, 28, 0, 1,
         {{26, 1}, {27, 1}, {0, 1}}},
        {"height from a lowest z that is not a number", {{0, 0, 0.5f}, {0, 0, 3}}, false, flatCamera(), 1, 0,
         28, kNaN, 1, {{0, 2}}},
        {"intensity", {{0, 0, 0, 0, 0, 0, 255}, {0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 128}}, true,
         flatCamera(), 2, 0, 28, 0, 0, {{27, 1}, {0, 1}, {13, 1}}},
        {"no intensity, banded", {{0, 0, 1}, {0, 0, 3}, {0, 0, 30}}, false, depthCamera(), 2, 1, 112, 0, 0,
         {{13 * 4, 1}, {13 * 4 + 1, 1}, {13 * 4 + 3, 1}}},
        {"white clamped into 28 buckets", {{0, 0, 0, 255, 255, 255}, {0, 0, 0, 0, 0, 32}}, false,
         flatCamera(), 3, 0, 28, 0, 0, {{27, 1}, {1, 1}}},
        {"white among 512", {{0, 0, 0, 255, 255, 255}}, false, flatCamera(), 3, 0, 512, 0, 0, {{511, 1}}},
        {"depth bands", {{0, 0, 1.9f}, {0, 0, 2}, {0, 0, 4.9f}, {0, 0, 5}, {0, 0, 11}, {0, 0, 12}, {0, 0, 99}},
         false, depthCamera(), 0, 1, 112, 0, 0, {{0, 1}, {1, 2}, {2, 2}, {3, 2}}},
        {"more buckets than any point uses", {{0, 0, 0, 255, 255, 255}}, false, flatCamera(), 3, 1, 5000, 0, 0,
         {{511 * 4, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> xyz;
        std::vector<uint8_t> rgb, inten;
        for (const Pt& p : c.pts) {
            xyz.insert(xyz.end(), {p.x, p.y, p.z});
            rgb.insert(rgb.end(), {p.r, p.g, p.b});
            inten.push_back(p.i);
        }
        const int64_t n = int64_t(c.pts.size());
        const int64_t proj = doduz_proj_create(xyz.data(), rgb.data(), n);
        // Attached only on request, because even zeros would select class 0 instead of the 13 used
        // without intensity.
        if (c.intensity) doduz_proj_set_intensity(proj, inten.data());
        Params p;
        p.vp = c.vp;
        p.w = 100;
        p.h = 100;
        p.mode = c.mode;
        p.classes = c.classes;
        p.nb = c.nb;
        p.zmin = c.zmin;
        p.zspan = c.zspan;
        // Every depth band limit is in clip w; the flat camera puts all at w = 1.
        const Frame f = runFrame(proj, n, p);
        // Buckets the case does not list must hold 0, not the garbage they were filled with.
        std::vector<int32_t> expected(size_t(c.nb), 0);
        int64_t total = 0;
        for (auto [b, k] : c.counts) {
            expected[size_t(b)] = k;
            total += k;
        }
        EXPECT_EQ(f.ret, total);
        EXPECT_EQ(f.counts, expected);
        // Outside colour mode the sums must still be written, as zeros.
        if (c.mode != 3) {
            EXPECT_EQ(f.sums, std::vector<double>(3 * size_t(c.nb), 0.0));
        }
        doduz_proj_free(proj);
    }
}

TEST(PointProjector, StrideMasksSumsAndHandles) {
    // Ten points in a row on the flat camera: x = -1 + 0.2 k lands at sx = 10 k.
    std::vector<float> xyz;
    std::vector<uint8_t> rgb;
    for (int k = 0; k < 10; ++k) {
        xyz.insert(xyz.end(), {-1.0f + 0.2f * float(k), 0, 0});
        rgb.insert(rgb.end(), {uint8_t(10 * k), 1, 2});
    }
    const int64_t proj = doduz_proj_create(xyz.data(), rgb.data(), 10);
    ASSERT_GT(proj, 0);
    Params p;
    p.vp = flatCamera();
    p.w = 100;
    p.h = 100;
    p.stride = 3;
    Frame f = runFrame(proj, 10, p);
    ASSERT_EQ(f.ret, 4);
    std::vector<float> xs;
    // 0.2f is not exact, so positions are rounded before comparing. Stride 3 takes points 0, 3, 6
    // and 9.
    for (size_t k = 0; k < 4; ++k) xs.push_back(std::round(f.xy[2 * k]));
    EXPECT_EQ(xs, (std::vector<float>{0, 30, 60, 90}));
    EXPECT_EQ(f.xy[1], 50.0f);

    // Colour sums of one class; the keep mask and the opacity cull drop points.
    p.stride = 1;
    p.mode = 3;
    p.nb = 512;
    p.splatCull = 0.5f;
    std::vector<uint8_t> alive(10, 1);
    alive[1] = 0;
    std::vector<float> opacity(10, 0.5f);  // equal to the cull limit: kept
    opacity[2] = 0.49f;
    doduz_proj_set_alive(proj, alive.data());
    doduz_proj_set_opacity(proj, opacity.data());
    f = runFrame(proj, 10, p);
    EXPECT_EQ(f.ret, 8);
    // Red 0..90 in steps of 10 falls in classes (r>>5)*64: 0..30 -> 0; 40..60 -> 64; 70..90 -> 128.
    EXPECT_EQ(f.counts[0], 2);  // points 1 and 2 dropped
    EXPECT_EQ(f.counts[64], 3);
    EXPECT_EQ(f.counts[128], 3);
    // The sums add the raw colour bytes, not the class levels.
    EXPECT_EQ(f.sums[3 * 64], 40.0 + 50 + 60);
    EXPECT_EQ(f.sums[3 * 64 + 1], 3.0);
    EXPECT_EQ(f.sums[3 * 64 + 2], 6.0);
    EXPECT_EQ(f.sums[3 * 128], 70.0 + 80 + 90);
    // Removing the mask and the opacities brings every point back.
    doduz_proj_set_alive(proj, nullptr);
    // The cull limit is still 0.5 in p, so getting all ten points back shows it does nothing
    // without opacities.
    doduz_proj_set_opacity(proj, nullptr);
    EXPECT_EQ(runFrame(proj, 10, p).ret, 10);

    // nb <= 0: 0 and nothing written.
    std::vector<int32_t> counts(4, -9);
    std::vector<double> sums(12, -5);
    std::vector<float> out(20, -7);
    EXPECT_EQ(doduz_proj_frame(proj, p.vp.data(), 100, 100, 1, 0, 0, 1, 2, 3, 0, 0, 0, out.data(),
                               counts.data(), sums.data(), 0),
              0);
    EXPECT_EQ(counts[0], -9);
    EXPECT_EQ(out[0], -7);

    // Handles: 0 for nothing, never reused, -1 and no effect once freed.
    EXPECT_EQ(doduz_proj_create(xyz.data(), rgb.data(), 0), 0);
    EXPECT_EQ(doduz_proj_create(xyz.data(), rgb.data(), -3), 0);
    const int64_t second = doduz_proj_create(xyz.data(), rgb.data(), 10);
    EXPECT_GT(second, proj);
    doduz_proj_free(proj);
    doduz_proj_free(proj);
    // A setter on a freed handle must do nothing; the frame on second afterwards shows that the
    // other projector still draws all its points.
    doduz_proj_set_intensity(proj, rgb.data());
    EXPECT_EQ(runFrame(proj, 10, p).ret, -1);
    EXPECT_EQ(runFrame(second, 10, p).ret, 10);
    doduz_proj_free(second);
    EXPECT_EQ(runFrame(0, 10, p).ret, -1);
}

TEST(ScreenProjection, PlainFloatStepsInTheFixedOrder) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-3, 3);
    int inFront = 0;
    for (int k = 0; k < 20000; ++k) {
        float vp[16];
        for (float& v : vp) v = u(rng);
        const float x = u(rng) * 10, y = u(rng) * 10, z = u(rng) * 10, W = 1920, H = 1080;
        const talvex::ScreenPoint s = talvex::projectToScreen(vp, W, H, x, y, z);
        // Without the store, a multiply and the add after it could be fused into one operation
        // with a single rounding, changing the last bit.
        volatile float t;  // forces each step to round to a float
        t = vp[3] * x; float d = t; t = vp[7] * y; d = d + t; t = vp[11] * z; d = d + t; d = d + vp[15];
        ASSERT_EQ(s.inFront, d > 1e-5f);
        // Positions are compared only for points in front of the camera.
        if (!s.inFront) continue;
        ++inFront;
        t = vp[0] * x; float cx = t; t = vp[4] * y; cx = cx + t; t = vp[8] * z; cx = cx + t; cx = cx + vp[12];
        t = vp[1] * x; float cy = t; t = vp[5] * y; cy = cy + t; t = vp[9] * z; cy = cy + t; cy = cy + vp[13];
        t = cx / d; t = t + 1.0f; t = t * 0.5f; const float sx = t * W;
        t = cy / d; t = 1.0f - t; t = t * 0.5f; const float sy = t * H;
        ASSERT_EQ(std::memcmp(&s.sx, &sx, 4), 0) << k;
        ASSERT_EQ(std::memcmp(&s.sy, &sy, 4), 0) << k;
    }
    // Makes sure the bitwise checks ran on a good share of the 20000 samples.
    EXPECT_GT(inFront, 5000);
}

}  // namespace
