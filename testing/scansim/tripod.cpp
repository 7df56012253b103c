/*
 * Simulates a scanner with a motor-driven head on a tripod that scans a furnished room from up to
 * five places. generateTripodScan drives the rest: it makes the boxes and the scene, the
 * calibration and the station poses, and writes the calibration, chain and truth files. Then,
 * station by station, it casts the sweeps, writes them with the motor angles to a bag, and renders
 * and encodes the photos. A hit's box index is used to look up colours in the box list, so scene
 * and list must hold the same boxes in the same order. The bag and the pictures are finished by
 * Python child processes.
 */
#include "testing/scansim/tripod.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <thread>

#include "engine/core/common/atomic_file.h"
#include "engine/core/common/numfmt.h"
#include "engine/core/common/parallel.h"
#include "engine/core/common/subprocess.h"
#include "testing/scansim/random.h"
#include "testing/scansim/writers.h"

namespace quarlis::scansim {

namespace fs = std::filesystem;
using talvex::formatInt;
using talvex::formatShortest;
using talvex::Mat3;
using talvex::SE3;

namespace {

constexpr double pi = std::numbers::pi;
constexpr double deg = pi / 180;
constexpr int kPhotoAngles[6] = {0, 60, 120, 180, 240, 300};
constexpr const char* kLidarTopic = "/lidar/points";
constexpr const char* kMotorTopic = "/motor/angle";

// Lets matrices be typed as they are read, row by row; Mat3 itself takes its three columns.
Mat3 byRows(double a, double b, double c, double d, double e, double f, double g, double h, double i) {
    return Mat3({a, d, g}, {b, e, h}, {c, f, i});
}

// The scanner's fixed frame changes (head -> device -> up).
const Mat3 kDeviceFromHead = byRows(0, 0, -1, 0, 1, 0, 1, 0, 0);
// Takes (x, y, z) to (x, z, -y): the device's y axis points down, while the room and the station
// table have z up.
const Mat3 kUpFromDevice = byRows(1, 0, 0, 0, 0, 1, 0, -1, 0);

Mat3 rotZ(double a) { return byRows(std::cos(a), -std::sin(a), 0, std::sin(a), std::cos(a), 0, 0, 0, 1); }

// Position in metres and angles in degrees, both in the z-up room frame and not in the device
// frame.
struct StationPlace {
    Vec3 position;
    double yawDeg, tiltXDeg, tiltYDeg;
};
// The first place must stay all zero: it makes station 1's device pose the identity, which the
// other poses are given relative to. The clamps to 1..5 stations elsewhere match the length of
// this table.
const StationPlace kPlaces[5] = {
    {{0, 0, 0}, 0, 0, 0},
    {{2.6, 1.0, 0.02}, 35, 0.3, -0.2},
    {{5.0, -1.2, -0.03}, -60, -0.25, 0.3},
    {{0.5, -2.2, 0.0}, 150, 0.2, 0.2},
    {{6.5, 0.8, 0.05}, 80, -0.3, -0.15},
};

// Station poses in the device frame of station 1.
SE3 trueDevicePose(int s) {
    const StationPlace& p = kPlaces[s];
    // The tilts are applied first and the yaw last, so they lean the device about its own axes,
    // whichever way it faces.
    const Mat3 up = rotZ(p.yawDeg * deg)
                        .mul(talvex::expSO3(Vec3{1, 0, 0} * (p.tiltXDeg * deg)))
                        .mul(talvex::expSO3(Vec3{0, 1, 0} * (p.tiltYDeg * deg)));
    const Mat3 U = kUpFromDevice, Ut = U.transpose();
    // The table's pose is z-up on both sides, so the rotation is changed on both sides and the
    // position on one. Station 2's (2.6, 1.0, 0.02) becomes (2.6, -0.02, 1.0) in device axes.
    return {Ut.mul(up).mul(U), Ut.apply(p.position)};
}

std::string numberList(const std::vector<double>& v) {
    std::string s = "[";
    for (size_t i = 0; i < v.size(); ++i) {
        if (i) s += ", ";
        s += formatShortest(v[i]);
    }
    return s + "]";
}

// A 4 by 4 matrix as nested JSON rows; the fixed last row makes it homogeneous.
std::string poseRows(const SE3& T) {
    std::string s = "[";
    for (int r = 0; r < 3; ++r)
        s += numberList({T.R(r, 0), T.R(r, 1), T.R(r, 2), T.t[r]}) + ", ";
    return s + "[0.0, 0.0, 0.0, 1.0]]";
}

// The same 4 by 4 layout as poseRows, but as bare text: four lines of four numbers separated by
// spaces.
std::string chainFileText(const SE3& T) {
    std::string s;
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            const double v = r == 3 ? (c == 3 ? 1.0 : 0.0) : (c == 3 ? T.t[r] : T.R(r, c));
            if (c) s += ' ';
            s += formatShortest(v);
        }
        s += "\n";
    }
    return s;
}

