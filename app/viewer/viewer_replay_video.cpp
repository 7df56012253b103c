// The replay recorded as a video: frame by frame on the event loop, each
// frame rendered offscreen, composed with the scanner photos and piped to
// ffmpeg.
#include "app/common/replace_file.h"
#include "app/core/loc.h"
#include "app/core/project_layout.h"
#include "app/core/ui_common.h"
#include "app/tours/dido_import.h"
#include "app/viewer/replay_video.h"
#include "app/viewer/viewer_screen.h"
#include "app/widgets/messages.h"
#include "platform/reveal.h"

#include <QCoreApplication>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>
#include <cstdio>
#include <limits>
#include <map>

namespace quarlis::app {

namespace {

// Runs the event loop until `done` holds or `ms` pass; false on time-out.
bool waitUntil(const std::function<bool()>& done, int ms)
{
  // The condition is tested before the clock, so one that already holds gives true even with `ms`
  // at 0. Events run inside this loop, so any slot may fire, and a caller must check again
  // whatever it relied on before the wait.
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() >= ms)
      return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // The event pass returns at once when nothing is pending; the short sleep keeps the loop from
    // using a whole core.
    QThread::msleep(5);
  }
  return true;
}

// The variable's value as a positive count. Unset, not a number, zero or negative all give
// nullopt: " 300 " is 300, "0" is nullopt.
std::optional<int64_t> envFrames(const char* name)
{
  bool ok = false;
  const qlonglong n = qEnvironmentVariable(name).trimmed().toLongLong(&ok);
  return ok && n > 0 ? std::optional<int64_t>(n) : std::nullopt;
}

void trace(const QString& line)
{
  std::fprintf(stderr, "[replayvideo] %s\n", line.toUtf8().constData());
  std::fflush(stderr);
}

}  // namespace

// Opens the dialog and stays here, running events, until it is destroyed. Returns the speed picked
// with the start button, or nullopt when the dialog went any other way. After the wait only the
// shared answer is read, never a member, as the screen may be gone by then.
std::optional<double> ViewerScreen::askVideoSpeed(double current)
{
  const double duration = m_replay ? m_replay->duree() : 0;
  auto* dialog = new QDialog(window());
  dialog->setObjectName(QStringLiteral("replayVideoSpeed"));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setModal(true);
  dialog->setWindowTitle(l10n::tr(QStringLiteral("replay_choice_video")));
  auto* column = new QVBoxLayout(dialog);
  auto* title = new QLabel(l10n::tr(QStringLiteral("replay_choice_video")), dialog);
  title->setProperty("role", "title");
  column->addWidget(title);
  column->addWidget(new QLabel(l10n::tr(QStringLiteral("replay_video_speed")), dialog));
  auto* chips = new QHBoxLayout;
  auto* length = new QLabel(dialog);
  length->setObjectName(QStringLiteral("replayVideoLength"));
  length->setProperty("role", "muted");
  // Held by shared pointer because the button handlers keep copies of it: a chip's click changes
  // the value that the start button later reads.
  auto choice = std::make_shared<double>(current);
  std::vector<std::pair<double, QPushButton*>> buttons;
  for (const double v : {1.0, 2.0, 4.0, 8.0}) {
    auto* chip = new QPushButton(QStringLiteral("×%1").arg(int(v)), dialog);
    chip->setObjectName(QStringLiteral("replayVideoSpeed%1").arg(int(v)));
    chip->setCheckable(true);
    chip->setProperty("role", "chip");
    chips->addWidget(chip);
    buttons.emplace_back(v, chip);
  }
  chips->addStretch(1);
  column->addLayout(chips);
  column->addWidget(length);
  // A current speed that is none of the four leaves every chip unselected.
  auto refresh = [choice, length, duration, buttons] {
    // Comparing doubles for equality is sound here, since a click copies the very value the chip
    // was built with. A current speed of 1.5 checks no chip, and start then answers 1.5.
    for (const auto& [v, b] : buttons)
      b->setChecked(v == *choice);
    // The video's length, not the replay's: 600 s of replay at ×4 gives 150 s.
    length->setText(replayMmss(duration / *choice) + QStringLiteral("  ·  1920×1080  ·  30 i/s"));
  };
  refresh();
  for (auto& [v, b] : buttons)
    QObject::connect(b, &QPushButton::clicked, dialog, [choice, v = v, refresh] {
      *choice = v;
      // A checkable button flips itself on each click, so a click on the selected chip would clear
      // it; the refresh checks it again.
      refresh();
    });
  auto* actions = new QHBoxLayout;
  actions->addStretch(1);
  auto* cancel = new QPushButton(l10n::tr(QStringLiteral("cancel")), dialog);
  cancel->setObjectName(QStringLiteral("replayVideoSpeedCancel"));
  cancel->setProperty("role", "text");
  auto* start = new QPushButton(l10n::tr(QStringLiteral("replay_video_start")), dialog);
  start->setObjectName(QStringLiteral("replayVideoStart"));
  start->setProperty("role", "filled");
  actions->addWidget(cancel);
  actions->addWidget(start);
  column->addLayout(actions);
  dialog->setMinimumWidth(420);
  // Stays empty unless start is clicked, which is how cancelling is told from choosing.
  auto answer = std::make_shared<std::optional<double>>();
  auto closed = std::make_shared<bool>(false);
  QObject::connect(start, &QPushButton::clicked, dialog, [dialog, answer, choice] {
    *answer = *choice;
    dialog->close();
  });
  QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::close);
  // Bound to destruction rather than to a button, so the wait also ends when the parent window
  // takes the dialog down with it.
  QObject::connect(dialog, &QObject::destroyed, dialog, [closed] { *closed = true; });
  dialog->open();
  // The largest int in milliseconds is about 24 days, in effect no time-out.
  waitUntil([closed] { return *closed; }, std::numeric_limits<int>::max());
  return *answer;
}

