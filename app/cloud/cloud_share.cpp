/*
 * Reduces a point cloud to a compact RVPV preview and runs the account calls around it: publishing
 * a share, switching it off and sending it by e-mail. Each of these calls waits for the session
 * token, sends at most one request and settles one promise, so failures arrive as values in the
 * result. The upload stores the project id it gets back in the preferences, under a key derived
 * from the cloud path. The next upload sends that id along and revocation needs it to name the
 * share, while mailing takes the id from its caller and touches no preference.
 */
#include "app/cloud/cloud_share.h"

#include "app/cloud/cloud_splat.h"
#include "app/common/cloud_request.h"
#include "app/common/digest.h"
#include "app/core/loc.h"
#include "app/core/prefs.h"

#include <QBuffer>
#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

namespace quarlis::app {

using cloud::Answer;
using cloud::Exchange;
using cloud::Unreadable;

namespace {

void putU32(char* at, quint32 v) { qToLittleEndian(v, at); }
void putF32(char* at, float v)
{
  // memcpy takes over the bit pattern without converting the value, so the integer helper can
  // order the bytes: 1.0f is 0x3F800000 and is stored as 00 00 80 3F.
  quint32 bits;
  std::memcpy(&bits, &v, 4);
  qToLittleEndian(bits, at);
}

// Cuts the fraction toward zero, so 41.9 gives 41. When no number can be read the result is 0,
// which upload treats as no project id.
qint64 wholeNumber(const QJsonObject& o, const char* key)
{
  return qint64(std::trunc(cloud::number(o, QString::fromLatin1(key)).value_or(0)));
}

}  // namespace

// Hashing gives a key of fixed length whatever characters the path holds. The path text is hashed
// as it stands, so another spelling of the same path finds no earlier share.
QString CloudShare::_key(const QString& cloudPath)
{
  return QStringLiteral("share_pid_") + sha256Hex(cloudPath.toUtf8()).left(16);
}

// 0 stands for "never shared": upload sends it as it is, revoke refuses to go on with it.
qint64 CloudShare::previousProject(const QString& cloudPath) { return Prefs::value(_key(cloudPath), 0).toLongLong(); }

// Passes twice over the same strided points: first to find their box, then to write them relative
// to its centre. Both arrays must hold 3 * count values. The centre is not stored in the block, so
// a reader gets the shape but not the original position.
QByteArray CloudShare::buildRvpv(const float* positions, const std::uint8_t* colours, qint64 count)
{
  if (count < 1)
    return {};
  // The division rounds up so that the kept count cannot pass maxPoints: 5,000,000 points give
  // stride 3 and 1,666,667 kept, where rounding down would give stride 2 and 2,500,000.
  const qint64 stride = count <= maxPoints ? 1 : (count + maxPoints - 1) / maxPoints;
  const qint64 n = (count + stride - 1) / stride;
  double lo[3], hi[3];
  for (int a = 0; a < 3; ++a) {
    // Starting with the bounds crossed lets the first number replace both. If an axis holds only
    // NaN they stay crossed, which the centre below tests for.
    lo[a] = std::numeric_limits<double>::infinity();
    hi[a] = -std::numeric_limits<double>::infinity();
  }
  for (qint64 i = 0; i < count; i += stride)
    for (int a = 0; a < 3; ++a) {
      const double v = positions[i * 3 + a];
      // A NaN takes no part in the box, but its point is still written, so the block holds exactly
      // n points.
      if (std::isnan(v))
        continue;
      lo[a] = std::min(lo[a], v);
      hi[a] = std::max(hi[a], v);
    }
  double centre[3];
  for (int a = 0; a < 3; ++a)
    centre[a] = lo[a] <= hi[a] ? (lo[a] + hi[a]) / 2 : 0.0;  // an axis with no number is left as it is
  // Twelve header bytes, then 12 position and 3 colour bytes per point: two points make 42 bytes.
  // The memory may start uninitialised because the writes below cover all of it.
  QByteArray out(12 + 15 * n, Qt::Uninitialized);
  char* p = out.data();
  std::memcpy(p, "RVPV", 4);
  putU32(p + 4, 1);
  putU32(p + 8, quint32(n));
  char* xyz = p + 12;
  char* rgb = p + 12 + 12 * n;
  for (qint64 k = 0, i = 0; k < n; ++k, i += stride) {
    // The subtraction is done in double and narrowed once at the end. Rounding the centre to float
    // first would shift the points when coordinates are large.
    for (int a = 0; a < 3; ++a)
      putF32(xyz + k * 12 + a * 4, float(double(positions[i * 3 + a]) - centre[a]));
    std::memcpy(rgb + k * 3, colours + i * 3, 3);
  }
  return out;
}

QFuture<ShareUpload> CloudShare::upload(const QByteArray& preview, const QString& name,
                                        std::function<void(double)> onProgress, const std::optional<QString>& pass,
                                        const QString& cloudPath)
{
  auto p = cloud::promise<ShareUpload>();
  cloud::after(DidazEvidi::token(), [=](std::optional<QString> token) {
    if (!token || token->isEmpty()) {
      cloud::resolve(p, ShareUpload{std::nullopt, QStringLiteral("compte_requis")});
      return;
    }
    // Turns away the empty array buildRvpv returns for no points, and a bare 12-byte header; a
    // block with one point already has 27 bytes.
    if (preview.size() < 16) {
      cloud::resolve(p, ShareUpload{std::nullopt, QStringLiteral("apercu_manquant")});
      return;
    }
    const qint64 previous = previousProject(cloudPath);
    const QByteArray boundary = cloud::multipartBoundary();
    QByteArray head = cloud::multipartField(boundary, "name", name) +
                      cloud::multipartField(boundary, "sha256", sha256Hex(preview)) +
                      cloud::multipartField(boundary, "project", QString::number(previous));
    // An empty password counts as none, and the field is then left out of the form.
    if (pass && !pass->isEmpty())
      head += cloud::multipartField(boundary, "pass", *pass);
    // The file part comes last, so the preview lies in one piece between head and tail and
    // head.size() is its offset for the progress count.
    head += cloud::multipartFileHead(boundary, "preview", "preview.bin", "application/octet-stream");
    const QByteArray tail = cloud::multipartTail(boundary);
    // The request gets only a raw pointer to this buffer. The answer handler captures the shared
    // pointer, which keeps the buffer alive until the answer is in.
    auto body = std::make_shared<QBuffer>();
    body->setData(head + preview + tail);
    body->open(QIODevice::ReadOnly);

    Exchange e = cloud::multipartPost(DidazEvidi::actionUrl(QStringLiteral("share")), *token, boundary, body.get());
    e.headTimeoutSec = 600;
    // One progress call per slice of the preview, once the network took it.
    e.onSent = cloud::pieceProgress(head.size(), preview.size(), sliceBytes, onProgress);
    cloud::call(std::move(e), [p, body, cloudPath](Answer answer) {
      if (!answer.ok()) {
        cloud::resolve(p, ShareUpload{std::nullopt, answer.failure == Answer::Failure::unreachable
                                                          ? QStringLiteral("reseau")
                                                          : answer.errorText});
        return;
      }
      try {
        const QJsonObject o = cloud::jsonObject(answer.body);
        // Both the status and the ok flag must agree: a body saying ok under status 500 is a
        // failure.
        if (answer.status == 200 && cloud::isOk(o)) {
          ShareLink link;
          link.projectId = wholeNumber(o, "project");
          link.url = cloud::text(o, "url").value_or(QString());
          link.days = wholeNumber(o, "days");
          link.points = wholeNumber(o, "points");
          // Keeps what precedes the first space: "2025-06-30 14:05:00" becomes "2025-06-30", and
          // text without a space stays whole.
          link.expiresAt = cloud::text(o, "expires_at").value_or(QString()).section(' ', 0, 0);
          // Without a usable id the one stored earlier is kept rather than overwritten with 0.
          if (link.projectId > 0)
            Prefs::setValue(_key(cloudPath), link.projectId);
          cloud::resolve(p, ShareUpload{link, {}});
          return;
        }
        const std::optional<QString> error = cloud::text(o, "error");
        cloud::resolve(p, ShareUpload{std::nullopt, error ? *error : QStringLiteral("HTTP %1").arg(answer.status)});
      } catch (const Unreadable& e) {
        // An error page that is not JSON still says its status.
        cloud::resolve(p, ShareUpload{std::nullopt, answer.status != 200 ? QStringLiteral("HTTP %1").arg(answer.status)
                                                                         : QString::fromUtf8(e.what())});
      }
    });
  });
  return p->future();
}

// Forgets the stored id only once the service has answered 200, so a failed attempt can be
// repeated. False covers a missing session, no stored share and a failed request alike.
QFuture<bool> CloudShare::revoke(const QString& cloudPath)
{
  auto p = cloud::promise<bool>();
  cloud::after(DidazEvidi::token(), [p, cloudPath](std::optional<QString> token) {
    const qint64 id = previousProject(cloudPath);
    if (!token || token->isEmpty() || id <= 0) {
      cloud::resolve(p, false);
      return;
    }
    Exchange e;
    e.method = "POST";
    e.url = DidazEvidi::actionUrl(QStringLiteral("share_off"), id);
    e.token = *token;
    e.contentType = "application/x-www-form-urlencoded";
    e.body = "project=" + QByteArray::number(id);
    e.headTimeoutSec = 30;
    cloud::call(std::move(e), [p, cloudPath](Answer answer) {
      const bool off = answer.ok() && answer.status == 200;
      if (off)
        Prefs::remove(_key(cloudPath));
      cloud::resolve(p, off);
    });
  });
  return p->future();
}

// The result is the reverse of a success flag: an empty optional means sent, a value is the reason
// it was not.
QFuture<std::optional<QString>> CloudShare::sendByMail(qint64 projectId, const QString& to, const QString& note)
{
  auto p = cloud::promise<std::optional<QString>>();
  cloud::after(DidazEvidi::token(), [=](std::optional<QString> token) {
    if (!token || token->isEmpty()) {
      cloud::resolve(p, std::optional<QString>(QStringLiteral("compte_requis")));
      return;
    }
    Exchange e;
    e.method = "POST";
    e.url = DidazEvidi::actionUrl(QStringLiteral("share_mail"));
    e.token = *token;
    e.contentType = "application/x-www-form-urlencoded";
    // Each text is encoded by itself, so an & in the note cannot start a new field and a + arrives
    // as %2B instead of being read as a space.
    e.body = "project=" + QByteArray::number(projectId) + "&to=" + cloud::uriComponent(to.trimmed()) +
             "&note=" + cloud::uriComponent(note) + "&lang=" + cloud::uriComponent(Loc::instance().lang());
    e.headTimeoutSec = 30;
    cloud::call(std::move(e), [p](Answer answer) {
      if (!answer.ok()) {
        cloud::resolve(p, std::optional<QString>(
                              answer.failure == Answer::Failure::unreachable ? QStringLiteral("reseau") : answer.errorText));
        return;
      }
      try {
        const QJsonObject o = cloud::jsonObject(answer.body);
        if (answer.status == 200 && cloud::isOk(o)) {
          cloud::resolve(p, std::optional<QString>());
          return;
        }
        const std::optional<QString> error = cloud::text(o, "error");
        cloud::resolve(p, std::optional<QString>(error ? *error : QStringLiteral("HTTP %1").arg(answer.status)));
      } catch (const Unreadable& e) {
        cloud::resolve(p, std::optional<QString>(answer.status != 200 ? QStringLiteral("HTTP %1").arg(answer.status)
                                                                      : QString::fromUtf8(e.what())));
      }
    });
  });
  return p->future();
}

}  // namespace quarlis::app
