#pragma once
// The quit tests' private ADB server: Debian's adb copied into the private
// folder, its server started on the fixed port, and whether it listens.
#include "app/scanner/doduz_installer.h"
#include "platform/app_folders.h"

#include "testing/qt/widget_test.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quarlis::shell {

inline bool adbListening()
{
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(app::DoduzInstaller::adbServerPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return up;
}

inline int runAdb(const QString& program, const QString& command)
{
  QProcess adb;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("ANDROID_ADB_SERVER_PORT", QString::number(app::DoduzInstaller::adbServerPort));
  adb.setProcessEnvironment(env);
  adb.setStandardOutputFile(QProcess::nullDevice());
  adb.setStandardErrorFile(QProcess::nullDevice());
  adb.start(program, {command});
  if (!adb.waitForFinished(20000))
    return -1;
  return adb.exitCode();
}

// Copies Debian's adb into the private folder and starts its server; `adb`
// is the copy, for the test to stop the server whatever happens.
inline void startPrivateAdbServer(QString& adb)
{
  const QString system = QFileInfo(QStringLiteral("/usr/bin/adb")).canonicalFilePath();
  ASSERT_FALSE(system.isEmpty()) << "install Debian's adb package";
  ASSERT_FALSE(adbListening()) << "something already listens on 15037";
  ASSERT_TRUE(platform::makePrivateFolder(app::DoduzInstaller::adbFolder()));
  adb = app::DoduzInstaller::adbProgram();
  ASSERT_TRUE(QFile::copy(system, adb));
  QFile::setPermissions(adb, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  ASSERT_EQ(runAdb(adb, "start-server"), 0);
  ASSERT_TRUE(quarlis::testing::waitFor([] { return adbListening(); }, 10000));
}

}  // namespace quarlis::shell
