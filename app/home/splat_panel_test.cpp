// The Gaussian-splat panel of the export card, the cloud extraction button,
// the hidden splat switch and the image source comparison, against stand-in
// engines (FAKE_ENGINE_VARIANT: dump_frames by default, full lacks the frame
// dump) and Debian's ffmpeg on videos it makes from a test pattern.
#include "app/home/splat_panel.h"
#include "app/splats/local_train_tile.h"

#include "app/cloud/cloud_splat.h"
#include "app/core/loc.h"
#include "app/ffi/talvex.h"
#include "app/home/compare_sources.h"
#include "app/home/export_card.h"
#include "app/home/home_screen.h"
#include "app/models/app_model.h"
#include "app/widgets/dialogs.h"
#include "app/widgets/messages.h"
#include "app/widgets/theme.h"

#include "testing/peers.h"
#include "testing/qt/widget_test.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>

#include <dlfcn.h>
#include <gtest/gtest.h>
#include "testing/build_paths.h"

namespace quarlis::app {
namespace {

using quarlis::testing::saveScreenshot;
using quarlis::testing::topLevel;
using quarlis::testing::waitFor;

// Read from the environment on each call, so one test process runs against one engine.
// DatasetExtractionThroughTheEngine fails unless the value is dump_frames, and
// CompareSourcesWithoutFrameDump asserts full, so the two need separate runs with different
// values.
QString variant() { return qEnvironmentVariable("FAKE_ENGINE_VARIANT", QStringLiteral("dump_frames")); }
// The %1 passes through binaryPath() as plain text and is filled in afterwards; without the
// environment variable the name ends in libfake_talvex_dump_frames.so.
QString fakeEngine() { return QString::fromStdString(quarlis::testing::binaryPath("app/fake_engines/libfake_talvex_%1.so")).arg(variant()); }

// Creates the missing parent folders first, since opening a file does not, then replaces any
// earlier content. It returns void because the ASSERT macros need that; a failed one leaves this
// helper, not the test that called it.
void touch(const QString& path, const QByteArray& bytes = "x")
{
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(bytes);
}

// Moves the modification time into the past, which makes the order of files by age predictable.
// QFile sets times only on an open file, and ReadWrite keeps the content where WriteOnly would
// empty it. Call it after touch(), because a later write renews the time.
void setAge(const QString& path, int minutesAgo)
{
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::ReadWrite));
  ASSERT_TRUE(f.setFileTime(QDateTime::currentDateTime().addSecs(-60 * minutesAgo), QFileDevice::FileModificationTime));
}

// A missing child is recorded as a test failure but null is still returned, so a caller that uses
// the pointer at once crashes after the name has been printed.
template <class T = QWidget>
T* child(QWidget* w, const char* name)
{
  T* found = w->findChild<T*>(QLatin1String(name));
  EXPECT_TRUE(found) << name;
  return found;
}

// Asks whether the widget would show if its window did, so a block hidden by one of its parents
// counts as not shown, whatever the state of the window itself. Null gives false.
bool shown(QWidget* w) { return w && w->isVisibleTo(w->window()); }

// Goes over the copy of the list that topLevelWidgets() returns, so closing a window does not
// disturb the loop. The events are then processed so that the closing takes effect before the
// caller goes on.
void closeDialogs()
{
  for (QWidget* w : QApplication::topLevelWidgets())
    if (qobject_cast<QDialog*>(w) && w->isVisible())
      w->close();
  QCoreApplication::processEvents();
}

class SplatTest : public ::testing::Test {
 protected:
  // Runs before the first test of the suite, so that the fake engine is the one candidate by the
  // time a model needs it. The static flag applies the theme once per process, even when the suite
  // is set up again for a repeated run.
  static void SetUpTestSuite()
  {
    Talvex::setCandidatesForTesting({fakeEngine()});
    static bool themed = [] {
      applyDarkTheme(*qApp);
      return true;
    }();
    (void)themed;
  }
};

// An export card on the splat kind over a scan folder made by the test.
struct Card {
  // The order of the members matters: they are destroyed from the last to the first, so the card
  // goes before the model it refers to, and the folder is removed at the very end.
  QTemporaryDir dir;
  AppModel model;
  std::unique_ptr<ExportCard> card;
  // Read by the projectHasDido callback at the moment the card asks, so a test changes it and then
  // refreshes the card to make 360 videos appear or vanish.
  bool hasDido = false;
  int extracts = 0;

