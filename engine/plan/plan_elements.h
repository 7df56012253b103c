#pragma once
#include <string>
#include <utility>
#include <vector>

namespace talvex::Plan2D {

struct Vec2 {
    float x = 0, y = 0;
    bool operator==(const Vec2&) const = default;
};

// Direction folding into a half turn, shared by every pass that compares wall
// directions: single-precision pi and the wrap threshold just below it.
inline constexpr float kHalfTurn = 3.1415925f;
inline constexpr float kHalfTurnWrap = 3.1414926f;
float foldDirection(float dx, float dy);

// A wall segment; thick is 0 when not measured.
struct Seg {
    Vec2 a, b;
    float thick = 0;
    float len() const;
    Vec2 mid() const;
    float angle() const;
    bool operator==(const Seg&) const = default;
};

// A curved wall running counter-clockwise from a0 to a1 (a1 >= a0).
struct Arc {
    Vec2 c;
    float r = 0, a0 = 0, a1 = 0;
    float len() const;
    Vec2 point(float t) const;
    std::vector<Vec2> sampled(float step) const;
};

struct OpeningDet {
    Vec2 a, b;
    bool isWindow = false;
    float width = 0, height = 0, sill = 0;
};

struct RoofWindow {
    Vec2 center, uDir;
    float width = 0, height = 0, heightPlan = 0, tilt = 0;
};

struct Room {
    Vec2 centroid;
    float areaM2 = 0;
    std::vector<Vec2> polygon;
};

using Line = std::pair<Vec2, Vec2>;

struct Result {
    std::vector<Line> walls;
    std::vector<float> wallThick;
    std::vector<Arc> arcs;
    std::vector<Line> doors;
    std::vector<OpeningDet> openings;
    std::vector<RoofWindow> velux;
    std::vector<Room> rooms;
    float floorZ = 0, ceilZ = 0, angle = 0, hspMean = 0, carrezArea = 0;
    std::vector<Line> carrezLine;
};

// Element texts of the plan JSON: numbers as "%.3f" of the float (thickness
// "%.2f"), no white space.
std::string segJson(const Line& s);
// Five numbers when wallThick has a positive entry at `index`, else four.
std::string wallJson(const Line& w, const std::vector<float>& wallThick, size_t index);
std::string arcJson(const Arc& a);
std::string openingJson(const OpeningDet& o);
std::string roofWindowJson(const RoofWindow& v);
std::string roomJson(const Room& r);
// Appends one panel: the kind in decimal, then four corners x, y, z.
void quad(std::vector<std::string>& panels, int kind, const float corners[4][3]);

}  // namespace talvex::Plan2D
