// The mesh reader takes any bytes: whatever it returns is consistent, with
// every index naming a vertex that exists, so the glTF file stays valid.
#include <cstdint>
#include <cstdlib>

#include "engine/plan/maillage_export.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto m = talvex::MaillageExport::lireMaillage(data, size);
    if (!m) return 0;
    const size_t nv = m->pos.size() / 3;
    if (m->pos.size() != 3 * nv || m->col.size() != 4 * nv || m->idx.size() % 3 != 0) std::abort();
    for (uint32_t i : m->idx)
        if (i >= nv) std::abort();
    return 0;
}
