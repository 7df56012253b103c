// Installing and removing the agent and the scanning program: the payload
// and output rules as tables, removals against a fake adb (tier 1), then
// Debian's real adb and the application's own payload against a fake
// scanner in a network namespace of the test's own (tier 2), with the fake
// service publishing packages and taking the install ping.
#include "app/common/digest.h"
#include "app/core/app_info.h"
#include "app/core/consent_manager.h"
#include "app/core/loc.h"
#include "app/core/prefs.h"
#include "app/scanner/doduz_installer.h"
#include "testing/fakeadb/fake_adb.h"
#include "testing/fakeadb/fake_device.h"
#include "testing/fakeadb/logged_installer.h"
#include "testing/fakeadb/payload_assets.h"
#include "testing/fakecloud/fake_cloud.h"
#include "testing/peers.h"
#include "testing/qt/widget_test.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

#include <ostream>

// These tests drive DoduzInstaller, mostly through a LoggedInstaller, and judge each run by its
// return value, the log shown to the user and what the fake scanner holds afterwards. The first
// ones check fixed tables of the payload and output rules without any device, and the removal test
// feeds scripted adb replies. The DoduzSetup tests share one pattern: change the copied assets or
// the published manifests, run the installer, then read the scanner's files, its recorded pushes
// and its stub calls. The fake cloud, the manifests kept in memory, the download cache and the
// preferences outlive a single run, so they must be reset before a case that depends on them.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace quarlis::app {
namespace {

using l10n::tr;
using l10n::trf;
using quarlis::testing::awaitFuture;
using quarlis::testing::FakeAdb;
using quarlis::testing::FakeCloud;
using quarlis::testing::FakeDevice;
using quarlis::testing::fileBytes;
using quarlis::testing::LoggedInstaller;
using quarlis::testing::PayloadAssets;
using quarlis::testing::writeBytes;

// The fake device is started under this value and the installer is given the same one, so both
// ends must keep using the constant.
const QString kDoduz = QStringLiteral("192.168.77.37");

// A gzip-compressed tar of `folder`'s entries `members`, made by GNU tar.
QByteArray tarOf(const QString& folder, const QStringList& members)
{
  // The folder is deleted when the function returns, so the archive is read into memory before
  // that.
  QTemporaryDir out;
  std::vector<std::string> argv{"tar", "czf", out.filePath("p.tar.gz").toStdString(), "-C", folder.toStdString()};
  for (const QString& m : members)
    argv.push_back(m.toStdString());
  const auto run = quarlis::testing::runPeer(argv, "tar");
  // EXPECT rather than ASSERT: gtest's fatal checks return without a value and so do not compile
  // in a function that returns bytes.
  EXPECT_EQ(run.exitCode, 0) << run.err;
  return fileBytes(out.filePath("p.tar.gz"));
}

// The staging paths of the payload's files, in their order.
QStringList staged(qsizetype count = 22)
{
  // The order counts, because tests compare this list with the recorded pushes as a whole. A
  // smaller count gives the pushes of an install that stopped early: staged(21) leaves out just
  // the last name. The count must not exceed the number of payload names.
  QStringList paths;
  for (const QString& name : DoduzInstaller::payloadNames().first(count))
    paths << "/tmp/doduz-agent-install/" + name;
  return paths;
}

// Matches by substring, so a caller can look for part of a line. An empty text would match any
// line and prove nothing.
bool logHolds(const QStringList& log, const QString& text)
{
  for (const QString& line : log)
    if (line.contains(text))
      return true;
  return false;
}

TEST(DoduzPayload, TextFilesAndCarriageReturns)
{
  // The payload's own column, in its order, then names beyond it.
  const bool text[] = {true, true, true,  true,  true,  true,  true, true,  true, true, false,
                       false, false, true, true, false, false, false, true, false, true, false};
  // Fatal, because the loop below indexes both the name list and the 22 entries of the column. A
  // name added to the payload must get its own entry, at the same position.
  ASSERT_EQ(DoduzInstaller::payloadNames().size(), 22);
  for (int i = 0; i < 22; ++i) {
    SCOPED_TRACE(DoduzInstaller::payloadNames()[i].toStdString());
    EXPECT_EQ(DoduzInstaller::_isTextPayload(DoduzInstaller::payloadNames()[i]), text[i]);
  }
  struct NameCase {
    const char* name;
    bool text;
  };
  // The ending decides, not a match somewhere in the name: "tool.sh.so" holds ".sh" but counts as
  // binary, while "x4/camreel.sh" is text in spite of its folder.
  const NameCase names[] = {{"lib/x.so", false}, {"tool.sh.so", false}, {"a/x11vnc", false},
                            {"x4/camreel.sh", true}, {"camsnap", false}, {"VERSION.txt", false}};
  for (const NameCase& c : names) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DoduzInstaller::_isTextPayload(c.name), c.text);
  }

  struct CrCase {
    const char* name;
    QByteArray in, out;
  };
  // A CR goes only when an LF follows it directly. "a\r\r\nb" loses one of its two CRs and becomes
  // "a\r\nb", so a second pass over the result would change it again. The binary row gives its
  // lengths, 5 and 4, because its first byte is NUL and would end a plain literal.
  const CrCase crs[] = {
      {"line ends", "a\r\nb\r\n", "a\nb\n"},
      {"a lone CR inside a line stays", "a\rb\n", "a\rb\n"},
      {"a CR last stays", "a\r", "a\r"},
      {"CR CR LF keeps the first", "a\r\r\nb", "a\r\nb"},
      {"empty", "", ""},
      {"binary around", QByteArray("\0\r\n\xff\r", 5), QByteArray("\0\n\xff\r", 4)},
  };
  for (const CrCase& c : crs) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DoduzInstaller::_stripCr(c.in), c.out);
  }
}

