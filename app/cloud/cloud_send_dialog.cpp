/*
 * Lays a card over the window where a dataset is chosen, photos are left out and a job is sent,
 * and where jobs already started show their progress. DidazEvidi::run decides which view to open.
 * The card keeps its state in members, and a change queues one refresh() that throws away the
 * content and builds it anew. Thumbnails and exposure checks arrive later through futures, so
 * their callbacks must cope with a changed selection or a dialog that is gone. The photo browser
 * shares the exclusion and exposure state and is repainted through m_browserRefresh.
 */
#include "app/cloud/cloud_send_dialog.h"

#include "app/cloud/cloud_photos.h"
#include "app/cloud/cloud_splat_job.h"
#include "app/core/loc.h"
#include "app/widgets/busy_spinner.h"
#include "app/widgets/dialogs.h"
#include "app/widgets/flow_layout.h"
#include "app/widgets/icons.h"
#include "app/widgets/messages.h"
#include "app/widgets/theme.h"
#include "platform/reveal.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QDialog>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace quarlis::app {

// Hooks for making a finer dataset, both empty until something assigns them. The option is offered
// when both are set, the first returns true and the selected dataset costs exactly 1.
std::function<bool()> hqDatasetAvailable;
std::function<QFuture<bool>()> hqDatasetExtract;


namespace {

constexpr int kWidth = 560;
const QColor kOrange(0xFF, 0x98, 0x00);

// Zero takes the singular along with one; the plural starts at 2.
QString tokensWord(qint64 n) { return l10n::tr(n < 2 ? "cloud_token" : "cloud_tokens"); }

QLabel* dialogLabel(QWidget* parent, const QString& text, double points, const char* object = nullptr,
              std::optional<QColor> colour = std::nullopt, bool semiBold = false)
{
  auto* l = new QLabel(text, parent);
  l->setWordWrap(true);
  if (object)
    l->setObjectName(QLatin1String(object));
  QFont f = l->font();
  f.setPointSizeF(points);
  if (semiBold)
    f.setWeight(QFont::DemiBold);
  l->setFont(f);
  // HexArgb keeps the alpha channel, which the plain colour name would drop. Without a colour no
  // style sheet is set, so the label follows the surrounding style.
  if (colour)
    l->setStyleSheet(QStringLiteral("color:%1;").arg(colour->name(QColor::HexArgb)));
  return l;
}

QProgressBar* thinBar(QWidget* parent, std::optional<double> progress, const char* object)
{
  auto* bar = new QProgressBar(parent);
  bar->setObjectName(QLatin1String(object));
  bar->setTextVisible(false);
  bar->setFixedHeight(4);
  // With a value the bar runs over thousandths, so 0.5 sets 500 and 1.2 is clamped to 1000.
  // Without one the range 0 to 0 makes Qt show a moving busy bar.
  if (progress) {
    bar->setRange(0, 1000);
    bar->setValue(int(std::clamp(*progress, 0.0, 1.0) * 1000));
  } else {
    bar->setRange(0, 0);
  }
  return bar;
}

// A scroll area that shows the card's own background.
void seeThrough(QScrollArea* area, QWidget* content)
{
  // Call this after setWidget(), because QScrollArea turns on the content's background filling
  // there and would undo the setting made here.
  area->setFrameShape(QFrame::NoFrame);
  area->viewport()->setAutoFillBackground(false);
  content->setAutoFillBackground(false);
  area->setStyleSheet(QStringLiteral("QScrollArea{background:transparent;}"));
  area->viewport()->setStyleSheet(QStringLiteral("background:transparent;"));
}

// Hands back the widget and, through the reference, its layout; the widget owns the layout, so
// callers just add to it.
QWidget* rowWidget(QWidget* parent, QHBoxLayout*& row)
{
  auto* w = new QWidget(parent);
  row = new QHBoxLayout(w);
  row->setContentsMargins(0, 0, 0, 0);
  return w;
}

// The mark of a running job: an arc of its progress, a turning ring without one.
class JobMark : public QWidget {
 public:
  JobMark(QWidget* parent, double progress) : QWidget(parent), m_progress(progress) { setFixedSize(12, 12); }

 protected:
  void paintEvent(QPaintEvent*) override
  {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(1, 1, -1, -1);
    p.setPen(QPen(theme().outlineVariant, 2));
    p.drawEllipse(r);
    p.setPen(QPen(theme().primary, 2));
    // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock. Starting
    // at 90 * 16 puts the beginning at the top and the minus sign turns it clockwise: 0.25 gives
    // -1440, a quarter turn.
    p.drawArc(r, 90 * 16, -int(std::clamp(m_progress, 0.0, 1.0) * 360 * 16));
  }

 private:
  double m_progress;
};

QWidget* checkRow(QWidget* parent, const char* object, const QString& title, const QString& hint, bool value,
                  bool enabled, std::function<void(bool)> onToggle)
{
  auto* w = new QWidget(parent);
  auto* row = new QHBoxLayout(w);
  row->setContentsMargins(0, 0, 0, 0);
  auto* box = new QCheckBox(w);
  box->setObjectName(QLatin1String(object));
  // Set before the signal is connected below, so building the row never calls onToggle. Otherwise
  // a handler that schedules a refresh would be triggered by each rebuild.
  box->setChecked(value);
  box->setEnabled(enabled);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(0);
  texts->addWidget(dialogLabel(w, title, 13));
  texts->addWidget(dialogLabel(w, hint, 11, nullptr, theme().onSurfaceVariant));
  row->addWidget(box, 0, Qt::AlignTop);
  row->addLayout(texts, 1);
  QObject::connect(box, &QCheckBox::toggled, w, [onToggle = std::move(onToggle)](bool on) { onToggle(on); });
  return w;
}

}  // namespace

// One photo: the picture cut to the cell, its marks, a tap (un)excludes it.
class PhotoThumb : public QWidget {
 public:
  PhotoThumb(CloudDialog* dialog, const QString& path, int decodeHeight, QSize size, QWidget* parent)
      : QWidget(parent), m_dialog(dialog), m_path(path), m_height(decodeHeight)
  {
    setObjectName(QStringLiteral("thumb"));
    setProperty("path", path);
    setFixedSize(size);
    setCursor(Qt::PointingHandCursor);
  }

