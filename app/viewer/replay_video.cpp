#include "app/viewer/replay_video.h"

#include "app/common/chunks.h"
#include "app/common/tool_child.h"

#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImageReader>
#include <QFileInfo>
#include <QPainter>
#include <QPainterPath>
#include <QProcess>
#include <QTemporaryFile>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <mutex>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fcntl.h>
#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

namespace quarlis::app {

int64_t replayVideoFrameCount(double duration, double speed, std::optional<int64_t> maxFrames)
{
  int64_t count = 1;
  if (std::isfinite(speed) && speed > 0 && std::isfinite(duration) && duration > 0) {
    const double frames = std::ceil(duration / speed * replayVideoFps);
    // An absurd ratio would overflow the count.
    count = frames >= 9e15 ? int64_t(9e15) : std::max<int64_t>(1, int64_t(frames));
  }
  if (maxFrames && *maxFrames > 0)
    count = std::min(count, *maxFrames);
  return count;
}

QString replayVideoPath(const QString& root)
{
  const QString base = QDir(root).absolutePath();
  const QString name = QFileInfo(base).fileName();
  const QString stem = base + '/' + name + QStringLiteral("_parcours");
  QString path = stem + QStringLiteral(".mp4");
  for (int n = 2; QFileInfo::exists(path); ++n)
    path = stem + '-' + QString::number(n) + QStringLiteral(".mp4");
  return path;
}

QStringList replayVideoArgs(const QString& output)
{
  return {QStringLiteral("-y"),        QStringLiteral("-loglevel"), QStringLiteral("error"),
          QStringLiteral("-f"),        QStringLiteral("rawvideo"),  QStringLiteral("-pix_fmt"),
          QStringLiteral("rgba"),      QStringLiteral("-s"),        QStringLiteral("1920x1080"),
          QStringLiteral("-r"),        QStringLiteral("30"),        QStringLiteral("-i"),
          QStringLiteral("-"),         QStringLiteral("-c:v"),      QStringLiteral("libx264"),
          QStringLiteral("-preset"),   QStringLiteral("veryfast"),  QStringLiteral("-crf"),
          QStringLiteral("24"),        QStringLiteral("-maxrate"),  QStringLiteral("12M"),
          QStringLiteral("-bufsize"),  QStringLiteral("24M"),       QStringLiteral("-pix_fmt"),
          QStringLiteral("yuv420p"),   QStringLiteral("-movflags"), QStringLiteral("+faststart"),
          QStringLiteral("-f"),        QStringLiteral("mp4"),       output};
}

QString replayMmss(double seconds)
{
  const qlonglong s = std::isfinite(seconds) ? std::llround(std::max(0.0, seconds)) : 0;
  return QStringLiteral("%1:%2").arg(s / 60, 2, 10, QChar('0')).arg(s % 60, 2, 10, QChar('0'));
}

QImage decodeReplayInset(const QByteArray& bytes, int width, int height)
{
  QBuffer buffer;
  buffer.setData(bytes);
  QImageReader reader(&buffer);
  QSize size = reader.size();
  if (width <= 0 || height <= 0) {
    width = size.width();
    height = size.height();
  }
  if (width > 0 && height > 0 && size.isValid()) {
    // The decoded picture keeps its own aspect; only its longer side is set.
    const double k = 480.0 / std::max(size.width(), size.height());
    reader.setScaledSize(QSize(std::max(1, int(std::lround(size.width() * k))),
                               std::max(1, int(std::lround(size.height() * k)))));
  }
  QImage image = reader.read();
  return image.isNull() ? QImage() : image.convertToFormat(QImage::Format_RGB32);
}

QRectF replayInsetRect(double x, const ReplayInset& inset)
{
  const double w = inset.image.width(), h = inset.image.height();
  double aspect = 0;
  if (w > 0 && h > 0)
    aspect = inset.landscape ? h / w : w / h;
  if (aspect == 0)
    aspect = 0.75;
  return QRectF(x, 24, 300, 300 / aspect);
}

namespace {

static_assert(Q_BYTE_ORDER == Q_LITTLE_ENDIAN, "pixel byte offsets below assume little-endian words");

// Where red sits in a pixel of four bytes (blue two bytes on, alpha last),
// or none for other formats.
std::optional<int> redOffset(QImage::Format f)
{
  switch (f) {
    case QImage::Format_RGBX8888:
    case QImage::Format_RGBA8888:
    case QImage::Format_RGBA8888_Premultiplied:
      return 0;
    case QImage::Format_RGB32:
    case QImage::Format_ARGB32:
    case QImage::Format_ARGB32_Premultiplied:
      return 2;
    default:
      return std::nullopt;
  }
}

// 255 − the source's alpha times each byte of `d`, rounded as the painter
// rounds its source-over blend, so that a frame blended here is the one a
// painter would give.
inline uint8_t timesInverseAlpha(uint8_t d, uint8_t alpha)
{
  const unsigned t = unsigned(d) * (255u - alpha);
  return uint8_t((t + (t >> 8) + 0x80) >> 8);
}

#if defined(__SSE2__)
// The same for four pixels, the source premultiplied.
inline __m128i sourceOver(__m128i d, __m128i s)
{
  const __m128i low = _mm_set1_epi16(0x00FF), half = _mm_set1_epi16(0x80);
  __m128i inverse = _mm_srli_epi32(_mm_xor_si128(s, _mm_set1_epi32(-1)), 24);
  inverse = _mm_or_si128(inverse, _mm_slli_epi32(inverse, 16));
  __m128i even = _mm_mullo_epi16(_mm_and_si128(d, low), inverse);
  __m128i odd = _mm_mullo_epi16(_mm_srli_epi16(d, 8), inverse);
  even = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(even, _mm_srli_epi16(even, 8)), half), 8);
  odd = _mm_andnot_si128(low, _mm_add_epi16(_mm_add_epi16(odd, _mm_srli_epi16(odd, 8)), half));
  return _mm_add_epi8(s, _mm_or_si128(even, odd));
}
#endif

