/*
 * Turns GNSS fixes and a SLAM trajectory into a horizontal rotation, a translation and a height
 * shift, then applies them to point clouds. Fixes are filtered by quality, paired with trajectory
 * samples by time and projected to metres around a reference fix, after which solve finds the
 * rotation in closed form. Pairing compares raw times, so both inputs must share a clock before
 * compute runs; alignPPK and alignClock produce fixes shifted for that. alignClock uses the
 * residual of the same solve to score candidate offsets. No state is kept between calls.
 */
#include "engine/georef/georef_fit.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "engine/core/common/log.h"
#include "engine/core/common/numfmt.h"
#include "engine/georef/gnss_readers.h"

namespace talvex::Georeference {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180;

// Adds an explicit plus so the direction of a clock offset shows in the log: 400 with one decimal
// gives "+400.0".
std::string signedFixed(double v, int decimals) {
    const std::string s = formatFixed(v, decimals);
    return s.front() == '-' ? s : "+" + s;
}

int rtkFixed(const std::vector<Fix>& fixes) {
    return int(std::count_if(fixes.begin(), fixes.end(), [](const Fix& f) { return f.qual == 4; }));
}

// Cosine and sine of the turn, its translation in metres and the root mean square distance left
// after the fit. The defaults are the identity.
struct Rotation {
    double cy = 1, sy = 0, tx = 0, ty = 0;
    double rms = 0;
};

// The 2-D Procrustes rotation and translation of SLAM (x, y) onto (E, N).
Rotation solve(const std::vector<std::pair<double, double>>& slam, const std::vector<std::pair<double, double>>& en) {
    // Both lists must have the same length and not be empty, since the means divide by n; callers
    // check their pair count first.
    const double n = double(slam.size());
    double mx = 0, my = 0, mE = 0, mN = 0;
    for (size_t i = 0; i < slam.size(); ++i) {
        mx += slam[i].first;
        my += slam[i].second;
        mE += en[i].first;
        mN += en[i].second;
    }
    mx /= n;
    my /= n;
    mE /= n;
    mN /= n;
    double num = 0, den = 0;
    for (size_t i = 0; i < slam.size(); ++i) {
        const double dx = slam[i].first - mx, dy = slam[i].second - my;
        const double dE = en[i].first - mE, dN = en[i].second - mN;
        // The sums build up the sine and cosine of the turn, both scaled by the squared spread of
        // the points. A SLAM offset (1, 0) matching (0, 1) in east-north adds 1 to num and 0 to
        // den, so atan2 gives 90 degrees. If all points coincide both sums are 0 and the angle is
        // 0.
        num += dx * dN - dy * dE;
        den += dx * dE + dy * dN;
    }
    Rotation r;
    const double theta = std::atan2(num, den);
    r.cy = std::cos(theta);
    r.sy = std::sin(theta);
    // The translation carries the rotated SLAM centroid onto the east-north centroid, so it can
    // only be computed once the angle is known.
    r.tx = mE - (mx * r.cy - my * r.sy);
    r.ty = mN - (mx * r.sy + my * r.cy);
    double sq = 0;
    for (size_t i = 0; i < slam.size(); ++i) {
        const double e = slam[i].first * r.cy - slam[i].second * r.sy + r.tx - en[i].first;
        const double no = slam[i].first * r.sy + slam[i].second * r.cy + r.ty - en[i].second;
        sq += e * e + no * no;
    }
    r.rms = std::sqrt(sq / n);
    return r;
}

}  // namespace

std::pair<double, double> metersPerDegree(double latDeg) {
    const double phi = latDeg * kDeg;
    // The WGS 84 radii of curvature: along the meridian for latitude, across it for longitude, the
    // latter shrunk by the cosine of the latitude. At the equator W is 1, giving about 110574 m
    // and 111319 m per degree.
    const double s = std::sin(phi);
    const double W = std::sqrt(1 - 0.0066943799901413165 * s * s);
    return {6335439.3272928195 / (W * W * W) * kDeg, 6378137 / W * kDeg * std::cos(phi)};
}

