// The viewer screen's panels and bars: the name chip (stations, cap,
// widths), the right toolbar's states, the tool column under the busy
// overlay, the view bar and navigation panel with real clicks, the surface
// panels toggle with a recording engine, and screenshots of whole screens.
#include "app/viewer/viewer_layout.h"

#include "app/core/loc.h"
#include "app/core/prefs.h"
#include "app/ffi/talvex.h"
#include "app/viewer/viewer_screen.h"
#include "app/viewer/edit_panels.h"
#include "app/viewer/gcp_panel.h"
#include "app/widgets/messages.h"
#include "testing/qt/widget_test.h"
#include "testing/scansim/scene.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QComboBox>
#include <QAbstractSpinBox>
#include <QMenu>
#include <QPushButton>
#include <QRegularExpression>
#include <QSlider>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include "testing/build_paths.h"

// GoogleTest finds PrintTo by argument-dependent lookup, so it must stand in QString's own
// namespace. The Qt macros open that namespace where Qt is built inside one and expand to nothing
// otherwise. Failed comparisons then show the string as quoted text.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
QT_END_NAMESPACE

namespace quarlis::app {
namespace {

using quarlis::testing::saveScreenshot;
using quarlis::testing::waitFor;

// Tells the headless Qt platform from a real display. The tests that ask which widget lies on top
// run on the headless one alone, and the screenshots take another name and fewer sizes elsewhere.
bool offscreen() { return QGuiApplication::platformName() == QLatin1String("offscreen"); }

// A regular cloud of n points: x runs fastest in steps of 0.1, y steps once per 100 points, z
// cycles through seven heights from 0 to 2. Point 250 is at x 5.0, y 0.2, z 5/3. Past 10 000
// points the x and y pattern starts again.
std::shared_ptr<CloudData> grid(int64_t n, bool opacity = false)
{
  auto d = std::make_shared<CloudData>();
  d->count = n;
  d->positions.resize(size_t(3 * n));
  for (int64_t i = 0; i < n; ++i) {
    d->positions[3 * i] = float(i % 100) / 10;
    d->positions[3 * i + 1] = float((i / 100) % 100) / 10;
    d->positions[3 * i + 2] = float(i % 7) / 3;
  }
  // The upper bounds are fixed whatever n is, so a small grid fills only part of its box: 500
  // points reach no further than y 0.4.
  d->max[0] = d->max[1] = 10, d->max[2] = 2;
  if (opacity)
    d->opacity = CloudArray<float>(size_t(n), 0.5f);
  return d;
}

// Engine that answers from its fields and records what it is asked. The functions made by make()
// capture `this`, so an Engine must outlive each screen opened on it; the tests declare it before
// the screen for that reason.
struct Engine {
  int64_t points = 0;  // 0: the record's own count
  // The CPU point cap reported to the screen, which the chip's tooltip quotes when the cloud is
  // thinned.
  int64_t cap = 1'500'000;
  // An empty optional in the queue, like an empty queue, makes the request fail.
  std::vector<std::optional<QString>> panelTexts;  // answered in turn
  // The handle and the reference handle of each panel request, in order.
  std::vector<std::pair<int64_t, int64_t>> panelCalls;
  int plans = 0;  // plan detections asked for

