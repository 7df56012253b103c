/*
 * Separates the samples that lie inside the building from those seen through windows and doors.
 * The split first checks that the scan looks like an indoor one, then builds a horizontal grid of
 * interior cells from all stations together, and finally tests each sample against its own
 * station's distance and that shared grid. Cells are 25 cm squares packed into one integer key,
 * and the same key function serves for filling the grid and for looking it up. No state is kept
 * between calls.
 */
#include "engine/stations/stations_outside.h"

#include <algorithm>
#include <cmath>

#include "engine/core/common/log.h"
#include "engine/core/common/numfmt.h"
#include "engine/core/common/parallel.h"

namespace talvex::StOutside {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kSectors = 720;
constexpr int64_t kRow = 4000000;  // key step of one cell in x

}  // namespace

int64_t cellKey(double x, double y) {
    // Kept inside the key's range (±250 km about the origin, far beyond any
    // scan) so that no position, even a non-finite one, overflows it.
    auto cell = [](double v) {
        const double f = std::floor(4 * v);
        // NaN is handled apart because clamp would let it through, and converting it to an integer
        // is undefined. Infinities end up at the limits.
        return std::isnan(f) ? int64_t(0) : int64_t(std::clamp(f, -1000000.0, 2999999.0));
    };
    const int64_t cx = cell(x), cy = cell(y);
    // Both shifted indices lie in 0 to 3,999,999, below kRow, so y never carries into x. For (1.0,
    // -0.3) the cells are 4 and -2, and the key is 1000004 * 4000000 + 999998.
    return (cx + 1000000) * kRow + (cy + 1000000);
}

bool indoor(const std::vector<StCloud>& clouds) {
    std::vector<double> distances;
    for (const StCloud& c : clouds) {
        const size_t n = c.samples.size();
        // Thins large clouds to between 2000 and 3999 distances per station, so no station
        // dominates by its size: 5000 samples give a step of 2 and 2500 distances.
        const size_t k = n < 2000 ? 1 : n / 2000;
        for (size_t i = 0; i < n; i += k) distances.push_back(norm(c.samples[i].p - c.center));
    }
    if (distances.size() <= 100) return false;
    const size_t at = distances.size() * 85 / 100;
    std::nth_element(distances.begin(), distances.begin() + std::ptrdiff_t(at), distances.end());
    // Indoor means that about 85 % of the sampled distances are under 9 m.
    return distances[at] < 9;
}

std::unordered_set<int64_t> interiorCells(const std::vector<StCloud>& clouds, double near) {
    // Each station's cells on its own (a set does not depend on the order of
    // its inserts), then their union.
    std::vector<std::unordered_set<int64_t>> own(clouds.size());
    // Each chunk writes only to its own stations' sets, so no lock is needed.
    parallelChunks(int64_t(clouds.size()), std::max(1, std::min<int>(int(clouds.size()), filterChunkCount())),
                   [&](int, int64_t b, int64_t e) {
                       std::vector<double> sector(kSectors);
                       for (int64_t i = b; i < e; ++i) {
                           const StCloud& c = clouds[size_t(i)];
                           std::unordered_set<int64_t>& cells = own[size_t(i)];
                           std::fill(sector.begin(), sector.end(), near);
                           for (const StSample& s : c.samples) {
                               const double dx = s.p.x - c.center.x, dy = s.p.y - c.center.y, dz = s.p.z - c.center.z;
                               const double g = std::hypot(dx, dy);
                               // The negated comparisons also reject NaN.
                               if (!(g > 0.3) || !(std::abs(dz) < 2) || !std::isfinite(g)) continue;
                               // An angle of exactly π gives index 720, which the modulo wraps to
                               // sector 0.
                               const int at = int(int64_t((std::atan2(dy, dx) + kPi) / (2 * kPi) * kSectors) % kSectors);
                               sector[size_t(at)] = std::min(sector[size_t(at)], g);
                               if (g <= near) cells.insert(cellKey(s.p.x, s.p.y));
                           }
                           // A ray from the centre to the nearest wall of each sector (or to
                           // `near` where the sector is open).
                           for (int k = 0; k < kSectors; ++k) {
                               const double a = double(k) / kSectors * 2 * kPi - kPi, r = sector[size_t(k)];
                               const double ca = std::cos(a), sa = std::sin(a);
                               for (int64_t step = 0;; ++step) {
                                   // The step is shorter than a cell's 25 cm side; a corner the
                                   // ray clips between two steps is covered by the growth below.
                                   const double h = double(step) * 0.175;
                                   if (!(h <= r)) break;
                                   cells.insert(cellKey(c.center.x + h * ca, c.center.y + h * sa));
                               }
                           }
                       }
                   });
    std::unordered_set<int64_t> cells;
    for (const auto& o : own) cells.insert(o.begin(), o.end());
    // Grown once, from the set as the last station left it.
    const std::vector<int64_t> core(cells.begin(), cells.end());
    // Walks a copy, because inserting into the set may invalidate its iterators and newly added
    // cells would grow in turn.
    for (int64_t key : core)
        for (int64_t dx : {-kRow, int64_t(0), kRow})
            for (int64_t dy = -1; dy <= 1; ++dy) cells.insert(key + dx + dy);
    return cells;
}

std::optional<StPipeline::OutsideSplit> split(const std::vector<StCloud>& clouds, double near) {
    if (!indoor(clouds)) {
        elog("stations : filtre des ouvertures non appliqué (scan d'extérieur)");
        return std::nullopt;
    }
    const std::unordered_set<int64_t> cells = interiorCells(clouds, near);
    StPipeline::OutsideSplit out;
    out.inside.resize(clouds.size());
    size_t total = 0;
    // Bytes rather than vector<bool>, whose packed bits could not be written from several threads.
    std::vector<uint8_t> in;
    for (size_t i = 0; i < clouds.size(); ++i) {
        const StCloud& c = clouds[i];
        total += c.samples.size();
        in.assign(c.samples.size(), 0);
        parallelFor(int64_t(c.samples.size()), [&](int64_t b, int64_t e) {
            for (int64_t k = b; k < e; ++k) {
                const Vec3& p = c.samples[size_t(k)].p;
                // The distance is three-dimensional and to the sample's own station, while the
                // cells come from every station and ignore height.
                in[size_t(k)] = norm(p - c.center) <= near || cells.count(cellKey(p.x, p.y));
            }
        });
        for (size_t k = 0; k < c.samples.size(); ++k) (in[k] ? out.inside[i] : out.outside).push_back(c.samples[k]);
    }
    const double share = double(out.outside.size()) / double(std::max<size_t>(total, 1));
    elog("stations : filtre des ouvertures — " + formatInt((long long)out.outside.size()) +
         " points hors du bâtiment (" + formatFixed(100 * share, 1) + " % du nuage)");
    // Too few samples to be worth separating: 4,000 of 1,000,000 is 0.4 %, so the caller gets no
    // split.
    if (share < 0.005) return std::nullopt;
    if (share > 0.6) {
        elog("stations : filtre des ouvertures abandonné — il retirerait plus de 60 % du nuage");
        return std::nullopt;
    }
    return out;
}

}  // namespace talvex::StOutside
