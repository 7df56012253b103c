/*
 * Reads IMU samples and laser sweeps as binary records from files or from a live stream. ByteInput
 * buffers a descriptor and hands out exact byte counts; the record readers decode on top of it and
 * return false at the end of input or on an incomplete record. FileScanSource gives the sweeps of
 * one file in turn. LiveSource reads a tagged mix of both kinds and holds each sweep back until
 * the IMU samples have passed it or the stream has ended.
 */
#include "tools/varu/feed.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace gorran {

// Only a regular file has a known size; a pipe or socket leaves it unknown. Counting starts at the
// current offset, so remaining() is right for a descriptor that was already partly read.
ByteInput::ByteInput(int fd, bool owned) : fd_(fd), owned_(owned), buf_(1u << 20) {
    struct stat st {};
    if (fd_ >= 0 && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) {
        const off_t at = ::lseek(fd_, 0, SEEK_CUR);
        size_ = int64_t(st.st_size);
        consumed_ = at > 0 ? int64_t(at) : 0;
    }
}

ByteInput::~ByteInput() {
    if (owned_ && fd_ >= 0) ::close(fd_);
}

// Called only when the buffer is used up, since it discards what is there. False covers end of
// input, an error and a stop request alike.
bool ByteInput::fill() {
    pos_ = end_ = 0;
    if (fd_ < 0) return false;
    for (;;) {
        if (stop_ >= 0) {
            // Waiting on both descriptors lets a stop request end a wait for data that may never
            // come. The stop is tested first, so it wins even when data is ready.
            pollfd watch[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
            const int ready = ::poll(watch, 2, -1);
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0 || (watch[1].revents & (POLLIN | POLLHUP | POLLERR))) return false;
        }
        ssize_t r = ::read(fd_, buf_.data(), buf_.size());
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        end_ = size_t(r);
        return true;
    }
}

// Gathers n bytes over as many refills as needed. On false, part of dst may be filled and those
// bytes are gone from the input.
bool ByteInput::read(void* dst, size_t n) {
    auto* out = static_cast<uint8_t*>(dst);
    while (n > 0) {
        if (pos_ == end_ && !fill()) return false;
        const size_t take = std::min(n, end_ - pos_);
        std::memcpy(out, buf_.data() + pos_, take);
        pos_ += take;
        out += take;
        n -= take;
        // Counts bytes handed out, not bytes buffered, so remaining() still includes what waits in
        // the buffer.
        consumed_ += int64_t(take);
    }
    return true;
}

int64_t ByteInput::remaining() const { return size_ < 0 ? -1 : std::max<int64_t>(0, size_ - consumed_); }

namespace {

// Copied bytewise because a field may lie at an unaligned address; the bytes are taken in the
// machine's own order.
double f64At(const uint8_t* p) {
    double v;
    std::memcpy(&v, p, 8);
    return v;
}
float f32At(const uint8_t* p) {
    float v;
    std::memcpy(&v, p, 4);
    return v;
}

}  // namespace

bool readImuRecord(ByteInput& in, ImuS& out) {
    uint8_t rec[kImuRecordBytes];
    if (!in.read(rec, sizeof rec)) return false;
    out.t = f64At(rec);
    for (int i = 0; i < 3; ++i) {
        // Time fills bytes 0 to 7, the gyro values start at 8, 16 and 24, and the accelerations at
        // 32, 40 and 48.
        out.gyro[i] = f64At(rec + 8 + 8 * i);
        out.acc[i] = f64At(rec + 32 + 8 * i);
    }
    return true;
}

// A file that cannot be opened gives an empty list, and an incomplete last record is dropped.
std::vector<ImuS> readImuFile(const std::string& path) {
    std::vector<ImuS> out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    ByteInput in(fd, true);
    if (in.remaining() > 0) out.reserve(size_t(in.remaining() / int64_t(kImuRecordBytes)));
    ImuS s;
    while (readImuRecord(in, s)) out.push_back(s);
    return out;
}

