#pragma once
// The single state model of the user interface. It belongs to the root view,
// which hands it to every screen; screens refresh on changed(). Its fields
// are read by the screens and written by the model's own operations and the
// option panels (each sets one field and calls notify()).
#include "app/core/crs_entry.h"
#include "app/ffi/talvex.h"

#include <QDateTime>
#include <QFuture>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <optional>
#include <vector>

class QTimer;

namespace quarlis::app {

class CloudJob;

enum class Stage { idle, decoding, exporting, loaded, done, error };
enum class ExportKind { cloud, las, splat, colmap, gsplat };
QString stageName(Stage s);            // "Stage.idle"
QString exportKindName(ExportKind k);  // "ExportKind.cloud"

struct Source {
  QString kind;  // lidarBag, filteredAmap or rawAmap
  QString src;
  QString name() const;
  QString label() const;
};

struct CloudFile {
  QString path;
  qint64 size = 0;
  QDateTime date;  // invalid when unreadable
  QString name() const;
  QString sizeText() const;
  QString dateText() const;
  static CloudFile of(const QString& path);
};

// The last component of a path: the text after its last '/' or '\'.
QString lastComponent(const QString& path);

// 1234567 -> "1 234 567", as every point count is shown.
QString groupedDigits(int64_t n);

class AppModel : public QObject {
  Q_OBJECT
 public:
  explicit AppModel(QObject* parent = nullptr);
  ~AppModel() override;

  // --- fields -----------------------------------------------------------
  std::optional<QString> folder;
  bool hasFixedStations = false;
  bool tourFresh = false;
  QString deviceModel;
  int cameraCount = 0;
  QStringList cameraNames;
  std::optional<QString> inputName;
  std::vector<Source> sources;
  int selectedSource = 0;
  std::vector<CloudFile> clouds;
  std::optional<QDateTime> extractStart;
  bool exportXyz = false;
  bool exportPly = true;
  bool exportE57 = false;
  bool exportSplat = false;
  bool exportLas = false;
  bool usePPK = false;
  QString stageText;
  ExportKind exportKind = ExportKind::cloud;
  bool hasRtkRover = false;
  bool hasBaseRtcm = false;
  std::optional<QString> ppkBase;
  std::optional<QString> ppkBaseLlh;
  std::optional<CrsEntry> autoCrs;
  std::optional<double> geoLat, geoLon;
  QString gsplatSource = QStringLiteral("doduz");
  QString gsplatEngine = QStringLiteral("splat");
  bool gsplatSourcePicked = false;
  bool masques = true;
  bool ciel = true;
  QString preset = QStringLiteral("3dgs");
  QString flotteurs = QStringLiteral("off");
  bool nettoyage = true;
  bool repereLidar = true;
  std::optional<QString> datasetName;
  int xyzMode = 1;
  bool colorize = false;
  QString colorCameras;
  double colorStep = 0.0;
  bool egoTrail = true;
  bool autoLevel = false;
  bool fillGround = false;
  bool restitchDrift = false;
  bool panoMesurable = false;
  QString colorSource = QStringLiteral("scanner");
  bool useNewEngine = true;
  int slamMode = 0;
  std::optional<bool> varuAvailableCache;
  double egoTrailRange = 0.65;
  double cloudSpacing = 0.01;
  bool georef = false;
  std::optional<CrsEntry> crs;
  bool exportColmap = false;
  bool colmapPinhole = true;
  bool colmapUse360 = false;
  bool colmapHQ = false;
  Stage stage = Stage::idle;
  double progress = 0.0;
  QString status;
  // A worker's message as it came ("i18n:" and a key, or a text), and its
  // text when it became the status: shown again in the current language
  // while the status is still that message.
  QString statusSource, statusSourceText;
  // The export tile whose run raised that message, when one did.
  std::optional<ExportKind> statusKind;
  void setWorkerStatus(const QString& message, std::optional<ExportKind> kind = std::nullopt);
  QString shownStatus() const;
  // An error raised by another export tile's run than the one shown.
  bool errorOfAnotherTile() const;
  std::optional<QString> engineError;
  std::optional<QString> outputDir;
  std::optional<QString> colmapDir;
  std::optional<std::vector<double>> mapSample;
  QStringList recents;
  std::vector<CloudFile> documents;
  QTimer* pollTimer = nullptr;
  QSet<QString> newFiles;
  std::optional<QString> multiRoot;
  QStringList multiScans;
  std::optional<QString> batchLabel;

  bool busy() const { return stage == Stage::decoding || stage == Stage::exporting; }
  void notify() { emit changed(); }
  // The PPK base file and its position text, remembered per project root;
  // `llh` unset keeps the current position unless `path` is none.
  void setPpkBase(const std::optional<QString>& path, const std::optional<std::optional<QString>>& llh = {});
  // The downloaded reference-station base of a LiDAR bag, or none (the
  // failure has been shown in the status line).
  QFuture<std::optional<QString>> downloadCorsBase(const Source& source);

