// The web building model of a project's tour on the scansim building,
// through the real engine and the build's mesh tools: the cloud the model
// is built from, when the model folder is current, the states the folder
// goes through (mesh built once per folder, rebuilt after the cloud, none
// on purpose, tools missing), the address handed to the browser, the web
// export read by Python's zipfile, and the page itself in headless Chromium
// served by the tour server and, unzipped, by python3 -m http.server.
#include "app/plan/maquette.h"

#include "app/common/loopback_server.h"
#include "app/core/loc.h"
#include "app/core/ui_common.h"
#include "app/tours/visite360.h"
#include "app/tours/visite360_chromium.h"
#include "testing/build_paths.h"
#include "testing/chromium.h"
#include "testing/fakecloud/fake_cloud.h"
#include "testing/peers.h"
#include "testing/qt/widget_test.h"
#include "testing/tour_scansim.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QRegularExpression>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <optional>

namespace quarlis::app {
namespace {

using quarlis::testing::awaitFuture;
using quarlis::testing::waitFor;

constexpr int kLong = 600000;

// The result of `f`, or its failure's text.
std::pair<std::optional<QString>, QString> outcome(QFuture<QString> f)
{
  try {
    return {awaitFuture(f, kLong), {}};
  } catch (const std::exception& e) {
    return {std::nullopt, QString::fromUtf8(e.what())};
  }
}
// The failure's text, "" when it went through.
template <typename T>
QString failureOf(QFuture<T> f)
{
  try {
    awaitFuture(f, kLong);
    // Finished: raises the failure a QFuture<void> keeps.
    f.waitForFinished();
    return {};
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  }
}

void touch(const QString& path, qint64 secondsFromNow)
{
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::ReadWrite));
  ASSERT_TRUE(f.setFileTime(QDateTime::currentDateTime().addSecs(secondsFromNow), QFileDevice::FileModificationTime));
}

void write(const QString& path, const QByteArray& bytes)
{
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(bytes);
}

