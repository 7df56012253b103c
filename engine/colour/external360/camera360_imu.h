#pragma once
// The 360 camera's gyroscope, from its video's trailer or from the extraction
// tool's imu.csv, and the mount fingerprint built on it.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/colour/external360/gyro_sync.h"
#include "engine/odometry/bag/sensor_types.h"

namespace talvex::External360 {

// Ends every video trailer.
inline constexpr std::string_view didoMagic = "8db42d694ccc418790edff439fe026bf";

// The scan's 360 video: in "360", then "video360", then the folder itself, the
// first entry by name whose extension is "dido" in any case.
std::optional<std::string> findDido(const std::string& folder);

// The camera's angular rates from the video's trailer (full scale 2000 per
// 32768 counts, times in ms from the trailer's time base); none for a file
// without a readable trailer or with 1000 samples or fewer.
std::optional<std::vector<GyroSample>> loadImuFromDidoTrailer(const std::string& video);

// The first four columns of the extraction tool's imu.csv (ms and three
// rates); none when unreadable or with 100 good lines or fewer.
std::optional<std::vector<GyroSample>> loadImuCsv(const std::string& file);

// The scan IMU as a gyro stream: ms and rad/s.
std::vector<GyroSample> scanGyro(std::span<const ImuSample> imu);

// Clock offset (seconds) and axis rotation of the camera against the scanner.
struct Empreinte {
    double corr = 0;
    double offset = 0;
    Mat3 R;
};

// The fingerprint of the video beside a scan against the scan's IMU, from the
// trailer alone (no stitching, no extraction tool).
std::optional<Empreinte> empreinte(const std::string& projectFolder, std::span<const ImuSample> imu);

}  // namespace talvex::External360
