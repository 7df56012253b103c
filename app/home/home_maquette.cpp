// The tour group's building-model actions of the home screen: the 3D
// dollhouse opened in the browser and the web export of tour and model.
#include "app/core/loc.h"
#include "app/home/home_screen.h"
#include "app/models/app_model.h"
#include "app/plan/maquette.h"
#include "app/widgets/messages.h"

#include <QCoreApplication>
#include <QPointer>

namespace quarlis::app {
namespace {

// A failure's text: a "maquette_" key is shown translated.
QString shown(const std::exception& e)
{
  const QString text = QString::fromUtf8(e.what());
  // Any other text is shown as it came, untranslated.
  return text.startsWith(QLatin1String("maquette_")) ? l10n::tr(text) : text;
}

}  // namespace

void HomeScreen::openDollhouse()
{
  if (!m_model.folder)
    return;
  m_dollhouseBusy = true;
  clearTourFresh();
  SnackBar::show(this, l10n::tr(QStringLiteral("maquette_building")));
  refresh();
  QPointer<HomeScreen> self(this);
  // onFailed returns normally, so the last step runs after success and failure alike and frees the
  // button that refreshProject disables meanwhile.
  Maquette::ouvrir(*m_model.folder)
      .onFailed(this, [self](const std::exception& e) {
        if (self)
          SnackBar::show(self, shown(e));
      })
      .then(QCoreApplication::instance(), [self] {
        if (!self)
          return;
        self->m_dollhouseBusy = false;
        self->refresh();
      });
}

void HomeScreen::exportForTheWeb()
{
  if (!m_model.folder || m_webExportBusy)
    return;
  // Without the hook, or when the dialog is cancelled, the path is empty and nothing starts. The
  // busy flag is set after this point for that reason.
  const QString target = pickExportFolder ? pickExportFolder(this, l10n::tr(QStringLiteral("webexp_pick"))) : QString();
  if (target.isEmpty())
    return;
  m_webExportBusy = true;
  refresh();
  SnackBar::show(this, l10n::tr(QStringLiteral("webexp_working")), 6000);
  const QString name = m_model.inputName && !m_model.inputName->isEmpty() ? *m_model.inputName : QStringLiteral("visite");
  QPointer<HomeScreen> self(this);
  // On success the archive is announced and revealed. On failure that step is skipped and the
  // message shown instead. The last step follows either one and clears the busy flag, which would
  // otherwise block every later export.
  Maquette::exporterWeb(*m_model.folder, target, name)
      .then(this,
            [self](const QString& archive) {
              SnackBar::show(self, l10n::tr(QStringLiteral("webexp_done")).replace(QStringLiteral("{path}"), archive), 8000);
              if (self->reveal)
                self->reveal(archive);
            })
      .onFailed(this, [self](const std::exception& e) { SnackBar::show(self, shown(e)); })
      .then(QCoreApplication::instance(), [self] {
        if (!self)
          return;
        self->m_webExportBusy = false;
        self->refresh();
      });
}

}  // namespace quarlis::app
