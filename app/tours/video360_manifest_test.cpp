/*
 * Runs the manifest reader, the plausibility check and the import against real files in temporary
 * folders. A fixture writes one small two-lens video for its whole suite, and the tests copy it
 * and stretch it to the size each case needs. Load cases come from a table, while the import cases
 * look at the destination or change the source from inside the progress callback, which runs in
 * the middle of the copy. The last test takes its video from the scan simulator and follows it
 * from discovery to import. ffprobe serves as an independent reader of the videos.
 */
#include "app/tours/video360_manifest.h"

#include "app/tours/dido_import.h"

#include "testing/dido_trailer/dido_trailer.h"
#include "testing/dido_trailer/dido_video.h"
#include "testing/peers.h"
#include "testing/qt/widget_test.h"
#include "testing/scansim/scansim.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

using quarlis::app::kCopieIncomplete;
using quarlis::app::kSourceInvalide;
using quarlis::app::Video360Manifest;
namespace fs = std::filesystem;

namespace {

// Creates the parent folders too, so a test can name a deep path at once. The file is closed on
// return, so what follows reads the full content. A failed ASSERT leaves this helper only, not the
// test that called it.
void writeText(const QString& path, const QByteArray& text)
{
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(text);
}

// A file that cannot be opened reads as empty, so a destination that vanished shows up as
// different from its old text.
QByteArray readAll(const QString& path)
{
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Every file below `dir`, relative to it.
QStringList filesBelow(const QString& dir)
{
  // Folders are left out, so an empty one goes unseen; what matters to the callers is a stray file
  // such as a leftover ".part".
  QStringList out;
  for (const auto& e : fs::recursive_directory_iterator(dir.toStdString()))
    if (!e.is_directory())
      out << QString::fromStdString(fs::relative(e.path(), dir.toStdString()).string());
  // The directory iterator promises no order, and the callers compare whole lists.
  out.sort();
  return out;
}

// A real camera video from the dido writer (two lens streams and a
// trailer), then stretched or cut to `bytes` when given.
class ManifestVideos : public ::testing::Test {
 protected:
  // Encoding happens once for the suite; the tests work on copies and must leave the shared video
  // as it is.
  static void SetUpTestSuite()
  {
    dir_ = new QTemporaryDir;
    namespace dido = quarlis::testing::dido;
    dido::Frames lens0{64, 64, {}}, lens1{64, 64, {}};
    // Eight flat frames per lens, with opposite ramps: the bytes of the first lens go from 0 up to
    // 140, those of the second from 255 down to 115, so no two frames at the same place are alike.
    for (int k = 0; k < 8; ++k) {
      lens0.rgb.emplace_back(size_t(64) * 64 * 3, char(20 * k));
      lens1.rgb.emplace_back(size_t(64) * 64 * 3, char(255 - 20 * k));
    }
    const std::string error = dido::writeDidoVideo(video().toStdString(), lens0, lens1,
                                                   dido::gyroTrailer(1000, {{1500, {0, 0, 0}, {1, 2, 3}}}), {8, false});
    ASSERT_EQ(error, "");
  }
  static void TearDownTestSuite()
  {
    delete dir_;
    dir_ = nullptr;
  }
  static QString video() { return dir_->path() + "/writer.dido"; }
  // A copy of the writer's video at `bytes` bytes (cut, or padded after its end).
  static QString sized(const QString& path, qint64 bytes)
  {
    QDir().mkpath(QFileInfo(path).path());
    // QFile::copy refuses to overwrite, and a test may ask for the same path again at another
    // size.
    QFile::remove(path);
    EXPECT_TRUE(QFile::copy(video(), path));
    EXPECT_TRUE(QFile::resize(path, bytes));
    return path;
  }
  static QTemporaryDir* dir_;
};

QTemporaryDir* ManifestVideos::dir_ = nullptr;

}  // namespace

TEST(Video360ManifestLoad, KeysAndRejections)
{
  // The fields after `loads` are compared only when the manifest loads; rows that are rejected
  // fill them with zeros.
  struct Case {
    const char* name;
    const char* json;  // null: no manifest file
    bool loads;
    QStringList files;
    double start, stop;
    qint64 duration;
  };
  // Two kinds of trouble are told apart: a wrong type for a whole key rejects the manifest, while
  // a bad entry inside "files" is only dropped. In the durations, 160.9 - 100.2 is 60.7 and gives
  // 61, and 12.5 - 10 is 2.5 and gives 3.
  const Case cases[] = {
      {"no file", nullptr, false, {}, 0, 0, 0},
      {"not JSON", "{files: [}", false, {}, 0, 0, 0},
      {"root not an object", "[\"VID_1.dido\"]", false, {}, 0, 0, 0},
      {"empty object", "{}", true, {}, 0, 0, 0},
      {"empty files", R"({"files": [], "scan": "S1", "camera": "X4"})", true, {}, 0, 0, 0},
      {"empty and number names", R"({"files": ["", "VID_1.dido", 12]})", true, {"VID_1.dido", "12"}, 0, 0, 0},
      {"files as text", R"({"files": "VID_1.dido"})", false, {}, 0, 0, 0},
      {"start as quoted text", R"({"files": [], "start_epoch": "100"})", false, {}, 0, 0, 0},
      {"stop as true", R"({"files": [], "stop_epoch": true})", false, {}, 0, 0, 0},
      {"nulls", R"({"files": null, "scan": null, "start_epoch": null, "stop_epoch": null})", true, {}, 0, 0, 0},
      {"61 s", R"({"files": ["a.dido"], "start_epoch": 100.2, "stop_epoch": 160.9})", true, {"a.dido"}, 100.2,
       160.9, 61},
      {"half a second rounds away from zero", R"({"start_epoch": 10, "stop_epoch": 12.5})", true, {}, 10, 12.5, 3},
      {"stop equal to start", R"({"start_epoch": 1700000000, "stop_epoch": 1700000000})", true, {}, 1.7e9, 1.7e9, 0},
      {"stop before start", R"({"start_epoch": 20, "stop_epoch": 5})", true, {}, 20, 5, 0},
      {"names leaving the folder",
       R"({"files": ["../up.dido", "a/b.dido", "a\\b.dido", ".", "..", "/abs.dido", "ok.dido", {"x": 1}, [1]]})",
       true, {"ok.dido"}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir scan;
    // Without text not even the video360 folder is made.
    if (c.json)
      writeText(scan.path() + "/video360/manifest.json", c.json);
    const auto m = Video360Manifest::load(scan.path());
    ASSERT_EQ(m.has_value(), c.loads);
    if (!m)
      continue;
    EXPECT_EQ(m->folder, scan.path() + "/video360");
    EXPECT_EQ(m->files, c.files);
    // Exact comparison works because the JSON text and the C++ literal round to the same double.
    EXPECT_EQ(m->startEpoch, c.start);
    EXPECT_EQ(m->stopEpoch, c.stop);
    EXPECT_EQ(m->duration(), c.duration);
    EXPECT_EQ(m->localPath("x.dido"), scan.path() + "/video360/x.dido");
  }
  EXPECT_FALSE(Video360Manifest::load(QString()));
}

TEST_F(ManifestVideos, WriterVideoHasTwoLensStreams)
{
  // ffprobe prints one line per stream, so two lines of "video" mean that both lenses can be read
  // as separate streams.
  const auto probe = quarlis::testing::runPeer({"ffprobe", "-v", "error", "-show_entries", "stream=codec_type",
                                                "-of", "csv=p=0", video().toStdString()},
                                               "ffmpeg");
  EXPECT_EQ(probe.out, "video\nvideo\n") << probe.err;
  // The video must be shorter than both sizes around the limit, so that sized() pads it there and
  // never cuts it.
  EXPECT_LT(QFileInfo(video()).size(), 1048575);
}

// Plausibility at the 1 MiB limit and on the first box's type, and what the
// manifest then calls missing.
TEST_F(ManifestVideos, PlausibleAndMissing)
{
  QTemporaryDir scan;
  const QString v = scan.path() + "/video360/";
  writeText(v + "manifest.json", R"({"files": ["exact.dido", "short.dido", "big_not_mp4.dido", "empty.dido",
                                                "absent.dido", "folder.dido", "seven.dido"]})");
  // These two differ by one byte across the limit and share the same header, so size alone
  // separates them.
  sized(v + "exact.dido", 1048576);
  sized(v + "short.dido", 1048575);
  {
    QFile f(v + "big_not_mp4.dido");  // 2 GiB, sparse, zeros where ftyp should be
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // 2147483648 bytes is one more than a signed 32-bit integer holds. The size check passes, so
    // the refusal has to come from the header.
    ASSERT_TRUE(f.resize(qint64(2) << 30));
  }
  writeText(v + "empty.dido", "");
  writeText(v + "seven.dido", "\0\0\0\0fty");
  // A folder under a video's name can be opened for reading, but it is no regular file.
  QDir().mkpath(v + "folder.dido");

