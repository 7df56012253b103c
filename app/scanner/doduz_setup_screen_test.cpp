// The scanner set-up page, offscreen, in a network namespace of the test's
// own: first with a fake adb answering from scenarios (cable, saved
// address, sweeps, busy frame, dialogs), then with Debian's adb against a
// fake scanner (installs, removal, closing), and the cloud switch through
// the fake scanner's forward to a fake agent, the fake service giving the
// link token.
#include "app/scanner/doduz_setup_screen.h"

#include "app/cloud/cloud_splat.h"
#include "app/core/loc.h"
#include "app/core/prefs.h"
#include "app/scanner/doduz_cloud_link.h"
#include "app/scanner/doduz_installer.h"
#include "app/widgets/dialogs.h"
#include "app/widgets/messages.h"
#include "testing/fakeadb/fake_adb.h"
#include "testing/fakeadb/fake_device.h"
#include "testing/fakeadb/payload_assets.h"
#include "testing/fakecloud/fake_cloud.h"
#include "testing/peers.h"
#include "testing/qt/widget_test.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDir>
#include <QDirIterator>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <ostream>

// Drives the set-up page as a user would: a test opens it, lets its automatic first look end,
// clicks visible widgets, then compares the log lines, the saved address and the requests that
// reached the fakes. The fixtures reset what tests share in one process, namely the saved address,
// the language and the adb server. With the fake adb, rules match the whole command and an earlier
// rule wins, so specific rules go in before the closing ones. With the fake scanner, a real adb
// runs against files and command answers that the test plants. Expected texts come from the
// translation table, save a few French ones that the page logs untranslated.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace quarlis::app {
namespace {

using l10n::tr;
using l10n::trf;
using quarlis::testing::awaitFuture;
using quarlis::testing::FakeAdb;
using quarlis::testing::FakeCloud;
using quarlis::testing::FakeDevice;
using quarlis::testing::saveScreenshot;
using quarlis::testing::waitFor;

// The sweep test listens on port 5555 of the first two addresses and saves the third as the one
// that stays silent, so all three must belong to the test's own network namespace.
const QString kDoduz = QStringLiteral("192.168.77.37");
const QString kSecond = QStringLiteral("192.168.77.38");
const QString kNobody = QStringLiteral("192.168.77.1");  // this side: port 5555 refused
const QString kUsb = QStringLiteral("RAVEN001");
// Includes the variation selector U+FE0F and the closing space, because whole log lines are
// compared with it.
const QString kWarn = QStringLiteral("\u26A0\uFE0F ");

// The defaults describe a compatible scanner without the agent. It is filled by position, as in
// {true, false, "1.2.0", "armv7l"}, so the order of the fields matters to the tests.
struct Probe {
  bool installed = false;
  bool active = false;
  QString version = QStringLiteral("1.2.0");
  QString arch = QStringLiteral("aarch64");
};

// What the status probe prints for such a scanner.
QString statusOut(const Probe& p)
{
  QString out;
  // Absence shows in two places: there is no INSTALLED line and VER= is left empty. For {true,
  // false} the text starts INSTALLED, ACT=inactive, VER=1.2.0.
  if (p.installed)
    out += "INSTALLED\n";
  out += "ACT=" + QString(p.active ? "active" : "inactive") + "\nVER=" + (p.installed ? p.version : QString()) +
         "\nDODUZ=1\nARCH=" + p.arch +
         "\nMODEL=doduz-4f2a\nOSID=ubuntu 20.04\nOSNAME=Ubuntu 20.04.6 LTS\nPY3=1\nSYSTEMD=1\nCAMS=2\nRAM=4194304\n";
  return out;
}

// Two empty lines come first, so no version text stands ahead of PYQT and the model lines.
const QString kQsAbsent = QStringLiteral("\n\nPYQT\nMODELE=DIZ7\nSN=DIZ7A0001\n");

QString re(const QString& text) { return QRegularExpression::escape(text); }

// A scanner the fake adb knows, over USB (a serial) or the network (an address).
void scanner(FakeAdb& fake, const QString& address, const Probe& p, const QString& qs = kQsAbsent)
{
  const QString serial = re(DoduzInstaller::_serial(address));
  fake.on({"connect " + serial, "connected to " + DoduzInstaller::_serial(address) + "\n"});
  fake.on({"-s " + serial + " get-state", "device\n"});
  fake.on({"-s " + serial + " shell test -d /home/firefly/rshandheld_cap && echo DODUZ", "DODUZ\n"});
  // The trailing .* takes in the rest of a longer probe command, since a rule has to match all the
  // arguments.
  fake.on({"-s " + serial + " shell test -f /opt/doduz-control-agent/doduz_control_agent\\.py.*", statusOut(p)});
  fake.on({"-s " + serial + " shell cat /opt/quarlis-doduz/VERSION.*", qs});
}

// The calls whose arguments match `pattern` (whole).
int callsLike(const FakeAdb& fake, const QString& pattern)
{
  // Anchored at both ends, so "devices" does not count a longer command that merely contains the
  // word. The count covers the calls recorded so far, which is why tests that repeat an action
  // take a count before it and compare afterwards.
  const QRegularExpression whole(QRegularExpression::anchoredPattern(pattern));
  int n = 0;
  for (const FakeAdb::Call& call : fake.calls())
    if (whole.match(call.args.join(' ')).hasMatch())
      ++n;
  return n;
}

// The visible widget of that name (the card of an earlier redraw may linger).
template <class T>
T* shown(QWidget& page, const QString& name)
{
  // Visibility is judged relative to the page. Look a widget up again after an action instead of
  // keeping the pointer, because a redraw can replace the card that held it.
  for (T* w : page.findChildren<T*>(name))
    if (w->isVisibleTo(&page))
      return w;
  return nullptr;
}

// Gives an empty string when no verdict is on display, so a comparison fails with a readable
// message instead of following a null pointer.
QString verdict(QWidget& page)
{
  auto* label = shown<QLabel>(page, "verdict");
  return label ? label->text() : QString();
}

// Finds the text anywhere in any line logged since the page was built; use lines().back() where
// the position matters.
bool logHas(const DoduzSetupScreen& page, const QString& text)
{
  for (const QString& line : page.lines())
    if (line.contains(text))
      return true;
  return false;
}

// Nothing running, and the page redrawn since.
bool idle(DoduzSetupScreen& page, int ms = 60000)
{
  // Both conditions count: the first look may be between two steps while the page is not busy.
  // Called right after a click, this relies on the click having set the busy state before it
  // returned, otherwise it would end at once.
  const bool settled = waitFor([&] { return page.firstLook().isFinished() && !page.busy(); }, ms);
  // Runs the event loop a little longer so that a redraw still queued is carried out before the
  // widgets are examined.
  QTest::qWait(30);
  return settled;
}

// The assertions leave only this helper, not the test that called it: a button that is absent or
// disabled is recorded as a failure and the test goes on.
void click(QWidget& page, const QString& name)
{
  QPushButton* b = shown<QPushButton>(page, name);
  ASSERT_TRUE(b) << name.toStdString();
  ASSERT_TRUE(b->isEnabled()) << name.toStdString();
  QTest::mouseClick(b, Qt::LeftButton);
}

// A confirmation dialog, answered.
void answer(bool yes, const QString& body)
{
  ASSERT_TRUE(waitFor([] { return quarlis::testing::topLevel<ConfirmDialog>() != nullptr; }));
  ConfirmDialog* d = quarlis::testing::topLevel<ConfirmDialog>();
  EXPECT_EQ(d->body(), body);
  QTest::mouseClick(yes ? d->confirmButton() : d->cancelButton(), Qt::LeftButton);
  // Waits for the dialog to go, so that a second answer() straight after, as in the install test,
  // cannot pick up the one just answered.
  waitFor([] { return quarlis::testing::topLevel<ConfirmDialog>() == nullptr; });
}

// Common ground for both kinds of test. The adb server is a process of its own that outlives a
// page's connections, so it is stopped before and after every test.
class SetupPage : public ::testing::Test {
 protected:
  void SetUp() override
  {
    quarlis::testing::useDarkTheme();
    DoduzInstaller::arreterServeurAdb();
    // The key is removed rather than emptied, so a test that sets no address starts as on a first
    // run.
    Prefs::remove(DoduzSetupScreen::ipKey);
    Loc::instance().setLang("en");
  }
  void TearDown() override { DoduzInstaller::arreterServeurAdb(); }

