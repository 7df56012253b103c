#include "engine/extraction/feed_files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "engine/core/common/atomic_file.h"
#include "engine/core/common/numfmt.h"

namespace talvex::VaruBridge {

namespace {

// Per-point times above this are absolute; at or below, relative to the sweep.
constexpr double kAbsoluteTime = 1e6;
// Records are assembled in blocks of this size: a walk's scans.bin runs to
// several GiB, too much to hold twice in memory.
constexpr size_t kBlock = 8u << 20;
constexpr size_t kScanHeader = 12, kPointRecord = 24, kImuRecord = 56;

[[noreturn]] void throwWriteError(int err, const std::string& path) {
    throw std::system_error(err ? err : EIO, std::generic_category(), "Impossible d'écrire " + path);
}

void check(const std::vector<LidarScan>& scans) {
    for (size_t s = 0; s < scans.size(); ++s) {
        const LidarScan& scan = scans[s];
        const size_t n = scan.x.size();
        if (scan.y.size() != n || scan.z.size() != n || scan.intensity.size() != n || scan.pointTime.size() != n)
            throw std::invalid_argument("balayage " + formatInt((long long)s) +
                                        " : tableaux de points de longueurs différentes");
        feedPointCount(n, s);
    }
}

// Buffers records and hands them to the file a block at a time.
class BlockWriter {
public:
    explicit BlockWriter(const std::string& path) : file_(path), path_(path) {
        if (!file_.ok()) throwWriteError(errno, path_);
        block_.resize(kBlock);
    }
    // Room for `bytes` more at the cursor (bytes <= kBlock).
    uint8_t* reserve(size_t bytes) {
        if (used_ + bytes > block_.size()) flush();
        return block_.data() + used_;
    }
    void advance(size_t bytes) { used_ += bytes; }
    void commit() {
        flush();
        if (!file_.commit()) throwWriteError(errno, path_);
    }

private:
    void flush() {
        if (used_ > 0 && !file_.write(block_.data(), used_)) throwWriteError(errno, path_);
        used_ = 0;
    }
    AtomicFile file_;
    std::string path_;
    std::vector<uint8_t> block_;
    size_t used_ = 0;
};

template <typename T>
inline uint8_t* put(uint8_t* p, T v) {
    std::memcpy(p, &v, sizeof v);
    return p + sizeof v;
}

void writeScans(const std::vector<LidarScan>& scans, const std::string& path) {
    BlockWriter out(path);
    constexpr size_t kPointsPerBlock = kBlock / kPointRecord;
    for (const LidarScan& scan : scans) {
        const size_t n = scan.x.size();
        uint8_t* p = out.reserve(kScanHeader);
        p = put(p, scan.headerTime);
        put(p, uint32_t(n));  // checked before anything was written
        out.advance(kScanHeader);
        const double h = scan.headerTime;
        for (size_t i0 = 0; i0 < n; i0 += kPointsPerBlock) {
            const size_t i1 = std::min(n, i0 + kPointsPerBlock);
            uint8_t* q = out.reserve((i1 - i0) * kPointRecord);
            for (size_t i = i0; i < i1; ++i) {
                const double t = scan.pointTime[i];
                q = put(q, scan.x[i]);
                q = put(q, scan.y[i]);
                q = put(q, scan.z[i]);
                q = put(q, scan.intensity[i]);
                q = put(q, t > kAbsoluteTime ? t - h : t);
            }
            out.advance((i1 - i0) * kPointRecord);
        }
    }
    out.commit();
}

void writeImu(const std::vector<ImuSample>& imu, const std::string& path) {
    BlockWriter out(path);
    for (const ImuSample& s : imu) {
        uint8_t* p = out.reserve(kImuRecord);
        for (double v : {s.time, s.gyro.x, s.gyro.y, s.gyro.z, s.accel.x, s.accel.y, s.accel.z}) p = put(p, v);
        out.advance(kImuRecord);
    }
    out.commit();
}

}  // namespace

uint32_t feedPointCount(uint64_t points, size_t sweep) {
    if (points > uint64_t(UINT32_MAX))
        throw std::length_error("balayage " + formatInt((long long)sweep) + " de " + formatInt((long long)points) +
                                " points : trop pour scans.bin (moins de 2^32 par balayage)");
    return uint32_t(points);
}

void dumpRaw(const std::vector<LidarScan>& scans, const std::vector<ImuSample>& imu, const std::string& dir) {
    check(scans);
    writeScans(scans, dir + "/scans.bin");
    writeImu(imu, dir + "/imu.bin");
}

}  // namespace talvex::VaruBridge
