// The plan editor's state: the plan document and its file (read back by
// Python's JSON reader), level switching, undo, the cloud underlay and its
// turn, wall detection against a scripted engine and the stand-in engine,
// the key rules, the preferences' defaults, and the plan file kept on disk.
#include "app/plan/plan_state.h"

#include "app/core/loc.h"
#include "app/core/prefs.h"
#include "testing/build_paths.h"
#include "testing/peers.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QKeyEvent>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include <sys/stat.h>

namespace quarlis::app {
namespace {

constexpr double pi = std::numbers::pi;

// Two storeys of random points over an 12 x 9 m box.
std::shared_ptr<CloudData> twoStoreys(int64_t n, uint32_t seed = 7)
{
  auto c = std::make_shared<CloudData>();
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> x(-5, 7), y(-3, 6), z(-0.2f, 5.6f);
  c->positions.resize(size_t(3 * n));
  c->colors.resize(size_t(3 * n));
  for (int64_t i = 0; i < n; ++i) {
    c->positions[size_t(3 * i)] = x(rng);
    c->positions[size_t(3 * i + 1)] = y(rng);
    c->positions[size_t(3 * i + 2)] = z(rng);
  }
  c->count = n;
  return c;
}

// What the screen would do: record messages, answer questions, and play the engine.
struct Screen {
  QStringList toasts, snacks, requests;
  std::vector<QString> closed;
  bool confirmAnswer = true, resetAnswer = true;
  int confirms = 0;
  bool busy = false, progress = false;
  std::function<std::optional<QString>(const QString&)> engine = [](const QString&) { return std::nullopt; };
  bool scriptedEngine = true;

  PlanStateHooks hooks()
  {
    PlanStateHooks h;
    h.toast = [this](const QString& t) { toasts << t; };
    h.snack = [this](const QString& t) { snacks << t; };
    h.confirm = [this](const QString&, std::function<void(bool)> answer) {
      ++confirms;
      answer(confirmAnswer);
    };
    h.confirmReset = [this](std::function<void(bool)> answer) { answer(resetAnswer); };
    h.showProgress = [this](std::function<void()> painted) {
      progress = true;
      QTimer::singleShot(0, painted);
    };
    h.hideProgress = [this] { progress = false; };
    h.setEngineBusy = [this](bool b) { busy = b; };
    h.close = [this](const QString& r) { closed.push_back(r); };
    if (scriptedEngine)
      h.plan2dLevel = [this](int64_t, const QString& request) {
        requests << request;
        return engine(request);
      };
    return h;
  }
};

// Lets the timers due now run.
void settle() { QTest::qWait(20); }

PlanOpenArgs args(std::string json, std::optional<QString> path = {}, std::shared_ptr<CloudData> cloud = {},
                  int64_t handle = 0)
{
  PlanOpenArgs a;
  a.planJson = std::move(json);
  a.planPath = std::move(path);
  a.cloud = std::move(cloud);
  a.handle = handle;
  a.cloudName = QStringLiteral("scan.ply");
  return a;
}

std::string readText(const QString& path)
{
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly))
    return {};
  return f.readAll().toStdString();
}

void writeText(const QString& path, const std::string& text)
{
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(text.data(), qint64(text.size()));
}

// The file as it is now: null while it is missing.
PlanJson onDisk(const QString& path) { return parsePlanJson(readText(path)).value_or(PlanJson()); }

PlanJson parsed(const std::string& text)
{
  auto j = parsePlanJson(text);
  EXPECT_TRUE(j) << text;
  return j.value_or(PlanJson());
}

const char* threeLevels = R"({"levels":[
  {"floor":0,"ceiling":2.5,"angle":0,"walls":[[0,0,4,0],[4,0,4,3],[4,3,0,3],[0,3,0,0]],
   "symbols":[{"t":"lit","x":1,"y":1,"a":0.5,"w":1.4,"h":1.9}]},
  {"floor":2.8,"ceiling":5.3},
  {"floor":5.6,"ceiling":8.0,"angle":0.1}],"active":0})";

