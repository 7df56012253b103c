/*
 * Makes an MP4 film of the cloud open in the viewer. makeCinemaVideo finds ffmpeg, makes a
 * temporary folder, has the engine write raw frames there on a worker thread, then encodes them
 * under a reserved name and renames the result. Once rendering has started, success and failure
 * both end in one closure that closes the progress dialog, removes the folder, frees the screen
 * and reports. The screen and the dialog may vanish while the work runs, so the callbacks hold
 * them through guarded pointers.
 */
#include "app/viewer/cinema_video.h"

#include "app/common/cloud_request.h"
#include "app/common/replace_file.h"
#include "app/common/temp_folder.h"
#include "app/common/tool_child.h"
#include "app/core/loc.h"
#include "app/core/ui_common.h"
#include "app/ffi/talvex.h"
#include "app/viewer/viewer_screen.h"
#include "app/widgets/messages.h"
#include "platform/reveal.h"

#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QProcessEnvironment>
#include <QProgressBar>
#include <QPromise>
#include <QPushButton>
#include <QRegularExpression>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <memory>

namespace quarlis::app {

// An engine that cannot answer counts as no progress, so the timer that asks for it never meets an
// exception.
std::function<double()> CinemaVideo::progress = [] {
  try {
    return Talvex::instance().progress();
  } catch (const std::exception&) {
    return 0.0;
  }
};
std::function<void(const QString&)> CinemaVideo::reveal = &platform::revealInFileManager;
std::function<QString()> CinemaVideo::tempRoot = [] { return QDir::tempPath(); };

QString CinemaVideo::outputPath(const QString& cloudPath, int style)
{
  // Only these endings are cut, in upper or lower case: "nef.v2.LAS" keeps "nef.v2".
  static const QRegularExpression extension(QStringLiteral("\\.(ply|xyz|las|e57)$"),
                                            QRegularExpression::CaseInsensitiveOption);
  QString base = cloudPath;
  base.remove(extension);
  const QString word = style == 1 ? QStringLiteral("bleu") : QStringLiteral("gris");
  QString out = base + QStringLiteral("_video_") + word + QStringLiteral(".mp4");
  // The film without a number counts as the first: when "nef_video_bleu.mp4" exists the next is
  // "nef_video_bleu2.mp4", then "nef_video_bleu3.mp4".
  for (int n = 2; QFileInfo::exists(out); ++n)
    out = base + QStringLiteral("_video_") + word + QString::number(n) + QStringLiteral(".mp4");
  return out;
}

QStringList CinemaVideo::ffmpegArguments(const QString& frames, const QString& out)
{
  // Raw frames carry no header, so pixel format, size and rate must stand before the input and
  // match what the engine writes: 1280 x 720 x 3, or 2,764,800 bytes a frame. The closing "-f mp4"
  // names the format outright, so it does not hang on the ending of the output name, and "-y" lets
  // ffmpeg write over a file that already has that name.
  return {QStringLiteral("-y"),       QStringLiteral("-f"),      QStringLiteral("rawvideo"),
          QStringLiteral("-pix_fmt"), QStringLiteral("rgb24"),   QStringLiteral("-s"),
          QStringLiteral("1280x720"), QStringLiteral("-r"),      QStringLiteral("24"),
          QStringLiteral("-i"),       frames,                    QStringLiteral("-c:v"),
          QStringLiteral("libx264"),  QStringLiteral("-pix_fmt"), QStringLiteral("yuv420p"),
          QStringLiteral("-crf"),     QStringLiteral("20"),      QStringLiteral("-movflags"),
          QStringLiteral("+faststart"), QStringLiteral("-f"),       QStringLiteral("mp4"), out};
}

// Read from the end because ffmpeg usually prints the reason for a failure last; output with no
// text at all gives "?".
QString CinemaVideo::lastNonBlankLine(const QStringList& lines)
{
  for (auto it = lines.crbegin(); it != lines.crend(); ++it)
    if (!it->trimmed().isEmpty())
      return it->trimmed();
  return QStringLiteral("?");
}

QFuture<CinemaVideo::Render> CinemaVideo::render(int64_t handle, const QString& frames, int style)
{
  auto promise = cloud::promise<Render>();
  // A thread of its own, so that its engine binding is made afresh.
  QThread* worker = QThread::create([promise, handle, frames, style] {
    Render r;
    // An exception leaving the thread's function would end the program. It becomes text in the
    // result instead, so the future always finishes with a Render and callers look at error and
    // code.
    try {
      r.code = Talvex::instance().cinemaRender(handle, frames, style);
    } catch (const std::exception& e) {
      r.error = QString::fromUtf8(e.what());
    }
    cloud::resolve(promise, std::move(r));
  });
  // Nobody else keeps the thread object, so it has itself deleted once it has finished.
  QObject::connect(worker, &QThread::finished, worker, &QObject::deleteLater);
  worker->start();
  return promise->future();
}

// ---------------------------------------------------------------- dialogs

CinemaProgressDialog::CinemaProgressDialog(QWidget* parent) : PinnedDialog(parent)
{
  setObjectName(QStringLiteral("cinemaProgressDialog"));
  setWindowTitle(l10n::tr("viewer_video_btn"));
  setFixedWidth(420);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 24, 24, 24);
  column->setSpacing(12);
  auto* title = new QLabel(l10n::tr("viewer_video_btn"), this);
  title->setProperty("role", "title");
  column->addWidget(title);
  m_bar = new QProgressBar(this);
  m_bar->setTextVisible(false);
  m_bar->setRange(0, 1000);
  m_label = new QLabel(this);
  column->addWidget(m_bar);
  column->addWidget(m_label);
  m_timer = new QTimer(this);
  m_timer->setInterval(400);
  connect(m_timer, &QTimer::timeout, this, &CinemaProgressDialog::poll);
  m_timer->start();
  // Fills the bar and the label at once instead of leaving them blank for the first 400 ms.
  poll();
}

