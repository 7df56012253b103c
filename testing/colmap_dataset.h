#pragma once
// The building walk with two cameras and painted wall markers that the COLMAP
// dataset tests share (made once per test run), and its dataset as the
// engine's export writes it on the walk's true trajectory.
#include "engine/exports/colmap_export.h"
#include "testing/scansim/scansim.h"

#include <string>

namespace quarlis::testing {

// Nine seconds, front and left cameras of 480 × 640 1.5 times a second, the
// building's walls and floors dappled and its wall markers painted.
scansim::ScanSimOptions colmapScanOptions();
// The scene the walk was rendered from, markers included.
scansim::Scene colmapScanScene();

struct ColmapDataset {
  scansim::ScanSimResult scan;  // in the scan folder given; !ok: `scan.error` says why
  int64_t frames = 0;           // photos in the image bag
  size_t cameras = 0;           // calibrated cameras
  talvex::ColmapExport::Written written;
};

// The shared walk copied into `scanFolder`, and its dataset written into
// `out` with grey seed colours from the reflectivity (the seed needs
// coloured points).
ColmapDataset writeColmapDataset(const std::string& scanFolder, const std::string& out);

}  // namespace quarlis::testing
