// The export card in the program's window, with the real engine on a
// synthetic scan: XYZ with "X Y Z + RGB" chosen by clicks, then extracted.
// The progress block shows during the run and goes at its end; the XYZ
// file has six columns on every line and as many lines as the status's
// point count.
#include "app/core/loc.h"
#include "app/home/export_card.h"
#include "app/home/home_screen.h"
#include "app/models/app_model.h"
#include "app/quarlis_app.h"
#include "shell/main_window.h"

#include "testing/qt/widget_test.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>
#include "testing/build_paths.h"

namespace quarlis::shell {
namespace {

using quarlis::testing::saveScreenshot;
using quarlis::testing::waitFor;

// Tells whether the widget is shown within its window, whatever the state of the window itself.
// Null counts as not shown, so a widget that findChild missed ends in a timed-out wait and not in
// a crash.
bool shown(QWidget* w) { return w && w->isVisibleTo(w->window()); }

// Each click is followed by a wait for what it should reveal or change, because the next click
// needs that widget in place.
TEST(ExportExtract, XyzWithRgbColumnsChosenByClicks)
{
  // Declared before the window, so the folder is removed only after the window is destroyed.
  QTemporaryDir tmp;
  const QString scan = tmp.path() + "/scan-xyz";
  ASSERT_EQ(QProcess::execute(QString::fromStdString(quarlis::testing::binaryPath("testing/scansim/scansim")), {"--seconds", "4", scan}),
            0);
  // Set before the window is built; the texts compared below are the English ones.
  qputenv("QUARLIS_LANG", "en");
  MainWindow window;
  ASSERT_TRUE(window.started());
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  auto* root = window.findChild<app::QuarlisApp*>();
  ASSERT_TRUE(root);
  app::AppModel& model = root->model();
  model.accept(scan);
  ASSERT_TRUE(waitFor([&] { return model.stage == app::Stage::loaded; }));
  app::ExportCard* card = root->home().exportCard();
  ASSERT_TRUE(waitFor([&] { return shown(card); }));

  QTest::mouseClick(card->findChild<QWidget*>("typeCloud"), Qt::LeftButton);
  auto* xyz = card->findChild<QPushButton*>("fmtXyz");
  ASSERT_TRUE(waitFor([&] { return shown(xyz); }));
  QTest::mouseClick(xyz, Qt::LeftButton);
  auto* columns = card->findChild<QComboBox*>("xyzMode");
  ASSERT_TRUE(waitFor([&] { return shown(columns); }));
  QTest::mouseClick(columns, Qt::LeftButton);  // opens the list
  QAbstractItemView* list = columns->view();
  ASSERT_TRUE(waitFor([&] { return list->isVisible(); }));
  QTest::qWait(QApplication::doubleClickInterval() + 100);  // a list just opened ignores a release
  // Row 2 of the list is the value 2 awaited in xyzMode. Checking the text first makes a reordered
  // list fail here, before a wrong row is clicked.
  const QModelIndex rgb = list->model()->index(2, 0);
  ASSERT_EQ(rgb.data().toString(), "X Y Z + RGB");
  // An item view takes its mouse events on the viewport, and visualRect is in the viewport's
  // coordinates.
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(rgb).center());
  ASSERT_TRUE(waitFor([&] { return model.xyzMode == 2; }));
  EXPECT_TRUE(model.exportXyz);
  EXPECT_FALSE(model.exportPly || model.exportE57 || model.exportLas);

  auto* extract = card->findChild<QPushButton*>("extractButton");
  ASSERT_TRUE(waitFor([&] { return extract->text() == "Extract XYZ"; }));
  QTest::mouseClick(extract, Qt::LeftButton);
  QWidget* progress = card->findChild<QWidget*>("progressBlock");
  // The run has to be seen starting first: a wait for "not busy" right after the click could pass
  // before the extraction had begun.
  ASSERT_TRUE(waitFor([&] { return shown(progress); }));
  EXPECT_FALSE(extract->isEnabled());
  saveScreenshot(&window, "export_extract_running_en");
  ASSERT_TRUE(waitFor([&] { return !model.busy(); }, 300000));
  ASSERT_EQ(model.stage, app::Stage::done) << model.status.toStdString();
  // The card may follow the model a little later, so its return to rest is awaited and not read at
  // once.
  ASSERT_TRUE(waitFor([&] { return !shown(progress) && extract->isEnabled(); }));
  saveScreenshot(&window, "export_extract_done_en");

  const auto m = QRegularExpression(QStringLiteral("([0-9][0-9 ]*) points")).match(model.status);
  ASSERT_TRUE(m.hasMatch()) << model.status.toStdString();
  // The status may group its digits with spaces: "12 345 points" captures "12 345", which becomes
  // 12345.
  const long long count = m.captured(1).remove(' ').toLongLong();
  EXPECT_GT(count, 1000);
  QStringList files;
  // Searches the whole scan folder, so the test does not depend on the subfolder chosen; a second
  // XYZ file would fail the size check.
  for (QDirIterator it(scan, {"*.xyz"}, QDir::Files, QDirIterator::Subdirectories); it.hasNext();)
    files << it.next();
  ASSERT_EQ(files.size(), 1) << files.join(", ").toStdString();
  QFile file(files.front());
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  long long lines = 0;
  while (!file.atEnd()) {
    const QByteArray row = file.readLine().trimmed();
    ++lines;
    // Splitting on one space keeps empty fields, so a doubled space gives seven fields and fails,
    // while "1 2 3 10 20 30" gives the six wanted.
    const auto fields = row.split(' ');
    ASSERT_EQ(fields.size(), 6) << "line " << lines << ": " << row.toStdString();
    for (const QByteArray& v : fields) {
      bool ok = false;
      v.toDouble(&ok);
      // A header line would fail here, so each line counted is a point and the total can be
      // compared with the status.
      ASSERT_TRUE(ok) << "line " << lines << ": " << row.toStdString();
    }
  }
  EXPECT_EQ(lines, count);
  window.close();
  // The variable belongs to the process, so it is cleared for the tests that run after this one.
  qunsetenv("QUARLIS_LANG");
}

}  // namespace
}  // namespace quarlis::shell
