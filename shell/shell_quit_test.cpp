// Quitting for real: with Debian's adb copied into the private folder and its
// server up on port 15037, confirming the quit dialog stops the server, then
// the event loop ends with 0. Its own program: the confirmation is final.
#include "shell/main_window.h"

#include "app/scanner/doduz_installer.h"
#include "app/widgets/dialogs.h"
#include "platform/app_folders.h"

#include "testing/qt/widget_test.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quarlis::shell {
namespace {

using app::ConfirmDialog;
using app::DoduzInstaller;
using quarlis::testing::topLevel;
using quarlis::testing::waitFor;

bool listening(int port)
{
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return up;
}

int runAdb(const QString& program, const QString& command)
{
  QProcess adb;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("ANDROID_ADB_SERVER_PORT", QString::number(DoduzInstaller::adbServerPort));
  adb.setProcessEnvironment(env);
  adb.setStandardOutputFile(QProcess::nullDevice());
  adb.setStandardErrorFile(QProcess::nullDevice());
  adb.start(program, {command});
  if (!adb.waitForFinished(20000))
    return -1;
  return adb.exitCode();
}

TEST(Quit, StopsThePrivateAdbServerThenEndsWithZero)
{
  const QString system = QFileInfo(QStringLiteral("/usr/bin/adb")).canonicalFilePath();
  ASSERT_FALSE(system.isEmpty()) << "install Debian's adb package";
  ASSERT_FALSE(listening(DoduzInstaller::adbServerPort)) << "something already listens on 15037";
  ASSERT_TRUE(platform::makePrivateFolder(DoduzInstaller::adbFolder()));
  const QString adb = DoduzInstaller::adbProgram();
  ASSERT_TRUE(QFile::copy(system, adb));
  QFile::setPermissions(adb, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  ASSERT_EQ(runAdb(adb, "start-server"), 0);
  ASSERT_TRUE(waitFor([] { return listening(DoduzInstaller::adbServerPort); }, 10000));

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
  EXPECT_FALSE(listening(DoduzInstaller::adbServerPort));
  // Once confirmed, a close passes at once and asks nothing.
  window.show();
  EXPECT_TRUE(window.close());
  QTest::qWait(50);
  EXPECT_FALSE(topLevel<ConfirmDialog>());

  runAdb(adb, "kill-server");  // whatever happened above, leave no server behind
}

}  // namespace
}  // namespace quarlis::shell
