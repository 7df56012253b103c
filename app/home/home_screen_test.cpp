// The home screen offscreen: its two layouts, the ways in (drops, pickers,
// projects), the source card, the file lists and their dialogs, the dataset
// hooks. Each state is saved as a screenshot.
#include "app/cloud/cloud_send_dialog.h"
#include "app/home/home_screen.h"

#include "app/cloud/cloud_account_dialogs.h"
#include "app/cloud/cloud_splat.h"
#include "app/core/loc.h"
#include "app/core/projects.h"
#include "app/home/file_list.h"
#include "app/home/home_widgets.h"
#include "app/home/projects_panel.h"
#include "app/models/app_model.h"
#include "app/scanner/local_receiver.h"
#include "app/splats/local_train.h"
#include "app/splats/splat_opacity.h"
#include "app/tours/dido360_card.h"
#include "app/viewer/viewer_screen.h"
#include "app/widgets/dialogs.h"
#include "app/widgets/messages.h"

#include "testing/qt/widget_test.h"
#include "testing/splat_ply.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QStackedWidget>
#include <QTabBar>
#include <QTabWidget>
#include <QScrollArea>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QUrl>
#include <QtConcurrent>

#include <gtest/gtest.h>

namespace quarlis::app {
namespace {

using quarlis::testing::saveScreenshot;
using quarlis::testing::topLevel;
using quarlis::testing::waitFor;

// Writes a small file, making its folder first, so a test can name a path several levels deep in
// one call. An existing file is truncated. The assertion ends only this helper: the calling test
// goes on after a failed open, though it is marked as failed.
void touch(const QString& path, const QByteArray& bytes = "x")
{
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(bytes);
}

// The project store is one instance for the whole process, so projects recorded by one test would
// still be listed in the next. The list is asked for anew on each turn, since every removal
// changes which project is at the front.
void clearProjects()
{
  while (!ProjectStore::instance().projects().empty())
    ProjectStore::instance().remove(ProjectStore::instance().projects().front().path);
}

// Finds a descendant at any depth by both type and object name, and gives null when either does
// not match. The tests therefore depend on the object names set in the screen's code: renaming a
// widget there breaks them here.
template <class T>
T* child(QWidget* w, const char* name)
{
  return w->findChild<T*>(QLatin1String(name));
}

// Tells whether the widget would be seen if its window were on screen: one hidden ancestor, such
// as a stacked page that is not the current one, is enough for false. A null widget also counts as
// not shown, so a missing child fails an expectation of true instead of crashing.
bool shown(QWidget* w) { return w && w->isVisibleTo(w->window()); }

// One model with one screen on it, as most tests here use them. A test writes straight into the
// model's fields and then calls settle() to have the screen follow. The order of the members
// matters: the screen keeps a reference to the model, so the model must be built before it and
// destroyed after it.
struct Fixture {
  AppModel model;
  HomeScreen screen{model};
  // Filled by the showTour hook in place of opening a tour screen, so that a test can compare both
  // the folder and the title that a button passed.
  QStringList tours;  // "folder|title" of each tour shown
  Fixture()
  {
    // The screen is already built when this runs, as members come before the constructor's body.
    // The refresh at the end is what makes its projects panel follow the emptied store.
    clearProjects();
    screen.showTour = [this](const QString& folder, const QString& title) { tours << folder + "|" + title; };
    // A fixed size keeps layouts and screenshots comparable between runs; a test that needs a
    // smaller screen resizes it afterwards.
    screen.resize(1400, 800);
    screen.show();
    QCoreApplication::processEvents();  // the model's deferred start
    screen.refresh();
  }
  // Dialogs are top-level windows, so one left open by a failed assertion would be found by
  // topLevel() in the next test. They are closed here, in the destructor's body, while the screen
  // and the model they may refer to still exist.
  ~Fixture()
  {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (qobject_cast<QDialog*>(w))
        w->close();
  }
  // A scan folder with its raw LiDAR bag, loaded.
  void loadRawBag()
  {
    // The fields are set directly instead of opening a folder, so nothing has to exist under
    // /s/scan. One source only: this is the state in which the source card shows a plain row and
    // not the combo box.
    model.folder = "/s/scan";
    model.inputName = "scan";
    model.stage = Stage::loaded;
    model.status = l10n::tr("st_rawbag");
    model.deviceModel = "DIZ7";
    model.cameraCount = 2;
    model.sources = {{"lidarBag", "/s/scan/LIDAR_x.bag"}};
    settle();
  }
  // Brings the screen in line with the model after a test changed its fields. Pending events run
  // first, so that what they change in the model is part of the refresh. Widgets found before this
  // call may have been rebuilt by it and should be looked up again.
  void settle()
  {
    QCoreApplication::processEvents();
    screen.refresh();
    QCoreApplication::processEvents();  // layouts settle before a screenshot
  }
  // Plays a whole drag over the body: enter, then drop. Both events are sent directly and handled
  // before sendEvent returns, which the data on the stack depends on. The hover flag is checked
  // between the two, so each use of this helper also checks that the highlight comes on and goes
  // off, even for a drop without any path.
  void drop(const QStringList& paths)
  {
    auto* body = child<QWidget>(&screen, "homeBody");
    QMimeData mime;
    QList<QUrl> urls;
    for (const QString& p : paths)
      urls << QUrl::fromLocalFile(p);
    mime.setUrls(urls);
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(body, &enter);
    EXPECT_TRUE(screen.dragHover());
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(body, &drop);
    EXPECT_FALSE(screen.dragHover());
  }
};

TEST(HomeScreen, LayoutsAndTopBarWhileBusy)
{
  Loc::instance().setLang("en");
  Fixture f;
  auto* layouts = f.screen.findChild<QStackedWidget*>();
  EXPECT_EQ(layouts->currentWidget()->objectName(), "emptyLayout");
  EXPECT_FALSE(shown(child<QPushButton>(&f.screen, "changeFolder")));
  EXPECT_TRUE(shown(child<QWidget>(&f.screen, "projectsPanel")));
  EXPECT_EQ(child<QLabel>(&f.screen, "dropTitle")->text(), l10n::tr("drop_title"));
  saveScreenshot(&f.screen, "home_screen_empty_en");
  {  // a drag that leaves takes the highlight with it
    // The drag carries a real folder but is never dropped, so the model must still have no folder
    // at the end: entering alone may only change the highlight.
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile("/tmp")});
    auto* body = child<QWidget>(&f.screen, "homeBody");
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(body, &enter);
    EXPECT_TRUE(child<DottedZone>(&f.screen, "dropZone")->highlighted());
    QDragLeaveEvent leave;
    QApplication::sendEvent(body, &leave);
    EXPECT_FALSE(child<DottedZone>(&f.screen, "dropZone")->highlighted());
    EXPECT_FALSE(f.model.folder);
  }

  // Each stage with whether the folder may be changed during it: yes at rest (loaded, done), no
  // while a run works on the folder (decoding, exporting).
  struct Case {
    Stage stage;
    bool changeEnabled;
  } cases[] = {{Stage::loaded, true}, {Stage::decoding, false}, {Stage::exporting, false}, {Stage::done, true}};
  // The folder need not exist: a folder set in the model is enough for the screen to leave the
  // empty layout for the project layout.
  f.model.folder = "/nowhere/scan";
  f.model.inputName = "scan";
  for (const Case& c : cases) {
    f.model.stage = c.stage;
    f.settle();
    EXPECT_EQ(layouts->currentWidget()->objectName(), "projectLayout");
    EXPECT_TRUE(shown(child<QPushButton>(&f.screen, "changeFolder")));
    EXPECT_EQ(child<QPushButton>(&f.screen, "changeFolder")->isEnabled(), c.changeEnabled) << int(c.stage);
    // Unlike the change-folder button, these stay usable at every stage in the table, including
    // while a run is going on.
    for (const char* always : {"scansButton", "setupButton", "accountButton", "aboutButton", "languageButton"})
      EXPECT_TRUE(child<QWidget>(&f.screen, always)->isEnabled()) << always;
  }
  f.model.engineError = "missing";
  f.settle();
  EXPECT_EQ(child<QLabel>(&f.screen, "engineChip")->text(), l10n::tr("engine_unavailable"));
  // The stage goes back to loaded so that the button is enabled for the click. The click closes
  // the project and, with no folder in the model, the next refresh shows the empty layout again.
  f.model.stage = Stage::loaded;
  f.settle();
  QTest::mouseClick(child<QPushButton>(&f.screen, "changeFolder"), Qt::LeftButton);
  f.settle();
  EXPECT_EQ(layouts->currentWidget()->objectName(), "emptyLayout");
}

