// The poller of server-side jobs over scripted listings of the fake service:
// what it remembers, fetches and tells, and what hostile archives cannot do.
#include "app/cloud/cloud_jobs.h"

#include "app/cloud/cloud_splat.h"
#include "app/common/cloud_request.h"
#include "app/core/prefs.h"
#include "app/models/app_model.h"
#include "testing/fakecloud/fake_cloud.h"
#include "testing/fakecloud/result_archive.h"
#include "testing/peers.h"
#include "testing/qt/widget_test.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace quarlis::app {
namespace {

using quarlis::testing::awaitFuture;
using quarlis::testing::FakeCloud;

FakeCloud& fake() { return quarlis::testing::sharedFakeCloud(); }
// The poller is one instance for the whole run, so its jobs and waiting entries carry over from
// test to test. The tests that fetch keep to id ranges of their own (100s, 200s, 300s and so on),
// so that what one remembers about a job does not decide another.
CloudJobs& poller() { return CloudJobs::instance(); }

// A listing entry that is ready to fetch unless told otherwise: it has a result and no created_at,
// kind or scan. Keys in `extra` win, because insert replaces a value already there; job(7, "done",
// {{"has_result", 0}}) would list a job without a result.
QJsonObject job(qint64 id, const QString& status, QJsonObject extra = {})
{
  QJsonObject o{{"id", id}, {"name", QStringLiteral("scan-%1").arg(id)}, {"job_status", status}, {"has_result", 1}};
  for (auto it = extra.begin(); it != extra.end(); ++it)
    o.insert(it.key(), it.value());
  return o;
}

// Sets only what the service answers; the poller learns of it at the next refresh().
void listing(const QList<QJsonObject>& jobs) { quarlis::testing::answerProjects(fake(), QStringLiteral("lidar_list"), jobs); }

// Archives with entries "name" → text, and links "name" → "@target".
QByteArray zipOf(const std::vector<std::pair<QString, QString>>& entries)
{
  return quarlis::testing::zipArchive(entries);
}

QString readText(const QString& path)
{
  QFile f(path);
  // A file that cannot be opened gives a marker instead of an empty text, so a comparison tells a
  // missing file from an empty one.
  return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QStringLiteral("<absent>");
}

// Returns void because ASSERT_TRUE needs that. A failed assertion leaves this helper only, and the
// calling test goes on.
void writeText(const QString& path, const QString& text)
{
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(text.toUtf8());
}

// Every file below `root` with its content, links shown as links.
QStringList tree(const QString& root)
{
  QStringList out;
  // Without FollowSymlinks the iterator lists a link but does not enter it, so files behind a link
  // are not counted as files of `root`. Folders get no line of their own: an empty folder and a
  // missing one both give an empty list.
  QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    const QString rel = QDir(root).relativeFilePath(path);
    // Links are tested first, since isFile() looks through a link at its target and would report a
    // linked file as a plain one.
    if (it.fileInfo().isSymLink())
      out << rel + QStringLiteral(" -> ") + it.fileInfo().symLinkTarget();
    else if (it.fileInfo().isFile())
      out << rel + '=' + readText(path);
  }
  // The iterator promises no order. Expected lists must therefore be written in sorted order,
  // where "." and capitals come before small letters.
  out.sort();
  return out;
}

