#include "engine/extraction/feed_files.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "engine/core/common/atomic_file.h"
#include "engine/core/common/numfmt.h"
#include "engine/core/common/parallel.h"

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

// A piece of one block: a sweep's header (with its first points) or a later
// run of its points, and where its records go in the block.
struct Piece {
    const LidarScan* scan;
    size_t i0, i1;
    size_t at;
};

void formatPiece(const Piece& piece, uint8_t* block) {
    const LidarScan& scan = *piece.scan;
    const double h = scan.headerTime;
    uint8_t* q = block + piece.at;
    if (piece.i0 == 0) {
        q = put(q, h);
        q = put(q, uint32_t(scan.x.size()));  // checked before anything was written
    }
    putPointRecords(q, scan, piece.i0, piece.i1);
}

void writeScans(const std::vector<LidarScan>& scans, const std::string& path) {
    // Two half blocks: the processors fill one while the other goes out.
    constexpr size_t kHalf = kBlock / 2;
    // Pieces small enough that a half block's records are shared well over
    // the processors.
    constexpr size_t kPiecePoints = 8192;
    static_assert(kScanHeader + kPiecePoints * kPointRecord <= kHalf);
    // Every record's place is settled first: the pieces of each half block
    // in file order, and the bytes each half block holds.
    std::vector<Piece> pieces;
    std::vector<size_t> firstPiece{0}, bytes;
    size_t used = 0;
    for (const LidarScan& scan : scans) {
        const size_t n = scan.x.size();
        for (size_t i0 = 0; i0 == 0 || i0 < n; i0 += kPiecePoints) {
            const size_t i1 = std::min(n, i0 + kPiecePoints);
            const size_t size = (i0 == 0 ? kScanHeader : 0) + (i1 - i0) * kPointRecord;
            if (used + size > kHalf) {
                firstPiece.push_back(pieces.size());
                bytes.push_back(used);
                used = 0;
            }
            pieces.push_back({&scan, i0, i1, used});
            used += size;
        }
    }
    firstPiece.push_back(pieces.size());
    bytes.push_back(used);

    AtomicFile file(path);
    if (!file.ok()) throwWriteError(errno, path);
    std::array<std::vector<uint8_t>, 2> halves{std::vector<uint8_t>(kHalf), std::vector<uint8_t>(kHalf)};
    const size_t count = bytes.size();
    const int chunks = std::max(1, filterChunkCount());
    for (size_t h = 0; h <= count; ++h) {
        // The chunks fill half block h; one more task writes half block h - 1.
        parallelChunks(chunks + 1, chunks + 1, [&](int task, int64_t, int64_t) {
            if (task < chunks) {
                if (h == count) return;
                const size_t first = firstPiece[h], n = firstPiece[h + 1] - first;
                for (size_t k = first + n * size_t(task) / size_t(chunks);
                     k < first + n * size_t(task + 1) / size_t(chunks); ++k)
                    formatPiece(pieces[k], halves[h % 2].data());
            } else if (h > 0 && bytes[h - 1] > 0 && !file.write(halves[(h - 1) % 2].data(), bytes[h - 1])) {
                throwWriteError(errno, path);
            }
        });
    }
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

uint8_t* putPointRecords(uint8_t* q, const LidarScan& scan, size_t i0, size_t i1) {
    const double h = scan.headerTime;
    for (size_t i = i0; i < i1; ++i) {
        const double t = scan.pointTime[i];
        q = put(q, scan.x[i]);
        q = put(q, scan.y[i]);
        q = put(q, scan.z[i]);
        q = put(q, scan.intensity[i]);
        q = put(q, t > kAbsoluteTime ? t - h : t);
    }
    return q;
}

void dumpImu(const std::vector<ImuSample>& imu, const std::string& dir) { writeImu(imu, dir + "/imu.bin"); }

}  // namespace talvex::VaruBridge
