/*
 * Shows sample pictures from two sources in two columns and reports whose button was pressed. The
 * constructor puts both columns in their loading state and starts two background jobs: one has the
 * engine dump frames of an image bag, the other runs ffmpeg on the first video found. Each job's
 * watcher brings its file list back to the GUI thread, where fill() picks the page to show. Both
 * jobs write below one temporary folder; m_closed, set in done() and shared with them, tells a job
 * that outlives the dialog to delete that folder again.
 */
#include "app/home/compare_sources.h"

#include "app/core/loc.h"
#include "app/ffi/talvex.h"
#include "app/tours/dido_import.h"
#include "app/widgets/theme.h"

#include <QDir>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QProcess>
#include <QProgressBar>
#include <QPromise>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QtConcurrent>

namespace quarlis::app {

namespace {

// Positions in the video, in seconds. A position that yields no picture is left out, so fewer than
// three tiles can appear.
constexpr int kGrabSeconds[] = {15, 60, 150};
constexpr int kPreviewWidth = 640;

// One sample frame, 160 high, cropped to fill the width, with rounded corners.
class FrameTile : public QWidget {
 public:
  FrameTile(const QString& path, QWidget* parent) : QWidget(parent)
  {
    setObjectName(QStringLiteral("frameTile"));
    setProperty("path", path);
    setFixedHeight(160);
    QImageReader reader(path);
    // The size comes from the header, before decoding: 4000x3000 is then read as 640x480. An
    // unreadable file gives an invalid size, skips the scaling and leaves a null image, which
    // paintEvent() handles.
    const QSize size = reader.size();
    if (size.width() > kPreviewWidth)  // decoded small: previews bound memory
      reader.setScaledSize(QSize(kPreviewWidth, size.height() * kPreviewWidth / size.width()));
    m_image = reader.read();
  }

 protected:
  void paintEvent(QPaintEvent*) override
  {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath clip;
    clip.addRoundedRect(rect(), 8, 8);
    // Set before the first drawing, so the plain placeholder gets the rounded corners too.
    p.setClipPath(clip);
    if (m_image.isNull()) {
      p.fillRect(rect(), theme().surfaceContainerHigh);
      return;
    }
    // Scales until both sides cover the tile, then centres the excess: a 640x480 image in a
    // 340x160 tile becomes 340x255 and starts at y = -47.5, the overhang being clipped.
    const QSizeF target = QSizeF(m_image.size()).scaled(size(), Qt::KeepAspectRatioByExpanding);
    const QRectF r((width() - target.width()) / 2, (height() - target.height()) / 2, target.width(), target.height());
    p.drawImage(r, m_image);
  }

