/*
 * Turns four kinds of GNSS record into Fix values: post-processed CSV rows, gga.txt sentences, and
 * GGA and NavSatFix messages in ROS bags. Both bag readers go through readBag, which hands each
 * message to a filter and a decoder and sorts the result by time. The decoders walk the raw bytes
 * through Message and must check a range before reading it. Records that fail to parse are
 * skipped, and an unreadable file gives an empty list. CSV times stay seconds of the day, in file
 * order; the other sources give times on the scan's clock.
 */
#include "engine/georef/gnss_readers.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <functional>

#include "engine/core/common/cstring.h"
#include "engine/core/common/lignes.h"
#include "engine/core/common/mapped_file.h"
#include "engine/core/common/numfmt.h"
#include "engine/odometry/bag/rosbag_reader.h"

namespace talvex::Georeference {

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// A whole field as a number: no blanks around it.
std::optional<double> number(std::string_view s) {
    // The empty test must come first, since front() and back() are undefined on an empty view.
    if (s.empty() || blank(s.front()) || blank(s.back())) return std::nullopt;
    return parseDouble(s);
}
std::optional<long long> integer(std::string_view s) {
    if (s.empty() || blank(s.front()) || blank(s.back())) return std::nullopt;
    return parseInt(s);
}

// With keepEmpty "a,,b" gives three parts, without it two. The parts are views into s, so the text
// must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep, bool keepEmpty) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (true) {
        const size_t at = s.find(sep, start);
        const std::string_view part = s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
        if (keepEmpty || !part.empty()) out.push_back(part);
        if (at == std::string_view::npos) break;
        start = at + 1;
    }
    return out;
}

