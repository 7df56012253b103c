// The plan editor's cloud rasters through the editor: the background switch
// (on the screen's button too), the ortho export read back by gdalinfo, and
// the sections read back by Pillow, with their names, dialogs and viewer.
#include "app/plan/plan_rasters.h"

#include "app/common/raster_image.h"
#include "app/core/loc.h"
#include "app/plan/plan_screen.h"
#include "testing/peers.h"
#include "testing/plan_export_driver.h"
#include "testing/qt/widget_test.h"

#include <QCheckBox>
#include <QDialog>
#include <QFileInfo>
#include <QTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace quarlis::app {
namespace {

using quarlis::testing::runPeer;
using quarlis::testing::runPython;
using quarlis::testing::saveScreenshot;
using quarlis::testing::waitFor;

QString T(const char* k) { return l10n::tr(QString::fromLatin1(k)); }

const char* oneLevel = R"({"version":2,"levels":[{"floor":0,"ceiling":2.5,"angle":0.2,
  "walls":[[0,0,4,0],[4,0,4,3],[4,3,0,3],[0,3,0,0]]}],"active":0})";

// A floor of 4 x 3 m every 2 cm in a colour gradient at z = 0.5, a table
// top at z = 0.9 over part of it, and a ceiling at 2.4 out of the band;
// then a wall in the plane y = 2 with a 10 cm gap around (2, 1) and one
// green point 0.24 m off the wall in that gap.
std::shared_ptr<CloudData> roomCloud()
{
  auto c = std::make_shared<CloudData>();
  const auto add = [&](float x, float y, float z, uint8_t r, uint8_t g, uint8_t b) {
    c->positions.insert(c->positions.end(), {x, y, z});
    c->colors.insert(c->colors.end(), {r, g, b});
  };
  for (int i = 0; i <= 200; ++i)
    for (int j = 0; j <= 150; ++j) {
      const float x = 0.02f * float(i), y = 0.02f * float(j);
      add(x, y, 0.5f, uint8_t(i), uint8_t(j), 90);
      if (x > 1 && x < 2 && y > 0.5f && y < 1.2f)
        add(x, y, 0.9f, 250, 250, 0);
      if ((i + j) % 7 == 0)
        add(x, y, 2.4f, 0, 0, 0);
    }
  for (int i = 0; i <= 400; ++i)
    for (int k = 0; k <= 250; ++k) {
      const float x = 0.01f * float(i), z = 0.01f * float(k);
      if (std::abs(x - 2) < 0.05f && std::abs(z - 1) < 0.05f)
        continue;
      add(x, 2.0f, z, 200, 30, 30);
    }
  add(2.0f, 2.24f, 1.0f, 0, 255, 0);
  c->count = int64_t(c->positions.size() / 3);
  c->min[2] = 0.5, c->max[2] = 2.5;
  return c;
}

// What the screen would do: record the messages, show the indicator.
struct Hooks {
  QStringList toasts, snacks;
  bool progress = false;
  PlanStateHooks make()
  {
    PlanStateHooks h;
    h.toast = [this](const QString& t) { toasts << t; };
    h.snack = [this](const QString& t) { snacks << t; };
    h.showProgress = [this](std::function<void()> painted) {
      progress = true;
      QTimer::singleShot(0, painted);
    };
    h.hideProgress = [this] { progress = false; };
    return h;
  }
};

PlanOpenArgs args(std::shared_ptr<const CloudData> cloud, std::optional<QString> planPath = {},
                  const char* json = oneLevel)
{
  PlanOpenArgs a;
  a.planJson = json;
  a.cloud = std::move(cloud);
  a.cloudName = QStringLiteral("maison.ply");
  a.planPath = std::move(planPath);
  return a;
}

// The editor on a plan file in the "Point clouds" folder of a project in `dir`.
std::unique_ptr<PlanState> inProject(const QTemporaryDir& dir, std::shared_ptr<const CloudData> cloud, Hooks& hooks,
                                     const char* json)
{
  const QString clouds = dir.filePath(QStringLiteral("Point clouds"));
  QDir().mkpath(clouds);
  return PlanState::open(args(std::move(cloud), clouds + QStringLiteral("/maison.plan"), json), hooks.make());
}

