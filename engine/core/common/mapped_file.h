#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace talvex {

// A whole file's bytes, mapped read-only when possible, else read into memory.
class MappedFile {
public:
    MappedFile() = default;
    ~MappedFile();
    MappedFile(MappedFile&& o) noexcept;
    MappedFile& operator=(MappedFile&& o) noexcept;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    // False when the file cannot be opened or read.
    bool open(const std::string& path);
    std::span<const uint8_t> bytes() const { return {data_, size_}; }
    size_t size() const { return size_; }
    // Lets the system take back the mapped pages wholly inside [begin, end):
    // a read walking a large file once need not keep all of it resident. The
    // bytes stay readable (read again from the file when touched).
    void releasePages(size_t begin, size_t end) const;

private:
    void reset();
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
    void* map_ = nullptr;
    std::vector<uint8_t> fallback_;
};

// Reads a whole (small) file; false when it cannot be read.
bool readWholeFile(const std::string& path, std::string& out);

}  // namespace talvex
