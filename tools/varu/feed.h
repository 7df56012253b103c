#pragma once
// The runner's inputs: imu.bin, scans.bin and the tagged live stream.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/varu/records.h"

namespace gorran {

// One IMU record (56 bytes): time (s), angular velocity (rad/s), linear acceleration (m/s²).
struct ImuS {
    double t = 0;
    double gyro[3] = {0, 0, 0};
    double acc[3] = {0, 0, 0};
};
inline constexpr size_t kImuRecordBytes = 56;
inline constexpr size_t kScanHeaderBytes = 12;
inline constexpr size_t kPointBytes = 24;
// No sweep comes near this; a larger count is a corrupt record, refused before allocating.
inline constexpr uint32_t kMaxScanPoints = 50'000'000;

// Whole 56-byte records of a file until a read comes up short; a missing or
// unreadable file gives none, a trailing partial record is dropped.
std::vector<ImuS> readImuFile(const std::string& path);

struct ScanRecord {
    double time = 0;
    uint32_t count = 0;
    varu::RawPoints::Ptr raw;  // stamp, (x, y, z, 1), per-point times, intensities
};

// A record announcing more than kMaxScanPoints points.
struct PointCountError : std::runtime_error {
    PointCountError(double time, uint32_t count, size_t queued)
        : std::runtime_error("nombre de points aberrant"), time(time), count(count), queued(queued) {}
    double time;
    uint32_t count;
    size_t queued;  // scans read before it and not yet handed out
};

// Buffered binary reads from a file descriptor.
class ByteInput {
public:
    explicit ByteInput(int fd, bool owned);
    ~ByteInput();
    ByteInput(const ByteInput&) = delete;
    ByteInput& operator=(const ByteInput&) = delete;

    // Exactly n bytes, or false when the input ends first.
    bool read(void* dst, size_t n);
    // Bytes known to remain (regular files), or -1 when the size is unknown.
    int64_t remaining() const;
    // The input ends, as if closed, once `fd` turns readable: a reader blocked
    // on a stream that the rest of the run no longer waits for is let go.
    void stopWhenReadable(int fd) { stop_ = fd; }

private:
    bool fill();
    int fd_;
    int stop_ = -1;
    bool owned_;
    int64_t size_ = -1;
    int64_t consumed_ = 0;
    std::vector<uint8_t> buf_;
    size_t pos_ = 0, end_ = 0;
};

// Reads one scan record after its tag (if any). False when the input ends
// within the record (a cut-short record is dropped). Throws PointCountError
// before anything is allocated for an impossible count; when the input's size
// is known, a record running past its end is found before allocating too.
bool readScanRecord(ByteInput& in, ScanRecord& out, size_t queued = 0);
bool readImuRecord(ByteInput& in, ImuS& out);

// scans.bin, one record at a time; a missing file holds no scans.
class FileScanSource {
public:
    explicit FileScanSource(const std::string& path);
    bool next(ScanRecord& out);
    void stopWhenReadable(int fd) {
        if (in_) in_->stopWhenReadable(fd);
    }

private:
    std::unique_ptr<ByteInput> in_;
};

// The tagged stream: 'S' + scan record, 'I' + IMU record. A scan is handed
// out once an IMU sample 0.12 s newer than it has arrived, or, after the
// stream has ended, without waiting.
class LiveSource {
public:
    // `onUnknownTag` is told of a tag byte that is neither 'S' nor 'I'.
    LiveSource(int fd, std::function<void(int8_t)> onUnknownTag);
    // Appends arriving IMU records to `imu`.
    bool next(ScanRecord& out, std::vector<ImuS>& imu);
    size_t queued() const { return pending_.size(); }
    void stopWhenReadable(int fd) { in_.stopWhenReadable(fd); }

private:
    ByteInput in_;
    std::function<void(int8_t)> onUnknownTag_;
    std::deque<ScanRecord> pending_;
    bool ended_ = false;
};

}  // namespace gorran
