#pragma once
// A scansim scan as the odometries see it: generated in a temporary folder,
// its bag decoded, its truth (and point labels when asked) read back.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/odometry/bag/ros_message_decoder.h"
#include "engine/odometry/bag/rosbag_reader.h"
#include "testing/peers.h"
#include "testing/scansim/scansim.h"
#include "testing/trajectory_eval.h"

namespace quarlis::testing {

struct SimulatedScan {
    std::vector<talvex::LidarScan> scans;
    std::vector<talvex::ImuSample> imu;
    std::vector<TimedPose> truth;
    std::vector<uint8_t> labels;  // one per decoded point, in order (when asked)
};

inline SimulatedScan simulateScan(const quarlis::scansim::ScanSimOptions& o) {
    TempDir dir;
    const auto made = quarlis::scansim::generateScan(dir.path(), o);
    EXPECT_TRUE(made.ok) << made.error;
    SimulatedScan s;
    if (!made.ok) return s;
    talvex::RosbagReader reader(made.bagPath);
    auto bag = talvex::RosMessageDecoder::readLidarBag(reader);
    s.scans = std::move(bag.scans);
    s.imu = std::move(bag.imu);
    s.truth = readTum(dir.file("truth/truth.tum"));
    if (o.writeLabels) {
        const std::string bytes = readFile(dir.file("truth/labels.bin"));
        s.labels.assign(bytes.begin(), bytes.end());
    }
    return s;
}

}  // namespace quarlis::testing
