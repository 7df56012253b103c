/*
 * Simulates a handheld LiDAR scan of a synthetic scene and writes it to a folder as a ROS bag with
 * its ground truth. generateScan checks the options, builds the scene and the walk, then casts
 * sweeps in parallel batches: beamAt gives a firing's direction and Tracer follows it through the
 * scene. Results go in record-time order, merged with the IMU samples, into a feed file that a
 * separate writer process turns into the bag. Calibration, pictures, trajectory, stations and GNSS
 * follow once the bag is complete. readTum and poseAt load a trajectory of that form and
 * interpolate it.
 */
#include "testing/scansim/scansim.h"
#include "testing/scansim/surroundings.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "engine/core/common/atomic_file.h"
#include "engine/core/common/lignes.h"
#include "engine/core/common/mapped_file.h"
#include "engine/core/common/numfmt.h"
#include "engine/core/common/parallel.h"
#include "engine/core/common/subprocess.h"
#include "testing/scansim/albedo.h"
#include "testing/scansim/cameras.h"
#include "testing/scansim/messages.h"
#include "testing/scansim/operator_body.h"
#include "testing/scansim/random.h"
#include "testing/scansim/plan_truth.h"
#include "testing/scansim/scene.h"
#include "testing/scansim/walk.h"
#include "testing/scansim/writers.h"

namespace quarlis::scansim {

using talvex::formatFixed;
using talvex::formatShortest;

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kGravity = 9.80665;
constexpr int64_t kSweepNs = 100000000;  // 10 Hz
// Readings of an IMU burst, far beyond what a handheld scanner's IMU reports.
constexpr double kBurstG = 150;     // g
constexpr double kBurstRate = 60;   // rad/s

double deg(double d) { return d * kPi / 180; }

// One laser firing, before any motion is applied: trace turns dir by the pose at the firing time.
struct Beam {
    Vec3 dir;          // unit, LiDAR frame
    uint8_t line = 0;
    int64_t offsetNs = 0;  // after the sweep's start
};

// Angles in radians: azimuth turns from +x towards +y, elevation rises from the xy plane. The
// result has length 1, which the tracer needs for its ray parameter to be a distance in metres.
Vec3 fromAngles(double azimuth, double elevation) {
    double ce = std::cos(elevation);
    return {ce * std::cos(azimuth), ce * std::sin(azimuth), std::sin(elevation)};
}

// The direction of point j of a sweep starting at sweepStart seconds.
Beam beamAt(const ScanSimOptions& o, int64_t j, int64_t n, double sweepStart) {
    Beam b;
    if (o.lidar == LidarKind::Vanjee) {
        // A spinning head: 16 rings 2 degrees apart, columns fired in turn.
        const int64_t rings = 16;
        // At least one column, so fewer than 16 points do not divide by zero below. With 32000
        // points there are 2000 columns, fired 50 microseconds apart; the 16 rings of a column
        // share one offset.
        int64_t cols = std::max<int64_t>(1, n / rings);
        int64_t col = j / rings, ring = j % rings;
        b.offsetNs = col * kSweepNs / cols;
        b.line = uint8_t(ring);
        // Ring 0 looks 15 degrees down and ring 15 looks 15 degrees up.
        b.dir = fromAngles(2 * kPi * double(col) / double(cols), deg(-15.0 + 2.0 * double(ring)));
        return b;
    }
    // Firings are spread evenly over the sweep: with 20000 points they are 5000 ns apart.
    b.offsetNs = j * kSweepNs / n;
    // Time since the start of the scan, not of the sweep. The patterns below therefore run on from
    // one sweep to the next instead of repeating the same points.
    double t = sweepStart + double(b.offsetNs) * 1e-9;
    if (o.pattern == PatternKind::Rosette) {
        // Two counter-rotating prisms draw the petals; six lasers side by side.
        int l = int(j % 6);
        const double w1 = 2 * kPi * 121.57, w2 = 2 * kPi * 77.731;
        // Half the cone's half-angle: two vectors of this length add up to at most 35.2 degrees
        // off the axis when they line up, and cancel to the centre when they are opposed.
        const double r = deg(35.2) / 2;
        double a = r * (std::cos(w1 * t) + std::cos(w2 * t));
        // The minus sign makes the second vector turn the other way. The lasers are shifted by 0.6
        // degrees each around the middle, from -1.5 degrees for l = 0 to +1.5 for l = 5.
        double c = r * (std::sin(w1 * t) - std::sin(w2 * t)) + deg(0.6) * (l - 2.5);
        double theta = std::hypot(a, c), psi = std::atan2(c, a);
        // a and c are small angles off the +x axis, turned into polar form: theta is the tilt away
        // from +x and psi the side it tilts to. This keeps the direction at unit length.
        b.dir = {std::cos(theta), std::sin(theta) * std::cos(psi), std::sin(theta) * std::sin(psi)};
        b.line = uint8_t(l);
        return b;
    }
    // Wide: four lasers a quarter turn apart on a head turning at 10 Hz, each
    // swept up and down at a rate unrelated to the turn, so successive sweeps
    // fall between each other's points.
    int l = int(j % 4);
    double az = 2 * kPi * 10.0 * t + l * kPi / 2;
    // Phase of the up and down motion in cycles. A turn of 0.1 s holds 148.731 cycles, so the next
    // sweep starts 0.731 of a cycle further on; the terms in l keep the four lasers out of step.
    double x = 1487.31 * t + 0.25 * l + 0.113 * l * l;
    // A triangle wave from the phase's fraction: 0 gives 1 (52 degrees up), 0.5 gives 0 (7 degrees
    // down), 0.75 gives 0.5 (22.5 degrees up).
    double tri = std::abs(2 * (x - std::floor(x)) - 1);
    b.dir = fromAngles(az, deg(-7.0 + 59.0 * tri));
    b.line = uint8_t(l);
    return b;
}

// The defaults stand for a beam without a return. Coordinates are in the LiDAR frame at the firing
// time, so the walk's motion stays in the points as it would in a real sweep.
struct PointResult {
    float x = 0, y = 0, z = 0;
    uint8_t reflectivity = 0, tag = 0;
    PointLabel label = PointLabel::Empty;
};

// Holds references only, so the options, scene and walk must outlive it. trace changes nothing in
// the tracer; the random stream comes from the caller, which lets several threads share one
// tracer.
struct Tracer {
    const ScanSimOptions& o;
    const Scene& scene;
    const Walk& walk;