 protected:
  void paintEvent(QPaintEvent*) override
  {
    if (!m_dialog)
      return;
    // The exposure check is asked for at the first paint rather than on construction, so in a long
    // browser grid the cells never scrolled into view cost nothing.
    if (!m_built) {
      m_built = true;
      m_dialog->lazyDetect(m_path);
    }
    // A refresh may delete this cell while its picture is still being decoded; the guarded pointer
    // makes the late callback do nothing.
    QPointer<PhotoThumb> self(this);
    const QImage image = m_dialog->thumbnail(m_path, m_height, [self] {
      if (self)
        self->update();
    });
    // The last picture is kept here because the dialog's cache may be emptied, and the cell would
    // otherwise turn dark until the photo is decoded again.
    if (!image.isNull())
      m_last = image;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(rect()), 6, 6);
    p.setClipPath(clip);
    p.fillRect(rect(), QColor(0x1A, 0x1A, 0x1A));
    if (!m_last.isNull()) {
      // The picture is scaled to cover the cell and centred, the overflow being clipped. A 300 x
      // 300 photo in a 160 x 120 cell becomes 160 x 160, drawn from y = -20.
      const QSize cover = m_last.size().scaled(size(), Qt::KeepAspectRatioByExpanding);
      p.drawImage(QRect(QPoint((width() - cover.width()) / 2, (height() - cover.height()) / 2), cover), m_last);
    }
    // Exclusion takes precedence: a photo that is both excluded and overexposed shows the block
    // sign and no warning badge.
    const bool excluded = m_dialog->excluded().contains(m_path);
    if (excluded) {
      p.fillRect(rect(), QColor(0, 0, 0, 150));
      const int s = std::min(width(), height()) / 2;
      materialIcon(QStringLiteral("block"), theme().error).paint(&p, QRect((width() - s) / 2, (height() - s) / 2, s, s));
    } else if (m_dialog->over().contains(m_path)) {
      // The rounded clip is lifted so that it doesn't trim the orange frame and the badge near the
      // corner.
      p.setClipping(false);
      p.setPen(QPen(kOrange, 2));
      p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 6, 6);
      QFont f = p.font();
      f.setPointSizeF(9);
      p.setFont(f);
      const QRect badge(width() - 18, 2, 16, 16);
      p.setPen(Qt::NoPen);
      p.setBrush(kOrange);
      p.drawEllipse(badge);
      p.setPen(Qt::black);
      p.drawText(badge, Qt::AlignCenter, QStringLiteral("⚠"));
    }
  }
  void mouseReleaseEvent(QMouseEvent* e) override
  {
    // Dragging off the cell before letting go cancels the tap. The toggle merely queues the
    // rebuild of the card, so this widget isn't deleted inside its own event handler.
    if (e->button() == Qt::LeftButton && rect().contains(e->pos()) && m_dialog)
      m_dialog->toggleExcluded(m_path);
  }

 private:
  QPointer<CloudDialog> m_dialog;
  QString m_path;
  int m_height;
  bool m_built = false;
  QImage m_last;
};

// Returns a reference to the stored function, so assigning to it replaces the file picker for all
// later calls.
std::function<QStringList(QWidget*)>& CloudDialog::pickPhotos()
{
  static std::function<QStringList(QWidget*)> pick = [](QWidget* parent) {
    return QFileDialog::getOpenFileNames(parent, l10n::tr("cloud_add_photos"), QString(),
                                         QStringLiteral("Images (*.jpg *.jpeg *.png *.JPG *.JPEG *.PNG)"));
  };
  return pick;
}

std::function<void(const QString&)>& CloudDialog::revealFolder()
{
  static std::function<void(const QString&)> reveal = [](const QString& path) {
    platform::revealInFileManager(path);
  };
  return reveal;
}

// The dialog is a plain child widget covering its window, not a window of its own. It is built and
// shown at once with what is known; the credits and the photo checks follow and cause further
// refreshes.
CloudDialog::CloudDialog(QList<_Dataset> datasets, const QString& selected, const QString& token,
                         const std::optional<QString>& projectPath, QWidget* window)
    : QWidget(window ? window->window() : nullptr),
      m_datasets(std::move(datasets)),
      m_sel(selected),
      m_token(token),
      m_projectPath(projectPath),
      m_window(window ? window->window() : nullptr),
      m_card(new QFrame(this))
{
  setObjectName(QStringLiteral("cloudDialog"));
  setAttribute(Qt::WA_StyledBackground);
  setStyleSheet(QStringLiteral("#cloudDialog{background:rgba(0,0,0,120);}"));
  setFocusPolicy(Qt::StrongFocus);
  m_card->setObjectName(QStringLiteral("cloudCard"));
  m_card->setFixedWidth(kWidth);
  m_card->setStyleSheet(QStringLiteral("#cloudCard{background:%1;border-radius:16px;}").arg(theme().surfaceContainer.name()));
  m_column = new QVBoxLayout(m_card);
  m_column->setContentsMargins(24, 20, 24, 16);
  // The filter lets the overlay follow the window's size. Without a window it takes a fixed size
  // of its own.
  if (m_window)
    m_window->installEventFilter(this);
  else
    resize(kWidth + 48, 700);
  connect(&CloudJob::rev(), &CloudJobRev::changed, this, &CloudDialog::scheduleRefresh);
  refresh();
  place();
  show();
  raise();
  setFocus();
  // Passing this as context runs the continuation in the dialog's thread and drops it if the
  // dialog is destroyed first.
  DidazEvidi::credits().then(this, [this](std::optional<CreditRecord> credits) {
    m_credits = credits;
    scheduleRefresh();
  });
  refreshPreview();
}

CloudDialog::~CloudDialog()
{
  // The browser's parent is the main window when there is one, so it would outlive this dialog
  // unless deleted here.
  if (m_browser)
    delete m_browser.data();
}

int CloudDialog::selCost() const
{
  // Yields 0 when nothing is selected or the selection is not in the list. The send button then
  // shows no price and confirmCost asks nothing.
  for (const _Dataset& d : m_datasets)
    if (d.path == m_sel)
      return d.cost();
  return 0;
}

void CloudDialog::place()
{
  if (m_window)
    setGeometry(m_window->rect());
  // Leaves 24 px above and below the card: a height of 600 allows 552. Below 248 the limit stays
  // at 200 and the card may stick out.
  const int maxHeight = std::max(200, height() - 48);
  m_card->setFixedHeight(std::min(maxHeight, m_card->sizeHint().height()));
  m_card->move((width() - m_card->width()) / 2, (height() - m_card->height()) / 2);
}

bool CloudDialog::eventFilter(QObject* watched, QEvent* event)
{
  if (watched == m_window && event->type() == QEvent::Resize)
    place();
  // The resize event is merely observed; the window still handles it itself.
  return QWidget::eventFilter(watched, event);
}

