#pragma once
// Deterministic draws for the generated flats of the plan tests.
#include <cmath>
#include <cstdint>

namespace talvex::Plan2D::flats {

struct Draws {
    uint64_t s;
    double uniform() {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return double(s >> 11) / 9007199254740992.0;
    }
    double normal() {
        return std::sqrt(-2 * std::log(1 - uniform())) * std::cos(2 * 3.14159265358979 * uniform());
    }
};

}  // namespace talvex::Plan2D::flats