  // Prepares the folder, the one existing source file and the callbacks before the first
  // refresh(), so that the card's first state already comes from them. The callbacks capture this,
  // which ties them to the address of this object.
  Card()
  {
    Loc::instance().setLang("en");
    model.varuAvailableCache = true;
    model.folder = dir.path();
    model.sources = {{"lidarBag", dir.path() + "/LIDAR_scan.bag"}};
    touch(model.sources[0].src);
    card = std::make_unique<ExportCard>(model);
    card->projectHasDido = [this](const QString&) { return hasDido; };
    // Counts the call and answers with a finished future, so a test can tell that an extraction
    // was asked for without running one. A test that needs the engine replaces it again.
    panel()->runExtract = [this] {
      ++extracts;
      return QtFuture::makeReadyFuture();
    };
    // The card is the context object, so the connection ends with it. Tests that assign model
    // fields directly follow up with notify() or refresh() to bring the widgets up to date.
    QObject::connect(&model, &AppModel::changed, card.get(), [this] { card->refresh(); });
    card->resize(680, 900);
    card->show();
    card->refresh();
  }
  // Closes what a test left open while the card and the model still exist; a dialog that survived
  // could be taken by topLevel() for the one of the next case.
  ~Card() { closeDialogs(); }
  SplatPanel* panel() const { return card->splatPanel(); }
  template <class T = QWidget>
  T* w(const char* name)
  {
    return child<T>(card.get(), name);
  }
  void click(const char* name) { QTest::mouseClick(w(name), Qt::LeftButton); }
  void shot(const QString& name)
  {
    // heightForWidth() is -1 for a widget whose height does not depend on its width; the maximum
    // with the size hint then still gives a usable height.
    const int h = card->heightForWidth(680);
    card->resize(680, std::max(h, card->sizeHint().height()));
    // Lets the resize and the layout settle before the picture is taken.
    QCoreApplication::processEvents();
    saveScreenshot(card.get(), "splat_" + name + "_" + Loc::instance().lang());
  }
  void shotBoth(const QString& name)
  {
    shot(name);
    // The texts follow a language change on the next refresh(), hence one after each switch.
    // English is put back at the end because later checks compare English texts.
    Loc::instance().setLang("fr");
    card->refresh();
    shot(name);
    Loc::instance().setLang("en");
    card->refresh();
  }
  // `n` videos in the project, the first the newest.
  QStringList videos(int n)
  {
    QStringList paths;
    for (int i = 0; i < n; ++i) {
      // The number is padded to three digits, so index 0 gives VID_000.dido and index 11 gives
      // VID_011.dido.
      const QString p = dir.path() + QStringLiteral("/video360/VID_%1.dido").arg(i, 3, 10, QChar('0'));
      // Sizes grow by one mebibyte per file, which lets a test recognise a video by its displayed
      // size: paths[1] has 2 MiB and shows as 2 Mo. Twelve videos write 78 MiB in total.
      touch(p, QByteArray(1024 * 1024 * (i + 1), 'v'));
      // Index 0 is 10 minutes old and index 11 is 21, so the returned list is already in the
      // newest-first order that the panel is expected to show.
      setAge(p, 10 + i);
      paths << p;
    }
    return paths;
  }
};

// With a 360 video in the project and no choice made yet, opening the splat kind selects the 360
// source by itself. A click on a source chip then counts as the user's pick and must survive a
// change to another export kind and back.
TEST_F(SplatTest, SourceChipsAndTheForced360Source)
{
  Card c;
  c.hasDido = true;
  c.click("typeGsplat");
  EXPECT_EQ(c.model.gsplatSource, "insta360");
  EXPECT_TRUE(shown(c.w("gs360Forced")));
  EXPECT_FALSE(shown(c.w("extractBlock")));
  EXPECT_TRUE(c.w<QPushButton>("gsSrcInsta")->isChecked());
  c.click("gsSrcDoduz");
  EXPECT_EQ(c.model.gsplatSource, "doduz");
  EXPECT_TRUE(c.model.gsplatSourcePicked);
  EXPECT_TRUE(c.model.exportColmap);
  EXPECT_FALSE(shown(c.w("gs360Forced")));
  EXPECT_TRUE(shown(c.w("doduzSteps")));
  c.click("typeCloud");
  c.click("typeGsplat");  // the user's choice stays
  EXPECT_EQ(c.model.gsplatSource, "doduz");
  c.shotBoth("scanner_cameras");

  // The three formats of the 360 source and their lines.
  c.click("gsSrcInsta");
  // The dataset flag follows the source: the scanner cameras set it above, the 360 source clears
  // it here.
  EXPECT_FALSE(c.model.exportColmap);
  struct Case {
    const char* chip;
    QString engine;
    const char* line;
    const char* flow;
  };
  // The cloud format stands between the two others, so the loop checks both that the video list
  // gives way to the cloud panel and that it comes back afterwards. The Polycam chip stores the
  // engine name "splat", the value that the video list later passes on as its format.
  for (const Case& k : std::vector<Case>{{"gsFmtLichtfeld", "lichtfeld", "splat360_fmt_lichtfeld_sfm", "instaList"},
                                         {"gsFmtCorvida", "corvida", "splat360_fmt_corvida", "corvidaPanel"},
                                         {"gsFmtPolycam", "splat", "splat360_fmt_polycam", "instaList"}}) {
    SCOPED_TRACE(k.chip);
    c.click(k.chip);
    EXPECT_EQ(c.model.gsplatEngine, k.engine);
    EXPECT_TRUE(c.w<QPushButton>(k.chip)->isChecked());
    EXPECT_EQ(c.w<QLabel>("gsFormatLine")->text(), l10n::tr(k.line));
    EXPECT_TRUE(shown(c.w(k.flow)));
    EXPECT_FALSE(shown(c.w("doduzSteps")));
  }
  // Back to the scanner: the steps again, the engine remembered.
  c.click("gsFmtLichtfeld");
  // The format block is hidden for the scanner source, but the engine chosen in it stays in the
  // model for a return to the 360 source.
  c.click("gsSrcDoduz");
  EXPECT_TRUE(shown(c.w("doduzSteps")));
  EXPECT_FALSE(shown(c.w("gsFormatBlock")));
  EXPECT_EQ(c.model.gsplatEngine, "lichtfeld");
}

