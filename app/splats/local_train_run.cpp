/*
 * Trains a Gaussian splat on this machine from an exported dataset: gets the tools, refines the
 * SLAM camera poses with COLMAP, brings them back to the scan's frame, trains with Brush and
 * copies the resulting PLY beside the dataset. Control passes from callback to callback: run,
 * toolsReady, refine, colmapStep once per command, copyForTraining, alignedForTraining,
 * startTraining, attempt, trained; a dataset or an earlier refinement that is ready to train on
 * jumps straight to startTraining. Each callback holds a shared pointer to the run, which keeps it
 * alive while a tool works. The steps share the stages shown to the user, the current process and
 * the cancelled flag, which is checked again as tools end. A run ends in trained or in fail, and
 * both set m_finished.
 */
#include "app/splats/local_train_run.h"

#include "app/common/tool_child.h"
#include "app/core/loc.h"
#include "app/splats/local_train.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTimer>

#include <algorithm>
#include <map>
#include <string>

namespace quarlis::app {
namespace {

using l10n::tr;

const QString kColmap = QStringLiteral("colmap");

// None only when the file can't be opened. Text that is returned ends with a line break, so an
// empty file gives one line break and not an empty string.
std::optional<QString> readText(const QString& path)
{
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly))
    return std::nullopt;
  QString text = QString::fromUtf8(f.readAll());
  if (!text.endsWith(QLatin1Char('\n')))
    text += QLatin1Char('\n');
  return text;
}

// Replaces the whole file. Writing an empty text counts as success, since only a negative count
// from write is a failure.
bool writeText(const QString& path, const QString& text)
{
  QFile f(path);
  return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(text.toUtf8()) >= 0;
}

// Looks for the images file alone, binary or text; the cameras and points files beside it are not
// checked.
bool hasModel(const QString& folder)
{
  return QFileInfo::exists(folder + QStringLiteral("/images.bin")) ||
         QFileInfo::exists(folder + QStringLiteral("/images.txt"));
}

// The photo copy is whole: every photo of the dataset there with its size.
// A run stopped during the copy would otherwise train on part of them.
bool completeCopy(const QString& photos, const QString& copy)
{
  const QFileInfoList originals = QDir(photos).entryInfoList(QDir::Files);
  const QFileInfoList copies = QDir(copy).entryInfoList(QDir::Files);
  // An empty copy is never whole, even when the dataset's own folder holds no photos.
  if (copies.isEmpty())
    return false;
  // Names and sizes are compared, not contents, and extra files in the copy do not matter.
  for (const QFileInfo& f : originals) {
    const QFileInfo c(copy + QLatin1Char('/') + f.fileName());
    if (!c.isFile() || c.size() != f.size())
      return false;
  }
  return true;
}

// The image lines of a COLMAP images.txt: each image takes two lines, the
// second (its points) possibly empty; comments stand apart.
std::vector<qsizetype> imageLines(const QStringList& lines)
{
  std::vector<qsizetype> out;
  // True while the next line should open an image. For a comment, "1 … a.jpg", an empty line, "2 …
  // b.jpg" and a line of points, the result is the indexes 1 and 3: the empty line is consumed as
  // the points of image 1. Simply skipping empty lines would take the next image for those points.
  bool imageNext = true;
  for (qsizetype i = 0; i < lines.size(); ++i) {
    const QString trimmed = lines[i].trimmed();
    if (trimmed.startsWith(QLatin1Char('#')))
      continue;
    if (!imageNext || trimmed.isEmpty()) {
      imageNext = true;
      continue;
    }
    imageNext = false;
    out.push_back(i);
  }
  return out;
}

