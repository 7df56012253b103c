// The walk replay on the viewer screen, offscreen, with ticks and keys driven
// by the test: on a corridor walk extracted by the application's driver
// through the real engine (speed, end, seeks, keys, look-around, pitch
// limits, leaving), on hand-made trajectories beside its points (how the
// camera follows a turn), beside a stations file, and with trace-mask and
// photo jobs that finish too late.
#include "app/viewer/viewer_screen.h"

#include "app/core/loc.h"
#include "app/ffi/talvex.h"
#include "app/viewer/gcp_panel.h"
#include "app/viewer/photo_projection.h"
#include "app/viewer/path_replay_scan.h"
#include "app/widgets/messages.h"
#include "testing/qt/widget_test.h"

#include <QApplication>
#include <QChildEvent>
#include <QDir>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QScopeGuard>
#include <QTest>
#include <QThreadPool>
#include <QTimer>
#include <QtConcurrent/QtConcurrent>
#include <QToolButton>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <numbers>

namespace quarlis::app {
namespace {

using quarlis::testing::saveScreenshot;
using quarlis::testing::waitFor;

constexpr double kPi = std::numbers::pi;

// This program's copy of the extracted corridor and its points.
struct Corridor {
  QTemporaryDir dir;
  QString ply;
  QString error;
  std::shared_ptr<const CloudData> data;
};

Corridor& corridor()
{
  static Corridor c;
  static bool made = false;
  if (!made) {
    made = true;
    c.ply = copyReplayScan(c.dir.path(), &c.error);
    if (!c.ply.isEmpty()) {
      Talvex& engine = Talvex::instance();
      const int64_t handle = engine.openCloudFile(c.ply);
      if (handle > 0) {
        c.data = std::make_shared<const CloudData>(engine.fillCloud(handle, 1'500'000));
        engine.closeCloud(handle);
      }
    }
  }
  return c;
}

// A shown screen of the corridor's points at `path`, with no engine cloud
// behind it (tests that put their own trajectory beside it).
std::unique_ptr<ViewerScreen> screenAt(const QString& path, ViewerHooks hooks = {})
{
  auto s = std::make_unique<ViewerScreen>(corridor().data, QFileInfo(path).fileName(), 0, path, ViewerEngine{},
                                          std::move(hooks));
  s->resize(1400, 860);
  s->show();
  waitFor([&] { return s->prefsLoaded(); });
  return s;
}

void writeText(const QString& path, const QString& text)
{
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(text.toUtf8());
}

void press(QWidget* w, Qt::Key key, bool autoRepeat = false, QEvent::Type type = QEvent::KeyPress)
{
  QKeyEvent event(type, key, Qt::NoModifier, QString(), autoRepeat);
  QApplication::sendEvent(w, &event);
}

QWidget* choiceDialog()
{
  QWidget* found = nullptr;
  waitFor([&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->objectName() == QLatin1String("replayChoiceDialog") && w->isVisible())
        found = w;
    return found != nullptr;
  });
  return found;
}

// Starts the replay and takes its ticks over: they come from `tick` only.
struct Driver {
  ViewerScreen& s;
  int64_t us = 10'000'000;
  void run(int ticks, int hz = 50)
  {
    for (int i = 0; i < ticks; ++i) {
      us += 1'000'000 / hz;
      s.replayTick(us);
    }
  }
};

// Swallows the replay ticker's timer events from the moment the ticker is
// made: a wait that returns late still sees the replay as it started.
class TickHold : public QObject {
 public:
  explicit TickHold(ViewerScreen& s) : m_screen(s) { s.installEventFilter(this); }
  bool eventFilter(QObject* watched, QEvent* event) override
  {
    if (watched == &m_screen && event->type() == QEvent::ChildAdded)
      static_cast<QChildEvent*>(event)->child()->installEventFilter(this);
    return event->type() == QEvent::Timer && watched != &m_screen && watched == m_screen.replayTicker();
  }

