// Any bytes in any chunking: the parser gives packets or one of its errors,
// never reads outside its buffer, and every packet it returns fits the layout.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "plugins/lumeno/lumeno_error.h"
#include "plugins/lumeno/x4/x4_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarlis::lumeno;
  if (size == 0) return 0;
  // The first byte picks the chunk size, so splits land everywhere.
  const size_t chunk = size_t(data[0]) + 1;
  const std::span<const uint8_t> bytes(data + 1, size - 1);
  DoduzX4Parser parser;
  try {
    for (size_t i = 0; i < bytes.size(); i += chunk) {
      for (const auto& p : parser.feed(bytes.subspan(i, std::min(chunk, bytes.size() - i)))) {
        if (p.h264.size() > DoduzX4Parser::maxPayload || !parser.header()) std::abort();
      }
    }
  } catch (const LumenoError&) {
  } catch (const nlohmann::json::exception&) {
  }
  return 0;
}
