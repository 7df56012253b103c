#include "app/viewer/disc_raster.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif

namespace quarlis::app {

namespace {

inline void blendPixel(QRgb& dst, QRgb src, int a)  // a in 0..256
{
  if (a >= 256) {
    dst = src;
    return;
  }
  const uint32_t ia = 256 - a;
  const uint32_t rb = (((src & 0x00FF00FFu) * a + (dst & 0x00FF00FFu) * ia) >> 8) & 0x00FF00FFu;
  const uint32_t ag = ((((src >> 8) & 0x00FF00FFu) * a + ((dst >> 8) & 0x00FF00FFu) * ia)) & 0xFF00FF00u;
  dst = rb | ag;
}

#if defined(__SSE2__)
// Four pixels at once, each with its own coverage (0..256), channel by
// channel the same sums as blendPixel: a coverage of 0 leaves the pixel and
// 256 puts the colour, given with its channels spread to 16 bits.
inline void blendFourSpread(QRgb* dst, __m128i s, const uint16_t* a)
{
  const __m128i zero = _mm_setzero_si128();
  const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst));
  const __m128i aa = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(a));
  const __m128i pairs = _mm_unpacklo_epi16(aa, aa);
  const __m128i a01 = _mm_unpacklo_epi32(pairs, pairs), a23 = _mm_unpackhi_epi32(pairs, pairs);
  const __m128i full = _mm_set1_epi16(256);
  const __m128i lo = _mm_srli_epi16(
      _mm_add_epi16(_mm_mullo_epi16(s, a01), _mm_mullo_epi16(_mm_unpacklo_epi8(d, zero), _mm_sub_epi16(full, a01))), 8);
  const __m128i hi = _mm_srli_epi16(
      _mm_add_epi16(_mm_mullo_epi16(s, a23), _mm_mullo_epi16(_mm_unpackhi_epi8(d, zero), _mm_sub_epi16(full, a23))), 8);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_packus_epi16(lo, hi));
}
#endif

// blendFourSpread of an ARGB colour.
inline void blendFour(QRgb* dst, QRgb src, const uint16_t* a)
{
#if defined(__SSE2__)
  blendFourSpread(dst, _mm_unpacklo_epi8(_mm_set1_epi32(int(src)), _mm_setzero_si128()), a);
#else
  for (int k = 0; k < 4; ++k)
    if (a[k]) blendPixel(dst[k], src, a[k]);
#endif
}

// Eight 16-bit lanes, a vector's worth.
struct alignas(16) Lanes {
  uint16_t v[8];
};

// Coverage of the pixel whose centre is (dx, dy) from the disc's centre.
inline int coverage(float dx, float dy, float reach, float reach2, float inner2, float gain)
{
  const float d2 = dx * dx + dy * dy;
  if (d2 >= reach2) return 0;
  const float cover =
      d2 <= inner2 && gain >= 1.0f ? 1.0f : std::clamp(reach - std::sqrt(d2), 0.0f, 1.0f) * gain;
  return int(cover * 256.0f + 0.5f);
}

// Small discs are stamped from coverages made once per batch for centres
// quantised to 1/8 pixel: no square root per pixel, and only the cells a
// disc covers are visited.
constexpr int kSub = 8;
constexpr float kStencilMaxDiameter = 8.0f;

struct Stencil {
  int half = 0, size = 0;
  // Rows of `stride` cells, zeros past the disc, so that a row can be
  // blended four cells at a time past its last non-zero cell.
  int stride = 0;
  std::vector<uint16_t> alpha;  // kSub * kSub variants of size rows
  struct Box {
    uint8_t x0, x1, y0, y1;  // non-zero cells, inclusive; x0 > x1 when none
  };
  std::vector<Box> boxes;
  // For a disc clear of every edge: the union of the variants' boxes, the
  // same for all variants so that the loops take as many steps for each
  // point, as rows of four-cell steps from cell clearAt of a variant.
  int clearRows = 0, clearQuads = 0, clearY0 = 0, clearX0 = 0;
  size_t clearAt = 0;

