// The PDF of the scansim building's ground floor (cloud from the truth
// poses) as the editor prints it right after "Detect walls": the engine's
// level document read by the editor's model, its automatic dimensions, on A4.
// Read back by poppler and qpdf: the building's own scale despite the garden
// walls and the neighbour's house, every room's area and every opening's
// size whole, no two words over each other, the font that draws them.
#include <gtest/gtest.h>

#include <QDate>
#include <QDir>
#include <QImage>
#include <QString>

#include <cstdio>
#include <string>

#include "app/plan/plan_dims.h"
#include "app/plan/plan_figures.h"
#include "app/plan/plan_pdf.h"
#include "engine/plan/plan_level.h"
#include "testing/build_paths.h"
#include "testing/pdf_check.h"
#include "testing/peers.h"
#include "testing/plan_scansim.h"

namespace {

using namespace quarlis::app;
namespace P = talvex::Plan2D;

TEST(PlanPdfScansim, GroundFloorOnA4)
{
  const quarlis::testing::PlanStorey& st = quarlis::testing::planStorey(false, 0);
  const auto plan = P::build(st.cloud, float(st.truth.floorZ), float(st.truth.ceilZ), false);
  ASSERT_TRUE(plan);
  const std::string doc = P::json(*plan);
  const auto json = parsePlanJson(doc);
  ASSERT_TRUE(json);
  const auto level = PlanData::fromJson(*json);
  ASSERT_TRUE(level);

  PlanPdfInputs in;
  in.level = *level;
  for (const auto& o : (*json)["openings"])
    if (const auto opening = openingFromJson(o))
      in.openings.push_back(*opening);
  in.measures = generateAutoDims(in.level);
  in.paper = defaultPaper(false);
  in.title = "scansim";
  in.date = QDate(2026, 12, 28);
  const PlanPdfLayout layout = planPdfLayout(planPdfBounds(in.level, in.measures), in.paper, false);
  // 18 x 10 m of building: 1:100 on A4, whatever the walk saw outside.
  EXPECT_STREQ(layout.scale.label, "1:100");

  quarlis::testing::TempDir dir;
  const std::string path = dir.file("scansim.pdf");
  ASSERT_EQ(writePlanPdf(QString::fromStdString(path), in), std::nullopt);
  quarlis::testing::expectQpdfClean(path);
  const auto fonts = quarlis::testing::pdfFonts(path);
  ASSERT_FALSE(fonts.empty());
  for (const auto& f : fonts) {
    EXPECT_TRUE(f.name.contains("DejaVuSans")) << f.name.toStdString();
    EXPECT_TRUE(f.embedded);
  }

  const QString text = quarlis::testing::pdfText(path);
  int areas = 0;
  for (const PlanRoom& room : in.level.rooms)
    if (room.poly.size() >= 3) {
      EXPECT_TRUE(text.contains(area(room.area, false))) << area(room.area, false).toStdString();
      ++areas;
    }
  EXPECT_GE(areas, 6);
  // Those of the building; the garden's and the neighbour's are cut off at
  // the frame with their walls.
  const PlanRect building = planBuildingBounds(in.level);
  int windows = 0;
  for (const Opening& o : in.openings) {
    const QPointF mid = (o.a + o.b) / 2;
    if (mid.x() < building.left || mid.x() > building.right || mid.y() < building.top || mid.y() > building.bottom)
      continue;
    const QString label = (o.win ? QStringLiteral("F") : openingCode(o)) + QStringLiteral(" ") + openingLabel(o, false);
    windows += o.win;
    EXPECT_TRUE(text.simplified().contains(label)) << label.toStdString() << "\n" << text.toStdString();
  }
  EXPECT_GT(windows, 0);

  const auto words = quarlis::testing::pdfWords(path);
  int overlaps = 0;
  for (size_t i = 0; i < words.size(); ++i)
    for (size_t j = i + 1; j < words.size(); ++j) {
      const auto &a = words[i], &b = words[j];
      if (!(a.xMax - 0.3 <= b.xMin || b.xMax - 0.3 <= a.xMin || a.yMax - 0.3 <= b.yMin || b.yMax - 0.3 <= a.yMin)) {
        ++overlaps;
        ADD_FAILURE() << '"' << a.text.toStdString() << "\" over \"" << b.text.toStdString() << "\" at " << a.xMin
                      << " " << a.yMin;
      }
    }
  const QImage page = quarlis::testing::renderPdf(path, 100);
  if (!page.isNull()) {
    const QString shots = QString::fromStdString(quarlis::testing::binaryPath("screenshots"));
    QDir().mkpath(shots);
    page.save(shots + "/plan_pdf_scansim.png");
  }
  std::printf("scansim ground floor on A4 at %s: %zu words, %d overlapping, %zu rooms, %zu openings\n",
              layout.scale.label, words.size(), overlaps, in.level.rooms.size(), in.openings.size());
}

}  // namespace
