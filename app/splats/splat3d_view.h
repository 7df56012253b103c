#pragma once
// What the splat viewer asks of a Gaussian-splat PLY, read from the file
// itself (never the engine): robust bounds and which way is up, a preview
// of the centres, metres per unit, the cleaning filter and the light copy.
// No widgets: the long ones run in QtConcurrent workers returning values.
// Failures raise SplatError with the French texts the viewer's server passes
// on, std::out_of_range for a body shorter than its header declares and
// std::invalid_argument for a malformed vertex count.
#include <QByteArray>
#include <QFuture>
#include <QString>

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quarlis::app {

struct SplatError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Named values in a fixed order: the bounds record, the cleaning parameters.
using SplatValues = std::vector<std::pair<std::string, double>>;
std::optional<double> splatValue(const SplatValues& values, const std::string& key);
// {"xmin":…,…} in the record's order, numbers in the C locale.
QByteArray splatValuesJson(const SplatValues& values);

// `count` 32-bit floats from byte `offset` of `bytes`, read by copy (the body
// of a PLY need not be aligned). Raises std::out_of_range when they do not fit.
class F32Body {
 public:
  F32Body(std::span<const uint8_t> bytes, int64_t offset, int64_t count);
  float operator[](size_t i) const
  {
    float v;
    std::memcpy(&v, m_data + 4 * i, 4);
    return v;
  }
  size_t size() const { return m_count; }
  const uint8_t* at(size_t i) const { return m_data + 4 * i; }

 private:
  const uint8_t* m_data = nullptr;
  size_t m_count = 0;
};

// The header as the quick readers see it: every property of every element
// is 4 bytes; `length` runs through the line feed after end_header.
struct SplatHeader {
  size_t length = 0;
  int64_t count = 0;
  std::vector<std::string> properties;
  std::vector<std::string> types;
  // The byte range of the count word on the line that set `count`.
  size_t countAt = 0, countLength = 0;
  int index(const std::string& name) const;  // -1 when absent
};

// xmin…zmax, zground, xq05…zq95 (file units), or none: fewer than 100
// vertices, no x/y/z, header not within 64 KiB, fewer than 50 finite centres,
// any read failure. About 40,000 positioned reads, never the whole file.
std::optional<SplatValues> plyBounds(const QString& path);
// 1 height along +z, -1 along -z, 0 otherwise or unknown.
int plyNeedsUpright(const QString& path);
int uprightCode(const std::optional<SplatValues>& bounds);

// n (uint32), n × xyz floats, n × rgb bytes, little-endian: at most
// 2,000,000 records visited, transparent ones left out.
QByteArray plyPoints(const QString& path);
QFuture<QByteArray> plyPointsInIsolate(const QString& path);

// Metres per file unit from "<base>.scale", else "scale.txt" beside it.
std::optional<double> lookupMetersPerUnit(const QString& path);
// The viewer's cached value: looked up once, overwritten by a calibration.
struct MetersPerUnit {
  bool resolved = false;
  std::optional<double> value;
  std::optional<double> get(const QString& path);
  void set(double metres) { value = metres, resolved = true; }
};

// Writes the kept splats' records, unchanged and in order, under a
// normalised header; gives the kept count. Nothing is written on failure.
int64_t filterPly3dgs(const QString& source, const QString& target, const SplatValues& params);
QFuture<int64_t> filterInIsolate(const QString& source, const QString& target, const SplatValues& params);
// smax, opmin, aniso, fln, flr from the file's own statistics.
SplatValues autoCleanParams(const QString& path);

// The most opaque splats that fit in `budget` bytes, records unchanged and in
// file order; a plain copy when all fit. Gives the number written.
int64_t lightenPly(const QString& source, const QString& target, int64_t budget);
QFuture<int64_t> lightenInIsolate(const QString& source, const QString& target, int64_t budget);

}  // namespace quarlis::app
