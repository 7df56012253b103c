#include "app/plan/maquette_model.h"

#include "engine/core/common/huge_pages.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <span>
#include <string>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quarlis::app {
namespace {

constexpr double kTexel = 0.02;
constexpr double kCell = 0.6;
constexpr uint32_t kWallDefault = 0x8A8F98;
constexpr uint32_t kSlabDefault = 0x6E6A64;
constexpr uint32_t kCap = 0xFFE9E7E2;
constexpr uint32_t kSlabSide = 0xFFB8B4AD;

[[noreturn]] void fail(int index, const std::string& what)
{
  throw PlanModelError("niveau " + std::to_string(index + 1) + " : " + what);
}

double number(const PlanJson& level, int index, const char* key)
{
  const auto it = level.find(key);
  if (it == level.end() || !it->is_number())
    fail(index, std::string("« ") + key + " » n'est pas un nombre");
  return it->get<double>();
}

std::vector<double> numbers(const PlanJson& j, int index, const char* key, size_t atLeast)
{
  std::vector<double> out;
  if (!j.is_array())
    fail(index, std::string("« ") + key + " » : élément incomplet");
  for (const PlanJson& v : j) {
    if (!v.is_number())
      fail(index, std::string("« ") + key + " » : une valeur n'est pas un nombre");
    out.push_back(v.get<double>());
  }
  if (out.size() < atLeast)
    fail(index, std::string("« ") + key + " » : élément incomplet");
  return out;
}

const PlanJson& listAt(const PlanJson& level, int index, const char* key)
{
  static const PlanJson empty = PlanJson::array();
  const auto it = level.find(key);
  if (it == level.end() || it->is_null())
    return empty;
  if (!it->is_array())
    fail(index, std::string("« ") + key + " » n'est pas une liste");
  return *it;
}

struct OpeningRec {
  QPointF a, b;
  double h = 2.04, sill = 0;
  bool win = false;
};

std::vector<OpeningRec> readOpenings(const PlanJson& level, int index)
{
  std::vector<OpeningRec> out;
  for (const PlanJson& j : listAt(level, index, "openings")) {
    if (!j.is_object())
      fail(index, "« openings » : une ouverture n'est pas une table");
    OpeningRec o;
    auto point = [&](const char* key) {
      const auto it = j.find(key);
      if (it == j.end())
        fail(index, std::string("« openings » : « ") + key + " » manque");
      const auto xy = numbers(*it, index, "openings", 2);
      return QPointF(xy[0], xy[1]);
    };
    auto optional = [&](const char* key, double fallback) {
      const auto it = j.find(key);
      if (it == j.end() || it->is_null())
        return fallback;
      if (!it->is_number())
        fail(index, std::string("« openings » : « ") + key + " » n'est pas un nombre");
      return it->get<double>();
    };
    o.a = point("a");
    o.b = point("b");
    if (const auto it = j.find("win"); it != j.end() && it->is_boolean())
      o.win = it->get<bool>();
    o.h = optional("h", 2.04);
    o.sill = optional("sill", 0);
    out.push_back(o);
  }
  return out;
}

std::vector<PlanSegment> readWalls(const PlanJson& level, int index)
{
  std::vector<PlanSegment> walls;
  for (const PlanJson& j : listAt(level, index, "walls"))
    walls.push_back(numbers(j, index, "walls", 4));
  return walls;
}

// Removes [c0, c1] from every span.
MaquetteSpans cut(const MaquetteSpans& spans, double c0, double c1)
{
  MaquetteSpans out;
  for (const auto& [p0, p1] : spans) {
    if (c1 <= p0 || c0 >= p1) {
      out.emplace_back(p0, p1);
      continue;
    }
    if (c0 > p0)
      out.emplace_back(p0, c0);
    if (c1 < p1)
      out.emplace_back(c1, p1);
  }
  return out;
}

// Round to nearest, halves away from zero, as std::round does, without its
// library call in the point loop. |v| below 2^31; v - int(v) is exact.
inline int roundAway(double v)
{
  const int whole = int(v);
  const double rest = v - whole;
  return whole + (rest >= 0.5) - (rest <= -0.5);
}

int gridSize(double extent, int most) { return std::clamp(int(std::ceil(extent / kTexel - 1e-9)), 2, most); }

QPointF toWorld(QPointF p, double ca, double sa) { return {p.x() * ca - p.y() * sa, p.x() * sa + p.y() * ca}; }
QPointF toPlan(QPointF p, double ca, double sa) { return {p.x() * ca + p.y() * sa, -p.x() * sa + p.y() * ca}; }

// Texels of a wall side or of a slab; its rows go to the bins in bands of a
// power of two rows, at most kBandTexels texels a band.
struct Texture {
  static constexpr int kBandTexels = 1 << 14;
  int W = 2, H = 2;
  int shift = 0;
  size_t firstBin = 0;

  Texture(int width, int height, size_t first) : W(width), H(height), firstBin(first)
  {
    while ((W << (shift + 1)) <= kBandTexels)
      ++shift;
  }
  size_t bands() const { return size_t((H - 1) >> shift) + 1; }
  size_t bandTexels() const { return size_t(W) << shift; }
  size_t bin(int row) const { return firstBin + size_t(row >> shift); }
  // The texel's place within its band.
  uint32_t inBand(int row, int column) const { return uint32_t((row & ((1 << shift) - 1)) * W + column); }
  size_t texels() const { return size_t(W) * size_t(H); }
};

struct Slab {
  double ca = 1, sa = 0;
  std::vector<PlanPolyline> emprise;
  double h = 0, w = 0, x0 = 0, y0 = 0, z = 0, zBot = 0;
  int niveau = 0;
};

// One point's colour for one texel of a band, in five bytes: the colour in
// the low 24 bits, then kSide0 and kSide1 (a wall's sides; a slab has side
// 0 only), then the texel within its band.
constexpr uint64_t kSide0 = 1u << 24, kSide1 = 1u << 25;
constexpr int kTexelBit = 26;
static_assert(kTexelBit + std::bit_width(unsigned(Texture::kBandTexels - 1)) <= 40);

uint64_t sampleOf(uint32_t texelInBand, uint64_t sidesAndColour)
{
  return uint64_t(texelInBand) << kTexelBit | sidesAndColour;
}

// The samples of every texture band, gathered in one pass over the cloud
// and added up band by band afterwards: the accumulators of a whole model
// are far larger than the caches, so adding each point in place would
// miss the cache on nearly every point. Writing the samples straight to
// their bins would miss too, one bin after another: each bin fills a line
// of its own that stays in the cache, and full lines go out whole,
// around the cache. The lines of a bin go to blocks taken from large
// chunks with the huge-page advice, never copied again.
class SampleBins {
 public:
  explicit SampleBins(size_t bins) : m_staging(bins), m_staged(bins, 0), m_fill(bins), m_blocks(bins) {}

