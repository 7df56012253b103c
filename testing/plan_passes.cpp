// Builds plans of a cloud file and prints them as the editor receives them.
//   plan_passes CLOUD FLOOR_Z CEIL_Z [--top] [--flat]
//     the plan JSON of one storey: walls with their thickness, arcs, door
//     gaps, openings, roof windows (with --top, the storey under the roof),
//     free heights and rooms. --flat: the cloud is a thin horizontal cut.
//   plan_passes CLOUD --levels [--ref CLOUD]
//     the storeys the plans are built on ({"storeys":[[floor,ceil],...]}),
//     then on a second line the levels object of every storey's plan; with
//     --ref, the storeys come from the reference cloud.
//   plan_passes CLOUD --panels [--ref CLOUD]
//     the surface panels JSON.
// Exit status: 0 done, 1 an unreadable cloud, 2 a usage error, 3 no plan.
#include <cstdio>
#include <string>

#include "engine/core/common/numfmt.h"
#include "engine/core/io/cloud_files.h"
#include "engine/plan/plan_level.h"
#include "engine/plan/storeys.h"

using namespace talvex;

namespace {

bool readCloud(const char* path, PointCloud& cloud) {
    try {
        cloud = CloudReader::read(path);
        return true;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "plan_passes: %s\n", e.what());
        return false;
    }
}

int usage() {
    std::fprintf(stderr,
                 "usage: plan_passes CLOUD FLOOR_Z CEIL_Z [--top] [--flat]\n"
                 "       plan_passes CLOUD --levels|--panels [--ref CLOUD]\n");
    return 2;
}

int storeys(int argc, char** argv) {
    const std::string mode = argv[2];
    const char* refPath = nullptr;
    if (argc == 5 && std::string(argv[3]) == "--ref") refPath = argv[4];
    else if (argc != 3) return usage();
    PointCloud cloud, ref;
    if (!readCloud(argv[1], cloud) || (refPath && !readCloud(refPath, ref))) return 1;
    const PointCloud* reference = refPath ? &ref : nullptr;
    if (mode == "--panels") {
        std::fputs((Plan2D::surfacePanelsJson(cloud, reference) + "\n").c_str(), stdout);
        return 0;
    }
    std::string levels = "{\"storeys\":[";
    const auto found = Plan2D::planLevels(cloud, reference);
    for (size_t i = 0; i < found.size(); ++i)
        levels += (i ? ",[" : "[") + formatFixed(found[i].floor, 3) + "," + formatFixed(found[i].ceil, 3) + "]";
    std::fputs((levels + "]}\n").c_str(), stdout);
    const auto plans = Plan2D::buildAll(cloud, reference);
    if (plans.empty()) {
        std::fprintf(stderr, "plan_passes: no plan for this cloud\n");
        return 3;
    }
    std::fputs((Plan2D::levelsJson(plans) + "\n").c_str(), stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && (std::string(argv[2]) == "--levels" || std::string(argv[2]) == "--panels"))
        return storeys(argc, argv);
    bool top = false, flat = false, bad = argc < 4;
    for (int i = 4; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--top" && !top) top = true;
        else if (a == "--flat" && !flat) flat = true;
        else bad = true;
    }
    if (bad) return usage();
    const auto floorZ = parseDouble(argv[2]), ceilZ = parseDouble(argv[3]);
    if (!floorZ || !ceilZ) {
        std::fprintf(stderr, "plan_passes: heights must be numbers\n");
        return 2;
    }
    PointCloud cloud;
    if (!readCloud(argv[1], cloud)) return 1;
    const auto plan = Plan2D::build(cloud, float(*floorZ), float(*ceilZ), top, flat);
    if (!plan) {
        std::fprintf(stderr, "plan_passes: no plan for this storey\n");
        return 3;
    }
    std::fputs((Plan2D::json(*plan) + "\n").c_str(), stdout);
    return 0;
}