TEST(HomeScreen, Drops)
{
  Loc::instance().setLang("en");
  QTemporaryDir tmp;
  const QString t = tmp.path();
  // A folder holding one LIDAR bag is what these drops treat as a scan. Each block below builds
  // its own Fixture, whose constructor empties the project store, so a project recorded in one
  // block is not known in the next.
  for (const char* s : {"/s1/LIDAR_a.bag", "/s2/LIDAR_b.bag", "/s3/LIDAR_c.bag", "/known/LIDAR_k.bag"})
    touch(t + s);
  touch(t + "/doc.pdf");
  touch(t + "/cloud.ply");

  {  // an empty drop does nothing; one new scan folder asks a name, cancel opens nothing
    Fixture f;
    // A drop with no path must neither open anything nor ask for a name, yet it goes through the
    // same enter and drop events as the others.
    f.drop({});
    EXPECT_FALSE(f.model.folder);
    EXPECT_FALSE(topLevel<ProjectNameDialog>());
    f.drop({t + "/s1"});
    auto* dialog = topLevel<ProjectNameDialog>();
    ASSERT_TRUE(dialog);
    // The name offered is the last part of the folder's path: "s1" for a scan dropped from .../s1.
    EXPECT_EQ(dialog->field()->text(), "s1");
    saveScreenshot(dialog, "project_name_dialog_en");
    QTest::mouseClick(dialog->cancelButton(), Qt::LeftButton);
    f.settle();
    EXPECT_FALSE(f.model.folder);
    EXPECT_TRUE(ProjectStore::instance().projects().empty());
    // named: recorded and opened
    f.drop({t + "/s1"});
    dialog = topLevel<ProjectNameDialog>();
    ASSERT_TRUE(dialog);
    // Two spaces count as no name. The button is disabled, and Return in the field must respect
    // the same rule, or it would be a second way to create a project without a name; the dialog
    // therefore stays open.
    dialog->field()->setText("  ");
    EXPECT_FALSE(dialog->createButton()->isEnabled());
    QTest::keyClick(dialog->field(), Qt::Key_Return);
    EXPECT_TRUE(dialog->isVisible());
    // The name is trimmed before it is recorded: "  Scan un " is stored as "Scan un", while the
    // space inside it is kept.
    dialog->field()->setText("  Scan un ");
    EXPECT_TRUE(dialog->createButton()->isEnabled());
    QTest::keyClick(dialog->field(), Qt::Key_Return);
    f.settle();
    ASSERT_TRUE(f.model.folder);
    EXPECT_EQ(*f.model.folder, t + "/s1");
    ASSERT_TRUE(ProjectStore::instance().byPath(t + "/s1"));
    EXPECT_EQ(ProjectStore::instance().byPath(t + "/s1")->name, "Scan un");
  }
  {  // a known project opens at once, keeps its name and moves to the top
    Fixture f;
    // Dates put the known project behind the other one: three days old against one day. Finding it
    // first after the drop thus shows that opening it renewed its date and did not merely leave
    // the order as it was.
    ProjectStore::instance().upsert("Known", t + "/known", QDateTime::currentDateTime().addDays(-3));
    ProjectStore::instance().upsert("Other", t + "/s2", QDateTime::currentDateTime().addDays(-1));
    f.drop({t + "/known"});
    EXPECT_FALSE(topLevel<ProjectNameDialog>());
    ASSERT_TRUE(f.model.folder);
    EXPECT_EQ(ProjectStore::instance().projects().front().path, t + "/known");
    EXPECT_EQ(ProjectStore::instance().projects().front().name, "Known");
  }
  {  // three scans and a PDF: the multi-scan prompt in the documents folder
    Fixture f;
    // The prompt starts in the documents folder and goes elsewhere only through the change button,
    // which asks pickFolder. Both hooks are set before the drop, so no system dialog opens and the
    // two locations can be told apart.
    f.screen.documentsFolder = [&] { return t + "/docs"; };
    f.screen.pickFolder = [&](QWidget*) { return t + "/elsewhere"; };
    QDir().mkpath(t + "/elsewhere");
    f.drop({t + "/s1", t + "/doc.pdf", t + "/s2", t + "/s3"});
    auto* dialog = topLevel<MultiProjectDialog>();
    ASSERT_TRUE(dialog);
    // Three folders and a PDF give "3": only the scans are counted, in the suggested name as in
    // the title.
    EXPECT_EQ(dialog->field()->text(), "Projet 3 scans");
    EXPECT_EQ(dialog->location(), t + "/docs");
    EXPECT_EQ(dialog->titleText(), fillNamed(l10n::tr("multi_title"), u"{n}", "3"));
    saveScreenshot(dialog, "multi_scan_dialog_en");
    dialog->field()->setText(" ");
    EXPECT_FALSE(dialog->createButton()->isEnabled());
    // Characters that cannot stand in a folder name are replaced one by one: in "Site: A/B" the
    // colon and the slash each become "_", and the spaces stay, which gives "Site_ A_B". The
    // project is recorded under that path, in the folder chosen with the change button, and the
    // folder is created.
    dialog->field()->setText("Site: A/B");
    QTest::mouseClick(dialog->changeButton(), Qt::LeftButton);
    EXPECT_EQ(dialog->location(), t + "/elsewhere");
    QTest::mouseClick(dialog->createButton(), Qt::LeftButton);
    f.settle();
    const QString recorded = t + "/elsewhere/Site_ A_B";
    ASSERT_TRUE(ProjectStore::instance().byPath(recorded));
    EXPECT_TRUE(QFileInfo(recorded).isDir());
  }
  {  // a file then a folder: the file opens, no project
    Fixture f;
    // The order of the paths decides: the file comes first, so it is opened and the scan folder
    // after it is ignored. The model's folder then holds the path of the file itself, and no
    // project is recorded for it.
    f.drop({t + "/cloud.ply", t + "/s3"});
    ASSERT_TRUE(f.model.folder);
    EXPECT_EQ(*f.model.folder, t + "/cloud.ply");
    EXPECT_TRUE(ProjectStore::instance().projects().empty());
    f.settle();
    // A single cloud has no scan source to choose from, so the source card goes and the status
    // names the file instead.
    EXPECT_FALSE(shown(child<QWidget>(&f.screen, "sourceCard")));
    EXPECT_EQ(child<QLabel>(&f.screen, "status")->text(), l10n::trf("st_cloud_ready", "cloud.ply"));
    saveScreenshot(&f.screen, "home_single_cloud_en");
  }
}