  void add(size_t bin, uint64_t sample)
  {
    uint8_t& staged = m_staged[bin];
    // Eight bytes written, five kept: the next sample overwrites the rest,
    // and the line has room for the last one's.
    std::memcpy(m_staging[bin].bytes + size_t(staged) * kSampleBytes, &sample, sizeof sample);
    if (++staged == kLineSamples) {
      flush(bin);
      staged = 0;
    }
  }

  // Adds the samples of one band up into the accumulators of the sides
  // they mark, each sized to the band; a slab has no second side.
  void accumulate(const Texture& t, size_t band, MaquetteAccumulator& side0, MaquetteAccumulator* side1) const
  {
    const size_t first = (band << t.shift) * size_t(t.W);
    const size_t texels = std::min(t.bandTexels(), t.texels() - first);
    side0.assign(texels * 4, 0);
    if (side1)
      side1->assign(texels * 4, 0);
    // Without a branch on the side: it is as random as the points.
    auto add = [](uint32_t* c, uint32_t colour, uint32_t on) {
      c[0] += (colour >> 16 & 0xFF) * on;
      c[1] += (colour >> 8 & 0xFF) * on;
      c[2] += (colour & 0xFF) * on;
      c[3] += on;
    };
    auto addLine = [&](const Line& line, size_t samples) {
      for (size_t k = 0; k < samples; ++k) {
        const uint8_t* s = line.bytes + k * kSampleBytes;
        uint32_t low;
        std::memcpy(&low, s, sizeof low);
        const size_t at = size_t(low >> kTexelBit | uint32_t(s[4]) << (32 - kTexelBit)) * 4;
        add(side0.data() + at, low, low >> 24 & 1);
        if (side1)
          add(side1->data() + at, low, low >> 25 & 1);
      }
    };
    const size_t bin = t.firstBin + band;
    const std::vector<Line*>& blocks = m_blocks[bin];
    for (size_t k = 0; k < blocks.size(); ++k) {
      const Line* last = k + 1 < blocks.size() ? blocks[k] + kBlockLines : m_fill[bin].next;
      for (const Line* line = blocks[k]; line != last; ++line)
        addLine(*line, kLineSamples);
    }
    addLine(m_staging[bin], m_staged[bin]);
  }

 private:
  static constexpr size_t kSampleBytes = 5, kLineSamples = 12, kBlockLines = 32, kChunkBlocks = 8192;
  struct alignas(64) Line {
    uint8_t bytes[64];
  };
  static_assert((kLineSamples - 1) * kSampleBytes + sizeof(uint64_t) <= sizeof(Line));

  struct Fill {
    Line* next = nullptr;
    Line* end = nullptr;
  };

  void flush(size_t bin)
  {
    Fill& f = m_fill[bin];
    if (f.next == f.end) {
      f.next = block();
      f.end = f.next + kBlockLines;
      m_blocks[bin].push_back(f.next);
    }
    const Line& from = m_staging[bin];
    Line& to = *f.next++;
#if defined(__x86_64__)
    // Not read again before the whole pass is over.
    for (size_t k = 0; k < sizeof(Line); k += 16)
      _mm_stream_si128(reinterpret_cast<__m128i*>(to.bytes + k),
                       _mm_load_si128(reinterpret_cast<const __m128i*>(from.bytes + k)));
#else
    to = from;
#endif
  }

  Line* block()
  {
    if (m_left == 0) {
      m_chunks.push_back(std::make_unique_for_overwrite<Line[]>(kChunkBlocks * kBlockLines));
      talvex::adviseHugePages(m_chunks.back().get(), kChunkBlocks * kBlockLines * sizeof(Line));
      m_free = m_chunks.back().get();
      m_left = kChunkBlocks;
    }
    Line* b = m_free;
    m_free += kBlockLines;
    --m_left;
    return b;
  }

  std::vector<Line> m_staging;
  std::vector<uint8_t> m_staged;  // samples in each bin's staging line
  // Where each bin's next full line goes and where its block ends.
  std::vector<Fill> m_fill;
  std::vector<std::vector<Line*>> m_blocks;
  std::vector<std::unique_ptr<Line[]>> m_chunks;
  Line* m_free = nullptr;
  size_t m_left = 0;
};

// Memory for all the pictures of one model in one allocation with the
// huge-page advice: a model's pictures reach hundreds of megabytes, and
// faulting them in page by page costs more than painting them. The
// allocation goes with the last picture.
class PictureMemory {
 public:
  explicit PictureMemory(size_t bytes)
      : m_data(std::make_shared_for_overwrite<uint8_t[]>(bytes)), m_free(m_data.get()), m_left(bytes)
  {
    talvex::adviseHugePages(m_data.get(), bytes);
  }

  static size_t bytesFor(const Texture& t) { return t.texels() * 4; }

  QImage picture(const Texture& t)
  {
    const size_t bytes = bytesFor(t);
    if (bytes > m_left)
      return QImage(t.W, t.H, QImage::Format_RGBA8888);
    uint8_t* data = m_free;
    m_free += bytes;
    m_left -= bytes;
    using Owner = std::shared_ptr<uint8_t[]>;
    return QImage(
        data, t.W, t.H, qsizetype(t.W) * 4, QImage::Format_RGBA8888,
        [](void* owner) { delete static_cast<Owner*>(owner); }, new Owner(m_data));
  }