 private:
  QImage m_image;
};

// The first image bag of the folder, in the file system's order.
std::optional<QString> imageBag(const QString& folder)
{
  // QDir takes an empty path for the current directory, so without this check the program's
  // working folder would be searched.
  if (folder.isEmpty())
    return std::nullopt;
  for (const QFileInfo& e : QDir(folder).entryInfoList(QDir::Files | QDir::Hidden, QDir::Unsorted)) {
    const QString lower = e.fileName().toLower();
    if (lower.startsWith(QLatin1String("image")) && lower.endsWith(QLatin1String(".bag")))
      return e.filePath();
  }
  return std::nullopt;
}

}  // namespace

int compareSourcesDumpTask(const QStringList& args)
{
  // Any exception becomes 0, so the caller's clean-up after this call still runs.
  try {
    return Talvex::instance().dumpImageFrames(args.value(0), args.value(1));
  } catch (...) {
    return 0;
  }
}

CompareSourcesDialog::CompareSourcesDialog(QWidget* parent, const QString& folder)
    : QDialog(parent ? parent->window() : nullptr), m_folder(folder), m_close(new QPushButton(this))
{
  setObjectName(QStringLiteral("compareSources"));
  setWindowTitle(l10n::tr("cmp_title"));
  setModal(true);
  setAttribute(Qt::WA_DeleteOnClose);
  // Qt adds a random suffix to this template, so two dialogs don't share a folder.
  m_tmp = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/doduz_cmp_src"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(24, 20, 24, 16);
  auto* title = new QLabel(l10n::tr("cmp_title"), this);
  title->setProperty("role", "title");
  outer->addWidget(title);
  auto* content = new QWidget(this);
  content->setFixedSize(720, 460);
  auto* row = new QHBoxLayout(content);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(12);
  m_doduz = column(l10n::tr("gs_src_doduz"), QStringLiteral("doduz"));
  m_insta = column(l10n::tr("gs_src_insta"), QStringLiteral("insta360"));
  // Column keeps no pointer to its outer box; the stack's parent is that box.
  for (Column* c : {&m_doduz, &m_insta})
    row->addWidget(c->body->parentWidget(), 1);
  outer->addWidget(content);
  auto* actions = new QHBoxLayout;
  actions->addStretch(1);
  m_close->setObjectName(QStringLiteral("cmpClose"));
  m_close->setText(l10n::tr("close"));
  m_close->setProperty("role", "text");
  actions->addWidget(m_close);
  outer->addLayout(actions);
  connect(m_close, &QPushButton::clicked, this, &QDialog::reject);
  // The loading state must be set before the loads start: a load that finds nothing to do calls
  // fill() at once with its final state, which a later call here would overwrite.
  fill(m_doduz, {}, true);
  fill(m_insta, {}, true);
  // Both start now and run side by side.
  loadDoduz();
  loadInsta();
}

// Defined here because the header only forward-declares QTemporaryDir, whose full type unique_ptr
// needs to delete it.
CompareSourcesDialog::~CompareSourcesDialog() = default;

QString CompareSourcesDialog::tmpPath() const { return m_tmp ? m_tmp->path() : QString(); }

QPushButton* CompareSourcesDialog::useButton(const QString& source) const
{
  return source == QLatin1String("doduz") ? m_doduz.use : m_insta.use;
}

// The flag is set before the folder is removed. A job that still reads false has therefore
// finished writing before the removal; one that reads true removes the folder itself.
void CompareSourcesDialog::done(int result)
{
  *m_closed = true;
  m_tmp.reset();  // the sample frames go with the dialog, whichever way it closed
  QDialog::done(result);
}

// Builds one column. The order in which the pages enter the stack is a contract with fill(): 0
// loading, 1 frames, 2 nothing found.
CompareSourcesDialog::Column CompareSourcesDialog::column(const QString& title, const QString& source)
{
  Column c;
  auto* box = new QWidget(this);
  box->setObjectName(source + QStringLiteral("Column"));
  auto* col = new QVBoxLayout(box);
  col->setContentsMargins(0, 0, 0, 0);
  auto* heading = new QLabel(title, box);
  heading->setAlignment(Qt::AlignCenter);
  QFont bold = heading->font();
  bold.setBold(true);
  heading->setFont(bold);
  col->addWidget(heading);
  c.body = new QStackedWidget(box);
  auto* loading = new QWidget;
  auto* loadingColumn = new QVBoxLayout(loading);
  auto* spinner = new QProgressBar(loading);
  spinner->setObjectName(QStringLiteral("loading"));
  // An empty range makes the bar a busy indicator without a percentage.
  spinner->setRange(0, 0);
  spinner->setTextVisible(false);
  spinner->setFixedSize(80, 6);
  loadingColumn->addStretch(1);
  loadingColumn->addWidget(spinner, 0, Qt::AlignCenter);
  loadingColumn->addStretch(1);
  c.body->addWidget(loading);
  auto* scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* list = new QWidget;
  c.frames = new QVBoxLayout(list);
  c.frames->setContentsMargins(0, 0, 0, 0);
  c.frames->setSpacing(8);
  // This stretch must remain the last item; fill() inserts tiles before it, which keeps them at
  // the top.
  c.frames->addStretch(1);
  scroll->setWidget(list);
  c.body->addWidget(scroll);
  auto* none = new QLabel(l10n::tr("cmp_none"));
  none->setObjectName(QStringLiteral("cmpNone"));
  none->setAlignment(Qt::AlignCenter);
  none->setProperty("role", "muted");
  c.body->addWidget(none);
  col->addWidget(c.body, 1);
  c.use = new QPushButton(l10n::tr("cmp_use_this"), box);
  c.use->setObjectName(source + QStringLiteral("Use"));
  c.use->setStyleSheet(QStringLiteral("QPushButton{background:%1;color:%2;border:none;}QPushButton:disabled{color:%3;}")
                           .arg(theme().secondaryContainer.name(), theme().onSecondaryContainer.name(),
                                theme().onSurfaceVariant.name()));
  col->addWidget(c.use);
  connect(c.use, &QPushButton::clicked, this, [this, source] {
    // Must precede accept(), which emits finished(), where showCompareSources() reads the answer.
    m_answer = source;  // also while the column still loads
    accept();
  });
  return c;
}

// Adds tiles without removing earlier ones, so a column may get its frames only once. The button
// is disabled only when loading has ended with no frames.
void CompareSourcesDialog::fill(Column& c, const QStringList& frames, bool loading)
{
  c.body->setCurrentIndex(loading ? 0 : frames.isEmpty() ? 2 : 1);
  for (const QString& f : frames)
    c.frames->insertWidget(c.frames->count() - 1, new FrameTile(f, c.frames->parentWidget()));
  c.use->setEnabled(loading || !frames.isEmpty());
}

void CompareSourcesDialog::loadDoduz()
{
  const auto bag = imageBag(m_folder);
  if (!bag || !m_tmp || !m_tmp->isValid()) {
    m_doduzLoading = false;
    fill(m_doduz, {}, false);
    return;
  }
  const QString out = m_tmp->path() + QStringLiteral("/doduz");
  // The watcher goes with the dialog: a late count is dropped with it.
  auto* watcher = new QFutureWatcher<int>(this);
  // Connected before setFuture(), so that a job that ends quickly can't finish unnoticed.
  connect(watcher, &QFutureWatcher<int>::finished, this, [this, watcher, out] {
    watcher->deleteLater();
    if (!isVisible())
      return;  // closed meanwhile: the frames are dropped
    // result() needs a stored value; a future without one counts as zero frames.
    const int count = watcher->future().isValid() && watcher->future().resultCount() > 0 ? watcher->result() : 0;
    QStringList frames;
    // The count only decides whether to look; the files and their order come from the folder,
    // sorted by name.
    if (count >= 1)
      for (const QFileInfo& f : QDir(out).entryInfoList(QDir::Files, QDir::Name))
        frames << f.filePath();
    m_doduzFrames = frames;
    m_doduzLoading = false;
    fill(m_doduz, frames, false);
  });
  // The engine makes missing parent folders: a dump that ends after the
  // dialog closed would bring the removed folder back, so it removes it again.
  const QString root = m_tmp->path();
  // The job can outlive the dialog, so it holds its own share of the flag and copies of the paths,
  // not `this`.
  std::shared_ptr<std::atomic<bool>> closed = m_closed;
  watcher->setFuture(QtConcurrent::run([args = QStringList{*bag, out}, root, closed] {
    const int count = compareSourcesDumpTask(args);
    if (*closed)
      QDir(root).removeRecursively();
    return count;
  }));
}

void CompareSourcesDialog::loadInsta()
{
  const auto videos = DidoImport::findVideos(m_folder);
  const auto ffmpeg = DidoImport::locate(QStringLiteral("ffmpeg"));
  if (videos.empty() || !ffmpeg || !m_tmp || !m_tmp->isValid()) {
    m_instaLoading = false;
    fill(m_insta, {}, false);
    return;
  }
  // Only the first video is sampled; the check above ensures there is one.
  const QString video = videos.front().path;
  const QString tmp = m_tmp->path();
  const QString program = *ffmpeg;
  auto* watcher = new QFutureWatcher<QStringList>(this);
  connect(watcher, &QFutureWatcher<QStringList>::finished, this, [this, watcher] {
    watcher->deleteLater();
    if (!isVisible())
      return;
    const QStringList frames = watcher->future().resultCount() > 0 ? watcher->result() : QStringList();
    m_instaFrames = frames;
    m_instaLoading = false;
    fill(m_insta, frames, false);
  });
  // One grab after the other; each seeks before opening the input and decodes one frame.
  // A grab writing while the closed dialog removes the folder can leave it
  // behind: once closed, no new grab, and the task removes it again.
  std::shared_ptr<std::atomic<bool>> closed = m_closed;
  watcher->setFuture(QtConcurrent::run([program, video, tmp, closed] {
    QStringList frames;
    for (int t : kGrabSeconds) {
      if (*closed)
        break;
      const QString out = tmp + QStringLiteral("/insta_%1.jpg").arg(t);
      QProcess p;
      // ffmpeg reads commands from its input: it gets none, and its messages are not ours to show.
      p.setStandardInputFile(QProcess::nullDevice());
      p.setStandardOutputFile(QProcess::nullDevice());
      p.setStandardErrorFile(QProcess::nullDevice());
      // The arguments go as a list without a shell, so spaces in paths need no quoting. -y keeps
      // ffmpeg from asking before it overwrites.
      p.start(program, {"-y", "-loglevel", "error", "-ss", QString::number(t), "-i", video, "-map", "0:v:0",
                        "-frames:v", "1", "-q:v", "3", out});
      // Waits without a time limit, which blocks only the worker thread. A failed grab is skipped
      // and the next position is still tried.
      if (!p.waitForStarted() || !p.waitForFinished(-1))
        continue;
      // The exit code alone isn't enough: ffmpeg can succeed without writing a picture, for
      // instance when the seek goes past the end.
      if (p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0 && QFileInfo::exists(out))
        frames << out;
    }
    if (*closed)
      QDir(tmp).removeRecursively();
    return frames;
  }));
}

QFuture<std::optional<QString>> showCompareSources(QWidget* context, const QString& folder)
{
  // QPromise can't be copied, so the slot holds it through a shared pointer.
  auto promise = std::make_shared<QPromise<std::optional<QString>>>();
  promise->start();
  auto* dialog = new CompareSourcesDialog(context, folder);
  // The result code is ignored: closing without a choice leaves answer() empty. The slot runs
  // while the dialog still exists, so reading from it is valid.
  QObject::connect(dialog, &QDialog::finished, dialog, [dialog, promise](int) {
    promise->addResult(dialog->answer());
    promise->finish();
  });
  dialog->open();
  return promise->future();
}

}  // namespace quarlis::app
