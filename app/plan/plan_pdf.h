#pragma once
// The plan's PDF: the active level on one page of a chosen paper, at the
// largest standard architectural scale that fits (metric or imperial),
// optionally over the cloud's ortho raster, with room fills, openings,
// lengths, dimensions, a scale bar and a title block. Page positions are
// points from the page's lower-left corner; plan positions are metres, y up
// as on the page, so nothing is mirrored.
#include "app/common/cloud_rasters.h"
#include "app/plan/plan_model.h"

#include <QByteArray>
#include <QDate>
#include <QDialog>
#include <QPointF>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

class QCheckBox;
class QPushButton;

namespace quarlis::app {

struct PaperSpec {
  const char* name;
  double widthMm, heightMm;
  bool us;
};
// A4, A3, Letter, Tabloid, in this order.
std::span<const PaperSpec> paperSpecs();
// The first paper whose US flag matches the unit setting: A4, or Letter in feet.
const PaperSpec& defaultPaper(bool imperial);

struct ScaleSpec {
  int denominator;
  const char* label;
};
// From the largest scale to the smallest.
std::span<const ScaleSpec> planScales(bool imperial);

// The ortho raster under the plan: rows from maxY downwards, `gsd` metres a
// pixel, RGBA. Drawn only with w, h >= 1 and gsd > 0.
struct PlanPdfRaster {
  std::span<const uint8_t> rgba;
  int w = 0, h = 0;
  double minX = 0, maxY = 0, gsd = 0;
};

struct PlanPdfInputs {
  PlanData level;
  std::vector<Opening> openings;
  std::vector<RoomLabel> labels;
  std::vector<PlanMeasure> measures;  // the user's, then the automatic ones
  std::vector<PlanSymbol> symbols;
  std::vector<PlanStairs> stairs;
  std::optional<PlanPdfRaster> background;
  PaperSpec paper = {"A4", 210.0, 297.0, false};
  bool fills = true;
  bool imperial = false;
  QString title;  // the cloud's base name
  QDate date;     // printed in the title block
};

struct PlanPdfLayout {
  PlanRect bounds;               // of the drawing, dimensions included
  double pageW = 0, pageH = 0;   // points
  bool landscape = false;
  double areaW = 0, areaH = 0;   // the drawing area, points
  ScaleSpec scale = {0, ""};
  double k = 0;                  // points a plan metre
  QPointF toPage(QPointF plan) const;
};

// The level's bounds grown by a 0.6 m square about each end (and anchor) of
// every dimension line that has a length.
PlanRect planPdfBounds(const PlanData& level, const std::vector<PlanMeasure>& measures);
PlanPdfLayout planPdfLayout(const PlanRect& bounds, const PaperSpec& paper, bool imperial);

// What the standard fonts can show: dashes, curly quotes and the up arrow
// made plain, anything else above U+00FF "?".
QString planPdfSafe(const QString& text);

// The whole file; throws PdfError when the writer fails.
QByteArray buildPlanPdf(const PlanPdfInputs& in);

class PlanState;
// The editor's active level with its items (its automatic dimensions after
// the user's while they are shown); paper, fills, background, title and
// date are left for the caller.
PlanPdfInputs planPdfInputs(const PlanState& state);
// Builds the file and writes it whole in one step; the error text when that
// failed, an earlier file of the same path being then left as it was.
std::optional<QString> writePlanPdf(const QString& path, const PlanPdfInputs& in);

// The ortho raster record as the page draws it.
PlanPdfRaster planPdfRaster(const RasterRecord& record);

class PlanPdfDialog;

// What the PDF export needs of the screen around it. Empty members answer
// no: no default path, a cancelled save dialog, no raster.
struct PlanPdfExportSeams {
  QWidget* context = nullptr;  // the dialog's parent
  QString base;                // the export base name
  // The file to write: the default path, else the save dialog's answer to
  // (title, proposed name, extension); none when it was cancelled.
  std::function<std::optional<QString>(const QString&, const QString&, const QString&)> destination;
  // The ortho raster of the level at most `maxPx` along its longer side,
  // handed to `done` (nothing when the band holds no point).
  std::function<void(int maxPx, std::function<void(std::optional<RasterRecord>)> done)> renderOrtho;
  std::function<void(const QString& path)> notifyExported;
  std::function<void(const QString& text)> snack;
  std::function<QDate()> today;
  // Called once the paper dialog shows (tests answer it).
  std::function<void(PlanPdfDialog*)> dialogShown;
  // Held until the export has ended (a driver waits for it).
  std::shared_ptr<void> job;
};

// The export: the paper dialog, the destination, the ortho raster when
// asked, the file, then the notice, or "PDF : " and the error. The state's
// level is read when the dialog is answered; a screen closed by then ends
// the export.
void exportPlanPdf(PlanState& state, PlanPdfExportSeams seams);

// The paper dialog: a row per paper, the background switch (only when the
// cloud has points) and the fills switch, "cancel" and "OK".
class PlanPdfDialog : public QDialog {
  Q_OBJECT
 public:
  struct Choice {
    PaperSpec paper;
    bool background = false;
    bool fills = true;
  };
  PlanPdfDialog(QWidget* parent, bool imperial, bool hasPoints, bool orthoMode);

  std::optional<Choice> answer() const { return m_answer; }
  const PaperSpec& selected() const { return paperSpecs()[size_t(m_selected)]; }
  QPushButton* paperRow(int index) const { return m_rows[size_t(index)]; }
  QCheckBox* backgroundSwitch() const { return m_background; }
  QCheckBox* fillsSwitch() const { return m_fills; }
  QPushButton* cancelButton() const { return m_cancel; }
  QPushButton* okButton() const { return m_ok; }

 private:
  void select(int index);

  std::vector<QPushButton*> m_rows;
  int m_selected = 0;
  QCheckBox* m_background = nullptr;
  QCheckBox* m_fills = nullptr;
  QPushButton* m_cancel = nullptr;
  QPushButton* m_ok = nullptr;
  std::optional<Choice> m_answer;
};

}  // namespace quarlis::app
