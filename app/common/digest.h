#pragma once
// SHA-256 and HMAC-SHA-256 as lower-case hexadecimal: the one hashing helper
// of the application (service signatures, share previews, manifests).
#include <QByteArrayView>
#include <QString>

#include <optional>

namespace quarlis::app {

QString sha256Hex(QByteArrayView bytes);
// The digest of a file's bytes, read as a stream; none when it cannot be read.
std::optional<QString> sha256FileHex(const QString& path);
// `key` is used as its bytes as given (a text key is not decoded from hex).
QString hmacSha256Hex(QByteArrayView key, QByteArrayView message);

}  // namespace quarlis::app