  explicit Stencil(float diameter)
  {
    const float r = std::max(diameter, 0.0f) * 0.5f;
    const float reach = r + 0.5f, reach2 = reach * reach;
    const float inner = std::max(r - 0.5f, 0.0f), inner2 = inner * inner;
    const float gain = diameter < 1.0f ? std::max(diameter, 0.0f) : 1.0f;
    half = int(std::ceil(reach));
    size = 2 * half + 1;
    stride = (size + 6) & ~3;
    alpha.assign(size_t(kSub * kSub * size * stride), 0);
    boxes.resize(kSub * kSub);
    for (int qy = 0; qy < kSub; ++qy)
      for (int qx = 0; qx < kSub; ++qx) {
        const int v = qy * kSub + qx;
        const float fx = (float(qx) + 0.5f) / kSub, fy = (float(qy) + 0.5f) / kSub;
        Box box{uint8_t(size), 0, uint8_t(size), 0};
        for (int sy = 0; sy < size; ++sy)
          for (int sx = 0; sx < size; ++sx) {
            const float dx = float(sx - half) + 0.5f - fx, dy = float(sy - half) + 0.5f - fy;
            const int a = coverage(dx, dy, reach, reach2, inner2, gain);
            alpha[size_t((v * size + sy) * stride + sx)] = uint16_t(a);
            if (a > 0) {
              box.x0 = std::min<uint8_t>(box.x0, uint8_t(sx)), box.x1 = std::max<uint8_t>(box.x1, uint8_t(sx));
              box.y0 = std::min<uint8_t>(box.y0, uint8_t(sy)), box.y1 = std::max<uint8_t>(box.y1, uint8_t(sy));
            }
          }
        boxes[v] = box;
      }
    int x0 = size, x1 = -1, y0 = size, y1 = -1;
    for (const Box& box : boxes)
      if (box.x0 <= box.x1)
        x0 = std::min<int>(x0, box.x0), x1 = std::max<int>(x1, box.x1), y0 = std::min<int>(y0, box.y0),
        y1 = std::max<int>(y1, box.y1);
    if (x0 <= x1) {
      clearY0 = y0, clearX0 = x0;
      clearRows = y1 - y0 + 1;
      clearQuads = (x1 - x0 + 4) / 4;  // within the row's stride, zeros past the disc
      clearAt = size_t(y0 * stride + x0);
    }
#if defined(__SSE2__)
    inverse = spreadClear([](uint16_t a) { return uint16_t(256 - a); });
#endif
  }

#if defined(__SSE2__)
  // The clear box's cells of every variant, row by row and four cells at a
  // time, as two vectors of f(coverage) for the pixels' channels (pixels 0
  // and 1, then 2 and 3): what blendFourSpread works out for each disc,
  // made once.
  std::vector<Lanes> inverse;  // 256 - coverage
  size_t clearVectors() const { return size_t(clearRows * clearQuads * 2); }
  template <class F>
  std::vector<Lanes> spreadClear(F f) const
  {
    std::vector<Lanes> out(size_t(kSub * kSub) * clearVectors());
    Lanes* at = out.data();
    for (int v = 0; v < kSub * kSub; ++v) {
      const uint16_t* cells = alpha.data() + size_t(v * size * stride) + clearAt;
      for (int r = 0; r < clearRows; ++r, cells += stride)
        for (int q = 0; q < clearQuads; ++q)
          for (int k = 0; k < 4; ++k, at += k % 2 == 0)
            std::fill_n(at->v + 4 * (k % 2), 4, f(cells[4 * q + k]));
    }
    return out;
  }
#endif
};

// How every point of one batch is drawn.
struct BatchDraw {
  QRgb colour = 0;
  const Stencil* stencil = nullptr;
  float reach = 0, reach2 = 0, inner2 = 0, gain = 1;
  // Half the height of the rows a point may touch, for binning.
  float extent = 0;

#if defined(__SSE2__)
  // The colour times each clear-box cell's coverage, channel by channel,
  // laid out as the stencil's complements (at most 255 * 256: no carry).
  // Made for a batch of at least 16 points per vector of it (a byte per
  // point at most: thousands of batches of a few points each cost more to
  // prepare than to draw), else empty and the colour spread for each disc.
  std::vector<Lanes> product;
#endif