 private:
  ViewerScreen& m_screen;
};

bool startAndHold(ViewerScreen& s)
{
  s.startReplay();
  if (!waitFor([&] { return s.replayActive(); }))
    return false;
  s.replayTicker()->stop();
  return true;
}

// The horizontal direction the camera looks along, in radians from +x.
double lookAngle(const OrbitCamera& c) { return std::atan2(-std::cos(c.yaw), -std::sin(c.yaw)); }
double headingAngle(const PathReplay::Heading& h) { return std::atan2(h[1], h[0]); }
double gap(double a, double b) { return std::abs(std::remainder(a - b, 2 * kPi)); }

TEST(ViewerReplay, OnAnExtractedWalk)
{
  Corridor& c = corridor();
  ASSERT_FALSE(c.ply.isEmpty()) << c.error.toStdString();
  ASSERT_TRUE(c.data && c.data->count > 10000);
  Loc::instance().setLang("en");
  // The screen owns an engine cloud of the extracted file, as from the home screen.
  Talvex& engine = Talvex::instance();
  const int64_t handle = engine.openCloudFile(c.ply);
  ASSERT_GT(handle, 0);
  auto data = std::make_shared<const CloudData>(engine.fillCloud(handle, 1'500'000));
  auto screen = std::make_unique<ViewerScreen>(data, "corridor.ply", handle, c.ply);
  ViewerScreen& s = *screen;
  s.resize(1400, 860);
  s.show();
  ASSERT_TRUE(waitFor([&] { return s.prefsLoaded(); }));
  auto* tool = s.findChild<QToolButton*>("tool_replay");
  ASSERT_TRUE(tool);
  EXPECT_TRUE(tool->isVisibleTo(&s));
  EXPECT_FALSE(s.replayPanel()->isVisibleTo(&s));

  QTest::mouseClick(tool, Qt::LeftButton);
  QWidget* dialog = choiceDialog();
  ASSERT_TRUE(dialog);
  EXPECT_EQ(dialog->findChild<QPushButton*>("replayChoicePlay")->text(), "Play the walk");
  EXPECT_TRUE(dialog->findChild<QPushButton*>("replayChoiceVideo")->isEnabled());
  saveScreenshot(dialog, "viewer_replay_choice_en");
  {
    TickHold hold(s);
    QTest::mouseClick(dialog->findChild<QPushButton*>("replayChoicePlay"), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return s.replayActive(); }));
    s.replayTicker()->stop();
  }
  ASSERT_EQ(s.replayTime(), 0.0) << "a tick ran before the start was checked";
  ASSERT_TRUE(s.replay());
  PathReplay model = *s.replay();
  const double duree = model.duree();
  ASSERT_GT(duree, 18);

  // The follow camera at eye height, looking along the walk.
  OrbitCamera& cam = s.view()->camera;
  EXPECT_TRUE(cam.walk);
  EXPECT_FALSE(cam.canMove);
  EXPECT_DOUBLE_EQ(cam.fov, kPi / 2);
  EXPECT_DOUBLE_EQ(cam.near, 0.1);
  EXPECT_LT(gap(lookAngle(cam), headingAngle(model.capA(0))), 1e-9);
  EXPECT_TRUE(tool->isChecked());
  EXPECT_TRUE(s.replayPanel()->isVisibleTo(&s));
  EXPECT_EQ(s.replayPanel()->geometry().bottom() + 1, s.height() - 62);
  EXPECT_FALSE(s.findChild<QWidget*>("navPanel")->isVisibleTo(&s));

  Driver drive{s};
  // x4 at 50 Hz: four seconds of the walk per second, though only every
  // second frame moves it.
  QTest::mouseClick(s.findChild<QToolButton*>("replaySpeed4"), Qt::LeftButton);
  EXPECT_DOUBLE_EQ(s.replaySpeed(), 4);
  EXPECT_TRUE(s.findChild<QToolButton*>("replaySpeed4")->isChecked());
  EXPECT_FALSE(s.findChild<QToolButton*>("replaySpeed2")->isChecked());
  s.replaySeek(1);
  drive.run(4);
  double before = s.replayTime();
  drive.run(50);
  EXPECT_NEAR(s.replayTime() - before, 4.0, 0.1);
  // A stalled frame moves it by 0.1 s of real time at most.
  before = s.replayTime();
  drive.us += 3'000'000;
  drive.run(2);
  EXPECT_NEAR(s.replayTime() - before, 4 * 0.1, 1e-9);
  auto* clock = s.findChild<QLabel*>("replayClock");
  s.replaySeek(7.4);
  EXPECT_TRUE(QRegularExpression("^00:07 / 00:[0-9]{2}$").match(clock->text()).hasMatch()) << clock->text().toStdString();

  // Arrows seek by 5 s within the walk; a held key seeks again, a release does nothing.
  struct Seek {
    double from;
    Qt::Key key;
    bool repeat;
    double to;
  };
  const Seek seeks[] = {{3, Qt::Key_Left, false, 0},          {duree - 2, Qt::Key_Right, false, duree},
                        {12, Qt::Key_Right, false, 17},       {17, Qt::Key_Left, true, 12},
                        {duree, Qt::Key_Left, true, duree - 5}};
  for (const Seek& k : seeks) {
    SCOPED_TRACE(k.from);
    s.replaySeek(k.from);
    press(&s, k.key, k.repeat);
    EXPECT_NEAR(s.replayTime(), k.to, 1e-9);
  }
  press(&s, Qt::Key_Left, true);
  EXPECT_NEAR(s.replayTime(), duree - 10, 1e-9);
  press(&s, Qt::Key_Left, false, QEvent::KeyRelease);
  EXPECT_NEAR(s.replayTime(), duree - 10, 1e-9);

  // The replay's keys come before a focused field; the others reach it.
  auto* field = new QLineEdit(&s);
  field->show();
  field->setFocus();
  const bool playing = s.replayPlaying();
  QTest::keyClick(field, Qt::Key_A);
  QTest::keyClick(field, Qt::Key_Space);
  EXPECT_EQ(field->text(), "a");
  EXPECT_NE(s.replayPlaying(), playing);
  QTest::keyClick(field, Qt::Key_Space);
  EXPECT_EQ(s.replayPlaying(), playing);
  delete field;

  // The end pauses there; Play starts again from the beginning.
  if (!s.replayPlaying())
    press(&s, Qt::Key_Space);
  ASSERT_TRUE(s.replayPlaying());
  s.replaySeek(duree - 0.05);
  drive.run(4);
  EXPECT_DOUBLE_EQ(s.replayTime(), duree);
  EXPECT_FALSE(s.replayPlaying());
  auto* play = s.findChild<QToolButton*>("replayPlay");
  EXPECT_EQ(play->toolTip(), "Play");
  saveScreenshot(&s, "viewer_replay_paused_en");
  QTest::mouseClick(play, Qt::LeftButton);
  EXPECT_TRUE(s.replayPlaying());
  EXPECT_DOUBLE_EQ(s.replayTime(), 0);
  EXPECT_EQ(play->toolTip(), "Pause");
  drive.run(20);
  saveScreenshot(&s, "viewer_replay_playing_en");

  // A drag turns the view 90 degrees left of the walk; the offset stays
  // through the corridor's turn at its far end, and a seek keeps it too
  // while the camera takes the new place's heading at once.
  s.replaySeek(4);
  const double along = headingAngle(*s.replayHeading());
  const double width = s.view()->width(), height = s.view()->height();
  cam.orbit(width / 2, 0, width, height);
  drive.run(2);
  EXPECT_NEAR(s.replayYawOffset(), -kPi / 2, 1e-9);
  auto offsetHolds = [&] {
    EXPECT_LT(gap(lookAngle(cam), headingAngle(*s.replayHeading()) + kPi / 2), 1e-9);
  };
  offsetHolds();
  s.setReplaySpeed(2);
  while (s.replayPlaying() && gap(headingAngle(*s.replayHeading()), along) < 0.9 * kPi) drive.run(2);
  ASSERT_GT(gap(headingAngle(*s.replayHeading()), along), 0.9 * kPi) << "no turn before " << s.replayTime();
  offsetHolds();
  s.replaySeek(3);
  const auto there = PathReplay(model).capA(3);
  EXPECT_NEAR((*s.replayHeading())[0], there[0], 1e-12);
  EXPECT_NEAR((*s.replayHeading())[1], there[1], 1e-12);
  offsetHolds();

  // Tilting: at most 1.2 rad of offset either way, the camera within +-1.5 rad.
  cam.orbit(0, height, width, height);
  drive.run(2);
  EXPECT_DOUBLE_EQ(s.replayPitchOffset(), 1.2);
  EXPECT_DOUBLE_EQ(cam.pitch, 1.5);
  cam.orbit(0, -3 * height, width, height);
  drive.run(2);
  EXPECT_DOUBLE_EQ(s.replayPitchOffset(), -1.2);
  EXPECT_NEAR(cam.pitch, 0.3 - 1.2, 1e-12);

  // Escape: the whole cloud framed again at 60 degrees.
  press(&s, Qt::Key_Escape);
  EXPECT_FALSE(s.replayActive());
  EXPECT_FALSE(s.replayTicker());
  EXPECT_FALSE(cam.walk);
  EXPECT_DOUBLE_EQ(cam.fov, kPi / 3);
  EXPECT_DOUBLE_EQ(cam.yaw, kPi / 4);
  EXPECT_DOUBLE_EQ(cam.pitch, kPi / 6);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(cam.target[k], (data->min[k] + data->max[k]) / 2, 1e-6);
  EXPECT_FALSE(s.replayPanel()->isVisibleTo(&s));
  EXPECT_FALSE(tool->isChecked());
  // Keys are the view's own again, and nothing moves the orbit camera.
  const double at = s.replayTime();
  const OrbitCamera::Vec3 framed = cam.target;
  press(&s, Qt::Key_Right);
  s.replaySeek(2);
  EXPECT_EQ(s.replayTime(), at);
  EXPECT_EQ(cam.target, framed);
  EXPECT_DOUBLE_EQ(cam.yaw, kPi / 4);
}

