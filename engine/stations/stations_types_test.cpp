/*
 * Checks the station helpers against small hand-worked cases, and voxelisation also against a slow
 * reference rebuilt in the test. The record tests go from grid cells to median, pose
 * interpolation, voxelisation and press times read from a temporary folder. The report tests share
 * one sample report, which is encoded, decoded again and finally read by Python as an independent
 * JSON reader. Many comparisons are exact on doubles, so changing the order of additions or the
 * printed digits can fail a test even when the result looks the same.
 */
#include "engine/stations/stations_types.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <unordered_map>

#include "engine/core/common/parallel.h"
#include "testing/peers.h"

namespace talvex {
namespace {

using quarlis::testing::TempDir;
using quarlis::testing::writeFile;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Flooring and truncation differ below zero: -0.001 / 0.1 is -0.01, which floors to -1 but
// truncates to 0. Truncation would merge the cells on both sides of each axis into one of double
// width.
TEST(StationRecords, CellsFloorTowardsMinusInfinity) {
    struct Case {
        Vec3 p;
        double size;
        StCell cell;
    } cases[] = {
        {{-0.001, 0, 0.0999}, 0.1, {-1, 0, 0}},
        {{0.25, -0.25, 1.0}, 0.5, {0, -1, 2}},
        {{-1e-300, 1e9, -2.0}, 0.01, {-1, 100000000000, -200}},
    };
    for (const Case& c : cases) {
        // The constructor needs a quotient that fits, while cellOf tests that first. On fitting
        // positions both must name the same cell.
        EXPECT_EQ(StCell(c.p, c.size), c.cell);
        EXPECT_EQ(cellOf(c.p, c.size), std::optional<StCell>(c.cell));
    }
    // Quotients outside the signed 64-bit range or not finite give no cell.
    EXPECT_FALSE(cellOf({1e30, 0, 0}, 0.01));
    // The limit applies to the quotient, not the position: -1e17 / 1e-3 is -1e20, below the signed
    // 64-bit minimum of about -9.22e18. The -9.2e18 case further down lies just inside it.
    EXPECT_FALSE(cellOf({0, -1e17, 0}, 1e-3));
    EXPECT_FALSE(cellOf({0, 0, kNaN}, 0.01));
    EXPECT_TRUE(cellOf({-9.2e18, 0, 0}, 1.0));
    // Same three numbers in mirrored order: a hash that merely added or xored the axes would give
    // both cells one value.
    EXPECT_NE(StCellHash{}(StCell(1, 2, 3)), StCellHash{}(StCell(3, 2, 1)));
}

TEST(StationRecords, MedianAndInterpolation) {
    EXPECT_EQ(stMedian({3, 1, 2}), 2);
    EXPECT_EQ(stMedian({4, 1, 3, 2}), 2.5);
    // An empty list gives 0 instead of failing, so a caller who must tell "no values" from a
    // median of 0 has to check for emptiness first.
    EXPECT_EQ(stMedian({}), 0);

    // sin 45° and cos 45°, the half-angle terms of a 90° turn. Quaternions are written x, y, z, w
    // here, so {0, 0, h, h} is that turn about z.
    const double h = std::sqrt(0.5);
    const std::vector<StPose> poses = {
        {10, {0, 0, 0}, {0, 0, 0, 1}},
        {11, {1, 2, 4}, {0, 0, h, h}},  // 90° about z
        {12, {1, 2, 4}, {0, 0, -h, -h}},  // the same rotation, other sign
    };
    struct Case {
        const char* name;
        double t;
        Vec3 p;
        double yawDeg;
    } cases[] = {
        {"before the first pose", 5, {0, 0, 0}, 0},
        {"at the first pose", 10, {0, 0, 0}, 0},
        {"halfway", 10.5, {0.5, 1, 2}, 45},
        {"a quarter", 10.25, {0.25, 0.5, 1}, 22.5},
        {"shortest path across a sign flip", 11.5, {1, 2, 4}, 90},
        {"after the last pose", 99, {1, 2, 4}, 90},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const StPose p = stInterpolate(c.t, poses);
        // The returned pose carries the requested time even when the position is clamped: asking
        // for 5 gives the pose stored at 10, but with t = 5.
        EXPECT_EQ(p.t, c.t);
        EXPECT_NEAR(norm(p.p - c.p), 0, 1e-12);
        // This formula holds because the test poses turn about z only.
        const double yaw = 2 * std::atan2(p.q.z, p.q.w) * 180 / 3.14159265358979323846;
        // q and -q are the same rotation but their yaws differ by 360°: {0, 0, -h, -h} gives -270°
        // where 90° is expected, and the remainder of -360 by 360 is 0.
        EXPECT_NEAR(std::remainder(yaw - c.yawDeg, 360), 0, 1e-9);
        EXPECT_NEAR(p.q.x * p.q.x + p.q.y * p.q.y + p.q.z * p.q.z + p.q.w * p.q.w, 1, 1e-12);
    }
    // A single pose answers every time.
    EXPECT_EQ(stInterpolate(3, {poses[1]}).p, poses[1].p);
}

TEST(StationRecords, Voxelisation) {
    // Two samples in one cell, one coloured: mean position, truncated mean intensity, the one colour.
    std::vector<StSample> in = {
        {{0.001, 0.002, 0.003}, 100, StRGB{10, 20, 30}},
        {{0.003, 0.004, 0.005}, 201, std::nullopt},
        {{0.5, 0.5, 0.5}, 7, std::nullopt},
        {{kNaN, 0, 0}, 9, std::nullopt},
        {{1e300, 0, 0}, 9, std::nullopt},  // a cell index beyond 64 bits: skipped
        {{-0.001, 0, 0}, 255, StRGB{255, 0, 1}},
        {{-0.002, 0, 0}, 254, StRGB{0, 255, 2}},
    };
    // Seven samples give three cells: the first two share one, the third has its own, the NaN and
    // 1e300 samples are dropped, and the last two share the cell just below zero on x.
    const auto out = stVoxelize(in, 0.01);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_NEAR(norm(out[0].p - Vec3{0.002, 0.003, 0.004}), 0, 1e-15);
    // (100 + 201) / 2 is 150.5, cut to 150.
    EXPECT_EQ(out[0].intensity, 150);
    // The divisor is the number of coloured samples, here one. Dividing by both samples would
    // darken the colour to 5, 10, 15.
    EXPECT_EQ(out[0].rgb, (StRGB{10, 20, 30}));
    EXPECT_FALSE(out[1].rgb);  // no colour is not black
    EXPECT_EQ(out[1].intensity, 7);
    EXPECT_EQ(out[2].intensity, 254);
    // Each channel is truncated by itself: 255 / 2 gives 127 for red and green, and (1 + 2) / 2
    // gives 1 for blue.
    EXPECT_EQ(out[2].rgb, (StRGB{127, 127, 1}));

    // A voxel size that is no finite number above 0 falls back to 0.01.
    for (double bad : {0.0, -1.0, kNaN, kInf}) {
        EXPECT_EQ(stVoxelSize(bad), 0.01);
        // stVoxelize applies the same fallback itself, so these sizes give the three cells that
        // 0.01 gave above.
        EXPECT_EQ(stVoxelize(in, bad).size(), 3u);
    }
    EXPECT_EQ(stVoxelSize(0.05), 0.05);
}

// The sorted voxelisation against the plain one-pass reference, bit for bit:
// random samples, some coloured, some not finite, clustered and spread.
TEST(StationRecords, VoxelisationMatchesOnePass) {
    // Groups the samples by cell in a single pass. The lists hold pointers into the input vector,
    // which must stay alive and unresized while they are used.
    auto reference = [](const std::vector<StSample>& in, double size) {
        std::unordered_map<StCell, size_t, StCellHash> index;
        std::vector<std::vector<const StSample*>> cells;
        for (const StSample& s : in) {
            const auto c = cellOf(s.p, size);
            if (!std::isfinite(s.p.x) || !std::isfinite(s.p.y) || !std::isfinite(s.p.z) || !c) continue;
            // A new cell takes the next free number, so the lists stand in first-met order, the
            // order stVoxelize promises for its output.
            const auto [it, fresh] = index.try_emplace(*c, cells.size());
            if (fresh) cells.emplace_back();
            cells[it->second].push_back(&s);
        }
        std::vector<StSample> out;
        for (const auto& members : cells) out.push_back(stVoxelize({*members.front()}, size).front());
        return std::pair(out, cells);
    };
    uint64_t state = 12345;
    // A fixed seed makes every run draw the same samples. Unsigned multiplication wraps by
    // definition, and the top 53 bits over 2^53 lie in [0, 1), so rnd() * 256 stays below 256 and
    // fits a uint8_t.
    auto rnd = [&] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return double(state >> 11) / double(1ull << 53);
    };
    struct Case {
        const char* name;
        // Coordinates span plus or minus half the spread. Dense and coarse both reach six cells
        // per axis, so cells hold many samples, while spread leaves nearly every sample alone. The
        // last case straddles zero, so its samples fall into up to eight cells, -1 or 0 on each
        // axis.
        double spread, size;
    } cases[] = {{"dense", 0.05, 0.01}, {"spread", 200, 0.01}, {"coarse", 3, 0.5}, {"one cell", 0.001, 1.0}};
    // 2, 8 and 16 chunks: the result does not depend on how the work is split.
    for (const auto& [c, processors] : {std::pair(cases[0], 2), std::pair(cases[0], 17), std::pair(cases[1], 9),
                                        std::pair(cases[2], 17), std::pair(cases[3], 2), std::pair(cases[3], 17)}) {
        SCOPED_TRACE(c.name);
        SCOPED_TRACE(processors);
        talvex::setProcessorCountForTesting(processors);
        std::vector<StSample> in;
        for (int i = 0; i < 20000; ++i) {
            // Braced initialisers are evaluated left to right, so the draws reach the fields in a
            // fixed order whatever the compiler.
            StSample s{{(rnd() - 0.5) * c.spread, (rnd() - 0.5) * c.spread, (rnd() - 0.5) * c.spread},
                       uint8_t(rnd() * 256), std::nullopt};
            if (rnd() < 0.3) s.rgb = StRGB{uint8_t(rnd() * 256), uint8_t(rnd() * 256), uint8_t(rnd() * 256)};
            // Hits samples 0, 997, 1994 and so on. As the very first sample is among them,
            // first-met order has to start from the first usable sample.
            if (i % 997 == 0) s.p.y = kNaN;
            in.push_back(s);
        }
        const auto got = stVoxelize(in, c.size);
        const auto [single, cells] = reference(in, c.size);
        ASSERT_EQ(got.size(), cells.size());
        // The same samples in parts (one empty), not joined first: the same bits.
        const std::vector<StSample> a(in.begin(), in.begin() + 7001), none, b(in.begin() + 7001, in.end());
        // The cut at 7001 separates samples of the same cell into different parts, so their sums
        // must run on across the boundary and the empty part.
        const auto parted = stVoxelize(std::vector<const std::vector<StSample>*>{&a, &none, &b}, c.size);
        ASSERT_EQ(parted.size(), got.size());
        for (size_t k = 0; k < got.size(); ++k) {
            ASSERT_EQ(parted[k].p, got[k].p) << k;
            ASSERT_EQ(parted[k].intensity, got[k].intensity) << k;
            ASSERT_EQ(parted[k].rgb, got[k].rgb) << k;
        }
        for (size_t k = 0; k < got.size(); ++k) {
            // The cell's mean in sample order.
            Vec3 sum;
            double intensity = 0;
            Vec3 rgb;
            int colored = 0;
            for (const StSample* s : cells[k]) {
                // Floating-point addition depends on order, so the sum follows sample order. The
                // exact comparison below fails if stVoxelize adds partial sums in another
                // grouping.
                sum += s->p;
                intensity += s->intensity;
                if (s->rgb) {
                    rgb += Vec3(s->rgb->r, s->rgb->g, s->rgb->b);
                    ++colored;
                }
            }
            const double m = double(cells[k].size());
            ASSERT_EQ(got[k].p, sum / m) << k;
            ASSERT_EQ(got[k].intensity, uint8_t(std::trunc(intensity / m)));
            ASSERT_EQ(got[k].rgb.has_value(), colored > 0);
            if (colored > 0) {
                // Colour is divided by the coloured count, not by m, which also counts samples
                // without colour.
                ASSERT_EQ(got[k].rgb->g, uint8_t(std::trunc(rgb.y / colored)));
            }
        }
    }
    // Ends the loop's setting, so the checks below do not run with its last count of 17.
    talvex::setProcessorCountForTesting(0);
    // Cells too far apart to pack in 64 bits take the hashed way, same result.
    const std::vector<StSample> far = {{{-8e16, 0, 0}, 1, std::nullopt}, {{8e16, 0, 0}, 2, std::nullopt},
                                       {{0, -9e15, 9e15}, 3, std::nullopt}, {{-8e16, 0, 0}, 5, std::nullopt}};
    // Each index fits 64 bits, yet x alone runs from -8e18 to 8e18, a span of 1.6e19 that exceeds
    // the signed range. The first and last samples share a cell, with mean intensity (1 + 5) / 2 =
    // 3.
    const auto wide = stVoxelize(far, 0.01);
    ASSERT_EQ(wide.size(), 3u);
    EXPECT_EQ(wide[0].intensity, 3);
    EXPECT_EQ(wide[2].intensity, 3);
}

// Only the second field counts: the STATION and X rows both give 12.5 and merge, while a line
// without ";" gives nothing. Duplicates are judged by value, so 9 and 9.0 are one time.
TEST(StationRecords, PressTimes) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<double> times;
    } cases[] = {
        {"press and other rows", "STATION;12.5\nX;12.5\n12.5\n", {12.5}},
        {"spaces around", "a; 7.25 ;b\n", {7.25}},
        {"not numbers", "a;nan\nb;inf\nc;-inf\nd;abc\ne;\n", {}},
        {"sorted, each once", "a;9\nb;3.5\nc;9.0\nd;1e1\n", {3.5, 9, 10}},
        {"empty first field", ";4\n", {4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::filesystem::create_directories(dir.file("photos360"));
        writeFile(dir.file("photos360/index.csv"), c.text);
        EXPECT_EQ(stReadPresses(dir.path()), c.times);
    }
    TempDir none;
    EXPECT_TRUE(stReadPresses(none.path()).empty());
}

StReport sampleReport() {
    StReport r;
    r.status = "à vérifier";
    // Mixes what JSON must escape (tab, quotes, backslash, a control character) with multi-byte
    // UTF-8 text.
    r.warnings = {"transit 1 → 2 : « note »\tavec \"guillemets\" \\ et \x01"};
    StStationSummary a;
    a.id = 1;
    a.start = 1700000000.125;
    a.end = 1700000015.5;
    // The middle value is the double right after 2 in magnitude and needs 17 significant digits to
    // read back unchanged.
    a.position = {0.1, -2.0000000000000004, 1e-7};
    a.points = 123456;
    // A closure of zero is a present value. Station 2 clears it, so the report holds both cases
    // and a test of truth instead of presence would show up.
    a.closureCM = 0.0;
    a.level = -1;
    a.trusted = true;
    a.note = "tour vérifié ; station rigide";
    StStationSummary b = a;
    b.id = 2;
    b.closureCM.reset();
    b.component = 2;
    b.trusted = false;
    r.stations = {a, b};
    r.links = {{1, 2, true, 0.4567, 2.345, 1e-3, {0.01, 0.1, -0.2, 0.3}, "raison"}};
    StTransit t;
    t.from = 1;
    t.to = 2;
    t.start = 100.5;
    t.end = 120.25;
    t.lidarRise = 2.5;
    t.inertialRise = 2.95;
    t.sensitivity = 0.1;
    t.usedRise = 2.95;
    t.uncertain = true;
    t.note = "variation inertielle estimée entre arrêts";
    StTransit u = t;
    u.inertialRise.reset();
    u.sensitivity.reset();
    r.transits = {t, u};
    r.color = {{1, 12, 200, 150}};
    r.pointCount = 5000000;
    r.suspectCount = 3;
    r.components = 2;
    r.elapsed = 59.9;
    return r;
}

TEST(StationReportJson, RoundTripAndOptionalMembers) {
    const StReport r = sampleReport();
    const auto json = encodeReportJson(r);
    ASSERT_TRUE(json);
    EXPECT_EQ(json->find('\n'), std::string::npos);
    EXPECT_EQ(json->find("null"), std::string::npos);
    // Station 2 has no closure member; transit 2 has neither inertial member.
    EXPECT_NE(json->find("\"closureCM\":0.0"), std::string::npos);
    // id is a station's first member, so searching from station 2's id skips station 1's closure
    // and covers everything after it.
    EXPECT_EQ(json->find("\"closureCM\"", json->find("\"id\":2")), std::string::npos);
    const auto back = decodeReportJson(*json);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->status, r.status);
    EXPECT_EQ(back->warnings, r.warnings);
    ASSERT_EQ(back->stations.size(), 2u);
    EXPECT_EQ(back->stations[0].start, r.stations[0].start);
    EXPECT_EQ(back->stations[0].position, r.stations[0].position);
    EXPECT_EQ(back->stations[0].closureCM, std::optional<double>(0.0));
    EXPECT_FALSE(back->stations[1].closureCM);
    EXPECT_EQ(back->stations[1].component, 2);
    EXPECT_EQ(back->stations[0].level, -1);
    EXPECT_EQ(back->links[0].correction, r.links[0].correction);
    EXPECT_EQ(back->transits[0].inertialRise, std::optional<double>(2.95));
    EXPECT_FALSE(back->transits[1].inertialRise);
    EXPECT_FALSE(back->transits[1].sensitivity);
    EXPECT_EQ(back->color[0].colored, 150);
    EXPECT_EQ(back->elapsed, 59.9);
    EXPECT_EQ(back->components, 2);

    // Unknown members are ignored, missing ones keep their defaults.
    const auto sparse = decodeReportJson(R"({"stations":[{"id":4,"extra":[1,2]}],"autre":1})");
    ASSERT_TRUE(sparse);
    // The default comes from the record itself: components starts at 1, not 0.
    EXPECT_EQ(sparse->components, 1);
    ASSERT_EQ(sparse->stations.size(), 1u);
    EXPECT_EQ(sparse->stations[0].id, 4);
    EXPECT_FALSE(sparse->stations[0].closureCM);
    // Valid JSON, but an array at the top; the next text is an object cut short. Both must give
    // nothing.
    EXPECT_FALSE(decodeReportJson("[1,2]"));
    EXPECT_FALSE(decodeReportJson("{"));

    // A number that is not finite cannot be encoded.
    StReport bad = r;
    bad.stations[0].position[1] = kNaN;
    EXPECT_FALSE(encodeReportJson(bad));
    // Starting again from the good report leaves the infinity as the only reason for the refusal.
    bad = r;
    bad.elapsed = kInf;
    EXPECT_FALSE(encodeReportJson(bad));
}

