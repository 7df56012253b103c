/*
 * Finds trainable datasets on disk, offers them on a tile and follows a training run in a dialog.
 * The tile stays hidden until LocalTrain::available says yes; a click then goes through start, the
 * picker if there are several datasets, and withDataset, which may ask about a download before
 * openDialog. LocalTrainDialog keeps no progress of its own: the run calls back, and redraw
 * rebuilds the view from the run's stages, error and outputPly. Steps that wait hold a QPointer,
 * because the widget can be gone when the answer comes.
 */
#include "app/splats/local_train_tile.h"

#include "app/common/cloud_request.h"
#include "app/core/loc.h"
#include "app/splats/local_train.h"
#include "app/splats/local_train_run.h"
#include "app/widgets/theme.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>
#include <map>

namespace quarlis::app {
namespace {



QLabel* sized(QWidget* parent, const QString& text, int pt, const QColor& colour, const char* name = nullptr)
{
  auto* l = new QLabel(text, parent);
  if (name)
    l->setObjectName(QLatin1String(name));
  QFont f = l->font();
  f.setPointSize(pt);
  l->setFont(f);
  l->setWordWrap(true);
  l->setStyleSheet(QStringLiteral("color:%1;").arg(colour.name()));
  return l;
}

}  // namespace

// This one text file decides, so a folder whose model is stored in another form is not listed.
bool LocalTrainTile::isColmap(const QString& dir)
{
  return QFileInfo::exists(dir + QStringLiteral("/sparse/0/images.txt"));
}

// The last dataset comes first whatever its date, provided it still is a dataset; the others
// follow, newest first. With A as the last one, B changed on Monday and C on Tuesday, the result
// is A, C, B. The order matters to pickTrainingDataset, which marks the first entry.
QStringList LocalTrainTile::findDatasets(const std::optional<QString>& lastDataset,
                                         const std::optional<QString>& folder)
{
  QStringList out;
  const bool hasLast = lastDataset && !lastDataset->isEmpty() && QFileInfo(*lastDataset).isDir() &&
                       isColmap(*lastDataset);
  if (hasLast)
    out << *lastDataset;
  QStringList others;
  if (folder) {
    // Direct subfolders of these three places are looked at, not the places themselves. The
    // contains checks keep the last dataset from appearing twice when it lies in one of them.
    for (const QString& where : {*folder, *folder + QStringLiteral("/Gaussian"), *folder + QStringLiteral("/EXPORT_quarlis")}) {
      if (!QFileInfo(where).isDir())
        continue;
      for (const QFileInfo& entry : QDir(where).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        const QString path = entry.filePath();
        if (isColmap(path) && !out.contains(path) && !others.contains(path))
          others << path;
      }
    }
  }
  // Times are read once before sorting, so the comparison stays consistent even if a folder
  // changes meanwhile. Equal times keep the search order: by place, then by name.
  std::map<QString, qint64> times;
  for (const QString& p : others)
    times[p] = QFileInfo(p).lastModified().toMSecsSinceEpoch();
  std::stable_sort(others.begin(), others.end(), [&](const QString& a, const QString& b) { return times[a] > times[b]; });
  return out + others;
}

QString LocalTrainTile::datasetDate(const QString& dir)
{
  const QFileInfo info(dir);
  if (!info.exists())
    return {};
  return info.lastModified().toLocalTime().toString(QStringLiteral("dd/MM HH:mm"));
}

// Counts .jpg files directly inside images, in any letter case: a.jpg and B.JPG give "2 images",
// and a .png adds nothing. Zero gives an empty text, which the picker leaves out.
QString LocalTrainTile::datasetImageCount(const QString& dir)
{
  int n = 0;
  QDirIterator it(dir + QStringLiteral("/images"), QDir::Files);
  while (it.hasNext())
    n += it.next().toLower().endsWith(QLatin1String(".jpg")) ? 1 : 0;
  return n > 0 ? QStringLiteral("%1 images").arg(n) : QString();
}

LocalTrainTile::LocalTrainTile(std::optional<QString> lastDataset, std::optional<QString> folder, QWidget* parent)
    : QFrame(parent), m_lastDataset(std::move(lastDataset)), m_folder(std::move(folder))
{
  setObjectName(QStringLiteral("localTrainTile"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  m_button = new QPushButton(style()->standardIcon(QStyle::SP_ComputerIcon), QString(), this);
  m_button->setObjectName(QStringLiteral("tileButton"));
  m_button->setProperty("role", "tonal");
  m_line = sized(this, {}, 11, theme().onSurfaceVariant, "tileText");
  column->addWidget(m_button);
  column->addWidget(m_line);
  pickDataset = pickTrainingDataset;
  openDialog = [](QWidget* parent, const QString& path) { LocalTrainDialog::open(parent, path); };
  // The folders are searched again at the click, so a dataset added or removed since the last
  // redraw is taken into account.
  connect(m_button, &QPushButton::clicked, this, [this] { start(findDatasets(m_lastDataset, m_folder)); });
  setVisible(false);
  if (!LocalTrain::supported())
    return;
  QPointer<LocalTrainTile> self(this);
  cloud::after(LocalTrain::available(), [self](bool available) {
    const QString gpu = available ? LocalTrain::gpuName() : QString();
    if (!self)
      return;
    // Both fields are set before redraw reads them, and the signal comes last, so its listeners
    // find the tile already updated.
    self->m_available = available;
    self->m_gpuName = gpu;
    self->redraw();
    emit self->availabilityKnown();
  });
}

void LocalTrainTile::refresh(std::optional<QString> lastDataset, std::optional<QString> folder)
{
  m_lastDataset = std::move(lastDataset);
  m_folder = std::move(folder);
  redraw();
}

void LocalTrainTile::redraw()
{
  setVisible(m_available);
  if (!m_available)
    return;
  const QStringList datasets = findDatasets(m_lastDataset, m_folder);
  m_button->setText(l10n::tr(QStringLiteral("lt_btn")));
  m_button->setEnabled(!datasets.isEmpty());
  const QString gpu = l10n::tr(QStringLiteral("lt_gpu")) + QStringLiteral(" : ") + m_gpuName;
  if (datasets.isEmpty())
    m_line->setText(l10n::tr(QStringLiteral("lt_need_dataset")));
  else if (datasets.size() == 1)
    m_line->setText(gpu);
  else
    m_line->setText(gpu + QStringLiteral(" · %1 ").arg(datasets.size()) + l10n::tr(QStringLiteral("lt_datasets")));
}

void LocalTrainTile::start(const QStringList& datasets)
{
  if (datasets.isEmpty())
    return;
  if (datasets.size() == 1)
    return withDataset(datasets.front());
  QPointer<LocalTrainTile> self(this);
  // An empty answer means the picker was closed without a choice, and nothing starts.
  cloud::after(pickDataset(this, datasets), [self](std::optional<QString> chosen) {
    if (self && chosen)
      self->withDataset(*chosen);
  });
}

void LocalTrainTile::withDataset(const QString& dataset)
{
  QPointer<LocalTrainTile> self(this);
  cloud::after(LocalTrain::missingDownloadMb(), [self, dataset](int mb) {
    if (!self)
      return;
    // Zero means there is nothing to fetch, but it also comes back when the catalogue cannot be
    // read; either way the dialog opens without a question.
    if (mb > 0) {
      auto* box = new QMessageBox(self->window());
      box->setObjectName(QStringLiteral("ltDownloadConfirm"));
      box->setAttribute(Qt::WA_DeleteOnClose);
      box->setWindowTitle(l10n::tr(QStringLiteral("lt_btn")));
      box->setText(l10n::tr(QStringLiteral("lt_dl_confirm")).replace(QStringLiteral("{mb}"), QString::number(mb)));
      box->addButton(l10n::tr(QStringLiteral("cancel")), QMessageBox::RejectRole);
      auto* go = box->addButton(l10n::tr(QStringLiteral("lt_dl_go")), QMessageBox::AcceptRole);
      // Comparing the clicked button makes Escape or closing the box count as a refusal.
      QObject::connect(box, &QMessageBox::finished, self, [self, box, go, dataset] {
        if (self && box->clickedButton() == go)
          self->openDialog(self, dataset);
      });
      // open returns at once, so the return below keeps the training dialog from appearing before
      // the user has answered.
      box->open();
      return;
    }
    self->openDialog(self, dataset);
  });
}

// Returns while the dialog is still open; the future is resolved when it finishes, with the
// clicked path, or with nothing if it was dismissed. The choice is shared between the option
// buttons and the finished handler.
QFuture<std::optional<QString>> pickTrainingDataset(QWidget* parent, const QStringList& datasets)
{
  auto p = cloud::promise<std::optional<QString>>();
  auto* dialog = new QDialog(parent ? parent->window() : nullptr);
  dialog->setObjectName(QStringLiteral("ltPicker"));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowTitle(l10n::tr(QStringLiteral("lt_pick_dataset")));
  dialog->setMinimumWidth(380);
  auto* column = new QVBoxLayout(dialog);
  column->addWidget(sized(dialog, l10n::tr(QStringLiteral("lt_pick_dataset")), 14, theme().onSurface));
  auto chosen = std::make_shared<std::optional<QString>>();
  for (int i = 0; i < datasets.size(); ++i) {
    const QString path = datasets[i];
    QStringList detail;
    for (const QString& part : {LocalTrainTile::datasetDate(path), LocalTrainTile::datasetImageCount(path),
                                i == 0 ? l10n::tr(QStringLiteral("lt_dataset_latest")) : QString()})
      if (!part.isEmpty())
        detail << part;
    auto* option = new QPushButton(dialog);
    option->setObjectName(QStringLiteral("ltOption"));
    option->setProperty("path", path);
    option->setFlat(true);
    auto* row = new QHBoxLayout(option);
    row->setContentsMargins(8, 4, 8, 4);
    auto* icon = new QLabel(option);
    icon->setPixmap(dialog->style()->standardIcon(QStyle::SP_DirIcon).pixmap(24, 24));
    row->addWidget(icon);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(0);
    texts->addWidget(sized(option, QFileInfo(path).fileName(), 13, theme().onSurface, "ltOptionName"));
    texts->addWidget(sized(option, detail.join(QStringLiteral(" · ")), 11,
                           i == 0 ? theme().primary : theme().onSurfaceVariant, "ltOptionDetail"));
    row->addLayout(texts, 1);
    // A push button sizes itself from its own text and icon, not from a layout inside it, so
    // without this height the two text lines would be squeezed.
    option->setMinimumHeight(52);
    QObject::connect(option, &QPushButton::clicked, dialog, [dialog, chosen, path] {
      *chosen = path;
      // accept emits finished, whose handler reads the choice, so the path has to be stored before
      // this call.
      dialog->accept();
    });
    column->addWidget(option);
  }
  QObject::connect(dialog, &QDialog::finished, dialog, [p, chosen] { cloud::resolve(p, *chosen); });
  dialog->open();
  return p->future();
}

LocalTrainDialog::LocalTrainDialog(const QString& path, QWidget* parent, std::shared_ptr<TrainClock> clock)
    : QDialog(parent ? parent->window() : nullptr)
{
  setObjectName(QStringLiteral("ltDialog"));
  setWindowTitle(l10n::tr(QStringLiteral("lt_title")));
  setModal(true);
  auto* column = new QVBoxLayout(this);
  column->addWidget(sized(this, l10n::tr(QStringLiteral("lt_title")), 15, theme().onSurface));
  auto* content = new QWidget(this);
  content->setFixedWidth(420);
  // Holds nothing but stage rows, so redraw can empty it without touching the title, the ending or
  // the button.
  m_rows = new QVBoxLayout(content);
  column->addWidget(content);
  m_ending = sized(this, {}, 12, theme().onSurface, "ltEnding");
  m_ending->setTextInteractionFlags(Qt::TextSelectableByMouse);
  column->addWidget(m_ending);
  m_button = new QPushButton(this);
  m_button->setObjectName(QStringLiteral("ltButton"));
  column->addWidget(m_button, 0, Qt::AlignRight);
  QPointer<LocalTrainDialog> self(this);
  m_run = LocalTrainRun::create(path, [self] {
    if (self)
      self->redraw();
  }, std::move(clock));
  connect(m_button, &QPushButton::clicked, this, [this] {
    // One button serves both purposes: while neither an error nor a result is set, it cancels the
    // run before closing. redraw picks its label by the same test, so the two have to change
    // together.
    if (!m_run->error && !m_run->outputPly)
      m_run->cancel();
    close();
  });
  redraw();
}

LocalTrainDialog::~LocalTrainDialog() = default;

// The dialog is shown before the run starts, and QDialog::open is named in full because this
// static open hides it. The dialog deletes itself on close, so the returned pointer must not be
// used after that.
LocalTrainDialog* LocalTrainDialog::open(QWidget* parent, const QString& path)
{
  auto* dialog = new LocalTrainDialog(path, parent);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->QDialog::open();
  dialog->m_run->run();
  return dialog;
}

void LocalTrainDialog::redraw()
{
  // takeAt hands over the layout item but not its widget, so both are disposed of here. The widget
  // goes through deleteLater and lives on until the event loop gets to it.
  while (QLayoutItem* item = m_rows->takeAt(0)) {
    if (QWidget* w = item->widget())
      w->deleteLater();
    delete item;
  }
  for (const LocalTrainStage& stage : m_run->stages) {
    auto* block = new QWidget;
    block->setObjectName(QStringLiteral("ltStage"));
    block->setProperty("done", stage.done);
    auto* column = new QVBoxLayout(block);
    column->setContentsMargins(0, 2, 0, 2);
    auto* row = new QHBoxLayout;
    auto* icon = sized(block, stage.done ? QStringLiteral("✔") : QStringLiteral("○"), 13,
                       stage.done ? QColor(0x00, 0x96, 0x88) : theme().onSurfaceVariant);
    row->addWidget(icon);
    row->addWidget(sized(block, stage.label, 13, theme().onSurface, "ltStageLabel"), 1);
    column->addLayout(row);
    // Progress 0 shows no bar. A negative value gives the range 0 to 0, which Qt draws as a busy
    // bar, and a positive one is a share of 1: 0.25 sets 250 of 1000.
    if (!stage.done && stage.progress != 0) {
      auto* bar = new QProgressBar(block);
      bar->setObjectName(QStringLiteral("ltBar"));
      bar->setTextVisible(false);
      bar->setMaximumHeight(4);
      bar->setRange(0, stage.progress < 0 ? 0 : 1000);
      if (stage.progress > 0)
        bar->setValue(int(stage.progress * 1000));
      column->addWidget(bar);
    }
    m_rows->addWidget(block);
  }
  if (m_run->error) {
    m_ending->setStyleSheet(QStringLiteral("color:%1;").arg(theme().error.name()));
    m_ending->setText(l10n::tr(QStringLiteral("lt_failed")) + QStringLiteral(" : ") + *m_run->error);
  } else if (m_run->outputPly) {
    m_ending->setStyleSheet(QStringLiteral("color:%1;").arg(theme().onSurface.name()));
    m_ending->setText(l10n::tr(QStringLiteral("lt_done")) + QLatin1Char('\n') + *m_run->outputPly);
  }
  m_ending->setVisible(m_run->error || m_run->outputPly);
  const bool running = !m_run->error && !m_run->outputPly;
  m_button->setText(l10n::tr(running ? QStringLiteral("cancel") : QStringLiteral("close")));
}

}  // namespace quarlis::app
