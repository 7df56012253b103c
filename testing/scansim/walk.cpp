#include "testing/scansim/walk.h"

#include <algorithm>
#include <cmath>

#include "testing/scansim/random.h"

namespace quarlis::scansim {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kSensorHeight = 1.4;   // above the feet, held in front of the chest
constexpr double kOperatorBehind = 0.45;  // body centre behind the sensor

Mat3 rotZ(double a) {
    double c = std::cos(a), s = std::sin(a);
    return Mat3({c, s, 0}, {-s, c, 0}, {0, 0, 1});
}
Mat3 rotY(double a) {
    double c = std::cos(a), s = std::sin(a);
    return Mat3({c, 0, -s}, {0, 1, 0}, {s, 0, c});
}
Mat3 rotX(double a) {
    double c = std::cos(a), s = std::sin(a);
    return Mat3({1, 0, 0}, {0, c, s}, {0, -s, c});
}

using Route = std::vector<Waypoint>;

void ellipse(Route& r, double cx, double cy, double a, double b, int steps) {
    // Counter-clockwise from the bottom point, the first point not repeated
    // at the end so the caller can continue from it.
    for (int j = 0; j <= steps; ++j) {
        double th = -kPi / 2 + 2 * kPi * j / steps;
        r.push_back({cx + a * std::cos(th), cy + b * std::sin(th), 0});
    }
}

// Room D holds an ellipse of these half axes around (4.2, 7.7).
constexpr double kLoopA = 2.6, kLoopB = 1.1;

double ellipsePerimeter(double a, double b) {
    return kPi * (3 * (a + b) - std::sqrt((3 * a + b) * (a + 3 * b)));
}

Route roomLoop(double perimeter) {
    double scale = std::clamp(perimeter / ellipsePerimeter(kLoopA, kLoopB), 0.01, 1.0);
    Route r;
    ellipse(r, 4.2, 7.7, kLoopA * scale, kLoopB * scale, 32);
    return r;
}

// Appends `loop` (whose last point is its first) `times` more times to r,
// which ends at the loop's first point.
void repeatLoop(Route& r, const Route& loop, int times) {
    for (int k = 0; k < times; ++k) r.insert(r.end(), loop.begin() + 1, loop.end());
}

// With `dwell` (a storey, else -1) that storey's part of the tour is walked
// `dwellLaps` more times, so that it holds the most points. With `intoHall`
// a one-storey tour goes into the stair hall too.
Route buildingTour(int storeys, bool stairHall, int dwell, int dwellLaps, bool intoHall) {
    const Route ground1 = {{1.5, 5.0}, {8.4, 5.0}, {9.0, 4.2}, {9.0, 3.3}, {10.6, 3.0}, {10.5, 1.5, 0, true},
                           {7.5, 1.5}, {7.5, 3.2}, {9.0, 3.4}, {9.0, 4.2}, {9.6, 5.0}, {11.4, 5.0},
                           {12.0, 5.8}, {12.0, 6.6}, {16.2, 6.6}, {16.2, 8.9, 0, true}, {11.0, 8.9}, {11.0, 6.6},
                           {12.0, 6.5}, {12.0, 5.8}, {12.4, 5.0}};
    Route ground2 = {{4.6, 5.0}, {4.0, 5.8}};
    ellipse(ground2, 4.2, 7.7, kLoopA, kLoopB, 32);
    ground2[ground2.size() - 9].spot = true;  // the loop's west end
    const Route tail = {{4.0, 5.8}, {3.4, 5.0}, {3.0, 4.2}, {3.0, 3.3}, {5.0, 3.2}, {5.0, 1.1, 0, true},
                        {1.2, 1.1}, {1.2, 3.2, 0, true}, {3.0, 3.4}, {3.0, 4.2}, {2.4, 5.0}, {1.5, 5.0}};
    ground2.insert(ground2.end(), tail.begin(), tail.end());

    Route r;
    if (dwell == 0) {
        Route lap = ground1;
        lap.insert(lap.end(), ground2.begin(), ground2.end());
        r = {lap.front()};
        repeatLoop(r, lap, dwellLaps);
        r.pop_back();
    }
    r.insert(r.end(), ground1.begin(), ground1.end());
    if (storeys == 1 && intoHall) {
        // Into room C (the stair hall) to its east wall and back: seen
        // through its door only, its walls behind the flight and its east
        // end would stay unscanned.
        const Route hall = {{13.0, 5.0}, {13.5, 4.2}, {13.5, 2.9}, {17.2, 2.8},
                            {13.5, 2.9}, {13.5, 4.2}, {13.0, 5.0}};
        r.insert(r.end(), hall.begin(), hall.end());
    }
    if (storeys >= 2) {
        const double H = 3.0;
        Route up = {{13.0, 5.0}, {13.5, 4.2}, {13.3, 3.0}, {12.6, 2.3}, {12.5, 1.0},
                    {12.9, 1.0}, {16.6, 1.0, H}, {17.2, 1.2, H}, {17.2, 2.8, H},
                    {13.5, 2.9, H}, {13.5, 4.2, H}, {13.0, 5.0, H}, {9.6, 5.0, H},
                    {9.0, 5.8, H}, {9.0, 6.8, H}, {15.5, 7.0, H}, {15.5, 9.0, H, true},
                    {2.5, 9.0, H}, {2.5, 6.8, H, true}, {9.0, 6.8, H}, {9.0, 5.8, H},
                    {9.6, 5.0, H}, {13.0, 5.0, H}, {13.5, 4.2, H}, {13.5, 2.9, H},
                    {17.2, 2.8, H}, {17.2, 1.2, H}, {16.6, 1.0, H}, {12.9, 1.0},
                    {12.4, 1.2}, {12.6, 2.4}, {13.3, 3.0}, {13.5, 4.2}, {13.0, 5.0}};
        if (stairHall) {
            // Upstairs room C is a gallery along its north wall.
            for (Waypoint& w : up)
                if (w.z == H && w.y > 2.7 && w.y < 3.0) w.y = 3.6;
        }
        // The upper storey's loop runs from the stairs' head (6) back to it (27).
        Route loop(up.begin() + 6, up.begin() + 28);
        Route storey(loop);
        if (storeys >= 3) {
            // From the corridor (5) into the south-west room and up the second
            // flight to the top storey, round it and back down.
            const double T = 2 * H;
            const Route to = {{6.6, 5.0, H}, {6.0, 4.2, H}, {6.0, 3.0, H}, {11.2, 2.3, H}, {11.6, 1.8, H},
                              {11.6, 1.0, H}};
            const Route top = {{7.2, 1.2, T}, {6.0, 2.6, T}, {6.0, 4.2, T}, {6.6, 5.0, T}, {9.6, 5.0, T},
                               {9.0, 5.8, T}, {9.0, 6.8, T}, {15.5, 7.0, T}, {15.5, 9.0, T, true}, {2.5, 9.0, T},
                               {2.5, 6.8, T, true}, {9.0, 6.8, T}, {9.0, 5.8, T}, {9.6, 5.0, T}, {13.0, 5.0, T},
                               {13.5, 4.2, T}, {13.5, 2.9, T}, {17.2, 2.8, T}, {17.2, 1.2, T}, {13.5, 1.2, T},
                               {13.5, 2.9, T}, {13.5, 4.2, T}, {13.0, 5.0, T}, {6.6, 5.0, T}, {6.0, 4.2, T},
                               {6.0, 2.6, T}, {7.2, 1.2, T}};
            Route excursion(to);
            excursion.push_back({7.8, 1.0, T});
            excursion.insert(excursion.end(), top.begin(), top.end());
            if (dwell == 2) repeatLoop(excursion, top, dwellLaps);
            excursion.push_back({7.8, 1.0, T});
            excursion.insert(excursion.end(), to.rbegin(), to.rend());
            storey.insert(storey.begin() + 6, excursion.begin(), excursion.end());
        }
        if (dwell == 1) repeatLoop(storey, loop, dwellLaps);
        r.insert(r.end(), up.begin(), up.begin() + 6);
        r.insert(r.end(), storey.begin(), storey.end());
        r.insert(r.end(), up.begin() + 28, up.end());
    }
    r.insert(r.end(), ground2.begin(), ground2.end());
    return r;
}

Route corridorRoute(double xEnd) {
    return {{5.0, 0.0}, {xEnd, -0.35}, {xEnd + 0.35, 0.0}, {xEnd, 0.35}, {5.3, 0.35},
            {5.0, 0.0}};
}

double horizontalLength(const Route& r) {
    double L = 0;
    for (size_t i = 1; i < r.size(); ++i) L += std::hypot(r[i].x - r[i - 1].x, r[i].y - r[i - 1].y);
    return L;
}

// Gaussian smoothing with the ends held (the walk starts and ends at rest);
// with `extendStart` the start is continued backwards along its own trend
// instead (a walk already under way).
std::vector<double> smooth(const std::vector<double>& v, double sigmaSamples, bool extendStart = false) {
    if (sigmaSamples < 0.5 || v.empty()) return v;
    int half = int(std::ceil(3 * sigmaSamples));
    std::vector<double> k(size_t(2 * half + 1));
    double sum = 0;
    for (int i = -half; i <= half; ++i) {
        k[size_t(i + half)] = std::exp(-0.5 * i * i / (sigmaSamples * sigmaSamples));
        sum += k[size_t(i + half)];
    }
    for (double& w : k) w /= sum;
    const long n = long(v.size());
    std::vector<double> out(v.size());
    for (long i = 0; i < n; ++i) {
        double acc = 0;
        for (int j = -half; j <= half; ++j) {
            const long at = i + j;
            const double x = extendStart && at < 0 ? 2 * v[0] - v[size_t(std::min(-at, n - 1))]
                                                   : v[size_t(std::clamp(at, 0L, n - 1))];
            acc += k[size_t(j + half)] * x;
        }
        out[size_t(i)] = acc;
    }
    return out;
}

// Smoothed white noise of unit standard deviation.
std::vector<double> smoothNoise(Rng& rng, size_t n, double sigmaSamples) {
    std::vector<double> w(n);
    for (double& x : w) x = rng.normal();
    std::vector<double> s = smooth(w, sigmaSamples);
    // Standard deviation of the filtered noise: sqrt(sum of squared weights).
    double ss = 0;
    int half = int(std::ceil(3 * sigmaSamples));
    double sum = 0;
    for (int i = -half; i <= half; ++i) sum += std::exp(-0.5 * i * i / (sigmaSamples * sigmaSamples));
    for (int i = -half; i <= half; ++i) {
        double k = std::exp(-0.5 * i * i / (sigmaSamples * sigmaSamples)) / sum;
        ss += k * k;
    }
    for (double& x : s) x /= std::sqrt(ss);
    return s;
}

}  // namespace