bool readScanRecord(ByteInput& in, ScanRecord& out, size_t queued) {
    uint8_t head[kScanHeaderBytes];
    if (!in.read(head, sizeof head)) return false;
    const double time = f64At(head);
    uint32_t n;
    std::memcpy(&n, head + 8, 4);
    // Checked before anything is sized by n, so a corrupt count cannot cause a huge allocation.
    if (n > kMaxScanPoints) throw PointCountError(time, n, queued);
    const int64_t left = in.remaining();
    // A truncated record is refused before its points are read. The product is formed in 64 bits,
    // as 32 could overflow; an unknown length (-1) skips the test.
    if (left >= 0 && uint64_t(left) < uint64_t(n) * kPointBytes) return false;

    auto raw = std::make_shared<varu::RawPoints>();
    raw->stamp = time;
    // Sized up front when the input is known to hold the record; otherwise the
    // arrays grow with the points that actually arrive.
    if (left >= 0) {
        raw->points.reserve(n);
        raw->times.reserve(n);
        raw->intensities.reserve(n);
    }
    constexpr uint32_t kChunk = 16384;
    std::vector<uint8_t> chunk(size_t(std::min(n, kChunk)) * kPointBytes);
    for (uint32_t done = 0; done < n;) {
        // 40,000 points are read as 16,384, 16,384 and 7,232.
        const uint32_t take = std::min(kChunk, n - done);
        if (!in.read(chunk.data(), size_t(take) * kPointBytes)) return false;
        for (uint32_t i = 0; i < take; ++i) {
            const uint8_t* p = chunk.data() + size_t(i) * kPointBytes;
            raw->points.emplace_back(f32At(p), f32At(p + 4), f32At(p + 8), 1.0);
            raw->intensities.push_back(f32At(p + 12));
            raw->times.push_back(f64At(p + 16));
        }
        done += take;
    }
    // out is assigned only once all points have arrived, so a failed read leaves it untouched.
    out.time = time;
    out.count = n;
    out.raw = std::move(raw);
    return true;
}

FileScanSource::FileScanSource(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // If opening fails, in_ stays null and next() returns false straight away.
    if (fd >= 0) in_ = std::make_unique<ByteInput>(fd, true);
}

bool FileScanSource::next(ScanRecord& out) { return in_ && readScanRecord(*in_, out); }

LiveSource::LiveSource(int fd, std::function<void(int8_t)> onUnknownTag)
    : in_(fd, false), onUnknownTag_(std::move(onUnknownTag)) {}

// New samples are appended to the caller's imu, whose last entry also decides the release. If the
// caller empties it between calls, another sample must arrive before a sweep can go out.
bool LiveSource::next(ScanRecord& out, std::vector<ImuS>& imu) {
    for (;;) {
        // A sweep at 10.00 waits for a sample at 10.12 or later. Once the stream has ended no more
        // can come, so the queue is emptied without waiting.
        if (!pending_.empty() && (ended_ || (!imu.empty() && imu.back().t >= pending_.front().time + 0.12))) {
            out = std::move(pending_.front());
            pending_.pop_front();
            return true;
        }
        if (ended_) return false;
        uint8_t tag;
        if (!in_.read(&tag, 1)) {
            // Only marks the end; the loop then goes round to hand out the sweeps still queued
            // before false is returned.
            ended_ = true;
        } else if (tag == 'S') {
            ScanRecord r;
            if (readScanRecord(in_, r, pending_.size())) pending_.push_back(std::move(r));
            else ended_ = true;
        } else if (tag == 'I') {
            ImuS s;
            if (readImuRecord(in_, s)) imu.push_back(s);
            else ended_ = true;
        } else {
            // There is no known length to skip for such a tag, so the next record cannot be found
            // and reading ends.
            if (onUnknownTag_) onUnknownTag_(int8_t(tag));
            ended_ = true;
        }
    }
}

}  // namespace gorran
