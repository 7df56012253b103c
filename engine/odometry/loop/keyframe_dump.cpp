/*
 * Converts the input of a loop closure to and from a flat byte format, with file access as a thin
 * layer on top. Encoding checks that all counts and indices fit before it writes a byte. Decoding
 * reads the fields in exactly the order they were written and checks each count against the bytes
 * left, so a short input ends in an empty result. A change to the layout has to be made in the
 * writer, the reader and the record sizes together.
 */
#include "engine/odometry/loop/keyframe_dump.h"

#include <cstring>
#include <limits>

#include "engine/core/common/atomic_file.h"
#include "engine/core/common/binio.h"
#include "engine/core/common/mapped_file.h"

namespace talvex {

namespace {

constexpr uint32_t kVersion = 1;
// A time of 8 bytes and a transform of 12 doubles, 104 bytes in all.
constexpr uint64_t kPoseRecord = 8 + 96;
// Smallest keyframe record: index, time, pose, two empty counts.
constexpr uint64_t kMinKeyframeRecord = 4 + 8 + 96 + 4 + 4;

// The order of the twelve values must mirror getPose; a row-wise write would read back as the
// transposed rotation.
void putPose(ByteWriter& w, const SE3& T) {
    for (int j = 0; j < 3; ++j) {
        const Vec3& c = T.R.col(j);
        w.f64(c.x);
        w.f64(c.y);
        w.f64(c.z);
    }
    w.f64(T.t.x);
    w.f64(T.t.y);
    w.f64(T.t.z);
}

SE3 getPose(ByteReader& r) {
    SE3 T;
    for (int j = 0; j < 3; ++j) {
        Vec3& c = T.R.col(j);
        c.x = r.f64();
        c.y = r.f64();
        c.z = r.f64();
    }
    T.t.x = r.f64();
    T.t.y = r.f64();
    T.t.z = r.f64();
    return T;
}

bool fitsU32(size_t n) { return uint64_t(n) <= std::numeric_limits<uint32_t>::max(); }

// A count read from the file, refused when its records cannot fit in what is left.
uint32_t countOf(ByteReader& r, uint64_t recordSize) {
    const uint32_t n = r.u32();
    // Dividing avoids any overflow from n * recordSize. With 1000 bytes left and records of 104,
    // at most 9 are accepted.
    if (uint64_t(n) > r.remaining() / recordSize) throw TruncatedInput();
    return n;
}

}  // namespace

std::optional<std::vector<uint8_t>> encodeKeyframeDump(const std::vector<Keyframe>& keyframes,
                                                       const std::vector<SE3>& poses,
                                                       const std::vector<double>& poseTimes) {
    // Poses and times share one stored count, so each pose needs a time; surplus times are not
    // written.
    if (!fitsU32(poses.size()) || !fitsU32(keyframes.size()) || poseTimes.size() < poses.size())
        return std::nullopt;
    // The 16 bytes are magic, version, pose count and keyframe count, 4 each, although the last is
    // written after the poses.
    uint64_t size = 16 + kPoseRecord * poses.size();
    for (const Keyframe& kf : keyframes) {
        if (!fitsU32(kf.points.size()) || !fitsU32(kf.descriptor.size()) ||
            kf.poseIndex < std::numeric_limits<int32_t>::min() || kf.poseIndex > std::numeric_limits<int32_t>::max())
            return std::nullopt;
        // A keyframe with 2 points and 10 descriptor values takes 116 + 48 + 80 = 244 bytes.
        size += kMinKeyframeRecord + 24 * uint64_t(kf.points.size()) + 8 * uint64_t(kf.descriptor.size());
    }
    ByteWriter w;
    w.reserve(size_t(size));
    w.text("PGKF");
    w.u32(kVersion);
    w.u32(uint32_t(poses.size()));
    for (size_t q = 0; q < poses.size(); ++q) {
        w.f64(poseTimes[q]);
        putPose(w, poses[q]);
    }
    w.u32(uint32_t(keyframes.size()));
    for (const Keyframe& kf : keyframes) {
        // The range check above makes this narrowing lossless.
        w.i32(int32_t(kf.poseIndex));
        w.f64(kf.time);
        putPose(w, kf.odomPose);
        w.u32(uint32_t(kf.points.size()));
        for (const Vec3& p : kf.points) {
            w.f64(p.x);
            w.f64(p.y);
            w.f64(p.z);
        }
        w.u32(uint32_t(kf.descriptor.size()));
        for (double d : kf.descriptor) w.f64(d);
    }
    return std::move(w.buffer());
}

void dumpKeyframes(const std::string& path, const std::vector<Keyframe>& keyframes, const std::vector<SE3>& poses,
                   const std::vector<double>& poseTimes) {
    try {
        // When the input does not fit the format, nothing is written and the caller is not told.
        if (auto bytes = encodeKeyframeDump(keyframes, poses, poseTimes))
            writeFileAtomically(path, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    } catch (...) {
        // A dump is a developer's aid: it never fails the loop closure.
    }
}

std::optional<KeyframeDump> decodeKeyframeDump(std::span<const uint8_t> bytes) {
    // The size test comes first so that memcmp never reads beyond a short input.
    if (bytes.size() <= 8 || std::memcmp(bytes.data(), "PGKF", 4) != 0) return std::nullopt;
    try {
        ByteReader r(bytes);
        r.skip(8);  // magic, version
        KeyframeDump d;
        // The count is bounded by the input's length before the reserves, so a corrupt count
        // cannot ask for a huge allocation.
        const uint32_t n = countOf(r, kPoseRecord);
        d.poses.reserve(n);
        d.poseTimes.reserve(n);
        for (uint32_t q = 0; q < n; ++q) {
            d.poseTimes.push_back(r.f64());
            d.poses.push_back(getPose(r));
        }
        // The bound assumes empty lists, the smallest possible record, so the point and descriptor
        // counts inside each keyframe need their own checks.
        const uint32_t k = countOf(r, kMinKeyframeRecord);
        d.keyframes.reserve(k);
        for (uint32_t i = 0; i < k; ++i) {
            Keyframe kf;
            kf.poseIndex = r.i32();
            kf.time = r.f64();
            kf.odomPose = getPose(r);
            const uint32_t p = countOf(r, 24);
            kf.points.resize(p);
            for (Vec3& v : kf.points) {
                v.x = r.f64();
                v.y = r.f64();
                v.z = r.f64();
            }
            const uint32_t nd = countOf(r, 8);
            kf.descriptor.resize(nd);
            for (double& v : kf.descriptor) v = r.f64();
            d.keyframes.push_back(std::move(kf));
        }
        return d;
    } catch (const TruncatedInput&) {
        return std::nullopt;
    }
}

std::optional<KeyframeDump> loadKeyframes(const std::string& path) {
    MappedFile file;
    if (!file.open(path)) return std::nullopt;
    // Decoding copies the values into the dump's own vectors, so the result does not depend on the
    // mapping, which ends with this function.
    return decodeKeyframeDump(file.bytes());
}

}  // namespace talvex
