/*
 * Turns the text of a livo.conf into values in a TrelkSettings. The path overload opens the file
 * and passes the stream to the other one, which cuts comments, splits each remaining line at its
 * separator, looks the key up and writes the value through the SettingRef the key yields. The
 * number parsers return an empty optional plus a reason, so a rejected value leaves the earlier
 * one in place and reading goes on. Padding and clamping wait until the last line, since
 * layer_init_num depends on the final max_layer whatever the order of the keys.
 */
#include "tools/livo/livo_conf.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>

#include "engine/core/common/numfmt.h"

namespace trelk {

namespace {

// "\r" is here because the file is opened in binary mode, where CRLF line ends keep it.
constexpr std::string_view kBlanks = " \t\r\n";

std::string_view trim(std::string_view s) {
    const auto a = s.find_first_not_of(kBlanks);
    if (a == std::string_view::npos) return {};
    const auto b = s.find_last_not_of(kBlanks);
    return s.substr(a, b - a + 1);
}

const char* kNotANumber = "nombre attendu";
const char* kOutOfRange = "nombre hors limites";

// Has no failure result: a word outside the list, "2" included, reads as false without a warning.
// Only ASCII letters are lowered, so the locale plays no part.
bool parseBool(std::string_view v) {
    std::string low(v);
    for (char& c : low)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return low == "1" || low == "true" || low == "yes" || low == "on" || low == "oui";
}

// A list at spaces, tabs, commas, semicolons and brackets; empty pieces dropped.
std::optional<std::vector<double>> parseList(std::string_view v, std::string* reason) {
    std::vector<double> out;
    constexpr std::string_view kSeparators = " \t,;[]";
    std::size_t i = 0;
    while (i < v.size()) {
        const std::size_t a = v.find_first_not_of(kSeparators, i);
        if (a == std::string_view::npos) break;
        std::size_t b = v.find_first_of(kSeparators, a);
        if (b == std::string_view::npos) b = v.size();
        // One bad piece rejects the whole list, so a caller gets either complete data or nothing.
        // The comma is a separator here: "0,25" gives the two values 0 and 25.
        const auto d = leadingDouble(v.substr(a, b - a), reason);
        if (!d) return std::nullopt;
        out.push_back(*d);
        i = b;
    }
    return out;
}

}  // namespace

std::string settingsPath(const std::string& dir) {
    if (dir.empty() || dir.back() == '/' || dir.back() == '\\') return dir + "livo.conf";
    return dir + "/livo.conf";
}

std::optional<double> leadingDouble(std::string_view text, std::string* reason) {
    const auto [v, used] = talvex::parseDoublePrefix(text);
    if (used == 0) {
        if (reason) *reason = kNotANumber;
        return std::nullopt;
    }
    // strtod's range errors: an overflow to infinity that was not written as
    // one, or an underflow of a non-zero mantissa to zero.
    const std::string_view number = text.substr(0, used);
    // "inf" is accepted as written, while "1e999" also parses to infinity but has no "i" and is
    // refused.
    const bool writtenInfinite = number.find_first_of("iI") != std::string_view::npos;
    bool nonZeroMantissa = false;
    for (char c : number) {
        // Digits of the exponent must not count: "0e5" is a true zero, whereas "1e-999" has
        // mantissa 1 and became zero by underflow.
        if (c == 'e' || c == 'E') break;
        if (c >= '1' && c <= '9') nonZeroMantissa = true;
    }
    if ((std::isinf(v) && !writtenInfinite) || (v == 0 && nonZeroMantissa)) {
        if (reason) *reason = kOutOfRange;
        return std::nullopt;
    }
    return v;
}

std::optional<int32_t> leadingInt32(std::string_view text, std::string* reason) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // 64 bits, because the sign is applied after the digits: "-2147483648" has a magnitude one
    // above INT32_MAX and is still valid.
    int64_t v = 0;
    const char* first = text.data() + i;
    const auto r = std::from_chars(first, text.data() + text.size(), v, 10);
    // from_chars takes neither leading blanks nor "+", hence the skipping above. Too many digits
    // even for 64 bits is still a number, so that error passes here and gets the range reason
    // below.
    if (r.ptr == first || (r.ec != std::errc() && r.ec != std::errc::result_out_of_range)) {
        if (reason) *reason = kNotANumber;
        return std::nullopt;
    }
    if (negative) v = -v;
    if (r.ec == std::errc::result_out_of_range || v < INT32_MIN || v > INT32_MAX) {
        if (reason) *reason = kOutOfRange;
        return std::nullopt;
    }
    return int32_t(v);
}

int32_t leadingInt(const char* text) {
    if (!text) return 0;
    std::string_view s(text);
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n')) s.remove_prefix(1);
    // No number and out of range both end as 0; the reason is not asked for.
    return leadingInt32(s, nullptr).value_or(0);
}