// COLMAP numbers the photos of a new database 1, 2, … in the byte order of
// their names, and its triangulator takes an image of the input model for
// the database image of the same id: the SLAM model's ids (in time order,
// cameras interleaved) are renumbered so, and the point tracks with them.
// Left as it is when a model photo is not in the folder.
void alignImageIds(QString& images, QString& points, const QString& photos)
{
  // Sorted as std::string to get byte order: img10.jpg comes before img2.jpg, so they get the ids
  // 1 and 2.
  std::vector<std::string> names;
  for (const QString& n : QDir(photos).entryList(QDir::Files))
    names.push_back(n.toStdString());
  std::sort(names.begin(), names.end());
  std::map<std::string, int> rank;
  for (size_t i = 0; i < names.size(); ++i)
    rank[names[i]] = int(i) + 1;
  static const QRegularExpression spaces(QStringLiteral(R"(\s+)"));
  // Old id to new id, both as text, filled from the image lines and then applied to the point
  // tracks.
  std::map<QString, QString> ids;
  // The edits go to split copies, and both parameters are assigned only at the very end. An early
  // return therefore leaves images and points as they came, never one renumbered without the
  // other.
  QStringList lines = images.split(QLatin1Char('\n'));
  for (const qsizetype at : imageLines(lines)) {
    QString& line = lines[at];
    QStringList f = line.trimmed().split(spaces);
    // An image line has ten fields: id, four of the quaternion, three of the translation, camera
    // id and file name, hence f[0] for the id and f[9] for the name.
    if (f.size() < 10)
      return;
    const auto it = rank.find(f[9].toStdString());
    if (it == rank.end())
      return;
    ids[f[0]] = QString::number(it->second);
    f[0] = ids[f[0]];
    line = f.join(QLatin1Char(' '));
  }
  QStringList pointLines = points.split(QLatin1Char('\n'));
  for (QString& line : pointLines) {
    const QString trimmed = line.trimmed();
    if (trimmed.isEmpty() || trimmed.startsWith(QLatin1Char('#')))
      continue;
    QStringList f = trimmed.split(spaces);
    // The first eight fields of a point are its id, position, colour and error; after them come
    // pairs of image id and feature index. Only the ids at 8, 10, 12 and so on are replaced, the
    // indexes between them stay.
    for (qsizetype k = 8; k + 1 < f.size(); k += 2) {
      const auto it = ids.find(f[k]);
      // A track that names an image absent from the model stops the whole renumbering.
      if (it == ids.end())
        return;
      f[k] = it->second;
    }
    line = f.join(QLatin1Char(' '));
  }
  images = lines.join(QLatin1Char('\n'));
  points = pointLines.join(QLatin1Char('\n'));
}

// "<name> X Y Z" per image of a COLMAP text model: the camera centres,
// -Rᵀt, that the aligner takes as the metric reference.
QString cameraCentres(const QString& images)
{
  static const QRegularExpression spaces(QStringLiteral(R"(\s+)"));
  QString out;
  const QStringList lines = images.split(QLatin1Char('\n'));
  for (const qsizetype at : imageLines(lines)) {
    const QStringList f = lines[at].trimmed().split(spaces);
    if (f.size() < 10)
      continue;
    // v[0] to v[3] hold the quaternion, w first, and v[4] to v[6] the translation. An image with a
    // field that is not a number is left out of the reference, the others still count.
    double v[7];
    bool ok = true;
    for (int k = 0; k < 7 && ok; ++k)
      v[k] = f[k + 1].toDouble(&ok);
    if (!ok)
      continue;
    const double w = v[0], x = v[1], y = v[2], z = v[3], n = w * w + x * x + y * y + z * z;
    if (n <= 0)
      continue;
    // Dividing by the squared length makes the matrix a rotation even when the quaternion is not
    // of unit length; a zero quaternion was dropped just above.
    const double s = 2 / n;
    const double r[3][3] = {{1 - s * (y * y + z * z), s * (x * y - z * w), s * (x * z + y * w)},
                            {s * (x * y + z * w), 1 - s * (x * x + z * z), s * (y * z - x * w)},
                            {s * (x * z - y * w), s * (y * z + x * w), 1 - s * (x * x + y * y)}};
    double c[3];
    // The index order r[i][j] with j fixed applies the transpose. With the quaternion 1 0 0 0 the
    // matrix is the identity, and a translation of 1 2 3 gives the centre -1 -2 -3. Adding 0.0
    // turns a negative zero into a plain zero.
    for (int j = 0; j < 3; ++j)
      c[j] = -(r[0][j] * v[4] + r[1][j] * v[5] + r[2][j] * v[6]) + 0.0;
    // Seventeen significant digits carry a double through text without loss.
    out += QStringLiteral("%1 %2 %3 %4\n")
               .arg(f[9])
               .arg(QString::number(c[0], 'g', 17), QString::number(c[1], 'g', 17), QString::number(c[2], 'g', 17));
  }
  return out;
}

}  // namespace

// The application object is the timer's context: fn runs in its thread, and not at all once that
// object is gone.
void TrainClock::after(int ms, std::function<void()> fn)
{
  QTimer::singleShot(ms, QCoreApplication::instance(), std::move(fn));
}

