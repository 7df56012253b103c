// The plan's figures measured on the cloud's own points instead of the 5 cm
// wall cells: the plan angle, and the room outlines on the walls' inner
// faces. The cells place a face only to within half a cell, and the room grid
// stops a cell and a dilation short of the faces; a surveyor's plan needs
// both to the centimetre.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "engine/plan/plan_detect.h"
#include "engine/plan/plan_level.h"

namespace talvex::Plan2D {

namespace {

// Enough points for a straight face 10 m long many times over, whatever the
// cloud's size: the fits stay linear in the points and bounded in memory.
constexpr int64_t kMaxScanned = 3000000;

int64_t strideFor(size_t n) { return std::max<int64_t>(1, int64_t(n) / kMaxScanned + 1); }

// Every stride-th point from zLo to zHi, turned into the plan frame.
template <class Visit>
void forBandPoints(const PointCloud& cloud, float cosT, float sinT, float zLo, float zHi, Visit visit) {
    const int64_t n = int64_t(cloud.z.size()), stride = strideFor(cloud.z.size());
    for (int64_t i = 0; i < n; i += stride) {
        const float z = cloud.z[size_t(i)];
        if (!(z >= zLo && z <= zHi)) continue;
        const float x0 = cloud.x[size_t(i)], y0 = cloud.y[size_t(i)];
        visit(Vec2{cosT * x0 - sinT * y0, sinT * x0 + cosT * y0});
    }
}

// A fixed-cell index of small items over a box of the plan frame.
struct CellIndex {
    float x0 = 0, y0 = 0, cell = 1;
    int64_t w = 0, h = 0;
    bool ok = false;

