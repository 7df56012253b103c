/*
 * Finds the storeys of a point cloud from how its heights pile up and has a plan built for each.
 * heightHistogram bins the heights, mainLevel takes two dense bins a storey apart as floor and
 * ceiling, and storeyBelow and storeyAbove look for one neighbour on either side, the first from
 * columns of the cloud, the second from the same histogram. buildAll drives this: planLevels
 * chooses the levels, optionally from a reference cloud, and levelSlice cuts out the points for
 * each. Levels are kept from bottom to top, which buildAll relies on to recognise the top one.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/plan/plan_level.h"
#include "engine/plan/storeys.h"

namespace talvex::Plan2D {

namespace {

constexpr float kBin = 0.05f;
constexpr float kSlabCell = 0.3f;
constexpr int64_t kMaxSlabCells = 1'999'999;
// 67 bins of 0.06 m span the 4 m between 0.5 and 4.5 m under the main floor, the band storeyBelow
// searches.
constexpr int kDepthBins = 67;
constexpr float kDepthBin = 0.06f;

bool finitePoint(const PointCloud& c, size_t i) {
    return std::isfinite(c.x[i]) && std::isfinite(c.y[i]) && std::isfinite(c.z[i]);
}

// The first bin with the largest count among those whose centre passes
// `take`; with `skipEmpty`, bins of 0 are never taken. -1 for none.
template <class Take>
int64_t firstDensest(const HeightHistogram& h, Take take, bool skipEmpty) {
    int64_t best = -1;
    for (size_t i = 0; i < h.counts.size(); ++i) {
        if (!take(h.centre(i)) || (skipEmpty && h.counts[i] == 0)) continue;
        if (best < 0 || h.counts[i] > h.counts[size_t(best)]) best = int64_t(i);
    }
    return best;
}

// The storey under the main floor f0 from the depth under the floor of the
// slab cells' lowest points.
std::optional<Level> storeyBelow(const PointCloud& cloud, float f0) {
    const auto box = finiteBounds(cloud);
    if (!box) return std::nullopt;
    const float minX = box->min[0], minY = box->min[1];
    const int64_t nx = cellsAlong(minX, box->max[0], kSlabCell), ny = cellsAlong(minY, box->max[1], kSlabCell);
    // cellsAlong answers 0 for an unusable extent, which is refused here too. The product is taken
    // in double so the cap is checked before anything is allocated.
    if (nx < 3 || ny < 3 || double(nx) * double(ny) > double(kMaxSlabCells)) return std::nullopt;

    struct Cell {
        bool floor = false;
        int32_t below = 0;
        float lowest = std::numeric_limits<float>::max();
    };
    std::vector<Cell> cells(size_t(nx * ny));
    for (size_t i = 0; i < cloud.z.size(); ++i) {
        if (!finitePoint(cloud, i)) continue;
        const float z = cloud.z[i];
        // With f0 = 3, heights from 2.7 to 3.3 count as floor and from -1.5 to 2.5 as under it.
        // The gap between the bands keeps the floor's own scatter out of the storey below.
        const bool onFloor = z > f0 - 0.3f && z < f0 + 0.3f, under = z > f0 - 4.5f && z < f0 - 0.5f;
        if (!onFloor && !under) continue;
        const int64_t cx = int64_t((cloud.x[i] - minX) / kSlabCell), cy = int64_t((cloud.y[i] - minY) / kSlabCell);
        if (cx < 0 || cx >= nx || cy < 0 || cy >= ny) continue;
        Cell& c = cells[size_t(cy * nx + cx)];
        if (onFloor) c.floor = true;
        if (under) {
            ++c.below;
            c.lowest = std::min(c.lowest, z);
        }
    }
    int64_t depth[kDepthBins] = {};
    int64_t m = 0;
    for (const Cell& c : cells) {
        // A column votes only where the main floor was seen over it and at least 8 points lie
        // below, so ground outside the building and stray points don't count.
        if (!c.floor || c.below < 8) continue;
        // With f0 = 3 and a lowest point at 0.2 this is 2.3 / 0.06, so bin 38; the bin's middle
        // later gives a floor at 2.5 - 38.5 * 0.06 = 0.19.
        const double k = std::trunc(double(((f0 - 0.5f) - c.lowest) / kDepthBin));
        if (!(k >= 0 && k <= kDepthBins - 1)) continue;
        ++depth[int(k)];
        ++m;
    }
    if (m < 50) return std::nullopt;
    int b = 0;
    for (int k = 1; k < kDepthBins; ++k)
        if (depth[k] > depth[b]) b = k;
    // The two rules meet without a jump: at m = 75 the integer division gives 5 as well.
    const bool peak = m <= 74 ? depth[b] >= 5 : depth[b] >= m / 15;
    if (!peak) return std::nullopt;
    const float fL = (f0 - 0.5f) - (float(b) + 0.5f) * kDepthBin;
    // Bins 0 to 21 have their middle less than 1.8 m down, too shallow for a storey, so a peak
    // there yields none.
    if (f0 - fL < 1.8f || f0 - fL > 4.5f) return std::nullopt;
    return Level{fL, f0};
}

// The storey over the main ceiling c0: a slab just above it, a ceiling 1.8 to
// 4.5 m over that slab, holding 6 % of the heights or more between them.
std::optional<Level> storeyAbove(const HeightHistogram& h, float c0) {
    // A slab bin must hold more than a thousandth of all heights. Integer division makes this 0
    // below 1000 heights, where a single height is enough.
    const int64_t t = h.heights / 1000;
    const int64_t u = firstDensest(h, [&](float c) { return c >= c0 - 0.1f && c <= c0 + 0.6f; }, true);
    if (u < 0 || h.counts[size_t(u)] <= t) return std::nullopt;
    const float fU = h.centre(size_t(u));
    // A floor stands out from the walls over it. Where the main storey's
    // ceiling was taken inside a pitched roof, the roof above it holds about
    // as many heights a bin: no storey stands on it.
    int64_t over = 0, overBins = 0;
    for (size_t i = 0; i < h.counts.size(); ++i) {
        const float c = h.centre(i);
        if (c >= fU + 0.5f && c <= fU + 1.0f) over += h.counts[i], ++overBins;
    }
    // If the bins 0.5 to 1 m higher average 120 heights, a slab bin of 300 passes; if they average
    // 160, it needs more than 320 and fails.
    if (overBins > 0 && double(h.counts[size_t(u)]) <= 2.0 * double(over) / double(overBins)) return std::nullopt;
    const int64_t v = firstDensest(h, [&](float c) { return c >= fU + 1.8f && c <= fU + 4.5f; }, true);
    if (v < 0 || h.counts[size_t(v)] <= t) return std::nullopt;
    const float cU = h.centre(size_t(v));
    int64_t sum = 0;
    for (size_t i = 0; i < h.counts.size(); ++i) {
        const float c = h.centre(i);
        if (c >= fU - 0.2f && c <= cU + 0.2f) sum += h.counts[i];
    }
    // The share is taken of every finite height in the cloud, not just of those over the main
    // ceiling.
    if (h.heights == 0 || double(sum) / double(h.heights) < 0.06) return std::nullopt;
    return Level{fU, cU};
}

Level mainLevel(const HeightHistogram& h) {
    // Empty bins are allowed so that there is always an answer, as heightHistogram makes at least
    // one bin.
    const int64_t f = firstDensest(h, [](float) { return true; }, false);
    const float e = h.centre(size_t(f));
    // The densest bin may be the floor or the ceiling, so the partner is sought both ways and the
    // two are ordered at the end. Densest at 2.6 with a partner at 0.1 gives floor 0.1, ceiling
    // 2.6.
    int64_t o = firstDensest(h, [&](float c) { return std::abs(c - e) >= 2.0f && std::abs(c - e) <= 4.5f; }, false);
    if (o < 0) o = firstDensest(h, [&](float c) { return std::abs(c - e) >= 1.5f; }, false);
    if (o < 0) return {e, e + 2.4f};
    const float oc = h.centre(size_t(o));
    return {std::min(e, oc), std::max(e, oc)};
}

}  // namespace

int64_t cellsAlong(float lo, float hi, float cell) {
    // Adding one gives the far end a cell of its own: 0 to 1 m in 0.3 m cells is 3.33, cut to 3,
    // so 4 cells.
    const double n = std::trunc(double((hi - lo) / cell)) + 1;
    if (!std::isfinite(n) || n < 1 || n > 1e12) return 0;
    return int64_t(n);
}

float HeightHistogram::centre(size_t i) const { return zMin + (float(i) + 0.5f) * kBin; }

HeightHistogram heightHistogram(const std::vector<float>& z, float zMin, float zMax) {
    HeightHistogram h;
    h.zMin = zMin;
    const double span = std::trunc(double((zMax - zMin) / kBin));
    // A range too long for the cap (or not a number) keeps the bins from zMin
    // up; heights past them are not counted.
    int64_t n = 0;
    // n is the index of the last bin, hence n + 1 counts; comparing in double first keeps a huge
    // span from overflowing the integer.
    if (span >= 1) n = span >= double(kMaxHeightBins - 1) ? kMaxHeightBins - 1 : int64_t(span);
    if (!std::isfinite(zMin)) n = 0;
    h.counts.assign(size_t(n + 1), 0);
    for (const float v : z) {
        if (!std::isfinite(v)) continue;
        // Counted before the range check, so the total also includes heights that fall in no bin.
        ++h.heights;
        if (!std::isfinite(zMin)) continue;
        const double q = std::trunc(double((v - zMin) / kBin));
        if (q >= 0 && q <= double(n)) ++h.counts[size_t(q)];
    }
    return h;
}

Level detectLevels(const std::vector<float>& z, float zMin, float zMax) {
    return mainLevel(heightHistogram(z, zMin, zMax));
}

std::vector<Level> detectAllLevels(const PointCloud& cloud, float zMin, float zMax) {
    // A point with any non-finite coordinate is no height either.
    bool clean = true;
    for (size_t i = 0; i < cloud.z.size() && clean; ++i) clean = finitePoint(cloud, i);
    std::vector<float> finiteZ;
    if (!clean)
        for (size_t i = 0; i < cloud.z.size(); ++i)
            if (finitePoint(cloud, i)) finiteZ.push_back(cloud.z[i]);
    const HeightHistogram h = heightHistogram(clean ? cloud.z : finiteZ, zMin, zMax);
    const Level main = mainLevel(h);
    std::vector<Level> out;
    // storeyBelow accepts no floor less than 1.8 m down, so its pass over the cloud is skipped
    // when the heights don't reach that far.
    if (main.floor - 1.8f > zMin)
        if (auto below = storeyBelow(cloud, main.floor)) out.push_back(*below);
    out.push_back(main);
    if (auto above = storeyAbove(h, main.ceil)) out.push_back(*above);
    return out;
}

std::optional<Bounds> finiteBounds(const PointCloud& cloud) {
    std::optional<Bounds> b;
    const size_t n = std::min({cloud.x.size(), cloud.y.size(), cloud.z.size()});
    for (size_t i = 0; i < n; ++i) {
        if (!finitePoint(cloud, i)) continue;
        const float p[3] = {cloud.x[i], cloud.y[i], cloud.z[i]};
        if (!b) b = Bounds{{p[0], p[1], p[2]}, {p[0], p[1], p[2]}};
        for (int k = 0; k < 3; ++k) {
            b->min[k] = std::min(b->min[k], p[k]);
            b->max[k] = std::max(b->max[k], p[k]);
        }
    }
    return b;
}

PointCloud levelSlice(const PointCloud& cloud, Level level) {
    PointCloud s;
    // The margin keeps the points of the floor and ceiling surfaces that scatter slightly past the
    // level.
    const float lo = level.floor - 0.1f, hi = level.ceil + 0.1f;
    const size_t n = std::min({cloud.x.size(), cloud.y.size(), cloud.z.size()});
    for (size_t i = 0; i < n; ++i) {
        const float z = cloud.z[i];
        if (!(z >= lo && z <= hi) || !finitePoint(cloud, i)) continue;
        s.x.push_back(cloud.x[i]);
        s.y.push_back(cloud.y[i]);
        s.z.push_back(z);
    }
    return s;
}

std::vector<Level> planLevels(const PointCloud& cloud, const PointCloud* reference) {
    const auto own = finiteBounds(cloud);
    if (!own) return {};
    const PointCloud& source = reference ? *reference : cloud;
    const auto src = reference ? finiteBounds(*reference) : own;
    if (!src) return {};
    std::vector<Level> levels;
    // A reference level is kept only if the cloud's own heights cover at least 0.8 m of it. A
    // cloud from 0 to 2.9 keeps a level 0 to 2.6 but drops one from 2.8 to 5.3.
    for (const Level& l : detectAllLevels(source, src->min[2], src->max[2]))
        if (std::min(own->max[2], l.ceil) - std::max(own->min[2], l.floor) >= 0.8f) levels.push_back(l);
    if (levels.empty()) levels = detectAllLevels(cloud, own->min[2], own->max[2]);
    return levels;
}

namespace {

bool allFinite(const PointCloud& c) {
    for (size_t i = 0; i < c.z.size(); ++i)
        if (!finitePoint(c, i)) return false;
    return true;
}

// The whole cloud as a plan's input, without its non-finite points.
PointCloud finitePart(const PointCloud& cloud) {
    // The slice's 0.1 m margin is lost in rounding at this magnitude, so the limits stay finite
    // and every finite height passes.
    return levelSlice(cloud, {-std::numeric_limits<float>::max(), std::numeric_limits<float>::max()});
}

}  // namespace

std::vector<Result> buildAll(const PointCloud& cloud, const PointCloud* levelsFrom) {
    if (cloud.count() <= 1000) return {};
    // Must come before allFinite, which indexes x and y by positions in z.
    if (cloud.y.size() != cloud.x.size() || cloud.z.size() != cloud.x.size()) return {};
    const auto own = finiteBounds(cloud);
    if (!own) return {};
    const bool clean = allFinite(cloud);
    std::optional<PointCloud> finite;
    // Copies the cloud only if it has non-finite points and a plan needs all of it. The reference
    // may point into `finite`, so that has to outlive its use.
    auto whole = [&]() -> const PointCloud& {
        if (clean) return cloud;
        if (!finite) finite = finitePart(cloud);
        return *finite;
    };
    std::vector<Result> out;
    const float lowest = own->min[2];
    // Heights spanning under 0.4 m can't show both a floor and a ceiling, so level detection is
    // skipped and a height of 2.5 m is assumed.
    if (own->max[2] - lowest < 0.4f) {
        if (auto r = build(whole(), lowest, lowest + 2.5f, true, true)) out.push_back(std::move(*r));
        return out;
    }
    const std::vector<Level> levels = planLevels(cloud, levelsFrom);
    for (size_t i = 0; i < levels.size(); ++i) {
        const bool top = i + 1 == levels.size();
        std::optional<Result> r;
        // A lone level found in the cloud itself takes all its points. With a reference the cloud
        // may reach beyond the level, so it is sliced even then.
        if (levels.size() == 1 && !levelsFrom) {
            r = build(whole(), levels[i].floor, levels[i].ceil, top, false);
        } else {
            // One slice at a time, dropped once its plan is built.
            const PointCloud slice = levelSlice(cloud, levels[i]);
            r = build(slice, levels[i].floor, levels[i].ceil, top, false);
        }
        if (r) out.push_back(std::move(*r));
    }
    return out;
}

std::string levelsJson(const std::vector<Result>& plans) {
    // No plans still give a valid document with an empty array.
    std::string s = "{\"levels\":[";
    for (size_t i = 0; i < plans.size(); ++i) {
        if (i) s += ',';
        s += json(plans[i]);
    }
    return s + "]}";
}

}  // namespace talvex::Plan2D
