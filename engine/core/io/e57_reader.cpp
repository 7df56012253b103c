/*
 * Turns the bytes of an E57 file into a PointCloud by plain text searches in its XML and a walk
 * over its data packets. Offsets stored in the file are physical, counting page checksums;
 * logicalOf converts them once, and everything after works on logical offsets through Logical.
 * readXml yields the text from which intAttr and parsePrototype take the section's offset, the
 * record count and the field layout. readPacket then loads one packet at a time into a reused
 * Packet, and appendRecords decodes its streams into the cloud's columns. Packets that run out end
 * the reading quietly; contradictory offsets or lengths throw ReadError.
 */
#include "engine/core/io/e57_reader.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include "engine/core/common/binio.h"
#include "engine/core/common/cstring.h"
#include "engine/core/common/huge_pages.h"
#include "engine/core/common/numfmt.h"
#include "engine/core/io/cloud_errors.h"
#include "engine/core/io/cloud_files.h"

namespace talvex {

namespace {

// Offsets and lengths read from the file are refused from this value up, so the page arithmetic on
// them stays far from 64-bit overflow.
constexpr uint64_t kTooLarge = uint64_t(1) << 63;

// The copy allows any alignment, which packet streams need: they start wherever the previous
// stream ended.
template <typename T>
T load(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The first `name="` anywhere in the text, followed by its run of digits.
std::optional<uint64_t> intAttr(const std::string& xml, const std::string& name) {
    const size_t at = xml.find(name + "=\"");
    if (at == std::string::npos) return std::nullopt;
    size_t i = at + name.size() + 2;
    uint64_t v = 0;
    bool any = false;
    for (; i < xml.size() && xml[i] >= '0' && xml[i] <= '9'; ++i) {
        // The test runs before the multiplication so that v cannot overflow. With v =
        // 922337203685477580, a digit 7 gives exactly INT64_MAX and passes, while a digit 8 lowers
        // the limit to 922337203685477579 and is refused.
        const uint64_t digit = uint64_t(xml[i] - '0');
        // A valid integer is a signed 64-bit one.
        if (v > (uint64_t(INT64_MAX) - digit) / 10) return std::nullopt;
        v = v * 10 + digit;
        any = true;
    }
    // An empty or negative value has no leading digit and counts as absent.
    if (!any) return std::nullopt;
    return v;
}

// The quoted value after the first `key=` in an element's text, as an integer.
std::optional<long long> quotedInt(const std::string& element, const std::string& key) {
    const size_t at = element.find(key + "=");
    if (at == std::string::npos) return std::nullopt;
    const size_t open = element.find('"', at);
    if (open == std::string::npos) return std::nullopt;
    const size_t close = element.find('"', open + 1);
    if (close == std::string::npos) return std::nullopt;
    return parseInt(std::string_view(element).substr(open + 1, close - open - 1));
}

// Problems are kept as flags rather than thrown here, so that readE57 picks the message. The order
// of `fields` matters: the k-th field describes the k-th stream of each packet.
struct Prototype {
    std::vector<E57Field> fields;
    bool foreignType = false;  // a field of a type other than Float and Integer
    bool badRange = false;     // an Integer whose maximum is below its minimum
};

// Scans tag by tag between the prototype's opening and closing tags. If either is not found the
// result has no fields, which readE57 refuses.
Prototype parsePrototype(const std::string& xml) {
    Prototype p;
    const size_t open = xml.find("<prototype");
    if (open == std::string::npos) return p;
    const size_t close = xml.find("</prototype>", open);
    if (close == std::string::npos) return p;
    const std::string inner = xml.substr(open, close - open);
    // Skip the prototype's own tag.
    size_t pos = inner.find('>');
    while (pos != std::string::npos) {
        const size_t lt = inner.find('<', pos);
        if (lt == std::string::npos) break;
        const size_t gt = inner.find('>', lt + 1);
        if (gt == std::string::npos) break;
        const std::string element = inner.substr(lt + 1, gt - lt - 1);
        pos = gt + 1;
        // Closing tags and elements without a type carry no stream of their own.
        if (element.empty() || element[0] == '/' || element.find("type=") == std::string::npos) continue;
        E57Field f;
        f.name = element.substr(0, element.find_first_of(" \t\r\n"));
        if (element.find("type=\"Float\"") != std::string::npos) {
            // A Float counts as double precision unless it says single.
            f.isFloat = element.find("precision=\"single\"") != std::string::npos;
            f.isDouble = !f.isFloat;
        } else if (element.find("type=\"Integer\"") != std::string::npos) {
            // An Integer without readable bounds is taken as 0 to 255, hence 8 bits wide.
            const long long lo = quotedInt(element, "minimum").value_or(0);
            const long long hi = quotedInt(element, "maximum").value_or(255);
            if (hi < lo) {
                p.badRange = true;
                continue;
            }
            // The full signed 64-bit range holds 2^64 values, one more than 64 bits can count,
            // hence the 128-bit arithmetic. Bounds of -100 and 923 give 1024 values and a width of
            // 10.
            const unsigned __int128 values = (unsigned __int128)((__int128)hi - (__int128)lo) + 1;
            int w = 0;
            while (w < 64 && ((unsigned __int128)1 << w) < values) ++w;
            // Equal bounds give one value and a width of 0; the floor of 1 keeps valueCount from
            // dividing by zero.
            f.bitWidth = std::max(w, 1);
            f.intMin = lo;
        } else {
            p.foreignType = true;
            continue;
        }
        p.fields.push_back(f);
    }
    return p;
}

// The file's logical bytes: the first 1020 bytes of each 1024-byte page, in
// order, read in place rather than copied out whole.
class Logical {
public:
    // The span is not owned and must outlive this object. A last partial page counts up to its
    // 1020 data bytes: 2500 bytes are two pages and 452 bytes, so 2492 logical ones.
    explicit Logical(std::span<const uint8_t> file) : file_(file) {
        size_ = file.size() / 1024 * 1020 + std::min<uint64_t>(file.size() % 1024, 1020);
    }
    uint64_t size() const { return size_; }
    // Copies [at, at + n), which must lie inside the logical bytes.
    void copy(uint64_t at, uint64_t n, uint8_t* out) const {
        // Each turn stops at the end of a page's data and resumes after its checksum. For at =
        // 1015 and n = 10, five bytes come from file offset 1015 and five from 1024.
        while (n > 0) {
            const uint64_t in = at % 1020, take = std::min<uint64_t>(n, 1020 - in);
            std::memcpy(out, file_.data() + at / 1020 * 1024 + in, size_t(take));
            out += take;
            at += take;
            n -= take;
        }
    }
    // Goes through copy because a value may straddle two pages.
    template <typename T>
    T get(uint64_t at) const {
        uint8_t b[sizeof(T)];
        copy(at, sizeof b, b);
        return load<T>(b);
    }

private:
    std::span<const uint8_t> file_;
    uint64_t size_ = 0;
};

// Logical offset of a physical one; none when it lies in a checksum or is too large.
std::optional<uint64_t> logicalOf(uint64_t physical) {
    // For example 1021 lies in the first checksum and gives none, while 1024 gives 1020. The
    // result is not compared with the file's size; callers do that.
    if (physical >= kTooLarge || physical % 1024 >= 1020) return std::nullopt;
    return physical / 1024 * 1020 + physical % 1024;
}

// Whole values only: 4 bytes of a 10-bit field hold 3 values, and the 2 bits left over are
// ignored.
uint64_t valueCount(const E57Field& f, uint64_t bytes) {
    if (f.isDouble) return bytes / 8;
    if (f.isFloat) return bytes / 4;
    return bytes * 8 / uint64_t(f.bitWidth);
}

uint64_t bitsPerValue(const E57Field& f) {
    if (f.isDouble) return 64;
    if (f.isFloat) return 32;
    return uint64_t(f.bitWidth);
}

// Calls out(i, value) for the first `take` values of a field's buffer; integer
// values are decoded least significant bit first.
template <typename Out>
void decode(const E57Field& f, const uint8_t* buf, uint64_t bytes, uint64_t take, Out&& out) {
    // `take` must not exceed valueCount(f, bytes), which keeps the reads inside the buffer.
    // Callbacks receive a double for Float fields and an int64_t for Integer ones, so they take
    // `auto`.
    if (f.isDouble) {
        for (uint64_t i = 0; i < take; ++i) out(i, load<double>(buf + 8 * i));
    } else if (f.isFloat) {
        for (uint64_t i = 0; i < take; ++i) out(i, double(load<float>(buf + 4 * i)));
    } else {
        const uint64_t w = uint64_t(f.bitWidth);
        // Shifting a 64-bit number by 64 is undefined, so the full width has its own mask.
        const uint64_t mask = w >= 64 ? ~uint64_t(0) : (uint64_t(1) << w) - 1;
        for (uint64_t i = 0; i < take; ++i) {
            const uint64_t s = i * w;
            uint64_t u = 0;
            // A value starts at most 7 bits into its first byte, so up to 56 bits fit one 64-bit
            // window. Near the end of the buffer fewer than 8 bytes are copied and the zeros fill
            // the rest.
            if (w <= 56) {
                const uint64_t first = s / 8;
                uint8_t window[8] = {};
                std::memcpy(window, buf + first, size_t(std::min<uint64_t>(8, bytes - first)));
                u = (load<uint64_t>(window) >> (s % 8)) & mask;
            } else {
                // Wider values can touch nine bytes, as 58 bits starting at bit 7 do, so they are
                // gathered bit by bit.
                for (uint64_t k = 0; k < w; ++k) {
                    const uint64_t b = s + k;
                    u |= uint64_t((buf[b / 8] >> (b % 8)) & 1) << k;
                }
            }
            // Added as unsigned numbers, which wrap without undefined behaviour: with intMin =
            // -100, a stored 100 comes out as 0.
            out(i, int64_t(u + uint64_t(f.intMin)));
        }
    }
}

// Clamps before converting, since an out-of-range conversion is undefined. Fractions are cut, so
// 0.999 becomes 0, and NaN becomes 255.
uint8_t toByte(double v) {
    if (std::isnan(v)) return 255;
    if (v <= 0) return 0;
    if (v >= 255) return 255;
    return uint8_t(v);
}
uint8_t toByte(int64_t v) { return v <= 0 ? 0 : (v >= 255 ? 255 : uint8_t(v)); }

// The XML section named by the file header.
std::string readXml(const Logical& logical, uint64_t size) {
    // The caller has checked that 48 logical bytes exist.
    uint8_t head[48];
    logical.copy(0, sizeof head, head);
    if (std::memcmp(head, "ASTM-E57", 8) != 0) throw ReadError::malformed("signature E57");
    const uint64_t xmlPhysical = load<uint64_t>(head + 24), xmlLength = load<uint64_t>(head + 32);
    if (xmlLength >= kTooLarge) throw ReadError::malformed("XML E57");
    const auto xmlStart = logicalOf(xmlPhysical);
    // Checked before the string is allocated, so a false length cannot ask for more memory than
    // the file holds.
    if (!xmlStart || !rangeFits(*xmlStart, xmlLength, size)) throw ReadError::malformed("XML E57");
    std::string raw(size_t(xmlLength), '\0');
    logical.copy(*xmlStart, xmlLength, reinterpret_cast<uint8_t*>(raw.data()));
    return sanitizeUtf8(raw);
}

// The prototype's fields the cloud takes, -1 for those absent.
struct FieldSlots {
    int ix, iy, iz, ii, ir, ig, ib;
    bool colour;
    // Indexes of the fields found, including a lone colour channel that is never stored; its
    // stream still limits how many records a packet yields.
    std::vector<int> used;
};

FieldSlots fieldSlots(const std::vector<E57Field>& fields) {
    auto indexOf = [&](const char* name) -> int {
        for (size_t i = 0; i < fields.size(); ++i)
            if (fields[i].name == name) return int(i);
        return -1;
    };
    FieldSlots f;
    f.ix = indexOf("cartesianX");
    f.iy = indexOf("cartesianY");
    f.iz = indexOf("cartesianZ");
    f.ii = indexOf("intensity");
    f.ir = indexOf("colorRed");
    f.ig = indexOf("colorGreen");
    f.ib = indexOf("colorBlue");
    f.colour = f.ir >= 0 && f.ig >= 0 && f.ib >= 0;
    for (int k : {f.ix, f.iy, f.iz, f.ii, f.ir, f.ig, f.ib})
        if (k >= 0) f.used.push_back(k);
    return f;
}

// One data packet's bytes gathered from its pages, and its streams within them.
struct Packet {
    // These point into `bytes`, so they are valid only until the next readPacket. Both vectors
    // must already have one entry per field.
    std::vector<const uint8_t*> buffers;
    std::vector<uint64_t> lengths;
    std::vector<uint8_t> bytes;
    uint64_t length = 0;
};

// The packet at `at`; false where the packets end.
bool readPacket(const Logical& logical, uint64_t at, uint64_t size, size_t fieldCount, Packet& p) {
    // `at` must not exceed `size`, or this subtraction wraps.
    if (size - at < 6) return false;
    uint8_t ph[6];
    logical.copy(at, 6, ph);
    if (ph[0] != 1) return false;
    // The packet stores its length minus one: 23 means 24 bytes.
    p.length = uint64_t(load<uint16_t>(ph + 2)) + 1;
    const uint64_t streams = load<uint16_t>(ph + 4);
    if (streams != fieldCount) throw ReadError::malformed("paquet E57 : nombre de flux différent du prototype");
    if (!rangeFits(at, 6 + 2 * streams, size)) throw ReadError::malformed("paquet E57 hors limites");
    const uint64_t held = std::min(p.length, size - at);
    // Never smaller than the header and its length table, so the loop below stays in bounds even
    // when the packet claims to be shorter.
    p.bytes.resize(size_t(std::max<uint64_t>(held, 6 + 2 * streams)));
    logical.copy(at, p.bytes.size(), p.bytes.data());
    uint64_t cursor = 6 + 2 * streams;
    for (uint64_t k = 0; k < streams; ++k) {
        p.lengths[k] = load<uint16_t>(p.bytes.data() + 6 + 2 * k);
        p.buffers[k] = p.bytes.data() + cursor;
        cursor += p.lengths[k];
    }
    // The stream pointers are used only once this passes. The sum must fit both the declared
    // length and the bytes present, since a packet may claim more than the file has.
    if (cursor > p.length || cursor > held) throw ReadError::malformed("paquet E57 hors limites");
    return true;
}

// The first `take` records of a packet appended to the cloud.
void appendRecords(const std::vector<E57Field>& fields, const FieldSlots& f, const Packet& p, uint64_t take,
                   PointCloud& c) {
    const size_t base = c.x.size();
    c.x.resize(base + take, 0.0f);
    c.y.resize(base + take, 0.0f);
    c.z.resize(base + take, 0.0f);
    std::vector<float>* axes[3] = {&c.x, &c.y, &c.z};
    const int axisField[3] = {f.ix, f.iy, f.iz};
    for (int a = 0; a < 3; ++a) {
        // An axis the prototype lacks keeps the zeros from the resize.
        if (axisField[a] < 0) continue;
        float* dst = axes[a]->data() + base;
        decode(fields[axisField[a]], p.buffers[axisField[a]], p.lengths[axisField[a]], take,
               [&](uint64_t i, auto v) { dst[i] = float(v); });
    }
    auto bytesOf = [&](int k, std::vector<uint8_t>& out) {
        out.resize(base + take);
        uint8_t* dst = out.data() + base;
        decode(fields[k], p.buffers[k], p.lengths[k], take, [&](uint64_t i, auto v) { dst[i] = toByte(v); });
    };
    if (f.ii >= 0) bytesOf(f.ii, c.intensity);
    if (f.colour) {
        bytesOf(f.ir, c.red);
        bytesOf(f.ig, c.green);
        bytesOf(f.ib, c.blue);
    }
}

}  // namespace

namespace CloudReader {

PointCloud readE57(std::span<const uint8_t> file) {
    const Logical logical(file);
    const uint64_t size = logical.size();
    if (size < 48) throw ReadError::malformed("signature E57");
    const std::string xml = readXml(logical, size);

    const auto fileOffset = intAttr(xml, "fileOffset");
    const auto recordCount = intAttr(xml, "recordCount");
    if (!fileOffset || !recordCount) throw ReadError::malformed("points E57 absents");

    const Prototype proto = parsePrototype(xml);
    if (proto.foreignType) throw ReadError::malformed("prototype E57 : type de champ non pris en charge");
    if (proto.badRange) throw ReadError::malformed("prototype E57 : bornes entières inversées");
    if (proto.fields.empty()) throw ReadError::malformed("prototype E57");
    const std::vector<E57Field>& fields = proto.fields;

    const auto section = logicalOf(*fileOffset);
    if (!section || !rangeFits(*section, 24, size)) throw ReadError::malformed("section E57 hors limites");
    // The physical offset of the first packet sits 16 bytes into the section, hence the 24 bytes
    // checked above.
    const auto firstPacket = logicalOf(logical.get<uint64_t>(*section + 16));
    if (!firstPacket || *firstPacket > size) throw ReadError::malformed("section E57 hors limites");
    const FieldSlots slots = fieldSlots(fields);

    // No more records than the section's bytes can hold, whatever the XML claims.
    uint64_t minBits = 0;
    // The narrowest field used gives the largest possible count, so `room` is a true upper bound.
    for (int k : slots.used)
        minBits = minBits == 0 ? bitsPerValue(fields[k]) : std::min(minBits, bitsPerValue(fields[k]));
    const uint64_t room = minBits == 0 ? 0 : (size - *firstPacket) * 8 / minBits;
    const uint64_t wanted = std::min(*recordCount, room);

    PointCloud c;
    for (auto* v : {&c.x, &c.y, &c.z}) reserveLarge(*v, size_t(wanted));
    if (slots.ii >= 0) reserveLarge(c.intensity, size_t(wanted));
    if (slots.colour)
        for (auto* v : {&c.red, &c.green, &c.blue}) reserveLarge(*v, size_t(wanted));

    Packet packet;
    packet.buffers.resize(fields.size());
    packet.lengths.resize(fields.size());
    uint64_t produced = 0;
    uint64_t at = *firstPacket;
    // Bounded by the declared count; `wanted` serves only to reserve memory.
    while (produced < *recordCount) {
        if (!readPacket(logical, at, size, fields.size(), packet)) break;
        uint64_t records = slots.used.empty() ? 0 : UINT64_MAX;
        // The shortest stream decides, as padding can look like extra values: three 1-bit values
        // fill a byte that counts as 8, but 12 bytes of floats beside it bring the count back to
        // 3.
        for (int k : slots.used) records = std::min(records, valueCount(fields[k], packet.lengths[k]));
        const uint64_t take = std::min(records, *recordCount - produced);
        if (take > 0) {
            appendRecords(fields, slots, packet, take, c);
            produced += take;
        }
        // Packets start on multiples of 4: from 80, a length of 25 leads to 108. The length is at
        // least 1, so `at` moves forward on each turn.
        const uint64_t next = (at + packet.length + 3) & ~uint64_t(3);
        if (next >= size) break;
        at = next;
    }
    return c;
}

// The mapping lives until the return, which is long enough because the values are copied into the
// cloud's own columns.
PointCloud readE57(const std::string& path) {
    MappedFile file = mapCloudFile(path);
    return readE57(file.bytes());
}

}  // namespace CloudReader

}  // namespace talvex
