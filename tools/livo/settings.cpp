/*
 * Holds the table that ties a configuration key to its type, its list length and the field it
 * fills. An entry carries a captureless lambda that returns a typed pointer into whatever
 * TrelkSettings it is given, so one constant table serves any number of records. A caller looks a
 * name up or walks the whole table, then reads or writes through the returned variant.
 */
#include "tools/livo/settings.h"

#include <array>

namespace trelk {

int32_t g_verbose = 0;

namespace {

using T = SettingType;

// The key text is the field name itself, so renaming a field in LioParams also renames the key
// that users write.
#define LIO_KEY(name, type, size) \
    SettingKey{#name, type, size, [](TrelkSettings& s) -> SettingRef { return &s.lio.name; }}
#define MAIN_KEY(name, type) \
    SettingKey{#name, type, 0, [](TrelkSettings& s) -> SettingRef { return &s.name; }}

// The order is part of the contract: the settings test compares the table index by index.
// lidar_type is written out by hand because it has no field to point to.
const std::array kKeys{
    LIO_KEY(imu_en, T::Bool, 0),
    LIO_KEY(imu_int_frame, T::Int, 0),
    LIO_KEY(acc_cov, T::Double, 0),
    LIO_KEY(gyr_cov, T::Double, 0),
    LIO_KEY(b_acc_cov, T::Double, 0),
    LIO_KEY(b_gyr_cov, T::Double, 0),
    LIO_KEY(gravity_est_en, T::Bool, 0),
    LIO_KEY(ba_bg_est_en, T::Bool, 0),
    LIO_KEY(exposure_estimate_en, T::Bool, 0),
    LIO_KEY(inv_expo_cov, T::Double, 0),
    LIO_KEY(blind, T::Double, 0),
    LIO_KEY(filter_size_surf, T::Double, 0),
    LIO_KEY(point_filter_num, T::Int, 0),
    SettingKey{"lidar_type", T::Int, 0, [](TrelkSettings&) -> SettingRef { return {}; }},
    LIO_KEY(imu_time_offset, T::Double, 0),
    LIO_KEY(lidar_time_offset, T::Double, 0),
    LIO_KEY(gravity_align_en, T::Bool, 0),
    LIO_KEY(extrinsic_T, T::Doubles, 3),
    LIO_KEY(extrinsic_R, T::Doubles, 9),
    LIO_KEY(voxel_size, T::Double, 0),
    LIO_KEY(max_layer, T::Int, 0),
    LIO_KEY(max_iterations, T::Int, 0),
    LIO_KEY(layer_init_num, T::Ints, 0),
    LIO_KEY(max_points_num, T::Int, 0),
    LIO_KEY(min_eigen_value, T::Double, 0),
    LIO_KEY(beam_err, T::Double, 0),
    LIO_KEY(dept_err, T::Double, 0),
    LIO_KEY(sigma_num, T::Double, 0),
    LIO_KEY(map_sliding_en, T::Bool, 0),
    LIO_KEY(half_map_size, T::Int, 0),
    LIO_KEY(sliding_thresh, T::Double, 0),
    MAIN_KEY(diverge_vel, T::Double),
    MAIN_KEY(first_lidar_arrival_delay, T::Double),
    MAIN_KEY(progress_every, T::Int),
    MAIN_KEY(verbose, T::Int),
};

#undef LIO_KEY
#undef MAIN_KEY

}  // namespace

std::span<const SettingKey> settingKeys() { return kKeys; }

// A linear search; the pointer returned leads into the constant table and stays valid while the
// program runs.
const SettingKey* findSettingKey(std::string_view name) {
    for (const SettingKey& k : kKeys)
        if (k.name == name) return &k;
    return nullptr;
}

}  // namespace trelk
