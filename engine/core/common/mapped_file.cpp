/*
 * Gives a file's bytes as one contiguous range, backed by a private mapping or by a heap copy. A
 * non-null map_ marks the first case and owns the pages; otherwise the bytes live in fallback_.
 * Opening a file or moving into an object first releases what it held, which ends the use of spans
 * taken from it before.
 */
#include "engine/core/common/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace talvex {

MappedFile::~MappedFile() { reset(); }

MappedFile::MappedFile(MappedFile&& o) noexcept { *this = std::move(o); }

MappedFile& MappedFile::operator=(MappedFile&& o) noexcept {
    if (this != &o) {
        reset();
        map_ = std::exchange(o.map_, nullptr);
        size_ = std::exchange(o.size_, 0);
        fallback_ = std::move(o.fallback_);
        data_ = map_ ? static_cast<const uint8_t*>(map_) : fallback_.data();
        o.data_ = nullptr;
    }
    return *this;
}

void MappedFile::reset() {
    // munmap needs the mapped length, so size_ is cleared only afterwards.
    if (map_) ::munmap(map_, size_);
    map_ = nullptr;
    data_ = nullptr;
    size_ = 0;
    fallback_.clear();
}

void MappedFile::releasePages(size_t begin, size_t end) const {
    if (!map_) return;
    static const size_t page = size_t(::sysconf(_SC_PAGESIZE));
    end = std::min(end, size_);
    // Rounds inward to whole pages: with 4096-byte pages, [100, 9000) becomes [4096, 8192), so the
    // partly covered pages at both ends stay.
    const size_t first = (begin + page - 1) / page * page, last = end / page * page;
    if (first < last) ::madvise(static_cast<uint8_t*>(map_) + first, last - first, MADV_DONTNEED);
}

bool MappedFile::open(const std::string& path) {
    reset();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    if (st.st_size > 0) {
        void* m = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        if (m != MAP_FAILED) {
            // The mapping stays valid after the descriptor is closed.
            map_ = m;
            size_ = size_t(st.st_size);
            data_ = static_cast<const uint8_t*>(m);
            ::close(fd);
            return true;
        }
    }
    // Empty files and files mmap refuses are read normally.
    uint8_t chunk[1 << 16];
    for (;;) {
        ssize_t r = ::read(fd, chunk, sizeof chunk);
        if (r < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            // data_ and size_ are still null and zero from the reset, so a failed read leaves the
            // object empty.
            fallback_.clear();
            return false;
        }
        if (r == 0) break;
        fallback_.insert(fallback_.end(), chunk, chunk + r);
    }
    ::close(fd);
    data_ = fallback_.data();
    size_ = fallback_.size();
    return true;
}

bool readWholeFile(const std::string& path, std::string& out) {
    MappedFile f;
    // On failure out keeps its former content.
    if (!f.open(path)) return false;
    out.assign(reinterpret_cast<const char*>(f.bytes().data()), f.size());
    return true;
}

}  // namespace talvex
