/*
 * Finds which way is up by averaging the accelerometer samples recorded around a bag's first LiDAR
 * message, then turns a stored cloud so that this direction becomes +z. One pass over the bag
 * collects the IMU samples and the first LiDAR time; the time window can only be applied
 * afterwards, once both are known. The levelled cloud goes into the store under a new handle. A
 * separate path writes a bag's IMU samples as CSV text. Exceptions become negative codes before
 * they reach the C callers.
 */
#include "engine/odometry/bag/bag_relevel.h"

#include <algorithm>
#include <optional>

#include "engine/core/common/atomic_file.h"
#include "engine/core/common/numfmt.h"
#include "engine/core/edits/geometric_edits.h"
#include "engine/core/geometry/cloud_store.h"
#include "engine/odometry/bag/ros_message_decoder.h"
#include "engine/odometry/bag/rosbag_reader.h"
#include "talvex.h"

namespace talvex {

MeasuredUp measureUpFromBag(const std::string& bagPath, const FrameAt& toCloud) {
    std::optional<RosbagReader> reader;
    try {
        reader.emplace(bagPath);
    } catch (...) {
        return {-2, {}};
    }
    std::vector<ImuSample> samples;
    double t0 = -1;
    try {
        reader->read(RosbagReader::TopicSet{"/vanjee_722z", "/vanjee_imu_packets", "/livox/lidar", "/livox/imu"},
                     nullptr, [&](const RosbagReader::RawMessage& m) {
                         const std::string& topic = m.connection.topic;
                         if (topic == "/vanjee_722z" || topic == "/livox/lidar") {
                             // Only the first LiDAR message read sets t0, from its record time in
                             // the bag. Sample times are decoded from the IMU messages themselves,
                             // so the window below relies on the two clocks agreeing.
                             if (t0 < 0) t0 = m.timeSeconds();
                             return;
                         }
                         auto s = RosMessageDecoder::decodeImu(m.bytes);
                         if (!s) return;
                         if (topic == "/livox/imu") s->accel = s->accel * 9.80665;  // the sensor gives g
                         samples.push_back(*s);
                     });
    } catch (...) {
        // A damaged bag still relevels from what was read before the damage.
    }
    std::stable_sort(samples.begin(), samples.end(),
                     [](const ImuSample& a, const ImuSample& b) { return a.time < b.time; });
    // The minimum of 20 counts the whole bag, not the window: 19 samples give -3, while 20 samples
    // all lying outside the window give -4.
    if (samples.size() < 20 || t0 < 0) return {-3, {}};
    Vec3 sum{0, 0, 0};
    int64_t k = 0;
    for (const ImuSample& s : samples) {
        // With t0 = 1000.05 the window runs from 999.85 to 1001.05 s. Each sample is turned with
        // the frame of its own time, so a scanner moving within the window still sums in one
        // frame.
        if (s.time >= t0 - 0.2 && s.time <= t0 + 1.0) {
            sum = sum + (toCloud ? toCloud(s.time).apply(s.accel) : s.accel);
            ++k;
        }
    }
    if (k == 0) return {-4, {}};
    // At rest the accelerometer reads the reaction to gravity: up.
    return {0, sum / double(k)};
}

std::string imuCsv(const std::vector<ImuSample>& samples) {
    std::string text = "t,gx,gy,gz,ax,ay,az\n";
    text.reserve(text.size() + samples.size() * 120);
    for (const ImuSample& s : samples) {
        for (double v : {s.time, s.gyro.x, s.gyro.y, s.gyro.z, s.accel.x, s.accel.y}) {
            text += formatShortest(v);
            text += ',';
        }
        text += formatShortest(s.accel.z);
        text += '\n';
    }
    return text;
}

int64_t relevelFromBag(int64_t handle, const char* bagPath, const FrameAt& toCloud) {
    try {
        CloudRef src = CloudStore::get(handle);
        if (!src || src->isEmpty()) return -1;
        if (bagPath == nullptr) return -2;
        const MeasuredUp up = measureUpFromBag(bagPath, toCloud);
        if (up.failure != 0) return up.failure;
        // The turn is applied to a copy, so a refused direction adds nothing to the store.
        PointCloud cloud = *src;
        if (!relevelCloudByUp(cloud, up.up.x, up.up.y, up.up.z)) return -4;
        return CloudStore::add(std::move(cloud));
    } catch (...) {
        return -1;
    }
}

}  // namespace talvex

using namespace talvex;

extern "C" {

int64_t doduz_relevel_from_bag(int64_t handle, const char* bagPath) {
    return relevelFromBag(handle, bagPath, {});
}

int64_t doduz_imu_dump(const char* bagPath, const char* csvPath) {
    try {
        if (bagPath == nullptr || csvPath == nullptr) return -1;
        RosbagReader reader(bagPath);
        const auto bag = RosMessageDecoder::readLidarBag(reader);
        // Reported as a failure when the file was not written: a count for a
        // file that is not there would mislead the caller.
        if (!writeFileAtomically(csvPath, imuCsv(bag.imu))) return -1;
        // Zero is a success: the file then holds the header alone.
        return int64_t(bag.imu.size());
    } catch (...) {
        return -1;
    }
}

}  // extern "C"
