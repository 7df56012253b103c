/*
 * Finds the reference station nearest to a position among those with a file for a given day, and
 * downloads that file into a folder of its own. downloadNearestBase drives the steps: it loads the
 * catalogue, reads the day's listing through get, picks a station by haversine, then saves its
 * file through download. Both transfers run on fetch, which reports its end once through a
 * callback, with a null exception on success. Failures travel as CorsException and become user
 * messages in the last handlers. After a success the folder stays registered in downloadFolders
 * until the caller passes the path to removeDownload.
 */
#include "app/gnss/cors_download.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPromise>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QTimer>

#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>

#include "app/common/temp_folder.h"
#include "app/core/loc.h"
#include "app/core/net_service.h"
#include "app/core/prefs.h"

namespace quarlis::app {

namespace {

// The downloads' folders, each holding its owner's mark until removeDownload
// (on the event loop's thread, as the downloads).
std::map<QString, std::unique_ptr<TempFolder>>& downloadFolders()
{
  // Built on the first call. Erasing an entry destroys its TempFolder, and removeDownload counts
  // on that to delete the folder on disk.
  static std::map<QString, std::unique_ptr<TempFolder>> folders;
  return folders;
}

// For a silent server, downloadNearestBase replaces the listing's message with cors_server_down,
// while the file's 30 s appears inside cors_dl_failed.
constexpr int kListingConnectSeconds = 25;
constexpr int kFileConnectSeconds = 30;

// A failure to reach the server at all, as opposed to one it answered.
struct Unreachable : CorsException {
  using CorsException::CorsException;
};

// Errors that mean no server was reached. Others, such as a connection closed by the remote side,
// fall to default and keep their own text; fetch also requires that no answer had begun.
bool connectionError(QNetworkReply::NetworkError e)
{
  switch (e) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TimeoutError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyNotFoundError:
      return true;
    default:
      return false;
  }
}

// One GET: `sink` takes the body as it arrives. Until the first byte of the
// answer the wait is `connectSeconds`; afterwards each pause in the data may
// last at most stallSeconds().
void fetch(QObject* context, const QUrl& url, int connectSeconds, std::function<void(const QByteArray&)> sink,
           std::function<void(std::exception_ptr)> done)
{
  // A refused URL calls done before fetch returns, so a caller must have its promise and buffers
  // ready beforehand.
  if (!acceptableServiceUrl(url)) {
    done(std::make_exception_ptr(CorsException("URL refusée : " + url.toString())));
    return;
  }
  // One manager per request, owned by the context: destroying the context also ends the transfer.
  // The finished handler frees it otherwise.
  auto* manager = new QNetworkAccessManager(context);
  QNetworkRequest request(url);
  // Redirects are followed, except from https down to http.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
  QNetworkReply* reply = manager->get(request);
  auto* watchdog = new QTimer(reply);
  watchdog->setSingleShot(true);
  // Shared because the lambdas outlive this call. The first flag tells a server that never
  // answered from one that fell silent; the second tells the watchdog's abort from other errors.
  auto connected = std::make_shared<bool>(false);
  auto stalled = std::make_shared<bool>(false);
  QObject::connect(watchdog, &QTimer::timeout, reply, [reply, stalled] {
    *stalled = true;
    // abort() leads to the finished handler, which reads the flag, so the flag has to be set
    // first.
    reply->abort();
  });
  watchdog->start(connectSeconds * 1000);
  const auto progress = [watchdog, connected] {
    *connected = true;
    // start() restarts a running timer, so the limit applies to each pause and not to the whole
    // transfer: a slow but steady download may take as long as it needs.
    watchdog->start(CorsDownloader::stallSeconds() * 1000);
  };
  // The headers count as an answer even when no body follows yet.
  QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, progress);
  QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, sink, progress] {
    progress();
    // The body of an error answer is kept from the sink, so a 404 page never ends up in the saved
    // file.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status <= 399)
      sink(reply->readAll());
  });
  QObject::connect(reply, &QNetworkReply::finished, manager,
                   [reply, manager, sink, done, connected, stalled, connectSeconds] {
                     std::exception_ptr failure;
                     const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
                     // The order of these tests matters. Qt also sets an error for HTTP failures
                     // and for the watchdog's abort, so the status and the stall are examined
                     // before error(), whose text would be less precise.
                     if (status > 399) {
                       failure = std::make_exception_ptr(CorsException("HTTP " + QString::number(status)));
                     } else if (*stalled && !*connected) {
                       failure = std::make_exception_ptr(
                           Unreachable(QStringLiteral("pas de réponse en %1 s").arg(connectSeconds)));
                     } else if (*stalled) {
                       failure = std::make_exception_ptr(CorsException(
                           QStringLiteral("aucune donnée pendant %1 s").arg(CorsDownloader::stallSeconds())));
                     } else if (reply->error() != QNetworkReply::NoError) {
                       // A connection lost after the answer began is an ordinary failure, since
                       // the server was reached.
                       if (connectionError(reply->error()) && !*connected)
                         failure = std::make_exception_ptr(Unreachable(reply->errorString()));
                       else
                         failure = std::make_exception_ptr(CorsException(reply->errorString()));
                     } else {
                       // Takes the bytes that arrived after the last readyRead.
                       sink(reply->readAll());
                     }
                     // The reply is still emitting finished here, so deletion is left to the event
                     // loop.
                     reply->deleteLater();
                     manager->deleteLater();
                     done(failure);
                   });
}

