#pragma once
// Compact RINEX (Hatanaka) decompression: CRINEX 1 (RINEX 2 observations)
// and CRINEX 3 (RINEX 3), back to the standard observation text.
#include <stdexcept>
#include <string>

namespace quarlis::crinex {

struct CrinexError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The RINEX observation text of a whole Compact RINEX file; throws
// CrinexError on malformed input.
std::string decompress(const std::string& compact);

}  // namespace quarlis::crinex
