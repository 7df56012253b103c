#include "engine/extraction/trajectory_choice.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>

#include "engine/core/common/env.h"
#include "engine/core/common/huge_pages.h"
#include "engine/core/common/log.h"
#include "engine/core/common/numfmt.h"
#include "engine/core/common/parallel.h"
#include "engine/extraction/cell_tables.h"
#include "engine/extraction/extraction_times.h"
#include "engine/extraction/pose_checks.h"
#include "engine/interface/stores.h"

namespace talvex::LivoBridge {

namespace {

// The cell of a point at `scale` cells a metre; none when a coordinate has no
// 64-bit cell (such points are skipped).
bool cellOf(const Vec3& p, double scale, int64_t out[3]) {
    const double f[3] = {std::floor(p.x * scale), std::floor(p.y * scale), std::floor(p.z * scale)};
    for (int a = 0; a < 3; ++a) {
        if (!(f[a] > -9.2e18 && f[a] < 9.2e18)) return false;
        out[a] = int64_t(f[a]);
    }
    return true;
}

// The spread across a patch from its neighbours' moments (sums of the
// offsets and of their products, `cnt` of them): none when the patch is not
// planar enough.
std::optional<double> planarThickness(double m[3], double C[3][3], double cnt) {
    for (int a = 0; a < 3; ++a) m[a] /= cnt;
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) C[a][b] = C[a][b] / cnt - m[a] * m[b];
    const double off2 = C[0][1] * C[0][1] + C[0][2] * C[0][2] + C[1][2] * C[1][2];
    double lmin, lmid, lmax;
    if (off2 < 1e-18) {
        double diag[3] = {C[0][0], C[1][1], C[2][2]};
        std::sort(diag, diag + 3);
        lmin = diag[0];
        lmid = diag[1];
        lmax = diag[2];
    } else {
        const double q = (C[0][0] + C[1][1] + C[2][2]) / 3;
        const double p = std::sqrt(((C[0][0] - q) * (C[0][0] - q) + (C[1][1] - q) * (C[1][1] - q) +
                                    (C[2][2] - q) * (C[2][2] - q) + 2 * off2) / 6);
        double B[3][3];
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b) B[a][b] = (C[a][b] - (a == b ? q : 0)) / p;
        const double det = B[0][0] * (B[1][1] * B[2][2] - B[1][2] * B[2][1]) -
                           B[0][1] * (B[1][0] * B[2][2] - B[1][2] * B[2][0]) +
                           B[0][2] * (B[1][0] * B[2][1] - B[1][1] * B[2][0]);
        const double r = std::clamp(det / 2, -1.0, 1.0);
        const double phi = std::acos(r) / 3;
        lmax = q + 2 * p * std::cos(phi);
        lmin = q + 2 * p * std::cos(phi + 2 * M_PI / 3);
        lmid = 3 * q - lmax - lmin;
    }
    if (lmax > 0 && (lmid - lmin) / lmax >= 0.5) return 100 * std::sqrt(std::max(lmin, 0.0));
    return std::nullopt;
}