// The timer has no parent, so the returned function is what stops and frees it. The guard turns
// null when the timer is deleted, which makes a second call harmless.
std::function<void()> TrainClock::every(int ms, std::function<void()> fn)
{
  auto* timer = new QTimer;
  QObject::connect(timer, &QTimer::timeout, timer, std::move(fn));
  timer->start(ms);
  QPointer<QTimer> guard(timer);
  return [guard] {
    if (guard)
      guard->deleteLater(), guard->stop();
  };
}

qint64 TrainClock::nowMs() const { return QDateTime::currentMSecsSinceEpoch(); }
qint64 TrainClock::elapsedMs(qint64 startMs) const { return nowMs() - startMs; }

// The run must be owned by a shared pointer from the start, because its steps call
// shared_from_this. A null clock gives the ordinary one.
std::shared_ptr<LocalTrainRun> LocalTrainRun::create(const QString& datasetDir, std::function<void()> onChange,
                                                     std::shared_ptr<TrainClock> clock)
{
  return std::shared_ptr<LocalTrainRun>(
      new LocalTrainRun(datasetDir, std::move(onChange), clock ? clock : std::make_shared<TrainClock>()));
}

LocalTrainRun::LocalTrainRun(QString dir, std::function<void()> onChange, std::shared_ptr<TrainClock> clock)
    : datasetDir(std::move(dir)), m_onChange(std::move(onChange)), m_clock(std::move(clock))
{
}

// The result lies beside the dataset folder, not in it: /scans/train_slam_colmap gives
// /scans/train_slam_local_splat.ply. Cleaning the path first drops a trailing slash, with which
// the folder name would be empty.
QString LocalTrainRun::resultPath(const QString& datasetDir)
{
  const QFileInfo d(QDir::cleanPath(datasetDir));
  QString name = d.fileName();
  name.remove(QStringLiteral("_colmap"));
  return d.path() + QLatin1Char('/') + name + QStringLiteral("_local_splat.ply");
}

// Reads the first camera only. "1 PINHOLE 1920 1440 1000 1000 960 720" gives "1000,1000,960,720",
// the form that COLMAP's camera_params switch takes; a first camera of another model gives no
// hint, even if a PINHOLE one follows.
std::optional<QString> LocalTrainRun::cameraHint(const QString& camerasFile)
{
  const auto text = readText(camerasFile);
  if (!text)
    return std::nullopt;
  static const QRegularExpression spaces(QStringLiteral(R"(\s+)"));
  for (const QString& line : text->split(QLatin1Char('\n'))) {
    if (line.startsWith(QLatin1Char('#')) || line.trimmed().isEmpty())
      continue;
    const QStringList f = line.trimmed().split(spaces);
    if (f.size() >= 8 && f[1] == QLatin1String("PINHOLE"))
      return f.mid(4, 4).join(QLatin1Char(','));
    return std::nullopt;
  }
  return std::nullopt;
}

void LocalTrainRun::changed()
{
  if (m_onChange)
    m_onChange();
}

// Ends the run. After a cancel the message is dropped and error stays unset, which is why the
// cancelled paths call this with an empty text.
void LocalTrainRun::fail(const QString& message)
{
  // The member is emptied before the stop function is called, so the clock is stopped once. The
  // tick's callback holds the run, and stopping it lets the run be freed.
  if (m_stopTicks)
    std::exchange(m_stopTicks, {})();
  if (!cancelled)
    error = message;
  m_finished = true;
  changed();
}

// Only sets the flag and asks the current tool to stop; the run finishes later, when that tool's
// end callback sees the flag.
void LocalTrainRun::cancel()
{
  cancelled = true;
  if (m_process)
    m_process->terminate();
}

void LocalTrainRun::run()
{
  // The order must match the indexes tools, sfm, align and train. A progress of -1 stands for
  // unknown, as in ToolProgress.
  stages = {{tr(QStringLiteral("lt_stage_tools")), -1, false},
            {tr(QStringLiteral("lt_stage_sfm")), 0, false},
            {tr(QStringLiteral("lt_stage_align")), -1, false},
            {tr(QStringLiteral("lt_stage_train")), -1, false}};
  changed();
  logPath = datasetDir + QStringLiteral("/_train_log.txt");
  auto self = shared_from_this();
  LocalTrain::ensureTools([self](const QString&, double fraction) {
    self->stages[tools].progress = fraction;
    self->changed();
  })
      .then(QCoreApplication::instance(),
            [self](QMap<QString, QString> paths) {
              self->toolsReady(paths.value(kColmap), paths.value(QStringLiteral("brush")));
            })
      .onFailed(QCoreApplication::instance(), [self](const std::exception& e) { self->fail(ToolFailure::of(e)); });
}