  struct Case {
    const char* file;
    bool plausible;
  };
  const Case cases[] = {{"exact.dido", true},  {"short.dido", false},  {"big_not_mp4.dido", false},
                        {"empty.dido", false}, {"absent.dido", false}, {"folder.dido", false},
                        {"seven.dido", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(Video360Manifest::plausible(v + c.file), c.plausible);
  }
  // The same bytes with "ftyp" moved one place are no video.
  QByteArray shifted = readAll(v + "exact.dido");
  // The file is now 1048577 bytes long and passes the size check; bytes 4 to 7 hold what was at 3
  // to 6, so the header check must refuse it.
  shifted.prepend('\0');
  writeText(v + "shifted.dido", shifted);
  EXPECT_FALSE(Video360Manifest::plausible(v + "shifted.dido"));

  auto m = Video360Manifest::load(scan.path());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->missing(),
            QStringList({"short.dido", "big_not_mp4.dido", "empty.dido", "absent.dido", "folder.dido", "seven.dido"}));
  EXPECT_FALSE(m->complete());
  // The list is replaced by hand without a new load: missing() works from the current names and
  // the disk.
  m->files = {"exact.dido"};
  EXPECT_TRUE(m->missing().isEmpty());
  EXPECT_TRUE(m->complete());
  // With no names nothing is missing, yet the manifest is not complete: complete() asks for at
  // least one name.
  m->files = {};
  EXPECT_TRUE(m->missing().isEmpty());
  EXPECT_FALSE(m->complete());
}