 private:
  std::shared_ptr<uint8_t[]> m_data;
  uint8_t* m_free;
  size_t m_left;
};

// How far from a wall's line its points are taken.
double reachOf(const MaquetteWall& m) { return m.t / 2 + 0.15; }

// std::floor(v / kCell) without its library call.
int64_t cellOf(double v)
{
  const double q = v / kCell;
  const int64_t whole = int64_t(q);
  return whole - (double(whole) > q);
}

// The walls listed under each 0.6 m cell: those a point of the cell is
// tried against. A wall is listed around points 0.3 m apart along it,
// one cell each way, in the cells its reach may meet. Cells lie in a grid over the listed ones where it
// stays small, else in a hash: cells far apart may then share a key, and
// a point also meets walls too far away to take it, which changes nothing.
class WallCells {
 public:
  WallCells(const std::vector<MaquetteWall>& walls, const std::vector<uint32_t>& listed)
  {
    std::vector<std::pair<std::pair<int64_t, int64_t>, uint32_t>> entries;
    for (const uint32_t w : listed) {
      const MaquetteWall& m = walls[w];
      const int n = int(std::ceil(m.L / 0.3));
      for (int k = 0; k <= n + 1; ++k) {
        const double f = double(k) / (n + 1);
        const double px = m.x1 + f * (m.x2 - m.x1), py = m.y1 + f * (m.y2 - m.y1);
        for (int dx = -1; dx <= 1; ++dx)
          for (int dy = -1; dy <= 1; ++dy) {
            const int64_t cx = cellOf(px + kCell * dx), cy = cellOf(py + kCell * dy);
            if (mayTake(m, cx, cy))
              entries.push_back({{cx, cy}, w});
          }
      }
    }
    if (entries.empty())
      return;
    int64_t x0 = INT64_MAX, y0 = INT64_MAX, x1 = INT64_MIN, y1 = INT64_MIN;
    for (const auto& [cell, w] : entries) {
      x0 = std::min(x0, cell.first);
      x1 = std::max(x1, cell.first);
      y0 = std::min(y0, cell.second);
      y1 = std::max(y1, cell.second);
    }
    m_dense = x1 - x0 < kDenseCells && y1 - y0 < kDenseCells && (x1 - x0 + 1) * (y1 - y0 + 1) <= kDenseCells;
    if (m_dense) {
      m_x0 = x0;
      m_y0 = y0;
      m_columns = uint64_t(x1 - x0 + 1);
      m_rows = uint64_t(y1 - y0 + 1);
    }
    // Keyed as they are looked up: cells in grid order, or by hash key.
    std::vector<std::pair<uint64_t, uint32_t>> keyed;
    keyed.reserve(entries.size());
    for (const auto& [cell, w] : entries)
      keyed.emplace_back(m_dense ? uint64_t(cell.second - y0) * m_columns + uint64_t(cell.first - x0)
                                 : key(cell.first, cell.second),
                         w);
    std::sort(keyed.begin(), keyed.end());
    keyed.erase(std::unique(keyed.begin(), keyed.end()), keyed.end());
    if (m_dense) {
      m_grid.resize(m_columns * m_rows);
      for (size_t i = 0; i < keyed.size();) {
        Range& r = m_grid[keyed[i].first];
        r.begin = uint32_t(m_walls.size());
        for (const uint64_t k = keyed[i].first; i < keyed.size() && keyed[i].first == k; ++i)
          m_walls.push_back(keyed[i].second);
        r.end = uint32_t(m_walls.size());
      }
      return;
    }
    size_t cells = 0;
    for (size_t i = 0; i < keyed.size(); ++i)
      cells += i == 0 || keyed[i].first != keyed[i - 1].first;
    size_t capacity = 16;
    while (capacity < 2 * cells)
      capacity *= 2;
    m_slots.resize(capacity);
    m_mask = capacity - 1;
    for (size_t i = 0; i < keyed.size();) {
      Slot slot{keyed[i].first, {uint32_t(m_walls.size()), 0}};
      for (; i < keyed.size() && keyed[i].first == slot.key; ++i)
        m_walls.push_back(keyed[i].second);
      slot.walls.end = uint32_t(m_walls.size());
      size_t at = hash(slot.key);
      while (m_slots[at].walls.begin != m_slots[at].walls.end)
        at = (at + 1) & m_mask;
      m_slots[at] = slot;
    }
  }

  std::span<const uint32_t> at(double x, double y) const
  {
    if (m_dense) {
      const uint64_t column = uint64_t(cellOf(x) - m_x0), row = uint64_t(cellOf(y) - m_y0);
      if (column >= m_columns || row >= m_rows)
        return {};
      return walls(m_grid[row * m_columns + column]);
    }
    if (m_slots.empty())
      return {};
    const uint64_t k = key(cellOf(x), cellOf(y));
    for (size_t at = hash(k);; at = (at + 1) & m_mask) {
      const Slot& s = m_slots[at];
      if (s.walls.begin == s.walls.end)
        return {};
      if (s.key == k)
        return walls(s.walls);
    }
  }

 private:
  // Whether a point of the cell may lie within the wall's reach: its
  // centre lies within the reach and half the cell's diagonal of the
  // wall, with a millimetre to spare.
  static bool mayTake(const MaquetteWall& m, int64_t cx, int64_t cy)
  {
    const double x = (double(cx) + 0.5) * kCell - m.x1, y = (double(cy) + 0.5) * kCell - m.y1;
    const double dx = m.x2 - m.x1, dy = m.y2 - m.y1;
    const double s = std::clamp((x * dx + y * dy) / (dx * dx + dy * dy), 0.0, 1.0);
    return std::hypot(x - s * dx, y - s * dy) <= reachOf(m) + kCell * M_SQRT1_2 + 0.001;
  }

