// Ended by SIGTERM (a session's logout) with the quit dialog open: the
// private ADB server stops and the event loop ends with 0, as on a confirmed
// quit. Its own program: the quit is final.
#include "shell/main_window.h"
#include "shell/private_adb_fixture.h"

#include "app/widgets/dialogs.h"

#include "testing/qt/widget_test.h"

#include <QTest>
#include <QTimer>

#include <csignal>

#include <gtest/gtest.h>

namespace quarlis::shell {
namespace {

using app::ConfirmDialog;
using quarlis::testing::topLevel;
using quarlis::testing::waitFor;

TEST(Quit, OnSigtermStopsThePrivateAdbServerThenEndsWithZero)
{
  QString adb;
  startPrivateAdbServer(adb);
  if (HasFatalFailure())
    return;

  MainWindow window;
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  MainWindow::quitOnSignals();

  // The user closes the window and leaves the dialog; the session ends.
  QTimer::singleShot(0, &window, [&] { window.close(); });
  bool signalled = false;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (topLevel<ConfirmDialog>() && !signalled) {
      signalled = true;
      std::raise(SIGTERM);
    }
  });
  poll.start(20);
  QTimer::singleShot(15000, qApp, [] { QCoreApplication::exit(2); });  // a hang fails, not blocks
  const int status = QApplication::exec();
  poll.stop();

  EXPECT_TRUE(signalled);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(MainWindow::confirmedQuit);
  EXPECT_FALSE(adbListening());
  runAdb(adb, "kill-server");  // whatever happened above, leave no server behind
}

}  // namespace
}  // namespace quarlis::shell