// The raster the editor should show or write now.
RasterRecord expectedOrtho(const PlanState& st, const CloudData& cloud, int maxPx)
{
  OrthoRequest q;
  q.pos.assign(cloud.positions.begin(), cloud.positions.end());
  q.col.assign(cloud.colors.begin(), cloud.colors.end());
  q.count = cloud.count;
  q.angle = st.data().angle;
  q.theta = st.underlayRotation();
  q.cx = st.underlayPivot().x();
  q.cy = st.underlayPivot().y();
  std::tie(q.zLo, q.zHi) = orthoBand(st.data().floor, st.data().ceiling);
  q.maxPx = maxPx;
  return orthoRaster(q);
}

void expectImageIs(const QImage& image, const RasterRecord& r)
{
  ASSERT_EQ(image.width(), r.w);
  ASSERT_EQ(image.height(), r.h);
  const QImage rgba = image.convertToFormat(QImage::Format_RGBA8888);
  for (int y = 0; y < r.h; ++y)
    ASSERT_EQ(0, std::memcmp(rgba.constScanLine(y), &r.rgba[size_t(4) * size_t(y) * size_t(r.w)], size_t(4 * r.w)))
        << "row " << y;
}

TEST(PlanRasters, BackgroundSwitch)
{
  const auto cloud = roomCloud();
  auto services = std::make_shared<PlanRasterServices>();
  std::unique_ptr<PlanScreen> screen(PlanScreen::open(args(cloud), services));
  ASSERT_TRUE(screen);
  screen->resize(1200, 800);
  screen->show();
  PlanState& st = screen->state();
  auto* button = screen->findChild<QPushButton*>(QStringLiteral("planBackground"));
  auto* points = screen->findChild<QPushButton*>(QStringLiteral("planPoints"));
  ASSERT_TRUE(button && points);
  const auto press = [&](QPushButton* b) {
    screen->refresh();
    ASSERT_TRUE(b->isVisible() && b->isEnabled());
    QTest::mouseClick(b, Qt::LeftButton);
  };
  const auto mode = [&] {
    return st.display.orthoMode ? "ortho" : st.display.showPoints ? "points" : "off";
  };
  EXPECT_STREQ(mode(), "points");

  // points -> ortho: computed in the background; a second press meanwhile is ignored.
  press(button);
  EXPECT_TRUE(st.display.orthoBusy);
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_STREQ(mode(), "points");
  ASSERT_TRUE(waitFor([&] { return !st.display.orthoBusy; }, 20000));
  EXPECT_STREQ(mode(), "ortho");
  ASSERT_TRUE(st.display.orthoImage && st.display.orthoRect);
  const RasterRecord want = expectedOrtho(st, *cloud, 2200);
  expectImageIs(*st.display.orthoImage, want);
  EXPECT_DOUBLE_EQ(st.display.orthoRect->left, want.minX);
  EXPECT_DOUBLE_EQ(st.display.orthoRect->bottom, want.maxY);
  EXPECT_NEAR(st.display.orthoRect->right, want.minX + want.w * want.gsd, 1e-12);
  EXPECT_NEAR(st.display.orthoRect->top, want.maxY - want.h * want.gsd, 1e-12);
  screen->refresh();
  EXPECT_EQ(button->text(), T("plan_bg_ortho"));
  EXPECT_TRUE(points->isVisible());
  saveScreenshot(screen.get(), QStringLiteral("plan_background_ortho"));

  // ortho -> off -> points -> ortho again from the cache.
  press(button);
  EXPECT_STREQ(mode(), "off");
  screen->refresh();
  EXPECT_EQ(button->text(), T("plan_cloud"));
  EXPECT_FALSE(points->isVisible());
  press(button);
  EXPECT_STREQ(mode(), "points");
  press(button);
  EXPECT_STREQ(mode(), "ortho");
  EXPECT_FALSE(st.display.orthoBusy);
  // The second button goes back to the points and keeps the image.
  press(points);
  EXPECT_STREQ(mode(), "points");
  EXPECT_TRUE(st.display.orthoImage);
  press(button);
  EXPECT_STREQ(mode(), "ortho");

  // Turning the cloud falls back to points; the next press computes the
  // turned raster, which lies on the turned underlay.
  st.rotateCloudBy(0.3);
  EXPECT_STREQ(mode(), "points");
  EXPECT_FALSE(st.display.orthoImage);
  press(button);
  ASSERT_TRUE(waitFor([&] { return !st.display.orthoBusy; }, 20000));
  EXPECT_STREQ(mode(), "ortho");
  const RasterRecord turned = expectedOrtho(st, *cloud, 2200);
  EXPECT_NE(turned.w, want.w);
  expectImageIs(*st.display.orthoImage, turned);
  const auto& u = *st.underlay();
  size_t inside = 0;
  for (size_t i = 0; i + 1 < u.size(); i += 2)
    inside += u[i] >= turned.minX - 1e-4 && u[i] <= turned.minX + turned.w * turned.gsd + 1e-4 &&
              u[i + 1] <= turned.maxY + 1e-4 && u[i + 1] >= turned.maxY - turned.h * turned.gsd - 1e-4;
  EXPECT_EQ(inside, u.size() / 2);
  saveScreenshot(screen.get(), QStringLiteral("plan_background_ortho_turned"));

  // Committing an erase outline falls back to points too.
  st.commitCloudErase({{0.2, 0.2}, {0.8, 0.2}, {0.8, 0.8}});
  EXPECT_STREQ(mode(), "points");
  EXPECT_FALSE(st.display.orthoImage);

  // A turn while the raster is computed: the stale image is not shown.
  press(button);
  ASSERT_TRUE(st.display.orthoBusy);
  st.rotateCloudBy(0.1);
  ASSERT_TRUE(waitFor([&] { return !st.display.orthoBusy; }, 20000));
  EXPECT_STREQ(mode(), "points");
  EXPECT_FALSE(st.display.orthoImage);

  // The screen closed during the computation: nothing is shown, nothing breaks.
  press(button);
  ASSERT_TRUE(st.display.orthoBusy);
  screen.reset();
  QTest::qWait(300);
}

