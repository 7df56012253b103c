// Power commands and the remote screen's server start with Debian's real adb
// and fake scanners in a network namespace of the test's own: the scanner's
// systemd-run, systemctl, pgrep and x11vnc are stubs recording their calls.
#include "app/scanner/doduz_installer.h"

#include "app/core/loc.h"
#include "testing/fakeadb/fake_device.h"
#include "testing/fakeadb/logged_installer.h"
#include "testing/fakecloud/fake_cloud.h"
#include "testing/qt/widget_test.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTimer>

#include <gtest/gtest.h>

#include <ostream>
#include <sys/stat.h>

inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace quarlis::app {
namespace {

using l10n::tr;
using quarlis::testing::awaitFuture;
using quarlis::testing::FakeDevice;
using quarlis::testing::LoggedInstaller;

const QString kDoduz = QStringLiteral("192.168.77.37");
const QString kSecond = QStringLiteral("192.168.77.38");
const QString kRecording = QStringLiteral("-f [r]osbag record");

class DoduzScreen : public ::testing::Test {
 protected:
  void SetUp() override { DoduzInstaller::arreterServeurAdb(); }
  void TearDown() override { DoduzInstaller::arreterServeurAdb(); }
};

QStringList callsOf(const FakeDevice& device, const QString& stub)
{
  QStringList kept;
  for (const QString& call : device.stubCalls())
    if (call.startsWith(stub + ' '))
      kept << call;
  return kept;
}

TEST_F(DoduzScreen, Power)
{
  struct Case {
    const char* name;
    const char* action;
    bool recording;
    std::optional<QString> result;
    const char* notice;  // none: nothing scheduled
  };
  const Case cases[] = {
      {"restart", "reboot", false, std::nullopt, "qs_rebooting"},
      {"shut down", "poweroff", false, std::nullopt, "qs_powering_off"},
      {"restart while recording", "reboot", true, QStringLiteral("scan"), nullptr},
  };
  FakeDevice device;
  ASSERT_TRUE(device.start(kDoduz));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device.reset();
    if (c.recording)
      device.answer("pgrep", kRecording, "4242\n");
    else
      device.answer("pgrep", kRecording, {}, 1);
    LoggedInstaller installer;
    EXPECT_EQ(awaitFuture(installer.power(kDoduz, c.action)), c.result);
    const QStringList scheduled = callsOf(device, "systemd-run");
    if (c.notice) {
      EXPECT_EQ(scheduled, QStringList{QStringLiteral("systemd-run --on-active=2 --collect systemctl ") + c.action});
      EXPECT_EQ(installer.log.back(), tr(c.notice));
      EXPECT_TRUE(installer.log.contains("GO")) << installer.log.join('|').toStdString();
    } else {
      EXPECT_TRUE(scheduled.isEmpty()) << scheduled.join('|').toStdString();
      EXPECT_EQ(installer.log.back(), "SCAN");
    }
    EXPECT_EQ(callsOf(device, "pgrep"), QStringList{"pgrep " + kRecording});
    // The dated line on the scanner, whatever the outcome.
    QFile log(device.hostPath("/var/log/quarlis-doduz.log"));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d app : %1 demandé\n$")
                                       .arg(c.action))
                    .match(QString::fromUtf8(log.readAll()))
                    .hasMatch());
  }
  LoggedInstaller installer;
  EXPECT_EQ(awaitFuture(installer.power("192.168.77.1", "reboot")), QStringLiteral("unreachable"));
}

