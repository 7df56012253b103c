// Ground fill: synthetic floor points in the holes of the floor around the
// stations. Everything works on one horizontal grid; memory stays under 30
// bytes a cell at its peak because no step keeps a grid that later steps do
// not read: five float grids at most, one byte of flags, the summed-area table.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <random>

#include "engine/core/common/log.h"
#include "engine/core/common/numfmt.h"
#include "engine/core/filters/cloud_filters.h"
#include "engine/core/filters/ground_grid.h"

namespace talvex::CloudFilters {

namespace {

constexpr double kMaxCells = 60'000'000;

// Cell flags, one byte a cell.
enum : uint8_t { kInside = 1, kGround = 2, kShadow = 4, kHole = 8 };

// Float grids of one call, handed back when a step is done with them and
// reused by the next: fresh memory costs a page fault a page, and at tens of
// millions of cells that is a large share of the time.
class GridPool {
public:
    explicit GridPool(size_t cells) : cells_(cells) {}
    std::vector<float> take(float value) {
        std::vector<float> v;
        if (free_.empty()) {
            v.assign(cells_, value);
        } else {
            v = std::move(free_.back());
            free_.pop_back();
            std::fill(v.begin(), v.end(), value);
        }
        return v;
    }
    void give(std::vector<float>& v) {
        if (v.size() == cells_) free_.push_back(std::move(v));
        v = {};
    }

private:
    size_t cells_;
    std::vector<std::vector<float>> free_;
};

uint64_t splitMix(uint64_t& state) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Marks the cells of a disk of `f` cells around (row0, col0), row by row.
void markDisk(std::vector<uint8_t>& flags, const Grid& g, int64_t row0, int64_t col0, int64_t f,
              uint8_t bit) {
    for (int64_t j = -f; j <= f; ++j) {
        const int64_t row = row0 + j;
        if (row < 0 || row >= g.ny) continue;
        const int64_t h = int64_t(std::sqrt(double(f * f - j * j)));
        const int64_t c0 = std::max<int64_t>(col0 - h, 0), c1 = std::min<int64_t>(col0 + h, g.nx - 1);
        for (int64_t c = c0; c <= c1; ++c) flags[size_t(row * g.nx + c)] |= bit;
    }
}

// Summed-area table of the ground cells: entry (r, c) counts ground cells in
// rows below r and columns below c.
class GroundTable {
public:
    GroundTable(const std::vector<uint8_t>& flags, const Grid& g) : nx1_(g.nx + 1), g_(g) {
        table_.assign(size_t((g.ny + 1) * nx1_), 0);
        for (int64_t r = 0; r < g.ny; ++r) {
            int32_t rowSum = 0;
            for (int64_t c = 0; c < g.nx; ++c) {
                rowSum += (flags[size_t(r * g.nx + c)] & kGround) ? 1 : 0;
                table_[size_t((r + 1) * nx1_ + c + 1)] = table_[size_t(r * nx1_ + c + 1)] + rowSum;
            }
        }
    }
    // Ground cells in rows [r0, r1) and columns [c0, c1), clipped; -1 when the
    // clipped block is empty.
    int64_t count(int64_t r0, int64_t r1, int64_t c0, int64_t c1) const {
        r0 = std::max<int64_t>(r0, 0);
        c0 = std::max<int64_t>(c0, 0);
        r1 = std::min(r1, g_.ny);
        c1 = std::min(c1, g_.nx);
        if (r0 >= r1 || c0 >= c1) return -1;
        return int64_t(at(r1, c1)) - at(r0, c1) - at(r1, c0) + at(r0, c0);
    }

private:
    int32_t at(int64_t r, int64_t c) const { return table_[size_t(r * nx1_ + c)]; }
    int64_t nx1_;
    Grid g_;
    std::vector<int32_t> table_;
};

}  // namespace

FillRandom FillRandom::fromSystem() {
    std::random_device device;
    FillRandom r(0);
    for (uint64_t& word : r.s_) word = (uint64_t(device()) << 32) ^ uint64_t(device());
    if ((r.s_[0] | r.s_[1] | r.s_[2] | r.s_[3]) == 0) r.s_[0] = 1;
    return r;
}

FillRandom::FillRandom(uint64_t seed) {
    for (uint64_t& word : s_) word = splitMix(seed);
}

// xoshiro256**
uint64_t FillRandom::next() {
    auto rotl = [](uint64_t x, int k) { return (x << k) | (x >> (64 - k)); };
    const uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
}

float FillRandom::uniform() { return float(next() >> 40) * 0x1p-24f; }

float FillRandom::uniformClosed() { return float(next() % ((1u << 23) + 1)) * 0x1p-23f; }

float FillRandom::uniformPositive() { return float(1 + next() % (1u << 23)) * 0x1p-23f; }

int64_t fillGround(PointCloud& cloud, const std::vector<Centre>& centres, double radius,
                   double cell, double fillRadius) {
    FillRandom random = FillRandom::fromSystem();
    return fillGround(cloud, centres, radius, cell, fillRadius, random);
}

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// One fill: the grid over the stations' disks and the grids its steps hand
// on to the next, each given back to the pool once no later step reads it.
class GroundFill {
public:
    GroundFill(PointCloud& cloud, const std::vector<Centre>& centres, double radius, double cell, double fillRadius)
        : cloud_(cloud), centres_(centres), radius_(radius), cell_(cell), fillRadius_(fillRadius) {}