  // A grid of 8 MiB at most, some 600 m square.
  static constexpr int64_t kDenseCells = 1 << 20;

  struct Range {
    uint32_t begin = 0, end = 0;  // empty when equal
  };
  struct Slot {
    uint64_t key = 0;
    Range walls;
  };
  static uint64_t key(int64_t x, int64_t y) { return uint64_t(uint32_t(x)) << 32 | uint32_t(y); }
  size_t hash(uint64_t k) const { return size_t((k * 0x9E3779B97F4A7C15ull) >> 32) & m_mask; }
  std::span<const uint32_t> walls(Range r) const { return {m_walls.data() + r.begin, m_walls.data() + r.end}; }

  bool m_dense = false;
  int64_t m_x0 = 0, m_y0 = 0;
  uint64_t m_columns = 0, m_rows = 0;
  std::vector<Range> m_grid;
  std::vector<Slot> m_slots;
  std::vector<uint32_t> m_walls;
  size_t m_mask = 0;
};

// A wall with what the point loop tests worked out once.
struct WallProbe {
  double x1, y1, dx, dy, lengthSquared, nx, ny, reach, z1, height, lastColumn, lastRow;
  const Texture* texture;
};

// A slab likewise.
struct SlabProbe {
  double zLow, zHigh, ca, sa, x0, y0, columnEnd, rowEnd;
  const Texture* texture;
};

// The walls of a level share their heights: a point is tried against the
// walls, and the slab, of the levels its height concerns only.
struct LevelProbe {
  double zLow, zHigh;          // walls and slab together
  double wallLow, wallHigh;
  WallCells cells;
  std::optional<SlabProbe> slab;
};

void splat(const CloudData& cloud, const std::vector<MaquetteWall>& walls, const std::vector<Texture>& wallTextures,
           const std::vector<Slab>& slabs, const std::vector<Texture>& slabTextures, SampleBins& bins)
{
  std::vector<WallProbe> wallProbes;
  for (size_t w = 0; w < walls.size(); ++w) {
    const MaquetteWall& m = walls[w];
    const Texture& t = wallTextures[w];
    wallProbes.push_back({m.x1, m.y1, m.x2 - m.x1, m.y2 - m.y1, m.L * m.L, m.nx, m.ny, reachOf(m), m.z1,
                          m.z1 - m.z0, double(t.W - 1), double(t.H - 1), &t});
  }
  std::vector<LevelProbe> levels;
  for (size_t first = 0; first < walls.size();) {
    const MaquetteWall& m = walls[first];
    std::vector<uint32_t> listed;
    for (; first < walls.size() && walls[first].niveau == m.niveau; ++first)
      listed.push_back(uint32_t(first));
    LevelProbe level{m.z0 - 0.05, m.z1 + 0.05, m.z0 - 0.05, m.z1 + 0.05, WallCells(walls, listed), std::nullopt};
    for (size_t k = 0; k < slabs.size(); ++k)
      if (slabs[k].niveau == m.niveau) {
        const Slab& s = slabs[k];
        const Texture& t = slabTextures[k];
        level.slab = SlabProbe{s.z - 0.06, s.z + 0.2, s.ca, s.sa, s.x0, s.y0, t.W - 0.5, t.H - 0.5, &t};
        level.zLow = std::min(level.zLow, level.slab->zLow);
        level.zHigh = std::max(level.zHigh, level.slab->zHigh);
      }
    levels.push_back(std::move(level));
  }
  const int64_t count =
      std::min<int64_t>(int64_t(cloud.positions.size() / 3), int64_t(cloud.colors.size() / 3));
  const float* pos = cloud.positions.data();
  const uint8_t* col = cloud.colors.data();
  for (int64_t i = 0; i < count; ++i) {
    const double x = pos[3 * i], y = pos[3 * i + 1], z = pos[3 * i + 2];
    // A point without a place has no texel (the sum of floats as doubles
    // is finite exactly when each is).
    if (!std::isfinite(x + y + z))
      continue;
    const uint32_t rgb = uint32_t(col[3 * i]) << 16 | uint32_t(col[3 * i + 1]) << 8 | col[3 * i + 2];
    for (const LevelProbe& level : levels) {
      if (z < level.zLow || z > level.zHigh)
        continue;
      if (z >= level.wallLow && z <= level.wallHigh)
        for (const uint32_t w : level.cells.at(x, y)) {
          const WallProbe& m = wallProbes[w];
          const double s = ((x - m.x1) * m.dx + (y - m.y1) * m.dy) / m.lengthSquared;
          if (s < 0 || s > 1)
            continue;
          const double e = (x - (m.x1 + s * m.dx)) * m.nx + (y - (m.y1 + s * m.dy)) * m.ny;
          if (std::abs(e) > m.reach)
            continue;
          const int column = roundAway(s * m.lastColumn);
          const int row = std::clamp(roundAway((m.z1 - z) / m.height * m.lastRow), 0, int(m.lastRow));
          const uint64_t sides = (e > 0.03 ? 0 : kSide0) | (e < -0.03 ? 0 : kSide1);
          bins.add(m.texture->bin(row), sampleOf(m.texture->inBand(row, column), sides | rgb));
        }
      if (const auto& s = level.slab; s && z >= s->zLow && z <= s->zHigh) {
        const double u = (x * s->ca + y * s->sa - s->x0) / kTexel, v = (-x * s->sa + y * s->ca - s->y0) / kTexel;
        if (!(u > -0.5 && u < s->columnEnd && v > -0.5 && v < s->rowEnd))
          continue;
        const int column = roundAway(u), row = roundAway(v);
        bins.add(s->texture->bin(row), sampleOf(s->texture->inBand(row, column), kSide0 | rgb));
      }
    }
  }
}

// The luminance of each painted texel of a wall side, in texel order: the
// exposure gain comes from their mean.
void addLuminances(const MaquetteAccumulator& acc, std::vector<double>& out)
{
  // Painted and empty texels alternate at random: every texel is worked
  // out and only the painted ones kept, without a branch.
  size_t count = out.size();
  out.resize(count + acc.size() / 4);
  for (size_t i = 0; i + 3 < acc.size(); i += 4) {
    const uint32_t n = acc[i + 3];
    out[count] = (0.299 * acc[i] + 0.587 * acc[i + 1] + 0.114 * acc[i + 2]) / std::max(n, 1u);
    count += n != 0;
  }
  out.resize(count);
}

double exposureGain(double sum, int64_t texels)
{
  if (texels == 0)
    return 1.0;
  return std::clamp(128.0 / std::max(sum / double(texels), 8.0), 1.0, 3.0);
}

// A texel as a word of the picture: red in the low byte, alpha in the high,
// 0 while unpainted.
static_assert(Q_BYTE_ORDER == Q_LITTLE_ENDIAN, "texels are read as little-endian words");
constexpr uint32_t kLow = 0x00FF00FF;

uint32_t* wordsOf(QImage& image) { return reinterpret_cast<uint32_t*>(image.bits()); }

// Quotients of a sum of at most eight bytes by a count of 2 to 8, as a
// multiplication; none under two, nor for nine (the middle texel is
// painted itself, its mean unused).
constexpr uint32_t kOver[10] = {0, 0, 32768, 21846, 16384, 13108, 10923, 9363, 8192, 0};
constexpr bool quotientsExact()
{
  for (uint32_t d = 2; d <= 8; ++d)
    for (uint32_t x = 0; x <= 8 * 255; ++x)
      if ((x * kOver[d]) >> 16 != x / d)
        return false;
  return true;
}
static_assert(quotientsExact());

// The mean of the painted texels among the nine whose sums are given (red
// and blue, green and alpha, two bytes each); 0 under two painted texels.
uint32_t neighbourMean(uint32_t rb, uint32_t ga)
{
  const uint32_t count = (ga >> 16) / 255;
  const uint32_t k = kOver[count], alpha = count >= 2 ? 0xFF000000u : 0;
  return ((rb & 0xFFFF) * k >> 16) | ((ga & 0xFFFF) * k >> 16) << 8 | ((rb >> 16) * k >> 16) << 16 | alpha;
}

// What painting keeps from one picture to the next: a model has hundreds
// of pictures, and fresh buffers for each cost more than their use.
// Words written before they are read: never zero-filled.
struct Words {
  std::unique_ptr<uint32_t[]> data;
  size_t size = 0;
};

struct PaintWork {
  Words painted;  // texels with points, of one band
  std::vector<uint32_t> above, next, zero, rb, ga;
  std::vector<uint8_t> live;  // rows with painted texels
  Words unpainted;            // texels still unpainted
  size_t unpaintedCount = 0;
  std::vector<std::pair<uint32_t, uint32_t>> fills;  // texel, word
};

// Grows `v` to at least `n` words, never shrinking it.
uint32_t* atLeast(Words& v, size_t n)
{
  if (v.size < n) {
    v.data = std::make_unique_for_overwrite<uint32_t[]>(n);
    v.size = n;
  }
  return v.data.get();
}

// Paints `rows` rows of `image` from `first` on with their accumulator:
// the mean colour times the gain where points fell, 0 elsewhere. Texels
// with and without points alternate at random: they are sorted out
// first, without a branch.
void paintRows(const MaquetteAccumulator& acc, QImage& image, int first, int rows, double gain, PaintWork& work)
{
  const size_t texels = size_t(rows) * size_t(image.width());
  uint32_t* out = wordsOf(image) + size_t(first) * size_t(image.width());
  uint32_t* painted = atLeast(work.painted, texels);
  size_t count = 0;
  for (size_t i = 0; i < texels; ++i) {
    out[i] = 0;
    painted[count] = uint32_t(i);
    count += i * 4 + 3 < acc.size() && acc[i * 4 + 3] != 0;
  }
  for (size_t k = 0; k < count; ++k) {
    const size_t i = painted[k];
    const uint32_t n = acc[i * 4 + 3];
    uint32_t word = 0xFF000000u;
    for (size_t c = 0; c < 3; ++c) {
      const double v = acc[i * 4 + c] * gain / n;
      word |= uint32_t(v >= 255 ? 255 : int(v)) << (8 * c);
    }
    out[i] = word;
  }
}

// Each pass paints an unpainted texel with the mean of its painted
// neighbours, at least two, as the picture was before the pass; what
// remains takes the default colour. While much is unpainted a pass sweeps
// the rows, keeping the old row above aside and listing what it leaves
// unpainted; then a pass visits the listed texels only.
void fillGaps(QImage& image, uint32_t defaultColour, int passes, PaintWork& work)
{
  const int W = image.width(), H = image.height();
  const size_t texels = size_t(W) * size_t(H);
  uint32_t* words = wordsOf(image);
  auto line = [&](int r) { return words + size_t(r) * size_t(W); };
  for (auto* v : {&work.above, &work.next, &work.zero, &work.rb, &work.ga})
    v->assign(size_t(W) + 2, 0);
  uint32_t* unpainted = atLeast(work.unpainted, texels);
  size_t& left = work.unpaintedCount;
  // Whether each row holds a painted texel, with an empty row on either
  // side: a row empty with both its neighbours stays so, and is only
  // listed.
  auto& live = work.live;
  live.assign(size_t(H) + 2, 0);
  for (int r = 0; r < H; ++r)
    live[size_t(r) + 1] = std::any_of(line(r), line(r) + W, [](uint32_t v) { return v != 0; });
  // One sweep; false when nothing changed.
  auto sweep = [&] {
    uint32_t *above = work.above.data(), *next = work.next.data(), *rb = work.rb.data(), *ga = work.ga.data();
    std::fill_n(above, W, 0);
    bool changed = false, aboveLive = false;
    left = 0;
    for (int r = 0; r < H; ++r) {
      uint32_t* now = line(r);
      const uint32_t first = uint32_t(size_t(r) * size_t(W));
      const bool nowLive = live[size_t(r) + 1];
      if (!aboveLive && !nowLive && !live[size_t(r) + 2]) {
        for (size_t c = 0; c < size_t(W); ++c)
          unpainted[left++] = first + uint32_t(c);
        std::fill_n(above, W, 0);
        continue;
      }
      const uint32_t* below = r + 1 < H ? line(r + 1) : work.zero.data();
      for (size_t c = 0; c < size_t(W); ++c) {
        rb[c + 1] = (above[c] & kLow) + (now[c] & kLow) + (below[c] & kLow);
        ga[c + 1] = (above[c] >> 8 & kLow) + (now[c] >> 8 & kLow) + (below[c] >> 8 & kLow);
      }
      bool painted = false;
      for (size_t c = 0; c < size_t(W); ++c) {
        const uint32_t mean = neighbourMean(rb[c] + rb[c + 1] + rb[c + 2], ga[c] + ga[c + 1] + ga[c + 2]);
        next[c] = now[c] | (mean & (0u - (now[c] == 0)));
        changed |= next[c] != now[c];
        painted |= next[c] != 0;
        unpainted[left] = first + uint32_t(c);
        left += next[c] == 0;
      }
      std::copy_n(now, W, above);
      std::copy_n(next, W, now);
      aboveLive = nowLive;
      live[size_t(r) + 1] = painted;
    }
    return changed;
  };
  int pass = 0;
  bool listed = false;
  for (; pass < passes && (!listed || left * 8 > texels); ++pass) {
    listed = true;
    if (!sweep()) {
      pass = passes;
      break;
    }
  }
  auto& fills = work.fills;
  for (; pass < passes && left > 0; ++pass) {
    fills.clear();
    size_t kept = 0;
    for (size_t k = 0; k < left; ++k) {
      const uint32_t i = unpainted[k];
      const int r0 = int(i / uint32_t(W)), c0 = int(i % uint32_t(W));
      uint32_t rb = 0, ga = 0;
      for (int r = std::max(r0 - 1, 0); r <= std::min(r0 + 1, H - 1); ++r)
        for (int c = std::max(c0 - 1, 0); c <= std::min(c0 + 1, W - 1); ++c) {
          rb += line(r)[c] & kLow;
          ga += line(r)[c] >> 8 & kLow;
        }
      if (const uint32_t mean = neighbourMean(rb, ga))
        fills.emplace_back(i, mean);
      else
        unpainted[kept++] = i;
    }
    left = kept;
    if (fills.empty())
      break;
    for (const auto& [i, mean] : fills)
      words[i] = mean;
  }
  const uint32_t fallback = 0xFF000000u | (defaultColour >> 16 & 0xFF) | (defaultColour & 0xFF00) |
                            (defaultColour & 0xFF) << 16;
  if (listed)
    for (size_t k = 0; k < left; ++k)
      words[unpainted[k]] = fallback;
  else
    std::replace(words, words + texels, 0u, fallback);
}

// Paints the pictures of a texture's sides (a slab's one) from its samples.
void paintSamples(const SampleBins& bins, const Texture& t, double gain, QImage& side0, QImage* side1,
                  MaquetteAccumulator (&scratch)[2], PaintWork& work)
{
  for (size_t band = 0; band < t.bands(); ++band) {
    bins.accumulate(t, band, scratch[0], side1 ? &scratch[1] : nullptr);
    const int first = int(band << t.shift), rows = std::min(1 << t.shift, t.H - first);
    paintRows(scratch[0], side0, first, rows, gain, work);
    if (side1)
      paintRows(scratch[1], *side1, first, rows, gain, work);
  }
}

class FaceMaker {
 public:
  explicit FaceMaker(MaquetteModel& m) : m_model(m) {}

