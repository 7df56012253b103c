// The MPEG-4 writer against ffprobe and ffmpeg: what it writes, and that a
// video that does not finish leaves the destination as it was.
#include "platform/video/mp4_writer.h"

#include "testing/peers.h"
#include "testing/video_check.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <cmath>
#include <filesystem>
#include <random>

namespace quarlis::video {
namespace {

using quarlis::testing::TempDir;
namespace fs = std::filesystem;

// A moving gradient with a bright square: smooth enough to survive the
// encoder, different in every frame.
std::vector<uint8_t> pattern(int width, int height, int k, size_t bytesPerRow)
{
  // Bytes past the picture's width keep 0xEE, so a reader that ignored `bytesPerRow` would produce
  // visibly wrong frames.
  std::vector<uint8_t> bgra(bytesPerRow * size_t(height), 0xEE);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      uint8_t* p = &bgra[size_t(y) * bytesPerRow + size_t(x) * 4];
      // The square is 23 pixels wide and moves 4 pixels to the right per frame: its centre is at x
      // = 20 in frame 0 and x = 136 in frame 29.
      const bool square = std::abs(x - (20 + 4 * k)) < 12 && std::abs(y - height / 2) < 12;
      p[0] = uint8_t(square ? 250 : (x * 255) / width);
      p[1] = uint8_t(square ? 240 : (y * 255) / height);
      // The sine keeps red within 68…188, so the conversion to a byte cannot wrap.
      p[2] = uint8_t(square ? 30 : 128 + 60 * std::sin(0.05 * (x + y) + 0.3 * k));
      p[3] = 255;
    }
  return bgra;
}

// Compares blue, green and red and leaves alpha out, since the video does not carry it. `a` may
// have padded rows, while `b` must be tightly packed. Identical pictures give 99 instead of a
// division by zero; a mean squared error of about 20.6 gives 35 dB.
double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int width, int height, size_t strideA)
{
  double sum = 0;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < 3; ++c) {
        const double d = double(a[size_t(y) * strideA + size_t(x) * 4 + size_t(c)]) -
                         double(b[(size_t(y) * size_t(width) + size_t(x)) * 4 + size_t(c)]);
        sum += d * d;
      }
  const double mse = sum / (double(width) * height * 3);
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// False for an empty folder too, so it proves both that the video is there and that no temporary
// file is.
bool onlyFile(const std::string& dir, const std::string& name)
{
  int n = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    ++n;
    if (e.path().filename() != name) return false;
  }
  return n == 1;
}

TEST(Mp4Writer, FramesComeBackFromFfmpeg)
{
  TempDir dir;
  const std::string out = dir.file("walk.mp4");
  const int w = 320, h = 240, n = 30;
  // 1344 bytes per row for 1280 bytes of pixels, which exercises the stride given to swscale.
  const size_t stride = size_t(w) * 4 + 64;  // rows wider than the picture
  std::vector<std::vector<uint8_t>> sent;
  {
    // The settings left out take their defaults, so the 24 frames per second expected below come
    // from `Mp4Settings`.
    Mp4Writer writer(out, {w, h});
    for (int k = 0; k < n; ++k) {
      sent.push_back(pattern(w, h, k, stride));
      writer.append(sent.back().data(), stride, k);
      EXPECT_FALSE(fs::exists(out));  // only once finished
    }
    ASSERT_TRUE(writer.finish()) << writer.error();
    EXPECT_EQ(writer.framesWritten(), n);
  }
  // Checked after the writer is destroyed, so its destructor is shown not to remove the renamed
  // video.
  EXPECT_TRUE(onlyFile(dir.path(), "walk.mp4"));
  const auto facts = quarlis::testing::probeVideo(out);
  ASSERT_TRUE(facts.ok) << facts.error;
  EXPECT_EQ(facts.codec, "h264");
  EXPECT_EQ(facts.pixelFormat, "yuv420p");
  EXPECT_EQ(facts.width, w);
  EXPECT_EQ(facts.height, h);
  EXPECT_EQ(facts.frameRate, "24/1");
  EXPECT_EQ(facts.frames, n);
  // 30 frames at 24 per second last 1.25 s, the last frame's own duration included.
  EXPECT_NEAR(facts.duration, n / 24.0, 1e-3);
  EXPECT_NE(facts.format.find("mp4"), std::string::npos);
  const auto frames = quarlis::testing::decodeVideoBgra(out, w, h);
  ASSERT_EQ(frames.size(), size_t(n));
  // Samples frames 0, 7, 14, 21 and 28. As the square moves, a frame returned in the wrong place
  // would score low.
  for (int k = 0; k < n; k += 7) EXPECT_GT(psnr(sent[size_t(k)], frames[size_t(k)], w, h, stride), 35) << k;
}

