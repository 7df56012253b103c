// The server projects list and the destination dialogs, driven with mouse
// and key events over the fake service: the folders they make, the projects
// they add, and what the poller then fetches.
#include "app/cloud/cloud_project_dialogs.h"

#include "app/cloud/cloud_splat.h"
#include "app/core/loc.h"
#include "app/core/prefs.h"
#include "app/core/projects.h"
#include "app/models/app_model.h"
#include "app/widgets/messages.h"
#include "testing/fakecloud/fake_cloud.h"
#include "testing/fakecloud/result_archive.h"
#include "testing/qt/widget_test.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace quarlis::app {
namespace {

using l10n::tr;
using l10n::trf;
using quarlis::testing::awaitFuture;
using quarlis::testing::dialogNamed;
using quarlis::testing::FakeCloud;
using quarlis::testing::saveScreenshot;
using quarlis::testing::topLevel;
using quarlis::testing::waitFor;

// One service instance is shared by the tests here, so its scripts and request log outlive a test;
// SetUp clears both.
FakeCloud& fake() { return quarlis::testing::sharedFakeCloud(); }

// One job as the service lists it. `has_result` follows the status: "done" gives 1, anything else
// 0, which is what later decides whether a row can offer a download.
QJsonObject listed(qint64 id, const QString& name, const QString& status, QJsonObject extra = {})
{
  QJsonObject o{{"id", id}, {"name", name}, {"job_status", status}, {"has_result", status == "done" ? 1 : 0},
                {"result_mb", 245.4}};
  // Inserted last, because QJsonObject::insert replaces an existing key: `extra` can add fields
  // such as `has_scan` and also override the defaults above.
  for (auto it = extra.begin(); it != extra.end(); ++it)
    o.insert(it.key(), it.value());
  return o;
}

// Sets only what the service answers. A CloudExtraction already handed to a dialog does not
// change, so tests that fetch usually set up both sides.
void listing(const QList<QJsonObject>& jobs) { quarlis::testing::answerProjects(fake(), QStringLiteral("lidar_list"), jobs); }

// The client's view of a finished job, passed straight to the dialogs without a listing.
// `createdAt` stays unset, and the scan size is 0 unless there is a scan.
CloudExtraction extraction(qint64 id, const QString& name, bool hasScan = false)
{
  CloudExtraction job;
  job.id = id;
  job.name = name;
  job.status = QStringLiteral("done");
  job.hasResult = true;
  job.resultMb = 245.4;
  job.hasScan = hasScan;
  job.scanMb = hasScan ? 812.6 : 0;
  return job;
}

// Reads a preference that holds a JSON object as text, keyed by job id. A missing or malformed
// text gives an empty map, and a value that is not a string becomes an empty one, so use
// `contains` to prove that a key is absent.
QMap<QString, QString> readMap(const char* key)
{
  QMap<QString, QString> out;
  const QJsonObject o = QJsonDocument::fromJson(Prefs::value(QLatin1String(key)).toString().toUtf8()).object();
  for (auto it = o.begin(); it != o.end(); ++it)
    out[it.key()] = it.value().toString();
  return out;
}

// Chooses `folder` in the folder picker once it shows, and checks its title.
void pickInPicker(const QString& folder, const QString& title)
{
  // A failed ASSERT leaves only this helper; the calling test goes on and fails at its own later
  // checks.
  QFileDialog* picker = nullptr;
  ASSERT_TRUE(waitFor([&] { return (picker = topLevel<QFileDialog>()) != nullptr; }));
  EXPECT_EQ(picker->windowTitle(), title);
  picker->setDirectory(folder);
  picker->selectFile(folder);
  // QFileDialog overrides accept() as protected, so it is called through QDialog's public slot;
  // the virtual call still reaches the override.
  static_cast<QDialog*>(picker)->accept();  // the dialog's own check of the folder
  // Waits until the picker is gone, so that a later search for a QFileDialog cannot find this one
  // again.
  ASSERT_TRUE(waitFor([] { return topLevel<QFileDialog>() == nullptr; }));
}

// Waits for a dialog by object name. It returns a value, so it can only use EXPECT, not ASSERT: on
// a timeout the result is null and the caller has to check it before use.
QDialog* waitDialog(const char* name)
{
  QDialog* d = nullptr;
  EXPECT_TRUE(waitFor([&] { return (d = dialogNamed(QLatin1String(name))) != nullptr; })) << name;
  return d;
}

// A real click in the middle of the row. visualItemRect is in viewport coordinates, so the event
// must go to the viewport and not to the list itself.
void clickItem(QListWidget* list, int row)
{
  const QRect rect = list->visualItemRect(list->item(row));
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, rect.center());
}

