/*
 * Turns PLY bytes into a PointCloud. Both entry points end in parseFile, which finds the end of
 * the header, has parseHeader work out the record layout and how much data precedes the vertices,
 * resolves the wanted columns once, then hands over to readBinary or readAscii. Values are
 * appended to parallel arrays, so a vertex has to add one entry to each array in use or the
 * indexes drift apart. Declared counts are compared with the bytes present before memory is
 * reserved. Binary records go block by block through RecordConverter, from memory or from a
 * descriptor.
 */
#include "engine/core/io/ply_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <vector>

#include "engine/core/common/binio.h"
#include "engine/core/common/cstring.h"
#include "engine/core/common/huge_pages.h"
#include "engine/core/common/lignes.h"
#include "engine/core/common/numfmt.h"
#include "engine/core/io/cloud_files.h"

namespace talvex::CloudReader {

namespace {

// Clamping comes before the cast, since converting an out-of-range double is undefined. The
// fraction is cut, not rounded: 127.9 gives 127.
inline uint8_t clampByte(double v) {
    if (!(v > 0)) return 0;  // also NaN
    if (v >= 255) return 255;
    return uint8_t(v);
}

// The words are views into line and are valid only while its text lives.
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

// Works as a small state machine: an element line sets where and elementCount, and the property
// lines under it are charged to that element.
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
                // Lines are added once per element, bytes once per property. An element of 2
                // entries with three float properties adds 2 lines and 3 * 4 * 2 = 24 bytes.
                if (where == Where::before) {
                    auto lines = checkedAdd(h.skipLines, uint64_t(elementCount));
                    // Flagged, not thrown, so that parseFile can still return an empty cloud for a
                    // file without vertices.
                    if (!lines) h.skipOverflow = true;
                    else h.skipLines = *lines;
                }
            }
        } else if (w[0] == "property" && w.size() >= 3) {
            if (w[1] == "list") {
                // A list has no fixed size, so entries before the vertices could not be skipped by
                // arithmetic. With 0 entries there is nothing to skip, and after the vertices
                // nothing is read.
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

// The first of two equal names wins. The index serves both the binary offsets and the word
// position in an ASCII line.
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
        // A colour needs all three channels; with a partial set the arrays stay empty instead of
        // getting unequal lengths.
        hasRGB = red >= 0 && green >= 0 && blue >= 0;
        hasSplat = dc0 >= 0 && dc1 >= 0 && dc2 >= 0;
    }
};

// Output arrays reserved for what the file backs; filled by appending.
void reserveOutputs(PointCloud& cloud, const Columns& c, size_t n) {
    reserveLarge(cloud.x, n);
    reserveLarge(cloud.y, n);
    reserveLarge(cloud.z, n);
    if (c.hasRGB || c.hasSplat) {
        reserveLarge(cloud.red, n);
        reserveLarge(cloud.green, n);
        reserveLarge(cloud.blue, n);
    }
    if (c.intensity >= 0) reserveLarge(cloud.intensity, n);
}

// Appends `count` values of type T read at a fixed stride, each converted as
// it is stored.
template <typename T, typename Out, typename Conv>
void appendColumn(std::vector<Out>& out, const uint8_t* base, size_t stride, size_t count, Conv conv) {
    const size_t at = out.size();
    out.resize(at + count);
    Out* o = out.data() + at;
    for (size_t i = 0; i < count; ++i) {
        T v;
        // Fields are packed, so a float after a uchar can sit at an odd address; memcpy reads it
        // without an aligned load. The bytes are taken in machine order, which has to be
        // little-endian.
        std::memcpy(&v, base + i * stride, sizeof(T));
        o[i] = conv(v);
    }
}

// Calls f with a value of the property's binary type (the type switch is
// made once per block, not per value).
template <typename F>
void withType(const PLYProp& p, F&& f) {
    // The value passed is a dummy that carries the type. The floating flags are tested first
    // because size alone cannot tell a float from a 4-byte integer.
    if (p.isDouble) return f(double());
    if (p.isFloat) return f(float());
    switch (p.size) {
    case 1: return p.isSigned ? f(int8_t()) : f(uint8_t());
    case 2: return p.isSigned ? f(int16_t()) : f(uint16_t());
    default: return p.isSigned ? f(int32_t()) : f(uint32_t());
    }
}

// Where the binary vertex records come from: the bytes in memory, or a file
// read piece by piece into one reused buffer (the copy a plain read makes is
// cheaper than walking a large mapping page by page).
struct RecordSource {
    std::span<const uint8_t> memory;  // the whole file, when no descriptor
    int fd = -1;
};