Walk makeWalk(const ScanSimOptions& o) {
    Walk w;
    const bool aggressive = o.aggressive;
    const double vNominal = aggressive ? std::max(o.walkSpeed, 2.0) : o.walkSpeed;
    const double accel = aggressive ? 1.5 : 0.6;
    const double stairSpeed = aggressive ? 0.8 : 0.45;
    const int nStations = o.stationPlaces.empty() ? std::max(0, o.stations) : int(o.stationPlaces.size());
    const double still = o.stationStillSeconds;
    const double stationTime = o.stationTurnSeconds + 2 * still;
    double restStart = o.movingStart ? 0.0 : std::max(0.0, o.restStartSeconds);
    double restEnd = std::max(0.0, o.restEndSeconds);
    if (o.durationSeconds > 0) {
        // A scan shorter than its rests keeps at least a second of walking.
        double available = o.durationSeconds - nStations * stationTime;
        double rests = restStart + restEnd;
        if (rests > 0 && available < rests + 1.0) {
            double k = std::max(0.0, available - 1.0) / rests;
            restStart *= k;
            restEnd *= k;
        }
    }

    // The route and how many times it is walked.
    Route lap;
    int laps = 1;
    double walkTime = o.durationSeconds - restStart - restEnd - nStations * stationTime;
    // The distance walked in that time from rest to rest (speeding up and
    // slowing down at the acceleration limit).
    double distance = walkTime <= 2 * vNominal / accel
                          ? accel * std::pow(std::max(0.0, walkTime) / 2, 2)
                          : vNominal * (walkTime - vNominal / accel);
    // Under way from the start: only the stop at the end slows the walk.
    if (o.movingStart) distance = std::max(distance, vNominal * (walkTime - 0.5 * vNominal / accel));
    distance = std::max(0.1, distance);
    if (o.scene == SceneKind::Corridor) {
        double span = std::max(10.0, o.corridorLength - 11.0);  // one way, at most
        if (o.durationSeconds <= 0) {
            lap = corridorRoute(5.0 + span);
        } else {
            double perLap = 2 * span + 1.6;
            laps = std::max(1, int(std::ceil(distance / perLap)));
            double xEnd = 5.0 + std::max(0.3, (distance / laps - 1.6) / 2);
            lap = corridorRoute(xEnd);
        }
    } else {
        // A walk with tripod stations keeps to the rooms it sets them up in;
        // one of a given length keeps the laps it had (the tests' walks are
        // sized in them).
        Route tour = buildingTour(o.storeys, o.stairwell, o.dwellStorey, o.dwellLaps,
                                  nStations == 0 && o.durationSeconds <= 0);
        double tourLength = horizontalLength(tour);
        if (o.durationSeconds <= 0 || distance >= 0.75 * tourLength) {
            lap = tour;
            if (o.durationSeconds > 0) laps = std::max(1, int(std::lround(distance / tourLength)));
        } else {
            double pMax = ellipsePerimeter(kLoopA, kLoopB);
            laps = std::max(1, int(std::ceil(distance / pMax)));
            lap = roomLoop(distance / laps);
        }
    }
    Route route;
    for (int l = 0; l < laps; ++l)
        route.insert(route.end(), lap.begin() + (l == 0 ? 0 : 1), lap.end());

    // Arc length (horizontal: the pace of the walk) at each route point.
    std::vector<double> cum(route.size(), 0.0);
    for (size_t i = 1; i < route.size(); ++i)
        cum[i] = cum[i - 1] + std::hypot(route[i].x - route[i - 1].x, route[i].y - route[i - 1].y);
    const double total = cum.back();
    auto at = [&](double s) {
        size_t i = size_t(std::upper_bound(cum.begin(), cum.end(), s) - cum.begin());
        i = std::clamp<size_t>(i, 1, route.size() - 1);
        double len = cum[i] - cum[i - 1];
        double f = len > 0 ? std::clamp((s - cum[i - 1]) / len, 0.0, 1.0) : 1.0;
        const Waypoint &a = route[i - 1], &b = route[i];
        return Waypoint{a.x + f * (b.x - a.x), a.y + f * (b.y - a.y), a.z + f * (b.z - a.z)};
    };
    auto onStairs = [&](double s) {
        size_t i = size_t(std::upper_bound(cum.begin(), cum.end(), s) - cum.begin());
        i = std::clamp<size_t>(i, 1, route.size() - 1);
        return std::abs(route[i].z - route[i - 1].z) > 1e-9;
    };

    // Stops for the tripod stations: at the route's open-floor spots, spread
    // over them, or else spread along the walk but never on stairs.
    std::vector<double> spots, stops;
    for (size_t i = 0; i < route.size(); ++i)
        if (route[i].spot) spots.push_back(cum[i]);
    // Chosen places: each on its storey at the first point of the route,
    // after the previous station, that comes within 5 cm of the nearest the
    // route gets (a route that passes a place twice stops the first time).
    double from = 0;
    for (const talvex::Vec3& place : o.stationPlaces) {
        auto distance = [&](double s) {
            const Waypoint p = at(s);
            if (onStairs(s) || std::abs(p.z - place.z) > 1.0) return 1e300;
            return std::hypot(p.x - place.x, p.y - place.y);
        };
        double nearest = 1e300;
        for (double s = from; s <= total; s += 0.05) nearest = std::min(nearest, distance(s));
        double best = std::min(total, from);
        for (double s = from; s <= total; s += 0.05)
            if (distance(s) <= nearest + 0.05) {
                best = s;
                break;
            }
        stops.push_back(best);
        from = best + 0.5;
    }
    for (int k = 0; k < nStations && o.stationPlaces.empty(); ++k) {
        if (size_t(nStations) <= spots.size()) {
            stops.push_back(spots[size_t((k + 0.5) * double(spots.size()) / nStations)]);
            continue;
        }
        double s = total * (k + 1) / (nStations + 1);
        while (onStairs(s) && s < total) s += 0.25;
        stops.push_back(std::min(s, total));
    }

    // Plain stops: at the ends of each flight of stairs and at the places asked.
    std::vector<std::pair<double, double>> pauseAt;  // (arc length, seconds)
    if (o.stairPauseSeconds > 0) {
        for (size_t i = 1; i < route.size(); ++i) {
            const bool stair = std::abs(route[i].z - route[i - 1].z) > 1e-9;
            const bool stairBefore = i >= 2 && std::abs(route[i - 1].z - route[i - 2].z) > 1e-9;
            const bool stairAfter = i + 1 < route.size() && std::abs(route[i + 1].z - route[i].z) > 1e-9;
            if (stair && !stairBefore) pauseAt.emplace_back(cum[i - 1], o.stairPauseSeconds);
            if (stair && !stairAfter) pauseAt.emplace_back(cum[i], o.stairPauseSeconds);
        }
    }
    for (double s : o.pausesAtMetres) pauseAt.emplace_back(std::clamp(s, 0.0, total), o.pauseSeconds);

    // Speed along the route: limited on stairs, zero at stops, bounded
    // acceleration (forward and backward passes).
    const double ds = 0.01;
    const size_t nGrid = size_t(std::ceil(total / ds)) + 1;
    std::vector<double> sGrid(nGrid), vGrid(nGrid);
    for (size_t i = 0; i < nGrid; ++i) {
        sGrid[i] = std::min(total, double(i) * ds);
        vGrid[i] = onStairs(sGrid[i]) ? std::min(vNominal, stairSpeed) : vNominal;
    }
    std::vector<size_t> stopIndex;
    std::vector<std::pair<size_t, double>> pauseIndex;  // (grid index, seconds)
    for (double s : stops) stopIndex.push_back(std::min(nGrid - 1, size_t(std::lround(s / ds))));
    for (auto [s, seconds] : pauseAt)
        if (seconds > 0) pauseIndex.emplace_back(std::min(nGrid - 1, size_t(std::lround(s / ds))), seconds);
    std::sort(pauseIndex.begin(), pauseIndex.end());
    vGrid.front() = o.movingStart ? vGrid.front() : 0;
    vGrid.back() = 0;
    for (size_t i : stopIndex) vGrid[i] = 0;
    for (auto [i, seconds] : pauseIndex) vGrid[i] = 0;
    for (size_t i = 1; i < nGrid; ++i)
        vGrid[i] = std::min(vGrid[i], std::sqrt(vGrid[i - 1] * vGrid[i - 1] + 2 * accel * (sGrid[i] - sGrid[i - 1])));
    for (size_t i = nGrid - 1; i-- > 0;)
        vGrid[i] = std::min(vGrid[i], std::sqrt(vGrid[i + 1] * vGrid[i + 1] + 2 * accel * (sGrid[i + 1] - sGrid[i])));

    // Timeline of (time, arc length), with the rests and station stops.
    std::vector<double> tlT{0}, tlS{0};
    std::vector<double> turnStart;
    double t = restStart;
    tlT.push_back(t);
    tlS.push_back(0);
    size_t nextStop = 0, nextPause = 0;
    for (size_t i = 1; i < nGrid; ++i) {
        double vAvg = 0.5 * (vGrid[i] + vGrid[i - 1]);
        double step = sGrid[i] - sGrid[i - 1];
        t += vAvg > 1e-9 ? step / vAvg : 0;
        tlT.push_back(t);
        tlS.push_back(sGrid[i]);
        while (nextPause < pauseIndex.size() && pauseIndex[nextPause].first <= i) {
            StationTruth st;
            st.t0 = t;
            t += pauseIndex[nextPause].second;
            st.t1 = t;
            w.pauses_.push_back(st);
            tlT.push_back(t);
            tlS.push_back(sGrid[i]);
            ++nextPause;
        }
        while (nextStop < stopIndex.size() && stopIndex[nextStop] == i) {
            StationTruth st;
            st.t0 = t;
            turnStart.push_back(t + still);
            st.turnT0 = t + still;
            st.turnT1 = st.turnT0 + o.stationTurnSeconds;
            t += stationTime;
            st.t1 = t;
            w.stations_.push_back(st);
            tlT.push_back(t);
            tlS.push_back(sGrid[i]);
            ++nextStop;
        }
    }
    t += restEnd;
    tlT.push_back(t);
    tlS.push_back(total);
    const double duration = t;

    // Samples at the knot spacing.
    const double dt = w.dt_;
    const size_t n = size_t(std::ceil(duration / dt)) + 1;
    std::vector<double> px(n), py(n), pz(n), speedRatio(n), stationYaw(n);
    size_t j = 0;
    for (size_t i = 0; i < n; ++i) {
        double ti = std::min(duration, double(i) * dt);
        while (j + 2 < tlT.size() && tlT[j + 1] <= ti) ++j;
        double span = tlT[j + 1] - tlT[j];
        double f = span > 0 ? std::clamp((ti - tlT[j]) / span, 0.0, 1.0) : 1.0;
        Waypoint p = at(tlS[j] + f * (tlS[j + 1] - tlS[j]));
        px[i] = p.x;
        py[i] = p.y;
        pz[i] = p.z;
        double yaw = 0;
        for (double ts : turnStart) {
            double u = std::clamp((ti - ts) / o.stationTurnSeconds, 0.0, 1.0);
            yaw += 2 * kPi * (u - std::sin(2 * kPi * u) / (2 * kPi));
        }
        stationYaw[i] = yaw;
    }
    const double perSecond = 1.0 / dt;
    px = smooth(px, (aggressive ? 0.12 : 0.25) * perSecond, o.movingStart);
    py = smooth(py, (aggressive ? 0.12 : 0.25) * perSecond, o.movingStart);
    pz = smooth(pz, 0.3 * perSecond);

    // Walking heading from the smoothed motion, held while standing.
    std::vector<double> heading(n, 0.0);
    std::vector<bool> valid(n, false);
    for (size_t i = 0; i < n; ++i) {
        size_t a = i > 0 ? i - 1 : 0, b = std::min(n - 1, i + 1);
        double vx = (px[b] - px[a]) / (double(b - a) * dt), vy = (py[b] - py[a]) / (double(b - a) * dt);
        double sp = std::hypot(vx, vy);
        speedRatio[i] = std::clamp(sp / vNominal, 0.0, 1.3);
        if (sp > 0.05) {
            heading[i] = std::atan2(vy, vx);
            valid[i] = true;
        }
    }
    size_t firstValid = 0;
    while (firstValid < n && !valid[firstValid]) ++firstValid;
    if (firstValid == n) {
        std::fill(heading.begin(), heading.end(), 0.0);
    } else {
        for (size_t i = 0; i < firstValid; ++i) heading[i] = heading[firstValid];
        for (size_t i = firstValid + 1; i < n; ++i) {
            if (!valid[i]) heading[i] = heading[i - 1];
            // Unwrap against the previous sample.
            double d = heading[i] - heading[i - 1];
            heading[i] -= 2 * kPi * std::round(d / (2 * kPi));
        }
    }
    heading = smooth(heading, (aggressive ? 0.15 : 0.3) * perSecond);
    speedRatio = smooth(speedRatio, 0.2 * perSecond);

    // Head sway and looking around, scaled by the walking speed (nothing at rest
    // or on the tripod).
    Rng rng(o.seed, 0x77a1c, 1);
    std::vector<double> lookYaw = smoothNoise(rng, n, 1.0 * perSecond);
    std::vector<double> lookPitch = smoothNoise(rng, n, 1.2 * perSecond);
    std::vector<double> lookRoll = smoothNoise(rng, n, 0.8 * perSecond);
    const double stepHz = aggressive ? 2.6 : 1.8;
    double phase = 0;
    const double swayScale = aggressive ? 1.8 : 1.0;
    for (int c = 0; c < 6; ++c) w.ch_[c].resize(n);
    for (int c = 0; c < 4; ++c) w.op_[c].resize(n);
    for (size_t i = 0; i < n; ++i) {
        double r = speedRatio[i];
        double ti = double(i) * dt;
        phase += 2 * kPi * stepHz * r * dt;
        double h = heading[i];
        double lateral = swayScale * 0.025 * r * std::sin(phase / 2);
        double bob = swayScale * 0.015 * r * std::sin(phase);
        // On the tripod the optical centre turns about the axis at the lever
        // arm; the offset vanishes between turns (whole turns of stationYaw).
        const double arm = o.stationLeverArm;
        const double leverX = arm * (std::cos(h + stationYaw[i]) - std::cos(h));
        const double leverY = arm * (std::sin(h + stationYaw[i]) - std::sin(h));
        w.ch_[0][i] = px[i] - lateral * std::sin(h) + leverX;
        w.ch_[1][i] = py[i] + lateral * std::cos(h) + leverY;
        w.ch_[2][i] = pz[i] + kSensorHeight + bob;
        double yaw = h + stationYaw[i] + r * (0.04 * std::sin(phase / 2 + 0.5) + 0.12 * lookYaw[i]);
        if (aggressive) yaw += r * 0.9 * std::sin(2 * kPi * 0.33 * ti);
        w.ch_[3][i] = yaw;
        w.ch_[4][i] = r * swayScale * (0.02 * std::sin(phase + 1.0) + 0.04 * lookPitch[i]);
        w.ch_[5][i] = r * swayScale * (0.025 * std::sin(phase / 2 + 2.0) + 0.03 * lookRoll[i]);
        w.op_[0][i] = px[i] - kOperatorBehind * std::cos(h);
        w.op_[1][i] = py[i] - kOperatorBehind * std::sin(h);
        w.op_[2][i] = pz[i];
        w.op_[3][i] = h;
    }
    if (o.startTiltDeg != 0) {
        const double from = std::max(0.4, restStart - 0.7), to = from + 0.6;
        for (size_t i = 0; i < n; ++i) {
            const double t = double(i) * dt;
            const double s = t <= from ? 1.0 : t >= to ? 0.0 : 0.5 * (1 + std::cos(kPi * (t - from) / (to - from)));
            w.ch_[5][i] += o.startTiltDeg * kPi / 180 * s;
        }
    }
    w.mount_ = rotY(o.mountPitchDeg * kPi / 180);
    w.movingStart_ = o.movingStart;
    w.duration_ = double(n - 1) * dt;
    for (StationTruth& st : w.stations_) {
        const SE3 mid = w.pose(0.5 * (st.t0 + st.t1));
        st.position = mid.t;
        const double heading = std::atan2(mid.R(1, 0), mid.R(0, 0));
        st.axis = mid.t - Vec3{std::cos(heading), std::sin(heading), 0} * o.stationLeverArm;
        st.leverArm = o.stationLeverArm;
        st.storey = int(std::lround((mid.t.z - kSensorHeight) / 3.0));
    }
    for (StationTruth& st : w.pauses_) st.position = w.pose(0.5 * (st.t0 + st.t1)).t;
    for (size_t i = 1; i < n; ++i)
        w.pathLength_ += std::sqrt(std::pow(w.ch_[0][i] - w.ch_[0][i - 1], 2) +
                                   std::pow(w.ch_[1][i] - w.ch_[1][i - 1], 2) +
                                   std::pow(w.ch_[2][i] - w.ch_[2][i - 1], 2));
    return w;
}

