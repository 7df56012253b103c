/*
 * Builds a tour's index.html from nodes.json and the optional minimap, and brings an existing page
 * up to the current template. ecrire validates the nodes, thins them with select, writes each as a
 * scene with links to its neighbours, and puts the resulting JSON into the template through fill.
 * rafraichir goes the other way: it takes the JSON back out of the written page and fills the
 * template with it again, so it needs no nodes.json. The JSON is assembled as text, which keeps
 * key order and number format under control. Both end by copying the scripts and style sheet
 * beside the page.
 */
#include "app/tours/visite360_page.h"
#include "app/core/ui_common.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QRegularExpression>
#include <QSaveFile>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace quarlis::app {

namespace {

constexpr double kDeg = 180.0 / std::numbers::pi;
const char* const kAssets[] = {"pannellum.js", "pannellum.css", "warp.js"};

std::runtime_error failure(const QString& text) { return std::runtime_error(text.toStdString()); }

// Goes through decimal text so that num later prints the short form: 12.3456 at two decimals gives
// 12.35. A small negative such as -0.004 would come back as minus zero, which the comparison
// catches.
double rounded(double v, int decimals)
{
  const double r = QString::number(v, 'f', decimals).toDouble();
  return r == 0 ? 0.0 : r;  // no "-0" in the page
}

// Gives the shortest text that reads back as the same double, so 0.1 stays "0.1". The assignment
// looks idle but turns minus zero into plain zero.
QByteArray num(double v)
{
  if (v == 0)
    v = 0;
  return QByteArray::number(v, 'g', QLocale::FloatingPointShortest);
}

// Lets Qt do the escaping by wrapping the text in a one-element array, then drops the two
// brackets.
QByteArray str(const QString& s)
{
  const QByteArray array = QJsonDocument(QJsonArray{s}).toJson(QJsonDocument::Compact);
  return array.mid(1, array.size() - 2);
}

// Declared early because object and value call each other for nested data.
QByteArray value(const QJsonValue& v);

// The caller gives the key order, since QJsonObject itself keeps keys sorted. A listed key that
// the object lacks is written as null.
QByteArray object(const QJsonObject& o, const QStringList& keys)
{
  QByteArray out = "{";
  for (const QString& k : keys) {
    if (out.size() > 1)
      out += ',';
    out += str(k) + ':' + value(o.value(k));
  }
  return out + '}';
}

QByteArray value(const QJsonValue& v)
{
  switch (v.type()) {
    case QJsonValue::Bool: return v.toBool() ? "true" : "false";
    case QJsonValue::Double: return num(v.toDouble());
    case QJsonValue::String: return str(v.toString());
    case QJsonValue::Array: {
      QByteArray out = "[";
      for (const QJsonValue& item : v.toArray())
        out += (out.size() > 1 ? "," : "") + value(item);
      return out + ']';
    }
    case QJsonValue::Object: return object(v.toObject(), v.toObject().keys());
    // Covers both null and undefined.
    default: return "null";
  }
}

QByteArray pair(double a, double b, int decimals) { return '[' + num(rounded(a, decimals)) + ',' + num(rounded(b, decimals)) + ']'; }

// A read failure raises the same exception type as a write failure, so callers of ecrire see one
// kind for file trouble.
QByteArray readFile(const QString& path)
{
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly))
    throw TourPageNotWritten((notWrittenText(path) + QStringLiteral(" — ") + f.errorString()).toStdString());
  return f.readAll();
}

// QSaveFile writes to a temporary file and replaces the target at commit, so a failure part way
// leaves the old file whole.
void writeFile(const QString& path, const QByteArray& bytes)
{
  QSaveFile f(path);
  if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size() || !f.commit())
    throw TourPageNotWritten((notWrittenText(path) + QStringLiteral(" — ") + f.errorString()).toStdString());
}

void copyAssets(const QString& folder)
{
  for (const char* name : kAssets)
    writeFile(folder + QLatin1Char('/') + QLatin1String(name),
              readFile(Visite360Page::assetFolder() + QLatin1Char('/') + QLatin1String(name)));
}

