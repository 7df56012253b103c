/*
 * Writes a point cloud as a LAS file and settles which offset its coordinates are stored against.
 * doduz_save_las fetches the cloud, takes the offset from exportOffset, drops the projection code
 * when the cloud has no georeference, and calls writeLAS. That writes header, optional projection
 * record and point records in one forward pass, so bounds and count must be known before the first
 * byte. The shared state is one mutex-guarded binding of a handle to an origin; it has to be set
 * again after the projection store changes, or the cloud's own offset is used.
 */
#include "engine/core/io/las_writer.h"

#include <cmath>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "engine/core/common/binio.h"
#include "engine/core/common/cstring.h"
#include "engine/core/common/log.h"
#include "engine/core/common/numfmt.h"
#include "engine/core/common/progress.h"
#include "engine/core/geometry/cloud_store.h"
#include "talvex.h"

namespace talvex {

namespace {

constexpr uint32_t kHeaderSize = 227;
// 54 bytes of record header (2 + 16 + 2 + 2 + 32) and 48 of key data; putProjectionRecord must
// write exactly this many, since the point data offset in the file header counts on it.
constexpr uint32_t kProjectionRecordSize = 54 + 48;
constexpr uint16_t kRecordLength = 26;
// Not a multiple of 26, so a flush comes after 322639 records, at 8388614 bytes. The buffer in
// writePointRecords has one record of slack for that overshoot.
constexpr size_t kFlushAt = 8'388'608;
constexpr double kScale = 0.001;

// Text longer than width is written whole and would shift the fields behind it, so callers pass
// strings that fit.
void putPadded(ByteWriter& w, const char* text, size_t width) {
    const size_t n = std::strlen(text);
    w.bytes(text, n);
    for (size_t i = n; i < width; ++i) w.u8(0);
}

struct BindingState {
    std::mutex lock;
    int64_t handle = 0;
    CRSOrigin origin;
};

// Allocated once and never destroyed, so the mutex stays valid for calls made while the process
// shuts down.
BindingState& binding() {
    static BindingState* b = new BindingState();
    return *b;
}

// Compares bit patterns rather than values: a NaN field matches itself, while 0.0 and -0.0 differ.
bool sameOrigin(const CRSOrigin& a, const CRSOrigin& b) {
    return std::memcmp(&a.e0, &b.e0, sizeof a.e0) == 0 && std::memcmp(&a.n0, &b.n0, sizeof a.n0) == 0 &&
           std::memcmp(&a.z0, &b.z0, sizeof a.z0) == 0 && std::memcmp(&a.unit, &b.unit, sizeof a.unit) == 0;
}

// The store's origin when it belongs to this handle's cloud.
std::optional<CRSOrigin> originFor(int64_t handle) {
    const std::optional<CRSOrigin> stored = CRSStore::get();
    if (!stored) return std::nullopt;
    auto& b = binding();
    std::lock_guard<std::mutex> g(b.lock);
    // The handle alone is not enough: once the store holds another origin, the bound cloud's
    // coordinates no longer refer to it.
    if (b.handle != handle || !sameOrigin(b.origin, *stored)) return std::nullopt;
    return stored;
}

}  // namespace

Vec3 exportOffset(int64_t handle, const PointCloud& cloud) {
    if (const auto origin = originFor(handle)) return {origin->e0, origin->n0, origin->z0};
    return {cloud.geoOffsetX, cloud.geoOffsetY, cloud.geoOffsetZ};
}

int32_t lasCoordinate(float v) {
    const double d = double(v) / kScale;
    if (std::isnan(d)) return 2147483647;
    // The constant is the largest double below 0.5. Adding 0.5 itself would lift
    // 0.49999999999999994 to 1.0 and round it up.
    const double r = std::trunc(d + std::copysign(0.49999999999999994, d));
    if (r >= 2147483647.0) return 2147483647;
    if (r <= -2147483647.0) return -2147483647;
    return int32_t(r);
}

void bindProjectedCloud(int64_t handle) {
    const std::optional<CRSOrigin> stored = CRSStore::get();
    auto& b = binding();
    std::lock_guard<std::mutex> g(b.lock);
    b.handle = stored ? handle : 0;
    b.origin = stored.value_or(CRSOrigin{});
}

ProjectedBinding projectedBinding() {
    auto& b = binding();
    std::lock_guard<std::mutex> g(b.lock);
    return {b.handle, b.origin};
}

void restoreProjectedBinding(const ProjectedBinding& p) {
    auto& b = binding();
    std::lock_guard<std::mutex> g(b.lock);
    b.handle = p.handle;
    b.origin = p.origin;
}

namespace {

// An axis with no usable value keeps 0 for both ends, so an empty cloud still gives finite bounds.
struct LasBounds {
    double lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
};

// LasBounds in double of the widened coordinates plus the offsets; NaN skipped.
LasBounds boundsOf(const PointCloud& cloud, const double off[3]) {
    LasBounds bb;
    const std::vector<float>* axes[3] = {&cloud.x, &cloud.y, &cloud.z};
    for (int a = 0; a < 3; ++a) {
        bool seeded = false;
        for (float f : *axes[a]) {
            // The sum is made in double: near 6800000 a float steps by 0.5, so 6800000.125 would
            // lose its fraction.
            const double v = double(f) + off[a];
            if (std::isnan(v)) continue;
            if (!seeded) {
                bb.lo[a] = bb.hi[a] = v;
                seeded = true;
            } else {
                if (v < bb.lo[a]) bb.lo[a] = v;
                if (v > bb.hi[a]) bb.hi[a] = v;
            }
        }
    }
    return bb;
}

// Field widths add up to kHeaderSize, 227 bytes; adding or resizing a field moves everything after
// it.
void putHeader(ByteWriter& h, size_t n, const double off[3], const LasBounds& bb, bool withProjection, int creationYear,
               int creationDoy) {
    h.text("LASF");
    h.u16(0);  // file source id
    h.u16(0);  // global encoding
    h.u32(0);
    h.u16(0);
    h.u16(0);
    for (int i = 0; i < 8; ++i) h.u8(0);
    h.u8(1);
    h.u8(2);
    putPadded(h, "quarlis", 32);
    putPadded(h, "Talvex LAS 1.0", 32);
    h.u16(uint16_t(creationDoy));
    h.u16(uint16_t(creationYear));
    h.u16(uint16_t(kHeaderSize));
    // Points begin at byte 227, or at 329 when the projection record stands between.
    h.u32(withProjection ? kHeaderSize + kProjectionRecordSize : kHeaderSize);
    h.u32(withProjection ? 1 : 0);
    h.u8(2);
    h.u16(kRecordLength);
    h.u32(uint32_t(n));
    for (int i = 0; i < 5; ++i) h.u32(0);
    h.f64(kScale);
    h.f64(kScale);
    h.f64(kScale);
    h.f64(off[0]);
    h.f64(off[1]);
    h.f64(off[2]);
    h.f64(bb.hi[0]);
    h.f64(bb.lo[0]);
    h.f64(bb.hi[1]);
    h.f64(bb.lo[1]);
    h.f64(bb.hi[2]);
    h.f64(bb.lo[2]);
}

void putProjectionRecord(ByteWriter& h, int64_t epsg, double crsUnit) {
    // The two feet differ by 6.1e-7 m, less than the 1e-6 tolerance: a unit
    // within it counts as the survey foot only when nearer to it than to
    // the international foot, which stays a metre code.
    const double toSurvey = std::fabs(crsUnit - 0.3048006096), toInternational = std::fabs(crsUnit - 0.3048);
    const uint16_t unit = toSurvey < 1e-6 && toSurvey < toInternational ? 9003 : 9001;
    h.u16(0);
    putPadded(h, "LASF_Projection", 16);
    h.u16(34735);
    h.u16(48);
    putPadded(h, "GeoKeyDirectory", 32);
    // The 5 in the first row counts the four-value rows below it. A new row changes that count,
    // the 48 above and kProjectionRecordSize together.
    const uint16_t keys[24] = {1,    1, 0, 5,                        //
                               1024, 0, 1, 1,                        //
                               1025, 0, 1, 1,                        //
                               3072, 0, 1, uint16_t(epsg & 0xFFFF),  //
                               3076, 0, 1, unit,                     //
                               4099, 0, 1, unit};
    for (uint16_t k : keys) h.u16(k);
}

void writePointRecords(CloudFileWriter& file, const PointCloud& cloud, std::optional<RGB8> color,
                       const WriteProgress& progress) {
    const size_t n = cloud.x.size();
    // An attribute whose length is not the point count counts as absent.
    const bool ownColour = cloud.hasColor() && cloud.red.size() == n && cloud.green.size() == n &&
                           cloud.blue.size() == n;
    const RGB8 fixed = color.value_or(RGB8{0, 0, 0});
    // Multiplying by 257 spreads a byte over the 16-bit range: 0 stays 0, 128 becomes 32896 and
    // 255 becomes 65535.
    const uint16_t fixedR = uint16_t(fixed.r * 257), fixedG = uint16_t(fixed.g * 257),
                   fixedB = uint16_t(fixed.b * 257);
    const bool withIntensity = cloud.intensity.size() == n && n > 0;

    // One reused buffer of fixed size, filled in place record by record.
    std::vector<uint8_t> buf(kFlushAt + kRecordLength, 0);
    size_t fill = 0;
    for (size_t i = 0; i < n; ++i) {
        uint8_t* rec = buf.data() + fill;
        const int32_t xi = lasCoordinate(cloud.x[i]), yi = lasCoordinate(cloud.y[i]),
                      zi = lasCoordinate(cloud.z[i]);
        // Intensity moves to the high byte, so 255 becomes 65280, not the 65535 a colour channel
        // would get.
        const uint16_t in = withIntensity ? uint16_t(cloud.intensity[i] * 256) : 0;
        uint16_t r = fixedR, g = fixedG, b = fixedB;
        if (ownColour) {
            r = uint16_t(cloud.red[i] * 257);
            g = uint16_t(cloud.green[i] * 257);
            b = uint16_t(cloud.blue[i] * 257);
        }
        // The 26-byte stride leaves fields unaligned, so they are copied as bytes in the machine's
        // own order, which must be little-endian for LAS.
        std::memcpy(rec + 0, &xi, 4);
        std::memcpy(rec + 4, &yi, 4);
        std::memcpy(rec + 8, &zi, 4);
        std::memcpy(rec + 12, &in, 2);
        rec[14] = 9;  // return 1 of 1
        std::memset(rec + 15, 0, 5);
        std::memcpy(rec + 20, &r, 2);
        std::memcpy(rec + 22, &g, 2);
        std::memcpy(rec + 24, &b, 2);
        fill += kRecordLength;
        if (fill >= kFlushAt) {
            file.write(buf.data(), fill);
            fill = 0;
            if (progress) progress(double(i) / double(n));
        }
    }
    if (fill > 0) file.write(buf.data(), fill);
}

}  // namespace

namespace PointCloudExporter {

void writeLAS(const PointCloud& cloud, const std::string& to, double offsetX, double offsetY,
              double offsetZ, int64_t epsg, double crsUnit, std::optional<RGB8> color,
              int creationYear, int creationDoy, const WriteProgress& progress) {
    const size_t n = cloud.x.size();
    // writePointRecords indexes all three arrays with the length of x, so a shorter y or z would
    // be read past its end.
    if (cloud.y.size() != n || cloud.z.size() != n)
        throw std::invalid_argument("nuage incohérent : x, y et z de longueurs différentes");
    if (uint64_t(n) > 0xFFFFFFFFull)
        throw FileSystemError("LAS : " + formatInt((long long)n) +
                              " points dépassent la capacité du format (4294967295)");
    CloudFileWriter file(to);
    const double off[3] = {offsetX, offsetY, offsetZ};
    const LasBounds bounds = boundsOf(cloud, off);
    const bool withProjection = epsg >= 1;
    ByteWriter h;
    h.reserve(kHeaderSize + kProjectionRecordSize);
    putHeader(h, n, off, bounds, withProjection, creationYear, creationDoy);
    if (withProjection) putProjectionRecord(h, epsg, crsUnit);
    file.write(h.buffer().data(), h.size());
    writePointRecords(file, cloud, color, progress);
    file.finish();
    if (progress) progress(1.0);
}

}  // namespace PointCloudExporter

}  // namespace talvex

