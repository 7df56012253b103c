/*
 * Turns clicks on the plan canvas into edits of the level. A primary click waits in m_pendingPx
 * until the timer fires; tapAt then gets it in metres and gives it to a pending symbol or stairs
 * first, otherwise to the current tool. Half-done work, such as a wall's start or an erase
 * outline, is kept in the state's PlanInput, so each tap continues from the one before. Steps that
 * only touch that input emit changed, while finished edits call documentChanged; where an undo
 * step is taken, it comes before the edit. Double and secondary clicks end what the taps began.
 */
#include "app/plan/plan_taps.h"

#include "app/core/loc.h"
#include "app/plan/plan_dims.h"
#include "app/plan/plan_pointer.h"
#include "app/plan/plan_state.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <cmath>
#include <numbers>

namespace quarlis::app {

// If the point's angle falls within a0 to a1, the result is its distance to the circle, otherwise
// the distance to the nearer end. For radius 2 over the first quarter turn, (1, 1) gives 2 - √2,
// and (2, -1) gives 1, measured to the end at (2, 0).
double arcDistTo(const PlanArc& arc, QPointF p)
{
  constexpr double pi = std::numbers::pi;
  double th = std::atan2(p.y() - arc.cy, p.x() - arc.cx);
  // atan2 returns -π to π, but a sweep may lie beyond that. For one from 3 to 3 + π, an angle of
  // -0.5 becomes about 5.78 and is found inside.
  while (th < arc.a0 - pi)
    th += 2 * pi;
  while (th > arc.a1 + pi)
    th -= 2 * pi;
  const QPointF c(arc.cx, arc.cy);
  if (arc.a0 <= th && th <= arc.a1)
    return std::abs(planDist(p, c) - arc.r);
  const QPointF e0 = c + arc.r * QPointF(std::cos(arc.a0), std::sin(arc.a0));
  const QPointF e1 = c + arc.r * QPointF(std::cos(arc.a1), std::sin(arc.a1));
  return std::min(planDist(p, e0), planDist(p, e1));
}

PlanTextDialog::PlanTextDialog(QWidget* parent, const QString& title, const QString& okText, const QString& initial,
                               const QString& hint)
    : PlanItemDialog(parent, title, okText, false), m_field(new QLineEdit(initial, body()))
{
  auto* column = new QVBoxLayout(body());
  column->setContentsMargins(0, 0, 0, 0);
  m_field->setObjectName(QStringLiteral("planTextField"));
  m_field->setPlaceholderText(hint);
  m_field->setMinimumWidth(280);
  column->addWidget(m_field);
  connect(okButton(), &QPushButton::clicked, this, &QDialog::accept);
  connect(m_field, &QLineEdit::returnPressed, this, &QDialog::accept);
  m_field->setFocus();
}

QString PlanTextDialog::text() const { return m_field->text(); }

PlanTaps::PlanTaps(PlanState& state, PlanPointer& pointer, PlanDialogs& dialogs, QWidget* host)
    : QObject(host), m_st(state), m_pointer(pointer), m_dialogs(dialogs), m_host(host)
{
  m_delay.setSingleShot(true);
  m_delay.setInterval(QApplication::doubleClickInterval());
  connect(&m_delay, &QTimer::timeout, this, [this] {
    // The pending click is taken out before it is used, so it cannot run twice. live() is asked
    // only now because the editor may have closed during the wait; the click is then dropped.
    if (const auto px = std::exchange(m_pendingPx, std::nullopt); px && live())
      tapAt(m_pointer.toMeters(*px));
  });
}

bool PlanTaps::live() const { return m_host && m_st.isOpen(); }

// The modifiers are stored at once, since the tap that reads them runs only after the wait.
// Another click replaces the waiting one and restarts the timer.
void PlanTaps::primaryClick(QPointF px, Qt::KeyboardModifiers mods)
{
  m_pointer.setModifiers(mods);
  m_pendingPx = px;
  m_delay.start();
}

void PlanTaps::doubleClick()
{
  // The click that opened the double click does not count on its own.
  m_delay.stop();
  m_pendingPx.reset();
  doubleTap();
}

// A click still waiting is applied first, so a point set just before the secondary click belongs
// to the line or outline being ended. Left to the timer, it would begin a new one afterwards.
void PlanTaps::secondaryClick()
{
  if (const auto px = std::exchange(m_pendingPx, std::nullopt)) {
    m_delay.stop();
    tapAt(m_pointer.toMeters(*px));
  }
  secondaryTap();
}

void PlanTaps::tapAt(QPointF p)
{
  PlanInput& in = m_st.input;
  PlanItems& items = m_st.items();
  // Checked before the tool, so a pending item is dropped even with the erase tool active.
  // Clearing it afterwards gives the next tap back to the tool.
  if (in.placingSymbol || in.placingStairs) {
    m_st.pushUndo();
    if (in.placingSymbol) {
      PlanSymbol s = *in.placingSymbol;
      s.pos = p;
      items.symbols.push_back(s);
      in.placingSymbol.reset();
    } else {
      PlanStairs s = *in.placingStairs;
      s.pos = p;
      items.stairs.push_back(s);
      in.placingStairs.reset();
    }
    in.hover.reset();
    m_st.documentChanged();
    return;
  }
  switch (in.tool) {
    case PlanTool::none:
    case PlanTool::move:
    case PlanTool::alignWall:
      return;
    case PlanTool::draw:
      wallTap(p);
      return;
    case PlanTool::door:
    case PlanTool::window:
      // The hooks may be unset, and calling an empty std::function throws.
      if (placeOpening)
        placeOpening(p, in.tool == PlanTool::window);
      return;
    case PlanTool::editWall:
      if (const auto hit = m_pointer.hitOpening(p)) {
        if (editOpening)
          editOpening(*hit);
      } else {
        m_dialogs.wallThicknessMenu(p);
      }
      return;
    case PlanTool::nameRoom:
      if (nameRoomAt)
        nameRoomAt(p);
      return;
    case PlanTool::erase:
      eraseTap(p);
      return;
    case PlanTool::measure:
      measureTap(p);
      return;
    case PlanTool::text:
      // This runs only once the dialog is accepted, so the tap point is captured by value. Blank
      // text returns before pushUndo and leaves no undo step.
      askText(l10n::tr("plan_text_tool"), l10n::tr("ok"), QString(), QString(), [this, p](const QString& text) {
        const QString t = text.trimmed();
        if (t.isEmpty())
          return;
        m_st.pushUndo();
        m_st.items().labels.push_back({p, t});
        m_st.documentChanged();
      });
      return;
    case PlanTool::eraseCloud:
      if (!in.eraseStroke)
        in.eraseStroke.emplace();
      in.eraseStroke->push_back(p);
      emit m_st.changed();
      return;
    case PlanTool::section:
      sectionTap(p);
      return;
  }
}

void PlanTaps::wallTap(QPointF p)
{
  PlanInput& in = m_st.input;
  if (!in.start) {
    in.start = m_pointer.drawStart(p);
    emit m_st.changed();
    return;
  }
  const QPointF t = m_pointer.drawTarget(p);
  // Measured after snapping: a target at most 5 cm from the start adds no wall and keeps the start
  // for another try.
  if (planDist(t, *in.start) <= 0.05)
    return;
  m_st.pushUndo();
  m_st.data().walls.push_back(PlanSegment{in.start->x(), in.start->y(), t.x(), t.y(), in.wallThickness});
  m_st.recomputeRooms();
  if (in.chain) {
    // The next wall starts at the snapped end rather than the raw tap, so chained walls share
    // exactly the same point.
    in.start = t;
  } else {
    in.start.reset();
    in.hover.reset();
    in.guides.clear();
  }
  m_st.documentChanged();
}

void PlanTaps::eraseTap(QPointF p)
{
  PlanInput& in = m_st.input;
  PlanItems& items = m_st.items();
  PlanData& data = m_st.data();
  // Symbols and stairs win over whatever lies beneath them, and removing one leaves the rooms as
  // they are.
  const auto symbol = m_pointer.hitSymbol(p);
  const auto stairs = symbol ? std::nullopt : m_pointer.hitStairs(p);
  if (symbol || stairs) {
    m_st.pushUndo();
    if (symbol)
      items.symbols.erase(items.symbols.begin() + *symbol);
    else
      items.stairs.erase(items.stairs.begin() + *stairs);
    // The selections are list positions, which an erase can shift or leave past the end.
    in.selSymbol.reset();
    in.selStairs.reset();
    m_st.documentChanged();
    return;
  }
  enum class Kind { wall, door, opening, label, arc, velux };
  std::optional<std::pair<Kind, size_t>> pick;
  double d = 0.2;
  // Keeps the nearest candidate under 0.2 m; on a tie the one found first stays.
  const auto closer = [&](double e, Kind k, size_t i) {
    if (e < d) {
      d = e;
      pick = {k, i};
    }
  };
  for (size_t i = 0; i < data.walls.size(); ++i)
    closer(distToSeg(p, data.walls[i]), Kind::wall, i);
  for (size_t i = 0; i < data.doors.size(); ++i)
    closer(distToSeg(p, data.doors[i]), Kind::door, i);
  for (size_t i = 0; i < items.openings.size(); ++i) {
    const Opening& o = items.openings[i];
    closer(distToSeg(p, {o.a.x(), o.a.y(), o.b.x(), o.b.y()}), Kind::opening, i);
  }
  // A label within 0.3 m replaces the pick without changing d: at 0.25 m it beats a wall at 0.05
  // m, and an arc then wins only if it is nearer than that 0.05.
  for (size_t i = 0; i < items.labels.size(); ++i)
    if (planDist(items.labels[i].p, p) < 0.3)
      pick = {Kind::label, i};
  for (size_t i = 0; i < data.arcs.size(); ++i)
    closer(arcDistTo(data.arcs[i], p), Kind::arc, i);
  for (size_t i = 0; i < data.velux.size(); ++i) {
    const PlanVelux& v = data.velux[i];
    // Tested last and without regard to d, so a tap within half the longer side of the centre
    // takes the roof window over any earlier pick.
    if (planDist(p, {v.cx, v.cy}) < std::max(v.width, v.heightPlan) / 2)
      pick = {Kind::velux, i};
  }
  if (!pick)
    return;
  // Reached only with a pick, so a tap on nothing leaves no undo step.
  m_st.pushUndo();
  const auto drop = [](auto& list, size_t i) { list.erase(list.begin() + std::ptrdiff_t(i)); };
  switch (pick->first) {
    case Kind::wall: drop(data.walls, pick->second); break;
    case Kind::door: drop(data.doors, pick->second); break;
    case Kind::opening: drop(items.openings, pick->second); break;
    case Kind::label: drop(items.labels, pick->second); break;
    case Kind::arc: drop(data.arcs, pick->second); break;
    case Kind::velux: drop(data.velux, pick->second); break;
  }
  m_st.recomputeRooms();
  m_st.documentChanged();
}

// Takes three taps: one end, the other end, then a point that sets how far off the dimension line
// stands. Ends (1, 1) and (3, 1) with a third tap at (2, 1.5) give an offset of 0.5.
void PlanTaps::measureTap(QPointF p)
{
  PlanInput& in = m_st.input;
  if (in.pendingMeasure) {
    const auto [a, b] = *in.pendingMeasure;
    PlanMeasure m;
    m.a = a;
    m.b = b;
    m.off = measureOffset(a, b, p);
    m_st.items().measures.push_back(m);
    in.pendingMeasure.reset();
    in.hover.reset();
    m_st.documentChanged();
  } else if (in.start) {
    // Ctrl holds the second end on an axis through the first: from (1, 1), a tap at (3, 1.2) gives
    // (3, 1).
    const QPointF b = m_pointer.ctrl() ? m_pointer.snapAxis(*in.start, p, true) : p;
    in.pendingMeasure = std::array<QPointF, 2>{*in.start, b};
    in.start.reset();
    in.hover = b;
    emit m_st.changed();
  } else {
    in.start = p;
    emit m_st.changed();
  }
}

void PlanTaps::sectionTap(QPointF p)
{
  PlanInput& in = m_st.input;
  if (!in.start) {
    in.start = m_pointer.snapPoint(p);
    emit m_st.changed();
    return;
  }
  const QPointF a = *in.start;
  // The start is cleared whatever the length, so a second tap 0.3 m away or less cancels the line,
  // and makeSection runs with the input already reset.
  in.start.reset();
  in.hover.reset();
  emit m_st.changed();
  if (planDist(a, p) > 0.3)
    m_st.services().makeSection(m_st, a, p);
}

void PlanTaps::doubleTap()
{
  PlanInput& in = m_st.input;
  if (in.tool == PlanTool::eraseCloud) {
    finishCloudErase();
    return;
  }
  auto& stairs = m_st.items().stairs;
  if (in.tool == PlanTool::move && in.selStairs) {
    // The selected position is checked against the list before use; if it no longer fits, the
    // double tap does nothing.
    if (*in.selStairs >= 0 && size_t(*in.selStairs) < stairs.size()) {
      m_st.pushUndo();
      stairs[size_t(*in.selStairs)].up = !stairs[size_t(*in.selStairs)].up;
      m_st.documentChanged();
    }
    return;
  }
  m_st.endPolyline();
}

void PlanTaps::secondaryTap()
{
  const PlanTool tool = m_st.input.tool;
  if (tool == PlanTool::eraseCloud)
    finishCloudErase();
  else if (tool != PlanTool::move)
    m_st.endPolyline();
}

void PlanTaps::finishCloudErase()
{
  PlanInput& in = m_st.input;
  // The outline is taken out of the input first, so it is gone whether or not it is used. Fewer
  // than three points enclose no area and only cause a redraw.
  auto stroke = std::exchange(in.eraseStroke, std::nullopt);
  in.hover.reset();
  if (stroke && stroke->size() >= 3)
    m_st.commitCloudErase(*stroke);
  else
    emit m_st.changed();
}

PlanTextDialog* PlanTaps::askText(const QString& title, const QString& okText, const QString& initial,
                                  const QString& hint, std::function<void(const QString&)> done)
{
  auto* dialog = new PlanTextDialog(m_host, title, okText, initial, hint);
  dialog->setObjectName(QStringLiteral("planTextDialog"));
  // open() does not block, so the caller gets the dialog back at once and the text arrives here
  // later. The editor may have closed by then, hence the live() check.
  connect(dialog, &QDialog::finished, this, [this, dialog, done = std::move(done)](int result) {
    if (result == QDialog::Accepted && live())
      done(dialog->text());
  });
  dialog->open();
  return dialog;
}

}  // namespace quarlis::app
