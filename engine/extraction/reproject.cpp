#include "engine/extraction/reproject.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "engine/core/common/env.h"
#include "engine/core/common/huge_pages.h"
#include "engine/core/common/log.h"
#include "engine/core/common/numfmt.h"
#include "engine/core/common/parallel.h"
#include "engine/core/common/work_folder.h"
#include "engine/extraction/extraction_times.h"
#include "engine/extraction/pose_checks.h"
#include "engine/interface/options.h"

namespace talvex::VaruBridge {

namespace {

constexpr double kAbsoluteTime = 1e6;
constexpr double kCountScale = 16.666666666666668;  // 6 cm cells
constexpr uint32_t kMaxVoxels = 2147483647u;

// The low 21 bits of floor(v), two's complement, for any finite v.
inline uint64_t cellBits(double v) {
    const double f = std::floor(v);
    if (std::abs(f) < 9.0e18) return uint64_t(int64_t(f)) & 0x1FFFFF;
    // Far out: the remainder modulo 2^21 is exact in double precision.
    double m = std::fmod(f, 2097152.0);
    if (m < 0) m += 2097152.0;
    return uint64_t(m) & 0x1FFFFF;
}

// Three cell indices packed 21 bits apiece; bit 63 is never set.
inline uint64_t cellKey(double x, double y, double z, double scale) {
    return cellBits(x * scale) | (cellBits(y * scale) << 21) | (cellBits(z * scale) << 42);
}

inline uint64_t packMasked(uint64_t ix, uint64_t iy, uint64_t iz) {
    return (ix & 0x1FFFFF) | ((iy & 0x1FFFFF) << 21) | ((iz & 0x1FFFFF) << 42);
}

// Cell key -> 32-bit value, open addressing with linear probing, so that the
// memory follows the occupied cells and no cell costs an allocation.
class CellMap {
public:
    CellMap() { rehash(1u << 10); }

