/*
 * Loads a scan's 360 video names and recording times from JSON, checks the named files on disk,
 * and copies a video in through a partial file renamed at the end. Names are filtered at load, so
 * a path built from a loaded name stays in the video360 folder. One cheap check of size and header
 * decides what is missing, refuses a source before the copy and judges the partial file after it.
 * The asynchronous import runs the blocking one on a pool thread and posts progress to the
 * application's event loop.
 */
#include "app/tours/video360_manifest.h"

#include <QDir>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QMetaObject>
#include <QPointer>
#include <QtConcurrent>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

namespace quarlis::app {

namespace {

constexpr qint64 kMinVideoBytes = 1048576;
// Bytes per copy step: progress comes after each.
constexpr size_t kChunk = size_t(8) << 20;

// A manifest entry as a file name: text as it stands, numbers and booleans
// as their text; anything else is no name.
QString nameOf(const QJsonValue& v)
{
  switch (v.type()) {
    case QJsonValue::String:
      return v.toString();
    case QJsonValue::Double: {
      const double d = v.toDouble();
      // Whole numbers go through qint64 for plain digits, as the 'g' format may turn to an
      // exponent; under 2^53 the cast is exact and in range. 12 gives "12", while 1.5 takes the
      // line below.
      if (std::floor(d) == d && std::fabs(d) < 9007199254740992.0)
        return QString::number(qint64(d));
      return QString::number(d, 'g', QLocale::FloatingPointShortest);
    }
    case QJsonValue::Bool:
      return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    default:
      return {};
  }
}

// Only a plain file name stays inside the video360 folder through localPath.
bool plainFileName(const QString& name)
{
  return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") && !name.contains('/') &&
         !name.contains('\\') && !name.contains(QChar(0));
}

// An absent key and null both count as 0; a value of another type, such as the text "100", sets
// `bad`. The flag is never cleared here, so one flag gathers the result of several calls.
std::optional<double> epoch(const QJsonObject& root, const char* key, bool& bad)
{
  const QJsonValue v = root.value(QLatin1String(key));
  if (v.isUndefined() || v.isNull())
    return 0.0;
  if (!v.isDouble()) {
    bad = true;
    return std::nullopt;
  }
  return v.toDouble();
}

QString failureText(const char* reason, const QString& path)
{
  return QString::fromUtf8(reason) + QStringLiteral(" : ") + path;
}

QString systemFailure(int error, const QString& path)
{
  return QString::fromLocal8Bit(std::strerror(error)) + QStringLiteral(" : ") + path;
}

class Fd {
 public:
  explicit Fd(int fd) : m_fd(fd) {}
  ~Fd() { close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return m_fd; }
  bool ok() const { return m_fd >= 0; }
  // Hands back the result of ::close, since a failed write may be reported only there. The -1
  // keeps the destructor from closing a number the system may have given to another file since.
  int close()
  {
    const int r = m_fd >= 0 ? ::close(m_fd) : 0;
    m_fd = -1;
    return r;
  }

 private:
  int m_fd;
};

// Copies from `in` to `out` until the end of `in`, chunk by chunk. Answers 0
// or the errno of the failure, with `fromSource` telling which side failed.
int copyChunks(int in, int out, qint64 total, qint64& copied, const std::function<void(double)>& onProgress,
               bool& fromSource)
{
  bool inKernel = true;
  std::vector<char> buffer;
  for (;;) {
    ssize_t n = -1;
    if (inKernel) {
      // Null offsets make the kernel use and advance the descriptors' own positions, so a later
      // switch to read and write goes on from the same byte.
      n = ::copy_file_range(in, nullptr, out, nullptr, kChunk, 0);
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
        inKernel = false;  // not between these files: through our memory
        continue;
      }
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0) {
        // Which side failed is not told: ask the source alone.
        const int error = errno;
        char probe;
        fromSource = ::pread(in, &probe, 1, 0) < 0;
        return error;
      }
    } else {
      if (buffer.empty())
        buffer.resize(kChunk);
      n = ::read(in, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0) {
        fromSource = true;
        return errno;
      }
      // write may take fewer bytes than asked, so the rest is offered again. A write of 0 bytes
      // ends as EIO, or the loop could turn forever.
      for (ssize_t done = 0; done < n;) {
        const ssize_t w = ::write(out, buffer.data() + done, size_t(n - done));
        if (w < 0 && errno == EINTR)
          continue;
        if (w <= 0) {
          fromSource = false;
          return w < 0 ? errno : EIO;
        }
        done += w;
      }
    }
    // Success means the end of the source, not `total` bytes: a source that grew is copied past
    // its first length, and the caller then sees the mismatch.
    if (n == 0)
      return 0;
    copied += n;
    if (onProgress)
      onProgress(total > 0 ? double(copied) / double(total) : 0.0);
  }
}

}  // namespace

