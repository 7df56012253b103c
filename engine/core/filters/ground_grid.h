#pragma once
// Grid filters of the ground fill, on row-major grids of nx by ny floats.
#include <cstdint>
#include <vector>

namespace talvex::CloudFilters {

struct Grid {
    int64_t nx = 0, ny = 0;
    int64_t size() const { return nx * ny; }
};

// Running minimum (sign +1) or maximum (sign -1) over a square window of
// width w (half-width w / 2) centred on each cell, clipped at the border.
// Separable: rows, then columns, each with a monotone double-ended queue.
void runMin(std::vector<float>& grid, const Grid& g, int64_t w, float sign);

// Three rounds of window sums (not means) of width a (half-width a / 2),
// clipped at the border, each round rows then columns. Blurring a value grid
// and its weight grid alike and dividing gives a smooth weighted average.
void boxBlur(std::vector<float>& grid, const Grid& g, int64_t a);

}  // namespace talvex::CloudFilters
