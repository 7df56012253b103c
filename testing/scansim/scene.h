#pragma once
// Scenes of axis-aligned boxes, ray-cast exactly through a bounding-volume
// hierarchy. Mirror boxes reflect the ray, glass boxes mostly let it through.
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/core/geometry/rigid.h"

namespace quarlis::scansim {

using talvex::Vec3;

enum class Surface : uint8_t { Diffuse, Mirror, Glass };

struct Box {
    Vec3 lo, hi;
    Surface surface = Surface::Diffuse;
    uint8_t reflectivity = 80;  // Livox scale: 0..150 diffuse
};

// A wall as the floor plan sees it: centre line at storey base z0, thickness,
// and its openings as distances along the line from (x0, y0).
struct PlanWallTruth {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0, thick = 0, z0 = 0, height = 0;
    struct Gap {
        double from = 0, to = 0, bottom = 0, top = 0;
        bool glass = false;
    };
    std::vector<Gap> openings;
};

struct Hit {
    double t = 0;   // distance along the (unit) ray
    Vec3 normal;    // outward normal of the face hit
    int box = -1;
};

// Slab test of a ray against one box; rays starting inside a box miss it.
std::optional<Hit> intersectBox(const Box& box, const Vec3& origin, const Vec3& dir,
                                double tMin, double tMax);

class Scene {
public:
    void add(const Box& b) { boxes_.push_back(b); built_ = false; }
    void add(const Vec3& lo, const Vec3& hi, uint8_t reflectivity = 80,
             Surface s = Surface::Diffuse) {
        add(Box{lo, hi, s, reflectivity});
    }
    // Builds the hierarchy; call after the last add.
    void build();
    // The nearest hit in (tMin, tMax), dir of unit length.
    std::optional<Hit> intersect(const Vec3& origin, const Vec3& dir, double tMin,
                                 double tMax) const;
    const std::vector<Box>& boxes() const { return boxes_; }
    // Walls recorded while the scene was made, for the truth floor plan.
    void addPlanWall(PlanWallTruth w) { planWalls_.push_back(std::move(w)); }
    const std::vector<PlanWallTruth>& planWalls() const { return planWalls_; }

private:
    struct Node {
        Vec3 lo, hi;
        int left = -1, right = -1;  // children, or -1 for a leaf
        int first = 0, count = 0;   // leaf: range in order_
    };
    int buildNode(int first, int count);
    std::vector<Box> boxes_;
    std::vector<PlanWallTruth> planWalls_;
    std::vector<int> order_;
    std::vector<Node> nodes_;
    bool built_ = false;
};

// The walls, floors, openings and furniture the generator's walks use.
// Ground floor: x in [0, 18], y in [0, 10]; storey height 3 m.
Scene makeBuilding(int storeys, uint64_t seed);
// A bare corridor 2 m wide and 3 m high along +x from x = 0 to `length`.
Scene makeCorridor(double length);

}  // namespace quarlis::scansim
