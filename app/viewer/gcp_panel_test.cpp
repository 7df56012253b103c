// The ground control point panel offscreen with the real engine: marks moved
// by a known transform are imported, picked and fitted with each model;
// check points, the model's minimum, the scale warning, applying with undo,
// the scanner's marks with a pole, the edit dialog and the reports.
#include "app/viewer/gcp_panel.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <cmath>

#include "app/core/loc.h"
#include "app/widgets/messages.h"
#include "app/widgets/theme.h"
#include "testing/peers.h"
#include "testing/qt/widget_test.h"

// GoogleTest finds PrintTo by looking in the namespace of the argument's type, so this overload
// has to stand in the global namespace with QString. It makes a failed comparison print readable
// quoted text.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace quarlis::app {
namespace {

using quarlis::testing::saveScreenshot;
using quarlis::testing::TempDir;
using Mat = std::array<double, 9>;

constexpr double kPi = 3.14159265358979323846;
// Added after rotation and scaling. The marks lie within some 30 m of zero while the targets run
// into the millions, so a fit has to bridge the large offset without losing millimetres.
const Xyz kShift{652000, 6860000, 35};

// Row-major product of yaw about Z, pitch about Y and roll about X, with roll applied to the point
// first. With pitch and roll 0 it reduces to a turn in plan: a yaw of 90 degrees takes (1, 0, 0)
// to (0, 1, 0) and leaves heights alone.
Mat rotation(double yawDeg, double pitchDeg, double rollDeg)
{
  const double y = yawDeg * kPi / 180, p = pitchDeg * kPi / 180, r = rollDeg * kPi / 180;
  const double cy = std::cos(y), sy = std::sin(y), cp = std::cos(p), sp = std::sin(p), cr = std::cos(r),
               sr = std::sin(r);
  return {cy * cp, cy * sp * sr - sy * cr, cy * sp * cr + sy * sr, sy * cp, sy * sp * sr + cy * cr,
          sy * sp * cr - cy * sr, -sp, cp * sr, cp * cr};
}

// The scale acts on the rotated point before the shift is added, so the shift itself is not
// scaled. The first mark, at zero, lands exactly on kShift for any rotation and scale. The second,
// about 24.2 m out, lands some 2.4 mm further out at scale 1.0001 than at scale 1.
Xyz moved(const Xyz& p, const Mat& r, double scale)
{
  Xyz out;
  for (int i = 0; i < 3; ++i)
    out[i] = scale * (r[3 * i] * p[0] + r[3 * i + 1] * p[1] + r[3 * i + 2] * p[2]) + kShift[i];
  return out;
}

// The marks as they lie in the cloud.
const std::vector<Xyz> kMarks = {{0, 0, 0}, {24, 3, 0.4}, {11, 19, -0.3}, {-8, 14, 1.1}, {5, -12, 0.2}, {18, 22, 2.0}};

// Plays the viewer around the panel. The callbacks from host() capture this object's address, so
// it must outlive the panels built on it and stay in place; the fixture holds it as a member while
// the panels are locals of the tests.
struct Viewer {
  int64_t shown = 0;
  std::vector<int64_t> undo;
  bool busy = false, edited = false;
  QString path, openPath, savePath;
  std::optional<int> epsg;