  // The caller owns the page, and dropping the pointer closes it, which one test does in the
  // middle of an install. The first look may still be running on return, so callers go through
  // idle() before they check results.
  std::unique_ptr<DoduzSetupScreen> open()
  {
    auto page = std::make_unique<DoduzSetupScreen>();
    page->resize(900, 1300);
    page->show();
    return page;
  }
};

// --- With the fake adb ---

class SetupPageFakeAdb : public SetupPage {
 protected:
  void SetUp() override
  {
    SetupPage::SetUp();
    // The stop command needs a rule of its own ahead of the closing ones, whose last pattern would
    // answer it with an error.
    fake.on({"kill-server", ""});
  }
  // Rules added last: anything else fails as adb would for an absent device.
  void closeScenario()
  {
    // Takes effect only where the test has not already given its own answer to "devices", as the
    // cable test does.
    fake.on({"devices", "List of devices attached\n"});
    fake.on({"connect .*", "failed to connect\n"});
    fake.on({"-s .* get-state", "", "error: device not found\n", 1});
    // Exit code 1 with a message on the error stream. This pattern matches everything, so a rule
    // added after it would never be reached.
    fake.on({".*", "", "error: device not found\n", 1});
  }
  // A fixture object is built for each test, so rules and recorded calls start empty.
  FakeAdb fake;
};

TEST_F(SetupPageFakeAdb, UsbScannerNoSweepNoPrewarmAddressLeftUnsaved)
{
  // A saved address is present on purpose: the cable must win over it, and the value must still be
  // there at the end.
  Prefs::setValue(DoduzSetupScreen::ipKey, "192.168.77.50");
  fake.on({"devices", "List of devices attached\n" + kUsb + "\tdevice usb:1-2\n"});
  // Installed and active, so the null pre-warmed client checked below is due to the cable and not
  // to a stopped agent.
  scanner(fake, kUsb, {true, true});
  closeScenario();
  auto page = open();
  ASSERT_TRUE(idle(*page));
  EXPECT_EQ(page->usbSerial(), kUsb);
  ASSERT_TRUE(page->status());
  EXPECT_TRUE(page->status()->value("reachable").toBool());
  EXPECT_TRUE(page->qsStatus().has_value());
  EXPECT_EQ(shown<QLabel>(*page, "usbText")->text(), trf("rv_usb_target", kUsb));
  // Nothing over the network: no sweep, no attach, no screen start.
  EXPECT_EQ(callsLike(fake, "connect .*"), 0);
  EXPECT_EQ(callsLike(fake, ".* push .*"), 0);
  EXPECT_FALSE(logHas(*page, tr("phone_detect_net")));
  EXPECT_EQ(page->prewarmed(), nullptr);
  // The remote control needs Wi-Fi.
  EXPECT_FALSE(shown<QPushButton>(*page, "openScreen")->isEnabled());
  bool usbNote = false;
  // Several labels can bear the name "note", some of them hidden, so all are examined and one
  // visible match is enough.
  for (QLabel* note : page->findChildren<QLabel*>("note"))
    usbNote |= note->isVisibleTo(page.get()) && note->text() == tr("rvs_rc_usb");
  EXPECT_TRUE(usbNote);

  // A typed address: the check still goes through the cable, nothing saved.
  auto* field = shown<QLineEdit>(*page, "ipField");
  field->setText("192.168.77.51");
  // Counted before the key press: "not busy" is already true at that moment, and only a higher
  // count proves that a new check ran.
  const int checks = callsLike(fake, "-s RAVEN001 shell test -f .*");
  QTest::keyClick(field, Qt::Key_Return);
  ASSERT_TRUE(waitFor([&] { return callsLike(fake, "-s RAVEN001 shell test -f .*") > checks && !page->busy(); }));
  // The address typed was .51; the preference must still hold .50, because the check that just
  // succeeded used the cable.
  EXPECT_EQ(Prefs::value(DoduzSetupScreen::ipKey).toString(), "192.168.77.50");
  EXPECT_EQ(callsLike(fake, "connect .*"), 0);
}

TEST_F(SetupPageFakeAdb, SavedAddressThatAnswersIsCheckedOnce)
{
  Prefs::setValue(DoduzSetupScreen::ipKey, kDoduz);
  scanner(fake, kDoduz, {true, false});
  closeScenario();
  auto page = open();
  ASSERT_TRUE(idle(*page));
  // One look at the cable, against two in the sweep test: the saved address answered, so no sweep
  // followed.
  EXPECT_EQ(callsLike(fake, "devices"), 1);
  EXPECT_FALSE(logHas(*page, tr("phone_detect_net")));
  EXPECT_EQ(verdict(*page), tr("rv_installed_inactive"));
  EXPECT_EQ(shown<QPushButton>(*page, "check")->text(), tr("rv_connect"));
  // Installed but stopped: nothing pre-warmed.
  EXPECT_EQ(callsLike(fake, ".* push .*"), 0);
}

TEST_F(SetupPageFakeAdb, SilentSavedAddressThenSweepTakesTheFirstFound)
{
  // Two scanners answer on the network; the saved address does not.
  QTcpServer first, second;
  // The fake adb only answers adb commands. These listeners are what makes port 5555 accept a
  // connection on the two addresses.
  ASSERT_TRUE(first.listen(QHostAddress(kDoduz), 5555));
  ASSERT_TRUE(second.listen(QHostAddress(kSecond), 5555));
  Prefs::setValue(DoduzSetupScreen::ipKey, kNobody);
  scanner(fake, kDoduz, {false, false});
  scanner(fake, kSecond, {false, false});
  closeScenario();
  auto page = open();
  ASSERT_TRUE(idle(*page));
  // The cable looked at twice: before the check, and again before the sweep.
  EXPECT_EQ(callsLike(fake, "devices"), 2);
  EXPECT_TRUE(logHas(*page, tr("phone_detect_net")));
  // Either scanner may be found first, so the test reads which one the page took and derives the
  // other from it.
  const QString chosen = shown<QLineEdit>(*page, "ipField")->text();
  ASSERT_TRUE(chosen == kDoduz || chosen == kSecond) << chosen.toStdString();
  const QString other = chosen == kDoduz ? kSecond : kDoduz;
  EXPECT_TRUE(page->lines().contains(trf("ri_found", chosen + ", " + other))) << page->lines().join('\n').toStdString();
  EXPECT_EQ(Prefs::value(DoduzSetupScreen::ipKey).toString(), chosen);
  EXPECT_EQ(verdict(*page), tr("rv_compatible_ready"));

  // Nobody at all: the sweep's lines, then the page's own.
  first.close();
  second.close();
  Prefs::setValue(DoduzSetupScreen::ipKey, QString());
  auto alone = open();
  ASSERT_TRUE(idle(*alone));
  EXPECT_EQ(alone->lines().back(), tr("rv_scan_none"));
  EXPECT_FALSE(alone->status());
}

TEST_F(SetupPageFakeAdb, BusyDisablesEveryActionButTheCloudSwitch)
{
  Prefs::setValue(DoduzSetupScreen::ipKey, kDoduz);
  scanner(fake, kDoduz, {true, true});
  // A restart that takes its time.
  fake.on({"-s " + re(kDoduz) + ":5555 shell echo .*", "GO\n", "", 0, 2500});
  closeScenario();
  auto page = open();
  ASSERT_TRUE(idle(*page));
  ASSERT_TRUE(waitFor([&] { return shown<QPushButton>(*page, "reboot") != nullptr; }));
  // The restart command is answered after 2500 ms, and all the checks on the busy page have to fit
  // within that time.
  click(*page, "reboot");
  ASSERT_TRUE(page->busy());
  // The busy flag is set by the click itself, but the buttons may be redrawn later, hence the
  // polling for a disabled one.
  ASSERT_TRUE(waitFor([&] {
    QPushButton* b = shown<QPushButton>(*page, "reboot");
    return b && !b->isEnabled();
  }));
  for (const char* name : {"scan", "check", "install", "uninstall", "openScreen", "reboot", "poweroff", "report", "installQs"}) {
    SCOPED_TRACE(name);
    QPushButton* b = shown<QPushButton>(*page, name);
    ASSERT_TRUE(b);
    EXPECT_FALSE(b->isEnabled());
  }
  EXPECT_FALSE(shown<QLineEdit>(*page, "ipField")->isEnabled());
  EXPECT_TRUE(shown<QWidget>(*page, "spinner"));
  // The switch has a busy state of its own, cloudBusy(), and must stay usable while the page is
  // occupied with something else.
  QCheckBox* cloud = shown<QCheckBox>(*page, "cloudSwitch");
  ASSERT_TRUE(cloud);
  EXPECT_TRUE(cloud->isEnabled());
  saveScreenshot(page.get(), "doduz_setup_busy");
  ASSERT_TRUE(idle(*page));
  EXPECT_TRUE(shown<QPushButton>(*page, "reboot")->isEnabled());
  EXPECT_EQ(page->lines().back(), tr("qs_rebooting"));
}

TEST_F(SetupPageFakeAdb, ErrorsOfActionsAndOfTheSweep)
{
  QTemporaryDir empty;
  // Kept so that the second half can go back to the fake adb; until then any attempt to run adb
  // ends in an error.
  const QString root = DoduzInstaller::assetRoot();
  DoduzInstaller::setAssetRoot(empty.path());  // no adb to run
  auto page = open();
  ASSERT_TRUE(idle(*page));
  // Logged in French whatever the language, so it is compared literally. The prefix in front tells
  // the two paths apart: "Erreur : " for a check, "Erreur scan : " for a sweep.
  const QString why = "programme adb absent des ressources";
  shown<QLineEdit>(*page, "ipField")->setText(kDoduz);
  click(*page, "check");
  ASSERT_TRUE(idle(*page));
  EXPECT_EQ(page->lines().back(), "Erreur : " + why);
  click(*page, "scan");
  ASSERT_TRUE(idle(*page));
  EXPECT_EQ(page->lines().back(), "Erreur scan : " + why);
  DoduzInstaller::setAssetRoot(root);

  // No address and no cable: the page asks for one, busy untouched.
  page.reset();
  closeScenario();
  // An address was typed in the first half, so the preference is emptied before the next page
  // reads it.
  Prefs::setValue(DoduzSetupScreen::ipKey, QString());
  auto bare = open();
  ASSERT_TRUE(idle(*bare));
  click(*bare, "check");
  // No wait after the click: with no target the page answers at once and starts no operation.
  EXPECT_EQ(bare->lines().back(), tr("rv_no_ip"));
  EXPECT_FALSE(bare->busy());
}

TEST_F(SetupPageFakeAdb, ScanningProgramInstallAsksAndOffersARestart)
{
  // The fake adb's asset folder gets the scanning program's package.
  quarlis::testing::writeBytes(fake.assetRoot() + "/doduz_qs/quarlis-doduz.tar.gz", "package");
  quarlis::testing::writeBytes(fake.assetRoot() + "/doduz_qs/VERSION", "2.0.0\n");
  Prefs::setValue(DoduzSetupScreen::ipKey, kDoduz);
  scanner(fake, kDoduz, {true, true});
  const QString serial = re(kDoduz + ":5555");
  // Must precede the general push rule below, which refuses every other file; in the opposite
  // order the package itself would be refused.
  fake.on({"-s " + serial + " push .*/quarlis-doduz\\.tar\\.gz /tmp/quarlis-doduz\\.tar\\.gz", ""});
  fake.on({"-s " + serial + " push .*", "", "refused\n", 1});  // the screen's password: no pre-warm
  // The outcome is read from the RC= line in the output, since the adb call itself succeeds here
  // and also in the failing install further down, which prints RC=2.
  fake.on({"-s " + serial + " shell cd /tmp && rm -rf qs_inst.*", "Quarlis installé\nRC=0\n"});
  fake.on({"-s " + serial + " shell echo .*", "GO\n"});
  closeScenario();
  auto page = open();
  ASSERT_TRUE(idle(*page));
  ASSERT_TRUE(waitFor([&] { return shown<QPushButton>(*page, "installQs") != nullptr; }));
  struct Case {
    bool install;
    bool reboot;
    const char* logged;  // none: no offer
  };
  // Run in turn on one page: declined, installed without a restart, installed with one. In all
  // that makes two installs and one restart.
  const Case cases[] = {{false, false, nullptr}, {true, false, "non"}, {true, true, "oui"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged ? c.logged : "declined");
    const int installs = callsLike(fake, ".* shell cd /tmp && rm -rf qs_inst.*");
    const int restarts = callsLike(fake, ".* shell echo .*");
    click(*page, "installQs");
    answer(c.install, tr("qs_confirm"));
    if (c.install) {
      // The second dialog comes only once the install has succeeded, so answer() also waits out
      // the install.
      answer(c.reboot, tr("qs_reboot_now"));
      ASSERT_TRUE(idle(*page));
      EXPECT_EQ(page->lines().contains(QString("popup redémarrage : ") + c.logged), true);
      if (c.reboot) {
        EXPECT_EQ(page->lines().back(), tr("qs_rebooting"));
      }
    } else {
      // A refusal leaves no event to wait for, so a fixed delay gives a wrongly started install
      // time to show itself.
      QTest::qWait(200);
      EXPECT_FALSE(page->busy());
    }
    EXPECT_EQ(callsLike(fake, ".* shell cd /tmp && rm -rf qs_inst.*"), installs + (c.install ? 1 : 0));
    EXPECT_EQ(callsLike(fake, ".* shell echo .*"), restarts + (c.reboot ? 1 : 0));
  }

  // A failed install offers no restart.
  fake.clearRules();
  fake.on({"kill-server", ""});
  scanner(fake, kDoduz, {true, true});
  fake.on({"-s " + serial + " push .*/quarlis-doduz\\.tar\\.gz /tmp/quarlis-doduz\\.tar\\.gz", ""});
  fake.on({"-s " + serial + " shell cd /tmp && rm -rf qs_inst.*", "tar: error\nRC=2\n"});
  closeScenario();
  click(*page, "installQs");
  answer(true, tr("qs_confirm"));
  ASSERT_TRUE(idle(*page));
  QTest::qWait(200);
  EXPECT_EQ(quarlis::testing::topLevel<ConfirmDialog>(), nullptr);
  EXPECT_TRUE(page->lines().contains(tr("qs_install_failed")));
  // The log builds up over the life of the page: one "non" and one "oui" from before, and no third
  // line from the failed install.
  EXPECT_EQ(page->lines().filter("popup redémarrage").size(), 2);  // the two earlier offers only
}

TEST_F(SetupPageFakeAdb, PowerAsksOnlyToShutDownAndSaysWhenAScanRuns)
{
  Prefs::setValue(DoduzSetupScreen::ipKey, kDoduz);
  scanner(fake, kDoduz, {false, false});
  const QString serial = re(kDoduz + ":5555");
  // Both actions go out as a shell command starting with echo, so the rules tell them apart by the
  // systemctl verb inside. The reply decides what follows: GO for a restart under way, SCAN for a
  // scanner that is recording.
  fake.on({"-s " + serial + " shell echo .*systemctl reboot.*", "GO\n"});
  fake.on({"-s " + serial + " shell echo .*systemctl poweroff.*", "SCAN\n"});
  closeScenario();
  auto page = open();
  ASSERT_TRUE(idle(*page));

  // Restart: no question.
  click(*page, "reboot");
  ASSERT_TRUE(idle(*page));
  EXPECT_EQ(quarlis::testing::topLevel<ConfirmDialog>(), nullptr);
  EXPECT_EQ(callsLike(fake, ".*systemctl reboot.*"), 1);
  // Shut down: asked; "no" sends nothing.
  click(*page, "poweroff");
  answer(false, tr("qs_poweroff_confirm"));
  EXPECT_EQ(callsLike(fake, ".*systemctl poweroff.*"), 0);
  // "yes" while the scanner records: the snack bar.
  click(*page, "poweroff");
  answer(true, tr("qs_poweroff_confirm"));
  ASSERT_TRUE(idle(*page));
  // The command is sent even while the scanner records; it is the scanner's SCAN reply that leads
  // to the message.
  EXPECT_EQ(callsLike(fake, ".*systemctl poweroff.*"), 1);
  ASSERT_TRUE(SnackBar::current(page.get()));
  EXPECT_EQ(SnackBar::current(page.get())->text(), tr("qs_power_scan"));
}

TEST_F(SetupPageFakeAdb, ReportSnackBars)
{
  FakeCloud& cloud = quarlis::testing::sharedFakeCloud();
  Prefs::setValue(DoduzSetupScreen::ipKey, kDoduz);
  // The architecture makes this scanner incompatible: armv7l in place of the default aarch64.
  scanner(fake, kDoduz, {true, false, "1.2.0", "armv7l"});
  closeScenario();
  auto page = open();
  ASSERT_TRUE(idle(*page));
  // An incompatible scanner's profile asks for support of its model.
  EXPECT_EQ(shown<QPushButton>(*page, "report")->text(), tr("rv_send_report_incompat"));
  struct Case {
    FakeCloud::Reply reply;
    const char* snack;
  };
  const Case cases[] = {{FakeCloud::json({{"ok", true}}), "rv_report_sent"},
                        {FakeCloud::raw(500, "down"), "rv_report_failed"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.snack);
    cloud.publish("/version/doduz-report.php", c.reply);
    click(*page, "report");
    // Checked with no wait after the click, so the busy state, the log line and the snack bar must
    // all be set before the collecting begins.
    EXPECT_TRUE(page->busy());
    EXPECT_EQ(page->lines().back(), tr("rv_report_collecting"));
    EXPECT_EQ(SnackBar::current(page.get())->text(), tr("rv_report_collecting"));
    ASSERT_TRUE(idle(*page, 120000));
    ASSERT_TRUE(SnackBar::current(page.get()));
    EXPECT_EQ(SnackBar::current(page.get())->text(), tr(c.snack));
  }
  // The fake service is shared between tests, so the reply published here is taken back.
  cloud.withdraw("/version/doduz-report.php");
}

// --- With Debian's adb and a fake scanner ---

// A fake agent on this side's loopback, where the fake scanner's forwards
// of tcp:8088 lead; and a watch on the scanner's own address, which no
// request may reach.
class FakeAgent : public QObject {
 public:
  // The head holds the request line and the headers without the blank line that ends them; the
  // body is what follows it.
  struct Request {
    QByteArray head, body;
    QByteArray header(const QByteArray& name) const
    {
      // Names are compared in lower case and the value is trimmed, which also drops the carriage
      // return: "Content-Length: 12" gives "12". An absent header and an empty one both give an
      // empty result, hence hasHeader().
      for (const QByteArray& line : head.split('\n'))
        if (line.toLower().startsWith(name.toLower() + ':'))
          return line.mid(name.size() + 1).trimmed();
      return {};
    }
    bool hasHeader(const QByteArray& name) const
    {
      for (const QByteArray& line : head.split('\n'))
        if (line.toLower().startsWith(name.toLower() + ':'))
          return true;
      return false;
    }
  };
  FakeAgent()
  {
    // EXPECT rather than ASSERT, because a constructor cannot use the fatal form, which returns
    // from the function.
    EXPECT_TRUE(m_server.listen(QHostAddress::LocalHost, 8088));
    // Same port on the scanner's own address: a connection counted here means that a request went
    // straight over the network and not through adb's forward.
    EXPECT_TRUE(m_outside.listen(QHostAddress(kDoduz), 8088));
    connect(&m_outside, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* s = m_outside.nextPendingConnection()) {
        ++outsideConnections;
        s->close();
      }
    });
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* s = m_server.nextPendingConnection()) {
        // A request can arrive in several pieces, so the bytes are gathered per connection; the
        // callback shares ownership and keeps them as long as it exists.
        auto buffer = std::make_shared<QByteArray>();
        connect(s, &QTcpSocket::readyRead, s, [this, s, buffer] {
          *buffer += s->readAll();
          const qsizetype end = buffer->indexOf("\r\n\r\n");
          if (end < 0)
            return;
          Request r{buffer->left(end), buffer->mid(end + 4)};
          // A request without this header gives 0, so a GET is complete as soon as its headers are
          // in.
          const qint64 length = r.header("content-length").toLongLong();
          if (r.body.size() < length)
            return;
          // Recorded before the silent check, so a request left unanswered still counts.
          requests.push_back(r);
          // The second word of the request line: "GET /api/cloud/status HTTP/1.1" gives
          // "/api/cloud/status".
          const QByteArray path = r.head.split(' ').value(1);
          if (silent)
            return;
          const QByteArray body = path.startsWith("/api/cloud/status") ? statusBody : configBody;
          s->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) +
                   "\r\nConnection: close\r\n\r\n" + body);
          // Closes only after the pending bytes are written, so the reply is not cut short.
          s->disconnectFromHost();
        });
      }
    });
  }
  std::vector<Request> requests;
  QByteArray configBody = R"({"ok":true})";
  QByteArray statusBody = R"({"enabled":false})";
  // When true the connection is left open with no reply, which forces the client into its
  // time-out.
  bool silent = false;
  int outsideConnections = 0;

 private:
  QTcpServer m_server, m_outside;
};