// Receives 0 on success and 1 on failure. An empty function is allowed: the unattended run then
// only prints its outcome.
std::function<void(int status)> ViewerScreen::endProgram = [](int status) { QCoreApplication::exit(status); };
// Empty by default, and frames come from the view. When set, its image stands in for the offscreen
// rendering, and nullopt counts as a failed rendering.
std::function<std::optional<QImage>()> ViewerScreen::videoFrameSource;
// Called without a test for emptiness, so a replacement must be callable; nullopt means ffmpeg was
// not found.
std::function<std::optional<QString>()> ViewerScreen::locateFfmpeg = [] {
  return DidoImport::locate(QStringLiteral("ffmpeg"));
};

// `speed` counts for an unattended run only: in exportReplayVideo the dialog's answer replaces it
// otherwise.
void ViewerScreen::startReplayVideo(bool automatic, double speed)
{
  // Tests put their own recorder in place.
  if (m_hooks.replayExportVideo)
    m_hooks.replayExportVideo(automatic, speed);
  else
    exportReplayVideo(automatic, speed);
}

void ViewerScreen::replayVideoRecorded(const QString& path, const std::optional<QString>& error, bool cancelled)
{
  // An error is shown even if the user also cancelled; a plain cancel shows nothing.
  if (error) {
    SnackBar::show(this, l10n::tr(QStringLiteral("replay_video_err")) + QStringLiteral(" — ") + *error);
  } else if (!cancelled) {
    SnackBar* bar =
        SnackBar::show(this, l10n::tr(QStringLiteral("replay_video_done")) + ' ' + QFileInfo(path).fileName(), 10000);
    bar->addAction(l10n::tr(QStringLiteral("reveal")), [path] { platform::revealInFileManager(path); });
  }
}

// One recording of the replay: its settings and what its stages share. The
// screen may go away in any wait or event pass; `self` says whether it is
// still there.
struct ViewerScreen::ReplayVideoRun {
  // Dangles once the screen is destroyed, so after any event pass `self` must be tested before `v`
  // is touched.
  ViewerScreen& v;
  QPointer<ViewerScreen> self;
  bool automatic = false;
  double speed = 0;
  std::optional<QString> ffmpeg;
  QString path;
  double duration = 0;
  int64_t frames = 0;
  // The progress dialog: a bar, its text and a cancel button.
  struct Progress {
    QDialog* dialog = nullptr;
    QProgressBar* bar = nullptr;
    QLabel* text = nullptr;
  } progress;
  // Running totals in microseconds: 0 rendering, 1 composing, 2 reading the pixels back, 3 handing
  // over to the encoder.
  ReplayVideoTiming timing;
  // One slot per camera: the photo last decoded for it and the entry it came from.
  std::map<QString, std::pair<ReplayPhotoEntry, QImage>> cache;
  ReplayInsetLayer insetLayer;

  ReplayVideoRun(ViewerScreen& screen, bool unattended, double chosenSpeed)
      : v(screen), self(&screen), automatic(unattended), speed(chosenSpeed)
  {
  }

