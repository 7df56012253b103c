#pragma once
// Draws one frame of the cloud on the CPU into an ARGB32 premultiplied
// image: background, surface panels with bricks, then the points sorted into
// colour-and-depth buckets, one disc batch per bucket in bucket order. The
// projection runs here, or in the engine's projector when one is given.
#include "app/ffi/talvex.h"
#include "app/viewer/disc_raster.h"
#include "app/viewer/native_projector.h"
#include "app/viewer/orbit_camera.h"
#include "app/viewer/viewer_enums.h"

#include <QImage>
#include <QPainter>

#include <array>
#include <functional>
#include <memory>
#include <vector>

namespace quarlis::app {

using PanelList = std::shared_ptr<const std::vector<float>>;  // 13 floats per panel

struct CloudPainterOptions {
  NativeProjector* native = nullptr;
  int stride = 1;
  std::function<void(int ms, int64_t count)> onPainted;
  int64_t budget = 0;
  bool showMain = true;
  PanelList panels;
  double splatCull = 0;
  int threads = 0;  // disc workers; 0 = the hardware's
};

class CloudPainter {
 public:
  using Options = CloudPainterOptions;

  // The camera must outlive the painter (it moves between frames).
  CloudPainter(PointMask mask, const OrbitCamera& camera, std::shared_ptr<const CloudData> data, ColorMode mode,
               double pointSize, double xrayGain, bool surfaces, Options options = {});

  // Draws into the whole image (its size is the canvas size) and reports.
  void paint(QImage& image) const;
  // Points drawn (CPU path) or visible (projector path); 0 for panels only.
  int64_t paintImpl(QImage& image) const;
  bool shouldRepaint(const CloudPainter& old) const;

  QRgb bandColor(int key) const;
  static std::array<int, 3> turbo(double x);
  static double lenSqrt(double x);

  // Exposed for tests: the stride of this frame, the depth thresholds and
  // whether depth classes are on.
  int64_t frameStride() const;
  std::array<double, 3> depthThresholds() const;
  bool depthClasses() const;
  int bucketCount() const;
  QRgb bucketColour(int bucket, const double* sums, int64_t count) const;
  double bucketDiameter(int bucket) const;

  // The CPU path's buckets: x, y pairs grouped by bucket in kept order,
  // points and r, g, b sums (file mode) per bucket.
  struct Buckets {
    std::vector<float> xy;
    std::vector<int64_t> counts;
    std::vector<double> sums;
    int64_t kept = 0;
  };
  Buckets project(QSize size) const;

  void drawPanels(QPainter& painter, QSize size) const;
  // The joints of a wall piece's brick pattern (13-float panel record).
  static std::vector<QLineF> brickLines(const float* panel, const std::array<QPointF, 4>& screen);
  // The 12 corner coordinates after a panel's kind all finite: else the panel is skipped.
  static bool finitePanel(const float* panel);

 private:
  int64_t nativePath(QImage& image, int64_t stride, const std::array<double, 3>& t, const RowsUnder& under) const;
  // The background's gradient over rows [row0, row1) of a picture of `size`.
  void paintBackground(uchar* bits, qsizetype bpl, QSize size, int row0, int row1) const;

  PointMask m_mask;
  const OrbitCamera& m_camera;
  std::shared_ptr<const CloudData> m_data;
  ColorMode m_mode;
  double m_pointSize;
  double m_xrayGain;
  bool m_surfaces;
  Options m_o;
};

}  // namespace quarlis::app