// 1 January is 1; 5 March 2024 is 31 + 29 + 5 = 65.
int dayOfYear(const QDateTime& utc) { return utc.date().dayOfYear(); }

}  // namespace

QUrl CorsDownloader::archiveHost()
{
  return QUrl(Prefs::value(QStringLiteral("corsArchiveHost"), QStringLiteral("https://epncb.oma.be")).toString());
}

int CorsDownloader::stallSeconds()
{
  const int s = Prefs::value(QStringLiteral("corsStallSeconds"), 60).toInt();
  // Zero, a negative number or text that is no number (toInt gives 0) falls back to 60; a zero
  // interval would abort a transfer at once.
  return s > 0 ? s : 60;
}

// Returns nullopt when the file can't be opened or isn't a JSON object. Entries without two
// leading numbers are skipped, so an empty catalogue still loads and shows up later as
// cors_no_station. Further array elements are ignored.
std::optional<QHash<QString, QPair<double, double>>> CorsDownloader::loadCatalogue()
{
  QFile f(Prefs::value(QStringLiteral("corsCatalogue"), QStringLiteral(":/assets/cors_epn.json")).toString());
  if (!f.open(QIODevice::ReadOnly))
    return std::nullopt;
  const QJsonDocument doc = QJsonDocument::fromJson(f.readAll());
  if (!doc.isObject())
    return std::nullopt;
  QHash<QString, QPair<double, double>> out;
  const QJsonObject o = doc.object();
  for (auto it = o.begin(); it != o.end(); ++it) {
    const QJsonArray v = it.value().toArray();
    if (v.size() >= 2 && v[0].isDouble() && v[1].isDouble())
      out.insert(it.key(), {v[0].toDouble(), v[1].toDouble()});
  }
  return out;
}

// Great-circle distance in kilometres on a sphere 12742 km across, from degrees. Equal points give
// a = 0 and so 0; (0, 0) to (0, 180) gives a = 1, atan2(1, 0) = π/2 and about 20015 km.
double CorsDownloader::haversine(double lat1, double lon1, double lat2, double lon2)
{
  const double r = M_PI / 180;
  const double dLat = (lat2 - lat1) * r, dLon = (lon2 - lon1) * r;
  const double a = std::pow(std::sin(dLat / 2), 2) + std::cos(lat1 * r) * std::cos(lat2 * r) * std::pow(std::sin(dLon / 2), 2);
  return 12742 * std::atan2(std::sqrt(a), std::sqrt(1 - a));
}