// Every placeholder replaced in one pass, so that a value holding another
// placeholder's name is left as it is.
QByteArray fill(const QByteArray& page, const QByteArray& config, const QByteArray& minimap, const QByteArray& size)
{
  // The two arrays run in parallel: names[i] is replaced by *values[i].
  static const QByteArray names[] = {"__CONFIG__", "__MINIMAP__", "__MAPSZ__"};
  const QByteArray* values[] = {&config, &minimap, &size};
  QByteArray out;
  qsizetype at = 0;
  while (true) {
    qsizetype next = -1;
    int which = -1;
    // Finds the nearest placeholder of the three from `at` on; one that occurs several times is
    // replaced each time.
    for (int i = 0; i < 3; ++i) {
      const qsizetype p = page.indexOf(names[i], at);
      if (p >= 0 && (next < 0 || p < next)) {
        next = p;
        which = i;
      }
    }
    if (next < 0)
      break;
    out += page.mid(at, next - at) + *values[which];
    at = next + names[which].size();
  }
  return out + page.mid(at);
}

// One panorama of nodes.json. r and cap are derived from q by readNode: the rotation matrix, and
// the heading in degrees in the horizontal plane, counted from the x axis towards y.
struct Node {
  Visite360Page::Vec3 p;
  std::array<double, 4> q;
  QString img;
  QJsonValue d;
  Visite360Page::Mat3 r;
  double cap = 0;
};

// A value that is missing, or an array that was no array and so came out empty, fails here with
// the field's name in the message.
double numberAt(const QJsonArray& a, int i, const char* what)
{
  if (i >= a.size() || !a.at(i).isDouble())
    throw failure(QStringLiteral("nodes.json : %1 invalide").arg(QLatin1String(what)));
  return a.at(i).toDouble();
}

Node readNode(const QJsonValue& v)
{
  if (!v.isObject())
    throw failure(QStringLiteral("nodes.json : nœud invalide"));
  const QJsonObject o = v.toObject();
  Node n;
  const QJsonArray p = o.value(QStringLiteral("p")).toArray(), q = o.value(QStringLiteral("q")).toArray();
  for (int i = 0; i < 3; ++i)
    n.p[i] = numberAt(p, i, "p");
  for (int i = 0; i < 4; ++i)
    n.q[i] = numberAt(q, i, "q");
  if (!o.value(QStringLiteral("img")).isString())
    throw failure(QStringLiteral("nodes.json : img invalide"));
  n.img = o.value(QStringLiteral("img")).toString();
  n.d = o.value(QStringLiteral("d"));
  // "d" may be left out, but an explicit null is refused.
  if (!n.d.isUndefined() && !n.d.isString())
    throw failure(QStringLiteral("nodes.json : d invalide"));
  n.r = Visite360Page::quatR(n.q);
  // The node looks along its own z axis. If that maps to (0, 1, 0) in the world, cap is 90.
  const auto f = Visite360Page::mul(n.r, {0, 0, 1});
  n.cap = std::atan2(f[1], f[0]) * kDeg;
  return n;
}

double horizontal(const Node& a, const Node& b) { return std::hypot(a.p[0] - b.p[0], a.p[1] - b.p[1]); }

// fmod keeps the sign of v, so -10 modulo 360 gives -10 and is lifted to 350.
double positiveMod(double v, double m)
{
  const double r = std::fmod(v, m);
  return r < 0 ? r + m : r;
}

// Thins the nodes. Each is compared with the last one kept, not with its predecessor in the file,
// so short steps add up until one is far enough. The first is kept whatever its place, so a
// non-empty input gives at least one scene.
std::vector<Node> select(const QJsonArray& nodes)
{
  std::vector<Node> kept;
  for (const QJsonValue& v : nodes) {
    Node n = readNode(v);
    if (!kept.empty()) {
      const double d = horizontal(n, kept.back());
      // The smallest angle between the two headings, 0 to 180. For 350 and 10: 340 + 180 = 520,
      // modulo 360 is 160, minus 180 is -20, so 20.
      const double turn = std::abs(positiveMod(n.cap - kept.back().cap + 180, 360) - 180);
      // Kept from 1.4 m on, or sooner after a clear turn: 0.8 m with a turn of 40 degrees stays,
      // with 20 degrees it is dropped.
      if (!(d >= 1.4 || (turn > 35 && d > 0.5)))
        continue;
    }
    kept.push_back(std::move(n));
  }
  return kept;
}

