/*
 * Creates a uniquely named folder with mkdtemp, leaves the path empty when that fails, and deletes
 * the folder with its contents on remove or destruction.
 */
#include "app/temp_folder.h"

#include <QDir>
#include <QFile>

#include <stdlib.h>

namespace quarlis::app {

TempFolder::TempFolder(const QString& prefix)
{
  QByteArray pattern = QFile::encodeName(QDir::tempPath() + QLatin1Char('/') + prefix + QStringLiteral("XXXXXX"));
  if (::mkdtemp(pattern.data()))
    m_path = QFile::decodeName(pattern);
}

TempFolder::~TempFolder() { remove(); }

void TempFolder::remove()
{
  if (!m_path.isEmpty())
    QDir(m_path).removeRecursively();
  m_path.clear();
}

}  // namespace quarlis::app
