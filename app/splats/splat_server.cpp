/*
 * Answers the HTTP requests of the splat pages: route() picks a handler by path, and the handlers
 * read or change the shared SplatViewState before replying through m_http. Filtering and point
 * extraction finish later through a QFutureWatcher, and the scale question through a callback, so
 * these keep the request's id and look the request up again before they reply. cleanedPath ties
 * the handlers together: a finished clean sets it, a reset clears it, and the splat route, the
 * walk page, the editor page and the export read it. Pages are translated first and get their
 * script globals afterwards.
 */
#include "app/splats/splat_server.h"

#include "app/common/temp_folder.h"
#include "app/core/loc.h"
#include "app/splats/walk_path.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>
#include <QRegularExpression>
#include <QSaveFile>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace quarlis::app {

namespace {

// Gives the fewest digits that read back as the same double, with a point whatever the locale, so
// the text can stand in a script as a number: 0.5 gives "0.5".
QByteArray shortest(double v) { return QByteArray::number(v, 'g', QLocale::FloatingPointShortest); }

const QByteArray kText = "text/plain; charset=utf-8";
const QByteArray kJson = "application/json; charset=utf-8";
const QByteArray kHtml = "text/html; charset=utf-8";
const QByteArray kScript = "text/javascript; charset=utf-8";
const QByteArray kBinary = "application/octet-stream";

// Goes by the text after the last dot, in lower case, so "sub/b.CSS" is text/css. A name without a
// dot or with an unlisted ending is sent as plain bytes. Browsers refuse module scripts served
// under a wrong type, hence the entry for mjs.
QByteArray editorType(const QString& sub)
{
  const qsizetype dot = sub.lastIndexOf(QLatin1Char('.'));
  const QString ext = dot < 0 ? QString() : sub.mid(dot + 1).toLower();
  static const std::map<QString, QByteArray> types = {
      {"html", "text/html"},        {"js", "text/javascript"}, {"mjs", "text/javascript"}, {"css", "text/css"},
      {"json", "application/json"}, {"wasm", "application/wasm"}, {"png", "image/png"},    {"jpg", "image/jpeg"},
      {"webp", "image/webp"},       {"svg", "image/svg+xml"}};
  const auto it = types.find(ext);
  return it == types.end() ? kBinary : it->second;
}

// Replaces the first "<head>" of `page` by "<head>" + `inject`.
QByteArray injectAfterHead(QByteArray page, const QByteArray& inject)
{
  // Only a bare "<head>" is found; a page without one comes back unchanged.
  const qsizetype at = page.indexOf("<head>");
  if (at >= 0)
    page.insert(at + 6, inject);
  return page;
}

void devLine(const QString& text)
{
  // Flushed at once, because stdout is block-buffered when it goes to a pipe and the line would
  // otherwise show up late.
  std::fprintf(stdout, "%s\n", text.toUtf8().constData());
  std::fflush(stdout);
}

}  // namespace

QString SplatViewState::base() const
{
  // "Upper.PLY" gives "Upper", while "c.splat" stays whole. The names of the .scale, .path.txt and
  // -clean.ply files beside the splat are built on this.
  return path.endsWith(QLatin1String(".ply"), Qt::CaseInsensitive) ? path.left(path.size() - 4) : path;
}

QString SplatViewState::ensureTempDir()
{
  // The folder is looked up on disk each time, so one deleted in the meantime is replaced by a new
  // one rather than written into.
  if (!tempDir.isEmpty() && QFileInfo(tempDir).isDir())
    return tempDir;
  tempFolder = std::make_shared<TempFolder>(QStringLiteral("quarlis-splat-"));
  tempDir = tempFolder->path();
  // An empty path means the folder could not be made. clean() calls this inside its try block and
  // turns the exception into a 500.
  if (tempDir.isEmpty())
    throw SplatError("dossier temporaire impossible");
  return tempDir;
}

QString splatLightPathFor(const QString& path)
{
  // Exactly 734003200 bytes still counts as small; one byte more gets a light name. A missing file
  // has size 0 and so gives an empty path too.
  if (QFileInfo(path).size() <= kSplatLightThreshold)
    return {};
  const QString stem = path.toLower().endsWith(QLatin1String(".ply")) ? path.left(path.size() - 4) : path;
  return stem + QStringLiteral("-light.ply");
}

