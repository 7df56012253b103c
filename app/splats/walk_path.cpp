/*
 * Reads a path file or a COLMAP image list as points and writes them as compact JSON. walkPathJson
 * is the outer step: an existing path file settles the answer, even a bad one, and
 * walkPathFromPoses is asked only when there is none. That function takes its list from
 * findPosesFile, turns each pose into a camera centre and groups the centres by frame number.
 * walkPathLines goes the other way, from the JSON to plain text, and relies on the exact form
 * toJson writes.
 */
#include "app/splats/walk_path.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <array>
#include <cmath>
#include <map>
#include <vector>

namespace quarlis::app {

namespace {

using Point = std::array<double, 3>;

QString baseOf(const QString& path)
{
  return path.endsWith(QLatin1String(".ply"), Qt::CaseInsensitive) ? path.left(path.size() - 4) : path;
}

QByteArray toJson(const std::vector<Point>& points)
{
  QByteArray out = "[";
  for (size_t i = 0; i < points.size(); ++i) {
    if (i)
      out += ',';
    out += '[' + QByteArray::number(points[i][0], 'f', 3) + ',' + QByteArray::number(points[i][1], 'f', 3) + ',' +
           QByteArray::number(points[i][2], 'f', 3) + ']';
  }
  return out + ']';
}

std::optional<double> number(const QByteArray& word)
{
  bool ok = false;
  const double v = word.toDouble(&ok);  // C locale
  return ok && std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
}

}  // namespace

std::optional<QString> findPosesFile(const QString& splatPath)
{
  const QFileInfo splat(splatPath);
  const QDir d = splat.absoluteDir();
  const auto inFolder = [](const QString& folder) {
    return QStringList{folder + QStringLiteral("/poses/images.txt"), folder + QStringLiteral("/images.txt"),
                       folder + QStringLiteral("/sparse/0/images.txt")};
  };
  QStringList candidates = inFolder(d.path());
  QStringList folders = d.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::NoSort);
  // A local splat's poses stay with the dataset it was trained from.
  static const QRegularExpression local(QStringLiteral("^(.*)_local_splat\\.ply$"), QRegularExpression::CaseInsensitiveOption);
  // Both leads are moved to the front in turn, so the last one moved wins: for
  // scan_local_splat.ply the order becomes scan_colmap, scan, then the rest. The removeAll test
  // keeps a lead that is no sub-folder out of the list.
  if (const auto m = local.match(splat.fileName()); m.hasMatch()) {
    for (const QString& lead : {m.captured(1), m.captured(1) + QStringLiteral("_colmap")}) {
      if (folders.removeAll(lead) > 0)
        folders.prepend(lead);
    }
  }
  for (const QString& e : folders)
    candidates << inFolder(d.filePath(e));
  candidates << QFileInfo(d.path()).dir().filePath(QStringLiteral("poses/images.txt"));
  QStringList tried;
  for (const QString& c : candidates) {
    // The same path can come up twice: D/poses/images.txt is tried for D itself and again for a
    // sub-folder named poses.
    if (tried.contains(c))
      continue;
    tried << c;
    if (QFileInfo(c).isFile())
      return c;
  }
  return std::nullopt;
}

