#include "app/viewer/trace_mask.h"

#include <QtConcurrent/QtConcurrent>

#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <unordered_map>

namespace quarlis::app {

namespace {

constexpr double kCell = 0.7;
constexpr double kRadius2 = kCell * kCell;
constexpr double kAbove = 0.9, kBelow = 2.5;
constexpr double kFloorPair = 0.3, kAboveFloor = 0.12;
constexpr double kInf = std::numeric_limits<double>::infinity();

// Far beyond any cloud: the neighbouring cells' indices stay well inside 64 bits.
std::optional<int64_t> cellOf(double v)
{
  const double q = std::floor(v / kCell);
  if (!std::isfinite(q) || std::abs(q) > 4e18)
    return std::nullopt;
  return int64_t(q);
}

// The path's samples by cell key, each list in ascending sample order.
class TraceGrid {
 public:
  explicit TraceGrid(const std::vector<double>& path) : m_path(path)
  {
    const size_t m = path.size() / 3;
    for (size_t o = 0; o < m; ++o) {
      const auto cx = cellOf(path[3 * o]), cy = cellOf(path[3 * o + 1]);
      // A sample without a finite place is near no point.
      if (cx && cy && std::isfinite(path[3 * o + 2]))
        m_cells[traceCellKey(*cx, *cy)].push_back(uint32_t(o));
    }
  }

  // The distinct lists of the nine cells around (x, y), in the cell order;
  // false when the position has no cell. Consecutive points of a cloud
  // mostly share their cell, so the last answer is kept.
  bool around(double x, double y, std::array<const std::vector<uint32_t>*, 9>& lists, int& n)
  {
    const auto cx = cellOf(x), cy = cellOf(y);
    if (!cx || !cy)
      return false;
    if (m_lastValid && *cx == m_lastX && *cy == m_lastY) {
      lists = m_lastLists;
      n = m_lastN;
      return true;
    }
    n = 0;
    std::array<int64_t, 9> keys{};
    int seen = 0;
    for (int64_t ix = *cx - 1; ix <= *cx + 1; ++ix)
      for (int64_t iy = *cy - 1; iy <= *cy + 1; ++iy) {
        const int64_t key = traceCellKey(ix, iy);
        // Colliding keys share one list: it is visited once.
        bool twice = false;
        for (int k = 0; k < seen; ++k)
          twice = twice || keys[k] == key;
        keys[seen++] = key;
        if (twice)
          continue;
        const auto it = m_cells.find(key);
        if (it != m_cells.end())
          lists[n++] = &it->second;
      }
    m_lastValid = true;
    m_lastX = *cx;
    m_lastY = *cy;
    m_lastLists = lists;
    m_lastN = n;
    return true;
  }

  bool near(uint32_t o, double x, double y, double z, double& d2) const
  {
    const double* s = &m_path[3 * size_t(o)];
    const double dx = x - s[0], dy = y - s[1];
    d2 = dx * dx + dy * dy;
    return d2 <= kRadius2 && z >= s[2] - kBelow && z <= s[2] + kAbove;
  }

 private:
  const std::vector<double>& m_path;
  std::unordered_map<int64_t, std::vector<uint32_t>> m_cells;
  bool m_lastValid = false;
  int64_t m_lastX = 0, m_lastY = 0;
  std::array<const std::vector<uint32_t>*, 9> m_lastLists{};
  int m_lastN = 0;
};

}  // namespace

int64_t traceCellKey(int64_t cellX, int64_t cellY)
{
  const uint64_t a = uint64_t(cellX) * 73856093u, b = uint64_t(cellY) * 19349663u;
  return int64_t(a ^ b);
}

std::vector<uint8_t> masqueTraceOperateur(const float* positions, int64_t count, const std::vector<double>& path,
                                          const uint8_t* base)
{
  const size_t n = size_t(std::max<int64_t>(count, 0));
  const size_t m = path.size() / 3;
  if (m == 0) {
    if (!base)
      return std::vector<uint8_t>(n, 1);
    return std::vector<uint8_t>(base, base + n);
  }
  if (m > std::numeric_limits<uint32_t>::max())
    throw std::length_error("trajectoire trop longue");
  TraceGrid grid(path);
  std::vector<double> lowest(m, kInf), second(m, kInf);
  std::vector<int32_t> nearest(n, -1);
  std::array<const std::vector<uint32_t>*, 9> lists{};
  int listCount = 0;

  for (size_t i = 0; i < n; ++i) {
    if (base && base[i] == 0)
      continue;
    const double x = positions[3 * i], y = positions[3 * i + 1], z = positions[3 * i + 2];
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z) || !grid.around(x, y, lists, listCount))
      continue;
    // The nearest sample and the floor statistics in one visit of the cells:
    // both walk the same lists in the same order.
    double best = kInf;
    int32_t found = -1;
    for (int k = 0; k < listCount; ++k)
      for (const uint32_t o : *lists[k]) {
        double d2 = 0;
        if (!grid.near(o, x, y, z, d2))
          continue;
        if (d2 < best) {
          best = d2;
          found = int32_t(o);
        }
        if (z < lowest[o]) {
          second[o] = lowest[o];
          lowest[o] = z;
        } else if (z < second[o]) {
          second[o] = z;
        }
      }
    nearest[i] = found;
  }

  std::vector<uint8_t> out(n, 1);
  for (size_t i = 0; i < n; ++i) {
    if (base && base[i] == 0) {
      out[i] = 0;
      continue;
    }
    const int32_t o = nearest[i];
    if (o < 0)
      continue;
    // Two lowest points close together are the floor; a lone low point
    // (a step's edge, a stray return) under a higher second is taken as it is.
    const double f = std::isfinite(second[o]) && second[o] - lowest[o] < kFloorPair ? second[o] : lowest[o];
    if (std::isfinite(f) && double(positions[3 * i + 2]) > f + kAboveFloor)
      out[i] = 0;
  }
  return out;
}

QFuture<std::vector<uint8_t>> masqueTraceOperateurEnIsolat(std::shared_ptr<const CloudData> cloud,
                                                           std::vector<double> path, std::vector<uint8_t> base)
{
  return QtConcurrent::run([cloud = std::move(cloud), path = std::move(path), base = std::move(base)] {
    const int64_t count = cloud ? cloud->count : 0;
    if (count > 0 && int64_t(cloud->positions.size()) < 3 * count)
      throw std::runtime_error("nuage incomplet");
    if (!base.empty() && int64_t(base.size()) < count)
      throw std::runtime_error("masque de base trop court");
    return masqueTraceOperateur(count > 0 ? cloud->positions.data() : nullptr, count, path,
                                base.empty() ? nullptr : base.data());
  });
}

std::vector<double> tracePathSamples(const PathReplay& replay)
{
  const double duree = replay.duree();
  const int64_t d = int64_t(std::ceil(duree / 0.1));
  std::vector<double> out;
  out.reserve(size_t(3 * (d + 1)));
  for (int64_t k = 0; k <= d; ++k) {
    const PathReplay::Point p = replay.positionBruteA(std::min(double(k) * 0.1, duree));
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

}  // namespace quarlis::app