    void frame(float minX, float minY, float maxX, float maxY, float c) {
        cell = c, x0 = minX, y0 = minY;
        const double qw = std::floor(double(maxX - minX) / c) + 1, qh = std::floor(double(maxY - minY) / c) + 1;
        ok = std::isfinite(qw) && std::isfinite(qh) && qw >= 1 && qh >= 1 && qw * qh <= 4e7;
        if (ok) w = int64_t(qw), h = int64_t(qh);
    }
    int64_t at(float x, float y) const {
        const float qx = (x - x0) / cell, qy = (y - y0) / cell;
        if (!(qx >= 0) || !(qy >= 0) || !(double(qx) < double(w)) || !(double(qy) < double(h))) return -1;
        return int64_t(qy) * w + int64_t(qx);
    }
};

struct AxisLine {
    int axis = 0;           // 0: along x (offset in y), 1: along y (offset in x)
    float t0 = 0, t1 = 0;   // extent along the axis
    float c = 0, slope = 0;  // offset = c + slope * t
};

struct Sample {
    uint32_t line;
    float t, e;
};

}  // namespace

namespace {

// A frame turned by the coarse angle: plan points into it.
struct CoarseTurn {
    float c0, s0;
    Vec2 operator()(float x, float y) const { return {x * c0 + y * s0, -x * s0 + y * c0}; }
};

struct AxisLines {
    std::vector<AxisLine> lines;
    float minX = std::numeric_limits<float>::max(), minY = minX, maxX = -minX, maxY = -minX;
};

// The long segments within 5 degrees of an axis of the coarse frame.
AxisLines axisLines(const std::vector<Seg>& segments, const CoarseTurn& turn) {
    AxisLines out;
    for (const Seg& s : segments) {
        const Vec2 a = turn(s.a.x, s.a.y), b = turn(s.b.x, s.b.y);
        const float dx = b.x - a.x, dy = b.y - a.y;
        if (!(std::hypot(dx, dy) >= 1.0f)) continue;
        const int axis = std::fabs(dy) < 0.0875f * std::fabs(dx) ? 0 : std::fabs(dx) < 0.0875f * std::fabs(dy) ? 1 : -1;
        if (axis < 0) continue;
        AxisLine l;
        l.axis = axis;
        const float ta = axis ? a.y : a.x, tb = axis ? b.y : b.x, ea = axis ? a.x : a.y, eb = axis ? b.x : b.y;
        l.t0 = std::min(ta, tb), l.t1 = std::max(ta, tb);
        l.slope = (eb - ea) / (tb - ta);
        l.c = ea - l.slope * ta;
        out.lines.push_back(l);
        out.minX = std::min({out.minX, a.x, b.x}), out.maxX = std::max({out.maxX, a.x, b.x});
        out.minY = std::min({out.minY, a.y, b.y}), out.maxY = std::max({out.maxY, a.y, b.y});
    }
    return out;
}

constexpr float kLineWin = 0.08f;

// The cloud's points within the window of each line, in its own terms;
// false when the lines' box is too large to index.
bool lineSamples(const PointCloud& cloud, float zLo, float zHi, const AxisLines& al, const CoarseTurn& turn,
                 std::vector<Sample>& samples) {
    // Which lines pass through each 0.25 m cell, 0.1 m either side.
    constexpr float kCell = 0.25f;
    const std::vector<AxisLine>& lines = al.lines;
    CellIndex idx;
    idx.frame(al.minX - 0.5f, al.minY - 0.5f, al.maxX + 0.5f, al.maxY + 0.5f, kCell);
    if (!idx.ok) return false;
    std::vector<std::vector<uint32_t>> cells(size_t(idx.w * idx.h));
    for (size_t k = 0; k < lines.size(); ++k) {
        const AxisLine& l = lines[k];
        for (float t = l.t0; t <= l.t1 + kCell; t += kCell / 2) {
            const float tt = std::min(t, l.t1), e = l.c + l.slope * tt;
            for (float de : {-0.1f, 0.0f, 0.1f}) {
                const int64_t at = l.axis ? idx.at(e + de, tt) : idx.at(tt, e + de);
                if (at < 0) continue;
                auto& v = cells[size_t(at)];
                if (v.empty() || v.back() != k) v.push_back(uint32_t(k));
            }
        }
    }
    const int64_t n = int64_t(cloud.z.size()), stride = strideFor(cloud.z.size());
    for (int64_t i = 0; i < n; i += stride) {
        const float z = cloud.z[size_t(i)];
        if (!(z >= zLo && z <= zHi)) continue;
        const Vec2 p = turn(cloud.x[size_t(i)], cloud.y[size_t(i)]);
        const int64_t at = idx.at(p.x, p.y);
        if (at < 0) continue;
        for (uint32_t k : cells[size_t(at)]) {
            const AxisLine& l = lines[k];
            const float t = l.axis ? p.y : p.x, e = l.axis ? p.x : p.y;
            if (t < l.t0 || t > l.t1 || std::fabs(e - (l.c + l.slope * t)) >= kLineWin) continue;
            samples.push_back({k, t, e});
        }
    }
    return true;
}

// One direction shared by every face, an offset of its own per face:
// e = c_k + sign_k * delta * t, least squares, then again on the points
// within three spreads of each fitted face. NaN when too few points hold it.
double sharedSlope(const std::vector<AxisLine>& lines, const std::vector<Sample>& samples) {
    const size_t m = lines.size();
    std::vector<double> cs(m), spread(m, kLineWin / 3);
    double delta = 0;
    for (int pass = 0; pass < 4; ++pass) {
        std::vector<double> sn(m, 0), st(m, 0), se(m, 0), stt(m, 0), ste(m, 0), see(m, 0);
        for (const Sample& s : samples) {
            const AxisLine& l = lines[s.line];
            const double sign = l.axis ? -1 : 1;
            const double centre = pass == 0 ? l.c + l.slope * s.t : cs[s.line] + sign * delta * s.t;
            const double win = pass == 0 ? kLineWin : std::clamp(3 * spread[s.line], 0.02, double(kLineWin));
            if (std::fabs(s.e - centre) >= win) continue;
            sn[s.line] += 1, st[s.line] += s.t, se[s.line] += s.e;
            stt[s.line] += double(s.t) * s.t, ste[s.line] += double(s.t) * s.e, see[s.line] += double(s.e) * s.e;
        }
        double num = 0, den = 0, used = 0;
        for (size_t k = 0; k < m; ++k) {
            if (sn[k] < 20) continue;
            const double sign = lines[k].axis ? -1 : 1, tm = st[k] / sn[k], em = se[k] / sn[k];
            num += sign * (ste[k] - sn[k] * tm * em);
            den += stt[k] - sn[k] * tm * tm;
            used += sn[k];
        }
        if (used < 200 || !(den > 1e-3)) return std::numeric_limits<double>::quiet_NaN();
        delta = num / den;
        for (size_t k = 0; k < m; ++k) {
            if (sn[k] < 20) {
                cs[k] = lines[k].c, spread[k] = kLineWin / 3;
                continue;
            }
            const double sign = lines[k].axis ? -1 : 1, tm = st[k] / sn[k], em = se[k] / sn[k];
            cs[k] = em - sign * delta * tm;
            // Residual spread about the fitted face.
            const double b = sign * delta;
            const double rss = see[k] - 2 * cs[k] * se[k] - 2 * b * ste[k] + sn[k] * cs[k] * cs[k] +
                               2 * cs[k] * b * st[k] + b * b * stt[k];
            spread[k] = std::sqrt(std::max(0.0, rss / sn[k]));
        }
    }
    return delta;
}

}  // namespace

float refineAngle(const PointCloud& cloud, float zLo, float zHi, const std::vector<Seg>& segments, float angle) {
    const CoarseTurn turn{std::cos(angle), std::sin(angle)};
    const AxisLines al = axisLines(segments, turn);
    if (al.lines.size() < 2) return angle;
    std::vector<Sample> samples;
    if (!lineSamples(cloud, zLo, zHi, al, turn, samples)) return angle;
    const double delta = sharedSlope(al.lines, samples);
    // The coarse angle is off by a fraction of a degree; more means the fit
    // caught something other than walls (NaN: too few points held it).
    if (!std::isfinite(delta) || std::fabs(delta) > 0.02) return angle;
    return angle + float(std::atan(delta));
}

namespace {

struct FacePoint {
    float x, y, z;
    bool high;  // above the furniture
};

// Cloud points near the rooms' outlines, in the plan frame, indexed by cell.
struct FacePoints {
    CellIndex idx;
    std::vector<uint32_t> start;
    std::vector<FacePoint> points;
};

// How far inside the outline a face may lie: the grid runs past a face that
// furniture hides below its top, on to the wall's far face. Beyond
// kFaceBack only an upright face counts.
constexpr float kOutBack = 0.3f;
constexpr float kFaceBack = 0.05f;
constexpr float kOutMax = 0.28f;   // how far beyond it

FacePoints facePoints(const std::vector<Room>& rooms, const PointCloud& cloud, float cosT, float sinT, float zLo,
                      float zHigh, float zHi) {
    FacePoints fp;
    float minX = std::numeric_limits<float>::max(), minY = minX, maxX = -minX, maxY = -minX;
    for (const Room& r : rooms)
        for (Vec2 p : r.polygon)
            minX = std::min(minX, p.x), maxX = std::max(maxX, p.x), minY = std::min(minY, p.y), maxY = std::max(maxY, p.y);
    constexpr float kCell = 0.1f;
    fp.idx.frame(minX - 0.5f, minY - 0.5f, maxX + 0.5f, maxY + 0.5f, kCell);
    if (!fp.idx.ok) return fp;
    const size_t nc = size_t(fp.idx.w * fp.idx.h);
    std::vector<char> near(nc, 0);
    for (const Room& r : rooms)
        for (size_t i = 0; i < r.polygon.size(); ++i) {
            const Vec2 a = r.polygon[i], b = r.polygon[(i + 1) % r.polygon.size()];
            const float len = std::hypot(b.x - a.x, b.y - a.y);
            const int steps = int(std::min(1e5f, len / (kCell / 2))) + 1;
            for (int s = 0; s <= steps; ++s) {
                const float f = float(s) / float(steps);
                const float x = a.x + (b.x - a.x) * f, y = a.y + (b.y - a.y) * f;
                // Half-cell steps: a whole cell's step from a point on a cell
                // line can skip a cell by rounding.
                for (int dy = -7; dy <= 7; ++dy)
                    for (int dx = -7; dx <= 7; ++dx)
                        if (const int64_t at = fp.idx.at(x + 0.05f * float(dx), y + 0.05f * float(dy)); at >= 0)
                            near[size_t(at)] = 1;
            }
        }
    std::vector<uint32_t> count(nc + 1, 0);
    std::vector<std::pair<uint32_t, FacePoint>> kept;
    const int64_t n = int64_t(cloud.z.size()), stride = strideFor(cloud.z.size());
    for (int64_t i = 0; i < n; i += stride) {
        const float z = cloud.z[size_t(i)];
        if (!(z >= zLo && z <= zHi)) continue;
        const float x = cloud.x[size_t(i)], y = cloud.y[size_t(i)];
        const FacePoint p{cosT * x - sinT * y, sinT * x + cosT * y, z, z >= zHigh};
        const int64_t at = fp.idx.at(p.x, p.y);
        if (at < 0 || !near[size_t(at)]) continue;
        kept.push_back({uint32_t(at), p});
        ++count[size_t(at) + 1];
    }
    for (size_t k = 0; k < nc; ++k) count[k + 1] += count[k];
    fp.start = count;
    fp.points.resize(kept.size());
    for (const auto& [at, p] : kept) fp.points[count[at]++] = p;
    return fp;
}

// Outward offset, from `mid`, of the face behind one outline edge of half
// length `half` along `u`, when points show a straight face along most of it;
// NaN otherwise.
float faceOffset(const FacePoints& fp, Vec2 mid, Vec2 u, Vec2 out, float half) {
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    if (!(half >= 0.15f)) return kNaN;
    // Corners are cluttered and belong to the neighbouring edges as much.
    const float margin = std::min(0.15f, 0.5f * half), tLo = -half + margin, tHi = half - margin;
    constexpr float kBin = 0.01f;
    constexpr int kBins = int((kOutBack + kOutMax) / kBin + 0.5f);
    struct Hit {
        float t, o, z;
        bool high;
    };
    std::vector<Hit> hits;
    const float reach = half + kOutMax;
    const CellIndex& idx = fp.idx;
    const int64_t i0 = std::max<int64_t>(0, int64_t(std::floor((mid.x - reach - idx.x0) / idx.cell)));
    const int64_t i1 = std::min<int64_t>(idx.w - 1, int64_t(std::floor((mid.x + reach - idx.x0) / idx.cell)));
    const int64_t j0 = std::max<int64_t>(0, int64_t(std::floor((mid.y - reach - idx.y0) / idx.cell)));
    const int64_t j1 = std::min<int64_t>(idx.h - 1, int64_t(std::floor((mid.y + reach - idx.y0) / idx.cell)));
    for (int64_t j = j0; j <= j1; ++j)
        for (int64_t i = i0; i <= i1; ++i) {
            const size_t c = size_t(j * idx.w + i);
            for (uint32_t k = fp.start[c]; k < fp.start[c + 1]; ++k) {
                const FacePoint& p = fp.points[k];
                const float dx = p.x - mid.x, dy = p.y - mid.y;
                const float t = dx * u.x + dy * u.y, o = dx * out.x + dy * out.y;
                if (t >= tLo && t <= tHi && o >= -kOutBack && o < kOutMax) hits.push_back({t, o, p.z, p.high});
            }
        }
    const int stations = std::max(1, int((tHi - tLo) / 0.05f) + 1);
    // Above the furniture first; under a low ceiling or across a window the
    // whole band.
    for (int high = 1; high >= 0; --high) {
        std::vector<int> bins(size_t(kBins), 0);
        int total = 0;
        float top = -std::numeric_limits<float>::max();
        for (const Hit& h : hits) {
            if (high && !h.high) continue;
            ++bins[size_t(std::clamp(int((h.o + kOutBack) / kBin), 0, kBins - 1))];
            ++total;
            top = std::max(top, h.z);
        }
        if (total < 30) continue;
        std::vector<int> sm(size_t(kBins), 0);
        int best = 0;
        for (int k = 0; k < kBins; ++k) {
            for (int d = -1; d <= 1; ++d)
                if (k + d >= 0 && k + d < kBins) sm[size_t(k)] += bins[size_t(k + d)];
            best = std::max(best, sm[size_t(k)]);
        }
        // The face nearest the room: of the peaks, from the room outwards,
        // the first that runs along most of the edge. A face seen from its
        // room is often the fainter one beside a wall's far face seen from
        // the next room.
        for (int k = 0; k < kBins; ++k) {
            const int v = sm[size_t(k)];
            if (v < std::max(10, int(0.08 * best))) continue;
            if ((k > 0 && sm[size_t(k - 1)] > v) || (k + 1 < kBins && sm[size_t(k + 1)] > v)) continue;
            // The mean of the points about the peak, centred again on itself.
            float peak = -kOutBack + (float(k) + 0.5f) * kBin;
            int cnt = 0;
            std::vector<char> seen(size_t(stations), 0);
            for (int round = 0; round < 3; ++round) {
                double sum = 0;
                cnt = 0;
                std::fill(seen.begin(), seen.end(), 0);
                for (const Hit& h : hits) {
                    if ((high && !h.high) || std::fabs(h.o - peak) > 0.03f) continue;
                    sum += h.o, ++cnt;
                    seen[size_t(std::clamp(int((h.t - tLo) / 0.05f), 0, stations - 1))] = 1;
                }
                if (cnt == 0) break;
                peak = float(sum / cnt);
            }
            const int covered = int(std::count(seen.begin(), seen.end(), 1));
            // A face along the edge, not the jambs of a doorway or a chair.
            // Inside the outline, where the grid ran past a face that
            // furniture hides below its top, only an upright face counts: a
            // sloped roof crosses the band in lines along the walls too, but
            // within a few centimetres of height.
            bool upright = peak >= -kFaceBack;
            if (!upright) {
                float zLo = std::numeric_limits<float>::max(), zHi = -zLo;
                for (const Hit& h : hits)
                    if ((!high || h.high) && std::fabs(h.o - peak) <= 0.03f) zLo = std::min(zLo, h.z), zHi = std::max(zHi, h.z);
                // and one that rises to the top of what the band saw here:
                // a tall shelf's front stops short of the wall behind it.
                upright = zHi - zLo >= 0.4f && zHi >= top - 0.3f;
            }
            if (cnt >= 20 && covered >= 0.5 * stations && upright) return peak;
            // The rest of this peak is no other face.
            while (k + 1 < kBins && sm[size_t(k + 1)] <= sm[size_t(k)] && sm[size_t(k + 1)] > 0.5 * v) ++k;
        }
    }
    return kNaN;
}

double signedArea(const std::vector<Vec2>& poly) {
    double twice = 0;
    for (size_t i = 0; i < poly.size(); ++i) {
        const Vec2 a = poly[i], b = poly[(i + 1) % poly.size()];
        twice += double(a.x) * b.y - double(b.x) * a.y;
    }
    return twice / 2;
}

// Without the vertices that lie within 1 cm of the line through their
// neighbours (the moved edges leave steps of nothing behind), repeated
// until none is left; at least a triangle.
std::vector<Vec2> dropStraightVertices(std::vector<Vec2> poly) {
    for (bool changed = true; changed && poly.size() > 3;) {
        changed = false;
        for (size_t i = 0; i < poly.size() && poly.size() > 3; ++i) {
            const Vec2 p = poly[(i + poly.size() - 1) % poly.size()], v = poly[i], q = poly[(i + 1) % poly.size()];
            const float dx = q.x - p.x, dy = q.y - p.y, len = std::hypot(dx, dy);
            const float off = len > 1e-6f ? std::fabs((v.x - p.x) * dy - (v.y - p.y) * dx) / len
                                          : std::hypot(v.x - p.x, v.y - p.y);
            if (off < 0.01f) {
                poly.erase(poly.begin() + std::ptrdiff_t(i));
                changed = true;
                --i;
            }
        }
    }
    return poly;
}

// One edge of an outline as a line: a point on it and its direction.
struct EdgeLine {
    Vec2 p, d, out, mid;
    float half = 0;
    bool axis = false, face = false;
};

// The edges of short runs without a face between two faces that the outline
// goes straight past: flags by edge.
std::vector<char> runsBetweenFaces(const std::vector<EdgeLine>& moved, const std::vector<Vec2>& poly) {
    const size_t n = poly.size();
    std::vector<char> drop(n, 0);
    // A short run of edges without a face between two perpendicular faces
    // cuts a corner that clutter or a bridge across it rounded off: the faces
    // meet.
    for (size_t i = 0; i < n; ++i) {
        const EdgeLine& p = moved[i];
        if (!p.face) continue;
        size_t j = (i + 1) % n, run = 0;
        while (!moved[j].face && run < 4) j = (j + 1) % n, ++run;
        const EdgeLine& q = moved[j];
        if (run == 0 || !q.face || j == i || std::fabs(p.d.x * q.d.x + p.d.y * q.d.y) > 0.1f) continue;
        const float cr = p.d.x * q.d.y - p.d.y * q.d.x;
        const float s = ((q.p.x - p.p.x) * q.d.y - (q.p.y - p.p.y) * q.d.x) / cr;
        const Vec2 x{p.p.x + p.d.x * s, p.p.y + p.d.y * s};
        bool near = true;
        for (size_t k = (i + 1) % n; k != (j + 1) % n; k = (k + 1) % n)
            near &= std::hypot(poly[k].x - x.x, poly[k].y - x.y) < 1.2f;
        if (!near) continue;
        for (size_t k = (i + 1) % n; k != j; k = (k + 1) % n) drop[k] = 1;
    }
    // A short run of edges without a face between two faces on one line
    // (the grid went round a shelf's corner or a stub of clutter there): the
    // face runs on through. A niche's back is a face of its own and stays.
    for (size_t i = 0; i < n; ++i) {
        const EdgeLine& p = moved[i];
        if (!p.face || drop[i]) continue;
        size_t j = (i + 1) % n, run = 0;
        while (!moved[j].face && run < 4) j = (j + 1) % n, ++run;
        const EdgeLine& q = moved[j];
        if (run == 0 || !q.face || j == i || p.d.x * q.d.x + p.d.y * q.d.y < 0.99f) continue;
        auto across = [&](Vec2 v) { return (v.x - p.p.x) * p.out.x + (v.y - p.p.y) * p.out.y; };
        if (std::fabs(across(q.p)) > 0.02f) continue;
        bool near = true;
        for (size_t k = (i + 1) % n; k != (j + 1) % n; k = (k + 1) % n) near &= std::fabs(across(poly[k])) < 0.3f;
        if (!near) continue;
        for (size_t k = (i + 1) % n; k != j; k = (k + 1) % n) drop[k] = 1;
    }
    return drop;
}

// The outline on the faces; empty when it cannot be trusted.
std::vector<Vec2> outlineOnFaces(const std::vector<Vec2>& poly, const FacePoints& fp) {
    const size_t n = poly.size();
    const double area = signedArea(poly);
    if (n < 3 || area == 0) return {};
    const float side = area > 0 ? 1.0f : -1.0f;  // outward is right of a counter-clockwise edge
    std::vector<EdgeLine> e(n);
    for (size_t i = 0; i < n; ++i) {
        const Vec2 a = poly[i], b = poly[(i + 1) % n];
        const float len = std::hypot(b.x - a.x, b.y - a.y);
        EdgeLine& l = e[i];
        l.p = a, l.mid = {(a.x + b.x) / 2, (a.y + b.y) / 2}, l.half = len / 2;
        l.d = len > 0 ? Vec2{(b.x - a.x) / len, (b.y - a.y) / len} : Vec2{1, 0};
        // The plan frame holds the walls on its axes and their diagonals: an
        // edge within 5 degrees of one is measured and moved along it. A
        // slanted edge between them is a corner rounded off by clutter or
        // the grid's staircase.
        for (int k = 0; k < 8 && !l.axis; ++k) {
            const float turn = float(k) * 0.7853982f;
            const Vec2 c = k % 2 ? Vec2{std::cos(turn), std::sin(turn)}
                                 : Vec2{float(k == 0) - float(k == 4), float(k == 2) - float(k == 6)};
            if (l.d.x * c.x + l.d.y * c.y > 0.9962f) l.d = c, l.axis = true;
        }
        l.out = {side * l.d.y, -side * l.d.x};
        l.p = l.mid;
        if (!l.axis) continue;
        const float f = faceOffset(fp, l.mid, l.d, l.out, l.half);
        if (std::isfinite(f)) l.p = {l.mid.x + l.out.x * f, l.mid.y + l.out.y * f}, l.face = true;
    }
    // An edge with no face behind it that stands out beyond the face of a
    // parallel edge just along it lies across a doorway or a window's
    // recess: the room stops on that face.
    std::vector<EdgeLine> moved = e;
    for (size_t i = 0; i < n; ++i) {
        EdgeLine& l = moved[i];
        if (!l.axis || l.face || l.half < 0.15f) continue;
        float bestGap = 0.35f;
        for (size_t j = 0; j < n; ++j) {
            const EdgeLine& f = e[j];
            if (j == i || !f.face || f.d.x * l.d.x + f.d.y * l.d.y < 0.99f) continue;
            const float back = (f.p.x - l.mid.x) * l.out.x + (f.p.y - l.mid.y) * l.out.y;
            if (back > 0.02f || back < -0.35f) continue;
            const float along = std::fabs((f.mid.x - l.mid.x) * l.d.x + (f.mid.y - l.mid.y) * l.d.y);
            const float gap = along - f.half - l.half;
            if (gap < bestGap) bestGap = gap, l.p = {l.mid.x + l.out.x * back, l.mid.y + l.out.y * back};
        }
    }
    const std::vector<char> drop = runsBetweenFaces(moved, poly);
    std::vector<size_t> kept;
    for (size_t i = 0; i < n; ++i)
        if (!drop[i]) kept.push_back(i);
    if (kept.size() < 3) return {};
    // Each corner where the two kept edges' lines meet; between nearly
    // parallel edges halfway between their ends.
    const size_t m = kept.size();
    std::vector<Vec2> out(m);
    for (size_t k = 0; k < m; ++k) {
        const EdgeLine &p = moved[kept[(k + m - 1) % m]], &q = moved[kept[k]];
        const float cr = p.d.x * q.d.y - p.d.y * q.d.x;
        if (std::fabs(cr) < 0.2f) {
            // The vertex projected on each line, then the mean.
            const Vec2 v = poly[kept[k]];
            auto onto = [&](const EdgeLine& l) {
                const float t = (v.x - l.p.x) * l.d.x + (v.y - l.p.y) * l.d.y;
                return Vec2{l.p.x + l.d.x * t, l.p.y + l.d.y * t};
            };
            const Vec2 a = onto(p), b = onto(q);
            out[k] = {(a.x + b.x) / 2, (a.y + b.y) / 2};
            continue;
        }
        const float s = ((q.p.x - p.p.x) * q.d.y - (q.p.y - p.p.y) * q.d.x) / cr;
        out[k] = {p.p.x + p.d.x * s, p.p.y + p.d.y * s};
    }
    const double movedArea = signedArea(out);
    // A move that turns the outline inside out or changes the room by more
    // than a rim of faces is not one to trust.
    if (!(movedArea * area > 0) || std::fabs(movedArea) > 1.5 * std::fabs(area) + 1) return {};
    return out;
}

}  // namespace

void roomsToFaces(std::vector<Room>& rooms, const PointCloud& cloud, float cosT, float sinT, float zLo, float zHigh,
                  float zHi) {
    if (rooms.empty()) return;
    // One cell's jogs go; door recesses stay, to be told apart.
    for (Room& r : rooms) r.polygon = simplifyPolygon(r.polygon, 0.07f);
    const FacePoints fp = facePoints(rooms, cloud, cosT, sinT, zLo, zHigh, zHi);
    for (Room& r : rooms) {
        if (fp.idx.ok && !fp.points.empty())
            if (std::vector<Vec2> moved = outlineOnFaces(r.polygon, fp); !moved.empty()) r.polygon = std::move(moved);
        r.polygon = dropStraightVertices(simplifyPolygon(r.polygon, 0.12f));
        if (r.polygon.size() >= 3) r.areaM2 = float(std::fabs(signedArea(r.polygon)));
    }
    sortRooms(rooms);
}

void refineArcs(std::vector<Arc>& arcs, const PointCloud& cloud, float cosT, float sinT, float zLo, float zHi) {
    if (arcs.empty()) return;
    // Per arc the points within 0.1 m of it, sums for the algebraic circle
    // fit x^2 + y^2 + D x + E y + F = 0, refitted twice on a narrower band.
    struct Sums {
        double n = 0, x = 0, y = 0, xx = 0, yy = 0, xy = 0, xz = 0, yz = 0, z = 0;
    };
    std::vector<Arc> fitted = arcs;
    const int64_t n = int64_t(cloud.z.size()), stride = strideFor(cloud.z.size());
    for (float band : {0.1f, 0.05f, 0.04f}) {
        std::vector<Sums> sums(fitted.size());
        for (int64_t i = 0; i < n; i += stride) {
            const float z = cloud.z[size_t(i)];
            if (!(z >= zLo && z <= zHi)) continue;
            const float x0 = cloud.x[size_t(i)], y0 = cloud.y[size_t(i)];
            const float x = cosT * x0 - sinT * y0, y = sinT * x0 + cosT * y0;
            for (size_t k = 0; k < fitted.size(); ++k) {
                const Arc& a = fitted[k];
                const float dx = x - a.c.x, dy = y - a.c.y, r = std::hypot(dx, dy);
                if (!(std::fabs(r - a.r) < band)) continue;
                // Within the arc's span, by the angle from its middle.
                const float mid = (a.a0 + a.a1) / 2, half = (a.a1 - a.a0) / 2;
                float d = std::atan2(dy, dx) - mid;
                d = std::remainder(d, 6.2831853f);
                if (std::fabs(d) > half) continue;
                Sums& s = sums[k];
                const double q = double(x) * x + double(y) * y;
                s.n += 1, s.x += x, s.y += y, s.xx += double(x) * x, s.yy += double(y) * y, s.xy += double(x) * y;
                s.xz += x * q, s.yz += y * q, s.z += q;
            }
        }
        for (size_t k = 0; k < fitted.size(); ++k) {
            const Sums& s = sums[k];
            if (s.n < 50) continue;
            // Normal equations of [x y 1] . [D E F] = -(x^2 + y^2), by Cramer.
            const double m[3][3] = {{s.xx, s.xy, s.x}, {s.xy, s.yy, s.y}, {s.x, s.y, s.n}};
            const double b[3] = {-s.xz, -s.yz, -s.z};
            auto det3 = [](const double a[3][3]) {
                return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) - a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
                       a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
            };
            const double det = det3(m);
            if (!(std::fabs(det) > 1e-9)) continue;
            double sol[3];
            for (int c = 0; c < 3; ++c) {
                double t[3][3];
                for (int r = 0; r < 3; ++r)
                    for (int q = 0; q < 3; ++q) t[r][q] = q == c ? b[r] : m[r][q];
                sol[c] = det3(t) / det;
            }
            const double cx = -sol[0] / 2, cy = -sol[1] / 2, rr = cx * cx + cy * cy - sol[2];
            if (!(rr > 0)) continue;
            const Arc& a = fitted[k];
            const double r = std::sqrt(rr);
            // A fit that wanders off the arc the cells found is not one.
            if (std::hypot(cx - a.c.x, cy - a.c.y) > 0.3 || std::fabs(r - a.r) > 0.2) continue;
            Arc moved = a;
            moved.c = {float(cx), float(cy)}, moved.r = float(r);
            // The same two ends, seen from the new centre.
            const Vec2 p0 = a.point(a.a0), p1 = a.point(a.a1);
            moved.a0 = std::atan2(p0.y - moved.c.y, p0.x - moved.c.x);
            float span = std::atan2(p1.y - moved.c.y, p1.x - moved.c.x) - moved.a0;
            while (span < 0) span += 6.2831853f;
            moved.a1 = moved.a0 + span;
            fitted[k] = moved;
        }
    }
    arcs = std::move(fitted);
}

