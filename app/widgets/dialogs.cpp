/*
 * Builds the modal question and message dialogs and the progress window. ConfirmDialog and
 * InfoDialog get their frame from dialogFrame(), which also centres them and makes them delete
 * themselves on closing, then add their own button row. Their static functions open them with
 * open(), which returns at once, so an answer arrives later through the finished signal.
 * ProgressDialog builds its own column and is driven from outside through setProgress().
 */
#include "app/widgets/dialogs.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace quarlis::app {

// Works through an event filter that is a child of the dialog and therefore lives as long as it
// does.
void centreOnWindow(QDialog* dialog)
{
  class Centring : public QObject {
   public:
    using QObject::QObject;
    static void centre(QDialog* d)
    {
      QWidget* host = d->parentWidget() ? d->parentWidget()->window() : nullptr;
      // Without a separate host window there is nothing to centre on. A hidden dialog is left
      // alone too, as its Show event centres it later.
      if (!host || host == d || !d->isVisible())
        return;
      const QRect frame = d->frameGeometry();
      const QPoint margin = d->pos() - frame.topLeft();
      // With the host's centre at (500, 400) and a frame of 300 by 200, the top left corner goes
      // to (350, 300).
      d->move(host->frameGeometry().center() - QPoint(frame.width() / 2, frame.height() / 2) + margin);
    }
    bool eventFilter(QObject* watched, QEvent* e) override
    {
      auto* d = static_cast<QDialog*>(watched);
      if (e->type() == QEvent::Resize) {
        centre(d);
      } else if (e->type() == QEvent::Show) {
        centre(d);
        // Once its layout has settled, the size it shows with.
        QTimer::singleShot(0, d, [d] { centre(d); });
      }
      // Only watches: the dialog still has to handle its own resize and show events.
      return false;
    }
  };
  // The property marks a dialog that already has the filter, so repeated calls do not stack a
  // second one.
  if (dialog->property("centredOnWindow").toBool())
    return;
  dialog->setProperty("centredOnWindow", true);
  dialog->installEventFilter(new Centring(dialog));
}

QVBoxLayout* dialogFrame(QDialog* dialog, const QString& title, const QString& body)
{
  centreOnWindow(dialog);
  dialog->setWindowTitle(title);
  dialog->setModal(true);
  // The dialog must be created with new; after it closes, pointers to it are no longer valid.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  auto* column = new QVBoxLayout(dialog);
  column->setContentsMargins(24, 24, 24, 16);
  column->setSpacing(16);
  auto* heading = new QLabel(title, dialog);
  heading->setProperty("role", "title");
  heading->setWordWrap(true);
  if (title.isEmpty())
    heading->hide();  // a question may stand alone
  column->addWidget(heading);
  auto* text = new QLabel(body, dialog);
  text->setObjectName(QStringLiteral("dialogBody"));
  text->setWordWrap(true);
  text->setProperty("role", "muted");
  column->addWidget(text);
  return column;
}

// Without a parent the dialog stands alone and the centring does nothing. Cancel goes through
// reject(), so it gives the same result as Escape.
ConfirmDialog::ConfirmDialog(QWidget* parent, const ConfirmTexts& texts)
    : QDialog(parent ? parent->window() : nullptr),
      m_cancel(new QPushButton(texts.cancel, this)),
      m_confirm(new QPushButton(texts.confirm, this)),
      m_title(texts.title),
      m_body(texts.body)
{
  QVBoxLayout* column = dialogFrame(this, texts.title, texts.body);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  m_cancel->setProperty("role", "text");
  m_confirm->setProperty("role", texts.destructive ? "danger" : "filled");
  m_confirm->setDefault(true);
  buttons->addWidget(m_cancel);
  buttons->addWidget(m_confirm);
  column->addLayout(buttons);
  connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(m_confirm, &QPushButton::clicked, this, &QDialog::accept);
  setMinimumWidth(360);
}

ConfirmDialog* ConfirmDialog::ask(QWidget* parent, const ConfirmTexts& texts, std::function<void(bool)> done)
{
  auto* dialog = new ConfirmDialog(parent, texts);
  // finished is emitted for every way of closing, so `done` is called for Escape as well, with
  // false. An empty `done` is allowed.
  connect(dialog, &QDialog::finished, dialog, [done = std::move(done)](int result) {
    if (done)
      done(result == QDialog::Accepted);
  });
  dialog->open();
  return dialog;
}

QString ConfirmDialog::title() const { return m_title; }
QString ConfirmDialog::body() const { return m_body; }

InfoDialog::InfoDialog(QWidget* parent, const QString& title, const QString& body)
    : QDialog(parent ? parent->window() : nullptr), m_title(title), m_body(body), m_ok(new QPushButton(QStringLiteral("OK"), this))
{
  QVBoxLayout* column = dialogFrame(this, title, body);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  m_ok->setProperty("role", "filled");
  m_ok->setDefault(true);
  buttons->addWidget(m_ok);
  column->addLayout(buttons);
  connect(m_ok, &QPushButton::clicked, this, &QDialog::accept);
  setMinimumWidth(360);
  setMaximumWidth(620);
}

InfoDialog* InfoDialog::tell(QWidget* parent, const QString& title, const QString& body)
{
  // The pointer returned is valid only until the user closes the dialog.
  auto* dialog = new InfoDialog(parent, title, body);
  dialog->open();
  return dialog;
}

// Does not use dialogFrame(), so modality, centring and deletion are left to the caller.
ProgressDialog::ProgressDialog(QWidget* parent, const QString& title, const QString& name) : QDialog(parent)
{
  setObjectName(name + QStringLiteral("ProgressDialog"));
  setWindowTitle(title);
  setWindowFlag(Qt::WindowCloseButtonHint, false);
  m_column = new QVBoxLayout(this);
  auto* heading = new QLabel(title, this);
  heading->setProperty("role", "title");
  m_column->addWidget(heading);
  m_label = new QLabel(this);
  m_label->setObjectName(name + QStringLiteral("Label"));
  m_column->addWidget(m_label);
  m_column->addSpacing(12);
  m_bar = new QProgressBar(this);
  m_bar->setObjectName(name + QStringLiteral("Bar"));
  m_bar->setTextVisible(false);
  m_bar->setMinimumWidth(320);
  m_column->addWidget(m_bar);
}

void ProgressDialog::setProgress(const QString& text, double fraction)
{
  m_label->setText(text);
  if (fraction >= 0) {
    m_bar->setRange(0, 1000);
    // The bar counts in thousandths: 0.25 becomes 250, and anything above 1 stays at 1000.
    m_bar->setValue(int(std::clamp(fraction, 0.0, 1.0) * 1000));
  } else {
    // An empty range makes QProgressBar show its moving busy indicator. The next fraction of 0 or
    // more sets the normal range again.
    m_bar->setRange(0, 0);
  }
}

}  // namespace quarlis::app
