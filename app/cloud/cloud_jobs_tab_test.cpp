// The cloud tab over the fake service's splat history: where each result
// belongs, the automatic and manual fetches with real downloads, the
// announcement, the current job's card and the pace of progress redraws.
#include "app/cloud/cloud_jobs_tab.h"

#include "app/cloud/cloud_splat.h"
#include "app/cloud/cloud_splat_job.h"
#include "app/core/loc.h"
#include "app/models/app_model.h"
#include "app/widgets/messages.h"
#include "testing/fakecloud/fake_cloud.h"
#include "testing/fakecloud/result_archive.h"
#include "testing/qt/widget_test.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QVBoxLayout>
#include <QToolButton>

#include <gtest/gtest.h>

namespace quarlis::app {
namespace {

using l10n::tr;
using l10n::trf;
using quarlis::testing::awaitFuture;
using quarlis::testing::dialogNamed;
using quarlis::testing::FakeCloud;
using quarlis::testing::saveScreenshot;
using quarlis::testing::waitFor;

FakeCloud& fake() { return quarlis::testing::sharedFakeCloud(); }

QJsonObject entry(qint64 id, const QString& name, const QString& status, QJsonObject extra = {})
{
  QJsonObject o{{"id", id}, {"name", name}, {"status", status}, {"has_result", status == "done" ? 1 : 0},
                {"created_at", "2025-03-02 10:15:00"}};
  for (auto it = extra.begin(); it != extra.end(); ++it)
    o.insert(it.key(), it.value());
  return o;
}

void history(const QList<QJsonObject>& entries) { quarlis::testing::answerProjects(fake(), QStringLiteral("list"), entries); }
QStringList resultRequests() { return quarlis::testing::resultRequests(fake()); }

class CloudTab : public ::testing::Test {
 protected:
  void SetUp() override
  {
    Loc::instance().setLang(QStringLiteral("en"));
    fake().clearScripts();
    fake().log.clear();
    awaitFuture(DidazEvidi::setToken(fake().account.token));
    CloudJobsTab::autoTried().clear();
    splat = quarlis::testing::zipArchive({{"splat.ply", "ply"}});
    fake().always(QStringLiteral("result"), FakeCloud::raw(200, splat));
    model = new AppModel(&window);
    auto* column = new QVBoxLayout(&window);
    tabs = new QTabWidget(&window);
    tabs->addTab(new QWidget, QStringLiteral("Clouds"));
    column->addWidget(tabs);
    window.resize(420, 560);
    for (const char* folder : {"Maison_A", "Garage", "Garage2", "abc", "abcd", "xabc"})
      QDir().mkpath(tmp.filePath(QLatin1String(folder)));
    maison = tmp.filePath(QStringLiteral("Maison_A"));
  }
  void TearDown() override
  {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* d = qobject_cast<QDialog*>(w); d && d->isVisible())
        d->reject();
    CloudJobsTab::clock() = [] { return QDateTime::currentMSecsSinceEpoch(); };
  }
  // A tab on `path` in the second tab, shown, its first load done.
  CloudJobsTab* open(std::optional<QString> path)
  {
    delete tab;
    tab = new CloudJobsTab(std::move(path), [this] { ++refreshed; });
    tabs->addTab(tab, QStringLiteral("Cloud"));
    tabs->setCurrentWidget(tab);
    window.show();
    EXPECT_TRUE(waitFor([&] { return !tab->loading(); }, 20000));
    return tab;
  }
  // Closes the announcements (they are modal).
  static void closeAnnouncements()
  {
    while (QDialog* d = dialogNamed(QStringLiteral("splatReadyDialog")))
      d->close();
  }
  // The row of `id` in the content shown now.
  QWidget* shownRow(qint64 id) const
  {
    QWidget* found = nullptr;
    for (QWidget* r : tab->findChildren<QWidget*>(QStringLiteral("historyRow")))
      if (r->property("jobId").toLongLong() == id && r->isVisible())
        found = r;
    return found;
  }
  QString splatIn(const QString& root, qint64 id, const QString& name) const
  {
    return root + "/Gaussian/cloud_splat_" + QString::number(id) + '/' + DidazEvidi::splatBase(name, id) + ".ply";
  }