void Walk::eval(double t, double v[6], double d1[6], double d2[6]) const {
    const long n = long(ch_[0].size());
    double u = std::clamp(t, 0.0, duration_) / dt_;
    long i = std::min(long(std::floor(u)), n - 1);
    double f = u - double(i);
    double f2 = f * f, f3 = f2 * f, g = 1 - f;
    const double b[4] = {g * g * g / 6, (3 * f3 - 6 * f2 + 4) / 6, (-3 * f3 + 3 * f2 + 3 * f + 1) / 6,
                         f3 / 6};
    const double b1[4] = {-g * g / 2, (3 * f2 - 4 * f) / 2, (-3 * f2 + 2 * f + 1) / 2, f2 / 2};
    const double b2[4] = {g, 3 * f - 2, -3 * f + 1, f};
    for (int c = 0; c < 6; ++c) {
        double a = 0, a1 = 0, a2 = 0;
        for (int k = 0; k < 4; ++k) {
            const long at = i - 1 + k;
            // Held ends make a still start; a walk under way continues its
            // first step backwards instead, or its start would jolt.
            double cv = movingStart_ && at < 0 && n > 1 ? 2 * ch_[c][0] - ch_[c][1]
                                                        : ch_[c][size_t(std::clamp(at, 0L, n - 1))];
            a += b[k] * cv;
            a1 += b1[k] * cv;
            a2 += b2[k] * cv;
        }
        v[c] = a;
        d1[c] = a1 / dt_;
        d2[c] = a2 / (dt_ * dt_);
    }
}

