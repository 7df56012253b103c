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

// A storey as the floor plan sees it: its heights, its rooms (outlines in
// order, not closed), and the curved walls and roof windows of an attic, in
// the plan's own element terms.
struct PlanStoreyTruth {
    double floorZ = 0, ceilZ = 0;
    bool attic = false;  // under a pitched roof: ceilZ is the ridge's underside
    std::vector<std::vector<std::pair<double, double>>> rooms;
    struct ArcWall {
        double cx = 0, cy = 0, r = 0, a0 = 0, a1 = 0, thick = 0;  // counter-clockwise a0 to a1
    };
    std::vector<ArcWall> arcs;
    struct RoofWindow {
        double cx = 0, cy = 0, ux = 0, uy = 0;  // u: along the roof's contour lines
        double width = 0, height = 0, heightPlan = 0, tilt = 0;
    };
    std::vector<RoofWindow> roofWindows;
};

// A square painted on a face: every face point whose coordinate along `axis`
// is centre[axis] (within 1e-6 m) and whose other two coordinates lie within
// `half` of the centre's takes the marker colour, on a white sheet
// kMarkerMargin wider on every side.
struct PaintedMarker {
    Vec3 centre;
    int axis = 0;
    double half = 0.1;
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
    void addPlanStorey(PlanStoreyTruth st) { planStoreys_.push_back(std::move(st)); }
    const std::vector<PlanStoreyTruth>& planStoreys() const { return planStoreys_; }
    void addMarker(const PaintedMarker& m) { markers_.push_back(m); }
    const std::vector<PaintedMarker>& markers() const { return markers_; }
    // Walls and floors dappled with blots of paint (albedo.h).
    void setDappled(bool on) { dappled_ = on; }
    bool dappled() const { return dappled_; }

private:
    struct Node {
        Vec3 lo, hi;
        int left = -1, right = -1;  // children, or -1 for a leaf
        int first = 0, count = 0;   // leaf: range in order_
        int axis = 0;               // inner node: the left child's boxes lie lower along it
    };
    int buildNode(int first, int count);
    static constexpr int kMaxDepth = 60;
    int buildCheapest(int first, int count, int depth);
    std::vector<Box> boxes_;
    std::vector<PlanWallTruth> planWalls_;
    std::vector<PlanStoreyTruth> planStoreys_;
    std::vector<PaintedMarker> markers_;
    bool dappled_ = false;
    std::vector<int> order_;
    std::vector<int> rank_;  // per box: where ties between boxes are settled
    std::vector<Node> nodes_;
    bool built_ = false;
};

// Additions some station tests ask for: `street` opens a front door in the
// ground floor's south wall and puts a tall façade across the street (y −14 to
// −14.5); `roomMirror` hangs a mirror on room D's side of the wall between
// rooms D and E, so that its phantoms fall inside room E. `stairwell` (two
// storeys) makes room C a stair hall open through both storeys: upstairs only a
// landing along its east wall (x 16.8 to 17.8) and a gallery along its north
// wall (y 3.1 to 4.1) with a balustrade, so that both floors see the same walls
// of the hall from its floor to its ceiling; the walk upstairs crosses the
// landing and the gallery.
struct BuildingExtras {
    bool street = false;
    bool roomMirror = false;
    bool stairwell = false;
};

// True for a point outside the building's footprint ([0, 18] × [0, 10]) by
// more than a millimetre: what is seen there is outdoors.
bool outsideBuilding(const Vec3& p);

// The walls, floors, openings and furniture the generator's walks use.
// Ground floor: x in [0, 18], y in [0, 10]; storey height 3 m; one to three
// storeys, the second flight (three storeys) in the middle storey's
// south-west room. With `attic` (two or three storeys) the top storey lies
// under a pitched roof (ridge along x at y = 5, knee walls 1.6 m high, pitch
// 1:2) built of small boxes, with two roof windows and a curved wall.
Scene makeBuilding(int storeys, uint64_t seed, bool attic = false, BuildingExtras extras = {});
// What breaks a corridor's plain walls: door recesses (1 m wide, 2.1 m high,
// 0.25 m deep, on alternate sides at uneven places) and a small room behind
// each end wall (3 m deep, 4 m wide), seen through a doorway in its middle.
struct CorridorFeatures {
    int recesses = 0;
    bool endRooms = false;
};
// A corridor 2 m wide and 3 m high along +x from x = 0 to `length`; bare
// unless `features` says otherwise.
Scene makeCorridor(double length, CorridorFeatures features = {});

}  // namespace quarlis::scansim
