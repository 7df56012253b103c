/*
 * Tests installing the training tools against a local download service. A test packs an archive
 * with serveTool, lists its entry with publish, then calls LocalTrain and checks the returned path
 * or error text, the files under toolsDir and the requests the service counted. The service is
 * shared by the suite, so request counts and archives carry over between tests, while SetUp resets
 * the language, the service host, the catalogue route and the tools folder. Packing comes before
 * publish, since the entry carries the digest of the finished file.
 */
#include "app/splats/local_train.h"

#include "app/core/loc.h"
#include "app/core/net_service.h"
#include "engine/core/common/folder_lock.h"
#include "testing/download_service/download_service.h"
#include "testing/qt/loopback_http.h"
#include "testing/qt/widget_test.h"

#include <QDirIterator>
#include <QJsonArray>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <set>

namespace quarlis::app {
namespace {

using quarlis::testing::awaitFuture;
using quarlis::testing::toolOutcome;
using quarlis::testing::DownloadService;
using quarlis::testing::packArchive;
using quarlis::testing::sha256Of;

QJsonObject file(const QString& name, int size, int mode = 0755)
{
  return {{"name", name}, {"size", size}, {"mode", mode}};
}

// Every path under `root` (links not followed), but those under `skip`.
std::set<QString> listing(const QString& root, const QString& skip)
{
  std::set<QString> out;
  // Hidden entries and, through System, links whose target does not exist are listed too, so stray
  // dot files and dangling links show up in a comparison.
  QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    if (!path.startsWith(skip))
      out.insert(path);
  }
  return out;
}

class LocalTrainTest : public ::testing::Test {
 protected:
  // The framework builds a new fixture object for each test, so the service has to be static to
  // last the whole suite.
  static void SetUpTestSuite() { service = new DownloadService; }
  static void TearDownTestSuite() { delete service; }

  void SetUp() override
  {
    Loc::instance().setLang(QStringLiteral("en"));
    // One test points the service host at another server, so it is set back before each test.
    service->becomeServiceHost();
    // An empty rule takes off an override such as a 503 answer; routes live in the shared service,
    // not in the fixture.
    service->route(QStringLiteral("/download/tools/tools.json"), {});
    QDir(LocalTrain::toolsDir()).removeRecursively();
  }

  // Serves the archive /archives/<name> made of `members`; its catalogue entry.
  QJsonObject serveTool(const QString& name, const QJsonArray& members, const QString& exe, double sizeMb = 0)
  {
    // The name gives both the file in the service folder and its address, so the digest below is
    // that of the file handed out.
    const QString path = service->folder() + QStringLiteral("/archives/") + name;
    QDir().mkpath(QFileInfo(path).absolutePath());
    EXPECT_TRUE(packArchive(path, members));
    return {{"archive", service->url(QStringLiteral("/archives/") + name)},
            {"exe", exe},
            {"sha256", sha256Of(path)},
            {"size_mb", sizeMb}};
  }
  // The default of 60,000 bytes is above the 50,000 an installed executable needs. size_mb stays
  // 0, so this entry adds nothing to missingDownloadMb.
  QJsonObject colmapEntry(const QString& name = QStringLiteral("colmap-1.tar"), int size = 60000)
  {
    return serveTool(name, {file(QStringLiteral("colmap/bin/colmap"), size)}, QStringLiteral("colmap/bin/colmap"));
  }
  // Replaces the whole catalogue, so a caller has to repeat the tools it wants to keep beside the
  // one it changes.
  void publish(const QJsonObject& tools)
  {
    // Another platform's entries are never read.
    const QJsonObject other{{"colmap", QJsonObject{{"archive", "https://elsewhere.example/c.tar"}}}};
    service->put(QStringLiteral("/download/tools/tools.json"),
                 QJsonDocument(QJsonObject{{LocalTrain::platformKey(), tools}, {"mac-arm64", other}}).toJson());
  }
  // The address without scheme and host, the form in which the service's count and route take it.
  static QString archivePath(const QJsonObject& entry) { return QUrl(entry["archive"].toString()).path(); }