class SetupPageDevice : public SetupPage {
 protected:
  void SetUp() override
  {
    SetupPage::SetUp();
    // A fatal failure here keeps the test body from running, so no test goes on without its
    // scanner.
    ASSERT_TRUE(device.start(kDoduz));
    Prefs::setValue(DoduzSetupScreen::ipKey, kDoduz);
  }
  // The agent as install.sh leaves it, running.
  void agentInstalled()
  {
    device.write("/opt/doduz-control-agent/doduz_control_agent.py", "# agent\n");
    device.write("/opt/doduz-control-agent/VERSION", "1.0.0\n");
    device.answer("systemctl", "is-active doduz-control-agent.service", "active\n");
  }
  FakeDevice device;
};

// Every text the page's widgets hold.
QStringList textsOf(QWidget& page)
{
  QStringList texts;
  // Hidden labels and buttons are included on purpose: the token must not sit in a widget that is
  // merely out of view.
  for (QLabel* l : page.findChildren<QLabel*>())
    texts << l->text();
  for (QPushButton* b : page.findChildren<QPushButton*>())
    texts << b->text();
  return texts;
}

TEST_F(SetupPageDevice, InstallShowsTheTokenMaskedAndRemovalTheShortStatus)
{
  // Created before the page, so that the status request made after the install finds someone
  // listening at the end of the forward.
  FakeAgent agent;
  auto page = open();
  ASSERT_TRUE(idle(*page));
  EXPECT_EQ(verdict(*page), tr("rv_compatible_ready"));
  click(*page, "install");
  ASSERT_TRUE(idle(*page, 120000));
  // Read from the fake scanner's own file, which makes the comparison independent of what the page
  // says.
  const QString token = QString::fromLatin1(quarlis::testing::fileBytes(device.hostPath("/opt/doduz-control-agent/token")));
  ASSERT_EQ(token.size(), 48);
  ASSERT_TRUE(page->hasAgentToken());
  // The token line shows a mask; its button copies the token itself.
  auto* line = shown<QLabel>(*page, "tokenLine");
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->text().startsWith("Token : "));
  click(*page, "copyToken");
  EXPECT_EQ(QApplication::clipboard()->text(), token);
  EXPECT_EQ(SnackBar::current(page.get())->text(), tr("rv_token_copied"));
  QApplication::clipboard()->clear();
  // Nowhere else: the widgets, the log, the preferences, the screenshots.
  const QString shot = saveScreenshot(page.get(), "doduz_setup_token");
  for (const QString& text : textsOf(*page) + page->lines())
    EXPECT_FALSE(text.contains(token)) << text.toStdString();
  // Pending preferences are written to disk first, otherwise the search through the files could
  // miss them.
  Prefs::sync();
  for (QDirIterator it(quarlis::testing::sandboxFolder(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories); it.hasNext();) {
    const QString file = it.next();
    // Text drawn in a picture cannot be found as bytes, so images are passed over; widget texts
    // were compared above. Paths containing doduz_adb are left out as well.
    if (file.endsWith(".png") || file.contains("doduz_adb"))
      continue;
    EXPECT_FALSE(quarlis::testing::fileBytes(file).contains(token.toLatin1())) << file.toStdString();
  }
  EXPECT_FALSE(quarlis::testing::fileBytes(shot).isEmpty());
  // The cloud state read after the install, with the token as bearer, through the forward.
  ASSERT_TRUE(waitFor([&] { return page->cloudEnabled().has_value(); }, 20000));
  EXPECT_EQ(page->cloudEnabled(), false);
  ASSERT_EQ(agent.requests.size(), 1u);
  EXPECT_TRUE(agent.requests[0].head.startsWith("GET /api/cloud/status "));
  EXPECT_EQ(agent.requests[0].header("authorization"), "Bearer " + token.toLatin1());

  // Removal: the short status, no token line, no scanning-program row, no footer.
  click(*page, "uninstall");
  ASSERT_TRUE(idle(*page, 60000));
  EXPECT_EQ(verdict(*page), tr("rv_compatible_ready"));
  EXPECT_FALSE(shown<QLabel>(*page, "tokenLine"));
  EXPECT_FALSE(shown<QWidget>(*page, "row_qs"));
  EXPECT_FALSE(shown<QWidget>(*page, "footer"));
  EXPECT_FALSE(shown<QLabel>(*page, "details"));
  // An absent key yields an invalid QVariant, which shows that the short status leaves the field
  // out rather than setting it to false.
  EXPECT_EQ(page->status()->value("isDoduz"), QVariant());
  EXPECT_EQ(agent.outsideConnections, 0);
}

