// One run of the engine from the home screen's choices: options map, busy
// state and progress polling, the worker, then the tidy-up and the status.
#include "app/core/durees_extraction.h"
#include "app/core/loc.h"
#include "app/core/project_layout.h"
#include "app/ffi/talvex.h"
#include "app/gnss/cors_download.h"
#include "app/models/app_model.h"
#include "app/models/extraction_worker.h"
#include "app/models/worker.h"

#include <QDir>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QPromise>
#include <QRegularExpression>
#include <QTimer>

#include <chrono>
#include <memory>

namespace quarlis::app {


namespace {

// The worker looks these values up by key, and a missing key reads as zero or empty there, so the
// names must match the ones used in extraction_worker.cpp.
QVariantMap crsMap(const CrsEntry& c)
{
  return {{"code", c.code}, {"name", c.name}, {"method", c.method}, {"unit", c.unit}, {"a", c.a},
          {"invf", c.invf}, {"p1", c.p1},     {"p2", c.p2},         {"p3", c.p3},     {"p4", c.p4},
          {"fe", c.fe},     {"fn", c.fn}};
}

}  // namespace

QString groupedDigits(int64_t n)
{
  // The sign is set aside so that it never counts as a digit.
  QString digits = QString::number(n < 0 ? -n : n);
  // Going from right to left keeps the remaining insert positions valid: 1234567 becomes "1234
  // 567" at i = 4, then "1 234 567" at i = 1.
  for (int i = int(digits.size()) - 3; i > 0; i -= 3)
    digits.insert(i, ' ');
  return n < 0 ? '-' + digits : digits;
}

QString AppModel::outputRoot(const Source& source) const
{
  // multiRoot, when set, wins over the folder that holds the source. Both kinds of slash are
  // searched, whichever comes last.
  if (multiRoot)
    return *multiRoot;
  const int cut = std::max(source.src.lastIndexOf('/'), source.src.lastIndexOf('\\'));
  return cut < 0 ? QString() : source.src.left(cut);
}

QString AppModel::baseName(const Source& source) const
{
  // A dataset name is cleaned for use as a folder name: each run of other characters becomes one
  // underscore, then each space does, so "Hall 2 (north)" gives "Hall_2__north_". It gets none of
  // the suffixes below.
  if (exportColmap && datasetName && !datasetName->trimmed().isEmpty()) {
    static const QRegularExpression other(QStringLiteral("[^A-Za-z0-9_\\- ]+"));
    QString n = datasetName->trimmed();
    n.replace(other, QStringLiteral("_"));
    n.replace(' ', '_');
    return n;
  }
  QString n = source.name();
  const int dot = n.lastIndexOf('.');
  // Cuts at the last dot only: "walk.01.bag" gives "walk.01", and for a bag with colour on the
  // result is "walk.01_slam_Color".
  if (dot >= 0)
    n = n.left(dot);
  if (source.kind == QLatin1String("lidarBag")) {
    n += QStringLiteral("_slam");
    if (colorize)
      n += QStringLiteral("_Color");
  }
  return n;
}

QVariantMap AppModel::extractionOptions(const Source& source, const std::optional<QString>& base,
                                        const std::optional<QString>& baseLlh) const
{
  // Options that make sense only for a bag are combined with this flag here, so a setting left on
  // from another source does not reach the worker.
  const bool bag = source.kind == QLatin1String("lidarBag");
  QVariantList formats;
  // The codes select the writer in saveClouds, and the clouds are written in the order of these
  // calls. With no format ticked the list is simply empty.
  auto add = [&](bool on, const char* ext, int code) {
    if (on)
      formats << QVariantMap{{"ext", ext}, {"code", code}};
  };
  add(exportXyz, "xyz", 0);
  add(exportPly, "ply", 1);
  add(exportE57, "e57", 2);
  add(exportLas, "las", 4);
  // A snapshot of the choices: the worker gets this map and not the model, so a change made on
  // screen during a run does not alter the options of that run. Absent values go in as null
  // variants, which the worker treats like missing ones.
  QVariantMap o{
      {"kind", source.kind},
      {"src", source.src},
      {"mediaSdk", QString()},
      {"ppkBase", base ? QVariant(*base) : QVariant()},
      {"ppkBaseLlh", baseLlh ? QVariant(*baseLlh) : QVariant()},
      {"colorize", colorize && bag},
      {"colorCameras", colorCameras},
      {"colorStep", double(colorStep)},
      {"egoTrailRange", egoTrail && bag ? egoTrailRange : 0.0},
      {"cloudSpacing", cloudSpacing},
      {"autoLevel", autoLevel},
      {"fillGround", fillGround},
      {"restitchDrift", restitchDrift},
      {"useNewEngine", useNewEngine},
      {"slamMode", slamMode},
      {"georef", georef && bag},
      {"usePPK", usePPK && georef && bag},
      {"colmap", exportColmap && bag},
      {"colmapUse360", colmapUse360},
      {"colmapPinhole", colmapPinhole},
      {"colmapHQ", colmapHQ},
      {"outDir", outputRoot(source) + "/EXPORT_quarlis"},
      {"base", baseName(source)},
      {"lang", Loc::instance().lang()},
      {"panoMesurable", panoMesurable},
      {"colorSource", colorSource},
      {"xyzMode", xyzMode},
      {"formats", formats},
      {"crs", georef && crs && bag ? QVariant(crsMap(*crs)) : QVariant()},
  };
  return o;
}

void AppModel::startPolling()
{
  // Drops a timer still in place, so that two never poll side by side.
  stopPolling();
  pollTimer = new QTimer(this);
  connect(pollTimer, &QTimer::timeout, this, [this] {
    // An exception must not escape into Qt's event loop. Values not read keep their last state,
    // and the views are notified all the same, which also refreshes whatever depends on elapsed
    // time.
    try {
      Talvex& t = Talvex::instance();
      progress = t.progress();
      stageText = t.stage();
    } catch (...) {
    }
    notify();
  });
  pollTimer->start(200);
}

void AppModel::stopPolling()
{
  if (!pollTimer)
    return;
  pollTimer->stop();
  pollTimer->deleteLater();
  // Cleared at once, although the timer itself is deleted later, so a second call finds nothing to
  // stop.
  pollTimer = nullptr;
}

QFuture<void> AppModel::extract()
{
  // Without a valid selection the open folder may still hold fixed stations, which have their own
  // run. A detection that throws counts as none found, and the call then ends with a finished
  // future, so callers can chain on it either way.
  if (selectedSource < 0 || selectedSource >= int(sources.size())) {
    bool fixed = false;
    if (folder) {
      try {
        fixed = Talvex::instance().fixedStationsDetect(*folder);
      } catch (...) {
      }
    }
    if (fixed)
      return extraireStationsFixes(*folder);
    return QtFuture::makeReadyFuture();
  }
  // The dataset counts as a format here, because a dataset run writes no cloud and needs none of
  // the others.
  if (!exportXyz && !exportPly && !exportE57 && !exportLas && !exportColmap) {
    status = l10n::tr("st_select_format");
    notify();
    return QtFuture::makeReadyFuture();
  }
  return runExtraction(sources[size_t(selectedSource)]);
}

QFuture<void> AppModel::runExtraction(const Source& source)
{
  const bool bag = source.kind == QLatin1String("lidarBag");
  // Busy before anything waits (the base download included): a second run
  // must not start while this one is being set up.
  stage = Stage::decoding;
  progress = 0;
  extractStart = QDateTime::currentDateTime();
  status = (batchLabel ? *batchLabel + " · " : QString()) + (bag ? l10n::tr("st_slam") : l10n::tr("st_decoding"));
  notify();

  // The model's own base is used only if its file still exists; otherwise base stays empty and the
  // download below may take its place. The base's position travels only together with the base.
  std::optional<QString> base, baseLlh;
  if (usePPK && georef && bag && ppkBase && QFileInfo(*ppkBase).isFile()) {
    base = ppkBase;
    baseLlh = ppkBaseLlh;
  }
  // geoLat is required because the search for the nearest station starts from the scan's position.
  if (!base && usePPK && georef && bag && !hasBaseRtcm && hasRtkRover && geoLat) {
    // No base of its own: the nearest reference station's day, fetched first.
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    // The source is captured by value: the parameter refers to an element of sources, which may
    // have changed by the time the download ends. An empty answer still starts the extraction,
    // just without a base.
    downloadCorsBase(source).then(this, [this, source, promise](std::optional<QString> downloaded) {
      // The watcher delays the removal of the downloaded base until the extraction that reads it
      // has ended. Its signal is connected before setFuture, so that a future already finished is
      // not missed.
      auto* watcher = new QFutureWatcher<void>(this);
      connect(watcher, &QFutureWatcher<void>::finished, this, [watcher, promise, downloaded] {
        if (downloaded)
          removeDownload(*downloaded);
        promise->finish();
        watcher->deleteLater();
      });
      watcher->setFuture(startExtraction(source, downloaded, std::nullopt));
    });
    return promise->future();
  }
  return startExtraction(source, base, baseLlh);
}

QFuture<void> AppModel::startExtraction(const Source& source, const std::optional<QString>& base,
                                        const std::optional<QString>& baseLlh)
{
  const bool bag = source.kind == QLatin1String("lidarBag");
  // Everything the completion needs from this moment is taken now, since the model may change
  // while the worker runs.
  const QVariantMap options = extractionOptions(source, base, baseLlh);
  const QString root = outputRoot(source);
  // Needs extractStart to be set, which runExtraction does before coming here.
  const QDateTime start = *extractStart;
  const ExportKind kind = exportKind;
  startPolling();

  // The first function holds only its copy of the options and touches no model state; the second
  // updates the model with the result.
  return runWorker(this, [options] { return isoExtract(options); },
                   [this, options, root, bag, source, start, kind](WorkerResult<Extracted> result) {
                     // Comes before the checks, so that failures end the polling too.
                     stopPolling();
                     try {
                       if (!result.ok()) {
                         stage = Stage::error;
                         status = result.error;
                         notify();
                         return;
                       }
                       const Extracted& r = *result.value;
                       // An error the extraction reports itself may be an "i18n:" key rather than
                       // text, so it goes through setWorkerStatus, unlike the plain text above.
                       if (r.error) {
                         stage = Stage::error;
                         setWorkerStatus(*r.error, kind);
                         notify();
                         return;
                       }
                       // A tour page that cannot be written only adds a line to the status; the
                       // extraction still counts as done.
                       const std::optional<QString> pageFailed =
                           r.tourFolder ? writeTourPage(*r.tourFolder) : std::nullopt;
                       stage = Stage::done;
                       mapSample = r.mapSample;
                       const ProjectLayout::Tidied tidied = ProjectLayout::tidyProject(root);
                       outputDir = root + "/Point clouds";
                       if (exportColmap && bag) {
                         // First the folder expected from the base name, then, if the tidy-up
                         // reports a dataset folder, that one instead.
                         colmapDir = root + "/Gaussian/" + options.value("base").toString() + "_colmap";
                         if (!tidied.lastDatasetDir.isEmpty())
                           colmapDir = tidied.lastDatasetDir;
                       }
                       const QString notices = Talvex::instance().notice();
                       // A dataset run posed images and georeferenced nothing: its own wording.
                       const bool dataset = exportColmap && bag;
                       // For a dataset r.geo carries the posed-images sentence from
                       // exportColmapDataset, which is why it is the main text here and is not
                       // repeated as a georeferencing line.
                       QString text = dataset ? l10n::trf("msg_done_dataset", r.geo.value_or(QString()))
                                              : l10n::trf("msg_done_points", groupedDigits(r.points));
                       if (r.geo && !dataset)
                         text += '\n' + l10n::trf("msg_done_geo", *r.geo);
                       if (r.info)
                         text += '\n' + l10n::trf("msg_done_color", *r.info);
                       text += resumeStations(root);
                       if (pageFailed)
                         text += '\n' + *pageFailed;
                       if (!notices.isEmpty())
                         text += "\n\n" + traduireAvis(notices);
                       status = text;
                       if (!folder)
                         throw std::runtime_error("aucun dossier ouvert");
                       rescanClouds();
                       const std::chrono::milliseconds took(start.msecsTo(QDateTime::currentDateTime()));
                       const bool coloured = options.value("colorize").toBool() && r.info.has_value();
                       // Two seconds of slack keep a cloud in when its file date falls just before
                       // the start, as a coarse file-system clock can make it.
                       const QDateTime since = start.addSecs(-2);
                       for (const CloudFile& c : clouds)
                         if (c.date.isValid() && c.date >= since)
                           DureesExtraction::enregistrer(c.path, took, coloured);
                       status += '\n' + l10n::trf("msg_done_duration", DureesExtraction::formater(took));
                     } catch (const std::exception& e) {
                       stage = Stage::error;
                       status = QString::fromUtf8(e.what());
                     }
                     notify();
                   });
}

QFuture<void> AppModel::extractAll()
{
  // Positions in sources rather than copies, because extract works from selectedSource.
  std::vector<int> bags;
  for (size_t i = 0; i < sources.size(); ++i)
    if (sources[i].kind == QLatin1String("lidarBag"))
      bags.push_back(int(i));
  // A single bag, or none, takes the ordinary path, without a "Scan 1/1" label.
  if (bags.size() < 2)
    return extract();
  auto promise = std::make_shared<QPromise<void>>();
  promise->start();
  // Each step starts the next one from its own completion, so the scans run one after another.
  auto step = std::make_shared<std::function<void(size_t)>>();
  *step = [this, bags, promise, step](size_t i) {
    const int n = int(bags.size());
    // After an error the status keeps the failure's text; the count of scans appears only when the
    // batch went through.
    auto finish = [this, n, promise] {
      if (batchLabel && stage != Stage::error)
        status = l10n::trf("st_scans_extracted", n);
      batchLabel.reset();
      notify();
      promise->finish();
    };
    // An error left over from an earlier run must not stop the batch before its first scan, hence
    // i > 0. Later on, an error ends it.
    if (i >= bags.size() || (i > 0 && stage == Stage::error)) {
      finish();
      return;
    }
    selectedSource = bags[i];
    batchLabel = QStringLiteral("Scan %1/%2").arg(i + 1).arg(n);
    notify();
    extract().then(this, [step, i] { (*step)(i + 1); });
  };
  (*step)(0);
  return promise->future();
}

void AppModel::setExportKind(ExportKind kind)
{
  exportKind = kind;
  exportSplat = kind == ExportKind::splat;
  exportColmap = kind == ExportKind::colmap;
  exportLas = kind == ExportKind::las;
  // Has to follow the lines above, which clear exportColmap for this kind; applyGsplat may turn it
  // on again.
  if (kind == ExportKind::gsplat)
    applyGsplat();
  // The other kinds clear the cloud formats, so coming back to a cloud finds none ticked and falls
  // back to PLY.
  if (kind != ExportKind::cloud) {
    exportE57 = exportPly = exportXyz = false;
  } else if (!exportXyz && !exportPly && !exportE57 && !exportLas) {
    exportPly = true;
  }
  // LAS turns georeferencing on and fills in the automatic system only when none is chosen yet.
  if (kind == ExportKind::las) {
    georef = true;
    if (!crs)
      crs = autoCrs;
  }
  notify();
}

void AppModel::applyGsplat()
{
  exportColmap = gsplatSource == QLatin1String("doduz");
  exportSplat = false;
  notify();
}

void AppModel::selectSplat()
{
  exportSplat = false;
  notify();
}

int AppModel::bagCount() const
{
  return int(std::count_if(sources.begin(), sources.end(),
                           [](const Source& s) { return s.kind == QLatin1String("lidarBag"); }));
}

bool AppModel::hasGps() const
{
  if (!isRawBag())
    return false;
  const QString dir = QFileInfo(sources[size_t(selectedSource)].src).absolutePath();
  // Looks beside the bag, not inside it, and ignores letter case: GPS_01.BAG and GGA.TXT both
  // count.
  for (const QString& name : QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)) {
    const QString lower = name.toLower();
    if ((lower.startsWith(QLatin1String("gps")) && lower.endsWith(QLatin1String(".bag"))) || lower == "gga.txt")
      return true;
  }
  return false;
}

bool AppModel::varuAvailable()
{
  // Only a real answer is cached. If the engine throws, the answer is true for now and the next
  // call asks again.
  if (!varuAvailableCache) {
    try {
      varuAvailableCache = Talvex::instance().varuAvailable();
    } catch (...) {
      return true;
    }
  }
  return *varuAvailableCache;
}

std::vector<std::pair<QString, QVariant>> AppModel::corvidaOpts() const
{
  return {{"masques", masques},     {"ciel", ciel},           {"preset", preset},
          {"flotteurs", flotteurs}, {"nettoyage", nettoyage}, {"repere_lidar", repereLidar}};
}

std::optional<qint64> AppModel::extractElapsedMs() const
{
  if (!extractStart)
    return std::nullopt;
  // Measured on the wall clock, so a clock change during a run shifts the value.
  return extractStart->msecsTo(QDateTime::currentDateTime());
}

}  // namespace quarlis::app