// The median spread across locally planar patches of points already thinned
// to one per 2 cm cell.
std::optional<double> measureThickness(const std::vector<Vec3>& pts) {
    if (pts.size() <= 5000) return std::nullopt;
    // The 0.25 m grid as flat lists: each cell's point indices in point order.
    CellTable cellIds(pts.size() / 8);
    // Each measure's arrays are fresh memory: huge pages spare most of its page faults.
    std::vector<uint32_t> cellOfPoint, counts;
    reserveLarge(cellOfPoint, pts.size());
    cellOfPoint.assign(pts.size(), UINT32_MAX);
    for (size_t i = 0; i < pts.size(); ++i) {
        int64_t cell[3];
        if (!cellOf(pts[i], 4, cell)) continue;
        auto [id, added] = cellIds.insert(pack(cell[0], cell[1], cell[2]));
        if (added) {
            *id = uint32_t(counts.size());
            counts.push_back(0);
        }
        cellOfPoint[i] = *id;
        ++counts[*id];
    }
    std::vector<uint32_t> start(counts.size() + 1, 0);
    for (size_t c = 0; c < counts.size(); ++c) start[c + 1] = start[c] + counts[c];
    // Positions copied cell by cell, so that a neighbourhood reads memory in runs.
    std::vector<Vec3> members;
    reserveLarge(members, start.back());
    members.resize(start.back());
    std::vector<uint32_t> fill(start.begin(), start.end() - 1);
    for (size_t i = 0; i < pts.size(); ++i)
        if (cellOfPoint[i] != UINT32_MAX) members[fill[cellOfPoint[i]]++] = pts[i];
    // Each cell's bounds: a neighbour cell wholly beyond the radius is passed
    // over, its points never within it (the margin covers the rounding).
    struct Bounds {
        Vec3 lo, hi;
    };
    std::vector<Bounds> bounds(counts.size());
    for (size_t c = 0; c < counts.size(); ++c) {
        Bounds b{members[start[c]], members[start[c]]};
        for (uint32_t i = start[c] + 1; i < start[c + 1]; ++i) {
            const Vec3& p = members[i];
            b.lo = {std::min(b.lo.x, p.x), std::min(b.lo.y, p.y), std::min(b.lo.z, p.z)};
            b.hi = {std::max(b.hi.x, p.x), std::max(b.hi.y, p.y), std::max(b.hi.z, p.z)};
        }
        bounds[c] = b;
    }
    auto beyond = [](const Bounds& b, const Vec3& u) {
        const double dx = std::max({b.lo.x - u.x, u.x - b.hi.x, 0.0});
        const double dy = std::max({b.lo.y - u.y, u.y - b.hi.y, 0.0});
        const double dz = std::max({b.lo.z - u.z, u.z - b.hi.z, 0.0});
        return dx * dx + dy * dy + dz * dz > 0.0625 + 1e-9;
    };
    const size_t k2 = pts.size() >= 20000 ? pts.size() / 20000 : 1;
    // The samples are measured side by side; the median below reads them
    // sorted, so their order does not matter.
    const size_t samples = (pts.size() + k2 - 1) / k2;
    const int chunks = std::max(1, filterChunkCount());
    std::vector<std::vector<double>> parts(static_cast<size_t>(chunks));
    parallelChunks(int64_t(samples), chunks, [&](int chunk, int64_t first, int64_t last) {
        std::vector<double>& out = parts[size_t(chunk)];
        for (size_t s = size_t(first); s < size_t(last); ++s) {
            const Vec3 u = pts[s * k2];
            int64_t cu[3];
            if (!cellOf(u, 4, cu)) continue;
            // The moments gather as the neighbours are found, in the same order.
            double m[3] = {0, 0, 0}, C[3][3] = {};
            size_t found = 0;
            for (int a = -1; a <= 1; ++a)
                for (int b = -1; b <= 1; ++b)
                    for (int e = -1; e <= 1; ++e) {
                        const uint32_t* id = cellIds.find(pack(cu[0] + a, cu[1] + b, cu[2] + e));
                        if (!id || beyond(bounds[*id], u)) continue;
                        for (uint32_t i = start[*id]; i < start[*id + 1]; ++i) {
                            const Vec3 off = members[i] - u;
                            if (!(off.x * off.x + off.y * off.y + off.z * off.z <= 0.0625)) continue;
                            const double v[3] = {off.x, off.y, off.z};
                            for (int x = 0; x < 3; ++x) {
                                m[x] += v[x];
                                for (int y = 0; y < 3; ++y) C[x][y] += v[x] * v[y];
                            }
                            ++found;
                        }
                    }
            if (found < 15) continue;
            if (auto t = planarThickness(m, C, double(found))) out.push_back(*t);
        }
    });
    std::vector<double> thick;
    for (auto& part : parts) thick.insert(thick.end(), part.begin(), part.end());
    if (thick.size() <= 500) return std::nullopt;
    std::sort(thick.begin(), thick.end());
    return thick[thick.size() / 2];
}

}  // namespace

std::vector<size_t> wallMeasureSweeps(size_t n) {
    const size_t k = n >= 400 ? n / 400 : 1;
    std::vector<size_t> out;
    for (size_t s = 0; s < n; s += k) out.push_back(s);
    return out;
}

