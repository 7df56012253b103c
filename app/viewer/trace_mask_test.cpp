// The operator-trace mask: the column's edges, the floor rule, the base mask,
// ties and negative cells on hand-made points; then on scansim walks placed
// on their truth, where the generator labels the operator's own points.
#include "app/viewer/trace_mask.h"

#include "testing/peers.h"
#include "testing/scansim/labelled_cloud.h"
#include "testing/scansim/scansim.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quarlis::app {
namespace {

struct P {
  float x, y, z;
};

std::vector<uint8_t> maskOf(const std::vector<P>& points, const std::vector<double>& path,
                            const std::vector<uint8_t>& base = {})
{
  std::vector<float> xyz;
  for (const P& p : points)
    xyz.insert(xyz.end(), {p.x, p.y, p.z});
  return masqueTraceOperateur(xyz.data(), int64_t(points.size()), path, base.empty() ? nullptr : base.data());
}

TEST(TraceMask, ColumnFloorBaseAndTies)
{
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    std::vector<P> points;
    std::vector<double> path;
    std::vector<uint8_t> base;
    std::vector<uint8_t> expected;
  };
  // Under a sample at the origin a floor at -1.0 / -0.98 (its two lowest
  // points): what stands more than 0.12 m above -0.98 and is near hides.
  const std::vector<P> floorLow{{0.1f, 0, -1.0f}, {-0.1f, 0, -0.98f}};
  auto with = [&](std::vector<P> extra) {
    std::vector<P> all = floorLow;
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  };
  const std::vector<double> origin{0, 0, 0};
  const Case cases[] = {
      {"no path, no base: all shown", {{0, 0, 5}, {1, 1, 1}}, {}, {}, {1, 1}},
      {"no path: a copy of the base", {{0, 0, 5}, {1, 1, 1}, {2, 2, 2}}, {}, {1, 0, 7}, {1, 0, 7}},
      {"a path of two numbers has no sample", {{0, 0, 5}}, {0, 0}, {}, {1}},
      {"0.69 m away horizontally is near, 0.71 m is not", with({{0.69f, 0, 0}, {0.71f, 0, 0}, {0, -0.69f, 0}}),
       origin, {}, {1, 1, 0, 1, 0}},
      {"0.9 m above the sample is near, 0.91 m is not", with({{0.1f, 0.1f, 0.9f}, {0.1f, 0.1f, 0.91f}}), origin, {},
       {1, 1, 0, 1}},
      // A low point that is near is the floor: the two points at -2.0 then hide.
      {"2.5 m below is near", {{0.2f, 0, -2.5f}, {0.1f, 0, -2.0f}, {0.1f, 0.1f, -2.0f}}, origin, {}, {1, 0, 0}},
      {"2.51 m below is not", {{0.2f, 0, -2.51f}, {0.1f, 0, -2.0f}, {0.1f, 0.1f, -2.0f}}, origin, {}, {1, 1, 1}},
      {"two lowest at 0.00 and 0.05: the floor is 0.05",
       {{0.1f, 0, 0.0f}, {0.2f, 0, 0.05f}, {0.3f, 0, 0.15f}, {0.3f, 0.1f, 0.20f}},
       {0, 0, 1.5},
       {},
       {1, 1, 1, 0}},
      {"two lowest at 0.00 and 0.40: the floor is 0.00", {{0.1f, 0, 0.0f}, {0.2f, 0, 0.40f}}, {0, 0, 1.5}, {}, {1, 0}},
      {"hidden by the base: stays hidden and is no floor",
       {{0.1f, 0, -0.5f}, {0.1f, 0.1f, 0.0f}, {0.2f, 0, 0.02f}, {0.2f, 0.1f, 0.10f}},
       {0, 0, 1.5},
       {0, 1, 1, 1},
       {0, 1, 1, 1}},
      {"the same without the base: the low point is the floor",
       {{0.1f, 0, -0.5f}, {0.1f, 0.1f, 0.0f}, {0.2f, 0, 0.02f}, {0.2f, 0.1f, 0.10f}},
       {0, 0, 1.5},
       {},
       {1, 0, 0, 0}},
      // Sample 0 at x = 1 stands over a floor at 0.5, sample 1 at x = 0 over
      // a floor at 0.02: a point at 0.3 hides only by sample 1's floor.
      {"the nearer sample's floor",
       {{-0.5f, 0, 0.0f}, {-0.5f, 0.1f, 0.02f}, {1.5f, 0, 0.5f}, {1.5f, 0.1f, 0.52f}, {0.4f, 0, 0.3f}},
       {1, 0, 1.5, 0, 0, 1.5},
       {},
       {1, 1, 1, 1, 0}},
      {"at equal distance the sample met first in the cell order",
       {{-0.5f, 0, 0.0f}, {-0.5f, 0.1f, 0.02f}, {1.5f, 0, 0.5f}, {1.5f, 0.1f, 0.52f}, {0.5f, 0, 0.3f}},
       {1, 0, 1.5, 0, 0, 1.5},
       {},
       {1, 1, 1, 1, 0}},
      {"negative cells",
       {{-10.4f, -7.1f, -1.0f}, {-10.3f, -7.2f, -0.98f}, {-10.9f, -7.5f, 0.5f}, {-9.2f, -7.2f, 0.5f}},
       {-10.35, -7.15, 0.5},
       {},
       {1, 1, 0, 1}},
      {"a walk over kilometres: its cells hashed", with({{0.69f, 0, 0}, {0.71f, 0, 0}, {5000, 0.2f, 1.0f}}),
       {0, 0, 0, 5000, 0, 0}, {}, {1, 1, 0, 1, 1}},
      {"negative cells hashed",
       {{-10.4f, -7.1f, -1.0f}, {-10.3f, -7.2f, -0.98f}, {-10.9f, -7.5f, 0.5f}, {-9.2f, -7.2f, 0.5f}},
       {-10.35, -7.15, 0.5, 3000, -3000, 0},
       {},
       {1, 1, 0, 1}},
      {"a point without a finite place is near nothing",
       with({{nan, 0, 0}, {0, inf, 0}, {0, 0, nan}, {0.1f, 0, 0}}),
       origin,
       {},
       {1, 1, 1, 1, 1, 0}},
      {"a sample without a finite place is near nothing",
       with({{0.1f, 0, 0}}),
       {std::nan(""), 0, 0, 0, 1e300, 0},
       {},
       {1, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(maskOf(c.points, c.path, c.base), c.expected);
  }
}

TEST(TraceMask, CellKeys)
{
  EXPECT_NE(traceCellKey(-1, 0), traceCellKey(1, 0));
  EXPECT_NE(traceCellKey(0, -1), traceCellKey(0, 1));
  EXPECT_EQ(traceCellKey(2, 3), (2 * 73856093LL) ^ (3 * 19349663LL));
  EXPECT_EQ(traceCellKey(-1, 0), -73856093LL);
  // The products wrap instead of overflowing.
  const int64_t big = int64_t(1) << 60;
  EXPECT_EQ(uint64_t(traceCellKey(big, 0)), uint64_t(big) * 73856093u);
}

TEST(TraceMask, PathSamplesEveryTenthOfASecond)
{
  const auto replay = PathReplay::fromText(QStringLiteral("10 0 0 1\n10.5 1 0 1\n11.25 1 3 1\n"));
  ASSERT_TRUE(replay);
  const std::vector<double> path = tracePathSamples(*replay);
  // ceil(1.25 / 0.1) = 13 steps: 14 samples, the last at the end.
  ASSERT_EQ(path.size(), 3u * 14);
  EXPECT_NEAR(path[3 * 2], 0.4, 1e-9);
  EXPECT_NEAR(path[3 * 13], 1, 1e-9);
  EXPECT_NEAR(path[3 * 13 + 1], 3, 1e-9);
}

TEST(TraceMask, InABackgroundWorker)
{
  auto cloud = std::make_shared<CloudData>();
  const std::vector<float> xyz{0.1f, 0, -1.0f, -0.1f, 0, -0.98f, 0.2f, 0, 0};
  cloud->positions = CloudArray<float>(xyz.begin(), xyz.end());
  cloud->count = 3;
  EXPECT_EQ(masqueTraceOperateurEnIsolat(cloud, {0, 0, 0}, {}).result(), (std::vector<uint8_t>{1, 1, 0}));
  EXPECT_EQ(masqueTraceOperateurEnIsolat(cloud, {0, 0, 0}, {1, 1, 0}).result(), (std::vector<uint8_t>{1, 1, 0}));
  EXPECT_EQ(masqueTraceOperateurEnIsolat(cloud, {0, 0, 0}, {0, 1, 1}).result(), (std::vector<uint8_t>{0, 1, 0}));
  // Inputs that do not fit fail instead of reading past their end.
  EXPECT_ANY_THROW(masqueTraceOperateurEnIsolat(cloud, {0, 0, 0}, {1}).result());
  cloud->count = 4;
  EXPECT_ANY_THROW(masqueTraceOperateurEnIsolat(cloud, {0, 0, 0}, {}).result());
}

// A scansim walk with its labels, every point on the truth, and the truth's
// TUM file read as the replay reads a trajectory.
struct Walk {
  std::vector<float> xyz;
  std::vector<uint8_t> labels;
  std::vector<double> path;
  double floorZ = 0;
};

Walk walkOf(const quarlis::scansim::ScanSimOptions& o)
{
  quarlis::testing::TempDir dir;
  const auto made = quarlis::scansim::generateScan(dir.path(), o);
  EXPECT_TRUE(made.ok) << made.error;
  Walk w;
  if (!made.ok)
    return w;
  EXPECT_TRUE(quarlis::scansim::labelledCloud(dir.path(), made.bagPath, w.xyz, w.labels));
  const auto replay =
      PathReplay::fromText(QString::fromStdString(quarlis::testing::readFile(dir.file("truth/truth.tum"))));
  EXPECT_TRUE(replay);
  if (replay)
    w.path = tracePathSamples(*replay);
  return w;
}

// Whether a point stands in a column of the path, by the mask's own rule.
bool inColumn(const std::vector<double>& path, float x, float y, float z)
{
  for (size_t o = 0; o + 2 < path.size(); o += 3) {
    const double dx = x - path[o], dy = y - path[o + 1];
    if (dx * dx + dy * dy <= 0.49 && z >= path[o + 2] - 2.5 && z <= path[o + 2] + 0.9)
      return true;
  }
  return false;
}

TEST(TraceMask, HidesTheOperatorOfScansimWalks)
{
  using quarlis::scansim::PointLabel;
  quarlis::scansim::ScanSimOptions corridor;
  corridor.scene = quarlis::scansim::SceneKind::Corridor;
  corridor.corridorLength = 20;
  corridor.durationSeconds = 24;
  corridor.pointsPerSweep = 3000;
  // The decoder drops tagged noise: the labels then pair with the points.
  corridor.noiseFraction = 0;
  quarlis::scansim::ScanSimOptions building;
  // Long enough that the floor under the walk is seen from afar: the
  // sensor sees nothing below 7 degrees under its horizon.
  building.durationSeconds = 40;
  building.pointsPerSweep = 6000;
  building.noiseFraction = 0;
  for (const auto& [name, options] : {std::pair{"corridor", corridor}, std::pair{"building", building}}) {
    SCOPED_TRACE(name);
    const Walk w = walkOf(options);
    ASSERT_FALSE(w.path.empty());
    const int64_t n = int64_t(w.labels.size());
    const std::vector<uint8_t> mask = masqueTraceOperateur(w.xyz.data(), n, w.path, nullptr);
    ASSERT_EQ(int64_t(mask.size()), n);
    int64_t operatorIn = 0, operatorHidden = 0, floorNear = 0, floorShown = 0;
    for (int64_t i = 0; i < n; ++i) {
      const float x = w.xyz[3 * i], y = w.xyz[3 * i + 1], z = w.xyz[3 * i + 2];
      if (!inColumn(w.path, x, y, z))
        continue;
      if (w.labels[i] == uint8_t(PointLabel::Operator)) {
        ++operatorIn;
        operatorHidden += mask[i] == 0;
      } else if (w.labels[i] == uint8_t(PointLabel::Scene) && std::abs(z - w.floorZ) < 0.03) {
        ++floorNear;
        floorShown += mask[i] == 1;
      }
    }
    ASSERT_GT(operatorIn, 200);
    ASSERT_GT(floorNear, 200);
    EXPECT_GE(double(operatorHidden), 0.95 * double(operatorIn)) << operatorHidden << " of " << operatorIn;
    EXPECT_GE(double(floorShown), 0.99 * double(floorNear)) << floorShown << " of " << floorNear;
  }
}

}  // namespace
}  // namespace quarlis::app
