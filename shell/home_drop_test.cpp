// A synthetic scan folder dropped on the program's window: named, opened,
// and listed first among the projects when the program starts again.
#include "app/core/loc.h"
#include "app/core/projects.h"
#include "app/home/home_screen.h"
#include "app/home/projects_panel.h"
#include "app/models/app_model.h"
#include "app/quarlis_app.h"
#include "shell/main_window.h"

#include "testing/qt/widget_test.h"

#include <QDropEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <gtest/gtest.h>
#include "testing/build_paths.h"

namespace quarlis::shell {
namespace {

using quarlis::testing::saveScreenshot;
using quarlis::testing::topLevel;
using quarlis::testing::waitFor;

// Drags `paths` over the window and drops them at `at` (window coordinates),
// through the window as the platform delivers a drop.
void dropOnWindow(QWidget& window, const QStringList& paths, QPoint at)
{
  // It can live on the stack because sendEvent returns only once the event has been handled, so
  // the three events below never outlive it.
  QMimeData mime;
  QList<QUrl> urls;
  for (const QString& p : paths)
    urls << QUrl::fromLocalFile(p);
  mime.setUrls(urls);
  // Null until the native window exists, so the window has to be shown before this is called. The
  // assertion leaves only this helper; the caller notices a failed drop by its missing dialog.
  QWindow* handle = window.windowHandle();
  ASSERT_TRUE(handle);
  // The order enter, move, drop matters: Qt picks the receiving widget from the drag events, and a
  // drop with no accepted drag before it reaches no widget.
  QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(handle, &enter);
  QDragMoveEvent move(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(handle, &move);
  QDropEvent drop(QPointF(at), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(handle, &drop);
}

// Two windows are built in turn, each in its own block, so the first is destroyed before the
// second starts.
TEST(HomeDrop, ScanFolderNamedOpenedAndListedFirstAfterRestart)
{
  QTemporaryDir tmp;
  const QString scan = tmp.path() + "/scan-drop";
  ASSERT_EQ(QProcess::execute(QString::fromStdString(quarlis::testing::binaryPath("testing/scansim/scansim")), {"--seconds", "2", scan}),
            0);
  qputenv("QUARLIS_LANG", "en");
  {
    MainWindow window;
    ASSERT_TRUE(window.started());
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // An older project, so that "first" means something.
    app::ProjectStore::instance().upsert("Older", tmp.path() + "/older", QDateTime::currentDateTime().addDays(-2));
    auto* root = window.findChild<app::QuarlisApp*>();
    ASSERT_TRUE(root);
    app::AppModel& model = root->model();
    // No folder may be open yet, or the wait for one after the dialog would prove nothing about
    // the drop.
    ASSERT_FALSE(model.folder);
    auto* zone = root->home().findChild<QWidget*>("dropZone");
    ASSERT_TRUE(zone);
    // The zone's centre is converted from its own coordinates to those of the window, which
    // dropOnWindow expects.
    dropOnWindow(window, {scan}, zone->mapTo(&window, zone->rect().center()));
    // Looked up without waiting: the dialog must already be open when the drop returns, and the
    // drop must return while it is open.
    auto* dialog = topLevel<app::ProjectNameDialog>();
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->field()->text(), "scan-drop");
    // Differs from the proposed folder name, so that the check after the restart can tell the
    // typed name from the default one.
    dialog->field()->setText("Site nord");
    QTest::mouseClick(dialog->createButton(), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return model.folder.has_value(); }));
    EXPECT_EQ(*model.folder, scan);
    ASSERT_TRUE(waitFor([&] { return model.stage == app::Stage::loaded; }));
    EXPECT_EQ(model.sources.size(), 1u);
    QTest::qWait(50);
    saveScreenshot(&window, "home_drop_opened");
    window.close();
  }
  {
    MainWindow window;  // the program started again: projects read back from the preferences
    ASSERT_TRUE(window.started());
    window.show();
    auto* root = window.findChild<app::QuarlisApp*>();
    auto* panel = root->home().projectsPanel();
    ASSERT_TRUE(waitFor([&] { return !panel->listedPaths().isEmpty(); }));
    // The scan was opened just now and the other project is dated two days back, so the most
    // recent comes first. On an empty list value(0) gives an empty string instead of failing.
    EXPECT_EQ(panel->listedPaths().value(0), scan);
    EXPECT_EQ(app::ProjectStore::instance().projects().front().name, "Site nord");
    saveScreenshot(&window, "home_drop_restart");
    window.close();
  }
  qunsetenv("QUARLIS_LANG");
}

}  // namespace
}  // namespace quarlis::shell