// Replaces the proposed name through key events, so the dialog reacts as it does to a user. The
// selection is deleted first; otherwise the new text would be added to the proposal.
void typeName(QDialog* dialog, const QString& text)
{
  auto* field = dialog->findChild<QLineEdit*>(QStringLiteral("projectName"));
  field->selectAll();
  QTest::keyClick(field, Qt::Key_Backspace);
  QTest::keyClicks(field, text);
}

// Starts each test signed in, in English, with no known projects and with the poller's first
// listing already behind it. The tests share the preferences, the project store and the fake
// service, so SetUp resets all three.
class CloudDestinations : public ::testing::Test {
 protected:
  void SetUp() override
  {
    // Some tests compare literal English texts such as "Ready" and "In progress 42 %".
    Loc::instance().setLang(QStringLiteral("en"));
    fake().clearScripts();
    fake().log.clear();
    // Several tests read these maps back; an entry left by an earlier test would satisfy or break
    // their checks.
    for (const char* key : {"cloudjob_since", "cloudjob_done", "cloudjob_asked", "cloudjob_seen", "cloudjob_dest",
                            "cloudjob_wanted", "cloudjob_filter", "cloud_download_root"})
      Prefs::remove(QString::fromLatin1(key));
    // Loops over a copy, because remove() changes the store's own list during the loop.
    for (const Project& p : std::vector<Project>(ProjectStore::instance().projects()))
      ProjectStore::instance().remove(p.path);
    // Renews the session each time, since one of the tests logs out.
    awaitFuture(DidazEvidi::setToken(fake().account.token));
    // The machine's first listing, so later jobs are fetched.
    listing({});
    awaitFuture(CloudJobs::instance().refresh(), 60000);
    // Standing answers for both kinds of download. The archives hold differently named files, so
    // the file found on disk tells which one was fetched.
    fake().always(QStringLiteral("result"), FakeCloud::raw(200, quarlis::testing::zipArchive({{"nuage.ply", "ply"}})));
    fake().always(QStringLiteral("scan"), FakeCloud::raw(200, quarlis::testing::zipArchive({{"scan/data.bag", "bag"}})));
    // A child of the window, which is how appModelOf finds it from a dialog's context.
    model = new AppModel(&window);
    window.resize(900, 600);
    window.show();
    // The folder exists but is not yet the preferred root: tests either pick it in the dialog or
    // set the preference themselves.
    root = tmp.filePath(QStringLiteral("R"));
    QDir().mkpath(root);
  }
  // A test that stops at a failed ASSERT can leave dialogs open. They are rejected here while the
  // window still lives, so the next test does not find them by name.
  void TearDown() override
  {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* d = qobject_cast<QDialog*>(w); d && d->isVisible())
        d->reject();
  }

  // Declared first and so destroyed last: the window and its children are gone before the folder
  // is deleted.
  QTemporaryDir tmp;
  QString root;
  QWidget window;
  // Owned by `window`, which deletes it as its parent.
  AppModel* model = nullptr;
};

TEST(CloudFolderNames, CleanedSuffixesFiltersAndOrder)
{
  // Blanks are trimmed before the dots are looked at: " ... " becomes "..." and then "___". A run
  // of forbidden characters gives one "_", while separate ones each give their own: in "a/b: c?"
  // the slash, the colon and the question mark become three, and the inner blank stays.
  const struct {
    const char* name;
    const char* cleaned;
  } names[] = {{"  Maison  ", "Maison"}, {"a/b: c?", "a_b_ c_"},  {"x\\\\/|y", "x_y"},
               {"\"<q>\"*", "_q_"},      {"..", "__"},            {".", "_"},
               {" ... ", "___"},         {"a..b", "a..b"},        {"", ""}};
  for (const auto& c : names)
    EXPECT_EQ(clean(QString::fromUtf8(c.name)), QString::fromUtf8(c.cleaned)) << c.name;
  EXPECT_EQ(withoutDoduzSuffix(QStringLiteral("Maison (Doduz)")), QStringLiteral("Maison"));
  // The blank before the suffix is optional and those after it are dropped; in the next check the
  // same text at the start of a name is left alone.
  EXPECT_EQ(withoutDoduzSuffix(QStringLiteral("Maison(Doduz)  ")), QStringLiteral("Maison"));
  EXPECT_EQ(withoutDoduzSuffix(QStringLiteral("(Doduz) Maison")), QStringLiteral("(Doduz) Maison"));
  EXPECT_EQ(cloudFetchFilter(true, true), QStringLiteral("all"));
  EXPECT_EQ(cloudFetchFilter(true, false), QStringLiteral("clouds"));
  EXPECT_EQ(cloudFetchFilter(false, true), QStringLiteral("scan"));
  EXPECT_EQ(cloudDisplayName(extraction(9, QString())), QStringLiteral("#9"));

  std::vector<CloudExtraction> jobs{extraction(1, "old"), extraction(2, "undated"), extraction(3, "new"),
                                    extraction(4, "before 2000")};
  // jobs[1] gets no date on purpose.
  jobs[0].createdAt = QDateTime(QDate(2024, 1, 1), QTime(8, 0), Qt::UTC);
  jobs[2].createdAt = QDateTime(QDate(2025, 3, 2), QTime(10, 15), Qt::UTC);
  jobs[3].createdAt = QDateTime(QDate(1999, 5, 1), QTime(0, 0), Qt::UTC);
  std::vector<qint64> order;
  for (const CloudExtraction& j : sortedByCreation(jobs))
    order.push_back(j.id);
  // Job 3 is from 2025 and job 1 from 2024. The undated job 2 counts as 1 January 2000, so it
  // still comes before job 4 from 1999.
  EXPECT_EQ(order, (std::vector<qint64>{3, 1, 2, 4}));
}

