#pragma once
// The plan editor's state, without widgets: the document (one level map per
// storey), the active level in editable form, undo and redo, the cloud
// underlay with its turn, wall detection through the engine, the options and
// preferences, the key rules, and the plan file kept on disk while the plan
// is edited. The screen draws it, wires its dialogs through PlanStateHooks
// and calls documentChanged() after every change it makes.
#include "app/ffi/talvex.h"
#include "app/plan/plan_file.h"
#include "app/plan/plan_model.h"

#include <QImage>
#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QSizeF>
#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QKeyEvent;
class QWidget;

namespace quarlis::app {

class PlanState;

// What the screen supplies. Every member may be left empty: questions then
// answer no, the indicator shows nothing, messages go nowhere.
struct PlanStateHooks {
  std::function<void(const QString&)> toast;  // 2 s notice
  std::function<void(const QString&)> snack;  // snack bar
  // An awaited question with "cancel" and "ok"; `answer` runs later, once.
  std::function<void(const QString& text, std::function<void(bool)> answer)> confirm;
  // The reset dialog (title, text, "cancel", the red "plan_reset_confirm").
  std::function<void(std::function<void(bool)> answer)> confirmReset;
  // Puts up the modal indicator (a click outside does not close it) and
  // runs `painted` once it shows; without it, `painted` runs on the next turn.
  std::function<void(std::function<void()> painted)> showProgress;
  std::function<void()> hideProgress;
  // The engine runs a job for this screen.
  std::function<void(bool)> setEngineBusy;
  // The screen leaves with a result: "" (back) or "reset".
  std::function<void(const QString& result)> close;
  // The engine's level detection; the engine binding when empty.
  std::function<std::optional<QString>(int64_t handle, const QString& request)> plan2dLevel;
  // The widget the services' dialogs open over (the screen while it lives).
  std::function<QWidget*()> anchor;
};

// Background rasters, the section and the building model, which live
// beside the editor; the editor calls them, later work fills them.
class PlanServices {
 public:
  virtual ~PlanServices() = default;
  virtual void cycleBackground(PlanState&) {}
  virtual void makeSection(PlanState&, QPointF /*a*/, QPointF /*b*/) {}
  virtual void openBuildingModel(PlanState&) {}
};

struct PlanOpenArgs {
  std::string planJson;
  std::vector<QPointF> stations;  // cloud frame
  QString cloudName;
  std::shared_ptr<const CloudData> cloud;
  int64_t handle = 0;  // 0: no engine cloud, no wall detection
  std::optional<QString> planPath;
};

// One undo step. Values only: nothing is shared with the live plan.
struct PlanSnapshot {
  std::vector<PlanSegment> walls, doors, carrezline;
  std::vector<PlanRoom> rooms;
  std::vector<Opening> openings;
  std::vector<RoomLabel> labels;
  std::vector<PlanArc> arcs;
  std::vector<PlanVelux> velux;
  double underlayRotation = 0;
  std::vector<PlanSymbol> symbols;
  std::vector<PlanStairs> stairs;
  std::vector<std::vector<double>> cloudErase;
};

// An opening whose first click on a wall is set.
struct PendingOpening {
  int wall = -1;
  double along = 0;  // metres from the wall's first end
  QPointF anchor, preview;
};

// The tool and what it is drawing.
struct PlanInput {
  PlanTool tool = PlanTool::none;
  std::optional<QPointF> start, hover;
  std::vector<std::array<QPointF, 2>> guides;
  std::optional<std::array<QPointF, 2>> pendingMeasure;
  std::optional<PendingOpening> pendingOpening;
  std::optional<PlanSymbol> placingSymbol;
  std::optional<PlanStairs> placingStairs;
  std::optional<PlanPolyline> eraseStroke;
  std::optional<int> selSymbol, selStairs;
  bool chain = true;
  double wallThickness = 0.12;
  bool moveWhole = false;
  QSizeF canvasSize;
};

struct PlanDisplay {
  bool imperial = false;
  bool carrez = false;
  bool autoDims = true;
  bool showPoints = true;
  bool orthoMode = false;
  std::optional<QImage> orthoImage;
  std::optional<PlanRect> orthoRect;
  bool orthoBusy = false;
  bool hintClosed = false;
  bool autoNumber = true;
  QStringList roomNames;
  std::optional<QString> chosenName;
};

// The underlay of a level: every k-th cloud point (k = max(1, count / 150000))
// between floor - 0.1 and ceiling + 0.1, turned into the plan frame, outside
// every erase polygon (cloud frame); none when no point qualifies.
std::optional<std::vector<float>> buildCloudUnderlay(const CloudData& cloud, double floor, double ceiling,
                                                     double angle, const std::vector<std::vector<double>>& erase);

class PlanState : public QObject {
  Q_OBJECT
 public:
  static constexpr int undoLimit = 50;

