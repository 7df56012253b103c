/*
 * Hands paths and URLs to the desktop. Revealing a file first asks the file manager over D-Bus and
 * falls back to opening a folder with xdg-open; opening a URL goes straight to xdg-open and
 * reports the outcome through a callback.
 */
#include "platform/reveal.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QFileInfo>
#include <QProcess>
#include <QUrl>

#include <memory>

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
    // Blocks the caller for up to 3000 ms; an error reply or a timeout leads to the fallback
    // below.
    const QDBusMessage reply = bus.call(call, QDBus::Block, 3000);
    if (reply.type() == QDBusMessage::ReplyMessage)
      return;
  }
  // An argument vector, never a shell line.
  const QString dir = info.isDir() ? info.absoluteFilePath() : info.absolutePath();
  QProcess::startDetached(QStringLiteral("xdg-open"), {dir});
}

void openInBrowser(const QString& url, std::function<void(bool opened)> done)
{
  // The process object outlives this call and is deleted through the event loop once an outcome is
  // known, since that happens inside its own signals.
  auto* opener = new QProcess;
  auto answered = std::make_shared<bool>(false);
  auto answer = [opener, answered, done = std::move(done)](bool opened) {
    if (*answered)
      return;
    *answered = true;
    opener->deleteLater();
    if (done)
      done(opened);
  };
  QObject::connect(opener, &QProcess::finished, opener,
                   [answer](int code, QProcess::ExitStatus status) { answer(status == QProcess::NormalExit && code == 0); });
  // A program that cannot start never emits finished, so that case is answered here; a crash is
  // reported through finished.
  QObject::connect(opener, &QProcess::errorOccurred, opener, [answer](QProcess::ProcessError e) {
    if (e == QProcess::FailedToStart)
      answer(false);
  });
  opener->setProcessChannelMode(QProcess::ForwardedChannels);
  // An argument vector, never a shell line.
  opener->start(QStringLiteral("xdg-open"), {url});
}

}  // namespace quarlis::platform
