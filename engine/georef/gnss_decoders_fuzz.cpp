// Any message bytes: the GGA and NavSatFix decoders give a fix or nothing,
// never read outside the message, whatever lengths it claims.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/georef/gnss_readers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace talvex::Georeference;
    const std::span<const uint8_t> bytes(data, size);
    if (const auto f = decodeGGA(bytes, 1.5)) {
        if (f->time != 1.5) std::abort();
    }
    if (const auto f = decodeNavSatFix(bytes, 2.5)) {
        if (f->sats != 99 || f->hdop != 1.0 || (f->qual != 1 && f->qual != 2 && f->qual != 4)) std::abort();
    }
    return 0;
}
