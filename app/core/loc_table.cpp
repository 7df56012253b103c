// The interface texts: one row per key, the rows kept in three files.
#include "app/core/loc.h"

namespace quarlis::app {
namespace {

#define LOC_TEXT(key, fr, en, de, es, it) {key, {fr, en, de, es, it}},
constexpr LocRow rows[] = {
#include "app/core/texts/texts_a.inc"
#include "app/core/texts/texts_b.inc"
#include "app/core/texts/texts_c.inc"
    {nullptr, {nullptr, nullptr, nullptr, nullptr, nullptr}},
};
#undef LOC_TEXT

}  // namespace

// The last row only ends the list (the row files may all be empty).
std::span<const LocRow> locTable() { return {rows, std::size(rows) - 1}; }

}  // namespace quarlis::app
