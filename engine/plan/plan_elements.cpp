/*
 * Derives the geometry of plan elements and turns them into compact JSON text. Segments and arcs
 * compute lengths, directions and points from their stored fields on demand. The encoders append
 * to a local string through two shared number helpers, so coordinates come out with three decimals
 * throughout. No encoder adds a separator after its element, which leaves joining to the caller.
 */
#include "engine/plan/plan_elements.h"

#include <algorithm>
#include <cmath>

#include "engine/core/common/numfmt.h"

namespace talvex::Plan2D {

// A wall must give the same angle from whichever end it is drawn, so negative atan2 results move
// up by half a turn: (0, -2) gives -1.5708, then about 1.5708. Angles within about 0.0001 of the
// half turn become 0, otherwise (-1, 0) and (1, 0) would compare as far apart.
float foldDirection(float dx, float dy) {
    float a = std::atan2(dy, dx);
    if (a < 0) a += kHalfTurn;
    if (a >= kHalfTurnWrap) a = 0;
    return a;
}

float Seg::len() const { return std::hypot(b.x - a.x, b.y - a.y); }
Vec2 Seg::mid() const { return {(a.x + b.x) / 2, (a.y + b.y) / 2}; }
float Seg::angle() const { return foldDirection(b.x - a.x, b.y - a.y); }

float Arc::len() const { return (a1 - a0) * r; }
Vec2 Arc::point(float t) const { return {c.x + r * std::cos(t), c.y + r * std::sin(t)}; }

std::vector<Vec2> Arc::sampled(float step) const {
    // A zero step makes this infinite or NaN, which the finiteness test below turns into the
    // minimum count.
    const double q = double(r) * double(a1 - a0) / double(step);
    // A huge or non-finite quotient would ask for an unbounded polyline.
    const long long n = std::isfinite(q) ? (long long)std::clamp(q, -1e7, 1e7) : 0;
    // At least two pieces keep a short arc bent: 0.2 * 1 / 0.15 = 1.33 truncates to 1 and is
    // raised to 2, giving three points.
    const long long count = std::max<long long>(2, n);
    std::vector<Vec2> out;
    out.reserve(size_t(count + 1));
    for (long long i = 0; i <= count; ++i) out.push_back(point(a0 + float(i) * (a1 - a0) / float(count)));
    return out;
}

namespace {

void num(std::string& s, float v, int decimals = 3) { s += formatFixed(double(v), decimals); }

void numbers(std::string& s, std::initializer_list<float> vs) {
    s += '[';
    bool first = true;
    for (float v : vs) {
        if (!first) s += ',';
        first = false;
        num(s, v);
    }
    s += ']';
}

}  // namespace

std::string segJson(const Line& l) {
    std::string s;
    numbers(s, {l.first.x, l.first.y, l.second.x, l.second.y});
    return s;
}

std::string wallJson(const Line& w, const std::vector<float>& wallThick, size_t index) {
    std::string s = segJson(w);
    // The unrounded thickness decides, so 0.004 still adds a fifth number, written 0.00; an index
    // past the list adds none.
    if (index < wallThick.size() && wallThick[index] > 0) {
        // Reopens the finished array by dropping its closing bracket.
        s.pop_back();
        s += ',';
        num(s, wallThick[index], 2);
        s += ']';
    }
    return s;
}

std::string arcJson(const Arc& a) {
    std::string s;
    numbers(s, {a.c.x, a.c.y, a.r, a.a0, a.a1});
    return s;
}

std::string openingJson(const OpeningDet& o) {
    std::string s = "{\"a\":";
    numbers(s, {o.a.x, o.a.y});
    s += ",\"b\":";
    numbers(s, {o.b.x, o.b.y});
    s += ",\"win\":";
    s += o.isWindow ? "true" : "false";
    s += ",\"w\":";
    num(s, o.width);
    s += ",\"h\":";
    num(s, o.height);
    s += ",\"sill\":";
    num(s, o.sill);
    // Constants: OpeningDet has no field for either member.
    s += ",\"hinge\":false,\"swing\":false}";
    return s;
}

std::string roofWindowJson(const RoofWindow& v) {
    std::string s;
    numbers(s, {v.center.x, v.center.y, v.uDir.x, v.uDir.y, v.width, v.height, v.heightPlan, v.tilt});
    return s;
}

std::string roomJson(const Room& r) {
    std::string s = "{\"area\":";
    num(s, r.areaM2);
    s += ",\"cx\":";
    num(s, r.centroid.x);
    s += ",\"cy\":";
    num(s, r.centroid.y);
    s += ",\"poly\":[";
    // Vertices are flattened to x,y,x,y, not nested pairs.
    for (size_t i = 0; i < r.polygon.size(); ++i) {
        if (i) s += ',';
        num(s, r.polygon[i].x);
        s += ',';
        num(s, r.polygon[i].y);
    }
    s += "]}";
    return s;
}

void quad(std::vector<std::string>& panels, int kind, const float corners[4][3]) {
    std::string s = "[" + formatInt(kind);
    for (int i = 0; i < 4; ++i)
        for (int k = 0; k < 3; ++k) {
            s += ',';
            num(s, corners[i][k]);
        }
    s += ']';
    panels.push_back(std::move(s));
}

}  // namespace talvex::Plan2D