  explicit BatchDraw(const DiscBatch& b, const Stencil* st) : colour(b.colour), stencil(st)
  {
#if defined(__SSE2__)
    if (st && b.count >= 16 * kSub * kSub * int64_t(st->clearVectors())) {
      const uint32_t c = b.colour;
      product = st->spreadClear([](uint16_t a) { return a; });
      for (Lanes& l : product)
        for (int k = 0; k < 8; ++k) l.v[k] = uint16_t(l.v[k] * (c >> (8 * (k % 4)) & 255));
    }
#endif
    const float r = std::max(b.diameter, 0.0f) * 0.5f;
    reach = r + 0.5f;
    reach2 = reach * reach;
    const float inner = std::max(r - 0.5f, 0.0f);
    inner2 = inner * inner;
    // Below one pixel across, the disc's coverage is scaled by its size.
    gain = b.diameter < 1.0f ? std::max(b.diameter, 0.0f) : 1.0f;
    extent = st ? float(st->half) + 1.0f : reach;
  }
};

// One disc, clipped to the rows [row0, row1) and the image's width. Kept
// apart from the band loops: it is seldom needed there (stampClear).
__attribute__((noinline)) void drawPoint(uchar* bits, qsizetype bpl, int width, const BatchDraw& d, float cx,
                                         float cy, int row0, int row1)
{
  const float e = d.extent;
  if (!(cy + e > float(row0) && cy - e < float(row1))) return;  // also drops NaN
  if (!(cx + e > 0 && cx - e < float(width))) return;
  if (const Stencil* st = d.stencil) {
    const float flx = std::floor(cx), fly = std::floor(cy);
    const int ix = int(flx), iy = int(fly);
    const int qx = std::min(int((cx - flx) * kSub), kSub - 1), qy = std::min(int((cy - fly) * kSub), kSub - 1);
    const int v = qy * kSub + qx;
    const Stencil::Box& box = st->boxes[v];
    const int ox = ix - st->half, oy = iy - st->half;
    const int sy0 = std::max<int>(box.y0, row0 - oy), sy1 = std::min<int>(box.y1, row1 - 1 - oy);
    const int sx0 = std::max<int>(box.x0, -ox), sx1 = std::min<int>(box.x1, width - 1 - ox);
    const uint16_t* cells = st->alpha.data() + size_t(v * st->size * st->stride);
    const int quads = (sx1 - sx0 + 4) / 4;
    const bool whole = ox + sx0 + 4 * quads <= width;  // the last four cells still on the row
    for (int sy = sy0; sy <= sy1; ++sy) {
      QRgb* line = reinterpret_cast<QRgb*>(bits + (oy + sy) * bpl) + ox;
      const uint16_t* row = cells + sy * st->stride;
      if (whole) {
        for (int q = 0, sx = sx0; q < quads; ++q, sx += 4) blendFour(line + sx, d.colour, row + sx);
        continue;
      }
      int sx = sx0;
      for (; sx + 3 <= sx1; sx += 4) blendFour(line + sx, d.colour, row + sx);
      for (; sx <= sx1; ++sx)
        if (const int a = row[sx]) blendPixel(line[sx], d.colour, a);
    }
    return;
  }
  const int y0 = std::max(row0, int(std::floor(cy - d.reach)));
  const int y1 = std::min(row1 - 1, int(std::floor(cy + d.reach)));
  const int x0 = std::max(0, int(std::floor(cx - d.reach)));
  const int x1 = std::min(width - 1, int(std::floor(cx + d.reach)));
  for (int y = y0; y <= y1; ++y) {
    QRgb* line = reinterpret_cast<QRgb*>(bits + y * bpl);
    const float dy = float(y) + 0.5f - cy;
    for (int x = x0; x <= x1; ++x) {
      const int a = coverage(float(x) + 0.5f - cx, dy, d.reach, d.reach2, d.inner2, d.gain);
      if (a > 0) blendPixel(line[x], d.colour, a);
    }
  }
}