// Walks the matches once, copying the text between them. Translated values are not searched again,
// so braces inside a translation stay as they are.
QString splatI18n(const QString& text)
{
  // Group 1 is "@" or empty, group 2 the key. Keys are lower case, digits and underscores only, so
  // {{Reset}} and {{a b}} are left in the text.
  static const QRegularExpression placeholder(QStringLiteral("\\{\\{(@?)([a-z0-9_]+)\\}\\}"));
  QString out;
  qsizetype last = 0;
  for (auto it = placeholder.globalMatch(text); it.hasNext();) {
    const auto m = it.next();
    out += QStringView(text).mid(last, m.capturedStart() - last);
    const QString value = l10n::tr(QStringLiteral("v3d_") + m.captured(2));
    if (m.captured(1).isEmpty()) {
      out += value;
    } else {
      // QJsonDocument takes only arrays and objects at the top, so the value is wrapped in an
      // array and the two brackets are cut off again. What is left is quoted and escaped, ready to
      // stand in a script.
      const QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
      out += QString::fromUtf8(array.mid(1, array.size() - 2));
    }
    last = m.capturedEnd();
  }
  out += QStringView(text).mid(last);
  return out;
}

std::optional<double> parseScaleAnswer(const QString& text)
{
  QString t = text.trimmed();
  t.replace(QLatin1Char(','), QLatin1Char('.'));
  bool ok = false;
  const double v = t.toDouble(&ok);  // C locale whatever the user's
  if (!ok || !std::isfinite(v))
    return std::nullopt;
  return v;
}

QString splatSaveTarget(const QString& folder, const QString& name)
{
  // Each run of other characters becomes one "_": "a;b;;c.sog" gives "a_b_c.sog". The slash is
  // among them, so a name cannot point out of the folder.
  static const QRegularExpression other(QStringLiteral("[^A-Za-z0-9_.\\- ()\\[\\]]+"));
  QString clean = name;
  clean.replace(other, QStringLiteral("_"));
  // Names with a leading dot are replaced whole: "../etc/passwd" has become ".._etc_passwd" by now
  // and ends up as "export.ply".
  if (clean.isEmpty() || clean.startsWith(QLatin1Char('.')))
    clean = QStringLiteral("export.ply");
  const qsizetype dot = clean.lastIndexOf(QLatin1Char('.'));
  const QString stem = dot > 0 ? clean.left(dot) : clean;
  const QString ext = dot > 0 ? clean.mid(dot) : QString();
  const QDir dir(folder);
  QString target = dir.filePath(clean);
  // The number goes before the extension: "vue.ply", "vue-1.ply", "vue-2.ply". This only picks a
  // free name; save() opens it with NewOnly, so a file made in between gives an error and is not
  // overwritten.
  for (int n = 1; QFileInfo::exists(target); ++n)
    target = dir.filePath(stem + QLatin1Char('-') + QString::number(n) + ext);
  return target;
}

// `state` is kept by reference and must outlive the server.
SplatServer::SplatServer(SplatViewState& state, QString assets, QObject* parent)
    : QObject(parent),
      m_s(state),
      m_assets(std::move(assets)),
      m_http(new LoopbackServer([this](Connection* c) { route(c); }, this))
{
}

// Connections are dropped while this object is still whole; the child m_http itself is deleted
// later, in the QObject destructor.
SplatServer::~SplatServer() { close(); }