namespace {

// Which walls pass within their half thickness and `side` of each 0.25 m
// cell of the plan frame.
struct WallsByCell {
    CellIndex idx;
    std::vector<std::vector<uint32_t>> cells;
};

WallsByCell wallsByCell(const std::vector<Seg>& walls, float side) {
    constexpr float kCell = 0.25f;
    WallsByCell out;
    float minX = std::numeric_limits<float>::max(), minY = minX, maxX = -minX, maxY = -minX;
    for (const Seg& w : walls)
        for (Vec2 q : {w.a, w.b})
            minX = std::min(minX, q.x), maxX = std::max(maxX, q.x), minY = std::min(minY, q.y), maxY = std::max(maxY, q.y);
    out.idx.frame(minX - 0.5f, minY - 0.5f, maxX + 0.5f, maxY + 0.5f, kCell);
    if (!out.idx.ok) return out;
    out.cells.resize(size_t(out.idx.w * out.idx.h));
    for (size_t k = 0; k < walls.size(); ++k) {
        const Seg& w = walls[k];
        const float len = w.len(), reach = w.thick / 2 + side;
        if (!(len > 0)) continue;
        const Vec2 u{(w.b.x - w.a.x) / len, (w.b.y - w.a.y) / len};
        for (float t = 0; t <= len + kCell / 2; t += kCell / 2)
            for (float e : {-reach, 0.0f, reach}) {
                const float tt = std::min(t, len);
                const int64_t at = out.idx.at(w.a.x + u.x * tt - u.y * e, w.a.y + u.y * tt + u.x * e);
                if (at < 0) continue;
                auto& v = out.cells[size_t(at)];
                if (v.empty() || v.back() != k) v.push_back(uint32_t(k));
            }
    }
    return out;
}

}  // namespace