TEST(HomeScreen, SourceCard)
{
  // The state is rebuilt for each language, because texts put into the model, such as the status,
  // are translated when they are written.
  for (const char* lang : {"en", "fr", "de"}) {
    Loc::instance().setLang(lang);
    Fixture f;
    f.loadRawBag();
    EXPECT_TRUE(shown(child<QLabel>(&f.screen, "sourceRow")));
    EXPECT_FALSE(shown(child<QComboBox>(&f.screen, "sourceCombo")));
    EXPECT_EQ(child<QLabel>(&f.screen, "sourceDesc")->text(), l10n::tr("src_bag_desc"));
    EXPECT_TRUE(child<QLabel>(&f.screen, "deviceChip")->toolTip().contains(l10n::trf("dev_cameras", 2)));
    saveScreenshot(&f.screen, QStringLiteral("home_one_source_%1").arg(lang));
    // More than one source turns the row into a combo box. The third path uses backslashes on
    // purpose: the label must keep only "map.amap" from it, on a platform whose own separator is a
    // slash too.
    f.model.sources = {{"lidarBag", "/s/scan/LIDAR_x.bag"},
                       {"filteredAmap", "/s/scan/map_filter.amap"},
                       {"rawAmap", "C:\\scan\\map.amap"}};
    f.settle();
    auto* combo = child<QComboBox>(&f.screen, "sourceCombo");
    ASSERT_TRUE(shown(combo));
    ASSERT_EQ(combo->count(), 3);
    EXPECT_EQ(combo->itemText(1), l10n::tr("src_amap_filtered") + " — map_filter.amap");
    EXPECT_EQ(combo->itemText(2), l10n::tr("src_amap_raw") + " — map.amap");
    // Choosing another source is allowed while a run is decoding, unlike changing the folder,
    // which the layout test finds disabled at that stage.
    f.model.stage = Stage::decoding;  // stays usable during a run
    f.settle();
    EXPECT_TRUE(combo->isEnabled());
    combo->activated(1);
    combo->setCurrentIndex(1);
    // Qt raises activated only for a choice made by the user, and setCurrentIndex() from code does
    // not. The signal is therefore emitted by hand, with the index already in place; the model's
    // selected source and the description follow from it.
    emit combo->activated(1);
    f.settle();
    EXPECT_EQ(f.model.selectedSource, 1);
    EXPECT_EQ(child<QLabel>(&f.screen, "sourceDesc")->text(), l10n::tr("src_amap_desc"));
    f.model.stage = Stage::loaded;
    f.settle();
    saveScreenshot(&f.screen, QStringLiteral("home_three_sources_%1").arg(lang));
  }
  // The language is shared by the whole process. It is put back to English so that tests run
  // afterwards do not inherit the last language of the loop.
  Loc::instance().setLang("en");
}

// A worker's error keyed for translation follows the language it is read
// in, and shows only on the export tile whose run raised it; a status
// written since is left as it is.
TEST(HomeScreen, WorkerErrorFollowsTheLanguageAndStaysOnItsTile)
{
  Loc::instance().setLang("en");
  Fixture f;
  f.model.folder = "/s/scan";
  f.model.stage = Stage::error;
  // The text after "i18n:" is a key and not a message. The key is resolved when the status is
  // shown, which is why the same model state, untouched, reads in French after setLang("fr") and
  // one refresh.
  f.model.setWorkerStatus("i18n:err_no_imagebag");
  f.settle();
  auto* text = child<QLabel>(&f.screen, "status");
  EXPECT_EQ(text->text(), "No IMAGE bag in the scan: the scanner photos are required.");
  Loc::instance().setLang("fr");
  f.settle();
  EXPECT_EQ(text->text(), "Aucun bag IMAGE dans le scan : les photos du scanner sont nécessaires.");
  // A status written directly takes the place of the keyed error. The screen must not bring the
  // old error back when it refreshes.
  f.model.status = "autre";
  f.settle();
  EXPECT_EQ(text->text(), "autre");

  // A splat dataset's error stays on the splat tile.
  f.model.sources = {{"lidarBag", "/s/scan/LIDAR_x.bag"}};
  f.model.exportKind = ExportKind::gsplat;
  // The second argument names the export whose run raised the error. The status card compares it
  // with the tile now selected, so here it shows on gsplat and is hidden on cloud and las, though
  // the stage stays at error throughout.
  f.model.setWorkerStatus("i18n:err_no_imagebag", ExportKind::gsplat);
  f.settle();
  auto* card = child<QWidget>(&f.screen, "statusCard");
  EXPECT_TRUE(shown(card));
  for (const ExportKind other : {ExportKind::cloud, ExportKind::las}) {
    f.model.exportKind = other;
    f.settle();
    EXPECT_FALSE(shown(card)) << int(other);
  }
  // Returning to the tile brings the same error back: choosing other tiles hides it without
  // clearing it.
  f.model.exportKind = ExportKind::gsplat;
  f.settle();
  EXPECT_TRUE(shown(card));
  EXPECT_EQ(text->text(), "Aucun bag IMAGE dans le scan : les photos du scanner sont nécessaires.");
  Loc::instance().setLang("en");
}

// On the demo's 1280 x 800 screen the main button shows whole, in every
// language: nothing of its column cuts it.
TEST(HomeScreen, MainButtonWholeOnASmallScreen)
{
  for (const char* lang : {"fr", "en", "de", "es", "it"}) {
    SCOPED_TRACE(lang);
    Loc::instance().setLang(lang);
    Fixture f;
    // Overrides the fixture's 1400 x 800, and comes before loadRawBag() so that the layout is
    // settled at this width when the button is measured.
    f.screen.resize(1280, 800);
    f.loadRawBag();
    auto* button = child<QPushButton>(&f.screen, "extractButton");
    ASSERT_TRUE(shown(button));
    // Being visible is not enough here, as a button half cut by its column still counts as
    // visible. The visible region is what remains after the ancestors have clipped the button; its
    // bounds equal the full rectangle only when no edge is cut off.
    EXPECT_EQ(button->visibleRegion().boundingRect(), button->rect()) << button->text().toStdString();
    saveScreenshot(&f.screen, QStringLiteral("home_1280_%1").arg(lang));
  }
  Loc::instance().setLang("en");
}

// Outside French, no text the home screen shows is a French text of the
// table that the language says otherwise: a title written in French in the
// code (or looked up in the wrong language) shows up here. Walked in its
// main states: empty, with projects, a raw bag loaded, a cloud loaded.
TEST(HomeScreen, NoFrenchTextOutsideFrench)
{
  QTemporaryDir tmp;
  const QString t = tmp.path();
  // The order must match the columns of the table's texts: column 0 is French, and the loop starts
  // at 1 to take each other language by its index.
  const char* codes[] = {"fr", "en", "de", "es", "it"};
  for (int lang = 1; lang < 5; ++lang) {
    SCOPED_TRACE(codes[lang]);
    Loc::instance().setLang(codes[lang]);
    // French texts that differ in this language, less any text this
    // language uses itself.
    QSet<QString> frenchOnly, own;
    // Two sets are needed because one word may serve twice. A French text can be the same as what
    // another row says in this language; the first set alone would then report a correct title as
    // French. A text counts as a fault only when it is in the first set and not in the second.
    for (const LocRow& row : locTable()) {
      const QString fr = QString::fromUtf8(row.texts[0]), here = QString::fromUtf8(row.texts[lang]);
      own.insert(here);
      if (fr != here)
        frenchOnly.insert(fr);
    }
    Fixture f;
    QStringList seen;
    // Refreshes the screen, then reads the texts of each widget that is visible in this state:
    // labels, buttons, placeholders and tab titles. A failure is recorded without stopping, so one
    // run lists the offending widgets of all the states, each with its object name.
    auto walk = [&](const char* state) {
      f.settle();
      for (QWidget* w : f.screen.findChildren<QWidget*>()) {
        if (!w->isVisibleTo(&f.screen))
          continue;
        QStringList texts;
        if (auto* label = qobject_cast<QLabel*>(w))
          texts << label->text();
        if (auto* button = qobject_cast<QAbstractButton*>(w))
          texts << button->text();
        if (auto* field = qobject_cast<QLineEdit*>(w))
          texts << field->placeholderText();
        if (auto* tabs = qobject_cast<QTabBar*>(w))
          for (int i = 0; i < tabs->count(); ++i)
            texts << tabs->tabText(i);
        for (const QString& text : texts) {
          const QString plain = text.trimmed();
          // The whole text is compared after trimming, so a French word that is only part of a
          // longer text does not count as a match.
          if (!plain.isEmpty() && frenchOnly.contains(plain) && !own.contains(plain))
            ADD_FAILURE() << state << ": " << w->objectName().toStdString() << " shows \"" << plain.toStdString()
                          << "\"";
          seen << plain;
        }
      }
    };
    walk("empty");
    // Added only after the first walk, since a recorded project changes what the panel shows in
    // the empty layout.
    ProjectStore::instance().upsert("Chantier Nord", t + "/nord", QDateTime::currentDateTime());
    walk("projects");
    f.loadRawBag();
    walk("raw bag");
    f.model.setExportKind(ExportKind::las);
    walk("LAS");
    // Turns the raw-bag state into that of a single cloud. The sources have to be cleared as well,
    // or the fields left by loadRawBag() would keep the source card in the walk.
    f.model.folder = t + "/c.ply";
    f.model.inputName = "c.ply";
    f.model.stage = Stage::loaded;
    f.model.status = l10n::trf("st_cloud_ready", "c.ply");
    f.model.sources.clear();
    f.model.clouds = {{t + "/c.ply", 123456789, QDateTime::currentDateTime()}};
    walk("cloud");
    // The walk saw the export tiles.
    EXPECT_TRUE(seen.contains(l10n::tr("type_cloud")));
  }
  Loc::instance().setLang("en");
}