  // Builds the table of functions the screen calls. The record's count is captured by value, while
  // `points`, `cap` and `panelTexts` are read at each call, so a test may change them after the
  // screen is open.
  ViewerEngine make(int64_t recordCount)
  {
    ViewerEngine e;
    e.cloudCount = [this, recordCount](int64_t) { return points > 0 ? points : recordCount; };
    // Gives 2000 points at most, however many are asked for, to keep refills cheap.
    e.fillCloud = [](int64_t, int64_t maxN) { return *grid(std::min<int64_t>(maxN, 2000)); };
    e.cpuCap = [this] { return cap; };
    e.closeCloud = [](int64_t) {};
    e.surfacePanels = [this](int64_t h, int64_t ref) -> std::optional<QString> {
      // Recorded before the answer is chosen, so failed requests count too.
      panelCalls.emplace_back(h, ref);
      if (panelTexts.empty())
        return std::nullopt;
      // Taken from the front as a plain text and a flag: GCC 12 sees the
      // copied optional as maybe uninitialised.
      const bool answered = panelTexts.front().has_value();
      const QString text = panelTexts.front().value_or(QString());
      panelTexts.erase(panelTexts.begin());
      return answered ? std::optional<QString>(text) : std::nullopt;
    };
    e.plan2d = [this](int64_t, int64_t) -> std::optional<QString> {
      // The detection itself gives no plan; the tests look only at how often it was asked for.
      ++plans;
      return std::nullopt;
    };
    return e;
  }
};

// Opens a screen on handle 42 with the given cloud and engine, and returns once its preferences
// are loaded, so that their late arrival can't change the state a test has set. Nothing here
// writes a cloud file at `path`: it names the cloud and leads to the files beside it.
std::unique_ptr<ViewerScreen> open(Engine& engine, std::shared_ptr<const CloudData> data,
                                   const QString& path = "/tmp/viewer-layout/room.ply", ViewerHooks hooks = {})
{
  // Read before `data` is moved into the constructor call, where the pointer would be empty or not
  // depending on the order the arguments are evaluated in.
  const int64_t n = data->count;
  auto s = std::make_unique<ViewerScreen>(std::move(data), QFileInfo(path).fileName(), 42, path, engine.make(n),
                                          std::move(hooks));
  waitFor([&] { return s->prefsLoaded(); });
  return s;
}

// Finds a descendant by type and object name. A missing one is recorded as a failure under its
// name, but the test goes on and gets a null pointer.
template <class T>
T* child(QWidget* w, const char* name)
{
  auto* c = w->findChild<T*>(QString::fromLatin1(name));
  EXPECT_TRUE(c) << name;
  return c;
}

// Returns void because a failing ASSERT leaves the function with a bare return. The bytes are on
// disk once `f` is destroyed at the end, so callers can read the file straight away.
void writeFile(const QString& path, const QByteArray& bytes)
{
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(bytes);
}

// Puts the process-wide language to English for a test and again when the test ends, by whichever
// way it leaves. Declared first in a test, it is destroyed after the screens.
struct English {
  English() { Loc::instance().setLang("en"); }
  ~English() { Loc::instance().setLang("en"); }
};

// Checks the path, the parsing and the chip's line together: each case's text is written beside
// its own cloud path, read back directly, then read again by a screen opened on that path.
TEST(ViewerLayout, StationsFilesAndTheChipLine)
{
  English en;
  EXPECT_EQ(stationsPathFor("/a/b.c/cloud.ply"), "/a/b.c/cloud.stations.txt");
  // A dot in a folder name is no extension: here "b.c" stays whole and the file, which has none,
  // just gains the suffix. In the next case only the last of two extensions goes.
  EXPECT_EQ(stationsPathFor("/a/b.c/cloud"), "/a/b.c/cloud.stations.txt");
  EXPECT_EQ(stationsPathFor("/a/scan.tar.laz"), "/a/scan.tar.stations.txt");

  QTemporaryDir dir;
  // The tip holds the smallest and largest value of column 6, rounded to one decimal: 1.25, 0.4
  // and 2.96 give "0.4 to 3.0". A row of six numbers has no column 6 and counts as 0, hence "0.0
  // to 1.5". Rows of fewer than five numbers and lines starting with # give no row.
  const struct {
    const char* name;
    QByteArray text;  // empty: no file
    int rows;
    const char* tip;  // the closing-gap range, or none
  } cases[] = {
      {"header and three rows of 8",
       "# t0 t1 x y z lacet_deg fermeture_cm apparies\n"
       "0 10 1 2 0 90 1.25 400\n  10\t20 3 4 0 180 0.4 380  \n\n20 30 5 6 0 270 2.96 410\n",
       3, "0.4 to 3.0"},
      {"a 6-number row counts 0", "0 10 1 2 0 90 1.5 400\n1 2 3 4 5 6\n", 2, "0.0 to 1.5"},
      {"malformed lines", "x y z\n1 2 3 4\n0 10 abc 2 0 90 12.5 400\n#comment 1 2 3 4 5 6\n", 1, "12.5 to 12.5"},
      {"only a header", "# t0 t1 x y z lacet_deg fermeture_cm apparies\n", 0, nullptr},
      {"no file", {}, 0, nullptr},
  };
  // Numbers are read the same under a comma-decimal locale.
  QLocale::setDefault(QLocale(QLocale::German));
  // The folder does not exist, which must give an empty list and not an error.
  const auto stations = readStations(QStringLiteral("/nowhere/x.ply"));
  QLocale::setDefault(QLocale::c());
  EXPECT_TRUE(stations.empty());
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new cloud name for each case, so that the case without a file can't pick up the stations
    // of an earlier one.
    const QString cloud = dir.filePath(QStringLiteral("cloud%1.ply").arg(i++));
    if (!c.text.isEmpty())
      writeFile(stationsPathFor(cloud), c.text);
    // French writes decimals with a comma, so a reader that followed the default locale would not
    // take 1.25 as a number. The C locale is put back right after the call, as the default is
    // shared by the whole process.
    QLocale::setDefault(QLocale(QLocale::French));
    const auto rows = readStations(cloud);
    QLocale::setDefault(QLocale::c());
    // Stops here on a wrong count, since the next checks index the first row.
    ASSERT_EQ(int(rows.size()), c.rows);
    // The field "abc" becomes 0 but keeps its place, so the closing gap is still found in column
    // 6.
    if (std::string(c.name) == "malformed lines") {
      EXPECT_EQ(rows[0][2], 0.0);
      EXPECT_EQ(rows[0][6], 12.5);
    }
    Engine engine;
    auto screen = open(engine, grid(100), cloud);
    screen->resize(1600, 900);
    auto* line = child<QLabel>(screen.get(), "chipStations");
    // The screen is never shown in this test; isVisibleTo tells whether the label would appear if
    // the screen were, where isVisible would be false throughout.
    EXPECT_EQ(line->isVisibleTo(screen.get()), c.rows > 0);
    if (c.rows > 0) {
      EXPECT_EQ(line->text(), QStringLiteral("🔭 %1 stations (tripod)").arg(c.rows));
      EXPECT_TRUE(line->toolTip().contains(QString::fromLatin1(c.tip))) << line->toolTip().toStdString();
    }
  }
}

// Walks one screen through five widths and checks where each element lands, so it also proves that
// a resize of an open screen lays it out anew, not just the first layout.
TEST(ViewerLayout, WindowWidthsChipAndCompactButtons)
{
  English en;
  // The chip narrows, or goes below, where the toolbar needs the room; the
  // toolbar's texts go where they would not fit beside the chip.
  const struct {
    // Compact buttons, toolbar texts and the chip's place change at different widths. At 1400 the
    // bar is compact with the chip beside it; at 1500 it is no longer compact, yet the texts are
    // still left out; at 1920 they are in.
    int width;
    int chip;
    bool compact;
    bool texts;
    bool chipBelow;
  } cases[] = {{800, 150, true, false, true},      {1000, 178, true, false, true},  {1400, 192, true, false, false},
               {1500, 292, false, false, false}, {1920, 360, false, true, false}};
  Engine engine;
  auto screen = open(engine, grid(500));
  // A hidden widget gets its resize event only when it is shown; a visible one gets it at once, so
  // the checks can follow each resize directly.
  screen->show();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    screen->resize(c.width, 900);
    EXPECT_EQ(screen->compactBar(), c.compact);
    auto* bar = child<QWidget>(screen.get(), "rightToolbar");
    auto* chip = child<QWidget>(screen.get(), "nameChip");
    EXPECT_EQ(chip->width(), c.chip);
    // QRect::bottom() is the last row inside the rectangle, one less than y plus height, so 9 here
    // means a gap of 8 pixels under the toolbar.
    EXPECT_EQ(chip->pos(), QPoint(250, c.chipBelow ? bar->geometry().bottom() + 9 : 12));
    EXPECT_FALSE(chip->geometry().intersects(bar->geometry()));
    for (const char* name : {"exportMenu", "shareBtn", "splat3dBtn", "externalBtn"}) {
      auto* b = child<QToolButton>(screen.get(), name);
      EXPECT_EQ(b->toolButtonStyle(), c.texts ? Qt::ToolButtonTextBesideIcon : Qt::ToolButtonIconOnly) << name;
      EXPECT_EQ(b->property("sideMargin").toInt(), c.texts ? 12 : 8) << name;
    }
    // The same off-by-one for right(): with 1 added it is the true edge. At width 1920 the toolbar
    // ends at 1908, 12 pixels from the window's side.
    EXPECT_EQ(bar->geometry().right() + 1, c.width - 12);
    EXPECT_EQ(child<QWidget>(screen.get(), "toolColumn")->pos(), QPoint(12, 200));
    auto* nav = child<QWidget>(screen.get(), "navPanel");
    EXPECT_EQ(nav->geometry().right() + 1, c.width - 16);
    EXPECT_EQ(nav->y(), 120);
    auto* viewBar = child<QWidget>(screen.get(), "viewBar");
    EXPECT_EQ(viewBar->geometry().bottom() + 1, 900 - 14);
    // Centred, or just right of the footer where centred it would cover it.
    auto* footer = child<QWidget>(screen.get(), "viewerFooter");
    // The bar starts 8 pixels after the footer in this branch, which is allowed only where its
    // centred position would lie further left. Otherwise it must be centred, give or take one
    // pixel of rounding.
    if (viewBar->x() == footer->geometry().right() + 9)
      EXPECT_LT((c.width - viewBar->width()) / 2, viewBar->x());
    else
      EXPECT_LE(std::abs(viewBar->geometry().center().x() - c.width / 2), 1);
    EXPECT_FALSE(viewBar->geometry().intersects(footer->geometry()));
  }
}

// The same label in its two forms: a cloud thinned by the cap, with the info mark and a longer
// tooltip, and a cloud shown whole, with neither.
TEST(ViewerLayout, CountLineCappedAndWhole)
{
  English en;
  {
    Engine engine;
    // The engine reports twice the points the screen holds, which is what makes the line say
    // "shown of".
    engine.points = 3'000'000;
    auto screen = open(engine, grid(1'500'000), "/tmp/viewer-layout/big.ply");
    // The expected text is written with plain spaces, and the pattern turns only those between two
    // digits into no-break ones. Its look-behind and look-ahead take no digits in, so both gaps of
    // "1 500 000" are replaced while the spaces around the words stay ordinary.
    screen->resize(1400, 900);
    // Its digit groups held together by no-break spaces.
    EXPECT_EQ(child<QLabel>(screen.get(), "chipCount")->text(),
              QString("1 500 000 shown of 3 000 000").replace(QRegularExpression("(?<=\\d) (?=\\d)"), QString(QChar(0xA0))));
    EXPECT_TRUE(child<QLabel>(screen.get(), "chipInfo")->isVisibleTo(screen.get()));
    // Only the start is compared, as more text may follow. The CPU figure is the engine's cap.
    const QString tip = child<QWidget>(screen.get(), "nameChip")->toolTip();
    EXPECT_TRUE(tip.startsWith("big.ply\nThe display is thinned to stay smooth: 1 500 000 points on CPU, "
                               "16 000 000 on GPU."))
        << tip.toStdString();
  }
  {
    // `points` stays 0, so the engine reports the record's own 2500 and nothing counts as thinned.
    Engine engine;
    auto screen = open(engine, grid(2500));
    EXPECT_EQ(child<QLabel>(screen.get(), "chipCount")->text(), "2 500 pts");
    EXPECT_FALSE(child<QLabel>(screen.get(), "chipInfo")->isVisibleTo(screen.get()));
    EXPECT_EQ(child<QWidget>(screen.get(), "nameChip")->toolTip(), "room.ply");
  }
}

