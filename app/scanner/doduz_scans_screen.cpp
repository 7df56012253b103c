/*
 * Shows the scans held by a scanner and lets the user download each one, reveal it or open it as
 * the current input. A search tries USB, then the saved address, then a sweep of the network, and
 * ends in a list of scans or in a message. Results are stored in the page's own fields first, and
 * refresh() then brings the widgets in line with them. Download states are kept by scan name apart
 * from the tiles, so they outlive a rebuilt list. Leaving the page disposes of the installer, and
 * m_leaving holds back what would still start or report.
 */
#include "app/scanner/doduz_scans_screen.h"

#include "app/core/loc.h"
#include "app/core/prefs.h"
#include "app/models/app_model.h"
#include "app/scanner/doduz_installer.h"
#include "app/widgets/busy_spinner.h"
#include "app/widgets/icons.h"
#include "app/widgets/theme.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace quarlis::app {


namespace {

// These are positions in m_body, so the constructor has to insert the three pages in this order.
enum BodyPage { busyPage = 0, messagePage = 1, listPage = 2 };

// Runs `onValue` with the operation's value, or `onError` when it raised;
// neither once `context` is gone.
template <typename T, typename V, typename E>
void await(QFuture<T> future, QObject* context, V onValue, E onError)
{
  // onFailed is attached to the result of then(), so `onError` runs when the operation raised and
  // also when `onValue` itself did.
  future.then(context, [onValue](T value) { onValue(std::move(value)); }).onFailed(context, [onError] { onError(); });
}

QLabel* iconLabel(QWidget* parent, const QString& glyph, QColor colour = {})
{
  auto* label = new QLabel(parent);
  label->setPixmap(materialIcon(glyph, colour).pixmap(18, 18));
  return label;
}

// A label that cuts its text with an ellipsis to the width it is given.
class ElidedLabel : public QLabel {
 public:
  using QLabel::QLabel;
  void setFullText(const QString& text)
  {
    // The whole name is kept apart, because the label's own text may be the shortened one.
    m_full = text;
    setToolTip(text);
    elide();
  }
  QString fullText() const { return m_full; }
  // A plain QLabel asks for the width of its text, which would keep the row from shrinking; a
  // small minimum lets a long name give way to the buttons.
  QSize minimumSizeHint() const override { return {20, QLabel::minimumSizeHint().height()}; }

 protected:
  void resizeEvent(QResizeEvent* event) override
  {
    QLabel::resizeEvent(event);
    elide();
  }

 private:
  // Cut from the full text each time, so a label that grows gets its letters back. The lower bound
  // of 20 matches the minimum width above.
  void elide() { setText(fontMetrics().elidedText(m_full, Qt::ElideRight, std::max(20, width()))); }
  QString m_full;
};

}  // namespace

// One scan of the list: its name and size, its action at the right end and
// the state of its download under them.
class ScanTile : public QFrame {
 public:
  // Builds the widgets for all states of a download at once; present() then decides which are
  // visible. Nothing is connected here: rebuildTiles() ties the buttons to the page.
  ScanTile(const ScanEntry& entry, QWidget* parent) : QFrame(parent)
  {
    setObjectName(QStringLiteral("tile"));
    // All tiles share one object name, so this property is what tells them apart.
    setProperty("scan", entry.name);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 8, 16, 8);
    column->setSpacing(4);
    auto* row = new QHBoxLayout;
    auto* texts = new QVBoxLayout;
    texts->setSpacing(0);
    auto* elided = new ElidedLabel(this);
    name = elided;
    name->setObjectName(QStringLiteral("name"));
    // The bold font is set before the text, because the cut is measured with the label's current
    // font.
    QFont bold = name->font();
    bold.setBold(true);
    name->setFont(bold);
    elided->setFullText(entry.name);
    size = new QLabel(DoduzScansScreen::_humanSize(entry.bytes), this);
    size->setObjectName(QStringLiteral("size"));
    size->setProperty("role", "muted");
    texts->addWidget(name);
    texts->addWidget(size);
    // The stretch gives spare width to the texts and keeps the button, spinner and check at the
    // right end.
    row->addLayout(texts, 1);
    download = new QPushButton(materialIcon(QStringLiteral("download")), QString(), this);
    download->setObjectName(QStringLiteral("download"));
    spinner = new BusySpinner(this, {.size = 20, .penWidth = 2, .colour = theme().primary});
    spinner->setObjectName(QStringLiteral("spinner"));
    check = iconLabel(this, QStringLiteral("check_circle"), QColor(0x4c, 0xaf, 0x50));
    check->setObjectName(QStringLiteral("check"));
    row->addWidget(download);
    row->addWidget(spinner);
    row->addWidget(check);
    column->addLayout(row);