// The copy through the event loop: progress up to 1 and the same bytes; an
// older file under the destination name is kept while the copy runs.
TEST_F(ManifestVideos, ImportReplacesOnlyWhenComplete)
{
  QTemporaryDir work;
  // At 8 MiB a step this takes at least three steps, and the odd 12345 bytes make the last one end
  // off any block boundary.
  const QString source = sized(work.path() + "/card/DCIM/VID_0001.dido", (qint64(20) << 20) + 12345);
  const QString dest = work.path() + "/scan/video360/VID_0001.dido";
  writeText(dest, "older import");

  // Progress comes on the copying thread here, before the rename.
  std::vector<QByteArray> seen;
  // The callback reads the destination at each step, so an import that wrote straight into it
  // would be caught with new bytes there.
  EXPECT_EQ(Video360Manifest::importFileBlocking(source, dest, [&](double) { seen.push_back(readAll(dest)); }),
            std::nullopt);
  ASSERT_GE(seen.size(), 3u);  // 8 MiB at a time
  for (const QByteArray& s : seen)
    EXPECT_EQ(s, "older import");
  EXPECT_EQ(readAll(dest), readAll(source));

  // The first import replaced the old text; it is put back so that the second one has something to
  // replace as well.
  writeText(dest, "older import");
  QObject context;
  std::vector<double> fractions;
  auto future = Video360Manifest::importFile(source, dest, &context, [&](double f) { fractions.push_back(f); });
  ASSERT_TRUE(quarlis::testing::waitFor([&] { return future.isFinished(); }, 60000));
  // Progress is queued on the event loop, so calls may still be waiting when the future is
  // finished. The result of this wait is not tested, as the check of the last fraction below
  // covers it.
  quarlis::testing::waitFor([&] { return !fractions.empty() && fractions.back() >= 1; }, 5000);
  ASSERT_EQ(future.result(), std::nullopt);
  ASSERT_GE(fractions.size(), 3u);
  EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
  EXPECT_GT(fractions.front(), 0);
  // Exact, since the last step divides the full length by itself.
  EXPECT_EQ(fractions.back(), 1.0);
  EXPECT_EQ(readAll(dest), readAll(source));
  // The list would also show a ".part" file left beside the video.
  EXPECT_EQ(filesBelow(work.path() + "/scan"), QStringList{"video360/VID_0001.dido"});
}

