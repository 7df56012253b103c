#include "platform/reveal.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QFileInfo>
#include <QProcess>
#include <QUrl>

namespace quarlis::platform {

void revealInFileManager(const QString& path)
{
  const QFileInfo info(path);
  const QString uri = QUrl::fromLocalFile(info.absoluteFilePath()).toString();
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (bus.isConnected()) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    call << QStringList{uri} << QString();
    const QDBusMessage reply = bus.call(call, QDBus::Block, 3000);
    if (reply.type() == QDBusMessage::ReplyMessage)
      return;
  }
  // An argument vector, never a shell line.
  const QString dir = info.isDir() ? info.absoluteFilePath() : info.absolutePath();
  QProcess::startDetached(QStringLiteral("xdg-open"), {dir});
}

}  // namespace quarlis::platform