TEST_F(SetupPageDevice, ClosingMidOperationStopsTheServerAndDropsLines)
{
  auto page = open();
  ASSERT_TRUE(idle(*page));
  click(*page, "install");
  ASSERT_TRUE(page->busy());
  const qsizetype before = page->lines().size();
  // Shows that the install had already logged something, so the page really is closed in
  // mid-operation.
  EXPECT_GT(before, 0);
  page.reset();
  // The private server goes at once; nothing of the running install lands anywhere.
  EXPECT_TRUE(waitFor([] {
    // Polls until nothing accepts a connection on the server's port, each attempt limited to 200
    // ms.
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, DoduzInstaller::adbServerPort);
    return !s.waitForConnected(200);
  }, 20000));
  // Leaves the event loop running so that a late step of the install would strike the destroyed
  // page during this test.
  QTest::qWait(500);
}

// The body's keys in their order, as Python's json reads them.
QString keyOrder(const QByteArray& body)
{
  // The hook receives the pairs in the order written and returns them as a list, so the order
  // survives. QJsonObject would sort the keys and hide it.
  const auto run = quarlis::testing::runPython(
      "import json, sys\nprint(','.join(k for k, _ in json.loads(sys.argv[1], object_pairs_hook=lambda p: p)))\n",
      {body.toStdString()}, "python3");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  return QString::fromStdString(run.out).trimmed();
}