    // The value of `key`, inserted with `init` when absent (`inserted` tells).
    uint32_t& at(uint64_t key, uint32_t init, bool& inserted) {
        if (size_ + 1 > limit_) rehash(slots_.size() * 2);
        size_t i = home(key);
        while (true) {
            Slot& s = slots_[i];
            const uint64_t k = s.key();
            if (k == key) {
                inserted = false;
                return s.value;
            }
            if (k == kEmpty) {
                s.setKey(key);
                s.value = init;
                ++size_;
                inserted = true;
                return s.value;
            }
            i = (i + 1) & mask_;
        }
    }
    uint32_t get(uint64_t key) const {
        size_t i = home(key);
        while (true) {
            const Slot& s = slots_[i];
            const uint64_t k = s.key();
            if (k == key) return s.value;
            if (k == kEmpty) return 0;
            i = (i + 1) & mask_;
        }
    }
    size_t size() const { return size_; }
    void prefetch(uint64_t key) const { __builtin_prefetch(&slots_[home(key)]); }

private:
    static constexpr uint64_t kEmpty = ~uint64_t(0);
    // Twelve bytes rather than a padded sixteen: the maps of a long walk's
    // voxels run to hundreds of megabytes at the extraction's peak.
    struct Slot {
        uint32_t keyLow, keyHigh, value;
        uint64_t key() const { return uint64_t(keyHigh) << 32 | keyLow; }
        void setKey(uint64_t k) { keyLow = uint32_t(k), keyHigh = uint32_t(k >> 32); }
    };
    static_assert(sizeof(Slot) == 12);
    size_t home(uint64_t key) const { return size_t((key * 0x9E3779B97F4A7C15ull) >> shift_); }
    void rehash(size_t capacity) {
        MappedArray<Slot> old = std::move(slots_);
        slots_ = MappedArray<Slot>(capacity);
        std::fill(slots_.data(), slots_.data() + capacity, Slot{uint32_t(kEmpty), uint32_t(kEmpty >> 32), 0});
        mask_ = capacity - 1;
        shift_ = 64 - std::countr_zero(capacity);
        limit_ = capacity / 10 * 7;
        for (size_t o = 0; o < old.size(); ++o) {
            const Slot& s = old[o];
            if (s.key() == kEmpty) continue;
            size_t i = home(s.key());
            while (slots_[i].key() != kEmpty) i = (i + 1) & mask_;
            slots_[i] = s;
        }
    }
    // In memory of their own: the grids must leave nothing behind once freed.
    MappedArray<Slot> slots_;
    size_t mask_ = 0, size_ = 0, limit_ = 0;
    int shift_ = 64;
};

struct Settings {
    bool mean = true;
    double edge = 0.01;
    bool denoise = false;
    double base = 3;
};

// A positive finite voxel edge whose scale is finite too, or nothing.
std::optional<double> usableEdge(double v) {
    if (!(v > 0) || !std::isfinite(v) || !std::isfinite(1 / v)) return std::nullopt;
    return v;
}

Settings readSettings(bool denoise) {
    Settings s;
    s.mean = !envIs("DODUZ_VOXEL_MEAN", "0");
    std::optional<double> edge;
    if (auto v = getEnv("DODUZ_VOXEL_SIZE"))
        if (auto d = parseDouble(*v)) edge = usableEdge(*d);
    if (!edge) edge = usableEdge(EngineOptions::get().voxel);
    s.edge = edge.value_or(0.01);
    s.denoise = denoise && !envIs("DODUZ_DENOISE", "0");
    if (auto v = getEnv("DODUZ_DENOISE_BASE"))
        if (auto d = parseDouble(*v); d && std::isfinite(*d)) s.base = *d;
    return s;
}

struct Voxel {
    double sx, sy, sz, si, sr;
    uint32_t count;
    float time;
};

// Voxels in creation order, in fixed blocks: growing never copies them nor
// holds two copies at once.
class VoxelStore {
public:
    static constexpr size_t kShift = 16, kBlock = size_t(1) << kShift;
    size_t size() const { return size_; }
    Voxel& operator[](size_t i) { return blocks_[i >> kShift][i & (kBlock - 1)]; }
    const Voxel& operator[](size_t i) const { return blocks_[i >> kShift][i & (kBlock - 1)]; }
    void push(const Voxel& v) {
        if ((size_ & (kBlock - 1)) == 0) blocks_.emplace_back(kBlock);
        (*this)[size_++] = v;
    }

private:
    std::vector<MappedArray<Voxel>> blocks_;
    size_t size_ = 0;
};

// The grids are split by cell into shards, each filled by one worker in
// measurement order: a voxel's sums keep their order of addition and the
// voxels of a shard their creation order, whatever the processors.
constexpr int kShards = 64;

// From bits that the cell maps' slots do not follow.
inline uint8_t shardOf(uint64_t key) { return uint8_t(((key ^ (key >> 29)) * 0xBF58476D1CE4E5B9ull) >> 58); }

struct GridShard {
    CellMap counts;     // 6 cm cell -> measurements
    CellMap voxelIds;   // voxel -> id plus one
    VoxelStore voxels;  // in creation order
    std::vector<uint32_t> created;  // the current run's measurements that created a voxel here
};

// One placed measurement, waiting for its voxel.
struct Placed {
    double wx, wy, wz, range, intensity;
    float time;
    uint32_t index;  // in its sweep's measurements
    uint64_t voxelKey;
};

// One sweep's placed measurements handed out by shard, each shard's in
// measurement order: the worker of a shard reads its own measurements only,
// side by side in memory.
struct PlacedSweep {
    std::array<std::vector<Placed>, kShards> byVoxel;
    std::array<std::vector<uint64_t>, kShards> countKeys;
};

// A voxel as the cloud takes it, and whether it stays (not an isolated point).
struct VoxelOut {
    float x, y, z, time;
    uint32_t count;
    uint8_t intensity, kept;
};

// Each shard's finished voxels, in its creation order, until they are laid
// out in the cloud's order: in memory, or in an unnamed file beside the
// sweeps when the grids are filled in several passes (each pass's voxels then
// leave memory before the next pass's grids grow). A shard whose voxels cannot
// be written stays in memory.
class FinishedVoxels {
public:
    explicit FinishedVoxels(const std::string& dir) {
        if (dir.empty()) return;
        fd_ = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            std::string name = dir + "/voxels-XXXXXX";
            fd_ = ::mkostemp(name.data(), O_CLOEXEC);
            if (fd_ >= 0) ::unlink(name.c_str());
        }
    }
    ~FinishedVoxels() {
        if (fd_ >= 0) ::close(fd_);
    }
    FinishedVoxels(const FinishedVoxels&) = delete;
    FinishedVoxels& operator=(const FinishedVoxels&) = delete;

