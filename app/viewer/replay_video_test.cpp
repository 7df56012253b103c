#include "app/viewer/replay_video.h"

#include "app/tours/dido_import.h"
#include "testing/peers.h"
#include "testing/video_check.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QPainter>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include <unistd.h>

using namespace quarlis::app;
namespace qt = quarlis::testing;

namespace {

TEST(ReplayVideo, FrameCounts)
{
  struct Case {
    double duration, speed;
    std::optional<int64_t> max;
    int64_t frames;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {95, 4, {}, 713},   {95, 8, {}, 357},  {0.001, 8, {}, 1}, {0, 2, {}, 1},
      {95, 4, 100, 100},  {1, 1, 100, 30},   {95, 0, {}, 1},    {95, -2, {}, 1},
      {95, inf, {}, 1},   {95, std::nan(""), {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.duration << " s at " << c.speed);
    EXPECT_EQ(replayVideoFrameCount(c.duration, c.speed, c.max), c.frames);
  }
}

TEST(ReplayVideo, NamesSkipExistingFiles)
{
  qt::TempDir dir;
  const QString root = QString::fromStdString(dir.path()) + "/Maison Dupont";
  ASSERT_TRUE(QDir().mkpath(root));
  EXPECT_EQ(replayVideoPath(root), root + "/Maison Dupont_parcours.mp4");
  QFile(root + "/Maison Dupont_parcours.mp4").open(QIODevice::WriteOnly);
  EXPECT_EQ(replayVideoPath(root), root + "/Maison Dupont_parcours-2.mp4");
  QFile(root + "/Maison Dupont_parcours-2.mp4").open(QIODevice::WriteOnly);
  EXPECT_EQ(replayVideoPath(root), root + "/Maison Dupont_parcours-3.mp4");
}

TEST(ReplayVideo, FfmpegArguments)
{
  EXPECT_EQ(replayVideoArgs("/p/Maison_parcours.mp4").join(' '),
            "-y -loglevel error -f rawvideo -pix_fmt rgba -s 1920x1080 -r 30 -i - -c:v libx264 -preset veryfast "
            "-crf 24 -maxrate 12M -bufsize 24M -pix_fmt yuv420p -movflags +faststart -f mp4 /p/Maison_parcours.mp4");
}

TEST(ReplayVideo, ClockAndTimingTexts)
{
  EXPECT_EQ(replayMmss(0), "00:00");
  EXPECT_EQ(replayMmss(59.5), "01:00");
  EXPECT_EQ(replayMmss(23.77), "00:24");
  EXPECT_EQ(replayMmss(6001), "100:01");
  ReplayVideoTiming t;
  t.us = {150'000'000, 3'000'000, 1'499'000, 45'000'000};
  EXPECT_EQ(t.perFrame(150), "rendu 1000, compose 20, relecture 10, ffmpeg 300");
}

QImage solid(int w, int h, QColor c)
{
  QImage img(w, h, QImage::Format_RGB32);
  img.fill(c);
  return img;
}

TEST(ReplayVideo, InsetRectangles)
{
  struct Case {
    int w, h;
    bool landscape;
    QRectF rect;
  };
  const Case cases[] = {
      {360, 480, false, QRectF(24, 24, 300, 400)},  // a 3000 × 4000 photo decoded at 480
      {480, 360, true, QRectF(24, 24, 300, 400)},   // a 4000 × 3000 photo, turned
      {480, 270, true, QRectF(24, 24, 300, 533.333)},
      {0, 0, false, QRectF(24, 24, 300, 400)},      // no image: the 3:4 default
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    const QRectF r = replayInsetRect(24, {c.w > 0 ? solid(c.w, c.h, Qt::red) : QImage(), c.landscape});
    EXPECT_NEAR(r.x(), c.rect.x(), 1e-3);
    EXPECT_NEAR(r.y(), c.rect.y(), 1e-3);
    EXPECT_NEAR(r.width(), c.rect.width(), 1e-3);
    EXPECT_NEAR(r.height(), c.rect.height(), 1e-2);
  }
}

// Decoded at 480 on the longer side, whichever way the photo stands.
TEST(ReplayVideo, DecodesPhotosForInsets)
{
  struct Case {
    int w, h;
    QSize decoded;
  };
  for (const Case& c : {Case{800, 600, {480, 360}}, Case{600, 800, {360, 480}}, Case{1600, 400, {480, 120}}}) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(solid(c.w, c.h, QColor(40, 160, 220)).save(&buffer, "JPG", 90));
    const QImage image = decodeReplayInset(jpeg, c.w, c.h);
    EXPECT_EQ(image.size(), c.decoded);
  }
  EXPECT_TRUE(decodeReplayInset(QByteArray("not a picture"), 800, 600).isNull());
}

// Four insets at 24, 336, 648 and 960 over the render scaled to 1080p; a
// landscape photo turned a quarter counter-clockwise (its left edge ends at
// the bottom), the outline dimmed white, the render untouched elsewhere.
TEST(ReplayVideo, ComposedFrame)
{
  QImage painted(3840, 2160, QImage::Format_RGB32);
  painted.fill(QColor(20, 40, 60));
  {
    QPainter p(&painted);
    p.fillRect(QRect(1920, 1080, 1920, 1080), QColor(200, 100, 0));
  }
  // A one-pixel checker of black and white: grey once halved.
  for (int y = 2000; y < 2100; ++y)
    for (int x = 100; x < 200; ++x)
      painted.setPixel(x, y, (x + y) % 2 ? 0xFFFFFFFFu : 0xFF000000u);
  QImage land(480, 360, QImage::Format_RGB32);
  {
    QPainter p(&land);
    p.fillRect(QRect(0, 0, 240, 360), QColor(255, 0, 0));
    p.fillRect(QRect(240, 0, 240, 360), QColor(0, 0, 255));
  }
  const std::vector<ReplayInset> insets{{solid(360, 480, QColor(0, 255, 0)), false},
                                        {land, true},
                                        {solid(360, 480, QColor(255, 255, 0)), false},
                                        {solid(360, 480, QColor(255, 0, 255)), false}};
  // As painted here, as the GPU renders (RGBA bytes), with an alpha the
  // frame must not keep, and at a size that is not twice the frame's; the
  // insets painted on the frame, and from the layer a recording keeps (made
  // on the first frame, reused on the next).
  QImage clear = painted.convertToFormat(QImage::Format_RGBA8888);
  for (int y = 0; y < clear.height(); ++y)
    for (int x = 0; x < clear.width(); ++x) clear.scanLine(y)[4 * x + 3] = 0;
  ReplayInsetLayer layer;
  for (ReplayInsetLayer* cache : {(ReplayInsetLayer*)nullptr, &layer, &layer})
  for (const auto& [name, rendered] :
       {std::pair{"RGB32", painted}, std::pair{"RGBA8888", painted.convertToFormat(QImage::Format_RGBA8888)},
        std::pair{"RGBA8888, alpha 0", clear},
        std::pair{"1.5 times", painted.scaled(2880, 1620, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)}}) {
    SCOPED_TRACE(testing::Message() << name << (cache ? " from the layer" : ""));
    const QImage frame = composeReplayFrame(rendered, insets, cache);
    ASSERT_EQ(frame.size(), QSize(1920, 1080));
    if (rendered.width() == 3840) {
      const QColor grey = frame.pixelColor(75, 1025);
      EXPECT_NEAR(grey.red(), 128, 1);
      EXPECT_NEAR(grey.green(), 128, 1);
      EXPECT_NEAR(grey.blue(), 128, 1);
    }
    EXPECT_EQ(frame.pixelColor(1000, 900), QColor(200, 100, 0));
    EXPECT_EQ(frame.pixelColor(1500, 200), QColor(20, 40, 60));
    EXPECT_EQ(frame.pixelColor(100, 700), QColor(20, 40, 60));  // below the insets
    struct Case {
      QPoint at;
      QColor colour;
    };
    const Case cases[] = {
        {{174, 224}, QColor(0, 255, 0)},   {{486, 100}, QColor(0, 0, 255)}, {{486, 350}, QColor(255, 0, 0)},
        {{798, 224}, QColor(255, 255, 0)}, {{1110, 224}, QColor(255, 0, 255)},
        {{330, 224}, QColor(20, 40, 60)},  // the 12 px gap
        {{1266, 224}, QColor(20, 40, 60)},  // right of the fourth
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.at.x() << "," << c.at.y());
      EXPECT_EQ(frame.pixelColor(c.at), c.colour);
  }
  // The outline: white at 54 % over the green's left edge.
  const QColor edge = frame.pixelColor(24, 224);
  EXPECT_GT(edge.red(), 100);
  EXPECT_GT(edge.blue(), 100);
  // The rounded corner leaves the render in the inset's very corner.
  EXPECT_EQ(frame.pixelColor(25, 25), QColor(20, 40, 60));
  }
}