  // --- new files and recent inputs ------------------------------------
  bool isNewFile(const QString& path) const { return newFiles.contains(path); }
  void markFileSeen(const QString& path);
  // Adds the folder's .ply files to the new files (a finished cloud job).
  void markNewPlyFiles(const QString& dir);
  // Splat jobs of the pool whose finished result has been taken.
  QSet<const CloudJob*> handledJobs;
  void takeFinishedJobs();

  // --- scan input -------------------------------------------------------
  void accept(const QString& path);
  void clearInput();
  void rescanClouds();
  void addWrittenFile(const QString& path);
  void deleteFile(const QString& path);
  void revealInExplorer(const QString& path);
  void detectGeo();
  bool isRawBag() const;
  QString deviceLabel() const;
  static bool isScanFolder(const QString& folder);
  static QStringList findLidarBags(const QString& folder);
  static bool isShareS20Bag(const QString& path);
  // The first GGA fix (latitude, longitude) of a scan folder.
  static std::optional<std::pair<double, double>> firstGgaPosition(const QString& folder);

  // --- projects ---------------------------------------------------------
  // An error text, or none once the project is created and accepted.
  std::optional<QString> createMultiProject(const QString& name, const QString& parent, const QStringList& scans);

  // --- extraction driver ------------------------------------------------
  QFuture<void> extract();
  QFuture<void> extractAll();
  void setExportKind(ExportKind kind);
  void applyGsplat();
  void selectSplat();
  int bagCount() const;
  bool hasGps() const;
  bool varuAvailable();
  bool colorizeBlocked() const { return deviceModel == QLatin1String("JMK5"); }
  // The cloud splat options in the order they are sent: masques, ciel,
  // preset, flotteurs, nettoyage, repere_lidar (a map would sort them).
  std::vector<std::pair<QString, QVariant>> corvidaOpts() const;
  std::optional<qint64> extractElapsedMs() const;
  // The options map of one run of `source` (exposed for the screens' summary and tests).
  QVariantMap extractionOptions(const Source& source, const std::optional<QString>& base,
                                const std::optional<QString>& baseLlh) const;
  // Output names of a run: root, EXPORT_quarlis folder and base name.
  QString outputRoot(const Source& source) const;
  QString baseName(const Source& source) const;

  // --- notices and station summary ---------------------------------------
  // The engine's notice text ("code|arg|arg;code") as localised paragraphs
  // separated by an empty line; unknown codes are dropped.
  static QString traduireAvis(const QString& notice);
  // "\n\nStation mode: …" from the newest *_stations.json of
  // <root>/Point clouds, or empty.
  static QString resumeStations(const QString& root);
  // The colour line of a station-mode extraction from the same report: the
  // share of points coloured at each station and the pictures used; none
  // without a report or a station coloured.
  static std::optional<QString> stationColourLine(const QString& root);
  // The maker's address that ends the Hawk colour notice (preference
  // `contactAddress`).
  static QString contactAddress();

  // --- cloud opening and fixed stations ----------------------------------
  // Opens a cloud file in a worker: the handle (owned by the receiver) and
  // a copy of at most the renderer's budget of points; none on failure.
  QFuture<std::optional<LoadedCloud>> loadCloud(const QString& path);
  static LoadedCloud isoOpen(const QString& path, int64_t cap);
  QFuture<void> importerStationsFixes();
  QFuture<void> extraireStationsFixes(const QString& folder);
  bool stationsFixesDejaExtrait() const;
  // <folder>/Point clouds/LIDAR_<name>_stations_Color.ply
  static QString fixedStationsCloud(const QString& folder);

  // The slot that writes a tour folder's page (index.html): the tour page
  // writer, replaceable by tests; empty, no page is written. The run still
  // succeeds when the page fails: a file it could not write is given back
  // (the failed-save text) for the run's message, any other failure is only
  // printed for developers.
  static std::function<void(const QString& tourFolder)>& tourPageWriter();
  static std::optional<QString> writeTourPage(const QString& tourFolder);

 signals:
  void changed();

 private:
  void runAutomation();
  void loadPreferences();
  void pushRecent(const QString& path);
  void storeNewFiles();
  void readDeviceModel(const QString& dir);
  void detectSourcesAndClouds(const QString& path);
  void detectClouds(const QString& path);
  void startPolling();
  void stopPolling();
  QFuture<void> runExtraction(const Source& source);
  QFuture<void> startExtraction(const Source& source, const std::optional<QString>& base,
                                const std::optional<QString>& baseLlh);
};

}  // namespace quarlis::app