TEST(DoduzPayload, InstallerOutput)
{
  struct Case {
    const char* name;
    QString out;
    bool ok;
    std::optional<QString> token;
  };
  // The marker and the token are read independently: a token can be found although ok is false, so
  // a caller has to check both. A blank token yields an empty string, which is not the same as
  // nullopt for no token line. Spaces and a CR around the value are trimmed, but the line itself
  // must begin with TOKEN.
  const Case cases[] = {
      {"two tokens: the last", "TOKEN:first\nINSTALL_OK\nTOKEN: second \n", true, "second"},
      {"no token", "copie…\nINSTALL_OK\n", true, std::nullopt},
      {"a token without the marker", "TOKEN:abc\nerreur\n", false, std::nullopt},
      {"a blank token", "INSTALL_OK\nTOKEN:   \n", true, ""},
      {"line ends CR LF", "INSTALL_OK\r\nTOKEN:t0k\r\n", true, "t0k"},
      {"an indented line is no token", "INSTALL_OK\n  TOKEN:x\n", true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const InstallOutput r = InstallOutput::parse(c.out);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.token, c.token);
  }

  struct QsCase {
    const char* name;
    QString out;
    const char* word;
    bool ok;
  };
  // Success takes both the word and a final status of 0. In "installé\nRC=0\nRC=1\n" the last RC
  // line wins, so a script that prints RC=0 itself cannot hide the failure of the command.
  const QsCase qs[] = {
      {"installed", "Quarlis 1.0 installé\nRC=0\n", "installé", true},
      {"the word, status 2", "Quarlis installé\nRC=2\n", "installé", false},
      {"status 0, silent", "RC=0\n", "installé", false},
      {"a script's own RC=0 before the command's", "installé\nRC=0\nRC=1\n", "installé", false},
      {"CR LF", "Quarlis désinstallé\r\nRC=0\r\n", "désinstallé", true},
      {"removal of nothing", "RC=1\n", "désinstallé", false},
  };
  for (const QsCase& c : qs) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DoduzInstaller::qsOutputOk(c.out, QString::fromUtf8(c.word)), c.ok);
  }
}

