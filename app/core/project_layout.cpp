/*
 * Moves the loose files and dataset folders of a project into its layout folders, going by their
 * names alone. tidyProject visits the root and then the output folders; ruleFor gives each file
 * its folder and says what happens when the name is taken. Clouds are handled before other
 * entries, because a renamed cloud takes its side files along. A move that fails is skipped
 * without a report, whereas ProjectLayout::dir throws when it can't create a folder.
 */
#include "app/core/project_layout.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <optional>
#include <stdexcept>

namespace quarlis::app {
namespace {

// Entries with these names stay where they are at the root, and rootFrom takes them as a sign that
// a path points inside a project.
const QStringList kLayoutFolders{"Point clouds", "Gaussian", "Plans", "360", "EXPORT_quarlis", "export_plan",
                                 "insta360"};
const QStringList kOutputFolders{"EXPORT_quarlis", "export_plan", "insta360"};

// ("scan_slam", ".ply"); a name whose only '.' is its first character has no extension.
std::pair<QString, QString> splitExt(const QString& name)
{
  const int dot = name.lastIndexOf('.');
  if (dot <= 0)
    return {name, QString()};
  return {name.left(dot), name.mid(dot)};
}

// With `replace` the incoming file takes the place of one with the same name; with `keepBoth` it
// gets a numbered name instead.
enum class Clash { replace, keepBoth };

struct Rule {
  QString folder;
  Clash clash;
};

// The first match wins. Extensions are compared in lower case, so Scan.PLY is a cloud, but the
// longer endings must match exactly. Without a result the file stays where it is.
std::optional<Rule> ruleFor(const QString& name)
{
  for (const char* end : {".path.txt", ".scale", ".trajectory.txt", ".stations.txt"})
    if (name.endsWith(QLatin1String(end)))
      return Rule{"Point clouds", Clash::replace};
  const int dot = name.lastIndexOf('.');
  const QString ext = dot < 0 ? QString() : name.mid(dot + 1).toLower();
  static const QStringList clouds{"xyz", "ply", "e57", "asc", "pts", "las", "laz"};
  static const QStringList plans{"pdf", "dxf", "dae", "svg", "obj", "mtl"};
  if (clouds.contains(ext))
    return Rule{"Point clouds", Clash::keepBoth};
  if (plans.contains(ext))
    return Rule{"Plans", Clash::keepBoth};
  if (ext == "dido")
    return Rule{"360", Clash::keepBoth};
  for (const char* end : {".mapsample.bin", ".crs.txt", ".georef.txt", "-plan2d.json"})
    if (name.endsWith(QLatin1String(end)))
      return Rule{"Point clouds", Clash::replace};
  // Comes after the extensions, so ppk_a.ply is still treated as a cloud and keeps both, while
  // ppk_a.txt replaces.
  if (name.startsWith(QLatin1String("ppk_")))
    return Rule{"Point clouds", Clash::replace};
  return std::nullopt;
}

bool isCloudName(const QString& name)
{
  auto r = ruleFor(name);
  // Side files go to the same folder, so only the clash kind tells a cloud from them.
  return r && r->clash == Clash::keepBoth && r->folder == "Point clouds";
}

// The side files a cloud's stem carries: "<stem>.trajectory.txt" and the like.
bool isSideFileOf(const QString& name, const QString& stem)
{
  // The separator is required so that scan2.scale doesn't count as a side file of "scan"; '-' is
  // there for names like scan-plan2d.json.
  if (!name.startsWith(stem + '.') && !name.startsWith(stem + '-'))
    return false;
  auto r = ruleFor(name);
  return r && r->clash == Clash::replace;
}

QString freeName(const QString& dir, const QString& name)
{
  QString target = dir + '/' + name;
  const auto [base, ext] = splitExt(name);
  // If scan.ply is taken, scan_2.ply is tried, then scan_3.ply. exists() follows links and is
  // false for a dangling one, hence the separate link test.
  for (int k = 2; QFileInfo::exists(target) || QFileInfo(target).isSymLink(); ++k)
    target = dir + '/' + base + '_' + QString::number(k) + ext;
  return target;
}

}  // namespace

QString ProjectLayout::dir(const QString& root, const QString& name)
{
  const QString path = root + '/' + name;
  if (!QDir().mkpath(path))
    throw std::runtime_error(("Impossible de créer " + path).toStdString());
  return path;
}

QString ProjectLayout::rootFrom(const QString& path)
{
  QString p = path;
  // Stops at one character so that "/" survives. "/p/Plans/" gives "/p", "/Plans" gives "/", and a
  // path that doesn't end in a layout folder is returned as it came, trailing slashes included.
  while (p.size() > 1 && (p.endsWith('/') || p.endsWith('\\')))
    p.chop(1);
  const int cut = std::max(p.lastIndexOf('/'), p.lastIndexOf('\\'));
  if (cut >= 0 && kLayoutFolders.contains(p.mid(cut + 1)))
    return cut == 0 ? QStringLiteral("/") : p.left(cut);
  return path;
}

bool ProjectLayout::isDataset(const QString& name)
{
  return name.endsWith(QLatin1String("_colmap")) || name.endsWith(QLatin1String("-brush")) ||
         name.endsWith(QLatin1String("-polycam-photos")) || name.startsWith(QLatin1String("SPLAT_")) ||
         name.startsWith(QLatin1String("cloud_splat"));
}

ProjectLayout::Tidied ProjectLayout::tidyProject(const QString& root)
{
  Tidied tidied;
  if (root.isEmpty() || !QFileInfo(root).isDir())
    return tidied;
  QStringList visits{root};
  for (const QString& sub : kOutputFolders)
    visits << root + '/' + sub;

  // Called only once an entry is due to move, so a layout folder without use isn't created.
  auto destination = [&](const QString& sub) -> QString {
    const QString d = root + '/' + sub;
    QDir().mkpath(d);
    return d;
  };

  for (const QString& here : visits) {
    QDir dir(here);
    if (!dir.exists())
      continue;
    const bool atRoot = here == root;
    QFileInfoList entries =
        dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
    // Clouds first: a cloud that must take a free name carries its side
    // files before they would replace another cloud's.
    std::stable_partition(entries.begin(), entries.end(),
                          [](const QFileInfo& e) { return e.isFile() && isCloudName(e.fileName()); });
    QStringList moved;  // side files already carried along with their cloud
    for (const QFileInfo& e : entries) {
      const QString name = e.fileName();
      if (name.startsWith('.') || moved.contains(name))
        continue;
      if (atRoot && kLayoutFolders.contains(name))
        continue;
      if (e.isDir()) {
        // Other folders are neither moved nor searched.
        if (!isDataset(name))
          continue;
        const QString gdir = destination("Gaussian");
        if (e.absoluteFilePath() == gdir + '/' + name)
          continue;
        // A dataset never merges into another of the same name.
        const QString target = freeName(gdir, name);
        if (QDir().rename(e.absoluteFilePath(), target))
          tidied.lastDatasetDir = target;
        continue;
      }
      const auto rule = ruleFor(name);
      if (!rule)
        continue;
      const QString dest = destination(rule->folder);
      QString target = dest + '/' + name;
      if (e.absoluteFilePath() == target)
        continue;
      if (rule->clash == Clash::replace) {
        // QFile::rename doesn't overwrite, so the old file has to go first.
        QFile::remove(target);
        QFile::rename(e.absoluteFilePath(), target);
        continue;
      }
      target = freeName(dest, name);
      if (!QFile::rename(e.absoluteFilePath(), target))
        continue;
      // The cloud kept its name, so its side files need no new stem and move by their own rule
      // later in the loop.
      if (!isCloudName(name) || target.endsWith('/' + name))
        continue;
      // The cloud took a free name: its same-stem side files follow it under
      // the new stem instead of replacing the other cloud's.
      const QString oldStem = splitExt(name).first;
      // If scan.ply became scan_2.ply, the stems are "scan" and "scan_2", and scan.trajectory.txt
      // is to become scan_2.trajectory.txt.
      const QString newStem = splitExt(QFileInfo(target).fileName()).first;
      // Another cloud of the same stem here keeps its name: it keeps the side files too.
      bool shared = false;
      for (const QFileInfo& other : entries)
        shared = shared || (other.fileName() != name && other.isFile() && isCloudName(other.fileName()) &&
                            splitExt(other.fileName()).first == oldStem);
      for (const QFileInfo& side : entries) {
        const QString sideName = side.fileName();
        if (sideName == name || !side.isFile() || !isSideFileOf(sideName, oldStem))
          continue;
        const QString sideTarget =
            destination(ruleFor(sideName)->folder) + '/' + newStem + sideName.mid(oldStem.size());
        QFile::remove(sideTarget);
        // With scan.ply and scan.xyz side by side, both need the side files. The copy leaves the
        // source in place, and its own turn in the loop then moves it under the old name.
        if (shared)
          QFile::copy(side.absoluteFilePath(), sideTarget);
        else if (QFile::rename(side.absoluteFilePath(), sideTarget))
          moved << sideName;
      }
    }
  }
  // rmdir removes only empty folders, so an output folder that still holds something stays.
  for (const QString& sub : kOutputFolders)
    QDir(root).rmdir(sub);
  return tidied;
}

}  // namespace quarlis::app
