#include "app/startup.h"

#include "app/core/app_info.h"
#include "app/core/consent_manager.h"
#include "app/core/loc.h"
#include "app/core/prefs.h"
#include "app/home/crs_catalog.h"
#include "app/quarlis_app.h"
#include "app/widgets/icons.h"
#include "app/widgets/theme.h"
#include "app/window_lifecycle.h"

#include <QApplication>
#include <QMessageBox>
#include <QSettings>

#include <vector>

namespace quarlis::app {
namespace {

bool preferencesUsable()
{
  Prefs::sync();
  QSettings probe(QStringLiteral("Doduz"), QStringLiteral("Quarlis"));
  return probe.status() == QSettings::NoError && probe.isWritable();
}

}  // namespace

QuarlisApp* startUserInterface(QWidget* parent)
{
  if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance()))
    applyDarkTheme(*app);
  loadIconFont();

  if (!preferencesUsable()) {
    QMessageBox::critical(parent, QStringLiteral("Quarlis"),
                          QStringLiteral("The preferences of Quarlis cannot be opened (%1). Quarlis stops.")
                              .arg(QSettings(QStringLiteral("Doduz"), QStringLiteral("Quarlis")).fileName()));
    return nullptr;
  }
  // Date formats need no loading: Qt carries its locale data.
  Loc::instance().load();
  AppInfo::load();
  // The consent and install ping read the preferences from here on; the
  // project list joins here (addStartupStep, awaited) when it lands.
  ConsentManager::bindPreferences();
  for (const auto& run : startupSteps(StartupStep::awaited))
    run();
  // So do the CRS catalogue, the phone receiver, the cloud-jobs poller and
  // the scanner packages' pre-fetch (background): they report their own failures.
  // Not awaited: a picker opened later waits for this load or tries again.
  (void)CrsCatalog::instance().load();
  for (const auto& run : startupSteps(StartupStep::background))
    run();
  installWindowLifecycle();
  return new QuarlisApp(parent);
}

}  // namespace quarlis::app