// Drives one screen through rendering, colour, failure, undo and busy states and reads the toolbar
// after each, then opens a second screen on a splat cloud to compare. The steps build on each
// other, so their order matters.
TEST(ViewerLayout, ToolbarFollowsTheState)
{
  English en;
  Engine engine;
  ViewerHooks hooks;
  std::vector<int> exports;
  // The three hooks write to one list, the last two with the numbers their menu entries carry. The
  // list thus shows both that each entry reaches its own hook and the order they ran in.
  hooks.exportCloud = [&](int i) { exports.push_back(i); };
  hooks.exportGroundRelief = [&] { exports.push_back(3); };
  hooks.exportSplatLight = [&] { exports.push_back(4); };
  hooks.externalProgramFound = [] { return false; };
  auto screen = open(engine, grid(800), "/tmp/viewer-layout/room.ply", hooks);
  screen->resize(1600, 900);
  QWidget* s = screen.get();

  // Export entries: LAS only without opacities.
  auto entries = [&] {
    // Each action's number in menu order, with a dash for a separator.
    QStringList out;
    for (QAction* a : child<QToolButton>(s, "exportMenu")->menu()->actions())
      out << (a->isSeparator() ? QStringLiteral("-") : QString::number(a->data().toInt()));
    return out.join(' ');
  };
  EXPECT_EQ(entries(), "1 0 2 5 - 3 4");
  // The separator is triggered along with the rest and must add nothing: seven actions, six
  // numbers.
  for (QAction* a : child<QToolButton>(s, "exportMenu")->menu()->actions()) a->trigger();
  EXPECT_EQ(exports, (std::vector<int>{1, 0, 2, 5, 3, 4}));
  EXPECT_FALSE(child<QWidget>(s, "splatBar")->isVisibleTo(s));
  EXPECT_FALSE(child<QWidget>(s, "splat3dBtn")->isVisibleTo(s));
  EXPECT_DOUBLE_EQ(child<QWidget>(s, "externalBtn")->property("programFound").toBool(), false);

  // X-ray against EDL, on the GPU road.
  screen->setGpu(true);
  // EDL and the X-ray gain exclude each other: EDL shows on the GPU in the other colour modes, the
  // gain in X-ray mode, and on the CPU EDL is gone.
  EXPECT_TRUE(child<QWidget>(s, "edlToggle")->isVisibleTo(s));
  EXPECT_FALSE(child<QWidget>(s, "xrayGain")->isVisibleTo(s));
  QTest::mouseClick(child<QToolButton>(s, "mode_xray"), Qt::LeftButton);
  EXPECT_EQ(screen->colorMode(), ColorMode::xray);
  EXPECT_FALSE(child<QWidget>(s, "edlToggle")->isVisibleTo(s));
  EXPECT_TRUE(child<QWidget>(s, "xrayGain")->isVisibleTo(s));
  QTest::mouseClick(child<QToolButton>(s, "mode_mono"), Qt::LeftButton);
  // The mode buttons act as one choice, so checking one must release the one before.
  EXPECT_TRUE(child<QToolButton>(s, "mode_mono")->isChecked());
  EXPECT_FALSE(child<QToolButton>(s, "mode_xray")->isChecked());
  EXPECT_FALSE(child<QWidget>(s, "xrayGain")->isVisibleTo(s));
  EXPECT_TRUE(child<QWidget>(s, "edlToggle")->isVisibleTo(s));
  screen->setGpu(false);
  EXPECT_FALSE(child<QWidget>(s, "edlToggle")->isVisibleTo(s));

  // The GPU segment after a failure.
  EXPECT_EQ(child<QWidget>(s, "gpuSegment")->toolTip(), "CPU or GPU rendering");
  screen->setGpu(true);
  // Called directly, as no real GPU failure can be counted on here. The segment must stay visible
  // but disabled, with a tooltip that gives the reason.
  screen->onGpuFailed();
  EXPECT_FALSE(child<QWidget>(s, "gpuSegment")->isEnabled());
  EXPECT_EQ(child<QWidget>(s, "gpuSegment")->toolTip(), "GPU unavailable on this configuration");

  // Undo only with an undo stack, inert while busy.
  EXPECT_FALSE(child<QWidget>(s, "undoEdit")->isVisibleTo(s));
  // The stack holds cloud handles. Pushing on it from outside tells the toolbar nothing, hence the
  // refresh that follows.
  screen->undoStack().push_back(7);
  screen->refresh();
  ASSERT_TRUE(child<QWidget>(s, "undoEdit")->isVisibleTo(s));
  QTest::mouseClick(child<QToolButton>(s, "undoEdit"), Qt::LeftButton);
  // Undo makes the stacked handle the current one and takes it off the stack, and it ends after
  // the click has returned, so the test waits for it.
  ASSERT_TRUE(waitFor([&] { return screen->handle() == 7; }));
  EXPECT_TRUE(screen->undoStack().empty());
  screen->setBusy(true);
  EXPECT_FALSE(child<QWidget>(s, "undoEdit")->isEnabled());
  screen->setBusy(false);

  // A splat cloud: the bar, its label, the splat-3D button, no LAS.
  ViewerHooks splat;
  // One opacity per point, 800 for 800 points. They reach the cloud after the screen is open,
  // which is why the test waits before it looks at the splat bar.
  splat.readSplatOpacity = [](const QString&) { return std::optional<std::vector<float>>(std::vector<float>(800, .5f)); };
  auto other = open(engine, grid(800), "/tmp/viewer-layout/splat.ply", splat);
  ASSERT_TRUE(waitFor([&] { return other->cloudData()->opacity.has_value(); }));
  QWidget* o = other.get();
  EXPECT_TRUE(child<QWidget>(o, "splatBar")->isVisibleTo(o));
  EXPECT_TRUE(child<QWidget>(o, "splat3dBtn")->isVisibleTo(o));
  EXPECT_EQ(child<QLabel>(o, "splatLabel")->text(), "≥ 10%");
  auto* cull = child<QSlider>(o, "splatCull");
  EXPECT_EQ(cull->maximum(), 60);
  // The slider counts in hundredths and stops at 60, so its end gives a threshold of 0.6. At 0
  // nothing is hidden, and the label says so in a word instead of a percentage.
  cull->setValue(60);
  EXPECT_DOUBLE_EQ(other->splatCull(), 0.6);
  EXPECT_EQ(child<QLabel>(o, "splatLabel")->text(), "≥ 60%");
  cull->setValue(0);
  EXPECT_EQ(child<QLabel>(o, "splatLabel")->text(), "all");
  QStringList splatEntries;
  for (QAction* a : child<QToolButton>(o, "exportMenu")->menu()->actions())
    if (!a->isSeparator())
      splatEntries << QString::number(a->data().toInt());
  // Against the plain cloud's list, entry 5 is the one that goes once the cloud has opacities.
  EXPECT_EQ(splatEntries.join(' '), "1 0 2 3 4");
}

// Uses hit testing instead of enabled states: while the screen is busy, a click in the middle of a
// tool must land on something else, and a click on the view controls must still reach them.
TEST(ViewerLayout, BusyOverlayCoversTheToolsOnly)
{
  if (!offscreen())
    GTEST_SKIP();
  English en;
  Engine engine;
  auto screen = open(engine, grid(800));
  screen->resize(1400, 900);
  screen->show();
  QWidget* s = screen.get();
  // Maps the widget's centre into the screen and asks what lies on top there. A child of the
  // widget counts as the widget itself, since childAt returns the innermost one.
  auto hit = [s](const char* name) {
    QWidget* w = s->findChild<QWidget*>(QString::fromLatin1(name));
    const QPoint centre = w->mapTo(s, w->rect().center());
    QWidget* top = s->childAt(centre);
    return top == w || w->isAncestorOf(top);
  };
  // The name chip and the toolbar are covered along with the tool column; the view bar and the
  // navigation panel stay free, so the cloud can still be looked at during a long operation.
  const char* blocked[] = {"tool_slice", "tool_plan2d", "mode_height", "viewerClose", "chipName"};
  const char* free[] = {"preset_iso", "preset_back", "navZoomIn", "navRotate"};
  // Proves that these widgets can be hit at all before the overlay comes, so that the misses below
  // are the overlay's doing.
  for (const char* n : blocked) EXPECT_TRUE(hit(n)) << n;
  screen->setBusy(true);
  for (const char* n : blocked) EXPECT_FALSE(hit(n)) << n;
  for (const char* n : free) EXPECT_TRUE(hit(n)) << n;
  saveScreenshot(s, "viewer_layout_busy");
}

