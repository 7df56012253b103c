/*
 * Builds the root view around its model, page stack and home screen. A language change schedules a
 * refresh of the root, which passes it on to each page that is a Screen.
 */
#include "app/quarlis_app.h"

#include "app/core/loc.h"
#include "app/home/home_screen.h"
#include "app/models/app_model.h"

#include <QPointer>
#include <QVBoxLayout>

namespace quarlis::app {
namespace {
// A QPointer turns null by itself when the view is destroyed, so appNavigatorKey then returns null
// instead of a dangling pointer.
QPointer<QuarlisApp> root;
}

QuarlisApp::QuarlisApp(QWidget* parent)
    : Screen(parent), m_model(new AppModel(this)), m_pages(new QStackedWidget(this)), m_home(new HomeScreen(*m_model))
{
  setWindowTitle(QStringLiteral("Quarlis"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->addWidget(m_pages);
  m_pages->addWidget(m_home);
  connect(&Loc::instance(), &Loc::changed, this, &Screen::scheduleRefresh);
  root = this;
}

QuarlisApp::~QuarlisApp() = default;

void QuarlisApp::refresh()
{
  // Every page refreshes its texts; the model stays as it is.
  for (int i = 0; i < m_pages->count(); ++i)
    if (auto* screen = qobject_cast<Screen*>(m_pages->widget(i)))
      screen->refresh();
}

QWidget* appNavigatorKey()
{
  QuarlisApp* app = root.data();
  return app && app->isVisible() ? app : nullptr;
}

}  // namespace quarlis::app
