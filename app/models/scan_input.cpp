// Taking in a dropped or reopened path: what it is, its scan sources, clouds
// and documents, the scanner model and the GNSS data for georeferencing.
#include "app/core/loc.h"
#include "app/core/prefs.h"
#include "app/core/project_layout.h"
#include "app/core/ui_common.h"
#include "app/ffi/talvex.h"
#include "app/models/app_model.h"
#include "platform/reveal.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>

namespace quarlis::app {


namespace {

// Works out what a dropped or reopened path holds and fills the model from it. accept() resets the
// input state, then takes one of three routes: a single cloud file, a single .amap file, or a
// folder to be searched. A folder's sources come from the folder itself or from the scans its
// multiscan manifest lists, so the manifest is read before the search. When a lidar bag ends up
// selected, the files beside it supply the GNSS position, the coordinate system and the PPK
// defaults. Later edits to the cloud list reuse the same search and sorting.
const QStringList kCloudExts{"xyz", "ply", "e57", "asc", "pts", "las", "laz"};
const QStringList kDocExts{"pdf", "dxf", "dae", "svg"};

// The dot is part of the match, so "site.LAS" passes and "atlas" does not.
bool endsWithCloudExt(const QString& name)
{
  const QString lower = name.toLower();
  for (const QString& ext : kCloudExts)
    if (lower.endsWith('.' + ext))
      return true;
  return false;
}

// Lower ranks are listed first: filtered maps, then raw maps, then everything else, which here
// means lidar bags.
int kindRank(const QString& kind)
{
  if (kind == QLatin1String("filteredAmap"))
    return 0;
  return kind == QLatin1String("rawAmap") ? 1 : 2;
}

// No value means the folder is not a multiscan project; an empty list means it is one that names
// no scans. A missing or unparsable project.json falls under the first case.
std::optional<QStringList> multiScanManifest(const QString& dir)
{
  QFile f(dir + "/project.json");
  if (!f.open(QIODevice::ReadOnly))
    return std::nullopt;
  const QJsonDocument doc = QJsonDocument::fromJson(f.readAll());
  if (!doc.isObject() || doc.object().value("kind").toString() != QLatin1String("multiscan"))
    return std::nullopt;
  QStringList scans;
  // Entries other than texts are not scan folders.
  for (const QJsonValue& v : doc.object().value("scans").toArray())
    if (v.isString())
      scans << v.toString();
  return scans;
}

// Files without a valid date go last. Validity is compared before the dates themselves, so dated
// and undated files are never ordered by date against each other.
void sortNewestFirst(std::vector<CloudFile>& files)
{
  std::stable_sort(files.begin(), files.end(), [](const CloudFile& a, const CloudFile& b) {
    if (a.date.isValid() != b.date.isValid())
      return a.date.isValid();
    return a.date > b.date;
  });
}

// Gives latitude and longitude in signed decimal degrees from the first GGA sentence with a
// non-zero fix quality. Sentences with quality 0, meaning no fix, do not match, so the search
// moves on to a later one.
std::optional<std::pair<double, double>> ggaIn(const QByteArray& raw)
{
  QByteArray text;
  text.reserve(raw.size());
  // Raw logs can mix binary records with text. Only tab to '~' is kept, and the cast matters
  // because a plain char may be signed, which would make high bytes negative.
  for (char c : raw)
    if (uchar(c) >= 9 && uchar(c) <= 126)
      text.append(c);
  static const QRegularExpression gga(R"(\$G[A-Z]GGA,[^,]*,(\d+\.\d+),([NS]),(\d+\.\d+),([EW]),([1-9]))");
  const auto m = gga.match(QString::fromLatin1(text));
  if (!m.hasMatch())
    return std::nullopt;
  // NMEA packs degrees and minutes into one number: 4807.038 splits into 48 degrees and 7.038
  // minutes, giving 48.1173. Longitudes with three degree digits work the same way.
  auto degrees = [](double v) {
    const double d = std::floor(v / 100);
    return d + (v - 100 * d) / 60;
  };
  double lat = degrees(m.captured(1).toDouble());
  double lon = degrees(m.captured(3).toDouble());
  if (m.captured(2) == "S")
    lat = -lat;
  if (m.captured(4) == "W")
    lon = -lon;
  return std::make_pair(lat, lon);
}

}  // namespace

// Builds the WGS 84 UTM definition for a position in degrees. Longitude 2.35 gives floor(182.35 /
// 6) + 1 = zone 31, so latitude 48.85 yields code 32631 and a southern latitude 32731. The equator
// counts as north.
CrsEntry utmEntry(double lat, double lon)
{
  // Longitude 180 is zone 60's east edge, not a zone 61.
  const int zone = std::clamp(int(std::floor((lon + 180) / 6)) + 1, 1, 60);
  const bool north = lat >= 0;
  CrsEntry e;
  e.code = (north ? 32600 : 32700) + zone;
  e.name = QStringLiteral("WGS 84 / UTM zone %1%2").arg(zone).arg(north ? "N" : "S");
  e.method = 0;
  e.unit = 1;
  e.a = 6378137;
  e.invf = 298.257223563;
  // Central meridian of the zone: 6 * 31 - 183 = 3 degrees east.
  e.p1 = 6.0 * zone - 183;
  e.p2 = 0;
  e.p3 = 0.9996;
  e.p4 = 0;
  e.fe = 500000;
  // The southern offset keeps northings positive below the equator.
  e.fn = north ? 0 : 10000000;
  return e;
}

// The path is stored before detection because detectGeo looks up the saved PPK base by it. The two
// single-file routes return early, so whatever they need reset has to be reset above them.
void AppModel::accept(const QString& path)
{
  folder = path;
  hasFixedStations = false;
  tourFresh = false;
  colorSource = QStringLiteral("scanner");
  colmapDir.reset();
  gsplatSourcePicked = false;
  multiRoot.reset();
  multiScans.clear();
  pushRecent(path);
  sources.clear();
  clouds.clear();
  selectedSource = 0;
  progress = 0;

  const QFileInfo info(path);
  const bool isDir = info.isDir();
  // A single file is judged by the calibration data in the folder that holds it.
  readDeviceModel(isDir ? path : info.absolutePath());
  if (colorizeBlocked())
    colorize = false;
  if (isDir) {
    // This precedes the search so that the paths collected are those of the layout it leaves. A
    // failure here does not stop the project from opening.
    try {
      ProjectLayout::tidyProject(path);
    } catch (...) {
    }
  }
  const QString name = lastComponent(path);
  if (!isDir && endsWithCloudExt(name)) {
    clouds = {CloudFile::of(path)};
    inputName = name;
    status = l10n::trf("st_cloud_ready", name);
    stage = Stage::loaded;
    notify();
    return;
  }
  if (!isDir && name.toLower().endsWith(QLatin1String(".amap"))) {
    inputName = name;
    sources = {Source{QStringLiteral("filteredAmap"), path}};
    stage = Stage::loaded;
    status = l10n::tr("st_amap_ready");
    notify();
    return;
  }
  inputName = name;
  // Scan folders that no longer exist are dropped. If none remain, multiScans stays empty and the
  // project folder itself is searched.
  if (auto scans = multiScanManifest(path)) {
    multiRoot = path;
    for (const QString& s : *scans)
      if (QFileInfo(s).isDir())
        multiScans << s;
  }
  detectSourcesAndClouds(path);
  if (!sources.empty()) {
    selectedSource = 0;
    // The first lidar bag is preselected although bags sort last: with a filtered map, a raw map
    // and a bag, index 2 is chosen. Without a bag the selection stays at 0, the best ranked map.
    for (size_t i = 0; i < sources.size(); ++i)
      if (sources[i].kind == QLatin1String("lidarBag")) {
        selectedSource = int(i);
        break;
      }
    stage = Stage::loaded;
    status = isRawBag() ? l10n::tr("st_rawbag") : l10n::tr("st_amap_ready");
    // Must follow the choice of source, since detectGeo works on the selected one.
    detectGeo();
  } else {
    // The engine is asked about fixed stations only when the folder has no sources, and an
    // exception counts as none. Clouds take precedence in the status, but the flag stays set
    // beside them.
    try {
      hasFixedStations = Talvex::instance().fixedStationsDetect(path);
    } catch (...) {
      hasFixedStations = false;
    }
    if (!clouds.empty()) {
      stage = Stage::loaded;
      status = l10n::trf("st_n_clouds", int(clouds.size()));
    } else if (hasFixedStations) {
      stage = Stage::loaded;
      status = l10n::tr("aa_status");
    } else {
      stage = Stage::error;
      status = l10n::tr("st_none");
    }
  }
  notify();
}

// Sources are gathered from each listed scan of a multiscan project, while clouds and documents
// are searched from the given path in both cases.
void AppModel::detectSourcesAndClouds(const QString& path)
{
  const QStringList dirs = multiRoot && !multiScans.isEmpty() ? multiScans : QStringList{path};
  std::vector<Source> found;
  for (const QString& dir : dirs) {
    const QFileInfoList entries = QDir(dir).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                                                          QDir::Name);
    for (const QFileInfo& e : entries)
      if (e.fileName().toLower().endsWith(QLatin1String(".amap")))
        found.push_back({e.fileName().toLower().contains("filter") ? "filteredAmap" : "rawAmap", e.filePath()});
    // A bag already found is not added again, for instance when the manifest names one folder
    // twice.
    for (const QString& bag : findLidarBags(dir))
      if (std::none_of(found.begin(), found.end(), [&](const Source& s) { return s.src == bag; }))
        found.push_back({QStringLiteral("lidarBag"), bag});
  }
  // A stable sort keeps the scan order, and the name order within a scan, among sources of the
  // same kind.
  std::stable_sort(found.begin(), found.end(),
                   [](const Source& a, const Source& b) { return kindRank(a.kind) < kindRank(b.kind); });
  sources = std::move(found);
  detectClouds(path);
}

