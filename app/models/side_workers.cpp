// The model's other engine jobs: opening a cloud for the viewer and
// importing a fixed-station (tripod) scan, each in a worker of its own.
#include "app/core/loc.h"
#include "app/core/ui_common.h"
#include "app/core/prefs.h"
#include "app/ffi/talvex.h"
#include "app/models/app_model.h"
#include "app/models/worker.h"
#include "app/tours/visite360_page.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QtConcurrent/QtConcurrent>

#include <cstdio>

namespace quarlis::app {

// A handle of 0 or less means the open gave nothing: data then keeps its default and no fill is
// asked for. A valid handle is returned beside the data and is not closed here.
LoadedCloud AppModel::isoOpen(const QString& path, int64_t cap)
{
  Talvex& t = Talvex::instance();
  LoadedCloud loaded;
  loaded.handle = t.openCloudFile(path);
  if (loaded.handle > 0)
    loaded.data = t.fillCloud(loaded.handle, cap);
  return loaded;
}

// The point cap is settled on the calling thread, so the worker gets plain values. An exception,
// there or in the worker, gives an empty optional. An open that merely yields no handle still
// gives a LoadedCloud, so a caller has to check both.
QFuture<std::optional<LoadedCloud>> AppModel::loadCloud(const QString& path)
{
  int64_t cap = 5'000'000;
  try {
    if (!Prefs::value(QStringLiteral("useGpu")).toBool())
      cap = Talvex::instance().cpuCap();
  } catch (...) {
    return QtFuture::makeReadyFuture(std::optional<LoadedCloud>());
  }
  return QtConcurrent::run([path, cap]() -> std::optional<LoadedCloud> {
    try {
      QElapsedTimer clock;
      clock.start();
      LoadedCloud loaded = isoOpen(path, cap);
      // The clock starts before isoOpen(), so the time printed covers opening and filling
      // together.
      if (qEnvironmentVariableIsSet("QUARLIS_GPU_DEBUG"))
        std::fprintf(stderr, "[gpu] %s : %lld points copiés en %lld ms\n", qPrintable(lastComponent(path)),
                     static_cast<long long>(loaded.data.count), static_cast<long long>(clock.elapsed()));
      return loaded;
    } catch (...) {
      return std::nullopt;
    }
  });
}

// The slot is one static shared by the whole process, returned by reference: assigning to it
// changes the writer for later calls, and an empty function turns page writing off.
std::function<void(const QString&)>& AppModel::tourPageWriter()
{
  static std::function<void(const QString&)> slot = &Visite360Page::ecrire;
  return slot;
}

// Only TourPageNotWritten gives a text for the user. An empty result therefore means nothing to
// show, not that the page was written: a missing writer and other exceptions end there too, the
// latter with a line on stderr.
std::optional<QString> AppModel::writeTourPage(const QString& tourFolder)
{
  const auto& writer = tourPageWriter();
  if (!writer)
    return std::nullopt;
  try {
    writer(tourFolder);
  } catch (const TourPageNotWritten& e) {
    return QString::fromUtf8(e.what());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "visite : page non écrite (%s)\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "visite : page non écrite (erreur inconnue)\n");
  }
  return std::nullopt;
}

QString AppModel::fixedStationsCloud(const QString& folder)
{
  QString root = folder;
  // Trailing separators of both kinds go, so "/scans/A12//" gives "/scans/A12"; the size test
  // keeps a lone "/" from becoming empty.
  while (root.size() > 1 && (root.endsWith('/') || root.endsWith('\\')))
    root.chop(1);
  return root + QStringLiteral("/Point clouds/LIDAR_") + lastComponent(root) + QStringLiteral("_stations_Color.ply");
}

QFuture<void> AppModel::importerStationsFixes()
{
  if (!folder)
    return QtFuture::makeReadyFuture();
  return extraireStationsFixes(*folder);
}

QFuture<void> AppModel::extraireStationsFixes(const QString& scanFolder)
{
  const QString out = fixedStationsCloud(scanFolder);
  // The path of `out` ends in "/Point clouds", so cutting those 13 characters gives the scan
  // folder without its trailing separators.
  const QString root = QFileInfo(out).path().chopped(QStringLiteral("/Point clouds").size());
  stage = Stage::decoding;
  progress = 0;
  status = l10n::tr("st_decoding");
  notify();
  startPolling();
  // Read here and passed by value, so that the worker can set the same language on its own thread.
  const QString lang = Loc::instance().lang();
  return runWorker(
      this,
      [scanFolder, out, lang] {
        Loc::ThreadLanguage language(lang);
        QDir().mkpath(QFileInfo(out).path());
        return Talvex::instance().fixedStationsImport(scanFolder, out, true);
      },
      [this, root, out](WorkerResult<int64_t> result) {
        // Polling stops first, whatever the outcome. Three cases follow: an exception's text, a
        // positive point count, or a zero or negative engine code.
        stopPolling();
        if (!result.ok()) {
          stage = Stage::error;
          status = result.error;
        } else if (const int64_t points = *result.value; points > 0) {
          std::optional<QString> pageFailed;
          if (QFileInfo::exists(root + QStringLiteral("/Visite virtuelle/nodes.json")))
            pageFailed = writeTourPage(root + QStringLiteral("/Visite virtuelle"));
          stage = Stage::done;
          outputDir = root + QStringLiteral("/Point clouds");
          status = l10n::trf("msg_done_points", groupedDigits(points));
          // A page that could not be written does not undo the import: the stage stays done and
          // the reason becomes a second line of the status.
          if (pageFailed)
            status += '\n' + *pageFailed;
          tourFresh = QFileInfo::exists(root + QStringLiteral("/Visite virtuelle/nodes.json"));
          if (QFileInfo(root).isDir())
            detectClouds(root);
        } else {
          stage = Stage::error;
          // A full disk or a missing calibration is not an unknown scanner.
          if (points == -4)
            status = notWrittenText(QDir::toNativeSeparators(out));
          else if (points == -2)
            status = l10n::tr("err_no_calib");
          else
            status = l10n::tr("unknown_device");
        }
        notify();
      });
}

bool AppModel::stationsFixesDejaExtrait() const
{
  if (!folder)
    return false;
  const QDir dir(*folder + QStringLiteral("/Point clouds"));
  if (!dir.exists())
    return false;
  // The name alone decides: hidden entries and subfolders are listed too, and the folder part of
  // the name is not compared, so a cloud made before the scan folder was renamed still counts.
  const QStringList names = dir.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
  return std::any_of(names.begin(), names.end(),
                     [](const QString& n) { return n.endsWith(QLatin1String("_stations_Color.ply")); });
}

}  // namespace quarlis::app