TEST(PlanRasters, BackgroundOfAnEmptyBand)
{
  // Every point above the band: the switch stays on points, without a message.
  auto cloud = std::make_shared<CloudData>();
  for (int i = 0; i < 1000; ++i) {
    cloud->positions.insert(cloud->positions.end(), {float(i % 40) * 0.1f, float(i / 40) * 0.1f, 2.45f});
    cloud->colors.insert(cloud->colors.end(), {1, 2, 3});
  }
  cloud->count = 1000;
  Hooks hooks;
  auto st = PlanState::open(args(cloud), hooks.make());
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->underlay());
  cycleBackground(*st);
  ASSERT_TRUE(waitFor([&] { return !st->display.orthoBusy; }));
  EXPECT_FALSE(st->display.orthoMode);
  EXPECT_TRUE(st->display.showPoints);
  EXPECT_FALSE(st->display.orthoImage);
  EXPECT_TRUE(hooks.snacks.isEmpty());
  // The ortho export says so and writes nothing.
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("x-plan.png"));
  QStringList failed;
  exportOrtho(*st, {[&] { return std::optional<QString>(path); }, {}, [&](const QString& t) { failed << t; }, {}});
  ASSERT_TRUE(waitFor([&] { return !failed.isEmpty(); }));
  EXPECT_EQ(failed, QStringList{QStringLiteral("Ortho : empty")});
  EXPECT_TRUE(QDir(dir.path()).entryList(QDir::Files).isEmpty());
  EXPECT_FALSE(hooks.progress);
}

