/*
 * Colours a world-frame point cloud from the cameras' frames. Recolouring groups the points by 5 m
 * cell, then for each pass, camera and frame gathers the points the frame may see, projects them
 * into a depth grid and blends the picture into sums kept per point. With two passes, the first
 * one's colours become priors for exposure harmonisation and for the final accumulation. At the
 * end the sums return to cloud order and finishColours picks one colour per point, balances, tones
 * and saturates it. recolorWorld is the entry point and turns away clouds the 32-bit indices
 * cannot hold.
 */
#include "engine/colour/world_recolor.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <numbers>
#include <numeric>
#include <span>
#include <unordered_map>

#include "engine/core/common/atomic_file.h"
#include "engine/core/common/env.h"
#include "engine/core/common/log.h"
#include "engine/core/common/numfmt.h"
#include "engine/core/common/parallel.h"
#include "engine/core/common/progress.h"

namespace talvex {

namespace {

using world::Clock;

// An unset variable and one that does not parse both give the fallback.
double envDouble(const char* name, double fallback) {
    if (auto v = getEnv(name))
        if (auto d = parseDouble(*v)) return *d;
    return fallback;
}

// Lets the caller tell a value that was set from a default, which envDouble hides.
std::optional<double> envDoubleOpt(const char* name) {
    if (auto v = getEnv(name)) return parseDouble(*v);
    return std::nullopt;
}

int64_t envInteger(const char* name, int64_t fallback) {
    if (auto v = getEnv(name))
        if (auto i = world::parseInteger(*v)) return *i;
    return fallback;
}

std::string pct1(double v) { return formatFixed(v, 1); }

// 21 bits per axis, z highest. The floor keeps -0.1 in cell -1 instead of merging it with cell 0,
// and the mask turns -1 into 0x1FFFFF. gatherCandidates builds the same layout from cell numbers,
// so the two must change together.
uint64_t cellKey(float x, float y, float z) {
    const auto k = [](float v) { return uint64_t(int64_t(std::floor(double(v) / 5))) & 0x1FFFFF; };
    return k(z) << 42 | k(y) << 21 | k(x);
}

}  // namespace

namespace world {

// The gain that brings the picture's brightness to the prior's, trusted in proportion to the
// number of points kept up to 5000. A ratio of 1.2 with 2500 points gives 1 + 0.2 * 0.5 = 1.1. No
// gain when the picture's sum is 1 or less, or NaN.
std::optional<double> harmonisationGain(double sumImage, double sumPrior, int64_t kept) {
    if (!(sumImage > 1)) return std::nullopt;
    const double ratio = sumPrior / sumImage;
    const double confidence = std::min(1.0, double(kept) / 5000);
    return std::clamp(1 + (ratio - 1) * confidence, 0.74, 1.35);
}

// Finds what stays put in the picture while the camera moves: cells of the lower part whose
// brightness hardly varies over up to 24 frames. They are joined into components, small ones are
// dropped and the rest is grown by two cells. An empty result means no mask and comes back when
// the switch is off, with fewer than 16 frames, or with fewer than 12 decoded.
std::vector<uint8_t> staticMask(ImageColorizer::Cam& cam, const DepthGrid& grid) {
    const int64_t frames = int64_t(cam.frames.size());
    if (envIs("DODUZ_360_MASK", "0") || frames < 16) return {};
    const int64_t N = std::min<int64_t>(24, frames);
    const int64_t gw = grid.wd, gh = grid.hd, cells = grid.cells, z = grid.z;
    std::vector<double> sz(static_cast<size_t>(cells), 0), sz2(static_cast<size_t>(cells), 0), luma(static_cast<size_t>(cells));
    int64_t used = 0;
    for (int64_t j = 0; j < N; ++j) {
        // The middle of each of N equal stretches: 48 frames and N = 24 give frames 1, 3, 5 up to
        // 47.
        const auto d = cam.decoded((2 * j + 1) * frames / (2 * N));
        if (!d) continue;
        for (int64_t gy = 0; gy < gh; ++gy)
            for (int64_t gx = 0; gx < gw; ++gx) {
                int64_t px = gx * z + z / 2, py = gy * z + z / 2;
                // The grid follows the calibration's orientation, so a picture stored upside down
                // is read from the opposite corner.
                if (cam.calib.flip180) {
                    px = d->w - 1 - px;
                    py = d->h - 1 - py;
                }
                double l = 0;
                if (px >= 0 && py >= 0 && px < d->w && py < d->h) {
                    const uint8_t* p = d->rgb.data() + (size_t(py) * size_t(d->w) + size_t(px)) * 3;
                    l = 0.3 * p[0] + 0.59 * p[1] + 0.11 * p[2];
                }
                luma[size_t(gy * gw + gx)] = l;
            }
        double mean = 0, sq = 0;
        for (double l : luma) mean += l;
        mean /= double(cells);
        for (double l : luma) sq += (l - mean) * (l - mean);
        // Each frame is reduced to its own mean and spread, so that a change of exposure does not
        // pass for movement. The floor of 1 avoids dividing by almost nothing on a flat picture.
        const double s = std::max(1.0, std::sqrt(sq / double(cells)));
        for (int64_t c = 0; c < cells; ++c) {
            const double v = (luma[size_t(c)] - mean) / s;
            sz[size_t(c)] += v;
            sz2[size_t(c)] += v * v;
        }
        ++used;
    }
    if (used < 12) return {};
    const double k = double(used);
    const int64_t firstRow = int64_t(std::floor(0.45 * double(gh)));
    std::vector<uint8_t> still(size_t(cells), 0);
    for (int64_t c = 0; c < cells; ++c) {
        const double m = sz[size_t(c)] / k;
        // The spread over the frames from the running sums of v and its square; the max guards the
        // root against a slightly negative rounding error. The upper 45 % of the rows cannot be
        // masked.
        still[size_t(c)] = c / gw >= firstRow && std::sqrt(std::max(0.0, sz2[size_t(c)] / k - m * m)) < 0.35;
    }
    // Components with the horizontal wrap-around.
    std::vector<uint8_t> mask(size_t(cells), 0);
    std::vector<int32_t> label(size_t(cells), -1), stack, members;
    // At least 50 cells, or a 400th of the grid when that is more: 40000 cells ask for 100.
    const int64_t minSize = std::max<int64_t>(50, cells / 400);
    for (int64_t c0 = 0; c0 < cells; ++c0) {
        if (!still[size_t(c0)] || label[size_t(c0)] >= 0) continue;
        members.clear();
        stack.assign(1, int32_t(c0));
        label[size_t(c0)] = int32_t(c0);
        while (!stack.empty()) {
            const int64_t c = stack.back();
            stack.pop_back();
            members.push_back(int32_t(c));
            const int64_t gy = c / gw, gx = c % gw;
            // Columns wrap because the picture closes on itself horizontally; rows do not, hence
            // the test of q[0] alone.
            const int64_t next[4][2] = {{gy, (gx + 1) % gw}, {gy, (gx + gw - 1) % gw}, {gy - 1, gx}, {gy + 1, gx}};
            for (const auto& q : next) {
                if (q[0] < 0 || q[0] >= gh) continue;
                const int64_t nc = q[0] * gw + q[1];
                if (still[size_t(nc)] && label[size_t(nc)] < 0) {
                    // Labelled when pushed rather than when popped, so that no cell enters the
                    // stack twice.
                    label[size_t(nc)] = int32_t(c0);
                    stack.push_back(int32_t(nc));
                }
            }
        }
        if (int64_t(members.size()) >= minSize)
            for (int32_t c : members) mask[size_t(c)] = 1;
    }
    // Written to a second array: growing in place would grow the new cells again as the loop
    // reaches them.
    std::vector<uint8_t> grown(size_t(cells), 0);
    for (int64_t c = 0; c < cells; ++c) {
        if (!mask[size_t(c)]) continue;
        const int64_t gy = c / gw, gx = c % gw;
        for (int64_t dy = -2; dy <= 2; ++dy)
            for (int64_t dx = -2; dx <= 2; ++dx) {
                const int64_t y = gy + dy;
                if (y < 0 || y >= gh) continue;
                grown[size_t(y * gw + (gx + dx + gw) % gw)] = 1;
            }
    }
    return grown;
}

namespace {

// Each point's chosen colour, before white balance and tone.
struct ChosenColours {
    // One byte per point, not vector<bool>, whose packed bits several workers could not write at
    // once.
    std::vector<uint8_t> coloured;
    std::vector<std::array<uint8_t, 3>> chosen;
    int64_t pure = 0;  // points of detailed areas that took their best view
};

// Point i's colour in `out`, when it has one; `pure` counts the detailed ones.
void chooseColour(const PointSums& s, int64_t i, bool anyPhoto, float detailThreshold, ChosenColours& out,
                  int64_t& pure) {
    const size_t k = size_t(i);
    const auto mean = [&]() -> std::array<uint8_t, 3> {
        // The weighted mean of one channel; the callers below ask for it after testing that the
        // weight is positive.
        const auto q = [&](float v) { return uint8_t(std::clamp(double(v) / double(s.sumW[k]), 0.0, 255.0)); };
        return {q(s.sumR[k]), q(s.sumG[k]), q(s.sumB[k])};
    };
    const std::array<uint8_t, 3> best{s.bestR[k], s.bestG[k], s.bestB[k]};
    const std::array<uint8_t, 3> prior{s.priorR[k], s.priorG[k], s.priorB[k]};
    std::optional<std::array<uint8_t, 3>> c;
    if (anyPhoto) {
        // With photo cameras the single best view comes first, then the blend, then the first
        // pass's colour.
        if (s.best[k] > 0) c = best;
        else if (s.sumW[k] > 0) c = mean();
        else if (s.hasPrior[k]) c = prior;
    } else {
        // At least 5 views with under 60 % consistent: 5 of 10 count as disagreement, 6 of 10 do
        // not. A blend of views that disagree would mix different surfaces, so the best one is
        // preferred.
        const bool disagreement = s.seen[k] >= 5 && int64_t(s.consistent[k]) * 100 < int64_t(s.seen[k]) * 60;
        bool decided = false;
        // The point lies in a detailed area when detail makes up more than half of its weight; a
        // blend would blur it.
        if (detailThreshold > 0 && s.sumW[k] > 0 && s.detail[k] > 0.5f * s.sumW[k]) {
            ++pure;
            if (s.best[k] > 0) {
                c = best;
                decided = true;
            }
        } else if (disagreement && s.best[k] > 0) {
            c = best;
            decided = true;
        }
        if (!decided) {
            if (s.sumW[k] > 0) c = mean();
            else if (s.hasPrior[k]) c = prior;
        }
    }
    if (c) {
        out.chosen[k] = *c;
        out.coloured[k] = 1;
    }
}

// Each point's chosen colour, on the workers (each point's alone).
ChosenColours chooseColours(const PointSums& s, int64_t n, bool anyPhoto, float detailThreshold) {
    ChosenColours out;
    out.coloured.assign(static_cast<size_t>(n), 0);
    out.chosen.resize(static_cast<size_t>(n));
    std::atomic<int64_t> pure{0};
    parallelFor(n, [&](int64_t begin, int64_t end) {
        // Counted locally and added once per chunk, so that the workers do not contend for the
        // atomic at every point.
        int64_t pureHere = 0;
        for (int64_t i = begin; i < end; ++i) chooseColour(s, i, anyPhoto, detailThreshold, out, pureHere);
        pure += pureHere;
    });
    out.pure = pure;
    if (detailThreshold > 0)
        elog("Meilleure vue sur zones à détail (seuil ∇=" + formatFixed(detailThreshold, 0) + ") : " +
             formatInt(out.pure) + " points (" + pct1(n > 0 ? 100.0 * double(out.pure) / double(n) : 0.0) +
             " %) en couleur pure");
    return out;
}

// A copy of the cloud in its chosen colours (black where none) for `afterChoice`.
void showChoice(const PointCloud& cloud, const ChosenColours& c,
                const std::function<void(const PointCloud&, const std::vector<uint8_t>&)>& afterChoice) {
    const size_t n = c.coloured.size();
    // Works on a copy because the caller's cloud is to receive the toned colours later.
    PointCloud copy = cloud;
    copy.red.assign(n, 0);
    copy.green.assign(n, 0);
    copy.blue.assign(n, 0);
    for (size_t i = 0; i < n; ++i)
        if (c.coloured[i]) {
            copy.red[i] = c.chosen[i][0];
            copy.green[i] = c.chosen[i][1];
            copy.blue[i] = c.chosen[i][2];
        }
    afterChoice(copy, c.coloured);
}

// Grey-world white balance over the moderately bright, weakly coloured points.
std::array<double, 3> greyWorldGains(const ChosenColours& chosen) {
    // Averages the points likely to be neutral: channel sum from 60 to 707 and a spread of at most
    // 15 % of the largest channel. With 1000 such points or fewer, or the switch off, the gains
    // are 1. Otherwise each gain brings its channel to the common mean within 0.8 to 1.25.
    int64_t count = 0;
    double sr = 0, sg = 0, sb = 0;
    for (size_t i = 0; i < chosen.coloured.size(); ++i) {
        if (!chosen.coloured[i]) continue;
        const auto& c = chosen.chosen[i];
        const int sum = c[0] + c[1] + c[2];
        if (sum < 60 || sum >= 708) continue;
        const int M = std::max({c[0], c[1], c[2]}), mn = std::min({c[0], c[1], c[2]});
        if (M >= 1 && double(M - mn) / M > 0.15) continue;
        ++count;
        sr += c[0];
        sg += c[1];
        sb += c[2];
    }
    if (count <= 1000 || envIs("DODUZ_COLOR_WB", "0")) return {1, 1, 1};
    const double mR = sr / double(count), mG = sg / double(count), mB = sb / double(count);
    const double grey = (mR + mG + mB) / 3;
    return {std::clamp(grey / std::max(mR, 1.0), 0.8, 1.25), std::clamp(grey / std::max(mG, 1.0), 0.8, 1.25),
            std::clamp(grey / std::max(mB, 1.0), 0.8, 1.25)};
}

std::array<double, 3> corrected(const ChosenColours& chosen, const ToneInfo& t, size_t i) {
    const auto& c = chosen.chosen[i];
    // May exceed 255, as 250 * 1.25 = 312.5, so the users of the table cap the luma before
    // indexing.
    return {c[0] * t.wb[0], c[1] * t.wb[1], c[2] * t.wb[2]};
}

double lumaOf(const std::array<double, 3>& c) { return 0.299 * c[0] + 0.587 * c[1] + 0.114 * c[2]; }

// The levels, gamma and lookup table of the tone curve from the balanced
// colours' luma histogram; the raw saturation beside it.
void fitToneCurve(const ChosenColours& chosen, ToneInfo& t) {
    // Needs the white balance in `t` already, since it measures the balanced colours. Points of
    // luma 1 or less stay out of the histogram, and the saturation is taken where the largest
    // channel exceeds 8, as ratios of tiny values say little.
    std::array<int64_t, 256> hist{};
    int64_t lumaCount = 0, satCount = 0;
    double satSum = 0;
    for (size_t i = 0; i < chosen.coloured.size(); ++i) {
        if (!chosen.coloured[i]) continue;
        const auto c = corrected(chosen, t, i);
        const double Y = lumaOf(c);
        if (Y > 1) {
            ++hist[size_t(std::min(255.0, Y))];
            ++lumaCount;
        }
        const double M = std::max({c[0], c[1], c[2]}), mn = std::min({c[0], c[1], c[2]});
        if (M > 8) {
            satSum += (M - mn) / M;
            ++satCount;
        }
    }
    t.rawSat = satCount > 0 ? satSum / double(satCount) : 0;
    const bool toneSwitch = !envIs("DODUZ_COLOR_TONE", "0");
    t.toneOn = toneSwitch && lumaCount >= 1001;
    double range = 255;
    if (t.toneOn) {
        // The levels sit at the 0.5 and 99.5 percentiles, so a few outliers cannot stretch them,
        // with at least 24 between them.
        t.lo = std::max(0.0, world::pct(hist, lumaCount, 0.005) - 4);
        t.hi = std::max(world::pct(hist, lumaCount, 0.995), t.lo + 24);
        const double S = envDouble("DODUZ_COLOR_SPAN", 160);
        // Widens a narrow range to S around its middle so that a flat scene is not stretched too
        // hard. Levels 100 and 180 with S = 160 become 60 and 220. Levels 200 and 250 would reach
        // 305, so the top stops at 255 and the bottom moves down to 95.
        if (t.hi - t.lo < S) {
            t.lo = std::max(0.0, (t.hi + t.lo) / 2 - S / 2);
            t.hi = std::min(255.0, t.lo + S);
            t.lo = std::max(0.0, t.hi - S);
        }
        range = t.hi - t.lo;
        const double x = std::clamp((world::pct(hist, lumaCount, 0.5) - t.lo) / range, 0.001, 1.0);
        const auto target = envDoubleOpt("DODUZ_COLOR_TARGET");
        const double aim = std::log((target ? *target : 128.0) / 255);
        // Solves x^gamma = target / 255 for the median x. With the default target of 128, x = 0.45
        // gives about 0.86. The limits keep a very dark or bright scene from being forced to the
        // target.
        t.gamma = std::clamp(aim / std::log(x), 0.85, 1.3);
    }
    // Applied after the clamp, so a gamma set by hand is taken as given, and it also holds with
    // the tone off.
    if (auto g = envDoubleOpt("DODUZ_COLOR_GAMMA")) t.gamma = *g;
    t.scurve = envDouble("DODUZ_COLOR_SCURVE", 0.5);
    for (int k = 0; k < 256; ++k) {
        double L;
        if (!t.toneOn) {
            L = std::pow(std::min(1.0, k / 255.0), t.gamma);
        } else {
            const double x = std::clamp((k - t.lo) / range, 0.0, 1.0), y = std::pow(x, t.gamma);
            // Mixes y with the smoothstep 3y² - 2y³, which darkens below one half and brightens
            // above. For y = 0.25 the smoothstep is 0.156, so a strength of 0.5 gives 0.203.
            L = y + (y * y * (3 - 2 * y) - y) * t.scurve;
        }
        t.table[size_t(k)] = std::clamp(L, 0.0, 1.0) * 255;
    }
}

// The saturation factor: the device's fixed one, else (tone on) the one that
// brings a sample's saturation after the curve to the target.
void settleSaturation(const ChosenColours& chosen, std::optional<double> fixedFactor, ToneInfo& t) {
    // Runs after fitToneCurve because it measures saturation through the finished table. A fixed
    // factor is kept as it is, though the saturation after the curve is still measured for the
    // log.
    t.satTarget = envDouble("DODUZ_COLOR_SATTARGET", 0.25);
    t.factor = fixedFactor.value_or(1.0);
    if (!t.toneOn) {
        t.factor = 1;  // tone off: no saturation change
        return;
    }
    const int64_t n = int64_t(chosen.coloured.size());
    // Caps the work on large clouds: a million points are read with step 3.
    const int64_t step = std::max<int64_t>(1, n / 300000);
    double sum = 0;
    int64_t count = 0;
    for (int64_t i = 0; i < n; i += step) {
        if (!chosen.coloured[size_t(i)]) continue;
        const auto c = corrected(chosen, t, size_t(i));
        const double Y = lumaOf(c);
        if (Y <= 1) continue;
        const double scale = t.table[size_t(std::min(255.0, Y))] / Y;
        const double M = std::max({c[0], c[1], c[2]}) * scale, mn = std::min({c[0], c[1], c[2]}) * scale;
        if (M > 8) {
            sum += (M - mn) / M;
            ++count;
        }
    }
    t.curveSat = count > 0 ? sum / double(count) : 0;
    // A measured saturation of 0.2 with the target 0.25 gives 1.25. An almost grey cloud, at 0.02
    // or less, keeps factor 1 rather than having its noise amplified.
    if (!fixedFactor && t.curveSat > 0.02) t.factor = std::clamp(t.satTarget / t.curveSat, 0.6, 2.2);
}

// Point k's colour; 1 when it had one chosen.
int toneOne(PointCloud& cloud, const ChosenColours& chosen, const ToneInfo& t, bool plain, size_t k) {
    // Stays black for a coloured point whose luma is 1 or less, which also avoids dividing by
    // almost zero.
    std::array<double, 3> out{0, 0, 0};
    if (chosen.coloured[k]) {
        const auto c = corrected(chosen, t, k);
        const double Y = lumaOf(c);
        if (Y > 1) {
            const double Lo = t.table[size_t(std::min(255.0, Y))];
            // One scale for the three channels, so the curve changes the luma and keeps their
            // ratios.
            for (int q = 0; q < 3; ++q) out[size_t(q)] = Lo / Y * c[size_t(q)];
            if (!plain) {
                // Moves each channel away from the grey of the same luma, or towards it when the
                // factor is below 1; the luma itself stays.
                for (double& v : out) v = Lo + (v - Lo) * t.factor;
                const double largest = std::max({out[0], out[1], out[2]});
                if (largest > 255) {
                    // Towards its grey until it fits: luma and hue direction kept.
                    const double f = std::clamp((255 - Lo) / std::max(largest - Lo, 0.001), 0.0, 1.0);
                    for (double& v : out) v = Lo + (v - Lo) * f;
                }
            }
        }
    } else {
        const double v = cloud.hasIntensity() ? cloud.intensity[k] : 0;
        out = {v, v, v};
    }
    cloud.red[k] = uint8_t(std::clamp(out[0], 0.0, 255.0));
    cloud.green[k] = uint8_t(std::clamp(out[1], 0.0, 255.0));
    cloud.blue[k] = uint8_t(std::clamp(out[2], 0.0, 255.0));
    return chosen.coloured[k] ? 1 : 0;
}

// The cloud's colours: the chosen ones balanced, toned and saturated, the
// others their intensity grey. Returns the number of coloured points.
int64_t applyTone(PointCloud& cloud, const ChosenColours& chosen, const ToneInfo& t) {
    const int64_t n = cloud.count();
    // With the tone off or a factor of 1 the saturation step would change nothing, so toneOne
    // leaves it out.
    const bool plain = !t.toneOn || t.factor == 1;
    cloud.red.resize(size_t(n));
    cloud.green.resize(size_t(n));
    cloud.blue.resize(size_t(n));
    std::atomic<int64_t> colouredCount{0};
    parallelFor(n, [&](int64_t begin, int64_t end) {
        int64_t here = 0;
        for (int64_t i = begin; i < end; ++i) here += toneOne(cloud, chosen, t, plain, size_t(i));
        colouredCount += here;
    });
    return colouredCount;
}

void logTone(const ToneInfo& t, const std::string& deviceModel, bool fixedFactor) {
    if (!t.toneOn) return;
    const std::string device = deviceModel.empty() ? (fixedFactor ? "?" : "inconnu") : deviceModel;
    const std::string suffix = " (profil " + device + (fixedFactor ? ", facteur fixe)" : ", asservi)");
    elog("Tonalité : niveaux [" + formatFixed(t.lo, 0) + ", " + formatFixed(t.hi, 0) + "] → [0, 255], gamma " +
         formatFixed(t.gamma, 2) + ", courbe en S " + formatFixed(t.scurve, 2) + ", saturation brute " +
         formatFixed(t.rawSat, 3) + ", après courbe " + formatFixed(t.curveSat, 3) + " → cible " +
         formatFixed(t.satTarget, 3) + ", facteur ×" + formatFixed(t.factor, 2) + suffix);
}

}  // namespace

int64_t finishColours(PointCloud& cloud, const PointSums& s, bool anyPhoto, float detailThreshold,
                      const std::string& deviceModel, ToneInfo* infoOut,
                      const std::function<void(const PointCloud&, const std::vector<uint8_t>&)>& afterChoice) {
    // The order matters: the balance is measured on the chosen colours, the curve on the balanced
    // ones and the saturation on the colours after the curve. `afterChoice` sees the choice before
    // any of that.
    const ChosenColours chosen = chooseColours(s, cloud.count(), anyPhoto, detailThreshold);
    if (afterChoice) showChoice(cloud, chosen, afterChoice);
    // Saturation profile of the device.
    std::optional<double> fixedFactor;
    if (deviceModel == "DIZ7") fixedFactor = 1.7;
    // The environment wins over the device's factor. Either one switches off the search for the
    // target saturation.
    if (auto v = envDoubleOpt("DODUZ_COLOR_SAT")) fixedFactor = *v;

    ToneInfo t;
    t.wb = greyWorldGains(chosen);
    fitToneCurve(chosen, t);
    settleSaturation(chosen, fixedFactor, t);
    const int64_t colouredCount = applyTone(cloud, chosen, t);
    logTone(t, deviceModel, fixedFactor.has_value());
    if (infoOut) *infoOut = t;
    return colouredCount;
}

}  // namespace world

namespace {

using namespace world;

// One camera's set-up for a pass.
struct CameraSetup {
    // The defaults leave a stage without effect where they can: no minimum elevation and no limit
    // on the image radius.
    double focal = 1;
    float wpow = 1, satW = 0;
    double minElev = 0, sinMinElev = 0;
    bool pureDistance = false;
    double rMax = std::numeric_limits<double>::max();  // the incidence circle's radius in pixels
    double occlRatio = 1.18, occlMargin = 0.3;
    int64_t prefetchGroup = 1;
    bool photo = false;  // the best single view rather than a blend
};

// Points of a cell are bounded by runs of this many, so that a frame passes
// over the runs wholly behind its fisheye or out of its range.
constexpr int64_t kRun = 32;

struct RunBox {
    float lo[3], hi[3];
};

// A 5 m cell: its points' range in the cell order and its first run's box.
struct CellSpan {
    int64_t begin = 0, end = 0, firstRun = 0;
};

// Rounded up: 70 points make runs of 32, 32 and 6.
int64_t runsOf(const CellSpan& cell) { return (cell.end - cell.begin + kRun - 1) / kRun; }

// The projection's range and (fisheye) in-front tests bounded over a run's
// box, with a centimetre to spare for the rounding of the points' own tests.
// The camera's depth is affine in the point: its largest over a box is
// b + sum of the larger of a·lo and a·hi.
struct RunTest {
    Vec3 centre;
    double reach = 0;  // the range and the margin
    bool fisheye = false;
    double a[3] = {0, 0, 0}, b = 0;
    static constexpr double margin = 0.01;