    int64_t run(FillRandom& random) {
        if (!placeGrid()) return 0;
        markStations();
        binPoints();
        lap("grille (" + formatInt(g_.nx) + "×" + formatInt(g_.ny) + ")");
        fitFloorSurface();
        lap("terrain");
        const int64_t groundCells = markGround();
        castShadows();
        lap("sol + ombre");
        const GroundTable table(flags_, g_);
        const int64_t R = int64_t(std::min(fillRadius_ / cell_, 1e9));
        const int64_t holes = markHoles(table, R);
        lap("trous (" + formatInt(holes) + ")");
        if (holes == 0) return 0;
        const float sigma = floorNoise();
        smoothFloor();
        lap("lissage z/intensité + bruit");
        const int64_t added = addPoints(table, R, holes, sigma, random);
        lap("ajout des points");
        elog("sol : " + formatInt(added) + " points ajoutés autour de " + formatInt(int64_t(centres_.size())) +
             " station(s) (rayon " + formatInt(int64_t(radius_)) + " m, pas " + formatInt(int64_t(cell_ * 100)) +
             " cm, " + formatInt(groundCells) + " cellules sol, densité calée, bruit z " +
             formatFixed(double(sigma) * 1000, 1) + " mm) en " + formatFixed(seconds(start_), 1) + " s");
        return added;
    }

private:
    using Clock = std::chrono::steady_clock;
    static double seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }
    void lap(const std::string& label) {
        elog("sol :   " + label + " — " + formatFixed(seconds(lapStart_), 1) + " s");
        lapStart_ = Clock::now();
    }

    // Grid extent; an extent needing too many cells is refused before anything
    // is allocated.
    bool placeGrid() {
        const double radius = radius_;
        double maxX = centres_[0].x + radius, maxY = centres_[0].y + radius;
        minX_ = centres_[0].x - radius, minY_ = centres_[0].y - radius;
        for (const Centre& c : centres_) {
            minX_ = std::min(minX_, c.x - radius);
            minY_ = std::min(minY_, c.y - radius);
            maxX = std::max(maxX, c.x + radius);
            maxY = std::max(maxY, c.y + radius);
        }
        const double spanX = (maxX - minX_) / cell_, spanY = (maxY - minY_) / cell_;
        if (!(spanX < kMaxCells) || !(spanY < kMaxCells)) return false;
        g_ = Grid{int64_t(spanX) + 2, int64_t(spanY) + 2};
        if (g_.nx < 11 || g_.ny < 11 || double(g_.nx) * double(g_.ny) >= kMaxCells) return false;
        cells_ = size_t(g_.size());
        pool_.emplace(cells_);
        return true;
    }