  static DownloadService* service;
};
DownloadService* LocalTrainTest::service = nullptr;

// A stamped executable of exactly 50,000 bytes is reused; one byte less and
// the tool comes again.
TEST_F(LocalTrainTest, ReusesAStampedExecutableFromFiftyThousandBytes)
{
  const QJsonObject entry = colmapEntry();
  publish({{"colmap", entry}, {"brush", entry}});
  struct Case {
    int size;
    bool downloads;
  };
  for (const Case c : {Case{50000, false}, Case{49999, true}}) {
    SCOPED_TRACE(c.size);
    QDir(LocalTrain::toolsDir()).removeRecursively();
    const QString exe = LocalTrain::toolsDir() + QStringLiteral("/colmap/bin/colmap");
    QDir().mkpath(QFileInfo(exe).absolutePath());
    QFile f(exe);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // This file gets no execute bit, so a kept file can be told from a downloaded one by
    // permission as well as by size.
    f.write(QByteArray(c.size, 'x'));
    f.close();
    // The stamp matches the catalogue entry in both cases, which leaves the size to decide.
    LocalTrain::stamp(QStringLiteral("colmap"), entry);
    const int before = service->count(archivePath(entry));
    const auto [path, error] = toolOutcome(LocalTrain::ensureTool(QStringLiteral("colmap"), {}));
    ASSERT_TRUE(path) << error.toStdString();
    EXPECT_EQ(*path, exe);
    EXPECT_EQ(service->count(archivePath(entry)) - before, c.downloads ? 1 : 0);
    EXPECT_EQ(QFileInfo(exe).size(), c.downloads ? 60000 : c.size);
    EXPECT_EQ(QFileInfo(exe).isExecutable(), c.downloads);
    EXPECT_FALSE(QFileInfo::exists(LocalTrain::toolsDir() + QStringLiteral("/colmap-1.tar")));
  }
}

// A new archive address in the catalogue brings the tool again; the stamp,
// compact JSON, names the new archive.
TEST_F(LocalTrainTest, ChangedArchiveAddressDownloadsAgain)
{
  const QJsonObject first = colmapEntry(QStringLiteral("colmap-1.tar"), 60000);
  publish({{"colmap", first}, {"brush", first}});
  ASSERT_TRUE(toolOutcome(LocalTrain::ensureTool(QStringLiteral("colmap"), {})).first);
  // Both archives hold the executable at the same path, so the file on disk alone would pass as
  // installed; the archive address kept in the stamp is what differs.
  const QJsonObject second = colmapEntry(QStringLiteral("colmap-2.tar"), 70000);
  publish({{"colmap", second}, {"brush", first}});
  const auto [path, error] = toolOutcome(LocalTrain::ensureTool(QStringLiteral("colmap"), {}));
  ASSERT_TRUE(path) << error.toStdString();
  EXPECT_EQ(QFileInfo(*path).size(), 70000);
  EXPECT_EQ(service->count(archivePath(second)), 1);
  QFile stamp(LocalTrain::stampFile());
  ASSERT_TRUE(stamp.open(QIODevice::ReadOnly));
  // JSON objects write their keys in sorted order, archive before exe, so the bytes can be
  // compared directly. The digest and size_mb are not part of the stamp.
  EXPECT_EQ(stamp.readAll(), QJsonDocument(QJsonObject{{"colmap", QJsonObject{{"archive", second["archive"]},
                                                                              {"exe", "colmap/bin/colmap"}}}})
                                 .toJson(QJsonDocument::Compact));
}

// Without the catalogue an installed tool is still found from its stamp, but
// ensureTool asks the catalogue first; plain http is no catalogue either.
TEST_F(LocalTrainTest, InstalledToolFoundOfflineButEnsureToolUnavailable)
{
  const QJsonObject entry = colmapEntry();
  publish({{"colmap", entry}, {"brush", entry}});
  ASSERT_TRUE(toolOutcome(LocalTrain::ensureTool(QStringLiteral("colmap"), {})).first);
  // brush is not installed at this point; the total is still 0 because its entry gives a size_mb
  // of 0.
  EXPECT_EQ(awaitFuture(LocalTrain::missingDownloadMb()), 0);
  EXPECT_TRUE(awaitFuture(LocalTrain::available()));

  service->route(QStringLiteral("/download/tools/tools.json"), {{"status", 503}});
  EXPECT_EQ(LocalTrain::installedTool(QStringLiteral("colmap")),
            LocalTrain::toolsDir() + QStringLiteral("/colmap/bin/colmap"));
  EXPECT_FALSE(LocalTrain::installedTool(QStringLiteral("brush")));
  const auto [path, error] = toolOutcome(LocalTrain::ensureTool(QStringLiteral("colmap"), {}));
  EXPECT_FALSE(path);
  EXPECT_EQ(error, QStringLiteral("Local processing not yet available on this platform."));
  EXPECT_FALSE(awaitFuture(LocalTrain::toolInfo(QStringLiteral("colmap"))));
  EXPECT_FALSE(awaitFuture(LocalTrain::available()));
  // Without a catalogue the answer is 0 as well, so 0 alone does not tell installed tools from an
  // unreachable catalogue.
  EXPECT_EQ(awaitFuture(LocalTrain::missingDownloadMb()), 0);
  EXPECT_EQ(toolOutcome(LocalTrain::ensureTools({})).second, QStringLiteral("Local processing not yet available on this platform."));

  service->route(QStringLiteral("/download/tools/tools.json"), {});
  // This server would hand out an entry for colmap over plain http. Its empty target list shows
  // that the address is refused before a request is sent, not after reading the answer.
  testing::LoopbackServer http;
  http.answer(QStringLiteral("/download/tools/tools.json"),
              {200, QJsonDocument(QJsonObject{{LocalTrain::platformKey(), QJsonObject{{"colmap", entry}}}}).toJson()});
  ASSERT_TRUE(setServiceHost(http.root()));
  EXPECT_FALSE(awaitFuture(LocalTrain::toolInfo(QStringLiteral("colmap"))));
  EXPECT_TRUE(http.targets.isEmpty());
}

// Download progress is received ÷ length, or -1 for every chunk of an
// answer without a length; unpacking reports -1.
TEST_F(LocalTrainTest, ProgressWithAndWithoutContentLength)
{
  const QJsonObject entry = colmapEntry(QStringLiteral("colmap-big.tar"), 400000);
  publish({{"colmap", entry}, {"brush", entry}});
  for (const bool length : {true, false}) {
    SCOPED_TRACE(length);
    QDir(LocalTrain::toolsDir()).removeRecursively();
    // Paced, so that the body comes in several reads even on a loaded machine.
    service->route(archivePath(entry), length ? QJsonObject{{"pace", 0.02}}
                                              : QJsonObject{{"nolength", true}, {"pace", 0.02}});
    std::vector<std::pair<QString, double>> seen;
    const auto [path, error] = toolOutcome(LocalTrain::ensureTool(
        QStringLiteral("colmap"), [&](const QString& label, double fraction) { seen.emplace_back(label, fraction); }));
    ASSERT_TRUE(path) << error.toStdString();
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen.back(), std::make_pair(QStringLiteral("Installing colmap…"), -1.0));
    double last = 0;
    for (size_t i = 0; i + 1 < seen.size(); ++i) {
      EXPECT_EQ(seen[i].first, QStringLiteral("Downloading colmap…"));
      if (!length) {
        EXPECT_EQ(seen[i].second, -1.0);
      } else {
        EXPECT_GE(seen[i].second, last);
        last = seen[i].second;
      }
    }
    if (length) {
      // Fractions may repeat or grow, but the final one is the full length received over the
      // length announced, so exactly 1.0.
      EXPECT_DOUBLE_EQ(last, 1.0);
    }
    service->route(archivePath(entry), {});
  }
}

