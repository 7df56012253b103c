// The replay's trajectory model: its edge cases on small hand-made paths,
// its smoothed position against NumPy's window means on a scansim walk, its
// heading against the walk's true direction on the corridor's straights, and
// the search for a cloud's trajectory file.
#include "app/viewer/path_replay.h"

#include "testing/peers.h"
#include "testing/scansim/walk.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <sstream>

namespace quarlis::app {
namespace {

using Point = PathReplay::Point;

// "t x y z" lines of the given samples.
QString tum(std::initializer_list<std::array<double, 4>> samples)
{
  QString text;
  for (const auto& s : samples)
    text += QStringLiteral("%1 %2 %3 %4 0 0 0 1\n").arg(s[0], 0, 'g', 17).arg(s[1], 0, 'g', 17).arg(s[2], 0, 'g', 17).arg(s[3], 0, 'g', 17);
  return text;
}

void expectNear(const Point& got, const Point& want, double tol = 1e-12)
{
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[k], want[k], tol) << "coordinate " << k;
}

TEST(PathReplay, WhichTextsMakeAModel)
{
  struct Case {
    const char* name;
    QString text;
    std::optional<double> duree;
  };
  const Case cases[] = {
      {"empty", "", std::nullopt},
      {"one usable line", "# header\n5 1 2 3\n6 1 2\nx 1 2 3\n", std::nullopt},
      {"half a second", tum({{0, 0, 0, 0}, {0.5, 1, 0, 0}}), std::nullopt},
      {"exactly one second", tum({{10, 0, 0, 0}, {11, 1, 0, 0}}), 1.0},
      {"a non-finite sample is no sample", "0 0 0 0\nnan 1 1 1\n0.5 inf 0 0\n1 1 0 0\n", 1.0},
      {"non-finite samples leave one", "0 0 0 0\n3 nan 0 0\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto model = PathReplay::fromText(c.text);
    ASSERT_EQ(model.has_value(), c.duree.has_value());
    if (model) {
      EXPECT_DOUBLE_EQ(model->duree(), *c.duree);
    }
  }
}

TEST(PathReplay, PositionsHeadingsAndTheFollowPoint)
{
  // Unsorted lines make the same model as sorted ones.
  const auto sorted = PathReplay::fromText(tum({{100, 0, 0, 1}, {100.5, 0.4, 0, 1}, {101, 1, 0.2, 1}, {102, 2, 0, 1.2},
                                                {103, 3, 0.5, 1}, {104, 3.5, 1, 1}}));
  const auto shuffled = PathReplay::fromText(tum({{103, 3, 0.5, 1}, {100.5, 0.4, 0, 1}, {104, 3.5, 1, 1},
                                                  {100, 0, 0, 1}, {102, 2, 0, 1.2}, {101, 1, 0.2, 1}}));
  ASSERT_TRUE(sorted && shuffled);
  EXPECT_DOUBLE_EQ(shuffled->t0(), 100);
  EXPECT_DOUBLE_EQ(shuffled->duree(), 4);
  for (double x : {-1.0, 0.0, 0.3, 1.7, 2.5, 4.0, 9.0}) {
    SCOPED_TRACE(x);
    expectNear(shuffled->positionA(x), sorted->positionA(x));
    expectNear(shuffled->positionBruteA(x), sorted->positionBruteA(x));
  }

  PathReplay m = *sorted;
  struct Case {
    const char* name;
    Point got, want;
  };
  const Case cases[] = {
      {"raw, between samples", m.positionBruteA(1.5), {1.5, 0.1, 1.1}},
      {"raw, before the start", m.positionBruteA(-2), {0, 0, 1}},
      {"raw, after the end", m.positionBruteA(7), {3.5, 1, 1}},
      // The window of the first second only: samples at 100, 100.5 and 101.
      {"smoothed at 0", m.positionA(0), {1.4 / 3, 0.2 / 3, 1}},
      // The last second: 103 and 104.
      {"smoothed at the end", m.positionA(4), {3.25, 0.75, 1}},
      {"smoothed before the start", m.positionA(-3), m.positionA(0)},
      {"smoothed after the end", m.positionA(4 + 5), m.positionA(4)},
      // 101 to 103.
      {"smoothed inside", m.positionA(2), {2, 0.7 / 3, 3.2 / 3}},
      {"follow point", m.oeilA({1, 0}, 2), {2 - 1.2, 0.7 / 3, 3.2 / 3 + 0.6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectNear(c.got, c.want);
  }

  // Two samples at one time: the earlier of the pair, no division by zero.
  auto same = PathReplay::fromText(tum({{0, 1, 1, 1}, {0, 2, 2, 2}, {2, 3, 3, 3}}));
  ASSERT_TRUE(same);
  expectNear(same->positionBruteA(0), {1, 1, 1});
  // Samples 10 s apart: a window never holds two, the raw position stands.
  auto sparse = PathReplay::fromText(tum({{0, 0, 0, 0}, {10, 10, 0, 0}, {20, 10, 10, 0}}));
  ASSERT_TRUE(sparse);
  for (double x : {0.0, 3.0, 10.0, 14.5, 20.0}) {
    SCOPED_TRACE(x);
    expectNear(sparse->positionA(x), sparse->positionBruteA(x));
  }
}

TEST(PathReplay, Heading)
{
  // Never 2 m from anywhere: the default heading.
  auto small = PathReplay::fromText(tum({{0, 0, 0, 0}, {1, 0.5, 0.5, 0}, {2, 1, 0, 0}, {3, 0.2, 0.9, 0}}));
  ASSERT_TRUE(small);
  for (double x : {0.0, 1.5, 3.0}) EXPECT_EQ(small->capA(x), (PathReplay::Heading{0, 1}));

  // East at 1 m/s for 6 s, then standing still 20 s.
  QString text;
  for (int i = 0; i <= 60; ++i) text += QStringLiteral("%1 %2 5 0\n").arg(i * 0.1).arg(i * 0.1);
  for (int i = 1; i <= 20; ++i) text += QStringLiteral("%1 6 5 0\n").arg(6 + i);
  auto walk = PathReplay::fromText(text);
  ASSERT_TRUE(walk);
  // At the start nothing lies 2 m behind: it looks ahead.
  const auto ahead = walk->capA(0);
  EXPECT_NEAR(ahead[0], 1, 1e-12);
  EXPECT_NEAR(ahead[1], 0, 1e-12);
  // At 4 s the smoothed place (the mean from 3 s to 5 s) is 4 m on.
  EXPECT_NEAR(walk->capA(4)[0], 1, 1e-12);
  // A heading from a point 2 m back, along the walk: south-east here.
  auto turn = PathReplay::fromText(tum({{0, 0, 0, 0}, {1, 0, 0, 0}, {2, 3, -3, 0}, {4, 3, -3, 0}}));
  ASSERT_TRUE(turn);
  const auto h = turn->capA(3);  // smoothed place (3, -3), 2 m from (0, 0)
  EXPECT_NEAR(h[0], std::sqrt(0.5), 1e-12);
  EXPECT_NEAR(h[1], -std::sqrt(0.5), 1e-12);
  // Only the first sample lies far from the rest, and the first sample is
  // never looked back at: at 9 s no sample is 2 m away.
  const QString lone = tum({{0, -5, 0, 0}, {0.5, 0, 0, 0}, {1, 0, 0, 0}, {2, 0, 0, 0}, {10, 0.5, 0, 0}});
  auto fresh = PathReplay::fromText(lone);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->capA(9), (PathReplay::Heading{0, 1}));
  // Asked first at the start, it looks ahead to the last sample and keeps that.
  auto asked = PathReplay::fromText(lone);
  ASSERT_TRUE(asked);
  const auto east = asked->capA(0);
  EXPECT_NEAR(east[0], 1, 1e-12);
  EXPECT_EQ(asked->capA(9), east);
}

// The scanner's true path of a scansim corridor walk, as scansim writes its
// truth/truth.tum (100 Hz, times on the recording's clock).
struct TruthWalk {
  QString text;
  std::vector<std::array<double, 3>> positions;
  double step = 0.01, t0 = 1700000000;
  scansim::Walk walk;
};

TruthWalk corridorTruth()
{
  scansim::ScanSimOptions o;
  o.scene = scansim::SceneKind::Corridor;
  o.corridorLength = 30;
  o.durationSeconds = 50;
  TruthWalk w;
  w.walk = scansim::makeWalk(o);
  w.text = QStringLiteral("# timestamp tx ty tz qx qy qz qw\n");
  const int n = int(std::floor(w.walk.duration() / w.step)) + 1;
  for (int i = 0; i < n; ++i) {
    const auto p = w.walk.pose(i * w.step).t;
    w.text += QString::number(w.t0 + i * w.step, 'f', 6) + ' ' + QString::number(p.x, 'f', 6) + ' ' +
              QString::number(p.y, 'f', 6) + ' ' + QString::number(p.z, 'f', 6) + QStringLiteral(" 0 0 0 1\n");
    w.positions.push_back({p.x, p.y, p.z});
  }
  return w;
}

TEST(PathReplay, SmoothedPositionAgreesWithNumpyOnAScansimWalk)
{
  const TruthWalk truth = corridorTruth();
  auto model = PathReplay::fromText(truth.text);
  ASSERT_TRUE(model);
  QTemporaryDir dir;
  QFile file(dir.filePath("truth.tum"));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(truth.text.toUtf8());
  file.close();

  std::mt19937 rng(7);
  std::uniform_real_distribution<double> pick(-0.5, model->duree() + 0.5);
  std::string times;
  std::vector<Point> ours;
  for (int i = 0; i < 1000; ++i) {
    const double x = pick(rng);
    // The trajectory time both sides use, written to the last bit.
    const double t = model->t0() + std::clamp(x, 0.0, model->duree());
    times += QString::number(t, 'g', 17).toStdString() + '\n';
    ours.push_back(model->positionA(x));
  }
  QFile timesFile(dir.filePath("times.txt"));
  ASSERT_TRUE(timesFile.open(QIODevice::WriteOnly));
  timesFile.write(QByteArray::fromStdString(times));
  timesFile.close();
  const auto peer = quarlis::testing::runPython(
      "import sys, numpy as np\n"
      "d = np.loadtxt(sys.argv[1], comments='#')\n"
      "t, xyz = d[:, 0], d[:, 1:4]\n"
      "for line in open(sys.argv[2]):\n"
      "    T = float(line)\n"
      "    m = (t >= T - 1) & (t <= T + 1)\n"
      "    p = xyz[m].mean(axis=0)\n"
      "    print(int(m.sum()), repr(float(p[0])), repr(float(p[1])), repr(float(p[2])))\n",
      {dir.filePath("truth.tum").toStdString(), dir.filePath("times.txt").toStdString()}, "python3-numpy");
  ASSERT_EQ(peer.exitCode, 0) << peer.err;
  std::istringstream lines(peer.out);
  double worst = 0;
  for (size_t i = 0; i < ours.size(); ++i) {
    int count = 0;
    std::string x, y, z;
    ASSERT_TRUE(lines >> count >> x >> y >> z) << i;
    ASSERT_GE(count, 100);  // a full second on one side at least
    const Point theirs{std::stod(x), std::stod(y), std::stod(z)};
    for (int k = 0; k < 3; ++k) worst = std::max(worst, std::abs(ours[i][k] - theirs[k]));
  }
  EXPECT_LT(worst, 1e-9);
}

TEST(PathReplay, HeadingFollowsTheCorridorStraights)
{
  const TruthWalk truth = corridorTruth();
  auto model = PathReplay::fromText(truth.text);
  ASSERT_TRUE(model);
  // The way the operator walks (the hand's sway left out).
  auto travel = [&](double x) {
    const auto ahead = truth.walk.operatorFrame(x).R.apply(scansim::Vec3(1, 0, 0));
    return std::atan2(ahead.y, ahead.x);
  };
  auto speed = [&](double x) {
    const auto a = truth.walk.pose(x - 0.5).t, b = truth.walk.pose(x + 0.5).t;
    return std::hypot(b.x - a.x, b.y - a.y);
  };
  auto gap = [](double a, double b) { return std::abs(std::remainder(a - b, 2 * std::numbers::pi)); };
  const double degree = std::numbers::pi / 180;
  int straights = 0;
  for (double x = 4; x < model->duree() - 2; x += 0.25) {
    // On a straight: the same direction from 3 s before to 1 s after, under way.
    bool straight = speed(x) > 0.5;
    for (double back : {-3.0, -2.0, -1.0, 1.0}) straight = straight && gap(travel(x + back), travel(x)) < 1 * degree;
    if (!straight)
      continue;
    ++straights;
    const auto h = model->capA(x);
    EXPECT_LT(gap(std::atan2(h[1], h[0]), travel(x)), 3 * degree) << "at " << x << " s";
  }
  EXPECT_GT(straights, 40);
}

TEST(PathReplay, TrajectoryFileOfACloud)
{
  QTemporaryDir dir;
  auto touch = [&](const QString& name, int ageSeconds) {
    QFile f(dir.filePath(name));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("0 0 0 0\n");
    f.close();
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    ASSERT_TRUE(f.setFileTime(QDateTime::currentDateTime().addSecs(-ageSeconds), QFileDevice::FileModificationTime));
  };
  EXPECT_FALSE(trajectoryFileFor(dir.filePath("scan.ply")));
  EXPECT_FALSE(trajectoryFileFor(dir.filePath("missing/scan.ply")));
  touch("older.trajectory.txt", 300);
  touch("newer.trajectory.txt", 100);
  touch("notes.txt", 0);
  QDir().mkpath(dir.filePath("folder.trajectory.txt"));
  // No file of its own: the newest of the folder.
  EXPECT_EQ(trajectoryFileFor(dir.filePath("scan.ply")), dir.filePath("newer.trajectory.txt"));
  // Its own wins over a newer one; only the last extension goes.
  touch("scan.v2.trajectory.txt", 1000);
  EXPECT_EQ(trajectoryFileFor(dir.filePath("scan.v2.ply")), dir.filePath("scan.v2.trajectory.txt"));
  EXPECT_EQ(trajectoryFileFor(dir.filePath("scan.v2")), dir.filePath("newer.trajectory.txt"));
}

}  // namespace
}  // namespace quarlis::app
