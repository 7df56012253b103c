/*
 * Reads numbers, byte ranges and text from memory the reader does not own, and appends such values
 * to a vector the writer owns. Both copy raw object bytes with memcpy, so values must be read back
 * with the types and in the order they were put. The size helpers refuse instead of wrapping, so a
 * length taken from a file can be tested before it becomes an offset.
 */
#pragma once
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace talvex {

// Thrown when input runs out before a read; readers turn it into their own error.
struct TruncatedInput : std::runtime_error {
    TruncatedInput() : std::runtime_error("truncated input") {}
};

// Overflow-checked size arithmetic for sizes taken from files.
inline std::optional<uint64_t> checkedAdd(uint64_t a, uint64_t b) {
    // max - b cannot wrap, while a + b could. With a at the maximum and b = 1 the limit is max -
    // 1, so the sum is refused.
    if (a > std::numeric_limits<uint64_t>::max() - b) return std::nullopt;
    return a + b;
}
inline std::optional<uint64_t> checkedMul(uint64_t a, uint64_t b) {
    // The zero test keeps the division defined. For 2^40 times 2^40 the quotient is 2^24 - 1, less
    // than b, so the product is refused.
    if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) return std::nullopt;
    return a * b;
}
// True when [offset, offset + length) lies inside a buffer of `size` bytes.
inline bool rangeFits(uint64_t offset, uint64_t length, uint64_t size) {
    // size - offset has meaning only once offset <= size holds. (4, 5, 9) fits since 5 <= 5, and
    // so does an empty range at offset == size.
    return offset <= size && length <= size - offset;
}

// Little-endian reads from a byte range, every read bounds-checked.
class ByteReader {
public:
    ByteReader() = default;
    explicit ByteReader(std::span<const uint8_t> bytes) : data_(bytes) {}
    ByteReader(const void* data, size_t size)
        : data_(static_cast<const uint8_t*>(data), size) {}

    size_t size() const { return data_.size(); }
    size_t pos() const { return pos_; }
    size_t remaining() const { return data_.size() - pos_; }
    bool atEnd() const { return pos_ >= data_.size(); }
    void seek(size_t p) {
        if (p > data_.size()) throw TruncatedInput();
        pos_ = p;
    }
    void skip(uint64_t n) {
        if (n > remaining()) throw TruncatedInput();
        pos_ += size_t(n);
    }
    std::span<const uint8_t> bytes(uint64_t n) {
        if (n > remaining()) throw TruncatedInput();
        auto s = data_.subspan(pos_, size_t(n));
        pos_ += size_t(n);
        return s;
    }
    std::string_view text(uint64_t n) {
        auto s = bytes(n);
        return {reinterpret_cast<const char*>(s.data()), s.size()};
    }
    template <typename T>
    T read() {
        static_assert(std::is_trivially_copyable_v<T>);
        // Thrown before pos_ moves, so a smaller read from the same place can still succeed.
        if (sizeof(T) > remaining()) throw TruncatedInput();
        T v;
        // pos_ need not be aligned for T; memcpy works at any offset.
        std::memcpy(&v, data_.data() + pos_, sizeof(T));
        pos_ += sizeof(T);
        return v;  // the machines we build for are little-endian
    }
    uint8_t u8() { return read<uint8_t>(); }
    uint16_t u16() { return read<uint16_t>(); }
    uint32_t u32() { return read<uint32_t>(); }
    uint64_t u64() { return read<uint64_t>(); }
    int32_t i32() { return read<int32_t>(); }
    int64_t i64() { return read<int64_t>(); }
    float f32() { return read<float>(); }
    double f64() { return read<double>(); }
    std::span<const uint8_t> all() const { return data_; }

private:
    std::span<const uint8_t> data_;
    // Stays at or below data_.size(), because each move is checked first; remaining() relies on
    // that to subtract without wrapping.
    size_t pos_ = 0;
};

// Little-endian appends to a growing byte buffer.
class ByteWriter {
public:
    std::vector<uint8_t>& buffer() { return buf_; }
    const std::vector<uint8_t>& buffer() const { return buf_; }
    size_t size() const { return buf_.size(); }
    void clear() { buf_.clear(); }
    void reserve(size_t n) { buf_.reserve(n); }
    template <typename T>
    void put(T v) {
        static_assert(std::is_trivially_copyable_v<T>);
        const size_t at = buf_.size();
        buf_.resize(at + sizeof(T));
        std::memcpy(buf_.data() + at, &v, sizeof(T));
    }
    void u8(uint8_t v) { put(v); }
    void u16(uint16_t v) { put(v); }
    void u32(uint32_t v) { put(v); }
    void u64(uint64_t v) { put(v); }
    void i32(int32_t v) { put(v); }
    void i64(int64_t v) { put(v); }
    void f32(float v) { put(v); }
    void f64(double v) { put(v); }
    void bytes(const void* p, size_t n) {
        const uint8_t* b = static_cast<const uint8_t*>(p);
        buf_.insert(buf_.end(), b, b + n);
    }
    void text(std::string_view s) { bytes(s.data(), s.size()); }
    // Overwrites a value already written at `at`.
    template <typename T>
    void patch(size_t at, T v) {
        // Does not grow the buffer: at + sizeof(T) must stay within size(), with T as wide as the
        // value first put there.
        std::memcpy(buf_.data() + at, &v, sizeof(T));
    }

private:
    std::vector<uint8_t> buf_;
};

}  // namespace talvex
