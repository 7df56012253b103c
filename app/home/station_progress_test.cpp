// The fixed-station import view: the step derivation, the clock, the
// station count, the model cloud and what one frame of each painter draws;
// the view itself at 0, 50 and 100 % in English and French.
#include "app/home/station_progress.h"

#include "app/core/loc.h"
#include "app/home/analyse_appareil.h"
#include "app/widgets/theme.h"

#include "testing/qt/widget_test.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>

namespace quarlis::app {
namespace {

using S = StepState;

// Names the language explicitly, so expected texts do not depend on the one currently set.
QString en(const char* key) { return Loc::text("en", key); }

// Feeds the derivation directly, without a widget, and checks states, the first text and the
// percentage together for each case.
TEST(StationProgress, StepsStationAndPercentFollowTheEngine)
{
  // The derivation translates into the current language, so it has to be English to match the
  // expected texts.
  Loc::instance().setLang("en");
  const QString reading = en("ax_lecture");
  // Fills the placeholders by hand instead of calling trf, so swapped station and total would be
  // noticed.
  const auto station = [](int k, int n) { return en("ax_lecture_station").replace("{0}", QString::number(k)).replace("{1}", QString::number(n)); };
  struct Case {
    const char* name;
    QString stage;
    std::optional<double> p;
    int stations;
    std::array<S, 5> states;
    QString step0;
    QString percent;
  };
  // The station numbers follow floor(p * n) + 1, capped at n: 0.5 of 5 gives 3, 0.25 of 4 gives 2,
  // and 1.0 of 4 gives 4 rather than 5. From the register stage on, the first line returns to the
  // text without a counter even when stations are known.
  const Case cases[] = {
      {"read at start", "read", 0.0, 0, {S::current, S::current, S::pending, S::pending, S::pending}, reading, "0 %"},
      {"color halfway of five", "color", 0.5, 5, {S::current, S::current, S::pending, S::pending, S::pending},
       station(3, 5), "50 %"},
      {"register", "register", 0.5, 5, {S::done, S::done, S::current, S::pending, S::pending}, reading, "50 %"},
      {"panos with a detail", "panos|12", 0.98, 5, {S::done, S::done, S::done, S::current, S::pending}, reading,
       "98 %"},
      {"write", "write", 0.99, 5, {S::done, S::done, S::done, S::done, S::current}, reading, "99 %"},
      {"end of the last of four", "read", 1.0, 4, {S::current, S::current, S::pending, S::pending, S::pending},
       station(4, 4), "100 %"},
      {"unknown word reads", "slam|fake", 0.25, 4, {S::current, S::current, S::pending, S::pending, S::pending},
       station(2, 4), "25 %"},
      {"empty stage, no progress", "", std::nullopt, 3, {S::current, S::current, S::pending, S::pending, S::pending},
       station(1, 3), "0 %"},
      {"above one is clamped", "write", 1.7, 2, {S::done, S::done, S::done, S::done, S::current}, reading, "100 %"},
      {"below zero is clamped", "read", -0.4, 2, {S::current, S::current, S::pending, S::pending, S::pending},
       station(1, 2), "0 %"},
      {"not a number counts as none", "read", std::nan(""), 2,
       {S::current, S::current, S::pending, S::pending, S::pending}, station(1, 2), "0 %"},
      {"no station folder", "color", 0.6, 0, {S::current, S::current, S::pending, S::pending, S::pending}, reading,
       "60 %"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ExtractionValues v = extractionValues(c.p, c.stage, c.stations, 0);
    for (size_t i = 0; i < 5; ++i)
      EXPECT_EQ(v.states[i], c.states[i]) << "step " << i;
    EXPECT_EQ(v.texts[0], c.step0);
    EXPECT_EQ(v.texts[1], en("ax_couleur"));
    EXPECT_EQ(v.texts[4], en("ax_ecriture"));
    EXPECT_EQ(v.percent, c.percent);
  }
}

// Covers the padding of single-digit seconds, the change from 59 to 60 seconds, and minutes
// running past 60 without an hour field.
TEST(StationProgress, ElapsedTexts)
{
  const std::pair<qint64, const char*> cases[] = {{0, "0:00"},   {9, "0:09"},      {59, "0:59"}, {65, "1:05"},
                                                  {600, "10:00"}, {3600, "60:00"}, {3725, "62:05"}};
  for (const auto& [seconds, text] : cases)
    EXPECT_EQ(elapsedText(seconds), text) << seconds;
}

TEST(StationProgress, CountsStationFoldersOnly)
{
  QTemporaryDir tmp;
  const QString root = tmp.path() + "/scan";
  // Mixes accepted names in several cases with near misses: letters instead of digits, and text
  // before the word. The last entry creates a nested folder, of which only the outer station6 is a
  // direct child.
  for (const char* dir : {"Station1", "station2", "STATION10", "stationX", "my station4", "xstation5", "station6/station7"})
    ASSERT_TRUE(QDir().mkpath(root + "/" + dir));
  QFile file(root + "/station3");  // a file, not a folder
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.close();
  EXPECT_EQ(compteStations(root), 4);  // Station1, station2, STATION10, station6
  // An existing folder without sub-folders, a missing one and an empty path all have to give 0.
  EXPECT_EQ(compteStations(root + "/stationX"), 0);
  EXPECT_EQ(compteStations(tmp.path() + "/missing"), 0);
  EXPECT_EQ(compteStations(QString()), 0);
}

// Recovers the surface of each point from its coordinates alone, as the points carry no label and
// the sort has mixed them.
TEST(StationProgress, ModelCloudIsARoomWithBenches)
{
  const std::vector<Pt> pts = Pt::genere();
  ASSERT_EQ(pts.size(), 2360u);
  EXPECT_TRUE(std::is_sorted(pts.begin(), pts.end(), [](const Pt& a, const Pt& b) { return a.ordre < b.ordre; }));
  int floor = 0, walls = 0, vault = 0, benches = 0;
  std::set<int> rows;
  for (const Pt& p : pts) {
    EXPECT_GE(p.ordre, 0);
    EXPECT_LT(p.ordre, 1);
    EXPECT_GE(p.teinte, 0);
    EXPECT_LT(p.teinte, 1);
    // Walls are tested first because their heights overlap those of the floor and the benches. The
    // exact comparison works since the generator assigns 1 or -1 to one coordinate as a constant.
    if (std::abs(p.x) == 1 || std::abs(p.z) == 1) {
      ++walls;
      EXPECT_GE(p.y, -0.55);
      EXPECT_LT(p.y, 0.3);
    } else if (p.y == -0.55 && std::abs(p.x) <= 1 && std::abs(p.z) <= 1) {
      ++floor;
    } else if (p.y >= 0.3) {
      ++vault;
      EXPECT_NEAR(p.y, 0.3 + 0.35 * std::cos(p.x * 3.14159265358979 / 2), 1e-12);
    } else {
      ++benches;
      const double ax = std::abs(p.x);
      EXPECT_TRUE(ax >= 0.15 - 1e-12 && ax <= 0.7 + 1e-12) << p.x;  // either side of the aisle
      // Inverts z = 0.3 * row - 0.7: z = -0.1 gives 0.6 / 0.3 = 2. Rounding absorbs the
      // floating-point error, and the next check makes sure the point really lies on that row.
      rows.insert(int(std::lround((p.z + 0.7) / 0.3)));
      EXPECT_NEAR(p.z, -0.7 + 0.3 * std::lround((p.z + 0.7) / 0.3), 1e-12);
      EXPECT_LT(p.y, -0.35);
    }
  }
  EXPECT_EQ(floor, 700);
  EXPECT_EQ(walls, 900);
  EXPECT_EQ(vault, 500);
  EXPECT_EQ(benches, 260);
  // All five rows must occur, so a generator that skipped one would fail here even with the right
  // total.
  EXPECT_EQ(rows, (std::set<int>{0, 1, 2, 3, 4}));
  // the same cloud at every run
  const std::vector<Pt> again = Pt::genere();
  // Exact equality is intended: the fixed seed must reproduce the very same numbers. First and
  // last points stand for the whole list.
  EXPECT_EQ(again.front().x, pts.front().x);
  EXPECT_EQ(again.back().ordre, pts.back().ordre);
}

// Checks the counts that paint returns, not the pixels. They depend on the progress and the number
// of points, so the turn of 0.3 has no influence.
TEST(StationProgress, CloudFrameDrawsAPrefixWithTheLatestFresh)
{
  const std::vector<Pt> pts = Pt::genere();
  // With 2360 points, progress 0 gives round(0.06 * 2360) = round(141.6) = 142, and 0.5 gives
  // round(0.53 * 2360) = round(1250.8) = 1251. The values -1 and 2 must behave like 0 and 1.
  struct Case {
    double p;
    int drawn;
    int fresh;
  };
  // 3 % of 2360 is 70.8: the last 70 drawn points are fresh.
  const Case cases[] = {{0, 142, 70}, {-1, 142, 70}, {0.5, 1251, 70}, {1, 2360, 70}, {2, 2360, 70}};
  QImage image(230, 230, QImage::Format_ARGB32_Premultiplied);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.p);
    image.fill(Qt::black);
    QPainter painter(&image);
    const CloudFrame frame = NuageQuiSeForme{&pts, 0.3, c.p}.paint(painter, QSizeF(230, 230));
    EXPECT_EQ(frame.drawn, c.drawn);
    EXPECT_EQ(frame.fresh, c.fresh);
  }
}

TEST(StationProgress, LiveBarIsABareTrackAtZero)
{
  QImage zero(200, 6, QImage::Format_ARGB32_Premultiplied);
  zero.fill(Qt::transparent);
  {
    // The inner block ends the painter before the image is read.
    QPainter painter(&zero);
    BarreVivante{0, 0.4}.paint(painter, QSizeF(200, 6));
  }
  // Serves as the reference for the track in the checks below, so the colour itself, local to the
  // implementation, is not repeated here.
  const QRgb trackColour = zero.pixel(0, 0);
  for (int x = 0; x < 200; x += 7)
    EXPECT_EQ(zero.pixel(x, 3), trackColour) << x;

  // Half-way with the sheen past the filled part: the fill runs from the
  // darker teal to the green, the rest is track.
  QImage half(200, 6, QImage::Format_ARGB32_Premultiplied);
  half.fill(Qt::transparent);
  {
    QPainter painter(&half);
    // At 0.99 the band starts at (-0.3 + 1.584) * 200 = 256.8, beyond the image, so only the plain
    // fill is visible up to x = 100.
    BarreVivante{0.5, 0.99}.paint(painter, QSizeF(200, 6));
  }
  EXPECT_EQ(QColor(half.pixel(0, 3)).name(), "#2ba79d");
  EXPECT_EQ(half.pixel(150, 3), trackColour);
  EXPECT_NE(half.pixel(98, 3), trackColour);
  // The sheen brightens the fill under it.
  QImage sheen(200, 6, QImage::Format_ARGB32_Premultiplied);
  sheen.fill(Qt::transparent);
  {
    QPainter painter(&sheen);
    BarreVivante{0.5, 0.25}.paint(painter, QSizeF(200, 6));  // band from 20 to 70, brightest at 45
  }
  // Compares the same pixel with and without the band, so the fill's own gradient does not
  // influence the result. The margin of 20 demands a clearly visible sheen.
  EXPECT_GT(QColor(sheen.pixel(45, 3)).lightness(), QColor(half.pixel(45, 3)).lightness() + 20);
}

// The view in its panel at three moments, in two languages.
TEST(StationProgress, ViewAtThreeMomentsInTwoLanguages)
{
  applyDarkTheme(*qApp);
  QTemporaryDir tmp;
  const QString site = tmp.path() + "/chapelle";
  // Gives the panel five real folders to count, which the check for 5 stations and the text "3 of
  // 5" rely on.
  for (int k = 1; k <= 5; ++k)
    ASSERT_TRUE(QDir().mkpath(site + QStringLiteral("/Station%1").arg(k)));
  struct Moment {
    const char* name;
    double p;
    const char* stage;
    int currentStep;
  };
  const Moment moments[] = {{"0", 0, "read", 0}, {"50", 0.5, "color", 0}, {"100", 1, "write", 4}};
  for (const char* lang : {"en", "fr"}) {
    // Set before the panel is built, so its texts come out in this language.
    Loc::instance().setLang(lang);
    for (const Moment& m : moments) {
      SCOPED_TRACE(std::string(lang) + " " + m.name);
      AnalyseAppareil::Inputs in;
      in.chemin = site;
      in.progression = m.p;
      in.etapeMoteur = m.stage;
      AnalyseAppareil panel(in);
      panel.resize(760, 330);
      panel.show();
      // Runs the event loop so that the panel is shown and laid out before it is examined.
      QTest::qWait(50);
      // An assertion rather than an expectation: the lines after it use the extraction view and
      // make no sense on another face.
      ASSERT_EQ(panel.face(), "extraction");
      ExtractionView* view = panel.extractionView();
      EXPECT_TRUE(view->isVisible());
      EXPECT_EQ(view->stepLine(m.currentStep)->state(), S::current);
      EXPECT_EQ(view->values().stations, 5);
      if (m.p == 0.5)
        EXPECT_EQ(view->stepLine(0)->text(), l10n::trf("ax_lecture_station", 3, 5));
      EXPECT_EQ(view->findChild<QLabel*>("extractionElapsed")->text(), "0:00");
      // Slightly longer than the 300 ms style blend, so the screenshot shows final colours and
      // weights.
      QTest::qWait(320);  // the step styles settle
      quarlis::testing::saveScreenshot(&panel, QStringLiteral("station_progress_%1_%2").arg(m.name, lang));
    }
  }
  // The language is shared by the whole process, so English is put back for the tests that follow.
  Loc::instance().setLang("en");
}

// The clock runs from the first progress the panel sees and stops with it.
TEST(StationProgress, ClockFollowsTheImport)
{
  Loc::instance().setLang("en");
  QTemporaryDir tmp;
  AnalyseAppareil::Inputs in;
  // The folder is empty and no progress is set, so the panel has to start on its "inconnu" face.
  in.chemin = tmp.path();
  AnalyseAppareil panel(in);
  panel.show();
  EXPECT_EQ(panel.face(), "inconnu");
  in.progression = 0.1;
  in.etapeMoteur = "read";
  panel.setInputs(in);
  EXPECT_EQ(panel.face(), "extraction");
  // The label is looked up once and used until the end, so this test also needs the panel to keep
  // the same view while another face is showing.
  auto* elapsed = panel.extractionView()->findChild<QLabel*>("extractionElapsed");
  EXPECT_EQ(elapsed->text(), "0:00");
  // Nothing else changes: the one-second timer alone moves the clock.
  // A loaded machine may stall the event loop past the second tick, so 0:02 also proves the clock moved.
  ASSERT_TRUE(quarlis::testing::waitFor([&] { return elapsed->text() != "0:00"; }, 4000));
  EXPECT_TRUE(elapsed->text() == "0:01" || elapsed->text() == "0:02") << elapsed->text().toStdString();
  // Taking the progress away, not reaching 100 %, is what ends the import for the panel.
  in.progression.reset();
  panel.setInputs(in);
  EXPECT_EQ(panel.face(), "inconnu");
  // A new import starts its own clock.
  in.progression = 0;
  // Zero is a progress value too, unlike an absent one. The label had already moved past 0:00, so
  // reading 0:00 again shows that the clock restarted.
  panel.setInputs(in);
  EXPECT_EQ(elapsed->text(), "0:00");
}

}  // namespace
}  // namespace quarlis::app
