/*
 * Takes out points that are probably reflections, by asking other stations whether they see a
 * surface where a sample lies or look past it. One range image per cloud is built first; run then
 * puts each sample of a trusted cloud to its neighbours' images through ask. A single confirmation
 * keeps the sample, and removal needs two neighbours that look past it from directions more than
 * 15° apart. The clouds are changed in place, while the images go on describing the samples as
 * they arrived.
 */
#include "engine/stations/stations_reflection.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/core/common/numfmt.h"
#include "engine/core/common/parallel.h"

namespace talvex::StReflection {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kCos15 = 0.9659258262890683;
constexpr float kInf = std::numeric_limits<float>::infinity();

struct Witness {
    enum class Say { nothing, confirmed, through };
    Say say = Say::nothing;
    Vec3 direction;
};

// What one neighbour's image says about a sample at p.
Witness ask(const Depth& image, const Vec3& p) {
    const Vec3 d = p - image.center;
    const double W = norm(d);
    // Closer than 0.5 m a neighbour gives no opinion, neither for nor against.
    if (W < 0.5) return {};
    const int64_t row = image.row(d, W), col = image.column(d);
    int n = 0;
    double mn = std::numeric_limits<double>::infinity(), mx = 0;
    for (int64_t r = row - 1; r <= row + 1; ++r) {
        // Rows stop at the poles, whereas columns wrap round the full circle: from column 0, dc =
        // -1 lands on width - 1.
        if (r < 0 || r >= image.height) continue;
        for (int64_t dc = -1; dc <= 1; ++dc) {
            const int64_t c = ((col + dc) % image.width + image.width) % image.width;
            const size_t i = size_t(r * image.width + c);
            const float range = image.range[i];
            if (image.counts[i] == 0 || !std::isfinite(range)) continue;
            ++n;
            mn = std::min(mn, double(range));
            mx = std::max(mx, double(range));
        }
    }
    // Five of the nine cells must hold a range. At the top or bottom row only six exist, so one
    // gap at most is allowed there.
    if (n < 5) return {};
    // A block that spreads is no smooth surface to judge by.
    if (mx - mn >= std::max(0.25, 0.03 * mn)) return {};
    // Compares the block's nearest range with the distance to the sample. With W = 20 m, a surface
    // less than 0.15 m off confirms it, and one beyond 20.8 m means the view goes past it. A
    // surface well in front merely hides the sample and tells nothing.
    const double delta = mn - W;
    if (std::abs(delta) < 0.15) return {Witness::Say::confirmed, {}};
    if (delta > std::max(0.4, 0.04 * W)) return {Witness::Say::through, d / W};
    return {};
}

}  // namespace

Depth::Depth(const StCloud& cloud)
    : range(size_t(width * height), kInf), counts(size_t(width * height), 0), center(cloud.center) {
    for (const StSample& s : cloud.samples) {
        const Vec3 d = s.p - center;
        const double r = norm(d);
        // The negated test also drops NaN ranges, which would otherwise reach the cell index.
        if (!(r >= 0.3)) continue;
        const size_t i = size_t(bin(d, r));
        range[i] = std::min(range[i], float(r));
        // Stops at 65535: wrapping to 0 would make ask take a full cell for an empty one.
        if (counts[i] != 65535) ++counts[i];
    }
}

int64_t Depth::column(const Vec3& d) const {
    // atan2 may return exactly π, which scales to width; the clamp puts it in the last column.
    const double c = std::trunc(double(width) * (std::atan2(d.y, d.x) + kPi) / (2 * kPi));
    return int64_t(std::clamp(c, 0.0, double(width - 1)));
}

int64_t Depth::row(const Vec3& d, double r) const {
    const double e = std::clamp(d.z / r, -1.0, 1.0);
    const double v = std::trunc(double(height) * (std::asin(e) + kPi / 2) / kPi);
    return int64_t(std::clamp(v, 0.0, double(height - 1)));
}

