#pragma once
// A whole file's bytes for the readers of large cloud files: mapped
// read-only, else read into memory.
#include <QFile>
#include <QString>

#include <cstdint>
#include <span>

namespace quarlis::app {

class FileBytes {
 public:
  // False when the file cannot be opened or read.
  bool open(const QString& path);
  std::span<const uint8_t> bytes() const { return {m_data, m_size}; }
  size_t size() const { return m_size; }

 private:
  QFile m_file;
  QByteArray m_copy;
  const uint8_t* m_data = nullptr;
  size_t m_size = 0;
};

}  // namespace quarlis::app
