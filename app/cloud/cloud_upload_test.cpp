// Chunked uploads to the fake service's object storage, and the FTPS road
// through Debian's curl to pyftpdlib.
#include "app/cloud/cloud_splat.h"

#include "app/common/digest.h"
#include "app/core/loc.h"
#include "testing/fakecloud/fake_cloud.h"
#include "testing/peers.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <unistd.h>

namespace quarlis::app {
namespace {

using quarlis::testing::awaitFuture;
using quarlis::testing::FakeCloud;

// One fake serves all the tests, so its scripted replies and request log carry over from one to
// the next unless cleared.
FakeCloud& fake() { return quarlis::testing::sharedFakeCloud(); }

// Random contents mean that a lost, repeated or swapped part shows up as a different hash.
QByteArray randomBytes(qint64 n)
{
  QByteArray out(n, Qt::Uninitialized);
  for (qint64 i = 0; i < n; ++i)
    out[i] = char(QRandomGenerator::global()->bounded(256));
  return out;
}

QString writeFile(const QTemporaryDir& dir, const QString& name, const QByteArray& bytes)
{
  const QString path = dir.filePath(name);
  QFile f(path);
  EXPECT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(bytes);
  return path;
}

// An independent hash, so the application's own sha256FileHex() is checked too and not merely
// compared with itself. The cut to 64 characters drops the newline that print adds.
std::string pythonSha256(const QString& path)
{
  const auto run = quarlis::testing::runPython(
      "import hashlib, sys\nprint(hashlib.sha256(open(sys.argv[1], 'rb').read()).hexdigest())\n",
      {path.toStdString()}, "python3");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  return run.out.substr(0, 64);
}

// Resets the shared fake before each test and sets parts of 1024 bytes, the figure behind the part
// counts and percentages expected below. upload() blocks until the future is done, so the
// callback's use of steps stays within the test's life.
class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    fake().clearScripts();
    fake().log.clear();
    fake().partSize = 1024;
    steps.clear();
  }
  std::optional<QString> upload(const QString& path)
  {
    return awaitFuture(DidazEvidi::_deposerR2(path, fake().account.token, [this](const QString& s) { steps << s; }),
                       120000);
  }
  QTemporaryDir dir;
  QStringList steps;
};

const QString kStep = QStringLiteral("envoi au serveur…");

