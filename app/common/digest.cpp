/*
 * Computes SHA-256 and HMAC-SHA-256 digests as hex text. Bytes in memory go through Qt in one
 * call, while a file is fed to OpenSSL block by block, so its size does not affect memory use.
 */
#include "app/common/digest.h"

#include <QCryptographicHash>
#include <QFile>
#include <QMessageAuthenticationCode>

#include <openssl/evp.h>

#include <memory>

namespace quarlis::app {

QString sha256Hex(QByteArrayView bytes)
{
  return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

std::optional<QString> sha256FileHex(const QString& path)
{
  // OpenSSL's digest uses the processor's SHA instructions: archives of
  // several GiB hash more than twice as fast as with QCryptographicHash.
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly))
    return std::nullopt;
  // Frees the context on each early return.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return std::nullopt;
  // Blocks of 1 MiB; left unset because only the `n` bytes just read are hashed.
  QByteArray block(1 << 20, Qt::Uninitialized);
  for (;;) {
    const qint64 n = file.read(block.data(), block.size());
    if (n < 0)
      return std::nullopt;
    // End of file; an empty file still gets the digest of empty input.
    if (n == 0)
      break;
    if (EVP_DigestUpdate(ctx.get(), block.constData(), size_t(n)) != 1)
      return std::nullopt;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1)
    return std::nullopt;
  // SHA-256 sets `length` to 32, which gives 64 characters.
  return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest), int(length)).toHex());
}

QString hmacSha256Hex(QByteArrayView key, QByteArrayView message)
{
  return QString::fromLatin1(
      QMessageAuthenticationCode::hash(message.toByteArray(), key.toByteArray(), QCryptographicHash::Sha256).toHex());
}

}  // namespace quarlis::app
