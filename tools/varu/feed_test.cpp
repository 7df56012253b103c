#include "tools/varu/feed.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "testing/feed_files.h"
#include "testing/peers.h"

using namespace gorran;
using quarlis::testing::FeedImu;
using quarlis::testing::FeedScan;

namespace {

FeedScan scan(double t, int n) {
    FeedScan s;
    s.time = t;
    for (int i = 0; i < n; ++i) s.points.push_back({float(i), float(2 * i), float(-i), float(100 + i), 0.001 * i});
    return s;
}

FeedImu imu(double t) {
    FeedImu s;
    s.t = t;
    s.gyro[0] = 0.1;
    s.gyro[1] = 0.2;
    s.gyro[2] = 0.3;
    s.accel[0] = 1;
    s.accel[1] = 2;
    s.accel[2] = 9.8;
    return s;
}

// A pipe whose read end is returned and whose write end gets `bytes`, then closes.
int pipeWith(const std::string& bytes) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    std::thread([fd = fds[1], bytes] {
        size_t off = 0;
        while (off < bytes.size()) {
            const ssize_t w = ::write(fd, bytes.data() + off, bytes.size() - off);
            if (w <= 0) break;
            off += size_t(w);
        }
        ::close(fd);
    }).detach();
    return fds[0];
}

}  // namespace

TEST(GorranFeed, ImuFileRecordsAndTrailingBytes) {
    quarlis::testing::TempDir dir;
    quarlis::testing::writeFile(dir.file("imu.bin"), quarlis::testing::imuRecord(imu(1.0)) +
                                                         quarlis::testing::imuRecord(imu(1.005)) + "0123456789");
    const auto samples = readImuFile(dir.file("imu.bin"));
    ASSERT_EQ(samples.size(), 2u);
    EXPECT_EQ(samples[1].t, 1.005);
    EXPECT_EQ(samples[0].gyro[2], 0.3);
    EXPECT_EQ(samples[0].acc[0], 1.0);
    EXPECT_EQ(samples[0].acc[2], 9.8);
    EXPECT_TRUE(readImuFile(dir.file("missing.bin")).empty());
}

TEST(GorranFeed, ScanRecordsAndTheCutShortOne) {
    quarlis::testing::TempDir dir;
    const std::string cut = quarlis::testing::scanRecord(scan(3.0, 5));
    quarlis::testing::writeFile(dir.file("scans.bin"), quarlis::testing::scanRecord(scan(1.0, 3)) +
                                                           quarlis::testing::scanRecord(scan(2.0, 0)) +
                                                           cut.substr(0, cut.size() - 1));
    FileScanSource source(dir.file("scans.bin"));
    ScanRecord r;
    ASSERT_TRUE(source.next(r));
    EXPECT_EQ(r.time, 1.0);
    ASSERT_EQ(r.count, 3u);
    EXPECT_EQ(r.raw->stamp, 1.0);
    EXPECT_EQ(r.raw->points[2], Eigen::Vector4d(2, 4, -2, 1));
    EXPECT_EQ(r.raw->intensities[1], 101.0);
    EXPECT_EQ(r.raw->times[2], 0.002);
    ASSERT_TRUE(source.next(r));  // a zero-point sweep is read normally
    EXPECT_EQ(r.time, 2.0);
    EXPECT_EQ(r.raw->size(), 0u);
    EXPECT_FALSE(source.next(r));
    EXPECT_FALSE(FileScanSource(dir.file("missing.bin")).next(r));
}