// Writes one scene. Links point to other entries of `kept` by index, so the whole selection must
// be final before the first call.
QByteArray scene(const std::vector<Node>& kept, size_t i)
{
  const Node& n = kept[i];
  const auto f = Visite360Page::mul(n.r, {0, 0, 1}), r = Visite360Page::mul(n.r, {1, 0, 0});
  // World z is up: pitch is how far the view axis rises above the horizontal, roll how far the
  // node's x axis dips below it. An x axis dipping by 10 degrees gives a roll of 10.
  const double horizonPitch = std::atan2(f[2], std::hypot(f[0], f[1])) * kDeg;
  const double horizonRoll = std::atan2(-r[2], std::hypot(r[0], r[1])) * kDeg;

  QByteArray spots;
  for (size_t c = 0; c < kept.size(); ++c) {
    // The nodes just before and after are linked at whatever distance, which keeps the walk
    // connected; others only when nearer than 3 m.
    if (c == i || !(c + 1 == i || c == i + 1 || horizontal(kept[c], n) < 3))
      continue;
    const Visite360Page::Vec3 h{kept[c].p[0] - n.p[0], kept[c].p[1] - n.p[1], kept[c].p[2] - n.p[2]};
    const double length = std::hypot(h[0], h[1]);
    // So close horizontally, the direction to the other node means little; this holds for
    // neighbours in the walk too.
    if (length < 0.3)
      continue;
    // Brings the world offset into this node's axes; yaw then follows the same formula as
    // tourViewOf in the tests.
    const auto v = Visite360Page::mulT(n.r, h);
    const double norm = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    const double yaw = std::atan2(-v[0] / norm, v[2] / norm) * kDeg;
    // Adds the difference in heading to yaw and wraps into -180 up to 180. Headings 90 and 0 with
    // yaw 30: 660, modulo 360 is 300, minus 180 is 120.
    const double targetYaw = positiveMod(kept[c].cap - n.cap + yaw + 540, 360) - 180;
    if (!spots.isEmpty())
      spots += ',';
    // The id is "n" and the index in `kept`, the same that ecrire uses as the scene's key.
    spots += "{\"yaw\":" + num(rounded(yaw, 1)) + ",\"pitch\":-12,\"type\":\"scene\",\"sceneId\":\"n" +
             QByteArray::number(qulonglong(c)) + "\",\"targetYaw\":" + num(rounded(targetYaw, 1)) +
             ",\"targetPitch\":0,\"text\":" + str(QString::number(length, 'f', 1) + QStringLiteral(" m")) + '}';
  }
  QByteArray q;
  for (double x : n.q)
    q += (q.isEmpty() ? "" : ",") + num(Visite360Page::a6(x));
  // The keys starting with an underscore carry the node's own position, heading and rotation along
  // with the viewer settings; "_d" is null when the node has none.
  return "{\"panorama\":" + str(n.img) + ",\"yaw\":0,\"pitch\":0,\"hfov\":100,\"horizonPitch\":" +
         num(rounded(horizonPitch, 1)) + ",\"horizonRoll\":" + num(rounded(horizonRoll, 1)) + ",\"hotSpots\":[" + spots +
         "],\"_p\":" + pair(n.p[0], n.p[1], 2) + ",\"_cap\":" + num(rounded(n.cap, 1)) + ",\"_p3\":[" +
         num(rounded(n.p[0], 3)) + ',' + num(rounded(n.p[1], 3)) + ',' + num(rounded(n.p[2], 3)) + "],\"_q\":[" + q +
         "],\"_d\":" + (n.d.isString() ? str(n.d.toString()) : QByteArray("null")) + '}';
}

