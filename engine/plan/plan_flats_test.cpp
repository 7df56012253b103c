// The plans of generated flats (rooms of known inner faces, 0.2 m walls,
// doors with lintels, noisy points on the faces, the floor and the ceiling,
// turned about the vertical) against their own truth: the plan's angle, every
// room once with its area and sizes between the inner faces, the walls on the
// faces or centre lines, and no wall where none stands.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/plan/flat_draws.h"
#include "engine/plan/plan_level.h"

namespace talvex::Plan2D {
namespace {

constexpr double kPi = 3.14159265358979;

struct P2 {
    double x, y;
};
using Poly = std::vector<P2>;

struct Door {
    double x0, y0, x1, y1;  // the gap's footprint through the wall
};

struct Layout {
    const char* name;
    std::vector<Poly> rooms;  // inner faces, counter-clockwise
    std::vector<Door> doors;
    // Footprints where the faces show only above 1.8 m: a staircase or a
    // tall shelf against them.
    std::vector<Door> hidden = {};
    // Kitchen counters, 0.9 m high: their top and sides.
    std::vector<Door> counters = {};
    // Shelves 2 m high against a face: their top and open sides; the face
    // behind them hidden below their top.
    std::vector<Door> shelves = {};
    double height = 2.5;       // floor to ceiling
    double shelfHeight = 2.0;
};

Poly rect(double x0, double y0, double x1, double y1) { return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}; }

// Four rooms round a cross of walls; a corridor along three rooms; an L room
// beside a square one; two rooms, one's corner hidden below 1.8 m; an open
// room round a partition's stub, a counter on from its end; two rooms, a tall
// shelf against one's outer face beside a door; a room with a solid flight
// nearly up to its ceiling (its footprint no floor of the room's).
const Layout& layout(int k) {
    static const Layout kLayouts[] = {
        {"four rooms",
         {rect(0.1, 0.1, 4.4, 3.4), rect(4.6, 0.1, 8.9, 2.9), rect(0.1, 3.6, 4.4, 6.9), rect(4.6, 3.1, 8.9, 6.9)},
         {{1.5, 3.3, 2.4, 3.7}, {6.0, 2.8, 6.9, 3.2}, {4.3, 1.0, 4.7, 1.9}}},
        {"corridor",
         {rect(0.1, 0.1, 11.8, 1.5), rect(0.1, 1.7, 3.9, 5.6), rect(4.1, 1.7, 7.9, 5.6), rect(8.1, 1.7, 11.8, 5.6)},
         {{1.5, 1.4, 2.4, 1.8}, {5.5, 1.4, 6.4, 1.8}, {9.5, 1.4, 10.4, 1.8}}},
        {"L room",
         {{{0.1, 0.1}, {6.9, 0.1}, {6.9, 2.9}, {3.9, 2.9}, {3.9, 5.9}, {0.1, 5.9}}, rect(4.1, 3.1, 6.9, 5.9)},
         {{3.8, 4.0, 4.2, 4.9}}},
        {"stair hall",
         {rect(0.1, 0.1, 4.4, 3.9), rect(4.6, 0.1, 8.9, 3.9)},
         {{4.3, 2.0, 4.7, 2.9}},
         {{5.5, 0.0, 9.0, 0.2}, {8.8, 0.0, 9.0, 0.5}}},
        {"open kitchen",
         {{{0.1, 0.1}, {7.9, 0.1}, {7.9, 4.9}, {4.1, 4.9}, {4.1, 3.0}, {3.9, 3.0}, {3.9, 4.9}, {0.1, 4.9}}},
         {},
         {},
         {{3.7, 0.1, 4.3, 2.6}}},
        // A door in the west face beside a tall shelf that hides the rest of
        // it below 2 m: the room ends on the face, not on the shelf's front.
        {"tall shelf",
         {rect(0.1, 0.1, 5.8, 4.0), rect(6.0, 0.1, 9.8, 4.0)},
         {{0.0, 1.3, 0.2, 2.3}, {5.7, 1.5, 6.1, 2.4}},
         {},
         {},
         {{0.1, 2.4, 0.4, 3.9}},
         2.8},
        // A solid flight up to a loft hatch, its top 0.2 m under the ceiling,
        // against the south face: its sides and end are no walls.
        {"stair block",
         {rect(0.1, 0.1, 5.8, 4.0)},
         {},
         {},
         {},
         {{1.3, 0.1, 4.5, 1.3}},
         2.8,
         2.6},
    };
    return kLayouts[k];
}

double area(const Poly& p) {
    double twice = 0;
    for (size_t i = 0; i < p.size(); ++i) twice += p[i].x * p[(i + 1) % p.size()].y - p[(i + 1) % p.size()].x * p[i].y;
    return std::fabs(twice) / 2;
}

bool inside(const Poly& p, double x, double y) {
    bool in = false;
    for (size_t i = 0, j = p.size() - 1; i < p.size(); j = i++)
        if ((p[i].y > y) != (p[j].y > y) && x < (y - p[i].y) * (p[j].x - p[i].x) / (p[j].y - p[i].y) + p[i].x) in = !in;
    return in;
}

double segDist(P2 p, P2 a, P2 b) {
    const double dx = b.x - a.x, dy = b.y - a.y, l2 = dx * dx + dy * dy;
    const double t = l2 > 0 ? std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / l2, 0.0, 1.0) : 0;
    return std::hypot(p.x - a.x - t * dx, p.y - a.y - t * dy);
}