// Replaces both lists with what a recursive walk finds. The walk stops once clouds and documents
// together reach 300; other files do not count towards that limit.
void AppModel::detectClouds(const QString& path)
{
  std::vector<CloudFile> cloudList, docs;
  QDirIterator it(path, QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
  while (it.hasNext() && cloudList.size() + docs.size() < 300) {
    const QString file = it.next();
    const QFileInfo fi = it.fileInfo();
    // The walk includes hidden files, so dot names are sorted out here, such as the "._scan.las"
    // companions macOS writes on foreign disks.
    if (fi.isSymLink() || fi.fileName().startsWith('.'))
      continue;
    // The dot is sought in the full path. For "v1.2/readme" the extension becomes "2/readme",
    // which matches neither list, so such files are passed over.
    const int dot = file.lastIndexOf('.');
    const QString ext = dot < 0 ? QString() : file.mid(dot + 1).toLower();
    if (kCloudExts.contains(ext))
      cloudList.push_back(CloudFile::of(file));
    else if (kDocExts.contains(ext))
      docs.push_back(CloudFile::of(file));
  }
  sortNewestFirst(cloudList);
  sortNewestFirst(docs);
  clouds = std::move(cloudList);
  documents = std::move(docs);
}

// Looks in the folder and its direct "scan" subfolder, no deeper. A bag qualifies by "lidar" in
// its name or by the layout test of isShareS20Bag.
QStringList AppModel::findLidarBags(const QString& folder)
{
  QStringList bags;
  auto scan = [&](const QString& dir) {
    const QFileInfoList entries = QDir(dir).entryInfoList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
    for (const QFileInfo& e : entries) {
      if (e.isSymLink() || !e.isFile())
        continue;
      const QString lower = e.fileName().toLower();
      if (lower.endsWith(QLatin1String(".bag")) && (lower.contains("lidar") || isShareS20Bag(e.filePath())))
        bags << e.filePath();
    }
  };
  scan(folder);
  if (QFileInfo(folder + "/scan").isDir())
    scan(folder + "/scan");
  return bags;
}

// Decides from the name and the neighbouring files without opening the bag: "all_1.bag" counts
// only beside project_info.json or info/calibration.yaml.
bool AppModel::isShareS20Bag(const QString& path)
{
  const QString lower = lastComponent(path).toLower();
  if (!lower.startsWith(QLatin1String("all_")) || !lower.endsWith(QLatin1String(".bag")))
    return false;
  const QString dir = QFileInfo(path).absolutePath();
  return QFileInfo::exists(dir + "/project_info.json") || QFileInfo::exists(dir + "/info/calibration.yaml");
}

bool AppModel::isScanFolder(const QString& folder)
{
  const QFileInfoList entries = QDir(folder).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
  for (const QFileInfo& e : entries) {
    const QString lower = e.fileName().toLower();
    if (lower.endsWith(QLatin1String(".amap")) || (lower.endsWith(QLatin1String(".bag")) && lower.contains("lidar")))
      return true;
  }
  // The names above settle the common cases; this call adds bags in the "scan" subfolder and those
  // recognised by their layout.
  return !findLidarBags(folder).isEmpty();
}

// Clears the former values first, so a folder without calibration data leaves an empty model and
// no cameras.
void AppModel::readDeviceModel(const QString& dir)
{
  deviceModel.clear();
  cameraCount = 0;
  cameraNames.clear();
  if (QFileInfo(dir + "/camera").isDir()) {
    static const QRegularExpression prefix(QStringLiteral("^camera[_-]?"), QRegularExpression::CaseInsensitiveOption);
    for (const QFileInfo& e : QDir(dir + "/camera").entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot)) {
      if (!e.fileName().toLower().startsWith(QLatin1String("camera")))
        continue;
      ++cameraCount;
      QString n = e.fileName();
      // "camera_left" becomes "left" and "Camera-1" becomes "1"; a folder named just "camera"
      // keeps its full name.
      n.remove(prefix);
      cameraNames << (n.isEmpty() ? e.fileName() : n);
    }
    cameraNames.sort();
  }
  // The first file that yields a model wins. One that is missing, unparsable or has neither a
  // model nor a usable serial number passes the turn to the next.
  for (const QString& candidate : {dir + "/calibration/calib.json", dir + "/calib.json"}) {
    QFile f(candidate);
    if (!f.open(QIODevice::ReadOnly))
      continue;
    const QJsonDocument doc = QJsonDocument::fromJson(f.readAll());
    if (!doc.isObject())
      continue;
    const QJsonObject device = doc.object().value("device").toObject();
    QString model = device.value("model").toString();
    // Without a model, the first four characters of the serial number stand in: "jmk50012" gives
    // "jmk5", which is upper-cased below to suit the comparisons in deviceLabel.
    if (model.isEmpty() && device.value("SN").toString().size() >= 4)
      model = device.value("SN").toString().left(4);
    if (!model.isEmpty()) {
      deviceModel = model.toUpper();
      return;
    }
  }
}

