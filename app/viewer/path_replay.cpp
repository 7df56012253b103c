/*
 * Turns a recorded trajectory into positions, headings and a follow point at any replay time.
 * Samples are sorted and checked before the private constructor builds its prefix sums, so the
 * lookups can rely on at least two samples in time order. Queries first clamp the replay time with
 * trajectoryTime, then find their samples with indexAvant. capA remembers the last heading it
 * found, so its fallback depends on earlier calls; its result can be handed to oeilA. The search
 * for a trajectory file on disk stands apart from the class.
 */
#include "app/viewer/path_replay.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>

namespace quarlis::app {

std::optional<PathReplay> PathReplay::fromText(const QString& text) { return fromPoses(parseTumTrajectory(text)); }

std::optional<PathReplay> PathReplay::fromPoses(std::vector<TumPose> poses)
{
  if (poses.size() < 2)
    return std::nullopt;
  // Stable, so samples sharing a time keep their input order.
  std::stable_sort(poses.begin(), poses.end(), [](const TumPose& a, const TumPose& b) { return a.t < b.t; });
  if (poses.back().t - poses.front().t < 1)
    return std::nullopt;
  return PathReplay(std::move(poses));
}

PathReplay::PathReplay(std::vector<TumPose> poses) : m_poses(std::move(poses))
{
  const size_t n = m_poses.size();
  // Entry i holds the sum of the first i samples. The leading 0 lets samples e to k - 1 be summed
  // as m_cx[k] - m_cx[e], even for e = 0.
  m_cx.assign(n + 1, 0);
  m_cy.assign(n + 1, 0);
  m_cz.assign(n + 1, 0);
  for (size_t i = 0; i < n; ++i) {
    m_cx[i + 1] = m_cx[i] + m_poses[i].x;
    m_cy[i + 1] = m_cy[i] + m_poses[i].y;
    m_cz[i + 1] = m_cz[i] + m_poses[i].z;
  }
}

double PathReplay::trajectoryTime(double x) const
{
  // NaN goes to the start, like any time before it.
  const double clamped = std::isnan(x) ? 0 : std::clamp(x, 0.0, duree());
  return t0() + clamped;
}

size_t PathReplay::indexAvant(double t) const
{
  const size_t n = m_poses.size();
  if (t <= m_poses.front().t)
    return 0;
  if (t >= m_poses.back().t)
    return n - 1;
  size_t lo = 0, hi = n - 1;
  // Holds throughout: the sample at lo is at or before t and the one at hi is after it.
  while (hi - lo > 1) {
    const size_t mid = (lo + hi) / 2;
    if (t < m_poses[mid].t)
      hi = mid;
    else
      lo = mid;
  }
  return lo;
}

PathReplay::Point PathReplay::positionBruteA(double x) const
{
  const double t = trajectoryTime(x);
  const size_t i = indexAvant(t);
  const size_t j = std::min(i + 1, m_poses.size() - 1);
  const TumPose &a = m_poses[i], &b = m_poses[j];
  const double span = b.t - a.t;
  const double f = span > 0 ? std::clamp((t - a.t) / span, 0.0, 1.0) : 0.0;
  return {a.x + f * (b.x - a.x), a.y + f * (b.y - a.y), a.z + f * (b.z - a.z)};
}

PathReplay::Point PathReplay::positionA(double x) const
{
  const double t = trajectoryTime(x);
  const double low = t - 1, high = t + 1;
  // The window is e up to but not including k, with both ends of the two seconds counted in. For
  // samples at 100, 100.5, 101, 102, 103 and 104 and t = 102, e is 2 and k is 5: the mean of 101
  // to 103.
  size_t e = indexAvant(low);
  if (m_poses[e].t < low)
    ++e;
  const size_t k = std::min(indexAvant(high) + 1, m_poses.size());
  if (k < e + 2)
    return positionBruteA(x);
  const double count = double(k - e);
  return {(m_cx[k] - m_cx[e]) / count, (m_cy[k] - m_cy[e]) / count, (m_cz[k] - m_cz[e]) / count};
}

std::optional<PathReplay::Heading> PathReplay::unit(double a, double b)
{
  const double length = std::hypot(a, b);
  // Written as a negation so that a NaN length is refused too.
  if (!(length >= 1e-9))
    return std::nullopt;
  return Heading{a / length, b / length};
}

PathReplay::Heading PathReplay::capA(double x)
{
  const Point p = positionA(x);
  const size_t i = indexAvant(trajectoryTime(x));
  auto found = [&](double dx, double dy) {
    if (const auto u = unit(dx, dy))
      m_dernierCap = *u;
    return m_dernierCap;
  };
  // Back along the path to where the operator was 2 m ago; the sample 0 is
  // left to the look ahead.
  for (size_t k = i; k >= 1; --k) {
    // From the old sample to here, while the look ahead subtracts the other way round; both point
    // along the walk. Height is ignored.
    const double dx = p[0] - m_poses[k].x, dy = p[1] - m_poses[k].y;
    if (dx * dx + dy * dy >= 4)
      return found(dx, dy);
  }
  // At the start of the walk: ahead to the first sample 2 m on.
  for (size_t k = i + 1; k < m_poses.size(); ++k) {
    const double dx = m_poses[k].x - p[0], dy = m_poses[k].y - p[1];
    if (dx * dx + dy * dy >= 4)
      return found(dx, dy);
  }
  return m_dernierCap;
}

PathReplay::Point PathReplay::oeilA(const Heading& cap, double x) const
{
  const Point p = positionA(x);
  return {p[0] - 1.2 * cap[0], p[1] - 1.2 * cap[1], p[2] + 0.6};
}

std::optional<QString> trajectoryFileFor(const QString& cloudPath)
{
  // Matches only a dot in the last path component: "scan.v2.ply" becomes "scan.v2", and a dot in a
  // folder name stays.
  static const QRegularExpression extension(QStringLiteral("\\.[^./\\\\]+$"));
  QString base = cloudPath;
  base.remove(extension);
  const QString own = base + QStringLiteral(".trajectory.txt");
  if (QFileInfo(own).isFile())
    return own;
  const QDir folder = QFileInfo(cloudPath).absoluteDir();
  if (!folder.exists())
    return std::nullopt;
  QFileInfoList found;
  for (const QFileInfo& entry : folder.entryInfoList(QDir::Files | QDir::Hidden))
    if (entry.isFile() && entry.fileName().endsWith(QLatin1String(".trajectory.txt")))
      found.push_back(entry);
  if (found.isEmpty())
    return std::nullopt;
  std::stable_sort(found.begin(), found.end(),
                   [](const QFileInfo& a, const QFileInfo& b) { return a.lastModified() > b.lastModified(); });
  return found.front().absoluteFilePath();
}

}  // namespace quarlis::app
