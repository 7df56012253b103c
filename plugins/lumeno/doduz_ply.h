#pragma once
// The plug-in's coloured-cloud PLY files: one fixed binary schema (x, y, z,
// 8-bit colour, confidence) with free comment lines for metadata. The reader
// takes exactly what the writer makes, plus comment lines.
#include "plugins/lumeno/cloud_shading.h"
#include "plugins/lumeno/lumeno_error.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quarlis::lumeno {

struct PlyOpen {
  int fd = -1;  // at the first record; the caller closes it
  int64_t vertices = 0;
  std::vector<std::string> meta;
};

struct DoduzPly {
  static constexpr size_t kRecordBytes = 19;
  static constexpr size_t kHeaderLimit = 4096;
  static constexpr int64_t kVertexLimit = 485440633518672195;

  // The path as given when it is absolute, holds no NUL and does not end
  // with "/"; throws invalid otherwise.
  static std::string url(const std::string& path);
  static std::string canonicalHeader(int64_t n);
  static std::string header(int64_t n, const std::vector<std::string>& texts);
  static void write(const uint8_t* bytes, size_t size, int fd);
  static std::vector<uint8_t> read(int64_t count, int fd);
  static void verifyEnd(int fd);
  static PlyOpen open(const std::string& path);
  static bool valid(const Point& p);

  static void encode(const Point& p, uint8_t* record);
  static Point decode(const uint8_t* record);
};

// "Fixed text: system message." for the current errno.
std::string systemFailure(const char* text);

// Colour-source entries read from metadata texts, in header order.
struct ColorSourceEntry {
  std::string key;
  int64_t images = 0, points = 0;
};
std::vector<ColorSourceEntry> readColorSources(const std::vector<std::string>& meta);

// A fresh random version-4 UUID in canonical text form, upper case.
std::string randomUuidUpper();

// Test hook: when set, consulted before each system step of a save
// ("create", "write", "fsync", "rename"); a non-zero answer is the errno
// that step then fails with.
extern int (*g_saveFault)(const char* step);

}  // namespace quarlis::lumeno
