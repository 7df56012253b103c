/*
 * Shows the 360° videos a search finds and, for a scan folder with a manifest, how far each file
 * it names has come, with buttons to copy, export and delete. rescan searches on a worker thread,
 * showResult stores the outcome and reloads the manifest, and redraw builds the rows again from
 * the stored state. Copies and deletions end in another rescan, so the display follows the disk.
 * Code that changes state from a click calls refresh, which queues the redraw. Callbacks that can
 * outlive the card hold it in a QPointer and test it first.
 */
#include "app/tours/dido360_card.h"

#include "app/core/loc.h"
#include "app/tours/visite_block.h"
#include "app/widgets/busy_spinner.h"
#include "app/widgets/dialogs.h"
#include "app/widgets/icons.h"
#include "app/widgets/messages.h"
#include "app/widgets/theme.h"

#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtConcurrent>

#include <algorithm>
#include <memory>

namespace quarlis::app {

namespace {

// Milliseconds. After this time rescan settles for an empty result.
constexpr int kSearchTimeoutMs = 12000;
// Limits the rows only: with 35 videos the status line still says 35 while 20 rows are built.
constexpr size_t kShownVideos = 20;

QLabel* namedIconLabel(QWidget* parent, const QString& name, QColor colour = {}, int size = 20)
{
  auto* l = new QLabel(parent);
  l->setPixmap(materialIcon(name, colour).pixmap(size, size));
  // The pixmap does not tell which icon it was made from, so the name is kept as a property.
  l->setProperty("iconName", name);
  return l;
}

QLabel* text(QWidget* parent, const QString& value, const char* object = nullptr)
{
  auto* l = new QLabel(value, parent);
  if (object)
    l->setObjectName(QLatin1String(object));
  l->setWordWrap(true);
  return l;
}

// Deletes the widgets at once but keeps the layout, which redraw fills again. A button in the
// holder must therefore not cause a redraw directly from its own click; going through refresh, as
// importVideo does, lets the click finish first.
void clear(QWidget* holder)
{
  QLayout* layout = holder->layout();
  while (QLayoutItem* item = layout->takeAt(0)) {
    delete item->widget();
    delete item;
  }
}

// Cuts off rather than rounds: 0.999 gives 99, so 100 appears only when the fraction reaches 1.
int wholePercent(double fraction) { return int(fraction * 100); }

}  // namespace

void messageCam360(QWidget* context)
{
  InfoDialog::tell(context, l10n::tr(QStringLiteral("pano_dev")), l10n::tr(QStringLiteral("pano_dev_msg")));
}

// File choice, export and copying go through function members that get their usual work here and
// can be replaced later; the places that call them first test for an empty one. The search has no
// default here: rescan supplies it when search is empty.
Dido360Card::Dido360Card(std::optional<QString> folder, QWidget* parent)
    : QFrame(parent), m_folder(std::move(folder)), cameraRoots(DidoImport::cameraRoots())
{
  setObjectName(QStringLiteral("dido360Card"));
  pickVideoFile = [](QWidget* parent, const QString& title) {
    QFileDialog dialog(parent, title, QString(), QStringLiteral("Insta360 (*.dido *.DIDO)"));
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    // An empty string stands for a cancelled dialog, and pickVideo takes it as nothing chosen.
    return dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty() ? dialog.selectedFiles().constFirst()
                                                                                   : QString();
  };
  exportSplat = [](QWidget* context, const QString& video, const QString& f) {
    DidoImport::exportSplat(context, video, f);
  };
  pickAndExportSplat = [](QWidget* context, const QString& f) { DidoImport::pickAndExportSplat(context, f); };
  importFile = &Video360Manifest::importFile;

  const ColourScheme& s = theme();
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(16, 12, 16, 12);
  column->setSpacing(10);

  auto* header = new QHBoxLayout;
  header->addWidget(namedIconLabel(this, QStringLiteral("videocam"), s.primary));
  m_title = new QLabel(this);
  m_title->setObjectName(QStringLiteral("camTitle"));
  m_title->setProperty("role", "title");
  header->addWidget(m_title, 1);
  m_refresh = new QToolButton(this);
  m_refresh->setObjectName(QStringLiteral("camRefresh"));
  m_refresh->setAutoRaise(true);
  m_refresh->setFixedSize(32, 32);
  m_refreshSpinner = new BusySpinner(m_refresh, {16, 2, s.primary});
  m_refreshSpinner->move(8, 8);
  header->addWidget(m_refresh);
  column->addLayout(header);
  connect(m_refresh, &QToolButton::clicked, this, &Dido360Card::rescan);

  m_status = text(this, QString(), "camStatus");
  column->addWidget(m_status);

  m_denied = new QWidget(this);
  m_denied->setObjectName(QStringLiteral("camDenied"));
  auto* denied = new QHBoxLayout(m_denied);
  denied->setContentsMargins(0, 0, 0, 0);
  denied->addWidget(namedIconLabel(m_denied, QStringLiteral("lock"), s.error), 0, Qt::AlignTop);
  m_deniedText = text(m_denied, QString(), "camDeniedText");
  m_deniedText->setStyleSheet(QStringLiteral("color:%1;").arg(s.error.name()));
  denied->addWidget(m_deniedText, 1);
  column->addWidget(m_denied);

  // The scan's tour block (open, publish, copy the link); it hides itself
  // when the scan has no tour.
  m_visiteSlot = new QVBoxLayout;
  m_visiteSlot->setContentsMargins(0, 0, 0, 0);
  column->addLayout(m_visiteSlot);

  // This holder and the one for the rows need their layouts before the first redraw, because clear
  // and redraw use them without a null check.
  m_manifestHolder = new QWidget(this);
  m_manifestHolder->setObjectName(QStringLiteral("manifestHolder"));
  new QVBoxLayout(m_manifestHolder);
  m_manifestHolder->layout()->setContentsMargins(0, 0, 0, 0);
  column->addWidget(m_manifestHolder);

  m_rows = new QWidget(this);
  m_rows->setObjectName(QStringLiteral("videoRows"));
  new QVBoxLayout(m_rows);
  m_rows->layout()->setContentsMargins(0, 0, 0, 0);
  m_rows->layout()->setSpacing(2);
  column->addWidget(m_rows);

  m_chooseButton = new QPushButton(materialIcon(QStringLiteral("folder_open"), s.primary), QString(), this);
  m_chooseButton->setObjectName(QStringLiteral("camChoose"));
  column->addWidget(m_chooseButton, 0, Qt::AlignLeft);
  connect(m_chooseButton, &QPushButton::clicked, this, [this] {
    if (pickAndExportSplat)
      pickAndExportSplat(this, m_folder.value_or(QString()));
  });
  column->addStretch(1);

  placeVisiteBlock();
  // The labels and the choose button were made without text; this first redraw fills them in.
  redraw();
  // Runs once control is back in the event loop, so a search function or camera roots set right
  // after construction already count for the first scan.
  QTimer::singleShot(0, this, &Dido360Card::rescan);
}

// Gives a folder as it is and the containing folder for anything else. A path that does not exist
// is treated as a file: /scans/a.ply gives /scans even when a.ply is missing.
std::optional<QString> Dido360Card::folderFor(const std::optional<QString>& currentPath)
{
  if (!currentPath || currentPath->isEmpty())
    return std::nullopt;
  const QFileInfo info(*currentPath);
  return info.isDir() ? info.absoluteFilePath() : info.absolutePath();
}

void Dido360Card::setFolder(std::optional<QString> folder)
{
  // An unchanged folder must leave the tour block alone, as placing it again would delete the
  // running one. After a real change only that block follows at once; the videos and the manifest
  // follow with the next rescan.
  if (folder == m_folder)
    return;
  m_folder = std::move(folder);
  placeVisiteBlock();
}

void Dido360Card::placeVisiteBlock()
{
  while (QLayoutItem* item = m_visiteSlot->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  // Rebuilt only when the folder changes, so a publication keeps its block.
  if (m_folder)
    m_visiteSlot->addWidget(new VisiteBlock(*m_folder, this));
}

// Below one second the text is empty, and manifestBlock then leaves the label out. Seconds after
// minutes are padded to two digits: 59 gives "59 s" and 125 gives "2 min 05 s".
QString Dido360Card::fmtDuration(qint64 seconds)
{
  if (seconds < 1)
    return {};
  if (seconds < 60)
    return QString::number(seconds) + QStringLiteral(" s");
  return QString::number(seconds / 60) + QStringLiteral(" min ") +
         QStringLiteral("%1").arg(seconds % 60, 2, 10, QChar('0')) + QStringLiteral(" s");
}

// Counts in powers of 1024 and changes unit at 2^30 bytes. 1572864 bytes are 1.5 units and round
// to "2 Mo"; 1610612736 bytes give 1.5 with the locale's decimal sign, then "Go".
QString Dido360Card::sizeText(qint64 bytes)
{
  constexpr double mib = 1048576.0;
  if (bytes < (qint64(1) << 30))
    return QString::number(qRound64(double(bytes) / mib)) + QStringLiteral(" Mo");
  return QLocale().toString(double(bytes) / (mib * 1024.0), 'f', 1) + QStringLiteral(" Go");
}

// Names the place of a video without a leading slash. With the root /media/user/ the path
// /media/user/CARD/DCIM/a.dido gives media/user/CARD. When no root fits, the first two parts of
// the path are used.
QString Dido360Card::foundOn(const QString& path, const QStringList& roots)
{
  for (QString root : roots) {
    // Slashes at the end are cut so that adding one gives an exact prefix: /media/user does not
    // match /media/user2. The root "/" becomes empty and is passed over.
    while (root.endsWith('/'))
      root.chop(1);
    if (root.isEmpty() || !path.startsWith(root + '/'))
      continue;
    // Linux mounts a card at <root>/<volume>: name the volume by that path.
    const QString volume = path.mid(root.size() + 1).section('/', 0, 0);
    // Something must follow the volume. For /media/user/a.dido the first part is the file itself,
    // so this root is passed over and the result is media/user.
    if (!volume.isEmpty() && path.size() > root.size() + 1 + volume.size())
      return (root + '/' + volume).split('/', Qt::SkipEmptyParts).join('/');
  }
  return path.split('/', Qt::SkipEmptyParts).mid(0, 2).join('/');
}

// Starts a search and lets the worker's answer race against a time-out; whichever calls settle
// first ends this scan.
void Dido360Card::rescan()
{
  m_scanning = true;
  refresh();
  // Numbers the scan so that the answer of an earlier one, perhaps for another folder, cannot
  // replace that of a later one.
  const int generation = ++m_searchGeneration;
  // The folder, like the roots below, is copied here so that the worker does not read members the
  // card may change meanwhile.
  const QString folder = m_folder.value_or(QString());
  // Shared by the copies of settle held by the timer and the continuation. With a plain captured
  // bool each copy would have its own flag and both could report.
  auto settled = std::make_shared<bool>(false);
  QPointer<Dido360Card> self(this);
  auto settle = [self, generation, settled](const DidoScanResult& result) {
    if (*settled || !self)
      return;
    *settled = true;
    if (generation == self->m_searchGeneration)
      self->showResult(result);
  };
  // A hanging card shows nothing after the time-out; its late answer is dropped.
  QTimer::singleShot(kSearchTimeoutMs, this, [settle] { settle({}); });
  const std::function<DidoScanResult(const QString&)> find =
      search ? search : [roots = cameraRoots](const QString& f) { return DidoImport::findVideosDetailed(f, roots); };
  // An empty optional means the search threw, which differs from a search that ran and found
  // nothing; only the first is tried again. The continuation runs in the card's thread, where
  // widgets may be touched.
  QtConcurrent::run([find, folder]() -> std::optional<DidoScanResult> {
    try {
      return find ? find(folder) : DidoScanResult{};
    } catch (...) {
      return std::nullopt;
    }
  }).then(this, [self, find, folder, settle](const std::optional<DidoScanResult>& found) {
    if (found) {
      settle(*found);
      return;
    }
    // The worker failed: once more on the event loop.
    DidoScanResult direct;
    try {
      if (find)
        direct = find(folder);
    } catch (...) {
    }
    // Reached even when the second try throws. The empty result then ends the scan, so the refresh
    // button comes back.
    settle(direct);
  });
}

// The manifest is read again with each accepted result, so an edited list or a new folder shows up
// here. The members must be set before redraw, which reads them all.
void Dido360Card::showResult(const DidoScanResult& result)
{
  m_videos = result.videos;
  m_volumeDenied = result.volumeDenied;
  m_manifest = Video360Manifest::load(m_folder.value_or(QString()));
  m_scanning = false;
  redraw();
}

// Joins several requests made in one turn of the event loop into a single redraw.
void Dido360Card::refresh()
{
  if (m_redrawQueued)
    return;
  m_redrawQueued = true;
  QTimer::singleShot(0, this, [this] {
    // Cleared before the redraw, so that a request made during it queues another instead of being
    // lost.
    m_redrawQueued = false;
    redraw();
  });
}

void Dido360Card::redraw()
{
  m_title->setText(l10n::tr(QStringLiteral("cam_title")));
  m_refresh->setToolTip(l10n::tr(QStringLiteral("refresh")));
  m_refresh->setEnabled(!m_scanning);
  m_refresh->setIcon(m_scanning ? QIcon() : materialIcon(QStringLiteral("refresh")));
  m_refreshSpinner->setVisible(m_scanning);
  // While scanning, the old videos are still stored and their rows stay on show, so the scanning
  // text has to be chosen before the count is looked at.
  m_status->setText(m_scanning         ? l10n::tr(QStringLiteral("cam_scanning"))
                    : m_videos.empty() ? l10n::tr(QStringLiteral("cam_none"))
                                       : l10n::trf(QStringLiteral("cam_found"), int(m_videos.size())));
  // The flag belongs to the last finished search, so the notice is hidden until the running one
  // has its own answer.
  m_denied->setVisible(!m_scanning && m_volumeDenied);
  m_deniedText->setText(l10n::tr(QStringLiteral("cam_usb_denied")));
  m_chooseButton->setText(l10n::tr(QStringLiteral("cam_choose")));

  clear(m_manifestHolder);
  if (m_manifest)
    m_manifestHolder->layout()->addWidget(manifestBlock(*m_manifest));
  m_manifestHolder->setVisible(m_manifest.has_value());
  clear(m_rows);
  for (size_t i = 0; i < m_videos.size() && i < kShownVideos; ++i)
    m_rows->layout()->addWidget(videoRow(m_videos[i]));
}

// Builds one entry for each file the manifest names. The state is the first that fits: a running
// copy, a file already in place, a video found by the search, or none of these, in which case the
// user can choose a file.
QWidget* Dido360Card::manifestBlock(const Video360Manifest& manifest)
{
  const ColourScheme& s = theme();
  auto* block = new QFrame(m_manifestHolder);
  block->setObjectName(QStringLiteral("manifestBlock"));
  const bool complete = manifest.complete();
  block->setProperty("complete", complete);
  block->setStyleSheet(QStringLiteral("#manifestBlock{border:1px solid %1;border-radius:8px;}")
                           .arg((complete ? s.primary : s.outline).name()));
  auto* column = new QVBoxLayout(block);
  column->setContentsMargins(12, 10, 12, 10);
  column->setSpacing(6);

  auto* header = new QHBoxLayout;
  header->addWidget(namedIconLabel(block, QStringLiteral("photo_camera"), s.primary));
  auto* title = text(block, l10n::tr(QStringLiteral("v360_title")), "manifestTitle");
  QFont bold = title->font();
  bold.setWeight(QFont::DemiBold);
  title->setFont(bold);
  header->addWidget(title, 1);
  if (const QString d = fmtDuration(manifest.duration()); !d.isEmpty()) {
    auto* duration = text(block, l10n::trf(QStringLiteral("v360_duration"), d), "manifestDuration");
    duration->setProperty("role", "muted");
    duration->setWordWrap(false);
    header->addWidget(duration);
  }
  column->addLayout(header);

  for (const QString& name : manifest.files) {
    auto* entry = new QWidget(block);
    entry->setObjectName(QStringLiteral("manifestEntry"));
    entry->setProperty("name", name);
    auto* lines = new QVBoxLayout(entry);
    lines->setContentsMargins(0, 4, 0, 4);
    lines->setSpacing(4);
    auto* label = text(entry, name, "entryName");
    label->setFont(bold);
    lines->addWidget(label);
    auto* row = new QHBoxLayout;
    const QString local = manifest.localPath(name);
    const QString lower = name.toLower();
    const DidoVideo* match = nullptr;
    // Names are compared without regard to case, and the first fit is taken. Videos inside the
    // manifest's own folder are left out, as they lie at the destination and are no source to copy
    // from.
    for (const DidoVideo& v : m_videos)
      if (v.name().toLower() == lower && !v.path.startsWith(manifest.folder + '/')) {
        match = &v;
        break;
      }
    // Tested before the file on disk, so an entry whose copy is running shows its progress even if
    // something already exists at the target path.
    if (auto running = m_importProgress.constFind(name); running != m_importProgress.constEnd()) {
      entry->setProperty("state", "importing");
      auto* progress = new QVBoxLayout;
      progress->addWidget(
          text(entry, l10n::trf(QStringLiteral("v360_importing"), wholePercent(*running)), "entryText"));
      auto* bar = new QProgressBar(entry);
      bar->setObjectName(QStringLiteral("importBar"));
      bar->setRange(0, 1000);
      // Tenths of a percent, held within the bar's range: 0.256 sets 256 while the text says 25,
      // and a fraction above 1 stays at 1000.
      bar->setValue(int(std::clamp(*running, 0.0, 1.0) * 1000));
      bar->setTextVisible(false);
      progress->addWidget(bar);
      row->addLayout(progress, 1);
    } else if (QFileInfo::exists(local)) {
      entry->setProperty("state", "present");
      row->addWidget(namedIconLabel(entry, QStringLiteral("check_circle"), s.primary, 18));
      row->addWidget(text(entry,
                          l10n::tr(QStringLiteral("v360_present")) + QStringLiteral("  ·  ") +
                              sizeText(QFileInfo(local).size()),
                          "entryText"),
                     1);
    } else if (match) {
      entry->setProperty("state", "found");
      row->addWidget(text(entry, l10n::trf(QStringLiteral("v360_found"), foundOn(match->path, cameraRoots)),
                          "entryText"),
                     1);
      auto* importButton = new QPushButton(materialIcon(QStringLiteral("download"), s.onPrimary),
                                     l10n::trf(QStringLiteral("v360_import"), sizeText(match->size)), entry);
      importButton->setObjectName(QStringLiteral("entryImport"));
      importButton->setProperty("role", "filled");
      // The path is copied into the handler because match points into m_videos, which the next
      // result replaces.
      connect(importButton, &QPushButton::clicked, this,
              [this, path = match->path, name] { importVideo(path, name); });
      row->addWidget(importButton);
    } else {
      entry->setProperty("state", "camera");
      row->addWidget(namedIconLabel(entry, QStringLiteral("sd_card"), s.onSurfaceVariant, 18), 0, Qt::AlignTop);
      row->addWidget(text(entry, l10n::tr(QStringLiteral("v360_on_camera")), "entryText"), 1);
      auto* choose = new QPushButton(l10n::tr(QStringLiteral("v360_choose")), entry);
      choose->setObjectName(QStringLiteral("entryChoose"));
      connect(choose, &QPushButton::clicked, this, [this, name] { pickVideo(name); });
      row->addWidget(choose, 0, Qt::AlignTop);
    }
    lines->addLayout(row);
    column->addWidget(entry);
  }
  return block;
}

QWidget* Dido360Card::videoRow(const DidoVideo& video)
{
  const ColourScheme& s = theme();
  auto* row = new QWidget(m_rows);
  row->setObjectName(QStringLiteral("videoRow"));
  row->setProperty("path", video.path);
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(0, 2, 0, 2);
  line->addWidget(namedIconLabel(row, QStringLiteral("movie"), s.onSurfaceVariant));
  auto* texts = new QVBoxLayout;
  texts->setSpacing(0);
  auto* name = new QLabel(video.name(), row);
  name->setObjectName(QStringLiteral("videoName"));
  // An ignored width keeps a long file name from forcing the card wider; the label is cut off
  // instead.
  name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  auto* info = new QLabel(video.dateStr() + QStringLiteral("  ·  ") + video.sizeMB(), row);
  info->setObjectName(QStringLiteral("videoInfo"));
  info->setProperty("role", "muted");
  texts->addWidget(name);
  texts->addWidget(info);
  line->addLayout(texts, 1);
  auto* splat = new QPushButton(materialIcon(QStringLiteral("blur_on"), s.onPrimary),
                                l10n::tr(QStringLiteral("splat360_short")), row);
  splat->setObjectName(QStringLiteral("videoSplat"));
  splat->setProperty("role", "filled");
  splat->setToolTip(l10n::tr(QStringLiteral("splat360_tip")));
  // The path is fixed when the row is built, but the folder is read at the click, so a later
  // setFolder counts for existing rows.
  connect(splat, &QPushButton::clicked, this, [this, path = video.path] {
    if (exportSplat)
      exportSplat(this, path, m_folder.value_or(QString()));
  });
  line->addWidget(splat);
  auto* more = new QToolButton(row);
  more->setObjectName(QStringLiteral("videoMore"));
  more->setIcon(materialIcon(QStringLiteral("more_vert")));
  more->setToolTip(l10n::tr(QStringLiteral("more")));
  more->setAutoRaise(true);
  more->setPopupMode(QToolButton::InstantPopup);
  more->setStyleSheet(QStringLiteral("QToolButton::menu-indicator{image:none;}"));
  auto* menu = new QMenu(more);
  QAction* remove =
      menu->addAction(materialIcon(QStringLiteral("delete"), s.error), l10n::tr(QStringLiteral("delete")));
  remove->setObjectName(QStringLiteral("videoDelete"));
  // Keeps its own copy of the video, since the reference passed in belongs to a list that the next
  // search replaces.
  connect(remove, &QAction::triggered, this, [this, video] { deleteVideo(video); });
  more->setMenu(menu);
  line->addWidget(more);
  return row;
}

void Dido360Card::pickVideo(const QString& name)
{
  // The file dialog runs its own event loop, in which the card can be destroyed; self tells
  // whether the members may still be used.
  QPointer<Dido360Card> self(this);
  const QString chosen = pickVideoFile ? pickVideoFile(this, l10n::tr(QStringLiteral("v360_choose"))) : QString();
  if (chosen.isEmpty() || !self)
    return;
  const QString chosenName = chosen.mid(chosen.lastIndexOf('/') + 1);
  // A difference in case alone is accepted without a question. In both branches the copy gets the
  // manifest's name, not the chosen file's, so the entry finds it afterwards.
  if (chosenName.toLower() == name.toLower()) {
    importVideo(chosen, name);
    return;
  }
  ConfirmDialog::ask(this,
                     {QString(), l10n::trf(QStringLiteral("v360_mismatch"), chosenName, name),
                      l10n::tr(QStringLiteral("cancel")), l10n::tr(QStringLiteral("v360_import_short"))},
                     [self, chosen, name](bool confirmed) {
                       if (confirmed && self)
                         self->importVideo(chosen, name);
                     });
}

void Dido360Card::importVideo(const QString& source, const QString& name)
{
  // An entry in m_importProgress marks a running copy, so a second click for the same name does
  // nothing. It must be removed at the end, or the file could not be imported again.
  if (!m_manifest || m_importProgress.contains(name) || !importFile)
    return;
  m_importProgress.insert(name, 0.0);
  refresh();
  QPointer<Dido360Card> self(this);
  auto onProgress = [self, name](double fraction) {
    if (!self)
      return;
    auto it = self->m_importProgress.find(name);
    // Redraws only when the shown percent changes: after 0.251 a step to 0.259 is dropped, and
    // 0.262 goes through. Progress that comes after the entry was removed is ignored.
    if (it == self->m_importProgress.end() || wholePercent(fraction) == wholePercent(*it))
      return;
    *it = fraction;
    self->refresh();
  };
  QFuture<std::optional<QString>> copy;
  try {
    copy = importFile(source, m_manifest->localPath(name), this, onProgress);
  } catch (const std::exception& e) {
    // A copy that throws before it starts becomes a finished future holding the message, so both
    // kinds of failure end in the continuation below.
    copy = QtFuture::makeReadyFuture(std::optional<QString>(QString::fromUtf8(e.what())));
  }
  // Takes the future rather than its value: an exception stored in it then comes out of result()
  // and is caught here. A continuation that takes the value would not be run at all.
  copy.then(this, [self, name](QFuture<std::optional<QString>> done) {
    std::optional<QString> error;
    try {
      error = done.result();
    } catch (const std::exception& e) {
      error = QString::fromUtf8(e.what());
    }
    if (!self)
      return;
    SnackBar::show(self, error ? l10n::trf(QStringLiteral("v360_failed"), *error)
                               : l10n::tr(QStringLiteral("v360_done")));
    // Removed before the new scan, so the next redraw judges the entry by what is on disk.
    self->m_importProgress.remove(name);
    self->refresh();
    self->rescan();
  });
}

void Dido360Card::deleteVideo(const DidoVideo& video)
{
  QPointer<Dido360Card> self(this);
  ConfirmDialog::ask(this,
                     {l10n::tr(QStringLiteral("delete")), l10n::trf(QStringLiteral("delete_confirm"), video.name()),
                      l10n::tr(QStringLiteral("cancel")), l10n::tr(QStringLiteral("delete")), true},
                     [self, path = video.path](bool remove) {
                       if (!remove)
                         return;
                       // The deletion needs only the copied path and goes ahead even if the card
                       // is gone by then; the rescan needs the card.
                       QFile::remove(path);
                       if (self)
                         self->rescan();
                     });
}

}  // namespace quarlis::app