void CloudDialog::mousePressEvent(QMouseEvent* event)
{
  // A press on the dimmed area around the card closes the dialog, one on the card does not.
  if (!m_card->geometry().contains(event->position().toPoint()))
    dismiss();
}

void CloudDialog::keyPressEvent(QKeyEvent* event)
{
  if (event->key() == Qt::Key_Escape)
    dismiss();
  else
    QWidget::keyPressEvent(event);
}

// Escape and a press outside leave finished jobs in the pool, so they are still listed when the
// dialog opens again.
void CloudDialog::dismiss() { closeWith(false); }

// Runs its body once, however many ways of closing coincide. From m_closing on, refreshes, job
// starts and sampling steps return early, which matters because deleteLater() lets the object live
// until control is back in the event loop.
void CloudDialog::closeWith(bool clearFinished)
{
  if (m_closing)
    return;
  m_closing = true;
  if (clearFinished)
    CloudJob::clearFinished();
  ++m_detectRun;  // a sampling run stops with its dialog
  if (m_window)
    m_window->removeEventFilter(this);
  hide();
  emit closed();
  deleteLater();
}

// Several changes within one pass of the event loop lead to a single rebuild. The delay also
// protects the caller: refresh() deletes the very buttons and boxes whose signals usually lead
// here, so calling it directly from their handlers would destroy them in mid-signal.
void CloudDialog::scheduleRefresh()
{
  if (m_refreshQueued || m_closing)
    return;
  m_refreshQueued = true;
  QTimer::singleShot(0, this, [this] {
    m_refreshQueued = false;
    refresh();
  });
}

// Rebuilds everything inside the card from the members. Nothing may be kept solely in a child
// widget, since it is lost here; the two scroll positions are therefore read before the deletion
// and put back afterwards.
void CloudDialog::refresh()
{
  if (m_closing)
    return;
  // While no dataset list is on show, m_listScroll keeps its old value and is used again when the
  // list returns.
  if (auto* list = m_content ? m_content->findChild<QScrollArea*>(QStringLiteral("datasetList")) : nullptr)
    m_listScroll = list->verticalScrollBar()->value();
  int scrolled = 0;
  if (auto* outer = m_content ? m_content->findChild<QScrollArea*>(QStringLiteral("cloudScroll")) : nullptr)
    scrolled = outer->verticalScrollBar()->value();
  delete m_content;
  m_content = new QWidget(m_card);
  auto* column = new QVBoxLayout(m_content);
  column->setContentsMargins(0, 0, 0, 0);
  auto* title = dialogLabel(m_content, l10n::tr("cloud_title"), 15, "cloudTitle");
  title->setProperty("role", "title");
  column->addWidget(title);

  auto* scroll = new QScrollArea(m_content);
  scroll->setObjectName(QStringLiteral("cloudScroll"));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* body = new QWidget(scroll);
  auto* bodyColumn = new QVBoxLayout(body);
  bodyColumn->setContentsMargins(0, 0, 0, 0);
  // The picker is withheld during an upload, and with it the send button, so a second job can't be
  // started from here meanwhile.
  const bool canPick = !m_datasets.isEmpty() && !CloudJob::anyUploading();
  const bool jobs = !CloudJob::pool().isEmpty();
  if (jobs)
    bodyColumn->addWidget(buildJobs(body, canPick));
  if (canPick)
    bodyColumn->addWidget(buildPicker(body));
  bodyColumn->addStretch(1);
  scroll->setWidget(body);
  seeThrough(scroll, body);
  column->addWidget(scroll, 1);

  auto* actions = new QHBoxLayout;
  actions->addStretch(1);
  auto* first = new QPushButton(l10n::tr(jobs && CloudJob::anyActive() ? "cloud_minimize" : "close"), m_content);
  first->setObjectName(QStringLiteral("firstAction"));
  first->setProperty("role", "text");
  // This button clears finished jobs if there were jobs when the card was built, unlike Escape or
  // a press outside.
  connect(first, &QPushButton::clicked, this, [this, jobs] { closeWith(jobs); });
  actions->addWidget(first);
  if (canPick) {
    const bool alreadySent = DidazEvidi::submittedPaths().contains(m_sel);
    const bool admin = m_credits && m_credits->admin;
    const int cost = selCost();
    // A cost of 3 appends a dash, the 3 and the plural word; administrators and free datasets get
    // no price.
    const QString suffix = admin || cost < 1 ? QString() : QStringLiteral(" — %1 ").arg(cost) + tokensWord(cost);
    // Same conditions as in send(), apart from an earlier submission, which takes precedence in
    // both places. The price is shown as a question mark because the dataset to be paid for
    // doesn't exist until extraction has run.
    const bool hq = m_hqSend && hqDatasetAvailable && hqDatasetAvailable() && hqDatasetExtract && cost == 1;
    QString text;
    QString icon = QStringLiteral("cloud_upload");
    if (alreadySent) {
      text = l10n::tr("cloud_resend") + suffix;
      icon = QStringLiteral("replay");
    } else if (hq) {
      text = admin ? l10n::tr("cloud_send") : l10n::tr("cloud_send") + QStringLiteral(" — ? ") + l10n::tr("cloud_tokens");
    } else {
      text = l10n::tr("cloud_send") + suffix;
    }
    auto* send = new QPushButton(materialIcon(icon, theme().onPrimary), text, m_content);
    send->setObjectName(QStringLiteral("sendButton"));
    send->setProperty("role", "filled");
    send->setProperty("iconName", icon);
    // Also disabled during extraction, which ends by asking for confirmation and starting a job
    // itself.
    send->setEnabled(!m_sel.isEmpty() && !m_hqExtracting);
    connect(send, &QPushButton::clicked, this, &CloudDialog::send);
    actions->addWidget(send);
  }
  column->addLayout(actions);
  m_column->addWidget(m_content);
  m_content->show();
  // The scroll area's height follows its content up to the window's.
  body->adjustSize();
  // A minimum is needed because a scroll area would otherwise ask for little room whatever it
  // holds. In a 700 px window, content of 300 gets 300 and content of 900 gets 500; the cap itself
  // never falls below 120.
  scroll->setMinimumHeight(std::min(body->sizeHint().height(), std::max(120, (m_window ? m_window->height() : 700) - 200)));
  scroll->verticalScrollBar()->setValue(scrolled);
  // Last, because the card's height comes from the size hint of the content just added.
  place();
}