std::vector<Seg> dropPiecesBelowTheCeiling(std::vector<Seg>& walls, const PointCloud& cloud, float cosT, float sinT,
                                           float ceilZ) {
    if (walls.empty() || !std::isfinite(ceilZ)) return {};
    constexpr float kSide = 0.05f, kStation = 0.05f;
    const WallsByCell byCell = wallsByCell(walls, kSide);
    const CellIndex& idx = byCell.idx;
    const auto& cells = byCell.cells;
    if (!idx.ok) return {};
    struct Tally {
        std::vector<char> ceiling;  // 5 cm stations with the ceiling's points over them
        int64_t below = 0, top = 0;  // points 0.2 to 0.35 m and 0.04 to 0.15 m under the ceiling
    };
    std::vector<Tally> tally(walls.size());
    for (size_t k = 0; k < walls.size(); ++k) tally[k].ceiling.assign(size_t(walls[k].len() / kStation) + 1, 0);
    const int64_t n = int64_t(cloud.z.size()), stride = strideFor(cloud.z.size());
    for (int64_t i = 0; i < n; i += stride) {
        const float dz = ceilZ - cloud.z[size_t(i)];
        if (!(dz >= -0.15f && dz <= 0.35f)) continue;
        const float x0 = cloud.x[size_t(i)], y0 = cloud.y[size_t(i)];
        const Vec2 q{cosT * x0 - sinT * y0, sinT * x0 + cosT * y0};
        const int64_t at = idx.at(q.x, q.y);
        if (at < 0) continue;
        for (uint32_t k : cells[size_t(at)]) {
            const Seg& w = walls[k];
            const float len = w.len();
            const Vec2 u{(w.b.x - w.a.x) / len, (w.b.y - w.a.y) / len};
            const float t = (q.x - w.a.x) * u.x + (q.y - w.a.y) * u.y, e = -(q.x - w.a.x) * u.y + (q.y - w.a.y) * u.x;
            if (t < 0 || t > len || std::fabs(e) > w.thick / 2 + kSide) continue;
            Tally& y = tally[k];
            if (dz < 0.04f)
                y.ceiling[size_t(std::min(int(y.ceiling.size()) - 1, int(t / kStation)))] = 1;
            else if (dz <= 0.15f)
                ++y.top;
            else if (dz >= 0.2f)
                ++y.below;
        }
    }
    // A wall meets the ceiling: its faces show as densely right under it as
    // a hand lower. A solid stair's side or a tall cupboard stands in the
    // wall band too, but under the ceiling that shows over it its face has
    // stopped.
    std::vector<char> drop(walls.size(), 0);
    for (size_t k = 0; k < walls.size(); ++k) {
        const Tally& y = tally[k];
        const auto under = std::count(y.ceiling.begin(), y.ceiling.end(), 1);
        drop[k] = under >= 10 && y.below >= 40 && float(y.top) < 0.15f * float(y.below);
    }
    std::vector<Seg> kept, dropped;
    for (size_t k = 0; k < walls.size(); ++k) (drop[k] ? dropped : kept).push_back(walls[k]);
    walls = std::move(kept);
    return dropped;
}