// "Update 360 photos" answers on the home screen: a tripod station's
// photos, which come stitched, are said to need nothing.
TEST(HomeScreen, Update360PhotosSaysWhatHappened)
{
  Loc::instance().setLang("en");
  QTemporaryDir tmp;
  const QString scan = tmp.path() + "/scan";
  touch(scan + "/LIDAR_x.bag");
  // The index and the two station pictures are what the button finds in the folder; the two
  // pictures are the "2" in the message expected below. Their content is not a real image, and
  // nothing here has to decode it.
  touch(scan + "/photos360/index.csv", "STATION;0\n");
  touch(scan + "/photos360/station_0_equirect.jpg", "jpeg");
  touch(scan + "/photos360/station_1_equirect.jpg", "jpeg");
  Fixture f;
  // Sets the common state first, whose paths lie under /s/scan; the folder and the source are then
  // pointed at the real files, because this action reads the disk.
  f.loadRawBag();
  f.model.folder = scan;
  f.model.sources = {{"lidarBag", scan + "/LIDAR_x.bag"}};
  f.settle();
  auto* update = child<QPushButton>(&f.screen, "photos360Update");
  ASSERT_TRUE(shown(update));
  QTest::mouseClick(update, Qt::LeftButton);
  QCoreApplication::processEvents();
  SnackBar* bar = SnackBar::current(&f.screen);
  ASSERT_TRUE(bar);
  EXPECT_EQ(bar->text(), "The 2 360 photos of this scan are already stitched: nothing to update.");
}

TEST(HomeScreen, FileListsAndDeletion)
{
  Loc::instance().setLang("en");
  QTemporaryDir tmp;
  const QString t = tmp.path();
  Fixture f;
  f.model.folder = t;
  f.model.inputName = "proj";
  f.model.stage = Stage::loaded;
  // Forty-one clouds, one more than the list shows: the tab's title counts all 41 while the list
  // stops at 40 rows. The number is padded to two digits, so i = 7 gives "c07.ply". Most of these
  // files exist only in the model.
  for (int i = 0; i < 41; ++i)
    f.model.clouds.push_back({QStringLiteral("%1/c%2.ply").arg(t).arg(i, 2, 10, QChar('0')), 1000 + i, {}});
  // The first three entries are replaced to cover the special rows: a path without an extension,
  // whose type reads "?", an E57, and a splat.
  f.model.clouds[0].path = t + "/noext";
  f.model.clouds[1].path = t + "/cloud.e57";
  // This one is written to disk with a splat property (f_dc_0) in its header. Its row gets another
  // icon and another tooltip on the open button than the plain clouds have.
  touch(t + "/cloud_splat/s.ply", "ply\nproperty float f_dc_0\nend_header\n");
  f.model.clouds[2].path = t + "/cloud_splat/s.ply";
  // The mark is kept by path, apart from the list of clouds, so the path here must be exactly the
  // one given to the entry above.
  f.model.newFiles.insert(t + "/cloud.e57");
  ASSERT_TRUE(f.model.isNewFile(t + "/cloud.e57"));
  for (const char* d : {"a.pdf", "b.svg", "c.dxf", "d.dae", "e.txt"})
    f.model.documents.push_back({t + "/" + d, 10, {}});
  f.settle();
  auto* tabs = child<QTabWidget>(&f.screen, "rightTabs");
  EXPECT_EQ(tabs->count(), 5);  // no sixth tab while signed out
  EXPECT_EQ(tabs->tabText(0), l10n::tr("tab_clouds") + " (41)");
  EXPECT_EQ(tabs->tabText(1), l10n::tr("tab_docs") + " (5)");
  auto* clouds = child<FileList>(&f.screen, "cloudList");
  EXPECT_EQ(clouds->rowCount(), 40);
  auto rows = clouds->findChildren<QFrame*>("fileRow");
  ASSERT_EQ(rows.size(), 40);
  auto subtitle = [](QWidget* row) { return row->findChild<QLabel*>("fileSubtitle")->text(); };
  EXPECT_TRUE(subtitle(rows[0]).startsWith("? · ")) << subtitle(rows[0]).toStdString();
  EXPECT_TRUE(subtitle(rows[1]).startsWith("E57 · "));
  EXPECT_EQ(rows[2]->findChild<QLabel*>("fileIcon")->property("iconName").toString(), "cloud_done");
  EXPECT_EQ(rows[2]->findChild<QToolButton*>("openButton")->toolTip(), l10n::tr("splat_view"));
  EXPECT_EQ(rows[3]->findChild<QToolButton*>("openButton")->toolTip(), l10n::tr("visualize"));
  EXPECT_TRUE(rows[1]->findChild<QLabel*>("badgeNew")) << rows[1]->property("path").toString().toStdString() << " " << f.model.isNewFile(t + "/cloud.e57");
  EXPECT_FALSE(rows[3]->findChild<QLabel*>("badgeNew"));
  auto docs = child<FileList>(&f.screen, "docList")->findChildren<QFrame*>("fileRow");
  ASSERT_EQ(docs.size(), 5);
  const char* icons[] = {"picture_as_pdf", "image", "architecture", "view_in_ar", "description"};
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(docs[i]->findChild<QLabel*>("fileIcon")->property("iconName").toString(), icons[i]);
  QUrl opened;
  // Replaces the system's opener, so that clicking a document only records the address and starts
  // no other program.
  f.screen.openUrl = [&](const QUrl& u) { opened = u; };
  QTest::mouseClick(docs[0]->findChild<QToolButton*>("openButton"), Qt::LeftButton);
  EXPECT_EQ(opened, QUrl::fromLocalFile(t + "/a.pdf"));
  // the list scrolls rather than squeezing its rows
  auto* scroll = clouds->findChild<QScrollArea*>();
  // If the rows were squeezed to fit, the content would end up lower than the smallest height its
  // rows ask for. At or above that height, the scroll area does the work.
  EXPECT_GE(scroll->widget()->height(), scroll->widget()->minimumSizeHint().height());
  saveScreenshot(&f.screen, "home_file_lists_en");

  // opening a new cloud clears its mark; an unreadable one says so
  // (a handle without points is released before saying so)
  std::vector<int64_t> closed;
  f.screen.closeCloud = [&](int64_t h) { closed.push_back(h); };
  // Answers with an open handle, 7, but without points. The screen takes this for an unreadable
  // cloud, yet the handle is real and has to go back through closeCloud exactly once, which the
  // list of closed handles checks.
  f.screen.loadCloud = [](const QString&) {
    LoadedCloud empty;
    empty.handle = 7;
    return QtFuture::makeReadyFuture(std::optional<LoadedCloud>(std::move(empty)));
  };
  QTest::mouseClick(rows[1]->findChild<QToolButton*>("openButton"), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return SnackBar::current(&f.screen) != nullptr; }));
  EXPECT_EQ(SnackBar::current(&f.screen)->text(), l10n::tr("cloud_unreadable"));
  EXPECT_EQ(closed, std::vector<int64_t>{7});
  EXPECT_TRUE(waitFor([] { return !topLevel<QDialog>(); }));  // the spinner is gone
  f.settle();
  // The rows are found again after the refresh instead of reusing the earlier pointers. The mark
  // is gone although the cloud could not be read: trying to open it is enough.
  rows = clouds->findChildren<QFrame*>("fileRow");
  EXPECT_FALSE(rows[1]->findChild<QLabel*>("badgeNew"));

  // deletion: cancel, Escape, then confirm
  touch(t + "/gone.ply");
  // Put at the front so that it is the first row, the one whose delete button del() clicks. The
  // file exists on disk, since the test is about whether it survives.
  f.model.clouds.insert(f.model.clouds.begin(), CloudFile::of(t + "/gone.ply"));
  f.settle();
  // Looks the row up on each call and returns the confirmation it opened, or null. Three rounds
  // follow: the cancel button, a rejected dialog and the confirm button. Only the last may remove
  // the file.
  auto del = [&] {
    QTest::mouseClick(clouds->findChildren<QFrame*>("fileRow")[0]->findChild<QToolButton*>("deleteButton"),
                      Qt::LeftButton);
    return topLevel<ConfirmDialog>();
  };
  auto* dialog = del();
  ASSERT_TRUE(dialog);
  EXPECT_EQ(dialog->body(), l10n::trf("delete_confirm", "gone.ply"));
  saveScreenshot(dialog, "delete_dialog_en");
  QTest::mouseClick(dialog->cancelButton(), Qt::LeftButton);
  EXPECT_TRUE(QFileInfo::exists(t + "/gone.ply"));
  dialog = del();
  ASSERT_TRUE(dialog);
  dialog->reject();  // Escape or the window's close
  EXPECT_TRUE(QFileInfo::exists(t + "/gone.ply"));
  dialog = del();
  ASSERT_TRUE(dialog);
  QTest::mouseClick(dialog->confirmButton(), Qt::LeftButton);
  EXPECT_FALSE(QFileInfo::exists(t + "/gone.ply"));
}

