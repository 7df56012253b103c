/*
 * Lists the account's server-side splat jobs with a card for the current local job, and fetches
 * finished results into the project folder that matches each job's name. load() asks for the
 * token, then the history, stores it in m_jobs, redraws and lets autoDownloadReady() start
 * downloads. Nothing is patched in place: whatever changes the state calls rebuild(), which draws
 * the page anew from m_jobs, CloudJob and the static download tables. Those tables are shared
 * between tabs and outlive them, so asynchronous callbacks update them even when their own tab is
 * gone.
 */
#include "app/cloud/cloud_jobs_tab.h"

#include "app/cloud/cloud_project_dialogs.h"
#include "app/cloud/cloud_splat.h"
#include "app/cloud/cloud_splat_job.h"
#include "app/common/cloud_request.h"
#include "app/core/loc.h"
#include "app/core/project_layout.h"
#include "app/models/app_model.h"
#include "app/widgets/icons.h"
#include "app/widgets/messages.h"
#include "app/widgets/progress_ring.h"
#include "app/widgets/theme.h"

#include <QDateTime>
#include <QDialog>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>
#include <memory>

namespace quarlis::app {
namespace {

const QString kSnackWarn = QStringLiteral("⚠️ ");

// A job name without its dataset suffix, for matching folders (lower case).
QString matchKey(const QString& name)
{
  // Anchored at the end, so one suffix goes: "Villa_HQ" gives "villa", while "villa_colmap_hq"
  // gives "villa_colmap". The pattern is static so that it is compiled once.
  static const QRegularExpression suffix(QStringLiteral("(_hq|_colmap)$"));
  return name.toLower().remove(suffix);
}

// The name as the user knows the project: without "_hq"/"_colmap" in any case.
QString projectLabelOf(const QString& name)
{
  // Works on the untouched name, since the result is shown to the user: "Villa_HQ" gives "Villa".
  // That is why the pattern ignores case instead of lowering the text as matchKey() does.
  static const QRegularExpression suffix(QStringLiteral("(_hq|_colmap)$"), QRegularExpression::CaseInsensitiveOption);
  return QString(name).remove(suffix);
}

// Empty parts are skipped, so "/work/villa/" still gives "villa"; "/" or an empty path gives an
// empty string.
QString lastSegment(const QString& path)
{
  const QStringList parts = path.split('/', Qt::SkipEmptyParts);
  return parts.isEmpty() ? QString() : parts.last();
}

// A missing or non-numeric id reads as 0, which autoDownloadReady() treats as no id.
qint64 entryId(const QJsonObject& entry) { return qint64(entry.value(QStringLiteral("id")).toDouble()); }
QString entryName(const QJsonObject& entry) { return entry.value(QStringLiteral("name")).toString(); }
// The flag must be the number 1; a missing field, or a JSON true, reads as 0 and counts as no
// result.
bool hasResult(const QJsonObject& entry) { return entry.value(QStringLiteral("has_result")).toInt() == 1; }

// Sizes are whole pixels, so 10.5 becomes 11. Without a valid colour no style sheet is set and the
// label keeps its inherited colour. HexArgb carries the alpha along, which dimmedWhite() relies
// on: it arrives as "#99ffffff".
QLabel* label(QWidget* parent, const QString& text, double pixels, QColor colour = {}, bool semiBold = false)
{
  auto* l = new QLabel(text, parent);
  QFont font = l->font();
  font.setPixelSize(qRound(pixels));
  if (semiBold)
    font.setWeight(QFont::DemiBold);
  l->setFont(font);
  if (colour.isValid())
    l->setStyleSheet(QStringLiteral("color:%1;").arg(colour.name(QColor::HexArgb)));
  return l;
}

QColor dimmedWhite()
{
  QColor c(Qt::white);
  c.setAlphaF(0.6f);
  return c;
}

// "🖥 <gpu> · GPU n% · VRAM n% · CPU n% · RAM n%", "—" for what the pod lacks.
QString podLine(const QJsonObject& pod)
{
  // Takes a number or a numeric string and rounds it, so 37.6 and "37.6" both give "38%". Other
  // types fall to -1, and negative, infinite, null or missing values end as the dash.
  auto percent = [&pod](const char* key) {
    const QJsonValue v = pod.value(QLatin1String(key));
    const double d = v.isDouble() ? v.toDouble() : v.isString() ? v.toString().toDouble() : -1;
    return !v.isUndefined() && !v.isNull() && std::isfinite(d) && d >= 0 ? QString::number(std::llround(d)) + '%'
                                                                          : QStringLiteral("—");
  };
  QString gpu = pod.value(QStringLiteral("gpu_type")).toString();
  // Seven characters are the vendor word and its space: "NVIDIA RTX 4090" becomes "RTX 4090".
  if (const qsizetype at = gpu.indexOf(QLatin1String("NVIDIA ")); at >= 0)
    gpu.remove(at, 7);
  return QStringLiteral("🖥 ") + gpu + QStringLiteral(" · GPU ") + percent("gpu") + QStringLiteral(" · VRAM ") +
         percent("vram") + QStringLiteral(" · CPU ") + percent("cpu") + QStringLiteral(" · RAM ") + percent("ram");
}

// A history row that opens its result on a double click.
class HistoryRow : public QFrame {
 public:
  using QFrame::QFrame;
  // Left unset on rows that have nothing to open; the handler then ignores the double click.
  std::function<void()> onDoubleClick;

