/*
 * Builds the dialogs that list cloud results, pair them with local folders and hand them to
 * CloudJobs for download. The project list leads to the destination dialog for one result, which
 * can in turn open the new project dialog; several pending results share one dialog that makes a
 * subfolder per result. The dialogs open without blocking, and the callers get a future that is
 * completed from the finished handler, so cancelling also completes it. Choices made in a dialog
 * live in shared pointers or in its widgets and are read in that handler. The parent folder for
 * new projects is remembered in the preferences and reused by these paths.
 */
#include "app/cloud/cloud_project_dialogs.h"

#include "app/cloud/cloud_account_dialogs.h"
#include "app/cloud/cloud_splat.h"
#include "app/common/cloud_request.h"
#include "app/core/loc.h"
#include "app/core/prefs.h"
#include "app/core/projects.h"
#include "app/models/app_model.h"
#include "app/widgets/dialogs.h"
#include "app/widgets/icons.h"
#include "app/widgets/messages.h"
#include "app/widgets/theme.h"

#include <QCheckBox>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QSet>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <system_error>

namespace quarlis::app {
namespace {

using l10n::tr;
using l10n::trf;

// Preference holding the parent folder of new projects: storeRoot writes it, cloudDownloadRoot
// reads it back.
const QString kRootKey = QStringLiteral("cloud_download_root");

void finish(const std::shared_ptr<QPromise<void>>& p) { p->finish(); }

// `pixels`: the type size in logical pixels.
QLabel* textLabel(QWidget* parent, const QString& text, int pixels, QColor colour = {}, bool semiBold = false)
{
  auto* label = new QLabel(text, parent);
  label->setWordWrap(true);
  QFont font = label->font();
  font.setPixelSize(pixels);
  if (semiBold)
    font.setWeight(QFont::DemiBold);
  label->setFont(font);
  // The default QColor is invalid, which leaves the label in the colour of its palette.
  if (colour.isValid())
    label->setStyleSheet(QStringLiteral("color:%1;").arg(colour.name()));
  return label;
}

QFrame* divider(QWidget* parent)
{
  auto* line = new QFrame(parent);
  line->setFrameShape(QFrame::HLine);
  line->setStyleSheet(QStringLiteral("color:%1;").arg(theme().outlineVariant.name()));
  return line;
}

QPushButton* button(QWidget* parent, const QString& text, const char* object, const char* role = "text")
{
  auto* b = new QPushButton(text, parent);
  b->setObjectName(QLatin1String(object));
  b->setProperty("role", role);
  // Push buttons in a QDialog are auto-default unless told otherwise, and Enter in a text field
  // would then press one of them. The new project dialog handles Enter itself.
  b->setAutoDefault(false);
  return b;
}

// The dialog is modal but is meant to be shown with open(), which returns at once. Qt deletes it
// on close through a deferred delete, so finished handlers can still read its widgets. Code that
// runs later than that needs a QPointer.
QDialog* makeDialog(QWidget* context, const char* object, const QString& title, int width)
{
  auto* dialog = new QDialog(context ? context->window() : nullptr);
  dialog->setObjectName(QLatin1String(object));
  dialog->setWindowTitle(title);
  dialog->setModal(true);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setFixedWidth(width);
  centreOnWindow(dialog);
  return dialog;
}

void storeRoot(const QString& folder)
{
  Prefs::setValue(kRootKey, folder);
  Prefs::sync();
}

// Creates `folder` with its parents: none, or why it could not be.
std::optional<QString> makeFolder(const QString& folder)
{
  // The error_code overload reports failure without throwing. A folder that already exists is no
  // error, and the isDir test below also turns down a path held by something other than a folder.
  // The UTF-16 path keeps accented names intact.
  std::error_code error;
  std::filesystem::create_directories(std::filesystem::path(folder.toStdU16String()), error);
  if (!error && QFileInfo(folder).isDir())
    return std::nullopt;
  return folder + QStringLiteral(" : ") +
         (error ? QString::fromLocal8Bit(error.message().c_str()) : QStringLiteral("not a folder"));
}

// The two boxes of what to fetch: each can change only while the other is ticked.
struct FetchBoxes {
  // Both boxes belong to the dialog. The struct just points at them, so it can be copied into
  // lambdas but must not be used once the dialog is deleted.
  QCheckBox* clouds;
  QCheckBox* scan;
  bool scanPossible;

