// A station panorama's heading and tilt refined by matching the skyline seen
// in the photo with the cloud's skyline seen from the panorama's centre.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "engine/colour/image_colorizer.h"
#include "engine/core/common/log.h"
#include "engine/core/common/numfmt.h"
#include "engine/exports/station_tour.h"

namespace talvex::StationTour {
namespace {

// Reduces photo and cloud to the same kind of profile, one skyline row per column with -1 for
// none, so that two very different sources can be compared. The photo goes through skyMask,
// openMask and skylinePhoto; the cloud through depthRaw, despeckle and skylineDepth, again for
// each orientation tried. alignStation drives it: circCorr measures the heading offset, fitTilt
// the pitch and roll, and each candidate rotation is kept only if the re-rendered cloud skyline
// meets its acceptance limits. Heading must be settled before tilt, because the tilt step starts
// from the orientation and residual left in SkyFit.
constexpr double kPi = std::numbers::pi;
// Marks a depth cell that no point reached; the later stages tell empty from filled cells with
// std::isfinite.
constexpr float kInf = std::numeric_limits<float>::infinity();

// The rows a skyline is looked for in: the upper five eighths.
int skylineRows(int h) { return 5 * h / 8; }

}  // namespace

// Averages the block of source pixels behind each cell of the w by h grid and classifies the mean
// colour, giving 1 for sky and 0 otherwise. An image with bad dimensions or too few bytes gives an
// all-zero mask of the full size, so callers can still index it.
std::vector<uint8_t> skyMask(std::span<const uint8_t> rgb, int64_t srcW, int64_t srcH, int w, int h) {
    std::vector<uint8_t> mask(size_t(w) * size_t(h), 0);
    // Dividing the byte count, rather than multiplying the dimensions, keeps the check free of
    // overflow.
    if (srcW <= 0 || srcH <= 0 || int64_t(rgb.size()) / 3 / srcW < srcH) return mask;
    for (int e = 0; e < h; ++e) {
        const int64_t r0 = srcH * e / h, r1 = std::max(r0 + 1, srcH * (e + 1) / h);
        for (int i = 0; i < w; ++i) {
            // The max keeps at least one source column per cell when the source is narrower than
            // the grid: with srcW 100 and w 200, cell 0 would otherwise span columns 0 to 0.
            const int64_t c0 = srcW * i / w, c1 = std::max(c0 + 1, srcW * (i + 1) / w);
            int64_t sr = 0, sg = 0, sb = 0, cnt = 0;
            for (int64_t r = r0; r < r1 && r < srcH; ++r) {
                const uint8_t* p = rgb.data() + 3 * (r * srcW + c0);
                for (int64_t c = c0; c < c1 && c < srcW; ++c, p += 3) {
                    sr += p[0];
                    sg += p[1];
                    sb += p[2];
                    ++cnt;
                }
            }
            if (cnt == 0) continue;
            const int64_t r = sr / cnt, g = sg / cnt, b = sb / cnt;
            const int64_t hi = std::max({r, g, b}), lo = std::min({r, g, b});
            // Three ways to pass: bluish and not dark, nearly white, or fairly bright with little
            // colour. A mean of (100, 120, 140) passes the first, since 140 > 112 and 140 > 100; a
            // grey of 130 passes the last.
            const bool sky = (b > r + 12 && hi > 100) || hi > 235 || (hi - lo < 45 && hi > 120);
            mask[size_t(e) * size_t(w) + size_t(i)] = sky ? 1 : 0;
        }
    }
    return mask;
}

// Erodes then dilates with a 3 by 3 square, which removes sky patches too small to hold that
// square and roughly restores the larger ones. Columns wrap around because the panorama closes on
// itself; the first and last rows have no full neighbourhood and are copied unchanged.
std::vector<uint8_t> openMask(const std::vector<uint8_t>& mask, int w, int h) {
    auto pass = [w, h](const std::vector<uint8_t>& in, bool erode) {
        std::vector<uint8_t> out(in);
        for (int r = 1; r + 1 < h; ++r)
            for (int c = 0; c < w; ++c) {
                bool v = erode;
                for (int dr = -1; dr <= 1; ++dr)
                    for (int dc = -1; dc <= 1; ++dc) {
                        const bool s = in[size_t(r + dr) * size_t(w) + size_t((c + dc + w) % w)] != 0;
                        v = erode ? (v && s) : (v || s);
                    }
                out[size_t(r) * size_t(w) + size_t(c)] = v ? 1 : 0;
            }
        return out;
    };
    return pass(pass(mask, true), false);
}

// Scans each column downwards for the first six consecutive non-sky rows and returns the row where
// that run starts, or -1 if there is none. Shorter runs are skipped as thin objects or noise.
std::vector<int> skylinePhoto(const std::vector<uint8_t>& mask, int w, int h) {
    std::vector<int> profile(size_t(w), -1);
    const int rows = std::min(h, skylineRows(h));
    for (int c = 0; c < w; ++c) {
        int run = 0;
        for (int j = 0; j < rows; ++j) {
            run = mask[size_t(j) * size_t(w) + size_t(c)] ? 0 : run + 1;
            if (run == 6) {
                // Structure from the very top: no sky above it to speak of.
                profile[size_t(c)] = j < 8 ? -1 : j - 5;
                break;
            }
        }
    }
    return profile;
}

// Projects the points into an equirectangular depth image, keeping the nearest distance per cell.
// Column w/2 looks along the camera's +z, and row 0 along -y, so y points down: v.y/d of -0.5 is
// 30° above the horizon and lands at h/3.
std::vector<float> depthRaw(std::span<const Vec3> points, const Mat3& w2c, const Vec3& centre, int w, int h) {
    std::vector<float> depth(size_t(w) * size_t(h), kInf);
    for (const Vec3& p : points) {
        const Vec3 v = w2c.apply(p - centre);
        const double d = norm(v);
        // Written as a negated comparison so that a NaN distance is dropped along with points
        // closer than 0.3.
        if (!(d >= 0.3)) continue;
        const double u = (std::atan2(v.x, v.z) / (2 * kPi) + 0.5) * w;
        const double e = (std::asin(std::clamp(v.y / d, -1.0, 1.0)) / kPi + 0.5) * h;
        // An azimuth of exactly +π gives u equal to w, one past the last column, so this test also
        // protects the index below.
        if (!(u >= 0 && u < w && e >= 0 && e < h)) continue;
        float& cell = depth[size_t(int(e)) * size_t(w) + size_t(int(u))];
        cell = std::min(cell, float(d));
    }
    return depth;
}

// Empties cells with fewer than three of their eight neighbours at a similar depth, so stray
// points don't pass for a skyline. It reads the untouched input and writes to a copy, so one
// removal can't trigger another.
std::vector<float> despeckle(const std::vector<float>& depth, int w, int h) {
    std::vector<float> out(depth);
    for (int r = 1; r + 1 < h; ++r)
        for (int c = 0; c < w; ++c) {
            const float d = depth[size_t(r) * size_t(w) + size_t(c)];
            if (!std::isfinite(d)) continue;
            int alike = 0;
            for (int dr = -1; dr <= 1; ++dr)
                for (int dc = -1; dc <= 1; ++dc) {
                    if (dr == 0 && dc == 0) continue;
                    const float n = depth[size_t(r + dr) * size_t(w) + size_t((c + dc + w) % w)];
                    // The tolerance grows with distance: a cell at 10 counts neighbours between
                    // 8.5 and 11.5.
                    if (std::isfinite(n) && std::fabs(n - d) < 0.15f * d) ++alike;
                }
            if (alike < 3) out[size_t(r) * size_t(w) + size_t(c)] = kInf;
        }
    return out;
}

// Finds the cloud's skyline with a sliding window of nine rows that needs six filled cells. Unlike
// the photo's unbroken run, this tolerates up to three holes, since a projected cloud is sparse.
std::vector<int> skylineDepth(const std::vector<float>& depth, int w, int h) {
    std::vector<int> profile(size_t(w), -1);
    const int rows = std::min(h, skylineRows(h));
    for (int c = 0; c < w; ++c) {
        int inWindow = 0;
        for (int j = 0; j < rows; ++j) {
            if (std::isfinite(depth[size_t(j) * size_t(w) + size_t(c)])) ++inWindow;
            // Drops the row that has just left the window, so inWindow covers rows j-8 to j.
            if (j >= 9 && std::isfinite(depth[size_t(j - 9) * size_t(w) + size_t(c)])) --inWindow;
            if (j >= 8 && inWindow >= 6) {
                // The structure's first row in the window, as the photo's
                // skyline gives the first row of its run.
                int first = j - 8;
                while (!std::isfinite(depth[size_t(first) * size_t(w) + size_t(c)])) ++first;
                profile[size_t(c)] = first;
                break;
            }
        }
    }
    return profile;
}

// Correlates a with b at each circular shift, at a cost quadratic in n. A peak at k means a looks
// like b moved k columns to the right. Very short or all-zero signals return a default Corr, which
// also avoids dividing by zero below.
Corr circCorr(const std::vector<double>& a, const std::vector<double>& b) {
    const int64_t n = int64_t(std::min(a.size(), b.size()));
    double saa = 0, sbb = 0;
    for (int64_t i = 0; i < n; ++i) saa += a[size_t(i)] * a[size_t(i)], sbb += b[size_t(i)] * b[size_t(i)];
    if (n <= 8 || !(saa > 0) || !(sbb > 0)) return {};
    std::vector<double> corr(static_cast<size_t>(n));
    for (int64_t k = 0; k < n; ++k) {
        double s = 0;
        for (int64_t l = 0; l < n; ++l) s += a[size_t(l)] * b[size_t(((l - k) % n + n) % n)];
        corr[size_t(k)] = s;
    }
    int64_t k0 = 0;
    for (int64_t k = 1; k < n; ++k)
        if (corr[size_t(k)] > corr[size_t(k0)]) k0 = k;
    const double g = corr[size_t((k0 - 1 + n) % n)], h = corr[size_t(k0)], m = corr[size_t((k0 + 1) % n)];
    const double o = g - 2 * h + m;
    // Fits a parabola through the peak and its two neighbours for a sub-column position. With g 6,
    // h 10 and m 8, o is -6 and the offset is 1/6, towards the higher neighbour.
    const double offset = o == 0 ? 0.0 : std::clamp((g - m) * 0.5 / o, -1.0, 1.0);
    Corr r;
    r.k = double(k0) + offset;
    // Turns a shift of more than half a turn into the shorter negative one: with n 720, 700
    // becomes -20.
    if (r.k > 0.5 * double(n)) r.k -= double(n);
    const double normAB = std::sqrt(saa * sbb);
    r.pic = h / normAB;
    // Ten degrees in columns. pic2 is the best score farther than that from the peak, so the
    // peak's own shoulders don't count as a rival.
    const int64_t away = n * 10 / 360;
    double best = -std::numeric_limits<double>::infinity();
    for (int64_t l = 0; l < n; ++l) {
        const int64_t dist = std::min(std::llabs(l - k0), n - std::llabs(l - k0));
        if (dist > away) best = std::max(best, corr[size_t(l)]);
    }
    r.pic2 = best / normAB;
    return r;
}

// Fits the row gap between the skylines, in degrees, as a·cos θ + b·sin θ, the pattern a small
// tilt leaves around the horizon. Minimising the sum of absolute errors limits the pull of columns
// where the two see different things. With fewer than a fifth of the columns usable, mad is
// infinite and tiltWorthTrying refuses the fit.
Tilt fitTilt(const std::vector<int>& photo, const std::vector<int>& cloud, int w, int h) {
    std::vector<double> theta, d;
    for (int i = 0; i < w; ++i) {
        if (photo[size_t(i)] < 0 || cloud[size_t(i)] < 0) continue;
        theta.push_back((double(i) / w - 0.5) * 2 * kPi);
        d.push_back(double(photo[size_t(i)] - cloud[size_t(i)]) * 180.0 / h);
    }
    Tilt t;
    t.n = int64_t(d.size());
    if (t.n < w / 5) {
        t.mad = std::numeric_limits<double>::infinity();
        return t;
    }
    std::vector<double> cs(d.size()), sn(d.size());
    for (size_t i = 0; i < d.size(); ++i) cs[i] = std::cos(theta[i]), sn[i] = std::sin(theta[i]);
    auto cost = [&](double a, double b) {
        double s = 0;
        for (size_t i = 0; i < d.size(); ++i) s += std::fabs(d[i] - a * cs[i] - b * sn[i]);
        return s;
    };
    double ba = 0, bb = 0, best = std::numeric_limits<double>::infinity();
    for (int i = 0; i <= 80; ++i)
        for (int j = 0; j <= 24; ++j) {
            // Coarse grid in half degrees, a within ±20 and b within ±6; the second pass searches
            // ±0.5 around its winner in tenths.
            const double a = -20 + 0.5 * i, b = -6 + 0.5 * j, c = cost(a, b);
            if (c < best) best = c, ba = a, bb = b;
        }
    // Copied because ba and bb change during the refinement, whose grid must stay centred on the
    // coarse result.
    const double ca = ba, cb = bb;
    for (int i = -5; i <= 5; ++i)
        for (int j = -5; j <= 5; ++j) {
            const double a = ca + 0.1 * i, b = cb + 0.1 * j, c = cost(a, b);
            if (c < best) best = c, ba = a, bb = b;
        }
    std::vector<double> res(d.size());
    for (size_t i = 0; i < d.size(); ++i) res[i] = std::fabs(d[i] - ba * cs[i] - bb * sn[i]);
    std::sort(res.begin(), res.end());
    t.a = ba;
    t.b = bb;
    t.mad = res[res.size() / 2];
    return t;
}

bool headingWorthTrying(const Corr& c) { return c.pic >= 0.6 && c.pic - c.pic2 >= 0.04 && std::fabs(c.k) > 1.5; }

// Rejects loose fits, large angles, including b near the edge of fitTilt's grid, and tilts where
// both angles are 0.4° or less.
bool tiltWorthTrying(const Tilt& t) {
    return std::isfinite(t.mad) && t.mad < 8 && std::fabs(t.a) <= 12 && std::fabs(t.b) < 5.5 &&
           (std::fabs(t.a) > 0.4 || std::fabs(t.b) > 0.4);
}

// Demands a gain of 10% or 0.3°, whichever is larger: a residual of 5 must fall below 4.5, one of
// 2 below 1.7.
double tiltThreshold(double best) { return best - std::max(0.1 * best, 0.3); }

namespace {

// The sample: points within 35 m horizontally, thinned below 3 million.
std::vector<Vec3> nearSample(const PointCloud& cloud, const Vec3& centre) {
    const int64_t n = cloud.count();
    auto near = [&](int64_t i) {
        const double dx = double(cloud.x[size_t(i)]) - centre.x, dy = double(cloud.y[size_t(i)]) - centre.y;
        // The distance test already fails for a NaN x or y, but z takes no part in it and needs
        // its own check.
        return dx * dx + dy * dy <= 1225.0 && std::isfinite(cloud.z[size_t(i)]);
    };
    int64_t m = 0;
    for (int64_t i = 0; i < n; ++i) m += near(i) ? 1 : 0;
    // Integer division means thinning starts only at 3 million: 2.9 million points keep stride 1,
    // while 4 million get stride 2 and leave 2 million.
    const int64_t stride = m < 1500000 ? 1 : m / 1500000;
    std::vector<Vec3> sample;
    sample.reserve(size_t(m / stride + 1));
    for (int64_t i = 0, k = 0; i < n; ++i) {
        if (!near(i)) continue;
        if (k++ % stride == 0) sample.push_back({cloud.x[size_t(i)], cloud.y[size_t(i)], cloud.z[size_t(i)]});
    }
    return sample;
}

// A skyline profile less its mean, zero where it has no sky.
std::vector<double> signalOf(const std::vector<int>& profile) {
    double sum = 0;
    int64_t cnt = 0;
    for (int v : profile)
        if (v != -1) sum += v, ++cnt;
    const double mean = cnt > 0 ? sum / double(cnt) : 0.0;
    std::vector<double> s(size_t(kW), 0.0);
    // Columns without a skyline stay at 0, the level of the mean, so they add nothing to the
    // correlation.
    for (int i = 0; i < kW; ++i)
        if (profile[size_t(i)] != -1) s[size_t(i)] = profile[size_t(i)] - mean;
    return s;
}

double radians(double v) { return v * kPi / 180.0; }

// The photo's skyline against the cloud's seen from the station.
struct SkyMatch {
    // The reference members refer to the caller's objects, which must outlive the match; only
    // photoSignal is owned.
    const std::vector<int>& photoProfile;
    const std::vector<double> photoSignal;
    const std::vector<Vec3>& sample;
    const Vec3& centre;

