// Scan folders submitted to the fake service: what is archived (read back by
// Python's zipfile), the digest (against hashlib), both upload roads (object
// storage and pyftpdlib's FTPS), the form calls and the service's answers.
#include "app/cloud/cloud_splat.h"

#include "app/cloud/cloud_jobs.h"
#include "app/core/app_info.h"
#include "app/core/loc.h"
#include "app/core/prefs.h"
#include "engine/core/common/folder_lock.h"
#include "testing/fakecloud/fake_cloud.h"
#include "testing/peers.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace quarlis::app {
namespace {

using quarlis::testing::awaitFuture;
using quarlis::testing::FakeCloud;

FakeCloud& fake() { return quarlis::testing::sharedFakeCloud(); }

// Creates the missing parent folders, so a test can lay out a tree by its files alone. An existing
// file is replaced.
void writeText(const QString& path, const QByteArray& bytes)
{
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(bytes);
}

// The archive's entries as zipfile reads them: name, compression type.
struct Listing {
  QStringList names;
  QStringList roots;  // first path steps, once each
  // As numbered by the zip format: 0 is stored, 8 is deflated.
  QList<int> compression;
  QString sha256;
};

// Has Python read the archive and digest the whole file, so that the program's zip call and its
// SHA-256 are checked by independent code. If the script fails, the expectation is reported and
// the listing comes back empty.
Listing readZip(const QString& path)
{
  const auto run = quarlis::testing::runPython(R"(
import hashlib, json, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    infos = z.infolist()
    print(json.dumps({"names": [i.filename for i in infos], "compression": [i.compress_type for i in infos],
                      "roots": sorted({i.filename.split('/')[0] for i in infos}),
                      "sha256": hashlib.sha256(open(sys.argv[1], 'rb').read()).hexdigest()}))
)",
                                               {path.toStdString()}, "python3");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(run.out)).object();
  Listing l;
  for (const QJsonValue& v : o["names"].toArray())
    l.names << v.toString();
  for (const QJsonValue& v : o["roots"].toArray())
    l.roots << v.toString();
  for (const QJsonValue& v : o["compression"].toArray())
    l.compression << v.toInt();
  l.sha256 = o["sha256"].toString();
  return l;
}

// The names in the order of the form, so the tests compare the order of the fields as well as
// their presence.
QStringList fieldNames(const FakeCloud::Request& r)
{
  QStringList out;
  for (const auto& [k, v] : r.form())
    out << k;
  return out;
}

