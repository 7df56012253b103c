// COLMAP as the local training and the splat datasets drive it: its switch
// names, merging alike cameras, and poses from the photos alone.
#include "app/common/cloud_request.h"
#include "app/common/tool_child.h"
#include "app/splats/local_train.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QPromise>
#include <QRegularExpression>

#include <algorithm>
#include <memory>

namespace quarlis::app {
namespace {

using cloud::resolve;

// Counts the files directly in the folder, not in subfolders, whose name ends in .jpg in any
// letter case; .jpeg does not count. A missing or empty folder gives 0.
int jpgCount(const QString& folder)
{
  int n = 0;
  QDirIterator it(folder, QDir::Files);
  while (it.hasNext())
    n += it.next().toLower().endsWith(QLatin1String(".jpg")) ? 1 : 0;
  return n;
}

// One pose computation, step after step.
class SfmPose : public std::enable_shared_from_this<SfmPose> {
 public:
  // m_work is built from m_dir, not from dir, because dir has already been moved from by then.
  // This relies on m_dir being declared before m_work.
  SfmPose(QString dir, QString params, std::function<void(const QString&)> log, std::function<void(double)> progress,
          std::shared_ptr<QPromise<bool>> promise)
      : m_dir(std::move(dir)), m_params(std::move(params)), m_log(std::move(log)), m_progress(std::move(progress)),
        m_promise(std::move(promise)), m_work(m_dir + QStringLiteral("/local_sfm"))
  {
  }

  // Must run on an object already owned by a shared_ptr, or shared_from_this() throws. The
  // callbacks of each step hold self, which keeps the object alive after sfmPose() has dropped its
  // own pointer.
  void start()
  {
    auto self = shared_from_this();
    // Getting the tools fills the first 5 % of the bar. A negative fraction carries only a label,
    // so the bar stays where it is.
    LocalTrain::ensureTools([self](const QString& label, double fraction) {
      self->log(label);
      if (fraction >= 0)
        self->progress(0.05 * fraction);
    })
        .then(QCoreApplication::instance(), [self](QMap<QString, QString> tools) { self->tools(tools); })
        .onFailed(QCoreApplication::instance(), [self](const std::exception& e) {
          self->log(QStringLiteral("⚠️ ") + ToolFailure::of(e));
          self->end(false);
        });
  }

 private:
  void tools(const QMap<QString, QString>& tools)
  {
    m_colmap = tools.value(QStringLiteral("colmap"));
    // Starts from an empty work folder: an old db.db would bring in earlier features and matches,
    // and an old sparse/0 could pass for a new result in mapped().
    QDir(m_work).removeRecursively();
    QDir().mkpath(m_work);
    // Serves only as the divisor for the mapper's progress.
    m_photos = jpgCount(m_dir + QStringLiteral("/images"));
    auto self = shared_from_this();
    LocalTrain::colmapOpts(m_colmap).then(QCoreApplication::instance(),
                                          [self](ColmapOpts opts) { self->extract(opts); });
  }

  void extract(const ColmapOpts& opts)
  {
    // Kept because match() needs the same switch names one step later.
    m_opts = opts;
    auto self = shared_from_this();
    // Paths are relative to m_work, where command() runs the tool, so ../images is the dataset's
    // own image folder. All photos share one PINHOLE camera that starts from m_params, which
    // COLMAP expects as fx,fy,cx,cy.
    command(QStringLiteral("feature_extractor"),
            {QStringLiteral("--database_path"), QStringLiteral("db.db"), QStringLiteral("--image_path"),
             QStringLiteral("../images"), QStringLiteral("--ImageReader.camera_model"), QStringLiteral("PINHOLE"),
             QStringLiteral("--ImageReader.single_camera"), QStringLiteral("1"), opts.extractGpu, opts.off,
             QStringLiteral("--ImageReader.camera_params"), m_params},
            [self](const QString& line) {
              // Extraction covers 0.05 to 0.30 of the bar; half the files done gives 0.175.
              if (const auto f = progressFraction(QString::fromLatin1(kProcessedFileLine), line))
                self->progress(0.05 + 0.25 * *f);
            },
            [self] { self->match(); });
  }

  void match()
  {
    auto self = shared_from_this();
    // Sequential matching pairs each photo with its neighbours in name order, so file names must
    // follow the order of capture. Quadratic overlap adds partners at growing distances (1, 2, 4,
    // 8 and so on).
    QStringList args{QStringLiteral("--database_path"),
                     QStringLiteral("db.db"),
                     QStringLiteral("--SequentialMatching.overlap"),
                     QStringLiteral("20"),
                     QStringLiteral("--SequentialMatching.quadratic_overlap"),
                     QStringLiteral("1"),
                     m_opts.matchGpu,
                     m_opts.off};
    // Either empty or a switch with its value, as colmapOpts() found it.
    args << m_opts.matchExtra;
    command(
        QStringLiteral("sequential_matcher"), args,
        [self](const QString& line) {
          if (const auto f = progressFraction(QString::fromLatin1(kMatchingImageLine), line))
            self->progress(0.3 + 0.2 * *f);
        },
        [self] { self->map(); });
  }

