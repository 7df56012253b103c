#include "app/tours/photos360.h"

#include "app/ffi/talvex.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace quarlis::app {

namespace {

bool isPhoto(const QString& name) { return name.size() > 5 && name.toLower().endsWith(QLatin1String(".insp")); }

QString baseOf(const QString& photo)
{
  const QString name = photo.mid(photo.lastIndexOf('/') + 1);
  return name.left(name.size() - 5);
}

// The stitched photo only ever appears whole: a copy that fails half-way
// leaves the earlier one (or none) in place.
bool copyReplacing(const QString& from, const QString& to)
{
  QFile in(from);
  QSaveFile out(to);
  if (!in.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly))
    return false;
  QByteArray chunk;
  while (!(chunk = in.read(qint64(1) << 20)).isEmpty())
    if (out.write(chunk) != chunk.size())
      return false;
  return in.error() == QFileDevice::NoError && out.commit();
}

}  // namespace

QString Photos360::inDir(const QString& scanFolder) { return scanFolder + QStringLiteral("/photos360"); }

QString Photos360::outDir(const QString& scanFolder) { return scanFolder + QStringLiteral("/ExportPhoto360-Jpg"); }

QString Photos360::stitchedPath(const QString& scanFolder, const QString& photo)
{
  return outDir(scanFolder) + '/' + baseOf(photo) + QStringLiteral("_equirect.jpg");
}

QStringList Photos360::pending(const QString& scanFolder)
{
  QStringList out;
  const QDir in(inDir(scanFolder));
  if (!in.exists())
    return out;
  for (const QFileInfo& f : in.entryInfoList(QDir::Files | QDir::Hidden | QDir::System, QDir::NoSort))
    if (isPhoto(f.fileName()) && !QFileInfo::exists(stitchedPath(scanFolder, f.fileName())))
      out << in.filePath(f.fileName());
  out.sort(Qt::CaseSensitive);
  return out;
}

int Photos360::photoCount(const QString& scanFolder)
{
  int n = 0;
  for (const QFileInfo& f :
       QDir(inDir(scanFolder)).entryInfoList(QDir::Files | QDir::Hidden | QDir::System, QDir::NoSort))
    n += isPhoto(f.fileName()) ? 1 : 0;
  return n;
}

int Photos360::stitchLocal(const QString& scanFolder, Talvex& engine, const QString& mediaSdk)
{
  const QStringList photos = pending(scanFolder);
  if (photos.isEmpty())
    return 0;
  QDir().mkpath(outDir(scanFolder));
  const bool forced = qEnvironmentVariable("DODUZ_STITCH_FFMPEG") == QLatin1String("1");
  int count = 0;
  for (const QString& photo : photos) {
    const QString base = baseOf(photo);
    const QString target = stitchedPath(scanFolder, photo);
    QString ready;
    for (const QString& suffix : {QStringLiteral(".jpg"), QStringLiteral(".JPG"), QStringLiteral("_equirect.jpg"),
                                  QStringLiteral(".jpeg")}) {
      const QString candidate = inDir(scanFolder) + '/' + base + suffix;
      if (QFileInfo(candidate).isFile()) {
        ready = candidate;
        break;
      }
    }
    if (!ready.isEmpty())
      count += copyReplacing(ready, target) ? 1 : 0;
    else if (!mediaSdk.isEmpty() || forced)
      count += engine.stitch360(photo, target, mediaSdk) == 0 ? 1 : 0;
  }
  return count;
}

}  // namespace quarlis::app
