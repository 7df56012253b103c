#include "engine/colour/world_recolor.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <numbers>
#include <span>
#include <unordered_map>

#include "engine/core/common/atomic_file.h"
#include "engine/core/common/env.h"
#include "engine/core/common/log.h"
#include "engine/core/common/numfmt.h"
#include "engine/core/common/progress.h"

namespace talvex {

namespace {

using world::Clock;

double envDouble(const char* name, double fallback) {
    if (auto v = getEnv(name))
        if (auto d = parseDouble(*v)) return *d;
    return fallback;
}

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

uint64_t cellKey(float x, float y, float z) {
    const auto k = [](float v) { return uint64_t(int64_t(std::floor(double(v) / 5))) & 0x1FFFFF; };
    return k(z) << 42 | k(y) << 21 | k(x);
}

}  // namespace

namespace world {

std::optional<double> harmonisationGain(double sumImage, double sumPrior, int64_t kept) {
    if (!(sumImage > 1)) return std::nullopt;
    const double ratio = sumPrior / sumImage;
    const double confidence = std::min(1.0, double(kept) / 5000);
    return std::clamp(1 + (ratio - 1) * confidence, 0.74, 1.35);
}

std::vector<uint8_t> staticMask(ImageColorizer::Cam& cam, const DepthGrid& grid) {
    const int64_t frames = int64_t(cam.frames.size());
    if (envIs("DODUZ_360_MASK", "0") || frames < 16) return {};
    const int64_t N = std::min<int64_t>(24, frames);
    const int64_t gw = grid.wd, gh = grid.hd, cells = grid.cells, z = grid.z;
    std::vector<double> sz(static_cast<size_t>(cells), 0), sz2(static_cast<size_t>(cells), 0), luma(static_cast<size_t>(cells));
    int64_t used = 0;
    for (int64_t j = 0; j < N; ++j) {
        const auto d = cam.decoded((2 * j + 1) * frames / (2 * N));
        if (!d) continue;
        for (int64_t gy = 0; gy < gh; ++gy)
            for (int64_t gx = 0; gx < gw; ++gx) {
                int64_t px = gx * z + z / 2, py = gy * z + z / 2;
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
        still[size_t(c)] = c / gw >= firstRow && std::sqrt(std::max(0.0, sz2[size_t(c)] / k - m * m)) < 0.35;
    }
    // Components with the horizontal wrap-around.
    std::vector<uint8_t> mask(size_t(cells), 0);
    std::vector<int32_t> label(size_t(cells), -1), stack, members;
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
            const int64_t next[4][2] = {{gy, (gx + 1) % gw}, {gy, (gx + gw - 1) % gw}, {gy - 1, gx}, {gy + 1, gx}};
            for (const auto& q : next) {
                if (q[0] < 0 || q[0] >= gh) continue;
                const int64_t nc = q[0] * gw + q[1];
                if (still[size_t(nc)] && label[size_t(nc)] < 0) {
                    label[size_t(nc)] = int32_t(c0);
                    stack.push_back(int32_t(nc));
                }
            }
        }
        if (int64_t(members.size()) >= minSize)
            for (int32_t c : members) mask[size_t(c)] = 1;
    }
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

int64_t finishColours(PointCloud& cloud, const PointSums& s, bool anyPhoto, float detailThreshold,
                      const std::string& deviceModel, ToneInfo* infoOut,
                      const std::function<void(const PointCloud&, const std::vector<uint8_t>&)>& afterChoice) {
    const int64_t n = cloud.count();
    std::vector<uint8_t> coloured(static_cast<size_t>(n), 0);
    std::vector<std::array<uint8_t, 3>> chosen(static_cast<size_t>(n));
    int64_t pure = 0;
    for (int64_t i = 0; i < n; ++i) {
        const size_t k = size_t(i);
        const auto mean = [&]() -> std::array<uint8_t, 3> {
            const auto q = [&](float v) { return uint8_t(std::clamp(double(v) / double(s.sumW[k]), 0.0, 255.0)); };
            return {q(s.sumR[k]), q(s.sumG[k]), q(s.sumB[k])};
        };
        const std::array<uint8_t, 3> best{s.bestR[k], s.bestG[k], s.bestB[k]};
        const std::array<uint8_t, 3> prior{s.priorR[k], s.priorG[k], s.priorB[k]};
        std::optional<std::array<uint8_t, 3>> c;
        if (anyPhoto) {
            if (s.best[k] > 0) c = best;
            else if (s.sumW[k] > 0) c = mean();
            else if (s.hasPrior[k]) c = prior;
        } else {
            const bool disagreement = s.seen[k] >= 5 && int64_t(s.consistent[k]) * 100 < int64_t(s.seen[k]) * 60;
            bool decided = false;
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
            chosen[k] = *c;
            coloured[k] = 1;
        }
    }
    if (detailThreshold > 0)
        elog("Meilleure vue sur zones à détail (seuil ∇=" + formatFixed(detailThreshold, 0) + ") : " + formatInt(pure) +
             " points (" + pct1(n > 0 ? 100.0 * double(pure) / double(n) : 0.0) + " %) en couleur pure");
    if (afterChoice) {
        PointCloud copy = cloud;
        copy.red.assign(size_t(n), 0);
        copy.green.assign(size_t(n), 0);
        copy.blue.assign(size_t(n), 0);
        for (int64_t i = 0; i < n; ++i)
            if (coloured[size_t(i)]) {
                copy.red[size_t(i)] = chosen[size_t(i)][0];
                copy.green[size_t(i)] = chosen[size_t(i)][1];
                copy.blue[size_t(i)] = chosen[size_t(i)][2];
            }
        afterChoice(copy, coloured);
    }

    ToneInfo t;
    // Grey-world white balance over the moderately bright, weakly coloured points.
    {
        int64_t count = 0;
        double sr = 0, sg = 0, sb = 0;
        for (int64_t i = 0; i < n; ++i) {
            if (!coloured[size_t(i)]) continue;
            const auto& c = chosen[size_t(i)];
            const int sum = c[0] + c[1] + c[2];
            if (sum < 60 || sum >= 708) continue;
            const int M = std::max({c[0], c[1], c[2]}), mn = std::min({c[0], c[1], c[2]});
            if (M >= 1 && double(M - mn) / M > 0.15) continue;
            ++count;
            sr += c[0];
            sg += c[1];
            sb += c[2];
        }
        if (count > 1000 && !envIs("DODUZ_COLOR_WB", "0")) {
            const double mR = sr / double(count), mG = sg / double(count), mB = sb / double(count);
            const double grey = (mR + mG + mB) / 3;
            t.wb = {std::clamp(grey / std::max(mR, 1.0), 0.8, 1.25), std::clamp(grey / std::max(mG, 1.0), 0.8, 1.25),
                    std::clamp(grey / std::max(mB, 1.0), 0.8, 1.25)};
        }
    }
    // Saturation profile of the device.
    std::optional<double> fixedFactor;
    if (deviceModel == "DIZ7") fixedFactor = 1.7;
    if (auto v = envDoubleOpt("DODUZ_COLOR_SAT")) fixedFactor = *v;

    std::array<int64_t, 256> hist{};
    int64_t lumaCount = 0, satCount = 0;
    double satSum = 0;
    auto corrected = [&](int64_t i) {
        const auto& c = chosen[size_t(i)];
        return std::array<double, 3>{c[0] * t.wb[0], c[1] * t.wb[1], c[2] * t.wb[2]};
    };
    auto lumaOf = [](const std::array<double, 3>& c) { return 0.299 * c[0] + 0.587 * c[1] + 0.114 * c[2]; };
    for (int64_t i = 0; i < n; ++i) {
        if (!coloured[size_t(i)]) continue;
        const auto c = corrected(i);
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
        t.lo = std::max(0.0, world::pct(hist, lumaCount, 0.005) - 4);
        t.hi = std::max(world::pct(hist, lumaCount, 0.995), t.lo + 24);
        const double S = envDouble("DODUZ_COLOR_SPAN", 160);
        if (t.hi - t.lo < S) {
            t.lo = std::max(0.0, (t.hi + t.lo) / 2 - S / 2);
            t.hi = std::min(255.0, t.lo + S);
            t.lo = std::max(0.0, t.hi - S);
        }
        range = t.hi - t.lo;
        const double x = std::clamp((world::pct(hist, lumaCount, 0.5) - t.lo) / range, 0.001, 1.0);
        const auto target = envDoubleOpt("DODUZ_COLOR_TARGET");
        const double aim = std::log((target ? *target : 128.0) / 255);
        t.gamma = std::clamp(aim / std::log(x), 0.85, 1.3);
    }
    if (auto g = envDoubleOpt("DODUZ_COLOR_GAMMA")) t.gamma = *g;
    t.scurve = envDouble("DODUZ_COLOR_SCURVE", 0.5);
    for (int k = 0; k < 256; ++k) {
        double L;
        if (!t.toneOn) {
            L = std::pow(std::min(1.0, k / 255.0), t.gamma);
        } else {
            const double x = std::clamp((k - t.lo) / range, 0.0, 1.0), y = std::pow(x, t.gamma);
            L = y + (y * y * (3 - 2 * y) - y) * t.scurve;
        }
        t.table[size_t(k)] = std::clamp(L, 0.0, 1.0) * 255;
    }
    t.satTarget = envDouble("DODUZ_COLOR_SATTARGET", 0.25);
    t.factor = fixedFactor.value_or(1.0);
    if (t.toneOn) {
        const int64_t step = std::max<int64_t>(1, n / 300000);
        double sum = 0;
        int64_t count = 0;
        for (int64_t i = 0; i < n; i += step) {
            if (!coloured[size_t(i)]) continue;
            const auto c = corrected(i);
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
        if (!fixedFactor && t.curveSat > 0.02) t.factor = std::clamp(t.satTarget / t.curveSat, 0.6, 2.2);
    } else {
        t.factor = 1;  // tone off: no saturation change
    }
    const bool plain = !t.toneOn || t.factor == 1;
    cloud.red.resize(size_t(n));
    cloud.green.resize(size_t(n));
    cloud.blue.resize(size_t(n));
    int64_t colouredCount = 0;
    for (int64_t i = 0; i < n; ++i) {
        const size_t k = size_t(i);
        std::array<double, 3> out{0, 0, 0};
        if (coloured[k]) {
            ++colouredCount;
            const auto c = corrected(i);
            const double Y = lumaOf(c);
            if (Y > 1) {
                const double Lo = t.table[size_t(std::min(255.0, Y))];
                for (int q = 0; q < 3; ++q) out[size_t(q)] = Lo / Y * c[size_t(q)];
                if (!plain) {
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
    }
    if (t.toneOn) {
        const std::string device = deviceModel.empty() ? (fixedFactor ? "?" : "inconnu") : deviceModel;
        const std::string suffix = " (profil " + device + (fixedFactor ? ", facteur fixe)" : ", asservi)");
        elog("Tonalité : niveaux [" + formatFixed(t.lo, 0) + ", " + formatFixed(t.hi, 0) + "] → [0, 255], gamma " +
             formatFixed(t.gamma, 2) + ", courbe en S " + formatFixed(t.scurve, 2) + ", saturation brute " +
             formatFixed(t.rawSat, 3) + ", après courbe " + formatFixed(t.curveSat, 3) + " → cible " +
             formatFixed(t.satTarget, 3) + ", facteur ×" + formatFixed(t.factor, 2) + suffix);
    }
    if (infoOut) *infoOut = t;
    return colouredCount;
}

}  // namespace world

void recolorWorld(ImageColorizer& colorizer, PointCloud& cloud, const std::vector<TrajPose>& trajectory,
                  double maxRange, int64_t onlyFrom, const std::function<bool(double)>& frameFilter,
                  RecolourProfile* stageTimes) {
    using namespace world;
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
    std::vector<double> times(static_cast<size_t>(m));
    std::vector<SE3> poses(static_cast<size_t>(m));
    for (int64_t i = 0; i < m; ++i) {
        times[size_t(i)] = trajectory[size_t(i)].time;
        poses[size_t(i)] = trajectory[size_t(i)].pose;
    }
    for (auto* ch : {&cloud.red, &cloud.green, &cloud.blue})
        if (int64_t(ch->size()) != n) ch->assign(size_t(n), 0);

    const bool profile = envIs("DODUZ_COLOR_PROFILE", "1");
    const auto start = Clock::now();
    PointSums sums(n);
    const double range = envDouble("DODUZ_COLOR_RANGE", maxRange);
    std::optional<std::array<float, 4>> probe;
    if (auto v = getEnv("DODUZ_COLOR_PROBE")) probe = parseProbe(*v);
    const double occlScanner = envDouble("DODUZ_COLOR_OCCL", 1.18), occlScannerM = envDouble("DODUZ_COLOR_OCCL_M", 0.3);
    const int64_t splat = envInteger("DODUZ_COLOR_SPLAT", 0);
    const float detail = float(envDouble("DODUZ_COLOR_DETAIL", 0));
    const double spacing = envDouble("DODUZ_COLOR_SPACING", 0.05);
    const int64_t zscale = std::clamp<int64_t>(envInteger("DODUZ_COLOR_ZSCALE", 4), 1, 32);
    const int T = workerCount();
    std::mutex probeLock;
    const double range2 = range * range;

    std::unordered_map<uint64_t, std::vector<int32_t>> index;
    index.reserve(16384);
    for (int64_t i = 0; i < n; ++i)
        index[cellKey(cloud.x[size_t(i)], cloud.y[size_t(i)], cloud.z[size_t(i)])].push_back(int32_t(i));

    auto& cams = colorizer.cams();
    const auto poseAt = [&](double t) { return sensorPose(times, poses, t); };
    if (envIs("DODUZ_REFINE_EXTR", "1"))
        for (auto& cam : cams) ImageColorizer::refineExtrinsic(*cam, cloud, poseAt);
    bool photo = false;
    if (!envIs("DODUZ_COLOR_PHOTO", "0") && cloud.hasTime()) {
        photo = true;
        elog("colorisation : MODE PHOTO (meilleure vue unique au score temporel)");
    }
    const bool harmonize = !envIs("DODUZ_EXPO_HARMONIZE", "0");
    const bool mertens = !envIs("DODUZ_MERTENS", "0");
    const bool singlePass = photo && noUprightCamera(cams) && !envIs("DODUZ_COLOR_2PASS", "1");
    if (singlePass) elog("colorisation : une seule passe (mode photo sur toutes les caméras)");
    const int passes = singlePass ? 1 : 2;
    int64_t totalFrames = 0;
    for (const auto& c : cams) totalFrames += int64_t(c->frames.size());
    const int64_t work = totalFrames * passes;
    const bool occlusionOn = occlScanner > 0;
    const double p0 = Progress::get(), span = std::max(p0, 0.99) - p0;
    int64_t framesDone = 0;
    int64_t framesUsed = 0, candidatesKept = 0;
    std::array<int64_t, 4> rejections{};
    int64_t gained = 0, regauged = 0;
    double sumK = 0, sumK2 = 0;
    bool anyPhoto = false;
    int64_t profileLines = 0;
    FrameEntries entries;
    std::vector<int32_t>& cand = entries.candidates;
    const bool oneBlockEach = envIs("DODUZ_COLOR_BLOCS", "0");

    for (int pass = 1; pass <= passes; ++pass) {
        const bool finalPass = pass == passes;
        const std::string passWord = singlePass ? "colorize" : (pass == 1 ? "color1" : "color2");
        Progress::setStage(passWord);
        if (finalPass && !singlePass) {
            for (int64_t i = 0; i < n; ++i) {
                const size_t k = size_t(i);
                if (sums.sumW[k] > 0) {
                    const auto q = [&](float v) { return uint8_t(std::clamp(double(v) / double(sums.sumW[k]), 0.0, 255.0)); };
                    sums.priorR[k] = q(sums.sumR[k]);
                    sums.priorG[k] = q(sums.sumG[k]);
                    sums.priorB[k] = q(sums.sumB[k]);
                    sums.hasPrior[k] = 1;
                }
            }
            std::fill(sums.sumR.begin(), sums.sumR.end(), 0.0f);
            std::fill(sums.sumG.begin(), sums.sumG.end(), 0.0f);
            std::fill(sums.sumB.begin(), sums.sumB.end(), 0.0f);
            std::fill(sums.sumW.begin(), sums.sumW.end(), 0.0f);
        }
        for (auto& camPtr : cams) {
            ImageColorizer::Cam& cam = *camPtr;
            const CameraCalibration& cal = cam.calib;
            const double focal = splatFocal(cal);
            const double thetaMax = envDouble("DODUZ_COLOR_THETA_MAX", 0);
            const float wpow = float(envDouble("DODUZ_COLOR_WPOW", 1));
            const float satW = float(envDouble("DODUZ_COLOR_SAT_W", 0));
            const double minElev = envDouble("DODUZ_COLOR_MIN_ELEV", 0);
            const double sinMinElev = std::sin(minElev * std::numbers::pi / 180);
            const bool pureD = envIs("DODUZ_COLOR_PURE_D", "1");
            double rMax = std::numeric_limits<double>::max();
            if (cal.model == CameraCalibration::Model::fisheyeKB && thetaMax > 0) {
                const double th = thetaMax * std::numbers::pi / 180, t2 = th * th;
                rMax = cal.fx * th * (1 + cal.k1 * t2 + cal.k2 * t2 * t2 + cal.k3 * t2 * t2 * t2 + cal.k4 * t2 * t2 * t2 * t2);
            }
            DepthGrid grid(cal.width, cal.height, zscale, T);
            const double occlRatio = cam.upright ? envDouble("DODUZ_360_OCCL", 1.08) : occlScanner;
            const double occlMargin = cam.upright ? envDouble("DODUZ_360_OCCL_M", 0.15) : occlScannerM;
            if (cam.upright) {
                grid.mask = staticMask(cam, grid);
                int64_t masked = 0;
                for (uint8_t v : grid.mask) masked += v;
                elog("colorisation " + cal.name + " : masque opérateur/perche = " +
                     pct1(100.0 * double(masked) / double(grid.cells)) + " % de l'image");
                if (auto path = getEnv("DODUZ_360_MASK_DEBUG"); path && pass == 1 && passes == 2) {
                    std::string pgm = "P5\n" + formatInt(grid.wd) + " " + formatInt(grid.hd) + "\n255\n";
                    for (int64_t c = 0; c < grid.cells; ++c)
                        pgm.push_back(char(!grid.mask.empty() && grid.mask[size_t(c)] ? 255 : 0));
                    try {
                        writeFileAtomically(*path, pgm);
                    } catch (...) {
                    }
                }
            }
            const int64_t prefetchGroup = envIs("DODUZ_COLOR_PREFETCH", "0") ? 1 : std::max(1, std::min(T, 12));
            const bool photoCam = photo && !cam.upright;
            anyPhoto = anyPhoto || photoCam;
            const auto camStart = Clock::now();
            const int64_t Fc = int64_t(cam.frames.size());
            const Mat3 camRt = cam.Rt;
            for (int64_t i = 0; i < Fc; ++i) {
                const double t = cam.frames[size_t(i)].time;
                if (i % 20 == 0) {
                    if (work >= 1) Progress::set(p0 + double(framesDone) * span / double(work));
                    if (i > 0) {
                        const double elapsed = std::chrono::duration<double>(Clock::now() - camStart).count();
                        const double eta = elapsed / double(i) * double(Fc - i);
                        Progress::setStage(passWord + "|" + cal.name + " · " + formatInt(i) + "/" + formatInt(Fc) +
                                           " · ~" + fmtEta(eta));
                        if (i % 100 == 0)
                            elog("  colorisation passe " + formatInt(pass) + "/" + formatInt(passes) + " · " + cal.name +
                                 " " + formatInt(i) + "/" + formatInt(Fc) + " images · " +
                                 formatFixed(double(i) / std::max(elapsed, 1e-9), 1) + " img/s · reste ~" +
                                 formatFixed(eta, 0) + " s");
                    }
                }
                if (prefetchGroup >= 2 && i % prefetchGroup == 0) {
                    std::vector<int64_t> ahead;
                    for (int64_t j = i; j < std::min(Fc, i + prefetchGroup); ++j)
                        if (!frameFilter || frameFilter(cam.frames[size_t(j)].time)) ahead.push_back(j);
                    const auto decodeStart = Clock::now();
                    cam.prefetch(ahead);
                    if (stageTimes)
                        stageTimes->decoding += std::chrono::duration<double>(Clock::now() - decodeStart).count();
                }
                if (frameFilter && !frameFilter(t)) {
                    ++framesDone;
                    continue;
                }
                auto clock = Clock::now();
                std::vector<Lap> laps;
                // Stage times for the caller: one clock reading per stage.
                auto stageClock = clock;
                const auto stage = [&](double RecolourProfile::*field) {
                    if (!stageTimes) return;
                    const auto now = Clock::now();
                    stageTimes->*field += std::chrono::duration<double>(now - stageClock).count();
                    stageClock = now;
                };
                const SE3 pose = sensorPose(times, poses, t);
                ProjectionInput pin;
                pin.x = cloud.x.data();
                pin.y = cloud.y.data();
                pin.z = cloud.z.data();
                pin.worldToSensor = pose.inverse();
                pin.centre = pose.R.apply(cal.extrinsicTranslation) + pose.t;
                pin.rotation = cam.perFrameRt && size_t(i) < cam.perFrameRt->size() ? (*cam.perFrameRt)[size_t(i)] : camRt;
                pin.calib = &cal;
                pin.range2 = range2;
                pin.splat = splat;
                pin.focal = focal;
                pin.spacing = spacing;
                const double L = range + 5;
                cand.clear();
                const Vec3& C = pin.centre;
                const auto cellOf = [](double v) { return int64_t(std::floor(v / 5)); };
                for (int64_t kx = cellOf(C.x - L); kx <= cellOf(C.x + L); ++kx)
                    for (int64_t ky = cellOf(C.y - L); ky <= cellOf(C.y + L); ++ky)
                        for (int64_t kz = cellOf(C.z - L); kz <= cellOf(C.z + L); ++kz) {
                            const uint64_t key = (uint64_t(kz) & 0x1FFFFF) << 42 | (uint64_t(ky) & 0x1FFFFF) << 21 |
                                                 (uint64_t(kx) & 0x1FFFFF);
                            const auto it = index.find(key);
                            if (it != index.end()) cand.insert(cand.end(), it->second.begin(), it->second.end());
                        }
                stage(&RecolourProfile::candidates);
                if (cand.empty()) {
                    ++framesDone;
                    continue;
                }
                if (profile) lap("candidats(" + formatInt(int64_t(cand.size())) + ")", laps, clock);
                entries.plan(T, oneBlockEach);
                runWorkers(T, [&](int k) { projectCandidates(k, pin, entries, grid); });
                const int64_t kept = entries.kept();
                if (kept == 0) {
                    stage(&RecolourProfile::projection);
                    ++framesDone;
                    continue;
                }
                runWorkers(T, [&](int k) { mergeDepth(k, grid); });
                runWorkers(T, [&](int k) { depthEdges(k, grid); });
                stage(&RecolourProfile::projection);
                if (profile) lap("projection+zbuf+zEdge", laps, clock);
                const auto image = cam.decoded(i);
                stage(&RecolourProfile::decoding);
                if (!image) {
                    ++framesDone;
                    continue;
                }
                if (profile) lap("décodage", laps, clock);
                const double kLum = photoCam ? 1.0 : std::clamp(0.45 / std::max(0.05, image->meanLuma()), 0.8, 1.2);
                const double sharp = image->sharpness();
                const double frameWeight = 1.5 * sharp / (sharp + 150) + 0.25;
                if (profile) lap("meanLuma+sharpness", laps, clock);
                if (detail > 0) {
                    image->gradMap();
                    if (profile) lap("gradMap", laps, clock);
                }
                double kH = 1;
                if (finalPass) {
                    ++framesUsed;
                    candidatesKept += kept;
                    if (harmonize && !photoCam) {
                        double sumImg = 0, sumPrior = 0;
                        for (int w = 0; w < T; ++w)
                            for (int64_t j = entries.offsets[size_t(w)];
                                 j < entries.offsets[size_t(w)] + entries.counts[size_t(w)]; ++j) {
                                const int32_t pi = entries.index[size_t(j)];
                                if (!sums.hasPrior[size_t(pi)]) continue;
                                const float u = entries.u[size_t(j)], v = entries.v[size_t(j)];
                                const int64_t c = grid.cellOf(u, v);
                                if (c < 0 || c >= grid.cells) {
                                    std::fprintf(stderr, "!! expoGain: k hors borne %" PRId64 "/%" PRId64 "\n", c,
                                                 grid.cells);
                                    continue;
                                }
                                const float zmin = grid.merged[size_t(c)];
                                if (occlusionOn && zmin < kEmptyDepth &&
                                    std::sqrt(double(entries.d2[size_t(j)])) >
                                        std::sqrt(double(zmin)) * occlRatio + occlMargin)
                                    continue;
                                if (!grid.mask.empty() && grid.mask[size_t(c)]) continue;
                                const auto rgb = image->sampleBilinear(u, v, cal.width, cal.height);
                                if (!rgb) continue;
                                const double mm = ((*rgb)[0] + (*rgb)[1] + (*rgb)[2]) / 3;
                                if (mm < 15 || mm > 225) continue;
                                sumImg += mm * kLum;
                                sumPrior += (double(sums.priorR[size_t(pi)]) + sums.priorG[size_t(pi)] +
                                             sums.priorB[size_t(pi)]) / 3;
                            }
                        if (auto k = harmonisationGain(sumImg, sumPrior, kept)) {
                            kH = *k;
                            ++gained;
                            sumK += kH;
                            sumK2 += kH * kH;
                            if (kH > 1.05 || kH < 0.95) ++regauged;
                        }
                    }
                }
                AccumulationInput ain;
                ain.calib = &cal;
                ain.image = image.get();
                ain.x = cloud.x.data();
                ain.y = cloud.y.data();
                ain.z = cloud.z.data();
                ain.time = cloud.hasTime() ? cloud.time.data() : nullptr;
                ain.timeBase = cloud.timeBase;
                ain.frameTime = t;
                ain.frameIndex = i;
                ain.points = n;
                ain.onlyFrom = onlyFrom;
                ain.gain = kLum * kH;
                ain.rmax = rMax;
                ain.minElev = minElev;
                ain.sinMinElev = sinMinElev;
                ain.camZ = C.z;
                ain.occlusion = occlusionOn;
                ain.occlRatio = occlRatio;
                ain.occlMargin = occlMargin;
                ain.upright = cam.upright;
                ain.finalPass = finalPass;
                ain.photo = photoCam;
                ain.sharp = float(frameWeight);
                ain.mertens = mertens;
                ain.pureDistance = pureD;
                ain.wpow = wpow;
                ain.satW = satW;
                ain.probe = probe;
                ain.probeLock = &probeLock;
                ain.detail = detail;
                runWorkers(T, [&](int k) { accumulateFrame(k, ain, entries, grid, sums); });
                stage(&RecolourProfile::accumulation);
                if (finalPass)
                    for (const auto& c : entries.counters)
                        for (int q = 0; q < 4; ++q) rejections[size_t(q)] += c[size_t(q)];
                if (profile && profileLines < 15) {
                    lap("accumulation", laps, clock);
                    std::string line = "  profil passe " + formatInt(pass == 1 && passes == 2 ? 1 : 2) + " image " +
                                       formatInt(i) + " : ";
                    for (size_t l = 0; l < laps.size(); ++l)
                        line += (l ? " · " : "") + laps[l].label + " " + formatFixed(laps[l].seconds, 2) + " s";
                    elog(line);
                    ++profileLines;
                }
                ++framesDone;
            }
            grid.release();
        }
    }
    const auto finishStart = Clock::now();

    std::function<void(const PointCloud&, const std::vector<uint8_t>&)> metric;
    if (auto value = getEnv("DODUZ_COLOR_METRIC"); value && *value != "0")
        metric = [&, folder = *value == "1" ? std::nullopt : std::optional<std::string>(*value)](
                     const PointCloud& chosen, const std::vector<uint8_t>& coloured) {
            colorizer.reprojectionMetric(chosen, coloured, poseAt, range, folder);
        };
    const ImageColorizer::Cam* model = colorizer.modelCamera();
    ToneInfo tone;
    const int64_t colored = finishColours(cloud, sums, anyPhoto, detail,
                                          model ? model->calib.deviceModel : std::string(), &tone, metric);
    elog("Colorisation multi-vue : " + formatInt(colored) + "/" + formatInt(n) + " colorés (" +
         pct1(100.0 * double(colored) / double(n)) + "%) · " + formatInt(framesUsed) + " frames · " +
         formatInt(candidatesKept) + " candidats · rejets : occlusion " + formatInt(rejections[0]) + ", ciel " +
         formatInt(rejections[1]) + ", noir " + formatInt(rejections[2]) + ", aberrants " + formatInt(rejections[3]) +
         " · WB gains R" + formatFixed(tone.wb[0], 2) + " G" + formatFixed(tone.wb[1], 2) + " B" +
         formatFixed(tone.wb[2], 2));
    if (gained >= 1) {
        const double mean = sumK / double(gained);
        const double dev = std::sqrt(std::max(0.0, sumK2 / double(gained) - mean * mean));
        elog("Harmonisation d'exposition : " + formatInt(regauged) + "/" + formatInt(gained) +
             " images regaugées de plus de 5 % (gain moyen " + formatFixed(mean, 3) + ", écart-type " +
             formatFixed(dev, 3) + ")");
    }
    if (colored == 0)
        elog("recolorWorld : 0 point colorisé — vérifier calibration (extrinsèques/convention), "
             "synchro temporelle images↔trajectoire, et la portée maxRange=" + formatShortest(maxRange) + " m");
    colorizer.setLastStats(
        {n, colored, framesUsed, candidatesKept, rejections[0], rejections[1], rejections[2], rejections[3]});
    if (stageTimes) {
        const auto end = Clock::now();
        stageTimes->finishing += std::chrono::duration<double>(end - finishStart).count();
        stageTimes->total += std::chrono::duration<double>(end - start).count();
    }
}

}  // namespace talvex
