/*
 * Opens the viewer's cloud in the separate CloudCompare program. The screen's cloud is saved as a
 * PLY file in a temporary folder, and the program is started on that file and left to run by
 * itself. Pending eraser strokes are committed first, with the export as the follow-up step. The
 * search for the executable runs once and is remembered under a mutex until it is forgotten on
 * request. Failures come back as optional texts, where none means success, and end up as a message
 * on the screen.
 */
#include "app/viewer/cloudcompare.h"

#include "app/core/loc.h"
#include "app/viewer/viewer_screen.h"
#include "app/widgets/messages.h"

#include <QDir>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <memory>
#include <mutex>

namespace quarlis::app {
namespace {

std::mutex detectionMutex;
// The outer optional tells whether the search has run, the inner one what it found. A missing
// program is thus remembered too and not searched for again.
std::optional<std::optional<QString>> detected;

}  // namespace

std::function<bool(const QString&, const QStringList&, QString*)> CloudCompare::start =
    [](const QString& program, const QStringList& args, QString* error) {
      // An argument vector, never a shell line; a new instance each time.
      QProcess child;
      child.setProgram(program);
      child.setArguments(args);
      child.setStandardInputFile(QProcess::nullDevice());
      // A detached process outlives the local QProcess, which is destroyed on return.
      if (child.startDetached())
        return true;
      if (error)
        *error = child.errorString();
      return false;
    };

std::optional<QString> CloudCompare::program()
{
  std::lock_guard lock(detectionMutex);
  if (!detected) {
    const QString found = QStandardPaths::findExecutable(QStringLiteral("CloudCompare"));
    detected = found.isEmpty() ? std::nullopt : std::optional<QString>(found);
  }
  return *detected;
}

bool CloudCompare::available() { return program().has_value(); }

void CloudCompare::forgetDetection()
{
  std::lock_guard lock(detectionMutex);
  detected.reset();
}

std::optional<QString> CloudCompare::openFile(const QString& path)
{
  const std::optional<QString> exe = program();
  if (!exe)
    return QStringLiteral("CloudCompare introuvable.");
  QString error;
  if (!start(*exe, {path}, &error))
    return QStringLiteral("CloudCompare : ") + error;
  return std::nullopt;
}

// Slashes are replaced as well, so the result stays a single file name: "a/b 1" becomes "a_b_1".
QString CloudCompare::safeName(const QString& displayName)
{
  static const QRegularExpression outside(QStringLiteral("[^A-Za-z0-9._-]"));
  QString name = displayName;
  name.replace(outside, QStringLiteral("_"));
  return name.isEmpty() ? QStringLiteral("nuage") : name;
}

QString CloudCompare::privateFolder()
{
  // Kept until the process exits, when QTemporaryDir deletes the folder with its files. Exports
  // with the same name share one path.
  static std::unique_ptr<QTemporaryDir> folder;
  if (!folder || !folder->isValid())
    folder = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/quarlis_cloudcompare-XXXXXX"));
  return folder->isValid() ? folder->path() : QString();
}

void openInCloudCompare(ViewerScreen* screen)
{
  if (!screen || screen->busy())
    return;
  if (!CloudCompare::available()) {
    SnackBar::show(screen, l10n::tr("cloudcompare_missing"));
    return;
  }
  // The write step may run after a commit, when the screen could already be gone.
  QPointer<ViewerScreen> guarded(screen);
  auto write = [guarded] {
    if (!guarded)
      return;
    const QString folder = CloudCompare::privateFolder();
    const auto& save = guarded->engine().saveCloud;
    const QString path = folder + QLatin1Char('/') + CloudCompare::safeName(guarded->cloudName()) + QStringLiteral(".ply");
    // The folder is tested first: if it is empty, the path would point to the file system root. A
    // negative result from the save means failure.
    if (folder.isEmpty() || !save || save(guarded->handle(), path, 1) < 0) {
      SnackBar::show(guarded, l10n::tr("prep_failed"));
      return;
    }
    if (const std::optional<QString> failure = CloudCompare::openFile(path))
      SnackBar::show(guarded, *failure, 8000);
  };
  // Pending eraser strokes belong to the cloud handed over.
  if (screen->tool() == Tool::erase && !screen->eraseStrokes().empty())
    screen->commitErase(write);
  else
    write();
}

}  // namespace quarlis::app
