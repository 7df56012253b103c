#pragma once
// Settings of the odometry back-end: the record handed to the mapper, the few
// kept by the program itself, and the table of livo.conf keys that fills them.
#include <cstdint>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

namespace trelk {

// Verbosity of the optional diagnostic lines; the `verbose` key sets it.
extern int32_t g_verbose;

// One field per livo.conf key, named after it; the defaults are the validated
// settings used when the file is absent or silent.
struct LioParams {
    bool imu_en = true;
    int32_t imu_int_frame = 50;
    double acc_cov = 1.0;
    double gyr_cov = 1.0;
    double b_acc_cov = 0.0001;
    double b_gyr_cov = 0.0001;
    bool gravity_est_en = true;
    bool ba_bg_est_en = true;
    bool exposure_estimate_en = true;
    double inv_expo_cov = 0.1;
    double blind = 0.1;             // metres
    double filter_size_surf = 0.5;  // metres
    int32_t point_filter_num = 1;
    double imu_time_offset = 0.0;    // seconds
    double lidar_time_offset = 0.0;  // seconds
    bool gravity_align_en = false;
    std::vector<double> extrinsic_T{0, 0, 0};                    // LiDAR to IMU, metres
    std::vector<double> extrinsic_R{1, 0, 0, 0, 1, 0, 0, 0, 1};  // row by row
    double voxel_size = 0.5;
    int32_t max_layer = 2;
    int32_t max_iterations = 5;
    std::vector<int32_t> layer_init_num{5, 5, 5, 5, 5};
    int32_t max_points_num = 50;
    double min_eigen_value = 0.0025;
    double beam_err = 0.15;  // degrees
    double dept_err = 0.02;  // metres
    double sigma_num = 3.0;
    double sliding_thresh = 8.0;
    bool map_sliding_en = false;
    int32_t half_map_size = 100;
};

// Everything livo.conf can set: the mapper's record and what stays with the
// program's main routine.
struct TrelkSettings {
    LioParams lio;
    double diverge_vel = 5.0;                 // m/s
    double first_lidar_arrival_delay = -1.0;  // seconds; < 0: not used
    int32_t progress_every = 200;
    int32_t verbose = 0;  // the program starts it from TRELK_VERBOSE
};

enum class SettingType { Bool, Int, Double, Doubles, Ints };

using SettingRef = std::variant<std::monostate, bool*, int32_t*, double*,
                                std::vector<double>*, std::vector<int32_t>*>;

struct SettingKey {
    std::string_view name;
    SettingType type;
    int listSize;  // entries a Doubles key must have, 0 when free
    // The field the key fills; monostate for lidar_type, which is only checked.
    SettingRef (*field)(TrelkSettings&);
};

// Every livo.conf key, in the documented order.
std::span<const SettingKey> settingKeys();
// nullptr when the key is not one of them (keys are case-sensitive).
const SettingKey* findSettingKey(std::string_view name);

}  // namespace trelk