// Follows the column's buttons through real clicks: a second click on a tool puts it away, walk
// and replay exclude each other, and a plan detection is refused while the screen is busy.
TEST(ViewerLayout, ToolColumnSelectsAndReturns)
{
  English en;
  Engine engine;
  ViewerHooks hooks;
  // The walk replay is offered beside a trajectory.
  QTemporaryDir walkDir;
  // The name is the cloud's, with its extension replaced, in the same folder.
  QFile walkFile(walkDir.path() + "/room.trajectory.txt");
  ASSERT_TRUE(walkFile.open(QIODevice::WriteOnly));
  walkFile.write("0 0 0 1\n5 5 0 1\n");
  // Closed before the screen opens so that the rows are on disk when it looks for them.
  walkFile.close();
  auto screen = open(engine, grid(300), walkDir.path() + "/room.ply", hooks);
  // Tall enough for the column's captions.
  screen->resize(1600, 900);
  screen->refresh();
  QWidget* s = screen.get();
  auto* gcp = child<QToolButton>(s, "tool_gcp");
  EXPECT_EQ(gcp->text(), "GCP");
  EXPECT_EQ(gcp->toolTip(), "Ground control points (GCP)");
  EXPECT_EQ(gcp->width(), 76);
  QTest::mouseClick(gcp, Qt::LeftButton);
  // The tool changes some time after the click, not within it, so the button's state is read only
  // after this wait.
  ASSERT_TRUE(waitFor([&] { return screen->tool() == Tool::gcp; }));
  EXPECT_TRUE(gcp->isChecked());
  QTest::mouseClick(gcp, Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return screen->tool() == Tool::none; }));
  EXPECT_FALSE(gcp->isChecked());

  // The measure tool's panel at its anchor, rebuilt after its own edits.
  screen->resize(1600, 900);
  screen->show();
  EXPECT_FALSE(child<QWidget>(s, "toolPanel")->isVisibleTo(s));
  QTest::mouseClick(child<QToolButton>(s, "tool_measure"), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return screen->tool() == Tool::measure; }));
  auto* host = child<QWidget>(s, "toolPanel");
  EXPECT_TRUE(host->isVisibleTo(s));
  // Right edge 12 from the window's side and width 260 put x at 1328. The height is taken from the
  // panel itself, so only position and width are tested.
  EXPECT_EQ(host->geometry(), QRect(1600 - 12 - 260, 70, 260, host->height()));
  auto* feet = host->findChild<QWidget*>("unitFeet");
  ASSERT_TRUE(feet);
  QTest::mouseClick(feet, Qt::LeftButton);
  EXPECT_TRUE(screen->measureState().feet);
  // Runs the event loop once, so that whatever the rebuild left for it is done before the panels
  // are counted. A count of 1 means the new panel replaced the old one and was not added to it.
  QTest::qWait(0);
  EXPECT_EQ(host->findChildren<QWidget*>("measurePanel").size(), 1);
  QTest::mouseClick(child<QToolButton>(s, "tool_measure"), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return screen->tool() == Tool::none; }));
  EXPECT_FALSE(host->isVisibleTo(s));

  // The walk button walks (without walls: the engine has no panels here).
  QTest::mouseClick(child<QToolButton>(s, "tool_walk"), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return screen->walking(); }));
  EXPECT_TRUE(child<QToolButton>(s, "tool_walk")->isChecked());
  ASSERT_TRUE(child<QWidget>(s, "tool_replay")->isVisibleTo(s));
  // The button asks how to replay; playing starts it, the button again stops it.
  QTest::mouseClick(child<QToolButton>(s, "tool_replay"), Qt::LeftButton);
  QWidget* choice = nullptr;
  // The dialog is a window of its own, so it is looked for among the top-level widgets and taken
  // only once it is visible.
  ASSERT_TRUE(waitFor([&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->objectName() == "replayChoiceDialog" && w->isVisible())
        choice = w;
    return choice != nullptr;
  }));
  QTest::mouseClick(choice->findChild<QPushButton*>("replayChoicePlay"), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return screen->replayActive(); }));
  EXPECT_TRUE(child<QToolButton>(s, "tool_replay")->isChecked());
  // The replay left the walk.
  EXPECT_FALSE(screen->walking());
  EXPECT_FALSE(child<QToolButton>(s, "tool_walk")->isChecked());
  // The navigation panel leaves during a replay.
  EXPECT_FALSE(child<QWidget>(s, "navPanel")->isVisibleTo(s));
  QTest::mouseClick(child<QToolButton>(s, "tool_replay"), Qt::LeftButton);
  // Stopping takes effect within the click, unlike starting, so no wait is needed.
  EXPECT_FALSE(screen->replayActive());
  EXPECT_TRUE(child<QWidget>(s, "navPanel")->isVisibleTo(s));
  // The same file name in another folder, with no trajectory beside it: the replay button must not
  // be offered.
  auto bare = open(engine, grid(300), walkDir.path() + "/elsewhere/room.ply");
  EXPECT_FALSE(child<QWidget>(bare.get(), "tool_replay")->isVisibleTo(bare.get()));

  // No plan file beside the cloud: a detection.
  QTest::mouseClick(child<QToolButton>(s, "tool_plan2d"), Qt::LeftButton);
  // Waits for both conditions, as the detection is counted before the busy state ends and the next
  // steps set that state themselves.
  EXPECT_TRUE(waitFor([&] { return engine.plans == 1 && !screen->busy(); }));
  screen->setBusy(true);
  QTest::mouseClick(child<QToolButton>(s, "tool_plan2d"), Qt::LeftButton);
  // Leaves a detection started by mistake the time to show up in the count.
  QTest::qWait(20);
  EXPECT_EQ(engine.plans, 1);  // ignored while busy
  screen->setBusy(false);
}

