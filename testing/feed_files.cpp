/*
 * Packs scan and inertial samples into byte strings with a ByteWriter; writeFeedFiles joins the
 * records in vector order and hands the two finished strings to writeFile. Records carry no
 * separator or total, so a reader finds the next scan through the point count alone.
 */
#include "testing/feed_files.h"

#include "engine/core/common/binio.h"
#include "testing/peers.h"

namespace quarlis::testing {

std::string scanHeader(double time, uint32_t count) {
    talvex::ByteWriter w;
    w.f64(time);
    w.u32(count);
    return std::string(w.buffer().begin(), w.buffer().end());
}

std::string scanRecord(const FeedScan& scan) {
    talvex::ByteWriter w;
    // The header takes 12 bytes (f64 and u32) and a point 24 (four f32 and one f64), so two points
    // make 60.
    w.reserve(12 + 24 * scan.points.size());
    w.f64(scan.time);
    w.u32(uint32_t(scan.points.size()));
    for (const FeedPoint& p : scan.points) {
        w.f32(p.x);
        w.f32(p.y);
        w.f32(p.z);
        w.f32(p.intensity);
        w.f64(p.t);
    }
    return std::string(w.buffer().begin(), w.buffer().end());
}

std::string imuRecord(const FeedImu& s) {
    talvex::ByteWriter w;
    w.f64(s.t);
    for (double v : s.gyro) w.f64(v);
    for (double v : s.accel) w.f64(v);
    return std::string(w.buffer().begin(), w.buffer().end());
}

void writeFeedFiles(const std::string& dir, const std::vector<FeedScan>& scans, const std::vector<FeedImu>& imu) {
    // Empty vectors still lead to both writes, with empty strings.
    std::string s, i;
    for (const auto& scan : scans) s += scanRecord(scan);
    for (const auto& sample : imu) i += imuRecord(sample);
    writeFile(dir + "/scans.bin", s);
    writeFile(dir + "/imu.bin", i);
}

}  // namespace quarlis::testing
