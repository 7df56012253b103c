#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace talvex {

// Copies at most cap - 1 bytes and a NUL; returns the bytes copied, or cap - 1
// (computed without overflow) when cap <= 0, in which case nothing is written.
int32_t writeCString(std::string_view text, char* buf, int32_t cap);

// Text from the C interface: NULL gives empty text; invalid UTF-8 sequences
// become U+FFFD.
std::string fromCString(const char* text);

// The same repair applied to bytes already in memory.
std::string sanitizeUtf8(std::string_view bytes);

// Strict UTF-8: no overlong forms, surrogates or values past U+10FFFF.
bool isValidUtf8(std::string_view bytes);

}  // namespace talvex