QWidget* CloudDialog::buildJobs(QWidget* parent, bool canPick)
{
  auto* section = new QWidget(parent);
  section->setObjectName(QStringLiteral("jobSection"));
  auto* column = new QVBoxLayout(section);
  column->setContentsMargins(0, 0, 0, 0);
  const QList<CloudJob*>& pool = CloudJob::pool();
  for (CloudJob* job : pool) {
    QHBoxLayout* row = nullptr;
    QWidget* line = rowWidget(section, row);
    line->setObjectName(QStringLiteral("jobRow"));
    line->setProperty("phase", job->phase);
    if (job->active()) {
      // A known progress is drawn as an arc; until there is one, a spinner stands in its place.
      if (job->progress) {
        row->addWidget(new JobMark(line, *job->progress));
      } else {
        auto* spin = new BusySpinner(line, {12, 2, theme().primary});
        row->addWidget(spin);
      }
    } else {
      const bool done = job->phase == QLatin1String("done");
      auto* mark = new QLabel(line);
      mark->setObjectName(QStringLiteral("jobMark"));
      mark->setProperty("done", done);
      mark->setPixmap(materialIcon(done ? QStringLiteral("check_circle") : QStringLiteral("error"),
                                   done ? QColor(0x4C, 0xAF, 0x50) : kOrange)
                          .pixmap(14, 14));
      row->addWidget(mark);
    }
    QString text = job->name.isEmpty() ? QString() : job->name + QStringLiteral(" — ");
    auto* name = dialogLabel(line, text + job->label(), 12, "jobText", std::nullopt, true);
    name->setWordWrap(false);
    // Ignoring the text's own width lets a long name be cut off instead of pushing the row beyond
    // the card's fixed width.
    name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    row->addWidget(name, 1);
    if (job->phase == QLatin1String("done") && job->resultDir) {
      auto* open = new QToolButton(line);
      open->setObjectName(QStringLiteral("openResult"));
      open->setIcon(materialIcon(QStringLiteral("folder_open")));
      open->setToolTip(l10n::tr("open_folder"));
      // The folder is copied into the handler, so a click doesn't depend on the job object still
      // existing.
      connect(open, &QToolButton::clicked, this, [dir = *job->resultDir] { revealFolder()(dir); });
      row->addWidget(open);
    }
    column->addWidget(line);
    if (job->active())
      column->addWidget(thinBar(section, job->progress, "jobBar"));
  }
  auto* log = new QPlainTextEdit(section);
  log->setObjectName(QStringLiteral("logBox"));
  log->setReadOnly(true);
  // The log box follows the last job in the pool, even when several rows are listed above it.
  log->setPlainText(pool.isEmpty() ? QString() : pool.last()->log.join('\n'));
  QFont mono(QStringLiteral("monospace"));
  mono.setStyleHint(QFont::Monospace);
  mono.setPointSizeF(11);
  log->setFont(mono);
  log->setFixedHeight(130);
  log->setStyleSheet(QStringLiteral("QPlainTextEdit{background:rgba(0,0,0,110);border-radius:8px;padding:8px;}"));
  column->addWidget(log);
  if (canPick) {
    auto* divider = new QFrame(section);
    divider->setFrameShape(QFrame::HLine);
    column->addWidget(divider);
  }
  return section;
}

// The datasets to choose from, one radio button each with its date, size and cost.
QScrollArea* CloudDialog::buildDatasetList(QWidget* section)
{
  auto* listArea = new QScrollArea(section);
  listArea->setObjectName(QStringLiteral("datasetList"));
  listArea->setWidgetResizable(true);
  listArea->setFrameShape(QFrame::NoFrame);
  auto* list = new QWidget(listArea);
  auto* entries = new QVBoxLayout(list);
  entries->setContentsMargins(0, 0, 0, 0);
  auto* group = new QButtonGroup(list);
  static const QRegularExpression colmapTail(QStringLiteral("_colmap$"));
  for (const _Dataset& d : m_datasets) {
    auto* entry = new QWidget(list);
    auto* entryColumn = new QVBoxLayout(entry);
    entryColumn->setContentsMargins(0, 2, 0, 2);
    entryColumn->setSpacing(0);
    // Only the shown text loses the ending, so garden_colmap reads garden; the path property and
    // the selection keep the full path.
    auto* radio = new QRadioButton(QString(d.name).remove(colmapTail), entry);
    radio->setObjectName(QStringLiteral("datasetRadio"));
    radio->setProperty("path", d.path);
    QFont f = radio->font();
    f.setPointSizeF(13);
    radio->setFont(f);
    // Checked before toggled is connected, so a rebuild doesn't count as a new choice.
    radio->setChecked(d.path == m_sel);
    group->addButton(radio);
    QString info = d.stamp();
    if (d.sizeMB >= 1)
      info += QStringLiteral(" · %1 Mo").arg(d.sizeMB);
    const int cost = d.cost();
    info += QStringLiteral(" · %1 ").arg(cost) + tokensWord(cost);
    auto* sub = dialogLabel(entry, info, 11, "datasetInfo", theme().onSurfaceVariant);
    sub->setContentsMargins(26, 0, 0, 0);
    entryColumn->addWidget(radio);
    entryColumn->addWidget(sub);
    entries->addWidget(entry);
    // A change of choice fires toggled twice, once for the button going off, which is ignored. The
    // selection waits for the event loop, so the click is finished before the dataset's photos are
    // gathered.
    connect(radio, &QRadioButton::toggled, this, [this, path = d.path](bool on) {
      if (on)
        QTimer::singleShot(0, this, [this, path] { select(path); });
    });
  }
  listArea->setWidget(list);
  seeThrough(listArea, list);
  list->adjustSize();
  // Grows with its entries up to 240 px and scrolls beyond that.
  listArea->setFixedHeight(std::min(240, list->sizeHint().height() + 2));
  listArea->verticalScrollBar()->setValue(m_listScroll);
  return listArea;
}

