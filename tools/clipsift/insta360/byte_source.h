#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace clipsift {

// A readable, seekable byte source; the telemetry readers work the same on a
// file or on bytes in memory. Failures throw TelemetryError.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Moves to an absolute position; a position past the end is allowed (the
    // next read then comes up short), as with files.
    virtual void seek(uint64_t position) = 0;
    // Reads exactly `size` bytes; a short read is an end-of-data error.
    virtual void read(void* into, size_t size) = 0;
    virtual uint64_t position() const = 0;
};

// Reads through a file descriptor it owns.
class FileSource : public ByteSource {
public:
    // Throws TelemetryError (Io) when the file cannot be opened.
    explicit FileSource(const std::string& path);
    ~FileSource() override;
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    // The size the file system reports; throws TelemetryError (Io) on failure.
    uint64_t fileSize() const;
    void seek(uint64_t position) override { pos_ = position; }
    void read(void* into, size_t size) override;
    uint64_t position() const override { return pos_; }

private:
    int fd_ = -1;
    uint64_t pos_ = 0;
};

// Reads from bytes owned by the caller.
class MemorySource : public ByteSource {
public:
    explicit MemorySource(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    void seek(uint64_t position) override { pos_ = position; }
    void read(void* into, size_t size) override;
    uint64_t position() const override { return pos_; }

private:
    std::span<const uint8_t> bytes_;
    uint64_t pos_ = 0;
};

// Seeks to `distance` bytes before `size`; a distance beyond the start is an
// input/output error, as a seek before a file's start is.
void seekFromEnd(ByteSource& source, uint64_t size, uint64_t distance);

}  // namespace clipsift