TEST(PlanRasters, OrthoExportReadByGdal)
{
  const auto cloud = roomCloud();
  QTemporaryDir dir;
  Hooks hooks;
  auto st = inProject(dir, cloud, hooks, oneLevel);
  ASSERT_TRUE(st);
  st->rotateCloudBy(-0.15);
  const RasterRecord want = expectedOrtho(*st, *cloud, 4000);
  ASSERT_FALSE(want.empty());

  struct Case {
    const char* name;
    QString chosen, image, world;
  };
  const QString plans = *st->exportDir();
  QDir().mkpath(plans);
  const Case cases[] = {
      {"automatic path", plans + "/maison-plan.png", plans + "/maison-ortho.png", plans + "/maison-ortho.pgw"},
      {"chosen plan-plan.png", dir.filePath("plan-plan.png"), dir.filePath("plan-ortho.png"),
       dir.filePath("plan-ortho.pgw")},
      {"upper-case extension", dir.filePath("Vue.PNG"), dir.filePath("Vue.PNG"), dir.filePath("Vue.pgw")},
      {"another extension", dir.filePath("vue.img"), dir.filePath("vue.img"), dir.filePath("vue.img.pgw")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QStringList exported, failed;
    hooks.toasts.clear();
    exportOrtho(*st, {[&] { return std::optional<QString>(c.chosen); }, [&](const QString& p) { exported << p; },
                      [&](const QString& t) { failed << t; }, {}});
    ASSERT_TRUE(waitFor([&] { return !exported.isEmpty() || !failed.isEmpty(); }, 30000));
    EXPECT_TRUE(failed.isEmpty()) << failed.join(' ').toStdString();
    EXPECT_EQ(exported, QStringList{c.image});
    EXPECT_FALSE(hooks.progress);
    EXPECT_EQ(hooks.toasts, QStringList{QStringLiteral("Ortho %1×%2 px · 4 mm/px").arg(want.w).arg(want.h)});
    QFile world(c.world);
    ASSERT_TRUE(world.open(QIODevice::ReadOnly));
    EXPECT_EQ(world.readAll().toStdString(), worldFileText(want.gsd, want.minX + want.gsd / 2, want.maxY - want.gsd / 2));
    if (!c.image.endsWith(QStringLiteral(".png")))
      continue;
    // GDAL reads the PNG with its world file.
    const auto info = runPeer({"gdalinfo", "-json", c.image.toStdString()}, "gdal-bin");
    ASSERT_EQ(info.exitCode, 0) << info.err;
    const QJsonObject j = QJsonDocument::fromJson(QByteArray::fromStdString(info.out)).object();
    EXPECT_EQ(j["size"].toArray()[0].toInt(), want.w);
    EXPECT_EQ(j["size"].toArray()[1].toInt(), want.h);
    const QJsonArray bands = j["bands"].toArray();
    ASSERT_EQ(bands.size(), 4);
    EXPECT_EQ(bands[3].toObject()["colorInterpretation"].toString(), QStringLiteral("Alpha"));
    const QJsonArray gt = j["geoTransform"].toArray();
    ASSERT_EQ(gt.size(), 6);
    EXPECT_NEAR(gt[0].toDouble(), want.minX, 1e-6);
    EXPECT_NEAR(gt[1].toDouble(), want.gsd, 1e-9);
    EXPECT_EQ(gt[2].toDouble(), 0);
    EXPECT_NEAR(gt[3].toDouble(), want.maxY, 1e-6);
    EXPECT_EQ(gt[4].toDouble(), 0);
    EXPECT_NEAR(gt[5].toDouble(), -want.gsd, 1e-9);
    // The pixels are the raster's.
    const QImage back(c.image, "PNG");
    expectImageIs(back, want);
  }

  // A folder that does not exist: the system's reason after "Ortho : ".
  QStringList failed;
  exportOrtho(*st, {[&] { return std::optional<QString>(dir.filePath("none/x.png")); }, {},
                    [&](const QString& t) { failed << t; }, {}});
  ASSERT_TRUE(waitFor([&] { return !failed.isEmpty(); }, 30000));
  EXPECT_TRUE(failed[0].startsWith(QStringLiteral("Ortho : "))) << failed[0].toStdString();
  EXPECT_GT(failed[0].size(), 8);
  // A cancelled dialog: nothing at all.
  int asked = 0;
  exportOrtho(*st, {[&] {
                      ++asked;
                      return std::optional<QString>();
                    },
                    {}, [&](const QString& t) { failed << t; }, {}});
  QTest::qWait(50);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(failed.size(), 1);
  EXPECT_FALSE(hooks.progress);

  // The editor closed while the export runs: the file is still written, nothing is said.
  const QString late = dir.filePath("late-plan.png");
  QStringList exported;
  std::weak_ptr<void> job;
  {
    auto held = std::make_shared<int>(0);
    job = held;
    exportOrtho(*st, {[&] { return std::optional<QString>(late); }, [&](const QString& p) { exported << p; }, {}, held});
  }
  st.reset();
  EXPECT_TRUE(waitFor([&] { return QFileInfo::exists(dir.filePath("late-ortho.pgw")); }, 30000));
  EXPECT_TRUE(QFileInfo::exists(dir.filePath("late-ortho.png")));
  EXPECT_TRUE(waitFor([&] { return job.expired(); }));
  EXPECT_TRUE(exported.isEmpty());
}

struct SectionRun {
  QStringList exported, failed, headers, saveAsked;
  std::vector<QImage> shown;
  SectionChoice choice;
  bool cancel = false;
  QString saveAnswer;
  PlanSectionSeams seams()
  {
    PlanSectionSeams s;
    s.ask = [this](QWidget*, std::function<void(std::optional<SectionChoice>)> answer) {
      answer(cancel ? std::nullopt : std::optional<SectionChoice>(choice));
    };
    s.saveFile = [this](QWidget*, const QString& title, const QString& suggested) {
      saveAsked << title + '|' + suggested;
      return saveAnswer;
    };
    s.show = [this](QWidget*, const QImage& picture, const QString& header, std::function<void()> closed) {
      shown.push_back(picture);
      headers << header;
      closed();
    };
    s.exported = [this](const QString& p) { exported << p; };
    s.failed = [this](const QString& t) { failed << t; };
    return s;
  }
  bool done() const { return !shown.empty() || !failed.isEmpty(); }
};

// Pixels of a PNG as Pillow reads them: size, then at each asked (x, y) the
// RGB, then the count of bar-coloured pixels on row h - 16 and of the wall's
// red in the whole picture.
std::vector<int> pillow(const QString& png, const std::vector<std::pair<int, int>>& at)
{
  std::string coords;
  for (auto [x, y] : at) coords += std::to_string(x) + "," + std::to_string(y) + ";";
  const std::string script = R"(
import sys
from PIL import Image
im = Image.open(sys.argv[1]).convert('RGB')
w, h = im.size
out = [w, h]
for xy in filter(None, sys.argv[2].split(';')):
    x, y = map(int, xy.split(','))
    out += list(im.getpixel((x, y)))
out.append(sum(1 for x in range(w) if im.getpixel((x, h - 16)) == (0x16, 0x19, 0x1E)))
out.append(sum(1 for p in im.getdata() if p == (200, 30, 30)))
print(' '.join(map(str, out)))
)";
  const auto run = runPython(script, {png.toStdString(), coords}, "python3-pil");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  std::vector<int> v;
  for (const QString& t : QString::fromStdString(run.out).split(' ', Qt::SkipEmptyParts)) v.push_back(t.toInt());
  return v;
}