void LocalTrainRun::toolsReady(const QString& colmap, const QString& brush)
{
  stages[tools].done = true;
  changed();
  if (cancelled)
    return fail({});
  m_colmap = colmap;
  m_brush = brush;
  const QString work = datasetDir + QStringLiteral("/local_sfm");
  // Both halves are needed: the refined model and a whole copy of the photos. A successful run
  // deletes the photo copy, so this mainly spares the refinement after a training that failed or
  // was stopped.
  const bool reusable = hasModel(work + QStringLiteral("/train/sparse/0")) &&
                        completeCopy(datasetDir + QStringLiteral("/images"), work + QStringLiteral("/train/images"));
  if (!reusable) {
    // Starting from an empty folder keeps the database of an interrupted run from mixing with the
    // new one.
    QDir(work).removeRecursively();
    QDir().mkpath(work);
  }
  m_hint = cameraHint(datasetDir + QStringLiteral("/sparse/0/cameras.txt"));
  const bool brushDataset = QFileInfo::exists(datasetDir + QStringLiteral("/transforms.json")) &&
                            QFileInfo::exists(datasetDir + QStringLiteral("/points.ply"));
  // With both files present Brush can train on the dataset folder itself, so COLMAP is not run at
  // all. This comes before the reuse of an earlier refinement.
  if (brushDataset) {
    stages[sfm].label = tr(QStringLiteral("lt_stage_align"));
    stages[sfm].progress = 1;
    stages[sfm].done = stages[align].done = true;
    changed();
    return startTraining(datasetDir);
  }
  if (reusable) {
    stages[sfm].progress = 1;
    stages[sfm].done = stages[align].done = true;
    changed();
    return startTraining(work + QStringLiteral("/train"));
  }
  refine(colmap, brush);
}

// Prepares five COLMAP commands and starts the first. Points are triangulated on the SLAM poses,
// bundle adjustment refines the poses, and the points are triangulated again on the refined ones.
// The paths are relative to local_sfm, the working folder that colmapStep gives, so ../images is
// the dataset's photo folder.
void LocalTrainRun::refine(const QString& colmap, const QString&)
{
  auto self = shared_from_this();
  LocalTrain::colmapOpts(colmap).then(QCoreApplication::instance(), [self](ColmapOpts opts) {
    const QString db = QStringLiteral("db.db");
    QStringList extract{QStringLiteral("--database_path"), db, QStringLiteral("--image_path"),
                        QStringLiteral("../images"), QStringLiteral("--ImageReader.camera_model"),
                        QStringLiteral("PINHOLE"), QStringLiteral("--ImageReader.single_camera"), QStringLiteral("1"),
                        opts.extractGpu, opts.off};
    // One extraction thread: COLMAP then numbers the photos in name order,
    // the order that the SLAM model's ids are rewritten to; with several,
    // the numbers follow whichever photo finished first and the
    // triangulator refuses the model.
    QString threads = opts.extractGpu;
    // Derived from the GPU switch so that the prefix fits the installed COLMAP:
    // --SiftExtraction.use_gpu becomes --SiftExtraction.num_threads.
    threads.replace(QStringLiteral("use_gpu"), QStringLiteral("num_threads"));
    extract << threads << QStringLiteral("1");
    if (self->m_hint)
      extract << QStringLiteral("--ImageReader.camera_params") << *self->m_hint;
    QStringList match{QStringLiteral("--database_path"), db, QStringLiteral("--SequentialMatching.overlap"),
                      QStringLiteral("20"), QStringLiteral("--SequentialMatching.quadratic_overlap"),
                      QStringLiteral("1"), opts.matchGpu, opts.off};
    match << opts.matchExtra;
    auto triangulate = [&db](const QString& input) {
      return QStringList{QStringLiteral("--database_path"), db, QStringLiteral("--image_path"),
                         QStringLiteral("../images"), QStringLiteral("--input_path"), input,
                         QStringLiteral("--output_path"), QStringLiteral("sparse/0"),
                         QStringLiteral("--Mapper.ba_refine_focal_length"), QStringLiteral("false")};
    };
    // colmapStep addresses these by position: 0 and 1 report progress, 2 needs the SLAM model
    // written first. Inserting or moving a command means changing those indexes too. The adjuster
    // keeps focal length, principal point and extra parameters fixed, so only poses and points
    // move.
    self->m_commands = {
        {QStringLiteral("feature_extractor"), extract},
        {QStringLiteral("sequential_matcher"), match},
        {QStringLiteral("point_triangulator"), triangulate(QStringLiteral("slam_poses"))},
        {QStringLiteral("bundle_adjuster"),
         {QStringLiteral("--input_path"), QStringLiteral("sparse/0"), QStringLiteral("--output_path"),
          QStringLiteral("sparse/0"), QStringLiteral("--BundleAdjustment.refine_focal_length"), QStringLiteral("0"),
          QStringLiteral("--BundleAdjustment.refine_principal_point"), QStringLiteral("0"),
          QStringLiteral("--BundleAdjustment.refine_extra_params"), QStringLiteral("0")}},
        {QStringLiteral("point_triangulator"), triangulate(QStringLiteral("sparse/0"))},
    };
    self->colmapStep(0);
  });
}

