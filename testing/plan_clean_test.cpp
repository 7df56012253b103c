// The plans of scansim storeys (clouds from the truth poses, as built and
// turned by 23 degrees) against the truth plan: the walls with the wall
// matcher.
#include <gtest/gtest.h>

#include <cstdio>

#include "engine/plan/plan_level.h"
#include "testing/plan_scansim.h"
#include "testing/plan_wall_figures.h"

namespace {

using namespace quarlis::testing;
namespace P = talvex::Plan2D;

constexpr double kPi = 3.14159265358979;

TEST(PlanClean, WallsOfScansimStoreys) {
    for (bool attic : {false, true})
        for (int storey : {0, 1})
            for (double deg : {0.0, 23.0}) {
                const PlanStorey& st = planStorey(attic, storey);
                SCOPED_TRACE(::testing::Message() << (attic ? "attic" : "flat") << " storey " << storey << " turned "
                                                  << deg);
                const double turn = deg * kPi / 180;
                const auto plan = P::build(turnedCloud(st.cloud, turn), float(st.truth.floorZ),
                                           float(st.truth.ceilZ), false);
                ASSERT_TRUE(plan);
                const WallFigures f = wallFigures(*plan, st, turn);
                char name[64];
                std::snprintf(name, sizeof name, "%s storey %d turned %2.0f", attic ? "attic" : "flat", storey, deg);
                printWallFigures(name, f);
                expectCleanWalls(f);
            }
}

}  // namespace
