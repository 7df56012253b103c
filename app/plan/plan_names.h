#pragma once
// Room names: the built-in names of the interface language and the user's
// own, a panel of chips to pick one, the tap that drops, edits or deletes a
// label, and the automatic numbering of repeated names.
#include "app/plan/plan_model.h"

#include <QFrame>
#include <QPointF>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

class QAbstractButton;
class QCheckBox;
class QLineEdit;
class QVBoxLayout;

namespace quarlis::app {

class PlanState;
class PlanTaps;

// The built-in names of a language; the French list for a language without one.
QStringList planBuiltinRoomNames(const QString& lang);
// `name` followed by one more than the highest number the labels give it
// (the name alone counts as 1); `name` unchanged without numbering. A number
// too large for 64 bits does not count.
QString planNumberedName(const QString& name, const std::vector<RoomLabel>& labels, bool autoNumber);

// The room-name tool's tap at a plan point: a label within 0.4 m is edited
// (an empty text deletes it); else the picked name, numbered, is dropped;
// without one a text is asked for.
void planNameRoomAt(PlanState& state, PlanTaps& taps, QPointF p);

// The names panel: title, chips (the user's names with a delete control),
// the line that adds a name, and the numbering box. Preferences are written
// after every change.
class PlanNamesPanel : public QFrame {
  Q_OBJECT
 public:
  PlanNamesPanel(PlanState& state, QWidget* parent);

  QStringList allNames() const;
  // Rebuilds the chips when the names or the pick changed.
  void sync();
  void addCustomName();

  QLineEdit* field() const { return m_field; }
  QCheckBox* numberBox() const { return m_number; }
  QAbstractButton* chip(const QString& name) const;
  QAbstractButton* chipDelete(const QString& name) const;

 private:
  QWidget* nameChip(const QString& name, bool deletable);

  PlanState& m_st;
  QWidget* m_chips;
  QLineEdit* m_field;
  QCheckBox* m_number;
  QStringList m_shown;
  std::optional<QString> m_shownChoice;
  bool m_built = false;
};

}  // namespace quarlis::app
