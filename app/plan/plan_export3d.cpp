/*
 * Turns the plan's levels into a 3D model and writes it as a DAE file with an OBJ and its material
 * library beside it. Levels are gathered as JSON with their rooms filled in, the model is built
 * from them, and only then is a path asked for. Failures travel as exceptions up to the export
 * function, which turns them into a message.
 */
#include "app/plan/plan_export3d.h"

#include "app/core/loc.h"
#include "app/core/ui_common.h"
#include "app/plan/plan_exports.h"
#include "app/plan/plan_rooms.h"
#include "app/plan/plan_state.h"

#include <QFileInfo>
#include <QSaveFile>

namespace quarlis::app {

namespace {

PlanJson roomsJson(const std::vector<PlanRoom>& rooms)
{
  PlanJson out = PlanJson::array();
  for (const PlanRoom& r : rooms)
    out.push_back(r.toJson());
  return out;
}

}  // namespace

void writeModelFile(const QString& path, const QByteArray& bytes)
{
  QSaveFile file(path);
  // QSaveFile replaces the target only on commit, so a failed or short write leaves an existing
  // file as it was.
  if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
    throw PlanModelError((notWrittenText(QFileInfo(path).fileName()) + QStringLiteral(" — ") + file.errorString()).toStdString());
}

std::vector<PlanJson> planModelLevels(const PlanState& state)
{
  std::vector<PlanJson> levels = state.levelJsons();
  for (size_t i = 0; i < levels.size(); ++i) {
    PlanJson& level = levels[i];
    // The active level takes its rooms from the live state, replacing whatever its JSON holds.
    if (int(i) == state.active()) {
      level["rooms"] = roomsJson(state.data().rooms);
      continue;
    }
    // As the editor does on showing the level: walls without rooms get
    // theirs from the line work. A level that does not read is left for
    // the model to report.
    const auto data = PlanData::fromJson(level);
    if (!data || data->walls.empty() || !data->rooms.empty())
      continue;
    // When no rooms can be worked out, the level goes on unchanged.
    const auto rooms = recomputeRooms(data->walls, data->doors, data->arcs, planItemsFromJson(level).openings, {});
    if (rooms)
      level["rooms"] = roomsJson(*rooms);
  }
  return levels;
}

// For /x/plan.dae and base "plan" this writes /x/plan.dae, /x/plan-maquette.obj and
// /x/maquette.mtl. The library's name does not depend on base, so exports to one folder share it.
// Each file is committed separately: a later failure keeps the earlier ones.
void writePlanModelFiles(const PlanModel3D& model, const QString& daePath, const QString& base)
{
  const QString folder = QFileInfo(daePath).absolutePath();
  writeModelFile(daePath, QByteArray::fromStdString(model.toDae()));
  writeModelFile(folder + QLatin1Char('/') + base + QStringLiteral("-maquette.obj"), QByteArray::fromStdString(model.toObj()));
  writeModelFile(folder + QStringLiteral("/maquette.mtl"), QByteArray::fromStdString(PlanModel3D::materialLibrary()));
}

void exportPlanModel3D(PlanState& state, const PlanModel3DExportSeams& seams)
{
  // Stays silent once the plan is closed or when no snack seam is set.
  auto say = [&](const QString& text) {
    if (seams.snack && state.isOpen())
      seams.snack(text);
  };
  try {
    const PlanModel3D model = PlanModel3D::fromLevels(planModelLevels(state));
    // A missing seam counts as no path and ends in the same message.
    const auto path = seams.autoExportPath ? seams.autoExportPath() : std::nullopt;
    if (!path || path->isEmpty()) {
      say(l10n::tr(QStringLiteral("export_write_failed")));
      return;
    }
    writePlanModelFiles(model, *path, seams.base);
    if (seams.notifyExported)
      seams.notifyExported(*path);
  } catch (const std::exception& e) {
    say(QStringLiteral("3D : ") + QString::fromUtf8(e.what()));
  }
}

// The lambdas hold `exports` by reference, which is enough because they are called only before
// exportPlanModel3D returns.
void export3d(PlanExports& exports)
{
  PlanModel3DExportSeams seams;
  seams.base = exports.base();
  seams.autoExportPath = [&exports] { return exports.autoExportPath(QStringLiteral("dae")); };
  seams.notifyExported = [&exports](const QString& path) { exports.notifyExported(path); };
  seams.snack = [&exports](const QString& text) { exports.snack(text); };
  exportPlanModel3D(exports.state(), seams);
}

}  // namespace quarlis::app
