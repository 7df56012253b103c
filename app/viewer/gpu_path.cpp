#include "app/viewer/gpu_path.h"

#include "app/viewer/cloud_painter.h"

namespace quarlis::app {

// No GPU renderer is built into this version yet: the road behaves as a
// renderer that failed at its first frame, so the view falls back at once.
struct GpuPath::Impl {
  bool failed = true;
  QString status = QStringLiteral("rendu GPU absent de cette version");
};

GpuPath::GpuPath() : m_impl(std::make_unique<Impl>()) {}
GpuPath::~GpuPath() { dispose(); }

bool GpuPath::failed() const { return m_impl->failed; }
QString GpuPath::statusText() const { return m_impl->status; }

bool GpuPath::paint(QPainter& painter, QSize size, const GpuFrameInputs& in)
{
  if (size.isEmpty() || !in.camera)
    return m_impl->failed;
  QImage frame(size, QImage::Format_ARGB32_Premultiplied);
  CloudPainter cpu(in.mask, *in.camera, in.data, in.colorMode, in.pointScale, in.xrayGain, in.surfaces);
  cpu.paintImpl(frame);
  painter.drawImage(QPoint(0, 0), frame);
  return m_impl->failed;
}

std::optional<QImage> GpuPath::render(const GpuFrameInputs&, const std::array<double, 16>&, int, int, QRgb, double)
{
  return std::nullopt;
}

void GpuPath::dispose() {}

}  // namespace quarlis::app