namespace {

struct Kept {
    uint64_t cell;
    Vec3 p;
};

// What every run of the wall measure reads alike.
struct SweepPlacement {
    const std::vector<LidarScan>& scans;
    const std::vector<VaruBridge::TumPose>& traj;
    const VaruBridge::SweepFile* file;
    const std::vector<size_t>& sampled;
    double rmin2, rmax2;
    bool timeOrdered;
};

// The sampled sweeps [begin, end) placed in the world, keeping the first
// point of every 2 cm cell the run meets.
void placeRun(const SweepPlacement& sp, int64_t begin, int64_t end, CellSet& seen, std::vector<Kept>& out) {
    const auto& traj = sp.traj;
    const size_t n = traj.size();
    // The cell sets outgrow the caches: each cell's slot is fetched while the
    // points before it are still being placed, and the cells are then
    // inserted in the points' order, so that the same first points stay.
    constexpr size_t kAhead = 16;
    size_t bound = 0;  // every point of the run's sweeps kept, at most
    for (int64_t r = begin; r < end; ++r) bound += VaruBridge::sweepPoints(sp.scans, sp.file, sp.sampled[size_t(r)]);
    LidarScan buffer;  // a sweep read from the file
    reserveLarge(out, bound);
    Kept pending[kAhead];
    size_t waiting = 0;
    auto insertPending = [&] {
        for (size_t q = 0; q < waiting; ++q)
            if (seen.insert(pending[q].cell)) out.push_back(pending[q]);
        waiting = 0;
    };
    size_t c = 0;
    size_t segment = SIZE_MAX;
    VaruBridge::SegmentRotation rot;
    for (int64_t r = begin; r < end; ++r) {
        const LidarScan& scan = VaruBridge::sweepAt(sp.scans, sp.file, sp.sampled[size_t(r)], buffer);
        for (size_t j = 0; j < scan.x.size(); ++j) {
            const double x = scan.x[j], y = scan.y[j], z = scan.z[j];
            const double r2 = x * x + y * y + z * z;
            if (!(sp.rmin2 <= r2 && r2 <= sp.rmax2) || !std::isfinite(r2)) continue;
            const double u = scan.pointTime[j] > 1e6 ? scan.pointTime[j] : scan.headerTime + scan.pointTime[j];
            // Time went back: the cursor restarts. Over time-ordered poses a
            // binary search finds where the walk from the first pose would stop.
            if (c > 0 && traj[c].t > u)
                c = sp.timeOrdered ? size_t(std::lower_bound(traj.begin() + 1, traj.end(), u,
                                                             [](const VaruBridge::TumPose& p, double v) {
                                                                 return p.t < v;
                                                             }) -
                                            (traj.begin() + 1))
                                   : 0;
            size_t i = c;
            while (i + 1 < n && u > traj[i + 1].t) ++i;
            if (!(i + 1 < n)) {
                c = n - 1;
                continue;
            }
            if (traj[i].t > u) {
                c = i;
                continue;
            }
            c = i;
            if (segment != i) {
                rot.set(traj[i].q, traj[i + 1].q);
                segment = i;
            }
            const double sfrac = (u - traj[i].t) / std::max(traj[i + 1].t - traj[i].t, 1e-9);
            const Mat3 R = Mat3::fromQuaternion(rot.at(sfrac));
            const Vec3 P = traj[i].p * (1 - sfrac) + traj[i + 1].p * sfrac;
            const Vec3 w = R.apply(Vec3{x, y, z}) + P;
            int64_t cell[3];
            if (!cellOf(w, 50, cell)) continue;
            const uint64_t key = pack(cell[0], cell[1], cell[2]);
            seen.prefetch(key);
            pending[waiting++] = {key, w};
            if (waiting == kAhead) insertPending();
        }
    }
    insertPending();
}

// A run's first points are unique within it: one stays unless an earlier
// run met its cell, which the runs' own cell sets tell side by side.
std::vector<Vec3> mergeRuns(const std::vector<std::vector<Kept>>& parts,
                            const std::vector<std::unique_ptr<CellSet>>& cellsOf) {
    size_t total = 0;
    for (const auto& part : parts) total += part.size();
    std::vector<Vec3> pts;
    reserveLarge(pts, total);
    std::vector<uint8_t> fresh;
    for (size_t r = 0; r < parts.size(); ++r) {
        const std::vector<Kept>& part = parts[r];
        fresh.assign(part.size(), 1);
        parallelFor(int64_t(r > 0 ? part.size() : 0), [&](int64_t b, int64_t e) {
            for (size_t i = size_t(b); i < size_t(e); ++i)
                for (size_t q = 0; q < r; ++q)
                    if (cellsOf[q] && cellsOf[q]->contains(part[i].cell)) {
                        fresh[i] = 0;
                        break;
                    }
        });
        for (size_t i = 0; i < part.size(); ++i)
            if (fresh[i]) pts.push_back(part[i].p);
    }
    return pts;
}

}  // namespace

