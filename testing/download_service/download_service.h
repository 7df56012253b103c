#pragma once
// The maker's download service for the tool tests: download_service.py
// (Debian's python3 with ssl) serving a folder over https on loopback with
// the fake cloud's openssl-made certificate, which this process trusts.
// Link quarlis_fakecloud and quarlis_build_paths.
#include "app/common/digest.h"
#include "app/core/net_service.h"
#include "app/splats/local_train.h"
#include "testing/build_paths.h"
#include "testing/fakecloud/fake_cloud.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

#include <tuple>

namespace quarlis::testing {

inline QString downloadServiceScript()
{
  return QString::fromStdString(sourcePath("testing/download_service/download_service.py"));
}

class DownloadService {
 public:
  DownloadService()
  {
    const auto& certs = FakeCloud::certificates();
    m_process.setProgram(QStringLiteral("/usr/bin/python3"));
    m_process.setArguments({downloadServiceScript(), QStringLiteral("serve"), m_root.path(), certs.cert, certs.key});
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start();
    const bool up = m_process.waitForStarted(10000) && m_process.waitForReadyRead(20000);
    EXPECT_TRUE(up) << "python3 (Debian package python3) did not start the download service";
    m_port = m_process.readLine().trimmed().toInt();
    EXPECT_GT(m_port, 0);
  }
  ~DownloadService()
  {
    m_process.closeWriteChannel();
    if (!m_process.waitForFinished(5000)) {
      m_process.kill();
      m_process.waitForFinished(5000);
    }
  }

  QUrl root() const { return QUrl(QStringLiteral("https://127.0.0.1:%1").arg(m_port)); }
  QString url(const QString& path) const { return root().toString() + path; }
  QString folder() const { return m_root.path(); }
  void becomeServiceHost() const { EXPECT_TRUE(app::setServiceHost(root())); }

  // Serves `body` at `path`.
  void put(const QString& path, const QByteArray& body) const
  {
    const QString file = m_root.path() + path;
    QDir().mkpath(QFileInfo(file).absolutePath());
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(body);
  }
  void remove(const QString& path) const { QFile::remove(m_root.path() + path); }
  // {"status": 404} or {"nolength": true} for `path`; an empty object clears it.
  void route(const QString& path, const QJsonObject& answer)
  {
    if (answer.isEmpty())
      m_routes.remove(path);
    else
      m_routes.insert(path, answer);
    QFile f(m_root.path() + QStringLiteral("/_routes.json"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QJsonDocument(m_routes).toJson());
  }
  // The paths asked for so far, in order.
  QStringList requests() const
  {
    QFile f(m_root.path() + QStringLiteral("/_requests.log"));
    if (!f.open(QIODevice::ReadOnly))
      return {};
    return QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  }
  int count(const QString& path) const { return int(requests().count(path)); }

 private:
  QTemporaryDir m_root;
  QProcess m_process;
  QJsonObject m_routes;
  int m_port = 0;
};

// Writes the tar archive `out` from `members` (see download_service.py pack).
inline bool packArchive(const QString& out, const QJsonArray& members)
{
  QProcess p;
  p.start(QStringLiteral("/usr/bin/python3"), {downloadServiceScript(), QStringLiteral("pack"), out});
  p.write(QJsonDocument(members).toJson());
  p.closeWriteChannel();
  const bool ok = p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
  EXPECT_TRUE(ok) << p.readAllStandardError().toStdString();
  return ok;
}

// The value of a tool operation's future, or its failure text.
template <typename T>
std::pair<std::optional<T>, QString> toolOutcome(QFuture<T> future, int ms = 60000)
{
  try {
    return {awaitFuture(future, ms), {}};
  } catch (const app::ToolFailure& f) {
    return {std::nullopt, f.message};
  }
}

inline QString sha256Of(const QString& path) { return app::sha256FileHex(path).value_or(QString()); }

// This platform's catalogue on `service` offering Debian's COLMAP and the
// Brush stand-in as the training tools, none installed yet.
inline bool serveTrainingTools(DownloadService& service)
{
  QDir(app::LocalTrain::toolsDir()).removeRecursively();
  QJsonObject tools;
  for (const auto& [tool, from, exe] :
       {std::tuple{"colmap", QStringLiteral("/usr/bin/colmap"), "colmap/bin/colmap"},
        std::tuple{"brush", QString::fromStdString(fakeBrushProgram()), "brush/brush"}}) {
    const QString tar = service.folder() + "/archives/" + tool + ".tar";
    QDir().mkpath(QFileInfo(tar).absolutePath());
    if (!packArchive(tar, {QJsonObject{{"name", exe}, {"from", from}, {"mode", 0755}}}))
      return false;
    tools[tool] = QJsonObject{{"archive", service.url(QStringLiteral("/archives/") + tool + ".tar")},
                              {"exe", exe},
                              {"sha256", sha256Of(tar)}};
  }
  service.put("/download/tools/tools.json",
              QJsonDocument(QJsonObject{{app::LocalTrain::platformKey(), tools}}).toJson());
  return true;
}

}  // namespace quarlis::testing