TEST(PlanFile, ReadsDocuments)
{
  struct Case {
    const char* text;
    int levels, active;  // levels -1: refused
  };
  const Case cases[] = {
      {R"({"floor":0,"ceiling":2.5})", 1, 0},
      {R"({"levels":[{"floor":0,"ceiling":1},{"floor":1,"ceiling":2},{"floor":2,"ceiling":3}],"active":7})", 3, 2},
      {R"({"levels":[{"floor":0,"ceiling":1},{"floor":1,"ceiling":2},{"floor":2,"ceiling":3}],"active":1.9})", 3, 1},
      {R"({"levels":[{"floor":0,"ceiling":1},{"floor":1,"ceiling":2}],"active":-4})", 2, 0},
      {R"({"levels":[{"floor":0,"ceiling":1},{"floor":1,"ceiling":2}],"active":"1"})", 2, 0},
      {R"({"levels":[{"floor":0,"ceiling":1},{"floor":1,"ceiling":2}]})", 2, 0},
      // The active level cannot be read: the first one that can.
      {R"({"levels":[{"floor":0},{"floor":1,"ceiling":2,"symbols":[{"t":"lit"}]},{"floor":2,"ceiling":3}],"active":1})",
       3, 2},
      // Nothing to open.
      {R"({"levels":[],"active":0})", -1, 0},
      {R"({"levels":[{"ceiling":2},"x"]})", -1, 0},
      {R"({"ceiling":2})", -1, 0},
      {R"([1,2])", -1, 0},
      {R"({"floor":0,"ceiling":2)", -1, 0},
      // Items that do not read make the level unreadable.
      {R"({"floor":0,"ceiling":2,"walls":[[0,0,1,"x"]]})", -1, 0},
      {R"({"floor":0,"ceiling":2,"labels":{"p":[0,0],"name":"x"}})", -1, 0},
      {R"({"floor":0,"ceiling":2,"angle":"0"})", -1, 0},
      {R"({"floor":0,"ceiling":2,"underlay_pivot":[1]})", -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto doc = readPlanDocument(c.text);
    if (c.levels < 0) {
      EXPECT_FALSE(doc);
      continue;
    }
    ASSERT_TRUE(doc);
    EXPECT_EQ(int(doc->levels.size()), c.levels);
    EXPECT_EQ(doc->active, c.active);
  }
  // Engine rooms are not the editor's to keep: unreadable rooms do not refuse a level.
  EXPECT_TRUE(planLevelReadsWhole(parsed(R"({"floor":0,"ceiling":2,"rooms":[{"area":1}]})")));
}

TEST(PlanFile, DetectionRequestAndMerge)
{
  EXPECT_EQ(planDetectionRequest(0.5, 2.75, true, {{1, 2, 3, 4, 5, 6}, {}}),
            R"({"floor":0.5,"ceil":2.75,"top":true,"erase":[[1.0,2.0,3.0,4.0,5.0,6.0],[]]})");
  EXPECT_EQ(planDetectionRequest(-1, 1.5, false, {}), R"({"floor":-1.0,"ceil":1.5,"top":false,"erase":[]})");

  const PlanJson current = parsed(R"({"floor":0,"ceiling":2.5,"angle":0,"walls":[[0,0,1,0]],"rooms":[],
    "openings":[{"a":[0,0],"b":[1,0],"win":true,"w":1,"h":1,"sill":1}],
    "labels":[{"p":[1,0],"name":"Salon"}],"measures":[{"a":[1,0],"b":[0,2],"off":0.3}],
    "symbols":[{"t":"lit","x":1,"y":0,"a":0.25,"w":1,"h":2},{"t":"wc","x":0,"y":1,"a":null,"w":1,"h":2}],
    "stairs":[{"k":"droit","x":2,"y":0,"a":0,"w":1,"l":3,"n":12,"up":true}],
    "cloud_erase":[[1,0,2,0,2,1]],"underlay_rotation":0.2,"underlay_pivot":[3,4]})");
  const PlanJson answer = parsed(R"({"floor":0.01,"ceiling":2.51,"angle":0.5,"walls":[[0,0,5,0,0.2]],"arcs":[],
    "doors":[],"openings":[],"velux":[],"hspmean":2.4,"carrez":11,"carrezline":[],"rooms":[]})");
  const auto merged = mergeDetectedLevel(current, answer);
  ASSERT_TRUE(merged);
  const double c = std::cos(0.5), s = std::sin(0.5);
  EXPECT_NEAR((*merged)["labels"][0]["p"][0].get<double>(), c, 1e-12);
  EXPECT_NEAR((*merged)["labels"][0]["p"][1].get<double>(), -s, 1e-12);
  EXPECT_NEAR((*merged)["measures"][0]["b"][0].get<double>(), 2 * s, 1e-12);
  EXPECT_NEAR((*merged)["measures"][0]["b"][1].get<double>(), 2 * c, 1e-12);
  EXPECT_NEAR((*merged)["symbols"][0]["a"].get<double>(), 0.25 - 0.5, 1e-12);
  EXPECT_NEAR((*merged)["symbols"][1]["a"].get<double>(), -0.5, 1e-12);
  EXPECT_NEAR((*merged)["stairs"][0]["x"].get<double>(), 2 * c, 1e-12);
  EXPECT_NEAR((*merged)["stairs"][0]["y"].get<double>(), -2 * s, 1e-12);
  // The engine's keys replace the level's; the user's openings go with them.
  EXPECT_EQ((*merged)["walls"], answer["walls"]);
  EXPECT_EQ((*merged)["openings"], PlanJson::array());
  EXPECT_EQ((*merged)["hspmean"], 2.4);
  // Erase outlines stay in the cloud frame; the underlay starts unturned.
  EXPECT_EQ((*merged)["cloud_erase"], current["cloud_erase"]);
  EXPECT_EQ((*merged)["underlay_rotation"], 0.0);
  EXPECT_FALSE(merged->contains("underlay_pivot"));

  // The same angle: the user's items stay exactly where they were.
  PlanJson same = answer;
  same["angle"] = 0;
  const auto kept = mergeDetectedLevel(current, same);
  ASSERT_TRUE(kept);
  for (const char* key : {"labels", "measures", "symbols", "stairs"})
    EXPECT_EQ((*kept)[key], current[key]) << key;
  // An answer without an angle keeps the old one.
  PlanJson noAngle = answer;
  noAngle.erase("angle");
  EXPECT_EQ((*mergeDetectedLevel(current, noAngle))["labels"], current["labels"]);
  EXPECT_FALSE(mergeDetectedLevel(current, PlanJson::array()));
}