  // The callbacks read the fields at the time they are called, not when the panel is built. A test
  // can therefore change openPath, savePath or epsg between two clicks on the same panel.
  GcpPanelHost host()
  {
    GcpPanelHost h;
    h.handle = [this] { return shown; };
    h.cloudPath = [this] { return path; };
    h.epsg = [this] { return epsg; };
    h.busy = [this] { return busy; };
    h.setBusy = [this](bool b) { busy = b; };
    // The replaced handle goes on the undo stack still open, and `shown` already holds the new one
    // when `done` runs. All of it happens before reload returns, so a test can check the result
    // without waiting.
    h.reload = [this](int64_t next, std::function<void()> done) {
      undo.push_back(shown);
      shown = next;
      done();
    };
    h.markEdited = [this] { edited = true; };
    h.openFile = [this](const QString&, const QStringList&) { return openPath; };
    // An empty savePath stands for a cancelled dialog. Otherwise it is a folder to which the
    // panel's proposed name is joined, so the tests also check that name by the file they look
    // for.
    h.saveFile = [this](const QString&, const QString& proposed, const QString&) {
      return savePath.isEmpty() ? QString() : savePath + "/" + proposed;
    };
    // Replaces the default current time, so whatever the panel dates is the same on each run.
    h.now = [] { return QDateTime(QDate(2025, 3, 14), QTime(9, 26, 53)); };
    return h;
  }
};

class GcpPanelTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    // Some expectations hold literal English, such as "Cloud fitted.", so the language is set
    // before a test builds its panel.
    Loc::instance().setLang("en");
    applyDarkTheme(*qApp);
    root = QString::fromStdString(dir.path());
    // The cloud has its own folder because the scanner's files are looked for beside it; the pole
    // test writes them there.
    viewer.path = root + "/scan/site_slam.xyz";
    QDir().mkpath(root + "/scan");
    QString xyz;
    for (const Xyz& m : kMarks)
      xyz += QString("%1 %2 %3\n").arg(m[0]).arg(m[1]).arg(m[2]);
    xyz += "0 0 10\n";  // a point 10 m above the first mark
    write(viewer.path, xyz.toUtf8());
    viewer.shown = Talvex::instance().openCloudFile(viewer.path);
    ASSERT_GE(viewer.shown, 1);
    original = viewer.shown;
  }
  // A replaced cloud is on the undo stack and the current one is in `shown`. A handle must not be
  // in both places here, or it would be closed twice.
  void TearDown() override
  {
    for (int64_t h : viewer.undo)
      Talvex::instance().closeCloud(h);
    Talvex::instance().closeCloud(viewer.shown);
  }
  static void write(const QString& path, const QByteArray& bytes)
  {
    quarlis::testing::writeFile(path.toStdString(), bytes.toStdString());
  }
  // Imports the marks' targets under `r` and `scale`, and picks every mark.
  void importAndPick(GcpPanel& panel, const Mat& r, double scale, size_t count = kMarks.size())
  {
    QString csv = "name;E;N;Z\n";
    for (size_t i = 0; i < count; ++i) {
      const Xyz t = moved(kMarks[i], r, scale);
      // Fixed notation with six decimals is needed: the default format of QString::arg keeps six
      // significant digits and would write 6860019.5 as 6.86002e+06.
      csv += QString("B%1;%2;%3;%4\n").arg(i + 1).arg(t[0], 0, 'f', 6).arg(t[1], 0, 'f', 6).arg(t[2], 0, 'f', 6);
    }
    viewer.openPath = root + "/marks.csv";
    write(viewer.openPath, csv.toUtf8());
    click(panel, "gcpImport");
    ASSERT_EQ(panel.gcps().size(), count);
    for (size_t i = 0; i < count; ++i) {
      // Importing selects the first point, and each pick moves the selection on to the next. After
      // the last one nothing is selected, hence the -1 below.
      ASSERT_EQ(panel.selected(), int(i));
      panel.pick(kMarks[i]);
    }
    EXPECT_EQ(panel.selected(), -1);
  }
  // Looks the row's widget up at each call, so no pointer is kept across a rebuild of the list.
  QToolButton* roleButton(GcpPanel& panel, int row)
  {
    auto* list = panel.findChild<QListWidget*>("gcpList");
    return list->itemWidget(list->item(row))->findChild<QToolButton*>("gcpRole");
  }
  QString status(GcpPanel& panel, int row)
  {
    auto* list = panel.findChild<QListWidget*>("gcpList");
    return list->itemWidget(list->item(row))->findChild<QLabel*>("gcpStatus")->text();
  }
  QString label(GcpPanel& panel, const char* name) { return panel.findChild<QLabel*>(name)->text(); }
  // A click once the panel's layout has placed the buttons it just showed.
  static void click(GcpPanel& panel, const char* name)
  {
    QApplication::processEvents();
    // Finds QPushButton only. The clear and role buttons are QToolButtons, so the tests look those
    // up by their own type.
    auto* b = panel.findChild<QPushButton*>(name);
    QTest::mouseClick(b, Qt::LeftButton);
  }

  TempDir dir;
  QString root;
  Viewer viewer;
  // The handle opened in SetUp, kept to tell whether applying has swapped the cloud.
  int64_t original = 0;
};

