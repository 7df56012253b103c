/*
 * Runs the downloader against a small HTTP server on the loopback address, so no outside network
 * is needed. The fixture writes a catalogue of made-up stations and points the preferences at it
 * and at the server; each test then fills the table of answers and usually calls run, which waits
 * for the result. Success, each failure message and the clean-up of temporary folders are checked
 * this way. The last two download tests go through AppModel, the final one with a whole
 * extraction.
 */
#include "app/gnss/cors_download.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>

#include "app/core/loc.h"
#include "app/core/prefs.h"
#include "app/models/app_model.h"
#include "engine/core/common/folder_lock.h"
#include "testing/qt/widget_test.h"

namespace quarlis::app {
namespace {

// A loopback HTTP server answering from a table of paths; a path it lacks
// gets 404. A "stall" answer sends its headers and a few bytes, then nothing.
class Server : public QObject {
 public:
  struct Answer {
    int status = 200;
    QByteArray body;
    bool stall = false;
  };
  // Looked up at the moment of each request, so a test can swap the table while the server runs.
  QHash<QString, Answer> answers;
  // Paths in order of arrival, including those answered with 404.
  QStringList requested;

  Server()
  {
    // Without a port given, the system picks a free one; root() reads it back, so parallel runs
    // don't collide.
    m_server.listen(QHostAddress::LocalHost);
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* s = m_server.nextPendingConnection()) {
        connect(s, &QTcpSocket::readyRead, s, [this, s] {
          const QByteArray request = s->readAll();
          // The second word of "GET /path HTTP/1.1".
          const QString path = QString::fromLatin1(request.split(' ').value(1));
          requested << path;
          const Answer a = answers.value(path, Answer{404, "not here"});
          // A stalling answer announces 100000 bytes more than it sends and leaves the socket
          // open, so the client goes on waiting until its own time limit.
          QByteArray head = "HTTP/1.1 " + QByteArray::number(a.status) + " X\r\nContent-Length: " +
                            QByteArray::number(a.stall ? a.body.size() + 100000 : a.body.size()) +
                            "\r\nConnection: close\r\n\r\n";
          s->write(head + a.body);
          // disconnectFromHost() closes after the pending bytes are written, so the body isn't cut
          // short.
          if (!a.stall)
            s->disconnectFromHost();
        });
      }
    });
  }
  QString root() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort()); }

 private:
  QTcpServer m_server;
};

// A point `km` kilometres north of (lat, lon).
double north(double lat, double km) { return lat + km / (12742.0 / 2) * 180 / M_PI; }

// After a run either path is set or error is filled; statuses holds the progress messages in
// order.
struct Outcome {
  std::optional<QString> path;
  QString error;
  QStringList statuses;
};

// The default date is day 65 of 2024, the day built into listing() and file().
Outcome run(double lat, double lon, const QDateTime& date = QDateTime(QDate(2024, 3, 5), QTime(12, 34), Qt::UTC))
{
  CorsDownloader d;
  Outcome o;
  bool done = false;
  // The callbacks write into this frame's variables, so run has to wait for done before it
  // returns.
  d.downloadNearestBase(date, [&](const QString& s) { o.statuses << s; }, lat, lon)
      .then(&d, [&](const QString& p) {
        o.path = p;
        done = true;
      })
      .onFailed(&d, [&](const CorsException& e) {
        o.error = e.message;
        done = true;
      });
  // Replies and continuations arrive through this thread's event loop, which the wait has to keep
  // running.
  EXPECT_TRUE(testing::waitFor([&] { return done; }, 20000));
  return o;
}

