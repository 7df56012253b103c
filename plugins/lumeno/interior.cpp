// The interior-only display: the ground cells the walker could see from the
// trail without looking through a wall, worked out in the background and
// published whole under `interiorLock`.
#include "plugins/lumeno/background_pool.h"
#include "plugins/lumeno/lumeno_engine.h"

#include "engine/core/common/atomic_file.h"
#include "engine/core/common/env.h"
#include "engine/core/common/numfmt.h"
#include "engine/core/common/parallel.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <new>
#include <type_traits>

namespace quarlis::lumeno {

namespace {

constexpr int64_t kSampleCap = 2000000;
constexpr float kSliceHeight = 0.1f;
constexpr int64_t kSlices = 128;
constexpr float kMaxCells = 1500;
constexpr float kReach = 20;  // metres a source sees
constexpr size_t kMaxCandidates = 24;
constexpr int64_t kTile = 16;  // cells a side of a visibility work unit

float dot(Float3 a, Float3 b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

Float3 cross(Float3 a, Float3 b)
{
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

bool finite(Float3 p) { return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]); }

// The index trunc(v) when it lies in [0, limit); the check is made in
// floating point so that nothing out of range (nor NaN) is converted.
std::optional<int64_t> indexBelow(float v, int64_t limit)
{
  if (!(v > -1.0f) || !(v < float(limit))) return std::nullopt;
  return int64_t(v);
}

// At most seven consecutive slices, clipped to 0 … 127; empty: mask 0.
struct SliceBand {
  int first = 0;
  uint32_t mask = 0;
};

SliceBand sliceBand(int64_t first, int64_t last)
{
  first = std::max<int64_t>(first, 0);
  last = std::min<int64_t>(last, kSlices - 1);
  if (first > last) return {};
  return {int(first), (uint32_t(1) << (last - first + 1)) - 1};
}

constexpr std::array<uint8_t, 128> kBitCount = [] {
  std::array<uint8_t, 128> t{};
  for (size_t i = 0; i < t.size(); ++i) t[i] = uint8_t(std::popcount(i));
  return t;
}();

// Slices 0–63 in `lo`, 64–127 in `hi`. Left uninitialised by default: the
// grid's millions of cells are cleared in parallel.
struct SliceSet {
  uint64_t lo, hi;
  bool any() const { return (lo | hi) != 0; }
  bool has(int64_t s) const { return s < 64 ? (lo >> s) & 1 : (hi >> (s - 64)) & 1; }
  // Safe beside other threads setting slices of the same cell.
  void setShared(int64_t s)
  {
    std::atomic_ref<uint64_t>(s < 64 ? lo : hi).fetch_or(uint64_t(1) << (s & 63), std::memory_order_relaxed);
  }
  int count(SliceBand band) const
  {
    if (band.mask == 0) return 0;
    const unsigned __int128 all = (static_cast<unsigned __int128>(hi) << 64) | lo;
    return kBitCount[uint32_t(all >> band.first) & band.mask];
  }
};
static_assert(std::is_trivially_default_constructible_v<SliceSet>);

struct Source {
  int64_t gx, gy, floor;
  SliceBand wallBand;  // the floor's slices 2 … 8 above it
};

struct Candidate {
  int64_t d2;
  size_t k;
  bool operator<(const Candidate& o) const { return d2 != o.d2 ? d2 < o.d2 : k < o.k; }
};

class PointReader {
 public:
  PointReader(const std::vector<std::shared_ptr<DoduzPointChunk>>& chunks, int64_t chunkSize)
      : m_chunks(chunks), m_chunkSize(chunkSize)
  {
  }
  // Only the position: colour passes may write the rest of the record meanwhile.
  Float3 operator()(int64_t i) const
  {
    const Point& p = m_chunks[size_t(i / m_chunkSize)]->buffer()[i % m_chunkSize];
    return {p.position[0], p.position[1], p.position[2]};
  }

