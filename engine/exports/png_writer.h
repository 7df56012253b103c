#pragma once
// A minimal PNG encoder for 8-bit RGB rasters: unfiltered rows in a zlib
// stream of stored deflate blocks, so no compression library is needed and
// any PNG reader opens the files (about three bytes per pixel).
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace talvex::PngWriter {

// CRC-32 as PNG uses it (reflected polynomial EDB88320, initial value all
// ones, final complement); 0 for an empty input.
uint32_t crc32(std::span<const uint8_t> data);
// Adler-32 of the zlib container (starts from 1 and 0).
uint32_t adler32(std::span<const uint8_t> data);

std::array<uint8_t, 4> be32(uint32_t v);
// Length, type, data and the CRC over type and data.
std::vector<uint8_t> chunk(std::string_view type, std::span<const uint8_t> data);

// The whole file for a raster of width x height pixels, R, G, B per pixel,
// rows top to bottom (extra bytes ignored). None for a size of 0 or less, a
// short raster, or one whose image data would pass a chunk's 2^31 - 1 bytes.
std::optional<std::vector<uint8_t>> encode(std::span<const uint8_t> rgb, int64_t width, int64_t height);

// Writes the file; false, and the file untouched, when the raster is refused
// or the write fails.
bool write(std::span<const uint8_t> rgb, int64_t width, int64_t height, const std::string& path);

}  // namespace talvex::PngWriter