QByteArray read(const QString& path)
{
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The one-storey tour with a sixteenth of its points, written once: a cloud
// and a tour folder with its stations.
const QString& tourSource()
{
  static const QString folder = [] {
    static QTemporaryDir dir;
    const auto t = quarlis::testing::thinnedTour(quarlis::testing::tourScan(1), 16);
    quarlis::testing::writeTour(t, dir.path().toStdString());
    return dir.path();
  }();
  return folder;
}

// A project as the extraction leaves it: "Point clouds/scan.ply" and the tour
// folder "Visite virtuelle" with its page, stations and a few other files.
struct Project {
  QString root, tour, cloud;
  QString model() const { return tour + QStringLiteral("/maquette"); }
};

Project makeProject(const QString& root)
{
  Project p{root, root + QStringLiteral("/Visite virtuelle"), root + QStringLiteral("/Point clouds/scan.ply")};
  QDir().mkpath(p.tour);
  QDir().mkpath(QFileInfo(p.cloud).absolutePath());
  EXPECT_TRUE(QFile::copy(tourSource() + QStringLiteral("/cloud.ply"), p.cloud));
  EXPECT_TRUE(QFile::copy(tourSource() + QStringLiteral("/tour/nodes.json"), p.tour + QStringLiteral("/nodes.json")));
  write(p.tour + QStringLiteral("/index.html"), "<!DOCTYPE html><title>Visite</title><p>visite</p>");
  write(p.tour + QStringLiteral("/eq0.jpg"), "jpeg");
  write(p.tour + QStringLiteral("/eq1.JPG"), "jpeg");
  write(p.tour + QStringLiteral("/eq0.depth"), "depth");
  write(p.tour + QStringLiteral("/plan.svg"), "<svg/>");
  write(p.tour + QStringLiteral("/notes.txt"), "not for the web");
  write(p.tour + QStringLiteral("/LICENSE"), "no extension, not listed");
  write(p.tour + QStringLiteral("/raccords/app.log"), "seams");
  write(p.tour + QStringLiteral("/raccords/eq0.jpg"), "seams");
  // The cloud predates what is built from it.
  touch(p.cloud, -60);
  touch(p.tour + QStringLiteral("/nodes.json"), -60);
  return p;
}

class MaquetteTest : public ::testing::Test {
 protected:
  // Before any test points TMPDIR into its own folder.
  static void SetUpTestSuite() { tourSource(); }
  void SetUp() override
  {
    Loc::instance().setLang(QStringLiteral("en"));
    qputenv("DODUZ_POISSON_DIR", QFile::encodeName(QString::fromStdString(quarlis::testing::binaryPath("poisson"))));
    // A coarse mesh: its quality is the engine tests' matter, its files are ours.
    qputenv("DODUZ_MAILLAGE_PROFONDEUR", "6");
    QDir().mkpath(temp());
    qputenv("TMPDIR", QFile::encodeName(temp()));
    opened.clear();
    Maquette::ouvreur() = [this](const QUrl& url) {
      opened << url;
      return true;
    };
  }
  void TearDown() override
  {
    // Jobs of this test end before its folders go.
    for (const QString& dir : models)
      if (const auto job = Maquette::maillageEnCours(dir))
        awaitFuture(*job, kLong);
    Visite360::arreter();
    qunsetenv("TMPDIR");
    qunsetenv("DODUZ_POISSON_DIR");
    qunsetenv("DODUZ_MAILLAGE_PROFONDEUR");
  }

  Project project(const QString& name = QStringLiteral("Maison"))
  {
    Project p = makeProject(tmp.path() + QLatin1Char('/') + name);
    models << p.model();
    return p;
  }
  QString temp() const { return tmp.path() + QStringLiteral("/temp"); }
  // The mesh job of the folder, awaited; none when there is none.
  std::optional<int64_t> meshJob(const Project& p)
  {
    const auto job = Maquette::maillageEnCours(p.model());
    if (!job)
      return std::nullopt;
    return awaitFuture(*job, kLong);
  }
  void withoutMeshTools()
  {
    const QString empty = tmp.path() + QStringLiteral("/no-tools");
    QDir().mkpath(empty);
    QFile::copy(QString::fromStdString(quarlis::testing::binaryPath("poisson/PoissonRecon")),
                empty + QStringLiteral("/PoissonRecon"));
    qputenv("DODUZ_POISSON_DIR", QFile::encodeName(empty));
  }

  QTemporaryDir tmp;
  QStringList models;
  QList<QUrl> opened;
};

TEST_F(MaquetteTest, CloudOfTheProject)
{
  const QString root = tmp.path() + QStringLiteral("/p");
  const QString clouds = root + QStringLiteral("/Point clouds");
  EXPECT_EQ(Maquette::nuageDuProjet(QString()), std::nullopt);
  EXPECT_EQ(Maquette::nuageDuProjet(root), std::nullopt);
  QDir().mkpath(clouds + QStringLiteral("/sub"));
  EXPECT_EQ(Maquette::nuageDuProjet(root), std::nullopt);
  // Each newer than the one before, so that only the filter keeps the plain scan.
  int age = -100;
  for (const char* name : {"scan.ply", "scan_niveau_+0.ply", "scan-clean.ply", "scan_groupe_01.ply",
                           "scan_stations_vu_par_ouverture.ply", "x_raccord_etage.ply", "varu_brut.ply", "haut_etage.ply",
                           "scan.las", "notes.txt", "sub/newest.ply"}) {
    write(clouds + QLatin1Char('/') + QLatin1String(name), "ply");
    touch(clouds + QLatin1Char('/') + QLatin1String(name), age += 5);
  }
  EXPECT_EQ(Maquette::nuageDuProjet(root), clouds + QStringLiteral("/scan.ply"));
  // A file inside the project, and an upper-case extension.
  write(clouds + QStringLiteral("/SCAN.PLY"), "ply");
  touch(clouds + QStringLiteral("/SCAN.PLY"), 10);
  EXPECT_EQ(Maquette::nuageDuProjet(root + QStringLiteral("/notes.txt")), clouds + QStringLiteral("/SCAN.PLY"));
  EXPECT_EQ(Maquette::nuageDuProjet(root), clouds + QStringLiteral("/SCAN.PLY"));
}

TEST_F(MaquetteTest, NamesAndUpToDate)
{
  struct Name {
    const char* in;
    const char* out;
  };
  for (const Name& n : {Name{"Atelier (2)", "Atelier_2_"}, Name{"Maison été", "Maison_t_"}, Name{"a.b-c_d", "a.b-c_d"},
                        Name{"../x", ".._x"}, Name{"-r", "-r"}, Name{"", ""}}) {
    SCOPED_TRACE(n.in);
    EXPECT_EQ(Maquette::nomPropre(QString::fromUtf8(n.in)), QString::fromUtf8(n.out));
  }

  const QString tour = tmp.path() + QStringLiteral("/t"), cloud = tmp.path() + QStringLiteral("/c.ply");
  const QString meta = tour + QStringLiteral("/maquette/meta.json"), nodes = tour + QStringLiteral("/nodes.json");
  write(cloud, "ply");
  touch(cloud, -20);
  EXPECT_FALSE(Maquette::aJour(tour, cloud)) << "no meta.json";
  write(meta, R"({"count": 3, "maillage": true})");
  EXPECT_FALSE(Maquette::aJour(tour, cloud)) << "meta.json without planes";
  write(meta, R"({"count": 3, "planes": 0.4})");
  EXPECT_TRUE(Maquette::aJour(tour, cloud));
  write(nodes, "{}");
  touch(nodes, -30);
  EXPECT_TRUE(Maquette::aJour(tour, cloud)) << "older nodes.json";
  touch(nodes, 30);
  EXPECT_FALSE(Maquette::aJour(tour, cloud)) << "newer nodes.json";
  touch(nodes, -30);
  touch(cloud, 30);
  EXPECT_FALSE(Maquette::aJour(tour, cloud)) << "newer cloud";
}

TEST_F(MaquetteTest, Failures)
{
  const QString bare = tmp.path() + QStringLiteral("/bare");
  QDir().mkpath(bare + QStringLiteral("/Point clouds"));
  EXPECT_EQ(failureOf(Maquette::preparer(bare)), QStringLiteral("maquette_no_tour"));
  write(bare + QStringLiteral("/Visite virtuelle/index.html"), "<html></html>");
  EXPECT_EQ(failureOf(Maquette::preparer(bare)), QStringLiteral("maquette_no_cloud"));
  EXPECT_EQ(failureOf(Maquette::ouvrir(bare)), QStringLiteral("maquette_no_cloud"));
  EXPECT_EQ(failureOf(Maquette::exporterWeb(bare, tmp.path(), QStringLiteral("x"))), QStringLiteral("maquette_no_cloud"));
  // A cloud the engine cannot read.
  write(bare + QStringLiteral("/Point clouds/scan.ply"), "ply\nformat nonsense\n");
  EXPECT_EQ(failureOf(Maquette::preparer(bare)), QStringLiteral("maquette_failed"));
  EXPECT_TRUE(opened.isEmpty());
  EXPECT_FALSE(QFileInfo::exists(tmp.path() + QStringLiteral("/x_web.zip")));
  EXPECT_TRUE(QDir(temp()).isEmpty());
}

// What Python's zipfile finds in an export: its names and the read-me's text.
const char* kZip = R"(
import json, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    names = z.namelist()
    out = {'names': names, 'bad': z.testzip()}
    for n in names:
        if n.endswith('.echec') or n.endswith('.txt'):
            out[n] = z.read(n).decode('utf-8')
print(json.dumps(out))
)";