// minimap.json as the engine wrote it, its keys in their order, "img" set.
QByteArray background(const QString& folder)
{
  const QString json = folder + QStringLiteral("/minimap.json");
  // Both files are needed. The text "null" is also what ecrire tests to choose the map's size.
  if (!QFileInfo::exists(json) || !QFileInfo::exists(folder + QStringLiteral("/minimap.png")))
    return "null";
  const QByteArray raw = readFile(json);
  QJsonParseError error;
  const QJsonDocument doc = QJsonDocument::fromJson(raw, &error);
  if (!doc.isObject())
    throw failure(QStringLiteral("minimap.json : ") +
                  (error.error ? error.errorString() : QStringLiteral("objet attendu")));
  QJsonObject o = doc.object();
  QStringList keys = o.keys();
  // QJsonObject returns its keys sorted, so their places in the raw text restore the order of the
  // file.
  std::stable_sort(keys.begin(), keys.end(), [&](const QString& a, const QString& b) {
    return raw.indexOf(str(a)) < raw.indexOf(str(b));
  });
  // An "img" already there keeps its place and only its value changes; otherwise it goes last.
  if (!o.contains(QStringLiteral("img")))
    keys << QStringLiteral("img");
  o.insert(QStringLiteral("img"), QStringLiteral("minimap.png"));
  return object(o, keys);
}

}  // namespace

// Returned by reference so that the template and assets can be taken from another folder; the
// default lies in the Qt resources.
QString& Visite360Page::assetFolder()
{
  static QString folder = QStringLiteral(":/assets/visite");
  return folder;
}

// Takes w, x, y, z and does not normalise, so the quaternion must have unit length. About (0.7071,
// 0, 0, 0.7071), a quarter turn around z, sends (1, 0, 0) to (0, 1, 0).
Visite360Page::Mat3 Visite360Page::quatR(const std::array<double, 4>& q)
{
  const auto [w, x, y, z] = q;
  return {{{1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)},
           {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)},
           {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)}}};
}

// From the node's axes to the world's.
Visite360Page::Vec3 Visite360Page::mul(const Mat3& r, const Vec3& v)
{
  Vec3 out{};
  for (int i = 0; i < 3; ++i)
    out[i] = r[i][0] * v[0] + r[i][1] * v[1] + r[i][2] * v[2];
  return out;
}

// Multiplies by the transpose, which for a rotation is the inverse: from the world's axes to the
// node's.
Visite360Page::Vec3 Visite360Page::mulT(const Mat3& r, const Vec3& v)
{
  Vec3 out{};
  for (int i = 0; i < 3; ++i)
    out[i] = r[0][i] * v[0] + r[1][i] * v[1] + r[2][i] * v[2];
  return out;
}

double Visite360Page::a6(double v) { return rounded(v, 6); }

// The JSON sits inside a script element, where "</script>" in a text would end it early. The two
// line separators are escaped as well, since older JavaScript takes them for line ends within a
// string. The escapes read back as the same characters.
QByteArray Visite360Page::scriptSafe(QByteArray json)
{
  json.replace("<", "\\u003c");
  json.replace("\xE2\x80\xA8", "\\u2028");
  json.replace("\xE2\x80\xA9", "\\u2029");
  return json;
}

