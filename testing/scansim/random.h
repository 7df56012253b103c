#pragma once
// Small deterministic random streams: the same seed gives the same scan on
// every machine and with any number of threads.
#include <cmath>
#include <cstdint>

namespace quarlis::scansim {

inline uint64_t mix64(uint64_t z) {
    z += 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

class Rng {
public:
    explicit Rng(uint64_t seed) : state_(mix64(seed)) {}
    // A stream of its own for each (seed, a, b): one per point, one per sweep.
    Rng(uint64_t seed, uint64_t a, uint64_t b) : state_(mix64(mix64(mix64(seed) ^ a) ^ b)) {}
    uint64_t next() { return mix64(state_ += 0x632be59bd9b4e019ULL); }
    double uniform() { return double(next() >> 11) * (1.0 / 9007199254740992.0); }  // [0, 1)
    double normal() {
        double u1 = uniform(), u2 = uniform();
        if (u1 < 1e-300) u1 = 1e-300;
        return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
    }

private:
    uint64_t state_;
};

}  // namespace quarlis::scansim