QWidget* CloudDialog::buildPicker(QWidget* parent)
{
  auto* section = new QWidget(parent);
  section->setObjectName(QStringLiteral("picker"));
  auto* column = new QVBoxLayout(section);
  column->setContentsMargins(0, 0, 0, 0);
  QHBoxLayout* head = nullptr;
  QWidget* header = rowWidget(section, head);
  head->addWidget(dialogLabel(header, l10n::tr("cloud_pick_dataset"), 13), 1);
  // No badge appears until the account's record has arrived.
  if (m_credits)
    head->addWidget(dialogLabel(header,
                          QStringLiteral("🎟 ") + (m_credits->admin ? QStringLiteral("∞") : QString::number(m_credits->credits)),
                          12, "creditsBadge", std::nullopt, true));
  auto* rescanButton = new QToolButton(header);
  rescanButton->setObjectName(QStringLiteral("rescan"));
  rescanButton->setIcon(materialIcon(QStringLiteral("refresh")));
  rescanButton->setToolTip(l10n::tr("refresh"));
  connect(rescanButton, &QToolButton::clicked, this, &CloudDialog::rescan);
  head->addWidget(rescanButton);
  column->addWidget(header);

  column->addWidget(buildDatasetList(section));

  if (!m_sel.isEmpty()) {
    auto* add = new QPushButton(materialIcon(QStringLiteral("add_photo_alternate")), l10n::tr("cloud_add_photos"), section);
    add->setObjectName(QStringLiteral("addPhotos"));
    add->setProperty("role", "text");
    connect(add, &QPushButton::clicked, this, &CloudDialog::addPhotos);
    column->addWidget(add, 0, Qt::AlignLeft);
  }
  // A dataset already sent shows a notice in place of the photo panel, and the finer-dataset
  // option is hidden as well.
  const bool alreadySent = DidazEvidi::submittedPaths().contains(m_sel);
  if (alreadySent) {
    auto* box = new QFrame(section);
    box->setObjectName(QStringLiteral("alreadySent"));
    box->setStyleSheet(QStringLiteral("#alreadySent{background:rgba(255,152,0,38);border:1px solid %1;border-radius:8px;}")
                           .arg(kOrange.name()));
    auto* row = new QHBoxLayout(box);
    auto* icon = new QLabel(box);
    icon->setPixmap(materialIcon(QStringLiteral("info"), kOrange).pixmap(18, 18));
    row->addWidget(icon, 0, Qt::AlignTop);
    row->addWidget(dialogLabel(box, l10n::tr("cloud_already_sent"), 12), 1);
    column->addWidget(box);
  } else if (!m_preview.isEmpty()) {
    column->addWidget(buildPhotoPanel(section));
  }
  const int cost = selCost();
  const bool hqPossible = cost == 1 && hqDatasetAvailable && hqDatasetAvailable() && hqDatasetExtract;
  if (hqPossible && !alreadySent)
    column->addWidget(checkRow(section, "hqBox", l10n::tr("cloud_hq_send"), l10n::tr("cloud_hq_send_hint"), m_hqSend,
                               !m_hqExtracting, [this](bool on) {
                                 // The send button's text depends on this choice, hence the
                                 // rebuild.
                                 m_hqSend = on;
                                 scheduleRefresh();
                               }));
  if (m_hqExtracting) {
    column->addWidget(thinBar(section, std::nullopt, "hqProgress"));
    column->addWidget(dialogLabel(section, l10n::tr("cloud_hq_extracting"), 11, "hqExtracting"));
  }
  return section;
}

QWidget* CloudDialog::buildPhotoPanel(QWidget* parent)
{
  auto* panel = new QWidget(parent);
  panel->setObjectName(QStringLiteral("photoPanel"));
  auto* column = new QVBoxLayout(panel);
  column->setContentsMargins(0, 4, 0, 4);
  QHBoxLayout* head = nullptr;
  QWidget* header = rowWidget(panel, head);
  head->addWidget(dialogLabel(header, l10n::tr("cloud_preview") + QStringLiteral(" · %1").arg(m_allImages.size()), 12,
                        "previewHeader", std::nullopt, true),
                  1);
  // The strip holds a spread of the photos; the button to the full browser appears when that
  // leaves some out.
  if (m_preview.size() < m_allImages.size()) {
    auto* more = new QPushButton(materialIcon(QStringLiteral("grid_view")), l10n::tr("cloud_see_more"), header);
    more->setObjectName(QStringLiteral("seeMore"));
    more->setProperty("role", "text");
    connect(more, &QPushButton::clicked, this, &CloudDialog::showAllPhotos);
    head->addWidget(more);
  }
  column->addWidget(header);

  auto* strip = new QWidget(panel);
  strip->setObjectName(QStringLiteral("strip"));
  auto* cells = new QHBoxLayout(strip);
  cells->setContentsMargins(0, 0, 0, 0);
  cells->setSpacing(4);
  // Decoded at 116 px, twice the cell's height. The browser asks for 160, so the same photo can be
  // cached once for each size.
  for (const QString& path : m_preview)
    cells->addWidget(new PhotoThumb(this, path, 116, QSize(78, 58), strip));
  cells->addStretch(1);
  auto* stripArea = new QScrollArea(panel);
  stripArea->setWidget(strip);
  seeThrough(stripArea, strip);
  stripArea->setWidgetResizable(true);
  stripArea->setFrameShape(QFrame::NoFrame);
  // Room for the horizontal scroll bar is added to the 58 px of the cells, so the bar doesn't
  // cover them.
  stripArea->setFixedHeight(58 + stripArea->horizontalScrollBar()->sizeHint().height());
  stripArea->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  column->addWidget(stripArea);

  if (m_over.isEmpty())
    column->addWidget(dialogLabel(panel, l10n::tr("cloud_check_exposure"), 11, "exposureLine", QColor(0xBD, 0xBD, 0xBD)));
  else
    column->addWidget(dialogLabel(panel,
                            QStringLiteral("⚠ ") +
                                fillNamed(l10n::tr("cloud_check_over"), QStringLiteral("{n}"), QString::number(m_over.size())),
                            11, "exposureLine", kOrange));
  if (!m_over.isEmpty() || !m_excluded.isEmpty()) {
    QHBoxLayout* row = nullptr;
    QWidget* line = rowWidget(panel, row);
    if (!m_excluded.isEmpty())
      row->addWidget(dialogLabel(line, QStringLiteral("🚫 %1 ").arg(m_excluded.size()) + l10n::tr("cloud_excluded"), 11,
                           "excludedCount", theme().error));
    row->addStretch(1);
    // The button to exclude overexposed photos disappears once every flagged one is already
    // excluded.
    const bool someIncluded =
        std::any_of(m_over.begin(), m_over.end(), [this](const QString& p) { return !m_excluded.contains(p); });
    if (someIncluded) {
      auto* all = new QPushButton(l10n::tr("cloud_exclude_over"), line);
      all->setObjectName(QStringLiteral("excludeOver"));
      all->setProperty("role", "text");
      connect(all, &QPushButton::clicked, this, &CloudDialog::excludeOver);
      row->addWidget(all);
    }
    if (!m_excluded.isEmpty()) {
      auto* reset = new QPushButton(l10n::tr("cloud_exclude_reset"), line);
      reset->setObjectName(QStringLiteral("excludeReset"));
      reset->setProperty("role", "text");
      connect(reset, &QPushButton::clicked, this, [this] {
        m_excluded.clear();
        scheduleRefresh();
        if (m_browserRefresh)
          m_browserRefresh();
      });
      row->addWidget(reset);
    }
    column->addWidget(line);
  }
  // Nothing else on the card depends on this box, so the value is stored without a refresh and
  // read when the job starts.
  column->addWidget(checkRow(panel, "fixExposure", l10n::tr("cloud_fix_exposure"), l10n::tr("cloud_fix_exposure_hint"),
                             m_fixExposure, true, [this](bool on) { m_fixExposure = on; }));
  return panel;
}