    std::optional<Hit> hitOperator(const SE3& opInv, const Vec3& origin, const Vec3& dir,
                                   double tMin, double tMax) const {
        return hitOperatorBody(opInv, origin, dir, tMin, tMax);
    }

    // Follows the beam through at most four legs, as mirrors fold it and glass lets it pass, and
    // adds up their lengths. The point is then placed at that total distance along the original
    // dirL, as a sensor unaware of the folding would. opInv takes world coordinates to the
    // operator's frame. The order of the draws from rng is part of the result: changing it changes
    // the scan for a given seed.
    PointResult trace(const SE3& pose, const SE3& opInv, const Vec3& dirL, Rng& rng) const {
        PointResult r;
        Vec3 origin = pose.t, dir = pose.R.apply(dirL);
        double travelled = 0;
        PointLabel label = PointLabel::Scene;
        Vec3 hitAt;
        double reflectivity = 0;
        bool found = false;
        for (int bounce = 0; bounce < 4 && !found; ++bounce) {
            // Later legs start on the surface just met; the larger lower bound keeps the ray from
            // hitting it again at a distance of nearly zero.
            double tMin = bounce == 0 ? 1e-6 : 1e-4;
            // The range limit covers the whole folded path: with a limit of 40 m and 15 m
            // travelled, the next leg may reach 25 m.
            double tMax = o.maxRange - travelled;
            if (tMax <= tMin) break;
            auto hs = scene.intersect(origin, dir, tMin, tMax);
            // The body is searched only as far as the scene's hit, so a hit on it is the nearer of
            // the two and can be taken without comparing distances.
            auto ho = o.operatorVisible ? hitOperator(opInv, origin, dir, tMin, hs ? hs->t : tMax)
                                        : std::nullopt;
            if (!hs && !ho) break;
            if (ho) {
                travelled += ho->t;
                // An operator seen in a mirror stays a phantom, because the point lands behind the
                // mirror and not on the body.
                if (label != PointLabel::Phantom) label = PointLabel::Operator;
                const double base = o.cameras.enabled ? reflectivityOf(operatorAlbedo(ho->box))
                                                      : kOperatorBody[ho->box].reflectivity;
                // A surface met head on returns its full base value, a grazing one half of it. The
                // absolute value makes the side the normal points to irrelevant.
                reflectivity = base * (0.5 + 0.5 * std::abs(dot(ho->normal, dir)));
                found = true;
                break;
            }
            const Box& box = scene.boxes()[size_t(hs->box)];
            double cosInc = std::abs(dot(hs->normal, dir));
            // Drawn for diffuse surfaces too, although only mirrors and glass use it. Drawing it
            // only for those would shift the later noise draws of the point.
            double u = rng.uniform();
            // One hit in twenty returns from the mirror itself and falls through to the ordinary
            // hit below, keeping its label; the others are reflected.
            if (box.surface == Surface::Mirror && u >= 0.05) {
                // Specular: the sensor measures the folded path along its beam.
                origin = origin + dir * hs->t;
                // Reverses the part of the direction along the normal: (0.6, 0.8, 0) on a surface
                // with normal (0, -1, 0) leaves as (0.6, -0.8, 0). The normal's sign cancels out
                // and the length stays 1.
                dir = dir - hs->normal * (2 * dot(dir, hs->normal));
                travelled += hs->t;
                label = PointLabel::Phantom;
                continue;
            }
            // About 12% of the hits return from the pane. The rest go straight on with the label
            // unchanged, so what stands behind the glass counts as an ordinary hit, but the pane
            // has used up one of the four legs.
            if (box.surface == Surface::Glass && u >= 0.12) {
                origin = origin + dir * hs->t;
                travelled += hs->t;
                continue;
            }
            travelled += hs->t;
            // Read only when the label is still Scene, to tell indoor from outdoor points. An
            // operator hit leaves it unset, and its label keeps it from being read.
            hitAt = origin + dir * hs->t;
            if (box.surface == Surface::Glass && label != PointLabel::Phantom) label = PointLabel::Glass;
            // With cameras the LiDAR sees the same brightness as the pictures.
            const double base = o.cameras.enabled && box.surface == Surface::Diffuse
                                    ? reflectivityOf(hitAlbedo(scene, *hs, origin + dir * hs->t))
                                    : box.reflectivity;
            reflectivity = base * (0.45 + 0.55 * cosInc);
            found = true;
        }
        double range = 0;
        if (found) range = travelled + o.rangeNoise * rng.normal();
        // Drawn whether or not something was hit, so stray points also appear on beams that would
        // have had no return.
        bool noise = rng.uniform() < o.noiseFraction;
        if (noise) {
            // Stray points lie between 0.3 m and the surface, at most 6 m out: a wall at 4 m gives
            // 0.3 to 4 m. For a surface nearer than 0.3 m the span is clamped to zero and the
            // point sits at 0.3 m. The options' range limits are not applied to them.
            double far = found ? std::min(range, 6.0) : 6.0;
            range = 0.3 + rng.uniform() * std::max(0.0, far - 0.3);
            r.label = PointLabel::Noise;
            r.tag = rng.uniform() < 0.5 ? 0x01 : 0x04;
            reflectivity = 3 + 10 * rng.uniform();
        } else if (!found || range < o.minRange || range > o.maxRange) {
            // r still has its defaults here, and the Empty label is what the sweep loop tests to
            // drop the point.
            return r;  // no return
        } else {
            // Only plain scene hits can become outdoor points; phantom, glass and operator labels
            // are kept, since they say more about how the point arose.
            r.label = label == PointLabel::Scene && (o.street || o.surroundings) && outsideBuilding(hitAt) ? PointLabel::Outdoor : label;
        }
        r.x = float(dirL.x * range);
        r.y = float(dirL.y * range);
        r.z = float(dirL.z * range);
        // Five percent of noise, then a clamp to 0..150 before narrowing, so that a bright or
        // negative value cannot wrap round in the byte.
        r.reflectivity = uint8_t(std::clamp(std::lround(reflectivity * (1 + 0.05 * rng.normal())), 0L, 150L));
        return r;
    }
};

// Builds the calibration for scans without simulated pictures. It holds the same placement twice:
// "extrinsics" takes camera to LiDAR, as a rotation vector and a translation, while
// "transform_matrix" is its inverse. Both come from R and t, so they must be changed here
// together.
std::string calibrationJson(uint64_t seed) {
    // The front camera looks along the LiDAR's +x: camera x is LiDAR -y,
    // camera y (image down) is LiDAR -z. R turns camera directions into LiDAR ones.
    talvex::Mat3 R({0, -1, 0}, {0, 0, -1}, {1, 0, 0});
    Vec3 rv = talvex::logSO3(R);
    Vec3 t{0.06, 0.0, -0.05};  // camera position in the LiDAR frame
    // The inverse of a rigid transform: the transposed rotation, and the translation turned by it
    // and negated. For t = (0.06, 0, -0.05) this gives c = (0, -0.05, -0.06): the LiDAR's origin
    // lies 5 cm above and 6 cm behind the camera.
    talvex::Mat3 M = R.transpose();
    Vec3 c = -M.apply(t);
    auto row = [&](int i) {
        std::string r = "[";
        for (int k = 0; k < 3; ++k) r += formatShortest(M(i, k)) + ", ";
        r += formatShortest(c[i] + 0.0);  // no "-0.0"
        r += ']';
        return r;
    };
    JsonText j;
    j.open();
    // The remainder plus 10000000 keeps the serial number at eight digits for any seed: seed 7
    // gives DIZ710000007.
    j.open("device").str("model", "DIZ7").str("SN", "DIZ7" + talvex::formatInt(10000000 + long(seed % 90000000))).close();
    j.open("camera_info").open("front")
        .str("camera_model", "kannala_brandt")
        .nums("K", {1150, 0, 1500, 0, 1150, 2000, 0, 0, 1})
        .nums("coeff", {0.021, -0.0054, 0.0011, -0.00021})
        .open("extrinsics").nums("rotation", {rv.x, rv.y, rv.z}).nums("translation", {t.x, t.y, t.z}).close()
        .integer("image_width", 3000)
        .integer("image_height", 4000)
        .close().close();
    j.open("out_put").open("front").raw("transform_matrix", "[" + row(0) + ", " + row(1) + ", " + row(2) + ", [0.0, 0.0, 0.0, 1.0]]").close().close();
    j.close();
    return j.text();
}

// Returns the first problem found, or an empty string when the options can be used. Many range
// tests are written as a negated "inside" test so that a NaN, which fails every comparison, is
// refused too.
std::string checkOptions(const ScanSimOptions& o) {
    if (o.pointsPerSweep < 1 || o.pointsPerSweep > 2000000) return "pointsPerSweep out of range";
    if (!(o.imuRate >= 1 && o.imuRate <= 5000)) return "imuRate out of range";
    if (!(o.durationSeconds >= 0 && o.durationSeconds <= 7200)) return "durationSeconds out of range";
    if (!(o.walkSpeed > 0.05 && o.walkSpeed <= 5)) return "walkSpeed out of range";
    if (o.storeys < 1 || o.storeys > 3) return "storeys must be 1, 2 or 3";
    // -1 means that no storey is dwelt on; otherwise storeys count from 0, so a building of two
    // accepts 0 and 1.
    if (o.dwellStorey != -1 && (o.scene != SceneKind::Building || o.dwellStorey < 0 || o.dwellStorey >= o.storeys))
        return "the storey dwelt on must be one of the building's";
    if (o.dwellLaps < 1 || o.dwellLaps > 20) return "dwellLaps out of range";
    if ((o.street || o.roomMirror || o.surroundings) && o.scene != SceneKind::Building)
        return "street, roomMirror and surroundings need the building";
    if (o.attic && o.storeys < 2) return "the attic is the top storey over full ones: it needs 2 or 3 storeys";
    if (o.stairwell && (o.storeys != 2 || o.scene != SceneKind::Building))
        return "the stairwell joins the storeys: it needs the building with 2 storeys";
    if (o.stationPlaces.size() > 50) return "stationPlaces out of range";
    if (o.stations < 0 || o.stations > 50) return "stations out of range";
    if (!(o.stationTurnSeconds >= 1 && o.stationTurnSeconds <= 600)) return "stationTurnSeconds out of range";
    if (!(o.stationStillSeconds >= 0 && o.stationStillSeconds <= 600)) return "stationStillSeconds out of range";
    if (!(o.stationLeverArm >= 0 && o.stationLeverArm <= 0.5)) return "stationLeverArm out of range";
    if (!(o.corridorLength >= 20 && o.corridorLength <= 1000)) return "corridorLength out of range";
    // At most one recess per 3 m of corridor: 20 m allow 6. The length itself has been checked
    // just before.
    if (o.corridorRecesses < 0 || o.corridorRecesses > o.corridorLength / 3) return "corridorRecesses out of range";
    if (!(o.maxRange > o.minRange && o.minRange >= 0)) return "bad range limits";
    // The upper limit stays below 2^32 = 4294967296, the range of the whole seconds in a ROS time
    // stamp. The device clock, shifted by its offset, is held to the same limits further down.
    if (!(o.startTime > 1e6 && o.startTime < 4e9)) return "startTime out of range";
    // The name becomes part of the bag's file name, where a slash would point into another folder.
    if (o.scanName.empty() || o.scanName.find('/') != std::string::npos) return "bad scanName";
    if (!(o.restStartSeconds >= 0 && o.restEndSeconds >= 0)) return "negative rest";
    if (!(o.startTime - o.clockOffsetSeconds > 1e6 && o.startTime - o.clockOffsetSeconds < 4e9))
        return "clockOffsetSeconds puts the device clock out of range";
    if (!(o.rangeNoise >= 0 && o.gyroNoise >= 0 && o.accelNoise >= 0)) return "negative noise";
    if (!(o.noiseFraction >= 0 && o.noiseFraction <= 1)) return "noiseFraction out of range";
    if (!(std::abs(o.mountPitchDeg) <= 90)) return "mountPitchDeg out of range";
    if (!(o.lidarGapSeconds >= 0)) return "negative lidarGapSeconds";
    if (!(o.imuBurstSeconds >= 0)) return "negative imuBurstSeconds";
    if (!(std::abs(o.imuScale) <= 1000)) return "imuScale out of range";
    if (!(o.stairPauseSeconds >= 0 && o.stairPauseSeconds <= 600 && o.pauseSeconds >= 0 && o.pauseSeconds <= 600))
        return "pause length out of range";
    for (double s : o.pausesAtMetres)
        if (!std::isfinite(s)) return "pause place not finite";
    if (!(std::abs(o.gnss.latitude) <= 85 && std::abs(o.gnss.longitude) <= 180)) return "GNSS placement out of range";
    if (!(o.gnss.rate > 0 && o.gnss.rate <= 100)) return "GNSS rate out of range";
    if (o.cameras.enabled) {
        const CameraSimOptions& c = o.cameras;
        if (c.width < 8 || c.height < 8 || c.width > 6000 || c.height > 8000) return "camera size out of range";
        if (c.supersample < 1 || c.supersample > 8) return "camera supersample out of range";
        // The rate counts only when pictures are taken at a rate of their own, not at the sweeps.
        if (!c.atSweeps && !(c.rate > 0.01 && c.rate <= 60)) return "camera rate out of range";
        if (c.jpegQuality < 1 || c.jpegQuality > 100) return "camera JPEG quality out of range";
        if (!(c.blurSeconds >= 0 && c.blurSeconds <= 1)) return "camera blur out of range";
        if (!(c.cast.x > 0 && c.cast.y > 0 && c.cast.z > 0 && std::abs(c.clockOffset) < 100)) return "bad camera cast or offset";
        for (const auto& step : c.exposure)
            if (!(step.gain > 0 && step.gain < 10)) return "camera exposure gain out of range";
    }
    return {};
}

}  // namespace

