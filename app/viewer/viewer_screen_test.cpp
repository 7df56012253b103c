// The viewer screen with a recording engine: how it opens (preferences and
// switches), its background fill (also after it closed), the CPU/GPU
// switch and the GPU fall-back, the solid-walls refill, the close dialog,
// the project-bag search, the automations with recording hooks and the
// ground control tool in its slot.
#include "app/viewer/viewer_screen.h"

#include "app/core/loc.h"
#include "app/core/ui_common.h"
#include "app/core/prefs.h"
#include "app/viewer/gcp_panel.h"
#include "app/widgets/messages.h"
#include "testing/qt/widget_test.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QToolButton>
#include <gtest/gtest.h>

#include <future>
#include <mutex>

// Drives a real ViewerScreen against an in-memory engine and checks what the screen asks of it.
// FakeEngine hands out a ViewerEngine whose callbacks record fills, saves and closes; open()
// builds a screen on it under the handle 42, and the tests click widgets, spin the event loop with
// waitFor and then read the record. Preferences and environment switches are shared by the whole
// process, so the tests that set them clear them again. The engine has to outlive its screens,
// since the callbacks point back into it. PrintTo sits in Qt's namespace so that gtest finds it by
// argument-dependent lookup and prints a QString as text.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
QT_END_NAMESPACE

namespace quarlis::app {
namespace {

using quarlis::testing::saveScreenshot;
using quarlis::testing::topLevel;
using quarlis::testing::waitFor;

// Builds a deterministic cloud in a box of 8 x 5 x 2.6. Points take turns: i % 3 == 0 lies on the
// floor, 1 on the wall x = 0, and 2 stays inside the volume. For i = 4 the face is 1, so x = 0, y
// = 4/67*5 = 0.30, z = 4/29*2.6 = 0.36 and the colour is (120, 140, 0).
std::shared_ptr<CloudData> room(int64_t n, bool colours = true)
{
  auto d = std::make_shared<CloudData>();
  d->count = n;
  d->positions.resize(size_t(3 * n));
  if (colours)
    d->colors.resize(size_t(3 * n));
  for (int64_t i = 0; i < n; ++i) {
    const int face = int(i % 3);
    // The remainders are divided by their own modulus, so each coordinate stays below its bound: x
    // reaches at most 100/101*8 = 7.92, and the blue value x * 30 at most 237, which fits a byte.
    float x = float(i % 101) / 101 * 8, y = float(i % 67) / 67 * 5, z = float(i % 29) / 29 * 2.6f;
    if (face == 0) z = 0;
    if (face == 1) x = 0;
    d->positions[3 * i] = x, d->positions[3 * i + 1] = y, d->positions[3 * i + 2] = z;
    if (colours)
      d->colors[3 * i] = uint8_t(60 + 60 * face), d->colors[3 * i + 1] = 140, d->colors[3 * i + 2] = uint8_t(x * 30);
  }
  // The bounds are the nominal box, not measured from the points, so they are the same for every
  // n. The slice checks in the automations rely on the height of 2.6.
  d->max[0] = 8, d->max[1] = 5, d->max[2] = 2.6;
  return d;
}

// An engine cloud of `points` points; fills return min(points, maxN).
struct FakeEngine {
  // One fillCloud call: the limit it was given, and whether it ran on the interface thread or on a
  // worker.
  struct Fill {
    int64_t maxN;
    bool onGui;
  };
  // Guards fills, which a worker may append to while the test thread takes them.
  std::mutex lock;
  std::vector<Fill> fills;
  // The defaults sit apart on purpose of the checks: a screen opened with 1000 points shows 3000
  // after a GPU fill and 1500 after a CPU one, so the count alone tells which fill arrived.
  int64_t points = 3000;
  int64_t cap = 1500;
  std::vector<int64_t> closed;
  std::vector<QString> saved;
  bool saveFails = false;
  std::shared_future<void> gate;  // holds background fills while set
  // Looked up when a crop happens, not when engine() is called, so a test may set it after its
  // screens are open.
  std::function<void(const std::vector<double>& polygon)> onCrop;

