/*
 * Gives SHA-256 digests and HMACs as lowercase hexadecimal text.
 */
#include "app/digest.h"

#include <QCryptographicHash>
#include <QFile>
#include <QMessageAuthenticationCode>

namespace quarlis::app {

QString sha256Hex(QByteArrayView bytes)
{
  return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

std::optional<QString> sha256FileHex(const QString& path)
{
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly))
    return std::nullopt;
  QCryptographicHash hash(QCryptographicHash::Sha256);
  // Reads the file to its end in pieces; a read error gives nothing, not the digest of a part.
  if (!hash.addData(&file))
    return std::nullopt;
  return QString::fromLatin1(hash.result().toHex());
}

QString hmacSha256Hex(QByteArrayView key, QByteArrayView message)
{
  // Qt takes the message before the key, the reverse of this function.
  return QString::fromLatin1(
      QMessageAuthenticationCode::hash(message.toByteArray(), key.toByteArray(), QCryptographicHash::Sha256).toHex());
}

}  // namespace quarlis::app