    bool onDisk() const { return fd_ >= 0; }
    // Room for shard g's `count` voxels; false when they must stay in memory.
    bool open(int g, size_t count) {
        Section& s = sections_[size_t(g)];
        s.count = count;
        if (fd_ < 0) {
            s.inMemory = true;
            s.memory.reserve(count);
            return false;
        }
        s.offset = end_.fetch_add(count * sizeof(VoxelOut));
        return true;
    }
    // Shard g's voxels from its `at`-th on, onto the file; false when the
    // write failed (the shard then goes to memory whole, by `keep`).
    bool write(int g, size_t at, const VoxelOut* v, size_t n) {
        return writeAll(reinterpret_cast<const char*>(v), n * sizeof(VoxelOut),
                        sections_[size_t(g)].offset + at * sizeof(VoxelOut));
    }
    // The next voxels of a shard kept in memory.
    void keep(int g, const VoxelOut* v, size_t n) {
        Section& s = sections_[size_t(g)];
        if (!s.inMemory) {
            s.inMemory = s.fellBack = true;
            s.memory.reserve(s.count);
        }
        s.memory.insert(s.memory.end(), v, v + n);
    }
    bool inMemory(int g) const { return sections_[size_t(g)].inMemory; }
    // n voxels of shard g from its `at`-th on; `buffer` holds them when read from file.
    const VoxelOut* read(int g, size_t at, size_t n, std::vector<VoxelOut>& buffer) const {
        const Section& s = sections_[size_t(g)];
        if (s.inMemory) return s.memory.data() + at;
        buffer.resize(n);
        if (n > 0 && !readAll(reinterpret_cast<char*>(buffer.data()), n * sizeof(VoxelOut),
                              s.offset + at * sizeof(VoxelOut)))
            throw std::system_error(errno, std::generic_category(), "voxels");
        return buffer.data();
    }
    bool anyFellBack() const {
        return std::any_of(sections_.begin(), sections_.end(), [](const Section& s) { return s.fellBack; });
    }

private:
    struct Section {
        uint64_t offset = 0;
        size_t count = 0;
        bool inMemory = false, fellBack = false;
        std::vector<VoxelOut> memory;
    };
    bool writeAll(const char* p, size_t n, uint64_t offset) const {
        while (n > 0) {
            const ssize_t w = ::pwrite(fd_, p, n, off_t(offset));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            p += w, n -= size_t(w), offset += uint64_t(w);
        }
        return true;
    }
    bool readAll(char* p, size_t n, uint64_t offset) const {
        while (n > 0) {
            const ssize_t r = ::pread(fd_, p, n, off_t(offset));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                if (r == 0) errno = EIO;
                return false;
            }
            p += r, n -= size_t(r), offset += uint64_t(r);
        }
        return true;
    }
    int fd_ = -1;
    std::atomic<uint64_t> end_{0};
    std::array<Section, kShards> sections_;
};

// Passes of the grids over the sweeps: each fills 1/passes of the shards, so
// that only those grids are in memory at once. One pass unless the sweeps are
// on file (in memory they outweigh the grids anyway) and many.
int voxelPasses(size_t measurements, bool onFile) {
    if (auto v = getEnv("DODUZ_VOXEL_PASSES"))
        if (auto n = parseInt(*v); n && *n >= 1) return int(std::min<long long>(*n, kShards));
    constexpr size_t kSeveralFrom = size_t(1) << 21;
    return onFile && measurements >= kSeveralFrom ? 4 : 1;
}

inline uint8_t intensityByte(double v) {
    if (std::isnan(v)) return 0;
    return uint8_t(std::clamp(v, 0.0, 255.0));
}

// Every measurement's voxel shard as the first pass places it (kNotPlaced:
// left out), marked kCreated where it created its voxel. Later passes place
// only the measurements of their own shards.
constexpr uint8_t kNotPlaced = 0xFF, kCreated = 0x40, kShardBits = 0x3F;
static_assert(kShards <= kCreated);

// Measurements go to the grids in batches: the cells of a whole batch are
// fetched from memory together, each update then finds its cell cached.
constexpr size_t kBatch = 32;

// Runs of sweeps of about kRunPoints measurements, each placed and then put
// into the grids over the processors.
constexpr size_t kRunPoints = size_t(1) << 19;

void countAll(GridShard& g, const std::vector<uint64_t>& keys) {
    for (size_t b = 0; b < keys.size(); b += kBatch) {
        const size_t e = std::min(keys.size(), b + kBatch);
        for (size_t i = b; i < e; ++i) g.counts.prefetch(keys[i]);
        for (size_t i = b; i < e; ++i) {
            bool inserted = false;
            uint32_t& c = g.counts.at(keys[i], 0, inserted);
            if (c != UINT32_MAX) ++c;
        }
    }
}