// Starts each test logged in, with none of the poller's stored keys and no pending event. The
// usual order in a test is firstRun(), then registerDestination() and a listing, then refresh(),
// then a look at the files, the events and the request log.
class CloudJobsTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    fake().clearScripts();
    fake().log.clear();
    // With these keys gone the next refresh counts as the first one on this machine, which is what
    // firstRun() relies on.
    for (const char* key : {"cloudjob_since", "cloudjob_done", "cloudjob_asked", "cloudjob_seen", "cloudjob_dest",
                            "cloudjob_wanted", "cloudjob_filter"})
      Prefs::remove(QString::fromLatin1(key));
    awaitFuture(DidazEvidi::setToken(fake().account.token));
    // Throws away events an earlier test left in the queue; they would otherwise be counted by the
    // next drain().
    drain();
    fetched.clear();
    CloudJobs::onResultDownloaded = [this](const QString& folder) { fetched << folder; };
  }
  // The hook is static and captures the fixture, so it must not outlive it.
  void TearDown() override { CloudJobs::onResultDownloaded = nullptr; }

  // The first listing of this machine, with nothing on the account.
  void firstRun(const QList<QJsonObject>& jobs = {})
  {
    // Jobs in this first listing are marked as done without being fetched. A test that wants a
    // download must therefore list its job only after this call.
    listing(jobs);
    refresh();
    ASSERT_TRUE(Prefs::contains(QStringLiteral("cloudjob_since")));
  }
  // The future also covers the downloads that the listing sets off, so files and events can be
  // checked as soon as this returns. The long limit leaves room for them.
  void refresh() { awaitFuture(poller().refresh(), 120000); }
  // The events raised since the last call, oldest first.
  std::vector<CloudExtractionEvent> drain()
  {
    std::vector<CloudExtractionEvent> out;
    // event() shows only the front of the queue, and consumeEvent() brings up the next one. The
    // event is copied before it is consumed, and the loop ends when nothing is left.
    while (poller().event()) {
      out.push_back(*poller().event());
      poller().consumeEvent();
    }
    return out;
  }
  QStringList done() { return Prefs::value(QStringLiteral("cloudjob_done")).toStringList(); }
  // Replies are handed out per action in the order they were scripted, not by job, so `id` only
  // tells the reader which job is meant. With several downloads the scripts must follow the order
  // of the requests.
  void result(qint64 id, const QByteArray& zip) { fake().script(QStringLiteral("result"), FakeCloud::raw(200, zip)); (void)id; }
  // Counts since the log was last cleared, which is at SetUp unless the test clears it again.
  size_t count(const char* action) { return fake().requests(QString::fromLatin1(action)).size(); }

  QTemporaryDir dir;
  QStringList fetched;
};

// The first object takes its state from "status" because "job_status" is absent, and its kind
// falls back to "lidar". A blank error text counts as none, and the creation time is read as UTC.
TEST(CloudExtractionTest, FieldsFromTheListing)
{
  const CloudExtraction e = CloudExtraction::fromJson(QJsonObject{{"id", 12.0},
                                                                  {"name", "Hall"},
                                                                  {"status", "processing"},
                                                                  {"has_scan", true},
                                                                  {"scan_mb", 3.5},
                                                                  {"has_result", "1"},
                                                                  {"created_at", "2025-03-02 10:15:00"},
                                                                  {"error_msg", "   "}});
  EXPECT_EQ(e.id, 12);
  EXPECT_EQ(e.kind, QStringLiteral("lidar"));
  EXPECT_EQ(e.status, QStringLiteral("processing"));
  EXPECT_TRUE(e.running());
  EXPECT_TRUE(e.hasScan);
  EXPECT_FALSE(e.hasResult);  // only 1 or true count
  ASSERT_TRUE(e.createdAt);
  EXPECT_EQ(*e.createdAt, QDateTime(QDate(2025, 3, 2), QTime(10, 15), Qt::UTC));
  EXPECT_FALSE(e.errorMsg);
  // "job_status" wins over "status" here: the job is in error although the other field says done.
  // An error text that is not blank keeps its outer spaces, and an unreadable date gives no date
  // instead of a failure.
  const CloudExtraction j = CloudExtraction::fromJson(
      QJsonObject{{"job_status", "error"}, {"status", "done"}, {"error_msg", " no bag "}, {"created_at", "hier"}});
  EXPECT_EQ(j.status, QStringLiteral("error"));
  EXPECT_EQ(j.errorMsg, QStringLiteral(" no bag "));
  EXPECT_FALSE(j.createdAt);
  EXPECT_FALSE(j.running());
  // A field of the wrong type is refused outright, unlike the unreadable date above.
  EXPECT_THROW(CloudExtraction::fromJson(QJsonObject{{"name", 5}}), cloud::Unreadable);
}