void CloudDialog::excludeOver()
{
  // Adds to the photos excluded by hand and leaves those in place. The panel and the browser both
  // use this slot.
  for (const QString& p : m_over)
    m_excluded.insert(p);
  scheduleRefresh();
  if (m_browserRefresh)
    m_browserRefresh();
}

void CloudDialog::select(const QString& path)
{
  // Choosing the current dataset again must do nothing, since refreshPreview() would throw away
  // its exclusions.
  if (path == m_sel || m_closing)
    return;
  m_sel = path;
  refreshPreview();
}

void CloudDialog::toggleExcluded(const QString& path)
{
  // remove() reports whether the path was present, so one call both tests and clears, and the
  // insertion runs just for photos that were included.
  if (!m_excluded.remove(path))
    m_excluded.insert(path);
  scheduleRefresh();
  if (m_browserRefresh)
    m_browserRefresh();
}

void CloudDialog::rescan()
{
  // Without a project there is nowhere to search, so the list given at opening stays. The
  // selection and the exclusions are left alone in either case.
  if (!m_projectPath)
    return;
  m_datasets = DidazEvidi::findDatasets(*m_projectPath);
  scheduleRefresh();
}

// Starts afresh for the current selection: exclusions, exposure findings and the exposure option
// belong to one dataset and must not carry over to the next. It has to run whenever the selected
// folder's photos may have changed.
void CloudDialog::refreshPreview()
{
  m_allImages = photos::allImagesFor(m_sel);
  m_preview = photos::spread(m_allImages, photos::kStrip);
  m_fixExposure = false;
  m_over.clear();
  m_asked.clear();
  m_excluded.clear();
  scheduleRefresh();
  detectExposure(m_allImages);
}

void CloudDialog::detectExposure(const QStringList& list)
{
  // The new number makes steps of an earlier run stop at their next check, so only the latest
  // selection keeps sampling.
  const int run = ++m_detectRun;
  m_detecting = true;
  detectStep(run, photos::spread(list, std::min<int>(int(list.size()), photos::kSampled)));
}

// Checks one photo at a time: each step takes the head of the queue and calls itself with the rest
// when the answer arrives. The run number travels along to reveal a step that has become stale.
void CloudDialog::detectStep(int run, QStringList queue)
{
  if (run != m_detectRun || m_closing)
    return;
  if (queue.isEmpty()) {
    m_detecting = false;
    // At the end the flagged photos move to the front of the strip. With room for four, a strip of
    // a, b, c, d and findings c and x becomes c, x, a, b.
    QStringList front = m_over.mid(0, photos::kStrip);
    for (const QString& p : m_preview)
      if (!m_over.contains(p))
        front << p;
    m_preview = front.mid(0, photos::kStrip);
    scheduleRefresh();
    return;
  }
  const QString path = queue.takeFirst();
  m_sampled << path;
  photos::isOverexposed(path).then(this, [this, run, path, queue](std::optional<bool> over) {
    // The run is compared again because the selection may have changed during the wait. An empty
    // answer counts as not overexposed, and lazyDetect may have flagged the same photo already.
    if (over && *over && run == m_detectRun && !m_over.contains(path)) {
      m_over << path;
      scheduleRefresh();
      if (m_browserRefresh)
        m_browserRefresh();
    }
    detectStep(run, queue);
  });
}

// Covers photos that the sampling leaves out, asking once per path until refreshPreview() clears
// the record.
void CloudDialog::lazyDetect(const QString& path)
{
  if (m_asked.contains(path))
    return;
  m_asked.insert(path);
  photos::isOverexposed(path).then(this, [this, path](std::optional<bool> over) {
    // The answer may belong to a dataset no longer selected; the test against m_allImages discards
    // it.
    if (over && *over && m_allImages.contains(path) && !m_over.contains(path)) {
      m_over << path;
      scheduleRefresh();
      if (m_browserRefresh)
        m_browserRefresh();
    }
  });
}

// Returns the cached picture, or a null image while decoding runs in the background. The caller is
// expected to ask again once ready has been called, as PhotoThumb does by repainting.
QImage CloudDialog::thumbnail(const QString& path, int height, const std::function<void()>& ready)
{
  // A line break separates path and height, so /a/1.jpg at 116 and at 160 are separate entries.
  const QString key = path + QLatin1Char('\n') + QString::number(height);
  if (const auto found = m_thumbs.constFind(key); found != m_thumbs.constEnd())
    return *found;
  // Cells ask at each paint; this set keeps a photo from being decoded again while its first
  // request is pending.
  if (!m_decoding.contains(key)) {
    m_decoding.insert(key);
    photos::decodeThumbLater(path, height).then(this, [this, key, ready](QImage image) {
      m_decoding.remove(key);
      // The cache is emptied whole once it holds more than 400 pictures, then the new one goes in.
      // Cells on screen still have their own copy and ask again when painted.
      if (m_thumbs.size() > 400)  // a browser of thousands of photos holds a screenful or two
        m_thumbs.clear();
      m_thumbs.insert(key, image);
      if (ready)
        ready();
    });
  }
  return {};
}

// Takes one of three ways: a dataset sent before needs a confirmation for resending and then one
// for the cost, the finer dataset is extracted first, and anything else goes straight to the cost.
void CloudDialog::send()
{
  // The answers come after this method has returned, when the dialog may be gone, so the callbacks
  // hold a guarded pointer.
  QPointer<CloudDialog> self(this);
  if (DidazEvidi::submittedPaths().contains(m_sel)) {
    ConfirmDialog::ask(this, {l10n::tr("cloud_resend"), l10n::tr("cloud_resend_confirm"), l10n::tr("cancel"), l10n::tr("cloud_resend")},
                       [self](bool yes) {
                         if (!yes || !self)
                           return;
                         self->confirmCost(self->selCost(), [self](bool ok) {
                           if (ok && self)
                             self->startJob(self->m_sel);
                         });
                       });
    return;
  }
  const bool hqPossible = selCost() == 1 && hqDatasetAvailable && hqDatasetAvailable() && hqDatasetExtract;
  if (m_hqSend && hqPossible) {
    extractHqAndSend();
    return;
  }
  confirmCost(selCost(), [self](bool ok) {
    if (ok && self)
      self->startJob(self->m_sel);
  });
}

