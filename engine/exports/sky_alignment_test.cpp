#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "engine/core/io/jpeg_codec.h"
#include "engine/exports/station_tour.h"

namespace {

namespace ST = talvex::StationTour;
using talvex::Mat3;
using talvex::PointCloud;
using talvex::Vec3;

constexpr double kPi = std::numbers::pi;
double rad(double deg) { return deg * kPi / 180; }
double deg(double rad) { return rad * 180 / kPi; }

// A level camera looking along heading psi (x right, y down, z forward).
Mat3 levelCamera(double psi) {
    return Mat3({std::sin(psi), -std::cos(psi), 0}, {0, 0, -1}, {std::cos(psi), std::sin(psi), 0});
}

struct Box {
    Vec3 lo, hi;
};

// An outdoor station: a ring of buildings of varied heights around it, with
// open sky above them. Every azimuth meets a building.
struct Outdoor {
    std::vector<Box> boxes;
    Vec3 centre{1.0, 2.0, 1.6};

    Outdoor() {
        for (int k = 0; k < 18; ++k) {
            const double az = rad(20.0 * k + 3), d = 11 + 9 * std::fmod(k * 0.37, 1.0);
            const double h = 3 + 11 * std::fmod(k * 0.618, 1.0), half = 0.25 * d;
            const Vec3 c{centre.x + d * std::cos(az), centre.y + d * std::sin(az), 0};
            boxes.push_back({{c.x - half, c.y - half, 0}, {c.x + half, c.y + half, h}});
        }
    }

    // Distance along the ray to the nearest building, +inf when the ray meets none.
    double hit(const Vec3& o, const Vec3& dir) const {
        double best = std::numeric_limits<double>::infinity();
        for (const Box& b : boxes) {
            double t0 = 0, t1 = best;
            for (int a = 0; a < 3; ++a) {
                const double inv = 1.0 / dir[a];
                double ta = (b.lo[a] - o[a]) * inv, tb = (b.hi[a] - o[a]) * inv;
                if (ta > tb) std::swap(ta, tb);
                t0 = std::max(t0, ta);
                t1 = std::min(t1, tb);
            }
            if (t0 <= t1) best = t0;
        }
        return best;
    }

    // Points every `step` metres on the buildings' walls and roofs.
    PointCloud cloud(double step = 0.08) const {
        PointCloud c;
        auto put = [&c](double x, double y, double z) {
            c.x.push_back(float(x));
            c.y.push_back(float(y));
            c.z.push_back(float(z));
        };
        for (const Box& b : boxes) {
            const int nx = int((b.hi.x - b.lo.x) / step), ny = int((b.hi.y - b.lo.y) / step),
                      nz = int((b.hi.z - b.lo.z) / step);
            for (int i = 0; i <= nx; ++i)
                for (int k = 0; k <= nz; ++k) {
                    put(b.lo.x + i * step, b.lo.y, b.lo.z + k * step);
                    put(b.lo.x + i * step, b.hi.y, b.lo.z + k * step);
                }
            for (int j = 0; j <= ny; ++j)
                for (int k = 0; k <= nz; ++k) {
                    put(b.lo.x, b.lo.y + j * step, b.lo.z + k * step);
                    put(b.hi.x, b.lo.y + j * step, b.lo.z + k * step);
                }
            for (int i = 0; i <= nx; ++i)
                for (int j = 0; j <= ny; ++j) put(b.lo.x + i * step, b.lo.y + j * step, b.hi.z);
        }
        return c;
    }

