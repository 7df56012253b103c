// Ground control point files, marks and trajectory lookup as tables; the CSV
// report read back by Python's csv; the PDF checked by qpdf and poppler.
#include "app/viewer/gcp.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

#include <cmath>

#include "app/core/loc.h"
#include "testing/pdf_check.h"
#include "testing/peers.h"

namespace quarlis::app {
namespace {

using quarlis::testing::runPeer;
using quarlis::testing::runPython;
using quarlis::testing::TempDir;

// The name and target coordinates one parsed point should have.
struct Expected {
  QString name;
  double e, n, z;
};

// Each case gives a whole file's text, the points it should yield in order, and the lines that
// should be reported as skipped. Headers, blank lines and comment lines are expected in neither
// list.
TEST(GcpFile, ParsesSeparatorsDecimalCommasAndSkippedLines)
{
  struct Case {
    const char* name;
    QString text;
    std::vector<Expected> points;
    QStringList skipped;
  };
  // Enough blank lines to hide the first data line from the choice of separator. The case expects
  // white space to be used, so "A;1;2;3" is a single field and is skipped while "B 4 5 6" is read.
  const QString thirtyBlank = QString("\n").repeated(30);
  const Case cases[] = {
      {"header, semicolons, decimal commas", "name;E;N;Z\nB1;652,12;686,50;35,2\n", {{"B1", 652.12, 686.5, 35.2}}, {}},
      {"comma separated, never a decimal comma", "1,2,3", {{"P1", 1, 2, 3}}, {}},
      {"spaces", "A 1 2 3\n  B   4.5  5 6  \n", {{"A", 1, 2, 3}, {"B", 4.5, 5, 6}}, {}},
      {"tabs and CRLF", "A\t1\t2\t3\r\nB\t4\t5\t6\r\n", {{"A", 1, 2, 3}, {"B", 4, 5, 6}}, {}},
      {"bars", "A|1|2|3\n|4|5|6|\n", {{"A", 1, 2, 3}, {"P1", 4, 5, 6}}, {}},
      {"thirty blank lines first: white space", thirtyBlank + "A;1;2;3\nB 4 5 6\n", {{"B", 4, 5, 6}}, {"A;1;2;3"}},
      {"skipped lines after the first", "A;1;2;3\nB;4\nC;x;y;z\n  # note\n// note\n", {{"A", 1, 2, 3}},
       {"B;4", "C;x;y;z"}},
      {"a short first line is reported", "B;4\nA;1;2;3\n", {{"A", 1, 2, 3}}, {"B;4"}},
      {"unnamed points counted apart", "1;2;3\nQ;4;5;6\n7;8;9\n", {{"P1", 1, 2, 3}, {"Q", 4, 5, 6}, {"P2", 7, 8, 9}},
       {}},
      {"quotes", "\"A\";\"1,5\";\" 2,5\";3\n", {{"\"A\"", 1.5, 2.5, 3}}, {}},
      {"extra fields ignored", "A 1 2 3 x y\n", {{"A", 1, 2, 3}}, {}},
      {"empty", "", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GcpParse r = parseGcpFile(c.text);
    // Asserted, not just expected, because the loop below indexes both lists.
    ASSERT_EQ(r.points.size(), c.points.size());
    for (size_t i = 0; i < c.points.size(); ++i) {
      EXPECT_EQ(r.points[i].name, c.points[i].name);
      EXPECT_DOUBLE_EQ(r.points[i].targetE, c.points[i].e);
      EXPECT_DOUBLE_EQ(r.points[i].targetN, c.points[i].n);
      EXPECT_DOUBLE_EQ(r.points[i].targetZ, c.points[i].z);
      // A parsed point starts as a fit point with neither a cloud position nor a residual.
      EXPECT_EQ(r.points[i].role, GcpRole::fit);
      EXPECT_FALSE(r.points[i].cloudPoint);
      EXPECT_FALSE(r.points[i].residual);
    }
    EXPECT_EQ(r.skipped, c.skipped);
  }
}

TEST(GcpMarks, TimesTrajectoryAndLookup)
{
  // Only positive numbers count as times: 0, -3 and "abc" are dropped, and the spaces and carriage
  // return around 7 are ignored.
  EXPECT_EQ(parseControlPointTimes("12.5\n0\n-3\nabc\n 7 \r\n\n"), (std::vector<double>{12.5, 7}));

  const auto poses = parseTumTrajectory("# t x y z qx qy qz qw\n"
                                        "20 2 0 1 0 0 0 1\n"
                                        "10 0 0 0 0 0 0 1\n"
                                        "15 1 2 3\n"  // three numbers after the time: kept
                                        "17 1 2\n"    // too short
                                        "x 1 2 3 0 0 0 1\n"
                                        "30 4 4 4 0 0 0 1\n"
                                        "30 9 9 9 0 0 0 1\n");
  // The input is out of order and the result is sorted by time: 10, 15, 20, 30, 30. The line with
  // two numbers after its time and the one starting with "x" are gone.
  ASSERT_EQ(poses.size(), 5u);
  EXPECT_EQ(poses[0].t, 10);
  // Non-finite fields are unusable lines, not poses.
  const auto finite = parseTumTrajectory("1 0 0 0\nnan 1 1 1\n2 inf 0 0\n3 0 -inf 0\n4 0 0 NaN\n4.5 1e400 0 0\n5 1 1 1\n");
  // Of seven lines only times 1 and 5 remain. 1e400 overflows a double and is refused like a
  // written infinity.
  ASSERT_EQ(finite.size(), 2u);
  EXPECT_EQ(finite[1].t, 5);
  EXPECT_EQ(poses[1].t, 15);
  EXPECT_EQ(poses[2].t, 20);

  struct Case {
    double time;
    std::optional<Xyz> at;
  };
  // Between poses the position is interpolated: 12.5 is halfway from (0, 0, 0) at 10 to (1, 2, 3)
  // at 15, giving (0.5, 1, 1.5). Just outside the trajectory the nearest end pose serves: 0.4 s
  // away is accepted, 0.6 s is not. At 30 two poses share the time; 25 interpolates towards the
  // first, while 30 itself gives the last.
  const Case cases[] = {
      {9.4, std::nullopt},     {9.6, Xyz{0, 0, 0}},  {10, Xyz{0, 0, 0}},     {12.5, Xyz{0.5, 1, 1.5}},
      {25, Xyz{3, 2, 2.5}},    {30, Xyz{9, 9, 9}},   {30.4, Xyz{9, 9, 9}},   {30.6, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.time);
    const auto got = trajectoryPositionAt(poses, c.time);
    // Presence is compared first, so the dereferences below happen only when both sides hold a
    // position.
    ASSERT_EQ(bool(got), bool(c.at));
    if (got)
      for (int k = 0; k < 3; ++k)
        EXPECT_NEAR((*got)[k], (*c.at)[k], 1e-12);
  }
  // Two poses at one time: the earlier's position, no division by zero.
  const std::vector<TumPose> same = {{5, 1, 1, 1}, {5, 2, 2, 2}};
  EXPECT_EQ(*trajectoryPositionAt(same, 5), (Xyz{1, 1, 1}));
  // Past the last pose the later of the two applies, unlike at exactly 5.
  EXPECT_EQ(*trajectoryPositionAt(same, 5.3), (Xyz{2, 2, 2}));
  EXPECT_FALSE(trajectoryPositionAt({}, 5));

  // A mark 0.6 s early is dropped; the next keeps its number.
  const auto marks = gcpsFromScannerMarks({9.4, 9.6, 12.5}, poses, 1.8);
  ASSERT_EQ(marks.size(), 2u);
  // Numbers come from the place in the input list, so the dropped first mark leaves a gap and the
  // names start at CP2.
  EXPECT_EQ(marks[0].name, "CP2");
  EXPECT_EQ(marks[1].name, "CP3");
  // The third argument is taken off the interpolated height: 1.5 - 1.8 = -0.3.
  EXPECT_NEAR((*marks[1].cloudPoint)[2], 1.5 - 1.8, 1e-12);
  // A mark gives only the cloud side of a pair, so it cannot enter the fit until it has a target.
  EXPECT_FALSE(marks[1].hasTarget());
  EXPECT_FALSE(marks[1].usableForFit());
}

// The steps build on one another: each write adds a file to the same tree, and the checks after it
// show how the lookup changes. Their order matters.
TEST(GcpMarks, ScannerFilesBesideTheCloud)
{
  TempDir dir;
  const QString root = QString::fromStdString(dir.path());
  QDir().mkpath(root + "/a/b/c/d/e");
  auto write = [](const QString& path, const QByteArray& bytes) {
    quarlis::testing::writeFile(path.toStdString(), bytes.toStdString());
  };
  const QString cloud = root + "/a/b/c/d/e/scan_slam.ply";
  write(cloud, "ply");
  EXPECT_FALSE(gcpScannerFiles(cloud).marks);
  EXPECT_EQ(gcpScannerMarks(cloud), 0);

  // Four folders are searched: the cloud's and three above it.
  write(root + "/a/controlpoint.txt", "5\n");
  // This file lies four levels above the cloud's folder, one too far to be found.
  EXPECT_FALSE(gcpScannerFiles(cloud).marks);
  // Three lines but two usable times, since the 0 is not a mark; the count of 2 further down
  // relies on this.
  write(root + "/a/b/controlpoint.txt", "5\n6\n0\n");
  EXPECT_EQ(gcpScannerFiles(cloud).marks, root + "/a/b/controlpoint.txt");
  EXPECT_EQ(gcpScannerMarks(cloud), 0);  // no trajectory yet

  write(root + "/a/b/c/d/e/aaa.trajectory.txt", "1 0 0 0 0 0 0 1\n");
  // With no trajectory named after the cloud, another one in the folder is taken.
  EXPECT_EQ(gcpScannerFiles(cloud).trajectory, root + "/a/b/c/d/e/aaa.trajectory.txt");
  write(root + "/a/b/c/d/e/scan_slam.trajectory.txt", "1 0 0 0 0 0 0 1\n");
  // The trajectory sharing the cloud's base name wins, although "aaa" comes first alphabetically.
  EXPECT_EQ(gcpScannerFiles(cloud).trajectory, root + "/a/b/c/d/e/scan_slam.trajectory.txt");
  EXPECT_EQ(gcpScannerMarks(cloud), 2);
  write(root + "/a/b/c/d/e/controlpoint.txt", "7\n");
  // The marks file beside the cloud now hides the one higher up, so the count falls from 2 to 1.
  EXPECT_EQ(gcpScannerMarks(cloud), 1);
}

// Builds a report with `located` points B1, B2 and so on, all with a cloud position and a
// residual. The summary figures are fixed values, not computed from the points, so tests can tell
// which source a printed number came from.
GcpReport sampleReport(int located, std::optional<int> epsg, int checks)
{
  GcpReport r;
  r.cloudName = "site;nord.ply";
  r.epsg = epsg;
  r.model = GcpModel::rigid;
  r.checkCount = checks;
  r.rmsFit = 0.0123;
  r.rmsCheck = checks ? 0.071 : 0;
  r.yawDeg = 12.3;
  r.rollDeg = -0.01;
  r.pitchDeg = 0.02;
  r.scale = 1;
  for (int i = 0; i < located; ++i) {
    Gcp g;
    g.name = "B" + QString::number(i + 1);
    g.targetE = 652000.1234 + i;
    g.targetN = 6860000.5 + i;
    g.targetZ = 35.25;
    g.cloudPoint = Xyz{1.0 * i, 2, 3};
    g.residual = Xyz{0.001 * i, -0.002, 0.003};
    // With any checks asked for, every fourth point is a check point, whatever number was asked.
    // For 45 points that makes 11 check and 34 fit points, while checkCount still holds the number
    // passed in.
    g.role = i % 4 == 3 && checks ? GcpRole::check : GcpRole::fit;
    r.gcps.push_back(g);
  }
  return r;
}

TEST(GcpReportCsv, ReadBackByPythonCsv)
{
  GcpReport r = sampleReport(3, 2154, 1);
  // Names that strain a CSV writer: the delimiter, quotes, a line break, accents, and first
  // characters that a spreadsheet would read as a formula.
  const QStringList odd = {"a;b", "say \"hi\"", "=SUM(A1)", "-5", "@x", "+1", "line\nbreak", "éà"};
  for (const QString& name : odd) {
    Gcp g;
    g.name = name;
    g.targetE = 1;
    g.cloudPoint = Xyz{0, 0, 0};
    g.role = GcpRole::check;
    r.gcps.push_back(g);  // never fitted: empty residual fields
  }
  // Has a target but no cloud position, so it must not appear among the rows.
  Gcp unlocated;
  unlocated.name = "not located";
  unlocated.targetE = 5;
  r.gcps.push_back(unlocated);
  // A copy of B1, hence located and in the fit role, with non-finite coordinates. It is added
  // last, so its row comes after the eight odd names.
  Gcp nan = r.gcps[0];
  nan.name = "nan";
  nan.targetN = std::nan("");
  nan.targetZ = INFINITY;
  r.gcps.push_back(nan);

  TempDir dir;
  const QDateTime when(QDate(2025, 3, 14), QTime(9, 26, 53));
  for (const auto& variant : {std::make_pair(r, std::string("with")), std::make_pair(sampleReport(2, {}, 0), std::string("without"))}) {
    SCOPED_TRACE(variant.second);
    const std::string path = dir.file(variant.second + ".csv");
    quarlis::testing::writeFile(path, gcpReportCsv(variant.first, when).toUtf8().toStdString());
    // Python's csv module is an independent reader: the quoting must satisfy it, not only this
    // project's own code. newline='' keeps line breaks inside quoted fields as written.
    const auto run = runPython(R"(
import csv, json, sys
rows = list(csv.reader(open(sys.argv[1], newline='', encoding='utf-8'), delimiter=';'))
print(json.dumps(rows))
)",
                               {path}, "python3");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const QString out = QString::fromStdString(run.out);
    const QJsonArray rows = QJsonDocument::fromJson(out.toUtf8()).array();
    QStringList first;
    for (const auto& row : rows)
      first << row.toArray()[0].toString();
    const bool with = variant.second == "with";
    QStringList header = {"# Ground control point fitting report (Quarlis)", "# Cloud", "# Date", "# Model"};
    if (with)
      header << "# EPSG";
    header << "# Control points" << "# RMS control 3D" << "# Check points" << "# RMS check 3D" << "# Yaw deg"
           << "# Roll deg" << "# Pitch deg" << "# Scale" << "Name";
    // The header must be complete before rows are addressed at an offset from its end.
    ASSERT_GE(first.size(), header.size());
    EXPECT_EQ(first.mid(0, header.size()), header);
    // Second cell of the first row whose first cell is the key. An absent key gives "missing", so
    // it cannot pass for an empty value.
    auto value = [&](const QString& key) {
      for (const auto& row : rows)
        if (row.toArray()[0].toString() == key)
          return row.toArray()[1].toString();
      return QString("missing");
    };
    EXPECT_EQ(value("# Cloud"), "site;nord.ply");
    EXPECT_EQ(value("# Date"), "2025-03-14T09:26:53");
    EXPECT_EQ(value("# Model"), with ? "rigid" : "rigid");
    EXPECT_EQ(value("# Scale"), "1.000000000");
    EXPECT_EQ(value("# RMS control 3D"), "0.0123");
    EXPECT_EQ(value("# Check points"), with ? "1" : "0");
    // Without check points the field is empty rather than 0.0000, which would read as a perfect
    // result.
    EXPECT_EQ(value("# RMS check 3D"), with ? "0.0710" : "");
    if (with)
      EXPECT_EQ(value("# EPSG"), "2154");
    // B1, B2, B3 and the "nan" point. The eight odd names are check points and the unlocated one
    // is not counted.
    EXPECT_EQ(value("# Control points"), with ? "4" : "2");
    // Names starting with =, -, @ or + come back with a leading apostrophe, which keeps a
    // spreadsheet from evaluating them. The others must return unchanged.
    const QStringList want = with ? QStringList{"B1", "B2", "B3"} + QStringList{"a;b", "say \"hi\"", "'=SUM(A1)", "'-5",
                                                                              "'@x", "'+1", "line\nbreak", "éà", "nan"}
                                  : QStringList{"B1", "B2"};
    const qsizetype at = header.size();
    // The exact size also shows that the unlocated point got no row.
    ASSERT_EQ(rows.size(), at + want.size());
    for (qsizetype i = 0; i < want.size(); ++i) {
      const QJsonArray row = rows[at + i].toArray();
      ASSERT_EQ(row.size(), 9) << i;
      EXPECT_EQ(row[0].toString(), want[i]);
    }
    if (with) {
      // Row at + 1 is B2, built with i = 1: 652000.1234 + 1.
      EXPECT_EQ(rows[at + 1].toArray()[2].toString(), "652001.1234");
      EXPECT_EQ(rows[at + 1].toArray()[5].toString(), "0.0010");
      // The 3D error of the residual (0.001, -0.002, 0.003): the square root of 0.000014 is
      // 0.00374, written with four decimals.
      EXPECT_EQ(rows[at + 1].toArray()[8].toString(), "0.0037");
      EXPECT_EQ(rows[at + 3].toArray()[1].toString(), "check");
      // The first odd name was never fitted, so its residual and error fields stay empty.
      EXPECT_EQ(rows[at + 3].toArray()[5].toString(), "");
      EXPECT_EQ(rows[at + 3].toArray()[8].toString(), "");
      // Row at + 11 follows three B points and eight odd names, so it is the non-finite copy;
      // columns 3 and 4 are N and Z.
      EXPECT_EQ(rows[at + 11].toArray()[3].toString(), "NaN");
      EXPECT_EQ(rows[at + 11].toArray()[4].toString(), "inf");
    }
  }
}

struct Word {
  QString text;
  double xMm, yMm;  // from the left and from the bottom, top of the word's box
  double baseMm;    // bottom of the word's box
};

// Converts the word boxes from PDF points to millimetres, the unit in which the report is laid
// out.
std::vector<Word> pdfWords(const std::string& pdf)
{
  std::vector<Word> words;
  // An inch is 72 points or 25.4 mm, so 720 points make 254 mm.
  const double toMm = 25.4 / 72;
  for (const auto& w : quarlis::testing::pdfWords(pdf))
    words.push_back({w.text, w.xMin * toMm, w.yMax * toMm, w.yMin * toMm});
  return words;
}

// First word with exactly this text, or null. The pointer goes into `words`, which must outlive it
// and stay unchanged.
const Word* find(const std::vector<Word>& words, const QString& text)
{
  for (const Word& w : words)
    if (w.text == text)
      return &w;
  return nullptr;
}

TEST(GcpReportPdf, OneA4PageInStandardFontsWithItsTextsInPlace)
{
  TempDir dir;
  const auto french = [](const QString& key) { return Loc::text("fr", key); };
  const QDateTime when(QDate(2025, 3, 14), QTime(9, 26, 53));

  struct Case {
    const char* name;
    std::optional<int> epsg;
    int checks;
    double modelY;
    int rows;
  };
  // modelY is the expected baseline of the model line: the EPSG line pushes it from 262 to 257 mm,
  // which also costs the table one row.
  const Case cases[] = {{"no coordinate system, no check", std::nullopt, 0, 262, 38},
                        {"EPSG and check points", 2154, 1, 257, 37}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // More points than one page can hold, so the cut at the foot of the table is exercised.
    GcpReport r = sampleReport(45, c.epsg, c.checks);
    r.gcps[0].name = "A→B (nord)";
    r.gcps[1].name = "Borne-nord-est-du-parking-27";  // 28 characters: cut
    r.gcps[2].name = "Seize-caracteres";              // 16: whole
    r.gcps[4].name = "Évêché";
    r.gcps[5].residual = Xyz{0.1, 0, 0};  // out of tolerance
    const std::string path = dir.file(std::string(c.name) + ".pdf");
    quarlis::testing::writeFile(path, buildGcpReportPdf(r, when, french).toStdString());

    const auto check = runPeer({"qpdf", "--check", path}, "qpdf");
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
    EXPECT_NE(check.out.find("No syntax or stream encoding errors"), std::string::npos) << check.out;

    const auto info = runPeer({"pdfinfo", path}, "poppler-utils");
    ASSERT_EQ(info.exitCode, 0) << info.err;
    EXPECT_TRUE(QString::fromStdString(info.out).contains(QRegularExpression("Pages:\\s+1\\n"))) << info.out;
    EXPECT_TRUE(QString::fromStdString(info.out).contains(QRegularExpression("Page size:\\s+595.27\\d* x 841.8\\d* pts \\(A4\\)")))
        << info.out;

    const auto fonts = runPeer({"pdffonts", path}, "poppler-utils");
    ASSERT_EQ(fonts.exitCode, 0) << fonts.err;
    // pdffonts prints a title line and a line of dashes before the fonts.
    const QStringList fontLines = QString::fromStdString(fonts.out).split('\n', Qt::SkipEmptyParts).mid(2);
    ASSERT_EQ(fontLines.size(), 2) << fonts.out;
    for (const QString& l : fontLines) {
      // Splitting on spaces breaks the type "Type 1" into fields 1 and 2, which puts the encoding
      // in field 3 and the embedded flag in field 4.
      const QStringList f = l.split(QRegularExpression("\\s+"), Qt::SkipEmptyParts);
      EXPECT_TRUE(f[0] == "Helvetica" || f[0] == "Helvetica-Bold") << l.toStdString();
      EXPECT_EQ(f[1] + ' ' + f[2], "Type 1") << l.toStdString();
      EXPECT_EQ(f[4], "no") << l.toStdString();  // not embedded
    }

    const auto text = runPeer({"pdftotext", "-layout", path, "-"}, "poppler-utils");
    const QString t = QString::fromStdString(text.out);
    for (const char* s : {"Rapport de calage sur points connus", "Date : 2025-03-14 09:26:53", "Nuage : site;nord.ply",
                          "Modèle : Rotation 3D + translation", "Écart de calage (RMS 3D)", "0.012 m",
                          "Écart de contrôle (RMS 3D)", "n'ont pas servi au calcul",
                          "Lacet 12.300° - roulis -0.010° - tangage 0.020° - échelle 1.000000", "Écart 3D", "A?B (nord)",
                          "Borne-nord-est-..", "Seize-caracteres", "Évêché", "Produit par Quarlis. Écarts exprimés"})
      EXPECT_TRUE(t.contains(QString::fromUtf8(s))) << s << "\n" << text.out;
    // The fit count is derived from the points' roles, 45 less 11 check points, whereas the check
    // count on the next line is the report's own checkCount.
    EXPECT_TRUE(t.contains(c.checks ? "(34 points)" : "(45 points)")) << text.out;
    EXPECT_EQ(t.contains("(1 points)"), c.checks == 1);
    EXPECT_EQ(t.contains("aucun point de contrôle"), c.checks == 0);
    EXPECT_EQ(t.contains("Système de coordonnées : EPSG:2154"), c.epsg.has_value());

    const auto words = pdfWords(path);
    const Word* title = find(words, "Rapport");
    ASSERT_TRUE(title);
    // The bottom of the word's box is only near the text's baseline, hence a tolerance, wider for
    // the larger title type.
    EXPECT_NEAR(title->baseMm, 279, 1.5);
    const Word* model = find(words, "Modèle");
    ASSERT_TRUE(model);
    EXPECT_NEAR(model->baseMm, c.modelY, 1.0);
    int rows = 0;
    // Counts table rows by their names. Names start at 18 mm and the next column at 43 mm, so the
    // limit of 40 keeps to the name column.
    for (const Word& w : words)
      rows += (w.xMm < 40 && QRegularExpression("^B\\d+$").match(w.text).hasMatch()) ? 1 : 0;
    // Three of the first six rows carry other names.
    EXPECT_EQ(rows + 4, c.rows);
    EXPECT_EQ(rows + 4 < 45, true);
  }
}

// One string covers every replacement, an arrow that has none and becomes a question mark, and an
// é that passes through.
TEST(GcpReportPdf, SafeText)
{
  EXPECT_EQ(gcpPdfSafe(QString::fromUtf8("a—b–c’d“e”f·g…h→i é")), QString::fromUtf8("a-b-c'd\"e\"f-g..h?i é"));
}

}  // namespace
}  // namespace quarlis::app
