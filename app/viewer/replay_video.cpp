#include "app/viewer/replay_video.h"

#include <QBuffer>
#include <QDir>
#include <QImageReader>
#include <QFileInfo>
#include <QPainter>
#include <QPainterPath>
#include <QProcess>

#include <cmath>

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
          output};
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

bool fourBytesAPixel(QImage::Format f)
{
  switch (f) {
    case QImage::Format_RGB32:
    case QImage::Format_ARGB32:
    case QImage::Format_ARGB32_Premultiplied:
    case QImage::Format_RGBX8888:
    case QImage::Format_RGBA8888:
    case QImage::Format_RGBA8888_Premultiplied:
      return true;
    default:
      return false;
  }
}

// An image of four bytes a pixel at exactly twice the frame's size, each
// byte the mean of its 2 × 2 block (whatever the channel order, which stays
// the render's): the same smoothing as a painter's, ten times cheaper, and
// no conversion of the GPU's RGBA on the way to ffmpeg.
QImage halved(const QImage& src)
{
  QImage out(src.width() / 2, src.height() / 2, src.format());
  const int bytes = out.width() * 4;
  for (int y = 0; y < out.height(); ++y) {
    const uchar* a = src.constScanLine(2 * y);
    const uchar* b = src.constScanLine(2 * y + 1);
    uchar* o = out.scanLine(y);
    for (int x = 0; x < bytes; x += 4)
      for (int c = 0; c < 4; ++c) {
        const int i = 2 * x + c;
        o[x + c] = uchar((a[i] + a[i + 4] + b[i] + b[i + 4] + 2) >> 2);
      }
  }
  return out;
}

}  // namespace

QImage composeReplayFrame(const QImage& rendered, const std::vector<ReplayInset>& insets)
{
  QImage frame;
  const bool exactHalf = !rendered.isNull() && fourBytesAPixel(rendered.format()) &&
                         rendered.width() == 2 * replayVideoWidth && rendered.height() == 2 * replayVideoHeight;
  if (exactHalf) {
    frame = halved(rendered);
  } else {
    frame = QImage(replayVideoWidth, replayVideoHeight, QImage::Format_RGB32);
    frame.fill(Qt::black);
  }
  QPainter p(&frame);
  p.setRenderHint(QPainter::SmoothPixmapTransform, true);
  p.setRenderHint(QPainter::Antialiasing, true);
  if (!rendered.isNull() && !exactHalf)
    p.drawImage(QRectF(0, 0, replayVideoWidth, replayVideoHeight), rendered);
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

ReplayVideoEncoder::ReplayVideoEncoder() = default;

ReplayVideoEncoder::~ReplayVideoEncoder() { kill(); }

std::optional<QString> ReplayVideoEncoder::start(const QString& ffmpeg, const QString& output)
{
  m_process = std::make_unique<QProcess>();
  m_process->setProcessChannelMode(QProcess::SeparateChannels);
  m_process->setStandardOutputFile(QProcess::nullDevice());
  QProcess* proc = m_process.get();
  QObject::connect(proc, &QProcess::readyReadStandardError, proc, [this, proc] { m_err += proc->readAllStandardError(); });
  m_process->start(ffmpeg, replayVideoArgs(output));
  if (!m_process->waitForStarted(10000)) {
    const QString why = m_process->errorString();
    m_process.reset();
    return why;
  }
  return std::nullopt;
}

bool ReplayVideoEncoder::running() const { return m_process && m_process->state() != QProcess::NotRunning; }

bool ReplayVideoEncoder::waitEnded(int ms)
{
  if (!running())
    return true;
  return m_process->waitForFinished(ms);
}

std::optional<QString> ReplayVideoEncoder::write(const QImage& frame)
{
  if (!running())
    return QStringLiteral("ffmpeg arrêté");
  const QImage rgba = frame.format() == QImage::Format_RGBA8888 ? frame : frame.convertToFormat(QImage::Format_RGBA8888);
  if (rgba.isNull() || rgba.width() != replayVideoWidth || rgba.height() != replayVideoHeight)
    return QStringLiteral("relecture image");
  const qsizetype row = qsizetype(replayVideoWidth) * 4;
  for (int y = 0; y < replayVideoHeight; ++y) {
    if (m_process->write(reinterpret_cast<const char*>(rgba.constScanLine(y)), row) != row)
      return m_process->errorString();
  }
  // Awaiting each frame's flush paces the loop on ffmpeg.
  while (m_process->bytesToWrite() > 0) {
    if (!m_process->waitForBytesWritten(60000))
      return m_process->state() == QProcess::NotRunning ? QStringLiteral("ffmpeg arrêté") : m_process->errorString();
  }
  return std::nullopt;
}

std::optional<QString> ReplayVideoEncoder::finish()
{
  if (!m_process)
    return QStringLiteral("ffmpeg arrêté");
  m_process->closeWriteChannel();
  m_process->waitForFinished(-1);
  m_err += m_process->readAllStandardError();
  const bool crashed = m_process->exitStatus() != QProcess::NormalExit;
  const int status = crashed ? -1 : m_process->exitCode();
  m_process.reset();
  if (status == 0)
    return std::nullopt;
  return QStringLiteral("ffmpeg %1 : %2").arg(status).arg(QString::fromUtf8(m_err).trimmed());
}

void ReplayVideoEncoder::kill()
{
  if (!m_process)
    return;
  if (m_process->state() != QProcess::NotRunning) {
    m_process->kill();
    m_process->waitForFinished(5000);
  }
  m_process.reset();
}

}  // namespace quarlis::app