TEST_F(SplatTest, ColmapOptionsWriteTheModel)
{
  Card c;
  c.click("typeGsplat");
  ASSERT_TRUE(shown(c.w("doduzSteps")));
  EXPECT_FALSE(shown(c.w("colmapSource")));  // no 360 video
  // The pinhole option starts on and the HQ one starts off, so a single click on each gives the
  // opposite values. Both rows name their checkbox "switch", so the search has to start from the
  // row.
  QTest::mouseClick(c.w("colmapPinholeRow")->findChild<QCheckBox*>("switch"), Qt::LeftButton);
  EXPECT_FALSE(c.model.colmapPinhole);
  QTest::mouseClick(c.w("colmapHqRow")->findChild<QCheckBox*>("switch"), Qt::LeftButton);
  EXPECT_TRUE(c.model.colmapHQ);
  // Checks the values at the point where an extraction would receive them, not just in the model's
  // fields. The dataset flag is on here because the scanner cameras are the source.
  const QVariantMap o = c.model.extractionOptions(c.model.sources[0], {}, {});
  EXPECT_FALSE(o.value("colmapPinhole").toBool());
  EXPECT_TRUE(o.value("colmapHQ").toBool());
  EXPECT_TRUE(o.value("colmap").toBool());

  c.hasDido = true;
  c.card->refresh();
  ASSERT_TRUE(shown(c.w("colmapSource")));
  c.click("colmapSrcInsta");
  EXPECT_TRUE(c.model.colmapUse360);
  EXPECT_TRUE(shown(c.w("colmap360Hint")));
  // The comparison's answer: a source sets it, nothing leaves it.
  std::optional<QString> answer;
  // The callback holds the outer variable by reference and reads it on each click, so every case
  // sets its answer before pressing the button.
  c.panel()->compareSources = [&](QWidget*, const QString& folder) {
    EXPECT_EQ(folder, c.dir.path());
    return QtFuture::makeReadyFuture(answer);
  };
  struct Case {
    std::optional<QString> answer;
    bool use360;
  };
  // The order carries the check: the choice starts at the 360 source from the click above, and
  // each empty answer follows a different real one. It must therefore leave false as false and
  // true as true; an empty answer that reset the choice would fail one of the two.
  for (const Case& k : std::vector<Case>{{"doduz", false}, {std::nullopt, false}, {"insta360", true}, {std::nullopt, true}}) {
    SCOPED_TRACE(k.answer.value_or("none").toStdString());
    answer = k.answer;
    c.click("compareSources");
    // Gives the event loop a turn, so that the answer of the future can reach the model before the
    // check.
    QTest::qWait(10);
    EXPECT_EQ(c.model.colmapUse360, k.use360);
  }
  // Without 360 videos the chips hide and the choice stays for the next run.
  c.hasDido = false;
  c.card->refresh();
  EXPECT_FALSE(shown(c.w("colmapSource")));
  EXPECT_TRUE(c.model.colmapUse360);
  // Busy: the dataset button waits, the switches still act on the next run.
  c.model.stage = Stage::decoding;
  c.card->refresh();
  EXPECT_FALSE(c.w("extractDataset")->isEnabled());
  QTest::mouseClick(c.w("colmapHqRow")->findChild<QCheckBox*>("switch"), Qt::LeftButton);
  EXPECT_FALSE(c.model.colmapHQ);
  // No dataset extracted yet in this run: the step-2 tiles have none.
  EXPECT_EQ(c.w("cloudSplatTile")->property("dataset").toString(), "");
  EXPECT_TRUE(LocalTrainTile::findDatasets(c.model.colmapDir, std::nullopt).isEmpty());
  EXPECT_FALSE(shown(c.w("localTrainTile"))) << "no tool catalogue here";
}