std::optional<double> epaisseurMurs(const std::vector<LidarScan>& scans, const std::vector<VaruBridge::TumPose>& traj,
                                    double minRange, double maxRange, const VaruBridge::SweepFile* file) {
    const size_t n = traj.size();
    if (n < 11) return std::nullopt;
    const double rmin2 = minRange >= 1 ? minRange * minRange : 1.0;
    const double rmax = std::min(maxRange, 30.0), rmax2 = rmax * rmax;
    const bool timeOrdered = std::is_sorted(traj.begin(), traj.end(), [](const auto& a, const auto& b) { return a.t < b.t; });
    const std::vector<size_t> sampled = wallMeasureSweeps(scans.size());
    const SweepPlacement placement{scans, traj, file, sampled, rmin2, rmax2, timeOrdered};

    // Runs of sampled sweeps are placed side by side, each keeping the first
    // point of every 2 cm cell it meets; merged in sweep order, the runs then
    // keep the same first points as one pass would. Over time-ordered poses a
    // run starting its cursor at the first pose finds the segments one pass
    // finds; other poses are placed in one run.
    const int runs = timeOrdered ? int(std::clamp<size_t>(sampled.size(), 1, size_t(filterChunkCount()))) : 1;
    std::vector<std::vector<Kept>> parts(static_cast<size_t>(runs));
    // Each run's cells stay for the merge below.
    std::vector<std::unique_ptr<CellSet>> cellsOf(static_cast<size_t>(runs));
    parallelChunks(int64_t(sampled.size()), runs, [&](int run, int64_t begin, int64_t end) {
        cellsOf[size_t(run)] = std::make_unique<CellSet>(2000000 / size_t(runs));
        placeRun(placement, begin, end, *cellsOf[size_t(run)], parts[size_t(run)]);
    });
    std::vector<Vec3> pts = mergeRuns(parts, cellsOf);
    std::vector<std::vector<Kept>>().swap(parts);
    std::vector<std::unique_ptr<CellSet>>().swap(cellsOf);
    const auto figure = measureThickness(pts);
    // The measure's arrays, freed on the workers, would otherwise stay with
    // their threads' memory through the stages after it.
    std::vector<Vec3>().swap(pts);
    returnFreedMemory();
    return figure;
}

std::optional<double> epaisseurMursPoints(const std::vector<Vec3>& points) {
    CellSet seen(points.size());
    std::vector<Vec3> pts;
    for (const Vec3& p : points) {
        int64_t cell[3];
        if (cellOf(p, 50, cell) && seen.insert(pack(cell[0], cell[1], cell[2]))) pts.push_back(p);
    }
    return measureThickness(pts);
}

using Traj = std::vector<VaruBridge::TumPose>;

std::optional<Traj> choisir(EssaisTrelk& essais, const std::optional<Traj>& varu, const std::vector<LidarScan>& scans,
                            double minRange, double maxRange, const VaruBridge::SweepFile* file) {
    return choisir(essais, varu, [&](const Traj& t) { return epaisseurMurs(scans, t, minRange, maxRange, file); });
}

