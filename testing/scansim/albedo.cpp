/*
 * Computes a colour for a point on a box face from its coordinates, with no stored texture.
 * faceAlbedo holds the order of precedence: marker, then blot, then the pattern of the face's
 * kind, then the box's plain colour. hitAlbedo reaches it from a ray hit and albedoAt from a bare
 * point, so pictures and truth queries agree. albedoAt also rebuilds the pattern's edges from the
 * constants that paint them, so a change to a pattern has to be made in both places.
 */
#include "testing/scansim/albedo.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "testing/scansim/random.h"

namespace quarlis::scansim {

namespace {

constexpr double kStorey = 3.0;
// Panel sides are measured from the start of their 1.5 m cell: 0.9 m of colour, then 0.6 m of
// paint before the next panel.
constexpr double kPanelPitch = 1.5, kPanelFrom = 0.3, kPanelTo = 1.2, kPanelLow = 1.0, kPanelHigh = 1.8;
// kStripe is the width of one stripe, half the pattern's period.
constexpr double kBandLow = 0.15, kBandHigh = 0.45, kStripe = 0.02;
constexpr double kTile = 0.5;

constexpr Rgb8 kPaint{225, 220, 205}, kCeiling{240, 240, 240};
constexpr Rgb8 kStripeDark{30, 30, 30}, kStripeLight{230, 230, 230};
constexpr Rgb8 kTileLight{170, 150, 120}, kTileDark{110, 90, 70};
constexpr Rgb8 kPanels[] = {{200, 60, 50}, {60, 140, 70}, {50, 90, 190}, {230, 190, 60}, {150, 80, 170}, {240, 140, 40}};

enum class Kind { Wall, Floor, Ceiling, Plain };

// Face coordinates: u and v are the two world axes in the face.
void faceAxes(int axis, int& ua, int& va) {
    // On vertical faces v is the height, which albedoAt relies on when it passes v to storeyBase.
    ua = axis == 0 ? 1 : 0;
    va = axis == 2 ? 1 : 2;
}

bool storeyHeight(double z) { return std::abs(z - kStorey * std::round(z / kStorey)) < 1e-9; }

// A box's role is inferred from its shape and its exact reflectivity, so giving a box of the scene
// another reflectivity than 85 or 95 also changes its paint. A floor needs only a diffuse top at a
// storey height.
Kind kindOf(const Box& b, int axis, bool positive) {
    if (b.surface != Surface::Diffuse) return Kind::Plain;
    if (axis == 2) {
        if (positive && storeyHeight(b.hi.z)) return Kind::Floor;
        if (!positive && b.reflectivity == 95) return Kind::Ceiling;
        return Kind::Plain;
    }
    // The thickness test ignores which face is asked for, so the narrow ends of a wall are painted
    // like its broad sides.
    const bool thin = b.hi.x - b.lo.x < 0.21 || b.hi.y - b.lo.y < 0.21;
    return thin && b.reflectivity == 85 ? Kind::Wall : Kind::Plain;
}

// The generator is seeded with the box's index: the colour is the same in each picture, but
// inserting a box earlier in the scene recolours those after it. Reflectivity 50 gives level 105
// and channels between 63 and 147.
Rgb8 plainAlbedo(const Box& b, int index) {
    if (b.surface == Surface::Glass) return {180, 200, 210};
    if (b.surface == Surface::Mirror) return {200, 200, 200};
    // A colour of its own, as bright as its LiDAR reflectivity suggests.
    Rng rng(0xa1bed0, uint64_t(index), 7);
    const double level = 40 + 1.3 * b.reflectivity;
    Rgb8 c{};
    for (auto& ch : c) ch = uint8_t(std::clamp(level * (0.6 + 0.8 * rng.uniform()), 10.0, 245.0));
    return c;
}

double storeyBase(double z) { return kStorey * std::floor((z + 1e-9) / kStorey); }

// Rounds down rather than toward zero: u = -0.2 belongs to cell -1, otherwise cell 0 would be
// twice as wide.
int panelCell(double u) { return int(std::floor(u / kPanelPitch)); }

// Worked point: u = 2.0, z = 4.2 gives cell 1, pu = 0.5 and v = 1.2, which is inside a panel.
Rgb8 wallAlbedo(int axis, double u, double z) {
    const double z0 = storeyBase(z), v = z - z0;
    const int cell = panelCell(u);
    const double pu = u - cell * kPanelPitch;
    if (pu >= kPanelFrom && pu < kPanelTo && v >= kPanelLow && v < kPanelHigh) {
        // The key mixes cell, wall direction and storey but not the wall's own position, so
        // parallel walls show the same panel colour at the same u and storey.
        const uint64_t k = mix64(uint64_t(int64_t(cell) + 1000) * 31 + uint64_t(axis) * 7 + uint64_t(z0));
        return kPanels[k % std::size(kPanels)];
    }
    if (v >= kBandLow && v < kBandHigh) {
        const int64_t s = int64_t(std::floor(u / kStripe));
        // Testing the low bit keeps the stripes alternating through negative numbers, where a
        // remainder could be -1.
        return (s & 1) ? kStripeLight : kStripeDark;
    }
    return kPaint;
}

// A checkerboard by the parity of the tile numbers: x = 0.7, y = 0.2 gives 1 + 0, a dark tile.
// World coordinates make the tiles run on across neighbouring boxes.
Rgb8 floorAlbedo(double x, double y) {
    const int64_t k = int64_t(std::floor(x / kTile)) + int64_t(std::floor(y / kTile));
    return (k & 1) ? kTileDark : kTileLight;
}

// Discs on a jittered grid, overlapping into irregular blots: features that
// look alike nowhere else, at a density that bounds their number per picture.
constexpr double kDab = 0.2;
constexpr Rgb8 kDabs[] = {{25, 25, 30},   {60, 35, 25},   {245, 245, 235}, {30, 60, 140},
                          {40, 120, 60},  {180, 50, 40},  {235, 200, 80},  {120, 120, 125}};

// A disc's centre lies in its own cell and its radius is at most half a cell, so the 3 x 3 cells
// around the point hold every disc that can cover it. Larger radii could need a wider search.
std::optional<Rgb8> dab(int axis, double u, double v) {
    const int64_t cu = int64_t(std::floor(u / kDab)), cv = int64_t(std::floor(v / kDab));
    std::optional<Rgb8> top;
    uint64_t topKey = 0;
    for (int64_t i = cu - 1; i <= cu + 1; ++i)
        for (int64_t j = cv - 1; j <= cv + 1; ++j) {
            // Each cell reseeds from its own numbers, so points in different cells see the same
            // disc. The order of the draws below is part of the pattern: moving one changes the
            // blots.
            Rng rng(0xdab, uint64_t(i) * 0x9E3779B97F4A7C15ull + uint64_t(axis), uint64_t(j));
            if (rng.uniform() >= 0.45) continue;
            const double r = kDab * (0.15 + 0.35 * rng.uniform());
            const double x = (double(i) + rng.uniform()) * kDab, y = (double(j) + rng.uniform()) * kDab;
            const uint64_t key = rng.next();
            // Overlapping discs: the one with the higher key lies on top.
            if ((u - x) * (u - x) + (v - y) * (v - y) <= r * r && (!top || key > topKey)) {
                top = kDabs[key % std::size(kDabs)];
                topKey = key;
            }
        }
    return top;
}

// An axis-aligned segment in face coordinates.
struct Segment {
    // The clipping in albedoAt expects u0 <= u1 and v0 <= v1.
    double u0, v0, u1, v1;
    bool pattern;
};

}  // namespace

// The order of the tests is the order of the layers, the topmost first. A point between blots
// falls through to the pattern beneath.
Rgb8 faceAlbedo(const Scene& scene, int index, int axis, bool positive, const Vec3& p) {
    const Box& b = scene.boxes()[size_t(index)];
    for (const PaintedMarker& m : scene.markers()) {
        if (m.axis != axis || std::abs(p[axis] - m.centre[axis]) > 1e-6) continue;
        const int a = (axis + 1) % 3, c = (axis + 2) % 3;
        // The larger of the two offsets makes the marker a square. With a half size of 0.10 m, the
        // marker colour reaches to 0.10 and the sheet to 0.15.
        const double off = std::max(std::abs(p[a] - m.centre[a]), std::abs(p[c] - m.centre[c]));
        if (off <= m.half) return kMarkerAlbedo;
        if (off <= m.half + kMarkerMargin) return kMarkerSheet;
    }
    const Kind kind = kindOf(b, axis, positive);
    if (scene.dappled() && (kind == Kind::Wall || kind == Kind::Floor)) {
        int ua = 0, va = 0;
        faceAxes(axis, ua, va);
        if (const auto c = dab(axis, p[ua], p[va])) return *c;
    }
    switch (kind) {
        case Kind::Wall: return wallAlbedo(axis, axis == 0 ? p.y : p.x, p.z);
        case Kind::Floor: return floorAlbedo(p.x, p.y);
        case Kind::Ceiling: return kCeiling;
        case Kind::Plain: break;
    }
    return plainAlbedo(b, index);
}

// The normal's largest component names the face's axis and its sign the side.
Rgb8 hitAlbedo(const Scene& scene, const Hit& hit, const Vec3& point) {
    int axis = 0;
    for (int a = 1; a < 3; ++a)
        if (std::abs(hit.normal[a]) > std::abs(hit.normal[axis])) axis = a;
    return faceAlbedo(scene, hit.box, axis, hit.normal[axis] > 0, point);
}

// The numbers follow the order of the operator's boxes. The last colour is for box 1 and boxes 4
// to 7.
Rgb8 operatorAlbedo(int bodyBox) {
    if (bodyBox == 2 || bodyBox == 3 || bodyBox >= 8) return {205, 160, 130};  // neck, head, hands
    if (bodyBox == 0) return {45, 50, 70};                                     // legs
    return {70, 60, 95};
}

// Scans the boxes in scene order and answers with the first face within tolerance, so where faces
// coincide the lower box index wins, then the lower axis, then the low side.
std::optional<AlbedoSample> albedoAt(const Scene& scene, const Vec3& p, double tolerance) {
    const double eps = tolerance;
    const auto& boxes = scene.boxes();
    for (size_t i = 0; i < boxes.size(); ++i) {
        const Box& b = boxes[i];
        if (p.x < b.lo.x - eps || p.x > b.hi.x + eps || p.y < b.lo.y - eps || p.y > b.hi.y + eps ||
            p.z < b.lo.z - eps || p.z > b.hi.z + eps)
            continue;
        for (int axis = 0; axis < 3; ++axis)
            for (bool positive : {false, true}) {
                // Boxes touch: a point on a face is inside its neighbour's bounds too.
                if (std::abs(p[axis] - (positive ? b.hi[axis] : b.lo[axis])) > eps) continue;
                AlbedoSample s;
                s.box = int(i);
                s.surface = b.surface;
                s.rgb = faceAlbedo(scene, int(i), axis, positive, p);
                int ua = 0, va = 0;
                faceAxes(axis, ua, va);
                const double u = p[ua], v = p[va];
                const double fu0 = b.lo[ua], fu1 = b.hi[ua], fv0 = b.lo[va], fv1 = b.hi[va];
                std::vector<Segment> segs{{fu0, fv0, fu1, fv0, false}, {fu0, fv1, fu1, fv1, false},
                                          {fu0, fv0, fu0, fv1, false}, {fu1, fv0, fu1, fv1, false}};
                const Kind kind = kindOf(b, axis, positive);
                if (kind == Kind::Wall) {
                    const double z0 = storeyBase(v);
                    for (int c = panelCell(u) - 1; c <= panelCell(u) + 1; ++c) {
                        const double a0 = c * kPanelPitch + kPanelFrom, a1 = c * kPanelPitch + kPanelTo;
                        const double b0 = z0 + kPanelLow, b1 = z0 + kPanelHigh;
                        segs.push_back({a0, b0, a1, b0, true});
                        segs.push_back({a0, b1, a1, b1, true});
                        segs.push_back({a0, b0, a0, b1, true});
                        segs.push_back({a1, b0, a1, b1, true});
                    }
                    segs.push_back({fu0, z0 + kBandLow, fu1, z0 + kBandLow, true});
                    segs.push_back({fu0, z0 + kBandHigh, fu1, z0 + kBandHigh, true});
                    // The two stripe edges around u are enough, since any other is farther away.
                    const double k = std::floor(u / kStripe);
                    for (double e : {k * kStripe, (k + 1) * kStripe})
                        segs.push_back({e, z0 + kBandLow, e, z0 + kBandHigh, true});
                } else if (kind == Kind::Floor) {
                    for (double e : {std::floor(u / kTile) * kTile, std::floor(u / kTile) * kTile + kTile})
                        segs.push_back({e, fv0, e, fv1, true});
                    for (double e : {std::floor(v / kTile) * kTile, std::floor(v / kTile) * kTile + kTile})
                        segs.push_back({fu0, e, fu1, e, true});
                }
                double best = std::numeric_limits<double>::infinity();
                double bu = u, bv = v;
                for (Segment g : segs) {
                    // Clip to the face; an edge outside it does not exist.
                    g.u0 = std::max(g.u0, fu0);
                    g.u1 = std::min(g.u1, fu1);
                    g.v0 = std::max(g.v0, fv0);
                    g.v1 = std::min(g.v1, fv1);
                    // A segment wholly outside the face has its bounds crossed by the clipping:
                    // 1.8 to 2.7 on a face ending at 1.6 becomes 1.8 to 1.6.
                    if (g.u0 > g.u1 + eps || g.v0 > g.v1 + eps) continue;
                    const double cu = std::clamp(u, g.u0, g.u1), cv = std::clamp(v, g.v0, g.v1);
                    const double d = std::hypot(u - cu, v - cv);
                    // Strictly nearer, so at equal distance the face's border, listed first, wins
                    // over a painted edge.
                    if (d < best) {
                        best = d;
                        bu = cu;
                        bv = cv;
                        s.patternEdge = g.pattern;
                        s.across = {};
                        // Across a line along u is along v, and the other way.
                        const bool alongU = std::abs(g.v1 - g.v0) < eps;
                        // A point exactly on the edge counts as being on the positive side, so
                        // across never stays zero.
                        const double side = alongU ? (v >= cv ? 1 : -1) : (u >= cu ? 1 : -1);
                        s.across[alongU ? va : ua] = side;
                    }
                }
                s.edgeDistance = best;
                s.nearestEdge = p;
                s.nearestEdge[ua] = bu;
                s.nearestEdge[va] = bv;
                return s;
            }
    }
    return std::nullopt;
}

}  // namespace quarlis::scansim