// The fourth tab holds the 360-camera card on the open folder: made when
// the tab is first chosen, told of a new folder, searching again when the
// tab is chosen again.
TEST(HomeScreen, Camera360Tab)
{
  Loc::instance().setLang("en");
  QTemporaryDir tmp;
  const QString a = tmp.filePath("a"), b = tmp.filePath("b");
  // The video lies in the "video360" folder of the scan, where the card searches; folder b gets
  // none, so the two searches give different counts.
  touch(a + "/video360/VID_1.dido");
  QDir().mkpath(b);
  Fixture f;
  // The model's folder may hold the path of a file. The card must then work on the folder around
  // it, which is why it is expected to report a and not the bag.
  f.model.folder = a + "/LIDAR_scan.bag";
  f.model.stage = Stage::loaded;
  f.settle();
  auto* tabs = child<QTabWidget>(&f.screen, "rightTabs");
  auto* holder = child<QScrollArea>(&f.screen, "cam360Tab");
  ASSERT_TRUE(holder);
  EXPECT_EQ(tabs->indexOf(holder), 3);
  EXPECT_EQ(tabs->tabText(3), l10n::tr("tab_cam360"));
  EXPECT_FALSE(f.screen.findChild<Dido360Card*>());
  // Clicks the middle of the tab in the real tab bar, as a user would, and does not set the index
  // from code.
  auto choose = [&](int index) {
    QTest::mouseClick(tabs->tabBar(), Qt::LeftButton, {}, tabs->tabBar()->tabRect(index).center());
  };
  choose(3);
  auto* card = qobject_cast<Dido360Card*>(holder->widget());
  ASSERT_TRUE(card);
  EXPECT_EQ(card->folder(), a);
  ASSERT_TRUE(waitFor([&] { return !card->scanning() && card->videos().size() == 1; }, 20000));
  f.settle();
  saveScreenshot(&f.screen, "home_cam360_tab");
  // Changing the project while the tab is open gives the card the new folder but starts no search:
  // it still lists the one video found in a.
  f.model.folder = b;
  f.settle();
  EXPECT_EQ(card->folder(), b);
  EXPECT_EQ(card->videos().size(), 1u);
  // Leaving the tab and coming back is what starts the search again. The card is the same object
  // as before, and its list becomes empty because b has no video.
  choose(0);
  choose(3);
  EXPECT_EQ(holder->widget(), card);
  ASSERT_TRUE(waitFor([&] { return !card->scanning() && card->videos().empty(); }, 20000));
}

TEST(HomeScreen, PhoneCardFromTheReceiver)
{
  Loc::instance().setLang("en");
  QTemporaryDir home;
  // Set before the receiver starts, so that it looks for its inbox under this temporary home and
  // not in the user's own downloads. The variable stays changed for the rest of the process.
  qputenv("HOME", home.path().toUtf8());
  // Ten sessions from earlier runs, the newest last written.
  const QString inbox = home.filePath("Downloads/Varnou");
  for (int i = 0; i < 10; ++i) {
    // Sizes grow with the number so that a row can be recognised by its size: s9.json has 1024 * 9
    // + 5 = 9221 bytes, which shows as "9 Ko".
    touch(QStringLiteral("%1/s%2.json").arg(inbox).arg(i), QByteArray(1024 * i + 5, 'x'));
    QFile f(QStringLiteral("%1/s%2.json").arg(inbox).arg(i));
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    // The files are written within moments of each other, so their times are set by hand, one
    // second apart. That makes s9 the newest without doubt, and so the first one listed.
    f.setFileTime(QDateTime::fromSecsSinceEpoch(1700000000 + i), QFileDevice::FileModificationTime);
  }
  PhoneReceiver& rx = PhoneReceiver::instance();
  rx.start();  // the port may be taken here: the card then says so
  Fixture f;
  f.model.folder = home.path();
  f.model.inputName = "proj";
  f.model.stage = Stage::loaded;
  f.settle();
  auto* status = child<QLabel>(&f.screen, "phoneStatus");
  // Whether the port is free depends on the machine, so either text is accepted as long as it
  // agrees with the receiver's own state. The sessions already on disk must be listed in both
  // cases.
  EXPECT_EQ(status->text(), rx.error() ? l10n::trf("phone_rx_error", *rx.error()) : l10n::tr("phone_waiting"));
  auto* items = child<QWidget>(&f.screen, "phoneItems");
  ASSERT_TRUE(items);
  QStringList texts;
  // Labels without text, such as icons, are left out, so the list reads in order: the count of
  // sessions, then the name and the size of the newest.
  for (QLabel* l : items->findChildren<QLabel*>())
    if (!l->text().isEmpty())
      texts << l->text();
  ASSERT_GE(texts.size(), 3);
  EXPECT_EQ(texts[0], l10n::trf("phone_sessions", 10));
  EXPECT_EQ(texts[1], "s9.json");
  EXPECT_EQ(texts[2], "9 Ko");
  int reveals = 0;
  // Each matching tooltip adds one. All ten sessions are counted in the heading, but only eight
  // get a row with a reveal button.
  for (QToolButton* b : items->findChildren<QToolButton*>())
    reveals += b->toolTip() == l10n::tr("reveal");
  EXPECT_EQ(reveals, 8) << "the eight newest only";
}

