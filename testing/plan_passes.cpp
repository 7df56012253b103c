// Runs the floor-plan passes on one storey of a cloud file and prints, as JSON,
// what they built in the plan frame: the wall segments, the walls with their
// thickness, the door gaps, the gap bridges, the arcs, the openings and, with
// --top (the storey under the roof), the roof windows, and the plan's angle.
//   plan_passes CLOUD FLOOR_Z CEIL_Z [--top]
#include <cstdio>
#include <string>

#include "engine/core/common/numfmt.h"
#include "engine/core/io/cloud_files.h"
#include "testing/plan_steps.h"

using namespace talvex;

int main(int argc, char** argv) {
    const bool top = argc == 5 && std::string(argv[4]) == "--top";
    if (argc != 4 && !top) {
        std::fprintf(stderr, "usage: plan_passes CLOUD FLOOR_Z CEIL_Z [--top]\n");
        return 2;
    }
    const auto floorZ = parseDouble(argv[2]), ceilZ = parseDouble(argv[3]);
    if (!floorZ || !ceilZ) {
        std::fprintf(stderr, "plan_passes: heights must be numbers\n");
        return 2;
    }
    PointCloud cloud;
    try {
        cloud = CloudReader::read(argv[1]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "plan_passes: %s\n", e.what());
        return 1;
    }
    const auto steps = quarlis::testing::runWallSteps(cloud, float(*floorZ), float(*ceilZ), top);
    std::fputs(quarlis::testing::wallStepsJson(steps).c_str(), stdout);
    return 0;
}