TEST_F(ManifestVideos, ImportFailuresLeaveNothing)
{
  QTemporaryDir work;
  const QString scan = work.path() + "/scan";
  writeText(scan + "/video360/manifest.json",
            R"({"files": ["../escape.dido", "..\\escape.dido", "VID_0001.dido"]})");
  const auto m = Video360Manifest::load(scan);
  ASSERT_TRUE(m);
  // Both the slash and the backslash form are dropped at load, so only the plain name can reach
  // localPath.
  ASSERT_EQ(m->files, QStringList{"VID_0001.dido"});
  const QString dest = m->localPath("VID_0001.dido");

  // Shortened while it is copied (a card pulled out): the length read first
  // is never reached.
  const QString source = sized(work.path() + "/card/VID_0001.dido", qint64(20) << 20);
  int calls = 0;
  // After a full first step 8 MiB are copied; the source is then cut to 9 MiB, so the copy ends
  // there with 9 of 20 MiB. Reading stops without an error, and only the comparison of lengths
  // notices.
  auto error = Video360Manifest::importFileBlocking(source, dest, [&](double) {
    if (++calls == 1)
      QFile::resize(source, qint64(9) << 20);
  });
  EXPECT_EQ(error, QString::fromUtf8(kCopieIncomplete) + " : " + dest);
  EXPECT_EQ(filesBelow(scan), QStringList{"video360/manifest.json"});

  // Grown while copied: not the length read first either.
  sized(source, qint64(12) << 20);
  calls = 0;
  // The copy follows the source to its new end: 13 MiB are written where 12 were measured at the
  // start.
  error = Video360Manifest::importFileBlocking(source, dest, [&](double) {
    if (++calls == 1) {
      QFile f(source);
      f.open(QIODevice::Append);
      f.write(QByteArray(1 << 20, 'x'));
    }
  });
  EXPECT_EQ(error, QString::fromUtf8(kCopieIncomplete) + " : " + dest);
  EXPECT_EQ(filesBelow(scan), QStringList{"video360/manifest.json"});

  // Sources that are no video: never copied, no progress.
  QFile sparse(work.path() + "/big.dido");
  ASSERT_TRUE(sparse.open(QIODevice::WriteOnly));
  ASSERT_TRUE(sparse.resize(qint64(2) << 30));
  sparse.close();
  writeText(work.path() + "/empty.dido", "");
  // Each one fails at another point: no "ftyp" in a file of ample size, too short, cannot be
  // opened, and a folder.
  for (const QString& bad : {work.path() + "/big.dido", work.path() + "/empty.dido", work.path() + "/absent.dido",
                             work.path() + "/card"}) {
    SCOPED_TRACE(bad.toStdString());
    calls = 0;
    error = Video360Manifest::importFileBlocking(bad, dest, [&](double) { ++calls; });
    // The text names the source here, while an incomplete copy names the destination.
    EXPECT_EQ(error, QString::fromUtf8(kSourceInvalide) + " : " + bad);
    // No progress call means that the refusal came before the first chunk.
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(filesBelow(scan), QStringList{"video360/manifest.json"});
  }

  // A destination folder that cannot be made.
  writeText(work.path() + "/blocked", "a file");
  // "blocked" is a plain file, so no folder can be made below it. The source is 13 MiB by now and
  // still plausible, so the import gets past its first check and fails on the folder.
  error = Video360Manifest::importFileBlocking(source, work.path() + "/blocked/video360/VID.dido");
  EXPECT_TRUE(error && error->endsWith(work.path() + "/blocked/video360")) << error->toStdString();

  // Every manifest name imports inside video360, and nothing above it.
  for (const QString& name : m->files)
    EXPECT_EQ(Video360Manifest::importFileBlocking(source, m->localPath(name)), std::nullopt);
  // The video arrived beside the manifest, and nothing else appeared in the scan.
  EXPECT_EQ(filesBelow(scan), QStringList({"video360/VID_0001.dido", "video360/manifest.json"}));
  EXPECT_FALSE(QFileInfo::exists(work.path() + "/escape.dido"));
  EXPECT_FALSE(QFileInfo::exists(scan + "/escape.dido"));
}