void SplatServer::route(Connection* c)
{
  const QUrl url(QString::fromUtf8(c->target));
  // Kept percent-encoded: assetFile() decodes the rest of the path once and checks the decoded
  // form.
  const QString path = url.path(QUrl::FullyEncoded);
  const QUrlQuery query(url);
  // The cleaned copy goes before the light one, and the light one before the original.
  if (path == QLatin1String("/splat.ply")) {
    const QString file = !m_s.cleanedPath.isEmpty() ? m_s.cleanedPath
                         : !m_s.lightPath.isEmpty() ? m_s.lightPath
                                                    : m_s.path;
    return m_http->streamFile(c, file, kBinary);
  }
  if (path == QLatin1String("/clean"))
    return clean(c, query);
  if (path == QLatin1String("/log")) {
    // Tests for the item and not its value, so "msg=" logs an empty line while a request without
    // msg reads the log.
    if (!query.hasQueryItem(QStringLiteral("msg")))
      return reply(c, 200, kText, m_s.logLines.join(QLatin1Char('\n')).toUtf8());
    const QString time = QDateTime::currentDateTime().toString(QStringLiteral("HH:mm:ss"));
    m_s.logLines << time + QLatin1Char(' ') + query.queryItemValue(QStringLiteral("msg"), QUrl::FullyDecoded);
    while (m_s.logLines.size() > SplatViewState::kMaxLogLines)
      m_s.logLines.removeFirst();
    return reply(c, 200, kText, "ok");
  }
  if (path == QLatin1String("/bounds")) {
    // Measured on the original file even when a cleaned copy is current. A file whose bounds
    // cannot be read gives "null" with status 200.
    const auto bounds = plyBounds(m_s.path);
    if (!bounds)
      return reply(c, 200, kJson, "null");
    SplatValues values = *bounds;
    values.emplace_back("mpu", m_s.mpu.get(m_s.path).value_or(1.0));
    return reply(c, 200, kJson, splatValuesJson(values));
  }
  if (path == QLatin1String("/walkpath"))
    return walkPath(c);
  // mid(4) leaves an empty name for both "/ss" and "/ss/", which editorFile() takes as the index
  // page.
  if (path == QLatin1String("/ss") || path.startsWith(QLatin1String("/ss/")))
    return editorFile(c, path.mid(4));
  if (path == QLatin1String("/marche")) {
    // Bounds and orientation come from the copy being shown, but the scale is looked up under the
    // original path, where it belongs.
    const QString file = m_s.cleanedPath.isEmpty() ? m_s.path : m_s.cleanedPath;
    const auto mpu = m_s.mpu.get(m_s.path);
    const auto bounds = plyBounds(file);
    const QByteArray globals = "<script>window.__METERS_PER_UNIT=" + (mpu ? shortest(*mpu) : "null") +
                               ";window.__WALK_PATH=" + walkPathJson() +
                               ";window.__BOUNDS=" + (bounds ? splatValuesJson(*bounds) : "null") +
                               ";window.__UPRIGHT=" + QByteArray::number(uprightCode(bounds)) + ";</script>";
    return reply(c, 200, kHtml, pageWithGlobals(walkPage(), globals));
  }
  if (path.startsWith(QLatin1String("/spark/")))
    return sparkFile(c, path.mid(7));
  if (path == QLatin1String("/scale"))
    return scale(c, query);
  if (path == QLatin1String("/points"))
    return points(c);
  // Tied to POST; a GET of /save falls through to the main page and writes nothing.
  if (path == QLatin1String("/save") && c->method == "POST")
    return save(c, query);
  if (path == QLatin1String("/export"))
    return exportClean(c);
  // Any path not matched above, "/" included, gets the main page.
  const auto mpu = m_s.mpu.get(m_s.path);
  const QByteArray globals = "<script>window.__METERS_PER_UNIT=" + (mpu ? shortest(*mpu) : "null") +
                             ";window.__WALK_PATH=" + walkPathJson() + ";</script>";
  reply(c, 200, kHtml, pageWithGlobals(mainPage(), globals));
}

QByteArray SplatServer::pageWithGlobals(const QString& page, const QByteArray& globals) const
{
  // Translation comes first, so only the page's own text is searched for placeholders and not the
  // values in `globals`.
  return injectAfterHead(splatI18n(page).toUtf8(), globals);
}

