#pragma once
// The widget that shows the cloud on the viewer screen and turns pointer
// input into camera motion. It owns the camera, the GPU road and the engine
// projector, merges the main cloud with the visible extra layers and, on the
// CPU road, draws fewer points while the user moves (adaptive stride, or a
// point budget without the projector). The screen hands it a new
// configuration at each rebuild and talks to it through a controller.
#include "app/viewer/cloud_painter.h"
#include "app/viewer/gpu_path.h"
#include "app/viewer/native_projector.h"
#include "app/viewer/orbit_camera.h"
#include "app/viewer/viewer_enums.h"

#include <QElapsedTimer>
#include <QImage>
#include <QPointF>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace quarlis::app {

class CloudView;

// The screen's link to its live view; every call does nothing (or gives
// none) while no view is attached or once the view is gone.
class CloudViewController {
 public:
  void redraw();
  void touchInteract();
  void preset(const QString& name);
  std::optional<QSize> viewportSize() const;
  CloudView* state() const { return m_view.data(); }

 private:
  friend class CloudView;
  QPointer<CloudView> m_view;
};

struct CloudExtra {
  std::shared_ptr<const CloudData> cloud;
  QRgb color = 0xFFFFFFFF;
};

struct CloudViewConfig {
  std::shared_ptr<const CloudData> data;
  PointMask mask;
  bool showMain = true;
  std::vector<CloudExtra> extras;
  ColorMode colorMode = ColorMode::height;
  double xrayGain = 1;
  double pointScale = 1;
  double splatCull = 0;
  bool surfaces = false;
  bool edl = true;
  bool useGpu = false;
  PanelList panels;
  std::shared_ptr<GpuPhoto> photo;
  // Drawn over the cloud (logical pixels), repainted with every frame.
  std::function<void(QPainter&, QSize)> overlay;
  int64_t interactiveBudget = 90'000;
  // Workers of the CPU painter's discs; 0: the hardware's.
  int drawThreads = 0;
  // Primary-button drags move the camera (off while erasing).
  bool navigation = true;
  CloudViewController* controller = nullptr;
  std::function<void(QPointF)> onScreen;
  std::function<void(QPointF)> onHover;
  std::function<std::optional<OrbitCamera::Vec3>(QPointF)> pickWorld;
  std::function<bool(QPointF)> onGrabStart;
  std::function<void(QPointF)> onGrabMove;
  std::function<void()> onGrabEnd;
  std::function<void()> onGpuFailed;
};

class CloudView : public QWidget {
  Q_OBJECT
 public:
  explicit CloudView(CloudViewConfig config, QWidget* parent = nullptr);
  ~CloudView() override;

  // A configuration change (the screen rebuilt its inputs).
  void configure(CloudViewConfig config);
  const CloudViewConfig& config() const { return m_config; }

  OrbitCamera camera;
  int64_t frameTick() const { return m_frameTick; }
  GpuPath& renderer() { return *m_renderer; }

  void frame();
  void preset(const QString& name);
  void bump();
  void touchInteract();
  void onPainted(int ms, int64_t drawn);
  void pan(QPointF delta, QSizeF size);
  // The cloud actually drawn: the main one merged with the visible extras.
  std::pair<std::shared_ptr<const CloudData>, PointMask> composition();
  NativeProjector* ensureProjector(const std::shared_ptr<const CloudData>& data, const PointMask& mask);
  // A 3840 x 2160 frame on the GPU road (the replay video); none when that
  // road is unusable.
  std::optional<QImage> renderOffscreen(const std::shared_ptr<GpuPhoto>& photo);
  // Draws one frame of the current road into `image` (its size is the
  // view's box) as a paint would, painted callback included.
  void drawFrame(QImage& image);

  bool interacting() const { return m_interacting; }
  int stride() const { return m_stride; }
  bool framed() const { return m_framed; }
  NativeProjector* projector() const { return m_projector.get(); }
  // Rebuilds so far: the painter inputs were taken again.
  int rebuilds() const { return m_rebuilds; }

  // Tests: the projector maker (default: the engine's) and the paint time
  // reported instead of the measured one.
  static void setProjectorFactoryForTesting(
      std::function<std::unique_ptr<NativeProjector>(const CloudData&)> factory);
  void setPaintTimeForTesting(std::function<int(int measuredMs)> time) { m_paintTime = std::move(time); }

  // Process-wide switches read once from the environment.
  static bool forceCpu();
  static bool nativeOff();
  static bool benchOn();
  static int benchDelayMs();

 signals:
  void frameTicked(qint64 tick);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  bool event(QEvent* event) override;

 private:
  void rebuild();
  bool gpuRoad() const;
  // `shown`: the view's own frame (interaction's stride, paint reports);
  // else an offscreen one.
  void paintCpu(QImage& image, bool shown = true);
  void benchRecord(int ms, int64_t drawn);
  void afterFrame(std::function<void()> action);

  CloudViewConfig m_config;
  int64_t m_frameTick = 0;
  std::unique_ptr<GpuPath> m_renderer;
  bool m_framed = false;
  bool m_interacting = false;
  QTimer m_interactTimer;
  int m_stride = 1;
  std::optional<QPointF> m_lastPos;
  bool m_moved = false;
  Qt::MouseButtons m_buttons;
  bool m_grabbed = false;
  std::optional<OrbitCamera::Vec3> m_pivot;
  std::optional<OrbitCamera::Vec3> m_dollyPivot;
  std::chrono::steady_clock::time_point m_dollyPickTime{};
  QPointF m_dollyPickPos{0, 0};
  double m_lastScale = 1;
  QPointF m_lastPan{0, 0};
  double m_gestureScale = 1;
  QPointF m_gesturePan{0, 0};

  std::unique_ptr<NativeProjector> m_projector;
  std::shared_ptr<const CloudData> m_projectorData;
  PointMask m_projectorMask;
  NativeProjector* m_activeProjector = nullptr;

  std::shared_ptr<const CloudData> m_compData;
  PointMask m_compMask;
  std::vector<const void*> m_compKey;

  std::vector<int> m_benchSamples;
  int m_benchPhase = -1;
  bool m_benchStarted = false;
  int m_benchFrames = 0;
  QElapsedTimer m_benchWatch;

  QImage m_frame;
  int m_rebuilds = 0;
  std::function<int(int)> m_paintTime;
};

}  // namespace quarlis::app