    // Takes a camera-to-world rotation; its transpose is its inverse, which depthRaw needs to
    // bring points into the camera frame.
    std::vector<int> skyDepth(const Mat3& c) const {
        return skylineDepth(despeckle(depthRaw(sample, c.transpose(), centre, kW, kH), kW, kH), kW, kH);
    }
    // The median skyline gap in degrees; infinite when too few columns see sky in both.
    double residual(const std::vector<int>& cloudProfile) const {
        std::vector<double> dis;
        for (int i = 0; i < kW; ++i)
            if (photoProfile[size_t(i)] != -1 && cloudProfile[size_t(i)] != -1)
                dis.push_back(std::fabs(double(photoProfile[size_t(i)] - cloudProfile[size_t(i)])) * 180.0 / kH);
        if (int64_t(dis.size()) < kW / 5) return std::numeric_limits<double>::infinity();
        std::nth_element(dis.begin(), dis.begin() + ptrdiff_t(dis.size() / 2), dis.end());
        return dis[dis.size() / 2];
    }
};

// The orientation so far, the angles taken and the residual reached.
struct SkyFit {
    // Updated together with the angles and best whenever a candidate is accepted, so the four
    // always describe the same orientation.
    Mat3 current;
    double heading = 0, pitch = 0, roll = 0;
    double best = 0;
};

// The heading from the skylines' circular correlation, tried both ways.
void alignHeading(const SkyMatch& m, const Mat3& c2w0, const Corr& corr, double measured, double res0, SkyFit& f) {
    if (!headingWorthTrying(corr)) return;
    // The shift left after rotating must be under 35% of the original: for a k of 40, under 14
    // columns. Once a sign is accepted, its remaining shift becomes the limit the other must beat.
    double threshold = 0.35 * std::fabs(corr.k);
    for (const double psi : {measured, -measured}) {
        // Both signs start from c2w0, so they are alternatives and never add up. Multiplying on
        // the right turns about the camera's own y axis.
        const Mat3 cand = c2w0.mul(expSO3({0, radians(psi), 0}));
        const std::vector<int> profile = m.skyDepth(cand);
        const double kc = std::fabs(circCorr(m.photoSignal, signalOf(profile)).k);
        const double r = m.residual(profile);
        // The residual may worsen by up to half a degree, since a tilt not yet corrected can mask
        // the gain from a better heading.
        if (kc < threshold && r <= res0 + 0.5) {
            f.current = cand;
            f.heading = psi;
            f.best = r;
            threshold = kc;
        }
    }
}

// Pitch and roll from the skylines' sine fit, tried with each pair of signs.
Tilt alignTilt(const SkyMatch& m, SkyFit& f) {
    const Mat3 afterHeading = f.current;
    const Tilt tilt = fitTilt(m.photoProfile, m.skyDepth(afterHeading), kW, kH);
    if (!tiltWorthTrying(tilt)) return tilt;
    // f.best is finite here: residual and fitTilt need the same minimum of shared columns, and
    // tiltWorthTrying has already refused an infinite mad.
    double threshold = tiltThreshold(f.best);
    for (const auto& [s1, s2] : {std::pair{1, 1}, {1, -1}, {-1, 1}, {-1, -1}}) {
        // Each pair of signs is applied to the orientation saved after the heading step, not to
        // the last accepted candidate, so tilts don't accumulate.
        const Mat3 cand = afterHeading.mul(expSO3({radians(s1 * tilt.a), 0, radians(s2 * tilt.b)}));
        const double r = m.residual(m.skyDepth(cand));
        if (r < threshold) {
            f.current = cand;
            f.pitch = s1 * tilt.a;
            f.roll = s2 * tilt.b;
            f.best = r;
            threshold = r;
        }
    }
    return tilt;
}

}  // namespace

// Returns c2w0 unchanged if the photo can't be decoded, shows too little sky, or has too few cloud
// points near the station. Otherwise it returns the best orientation accepted, which is still c2w0
// when no candidate passes.
Mat3 alignStation(const Mat3& c2w0, const Vec3& centre, std::span<const uint8_t> jpeg, const PointCloud& cloud,
                  int64_t station) {
    const int W = kW, H = kH;
    const auto photo = ImageColorizer::decode(jpeg);
    if (!photo) return c2w0;
    const std::vector<int> photoProfile =
        skylinePhoto(openMask(skyMask({photo->rgb.data(), photo->rgb.size()}, photo->w, photo->h, W, H), W, H), W, H);
    const int64_t sky = std::count_if(photoProfile.begin(), photoProfile.end(), [](int v) { return v != -1; });
    if (sky <= 306) {
        elog("visite : station " + formatInt(station) + " — pas assez de ciel (" + formatInt(sky) + " colonnes sur " +
             formatInt(W) + "), cap constant conservé");
        return c2w0;
    }
    const std::vector<Vec3> sample = nearSample(cloud, centre);
    if (sample.size() <= 5000) return c2w0;
    const SkyMatch m{photoProfile, signalOf(photoProfile), sample, centre};

    const std::vector<int> startProfile = m.skyDepth(c2w0);
    const double res0 = m.residual(startProfile);
    const Corr corr = circCorr(m.photoSignal, signalOf(startProfile));
    // Converts the shift from columns to degrees; alignHeading needs both, the columns for its
    // limit and the degrees for the rotation.
    const double measured = corr.k * 360.0 / W;
    SkyFit f{c2w0};
    // Must be set before alignTilt, which derives its threshold from it even when no heading was
    // accepted.
    f.best = res0;
    alignHeading(m, c2w0, corr, measured, res0, f);
    const Tilt tilt = alignTilt(m, f);

    elog("visite : station " + formatInt(station) + " — ciel " + formatInt(sky) + " col., cap " +
         formatFixedSigned(f.heading, 1) + "° (mesuré " + formatFixedSigned(measured, 1) + "°, pic " +
         formatFixed(corr.pic, 2) + "/" + formatFixed(corr.pic2, 2) + "), tangage " + formatFixedSigned(f.pitch, 1) +
         "°, roulis " + formatFixedSigned(f.roll, 1) + "° (mesurés " + formatFixedSigned(tilt.a, 1) + "°/" +
         formatFixedSigned(tilt.b, 1) + "°, ajust. " + formatFixed(tilt.mad, 1) + "°) ; écart médian " +
         formatFixed(res0, 1) + "° → " + formatFixed(f.best, 1) + "°");
    return f.current;
}

}  // namespace talvex::StationTour
