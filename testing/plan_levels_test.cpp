// The storeys, plans and surface panels of the scansim building, whole, against
// its truth.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "engine/plan/plan_level.h"
#include "engine/plan/storeys.h"
#include "testing/plan_scansim.h"

namespace quarlis::testing {
namespace {

using namespace talvex;

// Both storeys' clouds together: the whole building.
PointCloud wholeBuilding(bool attic) {
    PointCloud out;
    for (int s = 0; s < 2; ++s) {
        const PointCloud& c = planStorey(attic, s).cloud;
        out.x.insert(out.x.end(), c.x.begin(), c.x.end());
        out.y.insert(out.y.end(), c.y.begin(), c.y.end());
        out.z.insert(out.z.end(), c.z.begin(), c.z.end());
    }
    return out;
}

// Near a face of the slab at the truth storey's floor (0.2 m thick).
bool nearSlab(double z, double slabTop, double tol) {
    return std::abs(z - slabTop) < tol || (slabTop > 0.1 && std::abs(z - (slabTop - 0.2)) < tol);
}

// The building with its ground floor scanned `times` times over, so that it
// is the densest storey.
PointCloud groundDwelt(bool attic, int times) {
    PointCloud out = wholeBuilding(attic);
    const PointCloud& c = planStorey(attic, 0).cloud;
    for (int k = 1; k < times; ++k) {
        out.x.insert(out.x.end(), c.x.begin(), c.x.end());
        out.y.insert(out.y.end(), c.y.begin(), c.y.end());
        out.z.insert(out.z.end(), c.z.begin(), c.z.end());
    }
    return out;
}

TEST(PlanLevels, StoreysAndPlansOfTheBuilding) {
    for (int dwell : {1, 4})
    for (bool attic : {false, true}) {
        SCOPED_TRACE(std::string(attic ? "attic" : "flat roof") + (dwell > 1 ? ", dwelling downstairs" : ""));
        const PointCloud building = groundDwelt(attic, dwell);
        const auto& lower = planStorey(attic, 0).truth;
        const auto& upper = planStorey(attic, 1).truth;
        const auto plans = Plan2D::buildAll(building);
        ASSERT_EQ(plans.size(), 2u);
        EXPECT_TRUE(nearSlab(plans[0].floorZ, lower.floorZ, 0.05)) << plans[0].floorZ;
        EXPECT_TRUE(nearSlab(plans[0].ceilZ, upper.floorZ, 0.05)) << plans[0].ceilZ;
        EXPECT_TRUE(nearSlab(plans[1].floorZ, upper.floorZ, 0.05)) << plans[1].floorZ;
        if (attic) {
            // Between the eaves' wall tops and the ridge.
            EXPECT_GT(plans[1].ceilZ, upper.floorZ + 1.5);
            EXPECT_LT(plans[1].ceilZ, upper.ceilZ);
        } else {
            EXPECT_NEAR(plans[1].ceilZ, upper.ceilZ, 0.05);
        }
        EXPECT_TRUE(plans[0].velux.empty());
        for (const auto& p : plans) {
            EXPECT_GE(p.walls.size(), 10u);
            EXPECT_FALSE(p.rooms.empty());
        }
        if (attic || dwell > 1) continue;
        // The upper storey cut out, the whole building as reference: the
        // building's heights for it.
        const auto cut = Plan2D::buildAll(planStorey(attic, 1).cloud, &building);
        ASSERT_EQ(cut.size(), 1u);
        EXPECT_EQ(cut[0].floorZ, plans[1].floorZ);
        EXPECT_EQ(cut[0].ceilZ, plans[1].ceilZ);
        // A point that is not a number changes nothing.
        PointCloud odd = building;
        odd.x.push_back(std::numeric_limits<float>::quiet_NaN()), odd.y.push_back(1), odd.z.push_back(1);
        EXPECT_EQ(Plan2D::levelsJson(Plan2D::buildAll(odd)), Plan2D::levelsJson(plans));
    }
}

struct Panel {
    int kind;
    double q[12];
};

std::vector<Panel> readPanels(const std::string& text) {
    std::vector<Panel> out;
    size_t at = text.find("[[");
    if (at == std::string::npos) return out;
    ++at;
    while (at < text.size() && text[at] == '[') {
        Panel p{};
        int used = 0;
        const int n = std::sscanf(text.c_str() + at, "[%d,%lf,%lf,%lf,%lf,%lf,%lf,%lf,%lf,%lf,%lf,%lf,%lf]%n", &p.kind,
                                  &p.q[0], &p.q[1], &p.q[2], &p.q[3], &p.q[4], &p.q[5], &p.q[6], &p.q[7], &p.q[8],
                                  &p.q[9], &p.q[10], &p.q[11], &used);
        EXPECT_EQ(n, 13);
        if (n != 13) break;
        out.push_back(p);
        at += size_t(used);
        if (at < text.size() && text[at] == ',') ++at;
    }
    return out;
}

bool inPolygon(const std::vector<std::pair<double, double>>& poly, double x, double y) {
    bool in = false;
    for (size_t i = 0, j = poly.size() - 1; i < poly.size(); j = i++) {
        const auto [xi, yi] = poly[i];
        const auto [xj, yj] = poly[j];
        if ((yi > y) != (yj > y) && x < (xj - xi) * (y - yi) / (yj - yi) + xi) in = !in;
    }
    return in;
}

TEST(PlanLevels, PanelsOfTheBuilding) {
    const PointCloud building = wholeBuilding(false);
    const auto levels = Plan2D::planLevels(building, nullptr);
    ASSERT_EQ(levels.size(), 2u);
    const std::vector<Panel> panels = readPanels(Plan2D::surfacePanelsJson(building));
    ASSERT_FALSE(panels.empty());
    for (int s = 0; s < 2; ++s) {
        SCOPED_TRACE(s);
        const PlanStorey& st = planStorey(false, s);
        const float zF = levels[size_t(s)].floor;
        size_t strips = 0, onWall = 0, topped = 0, tops = 0, acrossDoor = 0, lintels = 0;
        std::vector<const Panel*> floorTiles;
        for (const Panel& p : panels) {
            if (p.kind == 0 && std::abs(p.q[2] - zF) < 1e-3) floorTiles.push_back(&p);
            // This storey's strips: from its floor to under its ceiling.
            if (p.kind != 1 || p.q[2] < zF - 1e-3 || p.q[2] > levels[size_t(s)].ceil - 0.02) continue;
            ++strips;
            // Foot line within 3 cm of a truth wall's centre line or face.
            auto near = [&](double x, double y) {
                for (const auto* w : st.walls) {
                    const double len = std::hypot(w->x1 - w->x0, w->y1 - w->y0);
                    const double dx = (w->x1 - w->x0) / len, dy = (w->y1 - w->y0) / len;
                    const double t = (x - w->x0) * dx + (y - w->y0) * dy, c = -(x - w->x0) * dy + (y - w->y0) * dx;
                    if (t < -0.3 || t > len + 0.3) continue;
                    for (double off : {0.0, w->thick / 2, -w->thick / 2})
                        if (std::abs(c - off) < 0.03) return true;
                }
                return false;
            };
            if (near(p.q[0], p.q[1]) && near(p.q[3], p.q[4])) ++onWall;
            // Below 1.8 m, nothing across a truth door. Upstairs the storey's
            // floor is the slab's underside, 0.2 m under the true floor, and
            // the lintel of a door gap (2.1 m over that floor) or of a door
            // measured from it comes down to 1.83 m over the true floor.
            const double mx = (p.q[0] + p.q[3]) / 2, my = (p.q[1] + p.q[4]) / 2;
            for (const auto* w : st.walls) {
                const double len = std::hypot(w->x1 - w->x0, w->y1 - w->y0);
                const double dx = (w->x1 - w->x0) / len, dy = (w->y1 - w->y0) / len;
                const double t = (mx - w->x0) * dx + (my - w->y0) * dy, c = -(mx - w->x0) * dy + (my - w->y0) * dx;
                if (std::abs(c) > w->thick / 2 + 0.05) continue;
                for (const auto& g : w->openings) {
                    if (g.bottom != 0 || t <= g.from + 0.05 || t >= g.to - 0.05) continue;
                    ++(p.q[2] < st.truth.floorZ + 1.8 ? acrossDoor : lintels);
                }
            }
            if (std::abs(p.q[2] - zF) < 1e-3) {
                ++tops;
                if (nearSlab(p.q[8], s == 0 ? planStorey(false, 1).truth.floorZ : st.truth.ceilZ, 0.05)) ++topped;
            }
        }
        // Strips also stand on the walls the plan finds along furniture and
        // the stair, and stop under them: measured 0.77 and 0.69 on the
        // ground floor, 0.95 and 0.89 upstairs.
        const double wallShare[] = {0.7, 0.9}, topShare[] = {0.65, 0.85};
        ASSERT_GT(strips, 100u);
        EXPECT_GT(lintels, 5u);
        EXPECT_EQ(acrossDoor, 0u);
        EXPECT_GE(double(onWall) / double(strips), wallShare[s]);
        EXPECT_GE(double(topped) / double(tops), topShare[s]);
        // Floor cover of the truth rooms, sampled every 5 cm.
        size_t inside = 0, covered = 0;
        for (const auto& room : st.truth.rooms) {
            double x0 = 1e9, x1 = -1e9, y0 = 1e9, y1 = -1e9;
            for (const auto& [x, y] : room) x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
            for (double x = x0 + 0.025; x < x1; x += 0.05)
                for (double y = y0 + 0.025; y < y1; y += 0.05) {
                    if (!inPolygon(room, x, y)) continue;
                    ++inside;
                    for (const Panel* t : floorTiles)
                        if (x >= t->q[0] && x <= t->q[3] && y >= t->q[1] && y <= t->q[7]) {
                            ++covered;
                            break;
                        }
                }
        }
        // The ground floor is seen at a grazing angle, thinly (0.62 measured);
        // upstairs the storey's floor band holds the slab's underside (0.97).
        const double cover[] = {0.55, 0.9};
        EXPECT_GE(double(covered) / double(inside), cover[s]);
    }
}

}  // namespace
}  // namespace quarlis::testing
