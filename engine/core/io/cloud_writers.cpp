/*
 * Turns a point cloud into PLY, XYZ text or Gaussian-splat files. Each writer first checks the
 * arrays through Fields, then opens a CloudFileWriter, fills a memory buffer point by point and
 * hands it over whenever it is full. What is left goes out after the loop, finish() puts the file
 * in place, and only then is progress 1.0 reported. Because Fields comes first, a cloud with
 * unequal coordinate arrays throws before a temporary file exists.
 */
#include "engine/core/io/cloud_writers.h"

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "engine/core/common/numfmt.h"
#include "engine/core/io/cloud_files.h"

namespace talvex::PointCloudExporter {

namespace {

// The arrays a writer reads, checked once: positions must agree; an attribute
// whose length is not the point count is taken as absent.
struct Fields {
    // Declared first because members are initialised in this order, and the constructor body
    // compares the other arrays with it.
    size_t n;
    bool color, intensity, normals;
    explicit Fields(const PointCloud& c) : n(c.x.size()) {
        if (c.y.size() != n || c.z.size() != n)
            throw std::invalid_argument("nuage incohérent : x, y et z de longueurs différentes");
        // The empty test matters for a cloud of no points, where an empty array would otherwise
        // match n and count as colour.
        color = !c.red.empty() && c.red.size() == n && c.green.size() == n && c.blue.size() == n;
        intensity = !c.intensity.empty() && c.intensity.size() == n;
        normals = c.normals.size() == 3 * n;
    }
};

// Progress is optional: the default is an empty std::function, and calling one throws
// std::bad_function_call.
inline void report(const WriteProgress& progress, double v) {
    if (progress) progress(v);
}

// Copies through memcpy because p is often unaligned, for instance after three colour bytes. The
// bytes keep the machine's order, so they agree with the PLY header on a little-endian machine.
inline char* putFloat(char* p, float v) {
    std::memcpy(p, &v, 4);
    return p + 4;
}

inline char* putDouble(char* p, double v) {
    std::memcpy(p, &v, 8);
    return p + 8;
}

// Decimal digits of v at p; returns the end.
inline char* putUnsigned(char* p, uint64_t v) {
    // Twenty digits are enough for the largest 64-bit value. They come out lowest first and are
    // then copied backwards; the do loop makes 0 yield one digit.
    char tmp[20];
    int k = 0;
    do {
        tmp[k++] = char('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (k > 0) *p++ = tmp[--k];
    return p;
}

// Six decimals, rounding |v| * 1e6 half away from zero; a negative value that
// rounds to zero has no sign, and NaN and infinities are written as 0.
inline char* putCoordinate(char* p, float f, double offset) {
    // Added in double, since a float sum would lose the decimals of map coordinates.
    double v = double(f) + offset;
    if (!std::isfinite(v)) v = 0;
    const double scaled = std::round(std::fabs(v) * 1e6);
    // The limit stays below 2^63, about 9.22e18, so the conversion to an integer further down
    // cannot overflow.
    if (scaled >= 9.0e18) {
        // Beyond 64-bit integers (about 9e12 m): the exact decimal expansion.
        const std::string s = formatFixed(v, 6);
        std::memcpy(p, s.data(), s.size());
        return p + s.size();
    }
    const uint64_t m = uint64_t(scaled);
    // The sign is decided after rounding: -0.0000004 scales to 0.4, rounds to 0 and is written
    // 0.000000.
    if (v < 0 && m != 0) *p++ = '-';
    p = putUnsigned(p, m / 1000000);
    *p++ = '.';
    uint64_t frac = m % 1000000;
    // Filled from the right so that leading zeros stay: 0.05 gives m = 50000 and the digits
    // 050000.
    for (int i = 5; i >= 0; --i) {
        p[i] = char('0' + frac % 10);
        frac /= 10;
    }
    return p + 6;
}

// One to three digits without leading zeros. The middle digit is tested on v itself, so 105 keeps
// its 0.
inline char* putByte(char* p, uint8_t v) {
    if (v >= 100) *p++ = char('0' + v / 100);
    if (v >= 10) *p++ = char('0' + v / 10 % 10);
    *p++ = char('0' + v % 10);
    return p;
}

// Used by the splat writer. The comment argument must bring its own leading "comment" keyword, and
// the properties must be listed in the order in which the record stores them.
std::string plyHeader(size_t n, const char* comment, std::initializer_list<const char*> props) {
    std::string h = "ply\nformat binary_little_endian 1.0\n";
    h += comment;
    h += "\nelement vertex " + formatInt((long long)n) + "\n";
    for (const char* p : props) {
        h += "property ";
        h += p;
        h += "\n";
    }
    h += "end_header\n";
    return h;
}

// The attribute kind and the presence of normals are template arguments, so the record layout is
// fixed when compiled. It must match the properties writePLY puts in the header, in order and in
// size.
template <PLYAttributes::Kind kind, bool withNormals>
void writePLYRecords(const PointCloud& c, const Fields& f, RGB8 fallback, const Vec3* offset, CloudFileWriter& out,
                     const WriteProgress& progress) {
    // Bytes per point: with an offset, colour and normals 24 + 3 + 12 = 39; with floats and
    // intensity alone 12 + 1 = 13.
    const size_t base = (offset ? 24 : 12) + (kind == PLYAttributes::Kind::rgb         ? 3
                                              : kind == PLYAttributes::Kind::intensity ? 1
                                                                                       : 0);
    const size_t record = base + (withNormals ? 12 : 0);
    constexpr size_t perFlush = 200000;
    std::vector<char> buf(record * perFlush);
    const size_t n = f.n;
    char* p = buf.data();
    for (size_t i = 0; i < n; ++i) {
        if (offset) {
            p = putDouble(p, double(c.x[i]) + offset->x);
            p = putDouble(p, double(c.y[i]) + offset->y);
            p = putDouble(p, double(c.z[i]) + offset->z);
        } else {
            p = putFloat(p, c.x[i]);
            p = putFloat(p, c.y[i]);
            p = putFloat(p, c.z[i]);
        }
        if constexpr (kind == PLYAttributes::Kind::rgb) {
            // The header has already promised three colour bytes, so a cloud without colour gets
            // the fallback for every point.
            if (f.color) {
                p[0] = char(c.red[i]);
                p[1] = char(c.green[i]);
                p[2] = char(c.blue[i]);
            } else {
                p[0] = char(fallback.r);
                p[1] = char(fallback.g);
                p[2] = char(fallback.b);
            }
            p += 3;
        } else if constexpr (kind == PLYAttributes::Kind::intensity) {
            *p++ = char(f.intensity ? c.intensity[i] : 0);
        }
        if constexpr (withNormals) {
            std::memcpy(p, &c.normals[3 * i], 12);
            p += 12;
        }
        // The buffer holds a whole number of records, so p lands exactly on its end and equality
        // is enough.
        if (p == buf.data() + buf.size()) {
            out.write(buf.data(), buf.size());
            p = buf.data();
            report(progress, double(i) / double(n));
        }
    }
    // The remainder; zero bytes when the cloud is empty or the last record has just filled the
    // buffer.
    out.write(buf.data(), size_t(p - buf.data()));
}

}  // namespace

void writePLY(const PointCloud& cloud, const std::string& path, const PLYAttributes& attributes,
              const WriteProgress& progress, const Vec3& offset) {
    const Fields f(cloud);
    CloudFileWriter out(path);
    // A cloud kept near zero with its georeference apart is written where it
    // lies: a single float cannot hold map coordinates to the millimetre.
    const bool shifted = offset.x != 0 || offset.y != 0 || offset.z != 0;
    // A null pointer selects the float layout. The header below is chosen by the same flag, so the
    // two agree.
    const Vec3* off = shifted ? &offset : nullptr;
    std::string header = "ply\nformat binary_little_endian 1.0\n"
                         "comment Generated by quarlis (Doduz DIZ7)\n"
                         "element vertex " + formatInt((long long)f.n) + "\n";
    header += shifted ? "property double x\nproperty double y\nproperty double z\n"
                      : "property float x\nproperty float y\nproperty float z\n";
    if (attributes.kind == PLYAttributes::Kind::rgb)
        header += "property uchar red\nproperty uchar green\nproperty uchar blue\n";
    if (attributes.kind == PLYAttributes::Kind::intensity) header += "property uchar intensity\n";
    if (f.normals) header += "property float nx\nproperty float ny\nproperty float nz\n";
    header += "end_header\n";
    out.write(header.data(), header.size());

    using K = PLYAttributes::Kind;
    const RGB8 fb = attributes.color;
    // Maps the run-time kind and f.normals to one of six compiled record loops.
    switch (attributes.kind) {
    case K::rgb:
        f.normals ? writePLYRecords<K::rgb, true>(cloud, f, fb, off, out, progress)
                  : writePLYRecords<K::rgb, false>(cloud, f, fb, off, out, progress);
        break;
    case K::intensity:
        f.normals ? writePLYRecords<K::intensity, true>(cloud, f, fb, off, out, progress)
                  : writePLYRecords<K::intensity, false>(cloud, f, fb, off, out, progress);
        break;
    case K::none:
        f.normals ? writePLYRecords<K::none, true>(cloud, f, fb, off, out, progress)
                  : writePLYRecords<K::none, false>(cloud, f, fb, off, out, progress);
        break;
    }
    // Has to follow the last write, because it renames the temporary into place; leaving early by
    // an exception skips it.
    out.finish();
    report(progress, 1.0);
}

void writeXYZ(const PointCloud& cloud, const std::string& path, const XYZColumns& columns,
              const WriteProgress& progress, const Vec3& offset) {
    const Fields f(cloud);
    CloudFileWriter out(path);
    constexpr size_t kFlush = 8388608;
    // Room for one more line of the longest form after the flush size.
    std::vector<char> buf(kFlush + 512);
    // Flushing is tested after a full line. Lines vary in length, so p may pass this mark and run
    // into the spare 512 bytes.
    char* const flushAt = buf.data() + kFlush;
    char* p = buf.data();
    const size_t n = f.n;
    const auto kind = columns.kind;
    for (size_t i = 0; i < n; ++i) {
        p = putCoordinate(p, cloud.x[i], offset.x);
        *p++ = ' ';
        p = putCoordinate(p, cloud.y[i], offset.y);
        *p++ = ' ';
        p = putCoordinate(p, cloud.z[i], offset.z);
        if (kind == XYZColumns::Kind::xyzRGB) {
            // The column count stays the same on each line: the colour given by the caller stands
            // in when the cloud has none.
            const RGB8 c = f.color ? RGB8{cloud.red[i], cloud.green[i], cloud.blue[i]} : columns.color;
            *p++ = ' ';
            p = putByte(p, c.r);
            *p++ = ' ';
            p = putByte(p, c.g);
            *p++ = ' ';
            p = putByte(p, c.b);
        } else if (kind == XYZColumns::Kind::xyzIntensity) {
            *p++ = ' ';
            p = putByte(p, f.intensity ? cloud.intensity[i] : 0);
        }
        *p++ = '\n';
        if (p >= flushAt) {
            out.write(buf.data(), size_t(p - buf.data()));
            p = buf.data();
            report(progress, double(i) / double(n));
        }
    }
    out.write(buf.data(), size_t(p - buf.data()));
    out.finish();
    report(progress, 1.0);
}

// Takes no offset, so positions are written as the cloud stores them. The logarithms below are
// finite only for splatScale above 0 and opacity strictly between 0 and 1.
void writeGaussianSplat(const PointCloud& cloud, const std::string& path, float splatScale,
                        float opacity, const WriteProgress& progress) {
    const Fields f(cloud);
    CloudFileWriter out(path);
    const std::string header = plyHeader(
        f.n, "comment Generated by quarlis (Doduz DIZ7) \xE2\x80\x94 point cloud to Gaussian Splat",
        {"float x", "float y", "float z", "float nx", "float ny", "float nz", "float f_dc_0",
         "float f_dc_1", "float f_dc_2", "float opacity", "float scale_0", "float scale_1",
         "float scale_2", "float rot_0", "float rot_1", "float rot_2", "float rot_3"});
    out.write(header.data(), header.size());

    // Colours are stored as (value - 0.5) / kC0, which a reader undoes with 0.5 + kC0 * f_dc. Full
    // white becomes 0.5 / 0.2820948, about 1.772.
    constexpr float kC0 = 0.2820948f;
    // Stored as a logit, which a sigmoid turns back into the opacity: 0.9 becomes ln 9, about
    // 2.197.
    const float logitOpacity = std::log(opacity / (1.0f - opacity));
    const float logScale = std::log(splatScale);
    constexpr size_t record = 68, perFlush = 100000;
    std::vector<char> buf(record * perFlush);
    char* p = buf.data();
    const size_t n = f.n;
    for (size_t i = 0; i < n; ++i) {
        // Colour wins over intensity, which becomes a grey. With neither, mid-grey gives colour
        // terms of 0.
        float r = 0.5f, g = 0.5f, b = 0.5f;
        if (f.color) {
            r = float(cloud.red[i]) / 255.0f;
            g = float(cloud.green[i]) / 255.0f;
            b = float(cloud.blue[i]) / 255.0f;
        } else if (f.intensity) {
            r = g = b = float(cloud.intensity[i]) / 255.0f;
        }
        // Follows the property order of the header. Normals are zero, the three scales are equal,
        // and 1, 0, 0, 0 is the identity quaternion.
        const float rec[17] = {cloud.x[i], cloud.y[i], cloud.z[i], 0.0f, 0.0f, 0.0f,
                               (r - 0.5f) / kC0, (g - 0.5f) / kC0, (b - 0.5f) / kC0,
                               logitOpacity, logScale, logScale, logScale,
                               1.0f, 0.0f, 0.0f, 0.0f};
        std::memcpy(p, rec, record);
        p += record;
        if (p == buf.data() + buf.size()) {
            out.write(buf.data(), buf.size());
            p = buf.data();
            report(progress, double(i) / double(n));
        }
    }
    out.write(buf.data(), size_t(p - buf.data()));
    out.finish();
    report(progress, 1.0);
}

}  // namespace talvex::PointCloudExporter
