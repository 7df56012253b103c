// Free-space carving on hand-made stations: each station stands still at its
// centre for a second and sees a sphere (a band about the horizon) of known
// radius, so its free space in every direction of the band is that radius.
#include "engine/extraction/station_carve.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>

#include "engine/core/common/env.h"
#include "testing/peers.h"

namespace talvex {
namespace {

using VaruBridge::TumPose;
// Used by the ray directions in stations() and by the circle of points in RefusalAndFields.
constexpr double kPi = std::numbers::pi;
constexpr double kT = 1.7e9;  // absolute times

// What one station sees. The defaults let a test write {{0, 0, 0}} for a validated station with
// free space out to 5 m.
struct Sphere {
    Vec3 center;
    double radius = 5;
    bool validated = true;
};

// The inputs of stationCarve besides the cloud, kept together so that a test can copy them and
// damage one list.
struct Input {
    std::vector<LidarScan> scans;
    std::vector<TumPose> traj;
    std::vector<StationInfo> stations;
};

// Station k stands at its centre over [kT + 10k, kT + 10k + 1]; its scans
// (header every 0.1 s, point times relative) hold one return per depth-map
// column on the 41 rows about the horizon, at the sphere's radius.
Input stations(const std::vector<Sphere>& spheres) {
    Input in;
    for (size_t k = 0; k < spheres.size(); ++k) {
        const Sphere& s = spheres[k];
        // Starting 10 s apart and lasting 1 s, the turns never overlap: station 0 has [kT, kT +
        // 1], station 1 has [kT + 10, kT + 11]. Scans and poses can thus be told apart by time
        // alone.
        const double t0 = kT + 10.0 * double(k), t1 = t0 + 1;
        // Eleven poses, both ends of the turn included, with the identity rotation. The scan
        // points below are offsets from the sensor, so the pose alone puts the sphere at its
        // centre.
        for (int i = 0; i <= 10; ++i) in.traj.push_back({t0 + 0.1 * i, s.center, {0, 0, 0, 1}});
        in.stations.push_back({t0, t1, 360, 1, 0.9, s.validated, true});
        // Scan j holds columns j, j + 10, j + 20 and so on, so the ten scans together fill each of
        // the 2048 columns once per row.
        for (int j = 0; j < 10; ++j) {
            LidarScan scan;
            scan.headerTime = t0 + 0.1 * j;
            // Row 512 lies at the horizon. These rows cover about 3.4 degrees above it to 3.6
            // below, so a test point must stay near the station's height to fall in a filled cell.
            for (int row = 492; row <= 532; ++row)
                for (int col = j; col < 2048; col += 10) {
                    // The half cell aims at the middle of the column, so that rounding to float
                    // cannot move the return into a neighbour. Column 1024 gives an azimuth just
                    // below 0, next to +x.
                    const double az = kPi - (col + 0.5) / 2048 * 2 * kPi;
                    const double el = kPi / 2 - (row + 0.5) / 1024 * kPi;
                    scan.x.push_back(float(s.radius * std::cos(el) * std::cos(az)));
                    scan.y.push_back(float(s.radius * std::cos(el) * std::sin(az)));
                    scan.z.push_back(float(s.radius * std::sin(el)));
                    scan.intensity.push_back(50);
                    // Relative to the header: the last scan's points are at t0 + 0.95, still
                    // inside the turn and between two poses.
                    scan.pointTime.push_back(0.05);
                }
            in.scans.push_back(std::move(scan));
        }
    }
    return in;
}

// The cloud: the given points, then `neutral` points 0.4 m from the origin
// station (never tested: every test keeps station 1 at the origin).
PointCloud cloudOf(const std::vector<Vec3>& points, int neutral) {
    // Only the coordinates are filled. Tests that need colour, intensity or times add lists of the
    // cloud's full length themselves.
    PointCloud c;
    for (const Vec3& p : points) {
        c.x.push_back(float(p.x));
        c.y.push_back(float(p.y));
        c.z.push_back(float(p.z));
    }
    // At 0.4 m these are below the 0.5 m from which points are tested. They only enlarge the
    // total, which keeps the removed share under the 12 % limit: 1 point with 99 neutral ones is 1
    // %.
    for (int i = 0; i < neutral; ++i) {
        c.x.push_back(0.4f);
        c.y.push_back(0);
        c.z.push_back(0);
    }
    return c;
}

// The result of one run with everything it wrote to stderr, since the log lines are part of what
// is tested.
struct Carved {
    PointCloud cloud;
    std::string log;
};

// The capture encloses just this call, so an empty log means that the carving itself said nothing.
// The caller's cloud is copied on the way in and can be compared afterwards.
Carved carve(const PointCloud& cloud, const Input& in) {
    testing::internal::CaptureStderr();
    Carved c;
    c.cloud = VaruBridge::stationCarve(cloud, in.scans, in.traj, in.stations);
    c.log = testing::internal::GetCapturedStderr();
    return c;
}

// Fixture for the tests that set carving variables.
class Switches : public ::testing::Test {
protected:
    // The environment belongs to the whole process, so a switch left set would change the next
    // test. TearDown also runs when an ASSERT ends a test early.
    void TearDown() override {
        for (const char* v : {"DODUZ_STATIONS_CARVE", "DODUZ_STATIONS_CARVE_MARGIN", "DODUZ_STATIONS_CARVE_DUMP"})
            setEnvVar(v, std::nullopt);
    }
};

// The column grows as the azimuth falls from pi: +y is pi/2, a quarter turn on, hence 2048 / 4 =
// 512. The case with dy = -0.0 matters because atan2 then gives -pi, which would compute to column
// 2048, one past the end, and has to come back as 0.
TEST(StationCarve, Directions) {
    struct Case {
        const char* name;
        double dx, dy;
        int64_t col;
    } columns[] = {
        {"-x, azimuth pi", -1, 0.0, 0},
        {"-x, azimuth -pi", -1, -0.0, 0},
        {"+y", 0, 1, 512},
        {"+x", 1, 0, 1024},
        {"-y", 0, -1, 1536},
        {"just past -x clockwise", -1, -1e-9, 2047},
    };
    for (const Case& c : columns) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VaruBridge::carveColumn(c.dx, c.dy), c.col);
    }
    EXPECT_EQ(VaruBridge::carveRow(1, 1), 0);
    // Straight down is the far edge of the last row and would compute to 1024, so it must be held
    // at 1023.
    EXPECT_EQ(VaruBridge::carveRow(-1, 1), 1023);
    EXPECT_EQ(VaruBridge::carveRow(0, 1), 512);
    // A ratio of 2 has no arc sine or arc cosine. It must be limited to 1 first, which gives the
    // top row.
    EXPECT_EQ(VaruBridge::carveRow(2, 1), 0);  // clamped
}

