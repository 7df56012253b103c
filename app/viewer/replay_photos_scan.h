#pragma once
// Test fixture: a short scansim walk with three scanner cameras, made once
// per test run and copied beside each test (IMAGE_<scan>.bag,
// calibration/calib.json, truth/frames.csv).
#include "testing/shared_scans.h"

#include <string>

namespace quarlis::app {

inline scansim::ScanSimResult copyPhotoScan(const std::string& folder)
{
  scansim::ScanSimOptions o;
  o.durationSeconds = 4;
  o.restStartSeconds = 0.3;
  o.restEndSeconds = 0.3;
  o.pointsPerSweep = 300;
  o.writeLabels = false;
  o.cameras.enabled = true;
  o.cameras.left = true;
  o.cameras.right = true;
  o.cameras.rate = 2;
  return testing::copyOfSharedScan("replay_photos_cams", o, folder);
}

}  // namespace quarlis::app