// Gathers the body and decodes it in one go at the end, so a character split between two network
// chunks stays whole.
QFuture<QString> CorsDownloader::get(const QUrl& url)
{
  auto promise = std::make_shared<QPromise<QString>>();
  promise->start();
  auto body = std::make_shared<QByteArray>();
  fetch(this, url, kListingConnectSeconds, [body](const QByteArray& b) { body->append(b); },
        [promise, body](std::exception_ptr failure) {
          if (!failure) {
            // Stateless makes a sequence cut off at the end an error. The decoding happens on
            // conversion to QString, so text must be built before hasError() is asked.
            auto decoder = QStringDecoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
            const QString text = decoder(*body);
            if (decoder.hasError())
              failure = std::make_exception_ptr(CorsException(QStringLiteral("UTF-8 invalide")));
            else
              promise->addResult(text);
          }
          if (failure)
            promise->setException(failure);
          promise->finish();
        });
  return promise->future();
}

// Opens the file before asking the network, so an unwritable path fails without a request. On a
// later failure the partial file stays, and the caller removes it.
QFuture<void> CorsDownloader::download(const QUrl& url, const QString& path)
{
  auto promise = std::make_shared<QPromise<void>>();
  promise->start();
  auto file = std::make_shared<QFile>(path);
  if (!file->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    promise->setException(std::make_exception_ptr(CorsException(file->errorString())));
    promise->finish();
    return promise->future();
  }
  fetch(this, url, kFileConnectSeconds, [file](const QByteArray& b) { file->write(b); },
        [promise, file, path](std::exception_ptr failure) {
          // Closing flushes the buffered bytes, which the size check below needs to see.
          file->close();
          // Up to 999 bytes counts as empty; 1000 passes.
          if (!failure && QFileInfo(path).size() <= 999)
            failure = std::make_exception_ptr(CorsException(QStringLiteral("fichier vide")));
          if (failure)
            promise->setException(failure);
          promise->finish();
        });
  return promise->future();
}