    bool mayPass(const RunBox& box) const {
        const double c[3] = {centre.x, centre.y, centre.z};
        double gap2 = 0, front = b;
        for (int q = 0; q < 3; ++q) {
            const double lo = box.lo[q], hi = box.hi[q];
            // Distance from the centre to the box along one axis, 0 when the centre lies between
            // its sides. The squares add up to the squared distance to the nearest point of the
            // box.
            const double g = c[q] < lo ? lo - c[q] : c[q] > hi ? c[q] - hi : 0.0;
            gap2 += g * g;
            // Picks for each axis the side that lies further in front, so `front` bounds the depth
            // of every point in the box.
            front += std::max(a[q] * lo, a[q] * hi);
        }
        return gap2 <= reach * reach && (!fisheye || front > -margin);
    }
};

RunTest runTest(const ProjectionInput& pin) {
    RunTest t;
    t.centre = pin.centre;
    t.reach = std::sqrt(pin.range2) + RunTest::margin;
    t.fisheye = pin.calib->model == CameraCalibration::Model::fisheyeKB;
    // The constant part is the depth of the world's origin; the coefficients below are the depth's
    // change per metre along each world axis.
    t.b = pin.calib->toCamera(pin.worldToSensor.apply(Vec3(0, 0, 0)), pin.rotation).z;
    // The linear part on its own, not as differences of depths far from the
    // origin, which would lose the digits the margin leaves.
    const auto linear = [&](const Vec3& v) { return pin.rotation.apply(pin.worldToSensor.R.apply(v)).z; };
    t.a[0] = linear(Vec3(1, 0, 0));
    t.a[1] = linear(Vec3(0, 1, 0));
    t.a[2] = linear(Vec3(0, 0, 1));
    return t;
}

// Wall seconds by stage for the caller: one clock reading per stage.
class StageClock {
public:
    explicit StageClock(RecolourProfile* times) : times_(times), last_(Clock::now()) {}
    // Adds the time since the previous call, or since construction, to the field named by the
    // member pointer. Each call must therefore come right after the stage it names. Without a
    // profile it reads no clock.
    void stage(double RecolourProfile::*field) {
        if (!times_) return;
        const auto now = Clock::now();
        times_->*field += std::chrono::duration<double>(now - last_).count();
        last_ = now;
    }

private:
    RecolourProfile* times_;
    Clock::time_point last_;
};

// One recolouring: its switches, the per-point sums and the run's counters
// shared by the passes, cameras and frames.
class Recolouring {
public:
    // The references to the colorizer, cloud and filter are kept, so all three must outlive the
    // object. n_ is declared after cloud_ and before sums_, which are sized from it.
    Recolouring(ImageColorizer& colorizer, PointCloud& cloud, const std::vector<TrajPose>& trajectory,
                double maxRange, int64_t onlyFrom, const std::function<bool(double)>& frameFilter,
                RecolourProfile* stageTimes)
        : colorizer_(colorizer),
          cloud_(cloud),
          n_(cloud.count()),
          maxRange_(maxRange),
          onlyFrom_(onlyFrom),
          frameFilter_(frameFilter),
          stageTimes_(stageTimes),
          sums_(n_) {
        const int64_t m = int64_t(trajectory.size());
        times_.resize(static_cast<size_t>(m));
        poses_.resize(static_cast<size_t>(m));
        for (int64_t i = 0; i < m; ++i) {
            times_[size_t(i)] = trajectory[size_t(i)].time;
            poses_[size_t(i)] = trajectory[size_t(i)].pose;
        }
    }