// A stamped disc found and waiting for its rows: its variant's clear box,
// from row `first` of the box for `rows` rows (fewer than the box's where
// the band's edge cuts it), with the pixel under the first drawn cell (coverage
// 0 leaves a pixel as it was, so the box is stamped whole). A disc that is
// not stamped keeps its centre for drawPoint, row null.
struct Waiting {
  uchar* row;
  int variant, first, rows;
  float cx, cy;
};

// Rows of Quads four-cell steps of a waiting disc's box (0: the stencil's
// own step count, for sizes without a loop of their own).
template <int Quads>
__attribute__((always_inline)) inline void stampRows(qsizetype bpl, const BatchDraw& d, const Waiting& w, int rows)
{
  const Stencil& st = *d.stencil;
  const int quads = Quads ? Quads : st.clearQuads;
  uchar* row = w.row;
#if defined(__SSE2__)
  if (d.product.empty()) {
    const __m128i spread = _mm_unpacklo_epi8(_mm_set1_epi32(int(d.colour)), _mm_setzero_si128());
    const uint16_t* cells =
        st.alpha.data() + size_t(w.variant * st.size * st.stride) + st.clearAt + size_t(w.first * st.stride);
    for (int r = 0; r < rows; ++r, row += bpl, cells += st.stride)
      for (int q = 0; q < quads; ++q) blendFourSpread(reinterpret_cast<QRgb*>(row) + 4 * q, spread, cells + 4 * q);
    return;
  }
  // blendFourSpread's sums with the products made once per batch.
  const size_t at = size_t(w.variant) * st.clearVectors() + size_t(w.first * quads * 2);
  const Lanes* product = d.product.data() + at;
  const Lanes* inverse = st.inverse.data() + at;
  const __m128i zero = _mm_setzero_si128();
  const auto load = [](const Lanes& l) { return _mm_load_si128(reinterpret_cast<const __m128i*>(l.v)); };
  for (int r = 0; r < rows; ++r, row += bpl)
    for (int q = 0; q < quads; ++q, product += 2, inverse += 2) {
      __m128i* px = reinterpret_cast<__m128i*>(row) + q;
      const __m128i under = _mm_loadu_si128(px);
      const __m128i lo = _mm_srli_epi16(
          _mm_add_epi16(load(product[0]), _mm_mullo_epi16(_mm_unpacklo_epi8(under, zero), load(inverse[0]))), 8);
      const __m128i hi = _mm_srli_epi16(
          _mm_add_epi16(load(product[1]), _mm_mullo_epi16(_mm_unpackhi_epi8(under, zero), load(inverse[1]))), 8);
      _mm_storeu_si128(px, _mm_packus_epi16(lo, hi));
    }
#else
  const uint16_t* cells =
      st.alpha.data() + size_t(w.variant * st.size * st.stride) + st.clearAt + size_t(w.first * st.stride);
  for (int r = 0; r < rows; ++r, row += bpl, cells += st.stride)
    for (int q = 0; q < quads; ++q) blendFour(reinterpret_cast<QRgb*>(row) + 4 * q, d.colour, cells + 4 * q);
#endif
}

// The rows [row0, row1) of the image one worker draws.
struct Band {
  uchar* bits;
  qsizetype bpl;
  int width, row0, row1;
};

// Where a stamped disc's centre must lie for its box to be clear of the
// image's left and right edges (x in [x0, x1)) and, at least 0, for
// truncation to floor it (y from y0), and the y from which and below which
// its box reaches the band's rows (all of them from cut0 to cut1).
struct StampBounds {
  float x0 = 0, x1 = 0, y0 = 0;  // none by default
  float reach0 = 0, reach1 = 0, cut0 = 0, cut1 = 0;
  StampBounds(const Stencil* st, const BatchDraw& d, const Band& band)
  {
    if (!st || st->clearRows == 0) {  // drawPoint for every disc, which makes the exact test
      reach0 = float(band.row0) - d.extent - 1.0f, reach1 = float(band.row1) + d.extent + 1.0f;
      return;
    }
    const int dx = st->half - st->clearX0, dy = st->half - st->clearY0;
    x0 = float(std::max(0, dx));
    x1 = float(band.width + dx - 4 * st->clearQuads + 1);
    // The box's rows are floor(cy) - dy and the clearRows - 1 below it.
    reach0 = float(std::max(0, band.row0 + dy - st->clearRows + 1));
    reach1 = float(band.row1 + dy);
    y0 = reach0;
    cut0 = float(band.row0 + dy);
    cut1 = float(band.row1 + dy - st->clearRows + 1);
    // Above the image's top a centre is left to drawPoint (truncation).
    if (band.row0 + dy - st->clearRows + 1 < 0) reach0 = float(band.row0) - d.extent - 1.0f;
  }
};

