/*
 * Tests the keyframe dump format and the replay that turns a dump into TUM text. sample() builds
 * one small run, which is written, read back, and also decoded by a Python script, so that a
 * mistake shared by writer and reader still shows. Damaged copies of the same bytes go through
 * both decodeKeyframeDump and doduz_pg_tune, which must refuse the same inputs. The last tests
 * check the output text under another locale and how environment variables become settings.
 */
#include "engine/odometry/loop/keyframe_dump.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "engine/core/common/binio.h"
#include "engine/core/common/env.h"
#include "engine/core/common/numfmt.h"
#include "engine/odometry/loop/pg_tune.h"
#include "talvex.h"
#include "testing/peers.h"

namespace talvex {
namespace {

using quarlis::testing::readFile;
using quarlis::testing::TempDir;
using quarlis::testing::writeFile;

std::string text(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

// Three poses and two keyframes with values that show any field mix-up.
KeyframeDump sample() {
    KeyframeDump d;
    for (int q = 0; q < 3; ++q) {
        // Rotation and translation both depend on q, so swapped or repeated poses show: pose 1 has
        // rotation vector (0.1, -0.2, 1.3) and translation (1.5, -2.25, 1e-7). Its tiny z also
        // gives the TUM test a number in exponent form.
        d.poses.push_back({expSO3({0.1 * q, -0.2, 0.3 + q}), {1.5 * q, -2.25, 1e-7 * q}});
        d.poseTimes.push_back(1700000000.125 + 0.1 * q);
    }
    Keyframe a;
    a.poseIndex = 0;
    a.time = d.poseTimes[0];
    a.odomPose = d.poses[0];
    a.points = {{1, 2, 3}, {-4.5, 5.25, -6e-3}};
    a.descriptor = {0.25, 0.75};
    Keyframe b;
    b.poseIndex = -1;  // read back with its sign
    b.time = 12.0;
    b.odomPose = d.poses[2];
    d.keyframes = {a, b};
    return d;
}

// Compares doubles exactly, since the format stores them unrounded. The ASSERTs keep the loops
// inside both lists, but a failure leaves only this helper, not the calling test. poseTimes is
// indexed by pose count, so both dumps need a time for every pose.
void expectSame(const KeyframeDump& x, const KeyframeDump& y) {
    ASSERT_EQ(x.poses.size(), y.poses.size());
    ASSERT_EQ(x.keyframes.size(), y.keyframes.size());
    for (size_t q = 0; q < x.poses.size(); ++q) {
        EXPECT_EQ(x.poseTimes[q], y.poseTimes[q]);
        EXPECT_EQ(x.poses[q].R, y.poses[q].R);
        EXPECT_EQ(x.poses[q].t, y.poses[q].t);
    }
    for (size_t i = 0; i < x.keyframes.size(); ++i) {
        const Keyframe &a = x.keyframes[i], &b = y.keyframes[i];
        EXPECT_EQ(a.poseIndex, b.poseIndex);
        EXPECT_EQ(a.time, b.time);
        EXPECT_EQ(a.odomPose.R, b.odomPose.R);
        EXPECT_EQ(a.odomPose.t, b.odomPose.t);
        EXPECT_EQ(a.points, b.points);
        EXPECT_EQ(a.descriptor, b.descriptor);
    }
}

// An independent reading of the format with Python's struct module.
const char* kPgkfRead = R"PY(
import json, struct, sys
b = open(sys.argv[1], 'rb').read()
assert b[:4] == b'PGKF'
version, n = struct.unpack_from('<II', b, 4)
o = 12
poses = []
for q in range(n):
    v = struct.unpack_from('<13d', b, o); o += 104
    poses.append(list(v))
k, = struct.unpack_from('<I', b, o); o += 4
kfs = []
for i in range(k):
    idx, t = struct.unpack_from('<id', b, o); o += 12
    pose = list(struct.unpack_from('<12d', b, o)); o += 96
    p, = struct.unpack_from('<I', b, o); o += 4
    pts = list(struct.unpack_from('<%dd' % (3 * p), b, o)); o += 24 * p
    d, = struct.unpack_from('<I', b, o); o += 4
    desc = list(struct.unpack_from('<%dd' % d, b, o)); o += 8 * d
    kfs.append({'index': idx, 'time': t, 'pose': pose, 'points': pts, 'desc': desc})
assert o == len(b), 'trailing bytes'
print(json.dumps({'version': version, 'poses': poses, 'keyframes': kfs}))
)PY";

TEST(KeyframeDump, WritesTheFormatAndReadsItBack) {
    TempDir dir;
    const KeyframeDump d = sample();
    const std::string path = dir.file("run.pgkf");
    dumpKeyframes(path, d.keyframes, d.poses, d.poseTimes);
    const std::optional<KeyframeDump> back = loadKeyframes(path);
    ASSERT_TRUE(back);
    expectSame(d, *back);

    // The script's own asserts on the magic and on leftover bytes make Python exit with a non-zero
    // code, so the exit check covers them before the JSON is parsed.
    const auto py = quarlis::testing::runPython(kPgkfRead, {path}, "python3");
    ASSERT_EQ(py.exitCode, 0) << py.err;
    const auto j = nlohmann::json::parse(py.out);
    EXPECT_EQ(j["version"], 1);
    ASSERT_EQ(j["poses"].size(), 3u);
    const auto& p1 = j["poses"][1];
    // Exact comparison works through JSON because Python prints a double with enough digits to
    // read back as the same value.
    EXPECT_EQ(p1[0].get<double>(), d.poseTimes[1]);
    // Rotation column by column, then the translation.
    const SE3& T = d.poses[1];
    const double expected[12] = {T.R(0, 0), T.R(1, 0), T.R(2, 0), T.R(0, 1), T.R(1, 1), T.R(2, 1),
                                 T.R(0, 2), T.R(1, 2), T.R(2, 2), T.t.x, T.t.y, T.t.z};
    for (int c = 0; c < 12; ++c) EXPECT_EQ(p1[size_t(c + 1)].get<double>(), expected[c]) << c;
    ASSERT_EQ(j["keyframes"].size(), 2u);
    EXPECT_EQ(j["keyframes"][0]["points"], nlohmann::json({1.0, 2.0, 3.0, -4.5, 5.25, -6e-3}));
    EXPECT_EQ(j["keyframes"][0]["desc"], nlohmann::json({0.25, 0.75}));
    EXPECT_EQ(j["keyframes"][1]["index"], -1);
    EXPECT_EQ(j["keyframes"][1]["time"], 12.0);

    // Input beyond the format's limits writes nothing; an unwritable path is silent.
    KeyframeDump wide = d;
    // 2^31 is one more than the largest value of the signed 32-bit index field.
    wide.keyframes[0].poseIndex = int64_t(1) << 31;
    dumpKeyframes(dir.file("wide.pgkf"), wide.keyframes, wide.poses, wide.poseTimes);
    EXPECT_FALSE(std::filesystem::exists(dir.file("wide.pgkf")));
    dumpKeyframes(dir.file("missing/x.pgkf"), d.keyframes, d.poses, d.poseTimes);
    EXPECT_FALSE(std::filesystem::exists(dir.file("missing")));
}

TEST(KeyframeDump, RefusesShortAndLyingFiles) {
    const std::vector<uint8_t> good = *encodeKeyframeDump(sample().keyframes, sample().poses, sample().poseTimes);
    // Patches a copy, so good stays intact for the next case. The four bytes go in host order,
    // which matches the file's fields on a little-endian host.
    auto patched = [&](size_t at, uint32_t v) {
        std::vector<uint8_t> b = good;
        std::memcpy(b.data() + at, &v, 4);
        return b;
    };
    // Offsets in the sample: N at 8, K at 12 + 3 * 104 = 324, the first
    // keyframe's point count at 324 + 4 + 108 = 436, its descriptor count at
    // 440 + 48 = 488.
    ASSERT_EQ(good.size(), 16 + 3 * 104u + 2 * 116 + 48 + 16);
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool readable;
    };
    // A count has to be checked against the bytes that remain. Six poses need 6 * 104 = 624 bytes,
    // but only 624 - 12 = 612 follow the pose count. The point count 0x40000000 times 24 bytes is
    // a multiple of 2^32, so a 32-bit product would wrap to 0 and seem to fit. A different version
    // number or extra bytes at the end do not make a file unreadable.
    const Case cases[] = {
        {"empty", {}, false},
        {"magic and version only", {good.begin(), good.begin() + 8}, false},
        {"wrong magic", [&] { auto b = good; b[3] = 'G'; return b; }(), false},
        {"inside the header", {good.begin(), good.begin() + 10}, false},
        {"inside a pose", {good.begin(), good.begin() + 100}, false},
        {"inside the last keyframe", {good.begin(), good.end() - 1}, false},
        {"pose count past the end", patched(8, 6), false},
        {"huge pose count", patched(8, 0xFFFFFFFFu), false},
        {"huge keyframe count", patched(324, 0xFFFFFFFFu), false},
        {"huge point count", patched(436, 0x40000000u), false},
        {"huge descriptor count", patched(488, 0xFFFFFFF0u), false},
        {"another version", patched(4, 7), true},
        {"trailing bytes", [&] { auto b = good; b.push_back(0); return b; }(), true},
        {"the sample", good, true},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decodeKeyframeDump(c.bytes).has_value(), c.readable);
        writeFile(dir.file("in.pgkf"), text(c.bytes));
        const int32_t loops = doduz_pg_tune(dir.file("in.pgkf").c_str(), dir.file("out.tum").c_str());
        // The readable cases hold two keyframes, fewer than the three graph nodes that loop
        // closing needs, so they report 0 loops; -1 stands for failure.
        EXPECT_EQ(loops, c.readable ? 0 : -1);
        EXPECT_EQ(std::filesystem::exists(dir.file("out.tum")), c.readable);
        // Clears the output so that the existence check of the next case cannot see this one's
        // file.
        std::filesystem::remove(dir.file("out.tum"));
    }
    EXPECT_EQ(doduz_pg_tune(dir.file("absent.pgkf").c_str(), dir.file("out.tum").c_str()), -1);
    EXPECT_EQ(doduz_pg_tune(nullptr, dir.file("out.tum").c_str()), -1);
}