    // The cells must be built before the frames are read, and the extrinsics refined before any
    // projection uses them. All cameras finish the first pass before the final one starts, so a
    // prior holds the views of every camera.
    void run() {
        for (auto* ch : {&cloud_.red, &cloud_.green, &cloud_.blue})
            if (int64_t(ch->size()) != n_) ch->assign(size_t(n_), 0);
        const auto start = Clock::now();
        readSwitches();
        buildIndex();
        auto& cams = colorizer_.cams();
        if (envIs("DODUZ_REFINE_EXTR", "1"))
            for (auto& cam : cams) ImageColorizer::refineExtrinsic(*cam, cloud_, poseAt());
        planPasses();
        for (int pass = 1; pass <= passes_; ++pass) {
            const bool finalPass = pass == passes_;
            Progress::setStage(passWord(pass));
            if (finalPass && !singlePass_) {
                keepFirstPassColours();
                entries_.candidateOf = {}, entries_.depthCell = {}, entries_.needed = {};
            }
            // Keeps its content between passes: the final pass reads what the first one stored.
            memos_.resize(cams.size());
            for (size_t c = 0; c < cams.size(); ++c) colourCamera(*cams[c], pass, memos_[c]);
        }
        const auto finishStart = Clock::now();
        finish();
        if (stageTimes_) {
            const auto end = Clock::now();
            stageTimes_->finishing += std::chrono::duration<double>(end - finishStart).count();
            stageTimes_->total += std::chrono::duration<double>(end - start).count();
        }
    }

private:
    std::function<SE3(double)> poseAt() const {
        // The function captures `this` and must not outlive the object.
        return [this](double t) { return sensorPose(times_, poses_, t); };
    }
    std::string passWord(int pass) const { return singlePass_ ? "colorize" : (pass == 1 ? "color1" : "color2"); }

