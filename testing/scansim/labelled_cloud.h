#pragma once
// A generated scan folder's points decoded from its bag and placed on its
// truth, each with its label: the operator's own points, the glass's and the
// mirror's stay among them (the decoder's noise-tag filter is off meanwhile).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/odometry/bag/ros_message_decoder.h"
#include "engine/odometry/bag/rosbag_reader.h"
#include "testing/peers.h"
#include "testing/scansim/truth_cloud.h"

namespace quarlis::scansim {

// x, y, z per point and a label per point; false when the labels and the
// decoded points do not pair.
inline bool labelledCloud(const std::string& folder, const std::string& bagPath, std::vector<float>& xyz,
                          std::vector<uint8_t>& labels) {
    const char* before = std::getenv("DODUZ_LIVOX_TAG");
    const std::string kept = before ? before : "";
    setenv("DODUZ_LIVOX_TAG", "0", 1);
    talvex::RosbagReader reader(bagPath);
    const auto bag = talvex::RosMessageDecoder::readLidarBag(reader);
    if (before) setenv("DODUZ_LIVOX_TAG", kept.c_str(), 1);
    else unsetenv("DODUZ_LIVOX_TAG");
    talvex::PointCloud cloud;
    if (!appendLabelledOnTruth(cloud, labels, bag.scans, readTum(folder + "/truth/truth.tum"),
                               quarlis::testing::readFile(folder + "/truth/labels.bin")))
        return false;
    xyz.reserve(xyz.size() + 3 * cloud.x.size());
    for (size_t i = 0; i < cloud.x.size(); ++i) xyz.insert(xyz.end(), {cloud.x[i], cloud.y[i], cloud.z[i]});
    return true;
}

}  // namespace quarlis::scansim
