#pragma once
// The cloud view's GPU drawing road: the renderer it owns and the painter
// step of one frame. When the renderer cannot deliver, the frame is drawn
// by the CPU painter and the view is told once the renderer failed for good.
#include "app/ffi/talvex.h"
#include "app/viewer/native_projector.h"
#include "app/viewer/orbit_camera.h"
#include "app/viewer/viewer_enums.h"

#include <QImage>
#include <QPainter>
#include <QString>

#include <memory>
#include <optional>

namespace quarlis::app {

struct GpuPhoto;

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
  // Draws one frame over (0, 0, size); returns true when the renderer has
  // failed (the caller reports it after the frame).
  bool paint(QPainter& painter, QSize size, const GpuFrameInputs& in);
  // A width x height frame with the given view-projection and point size;
  // none when the renderer cannot deliver.
  std::optional<QImage> render(const GpuFrameInputs& in, const std::array<double, 16>& viewProjection, int width,
                               int height, QRgb clear, double pointSize);
  // Frees every GPU object now (also called by the destructor).
  void dispose();

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace quarlis::app
