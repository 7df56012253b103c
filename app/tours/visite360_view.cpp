/*
 * Shows a tour folder as a web page on a black page over the window. The constructor only lays out
 * the bar and a stack holding a spinner and an error text, then queues demarrer for the next turn
 * of the event loop. demarrer asks the replaceable serve function for an address: a success
 * reveals the two link buttons and adds the web view to the stack, a failure brings up the error
 * text instead. After that copier works from the stored address, while ouvrirNavigateur hands over
 * the folder itself.
 */
#include "app/tours/visite360_view.h"

#include "app/core/loc.h"
#include "app/tours/visite360.h"
#include "app/widgets/busy_spinner.h"
#include "app/widgets/icons.h"
#include "app/widgets/messages.h"
#include "app/widgets/screen.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWebEnginePage>
#include <QWebEngineSettings>
#include <QWebEngineView>

namespace quarlis::app {

Visite360View::Visite360View(QString dossier, std::optional<QString> titre, QWidget* parent)
    : QWidget(parent), serve(&Visite360::adresse), openInBrowser(&Visite360::ouvrir), m_dossier(std::move(dossier))
{
  setObjectName(QStringLiteral("visite360View"));
  // A child widget does not paint its palette's window colour by itself; without this the black
  // set below would not show.
  setAutoFillBackground(true);
  QPalette black = palette();
  black.setColor(QPalette::Window, Qt::black);
  black.setColor(QPalette::WindowText, Qt::white);
  black.setColor(QPalette::ButtonText, Qt::white);
  setPalette(black);
  const QString title = titre.value_or(l10n::tr(QStringLiteral("v360_visite_title")));
  setWindowTitle(title);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* bar = new QHBoxLayout;
  bar->setContentsMargins(8, 4, 8, 4);
  auto* back = new QToolButton(this);
  back->setObjectName(QStringLiteral("back"));
  back->setAutoRaise(true);
  back->setIcon(materialIcon(QStringLiteral("arrow_back"), Qt::white));
  auto* label = new QLabel(title, this);
  label->setObjectName(QStringLiteral("title"));
  QFont font = label->font();
  font.setPixelSize(15);
  label->setFont(font);
  m_copy = new QToolButton(this);
  m_copy->setObjectName(QStringLiteral("copyLink"));
  m_copy->setAutoRaise(true);
  m_copy->setIcon(materialIcon(QStringLiteral("link"), Qt::white));
  m_copy->setToolTip(l10n::tr(QStringLiteral("v360_copy")));
  m_open = new QToolButton(this);
  m_open->setObjectName(QStringLiteral("openBrowser"));
  m_open->setAutoRaise(true);
  m_open->setIcon(materialIcon(QStringLiteral("open_in_new"), Qt::white));
  m_open->setToolTip(l10n::tr(QStringLiteral("v360_open_browser")));
  // Both stay hidden until demarrer has an address, so they cannot be clicked while m_url is
  // empty.
  m_copy->hide();
  m_open->hide();
  bar->addWidget(back);
  bar->addWidget(label, 1);
  bar->addWidget(m_copy);
  bar->addWidget(m_open);
  column->addLayout(bar);

  m_body = new QStackedWidget(this);
  auto* waiting = new QWidget(m_body);
  auto* centre = new QHBoxLayout(waiting);
  centre->addWidget(new BusySpinner(waiting, {.size = 32, .penWidth = 3, .colour = Qt::white}), 0, Qt::AlignCenter);
  m_error = new QLabel(m_body);
  m_error->setObjectName(QStringLiteral("error"));
  m_error->setAlignment(Qt::AlignCenter);
  m_error->setWordWrap(true);
  m_error->setContentsMargins(24, 24, 24, 24);
  m_error->setStyleSheet(QStringLiteral("color: #bdbdbd;"));
  // The first widget added to an empty stack becomes the current one, so the spinner shows until
  // demarrer switches pages.
  m_body->addWidget(waiting);
  m_body->addWidget(m_error);
  column->addWidget(m_body, 1);

  // The button that sends the signal is a child of this view, so the deletion has to wait until
  // its click has been handled.
  connect(back, &QToolButton::clicked, this, [this] { deleteLater(); });
  connect(m_copy, &QToolButton::clicked, this, [this] { copier(); });
  connect(m_open, &QToolButton::clicked, this, [this] { ouvrirNavigateur(); });
  // With this view as context, the queued call is dropped if the view is destroyed first.
  QTimer::singleShot(0, this, [this] { demarrer(); });
}

Visite360View* Visite360View::montrer(QWidget* context, const QString& dossier, std::optional<QString> titre)
{
  auto* view = new Visite360View(dossier, std::move(titre));
  pushFullPage(context, view);
  return view;
}

void Visite360View::demarrer()
{
  try {
    m_url = serve(m_dossier);
  } catch (const std::exception& e) {
    // The bare text is kept for erreur() and the label gets the translated sentence; m_url stays
    // empty and m_web null on this path.
    m_erreur = QString::fromUtf8(e.what());
    m_error->setText(l10n::trf(QStringLiteral("v360_publish_err"), m_erreur));
    m_body->setCurrentWidget(m_error);
    return;
  }
  m_copy->show();
  m_open->show();
  m_web = new QWebEngineView(m_body);
  m_web->setObjectName(QStringLiteral("web"));
  m_web->settings()->setAttribute(QWebEngineSettings::JavascriptEnabled, true);
  // A web page is white by default and would stand out on the black screen until the tour paints.
  m_web->page()->setBackgroundColor(Qt::black);
  m_web->setZoomFactor(1.0);
  m_body->addWidget(m_web);
  m_body->setCurrentWidget(m_web);
  m_web->load(QUrl(m_url));
}

void Visite360View::copier()
{
  QGuiApplication::clipboard()->setText(m_url);
  SnackBar::show(this, m_url);
}

void Visite360View::ouvrirNavigateur()
{
  // An exception must not travel through Qt's signal delivery, so it ends here as a message and
  // the page stays open.
  try {
    openInBrowser(m_dossier);
  } catch (const std::exception& e) {
    SnackBar::show(this, l10n::trf(QStringLiteral("v360_publish_err"), QString::fromUtf8(e.what())));
  }
}

}  // namespace quarlis::app