TEST_F(CloudJobsTest, FirstRunMarksEverythingThenANewJobIsFetchedIntoItsFolder)
{
  // Both jobs end up in the done list with no request and no event: history that existed before
  // this machine's first listing is not downloaded.
  firstRun({job(1, "done"), job(2, "error")});
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(count("result"), 0u);
  EXPECT_EQ(done(), (QStringList{"1", "2"}));
  EXPECT_EQ(poller().jobs().size(), 2u);

  // A job submitted afterwards, with its folder registered at submission.
  poller().registerDestination(3, dir.path());
  // While job 3 is processing nothing is raised or fetched; the registered folder is used once the
  // listing says done.
  listing({job(1, "done"), job(2, "error"), job(3, "processing")});
  refresh();
  EXPECT_TRUE(drain().empty());
  listing({job(1, "done"), job(2, "error"), job(3, "done")});
  result(3, zipOf({{"cloud.ply", "ply"}, {"report/notes.txt", "ok"}}));
  AppModel model;
  model.folder = dir.path();
  // Replaces the hook from SetUp, so it has to fill `fetched` itself. The model is told of the new
  // folder here, which is why its checks further down need no rescan of their own.
  CloudJobs::onResultDownloaded = [&](const QString& folder) {
    fetched << folder;
    model.markNewPlyFiles(folder);
    model.rescanClouds();
  };
  std::vector<double> progress;
  const QMetaObject::Connection watch = QObject::connect(&poller(), &CloudJobs::downloadingChanged, [&] {
    // The signal can also arrive when no download is current, so the value is tested before it is
    // read.
    if (poller().downloading()) {
      EXPECT_EQ(poller().downloading()->id, 3);
      progress.push_back(poller().downloading()->progress);
    }
  });
  refresh();
  // The lambda holds references to locals while the poller lives on, so it is disconnected before
  // the later refresh and the end of the test.
  QObject::disconnect(watch);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front(), 0.0);
  EXPECT_EQ(progress.back(), 1.0);  // the announced length reached
  const QString target = dir.path() + QStringLiteral("/EXPORT_quarlis/cloud_3");
  EXPECT_EQ(tree(target), (QStringList{"cloud.ply=ply", "report/notes.txt=ok"}));
  EXPECT_EQ(fetched, QStringList{target});
  EXPECT_TRUE(model.isNewFile(target + QStringLiteral("/cloud.ply")));
  ASSERT_EQ(model.clouds.size(), 1u);
  EXPECT_EQ(model.clouds[0].path, target + QStringLiteral("/cloud.ply"));
  const auto events = drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_FALSE(events[0].failed || events[0].needsFolder);
  EXPECT_EQ(events[0].resultPath, target);
  EXPECT_EQ(events[0].projectRoot, dir.path());
  EXPECT_TRUE(done().contains("3"));
  EXPECT_FALSE(poller().downloading());
  // Fetched once only.
  refresh();
  // Job 3 is still listed as done at this refresh; its id in the done list is what keeps the count
  // at one.
  EXPECT_EQ(count("result"), 1u);
  EXPECT_TRUE(drain().empty());
  const FakeCloud::Request r = fake().requests(QStringLiteral("result")).front();
  EXPECT_EQ(r.token(), fake().account.token.toUtf8());
  EXPECT_TRUE(r.rawQuery.contains("project=3"));
}

