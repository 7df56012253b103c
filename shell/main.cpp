// quarlis: the desktop application. Opens the main window hosting the user
// interface; the process ends when the user confirms quitting.
// `quarlis --version` prints the version and build number and exits.
#include "app/core/app_info.h"
#include "shell/main_window.h"

#include <QApplication>

#include <cstdio>
#include <cstring>

#include <unistd.h>

int main(int argc, char** argv)
{
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("Quarlis %s (build %s)\n", QUARLIS_VERSION, QUARLIS_BUILD_NUMBER);
      return 0;
    }
  }
  // The splat viewer's web view shares its GL contexts with the windows shown before it.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  // Chromium refuses to start its sandbox as root; for anyone else it stays on.
  if (::geteuid() == 0 && !qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX"))
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
  QApplication app(argc, argv);
  QCoreApplication::setOrganizationName(QStringLiteral("Doduz"));
  QCoreApplication::setApplicationName(QStringLiteral("Quarlis"));
  // The version information the user interface reads at start-up.
  QCoreApplication::setApplicationVersion(QStringLiteral(QUARLIS_VERSION));
  app.setProperty(quarlis::app::buildNumberProperty, QStringLiteral(QUARLIS_BUILD_NUMBER));
  QGuiApplication::setDesktopFileName(QStringLiteral("quarlis"));

  quarlis::shell::MainWindow window;
  if (!window.started())
    return 1;
  window.show();
  return app.exec();
}