// The kept layer follows the photos: another photo in a slot, a landscape
// one turned, an inset gone.
TEST(ReplayVideo, InsetLayerFollowsPhotos)
{
  QImage rendered(3840, 2160, QImage::Format_RGB32);
  rendered.fill(QColor(20, 40, 60));
  ReplayInsetLayer layer;
  const QImage green = solid(360, 480, QColor(0, 255, 0)), red = solid(360, 480, QColor(255, 0, 0));
  struct Step {
    std::vector<ReplayInset> insets;
    QColor first, second;  // at the first and second inset's centres
  };
  const Step steps[] = {
      {{{green, false}, {green, false}}, QColor(0, 255, 0), QColor(0, 255, 0)},
      {{{green, false}, {red, false}}, QColor(0, 255, 0), QColor(255, 0, 0)},
      {{{red, false}}, QColor(255, 0, 0), QColor(20, 40, 60)},
      {{}, QColor(20, 40, 60), QColor(20, 40, 60)},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.insets.size());
    const QImage frame = composeReplayFrame(rendered, step.insets, &layer);
    EXPECT_EQ(frame.pixelColor(174, 224), step.first);
    EXPECT_EQ(frame.pixelColor(486, 224), step.second);
  }
}

// A render whose every byte differs from its neighbours (alpha too, which
// the frame must not keep), and photos with edges and gradients, so that a
// slip of a pixel, a channel or a rounding shows.
QImage noisyRender(QImage::Format format)
{
  QImage img(3840, 2160, format);
  uint32_t state = 12345;
  for (int y = 0; y < img.height(); ++y) {
    auto* px = reinterpret_cast<uint32_t*>(img.scanLine(y));
    for (int x = 0; x < img.width(); ++x) {
      state = state * 1664525u + 1013904223u;
      px[x] = state;
    }
  }
  return img;
}