TEST_F(CloudJobsTest, OldJobWaitsForAssignAndDeletedFolderWaitsOnce)
{
  firstRun();
  // Three days before the mark that firstRun() has just stored, written in the form the service
  // uses. Job 7 was not in the first listing, so its age alone keeps it from being fetched: it
  // raises no event and does not enter awaiting().
  const QString old = QDateTime::currentDateTimeUtc().addDays(-3).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
  const QString gone = dir.filePath(QStringLiteral("gone"));
  poller().registerDestination(8, gone);  // never created
  listing({job(7, "done", {{"created_at", old}}), job(8, "done")});
  refresh();
  refresh();
  const auto events = drain();
  ASSERT_EQ(events.size(), 1u);  // one needs-folder event over two refreshes
  EXPECT_TRUE(events[0].needsFolder);
  EXPECT_EQ(events[0].job.id, 8);
  ASSERT_EQ(poller().awaiting().size(), 1u);
  EXPECT_EQ(poller().awaiting()[0].id, 8);
  EXPECT_EQ(count("result"), 0u);

  // The old job comes in once assigned, and leaves the wanted list.
  result(7, zipOf({{"old.ply", "o"}}));
  // An explicit assignment overrides the age rule. It stores the filter "all" for the job, and
  // once the result is in, the id moves from the wanted list to the done list.
  awaitFuture(poller().assign(CloudExtraction::fromJson(job(7, "done")), dir.path(), false), 120000);
  EXPECT_EQ(readText(dir.filePath(QStringLiteral("EXPORT_quarlis/cloud_7/old.ply"))), QStringLiteral("o"));
  EXPECT_FALSE(Prefs::value(QStringLiteral("cloudjob_wanted")).toStringList().contains("7"));
  EXPECT_EQ(Prefs::value(QStringLiteral("cloudjob_filter")).toString(), QStringLiteral(R"({"7":"all"})"));
  EXPECT_TRUE(done().contains("7"));
  const auto ready = drain();
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].job.id, 7);

  // Assigning the waiting job takes it out of awaiting; a re-download fetches again.
  result(8, zipOf({{"a.ply", "1"}}));
  awaitFuture(poller().assign(CloudExtraction::fromJson(job(8, "done")), dir.path(), false), 120000);
  EXPECT_TRUE(poller().awaiting().empty());
  result(8, zipOf({{"a.ply", "2"}}));
  // Job 8 is already done, so the last argument asks for a new download. The second archive
  // replaces the first: a.ply goes from "1" to "2".
  awaitFuture(poller().assign(CloudExtraction::fromJson(job(8, "done")), dir.path(), true), 120000);
  EXPECT_EQ(readText(dir.filePath(QStringLiteral("EXPORT_quarlis/cloud_8/a.ply"))), QStringLiteral("2"));
  // One request for job 7 and two for job 8. Only job 8's two events remain, as job 7's was
  // drained above.
  EXPECT_EQ(count("result"), 3u);
  EXPECT_EQ(drain().size(), 2u);
}

TEST_F(CloudJobsTest, FailedEventsOnEachTurnToError)
{
  // `statuses` are successive listings of one job and `failed` is the number of events over all of
  // them. An event marks a change to error, and a job first seen in error counts as one: error,
  // processing, error gives 2, while error, error gives 1.
  struct Case {
    const char* name;
    QStringList statuses;
    size_t failed;
  };
  const Case cases[] = {
      {"error twice", {"error", "error"}, 1},
      {"error, processing, error", {"error", "processing", "error"}, 2},
      {"queued then error", {"queued", "error"}, 1},
      {"never error", {"queued", "processing"}, 0},
  };
  qint64 id = 100;
  firstRun();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new id for each case, so the status remembered from the previous case plays no part.
    ++id;
    size_t failed = 0;
    for (const QString& status : c.statuses) {
      listing({job(id, status, {{"error_msg", "no imu"}})});
      refresh();
      for (const CloudExtractionEvent& e : drain()) {
        EXPECT_TRUE(e.failed);
        EXPECT_EQ(e.job.errorMsg, QStringLiteral("no imu"));
        ++failed;
      }
    }
    EXPECT_EQ(failed, c.failed);
  }
}

