/*
 * Makes a simulated walk and turns it into a COLMAP dataset with the engine's own export. One set
 * of options drives both the shared scan and the rebuilt scene, so the two agree. The dataset is
 * written from the true poses, the photos, the calibrations and a cloud reprojected along those
 * poses.
 */
#include "testing/colmap_dataset.h"

#include "engine/colour/camera_calibration.h"
#include "engine/extraction/reproject.h"
#include "engine/odometry/bag/ros_message_decoder.h"
#include "testing/scansim/markers.h"
#include "testing/shared_scans.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace quarlis::testing {

using namespace talvex;

scansim::ScanSimOptions colmapScanOptions()
{
  scansim::ScanSimOptions o;
  o.durationSeconds = 9;
  o.pointsPerSweep = 6000;
  o.scanName = "colmap";
  o.writeLabels = false;
  o.cameras.enabled = o.cameras.left = true;
  o.cameras.width = 480;
  o.cameras.height = 640;
  o.cameras.supersample = 1;
  // 28 photos: enough overlap through the turns, few pairs to match.
  o.cameras.rate = 1.5;
  o.operatorVisible = false;
  // Plain paint, repeated panels, stripes and tiles leave SIFT too few
  // distinct features to chain the photos of the walk's turns.
  o.dappled = true;
  // The markers are placed on a building made from the storeys, seed and attic in o, so a change
  // to those has to come before this line.
  o.markers = scansim::wallMarkers(scansim::makeBuilding(o.storeys, o.seed, o.attic));
  return o;
}

scansim::Scene colmapScanScene()
{
  const scansim::ScanSimOptions o = colmapScanOptions();
  scansim::Scene scene = scansim::makeBuilding(o.storeys, o.seed, o.attic);
  // Markers and dappling go in before build, which comes last.
  for (const auto& m : o.markers) scene.addMarker(m);
  scene.setDappled(o.dappled);
  scene.build();
  return scene;
}

ColmapDataset writeColmapDataset(const std::string& scanFolder, const std::string& out)
{
  ColmapDataset d;
  d.scan = copyOfSharedScan("colmap_markers", colmapScanOptions(), scanFolder);
  if (!d.scan.ok)
    return d;
  Trajectory truth;
  std::vector<VaruBridge::TumPose> tum;
  // The same poses are kept in two forms, one for the export and one for the reprojection.
  for (const auto& p : scansim::readTum(scanFolder + "/truth/truth.tum")) {
    truth.push_back({p.time, p.pose});
    tum.push_back({p.time, p.pose.t, p.pose.R.toQuaternion()});
  }
  RosbagReader reader(d.scan.bagPath);
  const auto bag = RosMessageDecoder::readLidarBag(reader);
  PointCloud cloud = VaruBridge::reproject(bag.scans, tum, 0.3, 40, false);
  cloud.red = cloud.green = cloud.blue = cloud.intensity;
  // A reflectivity of 0 would leave a black point, which the seed could take for uncoloured; 1 is
  // the darkest grey used. The intensity itself stays as it was.
  for (auto* c : {&cloud.red, &cloud.green, &cloud.blue})
    for (auto& v : *c) v = std::max<uint8_t>(v, 1);
  const auto frames = ImageColorizer::extractFrames(d.scan.imageBagPath);
  const auto calibs = CameraCalibration::loadAll(scanFolder);
  // Set before the export, which takes this count as an argument.
  d.frames = int64_t(frames.size());
  d.cameras = calibs.size();
  // The export's log lines are no part of any test's output.
  ::testing::internal::CaptureStderr();
  d.written = ColmapExport::write(truth, frames, calibs, cloud, out, d.frames, 50000, 90, 480);
  ::testing::internal::GetCapturedStderr();
  return d;
}

}  // namespace quarlis::testing