// The file as Python's own reader sees it: key order, the bare level written
// back whole, rooms empty, erase outlines in the cloud frame.
TEST(PlanState, FileReadByPython)
{
  QTemporaryDir dir;
  const QString path = dir.path() + "/scan-plan2d.json";
  const std::string bare = R"({"floor":2.8,"ceiling":5.3,"angle":0.0,"walls":[],"arcs":[],"doors":[],"openings":[],"velux":[],"hspmean":2.5,"carrez":0.0,"carrezline":[],"rooms":[]})";
  const std::string text = R"({"version":2,"levels":[{"floor":0,"ceiling":2.5,"angle":0.3,
    "walls":[[0,0,4,0,0.2],[4,0,4,3]],"rooms":[{"area":12,"cx":2,"cy":1.5,"poly":[0,0,4,0,4,3,0,3]}],
    "labels":[{"p":[1,1],"name":"Séjour"}]},)" + bare + R"(],"active":0})";
  Screen screen;
  auto st = PlanState::open(args(text, path, twoStoreys(2000)), screen.hooks());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->data().rooms.size(), 1u);  // the engine's rooms, as they come
  const PlanPolyline outline{{0.5, 0.5}, {2.5, 0.5}, {1.5, 2.0}};
  st->commitCloudErase(outline);
  st->items().measures.push_back({{0, 0}, {4, 0}, 0.5, {}, {}});
  st->documentChanged();
  ASSERT_TRUE(st->persistNow());

  const auto run = quarlis::testing::runPython(R"(
import json, math, sys
doc = json.load(open(sys.argv[1], encoding='utf-8'), object_pairs_hook=lambda p: p)
keys = lambda pairs: [k for k, _ in pairs]
d = dict(doc)
assert keys(doc) == ['version', 'levels', 'active'], keys(doc)
assert d['version'] == 2 and d['active'] == 0, d
lv = dict(d['levels'][0])
want = ['floor', 'ceiling', 'angle', 'walls', 'arcs', 'doors', 'velux', 'hspmean', 'carrez', 'carrezline',
        'rooms', 'openings', 'labels', 'measures', 'symbols', 'stairs', 'cloud_erase', 'underlay_rotation',
        'underlay_pivot']
assert keys(d['levels'][0]) == want, keys(d['levels'][0])
assert lv['rooms'] == [], lv['rooms']
assert lv['walls'] == [[0, 0, 4, 0, 0.2], [4, 0, 4, 3]], lv['walls']
assert dict(lv['labels'][0])['name'] == 'Séjour'
assert keys(lv['measures'][0]) == ['a', 'b', 'off']
a = 0.3
q = [(0.5, 0.5), (2.5, 0.5), (1.5, 2.0)]
want_erase = [v for x, y in q for v in (x * math.cos(a) - y * math.sin(a), x * math.sin(a) + y * math.cos(a))]
got = lv['cloud_erase']
assert len(got) == 1 and len(got[0]) == 6, got
assert max(abs(g - w) for g, w in zip(got[0], want_erase)) < 1e-12, (got, want_erase)
# The untouched level is written back as it was read, key for key.
bare = json.loads(sys.argv[2], object_pairs_hook=lambda p: p)
assert d['levels'][1] == bare, d['levels'][1]
)",
                                                 {path.toStdString(), bare}, "python3");
  EXPECT_EQ(run.exitCode, 0) << run.err;

  // A bare level map opens as a one-level plan and is written inside a document.
  QTemporaryDir dir2;
  const QString path2 = dir2.path() + "/b-plan2d.json";
  auto one = PlanState::open(args(bare, path2), screen.hooks());
  ASSERT_TRUE(one);
  EXPECT_EQ(one->levelCount(), 1);
  ASSERT_TRUE(one->persistNow());
  const PlanJson doc = parsed(readText(path2));
  EXPECT_EQ(doc["version"], 2);
  EXPECT_EQ(doc["active"], 0);
  ASSERT_EQ(doc["levels"].size(), 1u);
  EXPECT_EQ(doc["levels"][0]["floor"], 2.8);
}

TEST(PlanState, LevelsSwitchAndForget)
{
  QTemporaryDir dir;
  const QString path = dir.path() + "/p-plan2d.json";
  // Level 3 cannot be read: it is never shown, and written back unchanged.
  std::string text = threeLevels;
  text.insert(text.rfind(']'), R"(,{"floor":9,"ceiling":11,"symbols":[{"t":"lit"}],"extra":[1,2]})");
  Screen screen;
  auto st = PlanState::open(args(text, path), screen.hooks());
  ASSERT_TRUE(st);
  ASSERT_EQ(st->levelCount(), 4);
  EXPECT_EQ(st->items().symbols.size(), 1u);
  // An edit on level 0, then level 1: nothing of level 0 shows, and the history is gone.
  st->pushUndo();
  st->items().labels.push_back({{2, 2}, QStringLiteral("Cuisine")});
  st->documentChanged();
  ASSERT_TRUE(st->switchLevel(1));
  EXPECT_TRUE(st->items().symbols.empty());
  EXPECT_TRUE(st->items().labels.empty());
  EXPECT_EQ(st->undoDepth(), 0);
  EXPECT_FALSE(st->switchLevel(3));
  EXPECT_FALSE(st->switchLevel(9));
  EXPECT_EQ(st->active(), 1);
  ASSERT_TRUE(st->switchLevel(0));
  EXPECT_EQ(st->items().symbols.size(), 1u);
  EXPECT_EQ(st->items().labels.size(), 1u);
  EXPECT_EQ(st->undoDepth(), 0);
  EXPECT_EQ(st->redoDepth(), 0);
  // Walls without rooms: the rooms come back on the next turn of the loop.
  EXPECT_TRUE(st->data().rooms.empty());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !st->data().rooms.empty(); }, 2000));
  ASSERT_EQ(st->data().rooms.size(), 1u);
  EXPECT_GT(st->data().rooms[0].area, 9);
  EXPECT_LT(st->data().rooms[0].area, 12);
  ASSERT_TRUE(st->persistNow());
  const PlanJson doc = parsed(readText(path));
  EXPECT_EQ(doc["levels"][3], parsed(text)["levels"][3]);
  EXPECT_EQ(doc["levels"][0]["rooms"], PlanJson::array());
  EXPECT_EQ(doc["active"], 0);
}

