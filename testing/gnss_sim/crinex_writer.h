#pragma once
// A Compact RINEX (Hatanaka) compressor for tests: RINEX 2 observations to
// CRINEX 1, RINEX 3 to CRINEX 3, third-order differences.
#include <string>

namespace quarlis::gnsssim {

std::string compressRinex(const std::string& rinex);

}  // namespace quarlis::gnsssim
