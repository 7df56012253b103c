// The datasets tab against the fake service: signed in and out, the GPU
// worker's three states, zip exports (read back with Python's zipfile), the
// folder reveal and the twice-asked deletion, which never follows a link.
#include "app/cloud/cloud_datasets_tab.h"

#include "app/cloud/cloud_send_dialog.h"
#include "app/cloud/cloud_splat.h"
#include "app/core/loc.h"
#include "app/widgets/dialogs.h"
#include "app/widgets/messages.h"
#include "testing/fakecloud/fake_cloud.h"
#include "testing/qt/widget_test.h"
#include "testing/zip_files.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace quarlis::app {
namespace {

using l10n::tr;
using l10n::trf;
using quarlis::testing::awaitFuture;
using quarlis::testing::FakeCloud;
using quarlis::testing::saveScreenshot;
using quarlis::testing::topLevel;
using quarlis::testing::waitFor;
using quarlis::testing::writeSized;
using quarlis::testing::zipNames;

// One service is shared by the tests, so its scripts and account outlive a test; SetUp() puts both
// back to a known state.
FakeCloud& fake() { return quarlis::testing::sharedFakeCloud(); }

// Builds a project with two datasets and one folder that isn't a dataset, and records what the tab
// reveals and shares instead of showing it. A test calls signIn() first and then make(), so that
// the tab is built with the session already settled.
class DatasetsTabTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    // The program's own palette, so that screenshots show what users see.
    quarlis::testing::useDarkTheme();
    fake().clearScripts();
    fake().account = FakeCloud::Account{};
    Loc::instance().setLang(QStringLiteral("en"));
    ASSERT_TRUE(tmp.isValid());
    project = tmp.filePath("Projet");
    a = project + "/Gaussian/salle_colmap";
    b = project + "/EXPORT_quarlis/SPLAT_cour";
    // The two files of the first dataset add up to 1,100,000 bytes and the one of the second to
    // 2,000,000, which its row shows as "2 Mo".
    writeSized(a + "/images/a.jpg", 700'000);
    writeSized(a + "/sparse/0/cameras.bin", 400'000);
    writeSized(b + "/images/b.png", 2'000'000);
    writeSized(project + "/notes/readme.txt", 3'000'000);  // not a dataset
    window.resize(560, 420);
  }
  void TearDown() override
  {
    // A test that stops at a failed ASSERT can leave its dialog open; it would then be found by
    // topLevel() in the next test.
    for (QWidget* w : QApplication::topLevelWidgets())
      if (qobject_cast<QDialog*>(w))
        delete w;
    // The tab's callbacks write into `revealed` and `shared`, which are destroyed before `window`.
    // Deleting the tab here ends them in time, and also takes it out of its parent, so the window
    // doesn't delete it again. The pointer is still null if make() was never reached.
    delete tab;
  }
  // The session is held behind DidazEvidi's static functions and not by the tab, so each test sets
  // it explicitly. Both steps are awaited, so no answer is pending when the tab is built.
  void signIn(bool in)
  {
    if (in)
      awaitFuture(DidazEvidi::setToken(fake().account.token));
    else
      awaitFuture(DidazEvidi::logout());
    awaitFuture(DidazEvidi::refreshUnlocked());
  }
  void make()
  {
    tab = new DatasetsTab(project, &window);
    tab->resize(window.size());
    tab->reveal = [this](const QString& p) { revealed << p; };
    tab->share = [this](const QString& p) { shared << p; };
    window.show();
    // isVisible() on a child is true only once its window is shown, and the tests rely on it for
    // the worker's state.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  }
  // Searches afresh at each call, by the row's "path" property, so a redraw between two calls
  // leaves no stale pointer. Null when the dataset has no row.
  QWidget* row(const QString& path)
  {
    for (QWidget* r : tab->findChildren<QWidget*>("datasetRow"))
      if (r->property("path").toString() == path)
        return r;
    return nullptr;
  }
  // Null both for a missing row and for a row without that button. A test for an absent button
  // therefore needs another check that the row is there.
  QToolButton* button(const QString& path, const char* name)
  {
    QWidget* r = row(path);
    return r ? r->findChild<QToolButton*>(QLatin1String(name)) : nullptr;
  }
  QString workerText() const { return tab->findChild<QLabel*>("workerText")->text(); }

  QTemporaryDir tmp;
  QString project, a, b;
  QWidget window;
  DatasetsTab* tab = nullptr;
  QStringList revealed, shared;
};

TEST_F(DatasetsTabTest, SignedOutListsWithoutCloudOrWorker)
{
  signIn(false);
  make();
  // Leaves time for a late answer or redraw, since the next check is that something does not
  // appear.
  QTest::qWait(50);
  EXPECT_FALSE(tab->findChild<QWidget*>("workerState")->isVisible());
  ASSERT_EQ(tab->findChildren<QWidget*>("datasetRow").size(), 2);
  for (const QString& p : {a, b}) {
    EXPECT_FALSE(button(p, "sendCloud"));
    EXPECT_TRUE(button(p, "exportZip"));
    EXPECT_TRUE(button(p, "openFolder"));
    EXPECT_TRUE(button(p, "deleteDataset"));
  }
  EXPECT_EQ(button(a, "exportZip")->toolTip(), tr("ds_export_zip"));
  const QString info = row(b)->findChild<QLabel*>("datasetInfo")->text();
  EXPECT_TRUE(info.startsWith("2 Mo · ")) << info.toStdString();
  QTest::mouseClick(button(a, "openFolder"), Qt::LeftButton);
  EXPECT_EQ(revealed, QStringList{a});
  saveScreenshot(tab, "datasets_tab_signed_out_en");

  // No project: the empty line.
  tab->setProjectPath(std::nullopt);
  // Checked without going back to the event loop: the old rows must have left the tab inside
  // setProjectPath(), because rows merely marked for later deletion would still be found here.
  EXPECT_TRUE(tab->findChildren<QWidget*>("datasetRow").isEmpty());
  EXPECT_EQ(tab->findChild<QLabel*>("dsNone")->text(), tr("ds_none"));
}

TEST_F(DatasetsTabTest, SignedInShowsTheWorkerAndSends)
{
  signIn(false);
  awaitFuture(DidazEvidi::refreshHealth());  // no session: unknown
  signIn(true);
  FakeCloud::Reply slow = FakeCloud::json({{"ok", true}, {"online", true}});
  // The delay keeps the answer back long enough for the unknown state to be seen first; an
  // immediate reply could turn the text to online before the check.
  slow.delayMs = 400;
  fake().script("health", slow);
  make();
  // Nothing is clicked before the online text is awaited, so the worker's state has to be asked
  // for without the refresh button. That is why the reply is scripted before make().
  ASSERT_TRUE(waitFor([&] { return tab->findChild<QWidget*>("workerState")->isVisible(); }));
  EXPECT_EQ(workerText(), tr("worker_unknown"));
  ASSERT_TRUE(waitFor([&] { return workerText() == tr("worker_online"); }));
  EXPECT_EQ(tab->findChild<QWidget*>("workerState")->toolTip(), tr("worker_online"));
  fake().script("health", FakeCloud::json({{"ok", true}, {"online", false}}));
  QTest::mouseClick(tab->refreshButton(), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return workerText() == tr("worker_offline"); }));
  saveScreenshot(tab, "datasets_tab_en");
  for (const char* lang : {"fr", "de"}) {
    Loc::instance().setLang(QString::fromLatin1(lang));
    tab->refresh();
    saveScreenshot(tab, QStringLiteral("datasets_tab_%1").arg(QLatin1String(lang)));
  }
  Loc::instance().setLang(QStringLiteral("en"));
  tab->refresh();