TEST_F(CloudJobsTest, FiltersAndKinds)
{
  // `results` and `scans` are the expected requests, and `files` is the whole destination
  // afterwards. The scan lands in the project folder itself; a lidar result goes to its own cloud_
  // folder, and a stitch360 result straight into the project folder.
  struct Case {
    const char* name;
    const char* kind;
    bool hasScan;
    const char* filter;  // null: no filter stored
    size_t results, scans;
    QStringList files;
  };
  const Case cases[] = {
      {"all with a scan", "lidar", true, "all", 1, 1,
       {"EXPORT_quarlis/cloud_N/r.ply=r", "LIDAR_a.bag=new"}},
      {"no filter stored", "lidar", true, nullptr, 1, 1,
       {"EXPORT_quarlis/cloud_N/r.ply=r", "LIDAR_a.bag=new"}},
      {"clouds only", "lidar", true, "clouds", 1, 0, {"EXPORT_quarlis/cloud_N/r.ply=r"}},
      {"scan only", "lidar", true, "scan", 0, 1, {"LIDAR_a.bag=new"}},
      {"scan only, no scan on the service", "lidar", false, "scan", 0, 0, {}},
      {"stitching into the folder itself", "stitch360", true, "all", 1, 0, {"r.ply=r"}},
  };
  firstRun();
  qint64 id = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    fake().log.clear();
    QTemporaryDir folder;
    poller().registerDestination(id, folder.path());
    if (c.filter) {
      // The stored value is one JSON object from job id to filter, for example {"203":"clouds"}.
      // Without an entry a job is treated like "all", as the second case shows.
      QJsonObject filters{{QString::number(id), c.filter}};
      Prefs::setValue(QStringLiteral("cloudjob_filter"), QString::fromUtf8(QJsonDocument(filters).toJson()));
    } else {
      Prefs::remove(QStringLiteral("cloudjob_filter"));
    }
    // Both answers are ready in every case, so an unwanted request would succeed and show up in
    // the counts and in the files.
    fake().script(QStringLiteral("result"), FakeCloud::raw(200, zipOf({{"r.ply", "r"}})));
    fake().script(QStringLiteral("scan"), FakeCloud::raw(200, zipOf({{"LIDAR_a.bag", "new"}})));
    listing({job(id, "done", {{"kind", c.kind}, {"has_scan", c.hasScan}})});
    refresh();
    EXPECT_EQ(count("result"), c.results);
    EXPECT_EQ(count("scan"), c.scans);
    QStringList expected;
    for (QString f : c.files)
      expected << f.replace(QStringLiteral("cloud_N"), QStringLiteral("cloud_%1").arg(id));
    EXPECT_EQ(tree(folder.path()), expected);
    // Holds even when the filter leaves nothing to fetch: "scan" on a job without a scan makes no
    // request, yet the job is finished and raises its event.
    EXPECT_TRUE(done().contains(QString::number(id)));
    const auto events = drain();
    ASSERT_EQ(events.size(), 1u);
    // The event names the cloud_ folder for lidar jobs even under the "scan" filter, when no file
    // lands there.
    EXPECT_EQ(events[0].resultPath, c.kind == QLatin1String("stitch360")
                                        ? folder.path()
                                        : folder.path() + QStringLiteral("/EXPORT_quarlis/cloud_%1").arg(id));
    // Drops the answers this case did not use; left in place they would be served to the next
    // case.
    fake().clearScripts();
  }
}