TEST_F(SetupPageDevice, CloudSwitch)
{
  FakeCloud& cloud = quarlis::testing::sharedFakeCloud();
  agentInstalled();
  FakeAgent agent;
  // Awaited before the page opens, so that the first flip meets the logged-out case whatever an
  // earlier test left behind.
  awaitFuture(DidazEvidi::logout());
  auto page = open();
  ASSERT_TRUE(idle(*page));
  QCheckBox* toggle = shown<QCheckBox>(*page, "cloudSwitch");
  ASSERT_TRUE(toggle);
  EXPECT_FALSE(toggle->isChecked());
  EXPECT_EQ(shown<QLabel>(*page, "cloudSubtitle")->text(), tr("rvcloud_sub_unknown"));

  // The switch flipped, and the cloud line it led to (the pre-warm of the
  // screen logs beside it).
  auto isCloudLine = [](const QString& line) {
    // Only the start of a line is compared, because some messages go on with a reason after " : ".
    for (const QString& head : {kWarn + tr("rvcloud_need_login"), kWarn + tr("rvcloud_fail"), kWarn + "agent : ",
                                QString("\u2705 ") + tr("rvcloud_on_ok"), tr("rvcloud_off_ok")})
      if (line.startsWith(head))
        return true;
    return false;
  };
  auto flip = [&]() -> QString {
    // The search starts at this index, so a line left by an earlier flip is not taken for the new
    // one: with 12 lines before the click, it begins at index 12.
    const qsizetype lines = page->lines().size();
    QCheckBox* box = shown<QCheckBox>(*page, "cloudSwitch");
    EXPECT_TRUE(box && box->isEnabled());
    if (!box)
      return {};
    // Clicks near the left edge at mid-height, where the box is drawn; the centre of a wide check
    // box can lie outside the part that reacts.
    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(2, box->height() / 2));
    QString found;
    EXPECT_TRUE(waitFor([&] {
      for (qsizetype i = lines; i < page->lines().size() && found.isEmpty(); ++i)
        if (isCloudLine(page->lines()[i]))
          found = page->lines()[i];
      // Both are needed: the switch can be idle before its line is seen, and the line can be
      // logged before the operation ends.
      return !page->cloudBusy() && !found.isEmpty();
    }, 30000));
    return found;
  };

  // Logged out: one warning, no request anywhere.
  EXPECT_EQ(flip(), kWarn + tr("rvcloud_need_login"));
  EXPECT_TRUE(agent.requests.empty());
  EXPECT_TRUE(cloud.requests("dezazivud_token").empty());
  EXPECT_FALSE(shown<QCheckBox>(*page, "cloudSwitch")->isChecked());

  awaitFuture(DidazEvidi::setToken(cloud.account.token));
  // No link token from the service.
  cloud.script("dezazivud_token", FakeCloud::json({{"token", ""}}));
  EXPECT_EQ(flip(), kWarn + tr("rvcloud_fail") + " : jeton de liaison indisponible");
  EXPECT_TRUE(agent.requests.empty());

  // The agent refuses; no installation from this page: no Authorization.
  cloud.script("dezazivud_token", FakeCloud::json({{"token", "link-5c1e"}}));
  agent.configBody = R"({"ok":false,"error":"jeton refusé"})";
  EXPECT_EQ(flip(), kWarn + "agent : jeton refusé");
  ASSERT_EQ(agent.requests.size(), 1u);
  const FakeAgent::Request on = agent.requests[0];
  EXPECT_TRUE(on.head.startsWith("POST /api/cloud/config "));
  EXPECT_FALSE(on.hasHeader("authorization"));
  EXPECT_EQ(on.header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(on.header("content-length").toLongLong(), on.body.size());
  EXPECT_EQ(keyOrder(on.body), "server,token,enabled");
  EXPECT_EQ(on.body, DoduzCloudLink::configBody(DoduzCloudLink::serverRoot(), "link-5c1e", true));
  EXPECT_EQ(DoduzCloudLink::serverRoot(), "https://127.0.0.1:" + QString::number(cloud.root().port()));
  // One request from the flip that got an empty token and one from this flip; the logged-out flip
  // made none.
  ASSERT_EQ(cloud.requests("dezazivud_token").size(), 2u);
  EXPECT_EQ(cloud.requests("dezazivud_token").back().token(), cloud.account.token.toUtf8());
  EXPECT_FALSE(page->cloudEnabled().has_value());

  // Accepted: on, then off with an empty token.
  cloud.script("dezazivud_token", FakeCloud::json({{"token", "link-5c1e"}}));
  agent.configBody = R"({"ok":true})";
  EXPECT_EQ(flip(), QString("\u2705 ") + tr("rvcloud_on_ok"));
  EXPECT_EQ(page->cloudEnabled(), true);
  ASSERT_TRUE(waitFor([&] {
    QCheckBox* box = shown<QCheckBox>(*page, "cloudSwitch");
    return box && box->isChecked();
  }));
  EXPECT_EQ(shown<QLabel>(*page, "cloudSubtitle")->text(), tr("rvcloud_sub"));
  // No token reply is scripted for switching off, because that path asks the service for none; the
  // count below therefore stays at 2 + 1 = 3.
  EXPECT_EQ(flip(), tr("rvcloud_off_ok"));
  EXPECT_EQ(page->cloudEnabled(), false);
  EXPECT_EQ(keyOrder(agent.requests.back().body), "server,token,enabled");
  EXPECT_EQ(agent.requests.back().body, DoduzCloudLink::configBody(DoduzCloudLink::serverRoot(), "", false));
  EXPECT_EQ(cloud.requests("dezazivud_token").size(), 3u);

  // A silent agent: the time-out, the switch as it was.
  agent.silent = true;
  cloud.script("dezazivud_token", FakeCloud::json({{"token", "link-5c1e"}}));
  EXPECT_EQ(flip(), kWarn + tr("rvcloud_fail") + " : délai d'attente dépassé");
  // The last accepted state was off, and a time-out must not change it.
  EXPECT_EQ(page->cloudEnabled(), false);
  // Every forward was removed again; the scanner's own port never reached.
  EXPECT_TRUE(waitFor([&] { return awaitFuture(page->installer()._adb({"forward", "--list"}, true)).out.trimmed().isEmpty(); }));
  EXPECT_EQ(agent.outsideConnections, 0);
  // The login outlives the page, so it is undone for the tests that follow.
  awaitFuture(DidazEvidi::logout());
}

