/*
 * Draws two small chips of cloud work from state kept elsewhere. Each refresh() reads that state
 * afresh, takes the first case that applies and hands mark, ring share, text and tappability to
 * CloudChip::setChip, which hides the chip when the text is empty. The constructors connect the
 * notifiers to refresh() and call it once, so a chip is right before the first signal comes. Taps
 * go the other way: mouseReleaseEvent emits tapped(), which opens the send dialog for the splat
 * jobs and hands the waiting results to a CloudJobs hook for the extractions.
 */
#include "app/cloud/cloud_indicators.h"

#include "app/cloud/cloud_jobs.h"
#include "app/cloud/cloud_splat.h"
#include "app/cloud/cloud_splat_job.h"
#include "app/core/loc.h"
#include "app/widgets/icons.h"
#include "app/widgets/progress_ring.h"
#include "app/widgets/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>

#include <algorithm>

#include <cmath>

namespace quarlis::app {
namespace {

// Rounds to the nearest whole number and adds no percent sign. Truncating would be wrong by one at
// times: 0.29 * 100 is slightly below 29 in floating point and would show as 28.
QString percentOf(double fraction) { return QString::number(std::llround(fraction * 100)); }

}  // namespace

CloudChip::CloudChip(QWidget* parent) : QFrame(parent)
{
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(8, 2, 10, 2);
  row->setSpacing(6);
  m_ring = new ProgressRing(this, 14, theme().primary);
  m_icon = new QLabel(this);
  m_text = new QLabel(this);
  QFont small = m_text->font();
  small.setPixelSize(11);
  m_text->setFont(small);
  row->addWidget(m_ring);
  row->addWidget(m_icon);
  row->addWidget(m_text);
  setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
  hide();
}

// The label keeps its last text while the chip is hidden, hence the test. isHidden() rather than
// isVisible(), so a chip in a window not yet on screen still reports its text.
QString CloudChip::text() const { return isHidden() ? QString() : m_text->text(); }

std::optional<double> CloudChip::ringValue() const { return m_ring->value(); }

void CloudChip::setChip(const QString& mark, std::optional<double> ring, const QString& text, bool tappable,
                        const QString& background)
{
  // Stored before the early return, so that a hidden chip reports the new mark and tappability,
  // not those of its last showing.
  m_mark = mark;
  m_tappable = tappable;
  if (text.isEmpty()) {
    hide();
    return;
  }
  // Ring and icon exclude each other; an empty mark hides both.
  m_ring->setVisible(mark == QLatin1String("ring"));
  m_ring->setValue(ring);
  m_icon->setVisible(!mark.isEmpty() && mark != QLatin1String("ring"));
  if (mark == QLatin1String("check"))
    m_icon->setPixmap(materialIcon(QStringLiteral("check_circle"), cloudDoneGreen).pixmap(14, 14));
  else if (mark == QLatin1String("error"))
    m_icon->setPixmap(materialIcon(QStringLiteral("error_outline"), cloudFailedOrange).pixmap(14, 14));
  else if (mark == QLatin1String("help"))
    m_icon->setPixmap(materialIcon(QStringLiteral("help_outline")).pixmap(14, 14));
  m_text->setText(text);
  setCursor(tappable ? Qt::PointingHandCursor : Qt::ArrowCursor);
  // The selector names this object, so the border and background do not spread to the child
  // labels. The object name must therefore be set before the first call with a text.
  setStyleSheet(QStringLiteral("#%1{background:%2;border:1px solid %3;border-radius:8px;}")
                    .arg(objectName(), background, theme().outlineVariant.name()));
  show();
}

void CloudChip::mouseReleaseEvent(QMouseEvent* event)
{
  // The release must fall inside the chip, so a press can be taken back by dragging away before
  // letting go.
  if (m_tappable && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
    emit tapped();
}

// ---------------------------------------------------------------- splat jobs

CloudJobIndicator::CloudJobIndicator(QWidget* parent) : CloudChip(parent)
{
  setObjectName(QStringLiteral("cloudJobIndicator"));
  connect(&CloudJob::rev(), &CloudJobRev::changed, this, &CloudJobIndicator::refresh);
  connect(&DidazEvidi::notifier(), &CloudSession::serverActiveChanged, this, &CloudJobIndicator::refresh);
  // The function is looked up at each tap, so one installed after the chip was built is used, and
  // an empty one makes the tap do nothing.
  connect(this, &CloudChip::tapped, this, [this] {
    if (openSendDialog())
      openSendDialog()(this);
  });
  refresh();
  DidazEvidi::startServerWatch();  // once per run: later calls do nothing
}

std::function<void(QWidget*)>& CloudJobIndicator::openSendDialog()
{
  // Neither a preferred dataset nor a project: the jobs of the run, or the
  // account's running projects.
  static std::function<void(QWidget*)> open = [](QWidget* context) {
    DidazEvidi::run(context, std::nullopt, std::nullopt);
  };
  return open;
}

// Jobs of this run win over the service's list, which is read only when the pool is empty.
void CloudJobIndicator::refresh()
{
  const QString tint = theme().surfaceContainerHigh.name();
  const QList<CloudJob*>& pool = CloudJob::pool();
  if (!pool.isEmpty()) {
    const CloudJob* newest = CloudJob::instance();
    const auto active = std::count_if(pool.begin(), pool.end(), [](const CloudJob* j) { return j->active(); });
    const QString mark = newest->active() ? QStringLiteral("ring")
                         : newest->phase == QLatin1String("done") ? QStringLiteral("check")
                                                                   : QStringLiteral("error");
    // With at most one active job the text is the newest job's label, even when the active one is
    // older: an upload at 37 % followed by a finished job shows a check and the finished label.
    // From two active jobs on, the text is their count.
    const QString text = active <= 1 ? QStringLiteral("☁ ") + newest->label()
                                     : QStringLiteral("☁ ") + QString::number(active) + QStringLiteral(" jobs");
    setChip(mark, newest->progress, text, true, tint);
    return;
  }
  const QList<QJsonObject>& server = DidazEvidi::serverActive();
  if (server.isEmpty()) {
    setChip({}, std::nullopt, {}, false, tint);
    return;
  }
  if (server.size() == 1) {
    const CloudHistState s = DidazEvidi::cloudHistState(server.front());
    // A share of 0 is passed as none, so the ring turns instead of standing empty.
    setChip(QStringLiteral("ring"), s.progress > 0 ? std::optional<double>(s.progress) : std::nullopt,
            QStringLiteral("☁ ") + s.text, true, tint);
    return;
  }
  setChip(QStringLiteral("ring"), std::nullopt, QStringLiteral("☁ ") + QString::number(server.size()) + QStringLiteral(" jobs"),
          true, tint);
}

// ---------------------------------------------------------------- extractions

CloudExtractionIndicator::CloudExtractionIndicator(QWidget* parent) : CloudChip(parent)
{
  setObjectName(QStringLiteral("cloudExtractionIndicator"));
  CloudJobs& jobs = CloudJobs::instance();
  for (auto signal : {&CloudJobs::awaitingChanged, &CloudJobs::downloadingChanged, &CloudJobs::jobsChanged})
    connect(&jobs, signal, this, &CloudExtractionIndicator::refresh);
  // The label holds finished text, so a change of language has to build it again.
  connect(&Loc::instance(), &Loc::changed, this, &CloudExtractionIndicator::refresh);
  connect(this, &CloudChip::tapped, this, &CloudExtractionIndicator::pick);
  refresh();
}

void CloudExtractionIndicator::refresh()
{
  const CloudJobs& jobs = CloudJobs::instance();
  QColor light = theme().primary;
  light.setAlphaF(0.15f);
  // HexArgb keeps the 15 % opacity in the style sheet colour; the plain name would drop it.
  const QString tint = light.name(QColor::HexArgb);
  // The order of the cases is the priority: download, then the first running job in list order,
  // then results waiting for a folder.
  if (const auto& d = jobs.downloading()) {
    setChip(QStringLiteral("ring"), std::nullopt, l10n::trf(QStringLiteral("cloudjob_dl"), d->name, percentOf(d->progress)),
            false, tint);
    return;
  }
  for (const CloudExtraction& job : jobs.jobs())
    if (job.running()) {
      setChip(QStringLiteral("ring"), std::nullopt,
              l10n::trf(QStringLiteral("cloudjob_running"), job.name, percentOf(job.progress)), false, tint);
      return;
    }
  if (!jobs.awaiting().empty()) {
    // The theme's tertiary container: a muted violet beside the teal.
    setChip(QStringLiteral("help"), std::nullopt,
            l10n::trf(QStringLiteral("cloudjob_waiting"), int(jobs.awaiting().size())), true, QStringLiteral("#4a3f6b"));
    return;
  }
  setChip({}, std::nullopt, {}, false, tint);
}

void CloudExtractionIndicator::pick()
{
  // A copy, because a hook that assigns folders makes the poller replace its awaiting list.
  const std::vector<CloudExtraction> waiting = CloudJobs::instance().awaiting();
  if (waiting.empty())
    return;
  // The hook for the whole list comes first. The single one gets just the first result; the rest
  // stay in the list for later taps.
  if (CloudJobs::onPickDestinations)
    CloudJobs::onPickDestinations(waiting);
  else if (CloudJobs::onPickDestination)
    CloudJobs::onPickDestination(waiting.front());
}

}  // namespace quarlis::app
