#pragma once
// What a click on the plan canvas does with the current tool: walls drawn
// point by point, items erased, dimension lines and free texts added, the
// outline of a cloud erase collected, a section line started and ended,
// rooms named, the pending symbol or stairs dropped. A single click waits
// for the double-click interval so that a double click never also counts
// as two single ones.
#include "app/plan/plan_dialogs.h"
#include "app/plan/plan_model.h"

#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QTimer>

#include <functional>
#include <optional>

class QLineEdit;

namespace quarlis::app {

class PlanState;
class PlanPointer;

// Distance from a point to a curved wall.
double arcDistTo(const PlanArc& arc, QPointF p);

// One line of text: the free-text tool and the room-name dialog. "OK" and
// Enter accept with the field's text, whatever it holds.
class PlanTextDialog : public PlanItemDialog {
  Q_OBJECT
 public:
  PlanTextDialog(QWidget* parent, const QString& title, const QString& okText, const QString& initial,
                 const QString& hint = {});
  QLineEdit* field() const { return m_field; }
  QString text() const;

 private:
  QLineEdit* m_field;
};

class PlanTaps : public QObject {
  Q_OBJECT
 public:
  PlanTaps(PlanState& state, PlanPointer& pointer, PlanDialogs& dialogs, QWidget* host);

  // Clicks as the canvas reports them, in canvas pixels.
  void primaryClick(QPointF px, Qt::KeyboardModifiers mods);
  void doubleClick();
  void secondaryClick();
  // The wait before a single click counts (the double-click interval).
  void setDoubleClickInterval(int ms) { m_delay.setInterval(ms); }
  bool tapPending() const { return m_delay.isActive(); }

  // A single tap at a plan point, with the modifiers of its click.
  void tapAt(QPointF p);
  // The end of what is drawn: a cloud-erase outline is committed, a double
  // tap on selected stairs in the move tool turns them round.
  void doubleTap();
  void secondaryTap();
  void finishCloudErase();

  // Hooks the door and window tools and the opening edit plug into.
  std::function<void(QPointF p, bool window)> placeOpening;
  std::function<void(int index)> editOpening;
  // The room-naming tool's tap.
  std::function<void(QPointF p)> nameRoomAt;

  // Opens the free-text or room-name dialog; `done` gets the text once
  // accepted while the editor is open.
  PlanTextDialog* askText(const QString& title, const QString& okText, const QString& initial, const QString& hint,
                          std::function<void(const QString&)> done);

 private:
  void wallTap(QPointF p);
  void eraseTap(QPointF p);
  void measureTap(QPointF p);
  void sectionTap(QPointF p);
  bool live() const;

  PlanState& m_st;
  PlanPointer& m_pointer;
  PlanDialogs& m_dialogs;
  QPointer<QWidget> m_host;
  QTimer m_delay;
  std::optional<QPointF> m_pendingPx;
};

}  // namespace quarlis::app
