/*
 * Turns a raster record into an image, encodes it as PNG, names the world file next to it and
 * writes bytes through a save file that replaces its target only on commit.
 */
#include "app/common/raster_image.h"

#include <QBuffer>
#include <QSaveFile>

namespace quarlis::app {

QImage rasterImage(const RasterRecord& record)
{
  // Four bytes per pixel: a 2 x 3 raster needs 24. A shorter buffer gives a null image, as QImage
  // would read past its end.
  if (record.empty() || record.rgba.size() < size_t(4) * size_t(record.w) * size_t(record.h))
    return {};
  // A deep copy: the record's buffer goes with the record.
  return QImage(record.rgba.data(), record.w, record.h, 4 * record.w, QImage::Format_RGBA8888).copy();
}

std::optional<QByteArray> pngBytes(const QImage& image)
{
  if (image.isNull())
    return std::nullopt;
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  if (!image.save(&buffer, "PNG"))
    return std::nullopt;
  return png;
}

QString worldFilePath(const QString& imagePath)
{
  if (imagePath.endsWith(QStringLiteral(".png"), Qt::CaseInsensitive))
    return imagePath.left(imagePath.size() - 4) + QStringLiteral(".pgw");
  return imagePath + QStringLiteral(".pgw");
}

bool writeWhole(const QString& path, const QByteArray& bytes, QString* error)
{
  QSaveFile f(path);
  // The chain stops at the first failure, so a short write never reaches commit.
  const bool ok = f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size() && f.commit();
  if (!ok && error)
    *error = f.errorString();
  return ok;
}

}  // namespace quarlis::app