// Takes latitude first but returns east first. Both directions scale at lat0 rather than at the
// point itself, which makes tangentToGeodetic its inverse.
std::pair<double, double> geodeticToTangent(double lat, double lon, double lat0, double lon0) {
    const auto [mLat, mLon] = metersPerDegree(lat0);
    return {(lon - lon0) * mLon, (lat - lat0) * mLat};
}

std::pair<double, double> tangentToGeodetic(double east, double north, double lat0, double lon0) {
    const auto [mLat, mLon] = metersPerDegree(lat0);
    return {lat0 + north / mLat, lon0 + east / mLon};
}

std::optional<size_t> nearestSample(const std::vector<TrajPose>& trajectory, double t) {
    if (trajectory.empty()) return std::nullopt;
    // The binary search needs samples in ascending time. It finds the first sample at or after t;
    // a t past the end falls back to the last sample.
    auto it = std::lower_bound(trajectory.begin(), trajectory.end(), t,
                               [](const TrajPose& p, double v) { return p.time < v; });
    size_t i = std::min(size_t(it - trajectory.begin()), trajectory.size() - 1);
    // The earlier neighbour wins only when strictly closer: with samples at 10 and 11, t = 10.5
    // picks 11.
    if (i > 0 && std::fabs(trajectory[i - 1].time - t) < std::fabs(trajectory[i].time - t)) --i;
    // Written as a negated test so that a NaN time is rejected too. A gap of exactly 2 s still
    // pairs.
    if (!(std::fabs(trajectory[i].time - t) <= 2)) return std::nullopt;
    return i;
}

std::vector<Fix> usable(const std::vector<Fix>& fixes) {
    std::vector<Fix> out;
    for (const Fix& f : fixes)
        if (f.qual >= 2 && f.sats >= 4 && f.hdop > 0 && f.hdop <= 20) out.push_back(f);
    return out;
}

Tier bestTier(const std::vector<Fix>& fixes) {
    const size_t total = fixes.size();
    auto tier = [&](auto keep) {
        std::vector<Fix> out;
        for (const Fix& f : fixes)
            if (keep(f)) out.push_back(f);
        return out;
    };
    // The share is taken of the list passed in, so 5 fixes out of 20 are accepted but 5 out of 21
    // are not, as a quarter is then 5.25.
    auto accepted = [&](size_t k) { return k >= 5 && double(k) >= 0.25 * double(total); };
    const std::string of = "/" + formatInt((long long)total);
    std::vector<Fix> fixed = tier([](const Fix& f) { return f.qual == 4; });
    if (accepted(fixed.size())) return {fixed, "RTK cm seuls : " + formatInt((long long)fixed.size()) + of};
    std::vector<Fix> cm = tier([](const Fix& f) { return f.qual >= 4; });
    if (accepted(cm.size())) return {cm, "RTK cm + flottant : " + formatInt((long long)cm.size()) + of};
    return {fixes, "toutes qualités : " + formatInt((long long)total)};
}

PpkChoice preferPPK(const std::vector<Fix>& ppk, const std::vector<Fix>& gga) {
    PpkChoice c;
    c.ppkCm = rtkFixed(usable(ppk));
    c.ggaCm = rtkFixed(usable(gga));
    // Ties go to PPK once it has 5 fixed solutions. It is also chosen whenever GGA has fewer than
    // 5, whatever its own count.
    c.usePPK = (c.ppkCm >= c.ggaCm && c.ppkCm >= 5) || c.ggaCm < 5;
    return c;
}