// The install's own failure texts.
TEST_F(LocalTrainTest, InstallFailureTexts)
{
  const QString garbage = service->folder() + QStringLiteral("/archives/garbage.tar");
  // The entry below carries the right digest for these bytes, so the digest check passes and tar
  // is the step that fails.
  service->put(QStringLiteral("/archives/garbage.tar"), QByteArray(5000, 'g'));
  struct Case {
    const char* name;
    QJsonObject entry;
    QString expected;  // the whole text, or its start when it ends with "…"
    bool archiveStays;
  };
  const QString missingUrl = service->url(QStringLiteral("/archives/nowhere.tar"));
  // The cases stop at different stages: the download, tar, then the check of the unpacked
  // executable. The 64 letters "a" are a well-formed digest, so the first case gets as far as the
  // download. In the last two the archive unpacks, but the executable is absent or, at 1,000
  // bytes, under the 50,000 minimum.
  const Case cases[] = {
      {"status",
       {{"archive", missingUrl}, {"exe", "colmap/bin/colmap"}, {"sha256", QString(64, 'a')}},
       QStringLiteral("HTTP 404 — ") + missingUrl,
       false},
      {"not an archive",
       {{"archive", service->url(QStringLiteral("/archives/garbage.tar"))},
        {"exe", "colmap/bin/colmap"},
        {"sha256", sha256Of(garbage)}},
       QStringLiteral("tar: …"),
       true},
      {"executable missing",
       serveTool(QStringLiteral("other.tar"), {file(QStringLiteral("colmap/README"), 60000)},
                 QStringLiteral("colmap/bin/colmap")),
       QStringLiteral("colmap/bin/colmap absent ou tronqué après extraction"),
       false},
      {"executable short",
       serveTool(QStringLiteral("short.tar"), {file(QStringLiteral("colmap/bin/colmap"), 1000)},
                 QStringLiteral("colmap/bin/colmap")),
       QStringLiteral("colmap/bin/colmap absent ou tronqué après extraction"),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QDir(LocalTrain::toolsDir()).removeRecursively();
    publish({{"colmap", c.entry}, {"brush", c.entry}});
    const auto [path, error] = toolOutcome(LocalTrain::ensureTool(QStringLiteral("colmap"), {}));
    EXPECT_FALSE(path);
    // 0x2026 is the character "…". Chopping it turns "tar: …" into the required start "tar: ", and
    // the error must be longer than those six characters, so at least two come from tar itself.
    if (c.expected.endsWith(QChar(0x2026))) {
      EXPECT_TRUE(error.startsWith(c.expected.chopped(1))) << error.toStdString();
      EXPECT_GT(error.size(), c.expected.size()) << "tar's own error text";
    } else {
      EXPECT_EQ(error, c.expected);
    }
    const QString name = c.entry["archive"].toString().section('/', -1);
    EXPECT_EQ(QFileInfo::exists(LocalTrain::toolsDir() + '/' + name), c.archiveStays);
  }
}

// No catalogue can make the install write outside the tools folder, or
// unpack what does not match its digest.
TEST_F(LocalTrainTest, UnsafeCataloguesAreRefused)
{
  QTemporaryDir outside;
  const QString sandbox = quarlis::testing::sandboxFolder();
  const QJsonObject good = colmapEntry();
  const QString exe = QStringLiteral("colmap/bin/colmap");
  // Changes one field of an entry that would install, or drops it when given Undefined, so the
  // refusal can come from that field alone.
  auto with = [&](const QString& key, const QJsonValue& value) {
    QJsonObject e = good;
    if (value.isUndefined())
      e.remove(key);
    else
      e.insert(key, value);
    return e;
  };
  // Adds a good executable after the given members, so the install cannot fail merely because the
  // executable is missing.
  auto archive = [&](const QString& name, QJsonArray members) {
    members.append(file(exe, 60000));
    return serveTool(name, members, exe);
  };
  struct Case {
    const char* name;
    QJsonObject entry;
    const char* fragment;
  };
  // The first cases spoil a field of the entry, the others a member of an archive whose digest is
  // right. Member names alone do not decide: lnk/evil looks harmless but lands outside once lnk
  // points there. The relative link is resolved from colmap/, so its first ".." reaches the
  // unpacking folder and the other three climb above it.
  const Case cases[] = {
      {"wrong digest", with("sha256", QString(64, '0')), "empreinte SHA-256 incorrecte"},
      {"no digest", with("sha256", QJsonValue::Undefined), "empreinte SHA-256 absente"},
      {"digest not hexadecimal", with("sha256", QStringLiteral("z").repeated(64)), "empreinte SHA-256 absente"},
      {"exe going up", with("exe", "../x"), "chemin d'exécutable refusé"},
      {"exe absolute", with("exe", "/bin/sh"), "chemin d'exécutable refusé"},
      {"archive named ..", with("archive", service->url(QStringLiteral("/archives/.."))), "nom d'archive refusé"},
      {"archive over http", with("archive", QStringLiteral("http://127.0.0.1:9/c.tar")), "adresse d'archive refusée"},
      {"member going up", archive("up.tar", {file("../evil", 10)}), "archive refusée"},
      {"member absolute", archive("abs.tar", {file(outside.path() + "/evil", 10)}), "archive refusée"},
      {"link out, then a file through it",
       archive("link.tar", {QJsonObject{{"name", "lnk"}, {"type", "symlink"}, {"target", outside.path()}},
                            file("lnk/evil", 10)}),
       "archive refusée"},
      {"relative link out",
       archive("rel.tar", {QJsonObject{{"name", "colmap/lnk"}, {"type", "symlink"}, {"target", "../../../.."}},
                           file("colmap/lnk/evil", 10)}),
       "archive refusée"},
      {"hard link out", archive("hard.tar", {QJsonObject{{"name", "h"}, {"type", "hardlink"}, {"target", "../x"}}}),
       "archive refusée"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QDir(LocalTrain::toolsDir()).removeRecursively();
    const QString tools = LocalTrain::toolsDir();
    const auto before = listing(sandbox, tools);
    const auto beforeOutside = listing(outside.path(), tools);
    publish({{"colmap", c.entry}, {"brush", good}});
    const auto [path, error] = toolOutcome(LocalTrain::ensureTool(QStringLiteral("colmap"), {}));
    EXPECT_FALSE(path);
    EXPECT_TRUE(error.contains(QString::fromUtf8(c.fragment))) << error.toStdString();
    EXPECT_EQ(listing(sandbox, tools), before);
    EXPECT_EQ(listing(outside.path(), tools), beforeOutside);
    // Nothing was unpacked and no download is left.
    EXPECT_EQ(listing(tools, QStringLiteral("\n")), std::set<QString>{}) << c.name;
  }
}

// Two installs of one tool at once share one download and one result.
TEST_F(LocalTrainTest, ConcurrentInstallsShareOneDownload)
{
  const QJsonObject entry = colmapEntry(QStringLiteral("colmap-shared.tar"), 300000);
  publish({{"colmap", entry}, {"brush", entry}});
  int firstReports = 0, secondReports = 0;
  // Both calls are made before either is awaited, so the second can join the first. The counters
  // are captured by reference and stay alive because both outcomes are awaited below. The joined
  // caller gets progress reports too, not just the result.
  auto a = LocalTrain::ensureTool(QStringLiteral("colmap"), [&](const QString&, double) { ++firstReports; });
  auto b = LocalTrain::ensureTool(QStringLiteral("colmap"), [&](const QString&, double) { ++secondReports; });
  const auto first = toolOutcome(a), second = toolOutcome(b);
  ASSERT_TRUE(first.first && second.first) << first.second.toStdString() << second.second.toStdString();
  EXPECT_EQ(*first.first, *second.first);
  EXPECT_EQ(service->count(archivePath(entry)), 1);
  EXPECT_GT(firstReports, 0);
  EXPECT_GT(secondReports, 0);
}

// Debian's COLMAP and a stand-in Brush installed together; what is left to
// download counts whole megabytes.
TEST_F(LocalTrainTest, EnsureToolsInstallsRunnableTools)
{
  // Packs the machine's own /usr/bin/colmap, which therefore has to be installed; a real program
  // is needed because it is run after unpacking.
  const QJsonObject colmap = serveTool(QStringLiteral("colmap-linux.tar"),
                                       {QJsonObject{{"name", "colmap/bin/colmap"}, {"from", "/usr/bin/colmap"}, {"mode", 0755}}},
                                       QStringLiteral("colmap/bin/colmap"), 312.7);
  // The script is far shorter than the 50,000-byte minimum, so the member asks for 60,000 bytes.
  QJsonObject brushFile = file(QStringLiteral("brush/brush"), 60000);
  brushFile.insert("data", "#!/bin/sh\necho brush-stand-in\nexit 0\n");
  const QJsonObject brush = serveTool(QStringLiteral("brush.tar"), {brushFile}, QStringLiteral("brush/brush"), 20.9);
  publish({{"colmap", colmap}, {"brush", brush}});
  EXPECT_TRUE(LocalTrain::supported());
  EXPECT_FALSE(LocalTrain::gpuName().isEmpty());
  // Each size is cut to whole megabytes before adding: 312.7 gives 312 and 20.9 gives 20, so 332.
  // Cutting the sum 333.6 instead would give 333.
  EXPECT_EQ(awaitFuture(LocalTrain::missingDownloadMb()), 312 + 20);

  // Unpacking left by a run that died (its owner's mark free) goes with the
  // next install; the tools folder keeps no mark of its own.
  const QString dead = LocalTrain::toolsDir() + QStringLiteral("/.staging-dead01");
  ASSERT_TRUE(QDir().mkpath(dead));
  // Opening creates the mark file, and the temporary QFile closes it at the end of the statement,
  // so nothing holds it when the install looks.
  QFile(dead + '/' + QLatin1String(talvex::kWorkFolderLock)).open(QIODevice::WriteOnly);
  const auto [paths, error] = toolOutcome(LocalTrain::ensureTools({}));
  ASSERT_TRUE(paths) << error.toStdString();
  EXPECT_EQ(paths->keys(), (QStringList{"brush", "colmap"}));
  EXPECT_FALSE(QFileInfo::exists(dead));
  QStringList left;
  for (QDirIterator it(LocalTrain::toolsDir(), QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                       QDirIterator::Subdirectories);
       it.hasNext();) {
    const QString name = QFileInfo(it.next()).fileName();
    if (name.startsWith(QLatin1String(".staging-")) || name == QLatin1String(talvex::kWorkFolderLock))
      left << it.filePath();
  }
  EXPECT_EQ(left, QStringList());
  EXPECT_EQ(awaitFuture(LocalTrain::missingDownloadMb()), 0);
  // Running both tools from the returned paths shows that contents and execute bits came through
  // the unpacking.
  QProcess run;
  run.start(paths->value("colmap"), {QStringLiteral("help")});
  ASSERT_TRUE(run.waitForFinished(60000));
  EXPECT_EQ(run.exitCode(), 0);
  EXPECT_TRUE(run.readAll().contains("COLMAP"));
  run.start(paths->value("brush"), {});
  ASSERT_TRUE(run.waitForFinished(60000));
  EXPECT_EQ(run.readAllStandardOutput().trimmed(), "brush-stand-in");
  EXPECT_TRUE(QFileInfo(LocalTrain::cacheDir()).isDir());
}

}  // namespace
}  // namespace quarlis::app
