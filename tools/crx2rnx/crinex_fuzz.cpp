// Any bytes: decompression ends in text or a CrinexError, never a crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/crx2rnx/crinex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  try {
    (void)quarlis::crinex::decompress(std::string(reinterpret_cast<const char*>(data), size));
  } catch (const quarlis::crinex::CrinexError&) {
  }
  return 0;
}
