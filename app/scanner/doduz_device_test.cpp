// The scanner link with Debian's real adb (the application's own asset) and
// fake scanners speaking the ADB protocol, in a network namespace of the
// test's own (testing/fakeadb/with_lan.sh): 192.168.77.1/24 is this
// desktop, .37 a Doduz, .12 an ADB board without the capture folder, .50 a
// plain TCP listener; every other host of the /24 never answers.
#include "app/scanner/doduz_installer.h"

#include "app/core/loc.h"
#include "testing/fakeadb/fake_device.h"
#include "testing/fakeadb/logged_installer.h"
#include "testing/fakecloud/fake_cloud.h"
#include "testing/qt/widget_test.h"

#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <ostream>

// GoogleTest finds this by argument-dependent lookup, hence its place in the global namespace,
// where QString lives; a failed comparison then prints readable quoted text.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace quarlis::app {
namespace {

using l10n::tr;
using l10n::trf;
using quarlis::testing::awaitFuture;
using quarlis::testing::LoggedInstaller;
using quarlis::testing::FakeDevice;
using quarlis::testing::waitFor;

const QString kDoduz = QStringLiteral("192.168.77.37");
const QString kOtherBoard = QStringLiteral("192.168.77.12");
const QString kPlainListener = QStringLiteral("192.168.77.50");

// True when something accepts a TCP connection at this host and port within one second; the probe
// socket closes as it goes out of scope.
bool listening(const QString& host, int port)
{
  QTcpSocket s;
  s.connectToHost(host, quint16(port));
  return s.waitForConnected(1000);
}

// Each test starts with no private server and leaves none: attachments of
// an earlier test (to a scanner since stopped) do not leak into the next.
class DoduzDevice : public ::testing::Test {
 protected:
  void SetUp() override { DoduzInstaller::arreterServeurAdb(); }
  void TearDown() override { DoduzInstaller::arreterServeurAdb(); }
};

TEST_F(DoduzDevice, RealAdbOnItsPrivatePortOnly)
{
  // Checked first, since a server already on the port would satisfy the later listening check
  // without the installer having started one.
  ASSERT_FALSE(listening("127.0.0.1", DoduzInstaller::adbServerPort)) << "a server already runs on 15037";
  // A system server's port: the private adb must never knock there.
  QTcpServer systemServer;
  ASSERT_TRUE(systemServer.listen(QHostAddress::LocalHost, 5037));
  int knocked = 0;
  // Counting relies on the event loop delivering newConnection, which is why the test waits a
  // little before it reads the count.
  QObject::connect(&systemServer, &QTcpServer::newConnection, [&] { ++knocked; });

  FakeDevice device;
  ASSERT_TRUE(device.start(kDoduz));
  LoggedInstaller installer;
  ASSERT_TRUE(awaitFuture(installer.connect(kDoduz)));
  // Guards the indexed reads below: entry 0 is the command, entry 1 adb's answer and the last one
  // the translated verdict.
  ASSERT_GE(installer.log.size(), 3);
  EXPECT_EQ(installer.log[0], "$ adb connect 192.168.77.37:5555");
  EXPECT_TRUE(installer.log[1].contains("connected to 192.168.77.37:5555")) << installer.log[1].toStdString();
  EXPECT_EQ(installer.log.back(), trf("ri_connected", "Wi-Fi"));
  EXPECT_TRUE(listening("127.0.0.1", DoduzInstaller::adbServerPort));

  // The shell runs in the scanner's places, with its stubs.
  const QString serial = DoduzInstaller::_serial(kDoduz);
  // The calibration file was not written, so cat prints nothing and its error goes to /dev/null;
  // only the architecture and done remain. Carriage returns are dropped before the comparison, so
  // either line ending passes.
  AdbResult shell = awaitFuture(
      installer._adb({"-s", serial, "shell", "uname -m; cat /home/firefly/calibration/x 2>/dev/null; echo done"}, true));
  EXPECT_EQ(shell.out.remove('\r'), "aarch64\ndone\n");
  EXPECT_TRUE(device.stubCalls().contains("uname -m"));

  // Files both ways through the sync service.
  QTemporaryDir local;
  // 300 KiB is more than one 64 KiB block of adb's sync protocol, so the transfer has to split and
  // rejoin the data, and the varying bytes would show a lost or swapped block.
  QByteArray payload(300 * 1024, '\0');
  // The product reaches about 2.43 billion at the last index, beyond a signed 32-bit int, hence
  // the unsigned arithmetic. Index 1 gives 7919 >> 3 = 989, of which the low byte 0xDD is kept.
  for (int i = 0; i < payload.size(); ++i)
    payload[i] = char((unsigned(i) * 7919u) >> 3);
  QFile out(local.filePath("payload.bin"));
  ASSERT_TRUE(out.open(QIODevice::WriteOnly));
  out.write(payload);
  out.close();
  EXPECT_EQ(awaitFuture(installer._adb({"-s", serial, "push", out.fileName(), "/tmp/in/payload.bin"}, true)).exitCode, 0);
  // Reads the fake scanner's copy directly on this machine, so the push is checked on its own
  // before the pull.
  QFile onScanner(device.hostPath("/tmp/in/payload.bin"));
  ASSERT_TRUE(onScanner.open(QIODevice::ReadOnly));
  EXPECT_EQ(onScanner.readAll(), payload);
  const QString back = local.filePath("back.bin");
  EXPECT_EQ(awaitFuture(installer._adb({"-s", serial, "pull", "/tmp/in/payload.bin", back}, true)).exitCode, 0);
  QFile pulled(back);
  ASSERT_TRUE(pulled.open(QIODevice::ReadOnly));
  EXPECT_EQ(pulled.readAll(), payload);

  // A whole folder (its listing through the sync service).
  device.write("/home/sdcard/data/SCAN_1/LIDAR_SCAN_1.bag", "bag bytes");
  device.write("/home/sdcard/data/SCAN_1/calibration/calib.json", "{}");
  // The target folder already exists, so adb creates SCAN_1 inside it, with the calibration
  // subfolder below.
  EXPECT_EQ(awaitFuture(installer._adb({"-s", serial, "pull", "/home/sdcard/data/SCAN_1", local.path()}, true)).exitCode, 0);
  QFile bag(local.filePath("SCAN_1/LIDAR_SCAN_1.bag")), calib(local.filePath("SCAN_1/calibration/calib.json"));
  ASSERT_TRUE(bag.open(QIODevice::ReadOnly) && calib.open(QIODevice::ReadOnly));
  EXPECT_EQ(bag.readAll(), "bag bytes");
  EXPECT_EQ(calib.readAll(), "{}");

  // A forward to a port on the scanner (the remote screen's road).
  QTcpServer screen;
  ASSERT_TRUE(screen.listen(QHostAddress::LocalHost, 5900));
  // Greets first, then sends back in capitals whatever it receives, so the viewer's bytes prove
  // both directions of the forward.
  QObject::connect(&screen, &QTcpServer::newConnection, [&] {
    while (QTcpSocket* peer = screen.nextPendingConnection()) {
      peer->write("RFB 003.008\n");
      QObject::connect(peer, &QTcpSocket::readyRead, peer, [peer] { peer->write(peer->readAll().toUpper()); });
    }
  });
  EXPECT_EQ(awaitFuture(installer._adb({"-s", serial, "forward", "tcp:15900", "tcp:5900"}, true)).exitCode, 0);
  QTcpSocket viewer;
  viewer.connectToHost(QHostAddress::LocalHost, 15900);
  ASSERT_TRUE(viewer.waitForConnected(5000));
  QByteArray seen;
  viewer.write("ping");
  // The greeting and the echo may come in separate pieces, so the reads are added up until the 12
  // bytes of greeting and the 4 of PING are there.
  EXPECT_TRUE(waitFor([&] {
    seen += viewer.readAll();
    return seen.size() >= 16;
  }));
  EXPECT_EQ(seen, "RFB 003.008\nPING");

  QTest::qWait(100);
  EXPECT_EQ(knocked, 0);

  // The owner's dispose ends the server.
  installer.dispose();
  EXPECT_TRUE(waitFor([] { return !listening("127.0.0.1", DoduzInstaller::adbServerPort); }, 10000));
}

TEST_F(DoduzDevice, SweepOfTheLocalNetwork)
{
  // The second device is the board without the capture folder: it speaks adb like the first but
  // must be turned down.
  FakeDevice doduz, board(false);
  ASSERT_TRUE(doduz.start(kDoduz));
  ASSERT_TRUE(board.start(kOtherBoard));
  // A plain listener that hangs up at once (one that kept the line would
  // hold adb's attach for its 10 s handshake time).
  QTcpServer plain;
  ASSERT_TRUE(plain.listen(QHostAddress(kPlainListener), 5555));
  QObject::connect(&plain, &QTcpServer::newConnection, [&] {
    while (QTcpSocket* s = plain.nextPendingConnection())
      s->abort();
  });

  LoggedInstaller installer;
  QStringList progress;
  const QStringList found = awaitFuture(installer.scanForDoduz([&](const QString& t) { progress << t; }), 120000);
  // Three hosts answer on port 5555, which is the 3 in the last progress text, yet only the one
  // recognised as a Doduz is returned.
  EXPECT_EQ(found, QStringList{kDoduz});
  EXPECT_EQ(progress, (QStringList{tr("phone_detect_net"), trf("phone_scan", "192.168.77.0/24"), trf("phone_verify", 3)}));
  EXPECT_EQ(installer.log.back(), trf("ri_found", kDoduz));
  // The checks were quiet: nothing but the verdict reached the log.
  EXPECT_EQ(installer.log.size(), 1);

  // Without the Doduz: the answering hosts are named.
  doduz.stop();
  // A new installer starts with its own log, so the last line read below belongs to this sweep.
  LoggedInstaller again;
  EXPECT_TRUE(awaitFuture(again.scanForDoduz({}), 120000).isEmpty());
  // The order in which the hosts answer is not fixed, so both orders of the joined list are
  // accepted.
  const QStringList answered{kOtherBoard, kPlainListener};
  const QString either = trf("ri_adb_no_doduz", answered.join(", "));
  const QString other = trf("ri_adb_no_doduz", QStringList{kPlainListener, kOtherBoard}.join(", "));
  ASSERT_FALSE(again.log.isEmpty());
  EXPECT_TRUE(again.log.back() == either || again.log.back() == other) << again.log.back().toStdString();

  // Nothing answers on port 5555 any more.
  board.stop();
  plain.close();
  LoggedInstaller none;
  EXPECT_TRUE(awaitFuture(none.scanForDoduz({}), 120000).isEmpty());
  EXPECT_EQ(none.log, QStringList{tr("ri_no_adb")});
}

TEST_F(DoduzDevice, AgentStatusFromTheScannersShell)
{
  FakeDevice device;
  ASSERT_TRUE(device.start(kDoduz));
  // One scanner state and the status expected of it. A row without a code means a compatible
  // scanner, and the compatible flag is checked against that.
  struct Case {
    const char* name;
    std::function<void(FakeDevice&)> setUp;
    bool installed, active;
    std::optional<QString> version;
    QString variantKey, ram, os, arch;
    std::optional<QString> code;
    QString profileTail;  // the profile line after the variant
  };
  // Puts an agent on the scanner: the program file, its VERSION and the unit state that the
  // systemctl stub reports. The rows that use it expect installed to be true whatever the state,
  // while active follows the state.
  auto agent = [](FakeDevice& d, const QByteArray& version, const QByteArray& state) {
    d.write("/opt/doduz-control-agent/doduz_control_agent.py", "print('agent')\n");
    d.write("/opt/doduz-control-agent/VERSION", version);
    d.answer("systemctl", "is-active doduz-control-agent.service", state);
  };
  const QString focal = "Ubuntu 20.04.6 LTS";
  // Rows are changes to the reset scanner, which reports two cameras, 4.0 Go and Ubuntu 20.04 on
  // aarch64. Losing cameras changes the variant but not the compatibility, while another system
  // release, another architecture or a missing capture folder sets a code and adds a warning to
  // the profile line. An empty VERSION leaves the version unset and prints as v?.
  const Case cases[] = {
      {"two cameras, agent running", [&](FakeDevice& d) { agent(d, "1.3.0\n", "active\n"); }, true, true, "1.3.0",
       "max", "4.0 Go", focal, "aarch64", std::nullopt, " · agent v1.3.0 (actif)"},
      {"one camera", [](FakeDevice& d) { d.remove("/dev/camera_1"); }, false, false, std::nullopt, "simple", "4.0 Go",
       focal, "aarch64", std::nullopt, " · agent absent"},
      {"no camera",
       [](FakeDevice& d) {
         d.remove("/dev/camera_0");
         d.remove("/dev/camera_1");
       },
       false, false, std::nullopt, "unknown", "4.0 Go", focal, "aarch64", std::nullopt, " · agent absent"},
      {"Ubuntu 22.04",
       [](FakeDevice& d) {
         // The pretty name is what the status and the warning show; the next row has none and
         // expects the ID in lower case followed by VERSION_ID.
         d.write("/etc/os-release", "ID=ubuntu\nVERSION_ID=\"22.04\"\nPRETTY_NAME=\"Ubuntu 22.04.3 LTS\"\n");
       },
       false, false, std::nullopt, "max", "4.0 Go", "Ubuntu 22.04.3 LTS", "aarch64", "os",
       " · agent absent · ⚠ " + trf("ri_bad_os", "Ubuntu 22.04.3 LTS")},
      {"no pretty name, id in upper case",
       [](FakeDevice& d) { d.write("/etc/os-release", "ID=Ubuntu\nVERSION_ID=20.04\n"); }, false, false, std::nullopt,
       "max", "4.0 Go", "ubuntu 20.04", "aarch64", std::nullopt, " · agent absent"},
      {"x86_64", [](FakeDevice& d) { d.answer("uname", "-m", "x86_64\n"); }, false, false, std::nullopt, "max", "4.0 Go",
       focal, "x86_64", "arch", " · agent absent · ⚠ " + trf("ri_bad_arch", "x86_64")},
      {"memory unknown", [](FakeDevice& d) { d.remove("/proc/meminfo"); }, false, false, std::nullopt, "max", "",
       focal, "aarch64", std::nullopt, " · agent absent"},
      {"unit inactive", [&](FakeDevice& d) { agent(d, "1.3.0", "inactive\n"); }, true, false, "1.3.0", "max",
       "4.0 Go", focal, "aarch64", std::nullopt, " · agent v1.3.0 (inactif)"},
      {"empty VERSION", [&](FakeDevice& d) { agent(d, "", "active\n"); }, true, true, std::nullopt, "max", "4.0 Go",
       focal, "aarch64", std::nullopt, " · agent v? (actif)"},
      {"no capture folder", [](FakeDevice& d) { d.remove("/home/firefly/rshandheld_cap"); }, false, false,
       std::nullopt, "none", "4.0 Go", focal, "aarch64", "not_doduz",
       " · agent absent · ⚠ Ce n'est pas un Doduz (dossier applicatif absent)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the changes of the row before, so that each row starts from the same scanner.
    device.reset();
    c.setUp(device);
    LoggedInstaller installer;
    const ScannerStatus s = awaitFuture(installer.status(kDoduz));
    EXPECT_TRUE(s.reachable);
    EXPECT_EQ(s.installed, c.installed);
    EXPECT_EQ(s.active, c.active);
    EXPECT_EQ(s.version, c.version);
    EXPECT_EQ(s.variantKey, c.variantKey);
    EXPECT_EQ(s.ram, c.ram);
    EXPECT_EQ(s.os, c.os);
    EXPECT_EQ(s.arch, c.arch);
    EXPECT_EQ(s.model, "doduz-4f2a");
    EXPECT_EQ(s.incompatCode, c.code);
    EXPECT_EQ(s.compatible, !c.code.has_value());
    EXPECT_EQ(s.isDoduz, c.variantKey != "none");
    // A scanner without the capture folder gets a plain dash instead of a translated variant name.
    const QString variant = c.variantKey == "none" ? "—" : tr("ri_variant_" + c.variantKey);
    EXPECT_EQ(s.variant, variant);
    ASSERT_FALSE(installer.log.isEmpty());
    EXPECT_EQ(installer.log.back(),
              "Profil : doduz-4f2a · " + c.arch + " · " + c.os + " · " + variant + c.profileTail);
  }

  // Nothing to attach to: the unreachable form, exactly.
  LoggedInstaller installer;
  // This desktop's own address, where the test runs no scanner, so the attach fails.
  const ScannerStatus gone = awaitFuture(installer.status("192.168.77.1"));
  EXPECT_FALSE(gone.reachable);
  // These five keys and no others: model, system, memory and the rest of the profile are left out
  // when nothing could be read.
  EXPECT_EQ(gone.toMap().keys(), (QStringList{"active", "compatible", "installed", "reachable", "version"}));
}

TEST_F(DoduzDevice, ScanningProgramStatusFromTheScannersShell)
{
  FakeDevice device;
  ASSERT_TRUE(device.start(kDoduz));
  struct Case {
    const char* name;
    QByteArray calib;  // empty: no calibration file
    QByteArray version;
    bool dropIn;
    bool installed;
    std::optional<QString> shownVersion;
    QString model, sn;
  };
  // Installed needs both the VERSION file and the drop-in; with VERSION alone the version is still
  // shown. Only its first word counts, so 1.4.2 beta gives 1.4.2. Without a model the first four
  // characters of the serial serve, JMK6B0077 giving JMK6, and without either both stay empty.
  const Case cases[] = {
      {"model and serial", R"({"device": {"model": "DIZ7", "SN": "DIZ7A0012"}})", "1.4.2 beta\n", true, true, "1.4.2",
       "DIZ7", "DIZ7A0012"},
      {"serial only", R"({"device": {"SN": "JMK6B0077"}})", "1.4.2", true, true, "1.4.2", "JMK6", "JMK6B0077"},
      {"neither", R"({"device": {}})", "2.0\n", true, true, "2.0", "", ""},
      {"no calibration", "", "2.0\n", true, true, "2.0", "", ""},
      {"serial beyond ASCII", R"({"device": {"SN": "DIZ7-Été-Ω"}})", "2.0\n", true, true, "2.0", "DIZ7",
       "DIZ7-Été-Ω"},
      {"no drop-in", R"({"device": {"model": "DIZ7"}})", "1.4.2\n", false, false, "1.4.2", "DIZ7", ""},
      {"no VERSION", R"({"device": {"model": "DIZ7"}})", {}, true, false, std::nullopt, "DIZ7", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device.reset();
    if (!c.calib.isEmpty())
      device.write("/home/firefly/calibration/calib.json", c.calib);
    // Tests for null rather than empty: the row with {} writes no VERSION file at all, whereas an
    // empty but non-null text would write an empty one.
    if (!c.version.isNull())
      device.write("/opt/quarlis-doduz/VERSION", c.version);
    if (c.dropIn)
      device.write("/etc/systemd/system/start_win.service.d/quarlis.conf", "[Service]\n");
    LoggedInstaller installer;
    const QsStatus s = awaitFuture(installer.qsStatus(kDoduz));
    EXPECT_TRUE(s.reachable);
    EXPECT_EQ(s.installed, c.installed);
    EXPECT_EQ(s.version, c.shownVersion);
    EXPECT_EQ(s.model, c.model);
    EXPECT_EQ(s.sn, c.sn);
    // Nothing beyond the attach line.
    EXPECT_EQ(installer.log.back(), trf("ri_connected", "Wi-Fi"));
  }
  LoggedInstaller installer;
  // Compared as a whole map, so a key beyond these two flags would fail the test.
  EXPECT_EQ(awaitFuture(installer.qsStatus("192.168.77.1")).toMap(),
            (QVariantMap{{"reachable", false}, {"installed", false}}));
}

}  // namespace
}  // namespace quarlis::app
