// C entries of the image-bag index, the one-picture read and the sample dump.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "engine/colour/image_bag_index.h"
#include "engine/colour/image_colorizer.h"
#include "engine/core/common/numfmt.h"
#include "talvex.h"

using namespace talvex;

namespace {

// A plain write replacing the file; false on any failure.
bool writeBytes(const std::string& path, const uint8_t* data, size_t size) {
    // An existing file is emptied at once, so a write that fails later leaves a partial file
    // behind, not the old content.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = true;
    while (size > 0 && ok) {
        const ssize_t n = ::write(fd, data, size);
        // A signal before any byte was written is no failure; data and size are unchanged, so the
        // same write is tried again.
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) {
            data += n;
            size -= size_t(n);
        }
    }
    // close comes first in the condition so that the descriptor is released even after a failed
    // write; its own error also counts as failure.
    return ::close(fd) == 0 && ok;
}

}  // namespace

extern "C" {

int32_t doduz_image_bag_index(const char* bag, const char* indexPath) {
    if (!bag || !indexPath) return 0;
    try {
        const std::vector<ImageBagIndex::Entry> entries = ImageBagIndex::build(bag);
        // Without entries no index is written, and a file already at indexPath stays as it was.
        if (entries.empty()) return 0;
        ImageBagIndex::write(entries, bag, indexPath);
        return int32_t(std::min<size_t>(entries.size(), INT32_MAX));
    } catch (...) {
        // No exception may cross into C callers, so each one becomes the failure value 0.
        return 0;
    }
}

int32_t doduz_image_bag_read(const char* bag, int64_t chunkStart, int64_t chunkLength, int32_t compressed,
                             int64_t chunkSize, int64_t inner, int64_t length, const char* outJpeg) {
    if (!bag || !outJpeg) return 0;
    try {
        const auto bytes = ImageBagIndex::read(bag, chunkStart, chunkLength, compressed != 0, chunkSize, inner, length);
        // The size is checked before the file is opened, so a picture whose length would not fit
        // the return type leaves outJpeg untouched.
        if (!bytes || bytes->size() > size_t(INT32_MAX) || !writeBytes(outJpeg, bytes->data(), bytes->size()))
            return 0;
        return int32_t(bytes->size());
    } catch (...) {
        return 0;
    }
}

int32_t doduz_dump_image_frames(const char* bag, const char* outDir, int32_t n) {
    if (!bag || !outDir) return 0;
    try {
        namespace fs = std::filesystem;
        std::error_code ec;
        // The error is not looked at here: if the directory is missing, the writes below fail and
        // are not counted.
        fs::create_directories(outDir, ec);
        const std::vector<ImageColorizer::Frame> frames = ImageColorizer::extractFrames(bag);
        if (frames.empty()) return 0;
        const int64_t k = n >= 2 ? n : 1;
        const int64_t count = int64_t(frames.size());
        int32_t written = 0;
        // For 10 frames and k = 3 the indexes are 10 / 6 = 1, 30 / 6 = 5 and 50 / 6 = 8. When k
        // exceeds the frame count, frames repeat under different numbers: 2 frames and k = 4 give
        // 0, 0, 1, 1.
        for (int64_t i = 0; i < k; ++i) {
            // The middle of the i-th of k equal slices.
            const auto& f = frames[size_t(count * (2 * i + 1) / (2 * k))];
            std::string number = formatInt((long long)i);
            if (number.size() < 2) number = "0" + number;
            const std::string name = "frame_" + f.cam + "_" + number + ".jpg";
            if (writeBytes((fs::path(outDir) / name).string(), f.jpeg->data(), f.jpeg->size())) ++written;
        }
        return written;
    } catch (...) {
        return 0;
    }
}

}  // extern "C"