TEST_F(Switches, NothingToDo) {
    const Input in = stations({{{0, 0, 0}}, {{0, 0, 0}}});
    // These two stations would remove the point at 2 m, as the first case of Evidence shows, so a
    // full cloud below is due to the case's own condition.
    const PointCloud cloud = cloudOf({{2, 0, 0}}, 99);
    Input oneNone = in, onePose = in;
    oneNone.stations.clear();
    onePose.traj.resize(1);
    struct Case {
        const char* name;
        const char* mode;
        PointCloud cloud;
        const Input* input;
    } cases[] = {
        {"switched off", "0", cloud, &in},
        {"no station", nullptr, cloud, &oneNone},
        {"empty cloud", nullptr, PointCloud{}, &in},
        {"a single pose", nullptr, cloud, &onePose},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A null mode unsets the variable, so the default is tested and not an empty value.
        setEnvVar("DODUZ_STATIONS_CARVE", c.mode ? std::optional<std::string>(c.mode) : std::nullopt);
        const Carved r = carve(c.cloud, *c.input);
        EXPECT_EQ(r.cloud.count(), c.cloud.count());
        // These cases return before the summary line, unlike the unvalidated stations further
        // down, which do reach it.
        EXPECT_EQ(r.log, "");
    }
    // Only unvalidated stations: the summary line, nothing removed.
    setEnvVar("DODUZ_STATIONS_CARVE", std::nullopt);
    const Input unvalidated = stations({{{0, 0, 0}, 5, false}, {{0, 0, 0}, 5, false}});
    const Carved r = carve(cloud, unvalidated);
    EXPECT_EQ(r.cloud.count(), 100);
    // rfind from position 0 returns 0 only when the log begins with this text. The end of the line
    // is left open.
    EXPECT_EQ(r.log.rfind("stations : nettoyage par l'espace libre — 0 points retirés sur 100 (0.0 %), 2 stations, ", 0),
              0u)
        << r.log;
}

