#pragma once
#include <cstdint>

namespace qs_random {

namespace detail {

// w bits (1..64) from a generator of 32-bit outputs: one output up to 32 bits,
// else two, the first giving the high floor(w/2) bits.
template <typename Gen>
inline uint64_t takeBits(Gen& g, unsigned w) {
    if (w <= 32) {
        const uint64_t o = uint32_t(g());
        return w == 32 ? o : (o & ((uint64_t(1) << w) - 1));
    }
    const unsigned h = w / 2, h2 = w - h;
    const uint64_t o1 = uint32_t(g());
    const uint64_t o2 = uint32_t(g());
    const uint64_t lo1 = h == 32 ? o1 : (o1 & ((uint64_t(1) << h) - 1));
    const uint64_t lo2 = h2 == 32 ? o2 : (o2 & ((uint64_t(1) << h2) - 1));
    return (lo1 << h2) + lo2;
}

}  // namespace detail

// A uniform draw from [a, b] (a <= b) using only the generator's 32-bit
// outputs, so that the values drawn from a given state are the same with
// every standard library.
template <typename Gen>
inline uint64_t uniforme(Gen& g, uint64_t a, uint64_t b) {
    if (a == b) return b;
    const uint64_t n = b - a + 1;
    if (n == 0) {
        const uint64_t o1 = uint32_t(g());
        const uint64_t o2 = uint32_t(g());
        return (o1 << 32) + o2;
    }
    const unsigned d = 63u - unsigned(__builtin_clzll(n));
    const uint64_t below = d == 0 ? 0 : (n & ((uint64_t(1) << d) - 1));
    const unsigned w = below != 0 ? d + 1 : d;
    uint64_t v;
    do {
        v = detail::takeBits(g, w);
    } while (v >= n);
    return a + v;
}

}  // namespace qs_random
