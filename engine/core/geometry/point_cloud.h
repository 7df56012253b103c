#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace talvex {

struct RGB8 {
    uint8_t r = 0, g = 0, b = 0;
    // The colour writers put on a cloud without colour when one is asked for.
    static constexpr RGB8 doduzDefault() { return {0, 166, 252}; }
    bool operator==(const RGB8&) const = default;
};

struct Bounds {
    float min[3];
    float max[3];
};

// The engine's one cloud: parallel arrays, one entry per point. Invariants:
// x, y, z share the point count; intensity, time are empty or that long; red,
// green, blue are all empty or all that long; normals empty or 3x that long.
struct PointCloud {
    std::vector<float> x, y, z;
    std::vector<uint8_t> intensity;
    std::vector<uint8_t> red, green, blue;
    std::vector<float> normals;  // interleaved x, y, z per point
    std::vector<float> time;     // seconds relative to timeBase
    double timeBase = 0;
    // A coordinate in the cloud's reference frame is the stored one plus this.
    double geoOffsetX = 0, geoOffsetY = 0, geoOffsetZ = 0;
    int32_t epsg = 0;

    PointCloud() = default;
    PointCloud(std::vector<float> x_, std::vector<float> y_, std::vector<float> z_,
               std::vector<uint8_t> intensity_ = {}, std::vector<uint8_t> red_ = {},
               std::vector<uint8_t> green_ = {}, std::vector<uint8_t> blue_ = {})
        : x(std::move(x_)), y(std::move(y_)), z(std::move(z_)), intensity(std::move(intensity_)),
          red(std::move(red_)), green(std::move(green_)), blue(std::move(blue_)) {}

    int64_t count() const { return int64_t(x.size()); }
    bool isEmpty() const { return x.empty(); }
    bool hasColor() const { return !red.empty(); }
    bool hasIntensity() const { return !intensity.empty(); }
    bool hasTime() const { return time.size() == x.size(); }
    bool hasNormals() const { return normals.size() == 3 * x.size(); }
    // Absent for an empty cloud; NaN coordinates never move a bound.
    std::optional<Bounds> bounds() const;
    PointCloud reserveCapacity(int64_t n) const;
    // Copies the per-cloud values (time base, offsets, EPSG) from another cloud.
    void copyFrameFrom(const PointCloud& other);
};

// Small model of a scan folder's cloud sources.
struct PointCloudSource {
    enum class Kind { filteredAmap, rawAmap, lidarBag };
    std::string id;  // random UUID
    Kind kind;
    std::string url;
    PointCloudSource(Kind k, std::string path);
    static std::string displayText(Kind k);
    int priority() const;
    std::string displayName() const;
};

struct DoduzProject {
    std::string folder;
    std::vector<PointCloudSource> sources;
    explicit DoduzProject(std::string folder);
    std::optional<PointCloudSource> bestSource() const;
    static bool isAmapFile(const std::string& path);
};

// "is_outdoor" of project_parameters.json in the folder, when it is a boolean.
std::optional<bool> projectIsOutdoor(const std::string& folder);

}  // namespace talvex
