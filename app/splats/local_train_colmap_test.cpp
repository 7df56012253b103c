// A whole local training with Debian's COLMAP on a dataset exported from a
// short simulated scan with cameras, the Brush stand-in training: the
// refined poses keep the SLAM frame and every photo.
#include "app/core/loc.h"
#include "app/splats/local_train.h"
#include "app/splats/local_train_run.h"
#include "testing/build_paths.h"
#include "testing/colmap_dataset.h"
#include "testing/download_service/download_service.h"
#include "testing/peers.h"
#include "testing/qt/widget_test.h"

#include <QFuture>
#include <QJsonArray>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <regex>

namespace quarlis::app {
namespace {

using quarlis::testing::runPeer;
using quarlis::testing::runPython;
using quarlis::testing::waitFor;

// The COLMAP dataset of a nine-second scan, as the engine's export writes it.
void exportDataset(const std::string& scanFolder, const std::string& out)
{
  const auto dataset = quarlis::testing::writeColmapDataset(scanFolder, out);
  ASSERT_TRUE(dataset.scan.ok) << dataset.scan.error;
  ASSERT_GE(dataset.written.images, 20);
}

TEST(LocalTrainColmap, RefinedPosesKeepTheSlamFrame)
{
  Loc::instance().setLang(QStringLiteral("en"));
  QTemporaryDir root;
  const QString dataset = root.path() + QStringLiteral("/Gaussian/train_slam_colmap");
  exportDataset(root.path().toStdString() + "/scan", dataset.toStdString());
  ASSERT_TRUE(QFileInfo::exists(dataset + "/sparse/0/images.txt"));
  // Trained from the COLMAP model, not from the Brush files of the export.
  QFile::remove(dataset + "/transforms.json");

  quarlis::testing::DownloadService service;
  service.becomeServiceHost();
  ASSERT_TRUE(quarlis::testing::serveTrainingTools(service));

  std::vector<double> sfm;
  std::weak_ptr<LocalTrainRun> weak;
  auto run = LocalTrainRun::create(dataset, [&] {
    if (const auto r = weak.lock(); r && !r->stages.empty() && (sfm.empty() || sfm.back() != r->stages[1].progress))
      sfm.push_back(r->stages[1].progress);
  });
  weak = run;
  run->run();
  ASSERT_TRUE(waitFor([&] { return run->finished(); }, 600000));
  ASSERT_FALSE(run->error) << run->error->toStdString();
  EXPECT_EQ(run->outputPly, root.path() + "/Gaussian/train_slam_local_splat.ply");
  EXPECT_FALSE(QFileInfo::exists(dataset + "/local_out"));
  EXPECT_FALSE(QFileInfo::exists(dataset + "/local_sfm/train/images"));
  // Extraction and matching lines moved the row.
  EXPECT_TRUE(std::any_of(sfm.begin(), sfm.end(), [](double p) { return p > 0 && p < 0.25; }));
  EXPECT_TRUE(std::any_of(sfm.begin(), sfm.end(), [](double p) { return p > 0.25 && p < 0.5; }));
  EXPECT_EQ(sfm.back(), 1.0);

  // The model Brush trains on: refined, then brought back to the SLAM frame.
  const std::string refined = dataset.toStdString() + "/local_sfm/aligned";
  const auto analysis = runPeer({"colmap", "model_analyzer", "--path", refined}, "colmap");
  const std::string text = analysis.out + analysis.err;
  std::smatch m;
  const int photos = int(QDir(dataset + "/images").entryList({"*.jpg"}, QDir::Files).size());
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(Registered images: (\d+))"))) << text;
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
  double worst = 1e9, mean = 1e9;
  in >> slam >> got >> worst >> mean;
  EXPECT_EQ(got, slam);
  // Brought back to the SLAM frame, a camera moves by a centimetre or two
  // at most (the refined model alone floats by up to 15 cm).
  EXPECT_LT(mean, 0.015) << "metres";
  EXPECT_LT(worst, 0.05) << "metres";
  std::printf("camera centres against SLAM: mean %.4f m, worst %.4f m\n", mean, worst);

  // Poses from the photos alone, the export's camera as the hint: a model
  // replacing sparse/0 in binary and text, one that chains the photos
  // through the walk's turns.
  QFile cameras(dataset + "/sparse/0/cameras.txt");
  ASSERT_TRUE(cameras.open(QIODevice::ReadOnly));
  QStringList hint;
  for (const QString& line : QString::fromUtf8(cameras.readAll()).split('\n'))
    if (const QStringList f = line.split(' ', Qt::SkipEmptyParts); f.size() == 8 && f[1] == QLatin1String("PINHOLE")) {
      hint = f.mid(4);
      break;
    }
  ASSERT_EQ(hint.size(), 4);
  QStringList log;
  double last = 0;
  QFuture<bool> posed = LocalTrain::sfmPose(
      dataset, hint.join(','), [&](const QString& line) { log << line; }, [&](double f) { last = f; });
  ASSERT_TRUE(waitFor([&] { return posed.isFinished(); }, 600000));
  ASSERT_TRUE(posed.result()) << log.join('\n').toStdString();
  EXPECT_EQ(last, 1.0);
  for (const char* name : {"cameras.bin", "images.bin", "points3D.bin", "cameras.txt", "images.txt", "points3D.txt"})
    EXPECT_TRUE(QFileInfo::exists(dataset + "/sparse/0/" + name)) << name;
  QFile images(dataset + "/sparse/0/images.txt");
  ASSERT_TRUE(images.open(QIODevice::ReadOnly));
  int rows = 0;
  for (const QString& line : QString::fromUtf8(images.readAll()).split('\n'))
    if (!line.startsWith('#'))
      ++rows;
  // Two lines an image, the second (its points) possibly empty; the last
  // line break leaves one empty row.
  const int registered = rows / 2;
  std::printf("structure from motion: %d of %d photos registered\n", registered, photos);
  EXPECT_GE(registered * 5, photos * 4);
  EXPECT_LE(registered, photos);
}

}  // namespace
}  // namespace quarlis::app
