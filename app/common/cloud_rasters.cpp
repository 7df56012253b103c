#include "app/common/cloud_rasters.h"

#include "app/common/chunks.h"
#include "engine/core/common/huge_pages.h"
#include "engine/core/common/numfmt.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <new>

namespace quarlis::app {

namespace {

int64_t pointsIn(const std::vector<float>& pos, int64_t count)
{
  return std::clamp<int64_t>(count, 0, int64_t(pos.size() / 3));
}

// A cloud extracted without camera colour has no colour array: grey.
void paintPixel(uint8_t* px, const std::vector<uint8_t>& col, bool coloured, int64_t i)
{
  if (coloured) {
    px[0] = col[size_t(3 * i)];
    px[1] = col[size_t(3 * i + 1)];
    px[2] = col[size_t(3 * i + 2)];
  } else {
    px[0] = px[1] = px[2] = 128;
  }
  px[3] = 255;
}

// The cell of a coordinate, or -1 outside [0, cells): compared as a floating
// value first, so that a far outlier never wraps onto a valid cell.
int cellOf(double v, int cells)
{
  const double f = std::floor(v);
  return f >= 0 && f < double(cells) ? int(f) : -1;
}

// floor(num / den) as a cell, like cellOf, without the division where the
// product by the reciprocal lies clear of a cell's edges: under 2^24 cells
// the two differ by far less than 2^-20, so both fall in the same cell.
int cellOfQuotient(double num, double den, double inv, int cells)
{
  const double t = num * inv;
  if (t > 0 && t < double(std::min(cells, 1 << 24))) {
    const int c = int(t);
    const double f = t - double(c);
    if (f > 0x1p-20 && f < 1 - 0x1p-20)
      return c;
  }
  return cellOf(num / den, cells);
}

}  // namespace

void fillHoles(uint8_t* rgba, int w, int h)
{
  if (w <= 0 || h <= 0)
    return;
  const size_t pixels = size_t(w) * size_t(h);
  // Only transparent pixels are written in a pass, so the colours of the
  // pass's data pixels are still those of its snapshot: the alpha suffices.
  // Rows are shared out among threads: each writes only its own.
  const std::unique_ptr<uint8_t[]> data(new uint8_t[pixels]);  // each pass sets every byte
  talvex::adviseHugePages(data.get(), pixels);
  const int chunks = std::min(chunkCount(int64_t(pixels)), h);
  std::vector<uint8_t> filled(size_t(std::max(chunks, 1)));
  for (int pass = 0; pass < 2; ++pass) {
    forChunks(int64_t(pixels), chunks, [&](int, int64_t begin, int64_t end) {
      for (int64_t p = begin; p < end; ++p) data[size_t(p)] = rgba[4 * p + 3] != 0;
    });
    forChunks(h, chunks, [&](int chunk, int64_t rowBegin, int64_t rowEnd) {
      // Data pixels per column over the row and its neighbours, with an
      // empty column on each side: most transparent pixels have fewer than
      // three data neighbours and are passed over on this count alone; the
      // others divide by it.
      std::vector<uint8_t> none(size_t(w), 0), columns(size_t(w) + 2, 0);
      bool any = false;
      for (int r = int(rowBegin); r < int(rowEnd); ++r) {
        const uint8_t* mid = &data[size_t(r) * size_t(w)];
        const uint8_t* up = r > 0 ? mid - w : none.data();
        const uint8_t* down = r + 1 < h ? mid + w : none.data();
        for (int c = 0; c < w; ++c) columns[size_t(c) + 1] = uint8_t(up[c] + mid[c] + down[c]);
        const int r0 = std::max(r - 1, 0), r1 = std::min(r + 1, h - 1);
        for (int c = 0; c < w; ++c) {
          const unsigned k = unsigned(columns[size_t(c)] + columns[size_t(c) + 1] + columns[size_t(c) + 2]);
          if (mid[c] || k < 3)
            continue;
          const int c0 = std::max(c - 1, 0), c1 = std::min(c + 1, w - 1);
          unsigned sr = 0, sg = 0, sb = 0;
          for (int rr = r0; rr <= r1; ++rr)
            for (int cc = c0; cc <= c1; ++cc) {
              const size_t q = size_t(rr) * size_t(w) + size_t(cc);
              const unsigned m = data[q];
              sr += m * rgba[4 * q], sg += m * rgba[4 * q + 1], sb += m * rgba[4 * q + 2];
            }
          uint8_t* px = rgba + 4 * (size_t(r) * size_t(w) + size_t(c));
          px[0] = uint8_t(sr / k), px[1] = uint8_t(sg / k), px[2] = uint8_t(sb / k);
          px[3] = 255;
          any = true;
        }
      }
      filled[size_t(chunk)] = any;
    });
    if (std::find(filled.begin(), filled.end(), uint8_t(1)) == filled.end())
      break;
  }
}

namespace {

// Cloud to plan: by -angle about the origin, then by theta about (cx, cy);
// the points kept are those of the height band.
struct OrthoPlan {
  explicit OrthoPlan(const OrthoRequest& request)
      : q(request), pos(request.pos.data()), ca(std::cos(request.angle)), sa(std::sin(request.angle)),
        ct(std::cos(request.theta)), st(std::sin(request.theta))
  {
  }
  void plan(double x, double y, double& X, double& Y) const
  {
    const double x1 = x * ca + y * sa, y1 = -x * sa + y * ca;
    X = q.cx + (x1 - q.cx) * ct - (y1 - q.cy) * st;
    Y = q.cy + (x1 - q.cx) * st + (y1 - q.cy) * ct;
  }
  bool inBand(int64_t i) const
  {
    const double x = pos[3 * i], y = pos[3 * i + 1], z = pos[3 * i + 2];
    return z >= q.zLo && z <= q.zHi && std::isfinite(x) && std::isfinite(y);
  }
  const OrthoRequest& q;
  const float* pos;
  double ca, sa, ct, st;
};

struct OrthoBox {
  double minX = INFINITY, maxX = -INFINITY, minY = INFINITY, maxY = -INFINITY;
};

// The plan extent of the band's points.
OrthoBox planBox(const OrthoPlan& op, int64_t n, int chunks)
{
  std::vector<OrthoBox> boxes(chunks);
  forChunks(n, chunks, [&](int chunk, int64_t begin, int64_t end) {
    OrthoBox b;
    for (int64_t i = begin; i < end; ++i) {
      if (!op.inBand(i))
        continue;
      double X, Y;
      op.plan(op.pos[3 * i], op.pos[3 * i + 1], X, Y);
      b.minX = std::min(b.minX, X), b.maxX = std::max(b.maxX, X);
      b.minY = std::min(b.minY, Y), b.maxY = std::max(b.maxY, Y);
    }
    boxes[size_t(chunk)] = b;
  });
  OrthoBox all;
  for (const OrthoBox& b : boxes) {
    all.minX = std::min(all.minX, b.minX), all.maxX = std::max(all.maxX, b.maxX);
    all.minY = std::min(all.minY, b.minY), all.maxY = std::max(all.maxY, b.maxY);
  }
  return all;
}

// Each pixel's winning colour, opaque; pixels without a point stay clear.
void paintWinners(const uint64_t* keys, size_t pixels, int chunks, uint8_t* rgba)
{
  forChunks(int64_t(pixels), chunks, [&](int, int64_t begin, int64_t end) {
    for (int64_t p = begin; p < end; ++p)
      if (const uint64_t key = keys[size_t(p)]) {
        uint8_t* px = &rgba[4 * size_t(p)];
        px[0] = uint8_t(key >> 16), px[1] = uint8_t(key >> 8), px[2] = uint8_t(key), px[3] = 255;
      }
  });
}

}  // namespace

RasterRecord orthoRaster(const OrthoRequest& q)
{
  const int64_t n = pointsIn(q.pos, q.count);
  const bool coloured = q.col.size() >= size_t(3 * n);
  const float* pos = q.pos.data();
  const OrthoPlan op(q);
  const auto plan = [&](double x, double y, double& X, double& Y) { op.plan(x, y, X, Y); };
  const auto inBand = [&](int64_t i) { return op.inBand(i); };
  // The chunk's rank in a pixel's key has 8 bits.
  const int chunks = std::clamp(q.threads > 0 ? q.threads : n < (1 << 20) ? 1 : chunkCount(n), 1, 255);
  const OrthoBox box = planBox(op, n, chunks);
  const double minX = box.minX, maxX = box.maxX, minY = box.minY, maxY = box.maxY;
  if (!(minX <= maxX) || !(minY <= maxY))
    return {};
  const double width = maxX - minX, height = maxY - minY;
  const double gsd = std::max(std::max(width, height) / double(std::max(q.maxPx, 1)), kRasterMinGsd);
  const int w = int(std::ceil(width / gsd)) + 1, h = int(std::ceil(height / gsd)) + 1;
  const size_t pixels = size_t(w) * size_t(h);
  const double perGsd = 1 / gsd;
  const auto pixelOf = [&](int64_t i) -> int64_t {
    double X, Y;
    plan(pos[3 * i], pos[3 * i + 1], X, Y);
    const int c = cellOfQuotient(X - minX, gsd, perGsd, w), r = cellOfQuotient(maxY - Y, gsd, perGsd, h);
    return c < 0 || r < 0 ? -1 : int64_t(r) * w + c;
  };

  // A pixel's winner in one word, settled among threads by compare-and-swap:
  // the height's bits turned into an unsigned key of the same order, the
  // chunk's rank (of equal heights the earlier chunk, so the earlier point),
  // then the colour, so that no pass looks the colours up afterwards. Within
  // a chunk points come in cloud order and the first of equal heights stays.
  // Zero is no point: calloc hands a large block over in pages the system has
  // already zeroed, first touched by the threads that use them.
  const std::unique_ptr<uint64_t[], void (*)(void*)> keys(
      static_cast<uint64_t*>(std::calloc(pixels, sizeof(uint64_t))), std::free);
  if (!keys)
    throw std::bad_alloc();
  talvex::adviseHugePages(keys.get(), pixels * sizeof(uint64_t));
  // The image's bytes are zeroed on one more thread meanwhile.
  RasterRecord out;
  auto sizing = std::async(std::launch::async, [&] {
    talvex::reserveLarge(out.rgba, 4 * pixels);
    out.rgba.resize(4 * pixels);
  });
  forChunks(n, chunks, [&](int chunk, int64_t begin, int64_t end) {
    const uint64_t rank = uint64_t(255 - chunk) << 24;
    // A compare-and-swap lets no later load pass it: the pixels of a block
    // of points are fetched before the first of them is settled.
    constexpr int kBlock = 64;
    size_t where[kBlock];
    uint64_t what[kBlock];
    for (int64_t b = begin; b < end; b += kBlock) {
      int k = 0;
      for (int64_t i = b, e = std::min(b + kBlock, end); i < e; ++i) {
        if (!inBand(i))
          continue;
        const float z = pos[3 * i + 2];
        if (!(z > -1e30f))  // not above the empty pixel's height
          continue;
        const int64_t p = pixelOf(i);
        if (p < 0)
          continue;
        uint32_t bits;
        const float z0 = z == 0 ? 0.0f : z;  // -0 ties with +0
        std::memcpy(&bits, &z0, 4);
        bits = bits & 0x80000000u ? ~bits : bits | 0x80000000u;
        const uint32_t rgb = coloured ? uint32_t(q.col[size_t(3 * i)]) << 16 | uint32_t(q.col[size_t(3 * i + 1)]) << 8 |
                                            q.col[size_t(3 * i + 2)]
                                      : 0x808080u;
        where[k] = size_t(p);
        what[k] = uint64_t(bits) << 32 | rank | rgb;
        __builtin_prefetch(&keys[size_t(p)], 1);
        ++k;
      }
      for (int j = 0; j < k; ++j) {
        const uint64_t key = what[j];
        std::atomic_ref<uint64_t> slot(keys[where[j]]);
        uint64_t now = slot.load(std::memory_order_relaxed);
        while (key >> 24 > now >> 24 && !slot.compare_exchange_weak(now, key, std::memory_order_relaxed)) {
        }
      }
    }
  });
  sizing.get();
  paintWinners(keys.get(), pixels, chunks, out.rgba.data());
  fillHoles(out.rgba.data(), w, h);
  out.w = w, out.h = h;
  out.gsd = gsd, out.minX = minX, out.maxY = maxY;
  return out;
}

RasterRecord sectionRaster(const SectionRequest& q)
{
  const double dx = q.bx - q.ax, dy = q.by - q.ay;
  const double L = std::sqrt(dx * dx + dy * dy);
  if (!(L >= 0.2) || !std::isfinite(L) || !(q.zHi > q.zLo) || !std::isfinite(q.zHi - q.zLo) ||
      !std::isfinite(q.ax) || !std::isfinite(q.ay))
    return {};
  const double ux = dx / L, uy = dy / L, Hz = q.zHi - q.zLo;
  const double gsd = std::max(std::max(L, Hz) / double(std::max(q.maxPx, 1)), kRasterMinGsd);
  const int w = int(std::ceil(L / gsd)) + 1, h = int(std::ceil(Hz / gsd)) + 1;

  const int64_t n = pointsIn(q.pos, q.count);
  const bool coloured = q.col.size() >= size_t(3 * n);
  const float* pos = q.pos.data();
  RasterRecord out;
  const size_t pixels = size_t(w) * size_t(h);
  out.rgba.assign(4 * pixels, 0);
  std::vector<float> nearest(pixels, 1e30f);
  bool any = false;
  for (int64_t i = 0; i < n; ++i) {
    const double x = pos[3 * i], y = pos[3 * i + 1], z = pos[3 * i + 2];
    if (!(z >= q.zLo && z <= q.zHi))
      continue;
    const double along = (x - q.ax) * ux + (y - q.ay) * uy;
    if (!(along >= 0 && along <= L))
      continue;
    const double across = std::abs(-(x - q.ax) * uy + (y - q.ay) * ux);
    if (!(across <= q.half))
      continue;
    const int c = cellOf(along / gsd, w), r = cellOf((q.zHi - z) / gsd, h);
    if (c < 0 || r < 0)
      continue;
    const size_t p = size_t(r) * size_t(w) + size_t(c);
    if (float(across) < nearest[p]) {
      nearest[p] = float(across);
      paintPixel(&out.rgba[4 * p], q.col, coloured, i);
      any = true;
    }
  }
  // A slice through empty space is no section (the command says "empty").
  if (!any)
    return {};
  fillHoles(out.rgba.data(), w, h);
  out.w = w, out.h = h;
  out.gsd = gsd, out.len = L;
  return out;
}

std::pair<double, double> orthoBand(double floor, double ceiling)
{
  const double zLo = floor - 0.05;
  double zHi = std::min(floor + 1.6, ceiling - 0.3);
  // ceiling - 0.3 <= floor - 0.05, said without the rounding of either side,
  // so that a level exactly 0.25 m high takes the short band too.
  if (zHi <= zLo || ceiling - floor <= 0.25)
    zHi = ceiling - 0.1;
  return {zLo, zHi};
}

double sectionThickness(std::string_view text)
{
  std::string s(text);
  std::replace(s.begin(), s.end(), ',', '.');
  const auto v = talvex::parseDouble(s);
  return v && std::isfinite(*v) && *v > 0 ? *v : 0.2;
}

std::string worldFileText(double gsd, double x, double y)
{
  return talvex::formatFixed(gsd, 6) + "\n0.0\n0.0\n" + talvex::formatFixed(-gsd, 6) + '\n' +
         talvex::formatFixed(x, 6) + '\n' + talvex::formatFixed(y, 6) + '\n';
}

}  // namespace quarlis::app
