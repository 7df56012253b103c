/*
 * Lists a dataset's photos, samples and decodes them, and copies new ones in. The exposure test
 * and the thumbnails both let the image reader scale while it decodes, so large photos are not
 * kept at full size. The two future-returning functions run their blocking twins on a worker
 * thread. Adding photos also rewrites params.json, whatever the number copied.
 */
#include "app/cloud/cloud_photos.h"

#include "app/cloud/cloud_splat.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSaveFile>
#include <QtConcurrent>

#include <algorithm>

namespace quarlis::app::photos {

QStringList allImagesFor(const QString& dataset)
{
  const QDir images(dataset + QStringLiteral("/images"));
  if (!images.exists())
    return {};
  QStringList out;
  for (const QFileInfo& f : images.entryInfoList(QDir::Files | QDir::Hidden | QDir::System))
    if (isPhotoPath(f.filePath()))
      out << f.filePath();
  // Plain string order, so IMG_10 comes before IMG_2.
  std::sort(out.begin(), out.end());
  return out;
}

QStringList spread(const QStringList& list, int n)
{
  if (list.isEmpty() || n <= 0)
    return {};
  const qsizetype length = list.size();
  // Rounded up, so the sample may hold fewer than n: 95 photos with n = 40 give step 3 and 32
  // entries, while 5 photos give step 1 and all 5.
  const qsizetype step = std::clamp<qsizetype>((length + n - 1) / n, 1, length);
  QStringList out;
  for (qsizetype i = 0; i < length && out.size() < n; i += step)
    out << list[i];
  return out;
}

std::optional<bool> isOverexposedNow(const QString& path)
{
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly))
    return std::nullopt;
  QImageReader reader(&file);
  const QSize full = reader.size();
  // A 4000x3000 photo is read as 48x36. The height is kept at 1 or more, since a very wide
  // panorama would otherwise round to 0.
  if (full.isValid() && full.width() > 0)
    reader.setScaledSize(QSize(kTestWidth, std::max(1, int(qint64(full.height()) * kTestWidth / full.width()))));
  QImage image = reader.read();
  if (image.isNull())
    return std::nullopt;
  // Fixes the byte order to R, G, B, A, which the loop below indexes directly.
  image.convertTo(QImage::Format_RGBA8888);
  qint64 pixels = 0, white = 0;
  for (int y = 0; y < image.height(); ++y) {
    const uchar* row = image.constScanLine(y);
    for (int x = 0; x + 4 <= image.width() * 4; x += 4) {
      ++pixels;
      // 219 / 255 is 0.859 and fails, 220 / 255 is 0.863 and passes.
      if (std::min({row[x], row[x + 1], row[x + 2]}) / 255.0 > 0.86)
        ++white;
    }
  }
  if (pixels == 0)
    return std::nullopt;
  return double(white) / double(pixels) > 0.3;
}

QFuture<std::optional<bool>> isOverexposed(const QString& path)
{
  return QtConcurrent::run([path] { return isOverexposedNow(path); });
}

QImage decodeThumb(const QString& path, int height)
{
  QImageReader reader(path);
  const QSize full = reader.size();
  // Shrinks but does not enlarge: a photo lower than the asked height keeps its own size.
  if (full.isValid() && full.height() > height)
    reader.setScaledSize(QSize(std::max(1, int(qint64(full.width()) * height / full.height())), height));
  return reader.read();
}

QFuture<QImage> decodeThumbLater(const QString& path, int height)
{
  return QtConcurrent::run([path, height] { return decodeThumb(path, height); });
}

int addPhotos(const QString& dataset, const QStringList& files)
{
  const QString images = dataset + QStringLiteral("/images");
  QDir().mkpath(images);
  int copied = 0;
  static const QRegularExpression separators(QStringLiteral("[/\\\\]"));
  for (const QString& file : files) {
    const QString name = file.split(separators).last();
    if (file.isEmpty() || name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
      continue;
    const QString target = images + '/' + name;
    const QString source = QFileInfo(file).canonicalFilePath();
    if (source.isEmpty())
      continue;
    // A missing target has an empty canonical path, which cannot equal the source tested above.
    if (source == QFileInfo(target).canonicalFilePath()) {
      ++copied;  // already there
      continue;
    }
    // A copy through a temporary name: a failed copy leaves the old photo.
    const QString part = target + QStringLiteral(".part");
    // QFile::copy refuses to overwrite, so a leftover part file would block it.
    QFile::remove(part);
    if (!QFile::copy(file, part)) {
      QFile::remove(part);
      continue;
    }
    QFile::remove(target);
    if (QFile::rename(part, target))
      ++copied;
    else
      QFile::remove(part);
  }
  // Asks the service for a full reconstruction; a broken file stays as it is.
  const QString paramsPath = dataset + QStringLiteral("/params.json");
  QJsonObject params;
  bool usable = true;
  // With no file, params stays empty and usable, so a new one is written.
  if (QFile in(paramsPath); in.exists()) {
    QJsonParseError error;
    const QJsonDocument doc = in.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(in.readAll(), &error)
                                                           : QJsonDocument();
    usable = doc.isObject();
    params = doc.object();
  }
  if (usable) {
    params.insert(QStringLiteral("full_sfm"), true);
    // QSaveFile replaces the old file at commit, so a failed write keeps it.
    QSaveFile out(paramsPath);
    if (out.open(QIODevice::WriteOnly)) {
      out.write(QJsonDocument(params).toJson(QJsonDocument::Compact));
      out.commit();
    }
  }
  return copied;
}

}  // namespace quarlis::app::photos