// Codes not listed here are returned unchanged, so an unknown device shows its code and an unread
// one an empty text.
QString AppModel::deviceLabel() const
{
  if (deviceModel == "JMK1" || deviceModel == "JMK2")
    return QStringLiteral("Eagle");
  if (deviceModel == "JMK5")
    return QStringLiteral("Hawk");
  if (deviceModel == "JMK6")
    return QStringLiteral("Doduz Max");
  if (deviceModel == "DIZ7")
    return QStringLiteral("Doduz");
  return deviceModel;
}

// The bounds check covers an empty source list, where selectedSource is still 0.
bool AppModel::isRawBag() const
{
  return selectedSource >= 0 && selectedSource < int(sources.size()) &&
         sources[size_t(selectedSource)].kind == QLatin1String("lidarBag");
}

// The scanner names its raw GNSS logs RTK_*.BIN; copies made elsewhere may be lower case.
static bool isRoverFile(const QString& name)
{
  return name.startsWith(QLatin1String("rtk_"), Qt::CaseInsensitive) &&
         name.endsWith(QLatin1String(".bin"), Qt::CaseInsensitive);
}

// gga.txt is tried before the rover logs, and the first file with a usable fix decides.
std::optional<std::pair<double, double>> AppModel::firstGgaPosition(const QString& folder)
{
  QStringList candidates{folder + "/gga.txt"};
  for (const QFileInfo& e : QDir(folder).entryInfoList(QDir::Files | QDir::Hidden))
    if (isRoverFile(e.fileName()))
      candidates << e.filePath();
  for (const QString& c : candidates) {
    QFile f(c);
    if (!f.open(QIODevice::ReadOnly))
      continue;
    // Only the first 200,000 bytes are searched; if they hold no fix, the next candidate is tried.
    if (auto pos = ggaIn(f.read(200000)))
      return pos;
  }
  return std::nullopt;
}