  // An unattended run reports its outcome and ends the program.
  void ended(const std::optional<QString>& error, const QString& file) const
  {
    if (!automatic)
      return;
    trace(error ? QStringLiteral("ERREUR ") + *error : QStringLiteral("OK ") + file);
    if (endProgram)
      endProgram(error ? 1 : 0);
  }

  bool findFfmpeg()
  {
    ffmpeg = locateFfmpeg();
    if (ffmpeg)
      return true;
    SnackBar::show(&v, l10n::tr(QStringLiteral("replay_video_err")) + QStringLiteral(" : ffmpeg"));
    // An unattended run must end rather than wait for nobody.
    ended(QStringLiteral("ffmpeg"), {});
    return false;
  }

  bool readyReplay()
  {
    // The replay may become active only later, through events, hence the wait of up to 30 s. The
    // wait also ends when the screen goes or is left, so its result is ignored and the state
    // tested afresh below.
    if (!v.m_replayActive) {
      v.startReplay();
      waitUntil([&] { return !self || self->m_left || self->m_replayActive; }, 30000);
    }
    if (!self || v.m_left || !v.m_replayActive || !v.m_replay) {
      if (self)
        ended(QStringLiteral("replay"), {});
      return false;
    }
    // The recording sets the replay's time itself, frame by frame, so playback must not run
    // alongside.
    v.m_replayPlaying = false;
    v.refreshReplayPanel();
    return true;
  }

  bool chooseSpeed()
  {
    if (!automatic) {
      const std::optional<double> chosen = v.askVideoSpeed(v.m_replaySpeed);
      // The dialog ran events, so the screen may be gone; `chosen` is a local and can still be
      // read.
      if (!self || !chosen)
        return false;
      speed = *chosen;
    }
    // The speed multiplies each frame's time: zero would hold every frame at the start, and NaN
    // would give no time at all.
    return std::isfinite(speed) && speed > 0;
  }

  // The full cloud and the operator-trace mask, each awaited a while only.
  bool awaitReplayData()
  {
    // Time-outs are not failures: the recording goes on with what is loaded. The three waits last
    // 270 s at most, and only a lost screen or a stopped replay prevents the recording.
    waitUntil([&] { return !self || !self->fillRunning(); }, 90000);
    if (self)
      waitUntil([&] { return !self || !self->m_replayActive || !self->m_traceMaskRunning; }, 120000);
    // Without it the first frames would lack the photos still being indexed.
    if (self)
      waitUntil([&] { return !self || !self->m_replayActive || !self->m_replayPhotosLoading; }, 60000);
    return self && !v.m_left && v.m_replayActive && v.m_replay;
  }

  void begin()
  {
    path = replayVideoPath(ProjectLayout::rootFrom(QFileInfo(v.m_path).absolutePath()));
    duration = v.m_replay->duree();
    frames = replayVideoFrameCount(duration, speed, automatic ? envFrames("QUARLIS_REPLAY_MAXFRAMES") : std::nullopt);
    // From here until finish() clears it, another exportReplayVideo call returns at once.
    v.m_videoExporting = true;
    // A cancel from an earlier recording would otherwise stop this one before its first frame.
    v.m_videoCancel = false;
    v.m_videoProgress = 0;
    v.m_replaySpeed = speed;
    v.refreshReplayPanel();
  }

  void openProgress()
  {
    progress.dialog = new QDialog(v.window());
    progress.dialog->setObjectName(QStringLiteral("replayVideoProgress"));
    progress.dialog->setModal(true);
    progress.dialog->setWindowTitle(l10n::tr(QStringLiteral("replay_video_progress")));
    auto* column = new QVBoxLayout(progress.dialog);
    auto* title = new QLabel(l10n::tr(QStringLiteral("replay_video_progress")), progress.dialog);
    title->setProperty("role", "title");
    column->addWidget(title);
    progress.bar = new QProgressBar(progress.dialog);
    progress.bar->setRange(0, 1000);
    progress.bar->setTextVisible(false);
    column->addWidget(progress.bar);
    progress.text = new QLabel(progress.dialog);
    column->addWidget(progress.text);
    auto* actions = new QHBoxLayout;
    actions->addStretch(1);
    auto* cancel = new QPushButton(l10n::tr(QStringLiteral("cancel")), progress.dialog);
    cancel->setObjectName(QStringLiteral("replayVideoCancel"));
    cancel->setProperty("role", "text");
    actions->addWidget(cancel);
    column->addLayout(actions);
    QObject::connect(cancel, &QPushButton::clicked, &v, [screen = self] {
      if (screen)
        screen->m_videoCancel = true;
    });
    // Only the cancel button leaves it.
    QObject::connect(progress.dialog, &QDialog::rejected, &v, [screen = self] {
      // Escape and the window's close button arrive here, and stop the recording just as the
      // cancel button does.
      if (screen)
        screen->m_videoCancel = true;
    });
    progress.dialog->setMinimumWidth(420);
    progress.dialog->open();
  }

