#pragma once
// The cloud behind the plan and across it: the background switch (points,
// ortho image), the ortho raster of the active level, the ortho export with
// its world file, and the vertical section with its dialog, picture, file
// and viewer. The rasters run in one-shot workers on copies of the cloud.
#include "app/common/cloud_rasters.h"
#include "app/plan/plan_state.h"

#include <QByteArray>
#include <QFuture>
#include <QImage>
#include <QPointF>
#include <QString>

#include <functional>
#include <optional>

class QWidget;

namespace quarlis::app {

// The ortho raster of the active level: its band, its plan angle and the
// editor's turn about the level's pivot (so that it lies on the turned
// underlay). None when the cloud has no points or none lies in the band.
QFuture<std::optional<RasterRecord>> renderOrthoRaw(const PlanState& state, int maxPx);

// The background button: ortho -> off -> points -> ortho, the ortho image
// computed on the first switch to it and kept until the editor drops it.
void cycleBackground(PlanState& state);

// The ortho export: the raster of the active level at most 4000 px along
// its longer side, as a PNG with its world file (plan frame, no geographic
// offset). `destination` gives the path (none: nothing happens), `exported`
// is the notice of a written file, `failed` shows "Ortho : <error>". Both
// run only while the screen is open; the files are written regardless.
struct OrthoExportSeams {
  std::function<std::optional<QString>()> destination;
  std::function<void(const QString& path)> exported;
  std::function<void(const QString& text)> failed;
  // Held while the export runs (a driver waits for the last one to go).
  std::shared_ptr<void> job;
};
void exportOrtho(PlanState& state, OrthoExportSeams seams);
// "-plan.png" at the end of a path becomes "-ortho.png".
QString orthoPath(const QString& path);

struct SectionChoice {
  QString thickness = QStringLiteral("0.20");
  bool allLevels = true;
};

// What a section touches outside the editor; empty members take the real
// dialogs (over the state's anchor) and drop the notice.
struct PlanSectionSeams {
  std::function<void(QWidget* parent, std::function<void(std::optional<SectionChoice>)> answer)> ask;
  // The save dialog with its title and suggested name: "" when cancelled.
  std::function<QString(QWidget* parent, const QString& title, const QString& suggested)> saveFile;
  // The section viewer, `closed` once it is closed.
  std::function<void(QWidget* parent, const QImage& picture, const QString& header, std::function<void()> closed)> show;
  std::function<void(const QString& path)> exported;
  std::function<void(const QString& text)> failed;  // the state's snack bar when empty
  std::shared_ptr<void> job;
};

// The section command: the dialog, the raster along a→b (plan points), the
// picture with its scale bar, the file in the export folder (or where the
// save dialog says) and the viewer.
void makeSection(PlanState& state, QPointF a, QPointF b, PlanSectionSeams seams = {});

// White under the raster (no data comes out white) and, when the picture is
// wider than 1.4 m, a 1 m bar in its lower left corner.
QImage sectionPicture(const RasterRecord& section);
// "<base>-coupe.png" in `folder`, else the first free "<base>-coupe-<n>.png" from 2.
QString sectionPath(const QString& folder, const QString& base);
// "Coupe · 12.00 m × 3.00 m · 4 mm/px".
QString sectionHeader(const RasterRecord& section, double zLo, double zHi);

// The default section dialogs.
void askSection(QWidget* parent, std::function<void(std::optional<SectionChoice>)> answer);
void showSection(QWidget* parent, const QImage& picture, const QString& header, std::function<void()> closed);

// The editor's services for the background and the section. A section
// goes where the screen's plan exports go: their save dialog, notice,
// snack bar and running jobs fill the seams left empty.
class PlanRasterServices : public PlanServices {
 public:
  void cycleBackground(PlanState& state) override { app::cycleBackground(state); }
  void makeSection(PlanState& state, QPointF a, QPointF b) override;
  PlanSectionSeams sectionSeams;
};

}  // namespace quarlis::app
