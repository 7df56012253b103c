// Splat jobs through the fake service: what is archived (read by Python's
// zipfile), the three upload roads, the submission answers, the status polls
// and the result, the phases and the log as they go, and the state model's
// reaction to a finished job.
#include "app/cloud/cloud_splat_job.h"

#include "app/cloud/cloud_splat.h"
#include "app/core/loc.h"
#include "app/models/app_model.h"
#include "testing/fakecloud/fake_cloud.h"
#include "testing/peers.h"
#include "testing/qt/widget_test.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <ostream>

#include <gtest/gtest.h>

// GoogleTest finds PrintTo by argument-dependent lookup, so the overload has to sit in the
// namespace QString belongs to, which is not the global one when Qt is built with its own.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
QT_END_NAMESPACE

namespace quarlis::app {
namespace {

using quarlis::testing::awaitFuture;
using quarlis::testing::FakeCloud;

// The service is shared, so scripted replies, the request log and account changes outlast a test.
// SetUp clears the first two, and a test that edits the account has to put it back itself.
FakeCloud& fake() { return quarlis::testing::sharedFakeCloud(); }

// ASSERT_TRUE needs a void function and returns only from this helper: when the file can't be
// opened the test is marked failed, but the caller goes on.
void writeText(const QString& path, const QByteArray& bytes)
{
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(bytes);
}

// Sets the length without writing any content, so a file of 900,000,000 bytes costs almost nothing
// to make on a file system with sparse files.
void sized(const QString& path, qint64 bytes)
{
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  ASSERT_TRUE(f.resize(bytes));
}

// name:compression of each entry of a ZIP, read by Python's zipfile.
QStringList zipEntries(const QString& path)
{
  // In a ZIP, compression type 0 means stored, so "images/a.jpg:0" is an entry kept as it is.
  // Folder entries end in a slash, as in "images/:0".
  const auto run = quarlis::testing::runPython(
      "import sys, zipfile\n"
      "for i in zipfile.ZipFile(sys.argv[1]).infolist():\n"
      "    print('%s:%d' % (i.filename, i.compress_type))\n",
      {path.toStdString()}, "python3");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  QStringList out = QString::fromStdString(run.out).split('\n', Qt::SkipEmptyParts);
  // Sorting frees the comparison from the archive's own order. It runs with the suffix in place,
  // so "sparse/0/:0" comes before "sparse/:0", because '0' sorts before ':'.
  out.sort();
  return out;
}

// Returns bytes, not a path, because the temporary folder is deleted on return. The checks are
// EXPECT, since ASSERT can't be used in a function that returns a value.
QByteArray splatZip()
{
  QTemporaryDir dir;
  const QString out = dir.filePath("r.zip");
  const auto run = quarlis::testing::runPython(
      "import sys, zipfile\nwith zipfile.ZipFile(sys.argv[1], 'w') as z:\n    z.writestr('splat.ply', 'S')\n",
      {out.toStdString()}, "python3");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  QFile f(out);
  EXPECT_TRUE(f.open(QIODevice::ReadOnly));
  return f.readAll();
}

// Malformed JSON gives an empty object and no failure here, so a typing slip in a scripted status
// only shows up in how the job behaves.
QJsonObject statusOf(const char* json) { return QJsonDocument::fromJson(QByteArray(json)).object(); }

class SplatJobTest : public ::testing::Test {
 protected:
  // Runs once for the suite: the FTPS server stays up for all its tests, and the polls come every
  // 5 ms instead of every 6 s.
  static void SetUpTestSuite()
  {
    ASSERT_TRUE(fake().startFtps(QStringLiteral("drop"), QStringLiteral("pw 1")));
    CloudJob::pollIntervalMs() = 5;
  }
  void SetUp() override
  {
    fake().clearScripts();
    fake().log.clear();
    fake().partSize = 4096;
    // The token and the FTPS credentials are stored anew before each test, because some tests
    // store none and the next one would otherwise start without that road.
    awaitFuture(DidazEvidi::setToken(fake().account.token));
    awaitFuture(DidazEvidi::_setFtp(fake().account.ftp));
    ASSERT_TRUE(tmp.isValid());
    // The job's temporary files land in a folder of this test alone, so a test can list what is
    // left behind. The work folder is created with the fixture, before this change, and therefore
    // lies outside it.
    savedTmp = qgetenv("TMPDIR");
    qputenv("TMPDIR", tmp.path().toUtf8());
  }
  void TearDown() override { qputenv("TMPDIR", savedTmp); }

