// Published packages: version manifests from the fake service, downloads
// checked against their digest (and against sha256sum), the assets as the
// fallback, and the start-up pre-fetch.
#include "app/scanner/doduz_installer.h"

#include "app/common/digest.h"
#include "app/core/loc.h"
#include "testing/fakeadb/logged_installer.h"
#include "testing/fakecloud/fake_cloud.h"
#include "testing/qt/widget_test.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <ostream>

// GoogleTest finds this by argument-dependent lookup, so it has to stand in the global namespace,
// where QString lives. Failed comparisons then show the text itself.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace quarlis::app {
namespace {

using l10n::trf;
using quarlis::testing::awaitFuture;
using quarlis::testing::LoggedInstaller;
using quarlis::testing::FakeCloud;

// An unreadable file gives the same empty array as an empty one. The tests compare with non-empty
// bytes, so a missing file still fails them.
QByteArray fileBytes(const QString& path)
{
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The digest as coreutils' sha256sum computes it, independently of ours.
QString sha256sum(const QString& path)
{
  QProcess p;
  p.start("sha256sum", {path});
  EXPECT_TRUE(p.waitForFinished(10000)) << "sha256sum (coreutils) is needed";
  // The tool prints the digest, blanks and then the path; only the part before the first blank is
  // kept.
  return QString::fromLatin1(p.readAllStandardOutput()).section(' ', 0, 0);
}

TEST(DoduzVersions, CompareVersions)
{
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  const Case cases[] = {
      {"1.10", "1.9", 1},   {"1.9", "1.10", -1},         {"2", "2.0.0.0", 0}, {"1.2.3.4.9", "1.2.3.4.1", 0},
      {"1.2-beta", "1.0", 0}, {"1.2", "1.2.1", -1},      {"", "0", 0},        {"3.0.0", "2.99.99.99", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(DoduzInstaller::compareVersions(c.a, c.b), c.expected);
  }
}

TEST(DoduzVersions, ManifestValidity)
{
  struct Case {
    const char* name;
    QByteArray body;
    bool valid;
  };
  // The "encoded slash" address decodes to "../../bin/adb", which is not a plain file name. The
  // last body is no raw string because \xff has to become a single byte that UTF-8 does not allow.
  // The numeric script digest stays valid, as only the digest is dropped.
  const Case cases[] = {
      {"complete", R"({"version":"1.3","url":"https://h.example/p/agent.tar.gz","sha256":"ab","extra":1})", true},
      {"with a script", R"({"version":"1.3","url":"https://h.example/a.tgz","sha256":"ab","diag_url":"https://h.example/d.sh","diag_sha256":"cd"})", true},
      {"script digest not a text", R"({"version":"1.3","url":"https://h.example/a.tgz","sha256":"ab","diag_url":"https://h.example/d.sh","diag_sha256":5})", true},
      {"no digest", R"({"version":"1.3","url":"https://h.example/a.tgz"})", false},
      {"version a number", R"({"version":1.3,"url":"https://h.example/a.tgz","sha256":"ab"})", false},
      {"plain http", R"({"version":"1.3","url":"http://h.example/a.tgz","sha256":"ab"})", false},
      {"script over http", R"({"version":"1.3","url":"https://h.example/a.tgz","sha256":"ab","diag_url":"http://h.example/d.sh","diag_sha256":"cd"})", false},
      {"no file name", R"({"version":"1.3","url":"https://h.example/p/","sha256":"ab"})", false},
      {"dot dot", R"({"version":"1.3","url":"https://h.example/p/..","sha256":"ab"})", false},
      {"encoded slash", R"({"version":"1.3","url":"https://h.example/p/..%2F..%2Fbin%2Fadb","sha256":"ab"})", false},
      {"not an object", R"(["1.3"])", false},
      {"not UTF-8", "{\"version\":\"1.\xff\",\"url\":\"https://h.example/a.tgz\",\"sha256\":\"ab\"}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Manifest::parse(c.body).has_value(), c.valid);
  }
}

// The fake service as the host, assets of the test's own, an empty cache.
class DoduzPackages : public ::testing::Test {
 public:
  // The asset root is process-wide, so it is remembered here, before SetUp changes it.
  DoduzPackages() : previousRoot(DoduzInstaller::assetRoot()) {}
  // One test also calls this by hand between its cases, so it must reset everything a case can
  // leave behind. The members are public because the cases' lambdas reach them through a reference
  // to this class.
  void SetUp() override
  {
    cloud.clearScripts();
    for (const char* path : {"/version/doduz_agent.json", "/version/doduz_qs.json"})
      cloud.withdraw(path);
    cloud.refuseConnections(false);
    // Both the manifests in memory and the cache on disk outlive a test. Leaving either would let
    // a test be served by the downloads of the one before it.
    DoduzInstaller::forgetManifests();
    QDir(DoduzInstaller::_cache()).removeRecursively();
    DoduzInstaller::setAssetRoot(assets.path());
    // The versions the published ones are measured against: 1.2.0 for the agent, 2.0.0 for the
    // scanning program. The line ends also check that readAsset trims them.
    writeAsset("doduz_agent/VERSION", "1.2.0\n");
    writeAsset("doduz_qs/VERSION", "2.0.0\n");
    writeAsset("doduz_qs/quarlis-doduz.tar.gz", "the package in the assets");
  }
  void TearDown() override
  {
    // The service is shared, so a test that cut the connections must not leave them cut for the
    // next one.
    cloud.refuseConnections(false);
    // The temporary asset folder is deleted with the fixture, so the root must not keep pointing
    // at it.
    DoduzInstaller::setAssetRoot(previousRoot);
  }
  void writeAsset(const QString& name, const QByteArray& bytes)
  {
    QDir().mkpath(QFileInfo(assets.filePath(name)).path());
    QFile f(assets.filePath(name));
    // A fatal assertion in a helper leaves only the helper; the test itself goes on and is marked
    // as failed.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
  }
  // Publishes `bytes` at /paquets/<name> and a manifest for it at `manifest`.
  QString publish(const QString& manifest, const QString& version, const QString& name, const QByteArray& bytes,
                  QJsonObject extra = {})
  {
    // The service's root has to be an https address, or Manifest::parse would refuse each manifest
    // published here.
    const QString url = cloud.root().toString() + "/paquets/" + name;
    cloud.publish("/paquets/" + name, FakeCloud::raw(200, bytes));
    // Inserted after the caller's extras, so these three fields win over extras of the same name.
    extra.insert("version", version);
    extra.insert("url", url);
    extra.insert("sha256", sha256Hex(bytes));
    cloud.publish(manifest, FakeCloud::json(extra));
    return url;
  }
  // Counts the requests that reached the service; a package served from the cache adds none.
  size_t fetches(const QString& name) const { return cloud.requestsOf("/paquets/" + name).size(); }

  FakeCloud& cloud = quarlis::testing::sharedFakeCloud();
  QTemporaryDir assets;
  const QString previousRoot;
};

// Follows one newer agent from the manifest to the cached file, then asks again. 1.3.0 is above
// the asset's 1.2.0 because the second part, 3, exceeds 2.
TEST_F(DoduzPackages, NewerAgentIsDownloadedOnceAndChecked)
{
  publish("/version/doduz_agent.json", "1.3.0", "doduz-agent-1.3.0.tar.gz", "agent 1.3.0");
  LoggedInstaller installer;
  const std::optional<QString> file = awaitFuture(installer._agentPublie());
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, DoduzInstaller::_cache() + "/doduz-agent-1.3.0.tar.gz");
  EXPECT_EQ(fileBytes(*file), "agent 1.3.0");
  // Compares an outside computation on the file with our digest of the expected bytes, so an error
  // in our own digest code cannot hide itself.
  EXPECT_EQ(sha256sum(*file), sha256Hex("agent 1.3.0"));
  EXPECT_TRUE(QFile::exists(DoduzInstaller::_cache() + "/doduz_agent.json"));
  // The partial file was renamed to the final name, not copied.
  EXPECT_FALSE(QFile::exists(*file + ".part"));
  EXPECT_EQ(awaitFuture(DoduzInstaller::availableAgentVersion()), "1.3.0");

  // Within the run: the manifest is not asked again, the package not fetched again.
  const size_t manifests = cloud.requestsOf("/version/doduz_agent.json").size();
  EXPECT_EQ(awaitFuture(installer._agentPublie()), file);
  EXPECT_EQ(cloud.requestsOf("/version/doduz_agent.json").size(), manifests);
  EXPECT_EQ(fetches("doduz-agent-1.3.0.tar.gz"), 1u);
  // _agentPublie logs failures only, so two good calls leave the log empty.
  EXPECT_TRUE(installer.log.isEmpty());
}

TEST_F(DoduzPackages, ScanningProgramPackageOrTheAssets)
{
  const QString assetCopy = DoduzInstaller::adbFolder() + "/quarlis-doduz.tar.gz";
  struct Case {
    const char* name;
    // Runs after SetUp and changes what the service or the assets offer for this case.
    std::function<void(DoduzPackages&)> setUp;
    QByteArray installed;  // the bytes of the file _paquetQs gives
    QStringList log;
  };
  // The log tells how far each case got: no line means no download was started, the "downloading"
  // line alone means it succeeded, and both lines mean it was started and then refused.
  const Case cases[] = {
      {"newer published",
       [](DoduzPackages& t) { t.publish("/version/doduz_qs.json", "2.1.0", "quarlis-doduz-2.1.0.tar.gz", "qs 2.1.0"); },
       "qs 2.1.0", {trf("qs_downloading", "2.1.0")}},
      {"equal version: the asset",
       [](DoduzPackages& t) { t.publish("/version/doduz_qs.json", "2.0.0", "quarlis-doduz-2.0.0.tar.gz", "qs 2.0.0"); },
       "the package in the assets", {}},
      {"asset version unknown: any published one",
       [](DoduzPackages& t) {
         // Without the file the asset version reads "?", so even 0.1 is accepted; against 2.0.0 it
         // would have been turned down.
         QFile::remove(t.assets.filePath("doduz_qs/VERSION"));
         t.publish("/version/doduz_qs.json", "0.1", "quarlis-doduz-0.1.tar.gz", "qs 0.1");
       },
       "qs 0.1", {trf("qs_downloading", "0.1")}},
      {"upper-case digest",
       [](DoduzPackages& t) {
         // The manifest itself is valid, so the download starts. It then fails because digests are
         // compared as exact text and ours is in lower case.
         const QByteArray bytes = "qs 2.2.0";
         t.cloud.publish("/paquets/q.tar.gz", FakeCloud::raw(200, bytes));
         t.cloud.publish("/version/doduz_qs.json",
                         FakeCloud::json({{"version", "2.2.0"},
                                          {"url", t.cloud.root().toString() + "/paquets/q.tar.gz"},
                                          {"sha256", sha256Hex(bytes).toUpper()}}));
       },
       "the package in the assets", {trf("qs_downloading", "2.2.0"), trf("qs_download_failed", "empreinte")}},
      {"package missing on the service",
       [](DoduzPackages& t) {
         // Publishing and then withdrawing leaves a manifest that announces a package the service
         // answers with 404.
         t.publish("/version/doduz_qs.json", "2.3.0", "gone.tar.gz", "qs 2.3.0");
         t.cloud.withdraw("/paquets/gone.tar.gz");
       },
       "the package in the assets", {trf("qs_downloading", "2.3.0"), trf("qs_download_failed", "HTTP 404")}},
      {"package over plain http: the manifest is refused",
       [](DoduzPackages& t) {
         // Refused while the manifest is parsed, so the version is never compared and nothing is
         // logged, although 9.0 is above 2.0.0.
         t.cloud.publish("/version/doduz_qs.json",
                         FakeCloud::json({{"version", "9.0"}, {"url", "http://127.0.0.1:9/q.tar.gz"}, {"sha256", "ab"}}));
       },
       "the package in the assets", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework has run this once for the whole test; each case needs its own clean cache and
    // forgotten manifests.
    SetUp();
    c.setUp(*this);
    LoggedInstaller installer;
    const QString file = awaitFuture(installer._paquetQs());
    EXPECT_EQ(fileBytes(file), c.installed);
    EXPECT_EQ(installer.log, c.log);
    // The expected bytes tell the two sources apart: the asset's begin with "the package", the
    // published ones with "qs". An asset must come from the private folder, not from the asset
    // root.
    if (c.installed.startsWith("the package"))
      EXPECT_EQ(file, assetCopy);
    else
      EXPECT_EQ(sha256sum(file), sha256Hex(c.installed));
    // A refused download leaves nothing in the cache.
    for (const QString& name : QDir(DoduzInstaller::_cache()).entryList(QDir::Files))
      EXPECT_TRUE(name.endsWith(".json") || c.installed.startsWith("qs")) << name.toStdString();
  }
}

TEST_F(DoduzPackages, OfflineTrustsACachedManifestOnlyWithItsPackage)
{
  const QString url = publish("/version/doduz_agent.json", "1.3.0", "doduz-agent-1.3.0.tar.gz", "agent 1.3.0");
  LoggedInstaller installer;
  ASSERT_TRUE(awaitFuture(installer._agentPublie()));

  // A new run, offline: the cached manifest and its package still serve.
  DoduzInstaller::forgetManifests();
  // With the manifest gone from memory and the service refusing, only the disk copy is left to
  // answer.
  cloud.refuseConnections(true);
  const QUrl manifest = DoduzInstaller::agentManifestUrl();
  std::optional<Manifest> m = awaitFuture(DoduzInstaller::_manifeste(manifest));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->version, "1.3.0");
  EXPECT_EQ(m->url, url);
  // The cached file matches the digest in the cached manifest, so no request is needed for the
  // package.
  EXPECT_EQ(awaitFuture(installer._agentPublie()), DoduzInstaller::_cache() + "/doduz-agent-1.3.0.tar.gz");

  // Without the package the manifest is not trusted.
  QFile::remove(DoduzInstaller::_cache() + "/doduz-agent-1.3.0.tar.gz");
  // No forgetManifests is needed before this: a manifest read from disk is not kept in memory, so
  // the package's absence is noticed at once.
  EXPECT_FALSE(awaitFuture(DoduzInstaller::_manifeste(manifest)));
  // With no manifest to go by, the version available is the asset's own.
  EXPECT_EQ(awaitFuture(DoduzInstaller::availableAgentVersion()), "1.2.0");
}

TEST_F(DoduzPackages, NewDigestUnderTheSameNameIsFetchedAgain)
{
  publish("/version/doduz_agent.json", "1.3.0", "doduz-agent.tar.gz", "agent 1.3.0");
  LoggedInstaller installer;
  ASSERT_TRUE(awaitFuture(installer._agentPublie()));
  // Otherwise the 1.3.0 manifest would be answered from memory and the new one never seen.
  DoduzInstaller::forgetManifests();
  publish("/version/doduz_agent.json", "1.3.1", "doduz-agent.tar.gz", "agent 1.3.1, mended");
  const std::optional<QString> file = awaitFuture(installer._agentPublie());
  ASSERT_TRUE(file);
  EXPECT_EQ(fileBytes(*file), "agent 1.3.1, mended");
  EXPECT_EQ(sha256sum(*file), sha256Hex("agent 1.3.1, mended"));
  // The file from 1.3.0 exists under the name but has another digest, hence one request for each
  // version.
  EXPECT_EQ(fetches("doduz-agent.tar.gz"), 2u);
}

TEST_F(DoduzPackages, OneDownloadPerAddressAtATime)
{
  const QString url = cloud.root().toString() + "/paquets/slow.tar.gz";
  FakeCloud::Reply slow = FakeCloud::raw(200, "slow package");
  // The delay keeps the first download under way while the second call is made.
  slow.delayMs = 300;
  cloud.publish("/paquets/slow.tar.gz", slow);
  const QString sha = sha256Hex("slow package");
  int started = 0;
  auto first = DoduzInstaller::_fichierPublie(url, sha, [&] { ++started; });
  // Finds the first one listed and waits. When it repeats itself the file is in the cache, so its
  // own callback does not run and the count stays at 1.
  auto second = DoduzInstaller::_fichierPublie(url, sha, [&] { ++started; });
  EXPECT_EQ(awaitFuture(first), awaitFuture(second));
  EXPECT_TRUE(awaitFuture(second).has_value());
  EXPECT_EQ(started, 1);
  EXPECT_EQ(fetches("slow.tar.gz"), 1u);
}

TEST_F(DoduzPackages, StartupPrefetchFetchesEverythingNewer)
{
  const QString script = cloud.root().toString() + "/paquets/doduz_diag.sh";
  cloud.publish("/paquets/doduz_diag.sh", FakeCloud::raw(200, "#!/bin/sh\necho diag\n"));
  // The script travels as extra fields of the scanning program's manifest; the agent's manifest
  // has none.
  publish("/version/doduz_qs.json", "2.1.0", "quarlis-doduz-2.1.0.tar.gz", "qs 2.1.0",
          {{"diag_url", script}, {"diag_sha256", sha256Hex("#!/bin/sh\necho diag\n")}});
  publish("/version/doduz_agent.json", "1.3.0", "doduz-agent-1.3.0.tar.gz", "agent 1.3.0");
  // One wait covers both packages and the script, since the pre-fetch chains them.
  awaitFuture(DoduzInstaller::prechargerPaquets());
  const QString cache = DoduzInstaller::_cache();
  EXPECT_EQ(fileBytes(cache + "/quarlis-doduz-2.1.0.tar.gz"), "qs 2.1.0");
  EXPECT_EQ(fileBytes(cache + "/doduz-agent-1.3.0.tar.gz"), "agent 1.3.0");
  EXPECT_EQ(sha256sum(cache + "/doduz_diag.sh"), sha256Hex("#!/bin/sh\necho diag\n"));
  EXPECT_EQ(awaitFuture(DoduzInstaller::_diagPublie()), cache + "/doduz_diag.sh");
  EXPECT_EQ(awaitFuture(DoduzInstaller::availableQsVersion()), "2.1.0");

  // Offline and with nothing cached, it ends quietly.
  DoduzInstaller::forgetManifests();
  QDir(cache).removeRecursively();
  cloud.refuseConnections(true);
  awaitFuture(DoduzInstaller::prechargerPaquets());
  // _cache() creates the folder again after its removal, so this sees an existing folder with no
  // files in it.
  EXPECT_TRUE(QDir(DoduzInstaller::_cache()).isEmpty());
  EXPECT_EQ(awaitFuture(DoduzInstaller::availableQsVersion()), "2.0.0");
}

}  // namespace
}  // namespace quarlis::app