// Draws again instead of clamping, so no values pile up at the limits: with a noise of 0.02 m no
// range is off by more than 0.05 m. The number of draws varies, so callers that need repeatable
// points give each its own generator.
double clippedNormal(Rng& rng) {
    for (;;) {
        const double v = rng.normal();
        if (std::abs(v) <= 2.5) return v;
    }
}

// Each manifest line holds raw path, width, height and output path, split at tabs, so paths must
// contain neither tabs nor newlines. The JPEG goes to a .part file and is then renamed, so the
// final name never shows a half-written picture. The format is named because PIL could not tell it
// from the .part ending.
constexpr const char* kPilScript = R"(
import os, sys
from PIL import Image
quality = int(sys.argv[2])
with open(sys.argv[1]) as manifest:
    for line in manifest:
        raw, w, h, out = line.rstrip('\n').split('\t')
        with open(raw, 'rb') as f:
            data = f.read()
        Image.frombytes('RGB', (int(w), int(h)), data).save(out + '.part', format='JPEG', quality=quality)
        os.replace(out + '.part', out)
        os.remove(raw)
)";

}  // namespace

// Coordinates are in the z-up frame of station 1, whose origin lies inside the room: the free
// space runs from -4 to 8 in x, -4 to 5 in y and -1.5 to 1.5 in z. A new box must leave the five
// station places free, since rays starting inside a box miss it.
std::vector<TripodBox> tripodBoxes() {
    return {
        {{-4.2, -4.2, -1.7}, {8.2, 5.2, -1.5}, {150, 120, 90}, 0.5},    // floor
        {{-4.2, -4.2, 1.5}, {8.2, 5.2, 1.7}, {230, 225, 215}, 0.6},     // ceiling
        {{-4.2, -4.2, -1.5}, {-4.0, 5.2, 1.5}, {205, 180, 150}, 0.45},  // walls
        {{8.0, -4.2, -1.5}, {8.2, 5.2, 1.5}, {160, 190, 215}, 0.45},
        {{-4.0, -4.2, -1.5}, {8.0, -4.0, 1.5}, {185, 210, 160}, 0.45},
        {{-4.0, 5.0, -1.5}, {8.0, 5.2, 1.5}, {215, 170, 195}, 0.45},
        {{1.2, 1.5, -1.5}, {2.0, 2.5, -0.4}, {220, 40, 40}, 0.3},  // furniture
        {{-2.8, -3.0, -1.5}, {-1.8, -2.0, 0.5}, {40, 180, 60}, 0.35},
        {{5.0, 2.0, -1.5}, {6.5, 2.8, 0.2}, {40, 70, 210}, 0.3},
        {{3.0, -3.6, -1.5}, {4.0, -2.8, -0.2}, {230, 210, 40}, 0.25},
        {{2.4, -0.9, -1.5}, {2.7, -0.6, 1.5}, {200, 50, 200}, 0.2},  // pillar
        {{-3.8, 2.5, -1.5}, {-3.0, 4.8, 1.0}, {40, 200, 210}, 0.4},
        {{6.0, -3.5, -0.5}, {7.8, -2.0, -0.3}, {240, 140, 30}, 0.3},
        {{0.5, 4.4, 0.0}, {1.5, 4.9, 1.1}, {120, 50, 170}, 0.3},
        {{-1.5, 0.8, -1.5}, {-0.8, 1.4, -0.7}, {130, 80, 40}, 0.2},
    };
}

