#include "app/common/temp_folder.h"

#include <QDir>
#include <QFile>

#include <stdlib.h>

namespace quarlis::app {

QString makeTempFolder(const QString& prefix)
{
  QByteArray pattern = QFile::encodeName(QDir::tempPath() + QLatin1Char('/') + prefix + QStringLiteral("XXXXXX"));
  return ::mkdtemp(pattern.data()) ? QFile::decodeName(pattern) : QString();
}

TempFolder::TempFolder(const QString& prefix) : m_path(makeTempFolder(prefix)) {}

TempFolder::~TempFolder() { remove(); }

void TempFolder::remove()
{
  if (!m_path.isEmpty())
    QDir(m_path).removeRecursively();
  m_path.clear();
}

}  // namespace quarlis::app