TEST(HomeScreen, ProjectsPanelSearchAndRemoval)
{
  Loc::instance().setLang("en");
  QTemporaryDir tmp;
  const QString t = tmp.path();
  Fixture f;
  auto* none = child<QLabel>(&f.screen, "projectsNone");
  EXPECT_EQ(none->text(), l10n::tr("no_projects"));
  EXPECT_FALSE(shown(f.screen.projectsPanel()->searchField()));
  touch(t + "/maison-2024/keep.ply");
  // Only maison-2024 exists on disk; the folder "e" is never created, which the later steps use.
  // The dates put Élodie first and Chantier second.
  ProjectStore::instance().upsert("Élodie", t + "/e", QDateTime::currentDateTime());
  ProjectStore::instance().upsert("Chantier", t + "/maison-2024", QDateTime::currentDateTime().addDays(-1));
  f.settle();
  saveScreenshot(&f.screen, "home_empty_projects_en");
  struct Case {
    const char* search;
    QStringList names;
  } cases[] = {{"elodie", {"e"}}, {"Maison", {"maison-2024"}}, {"  ", {"e", "maison-2024"}}, {"zzz", {}}};
  auto* search = f.screen.projectsPanel()->searchField();
  for (const Case& c : cases) {
    search->setText(c.search);
    // Read straight after setText(), without settle(): the panel filters as the text changes and
    // does not wait for a refresh of the screen.
    QStringList listed;
    for (const QString& p : f.screen.projectsPanel()->listedPaths())
      listed << lastComponent(p);
    EXPECT_EQ(listed, c.names) << c.search;
  }
  EXPECT_EQ(none->text(), l10n::tr("project_search_none"));
  search->clear();
  f.settle();
  // the card's date and the Open button
  auto cards = f.screen.projectsPanel()->findChildren<QFrame*>("projectCard");
  ASSERT_EQ(cards.size(), 2);
  EXPECT_TRUE(cards[1]->findChild<QLabel*>("projectDate")->text().startsWith(l10n::tr("opened_on") + " "));
  QTest::mouseClick(cards[1]->findChild<QPushButton*>("openProject"), Qt::LeftButton);
  f.settle();
  ASSERT_TRUE(f.model.folder);
  EXPECT_EQ(*f.model.folder, t + "/maison-2024");
  EXPECT_EQ(ProjectStore::instance().projects().front().path, t + "/maison-2024");
  // a project whose folder went away still opens, into the error status
  f.model.clearInput();
  f.settle();
  // Opening maison-2024 moved it to the top, so the second card is now Élodie, whose folder does
  // not exist. Opening that one in turn puts maison-2024 back in second place, where the removal
  // below finds it.
  cards = f.screen.projectsPanel()->findChildren<QFrame*>("projectCard");
  QTest::mouseClick(cards[1]->findChild<QPushButton*>("openProject"), Qt::LeftButton);
  EXPECT_EQ(*f.model.folder, t + "/e");
  f.model.clearInput();
  f.settle();
  // removal keeps the files
  cards = f.screen.projectsPanel()->findChildren<QFrame*>("projectCard");
  QTest::mouseClick(cards[1]->findChild<QToolButton*>("removeProject"), Qt::LeftButton);
  auto* dialog = topLevel<ConfirmDialog>();
  ASSERT_TRUE(dialog);
  QTest::mouseClick(dialog->confirmButton(), Qt::LeftButton);
  f.settle();
  // Only the record is dropped. The folder is then checked for any content and not for keep.ply at
  // its first place, since opening the project may have moved that file.
  EXPECT_FALSE(ProjectStore::instance().byPath(t + "/maison-2024"));
  // (opening the project filed the cloud into its folders)
  EXPECT_FALSE(QDir(t + "/maison-2024").entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
}

TEST(HomeScreen, SearchNormalisation)
{
  EXPECT_EQ(normaliseForSearch("àâäáãéèêëíìîïóòôöõúùûüçñ"), "aaaaaeeeeiiiiooooouuuucn");
  // A capital with an accent needs both steps: it is lower-cased to "é" and then loses its accent.
  EXPECT_EQ(normaliseForSearch("ÉLODIE"), "elodie");
  EXPECT_EQ(normaliseForSearch("Ÿ"), "ÿ");  // outside the list: only lower-cased
}

TEST(HomeScreen, DatasetHooks)
{
  // How the given extraction ends, and what the caller should get: true only when the stage is
  // done, false on the error stage, and the exception itself when the extraction throws.
  struct Case {
    const char* name;
    Stage end;
    bool throws;
    bool answer;
  } cases[] = {{"done", Stage::done, false, true}, {"error", Stage::error, false, false}, {"throws", Stage::error, true, false}};
  for (const Case& c : cases) {
    AppModel model;
    // The choices are mixed on purpose and differ from those the run needs, COLMAP and high
    // quality being off and several other formats on. A choice that was not put back afterwards
    // would therefore show.
    model.exportXyz = true, model.exportPly = false, model.exportE57 = true, model.exportSplat = true;
    model.exportLas = true, model.exportColmap = false, model.colmapHQ = false;
    bool sawHq = false;
    QFuture<bool> answer = runHqDatasetExtract(model, [&]() -> QFuture<void> {
      // Taken inside the extraction, the only moment at which the temporary choices can be seen;
      // by the time the answer is ready they have been replaced by the user's own.
      sawHq = model.exportColmap && model.colmapHQ && !model.exportPly && !model.exportXyz && !model.exportLas;
      model.stage = c.end;
      if (c.throws)
        return QtConcurrent::run([] { throw std::runtime_error("engine gone"); });
      return QtConcurrent::run([] {});
    });
    ASSERT_TRUE(waitFor([&] { return answer.isFinished(); })) << c.name;
    EXPECT_TRUE(sawHq) << c.name;
    EXPECT_TRUE(model.exportXyz && !model.exportPly && model.exportE57 && model.exportSplat && model.exportLas &&
                !model.exportColmap && !model.colmapHQ)
        << c.name;
    // Waiting on a future that holds an exception throws it again here, which shows that the
    // failure was passed on and not turned into a plain false.
    if (c.throws)
      EXPECT_ANY_THROW(answer.waitForFinished()) << c.name;
    else
      EXPECT_EQ(answer.result(), c.answer) << c.name;
  }
  Fixture f;
  // The hook is a function that can be unset, so its presence is checked before it is called. It
  // answers from the screen's model: with no source there, the dataset is not available.
  ASSERT_TRUE(hqDatasetAvailable);
  EXPECT_FALSE(hqDatasetAvailable());
  // Index 1 is the LiDAR bag, which makes the dataset available. Index 5 lies beyond the two
  // sources and must give false without reading past the end of the list.
  f.model.sources = {{"filteredAmap", "/a.amap"}, {"lidarBag", "/b.bag"}};
  f.model.selectedSource = 1;
  EXPECT_TRUE(hqDatasetAvailable());
  f.model.selectedSource = 5;
  EXPECT_FALSE(hqDatasetAvailable());
}

TEST(HomeScreen, TourGroupBlinking)
{
  Loc::instance().setLang("en");
  QTemporaryDir tmp;
  const QString t = tmp.path();
  touch(t + "/Visite virtuelle/index.html");
  touch(t + "/Visite virtuelle/nodes.json");
  QDir().mkpath(t + "/Station1");
  Fixture f;
  f.model.folder = t;
  f.model.inputName = "fixed";
  f.model.hasFixedStations = true;
  f.model.stage = Stage::done;
  f.model.outputDir = t;
  // This flag is what makes the group blink. The tests set it by hand, and any of the three
  // buttons clears it.
  f.model.tourFresh = true;
  f.settle();
  ASSERT_TRUE(shown(child<QWidget>(&f.screen, "tourGroup")));
  auto blinkers = f.screen.findChildren<Clignote*>();
  ASSERT_EQ(blinkers.size(), 3);
  for (Clignote* c : blinkers)
    EXPECT_TRUE(c->active() && c->animating());
  EXPECT_TRUE(shown(child<QPushButton>(&f.screen, "openTour")));
  saveScreenshot(&f.screen, "home_fixed_station_en");
  // opening the tour from the status card leaves them blinking
  QTest::mouseClick(child<QPushButton>(&f.screen, "openTour"), Qt::LeftButton);
  EXPECT_TRUE(f.model.tourFresh);
  // The status card titles the tour with the folder's own name, while the tour button further down
  // uses the input's name, "fixed". Both open the same folder.
  EXPECT_EQ(f.tours, QStringList{t + "/Visite virtuelle|" + QFileInfo(t).fileName()});
  // each of the three stops all of them; the seam tool counts as installed,
  // so that its run starts (and then fails without a catalogue)
  const QString seamTool = LocalTrain::toolsDir() + "/raccords/bin/python3";
  QDir().mkpath(QFileInfo(seamTool).absolutePath());
  QFile seamFile(seamTool);
  ASSERT_TRUE(seamFile.open(QIODevice::WriteOnly));
  // A file of kMinExeBytes bytes together with the stamp below is enough here for the tool to
  // count as present; its content cannot run.
  seamFile.write(QByteArray(LocalTrain::kMinExeBytes, 'x'));
  seamFile.close();
  LocalTrain::stamp("raccords", {{"archive", "https://quarlis.example/raccords.tar"}, {"exe", "raccords/bin/python3"}});
  for (const char* button : {"tourButton", "maquetteButton", "seamsButton"}) {
    // Set again on each turn, because the button of the turn before cleared it. Without this, the
    // second and third buttons would pass without doing anything.
    f.model.tourFresh = true;
    f.settle();
    QTest::mouseClick(child<QPushButton>(&f.screen, button), Qt::LeftButton);
    f.settle();
    EXPECT_FALSE(f.model.tourFresh) << button;
    if (std::string(button) == "tourButton") {
      EXPECT_EQ(f.tours.last(), t + "/Visite virtuelle|fixed");
    }
    for (Clignote* c : blinkers)
      EXPECT_FALSE(c->active() || c->animating()) << button;
  }
  // the status card is hidden while loaded or decoding a fixed-station folder
  f.model.stage = Stage::loaded;
  f.settle();
  EXPECT_FALSE(shown(child<QWidget>(&f.screen, "statusCard")));
  EXPECT_TRUE(shown(child<QWidget>(&f.screen, "analysis")));
}


// The building-model actions of the tour group: a failure shows its
// translated text and frees the button; the web export asks where, and
// nothing happens when the question is cancelled.
TEST(HomeScreen, DollhouseAndWebExportActions)
{
  Loc::instance().setLang("en");
  QTemporaryDir tmp;
  const QString t = tmp.path();
  // A tour but no folder of point clouds: enough for the group to show its buttons, while both
  // actions fail for lack of a cloud.
  touch(t + "/Visite virtuelle/index.html");
  Fixture f;
  f.model.folder = t;
  f.model.inputName = "Atelier (2)";
  f.model.stage = Stage::done;
  f.model.outputDir = t;
  f.settle();
  auto* dollhouse = child<QPushButton>(&f.screen, "maquetteButton");
  ASSERT_TRUE(shown(dollhouse));
  QTest::mouseClick(dollhouse, Qt::LeftButton);
  const QString noCloud = "No point cloud in \u201cPoint clouds\u201d to build the dollhouse.";
  // Waits for this exact text and not just for a bar, because the action may first show another
  // message while it works.
  ASSERT_TRUE(waitFor([&] { return SnackBar::current(&f.screen) && SnackBar::current(&f.screen)->text() == noCloud; }));
  EXPECT_TRUE(waitFor([&] { return !f.screen.dollhouseBusy() && dollhouse->isEnabled(); }));

  QStringList asked;
  QString answer;
  // The hook reads the answer at the moment of the click. It is empty at first, which stands for a
  // cancelled choice, and is given a folder later without setting the hook again.
  f.screen.pickExportFolder = [&](QWidget*, const QString& title) {
    asked << title;
    return answer;
  };
  auto* web = child<QToolButton>(&f.screen, "webExportButton");
  QTest::mouseClick(web, Qt::LeftButton);
  EXPECT_EQ(asked, QStringList{"Where to save the web export?"});
  // Checked directly after the click: a cancelled question must not make the export busy even for
  // a moment.
  EXPECT_FALSE(f.screen.webExportBusy());
  answer = t;
  QTest::mouseClick(web, Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return SnackBar::current(&f.screen) && SnackBar::current(&f.screen)->text() == noCloud; }));
  EXPECT_TRUE(waitFor([&] { return !f.screen.webExportBusy() && web->isEnabled(); }));
  EXPECT_FALSE(QFileInfo::exists(t + "/Atelier_2__web.zip"));
}