  void showProgress(double p)
  {
    // Kept up to date without a dialog too, as in an unattended run.
    v.m_videoProgress = p;
    if (!progress.dialog)
      return;
    // The bar counts thousandths: a `p` of 0.256 sets it to 256, while the text rounds to 26 %.
    progress.bar->setValue(int(std::lround(p * 1000)));
    progress.text->setText(QStringLiteral("%1 %  ·  %2 / %3")
                               .arg(std::lround(100 * p))
                               .arg(replayMmss(p * duration), replayMmss(duration)));
  }

  // The replay from its start, with no photo shown yet.
  void rewindReplay()
  {
    // Anything left from earlier playback would show in the first frames and make the video depend
    // on what was viewed before.
    v.m_replayYawOffset = 0;
    v.m_replayPitchOffset = 0;
    v.m_replayHeading.reset();
    if (v.m_replayPhotos)
      v.m_replayPhotos->oublier();
    v.m_replayNextPhoto = 0;
    v.m_replayShownPhotos.clear();
  }

  // The photos shown at this frame, each decoded once while it stays shown.
  std::vector<ReplayInset> frameInsets()
  {
    std::vector<ReplayInset> insets;
    if (!v.m_replayPhotos)
      return insets;
    for (const QString& cam : v.m_replayPhotos->cameras()) {
      const auto shown = v.m_replayShownPhotos.find(cam);
      if (shown == v.m_replayShownPhotos.end())
        continue;
      const ReplayPhotoEntry& entry = shown->second.first;
      // A new camera gets an empty slot, whose null image never counts as the same photo, so it is
      // decoded at once. A photo that fails to decode is left out and tried again at the next
      // frame.
      auto& slot = cache[cam];
      const bool same = !slot.second.isNull() && slot.first.chunkStart == entry.chunkStart &&
                        slot.first.bag == entry.bag && slot.first.time == entry.time;
      if (!same)
        slot = {entry, decodeReplayInset(shown->second.second, entry.width, entry.height)};
      // The flag is true for landscape only: 4000 by 3000 gives true, a square photo false.
      if (!slot.second.isNull())
        insets.push_back({slot.second, entry.height < entry.width});
    }
    return insets;
  }

  // Frame `m`: the replay moved to its time, rendered, composed and handed
  // to the encoder; a failure's text.
  std::optional<QString> recordFrame(ReplayVideoEncoder& encoder, int64_t m, QElapsedTimer& clock)
  {
    // Computed from the frame number, not summed, so rounding does not build up. At 30 frames a
    // second and ×4, frame 90 shows 90 / 30 × 4 = 12 s.
    const double t = double(m) / replayVideoFps * speed;
    v.setReplayTime(t);
    // The replay time one frame covers, 4 / 30 or about 0.133 s at ×4, whatever time the rendering
    // really takes.
    v.m_replayDt = speed / replayVideoFps;
    if (v.m_view) {
      v.m_replayLastYaw = v.m_view->camera.yaw;
      v.m_replayLastPitch = v.m_view->camera.pitch;
    }
    v.applyReplayCamera();
    v.replayUpdatePhotos(t, m == 0);
    std::vector<ReplayInset> insets = frameInsets();

    clock.start();
    std::optional<QImage> rendered =
        videoFrameSource ? videoFrameSource()
        : v.m_view       ? v.m_view->renderOffscreen(v.m_replayTexture ? v.m_replayGpuPhoto : nullptr)
                         : std::nullopt;
    timing.us[0] += clock.nsecsElapsed() / 1000;
    if (!rendered)
      return QStringLiteral("GPU Metal indisponible");
    clock.start();
    QImage frame = composeReplayFrame(*rendered, insets, &insetLayer);
    // Lets go of the rendered image before the write, so its pixels are not held here longer than
    // needed.
    rendered.reset();
    timing.us[1] += clock.nsecsElapsed() / 1000;
    // The pixels are read back on the encoder's writing thread, while the
    // next frame renders.
    clock.start();
    std::optional<QString> error = encoder.write(frame);
    frame = QImage();
    timing.us[3] += clock.nsecsElapsed() / 1000;
    // Assigned, not added: the encoder keeps this total itself.
    timing.us[2] = encoder.readBackUs();
    // If ffmpeg has not ended within 3 s, or finish() has no text to give, the error from the
    // write stands.
    if (error) {
      // ffmpeg gave up: its own status and message say why.
      if (encoder.waitEnded(3000))
        if (std::optional<QString> status = encoder.finish())
          error = status;
    }
    return error;
  }

