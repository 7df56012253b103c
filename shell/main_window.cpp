/*
 * Hosts the user interface in the main window and turns each close into a question to it. The
 * constructor starts the interface, registers the plug-ins, then opens the host end of the
 * lifecycle channel. A close or the quit shortcut sends onCloseRequested over that channel; the
 * interface answers with confirmedQuit, which sets a static flag and queues the real quit.
 */
#include "shell/main_window.h"

#include "app/quarlis_app.h"
#include "app/startup.h"
#include "app/window_lifecycle.h"
#include "platform/method_channel.h"
#include "shell/plugins.h"
#include "shell/share_picker.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QPointer>
#include <QScreen>

#include <algorithm>
#include <cmath>

namespace quarlis::shell {

using platform::ChannelEnd;
using platform::MethodChannel;
using platform::MethodReply;
using platform::MethodResult;

namespace {
// Shared by the whole process: it outlives the window that made it and is replaced when another
// window is built, so a pointer from lifecycleChannel() must not be kept across that.
std::unique_ptr<MethodChannel> channel;
}

MethodChannel* MainWindow::lifecycleChannel() { return channel.get(); }

MainWindow::MainWindow()
{
  setWindowTitle(QStringLiteral("Quarlis"));
  // The user interface first, then the plug-ins and the lifecycle channel.
  app::QuarlisApp* root = app::startUserInterface(this);
  // On failure the window is still built, only without a central widget; the caller has to check
  // started() before showing it.
  m_started = root != nullptr;
  if (root)
    setCentralWidget(root);
  m_lumeno = registerGeneratedPlugins();
  installLifecycleChannel();

  auto* quit = new QAction(this);
  quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
  quit->setShortcutContext(Qt::ApplicationShortcut);
  connect(quit, &QAction::triggered, this, &MainWindow::requestQuit);
  addAction(quit);

  setMinimumSize(minimumWindowSize);
  QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
  if (!screen)
    return;
  setGeometry(initialGeometry(screen->availableGeometry()));
}

MainWindow::~MainWindow() = default;

// On a 1920 by 1080 area at the origin, 92 % is 1766 by 993, capped to 1500 by 960 and placed at
// (210, 60). On 800 by 600 the minimum of 900 by 600 wins and x becomes -50, so the window
// overhangs both sides equally.
QRect MainWindow::initialGeometry(const QRect& available)
{
  const int width = std::max(int(std::min(available.width() * 0.92, 1500.0)), minimumWindowSize.width());
  const int height = std::max(int(std::min(available.height() * 0.92, 960.0)), minimumWindowSize.height());
  return QRect(available.x() + (available.width() - width) / 2, available.y() + (available.height() - height) / 2,
               width, height);
}

void MainWindow::installLifecycleChannel()
{
  channel = std::make_unique<MethodChannel>(QString::fromLatin1(app::lifecycleChannelName), ChannelEnd::host);
  // The handler can outlive the window, hence the QPointer, which turns null when the window is
  // destroyed.
  channel->setMethodCallHandler([window = QPointer<MainWindow>(this)](const QString& method, const QVariant& argument,
                                                                      MethodReply reply) {
    if (method == QLatin1String("confirmedQuit")) {
      confirmedQuit = true;
      reply(MethodResult::success());
      // After the answer is on its way: the window's close now passes.
      QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
      return;
    }
    if (method == QLatin1String("shareFile")) {
      const bool isPath = argument.typeId() == QMetaType::QString && !argument.toString().isEmpty();
      if (isPath && window && window->centralWidget()) {
        const QString path = argument.toString();
        // Queued so that the reply below is given before the picker opens.
        QMetaObject::invokeMethod(window, [window, path] { window->showSharePicker(path); }, Qt::QueuedConnection);
      }
      reply(MethodResult::success());
      return;
    }
    reply(MethodResult::notImplemented());
  });
}

void MainWindow::closeEvent(QCloseEvent* event)
{
  // The flag must already be set when the queued quit runs, since quitting closes the windows
  // first and a refused close would stop it.
  if (confirmedQuit) {
    event->accept();
    return;
  }
  if (channel)
    channel->invokeMethod(QStringLiteral("onCloseRequested"));
  event->ignore();
}

void MainWindow::requestQuit()
{
  if (confirmedQuit) {
    QCoreApplication::quit();
    return;
  }
  if (channel)
    channel->invokeMethod(QStringLiteral("onCloseRequested"));
}

void MainWindow::showSharePicker(const QString& path) { SharePicker::show(this, path); }

}  // namespace quarlis::shell
