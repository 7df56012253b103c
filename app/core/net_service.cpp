/*
 * Builds addresses under one process-wide service host and runs HTTP GETs, either into a string or
 * into a file. serviceUrl joins a path to the host kept in hostSlot, and acceptableServiceUrl is
 * asked before a URL is opened or requested. Each transfer has its own QNetworkAccessManager,
 * which is also the context of its handlers. These share their state through shared pointers and
 * post the outcome to the caller's event loop with a zero-delay timer.
 */
#include "app/core/net_service.h"

#include "app/core/loc.h"

#include <QDesktopServices>
#include <QFile>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QStringDecoder>
#include <QTimer>

#ifndef QUARLIS_SERVICE_HOST
#define QUARLIS_SERVICE_HOST "https://quarlis.example"
#endif

namespace quarlis::app {
namespace {

QUrl& hostSlot()
{
  // Runs once, on first use. A build setting that fails the check leaves an empty URL, so
  // serviceUrl returns an empty one and requests built from it are refused.
  static QUrl host = [] {
    QUrl built(QStringLiteral(QUARLIS_SERVICE_HOST));
    return acceptableServiceUrl(built) ? built : QUrl();
  }();
  return host;
}

bool isLoopbackHost(const QString& host)
{
  if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
    return true;
  QHostAddress address;
  // setAddress parses literal addresses and resolves no names, so 127.0.0.1.example.org fails here
  // although it begins like a loopback address.
  return address.setAddress(host) && address.isLoopback();
}

void deliverLater(QObject* context, NetReply done, std::optional<QString> body)
{
  QTimer::singleShot(0, context, [done = std::move(done), body = std::move(body)] { done(body); });
}

}  // namespace

bool acceptableServiceUrl(const QUrl& url)
{
  if (!url.isValid() || url.host().isEmpty())
    return false;
  const QString scheme = url.scheme().toLower();
  return scheme == QLatin1String("https") || (scheme == QLatin1String("http") && isLoopbackHost(url.host()));
}

QUrl serviceHost() { return hostSlot(); }

bool setServiceHost(const QUrl& root)
{
  if (!acceptableServiceUrl(root))
    return false;
  hostSlot() = root;
  return true;
}

QUrlQuery langQuery()
{
  QUrlQuery query;
  query.addQueryItem(QStringLiteral("lang"), Loc::instance().lang());
  return query;
}

QUrl serviceUrl(const QString& path, const QUrlQuery& query)
{
  QUrl url = serviceHost();
  if (url.isEmpty())
    return {};
  QString base = url.path();
  // A host path of /app/ with the path /version/x gives /app/version/x; `path` must bring its own
  // leading slash.
  while (base.endsWith('/'))
    base.chop(1);
  url.setPath(base + path);
  url.setQuery(query.isEmpty() ? QUrlQuery() : query);
  return url;
}

void openServicePage(const QString& path, const QUrlQuery& query)
{
  const QUrl url = serviceUrl(path, query);
  if (acceptableServiceUrl(url))
    QDesktopServices::openUrl(url);
}

void netGet(const QUrl& url, int timeoutSec, QObject* context, NetReply done)
{
  if (!acceptableServiceUrl(url)) {
    deliverLater(context, std::move(done), std::nullopt);
    return;
  }
  // A transfer timeout of 0 would switch the limit off, so 0 and negative values become 1 second;
  // 8 gives 8000 ms per stage and 24000 ms overall.
  const int stepMs = std::max(1, timeoutSec) * 1000;
  // One client per call, closed with it on every path.
  auto* manager = new QNetworkAccessManager();
  QNetworkRequest request(url);
  request.setRawHeader("cache-control", "no-cache");
  // No progress for T at any stage (connection, head, body) fails the call.
  request.setTransferTimeout(stepMs);
  QNetworkReply* reply = manager->get(request);
  auto finished = std::make_shared<bool>(false);
  // Every outcome ends here, and the flag lets only the first one count. The reply is disconnected
  // before abort(), which emits finished at once and would otherwise call back in. Deleting the
  // manager also frees its children, the reply and the timer.
  auto finish = [manager, reply, finished, context = QPointer<QObject>(context), done](std::optional<QString> body) {
    if (*finished)
      return;
    *finished = true;
    reply->disconnect();
    reply->abort();
    manager->deleteLater();
    if (context)
      deliverLater(context, done, std::move(body));
  };
  // The three stages together never take more than about 3 T.
  auto* overall = new QTimer(manager);
  overall->setSingleShot(true);
  QObject::connect(overall, &QTimer::timeout, manager, [finish] { finish(std::nullopt); });
  overall->start(3 * stepMs);
  QObject::connect(reply, &QNetworkReply::metaDataChanged, manager, [reply, finish] {
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // A status such as 500 fails the call at the head, without waiting for the body. A redirect
    // has a target and is let through, so that the answer it leads to decides.
    if (status.isValid() && status.toInt() != 200 &&
        !reply->attribute(QNetworkRequest::RedirectionTargetAttribute).isValid())
      finish(std::nullopt);
  });
  QObject::connect(reply, &QNetworkReply::finished, manager, [reply, finish] {
    if (reply->error() != QNetworkReply::NoError ||
        reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200) {
      finish(std::nullopt);
      return;
    }
    const QByteArray bytes = reply->readAll();
    // Stateless makes a sequence cut off at the end an error instead of keeping it for a next
    // call. hasError() must be read after the conversion to QString.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
      finish(std::nullopt);
    else
      finish(std::move(text));
  });
}

void netDownload(const QUrl& url, const QString& path, int stallSec, QObject* context, NetChunk onChunk,
                 std::function<void(NetDownload)> done)
{
  auto report = [context = QPointer<QObject>(context), done = std::move(done)](const NetDownload& result) {
    if (context)
      QTimer::singleShot(0, context, [done, result] { done(result); });
  };
  if (!acceptableServiceUrl(url)) {
    NetDownload refused;
    refused.error = QStringLiteral("adresse refusée : ") + url.toString();
    report(refused);
    return;
  }
  auto* manager = new QNetworkAccessManager();
  QNetworkRequest request(url);
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
  // Limits the silence between data, not the whole transfer, so a large file may take as long as
  // it needs.
  request.setTransferTimeout(std::max(1, stallSec) * 1000);
  QNetworkReply* reply = manager->get(request);
  auto file = std::make_shared<QFile>(path);
  auto state = std::make_shared<NetDownload>();
  // Writes what has arrived of a 200 answer; the bodies of others are dropped.
  auto drain = [reply, file, state, onChunk = std::move(onChunk)] {
    if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200 || !state->error.isEmpty()) {
      reply->readAll();
      return;
    }
    // Opened only for a 200 answer, so another status leaves an existing file untouched. The final
    // drain also gets here, so an empty 200 body still yields an empty file.
    if (!file->isOpen() && !file->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
      // The error must be set before abort(), which emits finished at once; that handler runs
      // drain again and reports the error it finds.
      state->error = QStringLiteral("écriture impossible : ") + file->fileName();
      reply->abort();
      return;
    }
    const QByteArray chunk = reply->readAll();
    if (chunk.isEmpty())
      return;
    if (file->write(chunk) != chunk.size()) {
      state->error = QStringLiteral("écriture impossible : ") + file->fileName();
      reply->abort();
      return;
    }
    state->bytes += chunk.size();
    if (onChunk)
      onChunk(state->bytes, reply->header(QNetworkRequest::ContentLengthHeader).toLongLong());
  };
  QObject::connect(reply, &QNetworkReply::readyRead, manager, drain);
  QObject::connect(reply, &QNetworkReply::finished, manager, [reply, manager, file, state, drain, report] {
    drain();
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    state->status = status.toInt();
    // A status such as 404 is passed on in `status` with `error` left empty, so callers must look
    // at both.
    if (state->error.isEmpty() && reply->error() != QNetworkReply::NoError && (!status.isValid() || state->status == 200))
      state->error = reply->errorString();
    if (state->status == 200 && state->error.isEmpty() && !file->isOpen() &&
        !file->open(QIODevice::WriteOnly | QIODevice::Truncate))
      state->error = QStringLiteral("écriture impossible : ") + file->fileName();
    // write() may only have filled QFile's buffer; flushing brings a late write failure to light
    // before the result is reported.
    if (file->isOpen() && !file->flush() && state->error.isEmpty())
      state->error = QStringLiteral("écriture impossible : ") + file->fileName();
    file->close();
    reply->deleteLater();
    manager->deleteLater();
    report(*state);
  });
}

}  // namespace quarlis::app