TEST(ViewerReplay, FrenchPanelAndDialog)
{
  Corridor& c = corridor();
  ASSERT_FALSE(c.ply.isEmpty()) << c.error.toStdString();
  Loc::instance().setLang("fr");
  const QString path = c.dir.path() + "/fr/corridor.ply";
  QDir().mkpath(c.dir.path() + "/fr");
  QFile::copy(c.dir.path() + "/corridor.trajectory.txt", c.dir.path() + "/fr/corridor.trajectory.txt");
  auto screen = screenAt(path);
  ViewerScreen& s = *screen;
  s.replayChoice();
  QWidget* dialog = choiceDialog();
  ASSERT_TRUE(dialog);
  EXPECT_EQ(dialog->findChild<QPushButton*>("replayChoicePlay")->text(), "Lire le parcours");
  saveScreenshot(dialog, "viewer_replay_choice_fr");
  QTest::mouseClick(dialog->findChild<QPushButton*>("replayChoicePlay"), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return s.replayActive(); }));
  s.replayTicker()->stop();
  Driver drive{s};
  drive.run(30);
  saveScreenshot(&s, "viewer_replay_playing_fr");
  press(&s, Qt::Key_Space);
  EXPECT_EQ(s.findChild<QToolButton*>("replayPlay")->toolTip(), "Lecture");
  saveScreenshot(&s, "viewer_replay_paused_fr");
  Loc::instance().setLang("en");
}

