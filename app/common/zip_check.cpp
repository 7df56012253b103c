/*
 * Decides whether a ZIP archive may be unpacked by walking its central directory; entry contents
 * are not decompressed. zipRefusal() finds the end record in the file's tail, takes the
 * directory's place from it or from the ZIP64 record, then reads the entry headers in sequence.
 * The first entry with an escaping name or a link mode ends the walk with its French message;
 * std::nullopt comes back only once the counted entries have passed.
 */
#include "app/common/zip_check.h"

#include <QFile>
#include <QtEndian>

namespace quarlis::app {
namespace {

quint16 u16(const char* p) { return qFromLittleEndian<quint16>(p); }
quint32 u32(const char* p) { return qFromLittleEndian<quint32>(p); }
quint64 u64(const char* p) { return qFromLittleEndian<quint64>(p); }

// unzip reads '\' as a separator in archives made on DOS-like systems.
bool escapes(const QByteArray& name)
{
  if (name.isEmpty() || name.startsWith('/') || name.startsWith('\\'))
    return true;
  // A drive prefix such as "C:x" has its colon at index 1.
  if (name.size() >= 2 && name[1] == ':')
    return true;
  // With one separator left, "a\..\b" splits into a, .., b and is caught, while "a..b" stays a
  // single step and passes.
  QByteArray normal = name;
  normal.replace('\\', '/');
  for (const QByteArray& step : normal.split('/'))
    if (step == "..")
      return true;
  return false;
}

}  // namespace

std::optional<QString> zipRefusal(const QString& path)
{
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly))
    return QStringLiteral("archive illisible");
  const qint64 size = file.size();
  // The end record (22 bytes and a comment of up to 65535) and, before it,
  // the 20-byte locator of a ZIP64 end record.
  const qint64 tailStart = std::max<qint64>(0, size - (22 + 65535 + 20));
  if (!file.seek(tailStart))
    return QStringLiteral("archive illisible");
  const QByteArray tail = file.read(size - tailStart);
  qsizetype end = -1;
  // Searched backwards, so the last match wins. The comment length at offset 20 must reach exactly
  // to the file's end, which passes over most signatures that merely occur inside a comment. A
  // tail under 22 bytes starts i below zero and leaves end at -1.
  for (qsizetype i = tail.size() - 22; i >= 0; --i)
    if (u32(tail.constData() + i) == 0x06054b50u && i + 22 + u16(tail.constData() + i + 20) == tail.size()) {
      end = i;
      break;
    }
  if (end < 0)
    return QStringLiteral("archive ZIP illisible");
  quint64 entries = u16(tail.constData() + end + 10);
  quint64 directorySize = u32(tail.constData() + end + 12);
  quint64 directoryOffset = u32(tail.constData() + end + 16);
  // A field with all bits set means that the real value is in the ZIP64 record, whose file offset
  // is at byte 8 of the locator.
  if (entries == 0xFFFF || directorySize == 0xFFFFFFFFu || directoryOffset == 0xFFFFFFFFu) {
    if (end < 20 || u32(tail.constData() + end - 20) != 0x07064b50u)
      return QStringLiteral("archive ZIP illisible");
    QByteArray record(56, Qt::Uninitialized);
    if (!file.seek(qint64(u64(tail.constData() + end - 20 + 8))) || file.read(record.data(), 56) != 56 ||
        u32(record.constData()) != 0x06064b50u)
      return QStringLiteral("archive ZIP illisible");
    entries = u64(record.constData() + 32);
    directorySize = u64(record.constData() + 40);
    directoryOffset = u64(record.constData() + 48);
  }
  // Subtracting after the first test avoids a 64-bit wrap of offset + size: for a file of 100
  // bytes and offset 90, at most 10 directory bytes pass.
  if (directoryOffset > quint64(size) || directorySize > quint64(size) - directoryOffset ||
      !file.seek(qint64(directoryOffset)))
    return QStringLiteral("archive ZIP illisible");
  for (quint64 i = 0; i < entries; ++i) {
    char head[46];
    if (file.read(head, 46) != 46 || u32(head) != 0x02014b50u)
      return QStringLiteral("archive ZIP illisible");
    const QByteArray name = file.read(u16(head + 28));
    // The extra field and the entry comment follow the name; skipping both puts the next read on
    // the next header.
    const qint64 extra = qint64(u16(head + 30)) + u16(head + 32);
    if (name.size() != u16(head + 28) || (extra > 0 && file.skip(extra) != extra))
      return QStringLiteral("archive ZIP illisible");
    if (escapes(name))
      return QStringLiteral("entrée hors du dossier : ") + QString::fromUtf8(name);
    // The high half of the external attributes holds the Unix mode.
    if (((u32(head + 38) >> 16) & 0170000u) == 0120000u)
      return QStringLiteral("lien symbolique dans l'archive : ") + QString::fromUtf8(name);
  }
  return std::nullopt;
}

}  // namespace quarlis::app