std::optional<QByteArray> walkPathFromPoses(const QString& splatPath)
{
  const auto file = findPosesFile(splatPath);
  if (!file)
    return std::nullopt;
  QFile f(*file);
  if (!f.open(QIODevice::ReadOnly))
    return std::nullopt;
  struct Record {
    QByteArray name;
    Point centre;
  };
  std::vector<Record> records;
  bool pointsLine = false;  // each image line is followed by its 2-D points line
  for (const QByteArray& raw : f.readAll().split('\n')) {
    const QByteArray line = raw.trimmed();
    if (line.startsWith('#'))
      continue;
    // This skip comes before the test for an empty line, since an empty points line has to use up
    // the flag; otherwise the next image line would be lost.
    if (pointsLine) {
      pointsLine = false;
      continue;
    }
    const QList<QByteArray> words = line.simplified().split(' ');
    if (line.isEmpty() || words.size() < 10)
      continue;
    double v[7];
    bool ok = true;
    for (int i = 0; i < 7 && ok; ++i) {
      const auto n = number(words[i + 1]);
      ok = n.has_value();
      v[i] = n.value_or(0);
    }
    if (!ok)
      continue;
    pointsLine = true;
    const double w = v[0], x = v[1], y = v[2], z = v[3];
    const double r[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)},
                            {2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)},
                            {2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)}};
    // R turns world axes into camera axes, so coordinate i takes R's column i, which is the
    // product with the transpose. With w = 1 and x = y = z = 0, t = (1,2,3) gives (−1,−2,−3).
    Point c;
    for (int i = 0; i < 3; ++i)
      c[i] = -(r[0][i] * v[4] + r[1][i] * v[5] + r[2][i] * v[6]);
    records.push_back({words[9], c});
  }
  if (records.size() < 2)
    return std::nullopt;

  // The last run of digits in the name counts: cam2_f0001_b.jpg gives 0001, hence frame 1.
  static const QRegularExpression digits(QStringLiteral("(\\d+)(?!.*\\d)"));
  std::map<qulonglong, std::pair<Point, int>> frames;
  size_t withoutDigits = 0;
  for (const Record& rec : records) {
    const auto m = digits.match(QString::fromUtf8(rec.name));
    if (!m.hasMatch()) {
      ++withoutDigits;
      continue;
    }
    bool ok = false;
    const qulonglong frame = m.captured(1).toULongLong(&ok);
    if (!ok)
      return std::nullopt;
    // A new entry starts with zeros, so sum and n can be added to at once; the division waits
    // until the frame's views are all in.
    auto& [sum, n] = frames[frame];
    for (int i = 0; i < 3; ++i)
      sum[i] += rec.centre[i];
    ++n;
  }
  std::vector<Point> points;
  // The halving drops the remainder: of 5 names, 2 may lack digits but 3 may not. When grouping
  // holds, the names without digits are left out.
  if (frames.size() >= 2 && withoutDigits <= records.size() / 2) {
    for (const auto& [frame, acc] : frames)
      points.push_back({acc.first[0] / acc.second, acc.first[1] / acc.second, acc.first[2] / acc.second});
  } else {
    std::stable_sort(records.begin(), records.end(), [](const Record& a, const Record& b) { return a.name < b.name; });
    for (const Record& rec : records)
      points.push_back(rec.centre);
  }
  return toJson(points);
}

std::optional<QByteArray> walkPathJson(const QString& splatPath)
{
  QFile text(baseOf(splatPath) + QStringLiteral(".path.txt"));
  if (!text.exists())
    return walkPathFromPoses(splatPath);
  if (!text.open(QIODevice::ReadOnly))
    return std::nullopt;
  std::vector<Point> points;
  for (const QByteArray& line : text.readAll().split('\n')) {
    const QList<QByteArray> words = line.simplified().split(' ');
    if (words.size() < 3)
      continue;
    const auto x = number(words[0]), y = number(words[1]), z = number(words[2]);
    if (x && y && z)
      points.push_back({*x, *y, *z});
  }
  return points.size() < 2 ? std::nullopt : std::optional<QByteArray>(toJson(points));
}

QByteArray walkPathLines(const QByteArray& json)
{
  QByteArray inner = json;
  if (inner.startsWith("[["))
    inner = inner.mid(2);
  if (inner.endsWith("]]"))
    inner.chop(2);
  QByteArray out;
  for (QByteArray piece : inner.replace("],[", "\n").split('\n')) {
    piece.replace('[', "").replace(']', "").replace(',', ' ');
    out += (out.isEmpty() ? "" : "\n") + piece;
  }
  return out;
}

}  // namespace quarlis::app
