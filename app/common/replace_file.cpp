/*
 * Puts new content under an existing file name by a direct rename, by a reserved neighbouring name
 * or by a chunked copy through a save file.
 */
#include "app/common/replace_file.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <stdlib.h>
#include <unistd.h>

namespace quarlis::app {

bool replaceFile(const QString& from, const QString& to, QString* error)
{
  // rename(2) replaces the target in one step; QFile::rename refuses an existing one.
  if (std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0)
    return true;
  if (error)
    *error = QString::fromLocal8Bit(std::strerror(errno));
  return false;
}

QString reserveNameBeside(const QString& target)
{
  const QFileInfo info(target);
  QByteArray pattern =
      QFile::encodeName(info.absolutePath() + QStringLiteral("/.") + info.fileName() + QStringLiteral(".XXXXXX.part"));
  // The 5 is the length of ".part", which follows the six X's. The call writes the chosen name
  // into the pattern, so the pattern then holds the real path.
  const int fd = ::mkstemps(pattern.data(), 5);
  if (fd < 0)
    return {};
  ::close(fd);
  return QFile::decodeName(pattern);
}

bool copyReplacing(const QString& from, const QString& to, QString* error)
{
  QFile source(from);
  QSaveFile target(to);
  auto fail = [&](const QString& why) {
    target.cancelWriting();
    if (error)
      *error = why;
    return false;
  };
  if (!source.open(QIODevice::ReadOnly))
    return fail(source.errorString());
  if (!target.open(QIODevice::WriteOnly))
    return fail(target.errorString());
  QByteArray chunk;
  while (!(chunk = source.read(1 << 20)).isEmpty())
    if (target.write(chunk) != chunk.size())
      return fail(target.errorString());
  // An empty chunk ends the loop both at the end of the file and on a read error. Without this
  // check a truncated copy would be committed over the target.
  if (source.error() != QFileDevice::NoError)
    return fail(source.errorString());
  if (!target.commit()) {
    if (error)
      *error = target.errorString();
    return false;
  }
  return true;
}

}  // namespace quarlis::app