// Each case gets a new Card and opens the dialog through the extraction button, then acts on it
// like a user. Accepting must start exactly one extraction and store a name; cancelling or
// dismissing must do neither.
TEST_F(SplatTest, DatasetNameDialog)
{
  struct Case {
    const char* name;
    bool source;
    std::function<void(DatasetNameDialog*)> act;
    bool extracted;
    QString datasetName;
  };
  const std::vector<Case> cases = {
      {"default kept, button", true, [](DatasetNameDialog* d) { QTest::mouseClick(d->extractButton(), Qt::LeftButton); },
       true, "LIDAR_scan"},
      {"typed, Enter", true,
       [](DatasetNameDialog* d) {
         // Selects the proposed name first so that the typing replaces it. The spaces around the
         // typed text are trimmed and the inner one stays: "  salle 2 " becomes "salle 2".
         d->field()->selectAll();
         QTest::keyClicks(d->field(), "  salle 2 ");
         QTest::keyClick(d->field(), Qt::Key_Return);
       },
       true, "salle 2"},
      {"emptied falls back", true,
       [](DatasetNameDialog* d) {
         d->field()->clear();
         // Key_Enter is the key of the number pad, Key_Return the main one used in the case
         // before; both have to accept.
         QTest::keyClick(d->field(), Qt::Key_Enter);
       },
       true, "LIDAR_scan"},
      {"cancel", true, [](DatasetNameDialog* d) { QTest::mouseClick(d->cancelButton(), Qt::LeftButton); }, false, ""},
      {"dismissed", true, [](DatasetNameDialog* d) { QTest::keyClick(d, Qt::Key_Escape); }, false, ""},
      {"no source", false, [](DatasetNameDialog* d) { QTest::keyClick(d->field(), Qt::Key_Return); }, true, "dataset"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Card c;
    c.click("typeGsplat");
    if (!k.source) {
      // The project has a single source, so index 3 selects none, and the proposed name becomes
      // "dataset".
      c.model.selectedSource = 3;
      c.card->refresh();
    }
    c.click("extractDataset");
    auto* dialog = topLevel<DatasetNameDialog>();
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->field()->text(), k.source ? "LIDAR_scan" : "dataset");
    // On a platform that never activates the window, the application has no focus widget. The
    // dialog's own focusWidget() still tells which field would receive the keys, so any of the
    // three answers is accepted.
    EXPECT_TRUE(dialog->field()->hasFocus() || QApplication::focusWidget() == dialog->field() ||
                dialog->focusWidget() == dialog->field());
    // Converted to std::string to compare the text; two const char pointers would compare
    // addresses.
    if (k.name == std::string("default kept, button"))
      c.shot("dataset_name");
    k.act(dialog);
    QTest::qWait(10);
    EXPECT_EQ(c.extracts, k.extracted ? 1 : 0);
    // A name that was never set and an empty one both count as "", which is what the two refused
    // cases expect.
    EXPECT_EQ(c.model.datasetName.value_or(""), k.datasetName);
  }
}

// Runs the path from the button through the name dialog to the model's real extract(), with the
// fake engine told what to answer. Negative answers must end in their own error message without a
// dataset; a positive one is the number of posed images.
TEST_F(SplatTest, DatasetExtractionThroughTheEngine)
{
  if (variant() != QLatin1String("dump_frames"))
    GTEST_FAIL() << "run with the dump_frames engine";
  void* lib = Talvex::open({fakeEngine()});
  ASSERT_TRUE(lib);
  // The setter is a symbol of the fake engine itself. The value lives in the loaded library, so it
  // reaches the model's extraction as long as that one uses the same loaded copy.
  auto setColmap = reinterpret_cast<void (*)(int32_t)>(dlsym(lib, "fake_set_colmap"));
  ASSERT_TRUE(setColmap);
  struct Case {
    int answer;
    Stage stage;
    QString status;  // contained
    bool dataset;
  };
  const std::vector<Case> cases = {
      {-2, Stage::error, l10n::tr("err_no_calib"), false},
      {-3, Stage::error, l10n::tr("err_no_imagebag"), false},
      {12, Stage::done, l10n::trf("am_images_posed", 12, l10n::tr("am_persp_mode")), true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.answer);
    setColmap(k.answer);
    Card c;
    // Replaces the counting callback of Card, which would never reach the engine.
    c.panel()->runExtract = [&c] { return c.model.extract(); };
    c.click("typeGsplat");
    c.click("extractDataset");
    auto* dialog = topLevel<DatasetNameDialog>();
    ASSERT_TRUE(dialog);
    QTest::keyClick(dialog->field(), Qt::Key_Return);
    // Waits for either final stage, so that a wrong outcome shows up in the next check instead of
    // as a timeout.
    ASSERT_TRUE(waitFor([&] { return c.model.stage == Stage::done || c.model.stage == Stage::error; }, 20000));
    EXPECT_EQ(c.model.stage, k.stage);
    EXPECT_TRUE(c.model.status.contains(k.status)) << c.model.status.toStdString();
    EXPECT_EQ(c.model.colmapDir.has_value(), k.dataset);
    c.card->refresh();
    const QString tile = c.w("cloudSplatTile")->property("dataset").toString();
    EXPECT_EQ(tile, c.model.colmapDir.value_or(QString()));
    // The proposed name was accepted unchanged, so the source LIDAR_scan.bag leads to a folder
    // ending in LIDAR_scan_colmap.
    if (k.dataset) {
      EXPECT_TRUE(tile.endsWith("LIDAR_scan_colmap")) << tile.toStdString();
      EXPECT_EQ(c.w("cloudSplatTile")->findChild<QLabel*>("cloudStatus")->text(), l10n::tr("gs_ready_dataset"));
      // Once it holds the text model that the real engine writes, the local
      // training tile takes it first.
      QDir().mkpath(tile + "/sparse/0");
      // The temporary QFile creates an empty file and closes it at the end of the statement. The
      // folder had to be made first, as opening does not create it. The empty file is enough for
      // findDatasets() to list the dataset.
      QFile(tile + "/sparse/0/images.txt").open(QIODevice::WriteOnly);
      EXPECT_EQ(LocalTrainTile::findDatasets(c.model.colmapDir, c.model.folder).value(0), tile);
    }
  }
  // The answer outlives this test inside the library, so a fixed one is left behind instead of
  // that of the last case.
  setColmap(-3);
}

