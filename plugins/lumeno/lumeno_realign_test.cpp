// Realignment: recovering a known yaw and translation, the refusals, a
// second fix on top of the first, and positions far from the origin.
#include "plugins/lumeno/lumeno_engine.h"
#include "plugins/lumeno/realign_fixtures.h"
#include "engine/core/common/numfmt.h"
#include "testing/peers.h"
#include "testing/scansim/sweep_points.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

using namespace quarlis::lumeno;

namespace {

using namespace quarlis::lumeno::fixtures;

std::unique_ptr<LumenoEngine> engineWith(const std::vector<Vec3>& map)
{
  auto e = std::make_unique<LumenoEngine>(64, 64, 65536, [] { return makeCpuBackend(); });
  e->append(bytesOf(map));
  return e;
}

const Vec3 kCentre{5, 3.5, 1.2};
// The sender's frame: the map's turned by 40° and moved by about 1.5 m.
const Mat4 kTruth = yawMove(40 * kDeg, {1.2, -0.9, 0.15});

// Yaw and translation errors of a found fix against the expected one.
void expectFix(const Mat4& found, const Mat4& expected)
{
  const double yaw = std::atan2(found[4], found[0]), want = std::atan2(expected[4], expected[0]);
  EXPECT_NEAR(std::remainder(yaw - want, 2 * M_PI) / kDeg, 0, 0.2);
  for (int k : {3, 7, 11}) EXPECT_NEAR(found[size_t(k)], expected[size_t(k)], 0.02) << "row " << k / 4;
  EXPECT_NEAR(found[2], 0, 1e-12);
  EXPECT_NEAR(found[10], 1, 1e-12);
}

struct Fixture {
  std::vector<Vec3> map = sampleRoom(200000, 1, 0.004);
  std::vector<Vec3> later = sampleRoom(60000, 2, 0.004);
};

const Fixture& fixture()
{
  static const Fixture f;
  return f;
}

// Open3D's point-to-point ICP of the moved source onto the map from `start`
// (0.35 m correspondences), as a row-major matrix.
Mat4 open3dIcp(const std::vector<Vec3>& map, const std::vector<Vec3>& source, const Mat4& toSender, const Mat4& start)
{
  quarlis::testing::TempDir dir;
  auto write = [&](const std::string& name, const std::vector<Vec3>& points, const Mat4& move) {
    std::vector<double> flat;
    for (const Vec3& p : points)
      for (double v : moved(move, p)) flat.push_back(double(float(v)));
    std::ofstream(dir.file(name), std::ios::binary)
        .write(reinterpret_cast<const char*>(flat.data()), std::streamsize(flat.size() * sizeof(double)));
  };
  write("map.bin", map, yawMove(0, {0, 0, 0}));
  write("source.bin", source, toSender);
  std::vector<double> startFlat(start.begin(), start.end());
  std::ofstream(dir.file("start.bin"), std::ios::binary)
      .write(reinterpret_cast<const char*>(startFlat.data()), std::streamsize(16 * sizeof(double)));
  const auto run = quarlis::testing::runPython(R"py(
import sys, numpy as np, open3d as o3d
def cloud(path):
    c = o3d.geometry.PointCloud()
    c.points = o3d.utility.Vector3dVector(np.fromfile(path, dtype=np.float64).reshape(-1, 3))
    return c
d = sys.argv[1]
start = np.fromfile(d + "/start.bin", dtype=np.float64).reshape(4, 4)
fit = o3d.pipelines.registration.registration_icp(
    cloud(d + "/source.bin"), cloud(d + "/map.bin"), 0.35, start,
    o3d.pipelines.registration.TransformationEstimationPointToPoint(),
    o3d.pipelines.registration.ICPConvergenceCriteria(max_iteration=100))
print(" ".join(repr(float(v)) for v in fit.transformation.reshape(-1)))
)py",
                                               {dir.path()}, "python3-open3d python3-numpy");
  Mat4 theirs{};
  EXPECT_EQ(run.exitCode, 0) << run.err;
  std::istringstream words(run.out);
  std::string word;
  for (double& v : theirs) {
    const auto parsed = words >> word ? talvex::parseDouble(word) : std::nullopt;
    EXPECT_TRUE(parsed) << run.out;
    v = parsed.value_or(std::nan(""));
  }
  // Open3D solves all six degrees of freedom: the tilt must stay nil.
  EXPECT_NEAR(theirs[8], 0, 2e-3);
  EXPECT_NEAR(theirs[9], 0, 2e-3);
  return theirs;
}

}  // namespace

