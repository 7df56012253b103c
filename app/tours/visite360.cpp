/*
 * Finds a scan's tour folder and source material by looking at file names, and serves one tour
 * folder at a time over loopback HTTP. servir stops the previous server, refreshes the page
 * through Visite360Page, then starts a LoopbackServer whose handler hands requests to serve. That
 * function checks the path and ends in streamFile or in answer, telling the journal the status
 * first. The server and its folder sit in one process-wide record without a lock, so calls that
 * touch it belong on one thread. adresse and ouvrir build on servir.
 */
#include "app/tours/visite360.h"

#include "app/common/loopback_server.h"
#include "app/core/loc.h"
#include "app/core/project_layout.h"
#include "app/tours/visite360_page.h"

#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace quarlis::app {

namespace {

// Either both fields are set or the server is null and the folder empty; servir and arreter keep
// them in step.
struct TourServer {
  LoopbackServer* server = nullptr;
  QString folder;
};

TourServer& tour()
{
  static TourServer t;
  return t;
}

// A path that does not exist is not a directory either, so it gives its parent just as a file
// does: "/scans/a/b.ply" gives "/scans/a".
QString folderOf(const QString& path)
{
  const QFileInfo info(path);
  return info.isDir() ? path : info.path();
}

// Ends a request with an empty body; the journal hears of it before the reply goes out.
void answer(LoopbackServer& server, LoopbackServer::Request* r, const QString& path, int status)
{
  if (const auto& journal = Visite360::journal())
    journal(path, status);
  server.reply(r, status, "text/plain; charset=utf-8", {});
}

void serve(LoopbackServer& server, const QString& folder, LoopbackServer::Request* r)
{
  // The query and fragment are cut before decoding, so an encoded "?" stays part of the name:
  // "/a%3Fb.jpg?x=1" becomes "a?b.jpg".
  QByteArray raw = r->target;
  raw.truncate(std::min(raw.indexOf('?') < 0 ? raw.size() : raw.indexOf('?'),
                        raw.indexOf('#') < 0 ? raw.size() : raw.indexOf('#')));
  QString path = QUrl::fromPercentEncoding(raw);
  // Just one slash goes; a target starting with two keeps the second and is refused below.
  if (path.startsWith(QLatin1Char('/')))
    path.remove(0, 1);
  if (path.isEmpty())
    path = QStringLiteral("index.html");
  // Tested on the decoded text, so "%2e%2e" is caught too. A harmless name such as "a..b.jpg" is
  // also refused.
  if (path.contains(QLatin1String("..")) || path.startsWith(QLatin1Char('/')) || path.contains(QChar(0)) ||
      path.contains(QLatin1Char('\\')))
    return answer(server, r, path, 403);
  // A link inside the folder must not lead out of it.
  const QFileInfo file(folder + QLatin1Char('/') + path);
  const QString root = QFileInfo(folder).canonicalFilePath();
  // Resolves links, and is empty when the file does not exist, which gives 404 rather than 403.
  const QString real = file.canonicalFilePath();
  if (!file.isFile() || real.isEmpty())
    return answer(server, r, path, 404);
  // The added slash matters: without it "/scans/tour2/x" would count as inside "/scans/tour".
  if (root.isEmpty() || !real.startsWith(root + QLatin1Char('/')))
    return answer(server, r, path, 403);
  if (const auto& journal = Visite360::journal())
    journal(path, 200);
  server.streamFile(r, real, Visite360::mime(path));
}

}  // namespace

std::optional<QString> Visite360::dossier(const QString& path)
{
  if (path.isEmpty())
    return std::nullopt;
  const QString tourFolder = folderOf(path) + QStringLiteral("/Visite virtuelle");
  if (QFileInfo::exists(tourFolder + QStringLiteral("/index.html")))
    return tourFolder;
  return std::nullopt;
}

bool Visite360::sourceDisponible(const QString& path)
{
  if (path.isEmpty())
    return false;
  const QString folder = folderOf(path);
  for (const QFileInfo& f : QDir(folder + QStringLiteral("/video360")).entryInfoList(QDir::Files, QDir::NoSort)) {
    // The name is lowered first, so ".DIDO" counts as well. A missing folder lists no files and
    // the search simply goes on.
    const QString lower = f.filePath().toLower();
    if ((lower.endsWith(QLatin1String(".dido")) && f.size() > 1024) || lower.endsWith(QLatin1String("manifest.json")))
      return true;
  }
  for (const QFileInfo& f : QDir(folder + QStringLiteral("/photos360")).entryInfoList(QDir::Files, QDir::NoSort)) {
    const QString lower = f.filePath().toLower();
    if (lower.endsWith(QLatin1String(".insp")) || lower.endsWith(QLatin1String("_equirect.jpg")))
      return true;
  }
  return false;
}

