#pragma once
// One Gaussian-splat training on the maker's service, from a local dataset
// or a 360 video to the trained splat unpacked beside it: packaging, upload
// (object-storage parts, FTPS, or a direct multipart body), submission, the
// status polls and the result download. Jobs live for this run only.
#include <QFuture>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

namespace quarlis::app {

// Changes whenever any pooled job changes.
class CloudJobRev : public QObject {
  Q_OBJECT
 public:
  int value() const { return m_value; }
  void bump()
  {
    ++m_value;
    emit changed(m_value);
  }
 signals:
  void changed(int rev);

 private:
  int m_value = 0;
};

class CloudJob : public QObject {
  Q_OBJECT
 public:
  QString phase = QStringLiteral("idle");
  std::optional<double> progress;
  std::optional<QString> error;
  std::optional<qint64> projectId;
  std::optional<qint64> jobId;
  std::optional<QJsonObject> pod;
  std::optional<QString> resultDir;
  QString name;
  QStringList log;  // newest first
  bool correctExposure = false;
  QSet<QString> excluded;

  static QList<CloudJob*>& pool();
  static CloudJobRev& rev();
  static CloudJob* spawn();
  static CloudJob* instance();
  static bool anyUploading();
  static bool anyActive();
  static void clearFinished();
  // The wait between two status polls (6 s; shorter in tests).
  static int& pollIntervalMs();

  static bool isFinished(const QString& phase);
  bool active() const { return !isFinished(phase); }

  // Both complete once the job is done or failed; they never fail.
  QFuture<void> start(const QString& datasetDir, const QString& token, bool correctExposure,
                      const QSet<QString>& excluded);
  QFuture<void> startCorvida(const QString& videoPath, const QString& token, const std::optional<QVariantMap>& options,
                             const QString& projectRoot);
  QString label() const;
  // The newest <scan>/Point clouds/*.trajectory.txt, or none.
  static std::optional<QString> trajectoireDuScan(const QString& scanDir);

  // The steps, public for their tests.
  void _add(const QString& line);
  void _phase(const QString& phase, std::optional<double> progress = std::nullopt);
  std::optional<QString> _prepareCasB(const QString& datasetDir);
  static std::optional<QString> _findLidarPly(const QString& datasetDir);
  static int _countImages(const QString& dir);

 signals:
  void changed();

 private:
  explicit CloudJob(QObject* parent = nullptr);
  struct Run;
  friend struct Run;
  // Resets the job for a new run of `input` and makes that run's chain.
  std::shared_ptr<Run> begin(const QString& input, const QString& token, const QString& jobName);
};

}  // namespace quarlis::app