void CloudDialog::startJob(const QString& path)
{
  // A confirmation can still be answered between closing and the actual deletion, when a guarded
  // pointer is not yet null.
  if (m_closing || path.isEmpty())
    return;
  CloudJob* job = CloudJob::spawn();
  job->start(path, m_token, m_fixExposure, m_excluded);
  scheduleRefresh();
}

// Calls answer at once with true for administrators and free datasets, otherwise hands it to a
// confirmation dialog. The callback may thus run before this method returns.
void CloudDialog::confirmCost(int n, std::function<void(bool)> answer)
{
  if ((m_credits && m_credits->admin) || n <= 0) {
    answer(true);
    return;
  }
  // Until the account's record arrives the balance counts as 0, so a paid dataset can't be
  // confirmed yet.
  const qint64 balance = m_credits ? m_credits->credits : 0;
  const bool enough = balance >= n;
  QString body = fillNamed(l10n::tr("cloud_confirm_cost"), QStringLiteral("{n}"), QString::number(n)) + '\n' +
                 fillNamed(l10n::tr("cloud_confirm_balance"), QStringLiteral("{bal}"), QString::number(balance));
  if (!enough)
    body += QStringLiteral("\n\n") + l10n::tr("cloud_err_credits");
  ConfirmDialog* dialog =
      ConfirmDialog::ask(this, {l10n::tr("cloud_confirm_title"), body, l10n::tr("cancel"), l10n::tr("cloud_send")}, std::move(answer));
  dialog->setObjectName(QStringLiteral("costConfirm"));
  // With a cost of 2 and a balance of 1 the dialog still opens and explains the shortage, but can
  // only be cancelled.
  dialog->confirmButton()->setEnabled(enough);
}

void CloudDialog::extractHqAndSend()
{
  if (!hqDatasetExtract)
    return;
  // Five seconds of leeway for file times that are rounded or lag a little: extraction begun at
  // 12:00:10 still accepts a dataset stamped 12:00:07.
  const QDateTime mark = QDateTime::currentDateTime().addSecs(-5);
  m_hqExtracting = true;
  scheduleRefresh();
  QFuture<bool> extraction;
  // The hook may throw at once or through its future. Both are turned into false, so the
  // continuation below runs and clears m_hqExtracting; otherwise the send button would stay
  // disabled.
  try {
    extraction = hqDatasetExtract();
  } catch (...) {
    extraction = QtFuture::makeReadyFuture(false);
  }
  extraction.onFailed([] { return false; }).then(this, [this, mark](bool ok) {
    m_hqExtracting = false;
    scheduleRefresh();
    if (!ok)
      return;
    // Updates m_datasets immediately, so the loop below already sees the extracted folder.
    rescan();
    std::optional<_Dataset> newest;
    // Takes the latest dataset modified after the mark; older ones don't qualify, even if nothing
    // new is found.
    for (const _Dataset& d : m_datasets)
      if (d.modified > mark && (!newest || d.modified > newest->modified))
        newest = d;
    if (!newest) {
      SnackBar::show(this, l10n::tr("cloud_hq_not_found"));
      return;
    }
    m_sel = newest->path;
    scheduleRefresh();
    QPointer<CloudDialog> self(this);
    // The real price is known only now. The path is captured with the question, so the dataset
    // confirmed is the one sent even if the selection changes meanwhile.
    confirmCost(newest->cost(), [self, path = newest->path](bool yes) {
      if (yes && self)
        self->startJob(path);
    });
  });
}

void CloudDialog::addPhotos()
{
  // The file picker runs its own event loop, during which the selection may change or the dialog
  // close. The target is therefore fixed beforehand and m_closing tested afterwards.
  const QString dataset = m_sel;
  const QStringList files = pickPhotos()(this);
  if (files.isEmpty() || m_closing)
    return;
  const int copied = photos::addPhotos(dataset, files);
  // Rescanning renews the list's dates and sizes; refreshPreview() then gathers the photos again,
  // which also resets the exclusions.
  rescan();
  refreshPreview();
  SnackBar::show(this, fillNamed(l10n::tr("cloud_photos_added"), QStringLiteral("{n}"), QString::number(copied)));
}

void CloudDialog::showAllPhotos()
{
  // One browser at a time; m_browser turns null when the closed dialog deletes itself.
  if (m_browser)
    return;
  auto* browser = new QDialog(m_window ? m_window.data() : this);
  browser->setObjectName(QStringLiteral("photoBrowser"));
  browser->setAttribute(Qt::WA_DeleteOnClose);
  browser->setModal(true);
  browser->setWindowTitle(l10n::tr("cloud_preview"));
  const QSize room = m_window ? m_window->size() : QSize(900, 700);
  browser->resize(std::max(400, room.width() - 48), std::max(300, room.height() - 48));
  auto* column = new QVBoxLayout(browser);
  column->setContentsMargins(12, 12, 12, 0);
  auto* head = new QHBoxLayout;
  auto* heading = dialogLabel(browser, QString(), 13, "browserHeader", std::nullopt, true);
  head->addWidget(heading, 1);
  auto* excludeAll = new QPushButton(l10n::tr("cloud_exclude_over"), browser);
  excludeAll->setObjectName(QStringLiteral("browserExcludeOver"));
  excludeAll->setProperty("role", "text");
  connect(excludeAll, &QPushButton::clicked, this, &CloudDialog::excludeOver);
  head->addWidget(excludeAll);
  auto* close = new QToolButton(browser);
  close->setObjectName(QStringLiteral("browserClose"));
  close->setIcon(materialIcon(QStringLiteral("close")));
  head->addWidget(close);
  column->addLayout(head);
  column->addWidget(dialogLabel(browser, l10n::tr("cloud_tap_exclude"), 11, "browserHint", QColor(0xBD, 0xBD, 0xBD)));
  auto* area = new QScrollArea(browser);
  area->setWidgetResizable(true);
  area->setFrameShape(QFrame::NoFrame);
  auto* grid = new QWidget(area);
  auto* flow = new FlowLayout(grid, 6, 6);
  flow->setContentsMargins(12, 0, 12, 12);
  // Each photo gets a cell right away, but pictures are requested when a cell is painted, so
  // opening a large dataset doesn't decode it whole.
  for (const QString& path : m_allImages)
    flow->addWidget(new PhotoThumb(this, path, 160, QSize(160, 120), grid));
  area->setWidget(grid);
  column->addWidget(area, 1);
  QPointer<QDialog> guard(browser);
  // Lets changes made in the dialog reach the open browser. The heading and the grid belong to the
  // browser and die with it, which is why the guard is tested before they are touched.
  m_browserRefresh = [this, guard, heading, grid] {
    if (!guard)
      return;
    QString text = l10n::tr("cloud_preview") + QStringLiteral(" · %1").arg(m_allImages.size());
    if (!m_excluded.isEmpty())
      text += QStringLiteral("   ·   %1 ").arg(m_excluded.size()) + l10n::tr("cloud_excluded");
    heading->setText(text);
    grid->update();
    // The cells read the excluded and overexposed photos while painting, so repainting is enough
    // and the grid need not be rebuilt.
    for (QWidget* cell : grid->findChildren<QWidget*>(QStringLiteral("thumb")))
      cell->update();
  };
  m_browserRefresh();
  connect(close, &QToolButton::clicked, browser, [this, browser] {
    m_browserRefresh = nullptr;
    browser->reject();
  });
  // Covers the other ways of closing, such as Escape, so that no refresh is attempted on a closed
  // browser.
  connect(browser, &QDialog::finished, this, [this] { m_browserRefresh = nullptr; });
  m_browser = browser;
  browser->open();
}

