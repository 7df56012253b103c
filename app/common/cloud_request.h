#pragma once
// What every request to the maker's processing service shares: the form
// encoding, one exchange with its time-outs, and the reading of a JSON answer
// whose fields may have the wrong type.
#include <QByteArray>
#include <QFile>
#include <QIODevice>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QNetworkReply>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

class QNetworkAccessManager;

namespace quarlis::app::cloud {

// A value percent-encoded as a URI component: all but ASCII letters, digits
// and - _ . ! ~ * ' ( ) as the percent-encoded bytes of its UTF-8 form.
QByteArray uriComponent(const QString& value);
// key=value pairs joined by '&', keys as they are, values encoded.
QByteArray formBody(const std::vector<std::pair<QString, QString>>& fields);

struct Exchange {
  QByteArray method = "GET";
  QUrl url;
  std::optional<QString> token;  // X-User-Token
  std::vector<std::pair<QByteArray, QByteArray>> headers;  // more header lines, in this order
  QByteArray contentType;
  QByteArray body;
  QIODevice* device = nullptr;  // a streamed body instead of `body` (with its length)
  qint64 deviceLength = 0;
  int headTimeoutSec = 0;     // bounds the wait for the answer's head; 0: none
  int connectTimeoutSec = 0;  // bounds the wait until the request is on the wire; 0: none
  int answerTimeoutSec = 0;   // bounds the wait for the answer's head once the whole body is sent; 0: none
  // Called with the bytes of the body handed to the network so far.
  std::function<void(qint64 sent)> onSent;
  // The answer's body written here as it arrives instead of being kept;
  // onReceived gets the bytes so far and the announced length (-1: none).
  QIODevice* sink = nullptr;
  std::function<void(qint64 received, qint64 length)> onReceived;
};

struct Answer {
  enum class Failure { none, unreachable, timeout, other };
  Failure failure = Failure::none;
  QString errorText;  // the failure's own text
  int status = 0;
  QByteArray body;
  qint64 received = 0;  // the body's bytes (also those given to a sink)
  qint64 length = -1;   // the announced length; -1: none
  QList<QNetworkReply::RawHeaderPair> headers;
  // The values of a header (lower-case name), in the answer's order.
  QList<QByteArray> header(const QByteArray& name) const;
  bool ok() const { return failure == Failure::none; }
};

// Sends one request through `client` (which the caller owns) and calls `done`
// on the event loop with the whole answer; not at all when `context` goes.
void send(QNetworkAccessManager* client, Exchange exchange, QObject* context, std::function<void(Answer)> done);

// Multipart form bodies. The boundary is "----quarlis" and the time in
// microseconds since the epoch; a field is its part whole, a file part is
// given as its head, then its bytes, then the next part or the tail.
QByteArray multipartBoundary();
QByteArray multipartField(const QByteArray& boundary, const QByteArray& name, const QString& value);
QByteArray multipartFileHead(const QByteArray& boundary, const QByteArray& name, const QByteArray& fileName,
                             const QByteArray& type);
QByteArray multipartTail(const QByteArray& boundary);

// A body sent as a stream: a head, a file's bytes, a tail; never whole in memory.
class PartsDevice : public QIODevice {
 public:
  PartsDevice(QByteArray head, const QString& path, QByteArray tail);
  bool open(OpenMode mode) override;
  void close() override;
  bool isSequential() const override { return false; }
  qint64 size() const override;
  qint64 headSize() const { return m_head.size(); }
  bool seek(qint64 pos) override;

 protected:
  qint64 readData(char* data, qint64 max) override;
  qint64 writeData(const char*, qint64) override { return -1; }

 private:
  QByteArray m_head;
  QFile m_file;
  QByteArray m_tail;
};

// A POST of a multipart body read from `body` (open, of a known size) with
// the session's token.
Exchange multipartPost(const QUrl& url, const QString& token, const QByteArray& boundary, QIODevice* body);

// An Exchange::onSent for a body whose `size` bytes of content follow
// `headSize` bytes: once each piece of `piece` bytes (the last one shorter)
// is wholly handed to the network, onProgress(end of the piece / size).
std::function<void(qint64 sent)> pieceProgress(qint64 headSize, qint64 size, qint64 piece,
                                               std::function<void(double)> onProgress);

// A field of an answer that has the wrong type (or an answer that is not a
// JSON object, or not UTF-8): the call failed as "reseau" or its equivalent.
struct Unreadable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The body as a JSON object, read as strict UTF-8; throws Unreadable.
QJsonObject jsonObject(const QByteArray& body);
// `ok` is true (the boolean).
bool isOk(const QJsonObject& answer);
// Optional typed fields: absent or null gives none; another type throws.
std::optional<QString> text(const QJsonObject& o, const QString& key);
std::optional<double> number(const QJsonObject& o, const QString& key);
// A number without a fraction; a fractional one throws.
std::optional<qint64> integer(const QJsonObject& o, const QString& key);
std::optional<QJsonObject> object(const QJsonObject& o, const QString& key);

}  // namespace quarlis::app::cloud

#include <QCoreApplication>
#include <QFuture>
#include <QPromise>
#include <memory>

namespace quarlis::app::cloud {

// One exchange on a client of its own, closed when the answer is in. An
// empty address fails at once as unreachable.
void call(Exchange exchange, std::function<void(Answer)> done);

// A child process of the cloud operations (zip, unzip), from an argument
// vector, awaited on the event loop: its exit code (-1 when it did not start
// or crashed) and its error output (or why it did not start).
struct ProgramRun {
  int exitCode = -1;
  QString errorText;
  bool ok() const { return exitCode == 0; }
};
void runProgram(const QString& program, const QStringList& arguments, const QString& workDir,
                std::function<void(ProgramRun)> done);

// A secret of the store; a value an earlier version kept in the
// preferences under the same key is moved into the store at its first read.
QFuture<std::optional<QString>> readMovingSecret(const QString& entry);

// A started promise and its resolution, for the asynchronous operations.
template <typename T>
std::shared_ptr<QPromise<T>> promise()
{
  auto p = std::make_shared<QPromise<T>>();
  p->start();
  return p;
}
template <typename T, typename V>
void resolve(const std::shared_ptr<QPromise<T>>& p, V&& value)
{
  p->addResult(std::forward<V>(value));
  p->finish();
}

// Ends the promise with a failure whose text is `text` (a std::runtime_error).
template <typename T>
void reject(const std::shared_ptr<QPromise<T>>& p, const QString& text)
{
  p->setException(std::make_exception_ptr(std::runtime_error(text.toStdString())));
  p->finish();
}

// Runs `next` on the GUI thread's event loop once `future` has its value.
template <typename T, typename F>
void after(QFuture<T> future, F&& next)
{
  future.then(QCoreApplication::instance(), std::forward<F>(next));
}

}  // namespace quarlis::app::cloud
