/*
 * Finds the camera pictures in a bag, keeps their positions as lines of text, and later fetches
 * single pictures from those positions. Building walks the bag once and locates the JPEG inside
 * each message; the text writer and the parser must agree on ten fields in the same order. Reading
 * goes through process-wide state behind one lock: open bag files and the last uncompressed chunk,
 * so neighbouring pictures of one chunk cost one load. Before use, an open file is compared with
 * what is now at its path and dropped if they differ.
 */
#include "engine/colour/image_bag_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include "engine/colour/image_colorizer.h"
#include "engine/core/common/atomic_file.h"
#include "engine/core/common/numfmt.h"
#include "engine/odometry/bag/lz4_frame.h"
#include "engine/odometry/bag/rosbag_reader.h"

namespace talvex {

namespace {

// Assembled byte by byte, so neither the host's byte order nor the alignment of p matters. The
// caller must have checked that four bytes are there.
uint32_t u32le(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint32_t be16(const uint8_t* p) { return uint32_t(p[0]) << 8 | uint32_t(p[1]); }

bool isPicture(const RosbagConnection& c) { return ImageBagIndex::isPictureConnection(c.messageType, c.topic); }

// What identifies the file at a path: a bag rewritten or truncated since its
// reader was opened must not be read through that reader's old view.
struct FileIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtimeNs = 0;
    bool operator==(const FileIdentity&) const = default;
    static FileIdentity of(const struct stat& st) {
        return {st.st_dev, st.st_ino, st.st_size, int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
    }
};

// An open image bag read by positioned reads: nothing is mapped, so a file
// cut short under us gives a short read, never a fault.
class ChunkFile {
public:
    static std::unique_ptr<ChunkFile> open(const std::string& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return nullptr;
        // The object owns the descriptor from here on, so each early return below also closes it.
        std::unique_ptr<ChunkFile> f(new ChunkFile(fd));
        struct stat st {};
        char magic[13];
        if (::fstat(fd, &st) != 0 || !f->readAt(magic, sizeof magic, 0) ||
            std::memcmp(magic, "#ROSBAG V2.0\n", sizeof magic) != 0)
            return nullptr;
        // Taken from the open descriptor, not the path, so it describes the file actually being
        // read even if the path is replaced meanwhile.
        f->identity_ = FileIdentity::of(st);
        return f;
    }
    ~ChunkFile() { ::close(fd_); }
    ChunkFile(const ChunkFile&) = delete;
    ChunkFile& operator=(const ChunkFile&) = delete;

    const FileIdentity& identity() const { return identity_; }

    // The chunk's uncompressed bytes: the stored bytes, or for an LZ4 chunk
    // the first chunkSize bytes of its decoding.
    std::optional<ByteBuffer> chunk(int64_t start, int64_t length, bool compressed, int64_t size) const {
        struct stat st {};
        if (::fstat(fd_, &st) != 0) return std::nullopt;
        // Checked against the file as it is now, before anything is allocated.
        const uint64_t fileSize = uint64_t(st.st_size);
        // Comparing length with what remains after start avoids a sum that could overflow: in a
        // file of 100 bytes, start 90 with length 20 fails because 20 > 10.
        if (start < 0 || length < 0 || uint64_t(start) > fileSize || uint64_t(length) > fileSize - uint64_t(start))
            return std::nullopt;
        // Without a stated size nothing can be taken from the decoding, so the chunk is empty and
        // read then refuses any picture of non-zero length.
        if (compressed && size <= 0) return ByteBuffer();
        ByteBuffer stored(static_cast<size_t>(length));
        if (!readAt(stored.data(), stored.size(), start)) return std::nullopt;
        if (!compressed) return stored;
        ByteBuffer plain;
        try {
            // The size hint is capped by what the stored bytes can decode to.
            LZ4::decompressFrameInto(stored, size, plain);
        } catch (const LZ4::LZ4Error&) {
            return std::nullopt;
        } catch (const std::bad_alloc&) {
            return std::nullopt;
        }
        // A decoding shorter than the stated size is refused, and a longer one is cut to it below.
        // Uncompressed chunks do not use size at all.
        if (uint64_t(size) > plain.size()) return std::nullopt;
        plain.resize(size_t(size));
        return plain;
    }

private:
    explicit ChunkFile(int fd) : fd_(fd) {}
    // Fills all n bytes or fails. pread may return fewer bytes than asked, so the loop goes on
    // from where it stopped; 0 means the end of the file. The descriptor's own position is neither
    // used nor moved.
    bool readAt(void* out, size_t n, int64_t at) const {
        auto* p = static_cast<char*>(out);
        while (n > 0) {
            const ssize_t got = ::pread(fd_, p, n, off_t(at));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            p += got;
            n -= size_t(got);
            at += got;
        }
        return true;
    }
    int fd_;
    FileIdentity identity_;
};

// Everything here is guarded by lock. The last chunk owns its bytes, so it stays usable when the
// reader it came from is closed.
struct ReadState {
    std::mutex lock;
    std::map<std::string, std::unique_ptr<ChunkFile>> readers;
    struct LastChunk {
        std::string bag;
        int64_t chunkStart = 0;
        ByteBuffer bytes;
    };
    std::optional<LastChunk> lastChunk;
    int64_t chunkLoads = 0;
};

ReadState& state() {
    // The static is initialised once even with several threads, and as it is never destroyed, a
    // read still running at process exit does not find it gone.
    static ReadState* s = new ReadState;  // process-wide, never freed
    return *s;
}

}  // namespace

bool ImageBagIndex::isPictureConnection(std::string_view messageType, std::string topic) {
    if (messageType.find("CompressedImage") != std::string_view::npos) return true;
    // Only ASCII letters are lowered, on the function's own copy of the topic. The type test above
    // is case-sensitive.
    for (char& ch : topic)
        if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
    return topic.find("image") != std::string::npos;
}

std::string ImageBagIndex::cameraName(const std::string& topic) { return ImageColorizer::cameraName(topic); }

std::optional<ImageBagIndex::Range> ImageBagIndex::jpegRange(std::span<const uint8_t> m) {
    // Lengths are added in 64 bits: a declared length near 2^32 must not wrap
    // round past the checks.
    const uint64_t n = m.size();
    // The layout is a 12-byte sequence number and stamp, then three runs, each behind a 4-byte
    // length: frame name, format, picture. With "cam" and "jpeg", a = 3 and b = 4, so p = 27 and
    // the picture starts at 31. Each length is read only after a check that its four bytes exist.
    if (n < 16) return std::nullopt;
    const uint64_t a = u32le(m.data() + 12);
    if (n < a + 20) return std::nullopt;
    const uint64_t b = u32le(m.data() + 16 + a);
    const uint64_t p = a + b + 20;
    if (n < p + 4) return std::nullopt;
    const uint64_t c = u32le(m.data() + p);
    if (c < 5 || n < p + 4 + c) return std::nullopt;
    return Range{p + 4, c};
}

std::pair<int64_t, int64_t> ImageBagIndex::jpegDimensions(std::span<const uint8_t> bytes, uint64_t offset,
                                                          uint64_t length) {
    if (offset > bytes.size()) return {0, 0};
    // Clipped to the bytes present; the subtraction cannot wrap because offset was checked first.
    const uint64_t end = offset + std::min<uint64_t>(length, bytes.size() - offset);
    // Steps over the two bytes of the start-of-image marker without checking them.
    uint64_t i = offset + 2;
    const uint8_t* d = bytes.data();
    while (true) {
        // The furthest byte read below is d[i + 8], so this one test covers every access in the
        // round.
        if (i + 9 >= end || d[i] != 0xFF) return {0, 0};
        const uint8_t m = d[i + 1];
        if (m == 0xD8 || (m >= 0xD0 && m <= 0xD7) || m == 0x01) {
            // These markers stand alone with no length field, so only the two marker bytes are
            // skipped.
            i += 2;
        } else if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
            // Start-of-frame holds marker, length and precision in five bytes, then height before
            // width, hence the swapped offsets. 0xC4, 0xC8 and 0xCC share the range but do not
            // start a frame.
            return {int64_t(be16(d + i + 7)), int64_t(be16(d + i + 5))};
        } else if (m == 0xDA) {
            return {0, 0};
        } else {
            // The segment length includes its own two bytes but not the marker. Even a length of 0
            // moves i on by 2, so the loop always ends.
            i += 2 + be16(d + i + 2);
        }
    }
}

double ImageBagIndex::pictureTime(std::span<const uint8_t> m, double recordTime) {
    if (m.size() < 12) return recordTime;
    const double stamp = double(u32le(m.data() + 4)) + double(u32le(m.data() + 8)) * 1e-9;
    // A stamp of 100.5 is taken for a record time of 103, but not for 106, which is 5.5 s away. A
    // zero stamp gives the record time.
    return stamp > 0 && std::fabs(stamp - recordTime) < 5 ? stamp : recordTime;
}

std::vector<ImageBagIndex::Entry> ImageBagIndex::build(const std::string& bag) {
    // Declared outside the try so that entries gathered before a read error survive it.
    std::vector<Entry> entries;
    try {
        RosbagReader reader(bag);
        reader.read(std::nullopt, {}, [&](const RosbagReader::RawMessage& msg) {
            if (!isPicture(msg.connection)) return;
            const auto range = jpegRange(msg.bytes);
            if (!range) return;
            Entry e;
            e.time = pictureTime(msg.bytes, msg.timeSeconds());
            e.cam = cameraName(msg.connection.topic);
            std::tie(e.width, e.height) = jpegDimensions(msg.bytes, range->offset, range->length);
            e.chunkStart = msg.chunkStart;
            e.chunkLength = msg.chunkLength;
            e.compressed = msg.chunkCompressed;
            e.chunkSize = msg.chunkSize;
            // The range is relative to the message, so the message's own offset in the chunk is
            // added; read needs the position from the start of the chunk.
            e.inner = msg.innerOffset + int64_t(range->offset);
            e.length = int64_t(range->length);
            entries.push_back(std::move(e));
        });
    } catch (...) {
        // An unreadable bag gives nothing; a read error keeps what came before it.
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.time < b.time; });
    return entries;
}