TEST(PgTune, ReplaysIntoTumText) {
    TempDir dir;
    // The empty dump: 16 bytes, no loop, a header line only.
    ByteWriter w;
    w.text("PGKF");
    w.u32(1);
    w.u32(0);
    w.u32(0);
    writeFile(dir.file("empty.pgkf"), text(w.buffer()));
    EXPECT_EQ(doduz_pg_tune(dir.file("empty.pgkf").c_str(), dir.file("empty.tum").c_str()), 0);
    EXPECT_EQ(readFile(dir.file("empty.tum")), "# timestamp tx ty tz qx qy qz qw\n");
    double info[9] = {};
    // Reports on the replay just done, so it has to follow the doduz_pg_tune call. With no
    // keyframes the statistics keep their defaults, and 9.99 is the default best residual.
    ASSERT_EQ(doduz_loop_info(info), 1);
    EXPECT_EQ(info[0], 0.0);
    EXPECT_EQ(info[6], 9.99);

    // Under a French locale the numbers keep their points; integral values
    // keep one decimal; too few keyframes leave the poses as they are.
    const KeyframeDump d = sample();
    dumpKeyframes(dir.file("s.pgkf"), d.keyframes, d.poses, d.poseTimes);
    // setlocale returns a pointer to storage that a later call may overwrite, so the name is
    // copied before the locale changes.
    const std::string saved = std::setlocale(LC_ALL, nullptr);
    ASSERT_NE(std::setlocale(LC_ALL, "fr_FR.UTF-8"), nullptr) << "the fr_FR.UTF-8 locale is missing";
    EXPECT_EQ(doduz_pg_tune(dir.file("s.pgkf").c_str(), dir.file("s.tum").c_str()), 0);
    // Restored before the output is compared, so the expected text is built under the original
    // locale and later tests do not inherit the French one.
    std::setlocale(LC_ALL, saved.c_str());
    const std::string tum = readFile(dir.file("s.tum"));
    const Quaternion q = d.poses[0].R.toQuaternion();
    const std::string first = "1700000000.125 0.0 -2.25 0.0 " + formatShortest(q.x) + " " + formatShortest(q.y) +
                              " " + formatShortest(q.z) + " " + formatShortest(q.w) + "\n";
    EXPECT_EQ(tum.substr(0, tum.find('\n') + 1), "# timestamp tx ty tz qx qy qz qw\n");
    EXPECT_NE(tum.find("\n" + first), std::string::npos) << tum;
    EXPECT_NE(tum.find(" 1e-07 "), std::string::npos) << tum;
    EXPECT_EQ(tum.find(','), std::string::npos);

    // An output that cannot be written is a failure.
    EXPECT_EQ(doduz_pg_tune(dir.file("s.pgkf").c_str(), dir.file("no/such/dir.tum").c_str()), -1);
    std::filesystem::create_directory(dir.file("taken.tum"));
    EXPECT_EQ(doduz_pg_tune(dir.file("s.pgkf").c_str(), dir.file("taken.tum").c_str()), -1);
}