TEST(PlanState, UndoHistory)
{
  Screen screen;
  auto st = PlanState::open(args(threeLevels), screen.hooks());
  ASSERT_TRUE(st);
  // 51 edits keep 50 steps: the state before the first edit is gone.
  for (int i = 0; i < 51; ++i) {
    st->pushUndo();
    st->data().walls.push_back({double(i), 0, double(i), 1});
    st->documentChanged();
  }
  EXPECT_EQ(st->undoDepth(), 50);
  for (int i = 0; i < 60; ++i)
    st->undoLast();
  EXPECT_EQ(st->data().walls.size(), 5u);  // the four walls and the first edit
  EXPECT_EQ(st->redoDepth(), 50);
  st->redoLast();
  EXPECT_EQ(st->data().walls.size(), 6u);
  // A new edit: redo is gone.
  st->pushUndo();
  st->data().walls.pop_back();
  EXPECT_EQ(st->redoDepth(), 0);
  st->redoLast();
  EXPECT_EQ(st->data().walls.size(), 5u);

  // A snapshot holds its own copies: changing the live items in place leaves it.
  st->pushUndo();
  const PlanSnapshot before = st->snapshot();
  st->items().symbols[0].pos = {9, 9};
  st->items().symbols[0].a = 2;
  st->data().walls[0][0] = 42;
  st->items().labels.push_back({{1, 1}, QStringLiteral("x")});
  st->undoLast();
  EXPECT_EQ(st->items().symbols[0].pos, QPointF(1, 1));
  EXPECT_EQ(st->items().symbols[0].a, 0.5);
  EXPECT_EQ(st->data().walls[0][0], 0);
  EXPECT_TRUE(st->items().labels.empty());
  EXPECT_EQ(before.walls, st->data().walls);
  st->redoLast();
  EXPECT_EQ(st->data().walls[0][0], 42);
  // A selection that no longer exists is dropped.
  st->input.selSymbol = 0;
  st->pushUndo();
  st->items().symbols.push_back(st->items().symbols[0]);
  st->input.selSymbol = 1;
  st->undoLast();
  EXPECT_FALSE(st->input.selSymbol);
}

TEST(PlanState, KeyRules)
{
  Screen screen;
  auto st = PlanState::open(args(threeLevels), screen.hooks());
  ASSERT_TRUE(st);
  const auto key = [](int k, Qt::KeyboardModifiers m = Qt::NoModifier) {
    return QKeyEvent(QEvent::KeyPress, k, m);
  };
  // Undo and redo with Control (or Command); an empty history still takes the key.
  EXPECT_TRUE(st->canvasKey(key(Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier)));
  st->pushUndo();
  st->data().walls.clear();
  EXPECT_TRUE(st->canvasKey(key(Qt::Key_Z, Qt::ControlModifier)));
  EXPECT_EQ(st->data().walls.size(), 4u);
  EXPECT_TRUE(st->canvasKey(key(Qt::Key_Z, Qt::MetaModifier | Qt::ShiftModifier)));
  EXPECT_TRUE(st->data().walls.empty());
  EXPECT_FALSE(st->canvasKey(key(Qt::Key_Z)));
  EXPECT_FALSE(st->canvasKey(QKeyEvent(QEvent::KeyRelease, Qt::Key_Z, Qt::ControlModifier)));
  // R turns what waits to be placed; Escape drops it and leaves the tool.
  EXPECT_FALSE(st->canvasKey(key(Qt::Key_R)));
  st->input.tool = PlanTool::draw;
  st->input.placingSymbol = PlanSymbol{"lit", {0, 0}, 0.3, 1, 2};
  st->input.hover = QPointF(1, 1);
  EXPECT_TRUE(st->canvasKey(key(Qt::Key_R)));
  EXPECT_NEAR(st->input.placingSymbol->a, 0.3 - pi / 4, 1e-12);
  EXPECT_TRUE(st->canvasKey(key(Qt::Key_Escape)));
  EXPECT_FALSE(st->input.placingSymbol);
  EXPECT_FALSE(st->input.hover);
  EXPECT_EQ(st->input.tool, PlanTool::draw);
  // Escape ends a drawing; the screen-wide rule only takes it when one is in progress.
  EXPECT_FALSE(st->globalKey(key(Qt::Key_Escape)));
  st->input.start = QPointF(0, 0);
  st->input.guides.push_back({QPointF(0, 0), QPointF(1, 0)});
  EXPECT_TRUE(st->globalKey(key(Qt::Key_Escape)));
  EXPECT_FALSE(st->input.start);
  EXPECT_TRUE(st->input.guides.empty());
  // A cloud-erase outline is dropped, not committed.
  st->input.eraseStroke = PlanPolyline{{0, 0}, {1, 0}, {1, 1}};
  EXPECT_TRUE(st->canvasKey(key(Qt::Key_Escape)));
  EXPECT_FALSE(st->input.eraseStroke);
  EXPECT_TRUE(st->items().cloudErase.empty());
}