// The projects list follows the poller: newest first, undated last, a
// download button only on finished results, which opens the forced choice.
TEST_F(CloudDestinations, ProjectsListAndItsDownload)
{
  // Given out of display order: the undated job 32 stands second here and must end up last.
  listing({listed(31, "Grange (Doduz)", "done", {{"created_at", "2025-03-02 10:15:00"}, {"has_scan", 1}, {"scan_mb", 812.4}}),
           listed(32, "Atelier", "processing", {{"job_progress", 0.42}}),
           listed(33, "", "error", {{"created_at", "2025-01-20 08:00:00"}})});
  showCloudProjectsDialog(&window);
  QDialog* dialog = waitDialog("cloudProjectsDialog");
  ASSERT_TRUE(dialog);
  // The rows appear only after the listing has been answered, some time after the dialog itself
  // shows.
  ASSERT_TRUE(waitFor([&] { return dialog->findChildren<QWidget*>(QStringLiteral("cloudProjectRow")).size() == 3; }, 20000));
  // Each row is flattened to "id title | subtitle", plus a mark for its button, so one comparison
  // checks order, texts and buttons together.
  QStringList rows;
  for (QWidget* row : dialog->findChildren<QWidget*>(QStringLiteral("cloudProjectRow")))
    rows << QString::number(row->property("jobId").toLongLong()) + ' ' +
                row->findChild<QLabel*>(QStringLiteral("title"))->text() + " | " +
                row->findChild<QLabel*>(QStringLiteral("subtitle"))->text() +
                (row->findChild<QPushButton*>(QStringLiteral("downloadButton")) ? " [download]" : "");
  // The service's times are UTC and the list shows local dates. Converting the expected date the
  // same way keeps the test valid in any time zone.
  const QString grange = QDateTime(QDate(2025, 3, 2), QTime(10, 15), Qt::UTC).toLocalTime().toString("dd/MM/yyyy");
  const QString failed = QDateTime(QDate(2025, 1, 20), QTime(8, 0), Qt::UTC).toLocalTime().toString("dd/MM/yyyy");
  // 245.4 is shown as 245, progress 0.42 as 42 %, and the empty name as "#33". The failed job has
  // a size in the listing too, but its row shows none.
  EXPECT_EQ(rows, (QStringList{"31 Grange (Doduz) | Ready · 245 Mo  ·  " + grange + " [download]",
                               "33 #33 | Failed  ·  " + failed, "32 Atelier | In progress 42 %"}));

  // The download button closes the list and asks where, forcing a fetch.
  QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("downloadButton")), Qt::LeftButton);
  QDialog* chooser = waitDialog("cloudChooseDialog");
  ASSERT_TRUE(chooser);
  // The list must already be gone when the chooser shows; the two are not stacked.
  EXPECT_EQ(dialogNamed(QStringLiteral("cloudProjectsDialog")), nullptr);
  EXPECT_EQ(chooser->windowTitle(), QStringLiteral("File “Grange (Doduz)” into a project"));
  const QString target = tmp.filePath(QStringLiteral("Grange"));
  QDir().mkpath(target);
  QTest::mouseClick(chooser->findChild<QPushButton*>(QStringLiteral("otherFolderButton")), Qt::LeftButton);
  pickInPicker(target, tr(QStringLiteral("cloudjob_other_folder")));
  // The list's future was not kept, so the test waits for the file itself. A result is unpacked
  // into a folder named after the job id inside the project.
  ASSERT_TRUE(waitFor([&] { return QFile::exists(target + "/EXPORT_quarlis/cloud_31/nuage.ply"); }, 30000));
  // Both boxes start ticked for a job with a scan, and nobody touched them.
  EXPECT_EQ(readMap("cloudjob_filter").value("31"), QStringLiteral("all"));
  // The scan was asked for too.
  EXPECT_FALSE(fake().requests(QStringLiteral("scan")).empty());
}