// With several workers, the points in runs of up to kRun points of one batch,
// each sorted once into the bands its discs may reach, in their order,
// instead of every worker reading every point for its band (eight readings
// of 79 MB at full density on eight workers). A run is sorted by whichever
// worker takes it first from a shared count, and a worker whose next run is
// still unsorted sorts others meanwhile, or reads that run whole once none
// is left: no worker ever waits for another, so one the system holds back
// delays no other's band. The bands' lists are supersets: the drawing tests
// each point as when it reads the batch whole.
constexpr int64_t kRun = 4096;
constexpr int64_t kRunRoom = kRun + kRun / 4;  // a run whose lists hold more is read whole

struct Runs {
  enum : uint8_t { unsorted, sorting, sorted, whole };
  struct Run {
    int batch;
    int64_t begin, end;
  };
  int bands = 0;
  std::vector<Run> runs;
  std::vector<size_t> firstRun;  // per batch, then the run count
  // The rows a batch's disc reaches from its centre's row: [iy - up, iy + down].
  std::vector<std::pair<int, int>> reach;
  std::vector<uint8_t> bandOfRow;
  float* lists = nullptr;     // kRunRoom x, y pairs per run
  int32_t* starts = nullptr;  // bands + 1 per run
  std::unique_ptr<std::atomic<uint8_t>[]> state;
  std::atomic<size_t> next{0};

  // Sorts runs from the shared count until run r is sorted, or none is left
  // within a few runs of it (a worker the system holds back in run r's
  // sorting would otherwise leave all the sorting to the others before they
  // draw); true when run r's lists may be read.
  bool ready(const std::vector<DiscBatch>& batches, size_t r)
  {
    const size_t within = std::min(runs.size(), r + 2 * size_t(bands));
    while (state[r].load(std::memory_order_acquire) < sorted) {
      if (next.load(std::memory_order_relaxed) >= within) break;
      const size_t t = next.fetch_add(1, std::memory_order_relaxed);
      if (t >= runs.size()) break;
      state[t].store(sorting, std::memory_order_relaxed);
      state[t].store(sort(batches, t) ? sorted : whole, std::memory_order_release);
    }
    return state[r].load(std::memory_order_acquire) == sorted;
  }

  bool sort(const std::vector<DiscBatch>& batches, size_t t)
  {
    const Run& run = runs[t];
    const float* xy = batches[size_t(run.batch)].xy + 2 * run.begin;
    const int64_t n = run.end - run.begin;
    const auto [up, down] = reach[size_t(run.batch)];
    const int h = int(bandOfRow.size());
    int32_t* start = starts + t * size_t(bands + 1);
    int32_t count[64] = {};
    uint8_t from[kRun], to[kRun];  // bands reached, from > to when none
    for (int64_t i = 0; i < n; ++i) {
      const float y = xy[2 * i + 1];
      int f = 1, l = 0;
      // Truncation floors a y from 0 on and raises one above: its disc is
      // listed for row 0's band all the same (the lists may hold more).
      if (y > -1e6f && y < 1e6f) {  // also not a number: drawn by no band
        const int iy = int(y), top = iy - up, bottom = iy + down;
        if (bottom >= 0 && top < h) {
          f = bandOfRow[size_t(std::max(top, 0))], l = bandOfRow[size_t(std::min(bottom, h - 1))];
          ++count[f];
          for (int j = f + 1; j <= l; ++j) ++count[j];
        }
      }
      from[i] = uint8_t(f), to[i] = uint8_t(l);
    }
    int32_t at = 0;
    for (int j = 0; j < bands; ++j) start[j] = at, at += count[j];
    start[bands] = at;
    if (at > kRunRoom) return false;
    float* out = lists + t * size_t(2 * kRunRoom);
    int32_t fill[64];
    std::copy(start, start + bands, fill);
    for (int64_t i = 0; i < n; ++i) {
      const int f = from[i], l = to[i];
      if (f > l) continue;
      uint64_t point;  // x and y as they are
      std::memcpy(&point, xy + 2 * i, sizeof point);
      std::memcpy(out + 2 * fill[f]++, &point, sizeof point);
      for (int j = f + 1; j <= l; ++j) std::memcpy(out + 2 * fill[j]++, &point, sizeof point);
    }
    return true;
  }
};