// The entry points.

CloudDialog* DidazEvidi::_show(QWidget* context, const QList<_Dataset>& datasets, const QString& selected,
                               const QString& token, const std::optional<QString>& projectPath)
{
  // The constructor shows the dialog, and closeWith() deletes it later, so the caller must not
  // delete the returned pointer.
  return new CloudDialog(datasets, selected, token, projectPath, context);
}

namespace {

// The account's jobs still running on the service, with their progress.
void showActiveProjects(QWidget* context, const QList<QJsonObject>& active)
{
  auto* dialog = new QDialog(context ? context->window() : nullptr);
  dialog->setObjectName(QStringLiteral("cloudActive"));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setModal(true);
  dialog->setWindowTitle(l10n::tr("cloud_active_title"));
  auto* column = new QVBoxLayout(dialog);
  column->setContentsMargins(24, 24, 24, 16);
  auto* title = new QLabel(l10n::tr("cloud_active_title"), dialog);
  title->setProperty("role", "title");
  column->addWidget(title);
  for (const QJsonObject& entry : active) {
    const CloudHistState state = DidazEvidi::cloudHistState(entry);
    auto* name = dialogLabel(dialog, entry.value(QStringLiteral("name")).toString(), 12, "activeName");
    QFont f = name->font();
    f.setBold(true);
    name->setFont(f);
    column->addWidget(name);
    // A progress of 0 is shown as a busy bar rather than an empty one.
    column->addWidget(thinBar(dialog, state.progress > 0 ? std::optional<double>(state.progress) : std::nullopt,
                              "activeBar"));
    column->addWidget(dialogLabel(dialog, state.text, 11, "activeText", theme().onSurfaceVariant));
  }
  column->addWidget(dialogLabel(dialog, l10n::tr("cloud_active_hint"), 11, "activeHint", theme().onSurfaceVariant));
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  auto* close = new QPushButton(l10n::tr("close"), dialog);
  close->setObjectName(QStringLiteral("close"));
  close->setProperty("role", "filled");
  QObject::connect(close, &QPushButton::clicked, dialog, &QDialog::accept);
  buttons->addWidget(close);
  column->addLayout(buttons);
  dialog->setMinimumWidth(420);
  dialog->open();
}

}  // namespace

// Opens the first view that fits: running uploads, then datasets to choose from, then jobs in the
// pool, then projects active on the service, and finally a notice that there is no dataset. The
// future finishes once a view is shown, not when it is closed.
QFuture<void> DidazEvidi::run(QWidget* context, const std::optional<QString>& preferDir,
                              const std::optional<QString>& projectPath)
{
  // The token arrives later, and the widget may have been destroyed by then.
  QPointer<QWidget> ctx(context);
  return token()
      .then(qApp,
            [ctx, preferDir, projectPath](std::optional<QString> token) -> QFuture<void> {
              if (!token || token->isEmpty() || !ctx)
                return QtFuture::makeReadyFuture();
              if (CloudJob::anyUploading()) {
                // The empty list keeps the picker out, leaving the card with the jobs alone.
                _show(ctx, {}, QString(), *token, projectPath);
                return QtFuture::makeReadyFuture();
              }
              QList<_Dataset> list = projectPath ? findDatasets(*projectPath) : QList<_Dataset>();
              const QString prefer = preferDir.value_or(QString());
              const bool listed = std::any_of(list.begin(), list.end(), [&](const _Dataset& d) { return d.path == prefer; });
              // A preferred folder that the project search didn't return is put first, provided it
              // exists as a folder.
              if (!prefer.isEmpty() && !listed && QFileInfo(prefer).isDir()) {
                const QFileInfo info(prefer);
                // The name is the last part of the path with either kind of slash; skipping empty
                // parts makes /data/garden/ give garden.
                list.prepend({prefer, prefer.split(QRegularExpression(QStringLiteral("[/\\\\]")), Qt::SkipEmptyParts).last(),
                              info.lastModified(), _dirSizeMB(prefer)});
              }
              if (!list.isEmpty()) {
                // The first dataset is the fallback; the preferred one replaces it when listed.
                QString selected = list.first().path;
                for (const _Dataset& d : list)
                  if (d.path == prefer)
                    selected = d.path;
                _show(ctx, list, selected, *token, projectPath);
                return QtFuture::makeReadyFuture();
              }
              if (!CloudJob::pool().isEmpty()) {
                _show(ctx, {}, QString(), *token, projectPath);
                return QtFuture::makeReadyFuture();
              }
              return history(*token).then(qApp, [ctx](const QList<QJsonObject>& projects) {
                // Fetching the history is a second wait, so the widget has to be checked again.
                if (!ctx)
                  return;
                QList<QJsonObject> active;
                for (const QJsonObject& p : projects)
                  if (cloudHistActive(p))
                    active << p;
                if (!active.isEmpty())
                  showActiveProjects(ctx, active);
                else
                  InfoDialog::tell(ctx, l10n::tr("cloud_no_dataset_title"), l10n::tr("cloud_no_dataset_body"))
                      ->setObjectName(QStringLiteral("cloudNoDataset"));
              });
            })
      .unwrap();
}

}  // namespace quarlis::app
