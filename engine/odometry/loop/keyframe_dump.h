#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/core/geometry/rigid.h"
#include "engine/odometry/loop/keyframe.h"

namespace talvex {

// The input of one loop closure, as saved in a keyframe dump ("PGKF" files:
// little-endian, packed; header magic, version 1, pose count; per pose its
// time and rigid transform; keyframe count; per keyframe its pose index (i32),
// time, odometry pose, points and descriptor, each list behind a u32 count).
// A rigid transform is 12 doubles: the rotation column by column, then the
// translation.
struct KeyframeDump {
    std::vector<Keyframe> keyframes;
    std::vector<SE3> poses;
    std::vector<double> poseTimes;
};

// The file's bytes; nothing when the input does not fit the format (a count
// beyond 32 bits unsigned, a pose index beyond 32 bits signed, fewer times
// than poses).
std::optional<std::vector<uint8_t>> encodeKeyframeDump(const std::vector<Keyframe>& keyframes,
                                                       const std::vector<SE3>& poses,
                                                       const std::vector<double>& poseTimes);

// Writes the dump atomically; any failure is silent and leaves no file.
void dumpKeyframes(const std::string& path, const std::vector<Keyframe>& keyframes, const std::vector<SE3>& poses,
                   const std::vector<double>& poseTimes);

// Reads a dump; nothing for a file of 8 bytes or fewer, a wrong magic, or a
// file that ends before its counts say (every count is checked against the
// bytes left before anything is read or reserved). The version is not checked
// and bytes after the last keyframe are ignored.
std::optional<KeyframeDump> decodeKeyframeDump(std::span<const uint8_t> bytes);
std::optional<KeyframeDump> loadKeyframes(const std::string& path);

}  // namespace talvex
