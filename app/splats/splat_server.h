#pragma once
// The splat viewer's loopback HTTP server: the splat file, its preview points
// and bounds, the walk path, the pages and the editor's assets, and the
// actions the pages trigger (cleaning, export, scale, saved files, a log).
// It works on the screen's state object and needs no window, so tests and
// the page tests drive it directly.
//
// Only this program's own view may talk to it: the Host must be the server's
// own address and every request carries the session token, in the query `k`
// of the screen's addresses or in the cookie the first such answer sets.
#include "app/common/loopback_server.h"
#include "app/splats/splat3d_view.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QUrlQuery>

#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace quarlis::app {

class TempFolder;

// What the screen and its server share; dies with the screen.
struct SplatViewState {
  QString path;         // the splat PLY the screen was opened on
  QString lightPath;    // light copy of a very large file, else empty
  QString cleanedPath;  // current cleaned copy, else empty
  bool cropDirty = false;
  QStringList logLines;  // at most kMaxLogLines
  MetersPerUnit mpu;
  std::optional<QByteArray> pointsCache;
  // Private folder (0700) of the cleaned copies, marked as this program's;
  // made on first use.
  QString tempDir;
  std::shared_ptr<TempFolder> tempFolder;
  // Asks the user for the real length of `distance` file units; `answer`
  // gets the text typed, or nothing when cancelled. May answer later.
  std::function<void(double distance, std::function<void(std::optional<QString>)> answer)> askScale;

  static constexpr int kMaxLogLines = 200;
  // `path` without a final ".ply" of any case.
  QString base() const;
  QString ensureTempDir();
};

// Copies the cleaned copy to "<base>-clean.ply" (replaced only once the copy
// is whole) and clears cropDirty; gives its path. Raises SplatError.
QString exportCleanedCopy(SplatViewState& state);

// "<base>-light.ply" for files over 700 MiB, else empty.
QString splatLightPathFor(const QString& path);
inline constexpr qint64 kSplatLightThreshold = 734003200;
inline constexpr qint64 kSplatLightBudget = 524288000;

// {{key}} → tr("v3d_key"), {{@key}} → the same as a JSON string literal.
QString splatI18n(const QString& text);

// "2,5" → 2.5; nothing for text that is not a finite number.
std::optional<double> parseScaleAnswer(const QString& text);
// `name` cleaned for a file in `folder`, never replacing an existing file.
QString splatSaveTarget(const QString& folder, const QString& name);

class SplatServer : public QObject {
 public:
  // `assets` holds supersplat/ and spark/ (":/assets" in the program).
  SplatServer(SplatViewState& state, QString assets, QObject* parent = nullptr);
  ~SplatServer() override;

  // 127.0.0.1 on a port the system picks; false with `error` set on failure.
  bool listen(QString* error = nullptr) { return m_http->listen(error); }
  quint16 port() const { return m_http->port(); }
  QByteArray token() const { return m_http->token(); }
  // http://127.0.0.1:<port><pathAndQuery> with the session token added.
  QUrl url(const QString& pathAndQuery) const { return m_http->url(pathAndQuery); }
  // Stops listening and drops every open connection.
  void close() { m_http->close(); }

  // The pages and the editor shim before their texts and globals.
  static QString walkPage();
  static QString mainPage();
  static QString editorShim();

 private:
  using Connection = LoopbackServer::Request;
  void route(Connection* c);
  void reply(Connection* c, int status, const QByteArray& type, const QByteArray& body)
  {
    m_http->reply(c, status, type, body);
  }
  void fail(Connection* c, const QString& text) { m_http->fail(c, text); }

  void clean(Connection* c, const QUrlQuery& query);
  void scale(Connection* c, const QUrlQuery& query);
  void points(Connection* c);
  void save(Connection* c, const QUrlQuery& query);
  void exportClean(Connection* c);
  void editorFile(Connection* c, const QString& sub);
  void sparkFile(Connection* c, const QString& sub);
  void walkPath(Connection* c);
  QByteArray walkPathJson() const;
  QByteArray pageWithGlobals(const QString& page, const QByteArray& globals) const;
  QString assetFile(const QString& folder, const QString& sub) const;

  SplatViewState& m_s;
  QString m_assets;
  LoopbackServer* m_http;  // a child, so that it moves with this object
  int m_cleanCounter = 0;
};

}  // namespace quarlis::app