// The measurements of one sweep that fall in shard g, in measurement order
// (`base`: the position in the run of the sweep's first).
void voxelAll(GridShard& g, const std::vector<Placed>& in, uint32_t base, bool mean) {
    uint32_t ids[kBatch];
    for (size_t b = 0; b < in.size(); b += kBatch) {
        const size_t e = std::min(in.size(), b + kBatch);
        for (size_t i = b; i < e; ++i) g.voxelIds.prefetch(in[i].voxelKey);
        bool joined = false;
        for (size_t i = b; i < e; ++i) {
            const Placed& p = in[i];
            uint32_t& q = ids[i - b];
            q = 0;
            bool inserted = false;
            // A shard this full holds only voxels created after the first kMaxVoxels, left out below.
            if (g.voxels.size() >= kMaxVoxels) {
                if (mean) q = g.voxelIds.get(p.voxelKey);
            } else {
                const uint32_t& id = g.voxelIds.at(p.voxelKey, uint32_t(g.voxels.size() + 1), inserted);
                if (inserted) {
                    g.voxels.push({p.wx, p.wy, p.wz, p.intensity, p.range, 1, p.time});
                    g.created.push_back(base + p.index);
                } else if (mean) {
                    q = id;
                }
            }
            if (q != 0) {
                __builtin_prefetch(&g.voxels[q - 1]);
                joined = true;
            }
        }
        if (joined)
            for (size_t i = b; i < e; ++i) {
                if (ids[i - b] == 0) continue;
                const Placed& p = in[i];
                Voxel& v = g.voxels[ids[i - b] - 1];
                v.sx += p.wx, v.sy += p.wy, v.sz += p.wz, v.si += p.intensity, v.sr += p.range, ++v.count;
            }
    }
}

// One re-projection: the sweeps placed along the trajectory run by run, into
// grids filled in one or several passes, whose voxels are then laid out in
// the cloud's order.
class Reprojection {
public:
    Reprojection(const std::vector<LidarScan>& scans, const std::vector<TumPose>& traj, double minRange,
                 double maxRange, bool denoise, std::vector<LidarScan>* spent, const SweepFile* file)
        : scans_(scans),
          traj_(traj),
          spent_(spent),
          file_(file),
          max2_(maxRange > 0 ? maxRange * maxRange : std::numeric_limits<double>::max()),
          min2_(minRange * minRange),
          minActive_(min2_ > 0),
          set_(readSettings(denoise)),
          k_(1 / set_.edge),
          pauses_(readPauses()),
          n_(traj.size()),
          t0_(n_ > 0 ? traj[0].t : 0),
          grids_(kShards),
          startOf_(scans.size(), 0),
          pausedSweep_(scans.size(), 0),
          rawBase_(scans.size() + 1, 0),
          cursorsOf_(scans.size()),
          workers_(std::max(1, projectorWorkerCount())) {
        for (size_t s = 0; s < scans.size(); ++s) rawBase_[s + 1] = rawBase_[s] + sweepPoints(scans, file, s);
        tags_.assign(rawBase_.back(), kNotPlaced);
        passes_ = voxelPasses(tags_.size(), file != nullptr);
    }

    PointCloud run() {
        FinishedVoxels finished(spillFolder());
        for (pass_ = 0; pass_ < passes_; ++pass_) {
            fillGrids();
            finishVoxels(finished);
        }
        logSkipped(finished);
        PointCloud cloud = layOut(finished);
        ExtractionTimes::mark("voxel means");
        return cloud;
    }

private:
    bool inRange(double r2) const { return !((minActive_ && r2 < min2_) || r2 > max2_); }
    static double timeOf(const LidarScan& scan, size_t i) {
        const double pt = scan.pointTime[i];
        const double offset = pt > kAbsoluteTime ? pt - scan.headerTime : pt;
        return offset + scan.headerTime;
    }
    // A pass fills the shards equal to it modulo the count of passes.
    bool ownShard(int shard) const { return shard % passes_ == pass_; }
    const LidarScan& sweep(size_t s) const { return file_ ? loaded_[s - loadedFrom_] : scans_[s]; }
    size_t runEnd(size_t from) const {
        size_t s = from;
        while (s < scans_.size() && (s == from || rawBase_[s] - rawBase_[from] < kRunPoints)) ++s;
        return s;
    }
    std::string spillFolder() const {
        if (passes_ == 1) return {};
        return file_ ? std::filesystem::path(file_->path()).parent_path().string() : temporaryRoot();
    }

    // Moves the cursor W forward to the pose segment holding time g; false
    // when no segment holds it.
    bool seek(size_t& W, double g) const {
        size_t j = W;
        while (j + 1 < n_ && traj_[j + 1].t < g) ++j;
        if (j + 1 >= n_) {
            W = n_ > 0 ? n_ - 1 : 0;
            return false;
        }
        if (traj_[j].t > g) return false;
        W = j;
        return true;
    }

