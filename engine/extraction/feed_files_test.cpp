/*
 * Checks the bytes that dumpRaw writes against content built here field by field, then against a
 * simulated bag decoded by a separate Python script. sweep makes the input and scanRecords the
 * expected scans.bin; the cases cover both files' records, failures, short writes and sweeps that
 * span several half blocks. Some tests replace the system write or the processor count through
 * test hooks and put them back before they end, since later tests write files too.
 */
#include "engine/extraction/feed_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "engine/core/common/atomic_file.h"
#include "engine/core/common/parallel.h"
#include "engine/odometry/bag/ros_message_decoder.h"
#include "engine/odometry/bag/rosbag_reader.h"
#include "testing/peers.h"
#include "testing/scansim/scansim.h"

using namespace talvex;
using quarlis::testing::readFile;
using quarlis::testing::TempDir;

namespace {

// The expected file content, spelled out field by field.
struct Bytes {
    std::string s;
    template <typename T>
    Bytes& put(T v) {
        // The width written is that of T, so callers must pass the exact type of the file's field.
        // The bytes go out in the machine's own order, which matches the little-endian format on a
        // little-endian machine.
        s.append(reinterpret_cast<const char*>(&v), sizeof v);
        return *this;
    }
};

// Builds a sweep whose y and z follow from x, so that swapped coordinates show up: x = 1 gives y =
// 1.5 and z = -1. The ring is filled in too, though it has no place in the records. intensity and
// times must be as long as xs, or dumpRaw rejects the sweep.
LidarScan sweep(double headerTime, std::vector<float> xs, std::vector<float> intensity,
                std::vector<double> times) {
    LidarScan s;
    s.headerTime = headerTime;
    s.x = xs;
    for (float x : xs) {
        s.y.push_back(x + 0.5f);
        s.z.push_back(-x);
        s.ring.push_back(3);
    }
    s.intensity = std::move(intensity);
    s.pointTime = std::move(times);
    return s;
}

// The expected scans.bin. writtenTimes is one flat list for all sweeps, with k running on from one
// sweep to the next, so it needs an entry for each point of each sweep. The times are given rather
// than computed here, so the absolute-or-relative rule is not simply repeated.
std::string scanRecords(const std::vector<LidarScan>& scans, const std::vector<double>& writtenTimes) {
    Bytes b;
    b.s.reserve(12 * scans.size() + 24 * writtenTimes.size());
    size_t k = 0;
    for (const auto& s : scans) {
        // Without the cast the count would go out as a size_t, 8 bytes instead of 4 on a 64-bit
        // machine.
        b.put(s.headerTime).put(uint32_t(s.x.size()));
        for (size_t i = 0; i < s.x.size(); ++i)
            b.put(s.x[i]).put(s.y[i]).put(s.z[i]).put(s.intensity[i]).put(writtenTimes[k++]);
    }
    return b.s;
}

}  // namespace