  // The cloud button opens the send dialog on that dataset.
  ASSERT_TRUE(button(b, "sendCloud"));
  EXPECT_EQ(button(b, "sendCloud")->toolTip(), tr("cloud_btn"));
  QTest::mouseClick(button(b, "sendCloud"), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return window.findChild<CloudDialog*>() != nullptr; }));
  // The dialog must open with the clicked dataset chosen, here the second one, and not simply the
  // first of the list.
  EXPECT_EQ(window.findChild<CloudDialog*>()->selected(), b);
  delete window.findChild<CloudDialog*>();
}

TEST_F(DatasetsTabTest, TwoZipExportsAtOnce)
{
  signIn(false);
  make();
  QTest::mouseClick(button(a, "exportZip"), Qt::LeftButton);
  QTest::mouseClick(button(b, "exportZip"), Qt::LeftButton);
  // The set is filled by the click itself, before any zip is ready, and holds full paths, so two
  // exports are told apart.
  EXPECT_EQ(tab->zipping(), (QSet<QString>{a, b}));
  // Redraws in the middle of the exports: the rings must come back from the set of running
  // exports, since the widgets that showed them may be replaced. The ring stands in place of the
  // zip button only; the folder button stays.
  tab->refresh();
  EXPECT_EQ(tab->findChildren<QWidget*>("zipRing").size(), 2);
  EXPECT_FALSE(button(a, "exportZip"));
  EXPECT_TRUE(button(a, "openFolder"));
  ASSERT_TRUE(waitFor([&] { return shared.size() == 2; }, 30000));
  EXPECT_TRUE(waitFor([&] { return tab->findChildren<QWidget*>("zipRing").isEmpty(); }));
  EXPECT_TRUE(tab->zipping().isEmpty());
  QStringList names;
  for (const QString& zip : shared) {
    // Takes the last part of the zip's folder, so ".../dataset_x/salle_colmap.zip" gives
    // "dataset_x".
    EXPECT_TRUE(QFileInfo(zip).path().section('/', -1).startsWith("dataset_")) << zip.toStdString();
    names << QFileInfo(zip).fileName();
    const QStringList entries = zipNames(zip);
    if (zip.endsWith("salle_colmap.zip"))
      EXPECT_TRUE(entries.contains("images/a.jpg") && entries.contains("sparse/0/cameras.bin")) << entries.join(",").toStdString();
    else
      EXPECT_TRUE(entries.contains("images/b.png")) << entries.join(",").toStdString();
    QDir(QFileInfo(zip).path()).removeRecursively();  // the share picker's to keep, not ours
  }
  // The exports may end in either order. Sorting compares character codes, so "SPLAT_cour.zip"
  // with its capital S comes before "salle_colmap.zip".
  names.sort();
  EXPECT_EQ(names, (QStringList{"SPLAT_cour.zip", "salle_colmap.zip"}));
  EXPECT_EQ(SnackBar::current(tab)->text(), tr("ds_zip_ready"));

  // A dataset gone before its export: the error, no share.
  QDir(a).removeRecursively();
  // The row is still there from the last redraw although its folder is gone, which is what lets
  // the click reach a missing dataset.
  QTest::mouseClick(button(a, "exportZip"), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return tab->zipping().isEmpty(); }, 30000));
  EXPECT_TRUE(SnackBar::current(tab)->text().startsWith("⚠️ ")) << SnackBar::current(tab)->text().toStdString();
  EXPECT_EQ(shared.size(), 2);
}

