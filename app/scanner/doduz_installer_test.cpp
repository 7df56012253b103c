// The private adb transport and USB discovery against a fake adb answering
// from a scenario (tier 1), and the address rules as tables.
#include "app/scanner/doduz_installer.h"
#include "app/scanner/local_receiver.h"

#include "app/core/loc.h"
#include "platform/app_folders.h"
#include "testing/fakeadb/fake_adb.h"
#include "testing/fakeadb/logged_installer.h"
#include "testing/fakecloud/fake_cloud.h"
#include "testing/qt/widget_test.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <gtest/gtest.h>

#include <ostream>

// Sits in the global namespace, where QString lives, so gtest finds it by argument-dependent
// lookup and prints both sides of a failed comparison as quoted text.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace quarlis::app {
namespace {

using l10n::trf;
using quarlis::testing::awaitFuture;
using quarlis::testing::LoggedInstaller;
using quarlis::testing::FakeAdb;

TEST(DoduzAddress, SerialOfAnAddress)
{
  struct Case {
    const char* address;
    bool ip;
    const char* serial;
  };
  const Case cases[] = {
      {"192.168.1.20", true, "192.168.1.20:5555"},
      {"999.1.1.1", true, "999.1.1.1:5555"},  // groups are not range-tested
      {"192.168.1.20:5555", false, "192.168.1.20:5555"},
      {"doduz.local", false, "doduz.local"},
      {"0123456789ABCDEF", false, "0123456789ABCDEF"},
      {"1.2.3", false, "1.2.3"},
      {"1.2.3.4.5", false, "1.2.3.4.5"},
      {"1234.1.1.1", false, "1234.1.1.1"},
      {"\u0661.1.1.1", false, "\u0661.1.1.1"},  // a digit of another script
      {" 1.2.3.4", false, " 1.2.3.4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    // Decoded as UTF-8 because one row starts with a digit of two bytes; read byte by byte, it
    // would no longer be a digit of another script.
    EXPECT_EQ(DoduzInstaller::_isIp(QString::fromUtf8(c.address)), c.ip);
    EXPECT_EQ(DoduzInstaller::_serial(QString::fromUtf8(c.address)), QString::fromUtf8(c.serial));
  }
}

TEST(DoduzAddress, LocalSubnetByPrefixRule)
{
  struct Case {
    const char* name;
    QStringList addresses;  // in the platform's order
    std::optional<QString> prefix;
  };
  const Case cases[] = {
      {"192.168 wins over an earlier 10", {"127.0.0.1", "10.0.0.5", "192.168.1.20"}, "192.168.1."},
      {"first of 172 and 10", {"172.30.4.8", "10.1.2.3"}, "172.30.4."},
      {"any 172, not only the private block", {"::1", "172.200.1.9"}, "172.200.1."},
      {"link-local only", {"169.254.3.4", "fe80::1"}, std::nullopt},
      // The address the home header shows as the machine's own is scanned.
      {"a shared range", {"169.254.3.4", "100.64.1.2", "fe80::1"}, "100.64.1."},
      {"a test range after IPv6", {"2001:db8::10", "192.0.2.2"}, "192.0.2."},
      {"a private range before another", {"192.0.2.2", "10.9.8.7"}, "10.9.8."},
      {"loopback only", {"127.0.0.1", "::1"}, std::nullopt},
      {"IPv6 never matches", {"2001:db8::10", "10.9.8.7"}, "10.9.8."},
      {"nothing", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QList<QHostAddress> addresses;
    for (const QString& a : c.addresses)
      addresses << QHostAddress(a);
    EXPECT_EQ(DoduzInstaller::_localSubnet(addresses), c.prefix);
    // Agrees with the header: an IPv4 address shown there is a network here.
    const std::optional<QString> shown = PhoneReceiver::localIp(addresses);
    // The agreement is tested in one direction: with nothing shown, or an address that is not
    // IPv4, the table row alone decides.
    if (shown && QHostAddress(*shown).protocol() == QAbstractSocket::IPv4Protocol) {
      EXPECT_TRUE(DoduzInstaller::_localSubnet(addresses)) << shown->toStdString();
    }
  }
}

// The verdict's order and the marker rules on probe outputs the fake
// scanner does not make (its python3 and systemctl are always there).
TEST(DoduzStatus, VerdictAndMarkersOfAProbeOutput)
{
  // The first line ends in a carriage return and a newline, the others in a newline alone. The
  // service must still read as active, so the carriage return may not end up in the value. RAM is
  // in KiB: 3903284 / 1048576 is 3.72, shown as "3.7 Go".
  const QString good = "ACT=active\r\nVER=1.3.0\nDODUZ=1\nARCH=aarch64\nMODEL=doduz-4f2a\nOSID=ubuntu 20.04\n"
                       "OSNAME=Ubuntu 20.04.6 LTS\nPY3=1\nSYSTEMD=1\nCAMS=2\nRAM=3903284\n";
  struct Case {
    const char* name;
    QString out;
    std::optional<QString> code;
    QString ram;
    int cameras;
  };
  // Each altered row works on a copy, since QString::replace edits in place and would otherwise
  // spoil the base text for the rows after it. In the row with two faults, python3 and the
  // architecture both fail and the code is "arch", so the architecture is judged first.
  const Case cases[] = {
      {"compatible", good, std::nullopt, "3.7 Go", 2},
      {"no python3", QString(good).replace("PY3=1", "PY3=0"), "py3", "3.7 Go", 2},
      {"no systemd", QString(good).replace("SYSTEMD=1", "SYSTEMD=0"), "systemd", "3.7 Go", 2},
      {"first failing test wins", QString(good).replace("PY3=1", "PY3=0").replace("ARCH=aarch64", "ARCH=armv7l"),
       "arch", "3.7 Go", 2},
      {"counts that are not numbers", QString(good).replace("CAMS=2", "CAMS=two").replace("RAM=3903284", "RAM=?"),
       std::nullopt, "", 0},
      {"the first line of a marker counts", "RAM=1048576\n" + good, std::nullopt, "1.0 Go", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScannerStatus s = DoduzInstaller::parseStatus(c.out);
    EXPECT_EQ(s.incompatCode, c.code);
    // The flag and the code must agree: a scanner is compatible exactly when no code is set.
    // Unreadable camera or memory counts give 0 and an empty text but do not make it incompatible.
    EXPECT_EQ(s.compatible, !c.code);
    EXPECT_EQ(s.ram, c.ram);
    EXPECT_EQ(s.cameras, c.cameras);
    EXPECT_TRUE(s.active);
  }
  EXPECT_EQ(DoduzInstaller::parseStatus(QString(good).replace("PY3=1", "PY3=0")).incompatReason,
            "python3 absent sur le Doduz.");
}

// Covers the life of the extracted program: made when absent, kept or replaced by comparing
// lengths, its permissions repaired, and a failed extraction tried again later.
TEST(DoduzTransport, ExtractsThePrivateCopy)
{
  FakeAdb fake;
  fake.on({"version", "fake 1\n"});
  const QString copy = DoduzInstaller::adbProgram();
  // Removed first, so that the extraction below starts from nothing and not from a copy left by an
  // earlier run.
  QFile::remove(copy);
  {
    DoduzInstaller installer;
    EXPECT_EQ(installer._ensureAdb(), copy);
    EXPECT_TRUE(platform::isPrivateFolder(DoduzInstaller::adbFolder()));
    EXPECT_EQ(QFileInfo(copy).size(), fake.programSize());
    EXPECT_EQ(awaitFuture(installer._adb({"version"}, true)).out, "fake 1\n");
  }
  struct Case {
    const char* name;
    QByteArray content;  // written over the copy first; empty: left as it is
    bool replaced;
  };
  // Length is what decides on a replacement. A copy of the same length with other bytes stays,
  // while one of 100 bytes is written anew. The last row writes no content and so leaves the
  // program in place with its permissions alone changed.
  const Case cases[] = {
      {"same length, other bytes: kept", QByteArray(fake.programSize(), 'x'), false},
      {"other length: replaced", QByteArray(100, 'x'), true},
      {"exec bit taken away: given back", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.content.isEmpty()) {
      // The file object ends with this block, which flushes and closes it before the installer
      // looks at the length. WriteOnly truncates, so the short row really leaves 100 bytes.
      QFile f(copy);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write(c.content);
    }
    // Done for all the rows, so the kept copy must get its exec bit back just as the replaced one
    // does.
    QFile::setPermissions(copy, QFile::ReadOwner | QFile::WriteOwner);
    DoduzInstaller installer;
    installer._ensureAdb();
    const QFile::Permissions mode = QFileInfo(copy).permissions();
    EXPECT_TRUE(mode.testFlag(QFile::ExeOwner));
    EXPECT_FALSE(mode.testFlag(QFile::ExeOther) || mode.testFlag(QFile::WriteOther));
    QFile f(copy);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // A copy that was kept still begins with the filler written above; the fake program does not,
    // so this tells the two outcomes apart.
    EXPECT_EQ(f.readAll().startsWith("xxxx"), !c.replaced);
  }
  QFile::remove(copy);
  // No asset: the operation fails and the next call tries again.
  DoduzInstaller::setAssetRoot(fake.assetRoot() + "/none");
  // One installer goes through both the failures and the success, which shows that a failed
  // extraction is not remembered.
  DoduzInstaller installer;
  EXPECT_THROW(installer._ensureAdb(), AdbUnavailable);
  EXPECT_THROW(awaitFuture(installer._adb({"devices"})), AdbUnavailable);
  // The asset root is static and outlives this installer, so it has to be put back for the tests
  // that follow as well as for the retry.
  DoduzInstaller::setAssetRoot(fake.assetRoot());
  EXPECT_EQ(installer._ensureAdb(), copy);
}

TEST(DoduzTransport, LogsCommandsAndOutputUnlessQuiet)
{
  FakeAdb fake;
  // A rule holds a pattern for the arguments, then the standard output, the error output and the
  // exit code, which is 0 when left out.
  fake.on({"shell fails", "", "error: closed\n", 1});
  fake.on({"shell empty", ""});
  fake.on({"shell install", "  Installing…\nTOKEN:abcd1234\nINSTALL_OK\n", "warning: slow\n\n"});
  fake.on({"shell token", "TOKEN:only\n"});
  struct Case {
    const char* name;
    QStringList args;
    bool quiet;
    QStringList log;
  };
  // The log gets the command, then one entry with both outputs joined and trimmed, without the
  // TOKEN line. When nothing remains of the output, as in the row with only a token, the second
  // entry is dropped. Quiet suppresses the command and the output even when the command fails.
  const Case cases[] = {
      {"quiet and failing", {"shell", "fails"}, true, {}},
      {"empty output", {"shell", "empty"}, false, {"$ adb shell empty"}},
      {"output trimmed, token left out",
       {"shell", "install"},
       false,
       {"$ adb shell install", "Installing…\nINSTALL_OK\nwarning: slow"}},
      {"only a token", {"shell", "token"}, false, {"$ adb shell token"}},
      {"failing, not quiet", {"shell", "fails"}, false, {"$ adb shell fails", "error: closed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoggedInstaller installer;
    const AdbResult r = awaitFuture(installer._adb(c.args, c.quiet));
    EXPECT_EQ(installer.log, c.log);
    EXPECT_EQ(r.exitCode, c.args[1] == "fails" ? 1 : 0);
  }
  // The token stays in the result for the installer to read.
  LoggedInstaller installer;
  EXPECT_TRUE(awaitFuture(installer._adb({"shell", "install"})).out.contains("TOKEN:abcd1234"));
  // The usual port of an adb server is 5037. A port of its own keeps this one apart from a server
  // already running on the machine, so no call may go out without it.
  for (const FakeAdb::Call& call : fake.calls())
    EXPECT_EQ(call.port, "15037") << call.args.join(' ').toStdString();
}

// A device becomes a candidate when its state is exactly "device" and its serial is not a network
// address; it is then probed for the scanner's folder. Of the five listed, RAVEN001 and PHONE002
// are probed, and only the first answers DODUZ.
TEST(DoduzDiscovery, UsbDevicesAreDodusInStateDevice)
{
  FakeAdb fake;
  fake.on({"devices",
           "List of devices attached\r\nUNAUTH01\tunauthorized\r\n192.168.1.20:5555\tdevice\r\n"
           "RAVEN001\tdevice usb:1-2 product:rk3399\r\nPHONE002\tdevice\r\nOFF003\toffline\r\n\r\n"});
  fake.on({"-s RAVEN001 shell test -d /home/firefly/rshandheld_cap && echo DODUZ", "DODUZ\n"});
  fake.on({"-s PHONE002 shell .*", ""});
  LoggedInstaller installer;
  EXPECT_EQ(awaitFuture(installer.detectUsb()), QStringList{"RAVEN001"});
  EXPECT_EQ(installer.log, QStringList{trf("ri_usb_found", "RAVEN001")});
  QStringList shells;
  // A probe has the form "-s SERIAL shell …", so the second argument is the serial. Collecting
  // them shows which devices were touched, and in what order.
  for (const FakeAdb::Call& call : fake.calls())
    if (call.args.contains("shell"))
      shells << call.args[1];
  EXPECT_EQ(shells, (QStringList{"RAVEN001", "PHONE002"}));

  // Only an unauthorised device and a network attachment: no candidate, nothing logged.
  fake.clearRules();
  fake.clearCalls();
  fake.on({"devices", "List of devices attached\nUNAUTH01\tunauthorized\n192.168.1.20:5555\tdevice\n"});
  LoggedInstaller other;
  EXPECT_TRUE(awaitFuture(other.detectUsb()).isEmpty());
  EXPECT_TRUE(other.log.isEmpty());
  // The single call is the listing itself; a second one would mean that an unsuitable device had
  // been probed.
  EXPECT_EQ(fake.calls().size(), 1u);
}

TEST(DoduzDiscovery, ConnectLogsByKindOfAddress)
{
  FakeAdb fake;
  fake.on({"connect 192.168.1.20:5555", "connected to 192.168.1.20:5555\n"});
  fake.on({"-s (192.168.1.20:5555|RAVEN001) get-state", "device\n"});
  fake.on({"connect 192.168.1.21:5555", "failed to connect to 192.168.1.21:5555\n"});
  fake.on({"-s 192.168.1.21:5555 get-state", "", "error: device '192.168.1.21:5555' not found\n", 1});
  fake.on({"-s UNAUTH01 get-state", "unauthorized\n", "", 1});
  struct Case {
    const char* address;
    bool ok;
    QStringList log;
  };
  const Case cases[] = {
      {"192.168.1.20", true,
       {"$ adb connect 192.168.1.20:5555", "connected to 192.168.1.20:5555", trf("ri_connected", "Wi-Fi")}},
      {"RAVEN001", true, {trf("ri_connected", "USB")}},
      {"192.168.1.21", false,
       {"$ adb connect 192.168.1.21:5555", "failed to connect to 192.168.1.21:5555", trf("ri_unreachable", "")}},
      {"UNAUTH01", false, {trf("ri_unreachable", "unauthorized")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    fake.clearCalls();
    LoggedInstaller installer;
    EXPECT_EQ(awaitFuture(installer.connect(c.address)), c.ok);
    EXPECT_EQ(installer.log, c.log);
    // The first call shows the path taken: "connect" for a bare IP address, "-s" for a serial,
    // which is queried directly.
    const bool attachedOverNetwork = fake.calls().front().args.front() == "connect";
    EXPECT_EQ(attachedOverNetwork, DoduzInstaller::_isIp(c.address));
  }
}

TEST(DoduzTransport, DisposeStopsTheServerOnlyAfterUse)
{
  FakeAdb fake;
  fake.on({"kill-server", ""});
  fake.on({"devices", "List of devices attached\n"});
  {
    DoduzInstaller unused;
    unused.dispose();
  }
  // Stopping the server runs in the background, so its absence can be judged only after giving it
  // time to appear.
  QTest::qWait(300);
  EXPECT_TRUE(fake.calls().empty());

  DoduzInstaller used;
  awaitFuture(used.detectUsb());
  used.dispose();
  // Two calls are expected, the device listing and then the stop; dispose returns before the
  // second has been made, hence the wait.
  ASSERT_TRUE(quarlis::testing::waitFor([&] { return fake.calls().size() == 2; }));
  EXPECT_EQ(fake.calls().back().args, QStringList{"kill-server"});
  EXPECT_EQ(fake.calls().back().port, "15037");
}

TEST(DoduzTransport, QuitTimeStopGivesUpAfterThreeSeconds)
{
  FakeAdb fake;
  // The last value delays the answer by 30000 ms, far beyond the limit under test.
  fake.on({"kill-server", "", "", 0, 30000});
  DoduzInstaller installer;
  // Extracts the program before the clock starts, so that the copying does not count towards the
  // measured time.
  installer._ensureAdb();
  QElapsedTimer clock;
  clock.start();
  DoduzInstaller::arreterServeurAdb();
  const qint64 ms = clock.elapsed();
  // The call blocks until its limit of about 3000 ms. The lower bound allows 100 ms for timer
  // inaccuracy, and the upper one leaves room for a slow machine while staying well below the 30
  // seconds of the answer.
  EXPECT_GE(ms, 2900);
  EXPECT_LT(ms, 6000);
  ASSERT_EQ(fake.calls().size(), 1u);
  EXPECT_EQ(fake.calls().front().args, QStringList{"kill-server"});
}

}  // namespace
}  // namespace quarlis::app
