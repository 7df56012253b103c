/*
 * Reads a regular file at given offsets through one descriptor, which open() sets and the
 * destructor closes; head() and forEach() both go through readAt(), so open() must have succeeded
 * first.
 */
#include "app/viewer/record_stream.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace quarlis::app {

RecordStream::~RecordStream()
{
  if (m_fd >= 0)
    ::close(m_fd);
}

bool RecordStream::open(const QString& path)
{
  m_fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (m_fd < 0 || ::fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode))
    return false;
  m_size = uint64_t(st.st_size);
  ::posix_fadvise(m_fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return true;
}

bool RecordStream::readAt(uint64_t at, uint8_t* into, size_t count)
{
  // pread may return fewer bytes than asked, hence the loop; zero means the file ended early and
  // fails like an error.
  while (count > 0) {
    const ssize_t n = ::pread(m_fd, into, count, off_t(at));
    if (n <= 0)
      return false;
    into += n, at += uint64_t(n), count -= size_t(n);
  }
  return true;
}

std::string RecordStream::head(size_t count)
{
  std::string out(size_t(std::min<uint64_t>(m_size, count)), '\0');
  if (!readAt(0, reinterpret_cast<uint8_t*>(out.data()), out.size()))
    return {};
  return out;
}

void RecordStream::forEach(uint64_t offset, size_t record, int64_t n,
                           const std::function<void(int64_t, const uint8_t*, size_t)>& visit)
{
  if (n <= 0 || record == 0)
    return;
  // Whole records in at most 8 MiB: at 27 bytes each, 310689 fit. A larger record still gets a
  // block of one.
  const size_t perBlock = std::max<size_t>(1, (size_t(8) << 20) / record);
  m_block.resize(perBlock * record);
  for (int64_t first = 0; first < n; first += int64_t(perBlock)) {
    const size_t count = size_t(std::min<int64_t>(int64_t(perBlock), n - first));
    if (!readAt(offset + uint64_t(first) * record, m_block.data(), count * record))
      throw std::out_of_range("corps PLY plus court que l'en-tête ne le déclare");
    // The next block overwrites m_block, so visit must not keep the pointer.
    visit(first, m_block.data(), count);
  }
}

}  // namespace quarlis::app