TEST(FeedFiles, RecordsOfTheTwoFiles) {
    const ImuSample imu1{1700000000.005, {0.1, -0.2, 0.3}, {0.5, 0.25, 9.81}};
    // Values that a detour through float or text could lose: 1e300 is beyond a float's range, and
    // -0.0 differs from 0.0 in its sign bit, which a comparison of bytes sees.
    const ImuSample imu2{1700000000.010, {-1e-9, 0, 4.5}, {-9.80665, 1e300, -0.0}};
    struct Case {
        const char* name;
        std::vector<LidarScan> scans;
        std::vector<ImuSample> imu;
        std::vector<double> writtenTimes;  // per point, in order
    };
    // The absolute case expects the difference computed in doubles, not 0.05: near 1.7e9
    // neighbouring doubles are about 2.4e-7 apart, so the subtraction does not give exactly 0.05.
    // The value 1000000.0 sits on the threshold, which is strict, and so stays as it is. A sweep
    // without points still yields its 12-byte header.
    const Case cases[] = {
        {"no sweep, no sample", {}, {}, {}},
        {"a sweep without points", {sweep(1700000000.0, {}, {}, {})}, {imu1}, {}},
        {"absolute point times",
         {sweep(1700000000.0, {1, 2}, {10, 20}, {1700000000.0, 1700000000.05})},
         {imu1, imu2},
         {0.0, 1700000000.05 - 1700000000.0}},
        {"relative times written unchanged, also negative, also exactly 1e6",
         {sweep(1700000000.1, {1, 2, 3, 4}, {1, 2, 3, 4}, {0.0, 0.099, -0.002, 1000000.0})},
         {},
         {0.0, 0.099, -0.002, 1000000.0}},
        {"intensities as decoded",
         {sweep(5.0, {1, 2, 3}, {300.0f, -4.0f, 12.9f}, {0, 0, 0}), sweep(5.1, {7}, {0.5f}, {0.01})},
         {imu2},
         {0, 0, 0, 0.01}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // Files of those names are replaced.
        quarlis::testing::writeFile(dir.file("scans.bin"), "old content, longer than some new ones");
        VaruBridge::dumpRaw(c.scans, c.imu, dir.path());
        const std::string scans = readFile(dir.file("scans.bin"));
        EXPECT_EQ(scans, scanRecords(c.scans, c.writtenTimes));
        Bytes imu;
        for (const auto& s : c.imu)
            imu.put(s.time).put(s.gyro.x).put(s.gyro.y).put(s.gyro.z).put(s.accel.x).put(s.accel.y).put(s.accel.z);
        EXPECT_EQ(readFile(dir.file("imu.bin")), imu.s);
        // file_size throws for a file that does not exist, so the cases without samples also prove
        // that an empty imu.bin is created.
        EXPECT_EQ(std::filesystem::file_size(dir.file("imu.bin")), 56 * c.imu.size());
    }
}

// Three failures at different moments: when the file is opened, in the check before anything is
// opened, and while data is being written. Each must leave the folder as it was.
TEST(FeedFiles, ErrorsLeaveNoFile) {
    const std::vector<LidarScan> scans{sweep(1.0, {1, 2}, {3, 4}, {0, 0.01})};
    TempDir dir;
    // A missing folder: the file system's error, and neither file.
    const std::string missing = dir.file("no-such-folder");
    try {
        VaruBridge::dumpRaw(scans, {}, missing);
        ADD_FAILURE() << "no error";
    } catch (const std::system_error& e) {
        // The code must be the system's own error, not merely some system_error, because callers
        // can tell a missing folder from a full disk by it.
        EXPECT_EQ(e.code().value(), ENOENT);
    }
    EXPECT_FALSE(std::filesystem::exists(missing));

    // Arrays of unequal length would read past the end of one of them.
    LidarScan bad = scans[0];
    // Two points but one time. The bad sweep comes second in the call, so the empty folder shows
    // that all sweeps are checked before the first one is written.
    bad.pointTime.pop_back();
    EXPECT_THROW(VaruBridge::dumpRaw({scans[0], bad}, {}, dir.path()), std::invalid_argument);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

    // A full disk in the middle of scans.bin.
    setSystemWriteForTesting([](int, const void*, size_t) -> ssize_t {
        // Set as a failing write() sets it, since the exception takes its code from errno.
        errno = ENOSPC;
        return -1;
    });
    try {
        VaruBridge::dumpRaw(scans, {}, dir.path());
        ADD_FAILURE() << "no error";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ENOSPC);
    }
    setSystemWriteForTesting(nullptr);
    // Being empty is more than having no scans.bin: a partly written temporary file would fail
    // this too, as would an imu.bin written after the error.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(FeedFiles, SweepOfTwoToThe32PointsCannotBeWritten) {
    // Such a sweep cannot be built here (100 GB); the count rule is checked
    // on its own.
    struct Case {
        uint64_t points;
        bool fits;
    };
    // The limits on both sides: 4294967295 is the largest count a u32 holds. One more, and
    // likewise 2^40, would wrap to 0 if merely cast, and a reader would then take the sweep's
    // points for the next header.
    const Case cases[] = {{0, true}, {UINT32_MAX, true}, {uint64_t(UINT32_MAX) + 1, false}, {uint64_t(1) << 40, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.points);
        // The sweep number 7 only serves the error message; it has no part in the decision.
        if (c.fits)
            EXPECT_EQ(VaruBridge::feedPointCount(c.points, 7), uint32_t(c.points));
        else
            EXPECT_THROW(VaruBridge::feedPointCount(c.points, 7), std::length_error);
    }
}

