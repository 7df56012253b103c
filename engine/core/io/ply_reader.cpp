#include "engine/core/io/ply_reader.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/core/common/binio.h"
#include "engine/core/common/cstring.h"
#include "engine/core/common/lignes.h"
#include "engine/core/io/cloud_files.h"
#include "engine/core/common/numfmt.h"

namespace talvex::CloudReader {

namespace {

inline uint8_t clampByte(double v) {
    if (!(v > 0)) return 0;  // also NaN
    if (v >= 255) return 255;
    return uint8_t(v);
}

void splitWords(std::string_view line, bool tabsToo, std::vector<std::string_view>& words) {
    words.clear();
    size_t i = 0;
    const size_t n = line.size();
    auto blank = [&](char c) { return c == ' ' || (tabsToo && c == '\t'); };
    while (i < n) {
        while (i < n && blank(line[i])) ++i;
        const size_t s = i;
        while (i < n && !blank(line[i])) ++i;
        if (i > s) words.push_back(line.substr(s, i - s));
    }
}

// What the header says about the vertex records.
struct Header {
    bool binary = false, ascii = false;
    int64_t vertexCount = 0;
    bool vertexDeclared = false;
    std::vector<PLYProp> props;
    bool listInVertex = false;
    uint64_t skipBytes = 0;       // binary records of the elements before the vertices
    uint64_t skipLines = 0;       // their lines in an ASCII file
    bool skipOverflow = false;    // those sizes do not even fit 64 bits
};

Header parseHeader(std::string_view headerBytes) {
    std::string text = sanitizeUtf8(headerBytes);
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());