int Visite360::panoramas(const QString& folder)
{
  int count = 0;
  // Case matters here, unlike in sourceDisponible: "eq01.JPG" is not counted.
  for (const QFileInfo& f : QDir(folder).entryInfoList(QDir::Files, QDir::NoSort))
    if (f.filePath().endsWith(QLatin1String(".jpg")) && f.fileName().startsWith(QLatin1String("eq")))
      ++count;
  return count;
}

qint64 Visite360::tailleMo(const QString& folder)
{
  qint64 bytes = 0;
  for (QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories); it.hasNext();) {
    const QFileInfo f(it.next());
    if (!f.exists())
      break;
    bytes += f.size();
  }
  // 1,572,864 bytes are 1.5 MiB and give 2.
  return std::llround(double(bytes) / 1048576.0);
}

std::optional<QString> Visite360::visitePath(const QString& project)
{
  if (project.isEmpty() || !QFileInfo(project).isDir())
    return std::nullopt;
  QStringList candidates{project + QStringLiteral("/visite/index.html")};
  const QString gaussian = project + QStringLiteral("/Gaussian");
  if (QFileInfo(gaussian).isDir()) {
    const QString dir = ProjectLayout::gaussianDir(project);
    for (const QString& sub : QDir(dir).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
      candidates << dir + QLatin1Char('/') + sub + QStringLiteral("/visite/index.html");
  }
  std::optional<QString> best;
  QDateTime bestTime;
  for (const QString& c : candidates) {
    const QFileInfo info(c);
    // The comparison is strict, so on equal times the earlier candidate stays, the project's own
    // page first of all.
    if (info.isFile() && (!best || info.lastModified() > bestTime)) {
      best = c;
      bestTime = info.lastModified();
    }
  }
  return best;
}

QString Visite360::servir(const QString& folder)
{
  TourServer& t = tour();
  // Folders are compared as text: the same folder spelled with a final slash restarts the server.
  if (t.server && t.folder == folder)
    return t.server->url(QStringLiteral("/index.html")).toString(QUrl::FullyEncoded);
  // The old server goes before the new one is tried, so if listen fails nothing is being served
  // and the record is empty.
  arreter();
  Visite360Page::rafraichir(folder);
  auto* server = new LoopbackServer(nullptr);
  // The folder is captured by value, so requests do not depend on the caller's string or on the
  // shared record.
  server->setHandler([server, folder](LoopbackServer::Request* r) { serve(*server, folder, r); });
  QString error;
  if (!server->listen(&error)) {
    delete server;
    throw std::runtime_error(error.toStdString());
  }
  t.server = server;
  t.folder = folder;
  return server->url(QStringLiteral("/index.html")).toString(QUrl::FullyEncoded);
}

void Visite360::arreter()
{
  TourServer& t = tour();
  // The record is emptied before the server closes, so nothing reached from close() finds the old
  // pointer there. Deletion waits for the event loop, which lets a handler still running finish
  // first.
  LoopbackServer* old = std::exchange(t.server, nullptr);
  t.folder.clear();
  if (old) {
    old->close();
    old->deleteLater();
  }
}

QString Visite360::adresse(const QString& folder)
{
  // Joining with "&" relies on servir's address already carrying a query, the session token.
  return servir(folder) + QStringLiteral("&lang=") + Loc::instance().lang();
}

QString Visite360::ouvrir(const QString& folder)
{
  const QString address = adresse(folder);
  // On failure the server keeps running, and a later call for the same folder reuses it.
  if (!QDesktopServices::openUrl(QUrl(address)))
    throw std::runtime_error("navigateur introuvable");
  return address;
}

QByteArray Visite360::mime(const QString& path)
{
  // The last dot of the whole path counts: "a.b/file" gives the extension "b/file" and so the
  // default type.
  const qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
  const QString ext = dot < 0 ? QString() : path.mid(dot + 1).toLower();
  if (ext == QLatin1String("html"))
    return "text/html; charset=utf-8";
  if (ext == QLatin1String("js"))
    return "application/javascript; charset=utf-8";
  if (ext == QLatin1String("css"))
    return "text/css; charset=utf-8";
  if (ext == QLatin1String("json"))
    return "application/json; charset=utf-8";
  if (ext == QLatin1String("jpg") || ext == QLatin1String("jpeg"))
    return "image/jpeg";
  if (ext == QLatin1String("png"))
    return "image/png";
  return "application/octet-stream";
}

// Returned by reference so that a caller can install or clear the function; an empty one is
// skipped by the server.
std::function<void(const QString& path, int status)>& Visite360::journal()
{
  static std::function<void(const QString&, int)> journal;
  return journal;
}

// The pointer holds until arreter runs or servir moves to another folder.
const LoopbackServer* Visite360::serveur() { return tour().server; }

}  // namespace quarlis::app
