#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace talvex {

// Allocator whose resize leaves new bytes uninitialised: decoded buffers are
// written in full right after they grow, so zeroing them first is wasted work.
template <typename T>
struct UninitAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = UninitAllocator<U>;
    };
    UninitAllocator() = default;
    template <typename U>
    UninitAllocator(const UninitAllocator<U>&) noexcept {}
    template <typename U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

using ByteBuffer = std::vector<uint8_t, UninitAllocator<uint8_t>>;

// Decoder of LZ4 frames (the compressed chunks of ROS bags). Tolerant by
// design: checksums and the descriptor's size limits are not checked, but
// every block, literal run and match is bounds-checked against the input and
// the output produced so far.
namespace LZ4 {

class LZ4Error : public std::runtime_error {
public:
    enum class Kind { corrupt, badMagic, truncated };
    static LZ4Error corrupt(const std::string& detail) {
        return LZ4Error(Kind::corrupt, detail, "LZ4 : flux corrompu (" + detail + ")");
    }
    static LZ4Error badMagic() { return LZ4Error(Kind::badMagic, "", "LZ4 : magic frame invalide"); }
    static LZ4Error truncated() { return LZ4Error(Kind::truncated, "", "LZ4 : données tronquées"); }
    Kind kind() const { return kind_; }
    const std::string& detail() const { return detail_; }

private:
    LZ4Error(Kind k, std::string detail, const std::string& text)
        : std::runtime_error(text), kind_(k), detail_(std::move(detail)) {}
    Kind kind_;
    std::string detail_;
};

// The most bytes a well-formed frame of `compressedLength` bytes can decode
// to: one match-length byte of 255 is the densest encoding there is.
uint64_t maxDecodedSize(uint64_t compressedLength);

// Decodes one frame. `expectedSize` (the uncompressed size announced by the
// caller, <= 0 when unknown) only sizes the first reservation, and is capped
// by maxDecodedSize so a lying header allocates nothing extravagant.
ByteBuffer decompressFrame(std::span<const uint8_t> frame, int64_t expectedSize);

// The same into `out`, whose storage is reused (a reader decoding chunk after
// chunk allocates once). On error `out` holds nothing usable.
void decompressFrameInto(std::span<const uint8_t> frame, int64_t expectedSize, ByteBuffer& out);

}  // namespace LZ4

}  // namespace talvex
