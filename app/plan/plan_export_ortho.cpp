// The menu's "Ortho (PNG)": the ortho raster of the active level as a PNG
// with its world file, where the plan exports go.
#include "app/plan/plan_exports.h"
#include "app/plan/plan_rasters.h"

#include <QPointer>

namespace quarlis::app {

void exportOrtho(PlanExports& exports)
{
  QPointer<PlanExports> e(&exports);
  OrthoExportSeams seams;
  seams.destination = [e]() -> std::optional<QString> {
    if (!e)
      return std::nullopt;
    return e->destination(QStringLiteral("png"), QStringLiteral("Ortho"), e->base() + QStringLiteral("-ortho.png"));
  };
  seams.exported = [e](const QString& path) {
    if (e)
      e->notifyExported(path);
  };
  seams.failed = [e](const QString& text) {
    if (e)
      e->snack(text);
  };
  seams.job = exports.job();
  exportOrtho(exports.state(), std::move(seams));
}

}  // namespace quarlis::app