// Everything is read and checked before the first write, so bad input leaves an existing page
// untouched.
void Visite360Page::ecrire(const QString& folder)
{
  const QString nodesPath = folder + QStringLiteral("/nodes.json");
  if (!QFileInfo::exists(nodesPath))
    throw failure(QStringLiteral("nodes_manquant"));
  QJsonParseError error;
  const QJsonDocument doc = QJsonDocument::fromJson(readFile(nodesPath), &error);
  if (!doc.isObject())
    throw failure(QStringLiteral("nodes.json : ") +
                  (error.error ? error.errorString() : QStringLiteral("objet attendu")));
  const QJsonObject root = doc.object();
  const QJsonValue nodesValue = root.value(QStringLiteral("nodes"));
  // A missing "nodes" passes here and is reported below as an empty tour; null or another type is
  // invalid.
  if (!nodesValue.isArray() && !nodesValue.isUndefined())
    throw failure(QStringLiteral("nodes.json : nodes invalide"));
  const QJsonArray nodes = nodesValue.toArray();
  if (nodes.isEmpty())
    throw failure(QStringLiteral("aucun_panorama"));
  const QJsonValue trajectoryValue = root.value(QStringLiteral("trajectory"));
  if (!trajectoryValue.isArray() && !trajectoryValue.isUndefined() && !trajectoryValue.isNull())
    throw failure(QStringLiteral("nodes.json : trajectory invalide"));

  const std::vector<Node> kept = select(nodes);
  QByteArray scenes, mapNodes;
  for (size_t i = 0; i < kept.size(); ++i) {
    // Ids number the kept nodes, not those of the file: five nodes of which three are kept give n0
    // to n2. Scenes and map nodes share them.
    const QByteArray id = "\"n" + QByteArray::number(qulonglong(i)) + "\":";
    scenes += (i ? "," : "") + id + scene(kept, i);
    mapNodes += (i ? "," : "") + id + pair(kept[i].p[0], kept[i].p[1], 2);
  }
  const QByteArray config =
      "{\"default\":{\"firstScene\":\"n0\",\"sceneFadeDuration\":600,\"autoLoad\":true,\"showControls\":true,"
      "\"compass\":false,\"keyboardZoom\":false},\"scenes\":{" +
      scenes + "}}";

  QByteArray traj;
  for (const QJsonValue& point : trajectoryValue.toArray()) {
    const QJsonArray xy = point.toArray();
    // Only the first two coordinates are used; a point with fewer, or one that is no array,
    // raises.
    traj += (traj.isEmpty() ? "" : ",") + pair(numberAt(xy, 0, "trajectory"), numberAt(xy, 1, "trajectory"), 2);
  }
  const QByteArray bg = background(folder);
  const QByteArray minimap = "{\"bg\":" + bg + ",\"traj\":[" + traj + "],\"nodes\":{" + mapNodes + "}}";

  const QByteArray page = readFile(assetFolder() + QStringLiteral("/index_template.html"));
  // The last value becomes the map canvas's width, larger when there is a background picture.
  writeFile(folder + QStringLiteral("/index.html"),
            fill(page, scriptSafe(config), scriptSafe(minimap), bg == "null" ? "230" : "340"));
  copyAssets(folder);
}

// Nothing escapes from here, so a page that cannot be refreshed does not keep servir from serving
// it as it is.
void Visite360Page::rafraichir(const QString& folder) noexcept
{
  try {
    const QString index = folder + QStringLiteral("/index.html");
    if (!QFileInfo::exists(index))
      return;
    const QByteArray current = readFile(index);
    std::optional<QByteArray> config, minimap;
    for (QByteArray line : current.split('\n')) {
      // The data must each stand on one line of the page, ending in a semicolon; a carriage return
      // before the line feed is tolerated.
      if (line.endsWith('\r'))
        line.chop(1);
      if (!line.endsWith(';'))
        continue;
      // The prefix has 12 characters and the semicolon is one more: "const CFG = {};" has 15, and
      // the 2 from position 12 on are "{}".
      if (!config && line.startsWith("const CFG = ") && line.size() >= 13)
        config = line.mid(12, line.size() - 13);
      else if (!minimap && line.startsWith("const MAP = ") && line.size() >= 13)
        minimap = line.mid(12, line.size() - 13);
    }
    static const QRegularExpression canvas(QStringLiteral("<canvas id=\"map\" width=\"([0-9]+)\""));
    const auto size = canvas.match(QString::fromUtf8(current));
    // A page without one of these pieces is not recognised as ours and is left alone, its assets
    // included.
    if (!config || !minimap || !size.hasMatch() || !current.contains("pannellum.js"))
      return;
    const QByteArray page = readFile(assetFolder() + QStringLiteral("/index_template.html"));
    // The two texts go back in as they were; ecrire escaped them when it wrote the page.
    const QByteArray updated = fill(page, *config, *minimap, size.captured(1).toUtf8());
    // An unchanged page is not rewritten and keeps its modification time; the assets are copied
    // either way.
    if (updated != current)
      writeFile(index, updated);
    copyAssets(folder);
  } catch (...) {
  }
}

}  // namespace quarlis::app