// Twelve videos against a limit of eight show that both the list and the chips cut off the oldest
// ones. The paths run from the newest to the oldest, so indexes in the widgets and in the list
// match.
TEST_F(SplatTest, VideoListsAndTheChosenVideo)
{
  Card c;
  const QStringList paths = c.videos(12);
  c.click("typeGsplat");
  c.click("gsSrcInsta");
  // 360 list: the eight newest, each with its run button; the file chooser last.
  QStringList exported;
  // Records the video together with the format, so one comparison shows that the row passed its
  // own path and the current engine.
  c.panel()->exportSplat = [&](QWidget*, const QString& video, const QString& folder, const QString& format) {
    exported << video + '|' + format;
    EXPECT_EQ(folder, c.dir.path());
  };
  auto rows = c.w("instaRows")->findChildren<QWidget*>("videoRow");
  ASSERT_EQ(rows.size(), 8);
  EXPECT_EQ(rows[0]->property("path").toString(), paths[0]);
  EXPECT_EQ(rows[7]->property("path").toString(), paths[7]);
  // The date comes from the file itself, as setAge() works from the current time and no fixed text
  // could match. The size is that of index 1, two mebibytes.
  EXPECT_EQ(rows[1]->findChild<QLabel*>("videoInfo")->text(),
            QFileInfo(paths[1]).lastModified().toString("dd/MM/yyyy HH:mm") + " · 2 Mo");
  QTest::mouseClick(rows[2]->findChild<QPushButton*>("videoRun"), Qt::LeftButton);
  EXPECT_EQ(exported, QStringList{paths[2] + "|splat"});
  QString picked;
  c.panel()->pickAndExportSplat = [&](QWidget*, const QString& folder, const QString& format) {
    picked = folder + '|' + format;
  };
  c.click("chooseDido");
  EXPECT_EQ(picked, c.dir.path() + "|splat");
  c.shotBoth("360_list");

  // Cloud splat: eight chips, the newest chosen, a choice kept, the newest again once it is gone.
  c.click("gsFmtCorvida");
  // These pointers are used again after notify(), so the panel has to keep the same buttons while
  // the list of videos is unchanged; rebuilding them on each refresh would leave the test with
  // deleted widgets.
  auto chips = c.w("corvidaVideos")->findChildren<QPushButton*>("videoChip");
  ASSERT_EQ(chips.size(), 8);
  EXPECT_EQ(chips[0]->text(), "VID_000.dido · 1 Mo");
  EXPECT_EQ(c.panel()->corvidaVideo(), paths[0]);
  EXPECT_TRUE(chips[0]->isChecked());
  QTest::mouseClick(chips[3], Qt::LeftButton);
  EXPECT_EQ(c.panel()->corvidaVideo(), paths[3]);
  // An unrelated refresh must not put the choice back to the newest video.
  c.model.notify();
  EXPECT_EQ(c.panel()->corvidaVideo(), paths[3]);
  EXPECT_TRUE(chips[3]->isChecked());
  EXPECT_FALSE(chips[0]->isChecked());
  EXPECT_EQ(c.w("corvidaTile")->property("video").toString(), paths[3]);
  // The file chosen disappears on disk without any signal; the next refresh finds it missing and
  // falls back to the newest one left.
  QFile::remove(paths[3]);
  c.model.notify();
  EXPECT_EQ(c.panel()->corvidaVideo(), paths[0]);
  // No video at all: the line alone.
  QDir(c.dir.path() + "/video360").removeRecursively();
  c.model.notify();
  EXPECT_TRUE(shown(c.w("corvidaNone")));
  EXPECT_FALSE(c.panel()->corvidaVideo());
}

