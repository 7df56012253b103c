/*
 * Finds where a binary little-endian PLY keeps its opacity column and puts each stored value
 * through the logistic. The header is walked once into a Layout, which is handed out only when the
 * file is long enough for that many records. Both public queries go through openLayout, so they
 * judge a header alike, and parse alone goes on to read the records. Exceptions end at those two
 * functions and become an absent result or false.
 */
#include "app/splats/splat_opacity.h"

#include "app/splats/record_stream.h"

#include <QFileInfo>
#include <QtConcurrent/QtConcurrent>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

namespace quarlis::app {

namespace {

int typeSize(std::string_view type)
{
  for (std::string_view t : {"char", "uchar", "int8", "uint8"})
    if (type == t)
      return 1;
  for (std::string_view t : {"short", "ushort", "int16", "uint16"})
    if (type == t)
      return 2;
  for (std::string_view t : {"double", "float64"})
    if (type == t)
      return 8;
  // int, uint and float land here, and so does a name that none of the lists holds.
  return 4;
}

std::vector<std::string_view> lineWords(std::string_view line)
{
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i])))
      ++i;
    const size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i])))
      ++i;
    if (i > start)
      words.push_back(line.substr(start, i - start));
  }
  return words;
}

// The whole word must be a number: "12x", an empty word or an overflowing one gives 0, which
// layoutOf refuses as a count.
int64_t countOf(std::string_view word)
{
  if (!word.empty() && word.front() == '+')
    word.remove_prefix(1);
  int64_t v = 0;
  const auto r = std::from_chars(word.data(), word.data() + word.size(), v);
  return r.ec == std::errc() && r.ptr == word.data() + word.size() ? v : 0;
}

// Where the opacities lie: the vertex count, their record's size and the
// opacity's place in it, from the first byte of the body.
struct Layout {
  int64_t count = 0, record = 0, opacityAt = -1;
  size_t body = 0;
};

std::optional<Layout> layoutOf(RecordStream& file)
{
  // end_header within the first 64 KiB; its CR LF may follow just past them.
  const std::string window = file.head(65536 + 2);
  const size_t end = std::string_view(window).substr(0, 65536).find("end_header");
  if (end == std::string_view::npos)
    return std::nullopt;
  size_t body = end + 10;
  if (body < window.size() && window[body] == '\r')
    ++body;
  if (body < window.size() && window[body] == '\n')
    ++body;
  const std::string_view header = std::string_view(window).substr(0, end);
  if (header.find("binary_little_endian") == std::string_view::npos)
    return std::nullopt;

  bool inVertex = false;
  int64_t count = 0, record = 0, opacityAt = -1;
  for (size_t line = 0; line < header.size();) {
    size_t stop = header.find('\n', line);
    if (stop == std::string_view::npos)
      stop = header.size();
    const std::vector<std::string_view> w = lineWords(header.substr(line, stop - line));
    line = stop + 1;
    if (w.empty())
      continue;
    if (w[0] == "element") {
      inVertex = w.size() >= 2 && w[1] == "vertex";
      if (inVertex && w.size() >= 3)
        count = countOf(w[2]);
    } else if (inVertex && w[0] == "property" && w.size() >= 3 && w[1] != "list") {
      // The sizes summed so far are the offset: after float x, y and z it is 12.
      if (w[2] == "opacity")
        opacityAt = record;
      record += typeSize(w[1]);
    }
  }
  // Dividing the bytes left keeps a huge count from overflowing a product, and record is tested
  // first so that the divisor is positive. With 32 bytes left and records of 16, a count of 2
  // passes and 3 does not.
  if (count <= 0 || opacityAt < 0 || record <= 0 || uint64_t(count) > (file.size() - body) / uint64_t(record))
    return std::nullopt;
  // Read as a 32-bit float whatever its type, the value must lie inside its record.
  if (opacityAt + 4 > record)
    return std::nullopt;
  return Layout{count, record, opacityAt, body};
}

std::optional<Layout> openLayout(const QString& path, RecordStream& file)
{
  if (!QFileInfo::exists(path) || !file.open(path))
    return std::nullopt;
  return layoutOf(file);
}

std::optional<std::vector<float>> parse(const QString& path)
{
  RecordStream file;
  const std::optional<Layout> l = openLayout(path, file);
  if (!l)
    return std::nullopt;
  std::vector<float> out(static_cast<size_t>(l->count));
  file.forEach(l->body, size_t(l->record), l->count, [&](int64_t first, const uint8_t* data, size_t n) {
    for (size_t k = 0; k < n; ++k) {
      float v;
      // The offset need not be a multiple of four, so the bytes are copied instead of read through
      // a float pointer.
      std::memcpy(&v, data + k * size_t(l->record) + size_t(l->opacityAt), 4);
      // In double a stored -200 still has a finite exponential; the result, about 1e-87, becomes 0
      // only when narrowed. A stored 2 gives 0.8808.
      out[size_t(first) + k] = float(1.0 / (std::exp(-double(v)) + 1.0));
    }
  });
  return out;
}

}  // namespace

std::optional<std::vector<float>> parseSplatOpacity(const QString& path)
{
  try {
    return parse(path);
  } catch (...) {
    return std::nullopt;
  }
}

bool hasSplatOpacity(const QString& path)
{
  try {
    RecordStream file;
    return openLayout(path, file).has_value();
  } catch (...) {
    return false;
  }
}

QFuture<std::optional<std::vector<float>>> readSplatOpacity(const QString& path)
{
  // The path is captured by value because the caller's string may be gone when the worker runs.
  return QtConcurrent::run([path] { return parseSplatOpacity(path); });
}

}  // namespace quarlis::app
