/*
 * Colours a station's points from its ring of photos and brightens the result when the photos are
 * dark. applyColor goes through each camera and head angle, decoding one photo ahead; for each
 * photo projectPoints records where the points fall and fills a coarse depth raster, then
 * takeColours drops hidden points and keeps the colour seen nearest the principal point.
 * ColourPasses carries the best distances and flags from photo to photo, while its lists and
 * raster are renewed each time. The exposure test runs last, since it needs the final colours.
 */
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <filesystem>
#include <future>
#include <numbers>

#include "engine/colour/image_colorizer.h"
#include "engine/core/common/log.h"
#include "engine/core/common/mapped_file.h"
#include "engine/core/common/numfmt.h"
#include "engine/core/common/parallel.h"
#include "engine/georef/fixed_station.h"

namespace talvex::FixedStationImport {

namespace fs = std::filesystem;

namespace {

constexpr double kNearest = 0.2;       // metres in front of the camera
// Cells wider than a pixel let scattered points of a near surface hide what lies between them.
constexpr int64_t kCell = 8;           // depth raster cell, pixels
constexpr double kHiddenScale = 1.15;  // occlusion tolerance: 15 % plus 0.3 m
constexpr double kHiddenMargin = 0.3;

}  // namespace

std::string photoPath(const std::string& stationDir, const std::string& camera, int angleDeg) {
    // For "top" at 60 degrees: camera_top/camera_top_600_2000.jpg.
    const std::string folder = "camera_" + camera;
    return (fs::path(stationDir) / folder / (folder + "_" + formatInt(angleDeg * 10) + "_2000.jpg")).string();
}

uint8_t stretched(double c, const Exposure& e) {
    // A gain of 1 bypasses the gamma as well.
    if (e.gain == 1) return uint8_t(std::clamp(c, 0.0, 255.0));
    // With gain 5 and gamma 0.45, c = 20 gives 20 * 5 / 255 = 0.392, raised to 0.656, stored as
    // 167.
    const double v = 255 * std::pow(std::min(1.0, c * e.gain / 255), e.gamma);
    // NaN (a negative base under a fractional power) counts as black.
    return v >= 255 ? uint8_t(255) : (v > 0 ? uint8_t(v) : uint8_t(0));
}

Exposure exposure(const Station& station) {
    const size_t n = station.points.size();
    // Thins large clouds to 200,000 samples or somewhat more: 1,000,000 points give step 5,
    // 500,000 give step 2 and 250,000 samples.
    const size_t step = n >= 200'000 ? n / 200'000 : 1;
    std::vector<uint8_t> values;
    for (size_t i = 0; i < n && i < station.colored.size(); i += step) {
        if (!station.colored[i] || 3 * i + 2 >= station.rgb.size()) continue;
        values.push_back(std::max({station.rgb[3 * i], station.rgb[3 * i + 1], station.rgb[3 * i + 2]}));
    }
    // Too few coloured samples to judge by: leave the colours unchanged.
    if (values.size() < 100) return {};
    std::sort(values.begin(), values.end());
    const size_t count = values.size();
    const double median = values[count / 2];
    // The 99.5 % level keeps a few bright spots from holding the gain down: of 1,001 sorted values
    // it takes index 995 and ignores the five above.
    const double high = values[std::min(count - 1, size_t(std::floor(double(count) * 0.995)))];
    if (median >= 50) return {};
    // The floor of 8 limits the gain to about 31.9 and avoids a division by zero on black photos.
    const double gain = 255 / std::max(8.0, high);
    elog("stations fixes : photos de nuit (médiane " + formatFixed(median, 0) + ") — niveaux étirés ×" +
         formatFixed(gain, 1) + ", gamma 0,45");
    return {gain, 0.45};
}

namespace {

// The points a photo sees (index, u, v, distance).
struct Seen {
    int64_t j;
    float u, v, d;
};

// One photo to use. cam points into the calibration's camera list, which must stay unchanged
// meanwhile.
struct Position {
    const Camera* cam;
    int angleDeg;
};

// What the photos' passes share: the best distance to a principal point so
// far and the colour flags per point, the points the current photo sees (one
// list per chunk of the point loop, in point order) and its depth raster.
struct ColourPasses {
    Station& station;
    // Flags as bytes while the passes run on several threads (a bit vector
    // cannot be written from two of them).
    std::vector<uint8_t> colored;
    // Squared pixel distance; FLT_MAX means that no photo has coloured the point yet.
    std::vector<float> best;
    std::vector<std::vector<Seen>> seen;
    // Nearest distance per cell, row by row; FLT_MAX where no point fell.
    std::vector<float> depth;
    int chunks;
};

// First pass: where each point falls and how far it is.
void projectPoints(ColourPasses& cp, const SE3& camFromHead, const CameraCalibration& lens, int angleDeg,
                   int64_t cols) {
    const int64_t n = int64_t(cp.station.points.size());
    const double a = angleDeg * std::numbers::pi / 180;
    const double ca = std::cos(a), sa = std::sin(a);
    for (auto& list : cp.seen) list.clear();
    parallelChunks(n, cp.chunks, [&](int chunk, int64_t begin, int64_t end) {
        std::vector<Seen>& list = cp.seen[size_t(chunk)];
        for (int64_t j = begin; j < end; ++j) {
            const Vec3& p = cp.station.points[size_t(j)];
            // Turns the point by -a about y, undoing the head's rotation at the time of the photo.
            // At 60 degrees (1, 0, 0) becomes (0.5, 0, 0.866).
            const Vec3 back{ca * p.x - sa * p.z, p.y, sa * p.x + ca * p.z};
            const Vec3 c = camFromHead.apply(back);
            if (c.z <= kNearest) continue;
            const auto uv = lens.projectF(c);
            if (!uv) continue;
            // The distance is measured from the camera centre, not along z; the raster and the
            // occlusion test both use it.
            list.push_back({j, float(uv->first), float(uv->second), float(norm(c))});
        }
    });
    // Done on one thread because points from different chunks can share a cell. With u = 100.7 and
    // v = 35 the cell is column 12, row 4. The raster must be complete before takeColours reads
    // it.
    for (const auto& list : cp.seen)
        for (const Seen& e : list) {
            float& cell = cp.depth[size_t((int64_t(e.v) / kCell) * cols + int64_t(e.u) / kCell)];
            cell = std::min(cell, e.d);
        }
}

// Second pass: visible points take the photo's colour where this photo sees
// them nearer its principal point than any before.
void takeColours(ColourPasses& cp, const ImageColorizer::Decoded& photo, const CameraCalibration& lens, int64_t cols) {
    const int64_t n = int64_t(cp.station.points.size());
    const int64_t W = photo.w, H = photo.h;
    const float cx = float(lens.cx), cy = float(lens.cy);
    // Uses the chunk count of the first pass, so each list is visited once. A point is in one list
    // only, so the writes to best, rgb and colored need no lock.
    parallelChunks(n, cp.chunks, [&](int chunk, int64_t, int64_t) {
        for (const Seen& e : cp.seen[size_t(chunk)]) {
            const float nearest = cp.depth[size_t((int64_t(e.v) / kCell) * cols + int64_t(e.u) / kCell)];
            // With the nearest point of the cell at 10 m the limit is 11.8 m: a point at 11.5 m is
            // kept, one at 12 m is hidden.
            if (double(e.d) > kHiddenScale * double(nearest) + kHiddenMargin) continue;
            const float dv = e.v - cy, du = e.u - cx;
            const float s = dv * dv + du * du;
            const size_t j = size_t(e.j);
            // On a tie the earlier photo keeps the point.
            if (cp.best[j] <= s) continue;
            const auto rgb = photo.sampleBilinear(e.u, e.v, W, H);
            if (!rgb) continue;
            // Set only after a successful sample; otherwise a failed one would shut out later
            // photos that see the point.
            cp.best[j] = s;
            for (int k = 0; k < 3; ++k)
                cp.station.rgb[3 * j + size_t(k)] = uint8_t(std::clamp((*rgb)[size_t(k)], 0.0, 255.0));
            cp.colored[j] = 1;
        }
    });
}

void colourFromPhoto(ColourPasses& cp, const Camera& cam, int angleDeg, ImageColorizer::Decoded& photo) {
    const SE3 camFromHead = cam.camFromHead();
    photo.upright = true;
    const int64_t W = photo.w, H = photo.h;
    // A copy, because the size of the decoded photo replaces the calibrated one for this photo
    // only.
    CameraCalibration lens = cam.calib;
    lens.width = W;
    lens.height = H;
    // The extra column and row hold the remainder when the size is not a multiple of 8, and a
    // coordinate equal to W or H.
    const int64_t cols = W / kCell + 1, rows = H / kCell + 1;
    cp.depth.assign(size_t(cols * rows), FLT_MAX);
    projectPoints(cp, camFromHead, lens, angleDeg, cols);
    takeColours(cp, photo, lens, cols);
}

// Must run once per colouring: a second pass would stretch values that are already stretched.
void stretchColours(Station& station, const std::vector<uint8_t>& colored, const Exposure& e) {
    parallelFor(int64_t(station.points.size()), [&](int64_t begin, int64_t end) {
        for (int64_t j = begin; j < end; ++j) {
            if (!colored[size_t(j)]) continue;
            for (int k = 0; k < 3; ++k) {
                uint8_t& c = station.rgb[size_t(3 * j + k)];
                c = stretched(c, e);
            }
        }
    });
}

}  // namespace

Exposure applyColor(Station& station, const std::string& stationDir, const Calibration& calib,
                    const ProgressFn& progress) {
    const int64_t n = int64_t(station.points.size());
    if (n == 0 || calib.cameras.empty()) return {};
    // Existing colours and flags survive the resize, so a point that no photo reaches keeps what
    // it had.
    station.rgb.resize(size_t(3 * n), 0);
    station.colored.resize(size_t(n), false);

    const int chunks = filterChunkCount();
    ColourPasses cp{station, std::vector<uint8_t>(static_cast<size_t>(n), 0), std::vector<float>(size_t(n), FLT_MAX),
                    std::vector<std::vector<Seen>>(static_cast<size_t>(chunks)), {}, chunks};
    for (int64_t j = 0; j < n; ++j) cp.colored[size_t(j)] = station.colored[size_t(j)] ? 1 : 0;

    std::vector<Position> positions;
    // By reference, since the address of cam is stored.
    for (const Camera& cam : calib.cameras)
        for (const int a : kPhotoAngles) positions.push_back({&cam, a});
    // Each photo is decoded while the one before it is used.
    const auto load = [&](size_t i) {
        // i is copied because the loop moves on while the task runs; the rest is captured by
        // reference. The future is declared after positions and load, so it is destroyed first and
        // waits for the task that still uses them.
        return std::async(std::launch::async, [&, i]() -> std::shared_ptr<ImageColorizer::Decoded> {
            std::string bytes;
            if (!readWholeFile(photoPath(stationDir, positions[i].cam->name, positions[i].angleDeg), bytes))
                return nullptr;
            return ImageColorizer::decode(
                std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
        });
    };
    // Position 0 exists because an empty camera list returned early.
    std::future<std::shared_ptr<ImageColorizer::Decoded>> next = load(0);
    for (size_t i = 0; i < positions.size(); ++i) {
        const std::shared_ptr<ImageColorizer::Decoded> photo = next.get();
        if (i + 1 < positions.size()) next = load(i + 1);
        // A photo that gave null is passed over, and progress still advances.
        if (photo) colourFromPhoto(cp, *positions[i].cam, positions[i].angleDeg, *photo);
        if (progress) progress(0.4 + 0.5 * double(i + 1) / double(positions.size()));
    }
    // Back to the bit vector on one thread, before exposure() reads these flags.
    for (int64_t j = 0; j < n; ++j) station.colored[size_t(j)] = cp.colored[size_t(j)] != 0;

    const Exposure e = exposure(station);
    if (e.gain != 1) stretchColours(station, cp.colored, e);
    return e;
}

}  // namespace talvex::FixedStationImport