// Boxes go in by list order, so Hit::box is also an index into `boxes`. The reflectivity of 80 is
// only a filler: the sweeps take their intensity from the painted colour.
Scene tripodScene(const std::vector<TripodBox>& boxes) {
    Scene scene;
    for (const TripodBox& b : boxes) scene.add(b.lo, b.hi, 80);
    scene.build();
    return scene;
}

namespace {

// The albedo and edge distance on face `axis` of box b at p.
std::pair<Rgb8, double> faceColour(const TripodBox& b, int axis, const Vec3& p) {
    // The two axes that span the face. The coordinate along `axis` is not used, so opposite faces
    // of a box carry the same pattern.
    const int a1 = (axis + 1) % 3, a2 = (axis + 2) % 3;
    const double s = b.checker;
    const double u = p[a1] - b.lo[a1], v = p[a2] - b.lo[a2];
    // Squares are counted from the box's low corner. With 0.5 m squares, u = 0.7 and v = 0.2 give
    // square (1, 0), and both du and dv are 0.2.
    const long iu = long(std::floor(u / s)), iv = long(std::floor(v / s));
    const double du = std::min(u - double(iu) * s, double(iu + 1) * s - u);
    const double dv = std::min(v - double(iv) * s, double(iv + 1) * s - v);
    // The face's rim needs its own distance because the sides need not be whole multiples of the
    // square: the floor's 9.4 m holds 18.8 squares of 0.5 m.
    const double border = std::min({p[a1] - b.lo[a1], b.hi[a1] - p[a1], p[a2] - b.lo[a2], b.hi[a2] - p[a2]});
    Rgb8 c = b.rgb;
    // Squares with an odd index sum are darkened to 80 percent; the floor's (150, 120, 90) becomes
    // (120, 96, 72).
    if (((iu + iv) & 1) != 0)
        for (auto& ch : c) ch = uint8_t(std::lround(0.8 * ch));
    return {c, std::min({du, dv, border})};
}

}  // namespace

Rgb8 tripodAlbedo(const std::vector<TripodBox>& boxes, int box, const Vec3& point, const Vec3& normal) {
    int axis = 0;
    // The face is told by the largest component of the normal, so its sign and small rounding
    // errors do not matter.
    for (int k = 1; k < 3; ++k)
        if (std::abs(normal[k]) > std::abs(normal[axis])) axis = k;
    return faceColour(boxes[size_t(box)], axis, point).first;
}

// Finds the painted face nearest to a point by trying all six faces of every box, without the
// scene's hierarchy. It measures to the surfaces, so a point inside a box also gets a positive
// distance. With an empty list the distance stays at 1e300.
TripodSurface tripodSurfaceAt(const std::vector<TripodBox>& boxes, const Vec3& p) {
    TripodSurface best;
    best.distance = 1e300;
    for (size_t i = 0; i < boxes.size(); ++i) {
        const TripodBox& b = boxes[i];
        for (int axis = 0; axis < 3; ++axis) {
            for (const double plane : {b.lo[axis], b.hi[axis]}) {
                // Distance to the face rectangle.
                double d2 = (p[axis] - plane) * (p[axis] - plane);
                Vec3 q = p;
                q[axis] = plane;
                for (int k = 0; k < 3; ++k) {
                    if (k == axis) continue;
                    // Clamping gives the nearest point of the rectangle, and only what sticks out
                    // beyond it adds to the distance. A point in the face's plane, 0.3 m past one
                    // side and 0.4 m past the other, is 0.5 m away.
                    const double c = std::clamp(p[k], b.lo[k], b.hi[k]);
                    d2 += (p[k] - c) * (p[k] - c);
                    q[k] = c;
                }
                const double d = std::sqrt(d2);
                // On a tie the earlier box wins. Furniture stands on the floor with its underside
                // in the same plane, so there the floor's colour is reported.
                if (d < best.distance) {
                    best.distance = d;
                    best.box = int(i);
                    // The colour is read at the nearest point on the face, not at p, which may lie
                    // beside the face.
                    const auto [rgb, edge] = faceColour(b, axis, q);
                    best.rgb = rgb;
                    best.edgeDistance = edge;
                }
            }
        }
    }
    return best;
}

// A right-handed turn about the head's y axis, which points down when the tripod stands level. The
// calibration's offsets and the cameras are given before this turn.
Mat3 motorTurn(double theta) {
    const double c = std::cos(theta), s = std::sin(theta);
    return byRows(c, 0, s, 0, 1, 0, -s, 0, c);
}

