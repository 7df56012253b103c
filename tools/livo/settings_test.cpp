/*
 * Holds the key table against a second list written by hand, so that a changed name, type, default
 * or position has to be changed in both places. The test walks the two lists by index, looks the
 * key up again by name, and reads the default through the key's own field accessor on a fresh
 * TrelkSettings. It also collects the field addresses to show that no two keys share one.
 */
#include "tools/livo/settings.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace trelk {
namespace {

using T = SettingType;
using Value = std::variant<bool, int32_t, double, std::vector<double>, std::vector<int32_t>>;

// The alternative held by `value` has to match `type`, since std::get throws on any other. For
// lidar_type the value is not read.
struct Case {
    const char* key;
    SettingType type;
    Value value;  // the default
};

// Every livo.conf key with its type and default, in the documented order.
const Case kCases[] = {
    {"imu_en", T::Bool, true},
    {"imu_int_frame", T::Int, 50},
    {"acc_cov", T::Double, 1.0},
    {"gyr_cov", T::Double, 1.0},
    {"b_acc_cov", T::Double, 0.0001},
    {"b_gyr_cov", T::Double, 0.0001},
    {"gravity_est_en", T::Bool, true},
    {"ba_bg_est_en", T::Bool, true},
    {"exposure_estimate_en", T::Bool, true},
    {"inv_expo_cov", T::Double, 0.1},
    {"blind", T::Double, 0.1},
    {"filter_size_surf", T::Double, 0.5},
    {"point_filter_num", T::Int, 1},
    {"lidar_type", T::Int, 2},
    {"imu_time_offset", T::Double, 0.0},
    {"lidar_time_offset", T::Double, 0.0},
    {"gravity_align_en", T::Bool, false},
    {"extrinsic_T", T::Doubles, std::vector<double>{0, 0, 0}},
    {"extrinsic_R", T::Doubles, std::vector<double>{1, 0, 0, 0, 1, 0, 0, 0, 1}},
    {"voxel_size", T::Double, 0.5},
    {"max_layer", T::Int, 2},
    {"max_iterations", T::Int, 5},
    {"layer_init_num", T::Ints, std::vector<int32_t>{5, 5, 5, 5, 5}},
    {"max_points_num", T::Int, 50},
    {"min_eigen_value", T::Double, 0.0025},
    {"beam_err", T::Double, 0.15},
    {"dept_err", T::Double, 0.02},
    {"sigma_num", T::Double, 3.0},
    {"map_sliding_en", T::Bool, false},
    {"half_map_size", T::Int, 100},
    {"sliding_thresh", T::Double, 8.0},
    {"diverge_vel", T::Double, 5.0},
    {"first_lidar_arrival_delay", T::Double, -1.0},
    {"progress_every", T::Int, 200},
    {"verbose", T::Int, 0},
};

TEST(Settings, EveryKeyWithItsTypeAndDefault) {
    // Fatal on a mismatch, because the loop uses one index for both lists and would run past the
    // end of a shorter table.
    ASSERT_EQ(settingKeys().size(), std::size(kCases));
    TrelkSettings s;
    // Addresses inside `s`, gathered over the whole loop.
    std::set<const void*> fields;
    for (std::size_t i = 0; i < std::size(kCases); ++i) {
        const Case& c = kCases[i];
        SCOPED_TRACE(c.key);
        EXPECT_EQ(settingKeys()[i].name, c.key);
        const SettingKey* key = findSettingKey(c.key);
        // Fatal, since the pointer is dereferenced right below.
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(key->type, c.type);
        const SettingRef ref = key->field(s);
        // The conversion to std::string makes this compare text; two const char* would compare
        // addresses.
        if (std::string(c.key) == "lidar_type") {
            // Only checked against 2 by the reader, never stored.
            EXPECT_TRUE(std::holds_alternative<std::monostate>(ref));
            continue;
        }
        // std::get on the pointer also checks the table against itself: an entry whose declared
        // type differs from the type of its field throws here.
        switch (c.type) {
            case T::Bool: EXPECT_EQ(*std::get<bool*>(ref), std::get<bool>(c.value)); break;
            case T::Int: EXPECT_EQ(*std::get<int32_t*>(ref), std::get<int32_t>(c.value)); break;
            case T::Double: EXPECT_EQ(*std::get<double*>(ref), std::get<double>(c.value)); break;
            case T::Doubles:
                EXPECT_EQ(*std::get<std::vector<double>*>(ref), std::get<std::vector<double>>(c.value));
                break;
            case T::Ints:
                EXPECT_EQ(*std::get<std::vector<int32_t>*>(ref),
                          std::get<std::vector<int32_t>>(c.value));
                break;
        }
        // Each key fills a field of its own.
        const void* address = std::visit([](auto p) -> const void* {
            // The monostate alternative is not a pointer and could not be returned, so the visitor
            // needs a second branch to compile. It is not reached: lidar_type has already left
            // through the continue.
            if constexpr (std::is_pointer_v<decltype(p)>) return p;
            else return nullptr;
        }, ref);
        // insert reports false when the address is already in the set, as it would be if two
        // entries pointed to the same field.
        EXPECT_TRUE(fields.insert(address).second);
    }
    // Differs from voxel_size in the case of one letter.
    EXPECT_EQ(findSettingKey("Voxel_size"), nullptr);
    EXPECT_EQ(findSettingKey("blind")->listSize, 0);
    EXPECT_EQ(findSettingKey("extrinsic_T")->listSize, 3);
    EXPECT_EQ(findSettingKey("extrinsic_R")->listSize, 9);
    EXPECT_EQ(g_verbose, 0);
}

}  // namespace
}  // namespace trelk