using namespace talvex;

extern "C" {

int64_t doduz_save_las(int64_t handle, const char* path, int32_t epsg) {
    try {
        CloudRef cloud = CloudStore::get(handle);
        if (!cloud) return -1;
        int64_t code = epsg > 0 ? epsg : cloud->epsg;
        const Vec3 o = exportOffset(handle, *cloud);
        const double ox = o.x, oy = o.y, oz = o.z;
        double unit = 1.0;
        if (const auto origin = originFor(handle)) {
            unit = origin->unit;
        } else {
            // Height is left out of the test: zero x and y offsets are taken as local coordinates.
            // A code of 0 then makes writeLAS omit the projection record.
            if (code >= 1 && cloud->geoOffsetX == 0 && cloud->geoOffsetY == 0) {
                elog("LAS : pas de géoréférencement appliqué (GNSS inexploitable) — le "
                     "système de coordonnées EPSG:" +
                     formatInt((long long)code) + " n'est PAS écrit, le nuage reste en mètres locaux");
                Notice::set("las_local_no_crs");
                code = 0;
            }
        }
        std::optional<RGB8> colour;
        if (!cloud->hasColor()) colour = RGB8::doduzDefault();
        PointCloudExporter::writeLAS(*cloud, fromCString(path), ox, oy, oz, code, unit, colour, 2026, 1);
        return cloud->count();
    } catch (...) {
        // No exception may cross the C boundary; callers get -1 for a missing cloud, inconsistent
        // arrays and failed writes alike.
        return -1;
    }
}

}  // extern "C"
