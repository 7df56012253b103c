#pragma once
// Runs one plan export offscreen, as the plan editor's export menu does it,
// with no dialog: the plan file (and optionally its cloud) opens in a real
// plan editor screen, a level and the unit are picked, the menu entry is
// triggered, and the export's files go into a given folder. Every seam of
// the exports (save dialog, opener, snack bar) is answered and recorded.
// The same recorder serves tests that drive a screen themselves.
#include "app/ffi/talvex.h"
#include "app/plan/plan_exports.h"

#include <QPointF>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <memory>
#include <vector>

namespace quarlis::app {
class PlanScreen;
}

namespace quarlis::testing {

// What the seams saw, and how the save dialog answers.
struct PlanSeamLog {
  struct Dialog {
    QString title, suggested, ext;
  };
  // The dialog answers <answerDir>/<suggested>; cancels when empty.
  QString answerDir;
  std::vector<Dialog> dialogs;
  std::vector<app::PlanSnack> snacks;
  std::vector<QUrl> opened;
  // The paths of the export notices, in order.
  QStringList exported;
  // The headers of the section viewers shown.
  QStringList sections;
};

// Replaces the seams of `exports` by recording ones; the log outlives the screen.
std::shared_ptr<PlanSeamLog> recordPlanSeams(app::PlanExports& exports, const QString& answerDir = {});

struct PlanExportRequest {
  QString planPath;  // the plan document (plan JSON)
  // The cloud: `cloud` when set, else `cloudPath` opened through the engine
  // (libTalvex), else none (a cloud of 0 points: no "ortho" entry).
  std::shared_ptr<const app::CloudData> cloud;
  QString cloudPath;
  // The cloud name the screen was opened with (it gives the export base
  // name); default: the cloud file's name, else "<plan file base>.ply".
  QString cloudName;
  int level = -1;  // -1: the document's active level
  bool imperial = false;
  // The interface language from here on (set as QUARLIS_LANG, nothing
  // stored); "" keeps the current one.
  QString lang;
  QString kind;  // the menu value: "svg", "dxf", "pdf", "dwg", "ortho", "3d"; or "section"
  QString outDir;
  // plans: the plan is copied into outDir and the export takes its default
  // path, outDir/Plans/<base>-plan.<ext>, with no question (the 3D export
  // needs it). dialog: the screen has no plan file and the save dialog
  // answers outDir/<suggested name>.
  enum class Destination { plans, dialog } destination = Destination::plans;
  // The PDF's paper dialog is answered with these: the paper's name ("":
  // the one the dialog proposes), the room fills and the ortho background
  // (asked only where the dialog offers it).
  QString paper;
  bool fills = true;
  bool background = false;
  int timeoutMs = 120000;
  // kind "section": the section tool's two points (plan metres) and the
  // section dialog's answers; the viewer is closed as soon as it shows.
  QPointF sectionFrom, sectionTo;
  QString sectionThickness = QStringLiteral("0.20");
  bool sectionAllLevels = true;
  // Runs on the open screen before the export (more display options...).
  std::function<void(app::PlanScreen&)> prepare;
};

struct PlanExportOutcome {
  // Why nothing ran ("" when the export ran): unreadable plan, unknown
  // level, no such menu entry, cloud that did not open.
  QString error;
  // No export was left running when the driver stopped waiting.
  bool finished = false;
  std::shared_ptr<PlanSeamLog> seams;
  // The files named by export notices.
  QStringList files() const { return seams ? seams->exported : QStringList(); }
};

// Needs a QApplication (offscreen); returns once every export it started
// has ended or the timeout passed.
PlanExportOutcome runPlanExport(const PlanExportRequest& request);

}  // namespace quarlis::testing