QImage stripedPhoto(int w, int h, int seed)
{
  QImage img(w, h, QImage::Format_RGB32);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) img.setPixel(x, y, qRgb((x * 255 / w + 60 * seed) & 255, y * 255 / h, (x ^ y) & 255));
  QPainter p(&img);
  p.setPen(QPen(Qt::white, 5));
  for (int i = 0; i < 8; ++i) p.drawLine(0, i * h / 8, w, h - i * h / 8);
  return img;
}

// The frame a recording composes is the painter's: each byte the rounded
// mean of its 2 × 2 block, opaque, and the inset layer drawn over it with
// the painter's own source-over, in either channel order the render comes
// in; the same again when the frame buffers are reused.
TEST(ReplayVideo, ComposedFrameIsThePaintersBlend)
{
  const std::vector<ReplayInset> insets{
      {stripedPhoto(360, 480, 0), false}, {stripedPhoto(480, 360, 1), true}, {stripedPhoto(480, 270, 2), true}};
  for (const QImage::Format format : {QImage::Format_RGBA8888, QImage::Format_RGB32}) {
    SCOPED_TRACE(format == QImage::Format_RGB32 ? "RGB32" : "RGBA8888");
    const QImage rendered = noisyRender(format);
    QImage expected(1920, 1080, format == QImage::Format_RGB32 ? QImage::Format_RGB32 : QImage::Format_RGBX8888);
    for (int y = 0; y < expected.height(); ++y) {
      const uchar* a = rendered.constScanLine(2 * y);
      const uchar* b = rendered.constScanLine(2 * y + 1);
      uchar* o = expected.scanLine(y);
      for (int x = 0; x < 4 * expected.width(); ++x) {
        const int i = 2 * x - x % 4;
        o[x] = x % 4 == 3 ? 255 : uchar((a[i] + a[i + 4] + b[i] + b[i + 4] + 2) / 4);
      }
    }
    {
      ReplayInsetLayer own;
      QPainter p(&expected);
      p.drawImage(QPoint(0, 0), own.layer(insets, expected.format()));
    }
    ReplayInsetLayer cache;
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE(round);
      const QImage frame = composeReplayFrame(rendered, insets, &cache);
      ASSERT_EQ(frame.format(), expected.format());
      ASSERT_EQ(frame.size(), expected.size());
      int differing = 0, firstX = -1, firstY = -1;
      for (int y = 0; y < frame.height(); ++y)
        for (int x = 0; x < frame.width(); ++x)
          if (reinterpret_cast<const uint32_t*>(frame.constScanLine(y))[x] !=
              reinterpret_cast<const uint32_t*>(expected.constScanLine(y))[x]) {
            if (differing++ == 0)
              firstX = x, firstY = y;
          }
      EXPECT_EQ(differing, 0) << "first at " << firstX << "," << firstY;
    }
  }
}

