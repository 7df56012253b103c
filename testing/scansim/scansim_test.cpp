/*
 * Checks the scan generator from the outside: it has generateScan and the scansim program write
 * bags and truth files, then reads them back with rosbag, the engine's own reader or plain text
 * parsing. The other tests ask makeWalk and the scene builders directly, comparing poses with
 * their own derivatives and rays with distances worked out by hand. Both routes start from a
 * ScanSimOptions, and since walks and scans are rebuilt from it, its fields have to be set before
 * the call they are meant for. The decoder switch and the processor count are process-wide state,
 * so the tests that change them set them again afterwards.
 */
#include "testing/scansim/scansim.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "engine/core/common/lignes.h"
#include "engine/core/common/parallel.h"
#include "engine/odometry/bag/ros_message_decoder.h"
#include "engine/odometry/bag/rosbag_reader.h"
#include "testing/peers.h"
#include "testing/scansim/random.h"
#include "testing/scansim/scene.h"
#include "testing/scansim/walk.h"
#include "testing/build_paths.h"

namespace quarlis::scansim {
namespace {

using quarlis::testing::readFile;
using quarlis::testing::runPython;
using quarlis::testing::TempDir;

// Reads the bag back with rosbag, both as rosbag's own deserialized messages
// and byte by byte with struct at the documented offsets, and checks them
// against each other and against what the generator announced.
const char* kBagCheck = R"PY(
import json, math, struct, sys
import rosbag
bag_path, truth_dir, exp = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
errors = []
def check(ok, what):
    if not ok and len(errors) < 20:
        errors.append(what)
bag = rosbag.Bag(bag_path)
info = bag.get_type_and_topic_info()
lidar, imu = exp['lidar_topic'], exp['imu_topic']
check(sorted(info.topics) == sorted([lidar, imu]), 'topics %r' % sorted(info.topics))
check(info.topics[lidar].msg_type == exp['lidar_type'], 'lidar type')
check(info.topics[imu].msg_type == 'sensor_msgs/Imu', 'imu type')
md5 = {'sensor_msgs/Imu': '6a62c6daae103f4ff57a132d6f95cec2',
       'sensor_msgs/PointCloud2': '1158d486dd51d683ce2f1be655c3c181',
       'livox_ros_driver/CustomMsg': 'e4d6829bdfe657cb6c21a746c86b21a6'}
for t, m in info.msg_types.items():
    check(md5.get(t) == m, 'md5 of %s: %s' % (t, m))
check(info.topics[lidar].message_count == exp['sweeps'], 'sweeps %d' % info.topics[lidar].message_count)
check(info.topics[imu].message_count == exp['imu'], 'imu %d' % info.topics[imu].message_count)
check(bag.get_compression_info().compression == exp['compression'], 'compression')
for c in bag._connections.values():
    check(b'MSG: std_msgs/Header' in c.header['message_definition'], 'definition of ' + c.topic)

tum = []
for line in open(truth_dir + '/truth.tum'):
    if not line.startswith('#'):
        tum.append([float(v) for v in line.split()])
def pose(t):
    i = min(max(int(round((t - tum[0][0]) * 100)), 0), len(tum) - 1)
    _, x, y, z, qx, qy, qz, qw = tum[i]
    R = [[1 - 2 * (qy * qy + qz * qz), 2 * (qx * qy - qw * qz), 2 * (qx * qz + qw * qy)],
         [2 * (qx * qy + qw * qz), 1 - 2 * (qx * qx + qz * qz), 2 * (qy * qz - qw * qx)],
         [2 * (qx * qz - qw * qy), 2 * (qy * qz + qw * qx), 1 - 2 * (qx * qx + qy * qy)]]
    return R, (x, y, z)
labels = open(truth_dir + '/labels.bin', 'rb').read()
label_at = 0
phantoms = 0
lidar_stamps = []
imu_samples = []
for (topic, raw, t), (_, msg, _) in zip(bag.read_messages(raw=True), bag.read_messages()):
    data = raw[1]
    seq, sec, nsec, L = struct.unpack_from('<IIII', data, 0)
    check(data[16:16 + L].decode() == msg.header.frame_id, 'frame id')
    check((sec, nsec) == (msg.header.stamp.secs, msg.header.stamp.nsecs), 'stamp')
    stamp = sec + nsec * 1e-9
    check(abs(t.to_sec() - stamp - exp['offset']) < 0.2, 'record time %f vs stamp %f' % (t.to_sec(), stamp))
    h = 16 + L
    if topic == imu:
        check(len(data) == h + 296, 'imu length %d' % len(data))
        gyro = struct.unpack_from('<3d', data, h + 104)
        acc = struct.unpack_from('<3d', data, h + 200)
        check(gyro == (msg.angular_velocity.x, msg.angular_velocity.y, msg.angular_velocity.z), 'gyro bytes')
        check(acc == (msg.linear_acceleration.x, msg.linear_acceleration.y, msg.linear_acceleration.z), 'accel bytes')
        imu_samples.append((stamp + exp['offset'], gyro, acc))
        continue
    lidar_stamps.append(stamp)
    if exp['lidar_type'] == 'livox_ros_driver/CustomMsg':
        timebase, point_num, lidar_id = struct.unpack_from('<QIB', data, h)
        n = struct.unpack_from('<I', data, h + 16)[0]
        check(data[h + 13:h + 16] == b'\0\0\0', 'reserved bytes')
        check(timebase == sec * 1000000000 + nsec, 'timebase')
        check(point_num == n == exp['points'] == len(msg.points), 'point count %d %d' % (point_num, n))
        check(len(data) == h + 20 + 19 * n, 'livox length')
        last = -1
        for i in range(n):
            off, x, y, z, refl, tag, line = struct.unpack_from('<I3f3B', data, h + 20 + 19 * i)
            p = msg.points[i]
            check((off, x, y, z, refl, tag, line) == (p.offset_time, p.x, p.y, p.z, p.reflectivity, p.tag, p.line), 'point bytes')
            check(last <= off < 100000000, 'offset_time order')
            last = off
            label = labels[label_at + i]
            check((label == 5) == (x == 0 and y == 0 and z == 0), 'empty returns are (0, 0, 0)')
            check((tag != 0) == (label == 4), 'only noise is tagged')
            if label == 2:
                # A phantom lies behind the mirror pane, seen through it (the
                # margins cover range noise and the 10 ms truth steps).
                R, o = pose(timebase * 1e-9 + exp['offset'] + off * 1e-9)
                w = [o[r] + R[r][0] * x + R[r][1] * y + R[r][2] * z for r in range(3)]
                check(w[1] > 9.70, 'phantom in front of the mirror: %r' % w)
                f = (9.78 - o[1]) / (w[1] - o[1])
                cross = [o[r] + f * (w[r] - o[r]) for r in range(3)]
                check(1.5 < cross[0] < 3.2 and 0.7 < cross[2] < 2.3, 'phantom not seen through the mirror %r' % cross)
                phantoms += 1
        label_at += n
    else:
        names = [(f.name, f.offset, f.datatype, f.count) for f in msg.fields]
        check(names == [('x', 0, 7, 1), ('y', 4, 7, 1), ('z', 8, 7, 1), ('intensity', 12, 7, 1),
                        ('ring', 16, 4, 1), ('timestamp', 24, 8, 1)], 'fields %r' % names)
        check(msg.point_step == 32 and msg.height == 1 and msg.is_dense, 'cloud layout')
        check(len(msg.data) == 32 * msg.width, 'data length')
        for i in range(msg.width):
            x, y, z, inten, ring = struct.unpack_from('<4fH', msg.data, 32 * i)
            ts = struct.unpack_from('<d', msg.data, 32 * i + 24)[0]
            check(not (x == 0 and y == 0 and z == 0) and ring < 16, 'cloud point')
            check(stamp <= ts < stamp + 0.1, 'point time')
        label_at += msg.width
check(label_at == len(labels), 'labels %d for %d points' % (len(labels), label_at))
check(exp['phantoms'] == phantoms, 'phantoms %d' % phantoms)
gaps = [b - a for a, b in zip(lidar_stamps, lidar_stamps[1:])]
check(abs(max(gaps) - exp['max_gap']) < 0.011, 'largest gap %f' % max(gaps))
g = math.sqrt(sum(a * a for a in imu_samples[0][2]))
check(abs(g - exp['gravity']) < 0.01 * exp['gravity'], 'gravity at rest %f' % g)

# The IMU agrees with the truth: its rates integrate to the truth's turn (in
# the sensor frame), and its specific force, turned into the world, averages
# to gravity over a walk from rest to rest.
info = json.load(open(truth_dir + '/info.json'))
def mul(A, B):
    return [[sum(A[i][k] * B[k][j] for k in range(3)) for j in range(3)] for i in range(3)]
def tr(A):
    return [[A[j][i] for j in range(3)] for i in range(3)]
def expso3(w):
    th = math.sqrt(sum(v * v for v in w))
    if th < 1e-12:
        return [[1, 0, 0], [0, 1, 0], [0, 0, 1]]
    k = [v / th for v in w]
    K = [[0, -k[2], k[1]], [k[2], 0, -k[0]], [-k[1], k[0], 0]]
    KK = mul(K, K)
    return [[(i == j) + math.sin(th) * K[i][j] + (1 - math.cos(th)) * KK[i][j] for j in range(3)] for i in range(3)]
scale = 9.80665 / exp['gravity']
R = pose(imu_samples[0][0])[0]
force = [0.0, 0.0, 0.0]
for (t0, gyro, acc), (t1, _, _) in zip(imu_samples, imu_samples[1:]):
    w = [gyro[i] - info['gyro_bias'][i] for i in range(3)]
    R = mul(R, expso3([v * (t1 - t0) for v in w]))
    Rt = pose(t0)[0]
    f = [acc[i] * scale - info['accel_bias'][i] for i in range(3)]
    for r in range(3):
        force[r] += sum(Rt[r][k] * f[k] for k in range(3)) / (len(imu_samples) - 1)
D = mul(tr(R), pose(imu_samples[-1][0])[0])
angle = math.acos(max(-1.0, min(1.0, (D[0][0] + D[1][1] + D[2][2] - 1) / 2)))
check(angle < 0.02, 'integrated rates miss the truth by %f rad' % angle)
check(abs(force[0]) < 0.05 and abs(force[1]) < 0.05 and abs(force[2] - 9.80665) < 0.05, 'mean force %r' % force)
if errors:
    sys.stderr.write('\n'.join(errors) + '\n')
    sys.exit(1)
)PY";

// Adds the quotes and escapes nothing, which is enough for the fixed topic, type and compression
// names put into the JSON below.
std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// Generates one bag per case and hands it, with the expected counts and units as JSON, to the
// Python script above. The C++ side checks the totals the generator reports; the script checks
// that the bytes in the bag agree with those totals and with the truth files.
TEST(ScanSim, BagReadsBackInRosbagWithTheMessageLayouts) {
    struct Case {
        const char* name;
        LidarKind lidar;
        bool lz4;
        double gapStart, gapSeconds, clockOffset;
    };
    // A gapStart of -1 stands for no gap. The second case combines the gap with a shifted clock
    // and no compression, so the largest spacing between sweeps, the record time and the
    // uncompressed path are tested in one bag.
    const Case cases[] = {
        {"livox lz4", LidarKind::Livox, true, -1, 0, 0},
        {"livox plain, gap, clock 20 days behind", LidarKind::Livox, false, 1.0, 1.0, 20 * 86400.0},
        {"vanjee lz4", LidarKind::Vanjee, true, -1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ScanSimOptions o;
        o.durationSeconds = 5;
        // The script relies on these rests. It takes the first accelerometer reading as pure
        // gravity, and it expects the mean specific force over the walk to equal gravity, which
        // holds because the speed is zero at both ends and the walk's own accelerations therefore
        // average out.
        o.restStartSeconds = 0.5;
        o.restEndSeconds = 0.5;
        o.pointsPerSweep = 2000;
        o.lidar = c.lidar;
        o.compressLz4 = c.lz4;
        o.lidarGapStart = c.gapStart;
        o.lidarGapSeconds = c.gapSeconds;
        // 20 days are 1728000 s. The script adds this offset to the message stamps before looking
        // up truth poses, and expects each record time to lie within 0.2 s of stamp plus offset.
        o.clockOffsetSeconds = c.clockOffset;
        ScanSimResult r = generateScan(dir.path(), o);
        ASSERT_TRUE(r.ok) << r.error;
        const bool livox = c.lidar == LidarKind::Livox;
        // Sweeps come every 0.1 s, so 5 s give 50, and a gap of 1 s takes out 10 of them.
        EXPECT_EQ(r.sweeps, c.gapStart < 0 ? 50 : 40);
        // 5 s at 200 Hz, with a sample at both ends: 5 * 200 + 1 = 1001. The lidar gap leaves this
        // count as it is.
        EXPECT_EQ(r.imuSamples, 1001);
        EXPECT_GT(r.labelCounts[int(PointLabel::Operator)], 0);
        // The script tests the position of each phantom it meets, so a Livox scan without phantoms
        // would pass those tests for want of points. This makes sure there are some.
        if (livox) {
            EXPECT_GT(r.labelCounts[int(PointLabel::Phantom)], 0);
        }
        // The script counts phantoms in its Livox branch alone, hence the 0 for the other lidar. A
        // gap that drops ten sweeps leaves eleven intervals between its neighbours, so max_gap is
        // 1.1 and not 1.0. Gravity is 1.0 for Livox because its accelerations are written in g;
        // the script multiplies by 9.80665 / gravity to get back to m/s^2.
        std::string exp = "{\"lidar_topic\": " + quoted(livox ? "/livox/lidar" : "/vanjee_722z") +
                          ", \"imu_topic\": " + quoted(livox ? "/livox/imu" : "/vanjee_imu_packets") +
                          ", \"lidar_type\": " +
                          quoted(livox ? "livox_ros_driver/CustomMsg" : "sensor_msgs/PointCloud2") +
                          ", \"sweeps\": " + std::to_string(r.sweeps) + ", \"imu\": 1001" +
                          ", \"compression\": " + quoted(c.lz4 ? "lz4" : "none") +
                          ", \"offset\": " + std::to_string(c.clockOffset) +
                          ", \"points\": 2000, \"phantoms\": " +
                          std::to_string(livox ? r.labelCounts[int(PointLabel::Phantom)] : 0) +
                          ", \"max_gap\": " + (c.gapStart < 0 ? "0.1" : "1.1") +
                          ", \"gravity\": " + (livox ? "1.0" : "9.80665") + "}";
        // The script gathers up to 20 failed checks, writes them to stderr and exits with 1, so
        // run.err says which fields or sweeps disagree. The arguments are positional: bag, truth
        // directory, JSON.
        auto run = runPython(kBagCheck, {r.bagPath, dir.file("truth"), exp}, "python3-rosbag");
        EXPECT_EQ(run.exitCode, 0) << run.err;
    }
}

// Makes the same scan with two processor settings and a third with another seed, and compares the
// files byte for byte. The first scan's truth file is then compared with a walk rebuilt from the
// same options.
TEST(ScanSim, SameSeedSameScanWhateverTheThreadCountAndTheTruthFileIsTheWalk) {
    TempDir a, b, c;
    ScanSimOptions o;
    o.durationSeconds = 1.5;
    o.restStartSeconds = 0.2;
    o.restEndSeconds = 0.2;
    o.pointsPerSweep = 3000;
    // The setting is process-wide and read while scanning, so it has to be in place before
    // generateScan. It goes back to 0 before the second scan, which also leaves it that way for
    // the tests that follow.
    talvex::setProcessorCountForTesting(1);
    ScanSimResult ra = generateScan(a.path(), o);
    talvex::setProcessorCountForTesting(0);
    ScanSimResult rb = generateScan(b.path(), o);
    o.seed = 2;
    ScanSimResult rc = generateScan(c.path(), o);
    ASSERT_TRUE(ra.ok && rb.ok && rc.ok);
    const std::string bag = "/LIDAR_scansim.bag";
    EXPECT_EQ(readFile(a.path() + bag), readFile(b.path() + bag));
    EXPECT_EQ(readFile(a.file("truth/truth.tum")), readFile(b.file("truth/truth.tum")));
    // Without this, a generator that ignored its seed would pass the two comparisons above.
    EXPECT_NE(readFile(a.path() + bag), readFile(c.path() + bag));

    // truth.tum holds the walk's poses at 100 Hz on the recording clock, and
    // poseAt interpolates between them.
    o.seed = 1;
    // The options were last left at seed 2 for the third scan. They return to 1 first, so that
    // this walk can be set against the truth file of the first.
    Walk w = makeWalk(o);
    std::vector<TimedPose> truth = readTum(a.file("truth/truth.tum"));
    // One row per 10 ms with both ends included: a walk of 1.5 s gives floor(150) + 1 = 151 rows.
    // The 1e-9 keeps a product such as 149.9999999999 from being floored to 149.
    ASSERT_EQ(truth.size(), size_t(std::floor(w.duration() * 100 + 1e-9)) + 1);
    // The last row is left out because the halfway lookup below needs a following pose to
    // interpolate towards.
    for (size_t i = 0; i + 1 < truth.size(); ++i) {
        const double t = truth[i].time - o.startTime;
        ASSERT_NEAR(t, 0.01 * double(i), 1e-6);
        // At f = 0 the lookup lands on a stored row, so only the rounding of the text file
        // remains. At f = 0.5 interpolation error comes on top: a straight chord over 10 ms misses
        // a path accelerating at 6 m/s^2 by 6 * 0.01^2 / 8 = 7.5e-5 m, which is inside the 2e-4
        // allowed.
        for (double f : {0.0, 0.5}) {
            SE3 expected = w.pose(t + 0.01 * f);
            SE3 got = poseAt(truth, truth[i].time + 0.01 * f);
            EXPECT_LT(norm(got.t - expected.t), f == 0 ? 2e-6 : 2e-4) << i;
            // The logarithm of the relative rotation is a rotation vector, and its length is the
            // angle in radians between the two orientations.
            EXPECT_LT(norm(talvex::logSO3(got.R.transpose().mul(expected.R))), f == 0 ? 1e-6 : 2e-4) << i;
        }
    }
}

// The truth must be what an IMU and a LiDAR would see: smooth, closed, clear
// of the walls, and its rates equal to the derivatives of its poses.
TEST(ScanSim, WalkIsSmoothClosedClearOfTheSceneAndItsRatesMatchItsPoses) {
    // Zero seconds asks for no particular length, and the duration check below is then skipped.
    // The last three members have defaults so that rows can stop early; a dwell of -1 picks no
    // storey.
    struct Case {
        const char* name;
        SceneKind scene;
        int storeys;
        double seconds;
        bool aggressive;
        int stations;
        double maxAccel;
        bool moving = false;  // under way from the first instant
        bool attic = false;
        int dwell = -1;
    };
    const Case cases[] = {
        {"building tour, two storeys, stations", SceneKind::Building, 2, 0, false, 2, 6},
        {"three storeys, dwelling on the middle one", SceneKind::Building, 3, 0, false, 0, 6, false, false, 1},
        {"an attic over two storeys, dwelling under it", SceneKind::Building, 3, 0, false, 0, 6, false, true, 2},
        {"short room loop", SceneKind::Building, 1, 12, false, 0, 6},
        {"aggressive tour", SceneKind::Building, 1, 0, true, 0, 25},
        {"corridor", SceneKind::Corridor, 1, 40, false, 0, 6},
        {"room loop under way from the start", SceneKind::Building, 1, 12, false, 0, 6, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScanSimOptions o;
        o.scene = c.scene;
        o.storeys = c.storeys;
        o.durationSeconds = c.seconds;
        o.aggressive = c.aggressive;
        o.stations = c.stations;
        o.movingStart = c.moving;
        o.attic = c.attic;
        o.dwellStorey = c.dwell;
        Walk w = makeWalk(o);
        // At rest, or at walking pace without a jolt, from the first instant.
        const SensorState start = w.state(0);
        // A forward difference over the first 10 ms, since the walk has no poses before t = 0 for
        // a central one.
        const double startSpeed = norm(w.pose(0.01).t - w.pose(0).t) / 0.01;
        if (c.moving) {
            EXPECT_GT(startSpeed, 0.8);
            EXPECT_LT(norm(start.acceleration), 2.0);
        } else {
            EXPECT_LT(startSpeed, 1e-6);
        }
        // The scene is built here separately from the walk, with the same storeys, attic and
        // corridor length. The clearance test below means something only while these arguments
        // match the options given to makeWalk.
        Scene scene = c.scene == SceneKind::Corridor ? makeCorridor(o.corridorLength) : makeBuilding(c.storeys, 1, c.attic);
        if (c.seconds > 0) {
            EXPECT_NEAR(w.duration(), c.seconds, 0.15 * c.seconds);
        }
        SE3 first = w.pose(0), last = w.pose(w.duration());
        // A walk already under way at t = 0 is not held to ending where it began.
        if (!c.moving) {
            EXPECT_LT(norm(first.t - last.t), 0.05);
        }
        EXPECT_EQ(int(w.stations().size()), c.stations);
        for (const StationTruth& st : w.stations()) {
            // On the tripod the sensor stays put while it turns a full circle.
            EXPECT_LT(norm(w.pose(st.t0 + 0.5).t - w.pose(st.t1 - 0.5).t), 0.01);
            // The turn begins and ends at rest, so it has to run faster than its average in
            // between. The expected rate halfway is twice the mean of 2 pi / T: for a turn of 10
            // s, 2 * 0.628 = 1.257 rad/s.
            EXPECT_NEAR(norm(w.state(0.5 * (st.t0 + st.t1)).angularRate), 2 * 3.14159265 / o.stationTurnSeconds * 2, 0.1);
        }
        double maxAcc = 0, maxSpeed = 0;
        // Half the span of the differences below. The second difference divides by h * h = 1e-8
        // and so magnifies rounding in the poses by 1e8; a much smaller h would drown the
        // acceleration in it.
        const double h = 1e-4;
        Vec3 prev = first.t;
        // The start at 0.005 and the stop 0.01 short of the end keep t - h and t + h inside the
        // walk.
        for (double t = 0.005; t < w.duration() - 0.01; t += 0.01) {
            SensorState s = w.state(t);
            SE3 a = w.pose(t - h), b = w.pose(t + h);
            Vec3 speed = (b.t - a.t) / (2 * h);
            // The central second difference of position. It has to match the acceleration the walk
            // reports for itself, with a fixed margin for small values and a relative one for
            // large.
            Vec3 acc = (b.t + a.t - s.pose.t * 2) / (h * h);
            ASSERT_LT(norm(acc - s.acceleration), 0.02 + 1e-3 * norm(acc)) << "t " << t;
            // Taking the earlier rotation's transpose first gives the turn as seen in the sensor's
            // own axes, which is the frame a gyroscope measures in. Swapping the order would give
            // the rate in another frame and fail wherever the sensor is tilted.
            Vec3 rate = talvex::logSO3(a.R.transpose().mul(b.R)) / (2 * h);
            ASSERT_LT(norm(rate - s.angularRate), 1e-3 + 1e-3 * norm(rate)) << "t " << t;
            maxAcc = std::max(maxAcc, norm(s.acceleration));
            maxSpeed = std::max(maxSpeed, std::hypot(speed.x, speed.y));
            // Catches jumps that the tiny differences above could step over: 0.04 m in 10 ms would
            // be 4 m/s, well above the speed limits tested below.
            ASSERT_LT(norm(s.pose.t - prev), 0.04) << "t " << t;
            prev = s.pose.t;
            // Each box is grown by 0.15 m on all sides, and the sensor counts as inside only when
            // it lies within the grown limits on the three axes at once.
            for (const Box& box : scene.boxes()) {
                bool inside = true;
                for (int k = 0; k < 3; ++k)
                    inside = inside && s.pose.t[k] > box.lo[k] - 0.15 && s.pose.t[k] < box.hi[k] + 0.15;
                ASSERT_FALSE(inside) << "t " << t << " sensor at " << s.pose.t.x << " " << s.pose.t.y
                                     << " " << s.pose.t.z << " in box " << box.lo.x << " " << box.lo.y << " "
                                     << box.lo.z;
            }
        }
        EXPECT_LT(maxAcc, c.maxAccel);
        // Height is left out of maxSpeed, so this is the speed over the floor: below 1.4 m/s
        // normally and 2.8 when aggressive. The lower bound that follows keeps a walk that hardly
        // moves from passing the smoothness tests.
        EXPECT_LT(maxSpeed, (c.aggressive ? 2.0 : 1.0) * 1.4);
        EXPECT_GT(maxSpeed, (c.aggressive ? 2.0 : 1.0) * 0.7);
    }
}

// Dwelling on a storey: the walk spends the most time there, whichever it is,
// and visits every storey.
TEST(ScanSim, DwellingMakesAnyStoreyTheLongestWalked) {
    // A dwell of -1 is the walk without a chosen storey. It is held to visiting each storey, but
    // not to favouring one.
    for (int storeys : {2, 3})
        for (int dwell = -1; dwell < storeys; ++dwell) {
            SCOPED_TRACE(::testing::Message() << storeys << " storeys, dwelling on " << dwell);
            ScanSimOptions o;
            o.storeys = storeys;
            o.dwellStorey = dwell;
            const Walk w = makeWalk(o);
            std::vector<double> seconds(size_t(storeys), 0);
            for (double t = 0; t < w.duration(); t += 0.1) {
                // The sensor is carried 1.4 m above the floor and storeys are 3 m apart, so z =
                // 4.4 becomes 3.0, which is storey 1.
                const double z = w.pose(t).t.z - 1.4;
                const long k = std::lround(z / 3);
                // The 0.1 m band drops the time spent on stairs: z = 2.9 gives 1.5, which rounds
                // to storey 1 but is 1.5 m away from it. The bounds on k come before the index is
                // used and keep it within the vector.
                if (std::abs(z - 3 * double(k)) < 0.1 && k >= 0 && k < storeys) seconds[size_t(k)] += 0.1;
            }
            for (int k = 0; k < storeys; ++k) {
                EXPECT_GT(seconds[size_t(k)], 30) << k;
                if (dwell >= 0 && k != dwell) {
                    EXPECT_GT(seconds[size_t(dwell)], 1.5 * seconds[size_t(k)]) << k;
                }
            }
        }
    ScanSimOptions o;
    o.storeys = 2;
    o.dwellStorey = 2;
    // Storeys count from 0, so 2 is one past the top of a two-storey building. The expected
    // message is about the storey and not the directory, which requires the option to be checked
    // before any output is attempted.
    EXPECT_EQ(generateScan("/nonexistent", o).error, "the storey dwelt on must be one of the building's");
}

// The IMU faults: readings scaled, and a burst of impossible readings on
// every axis over its span, the rest untouched.
TEST(ScanSim, ImuBurstAndScale) {
    // A short, sparse scan without labels is enough, since only the IMU messages are looked at.
    ScanSimOptions o;
    o.durationSeconds = 2;
    o.pointsPerSweep = 200;
    o.writeLabels = false;
    o.lidar = LidarKind::Vanjee;  // readings in m/s^2 as written
    // Writes a bag, decodes its IMU readings and returns them; the bag goes with its temporary
    // directory. The decoder would otherwise drop the burst, so its static filter is off during
    // the read and on again afterwards. EXPECT is used because a gtest ASSERT cannot stand in a
    // function that returns a value.
    auto imuOf = [&](const ScanSimOptions& options) {
        TempDir dir;
        const ScanSimResult r = generateScan(dir.path(), options);
        EXPECT_TRUE(r.ok) << r.error;
        talvex::RosMessageDecoder::dropImpossibleImu = false;
        talvex::RosbagReader reader(r.bagPath);
        auto imu = talvex::RosMessageDecoder::readLidarBag(reader).imu;
        talvex::RosMessageDecoder::dropImpossibleImu = true;
        return imu;
    };
    const auto plain = imuOf(o);
    o.imuScale = 10;
    o.imuBurstStart = 0.5;
    o.imuBurstSeconds = 0.25;
    const auto faulty = imuOf(o);
    // 2 s at 200 Hz with both ends: 2 * 200 + 1 = 401. Equal sizes let the loop below compare the
    // two recordings index by index.
    ASSERT_EQ(plain.size(), 401u);
    ASSERT_EQ(faulty.size(), plain.size());
    const double t0 = plain.front().time;
    int burst = 0;
    for (size_t k = 0; k < plain.size(); ++k) {
        SCOPED_TRACE(k);
        ASSERT_EQ(faulty[k].time, plain[k].time);
        const double t = plain[k].time - t0;
        // The span includes its start and excludes its end, so it covers samples 100 to 149. The
        // 1e-6 absorbs rounding in the time differences, which could otherwise move a sample at
        // either edge across the limit.
        if (t >= 0.5 - 1e-6 && t < 0.75 - 1e-6) {
            ++burst;
            for (int a = 0; a < 3; ++a) {
                // Sizes are compared without their sign, and against fixed values rather than the
                // plain recording, so a burst reading may point either way along each axis.
                EXPECT_NEAR(std::abs(faulty[k].accel[a]), 150 * 9.80665, 1e-6);
                EXPECT_NEAR(std::abs(faulty[k].gyro[a]), 60, 1e-9);
            }
            continue;
        }
        // Outside the burst the faulty run must be the plain one times 10 to within 1e-9 of its
        // size, so switching the faults on may not disturb anything else that goes into a reading.
        // The gyro limit has a small constant added because its reading can be near zero.
        EXPECT_LT(norm(faulty[k].accel - plain[k].accel * 10), 1e-9 * norm(faulty[k].accel));
        EXPECT_LT(norm(faulty[k].gyro - plain[k].gyro * 10), 1e-9 * norm(faulty[k].gyro) + 1e-12);
    }
    EXPECT_EQ(burst, 50);  // 0.25 s at 200 Hz
}

// Plain stops: at both ends of each flight of stairs and at chosen places,
// standing still without a turn, each adding its length to the walk.
TEST(ScanSim, PausesAtTheStairsAndAtChosenPlaces) {
    ScanSimOptions o;
    o.storeys = 2;
    // The length without stops, taken before the pause options are set, is the base for the
    // duration limits below.
    const double plain = makeWalk(o).duration();
    o.stairPauseSeconds = 3;
    o.pausesAtMetres = {5.0};
    o.pauseSeconds = 4.5;
    const Walk w = makeWalk(o);
    // One chosen place, plus two ends for each of two flights, the way up and the way down: 1 + 2
    // * 2 = 5.
    ASSERT_EQ(w.pauses().size(), 5u);
    // Each stop also costs the slowing down and the speeding up again.
    EXPECT_GT(w.duration(), plain + 4 * 3 + 4.5);
    // The stops themselves last 4 * 3 + 4.5 = 16.5 s. Slowing down and speeding up may add at most
    // 2 s for each of the five.
    EXPECT_LT(w.duration(), plain + 4 * 3 + 4.5 + 5 * 2.0);
    double seconds = 0;
    for (const StationTruth& p : w.pauses()) {
        seconds += p.t1 - p.t0;
        // The samples are taken 0.3 s inside the pause, leaving its edges out of the comparison.
        const Vec3 a = w.pose(p.t0 + 0.3).t, b = w.pose(p.t1 - 0.3).t;
        EXPECT_LT(talvex::norm(a - b), 0.01) << p.t0;  // standing still
        EXPECT_LT(talvex::norm(w.state(0.5 * (p.t0 + p.t1)).angularRate), 0.01) << p.t0;
    }
    EXPECT_NEAR(seconds, 4 * 3 + 4.5, 1e-9);
    // The first stop is the chosen place; then the foot and the head of the
    // way up, 3 m apart in height, and of the way down.
    EXPECT_NEAR(w.pauses()[0].t1 - w.pauses()[0].t0, 4.5, 1e-9);
    // Pauses are in the order of the walk, so entries 1 and 2 are the foot and head of the way up,
    // and 3 and 4 the head and foot of the way down, hence the opposite signs.
    EXPECT_NEAR(w.pauses()[2].position.z - w.pauses()[1].position.z, 3.0, 0.05);
    EXPECT_NEAR(w.pauses()[4].position.z - w.pauses()[3].position.z, -3.0, 0.05);
}

// The stair hall: where the open building has the upper floor over room C,
// the hall is open to its ceiling but for the landing and the gallery; the
// walk up and down stays clear of every box (WalkIsSmooth… keeps the open one).
TEST(ScanSim, StairwellOpensRoomCThroughBothStoreys) {
    const Scene open = makeBuilding(2, 1), hall = makeBuilding(2, 1, false, {.stairwell = true});
    const Vec3 up{0, 0, 1};
    // Rays go straight up from 1.4 m with a unit direction, so a distance plus 1.4 is the height
    // of the surface hit: 4.4 reaches 5.8 and 1.4 reaches 2.8.
    struct Ray {
        Vec3 from;
        double hallHit, openHit;  // distance to the first hit upwards
    };
    // Above the foot of the stairs and the middle of room C: the open building
    // has its upper floor (underside 2.8), the hall its ceiling (5.8); under
    // the gallery and the landing both have the upper floor.
    for (const Ray& r : {Ray{{12.5, 1.0, 1.4}, 4.4, 1.4}, Ray{{14.5, 2.5, 1.4}, 4.4, 1.4},
                         Ray{{14.5, 3.6, 1.4}, 1.4, 1.4}, Ray{{17.3, 2.5, 1.4}, 1.4, 1.4}}) {
        SCOPED_TRACE(r.from.x + r.from.y);
        const auto a = hall.intersect(r.from, up, 1e-6, 100), b = open.intersect(r.from, up, 1e-6, 100);
        ASSERT_TRUE(a.has_value());
        ASSERT_TRUE(b.has_value());
        EXPECT_NEAR(a->t, r.hallHit, 1e-9);
        EXPECT_NEAR(b->t, r.openHit, 1e-9);
    }
    // The balustrade along the gallery, seen from the landing's side of the hall.
    const auto rail = hall.intersect({14.5, 2.5, 3.5}, {0, 1, 0}, 1e-6, 100);
    ASSERT_TRUE(rail.has_value());
    // The ray runs along y from 2.5, so the balustrade's face is at y = 3.1. Its height of 3.5 is
    // half a metre above the upper floor.
    EXPECT_NEAR(rail->t, 0.6, 1e-9);
    ScanSimOptions o;
    o.storeys = 2;
    o.stairwell = true;
    const Walk w = makeWalk(o);
    double highest = 0;
    bool gallery = false;
    // Samples every 0.02 s to test the clearance against the hall's boxes, and notes along the way
    // how high the walk went and whether it crossed the gallery.
    for (double t = 0; t < w.duration(); t += 0.02) {
        const Vec3 p = w.pose(t).t;
        highest = std::max(highest, p.z);
        // The height condition tells the gallery from the floor of room C beneath it, where the
        // sensor is at about 1.4 m.
        gallery = gallery || (p.z > 4 && p.x > 13.6 && p.x < 16.5 && p.y > 3.3 && p.y < 4.1);
        for (const Box& box : hall.boxes()) {
            bool inside = true;
            for (int k = 0; k < 3; ++k) inside = inside && p[k] > box.lo[k] - 0.15 && p[k] < box.hi[k] + 0.15;
            ASSERT_FALSE(inside) << "t " << t << " sensor at " << p.x << " " << p.y << " " << p.z;
        }
    }
    EXPECT_GT(highest, 4.0);  // the walk went upstairs
    // Reaching the upper floor alone does not prove that the route uses the gallery, so this is
    // checked separately.
    EXPECT_TRUE(gallery);
}

// The program's station places and stairwell reach the walk and the truth;
// malformed places are refused.
TEST(ScanSim, StationPlacesAndStairwellFromTheCommandLine) {
    const std::string program = quarlis::testing::binaryPath("testing/scansim/scansim");
    TempDir dir;
    // Two stations are given as one list of x, y, z triples. The rest of the line keeps the scan
    // small, as only the truth files are read afterwards.
    const auto run = quarlis::testing::runPeer({program, "--storeys", "2", "--stairwell", "--points", "50",
                                                "--no-labels", "--station-places", "12.5,1.0,0,17.2,2.0,3",
                                                dir.path()},
                                               "(built with the tree)");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::vector<std::vector<double>> rows;
    for (const std::string& line : talvex::lignes(readFile(dir.file("truth/stations.txt")), true)) {
        // Comment and blank lines are skipped, so that rows holds one entry per station and can be
        // counted.
        if (line.empty() || line[0] == '#') continue;
        std::vector<double> row;
        std::istringstream in(line);
        for (double v; in >> v;) row.push_back(v);
        rows.push_back(row);
    }
    ASSERT_EQ(rows.size(), 2u);
    // The third number on the command line is a height in metres, while the truth file gives a
    // storey: 3 m becomes storey 1.
    const double want[2][3] = {{12.5, 1.0, 0}, {17.2, 2.0, 1}};  // x, y and storey
    for (size_t k = 0; k < 2; ++k) {
        // Column 8 is read below, so a row needs at least nine numbers; the assertion stops the
        // test before a short row is indexed.
        ASSERT_GE(rows[k].size(), 9u);
        EXPECT_NEAR(rows[k][5], want[k][0], 0.1) << k;  // the tripod axis
        EXPECT_NEAR(rows[k][6], want[k][1], 0.1) << k;
        EXPECT_EQ(rows[k][8], want[k][2]) << k;
    }
    // A search in the raw text, so it depends on the spacing the program writes after the colon.
    EXPECT_NE(readFile(dir.file("truth/info.json")).find("\"stairwell\": true"), std::string::npos);

    // Among the refused inputs are lists whose length is not a multiple of three, a place that is
    // not a number, and a stairwell asked for without giving the number of storeys.
    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"--station-places", "12.5,1.0"}, {"--station-places", "12.5,1.0,0,17.2"},
          {"--station-places", "a,1,0"}, {"--station-places", ""}, {"--stairwell"}}) {
        std::vector<std::string> argv{program, "--seconds", "1", "--points", "50", "--no-labels"};
        // The arguments under test go in before the output directory, which has to stay last on
        // the command line.
        argv.insert(argv.end(), bad.begin(), bad.end());
        argv.push_back(dir.file("bad"));
        EXPECT_NE(quarlis::testing::runPeer(argv, "(built with the tree)").exitCode, 0) << bad.back();
    }
}

