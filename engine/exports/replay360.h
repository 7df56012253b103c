#pragma once
// The replay folder of an extracted scan: a reduced map whose points carry the
// time at which the walker reached them, the walked trajectory, and, with the
// scan's 360 video, a preview stream and the clock and mount that tie it to
// the trajectory. The replay video exporter reads it.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/geometry/point_cloud.h"
#include "engine/core/geometry/rigid.h"

namespace talvex::Replay360 {

// One trajectory sample: seconds on the trajectory file's clock, position in
// the cloud's frame.
struct Pose {
    double t = 0;
    std::array<float, 3> p{0, 0, 0};
};

// A camera mount: name, rotation vector (camera to LiDAR body) and the
// camera's position in the body frame, metres.
struct Mount {
    std::string nom;
    Vec3 ra;
    Vec3 ta;
};

// Why a preparation stopped; empty on success.
inline constexpr const char* kNoExtraction = "no_extraction";
inline constexpr const char* kNoFfmpeg = "no_ffmpeg";
inline constexpr const char* kNoSync = "no_sync";
inline constexpr const char* kNoMount = "no_mount";
inline constexpr const char* kFfmpeg = "ffmpeg";
inline constexpr const char* kWrite = "write";  // a file of the folder could not be written

struct Result {
    int64_t points = 0;  // map points written
    std::string code;
    double duration = 0;  // seconds walked, on success
};

// Poses of a TUM text: "#" lines, empty lines and lines with fewer than 8
// numbers skipped; fields split at spaces only. Empty when unreadable.
std::vector<Pose> loadTrajectory(const std::string& path);

// True when the cloud has real colours: some sampled point whose red differs
// from its green or blue (at most about 1000 points looked at).
bool colored(const PointCloud& cloud);

// The library mount (`library`/*.json) whose fingerprint rotation lies
// closest to the measured camera-from-scanner rotation, when under 10°.
std::optional<Mount> recognizedMount(const Mat3& R, const std::string& library);
// The same in the user's library ($XDG_DATA_HOME/Quarlis/montages_360).
std::optional<Mount> recognizedMount(const Mat3& R);

// One point of the map: its time and its index in the cloud.
struct MapRecord {
    double t = 0;
    int64_t i = 0;
};

// carte_xyz.bin, carte_t.bin and, with rgb, carte_rgb.bin (else removed) in
// the records' order; false when one of them could not be written.
bool writeMapFiles(const std::string& outDir, const PointCloud& cloud, const std::vector<MapRecord>& records,
                   bool rgb);

struct Tools {
    std::optional<std::string> ffmpeg;  // none: ffmpeg is missing
    std::string mountLibrary;           // empty: no library
    double ffmpegTimeout = 7200;        // seconds
};

// Writes the replay folder of the scan folder's newest extraction into outDir.
Result prepare(const std::string& folder, const std::string& outDir, const Tools& tools);
// With ffmpeg from the outside-tool lookup and the user's mount library.
Result prepare(const std::string& folder, const std::string& outDir);

// The C entry's result: the count, or -1 (no_extraction), -3 (no_sync),
// -4 (no_mount), -5 (any other code).
int64_t resultCode(const Result& r);

}  // namespace talvex::Replay360