    Header h;
    enum class Where { none, before, vertex, after } where = Where::none;
    int64_t elementCount = 0;
    std::vector<std::string_view> w;
    for (const std::string& line : lignes(text, true)) {
        splitWords(line, false, w);
        if (w.empty()) continue;
        if (w[0] == "format") {
            if (w.size() >= 2) {
                h.binary = w[1].find("binary_little_endian") != std::string_view::npos;
                h.ascii = w[1].find("ascii") != std::string_view::npos;
            } else {
                h.binary = h.ascii = false;
            }
        } else if (w[0] == "element" && w.size() >= 3) {
            elementCount = parseInt(w[2]).value_or(0);
            // A negative count is no count a file can hold.
            if (elementCount < 0) throw ReadError::malformed("en-tête PLY");
            if (w[1] == "vertex") {
                h.vertexCount = elementCount;
                h.vertexDeclared = true;
                where = Where::vertex;
            } else {
                where = h.vertexDeclared ? Where::after : Where::before;
                if (where == Where::before) {
                    auto lines = checkedAdd(h.skipLines, uint64_t(elementCount));
                    if (!lines) h.skipOverflow = true;
                    else h.skipLines = *lines;
                }
            }
        } else if (w[0] == "property" && w.size() >= 3) {
            if (w[1] == "list") {
                if (where == Where::vertex) {
                    h.listInVertex = true;
                } else if (where == Where::before && elementCount > 0) {
                    throw ReadError::unsupported("PLY : element à listes avant les vertex");
                }
            } else {
                PLYProp p = plyProp(w[1], w[2]);
                if (where == Where::vertex) {
                    h.props.push_back(std::move(p));
                } else if (where == Where::before) {
                    auto add = checkedMul(uint64_t(p.size), uint64_t(elementCount));
                    auto sum = add ? checkedAdd(h.skipBytes, *add) : std::nullopt;
                    if (!sum) h.skipOverflow = true;
                    else h.skipBytes = *sum;
                }
            }
        }
    }
    return h;
}

int findProp(const std::vector<PLYProp>& props, std::string_view name) {
    for (size_t i = 0; i < props.size(); ++i)
        if (props[i].name == name) return int(i);
    return -1;
}

// The columns that reading uses, by property index (-1 when absent).
struct Columns {
    int x, y, z, red, green, blue, intensity, dc0, dc1, dc2;
    bool hasRGB, hasSplat;
    explicit Columns(const std::vector<PLYProp>& p)
        : x(findProp(p, "x")), y(findProp(p, "y")), z(findProp(p, "z")),
          red(findProp(p, "red")), green(findProp(p, "green")), blue(findProp(p, "blue")),
          intensity(findProp(p, "intensity")), dc0(findProp(p, "f_dc_0")),
          dc1(findProp(p, "f_dc_1")), dc2(findProp(p, "f_dc_2")) {
        hasRGB = red >= 0 && green >= 0 && blue >= 0;
        hasSplat = dc0 >= 0 && dc1 >= 0 && dc2 >= 0;
    }
};

// Output arrays sized up front (the file backs every record) and filled by index.
void sizeOutputs(PointCloud& cloud, const Columns& c, size_t n) {
    cloud.x.resize(n);
    cloud.y.resize(n);
    cloud.z.resize(n);
    if (c.hasRGB || c.hasSplat) {
        cloud.red.resize(n);
        cloud.green.resize(n);
        cloud.blue.resize(n);
    }
    if (c.intensity >= 0) cloud.intensity.resize(n);
}

template <typename T>
void extractColumn(const uint8_t* base, size_t stride, size_t count, double* out) {
    for (size_t i = 0; i < count; ++i) {
        T v;
        std::memcpy(&v, base + i * stride, sizeof(T));
        out[i] = double(v);
    }
}

void extract(const PLYProp& p, const uint8_t* base, size_t stride, size_t count, double* out) {
    if (p.isDouble) return extractColumn<double>(base, stride, count, out);
    if (p.isFloat) return extractColumn<float>(base, stride, count, out);
    switch (p.size) {
    case 1: return p.isSigned ? extractColumn<int8_t>(base, stride, count, out)
                              : extractColumn<uint8_t>(base, stride, count, out);
    case 2: return p.isSigned ? extractColumn<int16_t>(base, stride, count, out)
                              : extractColumn<uint16_t>(base, stride, count, out);
    default: return p.isSigned ? extractColumn<int32_t>(base, stride, count, out)
                               : extractColumn<uint32_t>(base, stride, count, out);
    }
}

void readBinary(std::span<const uint8_t> bytes, size_t dataStart, const Header& h,
                const Columns& c, PointCloud& cloud) {
    std::vector<size_t> offsets(h.props.size());
    uint64_t record = 0;
    for (size_t i = 0; i < h.props.size(); ++i) {
        offsets[i] = size_t(record);
        record += uint64_t(h.props[i].size);
    }
    const auto start = h.skipOverflow ? std::nullopt : checkedAdd(dataStart, h.skipBytes);
    const auto body = checkedMul(uint64_t(h.vertexCount), record);
    if (!start || !body || !rangeFits(*start, *body, bytes.size()))
        throw ReadError::malformed("données PLY tronquées");

    const size_t n = size_t(h.vertexCount);
    sizeOutputs(cloud, c, n);
    const uint8_t* data = bytes.data() + *start;

    // Column by column over blocks that stay in cache: one typed loop per
    // property instead of a type switch per value.
    constexpr size_t kBlock = 4096;
    std::vector<double> buf(kBlock);
    auto column = [&](int prop, size_t first, size_t count) {
        extract(h.props[size_t(prop)], data + first * record + offsets[size_t(prop)], size_t(record),
                count, buf.data());
    };
    auto floats = [&](int prop, std::vector<float>& out, size_t first, size_t count) {
        if (prop < 0) {
            std::fill_n(out.data() + first, count, 0.0f);
            return;
        }
        column(prop, first, count);
        for (size_t i = 0; i < count; ++i) out[first + i] = float(buf[i]);
    };
    auto bytesOf = [&](int prop, std::vector<uint8_t>& out, size_t first, size_t count, bool splat) {
        column(prop, first, count);
        if (splat) {
            for (size_t i = 0; i < count; ++i) out[first + i] = clampByte((buf[i] * kSHC0 + 0.5) * 255);
        } else {
            for (size_t i = 0; i < count; ++i) out[first + i] = clampByte(buf[i]);
        }
    };
    for (size_t first = 0; first < n; first += kBlock) {
        const size_t count = std::min(kBlock, n - first);
        floats(c.x, cloud.x, first, count);
        floats(c.y, cloud.y, first, count);
        floats(c.z, cloud.z, first, count);
        if (c.hasRGB) {
            bytesOf(c.red, cloud.red, first, count, false);
            bytesOf(c.green, cloud.green, first, count, false);
            bytesOf(c.blue, cloud.blue, first, count, false);
        } else if (c.hasSplat) {
            bytesOf(c.dc0, cloud.red, first, count, true);
            bytesOf(c.dc1, cloud.green, first, count, true);
            bytesOf(c.dc2, cloud.blue, first, count, true);
        }
        if (c.intensity >= 0) bytesOf(c.intensity, cloud.intensity, first, count, false);
    }
}

void readAscii(std::span<const uint8_t> bytes, size_t dataStart, const Header& h,
               const Columns& c, PointCloud& cloud) {
    const char* p = reinterpret_cast<const char*>(bytes.data()) + dataStart;
    const char* const end = reinterpret_cast<const char*>(bytes.data()) + bytes.size();
    const size_t nprops = h.props.size();
    // Every vertex line holds at least one byte and a separator per property:
    // never reserve more than the text can back.
    const uint64_t backed = uint64_t(end - p) / (2 * nprops) + 1;
    const size_t n = size_t(std::min<uint64_t>(uint64_t(h.vertexCount), backed));
    cloud.x.reserve(n);
    cloud.y.reserve(n);
    cloud.z.reserve(n);

    uint64_t toSkip = h.skipLines;
    const uint64_t wanted = uint64_t(h.vertexCount);
    std::vector<std::string_view> words;
    auto value = [&](int prop) {
        if (prop < 0) return 0.0;
        return parseDouble(words[size_t(prop)]).value_or(0.0);
    };
    while (p < end && cloud.x.size() < wanted) {
        // One line: LF, CRLF and lone CR end it; empty lines do not count.
        const char* s = p;
        while (p < end && *p != '\n' && *p != '\r') ++p;
        const std::string_view line(s, size_t(p - s));
        if (p < end) p += (*p == '\r' && p + 1 < end && p[1] == '\n') ? 2 : 1;
        if (line.empty()) continue;
        // The entries of elements declared before the vertices, one a line.
        if (toSkip > 0) {
            --toSkip;
            continue;
        }
        splitWords(line, true, words);
        if (words.size() < nprops) continue;
        cloud.x.push_back(float(value(c.x)));
        cloud.y.push_back(float(value(c.y)));
        cloud.z.push_back(float(value(c.z)));
        std::optional<double> intensity;
        if (c.intensity >= 0) intensity = value(c.intensity);
        appendColor(cloud, c.hasRGB, c.hasSplat, value(c.red), value(c.green), value(c.blue),
                    value(c.dc0), value(c.dc1), value(c.dc2), intensity);
    }
}

}  // namespace