  QTemporaryDir tmp;
  QString maison;
  QByteArray splat;
  QWidget window;
  QTabWidget* tabs = nullptr;
  AppModel* model = nullptr;
  CloudJobsTab* tab = nullptr;
  int refreshed = 0;
};

// Which folder a job's result belongs to, beside the open project.
TEST_F(CloudTab, ProjectRootOfAJob)
{
  history({});
  open(maison);
  const struct {
    const char* name;
    const char* root;  // "": none
  } cases[] = {{"maison_a_colmap", "Maison_A"}, {"MAISON_A_hq", "Maison_A"}, {"Maison_A_final", "Maison_A"},
               {"garage", "Garage"},            {"Garage_colmap", "Garage"},  {"garag", ""},
               {"abc", "abc"},                  {"ABC_hq", "abc"},            {"ab", ""},
               {"", ""},                        {"mai", ""},                  {"cave", ""}};
  for (const auto& c : cases) {
    const std::optional<QString> root = tab->projectRootForJob(QString::fromUtf8(c.name));
    if (*c.root)
      EXPECT_EQ(root.value_or("<none>"), tmp.filePath(QLatin1String(c.root))) << c.name;
    else
      EXPECT_FALSE(root) << c.name << " → " << root.value_or("").toStdString();
  }
  EXPECT_FALSE(tab->belongsToOpenProject(QString()));
  EXPECT_FALSE(tab->belongsToOpenProject(QStringLiteral("mai")));
  EXPECT_EQ(tab->destFor(7, QStringLiteral("maison_a_colmap")).value_or(""), maison + "/Gaussian/cloud_splat_7");
  EXPECT_TRUE(QFileInfo(maison + "/Gaussian").isDir());
  tab->setProjectPath(std::nullopt);
  EXPECT_FALSE(tab->projectRootForJob(QStringLiteral("maison_a")));
}

// Finished results of the open project and of an exact sibling come by
// themselves; partial, short-named and unnamed ones do not.
TEST_F(CloudTab, AutomaticFetchesAndTheAnnouncement)
{
  history({entry(11, "maison_a_colmap", "done", {{"job_id", 5}}), entry(12, "garage", "done"), entry(13, "garag", "done"),
           entry(14, "abc", "done"), entry(15, "", "done"), entry(16, "maison_a", "processing", {{"job_status", "processing"}, {"job_progress", 0.3}}),
           entry(17, "maison_a_hq", "done", {{"has_result", 0}})});
  open(maison);
  ASSERT_TRUE(waitFor([&] {
    return QFile::exists(splatIn(maison, 11, "maison_a_colmap")) && QFile::exists(splatIn(tmp.filePath("Garage"), 12, "garage")) &&
           QFile::exists(splatIn(tmp.filePath("abc"), 14, "abc")) && CloudJobsTab::downloadingIds().isEmpty();
  }, 30000));
  QStringList asked = resultRequests();
  asked.sort();
  EXPECT_EQ(asked, (QStringList{"11", "12", "14"}));
  EXPECT_EQ(refreshed, 3);
  EXPECT_TRUE(CloudJobsTab::autoTried().contains(11));
  // Each fetch is announced; the open project's result offers to view it.
  QDialog* ready = dialogNamed(QStringLiteral("splatReadyDialog"));
  ASSERT_TRUE(ready);
  EXPECT_TRUE(ready->findChild<QLabel*>(QStringLiteral("body"))->text().startsWith(QStringLiteral("The splat for project")));
  closeAnnouncements();

  // A new load fetches nothing again and shows the check marks.
  fake().log.clear();
  QTest::mouseClick(tab->findChild<QToolButton*>(QStringLiteral("refreshButton")), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return shownRow(11) && shownRow(11)->findChild<QLabel*>(QStringLiteral("fetchedMark")); }));
  QTest::qWait(200);
  EXPECT_TRUE(resultRequests().isEmpty());
  EXPECT_EQ(shownRow(11)->findChild<QLabel*>(QStringLiteral("title"))->text(), QStringLiteral("maison_a · Job 5"));
  EXPECT_TRUE(shownRow(11)->findChild<QLabel*>(QStringLiteral("subtitle"))->text().startsWith(tr("cloud_already")));
  EXPECT_FALSE(shownRow(13)->findChild<QToolButton*>(QStringLiteral("downloadButton")) == nullptr);
  EXPECT_TRUE(shownRow(17)->findChild<QToolButton*>(QStringLiteral("downloadButton")) == nullptr);
  EXPECT_TRUE(shownRow(16)->findChild<QLabel*>(QStringLiteral("subtitle"))->text().startsWith(QStringLiteral("Processing 30%")));
  for (const char* lang : {"en", "fr", "de"}) {
    Loc::instance().setLang(QString::fromLatin1(lang));
    saveScreenshot(&window, QStringLiteral("cloud_tab_history_") + lang);
  }
  Loc::instance().setLang(QStringLiteral("en"));

  // A double click on a fetched entry opens the clouds list.
  const int before = refreshed;
  QTest::mouseDClick(shownRow(11), Qt::LeftButton);
  EXPECT_EQ(refreshed, before + 1);
  EXPECT_EQ(tabs->currentIndex(), 0);
  // A result without a file cannot be opened.
  tabs->setCurrentWidget(tab);
  QTest::mouseDClick(shownRow(17), Qt::LeftButton);
  EXPECT_EQ(tabs->currentIndex(), 1);
}

