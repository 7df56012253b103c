#pragma once
#include <cstdint>
#include <utility>
#include <vector>

#include "patches/qs_random/tri.h"
#include "patches/qs_random/uniforme.h"

namespace qs_random {

// Point indices ordered by the per-point time they index.
void sortIndicesByTime(std::vector<int32_t>& indices, const std::vector<double>& time);

// (key, payload) pairs ordered by key alone.
void sortPairsByKey(std::vector<std::pair<uint64_t, uint64_t>>& pairs);

}  // namespace qs_random