TEST(LumenoRealign, RecoversAKnownMoveAndTheFixAppliesToLaterPoints)
{
  const auto& f = fixture();
  auto engine = engineWith(f.map);
  const Mat4 toSender = undo(kTruth);
  // The guess puts the pivot 10 cm off where it belongs.
  const Vec3 pivot = moved(toSender, kCentre);
  const Vec3 target{kCentre[0] + 0.08, kCentre[1] - 0.06, kCentre[2]};
  const auto result = LumenoEngine::computeRealign(engine->realignSnapshot(), bytesOf(f.later, toSender), pivot, target);
  ASSERT_TRUE(result);
  expectFix(result->fix, kTruth);
  EXPECT_GE(result->inliers, 0.9);
  EXPECT_LE(result->rms, 0.05);

  const int64_t before = engine->count;
  const Point first = engine->pointChunks[0]->buffer()[0];
  engine->setWorldFix(result->fix);
  ASSERT_TRUE(engine->worldFixF && engine->worldFixInvD);
  const Vec3 corner{10, 0, 2.6};
  engine->append(bytesOf({corner}, toSender));
  const Float4& landed = engine->pointChunks[size_t(before / 65536)]->buffer()[before % 65536].position;
  for (size_t k = 0; k < 3; ++k) EXPECT_NEAR(landed[k], corner[k], 0.03);
  EXPECT_EQ(std::memcmp(&engine->pointChunks[0]->buffer()[0], &first, sizeof(Point)), 0);
  // The inverse takes the fix back.
  const Mat4 round = multiply(*engine->worldFixD, *engine->worldFixInvD);
  for (size_t k = 0; k < 16; ++k) EXPECT_NEAR(round[k], k % 5 == 0 ? 1 : 0, 1e-12);
  engine->setWorldFix(std::nullopt);
  EXPECT_FALSE(engine->worldFixD || engine->worldFixF || engine->worldFixInvD);
}

TEST(LumenoRealign, ASecondFixComposesWithTheFirst)
{
  const auto& f = fixture();
  auto engine = engineWith(f.map);
  engine->setWorldFix(kTruth);
  // The sender drifts again: its raw frame is now the map's moved by
  // (truth · drift)^-1, and the answer must be the whole of it.
  const Mat4 drift = yawMove(-25 * kDeg, {0.3, -0.2, 0.05});
  const Mat4 whole = multiply(kTruth, drift);
  const Vec3 pivot = moved(undo(whole), kCentre);
  const auto result =
      LumenoEngine::computeRealign(engine->realignSnapshot(), bytesOf(f.later, undo(whole)), pivot, kCentre);
  ASSERT_TRUE(result);
  expectFix(result->fix, whole);
  // With the source already on the map and the target at F·pivot, the
  // 0° heading starts at the identity correction and keeps the old fix.
  const Vec3 rawPivot = moved(undo(kTruth), kCentre);
  const auto still =
      LumenoEngine::computeRealign(engine->realignSnapshot(), bytesOf(f.later, undo(kTruth)), rawPivot, kCentre);
  ASSERT_TRUE(still);
  expectFix(still->fix, kTruth);
}

