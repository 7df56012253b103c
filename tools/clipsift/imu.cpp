/*
 * Turns the raw IMU groups of an Input into one list of samples in fixed units. For each sample
 * entry, the tags beside a group's data give its scale, unit and axis order; every vector is
 * divided by the scale, multiplied by the unit factor, reordered by orient and stored by position.
 * Missing or oddly typed scale, unit and axis tags fall back to values that change nothing, while
 * a bad axis letter throws.
 */
#include "tools/clipsift/imu.h"

#include <numbers>
#include <stdexcept>

namespace clipsift {

namespace {

double scaleOf(const GroupMap& group) {
    auto it = group.find(TagId::scale());
    if (it == group.end()) return 1.0;
    const TagValue& v = it->second.value;
    if (const auto* i = std::get_if<int16_t>(&v)) return double(*i);
    if (const auto* f = std::get_if<float>(&v)) return double(*f);
    if (const auto* d = std::get_if<double>(&v)) return *d;
    return 1.0;
}

// Units are matched by exact text. One g becomes 9.80665 and one rad/s about 57.2958 degrees per
// second; other units, such as "deg/s", pass unchanged.
double unitFactorOf(const GroupMap& group) {
    auto it = group.find(TagId::unit());
    if (it == group.end()) return 1.0;
    const auto* unit = std::get_if<std::string>(&it->second.value);
    if (!unit) return 1.0;
    if (*unit == "g") return 9.80665;
    if (*unit == "rad/s") return 180.0 / std::numbers::pi;
    return 1.0;
}

// Only the length is checked here: "XY" falls back to "XYZ", while "XYW" is returned and can make
// orient throw.
std::string orientationOf(const GroupMap& group) {
    auto it = group.find(TagId::orientation());
    if (it != group.end())
        if (const auto* s = std::get_if<std::string>(&it->second.value); s && s->size() == 3) return *s;
    return "XYZ";
}

}  // namespace

Vector3 orient(const Vector3& v, std::string_view orientation) {
    // A text of another length leaves the vector as it is and does not throw, which also holds for
    // an override passed to normalized_imu.
    if (orientation.size() != 3) return v;
    Vector3 out{};
    for (size_t i = 0; i < 3; ++i) {
        const char c = orientation[i];
        switch (c) {
        case 'X': out[i] = v[0]; break;
        case 'Y': out[i] = v[1]; break;
        case 'Z': out[i] = v[2]; break;
        case 'x': out[i] = -v[0]; break;
        case 'y': out[i] = -v[1]; break;
        case 'z': out[i] = -v[2]; break;
        default: throw std::invalid_argument(std::string("Invalid orientation ") + c);
        }
    }
    return out;
}

std::vector<NormalizedImuSample> normalized_imu(const Input& input, const std::optional<std::string>& orientation) {
    std::vector<NormalizedImuSample> out;
    out.reserve(10000);
    if (!input.samples()) return out;
    // Position in the output where the current entry starts. All groups of an entry count from it,
    // so the third gyroscope and third accelerometer readings share one sample.
    size_t base = 0;
    for (const SampleInfo& info : *input.samples()) {
        if (!info.tag_map || info.tag_map->empty()) continue;
        for (const auto& [groupId, group] : *info.tag_map) {
            std::optional<Vector3> NormalizedImuSample::*slot = nullptr;
            switch (groupId) {
            case GroupId::Gyroscope: slot = &NormalizedImuSample::gyro; break;
            case GroupId::Accelerometer: slot = &NormalizedImuSample::accl; break;
            case GroupId::Magnetometer: slot = &NormalizedImuSample::magn; break;
            // Inside the switch this continues the group loop, so other groups add no samples.
            default: continue;
            }
            const double scale = scaleOf(group);
            const double factor = unitFactorOf(group);
            std::string axes = input.normalize_imu_orientation(orientationOf(group));
            // The override is applied after the reader's own adjustment, so it is used exactly as
            // given.
            if (orientation) axes = *orientation;

            auto data = group.find(TagId::data());
            if (data == group.end()) continue;
            const auto* list = std::get_if<std::vector<TimeVector3>>(&data->second.value);
            if (!list) continue;
            for (size_t j = 0; j < list->size(); ++j) {
                const TimeVector3& e = (*list)[j];
                const size_t target = base + j;
                // The first group to reach a position creates it and sets its time; later groups
                // only fill their own slot. The order in which the map yields its groups therefore
                // decides whose clock is kept.
                if (target >= out.size()) {
                    out.resize(target + 1);
                    out[target].timestamp_ms = e.t * 1000.0;
                }
                const Vector3 value{e.x / scale * factor, e.y / scale * factor, e.z / scale * factor};
                out[target].*slot = orient(value, axes);
            }
        }
        // Moves on only after all groups are merged, by the longest list: three gyroscope and two
        // accelerometer readings advance it by 3.
        base = out.size();
    }
    return out;
}

}  // namespace clipsift