  // Returns the fills since the last call and empties the list, so each check sees only what the
  // step before it caused. Call it once to discard fills that don't matter.
  std::vector<Fill> takeFills()
  {
    std::lock_guard g(lock);
    return std::exchange(fills, {});
  }
  // Each callback captures this: the FakeEngine must stay alive and in place as long as a screen
  // or a running fill can use it. Tests declare it before the screen, so it is destroyed after it.
  ViewerEngine engine()
  {
    ViewerEngine e;
    e.cloudCount = [this](int64_t) { return points; };
    e.fillCloud = [this](int64_t, int64_t maxN) {
      // The gate holds only workers. Waiting on the interface thread would block the very thread
      // that has to release it.
      const bool gui = QThread::currentThread() == qApp->thread();
      if (!gui && gate.valid())
        gate.wait();
      {
        std::lock_guard g(lock);
        fills.push_back({maxN, gui});
      }
      return *room(std::min(points, maxN));
    };
    e.cpuCap = [this] { return cap; };
    e.closeCloud = [this](int64_t h) { closed.push_back(h); };
    // Shared by LAS and PLY. A failure returns -1 and records nothing, so saved lists only the
    // paths of successful saves; a success returns the point count.
    auto save = [this](int64_t, const QString& path) -> int64_t {
      if (saveFails)
        return -1;
      QFile f(path);
      f.open(QIODevice::WriteOnly);
      saved.push_back(path);
      return points;
    };
    e.saveLas = save;
    e.savePly = save;
    // Passes the polygon on for inspection and returns 0, which the screen takes as a refused
    // crop: the shown cloud stays as it is.
    e.cropPolygon = [this](int64_t, const std::vector<double>&, const std::vector<double>& polygon, double, double) {
      if (onCrop)
        onCrop(polygon);
      return int64_t(0);
    };
    return e;
  }
};

// Stored values outlive a test. Tests that depend on them clear at the start as well as at the
// end, because a failed ASSERT leaves the test before its last line.
void clearPrefs()
{
  for (const char* k : {"useGpu", "edl", "point_scale", "surfaces"}) Prefs::remove(QString::fromLatin1(k));
}

// Sets an environment variable for one scope, or removes it when v is null. The destructor leaves
// it unset, whatever it held before.
struct Env {
  QByteArray name;
  explicit Env(const char* n, const char* v) : name(n)
  {
    if (v)
      qputenv(n, v);
    else
      qunsetenv(n);
  }
  ~Env() { qunsetenv(name.constData()); }
};

// The handle is fixed at 42, the value later expected in FakeEngine::closed and on the undo stack.
// The path need not exist for most tests; its file name becomes the title argument and its
// extension matters for saving and for splats.
std::unique_ptr<ViewerScreen> open(FakeEngine& engine, std::shared_ptr<const CloudData> data,
                                   const QString& path = "/tmp/scan/room.ply", ViewerHooks hooks = {})
{
  return std::make_unique<ViewerScreen>(std::move(data), QFileInfo(path).fileName(), 42, path, engine.engine(),
                                        std::move(hooks));
}

TEST(ViewerScreen, Fmt)
{
  // The values lie on both sides of the first separator (999 and 1000), and 1 500 000 shows that
  // zeros inside a group are kept.
  const std::pair<int64_t, const char*> cases[] = {{0, "0"},         {100, "100"},         {999, "999"},
                                                   {1000, "1 000"}, {1500000, "1 500 000"}, {1234567, "1 234 567"}};
  for (const auto& [n, text] : cases) EXPECT_EQ(ViewerScreen::fmt(n), QString::fromLatin1(text)) << n;
}

TEST(ViewerScreen, OpeningFollowsPreferencesAndSwitches)
{
  // The four QVariants are the stored preferences, an invalid one meaning that nothing is stored;
  // a null environment value means that the switch is unset. The last four fields are the expected
  // state.
  struct Case {
    const char* name;
    QVariant useGpu, edl, scale, surfaces;
    const char* gpuEnv;
    const char* photoEnv;
    bool gpu;
    bool edlOn;
    double pointScale;
    bool surfacesOn;
  };
  // The point scale is held between 0.35 and 2.0, so 5.0 opens as 2.0 and 0.1 as 0.35, while 1.4
  // passes unchanged. The photo row stores surfaces as false and still expects true: the switch
  // wins over the preference.
  const Case cases[] = {
      {"nothing stored", {}, {}, {}, {}, nullptr, nullptr, false, true, 1.0, false},
      {"GPU preferred", true, {}, {}, {}, nullptr, nullptr, true, true, 1.0, false},
      {"GPU preferred, switch 0", true, {}, {}, {}, "0", nullptr, false, true, 1.0, false},
      {"switch 1 without the preference", false, {}, {}, {}, "1", nullptr, true, true, 1.0, false},
      {"other switch values leave it to the preference", false, {}, {}, {}, "yes", nullptr, false, true, 1.0, false},
      {"point scale too large", {}, false, 5.0, {}, nullptr, nullptr, false, false, 2.0, false},
      {"point scale too small", {}, {}, 0.1, true, nullptr, nullptr, false, true, 0.35, true},
      {"photo switch", {}, {}, 1.4, false, nullptr, "1", false, true, 1.4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearPrefs();
    const QVariant* values[] = {&c.useGpu, &c.edl, &c.scale, &c.surfaces};
    const char* keys[] = {"useGpu", "edl", "point_scale", "surfaces"};
    // Only valid values are written, so "nothing stored" really tests missing keys and not stored
    // defaults.
    for (int i = 0; i < 4; ++i)
      if (values[i]->isValid())
        Prefs::setValue(QString::fromLatin1(keys[i]), *values[i]);
    // Set before the screen exists and kept until the end of the round, because the screen reads
    // its settings only after construction.
    Env gpu("QUARLIS_GPU", c.gpuEnv), photo("QUARLIS_PHOTO", c.photoEnv);
    FakeEngine engine;
    auto screen = open(engine, room(1000));
    EXPECT_EQ(screen->engineCount(), 3000);
    // Preferences arrive later through the event loop. Even with the GPU preferred, the screen
    // starts on the CPU road with the record it was given.
    EXPECT_FALSE(screen->useGpu());
    EXPECT_EQ(screen->colorMode(), ColorMode::height);
    ASSERT_TRUE(waitFor([&] { return screen->prefsLoaded(); }));
    EXPECT_EQ(screen->useGpu(), c.gpu);
    EXPECT_EQ(screen->edl(), c.edlOn);
    EXPECT_DOUBLE_EQ(screen->pointScale(), c.pointScale);
    EXPECT_EQ(screen->surfaces(), c.surfacesOn);
    if (c.gpu) {
      // The full copy comes from a background worker and replaces the record.
      ASSERT_TRUE(waitFor([&] { return screen->cloudData()->count == 3000; }));
      const auto fills = engine.takeFills();
      ASSERT_EQ(fills.size(), 1u);
      EXPECT_EQ(fills[0].maxN, ViewerScreen::gpuCap);
      EXPECT_FALSE(fills[0].onGui);
    } else {
      // A fill that must not happen can't be waited for, so a worker gets 20 ms to show up before
      // the list is checked.
      QTest::qWait(20);
      EXPECT_TRUE(engine.takeFills().empty());
      EXPECT_EQ(screen->cloudData()->count, 1000);
    }
  }
  clearPrefs();
}

TEST(ViewerScreen, BackgroundFillAfterTheScreenClosed)
{
  clearPrefs();
  Prefs::setValue("useGpu", true);
  FakeEngine engine;
  std::promise<void> release;
  // Has to be set before the screen opens, since the worker tests the gate as soon as its fill
  // starts.
  engine.gate = release.get_future().share();
  auto screen = open(engine, room(1000));
  ASSERT_TRUE(waitFor([&] { return screen->fillRunning(); }));
  screen->confirmClose();  // not edited: leaves at once
  EXPECT_TRUE(screen->left());
  // The screen is destroyed while the worker is still held at the gate, so closing the cloud must
  // not depend on the screen being alive.
  screen.reset();
  // The fill still reads the cloud: it is closed only once the fill is back.
  EXPECT_TRUE(engine.closed.empty());
  release.set_value();
  ASSERT_TRUE(waitFor([&] { return !engine.closed.empty(); }));
  // Leaves time for a second close to appear; the comparison then demands exactly one.
  QTest::qWait(20);
  EXPECT_EQ(engine.closed, std::vector<int64_t>{42});
  clearPrefs();
}

// A renderer without its shaders: the GPU road fails at its first frame.
struct BrokenGpu {
  // The bundle path is set without an instance and would carry over into later tests, so the
  // destructor resets it. Create this before the screen, so that it is in force at the first
  // frame.
  BrokenGpu() { GpuPath::setBundleForTesting(QStringLiteral("/nonexistent/cloud.shaderbundle")); }
  ~BrokenGpu() { GpuPath::setBundleForTesting({}); }
};

// The screen stays hidden for the first half. No frame is drawn, so the missing shaders go
// unnoticed and the GPU road can be switched like a working one; show() then brings the failure.
TEST(ViewerScreen, SwitchCapsGpuFailureAndSolidWalls)
{
  BrokenGpu broken;
  clearPrefs();
  FakeEngine engine;
  auto screen = open(engine, room(1000));
  ASSERT_TRUE(waitFor([&] { return screen->prefsLoaded(); }));
  auto* gpu = screen->findChild<QToolButton*>("gpuSegment");
  auto* cpu = screen->findChild<QToolButton*>("cpuSegment");
  // GPU: refilled at once, on the interface thread, to 16 M (here all 3000).
  QTest::mouseClick(gpu, Qt::LeftButton);
  // Taken without spinning the event loop: a fill found here must have run inside the click
  // itself.
  auto fills = engine.takeFills();
  ASSERT_EQ(fills.size(), 1u);
  EXPECT_EQ(fills[0].maxN, ViewerScreen::gpuCap);
  EXPECT_TRUE(fills[0].onGui);
  EXPECT_EQ(screen->cloudData()->count, 3000);
  EXPECT_TRUE(Prefs::value("useGpu").toBool());
  // Solid walls on the GPU: busy while the refill is queued.
  QTest::mouseClick(screen->findChild<QToolButton*>("surfacesToggle"), Qt::LeftButton);
  EXPECT_TRUE(screen->surfaces());
  EXPECT_TRUE(screen->busy());
  EXPECT_TRUE(Prefs::value("surfaces").toBool());
  ASSERT_TRUE(waitFor([&] { return !screen->busy(); }));
  fills = engine.takeFills();
  ASSERT_EQ(fills.size(), 1u);
  EXPECT_EQ(fills[0].maxN, ViewerScreen::gpuCap);
  // CPU: the CPU cap, then nothing more while the record already has it.
  QTest::mouseClick(cpu, Qt::LeftButton);
  fills = engine.takeFills();
  ASSERT_EQ(fills.size(), 1u);
  // The engine's cpuCap: min(3000, 1500) = 1500 points come back.
  EXPECT_EQ(fills[0].maxN, 1500);
  EXPECT_EQ(screen->cloudData()->count, 1500);
  QTest::mouseClick(cpu, Qt::LeftButton);
  EXPECT_TRUE(engine.takeFills().empty());
  QTest::mouseClick(screen->findChild<QToolButton*>("surfacesToggle"), Qt::LeftButton);
  EXPECT_FALSE(screen->busy());  // no refill on the CPU road
  EXPECT_TRUE(engine.takeFills().empty());

  // The GPU fails while showing more than the CPU cap: refilled at the cap,
  // told once, and the GPU stays off for this screen.
  QTest::mouseClick(gpu, Qt::LeftButton);
  // Drops the 3000-point fill of the switch, so that the next take holds only the refill made by
  // the fall-back.
  engine.takeFills();
  screen->resize(1280, 800);
  screen->show();
  ASSERT_TRUE(waitFor([&] { return screen->gpuUnavailable(); }));
  EXPECT_FALSE(screen->useGpu());
  // The click had stored true; the failure has to undo that, or the next screen would try the GPU
  // again.
  EXPECT_FALSE(Prefs::value("useGpu").toBool());
  fills = engine.takeFills();
  ASSERT_EQ(fills.size(), 1u);
  EXPECT_EQ(fills[0].maxN, 1500);
  EXPECT_FALSE(gpu->isEnabled());
  ASSERT_TRUE(SnackBar::current(screen.get()));
  EXPECT_EQ(SnackBar::current(screen.get())->text(), l10n::tr("gpu_unavailable"));
  saveScreenshot(screen.get(), "viewer_gpu_fallen_back");
  // The segment is disabled by now, so Qt ignores the click and the GPU stays off.
  QTest::mouseClick(gpu, Qt::LeftButton);
  EXPECT_FALSE(screen->useGpu());
  clearPrefs();
}

TEST(ViewerScreen, GpuFailureUnderTheCpuCapKeepsTheRecord)
{
  BrokenGpu broken;
  clearPrefs();
  Prefs::setValue("useGpu", true);
  FakeEngine engine;
  // Below the CPU cap of 1500: what is shown already fits the CPU road, so the fall-back has
  // nothing to reduce.
  engine.points = 1200;
  auto screen = open(engine, room(1200));
  screen->resize(1280, 800);
  screen->show();
  ASSERT_TRUE(waitFor([&] { return screen->gpuUnavailable(); }));
  EXPECT_EQ(screen->cloudData()->count, 1200);
  // The fall-back refills on the interface thread, so a fill with onGui set would mean that the
  // record was needlessly replaced.
  for (const auto& f : engine.takeFills()) EXPECT_FALSE(f.onGui);  // only the opening's fill
  clearPrefs();
}

TEST(ViewerScreen, PointScaleSliderStoresAtTheEndOfADrag)
{
  clearPrefs();
  FakeEngine engine;
  auto screen = open(engine, room(500));
  ASSERT_TRUE(waitFor([&] { return screen->prefsLoaded(); }));
  auto* slider = screen->findChild<QSlider*>("pointScale");
  // Marks the slider as held, as a drag would. The value then changes at once, but the preference
  // is written only on release.
  slider->setSliderDown(true);
  // The slider counts in hundredths: 150 is a scale of 1.5.
  slider->setValue(150);
  EXPECT_DOUBLE_EQ(screen->pointScale(), 1.5);
  EXPECT_FALSE(Prefs::contains("point_scale"));
  slider->setSliderDown(false);
  EXPECT_DOUBLE_EQ(Prefs::value("point_scale").toDouble(), 1.5);
  // The setter applies the same upper limit as opening does: 9 becomes 2.0.
  screen->setPointScale(9, true);
  EXPECT_DOUBLE_EQ(screen->pointScale(), 2.0);
  clearPrefs();
}

TEST(ViewerScreen, SplatOpacitiesSurviveARefill)
{
  clearPrefs();
  FakeEngine engine;
  engine.points = 800;
  ViewerHooks hooks;
  // One opacity for each of the 800 points. The values belong to points by index, so they are of
  // use only while the counts agree.
  hooks.readSplatOpacity = [](const QString&) { return std::optional<std::vector<float>>(std::vector<float>(800, 0.5f)); };
  auto screen = open(engine, room(800), "/tmp/scan/splat.PLY", hooks);
  ASSERT_TRUE(waitFor([&] { return screen->cloudData()->opacity.has_value(); }));
  // Recognising a splat file also changes the defaults: faint points are culled below 0.1 and the
  // file's own colours are shown instead of height. The upper-case extension must not prevent
  // this.
  EXPECT_DOUBLE_EQ(screen->splatCull(), 0.1);
  EXPECT_EQ(screen->colorMode(), ColorMode::file);
  screen->setGpu(true);  // a refill of the same 800 points
  ASSERT_EQ(engine.takeFills().size(), 1u);
  ASSERT_TRUE(screen->cloudData()->opacity);
  EXPECT_EQ(screen->cloudData()->opacity->size(), 800u);
  engine.points = 700;  // another count: plain points
  screen->setGpu(false);
  EXPECT_EQ(screen->cloudData()->count, 700);
  EXPECT_FALSE(screen->cloudData()->opacity);

  // A plain PLY keeps its defaults; a count that differs is ignored.
  ViewerHooks other;
  // Five values for 800 points can't be matched to them, so the file has to open like a plain
  // cloud.
  other.readSplatOpacity = [](const QString&) { return std::optional<std::vector<float>>(std::vector<float>(5, 1)); };
  auto plain = open(engine, room(800), "/tmp/scan/plain.ply", other);
  QTest::qWait(50);
  EXPECT_FALSE(plain->cloudData()->opacity);
  EXPECT_EQ(plain->splatCull(), 0.0);
  EXPECT_EQ(plain->colorMode(), ColorMode::height);
  clearPrefs();
}

TEST(ViewerScreen, CloseDialog)
{
  QTemporaryDir dir;
  struct Case {
    const char* name;
    const char* file;
    const char* typed;  // null: leave the pre-filled text
    ViewerCloseDialog::Choice choice;
    bool fails;
    const char* existing;  // files already there, "|" between
    const char* written;   // null: nothing written
    bool leaves;
  };
  using C = ViewerCloseDialog::Choice;
  // Names are trimmed, so " mine " gives mine.las. When the name is taken, numbering starts at 2
  // and goes on to the first free one: with room-rogne.ply and room-rogne-2.ply present, the
  // result is room-rogne-3.ply. In "a/b:c*d é" each of / : * é turns into "_" and the space stays.
  const Case cases[] = {
      {"cancel keeps the screen", "room.ply", nullptr, C::cancel, false, nullptr, nullptr, false},
      {"quit without saving", "room.ply", nullptr, C::quitWithoutSaving, false, nullptr, nullptr, true},
      {"blank name takes the default", "room.ply", "   ", C::saveAndQuit, false, nullptr, "room-rogne.ply", true},
      {"a taken name gets a number", "room.ply", nullptr, C::saveAndQuit, false, "room-rogne.ply", "room-rogne-2.ply", true},
      {"and the next one", "room.ply", "room-rogne", C::saveAndQuit, false, "room-rogne.ply|room-rogne-2.ply", "room-rogne-3.ply", true},
      {"LAZ saves LAS", "site.v2.LAZ", " mine ", C::saveAndQuit, false, nullptr, "mine.las", true},
      // Only ASCII letters and digits stay: an accented letter is one "_".
      {"odd characters", "room.ply", "a/b:c*d é", C::saveAndQuit, false, nullptr, "a_b_c_d _.ply", true},
      {"a failed save stays open", "room.ply", nullptr, C::saveAndQuit, true, nullptr, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder for each case, so that a file from one case can't take a name in the next and shift
    // its number.
    const QString folder = dir.path() + '/' + QString::number(qHash(QString::fromLatin1(c.name)));
    QDir().mkpath(folder);
    if (c.existing)
      for (const QString& name : QString::fromUtf8(c.existing).split('|')) {
        QFile f(folder + '/' + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      }
    FakeEngine engine;
    engine.saveFails = c.fails;
    std::vector<QString> added;
    ViewerHooks hooks;
    hooks.addWrittenFile = [&](const QString& p) { added.push_back(p); };
    auto screen = open(engine, room(300), folder + '/' + QString::fromLatin1(c.file), hooks);
    int closedSignals = 0;
    QObject::connect(screen.get(), &ViewerScreen::closed, [&] { ++closedSignals; });
    screen->resize(1000, 700);
    screen->show();
    // Without unsaved changes the screen would leave at once and never show the dialog.
    screen->setDirty(true);
    QTest::mouseClick(screen->findChild<QToolButton*>("viewerClose"), Qt::LeftButton);
    // Looked up straight after the click returns: the dialog must open without a nested event
    // loop, or the test would hang in the click.
    auto* dialog = topLevel<ViewerCloseDialog>();
    ASSERT_TRUE(dialog);
    // Drops only the last part after a dot, so site.v2.LAZ gives site.v2 and the field offers
    // site.v2-rogne.
    const QString stem = QString::fromLatin1(c.file).section('.', 0, -2);
    EXPECT_EQ(dialog->nameField()->text(), stem + "-rogne");
    EXPECT_EQ(dialog->findChild<QLabel*>("closeSuffix")->text(), '.' + ViewerScreen::saveExtFor(c.file));
    if (c.typed)
      dialog->nameField()->setText(QString::fromUtf8(c.typed));
    if (c.choice == C::cancel)
      saveScreenshot(dialog, "viewer_close_dialog");
    QTest::mouseClick(dialog->button(c.choice), Qt::LeftButton);
    ASSERT_TRUE(waitFor([] { return !topLevel<ViewerCloseDialog>(); }));
    if (c.written) {
      const QString expected = folder + '/' + QString::fromUtf8(c.written);
      EXPECT_EQ(engine.saved, std::vector<QString>{expected});
      EXPECT_EQ(added, std::vector<QString>{expected});
    } else {
      EXPECT_TRUE(added.empty());
    }
    EXPECT_EQ(screen->left(), c.leaves);
    EXPECT_EQ(closedSignals, c.leaves ? 1 : 0);
    // The cloud is closed on leaving and not before: cancel and a failed save must keep it usable
    // for the open screen.
    EXPECT_EQ(engine.closed, c.leaves ? std::vector<int64_t>{42} : std::vector<int64_t>{});
    if (c.fails) {
      ASSERT_TRUE(SnackBar::current(screen.get()));
      // The file that could not be written is named.
      EXPECT_EQ(SnackBar::current(screen.get())->text(), notWrittenText(stem + "-rogne.ply"));
    }
    // Where the screen already left, its destructor must not close the cloud a second time.
    screen.reset();
    EXPECT_LE(engine.closed.size(), 1u);  // closed once, whoever closes it
  }
  // Escape keeps the screen open too.
  FakeEngine engine;
  auto screen = open(engine, room(300));
  screen->show();
  screen->setDirty(true);
  screen->confirmClose();
  ASSERT_TRUE(topLevel<ViewerCloseDialog>());
  // reject() is what QDialog runs on Escape.
  topLevel<ViewerCloseDialog>()->reject();
  EXPECT_FALSE(screen->left());
}

TEST(ViewerScreen, LeavingReturnsToTheFirstPage)
{
  FakeEngine engine;
  QStackedWidget stack;
  auto* home = new QWidget;
  stack.addWidget(home);
  auto* other = new QWidget;
  stack.addWidget(other);
  // Ownership passes to the stack, which becomes the parent in addWidget; the unique_ptr must let
  // go or the screen would be deleted twice.
  auto* screen = open(engine, room(200)).release();
  stack.addWidget(screen);
  stack.setCurrentWidget(screen);
  stack.resize(1000, 700);
  stack.show();
  QPointer<ViewerScreen> alive(screen);
  screen->confirmClose();
  EXPECT_EQ(stack.currentWidget(), home);
  // Leaving removes not just the screen but also the page between it and the first one.
  EXPECT_EQ(stack.count(), 1);
  // The page changes at once, but the screen is deleted later through the event loop, as it is
  // still running its own method. The QPointer turns null when that happens.
  ASSERT_TRUE(waitFor([&] { return !alive; }));
  EXPECT_EQ(engine.closed, std::vector<int64_t>{42});
}

TEST(ViewerScreen, ProjectBagSearch)
{
  QTemporaryDir dir;
  // The search counts the cloud's own folder as the first: c, b, a and x are the four it looks in,
  // and the temporary folder above x is the fifth.
  const QString deep = dir.path() + "/x/a/b/c";
  QDir().mkpath(deep + "/lidar_folder.bag");  // a folder, not a bag
  QFile(deep + "/lidar_notes.txt").open(QIODevice::WriteOnly);
  const QString cloud = deep + "/room.ply";
  EXPECT_FALSE(ViewerScreen::findProjectBag(cloud));
  // Five folders up is too far, four is not.
  QFile(dir.path() + "/LIDAR_far.bag").open(QIODevice::WriteOnly);
  EXPECT_FALSE(ViewerScreen::findProjectBag(cloud));
  // Upper case in the extension is accepted here, and mixed case in the prefix below.
  QFile(dir.path() + "/x/LIDAR_2024.BAG").open(QIODevice::WriteOnly);
  EXPECT_EQ(ViewerScreen::findProjectBag(cloud), dir.path() + "/x/LIDAR_2024.BAG");
  QFile(deep + "/Lidar_here.bag").open(QIODevice::WriteOnly);
  // Both bags are in reach now; the one nearest to the cloud wins.
  EXPECT_EQ(ViewerScreen::findProjectBag(cloud), deep + "/Lidar_here.bag");
  // From the root the search stops at once.
  EXPECT_FALSE(ViewerScreen::findProjectBag("/room.ply"));
}

TEST(ViewerScreen, Automations)
{
  QTemporaryDir dir;
  // The name is tied to the cloud's: room.ply finds room-plan2d.json with two levels, while
  // other.ply has no plan and its demo must do nothing.
  QFile plan(dir.path() + "/room-plan2d.json");
  ASSERT_TRUE(plan.open(QIODevice::WriteOnly));
  plan.write(R"({"levels":[{"z":0},{"z":2.7}]})");
  plan.close();
  // The replay's trajectory beside the room.
  QFile path(dir.path() + "/room.trajectory.txt");
  ASSERT_TRUE(path.open(QIODevice::WriteOnly));
  path.write("0 1 1 1.5\n10 6 1 1.5\n20 6 4 1.5\n");
  path.close();
  struct Record {
    std::vector<std::pair<QString, qint64>> calls;
    int maquetteLevels = -1;
    double videoSpeed = 0;
  };
  struct Run {
    const char* what;
    const char* speed;
    QString path;
    std::unique_ptr<ViewerScreen> screen;
    Record rec;
    QElapsedTimer clock;
  };
  FakeEngine engine;
  // Held by pointer because the hooks keep raw pointers to rec and clock; growing a vector of
  // plain Runs would move them.
  std::vector<std::unique_ptr<Run>> runs;
  // Opens one screen with its own automation and records each hook call with the time since just
  // before show(). The screens run side by side, so the test takes about as long as the longest
  // demo and not their sum.
  auto start = [&](const char* what, const char* speed, const QString& path) {
    auto run = std::make_unique<Run>();
    run->what = what;
    run->speed = speed;
    Record* rec = &run->rec;
    QElapsedTimer* clock = &run->clock;
    auto note = [rec, clock](const char* name) {
      return [rec, clock, name] { rec->calls.emplace_back(QString::fromLatin1(name), clock->elapsed()); };
    };
    ViewerHooks h;
    h.recalerSelect = note("recaler");
    h.exportGroundRelief = note("relief");
    h.replayExportVideo = [rec, clock](bool automatic, double speed) {
      rec->calls.emplace_back(automatic ? "video auto" : "video", clock->elapsed());
      rec->videoSpeed = speed;
    };
    h.openMaquette = [rec, clock](const QJsonArray& levels, std::shared_ptr<const CloudData>, const QString&) {
      rec->calls.emplace_back("maquette", clock->elapsed());
      rec->maquetteLevels = int(levels.size());
    };
    // Lives only inside this call, so each screen sees its own switch. That is why the first frame
    // has to be processed before the lambda returns.
    Env tool("QUARLIS_AUTOTOOL", what), replaySpeed("QUARLIS_REPLAY_SPEED", speed);
    run->screen = open(engine, room(400), path, h);
    run->screen->resize(1000, 600);
    run->clock.start();
    run->screen->show();
    QCoreApplication::processEvents();  // the first frame: the switch is read
    runs.push_back(std::move(run));
    return runs.back().get();
  };
  Run* slice = start("slice", nullptr, dir.path() + "/room.ply");
  Run* slicedemo = start("slicedemo", nullptr, dir.path() + "/room.ply");
  Run* crop = start("cropdemo", nullptr, dir.path() + "/room.ply");
  std::vector<double> cropped;
  // Set after the screen opened, which works because the demo waits more than two seconds before
  // it crops. The engine is shared, but only this run crops.
  engine.onCrop = [crop, &cropped](const std::vector<double>& polygon) {
    crop->rec.calls.emplace_back("crop", crop->clock.elapsed());
    cropped = polygon;
  };
  Run* recaler = start("recalerdemo", nullptr, dir.path() + "/room.ply");
  Run* relief = start("reliefdemo", nullptr, dir.path() + "/room.ply");
  Run* reliefClosed = start("reliefdemo", nullptr, dir.path() + "/room.ply");
  Run* maquette = start("maquettedemo", nullptr, dir.path() + "/room.ply");
  Run* noPlan = start("maquettedemo", nullptr, dir.path() + "/other.ply");
  Run* replay = start("replay", "3", dir.path() + "/room.ply");
  Run* video = start("replayvideo", nullptr, dir.path() + "/room.ply");
  // "inf" reads as a number; it must count as unset like 0 or "abc".
  Run* videoInf = start("replayvideo", "inf", dir.path() + "/room.ply");
  // Closed while its demo is still waiting: the pending step must be dropped and not call the hook
  // on a screen that has left.
  reliefClosed->screen->confirmClose();

  ASSERT_TRUE(waitFor([&] { return slice->screen->tool() == Tool::slice; }, 500));
  // The demo waits 1.5 s first (unless a loaded machine already spent them opening the screens).
  if (slicedemo->clock.elapsed() < 1400) {
    EXPECT_EQ(slicedemo->screen->tool(), Tool::none);
  }
  if (replay->clock.elapsed() < 5500) {
    EXPECT_FALSE(replay->screen->replayActive());
  }
  // The video demo is among the longest; once it has called its hook, the shorter demos checked
  // below have had their time.
  ASSERT_TRUE(waitFor([&] { return !video->rec.calls.empty(); }, 9000));
  QTest::qWait(100);

  EXPECT_EQ(slicedemo->screen->tool(), Tool::slice);
  // The middle of the 2.6 high room, with a half thickness of 6 % of the height, 0.156.
  EXPECT_DOUBLE_EQ(slicedemo->screen->sliceCenter(), 1.3);
  EXPECT_NEAR(slicedemo->screen->sliceHalfThickness(), 0.06 * 2.6, 1e-12);

  EXPECT_EQ(crop->screen->tool(), Tool::crop);
  ASSERT_EQ(crop->rec.calls.size(), 1u);
  // The screen is 1000 x 600, so the left half runs from x = 0 to 500 over the full height,
  // written as x, y pairs.
  EXPECT_GE(crop->rec.calls[0].second, 2200);
  // The left half of the view went to the engine; a refused crop empties the polygon.
  EXPECT_EQ(cropped, (std::vector<double>{0, 0, 500, 0, 500, 600, 0, 600}));
  EXPECT_TRUE(crop->screen->cropPolygon().empty());

  ASSERT_EQ(recaler->rec.calls.size(), 1u);
  // The demo's steps wait one after the other, so the earliest possible call is at 3800 ms. Only
  // lower limits are checked, since a busy machine can be late but never early.
  EXPECT_GE(recaler->rec.calls[0].second, 2500 + 900 + 400);
  EXPECT_EQ(recaler->screen->tool(), Tool::recaler);
  // Looking straight down is about 1.57 radians.
  EXPECT_GT(recaler->screen->view()->camera.pitch, 1.5);  // the top preset

  ASSERT_EQ(relief->rec.calls.size(), 1u);
  EXPECT_GE(relief->rec.calls[0].second, 2500);
  EXPECT_TRUE(reliefClosed->rec.calls.empty());

  ASSERT_EQ(maquette->rec.calls.size(), 1u);
  EXPECT_EQ(maquette->rec.maquetteLevels, 2);
  EXPECT_TRUE(noPlan->rec.calls.empty());

  // The replay reads its trajectory in the background.
  ASSERT_TRUE(waitFor([&] { return replay->screen->replayActive(); }));
  EXPECT_GE(replay->clock.elapsed(), 6000);
  EXPECT_TRUE(replay->screen->replayPlaying());
  EXPECT_DOUBLE_EQ(replay->screen->replaySpeed(), 3);
  EXPECT_EQ(replay->screen->colorMode(), ColorMode::file);
  ASSERT_EQ(video->rec.calls.size(), 1u);
  EXPECT_EQ(video->rec.calls[0].first, "video auto");
  // The speed used when the switch is unset; "inf" has to end at the same 8 below.
  EXPECT_DOUBLE_EQ(video->rec.videoSpeed, 8);
  ASSERT_TRUE(waitFor([&] { return !videoInf->rec.calls.empty(); }, 9000));
  EXPECT_DOUBLE_EQ(videoInf->rec.videoSpeed, 8);
  saveScreenshot(slicedemo->screen.get(), "viewer_open_cpu");
}

}  // namespace
}  // namespace quarlis::app

namespace quarlis::app {
namespace {

// The ground control tool: its panel in the tool slot, clicks on the cloud
// filling the selected point, its list kept across tool switches, and an
// applied fit's cloud shown in place of the old one.
TEST(ViewerScreen, GroundControlToolPanelAndPicks)
{
  QTemporaryDir dir;
  const QString marks = dir.filePath("bornes.csv");
  {
    // The inner scope closes the file, so its content is on disk before the panel reads it.
    QFile f(marks);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("B1;652000.5;6862000.25;101.5\nB2;652010;6862005;102\n");
  }
  FakeEngine engine;
  ViewerHooks hooks;
  // Stands in for the file dialog: importPoints() gets this path without any user input.
  hooks.openFile = [&](const QString&, const QStringList&) { return marks; };
  std::optional<int> chosenEpsg;
  hooks.currentEpsg = [&] { return chosenEpsg; };
  auto screen = open(engine, room(3000), dir.filePath("room.ply"), hooks);
  screen->resize(1600, 900);
  screen->show();
  // A point can be snapped under the cursor only once the camera has framed the cloud.
  ASSERT_TRUE(waitFor([&] { return screen->view() && screen->view()->framed(); }));

  auto* button = screen->findChild<QToolButton*>(QStringLiteral("tool_gcp"));
  auto* slot = screen->findChild<QWidget*>(QStringLiteral("toolPanel"));
  ASSERT_TRUE(button && slot);
  QTest::mouseClick(button, Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return screen->tool() == Tool::gcp; }));
  GcpPanel* panel = screen->gcpPanel();
  EXPECT_EQ(panel->parentWidget(), slot);
  EXPECT_TRUE(panel->isVisibleTo(screen.get()));
  EXPECT_TRUE(slot->isVisibleTo(screen.get()));
  // The slot keeps 12 pixels from the right edge. For this tool it grows to at least 340 pixels
  // and returns to 260 for the others.
  EXPECT_EQ(slot->x() + slot->width(), 1600 - 12);
  EXPECT_EQ(slot->y(), 70);
  EXPECT_GE(slot->width(), 340);

  panel->importPoints();
  ASSERT_EQ(panel->gcps().size(), 2u);
  ASSERT_EQ(panel->selected(), 0);

  // A click on the cloud: the snapped point (among every drawn point) fills the selected row.
  CloudView* view = screen->view();
  const QPoint centre = view->rect().center();
  // Computed before the click with the same pixel and camera, so the point that the click stores
  // can be compared exactly.
  const auto expected = screen->snap(centre);
  ASSERT_TRUE(expected);
  QTest::mouseClick(view, Qt::LeftButton, {}, centre);
  ASSERT_TRUE(panel->gcps()[0].cloudPoint);
  EXPECT_EQ(*panel->gcps()[0].cloudPoint, *expected);
  EXPECT_FALSE(panel->gcps()[1].cloudPoint);
  // After a pick the selection moves on to the next row, so that points can be clicked one after
  // the other.
  EXPECT_EQ(panel->selected(), 1);

  // Another tool hides the panel; coming back finds the same list.
  QTest::mouseClick(screen->findChild<QToolButton*>(QStringLiteral("tool_measure")), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return screen->tool() == Tool::measure; }));
  EXPECT_FALSE(panel->isVisibleTo(screen.get()));
  EXPECT_EQ(slot->width(), 260);
  // Row 1 is selected and still empty, so a click leaking through to the panel would show up
  // there.
  QTest::mouseClick(view, Qt::LeftButton, {}, centre);
  EXPECT_FALSE(panel->gcps()[1].cloudPoint) << "only the ground control tool feeds the panel";
  QTest::mouseClick(button, Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return screen->tool() == Tool::gcp; }));
  EXPECT_EQ(screen->gcpPanel(), panel);
  EXPECT_TRUE(panel->isVisibleTo(screen.get()));
  ASSERT_EQ(panel->gcps().size(), 2u);
  EXPECT_TRUE(panel->gcps()[0].cloudPoint);
  // The reports name the coordinate system chosen in the application.
  EXPECT_FALSE(panel->report().epsg);
  // The hook reads this variable at each report, so a system chosen after the panel was made still
  // counts.
  chosenEpsg = 2154;
  EXPECT_EQ(panel->report().epsg, 2154);

  // An applied fit's cloud replaces the shown one; the old goes on the undo
  // stack and the tool stays. Leaving closes both: nothing else owns them.
  engine.takeFills();
  screen->reloadCloud(77);
  EXPECT_EQ(screen->handle(), 77);
  ASSERT_EQ(screen->undoStack().size(), 1u);
  EXPECT_EQ(screen->undoStack()[0], 42);
  EXPECT_EQ(engine.takeFills().size(), 1u);
  EXPECT_EQ(screen->tool(), Tool::gcp);
  screen.reset();
  // The undo stack's 42 is closed before the shown 77, and each of them once.
  EXPECT_EQ(engine.closed, (std::vector<int64_t>{42, 77}));
}

}  // namespace
}  // namespace quarlis::app