// Each click is compared with the same step applied to a copy of the camera, so the test follows
// the camera's own arithmetic and does not fix its numbers.
TEST(ViewerLayout, NavigationPanelAndPresets)
{
  English en;
  Engine engine;
  auto screen = open(engine, grid(500));
  screen->resize(1600, 900);
  QWidget* s = screen.get();
  CloudView* view = screen->view();
  ASSERT_TRUE(view);
  // One byte per point for 500 points, all set. It stands for the selection a house view shows.
  auto mask = std::make_shared<const std::vector<uint8_t>>(500, 1);
  // The two zoom steps undo each other, as 1.25 times 0.8 is 1. The four pans move by 0.1 along
  // one screen axis each.
  const struct {
    const char* button;
    std::function<void(OrbitCamera&)> step;
  } cases[] = {{"navZoomIn", [](OrbitCamera& c) { c.zoom(1.25); }},
               {"navZoomOut", [](OrbitCamera& c) { c.zoom(0.8); }},
               {"navUp", [](OrbitCamera& c) { c.panScreen(0, 0.1); }},
               {"navLeft", [](OrbitCamera& c) { c.panScreen(-0.1, 0); }},
               {"navRight", [](OrbitCamera& c) { c.panScreen(0.1, 0); }},
               {"navDown", [](OrbitCamera& c) { c.panScreen(0, -0.1); }}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.button);
    // Entered again for each button, since every one of these steps is expected to leave the house
    // view and clear its mask.
    screen->setHouseMode(QStringLiteral("high"), mask);
    // Copied after the house mode is set, so that anything the mode does to the camera is in both
    // the expected and the real one.
    OrbitCamera expected = view->camera;
    c.step(expected);
    const int64_t tick = view->frameTick();
    QTest::mouseClick(child<QToolButton>(s, c.button), Qt::LeftButton);
    EXPECT_NEAR(view->camera.distance, expected.distance, 1e-9);
    for (int a = 0; a < 3; ++a) EXPECT_NEAR(view->camera.target[a], expected.target[a], 1e-9);
    EXPECT_TRUE(view->interacting());
    // The tick must move on, which shows the click led to a new frame and not just to a changed
    // camera.
    EXPECT_GT(view->frameTick(), tick);
    EXPECT_FALSE(screen->houseViewOn());
    EXPECT_FALSE(view->config().mask);
  }

  // Rotation slider against the camera's yaw.
  auto* rotation = child<QSlider>(s, "navRotate");
  // Written to the camera directly, so a redraw is needed before the slider can follow. The slider
  // counts degrees from 0 upwards: minus 90 appears as 270.
  view->camera.yaw = -std::numbers::pi / 2;
  screen->controller().redraw();
  EXPECT_EQ(rotation->value(), 270);
  // The other direction: moving the slider turns the camera, 90 degrees giving half of pi.
  rotation->setValue(90);
  EXPECT_NEAR(view->camera.yaw, std::numbers::pi / 2, 1e-12);

  // Presets: the house view is left and the camera takes the preset.
  screen->setHouseMode(QStringLiteral("top"), mask);
  QTest::mouseClick(child<QToolButton>(s, "preset_top"), Qt::LeftButton);
  EXPECT_FALSE(screen->houseViewOn());
  // A fresh camera with the same preset gives the expected pitch; distance and target depend on
  // the cloud and are not compared.
  OrbitCamera top;
  top.preset("top");
  EXPECT_NEAR(view->camera.pitch, top.pitch, 1e-9);

  // Walking: presets and house buttons wait; navigation stays.
  auto* house = new QToolButton;
  house->setObjectName("houseHigh");
  // The layout gives the button to the widget it belongs to, which then owns and deletes it. The
  // test adds its own because the checks below are about whatever sits in this row, not about a
  // particular button.
  screen->viewerLayout().houseButtons()->addWidget(house);
  screen->setWalking(true);
  for (const char* p : {"preset_iso", "preset_top", "preset_front", "preset_right", "preset_left", "preset_back"})
    EXPECT_FALSE(child<QWidget>(s, p)->isEnabled()) << p;
  EXPECT_FALSE(house->isEnabled());
  EXPECT_TRUE(child<QWidget>(s, "navZoomIn")->isEnabled());
  screen->setWalking(false);
  EXPECT_TRUE(child<QWidget>(s, "preset_iso")->isEnabled());
  EXPECT_TRUE(house->isEnabled());
}

// Goes through the life of the fetched panels: failed, fetched, hidden, shown again, dropped, and
// closed while waiting. The number of engine calls tells at each stage whether the stored panels
// were used or a new request was made.
TEST(ViewerLayout, SurfacePanelsToggle)
{
  English en;
  Engine engine;
  auto screen = open(engine, grid(300), "/tmp/viewer-layout/room.ply");
  QWidget* s = screen.get();
  auto* toggle = child<QToolButton>(s, "panelsToggle");
  EXPECT_EQ(toggle->toolTip(), "Surfaces: simulated walls, floor and ceiling (semi-transparent)");

  // No text: the message, still not fetched, busy cleared.
  QTest::mouseClick(toggle, Qt::LeftButton);
  // The busy state is set within the click, while the answer comes later through the event loop.
  EXPECT_TRUE(screen->busy());
  ASSERT_TRUE(waitFor([&] { return !screen->busy(); }));
  // A failure must leave the panels unfetched; otherwise the next click would only show an empty
  // result and never ask again.
  EXPECT_FALSE(screen->panelsFetched());
  EXPECT_FALSE(screen->panelsShown());
  EXPECT_FALSE(toggle->isChecked());
  ASSERT_TRUE(SnackBar::current(s));
  EXPECT_EQ(SnackBar::current(s)->text(),
            "2D plan: detection failed on this cloud (floor/ceiling or walls not found).");
  // Asked again, with the oldest undo handle as the reference.
  screen->undoStack() = {11, 12};
  // Each panel is a kind followed by four corners of x, y, z. The first is an upright rectangle of
  // kind 1, 4 long and 2.5 high; the second, of kind 0, is flat at height 0, 4 by 3. The other key
  // in the object has to be ignored.
  engine.panelTexts = {QStringLiteral(
      R"({"panels":[[1,0,0,0,4,0,0,4,0,2.5,0,0,2.5],[0,0,0,0,4,0,0,4,3,0,0,3,0]],"other":1})")};
  QTest::mouseClick(toggle, Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return screen->panelsShown(); }));
  ASSERT_EQ(engine.panelCalls.size(), 2u);
  // With nothing on the undo stack the reference is 0; with 11 and 12 on it, it is 11, the first
  // one pushed.
  EXPECT_EQ(engine.panelCalls[0], std::make_pair(int64_t(42), int64_t(0)));
  EXPECT_EQ(engine.panelCalls[1], std::make_pair(int64_t(42), int64_t(11)));
  ASSERT_TRUE(screen->panels());
  const std::vector<float> expected{1, 0, 0, 0, 4, 0, 0, 4, 0, 2.5f, 0, 0, 2.5f, 0, 0, 0, 0, 4, 0, 0, 4, 3, 0, 0, 3, 0};
  EXPECT_EQ(*screen->panels(), expected);
  EXPECT_EQ(screen->view()->config().panels, screen->panels());
  EXPECT_TRUE(toggle->isChecked());
  // The walk's walls come with them, and their collision test.
  ASSERT_TRUE(screen->wallSegs());
  // Only the upright panel gives a segment: its two ends on the ground, (0, 0) and (4, 0), then
  // its lowest and highest z, 0 and 2.5. The flat panel adds none.
  EXPECT_EQ(*screen->wallSegs(), (std::vector<float>{0, 0, 4, 0, 0, 2.5f}));
  EXPECT_TRUE(screen->view()->camera.canMove);
  // Hidden and shown again without asking the engine.
  QTest::mouseClick(toggle, Qt::LeftButton);
  // Hiding takes the panels out of the view's configuration but keeps them fetched, so the next
  // click shows them again and the call count stays at 2.
  EXPECT_FALSE(screen->panelsShown());
  EXPECT_TRUE(screen->panelsFetched());
  EXPECT_FALSE(screen->view()->config().panels);
  QTest::mouseClick(toggle, Qt::LeftButton);
  EXPECT_TRUE(screen->panelsShown());
  EXPECT_EQ(engine.panelCalls.size(), 2u);
  EXPECT_TRUE(screen->wallSegs());

  // An edit drops them; a text without "panels" gives none, shown.
  screen->dropPanels();
  EXPECT_FALSE(screen->panelsFetched());
  EXPECT_FALSE(screen->wallSegs());
  engine.panelTexts = {QStringLiteral(R"({"levels":[]})")};
  QTest::mouseClick(toggle, Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return screen->panelsShown(); }));
  // An object without the list is a valid answer with no panels: it counts as shown, unlike a text
  // that can't be parsed.
  EXPECT_TRUE(screen->panels()->empty());
  // A text that is not JSON fails like no text.
  screen->dropPanels();
  engine.panelTexts = {QStringLiteral("panels?")};
  QTest::mouseClick(toggle, Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return !screen->busy(); }));
  EXPECT_FALSE(screen->panelsFetched());

  // Closed while the request waits: nothing happens after.
  engine.panelTexts = {QStringLiteral(R"({"panels":[]})")};
  QTest::mouseClick(toggle, Qt::LeftButton);
  // Destroys the screen before the event loop has run the request. The wait after it lets anything
  // left behind run while the engine still exists.
  screen.reset();
  QTest::qWait(20);
  // Four calls in all: the first failure, the two panels, the object without the list and the text
  // that is not JSON. The request of the closed screen never reached the engine.
  EXPECT_EQ(engine.panelCalls.size(), 4u);
}