std::string ImageBagIndex::text(const std::vector<Entry>& entries, const std::string& bag) {
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(bag, ec);
    std::string out;
    out.reserve(64 + 80 * entries.size());
    // A size that cannot be read is written as 0, the same value parse gives for an index without
    // one.
    out += "# v2 bag=" + std::filesystem::path(bag).filename().string() + " taille=" +
           formatInt(ec ? 0LL : (long long)size) + "\n";
    for (const Entry& e : entries) {
        out += formatFixed(e.time, 6);
        out += ' ';
        out += e.cam;
        // This order is the file format: parse assigns the eight numbers by position, so a change
        // here needs the same change there.
        for (int64_t v : {e.width, e.height, e.chunkStart, e.chunkLength, int64_t(e.compressed), e.chunkSize,
                          e.inner, e.length}) {
            out += ' ';
            out += formatInt((long long)v);
        }
        out += '\n';
    }
    return out;
}

void ImageBagIndex::write(const std::vector<Entry>& entries, const std::string& bag, const std::string& indexPath) {
    AtomicFile file(indexPath);
    if (!file.ok() || !file.write(text(entries, bag)) || !file.commit()) {
        // The failing step may leave errno at 0, which would make the exception carry a code that
        // means success, so EIO stands in.
        const int err = errno != 0 ? errno : EIO;
        throw std::system_error(err, std::generic_category(), indexPath);
    }
}