    // The equirectangular photo taken by camera c2w at the centre: column
    // (atan2(x, z) / 2 pi + 0.5) W, row (asin(y / d) / pi + 0.5) H.
    std::string photo(const Mat3& c2w, int w = 2048, int h = 1024) const {
        std::vector<uint8_t> rgb(size_t(w) * h * 3);
        for (int r = 0; r < h; ++r)
            for (int col = 0; col < w; ++col) {
                const double az = ((col + 0.5) / w - 0.5) * 2 * kPi, el = ((r + 0.5) / h - 0.5) * kPi;
                const Vec3 dir = c2w.apply({std::cos(el) * std::sin(az), std::sin(el), std::cos(el) * std::cos(az)});
                uint8_t* p = &rgb[(size_t(r) * w + col) * 3];
                if (std::isfinite(hit(centre, dir))) {
                    p[0] = 105, p[1] = 88, p[2] = 72;  // walls
                } else if (dir.z < 0) {
                    p[0] = 70, p[1] = 96, p[2] = 52;   // grass
                } else {
                    p[0] = 120, p[1] = 170, p[2] = uint8_t(215 + 30 * dir.z);  // sky, bluer up high
                }
            }
        return talvex::encodeJpeg(w, h, rgb.data(), 92);
    }
};

std::span<const uint8_t> bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

struct Aligned {
    Mat3 result;
    std::string log;
};

Aligned align(const Mat3& start, const Vec3& centre, const std::string& jpeg, const PointCloud& cloud, int station = 4) {
    ::testing::internal::CaptureStderr();
    Aligned r;
    r.result = ST::alignStation(start, centre, bytes(jpeg), cloud, station);
    r.log = ::testing::internal::GetCapturedStderr();
    return r;
}

// Heading error (degrees) between two cameras' forward axes seen from above,
// and tilt error (degrees) between their down axes.
double headingError(const Mat3& a, const Mat3& b) {
    return deg(std::remainder(std::atan2(a.c2.y, a.c2.x) - std::atan2(b.c2.y, b.c2.x), 2 * kPi));
}
double tiltError(const Mat3& a, const Mat3& b) { return deg(std::acos(std::clamp(talvex::dot(a.c1, b.c1), -1.0, 1.0))); }

TEST(SkyAlignment, CorrectsHeadingAndTiltOutdoors) {
    const Outdoor scene;
    const PointCloud cloud = scene.cloud();
    struct Case {
        const char* name;
        double trueHeadingDeg;
        double headingOffDeg;
        Vec3 tiltOffDeg;  // pitch, 0, roll
        double tiltWithinDeg;
    };
    const Case cases[] = {
        {"7 degrees right, 2 degrees of roll", 200, -7, {0, 0, -2}, 0.3},
        {"7 degrees left, 2 degrees of mixed tilt", 115, 7, {1.2, 0, 1.6}, 0.3},
        // The tilt is taken after the heading: once the heading is put right it
        // leaves a roll of 0.25 degrees, whose sign the median disagreement (in
        // steps of 0.35 degrees, a row) cannot tell; the first candidate stays.
        {"7 degrees left, 2 degrees of pitch", 30, 7, {2, 0, 0}, 0.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Mat3 truth = levelCamera(rad(c.trueHeadingDeg));
        const Mat3 start = truth.mul(talvex::expSO3({0, rad(c.headingOffDeg), 0}))
                               .mul(talvex::expSO3({rad(c.tiltOffDeg.x), 0, rad(c.tiltOffDeg.z)}));
        ASSERT_NEAR(std::fabs(headingError(start, truth)), 7, 0.1);
        ASSERT_NEAR(tiltError(start, truth), 2, 0.01);
        const Aligned r = align(start, scene.centre, scene.photo(truth), cloud);
        EXPECT_LE(std::fabs(headingError(r.result, truth)), 0.5) << r.log;
        EXPECT_LE(tiltError(r.result, truth), c.tiltWithinDeg) << r.log;
        EXPECT_EQ(r.log.rfind("visite : station 4 — ciel ", 0), 0u) << r.log;
        std::printf("%s: heading off %.2f°, tilt off %.2f°\n  %s", c.name, headingError(r.result, truth),
                    tiltError(r.result, truth), r.log.c_str());
    }
}

TEST(SkyAlignment, ShortOfSkyOrCloudKeepsTheStart) {
    const Outdoor scene;
    const Mat3 truth = levelCamera(rad(50));
    const Mat3 start = truth.mul(talvex::expSO3({0, rad(7), 0}));
    const std::string photo = scene.photo(truth);
    const PointCloud full = scene.cloud();
    // The first n cloud points near the station, and many more beyond 35 m.
    auto firstPoints = [&](size_t n) {
        PointCloud c;
        for (size_t i = 0; i < full.x.size() && c.x.size() < n; i += 97) {
            c.x.push_back(full.x[i]);
            c.y.push_back(full.y[i]);
            c.z.push_back(full.z[i]);
        }
        for (int i = 0; i < 20000; ++i) {
            c.x.push_back(float(scene.centre.x + 35.2));
            c.y.push_back(float(scene.centre.y + 0.001 * i));
            c.z.push_back(float(i % 50));
        }
        return c;
    };
    // Sky over the first `skyColumns` of 1024 working columns (2 photo columns each).
    auto skyStrip = [](int skyColumns) {
        const int w = 2048, h = 1024;
        std::vector<uint8_t> rgb(size_t(w) * h * 3);
        for (int r = 0; r < h; ++r)
            for (int c = 0; c < w; ++c) {
                const bool sky = c < 2 * skyColumns && r < 200;
                uint8_t* p = &rgb[(size_t(r) * w + c) * 3];
                p[0] = sky ? 130 : 60, p[1] = sky ? 175 : 60, p[2] = sky ? 235 : 60;
            }
        return talvex::encodeJpeg(w, h, rgb.data(), 92);
    };
    struct Case {
        const char* name;
        std::string jpeg;
        PointCloud cloud;
        std::string log;  // "": none; else the start of the one line logged
    };
    const Case cases[] = {
        {"a photo that does not decode", "not a jpeg", full, ""},
        {"sky over 306 columns", skyStrip(306), full,
         "visite : station 4 — pas assez de ciel (306 colonnes sur 1024), cap constant conservé\n"},
        {"sky over 307 columns, 5000 points", skyStrip(307), firstPoints(5000), ""},
        {"5000 points within 35 m", photo, firstPoints(5000), ""},
        {"5001 points within 35 m", photo, firstPoints(5001), "visite : station 4 — ciel "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Aligned r = align(start, scene.centre, c.jpeg, c.cloud);
        EXPECT_EQ(r.log.substr(0, c.log.size()), c.log);
        if (c.log.empty() || c.log.find("pas assez") != std::string::npos) {
            EXPECT_EQ(r.log, c.log);
            EXPECT_EQ(r.result, start);
        }
    }
}

TEST(SkyAlignment, PhotoSkyline) {
    // One column per case: rows listed are structure (not sky), the rest sky.
    struct Case {
        const char* name;
        int from, to;  // structure rows [from, to)
        int expected;
    };
    const Case cases[] = {
        {"sky down to row 100", 100, 512, 100},
        {"structure from row 3: its run of 6 ends on row 8", 3, 512, 3},
        {"structure from row 2: the run ends on row 7, no sky", 2, 512, -1},
        {"a run of 5 is not enough", 50, 55, -1},
        {"a run of 6 is", 50, 56, 50},
        {"a run from row 314 ends on row 319", 314, 512, 314},
        {"a run from row 315 ends past row 319", 315, 512, -1},
    };
    const int w = std::size(cases), h = 512;
    std::vector<uint8_t> mask(size_t(w) * h, 1);
    for (int c = 0; c < w; ++c)
        for (int r = cases[c].from; r < cases[c].to; ++r) mask[size_t(r) * w + c] = 0;
    const std::vector<int> profile = ST::skylinePhoto(mask, w, h);
    for (int c = 0; c < w; ++c) {
        SCOPED_TRACE(cases[c].name);
        EXPECT_EQ(profile[size_t(c)], cases[c].expected);
    }
}

TEST(SkyAlignment, SkyColours) {
    struct Case {
        uint8_t r, g, b;
        bool sky;
    };
    const Case cases[] = {
        {100, 150, 113, true},   // blue 13 above red, brightest above 100
        {100, 150, 112, false},  // blue only 12 above red
        {60, 100, 90, false},    // bluish but dark
        {236, 180, 120, true},   // brightest above 235
        {200, 190, 156, true},   // pale: spread 44, brightest above 120
        {200, 190, 155, false},  // spread 45
        {120, 110, 100, false},  // grey, not bright enough
    };
    std::vector<uint8_t> rgb;
    for (const Case& c : cases) rgb.insert(rgb.end(), {c.r, c.g, c.b});
    const auto mask = ST::skyMask(rgb, std::size(cases), 1, std::size(cases), 1);
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(mask[i] != 0, cases[i].sky) << "case " << i;
    // Blocks average their pixels: black and white columns make a grey of 127.
    const std::vector<uint8_t> stripes{0, 0, 0, 255, 255, 255, 0, 0, 0, 255, 255, 255};
    EXPECT_EQ(ST::skyMask(stripes, 4, 1, 2, 1), (std::vector<uint8_t>{1, 1}));
}

TEST(SkyAlignment, CloudSkyline) {
    const int w = 4, h = 512;
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> depth(size_t(w) * h, inf);
    auto fill = [&](int c, int from, int to) {
        for (int r = from; r < to; ++r) depth[size_t(r) * w + c] = 10;
    };
    fill(0, 100, 512);                                  // solid from row 100
    for (int r = 40; r < 49; r += 2) fill(1, r, r + 1);  // 5 of 9 rows only
    fill(1, 200, 512);
    fill(2, 0, 512);  // from the zenith: the first window ends on row 8
    // column 3: nothing
    // The structure's first row, as the photo's skyline gives it (a wall from
    // row 100 is row 100 in both, not row 97 for the cloud): the two profiles
    // agree on the true orientation, and the tilt fit has no offset to absorb.
    EXPECT_EQ(ST::skylineDepth(depth, w, h), (std::vector<int>{100, 200, 0, -1}));
}

TEST(SkyAlignment, Correlation) {
    const int n = 1024;
    std::vector<double> a(n), b(n);
    for (int i = 0; i < n; ++i) a[i] = std::sin(2 * kPi * i / n * 3) + 0.5 * std::sin(2 * kPi * i / n * 7 + 1);
    for (int shift : {0, 5, -20, 300}) {
        SCOPED_TRACE(shift);
        for (int i = 0; i < n; ++i) b[i] = a[((i + shift) % n + n) % n];
        const ST::Corr c = ST::circCorr(a, b);
        // b(l) = a(l + shift), so a(l) = b(l - shift): the peak is at k = shift.
        EXPECT_NEAR(c.k, shift, 1e-6);
        EXPECT_NEAR(c.pic, 1.0, 1e-9);
        EXPECT_LT(c.pic2, c.pic);
    }
    EXPECT_EQ(ST::circCorr(std::vector<double>(8, 1.0), std::vector<double>(8, 2.0)).pic, 0);
    EXPECT_EQ(ST::circCorr(a, std::vector<double>(n, 0.0)).pic, 0);
}

TEST(SkyAlignment, TiltFit) {
    const int w = 1024, h = 512;
    std::vector<int> cloud(w), photo(w);
    for (int i = 0; i < w; ++i) {
        const double theta = (double(i) / w - 0.5) * 2 * kPi;
        cloud[i] = 150 + int(20 * std::sin(3 * theta));
        photo[i] = cloud[i] + int(std::lround((4.3 * std::cos(theta) - 2.6 * std::sin(theta)) * h / 180));
    }
    const ST::Tilt t = ST::fitTilt(photo, cloud, w, h);
    EXPECT_NEAR(t.a, 4.3, 0.2);
    EXPECT_NEAR(t.b, -2.6, 0.2);
    EXPECT_LT(t.mad, 0.36);  // within the rounding to whole rows
    EXPECT_EQ(t.n, w);
    // Fewer than W / 5 columns in common.
    for (int i = 203; i < w; ++i) cloud[i] = -1;
    const ST::Tilt few = ST::fitTilt(photo, cloud, w, h);
    EXPECT_EQ(few.n, 203);
    EXPECT_TRUE(std::isinf(few.mad));
}

TEST(SkyAlignment, DecisionThresholds) {
    struct HeadingCase {
        ST::Corr c;
        bool tried;
    };
    const HeadingCase headings[] = {
        {{1.5, 0.9, 0.5}, false}, {{-1.5, 0.9, 0.5}, false}, {{1.51, 0.9, 0.5}, true}, {{-30, 0.9, 0.5}, true},
        {{5, 0.6, 0.55}, true},   {{5, 0.599, 0.2}, false},  {{5, 0.8, 0.765}, false},
    };
    for (const auto& h : headings) EXPECT_EQ(ST::headingWorthTrying(h.c), h.tried) << h.c.k << " " << h.c.pic << " " << h.c.pic2;
    struct TiltCase {
        ST::Tilt t;
        bool tried;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const TiltCase tilts[] = {
        {{12, 0, 1, 900}, true},     {{-12.1, 0, 1, 900}, false}, {{0, 5.4, 1, 900}, true},
        {{0, -5.5, 1, 900}, false},  {{0.4, 0.4, 1, 900}, false}, {{0.41, 0, 1, 900}, true},
        {{3, 1, 7.99, 900}, true},   {{3, 1, 8, 900}, false},     {{3, 1, inf, 100}, false},
    };
    for (const auto& t : tilts) EXPECT_EQ(ST::tiltWorthTrying(t.t), t.tried) << t.t.a << " " << t.t.b << " " << t.t.mad;
    EXPECT_DOUBLE_EQ(ST::tiltThreshold(2), 1.7);
    EXPECT_DOUBLE_EQ(ST::tiltThreshold(10), 9);
}

}  // namespace
