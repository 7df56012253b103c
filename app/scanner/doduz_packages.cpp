// The published packages: version manifests, downloads checked against
// their digest into a per-user cache, and the assets as the fallback.
#include "app/scanner/doduz_installer.h"

#include "app/common/cloud_request.h"
#include "app/common/digest.h"
#include "app/core/loc.h"
#include "app/core/net_service.h"
#include "app/core/startup_steps.h"
#include "platform/app_folders.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QUrl>

#include <map>

namespace quarlis::app {

using l10n::trf;

namespace {

// Manifests fetched from the network during this run, by URL.
std::map<QString, Manifest>& manifestes()
{
  // Built on the first call, so the start-up registration at the end of the file cannot meet an
  // unconstructed map. Only manifests that came from the network are stored; one read back from
  // disk is not, so the next request tries the service again.
  static std::map<QString, Manifest> fetched;
  return fetched;
}

// Downloads under way, by cache name: a second fetch of one waits for the first.
std::map<QString, QFuture<std::optional<QString>>>& inFlight()
{
  static std::map<QString, QFuture<std::optional<QString>>> running;
  return running;
}

// The last path segment, percent-decoded; empty when it is not a plain file name.
QString plainFileName(const QUrl& url)
{
  // The path is split while still encoded and decoded afterwards, so an encoded slash stays inside
  // the segment and is caught below: "/p/..%2Fadb" gives "../adb", which is refused.
  const QString segment = QUrl::fromPercentEncoding(url.path(QUrl::FullyEncoded).section('/', -1).toUtf8());
  // The result is appended to the cache folder, so it must not be able to name a folder or leave
  // it. An address ending in "/" has an empty last segment and is refused too.
  if (segment.isEmpty() || segment == QLatin1String(".") || segment == QLatin1String("..") ||
      segment.contains('/') || segment.contains(QChar(0)))
    return {};
  return segment;
}

// Package and script addresses: https with a plain file name only.
bool acceptablePackageUrl(const QString& text)
{
  // Strict mode refuses a malformed address instead of repairing it.
  const QUrl url(text, QUrl::StrictMode);
  return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty() &&
         !plainFileName(url).isEmpty();
}

// Reads an asset as text without its surrounding blanks, so "1.2.0\n" becomes "1.2.0". A file that
// cannot be opened gives "?", which _plusRecent takes as older than whatever is published.
QString readAsset(const QString& relative)
{
  QFile f(DoduzInstaller::assetRoot() + '/' + relative);
  if (!f.open(QIODevice::ReadOnly))
    return QStringLiteral("?");
  return QString::fromUtf8(f.readAll()).trimmed();
}

// The script needs both its address and its digest. With one missing the answer is an empty
// result, not a failure, and nothing is requested.
QFuture<std::optional<QString>> fetchDiag(const std::optional<Manifest>& m)
{
  if (!m || !m->diagUrl || !m->diagSha256)
    return QtFuture::makeReadyFuture(std::optional<QString>());
  return DoduzInstaller::_fichierPublie(*m->diagUrl, *m->diagSha256);
}

// One (manifest, asset version) pair of the pre-fetch.
QFuture<void> prefetch(const QUrl& manifest, const QString& assetVersion)
{
  QObject* app = QCoreApplication::instance();
  return DoduzInstaller::_plusRecent(manifest, assetVersion)
      .then(app,
            [app](const std::optional<Manifest>& m) {
              if (!m)
                return QtFuture::makeReadyFuture();
              // The package's outcome is ignored on purpose of order only: the script is tried
              // after it, whether or not the package arrived. The last step drops the value, so
              // callers learn just that the work has ended.
              return DoduzInstaller::_fichierPublie(m->url, m->sha256)
                  .then(app, [m](const std::optional<QString>&) { return fetchDiag(m); })
                  .unwrap()
                  .then([](const std::optional<QString>&) {});
            })
      .unwrap();
}

}  // namespace

// Version, address and digest must all be texts; unknown fields are ignored. A text in "diag_url"
// that is not an acceptable address rejects the whole manifest, whereas a "diag_sha256" that is
// not a text is merely left out, and fetchDiag then fetches no script.
std::optional<Manifest> Manifest::parse(const QByteArray& body)
{
  try {
    const QJsonObject o = cloud::jsonObject(body);
    const QJsonValue version = o.value(QStringLiteral("version")), url = o.value(QStringLiteral("url")),
                     sha = o.value(QStringLiteral("sha256"));
    // A version given as a JSON number is refused, since 1.10 would be read as 1.1.
    if (!version.isString() || !url.isString() || !sha.isString() || !acceptablePackageUrl(url.toString()))
      return std::nullopt;
    Manifest m{version.toString(), url.toString(), sha.toString(), std::nullopt, std::nullopt};
    const QJsonValue diagUrl = o.value(QStringLiteral("diag_url")), diagSha = o.value(QStringLiteral("diag_sha256"));
    if (diagUrl.isString()) {
      if (!acceptablePackageUrl(diagUrl.toString()))
        return std::nullopt;
      m.diagUrl = diagUrl.toString();
    }
    if (diagSha.isString())
      m.diagSha256 = diagSha.toString();
    return m;
  } catch (const cloud::Unreadable&) {
    return std::nullopt;
  }
}

// Compares the first four dot-separated parts as numbers, and the first difference decides. "1.10"
// is above "1.9" because 10 > 9, and "1.2-beta" equals "1.0" because "2-beta" counts as 0. A fifth
// part is never looked at.
int DoduzInstaller::compareVersions(const QString& a, const QString& b)
{
  const QStringList pa = a.split('.'), pb = b.split('.');
  for (int i = 0; i < 4; ++i) {
    // A part that is not an integer counts as 0, like a missing one.
    const long long va = i < pa.size() ? pa[i].toLongLong() : 0;
    const long long vb = i < pb.size() ? pb[i].toLongLong() : 0;
    if (va != vb)
      return va < vb ? -1 : 1;
  }
  return 0;
}

QString DoduzInstaller::bundledVersion() { return readAsset(QStringLiteral("doduz_agent/VERSION")); }

QString DoduzInstaller::bundledQsVersion() { return readAsset(QStringLiteral("doduz_qs/VERSION")); }

// Creates the folder on each call, so it reappears if it was deleted during the run. A failure to
// create it is not reported here; it shows when a file in it is opened.
QString DoduzInstaller::_cache()
{
  const QString folder = platform::appSupportFolder() + QStringLiteral("/doduz_paquets");
  QDir().mkpath(folder);
  return folder;
}

QString DoduzInstaller::_nomFichier(const QString& url) { return plainFileName(QUrl(url)); }

QUrl DoduzInstaller::agentManifestUrl() { return serviceUrl(QStringLiteral("/version/doduz_agent.json")); }

QUrl DoduzInstaller::qsManifestUrl() { return serviceUrl(QStringLiteral("/version/doduz_qs.json")); }

// Clears the memory only. The copies on disk stay, and the next _manifeste asks the service before
// it falls back on them.
void DoduzInstaller::forgetManifests() { manifestes().clear(); }

// Looks in memory, then on the network, then on disk. The future ends with an empty value when
// none of them serves, and that outcome is not remembered, so a later call tries again.
QFuture<std::optional<Manifest>> DoduzInstaller::_manifeste(const QUrl& url)
{
  const QString key = url.toString();
  if (const auto it = manifestes().find(key); it != manifestes().end())
    return QtFuture::makeReadyFuture(std::optional<Manifest>(it->second));
  auto p = cloud::promise<std::optional<Manifest>>();
  const QString name = plainFileName(url);
  if (name.isEmpty()) {
    cloud::resolve(p, std::optional<Manifest>());
    return p->future();
  }
  // The disk copy is named after the last segment of the address, so two manifests need different
  // file names to keep separate copies.
  const QString local = _cache() + '/' + name;
  cloud::Exchange exchange;
  exchange.url = url;
  exchange.connectTimeoutSec = 6;
  exchange.headTimeoutSec = 8;
  cloud::call(std::move(exchange), [p, key, local](const cloud::Answer& answer) {
    if (answer.ok() && answer.status == 200) {
      // A 200 answer that does not parse is treated like no answer and falls through to the disk
      // copy, which it does not overwrite.
      if (std::optional<Manifest> m = Manifest::parse(answer.body)) {
        manifestes()[key] = *m;
        // QSaveFile replaces the old copy only at commit, so an interrupted write leaves the
        // previous manifest intact. If saving fails, the manifest just received is still returned.
        QSaveFile out(local);
        if (out.open(QIODevice::WriteOnly)) {
          out.write(answer.body);
          out.commit();
        }
        cloud::resolve(p, std::move(m));
        return;
      }
    }
    // Offline, a manifest counts only together with the package it announces.
    std::optional<Manifest> cached;
    QFile f(local);
    if (f.open(QIODevice::ReadOnly))
      cached = Manifest::parse(f.readAll());
    // Only the package's presence is tested here; its digest is compared when _fichierPublie takes
    // the file.
    if (cached && !QFile::exists(_cache() + '/' + _nomFichier(cached->url)))
      cached.reset();
    cloud::resolve(p, std::move(cached));
  });
  return p->future();
}

// Gives the manifest only if its version is strictly above the asset's. With "2.0.0" on both sides
// the result is empty, and callers keep the asset.
QFuture<std::optional<Manifest>> DoduzInstaller::_plusRecent(const QUrl& url, const QString& current)
{
  return _manifeste(url).then([current](const std::optional<Manifest>& m) -> std::optional<Manifest> {
    if (!m)
      return std::nullopt;
    // A missing asset version ("?") makes any published one newer.
    if (current != QLatin1String("?") && compareVersions(m->version, current) <= 0)
      return std::nullopt;
    return m;
  });
}

// Gives the path of the checked file in the cache, or an empty value. avantTelechargement runs
// only when this call starts a request itself, not on a cache hit; echec receives the reason for a
// failure.
QFuture<std::optional<QString>> DoduzInstaller::_fichierPublie(const QString& url, const QString& sha256,
                                                               std::function<void()> avantTelechargement,
                                                               std::function<void(const QString&)> echec)
{
  const QString name = _nomFichier(url);
  // Keyed by the cache name, which two addresses may share.
  if (const auto it = inFlight().find(name); it != inFlight().end())
    return it->second
        .then(QCoreApplication::instance(),
              [url, sha256, avantTelechargement, echec](const std::optional<QString>&) {
                // The whole call is repeated instead of sharing the first result, because the
                // digest wanted may differ. With the same digest the file is now in the cache and
                // no second request is made; with another one it is downloaded again.
                return _fichierPublie(url, sha256, avantTelechargement, echec);
              })
        .unwrap();
  auto p = cloud::promise<std::optional<QString>>();
  if (name.isEmpty()) {
    if (echec)
      echec(QStringLiteral("adresse"));
    cloud::resolve(p, std::optional<QString>());
    return p->future();
  }
  const QString target = _cache() + '/' + name;
  // The digest is recomputed on each call, so a damaged file, or an older package under the same
  // name, is not served.
  if (QFile::exists(target) && sha256FileHex(target) == sha256) {
    cloud::resolve(p, std::optional<QString>(target));
    return p->future();
  }
  if (avantTelechargement)
    avantTelechargement();
  // Entered before the request starts, so the entry exists by the time the answer erases it.
  inFlight()[name] = p->future();
  cloud::Exchange exchange;
  exchange.url = QUrl(url);
  exchange.connectTimeoutSec = 10;
  exchange.headTimeoutSec = 120;
  cloud::call(std::move(exchange), [p, name, sha256, target, echec](const cloud::Answer& answer) {
    // Must come before the promise is resolved. A waiting call repeats itself then, and would find
    // a finished download still listed and wait on it again.
    inFlight().erase(name);
    auto fail = [&](const QString& error) {
      if (echec)
        echec(error);
      // An older file under this name goes as well, so a manifest cached with it no longer counts
      // offline.
      QFile::remove(target);
      cloud::resolve(p, std::optional<QString>());
    };
    if (!answer.ok())
      return fail(answer.errorText);
    if (answer.status != 200)
      return fail(QStringLiteral("HTTP ") + QString::number(answer.status));
    // Exact text: a manifest must give its digest in lower case.
    if (sha256Hex(answer.body) != sha256)
      return fail(QStringLiteral("empreinte"));
    QFile::remove(target + QStringLiteral(".part"));
    QFile part(target + QStringLiteral(".part"));
    // The size comparison and the flush bring out a full disk before the file takes its final
    // name.
    if (!part.open(QIODevice::WriteOnly) || part.write(answer.body) != answer.body.size() || !part.flush())
      return fail(part.errorString());
    part.close();
    // QFile::rename does not overwrite, so the old file has to go first. The final name thus only
    // ever receives complete, checked bytes.
    QFile::remove(target);
    if (!QFile::rename(part.fileName(), target))
      return fail(QStringLiteral("renommage"));
    cloud::resolve(p, std::optional<QString>(target));
  });
  return p->future();
}

QFuture<std::optional<QString>> DoduzInstaller::_agentPublie()
{
  return _plusRecent(agentManifestUrl(), bundledVersion())
      .then(m_alive.get(),
            [this](const std::optional<Manifest>& m) {
              if (!m)
                return QtFuture::makeReadyFuture(std::optional<QString>());
              // No callback for the start of the download, so a successful fetch logs nothing.
              return _fichierPublie(m->url, m->sha256, {}, [this](const QString& error) {
                _log(trf(QStringLiteral("qs_download_failed"), error));
              });
            })
      .unwrap();
}

// Unlike _agentPublie, this ends with a usable path or fails with AdbUnavailable: when no
// published package is obtained, the asset is copied out.
QFuture<QString> DoduzInstaller::_paquetQs()
{
  QObject* context = m_alive.get();
  return _plusRecent(qsManifestUrl(), bundledQsVersion())
      .then(context,
            [this](const std::optional<Manifest>& m) {
              if (!m)
                return QtFuture::makeReadyFuture(std::optional<QString>());
              // Copied because the callback may run after m is gone, when this download first
              // waits for another of the same name.
              const QString version = m->version;
              return _fichierPublie(
                  m->url, m->sha256, [this, version] { _log(trf(QStringLiteral("qs_downloading"), version)); },
                  [this](const QString& error) { _log(trf(QStringLiteral("qs_download_failed"), error)); });
            })
      .unwrap()
      .then(context, [](const std::optional<QString>& published) {
        if (published)
          return *published;
        // The asset's copy, in the user's private folder (never a shared temporary name).
        QFile asset(assetRoot() + QStringLiteral("/doduz_qs/quarlis-doduz.tar.gz"));
        if (!asset.open(QIODevice::ReadOnly))
          throw AdbUnavailable("paquet quarlis-doduz absent des ressources");
        if (!platform::makePrivateFolder(adbFolder()))
          throw AdbUnavailable("dossier privé inutilisable : " + adbFolder().toStdString());
        const QString copy = adbFolder() + QStringLiteral("/quarlis-doduz.tar.gz");
        QSaveFile out(copy);
        // Commit is reached only if as many bytes were written as the asset holds; otherwise
        // QSaveFile discards the copy.
        if (!out.open(QIODevice::WriteOnly) || out.write(asset.readAll()) != asset.size() || !out.commit())
          throw AdbUnavailable("copie du paquet impossible : " + copy.toStdString());
        return copy;
      });
}

// The script is announced in the scanning program's manifest, so it is offered only while that
// version is newer than the asset's.
QFuture<std::optional<QString>> DoduzInstaller::_diagPublie()
{
  return _plusRecent(qsManifestUrl(), bundledQsVersion())
      .then(QCoreApplication::instance(), [](const std::optional<Manifest>& m) { return fetchDiag(m); })
      .unwrap();
}

// The two manifests are handled one after the other. A failed download is an empty value and does
// not stop the second; an exception does, and onFailed swallows it so the future still ends
// normally.
QFuture<void> DoduzInstaller::prechargerPaquets()
{
  QObject* app = QCoreApplication::instance();
  return prefetch(qsManifestUrl(), bundledQsVersion())
      .then(app, [] { return prefetch(agentManifestUrl(), bundledVersion()); })
      .unwrap()
      .onFailed([] {});
}

namespace {
// Started with the other background services; nothing waits for it.
const bool packagesPrefetchRegistered = [] {
  // The constant exists to run this lambda during static initialisation. Dropping the returned
  // future does not cancel the work.
  addStartupStep(StartupStep::background, [] { DoduzInstaller::prechargerPaquets(); });
  return true;
}();
}  // namespace

}  // namespace quarlis::app