QFuture<QString> CorsDownloader::downloadNearestBase(const QDateTime& date,
                                                      std::function<void(const QString&)> onStatus, double lat,
                                                      double lon)
{
  auto promise = std::make_shared<QPromise<QString>>();
  promise->start();
  const auto fail = [promise](const QString& message) {
    promise->setException(std::make_exception_ptr(CorsException(message)));
    promise->finish();
  };
  const auto catalogue = loadCatalogue();
  if (!catalogue) {
    fail(QStringLiteral("Catalogue de stations introuvable."));
    return promise->future();
  }
  // The day is the UTC one: 00:30 on 6 March at UTC+2 is 22:30 on 5 March and looks in that day's
  // folder.
  const QDateTime utc = date.toUTC();
  const QString yyyy = QString::number(utc.date().year());
  const int day = dayOfYear(utc);
  // Padded to three digits: day 65 of 2024 gives /pub/obs/2024/065/.
  const QString ddd = QStringLiteral("%1").arg(day, 3, 10, QLatin1Char('0'));
  QUrl root = archiveHost();
  const QString listing = root.toString(QUrl::StripTrailingSlash) + "/pub/obs/" + yyyy + "/" + ddd + "/";
  onStatus(l10n::tr("cors_searching"));
  get(QUrl(listing))
      .then(this,
            [=, this](const QString& text) {
              // Captures the nine-character station id of names ending in MO.crx.gz; other
              // endings, such as MN.rnx.gz, don't match.
              static const QRegularExpression idPattern(
                  QStringLiteral("([A-Z0-9]{9})_R_\\d+_01D_30S_MO\\.crx\\.gz"));
              // A listing may name a file twice, in the link and in its text. Duplicates are
              // dropped and the listing's order kept, so at equal distance the first station wins.
              QStringList ids;
              for (auto it = idPattern.globalMatch(text); it.hasNext();) {
                const QString id = it.next().captured(1);
                if (!ids.contains(id))
                  ids << id;
              }
              if (ids.isEmpty())
                return fail(l10n::trf("cors_no_data", yyyy, day));
              std::optional<QString> best;
              double bestKm = 0;
              for (const QString& id : ids) {
                // The catalogue is keyed by the first four characters: NEAR00FRA is looked up as
                // NEAR. A station without a known position is passed over.
                const auto it = catalogue->find(id.left(4));
                if (it == catalogue->end())
                  continue;
                const double km = haversine(lat, lon, it->first, it->second);
                // bestKm starts at 0, so the first candidate has to be accepted through !best.
                if (!best || km < bestKm) {
                  best = id;
                  bestKm = km;
                }
              }
              if (!best)
                return fail(l10n::tr("cors_no_station"));
              // The limit applies to the unrounded distance: 300 passes, while 300.4 fails and is
              // shown as 300.
              if (bestKm > 300)
                return fail(l10n::trf("cors_too_far", qint64(std::llround(bestKm))));
              const QString code = best->left(4);
              onStatus(l10n::trf("cors_downloading", code, qint64(std::llround(bestKm))));
              // Rebuilt from the id and the day, for example
              // NEAR00FRA_R_20240650000_01D_30S_MO.crx.gz.
              const QString name = *best + "_R_" + yyyy + ddd + "0000_01D_30S_MO.crx.gz";
              // A private folder, not a guessable name in the shared temporary folder.
              auto made = std::make_unique<TempFolder>(QStringLiteral("cors_"));
              const QString folder = made->path();
              // Registered before the transfer starts, so the failure handlers can remove the
              // folder through removeDownload. An empty path means none was made.
              if (!folder.isEmpty())
                downloadFolders()[folder] = std::move(made);
              if (folder.isEmpty())
                return fail(l10n::trf("cors_dl_failed", code, QStringLiteral("mkdtemp")));
              const QString target = folder + "/" + name;
              download(QUrl(listing + name), target)
                  .then(this,
                        [promise, target] {
                          // The folder outlives this call; from here the caller has to remove it.
                          promise->addResult(target);
                          promise->finish();
                        })
                  .onFailed(this, [promise, code, target](const CorsException& e) {
                    // The caller never learns the path of a failed download, so the folder has to
                    // go here.
                    removeDownload(target);
                    promise->setException(
                        std::make_exception_ptr(CorsException(l10n::trf("cors_dl_failed", code, e.message))));
                    promise->finish();
                  })
                  .onFailed(this, [promise, code, target] {
                    // Reached for exceptions other than CorsException, which the handler before
                    // this one has consumed.
                    removeDownload(target);
                    promise->setException(std::make_exception_ptr(
                        CorsException(l10n::trf("cors_dl_failed", code, QStringLiteral("?")))));
                    promise->finish();
                  });
            })
      .onFailed(this, [fail](const CorsException& e) {
        // Unreachable arrives here as its base type. This chain covers the listing; a failed file
        // transfer is handled by the inner one.
        if (dynamic_cast<const Unreachable*>(&e))
          fail(l10n::tr("cors_server_down"));
        else
          fail(l10n::trf("cors_net_failed", e.message));
      })
      .onFailed(this, [fail] { fail(l10n::trf("cors_net_failed", QStringLiteral("?"))); });
  return promise->future();
}

void removeDownload(const QString& path)
{
  const QFileInfo f(path);
  const QString folder = f.absolutePath();
  // Acts on a cors_ folder lying directly in the temporary folder, and otherwise does nothing.
  // With /tmp as that folder, /tmp/cors_ab/x.gz leads to removing /tmp/cors_ab, while /data/x.gz
  // is ignored.
  if (!QFileInfo(folder).fileName().startsWith(QLatin1String("cors_")) ||
      QFileInfo(folder).absolutePath() != QFileInfo(QDir::tempPath()).absoluteFilePath())
    return;
  // Ours: its mark goes with it; else one a run that died left.
  if (downloadFolders().erase(folder) == 0)
    QDir(folder).removeRecursively();
}

}  // namespace quarlis::app
