/*
 * Computes the bounds of point clouds and finds the cloud files of a project folder. For bounds,
 * each axis is cut into ranges that finiteRange scans, with SSE2 where available, and the partial
 * results are merged in order so the answer does not depend on the split. DoduzProject lists a
 * folder once in its constructor, classifies files by name and sorts them by priority, which is
 * what bestSource relies on. Unreadable folders and unusable project parameters give empty results
 * instead of errors.
 */
#include "engine/core/geometry/point_cloud.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <nlohmann/json.hpp>

#include "engine/core/common/parallel.h"

namespace talvex {

namespace {

// The first element of v[b, e) equal to `value`, which one is there.
float firstEqual(const float* v, int64_t b, float value) {
    while (!(v[b] == value)) ++b;
    // Returns the stored element, not `value`: -0.0f compares equal to 0, and its sign must
    // survive. The loop has no end check, so a caller must know that a match exists.
    return v[b];
}

// The least and greatest finite values of v[b, e), the first of equal ones
// kept; false when none is finite. Four lanes keep their own extremes; equal
// values differ only in a zero's sign, so a zero extreme is taken from its
// first appearance.
bool finiteRange(const float* v, int64_t b, int64_t e, float& lo, float& hi) {
    float l = INFINITY, h = -INFINITY;
    int64_t i = b;
#if defined(__SSE2__)
    const __m128 inf = _mm_set1_ps(INFINITY), ninf = _mm_set1_ps(-INFINITY);
    // Clearing the sign bit gives the absolute value, so one compare with infinity rejects both
    // infinities, and NaN as well because it fails every ordered compare.
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    __m128 l4 = inf, h4 = ninf;
    for (; i + 4 <= e; i += 4) {
        const __m128 c = _mm_loadu_ps(v + i);
        const __m128 finite = _mm_cmplt_ps(_mm_and_ps(c, magnitude), inf);
        // Rejected lanes become zero bits here, then are filled with +inf for the minimum and -inf
        // for the maximum, so they cannot win either one.
        const __m128 kept = _mm_and_ps(finite, c);
        // min and max return their second operand unless the first is beyond it.
        l4 = _mm_min_ps(_mm_or_ps(kept, _mm_andnot_ps(finite, inf)), l4);
        h4 = _mm_max_ps(_mm_or_ps(kept, _mm_andnot_ps(finite, ninf)), h4);
    }
    alignas(16) float ls[4], hs[4];
    _mm_store_ps(ls, l4);
    _mm_store_ps(hs, h4);
    for (int k = 0; k < 4; ++k) {
        if (ls[k] < l) l = ls[k];
        if (hs[k] > h) h = hs[k];
    }
#endif
    // Handles the up to three values left after the blocks of four, or the whole range when SSE2
    // is not available.
    for (; i < e; ++i) {
        const float c = v[i];
        if (!std::isfinite(c)) continue;
        if (c < l) l = c;
        if (c > h) h = c;
    }
    // A single finite value would have lowered l below infinity, so this test alone shows that
    // none was found.
    if (l == INFINITY) return false;
    lo = l == 0 ? firstEqual(v, b, 0) : l;
    hi = h == 0 ? firstEqual(v, b, 0) : h;
    return true;
}

}  // namespace

std::optional<Bounds> PointCloud::bounds() const {
    if (x.empty()) return std::nullopt;
    // Non-finite coordinates never touch a bound, even on the first point.
    // Large clouds are scanned in ranges side by side, merged in their order
    // so that the same value is kept as by one pass.
    constexpr int64_t kPerChunk = 1 << 20;
    Bounds b{};
    const std::vector<float>* axes[3] = {&x, &y, &z};
    for (int a = 0; a < 3; ++a) {
        const float* v = axes[a]->data();
        const int64_t n = int64_t(axes[a]->size());
        // One range per full 2^20 values, at least one and at most filterChunkCount(): 5 * 2^20
        // points ask for 5 ranges, 1000 points for 1. That limit must be at least 1, as std::clamp
        // requires.
        const int chunks = int(std::clamp<int64_t>(n / kPerChunk, 1, filterChunkCount()));
        struct Range {
            bool any = false;
            float lo = 0, hi = 0;
        };
        // Each callback writes only the slot of its own chunk index, so the ranges need no lock.
        std::vector<Range> ranges(static_cast<size_t>(chunks));
        parallelChunks(n, chunks, [&](int c, int64_t from, int64_t to) {
            Range& r = ranges[size_t(c)];
            r.any = finiteRange(v, from, to, r.lo, r.hi);
        });
        bool seeded = false;
        for (const Range& r : ranges) {
            if (!r.any) continue;
            // The strict compare keeps the earlier of equal values, so a -0 from an earlier range
            // is not replaced by a later +0.
            if (!seeded || r.lo < b.min[a]) b.min[a] = r.lo;
            if (!seeded || r.hi > b.max[a]) b.max[a] = r.hi;
            seeded = true;
        }
        // One axis without a finite value leaves the whole cloud without bounds, even when the
        // other axes have some.
        if (!seeded) return std::nullopt;
    }
    return b;
}

// Returns a copy with room for n points in total, not n more. A negative n counts as 0, and
// reserve never shrinks or drops points. Colour, normals and time get no extra room.
PointCloud PointCloud::reserveCapacity(int64_t n) const {
    PointCloud c = *this;
    const size_t k = size_t(std::max<int64_t>(n, 0));
    c.x.reserve(k);
    c.y.reserve(k);
    c.z.reserve(k);
    c.intensity.reserve(k);
    return c;
}

void PointCloud::copyFrameFrom(const PointCloud& o) {
    timeBase = o.timeBase;
    geoOffsetX = o.geoOffsetX;
    geoOffsetY = o.geoOffsetY;
    geoOffsetZ = o.geoOffsetZ;
    epsg = o.epsg;
}

namespace {

std::string randomUuid() {
    std::random_device rd;
    std::uniform_int_distribution<int> d(0, 255);
    uint8_t b[16];
    for (auto& v : b) v = uint8_t(d(rd));
    // Marks a version 4 UUID: the high half of byte 6 becomes 4 and the top two bits of byte 8
    // become 10, so 0xAB turns into 0x4B and 0xFF into 0xBF.
    b[6] = uint8_t((b[6] & 0x0F) | 0x40);
    b[8] = uint8_t((b[8] & 0x3F) | 0x80);
    static const char* hex = "0123456789ABCDEF";
    std::string s;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
        s.push_back(hex[b[i] >> 4]);
        s.push_back(hex[b[i] & 15]);
    }
    return s;
}

std::string lower(std::string s) {
    // std::tolower is undefined for negative values, which a plain char can hold for non-ASCII
    // bytes; hence the cast.
    for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

// Each construction draws a new id, even for the same path, while copies of a source keep theirs.
PointCloudSource::PointCloudSource(Kind k, std::string path) : id(randomUuid()), kind(k), url(std::move(path)) {}

std::string PointCloudSource::displayText(Kind k) {
    switch (k) {
    case Kind::filteredAmap: return "AMAP filtré";
    case Kind::rawAmap: return "AMAP brut";
    case Kind::lidarBag: return "ROS Bag (brut)";
    }
    return "";
}

int PointCloudSource::priority() const {
    switch (kind) {
    case Kind::filteredAmap: return 3;
    case Kind::rawAmap: return 2;
    case Kind::lidarBag: return 1;
    }
    return 0;
}

std::string PointCloudSource::displayName() const { return std::filesystem::path(url).filename().string(); }

DoduzProject::DoduzProject(std::string f) : folder(std::move(f)) {
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    // The error_code overload reports a missing or unreadable folder here without throwing, and
    // the project then simply has no sources.
    if (ec) return;
    for (const auto& e : it) {
        // Lower case is used for matching only; the stored path keeps its spelling.
        const std::string name = lower(e.path().filename().string());
        auto endsWith = [&](const std::string& suf) {
            return name.size() >= suf.size() && name.compare(name.size() - suf.size(), suf.size(), suf) == 0;
        };
        if (endsWith(".amap")) {
            sources.emplace_back(name.find("filter") != std::string::npos ? PointCloudSource::Kind::filteredAmap
                                                                          : PointCloudSource::Kind::rawAmap,
                                 e.path().string());
        } else if (endsWith(".bag") && name.find("lidar") != std::string::npos) {
            sources.emplace_back(PointCloudSource::Kind::lidarBag, e.path().string());
        }
    }
    // Highest priority first. The stable sort leaves sources of equal priority in the order the
    // directory listing gave them, which the standard does not specify.
    std::stable_sort(sources.begin(), sources.end(),
                     [](const PointCloudSource& a, const PointCloudSource& b) { return a.priority() > b.priority(); });
}

std::optional<PointCloudSource> DoduzProject::bestSource() const {
    if (sources.empty()) return std::nullopt;
    return sources.front();
}

bool DoduzProject::isAmapFile(const std::string& path) {
    return lower(std::filesystem::path(path).extension().string()) == ".amap";
}

std::optional<bool> projectIsOutdoor(const std::string& folder) {
    std::ifstream in(std::filesystem::path(folder) / "project_parameters.json", std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    // With exceptions switched off, malformed JSON comes back as a discarded value, tested next.
    auto j = nlohmann::json::parse(ss.str(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    auto it = j.find("is_outdoor");
    // A value such as "yes" or 1 is not converted. Callers must keep nullopt, for unknown, apart
    // from false.
    if (it == j.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

}  // namespace talvex