// The runs' buffers, kept by the painting thread from frame to frame (about
// 1.25 times the points' positions).
struct RunBuffers {
  // Left unset: the workers' sorting touches the pages first, each its own
  // runs', instead of one thread filling them all with zeros.
  std::unique_ptr<float[]> lists;
  size_t capacity = 0;
  std::vector<int32_t> starts;
};

// The points of one batch whose discs may reach the band, drawn in their
// order. The points come in no order over the band, so most discs' rows are
// out of the caches: each disc waits kAhead points between being found and
// being drawn while its rows are fetched. Four y values are tested at once.
template <int Rows, int Quads>
void drawBatch(const Band& band, const std::vector<DiscBatch>& batches, size_t k, const BatchDraw& d, Runs* runs,
               int bandIndex)
{
  const DiscBatch& batch = batches[k];
  const Stencil* st = d.stencil;
  const StampBounds b(st, d, band);
  const int boxRows = Rows ? Rows : st ? st->clearRows : 0;
  constexpr unsigned kAhead = 16;
  Waiting waiting[kAhead];
  unsigned found = 0;
  auto draw = [&](const Waiting& w) {
    if (!w.row) drawPoint(band.bits, band.bpl, band.width, d, w.cx, w.cy, band.row0, band.row1);
    else if (w.rows == boxRows) stampRows<Quads>(band.bpl, d, w, boxRows);
    else stampRows<Quads>(band.bpl, d, w, w.rows);
  };
  auto take = [&](float cx, float cy) {
    Waiting w{nullptr, 0, 0, 0, cx, cy};
    if (cx >= b.x0 && cx < b.x1 && cy >= b.y0) {
      const int ix = int(cx), iy = int(cy);  // floors: both are positive
      const int qx = std::min(int((cx - float(ix)) * kSub), kSub - 1);
      const int qy = std::min(int((cy - float(iy)) * kSub), kSub - 1);
      const int top = iy - st->half + st->clearY0;
      w.first = std::max(0, band.row0 - top);
      w.rows = std::min(boxRows, band.row1 - top) - w.first;
      w.row = band.bits + (top + w.first) * band.bpl + 4 * (ix - st->half + st->clearX0);
      w.variant = qy * kSub + qx;
      const uchar* row = w.row;
      for (int r = 0; r < w.rows; ++r, row += band.bpl) __builtin_prefetch(row, 1);
    } else if (!(cx + d.extent > 0 && cx - d.extent < float(band.width))) {
      return;  // drawPoint's own test: no pixel to draw
    }
    const unsigned slot = found++ % kAhead;
    if (found > kAhead) draw(waiting[slot]);
    waiting[slot] = w;
  };
  auto scan = [&](const float* xy, int64_t count) {
    int64_t i = 0;
#if defined(__SSE2__)
    const __m128 vlo = _mm_set1_ps(b.reach0), vhi = _mm_set1_ps(b.reach1);
    for (; i + 4 <= count; i += 4) {
      const __m128 a = _mm_loadu_ps(xy + 2 * i), c = _mm_loadu_ps(xy + 2 * i + 4);
      const __m128 ys = _mm_shuffle_ps(a, c, _MM_SHUFFLE(3, 1, 3, 1));
      // Ordered comparisons: a y that is not a number is left out.
      for (int in = _mm_movemask_ps(_mm_and_ps(_mm_cmpge_ps(ys, vlo), _mm_cmplt_ps(ys, vhi))); in != 0;
           in &= in - 1) {
        const int64_t j = i + __builtin_ctz(unsigned(in));
        take(xy[2 * j], xy[2 * j + 1]);
      }
    }
#endif
    for (; i < count; ++i)
      if (xy[2 * i + 1] >= b.reach0 && xy[2 * i + 1] < b.reach1) take(xy[2 * i], xy[2 * i + 1]);
  };
  if (!runs) {
    scan(batch.xy, batch.count);
  } else {
    for (size_t r = runs->firstRun[k]; r < runs->firstRun[k + 1]; ++r) {
      const Runs::Run& run = runs->runs[r];
      if (runs->ready(batches, r)) {
        const int32_t* start = runs->starts + r * size_t(runs->bands + 1);
        scan(runs->lists + r * size_t(2 * kRunRoom) + 2 * start[bandIndex], start[bandIndex + 1] - start[bandIndex]);
      } else {
        scan(batch.xy + 2 * run.begin, run.end - run.begin);
      }
    }
  }
  for (unsigned q = found > kAhead ? found - kAhead : 0; q < found; ++q) draw(waiting[q % kAhead]);
}