// The table fixes the evidence needed. Two stations seeing past the point by more than the margin
// remove it, even if a third saw a surface there. One station alone needs more than 1 m beyond and
// no other station with a surface there. Points nearer than 0.5 m or farther than 20 m from a
// station are not judged by it.
TEST_F(Switches, Evidence) {
    // Stations 1 and 2 at the origin seeing 5 m; station 3 elsewhere.
    struct Case {
        const char* name;
        // A sphere at {2, 3, 0} with radius 3 passes through the point {2, 0, 0}, so that station
        // saw a surface exactly there.
        std::vector<Sphere> spheres;
        Vec3 point;
        // Null leaves the default. The expected results agree with a gap of the larger of the
        // margin and 3 % of the distance: with 0.5, 10 m needs 0.5 and 20 m needs 0.6, so 0.55 is
        // enough at 10 m only.
        const char* margin;
        bool removed;
    } cases[] = {
        {"in front of two stations' free space", {{{0, 0, 0}}, {{0, 0, 0}}}, {2, 0, 0}, nullptr, true},
        {"also seen by a third station", {{{0, 0, 0}}, {{0, 0, 0}}, {{2, 3, 0}, 3}}, {2, 0, 0}, nullptr, true},
        {"one station, 1.1 m of free space beyond", {{{0, 0, 0}, 3.1}}, {2, 0, 0}, nullptr, true},
        {"one station, 0.9 m beyond", {{{0, 0, 0}, 2.9}}, {2, 0, 0}, nullptr, false},
        {"one station, 1.1 m beyond, another saw a surface there",
         {{{0, 0, 0}, 3.1}, {{2, 3, 0}, 3}}, {2, 0, 0}, nullptr, false},
        {"on the surface", {{{0, 0, 0}}, {{0, 0, 0}}}, {4.9, 0, 0}, nullptr, false},
        {"0.49 m from every centre", {{{0, 0, 0}}, {{0, 0, 0}}}, {0.49, 0, 0}, nullptr, false},
        {"0.5 m from the centres", {{{0, 0, 0}}, {{0, 0, 0}}}, {0.5, 0, 0}, nullptr, true},
        {"20.01 m from every centre", {{{0, 0, 0}, 40}, {{0, 0, 0}, 40}}, {20.01, 0, 0}, nullptr, false},
        {"default margin at 10 m: 0.3 needed, 0.35 there", {{{0, 0, 0}, 10.35}, {{0, 0, 0}, 10.35}}, {10, 0, 0}, nullptr, true},
        {"default margin at 10 m: 0.25 there", {{{0, 0, 0}, 10.25}, {{0, 0, 0}, 10.25}}, {10, 0, 0}, nullptr, false},
        {"margin 0.5 at 10 m: 0.45 there", {{{0, 0, 0}, 10.45}, {{0, 0, 0}, 10.45}}, {10, 0, 0}, "0.5", false},
        {"margin 0.5 at 10 m: 0.55 there", {{{0, 0, 0}, 10.55}, {{0, 0, 0}, 10.55}}, {10, 0, 0}, "0.5", true},
        {"margin 0.5 at 20 m: 0.55 there", {{{0, 0, 0}, 20.55}, {{0, 0, 0}, 20.55}}, {20, 0, 0}, "0.5", false},
        {"margin 0.5 at 20 m: 0.65 there", {{{0, 0, 0}, 20.65}, {{0, 0, 0}, 20.65}}, {20, 0, 0}, "0.5", true},
        {"unreadable margin is 0.2", {{{0, 0, 0}, 10.35}, {{0, 0, 0}, 10.35}}, {10, 0, 0}, "large", true},
        {"two stations, 0.9 m beyond", {{{0, 0, 0}, 2.9}, {{0, 0, 0}, 2.9}}, {2, 0, 0}, nullptr, true},
        {"a station without a pose in its turn", {{{0, 0, 0}, 2.9}, {{0, 0, 0}, 2.9}}, {2, 0, 0}, nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setEnvVar("DODUZ_STATIONS_CARVE_MARGIN", c.margin ? std::optional<std::string>(c.margin) : std::nullopt);
        Input in = stations(c.spheres);
        // This case has the same spheres as the one before it and is recognised by its name,
        // because its input must be altered after it is built.
        if (std::string(c.name) == "a station without a pose in its turn") {
            // The second station's poses lie outside its turn: it takes no part.
            in.stations[1].t0 += 2;
            // The turn becomes [kT + 12, kT + 13] while the poses end at kT + 11. One station with
            // 0.9 m beyond is left, which is too little, so the point stays.
            in.stations[1].t1 += 2;
        }
        const Carved r = carve(cloudOf({c.point}, 99), in);
        EXPECT_EQ(r.cloud.count(), c.removed ? 99 : 100) << r.log;
        if (c.removed) {
            // The tested point was first in the cloud. A neutral point in its place shows that the
            // right one was removed, which the count alone would not.
            EXPECT_EQ(r.cloud.x[0], 0.4f);
        }
    }
}

TEST_F(Switches, RefusalAndFields) {
    const Input in = stations({{{0, 0, 0}}, {{0, 0, 0}}});
    // Spreads the points to be removed on a circle of 2 m around both stations, 3 m in front of
    // what they saw, and fills up with neutral points to the exact total.
    auto cloud = [](int inFront, int total) {
        std::vector<Vec3> points;
        for (int i = 0; i < inFront; ++i) {
            const double a = 2 * kPi * i / inFront;
            points.push_back({2 * std::cos(a), 2 * std::sin(a), 0});
        }
        return cloudOf(points, total - inFront);
    };
    struct Case {
        // Of 200 points, 24 are exactly 12.0 % and still allowed, while 25 are 12.5 % and refused.
        // The limit itself is therefore accepted.
        int removed;
        const char* mode;
        int64_t left;
        // The summary names the points found even when the refusal then leaves the cloud whole.
        const char* summary;
        bool refused;
    } cases[] = {
        {24, nullptr, 176, "24 points retirés sur 200 (12.0 %), 2 stations, ", false},
        {25, nullptr, 200, "25 points retirés sur 200 (12.5 %), 2 stations, ", true},
        {25, "force", 175, "25 points retirés sur 200 (12.5 %), 2 stations, ", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.removed) + (c.mode ? c.mode : ""));
        setEnvVar("DODUZ_STATIONS_CARVE", c.mode ? std::optional<std::string>(c.mode) : std::nullopt);
        const Carved r = carve(cloud(c.removed, 200), in);
        EXPECT_EQ(r.cloud.count(), c.left);
        EXPECT_NE(r.log.find("stations : nettoyage par l'espace libre — " + std::string(c.summary)), std::string::npos)
            << r.log;
        // Searched in every case, so that a refusal logged by mistake at 12.0 % or under force
        // also fails the test.
        const bool refused = r.log.find("stations : nettoyage REFUSÉ — 12.5 % du nuage serait retiré, niveaux ou "
                                        "stations probablement mal recalés (DODUZ_STATIONS_CARVE=force pour passer "
                                        "outre)") != std::string::npos;
        EXPECT_EQ(refused, c.refused) << r.log;
    }

    // Kept points keep every per-point field; offsets and EPSG are reset.
    setEnvVar("DODUZ_STATIONS_CARVE", std::nullopt);
    // Two of 20 points are 10 %, under the limit. They are points 0 and 1, so the survivors are
    // the old points 2 to 19.
    PointCloud full = cloud(2, 20);
    for (int i = 0; i < 20; ++i) {
        // Each list gets its own offset from the point index, so a value copied from the wrong
        // point or the wrong list shows up.
        full.intensity.push_back(uint8_t(i));
        full.red.push_back(uint8_t(10 + i));
        full.green.push_back(uint8_t(20 + i));
        full.blue.push_back(uint8_t(30 + i));
        // Normals are flat, three values per point, with the point index as x.
        full.normals.insert(full.normals.end(), {float(i), 0, 1});
        full.time.push_back(0.5f * float(i));
    }
    full.timeBase = 12.5;
    full.geoOffsetX = 1000;
    full.epsg = 2154;
    const Carved r = carve(full, in);
    ASSERT_EQ(r.cloud.count(), 18);
    EXPECT_EQ(r.cloud.intensity.front(), 2);
    EXPECT_EQ(r.cloud.intensity.back(), 19);
    EXPECT_EQ(r.cloud.red.front(), 12);
    // Old point 19 has blue 30 + 19 = 49.
    EXPECT_EQ(r.cloud.blue.back(), 49);
    // 18 points with 3 values each.
    EXPECT_EQ(r.cloud.normals.size(), 54u);
    // Index 3 is the x of the second survivor, which was point 3.
    EXPECT_EQ(r.cloud.normals[3], 3.0f);
    EXPECT_EQ(r.cloud.time.back(), 9.5f);
    EXPECT_EQ(r.cloud.timeBase, 12.5);
    EXPECT_EQ(r.cloud.geoOffsetX, 0);
    EXPECT_EQ(r.cloud.epsg, 0);
    // Lists of another length than the points are left out.
    PointCloud partial = cloud(2, 20);
    // Neither 3 nor 19 entries match the 20 points, so copying by point index would run past the
    // end of both lists.
    partial.intensity.assign(3, 7);
    partial.time.assign(19, 1);
    const Carved p = carve(partial, in);
    EXPECT_EQ(p.cloud.count(), 18);
    EXPECT_TRUE(p.cloud.intensity.empty());
    EXPECT_TRUE(p.cloud.time.empty());
}

