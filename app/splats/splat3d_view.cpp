/*
 * Reads 3D splat PLY files to estimate bounds, build preview points, look up a scale, filter
 * splats and write lighter copies. Apart from plyBounds, which seeks to sampled records itself and
 * answers nullopt on trouble, the PLY readers go through SplatSource, which checks header and
 * size, then streams the body in blocks. The filter and the light copy first mark one byte per
 * record, then stream the source again to write the marked records, because the output header
 * states the count before the body. Target puts the result in place only at commit, and inWorker
 * runs the long jobs on the thread pool.
 */
#include "app/splats/splat3d_view.h"

#include "app/splats/record_stream.h"

#include <QDir>
#include <QException>
#include <QFileInfo>
#include <QSaveFile>
#include <QThread>
#include <QtConcurrent/QtConcurrent>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <numeric>
#include <string_view>

namespace quarlis::app {

namespace {

// Also the number of leading bytes the readers load to parse a header; one that does not end
// within them counts as missing.
constexpr size_t kHeaderWindow = 65536;
constexpr std::string_view kEndHeader = "end_header\n";

constexpr const char* kNoHeader = "en-tête PLY introuvable";
constexpr const char* kNotBinaryLe = "PLY non binaire LE";

std::string_view textOf(std::span<const uint8_t> bytes)
{
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Length of the header through the line feed after end_header, when that
// lies within the first 64 KiB.
std::optional<size_t> headerLength(std::span<const uint8_t> bytes)
{
  const std::string_view window = textOf(bytes.first(std::min(bytes.size(), kHeaderWindow)));
  const size_t at = window.find(kEndHeader);
  if (at == std::string_view::npos)
    return std::nullopt;
  // The offset of the first body byte: with end_header found at 300, the 11 characters of the
  // marker give 311.
  return at + kEndHeader.size();
}

// A fixed set, independent of the locale and well defined for negative char values, which
// std::isspace is not.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// A view into the header text, which must outlive it.
struct Word {
  std::string_view text;
  size_t at = 0;  // offset in the header
};

// Splits header[from, to) at runs of whitespace. Offsets count from the start of the header, not
// from `from`, so they can be used to edit the whole header text.
std::vector<Word> wordsOf(std::string_view header, size_t from, size_t to)
{
  std::vector<Word> words;
  size_t i = from;
  while (i < to) {
    while (i < to && isSpace(header[i]))
      ++i;
    const size_t start = i;
    while (i < to && !isSpace(header[i]))
      ++i;
    if (i > start)
      words.push_back({header.substr(start, i - start), start});
  }
  return words;
}

// Reads a whole word as a signed integer. from_chars takes no leading plus, so it is stripped
// first; trailing characters ("12x"), an empty word or a value beyond 64 bits give nullopt.
std::optional<int64_t> decimal(std::string_view word)
{
  if (!word.empty() && word.front() == '+')
    word.remove_prefix(1);
  int64_t v = 0;
  const auto r = std::from_chars(word.data(), word.data() + word.size(), v);
  if (word.empty() || r.ec != std::errc() || r.ptr != word.data() + word.size())
    return std::nullopt;
  return v;
}

// The quick reading: every `property` line of any element names one 4-byte
// field; `element vertex N` sets the count. A malformed count gives none
// when `strict` is false, else raises.
std::optional<SplatHeader> readHeader(std::string_view header, size_t length, bool strict)
{
  SplatHeader h;
  h.length = length;
  size_t line = 0;
  while (line < header.size()) {
    size_t end = header.find('\n', line);
    if (end == std::string_view::npos)
      end = header.size();
    const std::vector<Word> w = wordsOf(header, line, end);
    line = end + 1;
    // Skips blank lines and short ones such as "ply", and makes the indexing of w[0] to w[2] below
    // valid.
    if (w.size() < 3)
      continue;
    if (w[0].text == "element" && w[1].text == "vertex") {
      const auto n = decimal(w[2].text);
      if (!n) {
        if (!strict)
          return std::nullopt;
        throw std::invalid_argument("nombre de sommets illisible : " + std::string(w[2].text));
      }
      // The position of the count word lets lightenPly replace just that word. If the vertex line
      // is repeated, the last one wins.
      h.count = *n, h.countAt = w[2].at, h.countLength = w[2].text.size();
    } else if (w[0].text == "property") {
      h.types.emplace_back(w[1].text);
      h.properties.emplace_back(w[2].text);
    }
  }
  return h;
}

// The header of a whole file in memory, raising as the whole-file readers do.
SplatHeader wholeFileHeader(std::span<const uint8_t> bytes, bool needBinaryLe)
{
  const auto length = headerLength(bytes);
  if (!length)
    throw SplatError(kNoHeader);
  const std::string_view header = textOf(bytes.first(*length));
  if (needBinaryLe && header.find("binary_little_endian") == std::string_view::npos)
    throw SplatError(kNotBinaryLe);
  // The end_header line is cut off before parsing, while the full length is kept as the body
  // offset. A strict reading raises instead of returning nullopt, so the dereference has a value.
  return *readHeader(header.substr(0, *length - kEndHeader.size()), *length, true);
}

constexpr const char* kShortBody = "corps PLY plus court que l'en-tête ne le déclare";

// A splat file as its header, then its body streamed in blocks of records,
// with the checks of the whole-file readers in their order.
struct SplatSource {
  RecordStream stream;
  SplatHeader h;
  // Kept after parsing because lightenPly copies the header text from it.
  std::string head;
  // Fields per record, and bytes per record at four per field.
  size_t props = 0, record = 0;
  SplatSource(const QString& path, bool needBinaryLe, bool floatsOnly)
  {
    if (!stream.open(path))
      throw SplatError("lecture impossible : " + path.toStdString());
    head = stream.head(kHeaderWindow);
    h = wholeFileHeader({reinterpret_cast<const uint8_t*>(head.data()), head.size()}, needBinaryLe);
    // filterPly3dgs asks for this since it rewrites the properties all as float; without the flag,
    // fields are still read as 4-byte floats whatever type they declare.
    if (floatsOnly)
      for (const std::string& type : h.types)
        if (type != "float" && type != "float32")
          throw SplatError("propriété non-float (" + type + ")");
    props = h.properties.size();
    record = 4 * props;
    // Dividing the body size avoids the overflow that count * record could meet with a huge
    // declared count. A header without properties has record 0 and skips the division, so its
    // count is not bounded by the file; callers must reject missing fields before sizing anything
    // by the count.
    if (h.count < 0 || (record > 0 && uint64_t(h.count) > (stream.size() - h.length) / record))
      throw std::out_of_range(kShortBody);
  }
  // visit(first record, its floats, record count) over the whole body.
  void forEach(const std::function<void(int64_t, const F32Body&, size_t)>& visit)
  {
    stream.forEach(h.length, record, h.count, [&](int64_t first, const uint8_t* data, size_t count) {
      // The view covers one block only, so visitors index it from the block's first record and add
      // `first` for the position in the file.
      const F32Body body({data, count * record}, 0, int64_t(count * props));
      visit(first, body, count);
    });
  }
};

// memcpy because fields in a byte buffer need not be aligned for float. The bytes are taken in the
// host's order.
float floatAt(const uint8_t* p)
{
  float v;
  std::memcpy(&v, p, 4);
  return v;
}

// Takes the element at floor(n * p) without interpolation: 200 values with p = 0.05 give index 10,
// and p = 1 is held to the last index. The list must be sorted and not empty.
double quantile(const std::vector<double>& sorted, double p)
{
  const double n = double(sorted.size());
  return sorted[size_t(std::floor(std::clamp(n * p, 0.0, n - 1)))];
}

// Ascending with NaN last, so that a stray value cannot break the sort.
void sortValues(std::vector<double>& v)
{
  std::sort(v.begin(), v.end(), [](double a, double b) { return std::isnan(b) ? !std::isnan(a) : a < b; });
}

// Maps a stored opacity to (0, 1). Zero gives 0.5, so the sign tests on raw opacity elsewhere
// split at half opacity.
double logistic(double v) { return 1.0 / (1.0 + std::exp(-v)); }

// The largest and smallest log-scale; NaN when any is NaN, so that the
// comparisons made with them never drop the splat.
std::pair<double, double> scaleRange(double a, double b, double c)
{
  if (std::isnan(a) || std::isnan(b) || std::isnan(c))
    return {std::nan(""), std::nan("")};
  return {std::max({a, b, c}), std::min({a, b, c})};
}

// Writes through a temporary renamed into place: a failure leaves the target
// as it was. Small pieces are gathered into large writes.
class Target {
 public:
  explicit Target(const QString& path) : m_file(path)
  {
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
      throw SplatError("écriture impossible : " + path.toStdString());
    m_buffer.reserve(kBlock);
  }
  void write(const void* data, size_t size)
  {
    // Flushing first keeps the bytes in order when a large piece bypasses the buffer, and keeps
    // the buffer within its reserved size so that inserts never reallocate.
    if (m_buffer.size() + size > kBlock)
      flush();
    if (size >= kBlock)
      put(static_cast<const char*>(data), size);
    else
      m_buffer.insert(m_buffer.end(), static_cast<const char*>(data), static_cast<const char*>(data) + size);
  }
  void write(std::string_view s) { write(s.data(), s.size()); }
  void commit()
  {
    flush();
    if (!m_file.commit())
      throw SplatError("écriture impossible : " + m_file.fileName().toStdString());
  }

 private:
  static constexpr size_t kBlock = 8 << 20;
  void flush()
  {
    put(m_buffer.data(), m_buffer.size());
    m_buffer.clear();
  }
  void put(const char* p, size_t size)
  {
    // A write may take fewer bytes than asked, so the loop goes on from where it stopped; each
    // request is capped at 1 GiB.
    while (size > 0) {
      const qint64 n = m_file.write(p, qint64(std::min<size_t>(size, size_t(1) << 30)));
      if (n <= 0)
        throw SplatError("écriture impossible : " + m_file.fileName().toStdString());
      p += n, size -= size_t(n);
    }
  }
  // Destroyed without commit(), it discards the temporary, which is how an exception midway leaves
  // the target untouched.
  QSaveFile m_file;
  std::vector<char> m_buffer;
};

// Runs body(begin, end) over [0, n) in contiguous chunks on the thread pool;
// each chunk writes only its own outputs.
void inChunks(size_t n, const std::function<void(size_t, size_t)>& body)
{
  // Small inputs run directly on the calling thread, where the cost of handing out chunks would
  // outweigh the gain.
  const size_t chunks = size_t(std::clamp(QThread::idealThreadCount(), 1, 16));
  if (n < 8192 || chunks == 1) {
    body(0, n);
    return;
  }
  std::vector<std::pair<size_t, size_t>> ranges;
  // Consecutive bounds share the same formula, so chunks meet without gap or overlap: n = 10001 in
  // 4 chunks is cut at 2500, 5000 and 7500, the last taking the extra record.
  for (size_t c = 0; c < chunks; ++c)
    ranges.push_back({n * c / chunks, n * (c + 1) / chunks});
  // Blocks until every chunk has finished, so callers can read the outputs right after.
  QtConcurrent::blockingMap(ranges, [&](const std::pair<size_t, size_t>& r) { body(r.first, r.second); });
}

// Writes the records marked in `keep`, joined into runs of neighbours.
void writeKept(Target& out, SplatSource& f, const std::vector<uint8_t>& keep)
{
  f.stream.forEach(f.h.length, f.record, f.h.count, [&](int64_t first, const uint8_t* data, size_t count) {
    // `keep` holds one byte per record of the whole file, so each block starts at its own first
    // record.
    const uint8_t* marks = keep.data() + first;
    for (size_t k = 0; k < count;) {
      if (!marks[k]) {
        ++k;
        continue;
      }
      const size_t run = k;
      while (k < count && marks[k])
        ++k;
      // A run ends at the block's end at the latest, as `data` covers only this block; the next
      // block begins a new one.
      out.write(data + run * f.record, (k - run) * f.record);
    }
  });
}

// --- floater cells ---------------------------------------------------------------------

struct Cell {
  int64_t x, y, z;
  bool operator==(const Cell&) const = default;
};

// The cell index along one axis, in 64 bits so that far cells never meet.
int64_t cellIndex(float v, double edge)
{
  // floor, not truncation, so that cells have equal width across zero: -0.2 with edge 0.5 gives
  // cell -1, where a cast would put it in cell 0 with +0.2. NaN and infinite quotients fail the
  // range test below and raise.
  const double q = std::floor(double(v) / edge);
  // Neighbours at ±1 must stay representable too.
  if (!(q > -0x1p63 && q < 0x1p63))
    throw SplatError("coordonnée non finie pour le test des floaters");
  return int64_t(q);
}

// Cell counts in an open-addressed table that grows as cells appear.
class CellCounts {
 public:
  // The size must stay a power of two, since slotOf wraps with a bit mask; grow keeps this by
  // doubling.
  CellCounts() { m_slots.resize(1 << 12); }
  void add(const Cell& c)
  {
    // Keeps the table at most half full, so that probing always meets a free slot and ends. With
    // 4096 slots it grows once 2048 are used. It must come before find, whose reference growing
    // would invalidate.
    if ((m_used + 1) * 2 > m_slots.size())
      grow();
    Slot& s = find(c);
    if (s.count == 0)
      s.cell = c, ++m_used;
    ++s.count;
  }
  // Read-only: safe from several threads once counting is done.
  int64_t count(const Cell& c) const { return m_slots[slotOf(c)].count; }

 private:
  struct Slot {
    Cell cell{0, 0, 0};
    int64_t count = 0;
  };
  // Mixes with unsigned arithmetic, where overflow wraps as defined; negative indices convert
  // without trouble.
  static uint64_t hash(const Cell& c)
  {
    uint64_t h = uint64_t(c.x) * 0x9e3779b97f4a7c15ull;
    h ^= uint64_t(c.y) * 0xc2b2ae3d27d4eb4full + (h << 6) + (h >> 2);
    h ^= uint64_t(c.z) * 0x165667b19e3779f9ull + (h << 6) + (h >> 2);
    return h ^ (h >> 29);
  }
  // Linear probing from the hashed slot to either the cell itself or the first free slot. A count
  // of 0 marks a slot as free, so an unknown cell reads as count 0. Nothing is ever removed, so
  // probe chains have no holes.
  size_t slotOf(const Cell& c) const
  {
    const size_t mask = m_slots.size() - 1;
    for (size_t i = hash(c) & mask;; i = (i + 1) & mask)
      if (m_slots[i].count == 0 || m_slots[i].cell == c)
        return i;
  }
  Slot& find(const Cell& c) { return m_slots[slotOf(c)]; }
  void grow()
  {
    // After the swap m_slots is the new empty table and `old` the former one. Each used slot must
    // be placed again because the mask has changed; its count moves with it.
    std::vector<Slot> old(m_slots.size() * 2);
    old.swap(m_slots);
    for (const Slot& s : old)
      if (s.count > 0)
        find(s.cell) = s;
  }
  std::vector<Slot> m_slots;
  // Number of distinct cells, not of splats.
  size_t m_used = 0;
};

// Unmarks the records with fewer than `need` marked splats (themselves
// included) in the 3 × 3 × 3 cells around theirs; all counts come first.
Cell cellOf(float x, float y, float z, double edge)
{
  return {cellIndex(x, edge), cellIndex(y, edge), cellIndex(z, edge)};
}

// Unmarks the records with fewer than `need` marked splats (themselves
// included) in the 3 × 3 × 3 cells around theirs; `cells` holds the cell of
// every marked record in record order, all counted before any is unmarked.
void dropFloaters(const std::vector<Cell>& cells, int64_t need, std::vector<uint8_t>& keep)
{
  CellCounts counts;
  for (const Cell& c : cells)
    counts.add(c);
  // Verdicts go to a separate array of bytes, one per cell, so threads write distinct objects and
  // `keep` stays untouched until all are known.
  std::vector<uint8_t> drop(cells.size(), 0);
  inChunks(cells.size(), [&](size_t begin, size_t end) {
    for (size_t j = begin; j < end; ++j) {
      const Cell& c = cells[j];
      // The splat's own cell comes first, as it alone often reaches `need`; the loops stop as soon
      // as the sum does.
      int64_t sum = counts.count(c);
      for (int dx = -1; dx <= 1 && sum < need; ++dx)
        for (int dy = -1; dy <= 1 && sum < need; ++dy)
          for (int dz = -1; dz <= 1 && sum < need; ++dz)
            if (dx || dy || dz)
              sum += counts.count({c.x + dx, c.y + dy, c.z + dz});
      drop[j] = sum < need;
    }
  });
  size_t j = 0;
  // `j` advances only on marked records, through the short circuit, which pairs each with its
  // cell. Marks 1,0,1 with verdicts 0,1 become 1,0,0. `cells` must therefore have exactly one
  // entry per mark.
  for (uint8_t& k : keep)
    if (k && drop[j++])
      k = 0;
}

int64_t neededNeighbours(double fln)
{
  if (!(fln >= 1))
    return 0;
  return fln >= 0x1p62 ? std::numeric_limits<int64_t>::max() : int64_t(fln);
}

// Carries a worker's failure to the future: Qt stores what raise() throws,
// so the caller meets the original exception rather than a wrapper.
class Carried : public QException {
 public:
  explicit Carried(std::exception_ptr error) : m_error(std::move(error)) {}
  void raise() const override { std::rethrow_exception(m_error); }
  // Qt keeps a clone beyond the throw; the exception_ptr copied with it refers to the same
  // original exception.
  Carried* clone() const override { return new Carried(*this); }

 private:
  std::exception_ptr m_error;
};

// Wraps whatever the task throws in Carried, because QtConcurrent hands over only QException types
// intact.
template <class Task>
auto inWorker(Task task)
{
  return QtConcurrent::run([task = std::move(task)] {
    try {
      return task();
    } catch (...) {
      throw Carried(std::current_exception());
    }
  });
}

}  // namespace

// --- named values ----------------------------------------------------------------------

std::optional<double> splatValue(const SplatValues& values, const std::string& key)
{
  // Linear search in list order; with a repeated key the first entry counts.
  for (const auto& [k, v] : values)
    if (k == key)
      return v;
  return std::nullopt;
}

QByteArray splatValuesJson(const SplatValues& values)
{
  QByteArray out = "{";
  for (const auto& [k, v] : values) {
    if (out.size() > 1)
      out += ',';
    out += '"' + QByteArray::fromStdString(k) + "\":";
    // JSON has no NaN or infinity, so these become null and the key stays present.
    if (!std::isfinite(v)) {
      out += "null";
      continue;
    }
    char buf[32];
    // Writes the shortest digits that read back as the same double, independent of the locale; 32
    // characters are enough for a double.
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out += QByteArray(buf, int(r.ptr - buf));
  }
  return out + '}';
}

// --- float body --------------------------------------------------------------------------

F32Body::F32Body(std::span<const uint8_t> bytes, int64_t offset, int64_t count)
{
  // Each test protects the next: the offset is known to lie within the bytes before it is
  // subtracted, and dividing by 4 avoids overflow in the count. With 10 bytes and offset 2, a
  // count of 2 passes and 3 raises.
  if (offset < 0 || count < 0 || uint64_t(offset) > bytes.size() ||
      uint64_t(count) > (bytes.size() - uint64_t(offset)) / 4)
    throw std::out_of_range(kShortBody);
  // Only a pointer is kept, so the bytes must outlive this view.
  m_data = bytes.data() + offset;
  m_count = size_t(count);
}


// The first property of that name, or -1. As fields are all taken as 4 bytes, the index is also
// the field's place in a record.
int SplatHeader::index(const std::string& name) const
{
  const auto it = std::find(properties.begin(), properties.end(), name);
  return it == properties.end() ? -1 : int(it - properties.begin());
}

// --- bounds and upright ------------------------------------------------------------------

std::optional<SplatValues> plyBounds(const QString& path)
{
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
    return std::nullopt;
  const QByteArray head = file.read(qint64(std::min<qint64>(file.size(), qint64(kHeaderWindow))));
  const std::span<const uint8_t> window(reinterpret_cast<const uint8_t*>(head.constData()), size_t(head.size()));
  const auto length = headerLength(window);
  if (!length)
    return std::nullopt;
  const auto h = readHeader(textOf(window.first(*length - kEndHeader.size())), *length, false);
  // Too few splats give no meaningful quantiles, and an empty property list would make the record
  // size 0, by which `last` is divided.
  if (!h || h->count < 100 || h->properties.empty())
    return std::nullopt;
  const int ix = h->index("x"), iy = h->index("y"), iz = h->index("z"), io = h->index("opacity");
  if (ix < 0 || iy < 0 || iz < 0)
    return std::nullopt;

  const int64_t record = 4 * int64_t(h->properties.size());
  // Rounded down, so the sample holds 40000 to under 80000 records for larger files: 100000 splats
  // give step 2 and 50000 samples.
  const int64_t step = h->count > 40000 ? h->count / 40000 : 1;
  std::vector<double> all[3], opaque[3];
  std::vector<char> buf(size_t(record), 0);
  const uint8_t* rec = reinterpret_cast<const uint8_t*>(buf.data());
  // The last record whose offset fits in 64 bits; the declared count is not checked against the
  // file size here.
  const int64_t last = (std::numeric_limits<int64_t>::max() - int64_t(h->length)) / record;
  for (int64_t i = 0; i < h->count && i <= last; i += step) {
    // A file shorter than declared ends the loop, and the bounds then rest on the records read so
    // far.
    if (!file.seek(qint64(h->length) + record * i) || file.read(buf.data(), record) != record)
      break;
    const double c[3] = {floatAt(rec + 4 * ix), floatAt(rec + 4 * iy), floatAt(rec + 4 * iz)};
    // Bounds are served as JSON, which has no infinity.
    if (!std::isfinite(c[0]) || !std::isfinite(c[1]) || !std::isfinite(c[2]))
      continue;
    const bool isOpaque = io >= 0 && floatAt(rec + 4 * io) > 0;
    for (int a = 0; a < 3; ++a) {
      // The three axes grow together, so the size of list 0 stands for all of them below.
      all[a].push_back(c[a]);
      if (isOpaque)
        opaque[a].push_back(c[a]);
    }
  }
  if (all[0].size() < 50)
    return std::nullopt;
  // Where enough splats are opaque, the extent describes what is seen.
  std::vector<double>* lists = opaque[0].size() >= 200 ? opaque : all;

  SplatValues ranges, quantiles;
  double zq05 = 0, zq95 = 0, zspread = 0;
  const char* axes[3] = {"x", "y", "z"};
  for (int a = 0; a < 3; ++a) {
    sortValues(lists[a]);
    // The outer twentieths are left out so that stray splats do not stretch the box, which is then
    // widened by 15% of the spread: quantiles 0 and 10 give -1.5 and 11.5. filterPly3dgs reads its
    // crop limits under these same min and max names.
    const double q05 = quantile(lists[a], 0.05), q95 = quantile(lists[a], 0.95), spread = q95 - q05;
    ranges.push_back({std::string(axes[a]) + "min", q05 - 0.15 * spread});
    ranges.push_back({std::string(axes[a]) + "max", q95 + 0.15 * spread});
    quantiles.push_back({std::string(axes[a]) + "q05", q05});
    quantiles.push_back({std::string(axes[a]) + "q95", q95});
    if (a == 2)
      zq05 = q05, zq95 = q95, zspread = spread;
  }
  // Counts the splats in the lowest and highest 15% of the spread between the z quantiles: for 0
  // and 10, those in [0, 1.5) and in (8.5, 10].
  int64_t low = 0, high = 0;
  for (double v : lists[2]) {
    low += v >= zq05 && v < zq05 + 0.15 * zspread;
    high += v > zq95 - 0.15 * zspread && v <= zq95;
  }
  SplatValues out = ranges;
  // Positive when the low end is the denser one: 60 low and 20 high among 200 give 0.2.
  out.push_back({"zground", double(low - high) / double(lists[2].size())});
  out.insert(out.end(), quantiles.begin(), quantiles.end());
  return out;
}

// Gives 0 unless z is clearly the thinnest axis, then 1 or -1 by which end of z is denser. Extents
// 10, 8 and 3 pass, as 3 < 0.6 * 8 = 4.8; a height of 5 does not.
int uprightCode(const std::optional<SplatValues>& bounds)
{
  if (!bounds)
    return 0;
  auto at = [&](const char* k) { return splatValue(*bounds, k).value_or(std::nan("")); };
  const double ex = at("xmax") - at("xmin"), ey = at("ymax") - at("ymin"), ez = at("zmax") - at("zmin");
  // Written so that a NaN extent fails every test and gives 0.
  if (!(ex > 0 && ey > 0 && ez > 0) || !(ez < ex && ez < ey) || !(ez < 0.6 * std::min(ex, ey)))
    return 0;
  return at("zground") >= 0 ? 1 : -1;
}

int plyNeedsUpright(const QString& path) { return uprightCode(plyBounds(path)); }

// --- preview points ----------------------------------------------------------------------

QByteArray plyPoints(const QString& path)
{
  SplatSource f(path, false, false);
  const SplatHeader& h = f.h;
  const size_t props = f.props;
  const int ix = h.index("x"), iy = h.index("y"), iz = h.index("z"), io = h.index("opacity");
  const int dc[3] = {h.index("f_dc_0"), h.index("f_dc_1"), h.index("f_dc_2")};
  // Must precede the sizing below: with xyz present the record size is not 0, so SplatSource has
  // bounded the count by the file size.
  if (ix < 0 || iy < 0 || iz < 0)
    throw SplatError("xyz absents");

  // Rounded up so that at most two million points come out: 2000001 splats give step 2.
  const int64_t step = h.count > 2000000 ? (h.count + 1999999) / 2000000 : 1;
  std::vector<float> positions;
  std::vector<uint8_t> colours;
  positions.reserve(3 * size_t((h.count + step - 1) / step));
  colours.reserve(positions.capacity());
  f.forEach([&](int64_t first, const F32Body& body, size_t count) {
    // Steps through file-wide multiples of `step`, whatever the block borders: with step 7, a
    // block starting at record 10 begins at k = 4, record 14.
    for (size_t k = size_t((step - first % step) % step); k < count; k += size_t(step)) {
      const size_t r = k * props;
      // Drops splats under half opacity. A NaN opacity fails the test and stays.
      if (io >= 0 && body[r + size_t(io)] < 0)
        continue;
      const float x = body[r + size_t(ix)], y = body[r + size_t(iy)], z = body[r + size_t(iz)];
      if (std::isnan(x) || std::isnan(y) || std::isnan(z))
        continue;
      positions.insert(positions.end(), {x, y, z});
      for (int d : dc) {
        // A missing colour field gives 0.6, byte 153; a coefficient of 1 gives 0.782, byte 199.
        // NaN is replaced before the clamp, which would let it through to the integer conversion.
        double v = d < 0 ? 0.6 : 0.5 + 0.28209479 * double(body[r + size_t(d)]);
        v = std::isnan(v) ? 1.0 : std::clamp(v, 0.0, 1.0);
        colours.push_back(uint8_t(std::lround(v * 255)));
      }
    }
  });
  const uint32_t n = uint32_t(positions.size() / 3);
  // Layout: a 32-bit count, then all positions as 3 floats each, then all colours as 3 bytes each,
  // in host byte order.
  QByteArray out(qsizetype(4 + 12 * size_t(n) + 3 * size_t(n)), Qt::Uninitialized);
  char* p = out.data();
  std::memcpy(p, &n, 4);
  if (n > 0) {
    std::memcpy(p + 4, positions.data(), 12 * size_t(n));
    std::memcpy(p + 4 + 12 * size_t(n), colours.data(), 3 * size_t(n));
  }
  return out;
}

QFuture<QByteArray> plyPointsInIsolate(const QString& path)
{
  return inWorker([path] { return plyPoints(path); });
}

// --- metres per unit ---------------------------------------------------------------------

std::optional<double> lookupMetersPerUnit(const QString& path)
{
  QString base = path;
  if (base.endsWith(QLatin1String(".ply"), Qt::CaseInsensitive))
    base.chop(4);
  // For room.ply, room.scale is tried before the scale.txt shared by the folder. An unreadable,
  // unparsable, zero or negative value moves on to the next candidate.
  const QString candidates[] = {base + QStringLiteral(".scale"),
                                QFileInfo(path).dir().filePath(QStringLiteral("scale.txt"))};
  for (const QString& candidate : candidates) {
    QFile f(candidate);
    if (!f.open(QIODevice::ReadOnly))
      continue;
    bool ok = false;
    const double v = QString::fromUtf8(f.readAll()).trimmed().toDouble(&ok);
    if (ok && std::isfinite(v) && v > 0)
      return v;
  }
  return std::nullopt;
}

std::optional<double> MetersPerUnit::get(const QString& path)
{
  // A failed lookup is remembered too, so the disk is consulted once. Once resolved, `path` no
  // longer plays a part.
  if (!resolved) {
    resolved = true;
    value = lookupMetersPerUnit(path);
  }
  return value;
}

// --- cleaning filter ---------------------------------------------------------------------

int64_t filterPly3dgs(const QString& source, const QString& target, const SplatValues& params)
{
  SplatSource f(source, true, true);
  const SplatHeader& h = f.h;
  const size_t props = f.props;
  const int ix = h.index("x"), iy = h.index("y"), iz = h.index("z"), io = h.index("opacity");
  const int is0 = h.index("scale_0"), is1 = h.index("scale_1"), is2 = h.index("scale_2");
  if (ix < 0 || iy < 0 || iz < 0)
    throw std::out_of_range("xyz absents");

  // An absent key leaves its test without effect: infinite limits for the box, zero for the
  // others.
  auto param = [&](const char* key, double otherwise) { return splatValue(params, key).value_or(otherwise); };
  const double inf = std::numeric_limits<double>::infinity();
  const double zmin = param("zmin", -inf), zmax = param("zmax", inf), xmin = param("xmin", -inf),
               xmax = param("xmax", inf), ymin = param("ymin", -inf), ymax = param("ymax", inf);
  const double rad = param("rad", 0), cx = param("cx", 0), cy = param("cy", 0);
  const double smax = param("smax", 0), aniso = param("aniso", 0), opmin = param("opmin", 0);
  const int64_t need = neededNeighbours(param("fln", 0));
  const double edge = param("flr", 0.5);
  const bool radiusOn = rad > 0, opacityOn = opmin > 0 && io >= 0;
  const bool scales = is0 >= 0 && is1 >= 0 && is2 >= 0;
  // Without scale_0 both tests are off, but with it the other two scales become required and their
  // absence raises.
  const bool sizeOn = smax > 0 && is0 >= 0, anisoOn = aniso > 0 && is0 >= 0;
  if ((sizeOn || anisoOn) && !scales)
    throw std::out_of_range("scale_1 ou scale_2 absent");

  // One pass marks every record and forms the cells of the marked ones.
  std::vector<uint8_t> keep(size_t(h.count), 0);
  std::vector<Cell> cells;
  f.forEach([&](int64_t first, const F32Body& body, size_t count) {
    uint8_t* marks = keep.data() + first;
    // Threads only set their own marks. The cells are collected afterwards on one thread, so that
    // they follow record order as dropFloaters requires.
    inChunks(count, [&](size_t begin, size_t end) {
      for (size_t k = begin; k < end; ++k) {
        const size_t r = k * props;
        const double x = body[r + size_t(ix)], y = body[r + size_t(iy)], z = body[r + size_t(iz)];
        // Comparisons that NaN fails never drop a splat.
        if (z < zmin || z > zmax || x < xmin || x > xmax || y < ymin || y > ymax)
          continue;
        // A distance in x and y only: the kept region is a vertical cylinder around (cx, cy).
        if (radiusOn && (x - cx) * (x - cx) + (y - cy) * (y - cy) > rad * rad)
          continue;
        if (opacityOn && logistic(body[r + size_t(io)]) < opmin)
          continue;
        if (sizeOn || anisoOn) {
          const auto [lmax, lmin] = scaleRange(body[r + size_t(is0)], body[r + size_t(is1)], body[r + size_t(is2)]);
          // Scales are stored as logarithms, while smax is a plain size.
          if (sizeOn && std::exp(lmax) > smax)
            continue;
          // A difference of logarithms is the ratio of largest to smallest scale: 0 and -3 give
          // about 20.1, which an aniso of 20 drops.
          if (anisoOn && std::exp(lmax - lmin) > aniso)
            continue;
        }
        marks[k] = 1;
      }
    });
    if (need >= 1)
      for (size_t k = 0; k < count; ++k)
        if (marks[k]) {
          const size_t r = k * props;
          cells.push_back(cellOf(body[r + size_t(ix)], body[r + size_t(iy)], body[r + size_t(iz)], edge));
        }
  });
  if (need >= 1)
    dropFloaters(cells, need, keep);
  // Frees the cells before the body is streamed a second time.
  cells = {};

  const int64_t kept = std::count(keep.begin(), keep.end(), uint8_t(1));
  // The header is rebuilt from the property names alone, so comments and other elements are not
  // carried over.
  std::string header = "ply\nformat binary_little_endian 1.0\nelement vertex " + std::to_string(kept) + "\n";
  for (const std::string& name : h.properties)
    header += "property float " + name + "\n";
  header += "end_header\n";
  // Opened only once the marks are final, so a failure while filtering never touches the target.
  Target out(target);
  out.write(header);
  writeKept(out, f, keep);
  out.commit();
  return kept;
}

QFuture<int64_t> filterInIsolate(const QString& source, const QString& target, const SplatValues& params)
{
  // Captures by value, since the caller's arguments may be gone when the worker runs.
  return inWorker([=] { return filterPly3dgs(source, target, params); });
}

SplatValues autoCleanParams(const QString& path)
{
  SplatSource f(path, false, false);
  const SplatHeader& h = f.h;
  const size_t props = f.props;
  const int io = h.index("opacity"), is0 = h.index("scale_0"), is1 = h.index("scale_1"), is2 = h.index("scale_2");
  if (io < 0 || is0 < 0 || is1 < 0 || is2 < 0)
    throw SplatError("propriétés 3DGS absentes");
  // Guarantees at least one sample, record 0, which quantile needs.
  if (h.count <= 0)
    throw std::out_of_range("aucun sommet à échantillonner");
  const int64_t step = h.count > 200000 ? h.count / 200000 : 1;
  std::vector<double> sizes, alphas;
  f.forEach([&](int64_t first, const F32Body& body, size_t count) {
    for (size_t k = size_t((step - first % step) % step); k < count; k += size_t(step)) {
      const size_t r = k * props;
      sizes.push_back(std::exp(scaleRange(body[r + size_t(is0)], body[r + size_t(is1)], body[r + size_t(is2)]).first));
      alphas.push_back(logistic(body[r + size_t(io)]));
    }
  });
  sortValues(sizes);
  sortValues(alphas);
  // These are keys filterPly3dgs reads. smax sits at the 99.5% quantile, so only the very largest
  // splats exceed it, and opmin never goes above 0.03 even when the faintest twentieth is more
  // opaque.
  return {{"smax", quantile(sizes, 0.995)},
          {"opmin", std::min(quantile(alphas, 0.05), 0.03)},
          {"aniso", 20.0},
          {"fln", 3.0},
          {"flr", 1.0}};
}

// --- light copy --------------------------------------------------------------------------

int64_t lightenPly(const QString& source, const QString& target, int64_t budget)
{
  SplatSource f(source, true, false);
  const SplatHeader& h = f.h;
  const size_t props = f.props;
  const int64_t n = h.count;
  const int io = h.index("opacity");
  if (io < 0)
    throw SplatError("propriété opacity absente");
  if (n < 1)
    throw std::out_of_range("aucun sommet à garder");
  const int64_t record = int64_t(f.record);
  const int64_t room = budget - int64_t(h.length);
  // Whole records that fit after the header, held between 1 and n: budget 10000, header 400 and
  // records of 248 bytes leave room for 38. A budget below the header size still keeps one record,
  // so the result can exceed the budget.
  const int64_t keep = std::clamp(room >= 0 ? room / record : -1, int64_t(1), n);

  Target out(target);
  if (keep == n) {
    // Copies the file byte for byte, as records of size 1 from offset 0, including the header and
    // anything after the body.
    f.stream.forEach(0, 1, int64_t(f.stream.size()),
                     [&](int64_t, const uint8_t* data, size_t count) { out.write(data, count); });
    out.commit();
    return n;
  }
  const int64_t step = n > 200000 ? n / 200000 : 1;
  std::vector<double> samples;
  f.forEach([&](int64_t first, const F32Body& body, size_t count) {
    for (size_t k = size_t((step - first % step) % step); k < count; k += size_t(step))
      samples.push_back(body[k * props + size_t(io)]);
  });
  sortValues(samples);
  // The opacity that about `keep` of the n splats reach: for 1000 splats and keep = 250, index
  // floor(0.75 * 999) = 749 of the sorted samples.
  const double threshold =
      samples[size_t(std::floor((1.0 - double(keep) / double(n)) * double(samples.size() - 1)))];

  std::vector<uint8_t> chosen(size_t(n), 0);
  int64_t copied = 0;
  f.forEach([&](int64_t first, const F32Body& body, size_t count) {
    // The threshold comes from samples and can be shared by many splats, so the cap holds the
    // budget; once it is reached, later records are left out whatever their opacity.
    for (size_t k = 0; k < count && copied < keep; ++k)
      if (double(body[k * props + size_t(io)]) >= threshold)
        chosen[size_t(first) + k] = 1, ++copied;
  });

  // The count word of the vertex line itself, whatever surrounds it.
  std::string header = f.head.substr(0, h.length);
  header.replace(h.countAt, h.countLength, std::to_string(copied));
  out.write(header);
  writeKept(out, f, chosen);
  out.commit();
  return copied;
}

QFuture<int64_t> lightenInIsolate(const QString& source, const QString& target, int64_t budget)
{
  return inWorker([=] { return lightenPly(source, target, budget); });
}

}  // namespace quarlis::app
