// The viewer's engine operations through the real engine, each checked
// against the test's own computation on a small synthetic cloud: which
// points a view sees inside a polygon or under disks, slabs, levelling,
// moved ranges; the light splat read back by Open3D; opening cloud files
// of every format, one written by Open3D.
#include "app/core/prefs.h"
#include "app/ffi/talvex.h"
#include "app/models/app_model.h"

#include "testing/peers.h"
#include "testing/qt/widget_test.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <array>
#include <cmath>

namespace quarlis::app {
namespace {

using quarlis::testing::waitFor;

struct P {
  double x, y, z;
};

// 20 × 10 columns, six layers; the top layer lies behind the camera.
std::vector<P> gridPoints()
{
  // x runs fastest, then y, then z, so point (i, j, k) sits at index i + 20j + 200k of 1200. Tests
  // that compare moved[i] with pts[i] rely on the engine keeping this order.
  std::vector<P> pts;
  for (int k = 0; k < 6; ++k)
    for (int j = 0; j < 10; ++j)
      for (int i = 0; i < 20; ++i)
        pts.push_back({double(i), double(j), 0.75 * k});
  return pts;
}

constexpr double W = 400, H = 200;

// Column-major: clip x = 0.1x − 1, clip y = 0.2y − 1, w = 1 − 0.3z.
std::vector<double> viewProj()
{
  // Entry m[4 * column + row]: m[11] is column 2, row 3, so it feeds z into w and gives the view
  // its perspective, while m[12] and m[13] are the offsets that centre the grid.
  std::vector<double> m(16, 0.0);
  m[0] = 0.1;
  m[12] = -1;
  m[5] = 0.2;
  m[13] = -1;
  m[10] = 0.01;
  m[11] = -0.3;
  m[15] = 1;
  return m;
}

struct Screen {
  bool inFront;
  double sx, sy;
};

Screen project(const P& p)
{
  // The top layer, z = 3.75, gives w = −0.125 and counts as behind the camera; the one below, z =
  // 3, still gives 0.1. No layer falls on w = 0, so the divisions below are defined.
  const double w = 1 - 0.3 * p.z;
  // Screen y runs downwards: (0, 0, 0) lands at (0, 200) and (10, 5, 0) at the centre, (200, 100).
  // Behind the camera sx and sy come out mirrored, so callers must test inFront before using them.
  return {w > 1e-5, ((0.1 * p.x - 1) / w + 1) * 0.5 * W, (1 - (0.2 * p.y - 1) / w) * 0.5 * H};
}

bool inPolygon(double x, double y, const std::vector<double>& poly)
{
  // Integer division drops a trailing odd value: seven numbers make three vertices.
  const size_t n = poly.size() / 2;
  bool inside = false;
  // Even-odd rule: each edge crossed by a ray towards +x flips the answer. b trails a by one and
  // starts at the last vertex, which closes the outline; with no vertices the loop never runs, so
  // the wrapped n − 1 is not used.
  for (size_t a = 0, b = n - 1; a < n; b = a++) {
    const double xa = poly[2 * a], ya = poly[2 * a + 1], xb = poly[2 * b], yb = poly[2 * b + 1];
    // The uneven comparison counts a vertex shared by two edges once, and skips horizontal edges,
    // so yb − ya is never zero in the division.
    if ((ya > y) != (yb > y) && x < (xb - xa) * (y - ya) / (yb - ya) + xa)
      inside = !inside;
  }
  return inside;
}

bool underDisk(const Screen& s, const std::vector<double>& disks)
{
  // Disks are x, y, radius triples in pixels. The bound d + 2 leaves out an incomplete last
  // triple, so eight values give two disks. A point exactly on the rim counts as under the disk.
  for (size_t d = 0; d + 2 < disks.size(); d += 3)
    if (std::hypot(s.sx - disks[d], s.sy - disks[d + 1]) <= disks[d + 2])
      return true;
  return false;
}

std::vector<P> positions(const CloudData& d)
{
  std::vector<P> pts;
  for (size_t i = 0; i + 2 < d.positions.size(); i += 3)
    pts.push_back({d.positions[i], d.positions[i + 1], d.positions[i + 2]});
  return pts;
}

std::vector<double> translation(double dx, double dy, double dz)
{
  // Column-major like viewProj, so the offset takes entries 12 to 14 and not the last entry of
  // each row.
  std::vector<double> m{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, dx, dy, dz, 1};
  return m;
}

class Viewing : public ::testing::Test {
 protected:
  void SetUp() override
  {
    // An empty list drops candidates set by an earlier test. It has to come before the first t(),
    // because a thread keeps the binding its first use creates.
    Talvex::setCandidatesForTesting({});
    ASSERT_TRUE(dir.isValid());
    QFile f(dir.filePath("grid.xyz"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // One "x y z" line per point, written in gridPoints order. The coordinates have at most three
    // significant digits, so the default number format writes them exactly.
    for (const P& p : pts)
      f.write(QStringLiteral("%1 %2 %3 200 100 50\n").arg(p.x).arg(p.y).arg(p.z).toUtf8());
    f.close();
    handle = t().openCloudFile(dir.filePath("grid.xyz"));
    ASSERT_GE(handle, 1);
    ASSERT_EQ(t().cloudCount(handle), int64_t(pts.size()));
  }
  void TearDown() override
  {
    // This also runs when an assertion in SetUp fails; handle is then still −1 or another value
    // below 1, and is not closed.
    for (int64_t h : opened)
      t().closeCloud(h);
    if (handle > 0)
      t().closeCloud(handle);
  }
  static Talvex& t() { return Talvex::instance(); }
  // The points of a new handle, in the engine's order.
  std::vector<P> pointsOf(int64_t h)
  {
    // A fatal assertion needs a function returning void, so a bad handle is reported here and
    // answered with an empty list. It is also kept out of opened, so TearDown never closes it.
    EXPECT_GE(h, 1);
    if (h < 1)
      return {};
    opened.push_back(h);
    // The limit is far above the 1200 points, so it cannot shorten the cloud and callers may
    // compare exact counts.
    return positions(t().fillCloud(h, 10'000'000));
  }

  QTemporaryDir dir;
  std::vector<P> pts = gridPoints();
  int64_t handle = -1;
  std::vector<int64_t> opened;
};

TEST_F(Viewing, PolygonCountCropAndMove)
{
  // A triangle and one stray value: three vertices.
  const std::vector<double> poly{37.3, 21.7, 351.9, 63.1, 142.2, 188.4, 999};
  const std::vector<double> triangle(poly.begin(), poly.begin() + 6);
  std::vector<bool> inside;
  int64_t expected = 0;
  for (const P& p : pts) {
    const Screen s = project(p);
    inside.push_back(s.inFront && inPolygon(s.sx, s.sy, triangle));
    expected += inside.back();
  }
  // At least 51 points must fall on each side, otherwise an engine that selects everything or
  // nothing could pass.
  ASSERT_GT(expected, 50);
  ASSERT_LT(expected, int64_t(pts.size()) - 50);
  EXPECT_EQ(t().countPolygon(handle, viewProj(), poly, W, H), expected);
  // An unknown handle answers −1, which stays distinct from a count of zero.
  EXPECT_EQ(t().countPolygon(987654, viewProj(), poly, W, H), -1);

  const std::vector<P> kept = pointsOf(t().cropPolygon(handle, viewProj(), poly, W, H));
  // The grid has no duplicate points, so the right count together with the membership test below
  // pins down the kept set.
  EXPECT_EQ(int64_t(kept.size()), expected);
  for (const P& p : kept) {
    const Screen s = project(p);
    EXPECT_TRUE(s.inFront && inPolygon(s.sx, s.sy, triangle)) << p.x << " " << p.y << " " << p.z;
  }

  // The matrix acts in cloud coordinates, not on screen: selected points rise by 100 in z, the
  // others stay, and all 1200 come back in their old order.
  const std::vector<P> moved = pointsOf(t().transformPolygon(handle, viewProj(), poly, translation(0, 0, 100), W, H));
  ASSERT_EQ(moved.size(), pts.size());
  for (size_t i = 0; i < pts.size(); ++i)
    EXPECT_NEAR(moved[i].z, pts[i].z + (inside[i] ? 100 : 0), 1e-4) << i;
  // The cloud under the old handle is untouched.
  EXPECT_EQ(t().countPolygon(handle, viewProj(), poly, W, H), expected);
}

TEST_F(Viewing, BrushErasesInFrontAndWithinABand)
{
  // Two disks and two stray values.
  const std::vector<double> disks{101.3, 97.1, 45.2, 260.7, 150.3, 38.9, 5, 5};
  int64_t under = 0, underInBand = 0;
  for (const P& p : pts) {
    const Screen s = project(p);
    const bool hit = s.inFront && underDisk(s, disks);
    under += hit;
    // Axis 2 is z. The band from 0.7 to 2.0 takes the layers at 0.75 and 1.5, and both bounds lie
    // clear of a layer, so rounding cannot change the count.
    underInBand += hit && p.z >= 0.7 && p.z <= 2.0;
  }
  // The disks must also cover points outside the band, or the two erasures below would give the
  // same count and a band that is ignored would go unnoticed.
  ASSERT_GT(under, underInBand);
  ASSERT_GT(underInBand, 0);
  EXPECT_EQ(int64_t(pointsOf(t().eraseDisks(handle, viewProj(), disks, W, H)).size()),
            int64_t(pts.size()) - under);
  const std::vector<P> band = pointsOf(t().eraseDisks(handle, viewProj(), disks, W, H, 2, 0.7, 2.0));
  EXPECT_EQ(int64_t(band.size()), int64_t(pts.size()) - underInBand);
}

TEST_F(Viewing, RangesSlicesAndLevelling)
{
  // The bounds are fractions of the point order, start included and end excluded: 0.25 and 0.5 of
  // 1200 give indices 300 to 599.
  const std::vector<P> moved = pointsOf(t().transformRange(handle, translation(1000, 0, 0), 0.25, 0.5));
  ASSERT_EQ(moved.size(), pts.size());
  for (size_t i = 0; i < pts.size(); ++i)
    EXPECT_NEAR(moved[i].x, pts[i].x + (i >= 300 && i < 600 ? 1000 : 0), 1e-3) << i;
  // Equal bounds select no points and are answered with −1 instead of a new handle.
  EXPECT_EQ(t().transformRange(handle, translation(1, 0, 0), 0.5, 0.5), -1);

  struct Slab {
    const char* what;
    int64_t h;
    std::function<bool(const P&)> in;
  };
  // The last argument is the distance allowed on each side: 1.5 ± 0.8 takes the layers 0.75, 1.5
  // and 2.25, 600 points. Read as a full thickness it would take only 1.5, 200 points.
  const Slab slabs[] = {
      {"horizontal slice", t().slice(handle, 1.5, 0.8), [](const P& p) { return std::abs(p.z - 1.5) <= 0.8; }},
      {"inclined plane", t().slicePlane(handle, 0.6, 0.8, 0, 7.3, 0.45),
       [](const P& p) { return std::abs(0.6 * p.x + 0.8 * p.y - 7.3) <= 0.45; }},
  };
  // The plane's normal (0.6, 0.8, 0) has length 1, so the tested expression is a distance. On the
  // grid 0.6x + 0.8y is a multiple of 0.2, which keeps points off the limits 6.85 and 7.75.
  for (const Slab& s : slabs) {
    SCOPED_TRACE(s.what);
    const std::vector<P> got = pointsOf(s.h);
    EXPECT_EQ(int64_t(got.size()), std::count_if(pts.begin(), pts.end(), s.in));
    for (const P& p : got)
      EXPECT_TRUE(s.in(p));
  }

  // Up (0, 0.6, 0.8) becomes +z: heights follow that direction.
  const std::vector<P> level = pointsOf(t().relevel(handle, 0, 0.6, 0.8));
  ASSERT_EQ(level.size(), pts.size());
  // Points are compared by their difference from point 199, (19, 9, 0), so a shift of the whole
  // cloud does not matter. For point 0 the height difference is 0.6 × (−9) = −5.4.
  for (size_t a : {size_t(0), size_t(37), size_t(512), size_t(1111)}) {
    const size_t b = 199;
    const double want = 0.6 * (pts[a].y - pts[b].y) + 0.8 * (pts[a].z - pts[b].z);
    EXPECT_NEAR(level[a].z - level[b].z, want, 1e-3) << a;
    const double spread = std::hypot(level[a].x - level[b].x, level[a].y - level[b].y);
    // A rotation keeps distances, so the horizontal part is what remains once the height is taken
    // out: for point 0, √(442 − 29.16) ≈ 20.32. The turn about z is left open, hence a length and
    // not x and y.
    const double wantSpread = std::sqrt(std::pow(pts[a].x - pts[b].x, 2) + std::pow(pts[a].y - pts[b].y, 2) +
                                        std::pow(pts[a].z - pts[b].z, 2) - want * want);
    EXPECT_NEAR(spread, wantSpread, 1e-3) << a;
  }
  EXPECT_EQ(t().relevelFromBag(handle, dir.filePath("missing.bag")), -2);
}

TEST_F(Viewing, OffsetsPlansRendersAndFits)
{
  EXPECT_EQ(t().geoOffset(handle), (std::vector<double>{0, 0, 0}));
  // An unknown handle gives the same zeros as a cloud without an offset, so the answer cannot tell
  // the two apart.
  EXPECT_EQ(t().geoOffset(987654), (std::vector<double>{0, 0, 0}));
  EXPECT_FALSE(t().plan2d(987654));
  EXPECT_FALSE(t().plan2dLevel(987654, "{}"));
  EXPECT_FALSE(t().surfacePanels(987654));
  const auto panels = t().surfacePanels(handle);
  ASSERT_TRUE(panels);
  EXPECT_TRUE(panels->contains("\"panels\"")) << panels->toStdString();

  // A file holding only a comment still opens with a valid handle, which gives a cloud that is
  // known but empty, unlike 987654.
  const int64_t empty = [&] {
    QFile f(dir.filePath("empty.xyz"));
    f.open(QIODevice::WriteOnly);
    f.write("# nothing\n");
    f.close();
    return t().openCloudFile(dir.filePath("empty.xyz"));
  }();
  ASSERT_GE(empty, 1);
  opened.push_back(empty);
  // Unknown and empty clouds share the answer −1; an output path in a folder that does not exist
  // gives −2.
  EXPECT_EQ(t().cinemaRender(987654, dir.filePath("frames.raw"), 1), -1);
  EXPECT_EQ(t().cinemaRender(empty, dir.filePath("frames.raw"), 1), -1);
  // The 800 MB of a whole render are the engine's own tests' business.
  EXPECT_EQ(t().cinemaRender(handle, dir.filePath("missing/frames.raw"), 0), -2);

  // Five points and twelve values: refused before the engine.
  std::vector<double> src(15, 1.0), dst(12, 1.0);
  EXPECT_FALSE(t().gcpAlign(handle, src, dst, false, 1, 0));
}

TEST_F(Viewing, SoftwareProjector)
{
  ASSERT_TRUE(t().projectorAvailable());
  const CloudData d = t().fillCloud(handle, 10'000);
  // Zero points give 0, which is not a usable projector; real ones start at 1.
  EXPECT_EQ(t().projCreate(d.positions.data(), d.colors.data(), 0), 0);
  const int64_t proj = t().projCreate(d.positions.data(), d.colors.data(), d.count);
  ASSERT_GE(proj, 1);
  // Null stands for each of the three optional arrays; the checks below still expect every clearly
  // visible point to be drawn.
  t().projSetAlive(proj, nullptr);
  t().projSetIntensity(proj, nullptr);
  t().projSetOpacity(proj, nullptr);
  const std::vector<double> vp = viewProj();
  // Two floats per point, with room for the whole cloud, since up to d.count positions may be
  // written.
  std::vector<float> xy(size_t(2 * d.count), -1.f);
  int32_t counts[1] = {0};
  double sums[3] = {0, 0, 0};
  const int64_t drawn = t().projFrame(proj, vp.data(), float(W), float(H), 1, 0, 0, 0, 0, 0, 0, 1, 0, xy.data(),
                                      counts, sums, 1);
  t().projFree(proj);
  int64_t visible = 0;
  std::vector<Screen> screens;
  for (const P& p : pts) {
    screens.push_back(project(p));
    const Screen& s = screens.back();
    // The half-pixel margin leaves out points on the border, where rounding may decide either way:
    // x = 0 at z = 0 lands exactly on sx = 0. That is why drawn is checked between two bounds and
    // not for equality.
    visible += s.inFront && s.sx > 0.5 && s.sx < W - 0.5 && s.sy > 0.5 && s.sy < H - 0.5;
  }
  // Every point well inside the view is drawn, at its own place on screen.
  EXPECT_GE(drawn, visible);
  EXPECT_LE(drawn, d.count);
  EXPECT_EQ(counts[0], drawn);
  for (int64_t i = 0; i < drawn; ++i) {
    const float sx = xy[size_t(2 * i)], sy = xy[size_t(2 * i + 1)];
    // The drawn positions are matched against any projected point, so their order is not assumed.
    EXPECT_TRUE(std::any_of(screens.begin(), screens.end(), [&](const Screen& s) {
      return s.inFront && std::abs(s.sx - sx) < 1e-2 && std::abs(s.sy - sy) < 1e-2;
    })) << sx << " " << sy;
  }
}

TEST_F(Viewing, LightSplatReadByOpen3d)
{
  const QString path = dir.filePath("light.ply");
  // The limit of 100000 is well above the grid's 1200 points. The returned number is the count of
  // points written, which Open3D must find again in the file.
  const int64_t written = t().saveSplatLight(handle, path, 100000);
  ASSERT_GT(written, 0);
  const auto run = quarlis::testing::runPython(
      "import open3d as o3d, sys\n"
      "pc = o3d.io.read_point_cloud(sys.argv[1])\n"
      "print(len(pc.points))\n",
      {path.toStdString()}, "python3-open3d");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(std::stoll(run.out), written);
  EXPECT_EQ(t().saveSplatLight(987654, dir.filePath("x.ply"), 10), -1);
}

TEST_F(Viewing, CloudFilesOpenForTheViewer)
{
  Prefs::setValue("useGpu", false);
  struct File {
    const char* name;
    // Returns a value above 0 on success, the convention of the engine's save functions, so one
    // check in the loop serves every format.
    std::function<int64_t(const QString&)> write;
  };
  const File files[] = {
      {"c.ply", [&](const QString& p) { return t().saveCloud(handle, p, 1); }},
      {"c.xyz", [&](const QString& p) { return t().saveCloud(handle, p, 0); }},
      {"c.e57", [&](const QString& p) { return t().saveCloud(handle, p, 2); }},
      {"c.las", [&](const QString& p) { return t().saveLas(handle, p, 0); }},
      {"open3d.ply",
       [&](const QString& p) {
         // With 'ij' indexing over k, j, i, ravel lists the points in the same order as
         // gridPoints.
         const auto run = quarlis::testing::runPython(
             "import numpy as np, open3d as o3d, sys\n"
             "k, j, i = np.meshgrid(np.arange(6), np.arange(10), np.arange(20), indexing='ij')\n"
             "xyz = np.stack([i.ravel(), j.ravel(), 0.75 * k.ravel()], axis=1).astype(np.float64)\n"
             "pc = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(xyz))\n"
             "pc.colors = o3d.utility.Vector3dVector(np.tile([0.8, 0.4, 0.2], (len(xyz), 1)))\n"
             "assert o3d.io.write_point_cloud(sys.argv[1], pc)\n",
             {p.toStdString()}, "python3-open3d");
         EXPECT_EQ(run.exitCode, 0) << run.err;
         // The exit code is turned round to fit the convention: 0 becomes 1, anything else −1.
         return int64_t(run.exitCode == 0 ? 1 : -1);
       }},
  };
  AppModel model;
  ASSERT_FALSE(model.engineError);
  for (const File& f : files) {
    SCOPED_TRACE(f.name);
    const QString path = dir.filePath(f.name);
    ASSERT_GT(f.write(path), 0);
    auto future = model.loadCloud(path);
    // Loading runs in the background, so its result is read only once the future has finished.
    ASSERT_TRUE(waitFor([&] { return future.isFinished(); }, 30000));
    const std::optional<LoadedCloud> loaded = future.result();
    ASSERT_TRUE(loaded);
    ASSERT_GE(loaded->handle, 1);
    // The loaded cloud belongs to the test from here on; recording its handle lets TearDown close
    // it.
    opened.push_back(loaded->handle);
    EXPECT_EQ(loaded->data.count, int64_t(pts.size()));
    // Extents are compared rather than absolute bounds, so a shifted origin would pass: 19 and 9
    // are the index spans, and 3.75 is five steps of 0.75.
    EXPECT_NEAR(loaded->data.max[0] - loaded->data.min[0], 19, 1e-3);
    EXPECT_NEAR(loaded->data.max[1] - loaded->data.min[1], 9, 1e-3);
    EXPECT_NEAR(loaded->data.max[2] - loaded->data.min[2], 3.75, 1e-3);
  }

  // A file the engine rejects: no handle, nothing to draw.
  QFile bad(dir.filePath("bad.e57"));
  ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
  bad.write("not an e57 file");
  bad.close();
  auto rejected = model.loadCloud(dir.filePath("bad.e57"));
  ASSERT_TRUE(waitFor([&] { return rejected.isFinished(); }, 30000));
  const std::optional<LoadedCloud> result = rejected.result();
  // A rejected file still yields a LoadedCloud; the failure shows in its handle being below 1, not
  // in an empty optional.
  ASSERT_TRUE(result);
  const LoadedCloud& none = *result;
  EXPECT_LT(none.handle, 1);
  EXPECT_EQ(none.data.count, 0);
  EXPECT_TRUE(none.data.positions.empty());
  // With no points the bounds must be plain zeros, not leftover extremes from a search for minimum
  // and maximum.
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(none.data.min[k], 0.0);
    EXPECT_EQ(none.data.max[k], 0.0);
  }
  Prefs::remove("useGpu");
}

}  // namespace
}  // namespace quarlis::app
