/*
 * Turns a device map into a point cloud and offers that to C callers. The decode over bytes does
 * the work: it checks the header, then walks the chunks, appending each one's points, until the
 * next chunk head does not fit or lacks its marker. The overload taking a path maps the file and
 * passes its bytes on, and the C export stores the cloud and returns its handle. Failures travel
 * as exceptions up to the C export, which turns them into -1.
 */
#include "engine/core/io/amap_decoder.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "engine/core/common/binio.h"
#include "engine/core/common/cstring.h"
#include "engine/core/common/numfmt.h"
#include "engine/core/common/progress.h"
#include "engine/core/geometry/cloud_store.h"
#include "talvex.h"

namespace talvex {

namespace {

constexpr uint64_t kHeaderBytes = 1028;
// Marker at 0, translation at 12, quaternion at 36 and point count at 68, so the points start at
// 72.
constexpr uint64_t kChunkHead = 72;
constexpr uint64_t kPointBytes = 13;

// Fields sit at unaligned addresses, such as 13-byte points, so they are copied out; reading
// through a cast pointer would be undefined. Bytes are taken in the host's order.
template <typename T>
T load(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The four bytes as text when they are ASCII, else empty.
std::string magicText(const uint8_t* p) {
    for (int i = 0; i < 4; ++i)
        if (p[i] > 0x7F) return {};
    return std::string(reinterpret_cast<const char*>(p), 4);
}

}  // namespace

AmapError AmapError::truncated(uint64_t offset) {
    return AmapError(Kind::truncated, {}, offset,
                     "Fichier .amap tronqué ou corrompu à l'offset " + formatInt((long long)offset));
}

namespace AmapDecoder {

AmapHeader readHeader(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) throw FileSystemError("Lecture impossible du fichier " + path + " : " + std::strerror(errno));
    uint8_t head[32];
    const size_t got = std::fread(head, 1, sizeof head, f);
    // The stream's error flag has to be read before fclose. It separates a failed read, a system
    // error, from a file that is merely short.
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) throw FileSystemError("Lecture impossible du fichier " + path);
    if (got < sizeof head) throw AmapError::truncated(0);
    if (std::memcmp(head, "alph", 4) != 0) throw AmapError::notAmap(magicText(head));
    AmapHeader h;
    h.numChunks = load<uint32_t>(head + 4);
    h.version = load<uint32_t>(head + 8);
    h.totalPoints = load<uint32_t>(head + 12);
    h.startTimestamp = load<double>(head + 24);
    return h;
}

PointCloud decode(std::span<const uint8_t> data, const Options& options, const WriteProgress& progress) {
    const uint64_t size = data.size();
    if (size < kHeaderBytes) throw AmapError::truncated(0);
    const uint8_t* d = data.data();
    if (std::memcmp(d, "alph", 4) != 0) throw AmapError::notAmap(magicText(d));
    const uint32_t totalPoints = load<uint32_t>(d + 12);

    // The header's count is only a hint: never reserve more than the file can hold.
    const size_t reserve = size_t(std::min<uint64_t>(totalPoints, (size - kHeaderBytes) / kPointBytes));
    PointCloud c;
    c.x.reserve(reserve);
    c.y.reserve(reserve);
    c.z.reserve(reserve);
    if (options.keepIntensity) c.intensity.reserve(reserve);

    double lastReported = 0;
    uint64_t chunk = kHeaderBytes;
    for (;;) {
        const uint64_t points = chunk + kChunkHead;
        // The size test comes first so that the marker is read only when a whole chunk head is
        // present. Leftover bytes or another marker end the map without an error.
        if (size < points || load<uint32_t>(d + chunk) != 0xFFFFFFFFu) break;
        const uint64_t n = load<uint32_t>(d + chunk + 68);
        // n is held in 64 bits, so the product cannot wrap. Just 12 of the 16 trailing bytes are
        // required, which lets a last chunk lack up to 4.
        if (size < points + kPointBytes * n + 12) throw AmapError::truncated(points);
        const double t[3] = {load<double>(d + chunk + 12), load<double>(d + chunk + 20), load<double>(d + chunk + 28)};
        const double qx = load<double>(d + chunk + 36), qy = load<double>(d + chunk + 44),
                     qz = load<double>(d + chunk + 52), qw = load<double>(d + chunk + 60);
        // Matrix of a unit quaternion: x = y = 0 and z = w = sqrt(0.5) give a first column of (0,
        // 1, 0), a quarter turn about z.
        const double R[3][3] = {
            {1 - 2 * (qy * qy + qz * qz), 2 * (qx * qy - qz * qw), 2 * (qx * qz + qy * qw)},
            {2 * (qx * qy + qz * qw), 1 - 2 * (qx * qx + qz * qz), 2 * (qy * qz - qx * qw)},
            {2 * (qx * qz - qy * qw), 2 * (qy * qz + qx * qw), 1 - 2 * (qx * qx + qy * qy)}};
        for (uint64_t i = 0; i < n; ++i) {
            const uint8_t* p = d + points + kPointBytes * i;
            const float fx = load<float>(p), fy = load<float>(p + 4), fz = load<float>(p + 8);
            if (options.applyPose) {
                // The pose is applied in double and only the final sum is rounded to float.
                const double px = fx, py = fy, pz = fz;
                c.x.push_back(float(R[0][0] * px + R[0][1] * py + R[0][2] * pz + t[0]));
                c.y.push_back(float(R[1][0] * px + R[1][1] * py + R[1][2] * pz + t[1]));
                c.z.push_back(float(R[2][0] * px + R[2][1] * py + R[2][2] * pz + t[2]));
            } else {
                c.x.push_back(fx);
                c.y.push_back(fy);
                c.z.push_back(fz);
            }
            if (options.keepIntensity) c.intensity.push_back(p[12]);
        }
        // A zero total would be a division by zero. One that is too small takes the fraction past
        // 1: the report is clamped, but lastReported keeps the raw value, so the steps of 0.01
        // stay regular.
        if (progress && totalPoints != 0) {
            const double fraction = double(c.x.size()) / double(totalPoints);
            if (fraction - lastReported >= 0.01) {
                progress(std::min(fraction, 1.0));
                lastReported = fraction;
            }
        }
        // After a shortened last chunk this can point past the end; the size test at the top of
        // the loop then stops before reading.
        chunk = points + kPointBytes * n + 16;
    }
    if (progress) progress(1.0);
    return c;
}

PointCloud decode(const std::string& path, const Options& options, const WriteProgress& progress) {
    // The mapping must live until decode returns, since the span only views it. The cloud holds
    // copies of the values.
    MappedFile file = mapCloudFile(path);
    return decode(file.bytes(), options, progress);
}

}  // namespace AmapDecoder

}  // namespace talvex

using namespace talvex;

extern "C" {

int64_t doduz_decode_amap(const char* path) {
    try {
        Progress::set(0);
        PointCloud cloud = AmapDecoder::decode(fromCString(path), AmapDecoder::Options(true, true), reportProgress);
        Progress::set(1);
        return CloudStore::add(std::move(cloud));
    } catch (...) {
        // Progress ends at 1 on failure too, and the inner try keeps an exception from that call
        // from crossing into C.
        try {
            Progress::set(1);
        } catch (...) {
        }
        return -1;
    }
}

}  // extern "C"
