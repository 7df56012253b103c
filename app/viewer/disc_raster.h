#pragma once
// Round points drawn straight into an ARGB32 premultiplied image: a disc of
// the given diameter centred on each point, with an antialiased edge. Far
// cheaper than a round-capped pen, which costs microseconds per point.
#include <QImage>

#include <cstdint>
#include <functional>
#include <vector>

namespace quarlis::app {

struct DiscBatch {
  const float* xy;  // x, y pairs in logical pixels, origin top-left
  int64_t count;
  QRgb colour;  // opaque
  float diameter;
};

// Rows [row0, row1) of the picture painted under the discs, by the worker
// that draws them, before its discs.
using RowsUnder = std::function<void(int row0, int row1)>;

// Draws the batches in order. The image is split into row bands, one per
// worker, so every pixel still sees the batches in their order. `under`,
// when given, paints every row first (also without a batch).
void drawDiscs(QImage& image, const std::vector<DiscBatch>& batches, int threads = 0, const RowsUnder& under = {});

// Worker count used when none is given: the hardware threads, at most 16.
int defaultDrawThreads();

}  // namespace quarlis::app