// Writes the same data twice, once normally and once through a write that takes at most 7 bytes,
// and expects equal files. Seven divides neither the 12-byte header nor the 24-byte point record,
// so the cuts fall inside fields as well.
TEST(FeedFiles, ShortSystemWritesStillGiveTheWholeFile) {
    std::vector<LidarScan> scans;
    for (int s = 0; s < 3; ++s) {
        std::vector<float> xs, in;
        std::vector<double> ts;
        for (int i = 0; i < 700; ++i) {
            xs.push_back(float(i) * 0.01f + float(s));
            in.push_back(float(i % 256));
            ts.push_back(1700000000.0 + s * 0.1 + i * 1e-4);
        }
        scans.push_back(sweep(1700000000.0 + s * 0.1, xs, in, ts));
    }
    std::vector<ImuSample> imu(500, ImuSample{1700000000.0, {1, 2, 3}, {4, 5, 6}});
    TempDir whole, bits;
    VaruBridge::dumpRaw(scans, imu, whole.path());
    // Static, so that the lambda can count without a capture. It keeps its value if the test is
    // run again in the same process, hence the reset below.
    static int calls;
    calls = 0;
    // At most 7 bytes per call, as a write() interrupted over and over would.
    setSystemWriteForTesting([](int fd, const void* p, size_t n) -> ssize_t {
        ++calls;
        return ::write(fd, p, std::min<size_t>(n, 7));
    });
    VaruBridge::dumpRaw(scans, imu, bits.path());
    setSystemWriteForTesting(nullptr);
    const std::string expected = readFile(whole.file("scans.bin"));
    EXPECT_EQ(expected.size(), 3 * (12 + 24 * 700u));
    EXPECT_EQ(readFile(bits.file("scans.bin")), expected);
    EXPECT_EQ(readFile(bits.file("imu.bin")), readFile(whole.file("imu.bin")));
    // Shows that the short writes really took place: 50436 bytes at 7 a call need at least 7205
    // calls. The calls for imu.bin come on top, so this is a lower bound.
    EXPECT_GE(calls, int(expected.size() / 7));
}

TEST(FeedFiles, LongSweepsAcrossManyBlocks) {
    // 38 MB: sweeps cut into several pieces, records spread over windows.
    std::vector<LidarScan> scans;
    std::vector<double> written;
    // 1500000 points make 184 pieces of at most 8192 points, about 36 MB against half blocks of 4
    // MiB. The empty sweep between the long ones must still get its header, and the last one is a
    // single short piece.
    for (size_t n : {100000u, 0u, 1500000u, 3u}) {
        std::vector<float> xs(n), in(n);
        std::vector<double> ts(n);
        const double h = 1700000000.0 + double(scans.size());
        for (size_t i = 0; i < n; ++i) {
            xs[i] = float(i) * 1e-3f;
            in[i] = float(i % 300);
            // Odd points carry absolute times and even ones relative times, so the choice has to
            // be made for each point, not once per sweep. The expected value repeats the
            // subtraction from h, because h + i * 1e-7 is already rounded.
            ts[i] = i % 2 ? h + double(i) * 1e-7 : double(i) * 1e-7;
            written.push_back(i % 2 ? ts[i] - h : ts[i]);
        }
        scans.push_back(sweep(h, xs, in, ts));
    }
    const std::string expected = scanRecords(scans, written);
    // The same bytes whatever the number of processors filling the blocks.
    for (int processors : {0, 1, 3, 16}) {
        SCOPED_TRACE(processors);
        // Each piece's place in its half block is settled before the tasks start, so the way
        // pieces are shared out must not change a byte.
        setProcessorCountForTesting(processors);
        TempDir dir;
        VaruBridge::dumpRaw(scans, {}, dir.path());
        const std::string bytes = readFile(dir.file("scans.bin"));
        EXPECT_EQ(bytes.size(), 4 * 12 + 24 * 1600003u);
        // Not EXPECT_EQ, which would try to print two strings of 38 MB on a mismatch.
        EXPECT_TRUE(bytes == expected);
    }
    setProcessorCountForTesting(0);
}