// Output pixels [x0, x1) of one frame row from render rows `a` and `b`: each
// byte the rounded mean of its 2 × 2 block (whatever the channel order),
// alpha 255, and the layer row `over` blended on when given. One pass over
// the memory: composing is bound by it, beside ffmpeg's own.
void halveSpan(const uchar* a, const uchar* b, uchar* o, const uchar* over, int x0, int x1)
{
  int x = x0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128(), two = _mm_set1_epi16(2);
  const __m128i opaque = _mm_set1_epi32(int(0xFF000000u));
  // The frame is read by the writing thread, not by this one: streamed
  // stores spare the cache and the reads a plain store makes first.
  const bool aligned = (reinterpret_cast<uintptr_t>(o) & 15) == 0;
  auto sum = [&](const uchar* p, const uchar* q, bool high) {
    const __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    return high ? _mm_add_epi16(_mm_unpackhi_epi8(u, zero), _mm_unpackhi_epi8(v, zero))
                : _mm_add_epi16(_mm_unpacklo_epi8(u, zero), _mm_unpacklo_epi8(v, zero));
  };
  for (; x + 4 <= x1; x += 4) {
    const int i = 8 * x;
    // Sixteen-bit sums of the two rows, two source pixels a register.
    const __m128i s0 = sum(a + i, b + i, false), s1 = sum(a + i, b + i, true);
    const __m128i s2 = sum(a + i + 16, b + i + 16, false), s3 = sum(a + i + 16, b + i + 16, true);
    __m128i p01 = _mm_add_epi16(_mm_unpacklo_epi64(s0, s1), _mm_unpackhi_epi64(s0, s1));
    __m128i p23 = _mm_add_epi16(_mm_unpacklo_epi64(s2, s3), _mm_unpackhi_epi64(s2, s3));
    p01 = _mm_srli_epi16(_mm_add_epi16(p01, two), 2);
    p23 = _mm_srli_epi16(_mm_add_epi16(p23, two), 2);
    __m128i px = _mm_or_si128(_mm_packus_epi16(p01, p23), opaque);
    if (over)
      px = sourceOver(px, _mm_loadu_si128(reinterpret_cast<const __m128i*>(over + 4 * x)));
    if (aligned)
      _mm_stream_si128(reinterpret_cast<__m128i*>(o + 4 * x), px);
    else
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 4 * x), px);
  }