// Follows the chips through to the option list for the cloud job. The frame chip depends on a file
// in the project, the filters switch on and off, and the presets and floater levels are exclusive
// choices.
TEST_F(SplatTest, CorvidaSettings)
{
  Card c;
  c.videos(1);
  c.click("typeGsplat");
  c.click("gsSrcInsta");
  c.click("gsFmtCorvida");
  auto* repere = c.w<QPushButton>("optRepere");
  // Never extracted: the frame chip is off, disabled, and says why.
  EXPECT_FALSE(repere->isEnabled());
  EXPECT_FALSE(repere->isChecked());
  EXPECT_EQ(repere->toolTip(), l10n::tr("corvida_opt_repere_none"));
  // The name is that of the source without its extension plus a suffix, inside the "Point clouds"
  // folder. Its presence alone turns the chip on by default at the next refresh.
  touch(c.dir.path() + "/Point clouds/LIDAR_scan_slam.trajectory.txt");
  c.model.notify();
  EXPECT_TRUE(repere->isEnabled());
  EXPECT_TRUE(repere->isChecked());
  EXPECT_EQ(repere->toolTip(), l10n::tr("corvida_opt_repere_tip"));
  // Filter chips toggle, choice chips keep a value tapped again.
  c.click("optMasques");
  EXPECT_FALSE(c.model.masques);
  c.click("optMasques");
  EXPECT_TRUE(c.model.masques);
  c.click("optCiel");
  c.click("optNettoyage");
  c.click("optRepere");
  // Clicked twice on purpose: a plain toggle would end up off, while a choice chip keeps its
  // value.
  c.click("preset360");
  c.click("preset360");
  c.click("floatersStrong");
  EXPECT_TRUE(c.w<QPushButton>("floatersStrong")->isChecked());
  c.click("floatersMild");
  // The expected list is ordered, so the sequence of the options is checked as well. Masks were
  // clicked twice and are on again; sky, cleaning and the frame were clicked once and are off, the
  // last one even though its trajectory file exists.
  const std::vector<std::pair<QString, QVariant>> expected = {
      {"masques", true},      {"ciel", false},       {"preset", "360-camera"},
      {"flotteurs", "mild"}, {"nettoyage", false}, {"repere_lidar", false}};
  EXPECT_EQ(c.model.corvidaOpts(), expected);
  c.shotBoth("corvida");
}

TEST_F(SplatTest, CloudExtractionButton)
{
  {  // an .amap: nothing
    Card c;
    c.model.sources = {{"filteredAmap", c.dir.path() + "/x.amap"}};
    c.card->refresh();
    EXPECT_FALSE(shown(c.w("varuCloud")));
    EXPECT_FALSE(shown(c.w("varuSoon")));
  }
  {  // signed out or not an administrator: announced as coming
    Card c;
    QTest::qWait(10);
    EXPECT_TRUE(shown(c.w("varuCloud")));
    EXPECT_FALSE(c.w("varuCloud")->isEnabled());
    EXPECT_TRUE(shown(c.w("varuSoon")));
    EXPECT_EQ(c.w<QLabel>("varuSoon")->text(), l10n::tr("vaduvezud_soon"));
  }
  {  // an administrator: enabled except during a local run; sent after the confirmation
    // Builds its own card, since Card refreshes in its constructor, before adminCached could be
    // replaced.
    QTemporaryDir dir;
    AppModel model;
    model.folder = dir.path();
    model.sources = {{"lidarBag", dir.path() + "/LIDAR_scan.bag"}};
    ExportCard card(model);
    card.adminCached = [] { return QtFuture::makeReadyFuture(true); };
    QStringList sent;
    // Reports one progress step before it returns, then answers with a finished pair of success
    // and job number. The number 1234 has to appear in the message checked below.
    card.submitLidarExtraction = [&](const QString& folder, const std::function<void(const QString&)>& onStep) {
      sent << folder;
      onStep(l10n::tr("cloud_step_upload") + " 40 %");
      return QtFuture::makeReadyFuture(std::pair<bool, QString>(true, "1234"));
    };
    card.show();
    card.refresh();
    auto* button = card.findChild<QPushButton*>("varuCloud");
    // The administrator's answer arrives through a future, so the button may become enabled only
    // some time after refresh().
    ASSERT_TRUE(waitFor([&] { return button->isEnabled(); }));
    EXPECT_FALSE(shown(card.findChild<QWidget*>("varuSoon")));
    model.stage = Stage::exporting;
    card.refresh();
    EXPECT_FALSE(button->isEnabled());
    model.stage = Stage::done;
    card.refresh();
    QTest::mouseClick(button, Qt::LeftButton);
    auto* confirm = topLevel<ConfirmDialog>();
    ASSERT_TRUE(confirm);
    EXPECT_EQ(confirm->title(), l10n::tr("vaduvezud_btn"));
    // Cancelling must send nothing; the list is still empty before the second attempt, which makes
    // the single entry checked later come from the confirmation.
    QTest::mouseClick(confirm->cancelButton(), Qt::LeftButton);
    QTest::qWait(10);
    EXPECT_TRUE(sent.isEmpty());
    QTest::mouseClick(button, Qt::LeftButton);
    confirm = topLevel<ConfirmDialog>();
    ASSERT_TRUE(confirm);
    QTest::mouseClick(confirm->confirmButton(), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return SnackBar::current(&card) != nullptr; }));
    EXPECT_EQ(sent, QStringList{dir.path()});
    EXPECT_EQ(SnackBar::current(&card)->text(), "Sent! Job #1234 queued — follow it on your web account.");
    QTest::qWait(4500);  // shown for 8 s
    EXPECT_TRUE(SnackBar::current(&card));
    // The least client: signed out.
    card.submitLidarExtraction = &DidazEvidi::submitLidarExtraction;
    QTest::mouseClick(button, Qt::LeftButton);
    QTest::mouseClick(topLevel<ConfirmDialog>()->confirmButton(), Qt::LeftButton);
    // The message of the first job may still be on screen, so this waits for the text and not just
    // for a snack bar to exist.
    ASSERT_TRUE(waitFor([&] { return SnackBar::current(&card)->text() == l10n::tr("vaduvezud_login"); }));
    closeDialogs();
  }
}

