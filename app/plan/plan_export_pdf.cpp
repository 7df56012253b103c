// The menu's "pdf" entry: the plan's PDF with the exports' destination,
// notice and snack bar, over the level's ortho raster when asked.
#include "app/plan/plan_exports.h"
#include "app/plan/plan_pdf.h"
#include "app/plan/plan_rasters.h"

#include <QCoreApplication>
#include <QPointer>

namespace quarlis::app {

void exportPdf(PlanExports& exports)
{
  QPointer<PlanExports> live(&exports);
  PlanPdfExportSeams seams;
  seams.context = exports.context();
  seams.base = exports.base();
  seams.destination = [live](const QString& title, const QString& name, const QString& ext) -> std::optional<QString> {
    if (!live)
      return std::nullopt;
    return live->destination(ext, title, name);
  };
  seams.renderOrtho = [live](int maxPx, std::function<void(std::optional<RasterRecord>)> done) {
    if (!live)
      return done(std::nullopt);
    // Continued on the application, not the screen: a file asked for is
    // written even when the screen has closed meanwhile.
    renderOrthoRaw(live->state(), maxPx).then(QCoreApplication::instance(), std::move(done));
  };
  seams.notifyExported = [live](const QString& path) {
    if (live)
      live->notifyExported(path);
  };
  seams.snack = [live](const QString& text) {
    if (live)
      live->snack(text);
  };
  seams.job = exports.job();
  exportPlanPdf(exports.state(), std::move(seams));
}

}  // namespace quarlis::app