// Checks the split at its edges. 4100 bytes make four full parts and one of 4 bytes; that last one
// starts at 4096, which rounds to 100, so " 100 %" appears twice: once for the part and once for
// the end. The second part of 1025 bytes does the same.
TEST_F(UploadTest, PartsFollowThePartSize)
{
  struct Case {
    const char* name;
    qint64 size;
    QStringList percents;  // one per part, then the closing " 100 %"
  } cases[] = {
      {"empty file", 0, {" 100 %"}},
      {"exactly one part", 1024, {" 0 %", " 100 %"}},
      {"one part and a byte", 1025, {" 0 %", " 100 %", " 100 %"}},
      {"five parts", 4100, {" 0 %", " 25 %", " 50 %", " 75 %", " 100 %", " 100 %"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake().log.clear();
    steps.clear();
    const QString path = writeFile(dir, QString::fromLatin1(c.name), randomBytes(c.size));
    const std::optional<QString> key = upload(path);
    ASSERT_TRUE(key);
    QStringList expected;
    for (const QString& p : c.percents)
      expected << kStep + p;
    EXPECT_EQ(steps, expected);

    const auto puts = fake().requests("put");
    // The closing step has no part of its own, so an empty file must cause no PUT at all.
    ASSERT_EQ(qint64(puts.size()), c.percents.size() - 1);
    for (size_t i = 0; i < puts.size(); ++i) {
      // The last part carries only the rest: for 1025 bytes the second one is 1 byte long.
      const qint64 length = std::min<qint64>(1024, c.size - qint64(i) * 1024);
      EXPECT_EQ(puts[i].header("content-length").value(0), QByteArray::number(length));
      EXPECT_EQ(puts[i].bodySize, length);
      EXPECT_FALSE(puts[i].token());  // the session never goes to storage
    }
    const auto start = fake().requests("r2_start");
    ASSERT_EQ(start.size(), 1u);
    const QString uploadToken = start.front().field("token");
    // The random half stays below 2147483647, hence at most eight hex digits after the thirteen of
    // the clock.
    EXPECT_TRUE(QRegularExpression("^[0-9]{13}[0-9a-f]{1,8}$").match(uploadToken).hasMatch()) << uploadToken.toStdString();
    EXPECT_EQ(*start.front().token(), fake().account.token.toUtf8());
    const auto parts = fake().requests("r2_part");
    // The whole body is compared, which fixes the order of the fields and the numbering from 1.
    for (size_t i = 0; i < parts.size(); ++i)
      EXPECT_EQ(parts[i].body, "token=" + uploadToken.toUtf8() + "&upload_id=" + parts[i].field("upload_id").toUtf8() +
                                   "&part=" + QByteArray::number(qint64(i) + 1));
    const auto finish = fake().requests("r2_finish");
    ASSERT_EQ(finish.size(), 1u);
    const QString list = finish.front().field("parts");
    EXPECT_FALSE(list.contains('"'));  // quoted ETags go in without their quotes
    // Splitting an empty string would otherwise give one empty entry, and the empty file must
    // count as zero parts.
    EXPECT_EQ(list.split(',', Qt::SkipEmptyParts).size(), qsizetype(puts.size()));
    EXPECT_TRUE(fake().requests("r2_abort").empty());

    const std::optional<QString> object = fake().objectPath(*key);
    ASSERT_TRUE(object);
    EXPECT_EQ(pythonSha256(*object), pythonSha256(path));
    EXPECT_EQ(sha256FileHex(path).value_or("").toStdString(), pythonSha256(path));
  }
}

// Two different failures in a row, a 500 and then a 200 without an ETag, must both lead to a
// retry. 1500 bytes make two parts, so there are four PUTs: three for the first part and one for
// the second, which starts at 68 percent.
TEST_F(UploadTest, APartIsTriedThreeTimesWithWaitsOfTwoAndFourSeconds)
{
  const QString path = writeFile(dir, "retry", randomBytes(1500));
  FakeCloud::Reply noEtag = FakeCloud::raw(200, {});
  fake().script("put", FakeCloud::raw(500, "busy"));
  fake().script("put", noEtag);
  const std::optional<QString> key = upload(path);
  ASSERT_TRUE(key);
  EXPECT_EQ(steps, (QStringList{kStep + " 0 %", kStep + " 0 % (essai 2)", kStep + " 0 % (essai 3)", kStep + " 68 %",
                                kStep + " 100 %"}));
  const auto puts = fake().requests("put");
  ASSERT_EQ(puts.size(), 4u);
  // Times are taken as requests arrive, so each gap includes the wait plus the r2_part call in
  // between. The bounds tell the short wait from the long one.
  EXPECT_GE(puts[1].atMs - puts[0].atMs, 2000);
  EXPECT_LT(puts[1].atMs - puts[0].atMs, 4000);  // the first wait is the short one
  EXPECT_GE(puts[2].atMs - puts[1].atMs, 4000);
  EXPECT_EQ(fake().requests("r2_part").size(), 4u);  // a new address for each try
  EXPECT_EQ(pythonSha256(*fake().objectPath(*key)), pythonSha256(path));
}

TEST_F(UploadTest, RefusalsEndTheUploadWithOrWithoutAbort)
{
  // 3000 bytes are three parts, and also the size that the r2_finish cases must match or miss.
  const QString path = writeFile(dir, "refused", randomBytes(3000));
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool abort;
    bool key;
  };
  // An answer refused at r2_start or r2_part ends the upload without an abort, while exhausted
  // tries and a bad finish give it back. Replies set with always are used where all three tries
  // must fail, as a single scripted one would be followed by a success. A status of 500 counts as
  // a refusal even when the body says ok.
  const std::vector<Case> cases = {
      {"start refused", [] { fake().script("r2_start", FakeCloud::json({{"ok", false}, {"error", "quota"}})); }, false, false},
      {"start ok but status 500",
       [] { fake().script("r2_start", FakeCloud::json({{"ok", true}, {"key", "k"}, {"upload_id", "u"}}, 500)); }, false, false},
      {"start without upload id", [] { fake().script("r2_start", FakeCloud::json({{"ok", true}, {"key", "k"}})); }, false, false},
      {"part refused", [] { fake().script("r2_part", FakeCloud::json({{"ok", false}})); }, false, false},
      {"part address not https",
       [] { fake().always("r2_part", FakeCloud::json({{"ok", true}, {"url", "http://127.0.0.1:1/p"}})); }, true, false},
      {"three failed tries",
       [] { fake().always("put", FakeCloud::raw(503, "slow down")); }, true, false},
      {"size mismatch", [] { fake().script("r2_finish", FakeCloud::json({{"ok", true}, {"size", 2999}})); }, true, false},
      {"finish refused", [] { fake().script("r2_finish", FakeCloud::raw(500, "{\"ok\":true}")); }, true, false},
      {"size absent", [] { fake().script("r2_finish", FakeCloud::json({{"ok", true}})); }, false, true},
      {"size zero for a full file", [] { fake().script("r2_finish", FakeCloud::json({{"ok", true}, {"size", 0}})); }, true, false},
      {"size equal, fraction dropped",
       [] { fake().script("r2_finish", FakeCloud::json({{"ok", true}, {"size", 3000.7}})); }, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Must come before arrange(), since a standing reply from the previous case would otherwise
    // spoil this one.
    fake().clearScripts();
    fake().log.clear();
    c.arrange();
    const std::optional<QString> key = upload(path);
    EXPECT_EQ(key.has_value(), c.key);
    EXPECT_EQ(fake().requests("r2_abort").size(), c.abort ? 1u : 0u);
    if (c.abort) {
      // The abort has to name the very upload whose parts were requested. Every case that aborts
      // has got past r2_start, so there is an r2_part request to compare with.
      EXPECT_EQ(fake().requests("r2_abort").front().field("upload_id"), fake().requests("r2_part").front().field("upload_id"));
    }
  }
}

// The processes this program started whose program is curl.
std::vector<pid_t> curlChildren()
{
  std::vector<pid_t> out;
  for (const QString& entry : QDir("/proc").entryList(QDir::Dirs)) {
    bool number = false;
    const pid_t pid = entry.toInt(&number);
    if (!number)
      continue;
    QFile stat("/proc/" + entry + "/stat");
    // A process can end between the listing and this open, so a failure just means moving on.
    if (!stat.open(QIODevice::ReadOnly))
      continue;
    const QByteArray s = stat.readAll();
    // The program name stands in parentheses and may itself contain one, so the last closing
    // parenthesis marks its end.
    const qsizetype close = s.lastIndexOf(')');
    if (close < 0 || !s.mid(s.indexOf('(') + 1, close - s.indexOf('(') - 1).startsWith("curl"))
      continue;
    // After the name come the state and then the parent's id: "12 (curl) S 7" leaves "S 7", whose
    // second field is 7.
    if (s.mid(close + 2).split(' ').value(1).toInt() == getpid())
      out.push_back(pid);
  }
  return out;
}

TEST(FtpsTest, CurlUploadsWithTheLoginOnItsStandardInputOnly)
{
  // Holds a quote, a backslash, a newline and a tab, which need escaping, and an apostrophe and a
  // space, which must pass unchanged.
  const QString pass = QStringLiteral("a\"b\\c d\ne\tf'g");
  EXPECT_EQ(DidazEvidi::curlUserConfig("drop", pass), "user = \"drop:a\\\"b\\\\c d\\ne\\tf'g\"\n");

  // The throttle makes 900 KiB last long enough for a sampler firing every 15 ms to catch curl
  // more than ten times.
  ASSERT_TRUE(fake().startFtps(QStringLiteral("drop"), pass, 256 * 1024));
  QTemporaryDir dir;
  const QByteArray bytes = randomBytes(900 * 1024);
  const QString path = writeFile(dir, "scan.zip", bytes);
  QFuture<CloudResult> sent = DidazEvidi::ftpsUpload(path, QStringLiteral("rawscan-"), 600, fake().account.ftp);
  // Sample curl's command line while the throttled transfer runs.
  int samples = 0;
  QTimer sampler;
  sampler.setTimerType(Qt::PreciseTimer);
  QObject::connect(&sampler, &QTimer::timeout, [&] {
    for (pid_t pid : curlChildren()) {
      QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
      if (!cmdline.open(QIODevice::ReadOnly))
        continue;
      const QByteArray args = cmdline.readAll();
      // A process that has exited but is not yet reaped still has its stat entry, with an empty
      // command line.
      if (args.isEmpty())
        continue;
      ++samples;
      EXPECT_FALSE(args.contains("a\"b")) << args.toStdString();
      EXPECT_FALSE(args.contains("drop")) << args.toStdString();
      EXPECT_TRUE(args.contains("--ssl-reqd"));
    }
  });
  sampler.start(15);
  const CloudResult r = awaitFuture(sent, 120000);
  sampler.stop();
  // Without this the checks in the sampler could pass simply by never having run.
  EXPECT_GT(samples, 10);
  ASSERT_TRUE(r.first) << r.second.toStdString();
  EXPECT_TRUE(QRegularExpression("^rawscan-[0-9]{13}\\.zip$").match(r.second).hasMatch()) << r.second.toStdString();
  QFile arrived(QDir(fake().ftpsRoot()).filePath(r.second));
  ASSERT_TRUE(arrived.open(QIODevice::ReadOnly));
  EXPECT_TRUE(arrived.readAll() == bytes);

  // A certificate curl does not trust fails the transfer with curl's words.
  const QByteArray trusted = qgetenv("CURL_CA_BUNDLE");
  // curl inherits the environment when it starts, so pointing it at the system's bundle makes the
  // fake's certificate unknown. The earlier value returns only after the transfer has ended.
  qputenv("CURL_CA_BUNDLE", "/etc/ssl/certs/ca-certificates.crt");
  const CloudResult untrusted = awaitFuture(DidazEvidi::ftpsUpload(path, QStringLiteral("dataset-"), 60, fake().account.ftp));
  qputenv("CURL_CA_BUNDLE", trusted);
  EXPECT_FALSE(untrusted.first);
  EXPECT_TRUE(untrusted.second.startsWith("FTPS: curl: (60)")) << untrusted.second.toStdString();

  // A wrong password is curl's login failure.
  QJsonObject wrong = fake().account.ftp;
  // Only the password changes, so host, TLS and user name are as in the transfer that succeeded,
  // and exit code 67 can come only from the login.
  wrong["pass"] = "nope";
  const CloudResult refused = awaitFuture(DidazEvidi::ftpsUpload(path, QStringLiteral("dataset-"), 60, wrong));
  EXPECT_FALSE(refused.first);
  EXPECT_TRUE(refused.second.startsWith("FTPS: curl: (67)")) << refused.second.toStdString();
}

// The refused hosts cover each way out of the address: a path, a user, an option after a space, a
// second configuration line, a leading dash, and ports that fit the pattern but lie outside 1 to
// 65535.
TEST(FtpsTest, OnlyAHostNameOrAddressMakesADestination)
{
  struct Case {
    const char* host;
    bool usable;
  } cases[] = {{"ftp.example.org", true}, {"127.0.0.1:2121", true}, {"[::1]:21", true}, {"a-b.c", true},
               {"host/path", false},      {"user@host", false},      {"host -K /tmp/x", false}, {"host:0", false},
               {"host:99999", false},     {"-host", false},          {"host\nurl = x", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(DidazEvidi::ftpsHost(QJsonObject{{"host", c.host}}).has_value(), c.usable);
  }
  // Refused before curl runs: the route is unavailable.
  const CloudResult r = awaitFuture(DidazEvidi::ftpsUpload("/nonexistent", "x-", 10, QJsonObject{{"host", "a b"}}));
  // Had curl been started, the message would begin with "FTPS: " instead; the missing file plays
  // no part because the host is checked first.
  EXPECT_EQ(r, CloudResult(false, l10n::tr("vaduvezud_ftps_down")));
}

}  // namespace
}  // namespace quarlis::app