TEST(ViewerReplay, CameraFollowsATurnWithAOneSecondLag)
{
  Corridor& c = corridor();
  ASSERT_FALSE(c.ply.isEmpty()) << c.error.toStdString();
  // North for 60 s, then a turn to the right, walked fast enough through
  // (x100) that the walk's heading changes within one frame.
  struct Case {
    double turnDegrees;
  };
  for (const Case& k : {Case{90}, Case{20}}) {
    SCOPED_TRACE(k.turnDegrees);
    const double turn = k.turnDegrees * kPi / 180;
    QString text;
    for (int i = 0; i <= 600; ++i) text += QStringLiteral("%1 0 %2 1.5\n").arg(i * 0.1).arg(i * 0.1);
    for (int i = 1; i <= 3000; ++i)
      text += QStringLiteral("%1 %2 %3 1.5\n")
                  .arg(60 + i * 0.1, 0, 'f', 1)
                  .arg(i * 0.1 * std::sin(turn), 0, 'f', 6)
                  .arg(60 + i * 0.1 * std::cos(turn), 0, 'f', 6);
    const QString folder = c.dir.path() + QStringLiteral("/turn%1").arg(k.turnDegrees);
    writeText(folder + "/walk.trajectory.txt", text);
    auto screen = screenAt(folder + "/walk.ply");
    ViewerScreen& s = *screen;
    ASSERT_TRUE(startAndHold(s));
    PathReplay model = *s.replay();
    OrbitCamera& cam = s.view()->camera;
    s.setReplaySpeed(100);
    s.replaySeek(58);
    EXPECT_LT(gap(lookAngle(cam), kPi / 2), 1e-9);
    Driver drive{s};
    // Up to the frame where the walk's heading has turned.
    int frames = 0;
    while (gap(headingAngle(model.capA(s.replayTime())), kPi / 2 - turn) > 1e-3 && frames < 40) {
      drive.run(2);
      frames += 2;
    }
    ASSERT_LT(frames, 40);
    // From here the walk's heading holds still for the camera to reach.
    const double start = s.replayTime();
    const double from = gap(lookAngle(cam), kPi / 2 - turn);
    EXPECT_GT(from, 0.9 * turn);
    drive.run(50);
    EXPECT_NEAR(s.replayTime() - start, 100, 1e-6);
    // The blend of unit vectors with a = 1 - e^(-dt) turns by d(theta)/dt =
    // -sin(theta): after one second tan(theta / 2) = tan(theta0 / 2) / e,
    // which is 63 % of a small turn and 55 % of a right angle.
    const double left = gap(lookAngle(cam), kPi / 2 - turn);
    const double expected = 1 - 2 * std::atan(std::tan(from / 2) / std::exp(1)) / from;
    EXPECT_NEAR(1 - left / from, expected, 0.02) << "turned " << 1 - left / from;
    EXPECT_NEAR(1 - left / from, k.turnDegrees < 45 ? 0.63 : 0.55, 0.03);
  }
}