// Runs command index and, from its end callback, calls itself with the next; the index past the
// last one closes the stage.
void LocalTrainRun::colmapStep(size_t index)
{
  const QString work = datasetDir + QStringLiteral("/local_sfm");
  if (index == 2) {
    // The SLAM poses as COLMAP is to hold them, alike cameras merged.
    QDir().mkpath(work + QStringLiteral("/sparse"));
    QDir().mkpath(work + QStringLiteral("/slam_poses"));
    const QString model = datasetDir + QStringLiteral("/sparse/0/");
    auto cameras = readText(model + QStringLiteral("cameras.txt"));
    auto images = readText(model + QStringLiteral("images.txt"));
    auto points = readText(model + QStringLiteral("points3D.txt"));
    if (!cameras || !images || !points)
      return fail(tr(QStringLiteral("lt_err_sfm")));
    // Extraction ran with a single camera for all photos, so the database holds one; a model with
    // many alike cameras is reduced to match it. Without a merge the texts stay as read.
    if (const auto merged = LocalTrain::collapseIdenticalColmapCameras(*cameras, *images)) {
      cameras = merged->first;
      images = merged->second;
    }
    // Has to follow the merge, which returns a new images text that would undo the renumbering.
    alignImageIds(*images, *points, datasetDir + QStringLiteral("/images"));
    const QString poses = work + QStringLiteral("/slam_poses/");
    writeText(poses + QStringLiteral("cameras.txt"), *cameras);
    writeText(poses + QStringLiteral("images.txt"), *images);
    writeText(poses + QStringLiteral("points3D.txt"), *points);
    QDir().mkpath(work + QStringLiteral("/sparse/0"));
  }
  if (index == m_commands.size()) {
    // An exit code of zero is not taken as proof of a result; the model must be there.
    if (!hasModel(work + QStringLiteral("/sparse/0")))
      return fail(tr(QStringLiteral("lt_err_sfm")));
    stages[sfm].progress = 1;
    stages[sfm].done = true;
    changed();
    return copyForTraining();
  }
  auto self = shared_from_this();
  std::function<void(const QString&)> onLine;
  // Extraction fills the first quarter of the row and matching the second: half the photos
  // extracted shows 0.125, half matched 0.375. The later commands report no lines; the row goes to
  // 0.7 after the first triangulation and to 1 at the end.
  if (index == 0)
    onLine = [self](const QString& line) {
      if (const auto f = progressFraction(QString::fromLatin1(kProcessedFileLine), line)) {
        self->stages[sfm].progress = 0.25 * *f;
        self->changed();
      }
    };
  else if (index == 1)
    onLine = [self](const QString& line) {
      if (const auto f = progressFraction(QString::fromLatin1(kMatchingImageLine), line)) {
        self->stages[sfm].progress = 0.25 + 0.25 * *f;
        self->changed();
      }
    };
  const Command& c = m_commands[index];
  runTool(m_colmap, QStringList{c.name} + c.args, onLine, work, [self, index](std::optional<QString> failure) {
    if (failure)
      return self->fail(*failure);
    // runTool reports no failure after a cancel, so the flag has to be checked here or the next
    // command would start.
    if (self->cancelled)
      return self->fail({});
    if (index == 2) {
      self->stages[sfm].progress = 0.7;
      self->changed();
    }
    self->colmapStep(index + 1);
  });
}

