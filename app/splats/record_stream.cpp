/*
 * Reads a file by absolute position, either its first bytes or a run of fixed-size records. A
 * successful open() must come first, as it sets the descriptor and size the other methods use.
 * forEach() alternates two buffers: a helper thread fills one while the caller's visitor works on
 * the other, and blocks are visited in file order.
 */
#include "app/splats/record_stream.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <future>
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

// pread may deliver fewer bytes than asked, hence the loop; 0 means the file ended early and
// counts as failure.
bool RecordStream::readAt(uint64_t at, uint8_t* into, size_t count)
{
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
  // Blocks hold up to 8 MiB: 248-byte records give 33825 per block. A record larger than that gets
  // a block to itself.
  const int64_t perBlock = int64_t(std::max<size_t>(1, (size_t(8) << 20) / record));
  // Declared before `next`, so if visit throws, the future's destructor waits for the helper
  // before these buffers are freed.
  std::vector<uint8_t> blocks[2];
  auto countAt = [&](int64_t first) { return size_t(std::min(perBlock, n - first)); };
  auto read = [&](int64_t first, int slot) {
    blocks[slot].resize(countAt(first) * record);
    return readAt(offset + uint64_t(first) * record, blocks[slot].data(), blocks[slot].size());
  };
  // The next block is read on a helper thread while the current one is visited.
  std::future<bool> next = std::async(std::launch::async, read, int64_t(0), 0);
  for (int64_t first = 0, slot = 0; first < n; first += perBlock, slot ^= 1) {
    if (!next.get())
      throw std::out_of_range("corps PLY plus court que l'en-tête ne le déclare");
    // Started only after the previous read has finished, and into the slot not being visited.
    if (first + perBlock < n)
      next = std::async(std::launch::async, read, first + perBlock, int(slot ^ 1));
    visit(first, blocks[slot].data(), countAt(first));
  }
}

}  // namespace quarlis::app