    progress = new QProgressBar(this);
    progress->setObjectName(QStringLiteral("progress"));
    progress->setTextVisible(false);
    progress->setFixedHeight(4);
    progressText = new QLabel(this);
    progressText->setObjectName(QStringLiteral("progressText"));
    progressText->setProperty("role", "muted");
    column->addWidget(progress);
    column->addWidget(progressText);

    // The text and both buttons sit in one widget, so a single call shows or hides them together.
    doneRow = new QWidget(this);
    auto* done = new QHBoxLayout(doneRow);
    done->setContentsMargins(0, 0, 0, 0);
    doneText = new QLabel(doneRow);
    doneText->setObjectName(QStringLiteral("doneText"));
    doneText->setStyleSheet(QStringLiteral("color:#4caf50;"));
    reveal = new QPushButton(doneRow);
    reveal->setObjectName(QStringLiteral("reveal"));
    reveal->setProperty("role", "text");
    open = new QPushButton(doneRow);
    open->setObjectName(QStringLiteral("open"));
    open->setProperty("role", "filled");
    done->addWidget(doneText);
    done->addStretch(1);
    done->addWidget(reveal);
    done->addWidget(open);
    column->addWidget(doneRow);

    failedText = new QLabel(this);
    failedText->setObjectName(QStringLiteral("failedText"));
    failedText->setStyleSheet(QStringLiteral("color:%1;").arg(theme().error.name()));
    column->addWidget(failedText);
  }

  // A null `dl` means that this scan was not downloaded from this page, and leaves just the
  // download button. Running shows the spinner and the progress, done shows the check and the
  // closing row, and failed shows the error text.
  void present(const DoduzScansScreen::Dl* dl)
  {
    const bool running = dl && dl->running, done = dl && dl->done, failed = dl && dl->failed;
    download->setText(l10n::tr(QStringLiteral("rv_scans_download")));
    // A failed download brings the button back, which is how the user tries again.
    download->setVisible(!dl || failed);
    spinner->setVisible(running);
    check->setVisible(done);
    progress->setVisible(running);
    progressText->setVisible(running);
    if (running) {
      // Indeterminate until the first percent.
      progress->setRange(0, dl->percent < 1 ? 0 : 100);
      progress->setValue(dl->percent < 1 ? 0 : dl->percent);
      progressText->setText(DoduzScansScreen::downloadingLine(dl->percent, dl->rate));
    }
    doneRow->setVisible(done);
    if (done) {
      doneText->setText(l10n::tr(QStringLiteral("rv_scans_done")) + ' ' + DoduzScansScreen::_mmss(dl->seconds));
      reveal->setText(l10n::tr(QStringLiteral("rv_scans_reveal")));
      open->setText(l10n::tr(QStringLiteral("rv_scans_open")));
    }
    failedText->setVisible(failed);
    failedText->setText(l10n::tr(QStringLiteral("rv_scans_failed")));
  }

  QLabel* name;
  QLabel* size;
  QPushButton* download;
  BusySpinner* spinner;
  QLabel* check;
  QProgressBar* progress;
  QLabel* progressText;
  QWidget* doneRow;
  QLabel* doneText;
  QPushButton* reveal;
  QPushButton* open;
  QLabel* failedText;
};

// Returns a reference, so a caller can put another factory in place; it takes effect for screens
// constructed afterwards.
std::function<std::unique_ptr<DoduzInstaller>()>& DoduzScansScreen::installerFactory()
{
  static std::function<std::unique_ptr<DoduzInstaller>()> factory = [] { return std::make_unique<DoduzInstaller>(); };
  return factory;
}

