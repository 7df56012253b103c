// The plans of scansim storeys (clouds from the truth poses, as built and
// turned by 23 degrees) against the truth plan: the plan's angle, its rooms,
// its free heights with the Carrez area and the 1.80 m line, roof windows only
// under the roof, and the same bytes from two runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

#include "engine/plan/plan_level.h"
#include "testing/plan_scansim.h"
#include "testing/scansim/plan_truth.h"

namespace {

using namespace quarlis::testing;
namespace P = talvex::Plan2D;

constexpr double kPi = 3.14159265358979;

// Area of a polygon clipped to an axis-aligned rectangle.
double clippedArea(std::vector<P::Vec2> poly, double x0, double x1, double y0, double y1) {
    auto clip = [&](auto inside, auto cut) {
        std::vector<P::Vec2> out;
        for (size_t i = 0; i < poly.size(); ++i) {
            const P::Vec2 a = poly[i], b = poly[(i + 1) % poly.size()];
            if (inside(a)) out.push_back(a);
            if (inside(a) != inside(b)) out.push_back(cut(a, b));
        }
        poly = std::move(out);
    };
    auto atX = [](double x) {
        return [x](P::Vec2 a, P::Vec2 b) {
            const double t = (x - a.x) / (b.x - a.x);
            return P::Vec2{float(x), float(a.y + (b.y - a.y) * t)};
        };
    };
    auto atY = [](double y) {
        return [y](P::Vec2 a, P::Vec2 b) {
            const double t = (y - a.y) / (b.y - a.y);
            return P::Vec2{float(a.x + (b.x - a.x) * t), float(y)};
        };
    };
    clip([&](P::Vec2 p) { return p.x >= x0; }, atX(x0));
    clip([&](P::Vec2 p) { return p.x <= x1; }, atX(x1));
    clip([&](P::Vec2 p) { return p.y >= y0; }, atY(y0));
    clip([&](P::Vec2 p) { return p.y <= y1; }, atY(y1));
    double twice = 0;
    for (size_t i = 0; i < poly.size(); ++i) {
        const P::Vec2 a = poly[i], b = poly[(i + 1) % poly.size()];
        twice += double(a.x) * b.y - double(b.x) * a.y;
    }
    return std::fabs(twice) / 2;
}

TEST(PlanStorey, AngleRoomsAndHeights) {
    for (const StoreyRun& r : storeyRuns()) {
        SCOPED_TRACE(r.name());
        ASSERT_TRUE(r.plan);
        // The walls direction from their points: within 0.05 degrees.
        EXPECT_NEAR(r.plan->angle, r.turn, 0.05 * kPi / 180);

        // Each truth room: the rooms whose polygon covers most of it.
        int found = 0;
        for (const auto& room : r.storey->truth.rooms) {
            const double x0 = room[0].first, x1 = room[2].first, y0 = room[0].second, y1 = room[2].second;
            const double area = (x1 - x0) * (y1 - y0);
            std::vector<const P::Room*> covering;
            for (const P::Room& m : r.plan->rooms) {
                std::vector<P::Vec2> poly;
                for (P::Vec2 p : m.polygon) poly.push_back(r.toTruth(p));
                if (clippedArea(poly, x0, x1, y0, y1) > 0.5 * area) covering.push_back(&m);
            }
            std::printf("%s: room %.1f-%.1f x %.1f-%.1f (%.2f m2): %zu rooms cover it%s", r.name().c_str(), x0, x1, y0,
                        y1, area, covering.size(), covering.empty() ? "\n" : "");
            if (covering.empty()) continue;
            std::printf(", area %.2f m2 (%.0f %%)\n", covering[0]->areaM2, 100 * covering[0]->areaM2 / area);
            EXPECT_EQ(covering.size(), 1u);
            // The outline on the inner faces: the area between them (room B's
            // shelf hides its east face up to 1.8 m, and the face above it
            // holds the room). Upstairs the walk sees the rooms only through
            // their doors, and the attic's roof comes down into the wall
            // band: 88 to 102 %.
            if (r.index == 0)
                EXPECT_NEAR(covering[0]->areaM2, area, 0.02 * area);
            else
                EXPECT_TRUE(covering[0]->areaM2 >= 0.88 * area && covering[0]->areaM2 <= 1.02 * area)
                    << covering[0]->areaM2 << " for " << area;
            ++found;
        }
        std::printf("%s: %d of %zu truth rooms found, %zu rooms\n", r.name().c_str(), found,
                    r.storey->truth.rooms.size(), r.plan->rooms.size());
        // Downstairs every room, the stair hall too (its south wall hidden
        // below the steps closes it); upstairs the walk sees the south-west
        // and north rooms only through their doors.
        EXPECT_GE(found, r.index == 0 ? 6 : 1);

        // Free heights of the storey cropped to the building's footprint:
        // through the windows the ground outside, under garden walls and
        // trees, counts as floor too.
        talvex::PointCloud inside;
        std::set<std::pair<int, int>> seen;  // 0.1 m cells with floor points
        const auto& c = r.storey->cloud;
        const double floorZ = r.storey->truth.floorZ, ceilZ = r.storey->truth.ceilZ;
        for (size_t i = 0; i < c.x.size(); ++i) {
            if (c.x[i] < 0 || c.x[i] > 18 || c.y[i] < 0 || c.y[i] > 10) continue;
            inside.x.push_back(c.x[i]), inside.y.push_back(c.y[i]), inside.z.push_back(c.z[i]);
            if (c.z[i] >= floorZ - 0.08 && c.z[i] <= floorZ + 0.12)
                seen.insert({int(std::floor(c.x[i] / 0.1)), int(std::floor(c.y[i] / 0.1))});
        }
        const float cosT = std::cos(r.plan->angle), sinT = -std::sin(r.plan->angle);
        const P::HeightStats h = P::heightStats(r.turn == 0 ? inside : turnedCloud(inside, r.turn), cosT, sinT,
                                                float(floorZ), float(ceilZ));
        // The truth over the floor the walk saw.
        const auto truth = quarlis::scansim::storeyHeights(*r.storey->scene, r.storey->truth, [&](double x, double y) {
            return seen.count({int(std::floor(x / 0.1)), int(std::floor(y / 0.1))}) > 0;
        });
        std::printf("%s: hspmean %.3f (with the outside %.3f, truth %.3f), carrez %.2f (truth %.2f), %zu line "
                    "segments\n",
                    r.name().c_str(), h.mean, r.plan->hspMean, truth.mean, h.carrezArea, truth.carrez, h.iso.size());
        if (!r.storey->truth.attic) {
            EXPECT_NEAR(h.mean, ceilZ - floorZ, 0.03);
            continue;
        }
        EXPECT_NEAR(h.mean, truth.mean, 0.05);
        // Cells of 0.1 m on the room edges count whole, and the 1.80 m line
        // falls towards the low side (below): the area comes out up to a
        // tenth larger.
        EXPECT_NEAR(h.carrezArea, truth.carrez, 0.12 * truth.carrez);
        // The 1.80 m line inside the rooms, 0.3 m clear of their walls: each
        // cell keeps its highest point, so on the roof's 0.1 m steps the line
        // falls up to a cell and a half towards the low side.
        ASSERT_FALSE(h.iso.empty());
        double worst = 0;
        int pieces = 0;
        for (const P::Line& l : h.iso)
            for (P::Vec2 p : {r.toTruth(l.first), r.toTruth(l.second)}) {
                bool clear = false;
                for (const auto& room : r.storey->truth.rooms)
                    clear |= p.x > room[0].first + 0.3 && p.x < room[2].first - 0.3 && p.y > room[0].second + 0.3 &&
                             p.y < room[2].second - 0.3;
                if (!clear) continue;
                double best = 1e9;
                for (const auto& [a, b] : truth.line) {
                    const double dx = b.x - a.x, dy = b.y - a.y, len2 = dx * dx + dy * dy;
                    const double t = std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / len2, 0.0, 1.0);
                    best = std::min(best, std::hypot(p.x - a.x - t * dx, p.y - a.y - t * dy));
                }
                worst = std::max(worst, best);
                ++pieces;
            }
        std::printf("%s: 1.80 m line: %d ends inside the rooms, at most %.3f m off the truth's\n", r.name().c_str(),
                    pieces, worst);
        EXPECT_GT(pieces, 30);
        EXPECT_LE(worst, 0.15);
    }
}

TEST(PlanStorey, RoofWindowsOnlyUnderTheRoofAndTheSameBytes) {
    const PlanStorey& attic = planStorey(true, 1);
    const auto top = P::build(attic.cloud, float(attic.truth.floorZ), float(attic.truth.ceilZ), true);
    const auto notTop = P::build(attic.cloud, float(attic.truth.floorZ), float(attic.truth.ceilZ), false);
    ASSERT_TRUE(top && notTop);
    EXPECT_FALSE(top->velux.empty());
    EXPECT_TRUE(notTop->velux.empty());
    const auto again = P::build(attic.cloud, float(attic.truth.floorZ), float(attic.truth.ceilZ), true);
    ASSERT_TRUE(again);
    EXPECT_EQ(P::json(*again), P::json(*top));
}

}  // namespace