// Lines broken at every newline a text editor may have left: LF, VT, FF, CR,
// CR-LF, NEL, LINE SEPARATOR and PARAGRAPH SEPARATOR; empty lines dropped.
std::vector<std::string_view> anyNewlineLines(std::string_view t) {
    std::vector<std::string_view> out;
    size_t start = 0, i = 0;
    // Closes the line that ends before `end` and resumes at `next`, past the whole separator,
    // which may be one to three bytes long.
    auto cut = [&](size_t end, size_t next) {
        if (end > start) out.push_back(t.substr(start, end - start));
        start = i = next;
    };
    while (i < t.size()) {
        // Read as unsigned, because the UTF-8 lead bytes 0xC2 and 0xE2 would be negative in a
        // signed char and match nothing.
        const unsigned char c = static_cast<unsigned char>(t[i]);
        if (c == '\n' || c == '\v' || c == '\f') {
            cut(i, i + 1);
        } else if (c == '\r') {
            cut(i, i + 1 < t.size() && t[i + 1] == '\n' ? i + 2 : i + 1);
        } else if (c == 0xC2 && i + 1 < t.size() && static_cast<unsigned char>(t[i + 1]) == 0x85) {
            cut(i, i + 2);
        } else if (c == 0xE2 && i + 2 < t.size() && static_cast<unsigned char>(t[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(t[i + 2]) == 0xA8 || static_cast<unsigned char>(t[i + 2]) == 0xA9)) {
            cut(i, i + 3);
        } else {
            ++i;
        }
    }
    // Keeps a last line that has no newline after it.
    cut(t.size(), t.size());
    return out;
}

void sortByTime(std::vector<Fix>& fixes) {
    // The sort is stable, so fixes with equal times keep the order in which they were read.
    std::stable_sort(fixes.begin(), fixes.end(), [](const Fix& a, const Fix& b) { return a.time < b.time; });
}

// Every message of a bag through `take`; what was taken before a failure stays.
std::vector<Fix> readBag(const std::string& path,
                         const std::function<std::optional<Fix>(const RosbagReader::RawMessage&)>& take) {
    std::vector<Fix> fixes;
    // Two levels of try separate two failures: a bag that cannot be opened gives an empty list,
    // while an error during reading keeps the fixes already collected.
    try {
        RosbagReader reader(path);
        try {
            reader.read(std::nullopt, nullptr, [&](const RosbagReader::RawMessage& m) {
                if (auto f = take(m)) fixes.push_back(*f);
            });
        } catch (...) {
        }
    } catch (...) {
        return {};
    }
    sortByTime(fixes);
    return fixes;
}

std::string upper(std::string s) {
    for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// NMEA ddmm.mmmm, or plain degrees below 100; the sign is the hemisphere's.
double degreesOf(double raw) {
    // The raw sign is dropped here; callers negate the result for S and W.
    const double v = std::fabs(raw);
    if (v < 100) return v;
    const double d = std::floor(v / 100);
    // For 4545.6, d is 45 and the remaining 45.6 minutes add 0.76, giving 45.76 degrees.
    return d + (v - 100 * d) / 60;
}

// Bounds-checked little-endian reads at offsets computed in 64 bits, so that
// lengths read from the message cannot wrap an offset back into range.
struct Message {
    std::span<const uint8_t> b;
    // Written as a subtraction so that at + n cannot overflow; the first test keeps the
    // subtraction itself from going below zero.
    bool fits(uint64_t at, uint64_t n) const { return at <= b.size() && n <= b.size() - at; }
    template <typename T>
    T get(uint64_t at) const {
        T v;
        // memcpy because the offsets follow variable-length strings and may be unaligned. Nothing
        // is checked here: fits must have accepted the range first.
        std::memcpy(&v, b.data() + at, sizeof(T));
        return v;
    }
};

}  // namespace

std::vector<Fix> readPPKFixes(const std::string& path) {
    std::string text;
    std::vector<Fix> out;
    if (!readWholeFile(path, text)) return out;
    for (const std::string& line : lignes(text, true)) {
        if (line[0] == '#') continue;
        const auto f = split(line, ',', false);
        if (f.size() < 5) continue;
        const auto lat = number(f[1]), lon = number(f[2]), h = number(f[3]);
        const auto q = integer(f[4]);
        if (!lat || !lon || !h || !q) continue;
        const size_t T = f[0].find('T');
        if (T == std::string_view::npos) continue;
        // Twelve characters hold a time such as 22:13:38.000. A shorter one may bring its trailing
        // Z along, which is removed below.
        const auto hms = split(f[0].substr(T + 1, 12), ':', false);
        if (hms.size() != 3) continue;
        std::string sec(hms[2]);
        sec.erase(std::remove(sec.begin(), sec.end(), 'Z'), sec.end());
        const auto hh = number(hms[0]), mm = number(hms[1]), ss = number(sec);
        if (!hh || !mm || !ss) continue;
        // 22:13:38 becomes 79200 + 780 + 38 = 80018. The date is ignored, and 99 and 1.0 are the
        // defaults of Fix for sources without those values.
        out.push_back({*hh * 3600 + *mm * 60 + *ss, *lat, *lon, *h, int32_t(*q), 99, 1.0});
    }
    return out;
}

std::vector<Fix> readGGAText(const std::string& folder, double nearTime) {
    std::string text;
    std::vector<Fix> out;
    if (!readWholeFile(folder + "/gga.txt", text)) return out;
    // Midnight of the scan's day: for 1700000000 this is 1699920000.
    const double dayStart = std::floor(nearTime / 86400) * 86400;
    std::string_view last;
    bool haveLast = false;
    for (const std::string_view line : anyNewlineLines(text)) {
        // Empty fields are kept because NMEA fields are identified by position; dropping one would
        // shift those after it.
        const auto f = split(line, ',', true);
        if (f.size() < 10) continue;
        // Only the ending is tested, so both $GPGGA and $GNGGA are accepted.
        if (f[0].empty() || f[0].front() != '$' || !f[0].ends_with("GGA")) continue;
        // A logger that repeats its last sentence gives one position, not two.
        if (haveLast && line == last) continue;
        last = line;
        haveLast = true;
        const auto t = number(f[1]), latRaw = number(f[2]), lonRaw = number(f[4]), hdop = number(f[8]),
                   alt = number(f[9]);
        const auto q = integer(f[6]), sats = integer(f[7]);
        if (!t || !latRaw || !lonRaw || !hdop || !alt || !q || !sats) continue;
        double lat = std::floor(*latRaw / 100) + std::fmod(*latRaw, 100) / 60;
        if (f[3] == "S") lat = -lat;
        double lon = std::floor(*lonRaw / 100) + std::fmod(*lonRaw, 100) / 60;
        if (f[5] == "W") lon = -lon;
        // Unpacks hhmmss: 221320 gives 22 hours, 13 minutes and 20 seconds, or 80000 s after
        // midnight.
        double time = dayStart + std::floor(*t / 10000) * 3600 + std::floor(std::fmod(*t / 100, 100)) * 60 +
                      std::fmod(*t, 100);
        // Moves a sentence to the neighbouring day when it lies more than half a day from the
        // scan. At 23:59:50 against a scan starting at 00:00:10 it first lands 86380 s late, then
        // 20 s early.
        if (time - nearTime > 43200) time -= 86400;
        if (nearTime - time > 43200) time += 86400;
        out.push_back({time, lat, lon, *alt, int32_t(*q), int32_t(*sats), *hdop});
    }
    sortByTime(out);
    return out;
}

std::optional<Fix> decodeGGA(std::span<const uint8_t> bytes, double time) {
    const Message m{bytes};
    // Reads a 32-bit length and the text after it. The raw length is returned too, because the
    // offsets must advance by the bytes in the message, whatever size the cleaned text has.
    auto stringAt = [&](uint64_t at) -> std::optional<std::pair<std::string, uint64_t>> {
        if (!m.fits(at, 4)) return std::nullopt;
        const uint64_t n = m.get<uint32_t>(at);
        if (!m.fits(at + 4, n)) return std::nullopt;
        return std::pair{sanitizeUtf8({reinterpret_cast<const char*>(bytes.data() + at + 4), size_t(n)}), n};
    };
    const auto s1 = stringAt(0);
    if (!s1) return std::nullopt;
    const auto s2 = stringAt(4 + s1->second);
    if (!s2) return std::nullopt;
    // Skips two strings, each with its 4-byte length. If both are empty, s is 8; with one-letter
    // hemispheres r is then 21, o is 34, and the message needs 58 bytes.
    const uint64_t s = 8 + s1->second + s2->second;
    if (!m.fits(s, 8)) return std::nullopt;
    const auto latHemi = stringAt(s + 8);
    if (!latHemi) return std::nullopt;
    const uint64_t r = s + 12 + latHemi->second;
    if (!m.fits(r, 8)) return std::nullopt;
    const auto lonHemi = stringAt(r + 8);
    if (!lonHemi) return std::nullopt;
    const uint64_t o = r + 12 + lonHemi->second;
    // 24 bytes cover two 32-bit integers and two doubles.
    if (!m.fits(o, 24)) return std::nullopt;
    Fix f;
    f.time = time;
    f.lat = degreesOf(m.get<double>(s));
    f.lon = degreesOf(m.get<double>(r));
    if (upper(latHemi->first).starts_with("S")) f.lat = -f.lat;
    if (upper(lonHemi->first).starts_with("W")) f.lon = -f.lon;
    // Unsigned in the message; a value past the 32-bit signed range keeps its bits.
    f.qual = int32_t(m.get<uint32_t>(o));
    f.sats = int32_t(m.get<uint32_t>(o + 4));
    f.hdop = m.get<double>(o + 8);
    f.alt = m.get<double>(o + 16);
    return f;
}

std::optional<Fix> decodeNavSatFix(std::span<const uint8_t> bytes, double time) {
    const Message m{bytes};
    if (bytes.size() < 16) return std::nullopt;
    const uint64_t k = m.get<uint32_t>(12);
    // The fixed part after the k-byte string ends at 43 + k: the status at 16, then three doubles
    // at 19, 27 and 35. Since k is held in 64 bits, the sum cannot wrap.
    if (!m.fits(0, k + 43)) return std::nullopt;
    const int8_t status = m.get<int8_t>(16 + k);
    const double lat = m.get<double>(19 + k), lon = m.get<double>(27 + k), alt = m.get<double>(35 + k);
    if (status < 0) return std::nullopt;
    // A position at zero latitude and longitude is treated as not filled in and dropped.
    if (std::fabs(lat) <= 1e-9 && std::fabs(lon) <= 1e-9) return std::nullopt;
    // Status 0 becomes quality 1, status 1 becomes 2, and anything higher becomes 4, so the GGA
    // scale serves both kinds of message.
    return Fix{time, lat, lon, alt, status == 0 ? 1 : status == 1 ? 2 : 4, 99, 1.0};
}

std::vector<Fix> readGPSBag(const std::string& bagPath) {
    return readBag(bagPath, [](const RosbagReader::RawMessage& m) -> std::optional<Fix> {
        // GGA messages are recognised by their topic name, in any case; the message type is not
        // consulted.
        if (upper(m.connection.topic).find("GGA") == std::string::npos) return std::nullopt;
        return decodeGGA(m.bytes, m.timeSeconds());
    });
}

std::vector<Fix> readNavSatFixBag(const std::string& bagPath) {
    return readBag(bagPath, [](const RosbagReader::RawMessage& m) -> std::optional<Fix> {
        // Here the message type decides, so the topic may have any name.
        if (m.connection.messageType.find("NavSatFix") == std::string::npos) return std::nullopt;
        return decodeNavSatFix(m.bytes, m.timeSeconds());
    });
}

}  // namespace talvex::Georeference
