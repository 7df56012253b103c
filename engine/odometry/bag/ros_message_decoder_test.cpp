/*
 * Builds small bags in memory, reads them through readLidarBag and compares the sweeps, samples,
 * counters and log lines with expected values; the short-message cases call the decoders directly.
 * Helpers wrap one message each into a bag record, and decode() puts the records into a single LZ4
 * chunk and captures what the read logs. The noise filter's environment variable and the IMU gate
 * are process-wide, so the tests that change them put them back at their end.
 */
#include "engine/odometry/bag/ros_message_decoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/core/common/env.h"
#include "engine/odometry/bag/bag_fixtures.h"
#include "talvex.h"

namespace talvex {
namespace {

using namespace bagfixtures;
namespace RMD = RosMessageDecoder;

// Far above kAbsoluteTime, so times built on it count as absolute and receive the clock
// correction, unlike small relative ones.
constexpr uint32_t kT0 = 1700000000;
const double kGyro[3] = {0.1, -0.2, 0.3};
// The same 1.0 goes to both IMU topics: it stays 1.0 on the Vanjee one and becomes 9.80665 on the
// Livox one, which makes the unit change visible.
const double kAccel[3] = {0.0, 0.0, 1.0};

// Connections: 0 /livox/lidar, 1 /livox/imu, 2 /vanjee_points722, 3 /vanjee_imu_packets, 4 unknown.
Bytes connections() {
    // These records must come before the messages in a bag, because the reader skips a message
    // whose connection id it has not met yet.
    return concat({connectionRecord(0, "/livox/lidar", "livox_ros_driver/CustomMsg"),
                   connectionRecord(1, "/livox/imu", "sensor_msgs/Imu"),
                   connectionRecord(2, "/vanjee_points722", "sensor_msgs/PointCloud2"),
                   connectionRecord(3, "/vanjee_imu_packets", "sensor_msgs/Imu"),
                   connectionRecord(4, "/camera/imu", "sensor_msgs/Imu")});
}

// Header stamp and record time are separate so that a test can put the two clocks apart. The time
// base is the stamp in nanoseconds, so a point's time is the stamp plus its own offset. A point
// lists that offset, x, y, z, intensity, tag and ring.
Bytes livoxAt(uint32_t stampSec, uint32_t recordSec, std::vector<LivoxPoint> pts = {{0, 1, 2, 3, 10, 0, 1}}) {
    return messageRecord(0, recordSec, 0, livoxMessage(stampSec, 0, uint64_t(stampSec) * 1000000000ull, pts));
}
// Recorded at its own stamp: the record time of an IMU message plays no part in the clock offset.
Bytes imuAt(uint32_t conn, uint32_t stampSec, uint32_t nsec = 0) {
    return messageRecord(conn, stampSec, nsec, imuMessage(stampSec, nsec, kGyro, kAccel));
}

// Standard error is captured around the read alone, so the log holds only the lines that the read
// writes.
RMD::LidarBag decode(const Bytes& records, std::string* log = nullptr) {
    RosbagReader r(bag({chunkRecord(records, "lz4")}), "decoder.bag");
    testing::internal::CaptureStderr();
    auto out = RMD::readLidarBag(r);
    const std::string err = testing::internal::GetCapturedStderr();
    if (log) *log = err;
    return out;
}

// Each case shifts the record times against the device stamps, then checks that one offset, taken
// from the first sweep, reaches sweeps, absolute point times and IMU samples alike, and that
// relative point times stay as they are.
TEST(RosMessageDecoder, CorrectsADeviceClockOffByMoreThanAMinute) {
    struct Case {
        const char* name;
        double offsetSeconds;  // recording time minus header stamp of the first LiDAR message
        bool corrected;
    };
    const Case cases[] = {
        {"20 days behind", 20 * 86400.0, true},
        {"exactly 60 s: left alone", 60.0, false},
        {"61 s ahead", -61.0, true},
        {"in step", 0.0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t stamp = kT0;
        // Computed in signed 64 bits because the offset can be negative, as with -61 s.
        const uint32_t recorded = uint32_t(int64_t(stamp) + int64_t(c.offsetSeconds));
        // An IMU sample before the first sweep, a PointCloud2 with relative and
        // one without point times, and a later sweep whose own difference differs.
        const Bytes records = concat({
            connections(),
            imuAt(1, stamp - 1),
            livoxAt(stamp, recorded),
            messageRecord(2, recorded + 1, 0,
                          pointCloud2Message(stamp + 1, 0, {{1, 0, 0, 5, 3, 0.05}, {0, 1, 0, 6, 4, 0.07}})),
            messageRecord(2, recorded + 2, 0, pointCloud2Message(stamp + 2, 0, {{1, 1, 1, 7, 2, 0}}, false)),
            livoxAt(stamp + 3, recorded + 500),
            imuAt(3, stamp + 4),
        });
        std::string log;
        const auto out = decode(records, &log);
        // Below the threshold nothing moves, so every expectation is the device stamp plus either
        // the full offset or 0.
        const double shift = c.corrected ? c.offsetSeconds : 0.0;
        ASSERT_EQ(out.scans.size(), 4u);
        ASSERT_EQ(out.imu.size(), 2u);
        EXPECT_DOUBLE_EQ(out.scans[0].headerTime, stamp + shift);
        EXPECT_DOUBLE_EQ(out.scans[0].pointTime[0], stamp + shift);  // absolute Livox time
        EXPECT_DOUBLE_EQ(out.scans[1].pointTime[0], 0.05);            // relative: unchanged
        EXPECT_DOUBLE_EQ(out.scans[2].pointTime[0], stamp + 2 + shift);  // header time as point time
        // This sweep is recorded 497 s further from its stamp than the first one (500 - 3), which
        // would show if each sweep were corrected by its own difference.
        EXPECT_DOUBLE_EQ(out.scans[3].headerTime, stamp + 3 + shift);  // first message decided
        // This sample comes before the first sweep in the file, so it can only be right if the
        // samples are shifted after the walk.
        EXPECT_DOUBLE_EQ(out.imu[0].time, stamp - 1 + shift);
        EXPECT_DOUBLE_EQ(out.imu[1].time, stamp + 4 + shift);
        EXPECT_DOUBLE_EQ(RMD::lastClockOffset, shift);
        // The same offset in days, through the library's public function: 1728000 s gives 20.
        EXPECT_NEAR(doduz_clock_offset_days(), shift / 86400.0, 1e-12);
        const bool logged = log.find("horloge de l'appareil désynchronisée de") != std::string::npos;
        EXPECT_EQ(logged, c.corrected) << log;
        if (c.offsetSeconds == 20 * 86400.0) {
            EXPECT_NE(log.find("désynchronisée de 20 jours"), std::string::npos);
        }
    }
}

// The x values 1 to 7 name the points that reach the tag test, so the list of kept x tells exactly
// which tags went through.
TEST(RosMessageDecoder, LivoxTagFilterFollowsTheSwitch) {
    // Tags: spatial confidence in bits 0-1, intensity confidence in bits 2-3.
    const std::vector<LivoxPoint> points = {
        {0, 1, 0, 0, 1, 0x00, 0},  // both 0
        {1, 2, 0, 0, 1, 0x01, 0},  // spatial 1
        {2, 3, 0, 0, 1, 0x04, 0},  // intensity 1
        {3, 4, 0, 0, 1, 0x02, 0},  // spatial 2
        {4, 5, 0, 0, 1, 0x08, 0},  // intensity 2
        {5, 6, 0, 0, 1, 0x0F, 0},  // both 3
        {6, 7, 0, 0, 1, 0xF0, 0},  // high bits only
        {7, 0, 0, 0, 1, 0x01, 0},  // the origin: removed, never counted
        {8, std::numeric_limits<float>::quiet_NaN(), 0, 0, 1, 0, 0},  // NaN: removed, never counted
    };
    struct Case {
        std::optional<std::string> value;
        std::vector<float> keptX;
    };
    // An absent or unreadable value behaves like 1 and drops x = 2 and 3. Zero and negative values
    // switch the filter off, and anything above 1 also drops x = 4 and 5.
    const Case cases[] = {
        {std::nullopt, {1, 4, 5, 6, 7}}, {"1", {1, 4, 5, 6, 7}}, {"abc", {1, 4, 5, 6, 7}},
        {"0", {1, 2, 3, 4, 5, 6, 7}},    {"-3", {1, 2, 3, 4, 5, 6, 7}}, {"2", {1, 6, 7}},
        {"7", {1, 6, 7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.value_or("(absent)"));
        // Must be set before decoding, since the mode is read while the messages are decoded.
        setEnvVar("DODUZ_LIVOX_TAG", c.value);
        std::string log;
        // Two identical sweeps show that the counter adds up over the whole bag.
        const auto out = decode(concat({connections(), livoxAt(kT0, kT0, points), livoxAt(kT0 + 1, kT0 + 1, points)}), &log);
        ASSERT_EQ(out.scans.size(), 2u);
        EXPECT_EQ(out.scans[0].x, c.keptX);
        // Seven of the nine points reach the tag test, so five kept per sweep means 2 * (7 - 5) =
        // 4 dropped.
        const int64_t dropped = int64_t(2 * (7 - c.keptX.size()));
        EXPECT_EQ(RMD::livoxTagDropped, dropped);
        if (dropped > 0) {
            // Mode 1 drops 4 of 14 points, 28.57 %; the stricter modes drop 8 of 14, 57.14 %.
            const double pct = double(dropped) * 100.0 / double(dropped + 2 * c.keptX.size());
            const std::string expected = "Filtre tag Livox : " + std::to_string(dropped) + " points de bruit écartés (" +
                                         (pct < 30 ? "28.57" : "57.14") +
                                         " %) — dragging d'arêtes, poussière (DODUZ_LIVOX_TAG=0 pour désactiver)\n";
            // The whole log is compared, which also proves that no clock line was written: these
            // sweeps are recorded at their own stamp.
            EXPECT_EQ(log, expected);
        } else {
            EXPECT_EQ(log, "");
        }
    }
    // Removed again so that later tests run with the default mode.
    setEnvVar("DODUZ_LIVOX_TAG", std::nullopt);
}

// The messages lie out of stamp order in the file, and two sweeps share the stamp kT0 + 1, so both
// the sort and its stability are put to the test.
TEST(RosMessageDecoder, DispatchesByTopicAndSortsStably) {
    setEnvVar("DODUZ_LIVOX_TAG", std::nullopt);
    const Bytes records = concat({
        connections(),
        livoxAt(kT0 + 2, kT0 + 2, {{500, 1, 2, 3, 40, 0, 5}}),
        messageRecord(2, kT0, 0, pointCloud2Message(kT0 + 1, 0, {{4, 5, 6, 70, 9, kT0 + 1.5}})),
        livoxAt(kT0 + 1, kT0 + 1, {{0, 7, 7, 7, 1, 0, 0}}),  // same stamp as the cloud: file order kept
        livoxAt(kT0 + 3, kT0 + 3, {}),                       // a sweep without points still counts
        imuAt(1, kT0 + 2, 500000),
        imuAt(3, kT0 + 2),
        imuAt(4, kT0),  // unknown topic: ignored
    });
    const auto out = decode(records);
    // The fourth sweep has no points: an empty message with a readable header is kept.
    ASSERT_EQ(out.scans.size(), 4u);
    EXPECT_EQ(out.scans[0].x, std::vector<float>{4});  // the PointCloud2 came first in the file
    EXPECT_EQ(out.scans[1].x, std::vector<float>{7});
    EXPECT_EQ(out.scans[2].x, std::vector<float>{1});
    EXPECT_EQ(out.scans[3].count(), 0);
    const LidarScan& s = out.scans[2];
    EXPECT_EQ(s.intensity, std::vector<float>{40});
    EXPECT_EQ(s.ring, std::vector<uint16_t>{5});
    // The 500 of the point is in nanoseconds and is added to the time base.
    EXPECT_DOUBLE_EQ(s.pointTime[0], kT0 + 2 + 500e-9);
    EXPECT_EQ(out.scans[0].ring, std::vector<uint16_t>{9});
    EXPECT_EQ(out.scans[0].intensity, std::vector<float>{70});
    EXPECT_DOUBLE_EQ(out.scans[0].pointTime[0], kT0 + 1.5);

    // Three samples went in; the one on /camera/imu is not a known topic.
    ASSERT_EQ(out.imu.size(), 2u);
    // Vanjee first (earlier by 0.5 ms), then Livox, whose g become m/s^2.
    EXPECT_DOUBLE_EQ(out.imu[0].accel.z, 1.0);
    EXPECT_DOUBLE_EQ(out.imu[1].accel.z, 9.80665);
    EXPECT_DOUBLE_EQ(out.imu[1].gyro.y, -0.2);
    EXPECT_FALSE(out.dataLost);
    // Called directly, the decoder leaves the stored value alone: the change from g belongs to
    // readLidarBag.
    auto direct = RMD::decodeImu(imuMessage(kT0, 0, kGyro, kAccel));
    ASSERT_TRUE(direct);
    EXPECT_DOUBLE_EQ(direct->accel.z, 1.0);
}

// Readings no handheld scanner's IMU gives are dropped where they are decoded,
// counted and reported in one line; the limits apply after the unit change
// (the Livox IMU gives g).
TEST(RosMessageDecoder, DropsImpossibleImuReadings) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Reading {
        const char* name;
        uint32_t conn;  // 1: /livox/imu (g), 3: /vanjee_imu_packets (m/s^2)
        double gyro[3], accel[3];
        bool kept;
    };
    // The limits are inclusive: 16 * 9.80665 = 156.9064 m/s^2 and 35 rad/s pass. The Livox rows
    // are in g, so 15.9 becomes about 155.9 and is kept, while -16.1 becomes about -157.9 and is
    // dropped.
    const Reading readings[] = {
        {"at rest", 3, {0.01, 0, 0}, {0, 0, 9.8}, true},
        {"16 g on an axis", 3, {0, 0, 0}, {0, -156.9064, 0}, true},
        {"16.1 g", 3, {0, 0, 0}, {157.9, 0, 0}, false},
        {"Livox 15.9 g", 1, {0, 0, 0}, {0, 0, 15.9}, true},
        {"Livox 16.1 g (158 m/s^2 after the change)", 1, {0, 0, 0}, {0, 0, -16.1}, false},
        {"35 rad/s", 3, {0, 0, -35}, {0, 0, 9.8}, true},
        {"35.5 rad/s", 3, {35.5, 0, 0}, {0, 0, 9.8}, false},
        {"150 g and 60 rad/s", 3, {60, -60, 60}, {-1471, 1471, 1471}, false},
        {"not a number", 3, {0, nan, 0}, {0, 0, 9.8}, false},
        {"infinite", 1, {0, 0, 0}, {0, 0, std::numeric_limits<double>::infinity()}, false},
    };
    // The sweep is recorded at its own stamp, so no clock offset alters the sample times compared
    // below.
    std::vector<Bytes> records = {connections(), livoxAt(kT0, kT0)};
    int64_t kept = 0;
    for (size_t i = 0; i < std::size(readings); ++i) {
        const Reading& r = readings[i];
        // Reading i is stamped i microseconds after kT0, so a surviving sample can be told by its
        // time and the sort keeps the table's order.
        records.push_back(messageRecord(r.conn, kT0, uint32_t(i) * 1000, imuMessage(kT0, uint32_t(i) * 1000, r.gyro, r.accel)));
        kept += r.kept;
    }
    const int64_t dropped = int64_t(std::size(readings)) - kept;
    // With the gate off the same bag must give all ten readings, NaN and infinity included, with
    // no count and no log line.
    for (const bool gate : {true, false}) {
        SCOPED_TRACE(gate ? "gate on" : "gate off");
        RMD::dropImpossibleImu = gate;
        std::string log;
        const auto out = decode(concat(records), &log);
        ASSERT_EQ(int64_t(out.imu.size()), gate ? kept : int64_t(std::size(readings)));
        EXPECT_EQ(RMD::imuDropped, gate ? dropped : 0);
        size_t k = 0;
        for (size_t i = 0; i < std::size(readings); ++i) {
            // k moves only over readings that were kept, so it stays in step with the decoded
            // samples.
            if (gate && !readings[i].kept) continue;
            SCOPED_TRACE(readings[i].name);
            EXPECT_DOUBLE_EQ(out.imu[k++].time, kT0 + double(i) * 1e-6);
        }
        EXPECT_EQ(log, gate ? "IMU : " + std::to_string(dropped) +
                                  " mesures impossibles écartées (au-delà de 16 g ou 35 rad/s : capteur en défaut "
                                  "ou choc)\n"
                            : "");
    }
    // The gate is a process-wide switch and must be on again for the tests that follow.
    RMD::dropImpossibleImu = true;
    // The next bag starts its own count.
    decode(concat({connections(), livoxAt(kT0, kT0), imuAt(3, kT0)}));
    EXPECT_EQ(RMD::imuDropped, 0);
}

// The decoders differ on purpose here: a cut Livox message gives no point, a cut PointCloud2 gives
// its whole points, and a cut IMU message gives nothing.
TEST(RosMessageDecoder, MessagesShorterThanTheirContentGiveWhatFits) {
    const Bytes livox = livoxMessage(kT0, 5, 0, {{0, 1, 2, 3, 4, 0, 0}, {0, 5, 6, 7, 8, 0, 0}});
    const Bytes imu = imuMessage(kT0, 0, kGyro, kAccel);
    const Bytes cloud = pointCloud2Message(kT0, 0, {{1, 1, 1, 0, 0, 0}, {2, 2, 2, 0, 0, 0}, {3, 3, 3, 0, 0, 0}});
    // Livox: one byte short of the last point gives no point, header time kept.
    const LidarScan shortLivox = RMD::decodeLivoxCustomMsg(Bytes(livox.begin(), livox.end() - 1));
    EXPECT_EQ(shortLivox.count(), 0);
    EXPECT_DOUBLE_EQ(shortLivox.headerTime, kT0 + 5e-9);
    EXPECT_EQ(RMD::decodeLivoxCustomMsg(livox).count(), 2);
    // At 30 bytes at most 14 are left after the header, less than the 20-byte fixed part.
    EXPECT_EQ(RMD::decodeLivoxCustomMsg(Bytes(livox.begin(), livox.begin() + 30)).count(), 0);
    // IMU: one byte short of the linear acceleration gives nothing (header "imu": 19 bytes).
    EXPECT_FALSE(RMD::decodeImu(Bytes(imu.begin(), imu.begin() + 19 + 224 - 1)));
    EXPECT_TRUE(RMD::decodeImu(Bytes(imu.begin(), imu.begin() + 19 + 224)));
    EXPECT_FALSE(RMD::decodeImu(Bytes(imu.begin(), imu.begin() + 10)));
    // PointCloud2 cut inside its third point: the two whole points.
    const size_t end = cloud.size() - 1;  // drop is_dense
    // The ten bytes come out of the third point, so its furthest read no longer fits and the count
    // falls to two.
    EXPECT_EQ(RMD::decodePointCloud2(Bytes(cloud.begin(), cloud.begin() + end - 10)).count(), 2);
    EXPECT_EQ(RMD::decodePointCloud2(cloud).count(), 3);
    // Cut before the field list is complete: the parser runs out of input and gives up without a
    // point.
    EXPECT_EQ(RMD::decodePointCloud2(Bytes(cloud.begin(), cloud.begin() + 40)).count(), 0);
    // A frame id length past the message: no header at all.
    Bytes badHeader = imu;
    // Bytes 12 to 15 hold the frame id length, now 4294967295.
    for (int i = 12; i < 16; ++i) badHeader[i] = 0xFF;
    EXPECT_FALSE(RMD::readMessageHeader(badHeader));
}

// The reader takes "none" and "lz4" chunks only, so the second chunk is skipped while the sweep of
// the first one is still delivered.
TEST(RosMessageDecoder, ReportsDataLostWhenTheReaderSkippedSome) {
    RosbagReader r(bag({chunkRecord(concat({connections(), livoxAt(kT0, kT0)}), "lz4"),
                        chunkRecord(concat({livoxAt(kT0 + 1, kT0 + 1)}), "bz2")}),
                   "lost.bag");
    testing::internal::CaptureStderr();
    const auto out = RMD::readLidarBag(r);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.scans.size(), 1u);
    EXPECT_TRUE(out.dataLost);
    // The loss is also logged, under the name given to the reader.
    EXPECT_NE(log.find("lost.bag"), std::string::npos);
}

}  // namespace
}  // namespace talvex