// The tenth click on the heading flips the switch and the count starts again: nine clicks change
// nothing, the next one turns it on, and ten more turn it off.
TEST_F(SplatTest, TenTapsTurnTheSplatSwitch)
{
  Loc::instance().setLang("en");
  QTemporaryDir dir;
  AppModel model;
  HomeScreen screen(model);
  screen.resize(1400, 900);
  screen.show();
  model.folder = dir.path();
  model.sources = {{"lidarBag", dir.path() + "/LIDAR_a.bag"}};
  model.status = "before";
  screen.refresh();
  QWidget* heading = screen.exportCard()->findChild<QWidget*>("exportHeading");
  auto tap = [&](int n) {
    for (int i = 0; i < n; ++i)
      QTest::mouseClick(heading, Qt::LeftButton);
  };
  tap(9);
  EXPECT_FALSE(screen.splatSwitch());
  EXPECT_EQ(model.status, "before");
  tap(1);
  EXPECT_TRUE(screen.splatSwitch());
  EXPECT_EQ(model.status, l10n::tr("splat_on"));
  // Set while the switch is on, to show that turning the switch off also clears an export that
  // could no longer be seen or undone.
  model.exportSplat = true;
  tap(10);
  EXPECT_FALSE(screen.splatSwitch());
  EXPECT_EQ(model.status, l10n::tr("splat_off"));
  EXPECT_FALSE(model.exportSplat);
  // The panel in its place on the screen.
  model.setExportKind(ExportKind::gsplat);
  screen.refresh();
  QCoreApplication::processEvents();
  saveScreenshot(&screen, "splat_home_en");
}

// The comparison dialog on real videos: 3 frames from 180 s, 2 from 100 s.
struct Videos {
  quarlis::testing::TempDir tmp;
  QString folder() const { return QString::fromStdString(tmp.path()); }
  void make(const QString& name, int seconds)
  {
    const QString path = folder() + "/video360/" + name;
    QDir().mkpath(QFileInfo(path).absolutePath());
    // The container is named with -f mp4 because ffmpeg would otherwise choose it from the .dido
    // extension. Two small frames per second keep even the 180 s video at 360 frames.
    const auto run = quarlis::testing::runPeer(
        {"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
         QStringLiteral("testsrc=size=320x160:rate=2:duration=%1").arg(seconds).toStdString(), "-c:v", "mpeg4", "-f",
         "mp4", path.toStdString()},
        "ffmpeg");
    ASSERT_EQ(run.exitCode, 0) << run.err;
  }
  void imageBag()
  {
    QImage frame(320, 200, QImage::Format_RGB32);
    frame.fill(QColor(200, 120, 40));
    // The format is given explicitly, since QImage would otherwise choose it from the .bag suffix.
    ASSERT_TRUE(frame.save(folder() + "/IMAGE_scan.bag", "JPG"));
  }
};

// Opens the dialog and returns it while it is still on screen. The answer arrives later through
// the event loop, with host as the context, so both pointers have to stay valid until answered is
// true. That flag is needed because an empty answer is a valid one.
CompareSourcesDialog* openCompare(QWidget* host, const QString& folder, std::optional<QString>* answer, bool* answered)
{
  showCompareSources(host, folder).then(host, [answer, answered](const std::optional<QString>& a) {
    *answer = a;
    *answered = true;
  });
  return topLevel<CompareSourcesDialog>();
}

TEST_F(SplatTest, CompareSourcesFramesOfBothSources)
{
  struct Case {
    const char* name;
    int seconds;
    QStringList insta;
  };
  // A frame is expected at 15, 60 and 150 seconds where the video is long enough: 180 s holds all
  // three, 100 s ends before the last, and 10 s ends before the first, which leaves the 360 column
  // without frames.
  const std::vector<Case> cases = {{"three minutes", 180, {"insta_15.jpg", "insta_60.jpg", "insta_150.jpg"}},
                                   {"100 s", 100, {"insta_15.jpg", "insta_60.jpg"}},
                                   {"10 s", 10, {}}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    for (const char* lang : {"en", "fr"}) {
      Loc::instance().setLang(lang);
      Videos v;
      v.make("VID_A.dido", k.seconds);
      v.imageBag();
      QWidget host;
      host.show();
      std::optional<QString> answer;
      bool answered = false;
      CompareSourcesDialog* d = openCompare(&host, v.folder(), &answer, &answered);
      ASSERT_TRUE(d);
      // Copied now, because the folder is checked after the dialog has been closed.
      const QString tmp = d->tmpPath();
      EXPECT_TRUE(QFileInfo(tmp).fileName().startsWith("doduz_cmp_src"));
      ASSERT_TRUE(waitFor([&] { return !d->doduzLoading() && !d->instaLoading(); }, 120000))
          << d->doduzLoading() << d->instaLoading() << " threads " << QThreadPool::globalInstance()->activeThreadCount();
      QStringList doduz;
      for (const QString& f : d->doduzFrames())
        doduz << QFileInfo(f).fileName();
      EXPECT_EQ(doduz, QStringList({"frame_front_00.jpg", "frame_front_01.jpg", "frame_front_02.jpg"}));
      QStringList insta;
      for (const QString& f : d->instaFrames())
        insta << QFileInfo(f).fileName();
      EXPECT_EQ(insta, k.insta);
      // The scanner gives three frames in each case, so the tiles number 6, 5 and 3 for the three
      // videos.
      EXPECT_EQ(d->findChildren<QWidget*>("frameTile").size(), 3 + k.insta.size());
      EXPECT_EQ(d->useButton("insta360")->isEnabled(), !k.insta.isEmpty());
      EXPECT_TRUE(d->useButton("doduz")->isEnabled());
      if (k.seconds == 180) {
        QTest::qWait(50);
        saveScreenshot(d, QStringLiteral("splat_compare_sources_%1").arg(lang));
      }
      QTest::mouseClick(d->closeButton(), Qt::LeftButton);
      ASSERT_TRUE(waitFor([&] { return answered; }));
      EXPECT_FALSE(answer);
      // Both columns had finished loading, so no task holds the folder any more and it must be
      // gone by the time the answer arrives.
      EXPECT_FALSE(QFileInfo::exists(tmp));
    }
  }
  Loc::instance().setLang("en");
}