    void markStations() {
        flags_.assign(cells_, 0);
        const int64_t f = int64_t(radius_ / cell_);
        for (const Centre& c : centres_)
            markDisk(flags_, g_, int64_t((c.y - minY_) / cell_), int64_t((c.x - minX_) / cell_), f, kInside);
    }

    // The inside cell of a point, or -1.
    int64_t cellOf(size_t i) const {
        const double u = (double(cloud_.x[i]) - minX_) / cell_, v = (double(cloud_.y[i]) - minY_) / cell_;
        if (!(u >= 0 && v >= 0 && u < double(g_.nx) && v < double(g_.ny))) return -1;
        if (!std::isfinite(cloud_.z[i])) return -1;
        const int64_t k = int64_t(v) * g_.nx + int64_t(u);
        return (flags_[size_t(k)] & kInside) ? k : -1;
    }

    // Each inside cell's lowest and highest point and mean intensity.
    void binPoints() {
        withIntensity_ = cloud_.hasIntensity();
        lowest_ = pool_->take(kInf), highest_ = pool_->take(-kInf);
        std::vector<float> intensityCount;
        if (withIntensity_) {
            meanIntensity_ = pool_->take(0.0f);
            intensityCount = pool_->take(0.0f);
        }
        const size_t n = size_t(cloud_.count());
        for (size_t i = 0; i < n; ++i) {
            const int64_t k = cellOf(i);
            if (k < 0) continue;
            const float z = cloud_.z[i];
            lowest_[size_t(k)] = std::min(lowest_[size_t(k)], z);
            highest_[size_t(k)] = std::max(highest_[size_t(k)], z);
            if (withIntensity_) {
                meanIntensity_[size_t(k)] += float(cloud_.intensity[i]);
                intensityCount[size_t(k)] += 1;
            }
        }
        if (withIntensity_) {
            for (size_t k = 0; k < cells_; ++k)
                meanIntensity_[k] = intensityCount[k] != 0 ? meanIntensity_[k] / intensityCount[k] : 0.0f;
            pool_->give(intensityCount);
        }
    }

    // Ground surface: a grey-scale opening of the lowest heights removes what
    // stands on the floor; a normalised blur then fills it smoothly.
    void fitFloorSurface() {
        const int64_t w = int64_t(2 / cell_) | 1;
        surface_ = pool_->take(0.0f);
        for (size_t k = 0; k < cells_; ++k) surface_[k] = std::isfinite(lowest_[k]) ? lowest_[k] : 1e6f;
        runMin(surface_, g_, w, 1.0f);
        for (float& v : surface_)
            if (v >= 500000.0f) v = -1e6f;
        runMin(surface_, g_, w, -1.0f);
        std::vector<float> weight = pool_->take(0.0f);
        for (size_t k = 0; k < cells_; ++k) {
            const bool valid = std::fabs(surface_[k]) < 500000.0f;
            weight[k] = valid ? 1.0f : 0.0f;
            if (!valid) surface_[k] = 0;
        }
        const int64_t a = w >= 9 ? w / 3 : 3;
        boxBlur(surface_, g_, a);
        boxBlur(weight, g_, a);
        for (size_t k = 0; k < cells_; ++k)
            surface_[k] = weight[k] > 0.001f ? surface_[k] / weight[k] : std::numeric_limits<float>::quiet_NaN();
        pool_->give(weight);
    }

    // Flat cells on the surface are ground; returns how many.
    int64_t markGround() {
        int64_t groundCells = 0;
        for (size_t k = 0; k < cells_; ++k) {
            if ((flags_[k] & kInside) && std::isfinite(lowest_[k]) && std::isfinite(surface_[k]) &&
                std::fabs(lowest_[k] - surface_[k]) < 0.1f && highest_[k] - lowest_[k] < 0.3f) {
                flags_[k] |= kGround;
                ++groundCells;
            }
        }
        pool_->give(highest_);
        return groundCells;
    }