// Faint noise over a gradient: more detail than 8 Mb/s carries, less than
// the encoder's coarsest steps would still exceed.
TEST(Mp4Writer, AverageBitRateIsEightMegabits)
{
  TempDir dir;
  const std::string out = dir.file("noise.mp4");
  // 144 frames last 6 s, long enough for rate control to settle; at 8 Mb/s that is about 6 MB of
  // file.
  const int w = 1280, h = 720, n = 144;
  std::mt19937 rng(3);
  std::vector<uint8_t> bgra(size_t(w) * h * 4);
  Mp4Writer writer(out, {w, h});
  for (int k = 0; k < n; ++k) {
    // `i / 4 % w` is the column, so the gradient adds 0…127 and the noise 0…7. Values stay within
    // 64…198 and do not wrap.
    for (size_t i = 0; i < bgra.size(); ++i) bgra[i] = uint8_t(64 + (i / 4 % size_t(w)) / 10 + rng() % 8);
    writer.append(bgra.data(), size_t(w) * 4, k);
  }
  ASSERT_TRUE(writer.finish()) << writer.error();
  // Uses the whole file, so the index and headers count as well; they are tiny beside the 2 Mb/s
  // tolerance.
  const double bitsPerSecond = double(fs::file_size(out)) * 8 / (n / 24.0);
  EXPECT_NEAR(bitsPerSecond, 8e6, 2e6);
}

TEST(Mp4Writer, FailuresLeaveTheDestinationAsItWas)
{
  const int w = 64, h = 64;
  const auto frame = pattern(w, h, 0, size_t(w) * 4);
  struct Case {
    const char* name;
    std::function<void(Mp4Writer&)> use;  // then finish, or not
    bool finish;
    const char* error;
  };
  // The error text is compared only in the cases that call `finish`; the abandoned one relies on
  // the destructor alone.
  const Case cases[] = {
      {"abandoned midway", [&](Mp4Writer& m) { m.append(frame.data(), size_t(w) * 4, 0); }, false, ""},
      {"no frame", [](Mp4Writer&) {}, true, "La vidéo ne contient aucune image."},
      {"frames out of order",
       [&](Mp4Writer& m) {
         m.append(frame.data(), size_t(w) * 4, 3);
         // The same index again, not a lower one, to show that indices must strictly increase.
         m.append(frame.data(), size_t(w) * 4, 3);
       },
       true, "Images de la vidéo hors d'ordre."},
      {"rows too narrow", [&](Mp4Writer& m) { m.append(frame.data(), size_t(w) * 4 - 4, 0); }, true,
       "Image plus étroite que la vidéo."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string out = dir.file("previous.mp4");
    quarlis::testing::writeFile(out, "the previous video");
    {
      Mp4Writer writer(out, {w, h});
      c.use(writer);
      if (c.finish) {
        EXPECT_FALSE(writer.finish());
        EXPECT_EQ(writer.error(), c.error);
      }
      // Read while the writer still exists, then again after its destructor, as either could
      // disturb the destination.
      EXPECT_EQ(quarlis::testing::readFile(out), "the previous video");
    }
    EXPECT_EQ(quarlis::testing::readFile(out), "the previous video");
    EXPECT_TRUE(onlyFile(dir.path(), "previous.mp4"));  // no temporary left behind
  }
}

// A disk that fills up midway (a file size limit here): the writer stops,
// says why, and the destination keeps the previous video.
TEST(Mp4Writer, AWriteFailureMidwayKeepsThePreviousVideo)
{
  TempDir dir;
  const std::string out = dir.file("previous.mp4");
  quarlis::testing::writeFile(out, "the previous video");
  const int w = 640, h = 360;
  std::mt19937 rng(5);
  std::vector<uint8_t> bgra(size_t(w) * h * 4);
  // Created before the limit is lowered, so that the failure comes while frames are being written
  // and not at opening.
  Mp4Writer writer(out, {w, h});
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  // Going over the limit raises SIGXFSZ, which ends the process by default. Once ignored, write
  // fails with EFBIG instead, as an ordinary error that `writeBytes` can return.
  const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = before;
  // Only the soft limit drops; the hard one stays, so the old value can be restored without
  // privileges.
  small.rlim_cur = 256 * 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  int64_t k = 0;
  for (; k < 240 && !writer.failed(); ++k) {
    // Random bytes hardly compress, so the file reaches 256 KiB well before the 240 frames run
    // out.
    for (auto& b : bgra) b = uint8_t(rng());
    writer.append(bgra.data(), size_t(w) * 4, k);
  }
  const bool finished = writer.finish();
  // Restored before the checks, and no ASSERT stands between lowering and restoring: an early
  // return would leave the limit on the tests that follow.
  setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, oldHandler);
  // The loop ended early, so the error was raised by `append` and not first found by `finish`.
  EXPECT_LT(k, 240);  // stopped taking frames
  EXPECT_FALSE(finished);
  EXPECT_EQ(writer.error(), "Écriture de la vidéo échouée : File too large.");
  EXPECT_EQ(quarlis::testing::readFile(out), "the previous video");
  EXPECT_TRUE(onlyFile(dir.path(), "previous.mp4"));
}

