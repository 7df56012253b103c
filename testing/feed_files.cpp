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
    std::string s, i;
    for (const auto& scan : scans) s += scanRecord(scan);
    for (const auto& sample : imu) i += imuRecord(sample);
    writeFile(dir + "/scans.bin", s);
    writeFile(dir + "/imu.bin", i);
}

FeedScan feedScanOf(const talvex::LidarScan& sweep) {
    FeedScan out;
    out.time = sweep.headerTime;
    out.points.resize(sweep.x.size());
    for (size_t k = 0; k < sweep.x.size(); ++k) {
        FeedPoint& p = out.points[k];
        p.x = sweep.x[k];
        p.y = sweep.y[k];
        p.z = sweep.z[k];
        p.intensity = k < sweep.intensity.size() ? sweep.intensity[k] : 0.0f;
        const double t = k < sweep.pointTime.size() ? sweep.pointTime[k] : 0.0;
        p.t = t > 1e6 ? t - sweep.headerTime : t;
    }
    return out;
}

FeedImu feedImuOf(const talvex::ImuSample& s) {
    FeedImu out;
    out.t = s.time;
    out.gyro[0] = s.gyro.x;
    out.gyro[1] = s.gyro.y;
    out.gyro[2] = s.gyro.z;
    out.accel[0] = s.accel.x;
    out.accel[1] = s.accel.y;
    out.accel[2] = s.accel.z;
    return out;
}

}  // namespace quarlis::testing