PLYProp plyProp(std::string_view type, std::string_view name) {
    PLYProp p;
    p.name = std::string(name);
    if (type == "double" || type == "float64") {
        p.size = 8;
        p.isDouble = true;
    } else if (type == "float" || type == "float32") {
        p.size = 4;
        p.isFloat = true;
    } else if (type == "uchar" || type == "uint8") {
        p.size = 1;
    } else if (type == "char" || type == "int8") {
        p.size = 1;
        p.isSigned = true;
    } else if (type == "ushort" || type == "uint16") {
        p.size = 2;
    } else if (type == "short" || type == "int16") {
        p.size = 2;
        p.isSigned = true;
    } else if (type == "uint" || type == "uint32") {
        p.size = 4;
    } else if (type == "int" || type == "int32") {
        p.size = 4;
        p.isSigned = true;
    } else {
        p.size = 4;
        p.isFloat = true;
    }
    return p;
}

std::optional<std::pair<size_t, size_t>> rangeOf(std::span<const uint8_t> bytes,
                                                 std::string_view text) {
    if (text.empty() || text.size() > bytes.size()) return std::nullopt;
    const void* at = ::memmem(bytes.data(), bytes.size(), text.data(), text.size());
    if (!at) return std::nullopt;
    const size_t first = size_t(static_cast<const uint8_t*>(at) - bytes.data());
    return std::make_pair(first, first + text.size());
}

void appendColor(PointCloud& cloud, bool hasRGB, bool hasSplat, double r, double g, double b,
                 double d0, double d1, double d2, std::optional<double> intensity, double shC0) {
    if (hasRGB) {
        cloud.red.push_back(clampByte(r));
        cloud.green.push_back(clampByte(g));
        cloud.blue.push_back(clampByte(b));
    } else if (hasSplat) {
        cloud.red.push_back(clampByte((d0 * shC0 + 0.5) * 255));
        cloud.green.push_back(clampByte((d1 * shC0 + 0.5) * 255));
        cloud.blue.push_back(clampByte((d2 * shC0 + 0.5) * 255));
    }
    if (intensity) cloud.intensity.push_back(clampByte(*intensity));
}

PointCloud parsePLY(std::span<const uint8_t> bytes) {
    const auto marker = rangeOf(bytes, "end_header");
    if (!marker) throw ReadError::malformed("en-tête PLY");
    size_t dataStart = marker->second;
    if (dataStart < bytes.size() && bytes[dataStart] == '\r') ++dataStart;
    if (dataStart < bytes.size() && bytes[dataStart] == '\n') ++dataStart;

    const Header h = parseHeader(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), marker->first));
    PointCloud cloud;
    if (h.vertexCount <= 0 || h.props.empty()) return cloud;
    if (!h.binary && !h.ascii) throw ReadError::unsupported("PLY format");
    // A list inside the vertex element makes records of varying size: the
    // fixed columns would be read at the wrong places.
    if (h.listInVertex) throw ReadError::unsupported("PLY : propriété liste dans les vertex");

    const Columns c(h.props);
    if (h.binary) {
        readBinary(bytes, dataStart, h, c, cloud);
    } else {
        readAscii(bytes, dataStart, h, c, cloud);
    }
    return cloud;
}

PointCloud readPLY(const std::string& path) {
    const MappedFile file = mapCloudFile(path);
    return parsePLY(file.bytes());
}

}  // namespace talvex::CloudReader
