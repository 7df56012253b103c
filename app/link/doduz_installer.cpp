/*
 * Locates the private ADB copy under the application support folder and asks its server to stop,
 * by running that same program with a changed environment and a bounded wait at each step.
 */
#include "app/link/doduz_installer.h"

#include "platform/app_folders.h"

#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>

namespace quarlis::app {

QString DoduzInstaller::adbFolder() { return platform::appSupportFolder() + "/doduz_adb"; }

QString DoduzInstaller::adbProgram() { return adbFolder() + "/adb"; }

void DoduzInstaller::arreterServeurAdb()
{
  const QString program = adbProgram();
  // Checked first: a folder or program others could have replaced is never run.
  if (!platform::isPrivateFolder(adbFolder()) || !platform::isOwnFile(program) || !QFileInfo(program).isExecutable())
    return;
  QProcess adb;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // The adb client reads its server port from this variable, so the command reaches the private
  // server and leaves one on 5037 running.
  env.insert(QStringLiteral("ANDROID_ADB_SERVER_PORT"), QString::number(adbServerPort));
  adb.setProcessEnvironment(env);
  adb.setProgram(program);
  adb.setArguments({QStringLiteral("kill-server")});
  adb.setStandardOutputFile(QProcess::nullDevice());
  adb.setStandardErrorFile(QProcess::nullDevice());
  adb.start();
  if (!adb.waitForStarted(3000))
    return;
  if (!adb.waitForFinished(3000)) {
    adb.kill();
    adb.waitForFinished(500);
  }
}

}  // namespace quarlis::app