    // Obstacles: cells holding two or more points standing 0.3 m to 2.5 m over
    // the ground cast a shadow of 0.3 m where nothing is filled.
    void castShadows() {
        std::vector<uint16_t> tall(cells_, 0);
        const size_t n = size_t(cloud_.count());
        for (size_t i = 0; i < n; ++i) {
            const int64_t k = cellOf(i);
            if (k < 0 || !std::isfinite(surface_[size_t(k)])) continue;
            const float d = cloud_.z[i] - surface_[size_t(k)];
            if (d > 0.3f && d < 2.5f && tall[size_t(k)] < 65535) ++tall[size_t(k)];
        }
        pool_->give(surface_);
        const int64_t t = int64_t(0.3 / cell_);
        for (int64_t r = 0; r < g_.ny; ++r)
            for (int64_t c = 0; c < g_.nx; ++c)
                if (tall[size_t(r * g_.nx + c)] >= 2) markDisk(flags_, g_, r, c, t, kShadow);
    }

    // Empty inside cells out of shadow with enough ground in three of their
    // four quadrants of R cells are holes; returns how many.
    int64_t markHoles(const GroundTable& table, int64_t R) {
        const double gMin = std::max(0.02 * double(R) * double(R), 1.0);
        const int64_t minGround = int64_t(std::min(gMin, double(INT32_MAX)));
        int64_t holes = 0;
        for (int64_t K = 0; K < g_.ny; ++K)
            for (int64_t k = 0; k < g_.nx; ++k) {
                const size_t idx = size_t(K * g_.nx + k);
                if (!(flags_[idx] & kInside) || (flags_[idx] & kShadow) || lowest_[idx] != kInf) continue;
                const int quadrants = (table.count(K - R, K, k - R, k) >= minGround) +
                                      (table.count(K - R, K, k, k + R) >= minGround) +
                                      (table.count(K, K + R, k - R, k) >= minGround) +
                                      (table.count(K, K + R, k, k + R) >= minGround);
                if (quadrants >= 3) {
                    flags_[idx] |= kHole;
                    ++holes;
                }
            }
        return holes;
    }

    // Height noise of the floor: residuals against a blur the size of the
    // obstacle shadow.
    float floorNoise() {
        const int64_t t = int64_t(0.3 / cell_);
        float sigma = 0.008f;
        std::vector<float> h2 = pool_->take(0.0f), w2 = pool_->take(0.0f);
        for (size_t k = 0; k < cells_; ++k) {
            const bool ground = flags_[k] & kGround;
            h2[k] = ground ? lowest_[k] : 0.0f;
            w2[k] = ground ? 1.0f : 0.0f;
        }
        boxBlur(h2, g_, t | 1);
        boxBlur(w2, g_, t | 1);
        std::vector<float> residuals;
        for (size_t k = 0; k < cells_; ++k)
            if ((flags_[k] & kGround) && w2[k] > 1.5f) residuals.push_back(std::fabs(lowest_[k] - h2[k] / w2[k]));
        pool_->give(h2);
        pool_->give(w2);
        if (residuals.size() >= 101) {
            const auto mid = residuals.begin() + ptrdiff_t(residuals.size() / 2);
            std::nth_element(residuals.begin(), mid, residuals.end());
            const float robust = *mid * 1.4826f;
            sigma = robust >= 0.02f ? 0.02f : std::max(robust, 0.003f);
        }
        return sigma;
    }

    // Smoothed floor height H / W and intensity I / W.
    void smoothFloor() {
        const int64_t b = int64_t(0.9 / cell_) | 1;
        H_ = pool_->take(0.0f), W_ = pool_->take(0.0f);
        for (size_t k = 0; k < cells_; ++k) {
            const bool ground = flags_[k] & kGround;
            H_[k] = ground ? lowest_[k] : 0.0f;
            W_[k] = ground ? 1.0f : 0.0f;
        }
        pool_->give(lowest_);
        boxBlur(H_, g_, b);
        boxBlur(W_, g_, b);
        if (withIntensity_) {
            std::vector<float>& I = meanIntensity_;
            for (size_t k = 0; k < cells_; ++k)
                if (!(flags_[k] & kGround)) I[k] = 0;
            boxBlur(I, g_, b);
        }
    }