    void readSwitches() {
        profile_ = envIs("DODUZ_COLOR_PROFILE", "1");
        // The environment replaces the caller's range for the search and the projection; maxRange_
        // keeps the caller's value for the closing message.
        range_ = envDouble("DODUZ_COLOR_RANGE", maxRange_);
        if (auto v = getEnv("DODUZ_COLOR_PROBE")) probe_ = parseProbe(*v);
        occlScanner_ = envDouble("DODUZ_COLOR_OCCL", 1.18), occlScannerM_ = envDouble("DODUZ_COLOR_OCCL_M", 0.3);
        splat_ = envInteger("DODUZ_COLOR_SPLAT", 0);
        detail_ = float(envDouble("DODUZ_COLOR_DETAIL", 0));
        spacing_ = envDouble("DODUZ_COLOR_SPACING", 0.05);
        zscale_ = std::clamp<int64_t>(envInteger("DODUZ_COLOR_ZSCALE", 4), 1, 32);
        T_ = workerCount();
        range2_ = range_ * range_;
    }

    // The points regrouped by 5 m cell, each cell's in their cloud order: a
    // frame then reads its candidates' coordinates and sums in long runs
    // rather than scattered over the whole cloud. Everything per point below
    // is indexed by this order; finish() puts the sums back in the cloud's.
    void buildIndex() {
        std::vector<uint64_t> keys(static_cast<size_t>(n_));
        parallelFor(n_, [&](int64_t b, int64_t e) {
            for (int64_t i = b; i < e; ++i)
                keys[size_t(i)] = cellKey(cloud_.x[size_t(i)], cloud_.y[size_t(i)], cloud_.z[size_t(i)]);
        });
        index_.reserve(16384);
        // Points in scan order mostly follow their predecessor's cell: one
        // lookup per run of them.
        auto last = index_.end();
        // First count: each cell's `end` holds its number of points. Every insertion renews
        // `last`, so a rehash cannot leave it pointing at an old place.
        for (uint64_t key : keys) {
            if (last == index_.end() || last->first != key) last = index_.try_emplace(key).first;
            ++last->second.end;
        }
        int64_t next = 0, runs = 0;
        // Running totals turn the counts into places: cells of 70 and 10 points begin at 0 and 70,
        // with first runs 0 and 3. The map must not change from here on, as the layout follows its
        // iteration order.
        for (auto& [key, cell] : index_) {  // end: the count, then the fill cursor, then the end
            cell.begin = next;
            next += cell.end;
            cell.firstRun = runs;
            runs += runsOf({0, cell.end});
            cell.end = cell.begin;
        }
        original_.resize(size_t(n_));
        last = index_.end();
        for (int64_t i = 0; i < n_; ++i) {
            const uint64_t key = keys[size_t(i)];
            if (last == index_.end() || last->first != key) last = index_.find(key);
            // The cursor moves forward in cloud order, which keeps that order inside the cell, and
            // stops at the cell's true end.
            original_[size_t(last->second.end++)] = int32_t(i);
        }
        keys = {};
        const bool timed = cloud_.hasTime();
        xs_.resize(size_t(n_)), ys_.resize(size_t(n_)), zs_.resize(size_t(n_));
        if (timed) ts_.resize(size_t(n_));
        parallelFor(n_, [&](int64_t b, int64_t e) {
            for (int64_t p = b; p < e; ++p) {
                const size_t i = size_t(original_[size_t(p)]);
                xs_[size_t(p)] = cloud_.x[i], ys_[size_t(p)] = cloud_.y[i], zs_[size_t(p)] = cloud_.z[i];
                if (timed) ts_[size_t(p)] = cloud_.time[i];
            }
        });
        boundRuns(runs);
    }

