#pragma once
// Share links: a cloud reduced to a compact preview (RVPV) is published on
// the maker's service under the signed-in account, and can be revoked or
// sent by e-mail. The share's project id is kept per cloud file.
#include <QByteArray>
#include <QFuture>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

namespace quarlis::app {

struct ShareLink {
  QString url;
  qint64 projectId = 0;
  qint64 days = 0;
  qint64 points = 0;
  QString expiresAt;  // date part of the service's expiry time
};

// An upload's link, or the text of its failure.
struct ShareUpload {
  std::optional<ShareLink> link;
  QString error;
};

class CloudShare {
 public:
  static constexpr qint64 maxPoints = 2'000'000;
  static constexpr qint64 sliceBytes = 262'144;

  // The RVPV block: "RVPV", version 1, n, then n centred float positions,
  // then n colours; at most maxPoints points by a regular stride.
  static QByteArray buildRvpv(const float* positions, const std::uint8_t* colours, qint64 count);
  static QFuture<ShareUpload> upload(const QByteArray& preview, const QString& name,
                                     std::function<void(double fraction)> onProgress,
                                     const std::optional<QString>& pass, const QString& cloudPath);
  static QFuture<bool> revoke(const QString& cloudPath);
  // None when the service sent the link, else an error word or text.
  static QFuture<std::optional<QString>> sendByMail(qint64 projectId, const QString& to, const QString& note);
  static qint64 previousProject(const QString& cloudPath);
  // The preference key of a cloud file's share project.
  static QString _key(const QString& cloudPath);
};

}  // namespace quarlis::app