// The corridor's recesses and end rooms, as rays from its middle line meet
// them: a bare corridor keeps its plain walls.
TEST(ScanSim, CorridorRecessesAndEndRooms) {
    const Scene bare = makeCorridor(30);
    // Three recesses and both end rooms. The length is the same as the bare corridor's, so one set
    // of rays can be cast into both.
    const Scene shaped = makeCorridor(30, {3, true});
    // Recess k of 3 (k even: the wall at y = -1) centred near x = 30 (k + 0.5) / 3.
    const double recessX = 30 * 0.5 / 3 + 30 * 0.04 * std::sin(1.0);
    struct Ray {
        const char* name;
        Vec3 origin, dir;
        double bare, shaped;  // distance to the first face
    };
    // The first recess is centred at 5 + 1.2 * sin(1.0), about x = 6.01, and is 0.25 m deep, so
    // its door is hit at 1.25 instead of 1.0. Through a doorway the ray goes on to the end room's
    // far wall: from x = 10 a distance of 13.2 ends at x = -3.2, where the bare corridor stops it
    // at x = 0. The rays at 2.5 m pass above the doors and meet plain wall in both corridors.
    const Ray rays[] = {
        {"into the first recess, to its door", {recessX, 0, 1.0}, {0, -1, 0}, 1.0, 1.25},
        {"over its door, the wall", {recessX, 0, 2.5}, {0, -1, 0}, 1.0, 1.0},
        {"beside it, the wall", {recessX + 1.0, 0, 1.0}, {0, -1, 0}, 1.0, 1.0},
        {"through the doorway into the start room", {10, 0, 1.0}, {-1, 0, 0}, 10.0, 13.2},
        {"above the doorway, the end wall", {10, 0, 2.5}, {-1, 0, 0}, 10.0, 10.0},
        {"through the far doorway", {20, 0.2, 1.0}, {1, 0, 0}, 10.0, 13.2},
    };
    for (const Ray& r : rays) {
        SCOPED_TRACE(r.name);
        const auto a = bare.intersect(r.origin, r.dir, 0, 100);
        const auto b = shaped.intersect(r.origin, r.dir, 0, 100);
        ASSERT_TRUE(a && b);
        EXPECT_NEAR(a->t, r.bare, 1e-9);
        EXPECT_NEAR(b->t, r.shaped, 1e-9);
    }
}

