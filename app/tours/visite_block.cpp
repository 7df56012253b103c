/*
 * Shows a scan's tour on a card and drives its publication. What is visible is worked out in
 * refresh() from the tour folder on disk and from the publishing flag, the progress and the
 * published address, so a change to these has to be followed by a refresh. A click on publish sets
 * that state, calls the replaceable publish function and follows its future through success or
 * failure to a shared last step that brings the buttons back. The callbacks reach the block
 * through a guarded pointer, since it may be deleted while a publication is running.
 */
#include "app/tours/visite_block.h"

#include "app/core/loc.h"
#include "app/tours/visite360.h"
#include "app/tours/visite360_view.h"
#include "app/widgets/icons.h"
#include "app/widgets/messages.h"
#include "app/widgets/theme.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <cmath>
#include <utility>

namespace quarlis::app {
namespace {

// Rounds down, so 100 appears only once everything is done: 0.437 gives 43 and 0.999 gives 99.
int wholePercent(double fraction) { return int(std::floor(fraction * 100.0)); }

QPushButton* button(QWidget* parent, const char* object, const QString& glyph, bool filled)
{
  auto* b = new QPushButton(parent);
  b->setObjectName(QLatin1String(object));
  b->setIcon(materialIcon(glyph, filled ? theme().onPrimary : theme().primary));
  if (filled)
    b->setProperty("role", "filled");
  return b;
}

}  // namespace

VisiteBlock::VisiteBlock(QString scanFolder, QWidget* parent) : QFrame(parent), m_scanFolder(std::move(scanFolder))
{
  setObjectName(QStringLiteral("visiteBlock"));
  const ColourScheme& s = theme();
  // The selector keeps the border on this frame; a bare rule would also reach the labels inside.
  setStyleSheet(QStringLiteral("#visiteBlock{border:1px solid %1;border-radius:10px;}").arg(s.outlineVariant.name()));
  // Both functions are looked up at the moment of the click, so replacing them at any time before
  // it takes effect.
  showTour = [this](const QString& folder, const QString& title) { Visite360View::montrer(this, folder, title); };
  publish = &Visite360::publier;

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(12, 10, 12, 10);
  column->setSpacing(8);
  auto* head = new QHBoxLayout;
  auto* icon = new QLabel(this);
  icon->setPixmap(materialIcon(QStringLiteral("360"), s.primary).pixmap(22, 22));
  head->addWidget(icon, 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  m_title = new QLabel(this);
  m_title->setObjectName(QStringLiteral("visiteTitle"));
  m_title->setStyleSheet(QStringLiteral("font-weight:600;"));
  m_sub = new QLabel(this);
  m_sub->setObjectName(QStringLiteral("visiteSub"));
  m_sub->setProperty("role", "muted");
  m_sub->setWordWrap(true);
  texts->addWidget(m_title);
  texts->addWidget(m_sub);
  head->addLayout(texts, 1);
  column->addLayout(head);

  m_progressRow = new QWidget(this);
  auto* progress = new QVBoxLayout(m_progressRow);
  progress->setContentsMargins(0, 0, 0, 0);
  progress->setSpacing(4);
  m_progressText = new QLabel(m_progressRow);
  m_progressText->setObjectName(QStringLiteral("visitePublishing"));
  m_progressBar = new QProgressBar(m_progressRow);
  m_progressBar->setObjectName(QStringLiteral("visiteProgress"));
  // Thousandths of the fraction, finer than the text: 0.437 puts the bar at 437 while the label
  // says 43 %.
  m_progressBar->setRange(0, 1000);
  m_progressBar->setTextVisible(false);
  m_progressBar->setFixedHeight(4);
  progress->addWidget(m_progressText);
  progress->addWidget(m_progressBar);
  column->addWidget(m_progressRow);

  m_buttons = new QWidget(this);
  auto* row = new QHBoxLayout(m_buttons);
  row->setContentsMargins(0, 0, 0, 0);
  m_open = button(m_buttons, "visiteOpen", QStringLiteral("360"), true);
  m_publish = button(m_buttons, "visitePublish", QStringLiteral("cloud_upload"), false);
  m_copy = button(m_buttons, "visiteCopy", QStringLiteral("link"), false);
  row->addWidget(m_open);
  row->addWidget(m_publish);
  row->addWidget(m_copy);
  row->addStretch(1);
  column->addWidget(m_buttons);

  connect(m_open, &QPushButton::clicked, this, [this] {
    // The folder is looked up again on each click; if the tour has gone since the last refresh,
    // nothing happens.
    if (const auto folder = Visite360::dossier(m_scanFolder))
      _ouvrirVisite(*folder);
  });
  connect(m_publish, &QPushButton::clicked, this, [this] {
    if (const auto folder = Visite360::dossier(m_scanFolder); folder && !m_publishing)
      _publierVisite(*folder);
  });
  connect(m_copy, &QPushButton::clicked, this, &VisiteBlock::copyLink);
  refresh();
}

QString VisiteBlock::tourName(const QString& tourFolder)
{
  // The first cut drops the last part and the second keeps the last of what remains:
  // "/scans/Chapelle/Visite virtuelle" gives "/scans/Chapelle", then "Chapelle". The path must use
  // "/" and have no trailing slash, which would shift the result by one part.
  QString parent = tourFolder.section(QLatin1Char('/'), 0, -2);
  return parent.section(QLatin1Char('/'), -1);
}

void VisiteBlock::refresh()
{
  const auto folder = Visite360::dossier(m_scanFolder);
  // Shown again only when it was hidden here: a block without a parent yet
  // must not turn into a window of its own.
  if (!folder) {
    m_noTour = true;
    hide();
    return;
  }
  // The exchange clears the flag, so show() runs once when a tour comes back and not on each
  // refresh.
  if (std::exchange(m_noTour, false))
    show();
  m_title->setText(l10n::tr(QStringLiteral("v360_visite_title")));
  m_sub->setText(l10n::trf(QStringLiteral("v360_visite_sub"), Visite360::panoramas(*folder), Visite360::tailleMo(*folder)));
  m_progressRow->setVisible(m_publishing);
  m_buttons->setVisible(!m_publishing);
  if (m_publishing) {
    m_progressText->setText(l10n::trf(QStringLiteral("v360_publishing"), wholePercent(m_publishProgress)));
    m_progressBar->setValue(int(std::lround(m_publishProgress * 1000.0)));
  }
  m_open->setText(l10n::tr(QStringLiteral("v360_open")));
  m_publish->setText(l10n::tr(QStringLiteral("v360_publish")));
  m_copy->setText(l10n::tr(QStringLiteral("v360_copy")));
  // Nothing clears the address, so it stays on offer after a later publication that fails.
  m_copy->setVisible(m_publishedUrl.has_value());
}

void VisiteBlock::_ouvrirVisite(const QString& folder) { showTour(folder, tourName(folder)); }

void VisiteBlock::_publierVisite(const QString& folder)
{
  // Set before publish is called, so that the first report is compared with 0 and not with the end
  // of an earlier run.
  m_publishing = true;
  m_publishProgress = 0;
  refresh();
  QPointer<VisiteBlock> self(this);
  // Each refresh counts and measures the folder again, so a report within the same whole percent
  // is dropped and the kept fraction stays: after 0.437, 0.4399 changes nothing and 0.452 redraws.
  // It touches widgets, so it must be called on the GUI thread.
  auto onProgress = [self](double fraction) {
    if (!self || wholePercent(fraction) == wholePercent(self->m_publishProgress))
      return;
    self->m_publishProgress = fraction;
    self->refresh();
  };
  // The application object is the context, so the steps run on its thread and still run when the
  // block has gone.
  publish(folder, tourName(folder), onProgress)
      .then(QCoreApplication::instance(),
            [self](const QString& url) {
              // Copied before the block is checked: the address reaches the clipboard even if the
              // card was closed meanwhile.
              QGuiApplication::clipboard()->setText(url);
              if (!self)
                return;
              self->m_publishedUrl = url;
              SnackBar::show(self, l10n::tr(QStringLiteral("v360_published")) + QStringLiteral("  ") + url, 8000);
            })
      .onFailed(QCoreApplication::instance(),
                [self](const std::exception& failure) {
                  // Handling the failure here lets the chain go on normally, so the last step runs
                  // after either outcome.
                  if (self)
                    SnackBar::show(self, l10n::trf(QStringLiteral("v360_publish_err"), QString::fromUtf8(failure.what())));
                })
      .then(QCoreApplication::instance(), [self] {
        if (!self)
          return;
        // Lowered last: whoever sees publishing() turn false finds the address and the message
        // already in place.
        self->m_publishing = false;
        self->refresh();
      });
}

void VisiteBlock::copyLink()
{
  if (!m_publishedUrl)
    return;
  QGuiApplication::clipboard()->setText(*m_publishedUrl);
  SnackBar::show(this, *m_publishedUrl);
}

}  // namespace quarlis::app