  void map()
  {
    // The mapper expects its output folder to exist.
    QDir().mkpath(m_work + QStringLiteral("/sparse"));
    auto self = shared_from_this();
    command(
        QStringLiteral("mapper"),
        {QStringLiteral("--database_path"), QStringLiteral("db.db"), QStringLiteral("--image_path"),
         QStringLiteral("../images"), QStringLiteral("--output_path"), QStringLiteral("sparse"),
         QStringLiteral("--Mapper.ba_global_max_num_iterations"), QStringLiteral("30")},
        [self](const QString& line) {
          // The mapper can announce a photo more than once, for instance when it starts another
          // model, so the share is capped at 1. The max() avoids dividing by zero when no .jpg was
          // counted. With 30 of 120 photos the bar stands at 0.625.
          if (line.contains(QLatin1String("Registering image #"))) {
            ++self->m_registered;
            self->progress(0.5 + 0.5 * std::min(1.0, double(self->m_registered) / std::max(self->m_photos, 1)));
          }
        },
        [self] { self->mapped(); });
  }

  void mapped()
  {
    // The mapper numbers its models from 0, and only the first is used; photos that landed in
    // other models get no pose.
    const QString model = m_work + QStringLiteral("/sparse/0");
    if (!QFileInfo(model).isDir())
      return end(false);
    const QString target = m_dir + QStringLiteral("/sparse/0");
    // Emptied first so that files of an earlier model cannot mix with the new ones.
    QDir(target).removeRecursively();
    copyFolderFiles(model, target);
    auto self = shared_from_this();
    command(QStringLiteral("model_converter"),
            {QStringLiteral("--input_path"), QStringLiteral("sparse/0"), QStringLiteral("--output_path"), target,
             QStringLiteral("--output_type"), QStringLiteral("TXT")},
            {}, [self, target] {
              self->progress(1.0);
              // Reached only if the converter exited with 0. Either format is enough, and the .bin
              // files may already be there from the copy above.
              self->end(QFileInfo::exists(target + QStringLiteral("/images.txt")) ||
                        QFileInfo::exists(target + QStringLiteral("/images.bin")));
            });
  }

  // Runs one COLMAP subcommand in m_work and calls next only on exit status 0. Any other status
  // logs a line and resolves the promise with false, so the chain stops there.
  void command(const QString& name, const QStringList& args, std::function<void(const QString&)> onLine,
               std::function<void()> next)
  {
    auto self = shared_from_this();
    runToolLines(m_colmap, QStringList{name} + args, m_work, QProcessEnvironment::systemEnvironment(),
                 std::move(onLine), [self, name, next](int status, const QStringList& lines) {
                   if (status == 0)
                     return next();
                   // Searches backwards for the last line that is neither blank nor crash noise,
                   // since that one most likely names the cause; "?" remains if there is none.
                   QString last = QStringLiteral("?");
                   for (auto it = lines.crbegin(); it != lines.crend(); ++it)
                     if (!it->trimmed().isEmpty() && !isCrashNoise(*it)) {
                       last = *it;
                       break;
                     }
                   self->log(QStringLiteral("⚠️ SfM : colmap %1 (%2) : %3").arg(name).arg(status).arg(last));
                   self->end(false);
                 });
  }

  void log(const QString& text)
  {
    // Both callbacks are optional; calling an empty std::function would throw.
    if (m_log)
      m_log(text);
  }
  void progress(double f)
  {
    if (m_progress)
      m_progress(f);
  }
  // Each path through the steps ends here once, and no step follows it.
  void end(bool ok) { resolve(m_promise, ok); }

