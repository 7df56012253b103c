// Runs the floor-plan passes on one storey of a cloud file and prints, as JSON,
// what they built: the wall segments in the plan frame and its angle.
//   plan_passes CLOUD FLOOR_Z CEIL_Z
#include <cmath>
#include <cstdio>
#include <string>

#include "engine/core/common/numfmt.h"
#include "engine/core/io/cloud_files.h"
#include "engine/plan/ransac_segments.h"
#include "engine/plan/wall_map.h"

using namespace talvex;
using namespace talvex::Plan2D;

namespace {

std::string result(const char* stage, size_t cells, const std::vector<Seg>& segs, float angle) {
    std::string s = "{\"stage\":\"" + std::string(stage) + "\",\"cells\":" + formatInt((long long)cells) +
                    ",\"angle\":" + formatFixed(angle, 3) + ",\"segments\":[";
    for (size_t i = 0; i < segs.size(); ++i) {
        if (i) s += ',';
        s += segJson({segs[i].a, segs[i].b});
    }
    return s + "]}\n";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: plan_passes CLOUD FLOOR_Z CEIL_Z\n");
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
    // The builder's order: enough points, wall cells, segments, angle, then
    // everything turned into the plan frame.
    if (cloud.count() <= 1000) return std::fputs(result("points", 0, {}, 0).c_str(), stdout), 0;
    const WallCells cells = wallMapFlags(cloud, float(*floorZ), float(*ceilZ));
    if (cells.pts.size() < 201) return std::fputs(result("cells", cells.pts.size(), {}, 0).c_str(), stdout), 0;
    std::vector<Seg> segs = ransacSegments(cells.pts, cells.full);
    if (segs.empty()) return std::fputs(result("segments", cells.pts.size(), {}, 0).c_str(), stdout), 0;
    const float theta = dominantAngle(segs);
    const float c = std::cos(theta), s = std::sin(theta);
    auto turn = [&](Vec2 p) { return Vec2{p.x * c + p.y * s, -p.x * s + p.y * c}; };
    for (Seg& g : segs) g = {turn(g.a), turn(g.b), 0};
    std::fputs(result("done", cells.pts.size(), segs, theta).c_str(), stdout);
    return 0;
}
