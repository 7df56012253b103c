/*
 * Spools lidar sweeps to a disk file as they arrive and reads them back later, so that they need
 * not all stay in memory. Appending encodes points into a block; full blocks pass through a short
 * queue to one writer thread, while an index in memory remembers where each sweep's points begin.
 * Call finish() before loading, since the last points may still be in a block. A write failure
 * shows in ok(), a read failure throws. The functions at the end let callers treat a list in
 * memory and a file alike.
 */
#include "engine/extraction/sweep_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <system_error>

#include "engine/extraction/feed_files.h"

namespace talvex::VaruBridge {

namespace {

// Per-point times above this are absolute; at or below, relative to the sweep.
constexpr double kAbsoluteTime = 1e6;
// The header is a double time and a 32-bit count, 8 + 4 bytes. A point is four floats and a double
// time, 16 + 8 bytes.
constexpr size_t kScanHeader = 12, kPointRecord = 24;
constexpr size_t kBlock = size_t(8) << 20;

// Goes through memcpy because the 12-byte headers leave later values unaligned.
template <typename T>
inline uint8_t* put(uint8_t* p, T v) {
    std::memcpy(p, &v, sizeof v);
    return p + sizeof v;
}

template <typename T>
inline T take(const uint8_t*& p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    p += sizeof v;
    return v;
}

// write() may accept only part of the data or be interrupted by a signal, so it is repeated until
// nothing is left.
bool writeAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t w = ::write(fd, data, size);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += w, size -= size_t(w);
    }
    return true;
}

}  // namespace

SweepFile::SweepFile(std::string path) : path_(std::move(path)) {
    // Opened for reading too, because load() uses the same descriptor.
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ok_ = fd_ >= 0;
    block_.bytes.resize(kBlock);
    // Without a file there is no writer, and flushBlock() then drops its data.
    if (ok_) writer_ = std::thread([this] { writeBlocks(); });
}

SweepFile::~SweepFile() {
    // Joins the writer before the descriptor it uses is closed.
    finish();
    if (fd_ >= 0) ::close(fd_);
}

bool SweepFile::ok() const {
    std::lock_guard g(lock_);
    return ok_;
}

void SweepFile::writeBlocks() {
    std::unique_lock g(lock_);
    for (;;) {
        changed_.wait(g, [this] { return !queue_.empty() || closing_; });
        // The queue is looked at before closing, so blocks already queued are still written before
        // the thread ends.
        if (queue_.empty()) return;
        Block block = std::move(queue_.front());
        queue_.pop_front();
        // After a failure the remaining blocks are only recycled, so append() does not get stuck
        // on a full queue.
        const bool going = ok_;
        // The lock is released during the slow write so that append() can go on queueing.
        g.unlock();
        const bool wrote = going && writeAll(fd_, block.bytes.data(), block.used);
        block.used = 0;
        g.lock();
        if (!wrote) ok_ = false;
        spare_.push_back(std::move(block));
        changed_.notify_all();
    }
}

void SweepFile::append(LidarScan&& scan) {
    const size_t n = scan.x.size();
    Entry e;
    e.headerTime = scan.headerTime;
    if (!index_.empty() && scan.headerTime < index_.back().headerTime) ordered_ = false;
    if (scan.y.size() != n || scan.z.size() != n || scan.intensity.size() != n || scan.pointTime.size() != n ||
        n > std::numeric_limits<uint32_t>::max()) {
        // The feed files refuse such a sweep: the caller's own road decides.
        std::lock_guard g(lock_);
        // The sweep still gets an index entry, so later sweeps keep their numbers.
        ok_ = false;
        index_.push_back(e);
        return;
    }
    e.count = uint32_t(n);
    const size_t at = index_.size();
    index_.push_back(e);
    if (n == 0) return;
    // Maps kept sweeps to positions among all sweeps: with 5, 0 and 3 points, kept_ is {0, 2}.
    kept_.push_back(at);

    // The record keeps times relative to the header: absolute ones come back
    // exactly when h + (t - h) == t, which holds whenever both are of one
    // magnitude (the difference is then exact).
    const double h = scan.headerTime;
    size_t absolute = 0;
    bool exact = true;
    for (size_t i = 0; i < n; ++i) {
        const double t = scan.pointTime[i];
        if (t > kAbsoluteTime) {
            ++absolute;
            if (h + (t - h) != t) exact = false;
        }
    }
    index_[at].absolute = absolute == n;
    // Sweeps whose times would not come back exactly, or that mix absolute and relative times,
    // also stay in memory. The entry is filled only at the end, as the points are still needed for
    // the records.
    if (!exact || (absolute != 0 && absolute != n)) held_.emplace(at, LidarScan{});

    if (block_.used + kScanHeader > kBlock) flushBlock();
    uint8_t* q = put(block_.bytes.data() + block_.used, h);
    put(q, uint32_t(n));
    block_.used += kScanHeader;
    // Position in the file of the first point, just after the header. It holds even if the block
    // is flushed next, because only the used bytes are written and no gap arises.
    index_[at].offset = written_ + block_.used;
    for (size_t i = 0; i < n;) {
        if (block_.used + kPointRecord > kBlock) flushBlock();
        // Whole records only: a fresh block with one header has room for 349524 points, and the
        // rest goes into the next block.
        const size_t upto = std::min(n, i + (kBlock - block_.used) / kPointRecord);
        putPointRecords(block_.bytes.data() + block_.used, scan, i, upto);
        block_.used += (upto - i) * kPointRecord;
        i = upto;
    }
    if (auto it = held_.find(at); it != held_.end()) {
        // load() returns no rings from the file either, so both ways give the same result.
        scan.ring.clear();
        it->second = std::move(scan);
    }
}