TEST_F(CloudDestinations, ProjectsListEmptyAndSignedOut)
{
  listing({});
  showCloudProjectsDialog(&window);
  QDialog* dialog = waitDialog("cloudProjectsDialog");
  ASSERT_TRUE(dialog);
  ASSERT_TRUE(waitFor([&] { return dialog->findChild<QLabel*>(QStringLiteral("emptyText")) != nullptr; }));
  EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("emptyText"))->text(), tr(QStringLiteral("cloud_projects_empty")));
  QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("closeButton")), Qt::LeftButton);
  EXPECT_TRUE(waitFor([] { return dialogNamed(QStringLiteral("cloudProjectsDialog")) == nullptr; }));

  // Without a session the sign-in comes first; refusing it shows nothing.
  awaitFuture(DidazEvidi::logout());
  // The future is kept here because a refused sign-in must still complete it.
  QFuture<void> shown = showCloudProjectsDialog(&window);
  QDialog* login = waitDialog("cloudLoginDialog");
  ASSERT_TRUE(login);
  login->reject();
  awaitFuture(shown);
  EXPECT_EQ(dialogNamed(QStringLiteral("cloudProjectsDialog")), nullptr);
}

// The chooser lists the open project and eight recent ones; the boxes keep
// one of them ticked; the choice goes to the poller, which fetches it.
TEST_F(CloudDestinations, SingleChooserEntriesBoxesAndAssign)
{
  // Taken once, so project i is exactly i minutes older than project 0 and the order of recent
  // projects is fixed.
  const QDateTime now = QDateTime::currentDateTime();
  for (int i = 0; i < 10; ++i) {
    QDir().mkpath(tmp.filePath(QStringLiteral("p%1").arg(i)));
    ProjectStore::instance().upsert(QStringLiteral("Projet %1").arg(i), tmp.filePath(QStringLiteral("p%1").arg(i)),
                                    now.addSecs(-60 * i));
  }
  const QString open = tmp.filePath(QStringLiteral("p2"));
  QDir().mkpath(open);
  model->folder = open;
  // Differs from the stored name "Projet 2", which shows that the open project is listed under its
  // input name.
  model->inputName = QStringLiteral("p2");

  CloudExtraction job = extraction(41, QStringLiteral("Entrepôt"), true);
  QFuture<void> done = chooseProjectForCloudResult(&window, job);
  QDialog* chooser = waitDialog("cloudChooseDialog");
  ASSERT_TRUE(chooser);
  auto* list = chooser->findChild<QListWidget*>(QStringLiteral("destinations"));
  QStringList entries;
  // An entry's first line is its name and its second a detail; the user role holds the kind of
  // destination.
  for (int i = 0; i < list->count(); ++i)
    entries << list->item(i)->text().section('\n', 0, 0) + '|' + list->item(i)->data(Qt::UserRole).toString();
  // Project 2 is open, so it is left out of the recent ones. Nine remain, and the limit of eight
  // drops Projet 9.
  EXPECT_EQ(entries, (QStringList{tr("cloudjob_new_project") + "|new", "p2|open", "Projet 0|recent", "Projet 1|recent", "Projet 3|recent",
                                  "Projet 4|recent", "Projet 5|recent", "Projet 6|recent", "Projet 7|recent",
                                  "Projet 8|recent"}));
  EXPECT_EQ(list->item(1)->text().section('\n', 1), tr(QStringLiteral("cloudjob_current_project")));

  // The check-box rule: each box changes only while the other is ticked.
  auto* clouds = chooser->findChild<QCheckBox*>(QStringLiteral("fetchClouds"));
  auto* scan = chooser->findChild<QCheckBox*>(QStringLiteral("fetchScan"));
  EXPECT_TRUE(clouds->isChecked() && scan->isChecked() && clouds->isEnabled() && scan->isEnabled());
  // Clicks near the left edge, on the box itself: QCheckBox ignores clicks beyond its label, where
  // the centre of a wide widget may lie.
  QTest::mouseClick(scan, Qt::LeftButton, {}, QPoint(8, scan->height() / 2));
  EXPECT_FALSE(scan->isChecked());
  EXPECT_FALSE(clouds->isEnabled());
  QTest::mouseClick(clouds, Qt::LeftButton, {}, QPoint(8, clouds->height() / 2));
  EXPECT_TRUE(clouds->isChecked());  // disabled: the click does nothing
  // Ticking the scan again unlocks the clouds box. Unticking that one then leaves the scan alone,
  // the state the "scan" filter below relies on.
  QTest::mouseClick(scan, Qt::LeftButton, {}, QPoint(8, scan->height() / 2));
  QTest::mouseClick(clouds, Qt::LeftButton, {}, QPoint(8, clouds->height() / 2));
  EXPECT_FALSE(clouds->isChecked());
  EXPECT_FALSE(scan->isEnabled());

  // A recent project: the poller gets it with the "scan" filter.
  listing({listed(41, "Entrepôt", "done", {{"has_scan", 1}})});
  // Row 3 is Projet 1, after the new project, the open one and Projet 0.
  clickItem(list, 3);
  SnackBar* bar = nullptr;
  // Checked before the future is awaited, since the message announces the start of the download
  // and not its end.
  ASSERT_TRUE(waitFor([&] { return (bar = SnackBar::current(&window)) != nullptr; }));
  EXPECT_EQ(bar->text(), trf(QStringLiteral("cloudjob_dl_started"), QStringLiteral("Entrepôt")));
  awaitFuture(done, 60000);
  const QString p1 = tmp.filePath(QStringLiteral("p1"));
  EXPECT_EQ(readMap("cloudjob_dest").value("41"), p1);
  EXPECT_EQ(readMap("cloudjob_filter").value("41"), QStringLiteral("scan"));
  // The archive's "scan/data.bag" lands directly in the project folder, without its "scan" level.
  // The next check shows that the clouds were not requested at all.
  EXPECT_TRUE(QFile::exists(p1 + "/data.bag"));
  EXPECT_TRUE(quarlis::testing::resultRequests(fake()).isEmpty());

  // A job without a scan: both boxes locked, clouds only.
  chooseProjectForCloudResult(&window, extraction(42, QStringLiteral("Sans scan")));
  chooser = waitDialog("cloudChooseDialog");
  ASSERT_TRUE(chooser);
  clouds = chooser->findChild<QCheckBox*>(QStringLiteral("fetchClouds"));
  scan = chooser->findChild<QCheckBox*>(QStringLiteral("fetchScan"));
  EXPECT_TRUE(clouds->isChecked() && !clouds->isEnabled());
  EXPECT_TRUE(!scan->isChecked() && !scan->isEnabled());
  QTest::mouseClick(chooser->findChild<QPushButton*>(QStringLiteral("cancelButton")), Qt::LeftButton);
  EXPECT_TRUE(waitFor([] { return dialogNamed(QStringLiteral("cloudChooseDialog")) == nullptr; }));
  // Uses `contains`, as value() would give an empty text both for a missing entry and for an empty
  // one.
  EXPECT_FALSE(readMap("cloudjob_dest").contains("42"));
}