    // The box of each run of kRun points of a cell (its last run shorter).
    void boundRuns(int64_t runs) {
        // The map cannot be split by index, so the workers share a list of pointers to its cells,
        // whose addresses stay put.
        std::vector<const CellSpan*> cells;
        cells.reserve(index_.size());
        for (const auto& entry : index_) cells.push_back(&entry.second);
        runBoxes_.resize(size_t(runs));
        parallelFor(int64_t(cells.size()), [&](int64_t b, int64_t e) {
            for (int64_t c = b; c < e; ++c) {
                const CellSpan& cell = *cells[size_t(c)];
                for (int64_t from = cell.begin, r = cell.firstRun; from < cell.end; from += kRun, ++r) {
                    RunBox& box = runBoxes_[size_t(r)];
                    // Starts as the run's first point, so no sentinel values are needed; every run
                    // holds at least one point.
                    box = {{xs_[size_t(from)], ys_[size_t(from)], zs_[size_t(from)]},
                           {xs_[size_t(from)], ys_[size_t(from)], zs_[size_t(from)]}};
                    for (int64_t p = from; p < std::min(from + kRun, cell.end); ++p) {
                        const float q[3] = {xs_[size_t(p)], ys_[size_t(p)], zs_[size_t(p)]};
                        for (int a = 0; a < 3; ++a) {
                            box.lo[a] = std::min(box.lo[a], q[a]);
                            box.hi[a] = std::max(box.hi[a], q[a]);
                        }
                    }
                }
            }
        });
    }

    // Photo mode, the passes and the work they make for the progress.
    void planPasses() {
        // Photo mode needs a time per point, since its score depends on it.
        if (!envIs("DODUZ_COLOR_PHOTO", "0") && cloud_.hasTime()) {
            photo_ = true;
            elog("colorisation : MODE PHOTO (meilleure vue unique au score temporel)");
        }
        harmonize_ = !envIs("DODUZ_EXPO_HARMONIZE", "0");
        mertens_ = !envIs("DODUZ_MERTENS", "0");
        const auto& cams = colorizer_.cams();
        // One pass is enough when every camera works in photo mode: the harmonisation that needs
        // the priors does not run for those cameras.
        singlePass_ = photo_ && noUprightCamera(cams) && !envIs("DODUZ_COLOR_2PASS", "1");
        if (singlePass_) elog("colorisation : une seule passe (mode photo sur toutes les caméras)");
        passes_ = singlePass_ ? 1 : 2;
        int64_t totalFrames = 0;
        for (const auto& c : cams) totalFrames += int64_t(c->frames.size());
        work_ = totalFrames * passes_;
        occlusionOn_ = occlScanner_ > 0;
        // Progress runs from where it stands to 0.99; a start already beyond that gives a span of
        // 0 rather than a step back.
        p0_ = Progress::get(), span_ = std::max(p0_, 0.99) - p0_;
        oneBlockEach_ = envIs("DODUZ_COLOR_BLOCS", "0");
    }

    // The first pass's colours become the priors the final pass checks against.
    void keepFirstPassColours() {
        parallelFor(n_, [&](int64_t begin, int64_t end) {
            for (int64_t i = begin; i < end; ++i) {
                const size_t k = size_t(i);
                // A point no frame coloured gets no prior, which later keeps it out of the
                // harmonisation.
                if (sums_.sumW[k] > 0) {
                    const auto q = [&](float v) {
                        return uint8_t(std::clamp(double(v) / double(sums_.sumW[k]), 0.0, 255.0));
                    };
                    sums_.priorR[k] = q(sums_.sumR[k]);
                    sums_.priorG[k] = q(sums_.sumG[k]);
                    sums_.priorB[k] = q(sums_.sumB[k]);
                    sums_.hasPrior[k] = 1;
                }
            }
        });
        // The blend starts again from zero for the final pass; the other per-point fields are left
        // as the first pass set them.
        std::fill(sums_.sumR.begin(), sums_.sumR.end(), 0.0f);
        std::fill(sums_.sumG.begin(), sums_.sumG.end(), 0.0f);
        std::fill(sums_.sumB.begin(), sums_.sumB.end(), 0.0f);
        std::fill(sums_.sumW.begin(), sums_.sumW.end(), 0.0f);
    }

    CameraSetup setUpCamera(const ImageColorizer::Cam& cam) const {
        const CameraCalibration& cal = cam.calib;
        CameraSetup c;
        c.focal = splatFocal(cal);
        const double thetaMax = envDouble("DODUZ_COLOR_THETA_MAX", 0);
        c.wpow = float(envDouble("DODUZ_COLOR_WPOW", 1));
        c.satW = float(envDouble("DODUZ_COLOR_SAT_W", 0));
        c.minElev = envDouble("DODUZ_COLOR_MIN_ELEV", 0);
        c.sinMinElev = std::sin(c.minElev * std::numbers::pi / 180);
        c.pureDistance = envIs("DODUZ_COLOR_PURE_D", "1");
        if (cal.model == CameraCalibration::Model::fisheyeKB && thetaMax > 0) {
            const double th = thetaMax * std::numbers::pi / 180, t2 = th * th;
            // The fisheye polynomial: the image radius for the angle thetaMax from the optical
            // axis, in pixels. Without a limit, or for another lens model, rMax keeps its huge
            // default and refuses nothing.
            c.rMax = cal.fx * th * (1 + cal.k1 * t2 + cal.k2 * t2 * t2 + cal.k3 * t2 * t2 * t2 + cal.k4 * t2 * t2 * t2 * t2);
        }
        // Upright cameras have an occlusion tolerance of their own, tighter by default than the
        // scanner cameras'.
        c.occlRatio = cam.upright ? envDouble("DODUZ_360_OCCL", 1.08) : occlScanner_;
        c.occlMargin = cam.upright ? envDouble("DODUZ_360_OCCL_M", 0.15) : occlScannerM_;
        // As many frames ahead as there are workers, 12 at most; 1 means no decoding ahead.
        c.prefetchGroup = envIs("DODUZ_COLOR_PREFETCH", "0") ? 1 : std::max(1, std::min(T_, 12));
        c.photo = photo_ && !cam.upright;
        return c;
    }

    // The operator and pole of the 360 camera, masked out of its grid.
    void maskOperator(ImageColorizer::Cam& cam, DepthGrid& grid, int pass) const {
        // An empty mask means nothing is masked and the log says 0 %.
        grid.mask = staticMask(cam, grid);
        int64_t masked = 0;
        for (uint8_t v : grid.mask) masked += v;
        elog("colorisation " + cam.calib.name + " : masque opérateur/perche = " +
             pct1(100.0 * double(masked) / double(grid.cells)) + " % de l'image");
        // Written in the first of two passes alone, so the final pass does not repeat it. A failed
        // write is ignored, as the picture serves debugging and must not stop the colouring.
        if (auto path = getEnv("DODUZ_360_MASK_DEBUG"); path && pass == 1 && passes_ == 2) {
            std::string pgm = "P5\n" + formatInt(grid.wd) + " " + formatInt(grid.hd) + "\n255\n";
            for (int64_t c = 0; c < grid.cells; ++c)
                pgm.push_back(char(!grid.mask.empty() && grid.mask[size_t(c)] ? 255 : 0));
            try {
                writeFileAtomically(*path, pgm);
            } catch (...) {
            }
        }
    }

    // One camera's frames in one pass, with their memos from the first.
    void colourCamera(ImageColorizer::Cam& cam, int pass, std::vector<FrameMemo>& memos) {
        const CameraSetup setup = setUpCamera(cam);
        DepthGrid grid(cam.calib.width, cam.calib.height, zscale_, T_);
        if (cam.upright) maskOperator(cam, grid, pass);
        // Set as soon as one camera works in photo mode and kept; finish() then makes the choice
        // of colours prefer the best view for the whole cloud.
        anyPhoto_ = anyPhoto_ || setup.photo;
        const auto camStart = Clock::now();
        const int64_t Fc = int64_t(cam.frames.size());
        // In the final pass the size is already right, so the memos of the first one survive.
        memos.resize(size_t(Fc));
        for (int64_t i = 0; i < Fc; ++i) {
            if (i % 20 == 0) showProgress(cam, pass, i, camStart);
            if (setup.prefetchGroup >= 2 && i % setup.prefetchGroup == 0) prefetch(cam, i, setup.prefetchGroup);
            const double t = cam.frames[size_t(i)].time;
            if (!frameFilter_ || frameFilter_(t)) colourFrame(cam, setup, grid, pass, i, memos[size_t(i)]);
            // Counts filtered frames too, because the total in work_ includes them; otherwise the
            // progress would stop short.
            ++framesDone_;
        }
        grid.release();
    }