// The underlay as it must be: every k-th cloud point of the level's band,
// outside every erase outline (tested in the cloud's own frame), in the plan
// frame, turned by the saved turn about the saved pivot.
std::vector<float> expectedUnderlay(const CloudData& cloud, const PlanJson& level)
{
  const double floor = level["floor"].get<double>(), ceiling = level["ceiling"].get<double>();
  const double angle = level.value("angle", 0.0);
  const double turn = level.value("underlay_rotation", 0.0);
  const double px = level["underlay_pivot"][0].get<double>(), py = level["underlay_pivot"][1].get<double>();
  const auto inside = [](const std::vector<double>& poly, double x, double y) {
    bool in = false;
    const size_t n = poly.size() / 2;
    for (size_t i = 0, j = n - 1; i < n; j = i++) {
      const double xi = poly[2 * i], yi = poly[2 * i + 1], xj = poly[2 * j], yj = poly[2 * j + 1];
      if ((yi > y) != (yj > y) && x < (xj - xi) * (y - yi) / (yj - yi) + xi)
        in = !in;
    }
    return n >= 3 && in;
  };
  std::vector<std::vector<double>> erase;
  for (const auto& p : level["cloud_erase"])
    erase.push_back(p.get<std::vector<double>>());
  const int64_t step = std::max<int64_t>(cloud.count / 150000, 1);
  std::vector<float> out;
  for (int64_t i = 0; i < cloud.count; i += step) {
    const double x = cloud.positions[size_t(3 * i)], y = cloud.positions[size_t(3 * i + 1)],
                 z = cloud.positions[size_t(3 * i + 2)];
    if (z < floor - 0.1 || z > ceiling + 0.1)
      continue;
    if (std::any_of(erase.begin(), erase.end(), [&](const auto& p) { return inside(p, x, y); }))
      continue;
    const double u = x * std::cos(-angle) - y * std::sin(-angle), v = x * std::sin(-angle) + y * std::cos(-angle);
    out.push_back(float(px + (u - px) * std::cos(turn) - (v - py) * std::sin(turn)));
    out.push_back(float(py + (u - px) * std::sin(turn) + (v - py) * std::cos(turn)));
  }
  return out;
}

::testing::AssertionResult underlayMatches(const PlanState& st, const CloudData& cloud)
{
  const std::vector<float> want = expectedUnderlay(cloud, st.levelToJson());
  const std::vector<float> got = st.underlay().value_or(std::vector<float>());
  if (got.size() != want.size())
    return ::testing::AssertionFailure() << got.size() << " values against " << want.size();
  for (size_t i = 0; i < want.size(); ++i)
    if (std::abs(got[i] - want[i]) > 1e-5)
      return ::testing::AssertionFailure() << "value " << i << ": " << got[i] << " against " << want[i];
  return ::testing::AssertionSuccess();
}