    // The pose cursor each sweep starts from, as one pass over the sweeps
    // moves it: the sweeps of a run can then be placed side by side, each
    // exactly as that pass would place it. Settled run by run, in order.
    void settleStarts(size_t from, size_t to) {
        size_t& W = cursor_;
        for (size_t s = from; s < to; ++s) {
            const LidarScan& scan = sweep(s);
            const double h = scan.headerTime;
            if (std::any_of(pauses_.begin(), pauses_.end(),
                            [h](const auto& p) { return p.first <= h && h <= p.second; })) {
                pausedSweep_[s] = 1;
                ++paused_;
                continue;
            }
            startOf_[s] = W;
            const size_t np = std::min({scan.x.size(), scan.y.size(), scan.z.size(), scan.intensity.size(),
                                        scan.pointTime.size()});
            for (size_t i = 0; i < np; ++i) {
                const double x = scan.x[i], y = scan.y[i], z = scan.z[i];
                if (!inRange(x * x + y * y + z * z)) continue;
                seek(W, timeOf(scan, i));
            }
            W = W >= 2 ? W - 2 : 0;
        }
    }

    // One sweep's measurements placed in the world, in measurement order.
    void place(size_t s, PlacedSweep& out) {
        for (auto& v : out.byVoxel) v.clear();
        for (auto& v : out.countKeys) v.clear();
        if (pausedSweep_[s]) return;
        const LidarScan& scan = sweep(s);
        size_t segment = SIZE_MAX;
        SegmentRotation rot;
        uint8_t* tag = tags_.data() + rawBase_[s];
        std::vector<std::pair<size_t, size_t>>& cursorLog = cursorsOf_[s];
        const size_t np = std::min({scan.x.size(), scan.y.size(), scan.z.size(), scan.intensity.size(),
                                    scan.pointTime.size(), rawBase_[s + 1] - rawBase_[s]});
        // Measurement i placed on pose segment j (left out when it has no world position).
        auto placeOn = [&](size_t i, size_t j, double g, double r2) {
            const double x = scan.x[i], y = scan.y[i], z = scan.z[i];
            const TumPose& A = traj_[j];
            const TumPose& B = traj_[j + 1];
            if (segment != j) {
                rot.set(A.q, B.q);
                segment = j;
            }
            const double u = (g - A.t) / std::max(B.t - A.t, 1e-9);
            const RotationMatrix R = rot.at(u).rotationMatrix();
            const double Px = A.p.x * (1 - u) + B.p.x * u;
            const double Py = A.p.y * (1 - u) + B.p.y * u;
            const double Pz = A.p.z * (1 - u) + B.p.z * u;
            const double wx = R.m00 * x + R.m01 * y + R.m02 * z + Px;
            const double wy = R.m10 * x + R.m11 * y + R.m12 * z + Py;
            const double wz = R.m20 * x + R.m21 * y + R.m22 * z + Pz;
            // A non-finite pose puts the point nowhere: it has no cell.
            if (!std::isfinite(wx) || !std::isfinite(wy) || !std::isfinite(wz)) return;

            const uint64_t voxelKey = cellKey(wx, wy, wz, k_);
            const int vs = shardOf(voxelKey);
            if (ownShard(vs))
                out.byVoxel[size_t(vs)].push_back(
                    {wx, wy, wz, std::sqrt(r2), double(scan.intensity[i]), float(g - t0_), uint32_t(i), voxelKey});
            if (pass_ > 0) return;
            // The first pass counts the measurements of every shard's cells.
            tag[i] = uint8_t(vs);
            const uint64_t countKey = cellKey(wx, wy, wz, kCountScale);
            out.countKeys[shardOf(countKey)].push_back(countKey);
        };
        if (pass_ == 0) {
            cursorLog.clear();
            size_t W = startOf_[s];
            for (size_t i = 0; i < np; ++i) {
                const double x = scan.x[i], y = scan.y[i], z = scan.z[i];
                const double r2 = x * x + y * y + z * z;
                if (!inRange(r2)) continue;
                const double g = timeOf(scan, i);
                if (!seek(W, g)) continue;
                // Where the cursor stood for each measurement: the later passes
                // place theirs on the same segments without moving it again.
                if (cursorLog.empty() || cursorLog.back().second != W) cursorLog.emplace_back(i, W);
                placeOn(i, W, g, r2);
            }
            return;
        }
        size_t at = 0;
        for (size_t i = 0; i < np; ++i) {
            if (tag[i] == kNotPlaced || !ownShard(tag[i] & kShardBits)) continue;
            while (at + 1 < cursorLog.size() && cursorLog[at + 1].first <= i) ++at;
            const double x = scan.x[i], y = scan.y[i], z = scan.z[i];
            placeOn(i, cursorLog[at].second, timeOf(scan, i), x * x + y * y + z * z);
        }
    }

    // A run of sweeps read from the sweep file.
    void loadRun(size_t from, size_t to) {
        loaded_.assign(to - from, LidarScan{});
        loadedFrom_ = from;
        parallelChunks(int64_t(to - from), std::max(1, filterChunkCount()), [&](int, int64_t b, int64_t e) {
            for (int64_t s = b; s < e; ++s) file_->load(from + size_t(s), loaded_[size_t(s)]);
        });
    }