std::vector<Vec2> wallsOnFaces(std::vector<Seg>& walls, const PointCloud& cloud, float cosT, float sinT, float zLo,
                               float zHi) {
    std::vector<Vec2> shifts(walls.size(), Vec2{0, 0});
    if (walls.empty()) return shifts;
    // Offsets across each wall, in 5 mm bins, from its far side's window in.
    constexpr float kSearch = 0.04f, kHalfPeak = 0.025f, kBin = 0.005f, kEnds = 0.15f;
    constexpr float kSide = kSearch + kHalfPeak + kBin;
    const WallsByCell byCell = wallsByCell(walls, kSide);
    if (!byCell.idx.ok) return shifts;
    std::vector<std::vector<int>> bins(walls.size());
    for (size_t k = 0; k < walls.size(); ++k) bins[k].assign(size_t(std::ceil((walls[k].thick + 2 * kSide) / kBin)) + 1, 0);
    forBandPoints(cloud, cosT, sinT, zLo, zHi, [&](Vec2 q) {
        const int64_t at = byCell.idx.at(q.x, q.y);
        if (at < 0) return;
        for (uint32_t k : byCell.cells[size_t(at)]) {
            const Seg& w = walls[k];
            const float len = w.len();
            const Vec2 u{(w.b.x - w.a.x) / len, (w.b.y - w.a.y) / len};
            const float t = (q.x - w.a.x) * u.x + (q.y - w.a.y) * u.y, e = -(q.x - w.a.x) * u.y + (q.y - w.a.y) * u.x;
            // The ends meet other walls, door jambs and corners' clutter.
            if (t < kEnds || t > len - kEnds) continue;
            const float from = e + w.thick / 2 + kSide;
            if (from >= 0 && from < kBin * float(bins[k].size())) ++bins[k][size_t(from / kBin)];
        }
    });
    // A face is the densest line of points within kSearch of where the cells
    // put it, at the mean of the points about it: a glazed window's pane in
    // its reveal or a face's noise spilling into the wall drew the cells'
    // line off the face, but holds far fewer points than the face itself.
    auto face = [&](const std::vector<int>& b, float at) {
        constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
        const int nb = int(b.size());
        auto count = [&](int j) { return j >= 0 && j < nb ? b[size_t(j)] : 0; };
        const int lo = int(std::floor((at - kSearch) / kBin)), hi = int(std::ceil((at + kSearch) / kBin));
        int best = -1, bestCount = 0;
        for (int j = lo; j <= hi; ++j)
            if (const int c = count(j - 1) + count(j) + count(j + 1); c > bestCount) best = j, bestCount = c;
        if (best < 0 || bestCount < 60) return kNaN;
        float peak = (float(best) + 0.5f) * kBin;
        for (int round = 0; round < 3; ++round) {
            double sum = 0, cnt = 0;
            for (int j = int((peak - kHalfPeak) / kBin); j <= int((peak + kHalfPeak) / kBin); ++j)
                sum += double(count(j)) * ((double(j) + 0.5) * kBin), cnt += count(j);
            if (cnt < 50) return kNaN;
            peak = float(sum / cnt);
        }
        return std::fabs(peak - at) <= kSearch ? peak : kNaN;
    };
    for (size_t k = 0; k < walls.size(); ++k) {
        Seg& w = walls[k];
        const float len = w.len();
        if (!(len > 2 * kEnds + 0.2f)) continue;
        // Bins count from the far side: a face at offset e sits at e + thick/2 + kSide.
        const float base = w.thick / 2 + kSide;
        float shift = 0, thick = w.thick;
        if (w.thick > 0) {
            const float f0 = face(bins[k], base - w.thick / 2), f1 = face(bins[k], base + w.thick / 2);
            if (std::isfinite(f0) && std::isfinite(f1))
                shift = (f0 + f1) / 2 - base, thick = f1 - f0;
            else if (std::isfinite(f0))
                shift = f0 - (base - w.thick / 2);
            else if (std::isfinite(f1))
                shift = f1 - (base + w.thick / 2);
        } else if (const float f = face(bins[k], base); std::isfinite(f)) {
            shift = f - base;
        }
        const Vec2 u{(w.b.x - w.a.x) / len, (w.b.y - w.a.y) / len}, d{-u.y * shift, u.x * shift};
        w.a = {w.a.x + d.x, w.a.y + d.y};
        w.b = {w.b.x + d.x, w.b.y + d.y};
        w.thick = thick;
        shifts[k] = d;
    }
    return shifts;
}

