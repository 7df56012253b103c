// The reference-station base of a scan, fetched for the extraction driver.
#include "app/core/loc.h"
#include "app/gnss/cors_download.h"
#include "app/models/app_model.h"

#include <QFileInfo>
#include <QPromise>
#include <QRegularExpression>
#include <QTimer>

#include <memory>

namespace quarlis::app {

QFuture<std::optional<QString>> AppModel::downloadCorsBase(const Source& source)
{
  // The scan's UTC day: a yyyymmddhhmmss stamp in its name, else its file's date.
  QDateTime date;
  // The pattern is not anchored, so the stamp may sit anywhere in the name. The six time digits
  // must be present but are not captured, since only the day counts.
  static const QRegularExpression stamp(QStringLiteral("(\\d{4})(\\d{2})(\\d{2})\\d{6}"));
  const QString name = QFileInfo(source.src).fileName();
  if (const auto m = stamp.match(name); m.hasMatch())
    date = QDateTime(QDate(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt()), QTime(0, 0),
                     Qt::UTC);
  // Also reached when the digits match but name no real day, such as month 13.
  if (!date.isValid())
    date = QFileInfo(source.src).lastModified().toUTC();

  // Shared because several copyable callbacks need it, and a QPromise can only be moved.
  auto promise = std::make_shared<QPromise<std::optional<QString>>>();
  promise->start();
  auto* downloader = new CorsDownloader(this);
  // The failure path shows the text for ms milliseconds, then answers with no value instead of an
  // exception, so runExtraction goes on without a base.
  const auto finishAfter = [this, promise, downloader](const QString& text, int ms) {
    status = text;
    notify();
    QTimer::singleShot(ms, this, [promise, downloader] {
      promise->addResult(std::nullopt);
      promise->finish();
      downloader->deleteLater();
    });
  };
  downloader
      ->downloadNearestBase(date,
                            [this](const QString& text) {
                              status = text;
                              notify();
                            },
                            geoLat.value_or(0), geoLon.value_or(0))
      .then(this,
            [promise, downloader](const QString& path) {
              promise->addResult(std::optional<QString>(path));
              promise->finish();
              downloader->deleteLater();
            })
      .onFailed(this, [finishAfter](const CorsException& e) { finishAfter("PPK : " + e.message, 2200); })
      .onFailed(this, [finishAfter](const std::exception& e) {
        // Reached for exceptions the CorsException handler did not take; that one has to stand
        // first in the chain to keep its own wording.
        finishAfter(l10n::trf("am_base_dl_failed", QString::fromUtf8(e.what())), 1500);
      });
  return promise->future();
}

}  // namespace quarlis::app
