// A whole local training with Debian's COLMAP on a dataset exported from a
// short simulated scan with cameras, the Brush stand-in training: the
// refined poses keep the SLAM frame and every photo.
#include "app/local_train.h"
#include "app/local_train_run.h"
#include "app/models/loc.h"
#include "engine/colour/camera_calibration.h"
#include "engine/exports/colmap_export.h"
#include "engine/extraction/reproject.h"
#include "engine/odometry/bag/ros_message_decoder.h"
#include "testing/build_paths.h"
#include "testing/download_service/download_service.h"
#include "testing/peers.h"
#include "testing/qt/widget_test.h"
#include "testing/scansim/scansim.h"

#include <QJsonArray>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <regex>

namespace quarlis::app {
namespace {

using namespace talvex;
using quarlis::testing::runPeer;
using quarlis::testing::runPython;
using quarlis::testing::waitFor;

// The COLMAP dataset of a nine-second scan, as the engine's export writes it.
void exportDataset(const std::string& scanFolder, const std::string& out)
{
  quarlis::scansim::ScanSimOptions o;
  o.durationSeconds = 9;
  o.pointsPerSweep = 6000;
  o.scanName = "train";
  o.writeLabels = false;
  o.cameras.enabled = o.cameras.left = true;
  o.cameras.width = 480;
  o.cameras.height = 640;
  o.cameras.supersample = 1;
  o.cameras.rate = 2;
  o.operatorVisible = false;
  const auto scan = quarlis::scansim::generateScan(scanFolder, o);
  ASSERT_TRUE(scan.ok) << scan.error;
  // The same true poses are kept in two forms: the trajectory goes to the COLMAP export, the
  // quaternion form to the reprojection. Both must come from one file, or the points and the
  // cameras would lie in different frames.
  Trajectory truth;
  std::vector<VaruBridge::TumPose> tum;
  for (const auto& p : quarlis::scansim::readTum(scanFolder + "/truth/truth.tum")) {
    truth.push_back({p.time, p.pose});
    tum.push_back({p.time, p.pose.t, p.pose.R.toQuaternion()});
  }
  RosbagReader reader(scan.bagPath);
  const auto bag = RosMessageDecoder::readLidarBag(reader);
  PointCloud cloud = VaruBridge::reproject(bag.scans, tum, 0.3, 40, false);
  // The points get their intensity as a grey value in all three channels. The loop after it raises
  // 0 to 1 and leaves the rest, so 0 becomes 1 while 57 stays 57.
  cloud.red = cloud.green = cloud.blue = cloud.intensity;
  for (auto* c : {&cloud.red, &cloud.green, &cloud.blue})
    for (auto& v : *c)
      v = std::max<uint8_t>(v, 1);
  const auto frames = ImageColorizer::extractFrames(scan.imageBagPath);
  const auto calibs = CameraCalibration::loadAll(scanFolder);
  ::testing::internal::CaptureStderr();
  const auto written = ColmapExport::write(truth, frames, calibs, cloud, out, int64_t(frames.size()), 50000, 90, 480);
  ::testing::internal::GetCapturedStderr();
  ASSERT_GE(written.images, 20);
}

TEST(LocalTrainColmap, RefinedPosesKeepTheSlamFrame)
{
  Loc::instance().setLang(QStringLiteral("en"));
  QTemporaryDir root;
  const QString dataset = root.path() + QStringLiteral("/Gaussian/train_slam_colmap");
  exportDataset(root.path().toStdString() + "/scan", dataset.toStdString());
  // A failed ASSERT inside exportDataset only leaves that helper, and the test would carry on.
  // This check stops it here when no model was written.
  ASSERT_TRUE(QFileInfo::exists(dataset + "/sparse/0/images.txt"));
  // Trained from the COLMAP model, not from the Brush files of the export.
  QFile::remove(dataset + "/transforms.json");

  quarlis::testing::DownloadService service;
  service.becomeServiceHost();
  // Starts with no tools installed, so the run has to get both programs from the service set up
  // here.
  QDir(LocalTrain::toolsDir()).removeRecursively();
  QJsonObject tools;
  for (const auto& [tool, from, exe] :
       {std::tuple{"colmap", QStringLiteral("/usr/bin/colmap"), "colmap/bin/colmap"},
        std::tuple{"brush", QString::fromStdString(testing::fakeBrushProgram()), "brush/brush"}}) {
    const QString tar = service.folder() + "/archives/" + tool + ".tar";
    QDir().mkpath(QFileInfo(tar).absolutePath());
    ASSERT_TRUE(quarlis::testing::packArchive(tar, {QJsonObject{{"name", exe}, {"from", from}, {"mode", 0755}}}));
    // The hash is taken from the archive just packed. Packing again after this point would need a
    // new hash, since the manifest has to describe the bytes being served.
    tools[tool] = QJsonObject{{"archive", service.url(QStringLiteral("/archives/") + tool + ".tar")},
                              {"exe", exe},
                              {"sha256", quarlis::testing::sha256Of(tar)}};
  }
  service.put("/download/tools/tools.json", QJsonDocument(QJsonObject{{LocalTrain::platformKey(), tools}}).toJson());

  std::vector<double> sfm;
  // The callback needs the run before create() has returned it. The weak pointer is empty until it
  // is assigned below, so earlier calls record nothing, and the run is not kept alive by a
  // callback it holds itself.
  std::weak_ptr<LocalTrainRun> weak;
  auto run = LocalTrainRun::create(dataset, [&] {
    // Only changes are recorded: a value equal to the last one is skipped, so sfm holds the
    // successive progress values of the second stage and not one entry per notification.
    if (const auto r = weak.lock(); r && !r->stages.empty() && (sfm.empty() || sfm.back() != r->stages[1].progress))
      sfm.push_back(r->stages[1].progress);
  });
  weak = run;
  run->run();
  ASSERT_TRUE(waitFor([&] { return run->finished(); }, 600000));
  ASSERT_FALSE(run->error) << run->error->toStdString();
  // The name comes from the dataset folder: "train_slam_colmap" gives "train_slam_local_splat.ply"
  // beside it. The two checks after this one make sure the working copies are gone after a
  // successful run.
  EXPECT_EQ(run->outputPly, root.path() + "/Gaussian/train_slam_local_splat.ply");
  EXPECT_FALSE(QFileInfo::exists(dataset + "/local_out"));
  EXPECT_FALSE(QFileInfo::exists(dataset + "/local_sfm/train/images"));
  // Extraction and matching lines moved the row.
  EXPECT_TRUE(std::any_of(sfm.begin(), sfm.end(), [](double p) { return p > 0 && p < 0.25; }));
  // The bounds are strict on purpose. A row that only jumped from 0 to 0.25 and then to 0.5 would
  // fail both checks, so values in between must have come while each step was running.
  EXPECT_TRUE(std::any_of(sfm.begin(), sfm.end(), [](double p) { return p > 0.25 && p < 0.5; }));
  EXPECT_EQ(sfm.back(), 1.0);

  const std::string refined = dataset.toStdString() + "/local_sfm/sparse/0";
  const auto analysis = runPeer({"colmap", "model_analyzer", "--path", refined}, "colmap");
  // Both streams are searched, so the test does not depend on which of them the analyzer writes
  // its report to.
  const std::string text = analysis.out + analysis.err;
  std::smatch m;
  const int photos = int(QDir(dataset + "/images").entryList({"*.jpg"}, QDir::Files).size());
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(Registered images: (\d+))"))) << text;
  // Every photo of the dataset must still have a pose; COLMAP leaves images it cannot place out of
  // the count.
  EXPECT_EQ(std::stoi(m[1]), photos);
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(Mean reprojection error: ([0-9.]+))"))) << text;
  EXPECT_LE(std::stod(m[1]), 1.0);

  // Camera centres against the SLAM poses, read by numpy.
  const std::string textModel = root.path().toStdString() + "/refined_txt";
  QDir().mkpath(QString::fromStdString(textModel));
  ASSERT_EQ(runPeer({"colmap", "model_converter", "--input_path", refined, "--output_path", textModel,
                     "--output_type", "TXT"},
                    "colmap")
                .exitCode,
            0);
  // images.txt holds two lines per image, the pose and then its 2D points, hence the step of two.
  // Poses map world to camera, so the centre is -R^T t: with no rotation, t = (1, 2, 3) gives (-1,
  // -2, -3). Centres are keyed by file name, the tenth field, so the ids of the two models need
  // not agree.
  const auto centres = runPython(R"(
import sys, numpy as np
def centres(path):
    out, lines = {}, [l for l in open(path) if not l.startswith('#')]
    for l in lines[0::2]:
        f = l.split()
        if len(f) < 10: continue
        w, x, y, z = map(float, f[1:5]); t = np.array(list(map(float, f[5:8])))
        R = np.array([[1-2*(y*y+z*z), 2*(x*y-z*w), 2*(x*z+y*w)],
                      [2*(x*y+z*w), 1-2*(x*x+z*z), 2*(y*z-x*w)],
                      [2*(x*z-y*w), 2*(y*z+x*w), 1-2*(x*x+y*y)]])
        out[f[9]] = -R.T @ t
    return out
a, b = centres(sys.argv[1]), centres(sys.argv[2])
d = [np.linalg.norm(a[k] - b[k]) for k in b]
print(len(a), len(b), max(d), np.mean(d))
)",
                                 {dataset.toStdString() + "/sparse/0/images.txt", textModel + "/images.txt"},
                                 "python3-numpy");
  ASSERT_EQ(centres.exitCode, 0) << centres.err;
  std::istringstream in(centres.out);
  int slam = 0, got = 0;
  // If the script prints nothing, the reads below leave these values as they are and the distance
  // limits fail. Starting from 0 would let an empty output pass.
  double worst = 1e9, mean = 1e9;
  in >> slam >> got >> worst >> mean;
  // The script looks up each refined name among the SLAM ones and exits with an error if one is
  // absent. With equal counts as well, the two models hold the same photos.
  EXPECT_EQ(got, slam);
  // The refinement moves a camera by a few centimetres at most: the metric
  // frame of the SLAM poses stays.
  EXPECT_LT(mean, 0.05) << "metres";
  EXPECT_LT(worst, 0.10) << "metres";
  std::printf("camera centres against SLAM: mean %.4f m, worst %.4f m\n", mean, worst);
}

}  // namespace
}  // namespace quarlis::app
