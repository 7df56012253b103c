/*
 * Asks the user before the window closes, in answer to onCloseRequested on the lifecycle channel.
 * A yes stops the ADB server on a worker, then sends confirmedQuit; a no just answers the request.
 * Success therefore means that the request was handled, not that the application quits.
 * `quitDialogFlag` spans the whole exchange and keeps a second one from starting.
 */
#include "app/window_lifecycle.h"

#include "app/core/loc.h"
#include "app/models/worker.h"
#include "app/quarlis_app.h"
#include "app/scanner/doduz_installer.h"
#include "app/widgets/dialogs.h"
#include "platform/method_channel.h"

#include <QCoreApplication>
#include <QPointer>

namespace quarlis::app {

using l10n::tr;
using platform::MethodChannel;
using platform::MethodReply;
using platform::MethodResult;

namespace {

bool quitDialogFlag = false;

MethodChannel& channel() { return lifecycleChannel(); }

void confirmQuit(MethodReply reply)
{
  // 1. A second request while the dialog is open is dropped.
  if (quitDialogFlag) {
    reply(MethodResult::success());
    return;
  }
  // 2. No frame yet: the close stays refused.
  QWidget* context = appNavigatorKey();
  if (!context) {
    reply(MethodResult::success());
    return;
  }
  quitDialogFlag = true;
  const ConfirmTexts texts{tr("quit_title"), tr("quit_body"), tr("cancel"), tr("quit"), true};
  // The QPointer notices if the context widget is destroyed while the question is open; that
  // counts as a refusal.
  ConfirmDialog::ask(context, texts, [context = QPointer<QWidget>(context), reply](bool quit) {
    if (!quit || !context) {
      quitDialogFlag = false;
      reply(MethodResult::success());
      return;
    }
    // The ADB stop may take its full 3 s: off the event loop, then confirm.
    runWorker(QCoreApplication::instance(), &DoduzInstaller::arreterServeurAdb, [reply](WorkerResult<Done>) {
      channel().invokeMethod(QStringLiteral("confirmedQuit"), {}, [reply](MethodResult answer) {
        // Cleared this late so that close requests arriving during the ADB stop are dropped too.
        quitDialogFlag = false;
        reply(answer.isSuccess() ? MethodResult::success() : answer);
      });
    });
  });
}

}  // namespace

void installWindowLifecycle()
{
  // Later calls leave the handler as it is.
  static bool installed = false;
  if (installed)
    return;
  installed = true;
  channel().setMethodCallHandler([](const QString& method, const QVariant&, MethodReply reply) {
    if (method != QLatin1String("onCloseRequested")) {
      reply(MethodResult::success());
      return;
    }
    try {
      confirmQuit(reply);
    } catch (...) {
      // Without this reset, a dialog that failed to open would block later close requests.
      quitDialogFlag = false;
      throw;
    }
  });
}

bool quitDialogOpen() { return quitDialogFlag; }

}  // namespace quarlis::app
