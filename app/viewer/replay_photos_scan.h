#pragma once
// Test fixture: a short scansim walk with three scanner cameras and painted
// wall markers, made once per test run and copied beside each test
// (IMAGE_<scan>.bag, calibration/calib.json, truth/frames.csv).
#include "testing/scansim/markers.h"
#include "testing/shared_scans.h"

#include <string>

namespace quarlis::app {

inline scansim::ScanSimOptions photoScanOptions()
{
  scansim::ScanSimOptions o;
  o.durationSeconds = 4;
  o.restStartSeconds = 0.3;
  o.restEndSeconds = 0.3;
  o.pointsPerSweep = 300;
  o.writeLabels = false;
  o.operatorVisible = false;
  o.cameras.enabled = true;
  o.cameras.left = true;
  o.cameras.right = true;
  o.cameras.width = 240;
  o.cameras.height = 320;
  o.cameras.rate = 2;
  o.markers = scansim::wallMarkers(scansim::makeBuilding(o.storeys, o.seed, o.attic));
  return o;
}

// The scene the scan was rendered from, markers included.
inline scansim::Scene photoScanScene()
{
  const scansim::ScanSimOptions o = photoScanOptions();
  scansim::Scene scene = scansim::makeBuilding(o.storeys, o.seed, o.attic);
  for (const auto& m : o.markers) scene.addMarker(m);
  scene.build();
  return scene;
}

inline scansim::ScanSimResult copyPhotoScan(const std::string& folder)
{
  return testing::copyOfSharedScan("replay_photos_cams", photoScanOptions(), folder);
}

}  // namespace quarlis::app
