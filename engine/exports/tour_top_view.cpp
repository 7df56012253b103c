// The tour's top view: a top-down colour raster of the cloud, the highest
// point of each cell giving its colour, with its placement in world metres.
#include <algorithm>
#include <cmath>

#include "engine/core/common/atomic_file.h"
#include "engine/core/common/huge_pages.h"
#include "engine/core/common/log.h"
#include "engine/core/common/numfmt.h"
#include "engine/exports/png_writer.h"
#include "engine/exports/station_tour.h"

namespace talvex::StationTour {
namespace {

// The element of index Int(q n) of the sorted values (a partial sort finds it).
float centile(std::vector<float> v, double q) {
    int64_t i = int64_t(q * double(v.size()));
    i = std::clamp<int64_t>(i, 0, int64_t(v.size()) - 1);
    std::nth_element(v.begin(), v.begin() + i, v.end());
    return v[size_t(i)];
}

}  // namespace

void planDeDessus(const PointCloud& cloud, const std::string& dir, double resVoulue, double marge,
                  int64_t maxPixels) {
    const int64_t n = cloud.count();
    if (n <= 1000) return;
    if (int64_t(cloud.red.size()) != n || cloud.green.size() != cloud.red.size() ||
        cloud.blue.size() != cloud.red.size()) {
        elog("visite : plan de dessus impossible — nuage sans couleurs (" + formatInt((long long)cloud.red.size()) +
             "/" + formatInt((long long)n) + ")");
        return;
    }
    if (!(resVoulue > 0) || !(maxPixels > 0)) return;

    // Framing on a sample; points that are not finite never frame nor paint.
    const int64_t s = n < 200000 ? 1 : n / 200000;
    std::vector<float> xs, ys;
    xs.reserve(size_t(n / s + 1));
    ys.reserve(size_t(n / s + 1));
    for (int64_t i = 0; i < n; i += s) {
        const float x = cloud.x[size_t(i)], y = cloud.y[size_t(i)];
        if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(cloud.z[size_t(i)])) continue;
        xs.push_back(x);
        ys.push_back(y);
    }
    if (xs.empty()) return;
    const double x0 = double(centile(xs, 0.005)) - marge, x1 = double(centile(xs, 0.995)) + marge;
    const double y0 = double(centile(ys, 0.005)) - marge, y1 = double(centile(ys, 0.995)) + marge;
    if (!(x0 < x1 && y0 < y1)) return;

    // Sizes in doubles before the budget: a wide frame at a fine pixel passes
    // any integer type before it is brought down.
    double res = resVoulue;
    double wd = std::ceil((x1 - x0) / res), hd = std::ceil((y1 - y0) / res);
    if (wd * hd > double(maxPixels)) {
        res = res * std::sqrt(wd * hd / double(maxPixels));
        wd = std::ceil((x1 - x0) / res);
        hd = std::ceil((y1 - y0) / res);
    }
    if (wd < 9 || hd < 9) return;
    if (wd > 2147483647.0 || hd > 2147483647.0 || wd * hd > 4.0 * double(maxPixels) + 1e6) return;
    const int64_t w = int64_t(wd), h = int64_t(hd);

    // Megabytes touched at once: huge pages spare most of the page faults.
    std::vector<uint8_t> rgb;
    std::vector<float> top;
    reserveLarge(rgb, size_t(w * h * 3));
    reserveLarge(top, size_t(w * h));
    rgb.assign(size_t(w * h * 3), 0);
    top.assign(size_t(w * h), -1e9f);
    const double hres = double(h) * res + y0;
    for (int64_t i = 0; i < n; ++i) {
        const float z = cloud.z[size_t(i)];
        const double cx = (double(cloud.x[size_t(i)]) - x0) / res;
        const double ry = (hres - double(cloud.y[size_t(i)])) / res;
        // Converted towards zero: (-1, 0) is column 0 too. NaN fails both tests.
        if (!(cx > -1.0 && cx < double(w)) || !(ry > -1.0 && ry < double(h)) || !std::isfinite(z)) continue;
        const int64_t p = int64_t(ry) * w + int64_t(cx);
        if (z > top[size_t(p)]) {
            top[size_t(p)] = z;
            rgb[size_t(3 * p)] = cloud.red[size_t(i)];
            rgb[size_t(3 * p + 1)] = cloud.green[size_t(i)];
            rgb[size_t(3 * p + 2)] = cloud.blue[size_t(i)];
        }
    }

    if (!PngWriter::write(rgb, w, h, dir + "/minimap.png")) {
        elog("visite : plan de dessus non écrit");
        return;
    }
    writeFileAtomically(dir + "/minimap.json", "{\"x0\":" + formatFixed(x0, 3) + ",\"y0\":" + formatFixed(y0, 3) +
                                                   ",\"res\":" + formatFixed(res, 4) + ",\"w\":" + formatInt(w) +
                                                   ",\"h\":" + formatInt(h) + "}");
    const int64_t painted = std::count_if(top.begin(), top.end(), [](float v) { return v > -1e8f; });
    elog("visite : plan de dessus " + formatInt(w) + "×" + formatInt(h) + " px à " + formatFixed(res * 100, 0) +
         " cm/px (" + formatFixed(x1 - x0, 0) + " × " + formatFixed(y1 - y0, 0) + " m, " +
         formatFixed(100.0 * double(painted) / double(w * h), 0) + " % rempli)");
}

}  // namespace talvex::StationTour