// Tests intersect first on two boxes with distances known by hand, then on a full building against
// a plain loop over its boxes, which has no hierarchy that could skip one.
TEST(ScanSim, RayCastingHitsTheNearestFaceAndTheHierarchyAgreesWithBruteForce) {
    Scene tiny;
    tiny.add({-10, -10, -0.2}, {10, 10, 0});  // floor
    tiny.add({5, -10, 0}, {5.2, 10, 3});      // wall facing -x
    // The boxes are added first, then build() prepares the scene for the ray queries that follow.
    tiny.build();
    auto h = tiny.intersect({0, 0, 1}, {1, 0, 0}, 1e-6, 100);
    ASSERT_TRUE(h.has_value());
    EXPECT_NEAR(h->t, 5.0, 1e-12);
    // The normal points out of the wall, back towards the ray's origin.
    EXPECT_EQ(h->normal, (Vec3{-1, 0, 0}));
    // Dividing by the square root of 2 makes the direction a unit vector, so t is a true distance.
    // From a height of 1 the ray falls 1 m while moving 1 m along x, hence a length of sqrt(2).
    Vec3 down = Vec3{1, 0, -1} / std::sqrt(2.0);
    h = tiny.intersect({0, 0, 1}, down, 1e-6, 100);
    ASSERT_TRUE(h.has_value());
    EXPECT_NEAR(h->t, std::sqrt(2.0), 1e-12);  // the floor at (1, 0, 0)
    // This ray runs level, 1 m above the floor and away from the wall, so it meets nothing. The
    // next one is aimed at the wall 5 m off but ends at 4.9, which has to count as a miss.
    EXPECT_FALSE(tiny.intersect({0, 0, 1}, {-1, 0, 0}, 1e-6, 100).has_value());
    EXPECT_FALSE(tiny.intersect({0, 0, 1}, {1, 0, 0}, 1e-6, 4.9).has_value());

    Scene building = makeBuilding(2, 3);
    // A fixed seed gives the same 3000 rays on each run, so the index printed on failure is enough
    // to find the ray again.
    Rng rng(7);
    for (int i = 0; i < 3000; ++i) {
        // The origins are spread over 18 by 10 m and two storeys of 3 m. Some may fall inside a
        // wall or floor slab, and the two methods have to agree there as well.
        Vec3 o{rng.uniform() * 18, rng.uniform() * 10, rng.uniform() * 6};
        Vec3 d{rng.normal(), rng.normal(), rng.normal()};
        // Three independent normal values scaled to unit length give directions spread evenly over
        // the sphere.
        d = d / norm(d);
        // The same 1e9 is the far limit of the queries, so best staying at it means that no box
        // was hit, and the comparison with has_value() below relies on that.
        double best = 1e9;
        for (const Box& b : building.boxes())
            if (auto bh = intersectBox(b, o, d, 1e-6, 1e9)) best = std::min(best, bh->t);
        auto bh = building.intersect(o, d, 1e-6, 1e9);
        ASSERT_EQ(bh.has_value(), best < 1e9) << i;
        if (bh) {
            // Compared without a tolerance: the hierarchy has to return the very same
            // floating-point distance as intersectBox does for the nearest box.
            ASSERT_EQ(bh->t, best) << i;
        }
    }
}

}  // namespace
}  // namespace quarlis::scansim