using flats::Draws;

constexpr double kLintel = 2.05;

// n points: seven in ten on the faces, the rest on the floor and the ceiling
// of the rooms; noise on every coordinate; turned by `turn` about the origin.
PointCloud flat(const Layout& l, uint64_t seed, double turn, double noise, int n) {
    struct Face {
        P2 a, b;
        double len;
    };
    std::vector<Face> faces;
    double total = 0, floorArea = 0;
    for (const Poly& r : l.rooms) {
        for (size_t i = 0; i < r.size(); ++i) {
            const P2 a = r[i], b = r[(i + 1) % r.size()];
            faces.push_back({a, b, std::hypot(b.x - a.x, b.y - a.y)});
            total += faces.back().len;
        }
        floorArea += area(r);
    }
    Draws d{seed};
    PointCloud c;
    const double cs = std::cos(turn), sn = std::sin(turn);
    for (int i = 0; i < n; ++i) {
        double x, y, z;
        if (!l.shelves.empty() && d.uniform() < 0.05) {
            const Door& b = l.shelves[size_t(d.uniform() * double(l.shelves.size())) % l.shelves.size()];
            const double kShelf = l.shelfHeight;
            x = b.x0 + (b.x1 - b.x0) * d.uniform(), y = b.y0 + (b.y1 - b.y0) * d.uniform(), z = kShelf;
            if (d.uniform() < 0.7) {
                // On the outline of its footprint, but where that lies on a face.
                const int side = int(d.uniform() * 4) % 4;
                if (side < 2) x = side ? b.x1 : b.x0;
                else y = side == 3 ? b.y1 : b.y0;
                z = kShelf * d.uniform();
                bool onFace = false;
                for (const Poly& r : l.rooms)
                    for (size_t k = 0; k < r.size(); ++k) onFace |= segDist({x, y}, r[k], r[(k + 1) % r.size()]) < 0.02;
                if (onFace) continue;
            }
        } else if (!l.counters.empty() && d.uniform() < 0.05) {
            const Door& c = l.counters[size_t(d.uniform() * double(l.counters.size())) % l.counters.size()];
            x = c.x0 + (c.x1 - c.x0) * d.uniform(), y = c.y0 + (c.y1 - c.y0) * d.uniform(), z = 0.9;
            // A quarter of them on its long sides.
            if (d.uniform() < 0.25) x = d.uniform() < 0.5 ? c.x0 : c.x1, z = 0.9 * d.uniform();
        } else if (d.uniform() < 0.3) {
            double u = floorArea * d.uniform();
            size_t k = 0;
            for (; k + 1 < l.rooms.size() && u > area(l.rooms[k]); ++k) u -= area(l.rooms[k]);
            const Poly& r = l.rooms[k];
            double x0 = 1e9, x1 = -1e9, y0 = 1e9, y1 = -1e9;
            for (P2 p : r) x0 = std::min(x0, p.x), x1 = std::max(x1, p.x), y0 = std::min(y0, p.y), y1 = std::max(y1, p.y);
            do x = x0 + (x1 - x0) * d.uniform(), y = y0 + (y1 - y0) * d.uniform();
            while (!inside(r, x, y));
            z = d.uniform() < 0.5 ? 0 : l.height;
        } else {
            double u = total * d.uniform();
            size_t k = 0;
            for (; k + 1 < faces.size() && u > faces[k].len; ++k) u -= faces[k].len;
            const Face& f = faces[k];
            const double t = std::min(1.0, u / f.len);
            x = f.a.x + (f.b.x - f.a.x) * t, y = f.a.y + (f.b.y - f.a.y) * t, z = l.height * d.uniform();
            bool gap = false;
            for (const Door& g : l.doors) gap |= x >= g.x0 && x <= g.x1 && y >= g.y0 && y <= g.y1 && z < kLintel;
            for (const Door& g : l.hidden) gap |= x >= g.x0 && x <= g.x1 && y >= g.y0 && y <= g.y1 && z < 1.8;
            for (const Door& g : l.shelves) gap |= x >= g.x0 && x <= g.x1 && y >= g.y0 && y <= g.y1 && z < l.shelfHeight;
            if (gap) continue;
        }
        x += noise * d.normal(), y += noise * d.normal(), z += noise * d.normal();
        c.x.push_back(float(x * cs - y * sn)), c.y.push_back(float(x * sn + y * cs)), c.z.push_back(float(z));
    }
    return c;
}