// The points of every batch whose discs may reach the band, in their order,
// from the runs' lists when there are runs, else read whole. The stamps of
// the sizes up to 8 pixels have loops of their own counts.
void drawBand(const Band& band, const std::vector<DiscBatch>& batches, const std::vector<BatchDraw>& draws,
              Runs* runs = nullptr, int bandIndex = 0)
{
  for (size_t k = 0; k < batches.size(); ++k) {
    const BatchDraw& d = draws[k];
    const Stencil* st = d.stencil;
    const int shape = st ? st->clearRows * 16 + st->clearQuads : 0;
    switch (shape) {
      case 3 * 16 + 1: drawBatch<3, 1>(band, batches, k, d, runs, bandIndex); break;
      case 5 * 16 + 2: drawBatch<5, 2>(band, batches, k, d, runs, bandIndex); break;
      case 7 * 16 + 2: drawBatch<7, 2>(band, batches, k, d, runs, bandIndex); break;
      case 9 * 16 + 3: drawBatch<9, 3>(band, batches, k, d, runs, bandIndex); break;
      default: drawBatch<0, 0>(band, batches, k, d, runs, bandIndex); break;
    }
  }
}

// Bands of rows holding about equal shares of the points, from a sample of
// their rows: the first row of each of `n` bands, then the image's height.
std::vector<int> balancedBands(const std::vector<DiscBatch>& batches, int64_t total, int height, int n)
{
  std::vector<int64_t> perRow(size_t(height), 0);
  const int64_t step = std::max<int64_t>(1, total / 65536);
  int64_t next = 0, sampled = 0;
  for (const DiscBatch& b : batches) {
    int64_t i = next;
    for (; i < b.count; i += step) {
      const float y = b.xy[2 * i + 1];
      if (y >= 0 && y < float(height)) ++perRow[size_t(y)], ++sampled;
    }
    next = i - b.count;
  }
  std::vector<int> first(size_t(n) + 1, height);
  first[0] = 0;
  int64_t seen = 0;
  int band = 1;
  for (int row = 0; row < height && band < n; ++row) {
    seen += perRow[size_t(row)];
    while (band < n && seen * n >= sampled * band) first[size_t(band++)] = row + 1;
  }
  return first;
}