namespace {

void logTrials(const std::vector<Essai>& results) {
    for (const Essai& e : results) {
        std::string status;
        if (e.rc != 0) status = "arrêté (rc=" + formatInt(e.rc) + ")";
        else if (e.traj) status = e.vmax > 5.0 ? "DIVERGÉ (" + formatFixed(e.vmax, 0) + " m/s)"
                                               : "tient (" + formatFixed(e.vmax, 1) + " m/s max)";
        else status = "trajectoire vide";
        elog("suivi continu " + e.nom + " : " + status + " en " + formatFixed(e.secondes, 0) + " s");
    }
}

// No trial kept: VARU's trajectory stays, when there is one.
std::optional<Traj> keepVaru(bool varu, const std::string& why, const std::string& stored) {
    if (varu) {
        elog("SLAM : trajectoire VARU (" + why + ")");
        SlamChoixStore::set("varu", stored);
    } else {
        elog("SLAM : ni VARU ni « suivi continu »");
    }
    return std::nullopt;
}

double extentOf(const Traj& t) { return norm(t.back().p - t.front().p); }

// The wall figure of every held trial and of VARU's trajectory.
struct WallFigures {
    std::vector<std::optional<double>> held;
    double varu = std::numeric_limits<double>::quiet_NaN();  // NaN when not weighed or not measured
};

// The figures still missing are measured side by side, VARU's among them
// when it will be weighed; the rules after read them in order.
WallFigures measureWalls(const std::vector<const Essai*>& held, const std::optional<Traj>& varu, double extentVaru,
                         bool weighVaru, const MesureMurs& murs) {
    std::vector<const Traj*> pending;
    WallFigures f;
    f.held.resize(held.size());
    std::vector<size_t> slotOf(held.size(), SIZE_MAX);
    for (size_t i = 0; i < held.size(); ++i) {
        if (held[i]->mesure) {
            f.held[i] = held[i]->murs;
        } else if (!varu || extentOf(*held[i]->traj) <= extentVaru + 1.0) {
            slotOf[i] = pending.size();
            pending.push_back(&*held[i]->traj);
        }
    }
    if (weighVaru) pending.push_back(&*varu);
    std::vector<std::optional<double>> measured(pending.size());
    const int lanes = int(std::min<size_t>(pending.size(), size_t(std::max(activeProcessorCount(), 1))));
    parallelChunks(int64_t(pending.size()), std::max(lanes, 1), [&](int, int64_t b, int64_t e) {
        for (int64_t k = b; k < e; ++k) measured[size_t(k)] = murs(*pending[size_t(k)]);
    });
    for (size_t i = 0; i < held.size(); ++i)
        if (slotOf[i] != SIZE_MAX) f.held[i] = measured[slotOf[i]];
    if (weighVaru && measured.back()) f.varu = *measured.back();
    return f;
}

// The held trial with the thinnest walls, those drifting further than VARU's
// trajectory from their start left out; none when no trial has a figure.
const Essai* thinnestWalls(const std::vector<const Essai*>& held, const WallFigures& figures, bool varu,
                           double extentVaru, double& bestW) {
    const Essai* best = nullptr;
    for (size_t i = 0; i < held.size(); ++i) {
        const Essai* e = held[i];
        if (varu) {
            const double extent = extentOf(*e->traj);
            if (extent > extentVaru + 1.0) {
                elog("suivi continu " + e->nom + " : écarté — finit à " + formatFixed(extent, 1) +
                     " m de son départ contre " + formatFixed(extentVaru, 1) +
                     " m pour VARU (dérive en fin de parcours)");
                continue;
            }
        }
        const auto& w = figures.held[i];
        if (!w) continue;
        elog("suivi continu " + e->nom + " : murs " + formatFixed(*w, 2) + " cm");
        if (!best || *w < bestW) {
            best = e;
            bestW = *w;
        }
    }
    return best;
}

// The best trial against VARU's trajectory.
std::optional<Traj> weighAgainstVaru(const Essai& best, double bestW, bool varu, double varuFigure) {
    const std::string w = formatFixed(bestW, 2);
    if (!varu) {
        elog("SLAM : VARU indisponible → trajectoire « suivi continu » (" + best.nom + ", murs " + w + " cm)");
        SlamChoixStore::set("trelk", "Boucles en échec, " + best.nom);
        return best.traj;
    }
    if (mode() == Mode::LivoForced) {
        elog("SLAM : « suivi continu » imposé par le réglage (" + best.nom + ", murs " + w + " cm)");
        SlamChoixStore::set("trelk", "imposé par le réglage, " + best.nom + ", murs " + w + " cm");
        return best.traj;
    }
    if (std::isnan(varuFigure)) return std::nullopt;
    const std::string gs = formatFixed(varuFigure, 2);
    if (bestW < varuFigure - 0.1) {
        elog("SLAM : trajectoire « suivi continu » retenue (" + best.nom + ") — murs " + w + " cm contre " + gs +
             " cm avec VARU");
        SlamChoixStore::set("trelk", "automatique, " + best.nom + ", murs " + w + " cm contre " + gs + " cm en Boucles");
        return best.traj;
    }
    elog("SLAM : trajectoire VARU retenue — murs " + gs + " cm contre " + w + " cm avec « suivi continu » (" +
         best.nom + ")");
    SlamChoixStore::set("varu", "automatique, murs " + gs + " cm contre " + w + " cm en Continu");
    return std::nullopt;
}

}  // namespace

