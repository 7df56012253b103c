#pragma once
// The day's observation file of the nearest permanent reference station,
// fetched from a public GNSS archive when a scan has no base of its own.
#include <QDateTime>
#include <QFuture>
#include <QHash>
#include <QObject>
#include <QPair>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>
#include <stdexcept>

namespace quarlis::app {

// A failed step; its message is shown to the user.
struct CorsException : std::exception {
  explicit CorsException(QString m) : message(std::move(m)), utf8(message.toUtf8()) {}
  const char* what() const noexcept override { return utf8.constData(); }
  QString message;
  QByteArray utf8;
};

class CorsDownloader : public QObject {
  Q_OBJECT
 public:
  explicit CorsDownloader(QObject* parent = nullptr) : QObject(parent) {}

  // The archive's root (preference corsArchiveHost): https, or http on a
  // loopback host (tests); anything else is refused.
  static QUrl archiveHost();
  // Seconds without data after which a transfer fails (preference corsStallSeconds, 60).
  static int stallSeconds();
  // The station catalogue (preference corsCatalogue, else the built-in asset): code -> latitude, longitude.
  static std::optional<QHash<QString, QPair<double, double>>> loadCatalogue();

  // The path of the downloaded file, inside a private folder of its own
  // (cors_XXXXXX in the temporary folder, carrying its owner's mark) that
  // the caller removes with removeDownload; fails with a CorsException.
  QFuture<QString> downloadNearestBase(const QDateTime& date, std::function<void(const QString&)> onStatus,
                                       double lat, double lon);

  QFuture<QString> get(const QUrl& url);
  QFuture<void> download(const QUrl& url, const QString& path);

  static double haversine(double lat1, double lon1, double lat2, double lon2);
};

// Removes a downloaded base's private folder (only one of ours).
void removeDownload(const QString& path);

}  // namespace quarlis::app