#endif
  for (; x < x1; ++x) {
    const int i = 8 * x;
    uchar* px = o + 4 * x;
    for (int c = 0; c < 4; ++c) px[c] = uchar((a[i + c] + a[i + c + 4] + b[i + c] + b[i + c + 4] + 2) >> 2);
    px[3] = 255;
    if (over)
      for (int c = 0; c < 4; ++c) px[c] = uchar(over[4 * x + c] + timesInverseAlpha(px[c], over[4 * x + 3]));
  }
}

// Each byte of the frame the mean of its 2 × 2 block of the render, at
// exactly twice the frame's size, made opaque, with `layer` (premultiplied
// in the frame's channel order, `covered` its rows' spans) laid over: the
// same smoothing and blend as a painter's, one pass instead of three.
void halveInto(const QImage& src, QImage& out, const QImage* layer, const std::vector<std::pair<int, int>>* covered)
{
  const int width = out.width(), height = out.height();
  const int layerRows = layer ? std::min(layer->height(), height) : 0;
  uchar* const bits = out.bits();
  const qsizetype stride = out.bytesPerLine();
  const auto rows = [&](int, int64_t begin, int64_t end) {
    for (int y = int(begin); y < int(end); ++y) {
      const uchar* a = src.constScanLine(2 * y);
      const uchar* b = src.constScanLine(2 * y + 1);
      uchar* o = bits + y * stride;
      if (y >= layerRows) {
        halveSpan(a, b, o, nullptr, 0, width);
        continue;
      }
      // Whole groups of four around the layer's covered pixels.
      const auto [first, last] = (*covered)[size_t(y)];
      const int from = std::min(width, first & ~3), to = std::min(width, (last + 3) & ~3);
      if (from >= to) {
        halveSpan(a, b, o, nullptr, 0, width);
        continue;
      }
      const uchar* over = layer->constScanLine(y);
      halveSpan(a, b, o, nullptr, 0, from);
      halveSpan(a, b, o, over, from, to);
      halveSpan(a, b, o, nullptr, to, width);
    }
#if defined(__SSE2__)
    _mm_sfence();  // the streamed stores seen before the frame is handed on
#endif
  };
  // Two threads finish the frame sooner for the main thread, which also
  // renders; more would only share the same memory bandwidth.
  forChunks(height, 2, rows);
}

}  // namespace

namespace {

void paintInsets(QPainter& p, const std::vector<ReplayInset>& insets)
{
  p.setRenderHint(QPainter::SmoothPixmapTransform, true);
  p.setRenderHint(QPainter::Antialiasing, true);
  double x = 24;
  for (const ReplayInset& inset : insets) {
    if (inset.image.isNull())
      continue;
    const QRectF r = replayInsetRect(x, inset);
    QPainterPath clip;
    clip.addRoundedRect(r, 10, 10);
    p.save();
    p.setClipPath(clip);
    if (inset.landscape) {
      // Turned a quarter counter-clockwise about the inset's centre: the
      // landscape photo's width runs down the portrait inset.
      p.translate(r.center());
      p.rotate(-90);
      p.drawImage(QRectF(-r.height() / 2, -r.width() / 2, r.height(), r.width()), inset.image);
    } else {
      p.drawImage(r, inset.image);
    }
    p.restore();
    p.setPen(QPen(QColor(255, 255, 255, int(std::lround(0.54 * 255))), 2));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(r, 10, 10);
    x += 312;
  }
}

}  // namespace

