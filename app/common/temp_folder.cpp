/*
 * Makes private folders with mkdtemp and ties their life to an object that holds a lock on them.
 * Construction first sweeps abandoned folders of the same prefix, then makes its own and locks it.
 */
#include "app/common/temp_folder.h"

#include "engine/core/common/folder_lock.h"

#include <QDir>
#include <QFile>

#include <cstdio>
#include <utility>

#include <stdlib.h>
#include <unistd.h>

namespace quarlis::app {

namespace {

QString makeFolderIn(const QString& root, const QString& prefix)
{
  // mkdtemp replaces the six X's in this buffer, which then holds the folder's real path.
  QByteArray pattern = QFile::encodeName(root + QLatin1Char('/') + prefix + QStringLiteral("XXXXXX"));
  return ::mkdtemp(pattern.data()) ? QFile::decodeName(pattern) : QString();
}

}  // namespace

QString makeTempFolder(const QString& prefix) { return makeFolderIn(QDir::tempPath(), prefix); }

TempFolder::TempFolder(const QString& prefix) : TempFolder(prefix, QDir::tempPath()) {}

TempFolder::TempFolder(const QString& prefix, const QString& root)
{
  const std::string rootName = QFile::encodeName(root).toStdString();
  for (const std::string& gone : talvex::sweepAbandonedWorkFolders(rootName, QFile::encodeName(prefix).toStdString()))
    std::fprintf(stderr, "[temp] dossier abandonné supprimé : %s\n", gone.c_str());
  m_path = makeFolderIn(root, prefix);
  if (!m_path.isEmpty())
    m_lock = talvex::holdWorkFolder(QFile::encodeName(m_path).toStdString());
}

TempFolder::~TempFolder() { remove(); }

void TempFolder::remove()
{
  // The lock is closed only after the deletion, so the folder stays marked as owned while it is
  // being emptied. Clearing both members makes a second call harmless.
  if (!m_path.isEmpty())
    QDir(m_path).removeRecursively();
  m_path.clear();
  if (m_lock >= 0)
    ::close(std::exchange(m_lock, -1));
}

QString TempFolder::release()
{
  // The mark goes before the lock is let go, so no sweep can meet a mark with a free lock. The
  // emptied path then leaves the destructor nothing to delete.
  if (!m_path.isEmpty())
    QFile::remove(m_path + QLatin1Char('/') + QLatin1String(talvex::kWorkFolderLock));
  if (m_lock >= 0)
    ::close(std::exchange(m_lock, -1));
  return std::exchange(m_path, QString());
}

}  // namespace quarlis::app