std::vector<Fix> alignPPK(const std::vector<Fix>& ppk, const std::vector<Fix>& gga) {
    if (ppk.size() < 6 || gga.size() < 6) return ppk;
    // PPK indices by time (a file across midnight is not in time order).
    std::vector<size_t> order(ppk.size());
    std::iota(order.begin(), order.end(), size_t(0));
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return ppk[a].time < ppk[b].time; });
    // Searches through the sorted index, leaving ppk in its original order for the output.
    auto closest = [&](double target) -> const Fix& {
        auto it = std::lower_bound(order.begin(), order.end(), target,
                                   [&](size_t i, double v) { return ppk[i].time < v; });
        size_t k = std::min(size_t(it - order.begin()), order.size() - 1);
        // The earlier fix wins a tie.
        if (k > 0 && std::fabs(ppk[order[k - 1]].time - target) <= std::fabs(ppk[order[k]].time - target)) --k;
        return ppk[order[k]];
    };
    // A first guess that assumes both recordings began together; the search below corrects it by
    // up to 5 s either way.
    const double diff = gga[0].time - ppk[0].time;
    double best = std::numeric_limits<double>::max(), bestA = 0;
    bool found = false;
    for (int step = 0; step <= 40; ++step) {
        const double a = -5 + 0.25 * step;
        double sum = 0;
        int pairs = 0;
        for (const Fix& g : gga) {
            // Moves the GGA time back onto the PPK clock. With diff = 900 and a = 0.5, a fix at
            // 1010 looks for PPK time 109.5.
            const double target = g.time - (diff + a);
            const Fix& p = closest(target);
            if (!(std::fabs(p.time - target) < 0.6)) continue;
            const double dN = (g.lat - p.lat) * 111320;
            // A degree of longitude shortens with latitude; without the cosine, east differences
            // would weigh too much and could shift the best offset.
            const double dE = (g.lon - p.lon) * 111320 * std::cos(g.lat * kDeg);
            sum += dN * dN + dE * dE;
            ++pairs;
        }
        if (pairs == 0) continue;
        const double rms = std::sqrt(sum / pairs);
        // More than 10 pairs are required so that a brief overlap cannot win by chance. On equal
        // residuals the earlier, more negative candidate stays.
        if (rms < best && pairs > 10) {
            best = rms;
            bestA = a;
            found = true;
        }
    }
    const double offset = found ? diff + bestA : diff;
    std::vector<Fix> out;
    out.reserve(ppk.size());
    // The satellite count and HDOP are replaced by values that pass the limits in usable, so only
    // quality can exclude these fixes afterwards.
    for (const Fix& p : ppk) out.push_back({p.time + offset, p.lat, p.lon, p.alt, p.qual, 99, 1.0});
    return out;
}

std::vector<Fix> alignClock(const std::vector<Fix>& fixes, const std::vector<TrajPose>& trajectory) {
    if (fixes.size() < 5 || trajectory.size() < 2) return fixes;
    const double c = fixes.front().time, e = fixes.back().time;
    const double f = trajectory.front().time, g = trajectory.back().time;
    // Overlap must cover more than half of the fixes' duration. For fixes at 0 to 100 s, a
    // trajectory starting at 40 shares 60 s and leaves them unchanged; one starting at 60 shares
    // 40 s and triggers the search.
    if (c <= g + 2 && e >= f - 2 && std::min(e, g) - std::max(c, f) > 0.5 * (e - c)) return fixes;

    std::vector<std::pair<double, double>> en;
    for (const Fix& x : fixes) en.push_back(geodeticToTangent(x.lat, x.lon, fixes[0].lat, fixes[0].lon));
    const size_t n = fixes.size();
    std::vector<std::pair<double, double>> slam, paired;
    // Scores an offset by refitting the rotation and translation from scratch, so only the shape
    // of the path matters, not its heading or position. The two buffers are cleared and reused on
    // each call.
    auto residu = [&](double offset) -> std::optional<double> {
        slam.clear();
        paired.clear();
        for (size_t i = 0; i < n; ++i) {
            const auto k = nearestSample(trajectory, fixes[i].time + offset);
            if (!k) continue;
            slam.push_back({trajectory[*k].pose.t.x, trajectory[*k].pose.t.y});
            paired.push_back(en[i]);
        }
        const size_t pairs = slam.size();
        // From 20 fixes up, half of them must pair; below that, 10 must. Without a minimum, a
        // handful of pairs at one end could fit almost perfectly at a wrong offset.
        if (n > 19 ? pairs < n / 2 : pairs < 10) return std::nullopt;
        return solve(slam, paired).rms;
    };
    // The range runs from the first fix landing 90 s before the trajectory starts to the last
    // landing 90 s after it ends. For a trajectory at 1000 to 1600 and fixes at 400 to 900, it is
    // 510 to 790.
    const double lo = f - c - 90, hi = g - e + 90;
    std::optional<double> bestValue;
    double best = 0;
    for (long k = 0; lo + 0.5 * double(k) <= hi; ++k) {
        const double x = lo + 0.5 * double(k);
        const auto r = residu(x);
        if (r && (!bestValue || *r < *bestValue)) {
            bestValue = r;
            best = x;
        }
    }
    if (!bestValue) {
        elog("géoréférencement : heures GGA impossibles à recaler sur la trajectoire — repère local");
        return {};
    }
    const double coarse = best;
    // Refines within half a second of the coarse winner in 0.05 s steps; the coarse offset stays
    // unless a step is strictly better.
    for (int k = 0; k <= 20; ++k) {
        const double x = coarse - 0.5 + 0.05 * k;
        const auto r = residu(x);
        if (r && *r < *bestValue) {
            bestValue = r;
            best = x;
        }
    }
    // The sign is flipped because best is what must be added to the fixes: a scanner clock 3600 s
    // behind is logged as -3600.0.
    elog("horloge du scanner : " + signedFixed(-best, 1) +
         " s par rapport à l'heure GPS — recalée sur la trajectoire (résidu " + formatFixed(*bestValue, 1) + " m)");
    std::vector<Fix> out = fixes;
    for (Fix& x : out) x.time += best;
    return out;
}

