#pragma once
#include <cstddef>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "engine/odometry/bag/sensor_types.h"

namespace talvex::VaruBridge {

// A scan's decoded sweeps kept on disk as they are decoded, so that a long
// walk never holds its points in memory whole. The file is the runner's
// scans.bin, byte for byte what the feed files would hold for the sweeps with
// points; every sweep (empty ones too) keeps its header time and point count
// in memory, and any sweep reads back exactly as it was appended (its ring
// lines excepted, which no stage reads).
class SweepFile {
public:
    // Creates (or empties) the file at `path`; ok() tells whether it could.
    explicit SweepFile(std::string path);
    ~SweepFile();
    SweepFile(const SweepFile&) = delete;
    SweepFile& operator=(const SweepFile&) = delete;

    bool ok() const;
    // Appends the next decoded sweep. A sweep earlier than the one before it
    // makes the file out of order (ordered() false: the caller sorts in
    // memory instead); a write error makes ok() false. Either way the sweeps
    // appended so far still read back.
    void append(LidarScan&& scan);
    // Writes out what is buffered; ok() tells whether every write succeeded.
    void finish();

    bool ordered() const { return ordered_; }
    const std::string& path() const { return path_; }

    // Every appended sweep, in order.
    size_t sweepCount() const { return index_.size(); }
    // The sweeps with points, in order: the feed file's records.
    size_t size() const { return kept_.size(); }
    double headerTime(size_t keptSweep) const { return index_[kept_[keptSweep]].headerTime; }
    uint32_t count(size_t keptSweep) const { return index_[kept_[keptSweep]].count; }

    // Kept sweep `keptSweep` as appended. Safe from several threads at once
    // (after finish()). Throws std::system_error when the file cannot be read.
    void load(size_t keptSweep, LidarScan& out) const;
    // Every appended sweep's header time and point count.
    std::vector<double> allHeaderTimes() const;
    std::vector<long long> allCounts() const;
    // The kept sweeps with their header times only, their arrays empty but
    // for those of the kept sweeps listed in `whole` (in increasing order).
    std::vector<LidarScan> hollow(const std::vector<size_t>& whole = {}) const;
    // Every appended sweep with its header time; the arrays of every `step`-th only.
    std::vector<LidarScan> sampleAll(size_t step) const;
    // The kept sweeps whole, or every appended sweep (empty ones too).
    std::vector<LidarScan> loadKept() const;
    std::vector<LidarScan> loadAll() const;

private:
    struct Entry {
        double headerTime = 0;
        uint32_t count = 0;
        uint64_t offset = 0;  // of the sweep's first point record
        bool absolute = false;  // its point times were absolute (restored on reading)
    };
    void flushBlock();
    void writeBlocks();

    std::string path_;
    int fd_ = -1;
    bool ordered_ = true;
    std::vector<Entry> index_;
    std::vector<size_t> kept_;  // index_ positions of the sweeps with points
    // Sweeps whose times the record cannot give back exactly, by index_ position.
    std::unordered_map<size_t, LidarScan> held_;
    // A block's bytes are sized once: only the `used` first hold records.
    struct Block {
        std::vector<uint8_t> bytes;
        size_t used = 0;
    };
    Block block_;
    uint64_t written_ = 0;  // bytes handed to the writer so far
    // Full blocks go to the file on a thread of their own, so that decoding
    // goes on meanwhile; at most two wait.
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::deque<Block> queue_;
    std::vector<Block> spare_;
    bool ok_ = false, closing_ = false;
    std::thread writer_;
};

// Puts the file (after finish()) at `path` as well, as the runner's scans.bin:
// a second name for it when the system allows, else a copy. Throws
// std::system_error when neither can be made.
void placeScansFile(const SweepFile& file, const std::string& path);

// Sweep `i` of `scans` whole: the one in memory, or, given `file` (whose kept
// sweeps `scans` holds hollow), read from it into `buffer`.
const LidarScan& sweepAt(const std::vector<LidarScan>& scans, const SweepFile* file, size_t i, LidarScan& buffer);
size_t sweepPoints(const std::vector<LidarScan>& scans, const SweepFile* file, size_t i);

}  // namespace talvex::VaruBridge
