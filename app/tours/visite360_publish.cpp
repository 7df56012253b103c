// A tour sent to the maker's service, which hosts it and answers its public
// address: the tour's own files zipped without compression, then one
// multipart POST streamed from the archive with the session's token.
#include "app/tours/visite360.h"

#include "app/cloud/cloud_splat.h"
#include "app/common/cloud_request.h"
#include "app/common/temp_folder.h"

#include <QDir>
#include <QFileInfo>

#include <memory>
#include <stdexcept>

namespace quarlis::app {
namespace {

using cloud::Answer;

const QStringList kWebExtensions = {"html", "js", "css", "json", "jpg", "jpeg", "png", "depth", "webp", "svg"};

// The names of the tour's files that a web host needs, in text order. A
// link that leads out of the folder is left out, as the tour server does:
// zip would send what it points at.
QStringList publishedNames(const QString& folder)
{
  QStringList names;
  const QString root = QFileInfo(folder).canonicalFilePath() + QLatin1Char('/');
  for (const QFileInfo& f : QDir(folder).entryInfoList(QDir::Files | QDir::Hidden, QDir::NoSort)) {
    const QString name = f.fileName();
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (f.isSymLink() && !f.canonicalFilePath().startsWith(root))
      continue;
    if (dot >= 0 && kWebExtensions.contains(name.mid(dot + 1).toLower()))
      names << name;
  }
  names.sort();
  return names;
}

// The service's answer: the address, or the failure's text.
QString publishedUrl(const Answer& answer)
{
  if (!answer.ok())
    throw std::runtime_error(answer.failure == Answer::Failure::timeout ? answer.errorText.toStdString() : "reseau");
  try {
    const QJsonObject o = cloud::jsonObject(answer.body);
    if (answer.status == 200 && cloud::isOk(o))
      return cloud::text(o, QStringLiteral("url")).value_or(QString());
    const std::optional<QString> error = cloud::text(o, QStringLiteral("error"));
    throw std::runtime_error((error ? *error : QStringLiteral("HTTP %1").arg(answer.status)).toStdString());
  } catch (const cloud::Unreadable& e) {
    throw std::runtime_error(e.what());
  }
}

}  // namespace

QFuture<QString> Visite360::_zip(const QString& folder)
{
  auto p = cloud::promise<QString>();
  const QStringList names = publishedNames(folder);
  if (names.isEmpty()) {
    cloud::reject(p, QStringLiteral("visite_vide"));
    return p->future();
  }
  auto temp = std::make_shared<TempFolder>(QStringLiteral("visite360_"));
  if (!temp->ok()) {
    cloud::reject(p, QStringLiteral("zip: mkdtemp ") + QDir::tempPath());
    return p->future();
  }
  const QString archive = temp->path() + QStringLiteral("/visite.zip");
  // "./" before each name: a name beginning with "-" is never read as an option.
  QStringList arguments{QStringLiteral("-q"), QStringLiteral("-r"), QStringLiteral("-0"), archive};
  for (const QString& name : names)
    arguments << QStringLiteral("./") + name;
  cloud::runProgram(QStringLiteral("zip"), arguments, folder, [p, temp, archive](cloud::ProgramRun run) {
    if (!run.ok())
      return cloud::reject(p, QStringLiteral("zip: ") + run.errorText);
    temp->release();
    cloud::resolve(p, archive);
  });
  return p->future();
}

QFuture<QString> Visite360::publier(const QString& folder, const QString& name, std::function<void(double)> onProgress)
{
  auto p = cloud::promise<QString>();
  cloud::after(DidazEvidi::token(), [p, folder, name, onProgress](std::optional<QString> token) {
    if (!token || token->isEmpty())
      return cloud::reject(p, QStringLiteral("compte_requis"));
    _zip(folder)
        .then(QCoreApplication::instance(),
              [p, name, onProgress, token = *token](const QString& archive) {
                const QString dir = QFileInfo(archive).absolutePath();
                const QByteArray boundary = cloud::multipartBoundary();
                const QByteArray head = cloud::multipartField(boundary, "name", name) +
                                        cloud::multipartFileHead(boundary, "tour", "tour.zip", "application/zip");
                auto body = std::make_shared<cloud::PartsDevice>(head, archive, cloud::multipartTail(boundary));
                if (!body->open(QIODevice::ReadOnly)) {
                  QDir(dir).removeRecursively();
                  return cloud::reject(p, archive + QStringLiteral(" : illisible"));
                }
                const qint64 size = QFileInfo(archive).size();
                cloud::Exchange e =
                    cloud::multipartPost(DidazEvidi::actionUrl(QStringLiteral("tour_publish")), token, boundary, body.get());
                e.answerTimeoutSec = publishAnswerSec;
                e.onSent = cloud::pieceProgress(head.size(), size, publishPiece, onProgress);
                cloud::call(std::move(e), [p, body, dir](Answer answer) {
                  body->close();
                  QDir(dir).removeRecursively();
                  try {
                    cloud::resolve(p, publishedUrl(answer));
                  } catch (const std::exception& failure) {
                    cloud::reject(p, QString::fromUtf8(failure.what()));
                  }
                });
              })
        .onFailed(QCoreApplication::instance(),
                  [p](const std::exception& failure) { cloud::reject(p, QString::fromUtf8(failure.what())); });
  });
  return p->future();
}

}  // namespace quarlis::app