TEST(ViewerReplay, OfferedBesideATrajectoryWithoutStations)
{
  Corridor& c = corridor();
  ASSERT_FALSE(c.ply.isEmpty()) << c.error.toStdString();
  const QString walk = "0 0 0 1\n5 5 0 1\n";
  struct Case {
    const char* name;
    const char* trajectory;
    const char* stations;
    bool offered;
  };
  const Case cases[] = {
      {"own trajectory", "walk.trajectory.txt", nullptr, true},
      {"another trajectory of the folder", "other.trajectory.txt", nullptr, true},
      {"no trajectory", nullptr, nullptr, false},
      {"tripod stations", "walk.trajectory.txt", "1 2 3 4 5 6\n", false},
      {"a stations file without rows", "walk.trajectory.txt", "# none\n", true},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const QString folder = c.dir.path() + QStringLiteral("/offer%1").arg(++n);
    QDir().mkpath(folder);
    if (k.trajectory)
      writeText(folder + '/' + k.trajectory, walk);
    if (k.stations)
      writeText(folder + "/walk.stations.txt", k.stations);
    auto screen = screenAt(folder + "/walk.ply");
    EXPECT_EQ(screen->replayAvailable(), k.offered);
    EXPECT_EQ(screen->findChild<QToolButton*>("tool_replay")->isVisibleTo(screen.get()), k.offered);
  }
  // A walk too short gives a message and leaves the view as it was.
  const QString folder = c.dir.path() + "/short";
  writeText(folder + "/walk.trajectory.txt", "0 0 0 1\n0.8 1 0 1\n");
  auto screen = screenAt(folder + "/walk.ply");
  screen->startReplay();
  ASSERT_TRUE(waitFor([&] { return SnackBar::current(screen.get()) != nullptr; }));
  EXPECT_EQ(SnackBar::current(screen.get())->text(), l10n::tr("replay_none"));
  EXPECT_FALSE(screen->replayActive());
  EXPECT_FALSE(screen->view()->camera.walk);
}