    // The run's sweeps, placed, are released (`releasedPoints`: measurements
    // released since memory was last handed back).
    void releaseSpent(size_t from, size_t to, size_t& releasedPoints) {
        for (size_t s = from; s < to; ++s) {
            releasedPoints += (*spent_)[s].x.size();
            (*spent_)[s] = LidarScan{};
        }
        // Handed back in steps of about 64 MB: trimming after every run costs more than it saves.
        if (releasedPoints * (4 * sizeof(float) + sizeof(double)) >= (size_t(64) << 20) || to == scans_.size()) {
            returnFreedMemory();
            releasedPoints = 0;
        }
    }

    // The first pass fills every shard's counts, each pass its own shards' voxels.
    void addToGrids(size_t from, size_t to) {
        parallelChunks(kShards, workers_, [&](int, int64_t first, int64_t end) {
            for (int64_t g = first; g < end; ++g) {
                const bool voxels = ownShard(int(g));
                if (pass_ > 0 && !voxels) continue;
                GridShard& grid = grids_[size_t(g)];
                grid.created.clear();
                for (size_t s = 0; s < to - from; ++s) {
                    if (pass_ == 0) countAll(grid, run_[s].countKeys[size_t(g)]);
                    if (voxels)
                        voxelAll(grid, run_[s].byVoxel[size_t(g)], uint32_t(rawBase_[from + s] - rawBase_[from]),
                                 set_.mean);
                }
            }
        });
        for (int g = pass_; g < kShards; g += passes_)
            for (uint32_t position : grids_[size_t(g)].created) tags_[rawBase_[from] + position] |= kCreated;
    }

    // One pass over the sweeps, run by run.
    void fillGrids() {
        const bool last = pass_ + 1 == passes_;
        size_t releasedPoints = 0;
        for (size_t from = 0; from < scans_.size();) {
            const size_t to = runEnd(from);
            if (run_.size() < to - from) run_.resize(to - from);
            if (file_) loadRun(from, to);
            if (pass_ == 0) settleStarts(from, to);
            parallelChunks(int64_t(to - from), std::max(1, filterChunkCount()), [&](int, int64_t b, int64_t e) {
                for (int64_t s = b; s < e; ++s) place(from + size_t(s), run_[size_t(s)]);
            });
            if (file_) loaded_ = {};
            if (spent_ && last) releaseSpent(from, to, releasedPoints);
            ExtractionTimes::mark("re-projection");
            addToGrids(from, to);
            ExtractionTimes::mark("voxelisation");
            from = to;
        }
        run_ = {};  // each pass fills buffers of other shards
    }

    uint32_t countAt(uint64_t key) const { return grids_[shardOf(key)].counts.get(key); }

    // Isolated points: those whose 6 cm cell and its neighbours hold fewer
    // measurements than their range asks for go (`ranges`: the voxels' mean ranges).
    void settleIsolated(VoxelOut* voxels, const float* ranges, size_t n) const {
        // The own cells of a few voxels are fetched together before any is read.
        constexpr size_t kAhead = 16;
        uint64_t cells[kAhead][3];
        for (size_t i0 = 0; i0 < n; i0 += kAhead) {
            const size_t i1 = std::min(n, i0 + kAhead);
            for (size_t i = i0; i < i1; ++i) {
                uint64_t* c = cells[i - i0];
                c[0] = cellBits(double(voxels[i].x) * kCountScale);
                c[1] = cellBits(double(voxels[i].y) * kCountScale);
                c[2] = cellBits(double(voxels[i].z) * kCountScale);
                const uint64_t own = packMasked(c[0], c[1], c[2]);
                grids_[shardOf(own)].counts.prefetch(own);
            }
            for (size_t i = i0; i < i1; ++i) {
                const double q = 15 / std::max(double(ranges[i]), 1.0);
                const double N = std::round(set_.base * (q * q));
                const int64_t need = int64_t(std::clamp(std::min(set_.base, std::max(2.0, N)), -1e18, 1e18));
                const uint64_t cx = cells[i - i0][0], cy = cells[i - i0][1], cz = cells[i - i0][2];
                // The voxel's own cell first: it alone usually settles it.
                int64_t sum = countAt(packMasked(cx, cy, cz));
                for (int d = 0; d < 27 && sum < need; ++d) {
                    if (d == 13) continue;
                    const uint64_t dx = uint64_t(d % 3) - 1, dy = uint64_t(d / 3 % 3) - 1, dz = uint64_t(d / 9) - 1;
                    sum += countAt(packMasked(cx + dx, cy + dy, cz + dz));
                }
                voxels[i].kept = sum >= need;
            }
        }
    }