  // The smallest dataset with photos and a sparse model. The name carries a space, brackets, an
  // accent and the _colmap ending to exercise the job's naming, and b.JPG checks that an
  // upper-case extension counts as an image.
  QString dataset(const QString& name = QStringLiteral("Salle 1 (étage)_colmap"))
  {
    const QString d = work.filePath(name);
    writeText(d + "/images/a.jpg", "A");
    writeText(d + "/images/b.JPG", "B");
    writeText(d + "/sparse/0/cameras.txt", "cams");
    return d;
  }
  // Runs the job to its end, recording each phase (with its progress) as it changes.
  void run(CloudJob* job, const std::function<QFuture<void>()>& start)
  {
    seen.clear();
    // The progress is appended straight to the phase, so upload at 0.47 becomes "upload0.47" and
    // at 1 "upload1". A change that leaves both as they were, such as a new log line, adds no
    // entry.
    QObject::connect(job, &CloudJob::changed, job, [this, job] {
      const QString now = job->phase + (job->progress ? QString::number(*job->progress) : QString());
      if (seen.isEmpty() || seen.back() != now)
        seen << now;
    });
    // The job is started only now, after the connection, so that its first phase is recorded too.
    awaitFuture(start(), 60000);
    // Drops every connection that has the job as both sender and context, including those a test
    // made itself. The job outlives the test in the pool, and these lambdas capture the fixture or
    // the test's locals.
    job->disconnect(job);
  }
  // Strips the progress from each entry and merges neighbours: "processing0", "processing0.42"
  // gives a single "processing". This relies on no phase name ending in a digit or a dot.
  QStringList phases() const
  {
    QStringList out;
    for (const QString& s : seen) {
      QString p = s;
      while (!p.isEmpty() && (p.back().isDigit() || p.back() == '.'))
        p.chop(1);
      if (out.isEmpty() || out.back() != p)
        out << p;
    }
    return out;
  }
  // The shortest good ending, for tests about what comes before it: the submission is accepted,
  // the first poll says done and the result is a one-file archive.
  void scriptDone(qint64 project = 12)
  {
    fake().script("submit", FakeCloud::json({{"ok", true}, {"project_id", project}, {"job_id", 340}}));
    fake().script("status", FakeCloud::json(statusOf(R"({"status":"done","job":{"status":"done"}})")));
    fake().script("result", FakeCloud::raw(200, splatZip()));
  }