// A ground-control fit moves the cloud to map coordinates (a turn, 35 m up):
// the walk moves with it, and back with an undo.
TEST(ViewerReplay, FollowsTheCloudAfterAGroundControlFit)
{
  Corridor& c = corridor();
  ASSERT_FALSE(c.ply.isEmpty()) << c.error.toStdString();
  Loc::instance().setLang("en");
  Talvex& engine = Talvex::instance();
  const int64_t handle = engine.openCloudFile(c.ply);
  ASSERT_GT(handle, 0);
  auto data = std::make_shared<const CloudData>(engine.fillCloud(handle, 1'500'000));
  // Four marks spread over the corridor, their targets turned by 30 degrees.
  const QString targets = c.dir.path() + "/fit/targets.csv";
  const double yaw = 30 * kPi / 180;
  std::vector<Xyz> marks;
  QString csv;
  for (int64_t k : {int64_t(0), data->count / 3, 2 * data->count / 3, data->count - 1}) {
    const float* p = &data->positions[3 * size_t(k)];
    marks.push_back({p[0], p[1], p[2]});
    csv += QStringLiteral("M%1;%2;%3;%4\n")
               .arg(marks.size())
               .arg(651000 + std::cos(yaw) * p[0] - std::sin(yaw) * p[1], 0, 'f', 4)
               .arg(6862000 + std::sin(yaw) * p[0] + std::cos(yaw) * p[1], 0, 'f', 4)
               .arg(35 + p[2], 0, 'f', 4);
  }
  writeText(targets, csv);
  ViewerHooks hooks;
  hooks.openFile = [targets](const QString&, const QStringList&) { return targets; };
  // Gravity levelling reads the walk the engine is given: kept to be looked at.
  ViewerEngine viewerEngine = ViewerEngine::talvex();
  QString levelWalk;
  viewerEngine.relevelFromBag = [&levelWalk](int64_t, const QString&, const QString& trajectory) {
    QFile f(trajectory);
    levelWalk = f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QStringLiteral("unreadable");
    return int64_t(0);
  };
  // A bag beside the cloud while the screen opens offers the levelling.
  const QString bag = QFileInfo(c.ply).absolutePath() + "/LIDAR_fit.bag";
  writeText(bag, "");
  auto screen = std::make_unique<ViewerScreen>(data, "corridor.ply", handle, c.ply, viewerEngine, hooks);
  QFile::remove(bag);
  ViewerScreen& s = *screen;
  s.resize(1400, 860);
  s.show();
  ASSERT_TRUE(waitFor([&] { return s.prefsLoaded(); }));

  ASSERT_TRUE(startAndHold(s));
  const PathReplay::Point before = s.replay()->positionBruteA(0);
  // The poses the replay's photos are laid from.
  ASSERT_TRUE(s.replayPoses() && !s.replayPoses()->empty());
  const LidarPose photoBefore = s.replayPoses()->front();
  s.stopReplay();

  GcpPanel* panel = s.gcpPanel();
  ASSERT_TRUE(panel);
  panel->importPoints();
  ASSERT_EQ(panel->gcps().size(), 4u);
  for (const Xyz& m : marks)
    panel->pick(m);
  panel->compute(true);
  ASSERT_TRUE(waitFor([&] { return !s.busy() && !s.undoStack().empty(); }));
  ASSERT_LT(panel->fit()->rms, 1e-3);

  // The walk starts inside the moved cloud, where the fit took it.
  ASSERT_TRUE(startAndHold(s));
  const PathReplay::Point after = s.replay()->positionBruteA(0);
  const CloudData& moved = *s.cloudData();
  for (int a = 0; a < 3; ++a) {
    EXPECT_GT(after[a], moved.min[a] - 1) << a;
    EXPECT_LT(after[a], moved.max[a] + 1) << a;
  }
  const auto origin = engine.crsInfo();
  ASSERT_TRUE(origin);
  EXPECT_NEAR(after[0] + origin->e0, 651000 + std::cos(yaw) * before[0] - std::sin(yaw) * before[1], 1e-3);
  EXPECT_NEAR(after[1] + origin->n0, 6862000 + std::sin(yaw) * before[0] + std::cos(yaw) * before[1], 1e-3);
  EXPECT_NEAR(after[2], 35 + before[2], 1e-3);
  // The photos' poses moved and turned with the cloud.
  ASSERT_TRUE(s.replayPoses() && !s.replayPoses()->empty());
  const LidarPose photoAfter = s.replayPoses()->front();
  EXPECT_NEAR(photoAfter.x + origin->e0, 651000 + std::cos(yaw) * photoBefore.x - std::sin(yaw) * photoBefore.y, 1e-3);
  EXPECT_NEAR(photoAfter.y + origin->n0, 6862000 + std::sin(yaw) * photoBefore.x + std::cos(yaw) * photoBefore.y, 1e-3);
  EXPECT_NEAR(photoAfter.z, 35 + photoBefore.z, 1e-3);
  const auto r0 = photoBefore.rotation(), r1 = photoAfter.rotation();
  for (int c = 0; c < 3; ++c) {
    EXPECT_NEAR(r1[c], std::cos(yaw) * r0[c] - std::sin(yaw) * r0[3 + c], 1e-4) << c;
    EXPECT_NEAR(r1[3 + c], std::sin(yaw) * r0[c] + std::cos(yaw) * r0[3 + c], 1e-4) << c;
    EXPECT_NEAR(r1[6 + c], r0[6 + c], 1e-4) << c;
  }
  s.stopReplay();
  // And the walk gravity levelling reads.
  s.autoLevelFromGravity();
  ASSERT_TRUE(waitFor([&] { return !levelWalk.isEmpty() && !s.busy(); }));
  const auto walked = LidarPose::parse(levelWalk);
  ASSERT_FALSE(walked.empty()) << levelWalk.left(200).toStdString();
  EXPECT_NEAR(walked.front().x, photoAfter.x, 1e-6);
  EXPECT_NEAR(walked.front().y, photoAfter.y, 1e-6);
  EXPECT_NEAR(walked.front().z, photoAfter.z, 1e-6);
  EXPECT_NEAR(std::abs(walked.front().qw), std::abs(photoAfter.qw), 1e-9);

  s.undoEdit();
  ASSERT_TRUE(waitFor([&] { return !s.busy() && s.undoStack().empty(); }));
  ASSERT_TRUE(startAndHold(s));
  for (int a = 0; a < 3; ++a)
    EXPECT_DOUBLE_EQ(s.replay()->positionBruteA(0)[a], before[a]);
  s.stopReplay();
}

