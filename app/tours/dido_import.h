#pragma once
// The 360 camera's .dido videos on mounted camera cards and in a project,
// and the one search for the outside programs the 360 and video features
// start (ffmpeg, clipsift).
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

class QWidget;

namespace quarlis::app {

// One video found on disk.
struct DidoVideo {
  QString path;
  QDateTime modified;  // local time
  qint64 size = 0;

  QString name() const;     // last '/'-separated segment of the path
  QString sizeMB() const;   // "955 Mo"
  QString dateStr() const;  // "07/03/2025 09:05"
};

struct DidoScanResult {
  std::vector<DidoVideo> videos;  // no duplicate path, newest first
  bool volumeDenied = false;      // a mounted volume could not be listed
};

class DidoImport {
 public:
  // Where removable media are mounted: /media/<user>, /run/media/<user> and
  // /media. Each folder directly inside one of them is a volume.
  static QStringList cameraRoots();

  // The videos of every volume's DCIM and MISC folders (3 levels below them)
  // and of `projectFolder` (4 levels below it; none when empty). Never fails.
  static DidoScanResult findVideosDetailed(const QString& projectFolder, const QStringList& roots = cameraRoots());
  static std::vector<DidoVideo> findVideos(const QString& projectFolder, const QStringList& roots = cameraRoots());

  // Whether `folder` holds a .dido down to 4 levels below it; one answer is
  // kept for 5 s for the same folder. Event loop only.
  static bool projectHasDido(const QString& folder);
  // The clock of that cache, in milliseconds; tests set their own.
  static std::function<qint64()> clock;

  // The places searched for a program, in order: the running program's
  // folder and its tools/, /usr/local/bin, /usr/bin, the folder that
  // DODUZ_360_TOOLS_DIR names, then the absolute folders of PATH. Never a
  // place relative to the working folder.
  static QStringList candidates(const QString& name, const QString& programFolder, const QString& settingFolder,
                                const QString& pathVariable);
  // The first executable regular file among this process's candidates.
  static std::optional<QString> locate(const QString& name);

  // Opens the splat dataset dialog for one video over `context`, modal;
  // `format` is the home screen's dataset flavour.
  static void exportSplat(QWidget* context, const QString& videoPath, const QString& projectFolder,
                          const QString& format = QStringLiteral("splat"));
  // Lets the user pick one .dido file, then exportSplat; a cancelled picker
  // or a closed screen does nothing. `pick` stands for the file dialog.
  static void pickAndExportSplat(QWidget* context, const QString& projectFolder,
                                 const QString& format = QStringLiteral("splat"),
                                 const std::function<QString(QWidget*)>& pick = {});
};

}  // namespace quarlis::app