const QImage& ReplayInsetLayer::layer(const std::vector<ReplayInset>& insets, QImage::Format frame)
{
  const QImage::Format format =
      redOffset(frame) == 0 ? QImage::Format_RGBA8888_Premultiplied : QImage::Format_ARGB32_Premultiplied;
  std::vector<std::pair<qint64, bool>> key;
  for (const ReplayInset& inset : insets) key.emplace_back(inset.image.cacheKey(), inset.landscape);
  if (key != m_key || m_layer.isNull() || m_layer.format() != format) {
    // As tall as the tallest inset with its outline; the frame's width.
    double bottom = 1;
    for (const ReplayInset& inset : insets)
      if (!inset.image.isNull())
        bottom = std::max(bottom, replayInsetRect(0, inset).bottom() + 2);
    m_layer = QImage(replayVideoWidth, std::min(replayVideoHeight, int(std::ceil(bottom))), format);
    m_layer.fill(Qt::transparent);
    QPainter p(&m_layer);
    paintInsets(p, insets);
    p.end();
    m_key = std::move(key);
    m_covered.assign(size_t(m_layer.height()), {0, 0});
    for (int y = 0; y < m_layer.height(); ++y) {
      const auto* px = reinterpret_cast<const quint32*>(m_layer.constScanLine(y));
      int first = 0, last = m_layer.width();
      while (first < last && px[first] == 0) ++first;
      while (last > first && px[last - 1] == 0) --last;
      m_covered[size_t(y)] = {first, last};
    }
  }
  return m_layer;
}

QImage& ReplayInsetLayer::frameBuffer(QImage::Format format)
{
  std::erase_if(m_frames, [&](const QImage& f) { return f.format() != format; });
  for (QImage& f : m_frames)
    if (f.isDetached()) {
      // Its last other holder (the writing thread) has let go: no copy on
      // writing, and the fence keeps its reads before our writes.
      std::atomic_thread_fence(std::memory_order_acquire);
      return f;
    }
  // A frame composing, one being written, one waiting and one whose pages
  // the pipe still holds: four suffice.
  // Past that a caller keeps its frames, which are then its own.
  if (m_frames.size() >= 4)
    m_frames.erase(m_frames.begin());
  return m_frames.emplace_back(replayVideoWidth, replayVideoHeight, format);
}

QImage composeReplayFrame(const QImage& rendered, const std::vector<ReplayInset>& insets, ReplayInsetLayer* cache)
{
  const bool exactHalf = !rendered.isNull() && redOffset(rendered.format()) &&
                         rendered.width() == 2 * replayVideoWidth && rendered.height() == 2 * replayVideoHeight;
  if (exactHalf) {
    // The render's channel order kept: RGBA bytes (the GPU's) are piped as
    // they are.
    const QImage::Format format = redOffset(rendered.format()) == 0 ? QImage::Format_RGBX8888 : QImage::Format_RGB32;
    if (cache) {
      QImage& frame = cache->frameBuffer(format);
      const QImage& layer = cache->layer(insets, format);
      halveInto(rendered, frame, &layer, &cache->m_covered);
      return frame;
    }
    QImage frame(replayVideoWidth, replayVideoHeight, format);
    halveInto(rendered, frame, nullptr, nullptr);
    QPainter p(&frame);
    paintInsets(p, insets);
    p.end();
    return frame;
  }
  QImage frame(replayVideoWidth, replayVideoHeight, QImage::Format_RGB32);
  frame.fill(Qt::black);
  QPainter p(&frame);
  if (!rendered.isNull()) {
    p.setRenderHint(QPainter::SmoothPixmapTransform, true);
    p.drawImage(QRectF(0, 0, replayVideoWidth, replayVideoHeight), rendered);
  }
  if (cache)
    p.drawImage(QPoint(0, 0), cache->layer(insets, frame.format()));
  else
    paintInsets(p, insets);
  p.end();
  return frame;
}

QString ReplayVideoTiming::perFrame(int64_t frames) const
{
  static const char* const names[] = {"rendu", "compose", "relecture", "ffmpeg"};
  QStringList items;
  const double n = double(std::max<int64_t>(1, frames));
  for (size_t i = 0; i < us.size(); ++i)
    items << QStringLiteral("%1 %2").arg(QLatin1String(names[i])).arg(std::llround(double(us[i]) / 1000.0 / n));
  return items.join(QStringLiteral(", "));
}

// The writing thread: frames queued by write(), read back as RGBA and
// spliced whole into ffmpeg's input pipe, which only this side holds open
// for writing.
struct ReplayVideoEncoder::Feed {
  static constexpr size_t kAhead = 2;