bool readLivoConf(const std::string& path, TrelkSettings& s, const MessageSink& warn) {
    std::ifstream in(path, std::ios::binary);
    // Returns before anything is written, so the padding and clamps do not touch the defaults of
    // an absent file.
    if (!in) return false;
    readLivoConf(in, path, s, warn);
    return true;
}

void readLivoConf(std::istream& in, const std::string& path, TrelkSettings& s, const MessageSink& warn) {
    std::string line;
    int lineNo = 0;
    const std::string where = path + ":";
    while (std::getline(in, line)) {
        // Counted before blank and comment lines are skipped, so warnings give the line as an
        // editor shows it.
        ++lineNo;
        std::string_view l = line;
        if (const auto hash = l.find('#'); hash != std::string_view::npos) l = l.substr(0, hash);
        l = trim(l);
        if (l.empty()) continue;
        // "=" is searched first over the whole line, and ":" serves only when there is none:
        // "a=b:1" splits into "a" and "b:1".
        auto sep = l.find('=');
        if (sep == std::string_view::npos) sep = l.find(':');
        const std::string at = where + std::to_string(lineNo);
        if (sep == std::string_view::npos) {
            warn("trelk : " + at + " ignorée (pas de « = »)");
            continue;
        }
        std::string_view key = trim(l.substr(0, sep));
        const std::string_view value = trim(l.substr(sep + 1));
        // Only the part after the last slash names the setting: "mapping/voxel/voxel_size" becomes
        // "voxel_size".
        if (const auto slash = key.rfind('/'); slash != std::string_view::npos) key = key.substr(slash + 1);
        const SettingKey* k = findSettingKey(key);
        if (!k) {
            warn("trelk : clé inconnue « " + std::string(key) + " » (" + at + ") ignorée");
            continue;
        }
        std::string reason;
        // Captures by reference, so it reports the reason as it stands when called, after the
        // parser or the length check has filled it.
        auto invalid = [&] {
            warn("trelk : " + at + " valeur invalide pour « " + std::string(key) + " » (" + reason + ") ignorée");
        };
        // A pointer into `s`, wrapped in a variant. Its alternative must agree with k->type, or
        // std::get throws.
        const SettingRef field = k->field(s);
        switch (k->type) {
            case SettingType::Bool:
                *std::get<bool*>(field) = parseBool(value);
                break;
            case SettingType::Int: {
                const auto v = leadingInt32(value, &reason);
                if (!v) {
                    invalid();
                    break;
                }
                if (std::holds_alternative<std::monostate>(field)) {
                    // lidar_type: only the per-point-time road exists.
                    if (*v != 2)
                        warn("trelk : lidar_type " + std::string(value) +
                             " ignoré — seule la voie velodyne (2, temps par point) existe");
                    break;
                }
                *std::get<int32_t*>(field) = *v;
                break;
            }
            case SettingType::Double: {
                const auto v = leadingDouble(value, &reason);
                if (!v) invalid();
                else *std::get<double*>(field) = *v;
                break;
            }
            case SettingType::Doubles: {
                auto v = parseList(value, &reason);
                // A listSize of 0 or less leaves the length free. A wrong length is turned into an
                // empty optional to share the rejection path below, so a list is replaced whole or
                // not at all.
                if (v && k->listSize > 0 && int(v->size()) != k->listSize) {
                    reason = std::string(k->name) + " attend " + std::to_string(k->listSize) + " valeurs";
                    v.reset();
                }
                if (!v) invalid();
                else *std::get<std::vector<double>*>(field) = std::move(*v);
                break;
            }
            case SettingType::Ints: {
                auto v = parseList(value, &reason);
                std::vector<int32_t> ints;
                if (v) {
                    for (double d : *v) {
                        // Truncated toward zero, as an integer cast does.
                        if (!(std::trunc(d) >= INT32_MIN && std::trunc(d) <= INT32_MAX)) {
                            // NaN lands here too: it fails both comparisons, which is why the test
                            // is written as a negation.
                            reason = kOutOfRange;
                            v.reset();
                            break;
                        }
                        ints.push_back(int32_t(d));
                    }
                }
                if (!v) invalid();
                else *std::get<std::vector<int32_t>*>(field) = std::move(ints);
                break;
            }
        }
    }
    std::vector<int32_t>& layers = s.lio.layer_init_num;
    // An empty list is valid input, and the padding below copies the last entry, so one must
    // exist.
    if (layers.empty()) layers.push_back(5);
    // Every layer up to max_layer needs its point threshold.
    // Capped so that a wild max_layer cannot exhaust memory here.
    constexpr int64_t kMostLayers = 64;
    // max_layer 6 with five entries appends two, for seven in all. A longer list is never
    // shortened, and a negative max_layer adds nothing. At the cap the list stops at 65 entries.
    while (int64_t(layers.size()) <= std::min<int64_t>(s.lio.max_layer, kMostLayers))
        layers.push_back(layers.back());
    s.lio.point_filter_num = std::max(s.lio.point_filter_num, 1);
    s.progress_every = std::max(s.progress_every, 1);
}

}  // namespace trelk