    void showProgress(const ImageColorizer::Cam& cam, int pass, int64_t i, Clock::time_point camStart) const {
        if (work_ >= 1) Progress::set(p0_ + double(framesDone_) * span_ / double(work_));
        if (i == 0) return;
        const int64_t Fc = int64_t(cam.frames.size());
        const std::string& name = cam.calib.name;
        const double elapsed = std::chrono::duration<double>(Clock::now() - camStart).count();
        // 20 frames of 100 done in 10 s leave 80 at half a second each, 40 s. The first frame has
        // no pace yet and returns above.
        const double eta = elapsed / double(i) * double(Fc - i);
        Progress::setStage(passWord(pass) + "|" + name + " · " + formatInt(i) + "/" + formatInt(Fc) + " · ~" +
                           fmtEta(eta));
        if (i % 100 == 0)
            elog("  colorisation passe " + formatInt(pass) + "/" + formatInt(passes_) + " · " + name + " " +
                 formatInt(i) + "/" + formatInt(Fc) + " images · " +
                 formatFixed(double(i) / std::max(elapsed, 1e-9), 1) + " img/s · reste ~" + formatFixed(eta, 0) +
                 " s");
    }

    // The next frames the filter lets through, decoded ahead on the workers
    // with the measures each frame takes of its whole picture.
    void prefetch(ImageColorizer::Cam& cam, int64_t i, int64_t group) const {
        const int64_t Fc = int64_t(cam.frames.size());
        std::vector<int64_t> ahead;
        for (int64_t j = i; j < std::min(Fc, i + group); ++j)
            if (!frameFilter_ || frameFilter_(cam.frames[size_t(j)].time)) ahead.push_back(j);
        const auto decodeStart = Clock::now();
        cam.prefetch(ahead);
        std::vector<std::shared_ptr<ImageColorizer::Decoded>> pictures;
        for (int64_t j : ahead)
            if (auto d = cam.decoded(j)) pictures.push_back(std::move(d));
        // One chunk per picture, so a worker measures whole pictures and no two workers share one.
        parallelChunks(int64_t(pictures.size()), int(pictures.size()), [&](int, int64_t b, int64_t e) {
            for (int64_t k = b; k < e; ++k) {
                pictures[size_t(k)]->meanLuma();
                pictures[size_t(k)]->sharpness();
                if (detail_ > 0) pictures[size_t(k)]->gradMap();
            }
        });
        if (stageTimes_) stageTimes_->decoding += std::chrono::duration<double>(Clock::now() - decodeStart).count();
    }

    ProjectionInput projectionInput(const ImageColorizer::Cam& cam, const CameraSetup& setup, int64_t i,
                                    double t) const {
        const CameraCalibration& cal = cam.calib;
        const SE3 pose = sensorPose(times_, poses_, t);
        ProjectionInput pin;
        pin.x = xs_.data();
        pin.y = ys_.data();
        pin.z = zs_.data();
        pin.worldToSensor = pose.inverse();
        // The camera's place in the world: its offset from the sensor turned by the sensor's
        // attitude, plus the sensor's position.
        pin.centre = pose.R.apply(cal.extrinsicTranslation) + pose.t;
        // A rotation refined for this very frame is preferred where the list reaches it, else the
        // camera's common one.
        pin.rotation = cam.perFrameRt && size_t(i) < cam.perFrameRt->size() ? (*cam.perFrameRt)[size_t(i)] : cam.Rt;
        pin.calib = &cal;
        pin.range2 = range2_;
        pin.splat = splat_;
        pin.focal = setup.focal;
        pin.spacing = spacing_;
        return pin;
    }

    // The points of the 5 m cells that may hold some the frame sees: within
    // the range of the camera centre and, for a fisheye, not wholly behind
    // it, and of those cells the runs whose boxes pass the same tests. The
    // cells keep their order and their points theirs, so that the points the
    // projection keeps come in the same order as without the tests.
    void gatherCandidates(const ProjectionInput& pin) {
        const Vec3& C = pin.centre;
        // One cell more than the range on each side. For a range of 20 m and a centre at the
        // origin that is cells -5 to 5 on each axis, 1331 lookups whatever the size of the cloud.
        const double L = range_ + 5;
        cells_.clear();
        const auto cellOf = [](double v) { return int64_t(std::floor(v / 5)); };
        for (int64_t kx = cellOf(C.x - L); kx <= cellOf(C.x + L); ++kx)
            for (int64_t ky = cellOf(C.y - L); ky <= cellOf(C.y + L); ++ky)
                for (int64_t kz = cellOf(C.z - L); kz <= cellOf(C.z + L); ++kz) {
                    // The layout of cellKey, here from cell numbers; the mask gives negative
                    // numbers the same bits in both.
                    const uint64_t key = (uint64_t(kz) & 0x1FFFFF) << 42 | (uint64_t(ky) & 0x1FFFFF) << 21 |
                                         (uint64_t(kx) & 0x1FFFFF);
                    const auto it = index_.find(key);
                    if (it != index_.end() && mayBeSeen(pin, kx, ky, kz)) cells_.push_back(&it->second);
                }
        const int64_t cells = int64_t(cells_.size());
        // Running totals of the runs: cell c owns the flags from runAt_[c] up to runAt_[c + 1].
        runAt_.assign(size_t(cells) + 1, 0);
        for (int64_t c = 0; c < cells; ++c) runAt_[size_t(c) + 1] = runAt_[size_t(c)] + runsOf(*cells_[size_t(c)]);
        runPasses_.resize(size_t(runAt_.back()));
        const RunTest test = runTest(pin);
        // On one processor: a few nanoseconds a run cost less than one more
        // meeting of the workers, which waits for the slowest of them.
        std::vector<int64_t> at(size_t(cells) + 1, 0);
        for (int64_t c = 0; c < cells; ++c) {
            const CellSpan& cell = *cells_[size_t(c)];
            uint8_t* passes = runPasses_.data() + runAt_[size_t(c)];
            int64_t count = 0;
            for (int64_t from = cell.begin, r = 0; from < cell.end; from += kRun, ++r) {
                passes[r] = test.mayPass(runBoxes_[size_t(cell.firstRun + r)]);
                count += passes[r] ? std::min(kRun, cell.end - from) : 0;
            }
            // Fixes where each cell's points will go, so that the workers below fill separate
            // parts of one array without locks and the order does not depend on their number.
            at[size_t(c) + 1] = at[size_t(c)] + count;
        }
        std::vector<int32_t>& cand = entries_.candidates;
        cand.resize(size_t(at.back()));
        parallelFor(cells, [&](int64_t b, int64_t e) {
            for (int64_t c = b; c < e; ++c) {
                const CellSpan& cell = *cells_[size_t(c)];
                const uint8_t* passes = runPasses_.data() + runAt_[size_t(c)];
                auto to = cand.begin() + at[size_t(c)];
                for (int64_t from = cell.begin, r = 0; from < cell.end; from += kRun, ++r) {
                    if (!passes[r]) continue;
                    const int64_t count = std::min(kRun, cell.end - from);
                    // The candidates are positions in cell order, not cloud indices; original_
                    // translates them when the cloud's own are needed.
                    std::iota(to, to + count, int32_t(from));
                    to += count;
                }
            }
        });
    }

    // Whether a point of cell (kx, ky, kz) may pass the projection's range
    // and, for a fisheye, its in-front test. Both are bounded over the cell's
    // box with a centimetre to spare for the rounding of the points' own tests.
    bool mayBeSeen(const ProjectionInput& pin, int64_t kx, int64_t ky, int64_t kz) const {
        constexpr double margin = 0.01;
        const Vec3 lo(5.0 * double(kx), 5.0 * double(ky), 5.0 * double(kz));
        // Distance from c to the 5 m interval that starts at a, 0 inside it.
        const auto gap = [](double c, double a) { return c < a ? a - c : c > a + 5 ? c - a - 5 : 0.0; };
        const double dx = gap(pin.centre.x, lo.x), dy = gap(pin.centre.y, lo.y), dz = gap(pin.centre.z, lo.z);
        // The cell's nearest point is already out of reach, so none of its points can pass.
        if (std::sqrt(dx * dx + dy * dy + dz * dz) > std::sqrt(pin.range2) + margin) return false;
        if (pin.calib->model != CameraCalibration::Model::fisheyeKB) return true;
        // The camera's depth is affine in the point: its largest over the box is at a corner.
        double front = -std::numeric_limits<double>::infinity();
        for (int corner = 0; corner < 8; ++corner) {
            const Vec3 p(lo.x + (corner & 1 ? 5 : 0), lo.y + (corner & 2 ? 5 : 0), lo.z + (corner & 4 ? 5 : 0));
            front = std::max(front, pin.calib->toCamera(pin.worldToSensor.apply(p), pin.rotation).z);
        }
        return front > -margin;
    }

