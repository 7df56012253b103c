/*
 * Post-processes one scan: external tools convert the rover log and the base's data to RINEX,
 * rnx2rtkp solves them, and its solution becomes a CSV of fixes and a line of counters. The steps
 * hand each other files in a temporary folder, while the results go to EXPORT_quarlis beside the
 * bag. A step is judged by the file it leaves; the tool's exit code only serves some error keys.
 * Several helpers throw on file errors, and runPpkWith turns exceptions into an error key, so its
 * callers get a PpkResult.
 */
#include "app/gnss/ppk.h"

#include "app/common/temp_folder.h"
#include "app/common/tool_child.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSaveFile>

#include <exception>
#include <zlib.h>

namespace quarlis::app {

namespace {

// Resolving the /proc link gives the folder of the real binary, so starting the program through a
// symlink still finds the tools beside it.
QString exeDir()
{
  return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalPath();
}

// crx2rnx is not asked for here: a folder without it is accepted, and only a .gz or .crx base
// needs it.
bool hasTools(const QString& dir)
{
  return QFileInfo(dir + "/convbin").isFile() && QFileInfo(dir + "/rnx2rtkp").isFile();
}

// Runs a tool to its end with an argument vector (no shell); returns its exit
// code, -1 when it could not start or crashed.
int runTool(const QString& program, const QStringList& args, QByteArray* out = nullptr)
{
  QProcess p;
  p.setProcessChannelMode(out ? QProcess::SeparateChannels : QProcess::ForwardedErrorChannel);
  if (!out)
    p.setStandardOutputFile(QProcess::nullDevice());
  endWithThisProgram(p);
  p.start(program, args);
  if (!p.waitForStarted())
    return -1;
  if (out) {
    // Output is drained while the tool runs, in waits of at most a second; the read after the loop
    // takes what came in just before the exit.
    while (p.state() != QProcess::NotRunning) {
      p.waitForReadyRead(1000);
      out->append(p.readAllStandardOutput());
    }
    out->append(p.readAllStandardOutput());
  } else {
    p.waitForFinished(-1);
  }
  return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

bool nonEmptyFile(const QString& path)
{
  const QFileInfo f(path);
  return f.isFile() && f.size() > 0;
}

// Unpacks in 64 KiB pieces, so a large file never sits whole in memory. zlib passes input without
// a gzip header through unchanged. A gzFile has no destructor, so each way out must close it
// before throwing.
void gunzip(const QString& from, const QString& to)
{
  gzFile in = gzopen(QFile::encodeName(from).constData(), "rb");
  if (!in)
    throw std::runtime_error("gzip: cannot open " + from.toStdString());
  QFile out(to);
  if (!out.open(QIODevice::WriteOnly)) {
    gzclose(in);
    throw std::runtime_error("cannot write " + to.toStdString());
  }
  char buf[1 << 16];
  for (;;) {
    const int n = gzread(in, buf, sizeof buf);
    if (n < 0) {
      gzclose(in);
      throw std::runtime_error("gzip: corrupt " + from.toStdString());
    }
    if (n == 0)
      break;
    out.write(buf, n);
  }
  gzclose(in);
}

// QSaveFile fills a temporary file and renames it on commit, so a failed write leaves an earlier
// file untouched and no reader sees half of one.
void writeFile(const QString& path, const QByteArray& bytes)
{
  QSaveFile f(path);
  if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size() || !f.commit())
    throw std::runtime_error("cannot write " + path.toStdString());
}

PpkResult failure(const QString& key) { return PpkResult{false, {}, key}; }

}  // namespace

std::optional<QString> ppkToolsDir()
{
  const QString exe = exeDir();
  QStringList candidates = {exe + "/../Resources/ppk/bin", exe + "/tools/ppk/bin", exe + "/ppk/bin"};
#ifdef QUARLIS_DEVELOPMENT_TOOLS
  // Relative to the current folder only in development builds: an installed
  // program must not run whatever a folder it is started in holds.
  QDir cwd = QDir::current();
  for (int up = 0; up < 4; ++up) {
    candidates << cwd.absoluteFilePath(QStringLiteral("tools/ppk/bin"));
    if (!cwd.cdUp())
      break;
  }
#endif
  for (const QString& c : candidates)
    if (hasTools(c))
      return QDir::cleanPath(c);
  return std::nullopt;
}

std::optional<QString> ppkConfFile(const QString& toolsDir)
{
  for (const QString& c : {toolsDir + "/../ppk.conf", toolsDir + "/ppk.conf"})
    if (QFileInfo(c).isFile())
      return QDir::cleanPath(c);
  return std::nullopt;
}

// The parts come back as typed, so the solver's configuration gets the user's own digits with no
// rounding through a double.
std::optional<QStringList> parseLlh(const std::optional<QString>& text)
{
  if (!text)
    return std::nullopt;
  // A run of separators counts as one. The comma is a separator, so 48,1 2,2 95 gives four parts
  // and is refused.
  static const QRegularExpression separators(QStringLiteral("[,;\\s]+"));
  const QStringList parts = text->split(separators, Qt::SkipEmptyParts);
  if (parts.size() != 3)
    return std::nullopt;
  for (const QString& p : parts) {
    bool ok = false;
    p.toDouble(&ok);
    if (!ok)
      return std::nullopt;
  }
  return parts;
}

// Each solution line holds date, time, latitude, longitude, height and quality, then columns that
// are ignored. Lines with fewer than six fields or an unreadable number are skipped. A file that
// cannot be opened gives zero counters, and the CSV is still written, empty.
PosStats posToFixes(const QString& posPath, const QString& csvPath)
{
  PosStats s;
  QFile in(posPath);
  QByteArray out;
  if (in.open(QIODevice::ReadOnly)) {
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    const QStringList lines = QString::fromUtf8(in.readAll()).split('\n');
    for (const QString& raw : lines) {
      if (raw.startsWith('%') || raw.trimmed().isEmpty())
        continue;
      const QStringList f = raw.trimmed().split(blanks, Qt::SkipEmptyParts);
      if (f.size() < 6)
        continue;
      bool okLat = false, okLon = false, okH = false, okQ = false;
      const double lat = f[2].toDouble(&okLat), lon = f[3].toDouble(&okLon), h = f[4].toDouble(&okH);
      const int q = f[5].toInt(&okQ);
      if (!okLat || !okLon || !okH || !okQ)
        continue;
      // RTKLIB's quality becomes the NMEA GGA one: fixed 1 to 4, float 2 to 5, DGPS 4 to 2, single
      // 5 to 1. Others become 0 and count in epochs alone, so the four counters can add up to less
      // than epochs.
      const int gga = q == 1 ? 4 : q == 2 ? 5 : q == 4 ? 2 : q == 5 ? 1 : 0;
      // The Z is right only when the solver writes UTC, which its configuration has to ask for.
      // The date keeps its slashes, as in 2024/03/05T12:34:56.000Z. Nine decimals of a degree are
      // about 0.1 mm.
      out += (f[0] + 'T' + f[1] + 'Z' + ',' + QString::number(lat, 'f', 9) + ',' + QString::number(lon, 'f', 9) +
              ',' + QString::number(h, 'f', 4) + ',' + QString::number(gga) + '\n')
                 .toUtf8();
      ++s.epochs;
      if (q == 1) ++s.fixed;
      else if (q == 2) ++s.floating;
      else if (q == 4) ++s.dgps;
      else if (q == 5) ++s.single;
    }
  }
  writeFile(csvPath, out);
  return s;
}

QString ppkErrorTextKey(const QString& errorKey)
{
  QString k = errorKey.section(':', 0, 0);
  if (k.startsWith(QLatin1String("ppk_")))
    k = k.mid(4);
  return "ppk_err_" + k;
}

PpkResult runPpk(const QString& bagPath, const std::optional<QString>& baseFile,
                 const std::optional<QString>& baseLlh)
{
  return runPpkWith(ppkToolsDir(), bagPath, baseFile, baseLlh);
}

namespace {

// The scanner's RTK rover log: the first RTK_*.BIN of the folder by name.
QString roverFile(const QString& scanFolder)
{
  for (const QFileInfo& f : QDir(scanFolder).entryInfoList(QDir::Files, QDir::Name)) {
    const QString up = f.fileName().toUpper();
    if (up.startsWith(QLatin1String("RTK_")) && up.endsWith(QLatin1String(".BIN")))
      return f.filePath();
  }
  return {};
}

// The base's observations as RINEX in `baseObs`, whatever its format; its
// navigation file when it brings one.
std::optional<QString> baseObservations(const QString& base, const QString& baseObs, const QString& tmp,
                                        const QString& convbin, const QString& crx2rnx)
{
  // The suffix alone picks the conversion. Exit codes are ignored here: the caller checks that
  // baseObs ends up non-empty.
  const QString lower = base.toLower();
  if (lower.endsWith(QLatin1String(".ubx"))) {
    runTool(convbin, {"-r", "ubx", "-v", "3.04", "-od", "-os", "-f", "5", "-o", baseObs, "-n", tmp + "/base.nav",
                      base});
    if (nonEmptyFile(tmp + "/base.nav"))
      return tmp + "/base.nav";
  } else if (lower.endsWith(QLatin1String(".rtcm")) || lower.endsWith(QLatin1String(".bin"))) {
    runTool(convbin, {"-r", "rtcm3", "-v", "3.04", "-od", "-os", "-f", "5", "-o", baseObs, base});
  } else if (lower.endsWith(QLatin1String(".gz"))) {
    // The name base.crx makes crx2rnx write base.rnx next to it. When no base.rnx appears, the
    // unpacked data is taken as RINEX already and copied as it is, which covers a gzipped plain
    // file.
    gunzip(base, tmp + "/base.crx");
    runTool(crx2rnx, {"-f", tmp + "/base.crx"});
    if (QFileInfo(tmp + "/base.rnx").exists())
      QFile::rename(tmp + "/base.rnx", baseObs);
    else
      QFile::copy(tmp + "/base.crx", baseObs);
  } else if (lower.endsWith(QLatin1String(".crx"))) {
    QByteArray out;
    // The dash sends the result to standard output, so nothing is written beside the user's own
    // file.
    runTool(crx2rnx, {"-f", base, "-"}, &out);
    writeFile(baseObs, out);
  } else {
    QFile::copy(base, baseObs);
  }
  return std::nullopt;
}

// The solver's configuration, with the base's known position when given.
QString confWithBasePosition(const QString& conf, const std::optional<QString>& baseLlh, const QString& tmp)
{
  // With no position, or one that does not parse, the solver gets the original file.
  const auto llh = parseLlh(baseLlh);
  if (!llh)
    return conf;
  QFile f(conf);
  if (!f.open(QIODevice::ReadOnly))
    throw std::runtime_error("cannot read " + conf.toStdString());
  QStringList lines = QString::fromUtf8(f.readAll()).split('\n');
  for (QString& line : lines) {
    if (line.endsWith('\r'))
      line.chop(1);
    int i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
      ++i;
    if (line.mid(i).startsWith(QLatin1String("ant2-postype")))
      line = QStringLiteral("ant2-postype       =llh");
  }
  // The position goes at the end, after any such lines the file already has. The result is a copy
  // in the temporary folder; the shared configuration is not changed.
  lines << "ant2-pos1          =" + (*llh)[0] << "ant2-pos2          =" + (*llh)[1]
        << "ant2-pos3          =" + (*llh)[2];
  const QString confUsed = tmp + "/ppk.conf";
  writeFile(confUsed, lines.join('\n').toUtf8());
  return confUsed;
}

}  // namespace

PpkResult runPpkWith(const std::optional<QString>& toolsDir, const QString& bagPath,
                     const std::optional<QString>& baseFile, const std::optional<QString>& baseLlh)
{
  try {
    if (!toolsDir)
      return failure(QStringLiteral("ppk_no_tools"));
    const std::optional<QString> conf = ppkConfFile(*toolsDir);
    if (!conf)
      return failure(QStringLiteral("ppk_no_conf"));
    const QString scanFolder = QFileInfo(bagPath).absolutePath();
    if (!QFileInfo(scanFolder).isDir())
      return failure(QStringLiteral("ppk_no_folder"));

    const QString rover = roverFile(scanFolder);
    if (rover.isEmpty())
      return failure(QStringLiteral("ppk_no_rover"));

    QString base;
    // A given base that is not a file falls back to the corrections logged in the scan folder.
    if (baseFile && QFileInfo(*baseFile).isFile())
      base = *baseFile;
    else if (QFileInfo(scanFolder + "/diff_data.rtcm").isFile())
      base = scanFolder + "/diff_data.rtcm";
    else
      return failure(QStringLiteral("ppk_no_base"));

    const QString exportDir = scanFolder + "/EXPORT_quarlis";
    // The checks above come first so that a run that cannot start leaves no export folder behind.
    QDir().mkpath(exportDir);
    TempFolder tmpDir(QStringLiteral("ppk_"));  // removed with its content on return
    if (!tmpDir.ok())
      throw std::runtime_error("cannot create a temporary folder");
    const QString tmp = tmpDir.path();
    const QString convbin = *toolsDir + "/convbin", rnx2rtkp = *toolsDir + "/rnx2rtkp",
                  crx2rnx = *toolsDir + "/crx2rnx";

    const int roverCode = runTool(convbin, {"-r", "rtcm3", "-v", "3.04", "-od", "-os", "-f", "5", "-o",
                                            tmp + "/rover.obs", "-n", tmp + "/rover.nav", rover});
    if (!QFileInfo(tmp + "/rover.obs").exists())
      return failure("ppk_rover_failed:" + QString::number(roverCode));

    const QString baseObs = tmp + "/base.obs";
    const std::optional<QString> baseNav = baseObservations(base, baseObs, tmp, convbin, crx2rnx);
    if (!nonEmptyFile(baseObs))
      return failure(QStringLiteral("ppk_base_failed"));

    const QString confUsed = confWithBasePosition(*conf, baseLlh, tmp);

    const QString pos = exportDir + "/ppk.pos";
    // The solver's success is judged by this file, so one from an earlier run would hide a
    // failure.
    QFile::remove(pos);
    QStringList args = {"-k", confUsed, "-o", pos, tmp + "/rover.obs", baseObs, tmp + "/rover.nav"};
    if (baseNav)
      args << *baseNav;
    const int solveCode = runTool(rnx2rtkp, args);
    if (!nonEmptyFile(pos))
      return failure("ppk_solve_failed:" + QString::number(solveCode));

    const PosStats s = posToFixes(pos, exportDir + "/ppk_fixes.csv");
    writeFile(exportDir + "/ppk_stats.txt",
              QStringLiteral("# epoques=%1 fixed(cm)=%2 float=%3 dgps=%4 single=%5\n")
                  .arg(s.epochs)
                  .arg(s.fixed)
                  .arg(s.floating)
                  .arg(s.dgps)
                  .arg(s.single)
                  .toUtf8());
    // Checked after both files are written, so a run without usable epochs still leaves its empty
    // CSV and its zero counters.
    if (s.epochs == 0)
      return failure(QStringLiteral("ppk_no_epoch"));
    return PpkResult{true, QStringLiteral("%1 fixed cm, %2 float").arg(s.fixed).arg(s.floating), {}};
  } catch (const std::exception& e) {
    return failure("ppk_exception:" + QString::fromStdString(e.what()));
  } catch (...) {
    return failure(QStringLiteral("ppk_exception:unknown"));
  }
}

}  // namespace quarlis::app
