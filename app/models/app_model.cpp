/*
 * Turns stages, export kinds, paths and file facts into display text, and keeps the recent inputs
 * and the set of unseen clouds in step with the stored preferences. A finished cloud result
 * reaches that set in two ways, the download callback and the job pool's change signal; both mark
 * the folder's .ply files through markNewPlyFiles() and then rescan. The constructor connects
 * these and leaves the loading of preferences to the event loop, so both lists start empty.
 * Environment variables can also queue an input and an extraction at start.
 */
#include "app/models/app_model.h"

#include "app/cloud/cloud_jobs.h"
#include "app/cloud/cloud_splat_job.h"
#include "app/core/loc.h"
#include "app/core/prefs.h"
#include "app/ffi/talvex.h"

#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QPointer>
#include <QTimer>

#include <cmath>

namespace quarlis::app {


QString stageName(Stage s)
{
  // The order must match Stage, since the enum value is the index: Stage::loaded is 3 and gives
  // "Stage.loaded". A stage added to the enum needs its name here.
  static const char* names[] = {"idle", "decoding", "exporting", "loaded", "done", "error"};
  return QStringLiteral("Stage.") + names[int(s)];
}

QString exportKindName(ExportKind k)
{
  static const char* names[] = {"cloud", "las", "splat", "colmap", "gsplat"};
  return QStringLiteral("ExportKind.") + names[int(k)];
}

QString lastComponent(const QString& path)
{
  // lastIndexOf() gives -1 for an absent separator, so a bare "a.ply" is cut at 0 and returned
  // whole; a path that ends in a separator gives an empty name.
  const int cut = std::max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  return path.mid(cut + 1);
}

QString Source::name() const { return lastComponent(src); }

QString Source::label() const
{
  if (kind == QLatin1String("lidarBag"))
    return l10n::tr("src_rosbag");
  return l10n::tr(kind == QLatin1String("filteredAmap") ? "src_amap_filtered" : "src_amap_raw");
}

QString CloudFile::name() const { return lastComponent(path); }

QString CloudFile::sizeText() const
{
  // Sizes are rounded to whole units: 1572864 bytes are 1.5 and show as "2 Mo", while 1048575
  // bytes stay under the limit and show as "1024 Ko".
  if (size >= 1048576)
    return QString::number(qRound64(double(size) / 1048576.0)) + " Mo";
  return QString::number(qRound64(double(size) / 1024.0)) + " Ko";
}

QString CloudFile::dateText() const
{
  return date.isValid() ? date.toString(QStringLiteral("dd/MM/yyyy HH:mm")) : QString();
}

CloudFile CloudFile::of(const QString& path)
{
  const QFileInfo info(path);
  CloudFile f{path, 0, {}};
  if (info.exists()) {
    f.size = info.size();
    f.date = info.lastModified();
  }
  return f;
}

AppModel::AppModel(QObject* parent) : QObject(parent)
{
  status = l10n::tr("st_drop");
  try {
    Talvex::instance().version();
  } catch (const std::exception& e) {
    engineError = QString::fromUtf8(e.what());
  }
  // Loaded on a later turn: the first screen may draw before they arrive.
  QTimer::singleShot(0, this, [this] { loadPreferences(); });
  // A result fetched from the cloud shows as new clouds of its folder.
  CloudJobs::onResultDownloaded = [self = QPointer<AppModel>(this)](const QString& folder) {
    // The callback is held outside the model and may outlive it; the QPointer is null once the
    // model is destroyed.
    if (!self)
      return;
    self->markNewPlyFiles(folder);
    self->rescanClouds();
  };
  // A splat job of this run that finishes shows its result as new clouds, once.
  connect(&CloudJob::rev(), &CloudJobRev::changed, this, [this] { takeFinishedJobs(); });
  runAutomation();
}

AppModel::~AppModel() = default;

void AppModel::loadPreferences()
{
  recents = Prefs::value(QStringLiteral("recents")).toStringList();
  notify();
  const QStringList stored = Prefs::value(QStringLiteral("new_cloud_files")).toStringList();
  newFiles = QSet<QString>(stored.begin(), stored.end());
  if (!newFiles.isEmpty())
    notify();
}

void AppModel::runAutomation()
{
  const QString path = qEnvironmentVariable("QUARLIS_AUTOOPEN");
  if (path.isEmpty() || !QFileInfo::exists(path))
    return;
  QTimer::singleShot(0, this, [this, path] { accept(path); });
  if (qEnvironmentVariable("QUARLIS_AUTOKIND") == QLatin1String("gsplat"))
    QTimer::singleShot(4000, this, [this] { setExportKind(ExportKind::gsplat); });
  const QString mode = qEnvironmentVariable("QUARLIS_AUTOEXTRACT");
  if (mode == QLatin1String("plain")) {
    QTimer::singleShot(3000, this, [this] { extract(); });
  } else if (mode == QLatin1String("hidden")) {
    QTimer::singleShot(3000, this, [this, path] {
      bool fixed = false;
      try {
        // A throw leaves `fixed` false, so the plain extraction runs instead.
        fixed = Talvex::instance().fixedStationsDetect(path);
      } catch (...) {
      }
      if (fixed)
        extraireStationsFixes(path);
      else
        extract();
    });
  }
}

void AppModel::pushRecent(const QString& path)
{
  recents.removeAll(path);
  recents.prepend(path);
  while (recents.size() > 10)
    recents.removeLast();
  Prefs::setValue(QStringLiteral("recents"), recents);
}

void AppModel::storeNewFiles()
{
  QStringList list(newFiles.begin(), newFiles.end());
  // A QSet has no fixed order; sorting makes the same set store the same list.
  list.sort();
  Prefs::setValue(QStringLiteral("new_cloud_files"), list);
}

void AppModel::markFileSeen(const QString& path)
{
  if (!newFiles.remove(path))
    return;
  storeNewFiles();
  notify();
}

void AppModel::takeFinishedJobs()
{
  QSet<const CloudJob*> pooled;
  bool fresh = false;
  for (const CloudJob* job : CloudJob::pool()) {
    pooled.insert(job);
    if (job->phase != QLatin1String("done")) {
      handledJobs.remove(job);  // started again: its next result counts anew
      continue;
    }
    // The signal comes for any change of a job, so a job that stays done is met here again and
    // must not mark its files a second time.
    if (handledJobs.contains(job))
      continue;
    handledJobs.insert(job);
    if (job->resultDir) {
      markNewPlyFiles(*job->resultDir);
      fresh = true;
    }
  }
  handledJobs.intersect(pooled);  // a job gone from the pool frees its address
  if (fresh)
    rescanClouds();
}

void AppModel::markNewPlyFiles(const QString& dir)
{
  const QFileInfoList entries = QDir(dir).entryInfoList(QDir::Files | QDir::Hidden);
  for (const QFileInfo& e : entries)
    if (e.fileName().toLower().endsWith(QLatin1String(".ply")))
      newFiles.insert(e.absoluteFilePath());
  storeNewFiles();
}

}  // namespace quarlis::app