  // Four plan-frame points with their heights, turned into the world frame.
  void plat(const MaquetteWall& w, const std::array<QPointF, 4>& p, const std::array<double, 4>& z, uint32_t colour,
            std::shared_ptr<const QImage> image = {}, const std::array<QPointF, 4>* uv = nullptr)
  {
    MaquetteFace f;
    for (int i = 0; i < 4; ++i) {
      const QPointF q = toWorld(p[size_t(i)], w.ca, w.sa);
      f.positions.insert(f.positions.end(), {float(q.x()), float(q.y()), float(z[size_t(i)])});
      if (uv)
        f.uv.insert(f.uv.end(), {float((*uv)[size_t(i)].x()), float((*uv)[size_t(i)].y())});
    }
    f.image = std::move(image);
    f.couleur = colour;
    f.niveau = w.niveau;
    f.aretes = true;
    f.triangles = false;
    m_model.faces.push_back(std::move(f));
  }

 private:
  MaquetteModel& m_model;
};

void wallFaces(MaquetteModel& model, const MaquetteWall& w, const Texture& grid,
               const std::shared_ptr<const QImage>& image0, const std::shared_ptr<const QImage>& image1)
{

  const QPointF A(w.ax, w.ay);
  const QPointF u = (QPointF(w.bx, w.by) - A) / w.L;
  const QPointF off = QPointF(-u.y(), u.x()) * (w.t / 2);
  std::vector<double> b{0, w.L};
  for (const MaquetteHole& h : w.trous) {
    b.push_back(h.u0);
    b.push_back(h.u1);
  }
  std::sort(b.begin(), b.end());
  b.erase(std::unique(b.begin(), b.end()), b.end());
  const size_t stretches = b.size() - 1;
  std::vector<MaquetteSpans> spans(stretches);
  for (size_t k = 0; k < stretches; ++k)
    spans[k] = maquetteSpans(w, (b[k] + b[k + 1]) / 2);

  FaceMaker make(model);
  const double rows = (w.z1 - w.z0);
  auto row = [&](double z) { return (w.z1 - z) / rows * (grid.H - 1); };
  for (size_t k = 0; k < stretches; ++k) {
    if (b[k + 1] - b[k] < 0.001)
      continue;
    const QPointF start = A + u * b[k], end = A + u * b[k + 1];
    const double c0 = b[k] / w.L * (grid.W - 1), c1 = b[k + 1] / w.L * (grid.W - 1);
    for (const auto& [D, E] : spans[k]) {
      if (E - D < 0.02)
        continue;
      const std::array<QPointF, 4> uv{QPointF(c0, row(D)), QPointF(c1, row(D)), QPointF(c1, row(E)),
                                      QPointF(c0, row(E))};
      for (const int sigma : {-1, 1}) {
        const QPointF o = off * sigma;
        make.plat(w, {start + o, end + o, end + o, start + o}, {D, D, E, E}, 0xFFFFFFFF,
                  sigma < 0 ? image0 : image1, &uv);
      }
      make.plat(w, {start - off, end - off, end + off, start + off}, {E, E, E, E}, kCap);
      if (D > w.z0 + 0.01)
        make.plat(w, {start - off, start + off, end + off, end - off}, {D, D, D, D}, kCap);
      for (const auto& [lo, hi] : maquetteExposed(D, E, k > 0 ? &spans[k - 1] : nullptr))
        make.plat(w, {start - off, start + off, start + off, start - off}, {lo, lo, hi, hi}, kCap);
      for (const auto& [lo, hi] : maquetteExposed(D, E, k + 1 < stretches ? &spans[k + 1] : nullptr))
        make.plat(w, {end - off, end + off, end + off, end - off}, {lo, lo, hi, hi}, kCap);
    }
  }
}

void slabFaces(MaquetteModel& model, const Slab& slab, const Texture& grid, const std::shared_ptr<const QImage>& image)
{
  auto push = [&](std::vector<float>& out, QPointF p, double z) {
    out.insert(out.end(), {float(p.x()), float(p.y()), float(z)});
  };
  for (const PlanPolyline& ring : slab.emprise) {
    PlanPolyline P;
    for (QPointF p : ring)
      P.push_back(toWorld(p, slab.ca, slab.sa));
    const auto triangles = PlanModel3D::earClip(P);
    if (!triangles.empty()) {
      MaquetteFace top;
      for (const PlanTriangle& t : triangles)
        for (QPointF p : t) {
          push(top.positions, p, slab.z);
          const QPointF q = toPlan(p, slab.ca, slab.sa);
          top.uv.push_back(float(std::clamp((q.x() - slab.x0) / kTexel, 0.0, double(grid.W - 1))));
          top.uv.push_back(float(std::clamp((q.y() - slab.y0) / kTexel, 0.0, double(grid.H - 1))));
        }
      top.image = image;
      top.niveau = slab.niveau;
      top.triangles = true;
      model.faces.push_back(std::move(top));

      MaquetteFace under;
      for (const PlanTriangle& t : triangles)
        for (int i = 2; i >= 0; --i)
          push(under.positions, t[size_t(i)], slab.zBot);
      under.couleur = kSlabSide;
      under.niveau = slab.niveau;
      under.triangles = true;
      model.faces.push_back(std::move(under));
    }
    for (size_t i = 0; i < P.size(); ++i) {
      const QPointF p = P[i], q = P[(i + 1) % P.size()];
      MaquetteFace side;
      push(side.positions, p, slab.zBot);
      push(side.positions, q, slab.zBot);
      push(side.positions, q, slab.z);
      push(side.positions, p, slab.z);
      side.couleur = kSlabSide;
      side.niveau = slab.niveau;
      side.aretes = true;
      model.faces.push_back(std::move(side));
    }
    if (slab.niveau == 0 || model.contour.empty()) {
      model.contour.push_back(P);
      model.zContour = slab.zBot;
    }
    model.points.insert(model.points.end(), P.begin(), P.end());
  }
}

}  // namespace