TEST(LumenoRealign, Refusals)
{
  const auto& f = fixture();
  auto engine = engineWith(f.map);
  const DoduzRealignSnapshot full = engine->realignSnapshot();
  const std::vector<Vec3> good(f.later.begin(), f.later.begin() + 30000);
  // Points 20 m away from the pivot, and points within 12 m that match nothing.
  std::vector<Vec3> far(30000, Vec3{25, 3.5, 1.2});
  std::vector<Vec3> stray = sampleRoom(30000, 3, 0.004);
  for (Vec3& p : stray) p[2] += 5;
  // Points in the open air of the room, far from every surface.
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> unit(0, 1);
  auto air = [&] { return Vec3{4.5 + unit(rng), 3 + unit(rng), 1.5 + unit(rng)}; };
  auto offMap = [&](size_t every, size_t of) {
    std::vector<Vec3> s = good;
    for (size_t i = 0; i < s.size(); ++i)
      if (i % of < every) s[i] = air();
    return s;
  };
  // 5,000 points near the pivot: the first 4,000 are used.
  auto within = [&](bool goodFirst) {
    std::vector<Vec3> s(30000, Vec3{40, 40, 0});
    for (size_t i = 0; i < 5000; ++i) s[i] = (goodFirst ? i < 4000 : i >= 1000) ? good[i] : air();
    return s;
  };
  std::vector<uint8_t> short1 = bytesOf(good);
  short1.resize(359999);

  struct Case {
    const char* name;
    int64_t count;
    std::vector<uint8_t> source;
    Vec3 target;
    bool accepted;
    double minInliers = 0, maxInliers = 1;
  };
  const std::vector<Case> cases = {
      {"map of 49,999 points", 49999, bytesOf(good), kCentre, false},
      {"map of 50,000 points", 50000, bytesOf(good), kCentre, true},
      {"source of 359,999 bytes", full.count, short1, kCentre, false},
      {"source of 360,000 bytes", full.count, bytesOf(good), kCentre, true, 0.9},
      {"every point 12 m or more from the pivot", full.count, bytesOf(far), kCentre, false},
      {"no heading matches anything", full.count, bytesOf(good), {kCentre[0] + 30, kCentre[1], kCentre[2]}, false},
      {"nothing on the map within reach", full.count, bytesOf(stray), kCentre, false},
      {"two points in five off the map", full.count, bytesOf(offMap(2, 5)), kCentre, true, 0.5, 0.6},
      {"three points in five off the map", full.count, bytesOf(offMap(3, 5)), kCentre, false},
      {"the first 4,000 near points good", full.count, bytesOf(within(true)), kCentre, true, 0.98},
      {"the first 1,000 near points off the map", full.count, bytesOf(within(false)), kCentre, true, 0.7, 0.78},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DoduzRealignSnapshot snapshot = full;
    snapshot.count = c.count;
    const auto result = LumenoEngine::computeRealign(snapshot, c.source, kCentre, c.target);
    ASSERT_EQ(result.has_value(), c.accepted);
    if (!result) continue;
    expectFix(result->fix, yawMove(0, {0, 0, 0}));
    EXPECT_GE(result->inliers, c.minInliers);
    EXPECT_LE(result->inliers, c.maxInliers);
  }
}