// Runs the whole simulation into the folder. ok is set only at the very end; an earlier return
// carries a text in error, and files already finished by then stay in place. The order matters:
// the bag comes first, and the info file written later needs the counts gathered while casting.
ScanSimResult generateScan(const std::string& folder, const ScanSimOptions& o) {
    namespace fs = std::filesystem;
    ScanSimResult res;
    res.error = checkOptions(o);
    if (!res.error.empty()) return res;
    std::error_code ec;
    fs::create_directories(fs::path(folder) / "calibration", ec);
    fs::create_directories(fs::path(folder) / "truth", ec);
    if (ec) {
        res.error = "cannot create " + folder;
        return res;
    }

    Scene scene = o.scene == SceneKind::Corridor
                      ? makeCorridor(o.corridorLength, {o.corridorRecesses, o.corridorEndRooms})
                      : makeBuilding(o.storeys, o.seed, o.attic, {o.street, o.roomMirror, o.stairwell});
    if (o.surroundings) addSurroundings(scene);
    for (const PaintedMarker& m : o.markers) scene.addMarker(m);
    scene.setDappled(o.dappled);
    const Walk walk = makeWalk(o);
    const double duration = walk.duration();
    // Rounded to whole microseconds first: 1.7e9 s is 1.7e15 microseconds, which a double still
    // holds exactly, whereas the same time in nanoseconds is beyond its 53 bits. From here on,
    // times are added as integers.
    const int64_t startNs = std::llround(o.startTime * 1e6) * 1000;
    // Subtracted from the stamps inside the messages only. Record times and the truth stay on the
    // unshifted clock, so an offset of 2 s makes the device's stamps 2 s early against both.
    const int64_t offsetNs = std::llround(o.clockOffsetSeconds * 1e9);
    const bool livox = o.lidar == LidarKind::Livox;

    const std::string feedPath = (fs::path(folder) / ".scansim-feed.bin").string();
    Feed feed(feedPath);
    if (!feed.ok()) {
        res.error = "cannot write " + feedPath;
        return res;
    }
    // The header's order is a format shared with the reader. The LiDAR's three strings come before
    // the IMU's, matching the 0 and 1 passed to feed.message below. The length 13 leaves out the
    // literal's closing zero.
    feed.bytes("SCANSIMFEED1\n", 13);
    feed.u32(2);
    const std::string lidarTopic = livox ? o.livoxLidarTopic : o.vanjeeLidarTopic;
    const std::string imuTopic = livox ? o.livoxImuTopic : o.vanjeeImuTopic;
    const std::string frame = livox ? "livox_frame" : "vanjee_lidar";
    feed.str(lidarTopic);
    feed.str(livox ? "livox_ros_driver/CustomMsg" : "sensor_msgs/PointCloud2");
    feed.str(livox ? "/livox_lidar_publisher" : "/vanjee_driver");
    feed.str(imuTopic);
    feed.str("sensor_msgs/Imu");
    feed.str(livox ? "/livox_lidar_publisher" : "/vanjee_driver");
    // Flushed before the writer starts, so that the header is not still waiting in a buffer when
    // it begins to read.
    feed.flush();

    // Debian's rosbag writes the bag while the scan is cast: it follows the
    // feed as it grows.
    res.bagPath = (fs::path(folder) / ("LIDAR_" + o.scanName + ".bag")).string();
    BagWriter writer;
    writer.start(feedPath, res.bagPath, o.compressLz4);

    // Filled sweep by sweep but committed only after the bag is complete, and only when labels
    // were asked for.
    talvex::AtomicFile labels((fs::path(folder) / "truth" / "labels.bin").string());
    // Both ends count: 10 s at 200 Hz give 2001 samples, the first at time 0.
    const int64_t nImu = int64_t(std::floor(duration * o.imuRate)) + 1;
    // The small addition keeps a product that rounding left just below a whole number from losing
    // its last sweep. A walk of 10.35 s gives 103 sweeps.
    const int64_t nSweeps = int64_t(std::floor(duration * 10 + 1e-9));  // whole sweeps only
    const int64_t n = o.pointsPerSweep;
    const Tracer tracer{o, scene, walk};

    int64_t imuIndex = 0;
    uint32_t imuSeq = 0, lidarSeq = 0;
    // Used when the frozen span begins at the first sample: the readings of a level sensor at
    // rest, no turning and gravity along +z.
    Vec3 lastGyro{0, 0, 0}, lastAcc{0, 0, kGravity};
    std::optional<std::pair<Vec3, Vec3>> frozen;
    // Writes the samples due up to the given record time and remembers where it stopped; the
    // sample beyond the limit waits for the next call. Called before each sweep, it merges the two
    // streams in rising record time.
    auto writeImuUntil = [&](int64_t recordLimitNs) {
        for (; imuIndex < nImu; ++imuIndex) {
            // Computed from the index rather than by adding up a step, so rounding does not build
            // up over a long scan. At 200 Hz sample 3 falls at 15000000 ns.
            int64_t relNs = std::llround(double(imuIndex) * 1e9 / o.imuRate);
            int64_t recordNs = startNs + relNs + 1000000;
            if (recordNs > recordLimitNs) return;
            double t = double(relNs) * 1e-9;
            SensorState s = walk.state(t);
            talvex::Mat3 Rt = s.pose.R.transpose();
            // An accelerometer feels the push against gravity, not gravity itself: the motion's
            // acceleration plus 9.80665 upwards, turned into the sensor's frame. A level sensor at
            // rest therefore reads +9.80665 on z.
            Vec3 force = Rt.apply(s.acceleration + Vec3{0, 0, kGravity});
            // A stream of its own for each sample, independent of the points. The braces below fix
            // the order of the draws from left to right, as the arguments of a plain function call
            // would not.
            Rng rng(o.seed, 0x1a1a1a, uint64_t(imuIndex));
            Vec3 gyro = s.angularRate + o.gyroBias +
                        Vec3{rng.normal(), rng.normal(), rng.normal()} * o.gyroNoise;
            Vec3 acc = force + o.accelBias +
                       Vec3{rng.normal(), rng.normal(), rng.normal()} * o.accelNoise;
            // The scale is applied after bias and noise, so it stretches these as well.
            gyro = gyro * o.imuScale;
            acc = acc * o.imuScale;
            // Repeats the last sample before the span, captured once on entering it. The noise
            // above is still drawn, but has no effect on what is written.
            if (o.imuFrozenStart >= 0 && t >= o.imuFrozenStart && t < o.imuFrozenStart + o.imuFrozenSeconds) {
                if (!frozen) frozen = {lastGyro, lastAcc};
                gyro = frozen->first;
                acc = frozen->second;
            }
            lastGyro = gyro;
            lastAcc = acc;
            // Comes after lastGyro and lastAcc are stored, so a spike is never taken up as the
            // frozen reading, and it wins where both spans overlap. The signs come from a separate
            // stream, which leaves the ordinary noise as it was.
            if (o.imuBurstStart >= 0 && t >= o.imuBurstStart && t < o.imuBurstStart + o.imuBurstSeconds) {
                Rng burst(o.seed, 0xb1b1b1, uint64_t(imuIndex));
                auto spike = [&](double size) { return burst.uniform() < 0.5 ? -size : size; };
                gyro = {spike(kBurstRate), spike(kBurstRate), spike(kBurstRate)};
                acc = Vec3{spike(kBurstG), spike(kBurstG), spike(kBurstG)} * kGravity;
            }
            // Last of the changes, so the burst is converted too: 150 g is written as 150 here,
            // and as about 1471 m/s^2 for the other sensor.
            if (livox) acc = acc / kGravity;  // this sensor reports g
            feed.message(1, recordNs, serializeImu(imuSeq++, Stamp::fromNs(startNs + relNs - offsetNs), frame, gyro, acc));
            ++res.imuSamples;
        }
    };

    // Sweeps are cast in batches so that threads start once per batch.
    constexpr int64_t kBatch = 16;
    // One slot per beam of a batch, at (k - k0) * n + j. Threads fill separate slots without a
    // lock, and the messages are then built from them in order. The buffers are reused, so a slot
    // may hold values of an earlier batch.
    std::vector<PointResult> results(static_cast<size_t>(kBatch * n));
    std::vector<uint8_t> lineOf(static_cast<size_t>(kBatch * n));
    std::vector<int64_t> offsetOf(static_cast<size_t>(kBatch * n));
    std::vector<LivoxPoint> livoxPoints;
    std::vector<CloudPoint> cloudPoints;
    std::string labelBytes;
    // Judged by the sweep's start, so whole sweeps are dropped: a gap from 2.05 s lasting 0.2 s
    // removes those starting at 2.1 and 2.2 s. A negative start turns the gap off.
    auto inGap = [&](int64_t k) {
        double start = double(k * kSweepNs) * 1e-9;
        return o.lidarGapStart >= 0 && start >= o.lidarGapStart &&
               start < o.lidarGapStart + o.lidarGapSeconds;
    };
    // Stops early when the feed can no longer be written or the writer has ended, since further
    // sweeps would reach no bag. The checks after the loop report the cause.
    for (int64_t k0 = 0; k0 < nSweeps && feed.ok() && !writer.finished; k0 += kBatch) {
        const int64_t count = std::min(kBatch, nSweeps - k0);
        // One flat range over the beams of all sweeps in the batch. With 20000 points and k0 = 16,
        // i = 45000 is point 5000 of sweep 18.
        talvex::parallelFor(count * n, [&](int64_t begin, int64_t end) {
            for (int64_t i = begin; i < end; ++i) {
                const int64_t k = k0 + i / n, j = i % n;
                // Leaves old values in these slots; the loop that builds the messages skips the
                // same sweeps, so they are not read.
                if (inGap(k)) continue;
                const double sweepStart = double(k * kSweepNs) * 1e-9;
                Beam b = beamAt(o, j, n, sweepStart);
                // The pose is taken at the beam's own firing time, so a sweep made while walking
                // is distorted like a real one.
                double t = sweepStart + double(b.offsetNs) * 1e-9;
                SE3 pose = walk.pose(t);
                SE3 opInv = walk.operatorFrame(t).inverse();
                // Seeded by sweep and point, so the result does not depend on how the beams are
                // split among threads.
                Rng rng(o.seed, uint64_t(k), uint64_t(j));
                results[size_t(i)] = tracer.trace(pose, opInv, b.dir, rng);
                // Replaces the traced point, also where there was no return: the Noise label makes
                // the message loop keep it. The beam is still traced, and its reflectivity stays.
                if (o.randomReturnsStart >= 0 && sweepStart >= o.randomReturnsStart &&
                    sweepStart < o.randomReturnsStart + o.randomReturnsSeconds) {
                    Rng junk(o.seed, 0xdeadbe, uint64_t(k * n + j));
                    // Three normal draws scaled to unit length favour no direction, unlike three
                    // uniform ones, which would crowd towards a cube's corners. The lower bound on
                    // the length avoids a division by zero.
                    const Vec3 d = Vec3{junk.normal(), junk.normal(), junk.normal()};
                    const double len = std::max(1e-9, talvex::norm(d));
                    const double range = o.minRange + junk.uniform() * (o.maxRange - o.minRange);
                    PointResult& r = results[size_t(i)];
                    r.x = float(d.x / len * range), r.y = float(d.y / len * range), r.z = float(d.z / len * range);
                    r.tag = 0;
                    r.label = PointLabel::Noise;
                }
                lineOf[size_t(i)] = b.line;
                offsetOf[size_t(i)] = b.offsetNs;
            }
        });
        // Back on one thread: sequence numbers, counts, labels and messages all depend on the
        // order of the sweeps.
        for (int64_t k = k0; k < k0 + count; ++k) {
            const int64_t sweepRelNs = k * kSweepNs;
            // A sweep is recorded 2 ms after it ends, the IMU samples 1 ms after they are taken.
            // The samples covering the sweep thus come before it in the bag.
            const int64_t recordNs = startNs + sweepRelNs + kSweepNs + 2000000;
            // Comes before the gap test, so the IMU runs on while the LiDAR is silent.
            writeImuUntil(recordNs);
            if (inGap(k)) continue;
            const int64_t deviceStartNs = startNs + sweepRelNs - offsetNs;
            const size_t base = size_t((k - k0) * n);
            labelBytes.clear();
            std::string msg;
            if (livox) {
                livoxPoints.clear();
                for (size_t j = base; j < base + size_t(n); ++j) {
                    const PointResult& p = results[j];
                    // With keepEmptyReturns a beam without return stays in the message as a point
                    // at the origin, and its label is written as well. Points and labels must be
                    // pushed together, since labels.bin has no index and is matched by position.
                    if (p.label == PointLabel::Empty && !o.keepEmptyReturns) continue;
                    livoxPoints.push_back({uint32_t(offsetOf[j]), p.x, p.y, p.z, p.reflectivity, p.tag, lineOf[j]});
                    labelBytes.push_back(char(p.label));
                }
                msg = serializeLivox(lidarSeq++, Stamp::fromNs(deviceStartNs), frame, uint64_t(deviceStartNs), 0, livoxPoints);
            } else {
                cloudPoints.clear();
                for (size_t j = base; j < base + size_t(n); ++j) {
                    const PointResult& p = results[j];
                    if (p.label == PointLabel::Empty) continue;
                    // Here a point carries its absolute device time in seconds, where the other
                    // format stores nanoseconds after the sweep's start. Near 1.7e9 s a double
                    // resolves about 0.24 microseconds.
                    cloudPoints.push_back({p.x, p.y, p.z, float(p.reflectivity), lineOf[j],
                                           double(deviceStartNs + offsetOf[j]) * 1e-9});
                    labelBytes.push_back(char(p.label));
                }
                msg = serializeCloud(lidarSeq++, Stamp::fromNs(deviceStartNs), frame, cloudPoints);
            }
            // The label's value is the index of its counter, so a new label needs room in
            // labelCounts.
            for (char c : labelBytes) ++res.labelCounts[size_t(uint8_t(c))];
            res.points += int64_t(labelBytes.size());
            if (o.writeLabels) labels.write(labelBytes);
            feed.message(0, recordNs, msg);
            ++res.sweeps;
        }
        // Hands the finished batch to the writer, which can then work while the next one is cast.
        feed.flush();
    }
    // The samples after the last sweep, which no sweep's record time has reached.
    writeImuUntil(INT64_MAX);
    // The end mark tells the writer the feed is complete; without it the
    // writer gives up and leaves no bag.
    const bool fed = feed.ok();
    if (fed) feed.u32(kFeedEnd);
    // Closed before waiting, so that the end mark is out of the buffer; the writer would otherwise
    // wait for it. The feed is removed only once the writer has stopped reading.
    const bool closed = feed.close();
    writer.join();
    fs::remove(feedPath, ec);
    if (!writer.result.started || writer.result.exitCode != 0) {
        fs::remove(res.bagPath + ".part", ec);
        res.error = !writer.result.started ? "cannot start /usr/bin/python3 (install python3-rosbag)"
                                           : "write_bag.py failed: " + writer.errText;
        return res;
    }
    // Reached when the writer ended well although the feed did not: the bag may lack data, so it
    // is removed.
    if (!fed || !closed) {
        fs::remove(res.bagPath, ec);
        res.error = "cannot write " + feedPath;
        return res;
    }

    // Calibration and truth; the cameras write their own calibration.
    if (o.cameras.enabled) {
        res.error = writeCameraImages(folder, o, scene, walk, startNs, nSweeps, res);
        if (!res.error.empty()) return res;
    } else if (!talvex::writeFileAtomically((fs::path(folder) / "calibration" / "calib.json").string(), calibrationJson(o.seed))) {
        res.error = "cannot write calib.json";
        return res;
    }
    if (o.preview360.enabled) {
        res.error = writePreview360(folder, o, scene, walk, startNs, res);
        if (!res.error.empty()) return res;
    }
    if (o.video360.enabled) {
        res.error = writeVideo360(folder, o, scene, walk, startNs, res);
        if (!res.error.empty()) return res;
    }
    if (o.writeLabels && !labels.commit()) {
        res.error = "cannot write labels.bin";
        return res;
    }
    std::string tum = "# timestamp tx ty tz qx qy qz qw\n";
    // Truth poses at 100 Hz with both ends: 10 s give 1001 lines.
    const int64_t nTruth = int64_t(std::floor(duration * 100 + 1e-9)) + 1;
    for (int64_t i = 0; i < nTruth; ++i) {
        double t = double(i) * 0.01;
        SE3 p = walk.pose(t);
        talvex::Quaternion q = p.R.toQuaternion();
        // q and -q are the same rotation; keeping w at or above zero gives each pose a single
        // written form.
        if (q.w < 0) q = {-q.x, -q.y, -q.z, -q.w};
        tum += formatFixed(double(startNs) * 1e-9 + t, 6) + " " + formatFixed(p.t.x, 6) + " " +
               formatFixed(p.t.y, 6) + " " + formatFixed(p.t.z, 6) + " " + formatFixed(q.x, 9) +
               " " + formatFixed(q.y, 9) + " " + formatFixed(q.z, 9) + " " + formatFixed(q.w, 9) + "\n";
    }
    std::string stationsText = "# t0 t1 x y z axis_x axis_y lever storey turn_t0 turn_t1\n";
    std::string presses;
    int k = 0;
    // The walk counts its times from the start of the scan. The copy is moved to absolute time for
    // the file and for the result, on the same clock as truth.tum.
    for (const StationTruth& st : walk.stations()) {
        StationTruth abs = st;
        abs.t0 += double(startNs) * 1e-9;
        abs.t1 += double(startNs) * 1e-9;
        abs.turnT0 += double(startNs) * 1e-9;
        abs.turnT1 += double(startNs) * 1e-9;
        res.stations.push_back(abs);
        stationsText += formatFixed(abs.t0, 6) + " " + formatFixed(abs.t1, 6) + " " +
                        formatFixed(st.position.x, 4) + " " + formatFixed(st.position.y, 4) + " " +
                        formatFixed(st.position.z, 4) + " " + formatFixed(st.axis.x, 6) + " " +
                        formatFixed(st.axis.y, 6) + " " + formatFixed(st.leverArm, 4) + " " +
                        talvex::formatInt(st.storey) + " " + formatFixed(abs.turnT0, 6) + " " +
                        formatFixed(abs.turnT1, 6) + "\n";
        // The scanner stamps the press with its own clock.
        presses += "station_" + talvex::formatInt(++k) + ";" +
                   formatFixed(abs.t0 + 0.5 - o.clockOffsetSeconds, 3) + ";STATION\n";
    }
    std::string pausesText = "# t0 t1 x y z\n";
    // Pauses get the same shift in time, but are kept apart from the stations and need no button
    // press.
    for (const StationTruth& st : walk.pauses()) {
        StationTruth abs = st;
        abs.t0 += double(startNs) * 1e-9;
        abs.t1 += double(startNs) * 1e-9;
        res.pauses.push_back(abs);
        pausesText += formatFixed(abs.t0, 6) + " " + formatFixed(abs.t1, 6) + " " + formatFixed(st.position.x, 4) +
                      " " + formatFixed(st.position.y, 4) + " " + formatFixed(st.position.z, 4) + "\n";
    }
    res.duration = duration;
    res.pathLength = walk.pathLength();
    SE3 first = walk.pose(0);
    JsonText info;
    info.open();
    info.str("generator", "scansim").integer("seed", (long long)o.seed)
        .str("scene", o.scene == SceneKind::Corridor ? "corridor" : "building")
        .integer("storeys", o.storeys).boolean("attic", o.attic).boolean("surroundings", o.surroundings)
        .boolean("dappled", o.dappled)
        .integer("corridor_recesses", o.corridorRecesses).boolean("corridor_end_rooms", o.corridorEndRooms)
        .str("lidar", livox ? "livox" : "vanjee")
        .str("pattern", livox ? (o.pattern == PatternKind::Rosette ? "rosette" : "wide") : "spinning16")
        .str("lidar_topic", lidarTopic).str("imu_topic", imuTopic)
        .boolean("aggressive", o.aggressive)
        .num("start_time", double(startNs) * 1e-9).num("duration", duration)
        .num("clock_offset_seconds", o.clockOffsetSeconds)
        .num("lidar_gap_start", o.lidarGapStart).num("lidar_gap_seconds", o.lidarGapSeconds)
        .num("imu_burst_start", o.imuBurstStart).num("imu_burst_seconds", o.imuBurstSeconds)
        .num("imu_frozen_start", o.imuFrozenStart).num("imu_frozen_seconds", o.imuFrozenSeconds)
        .num("random_returns_start", o.randomReturnsStart).num("random_returns_seconds", o.randomReturnsSeconds)
        .num("imu_scale", o.imuScale).boolean("moving_start", o.movingStart)
        .integer("sweeps", res.sweeps).integer("points_per_sweep", n).integer("imu_samples", res.imuSamples)
        .num("imu_rate", o.imuRate)
        .str("imu_accel_unit", livox ? "g" : "m/s^2")
        .nums("imu_in_lidar_translation", {0, 0, 0}).nums("imu_in_lidar_rotation", {0, 0, 0})
        .num("mount_pitch_deg", o.mountPitchDeg)
        .nums("gyro_bias", {o.gyroBias.x, o.gyroBias.y, o.gyroBias.z})
        .nums("accel_bias", {o.accelBias.x, o.accelBias.y, o.accelBias.z})
        .num("gyro_noise", o.gyroNoise).num("accel_noise", o.accelNoise)
        .num("range_noise", o.rangeNoise).num("path_length", res.pathLength)
        .integer("pauses", (long long)res.pauses.size())
        .nums("first_position", {first.t.x, first.t.y, first.t.z})
        .nums("label_counts", {double(res.labelCounts[0]), double(res.labelCounts[1]), double(res.labelCounts[2]),
                               double(res.labelCounts[3]), double(res.labelCounts[4]), double(res.labelCounts[5])})
        .nums("mirror_box", {1.6, 9.78, 0.8, 3.1, 9.8, 2.2});
    // The keys from here on appear only when their option is on, so a reader must cope with their
    // absence.
    if (o.street || o.surroundings) info.integer("outdoor_points", res.labelCounts[int(PointLabel::Outdoor)]);
    if (o.roomMirror) info.nums("room_mirror_box", {7.88, 6.9, 0.4, 7.9, 8.5, 2.2});
    if (o.stairwell) info.boolean("stairwell", true);
    if (o.dwellStorey >= 0) info.integer("dwell_storey", o.dwellStorey).integer("dwell_laps", o.dwellLaps);
    info.close();
    const fs::path truth = fs::path(folder) / "truth";
    // The chain stops at the first file that fails, and later ones are not written. The corridor
    // has no plan and skips that file.
    bool ok = talvex::writeFileAtomically((truth / "truth.tum").string(), tum) &&
              talvex::writeFileAtomically((truth / "stations.txt").string(), stationsText) &&
              talvex::writeFileAtomically((truth / "pauses.txt").string(), pausesText) &&
              talvex::writeFileAtomically((truth / "info.json").string(), info.text()) &&
              (o.scene != SceneKind::Building ||
               talvex::writeFileAtomically((truth / "plan.json").string(), planTruthJson(scene)));
    // With photos, the lines returned here replace the presses gathered above, so index.csv below
    // is written once from whichever set applies.
    if (ok && o.stationPresses && o.stationPhotoWidth > 0 && !walk.stations().empty()) {
        std::string error;
        presses = writeStationPhotos(folder, o, scene, walk, startNs, error);
        if (!error.empty()) {
            res.error = error;
            return res;
        }
    }
    // The folder's own error code is not looked at here: if it cannot be created, writing
    // index.csv into it fails and sets ok.
    if (ok && o.stationPresses && !walk.stations().empty()) {
        fs::create_directories(fs::path(folder) / "photos360", ec);
        ok = talvex::writeFileAtomically((fs::path(folder) / "photos360" / "index.csv").string(), presses);
    }
    if (!ok) {
        res.error = "cannot write the truth files";
        return res;
    }
    // The position sources sample the walk through a callback in seconds from the scan's start;
    // the absolute start is passed beside it.
    const GnssOptions& g = o.gnss;
    if (g.gpsBag || g.navSatFix || g.ggaText || g.ppkFixes) {
        res.error = writeGnssSources(folder, o.scanName, g, o.seed, double(startNs) * 1e-9, duration,
                                     [&](double t) { return walk.pose(t).t; });
        if (!res.error.empty()) return res;
    }
    res.ok = true;
    return res;
}

