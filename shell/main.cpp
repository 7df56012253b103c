// quarlis: the desktop application. Opens the main window hosting the user
// interface; the process ends when the user confirms quitting.
#include "app/app_info.h"
#include "shell/main_window.h"

#include <QApplication>

int main(int argc, char** argv)
{
  QApplication app(argc, argv);
  QCoreApplication::setOrganizationName(QStringLiteral("Doduz"));
  QCoreApplication::setApplicationName(QStringLiteral("Quarlis"));
  QCoreApplication::setApplicationVersion(QStringLiteral(QUARLIS_VERSION));
  app.setProperty(quarlis::app::buildNumberProperty, QStringLiteral(QUARLIS_BUILD_NUMBER));
  QGuiApplication::setDesktopFileName(QStringLiteral("quarlis"));

  quarlis::shell::MainWindow window;
  if (!window.started())
    return 1;
  window.show();
  return app.exec();
}