TEST(GorranFeed, ImpossiblePointCountsAreRefusedBeforeReading) {
    quarlis::testing::TempDir dir;
    // At the cap the record is only cut short (the file holds no points); above it, it is corrupt.
    quarlis::testing::writeFile(dir.file("at.bin"), quarlis::testing::scanHeader(5.0, kMaxScanPoints));
    quarlis::testing::writeFile(dir.file("above.bin"), quarlis::testing::scanHeader(5.0, kMaxScanPoints + 1));
    ScanRecord r;
    EXPECT_FALSE(FileScanSource(dir.file("at.bin")).next(r));
    FileScanSource above(dir.file("above.bin"));
    try {
        above.next(r);
        FAIL() << "no error";
    } catch (const PointCountError& e) {
        EXPECT_EQ(e.count, kMaxScanPoints + 1);
        EXPECT_EQ(e.time, 5.0);
    }
    // A stream of unknown length cut inside a record ends without the record.
    const std::string whole = quarlis::testing::scanRecord(scan(1.0, 40000));
    ByteInput pipe(pipeWith(whole.substr(0, whole.size() - 7)), true);
    EXPECT_FALSE(readScanRecord(pipe, r));
}

TEST(GorranFeed, LiveStreamWaitsForImuThenDrainsAtTheEnd) {
    using quarlis::testing::imuRecord;
    using quarlis::testing::scanRecord;
    const std::string stream = std::string("S") + scanRecord(scan(1.0, 2)) + "I" + imuRecord(imu(1.05)) + "I" +
                               imuRecord(imu(1.13)) + "S" + scanRecord(scan(1.2, 1)) + "S" + scanRecord(scan(1.3, 1)) +
                               "X" + "I" + imuRecord(imu(9.0));
    std::vector<int> tags;
    LiveSource live(pipeWith(stream), [&](int8_t tag) { tags.push_back(tag); });
    std::vector<ImuS> samples;
    ScanRecord r;
    ASSERT_TRUE(live.next(r, samples));
    EXPECT_EQ(r.time, 1.0);
    EXPECT_EQ(samples.size(), 2u);  // handed out as soon as the 1.13 sample arrived
    EXPECT_EQ(live.queued(), 0u);
    ASSERT_TRUE(live.next(r, samples));  // the unknown tag ended the stream: no more waiting
    EXPECT_EQ(r.time, 1.2);
    EXPECT_EQ(tags, std::vector<int>{'X'});
    ASSERT_TRUE(live.next(r, samples));
    EXPECT_EQ(r.time, 1.3);
    EXPECT_FALSE(live.next(r, samples));
    EXPECT_EQ(samples.size(), 2u);

    // A tag byte above 127 is reported as a signed byte; a cut IMU body ends the stream.
    tags.clear();
    LiveSource other(pipeWith(std::string("S") + scanRecord(scan(4.0, 1)) + "\xC8"), [&](int8_t t) { tags.push_back(t); });
    samples.clear();
    ASSERT_TRUE(other.next(r, samples));
    EXPECT_EQ(tags, std::vector<int>{-56});
    LiveSource cut(pipeWith(std::string("I") + imuRecord(imu(1.0)).substr(0, 30)), nullptr);
    EXPECT_FALSE(cut.next(r, samples));
    EXPECT_TRUE(samples.empty());
}

// A stream that stays open and silent: once the stop descriptor turns
// readable, the blocked read ends as if the stream had closed, and the sweep
// still waiting for its IMU samples is handed out.
TEST(GorranFeed, StopDescriptorEndsABlockedStream) {
    using quarlis::testing::scanRecord;
    int stream[2], stop[2];
    ASSERT_EQ(::pipe(stream), 0);
    ASSERT_EQ(::pipe(stop), 0);
    const std::string bytes = std::string("S") + scanRecord(scan(2.0, 3));
    ASSERT_EQ(::write(stream[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
    LiveSource live(stream[0], nullptr);
    live.stopWhenReadable(stop[0]);
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const char byte = 1;
        EXPECT_EQ(::write(stop[1], &byte, 1), 1);
    });
    std::vector<ImuS> samples;
    ScanRecord r;
    ASSERT_TRUE(live.next(r, samples));
    EXPECT_EQ(r.time, 2.0);
    EXPECT_EQ(r.count, 3u);
    EXPECT_FALSE(live.next(r, samples));
    later.join();
    for (int fd : {stream[0], stream[1], stop[0], stop[1]}) ::close(fd);
}