// A stand-in program: a shell script only its owner reads and runs.
void writeProgram(const std::string& path, const std::string& script)
{
  qt::writeFile(path, script);
  QFile::setPermissions(QString::fromStdString(path), QFile::ReadOwner | QFile::ExeOwner);
}

// What a fake ffmpeg copied from its input: every frame whole, as RGBA, in order.
void expectFramesPiped(const std::string& bytes, const std::vector<QImage>& frames)
{
  ASSERT_EQ(bytes.size(), frames.size() * 1920 * 1080 * 4);
  for (size_t i = 0; i < frames.size(); ++i) {
    const QImage rgba = frames[i].convertToFormat(QImage::Format_RGBA8888);
    EXPECT_EQ(bytes.compare(i * rgba.sizeInBytes(), size_t(rgba.sizeInBytes()),
                            reinterpret_cast<const char*>(rgba.constBits()), size_t(rgba.sizeInBytes())),
              0)
        << i;
  }
}

// Frames composed in reused buffers while earlier ones still wait for a slow
// ffmpeg, and one the caller keeps: none is overwritten before it is read,
// also while the end of a frame still waits in the pipe.
TEST(ReplayVideo, ReusedFramesReachTheInputIntact)
{
  qt::TempDir dir;
  const std::string got = dir.file("got.rgba");
  const std::string fake = dir.file("ffmpeg");
  writeProgram(fake, "#!/usr/bin/python3\nimport sys, time\ntime.sleep(1)\nwith open('" + got +
                         "', 'wb') as out:\n"
                         "    while chunk := sys.stdin.buffer.raw.read(1 << 16):\n"
                         "        out.write(chunk)\n        time.sleep(0.002)\n");
  const std::vector<ReplayInset> insets{{solid(360, 480, QColor(30, 200, 90)), false}};
  QImage rendered(3840, 2160, QImage::Format_RGBA8888);
  ReplayInsetLayer cache;
  ReplayVideoEncoder encoder;
  ASSERT_EQ(encoder.start(QString::fromStdString(fake), QStringLiteral("x.mp4")), std::nullopt);
  std::vector<QImage> sent;
  QImage kept, keptCopy;
  for (int m = 0; m < 8; ++m) {
    rendered.fill(QColor(10 + 30 * m, 250 - 30 * m, 7 * m));
    QImage frame = composeReplayFrame(rendered, insets, &cache);
    sent.push_back(frame.copy());
    if (m == 2)
      kept = frame, keptCopy = frame.copy();
    ASSERT_EQ(encoder.write(frame), std::nullopt) << m;
  }
  ASSERT_EQ(encoder.finish(), std::nullopt);
  EXPECT_TRUE(kept == keptCopy);
  expectFramesPiped(qt::readFile(got), sent);
}

std::optional<QString> ffmpegProgram()
{
  const std::optional<QString> ffmpeg = DidoImport::locate(QStringLiteral("ffmpeg"));
  if (!ffmpeg)
    ADD_FAILURE() << "ffmpeg is missing: apt-get install ffmpeg";
  return ffmpeg;
}