TEST_F(CloudJobsTest, ScanWithOneTopFolderReplacesSameNamedEntries)
{
  firstRun();
  // Three kinds of existing entry: a file and a folder that the scan also brings, and a file it
  // does not know.
  writeText(dir.filePath(QStringLiteral("LIDAR_x.bag")), QStringLiteral("old"));
  writeText(dir.filePath(QStringLiteral("calibration/old.txt")), QStringLiteral("old"));
  writeText(dir.filePath(QStringLiteral("notes.txt")), QStringLiteral("mine"));
  poller().registerDestination(301, dir.path());
  Prefs::setValue(QStringLiteral("cloudjob_filter"), QStringLiteral(R"({"301":"scan"})"));
  fake().script(QStringLiteral("scan"), FakeCloud::raw(200, zipOf({{"scanA/LIDAR_x.bag", "new"},
                                                                    {"scanA/calibration/new.txt", "n"},
                                                                    {"scanA/.hidden", "h"}})));
  listing({job(301, "done", {{"has_scan", 1}})});
  refresh();
  // The single top folder scanA is stripped, and its entries are placed one by one, hidden ones
  // included. A folder of the same name is replaced, not merged, so calibration/old.txt is gone,
  // while notes.txt stays because the archive has no such entry.
  EXPECT_EQ(tree(dir.path()),
            (QStringList{".hidden=h", "LIDAR_x.bag=new", "calibration/new.txt=n", "notes.txt=mine"}));
  const FakeCloud::Request r = fake().requests(QStringLiteral("scan")).front();
  EXPECT_TRUE(r.rawQuery.contains("project=301"));
}

TEST_F(CloudJobsTest, LengthChecks)
{
  firstRun();
  poller().registerDestination(401, dir.path());
  const QByteArray zip = zipOf({{"r.ply", "r"}});
  // One byte less than announced, as when a connection drops near the end.
  FakeCloud::Reply shortBody = FakeCloud::raw(200, zip.left(zip.size() - 1));
  shortBody.announcedLength = zip.size();
  fake().script(QStringLiteral("result"), shortBody);
  listing({job(401, "done")});
  refresh();
  const QString target = dir.filePath(QStringLiteral("EXPORT_quarlis/cloud_401"));
  EXPECT_EQ(tree(target), QStringList());  // the archive deleted
  // A cut download is not marked done and raises no event; that is what lets the next refresh try
  // it again.
  EXPECT_FALSE(done().contains("401"));
  EXPECT_TRUE(drain().empty());
  EXPECT_FALSE(poller().downloading());
  // The next refresh tries again; an answer without a length is taken whole.
  FakeCloud::Reply unannounced = FakeCloud::raw(200, zip);
  unannounced.withoutLength = true;
  fake().script(QStringLiteral("result"), unannounced);
  refresh();
  EXPECT_EQ(tree(target), QStringList{"r.ply=r"});
  EXPECT_TRUE(done().contains("401"));
  // A refused request is retried too, without leaving anything.
  poller().registerDestination(402, dir.path());
  fake().script(QStringLiteral("result"), FakeCloud::raw(404, "non"));
  listing({job(402, "done")});
  refresh();
  EXPECT_FALSE(done().contains("402"));
  // After a refusal there must be no archive file left beside the place where the result would go.
  EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("EXPORT_quarlis/cloud_402/cloud_402.zip"))));
}

TEST_F(CloudJobsTest, EventsQueueOneByOne)
{
  CloudExtractionEvent e;
  std::vector<qint64> shown;
  // Records an id each time an event comes to the front. Pushing 2 and 3 while 1 is showing adds
  // nothing; each consumeEvent() then brings up the next, and the last one leaves the queue empty,
  // which the test for a value skips.
  QObject::connect(&poller(), &CloudJobs::eventChanged, &poller(), [&] {
    if (poller().event())
      shown.push_back(poller().event()->job.id);
  });
  for (qint64 id : {1, 2, 3}) {
    e.job.id = id;
    poller().pushEvent(e);
  }
  EXPECT_EQ(shown, std::vector<qint64>{1});  // the first shows at once
  poller().consumeEvent();
  EXPECT_EQ(shown, (std::vector<qint64>{1, 2}));
  poller().consumeEvent();
  poller().consumeEvent();
  EXPECT_EQ(shown, (std::vector<qint64>{1, 2, 3}));
  EXPECT_FALSE(poller().event());
  // `shown` is a local of this test and the poller outlives it, so the connection must go before
  // the test returns.
  QObject::disconnect(&poller(), &CloudJobs::eventChanged, &poller(), nullptr);
}