std::vector<MaquetteWall> maquetteWalls(const PlanJson& level, int index)
{
  if (!level.is_object())
    fail(index, "pas une table");
  const double f = number(level, index, "floor"), c = number(level, index, "ceiling");
  double angle = 0;
  if (const auto it = level.find("angle"); it != level.end() && it->is_number())
    angle = it->get<double>();
  const double ca = std::cos(angle), sa = std::sin(angle);
  const auto openings = readOpenings(level, index);
  std::vector<MaquetteWall> out;
  for (const PlanSegment& s : readWalls(level, index)) {
    const QPointF A(s[0], s[1]), B(s[2], s[3]);
    const QPointF d = B - A;
    const double L = std::hypot(d.x(), d.y());
    if (L < 0.25 || L > 60)
      continue;
    MaquetteWall w;
    w.L = L;
    w.ax = A.x();
    w.ay = A.y();
    w.bx = B.x();
    w.by = B.y();
    w.ca = ca;
    w.sa = sa;
    w.niveau = index;
    w.t = s.size() >= 5 && s[4] > 0.03 ? s[4] : 0.12;
    const QPointF a1 = toWorld(A, ca, sa), b1 = toWorld(B, ca, sa);
    w.x1 = a1.x();
    w.y1 = a1.y();
    w.x2 = b1.x();
    w.y2 = b1.y();
    w.nx = -(w.y2 - w.y1) / L;
    w.ny = (w.x2 - w.x1) / L;
    w.z0 = f;
    w.z1 = c;
    const QPointF u = d / L, n(-u.y(), u.x());
    auto dot = [](QPointF p, QPointF q) { return p.x() * q.x() + p.y() * q.y(); };
    for (const OpeningRec& o : openings) {
      const QPointF M = (o.a + o.b) / 2 - A;
      const double along = dot(M, u);
      if (std::abs(dot(M, n)) > 0.25 || along < -0.1 || along > L + 0.1)
        continue;
      const double ua = std::clamp(dot(o.a - A, u), 0.0, L), ub = std::clamp(dot(o.b - A, u), 0.0, L);
      const double zb = o.win ? f + o.sill : f;
      const double zt = std::min(zb + o.h, c - 0.02);
      const MaquetteHole h{std::min(ua, ub), std::max(ua, ub), zb, zt};
      if (h.u1 - h.u0 > 0.05 && zt - zb > 0.05)
        w.trous.push_back(h);
    }
    out.push_back(std::move(w));
  }
  return out;
}

