// Builds the plan of one storey of a cloud file and prints its plan JSON, as
// the editor receives it: walls with their thickness, arcs, door gaps,
// openings, roof windows (with --top, the storey under the roof), free
// heights and rooms. --flat: the cloud is a thin horizontal cut.
//   plan_passes CLOUD FLOOR_Z CEIL_Z [--top] [--flat]
// Exit status: 0 a plan, 1 an unreadable cloud, 2 a usage error, 3 no plan.
#include <cstdio>
#include <string>

#include "engine/core/common/numfmt.h"
#include "engine/core/io/cloud_files.h"
#include "engine/plan/plan_level.h"

using namespace talvex;

int main(int argc, char** argv) {
    bool top = false, flat = false, usage = argc < 4;
    for (int i = 4; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--top" && !top) top = true;
        else if (a == "--flat" && !flat) flat = true;
        else usage = true;
    }
    if (usage) {
        std::fprintf(stderr, "usage: plan_passes CLOUD FLOOR_Z CEIL_Z [--top] [--flat]\n");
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
    const auto plan = Plan2D::build(cloud, float(*floorZ), float(*ceilZ), top, flat);
    if (!plan) {
        std::fprintf(stderr, "plan_passes: no plan for this storey\n");
        return 3;
    }
    std::fputs((Plan2D::json(*plan) + "\n").c_str(), stdout);
    return 0;
}