std::optional<Traj> choisir(EssaisTrelk& essais, const std::optional<Traj>& varu, const MesureMurs& murs) {
    const std::vector<Essai> results = essais.resultats();
    ExtractionTimes::mark("trials (wait)");
    logTrials(results);
    std::vector<const Essai*> held;
    for (const Essai& e : results)
        if (tient(e)) held.push_back(&e);
    if (held.empty())
        return keepVaru(varu.has_value(), "aucun essai « suivi continu » n'a tenu",
                        "automatique, aucun essai Continu n'a tenu");
    const double extentVaru = varu && !varu->empty() ? extentOf(*varu) : 0;
    const bool weighVaru = varu && mode() != Mode::LivoForced;
    const WallFigures figures = measureWalls(held, varu, extentVaru, weighVaru, murs);
    ExtractionTimes::mark("wall measures");
    double bestW = 0;
    const Essai* best = thinnestWalls(held, figures, varu.has_value(), extentVaru, bestW);
    if (!best)
        return keepVaru(varu.has_value(), "essais « suivi continu » écartés",
                        "automatique, essais Continu écartés (dérive)");
    return weighAgainstVaru(*best, bestW, varu.has_value(), figures.varu);
}

Traj mettreAplomb(const Traj& traj, const std::vector<ImuSample>& imu) {
    if (envIs("DODUZ_LIVO_APLOMB", "0") || traj.empty() || imu.empty()) return traj;
    const double t0 = traj.front().t;
    Vec3 a;
    size_t inWindow = 0;
    for (const ImuSample& s : imu)
        if (s.time >= t0 - 0.5 && s.time <= t0 + 1.0) {
            a += s.accel;
            ++inWindow;
        }
    if (inWindow < 20) {
        a = Vec3();
        for (size_t i = 0; i < std::min<size_t>(imu.size(), 400); ++i) a += imu[i].accel;
    }
    const double an = norm(a);
    if (!(an > 1e-6)) return traj;
    const Vec3 m = Mat3::fromQuaternion(traj.front().q).apply(a / an);
    const double h = std::sqrt(m.x * m.x + m.y * m.y);
    if (!(h > 1e-6)) return traj;
    // Rodrigues about the horizontal axis k by the angle taking m onto +z.
    const Vec3 k{m.y / h, -m.x / h, 0};
    const double c = m.z, s = h;
    const Mat3 K({0, 0, -k.y}, {0, 0, k.x}, {k.y, -k.x, 0});  // columns of [k]x
    const Mat3 KK = K.mul(K);
    Mat3 L;
    for (int j = 0; j < 3; ++j) L.col(j) = Mat3().col(j) + K.col(j) * s + KK.col(j) * (1 - c);
    elog("suivi continu : repère mis d'aplomb sur la gravité (inclinaison au départ " +
         formatFixed(std::atan2(h, m.z) * 180 / M_PI, 1) + "°)");
    Traj out;
    out.reserve(traj.size());
    for (const auto& p : traj)
        out.push_back({p.t, L.apply(p.p), L.mul(Mat3::fromQuaternion(p.q)).orthonormalized().toQuaternion()});
    return out;
}

namespace {

class TrelkTrials final : public Trials {
public:
    std::shared_ptr<Essais> lancer(const std::string& work) override { return LivoBridge::lancer(work); }
    std::optional<Traj> choisir(Essais& essais, const Traj* varu, const std::vector<LidarScan>& scans,
                                const VaruBridge::SweepFile* file, double minRange, double maxRange) override {
        auto* trelk = dynamic_cast<EssaisTrelk*>(&essais);
        if (!trelk) {
            essais.attendre();
            return std::nullopt;
        }
        return LivoBridge::choisir(*trelk, varu ? std::optional<Traj>(*varu) : std::nullopt, scans, minRange,
                                   maxRange, file);
    }
    void mesurerEnChemin(Essais& essais, const std::vector<LidarScan>& scans, const VaruBridge::SweepFile* file,
                         double minRange, double maxRange) override {
        if (auto* trelk = dynamic_cast<EssaisTrelk*>(&essais))
            trelk->mesurerEnChemin([&scans, file, minRange, maxRange](const Traj& t) {
                return epaisseurMurs(scans, t, minRange, maxRange, file);
            });
    }
    Traj mettreAplomb(const Traj& traj, const std::vector<ImuSample>& imu) override {
        return LivoBridge::mettreAplomb(traj, imu);
    }
};

}  // namespace

std::shared_ptr<Trials> trelkTrials() { return std::make_shared<TrelkTrials>(); }

}  // namespace talvex::LivoBridge
