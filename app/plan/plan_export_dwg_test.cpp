// The DWG export: the converter's command line as a table, then the whole
// export from the plan editor's menu with a stand-in Linewright installed
// through the tool catalogue's fixture service: the download question, the
// progress dialog, the arguments and working folder the converter saw, the
// DXF it was handed (read by ezdxf), its failures and the work folder gone.
#include "app/plan/plan_export_dwg.h"

#include "app/core/loc.h"
#include "app/plan/plan_screen.h"
#include "app/splats/local_train.h"
#include "app/widgets/dialogs.h"
#include "testing/build_paths.h"
#include "testing/download_service/download_service.h"
#include "testing/peers.h"
#include "testing/plan_export_driver.h"
#include "testing/qt/widget_test.h"

#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace quarlis::app {
namespace {

using quarlis::testing::DownloadService;
using quarlis::testing::PlanSeamLog;
using quarlis::testing::saveScreenshot;
using quarlis::testing::topLevel;
using quarlis::testing::waitFor;

// Checks the DWG export at two levels: the text functions on fixed inputs, then whole exports
// started from a real plan screen. The fixture serves a catalogue and an archive holding a fake
// converter, which leaves its arguments and working folder in files the tests read back. A word in
// the `scenario` file sets how the fake behaves. The service and the catalogue entry are shared by
// the suite, while the temporary folder, screen and seam log belong to each test. The style text
// is repeated here so that a change in the exporter's own copy shows up.
const QString kStyle = QStringLiteral(
    R"(dimstyle {"name":"QUARLIS","current":true,"DIMDEC":2,"DIMTSZ":0.06,"DIMTXT":0.14,"DIMTAD":1,"DIMEXO":0.05,"DIMEXE":0.08,"DIMGAP":0.03})");

TEST(LinewrightCommandLine, DimensionCommands)
{
  struct Case {
    const char* name;
    PlanMeasure m;
    const char* command;
  };
  // The measured points differ from every a and b in the table, so the expected text shows which
  // pair was used.
  const QPointF p(0.1, 0.2), q(4.1, 0.2);
  // The rows straddle the limits: a rise of 1e-6 turns the dimension to 90 while 5e-7 leaves it at
  // 0. The one-origin row has the normal (-1, 0), so off 0.25 moves x from 1 to 0.75. In the
  // four-decimal row -0.00006 rounds to -0.0001 and 0.00004 to 0.0000.
  const Case cases[] = {
      {"hand-drawn, aligned", {{0, 0}, {3, 4}, 0.5, std::nullopt, std::nullopt},
       R"(dimaligned {"p1":[0.0000,0.0000],"p2":[3.0000,4.0000],"at":[1.1000,2.3000]})"},
      {"automatic, horizontal", {{0, 0}, {4, 0}, -0.6, p, q},
       R"(dimlinear {"p1":[0.1000,0.2000],"p2":[4.1000,0.2000],"at":[2.0000,-0.6000],"rotation":0})"},
      {"automatic, vertical component of 1e-6", {{0, 0}, {4, 1e-6}, 0, p, q},
       R"(dimlinear {"p1":[0.1000,0.2000],"p2":[4.1000,0.2000],"at":[2.0000,0.0000],"rotation":90})"},
      {"automatic, below 1e-6 counts as horizontal", {{0, 0}, {4, 5e-7}, 0, p, q},
       R"(dimlinear {"p1":[0.1000,0.2000],"p2":[4.1000,0.2000],"at":[2.0000,0.0000],"rotation":0})"},
      {"one origin only is aligned", {{1, 1}, {1, 3}, 0.25, p, std::nullopt},
       R"(dimaligned {"p1":[1.0000,1.0000],"p2":[1.0000,3.0000],"at":[0.7500,2.0000]})"},
      {"four decimals", {{0.00004, -0.00006}, {2.12356, -0.00006}, 0, std::nullopt, std::nullopt},
       R"(dimaligned {"p1":[0.0000,-0.0001],"p2":[2.1236,-0.0001],"at":[1.0618,-0.0001]})"},
      {"zero length", {{2, 2}, {2, 2}, 0.5, p, q}, ""},
      {"shorter than 1e-6", {{2, 2}, {2 + 5e-7, 2}, 0.5, std::nullopt, std::nullopt}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(linewrightDimension(c.m).toStdString(), c.command);
  }
}

TEST(LinewrightCommandLine, ArgumentsAndFailureText)
{
  EXPECT_EQ(linewrightArguments("/w/plan.dxf", "/w/plan.dwg", {}),
            (QStringList{"run", "/w/plan.dxf", "--cmd", kStyle, "--save", "/w/plan.dwg"}));
  // The first line has no length and must leave no trace in the arguments, not even a lone
  // "--cmd".
  const std::vector<PlanMeasure> lines = {{{0, 0}, {0, 0}, 1, std::nullopt, std::nullopt},
                                          {{0, 0}, {2, 0}, 0, std::nullopt, std::nullopt}};
  EXPECT_EQ(linewrightArguments("a.dxf", "b.dwg", lines),
            (QStringList{"run", "a.dxf", "--cmd", kStyle, "--cmd",
                         R"(dimaligned {"p1":[0.0000,0.0000],"p2":[2.0000,0.0000],"at":[1.0000,0.0000]})", "--save",
                         "b.dwg"}));
  // The outer blanks are trimmed, the fourth line is dropped and the rest are joined by spaces.
  EXPECT_EQ(linewrightFailure(3, "  one\ntwo\nthree\nfour\n"), "Exception: Linewright 3 : one two three");
  EXPECT_EQ(linewrightFailure(0, ""), "Exception: Linewright 0 : ");
}

// A plan with walls (automatic dimensions) and one hand-drawn dimension.
const char* kHouse = R"({"version":2,"levels":[{"floor":0,"ceiling":2.5,"angle":0,
  "walls":[[0,0,6,0,0.2],[6,0,6,4,0.2],[6,4,0,4,0.2],[0,4,0,0,0.2]],
  "rooms":[{"area":24,"cx":3,"cy":2,"poly":[[0,0],[6,0],[6,4],[0,4]]}],
  "measures":[{"a":[0,0],"b":[3,4],"off":0.5}],
  "labels":[{"p":[3,2.5],"name":"Séjour"}]}],"active":0})";
