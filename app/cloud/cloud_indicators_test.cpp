// The top bar's cloud chips over the splat pool, the service's running
// splat jobs and the poller's state, the last driven through the fake
// service; and the ready message of a server-side result in a real window.
#include "app/cloud/cloud_indicators.h"

#include "app/cloud/cloud_jobs.h"
#include "app/cloud/cloud_splat.h"
#include "app/cloud/cloud_splat_job.h"
#include "app/core/consent_manager.h"
#include "app/core/loc.h"
#include "app/core/prefs.h"
#include "app/home/home_startup.h"
#include "app/models/app_model.h"
#include "app/widgets/messages.h"
#include "testing/fakecloud/fake_cloud.h"
#include "testing/fakecloud/result_archive.h"
#include "testing/qt/widget_test.h"

#include <QHBoxLayout>
#include <QJsonArray>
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
using quarlis::testing::waitFor;

FakeCloud& fake() { return quarlis::testing::sharedFakeCloud(); }

// Builds one entry of a job listing. has_result follows the status as the number 1 or 0, which the
// poller's flag() reads. There is no created_at, so the poller's age test does not skip such a
// job.
QJsonObject listed(qint64 id, const QString& name, const QString& status, double progress = 0)
{
  return {{"id", id},       {"name", name}, {"job_status", status}, {"job_progress", progress},
          {"has_result", status == "done" ? 1 : 0}, {"result_mb", 12}};
}

// Sets what the fake service answers to `action`: the tests use "list" for the splat projects and
// "lidar_list" for the poller.
void listing(const char* action, const QList<QJsonObject>& jobs)
{
  quarlis::testing::answerProjects(fake(), QLatin1String(action), jobs);
}

class Indicators : public ::testing::Test {
 protected:
  void SetUp() override
  {
    // The expected texts below are English, and a test may leave another language behind.
    Loc::instance().setLang(QStringLiteral("en"));
    fake().clearScripts();
    fake().log.clear();
    // Without a token the poller's refresh empties its list and ends before asking the service, so
    // it must be in place before the tests start.
    awaitFuture(DidazEvidi::setToken(fake().account.token));
    auto* row = new QHBoxLayout(&bar);
    row->setContentsMargins(8, 4, 8, 4);
    bar.resize(640, 40);
  }
  QWidget bar;
};