TEST_F(Switches, Dump) {
    quarlis::testing::TempDir dir;
    const Input in = stations({{{0, 0, 0}}, {{0, 0, 0}}});
    std::vector<Vec3> points;
    // The points lie about 2.1 to 3 m out and under 1.5 degrees above the horizon, inside the band
    // the stations saw. All 1000 are removed, 10 % of the 10000, so no force is needed.
    for (int i = 0; i < 1000; ++i) points.push_back({2 + 0.001 * i, 0.5, 0.05});
    struct Case {
        const char* name;
        bool intensity, colour;
        uint8_t r, g, b;  // of the first removed point
    } cases[] = {
        {"colour", true, true, 1, 2, 3},
        {"grey from intensity", true, false, 9, 9, 9},
        {"neither", false, false, 128, 128, 128},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PointCloud cloud = cloudOf(points, 9000);
        // The length must equal the total of 10000, or the list does not count as a field of the
        // cloud.
        if (c.intensity) cloud.intensity.assign(10000, 9);
        if (c.colour) {
            cloud.red.assign(10000, 1);
            cloud.green.assign(10000, 2);
            cloud.blue.assign(10000, 3);
        }
        const std::string path = dir.file(std::string(c.name) + ".ply");
        setEnvVar("DODUZ_STATIONS_CARVE_DUMP", path);
        const Carved r = carve(cloud, in);
        EXPECT_EQ(r.cloud.count(), 9000);
        const std::string bytes = quarlis::testing::readFile(path);
        const std::string header =
            "ply\nformat binary_little_endian 1.0\nelement vertex 1000\nproperty float x\nproperty float y\n"
            "property float z\nproperty uchar red\nproperty uchar green\nproperty uchar blue\nend_header\n";
        ASSERT_EQ(bytes.substr(0, header.size()), header);
        // A vertex takes three floats and three colour bytes, 15 bytes without padding, times
        // 1000.
        ASSERT_EQ(bytes.size() - header.size(), 15000u);
        float x;
        // Reads x of the last vertex, which proves that the points are complete and in cloud
        // order. memcpy is used because a record of 15 bytes leaves the float unaligned.
        std::memcpy(&x, bytes.data() + header.size() + 15 * 999, 4);
        EXPECT_EQ(x, float(2 + 0.001 * 999));
        // The colour follows the 12 bytes of x, y and z.
        EXPECT_EQ(uint8_t(bytes[header.size() + 12]), c.r);
        EXPECT_EQ(uint8_t(bytes[header.size() + 13]), c.g);
        EXPECT_EQ(uint8_t(bytes[header.size() + 14]), c.b);
    }
    // A dump that cannot be written does not stop the carving.
    setEnvVar("DODUZ_STATIONS_CARVE_DUMP", dir.file("missing/folder/dump.ply"));
    EXPECT_EQ(carve(cloudOf(points, 9000), in).cloud.count(), 9000);
}

TEST_F(Switches, CountsSaturate) {
    // 256 validated stations all contradict the point: counts that wrapped
    // would read 0 and keep it.
    std::vector<Sphere> spheres(256, Sphere{{0, 0, 0}, 5});
    const Carved r = carve(cloudOf({{2, 0, 0}}, 99), stations(spheres));
    EXPECT_EQ(r.cloud.count(), 99) << r.log;
}

}  // namespace
}  // namespace talvex