// Without walls or dimension lines.
const char* kBare = R"({"version":2,"levels":[{"floor":0,"ceiling":2.5,"angle":0,
  "labels":[{"p":[1,1],"name":"Cour"}]}],"active":0})";

// Reads the handed DXF: its entity count by layer, as JSON.
const char* kLayers = R"(
import collections, json, sys
import ezdxf
doc = ezdxf.readfile(sys.argv[1])
print(json.dumps(collections.Counter(e.dxf.layer for e in doc.modelspace())))
)";

// Each test gets a fresh folder, but an installed converter is not removed in TearDown(), so a
// test that needs it absent or present has to arrange that itself.
class DwgExportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite()
  {
    service = new DownloadService;
    const QString archive = service->folder() + QStringLiteral("/archives/linewright-linux.tar");
    QDir().mkpath(QFileInfo(archive).absolutePath());
    const QString fake = QString::fromStdString(quarlis::testing::binaryPath("testing/fake_linewright"));
    // The path inside the archive must equal the entry's "exe" below, and the mode makes the file
    // executable.
    ASSERT_TRUE(quarlis::testing::packArchive(
        archive, QJsonArray{QJsonObject{{"name", "linewright/bin/linewright"}, {"from", fake}, {"mode", 0755}}}));
    // The checksum is computed from the archive just packed, so a normal installation passes the
    // check. The fractional size lets a test see how it is shown in the question.
    entry = {{"archive", service->url(QStringLiteral("/archives/linewright-linux.tar"))},
             {"exe", "linewright/bin/linewright"},
             {"sha256", quarlis::testing::sha256Of(archive)},
             {"size_mb", 12.7}};
  }
  static void TearDownTestSuite() { delete service; }

  void SetUp() override
  {
    Loc::instance().setLang(QStringLiteral("en"));
    service->becomeServiceHost();
    // Published again for every test because CatalogueEntries replaces the entry in the shared
    // service.
    publish(entry);
    // The converter notes what it saw here; work folders are made in temp/.
    qputenv("FAKE_LINEWRIGHT_DIR", QFile::encodeName(tmp.path()));
    QDir().mkpath(temp());
    // QDir::tempPath() follows TMPDIR on Unix, so the exporter's work folders land where
    // expectNoWorkFolder() looks.
    qputenv("TMPDIR", QFile::encodeName(temp()));
    scenario("save");
  }
  void TearDown() override
  {
    // The screen goes while its folders still exist; the temporary folder is only removed with the
    // fixture.
    screen.reset();
    qunsetenv("TMPDIR");
    qunsetenv("FAKE_LINEWRIGHT_DIR");
  }

  QString temp() const { return tmp.path() + QStringLiteral("/temp"); }
  QString noted(const char* name) const { return tmp.path() + QLatin1Char('/') + QLatin1String(name); }
  QString plans() const { return tmp.path() + QStringLiteral("/projet/Plans"); }
  // The name follows from the cloud "maison.ply" given in open(): its base "maison" plus
  // "-plan.dwg".
  QString destination() const { return plans() + QStringLiteral("/maison-plan.dwg"); }

  // An empty object publishes the platform with no converter in it, which is the "no entry" case.
  static void publish(const QJsonObject& linewright)
  {
    QJsonObject tools;
    if (!linewright.isEmpty())
      tools.insert("linewright", linewright);
    service->put(QStringLiteral("/download/tools/tools.json"),
                 QJsonDocument(QJsonObject{{LocalTrain::platformKey(), tools}}).toJson());
  }
  // Takes effect at the next converter run, so it has to be called before the export is started.
  void scenario(const QByteArray& word) { quarlis::testing::writeFile(noted("scenario").toStdString(), word.toStdString()); }

  // The editor on `json`, its plan file in <tmp>/projet/Plans: exports go there.
  void open(const char* json)
  {
    PlanOpenArgs a;
    a.planJson = json;
    a.cloudName = QStringLiteral("maison.ply");
    a.cloud = std::make_shared<CloudData>();
    QDir().mkpath(plans());
    const QString planFile = plans() + QStringLiteral("/maison.plan.json");
    // Written to disk as well as passed in, so that the plan has a real file and its project
    // folder is known.
    quarlis::testing::writeFile(planFile.toStdString(), json);
    a.planPath = planFile;
    screen.reset(PlanScreen::open(std::move(a)));
    ASSERT_TRUE(screen);
    screen->state().display.imperial = false;
    screen->resize(1100, 760);
    screen->show();
    screen->refresh();
    // Every call to open() starts a new, empty log of snack bars, notices and dialogs.
    seams = quarlis::testing::recordPlanSeams(screen->exports());
  }

  // Waits for the end of the export however it comes: saved, failed or refused. The long limit
  // leaves time for the download and the installation.
  bool finished() { return waitFor([&] { return screen->exports().running() == 0; }, 60000); }
  QStringList arguments() const
  {
    // The fake writes one argument per line; empty lines are skipped, so the closing line break
    // adds no argument.
    return QString::fromStdString(quarlis::testing::readFile(noted("args.txt").toStdString()))
        .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  }
  QStringList snackTexts() const
  {
    QStringList out;
    for (const PlanSnack& s : seams->snacks)
      out << s.text;
    return out;
  }
  // No work folder is left once an export has ended.
  void expectNoWorkFolder() const { EXPECT_TRUE(QDir(temp()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty()); }

  // Static because they are built once in SetUpTestSuite(), before any fixture object exists.
  static DownloadService* service;
  static QJsonObject entry;
  QTemporaryDir tmp;
  std::unique_ptr<PlanScreen> screen;
  std::shared_ptr<PlanSeamLog> seams;
};
DownloadService* DwgExportTest::service = nullptr;
QJsonObject DwgExportTest::entry;

