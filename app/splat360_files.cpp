/*
 * Creates a uniquely named folder and deletes it with its owner; when mkdtemp fails the path stays
 * empty and nothing is removed.
 */
#include "app/splat360_files.h"

#include <QDir>
#include <QFile>

#include <stdlib.h>

namespace quarlis::app {

TempFolder::TempFolder(const QString& prefix)
{
  QByteArray pattern = QFile::encodeName(QDir::tempPath() + '/' + prefix + QStringLiteral("XXXXXX"));
  if (::mkdtemp(pattern.data()))
    m_path = QFile::decodeName(pattern);
}

TempFolder::~TempFolder()
{
  if (!m_path.isEmpty())
    QDir(m_path).removeRecursively();
}

}  // namespace quarlis::app