// Fixed values except for the picture size, so the same options always give the same calibration.
// The deliberate camera error is not included here; it enters only when calib.json is written.
TripodCalibration tripodCalibration(const TripodOptions& o) {
    TripodCalibration cal;
    cal.thetaVec = {0.012, -0.018, 0.009};
    cal.axisT = {0.045, -0.02, 0.03};
    // Optical axes tilted up (top), level (middle) and down (bottom), each
    // camera a little off its nominal mounting.
    struct Mount {
        const char* name;
        double tiltDeg, yawDeg;
        Vec3 t;
    };
    const Mount mounts[] = {{"top", 50, 0.6, {0.07, -0.12, 0.01}},
                            {"middle", 0, -0.4, {0.09, 0.0, -0.01}},
                            {"bottom", -50, 0.3, {0.07, 0.12, 0.0}}};
    const double theta = 80 * deg;  // half the photo's width
    for (const Mount& m : mounts) {
        SimCamera c;
        c.name = m.name;
        const double tau = m.tiltDeg * deg;
        // Columns of the camera's rotation in head axes: x right, y down and z along the view.
        // Since head y points down, a positive tilt gives z a negative y part and looks up. The
        // three must stay a right-handed set, x cross y = z, or the matrix would mirror the
        // picture.
        const Vec3 z{std::cos(tau), -std::sin(tau), 0}, y{std::sin(tau), std::cos(tau), 0}, x{0, 0, -1};
        c.R = talvex::expSO3(Vec3{0, 1, 0} * (m.yawDeg * deg)).mul(Mat3(x, y, z));
        c.t = m.t;
        // Pixels per radian, so that before distortion half the width spans 80 degrees: a photo
        // 1600 pixels wide gets 800 / 1.396, about 573.
        c.fx = c.fy = (o.photoWidth / 2.0) / theta;
        // The principal point is set off the picture's middle on purpose: for a width of 1600 it
        // is 799.5 + 1.3 = 800.8.
        c.cx = o.photoWidth / 2.0 - 0.5 + 1.3;
        c.cy = o.photoHeight / 2.0 - 0.5 - 0.9;
        const double k[4] = {0.021, -0.0054, 0.0011, -0.00021};
        std::copy(std::begin(k), std::end(k), c.k);
        c.width = o.photoWidth;
        c.height = o.photoHeight;
        cal.cameras.push_back(c);
    }
    return cal;
}

// True poses from head axes to the z-up room frame, which is the frame the boxes are given in.
// Unlike tripodChain it never carries an error.
std::vector<SE3> tripodStations(const TripodOptions& o) {
    std::vector<SE3> out;
    for (int s = 0; s < std::clamp(o.stations, 1, 5); ++s) {
        const SE3 dev = trueDevicePose(s);
        // Read from the right: head to the station's device axes, then into station 1's device
        // frame, then to z-up.
        out.push_back({kUpFromDevice.mul(dev.R).mul(kDeviceFromHead), kUpFromDevice.apply(dev.t)});
    }
    return out;
}

std::vector<SE3> tripodChain(const TripodOptions& o, bool withError) {
    std::vector<SE3> out;
    for (int s = 0; s < std::clamp(o.stations, 1, 5); ++s) {
        SE3 dev = trueDevicePose(s);
        if (withError && s > 0) {
            // A fixed error of the asked size in a direction of the station's own.
            Rng rng(o.seed, 0xc4a1, uint64_t(s));
            // Normalised normal draws give directions with no preferred axis. The braces fix the
            // order of the six draws from left to right, which keeps the result the same for a
            // given seed.
            Vec3 axis{rng.normal(), rng.normal(), rng.normal()}, dir{rng.normal(), rng.normal(), rng.normal()};
            axis = axis / talvex::norm(axis);
            dir = dir / talvex::norm(dir);
            const SE3 err{talvex::expSO3(axis * (o.chainErrorDeg * deg)), dir * o.chainErrorMetres};
            // The error acts on the left, in station 1's frame, so its rotation also swings the
            // station about the origin: one degree can move a place 5 m away by up to 0.087 m on
            // top of the asked shift.
            dev = err.compose(dev);
        }
        out.push_back(dev);
    }
    return out;
}

