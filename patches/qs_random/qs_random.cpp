// The two instances the patched library functions use, compiled once.
#include "patches/qs_random/qs_random.h"

namespace qs_random {

// Only the indices move: each must be non-negative and below time.size(), and a NaN time would
// break the ordering the sort relies on.
void sortIndicesByTime(std::vector<int32_t>& indices, const std::vector<double>& time) {
    auto less = [&](int32_t i, int32_t j) { return time[size_t(i)] < time[size_t(j)]; };
    tri::introsort(indices.begin(), indices.end(), less, tri::depthBudget(std::ptrdiff_t(indices.size())), true);
}

// Payloads take no part in the comparison, so pairs with equal keys end wherever the introsort
// leaves them.
void sortPairsByKey(std::vector<std::pair<uint64_t, uint64_t>>& pairs) {
    auto less = [](const std::pair<uint64_t, uint64_t>& x, const std::pair<uint64_t, uint64_t>& y) {
        return x.first < y.first;
    };
    tri::introsort(pairs.begin(), pairs.end(), less, tri::depthBudget(std::ptrdiff_t(pairs.size())), true);
}

}  // namespace qs_random