// Binary little-endian vertex records appended to the cloud, column by
// column over blocks of records that stay in cache.
class RecordConverter {
public:
    // Offsets are running sums of the sizes: three floats and a uchar sit at 0, 4, 8 and 12 in a
    // record of 13 bytes. Properties that are not read still count, or later ones would shift.
    // Header, columns and cloud are held by reference and must outlive the converter.
    RecordConverter(const Header& h, const Columns& c, PointCloud& cloud) : h_(h), c_(c), cloud_(cloud) {
        offsets_.resize(h.props.size());
        for (size_t i = 0; i < h.props.size(); ++i) {
            offsets_[i] = size_t(record_);
            record_ += uint64_t(h.props[i].size);
        }
    }
    uint64_t recordSize() const { return record_; }

    // `count` whole records at `data`.
    void append(const uint8_t* data, size_t count) {
        // No bounds are checked here: the caller guarantees count * recordSize() readable bytes.
        for (size_t first = 0; first < count; first += kBlock) {
            const uint8_t* block = data + first * record_;
            const size_t k = std::min(kBlock, count - first);
            floats(c_.x, cloud_.x, block, k, cloud_.geoOffsetX);
            floats(c_.y, cloud_.y, block, k, cloud_.geoOffsetY);
            floats(c_.z, cloud_.z, block, k, cloud_.geoOffsetZ);
            if (c_.hasRGB) {
                bytesOf(c_.red, cloud_.red, block, k, false);
                bytesOf(c_.green, cloud_.green, block, k, false);
                bytesOf(c_.blue, cloud_.blue, block, k, false);
            } else if (c_.hasSplat) {
                bytesOf(c_.dc0, cloud_.red, block, k, true);
                bytesOf(c_.dc1, cloud_.green, block, k, true);
                bytesOf(c_.dc2, cloud_.blue, block, k, true);
            }
            if (c_.intensity >= 0) bytesOf(c_.intensity, cloud_.intensity, block, k, false);
        }
    }

private:
    static constexpr size_t kBlock = 4096;

    // Double coordinates far from zero (map coordinates) keep their
    // millimetres: the cloud holds them less a whole-kilometre offset, taken
    // from the file's first point, as a LAS file's offset is kept.
    void floats(int prop, std::vector<float>& out, const uint8_t* block, size_t count, double& offset) {
        // A missing axis is filled with zeros so that x, y and z keep equal lengths.
        if (prop < 0) {
            out.insert(out.end(), count, 0.0f);
            return;
        }
        const uint8_t* base = block + offsets_[size_t(prop)];
        // out is empty at the first block alone, so the offset is chosen once. Choosing again
        // later would leave earlier points relative to another origin.
        if (h_.props[size_t(prop)].isDouble && out.empty() && count > 0) {
            double first;
            std::memcpy(&first, base, sizeof first);
            // 652345.678 gives offset 652000 and stores 345.678; floor takes -12345 to -13000,
            // leaving 655. Below 10000 in magnitude, or for NaN and infinity, the offset is
            // unchanged.
            if (std::isfinite(first) && std::abs(first) >= 1e4) offset = std::floor(first / 1000) * 1000;
        }
        withType(h_.props[size_t(prop)], [&](auto t) {
            using T = decltype(t);
            appendColumn<T>(out, base, size_t(record_), count, [offset](T v) {
                // Floats pass through unchanged, as floats sets an offset for double columns only;
                // the void cast keeps the capture used in this branch.
                if constexpr (std::is_same_v<T, float>) return (void)offset, v;
                else return float(double(v) - offset);
            });
        });
    }
    void bytesOf(int prop, std::vector<uint8_t>& out, const uint8_t* block, size_t count, bool splat) {
        const uint8_t* base = block + offsets_[size_t(prop)];
        withType(h_.props[size_t(prop)], [&](auto t) {
            using T = decltype(t);
            if (splat) {
                // A coefficient of 0 is mid-grey: 0.5 * 255 = 127.5, stored as 127. A value of 1
                // gives 0.782 * 255, stored as 199.
                appendColumn<T>(out, base, size_t(record_), count,
                                [](T v) { return clampByte((double(v) * kSHC0 + 0.5) * 255); });
            } else {
                // Other types are taken as already on the 0..255 scale: a ushort of 300 becomes
                // 255 and a char of -5 becomes 0.
                appendColumn<T>(out, base, size_t(record_), count, [](T v) {
                    if constexpr (std::is_same_v<T, uint8_t>) return v;
                    else return clampByte(double(v));
                });
            }
        });
    }

    const Header& h_;
    const Columns& c_;
    PointCloud& cloud_;
    std::vector<size_t> offsets_;
    uint64_t record_ = 0;
};

