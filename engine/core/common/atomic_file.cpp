#include "engine/core/common/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace talvex {

namespace {
constexpr size_t kFlushAt = 8u << 20;
constexpr size_t kDirectAt = 1u << 20;
}

AtomicFile::AtomicFile(std::string path) : path_(std::move(path)) {
    const auto slash = path_.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path_.substr(0, slash));
    const std::string base = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    std::string tmpl = dir + "/." + base + ".tmpXXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    fd_ = ::mkstemp(name.data());
    if (fd_ >= 0) {
        tmp_.assign(name.data());
        // mkstemp makes 0600; give the file the usual mode under the umask.
        mode_t mask = ::umask(0);
        ::umask(mask);
        ::fchmod(fd_, 0666 & ~mask);
    }
    buffer_.reserve(1u << 20);
}

AtomicFile::~AtomicFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_ && !tmp_.empty()) ::unlink(tmp_.c_str());
}

namespace {

std::atomic<SystemWrite> gSystemWrite{nullptr};

// One write() moves at most about 2 GiB on Linux, and fewer bytes whenever it
// is interrupted: loop until everything is out.
bool writeAll(int fd, const char* p, size_t n) {
    const SystemWrite sys = gSystemWrite.load();
    size_t off = 0;
    while (off < n) {
        ssize_t w = sys ? sys(fd, p + off, n - off) : ::write(fd, p + off, n - off);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (w == 0) {
            // No progress and no error: give up rather than spin.
            errno = EIO;
            return false;
        }
        off += size_t(w);
    }
    return true;
}

}  // namespace

bool AtomicFile::flush() {
    if (!writeAll(fd_, buffer_.data(), buffer_.size())) {
        failed_ = true;
        return false;
    }
    buffer_.clear();
    return true;
}

bool AtomicFile::write(const void* data, size_t size) {
    if (!ok()) return false;
    // Large pieces go straight to the file: copying them first would cost as
    // much as the write itself.
    if (size >= kDirectAt) {
        if (!flush()) return false;
        if (!writeAll(fd_, static_cast<const char*>(data), size)) {
            failed_ = true;
            return false;
        }
        return true;
    }
    buffer_.append(static_cast<const char*>(data), size);
    if (buffer_.size() >= kFlushAt) return flush();
    return true;
}

bool AtomicFile::commit() {
    if (!ok() || committed_) return false;
    if (!flush()) return false;
    if (::close(fd_) != 0) {
        fd_ = -1;
        failed_ = true;
        return false;
    }
    fd_ = -1;
    if (::rename(tmp_.c_str(), path_.c_str()) != 0) {
        failed_ = true;
        return false;
    }
    committed_ = true;
    return true;
}

void setSystemWriteForTesting(SystemWrite fn) { gSystemWrite.store(fn); }

bool writeFileAtomically(const std::string& path, std::string_view content) {
    AtomicFile f(path);
    return f.write(content) && f.commit();
}

}  // namespace talvex
