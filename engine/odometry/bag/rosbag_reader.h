#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/core/common/mapped_file.h"

namespace talvex {

struct RosbagConnection {
    uint32_t id = 0;
    std::string topic;
    std::string messageType;  // empty when the connection header has no `type`
    // Messages of this connection handed to a handler by this reader so far.
    int64_t messageCount = 0;
};

// Reader of ROS 1 bags (format 2.0). Walks the file record by record from the
// front, never using the bag's own index: message order is file order. One
// reader per opened file; not to be read from two threads at once.
class RosbagReader {
public:
    struct RawMessage {
        // The registered connection; its messageCount does not yet include
        // this message.
        const RosbagConnection& connection;
        uint32_t timeSec = 0;   // recording time
        uint32_t timeNSec = 0;
        // The serialized message inside the uncompressed chunk: valid only
        // while the handler runs.
        std::span<const uint8_t> bytes;
        // Coordinates for readSlice: the chunk record's data in the file...
        int64_t chunkStart = 0;
        int64_t chunkLength = 0;  // compressed length for an LZ4 chunk
        bool chunkCompressed = false;
        int64_t chunkSize = 0;  // the chunk's `size` field, 0 when absent
        // ...and the message's first byte in the uncompressed chunk.
        int64_t innerOffset = 0;

        double timeSeconds() const { return double(timeNSec) * 1e-9 + double(timeSec); }
    };

    class BagError : public std::runtime_error {
    public:
        enum class Kind { badMagic };
        static BagError badMagic() {
            return BagError(Kind::badMagic, "Fichier ROS bag invalide (magic absent)");
        }
        Kind kind() const { return kind_; }

    private:
        BagError(Kind k, const char* text) : std::runtime_error(text), kind_(k) {}
        Kind kind_;
    };

    // What the last read skipped without failing. Each kind is also logged
    // once per read, naming the bag.
    struct Losses {
        int64_t unhandledChunks = 0;             // compression other than lz4/none
        std::vector<std::string> compressions;   // their compression names, once each
        int64_t cutRecords = 0;                  // records cut by the end of the file or of a chunk
        int64_t skippedBytes = 0;                // bytes of those chunks and cut records
        int64_t chunkCutBytes = 0;               // of which cut records inside chunks
        int64_t firstCutOffset = -1;             // file offset of the first cut record
        // A recording stopped abruptly ends inside a record (or inside a
        // chunk whose lengths were never written): the file offset where
        // that record starts, -1 when the file ends at a record boundary.
        // Everything before it was read; nothing from it on.
        int64_t fileCutAt = -1;
        int64_t fileBytes = 0;
        // The latest recording time of the messages read, seconds.
        double lastRecordTime = 0;
        bool fileCut() const { return fileCutAt >= 0; }
        bool any() const { return unhandledChunks > 0 || cutRecords > 0; }
    };

    using Handler = std::function<void(const RawMessage&)>;
    using ProgressFn = std::function<void(double)>;
    using TopicSet = std::unordered_set<std::string>;

    // Opens (maps) the file. Throws std::system_error when it cannot be read
    // and BagError::badMagic when it is not a version 2.0 bag.
    explicit RosbagReader(const std::string& path);
    // A bag held in memory; `name` stands for the path in log lines.
    RosbagReader(std::vector<uint8_t> bytes, std::string name);
    RosbagReader(RosbagReader&&) = default;
    RosbagReader(const RosbagReader&) = delete;
    RosbagReader& operator=(const RosbagReader&) = delete;

    // Delivers every message of the selected topics (all when absent) in file
    // order. A file cut short delivers the messages of every chunk before the
    // cut and reports the cut in losses(). Rethrows the handler's error and
    // the LZ4 decoder's; messages before the error were delivered.
    void read(const std::optional<TopicSet>& topics, const ProgressFn& progress,
              const Handler& handler);

    // Every connection of the file, sorted by id. Costs a full read; message
    // counts are left unchanged.
    std::vector<RosbagConnection> scanConnections();

    // Every connection the bag's own index lists, each with the message count
    // its chunk infos give, sorted by id: read from the index at the file's
    // end, without a chunk. None when the bag has no index (a recording never
    // closed leaves the header's index_pos at 0) or the index does not frame.
    std::optional<std::vector<RosbagConnection>> indexedConnections() const;

    // One message again from the coordinates of a RawMessage; nothing when
    // any coordinate is out of bounds or the chunk does not decode.
    std::optional<std::vector<uint8_t>> readSlice(int64_t chunkStart, int64_t chunkLength,
                                                  bool compressed, int64_t size, int64_t inner,
                                                  int64_t length) const;

    const std::map<uint32_t, RosbagConnection>& connections() const { return connections_; }
    const Losses& losses() const { return losses_; }
    const std::string& name() const { return name_; }
    std::span<const uint8_t> data() const { return data_; }

    // Header field map: name -> (offset, length) of the value in the buffer.
    using HeaderFields = std::unordered_map<std::string, std::pair<size_t, size_t>>;
    // Fields of the header at [start, start + length); stops at the first
    // field that would pass the header's end.
    static HeaderFields parseHeader(std::span<const uint8_t> buf, size_t start, size_t length);
    // A chunk's content and where it sits in the file.
    struct Chunk;

private:
    void checkMagic();
    void registerConnection(std::span<const uint8_t> buf, const HeaderFields& header,
                            size_t dataOffset, size_t dataLength);
    static std::optional<RosbagConnection> connectionOf(std::span<const uint8_t> buf, const HeaderFields& header,
                                                        size_t dataOffset, size_t dataLength);
    void walk(const std::optional<TopicSet>& topics, const ProgressFn& progress,
              const Handler& handler);
    void walkChunk(const Chunk& chunk, const std::optional<TopicSet>& topics,
                   std::unordered_map<uint32_t, bool>& selected, const Handler& handler);
    void noteCut(uint64_t offset, uint64_t bytes);
    void noteFileCut(uint64_t offset);
    void logLosses() const;

    MappedFile file_;
    std::vector<uint8_t> owned_;
    std::span<const uint8_t> data_;
    std::string name_;
    std::map<uint32_t, RosbagConnection> connections_;
    Losses losses_;
};

// Bags found cut short by the reads of this process since the last clear():
// an extraction gathers those of its scan (LiDAR, image and GNSS bags) to
// tell the user once. One entry per bag name, the latest read's.
struct BagCut {
    std::string name;
    int64_t keptBytes = 0;  // bytes before the cut record
    int64_t fileBytes = 0;
    double lastRecordTime = 0;  // recording time of the last message read, seconds
};
namespace BagCuts {
void clear();
std::vector<BagCut> all();
}  // namespace BagCuts

}  // namespace talvex
