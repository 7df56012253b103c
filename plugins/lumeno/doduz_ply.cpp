/*
 * Turns points into 19-byte binary records behind a strict text header, and back. For reading,
 * open checks the path, header, vertex count and file size, then hands over a descriptor placed at
 * the first record; the records are then fetched with read and unpacked with decode, and verifyEnd
 * belongs after the last one. For writing, header and encode produce the bytes that write pushes
 * out. Failed system calls surface as fileIO errors carrying the errno text, malformed content as
 * invalid errors. Comment lines gathered by open are the input of readColorSources.
 */
#include "plugins/lumeno/doduz_ply.h"

#include "engine/core/common/numfmt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>
#include <random>

namespace quarlis::lumeno {

int (*g_saveFault)(const char* step) = nullptr;

// Call it straight after the failing step, before another call can change errno.
std::string systemFailure(const char* text)
{
  return std::string(text) + ": " + std::strerror(errno) + ".";
}

namespace {

// Eleven bytes long; header and open both use that length as a plain 11, so the three must change
// together.
const char* kEnd = "end_header\n";

// Empty pieces are kept: "a\n" split at the newline gives "a" and "". Open relies on this to
// rebuild the header with its final newline.
std::vector<std::string> split(const std::string& text, char at)
{
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    const size_t p = text.find(at, start);
    if (p == std::string::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, p - start));
    start = p + 1;
  }
}

// A decimal integer with an optional sign and nothing else.
std::optional<long long> strictInt(const std::string& s)
{
  size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  for (size_t k = i; k < s.size(); ++k)
    if (s[k] < '0' || s[k] > '9') return std::nullopt;
  return talvex::parseInt(s);
}

// Closes the descriptor on each of open's many throwing paths, unless release has handed it over.
class Descriptor {
 public:
  explicit Descriptor(int fd) : m_fd(fd) {}
  ~Descriptor()
  {
    if (m_fd >= 0) ::close(m_fd);
  }
  int release()
  {
    const int fd = m_fd;
    m_fd = -1;
    return fd;
  }
  int get() const { return m_fd; }

 private:
  int m_fd;
};

}  // namespace

std::string DoduzPly::url(const std::string& path)
{
  // An embedded NUL is refused because c_str() would end there and the system would open a
  // different, shorter path.
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos || path.back() == '/')
    throw LumenoError::invalid("Cloud path must be an absolute file path inside the app sandbox.");
  return path;
}

// Open compares files with this text byte for byte, so changing it makes files written earlier
// unreadable.
std::string DoduzPly::canonicalHeader(int64_t n)
{
  return "ply\nformat binary_little_endian 1.0\ncomment lumeno_version 1\nelement vertex " + talvex::formatInt(n) +
         "\nproperty float x\nproperty float y\nproperty float z\nproperty uchar red\nproperty uchar green\n"
         "property uchar blue\nproperty float confidence\nend_header\n";
}

std::string DoduzPly::header(int64_t n, const std::vector<std::string>& texts)
{
  std::string h = canonicalHeader(n);
  if (texts.empty()) return h;
  // Cuts off the end line so that the comments land between the last property and a new end line.
  // Each text must be a single line, and the whole must fit in kHeaderLimit for open to find its
  // end.
  h.resize(h.size() - 11);
  for (const std::string& t : texts) h += "comment " + t + "\n";
  return h + kEnd;
}

void DoduzPly::write(const uint8_t* bytes, size_t size, int fd)
{
  size_t done = 0;
  while (done < size) {
    // The hook is asked on each turn of the loop, so also before the rest of a partial write and
    // after an interrupted one.
    if (g_saveFault)
      if (const int e = g_saveFault("write")) {
        errno = e;
        throw LumenoError::fileIO(systemFailure("Unable to write cloud file"));
      }
    const ssize_t n = ::write(fd, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A zero return sets no errno, so EIO is supplied for the message.
      if (n == 0) errno = EIO;
      throw LumenoError::fileIO(systemFailure("Unable to write cloud file"));
    }
    done += size_t(n);
  }
}