QString DoduzScansScreen::_destParent()
{
  // Read from the environment at each call, so a changed HOME counts from the next download on;
  // USERPROFILE serves where HOME is empty.
  QString home = qEnvironmentVariable("HOME");
  if (home.isEmpty())
    home = qEnvironmentVariable("USERPROFILE");
  return home + QStringLiteral("/Downloads/Varnou");
}

// The steps are powers of 1024: 209715200 bytes give "200 Mo" and 1610612736 give "1.50 Go". An
// unknown size, held as 0, reads "0 Ko".
QString DoduzScansScreen::_humanSize(qint64 bytes)
{
  constexpr double mib = 1048576.0, gib = 1073741824.0;
  if (double(bytes) >= gib)
    return QString::number(double(bytes) / gib, 'f', 2) + QStringLiteral(" Go");
  if (double(bytes) < mib)
    return QString::number(double(bytes) / 1024.0, 'f', 0) + QStringLiteral(" Ko");
  return QString::number(double(bytes) / mib, 'f', 0) + QStringLiteral(" Mo");
}

// 59 gives "59 s" and 125 gives "2 min 05 s". Minutes are not carried into hours, so 3720 gives
// "62 min 00 s".
QString DoduzScansScreen::_mmss(qint64 seconds)
{
  if (seconds < 60)
    return QString::number(seconds) + QStringLiteral(" s");
  return QString::number(seconds / 60) + QStringLiteral(" min ") + QStringLiteral("%1").arg(seconds % 60, 2, 10, QChar('0')) +
         QStringLiteral(" s");
}

QString DoduzScansScreen::downloadingLine(int percent, double rate)
{
  QString line = l10n::tr(QStringLiteral("rv_scans_downloading")) + QStringLiteral("  ") + QString::number(percent) + '%';
  // The rate is 0 until data has been measured, and is left out until then.
  if (rate > 0)
    line += QStringLiteral("  ·  ") + QString::number(rate, 'f', 1) + QStringLiteral(" Mo/s");
  return line;
}

