#include "engine/extraction/sweep_file.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>

#include "engine/extraction/feed_files.h"
#include "testing/peers.h"

using namespace talvex;
using quarlis::testing::readFile;
using quarlis::testing::TempDir;

namespace {

LidarScan sweep(double header, std::vector<double> times) {
    LidarScan s;
    s.headerTime = header;
    for (size_t i = 0; i < times.size(); ++i) {
        const float v = float(i) * 0.37f - 1.5f;
        s.x.push_back(v);
        s.y.push_back(-v * 2);
        s.z.push_back(v + 0.25f);
        s.intensity.push_back(float(i % 256));
        s.ring.push_back(uint16_t(i % 4));
    }
    s.pointTime = std::move(times);
    return s;
}

// Bit for bit, NaN included; the ring lines are not kept.
void expectSame(const LidarScan& got, const LidarScan& want) {
    EXPECT_EQ(std::bit_cast<uint64_t>(got.headerTime), std::bit_cast<uint64_t>(want.headerTime));
    ASSERT_EQ(got.x.size(), want.x.size());
    EXPECT_TRUE(got.ring.empty());
    for (size_t i = 0; i < want.x.size(); ++i) {
        EXPECT_EQ(got.x[i], want.x[i]);
        EXPECT_EQ(got.y[i], want.y[i]);
        EXPECT_EQ(got.z[i], want.z[i]);
        EXPECT_EQ(got.intensity[i], want.intensity[i]);
        EXPECT_EQ(std::bit_cast<uint64_t>(got.pointTime[i]), std::bit_cast<uint64_t>(want.pointTime[i])) << i;
    }
}

}  // namespace

// The sweeps come back exactly as they went in, whatever their times, and the
// file is the runner's scans.bin for the sweeps with points.
TEST(SweepFile, GivesBackEverySweepAndIsTheFeedFile) {
    const double h = 1734567890.123456;
    // Livox-like absolute times (an offset in nanoseconds on the sweep's base).
    std::vector<double> livox;
    for (uint32_t k = 0; k < 2000; ++k) livox.push_back(double(k * 50000u) * 1e-9 + 1734567890.1234);
    const std::vector<LidarScan> sweeps = {
        sweep(h - 0.1, {}),                                    // warm-up: no point
        sweep(h, livox),                                       // absolute
        sweep(h + 0.1, {0, 0.01, 0.02, std::nan(""), -0.0}),   // relative, NaN and -0 kept
        sweep(h + 0.2, {0.03, h + 0.2 + 0.05}),                // mixed: kept as it is
    };
    // An absolute time far from a small header does not come back from the
    // difference: that sweep is kept as it is too (and, earlier than the one
    // before it, puts the file out of order).
    const double small = 712809.9803294115, far = 2090951.8269689747;
    const LidarScan inexact = sweep(small, {small + 0.01, far});
    ASSERT_NE(small + (far - small), far);

    TempDir dir;
    VaruBridge::SweepFile file(dir.file("scans.bin"));
    ASSERT_TRUE(file.ok());
    for (const LidarScan& s : sweeps) file.append(LidarScan(s));
    file.append(LidarScan(inexact));
    file.finish();
    ASSERT_TRUE(file.ok());
    EXPECT_FALSE(file.ordered());

    const std::vector<LidarScan> kept = {sweeps[1], sweeps[2], sweeps[3], inexact};
    ASSERT_EQ(file.sweepCount(), 5u);
    ASSERT_EQ(file.size(), kept.size());
    for (size_t i = 0; i < kept.size(); ++i) {
        SCOPED_TRACE("kept sweep " + std::to_string(i));
        EXPECT_EQ(file.count(i), kept[i].x.size());
        EXPECT_EQ(file.headerTime(i), kept[i].headerTime);
        LidarScan back;
        file.load(i, back);
        expectSame(back, kept[i]);
    }
    const std::vector<LidarScan> all = file.loadAll();
    ASSERT_EQ(all.size(), 5u);
    expectSame(all[0], sweeps[0]);
    expectSame(all[2], sweeps[2]);
    expectSame(all[4], inexact);
    EXPECT_EQ(file.allCounts(), (std::vector<long long>{0, 2000, 5, 2, 2}));

    // Hollow but for the sweeps asked whole; sampled over every sweep.
    const std::vector<LidarScan> hollow = file.hollow({1});
    EXPECT_TRUE(hollow[0].x.empty() && hollow[2].x.empty());
    EXPECT_EQ(hollow[2].headerTime, sweeps[3].headerTime);
    expectSame(hollow[1], sweeps[2]);
    const std::vector<LidarScan> sample = file.sampleAll(2);
    EXPECT_TRUE(sample[0].x.empty() && sample[1].x.empty() && sample[3].x.empty());
    expectSame(sample[2], sweeps[2]);
    expectSame(sample[4], inexact);

    // The same bytes as the feed files' own writer, under a second name.
    TempDir feed;
    VaruBridge::dumpRaw(kept, {}, feed.path());
    const std::string expected = readFile(feed.file("scans.bin"));
    EXPECT_EQ(readFile(dir.file("scans.bin")), expected);
    VaruBridge::placeScansFile(file, feed.file("placed.bin"));
    EXPECT_EQ(readFile(feed.file("placed.bin")), expected);
}

