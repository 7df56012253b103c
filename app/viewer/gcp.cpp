/*
 * Turns text files into ground control points and writes their fit as CSV. Points come from a
 * surveyed list, which gives targets but no cloud position, or from the scanner's marks, which
 * give a cloud position but no target. For marks, the times and the trajectory are parsed
 * separately, then each time is looked up on the poses, which must already be sorted. Nothing but
 * fixed patterns is kept between calls, and unreadable input shortens or empties a result instead
 * of raising an error.
 */
#include "app/viewer/gcp.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>

#include "engine/core/common/numfmt.h"

namespace quarlis::app {

namespace {

// Splits on line feeds and drops one trailing carriage return, so Unix and Windows files give the
// same lines.
QStringList lines(const QString& text)
{
  QStringList out = text.split('\n');
  for (QString& l : out)
    if (l.endsWith('\r'))
      l.chop(1);
  return out;
}

std::optional<double> number(const QString& text)
{
  return talvex::parseDouble(text.toStdString());
}

const QRegularExpression& blanks()
{
  static const QRegularExpression re(QStringLiteral("\\s+"));
  return re;
}

QString fixed(double v, int decimals)
{
  return QString::fromStdString(talvex::formatFixed(v, decimals));
}

// A CSV field taken from outside: quoted when it holds the separator, a
// quote or a line break; a leading formula character shown as text.
QString csvField(const QString& raw)
{
  QString f = raw;
  static const QString formulaStarts = QStringLiteral("=+-@\t\r");
  // The apostrophe goes in before the quoting below, so it ends up inside the quotes: =a;b becomes
  // "'=a;b".
  if (!f.isEmpty() && formulaStarts.contains(f[0]))
    f.prepend('\'');
  if (f.contains(';') || f.contains('"') || f.contains('\n') || f.contains('\r'))
    f = '"' + QString(f).replace('"', QStringLiteral("\"\"")) + '"';
  return f;
}

QString target(double v)
{
  if (std::isnan(v))
    return QStringLiteral("NaN");
  if (std::isinf(v))
    return QString::fromStdString(talvex::formatShortest(v));
  return fixed(v, 4);
}

}  // namespace

// Works in two passes: up to 30 leading lines vote for a separator, then the whole text is read
// with it. With no vote at all, fields are split at white space.
GcpParse parseGcpFile(const QString& text)
{
  const QStringList all = lines(text);
  const QString separators[] = {";", ",", "\t", "|"};
  int best = -1, bestCount = 0;
  for (int s = 0; s < 4; ++s) {
    int count = 0;
    for (int i = 0; i < std::min<qsizetype>(30, all.size()); ++i) {
      const QString l = all[i].trimmed();
      if (l.isEmpty())
        continue;
      const qsizetype parts = l.split(separators[s]).size();
      if (parts == 3 || parts == 4)
        ++count;
    }
    // The strict comparison lets the earlier separator win a tie. P1;1,5;2,5;3,5 gives four parts
    // at semicolons and also at commas, and the semicolon is kept because it is tried first.
    if (count > bestCount) {
      best = s;
      bestCount = count;
    }
  }
  static const QRegularExpression commaDecimal(QStringLiteral("\\d,\\d"));
  // Index 1 is the comma. Once it separates fields it cannot also be a decimal mark.
  const bool decimalComma = best != 1 && commaDecimal.match(text).hasMatch();

  GcpParse out;
  int content = 0, unnamed = 0;
  for (const QString& raw : all) {
    const QString l = raw.trimmed();
    if (l.isEmpty() || l.startsWith('#') || l.startsWith(QStringLiteral("//")))
      continue;
    QStringList fields = best < 0 ? l.split(blanks(), Qt::SkipEmptyParts) : l.split(separators[best]);
    for (QString& f : fields)
      f = f.trimmed();
    // Empty fields go before the count is taken, so 1;2;3; still reads as three coordinates.
    fields.removeAll(QString());
    ++content;
    if (fields.size() < 3) {
      out.skipped << l;
      continue;
    }
    // Three fields are bare coordinates. With four or more, the first is the name and anything
    // after the fourth is ignored.
    const int first = fields.size() == 3 ? 0 : 1;
    std::optional<double> v[3];
    for (int k = 0; k < 3; ++k) {
      QString f = fields[first + k];
      // Blanks inside a field are taken as digit grouping: with a decimal comma, 1 234,5 becomes
      // 1234.5.
      f.remove(blanks());
      f.remove('"');
      if (decimalComma)
        f.replace(',', '.');
      v[k] = number(f);
    }
    if (v[0] && v[1] && v[2]) {
      Gcp p;
      p.name = first == 1 ? fields[0] : QString();
      // Only points without a name advance the counter, so the generated names run P1, P2, P3
      // without gaps.
      if (p.name.isEmpty())
        p.name = QStringLiteral("P") + QString::number(++unnamed);
      p.targetE = *v[0];
      p.targetN = *v[1];
      p.targetZ = *v[2];
      out.points.push_back(p);
    } else if (!(content == 1 && out.points.empty())) {
      // A first content line with enough fields but no readable coordinates is taken for column
      // headings and is not reported; later ones are.
      out.skipped << l;
    }
  }
  return out;
}

std::vector<double> parseControlPointTimes(const QString& text)
{
  std::vector<double> out;
  // The comparison with zero also drops NaN, for which it is false.
  for (const QString& l : lines(text))
    if (const auto v = number(l.trimmed()); v && *v > 0)
      out.push_back(*v);
  return out;
}

std::vector<TumPose> parseTumTrajectory(const QString& text)
{
  std::vector<TumPose> out;
  for (const QString& raw : lines(text)) {
    const QString l = raw.trimmed();
    if (l.isEmpty() || l.startsWith('#'))
      continue;
    const QStringList f = l.split(blanks(), Qt::SkipEmptyParts);
    if (f.size() < 4)
      continue;
    const auto t = number(f[0]), x = number(f[1]), y = number(f[2]), z = number(f[3]);
    // "nan" and "inf" read as numbers; one of them would spread through
    // every position computed from the poses.
    if (t && x && y && z && std::isfinite(*t) && std::isfinite(*x) && std::isfinite(*y) && std::isfinite(*z))
      out.push_back({*t, *x, *y, *z});
  }
  // The lookup by time relies on this order. Poses with equal times stay in file order.
  std::stable_sort(out.begin(), out.end(), [](const TumPose& a, const TumPose& b) { return a.t < b.t; });
  return out;
}

// Needs poses sorted by time. The ends are settled first, so the search below runs only for a time
// strictly between the first and last pose, which means there are at least two.
std::optional<Xyz> trajectoryPositionAt(const std::vector<TumPose>& poses, double time)
{
  if (poses.empty() || time < poses.front().t - 0.5 || time > poses.back().t + 0.5)
    return std::nullopt;
  const auto at = [](const TumPose& p) { return Xyz{p.x, p.y, p.z}; };
  if (time <= poses.front().t)
    return at(poses.front());
  if (time >= poses.back().t)
    return at(poses.back());
  size_t lo = 0, hi = poses.size() - 1;
  // Keeps poses[lo].t <= time < poses[hi].t while halving the gap, until the two poses are
  // neighbours.
  while (hi - lo > 1) {
    const size_t mid = (lo + hi) / 2;
    if (time < poses[mid].t)
      hi = mid;
    else
      lo = mid;
  }
  const TumPose &a = poses[lo], &b = poses[hi];
  // The fraction of the way from a to b: for poses at 10 s and 12 s, a time of 10.5 s gives 0.25,
  // so x going from 4 to 8 yields 5. Poses closer than a nanosecond count as one, which avoids
  // dividing by almost nothing.
  const double f = std::fabs(b.t - a.t) >= 1e-9 ? (time - a.t) / (b.t - a.t) : 0;
  return Xyz{a.x + (b.x - a.x) * f, a.y + (b.y - a.y) * f, a.z + (b.z - a.z) * f};
}

std::vector<Gcp> gcpsFromScannerMarks(const std::vector<double>& times, const std::vector<TumPose>& poses,
                                      double poleHeight)
{
  std::vector<Gcp> out;
  for (size_t i = 0; i < times.size(); ++i) {
    const auto p = trajectoryPositionAt(poses, times[i]);
    if (!p)
      continue;
    Gcp g;
    // The number is the mark's place in the file, not in the result. If the second of three marks
    // is off the trajectory, the points are CP1 and CP3.
    g.name = QStringLiteral("CP") + QString::number(i + 1);
    g.cloudPoint = Xyz{(*p)[0], (*p)[1], (*p)[2] - poleHeight};
    out.push_back(g);
  }
  return out;
}

GcpScannerFiles gcpScannerFiles(const QString& cloudPath)
{
  GcpScannerFiles out;
  const QFileInfo cloud(cloudPath);
  QDir dir = cloud.absoluteDir();
  // Four rounds cover the cloud's folder and three parents, and the nearest marks file wins.
  for (int i = 0; i < 4; ++i) {
    const QString marks = dir.filePath(QStringLiteral("controlpoint.txt"));
    if (QFileInfo(marks).isFile()) {
      out.marks = marks;
      break;
    }
    if (dir.isRoot() || !dir.cdUp())
      break;
  }
  // The cloud's own trajectory first, else the first by name.
  const QDir own = cloud.absoluteDir();
  // Only the last extension is removed: site.v2.laz looks for site.v2.trajectory.txt.
  const QString sibling = cloud.completeBaseName() + QStringLiteral(".trajectory.txt");
  if (QFileInfo(own.filePath(sibling)).isFile()) {
    out.trajectory = own.filePath(sibling);
  } else {
    const QStringList found = own.entryList({QStringLiteral("*.trajectory.txt")}, QDir::Files, QDir::Name);
    if (!found.isEmpty())
      out.trajectory = own.filePath(found.front());
  }
  return out;
}

int gcpScannerMarks(const QString& cloudPath)
{
  const GcpScannerFiles f = gcpScannerFiles(cloudPath);
  if (!f.marks || !f.trajectory)
    return 0;
  QFile marks(*f.marks), trajectory(*f.trajectory);
  if (!marks.open(QIODevice::ReadOnly) || !trajectory.open(QIODevice::ReadOnly))
    return 0;
  // The count comes from the marks file alone; the trajectory only has to open.
  return int(parseControlPointTimes(QString::fromUtf8(marks.readAll())).size());
}

int gcpMinimumFitPoints(GcpModel model)
{
  return model == GcpModel::yaw ? 2 : 3;
}

QString gcpModelName(GcpModel model)
{
  switch (model) {
    case GcpModel::rigid:
      return QStringLiteral("rigid");
    case GcpModel::similarity:
      return QStringLiteral("similarity");
    default:
      return QStringLiteral("yaw");
  }
}

QString gcpReportCsv(const GcpReport& r, const QDateTime& now)
{
  int fitPoints = 0;
  for (const Gcp& g : r.gcps)
    fitPoints += g.usableForFit() ? 1 : 0;
  QString s;
  s += QStringLiteral("# Ground control point fitting report (Quarlis)\n");
  s += QStringLiteral("# Cloud;") + csvField(r.cloudName) + '\n';
  s += QStringLiteral("# Date;") + now.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) + '\n';
  s += QStringLiteral("# Model;") + gcpModelName(r.model) + '\n';
  if (r.epsg && *r.epsg > 0)
    s += QStringLiteral("# EPSG;") + QString::number(*r.epsg) + '\n';
  s += QStringLiteral("# Control points;") + QString::number(fitPoints) + '\n';
  s += QStringLiteral("# RMS control 3D;") + fixed(r.rmsFit, 4) + '\n';
  s += QStringLiteral("# Check points;") + QString::number(r.checkCount) + '\n';
  // Left empty without check points, so that a zero is not read as a perfect result.
  s += QStringLiteral("# RMS check 3D;") + (r.checkCount >= 1 ? fixed(r.rmsCheck, 4) : QString()) + '\n';
  s += QStringLiteral("# Yaw deg;") + fixed(r.yawDeg, 6) + '\n';
  s += QStringLiteral("# Roll deg;") + fixed(r.rollDeg, 6) + '\n';
  s += QStringLiteral("# Pitch deg;") + fixed(r.pitchDeg, 6) + '\n';
  s += QStringLiteral("# Scale;") + fixed(r.scale, 9) + '\n';
  s += QStringLiteral("Name;Role;E_target;N_target;Z_target;dE;dN;dZ;error_3D\n");
  // Points without a cloud position get no row.
  for (const Gcp& g : r.gcps) {
    if (!g.cloudPoint)
      continue;
    QStringList f;
    f << csvField(g.name) << (g.role == GcpRole::check ? QStringLiteral("check") : QStringLiteral("control"))
      << target(g.targetE) << target(g.targetN) << target(g.targetZ);
    if (g.residual) {
      const Xyz& d = *g.residual;
      f << fixed(d[0], 4) << fixed(d[1], 4) << fixed(d[2], 4)
        << fixed(std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]), 4);
    } else {
      // Four empty fields keep the row at the nine columns of the heading when the point has no
      // residual.
      f << QString() << QString() << QString() << QString();
    }
    s += f.join(';') + '\n';
  }
  return s;
}

}  // namespace quarlis::app
