#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

namespace talvex {

// CRC-32C (Castagnoli): reflected polynomial 0x82F63B78, initial value
// 0xFFFFFFFF, final complement. Uses the SSE4.2 instruction when the processor
// has it (decided once, at the first call), else a table-driven loop.
uint32_t crc32c(const void* data, size_t size);

// The CRC-32C of three blocks of `size` bytes each. One block's loop waits on
// the instruction's latency; three side by side cost about as much as one.
void crc32c3(const void* a, const void* b, const void* c, size_t size, uint32_t out[3]);

// The byte table of the reflected polynomial, built once at its first use.
const std::array<uint32_t, 256>& crc32cTable();

// The two paths, for tests and benchmarks. crc32cHardware may only be called
// when crc32cHasHardware() is true.
uint32_t crc32cPortable(const void* data, size_t size);
uint32_t crc32cHardware(const void* data, size_t size);
bool crc32cHasHardware();

}  // namespace talvex