namespace {

// Decodes the bag itself (rosbag for the records, struct for the Livox and
// IMU messages) and reads scans.bin and imu.bin with struct: nothing of the
// engine's readers is used.
const char* kFeedCheck = R"PY(
import math, struct, sys
import rosbag

bag_path, scans_path, imu_path = sys.argv[1:4]
scans, imu = [], []
offset = None
with rosbag.Bag(bag_path) as bag:
    for topic, raw, rec in bag.read_messages(raw=True):
        data = raw[1]
        seq, sec, nsec, flen = struct.unpack_from('<IIII', data, 0)
        h = float(sec) + float(nsec) * 1e-9
        o = 16 + flen
        if topic == '/livox/lidar':
            timebase, num = struct.unpack_from('<QI', data, o)
            n = min(num, struct.unpack_from('<I', data, o + 16)[0])
            pts = []
            for (ot, x, y, z, refl, tag, line) in struct.iter_unpack('<IfffBBB', data[o + 20:o + 20 + 19 * n]):
                if math.isnan(x) or math.isnan(y) or math.isnan(z) or (x == 0 and y == 0 and z == 0):
                    continue
                if (tag & 3) == 1 or ((tag >> 2) & 3) == 1:
                    continue  # the decoder's default low-confidence filter
                pts.append((x, y, z, float(refl), float(ot) * 1e-9 + float(timebase) * 1e-9))
            if offset is None:
                # recorded once the sweep ends: the record time goes with its last point
                ends = [p[4] if p[4] > 1e6 else h + p[4] for p in pts]
                end = max([h] + [e for e in ends if e - h < 1.0])
                d = (float(rec.nsecs) * 1e-9 + float(rec.secs)) - end
                offset = d if abs(d) > 60 else 0.0
            scans.append([h, pts])
        elif topic == '/livox/imu':
            g = struct.unpack_from('<3d', data, o + 104)
            a = struct.unpack_from('<3d', data, o + 200)
            imu.append([h] + list(g) + [v * 9.80665 for v in a])
offset = offset or 0.0
for s in scans:
    s[0] += offset
    s[1] = [p[:4] + ((p[4] + offset) if p[4] > 1e6 else p[4],) for p in s[1]]
for m in imu:
    m[0] += offset
scans.sort(key=lambda s: s[0])
imu.sort(key=lambda m: m[0])

def fail(msg):
    print('FAIL', msg)
    sys.exit(1)

blob = open(scans_path, 'rb').read()
pos, k, points = 0, 0, 0
while pos < len(blob):
    if k >= len(scans): fail('more sweeps in scans.bin than in the bag')
    t, n = struct.unpack_from('<dI', blob, pos)
    pos += 12
    h, pts = scans[k]
    if abs(t - h) > 1e-6: fail('sweep %d time %r, bag %r' % (k, t, h))
    if n != len(pts): fail('sweep %d: %d points, bag %d' % (k, n, len(pts)))
    for i, (x, y, z, inten, rel) in enumerate(struct.iter_unpack('<ffffd', blob[pos:pos + 24 * n])):
        bx, by, bz, bi, bt = pts[i]
        want = bt - h if bt > 1e6 else bt
        if (x, y, z, inten) != (bx, by, bz, bi) or abs(rel - want) > 1e-6:
            fail('sweep %d point %d: %r, bag %r' % (k, i, (x, y, z, inten, rel), pts[i]))
        if not (-1e-6 <= rel <= 0.1 + 1e-6): fail('relative time %r out of the sweep' % rel)
    pos += 24 * n
    points += n
    k += 1
if k != len(scans): fail('%d sweeps in scans.bin, bag %d' % (k, len(scans)))
blob = open(imu_path, 'rb').read()
if len(blob) != 56 * len(imu): fail('imu.bin holds %d bytes for %d samples' % (len(blob), len(imu)))
for j, rec in enumerate(struct.iter_unpack('<7d', blob)):
    if abs(rec[0] - imu[j][0]) > 1e-6 or list(rec[1:]) != imu[j][1:]:
        fail('sample %d: %r, bag %r' % (j, rec, imu[j]))
print('OK', k, points, len(imu), repr(offset))
)PY";

}  // namespace