    // The final pass's exposure harmonisation: the frame's gain against the
    // first pass's colours of the points it sees (1 when none). The entries
    // are sampled on the workers, then summed in candidate order so that the
    // gain does not depend on how the candidates were shared out.
    double harmonisedGain(const ImageColorizer::Decoded& image, const CameraSetup& setup, const DepthGrid& grid,
                          const CameraCalibration& cal, double kLum, int64_t kept) {
        const size_t entries = entries_.index.size();
        // The buffers grow and do not shrink, as the frames reuse them; entries beyond the present
        // count are stale and must not be read.
        if (seenLevel_.size() < entries) {
            seenLevel_.resize(entries), priorLevel_.resize(entries);
            sampled_.resize(entries);
        }
        const int64_t blocks = int64_t(entries_.blockEnds.size());
        const ViewSampler sample(image, cal.width, cal.height);
        runWorkers(T_, [&](int) {
            // Workers take the next free block until none is left. Each entry belongs to one
            // block, so the writes do not meet.
            for (int64_t b; (b = entries_.take(FrameEntries::harmonising)) < blocks;) {
                const auto [first, last] = entries_.blockEntries(b);
                for (int64_t j = first; j < last; ++j)
                    seenLevel_[size_t(j)] = harmonisationSample(sample, setup, grid, kLum, j);
            }
        });
        // On one processor while the others wait: without a branch, adding
        // nothing (+0, the sums being positive) for the entries left out.
        double sumImg = 0, sumPrior = 0;
        entries_.inCandidateOrder([&](int64_t begin, int64_t end) {
            for (int64_t j = begin; j < end; ++j) {
                const bool in = !std::isnan(seenLevel_[size_t(j)]);
                sumImg += in ? seenLevel_[size_t(j)] : 0.0;
                sumPrior += in ? priorLevel_[size_t(j)] : 0.0;
            }
        });
        const auto k = harmonisationGain(sumImg, sumPrior, kept);
        // A frame without a usable gain stays out of the statistics as well.
        if (!k) return 1;
        ++gained_;
        sumK_ += *k;
        sumK2_ += *k * *k;
        if (*k > 1.05 || *k < 0.95) ++regauged_;
        return *k;
    }

    // Entry j's brightness in the picture and its first-pass one (in
    // priorLevel_), or NaN when it takes no part: no prior, hidden, masked,
    // outside the picture, too dark or too bright.
    double harmonisationSample(const ViewSampler& sample, const CameraSetup& setup, const DepthGrid& grid, double kLum,
                               int64_t j) {
        constexpr double none = std::numeric_limits<double>::quiet_NaN();
        const int32_t pi = entries_.index[size_t(j)];
        // Marks the entry as not read yet, for the accumulation that receives these samples. An
        // entry that fell outside the picture gets kOutside instead, so the two cases stay
        // distinct.
        sampled_[size_t(j)][0] = kUnsampled;
        if (!sums_.hasPrior[size_t(pi)]) return none;
        const float u = entries_.u[size_t(j)], v = entries_.v[size_t(j)];
        const int64_t c = grid.cellOf(u, v);
        if (c < 0 || c >= grid.cells) {
            std::fprintf(stderr, "!! expoGain: k hors borne %" PRId64 "/%" PRId64 "\n", c, grid.cells);
            return none;
        }
        const double nearest = grid.nearest[size_t(c)];
        // Hidden when clearly behind the nearest depth of its cell: with 5 m, ratio 1.18 and
        // margin 0.3 the limit is 6.2 m. An infinite depth means the cell has nothing to hide
        // behind.
        if (occlusionOn_ && nearest < std::numeric_limits<double>::infinity() &&
            std::sqrt(double(entries_.d2[size_t(j)])) > nearest * setup.occlRatio + setup.occlMargin)
            return none;
        if (!grid.mask.empty() && grid.mask[size_t(c)]) return none;
        const auto rgb = sample(u, v);
        sampled_[size_t(j)] = rgb ? *rgb : std::array<double, 3>{kOutside, 0, 0};
        if (!rgb) return none;
        const double mm = ((*rgb)[0] + (*rgb)[1] + (*rgb)[2]) / 3;
        // Near black or near white the sensor no longer follows the light, so such a pixel would
        // bias the gain.
        if (mm < 15 || mm > 225) return none;
        priorLevel_[size_t(j)] =
            (double(sums_.priorR[size_t(pi)]) + sums_.priorG[size_t(pi)] + sums_.priorB[size_t(pi)]) / 3;
        return mm * kLum;
    }

    AccumulationInput accumulationInput(const ImageColorizer::Cam& cam, const CameraSetup& setup,
                                        const ImageColorizer::Decoded& image, const Vec3& centre, double t, int64_t i,
                                        double gain, double frameWeight, bool finalPass) {
        // The pointers borrow this object's arrays and the frame's picture, so the input is good
        // for the present frame and no longer.
        AccumulationInput ain;
        ain.calib = &cam.calib;
        ain.image = &image;
        ain.x = xs_.data();
        ain.y = ys_.data();
        ain.z = zs_.data();
        ain.original = original_.data();
        ain.time = cloud_.hasTime() ? ts_.data() : nullptr;
        ain.timeBase = cloud_.timeBase;
        ain.frameTime = t;
        ain.frameIndex = i;
        ain.points = n_;
        ain.onlyFrom = onlyFrom_;
        ain.gain = gain;
        ain.rmax = setup.rMax;
        ain.minElev = setup.minElev;
        ain.sinMinElev = setup.sinMinElev;
        ain.camZ = centre.z;
        ain.occlusion = occlusionOn_;
        ain.occlRatio = setup.occlRatio;
        ain.occlMargin = setup.occlMargin;
        ain.upright = cam.upright;
        ain.finalPass = finalPass;
        ain.photo = setup.photo;
        ain.sharp = float(frameWeight);
        ain.mertens = mertens_;
        ain.pureDistance = setup.pureDistance;
        ain.wpow = setup.wpow;
        ain.satW = setup.satW;
        ain.probe = probe_;
        ain.probeLock = &probeLock_;
        ain.detail = detail_;
        return ain;
    }

    // Frame i: its candidates projected with their depths, its picture
    // measured and blended into the points' sums. The first of two passes
    // keeps in `memo` what the final one may leave out (within the memos'
    // budget; never with splats, whose cells the memo does not follow).
    void colourFrame(ImageColorizer::Cam& cam, const CameraSetup& setup, DepthGrid& grid, int pass, int64_t i,
                     FrameMemo& memo) {
        const bool finalPass = pass == passes_;
        const double t = cam.frames[size_t(i)].time;
        auto clock = Clock::now();
        std::vector<Lap> laps;
        StageClock stages(stageTimes_);
        const ProjectionInput pin = projectionInput(cam, setup, i, t);
        gatherCandidates(pin);
        stages.stage(&RecolourProfile::candidates);
        if (entries_.candidates.empty()) return;
        if (profile_) lap("candidats(" + formatInt(int64_t(entries_.candidates.size())) + ")", laps, clock);
        // Recording is useful when a second pass will follow. The budget is tested before the
        // frame, so the last memo may overrun it slightly.
        const bool recording = pass == 1 && passes_ == 2 && splat_ == 0 && memoBytes_ < memoBudget();
        // The skip bits are laid out by candidate number, so a memo counts only when this pass
        // gathered as many candidates as the first did.
        const bool replaying = finalPass && memo.candidates > 0 && memo.candidates == int64_t(entries_.candidates.size());
        const FrameMemo* replay = replaying ? &memo : nullptr;
        entries_.record = recording;
        entries_.skip = replay ? replay->skip.data() : nullptr;
        entries_.plan(T_, oneBlockEach_);
        runWorkers(T_, [&](int k) { projectCandidates(k, pin, entries_, grid); });
        // The entries the memo skips are added back, so that the count, and with it the confidence
        // of the gain, is as if they had been projected.
        const int64_t kept = entries_.kept() + (replay ? replay->entries : 0);
        if (kept == 0) {
            stages.stage(&RecolourProfile::projection);
            return;
        }
        // Separate rounds of the workers: the merge needs all their projections, and the edges
        // need the merged depths of neighbouring cells.
        runWorkers(T_, [&](int k) { mergeDepth(k, grid); });
        runWorkers(T_, [&](int k) { depthEdges(k, grid); });
        stages.stage(&RecolourProfile::projection);
        if (profile_) lap("projection+zbuf+zEdge", laps, clock);
        const auto image = cam.decoded(i);
        stages.stage(&RecolourProfile::decoding);
        if (!image) return;
        if (profile_) lap("décodage", laps, clock);
        // Brings the picture's mean luma towards 0.45 within 0.8 to 1.2: a mean of 0.5 gives 0.9.
        // Photo mode shows one view per point and leaves its brightness alone.
        const double kLum = setup.photo ? 1.0 : std::clamp(0.45 / std::max(0.05, image->meanLuma()), 0.8, 1.2);
        const double sharp = image->sharpness();
        // Sharper pictures weigh more, from 0.25 for no sharpness towards 1.75; a sharpness of 150
        // gives exactly 1.
        const double frameWeight = 1.5 * sharp / (sharp + 150) + 0.25;
        if (profile_) lap("meanLuma+sharpness", laps, clock);
        if (detail_ > 0) {
            image->gradMap();
            if (profile_) lap("gradMap", laps, clock);
        }
        double kH = 1;
        bool harmonised = false;
        if (finalPass) {
            ++framesUsed_;
            candidatesKept_ += kept;
            harmonised = harmonize_ && !setup.photo;
            if (harmonised) kH = harmonisedGain(*image, setup, grid, cam.calib, kLum, kept);
        }
        AccumulationInput ain =
            accumulationInput(cam, setup, *image, pin.centre, t, i, kLum * kH, frameWeight, finalPass);
        // Hands over the colours the harmonisation already read, to save sampling the picture
        // twice. Without that step the buffer holds an earlier frame's samples and must not be
        // passed.
        if (harmonised) ain.sampled = sampled_.data();
        runWorkers(T_, [&](int k) { accumulateFrame(k, ain, entries_, grid, sums_); });
        if (recording) {
            memo = frameMemo(entries_);
            memoBytes_ += int64_t(memo.skip.size() * sizeof(uint64_t));
        }
        stages.stage(&RecolourProfile::accumulation);
        if (finalPass) {
            // Counted in the final pass, so a point refused in both passes is not counted twice.
            // The memo adds the refusals of the entries skipped this time.
            for (const auto& c : entries_.counters)
                for (int q = 0; q < 4; ++q) rejections_[size_t(q)] += c[size_t(q)];
            if (replay)
                for (int q = 0; q < 4; ++q) rejections_[size_t(q)] += replay->refused[size_t(q)];
            memo = {};
        }
        // Caps the profile at 15 lines for the whole run.
        if (profile_ && profileLines_ < 15) {
            lap("accumulation", laps, clock);
            logProfile(laps, pass, i);
        }
    }

