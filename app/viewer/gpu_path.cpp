/*
 * Keeps one GPU cloud renderer alive across frames and feeds it either through a painter made for
 * each screen frame or directly into an offscreen image. Once the renderer is released, screen
 * frames draw nothing, offscreen frames return none and the path counts as failed; nothing here
 * creates it again.
 */
#include "app/viewer/gpu_path.h"

namespace quarlis::app {

namespace {
QString& testBundle()
{
  static QString path;
  return path;
}
}  // namespace

// Read only while a GpuPath is constructed, so a path that already exists keeps the bundle it
// started with.
void GpuPath::setBundleForTesting(const QString& path) { testBundle() = path; }

GpuPath::GpuPath()
    : m_renderer(std::make_unique<GpuCloudRenderer>(
          testBundle().isEmpty() ? QString::fromLatin1(GpuCloudRenderer::kDefaultBundle) : testBundle()))
{
}

GpuPath::~GpuPath() { dispose(); }

bool GpuPath::failed() const { return !m_renderer || m_renderer->failed(); }

QString GpuPath::statusText() const { return m_renderer ? m_renderer->statusText() : QString(); }

void GpuPath::paint(QPainter& painter, QSize size, const GpuFrameInputs& in, std::function<void()> onGpuError)
{
  if (!m_renderer || !in.camera || size.isEmpty())
    return;
  GpuPainter(*m_renderer, in.data, in.mask, *in.camera, in.colorMode, in.xrayGain, in.pointScale,
             in.devicePixelRatio, in.edl, in.surfaces, in.photo, std::move(onGpuError))
      .paint(painter, QSizeF(size));
}

std::optional<QImage> GpuPath::render(const GpuFrameInputs& in, const std::array<double, 16>& viewProjection,
                                      int width, int height, QRgb clear, double pointSize)
{
  if (failed())
    return std::nullopt;
  GpuCloudRenderer& r = *m_renderer;
  r.setData(in.data, in.colorMode, in.mask, in.xrayGain);
  // Without a camera the renderer keeps the field of view it already had.
  r.fov = in.camera ? in.camera->fov : r.fov;
  // X-ray frames get strength 0 even when `edl` is set.
  r.edlStrength = in.edl && in.colorMode != ColorMode::xray ? 15 : 0;
  r.surfaces = in.surfaces;
  r.photo = in.photo;
  QImage image = r.render(viewProjection, width, height, QColor::fromRgba(clear), pointSize);
  if (image.isNull())
    return std::nullopt;
  return image;
}

void GpuPath::dispose() { m_renderer.reset(); }

}  // namespace quarlis::app
