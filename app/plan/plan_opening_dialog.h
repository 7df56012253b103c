#pragma once
// Doors and windows: two taps on one wall, then the dimensions dialog (width,
// height, sill, kind, hinge and swing, with a preview of the opening among
// the level's walls and rooms); the same dialog edits an existing opening.
// The stored swing is the dialog's choice exclusive-or the side the interior
// lies on, so "inside" always opens towards the rooms.
#include "app/plan/plan_dialogs.h"
#include "app/plan/plan_model.h"

#include <QPointF>
#include <QWidget>

#include <map>
#include <optional>
#include <string>

class QAbstractButton;
class QButtonGroup;
class QLabel;
class QLineEdit;

namespace quarlis::app {

class PlanState;
class PlanPointer;

struct PlanDimsResult {
  double w = 0, h = 0, sill = 0;
  bool hinge = false, swing = false;
  std::string kind;
};

// True when the interior lies to the right of a -> b: the smaller room of the
// two sides 0.35 m off the middle, else the side facing the level's centre.
bool planInteriorFlip(const PlanData& data, QPointF a, QPointF b);

class PlanDimsDialog : public PlanItemDialog {
  Q_OBJECT
 public:
  // `width`: the span of the taps, when they gave one.
  PlanDimsDialog(QWidget* parent, const PlanData& data, QPointF a, QPointF b, bool flip, bool isWindow,
                 const Opening* existing, std::optional<double> width, bool imperial);

  QLineEdit* widthField() const { return m_width; }
  QLineEdit* heightField() const { return m_height; }
  QLineEdit* sillField() const { return m_sill; }
  QAbstractButton* choice(const QString& name) const;
  QLabel* swingHeading() const { return m_swingHeading; }
  QWidget* hingeRow() const { return m_hingeRow; }
  QWidget* swingRow() const { return m_swingRow; }
  QWidget* previewWidget() const { return m_preview; }
  const std::string& kind() const { return m_kind; }
  // The opening as the preview draws it (stored swing).
  Opening shown() const;
  // Read from the fields; none when the width or height is no number above 0.
  std::optional<PlanDimsResult> read() const;
  const std::optional<PlanDimsResult>& result() const { return m_result; }

 private:
  void setKind(const std::string& kind, bool byUser);
  void follow();
  QString shownLength(double metres) const;

  const PlanData& m_data;
  QPointF m_a, m_b;
  bool m_flip, m_window, m_imperial, m_newDoorNoSpan;
  std::string m_kind;
  bool m_hinge = false, m_swing = false;
  QLineEdit *m_width, *m_height, *m_sill = nullptr;
  QWidget *m_hingeRow, *m_swingRow, *m_preview;
  QLabel* m_swingHeading;
  std::map<QString, QAbstractButton*> m_choices;
  std::optional<PlanDimsResult> m_result;
};

// The door or window tool's tap at a plan point.
void planPlaceOpening(PlanState& state, PlanPointer& pointer, QWidget* host, QPointF p, bool isWindow);
// The dimensions dialog over an existing opening.
void planEditOpening(PlanState& state, QWidget* host, int index);

}  // namespace quarlis::app