// Bundle adjustment holds its gauge on the first photo and one coordinate
// of the second, a few centimetres away: the refined model's scale and
// heading float by a few per cent. A similarity fitted to all the SLAM
// camera centres brings it back to the scan's metric frame; without a fit
// (too few photos in common) the refined model goes on as it is.
void LocalTrainRun::copyForTraining()
{
  const QString work = datasetDir + QStringLiteral("/local_sfm");
  const QString aligned = work + QStringLiteral("/aligned");
  // Emptied so that a model found there after the aligner is one it has just written, not one from
  // before.
  QDir(aligned).removeRecursively();
  QDir().mkpath(aligned);
  const auto slam = readText(work + QStringLiteral("/slam_poses/images.txt"));
  const QString centres = slam ? cameraCentres(*slam) : QString();
  if (centres.isEmpty() || !writeText(work + QStringLiteral("/slam_centres.txt"), centres))
    return alignedForTraining(false);
  auto self = shared_from_this();
  // The error limit of 0.1 is in the unit of the centres file, metres. A failure here does not end
  // the run: it only leads to the model without the fit.
  runTool(m_colmap,
          {QStringLiteral("model_aligner"), QStringLiteral("--input_path"), QStringLiteral("sparse/0"),
           QStringLiteral("--output_path"), QStringLiteral("aligned"), QStringLiteral("--ref_images_path"),
           QStringLiteral("slam_centres.txt"), QStringLiteral("--ref_is_gps"), QStringLiteral("0"),
           QStringLiteral("--alignment_type"), QStringLiteral("custom"), QStringLiteral("--robust_alignment"),
           QStringLiteral("1"), QStringLiteral("--robust_alignment_max_error"), QStringLiteral("0.1")},
          {}, work, [self, aligned](std::optional<QString> failure) {
            if (self->cancelled)
              return self->fail({});
            self->alignedForTraining(!failure && hasModel(aligned));
          });
}

void LocalTrainRun::alignedForTraining(bool fitted)
{
  const QString work = datasetDir + QStringLiteral("/local_sfm");
  // Fills the same folder with the unaligned model, so the copy below has one source in both
  // cases.
  if (!fitted)
    copyFolderFiles(work + QStringLiteral("/sparse/0"), work + QStringLiteral("/aligned"));
  if (cancelled)
    return fail({});
  copyFolderFiles(work + QStringLiteral("/aligned"), work + QStringLiteral("/train/sparse/0"));
  copyFolderFiles(datasetDir + QStringLiteral("/images"), work + QStringLiteral("/train/images"));
  stages[align].done = true;
  changed();
  startTraining(work + QStringLiteral("/train"));
}

void LocalTrainRun::startTraining(const QString& input)
{
  m_input = input;
  QDir().mkpath(datasetDir + QStringLiteral("/local_out"));
  m_trainStart = m_clock->nowMs();
  auto self = shared_from_this();
  // Once a second the label shows the time since the start: 125 seconds gives 2m05. The time runs
  // on across retries, as it is set before the first attempt.
  m_stopTicks = m_clock->every(1000, [self] {
    const qint64 s = self->m_clock->elapsedMs(self->m_trainStart) / 1000;
    self->stages[train].label = tr(QStringLiteral("lt_stage_train")) + QStringLiteral(" — %1m%2")
                                                                            .arg(s / 60)
                                                                            .arg(s % 60, 2, 10, QLatin1Char('0'));
    self->changed();
  });
  attempt(1);
}