// The section the editor should cut between two plan points.
RasterRecord expectedSection(const PlanState& st, const CloudData& cloud, QPointF a, QPointF b, double half,
                             double zLo, double zHi)
{
  SectionRequest q;
  q.pos.assign(cloud.positions.begin(), cloud.positions.end());
  q.col.assign(cloud.colors.begin(), cloud.colors.end());
  q.count = cloud.count;
  const QPointF wa = st.planToWorld(a), wb = st.planToWorld(b);
  q.ax = wa.x(), q.ay = wa.y(), q.bx = wb.x(), q.by = wb.y();
  q.half = half, q.zLo = zLo, q.zHi = zHi, q.maxPx = 4000;
  return sectionRaster(q);
}

std::optional<std::pair<int, int>> greenPixel(const RasterRecord& r)
{
  for (int y = 0; y < r.h; ++y)
    for (int x = 0; x < r.w; ++x) {
      const uint8_t* p = &r.rgba[4 * (size_t(y) * size_t(r.w) + size_t(x))];
      if (p[0] == 0 && p[1] == 255 && p[2] == 0 && p[3] == 255)
        return std::pair(x, y);
    }
  return std::nullopt;
}

const char* flatLevel = R"({"version":2,"levels":[{"floor":0,"ceiling":2.5,"angle":0}],"active":0})";