 protected:
  void mouseDoubleClickEvent(QMouseEvent* event) override
  {
    if (onDoubleClick && event->button() == Qt::LeftButton)
      onDoubleClick();
  }
};

}  // namespace

CloudJobsTab::CloudJobsTab(std::optional<QString> projectPath, std::function<void()> onRefreshClouds, QWidget* parent)
    : QWidget(parent), m_projectPath(std::move(projectPath)), m_onRefreshClouds(std::move(onRefreshClouds))
{
  setObjectName(QStringLiteral("cloudJobsTab"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  m_scroll = new QScrollArea(this);
  m_scroll->setWidgetResizable(true);
  m_scroll->setFrameShape(QFrame::NoFrame);
  m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  column->addWidget(m_scroll);
  // Counted before the signal is connected, so jobs that had already finished when the tab was
  // made don't look like new ones to onJob() and cause a second load.
  for (CloudJob* job : CloudJob::pool())
    m_finishedCount += CloudJob::isFinished(job->phase) ? 1 : 0;
  connect(&CloudJob::rev(), &CloudJobRev::changed, this, &CloudJobsTab::onJob);
  connect(&Loc::instance(), &Loc::changed, this, &CloudJobsTab::rebuild);
  // Draws the page at once; load() answers later and draws it again.
  rebuild();
  load();
}

CloudJobsTab::~CloudJobsTab() = default;

// Ids being fetched right now, one set for the whole process. It keeps two tabs from fetching the
// same job at once and lets a newly opened tab show a download that another one started.
QSet<qint64>& CloudJobsTab::downloadingIds()
{
  static QSet<qint64> ids;
  return ids;
}

// The last noted share, 0 to 1, by job id. No entry means that no share is known yet, and the row
// then shows a busy bar.
QHash<qint64, double>& CloudJobsTab::downloadProgress()
{
  static QHash<qint64, double> progress;
  return progress;
}

// Jobs already fetched automatically in this run. An id goes in before its download starts and
// comes out when the download fails, so a result the user deletes is not fetched again by itself
// until the next start.
QSet<qint64>& CloudJobsTab::autoTried()
{
  static QSet<qint64> ids;
  return ids;
}

// Milliseconds since the epoch. It is handed out by reference so that the function can be
// replaced; download() uses it to space its redraws.
std::function<qint64()>& CloudJobsTab::clock()
{
  static std::function<qint64()> now = [] { return QDateTime::currentMSecsSinceEpoch(); };
  return now;
}

// A new path needs a full load(), because the matching folders, the fetched marks and the
// automatic downloads all depend on the open project. The old rows stay until the answer arrives.
void CloudJobsTab::setProjectPath(std::optional<QString> projectPath)
{
  if (projectPath == m_projectPath)
    return;
  m_projectPath = std::move(projectPath);
  load();
}

// ---------------------------------------------------------------- where results go

bool CloudJobsTab::belongsToOpenProject(const QString& name) const
{
  if (!m_projectPath || m_projectPath->isEmpty())
    return false;
  const QString p = lastSegment(DidazEvidi::rootOf(*m_projectPath)).toLower();
  const QString k = matchKey(name);
  // An empty or very short name would match any project.
  if (p.isEmpty() || k.isEmpty())
    return false;
  // Short names must be equal, as "ab" would be found inside many others. From four characters on,
  // either name may contain the other: project "villa" takes job "villa_north_hq", whose key is
  // "villa_north".
  if (p.size() < 4 || k.size() < 4)
    return p == k;
  return k.contains(p) || p.contains(k);
}

// Asks the open project first, then the folders beside it. Without an open project there is no
// place to search, so the answer is none.
std::optional<QString> CloudJobsTab::projectRootForJob(const QString& name) const
{
  if (!m_projectPath || m_projectPath->isEmpty())
    return std::nullopt;
  const QString root = DidazEvidi::rootOf(*m_projectPath);
  if (belongsToOpenProject(name))
    return root;
  const QString key = matchKey(name);
  if (key.isEmpty())
    return std::nullopt;
  std::optional<QString> candidate;
  const QDir parent = QFileInfo(root).dir();
  // Walked in name order. An equal name ends the search with that folder, and a second partial
  // match ends it with none, because a result must not land in a guessed project. For key
  // "villa_north", "villa" alone is taken, but "villa" together with "villa_n" gives none.
  for (const QFileInfo& sibling : parent.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
    const QString n = sibling.fileName().toLower();
    if (n.isEmpty())
      continue;
    if (n == key)
      return sibling.filePath();
    if (n.size() < 4 || key.size() < 4)
      continue;
    if (key.contains(n) || n.contains(key)) {
      if (candidate)
        return std::nullopt;
      candidate = sibling.filePath();
    }
  }
  return candidate;
}

// The id is part of the folder name, so two jobs with the same name keep separate results: job 42
// goes to "cloud_splat_42" in the project's Gaussian folder.
std::optional<QString> CloudJobsTab::destFor(qint64 id, const QString& name) const
{
  const std::optional<QString> root = projectRootForJob(name);
  if (!root)
    return std::nullopt;
  try {
    return ProjectLayout::gaussianDir(*root) + QStringLiteral("/cloud_splat_") + QString::number(id);
  } catch (const std::exception&) {
    return std::nullopt;  // a project whose Gaussian folder cannot be made takes no result
  }
}

// Judged by the disk and not by a stored flag: one .ply file at any depth is enough, and deleting
// it makes the job fetchable again. It walks the folder, so callers run their cheaper checks
// first.
bool CloudJobsTab::isDownloaded(qint64 id, const QString& name) const
{
  const std::optional<QString> dest = destFor(id, name);
  if (!dest || !QFileInfo(*dest).isDir())
    return false;
  QDirIterator it(*dest, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
  while (it.hasNext())
    if (it.next().toLower().endsWith(QLatin1String(".ply")))
      return true;
  return false;
}

// ---------------------------------------------------------------- loading and fetching

void CloudJobsTab::load()
{
  // The tab may be closed while either request is under way, so both callbacks test this guarded
  // pointer before they touch a member.
  QPointer<CloudJobsTab> self(this);
  cloud::after(DidazEvidi::token(), [self](std::optional<QString> token) {
    if (!self)
      return;
    // Kept for download(), which then needs no token request of its own. It is stored even when
    // empty, so a sign-out replaces the old one.
    self->m_token = token;
    // Signed out: the rows already held stay, the loading ring goes, and loaded() is still emitted
    // for those who wait on it.
    if (!token || token->isEmpty()) {
      self->m_loading = false;
      self->rebuild();
      emit self->loaded();
      return;
    }
    cloud::after(DidazEvidi::history(*token), [self](QList<QJsonObject> jobs) {
      if (!self)
        return;
      self->m_jobs = std::move(jobs);
      self->m_loading = false;
      self->rebuild();
      emit self->loaded();
      // Runs last, after the new list is drawn and announced, because each download it starts
      // redraws the page.
      self->autoDownloadReady();
    });
  });
}

// Starts a fetch for each finished job that has a result, a matching project and no .ply on disk
// yet. Without an open project it does nothing, which also spares the user a warning for each job.
void CloudJobsTab::autoDownloadReady()
{
  if (!m_projectPath)
    return;
  // Iterates over a copy, so that m_jobs may be replaced by something download() sets off without
  // upsetting the loop. The copy is cheap, as Qt shares the data until one side changes.
  for (const QJsonObject& entry : QList<QJsonObject>(m_jobs)) {
    const qint64 id = entryId(entry);
    if (id == 0 || autoTried().contains(id) || downloadingIds().contains(id))
      continue;
    if (!DidazEvidi::cloudHistState(entry).done || !hasResult(entry))
      continue;
    const QString name = entryName(entry);
    if (!projectRootForJob(name) || isDownloaded(id, name))
      continue;
    // Noted before the download starts, so that a load() answered meanwhile doesn't try the job
    // again; a failure takes the id out.
    autoTried().insert(id);
    download(id, name);
  }
}

// The future carries no outcome: it also finishes when the job is already being fetched, has no
// destination, has no token or fails. The destination is settled here at the start, so switching
// projects during the transfer doesn't move the result.
QFuture<void> CloudJobsTab::download(qint64 id, const QString& name)
{
  auto p = cloud::promise<void>();
  if (downloadingIds().contains(id)) {
    p->finish();
    return p->future();
  }
  const std::optional<QString> dest = destFor(id, name);
  if (!dest) {
    snack(kSnackWarn + l10n::tr(QStringLiteral("cloud_no_project")) + QStringLiteral(" — « ") + projectLabelOf(name) +
          QStringLiteral(" »"));
    p->finish();
    return p->future();
  }
  QPointer<CloudJobsTab> self(this);
  // Copied out of the tab, so the project's clouds are refreshed even when the tab is closed
  // before the download ends.
  const std::function<void()> refreshClouds = m_onRefreshClouds;
  auto fetch = [self, p, id, name, dest = *dest, refreshClouds](const QString& token) {
    // Tested again because the token may have been awaited since the first test, and a second call
    // could have started the same job in between.
    if (downloadingIds().contains(id)) {
      p->finish();
      return;
    }
    downloadingIds().insert(id);
    downloadProgress().remove(id);
    if (self) {
      self->rebuild();
      const QString step = l10n::tr(QStringLiteral("cloud_step_download"));
      self->snack(step.endsWith(QStringLiteral("…")) ? step : step + QStringLiteral("…"));
    }
    // Shared, because the callback may be copied and the copies must agree on the time of the last
    // redraw.
    auto noted = std::make_shared<qint64>(clock()());
    auto onProgress = [self, id, noted](double fraction) {
      const qint64 now = clock()();
      // Redraws come at least 300 ms apart, since each one rebuilds the whole page. With a start
      // at 1000, a report at 1200 is dropped, one at 1300 is drawn and the next can be drawn from
      // 1600.
      if (now - *noted < 300)
        return;
      *noted = now;
      if (!self)
        return;
      downloadProgress()[id] = fraction;
      ++self->m_progressRedraws;
      self->rebuild();
    };
    cloud::after(DidazEvidi::downloadResult(id, token, dest, DidazEvidi::splatBase(name, id), onProgress),
                 [self, p, id, name, refreshClouds](CloudResult result) {
                   // Cleared before the redraw; otherwise buildRow() would still draw the row as
                   // being fetched. The second part of the result is the file's path on success
                   // and the message to show on failure.
                   downloadingIds().remove(id);
                   downloadProgress().remove(id);
                   if (result.first) {
                     if (refreshClouds)
                       refreshClouds();
                     if (self) {
                       self->rebuild();
                       self->announceDownloaded(name, result.second);
                     }
                   } else {
                     autoTried().remove(id);  // a later load tries again
                     if (self) {
                       self->rebuild();
                       self->snack(kSnackWarn + result.second);
                     }
                   }
                   // Finished last, so whoever waits on the future finds the tables and the page
                   // up to date.
                   p->finish();
                 });
  };
  // With the token from load() the fetch starts at once; otherwise it is asked for first, and
  // without one the future finishes with nothing fetched.
  if (m_token && !m_token->isEmpty()) {
    fetch(*m_token);
    return p->future();
  }
  cloud::after(DidazEvidi::token(), [p, fetch](std::optional<QString> token) {
    if (!token || token->isEmpty())
      p->finish();
    else
      fetch(*token);
  });
  return p->future();
}

// Looks the root up again, against the project open now, which may have changed during the
// download. That decides whether the button shows the result here or opens the other project
// first.
void CloudJobsTab::announceDownloaded(const QString& name, const QString& resultPath)
{
  const std::optional<QString> root = projectRootForJob(name);
  const QString project = root ? lastSegment(*root) : projectLabelOf(name);
  const bool openProject = m_projectPath && root && DidazEvidi::rootOf(*m_projectPath) == *root;

  // Belongs to the window and not to the tab, so it can outlive the tab; the button's handler
  // therefore checks that the tab still exists.
  auto* dialog = new QDialog(window());
  dialog->setObjectName(QStringLiteral("splatReadyDialog"));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowTitle(l10n::tr(QStringLiteral("splat_ready_title")));
  auto* column = new QVBoxLayout(dialog);
  auto* head = new QHBoxLayout;
  auto* check = new QLabel(dialog);
  check->setPixmap(materialIcon(QStringLiteral("check_circle"), cloudDoneGreen).pixmap(24, 24));
  auto* title = new QLabel(l10n::tr(QStringLiteral("splat_ready_title")), dialog);
  title->setProperty("role", "title");
  head->addWidget(check);
  head->addWidget(title, 1);
  column->addLayout(head);
  auto* body = new QLabel(l10n::trf(QStringLiteral("splat_ready_body"), project, QFileInfo(resultPath).fileName()), dialog);
  body->setObjectName(QStringLiteral("body"));
  body->setWordWrap(true);
  column->addWidget(body);
  auto* actions = new QHBoxLayout;
  actions->addStretch(1);
  auto* later = new QPushButton(l10n::tr(QStringLiteral("later")), dialog);
  later->setObjectName(QStringLiteral("laterButton"));
  later->setProperty("role", "text");
  auto* view = new QPushButton(l10n::tr(openProject ? QStringLiteral("splat_view_now") : QStringLiteral("splat_open_project")), dialog);
  view->setObjectName(QStringLiteral("viewButton"));
  view->setProperty("role", "filled");
  for (QPushButton* b : {static_cast<QPushButton*>(later), view}) {
    // Keeps the Enter key from pressing either button by itself.
    b->setAutoDefault(false);
    actions->addWidget(b);
  }
  column->addLayout(actions);
  dialog->setMinimumWidth(420);
  connect(later, &QPushButton::clicked, dialog, &QDialog::reject);
  QPointer<CloudJobsTab> self(this);
  connect(view, &QPushButton::clicked, dialog, [self, dialog, openProject, root] {
    dialog->accept();
    if (!self)
      return;
    // The other project has to be opened before the refresh and the change of tab, which are meant
    // to show its clouds.
    if (!openProject && root)
      if (AppModel* model = appModelOf(self))
        model->accept(*root);
    if (self->m_onRefreshClouds)
      self->m_onRefreshClouds();
    self->showFirstTab();
  });
  // Doesn't block: open() returns at once, and WA_DeleteOnClose frees the dialog when it is
  // closed.
  dialog->open();
}

// A result already on disk is shown at once; otherwise the same steps wait for the future of
// download(), by which time the tab may be gone.
void CloudJobsTab::openInClouds(qint64 id, const QString& name, bool fetched)
{
  QPointer<CloudJobsTab> self(this);
  auto open = [self] {
    if (!self)
      return;
    if (self->m_onRefreshClouds)
      self->m_onRefreshClouds();
    self->showFirstTab();
  };
  if (fetched)
    open();
  else
    cloud::after(download(id, name), open);
}

void CloudJobsTab::showFirstTab()
{
  // Climbs the parents because a page is not a direct child of its QTabWidget, which puts a stack
  // in between. Outside a tab widget nothing happens.
  for (QWidget* w = parentWidget(); w; w = w->parentWidget())
    if (auto* tabs = qobject_cast<QTabWidget*>(w)) {
      tabs->setCurrentIndex(0);
      return;
    }
}

void CloudJobsTab::onJob()
{
  int finished = 0;
  for (CloudJob* job : CloudJob::pool())
    finished += CloudJob::isFinished(job->phase) ? 1 : 0;
  // Only a rise in finished jobs asks the server again; progress steps just redraw. The count is
  // stored even when it falls, so after 2 drops to 1, the next finish brings it back to 2 and
  // loads again.
  if (finished > m_finishedCount)
    load();
  m_finishedCount = finished;
  rebuild();
}

void CloudJobsTab::snack(const QString& text) { SnackBar::show(this, text, 5000); }

// ---------------------------------------------------------------- layout

void CloudJobsTab::rebuild()
{
  const ColourScheme& s = theme();
  // Built without a parent beside the page on show, then swapped in as a whole at the end.
  auto* content = new QWidget;
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(12, 8, 12, 8);
  auto* head = new QHBoxLayout;
  head->addWidget(label(content, l10n::tr(QStringLiteral("cloud_history")), 14, {}, true), 1);
  auto* again = new QToolButton(content);
  again->setObjectName(QStringLiteral("refreshButton"));
  again->setIcon(materialIcon(QStringLiteral("refresh")));
  again->setToolTip(l10n::tr(QStringLiteral("refresh")));
  again->setAutoRaise(true);
  connect(again, &QToolButton::clicked, this, &CloudJobsTab::load);
  head->addWidget(again);
  column->addLayout(head);

  CloudJob* current = CloudJob::instance();
  if (current->phase != QLatin1String("idle"))
    column->addWidget(buildCurrentJob(content));
  if (m_loading) {
    auto* ring = new ProgressRing(content, 18, s.primary);
    column->addWidget(ring, 0, Qt::AlignHCenter);
  } else if (m_jobs.isEmpty() && current->phase == QLatin1String("idle")) {
    auto* none = label(content, l10n::tr(QStringLiteral("cloud_no_jobs")), 12, s.onSurfaceVariant);
    none->setObjectName(QStringLiteral("noJobs"));
    none->setAlignment(Qt::AlignCenter);
    column->addWidget(none);
  } else {
    for (const QJsonObject& entry : m_jobs)
      column->addWidget(buildRow(content, entry));
  }
  column->addStretch(1);
  // Read before the swap, because the bar's range follows the content; without putting it back,
  // each progress redraw would throw the user to the top of the list.
  const int scrolled = m_scroll->verticalScrollBar()->value();
  // Later: the rebuild may come from a click on the old content.
  if (QWidget* old = m_scroll->takeWidget())
    old->deleteLater();
  // The old content had to be taken out first, since setWidget() deletes the widget it replaces at
  // once.
  m_scroll->setWidget(content);
  m_scroll->verticalScrollBar()->setValue(scrolled);
}

QWidget* CloudJobsTab::buildCurrentJob(QWidget* parent)
{
  const ColourScheme& s = theme();
  CloudJob* job = CloudJob::instance();
  auto* card = new QFrame(parent);
  card->setObjectName(QStringLiteral("currentJob"));
  // The selector names the card's object, so the background and the rounded corners don't spread
  // to the labels inside it.
  card->setStyleSheet(QStringLiteral("#currentJob{background:%1;border-radius:8px;}").arg(s.surfaceContainerHigh.name()));
  auto* column = new QVBoxLayout(card);
  column->setContentsMargins(10, 8, 10, 8);
  column->setSpacing(4);
  auto* row = new QHBoxLayout;
  const bool active = job->active();
  if (active) {
    auto* ring = new ProgressRing(card, 14, s.primary);
    ring->setValue(std::nullopt);
    row->addWidget(ring);
  } else if (job->phase == QLatin1String("done")) {
    auto* check = new QLabel(card);
    check->setPixmap(materialIcon(QStringLiteral("check_circle"), cloudDoneGreen).pixmap(16, 16));
    row->addWidget(check);
  }
  auto* title = label(card, job->label(), 12, {}, true);
  title->setObjectName(QStringLiteral("jobLabel"));
  title->setWordWrap(true);
  row->addWidget(title, 1);
  column->addLayout(row);
  if (!job->name.isEmpty()) {
    // Made empty first, because the text is shortened with the metrics of the font that label()
    // has just set.
    auto* name = label(card, QString(), 11);
    name->setText(name->fontMetrics().elidedText(job->name, Qt::ElideRight, 260));
    column->addWidget(name);
  }
  if (active && job->progress) {
    auto* bar = new QProgressBar(card);
    bar->setTextVisible(false);
    bar->setFixedHeight(5);
    bar->setRange(0, 1000);
    // The bar counts in thousandths for smoother steps: 0.42 becomes 420.
    bar->setValue(int(std::lround(*job->progress * 1000)));
    column->addWidget(bar);
  }
  if (active && job->pod) {
    auto* pod = label(card, podLine(*job->pod), 10.5, s.onSurfaceVariant);
    pod->setObjectName(QStringLiteral("podLine"));
    pod->setWordWrap(true);
    column->addWidget(pod);
  }
  return card;
}

namespace {

// The job's name, without the dataset's suffix, and its number.
QLabel* jobTitle(QWidget* row, const QJsonObject& entry, const QString& name)
{
  // Only a lower-case "_colmap" is cut from the title, so "villa_hq" keeps its ending here, unlike
  // in projectLabelOf(). A job without a name is titled "Splat", and a null or missing job_id adds
  // no number.
  QString titleText = name.isEmpty() ? QStringLiteral("Splat") : name;
  titleText.remove(QRegularExpression(QStringLiteral("_colmap$")));
  if (entry.contains(QStringLiteral("job_id")) && !entry.value(QStringLiteral("job_id")).isNull())
    titleText += QStringLiteral(" · ") + l10n::tr(QStringLiteral("cloud_job_no")) + ' ' +
                 QString::number(qint64(entry.value(QStringLiteral("job_id")).toDouble()));
  auto* title = label(row, QString(), 13);
  title->setObjectName(QStringLiteral("title"));
  // Cut to 240 pixels so that a long name can't widen the row; the tooltip holds the whole title.
  title->setText(title->fontMetrics().elidedText(titleText, Qt::ElideRight, 240));
  title->setToolTip(titleText);
  return title;
}

// The download's step and share, over its bar; answers the step's line.
QLabel* addFetchProgress(QWidget* row, QVBoxLayout* texts, const std::optional<double>& progress)
{
  const QString step = l10n::tr(QStringLiteral("cloud_step_download"));
  QString text = step.endsWith(QStringLiteral("…")) ? step : step + QStringLiteral("…");
  if (progress)
    text += ' ' + QString::number(std::llround(*progress * 100)) + QStringLiteral(" %");
  QLabel* subtitle = label(row, text, 11);
  texts->addWidget(subtitle);
  auto* bar = new QProgressBar(row);
  bar->setObjectName(QStringLiteral("fetchBar"));
  bar->setTextVisible(false);
  bar->setFixedHeight(4);
  // A range of 0 to 0 turns the bar into Qt's busy indicator, used until a share is known. With
  // 0.42 the text ends in "42 %" and the bar stands at 420 of 1000.
  bar->setRange(0, progress ? 1000 : 0);
  if (progress)
    bar->setValue(int(std::lround(*progress * 1000)));
  texts->addWidget(bar);
  return subtitle;
}

}  // namespace

QWidget* CloudJobsTab::buildRow(QWidget* parent, const QJsonObject& entry)
{
  const ColourScheme& s = theme();
  const qint64 id = entryId(entry);
  const QString name = entryName(entry);
  const CloudHistState state = DidazEvidi::cloudHistState(entry);
  const bool fetching = downloadingIds().contains(id);
  const std::optional<double> progress =
      downloadProgress().contains(id) ? std::optional<double>(downloadProgress().value(id)) : std::nullopt;
  // The disk is searched last, and just for finished jobs that aren't being fetched, as this runs
  // for each row on each redraw. A half-written result is thus not taken for a fetched one while
  // it downloads.
  const bool fetched = !fetching && state.done && isDownloaded(id, name);
  const bool fetchable = state.done && hasResult(entry);

  auto* row = new HistoryRow(parent);
  row->setObjectName(QStringLiteral("historyRow"));
  row->setProperty("jobId", id);
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(4, 4, 4, 4);
  auto* icon = new QLabel(row);
  const QString iconName = state.done ? QStringLiteral("cloud_done") : state.failed ? QStringLiteral("error_outline")
                                                                                    : QStringLiteral("cloud_queue");
  icon->setObjectName(QStringLiteral("stateIcon"));
  icon->setProperty("iconName", iconName);
  icon->setPixmap(materialIcon(iconName, state.failed ? cloudFailedOrange : s.primary).pixmap(20, 20));
  line->addWidget(icon, 0, Qt::AlignTop);

  auto* texts = new QVBoxLayout;
  texts->setSpacing(1);
  texts->addWidget(jobTitle(row, entry, name));
  const QString created = entry.value(QStringLiteral("created_at")).toString();
  const QString when = created.isEmpty() ? QString() : DidazEvidi::cloudLocalTime(created);
  QLabel* subtitle = nullptr;
  // A running download comes before the job's own state, then failure; the last branch covers both
  // waiting and finished jobs.
  if (fetching) {
    subtitle = addFetchProgress(row, texts, progress);
  } else if (state.failed) {
    subtitle = label(row, state.text, 11, cloudFailedOrange);
    subtitle->setWordWrap(true);
    texts->addWidget(subtitle);
    if (entry.value(QStringLiteral("error_server")).toInt() == 1) {
      auto* reported = label(row, l10n::tr(QStringLiteral("cloud_err_reported")), 10, dimmedWhite());
      reported->setObjectName(QStringLiteral("reported"));
      texts->addWidget(reported);
    }
    if (!when.isEmpty())
      texts->addWidget(label(row, when, 10, dimmedWhite()));
  } else {
    QString text = fetched ? l10n::tr(QStringLiteral("cloud_already")) : state.text;
    if (!when.isEmpty())
      text += QStringLiteral(" · ") + when;
    subtitle = label(row, text, 11, s.onSurfaceVariant);
    texts->addWidget(subtitle);
  }
  // Named in one place, because each of the three branches above makes its own subtitle.
  if (subtitle)
    subtitle->setObjectName(QStringLiteral("subtitle"));
  line->addLayout(texts, 1);

  // The right end shows one of progress, the fetched mark or the download button; a job that is
  // unfinished or has no result gets none of them.
  if (fetching) {
    if (progress) {
      auto* percent = label(row, QString::number(std::llround(*progress * 100)) + QStringLiteral(" %"), 12, s.primary, true);
      percent->setObjectName(QStringLiteral("percent"));
      line->addWidget(percent);
    }
    auto* ring = new ProgressRing(row, 18, s.primary);
    ring->setValue(progress);
    line->addWidget(ring);
  } else if (fetched) {
    auto* check = new QLabel(row);
    check->setObjectName(QStringLiteral("fetchedMark"));
    check->setPixmap(materialIcon(QStringLiteral("check_circle"), cloudDoneGreen).pixmap(20, 20));
    check->setToolTip(l10n::tr(QStringLiteral("cloud_already")));
    line->addWidget(check);
  } else if (fetchable) {
    auto* fetch = new QToolButton(row);
    fetch->setObjectName(QStringLiteral("downloadButton"));
    fetch->setIcon(materialIcon(QStringLiteral("file_download")));
    fetch->setToolTip(l10n::tr(QStringLiteral("cloud_download")));
    fetch->setAutoRaise(true);
    const QString fetchName = name.isEmpty() ? QStringLiteral("splat") : name;
    // The tab is the connection's context, so the click can't reach a destroyed tab.
    connect(fetch, &QToolButton::clicked, this, [this, id, fetchName] { download(id, fetchName); });
    line->addWidget(fetch);
  }
  if (fetchable && !fetching) {
    const QString fetchName = name.isEmpty() ? QStringLiteral("splat") : name;
    QPointer<CloudJobsTab> self(this);
    // Asks the shared set again at the click, since another tab may have begun this download after
    // the row was drawn. The fetched flag is the one from drawing time and decides between showing
    // at once and downloading first.
    row->onDoubleClick = [self, id, fetchName, fetched] {
      if (self && !downloadingIds().contains(id))
        self->openInClouds(id, fetchName, fetched);
    };
  }
  return row;
}

}  // namespace quarlis::app
