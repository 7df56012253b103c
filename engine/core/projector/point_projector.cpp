#include "engine/core/projector/point_projector.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <mutex>

#include "engine/core/common/parallel.h"
#include "engine/core/projector/screen_projection.h"

namespace talvex {

PointProjector::PointProjector(const float* xyz_, const uint8_t* rgb_, int64_t n_)
    : n(n_),
      xyz(xyz_, xyz_ + 3 * n_),
      rgb(rgb_, rgb_ + 3 * n_),
      px(size_t(n_)),
      py(size_t(n_)),
      band(size_t(n_)),
      vis(size_t(n_)) {}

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

struct Worker {
    int64_t first = 0, last = 0;  // sampled indices
    int64_t* counts = nullptr;    // nbUsed
    uint64_t* sums = nullptr;     // 3·nbUsed, colour mode only
};

template <ClassKind Kind>
void firstPass(PointProjector& p, const FrameParams& f, int32_t constantClass, float invSpan,
               int64_t step, int32_t nbUsed, Worker& wk) {
    const float* xyz = p.xyz.data();
    const uint8_t* rgb = p.rgb.data();
    const uint8_t* inten = p.inten.empty() ? nullptr : p.inten.data();
    const uint8_t* alive = p.alive.empty() ? nullptr : p.alive.data();
    const float* opacity = (f.splatCull > 0 && !p.opacity.empty()) ? p.opacity.data() : nullptr;
    float* px = p.px.data();
    float* py = p.py.data();
    uint16_t* band = p.band.data();
    uint8_t* vis = p.vis.data();
    const float left = -kMargin, right = f.w + kMargin, top = -kMargin, bottom = f.h + kMargin;
    const int32_t last = nbUsed - 1;

    for (int64_t s = wk.first; s < wk.last; ++s) {
        const int64_t i = s * step;
        if ((alive && alive[i] == 0) || (opacity && f.splatCull > opacity[i])) {
            vis[i] = 0;
            continue;
        }
        const ScreenPoint sp = projectToScreen(f.vp, f.w, f.h, xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2]);
        // Written as "inside" so that a NaN position is never drawn.
        if (!sp.inFront || !(sp.sx >= left && sp.sx <= right && sp.sy >= top && sp.sy <= bottom)) {
            vis[i] = 0;
            continue;
        }
        int32_t c;
        if constexpr (Kind == ClassKind::colour) {
            c = (rgb[3 * i] >> 5) * 64 + (rgb[3 * i + 1] >> 5) * 8 + (rgb[3 * i + 2] >> 5);
        } else if constexpr (Kind == ClassKind::intensity) {
            c = int32_t((uint32_t(inten[i]) * 222075u) >> 21);
        } else if constexpr (Kind == ClassKind::height) {
            const float t = (xyz[3 * i + 2] - f.zmin) * invSpan * 27.0f;
            // Truncation toward zero, then 0 below and 27 above 26; a height
            // that is not a number falls in class 0.
            c = t >= 27.0f ? 27 : (t > 0.0f ? int32_t(t) : 0);
        } else {
            c = constantClass;
        }
        int32_t bucket = c;
        if (f.classes) {
            const float d = sp.w;
            const int32_t b = d < f.q1 ? 0 : d < f.q2 ? 1 : d < f.q3 ? 2 : 3;
            bucket = c * 4 + b;
        }
        if (bucket > last) bucket = last;
        px[i] = sp.sx;
        py[i] = sp.sy;
        band[i] = uint16_t(bucket);
        vis[i] = 1;
        ++wk.counts[bucket];
        if constexpr (Kind == ClassKind::colour) {
            wk.sums[3 * bucket] += rgb[3 * i];
            wk.sums[3 * bucket + 1] += rgb[3 * i + 1];
            wk.sums[3 * bucket + 2] += rgb[3 * i + 2];
        }
    }
}

void secondPass(const PointProjector& p, int64_t step, const Worker& wk, int64_t* cursor,
                float* outXY) {
    const float* px = p.px.data();
    const float* py = p.py.data();
    const uint16_t* band = p.band.data();
    const uint8_t* vis = p.vis.data();
    for (int64_t s = wk.first; s < wk.last; ++s) {
        const int64_t i = s * step;
        if (!vis[i]) continue;
        const int64_t j = cursor[band[i]]++;
        outXY[2 * j] = px[i];
        outXY[2 * j + 1] = py[i];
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

    ClassKind kind = ClassKind::constant;
    int32_t constantClass = 0;
    if (f.mode == 3) kind = ClassKind::colour;
    else if (f.mode == 1) kind = ClassKind::height;
    else if (f.mode == 2 && !p.inten.empty()) kind = ClassKind::intensity;
    else if (f.mode == 2) constantClass = 13;

    std::vector<int64_t> counts(size_t(T) * size_t(nbUsed), 0);
    std::vector<uint64_t> sums(colour ? size_t(T) * 3 * size_t(nbUsed) : 0, 0);
    std::vector<Worker> workerList(static_cast<size_t>(T));
    for (int k = 0; k < T; ++k) {
        Worker& wk = workerList[size_t(k)];
        wk.first = k * sampled / T;
        wk.last = (k + 1) * sampled / T;
        wk.counts = counts.data() + size_t(k) * size_t(nbUsed);
        if (colour) wk.sums = sums.data() + size_t(k) * 3 * size_t(nbUsed);
    }

    runWorkers(T, sampled, [&](int k) {
        Worker& wk = workerList[size_t(k)];
        switch (kind) {
        case ClassKind::colour: firstPass<ClassKind::colour>(p, f, 0, invSpan, step, nbUsed, wk); break;
        case ClassKind::height: firstPass<ClassKind::height>(p, f, 0, invSpan, step, nbUsed, wk); break;
        case ClassKind::intensity:
            firstPass<ClassKind::intensity>(p, f, 0, invSpan, step, nbUsed, wk);
            break;
        case ClassKind::constant:
            firstPass<ClassKind::constant>(p, f, constantClass, invSpan, step, nbUsed, wk);
            break;
        }
    });

    // Output positions: bucket by bucket, and within a bucket worker by worker,
    // so every bucket lists its points in increasing index whatever T is.
    std::vector<int64_t> cursors(size_t(T) * size_t(nbUsed));
    int64_t total = 0;
    for (int32_t b = 0; b < nbUsed; ++b) {
        int64_t inBucket = 0;
        uint64_t r = 0, g = 0, bl = 0;
        for (int k = 0; k < T; ++k) {
            const size_t at = size_t(k) * size_t(nbUsed) + size_t(b);
            cursors[at] = total + inBucket;
            inBucket += counts[at];
            if (colour) {
                r += sums[3 * at];
                g += sums[3 * at + 1];
                bl += sums[3 * at + 2];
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

    runWorkers(T, sampled, [&](int k) {
        secondPass(p, step, workerList[size_t(k)], cursors.data() + size_t(k) * size_t(nbUsed), outXY);
    });
    return total;
}

}  // namespace talvex
