// Damaged access units: any bytes, cut into access units at each delimiter,
// give pictures of the size they claim, nothing, or the decoder's own
// errors; never a read or write outside a buffer.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "plugins/lumeno/lumeno_error.h"
#include "plugins/lumeno/x4/x4_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarlis::lumeno;
  std::vector<size_t> starts{0};
  for (size_t i = 1; i + 4 < size; ++i)
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 0 && data[i + 3] == 1 && (data[i + 4] & 0x1F) == 9)
      starts.push_back(i);
  starts.push_back(size);
  DoduzX4Decoder decoder;
  for (size_t k = 0; k + 1 < starts.size(); ++k) {
    try {
      const auto picture = decoder.decode(std::span<const uint8_t>(data + starts[k], starts[k + 1] - starts[k]));
      if (picture && picture->bytes.size() != size_t(picture->width) * size_t(picture->height) * 4) std::abort();
    } catch (const LumenoError&) {
    }
  }
  return 0;
}