  // Keeps at least one box ticked. With clouds alone ticked, clouds is greyed and scan can be
  // added; with both ticked, either can be removed. When no scan is possible and scan starts
  // unticked, both are greyed and the choice stays on clouds.
  void sync() const
  {
    clouds->setEnabled(scan->isChecked());
    scan->setEnabled(scanPossible && clouds->isChecked());
  }
  QString filter() const { return cloudFetchFilter(clouds->isChecked(), scan->isChecked()); }
};

FetchBoxes fetchBoxes(QDialog* dialog, QVBoxLayout* column, bool scanPossible, bool scanTicked, const QString& scanSub)
{
  FetchBoxes boxes{new QCheckBox(tr(QStringLiteral("cloudjob_dl_clouds")), dialog),
                   new QCheckBox(tr(QStringLiteral("cloudjob_dl_scan")), dialog), scanPossible};
  boxes.clouds->setObjectName(QStringLiteral("fetchClouds"));
  boxes.scan->setObjectName(QStringLiteral("fetchScan"));
  boxes.clouds->setChecked(true);
  boxes.scan->setChecked(scanTicked);
  column->addWidget(boxes.clouds);
  column->addWidget(boxes.scan);
  auto* sub = textLabel(dialog, scanSub, 11, theme().onSurfaceVariant);
  sub->setContentsMargins(26, 0, 0, 0);
  column->addWidget(sub);
  // The ticks above were set before toggled is connected, so the enabled states have to be worked
  // out once by hand.
  boxes.sync();
  for (QCheckBox* box : {boxes.clouds, boxes.scan})
    QObject::connect(box, &QCheckBox::toggled, dialog, [boxes] { boxes.sync(); });
  return boxes;
}

// A folder shown cut in its middle, with the button that changes the root.
QLabel* folderRow(QDialog* dialog, QVBoxLayout* column, const char* object)
{
  auto* where = new QHBoxLayout;
  auto* shown = textLabel(dialog, QString(), 12);
  shown->setObjectName(QLatin1String(object));
  shown->setWordWrap(false);
  // The label's own width is ignored in the layout, so a long path cannot push the change button
  // out of the fixed-width dialog.
  shown->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  auto* change = new QPushButton(materialIcon(QStringLiteral("folder_open")), tr(QStringLiteral("change")), dialog);
  change->setObjectName(QStringLiteral("changeRoot"));
  change->setAutoDefault(false);
  where->addWidget(shown, 1);
  where->addWidget(change);
  column->addLayout(where);
  return shown;
}

// The change button picks a new root, remembered for the next time.
void onRootChanged(QDialog* dialog, std::function<void(const QString&)> changed)
{
  // Finds the button by the name folderRow gave it, so folderRow must have run on this dialog
  // first. One such row per dialog is assumed, since findChild returns a single match.
  auto* change = dialog->findChild<QPushButton*>(QStringLiteral("changeRoot"));
  QObject::connect(change, &QPushButton::clicked, dialog, [dialog, changed] {
    pickCloudFolder(dialog, tr(QStringLiteral("cloudjob_pick_root")), [changed](const QString& folder) {
      // An empty folder means the picker was cancelled: the current root stays, both in the dialog
      // and in the preferences.
      if (folder.isEmpty())
        return;
      storeRoot(folder);
      changed(folder);
    });
  });
}

// Rounded to a whole number, so 12.6 gives "13 Mo" and 0.4 gives "0 Mo".
QString megabytes(double mb) { return QString::number(std::llround(mb)) + QStringLiteral(" Mo"); }

// Measures with the label's current font, so the font has to be set before this is called.
QString elided(const QLabel* label, const QString& text, int width)
{
  return label->fontMetrics().elidedText(text, Qt::ElideRight, width);
}

}  // namespace

// Climbs from the widget through its parents and looks at the direct children of each, so the
// nearest model wins. Answers null when no ancestor holds one, which callers must test.
AppModel* appModelOf(QWidget* context)
{
  for (QWidget* w = context; w; w = w->parentWidget())
    if (auto* model = w->findChild<AppModel*>(QString(), Qt::FindDirectChildrenOnly))
      return model;
  return nullptr;
}

// Turns a project name into one folder name. A run of forbidden characters becomes a single
// underscore: "Hall 2/3" gives "Hall 2_3" and "a<>b" gives "a_b". A blank name comes back empty,
// so callers that need a subfolder have to refuse it beforehand.
QString clean(const QString& name)
{
  static const QRegularExpression forbidden(QStringLiteral(R"([\\/:*?"<>|]+)"));
  QString out = name.trimmed().replace(forbidden, QStringLiteral("_"));
  // "." and ".." would name the root or its parent.
  if (!out.isEmpty() && out.count('.') == out.size())
    out.fill('_');
  return out;
}

// Strips the mark at the end of the name, with the spaces around it: "Church (Doduz) " gives
// "Church". The same text in the middle of a name stays. It works on a copy because remove() edits
// in place.
QString withoutDoduzSuffix(const QString& name)
{
  static const QRegularExpression suffix(QStringLiteral(R"(\s*\(Doduz\)\s*$)"));
  return QString(name).remove(suffix);
}

QString cloudDisplayName(const CloudExtraction& job)
{
  // An unnamed job with id 57 is shown as "#57".
  return job.name.isEmpty() ? '#' + QString::number(job.id) : job.name;
}

// Expects at least one of the two to be true, which FetchBoxes::sync ensures for the dialogs. With
// neither, the answer would be "scan".
QString cloudFetchFilter(bool clouds, bool scan)
{
  if (clouds && scan)
    return QStringLiteral("all");
  return clouds ? QStringLiteral("clouds") : QStringLiteral("scan");
}

// Newest first. A job without a date counts as created on 1 January 2000, which puts it after the
// jobs dated later than that, and the stable sort keeps jobs of equal date in the order received.
std::vector<CloudExtraction> sortedByCreation(std::vector<CloudExtraction> jobs)
{
  static const QDateTime undated(QDate(2000, 1, 1), QTime(0, 0), Qt::UTC);
  std::stable_sort(jobs.begin(), jobs.end(), [](const CloudExtraction& a, const CloudExtraction& b) {
    return a.createdAt.value_or(undated) > b.createdAt.value_or(undated);
  });
  return jobs;
}

// A stored folder that no longer exists, on an unplugged drive for example, counts as none. The
// preference itself is left alone, so the root is valid again once the folder is back.
std::optional<QString> cloudDownloadRoot()
{
  const QString stored = Prefs::value(kRootKey).toString();
  if (stored.isEmpty() || !QFileInfo(stored).isDir())
    return std::nullopt;
  return stored;
}

// Calls done once: with the chosen folder, or with an empty string when the picker is cancelled.
// If the context is null or destroyed meanwhile, done is not called at all, so a caller holding a
// promise has to allow for that.
void pickCloudFolder(QWidget* context, const QString& title, std::function<void(const QString&)> done)
{
  auto* picker = new QFileDialog(context ? context->window() : nullptr, title);
  picker->setObjectName(QStringLiteral("folderPicker"));
  picker->setFileMode(QFileDialog::Directory);
  picker->setOption(QFileDialog::ShowDirsOnly);
  // Qt's own picker is made of widgets that code in the same process can find and drive, which a
  // native one does not offer.
  if (qEnvironmentVariable("QUARLIS_TEST_HARNESS") == QLatin1String("1"))
    picker->setOption(QFileDialog::DontUseNativeDialog);
  picker->setAttribute(Qt::WA_DeleteOnClose);
  QPointer<QWidget> guard(context);
  // Choosing a folder fires fileSelected and then finished. The flag, shared by both handlers,
  // keeps the second from reporting a cancel after a real answer.
  auto answered = std::make_shared<bool>(false);
  QObject::connect(picker, &QFileDialog::fileSelected, picker, [guard, done, answered](const QString& folder) {
    *answered = true;
    if (guard)
      done(folder);
  });
  QObject::connect(picker, &QDialog::finished, picker, [guard, done, answered](int) {
    if (!*answered && guard)
      done(QString());
  });
  picker->open();
}

// ---------------------------------------------------------------- projects list

namespace {

QWidget* projectRow(QWidget* parent, const CloudExtraction& job, std::function<void()> download)
{
  const ColourScheme& s = theme();
  auto* row = new QWidget(parent);
  row->setObjectName(QStringLiteral("cloudProjectRow"));
  row->setProperty("jobId", job.id);
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(4, 4, 4, 4);
  // A download is offered when the job is done and also has a result. Jobs that are neither failed
  // nor ready take the last branch below, which shows the progress: 0.256 gives "26 %".
  const bool ready = job.status == QLatin1String("done") && job.hasResult;
  QString icon, status;
  QColor colour;
  if (job.status == QLatin1String("error")) {
    icon = QStringLiteral("error"), colour = s.error, status = tr(QStringLiteral("cloud_projects_failed"));
  } else if (ready) {
    icon = QStringLiteral("cloud_done"), colour = s.primary;
    status = tr(QStringLiteral("cloud_projects_ready")) + QStringLiteral(" · ") + megabytes(job.resultMb);
  } else {
    icon = QStringLiteral("cloud_queue"), colour = s.onSurfaceVariant;
    status = tr(QStringLiteral("cloud_projects_running")) + ' ' + QString::number(std::llround(job.progress * 100)) +
             QStringLiteral(" %");
  }
  auto* mark = new QLabel(row);
  mark->setObjectName(QStringLiteral("statusIcon"));
  mark->setProperty("iconName", icon);
  mark->setPixmap(materialIcon(icon, colour).pixmap(22, 22));
  line->addWidget(mark);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(0);
  auto* title = textLabel(row, QString(), 14);
  title->setObjectName(QStringLiteral("title"));
  title->setWordWrap(false);
  // Ready rows get less width for the name because the download button shares the line. The
  // tooltip keeps the full name.
  title->setText(elided(title, cloudDisplayName(job), ready ? 300 : 420));
  title->setToolTip(cloudDisplayName(job));
  if (job.createdAt)
    status += QStringLiteral("  ·  ") + job.createdAt->toLocalTime().toString(QStringLiteral("dd/MM/yyyy"));
  auto* subtitle = textLabel(row, status, 11, s.onSurfaceVariant);
  subtitle->setObjectName(QStringLiteral("subtitle"));
  texts->addWidget(title);
  texts->addWidget(subtitle);
  line->addLayout(texts, 1);
  if (ready) {
    auto* fetch = new QPushButton(materialIcon(QStringLiteral("file_download")), tr(QStringLiteral("cloud_projects_download")), row);
    fetch->setObjectName(QStringLiteral("downloadButton"));
    fetch->setProperty("role", "tonal");
    fetch->setAutoDefault(false);
    // The callback is moved into the connection, whose context is the row, so it goes away when
    // the list is rebuilt.
    QObject::connect(fetch, &QPushButton::clicked, row, std::move(download));
    line->addWidget(fetch);
  }
  return row;
}

void openProjectsDialog(QPointer<QWidget> context, std::shared_ptr<QPromise<void>> p)
{
  CloudJobs& jobs = CloudJobs::instance();
  jobs.refresh();
  // 560 is the fixed width of the list below, and the other 48 leave room for the side margins.
  QDialog* dialog = makeDialog(context, "cloudProjectsDialog", tr(QStringLiteral("cloud_projects_title")), 560 + 48);
  auto* column = new QVBoxLayout(dialog);
  auto* head = new QHBoxLayout;
  auto* title = new QLabel(tr(QStringLiteral("cloud_projects_title")), dialog);
  title->setProperty("role", "title");
  auto* again = new QToolButton(dialog);
  again->setObjectName(QStringLiteral("refreshButton"));
  again->setIcon(materialIcon(QStringLiteral("refresh")));
  again->setToolTip(tr(QStringLiteral("refresh")));
  again->setAutoRaise(true);
  head->addWidget(title, 1);
  head->addWidget(again);
  column->addLayout(head);
  auto* scroll = new QScrollArea(dialog);
  scroll->setObjectName(QStringLiteral("projectList"));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setFixedSize(560, 420);
  column->addWidget(scroll);
  auto* actions = new QHBoxLayout;
  actions->addStretch(1);
  QPushButton* close = button(dialog, tr(QStringLiteral("close")), "closeButton");
  actions->addWidget(close);
  column->addLayout(actions);

  // Rebuilds the whole list from the jobs CloudJobs holds at that moment. It runs once now and
  // again at each jobsChanged, so rows appear at once and follow later updates. setWidget deletes
  // the previous content with its rows and buttons, so no pointer to a row may be kept outside.
  auto fill = [dialog, scroll, context] {
    auto* content = new QWidget;
    auto* rows = new QVBoxLayout(content);
    rows->setContentsMargins(0, 0, 0, 0);
    const std::vector<CloudExtraction> list = sortedByCreation(CloudJobs::instance().jobs());
    if (list.empty()) {
      auto* empty = textLabel(content, tr(QStringLiteral("cloud_projects_empty")), 13, theme().onSurfaceVariant);
      empty->setObjectName(QStringLiteral("emptyText"));
      empty->setAlignment(Qt::AlignCenter);
      rows->addWidget(empty, 1);
    }
    for (size_t i = 0; i < list.size(); ++i) {
      if (i > 0)
        rows->addWidget(divider(content));
      // A copy, because the list is local to this lambda while the click comes much later.
      const CloudExtraction job = list[i];
      rows->addWidget(projectRow(content, job, [dialog, context, job] {
        // accept() emits finished, so the promise of this dialog is completed before the
        // destination dialog opens. Whoever waits on the project list therefore does not wait for
        // the download.
        dialog->accept();
        if (context)
          chooseProjectForCloudResult(context, job, true);
      }));
    }
    if (!list.empty())
      rows->addStretch(1);
    scroll->setWidget(content);
  };
  fill();
  // The dialog is the context of the connection, so updates stop reaching fill once it is deleted.
  QObject::connect(&jobs, &CloudJobs::jobsChanged, dialog, fill);
  QObject::connect(again, &QToolButton::clicked, dialog, [] { CloudJobs::instance().refresh(); });
  QObject::connect(close, &QPushButton::clicked, dialog, &QDialog::reject);
  QObject::connect(dialog, &QDialog::finished, dialog, [p](int) { finish(p); });
  dialog->open();
}

}  // namespace

// Checks for a token first and goes through the login dialog when there is none. The promise
// travels along this chain: the list dialog completes it on closing, or it is completed here when
// the login fails or the context has gone.
QFuture<void> showCloudProjectsDialog(QWidget* context)
{
  auto p = cloud::promise<void>();
  QPointer<QWidget> guard(context);
  cloud::after(DidazEvidi::hasToken(), [p, guard](bool signedIn) {
    if (!guard)
      return finish(p);
    if (signedIn)
      return openProjectsDialog(guard, p);
    showCloudLoginDialog(guard, [p, guard](bool ok) {
      if (ok && guard)
        openProjectsDialog(guard, p);
      else
        finish(p);
    });
  });
  return p->future();
}

// ---------------------------------------------------------------- one result

QFuture<void> chooseProjectForCloudResult(QWidget* context, const CloudExtraction& job, bool force)
{
  auto p = cloud::promise<void>();
  QPointer<QWidget> guard(context);
  if (!guard) {
    finish(p);
    return p->future();
  }
  std::optional<QString> openPath;
  QString openName;
  // The project open in the window gets its own entry, so its path is kept apart from the recent
  // ones.
  if (AppModel* model = appModelOf(context); model && model->folder && !model->folder->isEmpty()) {
    openPath = *model->folder;
    openName = model->inputName.value_or(QString());
  }
  std::vector<Project> recent;
  // Takes the first eight in the store's order, leaving out the open project so that it is not
  // offered twice. When no project is open, openPath holds nothing, differs from any path, and
  // nothing is left out.
  for (const Project& project : ProjectStore::instance().projects())
    if (recent.size() < 8 && project.path != openPath)
      recent.push_back(project);

  const QString shown = cloudDisplayName(job);
  QDialog* dialog = makeDialog(context, "cloudChooseDialog", trf(QStringLiteral("cloudjob_choose_title"), shown), 480);
  auto* column = new QVBoxLayout(dialog);
  auto* title = new QLabel(trf(QStringLiteral("cloudjob_choose_title"), shown), dialog);
  title->setProperty("role", "title");
  title->setWordWrap(true);
  column->addWidget(title);
  column->addWidget(textLabel(dialog, tr(QStringLiteral("cloudjob_choose_hint")), 12));
  column->addWidget(textLabel(dialog, tr(QStringLiteral("cloudjob_dl_title")), 12, {}, true));
  // The scan starts ticked when the job has one. Otherwise its box is greyed, and the line below
  // it says the scan is absent instead of giving its size.
  const FetchBoxes boxes = fetchBoxes(dialog, column, job.hasScan, job.hasScan,
                                      job.hasScan ? megabytes(job.scanMb) : tr(QStringLiteral("cloudjob_dl_scan_absent")));
  column->addWidget(divider(dialog));
  auto* list = new QListWidget(dialog);
  list->setObjectName(QStringLiteral("destinations"));
  list->setMinimumHeight(220);
  // Each item carries its kind and its path in the two user roles, which the click handler reads
  // back. The list owns the item from its construction on.
  auto entry = [list](const QString& icon, const QString& title, const QString& subtitle, const QString& kind,
                      const QString& path) {
    auto* item = new QListWidgetItem(materialIcon(icon), title + '\n' + subtitle, list);
    item->setData(Qt::UserRole, kind);
    item->setData(Qt::UserRole + 1, path);
    item->setToolTip(path);
  };
  entry(QStringLiteral("create_new_folder"), tr(QStringLiteral("cloudjob_new_project")),
        tr(QStringLiteral("cloudjob_new_hint")), QStringLiteral("new"), QString());
  if (openPath)
    entry(QStringLiteral("folder"), openName.isEmpty() ? *openPath : openName, tr(QStringLiteral("cloudjob_current_project")),
          QStringLiteral("open"), *openPath);
  for (const Project& project : recent)
    entry(QStringLiteral("folder"), project.name, project.path, QStringLiteral("recent"), project.path);
  column->addWidget(list, 1);
  auto* actions = new QHBoxLayout;
  actions->addStretch(1);
  QPushButton* cancel = button(dialog, tr(QStringLiteral("cancel")), "cancelButton");
  QPushButton* other = button(dialog, tr(QStringLiteral("cloudjob_other_folder")), "otherFolderButton");
  actions->addWidget(cancel);
  actions->addWidget(other);
  column->addLayout(actions);

  // The dialog's one answer: a folder, or none.
  auto answer = std::make_shared<std::optional<QString>>();
  auto answerWith = [dialog, answer](const QString& folder) {
    // An empty folder closes the dialog without an answer. Cancelling the picker for another
    // folder ends up here too, since it reports an empty string.
    if (folder.isEmpty()) {
      dialog->reject();
      return;
    }
    *answer = folder;
    dialog->accept();
  };
  QObject::connect(list, &QListWidget::itemClicked, dialog, [dialog, list, answerWith, shown](QListWidgetItem* item) {
    if (item->data(Qt::UserRole).toString() != QLatin1String("new")) {
      answerWith(item->data(Qt::UserRole + 1).toString());
      return;
    }
    // Blocks further clicks while the new project dialogs are up, so that a second one cannot be
    // started. It is enabled again when they answer.
    list->setEnabled(false);
    // The project creation answers later, when this dialog and its list may be gone. One test of
    // this pointer covers the list too, as it is a child of the dialog.
    QPointer<QDialog> open(dialog);
    cloud::after(createProjectFor(dialog, shown), [open, list, answerWith](std::optional<QString> folder) {
      if (!open)
        return;
      list->setEnabled(true);
      if (folder)
        answerWith(*folder);  // else the dialog stays open
    });
  });
  QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
  QObject::connect(other, &QPushButton::clicked, dialog, [dialog, answerWith] {
    pickCloudFolder(dialog, tr(QStringLiteral("cloudjob_other_folder")), answerWith);
  });
  // Single exit for the ways of closing the dialog: the stored answer decides, not the result
  // code. The fetch boxes are read here, while the dialog still exists. With a folder chosen, the
  // promise waits for the future of assign, so the caller's future lasts as long as that one.
  QObject::connect(dialog, &QDialog::finished, dialog, [p, guard, answer, boxes, job, force, shown](int) {
    if (!*answer || answer->value().isEmpty())
      return finish(p);
    const QString filter = boxes.filter();
    if (guard)
      SnackBar::show(guard, trf(QStringLiteral("cloudjob_dl_started"), shown), 8000);
    cloud::after(CloudJobs::instance().assign(job, **answer, force, filter), [p] { finish(p); });
  });
  dialog->open();
  return p->future();
}

// ---------------------------------------------------------------- new project

namespace {

void askProjectName(QPointer<QWidget> context, const QString& name, const QString& startRoot,
                    std::shared_ptr<QPromise<std::optional<QString>>> p)
{
  const ColourScheme& s = theme();
  // Shared because the change button replaces the root while the redraw and the finished handler
  // read it.
  auto root = std::make_shared<QString>(startRoot);
  QDialog* dialog = makeDialog(context, "newProjectDialog", tr(QStringLiteral("new_project")), 460);
  auto* column = new QVBoxLayout(dialog);
  auto* title = new QLabel(tr(QStringLiteral("new_project")), dialog);
  title->setProperty("role", "title");
  column->addWidget(title);
  column->addWidget(textLabel(dialog, tr(QStringLiteral("project_name_hint")), 13, s.onSurfaceVariant));
  column->addWidget(textLabel(dialog, tr(QStringLiteral("project_name")), 11, s.primary));
  auto* field = new QLineEdit(withoutDoduzSuffix(name).trimmed(), dialog);
  field->setObjectName(QStringLiteral("projectName"));
  field->setPlaceholderText(tr(QStringLiteral("project_name")));
  column->addWidget(field);
  column->addWidget(textLabel(dialog, tr(QStringLiteral("multi_location")), 12, s.onSurfaceVariant));
  QLabel* target = folderRow(dialog, column, "targetFolder");
  auto* actions = new QHBoxLayout;
  actions->addStretch(1);
  QPushButton* cancel = button(dialog, tr(QStringLiteral("cancel")), "cancelButton");
  QPushButton* create = button(dialog, tr(QStringLiteral("create")), "createButton", "filled");
  actions->addWidget(cancel);
  actions->addWidget(create);
  column->addLayout(actions);

  // Previews the folder that would be created: root "/data" and name "Hall 2/3" show "/data/Hall
  // 2_3". The middle is cut out when it is too long, so the start of the path and the project name
  // stay readable. A blank name disables the create button.
  auto redraw = [field, target, create, root] {
    const QString folder = *root + '/' + clean(field->text());
    target->setToolTip(folder);
    target->setText(target->fontMetrics().elidedText(folder, Qt::ElideMiddle, 330));
    create->setEnabled(!field->text().trimmed().isEmpty());
  };
  redraw();
  QObject::connect(field, &QLineEdit::textChanged, dialog, redraw);
  // Enter bypasses the create button, so the test for a blank name has to be made here as well.
  QObject::connect(field, &QLineEdit::returnPressed, dialog, [dialog, field] {
    if (!field->text().trimmed().isEmpty())
      dialog->accept();
  });
  onRootChanged(dialog, [root, redraw](const QString& folder) {
    *root = folder;
    redraw();
  });
  QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
  QObject::connect(create, &QPushButton::clicked, dialog, &QDialog::accept);
  // Nothing is written to disk before this point. A cancel, a vanished context or a folder that
  // cannot be made all resolve the promise with no value, and the last of these also shows the
  // reason.
  QObject::connect(dialog, &QDialog::finished, dialog, [p, context, field, root](int result) {
    if (result != QDialog::Accepted || !context)
      return cloud::resolve(p, std::optional<QString>());
    const QString projectName = field->text().trimmed();
    const QString folder = *root + '/' + clean(projectName);
    if (const std::optional<QString> failure = makeFolder(folder)) {
      SnackBar::show(context, *failure);
      return cloud::resolve(p, std::optional<QString>());
    }
    // The store keeps the name as typed, while the folder uses its cleaned form, so the two may
    // differ.
    ProjectStore::instance().upsert(projectName, folder, QDateTime::currentDateTime());
    cloud::resolve(p, std::optional<QString>(folder));
  });
  dialog->open();
  field->setFocus();
}

}  // namespace

// Answers the folder of the new project, or none when the user gives up at either step. With a
// usable stored root it asks for the name straight away; otherwise the root is picked first.
QFuture<std::optional<QString>> createProjectFor(QWidget* context, const QString& name)
{
  auto p = cloud::promise<std::optional<QString>>();
  QPointer<QWidget> guard(context);
  if (const std::optional<QString> root = cloudDownloadRoot()) {
    if (guard)
      askProjectName(guard, name, *root, p);
    else
      cloud::resolve(p, std::optional<QString>());
    return p->future();
  }
  pickCloudFolder(context, tr(QStringLiteral("cloudjob_pick_root")), [p, guard, name](const QString& folder) {
    if (folder.isEmpty() || !guard)
      return cloud::resolve(p, std::optional<QString>());
    // Stored before the name is asked, so the root is remembered even if the name dialog is then
    // cancelled.
    storeRoot(folder);
    askProjectName(guard, name, folder, p);
  });
  // A picker that never answers (its context gone) leaves nothing to wait for.
  if (!guard)
    cloud::resolve(p, std::optional<QString>());
  return p->future();
}

// ---------------------------------------------------------------- several results

namespace {

// Makes the folder of each chosen job and the records handed to the poller.
std::vector<CloudAssignment> makeDestinations(QWidget* context, const std::vector<CloudExtraction>& chosen,
                                              const QString& root, const QString& filter)
{
  std::vector<CloudAssignment> records;
  // Folders already given out in this run. A folder just created is still empty and would pass the
  // content test below, so two jobs called "Church" would share it. With this set, the second one,
  // of id 58, goes to "Church/cloud_58".
  QSet<QString> taken;
  for (const CloudExtraction& job : chosen) {
    const QString cloudId = QStringLiteral("cloud_") + QString::number(job.id);
    const QString projectName = withoutDoduzSuffix(job.name.isEmpty() ? cloudId : job.name).trimmed();
    QString folder = root + '/' + clean(projectName);
    // An existing folder is reused when it is empty. Hidden and system files count as content, so
    // a folder holding just those is treated as occupied and the job gets a subfolder named after
    // its id.
    const QDir existing(folder);
    if ((existing.exists() && !existing.isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)) ||
        taken.contains(folder))
      folder += '/' + cloudId;
    if (const std::optional<QString> failure = makeFolder(folder)) {
      if (context)
        SnackBar::show(context, *failure);
      // A failure drops this job alone and the rest go on, so the result may be shorter than the
      // list of chosen jobs, or empty.
      continue;
    }
    taken.insert(folder);
    ProjectStore::instance().upsert(projectName, folder, QDateTime::currentDateTime());
    records.push_back({filter, job, folder});
  }
  return records;
}

// A ticked box per result, with its size and its scan's.
QScrollArea* resultTicks(QDialog* dialog, const std::vector<CloudExtraction>& jobs, std::vector<QCheckBox*>& ticks)
{
  const ColourScheme& s = theme();
  auto* scroll = new QScrollArea(dialog);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setMaximumHeight(260);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* listing = new QWidget;
  auto* rows = new QVBoxLayout(listing);
  rows->setContentsMargins(0, 0, 0, 0);
  for (const CloudExtraction& job : jobs) {
    auto* box = new QCheckBox(cloudDisplayName(job), listing);
    box->setObjectName(QStringLiteral("resultBox"));
    box->setProperty("jobId", job.id);
    box->setChecked(true);
    QString sub = megabytes(job.resultMb);
    if (job.hasScan)
      sub += QStringLiteral(" · ") + tr(QStringLiteral("cloudjob_dl_scan")) + ' ' + megabytes(job.scanMb);
    auto* subtitle = textLabel(listing, sub, 11, s.onSurfaceVariant);
    subtitle->setContentsMargins(26, 0, 0, 0);
    rows->addWidget(box);
    rows->addWidget(subtitle);
    // Filled in the order of the jobs: the box at index i belongs to jobs[i]. The finished handler
    // of the pending results dialog relies on this, so no job may be skipped here.
    ticks.push_back(box);
  }
  rows->addStretch(1);
  scroll->setWidget(listing);
  return scroll;
}

}  // namespace

