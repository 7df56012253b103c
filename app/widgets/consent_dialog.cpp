// The consent question asked once at the first start.
#include "app/core/consent_manager.h"
#include "app/core/loc.h"
#include "app/widgets/icons.h"
#include "app/widgets/theme.h"

#include <QDialog>
#include <QKeyEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace quarlis::app {

// Blocks in a nested event loop until a button is pressed. Nothing is returned: the answer goes to
// ConsentManager, where the caller can read it afterwards.
void showConsentDialog(QWidget* context)
{
  QDialog dialog(context);
  dialog.setObjectName(QStringLiteral("consentDialog"));
  dialog.setModal(true);
  dialog.setMaximumWidth(380);
  // Only an answer closes it: no close button, Escape ignored below.
  dialog.setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
  auto* layout = new QVBoxLayout(&dialog);
  auto* icon = new QLabel;
  icon->setPixmap(materialIcon(QStringLiteral("insights"), theme().primary).pixmap(48, 48));
  icon->setAlignment(Qt::AlignCenter);
  auto* title = new QLabel(l10n::tr(QStringLiteral("consent_title")));
  title->setAlignment(Qt::AlignCenter);
  QFont bold = title->font();
  // A 10 point font becomes 12.5 points, so the title scales with the user's font size.
  bold.setPointSizeF(bold.pointSizeF() * 1.25);
  bold.setWeight(QFont::DemiBold);
  title->setFont(bold);
  auto* body = new QLabel(l10n::tr(QStringLiteral("consent_body")));
  body->setAlignment(Qt::AlignCenter);
  body->setWordWrap(true);
  auto* decline = new QPushButton(l10n::tr(QStringLiteral("consent_decline")));
  decline->setObjectName(QStringLiteral("consent_decline"));
  decline->setFlat(true);
  // Keeps this button from taking over as the default when it gets the focus; enable stays the
  // default.
  decline->setAutoDefault(false);
  auto* enable = new QPushButton(l10n::tr(QStringLiteral("consent_enable")));
  enable->setObjectName(QStringLiteral("consent_enable"));
  enable->setDefault(true);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(decline);
  buttons->addWidget(enable);
  layout->addWidget(icon);
  layout->addWidget(title);
  layout->addWidget(body);
  layout->addLayout(buttons);
  // The answer is stored before done() ends the event loop, so it is already in place when
  // showConsentDialog() returns. The enable button keeps the same order.
  QObject::connect(decline, &QPushButton::clicked, &dialog, [&dialog] {
    ConsentManager::instance().resolve(false);
    dialog.done(QDialog::Rejected);
  });
  QObject::connect(enable, &QPushButton::clicked, &dialog, [&dialog] {
    ConsentManager::instance().resolve(true);
    dialog.done(QDialog::Accepted);
  });
  // Escape would reject without an answer: keep the question open.
  QObject::connect(&dialog, &QDialog::rejected, &dialog, [] {});
  // Only overrides a virtual function, so it needs no Q_OBJECT, which a class local to a function
  // could not have anyway.
  class EscapeGuard : public QObject {
   public:
    using QObject::QObject;
    bool eventFilter(QObject*, QEvent* e) override
    {
      // Returning true swallows the key before QDialog's own handler can turn it into reject().
      // All other events pass through.
      return e->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(e)->key() == Qt::Key_Escape;
    }
  } guard(&dialog);
  // The guard lives on the stack with the dialog as parent. Being declared later, it is destroyed
  // first and leaves the dialog's child list, so the dialog never tries to delete it.
  dialog.installEventFilter(&guard);
  dialog.exec();
}

}  // namespace quarlis::app