void SplatServer::clean(Connection* c, const QUrlQuery& query)
{
  const auto is1 = [&](const char* key) { return query.queryItemValue(QString::fromLatin1(key)) == QLatin1String("1"); };
  // Checked before reset, so "state=1&reset=1" only reports and changes nothing.
  if (is1("state"))
    return reply(c, 200, kText, m_s.cleanedPath.isEmpty() ? "off" : "on");
  if (is1("reset")) {
    const bool had = !m_s.cleanedPath.isEmpty();
    m_s.cleanedPath.clear();
    m_s.cropDirty = false;
    return reply(c, 200, kText, had ? "reset1" : "reset0");
  }
  const bool automatic = is1("auto");
  const QString prefix = automatic ? QStringLiteral("nettoyage auto : ") : QStringLiteral("filtre: ");
  SplatValues params;
  QString output;
  try {
    if (automatic) {
      params = autoCleanParams(m_s.path);
    } else {
      // A missing, unreadable or infinite value leaves its key out and does not fail the request:
      // "zmin=abc&zmax=2" filters by zmax alone.
      for (const char* key :
           {"zmin", "zmax", "xmin", "xmax", "ymin", "ymax", "rad", "cx", "cy", "smax", "aniso", "opmin", "fln", "flr"}) {
        bool ok = false;
        const double v = query.queryItemValue(QString::fromLatin1(key)).toDouble(&ok);
        if (ok && std::isfinite(v))
          params.emplace_back(key, v);
      }
    }
    // The counter keeps names apart within one millisecond. A new name each time leaves the
    // current copy readable until the new one is finished.
    output = QDir(m_s.ensureTempDir())
                 .filePath(QStringLiteral("splatclean_%1_%2.ply")
                               .arg(QDateTime::currentMSecsSinceEpoch())
                               .arg(++m_cleanCounter));
  } catch (const std::exception& e) {
    return reply(c, 500, kText, (prefix + QString::fromUtf8(e.what())).toUtf8());
  }
  const QString previous = m_s.cleanedPath;
  // The id is kept and not the pointer, since the connection may be gone by the time the filter
  // ends.
  const quint64 id = c->id;
  auto* watcher = new QFutureWatcher<int64_t>(this);
  connect(watcher, &QFutureWatcher<int64_t>::finished, this, [this, watcher, id, output, previous, prefix] {
    watcher->deleteLater();
    int64_t kept = 0;
    QString error;
    try {
      // result() throws again here what the filter threw in its worker.
      kept = watcher->result();
    } catch (const std::exception& e) {
      error = QString::fromUtf8(e.what());
      if (error.isEmpty())
        error = QStringLiteral("échec");
    }
    // The state changes only on success, so a failed filter leaves the earlier copy current. It
    // changes even if the requester has left.
    if (error.isEmpty()) {
      m_s.cleanedPath = output;
      m_s.cropDirty = true;
      if (!previous.isEmpty() && previous != output)
        QFile::remove(previous);
    }
    Connection* c = m_http->find(id);
    if (!c)
      return;
    if (error.isEmpty())
      reply(c, 200, kText, QByteArray::number(qlonglong(kept)));
    else
      reply(c, 500, kText, (prefix + error).toUtf8());
  });
  // Filters always start from the original, so a second clean replaces the first and does not add
  // to it. The future is set after connect() so that an early finish is not missed.
  watcher->setFuture(filterInIsolate(m_s.path, output, params));
}

void SplatServer::scale(Connection* c, const QUrlQuery& query)
{
  bool ok = false;
  const double d = query.queryItemValue(QStringLiteral("d")).toDouble(&ok);
  // Written as !(d > 0) so that NaN is refused too. The user is not asked in these cases.
  if (!ok || !(d > 0) || !std::isfinite(d) || !m_s.askScale)
    return reply(c, 200, kJson, "null");
  const quint64 id = c->id;
  // The answer may come after the screen and this server are gone; the guarded pointer then reads
  // null.
  QPointer<SplatServer> self(this);
  m_s.askScale(d, [self, id, d](std::optional<QString> text) {
    if (!self)
      return;
    SplatServer* s = self.data();
    // Cancelled and unreadable answers both become 0 and, like negative ones, leave the body at
    // "null".
    const double length = text ? parseScaleAnswer(*text).value_or(0.0) : 0.0;
    QByteArray body = "null";
    if (length > 0) {
      const double ratio = length / d;
      // 2.5 typed for a distance of 5 gives 0.5, stored as "0.50000000". QSaveFile puts the file
      // in place only at commit(), so a failed write keeps the earlier one.
      QSaveFile file(s->m_s.base() + QStringLiteral(".scale"));
      if (file.open(QIODevice::WriteOnly) && file.write(QByteArray::number(ratio, 'f', 8)) >= 0 && file.commit())
        s->m_s.mpu.set(ratio);
      else
        devLine(QStringLiteral("[splat] échelle : ") + file.errorString());
      body = shortest(ratio);
    }
    if (Connection* c = s->m_http->find(id))
      s->reply(c, 200, kJson, body);
  });
}