// The simulator's 360 video, as a scanner's camera leaves it in a project:
// found there, missing from the scan that names it, then imported.
TEST(Video360ScansimVideo, FoundThenImportedIntoTheScan)
{
  QTemporaryDir work;
  const QString project = work.path() + "/project";
  quarlis::scansim::ScanSimOptions o;
  o.seed = 5;
  o.durationSeconds = 8;
  o.pointsPerSweep = 500;
  o.video360.enabled = true;
  o.video360.width = 1024;
  o.video360.fps = 10;
  const auto made = quarlis::scansim::generateScan(project.toStdString(), o);
  ASSERT_TRUE(made.ok) << made.error;
  const QString video = QString::fromStdString(made.video360Path);
  ASSERT_EQ(video, project + "/360/VID_0001.dido");
  // Checked early with its own message, because a smaller video would fail the later expectations
  // in a less telling way.
  ASSERT_GE(QFileInfo(video).size(), 1048576) << "the simulator's video is too small to be taken for one";

  const auto found = quarlis::app::DidoImport::findVideos(project, {});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].path, video);
  EXPECT_EQ(found[0].size, QFileInfo(video).size());
  EXPECT_TRUE(quarlis::app::DidoImport::projectHasDido(project));

  const QString scan = project + "/scan_1";
  writeText(scan + "/video360/manifest.json",
            R"({"files": ["VID_0001.dido"], "scan": "scan_1", "start_epoch": 1700000000.4,
                "stop_epoch": 1700000008.3, "camera": "X4"})");
  auto m = Video360Manifest::load(scan);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->duration(), 8);
  // The video exists in the project's 360 folder, but missing() looks only in the scan's own
  // video360 folder. The duration above is 8.3 - 0.4 = 7.9 seconds, rounded to 8.
  EXPECT_EQ(m->missing(), QStringList{"VID_0001.dido"});
  EXPECT_FALSE(m->complete());
  EXPECT_TRUE(Video360Manifest::plausible(video));

  EXPECT_EQ(Video360Manifest::importFileBlocking(video, m->localPath("VID_0001.dido")), std::nullopt);
  // The same object is asked again without a new load, since the files are looked up at each call.
  EXPECT_TRUE(m->missing().isEmpty());
  EXPECT_TRUE(m->complete());
  const auto probe = quarlis::testing::runPeer({"ffprobe", "-v", "error", "-show_entries", "stream=codec_type,width",
                                                "-of", "csv=p=0", m->localPath("VID_0001.dido").toStdString()},
                                               "ffmpeg");
  // One line per lens stream, each 512 wide, half of the 1024 asked of the simulator.
  EXPECT_EQ(probe.out, "video,512\nvideo,512\n") << probe.err;
}
