#pragma once
// The fixed-size records of a large file's body, read in large blocks of
// whole records into two reused buffers (the next block is read while the
// current one is visited): a pass over a 2 GB splat file costs about one
// plain read of it and 16 MiB of memory.
#include <QString>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quarlis::app {

class RecordStream {
 public:
  // False when the file cannot be opened as a regular file.
  bool open(const QString& path);
  ~RecordStream();
  RecordStream() = default;
  RecordStream(const RecordStream&) = delete;
  RecordStream& operator=(const RecordStream&) = delete;

  uint64_t size() const { return m_size; }
  // The first min(size, count) bytes; empty when they cannot be read.
  std::string head(size_t count);
  // Calls visit(first, records, count) for blocks of whole records covering
  // records [0, n) of `record` bytes each, starting at byte `offset`.
  // Raises std::out_of_range when the file ends before them.
  void forEach(uint64_t offset, size_t record, int64_t n,
               const std::function<void(int64_t first, const uint8_t* records, size_t count)>& visit);

 private:
  bool readAt(uint64_t at, uint8_t* into, size_t count);
  int m_fd = -1;
  uint64_t m_size = 0;
};

}  // namespace quarlis::app
