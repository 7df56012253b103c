#pragma once
// Round points drawn straight into an ARGB32 premultiplied image: a disc of
// the given diameter centred on each point, with an antialiased edge. Far
// cheaper than a round-capped pen, which costs microseconds per point.
#include <QImage>

#include <cstdint>
#include <vector>

namespace quarlis::app {

struct DiscBatch {
  const float* xy;  // x, y pairs in logical pixels, origin top-left
  int64_t count;
  QRgb colour;  // opaque
  float diameter;
};

// Draws the batches in order. The image is split into row bands, one per
// worker, so every pixel still sees the batches in their order.
void drawDiscs(QImage& image, const std::vector<DiscBatch>& batches, int threads = 0);

// Worker count used when none is given: the hardware threads, at most 16.
int defaultDrawThreads();

}  // namespace quarlis::app