// Returns an empty string on success, otherwise the message. The messages go through a temporary
// feed file beside the bag, which the writer process turns into the bag.
std::string writeTripodBag(const std::string& path, const std::vector<TripodSweep>& sweeps,
                           const std::vector<MotorSample>& motor) {
    const std::string feedPath = path + ".feed";
    std::string error;
    {
        Feed feed(feedPath);
        if (!feed.ok()) return "cannot write " + feedPath;
        feed.bytes("SCANSIMFEED1\n", 13);
        // Two topics follow, each as three strings. Their order gives the numbers used in
        // feed.message below: 0 is the LiDAR, 1 the motor.
        feed.u32(2);
        feed.str(kLidarTopic);
        feed.str("sensor_msgs/PointCloud2");
        feed.str("/lidar_driver");
        feed.str(kMotorTopic);
        feed.str("sensor_msgs/Imu");
        feed.str("/motor_driver");
        // Messages in record-time order, as a recorder writes them.
        struct Entry {
            double time;
            int kind;
            size_t index;
        };
        std::vector<Entry> order;
        for (size_t i = 0; i < sweeps.size(); ++i) {
            // A sweep is recorded when its last point is in. Timestamps below 1e6 are taken as
            // offsets from the header, larger ones as absolute seconds, so absolute times must not
            // be smaller than that. A sweep without points keeps its header time.
            double end = sweeps[i].headerTime;
            for (const CloudPoint& p : sweeps[i].points)
                end = std::max(end, p.timestamp < 1e6 ? sweeps[i].headerTime + p.timestamp : p.timestamp);
            order.push_back({end, 0, i});
        }
        for (size_t i = 0; i < motor.size(); ++i) order.push_back({motor[i].time, 1, i});
        // Stable, so that at equal times a sweep stays ahead of a motor sample and the order is
        // the same on every run.
        std::stable_sort(order.begin(), order.end(), [](const Entry& a, const Entry& b) { return a.time < b.time; });
        BagWriter writer;
        writer.start(feedPath, path, true);
        uint32_t seq[2] = {0, 0};
        const auto ns = [](double t) { return int64_t(std::llround(std::max(t, 0.0) * 1e9)); };
        for (const Entry& e : order) {
            if (e.kind == 0) {
                const TripodSweep& s = sweeps[e.index];
                feed.message(0, ns(e.time), serializeCloud(seq[0]++, Stamp::fromNs(ns(s.headerTime)), "lidar", s.points));
            } else {
                const MotorSample& m = motor[e.index];
                // The angle travels, in degrees, as the x of the message's second vector; the
                // other components are zero.
                feed.message(1, ns(e.time),
                             serializeImu(seq[1]++, Stamp::fromNs(ns(m.time)), "motor", {0, 0, 0}, {m.degrees, 0, 0}));
            }
        }
        // The end mark is written only if all writes so far held. The feed is closed before the
        // join in either case, and a failed writer is reported ahead of a failed feed, since it is
        // the likelier cause.
        const bool fed = feed.ok();
        if (fed) feed.u32(kFeedEnd);
        const bool closed = feed.close();
        writer.join();
        if (!writer.result.started) error = "cannot start /usr/bin/python3 (install python3-rosbag)";
        else if (writer.result.exitCode != 0) error = "write_bag.py failed: " + writer.errText;
        else if (!fed || !closed) error = "cannot write " + feedPath;
    }
    std::error_code ec;
    fs::remove(feedPath, ec);
    return error;
}

