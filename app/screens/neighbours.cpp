#include "app/screens/neighbours.h"

#include "app/models/loc.h"
#include "app/widgets/dialogs.h"
#include "app/widgets/icons.h"

#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace quarlis::app::neighbours {

QFuture<void> proposerPhotos360(QWidget*, const QString&, bool) { return QtFuture::makeReadyFuture(); }

void messageCam360(QWidget* context) { InfoDialog::tell(context, l10n::tr("pano_dev"), l10n::tr("pano_dev_msg")); }

QWidget* pushPlaceholder(QWidget* from, const QString& title)
{
  QStackedWidget* stack = nullptr;
  for (QWidget* w = from; w && !stack; w = w->parentWidget())
    stack = qobject_cast<QStackedWidget*>(w);
  auto* page = new QWidget;
  page->setObjectName(QStringLiteral("placeholderPage"));
  auto* column = new QVBoxLayout(page);
  auto* head = new QHBoxLayout;
  auto* back = new QToolButton(page);
  back->setObjectName(QStringLiteral("back"));
  back->setIcon(materialIcon(QStringLiteral("arrow_back")));
  auto* label = new QLabel(title, page);
  label->setProperty("role", "title");
  head->addWidget(back);
  head->addWidget(label, 1);
  column->addLayout(head);
  column->addStretch(1);
  page->setWindowTitle(title);
  QObject::connect(back, &QToolButton::clicked, page, [page] { page->deleteLater(); });
  if (stack) {
    stack->addWidget(page);
    stack->setCurrentWidget(page);
  } else {
    page->setAttribute(Qt::WA_DeleteOnClose);
    page->resize(640, 480);
    page->show();
  }
  return page;
}

}  // namespace quarlis::app::neighbours