TEST(PlanRasters, SectionsReadByPillow)
{
  const auto cloud = roomCloud();
  QTemporaryDir dir;
  Hooks hooks;
  auto st = inProject(dir, cloud, hooks, flatLevel);
  ASSERT_TRUE(st);
  const QString plans = dir.filePath(QStringLiteral("Plans"));

  // Along the wall (y = 2) from x = 0.5 to 3.5: about 3 m at 4 mm, with the
  // bar. The green point 0.24 m off the wall is in a 0.5 m slice ("0,5")
  // and not in the 0.2 m one ("abc"); this level is -0.1 to 2.6, all
  // levels the cloud's 0.5 to 2.5 widened by 5 cm.
  struct Case {
    const char* name;
    QString thickness;
    bool allLevels;
    QString file;
    double half, zLo, zHi;
  };
  const Case cases[] = {
      {"0,5 this level", QStringLiteral("0,5"), false, plans + "/maison-coupe.png", 0.25, 0 - 0.1, 2.5 + 0.1},
      {"abc this level", QStringLiteral("abc"), false, plans + "/maison-coupe-2.png", 0.1, 0 - 0.1, 2.5 + 0.1},
      {"0.5 all levels", QStringLiteral("0.5"), true, plans + "/maison-coupe-3.png", 0.25, 0.5 - 0.05, 2.5 + 0.05},
  };
  std::pair<int, int> green{0, 0};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SectionRun run;
    run.choice = {c.thickness, c.allLevels};
    makeSection(*st, {0.5, 2}, {3.5, 2}, run.seams());
    ASSERT_TRUE(waitFor([&] { return run.done(); }, 30000));
    ASSERT_TRUE(run.failed.isEmpty()) << run.failed.join(' ').toStdString();
    EXPECT_FALSE(hooks.progress);
    EXPECT_EQ(run.exported, QStringList{c.file});
    const RasterRecord want = expectedSection(*st, *cloud, {0.5, 2}, {3.5, 2}, c.half, c.zLo, c.zHi);
    ASSERT_EQ(run.shown.size(), 1u);
    EXPECT_EQ(run.shown[0], sectionPicture(want));
    EXPECT_EQ(run.headers, QStringList{sectionHeader(want, c.zLo, c.zHi)});
    EXPECT_TRUE(run.headers[0].endsWith(QString::fromUtf8(" · 3.00 m × ") + QString::number(c.zHi - c.zLo, 'f', 2) +
                                        QString::fromUtf8(" m · 4 mm/px")))
        << run.headers[0].toStdString();
    const auto g = greenPixel(want);
    EXPECT_EQ(g.has_value(), c.half > 0.24);
    if (g)
      green = *g;
    // The green point (or white where it is not), white in the wall's gap,
    // and the wall's red.
    const std::vector<int> px = pillow(c.file, {green, {green.first + 5, green.second + 5}});
    ASSERT_EQ(px.size(), 10u);
    EXPECT_EQ(px[0], want.w);
    EXPECT_EQ(px[1], want.h);
    const std::vector<int> greenOrWhite = g ? std::vector<int>{0, 255, 0} : std::vector<int>{255, 255, 255};
    EXPECT_EQ((std::vector<int>{px[2], px[3], px[4]}), greenOrWhite);
    EXPECT_EQ((std::vector<int>{px[5], px[6], px[7]}), (std::vector<int>{255, 255, 255}));
    EXPECT_EQ(px[8], 250);  // the 1 m bar: 1 / gsd pixels
    EXPECT_GT(px[9], 20000);
  }

  // A line of about 0.3 m: too narrow for the bar.
  SectionRun shortRun;
  makeSection(*st, {1, 2}, {1.3, 2}, shortRun.seams());
  ASSERT_TRUE(waitFor([&] { return shortRun.done(); }, 30000));
  ASSERT_EQ(shortRun.exported.size(), 1);
  const std::vector<int> px = pillow(shortRun.exported[0], {});
  ASSERT_EQ(px.size(), 4u);
  EXPECT_LT(px[0], 78);
  EXPECT_EQ(px[2], 0);

  // Nothing in the slice: "Coupe : empty", no file, no viewer.
  SectionRun empty;
  const int files = int(QDir(plans).entryList(QDir::Files).size());
  makeSection(*st, {1, 5}, {3, 5}, empty.seams());
  ASSERT_TRUE(waitFor([&] { return empty.done(); }, 30000));
  EXPECT_EQ(empty.failed, QStringList{T("plan_section") + QStringLiteral(" : empty")});
  EXPECT_TRUE(empty.shown.empty());
  EXPECT_EQ(int(QDir(plans).entryList(QDir::Files).size()), files);

  // Cancelled dialog: nothing.
  SectionRun cancelled;
  cancelled.cancel = true;
  makeSection(*st, {0.5, 2}, {3.5, 2}, cancelled.seams());
  QTest::qWait(50);
  EXPECT_FALSE(cancelled.done());
  EXPECT_FALSE(hooks.progress);
}

