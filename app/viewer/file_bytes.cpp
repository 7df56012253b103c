/*
 * Gives a whole file as one block of bytes, mapped when that succeeds and copied into memory
 * otherwise.
 */
#include "app/viewer/file_bytes.h"

namespace quarlis::app {

bool FileBytes::open(const QString& path)
{
  m_file.setFileName(path);
  if (!m_file.open(QIODevice::ReadOnly))
    return false;
  const qint64 size = m_file.size();
  if (size == 0) {
    m_data = nullptr, m_size = 0;
    return true;
  }
  if (uchar* map = m_file.map(0, size)) {
    m_data = map, m_size = size_t(size);
    return true;
  }
  m_copy = m_file.readAll();
  // A short read is a failure and sets no span.
  if (m_copy.size() != size)
    return false;
  m_data = reinterpret_cast<const uint8_t*>(m_copy.constData()), m_size = size_t(m_copy.size());
  return true;
}

}  // namespace quarlis::app