TEST_F(CloudJobsTest, RefreshesShareOneListingAndFailuresChangeNothing)
{
  firstRun({job(1, "done")});
  FakeCloud::Reply slow = FakeCloud::json({{"ok", true}, {"projects", QJsonArray{job(1, "done"), job(2, "queued")}}});
  // The delay keeps the first request open while the second refresh() is called; that call then
  // joins it instead of sending its own.
  slow.delayMs = 300;
  fake().always(QStringLiteral("lidar_list"), slow);
  fake().log.clear();
  QFuture<void> a = poller().refresh();
  QFuture<void> b = poller().refresh();
  awaitFuture(a);
  awaitFuture(b);
  EXPECT_EQ(count("lidar_list"), 1u);
  EXPECT_EQ(poller().jobs().size(), 2u);
  // A refused or unreadable listing leaves the jobs as they were.
  for (FakeCloud::Reply bad : {FakeCloud::json({{"ok", false}}), FakeCloud::raw(200, "<html>"),
                               FakeCloud::json({{"ok", true}, {"projects", QJsonArray{QJsonObject{{"id", "x"}}}}})}) {
    // In turn a refusal, a body that is not JSON, and an entry whose id is text. Each must leave
    // the two jobs of the last good listing, so one unreadable entry rejects the whole answer.
    fake().always(QStringLiteral("lidar_list"), bad);
    refresh();
    EXPECT_EQ(poller().jobs().size(), 2u);
  }
  // Logged out: no jobs, no request.
  awaitFuture(DidazEvidi::logout());
  // Cleared after the logout, so the count below covers the refresh alone.
  fake().log.clear();
  refresh();
  EXPECT_TRUE(poller().jobs().empty());
  EXPECT_EQ(count("lidar_list"), 0u);
}

TEST_F(CloudJobsTest, AssignManyFetchesEach)
{
  firstRun();
  QTemporaryDir other;
  listing({job(501, "done"), job(502, "done")});
  // The two answers differ so that the files show which job received which: the assignments are
  // fetched in the order given, 501 first.
  fake().script(QStringLiteral("result"), FakeCloud::raw(200, zipOf({{"a.ply", "a"}})));
  fake().script(QStringLiteral("result"), FakeCloud::raw(200, zipOf({{"b.ply", "b"}})));
  awaitFuture(poller().assignMany({{QStringLiteral("clouds"), CloudExtraction::fromJson(job(501, "done")), dir.path()},
                                   {QStringLiteral("all"), CloudExtraction::fromJson(job(502, "done")), other.path()}}),
              120000);
  EXPECT_EQ(tree(dir.path()), QStringList{"EXPORT_quarlis/cloud_501/a.ply=a"});
  EXPECT_EQ(tree(other.path()), QStringList{"EXPORT_quarlis/cloud_502/b.ply=b"});
  EXPECT_EQ(drain().size(), 2u);
  // Both ids have left the wanted list once their results are in.
  EXPECT_TRUE(Prefs::value(QStringLiteral("cloudjob_wanted")).toStringList().isEmpty());
}