std::optional<Video360Manifest> Video360Manifest::load(const QString& scanFolder)
{
  // With an empty folder the path below would be "/video360/manifest.json", at the root of the
  // disk.
  if (scanFolder.isEmpty())
    return std::nullopt;
  const QString path = scanFolder + QStringLiteral("/video360/manifest.json");
  QFile file(path);
  if (!file.exists() || !file.open(QIODevice::ReadOnly))
    return std::nullopt;
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
  if (error.error != QJsonParseError::NoError || !doc.isObject())
    return std::nullopt;
  const QJsonObject root = doc.object();

  Video360Manifest m;
  const QJsonValue files = root.value(QLatin1String("files"));
  if (!files.isUndefined() && !files.isNull()) {
    if (!files.isArray())
      return std::nullopt;
    // A refused name is dropped alone and the load goes on: ["../up.dido", "ok.dido"] keeps
    // "ok.dido".
    for (const QJsonValue& v : files.toArray())
      if (const QString name = nameOf(v); plainFileName(name))
        m.files << name;
  }
  bool bad = false;
  const auto start = epoch(root, "start_epoch", bad);
  const auto stop = epoch(root, "stop_epoch", bad);
  if (bad)
    return std::nullopt;
  m.startEpoch = *start;
  m.stopEpoch = *stop;
  m.folder = QDir::cleanPath(scanFolder + QStringLiteral("/video360"));
  return m;
}

bool Video360Manifest::plausible(const QString& path)
{
  const QByteArray name = QFile::encodeName(path);
  const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  Fd file(fd);
  struct stat st {};
  // Size and type come from the open descriptor, so they belong to the same file as the bytes read
  // below. A directory can be opened for reading and is refused here.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < kMinVideoBytes)
    return false;
  char head[12];
  ssize_t got = 0;
  while (got < ssize_t(sizeof head)) {
    const ssize_t n = ::pread(fd, head + got, sizeof head - size_t(got), got);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    got += n;
  }
  return got >= 8 && std::memcmp(head + 4, "ftyp", 4) == 0;
}

QStringList Video360Manifest::missing() const
{
  QStringList out;
  for (const QString& name : files)
    if (!plausible(localPath(name)))
      out << name;
  return out;
}

qint64 Video360Manifest::duration() const
{
  // The difference is rounded, not each end: from 0.4 to 1.6 is 1.2 and gives 1, where rounding
  // the ends first would give 2.
  return stopEpoch > startEpoch ? qint64(std::llround(stopEpoch - startEpoch)) : 0;
}

std::optional<QString> Video360Manifest::importFileBlocking(const QString& source, const QString& destination,
                                                            const std::function<void(double)>& onProgress)
{
  // Twelve bytes tell a source that can never pass before gigabytes are copied.
  if (!plausible(source))
    return failureText(kSourceInvalide, source);

  // Beside the destination, so the final rename stays within one folder and replaces the old file
  // in one step.
  const QString partial = destination + QStringLiteral(".part");
  const QString folder = QFileInfo(partial).absolutePath();
  if (!QDir().mkpath(folder))
    return failureText("dossier impossible à créer", folder);
  Fd in(::open(QFile::encodeName(source).constData(), O_RDONLY | O_CLOEXEC));
  if (!in.ok())
    return systemFailure(errno, source);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0)
    return systemFailure(errno, source);
  // The length before the copy is the base of the progress and what the partial file must measure
  // at the end.
  const qint64 total = qint64(st.st_size);

  const QByteArray partialName = QFile::encodeName(partial);
  Fd out(::open(partialName.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!out.ok())
    return systemFailure(errno, partial);
  // Whatever goes wrong from here, the partial file goes: the destination's
  // folder never keeps a piece of a video (a full disk gets its space back).
  qint64 copied = 0;
  bool fromSource = false;
  if (const int error = copyChunks(in.get(), out.get(), total, copied, onProgress, fromSource)) {
    out.close();
    ::unlink(partialName.constData());
    return systemFailure(error, fromSource ? source : partial);
  }
  struct stat written {};
  const bool measured = ::fstat(out.get(), &written) == 0;
  // Kept now because the close below may overwrite errno; fstat itself had to come before it,
  // while the descriptor was open.
  const int measureError = errno;
  if (out.close() != 0) {
    const int error = errno;
    ::unlink(partialName.constData());
    return systemFailure(error, partial);
  }
  if (!measured) {
    ::unlink(partialName.constData());
    return systemFailure(measureError, partial);
  }
  if (qint64(written.st_size) != total) {
    ::unlink(partialName.constData());
    return failureText(kCopieIncomplete, destination);
  }
  // The source may have been rewritten at the same length during the copy, so the header is judged
  // again on what was written.
  if (!plausible(partial)) {
    ::unlink(partialName.constData());
    return failureText(kSourceInvalide, source);
  }
  if (::rename(partialName.constData(), QFile::encodeName(destination).constData()) != 0) {
    const int error = errno;
    ::unlink(partialName.constData());
    return systemFailure(error, destination);
  }
  return std::nullopt;
}

QFuture<std::optional<QString>> Video360Manifest::importFile(const QString& source, const QString& destination,
                                                             QObject* context, std::function<void(double)> onProgress)
{
  // The worker only carries this pointer along; it is tested on the application's thread, so
  // `context` must be destroyed on that thread for the test to hold. With a null `context` no
  // progress is delivered.
  QPointer<QObject> receiver(context);
  return QtConcurrent::run([source, destination, receiver, onProgress = std::move(onProgress)] {
    std::function<void(double)> forward;
    if (onProgress)
      // Delivered on the event loop, where the receiver's life is known.
      forward = [receiver, onProgress](double fraction) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [receiver, onProgress, fraction] {
              if (receiver)
                onProgress(fraction);
            },
            Qt::QueuedConnection);
      };
    return importFileBlocking(source, destination, forward);
  });
}

}  // namespace quarlis::app
