#pragma once
// The cloud view's GPU drawing road: the renderer it owns, one painter per
// frame, and the offscreen frames of the replay video. When the renderer
// cannot deliver, the painter draws the frame on the CPU and reports the
// failure once, after the frame.
#include "app/viewer/gpu_painter.h"

#include <QImage>
#include <QPainter>
#include <QString>

#include <memory>
#include <optional>

namespace quarlis::app {

// What one GPU frame is drawn from (the painter's inputs).
struct GpuFrameInputs {
  std::shared_ptr<const CloudData> data;
  PointMask mask;
  const OrbitCamera* camera = nullptr;
  ColorMode colorMode = ColorMode::height;
  double xrayGain = 1;
  double pointScale = 1;
  double devicePixelRatio = 1;
  bool edl = true;
  bool surfaces = false;
  std::shared_ptr<GpuPhoto> photo;
};

class GpuPath {
 public:
  GpuPath();
  ~GpuPath();
  GpuPath(const GpuPath&) = delete;
  GpuPath& operator=(const GpuPath&) = delete;

  bool failed() const;
  // The last failure or degradation, empty when none.
  QString statusText() const;
  // Draws one frame over (0, 0, size); `onGpuError` runs after the frame
  // once the renderer has failed for good.
  void paint(QPainter& painter, QSize size, const GpuFrameInputs& in, std::function<void()> onGpuError);
  // A width x height frame with the given view-projection and point size;
  // none when the renderer cannot deliver.
  std::optional<QImage> render(const GpuFrameInputs& in, const std::array<double, 16>& viewProjection, int width,
                               int height, QRgb clear, double pointSize);
  // Frees every GPU object now (also done by the destructor).
  void dispose();
  GpuCloudRenderer* renderer() { return m_renderer.get(); }

  // Tests: the shader bundle of renderers made from now on (empty: the
  // application's own), to make the GPU road fail on purpose.
  static void setBundleForTesting(const QString& path);

 private:
  std::unique_ptr<GpuCloudRenderer> m_renderer;
};

}  // namespace quarlis::app