// Sends real scan folders through the whole chain: zip, digest, upload and form call. A test
// starts signed in, with an FTPS login stored and no destination saved, and its temporary folders
// are led to a place of its own that must be empty at the end.
class SubmitTest : public ::testing::Test {
 protected:
  // One FTPS server serves the whole suite; it is started before the first test and not again for
  // the others.
  static void SetUpTestSuite() { ASSERT_TRUE(fake().startFtps(QStringLiteral("drop"), QStringLiteral("pw 1"))); }
  void SetUp() override
  {
    fake().clearScripts();
    fake().log.clear();
    fake().partSize = 4096;
    // The saved map from project to folder outlives a test, and an entry left in it would make a
    // destination look registered.
    Prefs::remove(QStringLiteral("cloudjob_dest"));
    awaitFuture(DidazEvidi::setToken(fake().account.token));
    awaitFuture(DidazEvidi::_setFtp(fake().account.ftp));
    // Temporary folders are looked for here afterwards.
    ASSERT_TRUE(tmp.isValid());
    // On Unix the temporary path follows this variable, so the submissions create their folders
    // here and leftovers can be counted.
    savedTmp = qgetenv("TMPDIR");
    qputenv("TMPDIR", tmp.path().toUtf8());
    steps.clear();
  }
  void TearDown() override
  {
    qputenv("TMPDIR", savedTmp);
    // Run after each test, the ones with refusals included: a submission must remove its folder
    // whichever way it ends. Hidden entries count too.
    EXPECT_EQ(QDir(tmp.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
  }
  // A scan folder as the scanner records it, with files that are not sent.
  QString scanFolder(const QString& name = QStringLiteral("Scan 12"))
  {
    const QString f = scans.filePath(name);
    // The name holds "lidar" in capitals, and without such a .bag the submission would be refused.
    writeText(f + QStringLiteral("/LIDAR_scan12.bag"), QByteArray(20000, 'L'));
    writeText(f + QStringLiteral("/IMAGE_scan12.bag"), "images");
    writeText(f + QStringLiteral("/project_parameters.json"), "{}");
    // Written with a capital, to show that the folder is matched without regard to case yet
    // archived as it is on disk.
    writeText(f + QStringLiteral("/Calibration/calib.json"), "{\"k\":1}");
    writeText(f + QStringLiteral("/camera/cam0.yaml"), "fx: 1");
    writeText(f + QStringLiteral("/photos360/p1.insp"), "insp");
    // Without the "--" given to zip, this name would be read as an option.
    writeText(f + QStringLiteral("/-x.bag"), "dash");
    writeText(f + QStringLiteral("/notes.txt"), "not sent");
    writeText(f + QStringLiteral("/Point clouds/old.ply"), "not sent");
    return f;
  }
  // Collects the step texts as it goes. They add up over several calls within one test.
  CloudResult lidar(const QString& folder)
  {
    return awaitFuture(DidazEvidi::submitLidarExtraction(folder, [this](const QString& s) { steps << s; }), 120000);
  }
  // Reads the saved JSON map, whose keys are project numbers as text. A project that is not
  // registered gives an empty string.
  QString dest(qint64 project)
  {
    const QJsonObject map = QJsonDocument::fromJson(Prefs::value(QStringLiteral("cloudjob_dest")).toString().toUtf8()).object();
    return map.value(QString::number(project)).toString();
  }

  QTemporaryDir tmp, scans;
  QByteArray savedTmp;
  QStringList steps;
};

TEST_F(SubmitTest, LidarScanByObjectStorage)
{
  const QString folder = scanFolder();
  // The project is written as 15.0 on purpose: it must be registered under 15.
  fake().script(QStringLiteral("lidar_submit"), FakeCloud::json({{"ok", true}, {"job", 77}, {"project", 15.0}}));
  // A folder a dead submission left (its owner's mark free) goes with the
  // next one (the tear-down finds none); the live one's carries the mark.
  ASSERT_TRUE(QDir().mkpath(tmp.filePath(QStringLiteral("vaduvezud_dead01"))));
  // The mark file exists but nobody holds its lock, which is what makes the folder look abandoned.
  writeText(tmp.filePath(QStringLiteral("vaduvezud_dead01/")) + QLatin1String(talvex::kWorkFolderLock), "");
  writeText(tmp.filePath(QStringLiteral("vaduvezud_dead01/Scan 12.zip")), "half");
  QStringList marked;
  const CloudResult r = awaitFuture(DidazEvidi::submitLidarExtraction(folder, [&](const QString& step) {
    steps << step;
    // Only the first upload step has exactly this text, since the progress steps add to it. At
    // that point the archive is complete and the folder still exists.
    if (step == l10n::tr("cloud_step_upload"))
      for (const QString& name : QDir(tmp.path()).entryList({QStringLiteral("vaduvezud_*")}, QDir::Dirs))
        if (QFile::exists(tmp.filePath(name) + QLatin1Char('/') + QLatin1String(talvex::kWorkFolderLock)))
          marked << name;
  }), 120000);
  ASSERT_EQ(r, CloudResult(true, QStringLiteral("77")));
  // One marked folder means that the abandoned one, which had a mark file as well, was already
  // gone when the upload began.
  ASSERT_EQ(marked.size(), 1) << marked.join(' ').toStdString();
  EXPECT_NE(marked.front(), QStringLiteral("vaduvezud_dead01"));
  EXPECT_EQ(dest(15), folder);

  const auto submits = fake().requests(QStringLiteral("lidar_submit"));
  ASSERT_EQ(submits.size(), 1u);
  const FakeCloud::Request& s = submits.front();
  // `r2_key` in first place shows that the archive went by the parts road and not by FTPS.
  EXPECT_EQ(fieldNames(s), (QStringList{"r2_key", "name", "sha256", "app_version"}));
  EXPECT_EQ(s.field("name"), QStringLiteral("Scan 12"));
  EXPECT_EQ(s.field("app_version"), AppInfo::version);
  EXPECT_EQ(s.token(), fake().account.token.toUtf8());
  const std::optional<QString> object = fake().objectPath(s.field("r2_key"));
  ASSERT_TRUE(object);
  const Listing zip = readZip(*object);
  // Kept by case-insensitive name, archived in their own case; "-x.bag" is a file.
  EXPECT_EQ(zip.roots, (QStringList{"-x.bag", "Calibration", "IMAGE_scan12.bag", "LIDAR_scan12.bag", "camera",
                                    "photos360", "project_parameters.json"}));
  EXPECT_TRUE(zip.names.contains("Calibration/calib.json"));
  // The digest in the form must match the object the service has stored, so this checks the upload
  // as well as the digest.
  EXPECT_EQ(s.field("sha256"), zip.sha256);
  EXPECT_TRUE(QRegularExpression("^[0-9a-f]{64}$").match(s.field("sha256")).hasMatch());
  // At least four steps: packing, the start of the upload, one progress text and the form call.
  ASSERT_GE(steps.size(), 4);
  EXPECT_EQ(steps.first(), l10n::tr("cloud_step_zip"));
  EXPECT_EQ(steps[1], l10n::tr("cloud_step_upload"));
  EXPECT_TRUE(steps[2].startsWith(l10n::tr("cloud_step_upload") + ' ')) << steps[2].toStdString();
  EXPECT_EQ(steps.last(), l10n::tr("vaduvezud_submitting"));
}

TEST_F(SubmitTest, LidarScanFallsBackToFtps)
{
  const QString folder = scanFolder();
  // A refusal at the very start of the parts road gives no key. The submission must then turn to
  // FTPS without reporting an error.
  fake().always(QStringLiteral("r2_start"), FakeCloud::json({{"ok", false}, {"error", "r2_off"}}, 503));
  fake().script(QStringLiteral("lidar_submit"), FakeCloud::json({{"ok", true}, {"job", 78}}));
  const CloudResult r = lidar(folder);
  ASSERT_EQ(r, CloudResult(true, QStringLiteral("78")));
  EXPECT_EQ(dest(0), QString());  // no project: nothing registered
  const FakeCloud::Request s = fake().requests(QStringLiteral("lidar_submit")).front();
  EXPECT_EQ(fieldNames(s), (QStringList{"ftp_file", "name", "sha256", "app_version"}));
  const QString remote = s.field("ftp_file");
  // The remote name is the prefix, 13 digits and the extension. The folder's own name travels in
  // the `name` field instead.
  EXPECT_TRUE(QRegularExpression("^rawscan-[0-9]{13}\\.zip$").match(remote).hasMatch()) << remote.toStdString();
  const Listing zip = readZip(QDir(fake().ftpsRoot()).filePath(remote));
  EXPECT_EQ(s.field("sha256"), zip.sha256);
  EXPECT_TRUE(zip.names.contains("LIDAR_scan12.bag"));
}

TEST_F(SubmitTest, LidarRefusalsAndFailures)
{
  struct Case {
    const char* name;
    // Called when the case's turn comes, so that a folder is written just before it is sent.
    std::function<QString()> prepare;  // the folder to send
    // Without a value the form call is not expected to be reached, and no answer is scripted.
    std::optional<FakeCloud::Reply> answer;
    CloudResult expected;  // a text starting with "~" is a prefix
  };
  // Made once and used by several cases, which is possible because a submission only reads the
  // scan folder.
  const QString full = scanFolder();
  const std::vector<Case> cases = {
      {"an image bag only", [this] {
         const QString f = scans.filePath("images");
         writeText(f + "/IMAGE_a.bag", "i");
         writeText(f + "/calibration/calib.json", "{}");
         return f;
       }, std::nullopt, {false, l10n::tr("vaduvezud_no_bag")}},
      {"lidar in any case passes", [this] {
         const QString f = scans.filePath("mixed");
         writeText(f + "/scan_LiDaR.bag", "l");
         return f;
       }, FakeCloud::json({{"ok", true}, {"job", 5}, {"project", 0}}), {true, "5"}},
      {"500 without error", [&] { return full; }, FakeCloud::json({{"ok", false}}, 500), {false, "HTTP 500"}},
      {"an HTML page", [&] { return full; }, FakeCloud::raw(502, "<html>Bad gateway</html>"),
       {false, "~réponse non JSON"}},
      {"no credits", [&] { return full; }, FakeCloud::json({{"ok", false}, {"error", "credits_insuffisants"}}, 402),
       {false, l10n::tr("cloud_err_credits")}},
      {"corrupt transfer", [&] { return full; },
       FakeCloud::json({{"ok", false}, {"error", "dataset_corrompu_reessayez"}}), {false, l10n::tr("cloud_err_corrupt")}},
      {"another code as it is", [&] { return full; },
       FakeCloud::json({{"ok", false}, {"error", "quota_photos_360"}}), {false, "quota_photos_360"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the previous case's answer, in case it was not used. The request log is kept, because
    // the last check of this test counts over all the cases.
    fake().clearScripts();
    const QString folder = c.prepare();
    if (c.answer)
      fake().script(QStringLiteral("lidar_submit"), *c.answer);
    const CloudResult r = lidar(folder);
    EXPECT_EQ(r.first, c.expected.first) << r.second.toStdString();
    if (c.expected.second.startsWith('~'))
      EXPECT_TRUE(r.second.startsWith(c.expected.second.mid(1))) << r.second.toStdString();
    else
      EXPECT_EQ(r.second, c.expected.second);
  }
  // No case may leave a destination: the refusals register nothing, and the accepted one answers
  // with project 0.
  EXPECT_EQ(Prefs::value(QStringLiteral("cloudjob_dest")).toString(), QString());

  // Without FTPS login when the parts road fails, and signed out.
  fake().always(QStringLiteral("r2_start"), FakeCloud::json({{"ok", false}}, 503));
  const QJsonObject ftp = fake().account.ftp;
  fake().account.ftp = {};
  // The login can be stored or fetched, so both sources are emptied: the account on the service
  // above, and the stored copy here.
  awaitFuture(DidazEvidi::_setFtp(std::nullopt));
  EXPECT_EQ(lidar(full), CloudResult(false, l10n::tr("vaduvezud_ftps_down")));
  // Put back before signing out, so that the next failure comes from the missing session and not
  // from the missing FTPS login.
  fake().account.ftp = ftp;
  awaitFuture(DidazEvidi::logout());
  EXPECT_EQ(lidar(full), CloudResult(false, l10n::tr("vaduvezud_login")));
  // Seven cases less the one without a lidar bag, which stops before packing. The last two calls
  // fail before the form as well.
  EXPECT_EQ(fake().requests(QStringLiteral("lidar_submit")).size(), 6u);  // the cases that reached the form call
}

TEST_F(SubmitTest, Stitch360)
{
  const QString folder = scans.filePath(QStringLiteral("Site"));
  writeText(folder + "/LIDAR_site.bag", "l");
  writeText(folder + "/photos360/a.insp", "A");
  writeText(folder + "/photos360/b.INSP", "B");
  writeText(folder + "/photos360/c.jpg", "C");
  // Creates a folder called d.insp, which has the right ending but must not be taken for a photo.
  writeText(folder + "/photos360/d.insp/inside", "a folder, not a photo");
  // Marks photo a as stitched already, so it is sent only in the round that takes every photo.
  writeText(folder + "/ExportPhoto360-Jpg/a_equirect.jpg", "done");
  struct Case {
    const char* name;
    bool all;
    QStringList sent;
  };
  for (const Case& c : {Case{"new photos only", false, {"photos360/b.INSP"}},
                        Case{"every photo", true, {"photos360/a.insp", "photos360/b.INSP"}}}) {
    SCOPED_TRACE(c.name);
    // Makes the first logged request of the round the one to check, and lets the check on
    // `r2_start` cover this round alone.
    fake().log.clear();
    fake().script(QStringLiteral("stitch360_submit"), FakeCloud::json({{"ok", true}, {"project", 31}}));
    const CloudResult r = awaitFuture(DidazEvidi::submitStitch360(folder, c.all), 120000);
    ASSERT_TRUE(r.first) << r.second.toStdString();
    // The message carries the number of photos sent: 1 in the first round, 2 in the second.
    EXPECT_EQ(r.second, fillNamed(l10n::tr("p360_sent"), u"{n}", QString::number(c.sent.size())));
    const FakeCloud::Request s = fake().requests(QStringLiteral("stitch360_submit")).front();
    EXPECT_EQ(fieldNames(s), (QStringList{"ftp_file", "name", "sha256", "app_version"}));
    EXPECT_EQ(s.field("name"), QStringLiteral("Site · ") + l10n::tr("p360_job_name"));
    EXPECT_TRUE(s.field("ftp_file").startsWith("photos360-"));
    const Listing zip = readZip(QDir(fake().ftpsRoot()).filePath(s.field("ftp_file")));
    // An exact match: the .jpg, the folder d.insp and the lidar bag stay out, and the files bring
    // no entry for their folder.
    EXPECT_EQ(zip.names, c.sent);
    EXPECT_EQ(zip.compression, QList<int>(c.sent.size(), 0));  // stored
    EXPECT_EQ(s.field("sha256"), zip.sha256);
    EXPECT_EQ(dest(31), folder);
    // The photos go straight to FTPS, even though the parts road is available here.
    EXPECT_TRUE(fake().requests(QStringLiteral("r2_start")).empty());
  }
  // The HTTP status is not what selects the text: the code is, and this form lists it.
  fake().script(QStringLiteral("stitch360_submit"), FakeCloud::json({{"ok", false}, {"error", "quota_photos_360"}}, 429));
  EXPECT_EQ(awaitFuture(DidazEvidi::submitStitch360(folder, true), 120000),
            CloudResult(false, l10n::tr("p360_quota")));
  // The same code has a text in the lidar form. This form does not list it, so it comes back as it
  // is.
  fake().script(QStringLiteral("stitch360_submit"), FakeCloud::json({{"ok", false}, {"error", "credits_insuffisants"}}));
  EXPECT_EQ(awaitFuture(DidazEvidi::submitStitch360(folder, true), 120000),
            CloudResult(false, QStringLiteral("credits_insuffisants")));
  // Everything stitched already, or no photos at all.
  writeText(folder + "/ExportPhoto360-Jpg/b_equirect.jpg", "done");
  // Leaves `all` at its default. Both photos now have their stitched picture, so none is left to
  // send.
  EXPECT_EQ(awaitFuture(DidazEvidi::submitStitch360(folder)), CloudResult(false, l10n::tr("p360_none")));
  // This folder does not exist, and the answer is the same as for one without new photos.
  EXPECT_EQ(awaitFuture(DidazEvidi::submitStitch360(scans.filePath("nothing"))), CloudResult(false, l10n::tr("p360_none")));
}

}  // namespace
}  // namespace quarlis::app
