// The "lichtfeld" format on a short walk through the textured room: the
// views are posed by Debian's COLMAP (installed as the training tool) with
// the pinhole intrinsics the run gives.
#include "app/splats/splat360_dialog.h"

#include "app/core/loc.h"
#include "app/splats/local_train.h"
#include "testing/build_paths.h"
#include "testing/download_service/download_service.h"
#include "testing/peers.h"
#include "testing/qt/widget_test.h"
#include "testing/splat360/splat360_scene.h"

#include <QDir>
#include <QPushButton>
#include <QSlider>
#include <QTest>

#include <gtest/gtest.h>

#include <regex>

namespace quarlis::app {
namespace {

namespace scene = quarlis::testing::splat360;
using quarlis::testing::runPeer;
using quarlis::testing::waitFor;

// Drives the dialog from a generated video to a posed dataset, then measures the result with
// COLMAP's own model_analyzer. Missing output that later lines need ends the test with ASSERT,
// while quality limits use EXPECT so that one run can report several.
TEST(Splat360Colmap, PosesMostViews)
{
  Loc::instance().setLang(QStringLiteral("en"));
  quarlis::testing::DownloadService service;
  service.becomeServiceHost();
  ASSERT_TRUE(quarlis::testing::serveTrainingTools(service));

  quarlis::testing::TempDir dir;
  const QString project = QString::fromStdString(dir.file("projet"));
  // The masks saved below go into this same folder, the one maskPaths() falls back to.
  QDir().mkpath(project + "/360");
  const QString video = project + "/360/VID_0003.dido";
  // Walking 1.2 m straight on through the room for 6 s, no operator.
  ASSERT_EQ(scene::writeSceneVideo(video.toStdString(), {.width = 2048,
                                                         .fps = 4,
                                                         .seconds = 6,
                                                         .stillUntil = 0,
                                                         .moveUntil = 6,
                                                         .turnDegrees = 0,
                                                         .walkMetres = 1.2,
                                                         .operatorShape = false}),
            "");
  // Masks already painted, empty: no preview step, views untouched.
  QImage clear(1024, 1024, QImage::Format_ARGB32);
  clear.fill(Qt::transparent);
  ASSERT_TRUE(clear.save(project + "/360/operator_mask_lens0.png"));
  // Both files are needed, because hasMasks() is false when either is missing.
  ASSERT_TRUE(clear.save(project + "/360/operator_mask_lens1.png"));

  // The video's path starts with the project's directory, so the dialog accepts it at once and
  // offers Generate without a copy.
  SplatDialog d(video, project, QStringLiteral("lichtfeld"));
  const QString clipsift = QString::fromStdString(quarlis::testing::clipsiftProgram());
  // Replaces the dialog's program lookup: ffmpeg is the system's, and any other name resolves to
  // the clipsift program.
  d.locate = [&](const QString& name) -> std::optional<QString> {
    return name == QLatin1String("ffmpeg") ? QStringLiteral("/usr/bin/ffmpeg") : clipsift;
  };
  d.show();
  // 18 photos a minute: windows of 3.3 s, two of them.
  auto* slider = d.findChild<QSlider*>(QStringLiteral("splatRate"));
  slider->setFocus();
  // Home selects step 1, which is 6 photos a minute; two steps right reach step 3, which is 18.
  QTest::keyClick(slider, Qt::Key_Home);
  QTest::keyClick(slider, Qt::Key_Right);
  QTest::keyClick(slider, Qt::Key_Right);
  ASSERT_EQ(d.state().photosPerMinute, 18.0);
  QTest::mouseClick(d.findChild<QPushButton*>(QStringLiteral("splatGenerate")), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return !d.state().running; }, 900000)) << d.state().log.join('\n').toStdString();
  const QStringList log = d.state().log;
  const std::string text = log.join('\n').toStdString();
  // The dialog puts new lines at the front of its log, so first() is the last message of the run.
  ASSERT_EQ(log.first(), QStringLiteral("✅ LichtFeld dataset ready (posed COLMAP in sparse/0).")) << text;
  EXPECT_TRUE(log.contains(QStringLiteral("Computing poses (local COLMAP SfM)…")));
  // Progress every 10 % or more, the first at 9 % or more.
  std::vector<int> percents;
  // Walking the log backwards gives the percentages in the order they were reported. mid(6) drops
  // the prefix "… SfM " and chopped(2) the two characters after the number.
  for (auto it = log.crbegin(); it != log.crend(); ++it)
    if (it->startsWith(QStringLiteral("… SfM ")))
      percents.push_back(it->mid(6).chopped(2).toInt());
  ASSERT_FALSE(percents.empty()) << text;
  EXPECT_GE(percents.front(), 9);
  for (size_t i = 1; i < percents.size(); ++i)
    EXPECT_GE(percents[i] - percents[i - 1], 10);

  // The folder is named after the video's base name: VID_0003.dido gives SPLAT_VID_0003.
  const QString dataset = project + "/Gaussian/SPLAT_VID_0003";
  const int views = int(QDir(dataset + "/images").entryList({"*.jpg"}, QDir::Files).size());
  EXPECT_EQ(views, 24);
  const auto analysis = runPeer({"colmap", "model_analyzer", "--path", (dataset + "/sparse/0").toStdString()}, "colmap");
  // Both streams are joined so that the searches below work whichever one the tool prints to.
  const std::string out = analysis.out + analysis.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(Registered images: (\d+))"))) << out;
  const int registered = std::stoi(m[1]);
  std::printf("registered %d of %d views\n", registered, views);
  // For 24 views the limit is 19.2 rounded up, so at least 20 must be registered.
  EXPECT_GE(registered, int(std::ceil(0.8 * views))) << out;  // all 24 when measured
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(Mean reprojection error: ([0-9.]+))"))) << out;
  // COLMAP gives this error in pixels.
  EXPECT_LE(std::stod(m[1]), 1.0);
  // The intrinsics given to COLMAP hold: its refinement moves them little.
  const std::string cameras = quarlis::testing::readFile((dataset + "/sparse/0/cameras.txt").toStdString());
  // COLMAP writes a PINHOLE camera as width, height, fx, fy, cx, cy, so the two captured numbers
  // are the focal lengths.
  ASSERT_TRUE(std::regex_search(cameras, m, std::regex(R"(PINHOLE 1440 1440 ([0-9.]+) ([0-9.]+))"))) << cameras;
  // A focal length of 785.74 on 1440 pixels is a field of view of about 85 degrees, from 2 ×
  // atan(720 / 785.74). The tolerance of 8 is about 1 % of it.
  EXPECT_NEAR(std::stod(m[1]), 785.74, 8);
  EXPECT_NEAR(std::stod(m[2]), 785.74, 8);
}

}  // namespace
}  // namespace quarlis::app
