// Quitting for real: with Debian's adb copied into the private folder and its
// server up on port 15037, confirming the quit dialog stops the server, then
// the event loop ends with 0. Its own program: the confirmation is final.
#include "shell/main_window.h"
#include "shell/private_adb_fixture.h"

#include "app/widgets/dialogs.h"

#include "testing/qt/widget_test.h"

#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

namespace quarlis::shell {
namespace {

using app::ConfirmDialog;
using quarlis::testing::topLevel;
using quarlis::testing::waitFor;

TEST(Quit, StopsThePrivateAdbServerThenEndsWithZero)
{
  QString adb;
  startPrivateAdbServer(adb);
  if (HasFatalFailure())
    return;

  MainWindow window;
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

  // The user closes the window, then confirms; the loop runs as in the program.
  bool clicked = false;
  QTimer::singleShot(0, &window, [&] { window.close(); });
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (auto* dialog = topLevel<ConfirmDialog>(); dialog && !clicked) {
      clicked = true;
      QTest::mouseClick(dialog->confirmButton(), Qt::LeftButton);
    }
  });
  poll.start(20);
  QTimer::singleShot(15000, qApp, [] { QCoreApplication::exit(2); });  // a hang fails, not blocks
  const int status = QApplication::exec();
  poll.stop();

  EXPECT_TRUE(clicked);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(MainWindow::confirmedQuit);
  EXPECT_FALSE(adbListening());
  // Once confirmed, a close passes at once and asks nothing.
  window.show();
  EXPECT_TRUE(window.close());
  QTest::qWait(50);
  EXPECT_FALSE(topLevel<ConfirmDialog>());

  runAdb(adb, "kill-server");  // whatever happened above, leave no server behind
}

}  // namespace
}  // namespace quarlis::shell
