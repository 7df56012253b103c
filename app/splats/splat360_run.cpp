/*
 * Turns one 360 video into a folder of flat views, each child process started from the end
 * callback of the one before. begin() copies the dialog's settings, masks() decides whether the
 * operator still has to be painted, dataset() makes the folders, extract() leads to the list in
 * m_frames, and nextFrame() and nextView() walk that list with m_frame and m_view as cursors. The
 * callbacks hold shared_from_this(), which keeps the run alive between steps. Once the dialog is
 * marked running, the way out is end(), which clears that mark and drops the temporary folder.
 */
#include "app/splats/splat360_run.h"

#include "app/common/temp_folder.h"
#include "app/common/tool_child.h"
#include "app/core/loc.h"
#include "app/core/project_layout.h"
#include "app/splats/local_train.h"
#include "app/splats/operator_mask_screen.h"
#include "app/splats/splat360_dialog.h"
#include "app/splats/splat360_motion.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QSaveFile>

#include <algorithm>
#include <cmath>

namespace quarlis::app {

namespace {

constexpr int kYaws[] = {-45, 0, 45};
constexpr int kPitches[] = {12, -18};
// A filled black box 34 % wide and 12 % high, centred at the bottom of a 1440 view.
const char kOperatorBox[] = "drawbox=x=475:y=1267:w=490:h=173:color=black:t=fill";
// fx = fy = 720 / tan(42.5°): the 85-degree view of 1440 pixels.
const char kCameraParams[] = "785.74,785.74,720.0,720.0";
// The angle and size must agree with splatViewFilter() and kCameraParams; a change to one needs
// the others changed too.
const char kParams[] = R"({"fov_horizontal":85,"width":1440,"height":1440,"source":"insta360"})";

// Takes 0 to 5 and changes pitch fastest: view 3 gives yaw kYaws[1] = 0 and pitch kPitches[1] =
// -18.
std::pair<int, int> viewAngles(int view) { return {kYaws[view / 2], kPitches[view % 2]}; }

bool saveBytes(const QString& path, const QByteArray& bytes)
{
  // QSaveFile replaces the target only in commit(), so a failed or short write leaves an earlier
  // file as it was.
  QSaveFile file(path);
  return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit();
}

}  // namespace

// The text is a single filter without separators, so that nextView() can put an overlay before it
// or a drawbox or format step after it.
QString splatViewFilter(int yaw, int pitch)
{
  return QStringLiteral("v360=input=fisheye:ih_fov=193:iv_fov=193:output=flat:h_fov=85:v_fov=85:yaw=%1:pitch=%2:"
                        "w=1440:h=1440")
      .arg(yaw)
      .arg(pitch);
}

std::shared_ptr<Splat360Run> Splat360Run::start(SplatDialog* dialog)
{
  // The shared pointer must exist before begin() runs, because the steps call shared_from_this(),
  // which throws when no shared pointer owns the object.
  std::shared_ptr<Splat360Run> run(new Splat360Run(dialog));
  run->begin();
  return run;
}

Splat360Run::Splat360Run(SplatDialog* dialog) : m_dialog(dialog) {}

// Defined here because the header only forward-declares TempFolder, and unique_ptr needs the
// complete type to delete it.
Splat360Run::~Splat360Run() = default;

// m_dialog is a QPointer and turns null when the dialog is destroyed, so a run can outlast its
// dialog.
bool Splat360Run::dialogShown() const { return m_dialog && m_dialog->isVisible(); }

void Splat360Run::log(const QString& line)
{
  if (m_dialog)
    m_dialog->add(line);
}

void Splat360Run::end(bool normal)
{
  if (m_dialog) {
    m_dialog->m_s.running = false;
    // A run that went through without producing an image does not count as done.
    m_dialog->m_s.done = normal && m_images > 0;
    m_dialog->refresh();
  }
  m_temp.reset();
}

void Splat360Run::fail(const QString& error)
{
  log(QStringLiteral("⚠️ Erreur : ") + error);
  end(false);
}

// `done` is called only if the process started; a non-zero exit status still reaches it, and each
// caller decides what that means. A failed start ends the run here.
void Splat360Run::ffmpeg(const QStringList& args, std::function<void(const ToolEnd&)> done)
{
  // With -y ffmpeg overwrites existing files, so a second run into the same dataset does not stop
  // at a question.
  runToolStreams(m_ffmpeg, QStringList{QStringLiteral("-y"), QStringLiteral("-loglevel"), QStringLiteral("error")} + args,
                 QString(), QProcessEnvironment::systemEnvironment(), {},
                 [self = shared_from_this(), done = std::move(done)](const ToolEnd& end) {
                   if (!end.started)
                     return self->fail(end.error);
                   done(end);
                 });
}

void Splat360Run::begin()
{
  SplatDialog* d = m_dialog;
  if (!d->m_s.video) {
    log(l10n::tr("dido_dl_first"));
    return;
  }
  // Set before the tools are looked up, so that the end(false) calls below have a running state to
  // undo.
  d->m_s.running = true;
  d->m_s.done = false;
  d->refresh();
  m_project = d->projectDir();
  // Absolute, so that ffmpeg reads no file name as an option or a protocol.
  m_video = QFileInfo(*d->m_s.video).absoluteFilePath();
  m_base = QFileInfo(m_video).fileName().remove(QStringLiteral(".dido"));
  m_rate = d->m_s.photosPerMinute;
  // Seconds per window: 6 photos a minute give 60 / 6 = 10 s.
  m_window = 60.0 / m_rate;
  m_format = d->m_s.format;
  m_cutoff = d->m_s.motionCutoff;
  const auto clipsift = d->locate(QStringLiteral("clipsift"));
  const auto ffmpeg = d->locate(QStringLiteral("ffmpeg"));
  if (!clipsift) {
    log(QStringLiteral("⚠️ binaire clipsift introuvable."));
    return end(false);
  }
  if (!ffmpeg) {
    log(QStringLiteral("⚠️ ffmpeg introuvable (requis)."));
    return end(false);
  }
  m_clipsift = QFileInfo(*clipsift).absoluteFilePath();
  m_ffmpeg = QFileInfo(*ffmpeg).absoluteFilePath();
  masks();
}

// Painting is skipped when no mask paths are in use or both files already exist. The motion search
// is then skipped too, and m_cutoff keeps the value begin() read from the dialog.
void Splat360Run::masks()
{
  m_masks = m_dialog->maskPaths();
  if (!m_masks || (QFileInfo::exists(m_masks->first) && QFileInfo::exists(m_masks->second)))
    return dataset();
  log(QStringLiteral("🖌 ") + l10n::tr("mask_extracting"));
  findMotionTime(m_ffmpeg, m_video, m_dialog, [self = shared_from_this()](const MotionTime& m) {
    if (m.cutoff) {
      self->m_cutoff = *m.cutoff;
      // Stored in the dialog as well, so that a later run which finds the masks in place still
      // applies this cut-off.
      if (self->m_dialog)
        self->m_dialog->m_s.motionCutoff = *m.cutoff;
    }
    self->log(l10n::trf("dido_previews_at", QString::number(m.start, 'f', 1)));
    self->previews(m.start);
  });
}

void Splat360Run::previews(double motionTime)
{
  QString folder;
  try {
    folder = ProjectLayout::videosDir(m_project);
  } catch (const std::exception& e) {
    return fail(QString::fromUtf8(e.what()));
  }
  // `this` stays valid although the lambda is copied into a callback, because that callback also
  // holds `self`. The lens number selects the video stream: lens 1 reads 0:v:1.
  auto grab = [this, motionTime, folder](int lens) {
    return QStringList{QStringLiteral("-ss"),
                       QString::number(motionTime, 'f', 1),
                       QStringLiteral("-i"),
                       m_video,
                       QStringLiteral("-map"),
                       QStringLiteral("0:v:%1").arg(lens),
                       QStringLiteral("-frames:v"),
                       QStringLiteral("1"),
                       QStringLiteral("-q:v"),
                       QStringLiteral("3"),
                       folder + QStringLiteral("/_preview_l%1.jpg").arg(lens)};
  };
  // The second grab runs even if the first failed; ok0 carries the first result along so that both
  // are judged in one place.
  ffmpeg(grab(0), [self = shared_from_this(), grab](const ToolEnd& first) {
    self->ffmpeg(grab(1), [self, ok0 = first.status == 0](const ToolEnd& second) {
      if (!ok0 || second.status != 0 || !self->dialogShown()) {
        self->log(l10n::tr("dido_previews_na"));
        // Without masks, nextView() falls back to the fixed box and no view masks are written.
        self->m_masks.reset();
        return self->dataset();
      }
      self->askMasks();
    });
  });
}

void Splat360Run::askMasks()
{
  // The previews are looked for beside the first mask, so previews() must write to the folder that
  // maskPaths() points into.
  const QString folder = QFileInfo(m_masks->first).absolutePath();
  auto* screen = new OperatorMaskScreen(folder + QStringLiteral("/_preview_l0.jpg"),
                                        folder + QStringLiteral("/_preview_l1.jpg"), m_masks->first, m_masks->second,
                                        m_dialog);
  screen->setAttribute(Qt::WA_DeleteOnClose);
  // The connection owns a reference to the run and goes away with the screen, which deletes itself
  // on close. Any result but Accepted ends the run before a dataset folder is made.
  QObject::connect(screen, &QDialog::finished, screen, [self = shared_from_this()](int result) {
    if (result != QDialog::Accepted)
      return self->end(false);
    self->dataset();
  });
  screen->open();
}

void Splat360Run::dataset()
{
  try {
    m_dataset = ProjectLayout::gaussianDir(m_project) + QStringLiteral("/SPLAT_") + m_base;
  } catch (const std::exception& e) {
    return fail(QString::fromUtf8(e.what()));
  }
  if (m_dialog)
    m_dialog->m_s.outDir = m_dataset;
  if (!QDir().mkpath(m_dataset))
    return fail(m_dataset);
  log(QStringLiteral("Sortie (projet) : ") + m_dataset);
  // Receives clipsift's frames, which the views are cut from, so it has to live until end().
  m_temp = std::make_unique<TempFolder>(QStringLiteral("splat360_"));
  if (!m_temp->ok())
    return fail(QDir::tempPath());
  extract();
}

void Splat360Run::extract()
{
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // clipsift starts the same ffmpeg as the run.
  env.insert(QStringLiteral("PATH"),
             QFileInfo(m_ffmpeg).absolutePath() + ':' + env.value(QStringLiteral("PATH")));
  log(QStringLiteral("[1/2] Extraction des frames nettes (intervalle ") + QString::number(m_window, 'f', 2) +
      QStringLiteral(" s)…"));
  auto self = shared_from_this();
  runToolStreams(
      m_clipsift, {m_video, m_temp->path(), QString::number(m_window, 'f', 3), QStringLiteral("3")}, QString(), env,
      {[self](const QString& line) { self->log(line); },
       [self](const QString& line) {
         // Blank lines of the second stream are dropped; the rest get a dot to tell them from the
         // first stream's lines.
         if (!line.trimmed().isEmpty())
           self->log(QStringLiteral("· ") + line);
       }},
      [self](const ToolEnd& end) { self->extracted(end); });
}

void Splat360Run::extracted(const ToolEnd& end)
{
  if (!end.started)
    return fail(end.error);
  if (end.status != 0) {
    log(l10n::trf("clipsift_failed", end.status));
    // The parameter `end` hides the method of that name, hence `this->`.
    return this->end(false);
  }
  QStringList files;
  for (const QFileInfo& f : QDir(m_temp->path()).entryInfoList(QDir::Files | QDir::Hidden))
    if (f.fileName().endsWith(QLatin1String(".jpg"), Qt::CaseInsensitive))
      files << f.filePath();
  // Sorting by path gives a fixed order, with lens0_0002.jpg before lens1_0001.jpg.
  std::sort(files.begin(), files.end());
  for (const QString& file : files) {
    QString name = QFileInfo(file).fileName();
    name.chop(4);
    const QStringList parts = name.split('_');
    // The first part of the name gives the lens and the last the window: lens0_0001.jpg becomes
    // lens 0, window "0001".
    QString lensText = parts.first();
    if (lensText.startsWith(QLatin1String("lens")))
      lensText = lensText.mid(4);
    bool number = false;
    const int lens = lensText.toInt(&number);
    if (!number || (lens != 0 && lens != 1))
      continue;  // not a lens frame of clipsift's
    m_frames.push_back({file, parts.last(), lens});
  }
  log(l10n::tr("dido_step_crops"));
  if (!QDir().mkpath(m_dataset + QStringLiteral("/masks")))
    return fail(m_dataset + QStringLiteral("/masks"));
  flattenMask(0);
}

// Steps through lens 0 and 1 by calling itself, and at 2 goes on to the frames. A lens without a
// mask file is passed over and its m_flat stays false.
void Splat360Run::flattenMask(int lens)
{
  if (lens == 2) {
    if (!QDir().mkpath(m_dataset + QStringLiteral("/images")))
      return fail(m_dataset + QStringLiteral("/images"));
    return nextFrame();
  }
  const QString mask = !m_masks ? QString() : lens == 0 ? m_masks->first : m_masks->second;
  if (mask.isEmpty() || !QFileInfo::exists(mask))
    return flattenMask(lens + 1);
  // The white picture is scaled to the mask's size and the mask laid over it, so transparent parts
  // come out white. The colour source has no end of its own; -frames:v 1 stops it.
  ffmpeg({QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"), QStringLiteral("color=white:s=16x16"),
          QStringLiteral("-i"), mask, QStringLiteral("-filter_complex"),
          QStringLiteral("[0][1]scale2ref[w][m];[w][m]overlay=0:0[out]"), QStringLiteral("-frames:v"),
          QStringLiteral("1"), QStringLiteral("-map"), QStringLiteral("[out]"),
          m_dataset + QStringLiteral("/_maskfull_l%1.png").arg(lens)},
         [self = shared_from_this(), lens](const ToolEnd& end) {
           self->m_flat[lens] = end.status == 0;
           self->flattenMask(lens + 1);
         });
}

// Skips frames past the cut-off, then starts the first view of the next one. An empty list goes
// straight to finishViews().
void Splat360Run::nextFrame()
{
  while (m_frame < m_frames.size() && SplatDialog::pastCutoff(m_frames[m_frame].window, m_rate, m_cutoff)) {
    ++m_excluded;
    ++m_frame;
  }
  if (m_frame == m_frames.size())
    return finishViews();
  m_view = 0;
  nextView();
}

void Splat360Run::nextView()
{
  if (m_view == 6) {
    // Looked at only after a whole frame. With no failed view, 12 images are two frames of six
    // views.
    if (m_images > 0 && m_images % 12 == 0)
      log(l10n::trf("dido_images_done", m_images));
    ++m_frame;
    return nextFrame();
  }
  const Frame& f = m_frames[m_frame];
  const auto [yaw, pitch] = viewAngles(m_view);
  const QString name = SplatDialog::viewName(f.window, f.lens, yaw, pitch);
  const QString view = splatViewFilter(yaw, pitch);
  const QString mask = !m_masks ? QString() : f.lens == 0 ? m_masks->first : m_masks->second;
  QStringList args{QStringLiteral("-i"), f.path};
  // The mask is scaled to the lens frame and laid on before the projection, so it is bent along
  // with the picture. The fixed box is drawn after it, in view pixels, and only on the views
  // pitched down.
  if (!mask.isEmpty() && QFileInfo::exists(mask))
    args << QStringLiteral("-i") << mask << QStringLiteral("-filter_complex")
         << QStringLiteral("[1][0]scale2ref[m][b];[b][m]overlay=0:0,") + view;
  else
    args << QStringLiteral("-vf") << (pitch == -18 ? view + ',' + QLatin1String(kOperatorBox) : view);
  args << QStringLiteral("-q:v") << QStringLiteral("2") << m_dataset + QStringLiteral("/images/") + name +
                                                              QStringLiteral(".jpg");
  auto self = shared_from_this();
  ffmpeg(args, [self, name, view, lens = f.lens](const ToolEnd& end) {
    if (end.status != 0) {
      // One failed view adds one here, while a frame past the cut-off adds one for all its six
      // views.
      ++self->m_excluded;
      return self->viewDone(false);
    }
    ++self->m_images;
    if (!self->m_flat[lens])
      return self->viewDone(true);
    // Uses the same projection as the image, so mask and view match pixel for pixel. If this call
    // fails, the image still counts.
    self->ffmpeg({QStringLiteral("-i"), self->m_dataset + QStringLiteral("/_maskfull_l%1.png").arg(lens),
                  QStringLiteral("-vf"), view + QStringLiteral(",format=gray"),
                  self->m_dataset + QStringLiteral("/masks/") + name + QStringLiteral(".png")},
                 [self](const ToolEnd&) { self->viewDone(true); });
  });
}

void Splat360Run::viewDone(bool)
{
  ++m_view;
  nextView();
}

void Splat360Run::finishViews()
{
  const QByteArray readme = (QStringLiteral("Dataset Gaussian Splatting — ") + m_base + '\n' +
                             l10n::trf("dido_readme", 85, 1440) + '\n' + l10n::tr("dido_readme_tip") + '\n')
                                .toUtf8();
  if (!saveBytes(m_dataset + QStringLiteral("/LISEZMOI.txt"), readme))
    return fail(m_dataset + QStringLiteral("/LISEZMOI.txt"));
  if (!saveBytes(m_dataset + QStringLiteral("/params.json"), QByteArray(kParams)))
    return fail(m_dataset + QStringLiteral("/params.json"));
  log(QStringLiteral("✅ ") + QString::number(m_images) + ' ' + l10n::tr("splat360_done") + QStringLiteral(" (") +
      QString::number(m_excluded) + QStringLiteral(" exclus)."));
  // Poses need at least one image; with another format the run ends here.
  if (m_images > 0 && m_format == QLatin1String("lichtfeld"))
    return pose();
  end(true);
}

void Splat360Run::pose()
{
  log(l10n::tr("splat360_sfm_start"));
  m_lastPercent = -1;
  auto self = shared_from_this();
  LocalTrain::sfmPose(
      m_dataset, QString::fromLatin1(kCameraParams), [self](const QString& line) { self->log(line); },
      [self](double fraction) {
        const int percent = int(std::lround(fraction * 100));
        // Starting from -1, the first line appears at 9 % or more, and each later one at least 10
        // points after the last.
        if (percent >= self->m_lastPercent + 10) {
          self->m_lastPercent = percent;
          self->log(QStringLiteral("… SfM ") + QString::number(percent) + QStringLiteral(" %"));
        }
      })
      .then(QCoreApplication::instance(), [self](bool ok) {
        // A failed pose is only logged; the run still ends as normal because the views are already
        // written.
        self->log(ok ? QStringLiteral("✅ ") + l10n::tr("splat360_sfm_done")
                     : QStringLiteral("⚠️ ") + l10n::tr("splat360_sfm_fail"));
        self->end(true);
      });
}

}  // namespace quarlis::app