TEST(PlanRasters, SectionWithoutProjectAndItsDialogs)
{
  const auto cloud = roomCloud();
  auto services = std::make_shared<PlanRasterServices>();
  std::unique_ptr<PlanScreen> screen(PlanScreen::open(args(cloud, {}, flatLevel), services));
  ASSERT_TRUE(screen);
  screen->resize(1200, 800);
  screen->show();
  PlanState& st = screen->state();
  const QPointF a(0.5, 2);

  // Without a plan file the save dialog is asked; cancelled, the viewer
  // still shows and nothing is notified.
  SectionRun run;
  run.choice = {QStringLiteral("0.5"), true};
  services->sectionSeams = run.seams();
  st.services().makeSection(st, a, QPointF(3.5, 2));
  ASSERT_TRUE(waitFor([&] { return run.done(); }, 30000));
  EXPECT_EQ(run.saveAsked, QStringList{T("plan_section") + QStringLiteral("|maison-coupe.png")});
  EXPECT_EQ(run.shown.size(), 1u);
  EXPECT_TRUE(run.exported.isEmpty());

  // The real dialogs: "0.20" with the focus and the switch on; then the viewer.
  QTemporaryDir dir;
  services->sectionSeams = {};
  services->sectionSeams.saveFile = [&](QWidget*, const QString&, const QString& suggested) {
    return dir.filePath(suggested);
  };
  QStringList exported;
  services->sectionSeams.exported = [&](const QString& p) { exported << p; };
  st.services().makeSection(st, a, QPointF(3.5, 2));
  QDialog* ask = nullptr;
  ASSERT_TRUE(waitFor([&] {
    ask = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    return ask && ask->objectName() == QStringLiteral("planSectionDialog");
  }));
  auto* field = ask->findChild<QLineEdit*>(QStringLiteral("planSectionThickness"));
  auto* all = ask->findChild<QCheckBox*>(QStringLiteral("planSectionAllLevels"));
  ASSERT_TRUE(field && all);
  EXPECT_EQ(field->text(), QStringLiteral("0.20"));
  EXPECT_TRUE(all->isChecked());
  EXPECT_EQ(ask->focusWidget(), field);
  saveScreenshot(ask, QStringLiteral("plan_section_dialog"));
  field->clear();
  QTest::keyClicks(field, QStringLiteral("0,3"));
  QTest::mouseClick(ask->findChild<QPushButton*>(QStringLiteral("planSectionOk")), Qt::LeftButton);
  QDialog* viewer = nullptr;
  ASSERT_TRUE(waitFor(
      [&] {
        viewer = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        return viewer && viewer->objectName() == QStringLiteral("planSectionViewer");
      },
      30000));
  const auto* header = viewer->findChild<QLabel*>(QStringLiteral("planSectionHeader"));
  ASSERT_TRUE(header);
  EXPECT_EQ(header->text(), T("plan_section") + QString::fromUtf8(" · 3.00 m × 2.10 m · 4 mm/px"));
  QTest::qWait(50);
  saveScreenshot(viewer, QStringLiteral("plan_section_viewer"));
  EXPECT_TRUE(exported.isEmpty());
  QTest::mouseClick(viewer->findChild<QToolButton*>(QStringLiteral("planSectionClose")), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return !exported.isEmpty(); }));
  EXPECT_EQ(exported, QStringList{dir.filePath(QStringLiteral("maison-coupe.png"))});
  EXPECT_TRUE(QFileInfo::exists(exported[0]));
}