    // Points drawn in the holes at the density of the ground around them.
    int64_t addPoints(const GroundTable& table, int64_t R, int64_t holes, float sigma, FillRandom& random) {
        PointCloud& cloud = cloud_;
        const std::vector<float>& I = meanIntensity_;
        const bool withColor = cloud.hasColor(), withNormals = cloud.hasNormals(), withTime = cloud.hasTime();
        const size_t room = size_t(cloud.count() + holes);
        cloud.x.reserve(room);
        cloud.y.reserve(room);
        cloud.z.reserve(room);
        if (withIntensity_) cloud.intensity.reserve(room);
        if (withColor) {
            cloud.red.reserve(room);
            cloud.green.reserve(room);
            cloud.blue.reserve(room);
        }
        if (withNormals) cloud.normals.reserve(3 * room);
        if (withTime) cloud.time.reserve(room);

        const float window = float((2 * R + 1) * (2 * R + 1));
        const float fcell = float(cell_);
        int64_t added = 0;
        for (int64_t K = 0; K < g_.ny; ++K)
            for (int64_t k = 0; k < g_.nx; ++k) {
                const size_t idx = size_t(K * g_.nx + k);
                if (!(flags_[idx] & kHole) || W_[idx] < 0.001f) continue;
                const int64_t around = table.count(K - R, K + R + 1, k - R, k + R + 1);
                float p = float(std::max<int64_t>(around, 0)) / window * 1.2f;
                p = p >= 0.05f ? std::min(p, 1.0f) : 0.05f;
                if (random.uniform() > p) continue;
                const float ex = random.uniform(), ey = random.uniform();
                const float x = float((double(k) + 0.5) * cell_ + minX_) + (ex - 0.5f) * fcell;
                const float y = float((double(K) + 0.5) * cell_ + minY_) + (ey - 0.5f) * fcell;
                const float u1 = random.uniformPositive(), u2 = random.uniformClosed();
                const float z =
                    H_[idx] / W_[idx] + sigma * std::sqrt(-2.0f * std::log(u1)) * std::cos(6.283185f * u2);
                cloud.x.push_back(x);
                cloud.y.push_back(y);
                cloud.z.push_back(z);
                if (withIntensity_) cloud.intensity.push_back(uint8_t(std::clamp(I[idx] / W_[idx], 0.0f, 255.0f)));
                if (withColor) {
                    cloud.red.push_back(0);
                    cloud.green.push_back(0);
                    cloud.blue.push_back(0);
                }
                if (withNormals) cloud.normals.insert(cloud.normals.end(), {0.0f, 0.0f, 1.0f});
                if (withTime) cloud.time.push_back(-1.0f);
                ++added;
            }
        return added;
    }

    PointCloud& cloud_;
    const std::vector<Centre>& centres_;
    const double radius_, cell_, fillRadius_;
    const Clock::time_point start_ = Clock::now();
    Clock::time_point lapStart_ = start_;

    double minX_ = 0, minY_ = 0;
    Grid g_;
    size_t cells_ = 0;
    std::optional<GridPool> pool_;
    std::vector<uint8_t> flags_;
    bool withIntensity_ = false;
    std::vector<float> lowest_, highest_, meanIntensity_, surface_, H_, W_;
};

}  // namespace

int64_t fillGround(PointCloud& cloud, const std::vector<Centre>& centres, double radius,
                   double cell, double fillRadius, FillRandom& random) {
    if (cloud.count() < 1001 || centres.empty()) return 0;
    if (!(cell > 0) || !std::isfinite(cell) || !(radius >= 0) || !std::isfinite(radius) ||
        !(fillRadius >= 0) || !std::isfinite(fillRadius))
        return 0;
    for (const Centre& c : centres)
        if (!std::isfinite(c.x) || !std::isfinite(c.y)) return 0;
    return GroundFill(cloud, centres, radius, cell, fillRadius).run(random);
}

}  // namespace talvex::CloudFilters