// The announcement's two buttons, for the open project and for another one.
TEST_F(CloudTab, AnnouncementButtons)
{
  history({entry(21, "garage", "done"), entry(22, "maison_a", "done")});
  open(maison);
  ASSERT_TRUE(waitFor([&] { return CloudJobsTab::downloadingIds().isEmpty() && resultRequests().size() == 2; }, 30000));
  QList<QDialog*> shown;
  ASSERT_TRUE(waitFor([&] {
    shown.clear();
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* d = qobject_cast<QDialog*>(w); d && d->isVisible() && d->objectName() == "splatReadyDialog")
        shown << d;
    return shown.size() == 2;
  }));
  QDialog* other = nullptr;
  QDialog* own = nullptr;
  for (QDialog* d : shown)
    (d->findChild<QLabel*>("body")->text().contains("“Garage”") || d->findChild<QLabel*>("body")->text().contains("\"Garage\"") ? other : own) = d;
  ASSERT_TRUE(other && own);
  EXPECT_EQ(own->findChild<QLabel*>("body")->text(),
            trf("splat_ready_body", QStringLiteral("Maison_A"), DidazEvidi::splatBase("maison_a", 22) + ".ply"));
  EXPECT_EQ(own->findChild<QPushButton*>("viewButton")->text(), tr("splat_view_now"));
  EXPECT_EQ(other->findChild<QPushButton*>("viewButton")->text(), tr("splat_open_project"));
  saveScreenshot(own, QStringLiteral("cloud_splat_ready_en"));
  QTest::mouseClick(own->findChild<QPushButton*>("laterButton"), Qt::LeftButton);
  EXPECT_TRUE(waitFor([&] { return !own->isVisible(); }));
  const int before = refreshed;
  QTest::mouseClick(other->findChild<QPushButton*>("viewButton"), Qt::LeftButton);
  EXPECT_EQ(model->folder.value_or(""), tmp.filePath("Garage"));
  EXPECT_EQ(refreshed, before + 1);
  EXPECT_EQ(tabs->currentIndex(), 0);
}

// By hand: no project gives the message and writes nothing; a second press
// during a fetch does nothing; a failed fetch is tried again at the next
// load, a successful one is not.
TEST_F(CloudTab, ManualFetchesFailuresAndRetries)
{
  history({entry(31, "maison_a", "done"), entry(32, "", "done")});
  open(std::nullopt);
  QTest::qWait(200);
  EXPECT_TRUE(resultRequests().isEmpty());
  QTest::mouseClick(shownRow(31)->findChild<QToolButton*>(QStringLiteral("downloadButton")), Qt::LeftButton);
  SnackBar* bar = SnackBar::current(tab);
  ASSERT_TRUE(bar);
  EXPECT_EQ(bar->text(), QStringLiteral("⚠️ ") + tr("cloud_no_project") + QStringLiteral(" — « maison_a »"));
  EXPECT_TRUE(resultRequests().isEmpty());

  // The unnamed result is never fetched by itself, and by hand has no project.
  fake().script(QStringLiteral("result"), FakeCloud::raw(404, "absent"));
  tab->setProjectPath(maison);
  ASSERT_TRUE(waitFor([&] { return resultRequests().size() == 1 && CloudJobsTab::downloadingIds().isEmpty(); }, 30000));
  EXPECT_EQ(resultRequests(), QStringList{"31"});
  ASSERT_TRUE(waitFor([&] { return SnackBar::current(tab) && SnackBar::current(tab)->text().startsWith(QStringLiteral("⚠️ HTTP 404")); }));
  EXPECT_FALSE(CloudJobsTab::autoTried().contains(31));
  EXPECT_FALSE(QFile::exists(splatIn(maison, 31, "maison_a")));
  QTest::mouseClick(shownRow(32)->findChild<QToolButton*>(QStringLiteral("downloadButton")), Qt::LeftButton);
  EXPECT_EQ(SnackBar::current(tab)->text(), QStringLiteral("⚠️ ") + tr("cloud_no_project") + QStringLiteral(" — « splat »"));

  // The next load tries again, slowly: a second press meanwhile does nothing.
  FakeCloud::Reply slow = FakeCloud::raw(200, splat);
  slow.delayMs = 1500;
  fake().script(QStringLiteral("result"), slow);
  QTest::mouseClick(tab->findChild<QToolButton*>(QStringLiteral("refreshButton")), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return CloudJobsTab::downloadingIds().contains(31); }));
  ASSERT_TRUE(waitFor([&] { return shownRow(31) && shownRow(31)->findChild<QWidget*>(QStringLiteral("progressRing")); }));
  EXPECT_EQ(shownRow(31)->findChild<QToolButton*>(QStringLiteral("downloadButton")), nullptr);
  for (const char* lang : {"en", "fr", "de"}) {
    Loc::instance().setLang(QString::fromLatin1(lang));
    saveScreenshot(&window, QStringLiteral("cloud_tab_fetch_") + lang);
  }
  Loc::instance().setLang(QStringLiteral("en"));
  awaitFuture(tab->download(31, QStringLiteral("maison_a")));  // returns at once
  ASSERT_TRUE(waitFor([&] { return QFile::exists(splatIn(maison, 31, "maison_a")) && CloudJobsTab::downloadingIds().isEmpty(); }, 30000));
  EXPECT_EQ(resultRequests(), (QStringList{"31", "31"}));
  ASSERT_TRUE(waitFor([] { return dialogNamed(QStringLiteral("splatReadyDialog")) != nullptr; }));
  closeAnnouncements();
  // Once fetched, later loads leave it.
  QTest::mouseClick(tab->findChild<QToolButton*>(QStringLiteral("refreshButton")), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return shownRow(31) && shownRow(31)->findChild<QLabel*>(QStringLiteral("fetchedMark")); }));
  QTest::qWait(300);
  EXPECT_EQ(resultRequests().size(), 2);
}