// Encodes all the pictures in one Python run, fed by raw RGB files and a manifest. The script
// deletes each raw file once its JPEG is in place.
std::string encodeWithPil(const std::vector<PictureFile>& pictures, int quality) {
    if (pictures.empty()) return "";
    std::string manifest;
    for (size_t i = 0; i < pictures.size(); ++i) {
        const PictureFile& p = pictures[i];
        const std::string raw = p.path + ".rgb";
        if (!talvex::writeFileAtomically(
                raw, std::string_view(reinterpret_cast<const char*>(p.picture.rgb.data()), p.picture.rgb.size())))
            return "cannot write " + raw;
        manifest += raw + "\t" + formatInt(p.picture.w) + "\t" + formatInt(p.picture.h) + "\t" + p.path + "\n";
    }
    // Named after the first picture, which is why an empty list has to return early.
    const std::string manifestPath = pictures.front().path + ".manifest";
    if (!talvex::writeFileAtomically(manifestPath, manifest)) return "cannot write " + manifestPath;
    talvex::ChildCommand command;
    // With -c, Python puts "-c" itself in sys.argv[0], so the manifest is argument 1 and the
    // quality argument 2, as the script reads them.
    command.argv = {"/usr/bin/python3", "-c", kPilScript, manifestPath, formatInt(quality)};
    std::string err;
    command.onStderrLine = [&](const std::string& line) { err += line + "\n"; };
    const talvex::ChildResult r = talvex::runChild(command);
    std::error_code ec;
    // Removed before the result is looked at, so that it goes on failure too.
    fs::remove(manifestPath, ec);
    if (!r.started) return "cannot start /usr/bin/python3 (install python3-pil)";
    if (r.exitCode != 0) return "PIL failed: " + err;
    return "";
}