    // Shard g's voxels as the cloud takes them (means, isolated points told
    // apart) to `finished`, a piece at a time from one small buffer; a shard
    // whose file write fails is made again in memory. Returns how many stay.
    size_t finishShard(int g, FinishedVoxels& finished) const {
        const GridShard& grid = grids_[size_t(g)];
        constexpr size_t kPiece = size_t(1) << 17;
        std::vector<VoxelOut> piece(kPiece);
        std::vector<float> ranges(set_.denoise ? kPiece : 0);
        const size_t nv = grid.voxels.size();
        bool toFile = finished.open(g, nv);
        size_t keptHere = 0;
        for (int attempt = 0; attempt < 2; ++attempt) {
            keptHere = 0;
            for (size_t v0 = 0; v0 < nv; v0 += kPiece) {
                const size_t n = std::min(kPiece, nv - v0);
                for (size_t i = 0; i < n; ++i) {
                    const Voxel& vx = grid.voxels[v0 + i];
                    const double c = vx.count;
                    piece[i] = {float(vx.sx / c), float(vx.sy / c), float(vx.sz / c), vx.time, vx.count,
                                intensityByte(vx.si / c), 1};
                    if (set_.denoise) ranges[i] = float(vx.sr / c);
                }
                if (set_.denoise) settleIsolated(piece.data(), ranges.data(), n);
                for (size_t i = 0; i < n; ++i) keptHere += piece[i].kept;
                if (!toFile) {
                    finished.keep(g, piece.data(), n);
                } else if (!finished.write(g, v0, piece.data(), n)) {
                    toFile = false;
                    break;
                }
            }
            if (toFile || finished.inMemory(g)) break;
        }
        return keptHere;
    }

    // This pass's voxels leave their grids, each told whether it stays (the
    // first pass made every cell's count).
    void finishVoxels(FinishedVoxels& finished) {
        parallelChunks(kShards, workers_, [&](int, int64_t first, int64_t end) {
            for (int64_t g = first; g < end; ++g) {
                if (!ownShard(int(g))) continue;
                GridShard& grid = grids_[size_t(g)];
                grid.voxelIds = CellMap();
                grid.created = {};
                keptVoxels_ += finishShard(int(g), finished);
                grid.voxels = VoxelStore();
            }
        });
        returnFreedMemory();
        ExtractionTimes::mark("voxel means");
    }

    void logSkipped(const FinishedVoxels& finished) const {
        if (passes_ > 1)
            elog("Voxels : " + formatInt(passes_) + " passages sur les balayages" +
                 (finished.onDisk() && !finished.anyFellBack() ? "" : " (voxels gardés en mémoire)"));
        if (paused_ > 0)
            elog("reprojection : " + formatInt(paused_) + " scans en pause écartés sur " +
                 formatInt((long long)scans_.size()));
    }

