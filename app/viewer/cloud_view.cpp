/*
 * A Qt widget that shows a point cloud and turns mouse, wheel and touchpad input into camera moves
 * or callbacks. Configuration changes go through rebuild(), which picks the projector for the CPU
 * road and schedules a repaint; paintEvent then draws through either the GPU renderer or the CPU
 * painter into one reused image. Both roads take their points from composition(), which merges
 * extra clouds into the main one and caches the result. During interaction the CPU road draws with
 * a stride that onPainted() adjusts from measured paint times, and a timer brings back the full
 * drawing once input stops.
 */
#include "app/viewer/cloud_view.h"

#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QPainter>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>

namespace quarlis::app {

namespace {

std::function<std::unique_ptr<NativeProjector>(const CloudData&)>& projectorFactory()
{
  // A function-local static, handed out by reference so the test setter can replace it. While it
  // is empty, ensureProjector() falls back to NativeProjector::create().
  static std::function<std::unique_ptr<NativeProjector>(const CloudData&)> factory;
  return factory;
}

bool envIs(const char* name, const char* value)
{
  const char* v = std::getenv(name);
  return v && std::strcmp(v, value) == 0;
}

// The wheel's scroll distance in logical pixels: one notch (120 units) is 20.
double scrollDy(const QWheelEvent* event)
{
  if (event->angleDelta().y() != 0)
    return -event->angleDelta().y() / 120.0 * 20.0;
  return -event->pixelDelta().y();
}

}  // namespace

// --- controller ------------------------------------------------------------

void CloudViewController::redraw()
{
  // The view registers itself here in its constructor and in configure(). Without a view the calls
  // do nothing, and viewportSize() returns nullopt.
  if (m_view)
    m_view->bump();
}

void CloudViewController::touchInteract()
{
  if (m_view)
    m_view->touchInteract();
}

void CloudViewController::preset(const QString& name)
{
  if (m_view)
    m_view->preset(name);
}

std::optional<QSize> CloudViewController::viewportSize() const
{
  if (!m_view)
    return std::nullopt;
  return m_view->size();
}

// --- switches ----------------------------------------------------------------

bool CloudView::forceCpu()
{
  // The environment is read once, on the first call; changing the variable later in the process
  // has no effect. The other switches work the same way.
  static const bool on = envIs("QUARLIS_VIEW_CPU", "1");
  return on;
}

bool CloudView::nativeOff()
{
  static const bool on = envIs("QUARLIS_VIEW_NATIVE", "0");
  return on;
}

bool CloudView::benchOn()
{
  static const bool on = envIs("QUARLIS_VIEWBENCH", "1");
  return on;
}

int CloudView::benchDelayMs()
{
  static const int ms = [] {
    const QByteArray v = qgetenv("QUARLIS_VIEWBENCH_DELAY_MS");
    bool ok = false;
    const int n = v.trimmed().toInt(&ok);
    // An unset or non-numeric value gives 0, so the benchmark starts without waiting; " 250 " is
    // trimmed and gives 250.
    return ok ? n : 0;
  }();
  return ms;
}

void CloudView::setProjectorFactoryForTesting(std::function<std::unique_ptr<NativeProjector>(const CloudData&)> factory)
{
  projectorFactory() = std::move(factory);
}

// --- lifecycle -----------------------------------------------------------------

CloudView::CloudView(CloudViewConfig config, QWidget* parent)
    : QWidget(parent), m_config(std::move(config)), m_renderer(std::make_unique<GpuPath>())
{
  setMouseTracking(true);
  // Qt skips erasing the background, so paintEvent has to cover the whole widget, which it does by
  // drawing an image of the widget's size.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setAttribute(Qt::WA_AcceptTouchEvents);
  setFocusPolicy(Qt::ClickFocus);
  m_interactTimer.setSingleShot(true);
  m_interactTimer.setInterval(140);
  // Fires 140 ms after the last touchInteract(). Clearing the flag before the rebuild makes the
  // next CPU frame use stride 1 and no budget.
  connect(&m_interactTimer, &QTimer::timeout, this, [this] {
    m_interacting = false;
    rebuild();
  });
  if (m_config.controller)
    m_config.controller->m_view = this;
  frame();
  rebuild();
}

CloudView::~CloudView()
{
  m_interactTimer.stop();
  // This raw pointer refers to the object m_projector owns, so it is cleared before that object
  // goes away.
  m_activeProjector = nullptr;
  if (m_projector)
    m_projector->dispose();
  m_projector.reset();
  m_renderer->dispose();
}

void CloudView::configure(CloudViewConfig config)
{
  // Compared before the move below overwrites the old configuration. Only a different cloud object
  // reframes the camera; other changes keep the user's viewpoint.
  const bool newData = config.data != m_config.data;
  m_config = std::move(config);
  if (m_config.controller)
    m_config.controller->m_view = this;
  if (newData) {
    m_framed = false;
    frame();
  }
  rebuild();
}

bool CloudView::gpuRoad() const { return m_config.useGpu && !forceCpu(); }

void CloudView::rebuild()
{
  ++m_rebuilds;
  // Cleared first because ensureProjector() may destroy the projector it points to. On the GPU
  // road it stays null.
  m_activeProjector = nullptr;
  if (!gpuRoad()) {
    auto [data, mask] = composition();
    m_activeProjector = ensureProjector(data, mask);
  }
  update();
}

// Runs the action once control is back in the event loop, so it is safe to request from inside a
// paint. With this as context object, Qt drops the action if the view is destroyed first.
void CloudView::afterFrame(std::function<void()> action) { QTimer::singleShot(0, this, std::move(action)); }

// --- operations --------------------------------------------------------------

void CloudView::bump()
{
  // Enough for camera moves: it announces a tick and repaints, but leaves the projector alone,
  // unlike rebuild().
  ++m_frameTick;
  emit frameTicked(m_frameTick);
  update();
}

void CloudView::frame()
{
  const auto& d = m_config.data;
  // Framing happens once per cloud. An empty cloud leaves m_framed false, so its bounds are not
  // used.
  if (m_framed || !d || d->count <= 0)
    return;
  camera.frame({d->min[0], d->min[1], d->min[2]}, {d->max[0], d->max[1], d->max[2]});
  m_framed = true;
}

void CloudView::preset(const QString& name)
{
  camera.preset(name.toStdString());
  // Calls the camera directly instead of frame(), since m_framed would normally block a second
  // framing.
  if (const auto& d = m_config.data)
    camera.frame({d->min[0], d->min[1], d->min[2]}, {d->max[0], d->max[1], d->max[2]});
  bump();
}

void CloudView::touchInteract()
{
  // Only the first call of an interaction rebuilds; later ones just restart the timer, which
  // pushes the end of the interaction back.
  if (!m_interacting) {
    m_interacting = true;
    rebuild();
  }
  m_interactTimer.start();
}

void CloudView::onPainted(int ms, int64_t drawn)
{
  if (benchOn())
    benchRecord(ms, drawn);
  if (!m_interacting)
    return;
  // Doubles the stride when a frame takes 10 ms or more and halves it at 3 ms or less; the gap
  // between keeps it from swinging back and forth. From stride 3, two slow frames give 6 and then
  // 12, and a fast one gives 6 again.
  const int before = m_stride;
  if (ms >= 10 && m_stride < 256)
    m_stride = std::min(2 * m_stride, 256);
  else if (ms <= 3 && m_stride >= 2)
    m_stride = m_stride / 2;
  if (m_stride != before)
    afterFrame([this] {
      // Checked again because the interaction may have ended before the deferred action runs.
      if (m_interacting)
        rebuild();
    });
}

void CloudView::pan(QPointF delta, QSizeF size)
{
  // World units per pixel at the target's depth: the visible height there is 2 * distance *
  // tan(fov / 2). With distance 10, a 90 degree field of view and 1000 pixels, one pixel is 0.02
  // units.
  const double k = camera.distance * 2 * std::tan(camera.fov / 2) / std::max(size.height(), 1.0);
  const double yaw = camera.yaw, pitch = camera.pitch;
  // Screen-aligned axes in world space, r horizontal and u vertical, derived from yaw and pitch.
  // Moving the target against the drag makes the cloud follow the pointer.
  const double r[3] = {-std::cos(yaw), std::sin(yaw), 0};
  const double u[3] = {-std::sin(pitch) * std::sin(yaw), -std::sin(pitch) * std::cos(yaw), std::cos(pitch)};
  for (int i = 0; i < 3; ++i)
    camera.target[i] -= k * (delta.x() * r[i] - delta.y() * u[i]);
}

std::pair<std::shared_ptr<const CloudData>, PointMask> CloudView::composition()
{
  const auto& main = m_config.data;
  const bool showMain = m_config.showMain;
  // With nothing to merge, the original cloud is passed on without copying.
  if (showMain && m_config.extras.empty())
    return {main, m_config.mask};
  // Identifies the inputs by address. The intensity and opacity slots notice when either appears
  // or disappears on the same cloud, and the last fixed slot uses this merely as a non-null marker
  // for showMain.
  std::vector<const void*> key{main.get(), m_config.mask.get(),
                               main && main->intensity ? static_cast<const void*>(&*main->intensity) : nullptr,
                               main && main->opacity ? static_cast<const void*>(&*main->opacity) : nullptr,
                               showMain ? this : nullptr};
  for (const CloudExtra& e : m_config.extras)
    key.push_back(e.cloud.get());
  // Returning the same pointers matters beyond saving the copy: ensureProjector() compares them,
  // and a fresh merge each time would make it recreate the projector.
  if (m_compData && key == m_compKey)
    return {m_compData, m_compMask};

  auto merged = std::make_shared<CloudData>();
  // A hidden main cloud adds no points, though its bounds are still copied below.
  const int64_t mainCount = showMain && main ? main->count : 0;
  int64_t total = mainCount;
  for (const CloudExtra& e : m_config.extras)
    total += e.cloud ? e.cloud->count : 0;
  merged->count = total;
  merged->positions.resize(size_t(3 * total));
  merged->colors.resize(size_t(3 * total));
  if (main)
    for (int i = 0; i < 3; ++i)
      merged->min[i] = main->min[i], merged->max[i] = main->max[i];
  int64_t at = 0;
  // Positions and colours in order; a short colour list takes the
  // engine's colour for such points.
  auto append = [&](const CloudData& d, int64_t n) {
    // The running position counts points, while the arrays hold three values per point, hence the
    // factor 3.
    std::memcpy(merged->positions.data() + 3 * at, d.positions.data(), size_t(3 * n) * sizeof(float));
    if (static_cast<int64_t>(d.colors.size()) >= 3 * n) {
      std::memcpy(merged->colors.data() + 3 * at, d.colors.data(), size_t(3 * n));
    } else {
      for (int64_t i = 0; i < n; ++i) {
        const auto c = pointColor(d, i);
        std::memcpy(merged->colors.data() + 3 * (at + i), c.data(), 3);
      }
    }
    at += n;
  };
  if (mainCount > 0)
    append(*main, mainCount);
  std::vector<int64_t> offsets;
  for (const CloudExtra& e : m_config.extras) {
    // Recorded for null and empty extras too, so offsets[k] stays aligned with extras[k]. With
    // 1000 main points and extras of 200, null and 50, the offsets are 1000, 1200 and 1200.
    offsets.push_back(at);
    if (e.cloud && e.cloud->count > 0)
      append(*e.cloud, e.cloud->count);
  }
  if (mainCount > 0 && main->intensity) {
    // Points without an intensity of their own keep the middle value 128. The copies are capped by
    // both point count and list length, so a short list cannot be read past its end.
    CloudArray<uint8_t> in(size_t(total), 128);
    std::copy_n(main->intensity->begin(), std::min<int64_t>(mainCount, int64_t(main->intensity->size())), in.begin());
    for (size_t k = 0; k < m_config.extras.size(); ++k) {
      const auto& c = m_config.extras[k].cloud;
      if (c && c->intensity)
        std::copy_n(c->intensity->begin(), std::min<int64_t>(c->count, int64_t(c->intensity->size())),
                    in.begin() + offsets[k]);
    }
    merged->intensity = std::move(in);
  }
  PointMask mask;
  if (m_config.mask && showMain && main) {
    // Starts at 1 everywhere, so the main cloud's mask does not affect the extras.
    auto m = std::make_shared<std::vector<uint8_t>>(size_t(total), 1);
    std::copy_n(m_config.mask->begin(), std::min<int64_t>(mainCount, int64_t(m_config.mask->size())), m->begin());
    mask = std::move(m);
  }
  m_compData = std::move(merged);
  m_compMask = std::move(mask);
  m_compKey = std::move(key);
  return {m_compData, m_compMask};
}

NativeProjector* CloudView::ensureProjector(const std::shared_ptr<const CloudData>& data, const PointMask& mask)
{
  if (nativeOff())
    return nullptr;
  auto& factory = projectorFactory();
  // An installed factory bypasses the availability check.
  if (!factory && !NativeProjector::available())
    return nullptr;
  if (data != m_projectorData) {
    if (m_projector)
      m_projector->dispose();
    m_projector.reset();
    if (data)
      m_projector = factory ? factory(*data) : NativeProjector::create(*data);
    m_projectorData = data;
    m_projectorMask = nullptr;
    const int64_t count = data ? data->count : 0;
    // Starting stride, the count divided by 1,400,000 and rounded up, at least 1: 3,000,000 points
    // give 3.
    m_stride = int(std::max<int64_t>(1, (count + 1'399'999) / 1'400'000));
  }
  if (!m_projector)
    return nullptr;
  // With navigation on, an unchanged mask pointer skips the update; with it off, the mask is set
  // again on every rebuild.
  if (mask == m_projectorMask && m_config.navigation)
    return m_projector.get();
  m_projector->invalidateAlive();
  m_projector->setAlive(mask);
  m_projectorMask = mask;
  return m_projector.get();
}

std::optional<QImage> CloudView::renderOffscreen(const std::shared_ptr<GpuPhoto>& photo)
{
  auto [data, mask] = composition();
  const QRgb clear = m_config.colorMode == ColorMode::xray ? 0xFF000000u : 0xFF0E1116u;
  // The GPU road renders the frames offscreen whichever road the shown view
  // draws on.
  if (!forceCpu() && !m_renderer->failed()) {
    // Twice 1080p in each direction, so 2.0 takes the place of the screen's pixel ratio. The photo
    // comes from the caller, not from the configuration. If render() returns nothing, the CPU
    // painter below takes over.
    GpuFrameInputs in{data,         mask, &camera, m_config.colorMode, m_config.xrayGain, m_config.pointScale, 2.0,
                      m_config.edl, m_config.surfaces, photo};
    if (std::optional<QImage> frame = m_renderer->render(in, camera.viewProjection(16.0 / 9.0).values, 3840, 2160,
                                                         clear, m_config.pointScale * 1.5 * 2))
      return frame;
  }
  // Without it the CPU painter draws them, at the video's own 1080p.
  if (!data || data->count <= 0)
    return std::nullopt;
  QImage image(1920, 1080, QImage::Format_RGB32);
  image.fill(clear);
  paintCpu(image, false);
  return image;
}

// --- painting --------------------------------------------------------------------

void CloudView::paintCpu(QImage& image, bool shown)
{
  auto [data, mask] = composition();
  CloudPainter::Options o;
  // Chosen by the last rebuild() and null on the GPU road, so an offscreen fallback frame is then
  // painted without it.
  o.native = m_activeProjector;
  // An offscreen frame is drawn whole and reports nothing to the view.
  const bool interacting = shown && m_interacting;
  o.stride = interacting ? m_stride : 1;
  o.budget = interacting ? m_config.interactiveBudget : 0;
  if (shown)
    o.onPainted = [this](int ms, int64_t drawn) { onPainted(m_paintTime ? m_paintTime(ms) : ms, drawn); };
  o.showMain = data && data->count > 0;
  o.panels = m_config.panels;
  o.splatCull = m_config.splatCull;
  o.threads = m_config.drawThreads;
  CloudPainter painter(mask, camera, data, m_config.colorMode, std::max(m_config.pointScale, 0.8), m_config.xrayGain,
                       m_config.surfaces, o);
  painter.paint(image);
}

void CloudView::drawFrame(QImage& image)
{
  if (!gpuRoad()) {
    paintCpu(image);
    return;
  }
  auto [data, mask] = composition();
  GpuFrameInputs in{data, mask, &camera, m_config.colorMode, m_config.xrayGain, m_config.pointScale,
                    devicePixelRatioF(), m_config.edl, m_config.surfaces, m_config.photo};
  QPainter painter(&image);
  // The failure callback can run after the view is gone; the guarded pointer is null by then and
  // the callback returns.
  QPointer<CloudView> self(this);
  m_renderer->paint(painter, image.size(), in, [self] {
    if (!self)
      return;
    if (self->m_config.onGpuFailed)
      self->m_config.onGpuFailed();
    self->rebuild();
  });
}

void CloudView::paintEvent(QPaintEvent*)
{
  // At least 1 by 1, because a zero-sized QImage is null and cannot be painted on.
  const QSize box = size().expandedTo(QSize(1, 1));
  if (m_frame.size() != box)
    m_frame = QImage(box, QImage::Format_ARGB32_Premultiplied);
  drawFrame(m_frame);
  QPainter painter(this);
  painter.drawImage(QPoint(0, 0), m_frame);
  if (m_config.overlay)
    m_config.overlay(painter, box);
}

// --- pointer input -------------------------------------------------------------------

void CloudView::mousePressEvent(QMouseEvent* event)
{
  const QPointF pos = event->position();
  // m_lastPos doubles as the sign that a drag is running. A further button changes only m_buttons;
  // the grab and pivot decided at the first press remain.
  if (m_lastPos) {
    // Another button joins the running drag.
    m_buttons = event->buttons();
    return;
  }
  m_lastPos = pos;
  m_moved = false;
  m_buttons = event->buttons();
  m_grabbed = m_config.onGrabStart ? m_config.onGrabStart(pos) : false;
  m_pivot.reset();
  const bool control = event->modifiers() & Qt::ControlModifier;
  // Picked once per drag, so the orbit keeps turning around the point first pressed. A grab, walk
  // mode or a button other than left alone leaves the pivot empty.
  if (!m_grabbed && (m_config.navigation || control) && m_buttons == Qt::LeftButton && !camera.walk &&
      m_config.pickWorld)
    m_pivot = m_config.pickWorld(pos);
}

void CloudView::mouseMoveEvent(QMouseEvent* event)
{
  const QPointF pos = event->position();
  if (!m_lastPos) {
    if (m_config.onHover)
      m_config.onHover(pos);
    return;
  }
  const QPointF delta = pos - *m_lastPos;
  m_lastPos = pos;
  if (std::hypot(delta.x(), delta.y()) > 0.5)
    m_moved = true;
  const bool control = event->modifiers() & Qt::ControlModifier;
  const bool shift = event->modifiers() & Qt::ShiftModifier;
  const double w = std::max(width(), 1), h = std::max(height(), 1);
  if (m_grabbed) {
    touchInteract();
    if (m_config.onGrabMove)
      m_config.onGrabMove(pos);
    return;
  }
  // Outside navigation a plain drag reports its positions to onScreen instead of moving the
  // camera; holding Control moves the camera anyway.
  if (!m_config.navigation && !control) {
    if (m_config.onScreen)
      m_config.onScreen(pos);
    return;
  }
  // Equality means right or middle alone pans; left and right together orbit unless Shift is held.
  if (m_buttons == Qt::RightButton || m_buttons == Qt::MiddleButton || shift)
    pan(delta, QSizeF(w, h));
  else if (!m_pivot)
    camera.orbit(delta.x(), delta.y(), w, h);
  else
    camera.orbitAround(*m_pivot, delta.x(), delta.y(), w, h);
  touchInteract();
  bump();
}

void CloudView::mouseReleaseEvent(QMouseEvent* event)
{
  if (!m_lastPos)
    return;
  // The drag lasts until the final button is up.
  if (event->buttons() != Qt::NoButton) {
    m_buttons = event->buttons();
    return;
  }
  const QPointF pos = event->position();
  if (m_grabbed) {
    if (m_config.onGrabEnd)
      m_config.onGrabEnd();
    m_grabbed = false;
    m_lastPos.reset();
    return;
  }
  // A press without movement counts as a click and is reported here; a drag has already been
  // handled move by move.
  if (!m_moved && !(event->modifiers() & Qt::ControlModifier) && m_config.onScreen)
    m_config.onScreen(pos);
  m_lastPos.reset();
}

void CloudView::wheelEvent(QWheelEvent* event)
{
  const QPointF pos = event->position();
  // The exponential makes opposite steps cancel: one notch gives exp(0.2), about 1.22, and the
  // reverse notch about 0.82.
  const double factor = std::exp(-scrollDy(event) * 0.01);
  if (!camera.walk) {
    const auto now = std::chrono::steady_clock::now();
    const QPointF off = pos - m_dollyPickPos;
    // One pick serves wheel events for 300 ms, counted from the pick itself, while the pointer
    // stays within 24 pixels. An empty result is kept as well and leads to a plain zoom.
    if (now - m_dollyPickTime > std::chrono::milliseconds(300) || std::hypot(off.x(), off.y()) > 24) {
      m_dollyPivot = m_config.pickWorld ? m_config.pickWorld(pos) : std::nullopt;
      m_dollyPickTime = now;
      m_dollyPickPos = pos;
    }
  }
  if (!m_dollyPivot || camera.walk)
    camera.zoom(factor);
  else
    camera.dollyTowards(*m_dollyPivot, factor);
  touchInteract();
  bump();
  event->accept();
}

bool CloudView::event(QEvent* event)
{
  if (event->type() != QEvent::NativeGesture)
    return QWidget::event(event);
  auto* g = static_cast<QNativeGestureEvent*>(event);
  switch (g->gestureType()) {
    case Qt::BeginNativeGesture:
      m_lastScale = 1, m_gestureScale = 1;
      m_lastPan = m_gesturePan = QPointF(0, 0);
      return true;
    case Qt::ZoomNativeGesture: m_gestureScale *= 1 + g->value(); break;
    case Qt::PanNativeGesture: m_gesturePan += g->delta(); break;
    default: return QWidget::event(event);
  }
  // Scale and pan accumulate over the gesture, and only the change since the last event is
  // applied. Two zoom values of 0.1 give scales 1.1 and 1.21, so the camera gets a factor of 1.1
  // each time.
  if (m_gestureScale != m_lastScale && m_gestureScale > 0) {
    camera.zoom(m_gestureScale / m_lastScale);
    m_lastScale = m_gestureScale;
  }
  const QPointF panDelta = m_gesturePan - m_lastPan;
  if (!panDelta.isNull()) {
    pan(panDelta, QSizeF(std::max(width(), 1), std::max(height(), 1)));
    m_lastPan = m_gesturePan;
  }
  touchInteract();
  bump();
  return true;
}

// --- benchmark -------------------------------------------------------------------------

void CloudView::benchRecord(int ms, int64_t drawn)
{
  // Driven by the CPU painter's reports: each painted frame schedules the next. After the start
  // delay come 60 scripted orbit steps, then a pause, then one frame at rest, whose time is
  // printed with the summary before the process ends.
  if (!m_benchWatch.isValid())
    m_benchWatch.start();
  if (!m_benchStarted && m_benchWatch.elapsed() < benchDelayMs()) {
    // Repainting keeps the reports coming, since this method is the only place where the delay is
    // checked.
    afterFrame([this] { update(); });
    return;
  }
  if (m_benchPhase == -2) {
    // The first three samples are left out of the mean and maximum; the min() keeps the start
    // within a shorter list.
    std::vector<int> s(m_benchSamples.begin() + std::min<size_t>(3, m_benchSamples.size()), m_benchSamples.end());
    const double mean = s.empty() ? 0.0 : std::accumulate(s.begin(), s.end(), 0.0) / double(s.size());
    const int max = s.empty() ? 0 : *std::max_element(s.begin(), s.end());
    std::printf("VIEWBENCH: points=%lld natif=%s geste moyen %.1f ms sur %zu images (max %d ms, pas final %d) · repos %d ms\n",
                static_cast<long long>(m_config.data ? m_config.data->count : 0), m_projector ? "true" : "false", mean,
                s.size(), max, m_stride, ms);
    // _Exit() does not promise to flush the streams and runs no destructors, so the output is
    // flushed by hand.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
  }
  if (m_benchStarted && m_interacting) {
    m_benchSamples.push_back(ms);
    std::printf("BENCHFRAME %d ms stride=%d dessines=%lld\n", ms, m_stride, static_cast<long long>(drawn));
    std::fflush(stdout);
  }
  if (m_benchFrames < 60) {
    m_benchStarted = true;
    ++m_benchFrames;
    afterFrame([this] {
      camera.orbit(6, 2, std::max(width(), 1), std::max(height(), 1));
      touchInteract();
      bump();
    });
  } else if (m_benchStarted && m_benchPhase == -1) {
    // Phase -3 marks the pause, so repaints during it do not start a second timer. The 700 ms
    // exceed the 140 ms interaction timeout, which lets the last frame be drawn at rest.
    m_benchPhase = -3;
    QTimer::singleShot(700, this, [this] {
      m_benchPhase = -2;
      bump();
    });
  }
}

}  // namespace quarlis::app