std::pair<int64_t, std::vector<ImageBagIndex::Entry>> ImageBagIndex::parse(std::string_view text) {
    int64_t bagSize = 0;
    std::vector<Entry> entries;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string_view::npos) eol = text.size();
        const std::string_view line = text.substr(pos, eol - pos);
        pos = eol + 1;
        if (!line.empty() && line[0] == '#') {
            const size_t at = line.find("taille=");
            if (at != std::string_view::npos) {
                // 7 is the length of "taille=". The digits are cut out first, so whatever follows
                // them on the line is ignored; no digits, or a number that does not parse, gives
                // 0.
                size_t end = at + 7;
                while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
                bagSize = parseInt(line.substr(at + 7, end - at - 7)).value_or(0);
            }
            continue;
        }
        std::vector<std::string_view> fields;
        size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
            size_t j = i;
            while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
            if (j > i) fields.push_back(line.substr(i, j - i));
            i = j;
        }
        // Time, camera and eight numbers make ten. Further fields are ignored.
        if (fields.size() < 10) continue;
        const auto time = parseDouble(fields[0]);
        if (!time) continue;
        Entry e;
        e.time = *time;
        e.cam = std::string(fields[1]);
        int64_t v[8] = {};
        bool ok = true;
        for (int k = 0; k < 8 && ok; ++k) {
            const auto n = parseInt(fields[size_t(k) + 2]);
            ok = n.has_value();
            if (ok) v[k] = *n;
        }
        // One bad number drops the whole line, so no entry comes out half filled.
        if (!ok) continue;
        e.width = v[0];
        e.height = v[1];
        e.chunkStart = v[2];
        e.chunkLength = v[3];
        e.compressed = v[4] != 0;
        e.chunkSize = v[5];
        e.inner = v[6];
        e.length = v[7];
        entries.push_back(std::move(e));
    }
    return {bagSize, std::move(entries)};
}

