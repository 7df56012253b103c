/*
 * Decides whether a stream is a supported 360 video and, if so, has the Insta360 reader parse it.
 * The head and tail of the file are buffered first; the extension and the trailer signature must
 * both fit before the reader gets the stream. An empty or unsupported file throws, whereas a
 * failure during parsing still yields an Input, only without samples.
 */
#include "tools/clipsift/input.h"

#include <algorithm>
#include <cstring>

#include "engine/core/common/cstring.h"

namespace clipsift {

namespace {

constexpr uint64_t kMiB = 1024ull * 1024;
constexpr uint64_t kGiB = 1024ull * kMiB;

// The file's first and last `n` bytes, or all of it when it is not longer than 2n.
std::vector<uint8_t> detectionBuffer(ByteSource& stream, uint64_t size) {
    const uint64_t n = detectionLength(size);
    std::vector<uint8_t> buf;
    stream.seek(0);
    // Reading both ends apart only pays when they do not overlap: an 8 MiB file, with n at 5 MiB,
    // is read whole. Either way the buffer ends with the file's last bytes, where the signature is
    // looked for.
    if (size > 2 * n) {
        buf.resize(size_t(2 * n));
        stream.read(buf.data(), size_t(n));
        stream.seek(size - n);
        stream.read(buf.data() + n, size_t(n));
    } else {
        buf.resize(size_t(size));
        stream.read(buf.data(), buf.size());
    }
    // Leaves the stream at its start for the parser that follows.
    stream.seek(0);
    return buf;
}

bool hasTrailerSignature(const std::vector<uint8_t>& buf) {
    const auto& sig = trailer::kSignature;
    // At least one byte must precede the signature, so a file holding nothing else is not
    // accepted.
    return buf.size() >= sig.size() + 1 &&
           std::memcmp(buf.data() + buf.size() - sig.size(), sig.data(), sig.size()) == 0;
}

}  // namespace

// Upper bounds are inclusive: exactly 5 GiB still gives 5 MiB. The caller may buffer twice the
// result, up to 1000 MiB for files over 100 GiB.
uint64_t detectionLength(uint64_t fileSize) {
    if (fileSize <= 5 * kGiB) return 5 * kMiB;
    if (fileSize <= 30 * kGiB) return 50 * kMiB;
    if (fileSize <= 60 * kGiB) return 180 * kMiB;
    if (fileSize <= 100 * kGiB) return 220 * kMiB;
    return 500 * kMiB;
}

std::optional<std::string> fileExtension(const std::string& path) {
    if (!talvex::isValidUtf8(path)) return std::nullopt;
    // The directory is cut off first, so the dot in "dir.v2/clip" does not count. "clip." gives an
    // empty extension, which differs from having none.
    const size_t slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = name.find_last_of('.');
    if (dot == std::string::npos) return std::nullopt;
    std::string ext = name.substr(dot + 1);
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return ext;
}

Input Input::from_stream(ByteSource& stream, uint64_t size, const std::string& path, const ProgressFn& progress,
                         const CancelFlag& cancel) {
    return from_stream_with_options(stream, size, path, progress, cancel, InputOptions{});
}

Input Input::from_stream_with_options(ByteSource& stream, uint64_t size, const std::string& path,
                                      const ProgressFn& progress, const CancelFlag& cancel,
                                      const InputOptions& options) {
    const std::vector<uint8_t> buf = detectionBuffer(stream, size);
    if (buf.empty())
        throw TelemetryError(ErrorKind::Other, "File is empty or there was an error trying to load it.");

    const auto ext = fileExtension(path);
    const auto claimed = Insta360::possible_extensions();
    // A path without a usable extension is still tried, leaving the decision to the signature;
    // only an extension the reader does not claim rules the file out.
    const bool tried = !ext || std::find(claimed.begin(), claimed.end(), *ext) != claimed.end();
    if (!tried || !hasTrailerSignature(buf)) throw TelemetryError(ErrorKind::Other, "Unsupported file format");

    Input input;
    try {
        input.samples_ = input.reader_.parse(stream, size, progress, cancel, options);
    } catch (const std::exception&) {
        // A damaged trailer: still a 360 video, without telemetry.
        input.samples_.reset();
        // A fresh reader drops whatever the failed parse had already stored in the old one.
        input.reader_ = Insta360{};
    }
    return input;
}

}  // namespace clipsift