// Removals read UNINSTALL_OK; a script that could not be sent is not run.
TEST(DoduzUninstall, JudgedByTheMarker)
{
  struct Case {
    const char* name;
    int pushCode;
    QString out;
    bool ok;
    QString last;
    bool ran;
  };
  // The row with the failed push still has UNINSTALL_OK ready as the script's reply. If the script
  // were run after all, the removal would succeed, so the expected false shows that it was not.
  const Case cases[] = {
      {"marker", 0, "Agent désinstallé\nUNINSTALL_OK\n", true, tr("ri_uninstalled"), true},
      {"silent script", 0, "", false, tr("ri_uninstall_partial"), true},
      {"push failed", 1, "UNINSTALL_OK\n", false, tr("ri_uninstall_partial"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAdb fake;
    fake.on({"-s RAVEN001 get-state", "device\n"});
    fake.on({"-s RAVEN001 shell mkdir -p /tmp/doduz-agent-install/x4", ""});
    // The local path is a pattern because it varies from one machine to another. The same error
    // text accompanies exit code 0 in the first two rows, which must still go on to run the
    // script: the code decides, not the text.
    fake.on({"-s RAVEN001 push .*/uninstall.sh /tmp/doduz-agent-install/uninstall.sh", "", "adb: error: failed\n",
             c.pushCode});
    fake.on({"-s RAVEN001 shell bash /tmp/doduz-agent-install/uninstall.sh", c.out});
    LoggedInstaller installer;
    EXPECT_EQ(awaitFuture(installer.uninstall("RAVEN001")), c.ok);
    EXPECT_EQ(installer.log.back(), c.last);
    bool ran = false;
    // The search includes "bash " since the push names the same script path and would otherwise
    // count as a run.
    for (const FakeAdb::Call& call : fake.calls())
      ran = ran || call.args.join(' ').contains("bash /tmp/doduz-agent-install/uninstall.sh");
    EXPECT_EQ(ran, c.ran);
    EXPECT_EQ(logHolds(installer.log, tr("ri_uninstalling")), c.ran);
  }
}

// The application's own assets copied into a folder of the test's, to be
// changed there; the fake service as the host without published packages.
class DoduzSetup : public ::testing::Test {
 protected:
  // Brings the state that tests share back to a known start. A fatal failure here makes gtest skip
  // the test body, so no test runs against a device that did not start.
  void SetUp() override
  {
    // An adb server keeps running between commands and remembers its connections, so one left from
    // an earlier test must go before the new device appears.
    DoduzInstaller::arreterServeurAdb();
    // With neither manifest published, an install falls back on the application's own payload
    // unless the test publishes something.
    for (const char* path : {"/version/doduz_agent.json", "/version/doduz_qs.json"})
      cloud.withdraw(path);
    // Comes after the withdrawal, so that the next lookup cannot be answered from a manifest read
    // while an earlier test had one published.
    DoduzInstaller::forgetManifests();
    QDir(DoduzInstaller::_cache()).removeRecursively();
    ASSERT_TRUE(device.start(kDoduz));
  }
  // Runs before the fixture's members are destroyed, so the server is stopped while the fake
  // device still exists.
  void TearDown() override { DoduzInstaller::arreterServeurAdb(); }
  QString asset(const QString& rel) const { return assets.path(rel); }
  QByteArray onScanner(const QString& path) const { return fileBytes(device.hostPath(path)); }
  // Tells how often an install got as far as enabling the service: 0 means that install.sh did not
  // reach that step, and 2 would mean that two installs ran one after the other.
  int enables() const { return int(device.stubCalls().count("systemctl enable --now doduz-control-agent.service")); }
  // Publishes `bytes` as the agent package of `version` (digest `sha`, else its own).
  void publishAgent(const QString& version, const QByteArray& bytes, const QString& sha = {})
  {
    // The package path and the manifest's url are both built from this name, so they cannot drift
    // apart.
    const QString name = "doduz-agent-" + version + ".tar.gz";
    cloud.publish("/paquets/" + name, FakeCloud::raw(200, bytes));
    cloud.publish("/version/doduz_agent.json",
                  FakeCloud::json({{"version", version},
                                   {"url", cloud.root().toString() + "/paquets/" + name},
                                   {"sha256", sha.isEmpty() ? sha256Hex(bytes) : sha}}));
  }

  // A reference to one object shared by all tests, not a copy: what a test publishes stays there
  // until the next SetUp withdraws it.
  FakeCloud& cloud = quarlis::testing::sharedFakeCloud();
  PayloadAssets assets;
  FakeDevice device;
};

TEST_F(DoduzSetup, AgentFromThePayload)
{
  // Line ends as an editor on another system may leave them; binaries with
  // the same bytes, which must arrive untouched.
  writeBytes(asset("doduz_agent/doduz_thumbnail.py"), "# a\r\nprint('b')\r\nx = '\r'\r\n");
  // The CR must be gone by the time the probe reads the version, which is expected below as plain
  // "1.0.0".
  writeBytes(asset("doduz_agent/VERSION"), "1.0.0\r\n");
  // The literal is split after \x7f because the E of ELF would otherwise be read as another hex
  // digit. The length of 10 is given because of the NUL in the middle.
  writeBytes(asset("doduz_agent/libvncserver.so.1"), QByteArray("\x7f" "ELF\r\n\0\r\r\n", 10));
  // A CR LF at the end of a real binary makes any stripping visible, as the copy on the scanner
  // would be one byte shorter.
  writeBytes(asset("doduz_agent/x4/camcast"), fileBytes(asset("doduz_agent/x4/camcast")) + "\r\n");
  LoggedInstaller installer;
  const std::optional<QString> token = awaitFuture(installer.install(kDoduz));
  ASSERT_TRUE(token.has_value()) << installer.log.join('\n').toStdString();
  // Compared without trimming, so the token file must hold the token alone, with no line end.
  EXPECT_EQ(*token, QString::fromLatin1(onScanner("/opt/doduz-control-agent/token")));
  EXPECT_EQ(token->size(), 48);
  // The token is returned to the caller but must not appear in the log, not even as part of a
  // longer line.
  for (const QString& line : installer.log)
    EXPECT_FALSE(line.contains(*token)) << line.toStdString();
  EXPECT_TRUE(logHolds(installer.log, tr("ri_sending_files")));
  EXPECT_TRUE(logHolds(installer.log, "Installation sur le Doduz (additive)…"));
  EXPECT_EQ(installer.log.back(), tr("ri_installed"));

  for (const QString& name : DoduzInstaller::payloadNames()) {
    SCOPED_TRACE(name.toStdString());
    // Two empty reads would compare equal, so the asset must have content before the comparison
    // means anything.
    const QByteArray mine = fileBytes(asset("doduz_agent/" + name));
    ASSERT_FALSE(mine.isEmpty());
    EXPECT_EQ(onScanner("/tmp/doduz-agent-install/" + name),
              DoduzInstaller::_isTextPayload(name) ? DoduzInstaller::_stripCr(mine) : mine);
  }
  // Written out by hand so that this check does not lean on _stripCr, which the loop above uses
  // for its expected bytes. The lone CR between the quotes stays.
  EXPECT_EQ(onScanner("/tmp/doduz-agent-install/doduz_thumbnail.py"), "# a\nprint('b')\nx = '\r'\n");
  // Exactly the payload's names, in order and once each; an extra or repeated push fails the
  // comparison.
  EXPECT_EQ(device.pushes(), staged());
  EXPECT_EQ(enables(), 1);
  // What install.sh put in place, as the remote screen and the probe read it.
  EXPECT_EQ(onScanner("/opt/doduz-control-agent/lib/libvncserver.so.1"), QByteArray("\x7f" "ELF\r\n\0\r\r\n", 10));
  EXPECT_TRUE(QFileInfo(device.hostPath("/opt/doduz-control-agent/x11vnc")).isExecutable());
  EXPECT_TRUE(QFileInfo(device.hostPath("/opt/doduz-control-agent/x4/camcast")).isExecutable());
  // The stub runs no real service, so the probe's question needs a prepared answer for the active
  // flag to become true.
  device.answer("systemctl", "is-active doduz-control-agent.service", "active\n");
  const ScannerStatus st = awaitFuture(installer.status(kDoduz));
  EXPECT_TRUE(st.installed && st.active);
  EXPECT_EQ(st.version, "1.0.0");

  // A separate installer, so that its log holds lines of the removal alone.
  LoggedInstaller remover;
  EXPECT_TRUE(awaitFuture(remover.uninstall(kDoduz)));
  EXPECT_EQ(remover.log.back(), tr("ri_uninstalled"));
  EXPECT_FALSE(QFileInfo::exists(device.hostPath("/opt/doduz-control-agent")));
  EXPECT_FALSE(QFileInfo::exists(device.hostPath("/etc/systemd/system/doduz-control-agent.service")));
  // Nothing left to remove: the script still succeeds.
  EXPECT_TRUE(awaitFuture(LoggedInstaller().uninstall(kDoduz)));
}

TEST_F(DoduzSetup, AMissingAssetStopsTheInstallAtThatFile)
{
  // Left in the payload folder by an earlier run, or by someone else.
  writeBytes(DoduzInstaller::adbFolder() + "/doduz_payload/x4/camcast", "#!/bin/sh\necho planted\n");
  // This name is not in the payload, so it can vanish from the folder only if the installer clears
  // out what was there before.
  writeBytes(DoduzInstaller::adbFolder() + "/doduz_payload/extra.sh", "planted\n");
  // The last of the 22 names. With the asset gone, the planted copy is the one file that could be
  // sent in its place.
  QFile::remove(asset("doduz_agent/x4/camcast"));
  LoggedInstaller installer;
  EXPECT_FALSE(awaitFuture(installer.install(kDoduz)).has_value());
  ASSERT_FALSE(installer.log.isEmpty());
  // The reason is left empty and the space before it trimmed, so only the part up to the file name
  // is compared and the wording of the reason stays free.
  EXPECT_TRUE(installer.log.back().startsWith(trf("ri_send_failed", "x4/camcast", "").trimmed()))
      << installer.log.back().toStdString();
  EXPECT_FALSE(QFileInfo::exists(DoduzInstaller::adbFolder() + "/doduz_payload/extra.sh"));
  EXPECT_FALSE(QFileInfo::exists(device.hostPath("/tmp/doduz-agent-install/x4/camcast")));
  // The names before it were staged; install.sh never ran.
  EXPECT_EQ(device.pushes(), staged(21));
  EXPECT_EQ(enables(), 0);
  EXPECT_FALSE(QFileInfo::exists(device.hostPath("/opt/doduz-control-agent")));
}

TEST_F(DoduzSetup, AFailingInstallerGivesNoToken)
{
  // Prints a token but no INSTALL_OK, so the install must return nothing although a token could be
  // read from the output. The second message goes to stderr and is still expected in the log.
  writeBytes(asset("doduz_agent/install.sh"), "#!/bin/bash\necho 'TOKEN: leaked-1'\necho 'cp: no space left' >&2\nexit 1\n");
  LoggedInstaller installer;
  EXPECT_FALSE(awaitFuture(installer.install(kDoduz)).has_value());
  EXPECT_EQ(installer.log.back(), tr("ri_install_failed"));
  // The script's own output is there for the user, its token line is not.
  EXPECT_TRUE(logHolds(installer.log, "cp: no space left"));
  EXPECT_FALSE(logHolds(installer.log, "leaked-1"));
}

TEST_F(DoduzSetup, PublishedAgentOrThePayload)
{
  // The published package: the payload's files with VERSION 1.4.0.
  QTemporaryDir pkg;
  for (const QString& name : DoduzInstaller::payloadNames())
    writeBytes(pkg.filePath(name), fileBytes(asset("doduz_agent/" + name)));
  writeBytes(pkg.filePath("VERSION"), "1.4.0\n");
  // Lists the top level only, as tar descends into x4 by itself. The files thus sit at the root of
  // the archive, with no folder around them.
  const QByteArray published = tarOf(pkg.path(), QDir(pkg.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot));
  struct Case {
    const char* name;
    std::function<void()> setUp;
    // Tells which source ended up installed: 1.4.0 is the published package, 1.0.0 the
    // application's own payload.
    QByteArray version;  // installed
    bool packagePushed, payloadPushed;
  };
  // Each failure falls back on the payload at a different point. A wrong digest is noticed before
  // anything is pushed. The broken archive is published with its own matching digest, so it passes
  // that check, is pushed and fails only when unpacked.
  const Case cases[] = {
      {"published", [&] { publishAgent("1.4.0", published); }, "1.4.0\n", true, false},
      {"digest mismatch", [&] { publishAgent("1.4.0", published, sha256Hex("other")); }, "1.0.0\n", false, true},
      {"unpack fails", [&] { publishAgent("1.4.0", "not a tar archive"); }, "1.0.0\n", true, true},
      // The daemon writes a push to <path>.fakeadbd-part first: a folder there fails it.
      {"push fails",
       [&] {
         publishAgent("1.4.0", published);
         device.mkdir("/tmp/doduz-agent.tar.gz.fakeadbd-part");
       },
       "1.0.0\n", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reset comes before setUp, since the last case prepares a folder on the device that a
    // later reset would wipe out.
    device.reset();
    DoduzInstaller::forgetManifests();
    QDir(DoduzInstaller::_cache()).removeRecursively();
    c.setUp();
    LoggedInstaller installer;
    const std::optional<QString> token = awaitFuture(installer.install(kDoduz));
    EXPECT_TRUE(token.has_value()) << installer.log.join('\n').toStdString();
    EXPECT_EQ(onScanner("/opt/doduz-control-agent/VERSION"), c.version);
    // When the unpacking fails, the archive and then all 22 files are expected, 23 pushes in all.
    // A push that the daemon could not complete is not in the list.
    EXPECT_EQ(device.pushes(), (c.packagePushed ? QStringList{"/tmp/doduz-agent.tar.gz"} : QStringList()) +
                                   (c.payloadPushed ? staged() : QStringList()));
    // One enable in each case: a failed package must not have started its own install before the
    // payload's.
    EXPECT_EQ(enables(), 1);
    EXPECT_FALSE(QFileInfo::exists(device.hostPath("/tmp/doduz-agent.tar.gz")));
  }
}

TEST_F(DoduzSetup, AnIncompatibleScannerGetsNothing)
{
  device.answer("uname", "-m", "armv7l\n");
  LoggedInstaller installer;
  EXPECT_FALSE(awaitFuture(installer.install(kDoduz)).has_value());
  // The reason is a translated text placed inside another one. Both installers must end on this
  // same line, as both check the scanner before they send anything.
  const QString refused = trf("ri_refused", trf("ri_bad_arch", "armv7l"));
  EXPECT_EQ(installer.log.back(), refused);
  LoggedInstaller qs;
  EXPECT_FALSE(awaitFuture(qs.installQs(kDoduz)));
  EXPECT_EQ(qs.log.back(), refused);
  EXPECT_TRUE(device.pushes().isEmpty());
  // Not even the staging folder may be created, so the check has to come before the first mkdir.
  EXPECT_TRUE(QDir(device.hostPath("/tmp")).isEmpty());
  EXPECT_TRUE(QDir(device.hostPath("/opt")).isEmpty());
  // Unreachable: nothing at all.
  device.stop();
  // Here the result alone is checked, as a stopped device leaves nothing to inspect.
  EXPECT_FALSE(awaitFuture(LoggedInstaller().install(kDoduz)).has_value());
  EXPECT_FALSE(awaitFuture(LoggedInstaller().installQs(kDoduz)));
}

TEST_F(DoduzSetup, ScanningProgram)
{
  // Kept in memory because the loop below overwrites this asset with each case's package; the
  // second half of the test writes it back.
  const QByteArray shipped = fileBytes(asset("doduz_qs/quarlis-doduz.tar.gz"));
  // Packages with other installers, made like the shipped one.
  auto package = [](const QByteArray& script, bool topFolder) {
    QTemporaryDir dir;
    const QString top = topFolder ? dir.filePath("quarlis-doduz") : dir.path();
    writeBytes(top + "/install.sh", script);
    writeBytes(top + "/VERSION", "1.0.0\n");
    // Without the top folder, install.sh lies directly at the archive's root, where the installer
    // is not expected to find it.
    return topFolder ? tarOf(dir.path(), {"quarlis-doduz"}) : tarOf(dir.path(), {"install.sh", "VERSION"});
  };
  struct Case {
    const char* name;
    QByteArray package;
    bool ok;
    QString last;  // the log's last line starts so
    bool blockPush = false;
  };
  // The rows take away one condition at a time. The second has the word but status 2, the third
  // has status 0 but no word, and in the fourth the script would do both if it were found.
  const Case cases[] = {
      {"shipped", shipped, true, tr("qs_installed")},
      {"the word, status 2", package("echo 'Quarlis installé'; exit 2\n", true), false, tr("qs_install_failed")},
      {"status 0, silent", package("exit 0\n", true), false, tr("qs_install_failed")},
      {"no top-level folder", package("echo 'Quarlis installé'\n", false), false, tr("qs_install_failed")},
      // The daemon writes a push to <path>.fakeadbd-part first: a folder there fails it.
      {"push fails", shipped, false, trf("ri_send_failed", "quarlis-doduz.tar.gz", "").trimmed(), true},
  };
  // Consent is refused so that no install ping adds its own probe to these runs; the ping has a
  // test of its own.
  ConsentManager::bindPreferences(true);
  Prefs::setValue("analyticsConsent", false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device.reset();
    if (c.blockPush)
      device.mkdir("/tmp/quarlis-doduz.tar.gz.fakeadbd-part");
    writeBytes(asset("doduz_qs/quarlis-doduz.tar.gz"), c.package);
    LoggedInstaller installer;
    EXPECT_EQ(awaitFuture(installer.installQs(kDoduz)), c.ok);
    EXPECT_TRUE(logHolds(installer.log, tr("qs_sending")));
    EXPECT_EQ(device.pushes(), c.blockPush ? QStringList() : QStringList{"/tmp/quarlis-doduz.tar.gz"});
    EXPECT_TRUE(installer.log.back().startsWith(c.last)) << installer.log.back().toStdString();
    // A failed push reports the file that could not be sent, so the general failure line must be
    // absent in that case.
    EXPECT_EQ(logHolds(installer.log, tr("qs_install_failed")), !c.ok && !c.blockPush);
    // The unpacking folder and the archive must be gone after a failure as well as after a
    // success.
    EXPECT_FALSE(QFileInfo::exists(device.hostPath("/tmp/qs_inst")));
    EXPECT_FALSE(QFileInfo::exists(device.hostPath("/tmp/quarlis-doduz.tar.gz")));
  }
  // The shipped program as the probe and the remover see it.
  device.reset();
  writeBytes(asset("doduz_qs/quarlis-doduz.tar.gz"), shipped);
  LoggedInstaller installer;
  // Fatal, since the probe and the removal below need an installed program.
  ASSERT_TRUE(awaitFuture(installer.installQs(kDoduz)));
  const QsStatus st = awaitFuture(installer.qsStatus(kDoduz));
  EXPECT_TRUE(st.installed);
  EXPECT_EQ(st.version, DoduzInstaller::bundledQsVersion());
  EXPECT_TRUE(QFileInfo::exists(device.hostPath("/opt/quarlis-doduz/diag.sh")));
  EXPECT_TRUE(awaitFuture(installer.uninstallQs(kDoduz)));
  EXPECT_EQ(installer.log.back(), tr("qs_uninstalled"));
  EXPECT_FALSE(QFileInfo::exists(device.hostPath("/opt/quarlis-doduz")));
  EXPECT_FALSE(awaitFuture(installer.qsStatus(kDoduz)).installed);
  // Removed already: the test fails, RC=1.
  EXPECT_FALSE(awaitFuture(installer.uninstallQs(kDoduz)));
  EXPECT_EQ(installer.log.back(), tr("qs_uninstall_failed"));
  Prefs::remove("analyticsConsent");
}

TEST_F(DoduzSetup, InstallPingWithConsentOnly)
{
  // The accent and the Greek letter make the encoding matter: hashed as anything but UTF-8, the
  // serial would give another digest.
  const QString serial = QStringLiteral("DIZ7-Été-Ω");
  const QString calib = R"({"device": {"model": "DIZ7", "SN": "%1"}})";
  // The digest as Python's hashlib makes it of the serial's UTF-8 bytes.
  const auto python = quarlis::testing::runPeer(
      {"/usr/bin/python3", "-c", "import hashlib, sys; print(hashlib.sha256(sys.stdin.buffer.read()).hexdigest()[:16])"},
      "python3", serial.toStdString());
  ASSERT_EQ(python.exitCode, 0) << python.err;
  const QString id = QString::fromStdString(python.out).trimmed();
  // The first 16 hex digits of the 64 that SHA-256 has. Checking the length keeps an empty output
  // from being taken for an id.
  ASSERT_EQ(id.size(), 16);
  AppInfo::version = QStringLiteral("0.9.1");
  // Saved to be restored at the end, because the language is shared by the whole process.
  const QString language = Loc::instance().lang();
  Loc::instance().setLang(QStringLiteral("de"));
  ConsentManager::bindPreferences(true);
  struct Case {
    const char* name;
    bool consent;
    QString calib;
    bool pinged;
    int attaches;  // the install's two, and the ping's probe
  };
  // Without consent the scanner is not even probed, hence two attaches. Without a serial the probe
  // takes place, making three, but there is nothing to derive the id from and no ping is sent.
  const Case cases[] = {
      {"consent", true, calib.arg(serial), true, 3},
      {"no consent", false, calib.arg(serial), false, 2},
      {"no serial", true, R"({"device": {"model": "DIZ7"}})", false, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device.reset();
    device.write("/home/firefly/calibration/calib.json", c.calib.toUtf8());
    Prefs::setValue("analyticsConsent", c.consent);
    // The shared cloud keeps the requests of earlier cases, so each case looks at the difference:
    // the second one starts at a count that already includes the first one's ping.
    const size_t before = cloud.requestsOf("/version/doduz_qs_ping.php").size();
    LoggedInstaller installer;
    ASSERT_TRUE(awaitFuture(installer.installQs(kDoduz)));
    EXPECT_EQ(installer.log.count(trf("ri_connected", "Wi-Fi")), c.attaches);
    const auto pings = cloud.requestsOf("/version/doduz_qs_ping.php");
    // Nothing waits for the ping here, so it must have arrived by the time the install's future is
    // done.
    ASSERT_EQ(pings.size() - before, c.pinged ? 1u : 0u);
    if (!c.pinged)
      continue;
    QStringList keys, values;
    // Split first and decode afterwards, so that an encoded & or = inside a value is not taken for
    // a separator.
    for (const QString& pair : QString::fromLatin1(pings.back().rawQuery).split('&')) {
      keys << pair.section('=', 0, 0);
      values << QUrl::fromPercentEncoding(pair.section('=', 1).toLatin1());
    }
    EXPECT_EQ(keys, (QStringList{"id", "model", "v", "app_v", "platform", "lang"}));
    EXPECT_EQ(values, (QStringList{id, "DIZ7", DoduzInstaller::bundledQsVersion(), "0.9.1", "linux", "de"}));
    // The dash matters: the model "DIZ7" is sent on purpose, and only the serial continues with
    // "DIZ7-".
    EXPECT_FALSE(QString::fromUtf8(pings.back().rawQuery).contains("DIZ7-"));
  }
  // Removed rather than set to false, so that later tests find no stored choice.
  Prefs::remove("analyticsConsent");
  Loc::instance().setLang(language);
}

}  // namespace
}  // namespace quarlis::app