// The lines a plan wall may lie on: every face, and the centre line where two
// faces stand 0.2 m apart back to back.
std::vector<std::pair<P2, P2>> truthLines(const Layout& l) {
    std::vector<std::pair<P2, P2>> faces, out;
    for (const Poly& r : l.rooms)
        for (size_t i = 0; i < r.size(); ++i) faces.push_back({r[i], r[(i + 1) % r.size()]});
    out = faces;
    for (size_t i = 0; i < faces.size(); ++i)
        for (size_t j = i + 1; j < faces.size(); ++j) {
            auto [a, b] = faces[i];
            auto [c, e] = faces[j];
            const bool hor = std::fabs(a.y - b.y) < 1e-9, hor2 = std::fabs(c.y - e.y) < 1e-9;
            if (hor != hor2) continue;
            const double o1 = hor ? a.y : a.x, o2 = hor ? c.y : c.x;
            if (std::fabs(std::fabs(o1 - o2) - 0.2) > 1e-6) continue;
            const double lo = std::max(std::min(hor ? a.x : a.y, hor ? b.x : b.y), std::min(hor ? c.x : c.y, hor ? e.x : e.y));
            const double hi = std::min(std::max(hor ? a.x : a.y, hor ? b.x : b.y), std::max(hor ? c.x : c.y, hor ? e.x : e.y));
            if (hi <= lo) continue;
            const double m = (o1 + o2) / 2;
            out.push_back(hor ? std::pair{P2{lo, m}, P2{hi, m}} : std::pair{P2{m, lo}, P2{m, hi}});
        }
    return out;
}

struct Figures {
    double angleErr = 0;     // degrees
    int roomsMissed = 0;     // truth rooms not found exactly once
    double worstArea = 0;    // relative
    double worstSize = 0;    // metres
    double worstWallShare = 1;  // least share of a wall's length within 2 cm of a truth line
    double phantom = 0;      // longest wall mostly away from every face
};

Figures measure(const Layout& l, const Result& r, double turn) {
    Figures f;
    f.angleErr = std::fabs(double(r.angle) - turn) * 180 / kPi;
    // Plan frame back to the flat's own.
    const double a = r.angle, cs = std::cos(a), sn = std::sin(a);
    auto back = [&](Vec2 p) {
        const double x = p.x * cs - p.y * sn, y = p.x * sn + p.y * cs;
        return P2{x * std::cos(turn) + y * std::sin(turn), -x * std::sin(turn) + y * std::cos(turn)};
    };
    for (const Poly& t : l.rooms) {
        std::vector<const Room*> hits;
        for (const Room& m : r.rooms) {
            const P2 c = back(m.centroid);
            if (inside(t, c.x, c.y)) hits.push_back(&m);
        }
        if (hits.size() != 1) {
            ++f.roomsMissed;
            continue;
        }
        const double ta = area(t);
        f.worstArea = std::max(f.worstArea, std::fabs(hits[0]->areaM2 - ta) / ta);
        double x0 = 1e9, x1 = -1e9, y0 = 1e9, y1 = -1e9, u0 = 1e9, u1 = -1e9, v0 = 1e9, v1 = -1e9;
        for (P2 p : t) x0 = std::min(x0, p.x), x1 = std::max(x1, p.x), y0 = std::min(y0, p.y), y1 = std::max(y1, p.y);
        for (Vec2 q : hits[0]->polygon) {
            const P2 p = back(q);
            u0 = std::min(u0, p.x), u1 = std::max(u1, p.x), v0 = std::min(v0, p.y), v1 = std::max(v1, p.y);
        }
        f.worstSize = std::max({f.worstSize, std::fabs((u1 - u0) - (x1 - x0)), std::fabs((v1 - v0) - (y1 - y0))});
    }
    const auto lines = truthLines(l);
    for (const Line& w : r.walls) {
        const P2 a0 = back(w.first), b0 = back(w.second);
        const double len = std::hypot(b0.x - a0.x, b0.y - a0.y);
        const int n = std::max(1, int(len / 0.05));
        int near2 = 0, near15 = 0;
        for (int k = 0; k <= n; ++k) {
            const P2 p{a0.x + (b0.x - a0.x) * k / n, a0.y + (b0.y - a0.y) * k / n};
            double best = 1e9;
            for (const auto& [a1, b1] : lines) best = std::min(best, segDist(p, a1, b1));
            near2 += best < 0.02, near15 += best < 0.15;
        }
        if (len >= 0.5 && near15 < 0.5 * (n + 1)) f.phantom = std::max(f.phantom, len);
        else if (len >= 0.5) f.worstWallShare = std::min(f.worstWallShare, double(near2) / (n + 1));
    }
    return f;
}

