#include "engine/extraction/feed_files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <stdexcept>
#include <system_error>

#include "engine/core/common/atomic_file.h"
#include "engine/core/common/numfmt.h"
#include "engine/core/common/parallel.h"

namespace talvex::VaruBridge {

namespace {

// Per-point times above this are absolute; at or below, relative to the sweep.
constexpr double kAbsoluteTime = 1e6;
// Records are assembled a few blocks of this size at a time: a walk's
// scans.bin runs to several GiB, too much to hold twice in memory.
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

// A run of consecutive records of one sweep: its header (first piece of the
// sweep) and/or points [begin, end), landing at byte `at` of the file.
struct Piece {
    size_t sweep;
    bool header;
    size_t begin, end;
    uint64_t at;
};

void encode(const LidarScan& scan, const Piece& piece, uint8_t* p) {
    const double h = scan.headerTime;
    if (piece.header) {
        p = put(p, h);
        p = put(p, uint32_t(scan.x.size()));  // checked before anything was written
    }
    const float *x = scan.x.data(), *y = scan.y.data(), *z = scan.z.data(), *in = scan.intensity.data();
    const double* t = scan.pointTime.data();
    for (size_t i = piece.begin; i < piece.end; ++i) {
        p = put(p, x[i]);
        p = put(p, y[i]);
        p = put(p, z[i]);
        p = put(p, in[i]);
        p = put(p, t[i] > kAbsoluteTime ? t[i] - h : t[i]);
    }
}

// scans.bin is laid out in windows of a few blocks: the records of a window
// are encoded on several threads while the previous window is being written.
void writeScans(const std::vector<LidarScan>& scans, const std::string& path) {
    constexpr size_t kPiecePoints = kBlock / kPointRecord / 8;
    constexpr uint64_t kWindow = 4 * uint64_t(kBlock);
    std::vector<Piece> pieces;
    uint64_t at = 0;
    for (size_t s = 0; s < scans.size(); ++s) {
        const size_t n = scans[s].x.size();
        size_t b = 0;
        do {
            const size_t e = std::min(n, b + kPiecePoints);
            pieces.push_back({s, b == 0, b, e, at});
            at += (b == 0 ? kScanHeader : 0) + (e - b) * kPointRecord;
            b = e;
        } while (b < n);
    }
    const uint64_t total = at;

    AtomicFile file(path);
    if (!file.ok()) throwWriteError(errno, path);
    std::vector<uint8_t> buffers[2];
    std::future<int> writing;  // errno of the write in flight, 0 when it went out whole
    const int workers = std::min(projectorWorkerCount(), 4);
    size_t first = 0;
    for (int w = 0; first < pieces.size(); w ^= 1) {
        // The pieces of this window: at least one, up to kWindow bytes.
        const uint64_t start = pieces[first].at;
        size_t last = first + 1;
        while (last < pieces.size() && pieces[last].at - start < kWindow) ++last;
        const uint64_t end = last < pieces.size() ? pieces[last].at : total;
        std::vector<uint8_t>& buf = buffers[w];
        buf.resize(size_t(end - start));
        parallelChunks(int64_t(last - first), workers, [&](int, int64_t b, int64_t e) {
            for (int64_t k = b; k < e; ++k) {
                const Piece& piece = pieces[first + size_t(k)];
                encode(scans[piece.sweep], piece, buf.data() + (piece.at - start));
            }
        });
        if (writing.valid())
            if (const int err = writing.get()) throwWriteError(err, path);
        writing = std::async(std::launch::async,
                             [&file, &buf] { return file.write(buf.data(), buf.size()) ? 0 : (errno ? errno : EIO); });
        first = last;
    }
    if (writing.valid())
        if (const int err = writing.get()) throwWriteError(err, path);
    if (!file.commit()) throwWriteError(errno, path);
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