// Three stations lie due north of (48, 2), at 80, 120 and 301 km, the last just past the 300 km
// limit.
class CorsDownload : public ::testing::Test {
 protected:
  void SetUp() override
  {
    Loc::instance().setLang("en");
    catalogue = dir.filePath("cors.json");
    QFile f(catalogue);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // NEAR carries a third value that the loader has to ignore. Nine decimals of a degree are
    // about 0.1 mm, so the distances still round to whole kilometres.
    f.write(QStringLiteral(R"({"NEAR":[%1,2.0,99],"MIDL":[%2,2.0],"FARR":[%3,2.0]})")
                .arg(north(48, 80), 0, 'f', 9)
                .arg(north(48, 120), 0, 'f', 9)
                .arg(north(48, 301), 0, 'f', 9)
                .toUtf8());
    f.close();
    Prefs::setValue("corsCatalogue", catalogue);
    Prefs::setValue("corsArchiveHost", server.root());
    // Keeps the stalled transfer in Failures down to about a second.
    Prefs::setValue("corsStallSeconds", 1);
  }
  void TearDown() override
  {
    // Preferences and language are shared by the whole process, so they are reset for the tests
    // that follow.
    Prefs::remove("corsCatalogue");
    Prefs::remove("corsArchiveHost");
    Prefs::remove("corsStallSeconds");
    Loc::instance().setLang("fr");
  }
  // Names each file twice, as link and as text, the way a directory index does, and adds a
  // navigation file that the id pattern must not match.
  static QByteArray listing(const QStringList& ids)
  {
    QByteArray html = "<html><body>\n";
    for (const QString& id : ids)
      html += "<a href=\"" + id.toLatin1() + "_R_20240650000_01D_30S_MO.crx.gz\">" + id.toLatin1() +
              "_R_20240650000_01D_30S_MO.crx.gz</a>\n";
    return html + "<a href=\"BRUX00BEL_R_20240650000_01D_30S_MN.rnx.gz\">nav</a>\n</body></html>\n";
  }
  static QString file(const QString& id) { return "/pub/obs/2024/065/" + id + "_R_20240650000_01D_30S_MO.crx.gz"; }

  QTemporaryDir dir;
  QString catalogue;
  Server server;
};

TEST_F(CorsDownload, PicksTheNearestStationAndKeepsItPrivate)
{
  const QByteArray body(5000, 'x');
  // The farther station comes first and is repeated, and ZZZZ isn't in the catalogue, so only the
  // comparison of distances can lead to NEAR.
  server.answers["/pub/obs/2024/065/"] = {200, listing({"MIDL00FRA", "NEAR00FRA", "MIDL00FRA", "ZZZZ00XXX"})};
  server.answers[file("NEAR00FRA")] = {200, body};
  const Outcome o = run(48, 2);
  ASSERT_TRUE(o.path) << o.error.toStdString();
  EXPECT_EQ(QFileInfo(*o.path).fileName(), "NEAR00FRA_R_20240650000_01D_30S_MO.crx.gz");
  QFile f(*o.path);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), body);
  const QFileInfo folder(QFileInfo(*o.path).absolutePath());
  EXPECT_TRUE(folder.fileName().startsWith("cors_"));
  // Other users of the machine may neither read nor write the folder.
  EXPECT_EQ(folder.permissions() & (QFileDevice::ReadOther | QFileDevice::WriteOther), 0);
  // Marked as this program's while it lives, so that only a dead run's is swept.
  EXPECT_TRUE(QFileInfo::exists(folder.absoluteFilePath() + QLatin1Char('/') + QLatin1String(talvex::kWorkFolderLock)));
  // Exactly two messages, in this order; the distance is shown rounded.
  EXPECT_EQ(o.statuses, (QStringList{l10n::tr("cors_searching"), l10n::trf("cors_downloading", "NEAR", 80)}));
  removeDownload(*o.path);
  EXPECT_FALSE(QFileInfo::exists(folder.absoluteFilePath()));
}