std::vector<std::vector<Vec2>> hiddenWallRuns(const std::vector<Seg>& walls, const PointCloud& cloud, float cosT,
                                              float sinT, float zLo, float zHi) {
    // Candidate runs: from a free end of a wall 1 m long or more, straight on
    // to the nearest wall line it meets within 4 m.
    struct Run {
        Vec2 p, x;
        Vec2 tail;  // the end of the wall met, when the run meets its line beyond it
    };
    std::vector<Run> runs;
    for (size_t i = 0; i < walls.size(); ++i) {
        const Seg& w = walls[i];
        const float len = w.len();
        if (!(len >= 1.0f)) continue;
        for (int end = 0; end < 2; ++end) {
            const Vec2 p = end ? w.b : w.a, o = end ? w.a : w.b;
            bool free = true;
            for (size_t j = 0; j < walls.size() && free; ++j)
                free = j == i || distanceToWall(p, walls[j]) >= 0.12f;
            if (!free) continue;
            const Vec2 u{(p.x - o.x) / len, (p.y - o.y) / len};
            float best = 4.0f;
            bool hit = false;
            Vec2 tail{};
            for (size_t j = 0; j < walls.size(); ++j) {
                if (j == i) continue;
                const Vec2 d{walls[j].b.x - walls[j].a.x, walls[j].b.y - walls[j].a.y};
                const float c = u.x * d.y - u.y * d.x, dl = std::hypot(d.x, d.y);
                if (!(dl > 0.3f) || std::fabs(c) < 0.34f * dl) continue;  // within 20 degrees: no crossing
                const Vec2 q{walls[j].a.x - p.x, walls[j].a.y - p.y};
                const float s = (q.x * d.y - q.y * d.x) / c, t = (q.x * u.y - q.y * u.x) / c;
                const float m = 0.5f / dl;
                if (s > 0.05f && s < best && t >= -m && t <= 1 + m) {
                    best = s, hit = true;
                    const Vec2 x{p.x + u.x * s, p.y + u.y * s};
                    tail = t < 0 ? walls[j].a : t > 1 ? walls[j].b : x;
                }
            }
            if (hit && best > 0.3f) runs.push_back({p, {p.x + u.x * best, p.y + u.y * best}, tail});
        }
    }
    if (runs.empty()) return {};

    // The cloud's points beside the runs.
    float minX = std::numeric_limits<float>::max(), minY = minX, maxX = -minX, maxY = -minX;
    for (const Run& r : runs)
        for (Vec2 q : {r.p, r.x})
            minX = std::min(minX, q.x), maxX = std::max(maxX, q.x), minY = std::min(minY, q.y), maxY = std::max(maxY, q.y);
    CellIndex idx;
    idx.frame(minX - 0.2f, minY - 0.2f, maxX + 0.2f, maxY + 0.2f, 0.05f);
    if (!idx.ok) return {};
    std::vector<char> near(size_t(idx.w * idx.h), 0);
    for (const Run& r : runs) {
        const float l = std::hypot(r.x.x - r.p.x, r.x.y - r.p.y);
        const int steps = int(l / 0.025f) + 1;
        for (int k = 0; k <= steps; ++k) {
            const float f = float(k) / float(steps);
            for (int dy = -2; dy <= 2; ++dy)
                for (int dx = -2; dx <= 2; ++dx) {
                    const int64_t at = idx.at(r.p.x + (r.x.x - r.p.x) * f + 0.025f * float(dx),
                                              r.p.y + (r.x.y - r.p.y) * f + 0.025f * float(dy));
                    if (at >= 0) near[size_t(at)] = 1;
                }
        }
    }
    std::vector<std::vector<Vec2>> kept;
    std::vector<Vec2> pts;
    forBandPoints(cloud, cosT, sinT, zLo, zHi, [&](Vec2 q) {
        const int64_t at = idx.at(q.x, q.y);
        if (at >= 0 && near[size_t(at)]) pts.push_back(q);
    });
    // A run stands for a wall the wall map could not take (its lower part
    // hidden behind a staircase or furniture, a glazed stretch) when points
    // show along most of it: half its 5 cm stations hold one within 4 cm of
    // the line.
    for (const Run& r : runs) {
        const float l = std::hypot(r.x.x - r.p.x, r.x.y - r.p.y);
        const Vec2 u{(r.x.x - r.p.x) / l, (r.x.y - r.p.y) / l};
        const int stations = int(l / 0.05f) + 1;
        std::vector<char> seen(size_t(stations), 0);
        for (Vec2 q : pts) {
            const float t = (q.x - r.p.x) * u.x + (q.y - r.p.y) * u.y, e = -(q.x - r.p.x) * u.y + (q.y - r.p.y) * u.x;
            if (t < 0 || t > l || std::fabs(e) > 0.04f) continue;
            seen[size_t(std::min(stations - 1, int(t / 0.05f)))] = 1;
        }
        // Met beyond the other wall's end: on along its line to that end,
        // closing the corner.
        if (std::count(seen.begin(), seen.end(), 1) >= 0.5 * stations) kept.push_back({r.p, r.x, r.tail});
    }
    return kept;
}

}  // namespace talvex::Plan2D