std::optional<std::vector<uint8_t>> ImageBagIndex::read(const std::string& bag, int64_t chunkStart,
                                                        int64_t chunkLength, bool compressed, int64_t chunkSize,
                                                        int64_t inner, int64_t length) {
    ReadState& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    // The file at the path now: a reader or cached chunk of an older file is dropped.
    struct stat st {};
    // Asked on every call, since the bag may have been replaced or removed since its reader was
    // opened.
    const bool present = ::stat(bag.c_str(), &st) == 0;
    auto it = s.readers.find(bag);
    if (it != s.readers.end() && (!present || !(it->second->identity() == FileIdentity::of(st)))) {
        s.readers.erase(it);
        it = s.readers.end();
        // The cached chunk came from the dropped file, so it must go too, or the test below would
        // still serve its bytes.
        if (s.lastChunk && s.lastChunk->bag == bag) s.lastChunk.reset();
    }
    if (!(s.lastChunk && s.lastChunk->bag == bag && s.lastChunk->chunkStart == chunkStart)) {
        if (it == s.readers.end()) {
            std::unique_ptr<ChunkFile> opened = ChunkFile::open(bag);
            if (!opened) return std::nullopt;
            // Opening a sixth bag closes the other five first, which bounds the open descriptors
            // at five. No iterator into the map is in use at this point.
            if (s.readers.size() > 4) s.readers.clear();
            it = s.readers.emplace(bag, std::move(opened)).first;
        }
        std::optional<ByteBuffer> bytes = it->second->chunk(chunkStart, chunkLength, compressed, chunkSize);
        // Counted before the result is checked, so failed loads count as well; pictures served
        // from the last chunk do not.
        ++s.chunkLoads;
        if (!bytes) return std::nullopt;
        // Replaced only after a successful load, so a failed one leaves the earlier chunk in
        // place.
        s.lastChunk = ReadState::LastChunk{bag, chunkStart, std::move(*bytes)};
    }
    const ByteBuffer& chunk = s.lastChunk->bytes;
    if (inner < 0 || length < 0 || uint64_t(inner) > chunk.size() || uint64_t(length) > chunk.size() - uint64_t(inner))
        return std::nullopt;
    // A copy, because the cached chunk may be replaced by the next call once the lock is released.
    return std::vector<uint8_t>(chunk.begin() + inner, chunk.begin() + inner + length);
}

int64_t ImageBagIndex::chunkLoadsForTesting() {
    std::lock_guard<std::mutex> guard(state().lock);
    return state().chunkLoads;
}

std::vector<std::string> ImageBagIndex::openBagsForTesting() {
    std::lock_guard<std::mutex> guard(state().lock);
    std::vector<std::string> out;
    // The map is ordered, so the paths come out sorted, not in the order of opening.
    for (const auto& [path, reader] : state().readers) out.push_back(path);
    return out;
}

void ImageBagIndex::resetForTesting() {
    std::lock_guard<std::mutex> guard(state().lock);
    // Destroying the readers closes their files, so the next read has to open its bag again.
    state().readers.clear();
    state().lastChunk.reset();
    state().chunkLoads = 0;
}

}  // namespace talvex