void SweepFile::flushBlock() {
    if (block_.used == 0) return;
    written_ += block_.used;
    std::unique_lock g(lock_);
    if (!writer_.joinable()) {
        block_.used = 0;
        return;
    }
    // At most two blocks wait, so a slow disk holds up append() instead of filling memory.
    changed_.wait(g, [this] { return queue_.size() < 2; });
    queue_.push_back(std::move(block_));
    changed_.notify_all();
    if (!spare_.empty()) {
        block_ = std::move(spare_.back());
        spare_.pop_back();
    } else {
        block_ = {};
        block_.bytes.resize(kBlock);
    }
}

// Can be called again, as the destructor does. No append() may follow, because the block's buffer
// is released.
void SweepFile::finish() {
    flushBlock();
    {
        std::lock_guard g(lock_);
        closing_ = true;
        changed_.notify_all();
    }
    if (writer_.joinable()) writer_.join();
    block_ = {};
    spare_.clear();
}

// keptSweep counts only sweeps with points, not all sweeps.
void SweepFile::load(size_t keptSweep, LidarScan& out) const {
    const size_t at = kept_[keptSweep];
    if (auto it = held_.find(at); it != held_.end()) {
        out = it->second;
        return;
    }
    const Entry& e = index_[at];
    const size_t n = e.count;
    std::vector<uint8_t> bytes(n * kPointRecord);
    size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t r = ::pread(fd_, bytes.data() + got, bytes.size() - got, off_t(e.offset + got));
        if (r < 0 && errno == EINTR) continue;
        // Zero bytes means that the file ends before the sweep does, reported as EIO.
        if (r <= 0) throw std::system_error(r < 0 ? errno : EIO, std::generic_category(), "Impossible de lire " + path_);
        got += size_t(r);
    }
    out.headerTime = e.headerTime;
    out.x.resize(n), out.y.resize(n), out.z.resize(n), out.intensity.resize(n), out.pointTime.resize(n);
    out.ring.clear();
    const uint8_t* p = bytes.data();
    const double h = e.headerTime;
    for (size_t i = 0; i < n; ++i) {
        out.x[i] = take<float>(p);
        out.y[i] = take<float>(p);
        out.z[i] = take<float>(p);
        out.intensity[i] = take<float>(p);
        const double t = take<double>(p);
        // Gives back the exact absolute time, since append() checked this very sum.
        out.pointTime[i] = e.absolute ? h + t : t;
    }
}

std::vector<double> SweepFile::allHeaderTimes() const {
    std::vector<double> out;
    out.reserve(index_.size());
    for (const Entry& e : index_) out.push_back(e.headerTime);
    return out;
}

std::vector<long long> SweepFile::allCounts() const {
    std::vector<long long> out;
    out.reserve(index_.size());
    for (const Entry& e : index_) out.push_back(e.count);
    return out;
}

// Keeps the numbering of the kept sweeps but loads points only for those listed in `whole`; the
// others carry just their header time.
std::vector<LidarScan> SweepFile::hollow(const std::vector<size_t>& whole) const {
    std::vector<LidarScan> out(kept_.size());
    for (size_t i = 0; i < kept_.size(); ++i) out[i].headerTime = index_[kept_[i]].headerTime;
    for (size_t i : whole) load(i, out[i]);
    return out;
}

std::vector<LidarScan> SweepFile::sampleAll(size_t step) const {
    std::vector<LidarScan> out(index_.size());
    step = std::max<size_t>(step, 1);
    for (size_t i = 0, k = 0; i < index_.size(); ++i) {
        // k moves on at every kept sweep, loaded or not. The step counts all sweeps, so step 2
        // picks positions 0, 2, 4 and leaves the empty ones among them without points.
        const bool kept = k < kept_.size() && kept_[k] == i;
        if (kept && i % step == 0) load(k, out[i]);
        else out[i].headerTime = index_[i].headerTime;
        if (kept) ++k;
    }
    return out;
}

std::vector<LidarScan> SweepFile::loadKept() const {
    std::vector<LidarScan> out(kept_.size());
    for (size_t i = 0; i < kept_.size(); ++i) load(i, out[i]);
    return out;
}

std::vector<LidarScan> SweepFile::loadAll() const {
    std::vector<LidarScan> out(index_.size());
    for (size_t i = 0, k = 0; i < index_.size(); ++i) {
        if (k < kept_.size() && kept_[k] == i) load(k++, out[i]);
        else out[i].headerTime = index_[i].headerTime;
    }
    return out;
}

void placeScansFile(const SweepFile& file, const std::string& path) {
    ::unlink(path.c_str());
    // A hard link needs no copying but fails across file systems, where the copy takes over.
    // link() also refuses an existing target, hence the unlink before it.
    if (::link(file.path().c_str(), path.c_str()) == 0) return;
    std::error_code error;
    std::filesystem::copy_file(file.path(), path, std::filesystem::copy_options::overwrite_existing, error);
    if (error) throw std::system_error(error, "Impossible d'écrire " + path);
}

// With a file the result refers to `buffer` and lasts until the next call that uses the same one.
const LidarScan& sweepAt(const std::vector<LidarScan>& scans, const SweepFile* file, size_t i, LidarScan& buffer) {
    if (!file) return scans[i];
    file->load(i, buffer);
    return buffer;
}

size_t sweepPoints(const std::vector<LidarScan>& scans, const SweepFile* file, size_t i) {
    return file ? file->count(i) : scans[i].x.size();
}

}  // namespace talvex::VaruBridge
