// The tour folder's look-ups as tables, and the tour server driven by curl
// over the loopback: paths, types, the guards (own Host, session token,
// paths and links out of the folder), one server for one folder at a time.
#include "app/visite360.h"

#include "app/loopback_server.h"
#include "app/visite360_page.h"

#include "testing/peers.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>

#include <gtest/gtest.h>

using quarlis::app::LoopbackServer;
using quarlis::app::Visite360;
using quarlis::app::Visite360Page;

namespace {

// Creates the missing parent folders first, so a test can name a nested path directly. A failed
// open ends only this helper, not the test that called it.
void writeText(const QString& path, const QByteArray& text)
{
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
  f.write(text);
}

// A file that cannot be opened reads as empty. fetch relies on this when curl got no answer and so
// left no head or body file.
QByteArray readAll(const QString& path)
{
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Each table below builds its own small tree on disk and asks one look-up about it. The rows sit
// on both sides of a limit, so a changed comparison or pattern shows up as one named row.
TEST(TourFolder, LookUps)
{
  QTemporaryDir dir;
  const QString scan = dir.path() + "/scan";
  writeText(scan + "/Visite virtuelle/index.html", "<html>");
  writeText(scan + "/Point clouds/a.ply", "ply");
  // The folder has the right name but no index.html, so "bare" must not count as a tour.
  writeText(dir.path() + "/bare/Visite virtuelle/nodes.json", "{}");
  struct Folder {
    const char* path;
    bool tour;
  };
  // For a file only its own parent is searched. a.ply therefore looks in "Point clouds" and
  // index.html inside the tour folder itself, and neither holds a "Visite virtuelle".
  const Folder folders[] = {{"scan", true}, {"scan/Point clouds/a.ply", false}, {"scan/Visite virtuelle/index.html", false},
                            {"bare", false}, {"", false}, {"missing", false}};
  for (const Folder& f : folders) {
    SCOPED_TRACE(f.path);
    // The empty row must stay an empty path; joined to the temporary folder it would test an
    // existing directory instead.
    const QString path = *f.path ? dir.path() + "/" + f.path : QString();
    EXPECT_EQ(Visite360::existe(path), f.tour);
    if (f.tour) {
      EXPECT_EQ(Visite360::dossier(path), scan + "/Visite virtuelle");
    }
  }
  // A file in the scan folder itself finds the scan's tour.
  writeText(scan + "/scan.bag", "bag");
  EXPECT_EQ(Visite360::dossier(scan + "/scan.bag"), scan + "/Visite virtuelle");

  struct Source {
    const char* name;
    std::vector<std::pair<const char*, int>> files;  // relative path, size
    bool available;
  };
  // A .dido needs more than 1024 bytes, so 1024 fails and 1025 passes. The endings match in either
  // case, a directory with a video's name does not count, and photos are looked for directly in
  // photos360, not below it.
  const Source sources[] = {
      {"a .dido of 1024 bytes", {{"video360/VID_1.dido", 1024}}, false},
      {"a .dido of 1025 bytes", {{"video360/VID_1.DIDO", 1025}}, true},
      {"a manifest", {{"video360/manifest.json", 2}}, true},
      {"a folder named like a video", {{"video360/big.dido/x", 4000}}, false},
      {"an equirectangular photo", {{"photos360/IMG_001_equirect.jpg", 10}}, true},
      {"a station photo", {{"photos360/IMG_002.INSP", 10}}, true},
      {"photos elsewhere", {{"photos360/sub/IMG_002.insp", 10}, {"IMG_003.insp", 10}}, false},
      {"nothing", {}, false},
  };
  for (const Source& s : sources) {
    SCOPED_TRACE(s.name);
    QTemporaryDir scanDir;
    for (const auto& [file, size] : s.files)
      writeText(scanDir.path() + "/" + file, QByteArray(size, 'x'));
    EXPECT_EQ(Visite360::sourceDisponible(scanDir.path()), s.available);
    // The extra file is no 360 material itself. Asking through it must give the same answer as
    // asking for the folder that holds it.
    writeText(scanDir.path() + "/x.bag", "b");
    EXPECT_EQ(Visite360::sourceDisponible(scanDir.path() + "/x.bag"), s.available);
  }
  EXPECT_FALSE(Visite360::sourceDisponible({}));

  QTemporaryDir tourDir;
  // Two of these names count: the upper-case .JPG is left out, although mime() below accepts that
  // ending in either case.
  for (const char* name : {"eq00001.jpg", "eq00002.jpg", "eq00001.JPG", "eq00001.depth", "pano.jpg"})
    writeText(tourDir.path() + "/" + name, "x");
  QDir().mkpath(tourDir.path() + "/eq00003.jpg");  // a folder is no panorama
  EXPECT_EQ(Visite360::panoramas(tourDir.path()), 2);
  EXPECT_EQ(Visite360::panoramas(dir.path() + "/none"), 0);

  struct Size {
    std::vector<std::pair<const char*, qint64>> files;
    qint64 mib;
  };
  // The first row adds 1 MiB and 0.5 MiB from a subfolder, and 1.5 rounds up to 2. 419430 bytes
  // are about 0.4 MiB and give 0, while one byte over 1 MiB still gives 1.
  const Size sizes[] = {{{{"a", 1 << 20}, {"sub/b", 1 << 19}}, 2}, {{{"a", 419430}}, 0}, {{{"a", (1 << 20) + 1}}, 1}, {{}, 0}};
  for (const Size& s : sizes) {
    QTemporaryDir d;
    for (const auto& [file, size] : s.files)
      writeText(d.path() + "/" + file, QByteArray(size, 'x'));
    EXPECT_EQ(Visite360::tailleMo(d.path()), s.mib);
  }
  EXPECT_EQ(Visite360::tailleMo(dir.path() + "/none"), 0);

  struct Mime {
    const char* path;
    QByteArray type;
  };
  // The type depends on the ending alone, in either case. An unknown ending or none falls back to
  // plain bytes.
  const Mime mimes[] = {{"index.html", "text/html; charset=utf-8"}, {"a/warp.js", "application/javascript; charset=utf-8"},
                        {"x.CSS", "text/css; charset=utf-8"},      {"nodes.json", "application/json; charset=utf-8"},
                        {"PHOTO.JPG", "image/jpeg"},               {"a.jpeg", "image/jpeg"},
                        {"minimap.png", "image/png"},              {"eq00001.depth", "application/octet-stream"},
                        {"README", "application/octet-stream"}};
  for (const Mime& m : mimes)
    EXPECT_EQ(Visite360::mime(m.path), m.type) << m.path;
}

// The pages get explicit ages, because files written within the same moment could not be ordered
// reliably by their modification times.
TEST(TourFolder, NewestPathTour)
{
  QTemporaryDir dir;
  const QString project = dir.path();
  const QDateTime now = QDateTime::currentDateTime();
  auto page = [&](const QString& path, int ageSeconds) {
    writeText(path, "<html>");
    QFile f(path);
    // setFileTime needs an open file. ReadWrite keeps the content, where WriteOnly alone would
    // empty it.
    f.open(QIODevice::ReadWrite);
    f.setFileTime(now.addSecs(-ageSeconds), QFileDevice::FileModificationTime);
  };
  EXPECT_EQ(Visite360::visitePath(project), std::nullopt);
  page(project + "/visite/index.html", 100);
  EXPECT_EQ(Visite360::visitePath(project), project + "/visite/index.html");
  page(project + "/Gaussian/scan_colmap/visite/index.html", 10);
  page(project + "/Gaussian/older/visite/index.html", 500);
  // The ages are 100, 10 and 500 seconds, so the dataset page aged 10 wins over both the project's
  // own page and the older dataset.
  EXPECT_EQ(Visite360::visitePath(project), project + "/Gaussian/scan_colmap/visite/index.html");
  // The argument must be the project folder; the page's own path finds nothing.
  EXPECT_EQ(Visite360::visitePath(project + "/visite/index.html"), std::nullopt);
  EXPECT_EQ(Visite360::visitePath({}), std::nullopt);
}

// One answer as curl recorded it. The status stays 0 when there was no HTTP answer at all, which
// is how the tests recognise a closed server.
struct Fetched {
  int status = 0;
  QByteArray head, body;
  QByteArray header(const QByteArray& name) const
  {
    // The name must follow a line break, so it cannot match inside another header's name or value.
    // The capture stops before the carriage return. A missing header gives an empty array, the
    // same as an empty one.
    const QRegularExpression re("\\n" + QRegularExpression::escape(QString::fromLatin1(name)) + ":\\s*([^\\r\\n]*)",
                                QRegularExpression::CaseInsensitiveOption);
    const auto m = re.match(QString::fromLatin1(head));
    return m.hasMatch() ? m.captured(1).toLatin1() : QByteArray();
  }
};

// The process-wide tour server lives on a thread of its own, so that curl
// can be run from this one.
class TourServer : public ::testing::Test {
 protected:
  // context is created on the test's thread and handed over here, since an object can only be
  // pushed to another thread from the one it belongs to. From then on, calls queued to it run on
  // the server's thread.
  void SetUp() override
  {
    thread.start();
    context.moveToThread(&thread);
  }
  void TearDown() override
  {
    // The server has to be stopped while the thread's event loop still runs: after quit() nobody
    // would take the queued call and the blocking wait would never end. wait() then makes sure the
    // thread has finished before the QThread is destroyed.
    onServer([] { Visite360::arreter(); });
    thread.quit();
    thread.wait();
  }
  // Returns only once f has run on the server's thread, so f may capture the caller's locals by
  // reference. Calling it from the server's thread itself would deadlock.
  template <class F>
  void onServer(F f)
  {
    QMetaObject::invokeMethod(&context, f, Qt::BlockingQueuedConnection);
  }
  QString servir(const QString& folder)
  {
    QString address;
    onServer([&] { address = Visite360::servir(folder); });
    return address;
  }
  // Call only after servir, because serveur() is null when nothing is being served.
  QByteArray token()
  {
    QByteArray t;
    onServer([&] { t = Visite360::serveur()->token(); });
    return t;
  }
  Fetched fetch(const QString& url, std::vector<std::string> extra = {})
  {
    // The counter gives each fetch its own pair of files, so a request that fails cannot pick up
    // the answer of the one before.
    const std::string head = out.file("head" + std::to_string(++n)), body = out.file("body" + std::to_string(n));
    // --path-as-is stops curl from folding "/../" away before sending, without which the traversal
    // cases would never reach the server in that form. -g keeps brackets and braces in an address
    // literal.
    std::vector<std::string> argv = {"curl", "-s", "-g", "--path-as-is", "--max-time", "30", "-D", head, "-o", body,
                                     "-w", "%{http_code}"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url.toStdString());
    const auto run = quarlis::testing::runPeer(argv, "curl");
    Fetched f;
    f.status = std::atoi(run.out.c_str());
    f.head = readAll(QString::fromStdString(head));
    f.body = readAll(QString::fromStdString(body));
    return f;
  }

  QThread thread;
  // Does nothing but belong to the server's thread, as the target of the calls onServer queues.
  QObject context;
  quarlis::testing::TempDir out;
  int n = 0;
};

TEST_F(TourServer, ServesTheFolderOnly)
{
  QTemporaryDir dir, outside;
  const QString tour = dir.path() + "/Visite virtuelle";
  writeText(tour + "/index.html", "<html>tour</html>");
  writeText(tour + "/PHOTO.JPG", "jpeg");
  // The length is given because the data contains zero bytes, at which a plain string conversion
  // would stop.
  writeText(tour + "/eq00000.depth", QByteArray("RVDP\0\0", 6));
  writeText(tour + "/maquette/index.html", "<html>maquette</html>");
  writeText(tour + "/a b/é.json", "{}");
  writeText(outside.path() + "/secret.jpg", "secret");
  // One link to a file and one to a folder, both leading out of the tour: the request paths look
  // harmless, so only the resolved target can give them away.
  ASSERT_TRUE(QFile::link(outside.path() + "/secret.jpg", tour + "/lien.jpg"));
  ASSERT_TRUE(QFile::link(outside.path(), tour + "/dehors"));

  const QString address = servir(tour);
  const QUrl url(address);
  ASSERT_EQ(url.host(), "127.0.0.1");
  ASSERT_EQ(url.path(), "/index.html");
  const QByteArray k = token();
  EXPECT_EQ(k.size(), 32);  // 128 bits in hex
  EXPECT_EQ(url.query(), "k=" + k);
  const QString base = QStringLiteral("http://127.0.0.1:%1").arg(url.port());
  const QString withToken = "?k=" + QString::fromLatin1(k);

  struct Case {
    const char* path;
    int status;
    QByteArray type, body;
  };
  // Percent-encoded dots and slashes must be refused like plain ones, so the check has to apply to
  // the decoded path. Only the root stands for its index.html: "/maquette" gives 404 although that
  // folder has one. Refusals and misses carry no body.
  const Case cases[] = {
      {"/", 200, "text/html; charset=utf-8", "<html>tour</html>"},
      {"/index.html", 200, "text/html; charset=utf-8", "<html>tour</html>"},
      {"/PHOTO.JPG", 200, "image/jpeg", "jpeg"},
      {"/eq00000.depth", 200, "application/octet-stream", QByteArray("RVDP\0\0", 6)},
      {"/maquette/index.html", 200, "text/html; charset=utf-8", "<html>maquette</html>"},
      {"/a%20b/%C3%A9.json", 200, "application/json; charset=utf-8", "{}"},
      {"/../x", 403, {}, {}},
      {"/a/../b", 403, {}, {}},
      {"/%2e%2e/x", 403, {}, {}},
      {"/%2E%2E%2Fsecret.jpg", 403, {}, {}},
      {"//x", 403, {}, {}},
      {"/lien.jpg", 403, {}, {}},
      {"/dehors/secret.jpg", 403, {}, {}},
      {"/missing.jpg", 404, {}, {}},
      {"/maquette", 404, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Fetched f = fetch(base + c.path + withToken);
    EXPECT_EQ(f.status, c.status);
    EXPECT_EQ(f.body, c.body);
    if (c.status == 200) {
      EXPECT_EQ(f.header("content-type"), c.type);
      EXPECT_EQ(f.header("cache-control"), "no-store");
      EXPECT_EQ(f.header("content-length"), QByteArray::number(c.body.size()));
    }
    // Without this header a browser does not let pages of another origin read the answer.
    EXPECT_TRUE(f.header("access-control-allow-origin").isEmpty());
  }

  // Only with the token, from the server's own Host; the token's answer sets
  // the cookie that the page's own requests carry.
  const Fetched first = fetch(address);
  EXPECT_EQ(first.status, 200);
  const QByteArray cookie = "qk" + QByteArray::number(url.port()) + "=" + k;
  EXPECT_EQ(first.header("set-cookie"), cookie + "; Path=/; HttpOnly; SameSite=Strict");
  struct Guard {
    const char* name;
    QString url;
    std::vector<std::string> extra;
    int status;
  };
  // The two Host rows use the full address with its valid token, so the Host alone must cause the
  // refusal. The wrong cookie keeps its length but ends in x, which is no hex digit and therefore
  // differs from the real one.
  const Guard guards[] = {
      {"no token", base + "/index.html", {}, 403},
      {"wrong token", base + "/index.html?k=" + QString(32, '0'), {}, 403},
      {"foreign host", address, {"-H", "Host: tour.example:" + std::to_string(url.port())}, 403},
      {"other port", address, {"-H", "Host: 127.0.0.1:1"}, 403},
      {"the cookie", base + "/PHOTO.JPG", {"-H", "Cookie: a=b; " + cookie.toStdString()}, 200},
      {"a wrong cookie", base + "/PHOTO.JPG", {"-H", "Cookie: " + cookie.left(cookie.size() - 1).toStdString() + "x"}, 403},
      {"any method", address, {"-X", "POST"}, 200},
  };
  for (const Guard& g : guards) {
    SCOPED_TRACE(g.name);
    const Fetched f = fetch(g.url, g.extra);
    EXPECT_EQ(f.status, g.status);
    if (g.status == 403) {
      EXPECT_FALSE(f.body.contains("tour"));
    }
    EXPECT_TRUE(f.header("access-control-allow-origin").isEmpty());
  }
}

// Follows one folder through first serving, serving again, replacement by another folder and an
// explicit stop.
TEST_F(TourServer, OneFolderAtATime)
{
  QTemporaryDir dir;
  const QString a = dir.path() + "/a/Visite virtuelle", b = dir.path() + "/b/Visite virtuelle";
  writeText(a + "/nodes.json", R"({"nodes":[{"img":"eq00000.jpg","p":[0,0,1.6],"q":[0.5,-0.5,0.5,-0.5]}]})");
  Visite360Page::ecrire(a);
  writeText(b + "/index.html", "<html>b</html>");
  const QByteArray page = readAll(a + "/index.html");
  QByteArray older = page;
  // The altered title plays an outdated page. The comparisons below only mean something if the
  // generated page contains this tag, since otherwise both versions would be equal.
  older.replace("<title>", "<title>ancienne ");
  writeText(a + "/index.html", older);

  // Serving refreshes the page once; serving it again gives the same address
  // without touching it.
  const QString first = servir(a);
  EXPECT_EQ(readAll(a + "/index.html"), page);
  // Putting the old page back shows that the second call returns early: a refresh would overwrite
  // it again.
  writeText(a + "/index.html", older);
  EXPECT_EQ(servir(a), first);
  EXPECT_EQ(readAll(a + "/index.html"), older);
  EXPECT_EQ(fetch(first).status, 200);

  // Another folder closes the first server.
  const QString second = servir(b);
  // With the same port, a fetch of the first address would reach the second server instead of
  // finding nothing there.
  EXPECT_NE(QUrl(second).port(), QUrl(first).port());
  const Fetched gone = fetch(first);
  EXPECT_EQ(gone.status, 0);
  const Fetched served = fetch(second);
  EXPECT_EQ(served.status, 200);
  // This folder has no nodes.json, and its handwritten page is served unchanged.
  EXPECT_EQ(served.body, "<html>b</html>");
  // TearDown stops the server once more after this, so arreter must also accept that none is
  // running.
  onServer([] { Visite360::arreter(); });
  EXPECT_EQ(fetch(second).status, 0);
  onServer([] { EXPECT_EQ(Visite360::serveur(), nullptr); });
}

}  // namespace
