// The tour page from the node list: which nodes become scenes, the hot
// spots between them, the orientation values checked against scipy, the top
// view, the script-safe JSON, refreshing a page and the failure codes.
#include "app/tours/visite360_page.h"
#include "app/core/ui_common.h"

#include "testing/peers.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <thread>

using quarlis::app::Visite360Page;

namespace {

// The ASSERT ends this void helper alone: a file that cannot be opened fails the test, but the
// caller runs on. An existing file is truncated, so a second write replaces the first.
void writeText(const QString& path, const QByteArray& text)
{
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
  f.write(text);
}

QByteArray readAll(const QString& path)
{
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The cases fill this by position, so the field order is part of their meaning: {1.0, 0, 1.6, 40}
// is x, y, z and heading, and {0, 0} leaves the height at 1.6. A null d leaves the key out of the
// JSON.
struct TourNode {
  double x = 0, y = 0, z = 1.6;
  double headingDeg = 0;  // level panorama looking along this heading
  const char* d = "depth";
  std::array<double, 4> q{};  // used instead of the heading when w, x, y or z is set
};

// A level panorama looking along +x, turned about z by the heading.
std::array<double, 4> levelQuat(double headingDeg)
{
  // A quaternion holds half the turn, hence 360 instead of 180: a heading of 90 degrees gives h =
  // pi/4. The product a * b applies b first, which carries the panorama's z axis, its line of
  // sight, onto world +x and its y axis onto -z; a then turns the result about the vertical.
  const double h = headingDeg * std::numbers::pi / 360;
  const double a[4] = {std::cos(h), 0, 0, std::sin(h)}, b[4] = {0.5, -0.5, 0.5, -0.5};
  return {a[0] * b[0] - a[1] * b[1] - a[2] * b[2] - a[3] * b[3], a[0] * b[1] + a[1] * b[0] + a[2] * b[3] - a[3] * b[2],
          a[0] * b[2] - a[1] * b[3] + a[2] * b[0] + a[3] * b[1], a[0] * b[3] + a[1] * b[2] - a[2] * b[1] + a[3] * b[0]};
}

QByteArray nodesJson(const std::vector<TourNode>& nodes, const char* trajectory = "[[0,0,1],[1.234,5.678,1]]")
{
  QByteArray out = "{\"standard\":1,\"nodes\":[";
  for (size_t i = 0; i < nodes.size(); ++i) {
    const TourNode& n = nodes[i];
    const auto q = (n.q[0] || n.q[1] || n.q[2] || n.q[3]) ? n.q : levelQuat(n.headingDeg);
    const QByteArray name = QStringLiteral("eq%1").arg(i, 5, 10, QLatin1Char('0')).toUtf8();
    out += (i ? ",\n" : "\n") + QStringLiteral("{\"i\":%1,\"img\":\"%2.jpg\",").arg(i).arg(name).toUtf8();
    if (n.d)
      out += "\"d\":\"" + name + ".depth\",";
    // Six decimals leave the written quaternion slightly off unit length. The Python check below
    // allows for this with its extra 1e-3 degrees.
    out += QStringLiteral("\"p\":[%1,%2,%3],\"q\":[%4,%5,%6,%7]}")
               .arg(n.x, 0, 'f', 3).arg(n.y, 0, 'f', 3).arg(n.z, 0, 'f', 3)
               .arg(q[0], 0, 'f', 6).arg(q[1], 0, 'f', 6).arg(q[2], 0, 'f', 6).arg(q[3], 0, 'f', 6)
               .toUtf8();
  }
  out += "]";
  if (trajectory)
    out += ",\"trajectory\":" + QByteArray(trajectory);
  return out + "}";
}

// The text between "const NAME = " and the final ";" of its line.
QByteArray scriptValue(const QByteArray& page, const char* name)
{
  const QByteArray start = "const " + QByteArray(name) + " = ";
  for (const QByteArray& line : page.split('\n'))
    if (line.startsWith(start) && line.endsWith(';'))
      return line.mid(start.size(), line.size() - start.size() - 1);
  return {};
}

struct Written {
  QJsonObject config, map;
  QByteArray page;
};

// gtest builds a new fixture, and so a new folder, for each TEST_F, but the cases looped over
// inside one test share it. write() replaces nodes.json and the page; other files left by an
// earlier case stay unless the test removes them.
class TourPage : public ::testing::Test {
 protected:
  QTemporaryDir dir;
  QString folder() const { return dir.path(); }

  Written write(const std::vector<TourNode>& nodes, const char* trajectory = "[[0,0,1],[1.234,5.678,1]]")
  {
    writeText(folder() + "/nodes.json", nodesJson(nodes, trajectory));
    Visite360Page::ecrire(folder());
    Written w;
    w.page = readAll(folder() + "/index.html");
    w.config = QJsonDocument::fromJson(scriptValue(w.page, "CFG")).object();
    w.map = QJsonDocument::fromJson(scriptValue(w.page, "MAP")).object();
    return w;
  }
};

// The cases bracket the thinning rule: 1.4 m is enough without a turn, while 1.0 m needs a turn
// too, for which 40 degrees is enough and 30 is not; at 0.5 m even 90 degrees do not help.
TEST_F(TourPage, NodesKeptByDistanceAndTurn)
{
  struct Case {
    const char* name;
    std::vector<TourNode> nodes;
    QStringList kept;  // the kept nodes' images
  };
  // Without wrapping round the circle, 179 and -179 would differ by 358 degrees and both nodes
  // would stay. In the four-node case the steps are 0.8, 0.7 and 0.7 m: node 2 stays because it is
  // 1.5 m from node 0, the last one kept, and node 3 goes because it is 0.7 m from node 2.
  const Case cases[] = {
      {"one node", {{0, 0}}, {"eq00000.jpg"}},
      {"1.0 m, 40 degrees", {{0, 0, 1.6, 0}, {1.0, 0, 1.6, 40}}, {"eq00000.jpg", "eq00001.jpg"}},
      {"1.0 m, 30 degrees", {{0, 0, 1.6, 0}, {1.0, 0, 1.6, 30}}, {"eq00000.jpg"}},
      {"0.5 m, 90 degrees", {{0, 0, 1.6, 0}, {0.5, 0, 1.6, 90}}, {"eq00000.jpg"}},
      {"1.4 m, same heading", {{0, 0, 1.6, 10}, {0, 1.4, 1.6, 10}}, {"eq00000.jpg", "eq00001.jpg"}},
      {"179 and -179 degrees are 2 apart", {{0, 0, 1.6, 179}, {1.0, 0, 1.6, -179}}, {"eq00000.jpg"}},
      {"compared with the last kept node",
       {{0, 0}, {0.8, 0}, {1.5, 0}, {2.2, 0}},
       {"eq00000.jpg", "eq00002.jpg"}},
      {"height alone is no move", {{0, 0, 0}, {0, 0, 5}}, {"eq00000.jpg"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Written w = write(c.nodes);
    const QJsonObject scenes = w.config["scenes"].toObject();
    ASSERT_EQ(scenes.size(), c.kept.size());
    QStringList images;
    // Scenes are numbered by their rank among the kept nodes, not by their index in nodes.json: in
    // the four-node case n1 shows eq00002.jpg.
    for (int i = 0; i < scenes.size(); ++i)
      images << scenes[QStringLiteral("n%1").arg(i)].toObject()["panorama"].toString();
    EXPECT_EQ(images, c.kept);
    const QJsonObject mapNodes = w.map["nodes"].toObject();
    EXPECT_EQ(mapNodes.keys(), scenes.keys());
    if (c.kept.size() == 1) {
      EXPECT_TRUE(scenes["n0"].toObject()["hotSpots"].toArray().isEmpty());
    }
  }
}

TEST_F(TourPage, HotSpotsToNeighboursAndNearNodes)
{
  // n0 at the origin looking along +x; the others around it.
  struct Spot {
    QString target;
    double yaw, targetYaw;
    QString text;
  };
  struct Case {
    const char* name;
    std::vector<TourNode> nodes;
    std::vector<Spot> spots;  // of n0
  };
  // The consecutive node gets a spot even at 9 m, while the others have to be closer than 3 m: 2.9
  // passes and 3 does not. In those two cases n1 lies far off along -y, so that n2 is tested as a
  // non-neighbour. The label is rounded to one decimal, 2.43 to "2.4 m".
  const Case cases[] = {
      {"ahead along +x", {{0, 0}, {2, 0}}, {{"n1", 0, 0, "2.0 m"}}},
      {"along -y is to the left", {{0, 0}, {0, -2}}, {{"n1", -90, -90, "2.0 m"}}},
      {"along +y is to the right", {{0, 0}, {0, 2.43}}, {{"n1", 90, 90, "2.4 m"}}},
      {"the target's heading turns the arrival", {{0, 0, 1.6, 0}, {2, 0, 1.6, 90}}, {{"n1", 0, 90, "2.0 m"}}},
      {"the next node at any distance", {{0, 0}, {9, 0}}, {{"n1", 0, 0, "9.0 m"}}},
      {"a non-neighbour under 3 m",
       {{0, 0}, {0, -9}, {2.9, 0}},
       {{"n1", -90, -90, "9.0 m"}, {"n2", 0, 0, "2.9 m"}}},
      {"a non-neighbour at 3 m exactly", {{0, 0}, {0, -9}, {3, 0}}, {{"n1", -90, -90, "9.0 m"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Written w = write(c.nodes);
    const QJsonArray spots = w.config["scenes"]["n0"]["hotSpots"].toArray();
    ASSERT_EQ(spots.size(), qsizetype(c.spots.size()));
    for (size_t i = 0; i < c.spots.size(); ++i) {
      const QJsonObject s = spots[i].toObject();
      EXPECT_EQ(s.keys().size(), 7);
      EXPECT_EQ(s["sceneId"].toString(), c.spots[i].target);
      EXPECT_NEAR(s["yaw"].toDouble(), c.spots[i].yaw, 1e-9);
      EXPECT_NEAR(s["targetYaw"].toDouble(), c.spots[i].targetYaw, 1e-9);
      EXPECT_EQ(s["text"].toString(), c.spots[i].text);
      EXPECT_EQ(s["pitch"].toDouble(), -12);
      EXPECT_EQ(s["type"].toString(), "scene");
    }
  }

  // A kept node that came back close to an earlier one: under 0.3 m
  // horizontally (here above it), no hot spot either way.
  const Written back = write({{0, 0, 1.6}, {2, 0, 1.6}, {0.1, 0, 3.0}});
  // n2 is kept because it lies 1.9 m from n1, the last kept node. It is 0.1 m from n0 horizontally
  // and 1.4 m above it, so a distance that counted the height would come out over 0.3 m and link
  // the pair.
  const QJsonObject scenes = back.config["scenes"].toObject();
  ASSERT_EQ(scenes.size(), 3);
  ASSERT_EQ(scenes["n0"]["hotSpots"].toArray().size(), 1);
  EXPECT_EQ(scenes["n0"]["hotSpots"][0]["sceneId"].toString(), "n1");
  ASSERT_EQ(scenes["n2"]["hotSpots"].toArray().size(), 1);
  EXPECT_EQ(scenes["n2"]["hotSpots"][0]["sceneId"].toString(), "n1");
}

TEST_F(TourPage, OrientationAndJsonAgainstPython)
{
  // Level along +x: heading, pitch and roll all 0; a panorama with q = 1
  // looks straight up.
  const Written level = write({{0, 0}, {5, 0, 1.6, 0, nullptr, {1, 0, 0, 0}}});
  const QJsonObject n0 = level.config["scenes"]["n0"].toObject(), n1 = level.config["scenes"]["n1"].toObject();
  EXPECT_EQ(n0["_cap"].toDouble(), 0);
  EXPECT_EQ(n0["horizonPitch"].toDouble(), 0);
  EXPECT_EQ(n0["horizonRoll"].toDouble(), 0);
  EXPECT_EQ(n1["horizonPitch"].toDouble(), 90);
  // isNull() holds for a JSON null but not for an absent key, so a node without "d" must still
  // have "_d" written in its scene.
  EXPECT_TRUE(n1["_d"].isNull());
  EXPECT_EQ(n0["_d"].toString(), "eq00000.depth");

  // Tilted panoramas 2 m apart; Python's json reads the page's two lines and
  // scipy's Rotation gives the heading and horizon angles.
  std::vector<TourNode> tilted;
  const double quats[][4] = {{0.9, 0.1, -0.3, 0.2}, {0.3, -0.6, 0.5, -0.4}, {0.05, 0.7, 0.1, -0.7},
                             {-0.5, 0.5, 0.45, -0.55}, {0.6, 0.2, 0.7, 0.1}};
  for (int i = 0; i < 5; ++i) {
    const double* q = quats[i];
    const double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    // Steps of 2.0 m and 0.5 m put the nodes about 2.06 m apart, so none is dropped and scene ni
    // is node i, which the script takes for granted.
    tilted.push_back({2.0 * i, 0.5 * i, 1.5, 0, "x", {q[0] / n, q[1] / n, q[2] / n, q[3] / n}});
  }
  const Written w = write(tilted, nullptr);
  ASSERT_EQ(w.config["scenes"].toObject().size(), 5);
  EXPECT_TRUE(w.map["traj"].toArray().isEmpty());
  // QJsonObject sorts its keys, so their order in the page is checked here, where Python's dicts
  // keep it. scipy wants the scalar last, hence the reordered q. close() folds the difference into
  // -180 to 180, so 180 against -180 counts as 0, and with one digit it allows 0.05 + 0.001
  // degrees. targetYaw is checked here for its type, not its value.
  const char* script = R"(
import json, math, sys
from scipy.spatial.transform import Rotation
page = open(sys.argv[1], encoding='utf-8').read()
nodes = json.load(open(sys.argv[2]))['nodes']
lines = {l[6:9]: l for l in page.split('\n') if l.startswith('const ')}
cfg = json.loads(lines['CFG'][len('const CFG = '):-1])
mp = json.loads(lines['MAP'][len('const MAP = '):-1])
assert list(cfg) == ['default', 'scenes'], list(cfg)
assert list(cfg['default']) == ['firstScene', 'sceneFadeDuration', 'autoLoad', 'showControls', 'compass', 'keyboardZoom']
assert list(mp) == ['bg', 'traj', 'nodes'] and mp['bg'] is None and mp['traj'] == []
keys = ['panorama', 'yaw', 'pitch', 'hfov', 'horizonPitch', 'horizonRoll', 'hotSpots', '_p', '_cap', '_p3', '_q', '_d']
def close(a, b, digits):
    # angles compared round the circle; q is not normalised exactly
    assert abs((a - b + 180) % 360 - 180) <= 0.5 * 10 ** -digits + 1e-3, (a, b)
for i, n in enumerate(nodes):
    s = cfg['scenes']['n%d' % i]
    assert list(s) == keys, list(s)
    w, x, y, z = n['q']
    r = Rotation.from_quat([x, y, z, w])
    f, right = r.apply([0, 0, 1]), r.apply([1, 0, 0])
    close(s['horizonPitch'], math.degrees(math.atan2(f[2], math.hypot(f[0], f[1]))), 1)
    close(s['horizonRoll'], math.degrees(math.atan2(-right[2], math.hypot(right[0], right[1]))), 1)
    close(s['_cap'], math.degrees(math.atan2(f[1], f[0])), 1)
    for h in s['hotSpots']:
        t = nodes[int(h['sceneId'][1:])]
        v = r.inv().apply([t['p'][k] - n['p'][k] for k in range(3)])
        yaw = math.degrees(math.atan2(-v[0], v[2]))
        close(h['yaw'], yaw, 1)
        for v in (h['yaw'], h['targetYaw'], s['horizonPitch']):
            assert isinstance(v, (int, float)) and not isinstance(v, bool)
    assert s['_q'] == [round(v, 6) for v in n['q']] and s['_d'] == n['d']
    assert s['_p3'] == n['p'] and mp['nodes']['n%d' % i] == [round(n['p'][0], 2), round(n['p'][1], 2)]
print('ok')
)";
  const auto run = quarlis::testing::runPython(
      script, {(folder() + "/index.html").toStdString(), (folder() + "/nodes.json").toStdString()}, "python3-scipy");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "ok\n");
}

TEST_F(TourPage, TopViewAndCanvas)
{
  struct Case {
    const char* name;
    bool json, png;
    const char* trajectory;
    const char* bg;
    const char* size;
    const char* traj;
  };
  // The expected values are compared as text: -3.500 becomes -3.5 and 0.0800 becomes 0.08, "img"
  // is added after the file's own keys, and trajectory points lose their third number and are
  // rounded to two decimals, -5.678 to -5.68.
  const Case cases[] = {
      {"both files", true, true, "[[1.234,-5.678,2]]",
       R"({"x0":-3.5,"y0":2.25,"res":0.08,"w":120,"h":80,"img":"minimap.png"})", "340", "[[1.23,-5.68]]"},
      {"json without png", true, false, "[]", "null", "230", "[]"},
      {"png without json", false, true, nullptr, "null", "230", "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one folder, so without these removals the second case would still find the
    // first one's minimap.png and have a complete pair.
    QFile::remove(folder() + "/minimap.json");
    QFile::remove(folder() + "/minimap.png");
    if (c.json)
      writeText(folder() + "/minimap.json", R"({"x0":-3.500,"y0":2.250,"res":0.0800,"w":120,"h":80})");
    if (c.png)
      writeText(folder() + "/minimap.png", "png");
    const Written w = write({{0, 0}, {3, 0}}, c.trajectory);
    const QByteArray map = scriptValue(w.page, "MAP");
    // Checked on the raw line, because parsing into a QJsonObject would lose the order of the keys
    // and the way the numbers are written.
    EXPECT_TRUE(map.startsWith("{\"bg\":" + QByteArray(c.bg) + ",\"traj\":" + c.traj + ",\"nodes\":")) << map.data();
    EXPECT_TRUE(w.page.contains("<canvas id=\"map\" width=\"" + QByteArray(c.size) + "\" height=\"" + c.size + "\""));
  }
}

TEST_F(TourPage, NamesCannotEndTheScript)
{
  // The name holds what could break the page: an end tag, a line separator, and a marker of the
  // same form as the template's __CONFIG__, which a replacement must not pick up inside the data.
  const QString evil = QString::fromUtf8("</script><script>window.pwn=1</script>\u2028__MINIMAP__.jpg");
  QByteArray nodes = nodesJson({{0, 0}, {2, 0}});
  // Compact JSON of a one-item array is ["..."]; cutting two characters from each end leaves the
  // escaped text without its quotes, which nodes.json already has round the name.
  nodes.replace("eq00000.jpg", QJsonDocument(QJsonArray{evil}).toJson(QJsonDocument::Compact).mid(2).chopped(2));
  writeText(folder() + "/nodes.json", nodes);
  Visite360Page::ecrire(folder());
  const QByteArray page = readAll(folder() + "/index.html");
  EXPECT_EQ(page.count("</script>"), readAll(Visite360Page::assetFolder() + "/index_template.html").count("</script>"));
  EXPECT_FALSE(page.contains("\xE2\x80\xA8"));
  const QJsonObject config = QJsonDocument::fromJson(scriptValue(page, "CFG")).object();
  EXPECT_EQ(config["scenes"]["n0"]["panorama"].toString(), evil);
}

TEST_F(TourPage, FailuresWriteNothing)
{
  struct Case {
    const char* name;
    const char* nodes;  // nullptr: no nodes.json
    const char* error;
  };
  // A null error leaves the message open, but a std::runtime_error is still required: another type
  // would escape the catch and fail the test.
  const Case cases[] = {
      {"no node list", nullptr, "nodes_manquant"},
      {"empty node list", R"({"nodes":[],"trajectory":[]})", "aucun_panorama"},
      {"no node key", R"({"standard":1})", "aucun_panorama"},
      {"malformed", R"({"nodes":[)", nullptr},
      {"position of two numbers", R"({"nodes":[{"img":"a.jpg","p":[1,2],"q":[1,0,0,0]}]})", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QFile::remove(folder() + "/nodes.json");
    if (c.nodes)
      writeText(folder() + "/nodes.json", c.nodes);
    try {
      Visite360Page::ecrire(folder());
      ADD_FAILURE() << "written";
    } catch (const std::runtime_error& e) {
      if (c.error) {
        EXPECT_STREQ(e.what(), c.error);
      }
    }
    EXPECT_EQ(QDir(folder()).entryList(QDir::Files), c.nodes ? QStringList{"nodes.json"} : QStringList{});
  }

  // A missing asset fails after the page is written.
  const QString saved = Visite360Page::assetFolder();
  QTemporaryDir partial;
  writeText(partial.path() + "/index_template.html", "const CFG = __CONFIG__;\n");
  writeText(partial.path() + "/pannellum.js", "js");
  // assetFolder() returns a reference, so this changes the folder for the whole process. It is put
  // back before the checks; otherwise later tests would look for the template in a temporary
  // folder that is gone.
  Visite360Page::assetFolder() = partial.path();
  writeText(folder() + "/nodes.json", nodesJson({{0, 0}}));
  EXPECT_THROW(Visite360Page::ecrire(folder()), std::runtime_error);
  Visite360Page::assetFolder() = saved;
  EXPECT_TRUE(QFileInfo::exists(folder() + "/index.html"));
  EXPECT_EQ(readAll(folder() + "/pannellum.js"), "js");
  EXPECT_FALSE(QFileInfo::exists(folder() + "/pannellum.css"));

  // A page file that cannot be written (a folder holds its name): told apart
  // from the other failures, the file named.
  QTemporaryDir blocked;
  writeText(blocked.path() + "/nodes.json", nodesJson({{0, 0}}));
  // A folder in the file's place makes opening fail whatever the user's rights, whereas a
  // read-only file would not stop root.
  ASSERT_TRUE(QDir().mkpath(blocked.path() + "/index.html"));
  try {
    Visite360Page::ecrire(blocked.path());
    ADD_FAILURE() << "written";
  } catch (const quarlis::app::TourPageNotWritten& e) {
    EXPECT_TRUE(QString::fromUtf8(e.what()).startsWith(quarlis::app::notWrittenText(blocked.path() + "/index.html") + " — ")) << e.what();
  }
}

TEST_F(TourPage, RefreshKeepsTheDataAndCopiesTheAssets)
{
  const Written w = write({{0, 0}, {3, 0}});
  const QString index = folder() + "/index.html";
  QFile::remove(folder() + "/warp.js");
  const QDateTime before = QFileInfo(index).lastModified();
  // Without the pause a rewrite could fall within the clock's step and keep the same time, and the
  // check on lastModified would pass for a page that had been rewritten.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Visite360Page::rafraichir(folder());
  EXPECT_EQ(readAll(index), w.page);
  EXPECT_EQ(QFileInfo(index).lastModified(), before);
  EXPECT_EQ(readAll(folder() + "/warp.js"), readAll(Visite360Page::assetFolder() + "/warp.js"));

  // An older page made from another template gets the current one around its data.
  QByteArray old = w.page;
  old.replace("<title>", "<title>ancienne ");
  writeText(index, old);
  Visite360Page::rafraichir(folder());
  EXPECT_EQ(readAll(index), w.page);

  // Pages it does not recognise are left as they are, assets included.
  struct Case {
    const char* name;
    QByteArray page;
  };
  // Each copy breaks one of the marks a page is recognised by and leaves the other two whole, so
  // each mark is shown to be needed by itself.
  QByteArray noMap = w.page, noCanvas = w.page, noLibrary = w.page;
  noMap.replace("const MAP = ", "var MAP = ");
  noCanvas.replace("<canvas id=\"map\" width=\"", "<canvas width=\"");
  noLibrary.replace("pannellum.js", "viewer.js");
  const Case cases[] = {{"no MAP line", noMap}, {"no canvas", noCanvas}, {"no library", noLibrary}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeText(index, c.page);
    QFile::remove(folder() + "/warp.js");
    Visite360Page::rafraichir(folder());
    EXPECT_EQ(readAll(index), c.page);
    EXPECT_FALSE(QFileInfo::exists(folder() + "/warp.js"));
  }
  QTemporaryDir empty;
  Visite360Page::rafraichir(empty.path());
  EXPECT_TRUE(QDir(empty.path()).entryList(QDir::Files).isEmpty());
}

}  // namespace