// A new project from the chooser: the root asked once, the name without its
// suffix, the cleaned folder under the root, the typed name kept.
TEST_F(CloudDestinations, NewProjectFolders)
{
  // The folder and the project name are checked separately: "a/b: c?" stays the project's name
  // while its folder is "a_b_ c_". The ".." case must give a folder inside the root, not its
  // parent.
  const struct {
    const char* what;
    const char* jobName;
    const char* typed;  // null: the proposed name
    const char* folder;
    const char* project;
  } cases[] = {
      {"suffix removed", "Maison (Doduz)", nullptr, "Maison", "Maison"},
      {"forbidden characters", "Maison (Doduz)", "a/b: c?", "a_b_ c_", "a/b: c?"},
      {"dots only", "x", "..", "__", ".."},
  };
  bool asked = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CloudExtraction job = extraction(50, QString::fromUtf8(c.jobName));
    listing({listed(50, job.name, "done")});
    // Every round delivers job 50 again, so the fetch is forced; an earlier round has already
    // brought the same result.
    QFuture<void> done = chooseProjectForCloudResult(&window, job, true);
    QDialog* chooser = waitDialog("cloudChooseDialog");
    ASSERT_TRUE(chooser);
    clickItem(chooser->findChild<QListWidget*>(QStringLiteral("destinations")), 0);
    if (!asked) {  // the root is asked the first time only
      pickInPicker(root, tr(QStringLiteral("cloudjob_pick_root")));
      asked = true;
    }
    QDialog* named = waitDialog("newProjectDialog");
    ASSERT_TRUE(named);
    auto* field = named->findChild<QLineEdit*>(QStringLiteral("projectName"));
    EXPECT_EQ(field->text(), withoutDoduzSuffix(job.name).trimmed());
    if (c.typed)
      typeName(named, QString::fromUtf8(c.typed));
    const QString folder = root + '/' + QString::fromUtf8(c.folder);
    // The full path is in the tooltip and follows the typed name before anything is created.
    EXPECT_EQ(named->findChild<QLabel*>(QStringLiteral("targetFolder"))->toolTip(), folder);
    // Return in the name field creates the project, with no click on the button.
    QTest::keyClick(named->findChild<QLineEdit*>(QStringLiteral("projectName")), Qt::Key_Return);
    awaitFuture(done, 60000);
    EXPECT_TRUE(QFileInfo(folder).isDir());
    EXPECT_TRUE(QDir(root).exists(QString::fromUtf8(c.folder)));  // inside the root
    const std::optional<Project> project = ProjectStore::instance().byPath(folder);
    ASSERT_TRUE(project);
    EXPECT_EQ(project->name, QString::fromUtf8(c.project));
    EXPECT_EQ(readMap("cloudjob_dest").value("50"), folder);
    EXPECT_TRUE(waitFor([&] { return QFile::exists(folder + "/EXPORT_quarlis/cloud_50/nuage.ply"); }, 30000));
  }
  // The first pick was stored as the preference, which is why the later rounds went straight to
  // the name dialog.
  EXPECT_EQ(Prefs::value(QStringLiteral("cloud_download_root")).toString(), root);

  // An empty name cannot be created; cancelling keeps the chooser open.
  QFuture<void> done = chooseProjectForCloudResult(&window, extraction(51, QStringLiteral("Vide")));
  QDialog* chooser = waitDialog("cloudChooseDialog");
  clickItem(chooser->findChild<QListWidget*>(QStringLiteral("destinations")), 0);
  QDialog* named = waitDialog("newProjectDialog");
  ASSERT_TRUE(named);
  // Three blanks count as an empty name, so the button stays disabled.
  typeName(named, QStringLiteral("   "));
  EXPECT_FALSE(named->findChild<QPushButton*>(QStringLiteral("createButton"))->isEnabled());
  QTest::mouseClick(named->findChild<QPushButton*>(QStringLiteral("cancelButton")), Qt::LeftButton);
  EXPECT_TRUE(waitFor([] { return dialogNamed(QStringLiteral("newProjectDialog")) == nullptr; }));
  EXPECT_NE(dialogNamed(QStringLiteral("cloudChooseDialog")), nullptr);
  // `done` is still pending here: cancelling the name dialog only led back to the chooser, and
  // closing that one completes it.
  chooser->reject();
  awaitFuture(done);
  EXPECT_FALSE(readMap("cloudjob_dest").contains("51"));
}