void report(const std::string& what, const Result& r, const Figures& f) {
    std::printf("%s: angle off %.4f deg, %zu walls, %zu rooms (%d truth rooms missed), area off %.2f %%, sizes off "
                "%.3f m, walls on the truth %.0f %%, phantom %.2f m\n",
                what.c_str(), f.angleErr, r.walls.size(), r.rooms.size(), f.roomsMissed, 100 * f.worstArea,
                f.worstSize, 100 * f.worstWallShare, f.phantom);
}

TEST(PlanFlats, AnglesNoiseAndLayoutsAgainstTheirTruth) {
    struct Case {
        int layout;
        double deg, noise;
    };
    const Case cases[] = {
        {0, 0, 0.01}, {0, 23, 0.01}, {0, -38.5, 0.005}, {1, 7.3, 0.01}, {1, 0, 0.015},
        {1, 44.1, 0.01}, {2, 16.2, 0.01}, {2, -5.7, 0.015}, {3, 0, 0.01}, {3, 31, 0.01}, {4, 0, 0.01},
        {4, -12.5, 0.01}, {5, 0, 0.01}, {5, 27.4, 0.01},
    };
    for (const Case& c : cases) {
        const Layout& l = layout(c.layout);
        const std::string what = std::string(l.name) + " turned " + std::to_string(c.deg) + " deg, noise " +
                                 std::to_string(c.noise);
        SCOPED_TRACE(what);
        const double turn = c.deg * kPi / 180;
        const PointCloud cl = flat(l, 7 + uint64_t(c.layout), turn, c.noise, 600000);
        const auto r = build(cl, 0, float(l.height), true);
        ASSERT_TRUE(r);
        const Figures f = measure(l, *r, turn);
        report(what, *r, f);
        EXPECT_LE(f.angleErr, 0.05);
        EXPECT_EQ(f.roomsMissed, 0);
        EXPECT_LE(f.worstArea, 0.02);
        EXPECT_LE(f.worstSize, 0.02);
        EXPECT_GE(f.worstWallShare, 0.8);
        EXPECT_EQ(f.phantom, 0);
    }
}

// A solid flight up to a loft hatch, 0.2 m under the ceiling, stands in the
// wall band: its sides and end are no walls, and the room stays one.
TEST(PlanFlats, NoWallAlongASolidFlight) {
    const Layout& l = layout(6);
    for (double deg : {0.0, -33.2}) {
        SCOPED_TRACE(deg);
        const double turn = deg * kPi / 180;
        const auto r = build(flat(l, 61, turn, 0.01, 600000), 0, float(l.height), true);
        ASSERT_TRUE(r);
        const Figures f = measure(l, *r, turn);
        report(std::string(l.name) + " turned " + std::to_string(deg) + " deg", *r, f);
        EXPECT_EQ(f.phantom, 0);
        EXPECT_EQ(f.roomsMissed, 0);
        EXPECT_GE(f.worstWallShare, 0.8);
    }
}

// Forty flats of the four layouts, each turned and noisy at random: no wall
// of 0.5 m or more away from every face, every room once.
TEST(PlanFlats, NoPhantomWallInFortyNoisyFlats) {
    Draws d{2026};
    int phantoms = 0, missed = 0;
    for (int k = 0; k < 40; ++k) {
        const Layout& l = layout(k % 4);
        const double deg = -45 + 90 * d.uniform(), noise = 0.005 + 0.015 * d.uniform();
        const std::string what = std::string(l.name) + " #" + std::to_string(k) + " turned " + std::to_string(deg) +
                                 " deg, noise " + std::to_string(noise);
        SCOPED_TRACE(what);
        const double turn = deg * kPi / 180;
        const auto r = build(flat(l, 100 + uint64_t(k), turn, noise, 300000), 0, float(l.height), true);
        ASSERT_TRUE(r);
        const Figures f = measure(l, *r, turn);
        if (f.phantom > 0 || f.roomsMissed > 0) report(what, *r, f);
        phantoms += f.phantom > 0;
        missed += f.roomsMissed > 0;
    }
    std::printf("40 noisy flats: %d with a phantom wall, %d with a room missed\n", phantoms, missed);
    EXPECT_EQ(phantoms, 0);
    EXPECT_EQ(missed, 0);
}

}  // namespace
}  // namespace talvex::Plan2D