// The first pair of brackets fetches the factory and the second calls it, so each screen owns an
// installer of its own.
DoduzScansScreen::DoduzScansScreen(AppModel& model, QWidget* parent)
    : Screen(parent), m_model(model), m_inst(installerFactory()())
{
  setObjectName(QStringLiteral("doduzScansScreen"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  auto* bar = new QFrame(this);
  bar->setObjectName(QStringLiteral("topBar"));
  bar->setStyleSheet(QStringLiteral("#topBar{border-bottom:1px solid palette(mid);}"));
  auto* barRow = new QHBoxLayout(bar);
  barRow->setContentsMargins(8, 6, 12, 6);
  auto* back = new QToolButton(bar);
  back->setObjectName(QStringLiteral("back"));
  back->setIcon(materialIcon(QStringLiteral("arrow_back")));
  back->setAutoRaise(true);
  connect(back, &QToolButton::clicked, this, [this] { leave(); });
  m_title = new QLabel(bar);
  m_title->setProperty("role", "title");
  m_search = new QPushButton(materialIcon(QStringLiteral("refresh")), QString(), bar);
  m_search->setObjectName(QStringLiteral("search"));
  m_search->setProperty("role", "text");
  connect(m_search, &QPushButton::clicked, this, [this] { _connectAndList(); });
  barRow->addWidget(back);
  barRow->addWidget(m_title, 1);
  barRow->addWidget(m_search);
  column->addWidget(bar);

  // Three pages share this space: the search under way, a message, and the list. refresh() alone
  // chooses between them.
  m_body = new QStackedWidget(this);
  auto* busy = new QWidget(m_body);
  auto* busyColumn = new QVBoxLayout(busy);
  busyColumn->addStretch(1);
  auto* spinner = new BusySpinner(busy, {.size = 36, .penWidth = 3, .colour = theme().primary});
  spinner->setObjectName(QStringLiteral("busySpinner"));
  busyColumn->addWidget(spinner, 0, Qt::AlignHCenter);
  m_busyMessage = new QLabel(busy);
  m_busyMessage->setObjectName(QStringLiteral("busyMessage"));
  m_busyMessage->setAlignment(Qt::AlignCenter);
  m_busyMessage->setWordWrap(true);
  busyColumn->addSpacing(12);
  busyColumn->addWidget(m_busyMessage);
  busyColumn->addStretch(1);
  m_emptyMessage = new QLabel(m_body);
  m_emptyMessage->setObjectName(QStringLiteral("message"));
  m_emptyMessage->setAlignment(Qt::AlignCenter);
  m_emptyMessage->setWordWrap(true);
  m_emptyMessage->setMargin(24);

  auto* list = new QWidget(m_body);
  auto* listColumn = new QVBoxLayout(list);
  listColumn->setContentsMargins(0, 0, 0, 0);
  listColumn->setSpacing(0);
  auto* header = new QHBoxLayout;
  header->setContentsMargins(16, 10, 16, 10);
  m_connIcon = new QLabel(list);
  m_connIcon->setObjectName(QStringLiteral("connIcon"));
  m_connLabel = new QLabel(list);
  m_connLabel->setObjectName(QStringLiteral("connLabel"));
  m_destLabel = new QLabel(list);
  m_destLabel->setObjectName(QStringLiteral("destLabel"));
  m_destLabel->setProperty("role", "muted");
  header->addWidget(m_connIcon);
  header->addWidget(m_connLabel);
  header->addSpacing(24);
  header->addWidget(iconLabel(list, QStringLiteral("folder")));
  header->addWidget(m_destLabel);
  header->addStretch(1);
  listColumn->addLayout(header);
  auto* scroll = new QScrollArea(list);
  scroll->setObjectName(QStringLiteral("scanList"));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* tiles = new QWidget(scroll);
  m_tileColumn = new QVBoxLayout(tiles);
  m_tileColumn->setContentsMargins(0, 0, 0, 0);
  m_tileColumn->setSpacing(0);
  // This stretch stays the last item of the column and keeps a short list at the top;
  // rebuildTiles() inserts in front of it.
  m_tileColumn->addStretch(1);
  scroll->setWidget(tiles);
  listColumn->addWidget(scroll, 1);

  m_body->insertWidget(busyPage, busy);
  m_body->insertWidget(messagePage, m_emptyMessage);
  m_body->insertWidget(listPage, list);
  column->addWidget(m_body, 1);

  // May be empty when no address was saved; the search then goes from USB straight to the sweep.
  m_target = Prefs::value(QStringLiteral("doduz_ip")).toString();
  refresh();
  // Comes last, because the search writes to widgets built above and calls refresh() itself.
  _connectAndList();
}

// Covers a page destroyed without leave(), for instance together with its window. After leave()
// the installer is already gone and nothing is left to do.
DoduzScansScreen::~DoduzScansScreen()
{
  // Stops the private server, which ends the transfers still running; the
  // installer's own end drops what they would still report.
  if (m_inst && !m_leaving)
    m_inst->dispose();
}

// Brings the visible page in line with the fields and starts nothing. The order of the tests
// matters: a search under way hides an earlier list, and the message page is for an empty list.
void DoduzScansScreen::refresh()
{
  m_title->setText(l10n::tr(QStringLiteral("rv_scans_title")));
  m_search->setText(l10n::tr(QStringLiteral("rv_scans_search")));
  m_search->setEnabled(!m_busy);
  if (m_busy) {
    m_busyMessage->setText(m_message);
    m_body->setCurrentIndex(busyPage);
    return;
  }
  if (m_scans.isEmpty()) {
    m_emptyMessage->setText(m_message);
    m_body->setCurrentIndex(messagePage);
    return;
  }
  m_connIcon->setPixmap(materialIcon(m_overUsb ? QStringLiteral("usb") : QStringLiteral("wifi")).pixmap(18, 18));
  m_connLabel->setText(l10n::tr(m_overUsb ? QStringLiteral("rv_conn_usb") : QStringLiteral("rv_conn_wifi")));
  m_destLabel->setText(l10n::tr(QStringLiteral("rv_scans_dest")));
  for (const ScanEntry& entry : m_scans) {
    // The lookup gives null for a name that has no tile, hence the test that follows.
    ScanTile* tile = m_tiles[entry.name];
    if (!tile)
      continue;
    // find() is used so that looking does not create an entry: a missing one means that no
    // download was started.
    const auto dl = m_downloads.find(entry.name);
    tile->present(dl == m_downloads.end() ? nullptr : &dl->second);
  }
  m_body->setCurrentIndex(listPage);
}

// Replaces all tiles after a new listing. They are deleted at once, which is possible because this
// runs from the listing's result and not from a click on one of them. The pointers are guarded, so
// an item that is already gone is null and deleting it does nothing.
void DoduzScansScreen::rebuildTiles()
{
  for (QPointer<QWidget>& w : m_listItems)
    delete w.data();
  m_listItems.clear();
  m_tiles.clear();
  // Tiles separated by thin dividers, before the closing stretch.
  int at = 0;
  for (const ScanEntry& entry : m_scans) {
    // Dividers go between tiles only: three scans give tiles at 0, 2 and 4, dividers at 1 and 3,
    // and the stretch moves to 5.
    if (at > 0) {
      auto* divider = new QFrame;
      divider->setFrameShape(QFrame::HLine);
      divider->setObjectName(QStringLiteral("divider"));
      divider->setStyleSheet(QStringLiteral("color:palette(mid);"));
      m_tileColumn->insertWidget(at++, divider);
      m_listItems.push_back(divider);
    }
    // Created without a parent; inserting it in the layout gives it to the list widget.
    auto* tile = new ScanTile(entry, nullptr);
    m_tileColumn->insertWidget(at++, tile);
    m_listItems.push_back(tile);
    m_tiles[entry.name] = tile;
    // The entry is captured by value, because the next listing replaces m_scans.
    connect(tile->download, &QPushButton::clicked, this, [this, entry] { _download(entry); });
    // Only the name is captured: the destination is known once the download has ended, so it is
    // looked up at the click.
    connect(tile->reveal, &QPushButton::clicked, this, [this, name = entry.name] {
      if (const auto dl = m_downloads.find(name); dl != m_downloads.end())
        _reveal(dl->second.dest);
    });
    connect(tile->open, &QPushButton::clicked, this, [this, name = entry.name] {
      if (const auto dl = m_downloads.find(name); dl != m_downloads.end())
        _openInApp(dl->second.dest);
    });
  }
}

// Starts the search for a scanner. It returns at once, and useScanner() or noScanner() later ends
// the busy state. A second call while one search runs does nothing, so two searches cannot write
// over each other's results.
void DoduzScansScreen::_connectAndList()
{
  if (m_busy || m_leaving)
    return;
  m_busy = true;
  m_message = l10n::tr(QStringLiteral("rv_scans_connect"));
  refresh();
  // Two kinds of failure lead to noScanner(): the catch takes what is thrown before a future
  // exists, and the error callback takes what the future carries.
  try {
    await(
        m_inst->detectUsb(), this,
        [this](const QStringList& usb) {
          if (m_leaving)
            return;
          // A cable comes before the saved address, and the first device found is used.
          if (!usb.isEmpty())
            return useScanner(usb.first(), true);
          if (m_target.isEmpty())
            return sweep();
          try {
            // A saved address that does not answer leads to the sweep, while an error raised by
            // the attempt ends the search.
            await(
                m_inst->connect(m_target), this,
                [this](bool attached) { attached ? useScanner(m_target, false) : sweep(); }, [this] { noScanner(); });
          } catch (...) {
            noScanner();
          }
        },
        [this] { noScanner(); });
  } catch (...) {
    noScanner();
  }
}

void DoduzScansScreen::sweep()
{
  if (m_leaving)
    return;
  // The text callback is handed to the installer and not tied to the page as await() ties its own,
  // so it needs a guarded pointer to notice that the page is gone.
  QPointer<DoduzScansScreen> self(this);
  try {
    await(
        m_inst->scanForDoduz([self](const QString& text) {
          if (!self || self->m_leaving)
            return;
          self->m_message = text;
          // Texts shown during the sweep replace m_message, which the busy page displays.
          self->scheduleRefresh();
        }),
        this, [this](const QStringList& found) { found.isEmpty() ? noScanner() : useScanner(found.first(), false); },
        [this] { noScanner(); });
  } catch (...) {
    noScanner();
  }
}

void DoduzScansScreen::useScanner(const QString& address, bool usb)
{
  if (m_leaving)
    return;
  // Kept because _download() works against m_target, whichever way the scanner was found.
  m_target = address;
  m_overUsb = usb;
  try {
    await(
        m_inst->listScans(address), this,
        [this](const QList<ScanEntry>& scans) {
          m_busy = false;
          m_scans = scans;
          m_message = scans.isEmpty() ? l10n::tr(QStringLiteral("rv_scans_empty")) : QString();
          // The tiles have to exist before the refresh, which looks them up by name to fill in
          // their state.
          rebuildTiles();
          scheduleRefresh();
        },
        [this] { noScanner(); });
  } catch (...) {
    noScanner();
  }
}

// The shared end of a search that failed or found nothing. Clearing m_busy is what makes the
// search button usable again.
void DoduzScansScreen::noScanner()
{
  if (m_leaving)
    return;
  m_busy = false;
  m_message = l10n::tr(QStringLiteral("rv_scan_none"));
  scheduleRefresh();
}

// Downloads of different scans may run at the same time, each with its own state under its name.
void DoduzScansScreen::_download(const ScanEntry& entry)
{
  if (m_leaving)
    return;
  const QString name = entry.name;
  Dl started;
  started.running = true;
  // Stored before the transfer is asked for, so that an immediate failure overwrites this state
  // and not the reverse. It also clears the failed mark of an earlier attempt.
  m_downloads[name] = started;
  scheduleRefresh();
  // The installer calls the progress function directly, outside await(), so the page is guarded
  // here too.
  QPointer<DoduzScansScreen> self(this);
  auto onProgress = [self, name](int percent, double rate, const QString&) {
    // The latest report wins; none after the end or once the page is gone.
    if (!self || self->m_leaving)
      return;
    auto& dl = self->m_downloads[name];
    if (!dl.running)
      return;
    dl = Dl();
    dl.running = true;
    dl.percent = percent;
    dl.rate = rate;
    self->scheduleRefresh();
  };
  try {
    await(
        m_inst->downloadScan(m_target, name, _destParent(), onProgress, entry.bytes), this,
        [this, name](const ScanDownload& result) { finishDownload(name, result); },
        [this, name] { finishDownload(name, std::nullopt); });
  } catch (...) {
    finishDownload(name, std::nullopt);
  }
}

// Ends a download as done or failed, never both. An error, a scanner that was not reached and an
// incomplete transfer all lead to the failed state.
void DoduzScansScreen::finishDownload(const QString& name, const std::optional<ScanDownload>& result)
{
  if (m_leaving)
    return;
  // An operation that raised ends as a failure (nothing else would end it).
  const QVariantMap r = result ? result->toMap() : QVariantMap();
  Dl dl;
  // Keys missing from the map read as false, 0 and an empty text, so an empty map needs no case of
  // its own.
  dl.done = r.value(QStringLiteral("ok")).toBool();
  dl.seconds = r.value(QStringLiteral("seconds")).toLongLong();
  dl.dest = r.value(QStringLiteral("dest")).toString();
  dl.failed = !dl.done;
  m_downloads[name] = dl;
  scheduleRefresh();
}

void DoduzScansScreen::_openInApp(const QString& dest)
{
  // The folder is handed over before leaving. `dest` refers to a text inside m_downloads, which
  // stays valid because leave() does not delete the page at once.
  m_model.accept(dest);
  leave();
}

void DoduzScansScreen::_reveal(const QString& dest) { m_model.revealInExplorer(dest); }

void DoduzScansScreen::leave()
{
  // A second call must stop here, since the installer no longer exists after the first.
  if (m_leaving)
    return;
  // Set before dispose(), so that callbacks set off by the stop already find the page leaving and
  // do nothing.
  m_leaving = true;
  // The private server stops now and nothing the link still reports is taken.
  m_inst->dispose();
  m_inst.reset();
  // removeWidget() takes the page off the stack without deleting it. The deletion is deferred
  // because this usually runs inside a click on one of the page's own buttons. A page that stands
  // in no stack is closed as a window.
  if (auto* stack = qobject_cast<QStackedWidget*>(parentWidget())) {
    stack->removeWidget(this);
    deleteLater();
  } else {
    close();
  }
}

}  // namespace quarlis::app