// Several waiting results: one project each under the root, names made
// unique by the job id, one hand-over to the poller.
TEST_F(CloudDestinations, PendingResults)
{
  struct Case {
    const char* what;
    bool chantierHasFiles;
    QStringList folders;  // per job, relative to the root
  };
  // In a fresh root job 61 takes "Chantier"; job 62 has the same name, so it goes into a subfolder
  // with its id; job 63 has no name and uses its id alone. When "Chantier" already holds files,
  // job 61 gets a subfolder as well.
  const Case cases[] = {
      {"fresh root", false, {"Chantier", "Chantier/cloud_62", "cloud_63"}},
      {"existing non-empty folder", true, {"Chantier/cloud_61", "Chantier/cloud_62", "cloud_63"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QDir(root).removeRecursively();
    QDir().mkpath(root);
    Prefs::remove(QStringLiteral("cloud_download_root"));
    // Both rounds use ids 61 to 63, so the first round's entries would otherwise be read as
    // results of the second.
    for (const char* key : {"cloudjob_done", "cloudjob_dest", "cloudjob_wanted", "cloudjob_filter"})
      Prefs::remove(QString::fromLatin1(key));
    if (c.chantierHasFiles) {
      QDir().mkpath(root + "/Chantier");
      QFile f(root + "/Chantier/notes.txt");
      // An empty file is enough: what counts is that the folder has an entry.
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    const std::vector<CloudExtraction> jobs{extraction(61, "Chantier (Doduz)", true),
                                            extraction(62, "Chantier (Doduz)"), extraction(63, QString())};
    listing({listed(61, "Chantier (Doduz)", "done"), listed(62, "Chantier (Doduz)", "done"), listed(63, "", "done")});
    fake().log.clear();
    QFuture<void> done = choosePendingCloudResults(&window, jobs);
    QDialog* dialog = waitDialog("pendingResultsDialog");
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->windowTitle(), trf(QStringLiteral("cloudjob_multi_title"), 3));
    auto* go = dialog->findChild<QPushButton*>(QStringLiteral("goButton"));
    EXPECT_EQ(go->text(), trf(QStringLiteral("cloudjob_multi_go"), 3));
    EXPECT_FALSE(go->isEnabled());  // no root yet
    EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("rootFolder"))->toolTip(), tr(QStringLiteral("cloudjob_multi_parent_none")));
    // Offered only while exactly one result is ticked; here all three are.
    EXPECT_FALSE(dialog->findChild<QPushButton*>(QStringLiteral("oneExistingButton"))->isVisible());
    auto* scan = dialog->findChild<QCheckBox*>(QStringLiteral("fetchScan"));
    // Unlike the single chooser, this dialog starts without the scan, although job 61 has one.
    EXPECT_FALSE(scan->isChecked());
    QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("changeRoot")), Qt::LeftButton);
    pickInPicker(root, tr(QStringLiteral("cloudjob_pick_root")));
    EXPECT_TRUE(go->isEnabled());
    QTest::mouseClick(go, Qt::LeftButton);
    SnackBar* bar = nullptr;
    ASSERT_TRUE(waitFor([&] { return (bar = SnackBar::current(&window)) != nullptr; }));
    EXPECT_EQ(bar->text(), trf(QStringLiteral("cloudjob_multi_started"), 3, root));
    // Completes after the downloads, so the files below are checked without further waiting.
    awaitFuture(done, 60000);
    const QMap<QString, QString> dest = readMap("cloudjob_dest");
    const QMap<QString, QString> filter = readMap("cloudjob_filter");
    for (size_t i = 0; i < jobs.size(); ++i) {
      const QString id = QString::number(jobs[i].id);
      const QString folder = root + '/' + c.folders[int(i)];
      EXPECT_EQ(dest.value(id), folder) << id.toStdString();
      EXPECT_EQ(filter.value(id), QStringLiteral("clouds"));
      EXPECT_TRUE(QFile::exists(folder + "/EXPORT_quarlis/cloud_" + id + "/nuage.ply")) << folder.toStdString();
      const std::optional<Project> project = ProjectStore::instance().byPath(folder);
      ASSERT_TRUE(project);
      // Job 62 keeps the plain name "Chantier" although its folder is "cloud_62"; only the
      // nameless job is called after its folder.
      EXPECT_EQ(project->name, i == 2 ? QStringLiteral("cloud_63") : QStringLiteral("Chantier"));
    }
    // The log was cleared at the start of the round, so this counts the current round alone.
    EXPECT_EQ(fake().requests(QStringLiteral("scan")).size(), 0u);
  }
}