TEST(SweepFile, RefusesWhatTheFeedFilesRefuse) {
    TempDir dir;
    VaruBridge::SweepFile file(dir.file("scans.bin"));
    LidarScan bad = sweep(10, {0, 0.01, 0.02});
    bad.intensity.pop_back();
    file.append(LidarScan(sweep(9.9, {0.01})));
    file.append(std::move(bad));
    file.finish();
    EXPECT_FALSE(file.ok());

    VaruBridge::SweepFile nowhere(dir.file("missing/scans.bin"));
    EXPECT_FALSE(nowhere.ok());
}

namespace {

// `n` points of distinct values and relative times.
LidarScan bigSweep(double header, size_t n, uint32_t seed) {
    LidarScan s;
    s.headerTime = header;
    s.x.resize(n), s.y.resize(n), s.z.resize(n), s.intensity.resize(n), s.pointTime.resize(n);
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1664525u + 1013904223u;
        s.x[i] = float(seed >> 8) * 1e-4f;
        s.y[i] = -float(i) * 1e-3f;
        s.z[i] = float(seed & 0xffff) * 1e-3f;
        s.intensity[i] = float(seed % 255);
        s.pointTime[i] = double(i) * 1e-7;
    }
    return s;
}

bool sameBits(const LidarScan& a, const LidarScan& b) {
    auto eq = [](const auto& u, const auto& v) {
        return u.size() == v.size() && std::memcmp(u.data(), v.data(), u.size() * sizeof(u[0])) == 0;
    };
    return a.headerTime == b.headerTime && eq(a.x, b.x) && eq(a.y, b.y) && eq(a.z, b.z) &&
           eq(a.intensity, b.intensity) && eq(a.pointTime, b.pointTime);
}

// Sweeps laid out against the writer's 8 MiB blocks (12-byte headers, 24-byte
// points): the first block ends with a header whose points start the next;
// the second leaves 8 bytes, too few for the next header; one sweep then
// fills more than two whole blocks; so that several full blocks wait for the
// writer thread.
std::vector<LidarScan> sweepsAcrossBlocks() {
    const double h = 1734567890.5;
    const size_t sizes[] = {100000, 149523, 100000,  // 36 + 24 x 349523 = 8 MiB - 20
                            300000,                  // header ends block 1, points from block 2
                            1, 49523,                // block 2 at 8 MiB - 8
                            0,                       // no header, no record
                            700000,                  // block 3 whole, block 4 whole, into block 5
                            3};
    std::vector<LidarScan> out;
    for (size_t i = 0; i < std::size(sizes); ++i) out.push_back(bigSweep(h + 0.1 * double(i), sizes[i], uint32_t(i)));
    return out;
}

}  // namespace

// Across the block boundaries and the writer's queue every sweep comes back
// and the file stays the feed file; a write that fails makes the file not ok
// without stopping the decoding.
TEST(SweepFile, AcrossBlocksAndWithAFailingWrite) {
    const std::vector<LidarScan> sweeps = sweepsAcrossBlocks();
    std::vector<LidarScan> kept;
    for (const LidarScan& s : sweeps)
        if (!s.x.empty()) kept.push_back(s);
    TempDir dir;
    {
        VaruBridge::SweepFile file(dir.file("scans.bin"));
        for (const LidarScan& s : sweeps) file.append(LidarScan(s));
        file.finish();
        ASSERT_TRUE(file.ok());
        EXPECT_TRUE(file.ordered());
        ASSERT_EQ(file.sweepCount(), sweeps.size());
        ASSERT_EQ(file.size(), kept.size());
        for (size_t i = 0; i < kept.size(); ++i) {
            LidarScan back;
            file.load(i, back);
            EXPECT_TRUE(sameBits(back, kept[i])) << "kept sweep " << i;
        }
        const std::vector<LidarScan> all = file.loadAll();
        ASSERT_EQ(all.size(), sweeps.size());
        for (size_t i = 0; i < sweeps.size(); ++i) EXPECT_TRUE(sameBits(all[i], sweeps[i])) << "sweep " << i;
    }
    const std::string written = readFile(dir.file("scans.bin"));
    EXPECT_GT(written.size(), size_t(32) << 20);
    TempDir feed;
    VaruBridge::dumpRaw(kept, {}, feed.path());
    EXPECT_TRUE(written == readFile(feed.file("scans.bin")));

    // Every write fails (a full disk): the sweeps still go in, the writer
    // drains its queue, and the file says it is not whole.
    VaruBridge::SweepFile full("/dev/full");
    ASSERT_TRUE(full.ok());
    for (const LidarScan& s : sweeps) full.append(LidarScan(s));
    full.finish();
    EXPECT_FALSE(full.ok());
    EXPECT_EQ(full.sweepCount(), sweeps.size());
}