// Reads lines of time, position and quaternion (x, y, z, w), skipping empty ones and comments. An
// unreadable file gives an empty list. The poses keep the file's order and are not sorted, though
// poseAt relies on rising times.
std::vector<TimedPose> readTum(const std::string& path) {
    std::string text;
    std::vector<TimedPose> out;
    if (!talvex::readWholeFile(path, text)) return out;
    for (const std::string& line : talvex::lignes(text, true)) {
        if (line.empty() || line[0] == '#') continue;
        double v[8];
        size_t pos = 0;
        int got = 0;
        std::string_view rest(line);
        while (got < 8) {
            while (pos < rest.size() && (rest[pos] == ' ' || rest[pos] == '\t')) ++pos;
            auto [value, used] = talvex::parseDoublePrefix(rest.substr(pos));
            // No number starts here: the line has ended or holds other text. The count below then
            // decides.
            if (used == 0) break;
            v[got++] = value;
            pos += used;
        }
        // One line with fewer than eight numbers rejects the whole file, so a caller does not get
        // a trajectory with silent holes. Anything after the eighth number is ignored.
        if (got < 8) return {};
        TimedPose p;
        p.time = v[0];
        p.pose.t = {v[1], v[2], v[3]};
        p.pose.R = talvex::Mat3::fromQuaternion({v[4], v[5], v[6], v[7]});
        out.push_back(p);
    }
    return out;
}