    void logProfile(const std::vector<Lap>& laps, int pass, int64_t i) {
        std::string line =
            "  profil passe " + formatInt(pass == 1 && passes_ == 2 ? 1 : 2) + " image " + formatInt(i) + " : ";
        for (size_t l = 0; l < laps.size(); ++l)
            line += (l ? " · " : "") + laps[l].label + " " + formatFixed(laps[l].seconds, 2) + " s";
        elog(line);
        ++profileLines_;
    }

    // The colour choice and tone, then the run's lines and statistics.
    void finish() {
        std::function<void(const PointCloud&, const std::vector<uint8_t>&)> metric;
        // Unset or "0" turns the measure off, "1" runs it without a folder, and any other value is
        // taken as the folder.
        if (auto value = getEnv("DODUZ_COLOR_METRIC"); value && *value != "0")
            metric = [this, folder = *value == "1" ? std::nullopt : std::optional<std::string>(*value)](
                         const PointCloud& chosen, const std::vector<uint8_t>& coloured) {
                colorizer_.reprojectionMetric(chosen, coloured, poseAt(), range_, folder);
            };
        // Must come before finishColours, which pairs sum i with cloud point i; until here the
        // sums follow the cell order.
        sums_.scatter(original_);
        const ImageColorizer::Cam* model = colorizer_.modelCamera();
        ToneInfo tone;
        const int64_t colored = finishColours(cloud_, sums_, anyPhoto_, detail_,
                                              model ? model->calib.deviceModel : std::string(), &tone, metric);
        elog("Colorisation multi-vue : " + formatInt(colored) + "/" + formatInt(n_) + " colorés (" +
             pct1(100.0 * double(colored) / double(n_)) + "%) · " + formatInt(framesUsed_) + " frames · " +
             formatInt(candidatesKept_) + " candidats · rejets : occlusion " + formatInt(rejections_[0]) + ", ciel " +
             formatInt(rejections_[1]) + ", noir " + formatInt(rejections_[2]) + ", aberrants " +
             formatInt(rejections_[3]) + " · WB gains R" + formatFixed(tone.wb[0], 2) + " G" +
             formatFixed(tone.wb[1], 2) + " B" + formatFixed(tone.wb[2], 2));
        if (gained_ >= 1) {
            const double mean = sumK_ / double(gained_);
            // Standard deviation of the gains from their sum and sum of squares, guarded against a
            // tiny negative value from rounding.
            const double dev = std::sqrt(std::max(0.0, sumK2_ / double(gained_) - mean * mean));
            elog("Harmonisation d'exposition : " + formatInt(regauged_) + "/" + formatInt(gained_) +
                 " images regaugées de plus de 5 % (gain moyen " + formatFixed(mean, 3) + ", écart-type " +
                 formatFixed(dev, 3) + ")");
        }
        if (colored == 0)
            elog("recolorWorld : 0 point colorisé — vérifier calibration (extrinsèques/convention), "
                 "synchro temporelle images↔trajectoire, et la portée maxRange=" + formatShortest(maxRange_) + " m");
        colorizer_.setLastStats({n_, colored, framesUsed_, candidatesKept_, rejections_[0], rejections_[1],
                                 rejections_[2], rejections_[3]});
    }

    ImageColorizer& colorizer_;
    PointCloud& cloud_;
    const int64_t n_;
    const double maxRange_;
    const int64_t onlyFrom_;
    // A reference, so the caller's filter must live as long as the run; an empty function lets all
    // frames through.
    const std::function<bool(double)>& frameFilter_;
    RecolourProfile* stageTimes_;
    std::vector<double> times_;
    std::vector<SE3> poses_;

    // Switches.
    bool profile_ = false;
    double range_ = 20, range2_ = 400;
    std::optional<std::array<float, 4>> probe_;
    double occlScanner_ = 1.18, occlScannerM_ = 0.3;
    int64_t splat_ = 0;
    float detail_ = 0;
    double spacing_ = 0.05;
    int64_t zscale_ = 4;
    int T_ = 1;
    bool photo_ = false, harmonize_ = true, mertens_ = true, singlePass_ = false, occlusionOn_ = true;
    bool oneBlockEach_ = false;
    int passes_ = 2;

    // Indexed by position in cell order during the passes, like xs_, ys_ and zs_.
    PointSums sums_;
    std::unordered_map<uint64_t, CellSpan> index_;
    std::vector<RunBox> runBoxes_;  // per run of a cell's points
    std::vector<int32_t> original_;                                   // cloud index of each point in cell order
    std::vector<float> xs_, ys_, zs_, ts_;                            // coordinates and times in cell order
    std::vector<double> seenLevel_, priorLevel_;                      // per entry, for the harmonisation
    std::vector<std::array<double, 3>> sampled_;                      // per entry, its colour for the accumulation
    std::vector<const CellSpan*> cells_;  // the frame's candidate cells
    std::vector<int64_t> runAt_;          // per candidate cell, its first flag in runPasses_
    std::vector<uint8_t> runPasses_;      // per run of those cells, whether it may be seen
    std::mutex probeLock_;  // serialises the probe's lines
    // Reused from frame to frame, so it describes the present frame alone.
    FrameEntries entries_;
    std::vector<std::vector<FrameMemo>> memos_;  // per camera and frame, from the first pass
    int64_t memoBytes_ = 0;
    // 16 bytes a point for the memos' bits, beside 9 a candidate, reused
    // from frame to frame and let go before the final pass, for noting them.
    int64_t memoBudget() const { return 16 * n_; }

    // Progress and the run's counters.
    int64_t work_ = 0;
    double p0_ = 0, span_ = 0;
    int64_t framesDone_ = 0, framesUsed_ = 0, candidatesKept_ = 0;
    std::array<int64_t, 4> rejections_{};
    int64_t gained_ = 0, regauged_ = 0;
    double sumK_ = 0, sumK2_ = 0;
    bool anyPhoto_ = false;
    int64_t profileLines_ = 0;
};

}  // namespace

// Checks what Recolouring relies on: at least one point, since the closing percentage divides by
// the count, and at least one pose. A refusal still writes the statistics, so that the caller does
// not read those of an earlier run, and leaves the cloud's colours untouched.
void recolorWorld(ImageColorizer& colorizer, PointCloud& cloud, const std::vector<TrajPose>& trajectory,
                  double maxRange, int64_t onlyFrom, const std::function<bool(double)>& frameFilter,
                  RecolourProfile* stageTimes) {
    const int64_t n = cloud.count(), m = int64_t(trajectory.size());
    if (n < 1 || m == 0) {
        elog("recolorWorld : nuage vide ou trajectoire vide (n=" + formatInt(n) + ", traj=" + formatInt(m) +
             ") → pas de couleur");
        colorizer.setLastStats({n, 0, 0, 0, 0, 0, 0, 0});
        return;
    }
    if (n > int64_t(std::numeric_limits<int32_t>::max())) {
        // Point indices are 32-bit throughout; a larger cloud would wrap.
        elog("recolorWorld : nuage de " + formatInt(n) + " points, au-delà de 2^31 → pas de couleur");
        colorizer.setLastStats({n, 0, 0, 0, 0, 0, 0, 0});
        return;
    }
    Recolouring(colorizer, cloud, trajectory, maxRange, onlyFrom, frameFilter, stageTimes).run();
}

}  // namespace talvex
