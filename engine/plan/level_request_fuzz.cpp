// Any level request text: refused or read, never a crash; a zone read holds
// three vertices or more, and the cloud asked for holds only points inside
// the height band and outside every zone (its bounding box, then the
// crossing rule).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/plan/plan_entries.h"

namespace {

const talvex::PointCloud& grid() {
    static const talvex::PointCloud c = [] {
        talvex::PointCloud g;
        for (int i = 0; i < 1000; ++i)
            g.x.push_back(float(i % 10) - 5), g.y.push_back(float(i / 10 % 10) - 5), g.z.push_back(float(i / 100) * 0.4f - 1);
        g.x.push_back(NAN), g.y.push_back(0), g.z.push_back(1);
        return g;
    }();
    return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto request = talvex::Plan2D::parseLevelRequest(text.c_str());
    if (!request) return 0;
    for (const auto& zone : request->erase)
        if (zone.size() < 3) std::abort();
    const talvex::PointCloud slice = talvex::Plan2D::requestCloud(grid(), *request);
    if (slice.count() > grid().count() || slice.y.size() != slice.x.size() || slice.z.size() != slice.x.size()) std::abort();
    for (size_t i = 0; i < slice.x.size(); ++i) {
        if (!(slice.z[i] >= request->floor - 0.1f && slice.z[i] <= request->ceil + 0.1f) || !std::isfinite(slice.x[i]))
            std::abort();
        for (const auto& zone : request->erase) {
            double x0 = zone[0][0], x1 = x0, y0 = zone[0][1], y1 = y0;
            for (const auto& [x, y] : zone) x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
            const double x = slice.x[i], y = slice.y[i];
            if (x >= x0 && x <= x1 && y >= y0 && y <= y1 && talvex::Plan2D::insideZone(zone, x, y)) std::abort();
        }
    }
    return 0;
}
