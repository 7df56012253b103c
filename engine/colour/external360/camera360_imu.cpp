/*
 * Reads the 360 camera's angular rates, either from the records at the end of its video or from a
 * CSV, and matches the video's rates against the scanner's gyroscope. empreinte runs the chain:
 * findDido picks the video, loadImuFromDidoTrailer decodes it, scanGyro puts the scan on a
 * millisecond scale, and gyroSync yields the correlation, offset and rotation. A step that finds
 * nothing ends the chain with none. The CSV reader gives the same sample type but takes no part in
 * that chain.
 */
#include "engine/colour/external360/camera360_imu.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "engine/core/common/cstring.h"
#include "engine/core/common/lignes.h"
#include "engine/core/common/mapped_file.h"
#include "engine/core/common/numfmt.h"

namespace talvex::External360 {

namespace {

namespace fs = std::filesystem;

// Trailer geometry, counted back from the end of the file.
constexpr uint64_t kFooter = 72;
// The index starts 328 bytes before the end and holds 250 / 10 = 25 entries, so it stops 78 bytes
// before the end, clear of the 72-byte footer.
constexpr uint64_t kIndexFromEnd = 328;
constexpr uint64_t kIndexBytes = 250;
constexpr uint64_t kEntrySize = 10;
constexpr uint64_t kSampleSize = 20;
// A first sieve on the record's bytes: 20000 bytes make 1000 samples, so the later count test,
// which wants 1001, is the stricter one.
constexpr uint64_t kMinImuRecord = 20000;
constexpr uint64_t kMinTimeRecord = 16;
constexpr uint8_t kImuKind = 3, kTimeKind = 4;
// Gyro counts to the camera's unit, sign included.
constexpr double kCount = -2000.0 / 32768.0;
// Delay of the gyro stamps behind the time base, in ms.
constexpr double kStampDelayMs = 168.4;

// Owns one descriptor and closes it on destruction; copying is deleted because two owners would
// close the same number twice. A failed open leaves fd_ negative, which ok() reports.
class ReadOnlyFile {
public:
    explicit ReadOnlyFile(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~ReadOnlyFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
    bool ok() const { return fd_ >= 0; }
    std::optional<uint64_t> size() const {
        struct stat st {};
        if (::fstat(fd_, &st) != 0 || st.st_size < 0) return std::nullopt;
        return uint64_t(st.st_size);
    }
    // Exactly `count` bytes at `offset`, or false.
    bool readAt(uint64_t offset, uint8_t* out, uint64_t count) const {
        // pread may deliver less than asked, so the loop advances until the count is met. An
        // interrupted call is retried, while the end of the file comes back as 0 and fails, with
        // `out` possibly filled in part.
        while (count > 0) {
            const ssize_t n = ::pread(fd_, out, size_t(std::min<uint64_t>(count, 1 << 30)), off_t(offset));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            out += n;
            offset += uint64_t(n);
            count -= uint64_t(n);
        }
        return true;
    }

private:
    int fd_ = -1;
};

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
// Each byte is widened before its shift: as a plain int, a top byte of 0x80 or more shifted by 24
// would reach the sign bit.
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
int64_t le64s(const uint8_t* p) {
    uint64_t v = 0;
    // Gathered unsigned from the top byte down; the cast then turns values with the top bit set
    // into negative stamps.
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return int64_t(v);
}

struct IndexEntry {
    uint32_t size = 0, offset = 0;
};

// To std::filesystem a name such as ".dido" is all stem, so it yields an empty string here and
// does not pass for a video.
std::string lowerExtension(const fs::path& name) {
    std::string ext = name.extension().string();
    if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return ext;
}

}  // namespace

std::optional<std::string> findDido(const std::string& folder) {
    const fs::path base(folder);
    for (const fs::path& dir : {base / "360", base / "video360", base}) {
        std::vector<std::string> names;
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        // A folder that is absent or cannot be listed passes the turn to the next one instead of
        // ending the search.
        if (ec) continue;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            const fs::path name = it->path().filename();
            // The entry's type is not looked at, so a folder named v.dido qualifies too. Names
            // compare byte by byte, which puts B.DIDO before a.dido.
            if (lowerExtension(name) == "dido") names.push_back(name.string());
        }
        // Listings come in no particular order; by name the choice is stable.
        if (!names.empty()) return (dir / *std::min_element(names.begin(), names.end())).string();
    }
    return std::nullopt;
}

std::optional<std::vector<GyroSample>> loadImuFromDidoTrailer(const std::string& video) {
    ReadOnlyFile file(video);
    if (!file.ok()) return std::nullopt;
    const auto size = file.size();
    // Past this test the subtractions that locate the footer and the index cannot wrap below zero.
    if (!size || *size <= kIndexFromEnd) return std::nullopt;
    const uint64_t end = *size;

    uint8_t footer[kFooter];
    if (!file.readAt(end - kFooter, footer, kFooter)) return std::nullopt;
    // The magic fills the footer's last 32 bytes, 40 to 71, and so ends the file; the trailer's
    // length is the 32-bit number at byte 32.
    if (std::memcmp(footer + 40, didoMagic.data(), didoMagic.size()) != 0) return std::nullopt;
    const uint64_t trailerSize = le32(footer + 32);
    if (trailerSize < 1 || trailerSize > end) return std::nullopt;

    uint8_t index[kIndexBytes];
    if (!file.readAt(end - kIndexFromEnd, index, kIndexBytes)) return std::nullopt;
    std::optional<IndexEntry> imu, timeBase;
    // An entry has its kind at byte 0, its size at 2 and its offset at 6. A later entry of the
    // same kind replaces an earlier one, even when it is smaller and then fails the size test.
    for (uint64_t e = 0; e < kIndexBytes / kEntrySize; ++e) {
        const uint8_t* p = index + e * kEntrySize;
        const IndexEntry entry{le32(p + 2), le32(p + 6)};
        if (p[0] == kImuKind) imu = entry;
        if (p[0] == kTimeKind) timeBase = entry;
    }
    if (!imu || !timeBase || imu->size < kMinImuRecord || timeBase->size < kMinTimeRecord) return std::nullopt;
    // Sizes and offsets come from the file: both records must lie inside the
    // trailer (sums in 64 bits) before anything is allocated or read.
    const uint64_t start = end - trailerSize;
    auto inside = [&](const IndexEntry& r) { return uint64_t(r.offset) + uint64_t(r.size) <= trailerSize; };
    if (!inside(*imu) || !inside(*timeBase)) return std::nullopt;

    uint8_t timeBytes[kMinTimeRecord];
    if (!file.readAt(start + timeBase->offset, timeBytes, kMinTimeRecord)) return std::nullopt;
    // The first 8 of the 16 bytes read become the zero of the sample clock; the rest are not used.
    const int64_t t0 = le64s(timeBytes);

    // The division drops a tail shorter than one sample: 20039 bytes still give 1001.
    const uint64_t count = imu->size / kSampleSize;
    if (count < 1001) return std::nullopt;
    std::vector<GyroSample> samples;
    samples.reserve(size_t(count));
    // Read in pieces of whole samples: a large record needs no copy of its own.
    constexpr uint64_t kPieceSamples = 1 << 14;
    std::vector<uint8_t> piece(size_t(kPieceSamples * kSampleSize));
    for (uint64_t first = 0; first < count; first += kPieceSamples) {
        const uint64_t n = std::min(kPieceSamples, count - first);
        if (!file.readAt(start + imu->offset + first * kSampleSize, piece.data(), n * kSampleSize))
            return std::nullopt;
        for (uint64_t i = 0; i < n; ++i) {
            const uint8_t* p = piece.data() + i * kSampleSize;
            const int64_t t = le64s(p);
            // Exact in 64 bits unless damaged stamps lie too far apart to subtract.
            int64_t diff = 0;
            const double dt = __builtin_sub_overflow(t, t0, &diff) ? double(t) - double(t0) : double(diff);
            // Rates are stored shifted, with 32768 standing for zero. Bytes 8 to 13 of the sample
            // are passed over.
            const double A = double(le16(p + 14)) - 32768.0, B = double(le16(p + 16)) - 32768.0,
                         C = double(le16(p + 18)) - 32768.0;
            // With t0 = 2000000, a stamp of 3000000 gives 1000000 / 1000 - 168.4 = 831.6 ms. The
            // last two rates swap places: counts 1, 2, 3 come out as about -0.061, -0.183, -0.122.
            samples.push_back({dt / 1000.0 - kStampDelayMs, {kCount * A, kCount * C, kCount * B}});
        }
    }
    return samples;
}

std::optional<std::vector<GyroSample>> loadImuCsv(const std::string& file) {
    std::string text;
    if (!readWholeFile(file, text) || !isValidUtf8(text)) return std::nullopt;
    std::vector<GyroSample> samples;
    bool first = true;
    for (const std::string& line : lignes(text, true)) {
        // A header is accepted on the first line alone; a later t_ms line drops out because its
        // first field is not a number.
        const bool header = first && line.rfind("t_ms", 0) == 0;
        first = false;
        if (header) continue;
        double v[4];
        int fields = 0;
        bool good = true;
        size_t at = 0;
        while (fields < 4 && at <= line.size()) {
            size_t comma = line.find(',', at);
            if (comma == std::string::npos) comma = line.size();
            const std::string_view field(line.data() + at, comma - at);
            at = comma + 1;
            // Empty fields take no place: 7,,1,,2,3 reads as 7, 1, 2, 3.
            if (field.empty()) continue;
            const auto parsed = parseDouble(field);
            // Rates that are not finite numbers would poison the correlation.
            if (!parsed || !std::isfinite(*parsed)) good = false;
            else v[fields] = *parsed;
            // A bad field still uses up its place. Otherwise x,1,2,3,4 would pass as the sample 1,
            // 2, 3, 4.
            ++fields;
        }
        if (fields < 4 || !good) continue;
        samples.push_back({v[0], {v[1], v[2], v[3]}});
    }
    if (samples.size() < 101) return std::nullopt;
    return samples;
}

std::vector<GyroSample> scanGyro(std::span<const ImuSample> imu) {
    std::vector<GyroSample> out;
    out.reserve(imu.size());
    for (const ImuSample& s : imu) out.push_back({s.time * 1000.0, s.gyro});
    return out;
}

std::optional<Empreinte> empreinte(const std::string& projectFolder, std::span<const ImuSample> imu) {
    const auto video = findDido(projectFolder);
    if (!video) return std::nullopt;
    const auto camera = loadImuFromDidoTrailer(*video);
    if (!camera) return std::nullopt;
    const std::vector<GyroSample> scan = scanGyro(imu);
    // The camera goes first and the scan second; this order sets the sense of the offset and
    // rotation that callers receive.
    const auto sync = gyroSync(*camera, scan);
    if (!sync) return std::nullopt;
    return Empreinte{sync->corr, sync->offsetMs / 1000.0, sync->R};
}

}  // namespace talvex::External360