    // The voxels laid out in the cloud's order, their creation order.
    PointCloud layOut(const FinishedVoxels& finished) {
        // The shard of each voxel, in the order the voxels were created.
        std::vector<uint8_t>& order = tags_;
        size_t nv = 0;
        for (uint8_t t : tags_)
            if (t != kNotPlaced && (t & kCreated) && nv < kMaxVoxels) order[nv++] = t & kShardBits;
        order.resize(nv);
        order.shrink_to_fit();

        // Laid out in waves, each step of a wave starting from where every
        // shard's voxels stand: only a wave's voxels are read back at once.
        for (GridShard& g : grids_) g.counts = CellMap();
        returnFreedMemory();
        constexpr size_t kStep = size_t(1) << 16, kWaveSteps = 4;
        const int chunks = std::max(1, filterChunkCount());
        std::vector<uint64_t> totals(size_t(chunks), 0), averages(size_t(chunks), 0);
        std::array<size_t, kShards> at{};
        std::array<std::vector<VoxelOut>, kShards> buffers;
        std::array<const VoxelOut*, kShards> wave{};
        std::vector<std::array<uint32_t, kShards>> starts;
        std::vector<size_t> keptFrom;  // the wave's output positions of its steps' first kept voxels
        std::vector<float> ox, oy, oz, otime;
        std::vector<uint8_t> oint;
        size_t outputs = 0;
        const size_t room = std::min(nv, keptVoxels_.load());
        ox.reserve(room), oy.reserve(room), oz.reserve(room), otime.reserve(room), oint.reserve(room);
        for (size_t v0 = 0; v0 < nv; v0 += kStep * kWaveSteps) {
            const size_t v1 = std::min(nv, v0 + kStep * kWaveSteps), steps = (v1 - v0 + kStep - 1) / kStep;
            starts.assign(steps, {});
            std::array<uint32_t, kShards> inWave{};
            for (size_t v = v0; v < v1; ++v) {
                if ((v - v0) % kStep == 0) starts[(v - v0) / kStep] = inWave;
                ++inWave[order[v]];
            }
            parallelChunks(kShards, chunks, [&](int, int64_t b, int64_t e) {
                for (int64_t g = b; g < e; ++g)
                    wave[size_t(g)] = finished.read(int(g), at[size_t(g)], inWave[size_t(g)], buffers[size_t(g)]);
            });
            // Each step's voxels in order, from the shards' records.
            auto walk = [&](size_t step, auto&& take) {
                std::array<uint32_t, kShards> next = starts[step];
                for (size_t v = v0 + step * kStep; v < std::min(v1, v0 + (step + 1) * kStep); ++v)
                    take(wave[order[v]][next[order[v]]++]);
            };
            keptFrom.assign(steps + 1, 0);
            parallelChunks(int64_t(steps), chunks, [&](int chunk, int64_t b, int64_t e) {
                for (size_t step = size_t(b); step < size_t(e); ++step) {
                    size_t kept = 0;
                    walk(step, [&](const VoxelOut& vx) {
                        kept += vx.kept;
                        totals[size_t(chunk)] += vx.count;
                        if (vx.count >= 2) ++averages[size_t(chunk)];
                    });
                    keptFrom[step + 1] = kept;
                }
            });
            keptFrom[0] = outputs;
            for (size_t step = 0; step < steps; ++step) keptFrom[step + 1] += keptFrom[step];
            outputs = keptFrom[steps];
            ox.resize(outputs), oy.resize(outputs), oz.resize(outputs), otime.resize(outputs), oint.resize(outputs);
            parallelChunks(int64_t(steps), chunks, [&](int, int64_t b, int64_t e) {
                for (size_t step = size_t(b); step < size_t(e); ++step) {
                    size_t o = keptFrom[step];
                    walk(step, [&](const VoxelOut& vx) {
                        if (!vx.kept) return;
                        ox[o] = vx.x, oy[o] = vx.y, oz[o] = vx.z, oint[o] = vx.intensity, otime[o] = vx.time;
                        ++o;
                    });
                }
            });
            for (int g = 0; g < kShards; ++g) at[size_t(g)] += inWave[size_t(g)];
        }
        order = {};
        for (auto& b : buffers) b = {};
        uint64_t total = 0, averaged = 0;
        for (int c = 0; c < chunks; ++c) total += totals[size_t(c)], averaged += averages[size_t(c)];
        logMeans(nv, total, averaged);

        PointCloud cloud(std::move(ox), std::move(oy), std::move(oz), std::move(oint));
        cloud.time = std::move(otime);
        cloud.timeBase = t0_;
        return cloud;
    }

    void logMeans(size_t nv, uint64_t total, uint64_t averaged) const {
        if (!set_.mean) return;
        elog("Voxels : pas " + formatFixed(set_.edge * 1000, 0) + " mm, " + formatInt((long long)nv) + " cellules, " +
             formatFixed(nv > 0 ? double(total) / double(nv) : 0.0, 1) + " mesures/cellule en moyenne, " +
             formatInt((long long)averaged) + " cellules moyennées (" +
             formatFixed(double(averaged) * 100 / double(std::max<size_t>(nv, 1)), 0) + " %)");
    }

    const std::vector<LidarScan>& scans_;
    const std::vector<TumPose>& traj_;
    std::vector<LidarScan>* spent_;
    const SweepFile* file_;
    const double max2_, min2_;
    const bool minActive_;
    const Settings set_;
    const double k_;
    const std::vector<std::pair<double, double>> pauses_;
    const size_t n_;
    const double t0_;

    std::vector<GridShard> grids_;
    std::vector<size_t> startOf_;
    std::vector<char> pausedSweep_;
    int64_t paused_ = 0;
    size_t cursor_ = 0;
    // Sweeps on file are read a run at a time into `loaded_` (sweep from + i).
    std::vector<LidarScan> loaded_;
    size_t loadedFrom_ = 0;
    std::vector<size_t> rawBase_;  // the sweeps' first measurements
    std::vector<uint8_t> tags_;
    // Each sweep's pose cursor as the first pass moved it: (first measurement, segment).
    std::vector<std::vector<std::pair<size_t, size_t>>> cursorsOf_;
    int pass_ = 0, passes_ = 1;
    std::vector<PlacedSweep> run_;
    const int workers_;
    std::atomic<size_t> keptVoxels_{0};
};

}  // namespace

PointCloud reproject(const std::vector<LidarScan>& scans, const std::vector<TumPose>& traj, double minRange,
                     double maxRange, bool denoise, std::vector<LidarScan>* spent, const SweepFile* file) {
    return Reprojection(scans, traj, minRange, maxRange, denoise, spent, file).run();
}

}  // namespace talvex::VaruBridge