// The web export through the building model: the button gives way to a
// spinner while it runs, the done text carries the archive's path, which is
// then shown in the file manager; without a folder name the archive is
// "visite_web.zip". The model is current and meshless, so nothing is built.
TEST(HomeScreen, WebExportDoneWithItsPath)
{
  Loc::instance().setLang("en");
  QTemporaryDir tmp;
  const QString t = tmp.path() + "/projet";
  const QString tour = t + "/Visite virtuelle";
  touch(t + "/Point clouds/scan.ply", "ply");
  touch(tour + "/index.html", "<!DOCTYPE html>");
  touch(tour + "/nodes.json", R"({"nodes":[]})");
  // The cloud and the tour's nodes are dated a minute back, before meta.json is written. The model
  // is then newer than both of its inputs and counts as current; with times too close together it
  // might be built again.
  for (const QString& old : {t + "/Point clouds/scan.ply", tour + "/nodes.json"}) {
    QFile f(old);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    f.setFileTime(QDateTime::currentDateTime().addSecs(-60), QFileDevice::FileModificationTime);
  }
  touch(tour + "/maquette/meta.json", R"({"planes":[],"maillage":false})");
  const QString target = tmp.path() + "/sortie";
  QDir().mkpath(target);

  Fixture f;
  f.model.folder = t;
  // No input name, which is the case that leads to the plain archive name "visite_web.zip".
  f.model.inputName.reset();
  f.model.stage = Stage::done;
  f.model.outputDir = t;
  f.settle();
  QStringList revealed;
  f.screen.pickExportFolder = [&](QWidget*, const QString&) { return target; };
  f.screen.reveal = [&](const QString& path) { revealed << path; };
  auto* web = child<QToolButton>(&f.screen, "webExportButton");
  auto* spinner = child<QWidget>(&f.screen, "webExportSpinner");
  ASSERT_TRUE(shown(web));
  EXPECT_FALSE(shown(spinner));
  EXPECT_EQ(web->toolTip(), "Export for the web — Virtual tour + 3D dollhouse in a .zip, to upload to any web host");

  QTest::mouseClick(web, Qt::LeftButton);
  // The busy state is set before the click returns. A second click therefore finds the button
  // disabled, and the single path in the revealed list at the end confirms that only one export
  // ran.
  EXPECT_TRUE(f.screen.webExportBusy());
  EXPECT_FALSE(web->isEnabled());
  EXPECT_TRUE(shown(spinner));
  EXPECT_EQ(SnackBar::current(&f.screen)->text(),
            "Preparing the web export… (the 3D mesh is finished first if it is still running)");
  saveScreenshot(&f.screen, "home_web_export_running_en");
  QTest::mouseClick(web, Qt::LeftButton);  // disabled: no second export

  const QString archive = target + "/visite_web.zip";
  // The export works in the background, hence the long limit. Once it is no longer busy, the
  // message, the reveal and the button are checked without further waiting, so all of them must be
  // in place by then.
  ASSERT_TRUE(waitFor([&] { return !f.screen.webExportBusy(); }, 60000));
  EXPECT_EQ(SnackBar::current(&f.screen)->text(), "Web export ready: " + archive);
  EXPECT_EQ(revealed, QStringList{archive});
  EXPECT_TRUE(QFileInfo(archive).size() > 0);
  EXPECT_TRUE(web->isEnabled());
  EXPECT_FALSE(shown(spinner));
}

