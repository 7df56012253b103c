#include "app/splats/local_train_run.h"

#include "app/core/loc.h"
#include "app/splats/local_train.h"
#include "app/splats/local_train_tile.h"
#include "app/widgets/theme.h"
#include "testing/build_paths.h"
#include "testing/download_service/download_service.h"
#include "testing/qt/widget_test.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QLabel>
#include <QProgressBar>
#include <QSignalSpy>
#include <QTest>
#include <QMessageBox>
#include <QPushButton>
#include <QThread>

#include <filesystem>

#include <gtest/gtest.h>

namespace quarlis::app {
namespace {

using quarlis::testing::awaitFuture;
using quarlis::testing::DownloadService;
using quarlis::testing::packArchive;
using quarlis::testing::sha256Of;
using quarlis::testing::saveScreenshot;
using quarlis::testing::topLevel;
using quarlis::testing::waitFor;

// A COLMAP stand-in that records its command lines, prints the progress
// lines COLMAP prints and writes the model files the run reads.
// STANDIN_HELP=new: the help of a COLMAP with FeatureExtraction names;
// STANDIN_FAIL=<command> exits 7 after printing STANDIN_FAIL_TEXT;
// STANDIN_HANG=<command> hangs.
const char* kColmapStandIn = R"SH(#!/bin/sh
[ -n "$COLMAP_RECORD" ] && printf '%s\n' "$*" >> "$COLMAP_RECORD"
cmd="$1"
if [ "$2" = "--help" ]; then
  if [ "$STANDIN_HELP" = new ]; then
    echo "  --FeatureExtraction.use_gpu arg (=1)"; echo "  --FeatureMatching.cpu_brute_force_matcher arg (=0)"
  else
    echo "  --SiftExtraction.use_gpu arg (=1)"
  fi
  exit 0
fi
if [ "$cmd" = "$STANDIN_HANG" ]; then echo started; exec sleep 600; fi
if [ "$cmd" = "$STANDIN_FAIL" ]; then printf "$STANDIN_FAIL_TEXT" >&2; exit 7; fi
in=; out=; prev=
for a in "$@"; do
  case "$prev" in --input_path) in=$a;; --output_path) out=$a;; esac
  prev=$a
