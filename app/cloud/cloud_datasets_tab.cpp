/*
 * Shows a project's datasets as rows with buttons to upload, zip, reveal and delete them, below a
 * head that gives the cloud worker's state. refresh() rebuilds all rows from the disk, the session
 * and m_zipping, so a change is made in that state and then redrawn, not patched into a row.
 * Session signals and zip steps go through scheduleRefresh(), which merges a burst into one later
 * rebuild. Rows can vanish while a zip or a dialog is pending, so callbacks hold the dataset's
 * path by value. A deletion passes two dialogs before removeDatasetFolder() touches the disk.
 */
#include "app/cloud/cloud_datasets_tab.h"

#include "app/cloud/cloud_splat.h"
#include "app/core/lifecycle_channel.h"
#include "app/core/loc.h"
#include "app/widgets/busy_spinner.h"
#include "app/widgets/dialogs.h"
#include "app/widgets/icons.h"
#include "app/widgets/messages.h"
#include "app/widgets/theme.h"
#include "platform/reveal.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <filesystem>
#include <system_error>

namespace quarlis::app {


// Returns an empty string on success, otherwise the folder and the system's reason as one line for
// the user.
QString removeDatasetFolder(const QString& folder)
{
  namespace fs = std::filesystem;
  const fs::path path(folder.toStdString());
  std::error_code error;
  // remove_all deletes a link itself, never what it points to.
  const fs::file_status status = fs::symlink_status(path, error);
  // remove_all() counts a missing path as success, so a folder that is already gone has to be
  // turned into an error here. As the status is that of the link itself, a dangling link still
  // exists and can be removed.
  if (!error && !fs::exists(status))
    error = std::make_error_code(std::errc::no_such_file_or_directory);
  if (error)
    return folder + QStringLiteral(": ") + QString::fromLocal8Bit(error.message().c_str());
  fs::remove_all(path, error);
  // An error may come after part of the tree is gone, so the caller has to list the folder again
  // even then.
  return error ? folder + QStringLiteral(": ") + QString::fromLocal8Bit(error.message().c_str()) : QString();
}

namespace {

QToolButton* iconButton(QWidget* parent, const char* object, const QString& icon, const QString& tip,
                        const QColor& colour = {})
{
  auto* b = new QToolButton(parent);
  b->setObjectName(QLatin1String(object));
  b->setIcon(materialIcon(icon, colour));
  b->setToolTip(tip);
  b->setAutoRaise(true);
  return b;
}

}  // namespace

DatasetsTab::DatasetsTab(std::optional<QString> projectPath, QWidget* parent)
    : QWidget(parent), m_projectPath(std::move(projectPath))
{
  setObjectName(QStringLiteral("datasetsTab"));
  // Both actions are replaceable members, and their callers test them first, so an empty function
  // simply switches the action off.
  reveal = [](const QString& path) { platform::revealInFileManager(path); };
  share = [](const QString& path) { shareFile(path); };
  m_column = new QVBoxLayout(this);
  auto* head = new QHBoxLayout;
  m_title = new QLabel(this);
  QFont f = m_title->font();
  f.setWeight(QFont::DemiBold);
  m_title->setFont(f);
  head->addWidget(m_title);
  m_worker = new QWidget(this);
  m_worker->setObjectName(QStringLiteral("workerState"));
  auto* worker = new QHBoxLayout(m_worker);
  worker->setContentsMargins(8, 0, 0, 0);
  m_workerDot = new QLabel(m_worker);
  m_workerDot->setFixedSize(10, 10);
  m_workerText = new QLabel(m_worker);
  m_workerText->setObjectName(QStringLiteral("workerText"));
  QFont small = m_workerText->font();
  small.setPointSizeF(11);
  m_workerText->setFont(small);
  worker->addWidget(m_workerDot);
  worker->addWidget(m_workerText);
  head->addWidget(m_worker);
  head->addStretch(1);
  // The tip stays empty here because refresh() sets it, as it does the title, in the language
  // current at that time.
  m_refresh = iconButton(this, "refreshDatasets", QStringLiteral("refresh"), QString());
  head->addWidget(m_refresh);
  m_column->addLayout(head);
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* holder = new QWidget(scroll);
  auto* holderColumn = new QVBoxLayout(holder);
  holderColumn->setContentsMargins(0, 0, 0, 0);
  m_rows = new QWidget(holder);
  // Constructing the layout with m_rows installs it there; refresh() reaches it through
  // m_rows->layout().
  new QVBoxLayout(m_rows);
  m_rows->layout()->setContentsMargins(0, 0, 0, 0);
  holderColumn->addWidget(m_rows);
  // The stretch that pushes the rows to the top sits outside m_rows, since refresh() empties that
  // layout completely.
  holderColumn->addStretch(1);
  scroll->setWidget(holder);
  m_column->addWidget(scroll, 1);

  // Redraws at once with the worker state known now; a change that comes later redraws through
  // workerOnlineChanged.
  connect(m_refresh, &QToolButton::clicked, this, [this] {
    DidazEvidi::refreshHealth();
    refresh();
  });
  CloudSession& session = DidazEvidi::notifier();
  // Connected before the two session refreshes below, so that a change they report is not missed.
  connect(&session, &CloudSession::unlockedChanged, this, [this] { scheduleRefresh(); });
  connect(&session, &CloudSession::workerOnlineChanged, this, [this] { scheduleRefresh(); });
  DidazEvidi::refreshUnlocked();
  DidazEvidi::refreshHealth();
  refresh();
}

void DatasetsTab::setProjectPath(std::optional<QString> projectPath)
{
  m_projectPath = std::move(projectPath);
  refresh();
}

// Any number of calls before control returns to the event loop give one rebuild. The delay also
// lets a row's button ask for a redraw from its own click, as the rebuild deletes that button.
void DatasetsTab::scheduleRefresh()
{
  if (m_refreshQueued)
    return;
  m_refreshQueued = true;
  QTimer::singleShot(0, this, [this] {
    // Cleared before the rebuild, so a request made during it queues another one instead of being
    // lost.
    m_refreshQueued = false;
    refresh();
  });
}

// Deletes the row widgets immediately, so it must not be called straight from a signal of a button
// inside a row; use scheduleRefresh() there.
void DatasetsTab::refresh()
{
  const bool signedIn = DidazEvidi::unlocked();
  m_title->setText(l10n::tr("tab_datasets"));
  m_refresh->setToolTip(l10n::tr("refresh"));
  m_worker->setVisible(signedIn);
  const std::optional<bool> online = DidazEvidi::workerOnline();
  // Three states: grey while the worker's state is unknown, green for online, red for offline.
  const QColor colour = !online ? QColor(Qt::gray) : *online ? QColor(0x4C, 0xAF, 0x50) : QColor(0xE5, 0x39, 0x35);
  const QString state = l10n::tr(!online ? "worker_unknown" : *online ? "worker_online" : "worker_offline");
  m_workerDot->setStyleSheet(QStringLiteral("background:%1;border-radius:5px;").arg(colour.name()));
  m_workerText->setText(state);
  m_workerText->setStyleSheet(QStringLiteral("color:%1;").arg(colour.name()));
  m_worker->setToolTip(state);
  // An invalid QVariant removes the dynamic property, so "unknown" reads as absent, not as false.
  m_worker->setProperty("online", online ? QVariant(*online) : QVariant());

  QLayout* rows = m_rows->layout();
  while (QLayoutItem* item = rows->takeAt(0)) {
    // A layout item does not own its widget, so both need deleting; dropping the item alone would
    // leave the old row on screen.
    delete item->widget();
    delete item;
  }
  // Without a project the path is empty, which findAllDatasets() answers with an empty list, and
  // the tab shows the "none" label.
  const QList<_Dataset> datasets = DidazEvidi::findAllDatasets(m_projectPath.value_or(QString()));
  if (datasets.isEmpty()) {
    auto* none = new QLabel(l10n::tr("ds_none"), m_rows);
    none->setObjectName(QStringLiteral("dsNone"));
    none->setAlignment(Qt::AlignCenter);
    none->setProperty("role", "muted");
    QFont f = none->font();
    f.setPointSizeF(12);
    none->setFont(f);
    rows->addWidget(none);
    return;
  }
  const ColourScheme& s = theme();
  for (const _Dataset& d : datasets) {
    auto* row = new QWidget(m_rows);
    row->setObjectName(QStringLiteral("datasetRow"));
    row->setProperty("path", d.path);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 2, 0, 2);
    auto* icon = new QLabel(row);
    icon->setPixmap(materialIcon(QStringLiteral("dataset"), s.primary).pixmap(20, 20));
    line->addWidget(icon);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(0);
    auto* name = new QLabel(row);
    name->setObjectName(QStringLiteral("datasetName"));
    QFont nf = name->font();
    nf.setPointSizeF(13);
    name->setFont(nf);
    // Ignoring the label's own width lets the row shrink below the length of the name.
    name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    // Measured after setFont(), because the cut at 260 pixels depends on the final font. The
    // tooltip keeps the full name.
    name->setText(name->fontMetrics().elidedText(d.name, Qt::ElideRight, 260));
    name->setToolTip(d.name);
    auto* info = new QLabel(QString::number(d.sizeMB) + QStringLiteral(" Mo · ") + d.stamp(), row);
    info->setObjectName(QStringLiteral("datasetInfo"));
    QFont inf = info->font();
    inf.setPointSizeF(11);
    info->setFont(inf);
    info->setProperty("role", "muted");
    texts->addWidget(name);
    texts->addWidget(info);
    line->addLayout(texts, 1);
    // The running state is looked up by path, so the ring reappears after each rebuild. It stands
    // in for the upload and zip buttons until the zip ends.
    if (m_zipping.contains(d.path)) {
      auto* ring = new BusySpinner(row, {18, 2, s.primary});
      ring->setObjectName(QStringLiteral("zipRing"));
      line->addWidget(ring);
    } else {
      // Signing in or out brings the button or takes it away, through the rebuild that
      // unlockedChanged queues.
      if (signedIn) {
        QToolButton* cloud = iconButton(row, "sendCloud", QStringLiteral("cloud_upload"), l10n::tr("cloud_btn"), s.primary);
        // The path is copied because d ends with this loop, long before a click.
        connect(cloud, &QToolButton::clicked, this, [this, path = d.path] {
          DidazEvidi::run(this, path, m_projectPath);
        });
        line->addWidget(cloud);
      }
      QToolButton* zip = iconButton(row, "exportZip", QStringLiteral("share"), l10n::tr("ds_export_zip"));
      connect(zip, &QToolButton::clicked, this, [this, path = d.path] { startZip(path); });
      line->addWidget(zip);
    }
    QToolButton* open = iconButton(row, "openFolder", QStringLiteral("folder_open"), l10n::tr("ds_open_folder"));
    connect(open, &QToolButton::clicked, this, [this, path = d.path] {
      if (reveal)
        reveal(path);
    });
    line->addWidget(open);
    QToolButton* del = iconButton(row, "deleteDataset", QStringLiteral("delete"), l10n::tr("delete"), s.error);
    connect(del, &QToolButton::clicked, this, [this, path = d.path, name = d.name] { askDelete(path, name); });
    line->addWidget(del);
    rows->addWidget(row);
  }
}

