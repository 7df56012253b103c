/*
 * Opens a plan screen at a chosen size and drives its canvas with hand-built mouse events. A plan
 * point in metres is fitted to a canvas pixel, carried through the view's transform and sent to
 * the view as a Qt event. The fit reads the canvas size and bounds from the screen's state, so the
 * screen must be laid out before points on it are used.
 */
#include "app/plan/plan_edit_fixture.h"

#include "testing/qt/widget_test.h"

#include <QApplication>
#include <QMouseEvent>

#include <algorithm>
#include <random>

namespace quarlis::app::testing {

std::unique_ptr<PlanScreen> openEditScreen(const std::string& json, std::shared_ptr<CloudData> cloud, QSize size,
                                           std::shared_ptr<PlanServices> services)
{
  PlanOpenArgs a;
  a.planJson = json;
  a.cloudName = QStringLiteral("maison.ply");
  a.cloud = cloud ? cloud : std::make_shared<CloudData>();
  std::unique_ptr<PlanScreen> s(PlanScreen::open(std::move(a), std::move(services)));
  if (!s)
    return s;
  s->state().display.imperial = false;
  s->state().display.carrez = false;
  s->taps().setDoubleClickInterval(20);
  s->resize(size);
  s->show();
  s->refresh();
  // pixelOn scales by this canvas size, so points mapped before it matches the view would miss
  // their targets.
  quarlis::testing::waitFor([&] { return s->state().input.canvasSize == QSizeF(s->view()->size()); });
  return s;
}

double pixelsPerMetre(QSizeF canvas, const PlanRect& v)
{
  return std::min(canvas.width() / (v.right - v.left + 1.6), canvas.height() / (v.bottom - v.top + 1.6));
}

QPointF pixelOf(QPointF plan, QSizeF canvas, const PlanRect& v)
{
  const double s = pixelsPerMetre(canvas, v);
  const double ox = (canvas.width() - (v.right - v.left + 1.6) * s) / 2;
  const double oy = (canvas.height() - (v.bottom - v.top + 1.6) * s) / 2;
  // v.bottom is the larger y, hence the flip. For a canvas of 960 x 800 and a rectangle 0..8 by
  // 0..5, the scale is min(100, 121.2) = 100 and the spare height gives oy = 70, so plan (0, 0)
  // lands on pixel (80, 650).
  return {ox + (plan.x() - v.left + 0.8) * s, oy + (v.bottom + 0.8 - plan.y()) * s};
}

QPointF pixelOn(PlanScreen& s, QPointF plan)
{
  return pixelOf(plan, s.state().input.canvasSize, s.state().bounds());
}

namespace {

// `button` is the one that changed and `buttons` those down after the event, so a release passes
// none held and a move names no changed button. sendEvent is synchronous: the view has handled the
// event on return.
void send(PlanView* view, QEvent::Type type, QPointF px, Qt::MouseButton button, Qt::MouseButtons buttons,
          Qt::KeyboardModifiers mods)
{
  // The view's transform is the identity until it is zoomed or panned.
  const QPointF at = view->viewTransform().map(px);
  QMouseEvent e(type, at, view->mapToGlobal(at), button, buttons, mods);
  QApplication::sendEvent(view, &e);
}

}  // namespace

void hoverAt(PlanView* view, QPointF px, Qt::KeyboardModifiers mods)
{
  send(view, QEvent::MouseMove, px, Qt::NoButton, Qt::NoButton, mods);
}

void pressAt(PlanView* view, QPointF px, Qt::MouseButton button, Qt::KeyboardModifiers mods)
{
  send(view, QEvent::MouseButtonPress, px, button, button, mods);
}

void moveHeld(PlanView* view, QPointF px)
{
  send(view, QEvent::MouseMove, px, Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
}

void releaseAt(PlanView* view, QPointF px, Qt::MouseButton button)
{
  send(view, QEvent::MouseButtonRelease, px, button, Qt::NoButton, Qt::NoModifier);
}

void tapOn(PlanScreen& s, QPointF plan, Qt::KeyboardModifiers mods)
{
  pressAt(s.view(), pixelOn(s, plan), Qt::LeftButton, mods);
  releaseAt(s.view(), pixelOn(s, plan));
  quarlis::testing::waitFor([&] { return !s.taps().tapPending(); });
}

void doubleTapOn(PlanScreen& s, QPointF plan)
{
  // Mapped once, so all four events hit the same pixel even if the first ones change the bounds.
  const QPointF px = pixelOn(s, plan);
  pressAt(s.view(), px);
  releaseAt(s.view(), px);
  send(s.view(), QEvent::MouseButtonDblClick, px, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  releaseAt(s.view(), px);
}

void secondaryTapOn(PlanScreen& s, QPointF plan)
{
  pressAt(s.view(), pixelOn(s, plan), Qt::RightButton);
  releaseAt(s.view(), pixelOn(s, plan), Qt::RightButton);
}

PlanTextDialog* shownTextDialog(QWidget* screen)
{
  PlanTextDialog* d = nullptr;
  quarlis::testing::waitFor([&] {
    // With several visible, the last one found wins.
    for (auto* c : screen->findChildren<PlanTextDialog*>())
      if (c->isVisible())
        d = c;
    return d != nullptr;
  });
  return d;
}

void dragOn(PlanScreen& s, QPointF from, QPointF to, int steps)
{
  pressAt(s.view(), pixelOn(s, from));
  // With 4 steps the moves fall at 25, 50, 75 and 100 % of the way, so the last one reaches `to`
  // before the release. Each point is mapped afresh, following any change of bounds during the
  // drag.
  for (int k = 1; k <= steps; ++k)
    moveHeld(s.view(), pixelOn(s, from + (to - from) * (double(k) / steps)));
  releaseAt(s.view(), pixelOn(s, to));
}

// `extra` is raw JSON members without a leading comma; the comma is added only when there is
// something to append.
std::string levelDoc(const std::string& extra)
{
  return R"({"version":2,"levels":[{"floor":0,"ceiling":2.5,"angle":0)" + (extra.empty() ? "" : "," + extra) +
         R"(}],"active":0})";
}

std::shared_ptr<CloudData> wallCloud(int n)
{
  auto c = std::make_shared<CloudData>();
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> t(0, 1), z(0.1f, 2.4f);
  for (int i = 0; i < n; ++i) {
    const float u = t(rng);
    // Points take the four sides in turn: u = 0.5 gives (4, 0), (8, 2.5), (4, 5) and (0, 2.5).
    const int side = i % 4;
    const float x = side == 0 ? 8 * u : side == 1 ? 8.f : side == 2 ? 8 * u : 0.f;
    const float y = side == 0 ? 0.f : side == 1 ? 5 * u : side == 2 ? 5.f : 5 * u;
    c->positions.insert(c->positions.end(), {x, y, z(rng)});
    c->colors.insert(c->colors.end(), {128, 128, 128});
  }
  c->count = n;
  return c;
}

}  // namespace quarlis::app::testing