// Splits by count: no jobs or no context completes at once, a single job goes to the destination
// dialog for one result, and two or more get the dialog built below.
QFuture<void> choosePendingCloudResults(QWidget* context, const std::vector<CloudExtraction>& jobs)
{
  auto p = cloud::promise<void>();
  QPointer<QWidget> guard(context);
  if (jobs.empty() || !guard) {
    finish(p);
    return p->future();
  }
  if (jobs.size() == 1) {
    cloud::after(chooseProjectForCloudResult(context, jobs.front()), [p] { finish(p); });
    return p->future();
  }
  const ColourScheme& s = theme();
  // Empty until a usable root is known, from the preferences or from the change button. The go
  // button stays disabled until then.
  auto root = std::make_shared<std::optional<QString>>(cloudDownloadRoot());
  QDialog* dialog = makeDialog(context, "pendingResultsDialog",
                               trf(QStringLiteral("cloudjob_multi_title"), int(jobs.size())), 560);
  auto* column = new QVBoxLayout(dialog);
  auto* title = new QLabel(trf(QStringLiteral("cloudjob_multi_title"), int(jobs.size())), dialog);
  title->setProperty("role", "title");
  column->addWidget(title);
  auto* head = new QHBoxLayout;
  QPushButton* all = button(dialog, tr(QStringLiteral("cloudjob_select_all")), "selectAll");
  auto* count = textLabel(dialog, QString(), 12);
  count->setObjectName(QStringLiteral("tickedCount"));
  count->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  head->addWidget(all);
  head->addWidget(count, 1);
  column->addLayout(head);
  auto ticks = std::make_shared<std::vector<QCheckBox*>>();
  column->addWidget(resultTicks(dialog, jobs, *ticks));
  column->addWidget(divider(dialog));
  column->addWidget(textLabel(dialog, tr(QStringLiteral("cloudjob_dl_title")), 12, {}, true));
  // The scan is offered whether or not each job has one, and starts unticked. The clouds box is
  // therefore greyed at first, until the scan is ticked.
  const FetchBoxes boxes = fetchBoxes(dialog, column, true, false, tr(QStringLiteral("cloudjob_multi_scan_hint")));
  column->addWidget(divider(dialog));
  column->addWidget(textLabel(dialog, tr(QStringLiteral("cloudjob_multi_parent")), 12, {}, true));
  QLabel* rootLabel = folderRow(dialog, column, "rootFolder");
  column->addWidget(textLabel(dialog, tr(QStringLiteral("cloudjob_multi_sub")), 11, s.onSurfaceVariant));
  auto* actions = new QHBoxLayout;
  actions->addStretch(1);
  QPushButton* cancel = button(dialog, tr(QStringLiteral("cancel")), "cancelButton");
  QPushButton* one = button(dialog, tr(QStringLiteral("cloudjob_multi_one_existing")), "oneExistingButton");
  QPushButton* go = button(dialog, QString(), "goButton", "filled");
  actions->addWidget(cancel);
  actions->addWidget(one);
  actions->addWidget(go);
  column->addLayout(actions);

  // Brings counts, buttons and path in line with the ticks and the root. The button for an
  // existing project shows with exactly one tick, and go needs a tick and a root. The finished
  // handler depends on both rules when it takes the first chosen job or dereferences the root.
  auto redraw = [ticks, count, one, go, rootLabel, root] {
    const int ticked = int(std::count_if(ticks->begin(), ticks->end(), [](QCheckBox* b) { return b->isChecked(); }));
    count->setText(trf(QStringLiteral("cloudjob_multi_count"), ticked));
    one->setVisible(ticked == 1);
    go->setText(trf(QStringLiteral("cloudjob_multi_go"), ticked));
    go->setEnabled(ticked >= 1 && root->has_value());
    const QString shown = root->value_or(tr(QStringLiteral("cloudjob_multi_parent_none")));
    rootLabel->setToolTip(shown);
    rootLabel->setText(rootLabel->fontMetrics().elidedText(shown, Qt::ElideMiddle, 400));
  };
  redraw();
  for (QCheckBox* box : *ticks)
    QObject::connect(box, &QCheckBox::toggled, dialog, redraw);
  QObject::connect(all, &QPushButton::clicked, dialog, [ticks] {
    // Unticks the boxes when they are all ticked, and ticks them all otherwise: with 3 of 5
    // ticked, the first click gives 5 and the next gives 0. Each box that changes triggers a
    // redraw through toggled.
    const bool every = std::all_of(ticks->begin(), ticks->end(), [](QCheckBox* b) { return b->isChecked(); });
    for (QCheckBox* box : *ticks)
      box->setChecked(!every);
  });
  onRootChanged(dialog, [root, redraw](const QString& folder) {
    *root = folder;
    redraw();
  });
  // Names the button that closed the dialog and stays empty on cancel. The handlers set it before
  // accept(), because finished is emitted during that call.
  auto choice = std::make_shared<QString>();
  QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
  QObject::connect(one, &QPushButton::clicked, dialog, [dialog, choice] {
    *choice = QStringLiteral("un");
    dialog->accept();
  });
  QObject::connect(go, &QPushButton::clicked, dialog, [dialog, choice] {
    *choice = QStringLiteral("go");
    dialog->accept();
  });
  // The jobs are captured by value, since the caller's vector may be gone when the dialog closes.
  QObject::connect(dialog, &QDialog::finished, dialog, [p, guard, jobs, ticks, choice, boxes, root](int) {
    std::vector<CloudExtraction> chosen;
    for (size_t i = 0; i < jobs.size(); ++i)
      if ((*ticks)[i]->isChecked())
        chosen.push_back(jobs[i]);
    if (choice->isEmpty() || !guard || chosen.empty())
      return finish(p);
    if (*choice == QLatin1String("un")) {
      // Hands over to the dialog for one result, which asks for the destination and again for what
      // to fetch. The promise is completed when that dialog's future is.
      cloud::after(chooseProjectForCloudResult(guard, chosen.front()), [p] { finish(p); });
      return;
    }
    // Creates the folders and registers the projects before the downloads are assigned. If none
    // could be made, the reasons have already been shown and the promise just ends.
    const std::vector<CloudAssignment> records = makeDestinations(guard, chosen, **root, boxes.filter());
    if (records.empty())
      return finish(p);
    // Counts the records and not the ticks, so jobs whose folder failed are left out of the
    // message.
    if (guard)
      SnackBar::show(guard, trf(QStringLiteral("cloudjob_multi_started"), int(records.size()), **root), 8000);
    cloud::after(CloudJobs::instance().assignMany(records), [p] { finish(p); });
  });
  dialog->open();
  return p->future();
}

}  // namespace quarlis::app