void readBinary(const RecordSource& src, uint64_t fileSize, size_t dataStart, const Header& h,
                const Columns& c, PointCloud& cloud) {
    RecordConverter conv(h, c, cloud);
    const uint64_t record = conv.recordSize();
    // Start and length are computed with overflow checks and compared with the file size before
    // anything is reserved, so a huge declared count fails here, not in an allocation.
    const auto start = h.skipOverflow ? std::nullopt : checkedAdd(dataStart, h.skipBytes);
    const auto body = checkedMul(uint64_t(h.vertexCount), record);
    if (!start || !body || !rangeFits(*start, *body, fileSize))
        throw ReadError::malformed("données PLY tronquées");

    const size_t n = size_t(h.vertexCount);
    reserveOutputs(cloud, c, n);
    if (src.fd < 0) {
        conv.append(src.memory.data() + *start, n);
        return;
    }
    // About 8 MiB of whole records a read.
    const size_t perRead = std::max<size_t>(1, size_t((8u << 20) / record));
    // No record straddles two reads: at 15 bytes each, 559240 fit, or 8388600 bytes. The minimum
    // of 1 covers records larger than 8 MiB. The division needs a record size above 0, which holds
    // because parseFile returns early without properties.
    std::vector<uint8_t> buf(perRead * size_t(record));
    for (size_t done = 0; done < n;) {
        const size_t count = std::min(perRead, n - done);
        const size_t want = count * size_t(record);
        size_t got = 0;
        // pread may return less than asked, so the loop goes on until the block is complete. The
        // position is computed from done and got, and the descriptor's own offset plays no part.
        while (got < want) {
            const ssize_t r = ::pread(src.fd, buf.data() + got, want - got,
                                      off_t(*start + uint64_t(done) * record + got));
            if (r < 0 && errno == EINTR) continue;
            // The file shrank since it was measured.
            if (r <= 0) throw ReadError::malformed("données PLY tronquées");
            got += size_t(r);
        }
        conv.append(buf.data(), count);
        done += count;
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
    // With 3 properties, 60 bytes of text back 60 / 6 + 1 = 11 points at most; the 1 allows for a
    // last line without its ending.
    const size_t n = size_t(std::min<uint64_t>(uint64_t(h.vertexCount), backed));
    cloud.x.reserve(n);
    cloud.y.reserve(n);
    cloud.z.reserve(n);

    uint64_t toSkip = h.skipLines;
    const uint64_t wanted = uint64_t(h.vertexCount);
    std::vector<std::string_view> words;
    // Absent columns and unparsable words both read as 0. Indexing stays in range because lines
    // with fewer words than properties are dropped before any call.
    auto value = [&](int prop) {
        if (prop < 0) return 0.0;
        return parseDouble(words[size_t(prop)]).value_or(0.0);
    };
    // Stops at the declared count, so elements after the vertices are not read. Text that ends
    // early gives a shorter cloud without an error, unlike binary data.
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
        // A short line is dropped and does not count towards the declared total; extra words at
        // the end are ignored.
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

// Integer types leave both floating flags false, which withType relies on. The sizes feed the
// record layout, so a wrong one would shift every later property.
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

namespace {

PointCloud parseFile(std::span<const uint8_t> bytes, int fd) {
    const auto marker = rangeOf(bytes, "end_header");
    if (!marker) throw ReadError::malformed("en-tête PLY");
    // One line ending is skipped, so end_header followed by CRLF moves two bytes. Skipping further
    // whitespace would eat binary data that happens to look like it.
    size_t dataStart = marker->second;
    if (dataStart < bytes.size() && bytes[dataStart] == '\r') ++dataStart;
    if (dataStart < bytes.size() && bytes[dataStart] == '\n') ++dataStart;

    const Header h = parseHeader(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), marker->first));
    PointCloud cloud;
    // Tested before the format, so a file without vertices gives an empty cloud even in an
    // unsupported format. It also guarantees at least one property, and both readers divide by a
    // size that depends on it.
    if (h.vertexCount <= 0 || h.props.empty()) return cloud;
    if (!h.binary && !h.ascii) throw ReadError::unsupported("PLY format");
    // A list inside the vertex element makes records of varying size: the
    // fixed columns would be read at the wrong places.
    if (h.listInVertex) throw ReadError::unsupported("PLY : propriété liste dans les vertex");

    const Columns c(h.props);
    if (h.binary) {
        readBinary(RecordSource{bytes, fd}, bytes.size(), dataStart, h, c, cloud);
    } else {
        readAscii(bytes, dataStart, h, c, cloud);
    }
    return cloud;
}

}  // namespace

PointCloud parsePLY(std::span<const uint8_t> bytes) { return parseFile(bytes, -1); }

PointCloud readPLY(const std::string& path) {
    // The mapping serves the header and ASCII text; binary records are read
    // through a descriptor into a reused buffer.
    const MappedFile file = mapCloudFile(path);
    // A failed open is not an error: fd is -1 and the binary records are read from the mapping
    // instead.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct Closer {
        int fd;
        ~Closer() {
            if (fd >= 0) ::close(fd);
        }
    } closer{fd};
    return parseFile(file.bytes(), fd);
}

}  // namespace talvex::CloudReader