// Stops at the first error it reports; the stations finished before it stay listed in the result,
// and `ok` is set only at the very end.
TripodResult generateTripodScan(const std::string& folder, const TripodOptions& o) {
    TripodResult res;
    const int stations = std::clamp(o.stations, 1, 5);
    std::error_code ec;
    fs::create_directories(fs::path(folder) / "calibration", ec);
    fs::create_directories(fs::path(folder) / "filtered", ec);
    fs::create_directories(fs::path(folder) / "truth", ec);
    if (ec) {
        res.error = "cannot create " + folder;
        return res;
    }
    const std::vector<TripodBox> boxes = tripodBoxes();
    const Scene scene = tripodScene(boxes);
    const TripodCalibration cal = tripodCalibration(o);
    const Mat3 axisR = talvex::expSO3(cal.thetaVec);
    const std::vector<SE3> poses = tripodStations(o);
    // Only the chain files see this erroneous chain. The sweeps, the photos and the truth file all
    // use `poses`.
    const std::vector<SE3> chain = tripodChain(o, true);

    // calibration/calib.json
    {
        JsonText j;
        j.open();
        j.open("device").str("model", "JMK8").str("SN", "JMK8A0421").close();
        j.nums("theta_vec", {cal.thetaVec.x, cal.thetaVec.y, cal.thetaVec.z});
        j.nums("trans_vec", {cal.axisT.x, cal.axisT.y, cal.axisT.z});
        j.open("camera_info");
        for (const SimCamera& c : cal.cameras) {
            j.open(c.name);
            j.nums("K", {c.fx, 0, c.cx, 0, c.fy, c.cy, 0, 0, 1});
            j.nums("coeff", {c.k[0], c.k[1], c.k[2], c.k[3]});
            j.integer("image_width", c.width).integer("image_height", c.height);
            j.close();
        }
        j.close();
        j.open("out_put");
        for (const SimCamera& c : cal.cameras) {
            Mat3 R = c.R;
            // Falsifies the top camera in the file alone; the photos are rendered with the true
            // one. The axis (0.6, 0, 0.8) has unit length, so the error is exactly the asked
            // angle.
            if (c.name == "top" && o.cameraErrorDeg != 0)
                R = talvex::expSO3(Vec3{0.6, 0.0, 0.8} * (o.cameraErrorDeg * deg)).mul(R);
            j.open(c.name).raw("transform_matrix", poseRows({R, c.t})).close();
        }
        j.close();
        j.close();
        if (!talvex::writeFileAtomically((fs::path(folder) / "calibration" / "calib.json").string(), j.text())) {
            res.error = "cannot write calib.json";
            return res;
        }
    }
    // Chain files: station k's device frame into station k-1's.
    for (int s = 1; s < stations; ++s) {
        // Both neighbours carry errors of their own, so the step from one to the next holds the
        // two combined.
        const SE3 rel = chain[size_t(s - 1)].inverse().compose(chain[size_t(s)]);
        const std::string name = "filter" + formatInt(s + 1) + "_to_filter" + formatInt(s) + ".txt";
        if (!talvex::writeFileAtomically((fs::path(folder) / "filtered" / name).string(), chainFileText(rel))) {
            res.error = "cannot write " + name;
            return res;
        }
    }
    // Truth.
    {
        JsonText j;
        j.open();
        j.num("range_noise", o.rangeNoise);
        std::string list = "[";
        for (int s = 0; s < stations; ++s) {
            if (s) list += ", ";
            list += poseRows(poses[size_t(s)]);
        }
        j.raw("stations", list + "]");
        std::string bl = "[";
        for (size_t i = 0; i < boxes.size(); ++i) {
            const TripodBox& b = boxes[i];
            bl += std::string(i ? ",\n    " : "") + "{\"lo\": " + numberList({b.lo.x, b.lo.y, b.lo.z}) +
                  ", \"hi\": " + numberList({b.hi.x, b.hi.y, b.hi.z}) + ", \"rgb\": " +
                  numberList({double(b.rgb[0]), double(b.rgb[1]), double(b.rgb[2])}) +
                  ", \"checker\": " + formatShortest(b.checker) + "}";
        }
        j.raw("boxes", bl + "]");
        j.close();
        talvex::writeFileAtomically((fs::path(folder) / "truth" / "tripod.json").string(), j.text());
    }

    const int64_t n = std::max(o.pointsPerSweep, 1);
    // Sweeps last 0.1 s and an incomplete last one is dropped: 2.55 s gives 25. The small addend
    // saves a sweep when the product is rounded to just below a whole number.
    const int64_t sweepCount = int64_t(std::floor(o.turnSeconds * 10 + 1e-9));
    std::vector<PictureFile> pictures;
    for (int s = 0; s < stations; ++s) {
        const std::string stationDir = (fs::path(folder) / ("station" + formatInt(s + 1))).string();
        fs::create_directories(stationDir, ec);
        const SE3& H = poses[size_t(s)];
        // Stations start 100 s apart, so their times do not overlap while a turn takes less than
        // that.
        const double t0 = o.startTime + 100.0 * s;
        const auto thetaAt = [&](double t) { return 2 * pi * (t - t0) / o.turnSeconds; };

        std::vector<MotorSample> motor;
        const int64_t samples = int64_t(std::llround(o.turnSeconds * o.motorRate));
        // Includes both ends, so that the last points also have a sample after them: 10 s at 100
        // per second gives 1001 samples. The angle runs on to 360 degrees and does not wrap to 0.
        for (int64_t k = 0; k <= samples; ++k) {
            const double t = t0 + double(k) / o.motorRate;
            motor.push_back({t, thetaAt(t) / deg});
        }
        std::vector<TripodSweep> sweeps(static_cast<size_t>(sweepCount));
        // Each sweep fills only its own slot of a vector sized beforehand, so the threads need no
        // lock.
        talvex::parallelFor(sweepCount, [&](int64_t begin, int64_t end) {
            for (int64_t k = begin; k < end; ++k) {
                TripodSweep& sw = sweeps[size_t(k)];
                sw.headerTime = t0 + 0.1 * double(k);
                sw.points.reserve(size_t(n));
                for (int64_t j = 0; j < n; ++j) {
                    const double t = sw.headerTime + 0.1 * double(j) / double(n);
                    // A vertical fan of four lines, shifted a little each sweep.
                    const double beta = 2 * pi * (double(j) + 0.37 * double(k)) / double(n);
                    // The four lines lie at -3, -1, 1 and 3 degrees. Successive points take turns
                    // among them while beta goes once round per sweep.
                    const double gamma = (-3 + 2 * double(j % 4)) * deg;
                    const Vec3 dl{std::cos(gamma) * std::cos(beta), std::cos(gamma) * std::sin(beta), std::sin(gamma)};
                    // The motor angle is taken at the point's own time, not the sweep's: with a
                    // turn of 10 s the head moves 3.6 degrees during one sweep.
                    const Mat3 turn = motorTurn(thetaAt(t));
                    // The LiDAR's offset turns with the head, so the rays start from a small
                    // circle about the motor axis and not from one fixed point.
                    const Vec3 origin = H.apply(turn.apply(cal.axisT));
                    const Vec3 dir = H.R.apply(turn.apply(axisR.apply(dl)));
                    const auto hit = scene.intersect(origin, dir, 1e-6, 100);
                    if (!hit) continue;
                    // Seeded per point, so the noise does not depend on how the sweeps are shared
                    // among threads.
                    Rng rng(o.seed, uint64_t(s) * 1000003 + uint64_t(k), uint64_t(j));
                    const double r = hit->t + o.rangeNoise * clippedNormal(rng);
                    // The colour is looked up at the exact hit, so range noise cannot carry a
                    // point onto the neighbouring square.
                    const Rgb8 c = tripodAlbedo(boxes, hit->box, origin + dir * hit->t, hit->normal);
                    CloudPoint p;
                    // Points stay in the LiDAR's own frame; a reader has to undo the motor angle
                    // and the calibration to place them in the room.
                    p.x = float(dl.x * r);
                    p.y = float(dl.y * r);
                    p.z = float(dl.z * r);
                    p.intensity = float(reflectivityOf(c));
                    p.ring = uint16_t(j % 4);
                    p.timestamp = o.relativeTimes ? t - sw.headerTime : t;
                    sw.points.push_back(p);
                }
            }
        });
        int64_t total = 0;
        for (const TripodSweep& sw : sweeps) total += int64_t(sw.points.size());
        const std::string bag = (fs::path(stationDir) / ("task" + formatInt(s + 1) + ".bag")).string();
        const std::string err = writeTripodBag(bag, sweeps, motor);
        if (!err.empty()) {
            res.error = err;
            return res;
        }
        res.bags.push_back(bag);
        res.points.push_back(total);

        if (!o.photos) continue;
        const int ss = std::max(o.supersample, 1);
        for (const SimCamera& cam : cal.cameras) {
            fs::create_directories(fs::path(stationDir) / ("camera_" + cam.name), ec);
            for (const int a : kPhotoAngles) {
                const Mat3 turn = motorTurn(a * deg);
                const Vec3 origin = H.apply(turn.apply(cam.t));
                // From camera to head axes, then the motor's turn, then into the room; the angle
                // is held still for the whole picture.
                const Mat3 toWorld = H.R.mul(turn).mul(cam.R);
                RenderedPicture pic;
                pic.w = cam.width;
                pic.h = cam.height;
                pic.rgb.assign(size_t(pic.w) * size_t(pic.h) * 3, 0);
                talvex::parallelFor(pic.h, [&](int64_t begin, int64_t end) {
                    for (int64_t v = begin; v < end; ++v)
                        for (int64_t u = 0; u < pic.w; ++u) {
                            double sum[3] = {0, 0, 0};
                            int count = 0;
                            for (int sy = 0; sy < ss; ++sy)
                                for (int sx = 0; sx < ss; ++sx) {
                                    // Samples sit at the middles of an ss by ss grid in the pixel:
                                    // for ss = 2 at offsets 0.25 and 0.75.
                                    const auto ray = unprojectPixel(cam, double(u) + (sx + 0.5) / ss,
                                                                    double(v) + (sy + 0.5) / ss);
                                    if (!ray) continue;
                                    const Vec3 dir = toWorld.apply(*ray);
                                    const auto hit = scene.intersect(origin, dir, 1e-6, 100);
                                    if (!hit) continue;
                                    const Rgb8 c = tripodAlbedo(boxes, hit->box, origin + dir * hit->t, hit->normal);
                                    for (int q = 0; q < 3; ++q) sum[q] += c[size_t(q)];
                                    ++count;
                                }
                            // Pixels without a hit keep the black they were filled with. Dividing
                            // by the hits, not by all samples, keeps pixels at the rim of the
                            // lens's view from being darkened.
                            if (count == 0) continue;
                            uint8_t* px = &pic.rgb[size_t((v * pic.w + u) * 3)];
                            for (int q = 0; q < 3; ++q) px[q] = uint8_t(std::lround(sum[q] / count));
                        }
                });
                // The angle is written in tenths of a degree: the top camera at 60 degrees gives
                // camera_top_600_2000.jpg.
                const std::string name = "camera_" + cam.name + "_" + formatInt(a * 10) + "_2000.jpg";
                pictures.push_back({(fs::path(stationDir) / ("camera_" + cam.name) / name).string(), std::move(pic)});
            }
        }
        // Encoded station by station so that the raw pictures never pile up.
        const std::string perr = encodeWithPil(pictures, o.jpegQuality);
        // Without this the next station would write and encode these pictures again.
        pictures.clear();
        if (!perr.empty()) {
            res.error = perr;
            return res;
        }
    }
    res.ok = true;
    return res;
}

}  // namespace quarlis::scansim
