// The diagnostic report: collected with Debian's real adb from a fake
// scanner in a network namespace of the test's own (the survey run by its
// shell, the scanning program's script published, installed or shipped),
// sent to the fake service and read back by Python's json.
#include "app/common/digest.h"
#include "app/core/loc.h"
#include "app/scanner/doduz_installer.h"
#include "testing/fakeadb/fake_device.h"
#include "testing/fakeadb/logged_installer.h"
#include "testing/fakeadb/payload_assets.h"
#include "testing/fakecloud/fake_cloud.h"
#include "testing/peers.h"
#include "testing/qt/widget_test.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <ostream>

// Stays in the global namespace because that is where QString lives: GoogleTest finds PrintTo by
// argument-dependent lookup, and a failed comparison then prints the text itself.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace quarlis::app {
namespace {

using l10n::tr;
using l10n::trf;
using quarlis::testing::awaitFuture;
using quarlis::testing::FakeCloud;
using quarlis::testing::FakeDevice;
using quarlis::testing::LoggedInstaller;
using quarlis::testing::PayloadAssets;

const QString kDoduz = QStringLiteral("192.168.77.37");
const QString kEndpoint = QStringLiteral("/version/doduz-report.php");

// Checks the two cutting helpers that keep the report within its limits. A limit counts UTF-16
// units, and a cut falling inside a surrogate pair drops the whole pair, so the result may be one
// unit shorter than the limit.
TEST(DoduzReportCuts, WholeCharactersOnly)
{
  const QString face = QString::fromUtf8("\xF0\x9F\x98\x80");  // two UTF-16 units
  // Six units: a, b, the two halves of the face, c, d. A tail of 3 would start at index 3, on the
  // pair's second half, so only "cd" remains; a head of 3 would end after the first half, so only
  // "ab" remains.
  const QString text = "ab" + face + "cd";
  struct Case {
    const char* name;
    bool head;
    qsizetype limit;
    QString expected;
  };
  const Case cases[] = {
      {"tail within a pair's start", false, 4, face + "cd"},
      {"tail would start inside the pair", false, 3, "cd"},
      {"head would end inside the pair", true, 3, "ab"},
      {"head after the pair", true, 4, "ab" + face},
      {"short enough", true, 10, text},
      {"nothing", false, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.head ? DoduzInstaller::headOf(text, c.limit) : DoduzInstaller::tailOf(text, c.limit), c.expected);
  }
}

class DoduzReport : public ::testing::Test {
 protected:
  // The fake cloud is shared between tests, and the manifests and cache are reached through static
  // functions, so both can outlive a test. They are cleared here, and the endpoints withdrawn, so
  // that no test sees what an earlier one published.
  void SetUp() override
  {
    DoduzInstaller::arreterServeurAdb();
    cloud.withdraw("/version/doduz_qs.json");
    cloud.withdraw(kEndpoint);
    DoduzInstaller::forgetManifests();
    QDir(DoduzInstaller::_cache()).removeRecursively();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without its
    // scanner.
    ASSERT_TRUE(device.start(kDoduz));
  }
  void TearDown() override { DoduzInstaller::arreterServeurAdb(); }

  // Goes through the calls in the order the report needs: connect, read the status, then collect
  // with that status as the profile. It uses EXPECT because ASSERT only works in functions
  // returning void.
  QVariantMap collect(LoggedInstaller& installer, const QStringList& log = {})
  {
    EXPECT_TRUE(awaitFuture(installer.connect(kDoduz)));
    const ScannerStatus st = awaitFuture(installer.status(kDoduz));
    return awaitFuture(installer.collectReport(kDoduz, "0.9.1", log, st.toMap()));
  }

