#pragma once
// The plan editor's 3D export: every level of the plan as the building model
// of plan_model3d, written beside the other plan exports as COLLADA
// (<base>-plan.dae) and as OBJ (<base>-maquette.obj) with the material
// library maquette.mtl that the plans of a project share.
#include "app/plan/plan_model3d.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

namespace quarlis::app {

class PlanState;

// The level maps the model is built from: the stored ones with the active
// level as it stands, each carrying the rooms the editor shows on it (the
// editor keeps a level's rooms out of its stored map and finds them again
// from the walls when the level is shown).
std::vector<PlanJson> planModelLevels(const PlanState& state);

// Writes `bytes` to `path` whole through a temporary renamed into place;
// throws PlanModelError naming the file.
void writeModelFile(const QString& path, const QByteArray& bytes);

// Writes the three files, each whole through a temporary renamed into place.
// Throws PlanModelError naming the file on the first failure; the files
// written before it stay.
void writePlanModelFiles(const PlanModel3D& model, const QString& daePath, const QString& base);

// What the 3D export needs of the screen around it. Empty members answer
// no: no default path, nothing shown.
struct PlanModel3DExportSeams {
  QString base;  // the export base name
  // The default path of the "dae" export, its folder made; none without one.
  std::function<std::optional<QString>()> autoExportPath;
  std::function<void(const QString& path)> notifyExported;
  std::function<void(const QString& text)> snack;
};

// The export, at once on the calling thread: the model of every level, the
// default path (there is no save dialog: without one, "export_write_failed"),
// the three files, then the notice for the .dae, or "3D : " and the error
// while the editor is open; files written before a failure stay.
void exportPlanModel3D(PlanState& state, const PlanModel3DExportSeams& seams);

}  // namespace quarlis::app
