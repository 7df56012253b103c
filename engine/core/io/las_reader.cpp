/*
 * Turns an uncompressed LAS image into a PointCloud. The path overload maps the file and passes
 * its bytes to the span overload, which checks the header before touching a record. Two passes
 * follow: the first finds the minimum corner and the largest intensity and colour, the second
 * writes the points, so it can start only once the first is complete. The GeoTIFF walk comes last
 * and never refuses a file: a damaged record just ends or limits the search for a code.
 */
#include "engine/core/io/las_reader.h"

#include <algorithm>
#include <cstring>

#include "engine/core/common/binio.h"
#include "engine/core/common/huge_pages.h"
#include "engine/core/io/cloud_errors.h"
#include "engine/core/io/cloud_files.h"

namespace talvex::CloudReader {

namespace {

template <typename T>
T load(const uint8_t* p) {
    // Fields sit at odd offsets such as 105, so they are copied out; reading through a cast
    // pointer would be an unaligned access.
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The code named by the last GeoTIFF key directory among the first 64
// variable-length records: the projected code, else the geographic one, else 0.
int32_t epsgFromKeys(std::span<const uint8_t> f) {
    const uint64_t size = f.size();
    const uint8_t* d = f.data();
    uint64_t pos = load<uint16_t>(d + 94);
    const uint32_t records = std::min<uint32_t>(load<uint32_t>(d + 100), 64);
    int32_t code = 0;
    for (uint32_t r = 0; r < records; ++r) {
        // A record header that does not fit ends the walk and keeps the code found so far.
        if (!rangeFits(pos, 54, size)) break;
        const uint16_t id = load<uint16_t>(d + pos + 18);
        const uint16_t length = load<uint16_t>(d + pos + 20);
        const uint64_t data = pos + 54;
        if (id == 34735 && rangeFits(data, length, size)) {
            uint16_t projected = 0, geographic = 0;
            if (rangeFits(data + 6, 2, size)) {
                const uint16_t keys = load<uint16_t>(d + data + 6);
                for (uint32_t k = 0; k < keys; ++k) {
                    const uint64_t at = data + 8 + uint64_t(k) * 8;
                    if (!rangeFits(at, 8, size)) break;
                    const uint16_t keyId = load<uint16_t>(d + at);
                    const uint16_t location = load<uint16_t>(d + at + 2);
                    const uint16_t value = load<uint16_t>(d + at + 6);
                    // In GeoTIFF a non-zero location means the value is stored under another tag,
                    // so the third field is not the code itself.
                    if (location != 0) continue;
                    if (keyId == 3072) projected = value;
                    if (keyId == 2048) geographic = value;
                }
            }
            // Assigned and not merged: a later directory without either key resets the code to 0.
            code = projected != 0 ? projected : geographic;
        }
        pos = data + length;
    }
    return code;
}

}  // namespace

PointCloud readLAS(std::span<const uint8_t> f) {
    const uint64_t size = f.size();
    // The header fields read without a further check end at byte 179, well inside these 228.
    if (size < 228 || std::memcmp(f.data(), "LASF", 4) != 0) throw ReadError::malformed("en-tête LASF absent");
    const uint8_t* d = f.data();
    const uint64_t dataOffset = load<uint32_t>(d + 96);
    const uint8_t format = d[104] & 0x3F;
    const uint64_t recordLength = load<uint16_t>(d + 105);
    uint64_t count = load<uint32_t>(d + 107);
    if (count == 0) {
        // The 64-bit count of a 1.4 header; a shorter file cannot hold it.
        if (size < 251) throw ReadError::malformed("en-tête LAS 1.4 tronqué");
        count = load<uint32_t>(d + 247);
    }
    const double scale[3] = {load<double>(d + 131), load<double>(d + 139), load<double>(d + 147)};
    const double offset[3] = {load<double>(d + 155), load<double>(d + 163), load<double>(d + 171)};
    const auto bytes = checkedMul(count, recordLength);
    // Fourteen bytes cover three 32-bit coordinates and the intensity. Since the records must lie
    // inside the file, the vectors sized from count stay in proportion to the input.
    if (count == 0 || recordLength < 14 || !bytes || !rangeFits(dataOffset, *bytes, size))
        throw ReadError::malformed("dimensions LAS invalides");

    size_t colourAt = 0;
    if (format == 7 || format == 8) colourAt = 30;
    else if (format == 3) colourAt = 28;
    else if (format == 2) colourAt = 20;
    const bool colour = colourAt != 0;
    if (colour && recordLength < colourAt + 6)
        throw ReadError::malformed("enregistrements LAS trop courts pour leur format");

    const uint8_t* records = d + dataOffset;
    const size_t n = size_t(count);
    double minimum[3] = {0, 0, 0};
    uint16_t maxIntensity = 0, maxColour = 0;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* r = records + i * recordLength;
        for (int a = 0; a < 3; ++a) {
            // The minimum is sought after scaling, because a negative scale reverses the order of
            // the raw integers.
            const double w = double(load<int32_t>(r + 4 * a)) * scale[a] + offset[a];
            if (i == 0 || w < minimum[a]) minimum[a] = w;
        }
        maxIntensity = std::max(maxIntensity, load<uint16_t>(r + 12));
        if (colour)
            maxColour = std::max({maxColour, load<uint16_t>(r + colourAt), load<uint16_t>(r + colourAt + 2),
                                  load<uint16_t>(r + colourAt + 4)});
    }
    // One shift serves the whole file: with a maximum of 54017 that value becomes 211 and a 17
    // becomes 0, while a maximum of 183 leaves values as they are.
    const int intensityShift = maxIntensity >= 256 ? 8 : 0;
    const int colourShift = maxColour >= 256 ? 8 : 0;

    PointCloud c;
    for (auto* v : {&c.x, &c.y, &c.z}) {
        reserveLarge(*v, n);
        v->resize(n);
    }
    for (auto* v : {&c.intensity, &c.red, &c.green, &c.blue}) {
        if (v != &c.intensity && !colour) continue;
        reserveLarge(*v, n);
        v->resize(n);
    }
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* r = records + i * recordLength;
        // Subtract in double, then narrow: near 6700000 a float moves in steps of 0.5.
        c.x[i] = float(double(load<int32_t>(r)) * scale[0] + offset[0] - minimum[0]);
        c.y[i] = float(double(load<int32_t>(r + 4)) * scale[1] + offset[1] - minimum[1]);
        c.z[i] = float(double(load<int32_t>(r + 8)) * scale[2] + offset[2] - minimum[2]);
        c.intensity[i] = uint8_t(load<uint16_t>(r + 12) >> intensityShift);
        if (colour) {
            c.red[i] = uint8_t(load<uint16_t>(r + colourAt) >> colourShift);
            c.green[i] = uint8_t(load<uint16_t>(r + colourAt + 2) >> colourShift);
            c.blue[i] = uint8_t(load<uint16_t>(r + colourAt + 4) >> colourShift);
        }
    }
    c.geoOffsetX = minimum[0];
    c.geoOffsetY = minimum[1];
    c.geoOffsetZ = minimum[2];
    c.epsg = epsgFromKeys(f);
    return c;
}

PointCloud readLAS(const std::string& path) {
    // The parser reads straight from this mapping, so it has to live until the cloud is built.
    MappedFile file = mapCloudFile(path);
    return readLAS(file.bytes());
}

}  // namespace talvex::CloudReader