// --- Screenshots of the page's states in three languages ---

TEST_F(SetupPageDevice, Screenshots)
{
  // The arrange step runs after the scanner has started and before the page opens, so the first
  // look already meets the arranged state.
  struct State {
    const char* name;
    std::function<void()> arrange;
  };
  const State states[] = {
      {"unreachable", [&] { device.stop(); }},
      {"incompatible", [&] { device.answer("uname", "-m", "armv7l\n"); }},
      {"ready", [] {}},
      {"running", [&] {
         agentInstalled();
         device.write("/home/firefly/calibration/calib.json", R"({"device":{"model":"DIZ7","SN":"DIZ7A0001"}})");
       }},
  };
  for (const char* lang : {"en", "fr", "de"}) {
    Loc::instance().setLang(lang);
    {
      auto page = open();
      // Taken before idle(), while the first look has not yet filled in the status; the wait comes
      // afterwards so that the page is not closed in the middle of it.
      saveScreenshot(page.get(), QString("doduz_setup_nostatus_%1").arg(lang));
      ASSERT_TRUE(idle(*page));
    }
    for (const State& s : states) {
      SCOPED_TRACE(std::string(s.name) + " " + lang);
      // Stop, reset, start, in that order: files and answers planted by the previous state must
      // not show in the next picture, and the first state leaves the scanner stopped.
      device.stop();
      device.reset();
      ASSERT_TRUE(device.start(kDoduz));
      s.arrange();
      auto page = open();
      ASSERT_TRUE(idle(*page));
      // Holds for the unreachable scanner too: a failed check still yields a status to draw,
      // whereas a page that has checked nothing has none.
      ASSERT_TRUE(page->status());
      saveScreenshot(page.get(), QString("doduz_setup_%1_%2").arg(s.name, lang));
    }
  }
  Loc::instance().setLang("en");
}

}  // namespace
}  // namespace quarlis::app
