/*
 * Builds the application's folder paths from the environment and /proc, and checks type, owner and
 * mode bits with lstat, which does not follow a final link.
 */
#include "platform/app_folders.h"

#include <QDir>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

namespace quarlis::platform {

QString appSupportFolder()
{
  QString base = qEnvironmentVariable("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME counts as unset.
  if (base.isEmpty() || !QDir::isAbsolutePath(base))
    base = QDir::homePath() + "/.local/share";
  return base + "/Quarlis";
}

QString programFolder() { return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath().section('/', 0, -2); }

bool makePrivateFolder(const QString& path)
{
  if (!QDir().mkpath(path))
    return false;
  ::chmod(QFile::encodeName(path).constData(), 0700);
  // The answer is the state read back here, so a folder owned by another user gives false whatever
  // chmod did.
  return isPrivateFolder(path);
}

bool isPrivateFolder(const QString& path)
{
  struct stat st {};
  if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
    return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

bool isOwnFile(const QString& path)
{
  struct stat st {};
  if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
    return false;
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
}

}  // namespace quarlis::platform