// Progress redraws one report in three when the clock moves 100 ms a report.
// The answer comes in pieces, each sent once the previous one was reported,
// so that there are at least as many reports as pieces however the machine
// runs.
TEST_F(CloudTab, ProgressRedrawsAtMostEvery300Ms)
{
  qint64 now = 0;
  auto calls = std::make_shared<int>(0);
  FakeCloud::Reply answer = FakeCloud::raw(200, quarlis::testing::zipOfSize("splat.ply", 6 << 20));
  answer.pieces = 8;
  answer.nextPiece = [calls](int sent) { return *calls - 1 >= sent; };
  fake().always(QStringLiteral("result"), answer);
  CloudJobsTab::clock() = [&now, calls] {
    ++*calls;
    return now += 100;
  };
  history({entry(41, "maison_a", "done")});
  open(maison);
  ASSERT_TRUE(waitFor([&] { return QFile::exists(splatIn(maison, 41, "maison_a")) && CloudJobsTab::downloadingIds().isEmpty(); }, 30000));
  const int reports = *calls - 1;
  ASSERT_GE(reports, 8);
  EXPECT_EQ(tab->progressRedraws(), reports / 3);
}

// The newest job of this run: its label, ring, bar and the pod line.
TEST_F(CloudTab, CurrentJobCard)
{
  history({});
  open(maison);
  EXPECT_EQ(tab->findChild<QLabel*>(QStringLiteral("noJobs"))->text(), tr("cloud_no_jobs"));
  CloudJob* job = CloudJob::spawn();
  job->name = QStringLiteral("Maison_A_colmap");
  job->pod = QJsonObject{{"gpu_type", "NVIDIA GeForce RTX 4090"}, {"gpu", 87.6}, {"vram", -1}, {"cpu", 12}};
  job->jobId = 5;
  job->_phase(QStringLiteral("processing"), 0.4);
  ASSERT_TRUE(waitFor([&] {
    auto* pod = tab->findChild<QLabel*>(QStringLiteral("podLine"));
    return pod && pod->isVisible();
  }));
  QLabel* pod = nullptr;
  for (QLabel* l : tab->findChildren<QLabel*>(QStringLiteral("podLine")))
    if (l->isVisible())
      pod = l;
  EXPECT_EQ(pod->text(), QStringLiteral("🖥 GeForce RTX 4090 · GPU 88% · VRAM — · CPU 12% · RAM —"));
  for (const char* lang : {"en", "fr", "de"}) {
    Loc::instance().setLang(QString::fromLatin1(lang));
    saveScreenshot(&window, QStringLiteral("cloud_tab_running_") + lang);
  }
  Loc::instance().setLang(QStringLiteral("en"));
  // A finished job of this run loads the history again.
  fake().log.clear();
  job->_phase(QStringLiteral("done"));
  ASSERT_TRUE(waitFor([] { return !fake().requests(QStringLiteral("list")).empty(); }));
  job->_phase(QStringLiteral("error"));
  CloudJob::clearFinished();
}

}  // namespace
}  // namespace quarlis::app
