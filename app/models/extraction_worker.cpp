/*
 * Turns an options map into written clouds and side files, and reports points, texts or an error
 * in an Extracted. isoExtract reads the map into an ExtractJob, then either exports a dataset or
 * gets a cloud handle that is sampled, projected, saved and closed. The steps share one Talvex
 * instance: settings go in before the extraction, and its notices, colour and SLAM facts are read
 * after it. Errors travel as "i18n:" keys or as finished text. A cloud or side file that cannot be
 * written fails the run, while GNSS post-processing and station photos do not.
 */
#include "app/models/extraction_worker.h"

#include "app/core/loc.h"
#include "app/core/ui_common.h"
#include "app/ffi/talvex.h"
#include "app/gnss/ppk.h"
#include "app/models/app_model.h"
#include "app/tours/photos360.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <variant>

namespace quarlis::app {

using l10n::tr;
using l10n::trf;

// Gives the shortest text that reads back as the same double, whatever the locale. Whole numbers
// get a decimal part so that they still look like reals: 48 gives "48.0", 0.1 gives "0.1", and
// 1e30 keeps its exponent form "1e+30".
QString shortestReal(double v)
{
  if (std::isnan(v))
    return QStringLiteral("NaN");
  if (std::isinf(v))
    return v > 0 ? QStringLiteral("Infinity") : QStringLiteral("-Infinity");
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  QString s = QString::fromLatin1(buf, int(r.ptr - buf));
  if (!s.contains('.') && !s.contains('e'))
    s += QStringLiteral(".0");
  return s;
}

QString unitLabel(double unit)
{
  if (std::abs(unit - 1.0) <= 1e-6)
    return QStringLiteral("m");
  // The US survey foot is 1200/3937 m; the international foot 0.3048 m.
  const double us = std::abs(unit - 1200.0 / 3937.0), international = std::abs(unit - 0.3048);
  // The two feet differ by about 6e-7 m, less than the tolerance, so the nearer one has to decide:
  // a unit of exactly 0.3048 lies within 1e-6 of the survey foot too, yet must come out as "ft".
  if (us < international && us <= 1e-6)
    return QStringLiteral("US ft");
  // The looser tolerance lets a rounded foot such as 0.305 pass. Anything further off is written
  // as its length in metres, so 0.9 gives "0.9 m".
  if (international <= 1e-3)
    return QStringLiteral("ft");
  return shortestReal(unit) + " m";
}

namespace {

QString fixed(double v, int decimals)
{
  return std::isnan(v) ? QStringLiteral("NaN") : QString::number(v, 'f', decimals);
}

// Side files go through a temporary beside them: a failed write leaves
// nothing under the final name.
bool writeText(const QString& path, const QString& text)
{
  QSaveFile f(path);
  const QByteArray bytes = text.toUtf8();
  // The order matters: commit runs only after a full write, and without it QSaveFile discards the
  // temporary.
  return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size() && f.commit();
}

bool writeSample(const QString& path, const std::vector<double>& sample)
{
  QSaveFile f(path);
  if (!f.open(QIODevice::WriteOnly))
    return false;
  // Raw doubles with no header, eight bytes each. The shifts put the low byte first whatever the
  // machine, so 1.0 is stored as 00 00 00 00 00 00 F0 3F.
  QByteArray bytes(qsizetype(sample.size() * 8), 0);
  for (size_t i = 0; i < sample.size(); ++i) {
    uint64_t bits;
    std::memcpy(&bits, &sample[i], 8);
    for (int b = 0; b < 8; ++b)
      bytes[qsizetype(i * 8 + size_t(b))] = char((bits >> (8 * b)) & 0xff);
  }
  return f.write(bytes) == bytes.size() && f.commit();
}

// The job's failure when a file of its outputs could not be written.
QString notWritten(const QString& path) { return notWrittenText(QDir::toNativeSeparators(path)); }

QString scanFolderOf(const QString& src)
{
  // The source may be the scan folder itself or a file in it; both lead to the same folder.
  const QFileInfo fi(src);
  return fi.isDir() ? fi.absoluteFilePath() : fi.absolutePath();
}

}  // namespace

QString slamFailure(const QString& notice)
{
  // Whole codes are compared, not substrings. When both are present, the missing sweeps win over
  // the unreadable bag.
  const QStringList codes = notice.split(';');
  if (codes.contains(QStringLiteral("bag_no_sweep")))
    return QStringLiteral("i18n:err_slam_no_sweep");
  if (codes.contains(QStringLiteral("bag_unreadable")))
    return QStringLiteral("i18n:err_slam_bag_unreadable");
  return QStringLiteral("i18n:err_slam_failed");
}

namespace {

// The job's options, read once with their defaults.
struct ExtractJob {
  explicit ExtractJob(const QVariantMap& options) : o(options) {}
  // A reference, so the caller's map must outlive the job; options without a field of their own
  // are read through it later.
  const QVariantMap& o;
  QString src, outDir, base, scanFolder;
  bool bag = false, colorize = false, autoLevel = true, fillGround = false, restitch = false, useNewEngine = true;
  bool georef = false, usePPK = false;
  double egoTrailRange = 0, cloudSpacing = 0;
  int slamMode = 0, xyzMode = 1;
  QVariantMap crs;

