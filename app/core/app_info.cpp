/*
 * Copies the version and build number from the running application object into two static strings.
 */
#include "app/core/app_info.h"

#include <QCoreApplication>
#include <QVariant>

namespace quarlis::app {

QString AppInfo::version;
QString AppInfo::build;

void AppInfo::load()
{
  const QCoreApplication* app = QCoreApplication::instance();
  if (!app)
    return;
  const QString version = QCoreApplication::applicationVersion();
  const QVariant build = app->property(buildNumberProperty);
  // Tested together before either is stored, so the pair never mixes two loads.
  if (version.isEmpty() || !build.isValid())
    return;
  AppInfo::version = version;
  AppInfo::build = build.toString();
}

}  // namespace quarlis::app
