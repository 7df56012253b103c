#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvex {

// A text index of the camera pictures of an image bag, and the read of one
// picture from the chunk coordinates the index keeps, without walking the bag.
struct ImageBagIndex {
    struct Entry {
        double time = 0;  // seconds: the capture stamp, or the record time when the stamp is unusable
        std::string cam;  // "left", "right", "back" or "front"
        int64_t width = 0, height = 0;  // from the JPEG frame header, 0 when none was found
        int64_t chunkStart = 0;   // file offset of the chunk record's data
        int64_t chunkLength = 0;  // stored bytes of that data
        bool compressed = false;  // LZ4
        int64_t chunkSize = 0;    // uncompressed size the chunk header states, 0 when absent
        int64_t inner = 0;        // JPEG offset in the uncompressed chunk
        int64_t length = 0;       // JPEG bytes
        bool operator==(const Entry&) const = default;
    };

    struct Range {
        uint64_t offset = 0, length = 0;
    };

    // Every picture of the bag, by time (ties in bag order); empty when the
    // bag cannot be opened, the pictures before a read error otherwise.
    static std::vector<Entry> build(const std::string& bag);
    // The index file's text: a "# v2 bag=NAME taille=SIZE" line, then one line per entry.
    static std::string text(const std::vector<Entry>& entries, const std::string& bag);
    // Writes the text through a temporary file; throws std::system_error.
    static void write(const std::vector<Entry>& entries, const std::string& bag, const std::string& indexPath);
    // An index text read back: the bag size of its first line (0 when absent)
    // and its entries; lines with fewer than ten fields or a first field that
    // is no number are skipped.
    static std::pair<int64_t, std::vector<Entry>> parse(std::string_view text);

    // One picture's bytes; nothing when the bag cannot be opened, the
    // coordinates lie outside the file or the chunk, or the chunk does not
    // decode. Serialised by one lock; keeps the last chunk read.
    static std::optional<std::vector<uint8_t>> read(const std::string& bag, int64_t chunkStart, int64_t chunkLength,
                                                    bool compressed, int64_t chunkSize, int64_t inner,
                                                    int64_t length);

    static std::string cameraName(const std::string& topic);
    // Whether a bag connection carries camera pictures: a compressed-image
    // type, or "image" anywhere in its topic whatever the case.
    static bool isPictureConnection(std::string_view messageType, std::string topic);
    // Where the picture lies in a compressed-image message: none below 16
    // bytes, for lengths that run past the end, or for 4 bytes or fewer.
    static std::optional<Range> jpegRange(std::span<const uint8_t> message);
    // (width, height) from the first start-of-frame segment, (0, 0) when none
    // comes before the start of scan or the end.
    static std::pair<int64_t, int64_t> jpegDimensions(std::span<const uint8_t> bytes, uint64_t offset,
                                                      uint64_t length);
    // The capture stamp of a message when it is above 0 and less than 5 s
    // from the record time, else the record time.
    static double pictureTime(std::span<const uint8_t> message, double recordTime);

    // Test access to the process-wide read state.
    static int64_t chunkLoadsForTesting();
    static std::vector<std::string> openBagsForTesting();
    static void resetForTesting();
};

}  // namespace talvex