// Returns exactly count bytes or throws; short reads are continued, and a count below 1 gives an
// empty vector without touching the file.
std::vector<uint8_t> DoduzPly::read(int64_t count, int fd)
{
  std::vector<uint8_t> out;
  if (count < 1) return out;
  out.resize(size_t(count));
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw LumenoError::fileIO(systemFailure("Unable to read cloud file"));
    if (n == 0) throw LumenoError::invalid("Invalid cloud file: truncated PLY payload.");
    done += size_t(n);
  }
  return out;
}

void DoduzPly::verifyEnd(int fd)
{
  for (;;) {
    uint8_t b;
    // Asking for one more byte also catches a file that has grown since open compared its size.
    const ssize_t n = ::read(fd, &b, 1);
    if (n == 0) return;
    if (n > 0) throw LumenoError::invalid("Invalid cloud file: unexpected trailing PLY data.");
    if (errno != EINTR) throw LumenoError::fileIO(systemFailure("Unable to finish reading cloud file"));
  }
}

PlyOpen DoduzPly::open(const std::string& path)
{
  url(path);
  // Without O_NONBLOCK, opening a named pipe that has no writer would hang here, before the
  // regular-file check could refuse it.
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) throw LumenoError::fileIO(systemFailure("Unable to open cloud file"));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw LumenoError::fileIO(systemFailure("Unable to inspect cloud file"));
  if (!S_ISREG(st.st_mode)) throw LumenoError::invalid("Cloud path must refer to a regular PLY file.");
  if (st.st_size < 1) throw LumenoError::invalid("Cloud file is empty.");
  // The block usually runs on into the records. Capping it at the file size keeps a short file
  // from being reported as truncated.
  const auto head = read(std::min<int64_t>(st.st_size, int64_t(kHeaderLimit)), fd.get());
  const std::string text(head.begin(), head.end());
  const size_t end = text.find(kEnd);
  if (end == std::string::npos) throw LumenoError::invalid("Invalid cloud file: missing or oversized PLY header.");
  const size_t h = end + 11;
  // Only the header must be ASCII; the bytes after it are binary.
  for (size_t i = 0; i < h; ++i)
    if (uint8_t(text[i]) > 0x7F) throw LumenoError::invalid("Invalid cloud file: missing or oversized PLY header.");
  const auto pieces = split(text.substr(0, h), '\n');
  if (pieces.size() < 4) throw LumenoError::invalid("Invalid PLY header.");
  // The vertex line must be the fourth, so extra comments are accepted only after it. A doubled
  // space yields an empty fourth word and is refused.
  const auto words = split(pieces[3], ' ');
  std::optional<long long> n;
  if (words.size() == 3 && words[0] == "element" && words[1] == "vertex") n = strictInt(words[2]);
  if (!n || *n < 0 || *n > kVertexLimit) throw LumenoError::invalid("Invalid PLY vertex count.");
  PlyOpen result;
  std::string retained;
  bool first = true;
  for (const std::string& p : pieces) {
    // Extra comments are set aside as metadata, and the remaining lines are joined again for the
    // comparison below.
    if (p.rfind("comment ", 0) == 0 && p != "comment lumeno_version 1") {
      result.meta.push_back(p.substr(8));
      continue;
    }
    if (!first) retained += '\n';
    retained += p;
    first = false;
  }
  // The exact comparison also refuses spellings that strictInt lets through, such as "+5" or "007"
  // for the count.
  if (retained != canonicalHeader(*n))
    throw LumenoError::invalid("Unsupported PLY schema. Expected Lumeno version 1 with XYZ, RGB and confidence.");
  // No overflow: n is within the limit that keeps 4096 + 19 n in 64 bits.
  if (int64_t(h) + int64_t(kRecordBytes) * *n != int64_t(st.st_size))
    throw LumenoError::invalid("Invalid cloud file: PLY payload length does not match its vertex count.");
  if (::lseek(fd.get(), off_t(h), SEEK_SET) != off_t(h))
    throw LumenoError::fileIO(systemFailure("Unable to seek in cloud file"));
  result.vertices = *n;
  // Released only once nothing more can fail; until then the guard closes it.
  result.fd = fd.release();
  return result;
}

