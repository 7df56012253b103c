#include "app/viewer/cloud_painter.h"

#include "app/viewer/disc_raster.h"

#include <QDir>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include "testing/build_paths.h"

namespace quarlis::app {
namespace {

std::shared_ptr<CloudData> makeCloud(const std::vector<std::array<float, 3>>& pts,
                                     const std::vector<std::array<uint8_t, 3>>& rgb = {})
{
  auto d = std::make_shared<CloudData>();
  d->count = int64_t(pts.size());
  for (size_t i = 0; i < pts.size(); ++i) {
    d->positions.insert(d->positions.end(), pts[i].begin(), pts[i].end());
    if (!rgb.empty()) d->colors.insert(d->colors.end(), rgb[i].begin(), rgb[i].end());
  }
  for (int a = 0; a < 3; ++a) {
    d->min[a] = 1e30, d->max[a] = -1e30;
    for (const auto& p : pts) d->min[a] = std::min<double>(d->min[a], p[a]), d->max[a] = std::max<double>(d->max[a], p[a]);
  }
  return d;
}

QImage canvas(int w, int h) { return QImage(w, h, QImage::Format_ARGB32_Premultiplied); }

// Front view along -y from (0, 10, 0), 90 degrees: a point (x, y, z) is at
// depth 10 - y and screen x = (-x / depth + 1) * 50 on a 100-pixel canvas.
OrbitCamera frontCamera()
{
  OrbitCamera c;
  c.yaw = 0, c.pitch = 0, c.fov = std::numbers::pi / 2;
  return c;
}

// A box room 6 x 4 x 2.5 m: coloured walls, a grey floor, intensity by height.
std::shared_ptr<CloudData> room(int n)
{
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(0, 1);
  auto d = std::make_shared<CloudData>();
  d->intensity.emplace();
  for (int i = 0; i < n; ++i) {
    float x = u(rng) * 6, y = u(rng) * 4, z = u(rng) * 2.5f;
    std::array<uint8_t, 3> c{170, 170, 165};
    switch (i % 5) {
      case 0: z = 0; c = {120, 115, 110}; break;
      case 1: x = 0; c = {200, 90, 70}; break;
      case 2: x = 6; c = {80, 160, 200}; break;
      case 3: y = 4; c = {220, 200, 120}; break;
      default: y = 0; c = {120, 200, 110}; break;
    }
    d->positions.insert(d->positions.end(), {x, y, z});
    d->colors.insert(d->colors.end(), c.begin(), c.end());
    d->intensity->push_back(uint8_t(40 + z * 80));
  }
  d->count = n;
  d->max[0] = 6, d->max[1] = 4, d->max[2] = 2.5;
  return d;
}

void save(const QImage& image, const QString& name)
{
  const QString dir = QString::fromStdString(quarlis::testing::binaryPath("screenshots"));
  QDir().mkpath(dir);
  EXPECT_TRUE(image.save(dir + "/" + name + ".png"));
}

TEST(CloudPainter, ColourRamps)
{
  struct Case {
    double x;
    std::array<int, 3> rgb;
  } cases[] = {{0, {34, 23, 27}}, {0.5, {148, 250, 80}}, {1, {144, 12, 0}}, {-1, {34, 23, 27}}, {2, {144, 12, 0}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(CloudPainter::turbo(c.x), c.rgb);
  }
  OrbitCamera cam;
  auto d = makeCloud({{0, 0, 0}});
  CloudPainter xray(nullptr, cam, d, ColorMode::xray, 1, 1, false);
  EXPECT_EQ(xray.bandColor(13), qRgb(159, 159, 159));
  EXPECT_EQ(xray.bandColor(0), qRgb(15, 15, 15));
  CloudPainter mono(nullptr, cam, d, ColorMode::mono, 1, 1, false);
  EXPECT_EQ(mono.bandColor(5), 0xFF22D3EEu);
  EXPECT_EQ(CloudPainter::lenSqrt(4), 2);
  EXPECT_EQ(CloudPainter::lenSqrt(-1), 0);
}

TEST(CloudPainter, BudgetStrideAndDepthSamples)
{
  std::vector<std::array<float, 3>> pts(1'000'000, {0, 0, 0});
  auto big = makeCloud(pts);
  OrbitCamera cam = frontCamera();
  struct Case {
    int64_t budget;
    int64_t stride, kept;
  } cases[] = {{90'000, 12, 83'334}, {0, 1, 1'000'000}, {2'000'000, 1, 1'000'000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.budget);
    CloudPainter::Options o;
    o.budget = c.budget;
    CloudPainter p(nullptr, cam, big, ColorMode::mono, 1, 1, false, o);
    EXPECT_EQ(p.frameStride(), c.stride);
    EXPECT_EQ(p.project(QSize(100, 100)).kept, c.kept);
  }

  // 50 points give 17 samples: the default thresholds stay.
  std::vector<std::array<float, 3>> fifty;
  for (int i = 0; i < 50; ++i) fifty.push_back({0, float(i) * 0.1f, 0});
  CloudPainter few(nullptr, cam, makeCloud(fifty), ColorMode::height, 1, 1, true);
  EXPECT_EQ(few.depthThresholds(), (std::array<double, 3>{2, 4.5, 9}));
  // 400 points at depths 1..400 m: the quartiles of every third one.
  std::vector<std::array<float, 3>> line;
  for (int i = 0; i < 400; ++i) line.push_back({0, 10.0f - float(i + 1), 0});
  CloudPainter many(nullptr, cam, makeCloud(line), ColorMode::height, 1, 1, true);
  auto t = many.depthThresholds();
  EXPECT_NEAR(t[0], 1 + 3 * 33, 1e-4);  // 134 samples: 1, 4, 7, ...
  EXPECT_NEAR(t[1], 1 + 3 * 67, 1e-4);
  EXPECT_NEAR(t[2], 1 + 3 * 100, 1e-4);
  OrbitCamera walker = cam;
  walker.walk = true;
  CloudPainter walking(nullptr, walker, makeCloud(line), ColorMode::height, 1, 1, true);
  EXPECT_EQ(walking.depthThresholds(), (std::array<double, 3>{2, 4.5, 9}));
  EXPECT_TRUE(walking.depthClasses());
  EXPECT_EQ(walking.bucketCount(), 112);
}

TEST(CloudPainter, MarginAndNearPlane)
{
  OrbitCamera cam = frontCamera();
  struct Case {
    const char* name;
    std::array<float, 3> p;
    bool kept;
  } cases[] = {
      {"right edge + 50", {-4, 8, 0}, true},
      {"right edge + 50.1", {-4.004f, 8, 0}, false},
      {"left edge - 50", {4, 8, 0}, true},
      {"centre", {0, 8, 0}, true},
      {"behind", {0, 11, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CloudPainter p(nullptr, cam, makeCloud({c.p}), ColorMode::mono, 1, 1, false);
    EXPECT_EQ(p.project(QSize(100, 100)).kept, c.kept ? 1 : 0);
  }
  // The eye 1e-5 m in front of the target: a point at the target is at w = 1e-5.
  OrbitCamera close = frontCamera();
  close.distance = 1e-5;
  CloudPainter at(nullptr, close, makeCloud({{0, 0, 0}}), ColorMode::mono, 1, 1, false);
  EXPECT_EQ(at.project(QSize(100, 100)).kept, 0);
  CloudPainter past(nullptr, close, makeCloud({{0, -1e-6f, 0}}), ColorMode::mono, 1, 1, false);
  EXPECT_EQ(past.project(QSize(100, 100)).kept, 1);
}

TEST(CloudPainter, PixelsOfTheModes)
{
  OrbitCamera cam = frontCamera();
  // xray without intensity: key 13, grey 159, black background.
  {
    CloudPainter p(nullptr, cam, makeCloud({{0, 8, 0}}), ColorMode::xray, 10, 1, false);
    QImage img = canvas(100, 100);
    EXPECT_EQ(p.paintImpl(img), 1);
    EXPECT_EQ(img.pixel(50, 50), qRgb(159, 159, 159));
    EXPECT_EQ(img.pixel(2, 2), qRgb(0, 0, 0));
    EXPECT_EQ(img.pixel(50, 44), qRgb(0, 0, 0));  // outside the 10-pixel disc
    QRgb edge = img.pixel(53, 46);  // its centre 4.95 px from the point: half covered
    EXPECT_GT(qRed(edge), 40);
    EXPECT_LT(qRed(edge), 120);
  }
  // height: zmin gets key 0, the top key 27; a flat cloud key 0.
  {
    QImage img = canvas(100, 100);
    auto lo = CloudPainter::turbo(0), hi = CloudPainter::turbo(1);
    CloudPainter inside(nullptr, cam, makeCloud({{0.5f, 8, -0.5f}, {-0.5f, 8, 0.5f}}), ColorMode::height, 6, 1,
                        false);
    inside.paintImpl(img);
    EXPECT_EQ(img.pixel(37, 62), qRgb(lo[0], lo[1], lo[2]));
    EXPECT_EQ(img.pixel(62, 37), qRgb(hi[0], hi[1], hi[2]));
    CloudPainter flat(nullptr, cam, makeCloud({{0.5f, 8, 0}, {-0.5f, 8, 0}}), ColorMode::height, 6, 1, false);
    flat.paintImpl(img);
    EXPECT_EQ(img.pixel(37, 50), qRgb(lo[0], lo[1], lo[2]));
    EXPECT_EQ(img.pixel(62, 50), qRgb(lo[0], lo[1], lo[2]));
  }
  // file: two points of one 3-bit cell are drawn in their mean colour; a
  // short colour list reads no further than its end.
  {
    auto d = makeCloud({{0, 8, 0}, {0, 8, 0}}, {{0, 0, 0}, {30, 30, 30}});
    CloudPainter p(nullptr, cam, d, ColorMode::file, 6, 1, false);
    QImage img = canvas(100, 100);
    p.paintImpl(img);
    EXPECT_EQ(img.pixel(50, 50), qRgb(15, 15, 15));
    auto shortList = makeCloud({{0, 8, 0}});
    shortList->colors = {1, 2};
    CloudPainter q(nullptr, cam, shortList, ColorMode::file, 6, 1, false);
    q.paintImpl(img);
    EXPECT_EQ(img.pixel(50, 50), qRgb(200, 200, 210));
  }
}

TEST(CloudPainter, PanelsAndBricks)
{
  const std::array<QPointF, 4> big{QPointF(0, 100), QPointF(100, 100), QPointF(100, 0), QPointF(0, 0)};
  struct Case {
    const char* name;
    float z0, z2;
    std::array<QPointF, 4> screen;
    int bed, head;
  } cases[] = {
      // Bed joints at 0 (its foot), 0.25, 0.5, 0.75; 4 courses of 2 head joints (at 0.5, 1.0, then 0.25, 0.75).
      {"one metre wall", 0, 1, big, 4, 8},
      {"short wall between joints", 0.05f, 0.15f, big, 0, 2},
      {"edge-on wall", 0, 1, {QPointF(10, 50), QPointF(11, 51), QPointF(11, 46), QPointF(10, 45)}, 0, 0},
      {"too low", 0, 0.01f, big, 0, 0},
      // Not finite, or so far up that a quarter metre no longer moves the height: no joint, and an end.
      {"top not finite", 0, std::numeric_limits<float>::infinity(), big, 0, 0},
      {"foot not a number", std::nanf(""), 1, big, 0, 0},
      {"far up", 1e17f, 1e17f + 1e11f, big, 0, 0},
      {"a kilometre high", 0, 1000, big, 4000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 1 m along x from x = 0.1 so that joints are not on the panel's ends.
    float panel[13] = {1, 0.1f, 0, c.z0, 1.1f, 0, c.z0, 1.1f, 0, c.z2, 0.1f, 0, c.z2};
    auto lines = CloudPainter::brickLines(panel, c.screen);
    int bed = 0, head = 0;
    for (const QLineF& l : lines) (std::abs(l.dy()) < 1e-9 ? bed : head)++;
    EXPECT_EQ(bed, c.bed);
    if (c.bed < 4000) {
      EXPECT_EQ(head, c.head);
    }
  }
  // A corner on screen that is not a number: no joint.
  float panel[13] = {1, 0.1f, 0, 0, 1.1f, 0, 0, 1.1f, 0, 1, 0.1f, 0, 1};
  std::array<QPointF, 4> lost = big;
  lost[2] = QPointF(std::nan(""), 0);
  EXPECT_TRUE(CloudPainter::brickLines(panel, lost).empty());
  panel[7] = std::numeric_limits<float>::infinity();
  EXPECT_FALSE(CloudPainter::finitePanel(panel));
}

// The painter's own path and the engine's projector on one cloud and camera.
TEST(CloudPainter, AgreesWithTheEngineProjector)
{
  auto d = room(60'000);
  OrbitCamera cam;
  cam.frame({0, 0, 0}, {6, 4, 2.5});
  auto mask = std::make_shared<std::vector<uint8_t>>(d->count, 1);
  for (int64_t i = 0; i < d->count; i += 7) (*mask)[i] = 0;
  d->opacity.emplace(d->count, 1.0f);
  for (int64_t i = 0; i < d->count; i += 5) (*d->opacity)[i] = 0.1f;
  auto proj = NativeProjector::create(*d, ProjectorCalls::talvex());
  ASSERT_TRUE(proj);
  proj->setAlive(mask);
  const QSize size(320, 200);
  struct Case {
    ColorMode mode;
    bool surfaces, walk;
    double cut;
  } cases[] = {
      {ColorMode::height, false, false, 0}, {ColorMode::file, false, false, 0},  {ColorMode::mono, true, false, 0},
      {ColorMode::xray, false, false, 0.5}, {ColorMode::file, true, false, 0.5}, {ColorMode::height, true, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(toString(c.mode).toStdString() + (c.surfaces ? " classes" : "") + (c.cut > 0 ? " cut" : ""));
    OrbitCamera camera = cam;
    if (c.walk) {
      camera.enterWalk({3, 2, 1.6});
    }
    CloudPainter::Options o;
    o.splatCull = c.cut;
    CloudPainter ours(mask, camera, d, c.mode, 2, 1, c.surfaces, o);
    o.native = proj.get();
    CloudPainter engine(mask, camera, d, c.mode, 2, 1, c.surfaces, o);
    auto b = ours.project(size);
    QImage a = canvas(size.width(), size.height()), e = canvas(size.width(), size.height());
    EXPECT_EQ(ours.paintImpl(a), b.kept);
    ASSERT_EQ(engine.paintImpl(e), b.kept);
    const int nb = ours.bucketCount();
    int64_t at = 0;
    float worst = 0;
    for (int k = 0; k < nb; ++k) {
      ASSERT_EQ(proj->counts()[k], b.counts[k]) << "bucket " << k;
      if (c.mode == ColorMode::file) {
        for (int ch = 0; ch < 3; ++ch) EXPECT_EQ(proj->sums()[3 * k + ch], b.sums[3 * k + ch]);
      }
      for (int64_t i = 2 * at; i < 2 * (at + b.counts[k]); ++i)
        worst = std::max(worst, std::abs(proj->xy()[i] - b.xy[i]) / std::max(1.0f, std::abs(b.xy[i])));
      at += b.counts[k];
    }
    EXPECT_LT(worst, 1e-5f);
    int differing = 0;
    for (int y = 0; y < a.height(); ++y)
      for (int x = 0; x < a.width(); ++x) differing += a.pixel(x, y) != e.pixel(x, y);
    EXPECT_LE(differing, 5);
  }
}

TEST(CloudPainter, Screenshots)
{
  auto d = room(400'000);
  OrbitCamera cam;
  cam.frame({0, 0, 0}, {6, 4, 2.5});
  cam.distance *= 0.8;
  const ColorMode modes[] = {ColorMode::height, ColorMode::file, ColorMode::mono, ColorMode::xray};
  for (ColorMode m : modes) {
    CloudPainter p(nullptr, cam, d, m, 1.5, 1, false);
    QImage img = canvas(960, 600);
    EXPECT_GT(p.paintImpl(img), 0);
    save(img, "viewer_cpu_" + toString(m).mid(10));
  }
  OrbitCamera walker = cam;
  walker.enterWalk({1, 2, 1.6});
  walker.yaw = -std::numbers::pi / 2;  // looking along +x
  CloudPainter walk(nullptr, walker, d, ColorMode::file, 1.2, 1, true);
  QImage img = canvas(960, 600);
  EXPECT_GT(walk.paintImpl(img), 0);
  save(img, "viewer_cpu_walk_surfaces");

  // Panels: floor, two brick walls, one ceiling-like translucent panel.
  auto panels = std::make_shared<std::vector<float>>(std::vector<float>{
      0, 0, 0, 0, 6, 0, 0, 6, 4, 0, 0, 4, 0,
      1, 0, 4, 0, 6, 4, 0, 6, 4, 2.5f, 0, 4, 2.5f,
      1, 0, 0, 0, 0, 4, 0, 0, 4, 2.5f, 0, 0, 2.5f,
      2, 6, 0, 0, 6, 4, 0, 6, 4, 2.5f, 6, 0, 2.5f,
  });
  CloudPainter::Options o;
  o.panels = panels;
  CloudPainter withPanels(nullptr, cam, d, ColorMode::height, 1, 1, false, o);
  QImage pi = canvas(960, 600);
  withPanels.paintImpl(pi);
  save(pi, "viewer_cpu_panels_bricks");
  o.showMain = false;
  CloudPainter panelsOnly(nullptr, cam, d, ColorMode::height, 1, 1, false, o);
  QImage po = canvas(960, 600);
  EXPECT_EQ(panelsOnly.paintImpl(po), 0);
  save(po, "viewer_cpu_panels_only");
}

// Under the points alone each drawing worker paints the background of its
// own rows: every row is painted once, whatever the worker count, and also
// when no point lands in the picture or none is shown (a canvas of magenta
// shows a row left out).
TEST(CloudPainter, BackgroundUnderThePointsForAnyWorkerCount)
{
  auto d = room(200'000);
  OrbitCamera cam;
  cam.frame({0, 0, 0}, {6, 4, 2.5});
  cam.distance *= 0.8;
  OrbitCamera away = cam;
  away.target = {0, 0, -1000};  // the room behind the camera
  auto paint = [&](const OrbitCamera& camera, int threads, bool showMain) {
    CloudPainter::Options o;
    o.threads = threads;
    o.showMain = showMain;
    CloudPainter p(nullptr, camera, d, ColorMode::height, 1.5, 1, false, o);
    QImage img = canvas(640, 400);
    img.fill(0xFFFF00FFu);
    p.paintImpl(img);
    return img;
  };
  const QImage background = paint(cam, 1, false);
  for (int y = 0; y < background.height(); ++y)
    ASSERT_NE(background.pixel(0, y), 0xFFFF00FFu) << "row " << y;
  const QImage one = paint(cam, 1, true);
  EXPECT_FALSE(one == background);
  for (int threads : {2, 3, 8}) {
    SCOPED_TRACE(threads);
    EXPECT_TRUE(paint(cam, threads, true) == one);
    EXPECT_TRUE(paint(away, threads, true) == background);
  }
}

TEST(CloudPainter, ShouldRepaintAndReport)
{
  OrbitCamera cam;
  auto d = makeCloud({{0, 0, 0}});
  CloudPainter a(nullptr, cam, d, ColorMode::height, 1, 1, false);
  CloudPainter same(nullptr, cam, d, ColorMode::height, 1, 1, false);
  CloudPainter gain(nullptr, cam, d, ColorMode::height, 1, 2, false);
  CloudPainter other(nullptr, cam, makeCloud({{0, 0, 0}}), ColorMode::height, 1, 1, false);
  EXPECT_FALSE(same.shouldRepaint(a));
  EXPECT_TRUE(gain.shouldRepaint(a));
  EXPECT_TRUE(other.shouldRepaint(a));
  int64_t reported = -1;
  CloudPainter::Options o;
  o.onPainted = [&](int, int64_t n) { reported = n; };
  OrbitCamera front = frontCamera();
  CloudPainter r(nullptr, front, makeCloud({{0, 8, 0}}), ColorMode::mono, 1, 1, false, o);
  QImage img = canvas(50, 50);
  r.paint(img);
  EXPECT_EQ(reported, 1);
}

}  // namespace
}  // namespace quarlis::app

namespace quarlis::app {
namespace {

// Each worker draws its own band of rows, the bands cut where they share
// the points equally: every pixel must still see the batches in their order,
// so any worker count draws the one-worker picture, discs across band edges
// and the image's edges included. A crowd of points on a few rows cuts bands
// a row or two high, which larger discs cross several at a time.
TEST(DiscRaster, WorkersDrawTheSamePicture)
{
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> ux(-6, 646), uy(-6, 486), crowd(200, 203);
  std::vector<std::vector<float>> xy(5);
  std::vector<DiscBatch> batches;
  const QRgb colours[5] = {0xFFE04040u, 0xFF40E040u, 0xFF4040E0u, 0xFFF0F0F0u, 0xFF808000u};
  const float sizes[5] = {1.0f, 2.3f, 5.0f, 11.0f, 7.5f};  // 11 is drawn exactly, not stamped
  for (int k = 0; k < 5; ++k) {
    const int n = k == 3 ? 2000 : 40'000;
    for (int i = 0; i < n; ++i) xy[k].push_back(ux(rng)), xy[k].push_back(k == 4 ? crowd(rng) : uy(rng));
    // Rows on whole and half pixels, and positions that are not numbers or far away.
    for (float y : {31.5f, 32.0f, 63.99f, 64.0f, 201.0f, 202.5f}) xy[k].push_back(100.0f + 50 * k), xy[k].push_back(y);
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    for (auto [x, y] : {std::pair{nan, 100.0f}, {100.0f, nan}, {inf, 50.0f}, {60.0f, -inf}, {3e9f, 3e9f}})
      xy[k].push_back(x), xy[k].push_back(y);
    batches.push_back({xy[k].data(), int64_t(xy[k].size() / 2), colours[k], sizes[k]});
  }
  QImage one(640, 480, QImage::Format_ARGB32_Premultiplied);
  one.fill(0xFF101010u);
  drawDiscs(one, batches, 1);
  for (int threads : {2, 3, 8, 16}) {
    SCOPED_TRACE(threads);
    QImage img(640, 480, QImage::Format_ARGB32_Premultiplied);
    img.fill(0xFF101010u);
    drawDiscs(img, batches, threads);
    EXPECT_TRUE(img == one);
  }
}

// The discs of a batch wait a few points for their rows before they are
// drawn: a batch must still draw each of its points once and in their order,
// as when each point is drawn alone, however many points it holds against
// those that wait (crowded discs, so that an order or a count that differs
// shows in the rounding of the blends). Large batches of small discs blend
// with their colour's products made once, small ones and single points
// without.
TEST(DiscRaster, ABatchDrawsItsPointsInTheirOrder)
{
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> ux(-4, 68), uy(-4, 52);
  std::vector<std::pair<float, int>> cases;
  for (float diameter : {1.5f, 2.4f, 5.1f, 11.0f})
    for (int count : {1, 15, 16, 17, 33, 200}) cases.push_back({diameter, count});
  cases.push_back({1.5f, 25000});
  cases.push_back({2.4f, 25000});
  for (auto [diameter, count] : cases) {
      SCOPED_TRACE(::testing::Message() << diameter << " x " << count);
      std::vector<float> xy;
      for (int i = 0; i < count; ++i) xy.push_back(ux(rng)), xy.push_back(uy(rng));
      QImage whole(64, 48, QImage::Format_ARGB32_Premultiplied), alone(64, 48, QImage::Format_ARGB32_Premultiplied);
      whole.fill(0xFF203040u);
      alone.fill(0xFF203040u);
      drawDiscs(whole, {{xy.data(), count, 0xFFE0A060u, diameter}}, 1);
      for (int i = 0; i < count; ++i) drawDiscs(alone, {{xy.data() + 2 * i, 1, 0xFFE0A060u, diameter}}, 1);
      EXPECT_TRUE(whole == alone);
    }
}

// A stamped disc over a picture of every shade, its centre on one of the
// stamps' 1/8-pixel positions: each pixel is (colour * a + under * (256 - a))
// / 256 channel by channel, a the pixel's coverage out of 256, across the
// rows' four-pixel steps and their ends, and for discs the image's edges cut
// (drawn clipped) or that just clear them (stamped whole).
TEST(DiscRaster, StampedDiscsBlendEachChannelByItsCoverage)
{
  const std::pair<float, float> centres[] = {
      {11 + 5.5f / 8, 12 + 2.5f / 8}, {23 + 3.5f / 8, 6 + 0.5f / 8}, {0 + 4.5f / 8, 17 + 7.5f / 8},
      {8 + 1.5f / 8, 0 + 2.5f / 8},   {15 + 6.5f / 8, 23 + 6.5f / 8}, {19 + 4.5f / 8, 4 + 3.5f / 8},
      {4 + 0.5f / 8, 19 + 0.5f / 8}};
  for (float diameter : {1.5f, 2.4f, 5.1f, 7.9f})
    for (auto [cx, cy] : centres) {
      SCOPED_TRACE(::testing::Message() << diameter << " at " << cx << ", " << cy);
      QImage img(24, 24, QImage::Format_ARGB32_Premultiplied);
      for (int y = 0; y < 24; ++y)
        for (int x = 0; x < 24; ++x)
          reinterpret_cast<QRgb*>(img.scanLine(y))[x] = qRgba(x * 11, y * 10, (x * y) % 256, 255);
      const QImage under = img;
      const std::vector<float> xy = {cx, cy};
      const QRgb colour = 0xFFC08020u;
      drawDiscs(img, {{xy.data(), 1, colour, diameter}}, 1);
      const float r = diameter / 2, reach = r + 0.5f, inner = std::max(r - 0.5f, 0.0f);
      for (int y = 0; y < 24; ++y)
        for (int x = 0; x < 24; ++x) {
          const float dx = x + 0.5f - cx, dy = y + 0.5f - cy, d2 = dx * dx + dy * dy;
          const int a = d2 >= reach * reach ? 0
                        : d2 <= inner * inner ? 256
                                              : int(std::clamp(reach - std::sqrt(d2), 0.0f, 1.0f) * 256.0f + 0.5f);
          const QRgb u = reinterpret_cast<const QRgb*>(under.constScanLine(y))[x];
          const QRgb got = reinterpret_cast<const QRgb*>(img.constScanLine(y))[x];
          for (int shift : {0, 8, 16, 24}) {
            const int want = (int((colour >> shift) & 255) * a + int((u >> shift) & 255) * (256 - a)) >> 8;
            ASSERT_EQ(int((got >> shift) & 255), want) << x << "," << y << " channel " << shift;
          }
        }
    }
}

}  // namespace
}  // namespace quarlis::app