double psnr(const std::vector<uint8_t>& bgra, const QImage& frame)
{
  const QImage ref = frame.convertToFormat(QImage::Format_RGB32);  // BGRA in memory on little-endian
  double sum = 0;
  size_t n = 0;
  for (int y = 0; y < ref.height(); ++y) {
    const uint8_t* row = ref.constScanLine(y);
    for (int x = 0; x < ref.width() * 4; ++x) {
      if (x % 4 == 3)
        continue;
      const double d = double(row[x]) - double(bgra[size_t(y) * size_t(ref.width()) * 4 + size_t(x)]);
      sum += d * d;
      ++n;
    }
  }
  const double mse = sum / double(n);
  return mse <= 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// Thirty composed frames through ffmpeg: ffprobe sees H.264 1080p at 30 fps
// in 4:2:0 with every frame, the index leads the file, and the first frame
// decoded by ffmpeg is the composed one.
TEST(ReplayVideo, EncodesThroughFfmpeg)
{
  const std::optional<QString> ffmpeg = ffmpegProgram();
  ASSERT_TRUE(ffmpeg);
  qt::TempDir dir;
  const QString out = QString::fromStdString(dir.file("walk_parcours.mp4"));
  QImage rendered(3840, 2160, QImage::Format_RGB32);
  std::vector<ReplayInset> insets{{solid(360, 480, QColor(30, 200, 90)), false}};
  // Copies: the frames handed over are released as in a recording, so that
  // memory reused before ffmpeg has read it would show in the video.
  std::vector<QImage> sent;
  ReplayVideoEncoder encoder;
  ASSERT_EQ(encoder.start(*ffmpeg, out), std::nullopt);
  for (int m = 0; m < 30; ++m) {
    rendered.fill(QColor(10 + m * 4, 60, 120));
    {
      QPainter p(&rendered);
      p.fillRect(QRect(1000 + m * 40, 800, 800, 600), QColor(230, 220, 40));
    }
    QImage frame = composeReplayFrame(rendered, insets);
    if (m == 0 || m == 29)
      sent.push_back(frame.copy());
    ASSERT_EQ(encoder.write(frame), std::nullopt) << m;
    frame = QImage();
  }
  ASSERT_EQ(encoder.finish(), std::nullopt);

  qt::expectVideo(out.toStdString(), {"h264", "yuv420p", 1920, 1080, "30/1", 30});
  const std::vector<std::string> boxes = quarlis::testing::mp4TopBoxes(qt::readFile(out.toStdString()));
  const auto moov = std::find(boxes.begin(), boxes.end(), "moov"), mdat = std::find(boxes.begin(), boxes.end(), "mdat");
  ASSERT_NE(moov, boxes.end());
  ASSERT_NE(mdat, boxes.end());
  EXPECT_LT(moov - boxes.begin(), mdat - boxes.begin());
  // The first frame and the last, the one still in the pipe at the end.
  const auto frames = qt::decodeVideoBgra(out.toStdString(), 1920, 1080, 29);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_GE(psnr(frames[0], sent[0]), 30.0);
  EXPECT_GE(psnr(frames[1], sent[1]), 30.0);
  // The inset itself, alone, still matches.
  const QRectF r = replayInsetRect(24, insets[0]);
  const uint8_t* px = frames[0].data() + (size_t(r.center().y()) * 1920 + size_t(r.center().x())) * 4;
  EXPECT_NEAR(px[0], 90, 6);
  EXPECT_NEAR(px[1], 200, 6);
  EXPECT_NEAR(px[2], 30, 6);
}

// Every byte of every frame reaches ffmpeg's input in order, as RGBA, also
// from a program whose standard input is closed (the descriptors it frees
// must not become the child's).
TEST(ReplayVideo, InputCarriesEveryFrame)
{
  qt::TempDir dir;
  const std::string got = dir.file("got.rgba");
  const std::string fake = dir.file("ffmpeg");
  writeProgram(fake, "#!/bin/sh\nexec cat >'" + got + "'\n");
  // Every pixel its own, so that a slip or a reordering shows; one frame
  // already in RGBA order.
  std::vector<QImage> frames;
  for (int seed = 0; seed < 3; ++seed) {
    QImage frame(1920, 1080, QImage::Format_RGB32);
    for (int y = 0; y < frame.height(); ++y) {
      auto* px = reinterpret_cast<QRgb*>(frame.scanLine(y));
      for (int x = 0; x < frame.width(); ++x) px[x] = qRgb((x + 50 * seed) & 255, (3 * y) & 255, (x ^ y) & 255);
    }
    frames.push_back(seed == 1 ? frame.convertToFormat(QImage::Format_RGBX8888) : frame);
  }
  for (const bool stdinClosed : {false, true}) {
    SCOPED_TRACE(stdinClosed ? "standard input closed" : "standard input open");
    const int kept = stdinClosed ? ::dup(STDIN_FILENO) : -1;
    if (stdinClosed)
      ::close(STDIN_FILENO);
    ReplayVideoEncoder encoder;
    const std::optional<QString> started = encoder.start(QString::fromStdString(fake), QStringLiteral("x.mp4"));
    if (stdinClosed) {
      ::dup2(kept, STDIN_FILENO);
      ::close(kept);
    }
    ASSERT_EQ(started, std::nullopt);
    for (const QImage& frame : frames) ASSERT_EQ(encoder.write(frame), std::nullopt);
    ASSERT_EQ(encoder.finish(), std::nullopt);
    expectFramesPiped(qt::readFile(got), frames);
  }
}

// A program that is not there, and an ffmpeg failing with a message.
TEST(ReplayVideo, FfmpegFailures)
{
  qt::TempDir dir;
  const QString out = QString::fromStdString(dir.file("x.mp4"));
  {
    ReplayVideoEncoder encoder;
    EXPECT_NE(encoder.start(QString::fromStdString(dir.file("no-ffmpeg")), out), std::nullopt);
    EXPECT_FALSE(encoder.running());
  }
  const std::string fake = dir.file("ffmpeg");
  writeProgram(fake, "#!/bin/sh\ncat >/dev/null\necho 'Unknown encoder libx264' >&2\nexit 1\n");
  ReplayVideoEncoder encoder;
  ASSERT_EQ(encoder.start(QString::fromStdString(fake), out), std::nullopt);
  ASSERT_EQ(encoder.write(solid(1920, 1080, Qt::gray)), std::nullopt);
  EXPECT_EQ(encoder.finish(), QStringLiteral("ffmpeg 1 : Unknown encoder libx264"));
  // A frame of the wrong size never reaches ffmpeg.
  ReplayVideoEncoder other;
  ASSERT_EQ(other.start(QString::fromStdString(fake), out), std::nullopt);
  EXPECT_EQ(other.write(solid(640, 480, Qt::gray)), QStringLiteral("relecture image"));
  other.kill();
  EXPECT_FALSE(other.running());

  // An ffmpeg that stops reading yet ends well has not written the video.
  const std::string quits = dir.file("ffmpeg-quits");
  writeProgram(quits, "#!/bin/sh\nhead -c 100 >/dev/null\nexit 0\n");
  ReplayVideoEncoder early;
  ASSERT_EQ(early.start(QString::fromStdString(quits), out), std::nullopt);
  std::optional<QString> refused;
  for (int m = 0; m < 6 && !refused; ++m) refused = early.write(solid(1920, 1080, Qt::gray));
  EXPECT_EQ(early.finish(), QStringLiteral("ffmpeg arrêté"));

  // Stopped while frames wait on an ffmpeg that never reads: nothing hangs.
  const std::string stuck = dir.file("ffmpeg-stuck");
  writeProgram(stuck, "#!/bin/sh\nexec sleep 60\n");
  ReplayVideoEncoder blocked;
  ASSERT_EQ(blocked.start(QString::fromStdString(stuck), out), std::nullopt);
  EXPECT_EQ(blocked.write(solid(1920, 1080, Qt::gray)), std::nullopt);
  EXPECT_EQ(blocked.write(solid(1920, 1080, Qt::gray)), std::nullopt);
  blocked.kill();
  EXPECT_FALSE(blocked.running());
}

}  // namespace