std::optional<Fit> compute(const std::vector<TrajPose>& trajectory, const std::vector<Fix>& input,
                           bool toutesQualites) {
    // With toutesQualites the input skips both usable and bestTier, so even fixes without
    // satellites or HDOP values count.
    const std::vector<Fix> fixes = toutesQualites ? input : bestTier(usable(input)).fixes;
    if (fixes.size() < 5 || trajectory.size() < 2) return std::nullopt;
    // The first kept fix anchors the plane and the heights even if it pairs with no sample itself.
    const Fix& origin = fixes.front();
    std::vector<std::pair<double, double>> slam, en;
    double sumU = 0, sumZ = 0;
    for (const Fix& f : fixes) {
        const auto k = nearestSample(trajectory, f.time);
        if (!k) continue;
        const Vec3& p = trajectory[*k].pose.t;
        slam.push_back({p.x, p.y});
        en.push_back(geodeticToTangent(f.lat, f.lon, origin.lat, origin.lon));
        sumU += f.alt - origin.alt;
        sumZ += p.z;
    }
    if (slam.size() < 5) return std::nullopt;
    const Rotation r = solve(slam, en);
    Fit fit;
    fit.cy = r.cy;
    fit.sy = r.sy;
    fit.tx = r.tx;
    fit.ty = r.ty;
    // Height gets a plain mean shift, no tilt: fixes averaging 1.5 m above the origin over samples
    // averaging z = 0.5 give tz = 1.
    fit.tz = sumU / double(slam.size()) - sumZ / double(slam.size());
    fit.info = {origin.lat, origin.lon, origin.alt, r.rms, int64_t(slam.size()), fit.cy, fit.sy, fit.tx, fit.ty, fit.tz};
    return fit;
}

std::optional<Fit> compute(const std::vector<TrajPose>& trajectory, const std::string& gpsBag) {
    return compute(trajectory, readGPSBag(gpsBag), false);
}

void apply(double cy, double sy, double tx, double ty, double tz, PointCloud& cloud) {
    const float c = float(cy), s = float(sy), x0 = float(tx), y0 = float(ty), z0 = float(tz);
    for (size_t i = 0; i < cloud.x.size(); ++i) {
        // Both coordinates are read before either is written, since the new y needs the old x.
        const float x = cloud.x[i], y = cloud.y[i];
        cloud.x[i] = x * c - y * s + x0;
        cloud.y[i] = y * c + x * s + y0;
        cloud.z[i] = cloud.z[i] + z0;
    }
}

}  // namespace talvex::Georeference