// The menu's "Ortho (PNG)" and the section tool through the offscreen export
// driver: the Plans folder, or the save dialog, and the export notices.
TEST(PlanRasters, ThroughTheExportDriver)
{
  using quarlis::testing::PlanExportRequest;
  using quarlis::testing::runPlanExport;
  QTemporaryDir dir;
  const QString plan = dir.filePath(QStringLiteral("maison.json"));
  {
    QFile f(plan);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(flatLevel);
  }
  PlanExportRequest r;
  r.planPath = plan;
  r.cloud = roomCloud();
  r.cloudName = QStringLiteral("maison.ply");
  r.kind = QStringLiteral("ortho");
  r.outDir = dir.filePath(QStringLiteral("ortho"));
  auto done = runPlanExport(r);
  ASSERT_TRUE(done.error.isEmpty()) << done.error.toStdString();
  EXPECT_TRUE(done.finished);
  const QString plans = r.outDir + QStringLiteral("/Plans/");
  EXPECT_EQ(done.files(), QStringList{plans + QStringLiteral("maison-ortho.png")});
  EXPECT_TRUE(QFileInfo::exists(plans + QStringLiteral("maison-ortho.pgw")));
  EXPECT_TRUE(done.seams->dialogs.empty());

  r.destination = PlanExportRequest::Destination::dialog;
  r.outDir = dir.filePath(QStringLiteral("dialog"));
  done = runPlanExport(r);
  ASSERT_TRUE(done.error.isEmpty()) << done.error.toStdString();
  ASSERT_EQ(done.seams->dialogs.size(), 1u);
  EXPECT_EQ(done.seams->dialogs[0].title, QStringLiteral("Ortho"));
  EXPECT_EQ(done.seams->dialogs[0].suggested, QStringLiteral("maison-ortho.png"));
  EXPECT_EQ(done.seams->dialogs[0].ext, QStringLiteral("png"));
  EXPECT_EQ(done.files(), QStringList{r.outDir + QStringLiteral("/maison-ortho.png")});
  EXPECT_TRUE(QFileInfo::exists(r.outDir + QStringLiteral("/maison-ortho.pgw")));

  // Sections: numbered in the Plans folder, or where the dialog says.
  r.kind = QStringLiteral("section");
  r.sectionFrom = {0.5, 2};
  r.sectionTo = {3.5, 2};
  r.sectionThickness = QStringLiteral("0,5");
  r.destination = PlanExportRequest::Destination::plans;
  r.outDir = dir.filePath(QStringLiteral("sections"));
  for (const char* name : {"maison-coupe.png", "maison-coupe-2.png"}) {
    SCOPED_TRACE(name);
    done = runPlanExport(r);
    ASSERT_TRUE(done.error.isEmpty()) << done.error.toStdString();
    EXPECT_TRUE(done.finished);
    EXPECT_EQ(done.files(), QStringList{r.outDir + QStringLiteral("/Plans/") + QString::fromLatin1(name)});
    ASSERT_EQ(done.seams->sections.size(), 1);
    EXPECT_TRUE(done.seams->sections[0].startsWith(T("plan_section") + QString::fromUtf8(" · 3.00 m × ")));
  }
  r.destination = PlanExportRequest::Destination::dialog;
  r.outDir = dir.filePath(QStringLiteral("section-dialog"));
  done = runPlanExport(r);
  ASSERT_TRUE(done.error.isEmpty()) << done.error.toStdString();
  ASSERT_EQ(done.seams->dialogs.size(), 1u);
  EXPECT_EQ(done.seams->dialogs[0].title, T("plan_section"));
  EXPECT_EQ(done.seams->dialogs[0].suggested, QStringLiteral("maison-coupe.png"));
  EXPECT_EQ(done.files(), QStringList{r.outDir + QStringLiteral("/maison-coupe.png")});
  // Nothing in the slice: the snack bar says so, no file.
  r.sectionFrom = {1, 5};
  r.sectionTo = {3, 5};
  done = runPlanExport(r);
  EXPECT_TRUE(done.files().isEmpty());
  ASSERT_EQ(done.seams->snacks.size(), 1u);
  EXPECT_EQ(done.seams->snacks[0].text, T("plan_section") + QStringLiteral(" : empty"));
}

}  // namespace
}  // namespace quarlis::app
