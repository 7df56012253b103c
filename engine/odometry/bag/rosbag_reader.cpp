/*
 * Walks the records of a ROS bag in file order and hands the messages inside its chunks to a
 * handler as views, without copying them. walk frames the top-level records and opens the chunks,
 * walkChunk frames the records inside; both register connections as they meet them, and a message
 * is delivered only once its connection is known. Data that cannot be read is tallied in losses_,
 * reset by read and logged at its end, even on an exception. Connections can also be listed from
 * the index alone, and one message can be fetched again by its position.
 */
#include "engine/odometry/bag/rosbag_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include "engine/core/common/binio.h"
#include "engine/core/common/log.h"
#include "engine/odometry/bag/lz4_frame.h"

namespace talvex {

namespace {

constexpr char kVersionLine[] = "#ROSBAG V2.0\n";
// The length of the line above without its terminating zero; the first record starts at this
// offset.
constexpr size_t kVersionLength = 13;

// Values of the "op" header field. Records with another value, such as the index data that follows
// a chunk, are stepped over.
enum Op : uint8_t {
    opMessageData = 0x02,
    opBagHeader = 0x03,
    opChunk = 0x05,
    opChunkInfo = 0x06,
    opConnection = 0x07,
};

// Record lengths fall on any address, so the value is copied rather than read through a cast
// pointer. The caller checks that 4 bytes remain.
uint32_t loadU32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// The view of a header field's value, or nothing when the field is absent.
std::optional<std::span<const uint8_t>> field(std::span<const uint8_t> buf,
                                              const RosbagReader::HeaderFields& h,
                                              const char* name) {
    // The stored offsets count from the start of the buffer that parseHeader was given; buf must
    // be that same buffer, or the view shows unrelated bytes.
    auto it = h.find(name);
    if (it == h.end()) return std::nullopt;
    return buf.subspan(it->second.first, it->second.second);
}

std::string asText(std::span<const uint8_t> v) { return {reinterpret_cast<const char*>(v.data()), v.size()}; }

// One framed record: header at [headerStart, +headerLength), data at [dataStart, +dataLength).
struct Record {
    // Positions inside the framed buffer, which is the file for top-level records and the
    // uncompressed chunk for inner ones.
    size_t headerStart, headerLength, dataStart, dataLength;
};

// end means that p sits exactly at or past the end of the buffer. With cutHeader the record is
// left untouched; with cutData it is filled in, but its data runs past the buffer.
enum class Framing { ok, end, cutHeader, cutData };

// Frames the record at `p` inside `buf`, with 64-bit checks throughout.
Framing frameRecord(std::span<const uint8_t> buf, size_t p, Record& r) {
    const uint64_t size = buf.size();
    if (p >= size) return Framing::end;
    if (size - p < 4) return Framing::cutHeader;
    const uint64_t h = loadU32(buf.data() + p);
    // A record is a header length, the header, a data length and the data. For p = 13 and a
    // 50-byte header, the header starts at 17, the data length is at 67 and the data starts at 71.
    const uint64_t dataLengthAt = uint64_t(p) + 4 + h;  // no overflow: all below 2^33 + size
    if (dataLengthAt > size || size - dataLengthAt < 4) return Framing::cutHeader;
    const uint64_t d = loadU32(buf.data() + dataLengthAt);
    const uint64_t dataStart = dataLengthAt + 4;
    r = {p + 4, size_t(h), size_t(dataStart), size_t(d)};
    if (!rangeFits(dataStart, d, size)) return Framing::cutData;
    return Framing::ok;
}

}  // namespace

RosbagReader::RosbagReader(const std::string& path) : name_(path) {
    if (!file_.open(path)) {
        // The failed open may leave errno at 0, which would read as success in the exception.
        const int err = errno != 0 ? errno : ENOENT;
        throw std::system_error(err, std::generic_category(), "Impossible de lire le ROS bag " + path);
    }
    data_ = file_.bytes();
    checkMagic();
}

RosbagReader::RosbagReader(std::vector<uint8_t> bytes, std::string name)
    : owned_(std::move(bytes)), name_(std::move(name)) {
    // Must view the member: the parameter of the constructor has been moved from and no longer
    // holds the bytes.
    data_ = owned_;
    checkMagic();
}

void RosbagReader::checkMagic() {
    // The extra byte refuses a file that holds the version line and nothing else.
    if (data_.size() < kVersionLength + 1 ||
        std::memcmp(data_.data(), kVersionLine, kVersionLength) != 0)
        throw BagError::badMagic();
}

// Reads a run of fields, each a 4-byte length followed by name=value, and keeps offsets instead of
// copies. A range outside the buffer gives no fields, and a repeated name keeps its last value.
RosbagReader::HeaderFields RosbagReader::parseHeader(std::span<const uint8_t> buf, size_t start,
                                                     size_t length) {
    HeaderFields fields;
    if (!rangeFits(start, length, buf.size())) return fields;
    const size_t end = start + length;
    size_t p = start;
    while (end - p >= 4) {
        const uint64_t n = loadU32(buf.data() + p);
        p += 4;
        // A field longer than what is left ends the parse; the fields before it are still
        // returned.
        if (n > end - p) break;
        const uint8_t* body = buf.data() + p;
        // Only the first '=' separates, since a binary value may contain that byte. For an "op"
        // field of length 4, the name takes 2 bytes and the value is the single byte after the
        // '='.
        const void* eq = std::memchr(body, '=', size_t(n));
        if (eq != nullptr) {
            const size_t nameLength = size_t(static_cast<const uint8_t*>(eq) - body);
            // Names are ASCII in practice; an invalid UTF-8 name simply never matches.
            fields[std::string(reinterpret_cast<const char*>(body), nameLength)] = {
                p + nameLength + 1, size_t(n) - nameLength - 1};
        }
        p += size_t(n);
    }
    return fields;
}

// The id and topic come from the record's header, the message type from its data, which is laid
// out as header fields too. Without an id or a topic there is no connection; without a type the
// connection is still returned.
std::optional<RosbagConnection> RosbagReader::connectionOf(std::span<const uint8_t> buf, const HeaderFields& header,
                                                           size_t dataOffset, size_t dataLength) {
    auto conn = field(buf, header, "conn");
    auto topic = field(buf, header, "topic");
    if (!conn || !topic || conn->size() < 4) return std::nullopt;
    RosbagConnection c;
    c.id = loadU32(conn->data());
    c.topic = asText(*topic);
    auto inner = parseHeader(buf, dataOffset, dataLength);
    if (auto type = field(buf, inner, "type")) c.messageType = asText(*type);
    return c;
}

void RosbagReader::registerConnection(std::span<const uint8_t> buf, const HeaderFields& header,
                                      size_t dataOffset, size_t dataLength) {
    auto c = connectionOf(buf, header, dataOffset, dataLength);
    // The first record of an id wins.
    if (c && !connections_.count(c->id)) connections_.emplace(c->id, std::move(*c));
}

void RosbagReader::noteCut(uint64_t offset, uint64_t bytes) {
    // Tested before the count goes up, so that only the first cut sets the offset.
    if (losses_.cutRecords == 0) losses_.firstCutOffset = int64_t(offset);
    losses_.cutRecords += 1;
    losses_.skippedBytes += int64_t(bytes);
}

// Kept apart from noteCut because a file that stops early gets its own log line and an entry in
// the cut registry. The caller notes the same cut through noteCut as well, which logLosses relies
// on.
void RosbagReader::noteFileCut(uint64_t offset) {
    losses_.fileCutAt = int64_t(offset);
    losses_.fileBytes = int64_t(data_.size());
}

namespace {

// Shared by all readers of the process, hence the lock around each access to the list.
struct CutRegistry {
    std::mutex lock;
    std::vector<BagCut> cuts;
};

CutRegistry& cutRegistry() {
    static CutRegistry r;
    return r;
}

void registerCut(const BagCut& cut) {
    CutRegistry& r = cutRegistry();
    std::lock_guard<std::mutex> g(r.lock);
    // One entry per bag name: reading the same bag again replaces its cut instead of adding a
    // second one.
    for (BagCut& c : r.cuts)
        if (c.name == cut.name) {
            c = cut;
            return;
        }
    r.cuts.push_back(cut);
}

}  // namespace

void BagCuts::clear() {
    CutRegistry& r = cutRegistry();
    std::lock_guard<std::mutex> g(r.lock);
    r.cuts.clear();
}

std::vector<BagCut> BagCuts::all() {
    CutRegistry& r = cutRegistry();
    std::lock_guard<std::mutex> g(r.lock);
    // The copy is made while the lock is still held, so the caller can go through it freely.
    return r.cuts;
}

// Writes one line per kind of loss. It does more than log: a file cut short is also entered in the
// registry that BagCuts::all returns.
void RosbagReader::logLosses() const {
    if (losses_.unhandledChunks > 0) {
        std::string names;
        for (const auto& c : losses_.compressions) names += (names.empty() ? "" : ", ") + c;
        elog("ROS bag " + name_ + " : " + std::to_string(losses_.unhandledChunks) +
             " chunk(s) ignoré(s), compression non prise en charge (" + names +
             ") — leurs messages sont perdus");
    }
    // The file's own cut is always the last one met: any other was inside a chunk.
    const int64_t inChunks = losses_.cutRecords - (losses_.fileCut() ? 1 : 0);
    if (inChunks > 0) {
        elog("ROS bag " + name_ + " : " + std::to_string(inChunks) +
             " enregistrement(s) coupé(s) avant leur fin (le premier à l'octet " +
             std::to_string(losses_.firstCutOffset) + "), " + std::to_string(losses_.chunkCutBytes) +
             " octets ignorés — données perdues");
    }
    if (losses_.fileCut()) {
        elog("ROS bag " + name_ + " : fichier coupé avant sa fin (enregistrement interrompu) — " +
             std::to_string(losses_.fileCutAt) + " octets lus sur " + std::to_string(losses_.fileBytes) + ", " +
             std::to_string(losses_.fileBytes - losses_.fileCutAt) +
             " octets ignorés à partir du dernier enregistrement incomplet");
        registerCut({name_, losses_.fileCutAt, losses_.fileBytes, losses_.lastRecordTime});
    }
}

void RosbagReader::read(const std::optional<TopicSet>& topics, const ProgressFn& progress,
                        const Handler& handler) {
    losses_ = Losses{};
    // The handler or the LZ4 decoder may throw in the middle of the walk. What was lost up to then
    // is logged first, then the exception goes on; the final progress of 1.0 is reported only on
    // success.
    try {
        walk(topics, progress, handler);
    } catch (...) {
        logLosses();
        throw;
    }
    logLosses();
    if (progress) progress(1.0);
}

// A chunk's content: its bytes (uncompressed) and where it sits in the file.
struct RosbagReader::Chunk {
    // Views either the file or the walk's reusable buffer, so it holds only until the next chunk
    // is opened.
    std::span<const uint8_t> bytes;
    size_t dataStart = 0, dataLength = 0;
    bool lz4 = false;
    int64_t size = 0;
};

namespace {

// The content of the chunk record `rec`, uncompressed into `plain` when
// needed; empty, and counted as lost, for a compression not handled.
RosbagReader::Chunk openChunk(std::span<const uint8_t> file, const RosbagReader::HeaderFields& header,
                              const Record& rec, ByteBuffer& plain, RosbagReader::Losses& losses) {
    RosbagReader::Chunk c;
    c.dataStart = rec.dataStart;
    c.dataLength = rec.dataLength;
    const std::span<const uint8_t> stored = file.subspan(rec.dataStart, rec.dataLength);
    // A chunk without a compression field is taken as uncompressed.
    std::string compression = "none";
    if (auto f = field(file, header, "compression")) compression = asText(*f);
    // The announced uncompressed size; it stays 0 when the field is absent or too short.
    if (auto s = field(file, header, "size"); s && s->size() >= 4) c.size = loadU32(s->data());
    c.lz4 = compression == "lz4";
    if (c.lz4) {
        LZ4::decompressFrameInto(stored, c.size, plain);
        c.bytes = plain;
    } else if (compression == "none") {
        // A view of the mapped file: same bytes as a copy, without the copy.
        c.bytes = stored;
    } else {
        // The bytes of this chunk stay empty, so walkChunk meets the end at once and the walk goes
        // on with the next chunk.
        losses.unhandledChunks += 1;
        losses.skippedBytes += int64_t(rec.dataLength);
        // Each compression name is listed once, however many chunks use it.
        if (std::find(losses.compressions.begin(), losses.compressions.end(), compression) ==
            losses.compressions.end())
            losses.compressions.push_back(compression);
    }
    return c;
}

}  // namespace

void RosbagReader::walkChunk(const Chunk& c, const std::optional<TopicSet>& topics,
                             std::unordered_map<uint32_t, bool>& selected, const Handler& handler) {
    const std::span<const uint8_t> chunk = c.bytes;
    size_t q = 0;
    for (;;) {
        Record inner{};
        const Framing f = frameRecord(chunk, q, inner);
        if (f == Framing::end) break;
        if (f != Framing::ok) {
            // Past a broken length there is no way to find the next record, so the rest of this
            // chunk is given up. The file's own framing is intact and later chunks are still read.
            noteCut(c.dataStart + q, chunk.size() - q);
            losses_.chunkCutBytes += int64_t(chunk.size() - q);
            break;
        }
        // Moved on before any test below, so that every continue lands on the next record.
        q = inner.dataStart + inner.dataLength;
        const HeaderFields h = parseHeader(chunk, inner.headerStart, inner.headerLength);
        auto iop = field(chunk, h, "op");
        if (!iop || iop->empty()) continue;
        if ((*iop)[0] == opConnection) {
            // Done whatever the topic selection, because the messages that follow are looked up by
            // this id.
            registerConnection(chunk, h, inner.dataStart, inner.dataLength);
            continue;
        }
        if ((*iop)[0] != opMessageData) continue;
        auto conn = field(chunk, h, "conn");
        auto time = field(chunk, h, "time");
        if (!conn || !time || conn->size() < 4 || time->size() < 8) continue;
        const uint32_t sec = loadU32(time->data()), nsec = loadU32(time->data() + 4);
        // Taken before the topic filter, so the time of the last record does not depend on which
        // topics were asked for.
        losses_.lastRecordTime = std::max(losses_.lastRecordTime, double(nsec) * 1e-9 + double(sec));
        const uint32_t id = loadU32(conn->data());
        auto it = connections_.find(id);
        if (it == connections_.end()) continue;
        RosbagConnection& connection = it->second;
        if (topics) {
            // The topic name is looked up in the set once per connection; later messages use the
            // remembered answer.
            auto s = selected.find(id);
            if (s == selected.end()) s = selected.emplace(id, topics->count(connection.topic) > 0).first;
            if (!s->second) continue;
        }
        // Besides the view, the message carries its chunk's position, length, compression and
        // size, and its own offset inside the chunk: what readSlice needs to fetch it again.
        const RawMessage msg{connection,
                             sec,
                             nsec,
                             chunk.subspan(inner.dataStart, inner.dataLength),
                             int64_t(c.dataStart),
                             int64_t(c.dataLength),
                             c.lz4,
                             c.size,
                             int64_t(inner.dataStart)};
        // The bytes are valid only during this call, since the next LZ4 chunk overwrites the
        // buffer. A handler that keeps them must copy.
        handler(msg);
        connection.messageCount += 1;
    }
}

// Goes through the top-level records from just after the version line. Connections and chunks are
// used, everything else is stepped over, and the first record cut by the end of the file stops the
// walk.
void RosbagReader::walk(const std::optional<TopicSet>& topics, const ProgressFn& progress,
                        const Handler& handler) {
    const std::span<const uint8_t> file = data_;
    const double fileLength = double(file.size());
    // Per connection id: whether its topic is selected in this read.
    std::unordered_map<uint32_t, bool> selected;
    // Lives outside the loop so that its memory can serve one chunk after another.
    ByteBuffer plain;  // the current uncompressed chunk

    size_t p = kVersionLength;
    // 64 MiB, 67108864 bytes: pages are given back in steps of this size rather than after each
    // chunk.
    constexpr size_t kReleaseStep = size_t(64) << 20;
    size_t released = 0;
    bool ended = false;
    while (!ended) {
        Record rec{};
        switch (frameRecord(file, p, rec)) {
        case Framing::end:
            ended = true;
            continue;
        case Framing::cutHeader:
        case Framing::cutData:
            // The end of a recording stopped abruptly: what came before is whole.
            noteCut(p, file.size() - p);
            noteFileCut(p);
            ended = true;
            continue;
        case Framing::ok:
            break;
        }
        // Kept because p already points past the record when the unfinished chunk below has to
        // report where it began.
        const size_t start = p;
        p = rec.dataStart + rec.dataLength;
        const HeaderFields header = parseHeader(file, rec.headerStart, rec.headerLength);
        auto op = field(file, header, "op");
        if (!op || op->empty()) continue;
        if ((*op)[0] == opConnection) {
            // Connection records may also stand outside the chunks; an id already known is left as
            // it was.
            registerConnection(file, header, rec.dataStart, rec.dataLength);
            continue;
        }
        if ((*op)[0] != opChunk) continue;
        if (rec.dataLength == 0) {
            // A chunk's lengths are written when it closes: a recorder stopped
            // with a chunk open leaves them 0, and the chunk's content after.
            noteCut(start, file.size() - start);
            noteFileCut(start);
            break;
        }
        walkChunk(openChunk(file, header, rec, plain, losses_), topics, selected, handler);
        // Progress follows the position in the file, not the number of messages.
        if (progress) progress(double(rec.dataStart) / fileLength);
        // A long bag read from the front would otherwise stay resident whole.
        if (p - released >= kReleaseStep) {
            // Comes after walkChunk, when the handler is done with the views into these pages. An
            // uncompressed chunk is read straight from them.
            file_.releasePages(released, p);
            released = p;
        }
    }
}

std::vector<RosbagConnection> RosbagReader::scanConnections() {
    // An empty set selects no topic, whereas nullopt would select them all. The connections get
    // registered while no message is delivered or counted, but the LZ4 chunks are still
    // decompressed.
    read(TopicSet{}, nullptr, [](const RawMessage&) {});
    std::vector<RosbagConnection> out;
    out.reserve(connections_.size());
    for (const auto& [id, c] : connections_) out.push_back(c);  // std::map: already by id
    return out;
}

// Lists the connections from the index at the end of the file without opening a chunk. It gives
// nothing when the index is absent or cut, and scanConnections can then do the full walk.
std::optional<std::vector<RosbagConnection>> RosbagReader::indexedConnections() const {
    const std::span<const uint8_t> file = data_;
    Record head{};
    if (frameRecord(file, kVersionLength, head) != Framing::ok) return std::nullopt;
    const HeaderFields h = parseHeader(file, head.headerStart, head.headerLength);
    auto op = field(file, h, "op");
    auto indexPos = field(file, h, "index_pos");
    if (!op || op->empty() || (*op)[0] != opBagHeader || !indexPos || indexPos->size() < 8) return std::nullopt;
    uint64_t at = 0;
    std::memcpy(&at, indexPos->data(), 8);
    // The index must lie after the bag header and inside the file. A position of 0 fails here.
    if (at <= head.dataStart || at >= file.size()) return std::nullopt;
    std::map<uint32_t, RosbagConnection> found;
    // Counted apart from the connections, so that the order of the two record kinds in the index
    // does not matter. Chunks with 5 and 7 messages for one id add up to 12.
    std::map<uint32_t, int64_t> counts;
    for (size_t p = size_t(at);;) {
        Record rec{};
        const Framing f = frameRecord(file, p, rec);
        if (f == Framing::end) break;
        // A cut index gives nothing at all, rather than a list with missing connections or low
        // counts.
        if (f != Framing::ok) return std::nullopt;
        p = rec.dataStart + rec.dataLength;
        const HeaderFields rh = parseHeader(file, rec.headerStart, rec.headerLength);
        auto rop = field(file, rh, "op");
        if (!rop || rop->empty()) continue;
        if ((*rop)[0] == opConnection) {
            // try_emplace leaves an existing id alone, the same first-wins rule as in
            // registerConnection.
            if (auto c = connectionOf(file, rh, rec.dataStart, rec.dataLength)) found.try_emplace(c->id, std::move(*c));
        } else if ((*rop)[0] == opChunkInfo) {
            // (connection id, message count) pairs for the chunk.
            for (size_t q = rec.dataStart; q + 8 <= rec.dataStart + rec.dataLength; q += 8)
                counts[loadU32(file.data() + q)] += loadU32(file.data() + q + 4);
        }
    }
    std::vector<RosbagConnection> out;
    // The map runs in order of id, so the result is sorted like that of scanConnections.
    for (auto& [id, c] : found) {
        c.messageCount = counts.count(id) ? counts[id] : 0;
        out.push_back(std::move(c));
    }
    return out;
}

// Fetches one message again from the position its RawMessage carried, and changes nothing in the
// reader. For a compressed chunk the whole chunk is decompressed at each call.
std::optional<std::vector<uint8_t>> RosbagReader::readSlice(int64_t chunkStart, int64_t chunkLength,
                                                            bool compressed, int64_t size,
                                                            int64_t inner, int64_t length) const {
    // Negative values are refused before the casts, which would turn them into huge unsigned ones.
    if (chunkStart < 0 || chunkLength < 1 ||
        !rangeFits(uint64_t(chunkStart), uint64_t(chunkLength), data_.size()))
        return std::nullopt;
    const std::span<const uint8_t> stored = data_.subspan(size_t(chunkStart), size_t(chunkLength));
    ByteBuffer plain;
    std::span<const uint8_t> chunk = stored;
    if (compressed) {
        try {
            LZ4::decompressFrameInto(stored, size, plain);
        } catch (const LZ4::LZ4Error&) {
            // Unlike read, which lets LZ4 errors through, a chunk that does not decompress gives
            // no slice.
            return std::nullopt;
        }
        chunk = plain;
    }
    // Checked against the uncompressed chunk, since inner counts from its start.
    if (inner < 0 || length < 0 || !rangeFits(uint64_t(inner), uint64_t(length), chunk.size()))
        return std::nullopt;
    // A copy, because the decompression buffer ends with this call.
    return std::vector<uint8_t>(chunk.begin() + inner, chunk.begin() + inner + length);
}

}  // namespace talvex