// Debian's Python reads the report: member order, absent optionals, numbers
// that read back to the same doubles, the escaped texts.
TEST(StationReportJson, ReadByPython) {
    const StReport r = sampleReport();
    TempDir dir;
    writeFile(dir.file("r.json"), *encodeReportJson(r));
    const auto run = quarlis::testing::runPython(R"PY(
import json, sys
with open(sys.argv[1], encoding="utf-8") as f:
    d = json.load(f)
print(",".join(d.keys()))
print(",".join(d["stations"][0].keys()))
print(",".join(d["stations"][1].keys()))
print(",".join(d["links"][0].keys()))
print(",".join(d["transits"][0].keys()))
print(",".join(d["transits"][1].keys()))
print(",".join(d["color"][0].keys()))
print(d["stations"][0]["start"] == 1700000000.125, d["stations"][0]["position"] == [0.1, -2.0000000000000004, 1e-07],
      d["elapsed"] == 59.9, d["links"][0]["overlap"] == 0.4567, d["links"][0]["residualCM"] == 2.345)
print(type(d["pointCount"]).__name__, type(d["stations"][0]["closureCM"]).__name__, d["stations"][0]["closureCM"])
print(d["warnings"][0] == "transit 1 → 2 : « note »\tavec \"guillemets\" \\ et \x01")
)PY",
                                                  {dir.file("r.json")}, "python3");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // Python dicts keep the order of the file, so the printed keys show the member order. The "int
    // float 0.0" line requires whole counts without a decimal point and a zero closure with one.
    EXPECT_EQ(run.out,
              "status,warnings,stations,links,transits,color,pointCount,suspectCount,components,elapsed\n"
              "id,start,end,position,points,suspectPoints,closureCM,component,level,trusted,note\n"
              "id,start,end,position,points,suspectPoints,component,level,trusted,note\n"
              "from,to,accepted,overlap,residualCM,condition,correction,reason\n"
              "from,to,start,end,lidarRise,inertialRise,sensitivity,usedRise,uncertain,note\n"
              "from,to,start,end,lidarRise,usedRise,uncertain,note\n"
              "station,frames,points,colored\n"
              "True True True True True\n"
              "int float 0.0\n"
              "True\n");
}

}  // namespace
}  // namespace talvex
