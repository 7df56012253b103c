// The scan-folder analysis panel: natural order, size texts and the
// inventory as tables; whole analyses offscreen on a clock that does not
// wait; the automation switch; the home screen following a stand-in
// engine's fixed-station import to its end. Faces saved as screenshots.
#include "app/home/analyse_appareil.h"

#include "app/core/loc.h"
#include "app/ffi/talvex.h"
#include "app/home/home_screen.h"
#include "app/models/app_model.h"
#include "app/widgets/theme.h"

#include "testing/qt/widget_test.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QSet>
#include <QTimer>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include "testing/build_paths.h"

namespace quarlis::app {
namespace {

using quarlis::testing::saveScreenshot;
using quarlis::testing::waitFor;

QString en(const char* key) { return Loc::text("en", key); }

void write(const QString& path, qint64 bytes)
{
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(QByteArray(bytes, 'x'));
}

class Analyse : public ::testing::Test {
 protected:
  static void SetUpTestSuite()
  {
    Talvex::setCandidatesForTesting({QString::fromStdString(quarlis::testing::binaryPath("app/fake_engines/libfake_talvex_full.so"))});
    applyDarkTheme(*qApp);
  }
  void SetUp() override
  {
    Loc::instance().setLang("en");
    asked.clear();
    freezeAfter = -1;
    // Every pause asked is recorded and none is waited; from freezeAfter
    // on the run stands still (a screenshot part-way).
    analysisClock() = [this](int ms) {
      asked.push_back(ms);
      if (atPause && int(asked.size()) == atPauseIndex)
        std::exchange(atPause, {})();
      return freezeAfter >= 0 && int(asked.size()) > freezeAfter ? 600000 : 0;
    };
    qunsetenv("QUARLIS_AUTOANALYSE");
  }
  void TearDown() override
  {
    analysisClock() = [](int ms) { return ms; };
    qunsetenv("QUARLIS_AUTOANALYSE");
  }
  static QStringList texts(const AnalyseAppareil& panel)
  {
    QStringList out;
    for (const Ligne& l : panel.lignes())
      out << l.genre + ": " + l.texte;
    return out;
  }
  std::vector<int> asked;
  int freezeAfter = -1;
  // Called once, from inside the pause numbered atPauseIndex (1-based):
  // something happening while the run waits, whatever the machine's speed.
  std::function<void()> atPause;
  int atPauseIndex = -1;
};

TEST(NaturalOrder, FirstNumbersThenCodeUnits)
{
  struct Case {
    const char* a;
    const char* b;
    int sign;
  };
  const Case cases[] = {
      {"station2", "station10", -1},
      {"station10", "station9", 1},
      {"Station2", "station10", -1},  // prefixes differ: 'S' before 's'
      {"station10", "Station2", 1},
      {".", "Station1", -1},
      {".", "0-first", -1},
      {"img9.jpg", "img10.jpg", -1},
      {"a2", "a02", 1},  // equal numbers: plain comparison
      {"a2b", "a2b", 0},
      {"scan", "scan1", -1},
      {"x99999999999999999999", "x100000000000000000000", -1},  // beyond 64 bits
      {"b10.txt", "c.txt", -1},
      {"station2/calib", "station10", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    const int r = ordreNaturel(c.a, c.b);
    EXPECT_EQ((r > 0) - (r < 0), c.sign);
  }
}

TEST(SizeTexts, UnitWordsAndPoint)
{
  const std::pair<qint64, const char*> cases[] = {
      {0, "0 o"},
      {1023, "1023 o"},
      {1024, "1 Ko"},
      {1535, "1 Ko"},
      {1536, "2 Ko"},
      {1048575, "1024 Ko"},
      {1048576, "1.0 Mo"},
      {1572864, "1.5 Mo"},
      {(qint64(1) << 30) - 1, "1024.0 Mo"},
      {qint64(1) << 30, "1.0 Go"},
      {qint64(5.25 * (qint64(1) << 30)), "5.3 Go"},
  };
  for (const auto& [bytes, text] : cases)
    EXPECT_EQ(taille(bytes), text) << bytes;
}

TEST(Inventory, CountsWhatTheScannerWroteOnly)
{
  QTemporaryDir tmp;
  const QString r = tmp.path();
  write(r + "/a.bag", 3000);
  write(r + "/notes.txt", 10);
  write(r + "/camera_calibration.json", 5);
  write(r + "/.hidden", 7);
  write(r + "/.git/config", 7);
  write(r + "/sub/.cache/c.bin", 7);
  write(r + "/Point clouds/x.ply", 7);
  write(r + "/POINT CLOUDS/y.ply", 7);
  write(r + "/Visite virtuelle/nodes.json", 7);
  write(r + "/Gaussian/g.ply", 7);
  write(r + "/documents/d.pdf", 7);
  write(r + "/sub/Point clouds/z.ply", 4);  // not at the top: counted
  write(r + "/Station1/scan.bag", 1000);
  write(r + "/Station1/img.JPG", 100);
  write(r + "/station2/calib/cam.yaml", 20);
  write(r + "/STATION3/p.PCD", 30);
  write(r + "/station10", 1);  // a file named like a station
  ASSERT_TRUE(QFile::link(r + "/a.bag", r + "/link.bag"));
  ASSERT_TRUE(QFile::link(r + "/Station1", r + "/station9"));  // a linked folder is not followed

  const Inventaire inv = inventaire(r);
  EXPECT_TRUE(inv.erreur.isEmpty()) << inv.erreur.toStdString();
  EXPECT_EQ(inv.nb, 9);
  EXPECT_EQ(inv.total, 3000 + 10 + 5 + 4 + 1000 + 100 + 20 + 30 + 1);
  EXPECT_EQ(inv.bags, 2);
  EXPECT_EQ(inv.tailleBags, 4000);
  EXPECT_EQ(inv.images, 1);
  EXPECT_EQ(inv.nuages, 2);  // z.ply and p.PCD
  EXPECT_EQ(inv.calib, 2);   // camera_calibration.json, calib/cam.yaml
  EXPECT_EQ(inv.stations, 4);  // Station1, station2, STATION3 and the file station10
  EXPECT_EQ(inv.dossiers,
            (QStringList{".", "STATION3", "Station1", "station2/calib", "sub/Point clouds"}));
  ASSERT_EQ(inv.parDossier.at(".").size(), 4u);
  EXPECT_EQ(inv.parDossier.at("Station1").size(), 2u);

  const Inventaire missing = inventaire(r + "/nowhere");
  EXPECT_FALSE(missing.erreur.isEmpty());
  EXPECT_EQ(missing.nb, 0);
}

TEST_F(Analyse, EmptyFolderEndsRecognised)
{
  QTemporaryDir tmp;
  bool extracted = false;
  AnalyseAppareil panel({tmp.path(), false, false, [&] { extracted = true; }, std::nullopt, {}});
  panel.resize(720, 300);
  panel.show();
  EXPECT_EQ(panel.face(), "inconnu");
  EXPECT_EQ(panel.findChild<QLabel*>("inconnuTitle")->text(), en("aa_titre_inconnu"));
  saveScreenshot(&panel, "analyse_inconnu_en");
  QTest::mouseClick(panel.findChild<QPushButton*>("analyseButton"), Qt::LeftButton);
  EXPECT_EQ(panel.face(), "analyse");
  EXPECT_TRUE(panel.radarRunning());
  ASSERT_TRUE(waitFor([&] { return panel.face() == "reconnu"; }));
  EXPECT_EQ(texts(panel), (QStringList{"etape: " + en("aa_init"), "etape: Tree: 0 folders, 0 files, 0 o",
                                       "etape: " + en("aa_signatures"), "etape: " + en("aa_compat"),
                                       "final: " + en("aa_final")}));
  EXPECT_TRUE(panel.echos().empty());
  EXPECT_EQ(panel.avancement(), 1.0);
  EXPECT_FALSE(panel.radarRunning());
  EXPECT_EQ(asked, (std::vector<int>{700, 600, 400, 900, 220, 220, 220, 220, 220, 220, 220, 300, 1200}));
  EXPECT_FALSE(extracted);  // the switch is not set
  auto* extract = panel.findChild<QPushButton*>("extractButton");
  EXPECT_EQ(panel.findChild<QLabel*>("reconnuTitle")->text(), en("aa_titre_reconnu"));
  ASSERT_TRUE(extract->isVisibleTo(&panel));
  QTest::mouseClick(extract, Qt::LeftButton);
  EXPECT_TRUE(extracted);
  // another engine job: the button cannot start the import
  extracted = false;
  panel.setInputs({tmp.path(), false, true, [&] { extracted = true; }, std::nullopt, {}});
  EXPECT_FALSE(extract->isEnabled());
  QTest::mouseClick(extract, Qt::LeftButton);
  EXPECT_FALSE(extracted);
}

TEST_F(Analyse, FiveFilesInTheRootShowThreeAndTheRest)
{
  QTemporaryDir tmp;
  for (const char* name : {"b10.txt", "c.txt", "b2.txt", "a.txt", "b1.txt"})
    write(tmp.path() + "/" + name, 1);
  AnalyseAppareil panel({tmp.path(), false, false, {}, std::nullopt, {}});
  panel.analyser();
  ASSERT_TRUE(waitFor([&] { return panel.face() == "reconnu"; }));
  const QStringList lines = texts(panel);
  ASSERT_GE(lines.size(), 7);
  EXPECT_EQ(lines[1], "etape: Tree: 1 folders, 5 files, 5 o");
  EXPECT_EQ(lines[2], "dossier: ▸ " + en("aa_racine"));
  const QString pad(34 - 5, ' ');
  EXPECT_EQ(lines[3], "fichier:     a.txt" + pad + "       1 o");
  EXPECT_EQ(lines[4], "fichier:     b1.txt" + QString(34 - 6, ' ') + "       1 o");
  EXPECT_EQ(lines[5], "fichier:     b2.txt" + QString(34 - 6, ' ') + "       1 o");
  EXPECT_EQ(lines[6], "fichier:     … +2 file(s)");
  EXPECT_EQ(lines[7], "etape: " + en("aa_signatures"));
  // after 700, 600: the folder's 160, three file delays of 45..89 ms, 60 for the rest
  ASSERT_GE(asked.size(), 8u);
  EXPECT_EQ(asked[2], 160);
  for (size_t i = 3; i < 6; ++i) {
    EXPECT_GE(asked[i], 45);
    EXPECT_LE(asked[i], 89);
  }
  EXPECT_EQ(asked[6], 60);
  EXPECT_EQ(asked[7], 400);
}

TEST_F(Analyse, StationScanFindsItsKinds)
{
  QTemporaryDir tmp;
  const QString r = tmp.path();
  write(r + "/Station1/scan_1.bag", 2048);
  write(r + "/Station1/pano_1.jpg", 10);
  write(r + "/Station2/scan_2.bag", 2048);
  write(r + "/Station2/pano_2.jpg", 10);
  write(r + "/Station10/scan_10.bag", 2048);
  write(r + "/calib/extrinsics.yaml", 10);
  write(r + "/a-very-long-file-name-that-goes-past-the-column.ply", 10);
  AnalyseAppareil panel({r, false, false, {}, std::nullopt, {}});
  panel.resize(720, 420);
  panel.show();
  panel.analyser();
  ASSERT_TRUE(waitFor([&] { return panel.face() == "reconnu"; }));
  const QStringList lines = texts(panel);
  const QStringList found = lines.filter(QRegularExpression("^ok: "));
  EXPECT_EQ(found, (QStringList{"ok: ✓ Sensor recordings detected: 3 .bag file(s), 6 Ko",
                                "ok: ✓ " + en("aa_lidar_imu"), "ok: ✓ Images detected: 2 photos",
                                "ok: ✓ Intermediate point clouds detected: 1",
                                "ok: ✓ " + en("aa_calib"), "ok: ✓ 3 stations (tripod)"}));
  EXPECT_EQ(panel.echos().size(), 6u);
  for (const QPointF& e : panel.echos()) {
    const double d = std::hypot(e.x(), e.y());
    EXPECT_GE(d, 0.25);
    EXPECT_LT(d, 0.9);
  }
  // folders in natural order; the long name is kept whole before its size
  EXPECT_EQ(lines.filter(QRegularExpression("^dossier: ")),
            (QStringList{"dossier: ▸ " + en("aa_racine"), "dossier: ▸ Station1/", "dossier: ▸ Station2/",
                         "dossier: ▸ Station10/", "dossier: ▸ calib/"}));
  EXPECT_TRUE(lines.contains("fichier:     a-very-long-file-name-that-goes-past-the-column.ply      10 o"));
  EXPECT_EQ(lines.filter(QRegularExpression("^etape: " + QRegularExpression::escape(en("aa_entetes")))).size(), 1);
}

TEST_F(Analyse, FolderChangeDuringTheRunResetsAtOnce)
{
  QTemporaryDir a, b, c;
  for (int i = 0; i < 12; ++i)
    write(a.path() + QStringLiteral("/Station%1/scan.bag").arg(i), 10);
  write(c.path() + "/Point clouds/LIDAR_x_stations_Color.ply", 1);
  AnalyseAppareil panel({a.path(), false, false, {}, std::nullopt, {}});
  panel.show();
  // On a clock that does not wait the whole run can end between two looks
  // of the test: the run is stopped on a pause, or the folder changed from
  // inside one, so the middle of the run is always where the test looks.
  freezeAfter = 6;
  panel.analyser();
  ASSERT_TRUE(waitFor([&] { return int(asked.size()) > freezeAfter; }));
  ASSERT_GE(panel.lignes().size(), 4u);
  ASSERT_EQ(panel.face(), "analyse");
  freezeAfter = -1;
  struct Case {
    QString folder;
    bool dejaExtrait;
    const char* face;
  };
  for (const Case& to : {Case{b.path(), false, "inconnu"}, Case{c.path(), true, "fait"}}) {
    SCOPED_TRACE(to.face);
    asked.clear();
    size_t linesBefore = 0;
    atPauseIndex = 4;
    atPause = [&] {
      linesBefore = panel.lignes().size();
      panel.setInputs({to.folder, to.dejaExtrait, false, {}, std::nullopt, {}});
    };
    panel.analyser();
    ASSERT_TRUE(waitFor([&] { return !atPause; }));
    EXPECT_GE(linesBefore, 1u);  // the run was under way
    EXPECT_EQ(panel.face(), to.face);
    EXPECT_TRUE(panel.lignes().empty());
    EXPECT_TRUE(panel.echos().empty());
    EXPECT_EQ(panel.avancement(), 0);
    EXPECT_TRUE(panel.interrompu());
    EXPECT_FALSE(panel.radarRunning());
    // the old run changes nothing more
    QTest::qWait(150);
    EXPECT_EQ(panel.face(), to.face);
    EXPECT_TRUE(panel.lignes().empty());
    EXPECT_TRUE(panel.echos().empty());
    EXPECT_EQ(panel.avancement(), 0);
    panel.setInputs({a.path(), false, false, {}, std::nullopt, {}});
  }
  // a new analysis runs as usual, with its pauses
  panel.analyser();
  EXPECT_FALSE(panel.interrompu());
  ASSERT_TRUE(waitFor([&] { return panel.face() == "reconnu"; }));
  EXPECT_EQ(texts(panel).filter(QRegularExpression("^dossier: ")).size(), 12);
}

TEST_F(Analyse, PanelGoneMidRunChangesNothing)
{
  QTemporaryDir tmp;
  for (int i = 0; i < 5; ++i)
    write(tmp.path() + QStringLiteral("/f%1.bag").arg(i), 10);
  bool extracted = false;
  qputenv("QUARLIS_AUTOANALYSE", "2");
  // Gone while a pause waits (the first, a file's, a detected item's) or
  // while the worker lists the folder (-1).
  for (int stopAt : {1, 5, 12, -1}) {
    SCOPED_TRACE(stopAt);
    asked.clear();
    freezeAfter = stopAt;
    auto* panel = new AnalyseAppareil({tmp.path(), false, false, [&] { extracted = true; }, std::nullopt, {}});
    panel->analyser();
    if (stopAt > 0) {
      ASSERT_TRUE(waitFor([&] { return int(asked.size()) > stopAt; }));
    } else {
      ASSERT_TRUE(waitFor([&] { return asked.size() >= 2; }));  // the switch's start, then the first pause
      QCoreApplication::processEvents();  // the first pause ends: the listing starts
    }
    delete panel;
    freezeAfter = -1;
    QTest::qWait(100);  // any run left would go on here
  }
  EXPECT_FALSE(extracted);
}

TEST_F(Analyse, UnreadableFolderEndsRecognisedWithTheLogKept)
{
  QTemporaryDir tmp;
  const QString gone = tmp.path() + "/gone";
  ASSERT_TRUE(QDir().mkpath(gone));
  AnalyseAppareil panel({gone, false, false, {}, std::nullopt, {}});
  ASSERT_TRUE(QDir(gone).removeRecursively());
  panel.analyser();
  ASSERT_TRUE(waitFor([&] { return panel.face() == "reconnu"; }));
  EXPECT_EQ(texts(panel), QStringList{"etape: " + en("aa_init")});
  EXPECT_FALSE(panel.radarRunning());
}

TEST_F(Analyse, AutomationSwitch)
{
  QTemporaryDir tmp;
  write(tmp.path() + "/Station1/a.bag", 10);
  struct Case {
    const char* value;
    bool desactive;
    bool dejaExtrait;
    const char* face;
    bool extracted;
  };
  const Case cases[] = {
      {"1", false, false, "reconnu", false},
      {"1", true, false, "reconnu", false},
      {"2", false, false, "reconnu", true},
      {"2", true, false, "reconnu", false},  // another job runs: no import
      {"2", false, true, "fait", false},      // nothing to analyse: never starts
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.value) + (c.desactive ? " busy" : "") + (c.dejaExtrait ? " done" : ""));
    qputenv("QUARLIS_AUTOANALYSE", c.value);
    asked.clear();
    int calls = 0;
    AnalyseAppareil panel({tmp.path(), c.dejaExtrait, c.desactive, [&] { ++calls; }, std::nullopt, {}});
    ASSERT_TRUE(waitFor([&] { return !asked.empty(); }, 1000) || c.dejaExtrait);
    if (!c.dejaExtrait) {
      EXPECT_EQ(asked.front(), 2000);  // the start, 2 s after the panel appears
      ASSERT_TRUE(waitFor([&] { return panel.face() == c.face; }));
      QTest::qWait(20);
    } else {
      QTest::qWait(50);
      EXPECT_TRUE(asked.empty());
      EXPECT_TRUE(panel.lignes().empty());
    }
    EXPECT_EQ(panel.face(), c.face);
    EXPECT_EQ(calls, c.extracted ? 1 : 0);
  }
  // Without the switch nothing starts by itself.
  qunsetenv("QUARLIS_AUTOANALYSE");
  asked.clear();
  AnalyseAppareil idle({tmp.path(), false, false, {}, std::nullopt, {}});
  QTest::qWait(50);
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(idle.face(), "inconnu");
}

// The faces for the eye, in English and French, with the analysis part-way.
TEST_F(Analyse, FacesInTwoLanguages)
{
  QTemporaryDir tmp;
  const QString r = tmp.path() + "/chapelle";
  for (int k = 1; k <= 4; ++k) {
    write(r + QStringLiteral("/Station%1/scan_%1.bag").arg(k), 3 << 20);
    write(r + QStringLiteral("/Station%1/pano_%1.jpg").arg(k), 900 << 10);
  }
  write(r + "/calib/camera.yaml", 2000);
  for (const char* lang : {"en", "fr"}) {
    SCOPED_TRACE(lang);
    Loc::instance().setLang(lang);
    AnalyseAppareil panel({r, false, false, {}, std::nullopt, {}});
    panel.resize(760, 380);
    panel.show();
    QTest::qWait(50);
    saveScreenshot(&panel, QStringLiteral("analyse_inconnu_%1").arg(lang));
    asked.clear();
    freezeAfter = 14;  // in the middle of the stations' files
    panel.analyser();
    ASSERT_TRUE(waitFor([&] { return asked.size() > 14; }));
    QTest::qWait(500);  // the lines' entrance and the height settle
    EXPECT_EQ(panel.face(), "analyse");
    EXPECT_GT(panel.avancement(), 0.08);
    EXPECT_LT(panel.avancement(), 0.6);
    saveScreenshot(&panel, QStringLiteral("analyse_en_cours_%1").arg(lang));
    AnalyseAppareil ready({r, false, false, {}, std::nullopt, {}});
    freezeAfter = -1;
    ready.resize(760, 300);
    ready.show();
    ready.analyser();
    ASSERT_TRUE(waitFor([&] { return ready.face() == "reconnu"; }));
    QTest::qWait(400);
    saveScreenshot(&ready, QStringLiteral("analyse_reconnu_%1").arg(lang));
    ready.setInputs({r, true, false, {}, std::nullopt, {}});
    EXPECT_EQ(ready.face(), "fait");
    EXPECT_EQ(ready.findChild<QLabel*>("reconnuTitle")->text(), Loc::text(lang, "aa_titre_fait"));
    EXPECT_TRUE(ready.findChild<QPushButton*>("extractAgainButton")->isVisibleTo(&ready));
    EXPECT_FALSE(ready.findChild<QPushButton*>("extractButton")->isVisibleTo(&ready));
    QTest::qWait(400);
    saveScreenshot(&ready, QStringLiteral("analyse_fait_%1").arg(lang));
  }
  Loc::instance().setLang("en");
}

// The home screen on a tripod folder with a stand-in engine whose import
// reports its five stage words: the panel follows it to "Extraction done".
TEST_F(Analyse, HomeScreenFollowsTheImportToItsEnd)
{
  void* lib = Talvex::open({QString::fromStdString(quarlis::testing::binaryPath("app/fake_engines/libfake_talvex_full.so"))});
  auto setImport = reinterpret_cast<void (*)(int64_t, int32_t)>(::dlsym(lib, "fake_set_import"));
  ASSERT_TRUE(setImport);
  setImport(2360, 300);
  QTemporaryDir tmp;
  const QString site = tmp.path() + "/chapelle";
  for (int k = 1; k <= 4; ++k)
    write(site + QStringLiteral("/Station%1/scan_%1.bag").arg(k), 100);

  AppModel model;
  ASSERT_FALSE(model.engineError);
  HomeScreen screen(model);
  screen.resize(1400, 860);
  screen.show();
  model.accept(site);
  QCoreApplication::processEvents();
  screen.refresh();
  ASSERT_TRUE(model.hasFixedStations);
  auto* panel = screen.findChild<AnalyseAppareil*>();
  ASSERT_TRUE(panel);
  EXPECT_EQ(panel->face(), "inconnu");
  QTest::mouseClick(panel->findChild<QPushButton*>("analyseButton"), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return panel->face() == "reconnu"; }));

  // What the view shows at each of the model's polls.
  QStringList seen;
  QSet<QString> clocks;
  QObject::connect(&model, &AppModel::changed, panel, [&] {
    QTimer::singleShot(1, panel, [&] {  // after the screen's refresh
      if (panel->face() != "extraction")
        return;
      const ExtractionValues& v = panel->extractionView()->values();
      QString states;
      for (StepState s : v.states)
        states += s == StepState::done ? 'd' : s == StepState::current ? 'c' : '.';
      const QString line = states + " " + v.texts[0] + " " + v.percent;
      clocks << v.elapsed;
      if (seen.isEmpty() || seen.last() != line)
        seen << line;
    });
  });
  QTest::mouseClick(panel->findChild<QPushButton*>("extractButton"), Qt::LeftButton);
  EXPECT_EQ(model.stage, Stage::decoding);
  screen.refresh();
  EXPECT_EQ(panel->face(), "extraction");
  ASSERT_TRUE(waitFor([&] { return model.stage == Stage::done; }, 20000)) << model.status.toStdString();
  screen.refresh();
  QTest::qWait(400);  // the card's height settles
  EXPECT_EQ(screen.findChild<AnalyseAppareil*>(), panel);  // the same panel all along
  EXPECT_EQ(panel->face(), "fait");
  EXPECT_EQ(panel->findChild<QLabel*>("reconnuTitle")->text(), en("aa_titre_fait"));
  const QString reading = en("ax_lecture");
  const auto station = [](int k) { return en("ax_lecture_station").replace("{0}", QString::number(k)).replace("{1}", "4"); };
  // Stations one after the other while reading and colouring, then the
  // later steps each current in turn.
  const QStringList expected{"cc... " + station(1) + " 13 %", "cc... " + station(2) + " 38 %",
                             "cc... " + station(3) + " 63 %", "cc... " + station(4) + " 88 %",
                             "ddc.. " + reading + " 97 %",    "dddc. " + reading + " 98 %",
                             "ddddc " + reading + " 99 %"};
  qsizetype at = 0;
  for (const QString& line : expected) {
    const qsizetype found = seen.indexOf(line, at);
    EXPECT_GE(found, 0) << line.toStdString() << "\nseen:\n" << seen.join('\n').toStdString();
    at = std::max(at, found);
  }
  // the clock ran: the import takes 2.4 s
  EXPECT_TRUE(clocks.contains("0:00") && clocks.contains("0:01") && clocks.contains("0:02")) << clocks.values().join(' ').toStdString();
  saveScreenshot(&screen, "home_fixed_station_done_en");
  setImport(7, 0);
}

}  // namespace
}  // namespace quarlis::app