  QVariant opt(const char* key, const QVariant& fallback) const
  {
    // A null value counts as missing, because the driver writes null for what it does not have.
    // Without the fallback an absent autoLevel would read as false instead of true.
    const QVariant v = o.value(key);
    return v.isValid() && !v.isNull() ? v : fallback;
  }
  bool georefBag() const { return georef && bag; }
};

ExtractJob readJob(const QVariantMap& o)
{
  ExtractJob j(o);
  j.src = o.value("src").toString();
  j.bag = o.value("kind").toString() == QLatin1String("lidarBag");
  j.colorize = j.opt("colorize", false).toBool();
  j.egoTrailRange = j.opt("egoTrailRange", 0.0).toDouble();
  j.cloudSpacing = j.opt("cloudSpacing", 0.0).toDouble();
  j.autoLevel = j.opt("autoLevel", true).toBool();
  j.fillGround = j.opt("fillGround", false).toBool();
  j.restitch = j.opt("restitchDrift", false).toBool();
  j.useNewEngine = j.opt("useNewEngine", true).toBool();
  j.slamMode = j.opt("slamMode", 0).toInt();
  j.georef = j.opt("georef", false).toBool();
  j.usePPK = j.opt("usePPK", false).toBool();
  j.outDir = o.value("outDir").toString();
  j.base = o.value("base").toString();
  j.xyzMode = j.opt("xyzMode", 1).toInt();
  j.scanFolder = scanFolderOf(j.src);
  j.crs = o.value("crs").toMap();
  return j;
}

// What the cloud keeps: the range about the operator, the spacing, the
// levelling and the filled ground.
void setCloudOptions(Talvex& t, const ExtractJob& j)
{
  // All four are set on every run, defaults included, so that nothing set on the shared instance
  // for an earlier run lingers.
  t.setMinRange(j.egoTrailRange);
  t.setVoxelSize(j.cloudSpacing);
  t.setAutoLevel(j.autoLevel);
  t.setFillGround(j.fillGround);
}

// No cloud handle is opened here, so there is none to close. The result reuses two fields: points
// holds the number of posed images and geo the sentence about them, which the driver shows as the
// dataset's done text.
Extracted exportColmapDataset(Talvex& t, const ExtractJob& j)
{
  Extracted r;
  t.setLio();
  t.setLoopClosure();
  setCloudOptions(t, j);
  t.setRestitch(j.restitch);
  t.setUseVaru(j.useNewEngine);
  t.setSlamMode(j.slamMode);
  t.setExport360(j.opt("colmapUse360", false).toBool());
  const QString dir = j.outDir + '/' + j.base + "_colmap";
  if (!QDir().mkpath(dir)) {
    r.error = notWritten(dir);
    return r;
  }
  // Zero asks for no perspective view, and the sentence below then names the fisheye mode.
  const double fov = j.opt("colmapPinhole", true).toBool() ? 100.0 : 0.0;
  const bool hq = j.opt("colmapHQ", false).toBool();
  const int n = t.exportColmap(j.src, dir, hq ? 8000 : 400, hq ? 2048 : 1600, fov);
  // Only negative counts are failures, two of them with a message of their own; zero posed images
  // still ends as a finished run.
  if (n < 0) {
    r.error = n == -2 ? "i18n:err_no_calib" : n == -3 ? "i18n:err_no_imagebag" : "i18n:err_colmap_failed";
    return r;
  }
  r.points = n;
  r.geo = trf("am_images_posed", n, fov > 0 ? tr("am_persp_mode") : tr("am_fisheye_mode"));
  return r;
}

// GNSS post-processing before the engine reads the fixes; a failure never
// fails the extraction (the real-time fixes stay).
std::optional<PpkResult> postProcessGnss(const ExtractJob& j)
{
  // Removed on each bag run that writes clouds, even with post-processing off, so that fixes left
  // by an earlier run are not taken for this one's.
  if (j.bag) {
    QFile::remove(j.scanFolder + "/EXPORT_quarlis/ppk_fixes.csv");
    QFile::remove(j.scanFolder + "/EXPORT_quarlis/ppk_stats.txt");
  }
  // No value means post-processing was not asked for. One that was tried and failed returns a
  // result with ok false, which notePpk reports.
  if (!(j.georefBag() && j.usePPK))
    return std::nullopt;
  const QVariant b = j.o.value("ppkBase"), llh = j.o.value("ppkBaseLlh");
  return runPpk(j.src, b.isNull() ? std::nullopt : std::optional<QString>(b.toString()),
                llh.isNull() ? std::nullopt : std::optional<QString>(llh.toString()));
}

void configureEngine(Talvex& t, const ExtractJob& j)
{
  // Called before extractBag or decodeAmap, as the settings have to be in place when the engine
  // starts.
  if (j.bag) {
    t.setLio();
    t.setLoopClosure();
  }
  t.setColorCameras(j.opt("colorCameras", QString()).toString());
  // Only "360" selects 2; any other value, a missing one included, gives 1.
  t.setColorSource(j.o.value("colorSource").toString() == QLatin1String("360") ? 2 : 1);
  t.setColorStep(j.opt("colorStep", 0.0).toDouble());
  setCloudOptions(t, j);
  t.setUseVaru(j.useNewEngine);
  t.setSlamMode(j.slamMode);
}

// Up to 40 000 of the cloud's points as latitude, longitude and height, for
// the map viewer.
std::optional<std::vector<double>> mapSample(Talvex& t, int64_t handle)
{
  const auto g = t.geoInfo();
  if (!g)
    return std::nullopt;
  const CloudData d = t.fillCloud(handle, 40000);
  // Metres per degree at the origin, from the WGS84 ellipsoid's two radii of curvature. At the
  // equator s is 1, which gives about 110574 m per degree of latitude and 111319 m per degree of
  // longitude; the latter shrinks with the cosine of the latitude.
  const double phi = g->lat0 * M_PI / 180;
  const double s = 1 - 0.0066943799901413165 * std::sin(phi) * std::sin(phi);
  const double mLat = 6335439.3272928195 / (s * std::sqrt(s)) * M_PI / 180;
  const double mLon = 6378137 / std::sqrt(s) * M_PI / 180 * std::cos(phi);
  std::vector<double> out;
  out.reserve(size_t(d.count) * 3);
  for (int64_t i = 0; i < d.count; ++i) {
    // The cloud is in local metres, x east, y north and z up, so latitude takes the second
    // coordinate and longitude the first. The conversion is linear, which holds only near the
    // origin.
    out.push_back(g->lat0 + double(d.positions[size_t(3 * i + 1)]) / mLat);
    out.push_back(g->lon0 + double(d.positions[size_t(3 * i)]) / mLon);
    out.push_back(g->alt0 + double(d.positions[size_t(3 * i + 2)]));
  }
  return out;
}

std::optional<CrsInfo> projectToCrs(Talvex& t, int64_t handle, const QVariantMap& crs)
{
  const int done = t.projectCrs(handle, crs.value("method").toInt(), crs.value("a").toDouble(),
                                crs.value("invf").toDouble(), crs.value("p1").toDouble(), crs.value("p2").toDouble(),
                                crs.value("p3").toDouble(), crs.value("p4").toDouble(), crs.value("fe").toDouble(),
                                crs.value("fn").toDouble(), crs.value("unit").toDouble());
  // Any other answer leaves the run without a projection: LAS files then get code 0 and the notes
  // describe the local frame.
  if (done == 1)
    return t.crsInfo();
  return std::nullopt;
}

// The clouds written: their file names and the distinct stems the side files
// follow.
struct SavedClouds {
  // Formats can share a stem: walk.ply and walk.las give two names but one stem, hence one set of
  // side files.
  QStringList names, stems;
};

// A cloud not written fails the run: no "done" for a file that is not there.
std::variant<SavedClouds, QString> saveClouds(Talvex& t, int64_t handle, const ExtractJob& j, bool projected)
{
  const QString cloudsDir = QFileInfo(j.outDir).absolutePath() + "/Point clouds";
  SavedClouds saved;
  for (const QVariant& entry : j.o.value("formats").toList()) {
    const QVariantMap fmt = entry.toMap();
    const QString ext = fmt.value("ext").toString();
    const int code = fmt.value("code").toInt();
    QString name = j.base + '.' + ext;
    // The name must be free in both folders, since earlier clouds may already have been filed in
    // the second. The search is per extension: if walk.ply exists but walk.las does not, the run
    // writes walk_1.ply and walk.las, and so has two stems.
    for (int k = 1; QFileInfo::exists(j.outDir + '/' + name) || QFileInfo::exists(cloudsDir + '/' + name); ++k)
      name = j.base + '_' + QString::number(k) + '.' + ext;
    const QString path = j.outDir + '/' + name;
    int64_t written = -1;
    if (code == 4) {
      // The system's code is written only if the projection succeeded, so that the file does not
      // claim a system its coordinates are not in.
      written = t.saveLas(handle, path, projected ? j.crs.value("code").toInt() : 0);
    } else if (code == 2 && j.bag && qEnvironmentVariable("DODUZ_E57_STANDARD") != QLatin1String("1")) {
      // The writer that also takes the scan folder goes first. If it fails, the plain cloud is
      // saved under the same path, and the run fails only if that fails too.
      written = t.exportE57(j.scanFolder, handle, path);
      if (written < 0)
        written = t.saveCloud(handle, path, 2, j.xyzMode);
    } else {
      written = t.saveCloud(handle, path, code, j.xyzMode);
    }
    // Stops at the first failure; clouds written before it stay on disk, and the caller closes the
    // handle.
    if (written < 0)
      return notWritten(path);
    saved.names << name;
    const QString stem = name.left(name.size() - ext.size() - 1);
    if (!saved.stems.contains(stem))
      saved.stems << stem;
  }
  // With no format chosen the side files still need a name to go by.
  if (saved.stems.isEmpty())
    saved.stems << j.base;
  return saved;
}

// The extraction never fails on its station photos.
void stitchStationPhotos(Talvex& t, const ExtractJob& j)
{
  int stitched = 0;
  // Catches whatever the stitching throws, so the clouds already saved still lead to a finished
  // run.
  try {
    stitched = Photos360::stitchLocal(j.scanFolder, t, j.o.value("mediaSdk").toString());
  } catch (...) {
  }
  if (stitched > 0)
    std::fprintf(stderr, "[extraction] %d photo(s) 360 de station → ExportPhoto360-Jpg/\n", stitched);
}

// The side files: the first one that cannot be written fails the run too.
struct SideFiles {
  std::optional<QString> failure;
  void written(bool ok, const QString& path)
  {
    // Keeps the first failure only. Later files are still attempted, and isoExtract looks at the
    // outcome once the cloud is closed.
    if (!ok && !failure)
      failure = notWritten(path);
  }
  void text(const QString& path, const QString& text) { written(writeText(path, text), path); }
};

// Each stem's trajectory and stations, and the virtual tour when asked for;
// answers the first trajectory's text.
QString writeTrajectories(Talvex& t, const ExtractJob& j, const QStringList& stems, SideFiles& side,
                          std::optional<QString>& tourFolder)
{
  QString trajectoryText;
  for (const QString& stem : stems) {
    const QString traj = j.outDir + '/' + stem + ".trajectory.txt";
    const int poses = t.saveTrajectory(traj);
    side.written(poses >= 0, traj);
    // A negative count is a failed write, noted above, while zero means there was nothing to save.
    // Either way no empty file is left behind.
    if (poses < 1) {
      QFile::remove(traj);
    } else if (trajectoryText.isEmpty()) {
      QFile f(traj);
      if (f.open(QIODevice::ReadOnly))
        trajectoryText = QString::fromUtf8(f.readAll());
    }
    const QString stations = j.outDir + '/' + stem + ".stations.txt";
    const int rows = t.saveStations(stations);
    side.written(rows >= 0, stations);
    if (rows < 1)
      QFile::remove(stations);
    // A tour needs at least one station row and a positive answer from the engine; otherwise
    // tourFolder stays unset and the driver writes no page.
    if (j.opt("panoMesurable", false).toBool() && rows >= 1 &&
        t.buildTour(j.outDir + '/' + stem + ".ply", j.scanFolder, j.scanFolder) > 0)
      tourFolder = j.scanFolder + "/Visite virtuelle";
  }
  return trajectoryText;
}

// The trajectory's positions beside each PLY cloud.
void writePaths(const QString& trajectoryText, const ExtractJob& j, const QStringList& saved, SideFiles& side)
{
  static const QRegularExpression blanks(QStringLiteral("\\s+"));
  QStringList positions;
  for (const QString& raw : trajectoryText.split('\n')) {
    const QString line = raw.trimmed();
    if (line.isEmpty() || line.startsWith('#'))
      continue;
    const QStringList f = line.split(blanks, Qt::SkipEmptyParts);
    // The first field is skipped and the next three kept: "12.5 1 2 3 0 0 0 1" gives "1 2 3".
    // Shorter lines are dropped.
    if (f.size() >= 4)
      positions << f[1] + ' ' + f[2] + ' ' + f[3];
  }
  // A single position makes no path, so no file is written for it.
  if (positions.size() >= 2)
    for (const QString& name : saved)
      if (name.toLower().endsWith(QLatin1String(".ply")))
        side.text(j.outDir + '/' + name.left(name.size() - 4) + ".path.txt", positions.join('\n'));
}

// The georeferencing note of each stem (local ENU frame or projected CRS);
// answers the summary line.
std::optional<QString> writeGeorefNotes(Talvex& t, const ExtractJob& j, const std::optional<CrsInfo>& projection,
                                        const QStringList& stems, SideFiles& side)
{
  const auto g = t.geoInfo();
  if (!g)
    return std::nullopt;
  if (!projection) {
    // The note keeps the origin in full precision, so that coordinates can be converted back,
    // while the summary line below rounds it for reading.
    const QString note = trf("sidecar_enu", shortestReal(g->lat0), shortestReal(g->lon0), shortestReal(g->alt0),
                             fixed(g->residual, 3), g->nFixes);
    for (const QString& stem : stems)
      side.text(j.outDir + '/' + stem + ".georef.txt", note);
    return trf("msg_geo_enu", fixed(g->lat0, 7), fixed(g->lon0, 7), fixed(g->residual, 2));
  }
  // Projected clouds get a .crs.txt note with the system's offsets in place of the .georef.txt
  // one.
  const QString unit = unitLabel(projection->unit);
  const int code = j.crs.value("code").toInt();
  const QString note = trf("sidecar_crs", QVariantList{code, j.crs.value("name").toString(), unit,
                                                       shortestReal(projection->e0), shortestReal(projection->n0),
                                                       shortestReal(g->lat0), shortestReal(g->lon0),
                                                       shortestReal(g->alt0), fixed(g->residual, 3), g->nFixes});
  for (const QString& stem : stems)
    side.text(j.outDir + '/' + stem + ".crs.txt", note);
  return trf("msg_geo_crs", code, fixed(projection->e0, 0), fixed(projection->n0, 0), unit, fixed(g->residual, 2));
}

void notePpk(Talvex& t, const PpkResult& ppk, std::optional<QString>& geo)
{
  const QStringList notices = t.notice().split(';');
  if (ppk.ok) {
    // If the engine says it ignored the post-processed fixes, the text must not claim they were
    // applied, so geo stays as it is.
    if (!notices.contains(QStringLiteral("ppk_float_ignored"))) {
      if (!geo)
        geo = trf("msg_ppk_applied", ppk.message);
      else
        *geo += QStringLiteral(" · PPK ✓");
    }
  } else {
    // A key without a translation falls back to the generic text. The failure is added after the
    // georeferencing line, which remains valid with the real-time fixes.
    const QString key = ppkErrorTextKey(ppk.errorKey);
    const QString text = tr(Loc::hasKey(key) ? key : QStringLiteral("ppk_err_generic"));
    geo = geo ? *geo + " · " + text : text;
  }
}

QStringList colourLines(Talvex& t, const ExtractJob& j)
{
  // The engine's own figures come first, then the stations' line, and only when both are absent is
  // colouring called impossible.
  if (auto c = t.colorInfo()) {
    // Below one percent the run counts as uncoloured: 0.4 takes the zero message. NaN fails every
    // comparison and needs its own test to reach the first message. Point counts are given in
    // whole thousands, 1234567 as 1234.
    if (c->percent >= 1 || std::isnan(c->percent))
      return {trf("msg_color_ok", fixed(c->percent, 0), qint64(c->colored / 1000), qint64(c->total / 1000),
                  qint64(c->framesUsed))};
    return {trf("msg_color_zero", qint64(c->framesUsed))};
  }
  if (auto stations = AppModel::stationColourLine(j.scanFolder))
    return {*stations};  // the stations coloured themselves
  return {tr("msg_color_impossible")};
}

QStringList slamLines(Talvex& t)
{
  QStringList slam;
  if (auto s = t.slamInfo(); s && !s->usedVaru) {
    if (s->fallback)
      slam << tr("msg_engine_fallback");
    // A matched fraction of 0.18 is reported as 18 percent, and the advice that follows depends on
    // whether the engine had already fallen back.
    if (s->matchedFrac < 0.25)
      slam << trf("msg_engine_poor_scene", fixed(s->matchedFrac * 100, 0)) +
                  tr(s->fallback ? "msg_engine_retry_varu" : "msg_engine_enable_varu");
  }
  const int choice = t.slamChoice();
  // The range check also guards the table index; any other choice adds no line. The line goes in
  // front of the remarks above.
  if (choice >= 1 && choice <= 3) {
    static const char* keys[] = {"slam_loops", "slam_continuous", "slam_legacy"};
    slam.prepend(trf("msg_slam_used", tr(keys[choice - 1])));
  }
  return slam;
}

// What the bag's run says of its colouring, the scanner's clock and the SLAM.
std::optional<QString> runInfo(Talvex& t, const ExtractJob& j)
{
  QStringList lines;
  if (j.colorize)
    lines << colourLines(t, j);
  const double days = t.clockOffsetDays();
  // Only offsets of a whole day or more are mentioned, without their sign: -3.2 days reads as 3.
  if (std::abs(days) >= 1)
    lines << trf("msg_clock_offset", fixed(std::abs(days), 0));
  lines << slamLines(t);
  // No value rather than an empty text, so that the driver adds no blank colour line.
  if (lines.isEmpty())
    return std::nullopt;
  return lines.join('\n');
}

}  // namespace

Extracted isoExtract(const QVariantMap& o)
{
  // Declared first and kept until the function returns, because nearly every step below builds
  // translated text.
  std::optional<Loc::ThreadLanguage> language;
  if (o.contains("lang") && !o.value("lang").toString().isEmpty())
    language.emplace(o.value("lang").toString());
  Talvex& t = Talvex::instance();
  const ExtractJob j = readJob(o);
  // A dataset run leaves here, before the GNSS post-processing and the cloud files.
  if (j.opt("colmap", false).toBool() && j.bag)
    return exportColmapDataset(t, j);

  Extracted r;
  const std::optional<PpkResult> ppk = postProcessGnss(j);
  configureEngine(t, j);
  const int64_t handle = j.bag ? t.extractBag(j.src, j.colorize, j.georef) : t.decodeAmap(j.src);
  // Valid handles start at 1. Nothing was opened on failure, so there is nothing to close.
  if (handle < 1) {
    r.error = j.bag ? slamFailure(t.notice()) : "i18n:err_decode_failed";
    return r;
  }
  QDir().mkpath(j.outDir);
  // Taken before the projection, because mapSample reads the positions as metres from the local
  // origin.
  const std::optional<std::vector<double>> sample = j.georefBag() ? mapSample(t, handle) : std::nullopt;
  const std::optional<CrsInfo> projection =
      j.georefBag() && !j.crs.isEmpty() ? projectToCrs(t, handle, j.crs) : std::nullopt;

  auto clouds = saveClouds(t, handle, j, projection.has_value());
  if (auto* failure = std::get_if<QString>(&clouds)) {
    // Each return after the extraction has to close the handle, so an early return added further
    // down needs the same call.
    t.closeCloud(handle);
    r.error = *failure;
    return r;
  }
  const SavedClouds& saved = std::get<SavedClouds>(clouds);
  if (j.bag)
    stitchStationPhotos(t, j);
  SideFiles side;
  std::optional<QString> tourFolder;
  const QString trajectoryText = j.bag ? writeTrajectories(t, j, saved.stems, side, tourFolder) : QString();
  if (!trajectoryText.isEmpty())
    writePaths(trajectoryText, j, saved.names, side);
  if (sample)
    for (const QString& stem : saved.stems) {
      const QString path = j.outDir + '/' + stem + ".mapsample.bin";
      side.written(writeSample(path, *sample), path);
    }
  std::optional<QString> geo = j.georefBag() ? writeGeorefNotes(t, j, projection, saved.stems, side) : std::nullopt;

  // The count has to be read while the handle is still open.
  r.points = t.cloudCount(handle);
  t.closeCloud(handle);
  if (side.failure) {
    r.error = side.failure;
    return r;
  }
  // Comes after the georeferencing notes, since it adds to their summary line or stands in for a
  // missing one.
  if (ppk)
    notePpk(t, *ppk, geo);
  if (j.bag)
    r.info = runInfo(t, j);
  r.geo = geo;
  r.mapSample = sample;
  r.tourFolder = tourFolder;
  return r;
}

}  // namespace quarlis::app