void SplatServer::points(Connection* c)
{
  // The cache is never made from a cleaned copy, so cleaning and reset need not clear it.
  if (m_s.pointsCache)
    return reply(c, 200, kBinary, *m_s.pointsCache);
  const quint64 id = c->id;
  auto* watcher = new QFutureWatcher<QByteArray>(this);
  connect(watcher, &QFutureWatcher<QByteArray>::finished, this, [this, watcher, id] {
    watcher->deleteLater();
    QByteArray body;
    QString error;
    try {
      body = watcher->result();
    } catch (const std::exception& e) {
      error = QString::fromUtf8(e.what());
    }
    // Two requests may both start before the cache is filled; the first to finish fills it and
    // both answer from it. A failure is not cached, so the next request tries again.
    if (error.isEmpty() && !m_s.pointsCache)
      m_s.pointsCache = body;
    Connection* c = m_http->find(id);
    if (!c)
      return;
    if (error.isEmpty())
      reply(c, 200, kBinary, *m_s.pointsCache);
    else
      fail(c, error);
  });
  watcher->setFuture(plyPointsInIsolate(m_s.lightPath.isEmpty() ? m_s.path : m_s.lightPath));
}

void SplatServer::save(Connection* c, const QUrlQuery& query)
{
  // -1 stands for a request without a length, other negative values for a malformed one.
  if (c->contentLength == -1)
    return reply(c, 411, kText, "longueur requise");
  if (c->contentLength < 0)
    return reply(c, 400, kText, "longueur invalide");
  const QString name = query.hasQueryItem(QStringLiteral("name"))
                           ? query.queryItemValue(QStringLiteral("name"), QUrl::FullyDecoded)
                           : QStringLiteral("export.ply");
  const QString target = splatSaveTarget(QFileInfo(m_s.path).absolutePath(), name);
  auto file = std::make_shared<QFile>(target);
  if (!file->open(QIODevice::NewOnly | QIODevice::WriteOnly))
    return reply(c, 500, kText, file->errorString().toUtf8());
  // The body goes to the file as it arrives; a request that ends before it
  // is whole leaves no file behind.
  c->onAbandon = [file] {
    file->close();
    file->remove();
  };
  // Shared, because the copies of the callback below must count down the same number.
  auto left = std::make_shared<qint64>(c->contentLength);
  const quint64 id = c->id;
  c->onBody = [this, file, left, id](const QByteArray& data) {
    Connection* c = m_http->find(id);
    if (!c)
      return;
    // Bytes beyond the announced length are dropped.
    const QByteArray part = data.left(*left);
    if (file->write(part) != part.size())
      return fail(c, file->errorString());
    *left -= part.size();
    if (*left > 0)
      return;
    // The body is whole, so the end of the request must no longer delete the file.
    c->onAbandon = nullptr;
    c->onBody = nullptr;
    // Flushed and checked before the reply, so that a full disk is reported and not answered with
    // 200.
    const bool flushed = file->flush();
    file->close();
    if (!flushed || file->error() != QFileDevice::NoError) {
      const QString error = file->errorString();
      file->remove();
      return reply(c, 500, kText, error.toUtf8());
    }
    reply(c, 200, kText, QFileInfo(file->fileName()).absoluteFilePath().toUtf8());
  };
  const auto feed = c->onBody;  // a copy: the feed clears the request's own
  // Hands over the bytes that arrived along with the headers. With a length of 0 this call also
  // finishes the file, since no more data will come.
  feed(std::exchange(c->buffer, {}));
}

QString exportCleanedCopy(SplatViewState& state)
{
  const QString target = state.base() + QStringLiteral("-clean.ply");
  // Through a temporary name: a failed copy keeps the earlier export.
  const QString part = target + QStringLiteral(".part");
  // QFile::copy refuses an existing destination, so a leftover of an interrupted export has to go
  // first.
  QFile::remove(part);
  if (!QFile::copy(state.cleanedPath, part)) {
    QFile::remove(part);
    throw SplatError(("copie impossible : " + target).toStdString());
  }
  std::error_code ec;
  // Unlike QFile::rename, this replaces an existing target. Both names are in one folder, so it is
  // a plain rename.
  std::filesystem::rename(part.toStdString(), target.toStdString(), ec);
  if (ec) {
    QFile::remove(part);
    throw SplatError(ec.message());
  }
  // Cleared only after the rename; either failure above leaves the copy marked as not exported.
  state.cropDirty = false;
  return QFileInfo(target).absoluteFilePath();
}

