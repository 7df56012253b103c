// The export card offscreen: type cards, labels and routes of the extract
// button, the progress block, the point-cloud, LAS and georeferencing
// options with the model fields they write. Each state is saved as a
// screenshot in English and French.
#include "app/home/export_card.h"

#include "app/core/durees_extraction.h"
#include "app/core/loc.h"
#include "app/core/prefs.h"
#include "app/home/crs_picker.h"
#include "app/home/home_screen.h"
#include "app/models/app_model.h"
#include "app/widgets/dialogs.h"
#include "app/widgets/messages.h"
#include "app/widgets/theme.h"

#include "testing/qt/widget_test.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QToolTip>
#include <QtConcurrent>

#include <gtest/gtest.h>

namespace quarlis::app {
namespace {

using quarlis::testing::saveScreenshot;
using quarlis::testing::topLevel;
using quarlis::testing::waitFor;

// Makes the parent folders first, so a case can name a file such as "photos360/p.insp" in a folder
// that does not exist yet. A failed ASSERT only leaves this helper: the test is marked failed but
// its caller runs on without the file.
void touch(const QString& path)
{
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("x");
}

// Searches the whole tree under w by object name, so the card can move its widgets between layouts
// without breaking the tests. A wrong name or type records a failure and returns null, and callers
// that dereference the result then crash right after the message with the name.
template <class T = QWidget>
T* child(QWidget* w, const char* name)
{
  T* found = w->findChild<T*>(QLatin1String(name));
  EXPECT_TRUE(found) << name;
  return found;
}

// Asks whether w would be seen if its window were on screen, so a hidden ancestor counts as
// hidden. Null gives false, which keeps a missing widget from crashing a visibility check.
bool shown(QWidget* w) { return w && w->isVisibleTo(w->window()); }

// The subtitle labels share one object name across the type cards, so the lookup starts from the
// wanted type card and not from the whole export card.
QString subtitle(QWidget* card, const char* type)
{
  return child<QWidget>(card, type)->findChild<QLabel*>(QStringLiteral("typeSubtitle"))->text();
}

// Goes through the application's top-level widgets, because a dialog opened by the card is a
// window of its own. The pending events run before returning, so nothing queued by the closing is
// left for a card that is about to be destroyed.
void closeDialogs()
{
  for (QWidget* w : QApplication::topLevelWidgets())
    if (qobject_cast<QDialog*>(w) && w->isVisible())
      w->close();
  QCoreApplication::processEvents();
}

// A card over a scan folder made by the test: one LiDAR bag, unless the
// case gives other sources.
struct Fixture {
  // Members are destroyed in reverse order: the card goes first, then the model it holds a
  // reference to, then the folder with its files. Keep dir and model declared above card.
  QTemporaryDir dir;
  AppModel model;
  std::unique_ptr<ExportCard> card;
  // Counts the model's changed signals. Tests compare it before and after a step to tell a silent
  // correction by refresh() from a change that was announced.
  int notified = 0;
  int extracts = 0, batches = 0;
  QStringList offers;  // "folder|flag"

