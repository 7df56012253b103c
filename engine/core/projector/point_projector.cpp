#include "engine/core/projector/point_projector.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>

#include "engine/core/common/parallel.h"
#include "engine/core/projector/screen_projection.h"

namespace talvex {

PointProjector::PointProjector(const float* xyz_, const uint8_t* rgb_, int64_t n_)
    : n(n_), xyz(xyz_, xyz_ + 3 * n_), rgb(rgb_, rgb_ + 3 * n_), band(size_t(n_), kNotDrawn) {}

namespace {

struct Table {
    std::mutex lock;
    std::map<int64_t, ProjectorRef> map;
    int64_t next = 1;
};

Table& table() {
    static Table* t = new Table;
    return *t;
}

// No point falls in a bucket above this: 511 colour classes times 4 bands.
constexpr int32_t kMaxBucket = 511 * 4 + 3;

// Points this many pixels outside the viewport are still drawn.
constexpr float kMargin = 50.0f;

// Below this many sampled points the workers run one after the other on the
// caller's thread: starting threads would cost more than the work.
constexpr int64_t kInlineBelow = 1 << 15;

enum class ClassKind { constant, height, intensity, colour };

// Points go through a frame a block at a time: gathered into small arrays,
// projected four at once with the compiler's vector extensions (through the
// same steps as every other projection), classified in loops the compiler
// vectorises, and only then counted one by one.
constexpr int kBlock = 256;
using Float4 = float __attribute__((vector_size(16)));
using Int4 = int32_t __attribute__((vector_size(16)));

struct alignas(16) Block {
    float x[kBlock], y[kBlock], z[kBlock];
    float sx[kBlock], sy[kBlock];
    int32_t depthBand[kBlock];
    int32_t drawn[kBlock];  // -1 drawn, 0 not
    int32_t bucket[kBlock];
};

// The frame's settings as plain locals: byte stores may alias any memory, so
// values read through a reference would be reloaded after each of them.
struct FrameView {
    float vp[16];
    float w, h, q1, q2, q3, zmin, invSpan, cull;
    bool classes;
    int32_t last;  // highest bucket
    int32_t constantClass;
    int64_t step;
};

template <bool Contiguous>
void gatherBlock(const float* xyz, int64_t first, int n, int64_t step, Block& b) {
    int k = 0;
    if constexpr (Contiguous) {
        // Four points are three vectors x y z x | y z x y | z x y z.
        const float* q = xyz + 3 * first;
        for (; k + 4 <= n; k += 4, q += 12) {
            Float4 a, c, e;
            std::memcpy(&a, q, sizeof a);
            std::memcpy(&c, q + 4, sizeof c);
            std::memcpy(&e, q + 8, sizeof e);
            const Float4 xs = __builtin_shufflevector(__builtin_shufflevector(a, c, 0, 3, 6, 7), e, 0, 1, 2, 5);
            const Float4 ys = __builtin_shufflevector(__builtin_shufflevector(a, c, 1, 4, 7, 7), e, 0, 1, 2, 6);
            const Float4 zs = __builtin_shufflevector(__builtin_shufflevector(a, c, 2, 5, 5, 5), e, 0, 1, 4, 7);
            std::memcpy(b.x + k, &xs, sizeof xs);
            std::memcpy(b.y + k, &ys, sizeof ys);
            std::memcpy(b.z + k, &zs, sizeof zs);
        }
    }
    for (; k < n; ++k) {
        const float* q = xyz + 3 * (first + k) * step;
        b.x[k] = q[0];
        b.y[k] = q[1];
        b.z[k] = q[2];
    }
    for (; k % 4 != 0; ++k) b.x[k] = b.y[k] = b.z[k] = 0;
}

Float4 splat(float v) { return Float4{v, v, v, v}; }

void projectBlock(const FrameView& v, int n, Block& b) {
    // A local copy: the block's float stores cannot alias it, so the matrix
    // stays in registers.
    float vp[16];
    std::copy(v.vp, v.vp + 16, vp);
    const float w = v.w, h = v.h;
    const Float4 left = splat(-kMargin), right = splat(w + kMargin), top = splat(-kMargin),
                 bottom = splat(h + kMargin), nearW = splat(kNearClipW);
    const Float4 q1 = splat(v.q1), q2 = splat(v.q2), q3 = splat(v.q3);
    const Int4 one = {1, 1, 1, 1}, three = {3, 3, 3, 3};
    for (int k = 0; k < n; k += 4) {
        Float4 x, y, z, sx, sy, d;
        std::memcpy(&x, b.x + k, sizeof x);
        std::memcpy(&y, b.y + k, sizeof y);
        std::memcpy(&z, b.z + k, sizeof z);
        projectionSteps(vp, w, h, x, y, z, sx, sy, d);
        // Written as "inside" so that a position that is not a number is never drawn.
        const Int4 drawn = ~(d <= nearW) & (sx >= left) & (sx <= right) & (sy >= top) & (sy <= bottom);
        // Depth band: 0 below q1, else 1 below q2, else 2 below q3, else 3.
        const Int4 below1 = d < q1, below2 = d < q2, below3 = d < q3;
        const Int4 from3 = three + below3;
        const Int4 from2 = (below2 & one) | (~below2 & from3);
        const Int4 depthBand = ~below1 & from2;
        std::memcpy(b.sx + k, &sx, sizeof sx);
        std::memcpy(b.sy + k, &sy, sizeof sy);
        std::memcpy(b.depthBand + k, &depthBand, sizeof depthBand);
        std::memcpy(b.drawn + k, &drawn, sizeof drawn);
    }
}

template <ClassKind Kind, bool Contiguous>
void classifyBlock(const FrameView& v, const PointProjector& p, int64_t first, int n, Block& b) {
    auto index = [&](int k) { return Contiguous ? first + k : (first + k) * v.step; };
    if (!p.alive.empty()) {
        const uint8_t* alive = p.alive.data();
        for (int k = 0; k < n; ++k) b.drawn[k] &= alive[index(k)] != 0 ? -1 : 0;
    }
    if (v.cull > 0 && !p.opacity.empty()) {
        const float* opacity = p.opacity.data();
        for (int k = 0; k < n; ++k) b.drawn[k] &= v.cull > opacity[index(k)] ? 0 : -1;
    }
    if constexpr (Kind == ClassKind::colour) {
        const uint8_t* rgb = p.rgb.data();
        for (int k = 0; k < n; ++k) {
            const uint8_t* c = rgb + 3 * index(k);
            b.bucket[k] = (c[0] >> 5) * 64 + (c[1] >> 5) * 8 + (c[2] >> 5);
        }
    } else if constexpr (Kind == ClassKind::intensity) {
        const uint8_t* inten = p.inten.data();
        for (int k = 0; k < n; ++k) b.bucket[k] = int32_t((uint32_t(inten[index(k)]) * 222075u) >> 21);
    } else if constexpr (Kind == ClassKind::height) {
        for (int k = 0; k < n; ++k) {
            const float t = (b.z[k] - v.zmin) * v.invSpan * 27.0f;
            // Truncation toward zero, then 0 below and 27 above 26; a height
            // that is not a number falls in class 0. Clamped before the
            // conversion, which is only defined in range.
            b.bucket[k] = int32_t(t >= 27.0f ? 27.0f : (t > 0.0f ? t : 0.0f));
        }
    } else {
        for (int k = 0; k < n; ++k) b.bucket[k] = v.constantClass;
    }
    if (v.classes)
        for (int k = 0; k < n; ++k) b.bucket[k] = b.bucket[k] * 4 + b.depthBand[k];
    for (int k = 0; k < n; ++k) b.bucket[k] = std::min(b.bucket[k], v.last);
}

// A worker counts in 32 bits, in kLanes sets of counters used in turn by
// successive points, so that neighbouring points of one bucket do not wait on
// each other's increments (red, green, blue and count per bucket in colour
// mode, the count alone otherwise). The sets go to 64-bit totals at least
// every kFlushEvery points, before 255 per point could overflow them.
constexpr int kLanes = 4;
constexpr int64_t kFlushEvery = int64_t(1) << 24;

struct Worker {
    int64_t first = 0, last = 0;  // sampled indices
    uint32_t* acc = nullptr;      // kLanes sets of `per` counters per bucket
    uint64_t* totals = nullptr;   // `per` per bucket
    int64_t* cursor = nullptr;    // nbUsed, second pass
};

template <ClassKind Kind>
void flushCounters(Worker& wk, int32_t nbUsed) {
    const size_t n = size_t(nbUsed) * (Kind == ClassKind::colour ? 4 : 1);
    for (int lane = 0; lane < kLanes; ++lane) {
        uint32_t* acc = wk.acc + size_t(lane) * n;
        for (size_t k = 0; k < n; ++k) {
            wk.totals[k] += acc[k];
            acc[k] = 0;
        }
    }
}

// Projects, classifies and counts every sampled point of the worker's range
// and records its screen position, bucket and whether it is drawn.
template <ClassKind Kind, bool Contiguous>
void firstPass(PointProjector& p, const FrameView& v, Worker& wk) {
    const uint8_t* rgb = p.rgb.data();
    uint16_t* band = p.band.data();
    const size_t per = Kind == ClassKind::colour ? 4 : 1;
    const size_t laneSize = size_t(v.last + 1) * per;
    auto index = [&](int64_t s) { return Contiguous ? s : s * v.step; };
    Block b;
    int64_t sinceFlush = 0;
    for (int64_t s0 = wk.first; s0 < wk.last; s0 += kBlock) {
        const int n = int(std::min<int64_t>(kBlock, wk.last - s0));
        gatherBlock<Contiguous>(p.xyz.data(), s0, n, v.step, b);
        projectBlock(v, n, b);
        classifyBlock<Kind, Contiguous>(v, p, s0, n, b);
        for (int k = 0; k < n; ++k) band[index(s0 + k)] = b.drawn[k] ? uint16_t(b.bucket[k]) : kNotDrawn;
        // A point not drawn adds 0, so no branch decides whether to count it.
        for (int k = 0; k < n; ++k) {
            uint32_t* lane = wk.acc + size_t(k % kLanes) * laneSize;
            const uint32_t mask = uint32_t(b.drawn[k]);
            if constexpr (Kind == ClassKind::colour) {
                const uint8_t* c = rgb + 3 * index(s0 + k);
                uint32_t* at = lane + 4 * b.bucket[k];
                at[0] += c[0] & mask;
                at[1] += c[1] & mask;
                at[2] += c[2] & mask;
                at[3] += mask & 1u;
            } else {
                lane[b.bucket[k]] += mask & 1u;
            }
        }
        sinceFlush += n;
        if (sinceFlush + kBlock > kFlushEvery) {
            flushCounters<Kind>(wk, v.last + 1);
            sinceFlush = 0;
        }
    }
    flushCounters<Kind>(wk, v.last + 1);
}

template <ClassKind Kind>
void firstPassAny(PointProjector& p, const FrameView& v, Worker& wk) {
    if (v.step == 1) firstPass<Kind, true>(p, v, wk);
    else firstPass<Kind, false>(p, v, wk);
}

// Drawn points reach their bucket through a small staging run per bucket,
// written out kStage points at a time: scattering single points over up to
// 2048 places of the output would miss the caches on nearly every write.
// Within a run of one bucket the staging fill follows from the previous
// point's, held in a register; the fill in memory is read only where the
// bucket changes (elsewhere the read goes to the spare slot, which nothing
// writes), so neighbouring points do not wait on each other's stores. A point
// not drawn is staged where the next one will go and moves nothing on.
constexpr uint32_t kStage = 16;

template <bool Contiguous>
void secondPass(const PointProjector& p, const FrameView& v, const Worker& wk, int32_t nbUsed,
                float* stage, uint32_t* fill, float* outXY) {
    const uint16_t* band = p.band.data();
    int64_t* cursor = wk.cursor;
    const size_t spareSlot = size_t(nbUsed);
    std::fill(fill, fill + spareSlot + 1, 0u);
    size_t previous = spareSlot;
    uint32_t f = 0;
    Block blk;
    for (int64_t s0 = wk.first; s0 < wk.last; s0 += kBlock) {
        const int n = int(std::min<int64_t>(kBlock, wk.last - s0));
        gatherBlock<Contiguous>(p.xyz.data(), s0, n, v.step, blk);
        projectBlock(v, n, blk);
        for (int k = 0; k < n; ++k) {
            const uint16_t code = band[Contiguous ? s0 + k : (s0 + k) * v.step];
            const uint32_t drawn = code != kNotDrawn;
            // A point not drawn is staged in the spare slot's run, which never fills.
            const size_t b = drawn ? code : spareSlot;
            const bool same = b == previous;
            const uint32_t stored = fill[same ? spareSlot : b];
            f = same ? f : stored;
            float* run = stage + b * 2 * kStage;
            run[2 * f] = blk.sx[k];
            run[2 * f + 1] = blk.sy[k];
            f += drawn;
            if (f == kStage) {
                std::memcpy(outXY + 2 * cursor[b], run, sizeof(float) * 2 * kStage);
                cursor[b] += kStage;
                f = 0;
            }
            fill[b] = f;
            previous = b;
        }
    }
    for (size_t b = 0; b < spareSlot; ++b) {
        if (fill[b] == 0) continue;
        std::memcpy(outXY + 2 * cursor[b], stage + b * 2 * kStage, sizeof(float) * 2 * fill[b]);
        cursor[b] += fill[b];
    }
}

void runWorkers(int workers, int64_t sampled, const std::function<void(int)>& body) {
    if (workers == 1 || sampled < kInlineBelow) {
        for (int k = 0; k < workers; ++k) body(k);
        return;
    }
    parallelChunks(workers, workers, [&](int k, int64_t, int64_t) { body(k); });
}

}  // namespace

int64_t ProjectorStore::add(ProjectorRef p) {
    Table& t = table();
    std::lock_guard<std::mutex> g(t.lock);
    const int64_t h = t.next++;
    t.map.emplace(h, std::move(p));
    return h;
}

ProjectorRef ProjectorStore::get(int64_t handle) {
    Table& t = table();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.map.find(handle);
    return it == t.map.end() ? nullptr : it->second;
}

void ProjectorStore::remove(int64_t handle) {
    ProjectorRef dropped;  // released outside the lock
    Table& t = table();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.map.find(handle);
    if (it == t.map.end()) return;
    dropped = std::move(it->second);
    t.map.erase(it);
}

int64_t projectFrame(PointProjector& p, const FrameParams& f, float* outXY, int32_t* outCounts,
                     double* outSums, int workers) {
    if (p.n <= 0 || f.nb <= 0) return 0;
    const int64_t step = std::max<int64_t>(f.stride, 1);
    const int64_t sampled = p.n / step + (p.n % step != 0 ? 1 : 0);
    const float invSpan = std::fabs(f.zspan) < 1e-6f ? 1.0f : 1.0f / f.zspan;
    const int T = std::clamp(workers, 1, 16);
    const int32_t nbUsed = std::min(f.nb, kMaxBucket + 1);
    const bool colour = f.mode == 3;

    FrameView v;
    std::copy(f.vp, f.vp + 16, v.vp);
    v.w = f.w;
    v.h = f.h;
    v.q1 = f.q1;
    v.q2 = f.q2;
    v.q3 = f.q3;
    v.zmin = f.zmin;
    v.invSpan = invSpan;
    v.cull = f.splatCull;
    v.classes = f.classes;
    v.last = nbUsed - 1;
    v.constantClass = f.mode == 2 ? 13 : 0;  // intensity asked, none held
    v.step = step;
    ClassKind kind = ClassKind::constant;
    if (f.mode == 3) kind = ClassKind::colour;
    else if (f.mode == 1) kind = ClassKind::height;
    else if (f.mode == 2 && !p.inten.empty()) kind = ClassKind::intensity;

    const size_t slots = size_t(nbUsed);
    const size_t per = colour ? 4 : 1;  // counters per bucket
    std::vector<uint32_t> acc(size_t(T) * kLanes * slots * per, 0);
    std::vector<uint64_t> totals(size_t(T) * slots * per, 0);
    std::vector<int64_t> cursors(size_t(T) * slots, 0);
    std::vector<Worker> workerList(static_cast<size_t>(T));
    for (int k = 0; k < T; ++k) {
        Worker& wk = workerList[size_t(k)];
        wk.first = k * sampled / T;
        wk.last = (k + 1) * sampled / T;
        wk.acc = acc.data() + size_t(k) * kLanes * slots * per;
        wk.totals = totals.data() + size_t(k) * slots * per;
        wk.cursor = cursors.data() + size_t(k) * slots;
    }

    runWorkers(T, sampled, [&](int k) {
        Worker& wk = workerList[size_t(k)];
        switch (kind) {
        case ClassKind::colour: firstPassAny<ClassKind::colour>(p, v, wk); break;
        case ClassKind::height: firstPassAny<ClassKind::height>(p, v, wk); break;
        case ClassKind::intensity: firstPassAny<ClassKind::intensity>(p, v, wk); break;
        case ClassKind::constant: firstPassAny<ClassKind::constant>(p, v, wk); break;
        }
    });

    // Output positions: bucket by bucket, and within a bucket worker by worker,
    // so every bucket lists its points in increasing index whatever T is.
    int64_t total = 0;
    for (int32_t b = 0; b < nbUsed; ++b) {
        int64_t inBucket = 0;
        uint64_t r = 0, g = 0, bl = 0;
        for (int k = 0; k < T; ++k) {
            const size_t at = size_t(k) * slots + size_t(b);
            cursors[at] = total + inBucket;
            const uint64_t* t = totals.data() + at * per;
            if (colour) {
                r += t[0];
                g += t[1];
                bl += t[2];
                inBucket += int64_t(t[3]);
            } else {
                inBucket += int64_t(t[0]);
            }
        }
        total += inBucket;
        outCounts[b] = int32_t(inBucket);
        outSums[3 * b] = double(r);
        outSums[3 * b + 1] = double(g);
        outSums[3 * b + 2] = double(bl);
    }
    std::fill(outCounts + nbUsed, outCounts + f.nb, 0);
    std::fill(outSums + 3 * int64_t(nbUsed), outSums + 3 * int64_t(f.nb), 0.0);

    // Staging runs, kept with the projector from frame to frame.
    p.stage.resize(size_t(T) * (slots + 1) * 2 * kStage);
    p.stageFill.resize(size_t(T) * (slots + 1));
    runWorkers(T, sampled, [&](int k) {
        float* stage = p.stage.data() + size_t(k) * (slots + 1) * 2 * kStage;
        uint32_t* fill = p.stageFill.data() + size_t(k) * (slots + 1);
        if (step == 1) secondPass<true>(p, v, workerList[size_t(k)], nbUsed, stage, fill, outXY);
        else secondPass<false>(p, v, workerList[size_t(k)], nbUsed, stage, fill, outXY);
    });
    return total;
}

}  // namespace talvex