// Tries up to three times: failures 1 and 2 are shown as 1/2 and 2/2 and followed by a pause of
// three seconds, the third ends the run with its message.
void LocalTrainRun::attempt(int number)
{
  // The defaults apply only when the variable is not set at all. The step count serves as the
  // export interval too, so the export falls on the last step.
  const QString steps = qEnvironmentVariable("DODUZ_SPLAT_STEPS", QStringLiteral("50000"));
  const QString splats = qEnvironmentVariable("DODUZ_SPLAT_SPLATS", QStringLiteral("3000000"));
  const QStringList args{m_input,
                         QStringLiteral("--total-steps"),
                         steps,
                         QStringLiteral("--max-splats"),
                         splats,
                         QStringLiteral("--export-every"),
                         steps,
                         QStringLiteral("--export-path"),
                         datasetDir + QStringLiteral("/local_out")};
  auto self = shared_from_this();
  // Brush runs in the cache folder, so the dataset path in its arguments must be absolute.
  runTool(m_brush, args, {}, LocalTrain::cacheDir(), [self, number](std::optional<QString> failure) {
    if (!failure)
      return self->trained();
    if (number == 3 || self->cancelled)
      return self->fail(*failure);
    self->stages[train].label = tr(QStringLiteral("lt_stage_train")) + QStringLiteral(" — ") +
                                tr(QStringLiteral("lt_retry")) + QStringLiteral(" %1/2").arg(number);
    self->changed();
    self->m_clock->after(3000, [self, number] { self->attempt(number + 1); });
  });
}

// Reached after a cancel as well, since runTool then reports no failure; hence the check before
// anything is copied.
void LocalTrainRun::trained()
{
  if (m_stopTicks)
    std::exchange(m_stopTicks, {})();
  if (cancelled)
    return fail({});
  const QString out = datasetDir + QStringLiteral("/local_out");
  // Sorted by time, newest first, so the front one is the latest export.
  const QFileInfoList plys = QDir(out).entryInfoList({QStringLiteral("*.ply")}, QDir::Files, QDir::Time);
  if (plys.isEmpty())
    return fail(tr(QStringLiteral("lt_err_train")));
  const QString result = resultPath(datasetDir);
  // QFile::copy does not overwrite, so an earlier result has to go first.
  QFile::remove(result);
  if (!QFile::copy(plys.front().filePath(), result))
    return fail(QStringLiteral("copie impossible : ") + result);
  outputPly = result;
  stages[train].done = true;
  // Only the photo copy and Brush's output are deleted; the refined and aligned models stay in
  // local_sfm until a later run clears it.
  if (QDir(datasetDir + QStringLiteral("/local_sfm/train/images")).removeRecursively())
    QDir(out).removeRecursively();
  m_finished = true;
  changed();
}

// Starts a tool and calls next when it ends: with none after success or a cancel, otherwise with a
// message for the user. Callers must look at cancelled themselves before going on.
void LocalTrainRun::runTool(const QString& exe, const QStringList& args, std::function<void(const QString&)> onLine,
                            const QString& workingDir, std::function<void(std::optional<QString>)> next)
{
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("RUST_BACKTRACE"), QStringLiteral("1"));
  env.insert(QStringLiteral("RUST_LOG"), QStringLiteral("info"));
  auto self = shared_from_this();
  m_process = runToolLines(
      exe, args, workingDir, env, std::move(onLine), [self, exe, args, next](int status, const QStringList& lines) {
        // Cleared before next is called, because next may start another tool and set it anew.
        self->m_process = nullptr;
        if (self->cancelled || status == 0)
          return next(std::nullopt);
        const QString tool = QFileInfo(exe).fileName();
        if (!self->logPath.isEmpty()) {
          QFile log(self->logPath);
          if (log.open(QIODevice::WriteOnly | QIODevice::Append)) {
            // The arguments are put in last, so a percent sign in one of them is not taken for a
            // placeholder. Appending keeps the blocks of earlier attempts.
            QString block = QStringLiteral("\n=== %1 · %2 (code %3) ===\narguments : %4\n")
                                .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")),
                                     tool)
                                .arg(status)
                                .arg(args.join(QLatin1Char(' ')));
            for (const QString& line : lines)
              block += line + QLatin1Char('\n');
            log.write(block.toUtf8());
          }
        }
        QStringList kept, all;
        for (const QString& line : lines)
          if (!line.trimmed().isEmpty()) {
            all << line;
            if (!isCrashNoise(line))
              kept << line;
          }
        // When every line counts as crash noise, the noise is still better than no text.
        if (kept.isEmpty())
          kept = all;
        // Keeps the last three lines: of ten, those from index 7; with three or fewer the start is
        // 0 and all stay. The message then reads like "brush (1) : first | second | third", with a
        // question mark when the tool printed nothing.
        kept = kept.mid(std::max<qsizetype>(0, kept.size() - 3));
        next(QStringLiteral("%1 (%2) : %3")
                 .arg(tool)
                 .arg(status)
                 .arg(kept.isEmpty() ? QStringLiteral("?") : kept.join(QStringLiteral(" | "))));
      });
}

}  // namespace quarlis::app