  Fixture()
  {
    // The initialiser of a static local runs once per process, so the theme is applied by the
    // first fixture and kept for the later ones.
    static bool themed = [] {
      applyDarkTheme(*qApp);
      return true;
    }();
    (void)themed;
    // Sets the cached answer on VARU, so the trajectory chips do not depend on the machine running
    // the tests. The trajectory test sets it to false to see the other state.
    model.varuAvailableCache = true;
    model.folder = dir.path();
    model.sources = {{"lidarBag", bag()}};
    touch(bag());
    card = std::make_unique<ExportCard>(model);
    card->runExtract = [this] {
      ++extracts;
      return QtFuture::makeReadyFuture();
    };
    card->runExtractAll = [this] {
      ++batches;
      return QtFuture::makeReadyFuture();
    };
    // Records the folder and the flag in one string, so a single comparison checks both: "|before"
    // for the offer that precedes an extraction, "|alone" for the one started by the refresh
    // button.
    card->offerPhotos360 = [this](const QString& folder, bool avant) {
      offers << folder + (avant ? "|before" : "|alone");
      return QtFuture::makeReadyFuture();
    };
    // The card does not follow the model by itself; here the fixture takes the part of the home
    // screen and refreshes it on each change. The card is the context object, so the connection
    // ends with it and the lambda cannot reach a destroyed card.
    QObject::connect(&model, &AppModel::changed, card.get(), [this] {
      ++notified;
      card->refresh();
    });
    card->resize(640, 900);
    card->show();
    refresh();
  }
  // The body runs before the members are destroyed, so dialogs left open by a test are closed
  // while the card and the model still exist.
  ~Fixture() { closeDialogs(); }
  QString bag() const { return dir.path() + "/LIDAR_scan.bag"; }
  // For tests that write model fields directly, which sends no signal. It calls the card without
  // going through changed, so notified moves only if the card itself notifies.
  void refresh()
  {
    card->refresh();
    QCoreApplication::processEvents();
  }
  template <class T = QWidget>
  T* w(const char* name)
  {
    return child<T>(card.get(), name);
  }
  // Sends a real press and release to the widget's centre. A disabled button ignores them, which
  // the tests use to show that nothing happens.
  void click(const char* name) { QTest::mouseClick(w(name), Qt::LeftButton); }
  // Fits the height to the content at a fixed width of 640 before saving. heightForWidth() gives
  // -1 when the layout has no such dependency, hence the maximum with the size hint. The language
  // is part of the name, so the English and French pictures do not overwrite each other.
  void shot(const QString& name)
  {
    card->adjustSize();
    const int h = card->heightForWidth(640);
    card->resize(640, std::max(h, card->sizeHint().height()));
    QCoreApplication::processEvents();
    saveScreenshot(card.get(), "export_card_" + name + "_" + Loc::instance().lang());
  }
};

// Table test: each case gets a fresh fixture, so files and model fields of one case cannot leak
// into the next.
TEST(ExportCard, TypeCardsSubtitlesAndLabels)
{
  // The language belongs to a process-wide object, so a test that compares English text sets it
  // first and does not count on what ran before.
  Loc::instance().setLang("en");
  struct Case {
    const char* name;
    std::vector<Source> sources;
    QStringList files;  // beside the bag
    bool multi;
    std::function<void(AppModel&)> choose;
    bool splatCard;
    QString lasSubtitle, label;
    bool photos;
  };
  // "@" stands for the temporary folder, whose path is known only once the case's fixture exists.
  // The GNSS file names are in capitals here and in small letters in later tests: the card must
  // recognise both.
  const std::vector<Case> cases = {
      {"amap only", {{"filteredAmap", "@/scan.amap"}}, {}, false, {}, false, "local", "Extract PLY", false},
      {"bag without GNSS", {{"lidarBag", "@/LIDAR_scan.bag"}}, {}, false, {}, true, "local", "Extract PLY", false},
      {"bag with gps_1.BAG", {{"lidarBag", "@/LIDAR_scan.bag"}}, {"gps_1.BAG"}, false, {}, true, "georeferenced",
       "Extract PLY", false},
      {"bag with GGA.TXT", {{"lidarBag", "@/LIDAR_scan.bag"}}, {"GGA.TXT"}, false, {}, true, "georeferenced",
       "Extract PLY", false},
      {"three scans", {{"lidarBag", "@/a/L.bag"}, {"lidarBag", "@/b/L.bag"}, {"lidarBag", "@/c/L.bag"}}, {}, true,
       {}, true, "local", "Extract the 3 scans — PLY", false},
      {"one scan in a project", {{"lidarBag", "@/a/L.bag"}, {"filteredAmap", "@/b/x.amap"}}, {}, true, {}, true,
       "local", "Extract PLY", false},
      {"XYZ", {{"lidarBag", "@/LIDAR_scan.bag"}}, {}, false, [](AppModel& m) {
         // The format word follows these flags, so the default PLY has to be cleared when another
         // format is set directly. The chips do this clearing themselves.
         m.exportPly = false;
         m.exportXyz = true;
       },
       true, "local", "Extract XYZ", false},
      {"E57", {{"lidarBag", "@/LIDAR_scan.bag"}}, {}, false, [](AppModel& m) {
         m.exportPly = false;
         m.exportE57 = true;
       },
       true, "local", "Extract E57", false},
      {"LAS", {{"lidarBag", "@/LIDAR_scan.bag"}}, {}, false, [](AppModel& m) { m.setExportKind(ExportKind::las); },
       true, "local", "Extract LAS", false},
      {"360 photos beside the bag", {{"lidarBag", "@/LIDAR_scan.bag"}}, {"photos360/p.insp"}, false, {}, true,
       "local", "Extract PLY", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.model.sources.clear();
    // Taken by value because the table is const and the placeholder is replaced in the copy. Each
    // source is also created on disk.
    for (Source s : c.sources) {
      s.src.replace('@', f.dir.path());
      touch(s.src);
      f.model.sources.push_back(s);
    }
    for (const QString& file : c.files)
      touch(f.dir.path() + "/" + file);
    // A project root alone does not make a batch: with one bag and one .amap the label stays
    // "Extract PLY", while three bags give "Extract the 3 scans — PLY".
    if (c.multi)
      f.model.multiRoot = f.dir.path();
    if (c.choose)
      c.choose(f.model);
    f.refresh();
    EXPECT_TRUE(shown(f.w("typeCloud")));
    EXPECT_TRUE(shown(f.w("typeLas")));
    // The splat card needs a bag among the sources: it is hidden for the lone .amap and shown for
    // the bag and .amap together.
    EXPECT_EQ(shown(f.w("typeGsplat")), c.splatCard);
    EXPECT_EQ(subtitle(f.card.get(), "typeCloud"), "XYZ · PLY · E57");
    EXPECT_EQ(subtitle(f.card.get(), "typeLas"), c.lasSubtitle);
    EXPECT_EQ(f.w<QPushButton>("extractButton")->text(), c.label);
    EXPECT_EQ(shown(f.w("photos360Update")), c.photos);
  }
}

// Each block builds its own fixture, so the counters start at 0 and show which route the button
// took: batch, or single extraction with or without the photo offer.
TEST(ExportCard, ExtractButtonRoutesAndEnablement)
{
  Loc::instance().setLang("en");
  {  // a batch of three scans: no offer, and the button waits for the last scan
    Fixture f;
    // Several bags under a project root send the button to runExtractAll. The files are not
    // created, as the route depends on the model's list.
    f.model.multiRoot = f.dir.path();
    f.model.sources = {{"lidarBag", f.dir.path() + "/a/L.bag"},
                       {"lidarBag", f.dir.path() + "/b/L.bag"},
                       {"lidarBag", f.dir.path() + "/c/L.bag"}};
    f.refresh();
    f.click("extractButton");
    EXPECT_EQ(f.batches, 1);
    EXPECT_EQ(f.extracts, 0);
    EXPECT_TRUE(f.offers.isEmpty());
    struct Busy {
      const char* name;
      Stage stage;
      bool batch;
      bool enabled;
    };
    // The button is off while a stage is running, and also at Stage::done as long as a batch label
    // is set: between scans 2 and 3 the stage reads done though work remains. Done without a label
    // and error both allow a new start.
    for (const Busy& b : std::vector<Busy>{{"decoding", Stage::decoding, false, false},
                                           {"exporting", Stage::exporting, false, false},
                                           {"between two scans", Stage::done, true, false},
                                           {"batch over", Stage::done, false, true},
                                           {"failed", Stage::error, false, true}}) {
      SCOPED_TRACE(b.name);
      f.model.stage = b.stage;
      f.model.batchLabel = b.batch ? std::optional<QString>("2/3") : std::nullopt;
      f.refresh();
      EXPECT_EQ(f.w("extractButton")->isEnabled(), b.enabled);
      // Clicked in all five states on purpose. The first click above made batches 1; "batch over"
      // and "failed" add one each, which gives 3, and a click getting through in a busy state
      // would raise the count further.
      f.click("extractButton");
    }
    EXPECT_EQ(f.batches, 3);  // the two enabled states only
  }
  {  // one bag in a project: the offer comes first, for the bag's folder
    Fixture f;
    f.model.multiRoot = f.dir.path();
    f.click("extractButton");
    // The extraction follows the offer's future, so it may start only after events have run; hence
    // the wait and not a direct check.
    ASSERT_TRUE(waitFor([&] { return f.extracts == 1; }));
    EXPECT_EQ(f.offers, QStringList{f.dir.path() + "|before"});
    EXPECT_EQ(f.batches, 0);
  }
  {  // a failing offer does not stop the extraction, whether it throws or its future fails
    Fixture f;
    // Here the exception leaves the call itself, before there is any future to wait on. The second
    // half returns a future that carries the exception, which surfaces only when its result is
    // taken. extractWithOffer() has to absorb both and still run the extraction once.
    f.card->offerPhotos360 = [](const QString&, bool) -> QFuture<void> { throw std::runtime_error("offer"); };
    QFuture<void> run = f.card->extractWithOffer();
    ASSERT_TRUE(waitFor([&] { return run.isFinished(); }));
    EXPECT_EQ(f.extracts, 1);
    f.card->offerPhotos360 = [](const QString&, bool) {
      return QtConcurrent::run([] { throw std::runtime_error("offer"); });
    };
    run = f.card->extractWithOffer();
    ASSERT_TRUE(waitFor([&] { return run.isFinished(); }));
    EXPECT_EQ(f.extracts, 2);
  }
  {  // an .amap source: no offer; the refresh button of 360 photos runs the offer alone
    Fixture f;
    f.model.sources = {{"filteredAmap", f.dir.path() + "/x.amap"}};
    f.refresh();
    f.click("extractButton");
    ASSERT_TRUE(waitFor([&] { return f.extracts == 1; }));
    EXPECT_TRUE(f.offers.isEmpty());
    f.model.sources = {{"lidarBag", f.bag()}};
    // An empty photos360 folder beside the bag is enough for the refresh button to show.
    QDir().mkpath(f.dir.path() + "/photos360");
    f.refresh();
    f.click("photos360Update");
    EXPECT_EQ(f.offers, QStringList{f.dir.path() + "|alone"});
    // Still 1 from the .amap run above: refreshing the photos must not start an extraction.
    EXPECT_EQ(f.extracts, 1);
  }
  {  // no selected source: the model is still asked (it says what is wrong)
    Fixture f;
    // The list holds one source, so index 5 selects none. The card must not read past the list to
    // find a folder for the offer, and must still call runExtract.
    f.model.selectedSource = 5;
    f.refresh();
    f.click("extractButton");
    ASSERT_TRUE(waitFor([&] { return f.extracts == 1; }));
    EXPECT_TRUE(f.offers.isEmpty());
  }
}

// Drives the block through the model's stage, stage text and progress. A stage text is a word,
// optionally followed by "|" and a detail; the word is translated and the detail goes on a second
// line.
TEST(ExportCard, ProgressBlock)
{
  Loc::instance().setLang("en");
  Fixture f;
  // The fallback line, shown when the stage text is empty or its word has no translation, as with
  // "fill".
  f.model.status = "Extracting…";
  struct Case {
    const char* name;
    Stage stage;
    QString stageText;
    double progress;
    bool shown;
    QString line, percent;
    bool indeterminate;
  };
  const QString en = "Extracting…";
  // The expected texts are translated while this table is built, so the language must be set above
  // it. Percentages have no decimal below 0.9 and one from there on: 0.899 rounds to "90 %", 0.93
  // gives "93.0 %" and 0.934 gives "93.4 %". With two bars, "color1|a|b" shows the part after the
  // last one, "b". The French "essai" in a detail is put into the current language, so "essai 3/7"
  // reads "trial 3/7".
  const std::vector<Case> cases = {
      {"idle", Stage::idle, "", 0, false, "", "", false},
      {"just started", Stage::decoding, "", 0, true, en, "0 %", true},
      {"half", Stage::exporting, "slam", 0.5, true, l10n::tr("stage_slam"), "50 %", false},
      {"nearly", Stage::decoding, "georef", 0.934, true, l10n::tr("stage_georef"), "93.4 %", false},
      {"just below 0.9", Stage::decoding, "read", 0.899, true, l10n::tr("stage_read"), "90 %", false},
      {"video detail", Stage::decoding, "video360|frame 12/40", 0.2, true,
       l10n::tr("stage_video360") + "\nframe 12/40", "20 %", false},
      {"two bars", Stage::decoding, "color1|a|b", 0.3, true, l10n::tr("stage_color1") + "\nb", "30 %", false},
      {"word without a text", Stage::decoding, "fill", 0.7, true, en, "70 %", false},
      {"trial under way", Stage::decoding, "slam|essai 3/7", 0.4, true, l10n::tr("stage_slam") + "\ntrial 3/7", "40 %",
       false},
      {"cloud", Stage::decoding, "cloud", 0.93, true, l10n::tr("stage_cloud"), "93.0 %", false},
      {"done", Stage::done, "write", 1, false, "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f.model.stage = c.stage;
    f.model.stageText = c.stageText;
    f.model.progress = c.progress;
    f.refresh();
    EXPECT_EQ(shown(f.w("progressBlock")), c.shown);
    // The texts of a hidden block are not part of the contract, so they are not compared.
    if (!c.shown)
      continue;
    EXPECT_EQ(f.w<QLabel>("stageLine")->text(), c.line);
    EXPECT_EQ(f.w<QLabel>("percent")->text(), c.percent);
    // A maximum of 0 is Qt's way to make a progress bar show movement without a value. It is
    // expected while the stage runs and the progress is still 0.
    EXPECT_EQ(f.w<QProgressBar>("progressBar")->maximum() == 0, c.indeterminate);
  }
  // With a start time: the elapsed time follows the percentage.
  f.model.stage = Stage::decoding;
  f.model.stageText = "slam";
  f.model.progress = 0.5;
  // Starting 65 seconds ago gives 1 min and 5 s, and checks that the seconds are padded to two
  // digits. The text is compared right after the refresh, before the clock moves on by a second.
  f.model.extractStart = QDateTime::currentDateTime().addSecs(-65);
  f.refresh();
  EXPECT_EQ(f.w<QLabel>("percent")->text(), "50 % · ⏱ 1 min 05 s");
  f.shot("running");
  Loc::instance().setLang("fr");
  f.refresh();
  f.shot("running");
  // Put back because the language object outlives this test.
  Loc::instance().setLang("en");
}

// The three format chips exclude each other: a click sets one model flag and clears the others,
// including the LAS flag that has no chip here.
TEST(ExportCard, FormatChipsAndColumns)
{
  Loc::instance().setLang("en");
  Fixture f;
  f.model.exportLas = true;  // left over: a chip clears it
  f.click("fmtXyz");
  EXPECT_TRUE(f.model.exportXyz);
  EXPECT_FALSE(f.model.exportPly || f.model.exportE57 || f.model.exportLas);
  ASSERT_TRUE(shown(f.w("xyzLine")));
  auto* columns = f.w<QComboBox>("xyzMode");
  EXPECT_EQ(columns->currentText(), "X Y Z + intensity");
  // Taken after the format click, so the comparison below covers the change of columns alone.
  const int before = f.notified;
  columns->setFocus();
  QTest::keyClick(columns, Qt::Key_Down);  // activated, as a choice in the list
  EXPECT_EQ(f.model.xyzMode, 2);
  EXPECT_GT(f.notified, before);
  f.click("fmtE57");
  EXPECT_TRUE(f.model.exportE57 && !f.model.exportXyz);
  EXPECT_FALSE(shown(f.w("xyzLine")));
  EXPECT_EQ(f.w<QPushButton>("fmtE57")->text(), l10n::tr("e57_full"));
  f.click("fmtE57");  // a tap on the chosen chip keeps it
  EXPECT_TRUE(f.model.exportE57);
  EXPECT_TRUE(f.w<QPushButton>("fmtE57")->isChecked());
  // The same chip has another label for an .amap source than for a bag, so the text must be set
  // again at each refresh.
  f.model.sources = {{"filteredAmap", f.dir.path() + "/x.amap"}};
  f.refresh();
  EXPECT_EQ(f.w<QPushButton>("fmtE57")->text(), l10n::tr("e57_std"));
  // An .amap shows only the formats.
  for (const char* name : {"colorizeTile", "autoLevelRow", "trailRow", "slamLine", "panoTile", "georefRow"})
    EXPECT_FALSE(shown(f.w(name))) << name;
  f.shot("amap");
}

// The offered choices depend on the camera names. The first part checks the list and the
// correction of a stored choice, the second the writing of a choice and of the colour step.
TEST(ExportCard, CameraLineAndColourStep)
{
  Loc::instance().setLang("en");
  struct Case {
    const char* name;
    QStringList cameras;
    QString chosen;
    QStringList items;  // empty: the text instead
    QString text;
    // The stored choice after the refresh. Empty means all cameras.
    QString after;
  };
  // A stored choice survives only if it is on offer. "front,left,right" leaves out the rear, which
  // is offered for four cameras but not for two, so with front and back it falls back to "". With
  // one camera or none there is nothing to choose, and even "front" is reset. The rear is
  // recognised under its French name and with the "cam_" prefix.
  const std::vector<Case> cases = {
      {"four cameras",
       {"cam_front", "cam_left", "cam_right", "cam_back"},
       "front,left,right",
       {"All (4)", "Front only (fast)", "Without rear"},
       "",
       "front,left,right"},
      {"two cameras", {"front", "back"}, "front", {"All (2)", "Front only (fast)"}, "", "front"},
      {"two cameras, no rear offer", {"front", "back"}, "front,left,right", {"All (2)", "Front only (fast)"}, "", ""},
      {"French names", {"avant", "gauche", "arriere"}, "", {"All (3)", "Front only (fast)", "Without rear"}, "", ""},
      {"one camera", {"front"}, "front", {}, "one only (front)", ""},
      {"none", {}, "front", {}, "All", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.model.cameraNames = c.cameras;
    f.model.cameraCount = int(c.cameras.size());
    f.model.colorCameras = c.chosen;
    f.model.colorize = true;
    const int before = f.notified;
    f.refresh();
    EXPECT_EQ(f.notified, before);  // corrected without a notification
    EXPECT_EQ(f.model.colorCameras, c.after);
    auto* combo = f.w<QComboBox>("cameraCombo");
    EXPECT_EQ(shown(combo), !c.items.isEmpty());
    if (!c.items.isEmpty()) {
      QStringList items;
      for (int i = 0; i < combo->count(); ++i)
        items << combo->itemText(i);
      EXPECT_EQ(items, c.items);
    } else {
      EXPECT_EQ(f.w<QLabel>("cameraText")->text(), c.text);
    }
  }
  Fixture f;
  f.model.cameraNames = {"front", "left", "right", "back"};
  f.model.cameraCount = 4;
  f.click("colorizeSwitch");
  EXPECT_TRUE(f.model.colorize);
  auto* combo = f.w<QComboBox>("cameraCombo");
  // A key press on the focused combo box counts as the user's choice; setting the index from code
  // would not send the activated signal. One step down from "All (4)" is the front camera.
  combo->setFocus();
  QTest::keyClick(combo, Qt::Key_Down);
  EXPECT_EQ(f.model.colorCameras, "front");
  struct Step {
    const char* typed;
    double stored;
  };
  auto* step = f.w<QLineEdit>("colorStep");
  EXPECT_EQ(step->text(), "0");
  // The model follows the typing, with no need to leave the field. "0,5" reads as 0.5, "2," as 2,
  // and text, a negative number or an empty field as 0.
  for (const Step& s : std::vector<Step>{{"0,5", 0.5}, {"abc", 0}, {"1.25", 1.25}, {"-2", 0}, {"", 0}, {"2,", 2}}) {
    SCOPED_TRACE(s.typed);
    // Empties the field through the keyboard, as the user would, so the previous case's text does
    // not run into the next one.
    step->selectAll();
    QTest::keyClick(step, Qt::Key_Delete);
    QTest::keyClicks(step, QString::fromUtf8(s.typed));
    EXPECT_DOUBLE_EQ(f.model.colorStep, s.stored);
  }
  // The field holds "2," and the model 2. Rewriting it as "2" would take the decimal mark away
  // from someone about to type "2,5".
  f.refresh();
  EXPECT_EQ(step->text(), "2,");  // the user's text stays while it means the stored value
  f.shot("colour");
}

// Two limits on colour: the 360 source can be chosen only when the project has one, and a Hawk
// scan has no colour at all.
TEST(ExportCard, ColourSourceAndHawk)
{
  Loc::instance().setLang("en");
  {
    Fixture f;
    f.model.colorize = true;
    f.model.colorSource = "360";
    const int before = f.notified;
    f.refresh();
    EXPECT_EQ(f.model.colorSource, "scanner");  // no 360 source: back to the scanner, silently
    EXPECT_EQ(f.notified, before);
    auto* chip360 = f.w<QPushButton>("colorSource360");
    EXPECT_FALSE(chip360->isEnabled());
    EXPECT_EQ(chip360->toolTip(), l10n::tr("pano_no_source"));
    EXPECT_TRUE(f.w<QPushButton>("colorSourceScanner")->isChecked());
    // Replaced after the card was built, then refreshed: the card asks this function again at a
    // refresh and does not keep its first answer.
    f.card->sourceDisponible = [](const QString&) { return true; };
    f.refresh();
    ASSERT_TRUE(chip360->isEnabled());
    EXPECT_EQ(chip360->toolTip(), l10n::tr("color_source_360_hint"));
    f.click("colorSource360");
    EXPECT_EQ(f.model.colorSource, "360");
    EXPECT_TRUE(chip360->isChecked());
  }
  {  // a Hawk: grey only, told for ten seconds when the user insists
    Fixture f;
    f.model.deviceModel = "JMK5";
    f.model.colorize = true;  // left on by an earlier scan
    // Cameras are present, so the camera line stays hidden because of the device and not for want
    // of cameras.
    f.model.cameraCount = 2;
    f.refresh();
    EXPECT_FALSE(f.w<QCheckBox>("colorizeSwitch")->isChecked());
    EXPECT_EQ(f.w<QLabel>("colorizeHint")->text(), l10n::tr("notice_hawk_no_color"));
    EXPECT_FALSE(shown(f.w("colorSourceLine")));
    EXPECT_FALSE(shown(f.w("cameraLine")));
    f.model.colorize = false;
    f.refresh();
    const int before = f.notified;
    f.click("colorizeSwitch");
    EXPECT_FALSE(f.model.colorize);
    // The click has already ticked the box on screen, though the model field stays false. The one
    // notification brings the refresh that unticks it; without it the switch would show a colour
    // that is not chosen.
    EXPECT_EQ(f.notified, before + 1);
    EXPECT_FALSE(f.w<QCheckBox>("colorizeSwitch")->isChecked());
    SnackBar* snack = SnackBar::current(f.card.get());
    ASSERT_TRUE(snack);
    EXPECT_EQ(snack->text(), l10n::tr("notice_hawk_no_color"));
    // Finding the same snack bar after 4.5 s shows that it got a longer life than usual, without
    // waiting for the full ten seconds.
    QTest::qWait(4500);  // longer than an ordinary snack bar
    EXPECT_EQ(SnackBar::current(f.card.get()), snack);
    f.shot("hawk");
    Loc::instance().setLang("fr");
    f.refresh();
    f.shot("hawk");
    Loc::instance().setLang("en");
  }
}

// One long session on a single fixture: each part starts from the model state the previous one
// left, so the order of the blocks matters.
TEST(ExportCard, TrailDensityAndTrajectory)
{
  Loc::instance().setLang("en");
  Fixture f;
  auto* slider = f.w<QSlider>("trailSlider");
  ASSERT_TRUE(shown(slider));
  EXPECT_EQ(f.w<QLabel>("trailValue")->text(), "0.65 m");
  slider->setFocus();
  // Home and End jump to the slider's limits, 0.5 m and 3 m, and one arrow key moves it by 0.05 m,
  // so Left from 3.00 gives 2.95. Label and model are checked together, as the slider itself holds
  // whole numbers.
  QTest::keyClick(slider, Qt::Key_Home);
  EXPECT_DOUBLE_EQ(f.model.egoTrailRange, 0.5);
  EXPECT_EQ(f.w<QLabel>("trailValue")->text(), "0.50 m");
  QTest::keyClick(slider, Qt::Key_End);
  EXPECT_DOUBLE_EQ(f.model.egoTrailRange, 3.0);
  EXPECT_EQ(f.w<QLabel>("trailValue")->text(), "3.00 m");
  QTest::keyClick(slider, Qt::Key_Left);
  EXPECT_DOUBLE_EQ(f.model.egoTrailRange, 2.95);
  // The trail switched off sends no distance, whatever the slider shows.
  QTest::mouseClick(f.w("trailRow")->findChild<QCheckBox*>("switch"), Qt::LeftButton);
  EXPECT_FALSE(f.model.egoTrail);
  EXPECT_FALSE(shown(f.w("trailDistance")));
  // egoTrailRange in the model is still 2.95 here. The 0 is made when the options are put
  // together, so switching the trail on again finds the old distance.
  EXPECT_EQ(f.model.extractionOptions(f.model.sources[0], {}, {}).value("egoTrailRange").toDouble(), 0.0);

  // Classic hides the density; Loops shows it again with the spacing kept.
  f.click("densityHigh");
  EXPECT_DOUBLE_EQ(f.model.cloudSpacing, 0.005);
  f.click("slamClassic");
  EXPECT_FALSE(f.model.useNewEngine);
  EXPECT_FALSE(shown(f.w("densityLine")));
  EXPECT_TRUE(f.w<QPushButton>("slamClassic")->isChecked());
  // Moved away from 1 first, so the check below proves that the click on Loops wrote the mode and
  // did not just find it there.
  f.model.slamMode = 2;
  f.click("slamLoops");
  EXPECT_TRUE(f.model.useNewEngine);
  EXPECT_EQ(f.model.slamMode, 1);
  ASSERT_TRUE(shown(f.w("densityLine")));
  EXPECT_TRUE(f.w<QPushButton>("densityHigh")->isChecked());
  EXPECT_FALSE(f.w<QPushButton>("densityNormal")->isChecked());
  EXPECT_EQ(f.w("densityLine")->toolTip(), l10n::tr("density_hint"));

  // No VARU here: three chips off, Classic shown chosen, the warning while the new engine is asked for.
  f.model.varuAvailableCache = false;
  // Only the display falls back to Classic: the model keeps the new engine and mode 1 asked for
  // above, and this mismatch is what the warning is about.
  f.refresh();
  for (const char* name : {"slamAuto", "slamLoops", "slamContinuous"}) {
    EXPECT_FALSE(f.w(name)->isEnabled()) << name;
    EXPECT_FALSE(f.w<QPushButton>(name)->isChecked()) << name;
  }
  EXPECT_TRUE(f.w<QPushButton>("slamClassic")->isChecked());
  EXPECT_TRUE(shown(f.w("varuWarning")));
  f.click("slamLoops");  // disabled: nothing happens
  EXPECT_EQ(f.model.slamMode, 1);
  f.shot("no_varu");
  // Classic already looks chosen, but the click still has to reach the model: it clears the
  // request for the new engine, and the warning goes with it.
  f.click("slamClassic");
  EXPECT_FALSE(shown(f.w("varuWarning")));

  // Auto-level, the measurable panorama and the help dialogs.
  QTest::mouseClick(f.w("autoLevelRow")->findChild<QCheckBox*>("switch"), Qt::LeftButton);
  EXPECT_TRUE(f.model.autoLevel);
  // This option cannot be on: refresh() itself puts the field back to false, so a value left in
  // the model does not reach an extraction started from the card.
  f.model.panoMesurable = true;
  f.refresh();
  EXPECT_FALSE(f.model.panoMesurable);
  EXPECT_TRUE(shown(f.w("panoTile")));
  // The switch does not react: the tile takes the tap, wherever it lands.
  QTest::mouseClick(f.w("panoTile"), Qt::LeftButton, {}, f.w("panoSwitch")->geometry().center());
  auto* info = topLevel<InfoDialog>();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->title(), l10n::tr("pano_dev"));
  EXPECT_EQ(info->body(), l10n::tr("pano_dev_msg"));
  EXPECT_FALSE(f.w<QCheckBox>("panoSwitch")->isChecked());
  QTest::mouseClick(info->okButton(), Qt::LeftButton);
  // The dialogs are found by type among the top-level windows, so one has to be gone before the
  // next is opened, or the lookup could return the old one.
  EXPECT_FALSE(topLevel<InfoDialog>());
  f.click("slamHelp");
  info = topLevel<InfoDialog>();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->title(), l10n::tr("slam_method"));
  EXPECT_EQ(info->body(), l10n::tr("slam_method_hint"));
  info->close();
  // The option rows reuse the names "switch" and "help" for their parts, so these are looked up
  // inside their own row.
  QTest::mouseClick(f.w("autoLevelRow")->findChild<QToolButton*>("help"), Qt::LeftButton);
  info = topLevel<InfoDialog>();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->title(), l10n::tr("auto_level"));
  EXPECT_EQ(info->body(), l10n::tr("auto_level_hint"));
}

// The first loop compares LAS with and without a GNSS file beside the bag; the rest goes back to
// the point cloud and then to an .amap on one further fixture.
TEST(ExportCard, LasWithAndWithoutGnss)
{
  Loc::instance().setLang("en");
  for (bool gnss : {true, false}) {
    SCOPED_TRACE(gnss ? "with GNSS" : "without GNSS");
    Fixture f;
    if (gnss)
      touch(f.dir.path() + "/gga.txt");
    f.model.colorize = true;
    f.click("typeLas");
    EXPECT_EQ(f.model.exportKind, ExportKind::las);
    // Choosing LAS sets both flags in both runs. Without GNSS the georeferencing flag is still on,
    // but the card shows the hint in place of the panel.
    EXPECT_TRUE(f.model.exportLas && f.model.georef);
    for (const char* name : {"formatLine", "xyzLine", "autoLevelRow", "slamLine", "panoTile", "varuWarning", "georefRow"})
      EXPECT_FALSE(shown(f.w(name))) << name;
    EXPECT_TRUE(shown(f.w("colorizeTile")));
    EXPECT_TRUE(shown(f.w("cameraLine")));
    EXPECT_TRUE(shown(f.w("trailRow")));
    // With GNSS, LAS hides the choice between scanner and 360 colours; without it the choice
    // stays.
    EXPECT_EQ(shown(f.w("colorSourceLine")), !gnss);
    EXPECT_EQ(shown(f.w("geoPanel")), gnss);
    EXPECT_EQ(shown(f.w("noGnssHint")), !gnss);
    EXPECT_EQ(f.w<QPushButton>("extractButton")->text(), "Extract LAS");
    f.shot(gnss ? "las_gnss" : "las_no_gnss");
    Loc::instance().setLang("fr");
    f.refresh();
    f.shot(gnss ? "las_gnss" : "las_no_gnss");
    Loc::instance().setLang("en");
  }
  // Back to the cloud with GNSS: the georeferencing switch opens the panel.
  Fixture f;
  // The file appears after the card was built; the next refresh looks at the folder again and
  // finds it.
  touch(f.dir.path() + "/gps_1.bag");
  f.refresh();
  ASSERT_TRUE(shown(f.w("georefRow")));
  EXPECT_FALSE(shown(f.w("geoPanel")));
  QTest::mouseClick(f.w("georefRow")->findChild<QCheckBox*>("switch"), Qt::LeftButton);
  EXPECT_TRUE(f.model.georef);
  EXPECT_TRUE(shown(f.w("geoPanel")));
  f.shot("cloud_idle");
  Loc::instance().setLang("fr");
  f.refresh();
  f.shot("cloud_idle");
  Loc::instance().setLang("en");
  // An .amap under LAS: the hint, and the camera line only when left on by a bag.
  f.model.sources = {{"filteredAmap", f.dir.path() + "/x.amap"}};
  f.model.setExportKind(ExportKind::las);
  f.model.colorize = true;
  f.refresh();
  EXPECT_TRUE(shown(f.w("noGnssHint")));
  EXPECT_FALSE(shown(f.w("colorizeTile")));
  EXPECT_TRUE(shown(f.w("cameraLine")));
  // The model flag is true, left from a bag, yet the options built for an .amap ask for no colour.
  // What is sent depends on the source and not on the flag alone.
  EXPECT_FALSE(f.model.extractionOptions(f.model.sources[0], {}, {}).value("colorize").toBool());
}

TEST(ExportCard, PrecisionAndBase)
{
  Loc::instance().setLang("en");
  struct Case {
    const char* name;
    bool rover, rtcm;
    bool choice;
    QString status;  // empty: no base block
    bool green;
  };
  // The choice between precise and metre positioning needs the rover's data. An on-board base
  // without a rover changes nothing, so the second case expects the same panel as the first.
  const std::vector<Case> cases = {
      {"no rover", false, false, false, "", false},
      {"no rover, an on-board base", false, true, false, "", false},
      {"rover and on-board base", true, true, true, l10n::tr("base_embedded"), true},
      {"rover only", true, false, true, l10n::tr("base_download"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    touch(f.dir.path() + "/gga.txt");
    f.model.hasRtkRover = c.rover;
    f.model.hasBaseRtcm = c.rtcm;
    f.model.usePPK = c.rover;
    // Set last, and with no refresh() after it: the model's own notification makes the card show
    // the fields written above.
    f.model.setExportKind(ExportKind::las);
    EXPECT_EQ(shown(f.w("precisionChoice")), c.choice);
    EXPECT_EQ(shown(f.w("precisionRealTime")), !c.choice);
    EXPECT_EQ(shown(f.w("baseBlock")), !c.status.isEmpty());
    if (c.choice) {
      EXPECT_TRUE(f.w<QPushButton>("precisionPpk")->isChecked());
    }
    if (!c.status.isEmpty()) {
      EXPECT_EQ(f.w<QLabel>("baseStatus")->text(), c.status);
      // The colour is the visible sign that a base is at hand, on board or chosen; when it would
      // have to be downloaded, the text is not green.
      EXPECT_EQ(f.w<QLabel>("baseStatus")->styleSheet().contains("#66bb6a"), c.green);
    }
  }
  // A custom base: chosen, positioned, hidden with "meter", shown again, cleared.
  Fixture f;
  touch(f.dir.path() + "/gga.txt");
  f.model.hasRtkRover = true;
  f.model.usePPK = true;
  f.model.setExportKind(ExportKind::las);
  const QString base = f.dir.path() + "/bases/BASE123.ubx";
  touch(base);
  // An empty path is how the file picker reports a cancel. It must leave the base unset, not store
  // an empty one.
  f.card->pickBaseFile = [](QWidget*) { return QString(); };
  f.click("customBase");  // cancelled
  EXPECT_FALSE(f.model.ppkBase);
  EXPECT_FALSE(shown(f.w("baseLlh")));
  f.card->pickBaseFile = [base](QWidget*) { return base; };
  f.click("customBase");
  EXPECT_EQ(f.model.ppkBase, base);
  EXPECT_EQ(f.w<QLabel>("baseStatus")->text(), "Base: BASE123.ubx");
  EXPECT_TRUE(f.w<QLabel>("baseStatus")->styleSheet().contains("#66bb6a"));
  EXPECT_TRUE(shown(f.w("clearBase")));
  ASSERT_TRUE(shown(f.w("baseLlh")));
  auto* llh = f.w<QLineEdit>("baseLlh");
  EXPECT_EQ(llh->placeholderText(), l10n::tr("ppk_llh_hint"));
  // The blanks around the position are trimmed in the model and the preferences but stay in the
  // field. Each key press triggers a refresh, and rewriting the text there would move the cursor
  // and make it impossible to type the spaces between the numbers.
  QTest::keyClicks(llh, " 48.1 2.3 101.5 ");
  EXPECT_EQ(f.model.ppkBaseLlh, "48.1 2.3 101.5");
  EXPECT_EQ(llh->text(), " 48.1 2.3 101.5 ");  // not rewritten under the cursor
  // The base and its position are saved under the scan folder's path, so each folder keeps its
  // own. The temporary folder makes the keys unique to this fixture.
  EXPECT_EQ(Prefs::value("ppkBaseFile:" + f.dir.path()).toString(), base);
  EXPECT_EQ(Prefs::value("ppkBaseLlh:" + f.dir.path()).toString(), "48.1 2.3 101.5");
  f.shot("georef_custom_base");
  Loc::instance().setLang("fr");
  f.refresh();
  f.shot("georef_custom_base");
  Loc::instance().setLang("en");
  // Hides the base without forgetting it: the file chosen before is back as soon as the precise
  // mode is chosen again.
  f.click("precisionMeter");
  EXPECT_FALSE(f.model.usePPK);
  EXPECT_FALSE(shown(f.w("baseBlock")));
  f.click("precisionPpk");
  ASSERT_TRUE(shown(f.w("baseBlock")));
  EXPECT_EQ(f.w<QLabel>("baseStatus")->text(), "Base: BASE123.ubx");
  // A new file keeps the position typed for the old one.
  const QString other = f.dir.path() + "/bases/OTHER.24o";
  touch(other);
  f.card->pickBaseFile = [other](QWidget*) { return other; };
  f.click("customBase");
  EXPECT_EQ(f.model.ppkBaseLlh, "48.1 2.3 101.5");
  // An emptied position is none.
  llh->selectAll();
  QTest::keyClick(llh, Qt::Key_Delete);
  EXPECT_FALSE(f.model.ppkBaseLlh);
  // Typed again so that the clear button has both a file and a position to remove; otherwise the
  // check on the position would prove nothing.
  QTest::keyClicks(llh, "1 2 3");
  f.click("clearBase");
  EXPECT_FALSE(f.model.ppkBase);
  EXPECT_FALSE(f.model.ppkBaseLlh);
  EXPECT_FALSE(shown(f.w("clearBase")));
  EXPECT_FALSE(shown(f.w("baseLlh")));
  EXPECT_EQ(f.w<QLabel>("baseStatus")->text(), l10n::tr("base_download"));
  // The saved values must go too, or the cleared base could come back when the folder is opened
  // again.
  EXPECT_FALSE(Prefs::contains("ppkBaseFile:" + f.dir.path()));
  EXPECT_FALSE(Prefs::contains("ppkBaseLlh:" + f.dir.path()));
}

TEST(ExportCard, CrsTile)
{
  Loc::instance().setLang("en");
  Fixture f;
  touch(f.dir.path() + "/gga.txt");
  // Longitude 2.35 lies in UTM zone 31: (2.35 + 180) / 6 is 30.39, whose whole part plus 1 is 31.
  // A northern zone has the code 32600 plus its number, hence EPSG:32631.
  f.model.autoCrs = utmEntry(48.85, 2.35);
  // "(auto)" is shown because the chosen system equals the detected one. The Lambert system below
  // differs from it and has no such mark.
  f.model.crs = f.model.autoCrs;
  f.model.setExportKind(ExportKind::las);
  ASSERT_TRUE(shown(f.w("crsTile")));
  EXPECT_EQ(f.w<QLabel>("crsTitle")->text(), "EPSG:32631  (auto)");
  EXPECT_EQ(f.w<QLabel>("crsSubtitle")->text(), "WGS 84 / UTM zone 31N");
  EXPECT_TRUE(shown(f.w("crsClear")));
  EXPECT_FALSE(shown(f.w("crsChevron")));
  // The icon's name is kept as a property on the label, so the test can read it without comparing
  // pixels.
  EXPECT_EQ(f.w("crsIcon")->property("iconName").toString(), "public");
  EXPECT_EQ(f.w("crsClear")->toolTip(), l10n::tr("crs_none_option"));
  // Cleared by its button.
  f.click("crsClear");
  EXPECT_FALSE(f.model.crs);
  EXPECT_EQ(f.w<QLabel>("crsTitle")->text(), l10n::tr("crs_none"));
  EXPECT_EQ(f.w<QLabel>("crsSubtitle")->text(), l10n::tr("crs_hint"));
  EXPECT_TRUE(shown(f.w("crsChevron")));
  EXPECT_EQ(f.w("crsIcon")->property("iconName").toString(), "public_off");
  // Another system picked: no "(auto)".
  CrsEntry lambert;
  lambert.code = 2154;
  lambert.name = "RGF93 v1 / Lambert-93";
  f.card->pickCrs = [lambert](QWidget*) {
    return QtFuture::makeReadyFuture(std::optional<CrsPickResult>(CrsPickResult{lambert}));
  };
  f.click("crsTile");
  // The pick arrives through a future, so the model changes once its continuation has run and not
  // necessarily within the click.
  ASSERT_TRUE(waitFor([&] { return f.model.crs.has_value(); }));
  EXPECT_EQ(f.w<QLabel>("crsTitle")->text(), "EPSG:2154");
  // Through the real picker: cancelled keeps the system, "None" clears it.
  f.card->pickCrs = [](QWidget* context) { return showCrsPicker(context); };
  f.click("crsTile");
  auto* picker = topLevel<CrsPickerDialog>();
  ASSERT_TRUE(picker);
  QTest::mouseClick(picker->cancelButton(), Qt::LeftButton);
  // There is no change to wait for after a cancel, so the events get 20 ms in which a wrong write
  // would show up.
  QTest::qWait(20);
  EXPECT_EQ(f.model.crs->code, 2154);
  f.click("crsTile");
  picker = topLevel<CrsPickerDialog>();
  ASSERT_TRUE(picker);
  // Closing the dialog in another way than by its button must also count as a cancel, not as the
  // choice of "None".
  picker->reject();  // dismissed
  QTest::qWait(20);
  EXPECT_EQ(f.model.crs->code, 2154);
  f.click("crsTile");
  picker = topLevel<CrsPickerDialog>();
  ASSERT_TRUE(picker);
  QTest::mouseClick(picker->noneRow(), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return !f.model.crs.has_value(); }));
  EXPECT_EQ(f.w<QLabel>("crsTitle")->text(), l10n::tr("crs_none"));
}

TEST(ExportCard, SplatKindAndHeading)
{
  Loc::instance().setLang("en");
  Fixture f;
  int taps = 0;
  f.card->headingTapped = [&] { ++taps; };
  QTest::mouseClick(f.w("exportHeading"), Qt::LeftButton);
  EXPECT_EQ(taps, 1);
  f.click("typeGsplat");
  EXPECT_EQ(f.model.exportKind, ExportKind::gsplat);
  // The splat kind has its own panel, so both the option views and the common extract button leave
  // the card until another kind is chosen.
  EXPECT_FALSE(shown(f.w("extractBlock")));
  EXPECT_FALSE(shown(f.w("optionViews")));
  EXPECT_EQ(f.model.gsplatSource, "doduz");  // no 360 videos here
  // With 360-camera videos the source follows, unless the user chose one.
  struct Case {
    const char* name;
    bool picked;
    QString expected;
  };
  for (const Case& c : std::vector<Case>{{"not picked", false, "insta360"}, {"picked", true, "doduz"}}) {
    SCOPED_TRACE(c.name);
    Fixture g;
    // Answers true for this fixture's folder alone, so the case also checks which folder the card
    // asks about.
    g.card->projectHasDido = [&](const QString& folder) { return folder == g.dir.path(); };
    // A source the user picked wins over the detected videos: with this flag set, choosing the
    // splat kind leaves "doduz" in place.
    g.model.gsplatSourcePicked = c.picked;
    g.click("typeGsplat");
    EXPECT_EQ(g.model.gsplatSource, c.expected);
  }
  f.click("typeCloud");
  EXPECT_TRUE(shown(f.w("extractBlock")));
}

TEST(ExportCard, HelpTooltipAfter400Ms)
{
  Loc::instance().setLang("en");
  Fixture f;
  auto* help = f.w("autoLevelRow")->findChild<QToolButton*>("help");
  // Parks the pointer on the card's corner first, so the next move really enters the button and
  // starts the tooltip's delay.
  QTest::mouseMove(f.card.get(), QPoint(2, 2));
  QTest::mouseMove(help);
  ASSERT_TRUE(waitFor([&] { return help->underMouse(); }));
  // Half of the 400 ms delay: a tooltip shown at once would be caught here, while the wait below
  // leaves up to a second for a slow machine.
  QTest::qWait(200);
  EXPECT_FALSE(QToolTip::isVisible());
  ASSERT_TRUE(waitFor([&] { return QToolTip::isVisible(); }, 1000));
  EXPECT_EQ(QToolTip::text(), l10n::tr("auto_level_hint"));
  // Leaves the button again, so the tooltip does not stay over the next test.
  QTest::mouseMove(f.card.get(), QPoint(2, 2));
}

TEST(ExportCard, TypeCardsAndChipsWrapWhenNarrow)
{
  Loc::instance().setLang("en");
  Fixture f;
  struct Case {
    int width;
    bool wrapped;
  };
  // The same card is resized from wide to narrow, so the rows must lay themselves out again. A row
  // counts as wrapped when its last item sits lower than its first.
  for (const Case& c : {Case{700, false}, Case{420, true}}) {
    SCOPED_TRACE(c.width);
    f.card->resize(c.width, 900);
    QCoreApplication::processEvents();
    EXPECT_EQ(f.w("typeGsplat")->y() > f.w("typeCloud")->y(), c.wrapped);
    EXPECT_EQ(f.w("fmtE57")->y() > f.w("fmtPly")->y(), c.wrapped);
    // At both widths the last card must end inside the row; wrapping that still cut it off would
    // pass the check above.
    EXPECT_LE(f.w("typeGsplat")->geometry().right(), f.w("typeCards")->width());
  }
  // Uses the height the layout asks for at this width, or the size hint when it gives none, so the
  // picture shows the whole wrapped card.
  f.card->resize(420, f.card->heightForWidth(420) > 0 ? f.card->heightForWidth(420) : f.card->sizeHint().height());
  QCoreApplication::processEvents();
  saveScreenshot(f.card.get(), "export_card_narrow_en");
}

TEST(ExportCard, OnTheHomeScreenOnlyWithScanSources)
{
  Loc::instance().setLang("en");
  QTemporaryDir dir;
  AppModel model;
  // Uses the real home screen and no fixture, so this test covers the link from the model to the
  // card that the fixture otherwise replaces by its own connection.
  HomeScreen screen(model);
  screen.resize(1400, 900);
  screen.show();
  model.folder = dir.path();
  model.sources = {{"lidarBag", dir.path() + "/LIDAR_a.bag"}};
  screen.refresh();
  EXPECT_TRUE(shown(screen.exportCard()));
  model.stage = Stage::decoding;
  model.progress = 0.25;
  model.notify();  // the model's notification reaches the card through the screen
  ASSERT_TRUE(waitFor([&] { return shown(screen.exportCard()->findChild<QWidget*>("progressBlock")); }));
  EXPECT_EQ(screen.exportCard()->findChild<QLabel*>("percent")->text(), "25 %");
  model.stage = Stage::done;
  model.sources.clear();  // a single cloud file or a tripod folder
  model.notify();
  ASSERT_TRUE(waitFor([&] { return !shown(screen.exportCard()); }));
}

}  // namespace
}  // namespace quarlis::app
