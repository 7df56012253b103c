// The splat history as the views show it, and the local datasets found in
// project trees (sizes, scanner datasets, links), zipped and read by Python.
#include "app/cloud/cloud_splat.h"
#include "app/core/loc.h"
#include "testing/fakecloud/fake_cloud.h"
#include "testing/peers.h"
#include "testing/qt/widget_test.h"

#include <QDir>
#include <QDirIterator>
#include <QJsonArray>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <time.h>
#include <utime.h>

#include <array>
#include <vector>

#include <gtest/gtest.h>

namespace quarlis::app {
namespace {

using quarlis::testing::awaitFuture;

// Text that doesn't parse gives an empty object and no error, so a typing mistake in a case would
// quietly test an entry without fields.
QJsonObject entry(const char* json)
{
  return QJsonDocument::fromJson(QByteArray(json)).object();
}

// Checks the state, its text and the activity flag of one history entry together, as three
// functions read the same fields and have to agree.
TEST(CloudHistory, StateErrorAndActivity)
{
  const QString done = l10n::tr(QStringLiteral("cloud_step_done"));
  const QString queued = l10n::tr(QStringLiteral("cloud_state_queued"));
  const QString processing = l10n::tr(QStringLiteral("cloud_state_processing"));
  const QString tooLarge = l10n::tr(QStringLiteral("cloud_joberr_too_large"));
  // If the text were missing and the key came back in its place, the too_large case below would
  // compare the key with itself and prove nothing.
  ASSERT_NE(tooLarge, QStringLiteral("cloud_joberr_too_large"));
  // The cases fix which field wins. A "done" status beats a job error; a progress of 0.424 reads
  // 42% and a missing one 0%; a claimed job reads as queued. For errors a known code gives its
  // translated text, an unknown code gives way to error_msg, and with neither the text is
  // "Erreur".
  struct Case {
    const char* json;
    CloudHistState state;
    bool active;
  } cases[] = {
      {R"({"status":"done","job_status":"error","error_msg":"x"})", {true, false, 1.0, done}, false},
      {R"({"job_status":"done"})", {true, false, 1.0, done}, false},
      {R"({"job_status":"processing","job_progress":0.424})", {false, false, 0.424, processing + " 42%"}, true},
      {R"({"job_status":"processing"})", {false, false, 0.0, processing + " 0%"}, true},
      {R"({"job_status":"claimed"})", {false, false, 0.0, queued}, true},
      {R"({"job_status":"queued"})", {false, false, 0.0, queued}, true},
      {R"({"status":"pending"})", {false, false, 0.0, queued}, false},
      {R"({"job_status":"error","error_code":"too_large","error_msg":"oom"})", {false, true, 0.0, tooLarge}, false},
      {R"({"status":"error","error_code":"nouveau","error_msg":"GPU perdu"})", {false, true, 0.0, "GPU perdu"}, false},
      {R"({"job_status":"error","error_code":"nouveau"})", {false, true, 0.0, "Erreur"}, false},
      {R"({"job_status":"error"})", {false, true, 0.0, "Erreur"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const CloudHistState s = DidazEvidi::cloudHistState(entry(c.json));
    EXPECT_EQ(s.done, c.state.done);
    EXPECT_EQ(s.failed, c.state.failed);
    EXPECT_DOUBLE_EQ(s.progress, c.state.progress);
    EXPECT_EQ(s.text, c.state.text);
    // Only the job statuses processing, claimed and queued count as active. An entry with just
    // "pending" shows the queued text but is not active.
    EXPECT_EQ(DidazEvidi::cloudHistActive(entry(c.json)), c.active);
    if (c.state.failed) {
      EXPECT_EQ(DidazEvidi::cloudJobError(entry(c.json)), c.state.text);
    }
  }
}

// Pins the time zone so that the expected local times hold on any machine, and puts the old one
// back at the end.
TEST(CloudHistory, LocalTimeOneHourAheadOfUtc)
{
  const QByteArray before = qgetenv("TZ");
  // In this family of zone names the sign is reversed: GMT-1 lies one hour ahead of UTC.
  qputenv("TZ", "Etc/GMT-1");
  // Makes the C library read the changed TZ; the same call is needed again after the old value is
  // restored.
  tzset();
  // Seconds are dropped, and 23:30 on the last day of December becomes 00:30 in the next year.
  // Text that isn't a date is cut to 16 characters, the length of "2026-03-04 08:08", so "pas une
  // date du tout" ends after "du " while "hier" stays whole.
  struct Case {
    QString utc, shown;
  } cases[] = {
      {"2026-03-04 07:08:09", "2026-03-04 08:08"},
      {"2026-12-31 23:30:00", "2027-01-01 00:30"},
      {"", ""},
      {"pas une date du tout", "pas une date du "},
      {"hier", "hier"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utc.toStdString());
    // A failure here doesn't leave the test, so the time zone is restored below in either case.
    EXPECT_EQ(DidazEvidi::cloudLocalTime(c.utc), c.shown);
  }
  // A null value means TZ was not set at all, which differs from set but empty; it is then removed
  // again.
  if (before.isNull())
    qunsetenv("TZ");
  else
    qputenv("TZ", before);
  tzset();
}

// A file of `bytes` (sparse: only its size matters here).
void sized(const QString& path, qint64 bytes)
{
  // Makes the parent folders as well, so a test builds a whole tree by naming its files.
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  ASSERT_TRUE(f.resize(bytes));
}

// Sets the access and modification times of a file or folder. For a folder it must come after the
// last entry is created in it, since each new entry moves its modification time to now.
void aged(const QString& path, time_t when)
{
  const utimbuf times{when, when};
  ASSERT_EQ(utime(QFile::encodeName(path).constData(), &times), 0);
}

// Turns each dataset into "name=size" and keeps the list's order, so one comparison checks the
// names, the rounded sizes and the sorting.
QStringList names(const QList<_Dataset>& list)
{
  QStringList out;
  for (const _Dataset& d : list)
    out << d.name + '=' + QString::number(d.sizeMB);
  return out;
}

// A project with folders in each of the places searched, some of which are to be found and some
// not. Their fixed modification times make the expected order certain.
class ProjectTree : public ::testing::Test {
 protected:
  void SetUp() override
  {
    ASSERT_TRUE(tmp.isValid());
    root = tmp.filePath(QStringLiteral("Salle"));
    sized(root + "/Gaussian/old_colmap/images/a.jpg", 3'400'000);
    sized(root + "/Gaussian/small_colmap/images/a.jpg", 400'000);
    sized(root + "/new_colmap/sparse/0/points3D.bin", 1'600'000);
    sized(root + "/EXPORT_quarlis/run-brush/x.ply", 2'000'000);
    sized(root + "/EXPORT_quarlis/plain/x.ply", 5'000'000);
    // This "gaussian" and the "Gaussian" above are two folders, so the tree needs a file system
    // that tells capitals from small letters.
    sized(root + "/gaussian/tmp_gs/LIVO/images.txt", 10);
    QDir().mkpath(root + "/gaussian/tmp_gs/images");
    sized(root + "/scan.ply", 10);
    // From newest to oldest: new_colmap, run-brush, tmp_gs, small_colmap, old_colmap. The lists
    // expected below follow this order.
    aged(root + "/Gaussian/old_colmap", 1'700'000'000);
    aged(root + "/Gaussian/small_colmap", 1'700'000'100);
    aged(root + "/new_colmap", 1'760'000'000);
    aged(root + "/EXPORT_quarlis/run-brush", 1'750'000'000);
    aged(root + "/gaussian/tmp_gs", 1'720'000'000);
  }
  QTemporaryDir tmp;
  QString root;
};

TEST_F(ProjectTree, FindersOverTheCandidateFolders)
{
  // Newest first, with sizes rounded to whole megabytes: 1,600,000 bytes give 2 and 3,400,000 give
  // 3. small_colmap with its 400,000 bytes is left out, while tmp_gs is listed in spite of its 0,
  // under a name that ends with the project's folder.
  const QStringList toSend{"new_colmap=2", "VarAredid — Salle=0", "old_colmap=3"};
  EXPECT_EQ(names(DidazEvidi::findDatasets(root)), toSend);
  // A file of the project stands for its folder.
  EXPECT_EQ(names(DidazEvidi::findDatasets(root + "/scan.ply")), toSend);
  // This search takes in run-brush from the export folder and leaves out tmp_gs. The folder named
  // plain is in neither list, although it is the largest.
  EXPECT_EQ(names(DidazEvidi::findAllDatasets(root)), (QStringList{"new_colmap=2", "run-brush=2", "old_colmap=3"}));
  EXPECT_TRUE(DidazEvidi::hasDatasets(root + "/scan.ply"));
  EXPECT_TRUE(DidazEvidi::findDatasets(QString()).isEmpty());
  EXPECT_FALSE(DidazEvidi::hasDatasets(QString()));
  EXPECT_EQ(DidazEvidi::rootOf(root + "/scan.ply"), root);
  EXPECT_EQ(DidazEvidi::rootOf(root), root);

  // Only the small dataset left: not offered, but enough for the tile.
  QDir(root + "/new_colmap").removeRecursively();
  QDir(root + "/Gaussian/old_colmap").removeRecursively();
  QDir(root + "/gaussian").removeRecursively();
  // The two searches differ on purpose of use: the list wants datasets large enough to send,
  // hasDatasets() is content with the small one.
  EXPECT_TRUE(DidazEvidi::findDatasets(root).isEmpty());
  EXPECT_TRUE(DidazEvidi::hasDatasets(root));
  QDir(root + "/Gaussian/small_colmap").removeRecursively();
  // The run-brush folder is still on the disk at this point, so hasDatasets() doesn't count what
  // lies in the export folder.
  EXPECT_FALSE(DidazEvidi::hasDatasets(root));
}

TEST_F(ProjectTree, SizesFollowLinksButEndOnLoops)
{
  // Adds three links to a dataset of 3.4 MB: one back to itself, one to a folder of 5 MB and one
  // to nothing.
  const QString d = root + "/Gaussian/old_colmap";
  ASSERT_TRUE(QFile::link(d, d + "/images/loop"));           // a folder that holds itself
  ASSERT_TRUE(QFile::link(root + "/EXPORT_quarlis/plain", d + "/more"));  // 5 MB more through a link
  ASSERT_TRUE(QFile::link(d + "/absent", d + "/dangling"));
  // 3.4 and 5 make 8.4, rounded to 8. The loop adds nothing: counting the dataset's own photo a
  // second time would give 11.8, hence 12. The dangling link counts as zero.
  EXPECT_EQ(DidazEvidi::_dirSizeMB(d), 8);
  EXPECT_EQ(DidazEvidi::_dirSizeMB(root + "/nothing"), 0);
}

TEST_F(ProjectTree, CountCostAndStamp)
{
  // The cost is 1 up to 500 images, 2 up to 2000, and one more for each further 1500 begun: 3500
  // images still cost 3 and 3501 cost 4. The cases sit on both sides of each step, and an empty
  // folder costs 1.
  struct Case {
    int images, cost;
  } cases[] = {{0, 1}, {500, 1}, {501, 2}, {2000, 2}, {2001, 3}, {3500, 3}, {3501, 4}};
  const QString images = root + "/Gaussian/counted_colmap/images";
  QDir().mkpath(images);
  // Carries over from case to case, so each one adds only the files still lacking; the counts must
  // therefore be listed in rising order.
  int made = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.images);
    // Spreads the files over three endings, one of them in capitals: number 0 is a JPG, 1 a jpeg,
    // 2 a png. All three have to count as images.
    for (; made < c.images; ++made)
      QFile(images + QStringLiteral("/p%1.%2").arg(made).arg(made % 3 == 0 ? "JPG" : made % 3 == 1 ? "jpeg" : "png"))
          .open(QIODevice::WriteOnly);
    const _Dataset d{root + "/Gaussian/counted_colmap", "counted_colmap", {}, 0};
    EXPECT_EQ(d.imageCount(), c.images);
    EXPECT_EQ(d.cost(), c.cost);
  }
  QFile(images + "/notes.txt").open(QIODevice::WriteOnly);
  QDir().mkpath(images + "/sub.jpg");  // a folder named like a photo still counts as an entry
  const _Dataset d{root + "/Gaussian/counted_colmap", "counted_colmap", QDateTime(QDate(987, 3, 4), QTime(5, 6, 7)), 0};
  // The 3501 images of the last case plus the folder sub.jpg; notes.txt is not counted.
  EXPECT_EQ(d.imageCount(), 3502);
  // The year is written without padding, the other parts with two digits, and the seconds are
  // dropped.
  EXPECT_EQ(d.stamp(), QStringLiteral("987-03-04 05:06"));
}

// Zips a dataset and has Python list the archive, so that the format is judged by another reader
// than the code that wrote it.
TEST_F(ProjectTree, DatasetZipHoldsTheContentAtItsRoot)
{
  const QString d = root + "/Gaussian/old_colmap";
  sized(d + "/sparse/0/cameras.txt", 20);
  const CloudResult zipped = awaitFuture(DidazEvidi::_zipDataset(d), 60000);
  ASSERT_TRUE(zipped.first) << zipped.second.toStdString();
  EXPECT_TRUE(QFileInfo(zipped.second).fileName() == "old_colmap.zip");
  EXPECT_TRUE(QFileInfo(zipped.second).path().startsWith(QDir::tempPath() + "/dataset_"));
  const auto run = quarlis::testing::runPython(
      "import sys, zipfile\nprint(' '.join(sorted(i.filename for i in zipfile.ZipFile(sys.argv[1]).infolist())))",
      {zipped.second.toStdString()}, "python3");
  // The names begin at images/ and sparse/, without old_colmap/ in front, and folders have entries
  // of their own, ending in a slash.
  EXPECT_EQ(run.out, "images/ images/a.jpg sparse/ sparse/0/ sparse/0/cameras.txt\n");
  // _zipDataset() leaves its temporary folder to the caller on success, since the zip lies in it.
  QDir(QFileInfo(zipped.second).path()).removeRecursively();

  // A failed zip leaves no folder behind (a private temporary folder shows it).
  QTemporaryDir privateTmp;
  const QByteArray savedTmp = qgetenv("TMPDIR");
  // Points the temporary folder at an empty one of the test's own, so that anything left by the
  // failed zip is seen, whatever else lies in the usual place.
  qputenv("TMPDIR", privateTmp.path().toUtf8());
  const CloudResult failed = awaitFuture(DidazEvidi::_zipDataset(root + "/nothing_colmap"), 60000);
  qputenv("TMPDIR", savedTmp);
  EXPECT_FALSE(failed.first);
  EXPECT_TRUE(failed.second.startsWith("zip: ")) << failed.second.toStdString();
  EXPECT_TRUE(QDir(privateTmp.path()).isEmpty());
}

// Result archives written by Python's zipfile: [name, text] entries, a text
// starting with "@" making a symbolic link; `corrupt` spoils the bytes of the
// entry of that name so that unzip fails on it.
QByteArray resultZip(const QJsonArray& entries, const QString& corrupt = QString())
{
  // The folder goes when the function returns, so the archive is handed back as bytes.
  QTemporaryDir dir;
  const QString out = dir.filePath(QStringLiteral("r.zip"));
  // Entries are stored uncompressed, so an entry's text stands in the file as it is. Spoiling
  // flips the first byte of that text, found after the entry's 30 fixed header bytes and its name;
  // the checksum then no longer fits. The entry must not be empty, or the byte hit would belong to
  // what follows. A link is an entry marked as made on Unix, with the link type in its mode bits
  // and the target as its text.
  const auto run = quarlis::testing::runPython(R"(
import json, sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_STORED) as z:
    for name, content in json.loads(sys.argv[2]):
        if content.startswith('@'):
            info = zipfile.ZipInfo(name)
            info.create_system = 3
            info.external_attr = 0o120777 << 16
            z.writestr(info, content[1:])
        else:
            z.writestr(name, content)
if sys.argv[3]:
    data = bytearray(open(sys.argv[1], 'rb').read())
    with zipfile.ZipFile(sys.argv[1]) as z:
        info = z.getinfo(sys.argv[3])
    at = info.header_offset + 30 + len(info.filename.encode())
    data[at] ^= 0xff
    open(sys.argv[1], 'wb').write(bytes(data))
)",
                                               {out.toStdString(), QJsonDocument(entries).toJson().toStdString(),
                                                corrupt.toStdString()},
                                               "python3");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  QFile f(out);
  EXPECT_TRUE(f.open(QIODevice::ReadOnly));
  return f.readAll();
}

// Every file and link below `root`, relative, with a file's text.
QStringList treeOf(const QString& root)
{
  // A folder that doesn't exist gives an empty list, and so does one holding only folders, as
  // folders are not listed themselves.
  QStringList out;
  // The System flag brings in links whose target is missing; hidden files are included as well, so
  // that leftovers of any kind show up. Links to folders are listed but not entered.
  QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    const QString rel = QDir(root).relativeFilePath(path);
    // Has to come before the test for a file, because isFile() looks through a link at its target.
    if (it.fileInfo().isSymLink())
      out << rel + " -> " + it.fileInfo().symLinkTarget();
    else if (it.fileInfo().isFile()) {
      QFile f(path);
      f.open(QIODevice::ReadOnly);
      out << rel + '=' + QString::fromUtf8(f.readAll());
    }
  }
  out.sort();
  return out;
}

// COLMAP poses of the training images: per camera, `counts` images named
// <camera>_<n>.jpg in shuffled order with their 2D point lines; prints the
// centres -R^T t of the first camera in name order as numpy computes them.
std::vector<std::array<double, 3>> writePoses(const QString& folder, const QJsonArray& counts)
{
  // The generators are seeded, so each run gives the same poses. Each one is a unit quaternion
  // made into a rotation matrix, and a translation; only the camera "left" is printed, because it
  // is the first by name. The numbers in the names have four digits, so sorting by name is sorting
  // by number, while the shuffled lines of the file are in another order.
  const auto run = quarlis::testing::runPython(R"(
import json, os, random, sys
import numpy as np
random.seed(7)
folder, counts = sys.argv[1], json.loads(sys.argv[2])
os.makedirs(folder + '/poses', exist_ok=True)
cams = ['left', 'right', 'up']
images = [(cams[c], i) for c, n in enumerate(counts) for i in range(n)]
random.shuffle(images)
expect = {}
with open(folder + '/poses/images.txt', 'w') as f:
    f.write('# Image list with two lines of data per image:\n\n')
    for k, (cam, i) in enumerate(images):
        q = np.random.default_rng(k).normal(size=4); q /= np.linalg.norm(q)
        t = np.random.default_rng(1000 + k).uniform(-50, 50, 3)
        w, x, y, z = q
        R = np.array([[1-2*(y*y+z*z), 2*(x*y-w*z), 2*(x*z+w*y)],
                      [2*(x*y+w*z), 1-2*(x*x+z*z), 2*(y*z-w*x)],
                      [2*(x*z-w*y), 2*(y*z+w*x), 1-2*(x*x+y*y)]])
        name = '%s_%04d.jpg' % (cam, i)
        f.write('%d %r %r %r %r %r %r %r %d %s\n' % (k + 1, w, x, y, z, t[0], t[1], t[2], 1, name))
        f.write('  12.5 30.25 -1 400.0 2.0 7\n')
        if cam == 'left':
            expect[name] = -R.T @ t
for name in sorted(expect):
    print('%.9f %.9f %.9f' % tuple(expect[name]))
)",
                                               {folder.toStdString(), QJsonDocument(counts).toJson().toStdString()},
                                               "python3-numpy");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  std::vector<std::array<double, 3>> out;
  // Skipping empty parts drops the one after the last line break, which has no three fields to
  // read.
  for (const QString& line : QString::fromStdString(run.out).split('\n', Qt::SkipEmptyParts)) {
    const QStringList f = line.split(' ');
    out.push_back({f[0].toDouble(), f[1].toDouble(), f[2].toDouble()});
  }
  return out;
}

// Compares the walk written from COLMAP poses with the centres numpy computes, and checks which
// camera is followed and when no walk is written.
TEST(CloudResult, WalkPathAgainstNumpy)
{
  // `lines` is the number of positions to compare with numpy, and 0 means that none are. With 120
  // and 119 images the first camera is followed, with 119 and 120 the second; a single image makes
  // no walk and two are enough.
  struct Case {
    QJsonArray counts;
    size_t lines;
  } cases[] = {{{120, 119}, 120}, {{119, 120}, 0}, {{1}, 0}, {{2}, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(QJsonDocument(c.counts).toJson().toStdString());
    QTemporaryDir dir;
    const auto expected = writePoses(dir.path(), c.counts);
    const QString path = dir.filePath("b.path.txt");
    {
      QFile stale(path);  // an earlier walk is replaced, or stays when none is written
      stale.open(QIODevice::WriteOnly);
      stale.write("old\n");
    }
    DidazEvidi::_writePathFromPoses(dir.path(), "b");
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(f.readAll());
    if (c.lines == 0) {
      // the first camera has 119 here: the walk follows the larger second one
      if (c.counts.size() == 2) {
        // Only the number of lines is checked here: 120 shows that the second camera was chosen,
        // as the first would give 119. Its centres are not among those printed by Python.
        EXPECT_EQ(text.count('\n'), 120);
      } else {
        EXPECT_EQ(text, "old\n");
      }
      continue;
    }
    ASSERT_EQ(expected.size(), c.lines);
    const QStringList lines = text.split('\n');
    // The text ends with a line break, so splitting it gives one empty part more than there are
    // positions: 121 for 120.
    ASSERT_EQ(lines.size(), int(c.lines) + 1);
    EXPECT_EQ(lines.back(), QString());
    for (size_t i = 0; i < c.lines; ++i) {
      const QStringList xyz = lines[int(i)].split(' ');
      ASSERT_EQ(xyz.size(), 3) << lines[int(i)].toStdString();
      for (int k = 0; k < 3; ++k) {
        // Counts from the point to the end: the point and three decimals make 4, so "-1.000" has 6
        // characters with the point at index 2.
        EXPECT_EQ(xyz[k].size() - xyz[k].indexOf('.'), 4) << xyz[k].toStdString();
        // Rounding to three decimals may move a value by up to 0.0005; the small rest allows for
        // the inexact numbers on both sides.
        EXPECT_NEAR(xyz[k].toDouble(), expected[i][size_t(k)], 0.0005001) << "line " << i;
      }
    }
  }
}

// Downloads the result of project 12 from the shared service into a folder that doesn't exist yet,
// two levels below the temporary one, so files landing beside it can be seen too.
class ResultDownload : public ::testing::Test {
 protected:
  void SetUp() override
  {
    fake().clearScripts();
    dest = tmp.filePath("scan/cloud_splat");
  }
  quarlis::testing::FakeCloud& fake() { return quarlis::testing::sharedFakeCloud(); }
  // Waits for the whole download, so `progress` may point to a local list of the test. Without a
  // list the reports are dropped.
  CloudResult fetch(const QString& base, std::vector<double>* progress = nullptr)
  {
    return awaitFuture(DidazEvidi::downloadResult(12, fake().account.token, dest, base, [progress](double f) {
      if (progress)
        progress->push_back(f);
    }));
  }
  QTemporaryDir tmp;
  QString dest;
};

TEST_F(ResultDownload, ArchivesNamedAfterTheJob)
{
  const QString base = DidazEvidi::splatBase(QStringLiteral("Salle 1 (étage)"), 12);
  // Each run of other characters becomes one underscore: the space, the bracket and the accented
  // letter before "tage" give a single one. The closing bracket gives another, which is why two
  // stand before "cloud".
  EXPECT_EQ(base, QStringLiteral("Salle_1_tage__cloud_12_SPLAT"));
  // Without rotation the centre is the translation with its sign turned: 1 2 3 becomes -1 -2 -3,
  // and -1 -2 -3.5 becomes 1 2 3.5. The line of 2D points after each image is empty here.
  const QString poses = "1 1 0 0 0 1 2 3 1 img_01.jpg\n\n2 1 0 0 0 -1 -2 -3.5 1 img_02.jpg\n";
  const QString noPly = l10n::tr("cloud_dl_noply");
  const QString incomplete = l10n::tr("cloud_dl_incomplete");
  // With a base name the splat, its brut version, the mesh and the walk are named after it, and
  // other files keep their names; an empty base keeps all names. Without a splat.ply another ply
  // serves, its ending read without regard to capitals. A failed unzip is an error only if it
  // leaves no ply: the last case still succeeds.
  struct Case {
    const char* what;
    QJsonArray entries;
    QString corrupt, base;
    CloudResult result;
    QStringList tree;
  } cases[] = {
      {"whole result",
       {QJsonArray{"splat.ply", "S"}, QJsonArray{"splat_brut.ply", "B"}, QJsonArray{"mesh.glb", "M"},
        QJsonArray{"poses/images.txt", poses}},
       {}, base, {true, dest + '/' + base + ".ply"},
       {base + "_brut.ply=B", base + "_mesh.glb=M", base + ".path.txt=-1.000 -2.000 -3.000\n1.000 2.000 3.500\n",
        base + ".ply=S", "poses/images.txt=" + poses}},
      {"another name", {QJsonArray{"trained.PLY", "T"}, QJsonArray{"notes.txt", "n"}}, {}, base,
       {true, dest + '/' + base + ".ply"}, {base + ".ply=T", "notes.txt=n"}},
      {"no base", {QJsonArray{"splat.ply", "S"}, QJsonArray{"mesh.glb", "M"}}, {}, QString(),
       {true, dest + "/splat.ply"}, {"mesh.glb=M", "splat.ply=S"}},
      {"no ply", {QJsonArray{"readme.txt", "r"}}, {}, base, {false, noPly}, {"readme.txt=r"}},
      {"no ply, unzip failing", {QJsonArray{"readme.txt", "r"}}, "readme.txt", base, {false, incomplete}, {}},
      {"splat despite unzip failing", {QJsonArray{"splat.ply", "S"}, QJsonArray{"z.txt", "zz"}}, "z.txt", QString(),
       {true, dest + "/splat.ply"}, {"splat.ply=S"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Empties the whole temporary folder but keeps its path, so that files of the case before
    // can't be taken for results of this one.
    QDir(tmp.path()).removeRecursively();
    QDir().mkpath(tmp.path());
    fake().script("result", quarlis::testing::FakeCloud::raw(200, resultZip(c.entries, c.corrupt)));
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    std::vector<double> progress;
    EXPECT_EQ(fetch(c.base, &progress), c.result);
    QStringList tree = treeOf(dest);
    if (!c.corrupt.isEmpty())  // whatever unzip left of the spoilt file
      tree.removeIf([&](const QString& s) { return s.startsWith(c.corrupt); });
    QStringList expected = c.tree;
    expected.sort();
    EXPECT_EQ(tree, expected);
    ASSERT_FALSE(progress.empty());
    // The reply announces its length here, so progress is reported and must end at exactly 1.
    EXPECT_DOUBLE_EQ(progress.back(), 1.0);
    if (c.result.first) {
      // The file's time must not lie before the start of the fetch; both are compared in whole
      // seconds.
      EXPECT_GE(QFileInfo(c.result.second).lastModified().toSecsSinceEpoch(), before);
    }
  }
  // Looks at the latest request only, which belongs to the last case: it must name the project and
  // carry the account's token.
  const auto request = fake().requests("result").back();
  EXPECT_TRUE(request.rawQuery.contains("project=12"));
  EXPECT_EQ(request.token(), fake().account.token.toUtf8());
}

// Goes through replies that are cut short, refused or aimed outside the target folder, and checks
// each time that no file stays behind anywhere below the temporary folder.
TEST_F(ResultDownload, LengthsStatusesAndHostileArchives)
{
  using quarlis::testing::FakeCloud;
  const QByteArray good = resultZip(QJsonArray{QJsonArray{"splat.ply", "S"}});
  const QString incomplete = l10n::tr("cloud_dl_incomplete");

  FakeCloud::Reply unannounced = FakeCloud::raw(200, good);
  // Without an announced length there is no share to compute, so the download succeeds without a
  // single progress report.
  unannounced.withoutLength = true;
  fake().script("result", unannounced);
  std::vector<double> progress;
  EXPECT_EQ(fetch("b", &progress), (CloudResult{true, dest + "/b.ply"}));
  EXPECT_TRUE(progress.empty());

  QDir(dest).removeRecursively();
  // One byte is missing from the length announced, which must make the download fail rather than
  // unpack what came.
  FakeCloud::Reply shortBody = FakeCloud::raw(200, good.left(good.size() - 1));
  shortBody.announcedLength = good.size();
  fake().script("result", shortBody);
  EXPECT_FALSE(fetch("b").first);
  EXPECT_EQ(treeOf(tmp.path()), QStringList());

  fake().script("result", FakeCloud::raw(404, "non"));
  EXPECT_EQ(fetch("b"), (CloudResult{false, "HTTP 404"}));
  EXPECT_EQ(treeOf(tmp.path()), QStringList());

  // Each archive also holds a good splat.ply, yet the whole of it has to be refused. The targets
  // all lie below the temporary folder, so a file that got out would be seen: "../x" would land in
  // scan/, the absolute entry at "abs", and "out/y" directly in the temporary folder through the
  // link.
  struct Hostile {
    const char* what;
    QJsonArray entries;
  } hostile[] = {
      {"parent step", {QJsonArray{"splat.ply", "S"}, QJsonArray{"../x", "x"}}},
      {"absolute", {QJsonArray{"splat.ply", "S"}, QJsonArray{tmp.filePath("abs"), "a"}}},
      {"through a link", {QJsonArray{"out", "@" + tmp.path()}, QJsonArray{"out/y", "y"}, QJsonArray{"splat.ply", "S"}}},
  };
  for (const Hostile& h : hostile) {
    SCOPED_TRACE(h.what);
    fake().script("result", FakeCloud::raw(200, resultZip(h.entries)));
    EXPECT_EQ(fetch("b"), (CloudResult{false, incomplete}));
    // Not even the good splat.ply may be left, unlike the damaged archive of the test above, whose
    // intact ply is kept.
    EXPECT_EQ(treeOf(tmp.path()), QStringList());
  }
}

}  // namespace
}  // namespace quarlis::app
