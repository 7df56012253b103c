#include "app/screens/home_screen.h"

#include "app/models/app_model.h"
#include "app/models/loc.h"

#include <QLabel>
#include <QVBoxLayout>

namespace quarlis::app {

HomeScreen::HomeScreen(AppModel& model, QWidget* parent)
    : Screen(parent), m_model(model), m_title(new QLabel(this)), m_subtitle(new QLabel(this))
{
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(32, 32, 32, 32);
  m_title->setProperty("role", "title");
  m_subtitle->setProperty("role", "muted");
  column->addWidget(m_title);
  column->addWidget(m_subtitle);
  column->addStretch(1);
  connect(&m_model, &AppModel::changed, this, &Screen::scheduleRefresh);
  refresh();
}

void HomeScreen::refresh()
{
  m_title->setText(QStringLiteral("Quarlis"));
  // Qualified: inside a QObject, a bare tr is QObject::tr.
  m_subtitle->setText(l10n::tr("app_subtitle"));
}

}  // namespace quarlis::app