  QString m_dir, m_params;
  std::function<void(const QString&)> m_log;
  std::function<void(double)> m_progress;
  std::shared_ptr<QPromise<bool>> m_promise;
  QString m_work, m_colmap;
  ColmapOpts m_opts;
  int m_photos = 0, m_registered = 0;
};

}  // namespace

// A failed tool or a missing model arrives as false in the future, with no exception to catch.
// datasetDir should be absolute, because COLMAP runs in another working directory.
QFuture<bool> LocalTrain::sfmPose(const QString& datasetDir, const QString& cameraParams,
                                  std::function<void(const QString&)> log, std::function<void(double)> onProgress)
{
  auto p = cloud::promise<bool>();
  std::make_shared<SfmPose>(datasetDir, cameraParams, std::move(log), std::move(onProgress), p)->start();
  return p->future();
}

// Learns the switch names from COLMAP's own help texts, as they differ between versions. The two
// help calls run one after the other, and their exit status is ignored.
QFuture<ColmapOpts> LocalTrain::colmapOpts(const QString& colmap)
{
  auto p = cloud::promise<ColmapOpts>();
  const QString cwd = QDir::tempPath();
  const auto env = QProcessEnvironment::systemEnvironment();
  runToolLines(colmap, {QStringLiteral("feature_extractor"), QStringLiteral("--help")}, cwd, env, {},
               [p, colmap, cwd, env](int, const QStringList& lines) {
                 // A program that did not start leaves only its error text: the Sift names.
                 ColmapOpts opts;
                 if (lines.join(QLatin1Char('\n')).contains(QLatin1String("FeatureExtraction.use_gpu"))) {
                   opts.extractGpu = QStringLiteral("--FeatureExtraction.use_gpu");
                   opts.matchGpu = QStringLiteral("--FeatureMatching.use_gpu");
                 }
                 runToolLines(colmap, {QStringLiteral("sequential_matcher"), QStringLiteral("--help")}, cwd, env, {},
                              [p, opts](int, const QStringList& lines) mutable {
                                const QString help = lines.join(QLatin1Char('\n'));
                                // Takes the first spelling the help mentions and stays empty if
                                // neither appears. The search drops the leading dashes, but the
                                // stored switch keeps them.
                                for (const QString& sw : {QStringLiteral("--SiftMatching.cpu_brute_force_matcher"),
                                                         QStringLiteral("--FeatureMatching.cpu_brute_force_matcher")})
                                  if (help.contains(sw.mid(2))) {
                                    opts.matchExtra = {sw, QStringLiteral("1")};
                                    break;
                                  }
                                resolve(p, opts);
                              });
               });
  return p->future();
}

// Works on the texts alone and writes no file. It returns nothing when there are fewer than two
// cameras, when two differ, or when a line has no space after its id.
std::optional<std::pair<QString, QString>> LocalTrain::collapseIdenticalColmapCameras(const QString& camerasText,
                                                                                      const QString& imagesText)
{
  QString shared;
  int count = 0;
  for (const QString& raw : camerasText.split(QLatin1Char('\n'))) {
    const QString line = raw.trimmed();
    if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
      continue;
    const qsizetype space = line.indexOf(QLatin1Char(' '));
    if (space < 1)
      return std::nullopt;
    // Everything after the id is compared as text: "1 PINHOLE 800 600 ..." and "2 PINHOLE 800 600
    // ..." match, but 500 and 500.0 would count as different.
    const QString description = line.mid(space + 1).trimmed();
    if (count > 0 && description != shared)
      return std::nullopt;
    shared = description;
    ++count;
  }
  if (count < 2)
    return std::nullopt;
  const QString cameras = QStringLiteral("# Camera list\n# CAMERA_ID, MODEL, WIDTH, HEIGHT, PARAMS[]\n1 ") + shared +
                          QLatin1Char('\n');
  static const QRegularExpression spaces(QStringLiteral(R"(\s+)"));
  QString images;
  // images.txt holds two lines per image, the pose and then its 2D points. The points line may be
  // empty, so blank lines have to be counted too; comment lines leave the alternation untouched.
  bool imageNext = true;
  for (const QString& line : imagesText.split(QLatin1Char('\n'))) {
    const QString trimmed = line.trimmed();
    if (trimmed.startsWith(QLatin1Char('#'))) {
      images += line + QLatin1Char('\n');
    } else if (imageNext && !trimmed.isEmpty()) {
      QStringList fields = trimmed.split(spaces);
      // Field 8 is CAMERA_ID and field 9 the file name: "7 1 0 0 0 0 0 0 3 a.jpg" becomes "7 1 0 0
      // 0 0 0 0 1 a.jpg". Shorter lines keep their fields.
      if (fields.size() >= 10)
        fields[8] = QStringLiteral("1");
      images += fields.join(QLatin1Char(' ')) + QLatin1Char('\n');
      imageNext = false;
    } else {
      images += line + QLatin1Char('\n');
      imageNext = true;
    }
  }
  // Text ending in a newline splits into one extra empty piece, which the loop turned into an
  // additional newline. Removing one restores the ending, and an empty points line of the last
  // image survives.
  if (images.endsWith(QLatin1String("\n\n")))
    images.chop(1);
  return std::make_pair(cameras, images);
}

}  // namespace quarlis::app