QJsonObject zipContents(const QString& archive)
{
  const auto py = quarlis::testing::runPython(kZip, {archive.toStdString()}, "python3");
  EXPECT_EQ(py.exitCode, 0) << py.err;
  return QJsonDocument::fromJson(QByteArray::fromStdString(py.out)).object();
}

// The page: a drawn canvas, no console error, the mesh when there is one and
// the reason when not, the language asked for; nothing fetched elsewhere.
const char* kPage = R"(
const out = {};
for (const [name, address, expectMesh] of JSON.parse(args[0])) {
  await helpers.section(out, name, async (r) => {
    const page = await helpers.newPage(1000, 700);
    page.consoleErrors = [];
    page.on('console', (m) => { if (m.type() === 'error') page.consoleErrors.push(m.text()); });
    await page.goto(address, { waitUntil: 'load' });
    await helpers.until(page, () => window.maquetteState && (window.maquetteState.ready || window.maquetteState.error), null, 60000);
    await helpers.until(page, (mesh) => window.maquetteState.error ||
      (mesh ? window.maquetteState.mesh === 'loaded' : window.maquetteState.mesh === 'absent'), expectMesh, 60000);
    await helpers.sleep(500);
    Object.assign(r, await page.evaluate(() => window.maquetteState));
    r.drawn = await page.evaluate(() => window.maquetteDessin());
    r.title = await page.evaluate(() => document.getElementById('titre').textContent);
    r.status = await page.evaluate(() => document.getElementById('etat').textContent);
    await page.screenshot({ path: args[1] + '/maquette_page_' + name + '.png' });
    const origin = new URL(address).origin;
    r.outside = page.requests.filter((u) => !u.startsWith(origin));
    r.consoleErrors = page.consoleErrors;
    r.pageErrors = page.errors;
    await page.close();
  });
}
return out;
)";