TEST_F(CorsDownload, Failures)
{
  // Each case replaces the server's table and expects one exact message and no path.
  struct Case {
    const char* name;
    QHash<QString, Server::Answer> answers;
    QString error;
  };
  const QString listingPath = "/pub/obs/2024/065/";
  // Some cases sit on an edge: 301 km is just over the limit, and 999 bytes is the largest size
  // still refused. The byte 0xff can't occur in UTF-8. The stalled file sends "abc" first, so the
  // failure is a pause in the data and not a server that never answered.
  const Case cases[] = {
      {"too far", {{listingPath, {200, listing({"FARR00FRA"})}}}, l10n::trf("cors_too_far", 301)},
      {"no known station", {{listingPath, {200, listing({"ABCD00XXX"})}}}, l10n::tr("cors_no_station")},
      {"no data", {{listingPath, {200, "<html></html>"}}}, l10n::trf("cors_no_data", "2024", 65)},
      {"listing 404", {}, l10n::trf("cors_net_failed", "HTTP 404")},
      {"malformed UTF-8", {{listingPath, {200, "\xff\xfe listing"}}}, l10n::trf("cors_net_failed", "UTF-8 invalide")},
      {"file too small",
       {{listingPath, {200, listing({"NEAR00FRA"})}}, {file("NEAR00FRA"), {200, QByteArray(999, 'x')}}},
       l10n::trf("cors_dl_failed", "NEAR", "fichier vide")},
      {"file 500",
       {{listingPath, {200, listing({"NEAR00FRA"})}}, {file("NEAR00FRA"), {500, "oops"}}},
       l10n::trf("cors_dl_failed", "NEAR", "HTTP 500")},
      {"file stalls",
       {{listingPath, {200, listing({"NEAR00FRA"})}}, {file("NEAR00FRA"), {200, "abc", true}}},
       l10n::trf("cors_dl_failed", "NEAR", "aucune donnée pendant 1 s")},
  };
  // The temporary folder is shared and may already hold such folders, so the lists before and
  // after are compared instead of expecting none.
  const QStringList before = QDir(QDir::tempPath()).entryList({"cors_*"}, QDir::Dirs);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.answers = c.answers;
    const Outcome o = run(48, 2);
    EXPECT_FALSE(o.path);
    EXPECT_EQ(o.error, c.error);
  }
  // The failed downloads left no folder behind.
  EXPECT_EQ(QDir(QDir::tempPath()).entryList({"cors_*"}, QDir::Dirs), before);
}

TEST_F(CorsDownload, RefusedConnectionAndUnsafeHosts)
{
  {
    // Opened and closed at once to learn a port on which nothing listens.
    QTcpServer closed;
    closed.listen(QHostAddress::LocalHost);
    const quint16 port = closed.serverPort();
    closed.close();
    Prefs::setValue("corsArchiveHost", QStringLiteral("http://127.0.0.1:%1").arg(port));
    // The refusal comes before any byte of an answer, which makes it cors_server_down and not
    // cors_net_failed.
    EXPECT_EQ(run(48, 2).error, l10n::tr("cors_server_down"));
  }
  // Plain http is accepted for loopback hosts, not for this one. The URL is refused before any
  // request, and the message names it.
  Prefs::setValue("corsArchiveHost", "http://example.com");
  const Outcome o = run(48, 2);
  EXPECT_FALSE(o.path);
  EXPECT_TRUE(o.error.contains("example.com")) << o.error.toStdString();

  // The refused host is still set, but the catalogue is loaded first, so its error is the one
  // reported.
  Prefs::setValue("corsCatalogue", dir.filePath("missing.json"));
  EXPECT_EQ(run(48, 2).error, "Catalogue de stations introuvable.");
}

TEST_F(CorsDownload, Haversine)
{
  // north() uses the same sphere as haversine, so the distance comes back almost exactly.
  EXPECT_NEAR(CorsDownloader::haversine(48, 2, north(48, 80), 2), 80, 1e-9);
  // Opposite points of the equator are half a circumference apart, about 20015 km.
  EXPECT_NEAR(CorsDownloader::haversine(0, 0, 0, 180), 12742 * M_PI / 2, 1e-6);
  // Both differences are 0, so the result is exactly 0 and needs no tolerance.
  EXPECT_EQ(CorsDownloader::haversine(50.8, 4.36, 50.8, 4.36), 0);
  // The built-in catalogue: European stations with their positions.
  Prefs::remove("corsCatalogue");
  const auto cat = CorsDownloader::loadCatalogue();
  ASSERT_TRUE(cat);
  ASSERT_TRUE(cat->contains("BRUX"));
  // 0.01 degree of latitude is about 1.1 km.
  EXPECT_NEAR(cat->value("BRUX").first, 50.798, 0.01);
  EXPECT_NEAR(cat->value("BRUX").second, 4.359, 0.01);
}