TEST(ViewerReplay, LateJobsOfAnEarlierReplayChangeNothing)
{
  Corridor& c = corridor();
  ASSERT_FALSE(c.ply.isEmpty()) << c.error.toStdString();
  const QString folder = c.dir.path() + "/late";
  writeText(folder + "/walk.trajectory.txt", "0 0 0 1\n10 5 0 1\n20 5 5 1\n");
  // Calls 1 and 2 of each job wait for their gate; the others answer at once.
  std::promise<void> gates[2];
  std::shared_future<void> waits[2] = {gates[0].get_future().share(), gates[1].get_future().share()};
  std::atomic<int> masks{0}, photos{0}, finished{0};
  // Two gated jobs hold pool threads while the next replay's two must run:
  // more threads than a two-processor machine gives the pool.
  QThreadPool* pool = QThreadPool::globalInstance();
  const int poolThreads = pool->maxThreadCount();
  pool->setMaxThreadCount(std::max(poolThreads, 6));
  // Whatever fails below, no job is left on a gate for the pool to wait on at exit.
  const auto release = qScopeGuard([&] {
    for (std::promise<void>& gate : gates) {
      try {
        gate.set_value();
      } catch (const std::future_error&) {
      }
    }
    pool->setMaxThreadCount(poolThreads);
  });
  ViewerHooks hooks;
  hooks.traceMask = [&](std::shared_ptr<const CloudData> d, std::vector<double>, std::vector<uint8_t>) {
    return QtConcurrent::run([&, d] {
      const int call = ++masks;
      if (call <= 2)
        std::shared_future<void>(waits[call - 1]).wait();
      ++finished;
      return std::vector<uint8_t>(size_t(d->count), uint8_t(call));
    });
  };
  hooks.loadReplayPhotos = [&](const QString&) {
    const int call = ++photos;
    if (call <= 2)
      std::shared_future<void>(waits[call - 1]).wait();
    ++finished;
    ReplayPhotoEntry e;
    e.cam = QString::number(call);
    return std::make_shared<ReplayPhotos>(std::vector<ReplayPhotoEntry>{e}, ReplayPhotoEngine{});
  };
  auto screen = screenAt(folder + "/walk.ply", hooks);
  ViewerScreen& s = *screen;
  auto settle = [&](int count) {
    EXPECT_TRUE(waitFor([&] { return finished == count; }));
    QTest::qWait(100);
  };

  // Finishing after a stop.
  ASSERT_TRUE(startAndHold(s));
  ASSERT_TRUE(waitFor([&] { return masks == 1 && photos == 1; }));
  s.stopReplay();
  gates[0].set_value();
  settle(2);
  EXPECT_FALSE(s.traceMask());
  EXPECT_FALSE(s.replayPhotos());

  // Finishing after a restart, whose own jobs came first.
  ASSERT_TRUE(startAndHold(s));
  ASSERT_TRUE(waitFor([&] { return masks == 2 && photos == 2; }));
  s.stopReplay();
  ASSERT_TRUE(startAndHold(s));
  settle(4);
  ASSERT_TRUE(s.traceMask());
  EXPECT_EQ(s.traceMask()->front(), 3);
  EXPECT_EQ(s.replayPhotos()->cameras(), QStringList{"3"});
  // The mask is what the view draws.
  EXPECT_EQ(s.view()->config().mask, s.traceMask());
  gates[1].set_value();
  settle(6);
  EXPECT_EQ(s.traceMask()->front(), 3);
  EXPECT_EQ(s.replayPhotos()->cameras(), QStringList{"3"});
  s.stopReplay();
  EXPECT_FALSE(s.view()->config().mask);
}

}  // namespace
}  // namespace quarlis::app
