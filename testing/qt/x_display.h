#pragma once
// Private X displays and VNC servers for tests of the remote screen: child
// programs ended with the test, free ports and display numbers, and where
// the X pointer stands (link Qt6::Network).
#include "testing/qt/widget_test.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

namespace quarlis::testing {

inline int freePort()
{
  QTcpServer probe;
  probe.listen(QHostAddress::LocalHost, 0);
  return probe.serverPort();
}

// A display number no X server of this machine uses.
inline int freeDisplay()
{
  for (int n = 40 + int(QCoreApplication::applicationPid() % 300);; ++n)
    if (!QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n)) && !QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(n)))
      return n;
}

// A program run for the length of a test, terminated (then killed) at its end.
struct Child {
  QProcess process;
  Child(const QString& program, const QStringList& args, const QString& display = {})
  {
    if (!display.isEmpty()) {
      QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
      env.insert("DISPLAY", display);
      process.setProcessEnvironment(env);
    }
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(program, args);
    EXPECT_TRUE(process.waitForStarted(5000)) << program.toStdString() << " did not start";
  }
  ~Child()
  {
    if (process.state() != QProcess::NotRunning) {
      process.terminate();
      if (!process.waitForFinished(3000)) {
        process.kill();
        process.waitForFinished(3000);
      }
    }
  }
  QByteArray line(int timeoutMs = 10000)
  {
    QElapsedTimer t;
    t.start();
    while (!process.canReadLine() && t.elapsed() < timeoutMs)
      process.waitForReadyRead(100);
    return process.readLine().trimmed();
  }
};

inline bool waitForPort(int port)
{
  return waitFor([&] {
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, quint16(port));
    return s.waitForConnected(200);
  }, 10000);
}

// "x:X y:Y" of the X pointer on `display`, by xdotool.
inline QString mouseAt(const QString& display)
{
  QProcess xdotool;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("DISPLAY", display);
  xdotool.setProcessEnvironment(env);
  xdotool.start("xdotool", {"getmouselocation"});
  EXPECT_TRUE(xdotool.waitForFinished(5000)) << "xdotool (Debian package xdotool) did not run";
  return QString::fromUtf8(xdotool.readAllStandardOutput()).section(" screen:", 0, 0);
}

}  // namespace quarlis::testing
