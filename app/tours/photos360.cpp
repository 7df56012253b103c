/*
 * Finds the .insp photos of a scan folder that have no stitched JPEG yet and produces it, by
 * copying a JPEG found beside the photo or by calling the engine. No state is kept between calls:
 * the folders are read anew, and a photo is pending simply because its stitched file does not
 * exist. The pending list drives the local pass, which handles its photos one by one, so a failure
 * is noted with its cause and the rest still get their turn.
 */
#include "app/tours/photos360.h"

#include "app/core/loc.h"
#include "app/ffi/talvex.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <optional>

namespace quarlis::app {

namespace {

// The length test keeps out a file named just ".insp", whose base name would be empty.
bool isPhoto(const QString& name) { return name.size() > 5 && name.toLower().endsWith(QLatin1String(".insp")); }

QString baseOf(const QString& photo)
{
  // Without a slash lastIndexOf gives -1 and mid(0) takes the whole string, so full paths and bare
  // names both work. The five characters cut next are the extension, so the name must have passed
  // isPhoto: "photos360/ST2.INSP" gives "ST2".
  const QString name = photo.mid(photo.lastIndexOf('/') + 1);
  return name.left(name.size() - 5);
}

// The stitched photo only ever appears whole: a copy that fails half-way
// leaves the earlier one (or none) in place. None, or why it failed.
std::optional<QString> copyReplacing(const QString& from, const QString& to)
{
  QFile in(from);
  QSaveFile out(to);
  if (!in.open(QIODevice::ReadOnly))
    return in.errorString();
  if (!out.open(QIODevice::WriteOnly))
    return out.errorString();
  QByteArray chunk;
  // read() returns an empty array at the end of the file and on an error alike, so error() must be
  // asked before commit() puts the copy in place.
  while (!(chunk = in.read(qint64(1) << 20)).isEmpty())
    if (out.write(chunk) != chunk.size())
      return out.errorString();
  if (in.error() != QFileDevice::NoError)
    return in.errorString();
  if (!out.commit())
    return out.errorString();
  return std::nullopt;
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

int Photos360::readyPhotoCount(const QString& scanFolder)
{
  int n = 0;
  for (const QFileInfo& f :
       QDir(inDir(scanFolder)).entryInfoList(QDir::Files | QDir::Hidden | QDir::System, QDir::NoSort)) {
    const QString name = f.fileName().toLower();
    n += name.endsWith(QLatin1String(".jpg")) || name.endsWith(QLatin1String(".jpeg")) ? 1 : 0;
  }
  return n;
}

int Photos360::stitchLocal(const QString& scanFolder, Talvex& engine, const QString& mediaSdk)
{
  return stitchLocalReport(scanFolder, engine, mediaSdk).written;
}

Photos360::LocalPass Photos360::stitchLocalReport(const QString& scanFolder, Talvex& engine, const QString& mediaSdk)
{
  LocalPass pass;
  const QStringList photos = pending(scanFolder);
  if (photos.isEmpty())
    return pass;
  QDir().mkpath(outDir(scanFolder));
  const bool forced = qEnvironmentVariable("DODUZ_STITCH_FFMPEG") == QLatin1String("1");
  for (const QString& photo : photos) {
    const QString base = baseOf(photo);
    const QString target = stitchedPath(scanFolder, photo);
    QString ready;
    // The first match wins: with both a.jpg and a_equirect.jpg present, a.jpg is copied.
    for (const QString& suffix : {QStringLiteral(".jpg"), QStringLiteral(".JPG"), QStringLiteral("_equirect.jpg"),
                                  QStringLiteral(".jpeg")}) {
      const QString candidate = inDir(scanFolder) + '/' + base + suffix;
      if (QFileInfo(candidate).isFile()) {
        ready = candidate;
        break;
      }
    }
    const QString name = QFileInfo(photo).fileName();
    if (!ready.isEmpty()) {
      if (const std::optional<QString> why = copyReplacing(ready, target))
        pass.failed << name + QStringLiteral(": ") + *why;
      else
        ++pass.written;
    } else if (!mediaSdk.isEmpty() || forced) {
      // With neither a stitcher nor the forced switch this branch is passed over, and the photo is
      // not reported as failed.
      const int result = engine.stitch360(photo, target, mediaSdk);
      if (result == 0)
        ++pass.written;
      else
        pass.failed << name + QStringLiteral(": ") + l10n::trf(QStringLiteral("p360_stitch_error"), result);
    }
  }
  return pass;
}

}  // namespace quarlis::app
