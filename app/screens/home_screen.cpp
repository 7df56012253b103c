/*
 * Builds the home screen's labels and progress bar and fills them from the AppModel. The
 * constructor lays the widgets out, connects the model's changed signal to scheduleRefresh and
 * calls refresh() once for the first values. refresh() copies from the model and keeps no state of
 * its own, so it can be repeated at any time.
 */
#include "app/screens/home_screen.h"

#include "app/models/app_model.h"
#include "app/models/loc.h"
#include "app/screens/home_startup.h"
#include "app/widgets/about_dialog.h"

#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

namespace quarlis::app {

HomeScreen::HomeScreen(AppModel& model, QWidget* parent)
    : Screen(parent),
      m_model(model),
      m_title(new QLabel(this)),
      m_subtitle(new QLabel(this)),
      m_engine(new QLabel(this)),
      m_status(new QLabel(this)),
      m_progress(new QProgressBar(this))
{
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(32, 32, 32, 32);
  m_title->setProperty("role", "title");
  m_subtitle->setProperty("role", "muted");
  column->addWidget(m_title);
  column->addWidget(m_subtitle);
  m_engine->setProperty("role", "muted");
  m_status->setWordWrap(true);
  m_status->setObjectName(QStringLiteral("status"));
  m_progress->setRange(0, 1000);
  column->addWidget(m_engine);
  column->addSpacing(16);
  column->addWidget(m_status);
  column->addWidget(m_progress);
  // Takes the spare height, so the footer added after it sits at the bottom.
  column->addStretch(1);
  connect(&m_model, &AppModel::changed, this, &Screen::scheduleRefresh);
  refresh();

  // Start-up sequence, automation switches and footer (home_startup.h,
  // about_dialog.h). Widget tests drive the sequence themselves.
  column->addWidget(new AppFooter(this));
  if (qEnvironmentVariable("QUARLIS_TEST_HARNESS") != QLatin1String("1"))
    HomeStartup::attach(this, &m_model);
}

void HomeScreen::refresh()
{
  m_title->setText(QStringLiteral("Quarlis"));
  // Qualified: inside a QObject, a bare tr is QObject::tr.
  m_subtitle->setText(l10n::tr("app_subtitle"));
  m_engine->setText(m_model.engineError ? l10n::tr("engine_unavailable") : l10n::tr("engine_ok"));
  m_status->setText(m_model.status);
  m_progress->setVisible(m_model.busy());
  // Scaled to the bar's 0 to 1000 range: a progress of 0.25 becomes 250.
  m_progress->setValue(int(m_model.progress * 1000));
  // Shows the part before the first '|'; text without one is used whole.
  m_progress->setFormat(m_model.stageText.section('|', 0, 0));
}

}  // namespace quarlis::app