// Simulates a scan, decodes its bag with the engine, writes the two files and lets the Python
// script compare them with its own decoding. The second case shifts the device clock by 1728000 s;
// the script applies a shift above 60 s, which it derives from the first sweep that it reads, so
// both sides must correct the times alike.
TEST(FeedFiles, MatchTheBagAsAnIndependentReaderDecodesIt) {
    struct Case {
        const char* name;
        double clockOffset;
    };
    for (const Case& c : {Case{"clocks in step", 0.0}, Case{"device clock 20 days behind", 20 * 86400.0}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        quarlis::scansim::ScanSimOptions o;
        o.durationSeconds = 3;
        o.restStartSeconds = 1;
        o.pointsPerSweep = 2000;
        o.clockOffsetSeconds = c.clockOffset;
        o.writeLabels = false;
        const auto made = quarlis::scansim::generateScan(dir.file("scan"), o);
        ASSERT_TRUE(made.ok) << made.error;
        RosbagReader reader(made.bagPath);
        // Keeps what the decoder writes to stderr out of the test's output; the captured text is
        // dropped.
        testing::internal::CaptureStderr();
        const auto bag = RosMessageDecoder::readLidarBag(reader);
        testing::internal::GetCapturedStderr();
        // Stops here if few sweeps were decoded, so that agreement over next to nothing cannot
        // pass.
        ASSERT_GT(bag.scans.size(), 20u);
        VaruBridge::dumpRaw(bag.scans, bag.imu, dir.path());
        const auto py = quarlis::testing::runPython(
            kFeedCheck, {made.bagPath, dir.file("scans.bin"), dir.file("imu.bin")}, "python3-rosbag");
        ASSERT_EQ(py.exitCode, 0) << py.out << py.err;
        EXPECT_EQ(py.out.substr(0, 3), "OK ") << py.out;
        // After "OK " the script prints sweeps, points, samples and the clock offset, in the order
        // read below.
        std::istringstream words(py.out.substr(3));
        int64_t sweeps = 0, points = 0, samples = 0;
        double offset = 0;
        words >> sweeps >> points >> samples >> offset;
        EXPECT_EQ(sweeps, int64_t(bag.scans.size()));
        EXPECT_EQ(samples, int64_t(bag.imu.size()));
        // At 2000 points per sweep this asks for about half of them over 20 sweeps, which leaves
        // room for points that the decoder filters out.
        EXPECT_GT(points, 20 * 1000);
        EXPECT_NEAR(offset, c.clockOffset, 0.5);  // a message is recorded just after its sweep
    }
}
