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

namespace quarlis::app {

using l10n::tr;
using l10n::trf;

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
  if (us < international && us <= 1e-6)
    return QStringLiteral("US ft");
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
  return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size() && f.commit();
}

bool writeSample(const QString& path, const std::vector<double>& sample)
{
  QSaveFile f(path);
  if (!f.open(QIODevice::WriteOnly))
    return false;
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
  const QFileInfo fi(src);
  return fi.isDir() ? fi.absoluteFilePath() : fi.absolutePath();
}

}  // namespace

QString slamFailure(const QString& notice)
{
  const QStringList codes = notice.split(';');
  if (codes.contains(QStringLiteral("bag_no_sweep")))
    return QStringLiteral("i18n:err_slam_no_sweep");
  if (codes.contains(QStringLiteral("bag_unreadable")))
    return QStringLiteral("i18n:err_slam_bag_unreadable");
  return QStringLiteral("i18n:err_slam_failed");
}

Extracted isoExtract(const QVariantMap& o)
{
  std::optional<Loc::ThreadLanguage> language;
  if (o.contains("lang") && !o.value("lang").toString().isEmpty())
    language.emplace(o.value("lang").toString());
  Talvex& t = Talvex::instance();

  auto opt = [&](const char* key, const QVariant& fallback) {
    const QVariant v = o.value(key);
    return v.isValid() && !v.isNull() ? v : fallback;
  };
  const QString kind = o.value("kind").toString();
  const QString src = o.value("src").toString();
  const bool bag = kind == QLatin1String("lidarBag");
  const bool colorize = opt("colorize", false).toBool();
  const double egoTrailRange = opt("egoTrailRange", 0.0).toDouble();
  const double cloudSpacing = opt("cloudSpacing", 0.0).toDouble();
  const bool autoLevel = opt("autoLevel", true).toBool();
  const bool fillGround = opt("fillGround", false).toBool();
  const bool restitch = opt("restitchDrift", false).toBool();
  const bool useNewEngine = opt("useNewEngine", true).toBool();
  const int slamMode = opt("slamMode", 0).toInt();
  const bool georef = opt("georef", false).toBool();
  const bool usePPK = opt("usePPK", false).toBool();
  const QString outDir = o.value("outDir").toString();
  const QString base = o.value("base").toString();
  const int xyzMode = opt("xyzMode", 1).toInt();
  const QString scanFolder = scanFolderOf(src);
  Extracted r;

  if (opt("colmap", false).toBool() && bag) {
    t.setLio();
    t.setLoopClosure();
    t.setMinRange(egoTrailRange);
    t.setVoxelSize(cloudSpacing);
    t.setAutoLevel(autoLevel);
    t.setFillGround(fillGround);
    t.setRestitch(restitch);
    t.setUseVaru(useNewEngine);
    t.setSlamMode(slamMode);
    t.setExport360(opt("colmapUse360", false).toBool());
    const QString dir = outDir + '/' + base + "_colmap";
    if (!QDir().mkpath(dir)) {
      r.error = notWritten(dir);
      return r;
    }
    const double fov = opt("colmapPinhole", true).toBool() ? 100.0 : 0.0;
    const bool hq = opt("colmapHQ", false).toBool();
    const int n = t.exportColmap(src, dir, hq ? 8000 : 400, hq ? 2048 : 1600, fov);
    if (n < 0) {
      r.error = n == -2 ? "i18n:err_no_calib" : n == -3 ? "i18n:err_no_imagebag" : "i18n:err_colmap_failed";
      return r;
    }
    r.points = n;
    r.geo = trf("am_images_posed", n, fov > 0 ? tr("am_persp_mode") : tr("am_fisheye_mode"));
    return r;
  }

  if (bag) {
    QFile::remove(scanFolder + "/EXPORT_quarlis/ppk_fixes.csv");
    QFile::remove(scanFolder + "/EXPORT_quarlis/ppk_stats.txt");
  }
  // GNSS post-processing before the engine reads the fixes; a failure never
  // fails the extraction (the real-time fixes stay).
  std::optional<PpkResult> ppk;
  if (georef && bag && usePPK) {
    const QVariant b = o.value("ppkBase"), llh = o.value("ppkBaseLlh");
    ppk = runPpk(src, b.isNull() ? std::nullopt : std::optional<QString>(b.toString()),
                 llh.isNull() ? std::nullopt : std::optional<QString>(llh.toString()));
  }

  if (bag) {
    t.setLio();
    t.setLoopClosure();
  }
  t.setColorCameras(opt("colorCameras", QString()).toString());
  t.setColorSource(o.value("colorSource").toString() == QLatin1String("360") ? 2 : 1);
  t.setColorStep(opt("colorStep", 0.0).toDouble());
  t.setMinRange(egoTrailRange);
  t.setVoxelSize(cloudSpacing);
  t.setAutoLevel(autoLevel);
  t.setFillGround(fillGround);
  t.setUseVaru(useNewEngine);
  t.setSlamMode(slamMode);

  const int64_t handle = bag ? t.extractBag(src, colorize, georef) : t.decodeAmap(src);
  if (handle < 1) {
    r.error = bag ? slamFailure(t.notice()) : "i18n:err_decode_failed";
    return r;
  }
  QDir().mkpath(outDir);

  std::optional<std::vector<double>> sample;
  if (georef && bag) {
    if (auto g = t.geoInfo()) {
      const CloudData d = t.fillCloud(handle, 40000);
      const double phi = g->lat0 * M_PI / 180;
      const double s = 1 - 0.0066943799901413165 * std::sin(phi) * std::sin(phi);
      const double mLat = 6335439.3272928195 / (s * std::sqrt(s)) * M_PI / 180;
      const double mLon = 6378137 / std::sqrt(s) * M_PI / 180 * std::cos(phi);
      std::vector<double> out;
      out.reserve(size_t(d.count) * 3);
      for (int64_t i = 0; i < d.count; ++i) {
        out.push_back(g->lat0 + double(d.positions[size_t(3 * i + 1)]) / mLat);
        out.push_back(g->lon0 + double(d.positions[size_t(3 * i)]) / mLon);
        out.push_back(g->alt0 + double(d.positions[size_t(3 * i + 2)]));
      }
      sample = std::move(out);
    }
  }

  const QVariantMap crs = o.value("crs").toMap();
  std::optional<CrsInfo> projection;
  if (georef && bag && !crs.isEmpty()) {
    const int done = t.projectCrs(handle, crs.value("method").toInt(), crs.value("a").toDouble(),
                                  crs.value("invf").toDouble(), crs.value("p1").toDouble(),
                                  crs.value("p2").toDouble(), crs.value("p3").toDouble(),
                                  crs.value("p4").toDouble(), crs.value("fe").toDouble(),
                                  crs.value("fn").toDouble(), crs.value("unit").toDouble());
    if (done == 1)
      projection = t.crsInfo();
  }

  const QString cloudsDir = QFileInfo(outDir).absolutePath() + "/Point clouds";
  QStringList saved, stems;
  for (const QVariant& entry : o.value("formats").toList()) {
    const QVariantMap fmt = entry.toMap();
    const QString ext = fmt.value("ext").toString();
    const int code = fmt.value("code").toInt();
    QString name = base + '.' + ext;
    for (int k = 1; QFileInfo::exists(outDir + '/' + name) || QFileInfo::exists(cloudsDir + '/' + name); ++k)
      name = base + '_' + QString::number(k) + '.' + ext;
    const QString path = outDir + '/' + name;
    int64_t written = -1;
    if (code == 4) {
      written = t.saveLas(handle, path, projection ? crs.value("code").toInt() : 0);
    } else if (code == 2 && bag && qEnvironmentVariable("DODUZ_E57_STANDARD") != QLatin1String("1")) {
      written = t.exportE57(scanFolder, handle, path);
      if (written < 0)
        written = t.saveCloud(handle, path, 2, xyzMode);
    } else {
      written = t.saveCloud(handle, path, code, xyzMode);
    }
    // A cloud not written fails the run: no "done" for a file that is not there.
    if (written < 0) {
      t.closeCloud(handle);
      r.error = notWritten(path);
      return r;
    }
    saved << name;
    const QString stem = name.left(name.size() - ext.size() - 1);
    if (!stems.contains(stem))
      stems << stem;
  }
  if (stems.isEmpty())
    stems << base;

  if (bag) {
    // The extraction never fails on its station photos.
    int stitched = 0;
    try {
      stitched = Photos360::stitchLocal(scanFolder, t, o.value("mediaSdk").toString());
    } catch (...) {
    }
    if (stitched > 0)
      std::fprintf(stderr, "[extraction] %d photo(s) 360 de station → ExportPhoto360-Jpg/\n", stitched);
  }

  // The side files: the first one that cannot be written fails the run too.
  std::optional<QString> sideFailure;
  auto sideFile = [&](bool ok, const QString& path) {
    if (!ok && !sideFailure)
      sideFailure = notWritten(path);
  };
  QString trajectoryText;
  std::optional<QString> tourFolder;
  if (bag) {
    for (const QString& stem : stems) {
      const QString traj = outDir + '/' + stem + ".trajectory.txt";
      const int poses = t.saveTrajectory(traj);
      sideFile(poses >= 0, traj);
      if (poses < 1) {
        QFile::remove(traj);
      } else if (trajectoryText.isEmpty()) {
        QFile f(traj);
        if (f.open(QIODevice::ReadOnly))
          trajectoryText = QString::fromUtf8(f.readAll());
      }
      const QString stations = outDir + '/' + stem + ".stations.txt";
      const int rows = t.saveStations(stations);
      sideFile(rows >= 0, stations);
      if (rows < 1)
        QFile::remove(stations);
      if (opt("panoMesurable", false).toBool() && rows >= 1 &&
          t.buildTour(outDir + '/' + stem + ".ply", scanFolder, scanFolder) > 0)
        tourFolder = scanFolder + "/Visite virtuelle";
    }
  }

  if (!trajectoryText.isEmpty()) {
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    QStringList positions;
    for (const QString& raw : trajectoryText.split('\n')) {
      const QString line = raw.trimmed();
      if (line.isEmpty() || line.startsWith('#'))
        continue;
      const QStringList f = line.split(blanks, Qt::SkipEmptyParts);
      if (f.size() >= 4)
        positions << f[1] + ' ' + f[2] + ' ' + f[3];
    }
    if (positions.size() >= 2)
      for (const QString& name : saved)
        if (name.toLower().endsWith(QLatin1String(".ply"))) {
          const QString path = outDir + '/' + name.left(name.size() - 4) + ".path.txt";
          sideFile(writeText(path, positions.join('\n')), path);
        }
  }

  if (sample)
    for (const QString& stem : stems) {
      const QString path = outDir + '/' + stem + ".mapsample.bin";
      sideFile(writeSample(path, *sample), path);
    }

  std::optional<QString> geo;
  if (georef && bag) {
    if (auto g = t.geoInfo()) {
      if (!projection) {
        geo = trf("msg_geo_enu", fixed(g->lat0, 7), fixed(g->lon0, 7), fixed(g->residual, 2));
        const QString note = trf("sidecar_enu", shortestReal(g->lat0), shortestReal(g->lon0), shortestReal(g->alt0),
                                 fixed(g->residual, 3), g->nFixes);
        for (const QString& stem : stems) {
          const QString path = outDir + '/' + stem + ".georef.txt";
          sideFile(writeText(path, note), path);
        }
      } else {
        const QString unit = unitLabel(projection->unit);
        const int code = crs.value("code").toInt();
        geo = trf("msg_geo_crs", code, fixed(projection->e0, 0), fixed(projection->n0, 0), unit,
                  fixed(g->residual, 2));
        const QString note = trf("sidecar_crs",
                                 QVariantList{code, crs.value("name").toString(), unit, shortestReal(projection->e0),
                                              shortestReal(projection->n0), shortestReal(g->lat0),
                                              shortestReal(g->lon0), shortestReal(g->alt0), fixed(g->residual, 3),
                                              g->nFixes});
        for (const QString& stem : stems) {
          const QString path = outDir + '/' + stem + ".crs.txt";
          sideFile(writeText(path, note), path);
        }
      }
    }
  }

  r.points = t.cloudCount(handle);
  t.closeCloud(handle);
  if (sideFailure) {
    r.error = sideFailure;
    return r;
  }
  if (ppk) {
    const QStringList notices = t.notice().split(';');
    if (ppk->ok) {
      if (!notices.contains(QStringLiteral("ppk_float_ignored"))) {
        if (!geo)
          geo = trf("msg_ppk_applied", ppk->message);
        else
          *geo += QStringLiteral(" · PPK ✓");
      }
    } else {
      const QString key = ppkErrorTextKey(ppk->errorKey);
      const QString text = tr(Loc::hasKey(key) ? key : QStringLiteral("ppk_err_generic"));
      geo = geo ? *geo + " · " + text : text;
    }
  }

  if (bag) {
    QStringList lines;
    if (colorize) {
      if (auto c = t.colorInfo()) {
        if (c->percent >= 1 || std::isnan(c->percent))
          lines << trf("msg_color_ok", fixed(c->percent, 0), qint64(c->colored / 1000), qint64(c->total / 1000),
                       qint64(c->framesUsed));
        else
          lines << trf("msg_color_zero", qint64(c->framesUsed));
      } else if (auto stations = AppModel::stationColourLine(scanFolder)) {
        lines << *stations;  // the stations coloured themselves
      } else {
        lines << tr("msg_color_impossible");
      }
    }
    const double days = t.clockOffsetDays();
    if (std::abs(days) >= 1)
      lines << trf("msg_clock_offset", fixed(std::abs(days), 0));
    QStringList slam;
    if (auto s = t.slamInfo(); s && !s->usedVaru) {
      if (s->fallback)
        slam << tr("msg_engine_fallback");
      if (s->matchedFrac < 0.25)
        slam << trf("msg_engine_poor_scene", fixed(s->matchedFrac * 100, 0)) +
                    tr(s->fallback ? "msg_engine_retry_varu" : "msg_engine_enable_varu");
    }
    const int choice = t.slamChoice();
    if (choice >= 1 && choice <= 3) {
      static const char* keys[] = {"slam_loops", "slam_continuous", "slam_legacy"};
      slam.prepend(trf("msg_slam_used", tr(keys[choice - 1])));
    }
    lines << slam;
    if (!lines.isEmpty())
      r.info = lines.join('\n');
  }
  r.geo = geo;
  r.mapSample = sample;
  r.tourFolder = tourFolder;
  return r;
}

}  // namespace quarlis::app
