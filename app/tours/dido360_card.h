#pragma once
// The home screen's 360-camera card: the Insta360 videos found on mounted
// camera cards and in the scan folder (each turned into a splat dataset or
// deleted), the scan's 360 video manifest with each expected video's state
// and its import into the scan, and the scan's tour block.
#include "app/tours/dido_import.h"
#include "app/tours/video360_manifest.h"

#include <QFrame>
#include <QFuture>
#include <QMap>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

class QLabel;
class QPushButton;
class QObject;
class QToolButton;
class QVBoxLayout;

namespace quarlis::app {

class BusySpinner;

class Dido360Card : public QFrame {
  Q_OBJECT
 public:
  // Searches once the event loop turns, so that callers can set the hooks.
  explicit Dido360Card(std::optional<QString> folder, QWidget* parent = nullptr);

  // The folder of the application's current input: the path itself when it
  // is a folder, else its parent; none without input.
  static std::optional<QString> folderFor(const std::optional<QString>& currentPath);

  // The next search uses the new folder; the lists stay until then.
  void setFolder(std::optional<QString> folder);
  const std::optional<QString>& folder() const { return m_folder; }

  // Searches again (12 s at most) and reloads the manifest.
  void rescan();
  // Shows the state again (coalesced to one redraw per event-loop turn).
  void refresh();

  // "", "45 s", "1 min 15 s", "62 min 05 s".
  static QString fmtDuration(qint64 seconds);
  // Below 1 GiB whole MiB and " Mo", else GiB with one decimal (in the
  // user's locale) and " Go".
  static QString sizeText(qint64 bytes);
  // The place a video was found: the first two non-empty segments of its
  // path, or the whole volume path when it lies under one of `roots`.
  static QString foundOn(const QString& path, const QStringList& roots);

  const std::vector<DidoVideo>& videos() const { return m_videos; }
  bool scanning() const { return m_scanning; }
  bool volumeDenied() const { return m_volumeDenied; }
  const std::optional<Video360Manifest>& manifest() const { return m_manifest; }
  const QMap<QString, double>& importProgress() const { return m_importProgress; }

  // The search (empty: DidoImport's over `cameraRoots`), the pickers, the
  // dataset dialog and the copy; tests replace them.
  QStringList cameraRoots;
  std::function<DidoScanResult(const QString& folder)> search;
  std::function<QString(QWidget*, const QString& title)> pickVideoFile;
  std::function<void(QWidget*, const QString& video, const QString& folder)> exportSplat;
  std::function<void(QWidget*, const QString& folder)> pickAndExportSplat;
  std::function<QFuture<std::optional<QString>>(const QString& source, const QString& destination, QObject* context,
                                                std::function<void(double)> onProgress)>
      importFile;

 private:
  void redraw();
  void showResult(const DidoScanResult& result);
  QWidget* manifestBlock(const Video360Manifest& manifest);
  QWidget* videoRow(const DidoVideo& video);
  void pickVideo(const QString& name);
  void importVideo(const QString& source, const QString& name);
  void deleteVideo(const DidoVideo& video);
  void placeVisiteBlock();

  std::optional<QString> m_folder;
  std::vector<DidoVideo> m_videos;
  bool m_scanning = false;
  bool m_volumeDenied = false;
  std::optional<Video360Manifest> m_manifest;
  QMap<QString, double> m_importProgress;
  int m_searchGeneration = 0;
  bool m_redrawQueued = false;

  QLabel* m_title;
  QToolButton* m_refresh;
  BusySpinner* m_refreshSpinner;
  QLabel* m_status;
  QWidget* m_denied;
  QLabel* m_deniedText;
  QVBoxLayout* m_visiteSlot;
  QWidget* m_manifestHolder;
  QWidget* m_rows;
  QPushButton* m_chooseButton;
};

// The notice that the 360 camera's features are still under development.
void messageCam360(QWidget* context);

}  // namespace quarlis::app