// The engine's own binding, on the stand-in engine: no text until the plan
// engine answers, then the text's panels.
TEST(ViewerLayout, SurfacePanelsThroughTheEngineBinding)
{
  English en;
  // Set before the first use of the shared instance here, so that the handle and the screen both
  // work on this library.
  Talvex::setCandidatesForTesting({QString::fromStdString(quarlis::testing::binaryPath("app/fake_engines/libfake_talvex_full.so"))});
  const int64_t handle = Talvex::instance().openCloudFile(QStringLiteral("/tmp/viewer-layout/room.ply"));
  ASSERT_GT(handle, 0);
  // No engine functions are passed, which makes the screen use its default ones; that is the path
  // under test.
  auto screen = std::make_unique<ViewerScreen>(grid(10), QStringLiteral("room.ply"), handle,
                                               QStringLiteral("/tmp/viewer-layout/room.ply"));
  auto* toggle = child<QToolButton>(screen.get(), "panelsToggle");
  // The library reads its answer from this variable. Without it there is no text, and the screen
  // must report that as a failed detection.
  qunsetenv("FAKE_TALVEX_PANELS");
  QTest::mouseClick(toggle, Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return !screen->busy(); }));
  EXPECT_FALSE(screen->panelsFetched());
  ASSERT_TRUE(SnackBar::current(screen.get()));
  EXPECT_EQ(SnackBar::current(screen.get())->text(), l10n::tr("plan_failed"));
  qputenv("FAKE_TALVEX_PANELS", R"({"panels":[[2,0,0,2.5,4,0,2.5,4,3,2.5,0,3,2.5]]})");
  QTest::mouseClick(toggle, Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return screen->panelsShown(); }));
  // One flat panel of kind 2 with its four corners at height 2.5, passed through unchanged.
  EXPECT_EQ(*screen->panels(), (std::vector<float>{2, 0, 0, 2.5f, 4, 0, 2.5f, 4, 3, 2.5f, 0, 3, 2.5f}));
  qunsetenv("FAKE_TALVEX_PANELS");
  // The screen goes first, while the engine that opened its handle is still the chosen one. Then
  // the list is emptied for the tests that follow.
  screen.reset();
  Talvex::setCandidatesForTesting({});
}

// --- reach ------------------------------------------------------------------------------

// Every enabled control of a tool's panel is the widget found at its own
// centre (nothing lies over it), and no label or button of the panel, the
// toolbar or the tool column shows its text cut, in each language at both
// window sizes.
TEST(ViewerLayout, ToolPanelsReachableAndWhole)
{
  if (!offscreen())
    GTEST_SKIP();
  Engine engine;
  // Far more than the points the screen holds, which gives the chip one of its longest texts to
  // fit.
  engine.points = 10'267'093;  // the chip's capped line
  ViewerLayer layer;
  layer.name = QStringLiteral("storey-coupe-1");
  layer.points = grid(300);
  const struct {
    Tool tool;
    const char* name;
  } tools[] = {{Tool::measure, "measure"}, {Tool::slice, "slice"}, {Tool::crop, "crop"},  {Tool::erase, "erase"},
               {Tool::level, "level"},     {Tool::recaler, "recaler"}, {Tool::gcp, "gcp"}, {Tool::none, "layers"}};
  // Returns the widget's text if it does not fit, nothing if it fits or shows none. Rich text is
  // passed over, because the width of its markup says nothing about what is drawn.
  auto textCut = [](QWidget* w) -> std::optional<QString> {
    if (auto* l = qobject_cast<QLabel*>(w)) {
      if (l->text().isEmpty() || Qt::mightBeRichText(l->text()))
        return std::nullopt;
      // A wrapped text is cut when its lines need more height than it has.
      if (l->wordWrap())
        return l->heightForWidth(l->width()) > l->height() ? std::optional(l->text()) : std::nullopt;
      // A single line is measured in the label's own font against the space inside its margins.
      const int need = l->fontMetrics().horizontalAdvance(l->text());
      if (need > l->contentsRect().width())
        return l->text();
    } else if (auto* b = qobject_cast<QAbstractButton*>(w)) {
      auto* tb = qobject_cast<QToolButton*>(w);
      // An icon-only button keeps a text it does not draw, so its length is of no interest.
      if (b->text().isEmpty() || (tb && tb->toolButtonStyle() == Qt::ToolButtonIconOnly))
        return std::nullopt;
      // Push buttons clip rather than elide: their text against their width.
      const int need = qobject_cast<QPushButton*>(w) ? b->fontMetrics().horizontalAdvance(b->text()) + 8
                                                      : b->sizeHint().width();
      // An ellipsis in the text means it was already shortened, which counts as cut even though
      // the shortened text fits.
      if (b->text().contains(QChar(0x2026)) || need > b->width())
        return b->text();
    }
    return std::nullopt;
  };
  // The GCP panel with marks: its rows, toggles and clear button.
  QTemporaryDir dir;
  const QString csv = dir.filePath("marks.csv");
  writeFile(csv, "name;E;N;Z\nB1;100;200;10\nB2;110;200;10\nB3;110;210;10\n");
  ViewerHooks hooks;
  // Takes the place of the file dialog, so the import runs without anyone choosing a file.
  hooks.openFile = [csv](const QString&, const QStringList&) { return csv; };
  const QStringList langs{"fr", "en", "de", "es", "it"};
  for (const QString& lang : langs) {
    Loc::instance().setLang(lang);
    // A new screen for each language, built after the language is set, so that every text starts
    // out in it.
    auto fresh = open(engine, grid(2000), "/tmp/viewer-layout/room.ply", hooks);
    QWidget* f = fresh.get();
    fresh->layers().push_back(layer);
    fresh->show();
    for (const QSize size : {QSize(1472, 920), QSize(1600, 1000), QSize(900, 600)}) {
      fresh->resize(size);
      for (const auto& t : tools) {
        SCOPED_TRACE(QStringLiteral("%1 %2x%3 %4").arg(lang).arg(size.width()).arg(size.height()).arg(t.name).toStdString());
        // Choosing the tool already in use puts it away. The "layers" row therefore asks for the
        // current tool again to get back to none.
        if (fresh->tool() != t.tool)
          fresh->setTool(t.tool == Tool::none ? fresh->tool() : t.tool);
        ASSERT_TRUE(waitFor([&] { return fresh->tool() == t.tool; }));
        // The marks stay with the screen, so they are imported at the first window size only. The
        // pick ties the selected mark to a point, which brings the panel to its fuller state.
        if (t.tool == Tool::gcp && fresh->gcpPanel()->gcps().empty()) {
          fresh->gcpPanel()->importPoints();
          ASSERT_EQ(fresh->gcpPanel()->gcps().size(), 3u);
          fresh->gcpPanel()->pick({1, 2, 0});
        }
        fresh->refresh();
        // Gives pending layout work time to run, since the checks below read final positions.
        QTest::qWait(5);
        QWidget* panel = t.tool == Tool::none ? child<QWidget>(f, "layersBox") : child<QWidget>(f, "toolPanel");
        ASSERT_TRUE(panel->isVisibleTo(f));
        EXPECT_TRUE(QRect(QPoint(0, 0), size).contains(panel->geometry())) << panel->geometry().y() << "+"
                                                                            << panel->height();
        int controls = 0;
        for (QWidget* w : panel->findChildren<QWidget*>()) {
          if (!w->isVisibleTo(f))
            continue;
          const bool control = qobject_cast<QAbstractButton*>(w) || qobject_cast<QLineEdit*>(w) ||
                               qobject_cast<QAbstractSpinBox*>(w) || qobject_cast<QComboBox*>(w) ||
                               qobject_cast<QSlider*>(w);
          // Counted so that a panel without any control can't pass the loop by having nothing to
          // check.
          controls += control;
          if (control && w->isEnabled()) {
            // A disabled control is counted but not hit-tested, as it takes no clicks anyway.
            QWidget* top = f->childAt(w->mapTo(f, w->rect().center()));
            EXPECT_TRUE(top == w || w->isAncestorOf(top))
                << w->metaObject()->className() << " " << w->objectName().toStdString() << " under "
                << (top ? top->objectName().toStdString() : "nothing");
          }
          if (auto cut = textCut(w))
            ADD_FAILURE() << "cut: " << cut->toStdString();
        }
        EXPECT_GT(controls, 0);
        for (const char* bar : {"rightToolbar", "toolColumn", "viewBar", "nameChip"})
          for (QWidget* w : child<QWidget>(f, bar)->findChildren<QWidget*>())
            if (w->isVisibleTo(f) && w->objectName() != "chipName")
              if (auto cut = textCut(w))
                ADD_FAILURE() << bar << " cut: " << cut->toStdString();
        // The toolbar keeps off the name chip.
        EXPECT_FALSE(child<QWidget>(f, "rightToolbar")->geometry().intersects(child<QWidget>(f, "nameChip")->geometry()));
        // The navigation panel and the slice preview keep off the tool panel,
        // the toolbar inside the window.
        if (t.tool != Tool::none) {
          EXPECT_FALSE(child<QWidget>(f, "navPanel")->geometry().intersects(panel->geometry()));
          // The preview may not exist or may be hidden, depending on the tool, so it is checked
          // only when it can be seen.
          QWidget* preview = f->findChild<SlicePreview*>();
          if (preview && preview->isVisibleTo(f)) {
            EXPECT_FALSE(preview->geometry().intersects(panel->geometry()));
          }
        }
        // The toolbar is anchored at the right, so one that is too wide for the window would run
        // out on the left, at a negative x.
        EXPECT_GE(child<QWidget>(f, "rightToolbar")->x(), 0);
        // No two of the fixed elements overlap.
        const char* fixed[] = {"rightToolbar", "nameChip", "layersBox", "toolColumn", "viewerFooter", "viewBar"};
        for (const char* a : fixed)
          for (const char* b : fixed)
            if (std::string(a) < std::string(b)) {
              EXPECT_FALSE(child<QWidget>(f, a)->geometry().intersects(child<QWidget>(f, b)->geometry()))
                  << a << " over " << b;
            }
        saveScreenshot(f, QStringLiteral("viewer_reach_%1_%2_%3").arg(lang).arg(size.width()).arg(t.name));
      }
      fresh->setTool(fresh->tool());
      ASSERT_TRUE(waitFor([&] { return fresh->tool() == Tool::none; }));
    }
  }
  // This test changes the language without a guard object, so it restores English itself.
  Loc::instance().setLang("en");
}

