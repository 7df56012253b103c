#pragma once
// The outside tools downloaded on first use (COLMAP and Brush for local
// training, the seam tool `raccords`, the DWG converter `linewright`): the
// maker's catalogue, their install into the tools folder from archives
// checked against the catalogue's SHA-256 digests, and finding them again
// without network.
#include <QByteArray>
#include <QFuture>
#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QStringList>

#include <exception>
#include <functional>
#include <optional>

namespace quarlis::app {

// label for the user; fraction from 0 to 1, or -1 when unknown.
using ToolProgress = std::function<void(const QString& label, double fraction)>;

// A failed tool operation; `message` is shown to the user.
struct ToolFailure : std::exception {
  explicit ToolFailure(QString m) : message(std::move(m)), utf8(message.toUtf8()) {}
  const char* what() const noexcept override { return utf8.constData(); }
  // The text of any failure that ends a tool operation.
  static QString of(const std::exception& e)
  {
    const auto* own = dynamic_cast<const ToolFailure*>(&e);
    return own ? own->message : QString::fromUtf8(e.what());
  }
  QString message;
  QByteArray utf8;
};

// The switch names of the installed COLMAP.
struct ColmapOpts {
  QString extractGpu = QStringLiteral("--SiftExtraction.use_gpu");
  QString matchGpu = QStringLiteral("--SiftMatching.use_gpu");
  QStringList matchExtra;  // empty, or the brute-force switch and "1"
  QString off = QStringLiteral("0");
};

class LocalTrain {
 public:
  // An installed executable is at least this long.
  static constexpr qint64 kMinExeBytes = 50000;

  // The catalogue's key for this build: "linux-x86_64" or "linux-arm64".
  static QString platformKey();
  // The catalogue's entry of `tool` for this platform; none on any failure.
  static QFuture<std::optional<QJsonObject>> toolInfo(const QString& tool);
  // This platform's tools when both `colmap` and `brush` are listed.
  static QFuture<std::optional<QJsonObject>> platformTools();
  static QFuture<bool> available();
  static bool supported();
  // The OpenGL renderer that Mesa reports through EGL ("llvmpipe (…)").
  static QString gpuName();

  // The tool's executable, installed first when needed; fails with ToolFailure.
  static QFuture<QString> ensureTool(const QString& tool, ToolProgress onProgress);
  // `colmap` and `brush`, in that order; fails with ToolFailure.
  static QFuture<QMap<QString, QString>> ensureTools(ToolProgress onProgress);
  // From the stamp alone, without network.
  static std::optional<QString> installedTool(const QString& tool);
  static QFuture<int> missingDownloadMb();

  // Poses of the dataset's photos from the photos alone (COLMAP's mapper),
  // left in <datasetDir>/sparse/0 as binary and text models; never fails.
  static QFuture<bool> sfmPose(const QString& datasetDir, const QString& cameraParams,
                               std::function<void(const QString&)> log, std::function<void(double)> onProgress);
  static QFuture<ColmapOpts> colmapOpts(const QString& colmap);
  // One camera 1 for a model whose cameras are all alike; none otherwise.
  static std::optional<std::pair<QString, QString>> collapseIdenticalColmapCameras(const QString& camerasText,
                                                                                   const QString& imagesText);

  // <application support folder>/local_train_tools, created when missing.
  static QString toolsDir();
  static QString cacheDir();
  static QString stampFile();
  static QJsonObject stamps();
  static void stamp(const QString& tool, const QJsonObject& entry);
  // The reuse rule: the stamped executable of `entry`, inside the tools
  // folder, at least kMinExeBytes long.
  static std::optional<QString> installedExe(const QJsonObject& entry, const QString& tool);
  // Downloads, checks, unpacks and stamps; one install of a tool at a time,
  // a second caller gets the first one's result.
  static QFuture<QString> install(const QString& tool, const QJsonObject& entry, const QString& toolsFolder,
                                  ToolProgress onProgress);

  // `relative` ("/"-separated, no ".." and not absolute) under `folder`,
  // when it resolves (links followed) inside `folder`.
  static std::optional<QString> pathInside(const QString& folder, const QString& relative);
  // True for a relative path without "..": no catalogue path leaves the folder.
  static bool safeRelative(const QString& relative);
  // The whole megabytes of an entry's `size_mb`, 0 when absent.
  static int sizeMb(const QJsonObject& entry);
  // The catalogue's SHA-256 as lower-case hexadecimal, none unless 64 hex digits.
  static std::optional<QString> digest(const QJsonValue& value);
};

}  // namespace quarlis::app
