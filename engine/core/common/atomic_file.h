#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace talvex {

// Writes a file through a temporary beside it, renamed into place on commit, so
// a failed write never destroys the file that was there. Writes are buffered
// and go out in large pieces. Without commit() the temporary is removed.
class AtomicFile {
public:
    explicit AtomicFile(std::string path);
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // False when the temporary could not be created.
    bool ok() const { return fd_ >= 0 && !failed_; }
    bool write(const void* data, size_t size);
    bool write(std::string_view s) { return write(s.data(), s.size()); }
    // Flushes, closes and renames; false (and the target untouched) on any error.
    bool commit();
    const std::string& path() const { return path_; }

private:
    bool flush();
    std::string path_;
    std::string tmp_;
    int fd_ = -1;
    bool failed_ = false;
    bool committed_ = false;
    std::string buffer_;
};

// Test access: the system write the writers call, to show that short writes
// are carried on; nullptr restores ::write.
using SystemWrite = ssize_t (*)(int fd, const void* data, size_t size);
void setSystemWriteForTesting(SystemWrite fn);

// Whole-content convenience: true when the file now holds exactly `content`.
bool writeFileAtomically(const std::string& path, std::string_view content);

}  // namespace talvex