// Runs the pages (name, address, whether a mesh shows) in headless Chromium.
QJsonObject runPages(const QJsonArray& pages)
{
  const QString shots = QString::fromStdString(quarlis::testing::binaryDir()) + QStringLiteral("/screenshots");
  QDir().mkpath(shots);
  const auto run = quarlis::testing::runChromium(
      kPage, {QJsonDocument(pages).toJson(QJsonDocument::Compact).toStdString(), shots.toStdString()});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  return QJsonDocument::fromJson(QByteArray::fromStdString(run.out)).object();
}

QString withLang(QUrl url, const char* lang)
{
  url.setPath(QStringLiteral("/maquette/index.html"));
  QUrlQuery query(url);
  if (lang)
    query.addQueryItem(QStringLiteral("lang"), QLatin1String(lang));
  url.setQuery(query);
  return url.toString();
}

// The folder's states one after the other on the real engine (two mesh
// builds: they take long), with the web export and the page between them.
TEST_F(MaquetteTest, ModelMeshExportAndPage)
{
  const Project p = project(QStringLiteral("Atelier"));
  Loc::instance().setLang(QStringLiteral("de"));

  // Built, page copied, the mesh started; a second opening starts no second
  // job (it would delete what lies in its way: a stand-in failure note here).
  write(p.root + QStringLiteral("/projet.txt"), "a file of the project");
  ASSERT_EQ(failureOf(Maquette::ouvrir(p.root + QStringLiteral("/projet.txt"))), QString());
  ASSERT_TRUE(Maquette::maillageEnCours(p.model()));
  EXPECT_FALSE(QFileInfo::exists(p.model() + QStringLiteral("/maillage.glb")));
  EXPECT_FALSE(QFileInfo::exists(p.model() + QStringLiteral("/maillage.echec")));
  for (const char* f : {"meta.json", "positions.bin", "couleurs.bin"})
    EXPECT_TRUE(QFileInfo(p.model() + QLatin1Char('/') + QLatin1String(f)).size() > 0) << f;
  for (const QString& f : Maquette::fichiersPage())
    EXPECT_EQ(read(p.model() + QLatin1Char('/') + f), read(QStringLiteral(":/assets/maquette/") + f)) << f.toStdString();
  write(p.model() + QStringLiteral("/maillage.echec"), "sentinel");
  ASSERT_EQ(failureOf(Maquette::ouvrir(p.root)), QString());
  EXPECT_EQ(read(p.model() + QStringLiteral("/maillage.echec")), "sentinel");

  // The address: the tour server's, on the model's page, in the interface's language.
  ASSERT_EQ(opened.size(), 2);
  const QUrl url = opened[0];
  EXPECT_EQ(url.scheme(), QStringLiteral("http"));
  EXPECT_EQ(url.host(), QStringLiteral("127.0.0.1"));
  EXPECT_EQ(url.path(), QStringLiteral("/maquette/index.html"));
  EXPECT_EQ(QUrlQuery(url).queryItemValue(QStringLiteral("lang")), QStringLiteral("de"));
  EXPECT_EQ(QUrlQuery(url).queryItemValue(QStringLiteral("k")), QString::fromLatin1(Visite360::serveur()->token()));
  EXPECT_EQ(opened[1], url);
  // The pages below are served from a thread of their own.
  Visite360::arreter();

  const auto first = meshJob(p);
  ASSERT_TRUE(first);
  EXPECT_GT(*first, 0);
  const QString glb = p.model() + QStringLiteral("/maillage.glb"), meta = p.model() + QStringLiteral("/meta.json");
  ASSERT_TRUE(QFileInfo(glb).isFile());
  EXPECT_EQ(read(glb).left(4), "glTF");

  // Current: nothing to do.
  const QDateTime metaTime = QFileInfo(meta).lastModified(), glbTime = QFileInfo(glb).lastModified();
  ASSERT_EQ(failureOf(Maquette::preparer(p.root)), QString());
  EXPECT_FALSE(Maquette::maillageEnCours(p.model()));
  EXPECT_EQ(QFileInfo(meta).lastModified(), metaTime);
  EXPECT_EQ(QFileInfo(glb).lastModified(), glbTime);

  // A touched cloud: the model is built again, then its mesh; while that
  // runs there is neither mesh nor note, and the web export waits for it.
  // Now, not later: a cloud newer than any model would be built again and again.
  touch(p.cloud, 0);
  ASSERT_EQ(failureOf(Maquette::preparer(p.root)), QString());
  EXPECT_GT(QFileInfo(meta).lastModified(), metaTime);
  ASSERT_TRUE(Maquette::maillageEnCours(p.model()));
  EXPECT_FALSE(QFileInfo::exists(glb));
  EXPECT_FALSE(QFileInfo::exists(p.model() + QStringLiteral("/maillage.echec")));
  const QString target = tmp.path() + QStringLiteral("/out");
  QDir().mkpath(target);
  write(target + QStringLiteral("/Atelier_2__web.zip"), "an older export");
  const auto [archive, error] = outcome(Maquette::exporterWeb(p.root, target, QStringLiteral("Atelier (2)")));
  ASSERT_TRUE(archive) << error.toStdString();
  EXPECT_EQ(*archive, target + QStringLiteral("/Atelier_2__web.zip"));
  EXPECT_FALSE(Maquette::maillageEnCours(p.model()));
  EXPECT_GE(QFileInfo(glb).lastModified(), QFileInfo(meta).lastModified());
  EXPECT_TRUE(QDir(temp()).isEmpty()) << "staging folder left";

  const QJsonObject z = zipContents(*archive);
  EXPECT_TRUE(z["bad"].isNull());
  QStringList names;
  for (const QJsonValue& v : z["names"].toArray())
    if (!v.toString().endsWith(QLatin1Char('/')))
      names << v.toString();
  names.sort();
  QStringList expected{"index.html", "eq0.jpg", "eq1.JPG", "eq0.depth", "plan.svg", "nodes.json", "LIESMICH.txt",
                       "maquette/meta.json", "maquette/positions.bin", "maquette/couleurs.bin", "maquette/maillage.glb"};
  for (const QString& f : Maquette::fichiersPage())
    expected << QStringLiteral("maquette/") + f;
  for (QString& e : expected)
    e.prepend(QStringLiteral("Atelier_2__web/"));
  expected.sort();
  EXPECT_EQ(names, expected);
  EXPECT_EQ(z["Atelier_2__web/LIESMICH.txt"].toString(), l10n::tr(QStringLiteral("webexp_readme")));
  EXPECT_TRUE(z["Atelier_2__web/LIESMICH.txt"].toString().startsWith(QStringLiteral("VIRTUELLER RUNDGANG + 3D-MODELL")));

  // The page from the tour server and, unzipped, from a static server.
  const QString site = tmp.path() + QStringLiteral("/site");
  QDir().mkpath(site);
  const auto unzip = quarlis::testing::runPeer({"unzip", "-q", archive->toStdString(), "-d", site.toStdString()}, "unzip");
  ASSERT_EQ(unzip.exitCode, 0) << unzip.err;
  QProcess http;
  http.setProgram(QStringLiteral("/usr/bin/python3"));
  http.setArguments({"-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", site});
  http.start();
  ASSERT_TRUE(http.waitForStarted(10000));
  QString banner;
  ASSERT_TRUE(waitFor(
      [&] {
        banner += QString::fromUtf8(http.readAllStandardOutput());
        return banner.contains(QStringLiteral("port "));
      },
      20000))
      << banner.toStdString();
  const QString port = banner.section(QStringLiteral("port "), 1).section(QLatin1Char(' '), 0, 0);
  const QString hosted = QStringLiteral("http://127.0.0.1:%1/Atelier_2__web/maquette/index.html?lang=it").arg(port);
  TourServing serving;
  const QJsonObject pages = runPages({QJsonArray{"served", withLang(QUrl(serving.servir(p.tour)), "de"), true},
                                      QJsonArray{"hosted", hosted, true}});
  http.terminate();
  http.waitForFinished(5000);
  struct Expect {
    const char* name;
    const char* lang;
    const char* title;
  };
  for (const Expect& e : {Expect{"served", "de", "3D-Modell"}, Expect{"hosted", "it", "Modellino 3D"}}) {
    SCOPED_TRACE(e.name);
    const QJsonObject s = pages[QLatin1String(e.name)].toObject();
    // The page's own error, or the run's: none.
    EXPECT_EQ(s["error"].toString(), QString());
    EXPECT_TRUE(s["ready"].toBool());
    EXPECT_EQ(s["lang"].toString(), QLatin1String(e.lang));
    EXPECT_EQ(s["title"].toString(), QString::fromUtf8(e.title));
    EXPECT_EQ(s["mesh"].toString(), QStringLiteral("loaded"));
    EXPECT_GT(s["points"].toInt(), 10000);
    EXPECT_GT(s["drawn"].toInt(), 10000);
    EXPECT_TRUE(s["outside"].toArray().isEmpty());
    EXPECT_TRUE(s["consoleErrors"].toArray().isEmpty()) << QJsonDocument(s["consoleErrors"].toArray()).toJson().toStdString();
    EXPECT_TRUE(s["pageErrors"].toArray().isEmpty()) << QJsonDocument(s["pageErrors"].toArray()).toJson().toStdString();
  }

  // No mesh proposed: none kept.
  QByteArray text = read(meta);
  ASSERT_TRUE(text.contains("\"maillage\""));
  const QString proposed = QString::fromUtf8(text);
  write(meta, QString(proposed).replace(QRegularExpression(QStringLiteral("\"maillage\"\\s*:\\s*true")),
                                        QStringLiteral("\"maillage\" :  false")).toUtf8());
  ASSERT_TRUE(read(meta).contains("false")) << read(meta).toStdString();
  ASSERT_EQ(failureOf(Maquette::preparer(p.root)), QString());
  EXPECT_FALSE(QFileInfo::exists(glb));
  EXPECT_FALSE(Maquette::maillageEnCours(p.model()));

  // The tools missing: "-2", no job; the page says why; the export holds
  // "0"; a name that looks like an option is only a name.
  write(meta, text);
  withoutMeshTools();
  EXPECT_FALSE(Maquette::outilsMaillage());
  ASSERT_EQ(failureOf(Maquette::preparer(p.root)), QString());
  EXPECT_FALSE(Maquette::maillageEnCours(p.model()));
  EXPECT_EQ(read(p.model() + QStringLiteral("/maillage.echec")), "-2");
  QJsonArray page;
  page.append(QJsonArray{"without_mesh", withLang(QUrl(serving.servir(p.tour)), nullptr), false});
  const QJsonObject absent = runPages(page)["without_mesh"].toObject();
  EXPECT_EQ(absent["error"].toString(), QString());
  EXPECT_EQ(absent["mesh"].toString(), QStringLiteral("absent"));
  EXPECT_EQ(absent["echec"].toString(), QStringLiteral("-2"));
  EXPECT_EQ(absent["status"].toString(), QStringLiteral("No mesh: the meshing tools are missing."));
  EXPECT_GT(absent["drawn"].toInt(), 10000);
  // The probe of the absent mesh is its only miss.
  EXPECT_LE(absent["consoleErrors"].toArray().size(), 1);
  EXPECT_TRUE(absent["pageErrors"].toArray().isEmpty());

  Loc::instance().setLang(QStringLiteral("it"));
  const auto [second, error2] = outcome(Maquette::exporterWeb(p.root, target, QStringLiteral("-r")));
  ASSERT_TRUE(second) << error2.toStdString();
  EXPECT_EQ(*second, target + QStringLiteral("/-r_web.zip"));
  const QJsonObject y = zipContents(*second);
  EXPECT_EQ(y["-r_web/maquette/maillage.echec"].toString(), QStringLiteral("0"));
  EXPECT_TRUE(y.contains(QStringLiteral("-r_web/LEGGIMI.txt")));
  EXPECT_FALSE(y["names"].toArray().contains(QJsonValue(QStringLiteral("-r_web/maquette/maillage.glb"))));
  EXPECT_TRUE(QDir(temp()).isEmpty());

  // A destination that cannot be written: the archive is named.
  const QString missing = tmp.path() + QStringLiteral("/missing/folder");
  const QString error3 = failureOf(Maquette::exporterWeb(p.root, missing, "x"));
  EXPECT_TRUE(error3.startsWith(notWrittenText(missing + QStringLiteral("/x_web.zip")) + QStringLiteral(" — ")))
      << error3.toStdString();
  EXPECT_TRUE(QDir(temp()).isEmpty());
}

}  // namespace
}  // namespace quarlis::app