// The runs of the batches and the rows their discs reach, for the bands
// whose first rows are `first`; the lists in the painting thread's buffers.
std::unique_ptr<Runs> makeRuns(const std::vector<DiscBatch>& batches, const std::vector<BatchDraw>& draws,
                               const std::vector<int>& first, int h)
{
  auto runs = std::make_unique<Runs>();
  runs->bands = int(first.size()) - 1;
  for (size_t k = 0; k < batches.size(); ++k) {
    runs->firstRun.push_back(runs->runs.size());
    for (int64_t b = 0; b < batches[k].count; b += kRun)
      runs->runs.push_back({int(k), b, std::min(b + kRun, batches[k].count)});
    const Stencil* st = draws[k].stencil;
    if (st && st->clearRows > 0) {
      const int dy = st->half - st->clearY0;
      runs->reach.push_back({dy, st->clearRows - 1 - dy});
    } else {
      const int rows = int(std::ceil(draws[k].extent)) + 1;
      runs->reach.push_back({rows, rows});
    }
  }
  runs->firstRun.push_back(runs->runs.size());
  runs->bandOfRow.resize(size_t(h));
  for (int j = 0; j < runs->bands; ++j)
    std::fill(runs->bandOfRow.begin() + first[size_t(j)], runs->bandOfRow.begin() + first[size_t(j) + 1], uint8_t(j));
  static thread_local RunBuffers buffers;
  const size_t lists = runs->runs.size() * size_t(2 * kRunRoom), starts = runs->runs.size() * size_t(runs->bands + 1);
  // Only grown: a gesture's frames at a stride need less, and the first
  // frame after it would pay for the pages again (the projector keeps its
  // output likewise).
  if (buffers.capacity < lists) {
    buffers.lists.reset();
    buffers.lists.reset(new float[lists]);
    buffers.capacity = lists;
  }
  if (buffers.starts.size() < starts) buffers.starts.resize(starts);
  runs->lists = buffers.lists.get();
  runs->starts = buffers.starts.data();
  runs->state = std::make_unique<std::atomic<uint8_t>[]>(runs->runs.size());
  for (size_t r = 0; r < runs->runs.size(); ++r) runs->state[r].store(Runs::unsorted, std::memory_order_relaxed);
  return runs;
}

}  // namespace

int defaultDrawThreads()
{
  return std::clamp(int(std::thread::hardware_concurrency()), 1, 16);
}

void drawDiscs(QImage& image, const std::vector<DiscBatch>& batches, int threads, const RowsUnder& under)
{
  if (image.isNull()) return;
  if (batches.empty()) {
    if (under) under(0, image.height());
    return;
  }
  Q_ASSERT(image.format() == QImage::Format_ARGB32_Premultiplied);
  int64_t total = 0;
  for (const auto& b : batches) total += b.count;
  const int h = image.height();
  const int w = image.width();
  int n = threads > 0 ? threads : defaultDrawThreads();
  n = int(std::clamp<int64_t>(std::min<int64_t>(n, total / 20000 + 1), 1, 64));
  // Detached once, before the workers share the pixels.
  uchar* bits = image.bits();
  const qsizetype bpl = image.bytesPerLine();
  // One stencil per distinct small diameter.
  std::vector<std::pair<float, std::unique_ptr<Stencil>>> made;
  std::vector<BatchDraw> draws;
  draws.reserve(batches.size());
  for (const DiscBatch& b : batches) {
    const Stencil* st = nullptr;
    if (b.diameter <= kStencilMaxDiameter) {
      auto it = std::find_if(made.begin(), made.end(), [&](const auto& m) { return m.first == b.diameter; });
      if (it == made.end()) {
        made.emplace_back(b.diameter, std::make_unique<Stencil>(b.diameter));
        it = made.end() - 1;
      }
      st = it->second.get();
    }
    draws.emplace_back(b, st);
  }
  if (n == 1 || total < 50'000) {
    if (under) under(0, h);
    drawBand({bits, bpl, w, 0, h}, batches, draws);
    return;
  }

  const std::vector<int> first = balancedBands(batches, total, h, n);
  const std::unique_ptr<Runs> runs = makeRuns(batches, draws, first, h);
  auto work = [&](int band) {
    const int row0 = first[size_t(band)], row1 = first[size_t(band) + 1];
    if (row0 >= row1) return;
    // The band's rows then stay in the worker's caches for its discs.
    if (under) under(row0, row1);
    drawBand({bits, bpl, w, row0, row1}, batches, draws, runs.get(), band);
  };
  std::vector<std::thread> workers;
  workers.reserve(n - 1);
  for (int c = 1; c < n; ++c) workers.emplace_back(work, c);
  work(0);
  for (auto& t : workers) t.join();
}

}  // namespace quarlis::app