  // Every frame while the screen stays and nobody cancels; the failure's
  // text, `error` when the encoder did not start.
  std::optional<QString> recordFrames(ReplayVideoEncoder& encoder, std::optional<QString> error)
  {
    QElapsedTimer clock;
    // `self` is tested before `v`, which the event pass at the end of the previous turn may have
    // destroyed. An encoder that did not start skips the loop and goes straight to kill().
    for (int64_t m = 0; !error && m < frames && self && !v.m_left && !v.m_videoCancel; ++m) {
      error = recordFrame(encoder, m, clock);
      if (error)
        break;
      // At `m` = 149, 150 frames are done, hence the `m + 1` in the average.
      if (automatic && m % 150 == 149)
        trace(QStringLiteral("trame %1, cumul ms/trame : %2").arg(m).arg(timing.perFrame(m + 1)));
      if (m % 15 == 0)
        showProgress(double(m) / double(frames));
      // The screen's own events (cancel, closing) between two frames.
      QCoreApplication::processEvents();
    }
    // A cancel is no error, so the encoder is closed normally then too; finish() below decides
    // what becomes of the file.
    if (!error)
      error = encoder.finish();
    else
      encoder.kill();
    // Read again because the writing thread may have read back more frames since the last one was
    // handed over.
    timing.us[2] = encoder.readBackUs();
    cache.clear();
    return error;
  }

  // `part`: the name beside the video's that ffmpeg wrote.
  void finish(std::optional<QString> error, const QString& part)
  {
    const bool cancelled = self && v.m_videoCancel;
    if (self) {
      if (progress.dialog) {
        // Cut off first, so that closing the dialog can no longer raise the cancel flag.
        progress.dialog->disconnect(&v);
        progress.dialog->deleteLater();
      }
      v.m_videoExporting = false;
      v.refreshReplayPanel();
      v.replaySeek(0);
    }
    if (!error && !cancelled && !replaceFile(part, path))
      error = notWrittenText(QDir::toNativeSeparators(path));
    // After the replacement, so that a part file still there is dropped whatever the outcome. An
    // empty name means none was reserved.
    if (!part.isEmpty())
      QFile::remove(part);
    // Reporting needs nothing from the screen, so it works even when the screen is gone. It comes
    // last because it may end the program.
    if (automatic) {
      trace(QStringLiteral("%1 trames, ms/trame : %2").arg(frames).arg(timing.perFrame(frames)));
      ended(error, path);
      return;
    }
    if (self && !v.m_left)
      v.replayVideoRecorded(path, error, cancelled);
  }
};

void ViewerScreen::exportReplayVideo(bool automatic, double speed)
{
  if (m_videoExporting || m_left)
    return;
  ReplayVideoRun run(*this, automatic, speed);
  // The order matters: a missing ffmpeg is found before the replay is started or a question asked,
  // and each stage relies on the one before having left the screen and replay in place.
  if (!run.findFfmpeg() || !run.readyReplay() || !run.chooseSpeed() || !run.awaitReplayData())
    return;
  run.begin();
  if (!automatic)
    run.openProgress();
  run.showProgress(0);
  // Encoded beside its name, which it takes once whole.
  const QString part = reserveNameBeside(run.path);
  ReplayVideoEncoder encoder;
  // Without a reserved name the encoder is never started, yet the error still passes through
  // recordFrames and finish, which close the dialog and clear the exporting flag.
  std::optional<QString> error = part.isEmpty()
                                     ? std::optional<QString>(notWrittenText(QDir::toNativeSeparators(run.path)))
                                     : encoder.start(*run.ffmpeg, part);
  if (!error)
    run.rewindReplay();
  error = run.recordFrames(encoder, error);
  run.finish(error, part);
}

}  // namespace quarlis::app