// The toolbar's buttons stay under the pointer when undo, EDL or the X-ray
// slider come and go.
TEST(ViewerLayout, ToolbarButtonsKeepTheirPlace)
{
  English en;
  Engine engine;
  auto screen = open(engine, grid(800));
  screen->resize(1600, 1000);
  screen->show();
  QWidget* s = screen.get();
  // Position relative to the screen, whatever groups and rows the button is nested in.
  auto at = [s](const char* name) {
    QWidget* w = s->findChild<QWidget*>(QString::fromLatin1(name));
    return w->mapTo(s, QPoint(0, 0));
  };
  const char* watched[] = {"videoMenu", "exportMenu", "mode_height", "mode_xray", "surfacesToggle", "pointScale",
                           "viewerClose"};
  std::map<std::string, QPoint> before;
  for (const char* n : watched) before[n] = at(n);
  // The undo button appears here and stays for the rest of the test, so each comparison below also
  // covers the room it takes.
  screen->undoStack().push_back(7);
  screen->refresh();
  screen->setGpu(true);
  screen->setColorMode(ColorMode::xray);
  screen->setColorMode(ColorMode::height);
  screen->setColorMode(ColorMode::xray);
  // Three states are compared with the start: X-ray mode on the GPU, EDL on the GPU, and the CPU
  // with neither. The positions must match to the pixel.
  for (const char* n : watched) EXPECT_EQ(at(n), before[n]) << n;
  screen->setColorMode(ColorMode::height);
  for (const char* n : watched) EXPECT_EQ(at(n), before[n]) << n;
  screen->setGpu(false);
  for (const char* n : watched) EXPECT_EQ(at(n), before[n]) << n;
}

// A ground control mark goes on the drawn point under the click, found
// among every point, not every fourth.
TEST(ViewerLayout, GcpClickTakesTheNearestPoint)
{
  English en;
  QTemporaryDir dir;
  const QString csv = dir.filePath("marks.csv");
  writeFile(csv, "name;E;N;Z\nB1;100;200;10\nB2;110;200;10\n");
  Engine engine;
  ViewerHooks hooks;
  hooks.openFile = [csv](const QString&, const QStringList&) { return csv; };
  // Eight points a metre apart: far more than the pick radius on screen.
  auto line = std::make_shared<CloudData>();
  line->count = 8;
  // The points alternate between y 0 and y 1 at x 0 to 7, all at height 0.
  for (int i = 0; i < 8; ++i) line->positions.insert(line->positions.end(), {float(i), float(i % 2), 0.0f});
  line->max[0] = 7, line->max[1] = 1;
  auto screen = open(engine, line, "/tmp/viewer-layout/room.ply", hooks);
  screen->resize(1400, 900);
  screen->show();
  // The camera must be fitted to the cloud before points are projected; a later framing would move
  // them away from the place clicked.
  ASSERT_TRUE(waitFor([&] { return screen->view() && screen->view()->framed(); }));
  screen->setTool(Tool::gcp);
  ASSERT_TRUE(waitFor([&] { return screen->tool() == Tool::gcp; }));
  QTest::mouseClick(screen->findChild<QPushButton*>("gcpImport"), Qt::LeftButton);
  GcpPanel* panel = screen->gcpPanel();
  ASSERT_EQ(panel->gcps().size(), 2u);
  // The first mark is selected after an import, and each pick moves the selection on to the next,
  // which the loop relies on.
  ASSERT_EQ(panel->selected(), 0);
  const CloudData& d = *screen->cloudData();
  size_t mark = 0;
  // Neither number is a multiple of four: a search through every fourth point would look at 0 and
  // 4 only and miss both.
  for (const int64_t i : {int64_t(1), int64_t(6)}) {
    SCOPED_TRACE(i);
    ASSERT_EQ(panel->selected(), int(mark));
    const Vec3 p{d.positions[3 * i], d.positions[3 * i + 1], d.positions[3 * i + 2]};
    const auto at = screen->projectScreen(p);
    ASSERT_TRUE(at);
    // The point's own projection is handed straight back as the click, so the nearest point is
    // known beforehand.
    screen->onScreen(*at);
    ASSERT_TRUE(panel->gcps()[mark].cloudPoint);
    // The mark must take the coordinates of the cloud's point, which this tolerance tells from a
    // place that is merely close to it.
    for (int a = 0; a < 3; ++a) EXPECT_NEAR((*panel->gcps()[mark].cloudPoint)[a], p[a], 1e-6);
    ++mark;
  }
}

// --- screenshots --------------------------------------------------------------------------

