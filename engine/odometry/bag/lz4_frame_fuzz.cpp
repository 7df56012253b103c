// Any input: either a decoded buffer or an LZ4Error, never a read outside the
// input; neither the expected size nor a reused buffer changes the result.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/odometry/bag/lz4_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace talvex;
    const std::span<const uint8_t> in(data, size);
    ByteBuffer a;
    ByteBuffer b(size % 977, 0xAB);  // stale content that must not show through
    bool failedA = false, failedB = false;
    try {
        a = LZ4::decompressFrame(in, 0);
    } catch (const LZ4::LZ4Error&) {
        failedA = true;
    }
    try {
        LZ4::decompressFrameInto(in, int64_t(size) * 7 + 1, b);
    } catch (const LZ4::LZ4Error&) {
        failedB = true;
    }
    if (failedA != failedB || (!failedA && a != b)) std::abort();
    if (a.size() > LZ4::maxDecodedSize(size)) std::abort();
    return 0;
}