TEST_F(GcpPanelTest, EachModelRecoversTheMovedMarksWithChecksApart)
{
  struct Case {
    const char* name;
    GcpModel model;
    Mat r;
    double scale;
    bool warns;
  };
  // Each transform stays within what its model can express: the yaw case has no tilt, and only the
  // similarity cases change the scale. Residuals near zero are therefore the right answer for all
  // four.
  const Case cases[] = {
      {"yaw", GcpModel::yaw, rotation(23, 0, 0), 1, false},
      {"rigid", GcpModel::rigid, rotation(-47, 1.5, -2), 1, false},
      {"similarity, 100 ppm", GcpModel::similarity, rotation(131, -0.8, 0.6), 1.0001, true},
      {"similarity, 40 ppm", GcpModel::similarity, rotation(5, 0.3, 0.2), 1.00004, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new panel for each case, since a panel keeps its points and its fit.
    GcpPanel panel(viewer.host());
    panel.show();
    panel.resize(340, 1100);  // the viewer gives it the window\'s height
    importAndPick(panel, c.r, c.scale);
    // The combo box must list the models in the order of the GcpModel values, as the value is used
    // as the row.
    panel.findChild<QComboBox*>("gcpModel")->setCurrentIndex(int(c.model));
    // One click turns a control point into a check point. The engine then fits on five marks, and
    // the sixth, moved by the same transform, must still come out near zero.
    QTest::mouseClick(roleButton(panel, 5), Qt::LeftButton);  // the last mark only checks
    ASSERT_EQ(panel.gcps()[5].role, GcpRole::check);
    // The fit is read straight after this click, so the computation has to finish before the click
    // returns.
    click(panel, "gcpCompute");
    ASSERT_TRUE(panel.fit()) << SnackBar::current(&panel)->text().toStdString();
    EXPECT_LT(panel.fit()->rms, 1e-3);
    EXPECT_EQ(panel.fit()->checkCount, 1);
    EXPECT_LT(panel.fit()->checkRms, 1e-3);
    // Rounding the targets shifts them by at most half a micrometre, about 2e-8 of a 25 m span.
    // The 1e-7 allowed covers that and is still 400 times finer than the 40 ppm case.
    EXPECT_NEAR(panel.fit()->scale, c.scale, 1e-7);  // targets written to the micrometre
    for (int i = 0; i < 6; ++i) {
      ASSERT_TRUE(panel.gcps()[i].residual);
      // Stricter than the RMS bound above: a residual of 0.5 mm or more would no longer read as
      // zero.
      EXPECT_EQ(status(panel, i), "0.000 m");
    }
    EXPECT_EQ(label(panel, "gcpRmsFit"), l10n::trf("gcp_rms_fit", "0.000", 5));
    EXPECT_EQ(label(panel, "gcpRmsCheck"), l10n::trf("gcp_rms_check", "0.000", 1));
    // A child widget counts as visible only when its parents are shown, which is why the panel is
    // shown first. A scale off by 100 ppm must warn and one off by 40 ppm must not.
    EXPECT_EQ(panel.findChild<QLabel*>("gcpScaleWarning")->isVisible(), c.warns);
    if (c.warns)
      EXPECT_TRUE(label(panel, "gcpScaleWarning").contains("100 ppm")) << label(panel, "gcpScaleWarning").toStdString();
    EXPECT_FALSE(viewer.busy);
    QApplication::processEvents();
    saveScreenshot(&panel, QString("gcp_panel_") + c.name);
  }
}

TEST_F(GcpPanelTest, ModelMinimumAndFailedFits)
{
  GcpPanel panel(viewer.host());
  panel.show();
  panel.resize(340, 1100);  // the viewer gives it the window\'s height
  // Only two marks are imported: enough for the yaw model, one short of the three that the next
  // model in the list asks for.
  importAndPick(panel, rotation(23, 0, 0), 1, 2);
  auto* compute = panel.findChild<QPushButton*>("gcpCompute");
  auto* need = panel.findChild<QLabel*>("gcpNeed");
  EXPECT_TRUE(compute->isEnabled());
  EXPECT_FALSE(need->isVisible());
  panel.findChild<QComboBox*>("gcpModel")->setCurrentIndex(1);
  EXPECT_FALSE(compute->isEnabled());
  EXPECT_TRUE(need->isVisible());
  EXPECT_EQ(need->text(), l10n::trf("gcp_need", 3));
  QApplication::processEvents();
  saveScreenshot(&panel, "gcp_panel_need");

  // Two marks at one place: the engine refuses, the list stays.
  panel.findChild<QComboBox*>("gcpModel")->setCurrentIndex(0);
  panel.pick({0, 0, 0});  // nothing selected: no change
  GcpPanel same(viewer.host());
  same.show();
  same.resize(340, 1100);
  viewer.openPath = root + "/same.csv";
  // Both targets are the same, and both picks below too. Two usable points meet the yaw model's
  // count, so the button works and the refusal comes from the engine: coincident points give no
  // direction.
  write(viewer.openPath, "A;652000;6860000;35\nB;652000;6860000;35\n");
  click(same, "gcpImport");
  same.pick({1, 1, 1});
  same.pick({1, 1, 1});
  click(same, "gcpCompute");
  EXPECT_FALSE(same.fit());
  EXPECT_EQ(SnackBar::current(&same)->text(), l10n::tr("gcp_failed"));
  EXPECT_EQ(same.gcps().size(), 2u);
  // The busy state has to be released on the failing path as well as after a successful fit.
  EXPECT_FALSE(viewer.busy);
}

TEST_F(GcpPanelTest, ApplyingMovesTheCloudMarksItEditedAndUndoRestores)
{
  GcpPanel panel(viewer.host());
  panel.show();
  panel.resize(340, 1100);  // the viewer gives it the window\'s height
  importAndPick(panel, rotation(23, 0, 0), 1);
  click(panel, "gcpCompute");
  ASSERT_TRUE(panel.fit());
  click(panel, "gcpApply");
  ASSERT_NE(viewer.shown, original);
  ASSERT_GE(viewer.shown, 1);
  EXPECT_TRUE(viewer.edited);
  EXPECT_FALSE(viewer.busy);
  EXPECT_EQ(panel.selected(), -1);
  for (int i = 0; i < 6; ++i) {
    // The picks were positions in the replaced cloud and mean nothing in the aligned one, so each
    // point has to be picked again.
    EXPECT_FALSE(panel.gcps()[i].cloudPoint);
    EXPECT_EQ(status(panel, i), l10n::tr("gcp_topick"));
  }
  EXPECT_TRUE(SnackBar::current(&panel)->text().startsWith("Cloud fitted.") ||
              SnackBar::current(&panel)->text().contains("0.000"))
      << SnackBar::current(&panel)->text().toStdString();

  // The aligned cloud lies on the targets, relative to the stored origin.
  const auto origin = Talvex::instance().crsInfo();
  // The saved file holds east and north relative to this origin, so e0 and n0 are added back
  // before comparing. Heights are compared as they stand.
  ASSERT_TRUE(origin);
  const QString out = root + "/aligned.xyz";
  ASSERT_GT(Talvex::instance().saveCloud(viewer.shown, out, 0), 0);
  QFile f(out);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QStringList rows = QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
  ASSERT_EQ(rows.size(), 7);
  const Mat r = rotation(23, 0, 0);
  for (int i = 0; i < 7; ++i) {
    const QStringList v = rows[i].split(' ', Qt::SkipEmptyParts);
    // Rows are matched by position, so saving must keep the order of the points. The seventh is
    // not a mark: a yaw leaves it above the first, at (652000, 6860000, 45), which shows that the
    // whole cloud moved.
    const Xyz want = moved(i < 6 ? kMarks[i] : Xyz{0, 0, 10}, r, 1);
    EXPECT_NEAR(v[0].toDouble() + origin->e0, want[0], 1e-3);
    EXPECT_NEAR(v[1].toDouble() + origin->n0, want[1], 1e-3);
    EXPECT_NEAR(v[2].toDouble(), want[2], 1e-3);
  }
  QApplication::processEvents();
  saveScreenshot(&panel, "gcp_panel_applied");

  // The viewer's undo puts the unaligned cloud back.
  viewer.shown = viewer.undo.back();
  // Taken off the stack because TearDown closes both the stack and the shown cloud.
  viewer.undo.pop_back();
  EXPECT_EQ(viewer.shown, original);
  Talvex::instance().closeCloud(viewer.shown == original ? 0 : viewer.shown);
}

TEST_F(GcpPanelTest, ScannerMarksWithAPole)
{
  // Written before the panel is built, so that its button is already visible. Time 100.5 falls
  // halfway between two trajectory rows, giving a height of (1.5 + 1.7) / 2 = 1.6; time 103
  // matches the last row, at 1.9. The pole's height is then taken off.
  write(root + "/scan/controlpoint.txt", "100.5\n103\n");
  write(root + "/scan/site_slam.trajectory.txt", "# t x y z qx qy qz qw\n100 0 0 1.5 0 0 0 1\n101 2 0 1.7 0 0 0 1\n"
                                                 "103 4 2 1.9 0 0 0 1\n");
  GcpPanel panel(viewer.host());
  panel.show();
  panel.resize(340, 1100);  // the viewer gives it the window\'s height
  auto* fromScanner = panel.findChild<QPushButton*>("gcpFromScanner");
  ASSERT_TRUE(fromScanner->isVisible());
  auto* pole = panel.findChild<QLineEdit*>("gcpPole");
  // Selecting everything makes the first key replace the old text instead of adding to it.
  pole->selectAll();
  QTest::keyClicks(pole, "1,8");
  EXPECT_DOUBLE_EQ(panel.poleHeight(), 1.8);
  QTest::mouseClick(fromScanner, Qt::LeftButton);
  ASSERT_EQ(panel.gcps().size(), 2u);
  EXPECT_EQ(panel.gcps()[0].name, "CP1");
  EXPECT_NEAR((*panel.gcps()[0].cloudPoint)[2], 1.6 - 1.8, 1e-12);
  EXPECT_NEAR((*panel.gcps()[1].cloudPoint)[2], 1.9 - 1.8, 1e-12);
  EXPECT_EQ(SnackBar::current(&panel)->text(), l10n::trf("gcp_missing_coords", 2));
  // No coordinates yet: nothing to fit.
  EXPECT_FALSE(panel.findChild<QPushButton*>("gcpCompute")->isEnabled());

  // Coordinates typed in the dialog (a decimal comma is read).
  for (int i = 0; i < 2; ++i) {
    // The dialog must open without blocking, since the test fills it in after this call returns.
    panel.editCoords(i);
    GcpEditDialog* d = panel.editDialog();
    ASSERT_TRUE(d);
    d->field(0)->setText(i == 0 ? "652000,5" : "652004.5");
    d->field(1)->setText(i == 0 ? "6860000" : "6860002");
    d->field(2)->setText("35");
    if (i == 1)
      d->nameField()->setText("  Borne 2 ");
    QTest::mouseClick(d->okButton(), Qt::LeftButton);
  }
  EXPECT_DOUBLE_EQ(panel.gcps()[0].targetE, 652000.5);
  EXPECT_EQ(panel.gcps()[1].name, "Borne 2");
  // The cloud marks are about 3.6 m apart in plan and the typed targets about 4.5 m, so this fit
  // keeps real residuals. The test asks only that there is one.
  click(panel, "gcpCompute");
  ASSERT_TRUE(panel.fit());
  QApplication::processEvents();
  saveScreenshot(&panel, "gcp_panel_scanner_marks");

  // A longer pole lowers the marks by the difference and drops the fit.
  pole->selectAll();
  QTest::keyClicks(pole, "2.0");
  EXPECT_DOUBLE_EQ(panel.poleHeight(), 2.0);
  EXPECT_NEAR((*panel.gcps()[0].cloudPoint)[2], 1.6 - 2.0, 1e-12);
  EXPECT_FALSE(panel.fit());
  // Unreadable pole text is ignored.
  pole->selectAll();
  // The first letter replaces the whole selection, so the field never passes through a readable
  // number and the last good height stays.
  QTest::keyClicks(pole, "abc");
  EXPECT_DOUBLE_EQ(panel.poleHeight(), 2.0);
}

TEST_F(GcpPanelTest, ImportTellsSkippedLinesAndClearEmptiesTheList)
{
  GcpPanel panel(viewer.host());
  panel.show();
  panel.resize(340, 1100);
  viewer.openPath = root + "/marks.csv";
  // Five lines without a header: A and D are read, the other three are skipped. The message counts
  // all three but quotes only the first two, so E;9 does not appear in it.
  write(viewer.openPath, "A;1;2;3\nB;4\nC;x;y;z\nD;5;6;7\nE;9\n");
  click(panel, "gcpImport");
  ASSERT_EQ(panel.gcps().size(), 2u);
  EXPECT_EQ(panel.selected(), 0);
  EXPECT_EQ(SnackBar::current(&panel)->text(),
            l10n::trf("gcp_imported", 2) + "  " + l10n::trf("gcp_skipped", 3, QString::fromUtf8("B;4 · C;x;y;z")));
  EXPECT_EQ(label(panel, "gcpPick"), l10n::trf("gcp_pick", "A"));
  QApplication::processEvents();
  QTest::mouseClick(panel.findChild<QToolButton*>("gcpClear"), Qt::LeftButton);
  EXPECT_TRUE(panel.gcps().empty());
  EXPECT_EQ(panel.selected(), -1);
  EXPECT_FALSE(panel.findChild<QListWidget*>("gcpList")->isVisible());
  viewer.openPath.clear();  // a cancelled dialog changes nothing
  click(panel, "gcpImport");
  EXPECT_TRUE(panel.gcps().empty());
}

TEST_F(GcpPanelTest, ReportsAreSavedOrTheFailureShown)
{
  viewer.epsg = 2154;
  GcpPanel panel(viewer.host());
  panel.show();
  panel.resize(340, 1100);  // the viewer gives it the window\'s height
  importAndPick(panel, rotation(23, 0, 0), 1);
  click(panel, "gcpCompute");
  ASSERT_TRUE(panel.fit());
  viewer.savePath = root;
  click(panel, "gcpReportCsv");
  EXPECT_EQ(SnackBar::current(&panel)->text(), l10n::trf("gcp_report_saved", "rapport-calage.csv"));
  const std::string csv = quarlis::testing::readFile((root + "/rapport-calage.csv").toStdString());
  // The report names the cloud by its file name, without the folder.
  EXPECT_NE(csv.find("# Cloud;site_slam.xyz\n"), std::string::npos) << csv;
  EXPECT_NE(csv.find("# EPSG;2154\n"), std::string::npos);
  // No role was changed in this test, so the last mark is still a control point.
  EXPECT_NE(csv.find("\nB6;control;"), std::string::npos);
  click(panel, "gcpReportPdf");
  EXPECT_EQ(quarlis::testing::readFile((root + "/rapport-calage.pdf").toStdString()).rfind("%PDF-1.4", 0), 0u);

  // This folder does not exist, so opening the file for writing fails and the panel has to say so.
  viewer.savePath = root + "/missing/folder";
  click(panel, "gcpReportPdf");
  EXPECT_EQ(SnackBar::current(&panel)->text(), l10n::tr("export_write_failed"));
  viewer.savePath.clear();  // a cancelled dialog ends silently
  SnackBar::current(&panel)->close();
  click(panel, "gcpReportCsv");
}

}  // namespace
}  // namespace quarlis::app