  int fd = -1;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<QImage> queue;
  std::atomic<int64_t> readBackUs{0};
  bool writing = false, closing = false, failed = false;
  // The last frame spliced: the pipe holds its pages, not a copy, until
  // ffmpeg has read them.
  QImage held;
  std::thread thread;

  ~Feed()
  {
    if (fd >= 0)
      ::close(fd);
  }

  // The frame's pages go into the pipe as they are: ffmpeg's read is the one
  // copy, as from a file. The pipe holds less than a frame, so once this
  // frame is all in, ffmpeg has read every page of the one before, whose
  // buffer may then be drawn into again.
  bool spliceAll(const QImage& rgba)
  {
    iovec left{const_cast<uchar*>(rgba.constBits()), size_t(rgba.sizeInBytes())};
    while (left.iov_len > 0) {
      const ssize_t n = ::vmsplice(fd, &left, 1, 0);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return false;
      left.iov_base = static_cast<char*>(left.iov_base) + n, left.iov_len -= size_t(n);
    }
    held = rgba;
    return true;
  }

  void run()
  {
    // A closed input answers EPIPE here instead of ending the program.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    for (;;) {
      QImage frame;
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return closing || !queue.empty(); });
        if (queue.empty())
          break;
        frame = std::move(queue.front());
        queue.pop_front();
        writing = true;
      }
      QElapsedTimer clock;
      clock.start();
      // The frame's own bytes when it is already RGBA (an opaque RGBX frame
      // is: its fourth byte is 255).
      const QImage::Format f = frame.format();
      const QImage rgba = f == QImage::Format_RGBA8888 || f == QImage::Format_RGBX8888
                              ? frame
                              : frame.convertToFormat(QImage::Format_RGBA8888);
      frame = QImage();
      readBackUs += clock.nsecsElapsed() / 1000;
      const bool ok = !rgba.isNull() && spliceAll(rgba);
      {
        std::lock_guard lock(mutex);
        writing = false;
        if (!ok) {
          failed = true;
          queue.clear();
        }
      }
      changed.notify_all();
      if (!ok)
        break;
    }
    const timespec none{};
    while (sigtimedwait(&pipeSignal, nullptr, &none) > 0) {
    }
  }
};

namespace {

int pipeMaxSize()
{
  QFile limit(QStringLiteral("/proc/sys/fs/pipe-max-size"));
  bool ok = false;
  const int size = limit.open(QIODevice::ReadOnly) ? limit.readAll().trimmed().toInt(&ok) : 0;
  return ok && size > 0 ? size : 1 << 20;
}

// ffmpeg's input and our end of it (`fds[1]`): a pipe of at most half a
// frame (the feed relies on it holding less than one).
bool openInput(int fds[2])
{
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return false;
  // Larger than the default saves wake-ups; the default is fine when refused.
  ::fcntl(fds[1], F_SETPIPE_SZ, std::min(pipeMaxSize(), replayVideoWidth * replayVideoHeight * 4 / 2));
  // ffmpeg's end above the standard descriptors (ours may be closed), which
  // the child sets up before taking it as its input.
  if (fds[0] <= STDERR_FILENO) {
    const int moved = ::fcntl(fds[0], F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) {
      const int error = errno;
      ::close(fds[0]), ::close(fds[1]);
      errno = error;
      return false;
    }
    ::close(fds[0]);
    fds[0] = moved;
  }
  return true;
}

}  // namespace

ReplayVideoEncoder::ReplayVideoEncoder() = default;

ReplayVideoEncoder::~ReplayVideoEncoder() { kill(); }

