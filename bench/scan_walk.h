#pragma once
// The synthetic building walk the odometry, bag and extraction benchmarks run
// on: generated once per program in its work folder (Livox sweeps of 20000
// points at 10 Hz, IMU at 200 Hz, LZ4 chunks written by python3-rosbag).
#include <cstdio>
#include <string>
#include <vector>

#include "bench/work_dir.h"
#include "engine/odometry/bag/ros_message_decoder.h"
#include "engine/odometry/bag/rosbag_reader.h"
#include "testing/scansim/scansim.h"

namespace quarlis::bench {

// The scan folder of a walk of `seconds` (the first call's length is kept).
inline const quarlis::scansim::ScanSimResult& generatedWalk(double seconds = 180) {
    static const quarlis::scansim::ScanSimResult result = [seconds] {
        quarlis::scansim::ScanSimOptions options;
        options.durationSeconds = seconds;
        options.writeLabels = false;
        auto r = quarlis::scansim::generateScan((workDir() / "scan").string(), options);
        if (!r.ok) std::fprintf(stderr, "scansim failed: %s\n", r.error.c_str());
        return r;
    }();
    return result;
}

struct DecodedWalk {
    std::vector<talvex::LidarScan> scans;
    std::vector<talvex::ImuSample> imu;
    double seconds = 0;  // recording length covered by the sweeps
};

// The same walk's sweeps and IMU samples as the bag reader decodes them.
inline const DecodedWalk& decodedWalk(double seconds = 180) {
    static const DecodedWalk walk = [seconds] {
        DecodedWalk out;
        const auto& made = generatedWalk(seconds);
        if (!made.ok) return out;
        talvex::RosbagReader reader(made.bagPath);
        auto bag = talvex::RosMessageDecoder::readLidarBag(reader);
        out.scans = std::move(bag.scans);
        out.imu = std::move(bag.imu);
        if (out.scans.size() >= 2)
            out.seconds = out.scans.back().headerTime - out.scans.front().headerTime + 0.1;
        return out;
    }();
    return walk;
}

}  // namespace quarlis::bench