TEST(PlanState, CloudUnderlay)
{
  // The stride: 150,000 points or fewer in full, 450,000 every third.
  const auto big = twoStoreys(450'000, 3);
  const auto all = buildCloudUnderlay(*big, -1, 10, 0, {});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2 * 150'000u);
  const auto small = twoStoreys(150'000, 4);
  EXPECT_EQ(buildCloudUnderlay(*small, -1, 10, 0, {})->size(), 2 * 150'000u);
  // No point in the band, or no cloud: no underlay.
  EXPECT_FALSE(buildCloudUnderlay(*small, 20, 30, 0, {}));
  EXPECT_FALSE(buildCloudUnderlay(CloudData{}, 0, 3, 0, {}));
  // Outlines of fewer than three points erase nothing.
  EXPECT_EQ(buildCloudUnderlay(*small, -1, 10, 0, {{-9, -9, 9, 9}})->size(), 2 * 150'000u);

  // Undo after an erase brings the points back, turned as before; undo of a
  // turn turns them back.
  const auto cloud = twoStoreys(40'000);
  Screen screen;
  auto st = PlanState::open(args(threeLevels, {}, cloud), screen.hooks());
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->underlay());
  const std::vector<float> unturned = *st->underlay();
  st->pushUndo();
  st->rotateCloudBy(0.1);
  st->rotateCloudBy(0.15);
  EXPECT_NEAR(st->underlayRotation(), 0.25, 1e-15);
  const std::vector<float> turned = *st->underlay();
  st->commitCloudErase({{0, 0}, {3, 0}, {3, 2}, {0, 2}});
  EXPECT_LT(st->underlay()->size(), turned.size());
  EXPECT_TRUE(underlayMatches(*st, *cloud));
  st->undoLast();
  EXPECT_EQ(*st->underlay(), turned);
  st->undoLast();
  EXPECT_EQ(*st->underlay(), unturned);
  EXPECT_EQ(st->underlayRotation(), 0);
  // The ortho background falls back to points when the cloud turns.
  st->display.orthoMode = true;
  st->display.showPoints = false;
  st->display.orthoImage = QImage(4, 4, QImage::Format_RGBA8888);
  st->rotateCloudBy(0.05);
  EXPECT_FALSE(st->display.orthoMode);
  EXPECT_TRUE(st->display.showPoints);
  EXPECT_FALSE(st->display.orthoImage);
}

// After any mix of turns, wall edits, erasing, undo, redo, level switches and
// reopening from the file, the underlay is the cloud turned by the saved
// turn about the saved pivot.
TEST(PlanState, UnderlayTurnIsKept)
{
  QTemporaryDir dir;
  const QString path = dir.path() + "/t-plan2d.json";
  const auto cloud = twoStoreys(30'000, 11);
  Screen screen;
  auto st = PlanState::open(args(threeLevels, path, cloud), screen.hooks());
  ASSERT_TRUE(st);
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> unit(0, 1);
  for (int step = 0; step < 120; ++step) {
    const int op = int(unit(rng) * 7);
    SCOPED_TRACE(::testing::Message() << "step " << step << " op " << op);
    switch (op) {
      case 0:
        st->pushUndo();
        st->rotateCloudBy(unit(rng) * 0.6 - 0.3);
        break;
      case 1:  // a wall far out: the level's box, and its centre, move
        st->pushUndo();
        st->data().walls.push_back({unit(rng) * 20 - 10, unit(rng) * 20, unit(rng) * 20, unit(rng) * 20 - 10});
        st->documentChanged();
        break;
      case 2: st->undoLast(); break;
      case 3: st->redoLast(); break;
      case 4: ASSERT_TRUE(st->switchLevel(st->active() == 0 ? 1 : 0)); break;
      case 5: {
        const double x = unit(rng) * 8 - 4, y = unit(rng) * 6 - 2;
        st->commitCloudErase({{x, y}, {x + 1.5, y}, {x + 0.7, y + 1.2}});
        break;
      }
      case 6: {
        ASSERT_TRUE(st->persistNow());
        const std::string text = readText(path);
        st.reset();
        st = PlanState::open(args(text, path, cloud), screen.hooks());
        ASSERT_TRUE(st);
        break;
      }
    }
    ASSERT_TRUE(underlayMatches(*st, *cloud));
    // Erasing in the plan and reading the outline back from the cloud frame meet.
    const QPointF q(1.25, -0.5);
    const QPointF w = st->planToWorld(q);
    const double a = st->data().angle, t = st->underlayRotation();
    const QPointF c = st->underlayPivot();
    const double u = w.x() * std::cos(a) + w.y() * std::sin(a), v = -w.x() * std::sin(a) + w.y() * std::cos(a);
    EXPECT_NEAR(c.x() + (u - c.x()) * std::cos(t) - (v - c.y()) * std::sin(t), q.x(), 1e-9);
    EXPECT_NEAR(c.y() + (u - c.x()) * std::sin(t) + (v - c.y()) * std::cos(t), q.y(), 1e-9);
  }
  EXPECT_TRUE(screen.snacks.isEmpty()) << screen.snacks.join('\n').toStdString();
}

TEST(PlanState, WallDetection)
{
  Screen screen;
  const auto cloud = twoStoreys(5000);
  // Without an engine cloud nothing is asked.
  auto none = PlanState::open(args(threeLevels, {}, cloud, 0), screen.hooks());
  none->detectWalls();
  settle();
  EXPECT_TRUE(screen.requests.isEmpty());

  auto st = PlanState::open(args(threeLevels, {}, cloud, 17), screen.hooks());
  ASSERT_TRUE(st);
  st->items().labels.push_back({{1, 0}, QStringLiteral("Salon")});
  st->items().cloudErase.push_back({1, 1, 2, 1, 2, 2});
  st->pushUndo();
  st->rotateCloudBy(0.3);
  // Level 0 has walls: asked first; a "cancel" runs nothing.
  screen.confirmAnswer = false;
  st->detectWalls();
  settle();
  EXPECT_EQ(screen.confirms, 1);
  EXPECT_TRUE(screen.requests.isEmpty());
  // The engine fails: the level is untouched.
  screen.confirmAnswer = true;
  const PlanJson before = st->levelToJson();
  for (auto answer : {std::optional<QString>(), std::optional<QString>("[1]"), std::optional<QString>("{\"walls\""),
                      std::optional<QString>(R"({"ceiling":"x"})")}) {
    screen.engine = [&](const QString&) { return answer; };
    screen.snacks.clear();
    st->detectWalls();
    EXPECT_TRUE(screen.progress && screen.busy);
    settle();
    EXPECT_FALSE(screen.progress || screen.busy);
    EXPECT_EQ(screen.snacks, QStringList{l10n::tr("plan_failed")});
    EXPECT_EQ(st->levelToJson(), before);
  }
  ASSERT_EQ(screen.requests.size(), 4);
  EXPECT_EQ(screen.requests[0].toStdString(),
            R"({"floor":0.0,"ceil":2.5,"top":false,"erase":[[1.0,1.0,2.0,1.0,2.0,2.0]]})");
  // A new angle turns the user's items; the engine's walls replace the user's; the turn is dropped.
  screen.engine = [](const QString&) {
    return QString(R"({"floor":0.0,"ceiling":2.5,"angle":0.5,"walls":[[0,0,5,0,0.2],[5,0,5,4]],"arcs":[],)"
                   R"("doors":[],"openings":[],"velux":[],"hspmean":2.5,"carrez":0,"carrezline":[],"rooms":[]})");
  };
  st->detectWalls();
  settle();
  EXPECT_EQ(st->data().walls.size(), 2u);
  EXPECT_EQ(st->data().angle, 0.5);
  ASSERT_EQ(st->items().labels.size(), 1u);
  EXPECT_NEAR(st->items().labels[0].p.x(), std::cos(0.5), 1e-12);
  EXPECT_NEAR(st->items().labels[0].p.y(), -std::sin(0.5), 1e-12);
  EXPECT_NEAR(st->items().symbols[0].a, 0.5 - 0.5, 1e-12);
  EXPECT_EQ(st->items().cloudErase.size(), 1u);
  EXPECT_EQ(st->underlayRotation(), 0);
  EXPECT_TRUE(underlayMatches(*st, *cloud));
  EXPECT_EQ(screen.toasts.last(), l10n::tr("plan_walls_detected") + " : 2");
  // "top" only on the last level.
  ASSERT_TRUE(st->switchLevel(2));
  st->detectWalls();
  settle();
  EXPECT_TRUE(screen.requests.last().contains(R"("floor":5.6,"ceil":8.0,"top":true)")) << screen.requests.last().toStdString();
  ASSERT_TRUE(st->switchLevel(1));
  st->detectWalls();
  settle();
  EXPECT_TRUE(screen.requests.last().contains(R"("top":false)"));
  // The screen closed while the engine ran: nothing is applied.
  ASSERT_TRUE(st->switchLevel(1));
  const PlanJson level1 = st->levelToJson();
  screen.engine = [&](const QString&) {
    st->leave();
    return QString(R"({"floor":2.8,"ceiling":5.3,"walls":[[0,0,1,0]]})");
  };
  screen.toasts.clear();
  st->detectWalls();
  settle();
  EXPECT_FALSE(st->isOpen());
  EXPECT_EQ(st->levelToJson(), level1);
  EXPECT_TRUE(screen.toasts.isEmpty());
}

// The stand-in engine answers -2: the binding's null is "plan_failed".
TEST(PlanState, DetectionThroughTheStandInEngine)
{
  Talvex::setCandidatesForTesting(
      {QString::fromStdString(quarlis::testing::binaryPath("app/fake_engines/libfake_talvex_full.so"))});
  Screen screen;
  screen.scriptedEngine = false;
  auto st = PlanState::open(args(R"({"floor":0,"ceiling":2.5})", {}, twoStoreys(1000), 3), screen.hooks());
  ASSERT_TRUE(st);
  st->detectWalls();
  settle();
  EXPECT_EQ(screen.snacks, QStringList{l10n::tr("plan_failed")});
  EXPECT_TRUE(st->data().walls.empty());
  Talvex::setCandidatesForTesting({});
}

TEST(PlanState, FileFollowsTheEdits)
{
  QTemporaryDir dir;
  const QString path = dir.path() + "/f-plan2d.json";
  Screen screen;
  auto st = PlanState::open(args(threeLevels, path), screen.hooks());
  ASSERT_TRUE(st);
  for (int i = 0; i < 2; ++i) {
    st->pushUndo();
    st->items().labels.push_back({{double(i), 0}, QStringLiteral("L%1").arg(i)});
    st->documentChanged();
  }
  // Within a second of the last edit the file holds it.
  ASSERT_TRUE(QTest::qWaitFor([&] { return onDisk(path)["levels"][0]["labels"].size() == 2; }, 1300));
  // Undo, a measure, a level switch: each reaches the file.
  st->undoLast();
  ASSERT_TRUE(QTest::qWaitFor([&] { return onDisk(path)["levels"][0]["labels"].size() == 1; }, 1300));
  st->items().measures.push_back({{0, 0}, {1, 0}, 0.2, {}, {}});
  st->documentChanged();
  ASSERT_TRUE(QTest::qWaitFor([&] { return onDisk(path)["levels"][0]["measures"].size() == 1; }, 1300));
  ASSERT_TRUE(st->switchLevel(1));
  ASSERT_TRUE(QTest::qWaitFor([&] { return onDisk(path)["active"] == 1; }, 1300));
  EXPECT_FALSE(st->savePending());
  // Leaving writes the last state and closes.
  st->pushUndo();
  st->items().symbols.push_back({"wc", {1, 1}, 0, 0.4, 0.7});
  st->documentChanged();
  st->leave();
  EXPECT_EQ(screen.closed, std::vector<QString>{QString()});
  EXPECT_EQ(parsed(readText(path))["levels"][1]["symbols"].size(), 1u);
  EXPECT_TRUE(screen.snacks.isEmpty());

  // A corrupt file does not open, and stays as it is.
  writeText(path, "{\"levels\":[{\"floor\":");
  EXPECT_FALSE(PlanState::open(args(readText(path), path), screen.hooks()));
  EXPECT_EQ(readText(path), "{\"levels\":[{\"floor\":");

  // Without a plan path nothing waits to be written, and leaving just leaves.
  auto none = PlanState::open(args(threeLevels), screen.hooks());
  none->pushUndo();
  none->data().walls.clear();
  none->documentChanged();
  EXPECT_FALSE(none->savePending());
  none->leave();
  EXPECT_FALSE(none->isOpen());
}

// Edits every 40 ms for 2.5 s: the file is replaced at most once a second
// (each write renames a new file into place), and the last edit is on disk.
TEST(PlanState, AtMostOneWriteASecond)
{
  QTemporaryDir dir;
  const QString path = dir.path() + "/w-plan2d.json";
  Screen screen;
  auto st = PlanState::open(args(threeLevels, path), screen.hooks());
  ASSERT_TRUE(st);
  // Inode numbers come back, but two writes in a row never share one.
  std::optional<ino_t> file;
  int replaced = 0;
  QElapsedTimer clock;
  clock.start();
  int edits = 0;
  while (clock.elapsed() < 2500) {
    st->pushUndo();
    st->items().labels.push_back({{0, 0}, QStringLiteral("L%1").arg(++edits)});
    st->documentChanged();
    QTest::qWait(40);
    struct stat info{};
    if (::stat(QFile::encodeName(path).constData(), &info) == 0) {
      replaced += file && *file != info.st_ino;
      file = info.st_ino;
    }
  }
  EXPECT_GE(replaced, 1);
  EXPECT_LE(replaced, 3);
  ASSERT_TRUE(QTest::qWaitFor([&] { return onDisk(path)["levels"][0]["labels"].size() == size_t(edits); }, 1300));
  EXPECT_TRUE(screen.snacks.isEmpty());

  // The exports' folder: "Plans" at the project's root.
  QTemporaryDir project;
  QDir().mkpath(project.path() + "/Point clouds");
  auto inProject = PlanState::open(args(threeLevels, project.path() + "/Point clouds/s-plan2d.json"));
  EXPECT_EQ(inProject->exportDir(), project.path() + "/Plans");
  EXPECT_FALSE(inProject->hasExports());
  QDir().mkpath(project.path() + "/Plans");
  EXPECT_FALSE(inProject->hasExports());
  writeText(project.path() + "/Plans/s-plan.svg", "<svg/>");
  EXPECT_TRUE(inProject->hasExports());
  EXPECT_FALSE(PlanState::open(args(threeLevels))->exportDir());
}

TEST(PlanState, WriteFailuresAreShown)
{
  QTemporaryDir dir;
  // A folder where the file should be; then a folder that cannot hold files.
  const QString folderAtPath = dir.path() + "/x-plan2d.json";
  ASSERT_TRUE(QDir().mkpath(folderAtPath + "/inner"));
  QString readOnly = dir.path() + "/ro";
  ASSERT_TRUE(QDir().mkpath(readOnly));
  writeText(readOnly + "/y-plan2d.json", "{\"old\":1}");
  QFile::setPermissions(readOnly, QFile::ReadOwner | QFile::ExeOwner);
  // The super-user writes through permissions: /proc holds no new file for anyone.
  const bool privileged = QFile(readOnly + "/probe").open(QIODevice::WriteOnly);
  const QString blocked = privileged ? QStringLiteral("/proc/self/y-plan2d.json") : readOnly + "/y-plan2d.json";
  for (const QString& path : {folderAtPath, blocked}) {
    SCOPED_TRACE(path.toStdString());
    Screen screen;
    auto st = PlanState::open(args(threeLevels, path), screen.hooks());
    ASSERT_TRUE(st);
    for (int i = 0; i < 3; ++i) {
      st->pushUndo();
      st->data().walls.pop_back();
      st->documentChanged();
      QTest::qWait(i == 0 ? 30 : 1100);
    }
    // Once for the run of failures, with the file's name and the system's reason.
    ASSERT_EQ(screen.snacks.size(), 1);
    EXPECT_TRUE(screen.snacks[0].startsWith(l10n::tr("export_write_failed") + " : " + QFileInfo(path).fileName() + " — "))
        << screen.snacks[0].toStdString();
    EXPECT_GT(screen.snacks[0].size(), (l10n::tr("export_write_failed") + " : " + QFileInfo(path).fileName() + " — ").size());
    // Leaving fails once, with the message again; leaving again goes.
    st->leave();
    EXPECT_TRUE(st->isOpen());
    EXPECT_EQ(screen.snacks.size(), 2);
    EXPECT_TRUE(screen.closed.empty());
    st->leave();
    EXPECT_FALSE(st->isOpen());
    EXPECT_EQ(screen.closed.size(), 1u);
  }
  EXPECT_TRUE(QFileInfo(folderAtPath + "/inner").isDir());
  EXPECT_EQ(readText(readOnly + "/y-plan2d.json"), "{\"old\":1}");
  QFile::setPermissions(readOnly, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

TEST(PlanState, ResetLeavesTheFileAlone)
{
  QTemporaryDir dir;
  const QString path = dir.path() + "/r-plan2d.json";
  writeText(path, threeLevels);
  Screen screen;
  {
    auto st = PlanState::open(args(threeLevels, path), screen.hooks());
    // Cancelled: nothing changes.
    screen.resetAnswer = false;
    st->confirmReset();
    EXPECT_TRUE(st->isOpen());
    EXPECT_FALSE(st->discarded());
    screen.resetAnswer = true;
    st->pushUndo();
    st->data().walls.clear();
    st->documentChanged();
    st->confirmReset();
    EXPECT_FALSE(st->isOpen());
    EXPECT_TRUE(st->discarded());
    EXPECT_EQ(screen.closed, std::vector<QString>{QStringLiteral("reset")});
    QTest::qWait(1100);
    st->leave();
  }
  EXPECT_EQ(readText(path), threeLevels);
}

TEST(PlanState, Preferences)
{
  // The defaults come from the system locale: each in a program of its own,
  // over empty preferences.
  if (qEnvironmentVariableIsSet("PLAN_PREFS_CHILD")) {
    auto st = PlanState::open(args(threeLevels));
    std::printf("PREFS %d %d %d %d\n", int(st->display.imperial), int(st->display.carrez),
                int(st->display.autoNumber), int(st->display.roomNames.size()));
    return;
  }
  struct Case {
    const char* locale;
    bool imperial, carrez;
  };
  for (const Case& c : {Case{"en_US.UTF-8", true, false}, Case{"fr_FR.UTF-8", false, true},
                        Case{"en_GB.UTF-8", false, false}, Case{"fr_CA.UTF-8", false, true}}) {
    SCOPED_TRACE(c.locale);
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("LC_ALL", c.locale);
    env.insert("PLAN_PREFS_CHILD", "1");
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=PlanState.Preferences"});
    ASSERT_TRUE(child.waitForFinished(30000));
    const QString out = QString::fromUtf8(child.readAllStandardOutput());
    EXPECT_TRUE(out.contains(QStringLiteral("PREFS %1 %2 1 0").arg(int(c.imperial)).arg(int(c.carrez))))
        << out.toStdString();
  }
  // Stored choices win over the locale.
  Screen screen;
  {
    auto st = PlanState::open(args(threeLevels), screen.hooks());
    st->setImperial(true);
    st->toggleCarrez();
    Prefs::setValue("planRoomNames", QStringList{"Atelier"});
    Prefs::setValue("planAutoNumber", false);
  }
  auto again = PlanState::open(args(threeLevels), screen.hooks());
  EXPECT_TRUE(again->display.imperial);
  EXPECT_EQ(again->display.carrez, !QLocale::system().name().startsWith("fr"));
  EXPECT_EQ(again->display.roomNames, QStringList{"Atelier"});
  EXPECT_FALSE(again->display.autoNumber);
  for (const char* k : {"planImperial", "planCarrez", "planRoomNames", "planAutoNumber"})
    Prefs::remove(k);
}

}  // namespace
}  // namespace quarlis::app