void SplatServer::exportClean(Connection* c)
{
  if (m_s.cleanedPath.isEmpty())
    return reply(c, 400, kText, "appliquez d'abord des filtres");
  try {
    reply(c, 200, kText, exportCleanedCopy(m_s).toUtf8());
  } catch (const std::exception& e) {
    reply(c, 500, kText, e.what());
  }
}

// Gives an empty string for whatever is not an existing file below m_assets/folder; the callers
// answer that with 404.
QString SplatServer::assetFile(const QString& folder, const QString& sub) const
{
  // Decoded before the checks, so that "%2e%2e" and "%2F" are seen as ".." and "/".
  const QString decoded = QUrl::fromPercentEncoding(sub.toUtf8());
  if (m_assets.isEmpty() || decoded.contains(QLatin1Char('\\')) || decoded.contains(QChar(0)))
    return {};
  for (const QString& segment : decoded.split(QLatin1Char('/')))
    if (segment == QLatin1String(".."))
      return {};
  const QString root = QDir::cleanPath(m_assets + QLatin1Char('/') + folder);
  const QString file = QDir::cleanPath(root + QLatin1Char('/') + decoded);
  // The final slash matters: without it a neighbour such as "spark2" would pass for "spark".
  if (!file.startsWith(root + QLatin1Char('/')))
    return {};
  const QFileInfo info(file);
  return info.isFile() ? file : QString();
}

void SplatServer::editorFile(Connection* c, const QString& sub)
{
  const QString name = sub.isEmpty() || sub == QLatin1String("/") ? QStringLiteral("index.html") : sub;
  // Taken before the asset lookup, so a shim.js lying in the asset folder is not served.
  if (name == QLatin1String("shim.js"))
    return reply(c, 200, kScript, splatI18n(editorShim()).toUtf8());
  const QString file = assetFile(QStringLiteral("supersplat"), name);
  QFile f(file);
  if (file.isEmpty() || !f.open(QIODevice::ReadOnly))
    return reply(c, 404, kText, {});
  QByteArray bytes = f.readAll();
  if (name == QLatin1String("index.html")) {
    const QString source = m_s.cleanedPath.isEmpty() ? m_s.path : m_s.cleanedPath;
    // Goes right after <head>, so the global and the shim script come before the scripts of the
    // editor's page.
    bytes = injectAfterHead(bytes, "<script>window.__UPRIGHT=" + QByteArray::number(plyNeedsUpright(source)) +
                                       ";</script><script src=\"./shim.js\"></script>");
  }
  reply(c, 200, editorType(name), bytes);
}

void SplatServer::sparkFile(Connection* c, const QString& sub)
{
  const QString file = assetFile(QStringLiteral("spark"), sub);
  QFile f(file);
  if (file.isEmpty() || !f.open(QIODevice::ReadOnly))
    return reply(c, 404, kText, {});
  reply(c, 200, kScript, f.readAll());
}

void SplatServer::walkPath(Connection* c)
{
  QFile text(m_s.base() + QStringLiteral(".path.txt"));
  // A .path.txt beside the splat wins over camera poses and is sent as it is, even when empty.
  if (text.open(QIODevice::ReadOnly))
    return reply(c, 200, kText, text.readAll());
  if (const auto poses = walkPathFromPoses(m_s.path))
    return reply(c, 200, kText, walkPathLines(*poses));
  devLine(QStringLiteral("[trajet] aucun poses/images.txt autour de ") + QFileInfo(m_s.path).absolutePath() +
          QStringLiteral(" — bouton « Rejouer le trajet » masqué"));
  reply(c, 404, kText, {});
}

// The app:: prefix is needed: the bare name would find this method and not the free function.
QByteArray SplatServer::walkPathJson() const { return app::walkPathJson(m_s.path).value_or("null"); }

namespace {
QString page(const char* name)
{
  QFile f(QStringLiteral(":/splat_pages/") + QLatin1String(name));
  if (!f.open(QIODevice::ReadOnly))
    throw SplatError(std::string("page absente : ") + name);
  return QString::fromUtf8(f.readAll());
}
}  // namespace

QString SplatServer::walkPage() { return page("marche.html"); }
QString SplatServer::mainPage() { return page("vue.html"); }
QString SplatServer::editorShim() { return page("shim.js"); }

}  // namespace quarlis::app
