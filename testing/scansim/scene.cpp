#include "testing/scansim/scene.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "testing/scansim/random.h"

namespace quarlis::scansim {

std::optional<Hit> intersectBox(const Box& box, const Vec3& origin, const Vec3& dir,
                                double tMin, double tMax) {
    double tNear = -std::numeric_limits<double>::infinity();
    double tFar = std::numeric_limits<double>::infinity();
    int axis = -1;
    for (int a = 0; a < 3; ++a) {
        double o = origin[a], d = dir[a];
        if (std::abs(d) < 1e-15) {
            if (o < box.lo[a] || o > box.hi[a]) return std::nullopt;
            continue;
        }
        double inv = 1.0 / d;
        double t0 = (box.lo[a] - o) * inv, t1 = (box.hi[a] - o) * inv;
        if (t0 > t1) std::swap(t0, t1);
        if (t0 > tNear) { tNear = t0; axis = a; }
        tFar = std::min(tFar, t1);
        if (tNear > tFar) return std::nullopt;
    }
    // Starting inside (tNear < tMin) counts as a miss: a ray leaving a mirror
    // or a glass pane must not hit the pane it starts on.
    if (axis < 0 || tNear < tMin || tNear >= tMax) return std::nullopt;
    Hit h;
    h.t = tNear;
    h.normal[axis] = dir[axis] > 0 ? -1.0 : 1.0;
    return h;
}

static bool slabs(const Vec3& lo, const Vec3& hi, const Vec3& origin, const Vec3& inv,
                  double tMax) {
    double t0 = 0, t1 = tMax;
    for (int a = 0; a < 3; ++a) {
        double ta = (lo[a] - origin[a]) * inv[a], tb = (hi[a] - origin[a]) * inv[a];
        if (ta > tb) std::swap(ta, tb);
        // NaN (0 * inf on a face) leaves the bounds as they were.
        if (ta > t0) t0 = ta;
        if (tb < t1) t1 = tb;
        if (t0 > t1) return false;
    }
    return true;
}

void Scene::build() {
    const int n = int(boxes_.size());
    // The median split's leaf order ranks the boxes: it settles ties between
    // faces at the same distance, so that casts stay those it gave.
    order_.resize(size_t(n));
    for (int i = 0; i < n; ++i) order_[size_t(i)] = i;
    nodes_.clear();
    if (n > 0) buildNode(0, n);
    rank_.resize(size_t(n));
    for (int i = 0; i < n; ++i) rank_[size_t(order_[size_t(i)])] = i;
    for (int i = 0; i < n; ++i) order_[size_t(i)] = i;
    nodes_.clear();
    if (n > 0) buildCheapest(0, n, 0);
    built_ = true;
}

namespace {

// Half the surface of the box [lo, hi]: how often a ray through the scene
// meets it, up to a factor.
double halfArea(const Vec3& lo, const Vec3& hi) {
    const double x = hi.x - lo.x, y = hi.y - lo.y, z = hi.z - lo.z;
    return x * y + y * z + z * x;
}

}  // namespace

// Split where the surface heuristic costs least: the walls and slabs that
// span the whole building stay near the top, away from the small boxes'
// nodes, which a ray then rarely enters. Below kMaxDepth every node is a
// leaf, so that a walk's stack never overflows.
int Scene::buildCheapest(int first, int count, int depth) {
    Node node;
    node.lo = {1e300, 1e300, 1e300};
    node.hi = {-1e300, -1e300, -1e300};
    for (int i = first; i < first + count; ++i) {
        const Box& b = boxes_[size_t(order_[size_t(i)])];
        for (int a = 0; a < 3; ++a) {
            node.lo[a] = std::min(node.lo[a], b.lo[a]);
            node.hi[a] = std::max(node.hi[a], b.hi[a]);
        }
    }
    const int index = int(nodes_.size());
    nodes_.push_back(node);
    const auto leaf = [&] {
        nodes_[size_t(index)].first = first;
        nodes_[size_t(index)].count = count;
        return index;
    };
    if (count <= 2 || depth >= kMaxDepth) return leaf();
    const auto centre = [&](int box, int a) { return boxes_[size_t(box)].lo[a] + boxes_[size_t(box)].hi[a]; };
    double bestCost = std::numeric_limits<double>::infinity();
    int bestAxis = 0, bestSplit = count / 2;
    std::vector<int> sorted[3];
    std::vector<double> rightArea(static_cast<size_t>(count));
    for (int a = 0; a < 3; ++a) {
        std::vector<int>& s = sorted[a];
        s.assign(order_.begin() + first, order_.begin() + first + count);
        std::stable_sort(s.begin(), s.end(), [&](int l, int r) { return centre(l, a) < centre(r, a) || (centre(l, a) == centre(r, a) && l < r); });
        Vec3 lo{1e300, 1e300, 1e300}, hi{-1e300, -1e300, -1e300};
        for (int i = count - 1; i > 0; --i) {
            const Box& b = boxes_[size_t(s[size_t(i)])];
            for (int k = 0; k < 3; ++k) lo[k] = std::min(lo[k], b.lo[k]), hi[k] = std::max(hi[k], b.hi[k]);
            rightArea[size_t(i)] = halfArea(lo, hi);
        }
        lo = {1e300, 1e300, 1e300}, hi = {-1e300, -1e300, -1e300};
        for (int i = 1; i < count; ++i) {
            const Box& b = boxes_[size_t(s[size_t(i - 1)])];
            for (int k = 0; k < 3; ++k) lo[k] = std::min(lo[k], b.lo[k]), hi[k] = std::max(hi[k], b.hi[k]);
            const double cost = halfArea(lo, hi) * i + rightArea[size_t(i)] * (count - i);
            if (cost < bestCost) bestCost = cost, bestAxis = a, bestSplit = i;
        }
    }
    // A box test costs about as much as a node's: a few boxes that every
    // split would leave overlapping stay in one leaf.
    const double area = halfArea(node.lo, node.hi);
    if (count <= 6 && area > 0 && 1 + bestCost / area >= count) return leaf();
    std::copy(sorted[bestAxis].begin(), sorted[bestAxis].end(), order_.begin() + first);
    const int left = buildCheapest(first, bestSplit, depth + 1);
    const int right = buildCheapest(first + bestSplit, count - bestSplit, depth + 1);
    nodes_[size_t(index)].left = left;
    nodes_[size_t(index)].right = right;
    nodes_[size_t(index)].axis = bestAxis;
    return index;
}

int Scene::buildNode(int first, int count) {
    Node node;
    node.lo = {1e300, 1e300, 1e300};
    node.hi = {-1e300, -1e300, -1e300};
    Vec3 clo = node.lo, chi = node.hi;
    for (int i = first; i < first + count; ++i) {
        const Box& b = boxes_[size_t(order_[size_t(i)])];
        for (int a = 0; a < 3; ++a) {
            node.lo[a] = std::min(node.lo[a], b.lo[a]);
            node.hi[a] = std::max(node.hi[a], b.hi[a]);
            double c = 0.5 * (b.lo[a] + b.hi[a]);
            clo[a] = std::min(clo[a], c);
            chi[a] = std::max(chi[a], c);
        }
    }
    int index = int(nodes_.size());
    nodes_.push_back(node);
    if (count <= 4) {
        nodes_[size_t(index)].first = first;
        nodes_[size_t(index)].count = count;
        return index;
    }
    int axis = 0;
    for (int a = 1; a < 3; ++a)
        if (chi[a] - clo[a] > chi[axis] - clo[axis]) axis = a;
    int mid = first + count / 2;
    std::nth_element(order_.begin() + first, order_.begin() + mid, order_.begin() + first + count,
                     [&](int l, int r) {
                         const Box& a = boxes_[size_t(l)];
                         const Box& b = boxes_[size_t(r)];
                         return a.lo[axis] + a.hi[axis] < b.lo[axis] + b.hi[axis];
                     });
    int left = buildNode(first, mid - first);
    int right = buildNode(mid, first + count - mid);
    nodes_[size_t(index)].left = left;
    nodes_[size_t(index)].right = right;
    return index;
}

// The child nearer the ray's start first (along the axis it was split on),
// so that a near hit cuts off the far side's boxes. Among hits at the same
// distance the box of the lowest rank wins.
std::optional<Hit> Scene::intersect(const Vec3& origin, const Vec3& dir, double tMin,
                                    double tMax) const {
    if (nodes_.empty()) return std::nullopt;
    Vec3 inv{1.0 / dir.x, 1.0 / dir.y, 1.0 / dir.z};
    std::optional<Hit> best;
    double bestT = tMax;
    int bestRank = 0;
    int stack[kMaxDepth + 2];  // a node's far child waits at each level above it
    int top = 0;
    stack[top++] = 0;
    while (top > 0) {
        const Node& n = nodes_[size_t(stack[--top])];
        if (!slabs(n.lo, n.hi, origin, inv, bestT)) continue;
        if (n.left < 0) {
            for (int i = n.first; i < n.first + n.count; ++i) {
                int bi = order_[size_t(i)];
                // At the best distance so far only a box ranked before it.
                const double limit = best && rank_[size_t(bi)] < bestRank
                                         ? std::nextafter(bestT, std::numeric_limits<double>::infinity())
                                         : bestT;
                auto h = intersectBox(boxes_[size_t(bi)], origin, dir, tMin, limit);
                if (h) {
                    h->box = bi;
                    bestT = h->t;
                    bestRank = rank_[size_t(bi)];
                    best = h;
                }
            }
        } else {
            const bool leftFirst = dir[n.axis] >= 0;
            stack[top++] = leftFirst ? n.right : n.left;
            stack[top++] = leftFirst ? n.left : n.right;
        }
    }
    return best;
}

namespace {

constexpr double kWall = 0.2;     // wall thickness
constexpr double kStorey = 3.0;   // floor to floor
constexpr double kSlab = 0.2;     // floor slab thickness
constexpr double kDoorTop = 2.1;
constexpr double kPi = 3.14159265358979323846;

struct Opening {
    double center, width, bottom, top;
    bool glass = false;
};

// A wall along x (at y = yc) or along y (at x = xc) from a to b, with openings;
// the pieces around each opening are separate boxes.
void wall(Scene& s, bool alongX, double c, double a, double b, double z0, double height,
          std::vector<Opening> openings, uint8_t refl) {
    std::sort(openings.begin(), openings.end(),
              [](const Opening& l, const Opening& r) { return l.center < r.center; });
    PlanWallTruth truth{alongX ? a : c, alongX ? c : a, alongX ? b : c, alongX ? c : b, kWall, z0, height, {}};
    for (const Opening& o : openings)
        truth.openings.push_back({o.center - o.width / 2 - a, o.center + o.width / 2 - a, o.bottom, o.top, o.glass});
    s.addPlanWall(std::move(truth));
    auto piece = [&](double u0, double u1, double v0, double v1) {
        if (u1 - u0 < 1e-6 || v1 - v0 < 1e-6) return;
        if (alongX)
            s.add({u0, c - kWall / 2, v0}, {u1, c + kWall / 2, v1}, refl);
        else
            s.add({c - kWall / 2, u0, v0}, {c + kWall / 2, u1, v1}, refl);
    };
    double u = a;
    double zTop = z0 + height;
    for (const Opening& o : openings) {
        double o0 = o.center - o.width / 2, o1 = o.center + o.width / 2;
        piece(u, o0, z0, zTop);
        piece(o0, o1, z0, z0 + o.bottom);
        piece(o0, o1, z0 + o.top, zTop);
        if (o.glass) {
            // The pane sits in the middle of the wall, 1 cm thick.
            if (alongX)
                s.add(Box{{o0, c - 0.005, z0 + o.bottom}, {o1, c + 0.005, z0 + o.top},
                          Surface::Glass, 12});
            else
                s.add(Box{{c - 0.005, o0, z0 + o.bottom}, {c + 0.005, o1, z0 + o.top},
                          Surface::Glass, 12});
        }
        u = o1;
    }
    piece(u, b, z0, zTop);
}

Opening door(double center) { return {center, 0.9, 0.0, kDoorTop}; }
Opening window(double center, bool glass) { return {center, 1.2, 0.9, 2.1, glass}; }

// A slab [x0,x1] x [y0,y1] at height z with one rectangular hole (or none).
void slabWithHole(Scene& s, double x0, double x1, double y0, double y1, double z,
                  const double* hole, uint8_t refl) {
    if (!hole) {
        s.add({x0, y0, z - kSlab}, {x1, y1, z}, refl);
        return;
    }
    double hx0 = hole[0], hx1 = hole[1], hy0 = hole[2], hy1 = hole[3];
    s.add({x0, y0, z - kSlab}, {hx0, y1, z}, refl);
    s.add({hx1, y0, z - kSlab}, {x1, y1, z}, refl);
    s.add({hx0, y0, z - kSlab}, {hx1, hy0, z}, refl);
    s.add({hx0, hy1, z - kSlab}, {hx1, y1, z}, refl);
}

// Height of the attic's roof underside above its floor at y: knee walls of
// 1.6 m on the long sides, rising 1:2 to the ridge at y = 5.
double atticRoof(double y) { return 1.6 + 0.5 * std::max(0.0, std::min(y - kWall, 10 - kWall - y)); }

// A wall along y at x = c from a to b whose top follows the attic roof, built
// of 0.1 m steps like the staircase; openings as for `wall`.
void atticWallAlongY(Scene& s, double c, double a, double b, double z0, std::vector<Opening> openings,
                     uint8_t refl) {
    PlanWallTruth truth{c, a, c, b, kWall, z0, 0, {}};
    std::vector<double> cuts;
    for (double u = a; u < b - 1e-9; u += 0.1) cuts.push_back(u);
    cuts.push_back(b);
    for (const Opening& o : openings) {
        truth.openings.push_back({o.center - o.width / 2 - a, o.center + o.width / 2 - a, o.bottom, o.top, o.glass});
        cuts.push_back(o.center - o.width / 2);
        cuts.push_back(o.center + o.width / 2);
        if (o.glass)
            s.add(Box{{c - 0.005, o.center - o.width / 2, z0 + o.bottom}, {c + 0.005, o.center + o.width / 2, z0 + o.top},
                      Surface::Glass, 12});
    }
    std::sort(cuts.begin(), cuts.end());
    for (size_t i = 1; i < cuts.size(); ++i) {
        const double u0 = cuts[i - 1], u1 = cuts[i];
        if (u1 - u0 < 1e-6) continue;
        // Into the roof slab, so that no light leaks between the steps.
        const double top = z0 + atticRoof((u0 + u1) / 2) + 0.1;
        truth.height = std::max(truth.height, top - 0.1 - z0);
        double z = z0;
        for (const Opening& o : openings)
            if (u0 >= o.center - o.width / 2 - 1e-9 && u1 <= o.center + o.width / 2 + 1e-9) {
                if (o.bottom > 0) s.add({c - kWall / 2, u0, z}, {c + kWall / 2, u1, z0 + o.bottom}, refl);
                z = z0 + o.top;
            }
        if (top > z) s.add({c - kWall / 2, u0, z}, {c + kWall / 2, u1, top}, refl);
    }
    s.addPlanWall(std::move(truth));
}

}  // namespace

bool outsideBuilding(const Vec3& p) { return p.x < -1e-3 || p.x > 18.001 || p.y < -1e-3 || p.y > 10.001; }

Scene makeBuilding(int storeys, uint64_t seed, bool attic, BuildingExtras extras) {
    Scene s;
    Rng rng(seed ^ 0x5ce4e5ce4eULL);
    auto jitter = [&](double amount) { return (rng.uniform() - 0.5) * 2 * amount; };
    auto refl = [&](int base, int spread) {
        return uint8_t(std::clamp(base + int(std::lround(jitter(spread))), 2, 150));
    };
    auto furniture = [&](Vec3 lo, Vec3 hi, int base) {
        double dx = jitter(0.05), dy = jitter(0.05);
        s.add({lo.x + dx, lo.y + dy, lo.z}, {hi.x + dx, hi.y + dy, hi.z}, refl(base, 15));
    };
    storeys = std::clamp(storeys, 1, 3);

    // Ground outside and under the building; a garden wall and a neighbour's
    // house give the open windows something to see.
    s.add({-22, -22, -0.3}, {40, 32, 0}, 35);
    s.add({-10, -10, 0}, {28, -9.8, 1.8}, 60);
    s.add({-10, 19.8, 0}, {28, 20, 1.8}, 60);
    s.add({-10.2, -10, 0}, {-10, 20, 1.8}, 60);
    s.add({26, 12, 0}, {34, 18, 6}, 70);
    s.add({-6, -6, 0}, {-5.4, -5.4, 4}, 25);  // a tree trunk
    s.add({22, -6, 0}, {22.5, -5.5, 3.5}, 25);
    if (extras.street) s.add({-8, -14.5, 0}, {26, -14, 9}, 70);  // the façade across the street

    const uint8_t wallRefl = 85, floorRefl = 45, ceilRefl = 95;
    // Slab opening above the staircase.
    const bool stairwell = extras.stairwell && storeys == 2;
    // As a stair hall, room C is open through both storeys but for a landing
    // along its east wall and a gallery along its north wall upstairs, so
    // that its walls run on unbroken from one storey to the next.
    const double stairHole[4] = {stairwell ? 12.1 : 12.8, 16.8, stairwell ? 0.2 : 0.3, stairwell ? 3.1 : 1.8};
    // Over the second flight, from the middle storey to the top one (three
    // storeys): in the south-west room, rising westwards.
    const double upperHole[4] = {7.6, 11.6, 0.3, 1.8};
    const auto holeUnder = [&](int k) { return k == 2 ? upperHole : stairHole; };
    using Rect = std::array<double, 4>;  // x0, x1, y0, y1
    auto storeyTruth = [&](double z0, double ceilZ, bool isAttic, std::vector<Rect> rooms) {
        PlanStoreyTruth st{z0, ceilZ, isAttic, {}, {}, {}};
        for (const Rect& r : rooms) st.rooms.push_back({{r[0], r[2]}, {r[1], r[2]}, {r[1], r[3]}, {r[0], r[3]}});
        return st;
    };
    const double in0 = kWall, inX = 18 - kWall, inY = 10 - kWall;
    for (int k = 0; k < storeys; ++k) {
        double z0 = k * kStorey;
        bool top = k == storeys - 1;
        if (attic && top && k > 0) {
            // Knee walls on the long sides, gables and the wall between the
            // two south rooms stepped under the roof, corridor walls up to it.
            const double corridorTop = atticRoof(4.2 + kWall / 2);
            wall(s, true, kWall / 2, 0, 18, z0, 1.6, {}, wallRefl);
            wall(s, true, 10 - kWall / 2, 0, 18, z0, 1.6, {}, wallRefl);
            atticWallAlongY(s, kWall / 2, kWall, 10 - kWall, z0, {window(2, false), window(5, true)}, wallRefl);
            atticWallAlongY(s, 18 - kWall / 2, kWall, 10 - kWall, z0, {window(5, true), window(8, false)}, wallRefl);
            wall(s, true, 4.2, kWall, 18 - kWall, z0, corridorTop, {door(6.0), door(13.5)}, wallRefl);
            wall(s, true, 5.8, kWall, 18 - kWall, z0, corridorTop, {door(9.0)}, wallRefl);
            atticWallAlongY(s, 12.0, kWall, 4.1, z0, {}, wallRefl);
            slabWithHole(s, kWall, 18 - kWall, kWall, 10 - kWall, z0, holeUnder(k), floorRefl);
            PlanStoreyTruth st = storeyTruth(z0, z0 + atticRoof(5), true,
                                             {{in0, 11.9, in0, 4.1}, {12.1, inX, in0, 4.1},
                                              {in0, inX, 4.3, 5.7}, {in0, inX, 5.9, inY}});
            // The roof in strips 0.1 m wide, with two roof windows glazed in
            // the plane of the strips.
            const double tilt = std::atan(0.5);
            const Rect panes[2] = {{3.0, 4.2, 1.6, 2.6}, {10.0, 10.8, 7.4, 8.6}};
            for (const Rect& p : panes) {
                const bool south = p[2] < 5;
                st.roofWindows.push_back({(p[0] + p[1]) / 2, (p[2] + p[3]) / 2, south ? -1.0 : 1.0, 0, p[1] - p[0],
                                          (p[3] - p[2]) / std::cos(tilt), p[3] - p[2], tilt});
            }
            for (int i = 0; i < 100; ++i) {
                const double y0 = 0.1 * i, y1 = y0 + 0.1, under = z0 + atticRoof(y0 + 0.05);
                double x = 0;
                for (const Rect& p : panes) {
                    if (y0 < p[2] - 1e-9 || y1 > p[3] + 1e-9) continue;
                    s.add({x, y0, under}, {p[0], y1, under + kSlab}, ceilRefl);
                    s.add(Box{{p[0], y0, under + 0.09}, {p[1], y1, under + 0.11}, Surface::Glass, 12});
                    x = p[1];
                }
                s.add({x, y0, under}, {18, y1, under + kSlab}, ceilRefl);
            }
            // A curved partition up to the roof in the north room, away from
            // the walk: small square posts along a third of a circle.
            const PlanStoreyTruth::ArcWall arc{2.2, 7.6, 1.6, 2 * kPi / 3, 4 * kPi / 3, 0.1};
            st.arcs.push_back(arc);
            const int posts = int(std::ceil(arc.r * (arc.a1 - arc.a0) / 0.04));
            for (int i = 0; i <= posts; ++i) {
                const double t = arc.a0 + (arc.a1 - arc.a0) * i / posts;
                const double px = arc.cx + arc.r * std::cos(t), py = arc.cy + arc.r * std::sin(t);
                s.add({px - 0.05, py - 0.05, z0}, {px + 0.05, py + 0.05, z0 + atticRoof(py) + 0.1}, wallRefl);
            }
            s.addPlanStorey(std::move(st));
            continue;
        }
        // Outer walls with windows (some glazed, some open).
        std::vector<Opening> south = {window(3, true), window(9, k == 0), window(15, true)};
        if (extras.street && k == 0) south.push_back(door(10.5));  // the front door, open
        wall(s, true, kWall / 2, 0, 18, z0, kStorey, south, wallRefl);
        wall(s, true, 10 - kWall / 2, 0, 18, z0, kStorey,
             {window(4.5, true), window(12, k != 0), window(15.5, true)}, wallRefl);
        wall(s, false, kWall / 2, kWall, 10 - kWall, z0, kStorey,
             {window(2, false), window(5, true)}, wallRefl);
        wall(s, false, 18 - kWall / 2, kWall, 10 - kWall, z0, kStorey,
             {window(5, true), window(8, false)}, wallRefl);
        // Corridor walls (y 4.3 to 5.7 inside).
        if (k == 0) {
            wall(s, true, 4.2, kWall, 18 - kWall, z0, kStorey,
                 {door(3.0), door(9.0), door(13.5)}, wallRefl);
            wall(s, true, 5.8, kWall, 18 - kWall, z0, kStorey, {door(4.0), door(12.0)},
                 wallRefl);
            // Room dividers, a door between rooms A and B.
            wall(s, false, 6.0, kWall, 4.1, z0, kStorey, {door(2.0)}, wallRefl);
            wall(s, false, 12.0, kWall, 4.1, z0, kStorey, {}, wallRefl);
            wall(s, false, 8.0, 5.9, 10 - kWall, z0, kStorey, {}, wallRefl);
        } else {
            wall(s, true, 4.2, kWall, 18 - kWall, z0, kStorey, {door(6.0), door(13.5)},
                 wallRefl);
            wall(s, true, 5.8, kWall, 18 - kWall, z0, kStorey, {door(9.0)}, wallRefl);
            wall(s, false, 12.0, kWall, 4.1, z0, kStorey, {}, wallRefl);
        }
        // Floor of this storey (the ground slab is the ground floor's), ceiling.
        if (k > 0) slabWithHole(s, kWall, 18 - kWall, kWall, 10 - kWall, z0, holeUnder(k), floorRefl);
        double ceiling = z0 + kStorey;
        // The ceiling of a lower storey is the next storey's floor slab; with
        // one storey it closes over the staircase (a loft hatch).
        if (top) s.add({0, 0, ceiling - kSlab}, {18, 10, ceiling}, ceilRefl);
        if (k == 0)
            s.addPlanStorey(storeyTruth(z0, ceiling - kSlab, false,
                                        {{in0, 5.9, in0, 4.1}, {6.1, 11.9, in0, 4.1}, {12.1, inX, in0, 4.1},
                                         {in0, inX, 4.3, 5.7}, {in0, 7.9, 5.9, inY}, {8.1, inX, 5.9, inY}}));
        else
            s.addPlanStorey(storeyTruth(z0, ceiling - kSlab, false,
                                        {{in0, 11.9, in0, 4.1}, {12.1, inX, in0, 4.1}, {in0, inX, 4.3, 5.7},
                                         {in0, inX, 5.9, inY}}));
    }

    // Staircase in room C: 15 steps of 0.2 m rise and 0.24 m run, rising to +x.
    for (int i = 0; i < 15; ++i) {
        double x0 = 13.0 + i * 0.24;
        double zTop = (i + 1) * 0.2;
        if (storeys == 1) zTop = std::min(zTop, 2.6);
        s.add({x0, 0.4, 0}, {x0 + 0.24, 1.6, zTop}, 55);
    }
    if (stairwell) {
        // A solid balustrade along the gallery and the landing.
        s.add({12.1, 3.1, 3.0}, {16.85, 3.15, 4.0}, 70);
        s.add({16.8, 1.7, 3.0}, {16.85, 3.1, 4.0}, 70);
    } else if (storeys >= 2) {
        // Railing around the stair opening on the upper floor.
        s.add({12.8, 1.8, 3.0}, {16.0, 1.85, 4.0}, 70);
        s.add({12.75, 0.3, 3.0}, {12.8, 1.85, 4.0}, 70);
    }
    if (storeys == 3) {
        // The second flight rises westwards from the middle storey's floor,
        // 15 open treads from x 11.4 to 7.8 (a solid flight's side would
        // stand in the room as a wall); a railing round its opening above,
        // open to the west where the flight arrives.
        for (int i = 0; i < 15; ++i) {
            const double x1 = 11.4 - i * 0.24, top = kStorey + (i + 1) * 0.2;
            s.add({x1 - 0.24, 0.4, top - 0.05}, {x1, 1.6, top}, 55);
        }
        s.add({8.4, 1.8, 2 * kStorey}, {11.6, 1.85, 2 * kStorey + 1.0}, 70);
        s.add({11.6, 0.3, 2 * kStorey}, {11.65, 1.85, 2 * kStorey + 1.0}, 70);
    }

    // Mirror on the north wall of room D (facing -y) and a glass partition in
    // room E.
    s.add(Box{{1.6, 9.78, 0.8}, {3.1, 9.8, 2.2}, Surface::Mirror, 8});
    s.add(Box{{13.5 - 0.005, 7.2, 0.0}, {13.5 + 0.005, 8.3, 2.2}, Surface::Glass, 12});
    if (extras.roomMirror) s.add(Box{{7.88, 6.9, 0.4}, {7.9, 8.5, 2.2}, Surface::Mirror, 8});

    // Ground-floor furniture, kept clear of the walks.
    // Room A.
    furniture({2.2, 1.8, 0}, {3.6, 2.6, 0.75}, 60);   // table
    furniture({0.2, 2.5, 0}, {0.6, 4.0, 2.0}, 40);    // shelf
    furniture({4.5, 0.2, 0}, {5.8, 0.5, 1.0}, 70);    // cabinet
    // Room B.
    furniture({6.3, 0.2, 0}, {8.3, 0.9, 0.8}, 30);    // sofa
    furniture({6.2, 2.6, 0}, {6.8, 3.4, 0.45}, 90);   // low table
    furniture({11.3, 0.5, 0}, {11.9, 3.0, 1.8}, 45);  // shelf
    furniture({9.6, 2.0, 0}, {10.0, 2.4, 1.1}, 65);   // lamp stand
    // Room D (the mirror room): furniture along the walls.
    furniture({7.3, 8.6, 0}, {7.9, 9.8, 2.1}, 50);    // wardrobe
    furniture({5.0, 9.2, 0}, {6.4, 9.8, 0.75}, 60);   // desk
    furniture({0.3, 6.2, 0}, {1.0, 7.6, 0.8}, 30);    // sofa
    furniture({6.9, 6.0, 0}, {7.8, 6.8, 0.9}, 40);    // armchair
    // Room E.
    furniture({12.5, 9.3, 0}, {14.0, 9.8, 0.75}, 60);  // desk
    furniture({17.2, 6.0, 0}, {17.8, 7.5, 1.2}, 75);   // cabinet
    s.add({9.2, 7.0, 0}, {9.5, 7.3, 2.8}, 80);         // column
    furniture({14.5, 7.3, 0}, {15.3, 8.1, 0.9}, 55);   // table
    // Corridor: a bench and a radiator.
    furniture({7.0, 5.35, 0}, {8.2, 5.7, 0.45}, 50);
    furniture({15.0, 4.3, 0.2}, {16.2, 4.4, 0.8}, 110);
    // An upper storey's furniture. Under a sloped roof, whatever stands within
    // a height band or two of the roof looks like a low wall: the attic's
    // furniture is low. Of three storeys the top one (an attic or not) has the
    // low furniture and no tall shelf beside the second flight's head.
    auto upstairs = [&](double z, bool low, bool shelf) {
        furniture({1.0, 0.5, z}, {3.0, 1.3, z + 0.75}, 60);
        if (shelf) furniture({5.0, 0.3, z}, {7.5, 0.9, z + 1.8}, 45);
        furniture({9.0, 2.8, z}, {10.5, 3.9, z + 0.75}, 60);
        if (low) {
            furniture({3.2, 8.0, z}, {4.6, 8.5, z + 1.0}, 40);
            furniture({16.5, 7.8, z}, {17.8, 8.6, z + 1.0}, 70);
        } else {
            furniture({0.3, 9.2, z}, {2.0, 9.8, z + 2.0}, 40);
            furniture({16.5, 8.6, z}, {17.8, 9.8, z + 1.0}, 70);
        }
        furniture({5.0, 7.4, z}, {6.5, 8.4, z + 0.75}, 65);
    };
    if (storeys == 2) upstairs(kStorey, attic, true);
    if (storeys == 3) {
        upstairs(kStorey, false, true);
        upstairs(2 * kStorey, true, false);
    }
    s.build();
    return s;
}

Scene makeCorridor(double length, CorridorFeatures features) {
    Scene s;
    const double w = 1.0;  // half width
    const double h = 3.0;
    const double room = features.endRooms ? 3.2 : 0.0;  // end rooms with their far walls
    const double roomHalf = 2.0;
    const double outer = std::max(w, features.endRooms ? roomHalf : w) + 0.2;
    s.add({-1 - room, -outer, -0.2}, {length + 1 + room, outer, 0}, 45);
    s.add({-1 - room, -outer, h}, {length + 1 + room, outer, h + 0.2}, 95);
    // Side walls, cut where a recess opens: 0.3 m thick, the recess's back
    // (its door) the last 5 cm of it.
    constexpr double kRecessWidth = 1.0, kRecessHeight = 2.1, kThick = 0.3, kDepth = 0.25;
    std::vector<std::pair<double, double>> cuts[2];  // [0]: the wall at -w, [1]: at +w
    for (int k = 0; k < features.recesses; ++k) {
        // Uneven spacing, so that no two stretches between recesses look alike.
        const double f = (k + 0.5) / features.recesses + 0.12 / features.recesses * std::sin(2.7 * k + 1.0);
        const double x0 = std::clamp(f * length - kRecessWidth / 2, 1.0, length - 1.0 - kRecessWidth);
        cuts[k % 2].emplace_back(x0, x0 + kRecessWidth);
    }
    for (int side = 0; side < 2; ++side) {
        const double inner = side == 0 ? -w : w, sign = side == 0 ? -1.0 : 1.0;
        auto span = [&](double y0, double y1, double xa, double xb, double za, double zb) {
            s.add({xa, std::min(y0, y1), za}, {xb, std::max(y0, y1), zb}, 85);
        };
        double x = features.endRooms ? -0.2 : -1;
        for (const auto& [a, b] : cuts[side]) {
            span(inner, inner + sign * kThick, x, a, 0, h);
            span(inner + sign * kDepth, inner + sign * kThick, a, b, 0, kRecessHeight);  // the door
            span(inner, inner + sign * kThick, a, b, kRecessHeight, h);                  // above it
            x = b;
        }
        span(inner, inner + sign * kThick, x, features.endRooms ? length + 0.2 : length + 1, 0, h);
    }
    // End walls, with a doorway into the room behind when there is one.
    auto endWall = [&](double xa, double xb) {
        if (!features.endRooms) {
            s.add({xa, -w, 0}, {xb, w, h}, 85);
            return;
        }
        constexpr double kDoor = 0.5, kDoorHeight = 2.1;  // half width
        s.add({xa, -roomHalf, 0}, {xb, -kDoor, h}, 85);
        s.add({xa, kDoor, 0}, {xb, roomHalf, h}, 85);
        s.add({xa, -kDoor, kDoorHeight}, {xb, kDoor, h}, 85);
    };
    endWall(-0.2, 0);
    endWall(length, length + 0.2);
    // Each room 3 m deep behind its end wall, closed all round.
    for (const double end : {-0.2, length + 0.2}) {
        if (!features.endRooms) break;
        const double far = end < 0 ? end - 3.0 : end + 3.0;
        const double lo = std::min(end, far), hi = std::max(end, far);
        s.add({end < 0 ? lo - 0.2 : hi, -roomHalf, 0}, {end < 0 ? lo : hi + 0.2, roomHalf, h}, 85);
        s.add({lo, -roomHalf - 0.2, 0}, {hi, -roomHalf, h}, 85);
        s.add({lo, roomHalf, 0}, {hi, roomHalf + 0.2, h}, 85);
    }
    s.build();
    return s;
}

}  // namespace quarlis::scansim