void CinemaProgressDialog::setRendered()
{
  m_rendered = true;
  poll();
}

void CinemaProgressDialog::poll()
{
  if (m_rendered) {
    // A range of 0 to 0 turns the bar into a busy indicator, as no fraction is known while
    // encoding.
    m_bar->setRange(0, 0);
    m_label->setText(l10n::tr("viewer_video_encoding"));
    return;
  }
  m_bar->setRange(0, 1000);
  // Rendering takes only the first 80 % of the bar, so half-way stands at 400 of 1000 and the end
  // at 800. The clamp keeps a stray value from the engine within the range.
  m_bar->setValue(int(std::lround(std::clamp(CinemaVideo::progress(), 0.0, 1.0) * 0.8 * 1000)));
  m_label->setText(l10n::tr("viewer_video_rendering"));
}

CinemaDoneDialog::CinemaDoneDialog(QWidget* parent, const QString& path) : QDialog(parent ? parent->window() : nullptr)
{
  setObjectName(QStringLiteral("cinemaDoneDialog"));
  setWindowTitle(l10n::tr("viewer_video_done"));
  setModal(true);
  // The dialog is opened with show() and nobody keeps a pointer to it, so closing it must free it.
  setAttribute(Qt::WA_DeleteOnClose);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 24, 24, 16);
  column->setSpacing(10);
  auto* title = new QLabel(l10n::tr("viewer_video_done"), this);
  title->setProperty("role", "title");
  column->addWidget(title);
  m_path = new QLabel(this);
  // Set before the text, so that a path containing markup characters is shown as it is.
  m_path->setTextFormat(Qt::PlainText);
  m_path->setText(path);
  m_path->setWordWrap(true);
  m_path->setTextInteractionFlags(Qt::TextSelectableByMouse);
  QFont small = m_path->font();
  small.setPixelSize(12);
  m_path->setFont(small);
  column->addWidget(m_path);
  auto* actions = new QHBoxLayout;
  actions->addStretch(1);
  m_close = new QPushButton(l10n::tr("close"), this);
  m_close->setProperty("role", "text");
  m_show = new QPushButton(l10n::tr("viewer_video_show"), this);
  m_show->setProperty("role", "filled");
  for (QPushButton* b : {m_close, m_show}) {
    // Keeps Enter from pressing one of the buttons by default.
    b->setAutoDefault(false);
    actions->addWidget(b);
  }
  column->addLayout(actions);
  setMinimumWidth(420);
  connect(m_close, &QPushButton::clicked, this, &QDialog::accept);
  // The path is captured by value, and the dialog stays open after the file has been shown.
  connect(m_show, &QPushButton::clicked, this, [path] { CinemaVideo::reveal(path); });
}