TEST(LumenoRealign, CellKeysStayWithinTheIndexableRange)
{
  const double edge = 1048576 * 0.06;  // 2^20 cells of 0.06 m: about 62.9 km
  const uint64_t mid = uint64_t(1) << 20;
  struct Case {
    const char* name;
    Vec3 p;
    std::optional<uint64_t> key;
  };
  const std::vector<Case> cases = {
      {"origin", {0, 0, 0}, (mid << 42) | (mid << 21) | mid},
      {"just below zero", {-0.01, 0.07, -0.13}, ((mid - 1) << 42) | ((mid + 1) << 21) | (mid - 3)},
      {"lowest cell", {-edge, -edge, -edge}, 0},
      {"highest cell", {edge - 0.03, edge - 0.03, edge - 0.03}, (uint64_t(1) << 63) - 1},
      {"x one cell too far", {edge + 0.01, 0, 0}, std::nullopt},
      {"y one cell too far below", {0, -edge - 0.07, 0}, std::nullopt},
      {"z at 100,000 km", {0, 0, 1e8}, std::nullopt},
      {"beyond any integer", {1e300, 0, 0}, std::nullopt},
      {"not a number", {0, std::nan(""), 0}, std::nullopt},
      {"infinite", {0, 0, -INFINITY}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(realignCellKey(c.p[0], c.p[1], c.p[2]), c.key);
  }

  // Points far beyond the range, stored first, would otherwise claim the
  // room's cells through keys that spill from one axis into the next.
  const auto& f = fixture();
  std::vector<Vec3> map;
  for (size_t i = 0; i < f.map.size(); i += 2) map.push_back({f.map[i][0] - 0.06, f.map[i][1] + 2 * edge, f.map[i][2]});
  map.push_back({-9e7, 9e7, 9e7});
  map.insert(map.end(), f.map.begin(), f.map.end());
  auto engine = engineWith(map);
  const std::vector<Vec3> good(f.later.begin(), f.later.begin() + 30000);
  const auto result = LumenoEngine::computeRealign(engine->realignSnapshot(), bytesOf(good), kCentre, kCentre);
  ASSERT_TRUE(result);
  expectFix(result->fix, yawMove(0, {0, 0, 0}));
  EXPECT_GE(result->inliers, 0.9);
  // A pivot and target out there find nothing and refuse quietly.
  const Mat4 away = yawMove(0, {7e4, -7e4, 0});
  const Vec3 farPivot = moved(away, kCentre);
  EXPECT_FALSE(LumenoEngine::computeRealign(engine->realignSnapshot(), bytesOf(good, away), farPivot, farPivot));
}
// Turns between the 30° headings: the matching reaches only about 0.12 m,
// so only the finer headings around the best coarse one bring them in.
TEST(LumenoRealign, RecoversTurnsBetweenTheCoarseHeadings)
{
  const auto& f = fixture();
  auto engine = engineWith(f.map);
  for (double degrees : {34.0, 44.0, -137.0, 171.0}) {
    SCOPED_TRACE(degrees);
    const Mat4 truth = yawMove(degrees * kDeg, {-0.7, 1.3, -0.1});
    const Vec3 pivot = moved(undo(truth), kCentre);
    const auto result =
        LumenoEngine::computeRealign(engine->realignSnapshot(), bytesOf(f.later, undo(truth)), pivot, kCentre);
    ASSERT_TRUE(result);
    expectFix(result->fix, truth);
  }
}

// Open3D's point-to-point ICP, started where our search tries its nearest
// finer heading (39°, the pivot on the target), lands on the same fix.
TEST(LumenoRealign, AgreesWithOpen3dIcp)
{
  const auto& f = fixture();
  auto engine = engineWith(f.map);
  const Mat4 toSender = undo(kTruth);
  const Vec3 pivot = moved(toSender, kCentre);
  const auto result = LumenoEngine::computeRealign(engine->realignSnapshot(), bytesOf(f.later, toSender), pivot, kCentre);
  ASSERT_TRUE(result);

  Mat4 start = yawMove(39 * kDeg, {0, 0, 0});
  const Vec3 turned = moved(start, pivot);
  for (int k = 0; k < 3; ++k) start[size_t(k * 4 + 3)] = kCentre[size_t(k)] - turned[size_t(k)];

  const Mat4 theirs = open3dIcp(f.map, f.later, toSender, start);
  EXPECT_NEAR(std::atan2(theirs[4], theirs[0]) / kDeg, std::atan2(result->fix[4], result->fix[0]) / kDeg, 0.2);
  for (int k : {3, 7, 11}) EXPECT_NEAR(theirs[size_t(k)], result->fix[size_t(k)], 0.02) << "row " << k / 4;
  std::printf("open3d - ours: yaw %.4f deg, t %.4f %.4f %.4f m\n",
              (std::atan2(theirs[4], theirs[0]) - std::atan2(result->fix[4], result->fix[0])) / kDeg,
              theirs[3] - result->fix[3], theirs[7] - result->fix[7], theirs[11] - result->fix[11]);
}

// The simulated house: the map from the walk's first 40 s, the source from
// its last seconds (back where it began) in the sender's frame, turned by
// 40° and moved by 1.5 m, the guess 10 cm off. With 2 cm range noise and
// only the source's first 4,000 points matched, the turn comes out within
// 0.3° (0.23° here), the move within 2 cm.
TEST(LumenoRealign, RecoversAKnownMoveOnASimulatedWalk)
{
  namespace sim = quarlis::scansim;
  sim::ScanSimOptions o;
  const sim::Scene scene = sim::makeBuilding(1, o.seed);
  const sim::Walk walk = sim::makeWalk(o);
  const auto worldPoints = [&](double start, int sweeps, uint64_t seed) {
    std::vector<Vec3> out;
    for (const sim::Sweep& s : sim::castSweeps(scene, walk, sweeps, 2000, start, seed))
      for (const sim::SweepPoint& q : s.points) {
        const talvex::Vec3 p = s.pose.apply(talvex::Vec3(q.x, q.y, q.z));
        out.push_back({p.x, p.y, p.z});
      }
    return out;
  };
  const std::vector<Vec3> map = worldPoints(1.0, 400, 3);
  const double later = walk.duration() - 5.5;
  const std::vector<Vec3> source = worldPoints(later, 40, 4);
  const talvex::Vec3 eye = walk.pose(later).t;
  const Vec3 centre{eye.x, eye.y, eye.z};

  auto engine = engineWith(map);
  const Mat4 toSender = undo(kTruth);
  const Vec3 pivot = moved(toSender, centre);
  const Vec3 target{centre[0] + 0.08, centre[1] - 0.06, centre[2]};
  const auto result = LumenoEngine::computeRealign(engine->realignSnapshot(), bytesOf(source, toSender), pivot, target);
  ASSERT_TRUE(result);
  const double yawError = std::remainder(std::atan2(result->fix[4], result->fix[0]) - 40 * kDeg, 2 * M_PI) / kDeg;
  EXPECT_NEAR(yawError, 0, 0.3);
  for (int k : {3, 7, 11}) EXPECT_NEAR(result->fix[size_t(k)], kTruth[size_t(k)], 0.02) << "row " << k / 4;
  std::printf("scansim: yaw error %.4f deg, translation error %.4f m, inliers %.3f, rms %.4f m\n", yawError,
              std::hypot(result->fix[3] - kTruth[3], result->fix[7] - kTruth[7], result->fix[11] - kTruth[11]),
              result->inliers, result->rms);
}
