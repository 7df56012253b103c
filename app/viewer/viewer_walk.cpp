// The viewer's walk mode with its wall collision, the mini map shown while
// walking or replaying, and the replay's operator-trace mask.
#include "app/viewer/viewer_screen.h"

#include "app/core/loc.h"
#include "app/viewer/mini_map.h"
#include "app/viewer/trace_mask.h"
#include "app/viewer/walk_walls.h"
#include "app/widgets/key_tap.h"
#include "app/widgets/messages.h"

#include <QElapsedTimer>
#include <QException>
#include <QPainter>
#include <QTimer>

#include <cstdio>

namespace quarlis::app {

// --- walk mode ------------------------------------------------------------------------------

void ViewerScreen::toggleWalk()
{
  // A second press while the panels load would undo the first.
  if (!m_view || m_left || m_walkLoading)
    return;
  // The walk and the replay don't run together, so a replay in progress ends before the switch.
  if (m_replayActive)
    stopReplay();
  // Leaving the walk or already having the panels needs no fetch. A screen that is already busy
  // skips it too, since the queued step ends with setBusy(false) and would lift the other job's
  // cover; the walk then uses whatever walls are there.
  if (m_walking || m_panels || m_busy) {
    finishToggleWalk();
    return;
  }
  m_walkLoading = true;
  setBusy(true);
  QPointer<ViewerScreen> self(this);
  // Queued so that the busy cover shows first.
  QTimer::singleShot(0, this, [self] {
    if (!self || self->m_left)
      return;
    // No panels, or a failed detection: the walk goes on without walls, and without a word.
    self->fetchPanels();
    // Tested again because the screen may have been left or destroyed during the fetch.
    if (!self || self->m_left)
      return;
    self->m_walkLoading = false;
    self->setBusy(false);
    self->finishToggleWalk();
  });
}

// Flips the mode and applies everything that depends on it. Entering puts the eye over the middle
// of the cloud's bounds, 1.65 above their lowest z: a minimum of -0.2 gives 1.45. Without a view
// or a cloud the mode stays as it was.
void ViewerScreen::finishToggleWalk()
{
  if (!m_view || !m_cloudData)
    return;
  OrbitCamera& camera = m_view->camera;
  const CloudData& d = *m_cloudData;
  m_walking = !m_walking;
  if (m_walking) {
    camera.enterWalk({(d.min[0] + d.max[0]) / 2, (d.min[1] + d.max[1]) / 2, d.min[2] + 1.65});
    buildMiniPts();
    if (!m_walkKeys)
      m_walkKeys = new KeyTap([this](QKeyEvent* event) { return onWalkKey(event); }, this);
    attachCollision();
    m_showPanels = m_panels != nullptr;
    SnackBar::show(this, l10n::tr(QStringLiteral("walk_hint")), 6000);
  } else {
    delete m_walkKeys;
    m_walkKeys = nullptr;
    camera.canMove = nullptr;
    camera.exitWalk({d.min[0], d.min[1], d.min[2]}, {d.max[0], d.max[1], d.max[2]});
  }
  rebuild();
  m_controller.redraw();
}

// Null segments stand for no panels, and the collision test then allows every move.
void ViewerScreen::buildWallSegs()
{
  m_wallSegs = m_panels ? std::make_shared<const std::vector<float>>(wallSegments(*m_panels)) : nullptr;
}

void ViewerScreen::attachCollision()
{
  if (!m_view)
    return;
  // The camera keeps this function, so it holds a guarded pointer: once the screen is gone, a call
  // allows the move.
  QPointer<ViewerScreen> self(this);
  // Reads the walls at each call: panels loaded later by the panel display count at once.
  m_view->camera.canMove = [self](double x, double y, double z) {
    if (!self || !self->m_view || !self->m_wallSegs || !self->m_view->camera.walk)
      return true;
    return wallsAllow(*self->m_wallSegs, x, y, z);
  };
}

// True means the key was used here; false leaves it to the other handlers.
bool ViewerScreen::onWalkKey(QKeyEvent* event)
{
  if (!m_walking || !m_view)
    return false;
  // The application's shortcuts keep their keys.
  if (event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier))
    return false;
  const std::optional<WalkKey> key = walkKeyFor(event->key());
  if (!key)
    return false;
  if (key->leave) {
    toggleWalk();
    return true;
  }
  // The step is forward, right, up, and the camera checks it through canMove. The key counts as
  // used even when a wall stops the step.
  m_view->camera.move(key->move[0], key->move[1], key->move[2]);
  m_controller.touchInteract();
  m_controller.redraw();
  return true;
}

// --- mini map -------------------------------------------------------------------------------

void ViewerScreen::buildMiniPts()
{
  if (m_cloudData)
    m_miniPts = std::make_shared<const std::vector<float>>(miniMapPoints(*m_cloudData));
}

// A box exists only while walking or replaying, with points built and a view present. It sits 16
// pixels from the bottom right corner: a 1400 x 860 view and a side of 210 put its corner at
// (1174, 634).
std::optional<QRectF> ViewerScreen::miniMapBox() const
{
  if (!(m_walking || m_replayActive) || !m_miniPts || !m_view)
    return std::nullopt;
  const double side = MiniMapPainter::side;
  return QRectF(m_view->width() - 16 - side, m_view->height() - 16 - side, side, side);
}