  QTemporaryDir tmp;
  // Not named after the program: a path holding "splat" is no LiDAR cloud.
  QTemporaryDir work{QDir::tempPath() + "/quarlis-work-XXXXXX"};
  QByteArray savedTmp;
  // Filled by run() for the latest run only, and read by phases().
  QStringList seen;
};

TEST_F(SplatJobTest, DatasetByPartsToTheDownloadedSplat)
{
  const QString d = dataset();
  // The project number comes as a string here and as a number in the other tests. The job has to
  // take both, and 12 is expected below either way.
  fake().script("submit", FakeCloud::json({{"ok", true}, {"project_id", "12"}, {"job_id", 340}}));
  fake().script("status", FakeCloud::json(statusOf(R"({"status":"queued","job":{"status":"queued"}})")));
  fake().script("status", FakeCloud::json(statusOf(R"({"job":{"status":"processing","progress":0,"pod":{"gpu":"A"}}})")));
  fake().script("status", FakeCloud::json(statusOf(R"({"job":{"status":"processing","progress":0.42}})")));
  // The outer status says done while the inner one still says processing, and the outer one is
  // enough to end the polling. StatusPolls covers the reverse, where only the inner status is
  // given.
  fake().script("status", FakeCloud::json(statusOf(R"({"status":"done","job":{"status":"processing"}})")));
  fake().script("result", FakeCloud::raw(200, splatZip()));
  CloudJob* job = CloudJob::spawn();
  QStringList labels;
  // Labels are collected on the way because they depend on the phase, progress and job number of
  // the moment, and the last one alone would not show the percentages.
  QObject::connect(job, &CloudJob::changed, job, [&] {
    if (labels.isEmpty() || labels.back() != job->label())
      labels << job->label();
  });
  const int rev = CloudJob::rev().value();
  run(job, [&] {
    QFuture<void> f = job->start(d, fake().account.token, true, {});
    // A second start while the first runs changes nothing.
    const QStringList log = job->log;
    // The refused call returns a future that is already finished, and neither the log nor the list
    // of submitted paths may show it. For this the first start has to mark the job active before
    // it returns.
    EXPECT_TRUE(job->start(work.filePath("other"), "x", false, {}).isFinished());
    EXPECT_EQ(job->log, log);
    EXPECT_FALSE(DidazEvidi::submittedPaths().contains(work.filePath("other")));
    return f;
  });
  EXPECT_EQ(job->phase, "done") << job->error.value_or("").toStdString();
  EXPECT_EQ(phases(), (QStringList{"zip", "upload", "queued", "processing", "download", "done"}));
  EXPECT_TRUE(seen.contains("processing0.42"));
  EXPECT_GT(CloudJob::rev().value(), rev);
  EXPECT_EQ(job->name, "Salle 1 (étage)");
  EXPECT_EQ(job->projectId, 12);
  EXPECT_EQ(job->jobId, 340);
  EXPECT_EQ(job->resultDir, d + "/cloud_splat");
  // The job's name is reduced for the file: in "Salle 1 (étage)" the first space becomes "_", the
  // run " (é" becomes one "_" and ")" another, which gives "Salle_1_tage_" before
  // "_cloud_12_SPLAT.ply".
  EXPECT_TRUE(QFileInfo::exists(d + "/cloud_splat/Salle_1_tage__cloud_12_SPLAT.ply"));
  EXPECT_TRUE(DidazEvidi::submittedPaths().contains(d));
  const QString no = l10n::tr("cloud_job_no");
  EXPECT_TRUE(labels.contains(l10n::tr("cloud_state_processing") + " 42% · " + no + " 340"));
  // The polls report progress 0 and then 0.42, and the test wants a processing label without a
  // percentage as well as the one with 42%.
  EXPECT_TRUE(labels.contains(l10n::tr("cloud_state_processing") + " · " + no + " 340"));
  ASSERT_GE(job->log.size(), 5);
  // The log is newest first, so index 0 is the end of the run and back() its first step.
  EXPECT_EQ(job->log[0], "\u2705 " + l10n::tr("cloud_step_done") + " → " + d + "/cloud_splat");
  EXPECT_EQ(job->log[1], l10n::tr("cloud_step_download"));
  EXPECT_EQ(job->log[2], l10n::tr("cloud_step_queued") + " — " + no + " 340");
  EXPECT_EQ(job->log.back(), l10n::tr("cloud_step_zip"));

  const FakeCloud::Request s = fake().requests("submit").front();
  QStringList fields;
  for (const auto& [k, v] : s.form())
    fields << k;
  // The order is checked as well as the names. The archive is given by its storage key, with no
  // file part, and a dataset job sends no engine field.
  EXPECT_EQ(fields, (QStringList{"r2_key", "name", "images", "correct_exposure", "sha256"}));
  EXPECT_EQ(s.field("name"), "Salle 1 (étage)");
  EXPECT_EQ(s.field("images"), "2");
  EXPECT_EQ(s.field("correct_exposure"), "1");
  const std::optional<QString> object = fake().objectPath(s.field("r2_key"));
  ASSERT_TRUE(object);
  EXPECT_EQ(zipEntries(*object), (QStringList{"images/:0", "images/a.jpg:0", "images/b.JPG:0", "sparse/0/:0",
                                              "sparse/0/cameras.txt:0", "sparse/:0"}));
  // sha256sum prints the digest first, as 64 hex digits, so the stored object is hashed
  // independently of the job. A part lost or put in the wrong order would change it.
  const auto sum = quarlis::testing::runPeer({"sha256sum", object->toStdString()}, "coreutils");
  EXPECT_EQ(QString::fromStdString(sum.out).left(64), s.field("sha256"));
  EXPECT_TRUE(fake().requests("status").front().rawQuery.contains("project=12"));
  // The archive's temporary folder went after the submission.
  EXPECT_EQ(QDir(tmp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
}

TEST_F(SplatJobTest, SubmissionAnswers)
{
  const QString d = dataset();
  // The service's code is split at its colons: "trop_images:812:600" fills in 812 and 600, and
  // without the third piece the maximum reads "?". An unknown code is shown as it is, a refusal
  // without a code gives the HTTP status, and an acceptance without a project number fails, as
  // there would be nothing to poll.
  struct Case {
    const char* what;
    FakeCloud::Reply answer;
    QString error;
  } cases[] = {
      {"too many", FakeCloud::json({{"ok", false}, {"error", "trop_images:812:600"}}, 400),
       l10n::tr("cloud_err_too_many").replace("{n}", "812").replace("{max}", "600")},
      {"no maximum", FakeCloud::json({{"ok", false}, {"error", "trop_images:812"}}, 400),
       l10n::tr("cloud_err_too_many").replace("{n}", "812").replace("{max}", "?")},
      {"credits", FakeCloud::json({{"ok", false}, {"error", "credits_insuffisants"}}, 402), l10n::tr("cloud_err_credits")},
      {"ok false", FakeCloud::json({{"ok", false}}), "HTTP 200"},
      {"other code", FakeCloud::json({{"ok", false}, {"error", "maintenance"}}, 503), "maintenance"},
      {"no project", FakeCloud::json({{"ok", true}}), "project_id"},
  };
  // One job serves all the cases, which also checks that a failed job can be started again and
  // that nothing of the previous error remains.
  CloudJob* job = CloudJob::spawn();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake().script("submit", c.answer);
    run(job, [&] { return job->start(d, fake().account.token, false, {}); });
    EXPECT_EQ(job->phase, "error");
    EXPECT_EQ(job->error, c.error);
    EXPECT_EQ(job->label(), "\u26A0\uFE0F " + c.error);
    EXPECT_EQ(job->log.front(), "\u26A0\uFE0F " + c.error);
    EXPECT_FALSE(job->progress);
    // A refused submission takes its archive with it.
    EXPECT_TRUE(QDir(tmp.path()).entryList({"didazevidi_*"}, QDir::Dirs).isEmpty());
  }
  // An HTML page is no answer: the decoder's failure ends the job.
  fake().script("submit", FakeCloud::raw(502, "<html>Bad gateway</html>"));
  // The message comes from the JSON decoder, so the test only asks that there is one.
  run(job, [&] { return job->start(d, fake().account.token, false, {}); });
  EXPECT_EQ(job->phase, "error");
  EXPECT_FALSE(job->error.value_or("").isEmpty());
  // The request log is not cleared between the runs, so this covers all seven of them: none went
  // on to poll.
  EXPECT_TRUE(fake().requests("status").empty());
  EXPECT_TRUE(QDir(tmp.path()).entryList({"didazevidi_*"}, QDir::Dirs).isEmpty());
}

TEST_F(SplatJobTest, StatusPolls)
{
  const QString d = dataset();
  const FakeCloud::Reply broken = FakeCloud::raw(500, "<html>oops</html>");
  const FakeCloud::Reply processing = FakeCloud::json(statusOf(R"({"job":{"status":"processing","progress":0.5}})"));
  const FakeCloud::Reply done = FakeCloud::json(statusOf(R"({"job":{"status":"done"}})"));
  // For a failed training the message is chosen in steps: a known error code gives its translated
  // text, an unknown one ("neuf") the service's own text, and with neither the general error label
  // is used.
  struct Case {
    const char* what;
    std::vector<FakeCloud::Reply> replies;
    QString phase, error;
  } cases[] = {
      {"nine failures, then processing", {}, "done", {}},
      {"ten failures", {}, "error", l10n::tr("cloud_status_lost")},
      {"error with a code", {FakeCloud::json(statusOf(R"({"job":{"status":"error","error_code":"few_views","error_msg":"m"}})"))},
       "error", l10n::tr("cloud_joberr_few_views")},
      {"error with a text", {FakeCloud::json(statusOf(R"({"job":{"status":"error","error_code":"neuf","error_msg":"GPU perdu"}})"))},
       "error", "GPU perdu"},
      {"error bare", {FakeCloud::json(statusOf(R"({"job":{"status":"error"}})"))}, "error", l10n::tr("cloud_state_error")},
  };
  // Ten failed polls in a row lose the job, and one good answer starts the count again. This case
  // has 18 failures but never more than nine together, so it must end well.
  for (int i = 0; i < 9; ++i)
    cases[0].replies.push_back(broken);
  cases[0].replies.push_back(processing);
  for (int i = 0; i < 9; ++i)
    cases[0].replies.push_back(broken);
  cases[0].replies.push_back(done);
  // The tenth failure in a row is the one that ends the job.
  for (int i = 0; i < 10; ++i)
    cases[1].replies.push_back(broken);
  CloudJob* job = CloudJob::spawn();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A case that ends in error never fetches its result, so that reply would still be waiting
    // when the next case starts.
    fake().clearScripts();
    fake().script("submit", FakeCloud::json({{"ok", true}, {"project_id", 13}}));
    for (const FakeCloud::Reply& r : c.replies)
      fake().script("status", r);
    fake().script("result", FakeCloud::raw(200, splatZip()));
    run(job, [&] { return job->start(d, fake().account.token, false, {}); });
    EXPECT_EQ(job->phase, c.phase);
    EXPECT_EQ(job->error.value_or(QString()), c.error);
  }
  // Without job number: no number in the queued line nor in the label.
  EXPECT_TRUE(job->log.contains(l10n::tr("cloud_step_queued")));
  EXPECT_FALSE(job->jobId);
}

TEST_F(SplatJobTest, DirectMultipartWhenNoOtherRoad)
{
  const QString d = dataset();
  {
    // Large enough for the upload to report several steps of progress, and holding all sorts of
    // byte values, so a body treated as text would not survive.
    QByteArray noise(300'000, 0);
    quint32 x = 1;
    // A fixed start value gives the same bytes on each run. Unsigned overflow wraps by definition,
    // and the top byte is taken because the low bits of such a generator repeat quickly. The first
    // byte is 1015568748 >> 24 = 60.
    for (char& c : noise)
      c = char((x = x * 1664525u + 1013904223u) >> 24);
    writeText(d + "/images/big.png", noise);
  }
  // Closes both other roads: the storage start is refused, and FTPS credentials are neither given
  // by the service nor left in the local store.
  fake().always("r2_start", FakeCloud::json({{"ok", false}}, 503));
  fake().always("ftp", FakeCloud::json({{"ok", false}}));
  const QJsonObject ftp = fake().account.ftp;
  fake().account.ftp = {};
  awaitFuture(DidazEvidi::_setFtp(std::nullopt));
  scriptDone();
  CloudJob* job = CloudJob::spawn();
  run(job, [&] { return job->start(d, fake().account.token, false, {}); });
  // Restored before the first ASSERT, which could leave the test early and hand the emptied
  // account to the tests that follow.
  fake().account.ftp = ftp;
  EXPECT_EQ(job->phase, "done") << job->error.value_or("").toStdString();
  QStringList uploads;
  for (const QString& s : seen)
    if (s.startsWith("upload"))
      uploads << s;
  ASSERT_GE(uploads.size(), 3) << uploads.join(' ').toStdString();
  EXPECT_EQ(uploads.back(), "upload1");

  const FakeCloud::Request s = fake().requests("submit").front();
  // The length goes out ahead of the body, so the job has to work out the size of all the parts
  // and boundaries exactly beforehand.
  EXPECT_EQ(s.header("content-length").value(0).toLongLong(), s.body.size());
  const QByteArray type = s.header("content-type").value(0);
  EXPECT_TRUE(type.startsWith("multipart/form-data; boundary=----quarlis")) << type.toStdString();
  QTemporaryDir dir;
  const QString bodyFile = dir.filePath("body");
  // Python's mail parser reads the boundary from a header, so the request's content type and a
  // blank line are put in front of the raw body.
  writeText(bodyFile, "Content-Type: " + type + "\r\n\r\n" + s.body);
  // The text fields go through the parser, but the archive is cut from the raw bytes so that it
  // can be hashed exactly. The closing mark is 4 bytes, the boundary, then 4 more, hence the
  // boundary's length + 8: the assertion proves that nothing follows it. Searching from the end
  // keeps bytes inside the archive from being taken for that mark.
  const auto parsed = quarlis::testing::runPython(R"(
import email, hashlib, io, sys, zipfile
m = email.message_from_binary_file(open(sys.argv[1], 'rb'))
for part in m.get_payload():
    name = part.get_param('name', header='content-disposition')
    data = part.get_payload(decode=True)
    if name == 'dataset':
        # the archive's exact bytes: between the part's head and the closing boundary
        raw = open(sys.argv[1], 'rb').read()
        head = b'Content-Type: application/zip\r\n\r\n'
        start = raw.index(head) + len(head)
        end = raw.rindex(b'\r\n--' + m.get_boundary().encode() + b'--\r\n')
        assert end + len(m.get_boundary()) + 8 == len(raw)
        print('dataset', part.get_filename(), part.get_content_type(), hashlib.sha256(raw[start:end]).hexdigest(),
              sorted(zipfile.ZipFile(io.BytesIO(raw[start:end])).namelist()))
    else:
        print(name, data.decode())
)",
                                                  {bodyFile.toStdString()}, "python3");
  ASSERT_EQ(parsed.exitCode, 0) << parsed.err;
  const QString out = QString::fromStdString(parsed.out);
  // The digest can't be known beforehand, so it is taken from the sha256 field and then expected a
  // second time as the hash of the archive received. The two must agree for the comparison to
  // pass.
  const QString sha = out.section("sha256 ", 1).left(64);
  EXPECT_EQ(sha.size(), 64);
  // The archive sent is the one digested.
  const QString expected = "name Salle 1 (étage)\nimages 3\ncorrect_exposure 0\nsha256 " + sha +
                           "\ndataset dataset.zip application/zip " + sha;
  EXPECT_TRUE(QString::fromStdString(parsed.out).startsWith(expected)) << parsed.out;
  EXPECT_TRUE(QString::fromStdString(parsed.out).contains("'images/big.png'")) << parsed.out;
}

TEST_F(SplatJobTest, FtpsUploadDeletedAfterTheSubmission)
{
  const QString d = dataset();
  fake().always("r2_start", FakeCloud::json({{"ok", false}}, 503));
  scriptDone();
  CloudJob* job = CloudJob::spawn();
  run(job, [&] { return job->start(d, fake().account.token, false, {}); });
  EXPECT_EQ(job->phase, "done") << job->error.value_or("").toStdString();
  EXPECT_TRUE(seen.contains("upload1")) << seen.join(' ').toStdString();
  const FakeCloud::Request s = fake().requests("submit").front();
  // With the storage refused, the name of the uploaded file takes the place of the storage key as
  // the first field.
  EXPECT_EQ(s.form().front().first, "ftp_file");
  EXPECT_TRUE(s.field("ftp_file").startsWith("dataset-"));
  // The remote copy goes once the service has it.
  EXPECT_TRUE(quarlis::testing::waitFor(
      [&] { return !QFileInfo::exists(QDir(fake().ftpsRoot()).filePath(s.field("ftp_file"))); }, 20000));
}

TEST_F(SplatJobTest, FtpsCopyOfTheWrongSizeIsDeletedAtOnce)
{
  const QString d = dataset();
  fake().always("r2_start", FakeCloud::json({{"ok", false}}, 503));
  scriptDone();
  // The empty .short file in the server's root makes the fake keep a shortened copy. It is removed
  // right after the run because the later tests use the same server.
  const QString marker = QDir(fake().ftpsRoot()).filePath(".short");
  writeText(marker, "");
  CloudJob* job = CloudJob::spawn();
  run(job, [&] { return job->start(d, fake().account.token, false, {}); });
  QFile::remove(marker);
  EXPECT_EQ(job->phase, "done") << job->error.value_or("").toStdString();
  // The short copy is gone before the archive goes whole in the submission.
  EXPECT_EQ(QDir(fake().ftpsRoot()).entryList(QDir::Files | QDir::NoDotAndDotDot), QStringList());
  const FakeCloud::Request s = fake().requests("submit").front();
  EXPECT_TRUE(s.header("content-type").value(0).startsWith("multipart/form-data"));
  bool told = false;
  for (const QString& line : job->log)
    told = told || line.startsWith(l10n::trf("msg_ftps_incomplete", "X", "Y").section("X", 0, 0));
  EXPECT_TRUE(told) << job->log.join('|').toStdString();
}

// curl failing part-way through the FTPS upload: its meter moved the
// progress (a first number above 100 is no percentage), its last line is
// logged, and the archive goes whole in the submission instead.
TEST_F(SplatJobTest, FtpsCurlFailureFallsBackToTheDirectSubmission)
{
  const QString d = dataset();
  fake().always("r2_start", FakeCloud::json({{"ok", false}}, 503));
  scriptDone();
  QTemporaryDir bin;
  writeText(bin.filePath("curl"),
            "#!/bin/sh\ncat >/dev/null\n"
            "printf '  0     0    0     0    0     0      0      0 --:--:-- --:--:-- --:--:--     0\\r' >&2\n"
            "printf ' 47  1000   47   470    0     0   4700      0 --:--:-- --:--:-- --:--:--  4700\\r' >&2\n"
            "printf '250  1000  250  2500    0     0   4700      0 --:--:-- --:--:-- --:--:--  4700\\n' >&2\n"
            "echo 'curl: (55) Send failure: Broken pipe' >&2\nexit 55\n");
  QFile::setPermissions(bin.filePath("curl"), QFile::ReadOwner | QFile::ExeOwner);
  const QByteArray path = qgetenv("PATH");
  // Put first in PATH, so a curl looked up by name is the script. The old value returns as soon as
  // the run is over, before any check.
  qputenv("PATH", bin.path().toUtf8() + ':' + path);
  CloudJob* job = CloudJob::spawn();
  run(job, [&] { return job->start(d, fake().account.token, false, {}); });
  qputenv("PATH", path);
  EXPECT_EQ(job->phase, "done") << job->error.value_or("").toStdString();
  EXPECT_TRUE(seen.contains("upload0.47")) << seen.join(' ').toStdString();
  // Taken as a percentage, 250 would have been recorded as "upload2.5".
  for (const QString& s : seen)
    EXPECT_FALSE(s.startsWith("upload2")) << seen.join(' ').toStdString();
  EXPECT_TRUE(job->log.contains(l10n::trf("msg_ftps_down", "curl 55: curl: (55) Send failure: Broken pipe")))
      << job->log.join('|').toStdString();
  const FakeCloud::Request s = fake().requests("submit").front();
  EXPECT_TRUE(s.header("content-type").value(0).startsWith("multipart/form-data"));
  EXPECT_EQ(QDir(fake().ftpsRoot()).entryList(QDir::Files | QDir::NoDotAndDotDot), QStringList());
}

TEST_F(SplatJobTest, VideoJobs)
{
  const QString root = work.filePath("Scan 7");
  writeText(root + "/scan.dido", QByteArray(50000, 'v'));
  writeText(root + "/Point clouds/old.trajectory.txt", "0 0 0 0");
  writeText(root + "/Point clouds/new.trajectory.txt", "1 1 1 1");
  QFile::setPermissions(root + "/Point clouds/old.trajectory.txt", QFile::ReadOwner | QFile::WriteOwner);
  {
    // Setting a file's time needs the file open. One hour back makes the order certain even if
    // both were written within the same clock tick, and since "old" sorts after "new", taking the
    // last name would give the wrong file.
    QFile old(root + "/Point clouds/old.trajectory.txt");
    old.open(QIODevice::ReadWrite);
    old.setFileTime(QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime);
  }
  EXPECT_EQ(CloudJob::trajectoireDuScan(root), root + "/Point clouds/new.trajectory.txt");
  EXPECT_EQ(CloudJob::trajectoireDuScan(work.filePath("none")), std::nullopt);
  // The trajectory file exists in both cases, so it is the repere_lidar option that decides
  // whether it goes into the archive, under a fixed name.
  struct Case {
    const char* what;
    std::optional<QVariantMap> options;
    QStringList entries;
  } cases[] = {
      {"with trajectory", QVariantMap{{"repere_lidar", true}, {"preset", "rapide"}},
       {"video360/scan.dido:0", "video360/trajectoire.txt:0"}},
      {"without", QVariantMap{{"repere_lidar", false}}, {"video360/scan.dido:0"}},
  };
  CloudJob* job = CloudJob::spawn();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake().clearScripts();
    fake().log.clear();
    scriptDone(20);
    run(job, [&] { return job->startCorvida(root + "/scan.dido", fake().account.token, c.options, root); });
    EXPECT_EQ(job->phase, "done") << job->error.value_or("").toStdString();
    // Made of the project folder and the video's base name: "Scan 7" and "scan", with the space
    // replaced.
    EXPECT_EQ(job->name, "Scan_7_scan");
    EXPECT_EQ(job->resultDir, root + "/Gaussian/cloud_splat");
    const FakeCloud::Request s = fake().requests("submit").front();
    EXPECT_EQ(s.field("engine"), "corvida");
    // Compared as objects, so the order of the keys in the text sent doesn't matter.
    EXPECT_EQ(QJsonDocument::fromJson(s.field("corvida_opts").toUtf8()).object(), QJsonObject::fromVariantMap(*c.options));
    EXPECT_EQ(zipEntries(*fake().objectPath(s.field("r2_key"))), c.entries);
  }
  // No object storage and no FTPS: a video is never sent whole.
  fake().clearScripts();
  fake().always("r2_start", FakeCloud::json({{"ok", false}}, 503));
  fake().always("ftp", FakeCloud::json({{"ok", false}}));
  const QJsonObject ftp = fake().account.ftp;
  fake().account.ftp = {};
  // The cases above did submit, so the log must be emptied for the last check to mean that this
  // run sent nothing.
  fake().log.clear();
  awaitFuture(DidazEvidi::_setFtp(std::nullopt));
  run(job, [&] { return job->startCorvida(root + "/scan.dido", fake().account.token, std::nullopt, root); });
  fake().account.ftp = ftp;
  EXPECT_EQ(job->error, l10n::tr("vaduvezud_ftps_down"));
  EXPECT_TRUE(fake().requests("submit").empty());
}

TEST_F(SplatJobTest, WhatDatasetArchivesHold)
{
  struct Case {
    const char* what;
    std::function<void(const QString&)> make;
    QSet<QString> excluded;
    QStringList entries;
  } cases[] = {
      {"LIVO without sparse",
       [](const QString& d) {
         // The three LIVO files are expected under sparse/0, where the dataset has no model of its
         // own.
         writeText(d + "/images/a.jpg", "A");
         for (const char* n : {"cameras.txt", "images.txt", "points3D.txt"})
           writeText(d + "/LIVO/" + n, n);
       },
       {},
       {"images/", "images/a.jpg", "params.json", "sparse/", "sparse/0/", "sparse/0/cameras.txt",
        "sparse/0/images.txt", "sparse/0/points3D.txt", "train_direct.json"}},
      {"sparse/0.db",
       [](const QString& d) {
         writeText(d + "/images/a.jpg", "A");
         writeText(d + "/sparse/0/cameras.txt", "c");
         // The database sits next to the folder and shares the start of its path. Here only
         // sparse/0 and its content are expected, without an entry for sparse itself and without
         // the second model.
         writeText(d + "/sparse/0.db", "db");
         writeText(d + "/sparse/1/cameras.txt", "other");
       },
       {},
       {"images/", "images/a.jpg", "sparse/0/", "sparse/0/cameras.txt"}},
      {"loose photos and the LiDAR cloud",
       [this](const QString& d) {
         writeText(d + "/A.JPG", "A");
         writeText(d + "/b.png", "B");
         // The clouds lie beside the dataset, not in it. The slam one must win although it is the
         // smallest of the three, and the one named splat is passed over. The folder stays for the
         // next case, which still expects no lidar.ply.
         sized(work.filePath("Point clouds/big.ply"), 900'000'000);
         writeText(work.filePath("Point clouds/scan_slam.ply"), QByteArray(10'000, 's'));
         writeText(work.filePath("Point clouds/splat.ply"), QByteArray(20'000, 's'));
       },
       {},
       {"images/", "images/A.JPG", "images/b.png", "lidar.ply", "params.json"}},
      {"exclusions",
       [](const QString& d) {
         // Exclusions go by file name whatever the folder, and the star is an ordinary character:
         // "a*.jpg" and "c.jpg" are left out, two in all, while "ab.jpg" stays.
         for (const char* n : {"a*.jpg", "ab.jpg", "c.jpg", "d.jpg"})
           writeText(d + "/images/" + n, n);
         writeText(d + "/sparse/0/cameras.txt", "c");
       },
       {"/anywhere/a*.jpg", "/elsewhere/c.jpg"},
       {"images/", "images/ab.jpg", "images/d.jpg", "sparse/", "sparse/0/", "sparse/0/cameras.txt"}},
  };
  CloudJob* job = CloudJob::spawn();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const QString d = work.filePath(QStringLiteral("set%1_colmap").arg(++n));
    c.make(d);
    fake().clearScripts();
    fake().log.clear();
    // The refusal ends the run right after the upload, when the archive is already in the fake
    // storage and can be read.
    fake().script("submit", FakeCloud::json({{"ok", false}, {"error", "stop"}}));
    run(job, [&] { return job->start(d, fake().account.token, false, c.excluded); });
    EXPECT_EQ(job->error, "stop");
    const FakeCloud::Request s = fake().requests("submit").front();
    QStringList names;
    // Drops only the last piece, the compression type, so a colon within a name would be kept.
    for (const QString& e : zipEntries(*fake().objectPath(s.field("r2_key"))))
      names << e.section(':', 0, -2);
    // Sorted again because the suffix affected the order: without it "sparse/" comes before
    // "sparse/0/".
    names.sort();
    QStringList expected = c.entries;
    expected.sort();
    EXPECT_EQ(names, expected);
    if (!c.excluded.isEmpty()) {
      EXPECT_TRUE(job->log.contains("2 " + l10n::tr("cloud_excluded")));
    }
    // The case is recognised by the start of its description, so rewording that text would skip
    // these checks without a failure.
    if (QString(c.what).startsWith("loose")) {
      // The chosen cloud and the parameters are written into the dataset folder itself, so they
      // are still there after the run.
      QFile lidar(d + "/lidar.ply");
      ASSERT_TRUE(lidar.open(QIODevice::ReadOnly));
      EXPECT_EQ(lidar.size(), 10'000);  // the slam cloud, not the larger plain one
      EXPECT_TRUE(job->log.contains(l10n::tr("msg_lidar_attached")));
      QFile params(d + "/params.json");
      ASSERT_TRUE(params.open(QIODevice::ReadOnly));
      EXPECT_EQ(params.readAll(), R"({"source":"photos"})");
      EXPECT_EQ(s.field("images"), "2");
    }
  }
  // Nothing to train on: the job fails before any archive.
  const QString empty = work.filePath("empty_colmap");
  QDir().mkpath(empty);
  fake().log.clear();
  run(job, [&] { return job->start(empty, fake().account.token, false, {}); });
  EXPECT_EQ(job->error, l10n::tr("cloud_err_no_images"));
  EXPECT_TRUE(fake().log.empty());
}

// Needs no service: the phases are set directly on jobs that were never started.
TEST(SplatJobPool, LabelsPoolAndTheStateModel)
{
  // The pool belongs to the whole process, so jobs finished by earlier tests are removed first.
  CloudJob::clearFinished();
  CloudJob* idle = CloudJob::instance();
  EXPECT_EQ(idle, CloudJob::instance());
  EXPECT_EQ(idle->label(), QString());
  struct Case {
    QString phase;
    std::optional<double> progress;
    std::optional<qint64> jobId;
    QString label;
  } cases[] = {
      {"zip", {}, {}, l10n::tr("cloud_step_zip")},
      {"upload", 0.474, {}, l10n::tr("cloud_step_upload") + " 47%"},
      {"upload", {}, {}, l10n::tr("cloud_step_upload")},
      {"queued", {}, 9, l10n::tr("cloud_state_queued") + " · " + l10n::tr("cloud_job_no") + " 9"},
      {"processing", 0.42, {}, l10n::tr("cloud_state_processing") + " 42%"},
      {"download", {}, 9, l10n::tr("cloud_step_download") + " · " + l10n::tr("cloud_job_no") + " 9"},
      {"done", 1.0, 9, l10n::tr("cloud_step_done")},
      {"error", {}, 9, "\u26A0\uFE0F "},
  };
  CloudJob* job = CloudJob::spawn();
  // The job number shows while the job is queued, processing or downloading, but no longer once it
  // is done. Progress 0.474 reads 47%, and a failure without a message leaves just the warning
  // sign.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phase.toStdString());
    job->jobId = c.jobId;
    job->_phase(c.phase, c.progress);
    EXPECT_EQ(job->label(), c.label);
  }

  QTemporaryDir result;
  for (const char* n : {"a.ply", "b.PLY", "c.las"})
    QFile(result.filePath(n)).open(QIODevice::WriteOnly);
  // Built before either job changes, so the new-file marks checked below come from its reaction to
  // a job that finishes.
  AppModel model;
  CloudJob* uploading = CloudJob::spawn();
  uploading->_phase("upload", 0.1);
  CloudJob* finishing = CloudJob::spawn();
  finishing->_phase("download");
  EXPECT_TRUE(CloudJob::anyActive());
  EXPECT_TRUE(CloudJob::anyUploading());
  // The folder has to be set before the phase: the change to done is what makes the model look for
  // splats there.
  finishing->resultDir = result.path();
  finishing->_phase("done", 1.0);
  EXPECT_TRUE(model.isNewFile(result.filePath("a.ply")));
  EXPECT_TRUE(model.isNewFile(result.filePath("b.PLY")));
  EXPECT_FALSE(model.isNewFile(result.filePath("c.las")));
  // Handled once: seen files stay seen on later changes.
  model.markFileSeen(result.filePath("a.ply"));
  // Both a change of the finished job and one of another job are tried, since either could make
  // the model go through the results again.
  finishing->_add("later");
  uploading->_phase("upload", 0.2);
  EXPECT_FALSE(model.isNewFile(result.filePath("a.ply")));

  const int rev = CloudJob::rev().value();
  CloudJob::clearFinished();
  // One bump for the whole clean-up, however many jobs it removes.
  EXPECT_EQ(CloudJob::rev().value(), rev + 1);
  // The failed, the done and the idle job are all out of the pool. The one still uploading is
  // kept, and instance() returns it instead of making a new job.
  EXPECT_EQ(CloudJob::pool(), QList<CloudJob*>{uploading});
  EXPECT_EQ(CloudJob::instance(), uploading);
}

}  // namespace
}  // namespace quarlis::app