TEST_F(DoduzScreen, StartWithAOneTimePassword)
{
  FakeDevice device;
  ASSERT_TRUE(device.start(kDoduz));
  device.mkdir("/opt/doduz-control-agent");
  device.write("/opt/doduz-control-agent/x11vnc", "#!/bin/sh\n");
  // The scanner's VNC port answering.
  QTcpServer vnc;
  ASSERT_TRUE(vnc.listen(QHostAddress(kDoduz), 5900));

  // Every process's command line, sampled while the start runs.
  QStringList commandLines;
  QTimer sampler;
  QObject::connect(&sampler, &QTimer::timeout, [&] {
    for (const QString& pid : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
      QFile f("/proc/" + pid + "/cmdline");
      if (f.open(QIODevice::ReadOnly))
        commandLines << QString::fromUtf8(f.readAll().replace('\0', ' '));
    }
  });
  sampler.start(2);

  LoggedInstaller installer;
  // Two calls during one start share it.
  auto first = installer.startScreen(kDoduz);
  auto second = installer.startScreen(kDoduz);
  const auto a = awaitFuture(first);
  const auto b = awaitFuture(second);
  sampler.stop();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->port, 5900);
  EXPECT_EQ(a->password, b->password);
  EXPECT_TRUE(QRegularExpression("^[A-Za-z0-9]{8}$").match(a->password).hasMatch()) << a->password.toStdString();
  const QString password = a->password;

  const QStringList started = callsOf(device, "systemd-run");
  ASSERT_EQ(started.size(), 1) << started.join('|').toStdString();
  EXPECT_EQ(started[0],
            "systemd-run --unit=doduz-x11vnc --collect --setenv=DISPLAY=:0 "
            "--setenv=LD_LIBRARY_PATH=/opt/doduz-control-agent/lib /opt/doduz-control-agent/x11vnc -display :0 "
            "-rfbport 5900 -scale 0.5:nb -passwdfile rm:/tmp/.doduz-x11vnc-pass -shared -forever -noxdamage -quiet");
  // An earlier server is stopped and its failed state cleared first.
  const QStringList units = callsOf(device, "systemctl");
  EXPECT_TRUE(units.contains("systemctl stop doduz-x11vnc")) << units.join('|').toStdString();
  EXPECT_TRUE(units.contains("systemctl reset-failed doduz-x11vnc"));

  // The password went by a private file: 0600 on the scanner (the stub does
  // not remove it as x11vnc does), gone from the desktop, on no command line
  // and in no log.
  const QString pushed = device.hostPath("/tmp/.doduz-x11vnc-pass");
  QFile file(pushed);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), password.toUtf8() + '\n');
  struct stat st{};
  ASSERT_EQ(::stat(QFile::encodeName(pushed).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(QDir(DoduzInstaller::adbFolder()).entryList({"screen-*"}, QDir::Files | QDir::Hidden).isEmpty());
  EXPECT_GT(commandLines.size(), 0);
  for (const QString& line : commandLines + device.stubCalls() + installer.log)
    EXPECT_FALSE(line.contains(password)) << line.toStdString();

  // The server still answering: the same password, nothing sent.
  EXPECT_EQ(awaitFuture(installer.startScreen(kDoduz))->password, password);
  EXPECT_EQ(callsOf(device, "systemd-run").size(), 1);

  // A new object holds no password: the server is replaced.
  LoggedInstaller other;
  const auto fresh = awaitFuture(other.startScreen(kDoduz));
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->password, password);
  EXPECT_EQ(callsOf(device, "systemd-run").size(), 2);

  // Another address: a new start and a new password.
  FakeDevice secondDevice;
  ASSERT_TRUE(secondDevice.start(kSecond));
  QTcpServer secondVnc;
  ASSERT_TRUE(secondVnc.listen(QHostAddress(kSecond), 5900));
  const auto elsewhere = awaitFuture(installer.startScreen(kSecond));
  ASSERT_TRUE(elsewhere);
  EXPECT_NE(elsewhere->password, password);
  EXPECT_EQ(callsOf(secondDevice, "systemd-run").size(), 1);
  EXPECT_EQ(callsOf(device, "systemd-run").size(), 2);
}

TEST_F(DoduzScreen, SystemServerMissingServerAndMuteServer)
{
  FakeDevice device;
  ASSERT_TRUE(device.start(kDoduz));

  // No agent copy: the system's x11vnc, without the agent's libraries. No
  // listener on 5900: 25 probes fail, the pair is returned all the same.
  LoggedInstaller installer;
  const auto mute = awaitFuture(installer.startScreen(kDoduz));
  ASSERT_TRUE(mute);
  EXPECT_EQ(installer.log.back(), tr("ri_x11vnc_mute"));
  const QStringList started = callsOf(device, "systemd-run");
  ASSERT_EQ(started.size(), 1);
  EXPECT_TRUE(started[0].startsWith("systemd-run --unit=doduz-x11vnc --collect --setenv=DISPLAY=:0 /usr/bin/x11vnc "
                                    "-display :0"))
      << started[0].toStdString();

  // No x11vnc anywhere: nothing returned, the pushed file removed.
  device.reset();
  device.setSystemX11vnc(false);
  LoggedInstaller none;
  EXPECT_FALSE(awaitFuture(none.startScreen(kDoduz)));
  EXPECT_EQ(none.log.back(), tr("ri_no_x11vnc"));
  EXPECT_TRUE(callsOf(device, "systemd-run").isEmpty());
  EXPECT_FALSE(QFile::exists(device.hostPath("/tmp/.doduz-x11vnc-pass")));

  // An unreachable scanner: nothing.
  EXPECT_FALSE(awaitFuture(none.startScreen("192.168.77.1")));
}

TEST(DoduzScreenPassword, UniformOverLettersAndDigits)
{
  QHash<QChar, int> counts;
  const int passwords = 4000;
  for (int i = 0; i < passwords; ++i)
    for (const QChar ch : DoduzInstaller::_makePassword())
      ++counts[ch];
  ASSERT_EQ(counts.size(), 62);
  // 32000 draws over 62 symbols: about 516 each; chi-square with 61 degrees
  // of freedom stays under 110 but for one run in ten thousand.
  double chi2 = 0;
  const double expected = passwords * 8.0 / 62;
  for (const int n : counts)
    chi2 += (n - expected) * (n - expected) / expected;
  EXPECT_LT(chi2, 110.0);
}

}  // namespace
}  // namespace quarlis::app