// The first export asks, downloads, installs and converts; the command line,
// the working folder and the handed DXF are the export's; the later ones ask
// nothing.
TEST_F(DwgExportTest, DownloadsOnceThenConverts)
{
  // This test needs the converter absent at its start, otherwise the question awaited below would
  // not appear.
  open(kHouse);
  screen->exports().select(QStringLiteral("dwg"));
  ASSERT_TRUE(waitFor([] { return topLevel<ConfirmDialog>() != nullptr; }, 20000));
  ConfirmDialog* ask = topLevel<ConfirmDialog>();
  EXPECT_EQ(ask->title(), QStringLiteral("DWG export"));
  // The catalogue says 12.7 and the question shows 12: the fraction is cut off, not rounded.
  EXPECT_EQ(ask->body(), l10n::trf(QStringLiteral("plan_dwg_dl_body"), 12));
  EXPECT_TRUE(ask->body().contains(QStringLiteral("(12 MB, once)")));
  saveScreenshot(ask, QStringLiteral("plan_dwg_download_question"));
  ask->confirmButton()->click();
  ASSERT_TRUE(finished());
  // The snack texts are printed on a mismatch because a failed export explains itself only there.
  ASSERT_EQ(seams->exported, QStringList{destination()}) << snackTexts().join('\n').toStdString();
  // The file starts with the DWG version tag, so what was copied is the converter's output and not
  // the DXF.
  EXPECT_EQ(quarlis::testing::readFile(destination().toStdString()).substr(0, 6), "AC1032");
  ASSERT_TRUE(LocalTrain::installedTool(QStringLiteral("linewright")));

  // The arguments: the DXF, the style, the hand-drawn dimension, then the
  // automatic ones (the rectangle's sides), the DWG; in the work folder.
  const QStringList args = arguments();
  const QString work = QString::fromStdString(quarlis::testing::readFile(noted("cwd.txt").toStdString()));
  EXPECT_TRUE(QFileInfo(work).fileName().startsWith(QStringLiteral("qs_dwg"))) << work.toStdString();
  // The folder the converter reports has its links resolved, hence the canonical form of the
  // expected one.
  EXPECT_EQ(QFileInfo(work).absolutePath(), QFileInfo(temp()).canonicalFilePath());
  // Eight is the count without automatic dimensions: "run" and the DXF, then two each for the
  // style, the hand-drawn line and the save.
  ASSERT_GE(args.size(), 8);
  EXPECT_EQ(args[0], QStringLiteral("run"));
  EXPECT_EQ(args[1], work + QStringLiteral("/plan.dxf"));
  EXPECT_EQ(args.mid(2, 2), (QStringList{"--cmd", kStyle}));
  EXPECT_EQ(args.mid(4, 2),
            (QStringList{"--cmd", R"(dimaligned {"p1":[0.0000,0.0000],"p2":[3.0000,4.0000],"at":[1.1000,2.3000]})"}));
  EXPECT_EQ(args.mid(args.size() - 2), (QStringList{"--save", work + QStringLiteral("/plan.dwg")}));
  const std::vector<PlanMeasure>& autos = screen->state().autoMeasures();
  ASSERT_FALSE(autos.empty());
  // Each automatic dimension adds a "--cmd" and its command, which also shows that none was
  // dropped as too short.
  EXPECT_EQ(args.size(), 8 + 2 * int(autos.size()));
  int linear = 0;
  for (size_t i = 0; i < autos.size(); ++i) {
    SCOPED_TRACE(i);
    // Indexes 0 to 5 are taken by the run, the style and the hand-drawn line, so dimension i sits
    // at 6 + 2i and 7 + 2i.
    EXPECT_EQ(args[6 + 2 * int(i)], QStringLiteral("--cmd"));
    EXPECT_EQ(args[7 + 2 * int(i)], linewrightDimension(autos[i]));
    // With the points they measure: linear, else aligned.
    const bool anchored = autos[i].fromA && autos[i].fromB;
    EXPECT_TRUE(args[7 + 2 * int(i)].startsWith(anchored ? QStringLiteral("dimlinear ") : QStringLiteral("dimaligned ")));
    linear += anchored;
  }
  // One for each side of the rectangle at least; further automatic dimensions are allowed.
  EXPECT_GE(linear, 4);
  EXPECT_FALSE(QFileInfo::exists(work));
  expectNoWorkFolder();

  // The DXF had neither dimension lines nor cloud points.
  const auto py = quarlis::testing::runPython(kLayers, {noted("handed.dxf").toStdString()}, "python3-ezdxf");
  ASSERT_EQ(py.exitCode, 0) << py.err;
  EXPECT_EQ(py.out.find("COTES"), std::string::npos) << py.out;
  EXPECT_EQ(py.out.find("NUAGE"), std::string::npos) << py.out;
  // Finding the walls shows that the two absences above are not those of an empty drawing.
  EXPECT_NE(py.out.find("MURS"), std::string::npos) << py.out;

  // Installed: no question, no download; the dialog says what runs, with no fraction.
  const int downloads = service->count(QStringLiteral("/archives/linewright-linux.tar"));
  // This scenario holds the converter until the file "go" appears, which keeps the progress dialog
  // up long enough to inspect.
  scenario("wait");
  QFile::remove(noted("go"));
  // The first run left this file behind; removed here, its return proves that the second run has
  // reached the converter.
  QFile::remove(noted("args.txt"));
  screen->exports().select(QStringLiteral("dwg"));
  QDialog* progress = nullptr;
  ASSERT_TRUE(waitFor(
      [&] {
        // Searched from the window down, since the dialog is a child of the plan screen and not a
        // window without a parent.
        progress = screen->window()->findChild<QDialog*>(QStringLiteral("dwgProgressDialog"));
        return progress && progress->isVisible() && QFileInfo::exists(noted("args.txt"));
      },
      20000));
  EXPECT_EQ(topLevel<ConfirmDialog>(), nullptr);
  EXPECT_EQ(progress->findChild<QLabel*>(QStringLiteral("dwgLabel"))->text(),
            QStringLiteral("Creating the dimensioned DWG…"));
  const auto* bar = progress->findChild<QProgressBar*>(QStringLiteral("dwgBar"));
  // Equal limits of 0 are how QProgressBar shows a busy bar; they come from the fraction -1 given
  // while converting.
  EXPECT_EQ(bar->minimum(), 0);
  EXPECT_EQ(bar->maximum(), 0);
  saveScreenshot(progress, QStringLiteral("plan_dwg_progress"));
  // A plain QDialog would close on Escape, but this one has to stay while the conversion runs.
  QTest::keyClick(progress, Qt::Key_Escape);
  EXPECT_TRUE(progress->isVisible());
  quarlis::testing::writeFile(noted("go").toStdString(), "");
  ASSERT_TRUE(finished());
  EXPECT_EQ(seams->exported.size(), 2);
  // Polled because the dialog is deleted through the event loop and may outlast the run by a
  // moment.
  EXPECT_TRUE(waitFor([&] { return !screen->window()->findChild<QDialog*>(QStringLiteral("dwgProgressDialog")); }));
  // The archive's request count has not moved, so the installed converter was used without a
  // second download.
  EXPECT_EQ(service->count(QStringLiteral("/archives/linewright-linux.tar")), downloads);
  expectNoWorkFolder();
}