TEST_F(CorsDownload, ModelUsesTheScanDayAndShowsFailures)
{
  server.answers.clear();
  AppModel model;
  model.geoLat = 48;
  model.geoLon = 2;
  // The time stamp in the name, 5 March 2024, has to lead to folder 2024/065; the file itself is
  // never created.
  const Source source{"lidarBag", dir.filePath("scan_20240305123456.bag")};
  auto f = model.downloadCorsBase(source);
  ASSERT_TRUE(testing::waitFor([&] { return model.status.startsWith("PPK : "); }, 10000));
  EXPECT_EQ(model.status, "PPK : " + l10n::trf("cors_net_failed", "HTTP 404"));
  EXPECT_EQ(server.requested.value(0), "/pub/obs/2024/065/");
  // The status text can appear before the future finishes, hence a second wait.
  ASSERT_TRUE(testing::waitFor([&] { return f.isFinished(); }, 5000));
  EXPECT_FALSE(f.result());
}

}  // namespace
}  // namespace quarlis::app

#include <QProcess>
#include "testing/build_paths.h"

namespace quarlis::app {
namespace {

// An extraction asking for PPK on a scan without a base downloads the
// nearest station's day first, shows it, and removes it after the run.
TEST_F(CorsDownload, ExtractionFetchesTheBaseFirstAndRemovesItAfter)
{
  const QString scan = dir.filePath("scan");
  // The simulator writes a scan of four seconds, to which the position and rover files are added
  // below.
  ASSERT_EQ(QProcess::execute(QString::fromStdString(quarlis::testing::binaryPath("testing/scansim/scansim")),
                              {"--seconds", "4", scan}),
            0);
  {
    QFile gga(scan + "/gga.txt");
    ASSERT_TRUE(gga.open(QIODevice::WriteOnly));
    // NMEA writes degrees and minutes together: 4800.0000 N, 00200.0000 E is (48, 2), so NEAR is
    // again 80 km away.
    gga.write("$GNGGA,120000.00,4800.0000,N,00200.0000,E,4,12,0.8,35.0,M,47.0,M,,*5B\r\n");
    QFile rover(scan + "/rtk_0001.bin");
    ASSERT_TRUE(rover.open(QIODevice::WriteOnly));
    rover.write("raw");
  }
  const QByteArray body(5000, 'b');
  // Has the form 2024/065/, from which mid(5, 3) takes the day number.
  const QString day = QDateTime::currentDateTimeUtc().toString("yyyy/") +
                      QStringLiteral("%1/").arg(QDateTime::currentDateTimeUtc().date().dayOfYear(), 3, 10, QLatin1Char('0'));
  AppModel model;
  model.accept(scan);
  ASSERT_EQ(model.stage, Stage::loaded) << model.status.toStdString();
  ASSERT_TRUE(model.usePPK);
  model.georef = true;
  // The scan's files were written today: that is its day.
  const QString stamp = QDateTime::currentDateTimeUtc().toString("yyyyMMdd");
  // The id pattern needs no HTML around it, so the bare file name serves as the listing.
  server.answers["/pub/obs/" + day] = {
      200, QByteArray("NEAR00FRA_R_") + stamp.left(4).toLatin1() + day.mid(5, 3).toLatin1() +
               "0000_01D_30S_MO.crx.gz"};
  const QString file = "/pub/obs/" + day + "NEAR00FRA_R_" + stamp.left(4) + day.mid(5, 3) + "0000_01D_30S_MO.crx.gz";
  server.answers[file] = {200, body};
  QStringList statuses;
  // Later messages overwrite status, so each change is recorded to find the download's message
  // afterwards.
  QObject::connect(&model, &AppModel::changed, [&] { statuses << model.status; });
  const QStringList before = QDir(QDir::tempPath()).entryList({"cors_*"}, QDir::Dirs);
  model.extract();
  ASSERT_TRUE(testing::waitFor([&] { return !model.busy(); }, 240000));
  // The extraction has to reach done even though the base holds 5000 filler bytes and no real
  // observations.
  EXPECT_EQ(model.stage, Stage::done) << model.status.toStdString();
  EXPECT_TRUE(server.requested.contains(file)) << server.requested.join(' ').toStdString();
  EXPECT_TRUE(statuses.contains(l10n::trf("cors_downloading", "NEAR", 80))) << statuses.join('\n').toStdString();
  // The model has removed the base's folder by the time it is no longer busy.
  EXPECT_EQ(QDir(QDir::tempPath()).entryList({"cors_*"}, QDir::Dirs), before);
}

}  // namespace
}  // namespace quarlis::app