// Archives that would write outside their folder, and destinations holding
// links to folders outside: nothing outside changes.
TEST_F(CloudJobsTest, HostileArchivesAndLinksChangeNothingOutside)
{
  // `entries` follow zipOf, where a text starting with "@" makes a link. `fetched` says whether
  // the job ends up done. One bad entry rejects the whole archive, so in those cases `files` is
  // empty and only the two links remain.
  struct Case {
    const char* name;
    const char* kind;
    const char* filter;
    std::vector<std::pair<QString, QString>> entries;
    bool fetched;
    QStringList files;  // the destination afterwards (besides the links made below)
  };
  const Case cases[] = {
      {"absolute name", "lidar", "clouds", {{"/tmp/escape.txt", "x"}}, false, {}},
      {"dot-dot", "lidar", "clouds", {{"../escape.txt", "x"}}, false, {}},
      {"dot-dot inside", "lidar", "clouds", {{"a/../../escape.txt", "x"}}, false, {}},
      {"link entry", "lidar", "clouds", {{"out", "@../../outside"}, {"out/escape.txt", "x"}}, false, {}},
      {"result over a linked folder", "stitch360", "all", {{"ExportPhoto360-Jpg/p_equirect.jpg", "jpg"}}, true,
       {"ExportPhoto360-Jpg/p_equirect.jpg=jpg", "calibration -> OUT"}},
      {"scan over a linked folder", "lidar", "scan", {{"calibration/calib.json", "new"}, {"LIDAR_a.bag", "a"}}, true,
       {"ExportPhoto360-Jpg -> OUT", "LIDAR_a.bag=a", "calibration/calib.json=new"}},
  };
  firstRun();
  qint64 id = 600;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    QTemporaryDir root;
    const QString outside = root.filePath(QStringLiteral("outside"));
    writeText(outside + QStringLiteral("/keep.txt"), QStringLiteral("keep"));
    // These files share their names with archive entries. Writing through a link would turn "mine"
    // into "jpg" or "new", and the comparison with `before` would show it.
    writeText(outside + QStringLiteral("/p_equirect.jpg"), QStringLiteral("mine"));
    writeText(outside + QStringLiteral("/calib.json"), QStringLiteral("mine"));
    const QString dest = root.filePath(QStringLiteral("a/b"));
    QDir().mkpath(dest);
    // Both links are made in every case. When the archive brings a folder of that name, the link
    // itself is replaced by a real folder; the other link stays as it is.
    ASSERT_TRUE(QFile::link(outside, dest + QStringLiteral("/ExportPhoto360-Jpg")));
    ASSERT_TRUE(QFile::link(outside, dest + QStringLiteral("/calibration")));
    const QStringList before = tree(outside);
    poller().registerDestination(id, dest);
    Prefs::setValue(QStringLiteral("cloudjob_filter"), QStringLiteral(R"({"%1":"%2"})").arg(id).arg(c.filter));
    const QByteArray zip = zipOf(c.entries);
    // The same archive answers both actions, as the filter and the kind decide which one is
    // requested.
    fake().script(QStringLiteral("result"), FakeCloud::raw(200, zip));
    fake().script(QStringLiteral("scan"), FakeCloud::raw(200, zip));
    listing({job(id, "done", {{"kind", c.kind}, {"has_scan", 1}})});
    refresh();
    EXPECT_EQ(tree(outside), before);
    EXPECT_FALSE(QFileInfo::exists(root.filePath(QStringLiteral("escape.txt"))));
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/tmp/escape.txt")));
    EXPECT_EQ(done().contains(QString::number(id)), c.fetched);
    if (c.fetched) {
      QStringList expected;
      // OUT stands for the outside folder, whose path is known only at run time.
      for (QString f : c.files)
        expected << f.replace(QStringLiteral("OUT"), outside);
      EXPECT_EQ(tree(dest), expected);
    } else {
      // Nothing unpacked, the archive gone, the links untouched.
      QStringList left = tree(dest);
      // Comparing the whole destination also catches an entry that climbs just one level, which
      // would stay inside `dest` and be missed by the two escape.txt checks above.
      EXPECT_EQ(left, (QStringList{QStringLiteral("ExportPhoto360-Jpg -> ") + outside,
                                   QStringLiteral("calibration -> ") + outside}));
    }
    drain();
    fake().clearScripts();
  }
}

}  // namespace
}  // namespace quarlis::app