done
case "$cmd" in
  feature_extractor) for i in 1 2 3 4; do echo "I1218 Processed file [$i/4]"; done; echo features > db.db;;
  sequential_matcher) echo "Matching image [1/2]"; echo "Matching image [2/2]";;
  point_triangulator|bundle_adjuster|model_aligner) mkdir -p "$out"; [ "$in" = "$out" ] || cp "$in"/*.txt "$out"/;;
  mapper)
    [ "$STANDIN_NOMODEL" = 1 ] || { mkdir -p "$out/0"; echo bin > "$out/0/images.bin"; echo bin > "$out/0/cameras.bin"; }
    for i in 1 2 3; do echo "Registering image #$i (3)"; done;;
  model_converter) echo "# text" > "$out/images.txt";;
esac
exit 0
)SH";

// A clock whose waits are recorded and whose ticks the test gives.
struct FakeClock : TrainClock {
  // Notes the requested delay and then queues the callback with 0 ms, so a retry still arrives
  // through the clock's normal path but the test does not sit out the three seconds.
  void after(int ms, std::function<void()> fn) override
  {
    waits.push_back(ms);
    TrainClock::after(0, std::move(fn));
  }
  // Nothing fires by itself: the callback is stored and runs when a test calls `tick`. The
  // returned stop empties `tick`, which is how a test sees that the timer was stopped. One
  // callback is held, so a second call replaces the first. The stop captures `this`, so the clock
  // must outlive it.
  std::function<void()> every(int ms, std::function<void()> fn) override
  {
    period = ms;
    tick = fn;
    return [this] { tick = {}; };
  }
  // Time stands still until a test changes `now`; adding 65000 during training is what produces
  // the label "1m05".
  qint64 nowMs() const override { return now; }
  // Every delay asked for, in order, before it is replaced by 0.
  std::vector<int> waits;
  // Empty before a timer starts and after it stops, so check it before calling: an empty
  // std::function throws.
  std::function<void()> tick;
  int period = 0;
  qint64 now = 1000000;
};

// A file that cannot be opened reads as an empty string, so a record no tool has written yet
// counts as no commands instead of an error.
QString readAll(const QString& path)
{
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}
// Creates the parent folders and replaces existing content. The assertion leaves this function
// alone; the calling test carries on with the failure recorded.
void write(const QString& path, const QByteArray& bytes)
{
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(bytes);
}

// Fixture shared by nearly all the tests. The service, the catalogue and the tools folder belong
// to the suite, while the dataset, the record files and the labels belong to one test. A test that
// publishes another catalogue must therefore put the original back before it ends.
class LocalTrainRunTest : public ::testing::Test {
 protected:
  // The unaltered tool entries, kept so that a test can derive a changed catalogue from them and
  // restore them afterwards.
  static QJsonObject catalogue;
  static void SetUpTestSuite()
  {
    service = new DownloadService;
    // The tests compare labels and messages literally, so the language is fixed before any text is
    // made.
    Loc::instance().setLang(QStringLiteral("en"));
    service->becomeServiceHost();
    QDir(LocalTrain::toolsDir()).removeRecursively();
    const QString colmapTar = service->folder() + QStringLiteral("/archives/colmap.tar");
    const QString brushTar = service->folder() + QStringLiteral("/archives/brush.tar");
    QDir().mkpath(QFileInfo(colmapTar).absolutePath());
    // The script is passed inline as the archive entry's data; mode 0755 makes it executable,
    // without which the run could not start it as a program.
    ASSERT_TRUE(packArchive(colmapTar, {QJsonObject{{"name", "colmap/bin/colmap"},
                                                    {"data", kColmapStandIn},
                                                    {"size", 60000},
                                                    {"mode", 0755}}}));
    ASSERT_TRUE(packArchive(brushTar, {QJsonObject{{"name", "brush/brush"},
                                                   {"from", QString::fromStdString(testing::fakeBrushProgram())},
                                                   {"mode", 0755}}}));
    // The checksums are taken from the finished archives, so this has to come after both have been
    // packed.
    const QJsonObject tools{
        {"colmap", QJsonObject{{"archive", service->url("/archives/colmap.tar")},
                               {"exe", "colmap/bin/colmap"},
                               {"sha256", sha256Of(colmapTar)}}},
        {"brush", QJsonObject{{"archive", service->url("/archives/brush.tar")},
                              {"exe", "brush/brush"},
                              {"sha256", sha256Of(brushTar)}}}};
    catalogue = tools;
    publish(tools);
  }
  // Puts the tools under the key of the machine the tests run on. Publishing again replaces the
  // earlier catalogue, which the tile test uses to take Brush away and bring it back.
  static void publish(const QJsonObject& tools)
  {
    service->put(QStringLiteral("/download/tools/tools.json"),
                 QJsonDocument(QJsonObject{{LocalTrain::platformKey(), tools}}).toJson());
  }
  static void TearDownTestSuite() { delete service; }

  void SetUp() override
  {
    service->becomeServiceHost();
    dataset = root.path() + QStringLiteral("/Gaussian/scan_slam_colmap");
    for (const char* name : {"COLMAP_RECORD", "STANDIN_HELP", "STANDIN_FAIL", "STANDIN_FAIL_TEXT", "STANDIN_HANG",
                             "STANDIN_NOMODEL", "FAKEBRUSH_SCENARIO", "DODUZ_SPLAT_STEPS", "DODUZ_SPLAT_SPLATS"})
      qunsetenv(name);
    // Both records lie in this test's own temporary folder, so the counts start at zero.
    qputenv("COLMAP_RECORD", (root.path() + QStringLiteral("/colmap.rec")).toUtf8());
    qputenv("FAKEBRUSH_RECORD", (root.path() + QStringLiteral("/brush.rec")).toUtf8());
    makeDataset(QStringLiteral("PINHOLE 640 480 500.5 501.25 320 240"));
  }

  // Writes a small SLAM dataset of four photos, two cameras with the same parameters, four poses
  // and two points. Calling it again with another camera line overwrites the model, which is how
  // the cases with and without a camera hint are made.
  void makeDataset(const QString& camera)
  {
    // Names are padded to five digits, 0 giving 00000.jpg, and photo i holds 100 + i bytes, so no
    // two have the same size.
    for (int i = 0; i < 4; ++i)
      write(dataset + QStringLiteral("/images/%1.jpg").arg(i, 5, 10, QLatin1Char('0')), QByteArray(100 + i, 'j'));
    // The same camera under the ids 1 and 2 gives the run something to merge before COLMAP sees
    // the model.
    write(dataset + "/sparse/0/cameras.txt",
          ("# Camera list\n1 " + camera + "\n2 " + camera + "\n").toUtf8());
    // COLMAP's text format takes two lines for each image, the pose and then its 2D points; the
    // points line is left empty here, hence the double line break.
    QByteArray images = "# Image list\n";
    // Photo i gets id i + 1, no rotation, translation (i, 0, 0) and camera 1 + i % 2. For i = 3
    // that is id 4 with camera 2, and its centre is (-3, 0, 0), the value the command line test
    // looks for.
    for (int i = 0; i < 4; ++i)
      images += QByteArray::number(i + 1) + " 1 0 0 0 " + QByteArray::number(i) + " 0 0 " +
                QByteArray::number(1 + i % 2) + " " + QString("%1.jpg").arg(i, 5, 10, QChar('0')).toUtf8() + "\n\n";
    write(dataset + "/sparse/0/images.txt", images);
    // Two points, so a result with two vertices can be told from the Brush dataset's three.
    write(dataset + "/sparse/0/points3D.txt", "# 3D points\n1 0.5 1.5 2.5 255 0 0 0.1\n2 -1 2 3 0 255 0 0.2\n");
  }

  // Runs to the end; the stages as they were at each change.
  std::shared_ptr<LocalTrainRun> runToEnd(std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(),
                                          std::function<void(LocalTrainRun&)> during = {})
  {
    // The callback has to exist before the run does, so it reaches the run through a pointer
    // filled in just after creation. That pointer is weak because the run holds the callback: a
    // shared one would be a cycle that keeps the run alive for good. A change reported before it
    // is filled adds no label.
    auto self = std::make_shared<std::weak_ptr<LocalTrainRun>>();
    auto run = LocalTrainRun::create(dataset, [this, self] {
      if (const auto r = self->lock())
        labels << r->stages[3].label;
    }, clock);
    *self = run;
    // Starts the work and returns; the tools and the clock then need the event loop that is pumped
    // below.
    run->run();
    QElapsedTimer t;
    t.start();
    // The 60 second limit turns a hung tool into a failed test. `during` is called between event
    // passes, outside the run's own callbacks, and may cancel the run.
    while (!run->finished() && t.elapsed() < 60000) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      if (during)
        during(*run);
    }
    // An ASSERT cannot be used here, since it returns nothing from a function that returns the
    // run.
    EXPECT_TRUE(run->finished());
    return run;
  }

  // The help queries that find the switch names are left out, so the counts cover working
  // commands: six for a complete pose refinement.
  QStringList colmapCommands() const
  {
    QStringList out;
    for (const QString& line : readAll(root.path() + QStringLiteral("/colmap.rec")).split('\n', Qt::SkipEmptyParts))
      if (!line.endsWith(QLatin1String("--help")))
        out << line;
    return out;
  }
  // One line for each start of Brush, a JSON object with its arguments, working folder and
  // environment.
  QStringList brushRuns() const
  {
    return readAll(root.path() + QStringLiteral("/brush.rec")).split('\n', Qt::SkipEmptyParts);
  }
  void clearRecords()
  {
    QFile::remove(root.path() + QStringLiteral("/colmap.rec"));
    QFile::remove(root.path() + QStringLiteral("/brush.rec"));
  }

  static DownloadService* service;
  QTemporaryDir root;
  QString dataset;
  // The training row's label at each reported change. It grows over several runs in one test, so
  // clear it before checking a later one.
  QStringList labels;
};
DownloadService* LocalTrainRunTest::service = nullptr;
QJsonObject LocalTrainRunTest::catalogue;

// The five COLMAP command lines, with and without the camera hint and for
// both generations of switch names; Brush's line, folder and environment;
// the result beside the dataset without "_colmap", the work copies gone.
TEST_F(LocalTrainRunTest, FullRunCommandLines)
{
  struct Case {
    const char* name;
    QString camera;
    const char* help;
    QString extract, hint, match;
  };
  // The start common to every extraction line. The photos are given as ../images because the
  // commands run inside the dataset's local_sfm folder.
  const QString db = "feature_extractor --database_path db.db --image_path ../images --ImageReader.camera_model "
                     "PINHOLE --ImageReader.single_camera 1 ";
  // The third case names PINHOLE but stops after fx. A hint needs fx, fy, cx and cy, so it must be
  // left out instead of being passed on incomplete.
  const Case cases[] = {
      {"pinhole, COLMAP 3.8 names", "PINHOLE 640 480 500.5 501.25 320 240", "old", "--SiftExtraction.use_gpu 0 --SiftExtraction.num_threads 1",
       " --ImageReader.camera_params 500.5,501.25,320,240", "--SiftMatching.use_gpu 0"},
      {"not pinhole, newer names", "SIMPLE_RADIAL 640 480 500 320 240 0.1", "new", "--FeatureExtraction.use_gpu 0 --FeatureExtraction.num_threads 1",
       "", "--FeatureMatching.use_gpu 0 --FeatureMatching.cpu_brute_force_matcher 1"},
      {"pinhole line too short", "PINHOLE 640 480 500", "old", "--SiftExtraction.use_gpu 0 --SiftExtraction.num_threads 1", "",
       "--SiftMatching.use_gpu 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the work folder, records and result of the case before, so each case refines from
    // the start.
    QDir(root.path()).removeRecursively();
    QDir().mkpath(root.path());
    makeDataset(c.camera);
    qputenv("STANDIN_HELP", c.help);
    auto run = runToEnd();
    ASSERT_FALSE(run->error) << run->error->toStdString();
    ASSERT_TRUE(run->outputPly);
    EXPECT_EQ(*run->outputPly, root.path() + QStringLiteral("/Gaussian/scan_slam_local_splat.ply"));
    // The order is part of the check. Matching needs the extracted features, the first
    // triangulation starts from the SLAM poses, the adjustment keeps the camera parameters fixed,
    // and the second triangulation works on the adjusted poses before the aligner restores the
    // metric scale.
    EXPECT_EQ(colmapCommands(),
              (QStringList{
                  db + c.extract + c.hint,
                  "sequential_matcher --database_path db.db --SequentialMatching.overlap 20 "
                  "--SequentialMatching.quadratic_overlap 1 " + c.match,
                  "point_triangulator --database_path db.db --image_path ../images --input_path slam_poses "
                  "--output_path sparse/0 --Mapper.ba_refine_focal_length false",
                  "bundle_adjuster --input_path sparse/0 --output_path sparse/0 "
                  "--BundleAdjustment.refine_focal_length 0 --BundleAdjustment.refine_principal_point 0 "
                  "--BundleAdjustment.refine_extra_params 0",
                  "point_triangulator --database_path db.db --image_path ../images --input_path sparse/0 "
                  "--output_path sparse/0 --Mapper.ba_refine_focal_length false",
                  "model_aligner --input_path sparse/0 --output_path aligned --ref_images_path slam_centres.txt "
                  "--ref_is_gps 0 --alignment_type custom --robust_alignment 1 --robust_alignment_max_error 0.1"}));
    for (const auto& s : run->stages)
      EXPECT_TRUE(s.done);
    EXPECT_EQ(run->stages[1].progress, 1.0);
    // Two alike cameras were merged into camera 1 for COLMAP.
    const QString work = dataset + QStringLiteral("/local_sfm");
    // Image 4 was written with camera 2 and must now name camera 1; otherwise it would refer to a
    // camera that the merged file no longer has.
    EXPECT_EQ(readAll(work + "/slam_poses/cameras.txt"),
              "# Camera list\n# CAMERA_ID, MODEL, WIDTH, HEIGHT, PARAMS[]\n1 " + c.camera + "\n");
    EXPECT_TRUE(readAll(work + "/slam_poses/images.txt").contains("4 1 0 0 0 3 0 0 1 00003.jpg\n"));
    // The SLAM camera centres, -Rᵀt, the metric reference of the aligner.
    EXPECT_TRUE(readAll(work + "/slam_centres.txt").contains("00003.jpg -3 0 0\n"));
    // After a success the photo copies and Brush's output folder are gone, while the small text
    // model stays in the work folder.
    EXPECT_FALSE(QFileInfo::exists(work + "/train/images"));
    EXPECT_FALSE(QFileInfo::exists(dataset + "/local_out"));
    EXPECT_TRUE(QFileInfo::exists(work + "/train/sparse/0/images.txt"));
    // The log file comes from failures, so a run without one leaves no file.
    EXPECT_FALSE(QFileInfo::exists(dataset + "/_train_log.txt"));
    const QStringList brush = brushRuns();
    ASSERT_EQ(brush.size(), 1);
    const QJsonObject rec = QJsonDocument::fromJson(brush[0].toUtf8()).object();
    // SetUp has unset both DODUZ variables, so these are the default limits. The export interval
    // equals the step count.
    EXPECT_EQ(rec["args"].toArray().toVariantList(),
              (QVariantList{work + "/train", "--total-steps", "50000", "--max-splats", "3000000", "--export-every",
                            "50000", "--export-path", dataset + "/local_out"}));
    // The expected folder is resolved through symbolic links first, because the recorded one is
    // the folder as the process sees it.
    EXPECT_EQ(rec["cwd"].toString(), QFileInfo(LocalTrain::cacheDir()).canonicalFilePath());
    EXPECT_EQ(rec["RUST_BACKTRACE"].toString(), "1");
    EXPECT_EQ(rec["RUST_LOG"].toString(), "info");
    // The splat holds the model's two points.
    EXPECT_TRUE(readAll(*run->outputPly).contains("element vertex 2\n"));
  }
}

// A failing tool: its last lines without crash noise, "?" without output,
// and a block in the log, appended at every failure.
TEST_F(LocalTrainRunTest, ToolFailureTextsAndLogBlocks)
{
  struct Case {
    const char* name;
    QByteArray text;
    QString expected;
  };
  // The script uses the text as a printf format, so the escaped \\n become line breaks there and a
  // percent sign would be read as a directive. In the first case four lines survive the filter and
  // the last three are shown. In the second the filter would leave nothing, so the unfiltered
  // lines are used.
  const Case cases[] = {
      {"noise dropped, last three kept",
       "one\\ntwo\\n\\nthree\\nfour\\n*** Check failure stack trace: ***\\n    @ 0x7f00 google::LogMessage\\n"
       "Aborted (core dumped)\\n",
       "colmap (7) : two | three | four"},
      {"only noise", "terminate called after throwing\\nSIGABRT\\n",
       "colmap (7) : terminate called after throwing | SIGABRT"},
      {"silent", "", "colmap (7) : ?"},
  };
  // The log lies outside the work folder and is not cleared between cases, so it must hold one,
  // two and then three blocks.
  int blocks = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QDir(dataset + "/local_sfm").removeRecursively();
    // Failing the second command lets extraction finish first. Its last line, [4/4], brings the
    // stage to 0.25, where it must stay when matching fails.
    qputenv("STANDIN_FAIL", "sequential_matcher");
    qputenv("STANDIN_FAIL_TEXT", c.text);
    auto run = runToEnd();
    ASSERT_TRUE(run->error);
    EXPECT_EQ(*run->error, c.expected);
    EXPECT_FALSE(run->outputPly);
    EXPECT_FALSE(run->stages[1].done);
    EXPECT_EQ(run->stages[1].progress, 0.25) << "extraction's lines read";
    const QString log = readAll(dataset + "/_train_log.txt");
    EXPECT_EQ(log.count(QStringLiteral(" · colmap (code 7) ===\narguments : sequential_matcher --database_path db.db ")),
              ++blocks);
    EXPECT_TRUE(log.startsWith("\n=== ")) << log.toStdString();
  }
  // The log keeps the output as printed, with the blank line and the noise that the short error
  // text drops.
  EXPECT_TRUE(readAll(dataset + "/_train_log.txt").contains("\ntwo\n\nthree\nfour\n*** Check failure"));
  EXPECT_TRUE(brushRuns().isEmpty());

  // An aligner without a fit is logged, and the refined model trains as it is.
  QDir(dataset + "/local_sfm").removeRecursively();
  // A failed alignment does not end the run, unlike the failed matching above: the stage still
  // counts as done and training gets the model without the fit.
  qputenv("STANDIN_FAIL", "model_aligner");
  qputenv("STANDIN_FAIL_TEXT", "E: not enough common images\n");
  auto run = runToEnd();
  ASSERT_FALSE(run->error) << run->error->toStdString();
  EXPECT_TRUE(run->outputPly);
  EXPECT_TRUE(run->stages[2].done);
  EXPECT_TRUE(readAll(dataset + "/local_sfm/train/sparse/0/images.txt").contains("00003.jpg"));
  EXPECT_TRUE(readAll(dataset + "/_train_log.txt").contains("arguments : model_aligner --input_path sparse/0"));
}

// Training is tried three times, three seconds apart, with its retry label;
// a run after a failed training reuses the poses and skips COLMAP, one
// after a photo copy cut short does not.
TEST_F(LocalTrainRunTest, RetriesAndResume)
{
  // One word for each attempt. Three failures use up the first try and both retries, so the run
  // ends with Brush's error.
  qputenv("FAKEBRUSH_SCENARIO", "fail,fail,fail");
  qputenv("DODUZ_SPLAT_STEPS", "7000");
  auto clock = std::make_shared<FakeClock>();
  auto run = runToEnd(clock);
  ASSERT_TRUE(run->error);
  EXPECT_EQ(*run->error, "brush (101) : thread 'main' panicked: no adapter found |   0: brush::main");
  // Two waits for three attempts: there is none before the first or after the last.
  EXPECT_EQ(clock->waits, (std::vector<int>{3000, 3000}));
  EXPECT_TRUE(labels.contains("Training the splat — retry 1/2"));
  EXPECT_TRUE(labels.contains("Training the splat — retry 2/2"));
  EXPECT_EQ(readAll(dataset + "/_train_log.txt").count(" · brush (code 101) ==="), 3);
  EXPECT_FALSE(clock->tick) << "the label timer stopped";
  const QStringList failed = brushRuns();
  ASSERT_EQ(failed.size(), 3);
  // Item 0 is the input folder, item 2 the value of --total-steps and item 6 that of
  // --export-every, so the one variable changes both.
  const QVariantList args = QJsonDocument::fromJson(failed[0].toUtf8())["args"].toArray().toVariantList();
  EXPECT_EQ(args[2], "7000");
  EXPECT_EQ(args[6], "7000");
  // Six commands in total although training started three times: a retry repeats Brush alone.
  EXPECT_EQ(colmapCommands().size(), 6);

  // Resumed: COLMAP's database untouched, the third attempt of a new run wins.
  const QString db = dataset + "/local_sfm/db.db";
  const QDateTime dbTime = QFileInfo(db).lastModified();
  clearRecords();
  qputenv("FAKEBRUSH_SCENARIO", "fail,fail,ok");
  // Lets the clock move on, so a rewritten database would show a different modification time from
  // the one just saved.
  QThread::msleep(20);
  // A new clock starts with no recorded waits; the old one already holds two.
  clock = std::make_shared<FakeClock>();
  labels.clear();
  run = runToEnd(clock);
  ASSERT_TRUE(run->outputPly) << run->error.value_or("").toStdString();
  EXPECT_TRUE(colmapCommands().isEmpty());
  EXPECT_EQ(QFileInfo(db).lastModified(), dbTime);
  EXPECT_EQ(run->stages[1].progress, 1.0);
  EXPECT_TRUE(run->stages[1].done && run->stages[2].done && run->stages[3].done);
  EXPECT_EQ(clock->waits.size(), 2u);

  // A copy missing one photo, or with one cut short, is poses computed again.
  for (const bool missing : {true, false}) {
    // Checks both ways a copy can be incomplete. Removing the photo is caught by its absence, but
    // overwriting it leaves 3 bytes instead of 102 under the right name, which a check for
    // existence alone would accept.
    SCOPED_TRACE(missing);
    clearRecords();
    // A failing training comes first because a successful one deletes the photo copies that the
    // case is about to damage.
    qputenv("FAKEBRUSH_SCENARIO", "fail");
    runToEnd();
    const QString copy = dataset + "/local_sfm/train/images/00002.jpg";
    if (missing) {
      QFile::remove(copy);
    } else {
      write(copy, "cut");
    }
    clearRecords();
    qputenv("FAKEBRUSH_SCENARIO", "ok");
    run = runToEnd();
    EXPECT_TRUE(run->outputPly);
    EXPECT_EQ(colmapCommands().size(), 6);
  }
}

// A Brush dataset trains on itself: no COLMAP, the second row reads like
// the third; a Brush run without output is the "no output file" failure.
TEST_F(LocalTrainRunTest, BrushDatasetAndNoOutput)
{
  // SetUp's COLMAP model is still in the folder, so this also shows that the Brush files take
  // precedence when both kinds are present.
  write(dataset + "/transforms.json", "{}");
  write(dataset + "/points.ply",
        "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\nproperty float z\n"
        "property uchar red\nproperty uchar green\nproperty uchar blue\nend_header\n0 0 0 1 2 3\n1 1 1 4 5 6\n"
        "2 2 2 7 8 9\n");
  auto run = runToEnd();
  ASSERT_TRUE(run->outputPly) << run->error.value_or("").toStdString();
  EXPECT_TRUE(readAll(*run->outputPly).contains("element vertex 3\n"));
  EXPECT_TRUE(colmapCommands().isEmpty());
  EXPECT_EQ(run->stages[1].label, "Metric scaling (SLAM)");
  EXPECT_EQ(run->stages[2].label, "Metric scaling (SLAM)");
  EXPECT_TRUE(run->stages[1].done && run->stages[2].done);
  // The first argument is the dataset itself, not the local_sfm/train copy that a COLMAP dataset
  // trains from.
  EXPECT_EQ(QJsonDocument::fromJson(brushRuns()[0].toUtf8())["args"][0].toString(), dataset);

  qputenv("FAKEBRUSH_SCENARIO", "empty");
  // The previous result has to go first, or the file would still be there when Brush writes none.
  QFile::remove(*run->outputPly);
  run = runToEnd();
  EXPECT_EQ(run->error, "Training produced no output file.");
  EXPECT_FALSE(run->outputPly);
}

// Cancelling ends the run silently at each check: before the tools are in,
// during a COLMAP command and during training; the work stays. The
// training label shows the minutes and seconds of the clock.
TEST_F(LocalTrainRunTest, CancelEndsSilentlyAndTheTimerLabel)
{
  struct Case {
    const char* name;
    const char* colmapHang;
    const char* brushScenario;
  };
  const Case cases[] = {{"at once", "", "ok"}, {"in matching", "sequential_matcher", "ok"},
                        {"in training", "", "hang"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QDir(dataset + "/local_sfm").removeRecursively();
    clearRecords();
    qputenv("STANDIN_HANG", c.colmapHang);
    qputenv("FAKEBRUSH_SCENARIO", c.brushScenario);
    auto clock = std::make_shared<FakeClock>();
    // The callback below runs after every event pass; this makes it cancel once.
    bool cancelled = false;
    labels.clear();
    const bool atOnce = QByteArray(c.colmapHang).isEmpty() && QByteArray(c.brushScenario) == "ok";
    auto run = runToEnd(clock, [&](LocalTrainRun& r) {
      if (cancelled)
        return;
      const bool hangingColmap = !QByteArray(c.colmapHang).isEmpty() && colmapCommands().size() == 2;
      const bool hangingBrush = brushRuns().size() == 1;
      // The timer may not be running yet when Brush's record appears. Once it is, adding 65000 ms
      // and ticking makes the label read 1m05.
      if (hangingBrush && clock->tick) {
        clock->now += 65000;
        clock->tick();
      }
      if (atOnce || hangingColmap || hangingBrush) {
        // Gives a started tool a moment to get past writing its record before it is stopped.
        QThread::msleep(100);
        r.cancel();
        cancelled = true;
      }
    });
    EXPECT_FALSE(run->error);
    EXPECT_FALSE(run->outputPly);
    if (QByteArray(c.brushScenario) == "hang") {
      EXPECT_TRUE(labels.contains("Training the splat — 1m05"));
      EXPECT_TRUE(QFileInfo(dataset + "/local_out").isDir()) << "left in place";
    }
    // The run still completes the tools stage and then stops before the first COLMAP command.
    if (atOnce) {
      EXPECT_TRUE(colmapCommands().isEmpty());
      EXPECT_TRUE(run->stages[0].done);
    }
    // Stopping a tool is not a failure, so it adds no block to the log.
    EXPECT_FALSE(QFileInfo::exists(dataset + "/_train_log.txt"));
  }
}

// Poses from the photos alone: the four commands, the progress they give,
// the model in D/sparse/0 as binary and text; a second call clears the work
// folder at once but keeps the old model when the mapper writes none.
TEST_F(LocalTrainRunTest, SfmPose)
{
  std::vector<double> progress;
  QStringList log;
  // Empties both recordings before each call, so the checks after it see that call alone.
  auto pose = [&] {
    progress.clear();
    log.clear();
    return awaitFuture(LocalTrain::sfmPose(
        dataset, QStringLiteral("500,500,320,240"), [&](const QString& line) { log << line; },
        [&](double f) { progress.push_back(f); }));
  };
  // The poses are computed here without a run, whose first stage would have installed the tools.
  awaitFuture(LocalTrain::ensureTools({}));
  ASSERT_TRUE(pose());
  const QStringList commands = colmapCommands();
  ASSERT_EQ(commands.size(), 4);
  EXPECT_EQ(commands[0], "feature_extractor --database_path db.db --image_path ../images --ImageReader.camera_model "
                         "PINHOLE --ImageReader.single_camera 1 --SiftExtraction.use_gpu 0 "
                         "--ImageReader.camera_params 500,500,320,240");
  // The mapper writes below the work folder's own sparse folder, and the converter then writes the
  // text form into the dataset's. The dataset's old model is therefore not touched while mapping
  // is still going on.
  EXPECT_EQ(commands[2], "mapper --database_path db.db --image_path ../images --output_path sparse "
                         "--Mapper.ba_global_max_num_iterations 30");
  EXPECT_EQ(commands[3], "model_converter --input_path sparse/0 --output_path " + dataset +
                             "/sparse/0 --output_type TXT");
  // 4 photos: extraction 0.05…0.30, matching …0.50, three of four registered.
  ASSERT_GE(progress.size(), 10u);
  // The first six values are four extraction lines and two matching lines; three registrations
  // follow. Photo 1 of 4 gives 0.05 + 0.25 × 1/4 = 0.1125, and the third registration of four
  // photos gives 0.5 + 0.5 × 3/4 = 0.875. The closing 1.0 comes although one photo was not
  // registered.
  EXPECT_DOUBLE_EQ(progress[0], 0.05 + 0.25 * 0.25);
  EXPECT_DOUBLE_EQ(progress[3], 0.30);
  EXPECT_DOUBLE_EQ(progress[5], 0.50);
  EXPECT_DOUBLE_EQ(progress[8], 0.5 + 0.5 * 0.75);
  EXPECT_DOUBLE_EQ(progress.back(), 1.0);
  for (const char* name : {"images.bin", "cameras.bin", "images.txt"})
    EXPECT_TRUE(QFileInfo::exists(dataset + "/sparse/0/" + name)) << name;
  EXPECT_FALSE(QFileInfo::exists(dataset + "/sparse/0/points3D.txt")) << "the old model replaced";

  write(dataset + "/local_sfm/stale", "x");
  // The mapper ends with success but writes no model. No command failed, so the log stays empty
  // and the false result is the one sign of it.
  qputenv("STANDIN_NOMODEL", "1");
  EXPECT_FALSE(pose());
  EXPECT_TRUE(log.isEmpty());
  EXPECT_FALSE(QFileInfo::exists(dataset + "/local_sfm/stale"));
  EXPECT_TRUE(QFileInfo::exists(dataset + "/sparse/0/images.bin"));

  qputenv("STANDIN_FAIL", "mapper");
  qputenv("STANDIN_FAIL_TEXT", "E: no good initial pair\n*** Check failure\n");
  EXPECT_FALSE(pose());
  // The message names the COLMAP command as well as the exit code, and the crash line is filtered
  // out as in a training run.
  EXPECT_EQ(log.last(), "⚠️ SfM : colmap mapper (7) : E: no good initial pair");
}

// Merging returns both rewritten files, or nothing when they should be left as they are: with a
// single camera, with cameras that differ, or with a camera line that cannot be split.
TEST(CollapseColmapCameras, Table)
{
  const QString header = "# Camera list\n# CAMERA_ID, MODEL, WIDTH, HEIGHT, PARAMS[]\n";
  struct Case {
    const char* name;
    QString cameras, images;
    std::optional<std::pair<QString, QString>> expected;
  };
  // Pose lines and point lines alternate, and a point line may start with numbers that look like a
  // pose. "10 20 -1" and "1 2 3" must come through unchanged while the pose lines get camera 1 and
  // single spaces.
  const QString images = "# Image list\n1 1 0 0 0 0 0 0 3 a.jpg\n10 20 -1\n  2  1 0 0 0 0 0 0 4 b.jpg\n\n"
                         "3 1 0 0 0 0 0 0 5 c.jpg\n1 2 3\n";
  // The camera id is the ninth field of a pose line. The last case has six fields, so just its
  // spacing changes. Extra spaces do not make cameras differ, but a last parameter of 6 instead of
  // 5 does.
  const Case cases[] = {
      {"three alike", "# c\n3 PINHOLE 10 10 5 5 5 5\n4 PINHOLE 10 10 5 5 5 5\n 5  PINHOLE 10 10 5 5 5 5 \n", images,
       std::make_pair(header + "1 PINHOLE 10 10 5 5 5 5\n",
                      QString("# Image list\n1 1 0 0 0 0 0 0 1 a.jpg\n10 20 -1\n2 1 0 0 0 0 0 0 1 b.jpg\n\n"
                              "3 1 0 0 0 0 0 0 1 c.jpg\n1 2 3\n"))},
      {"one camera", "1 PINHOLE 10 10 5 5 5 5\n", images, std::nullopt},
      {"two differ", "1 PINHOLE 10 10 5 5 5 5\n2 PINHOLE 10 10 5 5 5 6\n", images, std::nullopt},
      {"line without a space", "1 PINHOLE 10 10 5 5 5 5\n2\n", images, std::nullopt},
      {"short image line keeps its camera", "1 A 1\n2 A 1\n", "7  1 2   3 9 x.jpg\n\n",
       std::make_pair(header + "1 A 1\n", QString("7 1 2 3 9 x.jpg\n\n"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LocalTrain::collapseIdenticalColmapCameras(c.cameras, c.images), c.expected);
  }
}

// The switch names from the help of Debian's COLMAP 3.8 and of a newer one.
TEST_F(LocalTrainRunTest, ColmapOptsFromTheHelp)
{
  // Asks the COLMAP installed on the machine, so this test needs the package. A missing program
  // still gives an answer, as checked at the end, which is why its presence is asserted
  // separately.
  const auto real = awaitFuture(LocalTrain::colmapOpts(QStringLiteral("/usr/bin/colmap")));
  ASSERT_TRUE(QFileInfo::exists("/usr/bin/colmap")) << "Debian package colmap";
  EXPECT_EQ(real.extractGpu, "--SiftExtraction.use_gpu");
  EXPECT_EQ(real.matchGpu, "--SiftMatching.use_gpu");
  EXPECT_EQ(real.matchExtra, QStringList()) << "COLMAP 3.8 has no brute-force switch";
  EXPECT_EQ(real.off, "0");
  const QString standIn = awaitFuture(LocalTrain::ensureTools({})).value("colmap");
  qputenv("STANDIN_HELP", "new");
  const auto newer = awaitFuture(LocalTrain::colmapOpts(standIn));
  EXPECT_EQ(newer.extractGpu, "--FeatureExtraction.use_gpu");
  EXPECT_EQ(newer.matchGpu, "--FeatureMatching.use_gpu");
  EXPECT_EQ(newer.matchExtra, (QStringList{"--FeatureMatching.cpu_brute_force_matcher", "1"}));
  // Without any help text to read, the older Sift names are used and no extra matching switch is
  // added.
  const auto missing = awaitFuture(LocalTrain::colmapOpts(QStringLiteral("/nonexistent/colmap")));
  EXPECT_EQ(missing.extractGpu, "--SiftExtraction.use_gpu");
  EXPECT_TRUE(missing.matchExtra.isEmpty());
}

// File times may count from a different epoch than QDateTime, so the wanted time is applied as a
// distance from now: a moment nine days ago becomes the file clock's now minus nine days.
void setTime(const QString& path, const QDateTime& when)
{
  namespace fs = std::filesystem;
  const auto since = std::chrono::milliseconds(when.toMSecsSinceEpoch()) -
                     std::chrono::milliseconds(QDateTime::currentMSecsSinceEpoch());
  fs::last_write_time(fs::path(path.toStdString()), fs::file_time_type::clock::now() + since);
}

// The datasets of the tile: the last extraction first, then those of the
// folder, its Gaussian and EXPORT_quarlis folders, newest first, each once;
// the picker's lines.
TEST_F(LocalTrainRunTest, TileDatasets)
{
  const QString project = root.path() + "/proj";
  // The time is set after the file is written, because creating entries in the folder would change
  // its modification time again.
  auto make = [&](const QString& path, const QDateTime& when, bool text = true) {
    write(path + (text ? "/sparse/0/images.txt" : "/sparse/0/images.bin"), "#");
    setTime(path, when);
    return path;
  };
  const QDateTime t0 = QDateTime(QDate(2026, 3, 7), QTime(14, 5));
  const QString a = make(project + "/Gaussian/a_colmap", t0);
  const QString b = make(project + "/Gaussian/b_colmap", t0.addDays(2));
  const QString c = make(project + "/EXPORT_quarlis/c", t0.addDays(1));
  const QString d = make(project + "/d", t0.addDays(3));
  // This dataset and the next are newer than the others, so they would head the list if they were
  // accepted. One lies a level too deep and the other has no images.txt.
  make(project + "/Gaussian/deeper/e", t0.addDays(4));
  make(project + "/Gaussian/binary_only", t0.addDays(5), false);
  // The oldest of all, so its first place in the results cannot come from the sorting by date.
  const QString last = make(root.path() + "/elsewhere/last_colmap", t0.addDays(-9));
  struct Case {
    const char* name;
    std::optional<QString> last, folder;
    QStringList expected;
  };
  const Case cases[] = {
      {"last outside the folder first", last, project, {last, d, b, c, a}},
      {"last reached twice, listed once", a, project, {a, d, b, c}},
      {"last no longer a dataset", root.path() + "/nowhere", project, {d, b, c, a}},
      {"no folder", last, std::nullopt, {last}},
      {"nothing", std::nullopt, root.path() + "/empty", {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(LocalTrainTile::findDatasets(k.last, k.folder), k.expected);
  }
  // Read before photos are added to this dataset below: creating its images folder would change
  // the date. 7 March is shown with the day first.
  EXPECT_EQ(LocalTrainTile::datasetDate(a), "07/03 14:05");
  EXPECT_EQ(LocalTrainTile::datasetDate(root.path() + "/nowhere"), "");
  EXPECT_EQ(LocalTrainTile::datasetImageCount(dataset), "4 images");
  // The .JPG counts in spite of its capitals and the .png does not, which leaves one image. A
  // dataset without an images folder gives an empty text instead of a zero.
  write(a + "/images/x.JPG", "j");
  write(a + "/images/y.png", "p");
  EXPECT_EQ(LocalTrainTile::datasetImageCount(a), "1 images");
  EXPECT_EQ(LocalTrainTile::datasetImageCount(b), "");
}

// The tile from the catalogue: hidden when a tool is missing from it; its
// line and button with none, one and several datasets; the picker, the
// download question with the catalogue's sizes, then the dialog.
TEST_F(LocalTrainRunTest, TileOffersTrainingFromTheCatalogue)
{
  QWidget screen;
  screen.resize(400, 200);
  QJsonObject colmapOnly = catalogue;
  colmapOnly.remove("brush");
  publish(colmapOnly);
  auto* hidden = new LocalTrainTile(std::nullopt, std::nullopt, &screen);
  // Connected after construction, so the test relies on the answer arriving later, through the
  // event loop that `wait` runs.
  QSignalSpy hiddenKnown(hidden, &LocalTrainTile::availabilityKnown);
  ASSERT_TRUE(hiddenKnown.wait(20000));
  EXPECT_FALSE(hidden->offered());
  EXPECT_FALSE(hidden->isVisibleTo(&screen));
  // Restored before the next tile is made, since that one must find both tools.
  publish(catalogue);

  const QString project = root.path() + "/proj";
  auto* tile = new LocalTrainTile(std::nullopt, project, &screen);
  QSignalSpy known(tile, &LocalTrainTile::availabilityKnown);
  ASSERT_TRUE(known.wait(20000));
  ASSERT_TRUE(tile->offered());
  auto* button = tile->findChild<QPushButton*>("tileButton");
  auto* line = tile->findChild<QLabel*>("tileText");
  EXPECT_EQ(button->text(), "Train on this machine");
  EXPECT_FALSE(button->isEnabled());
  EXPECT_EQ(line->text(), "Extract a dataset first (step ①).");

  QStringList opened;
  // Replaces the training dialog with a note of the chosen dataset, so a click starts no training.
  tile->openDialog = [&](QWidget*, const QString& path) { opened << path; };
  tile->refresh(dataset, project);
  EXPECT_TRUE(button->isEnabled());
  EXPECT_EQ(line->text(), "Detected GPU : " + LocalTrain::gpuName());
  // Tools installed: no picker, no question.
  awaitFuture(LocalTrain::ensureTools({}));
  button->click();
  ASSERT_TRUE(waitFor([&] { return !opened.isEmpty(); }, 20000));
  EXPECT_EQ(opened, QStringList{dataset});

  // A second dataset is what makes the button open the picker instead of going straight on.
  const QString other = project + "/Gaussian/other_colmap";
  write(other + "/sparse/0/images.txt", "#");
  write(other + "/images/1.jpg", "j");
  tile->refresh(dataset, project);
  EXPECT_EQ(line->text(), "Detected GPU : " + LocalTrain::gpuName() + " · 2 datasets");
  screen.show();
  saveScreenshot(&screen, "local_train_tile");
  button->click();
  QDialog* picker = nullptr;
  ASSERT_TRUE(waitFor([&] { return (picker = topLevel<QDialog>()) != nullptr; }));
  const auto options = picker->findChildren<QPushButton*>("ltOption");
  ASSERT_EQ(options.size(), 2);
  EXPECT_EQ(options[0]->findChild<QLabel*>("ltOptionName")->text(), "scan_slam_colmap");
  const QString firstDetail = options[0]->findChild<QLabel*>("ltOptionDetail")->text();
  EXPECT_TRUE(firstDetail.endsWith(" · 4 images · latest")) << firstDetail.toStdString();
  EXPECT_TRUE(options[0]->findChild<QLabel*>("ltOptionDetail")->styleSheet().contains(theme().primary.name()));
  EXPECT_TRUE(options[1]->findChild<QLabel*>("ltOptionDetail")->text().endsWith(" · 1 images"));
  saveScreenshot(picker, "local_train_picker");

  // Not installed, with sizes: the question, then "Download".
  QJsonObject again = catalogue;
  // A changed archive address makes the installed tools count as missing, although the same file
  // is behind it. That brings up the download question, with the sizes given here.
  for (const char* tool : {"colmap", "brush"}) {
    QJsonObject e = again[tool].toObject();
    e["archive"] = e["archive"].toString() + "?v2";
    e["size_mb"] = QString(tool) == "colmap" ? 312.7 : 20.9;
    again[tool] = e;
  }
  // Published while the picker is open and before a dataset is chosen, since the question that
  // follows the choice uses these entries.
  publish(again);
  opened.clear();
  options[1]->click();
  QMessageBox* box = nullptr;
  ASSERT_TRUE(waitFor([&] { return (box = topLevel<QMessageBox>()) != nullptr; }, 20000));
  EXPECT_EQ(box->windowTitle(), "Train on this machine");
  // 332 is 312 + 20: the fractions are dropped for each tool before adding, where the plain sum
  // would be 333.6.
  EXPECT_TRUE(box->text().contains("about 332 MB, one time only")) << box->text().toStdString();
  saveScreenshot(box, "local_train_download");
  for (QAbstractButton* b : box->buttons())
    if (b->text() == "Download")
      b->click();
  ASSERT_TRUE(waitFor([&] { return !opened.isEmpty(); }));
  EXPECT_EQ(opened, QStringList{other});
  // The service is shared by the suite, so the next test would otherwise see the changed entries.
  publish(catalogue);
}

// The dialog's four rows and its two endings; "Cancel" stops the run and
// closes the dialog.
TEST_F(LocalTrainRunTest, TrainingDialog)
{
  QWidget screen;
  struct Case {
    const char* name;
    const char* colmapFail;
    QString ending;
  };
  const Case cases[] = {
      {"ready", "", "Splat ready! Find it in the Clouds tab:\n" + root.path() + "/Gaussian/scan_slam_local_splat.ply"},
      {"failed", "feature_extractor", "Failed : colmap (7) : ?"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    QDir(dataset + "/local_sfm").removeRecursively();
    qputenv("STANDIN_FAIL", k.colmapFail);
    auto* dialog = new LocalTrainDialog(dataset, &screen, std::make_shared<FakeClock>());
    dialog->show();
    dialog->run()->run();
    ASSERT_TRUE(waitFor([&] { return dialog->run()->finished(); }, 60000));
    // Gives the dialog time to show the final state after the run reports its end.
    QTest::qWait(50);
    const auto stages = dialog->findChildren<QWidget*>("ltStage");
    ASSERT_EQ(stages.size(), 4);
    QStringList labels;
    for (QWidget* s : stages)
      labels << s->findChild<QLabel*>("ltStageLabel")->text();
    // The fourth label is left out because it changes with the training time and the retries.
    EXPECT_EQ(labels.mid(0, 3), (QStringList{"Tools (downloaded on first use)", "Precise photo poses (SfM)",
                                             "Metric scaling (SLAM)"}));
    EXPECT_EQ(stages[3]->property("done").toBool(), k.ending.startsWith("Splat"));
    EXPECT_EQ(dialog->findChild<QLabel*>("ltEnding")->text(), k.ending);
    EXPECT_EQ(dialog->findChild<QPushButton*>("ltButton")->text(), "Close");
    saveScreenshot(dialog, QStringLiteral("local_train_dialog_") + k.name);
    dialog->findChild<QPushButton*>("ltButton")->click();
    EXPECT_FALSE(dialog->isVisible());
    delete dialog;
  }
  // Clears the failure set by the last case, which would end this run before Brush starts.
  qputenv("STANDIN_FAIL", "");
  qputenv("FAKEBRUSH_SCENARIO", "hang");
  // The "ready" case left a Brush line in the record; with it still there, the wait below would be
  // over before this run's Brush had started.
  clearRecords();
  auto* dialog = new LocalTrainDialog(dataset, &screen, std::make_shared<FakeClock>());
  dialog->show();
  dialog->run()->run();
  ASSERT_TRUE(waitFor([&] { return brushRuns().size() == 1; }, 60000));
  auto* button = dialog->findChild<QPushButton*>("ltButton");
  EXPECT_EQ(button->text(), "Cancel");
  EXPECT_EQ(dialog->findChildren<QProgressBar*>("ltBar").size(), 1) << "the training's busy bar";
  saveScreenshot(dialog, "local_train_dialog_running");
  // Holds the run beyond the dialog's deletion, so the test can watch the cancelled run come to
  // its end without it.
  const auto run = dialog->run();
  button->click();
  EXPECT_FALSE(dialog->isVisible());
  delete dialog;
  ASSERT_TRUE(waitFor([&] { return run->finished(); }, 20000));
  EXPECT_TRUE(run->cancelled);
  EXPECT_FALSE(run->error);
}

}  // namespace
}  // namespace quarlis::app