// Every listed state in each language (German has the longest texts), for the eye.
// The account badge stands after the engine chip, the account button after
// the scanner buttons and before the about button; both follow the account.
TEST(HomeScreen, TopBarAccountViews)
{
  Loc::instance().setLang("en");
  Fixture f;
  auto* bar = child<QWidget>(&f.screen, "topBar");
  auto* row = qobject_cast<QHBoxLayout*>(bar->layout());
  ASSERT_TRUE(row);
  // Gives the position of a widget in the top bar's layout, or -1 if it is absent. Spacers and
  // nested layouts have no widget and are passed over, but they keep their index, so "+ 1" means
  // directly next to it with no gap between.
  auto at = [row](const char* name) {
    for (int i = 0; i < row->count(); ++i)
      if (QWidget* w = row->itemAt(i)->widget(); w && w->objectName() == QLatin1String(name))
        return i;
    return -1;
  };
  EXPECT_EQ(at("accountBadge"), at("engineChip") + 1);
  EXPECT_EQ(at("accountButton"), at("setupButton") + 1);
  EXPECT_EQ(at("aboutButton"), at("accountButton") + 1);
  auto* badge = child<CloudAccountBadge>(&f.screen, "accountBadge");
  auto* button = child<CloudAccountButton>(&f.screen, "accountButton");

  // Puts an account in place without a sign-in. The views are checked before any settle(), as they
  // follow the account by themselves and not through the screen's refresh.
  DidazEvidi::_setAccount("ana.long.address@example.org", 42);
  EXPECT_TRUE(shown(badge));
  EXPECT_TRUE(button->filled());
  f.settle();
  saveScreenshot(&f.screen, "home_account_badge_en");
  DidazEvidi::logout();
  // Signing out may take effect later, so the account is waited for first; once it is gone, the
  // views must already agree.
  ASSERT_TRUE(waitFor([] { return !DidazEvidi::account(); }));
  EXPECT_FALSE(shown(badge));
  EXPECT_FALSE(button->filled());
}

TEST(HomeScreen, ScreenshotsInLanguages)
{
  QTemporaryDir tmp;
  const QString t = tmp.path();
  touch(t + "/fixed/Visite virtuelle/index.html");
  for (const char* lang : {"en", "fr", "de"}) {
    Loc::instance().setLang(lang);
    const QString l = QString::fromLatin1(lang);
    // Built after the language is set, and once for each language, so that texts made when the
    // screen is constructed are in the right one.
    Fixture f;
    saveScreenshot(&f.screen, "shot_empty_" + l);
    ProjectStore::instance().upsert("Élodie — maison", t + "/maison-2024", QDateTime::currentDateTime());
    ProjectStore::instance().upsert("Chantier Nord", t + "/nord", QDateTime::currentDateTime().addDays(-4));
    f.settle();
    saveScreenshot(&f.screen, "shot_empty_projects_" + l);
    f.model.folder = t + "/c.ply";
    f.model.inputName = "c.ply";
    f.model.stage = Stage::loaded;
    f.model.status = l10n::trf("st_cloud_ready", "c.ply");
    f.model.clouds = {{t + "/c.ply", 123456789, QDateTime::currentDateTime()}};
    f.settle();
    saveScreenshot(&f.screen, "shot_single_cloud_" + l);
    // The same screen goes on from the single cloud to a scan with fixed stations. The cloud list
    // is emptied below, as the previous state would otherwise remain in the picture.
    f.model.folder = t + "/fixed";
    f.model.inputName = "fixed";
    f.model.hasFixedStations = true;
    f.model.stage = Stage::done;
    f.model.outputDir = t + "/fixed";
    f.model.mapSample = std::vector<double>{45.0, 5.0, 200.0};
    f.model.status = l10n::tr("st_rawbag");
    f.model.clouds.clear();
    f.settle();
    saveScreenshot(&f.screen, "shot_fixed_station_" + l);
    // Only opened for its picture and then rejected, so nothing is deleted; the file named here
    // was never created.
    f.screen.confirmDeleteFile(t + "/c.ply", "c.ply");
    if (auto* d = topLevel<ConfirmDialog>()) {
      saveScreenshot(d, "shot_delete_dialog_" + l);
      d->reject();
    }
    auto* name = ProjectNameDialog::ask(&f.screen, t + "/nouveau-scan", nullptr);
    saveScreenshot(name, "shot_project_name_" + l);
    name->reject();
    auto* multi = MultiProjectDialog::ask(&f.screen, {t + "/s1", t + "/s2", t + "/s3"}, t + "/Documents", nullptr,
                                          nullptr);
    saveScreenshot(multi, "shot_multi_scan_" + l);
    multi->reject();
  }
  Loc::instance().setLang("en");
}

// A splat PLY whose first 4 KiB name no splat property opens in the cloud
// viewer through the real engine; its opacities then load from the file and
// the viewer offers "Splat 3D". A plain cloud gets no such button.
TEST(HomeScreen, SplatPlyInTheCloudViewerOffersSplat3d)
{
  using quarlis::testing::SplatPlyLayout;
  Loc::instance().setLang("en");
  QTemporaryDir tmp;
  const QString splat = tmp.filePath("scene.ply"), plain = tmp.filePath("plain.ply");
  SplatPlyLayout layout;
  // A comment of 5000 bytes pushes the property names beyond the first 4096 bytes of the header. A
  // check that reads only that much does not see a splat, which sends the file to the cloud
  // viewer.
  layout.headerComment = 5000;
  quarlis::testing::writeSplatPly(splat.toStdString(), quarlis::testing::floorScene(300), layout);
  QFile f(plain);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  QByteArray text = "ply\nformat ascii 1.0\nelement vertex 300\nproperty float x\nproperty float y\nproperty float z\nend_header\n";
  // Each coordinate is a remainder, so i = 20 gives "3 7 6". As 17, 13 and 7 share no factor and
  // 300 is less than their product, 1547, no two points are the same.
  for (int i = 0; i < 300; ++i)
    text += QByteArray::number(i % 17) + ' ' + QByteArray::number(i % 13) + ' ' + QByteArray::number(i % 7) + '\n';
  f.write(text);
  f.close();

  Fixture fx;
  struct Case {
    QString path;
    bool splat3d;
  } cases[] = {{splat, true}, {plain, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.toStdString());
    fx.screen.visualize(c.path, QFileInfo(c.path).fileName());
    ViewerScreen* viewer = nullptr;
    // The viewer appears only once the file has been read in the background. The condition also
    // stores the pointer it finds, so the steps below use the very viewer that ended the wait.
    ASSERT_TRUE(waitFor([&] { return (viewer = topLevel<ViewerScreen>()) != nullptr; }, 20000));
    auto* button = viewer->findChild<QToolButton*>("splat3dBtn");
    ASSERT_TRUE(button);
    if (c.splat3d) {
      ASSERT_TRUE(waitFor([&] { return button->isVisibleTo(viewer); }, 10000));
      ASSERT_TRUE(viewer->cloudData()->opacity);
      const auto want = quarlis::app::parseSplatOpacity(c.path);
      ASSERT_TRUE(want);
      // The viewer's values are compared one by one with those parsed directly from the file, so a
      // wrong order or count fails as well as a wrong value.
      EXPECT_EQ(std::vector<float>(viewer->cloudData()->opacity->begin(), viewer->cloudData()->opacity->end()), *want);
      saveScreenshot(viewer, "viewer_splat_opacity");
    } else {
      // That something does not appear cannot be waited for, so the test allows a fixed delay
      // before looking.
      QTest::qWait(300);  // the opacity worker has had its chance
      EXPECT_FALSE(button->isVisibleTo(viewer));
      EXPECT_FALSE(viewer->cloudData()->opacity);
    }
    // Closing is not enough: the viewer has to be gone before the next case, or the search for a
    // top-level viewer could return this one.
    viewer->close();
    delete viewer;
  }
}


}  // namespace
}  // namespace quarlis::app
