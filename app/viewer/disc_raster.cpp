#include "app/viewer/disc_raster.h"

#include <algorithm>
#include <cmath>
#include <thread>

namespace quarlis::app {

namespace {

inline void blend(QRgb& dst, QRgb src, int a)  // a in 0..256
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

void drawBand(uchar* bits, qsizetype bpl, int width, const std::vector<DiscBatch>& batches, int row0, int row1)
{
  const float fRow0 = float(row0), fRow1 = float(row1);
  for (const DiscBatch& b : batches) {
    const float r = std::max(b.diameter, 0.0f) * 0.5f;
    const float reach = r + 0.5f;
    // Below one pixel across, the disc's coverage is scaled by its size.
    const float gain = b.diameter < 1.0f ? std::max(b.diameter, 0.0f) : 1.0f;
    const float reach2 = reach * reach;
    const float inner = std::max(r - 0.5f, 0.0f), inner2 = inner * inner;
    for (int64_t i = 0; i < b.count; ++i) {
      const float cx = b.xy[2 * i], cy = b.xy[2 * i + 1];
      if (!(cy + reach > fRow0 && cy - reach < fRow1)) continue;  // also drops NaN
      if (!(cx + reach > 0 && cx - reach < float(width))) continue;
      const int y0 = std::max(row0, int(std::floor(cy - reach)));
      const int y1 = std::min(row1 - 1, int(std::floor(cy + reach)));
      const int x0 = std::max(0, int(std::floor(cx - reach)));
      const int x1 = std::min(width - 1, int(std::floor(cx + reach)));
      for (int y = y0; y <= y1; ++y) {
        QRgb* line = reinterpret_cast<QRgb*>(bits + y * bpl);
        const float dy = float(y) + 0.5f - cy;
        for (int x = x0; x <= x1; ++x) {
          const float dx = float(x) + 0.5f - cx;
          const float d2 = dx * dx + dy * dy;
          if (d2 >= reach2) continue;
          float cover;
          if (d2 <= inner2 && gain >= 1.0f) {
            cover = 1.0f;
          } else {
            cover = std::clamp(reach - std::sqrt(d2), 0.0f, 1.0f) * gain;
          }
          const int a = int(cover * 256.0f + 0.5f);
          if (a > 0) blend(line[x], b.colour, a);
        }
      }
    }
  }
}

}  // namespace

int defaultDrawThreads()
{
  return std::clamp(int(std::thread::hardware_concurrency()), 1, 16);
}

void drawDiscs(QImage& image, const std::vector<DiscBatch>& batches, int threads)
{
  if (image.isNull() || batches.empty()) return;
  Q_ASSERT(image.format() == QImage::Format_ARGB32_Premultiplied);
  int64_t total = 0;
  for (const auto& b : batches) total += b.count;
  const int h = image.height();
  int n = threads > 0 ? threads : defaultDrawThreads();
  n = int(std::clamp<int64_t>(std::min<int64_t>(n, total / 20000 + 1), 1, std::max(h, 1)));
  // Detached once, before the workers share the pixels.
  uchar* bits = image.bits();
  const qsizetype bpl = image.bytesPerLine();
  const int w = image.width();
  if (n == 1) {
    drawBand(bits, bpl, w, batches, 0, h);
    return;
  }
  std::vector<std::thread> workers;
  workers.reserve(n - 1);
  for (int k = 1; k < n; ++k)
    workers.emplace_back([&, k] { drawBand(bits, bpl, w, batches, h * k / n, h * (k + 1) / n); });
  drawBand(bits, bpl, w, batches, 0, h / n);
  for (auto& w : workers) w.join();
}

}  // namespace quarlis::app
