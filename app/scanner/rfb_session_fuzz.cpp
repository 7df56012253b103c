// The server's bytes are outside input: whatever they are, split anywhere,
// the session reads them without touching memory it does not own and never
// allocates what the server merely announces.
#include "app/scanner/rfb_session.h"

#include <cstddef>
#include <algorithm>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  using quarlis::app::rfb::Session;
  // The first byte picks a password (or none) and how the stream is cut.
  const uint8_t mode = size > 0 ? data[0] : 0;
  Session session(mode & 1 ? std::optional<std::vector<uint8_t>>(std::vector<uint8_t>{'p', 'w'}) : std::nullopt);
  size_t sent = 0;
  session.send = [&](std::span<const uint8_t> bytes) { sent += bytes.size(); };
  session.onUpdate = [&] {
    if (session.framebuffer().size() != size_t(session.width()) * size_t(session.height()) * 4)
      __builtin_trap();
    session.pointer(-1, 1 << 20, true);
  };
  const size_t cut = (mode >> 1) + 1;
  for (size_t at = size > 0 ? 1 : 0; at < size; at += cut)
    session.feed(std::span(data + at, std::min(cut, size - at)));
  session.fail({{}, "closed"});
  session.feed(std::span(data, size));  // reads after the end are ignored
  return 0;
}