// Tap on the chip of this run's jobs, and every case of its text and mark,
// the service's running job last once the pool is cleared.
TEST_F(Indicators, SplatJobChip)
{
  // The service still runs one of the account's splat jobs.
  listing("list", {QJsonObject{{"id", 5}, {"name", "Salon"}, {"status", "processing"}, {"job_status", "processing"},
                               {"job_progress", 0.5}}});
  // The constructor starts the watch on the service's jobs, so the listing above has to be set
  // before this line.
  auto* chip = new CloudJobIndicator(&bar);
  bar.layout()->addWidget(chip);
  bar.show();
  ASSERT_TRUE(waitFor([] { return DidazEvidi::serverActive().size() == 1; }, 20000));
  EXPECT_EQ(chip->text(), QStringLiteral("☁ Processing 50%"));
  EXPECT_EQ(chip->mark(), QStringLiteral("ring"));
  EXPECT_EQ(chip->ringValue().value_or(-1), 0.5);

  // The order in which jobs are spawned matters: mark, ring and label come from the newest.
  CloudJob* upload = CloudJob::spawn();
  CloudJob* finished = nullptr;
  CloudJob* second = nullptr;
  // The cases run in order and build on each other: each `set` changes the pool left by the one
  // before, so they cannot be moved or run alone.
  struct Case {
    const char* what;
    std::function<void()> set;
    QString text, mark;
    std::optional<double> ring;
  };
  const Case cases[] = {
      {"one upload at 37 %", [&] { upload->_phase("upload", 0.37); },
       QStringLiteral("☁ ") + tr("cloud_step_upload") + QStringLiteral(" 37%"), "ring", 0.37},
      {"two active and one finished: the mark follows the newest",
       [&] {
         // The pool then holds the upload at 0.37, a finished job and one processing at 0.6: two
         // active, so the text is the count while the ring shows 0.6.
         finished = CloudJob::spawn();
         finished->_phase("done");
         second = CloudJob::spawn();
         second->_phase("processing", 0.6);
       },
       QStringLiteral("☁ 2 jobs"), "ring", 0.6},
      {"newest finished", [&] { second->_phase("done"); }, QStringLiteral("☁ ") + tr("cloud_step_done"), "check", {}},
      {"an error alone",
       [&] {
         CloudJob::clearFinished();
         // The error text is set before the phase, so that the redraw brought by the phase change
         // already finds it.
         upload->error = QStringLiteral("quota");
         upload->_phase("error");
       },
       QStringLiteral("☁ ⚠️ quota"), "error", {}},
      {"the pool cleared while the service runs a job",
       [&] {
         // With the last job gone from the pool, the bump makes the chip draw again and fall back
         // to the service's list.
         CloudJob::clearFinished();
         CloudJob::rev().bump();
       },
       QStringLiteral("☁ Processing 50%"), "ring", 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.set();
    EXPECT_EQ(chip->text(), c.text);
    EXPECT_EQ(chip->mark(), c.mark);
    // Other marks hide the ring, and its value then means nothing.
    if (c.mark == QLatin1String("ring"))
      EXPECT_EQ(chip->ringValue(), c.ring);
    if (QLatin1String(c.what).startsWith(QLatin1String("one upload")))
      for (const char* lang : {"en", "fr", "de"}) {
        Loc::instance().setLang(QString::fromLatin1(lang));
        // The label was built in the former language, so it is drawn again before the picture.
        chip->refresh();
        saveScreenshot(&bar, QStringLiteral("cloud_chip_upload_") + lang);
      }
    Loc::instance().setLang(QStringLiteral("en"));
  }
  QWidget* tappedOn = nullptr;
  // Replaced after the chip was built, which works because the tap looks the function up when it
  // happens.
  CloudJobIndicator::openSendDialog() = [&](QWidget* context) { tappedOn = context; };
  QTest::mouseClick(chip, Qt::LeftButton);
  EXPECT_EQ(tappedOn, chip);
}

// The extraction chip: a download beside a running extraction shows the
// download; a running one alone shows it; waiting results ask for a folder.
TEST_F(Indicators, ExtractionChip)
{
  // The poller is one object for the whole process and keeps its state in the preferences, so the
  // keys are removed to keep earlier runs from showing through.
  CloudJobs& poller = CloudJobs::instance();
  for (const char* key : {"cloudjob_since", "cloudjob_done", "cloudjob_asked", "cloudjob_seen", "cloudjob_dest",
                          "cloudjob_wanted", "cloudjob_filter"})
    Prefs::remove(QString::fromLatin1(key));
  // With no stored start date, the first refresh marks each listed job as done without fetching
  // it. An empty listing uses up that step, so the jobs below count as new.
  listing("lidar_list", {});
  awaitFuture(poller.refresh());
  auto* chip = new CloudExtractionIndicator(&bar);
  bar.layout()->addWidget(chip);
  bar.show();
  EXPECT_TRUE(chip->isHidden());

  // A result downloading slowly while another job runs.
  QTemporaryDir dest;
  // A registered folder is what makes the walk fetch job 81 instead of adding it to the waiting
  // results.
  poller.registerDestination(81, dest.path());
  FakeCloud::Reply slow = FakeCloud::raw(200, quarlis::testing::zipArchive({{"nuage.ply", "ply"}}));
  // Holds the answer back long enough for the download state to be seen at 0 %.
  slow.delayMs = 1500;
  fake().script(QStringLiteral("result"), slow);
  // Job 80 is walked first and merely noted as running; the walk then stops at 81 to fetch it.
  listing("lidar_list", {listed(80, "Hangar", "processing", 0.42), listed(81, "Cour", "done")});
  // Not awaited yet: the checks that follow need the refresh in the middle of its download.
  QFuture<void> refreshed = poller.refresh();
  ASSERT_TRUE(waitFor([&] { return poller.downloading().has_value(); }, 20000));
  const struct {
    const char* lang;
    const char* text;
  } downloading[] = {{"en", "Cloud result “Cour”: downloading… 0 %"}, {"fr", "Résultat cloud « Cour » : téléchargement… 0 %"},
                     {"de", "Cloud-Ergebnis „Cour“: Download… 0 %"}};
  for (const auto& c : downloading) {
    Loc::instance().setLang(QString::fromLatin1(c.lang));
    // No refresh() here: this chip listens to language changes itself.
    EXPECT_EQ(chip->text(), QString::fromUtf8(c.text));
    saveScreenshot(&bar, QStringLiteral("cloud_chip_download_") + c.lang);
  }
  Loc::instance().setLang(QStringLiteral("en"));
  EXPECT_FALSE(chip->tappable());
  // Once the fetch ends the download is cleared, and the running job shows: 0.42 becomes 42 %.
  awaitFuture(refreshed);
  EXPECT_EQ(chip->text(), QStringLiteral("Cloud extraction running: “Hangar” — 42 %"));
  EXPECT_EQ(chip->mark(), QStringLiteral("ring"));
  // Empties the event queue, so that the notice for job 81 does not linger into the next part.
  while (poller.event())
    poller.consumeEvent();

  // Two results without a folder: the chip asks, a tap opens one choice for both.
  listing("lidar_list", {listed(82, "Nord", "done"), listed(83, "Sud", "done")});
  awaitFuture(poller.refresh());
  EXPECT_EQ(chip->text(), trf("cloudjob_waiting", 2));
  EXPECT_EQ(chip->mark(), QStringLiteral("help"));
  EXPECT_TRUE(chip->tappable());
  for (const char* lang : {"en", "fr", "de"}) {
    Loc::instance().setLang(QString::fromLatin1(lang));
    saveScreenshot(&bar, QStringLiteral("cloud_chip_waiting_") + lang);
  }
  Loc::instance().setLang(QStringLiteral("en"));
  std::vector<qint64> many, one;
  CloudJobs::onPickDestinations = [&](const std::vector<CloudExtraction>& list) {
    for (const CloudExtraction& j : list)
      many.push_back(j.id);
  };
  CloudJobs::onPickDestination = [&](const CloudExtraction& j) { one.push_back(j.id); };
  // Both hooks are set; the one for the whole list must win and the other stay untouched.
  QTest::mouseClick(chip, Qt::LeftButton);
  EXPECT_EQ(many, (std::vector<qint64>{82, 83}));
  EXPECT_TRUE(one.empty());
  CloudJobs::onPickDestinations = nullptr;
  QTest::mouseClick(chip, Qt::LeftButton);
  // With the single hook alone, the first waiting result is the one handed over.
  EXPECT_EQ(one, std::vector<qint64>{82});
  CloudJobs::onPickDestination = nullptr;
  QTest::mouseClick(chip, Qt::LeftButton);  // neither hook: nothing
  EXPECT_EQ(one.size(), 1u);

  // With the home screen's hooks, both results open one dialog.
  ConsentManager::bindPreferences(true);
  Prefs::setValue(QStringLiteral("consentAsked"), true);
  QWidget screen;
  HomeStartup::attach(&screen, nullptr);
  screen.show();
  // Both results still wait, since the hooks above noted ids without assigning a folder.
  QTest::mouseClick(chip, Qt::LeftButton);
  QDialog* pending = nullptr;
  ASSERT_TRUE(waitFor([&] { return (pending = dialogNamed(QStringLiteral("pendingResultsDialog"))) != nullptr; }));
  EXPECT_EQ(pending->windowTitle(), trf("cloudjob_multi_title", 2));
  EXPECT_EQ(dialogNamed(QStringLiteral("cloudChooseDialog")), nullptr);
  // Closed without a choice.
  pending->reject();
  while (poller.event())
    poller.consumeEvent();
}

// A server-side job turning done with its folder registered: the ready
// message, whose action opens the project.
TEST(ReadyMessage, OpensTheProject)
{
  Loc::instance().setLang(QStringLiteral("en"));
  ConsentManager::bindPreferences(true);
  Prefs::setValue(QStringLiteral("consentAsked"), true);
  fake().clearScripts();
  awaitFuture(DidazEvidi::setToken(fake().account.token));
  CloudJobs& poller = CloudJobs::instance();
  // Clears the start date, the done set and the folders, so that job 91 is judged afresh.
  for (const char* key : {"cloudjob_since", "cloudjob_done", "cloudjob_dest"})
    Prefs::remove(QString::fromLatin1(key));
  while (poller.event())
    poller.consumeEvent();
  // Must come before job 91 is listed; otherwise the first refresh would mark it as done and never
  // fetch it.
  listing("lidar_list", {});
  awaitFuture(poller.refresh());  // the machine's first listing

  QWidget screen;
  auto* model = new AppModel(&screen);
  screen.resize(800, 500);
  HomeStartup::attach(&screen, model);
  screen.show();
  QTemporaryDir project;
  // Registered before the job is listed as done; without a folder the refresh would ask for one
  // and download nothing.
  poller.registerDestination(91, project.path());
  fake().always(QStringLiteral("result"), FakeCloud::raw(200, quarlis::testing::zipArchive({{"nuage.ply", "ply"}})));
  listing("lidar_list", {listed(91, "Atelier", "done")});
  awaitFuture(poller.refresh(), 60000);
  // The entry has no kind, so it counts as "lidar" and gets its own folder, cloud_91, below the
  // project. It has no has_scan either, so the result is the one thing fetched.
  ASSERT_TRUE(QFile::exists(project.path() + "/EXPORT_quarlis/cloud_91/nuage.ply"));
  SnackBar* bar = nullptr;
  ASSERT_TRUE(waitFor([&] { return (bar = SnackBar::current(&screen)) != nullptr; }, 10000));
  EXPECT_EQ(bar->text(), trf("cloudjob_ready", QStringLiteral("Atelier")));
  const auto actions = bar->findChildren<QPushButton*>();
  ASSERT_EQ(actions.size(), 1);
  EXPECT_EQ(actions.first()->text(), tr("cloudjob_open_project"));
  saveScreenshot(&screen, QStringLiteral("cloud_ready_message_en"));
  QTest::mouseClick(actions.first(), Qt::LeftButton);
  // The action opens the project's root, not the cloud_91 folder inside it; the event carries both
  // paths.
  EXPECT_EQ(model->folder.value_or(""), project.path());
}

}  // namespace
}  // namespace quarlis::app
