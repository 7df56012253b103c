// The floor plans of an open cloud as JSON texts, and the plan self-test.
#include "engine/plan/plan_entries.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/core/common/cstring.h"
#include "engine/core/common/long_job.h"
#include "engine/core/geometry/cloud_store.h"
#include "engine/plan/plan_level.h"
#include "engine/plan/storeys.h"
#include "talvex.h"

namespace talvex::Plan2D {

// Works in two stages: floor and ceil decide whether there is a request at all, while problems in
// the optional members fall back to defaults. The two false arguments make the parser return a
// discarded value instead of throwing and refuse comments.
std::optional<LevelRequest> parseLevelRequest(const char* text) {
    if (!text) return std::nullopt;
    const auto doc = nlohmann::json::parse(text, text + std::strlen(text), nullptr, false, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    const auto floor = doc.find("floor"), ceil = doc.find("ceil");
    // Integers and fractions both count as numbers; strings, booleans and null do not.
    if (floor == doc.end() || ceil == doc.end() || !floor->is_number() || !ceil->is_number()) return std::nullopt;
    LevelRequest r;
    // The nearest floats: a double first, then one rounding.
    r.floor = float(floor->get<double>());
    r.ceil = float(ceil->get<double>());
    // Any other type, such as 0 or "no", leaves the default of true.
    if (const auto top = doc.find("top"); top != doc.end() && top->is_boolean()) r.top = top->get<bool>();
    const auto erase = doc.find("erase");
    if (erase == doc.end() || !erase->is_array()) return r;
    // Checks every zone before storing one, so a single bad entry drops the good zones ahead of it
    // too, rather than applying half a list.
    for (const auto& zone : *erase) {
        if (!zone.is_array()) return r;
        for (const auto& v : zone)
            if (!v.is_number()) return r;
    }
    for (const auto& zone : *erase) {
        std::vector<std::array<double, 2>> poly;
        // Takes the numbers in pairs: [0,0,4,0,4,4,7] gives three vertices, and the 7 has no
        // partner.
        for (size_t k = 0; k + 1 < zone.size(); k += 2) poly.push_back({zone[k].get<double>(), zone[k + 1].get<double>()});
        if (poly.size() >= 3) r.erase.push_back(std::move(poly));
    }
    return r;
}

// Counts edges crossed by a ray from the point towards +x, flipping the answer at each. In the
// square (0,0) (4,0) (4,4) (0,4) the point (1,1) crosses only the edge at x = 4, so it is inside.
// An empty zone returns false, since the loop body does not run.
bool insideZone(const std::vector<std::array<double, 2>>& zone, double x, double y) {
    bool in = false;
    for (size_t i = 0, j = zone.size() - 1; i < zone.size(); j = i++) {
        const auto [xi, yi] = zone[i];
        const auto [xj, yj] = zone[j];
        // The first test is true only if the edge's ends differ in y, so the division that follows
        // cannot be by zero. Treating an end at exactly y as below counts a vertex shared by two
        // rising edges once.
        if ((yi > y) != (yj > y) && x < (y - yi) * (xj - xi) / (yj - yi) + xi) in = !in;
    }
    return in;
}

PointCloud requestCloud(const PointCloud& cloud, const LevelRequest& request) {
    struct Box {
        double x0, y0, x1, y1;
    };
    std::vector<Box> boxes;
    for (const auto& zone : request.erase) {
        // Reads the first vertex unconditionally, so zones must not be empty; parseLevelRequest
        // keeps none below three vertices.
        Box b{zone[0][0], zone[0][1], zone[0][0], zone[0][1]};
        for (const auto& [x, y] : zone) b.x0 = std::min(b.x0, x), b.y0 = std::min(b.y0, y), b.x1 = std::max(b.x1, x), b.y1 = std::max(b.y1, y);
        boxes.push_back(b);
    }
    const float lo = request.floor - 0.1f, hi = request.ceil + 0.1f;
    // The shortest coordinate array sets the count, so uneven arrays are not read past their end.
    const size_t n = std::min({cloud.x.size(), cloud.y.size(), cloud.z.size()});
    PointCloud out;
    for (size_t i = 0; i < n; ++i) {
        const float x = cloud.x[i], y = cloud.y[i], z = cloud.z[i];
        // Written as a negated range so that a NaN height, which fails both comparisons, is
        // skipped.
        if (!(z >= lo && z <= hi) || !std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) continue;
        bool erased = false;
        // The box test comes first and spares most distant points the walk over the zone's edges;
        // boxes[k] belongs to request.erase[k].
        for (size_t k = 0; k < boxes.size() && !erased; ++k)
            erased = x >= boxes[k].x0 && x <= boxes[k].x1 && y >= boxes[k].y0 && y <= boxes[k].y1 &&
                     insideZone(request.erase[k], x, y);
        if (erased) continue;
        out.x.push_back(x), out.y.push_back(y), out.z.push_back(z);
    }
    return out;
}

PointCloud selfTestRoom() {
    PointCloud c;
    auto put = [&](float x, float y, float z) { c.x.push_back(x), c.y.push_back(y), c.z.push_back(z); };
    // A face's columns, every 3 cm; `door` leaves out the doorway 2.0 < x < 2.9.
    auto face = [&](float px, float py, float qx, float qy, bool door) {
        // 5 m / 0.03 truncates to 166 intervals, so 167 columns spaced slightly over 3 cm, with
        // one on each end.
        const int n = int(std::hypot(qx - px, qy - py) / 0.03f);
        for (int i = 0; i <= n; ++i) {
            const float t = float(i) / float(n), x = px + t * (qx - px), y = py + t * (qy - py);
            if (door && x > 2.0f && x < 2.9f) continue;
            for (float z = 0.02f; z < 2.5f; z += 0.03f) put(x, y, z);
        }
    };
    // Inner faces of the four walls, then the outer faces 0.3 m further out. Both south faces
    // leave the same doorway, so the gap goes through the whole wall.
    face(0, 0, 5, 0, true), face(5, 0, 5, 4, false), face(5, 4, 0, 4, false), face(0, 4, 0, 0, false);
    face(-0.3f, -0.3f, 5.3f, -0.3f, true), face(5.3f, -0.3f, 5.3f, 4.3f, false);
    face(5.3f, 4.3f, -0.3f, 4.3f, false), face(-0.3f, 4.3f, -0.3f, -0.3f, false);
    // Floor and ceiling share one 6 cm grid. Positions come from integer indices, so rounding does
    // not build up along a row.
    for (int i = 0; 0.06 * i <= 5.0 + 1e-9; ++i)
        for (int j = 0; 0.06 * j <= 4.0 + 1e-9; ++j) put(float(0.06 * i), float(0.06 * j), 0), put(float(0.06 * i), float(0.06 * j), 2.5f);
    // The landing runs from x = 1.8 to 3.06, wider than the doorway, and stops short of y = 0,
    // where the room's own floor begins.
    for (int i = 0; 1.8 + 0.06 * i <= 3.1 + 1e-9; ++i)
        for (int j = 0; -1.0 + 0.06 * j < -1e-9; ++j) put(float(1.8 + 0.06 * i), float(-1.0 + 0.06 * j), 0);
    return c;
}

// Condenses a plan into numbers that selfTestPasses can judge and a caller can print. A missing
// thickness counts as 0, outside the accepted range, and a plan without rooms reports an area of
// 0.
std::array<double, 6> selfTestFigures(const Result& plan) {
    auto good = [](double t) { return t >= 0.22 && t <= 0.38; };
    const size_t walls = plan.walls.size();
    auto thick = [&](size_t i) { return i < plan.wallThick.size() ? double(plan.wallThick[i]) : 0.0; };
    // Starting at -1 lets even a zero-length wall become the longest; on equal lengths the earlier
    // wall stays.
    double wellThick = 0, longest = -1, longestThick = 0;
    for (size_t i = 0; i < walls; ++i) {
        wellThick += good(thick(i));
        const auto& [a, b] = plan.walls[i];
        const double len = std::hypot(double(b.x) - a.x, double(b.y) - a.y);
        if (len > longest) longest = len, longestThick = thick(i);
    }
    return {double(walls), wellThick, double(plan.rooms.size()), plan.rooms.empty() ? 0.0 : double(plan.rooms[0].areaM2),
            longestThick, double(plan.doors.size() + plan.openings.size())};
}

// The room measures 5 x 4 = 20 m2 and its walls 0.3 m, so the limits bracket those values. The
// area limits are exclusive, the thickness limits inclusive. The sixth figure is reported but not
// judged.
bool selfTestPasses(const std::array<double, 6>& f) {
    return f[0] >= 4 && f[0] <= 8 && f[1] >= 4 && f[2] == 1 && f[3] > 18.0 && f[3] < 22.5 && f[4] >= 0.22 &&
           f[4] <= 0.38;
}

}  // namespace talvex::Plan2D

using namespace talvex;

namespace {

// The full-length form: the whole length whatever was copied, the buffer
// written only when there is room for a NUL. A text the result cannot
// express is no plan.
int32_t fullText(const std::string& text, char* buf, int32_t cap) {
    if (text.size() > size_t(INT32_MAX)) return -2;
    if (buf && cap > 0) writeCString(text, buf, cap);
    return int32_t(text.size());
}

// An unknown or absent reference is no reference.
CloudRef reference(int64_t refHandle) { return refHandle >= 1 ? CloudStore::get(refHandle) : nullptr; }

}  // namespace

extern "C" {

// Returns the text's full length, -1 for an unknown handle, or -2 when there is no plan. The
// catch-all matters because an exception must not leave a C interface. Both references stay in
// scope until the text is written, so the raw pointer from ref.get() holds during the build.
int32_t doduz_plan2d_ref(int64_t h, int64_t refHandle, char* buf, int32_t cap) {
    try {
        const CloudRef cloud = CloudStore::get(h);
        if (!cloud) return -1;
        const LongJobGuard awake;
        const CloudRef ref = reference(refHandle);
        const auto plans = Plan2D::buildAll(*cloud, ref.get());
        if (plans.empty()) return -2;
        return fullText(Plan2D::levelsJson(plans), buf, cap);
    } catch (...) {
        return -2;  // out of memory
    }
}

// Reference 0 is below the first valid handle, so it means none.
int32_t doduz_plan2d(int64_t h, char* buf, int32_t cap) { return doduz_plan2d_ref(h, 0, buf, cap); }

// The handle is checked before the request: an unknown handle with a malformed request gives -1,
// not -3.
int32_t doduz_plan2d_level(int64_t h, const char* requestJson, char* buf, int32_t cap) {
    try {
        const CloudRef cloud = CloudStore::get(h);
        if (!cloud) return -1;
        const auto request = Plan2D::parseLevelRequest(requestJson);
        if (!request) return -3;
        const LongJobGuard awake;
        const auto plan = Plan2D::build(Plan2D::requestCloud(*cloud, *request), request->floor, request->ceil,
                                        request->top, false);
        if (!plan) return -2;
        return fullText(Plan2D::json(*plan), buf, cap);
    } catch (...) {
        return -2;
    }
}

// Unlike the plan entries, an empty result is no failure here; the text with an empty list is
// returned.
int32_t doduz_surface_panels(int64_t h, int64_t refHandle, char* buf, int32_t cap) {
    try {
        const CloudRef cloud = CloudStore::get(h);
        if (!cloud) return -1;
        const LongJobGuard awake;
        const CloudRef ref = reference(refHandle);
        return fullText(Plan2D::surfacePanelsJson(*cloud, ref.get()), buf, cap);
    } catch (...) {
        return -2;
    }
}

// Needs room for six doubles. They are written before the verdict, so a failing plan still shows
// its figures; with no plan at all, out stays untouched and the result is 0.
int32_t doduz_plan2d_selftest(double* out) {
    if (!out) return 0;
    try {
        const PointCloud room = Plan2D::selfTestRoom();
        const auto bounds = room.bounds();
        // Also guards the dereference of bounds on the next line.
        if (room.count() <= 1000 || !bounds) return 0;
        const auto level = Plan2D::detectLevels(room.z, bounds->min[2], bounds->max[2]);
        const auto plan = Plan2D::build(room, level.floor, level.ceil, true, false);
        if (!plan) return 0;
        const auto figures = Plan2D::selfTestFigures(*plan);
        std::copy(figures.begin(), figures.end(), out);
        return Plan2D::selfTestPasses(figures) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

}  // extern "C"