MaquetteSpans maquetteSpans(const MaquetteWall& wall, double middle)
{
  MaquetteSpans spans{{wall.z0, wall.z1}};
  for (const MaquetteHole& h : wall.trous)
    if (h.u0 <= middle && middle <= h.u1)
      spans = cut(spans, h.z0, h.z1);
  return spans;
}

MaquetteSpans maquetteExposed(double lo, double hi, const MaquetteSpans* spans)
{
  MaquetteSpans out{{lo, hi}};
  if (spans)
    for (const auto& [p0, p1] : *spans)
      out = cut(out, p0, p1);
  return out;
}

QImage versImage(const MaquetteAccumulator& acc, int W, int H, uint32_t defaultColour, double gain, int passes)
{
  QImage image(W, H, QImage::Format_RGBA8888);
  PaintWork work;
  paintRows(acc, image, 0, H, gain, work);
  fillGaps(image, defaultColour, passes, work);
  return image;
}

namespace {

// The floor slab of a level: its walls' footprint, a margin around it and
// the first wall's axes; none without a footprint.
std::optional<Slab> levelSlab(const PlanJson& level, int index, const MaquetteWall& first, double floorZ,
                              std::optional<double> previousCeiling)
{
  const auto polygons = PlanModel3D::footprint(readWalls(level, index));
  if (polygons.empty())
    return std::nullopt;
  double minX = HUGE_VAL, minY = HUGE_VAL, maxX = -HUGE_VAL, maxY = -HUGE_VAL;
  for (const PlanPolyline& poly : polygons)
    for (QPointF p : poly) {
      minX = std::min(minX, p.x());
      maxX = std::max(maxX, p.x());
      minY = std::min(minY, p.y());
      maxY = std::max(maxY, p.y());
    }
  Slab s;
  s.ca = first.ca;
  s.sa = first.sa;
  s.emprise = polygons;
  s.x0 = minX - 0.1;
  s.y0 = minY - 0.1;
  s.w = maxX - minX + 0.2;
  s.h = maxY - minY + 0.2;
  s.z = floorZ;
  s.zBot = PlanModel3D::slabBottom(previousCeiling, floorZ);
  s.niveau = index;
  return s;
}

// The exposure gain of the walls' texels, summed in the order of walls,
// sides and texels.
double wallsGain(const std::vector<Texture>& wallTextures, const SampleBins& samples, MaquetteAccumulator (&scratch)[2])
{
  double sum = 0;
  int64_t texels = 0;
  std::vector<double> terms[2];
  for (const Texture& t : wallTextures) {
    terms[0].clear();
    terms[1].clear();
    for (size_t band = 0; band < t.bands(); ++band) {
      samples.accumulate(t, band, scratch[0], &scratch[1]);
      addLuminances(scratch[0], terms[0]);
      addLuminances(scratch[1], terms[1]);
    }
    for (const auto& side : terms) {
      for (const double term : side)
        sum += term;
      texels += int64_t(side.size());
    }
  }
  return exposureGain(sum, texels);
}

}  // namespace