// A negated comparison and isfinite keep NaN out. Points that pass have colours that encode can
// fit into a byte.
bool DoduzPly::valid(const Point& p)
{
  for (int i = 0; i < 3; ++i)
    if (!std::isfinite(p.position[i]) || !(std::abs(p.position[i]) < 1e8f)) return false;
  for (int i = 0; i < 3; ++i)
    if (!std::isfinite(p.rgbScore[i]) || p.rgbScore[i] < 0 || p.rgbScore[i] > 1) return false;
  return std::isfinite(p.rgbScore[3]) && p.rgbScore[3] >= 0 && p.rgbScore[3] <= 16;
}

void DoduzPly::encode(const Point& p, uint8_t* r)
{
  // Layout: position in bytes 0 to 11, colour in 12 to 14, score in 15 to 18. The floats are
  // copied in host byte order, so the header's promise needs a little-endian machine.
  std::memcpy(r, p.position.data(), 12);
  if (p.rgbScore[3] > 0) {
    for (int i = 0; i < 3; ++i) r[12 + i] = uint8_t(std::lround(255.0f * p.rgbScore[i]));
  } else {
    // An uncoloured point gets a fixed grey; its score, not this colour, marks it as uncoloured.
    r[12] = 133;
    r[13] = 140;
    r[14] = 148;
  }
  std::memcpy(r + 15, &p.rgbScore[3], 4);
}

Point DoduzPly::decode(const uint8_t* r)
{
  Point p;
  std::memcpy(p.position.data(), r, 12);
  // The fourth component is not stored in the file, so it restarts at -1.
  p.position[3] = -1;
  for (int i = 0; i < 3; ++i) p.rgbScore[i] = float(r[12 + i]) / 255.0f;
  std::memcpy(&p.rgbScore[3], r + 15, 4);
  return p;
}

// Takes lines such as "couleur_source k images=3 points=10". A field that is not name=integer is
// skipped and its count stays 0, but the entry itself is kept.
std::vector<ColorSourceEntry> readColorSources(const std::vector<std::string>& meta)
{
  std::vector<ColorSourceEntry> entries;
  for (const std::string& text : meta) {
    if (text.rfind("couleur_source ", 0) != 0) continue;
    std::vector<std::string> words;
    for (const std::string& w : split(text, ' '))
      if (!w.empty()) words.push_back(w);
    if (words.size() < 2 || words[1] == "aucune" || words[1] == "inconnue") continue;
    ColorSourceEntry e{words[1]};
    for (size_t i = 2; i < words.size(); ++i) {
      std::vector<std::string> parts;
      for (const std::string& p : split(words[i], '='))
        if (!p.empty()) parts.push_back(p);
      if (parts.size() != 2) continue;
      const auto v = strictInt(parts[1]);
      if (!v) continue;
      if (parts[0] == "images") e.images = *v;
      if (parts[0] == "points") e.points = *v;
    }
    // A repeated key replaces the earlier entry and moves to the end of the list.
    std::erase_if(entries, [&](const ColorSourceEntry& o) { return o.key == e.key; });
    entries.push_back(std::move(e));
  }
  return entries;
}

std::string randomUuidUpper()
{
  std::random_device device;
  uint8_t b[16];
  for (int i = 0; i < 16; i += 4) {
    const uint32_t r = device();
    std::memcpy(b + i, &r, 4);
  }
  // The top four bits hold version 4 and the top two bits of byte 8 the variant: 0xFF becomes 0x4F
  // here and 0xBF there.
  b[6] = uint8_t((b[6] & 0x0F) | 0x40);
  b[8] = uint8_t((b[8] & 0x3F) | 0x80);
  static const char* hex = "0123456789ABCDEF";
  std::string s;
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping.
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += hex[b[i] >> 4];
    s += hex[b[i] & 15];
  }
  return s;
}

}  // namespace quarlis::lumeno
