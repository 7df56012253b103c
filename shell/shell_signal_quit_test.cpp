// Ended by SIGTERM (a session's logout) with the quit dialog open: the
// private ADB server stops and the event loop ends with 0, as on a confirmed
// quit. Its own program: the quit is final.
#include "shell/main_window.h"

#include "app/scanner/doduz_installer.h"
#include "app/widgets/dialogs.h"
#include "platform/app_folders.h"

#include "testing/qt/widget_test.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTest>
#include <QTimer>

#include <csignal>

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

TEST(Quit, OnSigtermStopsThePrivateAdbServerThenEndsWithZero)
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
  EXPECT_FALSE(listening(DoduzInstaller::adbServerPort));
  runAdb(adb, "kill-server");  // whatever happened above, leave no server behind
}

}  // namespace
}  // namespace quarlis::shell