std::optional<QString> ReplayVideoEncoder::start(const QString& ffmpeg, const QString& output)
{
  kill();
  int fds[2];
  if (!openInput(fds))
    return QString::fromLocal8Bit(std::strerror(errno));
  m_err = std::make_unique<QTemporaryFile>();
  if (!m_err->open()) {
    ::close(fds[0]), ::close(fds[1]);
    const QString why = m_err->errorString();
    m_err.reset();
    return why;
  }
  m_process = std::make_unique<QProcess>();
  m_process->setProcessChannelMode(QProcess::SeparateChannels);
  // ffmpeg's end becomes its standard input in the child, over the null
  // device (instead of a pipe of QProcess's own).
  m_process->setStandardInputFile(QProcess::nullDevice());
  m_process->setChildProcessModifier([input = fds[0]] { ::dup2(input, STDIN_FILENO); });
  m_process->setStandardOutputFile(QProcess::nullDevice());
  m_process->setStandardErrorFile(m_err->fileName());
  endWithThisProgram(*m_process);
  m_process->start(ffmpeg, replayVideoArgs(output));
  ::close(fds[0]);
  if (!m_process->waitForStarted(10000)) {
    ::close(fds[1]);
    const QString why = m_process->errorString();
    m_process.reset();
    m_err.reset();
    return why;
  }
  m_feedFailed = false;
  m_readBackUs = 0;
  m_feed = std::make_unique<Feed>();
  m_feed->fd = fds[1];
  m_feed->thread = std::thread([feed = m_feed.get()] { feed->run(); });
  return std::nullopt;
}

int64_t ReplayVideoEncoder::readBackUs() const { return m_feed ? m_feed->readBackUs.load() : m_readBackUs; }

bool ReplayVideoEncoder::running() const { return m_process && m_process->state() != QProcess::NotRunning; }

bool ReplayVideoEncoder::waitEnded(int ms)
{
  if (!running())
    return true;
  return m_process->waitForFinished(ms);
}

std::optional<QString> ReplayVideoEncoder::write(const QImage& frame)
{
  if (!running() || !m_feed)
    return QStringLiteral("ffmpeg arrêté");
  if (frame.width() != replayVideoWidth || frame.height() != replayVideoHeight)
    return QStringLiteral("relecture image");
  Feed& feed = *m_feed;
  std::unique_lock lock(feed.mutex);
  // Pacing on ffmpeg: a minute without it taking a frame is a stalled child.
  const bool room = feed.changed.wait_for(lock, std::chrono::seconds(60), [&] {
    return feed.failed || feed.queue.size() + (feed.writing ? 1 : 0) < Feed::kAhead;
  });
  if (feed.failed || !room)
    return QStringLiteral("ffmpeg arrêté");
  feed.queue.push_back(frame);
  lock.unlock();
  feed.changed.notify_all();
  return std::nullopt;
}

void ReplayVideoEncoder::stopFeed(bool drop)
{
  if (!m_feed)
    return;
  {
    std::lock_guard lock(m_feed->mutex);
    if (drop)
      m_feed->queue.clear();
    m_feed->closing = true;
  }
  m_feed->changed.notify_all();
  m_feed->thread.join();
  m_feedFailed = m_feed->failed;
  m_readBackUs = m_feed->readBackUs;
  m_inPipe = std::move(m_feed->held);
  m_feed.reset();  // closes our end: ffmpeg sees the end of its input
}

std::optional<QString> ReplayVideoEncoder::finish()
{
  if (!m_process)
    return QStringLiteral("ffmpeg arrêté");
  stopFeed(false);
  m_process->waitForFinished(-1);
  m_inPipe = QImage();
  const bool crashed = m_process->exitStatus() != QProcess::NormalExit;
  const int status = crashed ? -1 : m_process->exitCode();
  m_process.reset();
  QByteArray err;
  if (m_err) {
    QFile file(m_err->fileName());
    if (file.open(QIODevice::ReadOnly))
      err = file.readAll();
    m_err.reset();
  }
  if (status != 0)
    return QStringLiteral("ffmpeg %1 : %2").arg(status).arg(QString::fromUtf8(err).trimmed());
  // Ended well without reading every frame: the video lacks its end.
  if (m_feedFailed)
    return QStringLiteral("ffmpeg arrêté");
  return std::nullopt;
}

void ReplayVideoEncoder::kill()
{
  if (m_process && m_process->state() != QProcess::NotRunning) {
    // First, so that a write blocked on the input fails at once.
    m_process->kill();
    m_process->waitForFinished(5000);
  }
  stopFeed(true);
  m_inPipe = QImage();
  m_process.reset();
  m_err.reset();
}

}  // namespace quarlis::app