// The pose at a given time, from a list that must be sorted by time. Outside the list the nearest
// end is held rather than extrapolated, and an empty list gives the identity.
SE3 poseAt(const std::vector<TimedPose>& tr, double time) {
    if (tr.empty()) return SE3::identity();
    if (time <= tr.front().time) return tr.front().pose;
    if (time >= tr.back().time) return tr.back().pose;
    // The first pose strictly later than time. The two tests above guarantee that it exists and
    // has a predecessor, and a.time <= time < b.time means the division below cannot be by zero,
    // even with repeated stamps.
    auto it = std::upper_bound(tr.begin(), tr.end(), time,
                               [](double t, const TimedPose& p) { return t < p.time; });
    const TimedPose& b = *it;
    const TimedPose& a = *(it - 1);
    // Between poses at 10.00 and 10.01 s, the time 10.0025 gives f = 0.25.
    double f = (time - a.time) / (b.time - a.time);
    SE3 out;
    out.t = a.pose.t + (b.pose.t - a.pose.t) * f;
    // The turn from a to b as a rotation vector in a's frame. Scaling it by f turns at a steady
    // rate about one axis: a quarter of a 20 degree turn is 5 degrees. Mixing the matrices entry
    // by entry would not give a rotation.
    Vec3 w = talvex::logSO3(a.pose.R.transpose().mul(b.pose.R));
    out.R = a.pose.R.mul(talvex::expSO3(w * f));
    return out;
}

}  // namespace quarlis::scansim