int64_t Depth::bin(const Vec3& d, double r) const { return row(d, r) * width + column(d); }

Result run(std::vector<StCloud>& clouds, const std::function<void(double)>& progress) {
    Result result;
    if (clouds.empty()) return result;
    // Images from the samples as they came in: points removed from one station
    // still count as seen when the next is judged.
    std::vector<Depth> images(clouds.size());
    parallelChunks(int64_t(clouds.size()), std::min<int>(int(clouds.size()), filterChunkCount()),
                   [&](int, int64_t b, int64_t e) {
                       for (int64_t i = b; i < e; ++i) images[size_t(i)] = Depth(clouds[size_t(i)]);
                   });
    result.counts.assign(clouds.size(), 0);
    for (size_t v = 0; v < clouds.size(); ++v) {
        StCloud& cloud = clouds[v];
        std::vector<const Depth*> neighbours;
        // An untrusted cloud gets no neighbours and so keeps all its samples.
        if (cloud.trusted)
            for (size_t i = 0; i < clouds.size(); ++i) {
                const StCloud& o = clouds[i];
                if (i == v || !o.trusted || o.level != cloud.level || o.component != cloud.component) continue;
                const double dist = norm(o.center - cloud.center);
                if (dist > 0.5 && dist < 12) neighbours.push_back(&images[i]);
            }
        // Stays empty with fewer than two neighbours, and the cloud passes unjudged. Bytes, unlike
        // vector<bool>, let threads write adjacent entries without a race.
        std::vector<uint8_t> suspect(neighbours.size() >= 2 ? cloud.samples.size() : 0, 0);
        if (!suspect.empty())
            parallelFor(int64_t(suspect.size()), [&](int64_t b, int64_t e) {
                std::vector<Vec3> witnesses;
                for (int64_t k = b; k < e; ++k) {
                    witnesses.clear();
                    bool confirmed = false;
                    for (const Depth* image : neighbours) {
                        const Witness w = ask(*image, cloud.samples[size_t(k)].p);
                        if (w.say == Witness::Say::confirmed) {
                            confirmed = true;
                            break;
                        }
                        if (w.say == Witness::Say::through) witnesses.push_back(w.direction);
                    }
                    if (confirmed || witnesses.size() < 2) continue;
                    bool apart = false;
                    for (size_t a = 0; a < witnesses.size() && !apart; ++a)
                        for (size_t c = a + 1; c < witnesses.size() && !apart; ++c)
                            apart = dot(witnesses[a], witnesses[c]) < kCos15;
                    suspect[size_t(k)] = apart;
                }
            });
        const int64_t n = int64_t(std::count(suspect.begin(), suspect.end(), uint8_t(1)));
        if (n > 0) {
            std::vector<StSample> kept, removed;
            kept.reserve(cloud.samples.size() - size_t(n));
            for (size_t k = 0; k < cloud.samples.size(); ++k)
                (suspect[k] ? removed : kept).push_back(std::move(cloud.samples[k]));
            // Integer division: with 95 samples the limit is 9, so 10 suspects suspend the removal
            // and 9 do not. A suspended cloud keeps every sample, but its suspects move to the end
            // and its count stays 0.
            if (n > int64_t(cloud.samples.size()) / 10) {
                // Too much to be reflections: more likely a station out of place.
                kept.insert(kept.end(), std::make_move_iterator(removed.begin()),
                            std::make_move_iterator(removed.end()));
                result.warnings.push_back("station " + formatInt((long long)(v + 1)) +
                                          " : nettoyage automatique suspendu (plus de 10 % de points auraient été "
                                          "retirés)");
            } else {
                result.counts[v] = n;
                result.suspects += n;
            }
            cloud.samples = std::move(kept);
        }
        if (progress) progress(double(v + 1) / double(clouds.size()));
    }
    return result;
}

}  // namespace talvex::StReflection