TEST_F(DatasetsTabTest, DeletionAskedTwiceAndLinksStayLinks)
{
  // The dataset holds a link to a folder elsewhere, which must survive.
  QTemporaryDir elsewhere;
  writeSized(elsewhere.filePath("precious/photo.jpg"), 10);
  ASSERT_TRUE(QFile::link(elsewhere.filePath("precious"), a + "/linked"));
  ASSERT_TRUE(QFile::link(elsewhere.filePath("precious/photo.jpg"), a + "/images/linked.jpg"));
  signIn(false);
  make();
  const QString name = "salle_colmap";
  // Three rounds on the same dataset: cancel the first question, cancel the second, confirm both.
  // Only the last may remove it, so the order of the steps matters.
  struct Step {
    bool first, second, gone;
  } steps[] = {{false, false, false}, {true, false, false}, {true, true, true}};
  for (const Step& s : steps) {
    QTest::mouseClick(button(a, "deleteDataset"), Qt::LeftButton);
    ASSERT_TRUE(waitFor([] { return topLevel<ConfirmDialog>() != nullptr; }));
    ConfirmDialog* ask = topLevel<ConfirmDialog>();
    EXPECT_EQ(ask->title(), tr("delete"));
    EXPECT_EQ(ask->body(), trf("ds_del1", name));
    QTest::mouseClick(s.first ? ask->confirmButton() : ask->cancelButton(), Qt::LeftButton);
    if (s.first) {
      // The first dialog may still exist for a moment after the click, so the second is recognised
      // by being a different object. From here the old pointer is only compared, never used.
      ASSERT_TRUE(waitFor([&] { return topLevel<ConfirmDialog>() && topLevel<ConfirmDialog>() != ask; }));
      ask = topLevel<ConfirmDialog>();
      EXPECT_EQ(ask->body(), trf("ds_del2", name));
      EXPECT_EQ(ask->confirmButton()->property("role").toString(), "danger");
      if (!s.second)
        saveScreenshot(ask, "datasets_tab_delete_confirm_en");
      QTest::mouseClick(s.second ? ask->confirmButton() : ask->cancelButton(), Qt::LeftButton);
    }
    ASSERT_TRUE(waitFor([] { return topLevel<ConfirmDialog>() == nullptr; }));
    EXPECT_EQ(!QFileInfo::exists(a), s.gone);
    // Folder and row must agree after each round: both kept after a cancel, both gone after the
    // second confirmation.
    EXPECT_EQ(row(a) == nullptr, s.gone);
  }
  // The dataset held a link to the folder and another to the photo itself; following either one
  // would have removed this file.
  EXPECT_TRUE(QFileInfo::exists(elsewhere.filePath("precious/photo.jpg")));
  EXPECT_TRUE(row(b));

  // A dataset that vanished meanwhile: the error in a snack bar.
  QDir(b).removeRecursively();
  QTest::mouseClick(button(b, "deleteDataset"), Qt::LeftButton);
  ASSERT_TRUE(waitFor([] { return topLevel<ConfirmDialog>() != nullptr; }));
  ConfirmDialog* first = topLevel<ConfirmDialog>();
  QTest::mouseClick(first->confirmButton(), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return topLevel<ConfirmDialog>() && topLevel<ConfirmDialog>() != first; }));
  QTest::mouseClick(topLevel<ConfirmDialog>()->confirmButton(), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return SnackBar::current(tab) != nullptr; }));
  EXPECT_TRUE(SnackBar::current(tab)->text().startsWith("⚠️ "));
  // The failed deletion still redraws the tab. With both datasets gone from the disk, the empty
  // line is shown.
  EXPECT_EQ(tab->findChild<QLabel*>("dsNone")->text(), tr("ds_none"));
}

TEST(RemoveDatasetFolder, ALinkedDatasetFolderIsRemovedAsALink)
{
  QTemporaryDir dir;
  writeSized(dir.filePath("real/images/a.jpg"), 10);
  ASSERT_TRUE(QFile::link(dir.filePath("real"), dir.filePath("alias_colmap")));
  EXPECT_EQ(removeDatasetFolder(dir.filePath("alias_colmap")), "");
  // Asks about the link itself, because exists() would follow it and also say no for a link whose
  // target had been deleted.
  EXPECT_FALSE(QFileInfo(dir.filePath("alias_colmap")).isSymLink());
  EXPECT_TRUE(QFileInfo::exists(dir.filePath("real/images/a.jpg")));
  EXPECT_FALSE(removeDatasetFolder(dir.filePath("missing")).isEmpty());
}

}  // namespace
}  // namespace quarlis::app