void ViewerScreen::paintMiniMap(QPainter& painter, QSize) const
{
  // A box also guarantees the view and the points used below.
  const std::optional<QRectF> box = miniMapBox();
  if (!box || !m_cloudData)
    return;
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.setPen(Qt::NoPen);
  // The viewer's glass frame.
  painter.setBrush(QColor(0, 0, 0, 158));
  painter.drawRoundedRect(*box, 12, 12);
  painter.restore();
  const CloudData& d = *m_cloudData;
  const OrbitCamera& camera = m_view->camera;
  MiniMapPainter map;
  map.pts = m_miniPts;
  map.lower = {d.min[0], d.min[1], d.min[2]};
  map.upper = {d.max[0], d.max[1], d.max[2]};
  map.target = camera.target;
  map.yaw = camera.yaw;
  map.paint(painter, *box);
}

// --- the replay's operator-trace mask -------------------------------------------------------

namespace {

void traceLine(const QString& text) { std::fputs((text + '\n').toUtf8().constData(), stderr); }

// Waits for the future and returns an empty text on success, otherwise the reason. A worker's
// ordinary exception arrives wrapped in QUnhandledException, so it is rethrown to reach its own
// message.
QString failureOf(QFuture<std::vector<uint8_t>> future)
{
  try {
    future.waitForFinished();
    if (future.isCanceled() || future.resultCount() == 0)
      return QStringLiteral("calcul annulé");
    return {};
  } catch (const QUnhandledException& e) {
    try {
      if (e.exception())
        std::rethrow_exception(e.exception());
    } catch (const std::exception& inner) {
      return QString::fromUtf8(inner.what());
    } catch (...) {
    }
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
  }
  return QStringLiteral("erreur inconnue");
}

}  // namespace

// The generation names the replay that asked. While the full cloud is still loading, a timer looks
// every 100 ms, so the event loop is never blocked.
void ViewerScreen::startTraceMask(int generation)
{
  m_traceMask.reset();
  m_traceMaskRunning = true;
  if (!fillRunning()) {
    computeTraceMask(generation);
    return;
  }
  // The full cloud first, awaited 90 s at most; its failure changes nothing here.
  auto* wait = new QTimer(this);
  wait->setInterval(100);
  QElapsedTimer clock;
  clock.start();
  connect(wait, &QTimer::timeout, this, [this, wait, clock, generation] {
    if (fillRunning() && clock.elapsed() < 90'000)
      return;
    wait->deleteLater();
    computeTraceMask(generation);
  });
  wait->start();
}

void ViewerScreen::computeTraceMask(int generation)
{
  // A stale request leaves the running flag alone, as it may belong to a newer replay.
  if (m_left || m_replayGen != generation)
    return;
  if (!m_replay || !m_cloudData) {
    m_traceMaskRunning = false;
    return;
  }
  // This copy keeps the cloud alive for the worker and later tells whether the screen still shows
  // the same one.
  const std::shared_ptr<const CloudData> data = m_cloudData;
  std::vector<uint8_t> base;
  // A mask of another size doesn't match these points, so the base stays empty.
  if (m_mask && int64_t(m_mask->size()) == data->count)
    base = *m_mask;
  auto compute = m_hooks.traceMask ? m_hooks.traceMask : masqueTraceOperateurEnIsolat;
  QPointer<ViewerScreen> self(this);
  // The application as context: a result after the screen has gone still says so.
  compute(data, tracePathSamples(*m_replay), std::move(base))
      .then(qApp, [self, generation, data](QFuture<std::vector<uint8_t>> future) {
        const bool current = self && self->m_replayGen == generation;
        // Done, even when it failed: the video export waits on this.
        if (current)
          self->m_traceMaskRunning = false;
        // Checked before result(), which would throw again on a failed future.
        const QString failure = failureOf(future);
        if (!failure.isEmpty()) {
          traceLine(QStringLiteral("[replay] masque de la trace impossible : ") + failure);
          return;
        }
        std::vector<uint8_t> mask = future.result();
        // An edit replaces the cloud object, so comparing pointers catches it even at an equal
        // point count.
        if (!current || self->m_left || self->m_cloudData != data) {
          traceLine(QStringLiteral("[replay] masque de la trace ignoré : le nuage a été remplacé ou le rejeu est terminé"));
          return;
        }
        if (int64_t(mask.size()) != data->count) {
          traceLine(QStringLiteral("[replay] masque de la trace impossible : %1 octets pour %2 points")
                        .arg(mask.size())
                        .arg(data->count));
          return;
        }
        if (gpuDebug() || qEnvironmentVariable("QUARLIS_AUTOTOOL") == QLatin1String("replayvideo")) {
          // A byte of 0 hides its point: 0, 1, 1, 0 counts 2 hidden of 4.
          const auto hidden = std::count(mask.begin(), mask.end(), uint8_t(0));
          traceLine(QStringLiteral("[replay] trace opérateur : %1 points cachés sur %2").arg(hidden).arg(mask.size()));
        }
        self->m_traceMask = std::make_shared<const std::vector<uint8_t>>(std::move(mask));
        self->rebuild();
        self->m_controller.redraw();
      });
}

}  // namespace quarlis::app
