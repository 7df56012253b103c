/*
 * Rebuilds the height of an odometry trajectory across stair walks, using the rise that the IMU
 * measures there. Candidate transits run between STATION presses when the environment gives at
 * least two, otherwise between the stops around the caller's degenerate windows; either way they
 * are sorted and merged. Each transit's IMU samples are integrated twice, and a plausible rise
 * replaces the odometry's. Outside the transits, from the first one on, height changes only while
 * the operator moves. A running height passes from one transit to the next, so they must be
 * handled in time order. When no transit needs correcting, the input comes back unchanged.
 */
#include "engine/extraction/stair_restitch.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "engine/core/common/env.h"
#include "engine/core/common/log.h"
#include "engine/core/common/numfmt.h"
#include "talvex.h"

namespace talvex::VaruBridge {

namespace {

constexpr double kStopSpeed = 0.15;  // m/s: below it the operator stands still

// Press times from a comma-separated list, in ascending order. Empty, unparsable and non-finite
// pieces are skipped, so "12.5,,3" gives 3 and 12.5. Duplicates stay in; the pair they form is too
// short to become a transit.
std::vector<double> pressesFromEnv() {
    std::vector<double> out;
    const std::string text = getEnv("DODUZ_VARU_STATION_PRESSES").value_or("");
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        const std::string_view piece(text.data() + start, comma - start);
        if (!piece.empty()) {
            const auto v = parseDouble(piece);
            if (v && std::isfinite(*v)) out.push_back(*v);
        }
        // With no comma left, this puts start past text.size() and ends the loop; an empty text
        // takes one pass and yields nothing.
        start = comma + 1;
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::string t1(double v) { return formatFixed(v, 1); }

// Finds stops in a trajectory from its smoothed speed. It keeps a reference to the poses, so they
// must outlive it and stay unchanged; stairRestitch edits a separate copy for that reason.
class Stairs {
public:
    Stairs(const std::vector<TumPose>& traj) : traj_(traj), n_(traj.size()) { speeds(); }

    // Smallest k in 0 .. n-2 with t_k >= tau, else n-1.
    size_t firstAtOrAfter(double tau) const {
        for (size_t k = 0; k + 1 < n_; ++k)
            if (traj_[k].t >= tau) return k;
        // Needs at least one pose, since n_ - 1 would wrap at zero; stairRestitch turns away short
        // inputs before it builds this class.
        return n_ - 1;
    }
    bool still(size_t k) const { return v_[k] < kStopSpeed; }
    double speed(size_t k) const { return v_[k]; }

    // End of the stop of 3 s or more that precedes tau.
    std::optional<double> finArretAvant(double tau) const {
        const size_t k0 = firstAtOrAfter(tau);
        if (k0 == 0) return std::nullopt;
        double run = 0;
        for (size_t k = k0; k >= 1; --k) {
            // Going backwards, any moving pose restarts the count, so the 3 s must be unbroken.
            if (still(k)) run += traj_[k].t - traj_[k - 1].t;
            else run = 0;
            if (run >= 3) {
                // The walk back stands inside the stop, so the index steps forward again by the
                // stop's length, counted in poses 0.1 s apart. With k = 171 and a run of 3.0 s, m
                // is 201, the pose just after the still ones, capped at the pose where the search
                // began.
                const size_t m = std::min(k0, k + size_t(std::floor(run / 0.1)));
                return traj_[m].t;
            }
        }
        return std::nullopt;
    }

    // Start of the stop of 3 s or more that follows tau.
    std::optional<double> debutArretApres(double tau) const {
        if (n_ <= 1) return std::nullopt;
        // n_ marks "no pose at or after tau"; firstAtOrAfter would return the last pose instead
        // and hide that case.
        size_t k0 = n_;
        for (size_t k = 0; k + 1 < n_; ++k)
            if (traj_[k].t >= tau) {
                k0 = k;
                break;
            }
        if (k0 == n_) return std::nullopt;
        double run = 0;
        size_t first = k0;
        for (size_t k = k0; k + 1 < n_; ++k) {
            if (still(k)) {
                // A zero run means a new stop begins here, and its first pose gives the time
                // returned once 3 s have built up.
                if (run == 0) first = k;
                run += traj_[k + 1].t - traj_[k].t;
                if (run >= 3) return traj_[first].t;
            } else {
                run = 0;
            }
        }
        return std::nullopt;
    }

private:
    // Speed at each pose, averaged over the poses less than 0.5 s away on either side, so that a
    // single jittery step neither breaks a stop nor fakes one. The window always holds the pose
    // itself, so the division is never by zero.
    void speeds() {
        std::vector<double> s(n_, 0.0);
        for (size_t k = 1; k < n_; ++k) {
            const double dt = traj_[k].t - traj_[k - 1].t;
            // Poses with nearly equal or backward times keep speed 0, which avoids dividing by a
            // tiny or negative interval.
            if (dt > 0.0001) s[k] = norm(traj_[k].p - traj_[k - 1].p) / dt;
        }
        v_.assign(n_, 0.0);
        for (size_t k = 0; k < n_; ++k) {
            size_t lo = k;
            while (lo > 0 && traj_[k].t - traj_[lo - 1].t < 0.5) --lo;
            size_t hi = k + 1;
            while (hi < n_ && traj_[hi].t - traj_[k].t < 0.5) ++hi;
            double sum = 0;
            for (size_t j = lo; j < hi; ++j) sum += s[j];
            v_[k] = sum / double(hi - lo);
        }
    }

    const std::vector<TumPose>& traj_;
    size_t n_;
    std::vector<double> v_;
};

// Rotation of angle |w| about w (Rodrigues).
Mat3 expRotation(const Vec3& axis, double angle) { return expSO3(axis * angle); }

struct ImuTransit {
    double h = 0;  // climb, m
    Vec3 delta;    // displacement in the sensor frame at the start, m
};

// Double integration of the transit's IMU samples; none when the samples do
// not allow it (too few static or transit samples, no clear gravity).
std::optional<ImuTransit> measureTransit(const std::vector<ImuSample>& imu, double A, double B) {
    Vec3 sumAcc, sumGyro;
    size_t nStatic = 0;
    std::vector<const ImuSample*> transit;
    for (const ImuSample& s : imu) {
        if (s.time >= A - 6 && s.time < A) {
            sumAcc += s.accel;
            sumGyro += s.gyro;
            ++nStatic;
        }
        if (s.time >= A && s.time <= B) transit.push_back(&s);
    }
    // The 6 s before A supply gravity and gyro bias, so the sensor has to be at rest there;
    // callers set A one second before the walk begins.
    if (nStatic < 100 || transit.size() < 51) return std::nullopt;
    const Vec3 abar = sumAcc / double(nStatic);
    // The measured length of gravity is used rather than a nominal one, so a constant scale error
    // at rest doesn't show up as vertical acceleration.
    const double g = norm(abar);
    if (!(g > 8)) return std::nullopt;
    const double T = transit.back()->time - transit.front()->time;
    if (!(T > 0)) return std::nullopt;
    const Vec3 bias = sumGyro / double(nStatic);
    const Vec3 u = abar / g;

    const size_t m = transit.size();
    std::vector<double> a(m);
    std::vector<Vec3> d(m);
    Mat3 R;
    for (size_t k = 0; k < m; ++k) {
        const double dt = k == 0 ? 0.005 : transit[k]->time - transit[k - 1]->time;
        const Vec3 w = transit[k]->gyro - bias;
        const double wn = norm(w);
        const double theta = wn * dt;
        // R accumulates the turn since the start and brings each sample back into the starting
        // sensor frame. The threshold also keeps w / wn from dividing by zero when there is no
        // rotation.
        if (theta > 1e-9) R = R.mul(expRotation(w / wn, theta));
        const Vec3 f = R.apply(transit[k]->accel);
        // u points up in the starting frame, so this is the vertical acceleration with gravity
        // removed; d keeps all three axes.
        a[k] = dot(f, u) - g;
        d[k] = f - abar;
    }
    double meanA = 0;
    Vec3 meanD;
    // Time-weighted mean acceleration, using the same intervals as the integration below.
    // Subtracting it brings the velocity back to zero at the end, as it should be when the walk
    // finishes at a stop, and so cancels a constant accelerometer offset.
    for (size_t k = 1; k < m; ++k) {
        const double dt = transit[k]->time - transit[k - 1]->time;
        meanA += a[k] * dt;
        meanD += d[k] * dt;
    }
    meanA /= T;
    meanD = meanD / T;
    ImuTransit out;
    double vz = 0;
    Vec3 vel;
    for (size_t k = 1; k < m; ++k) {
        const double dt = transit[k]->time - transit[k - 1]->time;
        vz += (a[k] - meanA) * dt;
        out.h += vz * dt;
        vel += (d[k] - meanD) * dt;
        out.delta += vel * dt;
    }
    return out;
}

}  // namespace

namespace {

// The walk between two STATION presses, stops at either end trimmed.
std::vector<std::pair<double, double>> transitsBetweenPresses(const Stairs& stairs, const std::vector<TumPose>& input,
                                                              const std::vector<double>& presses) {
    const size_t n = input.size();
    std::vector<std::pair<double, double>> transits;
    for (size_t p = 0; p + 1 < presses.size(); ++p) {
        const double P = presses[p], Pn = presses[p + 1];
        size_t a = stairs.firstAtOrAfter(P);
        while (a < n - 1 && stairs.still(a) && input[a].t < Pn) ++a;
        const double S = input[a].t;
        // The end is sought backwards from 12 s before the next press. Presses at 100 and 160 s
        // search back from 148 s; presses at 100 and 112 s leave no more than a second and give no
        // transit.
        size_t b = stairs.firstAtOrAfter(Pn - 12);
        if (b > 0)
            while (b > 0 && stairs.still(b) && input[b].t > S) --b;
        const double E = input[b].t;
        if (E > S + 1) transits.emplace_back(S, E);
    }
    elog("escalier : " + formatInt((long long)transits.size()) + " transit(s) entre appuis STATION examinés par l'IMU");
    return transits;
}

// The walk from the stop before each degenerate window to the stop after it.
std::vector<std::pair<double, double>> transitsAroundWindows(const Stairs& stairs,
                                                             const std::vector<std::pair<double, double>>& windows) {
    std::vector<std::pair<double, double>> transits;
    for (const auto& [w0, w1] : windows) {
        std::optional<double> S = stairs.finArretAvant(w0), E;
        if (S) E = stairs.debutArretApres(w1);
        // Both stops must exist, and the walk between them must last more than 1 s and less than
        // 120 s.
        if (S && E && *E > *S + 1 && *E - *S < 120) {
            transits.emplace_back(*S, *E);
        } else {
            elog("escalier : fenêtre " + t1(w0) + "→" + t1(w1) + " s sans arrêt de part et d'autre — pas de recollage");
        }
    }
    return transits;
}

// Transits in time order, those within 2 s of each other one.
std::vector<std::pair<double, double>> mergeTransits(std::vector<std::pair<double, double>> transits) {
    std::stable_sort(transits.begin(), transits.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    std::vector<std::pair<double, double>> merged;
    for (const auto& tr : transits) {
        // Transits are later widened by 1 s at each end, so a gap above 2 s keeps them from
        // overlapping. (10, 20) and (21.5, 30) become (10, 30). The max keeps the longer end when
        // one transit lies inside another.
        if (!merged.empty() && tr.first <= merged.back().second + 2) {
            merged.back().second = std::max(merged.back().second, tr.second);
        } else {
            merged.push_back(tr);
        }
    }
    if (merged.size() < transits.size())
        elog("escalier : " + formatInt((long long)(transits.size() - merged.size())) +
             " fenêtre(s) dégénérée(s) du même déplacement fusionnée(s) — " + formatInt((long long)merged.size()) +
             " transit(s)");
    return merged;
}

// Whether the IMU's rise h over the transit [A, B] is one a staircase makes
// (logged when it is not and matters).
bool plausibleRise(double h, double A, double B) {
    const double D = B - A;
    const double rate = std::abs(h) / std::max(D, 0.001);
    // D includes the 1 s margins. A rise of 3 m in 22 s is 0.14 m/s and passes; 1.5 m in 20 s is
    // 0.075 m/s and does not. Descents are judged by the same limits.
    const bool accepted = D <= 25 && std::abs(h) < 6 && rate >= 0.1;
    if (!accepted && std::abs(h) >= 0.2) {
        std::string reason;
        if (D > 25) reason = "transit trop long pour une double intégration";
        else if (std::abs(h) >= 6) reason = "montée de " + formatFixed(h, 1) + " m invraisemblable";
        else reason = "montée de " + formatFixed(rate, 2) + " m/s, trop lente pour un escalier";
        elog("escalier : transit " + t1(A) + "→" + t1(B) + " s (" + formatFixed(D, 0) + " s) — IMU " +
             formatFixedSigned(h, 2) + " m IGNORÉE (" + reason + ") → odométrie conservée");
    }
    return accepted;
}

// The IMU's horizontal run over the transit [A, B] (poses i to e) put into
// everything from A on, when it corrects the odometry's by more than a metre.
void shiftAfterTransit(std::vector<TumPose>& work, size_t i, size_t e, double A, double B, const Vec3& delta) {
    const double D = B - A;
    const Mat3 Ri = Mat3::fromQuaternion(work[i].q);
    // delta is in the sensor frame at the start, so the orientation of pose i turns it into the
    // trajectory's frame before x and y are compared.
    const Vec3 Hw = Ri.apply(delta);
    const double Hx = Hw.x, Hy = Hw.y;
    // Read from work, which may already carry an earlier shift; both ends carry it in full, so
    // their difference is unaffected.
    const double Ox = work[e].p.x - work[i].p.x, Oy = work[e].p.y - work[i].p.y;
    const double cx = Hx - Ox, cy = Hy - Oy;
    const double Hn = std::hypot(Hx, Hy), On = std::hypot(Ox, Oy), cn = std::hypot(cx, cy);
    if (!(cn > 1 && Hn < 12)) return;
    elog("escalier : course horizontale — IMU " + formatFixed(Hn, 2) + " m, odométrie " + formatFixed(On, 2) +
         " m → tout ce qui suit décalé de (" + formatFixedSigned(cx, 2) + ", " + formatFixedSigned(cy, 2) + ") m");
    for (TumPose& p : work) {
        if (!(p.t > A)) continue;
        // The correction grows linearly from 0 at A to 1 at B, which avoids a jump; poses from B
        // on move as one rigid piece.
        const double w = p.t >= B ? 1.0 : (p.t - A) / D;
        p.p.x += w * cx;
        p.p.y += w * cy;
    }
}

}  // namespace

// Only reports the switch; stairRestitch does not check it, so the caller has to ask first.
bool stairRestitchWanted() { return !envIs("DODUZ_STAIR_RESTITCH", "0"); }

// Returns as many poses as it is given, with times and orientations untouched. Heights change only
// if at least one transit is corrected, and x and y only if DODUZ_STAIR_XY is also on. With two or
// more presses, the windows are ignored.
std::vector<TumPose> stairRestitch(const std::vector<TumPose>& input, const std::vector<ImuSample>& imu,
                                   const std::vector<std::pair<double, double>>& windows) {
    const size_t n = input.size();
    if (n < 21) return input;
    const Stairs stairs(input);
    const std::vector<double> presses = pressesFromEnv();
    const std::vector<std::pair<double, double>> merged = mergeTransits(
        presses.size() >= 2 ? transitsBetweenPresses(stairs, input, presses) : transitsAroundWindows(stairs, windows));
    if (merged.empty()) return input;

    const bool xyWanted = envIs("DODUZ_STAIR_XY", "1");
    std::vector<TumPose> work = input;
    std::vector<double> alt(n);
    // Poses before the first transit keep these original heights.
    for (size_t k = 0; k < n; ++k) alt[k] = input[k].p.z;
    double L = 0;
    bool first = true;
    std::optional<double> prevEnd;
    int processed = 0, corrected = 0;
    auto z = [&](size_t k) { return input[k].p.z; };
    // Between stops the height follows the odometry only while moving.
    auto fillFrom = [&](size_t M, size_t last) {
        alt[M] = L;
        for (size_t k = M + 1; k <= last; ++k) {
            // Odometry height drift during a stop is dropped, so L holds still until the operator
            // moves again.
            if (stairs.speed(k) >= kStopSpeed) L += z(k) - z(k - 1);
            alt[k] = L;
        }
    };

    for (const auto& [S, E] : merged) {
        const double A = S - 1, B = E + 1, D = B - A;
        const size_t i = stairs.firstAtOrAfter(A), e = stairs.firstAtOrAfter(B);
        // Too few poses between the ends to reshape; L and prevEnd stay as the previous transit
        // left them.
        if (i + 2 >= e) continue;
        ++processed;

        const std::optional<ImuTransit> measured = measureTransit(imu, A, B);
        const double h = measured ? measured->h : 0;
        const bool accepted = measured && plausibleRise(h, A, B);
        const double J = z(e) - z(i);
        // A missing or refused IMU rise falls back to the odometry's, so the transit keeps its own
        // climb and L still advances.
        const double K = accepted ? h : J;
        if (prevEnd) {
            const size_t M = stairs.firstAtOrAfter(*prevEnd);
            if (M <= i) fillFrom(M, i);
        }
        const double L0 = first ? z(i) : L;
        // Keeps the odometry's profile and spreads the missing rise evenly over time. With J = 1,
        // K = 3 and D = 20, a pose 10 s in gains 1 m and one at B gains 2 m.
        for (size_t k = i; k <= e; ++k) alt[k] = (input[k].t - A) / D * (K - J) + (z(k) - z(i)) + L0;

        if (accepted) {
            // An accepted rise is used even when it differs by less than 0.2 m, but only larger
            // differences count towards returning the rebuilt trajectory.
            const bool fixes = std::abs(h - J) > 0.2;
            elog("escalier : transit " + t1(A) + "→" + t1(B) + " s (" + formatFixed(D, 0) + " s) — IMU " +
                 formatFixedSigned(h, 2) + " m, odométrie " + formatFixedSigned(J, 2) + " m" +
                 (fixes ? " → corrigé" : ""));
            if (fixes) ++corrected;
        }
        // A height gap above 1 m also counts as corrected, so a shifted work is never thrown away
        // by the early return below.
        if (measured && xyWanted && accepted && std::abs(h - J) > 1) shiftAfterTransit(work, i, e, A, B, measured->delta);

        L = L0 + K;
        first = false;
        prevEnd = B;
    }

    if (corrected == 0) {
        if (processed > 0) elog("escalier : aucun transit corrigé par l'IMU — altitude de l'odométrie conservée");
        return input;
    }
    // Carries the height from the last transit to the end of the trajectory; prevEnd is set, since
    // a corrected transit was processed.
    fillFrom(stairs.firstAtOrAfter(*prevEnd), n - 1);
    elog("escalier : altitude reconstruite — constante aux stations, IMU dans les transits (" +
         formatInt(corrected) + " transit(s) corrigé(s))");
    for (size_t k = 0; k < n; ++k) work[k].p.z = alt[k];
    return work;
}

// Walks a made-up 3 m climb from 30 to 50 s, with a stop on either side. Both windows lead to the
// same stops, so they merge into one transit; with no IMU samples nothing is corrected, and the
// check is that the pose count is kept.
bool stairSelfTest() {
    std::vector<TumPose> traj;
    for (double t = 0; t <= 80; t += 0.1) {
        TumPose p;
        p.t = t;
        if (t < 30) p.p = {0, 0, 0};
        else if (t <= 50) p.p = {8 * (t - 30) / 20, 0, 3 * (t - 30) / 20};
        else p.p = {8, 0, 3};
        traj.push_back(p);
    }
    const auto out = stairRestitch(traj, {}, {{34, 36}, {41, 43}});
    return out.size() == traj.size();
}

}  // namespace talvex::VaruBridge

// Returns 1 on success and 0 on failure or any exception, because a C caller cannot handle a C++
// throw.
extern "C" int32_t doduz_stair_selftest(void) {
    try {
        return talvex::VaruBridge::stairSelfTest() ? 1 : 0;
    } catch (...) {
        return 0;
    }
}
