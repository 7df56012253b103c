// The CRS projection of a cloud through its C entry: what it refuses, what
// it stores, and the same points whatever the number of processors.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "engine/core/common/parallel.h"
#include "engine/core/io/las_writer.h"
#include "engine/georef/crs_projection.h"
#include "engine/georef/georef_fit.h"
#include "engine/interface/stores.h"
#include "talvex.h"
#include "testing/peers.h"

namespace talvex {
namespace {

using quarlis::testing::TempDir;

// Metres in one US survey foot, 1200/3937. It goes in as the unit, so projected metres are divided
// by it to give feet.
constexpr double kUsFoot = 0.3048006096012192;

// The non-zero altitude makes a height that forgot alt0 show up at once. The residual and the
// number of fixes play no part in the projection; they are only read back through doduz_geo_info
// in the last test.
Georeference::Info toulouse() {
    Georeference::Info g;
    g.lat0 = 43.6045;
    g.lon0 = 1.4440;
    g.alt0 = 146.5;
    g.residual = 0.012;
    g.nFixes = 42;
    return g;
}

// The fields stand in the argument order of doduz_project_crs, and the cases fill them by position
// in braces, so moving a field would silently change the meaning of every case.
struct Projection {
    int32_t method;
    double a, invf, p1, p2, p3, p4, fe, fn, unit;
};
// For this method p1 is the central meridian, p2 the latitude of origin and p3 the scale factor.
// p4 is not read.
constexpr Projection kUtm31{0, 6378137, 298.257223563, 3, 0, 0.9996, 0, 500000, 0, 1};

int32_t projectCrs(int64_t h, const Projection& p) {
    return doduz_project_crs(h, p.method, p.a, p.invf, p.p1, p.p2, p.p3, p.p4, p.fe, p.fn, p.unit);
}

// The same seed gives the same cloud. The byte channels use different multipliers (1, 3, 5, 7) and
// wrap at 256, so swapped channels would be noticed. Time base, offsets and EPSG code are non-zero
// for the same reason: a field lost in the projection would not pass for a kept one.
PointCloud sampleCloud(size_t n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<float> u(-60, 60);
    PointCloud c;
    for (size_t i = 0; i < n; ++i) {
        c.x.push_back(u(rng));
        c.y.push_back(u(rng));
        c.z.push_back(u(rng) / 10);
        c.intensity.push_back(uint8_t(i));
        c.red.push_back(uint8_t(i * 3));
        c.green.push_back(uint8_t(i * 5));
        c.blue.push_back(uint8_t(i * 7));
        c.time.push_back(float(i) * 0.01f);
        for (int k = 0; k < 3; ++k) c.normals.push_back(k == 2 ? 1.0f : 0.0f);
    }
    c.timeBase = 1.7e9;
    c.geoOffsetX = 1;
    c.geoOffsetY = 2;
    c.geoOffsetZ = 3;
    c.epsg = 32631;
    return c;
}

// The three stores are global, so what one test leaves there would decide what the next one sees.
// They are emptied before and after each test. Clouds are not covered by this: each test closes
// the handles it opened.
class ProjectCrs : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override {
        reset();
        setProcessorCountForTesting(0);
    }
    static void reset() {
        GeoStore::set(std::nullopt);
        CRSStore::set(std::nullopt);
        CrsXformStore::set(std::nullopt);
    }
};

TEST_F(ProjectCrs, WithoutGeoreferenceNothingIsProjected) {
    const int64_t h = CloudStore::add(sampleCloud(10, 1));
    const CloudRef before = CloudStore::get(h);
    // The georeference is checked first, even for a bad handle or method.
    for (int64_t handle : {h, h + 100000})
        for (int32_t method : {0, 6, -1}) {
            // Everything but the method stays valid, so a result of 0 can only come from the
            // absent georeference.
            Projection p = kUtm31;
            p.method = method;
            EXPECT_EQ(projectCrs(handle, p), 0);
        }
    EXPECT_EQ(CloudStore::get(h), before);
    // The -5 marks what the entry leaves alone: without a georeference it writes 0 to the first
    // slot and does not touch the second.
    double info[6] = {-5, -5, -5, -5, -5, -5};
    EXPECT_EQ(doduz_geo_info(info), 0);
    EXPECT_EQ(info[0], 0);
    EXPECT_EQ(info[1], -5);
    EXPECT_EQ(doduz_crs_info(info), 0);
    EXPECT_FALSE(CrsXformStore::get());
    doduz_close_cloud(h);
}

TEST_F(ProjectCrs, RefusalsChangeNothing) {
    GeoStore::set(toulouse());
    // An origin is stored beforehand so that a refused call which wrote its own would be caught at
    // e0.
    const CRSOrigin origin{1000, 2000, 0, 1};
    CRSStore::set(origin);
    const int64_t h = CloudStore::add(sampleCloud(10, 2));
    const CloudRef before = CloudStore::get(h);
    struct Case {
        const char* name;
        int64_t handle;
        int32_t method;
        double unit;
    };
    const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
    // Each case spoils one argument of an otherwise valid call. NaN needs its own case because
    // every ordered comparison with it is false, so a test such as "unit <= 0" would let it
    // through.
    const Case cases[] = {
        {"unknown handle", h + 100000, 0, 1}, {"method 6", h, 6, 1},       {"method -1", h, -1, 1},
        {"unit 0", h, 0, 0},                  {"negative unit", h, 0, -1}, {"unit NaN", h, 0, nan},
        {"infinite unit", h, 0, inf},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Projection p = kUtm31;
        p.method = c.method;
        p.unit = c.unit;
        // With a georeference present a refusal is -1, distinct from the 0 that reports its
        // absence.
        EXPECT_EQ(projectCrs(c.handle, p), -1);
        EXPECT_EQ(CloudStore::get(h), before);
        EXPECT_EQ(CRSStore::get()->e0, origin.e0);
        EXPECT_FALSE(CrsXformStore::get());
    }
    doduz_close_cloud(h);
}

TEST_F(ProjectCrs, StoresEveryPointRelativeToTheFirstPointsKilometres) {
    const Georeference::Info geo = toulouse();
    struct Case {
        const char* name;
        Projection p;
        size_t points;
    };
    // The Krovak methods ignore the ellipsoid, the parameters and the false origin, hence the
    // zeros, but the entry still refuses a unit of 0, so theirs is 1.
    const Case cases[] = {
        {"UTM 31N", kUtm31, 500},
        {"Lambert-93", {1, 6378137, 298.257222101, 3, 46.5, 49, 44, 700000, 6600000, 1}, 500},
        {"one parallel in US feet", {2, 6378137, 298.257222101, 1, 43, 0.9999, 0, 1000000, 0, kUsFoot}, 500},
        // Negative eastings and northings round down, away from zero.
        {"Krovak", {3, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 500},
        {"modified Krovak", {4, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 500},
        {"Greek grid", {5, 6378137, 298.257222101, 24, 0, 0.9996, 0, 500000, 0, 1}, 500},
        {"empty cloud", kUtm31, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GeoStore::set(geo);
        const PointCloud source = sampleCloud(c.points, 3);
        const int64_t h = CloudStore::add(source);
        ASSERT_EQ(projectCrs(h, c.p), 1);
        const CloudRef got = CloudStore::get(h);
        ASSERT_TRUE(got);
        ASSERT_EQ(got->count(), source.count());

        // The expected position is worked out here on its own path: local metres north and east
        // become degrees at the reference latitude, then go through project().
        const auto [mLat, mLon] = Georeference::metersPerDegree(geo.lat0);
        double e0 = 0, n0 = 0;
        for (size_t i = 0; i < c.points; ++i) {
            const auto [e, n] = CRSProjection::project(double(source.y[i]) / mLat + geo.lat0,
                                                       double(source.x[i]) / mLon + geo.lon0, c.p.method, c.p.a,
                                                       c.p.invf, c.p.p1, c.p.p2, c.p.p3, c.p.p4, c.p.fe, c.p.fn, c.p.unit);
            if (i == 0) {
                // The origin is the first point's coordinate rounded down to a whole 1000 units.
                // For an easting of -568990.99, floor(-568.99) is -569, so e0 is -569000 and the
                // stored value is about 9.01. Truncation would give -568000 and a negative offset.
                e0 = std::floor(e / 1000) * 1000;
                n0 = std::floor(n / 1000) * 1000;
                EXPECT_LE(e0, e);
                EXPECT_GT(e0, e - 1000);
                EXPECT_GE(got->x[0], 0);
                EXPECT_LT(got->x[0], 1000);
                EXPECT_GE(got->y[0], 0);
                EXPECT_LT(got->y[0], 1000);
            }
            // Exact equality holds only if the origin is subtracted in double and the result
            // narrowed once. A float near 6600000 has steps of 0.5, so narrowing first would lose
            // the decimetres.
            ASSERT_EQ(got->x[i], float(e - e0)) << i;
            ASSERT_EQ(got->y[i], float(n - n0)) << i;
            ASSERT_EQ(got->z[i], float((double(source.z[i]) + geo.alt0) / c.p.unit)) << i;
        }
        // The Greek grid is negative here as well, since the cloud lies more than 22 degrees west
        // of its central meridian at 24.
        if (c.p.method >= 3 && c.points) {
            EXPECT_LT(e0, 0);
        }
        // Everything else kept.
        EXPECT_EQ(got->intensity, source.intensity);
        EXPECT_EQ(got->red, source.red);
        EXPECT_EQ(got->green, source.green);
        EXPECT_EQ(got->blue, source.blue);
        EXPECT_EQ(got->normals, source.normals);
        EXPECT_EQ(got->time, source.time);
        EXPECT_EQ(got->timeBase, source.timeBase);
        EXPECT_EQ(got->geoOffsetX, 1);
        EXPECT_EQ(got->geoOffsetY, 2);
        EXPECT_EQ(got->geoOffsetZ, 3);
        EXPECT_EQ(got->epsg, 32631);

        double info[4];
        ASSERT_EQ(doduz_crs_info(info), 1);
        // The empty cloud succeeds too: with no first point to take an origin from, it reports (0,
        // 0) and the unit.
        EXPECT_EQ(std::vector<double>(info, info + 4), (std::vector<double>{1, e0, n0, c.p.unit}));
        const auto x = CrsXformStore::get();
        ASSERT_TRUE(x);
        EXPECT_EQ(x->method, c.p.method);
        EXPECT_EQ(x->p1, c.p.p1);
        EXPECT_EQ(x->p4, c.p.p4);
        EXPECT_EQ(x->falseE, c.p.fe);
        EXPECT_EQ(x->unit, c.p.unit);
        EXPECT_EQ(x->e0, e0);
        EXPECT_EQ(x->n0, n0);
        EXPECT_EQ(projectedBinding().handle, h);

        // A second projection would take projected coordinates for local
        // metres: refused, one line, nothing changed.
        ::testing::internal::CaptureStderr();
        // The arguments are valid by themselves, so only the handle's earlier projection can cause
        // the refusal.
        EXPECT_EQ(projectCrs(h, kUtm31), -1);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_NE(err.find("déjà en coordonnées projetées"), std::string::npos) << err;
        EXPECT_EQ(CloudStore::get(h), got);
        EXPECT_EQ(CrsXformStore::get()->method, c.p.method);
        doduz_close_cloud(h);
    }
}

TEST_F(ProjectCrs, SameResultOnOneOrAllProcessors) {
    GeoStore::set(toulouse());
    // The points are compared bit for bit between runs, so the split of the work must not
    // influence any rounding.
    const PointCloud source = sampleCloud(300000, 4);
    std::vector<CloudRef> results;
    for (int processors : {1, 3, 8}) {
        setProcessorCountForTesting(processors);
        // Each run needs a new handle, because a cloud already projected is refused.
        const int64_t h = CloudStore::add(source);
        ASSERT_EQ(projectCrs(h, {3, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 1);
        results.push_back(CloudStore::get(h));
        doduz_close_cloud(h);
    }
    for (size_t k = 1; k < results.size(); ++k) {
        EXPECT_EQ(results[k]->x, results[0]->x);
        EXPECT_EQ(results[k]->y, results[0]->y);
        EXPECT_EQ(results[k]->z, results[0]->z);
    }
}

TEST_F(ProjectCrs, GeoOffsetAnswersFromTheCloud) {
    PointCloud zero = sampleCloud(2, 5);
    zero.geoOffsetX = zero.geoOffsetY = zero.geoOffsetZ = 0;
    // A single NaN component counts as an offset: the entry answers 1 for this cloud and 0 only
    // for the one whose three components are zero.
    PointCloud nan = zero;
    nan.geoOffsetZ = std::nan("");
    const int64_t hz = CloudStore::add(zero), hn = CloudStore::add(nan);
    double out[3] = {-5, -5, -5};
    EXPECT_EQ(doduz_geo_offset(hz, out), 0);
    EXPECT_EQ(std::vector<double>(out, out + 3), (std::vector<double>{0, 0, 0}));
    EXPECT_EQ(doduz_geo_offset(hn, out), 1);
    // Set again because the call before may have written here. An unknown handle must leave the
    // output untouched.
    out[0] = -5;
    EXPECT_EQ(doduz_geo_offset(hn + 100000, out), -1);
    EXPECT_EQ(out[0], -5);
    GeoStore::set(toulouse());
    double info[6];
    EXPECT_EQ(doduz_geo_info(info), 1);
    EXPECT_EQ(std::vector<double>(info, info + 6), (std::vector<double>{1, 43.6045, 1.4440, 146.5, 0.012, 42}));
    doduz_close_cloud(hz);
    doduz_close_cloud(hn);
}

}  // namespace
}  // namespace talvex
