#include "app/viewer/trace_mask.h"

#include <QtConcurrent/QtConcurrent>

#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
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
std::optional<int64_t> traceCell(double v)
{
  const double q = std::floor(v / kCell);
  if (!std::isfinite(q) || std::abs(q) > 4e18)
    return std::nullopt;
  return int64_t(q);
}

// The path's samples by cell, each list in ascending sample order: a dense
// table over the path's cells when it is small enough (every walk), else
// lists by cell key (cells whose keys collide share a list, which the
// distance tests make harmless).
class TraceGrid {
 public:
  using List = std::span<const uint32_t>;

  explicit TraceGrid(const std::vector<double>& path) : m_path(path)
  {
    const size_t m = path.size() / 3;
    std::vector<std::array<int64_t, 2>> cells(m);
    std::vector<uint32_t> placed;
    for (size_t o = 0; o < m; ++o) {
      const auto cx = traceCell(path[3 * o]), cy = traceCell(path[3 * o + 1]);
      // A sample without a finite place is near no point.
      if (!cx || !cy || !std::isfinite(path[3 * o + 2]))
        continue;
      cells[o] = {*cx, *cy};
      placed.push_back(uint32_t(o));
      if (placed.size() == 1) {
        m_x0 = m_x1 = *cx;
        m_y0 = m_y1 = *cy;
      }
      m_x0 = std::min(m_x0, *cx), m_x1 = std::max(m_x1, *cx);
      m_y0 = std::min(m_y0, *cy), m_y1 = std::max(m_y1, *cy);
    }
    if (placed.empty())
      return;
    // 4 Mi cells at most (16 MiB): a walk of over a square kilometre is hashed.
    const int64_t spanX = m_x1 - m_x0 + 1, spanY = m_y1 - m_y0 + 1;
    m_dense = spanX <= (int64_t(1) << 22) && spanY <= (int64_t(1) << 22) && spanX * spanY <= (int64_t(1) << 22);
    if (m_dense) {
      m_width = m_x1 - m_x0 + 1;
      m_start.assign(size_t(m_width * (m_y1 - m_y0 + 1) + 1), 0);
      for (const uint32_t o : placed)
        ++m_start[cellIndex(cells[o][0], cells[o][1]) + 1];
      for (size_t i = 1; i < m_start.size(); ++i)
        m_start[i] += m_start[i - 1];
      m_samples.resize(placed.size());
      std::vector<uint32_t> next(m_start.begin(), m_start.end() - 1);
      for (const uint32_t o : placed)
        m_samples[next[cellIndex(cells[o][0], cells[o][1])]++] = o;
    } else {
      for (const uint32_t o : placed)
        m_cells[traceCellKey(cells[o][0], cells[o][1])].push_back(o);
    }
  }

  // The distinct lists of the nine cells around (x, y), in the cell order
  // (x outer, y inner); false when the position has no cell. Consecutive
  // points of a cloud often share their cell: the last answer is kept.
  bool around(double x, double y, std::array<List, 9>& lists, int& n)
  {
    const auto cx = traceCell(x), cy = traceCell(y);
    if (!cx || !cy)
      return false;
    if (m_lastValid && *cx == m_lastX && *cy == m_lastY) {
      lists = m_lastLists;
      n = m_lastN;
      return true;
    }
    n = 0;
    if (m_dense) {
      for (int64_t ix = *cx - 1; ix <= *cx + 1; ++ix)
        for (int64_t iy = *cy - 1; iy <= *cy + 1; ++iy) {
          if (ix < m_x0 || ix > m_x1 || iy < m_y0 || iy > m_y1)
            continue;
          const size_t c = cellIndex(ix, iy);
          if (m_start[c + 1] > m_start[c])
            lists[n++] = List(m_samples.data() + m_start[c], m_start[c + 1] - m_start[c]);
        }
    } else if (!m_cells.empty()) {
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
            lists[n++] = List(it->second);
        }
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
  size_t cellIndex(int64_t cx, int64_t cy) const { return size_t((cy - m_y0) * m_width + (cx - m_x0)); }

  const std::vector<double>& m_path;
  bool m_dense = false;
  int64_t m_x0 = 0, m_x1 = -1, m_y0 = 0, m_y1 = -1, m_width = 0;
  std::vector<uint32_t> m_start, m_samples;
  std::unordered_map<int64_t, std::vector<uint32_t>> m_cells;
  bool m_lastValid = false;
  int64_t m_lastX = 0, m_lastY = 0;
  std::array<List, 9> m_lastLists{};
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
  std::array<TraceGrid::List, 9> lists{};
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
      for (const uint32_t o : lists[k]) {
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