// The ways to close the dialog: either use button answers with its source, even before the frames
// are there, while Escape and closing the window answer nothing. Each must deliver an answer and
// remove the temporary folder. The cases share one video, which is made once.
TEST_F(SplatTest, CompareSourcesAnswersAndCleansUp)
{
  Videos v;
  v.make("VID_A.dido", 180);
  v.imageBag();
  struct Case {
    const char* name;
    std::function<void(CompareSourcesDialog*)> close;
    std::optional<QString> answer;
  };
  const std::vector<Case> cases = {
      // at once, while both columns still load
      {"use the 360 video while loading",
       [](CompareSourcesDialog* d) {
         EXPECT_TRUE(d->instaLoading());
         QTest::mouseClick(d->useButton("insta360"), Qt::LeftButton);
       },
       "insta360"},
      {"use the scanner",
       [](CompareSourcesDialog* d) {
         // A failed ASSERT leaves just this lambda; the test then goes on and fails at its wait
         // for the answer.
         ASSERT_TRUE(waitFor([&] { return !d->doduzLoading(); }));
         QTest::mouseClick(d->useButton("doduz"), Qt::LeftButton);
       },
       "doduz"},
      {"Escape", [](CompareSourcesDialog* d) { QTest::keyClick(d, Qt::Key_Escape); }, std::nullopt},
      {"window closed", [](CompareSourcesDialog* d) { d->close(); }, std::nullopt},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    QWidget host;
    host.show();
    std::optional<QString> answer;
    bool answered = false;
    CompareSourcesDialog* d = openCompare(&host, v.folder(), &answer, &answered);
    ASSERT_TRUE(d);
    const QString tmp = d->tmpPath();
    // The folder must exist right after opening, otherwise the later check that it is gone would
    // prove nothing.
    EXPECT_TRUE(QFileInfo(tmp).isDir());
    k.close(d);
    ASSERT_TRUE(waitFor([&] { return answered; }));
    EXPECT_EQ(answer, k.answer);
    // A grab or dump still running may hold the folder a moment (over a
    // minute on a machine running a whole suite); it goes when that task
    // ends, and nothing brings it back.
    EXPECT_TRUE(waitFor([&] { return !QFileInfo::exists(tmp); }, 180000));
    QTest::qWait(3000);  // late results of the closed dialog are dropped, nothing is written back
    EXPECT_FALSE(QFileInfo::exists(tmp));
  }
}

TEST_F(SplatTest, CompareSourcesWithoutFrameDump)
{
  ASSERT_EQ(variant(), "full") << "runs against the engine without doduz_dump_image_frames";
  Videos v;
  v.imageBag();  // an image bag, but no video and no frame dump
  QWidget host;
  host.show();
  std::optional<QString> answer;
  bool answered = false;
  CompareSourcesDialog* d = openCompare(&host, v.folder(), &answer, &answered);
  ASSERT_TRUE(d);
  ASSERT_TRUE(waitFor([&] { return !d->doduzLoading() && !d->instaLoading(); }));
  EXPECT_TRUE(d->doduzFrames().isEmpty());
  EXPECT_FALSE(d->useButton("doduz")->isEnabled());
  EXPECT_FALSE(d->useButton("insta360")->isEnabled());
  // One label for each column, as neither source has a frame to show.
  EXPECT_EQ(d->findChildren<QLabel*>("cmpNone").size(), 2);
  for (QLabel* none : d->findChildren<QLabel*>("cmpNone"))
    EXPECT_TRUE(none->isVisible());
  d->reject();
  ASSERT_TRUE(waitFor([&] { return answered; }));
}

}  // namespace
}  // namespace quarlis::app