void DatasetsTab::startZip(const QString& dataset)
{
  // Until the queued rebuild replaces the button with the ring, a second click can still arrive;
  // this stops a second zip of the same folder.
  if (m_zipping.contains(dataset))
    return;
  m_zipping.insert(dataset);
  // Must be the delayed form: this runs inside the click of a row's button, which refresh() would
  // delete.
  scheduleRefresh();
  SnackBar::show(this, l10n::tr("ds_zipping"));
  // Passing the tab as context runs the continuation in its thread and drops it if the tab is
  // destroyed first, so using this inside is valid.
  DidazEvidi::_zipDataset(dataset).then(this, [this, dataset](const CloudResult& result) {
    // The second member is the archive's path on success and the error text on failure.
    if (result.first) {
      SnackBar::show(this, l10n::tr("ds_zip_ready"));
      if (share)
        share(result.second);
    } else {
      SnackBar::show(this, QStringLiteral("⚠️ ") + result.second);
    }
    // Taken out before the redraw is queued, on success and failure alike, or the ring would stay.
    // Listeners of zipEnded run before the rows are rebuilt.
    m_zipping.remove(dataset);
    scheduleRefresh();
    emit zipEnded(dataset);
  });
}

void DatasetsTab::askDelete(const QString& dataset, const QString& name)
{
  // The answers arrive later, when the tab may be gone, so each callback checks this guarded
  // pointer before using it.
  QPointer<DatasetsTab> self(this);
  ConfirmDialog* first = ConfirmDialog::ask(
      this, {l10n::tr("delete"), l10n::trf("ds_del1", name), l10n::tr("cancel"), l10n::tr("delete")}, [self, dataset, name](bool yes) {
        if (!yes || !self)
          return;
        // Opened only from the first dialog's yes, so that a single click cannot delete anything.
        ConfirmDialog* second = ConfirmDialog::ask(
            self, {l10n::tr("delete"), l10n::trf("ds_del2", name), l10n::tr("cancel"), l10n::tr("delete"), true}, [self, dataset](bool sure) {
              if (!sure || !self)
                return;
              if (const QString error = removeDatasetFolder(dataset); !error.isEmpty())
                SnackBar::show(self, QStringLiteral("⚠️ ") + error);
              // Runs after a failure too, since part of the folder may be gone. A direct call
              // works here because the signal comes from the dialog, not from a row.
              self->refresh();
            });
        second->setObjectName(QStringLiteral("deleteConfirm2"));
      });
  first->setObjectName(QStringLiteral("deleteConfirm1"));
}

}  // namespace quarlis::app