// The converter's failures: its status and first three lines of error
// output, or a success that saved nothing; never a destination file.
TEST_F(DwgExportTest, ConverterFailures)
{
  open(kBare);
  struct Case {
    const char* scenario;
    const char* snack;
  };
  // The first case joins the error lines with spaces after status 3. In the second the converter
  // exits with 0 but leaves no file, and with no error output the text ends after the colon.
  const Case cases[] = {
      {"fail", "DWG : Exception: Linewright 3 : error: unknown entity near line 12 while reading plan.dxf conversion aborted"},
      {"nothing", "DWG : Exception: Linewright 0 : "},
  };
  // Installed beforehand: no question.
  const auto [exe, error] = quarlis::testing::toolOutcome(LocalTrain::ensureTool(QStringLiteral("linewright"), {}));
  ASSERT_TRUE(exe) << error.toStdString();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    scenario(c.scenario);
    // Only the snack bars are cleared between the cases; the list of exported files has to stay
    // empty through both.
    seams->snacks.clear();
    screen->exports().select(QStringLiteral("dwg"));
    ASSERT_TRUE(finished());
    EXPECT_EQ(snackTexts(), QStringList{QString::fromUtf8(c.snack)});
    EXPECT_TRUE(seams->exported.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(destination()));
    EXPECT_TRUE(waitFor([&] { return !screen->window()->findChild<QDialog*>(QStringLiteral("dwgProgressDialog")); }));
    expectNoWorkFolder();
  }
  // A plan without dimension lines: only the style.
  EXPECT_EQ(arguments().mid(2, 3), (QStringList{"--cmd", kStyle, "--save"}));
}