 private:
  const std::vector<std::shared_ptr<DoduzPointChunk>>& m_chunks;
  int64_t m_chunkSize;
};

void writeDebug(const std::string& path, const InteriorGrid& g, const SliceSet* cells,
                const std::vector<uint8_t>& mask, const std::vector<Source>& sources, size_t trailPoints,
                double hiddenShare, Float3 n)
{
  std::vector<uint8_t> grey(mask.size());
  for (size_t c = 0; c < grey.size(); ++c) grey[c] = mask[c] ? 255 : cells[c].any() ? 60 : 0;
  for (const Source& s : sources) grey[size_t(s.gx + s.gy * g.w)] = 128;
  {
    talvex::AtomicFile file(path);
    const std::string header = "P5\n" + talvex::formatInt(g.w) + " " + talvex::formatInt(g.h) + "\n255\n";
    if (file.write(header) && file.write(grey.data(), grey.size())) file.commit();
  }
  const std::string line = "intérieur : grille " + talvex::formatInt(g.w) + "×" + talvex::formatInt(g.h) +
                           ", trajet " + talvex::formatInt(int64_t(trailPoints)) + " pts, caché " +
                           talvex::formatShortest(hiddenShare) + ", haut " + talvex::formatShortest(n[0]) + " " +
                           talvex::formatShortest(n[1]) + " " + talvex::formatShortest(n[2]) + ", " +
                           talvex::formatInt(int64_t(sources.size())) + " sources\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// The plan grid across the up direction n, its axes e1, e2 from n alone;
// none for an up direction without one.
std::optional<InteriorGrid> gridAxes(Float3 up, Float3& n)
{
  if (!finite(up)) return std::nullopt;
  const float upLength = std::sqrt(dot(up, up));
  if (!(upLength > 0) || !std::isfinite(upLength)) return std::nullopt;
  n = {up[0] / upLength, up[1] / upLength, up[2] / upLength};
  const Float3 aux = std::abs(n[0]) < 0.9f ? Float3{1, 0, 0} : Float3{0, 1, 0};
  const Float3 side = cross(n, aux);
  const float sideLength = std::sqrt(dot(side, side));
  InteriorGrid g;
  g.e1 = {side[0] / sideLength, side[1] / sideLength, side[2] / sideLength};
  g.e2 = cross(n, g.e1);
  return g;
}

// One interior computation: the grid of the sampled points' height slices,
// the walk's sources, and what they see.
class Interior {
 public:
  Interior(const PointReader& pointAt, int64_t count, InteriorGrid g, Float3 n)
      : m_pointAt(pointAt), m_count(count), m_stride(count < kSampleCap ? 1 : count / kSampleCap), m_g(g), m_n(n)
  {
  }

  std::optional<InteriorResult> run(const std::vector<Float3>& trail, int64_t wallSlices)
  {
    if (!placeGrid()) return std::nullopt;
    m_base = baseHeight(trail);
    fillSlices();
    placeSources(trail);
    if (m_sources.empty()) return std::nullopt;
    std::vector<uint8_t> mask = stepOut(seenCells(std::clamp<int64_t>(wallSlices, 1, 7)));
    const double hidden = hiddenShare(mask);
    if (const auto path = talvex::getEnv("DODUZ_INTERIOR_DEBUG"))
      writeDebug(*path, m_g, m_cells.get(), mask, m_sources, trail.size(), hidden, m_n);
    return InteriorResult{std::make_shared<const std::vector<uint8_t>>(std::move(mask)), m_g, hidden};
  }

 private:
  std::optional<int64_t> column(Float3 p) const { return indexBelow((dot(p, m_g.e1) - m_g.a0) / m_g.cell, m_g.w); }
  std::optional<int64_t> row(Float3 p) const { return indexBelow((dot(p, m_g.e2) - m_g.b0) / m_g.cell, m_g.h); }
  size_t cellCount() const { return size_t(m_g.w * m_g.h); }

  // The sample's bounds, then the cell size and grid around them.
  bool placeGrid()
  {
    float minA = kInf, maxA = -kInf, minB = kInf, maxB = -kInf;
    for (int64_t i = 0; i < m_count; i += m_stride) {
      const Float3 p = m_pointAt(i);
      const float a = dot(p, m_g.e1), b = dot(p, m_g.e2);
      if (!std::isfinite(a) || !std::isfinite(b) || !std::isfinite(dot(p, m_n))) continue;
      minA = std::min(minA, a);
      maxA = std::max(maxA, a);
      minB = std::min(minB, b);
      maxB = std::max(maxB, b);
    }
    if (!std::isfinite(minA) || !std::isfinite(minB) || !std::isfinite(maxA - minA) || !std::isfinite(maxB - minB))
      return false;
    m_g.cell = 0.1f;
    while ((maxA - minA) / m_g.cell > kMaxCells || (maxB - minB) / m_g.cell > kMaxCells) m_g.cell *= 1.5f;
    m_g.a0 = minA - 2 * m_g.cell;
    m_g.b0 = minB - 2 * m_g.cell;
    m_g.w = int64_t((maxA - m_g.a0) / m_g.cell) + 3;
    m_g.h = int64_t((maxB - m_g.b0) / m_g.cell) + 3;
    return true;
  }

  // The slices start 3 m below the walk's lowest point.
  float baseHeight(const std::vector<Float3>& trail) const
  {
    float lowest = kInf;
    for (const Float3& t : trail)
      if (finite(t)) lowest = std::min(lowest, dot(t, m_n));
    return std::isfinite(lowest) ? lowest - 3.0f : -3.0f;
  }

  // Each cell's occupied height slices.
  void fillSlices()
  {
    const size_t cells = cellCount();
    m_cells.reset(new SliceSet[cells]);
    SliceSet* out = m_cells.get();
    talvex::parallelChunks(int64_t(cells), m_workers, [&](int, int64_t begin, int64_t end) {
      std::fill(out + begin, out + end, SliceSet{0, 0});
    });
    talvex::parallelChunks((m_count + m_stride - 1) / m_stride, m_workers, [&](int, int64_t begin, int64_t end) {
      for (int64_t k = begin; k < end; ++k) {
        const Float3 p = m_pointAt(k * m_stride);
        if (!finite(p)) continue;
        const auto gx = column(p), gy = row(p), s = indexBelow((dot(p, m_n) - m_base) / kSliceHeight, kSlices);
        if (gx && gy && s) out[size_t(*gx + *gy * m_g.w)].setShared(*s);
      }
    });
  }

  // Sources: where the walker stood, about 1 m apart, and the floor there.
  void placeSources(const std::vector<Float3>& trail)
  {
    std::optional<Float3> kept;
    for (const Float3& t : trail) {
      if (!finite(t)) continue;
      if (kept) {
        const Float3 d{t[0] - (*kept)[0], t[1] - (*kept)[1], t[2] - (*kept)[2]};
        if (std::sqrt(dot(d, d)) < 1.0f) continue;
      }
      kept = t;
      const auto gx = column(t), gy = row(t);
      if (!gx || !gy) continue;
      const float level = (dot(t, m_n) - m_base) / kSliceHeight;
      const int64_t floor = floorBelow(*gx, *gy, int64_t(std::clamp(level, 0.0f, 1e6f)));
      m_sources.push_back({*gx, *gy, floor, sliceBand(floor + 2, floor + 8)});
    }
  }

  // The slice 0.4 to 2.4 m below slice s that most cells around (gx, gy) hold.
  int64_t floorBelow(int64_t gx, int64_t gy, int64_t s) const
  {
    int64_t floor = -1, best = 0;
    for (int64_t l = std::max<int64_t>(s - 24, 0); l <= std::max<int64_t>(s - 4, 0) && l < kSlices; ++l) {
      int64_t m = 0;
      for (int64_t y = std::max<int64_t>(gy - 3, 0); y <= std::min(gy + 3, m_g.h - 1); ++y)
        for (int64_t x = std::max<int64_t>(gx - 3, 0); x <= std::min(gx + 3, m_g.w - 1); ++x)
          m += m_cells[size_t(x + y * m_g.w)].has(l);
      if (m > best) {
        best = m;
        floor = l;
      }
    }
    if (best == 0) floor = s - 13;
    return std::max<int64_t>(floor, 0);
  }

  // A wall of `slices` slices or more of the source's band stands between it and the cell.
  bool blocked(const Source& src, int64_t cx, int64_t cy, int64_t slices) const
  {
    const int64_t dx = cx - src.gx, dy = cy - src.gy;
    const int64_t steps = std::max(std::abs(dx), std::abs(dy));
    if (steps < 3) return false;
    const int64_t half = steps / 2, rx = dx < 0 ? -half : half, ry = dy < 0 ? -half : half;
    for (int64_t t = 1; t <= steps - 2; ++t) {
      const int64_t px = src.gx + (t * dx + rx) / steps, py = src.gy + (t * dy + ry) / steps;
      if (m_cells[size_t(px + py * m_g.w)].count(src.wallBand) >= slices) return true;
    }
    return false;
  }

  // The sources some cell of the tile [x0, x1] × [y0, y1] may try: within
  // reach of the tile, and no farther from it than the 24th of the sources'
  // farthest distances to it (beyond that, 24 nearer ones come first for
  // every cell).
  void tileSources(int64_t x0, int64_t y0, int64_t x1, int64_t y1, int64_t reach, int64_t r2,
                   std::vector<size_t>& near, std::vector<int64_t>& farthest) const
  {
    near.clear();
    farthest.clear();
    for (size_t k = 0; k < m_sources.size(); ++k) {
      const Source& s = m_sources[k];
      const int64_t ox = std::max<int64_t>({x0 - s.gx, s.gx - x1, 0}), oy = std::max<int64_t>({y0 - s.gy, s.gy - y1, 0});
      if (ox > reach || oy > reach || ox * ox + oy * oy > r2) continue;
      near.push_back(k);
      const int64_t fx = std::max(std::abs(s.gx - x0), std::abs(s.gx - x1)), fy = std::max(std::abs(s.gy - y0), std::abs(s.gy - y1));
      farthest.push_back(fx * fx + fy * fy);
    }
    if (near.size() <= kMaxCandidates) return;
    std::nth_element(farthest.begin(), farthest.begin() + ptrdiff_t(kMaxCandidates - 1), farthest.end());
    const int64_t bound = farthest[kMaxCandidates - 1];
    std::erase_if(near, [&](size_t k) {
      const Source& s = m_sources[k];
      const int64_t ox = std::max<int64_t>({x0 - s.gx, s.gx - x1, 0}), oy = std::max<int64_t>({y0 - s.gy, s.gy - y1, 0});
      return ox * ox + oy * oy > bound;
    });
  }

  // Whether one of the 24 nearest sources within reach sees the cell.
  bool cellSeen(int64_t cx, int64_t cy, const std::vector<size_t>& near, int64_t r2, int64_t slices,
                std::vector<Candidate>& candidates) const
  {
    candidates.clear();
    size_t nearest = 0;
    for (size_t k : near) {
      const int64_t dx = m_sources[k].gx - cx, dy = m_sources[k].gy - cy;
      if (dx * dx + dy * dy > r2) continue;
      candidates.push_back({dx * dx + dy * dy, k});
      if (candidates.back() < candidates[nearest]) nearest = candidates.size() - 1;
    }
    if (candidates.empty()) return false;
    // The nearest source mostly sees the cell: the others are ranked only when it does not.
    if (!blocked(m_sources[candidates[nearest].k], cx, cy, slices)) return true;
    const size_t tried = std::min(candidates.size(), kMaxCandidates);
    std::partial_sort(candidates.begin(), candidates.begin() + ptrdiff_t(tried), candidates.end());
    for (size_t i = 1; i < tried; ++i)
      if (!blocked(m_sources[candidates[i].k], cx, cy, slices)) return true;
    return false;
  }

  // Visibility, tile by tile: a tile's sources are gathered once, each cell
  // then tries its 24 nearest within reach (the nearest first: the likeliest
  // to see it, with the shortest walk).
  std::vector<uint8_t> seenCells(int64_t slices) const
  {
    std::vector<uint8_t> seen(cellCount(), 0);
    const float reachCells = kReach / m_g.cell;
    const auto r2 = int64_t(reachCells * reachCells);
    const auto reach = int64_t(std::sqrt(double(r2)));
    const int64_t tilesX = (m_g.w + kTile - 1) / kTile, tilesY = (m_g.h + kTile - 1) / kTile;
    std::atomic<int64_t> nextTile{0};
    talvex::parallelChunks(m_workers, m_workers, [&](int, int64_t, int64_t) {
      std::vector<size_t> near;
      std::vector<int64_t> farthest;
      std::vector<Candidate> candidates;
      for (int64_t tile; (tile = nextTile.fetch_add(1)) < tilesX * tilesY;) {
        const int64_t x0 = (tile % tilesX) * kTile, y0 = (tile / tilesX) * kTile;
        const int64_t x1 = std::min(x0 + kTile, m_g.w) - 1, y1 = std::min(y0 + kTile, m_g.h) - 1;
        tileSources(x0, y0, x1, y1, reach, r2, near, farthest);
        if (near.empty()) continue;
        for (int64_t cy = y0; cy <= y1; ++cy)
          for (int64_t cx = x0; cx <= x1; ++cx) {
            const size_t c = size_t(cx + cy * m_g.w);
            if (m_cells[c].any() && cellSeen(cx, cy, near, r2, slices, candidates)) seen[c] = 1;
          }
      }
    });
    return seen;
  }

  // One step into the empty cells around what was seen.
  std::vector<uint8_t> stepOut(const std::vector<uint8_t>& seen) const
  {
    std::vector<uint8_t> mask(seen);
    for (int64_t cy = 0; cy < m_g.h; ++cy)
      for (int64_t cx = 0; cx < m_g.w; ++cx) {
        const size_t c = size_t(cx + cy * m_g.w);
        if (mask[c] || m_cells[c].any()) continue;
        for (int64_t y = std::max<int64_t>(cy - 1, 0); y <= std::min(cy + 1, m_g.h - 1) && !mask[c]; ++y)
          for (int64_t x = std::max<int64_t>(cx - 1, 0); x <= std::min(cx + 1, m_g.w - 1); ++x)
            if (seen[size_t(x + y * m_g.w)]) {
              mask[c] = 1;
              break;
            }
      }
    return mask;
  }

  // Hidden share of every eighth sampled point.
  double hiddenShare(const std::vector<uint8_t>& mask) const
  {
    int64_t total = 0, hidden = 0;
    for (int64_t i = 0; i < m_count; i += 8 * m_stride) {
      const Float3 p = m_pointAt(i);
      if (!finite(p)) continue;
      ++total;
      const auto gx = column(p), gy = row(p);
      if (gx && gy && !mask[size_t(*gx + *gy * m_g.w)]) ++hidden;
    }
    return total > 0 ? double(hidden) / double(total) : 0.0;
  }

  const PointReader& m_pointAt;
  const int64_t m_count, m_stride;
  InteriorGrid m_g;
  const Float3 m_n;
  const int m_workers = talvex::filterChunkCount();
  float m_base = 0;
  std::unique_ptr<SliceSet[]> m_cells;
  std::vector<Source> m_sources;
};

std::optional<InteriorResult> interior(const std::vector<std::shared_ptr<DoduzPointChunk>>& chunks, int64_t count,
                                       int64_t chunkSize, const std::vector<Float3>& trail, Float3 up,
                                       int64_t wallSlices)
{
  if (chunkSize < 1) return std::nullopt;
  count = std::min(count, int64_t(chunks.size()) * chunkSize);
  if (count < 1) return std::nullopt;
  Float3 n{};
  const auto g = gridAxes(up, n);
  if (!g) return std::nullopt;
  const PointReader pointAt(chunks, chunkSize);
  return Interior(pointAt, count, *g, n).run(trail, wallSlices);
}

}  // namespace

std::optional<InteriorResult> LumenoEngine::computeInterior(const std::vector<std::shared_ptr<DoduzPointChunk>>& chunks,
                                                            int64_t count, int64_t chunkSize,
                                                            const std::vector<Float3>& trail, Float3 up,
                                                            int64_t wallSlices)
{
  try {
    return interior(chunks, count, chunkSize, trail, up, wallSlices);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

void LumenoEngine::updateInteriorIfDue(bool force)
{
  if (!interiorOnly || count < 1001 || interiorTrail.empty()) return;
  double lastCost;
  {
    // The job clears the flag and records its cost under the lock.
    std::lock_guard lock(interiorLock);
    if (interiorBusy) return;
    lastCost = interiorLastCost;
  }
  const double now = uptimeSeconds();
  const int64_t key = count + int64_t(interiorTrail.size()) * 1000003;
  if (!force) {
    if (now - interiorComputedAt < std::max(3 * lastCost, 1.5)) return;
    if (key == interiorComputedCount) return;
  }
  interiorComputedAt = now;
  interiorComputedCount = key;
  int64_t generation;
  {
    std::lock_guard lock(interiorLock);
    interiorBusy = true;
    generation = interiorGeneration;
  }
  submitUtility([weak = std::weak_ptr<EngineAnchor>(anchor), chunks = pointChunks, count = count,
                 chunkSize = pointChunkSize, trail = interiorTrail, up = followWorldUp,
                 wallSlices = interiorWallSlices, now, generation] {
    std::optional<InteriorResult> result;
    try {
      result = computeInterior(chunks, count, chunkSize, trail, up, wallSlices);
    } catch (...) {
      // No result; the flag must still clear below.
    }
    const double cost = uptimeSeconds() - now;
    const auto held = weak.lock();
    if (!held) return;
    std::lock_guard anchorLock(held->lock);
    LumenoEngine* engine = held->engine;
    if (!engine) return;
    std::lock_guard lock(engine->interiorLock);
    if (engine->interiorGeneration == generation && result) {
      engine->interiorMask = std::move(result->mask);
      engine->interiorGrid = result->grid;
      engine->interiorHiddenShare = result->hiddenShare;
    }
    engine->interiorLastCost = cost;
    engine->interiorBusy = false;
  });
}

}  // namespace quarlis::lumeno
