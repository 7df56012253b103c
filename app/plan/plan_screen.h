#pragma once
// The plan editor screen: the top bar (heights, Carrez, levels, units, reset,
// undo, redo, building model), the canvas in its pan-and-zoom view with the
// tool rail, the detection prompt, the move, wall and hint cards, and the
// status line, all drawn from the editor state.
#include "app/plan/plan_dialogs.h"
#include "app/plan/plan_names.h"
#include "app/plan/plan_painter.h"
#include "app/plan/plan_pointer.h"
#include "app/plan/plan_state.h"
#include "app/plan/plan_taps.h"
#include "app/widgets/screen.h"

#include <QPointer>

#include <map>
#include <memory>
#include <optional>

class QAbstractButton;
class QCheckBox;
class QFrame;
class QLabel;
class QLineEdit;
class QScrollArea;
class QToolButton;
class QPushButton;
class QVBoxLayout;
class QHBoxLayout;

namespace quarlis::app {

class PlanExports;
class PlanView;

class PlanScreen : public Screen {
  Q_OBJECT
 public:
  // `services` may be null: the exports and backgrounds are not there yet,
  // and their controls show as without action.
  PlanScreen(std::unique_ptr<PlanState> state, std::shared_ptr<PlanServices> services = {}, QWidget* parent = nullptr);
  ~PlanScreen() override;

  // Opens the state with the screen's own dialogs and messages; null with
  // "plan_failed" when the document holds no readable level.
  // `plan2dLevel` stands in for the engine's level detection when set.
  static PlanScreen* open(PlanOpenArgs args, std::shared_ptr<PlanServices> services = {}, QWidget* parent = nullptr,
                          decltype(PlanStateHooks::plan2dLevel) plan2dLevel = {});

  void refresh() override;

  PlanState& state() { return *m_state; }
  PlanPointer& pointer() { return *m_pointer; }
  PlanDialogs& dialogs() { return *m_dialogs; }
  PlanTaps& taps() { return *m_taps; }
  PlanNamesPanel* namesPanel() const { return m_names; }
  PlanView* view() const { return m_view; }
  PlanExports& exports() { return *m_exports; }
  // The frame the canvas paints now.
  PlanFrame frame() const;
  // The hint of the current tool ("" for none and text).
  QString hint() const;
  // Presses a tool's rail button: toggles it and drops the input in progress.
  void pressTool(PlanTool tool);

 signals:
  void closed(const QString& result);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  void buildTopBar(QVBoxLayout* root);
  void buildRail();
  void buildCards();
  QPushButton* actionButton(const QString& objectName, const QString& icon, const QString& key);
  void setAction(QPushButton* b, std::function<void()> action);
  void placeOverlays();
  void refreshLevels();
  void refreshRail();
  void refreshCards();
  void pointerMoved(std::optional<QPointF> px, Qt::KeyboardModifiers mods);
  void pressed(QPointF px, Qt::MouseButton button, Qt::KeyboardModifiers mods);
  void thicknessEdited(const QString& text);
  QString heightSummary() const;

  std::unique_ptr<PlanState> m_state;
  std::unique_ptr<PlanPointer> m_pointer;
  PlanDialogs* m_dialogs = nullptr;
  PlanTaps* m_taps = nullptr;
  std::shared_ptr<PlanServices> m_services;
  PlanExports* m_exports = nullptr;
  QToolButton* m_openExports = nullptr;
  QLabel* m_title = nullptr;
  QLabel* m_heights = nullptr;
  QToolButton* m_carrez = nullptr;
  QFrame* m_levels = nullptr;
  QHBoxLayout* m_levelsRow = nullptr;
  int m_levelButtons = -1;
  QToolButton* m_metric = nullptr;
  QToolButton* m_feet = nullptr;
  QToolButton* m_undo = nullptr;
  QToolButton* m_redo = nullptr;
  QPushButton* m_reset = nullptr;
  QPushButton* m_model = nullptr;
  QWidget* m_area = nullptr;
  PlanView* m_view = nullptr;
  QScrollArea* m_railScroll = nullptr;
  std::map<PlanTool, QToolButton*> m_tools;
  std::map<QPushButton*, std::function<void()>> m_actions;
  QPushButton *m_detect = nullptr, *m_library = nullptr, *m_stairs = nullptr, *m_dims = nullptr,
              *m_background = nullptr, *m_points = nullptr, *m_undoAct = nullptr, *m_redoAct = nullptr,
              *m_clear = nullptr;
  QFrame* m_prompt = nullptr;
  QFrame* m_moveCard = nullptr;
  QPushButton *m_moveWhole = nullptr, *m_moveOpenings = nullptr;
  QFrame* m_chainCard = nullptr;
  QCheckBox* m_chain = nullptr;
  QLineEdit* m_thickness = nullptr;
  QLabel* m_thicknessUnit = nullptr;
  std::optional<bool> m_thicknessImperial;
  QFrame* m_hintCard = nullptr;
  PlanNamesPanel* m_names = nullptr;
  QLabel* m_hint = nullptr;
  QLabel* m_status = nullptr;
  QWidget* m_veil = nullptr;
};

}  // namespace quarlis::app
