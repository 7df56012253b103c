#include "engine/core/filters/ground_grid.h"

#include <algorithm>

namespace talvex::CloudFilters {

namespace {

// Running minimum of v * sign over [i - half, i + half] clipped, with a
// monotone double-ended queue of indices held in `queue` (room for len).
void runMin1D(const float* in, float* out, int64_t len, int64_t half, float sign, int64_t* queue) {
    int64_t head = 0, tail = 0, next = 0;
    for (int64_t i = 0; i < len; ++i) {
        const int64_t last = std::min(i + half, len - 1);
        for (; next <= last; ++next) {
            while (tail > head && in[next] * sign <= in[queue[tail - 1]] * sign) --tail;
            queue[tail++] = next;
        }
        while (queue[head] < i - half) ++head;
        out[i] = in[queue[head]];
    }
}

// Applies a 1D filter along every row, then along every column. Columns are
// handled in strips copied out contiguously, so the passes stay cache-friendly.
template <typename Filter>
void separable(std::vector<float>& grid, const Grid& g, Filter&& filter) {
    const int64_t longest = std::max(g.nx, g.ny);
    std::vector<float> lineIn(static_cast<size_t>(longest));
    for (int64_t r = 0; r < g.ny; ++r) {
        float* row = &grid[size_t(r * g.nx)];
        std::copy(row, row + g.nx, lineIn.begin());
        filter(lineIn.data(), row, g.nx);
    }
    constexpr int64_t kStrip = 32;
    std::vector<float> strip(static_cast<size_t>(kStrip * g.ny));
    for (int64_t c0 = 0; c0 < g.nx; c0 += kStrip) {
        const int64_t w = std::min(kStrip, g.nx - c0);
        for (int64_t r = 0; r < g.ny; ++r)
            for (int64_t c = 0; c < w; ++c) strip[size_t(c * g.ny + r)] = grid[size_t(r * g.nx + c0 + c)];
        for (int64_t c = 0; c < w; ++c) {
            float* column = &strip[size_t(c * g.ny)];
            std::copy(column, column + g.ny, lineIn.begin());
            filter(lineIn.data(), column, g.ny);
        }
        for (int64_t r = 0; r < g.ny; ++r)
            for (int64_t c = 0; c < w; ++c) grid[size_t(r * g.nx + c0 + c)] = strip[size_t(c * g.ny + r)];
    }
}

// Window sums over [i - half, i + half] clipped at the border, in place: along
// each row from prefix sums, along the columns with running sums carried over
// whole rows, the rows about to be overwritten kept in a small ring. Sums are
// carried in double so long runs of absolute heights lose no precision.
void boxSumRows(std::vector<float>& grid, const Grid& g, int64_t half) {
    std::vector<double> prefix(static_cast<size_t>(g.nx + 1));
    for (int64_t r = 0; r < g.ny; ++r) {
        float* row = &grid[size_t(r * g.nx)];
        prefix[0] = 0;
        for (int64_t i = 0; i < g.nx; ++i) prefix[size_t(i + 1)] = prefix[size_t(i)] + double(row[i]);
        for (int64_t i = 0; i < g.nx; ++i) {
            const int64_t lo = std::max<int64_t>(i - half, 0), hi = std::min(i + half, g.nx - 1);
            row[i] = float(prefix[size_t(hi + 1)] - prefix[size_t(lo)]);
        }
    }
}

void boxSumColumns(std::vector<float>& grid, const Grid& g, int64_t half) {
    const int64_t ringRows = std::min(2 * half + 2, g.ny);
    std::vector<float> ring(static_cast<size_t>(ringRows * g.nx));
    std::vector<double> sum(static_cast<size_t>(g.nx), 0.0);
    auto enter = [&](int64_t r) {
        const float* row = &grid[size_t(r * g.nx)];
        float* kept = &ring[size_t((r % ringRows) * g.nx)];
        for (int64_t c = 0; c < g.nx; ++c) {
            kept[c] = row[c];
            sum[size_t(c)] += double(row[c]);
        }
    };
    auto leave = [&](int64_t r) {
        const float* kept = &ring[size_t((r % ringRows) * g.nx)];
        for (int64_t c = 0; c < g.nx; ++c) sum[size_t(c)] -= double(kept[c]);
    };
    for (int64_t r = 0; r <= std::min(half, g.ny - 1); ++r) enter(r);
    for (int64_t r = 0; r < g.ny; ++r) {
        float* row = &grid[size_t(r * g.nx)];
        for (int64_t c = 0; c < g.nx; ++c) row[c] = float(sum[size_t(c)]);
        if (r + half + 1 < g.ny) enter(r + half + 1);
        if (r - half >= 0) leave(r - half);
    }
}

}  // namespace

void runMin(std::vector<float>& grid, const Grid& g, int64_t w, float sign) {
    std::vector<int64_t> queue(static_cast<size_t>(std::max(g.nx, g.ny)));
    separable(grid, g, [&](const float* in, float* out, int64_t len) {
        runMin1D(in, out, len, w / 2, sign, queue.data());
    });
}

void boxBlur(std::vector<float>& grid, const Grid& g, int64_t a) {
    for (int round = 0; round < 3; ++round) {
        boxSumRows(grid, g, a / 2);
        boxSumColumns(grid, g, a / 2);
    }
}

}  // namespace talvex::CloudFilters
