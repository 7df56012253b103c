#pragma once
// The GPU path of the cloud view. GpuCloudRenderer draws the cloud with
// OpenGL 3.3 core into an offscreen image: one vertex per point drawn as a
// square point with a depth test, optionally with a photo projected onto the
// points and an eye-dome-lighting pass. It owns its own EGL context, so it
// works alike with or without a window system. GpuPainter is the view's
// painter on that path and falls back to the CPU painter when the renderer
// cannot deliver. User-interface thread only.
#include "app/ffi/talvex.h"
#include "app/viewer/native_projector.h"
#include "app/viewer/orbit_camera.h"
#include "app/viewer/viewer_enums.h"

#include <QColor>
#include <QImage>
#include <QSizeF>
#include <QString>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <numbers>
#include <string_view>

class QPainter;

namespace quarlis::app {

// A texture a renderer made for a record that outlives frames (a photo):
// deleted in its context when the last owner lets go, or with the context.
class GpuTexture;

// A photo to project onto the cloud (the walk replay fills it in). The
// renderer makes its textures on first use and keeps them on the record.
struct GpuPhoto {
  QImage image;                          // the picture; sent to the GPU as RGBA once
  std::array<double, 16> camFromWorld{};  // row-major
  double fx = 0, fy = 0, cx = 0, cy = 0;
  std::array<double, 4> k{};  // fisheye distortion k1..k4
  int width = 0, height = 0;  // calibration image size, pixels
  double depthFactor = 1.45;  // a point is hidden beyond this times the nearest distance seen
  std::array<double, 3> fragFactors{1.12, 0.25, 1.0};  // gain, brightness outside the photo, weight
  std::shared_ptr<GpuTexture> texture;
  std::shared_ptr<GpuTexture> depthTexture;  // none until the first frame with this photo
};

class GpuCloudRenderer {
 public:
  static constexpr const char* kDefaultBundle = ":/assets/cloud.shaderbundle";

  explicit GpuCloudRenderer(QString bundlePath = QString::fromLatin1(kDefaultBundle));
  ~GpuCloudRenderer();
  GpuCloudRenderer(const GpuCloudRenderer&) = delete;
  GpuCloudRenderer& operator=(const GpuCloudRenderer&) = delete;

  // Builds the pipelines on first use, then the vertex buffer when the
  // cloud, the mode, the mask or (x-ray) the gain is a new one.
  void setData(std::shared_ptr<const CloudData> data, ColorMode colorMode, PointMask mask, double xrayGain);
  // Width, height and pointSize in device pixels; viewProjection
  // column-major. A null image when the renderer cannot draw this frame.
  QImage render(const std::array<double, 16>& viewProjection, int width, int height, QColor clear,
                double pointSize);

  // Set by the caller before each render.
  double fov = std::numbers::pi / 3;
  double edlStrength = 15;  // 0: no eye-dome pass
  bool surfaces = false;
  std::shared_ptr<GpuPhoto> photo;

  bool failed() const { return m_failed; }
  bool edlOff() const { return m_edlOff; }
  const QString& statusText() const { return m_statusText; }
  double spacing() const { return m_spacing; }
  int64_t vertexCount() const { return m_vertexCount; }

  // The painter reports a failure to its view once per renderer.
  bool takeFailureReport();

  // For tests and benchmarks: vertex buffers and photo depth maps built so
  // far, GL objects alive, and a hook called at each stage ("upload",
  // "photoDepth", "points", "edl") that may throw to make that stage fail.
  int uploads() const { return m_uploads; }
  int depthMaps() const { return m_depthMaps; }
  int liveObjects() const;
  void setFaultHook(std::function<void(std::string_view stage)> hook) { m_faultHook = std::move(hook); }

  // Colour ramps and the spacing estimate of the vertex build.
  static std::array<float, 3> turbo(double t);
  // vertices: x, y, z first in records of `strideFloats` floats.
  static double estimateSpacing(const float* vertices, int64_t n, int strideFloats = 7);

 private:
  struct Gl;
  void ensurePipeline();
  void uploadVertices(const CloudData& d, const uint8_t* keep, int64_t count, const std::vector<int64_t>& kept,
                      ColorMode colorMode, double xrayGain);
  static double keptSpacing(const CloudData& d, const uint8_t* keep, int64_t count, int64_t n);
  QImage renderOnce(const std::array<double, 16>& viewProjection, int width, int height, QColor clear,
                    double pointSize);
  void renderPhotoDepth(const std::vector<uint8_t>& blocks, std::ptrdiff_t stride);
  void uploadPhotoTexture();
  unsigned edlPass(int width, int height, QColor clear);
  void fault(std::string_view stage) const;
  void releaseGl();

  QString m_bundlePath;
  std::unique_ptr<Gl> m_gl;
  std::weak_ptr<const CloudData> m_keyData;
  std::weak_ptr<const std::vector<uint8_t>> m_keyMask;
  bool m_keyMasked = false;
  ColorMode m_keyMode = ColorMode::height;
  double m_keyGain = 0;
  bool m_hasKey = false;
  int64_t m_vertexCount = 0;
  double m_spacing = 0.04;
  bool m_failed = false;
  bool m_edlOff = false;
  bool m_failureReported = false;
  QString m_statusText;
  QImage m_lastImage;
  int m_uploads = 0;
  int m_depthMaps = 0;
  std::function<void(std::string_view)> m_faultHook;
};

// The cloud view's painter on the GPU path; a new one at every build.
class GpuPainter {
 public:
  // renderer and camera belong to the view and outlive the painter.
  GpuPainter(GpuCloudRenderer& renderer, std::shared_ptr<const CloudData> data, PointMask mask,
             const OrbitCamera& camera, ColorMode colorMode, double xrayGain, double pointScale,
             double devicePixelRatio, bool edl, bool surfaces, std::shared_ptr<GpuPhoto> photo,
             std::function<void()> onGpuError);

  // Draws the frame onto (0, 0, size), size in logical pixels.
  void paint(QPainter& canvas, QSizeF size) const;
  // Camera motion repaints through the view's frame counter; a new painter
  // always repaints.
  bool shouldRepaint(const GpuPainter&) const { return true; }

  // The clear colour of a mode: black in x-ray, else 0xFF0E1116.
  static QColor clearColor(ColorMode mode);

 private:
  GpuCloudRenderer& m_renderer;
  std::shared_ptr<const CloudData> m_data;
  PointMask m_mask;
  const OrbitCamera& m_camera;
  ColorMode m_colorMode;
  double m_xrayGain;
  double m_pointScale;
  double m_devicePixelRatio;
  bool m_edl;
  bool m_surfaces;
  std::shared_ptr<GpuPhoto> m_photo;
  std::function<void()> m_onGpuError;
};

}  // namespace quarlis::app