// The select-all button, the one-result road and the single result that
// skips the list.
TEST_F(CloudDestinations, PendingSelectionRoads)
{
  // With the root known, the go button depends on the ticks only.
  Prefs::setValue(QStringLiteral("cloud_download_root"), root);
  const std::vector<CloudExtraction> jobs{extraction(71, "Un"), extraction(72, "Deux")};
  QFuture<void> done = choosePendingCloudResults(&window, jobs);
  QDialog* dialog = waitDialog("pendingResultsDialog");
  ASSERT_TRUE(dialog);
  auto boxes = dialog->findChildren<QCheckBox*>(QStringLiteral("resultBox"));
  ASSERT_EQ(boxes.size(), 2);
  auto* all = dialog->findChild<QPushButton*>(QStringLiteral("selectAll"));
  auto* count = dialog->findChild<QLabel*>(QStringLiteral("tickedCount"));
  auto* go = dialog->findChild<QPushButton*>(QStringLiteral("goButton"));
  auto* one = dialog->findChild<QPushButton*>(QStringLiteral("oneExistingButton"));
  EXPECT_EQ(count->text(), trf(QStringLiteral("cloudjob_multi_count"), 2));
  // Everything is ticked at first, so the first click clears all boxes and the second ticks them
  // again.
  QTest::mouseClick(all, Qt::LeftButton);
  EXPECT_FALSE(boxes[0]->isChecked() || boxes[1]->isChecked());
  EXPECT_FALSE(go->isEnabled());
  QTest::mouseClick(all, Qt::LeftButton);
  EXPECT_TRUE(boxes[0]->isChecked() && boxes[1]->isChecked());
  // Leaves only the second result, "Deux", which the chooser's title must name below.
  QTest::mouseClick(boxes[0], Qt::LeftButton, {}, QPoint(8, boxes[0]->height() / 2));
  EXPECT_EQ(count->text(), trf(QStringLiteral("cloudjob_multi_count"), 1));
  EXPECT_TRUE(one->isVisible());
  QTest::mouseClick(one, Qt::LeftButton);
  QDialog* chooser = waitDialog("cloudChooseDialog");
  ASSERT_TRUE(chooser);
  EXPECT_EQ(chooser->windowTitle(), trf(QStringLiteral("cloudjob_choose_title"), QStringLiteral("Deux")));
  chooser->reject();
  // `done` belongs to the call that opened the pending dialog; it completes once the chooser it
  // led to is dismissed.
  awaitFuture(done);

  // One result alone: straight to the single chooser.
  done = choosePendingCloudResults(&window, {extraction(73, "Seul")});
  chooser = waitDialog("cloudChooseDialog");
  ASSERT_TRUE(chooser);
  EXPECT_EQ(dialogNamed(QStringLiteral("pendingResultsDialog")), nullptr);
  EXPECT_EQ(chooser->windowTitle(), trf(QStringLiteral("cloudjob_choose_title"), QStringLiteral("Seul")));
  chooser->reject();
  awaitFuture(done);
  // An empty list must complete by itself: no dialog is answered here, so one that opened would
  // keep the future pending.
  awaitFuture(choosePendingCloudResults(&window, {}));
}