  FakeCloud& cloud = quarlis::testing::sharedFakeCloud();
  PayloadAssets assets;
  FakeDevice device;
};

// Runs one collection per origin of the diagnostic script and checks which script's output lands
// in the report. A published script wins over an installed one, and the shipped one serves when
// the installed file is empty or absent.
TEST_F(DoduzReport, SurveyAndTheScanningProgramsScript)
{
  device.answer("uname", "-a", "Linux doduz-4f2a 4.19.232 #1 SMP aarch64 GNU/Linux\n");
  const QByteArray shippedHead = "### quarlis-doduz diag (paquet)\n";
  // Carries a Windows line ending on purpose: the digest in the manifest is taken over these exact
  // bytes, while the expected output below has no carriage return left.
  const QByteArray publishedScript = "echo PUBLISHED DIAG\r\n";
  struct Case {
    const char* name;
    // nullopt leaves the file absent, while an empty array creates a file of zero bytes; the two
    // are separate cases.
    std::optional<QByteArray> installed;  // /opt/quarlis-doduz/diag.sh
    bool published;
    // A predicate rather than a text, because the shipped script is recognised by its first line
    // only.
    std::function<bool(const QString&)> output;
  };
  // The first row also shows that error output is kept after the normal output. In the last row
  // 'é' is one character but two bytes: 60,000 characters are 'é' and 59,999 x, whereas a cut at
  // 60,000 bytes would leave only 59,998 x.
  const Case cases[] = {
      {"installed", QByteArray("echo INSTALLED DIAG; echo on error >&2\n"), false,
       [](const QString& o) { return o == "INSTALLED DIAG\non error\n"; }},
      {"installed but empty", QByteArray(), false, [&](const QString& o) { return o.startsWith(shippedHead); }},
      {"none installed", std::nullopt, false, [&](const QString& o) { return o.startsWith(shippedHead); }},
      {"published over installed", QByteArray("echo INSTALLED DIAG\n"), true,
       [](const QString& o) { return o == "PUBLISHED DIAG\n"; }},
      {"70,000 characters: the first 60,000", QByteArray("printf 'é'; head -c 69999 /dev/zero | tr '\\0' x\n"),
       false, [](const QString& o) { return o.size() == 60000 && o.startsWith("éxx") && o.count('x') == 59999; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device.reset();
    // Given again after the reset, so that a case does not depend on what the reset keeps.
    device.answer("uname", "-a", "Linux doduz-4f2a 4.19.232 #1 SMP aarch64 GNU/Linux\n");
    // Both the remembered manifests and the files on disk must go, or a case could still find what
    // an earlier one fetched.
    DoduzInstaller::forgetManifests();
    QDir(DoduzInstaller::_cache()).removeRecursively();
    cloud.withdraw("/version/doduz_qs.json");
    if (c.installed)
      device.write("/opt/quarlis-doduz/diag.sh", *c.installed);
    // The script's digest matches the published bytes. The archive's digest is that of a
    // placeholder text and no archive is published here, so collecting a report must not need the
    // archive.
    if (c.published) {
      cloud.publish("/paquets/diag-9.sh", FakeCloud::raw(200, publishedScript));
      cloud.publish("/version/doduz_qs.json",
                    FakeCloud::json({{"version", "9.0.0"},
                                     {"url", cloud.root().toString() + "/paquets/quarlis-doduz-9.tar.gz"},
                                     {"sha256", sha256Hex("unused")},
                                     {"diag_url", cloud.root().toString() + "/paquets/diag-9.sh"},
                                     {"diag_sha256", sha256Hex(publishedScript)}}));
    }
    LoggedInstaller installer;
    const QVariantMap report = collect(installer);
    EXPECT_TRUE(c.output(report.value("qs_diagnostic").toString())) << report.value("qs_diagnostic").toString().left(300).toStdString();
    // One script is pushed to /tmp in each case, even when the scanner has one installed, and it
    // must be gone once the report is collected.
    EXPECT_EQ(device.pushes(), QStringList{"/tmp/qs_diag.sh"});
    EXPECT_FALSE(QFileInfo::exists(device.hostPath("/tmp/qs_diag.sh")));
  }

  // The survey's eleven sections, in order, from the scanner's own shell.
  LoggedInstaller installer;
  const QString survey = collect(installer).value("diagnostic").toString();
  qsizetype at = 0;
  for (const char* section : {"uname", "os-release", "cpu", "soc", "mem", "glibc", "python", "dev-cameras",
                              "dev-video", "lidar-config", "app-dir"}) {
    SCOPED_TRACE(section);
    // Searching from the previous heading is what checks the order: a section that comes too early
    // is not found.
    const qsizetype found = survey.indexOf(QStringLiteral("### %1\n").arg(QLatin1String(section)), at);
    EXPECT_GE(found, at);
    // indexOf gives -1 for a missing section; the maximum keeps the last good position, so one
    // missing section does not spoil the search for the next ones.
    at = std::max(at, found);
  }
  EXPECT_TRUE(survey.contains("### uname\nLinux doduz-4f2a 4.19.232 #1 SMP aarch64 GNU/Linux\n### os-release\n"));
  EXPECT_TRUE(survey.contains("VERSION_ID=\"20.04\"\n"));
  EXPECT_TRUE(survey.contains("### mem\nMemTotal:        4194304 kB\n"));
  EXPECT_TRUE(survey.contains("/dev/camera_1\n"));
  EXPECT_FALSE(survey.contains('\r'));
  // Shows that the uname line came from the scanner's shell and not from the machine running the
  // test.
  EXPECT_TRUE(device.stubCalls().contains("uname -a"));
}

// Follows a report to the service: first the log's cut, then how sendReport judges each kind of
// reply, and last the request body as a foreign JSON reader sees it.
TEST_F(DoduzReport, SentAndJudged)
{
  // 50,000 characters of log lines carrying marks.
  QStringList log;
  // The sizes add up to 50,000: this line of 100, then 499 lines of 99, then 499 line breaks.
  log << QString(100, 'a');
  for (int i = 1; i < 500; ++i)
    log << QStringLiteral("✅ line %1 ").arg(i, 4, 10, QLatin1Char('0')).leftJustified(99, '.');
  const QString joined = log.join('\n');
  ASSERT_EQ(joined.size(), 50000);
  LoggedInstaller installer;
  const QVariantMap report = collect(installer, log);
  EXPECT_EQ(report.value("log").toString(), joined.right(40000));
  // QVariantMap keeps its keys sorted, so this order does not depend on how the report was filled.
  EXPECT_EQ(report.keys(), (QStringList{"app", "app_version", "diagnostic", "log", "platform", "profile", "qs_diagnostic"}));

  struct Case {
    const char* name;
    FakeCloud::Reply reply;
    bool ok;
    QString logged;  // the last line's start
  };
  FakeCloud::Reply late = FakeCloud::json({{"ok", true}});
  // Longer than the 15 s the sender waits; the reply itself would be accepted, so only its
  // lateness can make the case fail.
  late.delayMs = 16000;
  // Acceptance needs both a good status and the right body: 200 with plain text is refused, and so
  // is 500 with an accepting body. In the malformed case 0xc3 calls for a continuation byte and
  // 0x28 is none, which counts as a failure to read rather than a refusal.
  const Case cases[] = {
      {"accepted", FakeCloud::json({{"ok", true}, {"id", 7}}), true, tr("ri_profile_sent")},
      {"no quoted key", FakeCloud::raw(200, "ok true"), false, trf("ri_profile_refused", 200)},
      {"server error", FakeCloud::raw(500, R"({"ok":true})"), false, trf("ri_profile_refused", 500)},
      {"malformed UTF-8", FakeCloud::raw(200, "{\"ok\":true,\"x\":\"\xc3\x28\"}"), false, trf("ri_profile_failed", "")},
      {"later than 15 s", late, false, trf("ri_profile_failed", "délai d'attente dépassé")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud.publish(kEndpoint, c.reply);
    LoggedInstaller sender;
    // The test waits up to 30 s, so that the sender's own time-out ends the late case first.
    EXPECT_EQ(awaitFuture(sender.sendReport(report), 30000), c.ok);
    // Fatal, because back() on an empty log would be undefined.
    ASSERT_EQ(sender.log.size(), 1);
    EXPECT_TRUE(sender.log.back().startsWith(c.logged)) << sender.log.back().toStdString();
  }

  // What the service received, as Python's json reads it.
  const auto posts = cloud.requestsOf(kEndpoint);
  ASSERT_FALSE(posts.empty());
  const FakeCloud::Request& sent = posts.back();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.header("content-type"), QList<QByteArray>{"application/json; charset=utf-8"});
  // Python decodes strictly, so a broken UTF-8 sequence or invalid JSON ends it with an exit code
  // other than 0.
  const auto python = quarlis::testing::runPeer(
      {"/usr/bin/python3", "-c",
       "import json, sys\n"
       "d = json.loads(sys.stdin.buffer.read().decode('utf-8'))\n"
       "p = d['profile']\n"
       "print(d['app'], d['app_version'], d['platform'], len(d['log']), d['log'][-5:], sorted(d))\n"
       "print(p['reachable'], p['compatible'], p['model'], p['incompatReason'], d['diagnostic'].count('### '))\n"},
      "python3", sent.body.toStdString());
  ASSERT_EQ(python.exitCode, 0) << python.err;
  // Python counts code points where Qt counts UTF-16 units; both give 40,000 because the mark in
  // the log lines takes a single unit. The 11 is the number of survey headings.
  EXPECT_EQ(QString::fromStdString(python.out),
            "quarlis_desktop 0.9.1 linux 40000 " + joined.right(5) +
                " ['app', 'app_version', 'diagnostic', 'log', 'platform', 'profile', 'qs_diagnostic']\n"
                "True True doduz-4f2a None 11\n");
}

// A scanner that disappears must not cost the user the report: collecting still completes, with
// the log kept and the two scanner texts empty.
TEST_F(DoduzReport, ScannerGoneLeavesTheScannerFieldsEmpty)
{
  LoggedInstaller installer;
  ASSERT_TRUE(awaitFuture(installer.connect(kDoduz)));
  // Stopped only after a successful connect, so the loss happens while the installer believes it
  // has a scanner.
  device.stop();
  const QVariantMap report = awaitFuture(installer.collectReport(kDoduz, "0.9.1", {"x"}, {}));
  EXPECT_EQ(report.value("diagnostic").toString(), "");
  EXPECT_EQ(report.value("qs_diagnostic").toString(), "");
  EXPECT_EQ(report.value("log").toString(), "x");
}

}  // namespace
}  // namespace quarlis::app