// Two tripod stations of a scansim storey: each scanner position sends rays
// over the sphere and keeps the first hit.
std::shared_ptr<const CloudData> scannedStorey()
{
  // Built once and kept, because tracing the rays takes time and two tests use the result. It is
  // handed out as const, so neither can change it for the other.
  static std::shared_ptr<const CloudData> made;
  if (made)
    return made;
  const auto scene = quarlis::scansim::makeBuilding(1, 5);
  auto d = std::make_shared<CloudData>();
  // The golden angle, about 2.4 radians. Turning by it from ray to ray keeps neighbouring turns of
  // the spiral from lining up.
  const double golden = std::numbers::pi * (3 - std::sqrt(5.0));
  const int rays = 120'000;
  for (const quarlis::scansim::Vec3& origin : {quarlis::scansim::Vec3(4, 3, 1.4), quarlis::scansim::Vec3(9, 4, 1.4)})
    for (int i = 0; i < rays; ++i) {
      // Even steps in z cover equal areas of a sphere, so the rays are spread evenly. The half
      // step keeps z off the poles: the first ray has z = 1 - 1/120000. With r taken from z, each
      // direction has length 1, and `t` is a distance.
      const double z = 1 - 2 * (i + 0.5) / rays, r = std::sqrt(1 - z * z), a = golden * i;
      const quarlis::scansim::Vec3 dir(r * std::cos(a), r * std::sin(a), z);
      const auto hit = scene.intersect(origin, dir, 0.05, 25);
      // A ray that meets nothing adds no point, so the cloud may hold fewer than two points per
      // ray index and its count is taken at the end.
      if (!hit)
        continue;
      d->positions.insert(d->positions.end(), {float(origin.x + dir.x * hit->t), float(origin.y + dir.y * hit->t),
                                               float(origin.z + dir.z * hit->t)});
      // Spreads the box number over 32 bits, wrapping as unsigned numbers do, and takes one
      // channel from each of the three low bytes. Keeping 7 bits and adding 90 gives 90 to 217, so
      // each box has one steady colour that is neither black nor white.
      const uint32_t h = uint32_t(hit->box) * 2654435761u;
      for (int c = 0; c < 3; ++c) d->colors.push_back(uint8_t(90 + ((h >> (8 * c)) & 0x7F)));
    }
  d->count = int64_t(d->positions.size() / 3);
  for (int a = 0; a < 3; ++a) {
    // Starts with the bounds inside out, so the first point sets both.
    d->min[a] = 1e30, d->max[a] = -1e30;
    for (int64_t i = 0; i < d->count; ++i)
      d->min[a] = std::min<double>(d->min[a], d->positions[3 * i + a]),
      d->max[a] = std::max<double>(d->max[a], d->positions[3 * i + a]);
  }
  made = d;
  return made;
}

// The real engine's panels of a scanned storey, read as the viewer reads
// them: kinds 0 to 2, thirteen numbers each, floors and ceilings flat, every
// corner on the storey.
TEST(ViewerLayout, SurfacePanelsOfTheRealEngine)
{
  const auto storey = scannedStorey();
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("storey.xyz"));
  {
    // The block ends before the engine opens the path, which closes the file and writes out what
    // is still buffered.
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    QByteArray text;
    for (int64_t i = 0; i < storey->count; ++i) {
      // Nine significant digits are enough to read back exactly the same float.
      for (int a = 0; a < 3; ++a)
        text += QByteArray::number(storey->positions[3 * i + a], 'g', 9) + (a < 2 ? ' ' : '\n');
    }
    f.write(text);
  }
  // An engine of its own on the real library, apart from the shared instance the screens use.
  Talvex engine(Talvex::open({QString::fromStdString(quarlis::testing::talvexLibrary())}));
  const int64_t handle = engine.openCloudFile(path);
  ASSERT_GT(handle, 0);
  const std::optional<QString> text = engine.surfacePanels(handle);
  // Closed before the result is checked, so a failing check can't leave the handle open; the text
  // no longer depends on it.
  engine.closeCloud(handle);
  ASSERT_TRUE(text);
  const std::optional<std::vector<float>> values = parsePanels(*text);
  ASSERT_TRUE(values);
  ASSERT_FALSE(values->empty());
  const QJsonArray list = QJsonDocument::fromJson(text->toUtf8()).object().value(QStringLiteral("panels")).toArray();
  ASSERT_EQ(values->size(), size_t(13 * list.size()));
  int kinds[3] = {0, 0, 0};
  for (qsizetype p = 0; p < list.size(); ++p) {
    SCOPED_TRACE(p);
    ASSERT_EQ(list[p].toArray().size(), 13);
    const float* v = values->data() + 13 * p;
    // Checked first, because the kind is used as an index into `kinds` on the next step.
    ASSERT_TRUE(v[0] == 0 || v[0] == 1 || v[0] == 2) << v[0];
    ++kinds[int(v[0])];
    // Corner c, axis a is at 1 + 3c + a: the z of corner 2 is number 9. The margin of 0.3 lets a
    // fitted plane lie a little outside the scanned points.
    for (int c = 0; c < 4; ++c)
      for (int a = 0; a < 3; ++a)
        ASSERT_TRUE(v[1 + 3 * c + a] >= storey->min[a] - 0.3 && v[1 + 3 * c + a] <= storey->max[a] + 0.3)
            << "corner " << c << " axis " << a << ": " << v[1 + 3 * c + a];
    // Kind 1 is the upright one. For the others the four z values, at 3, 6, 9 and 12, must be
    // exactly equal.
    if (v[0] != 1) {
      for (int c = 1; c < 4; ++c)
        EXPECT_EQ(v[3 + 3 * c], v[3]);
    }
  }
  EXPECT_GT(kinds[0], 0);
  EXPECT_GT(kinds[1], 0);
  EXPECT_GT(kinds[2], 0);
}

// Takes pictures of whole screens in two languages, in each colour mode, then with a tool, the
// house view and the busy overlay. It compares no pixels; it fails only if the storey or a tool
// change does.
TEST(ViewerLayout, Screenshots)
{
  QTemporaryDir dir;
  const QString cloud = dir.filePath("storey-2stations.ply");
  // The two rows give the positions the storey was scanned from, (4, 3) and (9, 4), so the chip
  // shows its stations line.
  writeFile(stationsPathFor(cloud), "# t0 t1 x y z lacet_deg fermeture_cm apparies\n"
                                    "0 40 4 3 0 92.5 0.8 512\n41 80 9 4 0 181.0 1.6 498\n");
  auto data = scannedStorey();
  ASSERT_GT(data->count, 100'000);
  const QString platform = offscreen() ? QString() : QStringLiteral("_xvfb");
  for (const char* lang : {"en", "fr"}) {
    Loc::instance().setLang(QString::fromLatin1(lang));
    for (int width : {1400, 1920}) {
      // On a real display only the wide window is taken.
      if (!offscreen() && width != 1920)
        continue;
      Engine engine;
      engine.points = data->count * 3;  // shows the capped line
      ViewerHooks hooks;
      auto screen = open(engine, data, cloud, hooks);
      // Makes the undo button part of the pictures.
      screen->undoStack().push_back(1);
      // A 16 to 9 window: 1920 gives 1080, and 1400 gives 787 after the division is cut to a whole
      // number.
      screen->resize(width, width * 9 / 16);
      screen->show();
      QTest::qWait(50);
      const QString base = QStringLiteral("viewer_full_%1_%2").arg(QString::fromLatin1(lang)).arg(width) + platform;
      for (const auto& [mode, name] : {std::pair{ColorMode::height, "height"}, std::pair{ColorMode::file, "rgb"},
                                       std::pair{ColorMode::mono, "mono"}, std::pair{ColorMode::xray, "xray"}}) {
        screen->setColorMode(mode);
        screen->controller().redraw();
        QTest::qWait(20);
        saveScreenshot(screen.get(), base + '_' + QString::fromLatin1(name));
      }
      screen->setColorMode(ColorMode::height);
      screen->setTool(Tool::measure);
      ASSERT_TRUE(waitFor([&] { return screen->tool() == Tool::measure; }));
      saveScreenshot(screen.get(), base + QStringLiteral("_measure"));
      // The same call again puts the tool away, so its panel is not in the pictures that follow.
      screen->setTool(Tool::measure);
      ASSERT_TRUE(waitFor([&] { return screen->tool() == Tool::none; }));
      screen->setHouseMode(QStringLiteral("high"), {});
      saveScreenshot(screen.get(), base + QStringLiteral("_house"));
      // Each special state is left before the next is entered, so that each picture shows one of
      // them alone.
      screen->leaveHouseView();
      screen->setBusy(true);
      saveScreenshot(screen.get(), base + QStringLiteral("_busy"));
      screen->setBusy(false);
    }
  }
  Loc::instance().setLang("en");
}

}  // namespace
}  // namespace quarlis::app
