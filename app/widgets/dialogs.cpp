#include "app/widgets/dialogs.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace quarlis::app {

ConfirmDialog::ConfirmDialog(QWidget* parent, const ConfirmTexts& texts)
    : QDialog(parent ? parent->window() : nullptr),
      m_cancel(new QPushButton(texts.cancel, this)),
      m_confirm(new QPushButton(texts.confirm, this)),
      m_title(texts.title),
      m_body(texts.body)
{
  setWindowTitle(texts.title);
  setModal(true);
  setAttribute(Qt::WA_DeleteOnClose);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 24, 24, 16);
  column->setSpacing(16);
  auto* title = new QLabel(texts.title, this);
  title->setProperty("role", "title");
  column->addWidget(title);
  auto* body = new QLabel(texts.body, this);
  body->setWordWrap(true);
  body->setProperty("role", "muted");
  column->addWidget(body);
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
  setWindowTitle(title);
  setModal(true);
  setAttribute(Qt::WA_DeleteOnClose);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 24, 24, 16);
  column->setSpacing(16);
  auto* heading = new QLabel(title, this);
  heading->setProperty("role", "title");
  heading->setWordWrap(true);
  column->addWidget(heading);
  auto* text = new QLabel(body, this);
  text->setWordWrap(true);
  text->setProperty("role", "muted");
  column->addWidget(text);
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
  auto* dialog = new InfoDialog(parent, title, body);
  dialog->open();
  return dialog;
}

}  // namespace quarlis::app
