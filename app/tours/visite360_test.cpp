// The tour folder's look-ups as tables, and the tour server driven by curl
// over the loopback: paths, types, the guards (own Host, session token,
// paths and links out of the folder), one server for one folder at a time.
#include "app/tours/visite360.h"

#include "app/common/loopback_server.h"
#include "app/tours/visite360_chromium.h"
#include "app/tours/visite360_page.h"

#include "testing/build_paths.h"
#include "testing/chromium.h"
#include "testing/peers.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>

#include <gtest/gtest.h>

#include <array>
#include <cmath>

using quarlis::app::LoopbackServer;
using quarlis::app::Visite360;
using quarlis::app::Visite360Page;

namespace {

// Creates the parent folders first, so a test can name a deep path in one call, and replaces what
// the file held. The file is closed on return, so the next reader sees all of it. A failed ASSERT
// leaves this helper only: the calling test runs on, already marked as failed.
void writeText(const QString& path, const QByteArray& text)
{
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
  f.write(text);
}

// A file that cannot be opened reads as empty, the same as an empty file. fetch() relies on this
// when curl got no answer and wrote no head or body.
QByteArray readAll(const QString& path)
{
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

TEST(TourFolder, LookUps)
{
  QTemporaryDir dir;
  const QString scan = dir.path() + "/scan";
  writeText(scan + "/Visite virtuelle/index.html", "<html>");
  writeText(scan + "/Point clouds/a.ply", "ply");
  // This folder has the right name but no index.html, so the table expects no tour in it:
  // nodes.json alone is not enough.
  writeText(dir.path() + "/bare/Visite virtuelle/nodes.json", "{}");
  struct Folder {
    const char* path;
    bool tour;
  };
  const Folder folders[] = {{"scan", true}, {"scan/Point clouds/a.ply", false}, {"scan/Visite virtuelle/index.html", false},
                            {"bare", false}, {"", false}, {"missing", false}};
  for (const Folder& f : folders) {
    SCOPED_TRACE(f.path);
    // The empty entry has to become a null QString. Joined to the temporary folder it would name
    // that folder itself and test something else.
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
  // The sizes sit on both sides of the limit: 1024 bytes is still refused, 1025 is enough. The
  // suffix counts in either case, and photos count only directly in photos360, neither in a folder
  // below it nor beside the scan.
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
    // A file in the scan folder must give the same answer as the folder itself. It is written
    // after the first check, so that check sees the listed sources alone.
    writeText(scanDir.path() + "/x.bag", "b");
    EXPECT_EQ(Visite360::sourceDisponible(scanDir.path() + "/x.bag"), s.available);
  }
  EXPECT_FALSE(Visite360::sourceDisponible({}));

  QTemporaryDir tourDir;
  for (const char* name : {"eq00001.jpg", "eq00002.jpg", "eq00001.JPG", "eq00001.depth", "pano.jpg"})
    writeText(tourDir.path() + "/" + name, "x");
  QDir().mkpath(tourDir.path() + "/eq00003.jpg");  // a folder is no panorama
  // Only the two lower-case eq*.jpg files count. The upper-case suffix, the depth file, the other
  // name and the folder are left out.
  EXPECT_EQ(Visite360::panoramas(tourDir.path()), 2);
  EXPECT_EQ(Visite360::panoramas(dir.path() + "/none"), 0);

  struct Size {
    std::vector<std::pair<const char*, qint64>> files;
    qint64 mib;
  };
  // Sizes are rounded to the nearest MiB, with files in subfolders added in: 1 MiB + 0.5 MiB = 1.5
  // gives 2, 419430 bytes is just under 0.4 and gives 0, and one byte over 1 MiB still gives 1.
  // Rounding down would fail the first row, rounding up the second and third.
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
  // The suffix is matched in either case. A name without a suffix, or with one outside the list
  // such as .depth, gets the plain byte type.
  const Mime mimes[] = {{"index.html", "text/html; charset=utf-8"}, {"a/warp.js", "application/javascript; charset=utf-8"},
                        {"x.CSS", "text/css; charset=utf-8"},      {"nodes.json", "application/json; charset=utf-8"},
                        {"PHOTO.JPG", "image/jpeg"},               {"a.jpeg", "image/jpeg"},
                        {"minimap.png", "image/png"},              {"eq00001.depth", "application/octet-stream"},
                        {"README", "application/octet-stream"}};
  for (const Mime& m : mimes)
    EXPECT_EQ(Visite360::mime(m.path), m.type) << m.path;
}

TEST(TourFolder, NewestPathTour)
{
  QTemporaryDir dir;
  const QString project = dir.path();
  const QDateTime now = QDateTime::currentDateTime();
  // Ages count back from the single `now` above, so the order of the pages does not depend on how
  // fast the test runs. The file is reopened in ReadWrite because setFileTime needs an open file
  // and WriteOnly would empty it.
  auto page = [&](const QString& path, int ageSeconds) {
    writeText(path, "<html>");
    QFile f(path);
    f.open(QIODevice::ReadWrite);
    f.setFileTime(now.addSecs(-ageSeconds), QFileDevice::FileModificationTime);
  };
  EXPECT_EQ(Visite360::visitePath(project), std::nullopt);
  page(project + "/visite/index.html", 100);
  EXPECT_EQ(Visite360::visitePath(project), project + "/visite/index.html");
  page(project + "/Gaussian/scan_colmap/visite/index.html", 10);
  // The oldest page is written last, so a look-up that took the latest one written or the last one
  // listed could fail here. The ages are 100, 10 and 500 seconds, and the one of 10 seconds must
  // win.
  page(project + "/Gaussian/older/visite/index.html", 500);
  EXPECT_EQ(Visite360::visitePath(project), project + "/Gaussian/scan_colmap/visite/index.html");
  // Unlike dossier(), this look-up takes the project folder only: a path to the page itself finds
  // nothing.
  EXPECT_EQ(Visite360::visitePath(project + "/visite/index.html"), std::nullopt);
  EXPECT_EQ(Visite360::visitePath({}), std::nullopt);
}

// One answer as curl saw it. A status of 0 means that no HTTP answer came at all, which the tests
// use to tell a closed server from one that refuses with 403.
struct Fetched {
  int status = 0;
  QByteArray head, body;
  QByteArray header(const QByteArray& name) const
  {
    // The leading newline ties the name to the start of a header line, so it cannot match in the
    // middle of another header's value. Case is ignored, as HTTP header names require, and the
    // value stops before the carriage return. An absent header gives an empty value.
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
  void SetUp() override
  {
    thread.start();
    // Calls queued on `context` run on the thread it belongs to, so this move is what sends
    // onServer() to the server's thread. A QObject can be moved only from the thread it currently
    // lives in, hence from here.
    context.moveToThread(&thread);
  }
  void TearDown() override
  {
    // The server is stopped on its own thread while the event loop still runs. After quit() the
    // blocking call would wait for a loop that no longer takes calls.
    onServer([] { Visite360::arreter(); });
    thread.quit();
    thread.wait();
  }
  template <class F>
  void onServer(F f)
  {
    // The caller waits until `f` has run, so lambdas may capture locals by reference and their
    // results can be read straight after. Called from the server's own thread, this would
    // deadlock.
    QMetaObject::invokeMethod(&context, f, Qt::BlockingQueuedConnection);
  }
  QString servir(const QString& folder)
  {
    QString address;
    onServer([&] { address = Visite360::servir(folder); });
    return address;
  }
  // Needs a running server, so call it after servir(): once the server is stopped, serveur() is
  // null.
  QByteArray token()
  {
    QByteArray t;
    onServer([&] { t = Visite360::serveur()->token(); });
    return t;
  }
  Fetched fetch(const QString& url, std::vector<std::string> extra = {})
  {
    // Each request gets its own pair of files. With shared names, a request that fails to connect
    // could read the head and body left by the one before.
    const std::string head = out.file("head" + std::to_string(++n)), body = out.file("body" + std::to_string(n));
    // --path-as-is keeps curl from folding "/a/../b" into "/b" before sending it, which would
    // leave the server's path check untested. -g turns off curl's own reading of brackets and
    // braces in the address. The status code is the only thing printed, as -s silences the rest
    // and -o takes the body.
    std::vector<std::string> argv = {"curl", "-s", "-g", "--path-as-is", "--max-time", "30", "-D", head, "-o", body,
                                     "-w", "%{http_code}"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url.toStdString());
    const auto run = quarlis::testing::runPeer(argv, "curl");
    Fetched f;
    // With no answer curl prints 000, which becomes 0.
    f.status = std::atoi(run.out.c_str());
    f.head = readAll(QString::fromStdString(head));
    f.body = readAll(QString::fromStdString(body));
    return f;
  }

  QThread thread;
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
  // The length is given because the bytes hold zeros: without it the array would end after "RVDP".
  // The file thus also shows that binary content comes through whole.
  writeText(tour + "/eq00000.depth", QByteArray("RVDP\0\0", 6));
  writeText(tour + "/maquette/index.html", "<html>maquette</html>");
  writeText(tour + "/a b/é.json", "{}");
  writeText(outside.path() + "/secret.jpg", "secret");
  // Both links lie inside the tour but lead out of it, one to a file and one to a folder. A check
  // on the text of the path alone would let them through.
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
  // Paths that lead out of the folder get 403, also when their dots and slashes are
  // percent-encoded, so the check has to hold on the decoded path. What is merely absent gets 404,
  // and so does a folder: only "/" is answered with an index.html, "/maquette" is not.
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
    // For the refused rows the expected body is empty, so this also checks that a 403 or 404
    // carries no content.
    EXPECT_EQ(f.body, c.body);
    if (c.status == 200) {
      EXPECT_EQ(f.header("content-type"), c.type);
      EXPECT_EQ(f.header("cache-control"), "no-store");
      EXPECT_EQ(f.header("content-length"), QByteArray::number(c.body.size()));
    }
    // Without this header a browser does not let a page of another origin read the answer. It must
    // be absent from refusals as well as from files.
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
  // Each row changes one thing about a request that would pass. The two Host rows carry the right
  // token and are still refused, one for its name and one for its port. The cookie is sent without
  // a token in the address and behind another cookie, so it has to be picked out of the list. The
  // wrong one keeps its length and ends in x, which is no hex digit and so cannot match by chance.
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

TEST_F(TourServer, OneFolderAtATime)
{
  QTemporaryDir dir;
  const QString a = dir.path() + "/a/Visite virtuelle", b = dir.path() + "/b/Visite virtuelle";
  writeText(a + "/nodes.json", R"({"nodes":[{"img":"eq00000.jpg","p":[0,0,1.6],"q":[0.5,-0.5,0.5,-0.5]}]})");
  Visite360Page::ecrire(a);
  writeText(b + "/index.html", "<html>b</html>");
  const QByteArray page = readAll(a + "/index.html");
  QByteArray older = page;
  // The changed title stands for a page written earlier: it differs from what ecrire() gives now,
  // so a rewrite can be seen by comparing the file.
  older.replace("<title>", "<title>ancienne ");
  writeText(a + "/index.html", older);

  // Serving refreshes the page once; serving it again gives the same address
  // without touching it.
  const QString first = servir(a);
  EXPECT_EQ(readAll(a + "/index.html"), page);
  // The older page is put back to make a second refresh visible. The same folder must return the
  // running server's address and leave the file alone.
  writeText(a + "/index.html", older);
  EXPECT_EQ(servir(a), first);
  EXPECT_EQ(readAll(a + "/index.html"), older);
  EXPECT_EQ(fetch(first).status, 200);

  // Another folder closes the first server.
  const QString second = servir(b);
  // The ports must differ for the next check to mean anything: on a shared port the first address
  // would reach the second server and get an answer instead of status 0.
  EXPECT_NE(QUrl(second).port(), QUrl(first).port());
  const Fetched gone = fetch(first);
  EXPECT_EQ(gone.status, 0);
  const Fetched served = fetch(second);
  EXPECT_EQ(served.status, 200);
  // This folder has no nodes.json, and its hand-written page is served as it stands.
  EXPECT_EQ(served.body, "<html>b</html>");
  onServer([] { Visite360::arreter(); });
  EXPECT_EQ(fetch(second).status, 0);
  onServer([] { EXPECT_EQ(Visite360::serveur(), nullptr); });
}

}  // namespace

namespace {

// A box room seen from two level panoramas: the depth files hold the true
// ranges to its walls (in the tour's pixel convention), so that a distance
// measured on the page can be compared with the truth.
constexpr double kRoomMin[3] = {-3, -3, 0}, kRoomMax[3] = {5, 3, 2.6};

struct Station {
  double p[3];
  double headingDeg;
};

// The product of a turn about the vertical axis by the heading and the fixed orientation b, in the
// order w, x, y, z, with the terms that are zero in `a` left out. Dividing by 360 rather than 180
// gives the half angle a quaternion needs. Heading 0 gives b itself; heading 90 gives about
// (0.707, -0.707, 0, 0).
std::array<double, 4> levelQuat(double headingDeg)
{
  const double h = headingDeg * M_PI / 360;
  const double a[4] = {std::cos(h), 0, 0, std::sin(h)}, b[4] = {0.5, -0.5, 0.5, -0.5};
  return {a[0] * b[0] - a[3] * b[3], a[0] * b[1] - a[3] * b[2], a[0] * b[2] + a[3] * b[1], a[0] * b[3] + a[3] * b[0]};
}

void writeStation(const QString& folder, int i, const Station& s)
{
  const int w = 1024, h = 512;
  const auto r = Visite360Page::quatR(levelQuat(s.headingDeg));
  // The depth file is the four letters, then width and height as 16-bit numbers with the low byte
  // first (1024 is 00 04), then one 16-bit range per pixel, row by row from the top. The loops
  // below must keep v outside and u inside to match that order.
  QByteArray depth("RVDP");
  depth += char(w & 0xff);
  depth += char(w >> 8);
  depth += char(h & 0xff);
  depth += char(h >> 8);
  QImage pano(w, h, QImage::Format_RGB32);
  for (int v = 0; v < h; ++v) {
    for (int u = 0; u < w; ++u) {
      // Angles are taken at pixel centres. Azimuth runs from -180 to 180 degrees across the width
      // and elevation from 90 down to -90: the top row lies at 90 - 90/512, about 89.8 degrees.
      const double a = ((u + 0.5) / w - 0.5) * 2 * M_PI, e = (0.5 - (v + 0.5) / h) * M_PI;
      const auto d = Visite360Page::mul(r, {-std::cos(e) * std::sin(a), std::sin(e), std::cos(e) * std::cos(a)});
      double t = 1e9;
      int face = 0;
      // From inside the box, each axis has one wall ahead, and the nearest of the three is the one
      // the ray meets. From (0, 0, 1.5) straight along +x that is (5 - 0) / 1 = 5 m. The station
      // must stand inside the room, or a distance could come out negative.
      for (int k = 0; k < 3; ++k) {
        // A ray parallel to this pair of walls does not reach them, and dividing by its near-zero
        // part would give a useless distance.
        if (std::abs(d[k]) < 1e-12)
          continue;
        const double hit = ((d[k] > 0 ? kRoomMax[k] : kRoomMin[k]) - s.p[k]) / d[k];
        if (hit < t) {
          t = hit;
          // Faces are numbered 0 to 5, even for the low wall of an axis and odd for the high one,
          // which gives each wall its own shade from 120 to 220.
          face = 2 * k + (d[k] > 0);
        }
      }
      // Ranges are stored in whole millimetres, cut rather than rounded, which is far below the 5
      // cm the page test allows. The cap keeps the value within 16 bits; the room's longest
      // diagonal, about 10.3 m, stays well under it.
      const quint16 mm = quint16(std::min(t * 1000, 65500.0));
      depth += char(mm & 0xff);
      depth += char(mm >> 8);
      const int shade = 120 + 20 * face;
      pano.setPixel(u, v, qRgb(shade, (u / 32 + v / 32) % 2 ? 200 : 60, 255 - shade));
    }
  }
  const QString name = QStringLiteral("eq%1").arg(i, 5, 10, QLatin1Char('0'));
  writeText(folder + "/" + name + ".depth", depth);
  ASSERT_TRUE(pano.save(folder + "/" + name + ".jpg", "JPEG", 85));
}

QByteArray roomNodes(const std::vector<Station>& stations, const QString& extraImage = {})
{
  QByteArray out = "{\"standard\":1,\"nodes\":[";
  for (size_t i = 0; i < stations.size(); ++i) {
    const Station& s = stations[i];
    const auto q = levelQuat(s.headingDeg);
    // %3 stands twice, so one number names both the panorama and its depth file, in the same
    // five-digit form that writeStation() uses.
    out += QStringLiteral("%1{\"i\":%2,\"img\":\"eq%3.jpg\",\"d\":\"eq%3.depth\",\"p\":[%4,%5,%6],\"q\":[%7,%8,%9,%10]}")
               .arg(i ? ",\n" : "\n").arg(i).arg(i, 5, 10, QLatin1Char('0'))
               .arg(s.p[0]).arg(s.p[1]).arg(s.p[2]).arg(q[0], 0, 'f', 6).arg(q[1], 0, 'f', 6).arg(q[2], 0, 'f', 6)
               .arg(q[3], 0, 'f', 6)
               .toUtf8();
  }
  // The name goes through QJsonDocument so that its quotes and slashes are escaped properly. A
  // document must be an array or an object, hence the one-element array whose brackets are then
  // cut off. This node has no depth file.
  if (!extraImage.isEmpty())
    out += ",\n{\"i\":9,\"img\":" + QJsonDocument(QJsonArray{extraImage}).toJson(QJsonDocument::Compact).mid(1).chopped(1) +
           ",\"p\":[4,-2,1.5],\"q\":[0.5,-0.5,0.5,-0.5]}";
  return out + "],\"trajectory\":[[0,0,1],[1,0.2,1],[2,0,1],[3,-1,1]]}";
}

}  // namespace

// The page written for a two-station room, served by the tour server and
// loaded in headless Chromium: the first scene shows, each hot spot leads to
// its scene, nothing is fetched from elsewhere, the page speaks German when
// asked, and two clicks on wall markers measure their true distance.
TEST_F(TourServer, PageInHeadlessChromium)
{
  QTemporaryDir dir;
  const QString tour = dir.path() + "/Visite virtuelle";
  // The second station differs in place, height and heading, so an error that cancels out for a
  // level, unturned station at the origin can still show.
  const std::vector<Station> stations = {{{0, 0, 1.5}, 0}, {{2.5, 0.5, 1.4}, 90}};
  QDir().mkpath(tour);
  for (size_t i = 0; i < stations.size(); ++i)
    writeStation(tour, int(i), stations[i]);
  writeText(tour + "/nodes.json", roomNodes(stations));
  Visite360Page::ecrire(tour);

  // Two markers on the far wall (x = 5) and one on the side wall, seen from n0.
  const double a[3] = {5, 1, 1.0}, b[3] = {5, -1.5, 2.2}, c[3] = {1.5, 3, 0.8};
  // Taken from the differences of the coordinates: ab is about 2.77 m along one wall, ac about
  // 4.04 m between two walls.
  const double ab = std::hypot(0.0, 2.5, 1.2), ac = std::hypot(3.5, 2.0, 0.2);

  const QString address = servir(tour) + "&lang=de";
  const QString shots = QString::fromStdString(quarlis::testing::binaryPath("app/visite360_shots"));
  QDir().mkpath(shots);
  const auto view = [&](const double* target) {
    return quarlis::app::tourViewOf({stations[0].p[0], stations[0].p[1], stations[0].p[2]},
                                    levelQuat(stations[0].headingDeg), {target[0], target[1], target[2]});
  };
  std::string error;
  const QJsonObject r = quarlis::app::runTourPage(address, shots, {}, {{view(a), view(b)}, {view(a), view(c)}}, error);
  ASSERT_TRUE(error.empty()) << error;
  quarlis::app::expectTourPageWorks(r);
  const QJsonArray results = r["measure"]["results"].toArray();
  ASSERT_EQ(results.size(), 2);
  EXPECT_NEAR(results[0].toDouble(), ab, 0.05);
  EXPECT_NEAR(results[1].toDouble(), ac, 0.05);
  // The comparison includes the order of the visits. The outer parentheses keep the macro from
  // splitting the list at its comma.
  EXPECT_EQ(r["hotspots"]["visits"].toArray(), (QJsonArray{"n0>n1", "n1>n0"}));
  EXPECT_GE(r["requests"].toInt(), 7);  // page, library, style, script, two panoramas, a depth file

  // A panorama name that tries to end the script: the page still works and
  // runs nothing of it.
  const QString evil = tour + "/../evil/Visite virtuelle";
  QDir().mkpath(evil);
  // The pictures are those of the working tour, so only the added node's name can make a
  // difference. No file is made for that name; the page opens on n0.
  for (const char* file : {"eq00000.jpg", "eq00000.depth", "eq00001.jpg", "eq00001.depth"})
    QFile::copy(tour + "/" + file, evil + "/" + file);
  writeText(evil + "/nodes.json", roomNodes(stations, "</script><script>window.pwn=1</script>.jpg"));
  Visite360Page::ecrire(evil);
  const QString evilAddress = servir(evil);
  // The script waits for the first scene before looking, so the page's own scripts have had their
  // chance to run. The added node is read as n2, after its place in the list and not its "i" of 9.
  const auto pwn = quarlis::testing::runChromium(R"(
const page = await helpers.newPage(800, 600);
await page.goto(args[0]);
await helpers.until(page, () => window.__tour && window.__tour.viewer.isLoaded && window.__tour.viewer.isLoaded());
return { pwn: await page.evaluate(() => typeof window.pwn), scene: await page.evaluate(() => window.__tour.viewer.getScene()),
         errors: page.errors, name: await page.evaluate(() => CFG.scenes.n2 && CFG.scenes.n2.panorama) };
)",
                                                 {evilAddress.toStdString()});
  ASSERT_EQ(pwn.exitCode, 0) << pwn.err;
  const QJsonObject p = QJsonDocument::fromJson(QByteArray::fromStdString(pwn.out)).object();
  EXPECT_EQ(p["pwn"].toString(), "undefined");
  EXPECT_EQ(p["scene"].toString(), "n0");
  // The name must come back letter for letter: the page has to escape it, not drop or alter it.
  EXPECT_EQ(p["name"].toString(), "</script><script>window.pwn=1</script>.jpg");
  EXPECT_TRUE(p["errors"].toArray().isEmpty()) << QJsonDocument(p["errors"].toArray()).toJson().toStdString();
}