// The favoured rectangle keeps more detail than the same rectangle without
// favour, at the same average rate.
TEST(Mp4Writer, AFavouredRegionStaysSharper)
{
  const int w = 640, h = 360, n = 24;
  std::mt19937 rng(9);
  std::vector<std::vector<uint8_t>> frames(n, std::vector<uint8_t>(size_t(w) * h * 4));
  // Speckle that changes every frame around a moving chequerboard.
  for (int k = 0; k < n; ++k)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        uint8_t* p = &frames[size_t(k)][(size_t(y) * w + size_t(x)) * 4];
        // A 200×160 rectangle, the same one given to `favourRegion` and measured below.
        const bool inside = x >= 400 && x < 600 && y >= 20 && y < 180;
        // Squares of 16 pixels that slide 2 pixels per frame. Outside, about one pixel in five is
        // bright at random, which is costly to encode and competes with the rectangle for bits.
        const uint8_t v = inside ? uint8_t(((x + 2 * k) / 16 + y / 16) % 2 ? 200 : 60) : uint8_t(rng() % 5 == 0 ? 230 : 10);
        p[0] = p[1] = v;
        p[2] = uint8_t(inside ? 255 - v : v);
        p[3] = 255;
      }
  auto regionPsnr = [&](bool favour) {
    TempDir dir;
    // 2 Mb/s is scarce for this content, so favouring one part has to take bits from the rest.
    Mp4Writer writer(dir.file("v.mp4"), {w, h, 24, 2'000'000});
    // Set once before the first frame; it holds for the whole video.
    if (favour) writer.favourRegion(400, 20, 600, 180, 0.3);
    for (int k = 0; k < n; ++k) writer.append(frames[size_t(k)].data(), size_t(w) * 4, k);
    EXPECT_TRUE(writer.finish()) << writer.error();
    const auto back = quarlis::testing::decodeVideoBgra(dir.file("v.mp4"), w, h);
    double sum = 0, count = 0;
    // The error is summed over the rectangle alone and over all decoded frames, so the result is
    // one PSNR for the region.
    for (size_t k = 0; k < back.size(); ++k)
      for (int y = 20; y < 180; ++y)
        for (int x = 400; x < 600; ++x)
          for (int c = 0; c < 3; ++c) {
            const size_t at = (size_t(y) * w + size_t(x)) * 4 + size_t(c);
            const double e = double(back[k][at]) - frames[k][at];
            sum += e * e;
            ++count;
          }
    return 10 * std::log10(255.0 * 255.0 / (sum / count));
  };
  const double plain = regionPsnr(false), favoured = regionPsnr(true);
  // 2 dB more means a mean squared error about 1.6 times smaller.
  EXPECT_GT(favoured, plain + 2) << plain << " dB without, " << favoured << " dB with";
}

TEST(Mp4Writer, RefusalsAtCreation)
{
  TempDir dir;
  struct Case {
    const char* name;
    std::string path;
    Mp4Settings settings;
    Mp4WriterError::Kind kind;
    const char* error;
  };
  // A null `error` leaves the message unchecked and compares the kind only. "DIR" stands for the
  // temporary folder, whose name is known only at run time.
  const Case cases[] = {
      {"missing folder", dir.file("nowhere/v.mp4"), {64, 64}, Mp4WriterError::Kind::cannotCreate,
       "Impossible de créer la vidéo « DIR/nowhere/v.mp4 » : No such file or directory."},
      {"a folder's path", dir.path() + "/", {64, 64}, Mp4WriterError::Kind::cannotCreate, nullptr},
      {"odd width", dir.file("odd.mp4"), {65, 64}, Mp4WriterError::Kind::encoderUnavailable,
       "Taille de vidéo non paire ou cadence nulle."},
      {"unknown preset", dir.file("p.mp4"), {64, 64, 24, 8'000'000, "warp"}, Mp4WriterError::Kind::encoderUnavailable,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      Mp4Writer writer(c.path, c.settings);
      ADD_FAILURE() << "accepted";
    } catch (const Mp4WriterError& e) {
      EXPECT_EQ(e.kind(), c.kind);
      if (c.error) {
        std::string want = c.error;
        if (const size_t at = want.find("DIR"); at != std::string::npos) want.replace(at, 3, dir.path());
        EXPECT_EQ(e.what(), want);
      }
    }
    // A constructor that throws gets no destructor call, so an empty folder shows that the
    // constructor removed its own temporary file.
    EXPECT_TRUE(fs::is_empty(dir.path()));
  }
}

}  // namespace
}  // namespace quarlis::video