// The catalogue's part: no entry, no size, no checksum.
TEST_F(DwgExportTest, CatalogueEntries)
{
  open(kBare);
  // Stamping an empty record makes the tool count as not installed, so an installation left by an
  // earlier test cannot bypass the catalogue.
  LocalTrain::stamp(QStringLiteral("linewright"), QJsonObject{});
  ASSERT_FALSE(LocalTrain::installedTool(QStringLiteral("linewright")));

  publish({});
  screen->exports().select(QStringLiteral("dwg"));
  ASSERT_TRUE(finished());
  // This text has no "DWG : " before it because the missing entry is reported directly and not
  // through failed().
  EXPECT_EQ(snackTexts(), QStringList{l10n::tr(QStringLiteral("lt_unavailable"))});
  EXPECT_EQ(topLevel<ConfirmDialog>(), nullptr);

  // Without size_mb the question says 0; refusing ends the export.
  QJsonObject unsized = entry;
  unsized.remove("size_mb");
  publish(unsized);
  seams->snacks.clear();
  screen->exports().select(QStringLiteral("dwg"));
  ASSERT_TRUE(waitFor([] { return topLevel<ConfirmDialog>() != nullptr; }, 20000));
  EXPECT_TRUE(topLevel<ConfirmDialog>()->body().contains(QStringLiteral("(0 MB, once)")));
  topLevel<ConfirmDialog>()->cancelButton()->click();
  ASSERT_TRUE(finished());
  EXPECT_TRUE(seams->snacks.empty());
  // The download question comes before the choice of a destination, so after a refusal no file
  // dialog has been opened.
  EXPECT_TRUE(seams->dialogs.empty());

  // An entry without a checksum is never installed, so never run.
  QJsonObject unsigned_ = entry;
  unsigned_.remove("sha256");
  publish(unsigned_);
  // Removed first, so that its absence at the end shows that the converter was not started.
  QFile::remove(noted("args.txt"));
  screen->exports().select(QStringLiteral("dwg"));
  ASSERT_TRUE(waitFor([] { return topLevel<ConfirmDialog>() != nullptr; }, 20000));
  // Agreeing leads past the destination and the progress dialog into the installation, which is
  // where the missing checksum is found.
  topLevel<ConfirmDialog>()->confirmButton()->click();
  ASSERT_TRUE(finished());
  ASSERT_EQ(snackTexts().size(), 1);
  // An installation error goes through failed() and so carries the "DWG : " prefix.
  EXPECT_TRUE(snackTexts()[0].startsWith(QStringLiteral("DWG : empreinte SHA-256 absente"))) << snackTexts()[0].toStdString();
  EXPECT_FALSE(QFileInfo::exists(noted("args.txt")));
  EXPECT_FALSE(LocalTrain::installedTool(QStringLiteral("linewright")));
  EXPECT_FALSE(QFileInfo::exists(destination()));
  // The run stopped before convert(), the one place where a work folder is made.
  expectNoWorkFolder();
}

}  // namespace
}  // namespace quarlis::app