// The flags and the position are cleared before the bag test, so data from a former input does not
// linger when the new source is a map.
void AppModel::detectGeo()
{
  hasBaseRtcm = false;
  hasRtkRover = false;
  autoCrs.reset();
  geoLat.reset();
  geoLon.reset();
  if (!isRawBag())
    return;
  const QString bagDir = QFileInfo(sources[size_t(selectedSource)].src).absolutePath();
  for (const QFileInfo& e : QDir(bagDir).entryInfoList(QDir::Files | QDir::Hidden)) {
    const QString n = e.fileName();
    if (isRoverFile(n))
      hasRtkRover = true;
    if (n == QLatin1String("diff_data.rtcm"))
      hasBaseRtcm = true;
  }
  if (auto pos = firstGgaPosition(bagDir)) {
    geoLat = pos->first;
    geoLon = pos->second;
    autoCrs = utmEntry(pos->first, pos->second);
  }
  usePPK = hasRtkRover;
  ppkBase.reset();
  ppkBaseLlh.reset();
  // Brings back the base saved for this project if its file still exists; the coordinates are read
  // only along with it. setPpkBase writes the same two keys, so both must arrive at the same root
  // text for the choice to be found.
  if (hasRtkRover && folder) {
    const QString root = QFileInfo(*folder).isDir() ? *folder : QFileInfo(*folder).absolutePath();
    const QString base = Prefs::value("ppkBaseFile:" + root).toString();
    if (!base.isEmpty() && QFileInfo::exists(base)) {
      ppkBase = base;
      const QString llh = Prefs::value("ppkBaseLlh:" + root).toString();
      if (!llh.isEmpty())
        ppkBaseLlh = llh;
    }
  }
  // Replaces the coordinate system in use, and empties it when no position was found.
  crs = autoCrs;
  notify();
}

