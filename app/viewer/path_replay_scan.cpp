/*
 * Simulates a corridor scan, extracts it with the application model and hands each caller its own
 * copy of the cloud and trajectory. The slow part is the callback given to sharedFolder, which
 * leaves the two files in the shared folder and reports failure by returning false. The copying
 * after it runs on each call.
 */
#include "app/viewer/path_replay_scan.h"

#include "app/models/app_model.h"
#include "testing/build_paths.h"
#include "testing/qt/widget_test.h"
#include "testing/shared_scans.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

namespace quarlis::app {

QString copyReplayScan(const QString& folder, QString* error)
{
  QString why;
  std::string shared;
  try {
    shared = quarlis::testing::sharedFolder("replay_corridor", [&why](const std::string& dir) {
      const QString scan = QString::fromStdString(dir) + "/scan";
      const QString scansim = QString::fromStdString(quarlis::testing::binaryPath("testing/scansim/scansim"));
      // Short and sparse: the replay needs a trajectory with turns and a
      // cloud around it, not a dense one.
      if (QProcess::execute(scansim, {"--scene", "corridor", "--corridor-length", "20", "--seconds", "24", "--points",
                                      "2500", "--no-labels", scan}) != 0) {
        why = "scansim failed";
        return false;
      }
      AppModel model;
      if (model.engineError) {
        why = *model.engineError;
        return false;
      }
      model.accept(scan);
      model.useNewEngine = false;
      model.extract();
      // Extraction runs on after extract() returns, so this waits up to five minutes, and then
      // still checks the stage, since a failed run also stops being busy.
      if (!quarlis::testing::waitFor([&] { return !model.busy(); }, 300000) || model.stage != Stage::done) {
        why = "extraction: " + model.status;
        return false;
      }
      const QString clouds = scan + "/Point clouds/LIDAR_scansim_slam";
      const QString out = QString::fromStdString(dir);
      const bool copied = QFile::copy(clouds + ".ply", out + "/corridor.ply") &&
                          QFile::copy(clouds + ".trajectory.txt", out + "/corridor.trajectory.txt");
      if (!copied)
        why = "extraction wrote no cloud or trajectory";
      QDir(scan).removeRecursively();
      return copied;
    });
  } catch (const std::exception& e) {
    // A reason noted by the callback is more precise than the exception's text, so it wins.
    if (error)
      *error = why.isEmpty() ? QString::fromUtf8(e.what()) : why;
    return {};
  }
  QDir().mkpath(folder);
  const QString from = QString::fromStdString(shared);
  for (const char* name : {"corridor.ply", "corridor.trajectory.txt"}) {
    // QFile::copy refuses to overwrite, so a file left from an earlier call has to go first.
    QFile::remove(folder + '/' + name);
    if (!QFile::copy(from + '/' + name, folder + '/' + name)) {
      if (error)
        *error = QStringLiteral("copy of %1 failed").arg(QString::fromLatin1(name));
      return {};
    }
  }
  return folder + "/corridor.ply";
}

}  // namespace quarlis::app