TEST(PgTune, SettingsFromTheEnvironment) {
    // Each row sets one variable and names the one setting it should reach: either decimal or
    // integer is null, and the other tells which field to compare.
    struct Case {
        const char* variable;
        const char* value;
        double LidarOdometryConfig::*decimal;
        int64_t LidarOdometryConfig::*integer;
        double expected;
    };
    using C = LidarOdometryConfig;
    // A value counts only if the whole text parses: "5x", " 7" and "1e2 " leave the defaults 20
    // and 50, while "+7" is read as 7. "1.5" is not an integer, so pgMaxIters stays at 25.
    const Case cases[] = {
        {"DODUZ_LOOP_GAP", "5x", nullptr, &C::minKeyframeGap, 20},
        {"DODUZ_LOOP_GAP", "+7", nullptr, &C::minKeyframeGap, 7},
        {"DODUZ_LOOP_GAP", " 7", nullptr, &C::minKeyframeGap, 20},
        {"DODUZ_ODOM_W", "1e2", &C::pgOdomInfo, nullptr, 100},
        {"DODUZ_ODOM_W", "1e2 ", &C::pgOdomInfo, nullptr, 50},
        {"DODUZ_LOOP_W", "", &C::pgLoopInfo, nullptr, 50},
        {"DODUZ_LOOP_RADIUS", "2.5", &C::loopRadius, nullptr, 2.5},
        {"DODUZ_LOOP_ARC", "-1", &C::minLoopArc, nullptr, -1},
        {"DODUZ_LOOP_DESC", "0.7", &C::descMaxDist, nullptr, 0.7},
        {"DODUZ_LOOP_INLIER", "0.5", &C::loopMinInlierFrac, nullptr, 0.5},
        {"DODUZ_LOOP_RESID", "0.1", &C::loopMaxResidual, nullptr, 0.1},
        {"DODUZ_LOOP_CORR", "2", &C::loopCorrDistance, nullptr, 2},
        {"DODUZ_LOOP_DZ", "0.5", &C::loopMaxDeltaZ, nullptr, 0.5},
        {"DODUZ_KF_VOXEL", "0.2", &C::kfVoxel, nullptr, 0.2},
        {"DODUZ_LOOP_STRIDE", "3", nullptr, &C::pgKeyframeStride, 3},
        {"DODUZ_PG_ITERS", "1.5", nullptr, &C::pgMaxIters, 25},
        {"DODUZ_PG_ITERS", "60", nullptr, &C::pgMaxIters, 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
        setEnvVar(c.variable, std::string(c.value));
        const LidarOdometryConfig cfg = pgTuneConfig();
        // Unset as soon as the configuration is read, so that this value cannot reach the next
        // row.
        setEnvVar(c.variable, std::nullopt);
        EXPECT_EQ(c.decimal ? cfg.*c.decimal : double(cfg.*c.integer), c.expected);
        // None of the variables in the table changes these two: a replay has loop closing on and a
        // Huber delta of 0.3.
        EXPECT_TRUE(cfg.enableLoopClosure);
        EXPECT_EQ(cfg.pgHuberDelta, 0.3);
    }
}

}  // namespace
}  // namespace talvex
