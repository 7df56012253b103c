#pragma once
// The desktop's receiver on the local network (TCP 8788), for the whole
// life of the application: the phone app posts its session files to it and
// the scanner's agent asks it to fetch a finished scan from the agent's own
// service. Everything lands in the inbox, <home>/Downloads/Varnou.
#include "app/common/http_server.h"

#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace quarlis::app {

struct ReceivedItem {
  QString name, path;
  qint64 size = 0;
};

// One scan import of this run: the body bytes received over all its files.
struct DoduzImport {
  qint64 bytes = 0;
};

class PhoneReceiver : public QObject {
  Q_OBJECT
 public:
  static constexpr quint16 kPort = 8788;
  // Longest bodies read: a phone session file, and an agent's request.
  static constexpr qint64 kUploadLimit = 16 * 1024 * 1024;
  static constexpr qint64 kImportLimit = 64 * 1024;
  // A fetch that receives nothing for this long fails like a cut network.
  static constexpr int kStallMs = 60000;
  static constexpr int kConnectMs = 10000;
  // Bytes of a fetch held in memory before the agent is made to wait.
  static constexpr qint64 kReadBuffer = qint64(1) << 20;

  // The process's receiver.
  static PhoneReceiver& instance();
  explicit PhoneReceiver(QObject* parent = nullptr);
  ~PhoneReceiver() override;

  // How long a fetch may receive nothing (shorter in tests).
  int stallMs = kStallMs;

  // Starts serving once; later calls while serving do nothing.
  void start();

  bool running() const { return m_server != nullptr; }
  const std::optional<QString>& error() const { return m_error; }
  // "<LAN address>:8788", or "—" while no LAN address is known.
  QString address() const;
  const QString& inbox() const { return m_inbox; }
  const QList<ReceivedItem>& items() const { return m_items; }
  const QList<std::shared_ptr<DoduzImport>>& imports() const { return m_imports; }
  // Imports still fetching.
  qsizetype importing() const { return m_importing.size(); }

  // <HOME>/Downloads/Varnou (the temporary folder's without HOME).
  static QString inboxFolder();
  // The first private address by its prefix, else the first that is not a
  // loopback one; loopback and link-local ones never count.
  static std::optional<QString> localIp(const QList<QHostAddress>& addresses);
  // A phone file name made safe: [A-Za-z0-9._-] only, ".json" at its end.
  static QString uploadName(const QString& given);

 signals:
  void changed();

 private:
  HttpResponse handle(const HttpRequest& r);
  HttpResponse upload(const HttpRequest& r);
  HttpResponse importRequest(const HttpRequest& r);
  void importScan(const QString& ip, int port, const QString& scan, const QString& token, const QStringList& kinds);
  void loadExisting();

  HttpServer* m_server = nullptr;
  std::optional<QString> m_lanAddress;
  QString m_inbox;
  std::optional<QString> m_error;
  QList<ReceivedItem> m_items;
  QList<std::shared_ptr<DoduzImport>> m_imports;
  QSet<QString> m_importing;  // scans being fetched now
};

}  // namespace quarlis::app