MaquetteModel batirMaquette(const std::vector<PlanJson>& levels, const CloudData* cloud)
{
  MaquetteModel model;
  std::vector<MaquetteWall> walls;
  std::vector<Slab> slabs;
  std::optional<double> previousCeiling;
  for (size_t i = 0; i < levels.size(); ++i) {
    const int index = int(i);
    auto kept = maquetteWalls(levels[i], index);
    const double f = levels[i].at("floor").get<double>(), c = levels[i].at("ceiling").get<double>();
    if (!kept.empty()) {
      if (auto slab = levelSlab(levels[i], index, kept.front(), f, previousCeiling))
        slabs.push_back(std::move(*slab));
      model.niveaux = index + 1;
      walls.insert(walls.end(), std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
    }
    previousCeiling = c;
  }
  if (walls.empty())
    return {};

  std::vector<Texture> wallTextures, slabTextures;
  size_t bins = 0;
  for (const MaquetteWall& w : walls) {
    wallTextures.emplace_back(gridSize(w.L, 2048), gridSize(w.z1 - w.z0, 512), bins);
    bins += wallTextures.back().bands();
  }
  for (const Slab& s : slabs) {
    slabTextures.emplace_back(gridSize(s.w, 4096), gridSize(s.h, 4096), bins);
    bins += slabTextures.back().bands();
  }
  SampleBins samples(bins);
  const bool coloured = cloud && !cloud->positions.empty() && !cloud->colors.empty();
  if (coloured)
    splat(*cloud, walls, wallTextures, slabs, slabTextures, samples);

  // The gain needs every wall's texels before any picture is made, summed
  // in the order of walls, sides and texels.
  MaquetteAccumulator scratch[2];
  const double gain = coloured ? wallsGain(wallTextures, samples, scratch) : 1;
  size_t bytes = 0;
  for (const Texture& t : wallTextures)
    bytes += 2 * PictureMemory::bytesFor(t);
  for (const Texture& t : slabTextures)
    bytes += PictureMemory::bytesFor(t);
  PictureMemory memory(bytes);
  PaintWork work;
  for (size_t w = 0; w < walls.size(); ++w) {
    const Texture& t = wallTextures[w];
    QImage side0 = memory.picture(t), side1 = memory.picture(t);
    paintSamples(samples, t, gain, side0, &side1, scratch, work);
    fillGaps(side0, kWallDefault, 6, work);
    fillGaps(side1, kWallDefault, 6, work);
    wallFaces(model, walls[w], t, std::make_shared<const QImage>(std::move(side0)),
              std::make_shared<const QImage>(std::move(side1)));
  }
  for (size_t k = 0; k < slabs.size(); ++k) {
    const Texture& t = slabTextures[k];
    QImage top = memory.picture(t);
    paintSamples(samples, t, gain, top, nullptr, scratch, work);
    fillGaps(top, kSlabDefault, 24, work);
    slabFaces(model, slabs[k], t, std::make_shared<const QImage>(std::move(top)));
  }
  return model;
}

}  // namespace quarlis::app
