#pragma once
// A scan's video360/manifest.json (the 360 videos the scanner recorded with
// the scan and the recording's start and stop times), and the safe copy of a
// video into the scan folder.
#include <QFuture>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class QObject;

namespace quarlis::app {

class Video360Manifest {
 public:
  // The manifest of a scan folder; none when it is missing, unreadable or
  // malformed. Never fails.
  static std::optional<Video360Manifest> load(const QString& scanFolder);

  // Length at least 1 MiB and bytes 4 to 7 "ftyp" (an ISO base-media file).
  static bool plausible(const QString& path);

  QString localPath(const QString& name) const { return folder + '/' + name; }
  // The names whose local file is not plausible, in manifest order; read from
  // the disk at each call.
  QStringList missing() const;
  bool complete() const { return !files.isEmpty() && missing().isEmpty(); }
  // Whole seconds from start to stop (halves away from zero); 0 when stop is
  // not after start.
  qint64 duration() const;

  // Copies `source` to `destination` through "<destination>.part", renamed
  // over the destination only once complete and plausible: the destination
  // keeps its old content (or stays absent) until then, and no partial file
  // is left behind. `onProgress` gets copied / total after each chunk on the
  // calling thread. Answers the error text, none on success.
  static std::optional<QString> importFileBlocking(const QString& source, const QString& destination,
                                                   const std::function<void(double)>& onProgress = {});
  // The same on a worker thread; `onProgress` is called on the event loop
  // while `context` lives. The future holds the error text, none on success.
  static QFuture<std::optional<QString>> importFile(const QString& source, const QString& destination,
                                                    QObject* context, std::function<void(double)> onProgress = {});

  QString folder;  // the scan's video360 folder
  QStringList files;
  double startEpoch = 0;
  double stopEpoch = 0;
};

// The texts of an import that failed on its content.
inline constexpr const char* kCopieIncomplete = "copie incomplète";
inline constexpr const char* kSourceInvalide = "fichier source invalide (pas une vidéo MP4/dido)";

}  // namespace quarlis::app
