/*
 * Records extraction durations in one JSON object per folder, keyed by the cloud's file name, and
 * turns them into display text. enregistrer() rewrites the folder's object and drops its cache
 * entry; texte() reads through index(), which parses again only when the file's modification time
 * differs from the cached one. The cache is a static hash without a lock, hence the single thread.
 */
#include "app/core/durees_extraction.h"

#include "app/core/loc.h"
#include "app/core/ui_common.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonDocument>
#include <QJsonValue>
#include <QSaveFile>

#include <cmath>

namespace quarlis::app {
namespace {

struct Cached {
  QDateTime modified;
  QJsonObject index;
};

// The file list asks for every cloud on every redraw: one status query per
// folder, a parse only after the file changed.
QHash<QString, Cached>& cache()
{
  static QHash<QString, Cached> c;
  return c;
}

QString durationsFile(const QString& folder) { return folder + '/' + DureesExtraction::fileName; }

QString fileNameOf(const QString& path)
{
  // Either separator counts; with none, cut is -1 and mid(0) keeps the whole path.
  const int cut = std::max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  return path.mid(cut + 1);
}

}  // namespace

QString DureesExtraction::dossier(const QString& path)
{
  // "a/b.las" gives "a" and a bare "b.las" gives "."; "/b.las" keeps its "/", since cutting it off
  // would leave an empty name for the root.
  const int cut = std::max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  if (cut < 0)
    return QStringLiteral(".");
  return cut == 0 ? path.left(1) : path.left(cut);
}

QString DureesExtraction::formater(std::chrono::milliseconds duration)
{
  // Integer division drops fractions: 3725000 ms gives s = 3725, m = 62, h = 1, shown as "1 h 02
  // min". From one hour on the seconds are left out.
  const qint64 s = duration.count() / 1000;
  const qint64 m = s / 60;
  const qint64 h = m / 60;
  if (h >= 1)
    return QStringLiteral("%1 h %2 min").arg(h).arg(m - 60 * h, 2, 10, QChar('0'));
  if (m < 1)
    return QStringLiteral("%1 s").arg(s - 60 * m);
  return QStringLiteral("%1 min %2 s").arg(m).arg(s - 60 * m, 2, 10, QChar('0'));
}

QJsonObject DureesExtraction::index(const QString& folder)
{
  const QFileInfo info(durationsFile(folder));
  // Tested before the cache, so a deleted file gives an empty object even if its old content is
  // still cached.
  if (!info.exists())
    return {};
  const QDateTime modified = info.lastModified();
  auto hit = cache().constFind(folder);
  if (hit != cache().constEnd() && hit->modified == modified)
    return hit->index;
  QFile f(info.filePath());
  if (!f.open(QIODevice::ReadOnly))
    return {};
  QJsonParseError error;
  const QJsonDocument doc = QJsonDocument::fromJson(f.readAll(), &error);
  // A failed parse is not cached; the next call reads the file again.
  if (error.error != QJsonParseError::NoError || !doc.isObject())
    return {};
  cache().insert(folder, {modified, doc.object()});
  return doc.object();
}

QString DureesExtraction::texte(const QString& path)
{
  const QJsonValue entry = index(dossier(path)).value(fileNameOf(path));
  if (!entry.isObject())
    return {};
  const QJsonValue s = entry.toObject().value(QStringLiteral("s"));
  if (!s.isDouble() || !std::isfinite(s.toDouble()))
    return {};
  // formater() divides by 1000 again, so the stored whole seconds come back unchanged.
  const double seconds = std::trunc(s.toDouble());
  QString text = QStringLiteral("⏱ ") + formater(std::chrono::milliseconds(qint64(seconds) * 1000));
  if (entry.toObject().value(QStringLiteral("couleur")).toBool(false))
    text += ' ' + l10n::tr(QStringLiteral("dur_with_color"));
  return text;
}

void DureesExtraction::enregistrer(const QString& path, std::chrono::milliseconds duration, bool coloured)
{
  const QString folder = dossier(path);
  // Starts from what index() returns, so that the folder's other clouds stay recorded; a second
  // run on the same file name replaces its entry.
  QJsonObject all = index(folder);
  all.insert(fileNameOf(path),
             QJsonObject{{"s", qint64(duration.count() / 1000)},
                         {"couleur", coloured},
                         {"le", QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz"))}});
  // Replaced whole: a reader never sees half a file.
  QSaveFile f(durationsFile(folder));
  // Without commit(), QSaveFile discards what was written and the old file stays in place.
  if (f.open(QIODevice::WriteOnly) && f.write(indentedJson(all, 1)) >= 0)
    f.commit();
  // Dropped explicitly, because two writes close together can carry the same modification time and
  // index() would then return the older object.
  cache().remove(folder);
}

}  // namespace quarlis::app