  // None when the document holds no level that reads whole (the caller says
  // "plan_failed"; nothing is written).
  static std::unique_ptr<PlanState> open(PlanOpenArgs args, PlanStateHooks hooks = {},
                                         std::shared_ptr<PlanServices> services = {});
  ~PlanState() override;

  // The screen and its handing-over values.
  const PlanOpenArgs& args() const { return m_args; }
  bool isOpen() const { return m_open; }
  PlanServices& services() { return *m_services; }
  const PlanStateHooks& hooks() const { return m_hooks; }

  // The document.
  int levelCount() const { return int(m_levels.size()); }
  int active() const { return m_active; }
  // The stored level maps with the active one brought up to date.
  std::vector<PlanJson> levelJsons() const;
  bool levelReadable(int index) const;
  // False (nothing changes) for an index out of range or a level that does
  // not read whole.
  bool switchLevel(int index);
  PlanJson levelToJson() const;

  // The active level.
  PlanData& data() { return m_data; }
  const PlanData& data() const { return m_data; }
  PlanItems& items() { return m_items; }
  const PlanItems& items() const { return m_items; }
  const PlanRect& bounds() const { return m_bounds; }
  void setBounds(const PlanRect& r) { m_bounds = r; }
  const std::vector<PlanMeasure>& autoMeasures() const { return m_autoMeasures; }
  // Regenerates the automatic dimensions when walls or rooms changed.
  void refreshAutoDims(bool force = false);
  // The editor's room detection on the current line work.
  void recomputeRooms();

  PlanInput input;
  PlanDisplay display;

  // History. Call pushUndo() once before changing the plan, then
  // documentChanged() after.
  void pushUndo();
  void undoLast();
  void redoLast();
  int undoDepth() const { return int(m_undo.size()); }
  int redoDepth() const { return int(m_redo.size()); }
  PlanSnapshot snapshot() const;
  void restore(const PlanSnapshot& s);
  static bool samePolys(const std::vector<std::vector<double>>& a, const std::vector<std::vector<double>>& b);

  // The document changed: repaint, and save within a second.
  void documentChanged();
  // A 2 s notice, shown only while the screen is.
  void toast(const QString& text);

  // The cloud underlay (plan frame, x, y pairs), its turn and the level's one pivot.
  const std::optional<std::vector<float>>& underlay() const { return m_underlay; }
  double underlayRotation() const { return m_underlayRotation; }
  QPointF underlayPivot() const { return m_pivot; }
  void rotateCloudBy(double theta);
  // Plan metres to the cloud's horizontal frame.
  QPointF planToWorld(QPointF q) const;
  // A cloud-erase outline in plan metres (three points or more), with its undo step.
  void commitCloudErase(const PlanPolyline& outline);
  // Drops the cached ortho raster; an ortho background falls back to points.
  void dropOrtho();

  // Exports.
  std::optional<QString> exportDir() const;
  bool hasExports() const;

  // Wall detection of the active level (asks first when it has walls).
  void detectWalls();

  // Options.
  void setImperial(bool v);
  void toggleCarrez();

  // Input.
  void endPolyline();
  bool globalKey(const QKeyEvent& e);
  bool canvasKey(const QKeyEvent& e);

  // Leaving. leave(): saves; when that fails the editor stays (the message
  // shows) and a second leave() goes anyway. confirmReset(): asks, then
  // leaves with "reset" without saving.
  void leave();
  void confirmReset();
  bool discarded() const { return m_discarded; }
  // Writes the plan file now; false when it could not be written.
  bool persistNow();
  bool savePending() const;

 signals:
  void changed();

 private:
  PlanState(PlanOpenArgs args, PlanStateHooks hooks, std::shared_ptr<PlanServices> services, PlanDocument doc);
  void applyLevel(int index);
  void restoreExtras();
  void rebuildUnderlayBase();
  void turnUnderlay();
  void runDetection();
  void closeWith(const QString& result);

  PlanOpenArgs m_args;
  PlanStateHooks m_hooks;
  std::shared_ptr<PlanServices> m_services;
  std::vector<PlanJson> m_levels;
  int m_active = 0;
  PlanData m_data;
  PlanItems m_items;
  PlanRect m_bounds;
  std::vector<PlanMeasure> m_autoMeasures;
  uint64_t m_autoDimsSig = 0;
  std::vector<PlanSnapshot> m_undo, m_redo;
  // The underlay as built (turn 0) and as shown.
  std::optional<std::vector<float>> m_underlayBase, m_underlay;
  double m_underlayRotation = 0;
  QPointF m_pivot;
  bool m_open = true;
  bool m_discarded = false;
  bool m_leaveFailed = false;
  bool m_detecting = false;
  std::unique_ptr<PlanFileWriter> m_writer;
};

}  // namespace quarlis::app