// The four dialogs as shown in English, French and German.
TEST_F(CloudDestinations, Screenshots)
{
  // Spares createProjectFor the question for a root, so its name dialog opens directly.
  Prefs::setValue(QStringLiteral("cloud_download_root"), root);
  ProjectStore::instance().upsert(QStringLiteral("Grange"), tmp.filePath(QStringLiteral("Grange")), QDateTime::currentDateTime());
  model->folder = tmp.filePath(QStringLiteral("Maison"));
  model->inputName = QStringLiteral("Maison");
  listing({listed(31, "Grange (Doduz)", "done", {{"created_at", "2025-03-02 10:15:00"}}),
           listed(32, "Atelier", "processing", {{"job_progress", 0.42}}), listed(33, "", "error")});
  const std::vector<CloudExtraction> pending{extraction(61, "Chantier (Doduz)", true), extraction(62, "Cour")};
  for (const char* lang : {"en", "fr", "de"}) {
    SCOPED_TRACE(lang);
    // Set before the dialogs are opened, and each is opened anew per language, so its texts are
    // built in that language.
    Loc::instance().setLang(QString::fromLatin1(lang));
    const QString suffix = QStringLiteral("_") + lang;
    showCloudProjectsDialog(&window);
    QDialog* d = waitDialog("cloudProjectsDialog");
    ASSERT_TRUE(d);
    ASSERT_TRUE(waitFor([&] { return d->findChildren<QWidget*>(QStringLiteral("cloudProjectRow")).size() == 3; }, 20000));
    saveScreenshot(d, QStringLiteral("cloud_projects_dialog") + suffix);
    d->reject();
    chooseProjectForCloudResult(&window, extraction(31, QStringLiteral("Grange (Doduz)"), true));
    ASSERT_TRUE(d = waitDialog("cloudChooseDialog"));
    saveScreenshot(d, QStringLiteral("cloud_choose_dialog") + suffix);
    d->reject();
    createProjectFor(&window, QStringLiteral("Grange (Doduz)"));
    ASSERT_TRUE(d = waitDialog("newProjectDialog"));
    saveScreenshot(d, QStringLiteral("cloud_new_project_dialog") + suffix);
    d->reject();
    choosePendingCloudResults(&window, pending);
    ASSERT_TRUE(d = waitDialog("pendingResultsDialog"));
    saveScreenshot(d, QStringLiteral("cloud_pending_dialog") + suffix);
    d->reject();
    // The next round looks for the same object names, so a dialog left from the previous language
    // could be pictured instead.
    ASSERT_TRUE(waitFor([] { return !dialogNamed("pendingResultsDialog"); }));
  }
  // Tests without this fixture do not set the language themselves and would otherwise run in
  // German.
  Loc::instance().setLang(QStringLiteral("en"));
}

}  // namespace
}  // namespace quarlis::app
