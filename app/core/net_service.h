#pragma once
// The maker's service host (web site, version manifest, install ping, help
// pages) and the one HTTP GET routine every service call goes through.
#include <QObject>
#include <QString>
#include <QUrl>
#include <QUrlQuery>

#include <functional>
#include <optional>

namespace quarlis::app {

// The service host's root, a build setting (QUARLIS_SERVICE_HOST). Only an
// https host is used; plain http only for a loopback host (tests).
QUrl serviceHost();
// Replaces the host for this process (tests); refused (false) unless the
// address is https, or http on a loopback host.
bool setServiceHost(const QUrl& root);
bool acceptableServiceUrl(const QUrl& url);

// The host's root with `path` and, in their order, the query keys.
QUrl serviceUrl(const QString& path, const QUrlQuery& query = {});

// The query asking a page in the application's language ("lang=fr").
QUrlQuery langQuery();

// Opens a page of the service host in the external browser; a failure is not reported.
void openServicePage(const QString& path, const QUrlQuery& query = {});

using NetReply = std::function<void(std::optional<QString> body)>;

// HTTP GET of `url` with `cache-control: no-cache`: `done` gets the body,
// decoded as strict UTF-8, or nothing on any failure (not https/loopback
// http, status other than 200, malformed UTF-8, no progress within
// `timeoutSec` at any stage, or more than three times that in all). `done`
// runs on the calling thread's event loop, never inside the call, and not at
// all when `context` is destroyed first.
void netGet(const QUrl& url, int timeoutSec, QObject* context, NetReply done);
inline void netGet(const QUrl& url, QObject* context, NetReply done) { netGet(url, 8, context, std::move(done)); }

struct NetDownload {
  int status = 0;     // the answer's HTTP status; 0 when none came
  QString error;      // the client's failure text; empty when the transfer went through
  qint64 bytes = 0;   // bytes written
};
// Received bytes and the announced length (0 or less: none), after each chunk.
using NetChunk = std::function<void(qint64 received, qint64 total)>;

// HTTP GET of `url` (https, or http on a loopback host) streamed into the
// file `path`, which is replaced, only when the status is 200; the file holds
// what arrived when the transfer breaks. Fails when no data comes for
// `stallSec`. `done` runs on the event loop, never inside the call, and not
// at all when `context` is destroyed first.
void netDownload(const QUrl& url, const QString& path, int stallSec, QObject* context, NetChunk onChunk,
                 std::function<void(NetDownload)> done);

}  // namespace quarlis::app