// ---------------------------------------------------------------- the flow

void makeCinemaVideo(ViewerScreen* screen, int style)
{
  // The busy flag is raised below and lowered in end, so a second film cannot start on the same
  // screen meanwhile.
  if (!screen || screen->busy())
    return;
  // A locator that is not set counts as ffmpeg not found.
  const std::optional<QString> ffmpeg = ViewerScreen::locateFfmpeg ? ViewerScreen::locateFfmpeg() : std::nullopt;
  if (!ffmpeg) {
    SnackBar::show(screen, l10n::tr("viewer_video_noffmpeg"));
    return;
  }
  // Private to this user (0700), marked as this run's and gone in every case below.
  auto dir = std::make_shared<TempFolder>(QStringLiteral("quarlis_cinema-"), CinemaVideo::tempRoot());
  if (!dir->ok()) {
    SnackBar::show(screen, l10n::tr("viewer_video_fail") + QStringLiteral(" — mkdtemp ") + CinemaVideo::tempRoot());
    return;
  }
  const QString frames = dir->path() + QStringLiteral("/frames.raw");
  // Copied now, since the screen may be gone when the rendering ends.
  const QString cloudPath = screen->cloudPath();
  screen->setBusy(true);
  QPointer<CinemaProgressDialog> dialog(new CinemaProgressDialog(screen));
  dialog->show();
  QPointer<ViewerScreen> guarded(screen);
  // Each path from here on must call this exactly once. The dialog and the folder are cleared
  // before the screen is checked, so nothing is left behind when the viewer was closed during the
  // work.
  auto end = [guarded, dialog, dir](const std::optional<QString>& out, const QString& failure) {
    if (dialog)
      dialog->finish();
    dir->remove();
    if (!guarded)
      return;
    guarded->setBusy(false);
    if (out)
      (new CinemaDoneDialog(guarded, *out))->show();
    else
      SnackBar::show(guarded, l10n::tr("viewer_video_fail") + QStringLiteral(" — ") + failure, 8000);
  };
  cloud::after(CinemaVideo::render(screen->handle(), frames, style),
               [=, ffmpeg = *ffmpeg](const CinemaVideo::Render& r) {
                 // The text of an exception comes before the code; a code of 3 without text gives
                 // "moteur rc=3".
                 if (!r.error.isEmpty() || r.code != 0) {
                   end(std::nullopt, r.error.isEmpty() ? QStringLiteral("moteur rc=%1").arg(r.code) : r.error);
                   return;
                 }
                 if (dialog)
                   dialog->setRendered();
                 // Chosen only after the rendering, so that a film written in the meantime is seen
                 // and gets a different number.
                 const QString out = CinemaVideo::outputPath(cloudPath, style);
                 // Encoded beside its name and renamed once whole: a folder
                 // that takes no file is told as such, and no half video
                 // ever holds the name.
                 const QString part = reserveNameBeside(out);
                 if (part.isEmpty()) {
                   end(std::nullopt, notWrittenText(QDir::toNativeSeparators(out)));
                   return;
                 }
                 runToolLines(ffmpeg, CinemaVideo::ffmpegArguments(frames, part), QFileInfo(out).absolutePath(),
                              QProcessEnvironment::systemEnvironment(), {},
                              [=](int status, const QStringList& lines) {
                                // The rename is tried only after ffmpeg has succeeded. Status 0
                                // further down therefore means that the rename failed, and the
                                // message speaks of the file instead of ffmpeg.
                                if (status == 0 && replaceFile(part, out)) {
                                  end(out, {});
                                  return;
                                }
                                // Frees the reserved name, which may hold part of a film.
                                QFile::remove(part);
                                end(std::nullopt, status == 0 ? notWrittenText(QDir::toNativeSeparators(out))
                                                              : QStringLiteral("ffmpeg: ") + CinemaVideo::lastNonBlankLine(lines));
                              });
               });
}

}  // namespace quarlis::app