SE3 Walk::pose(double t) const {
    double v[6], d1[6], d2[6];
    eval(t, v, d1, d2);
    Mat3 body = rotZ(v[3]).mul(rotY(v[4])).mul(rotX(v[5]));
    return {body.mul(mount_), {v[0], v[1], v[2]}};
}

SensorState Walk::state(double t) const {
    double v[6], d1[6], d2[6];
    eval(t, v, d1, d2);
    Mat3 body = rotZ(v[3]).mul(rotY(v[4])).mul(rotX(v[5]));
    SensorState s;
    s.pose = {body.mul(mount_), {v[0], v[1], v[2]}};
    s.acceleration = {d2[0], d2[1], d2[2]};
    // Body rates of yaw-pitch-roll (z, y, x) angles.
    const double yawRate = d1[3], pitchRate = d1[4], rollRate = d1[5];
    const double sp = std::sin(v[4]), cp = std::cos(v[4]);
    const double sr = std::sin(v[5]), cr = std::cos(v[5]);
    Vec3 wBody{rollRate - yawRate * sp, pitchRate * cr + yawRate * sr * cp,
               -pitchRate * sr + yawRate * cr * cp};
    s.angularRate = mount_.transpose().apply(wBody);
    return s;
}

SE3 Walk::operatorFrame(double t) const {
    const size_t n = op_[0].size();
    double u = std::clamp(t, 0.0, duration_) / dt_;
    size_t i = std::min(size_t(u), n - 1);
    size_t k = std::min(i + 1, n - 1);
    double f = u - double(i);
    double v[4];
    for (int c = 0; c < 4; ++c) v[c] = op_[c][i] + f * (op_[c][k] - op_[c][i]);
    return {rotZ(v[3]), {v[0], v[1], v[2]}};
}

}  // namespace quarlis::scansim
