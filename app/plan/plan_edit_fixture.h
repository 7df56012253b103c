#pragma once
// The plan screen as the canvas tests drive it: opened on a level text at a
// known size, plan points turned into canvas pixels by the painter's mapping
// written out here apart from the code, and mouse events with fractional
// positions and modifiers sent straight to the canvas.
#include "app/plan/plan_screen.h"
#include "app/plan/plan_view.h"

#include <memory>

namespace quarlis::app::testing {

// Single clicks count after 20 ms instead of the double-click interval.
std::unique_ptr<PlanScreen> openEditScreen(const std::string& json, std::shared_ptr<CloudData> cloud = {},
                                           QSize size = QSize(1200, 800),
                                           std::shared_ptr<PlanServices> services = {});

// The view rectangle plus 0.8 m all round, fitted and centred; y up.
double pixelsPerMetre(QSizeF canvas, const PlanRect& view);
QPointF pixelOf(QPointF plan, QSizeF canvas, const PlanRect& view);
// The canvas pixel of a plan point on this screen.
QPointF pixelOn(PlanScreen& s, QPointF plan);

void hoverAt(PlanView* view, QPointF px, Qt::KeyboardModifiers mods = Qt::NoModifier);
void pressAt(PlanView* view, QPointF px, Qt::MouseButton button = Qt::LeftButton,
             Qt::KeyboardModifiers mods = Qt::NoModifier);
void moveHeld(PlanView* view, QPointF px);
void releaseAt(PlanView* view, QPointF px, Qt::MouseButton button = Qt::LeftButton);
// A click at a plan point, waited for until it counts as a single tap.
void tapOn(PlanScreen& s, QPointF plan, Qt::KeyboardModifiers mods = Qt::NoModifier);
// Press, release, double click, release.
void doubleTapOn(PlanScreen& s, QPointF plan);
void secondaryTapOn(PlanScreen& s, QPointF plan);
// The text dialog (free text or room name) showing now, waited for; null when none comes.
PlanTextDialog* shownTextDialog(QWidget* screen);
// Press, moves in `steps` steps, release; plan points.
void dragOn(PlanScreen& s, QPointF from, QPointF to, int steps = 4);

// A level text: {"floor":0,"ceiling":2.5,"angle":0, ...extra} in a document.
std::string levelDoc(const std::string& extra);

// Points on the walls of an 8 x 5 m room, 0.1 to 2.4 m high.
std::shared_ptr<CloudData> wallCloud(int n);

}  // namespace quarlis::app::testing