void AppModel::clearInput()
{
  folder.reset();
  hasFixedStations = false;
  sources.clear();
  clouds.clear();
  stage = Stage::idle;
  status = l10n::tr("st_drop");
  notify();
}

// Does nothing for a single-file input, whose list did not come from a folder walk.
void AppModel::rescanClouds()
{
  if (!folder || !QFileInfo(*folder).isDir())
    return;
  detectClouds(*folder);
  notify();
}

// Paths are compared as exact text, and a file already listed returns without a notification.
void AppModel::addCloudFile(const QString& path)
{
  if (std::any_of(clouds.begin(), clouds.end(), [&](const CloudFile& c) { return c.path == path; }))
    return;
  clouds.push_back(CloudFile::of(path));
  sortNewestFirst(clouds);
  notify();
}

void AppModel::deleteFile(const QString& path)
{
  QFile::remove(path);
  std::erase_if(clouds, [&](const CloudFile& c) { return c.path == path; });
  std::erase_if(documents, [&](const CloudFile& c) { return c.path == path; });
  // For a folder the new walk has the last word, so a file that could not be removed can be listed
  // again.
  if (folder && QFileInfo(*folder).isDir())
    detectClouds(*folder);
  notify();
}

void AppModel::revealInExplorer(const QString& path) { platform::revealInFileManager(path); }

// Returns no value on success, after opening the new project, and otherwise the message to show.
std::optional<QString> AppModel::createMultiProject(const QString& name, const QString& parent,
                                                    const QStringList& scans)
{
  static const QRegularExpression unsafe(QStringLiteral(R"([\\/:*?"<>|]+)"));
  QString clean = name.trimmed();
  // Each run of forbidden characters becomes one underscore: "a<>b" gives "a_b".
  clean.replace(unsafe, QStringLiteral("_"));
  // "." and ".." would name the parent folder itself.
  if (clean.isEmpty() || clean.count('.') == clean.size())
    return QStringLiteral("Nom de projet vide.");
  const QString dir = parent + '/' + clean;
  // An existing folder also succeeds here, and its project.json is then overwritten.
  if (!QDir().mkpath(dir))
    return l10n::trf("am_create_failed", "mkdir " + dir);
  QJsonObject o{{"kind", "multiscan"},
                {"created", QDateTime::currentDateTime().toString(Qt::ISODateWithMs)},
                {"scans", QJsonArray::fromStringList(scans)}};
  QFile f(dir + "/project.json");
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(indentedJson(o, 2)) < 0) {
    return l10n::trf("am_create_failed", f.errorString());
  }
  // Closing flushes the manifest to disk before accept() reads it back.
  f.close();
  accept(dir);
  return std::nullopt;
}

}  // namespace quarlis::app
