/*
 * Gives the telemetry readers exact-length reads over a file or over memory and reports failures
 * as TelemetryError. Each source keeps its own pos_, which seek merely sets and read advances by
 * the bytes delivered.
 */
#include "tools/clipsift/insta360/byte_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/clipsift/insta360/tags.h"

namespace clipsift {

namespace {

TelemetryError systemError(int err) { return {ErrorKind::Io, std::strerror(err)}; }

}  // namespace

FileSource::FileSource(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw systemError(errno);
}

FileSource::~FileSource() {
    if (fd_ >= 0) ::close(fd_);
}

uint64_t FileSource::fileSize() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) throw systemError(errno);
    return uint64_t(st.st_size);
}

void FileSource::read(void* into, size_t size) {
    auto* out = static_cast<uint8_t*>(into);
    size_t done = 0;
    while (done < size) {
        // Keeps the offset handed to pread within the range of the signed off_t.
        if (pos_ > uint64_t(INT64_MAX) - size) throw TelemetryError::endOfData();
        // pread takes its offset explicitly, so pos_ alone decides where reading happens. A
        // partial result loops for the rest.
        ssize_t r = ::pread(fd_, out + done, size - done, off_t(pos_));
        if (r < 0) {
            if (errno == EINTR) continue;
            throw systemError(errno);
        }
        if (r == 0) throw TelemetryError::endOfData();
        done += size_t(r);
        pos_ += uint64_t(r);
    }
}

void MemorySource::read(void* into, size_t size) {
    // Subtracting avoids the overflow that pos_ + size could cause.
    if (pos_ > bytes_.size() || size > bytes_.size() - pos_) {
        pos_ = bytes_.size();
        throw TelemetryError::endOfData();
    }
    // Skips memcpy for zero bytes, when either pointer may be null.
    if (size) std::memcpy(into, bytes_.data() + pos_, size);
    pos_ += size;
}

void seekFromEnd(ByteSource& source, uint64_t size, uint64_t distance) {
    if (distance > size)
        throw TelemetryError(ErrorKind::Io, "invalid seek to a negative or overflowing position");
    source.seek(size - distance);
}

}  // namespace clipsift
