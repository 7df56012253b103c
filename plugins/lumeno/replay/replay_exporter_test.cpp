// The replay video export on a replay folder built from the simulator's
// truth, its video read back by ffprobe and ffmpeg; the folder's parsing
// rules; and the failures, each leaving the previous video in place.
#include "plugins/lumeno/replay/replay_exporter.h"

#include "platform/video/mp4_writer.h"
#include "testing/peers.h"
#include "testing/replay_folder.h"
#include "testing/video_check.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/resource.h>

#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>

namespace quarlis::lumeno {
namespace {

namespace fs = std::filesystem;
using quarlis::testing::readFile;
using quarlis::testing::TempDir;
using quarlis::testing::writeFile;

// The suite shares one folder through static members, so a test must leave it as it found it.
// Tests that change the input copy its five files to a directory of their own first, and each
// video goes to a temporary directory outside it.
class ReplayExport : public ::testing::Test {
 protected:
  // One folder for the suite: its pictures take a while to render.
  static void SetUpTestSuite()
  {
    // Both objects are held by pointer because they are made when the suite starts, not when the
    // program loads. TearDownTestSuite deletes them in reverse order.
    dir = new TempDir;
    quarlis::testing::ReplayFolderOptions o;
    o.poseMargin = 0.1;  // three units at each end without a pose
    folder = new quarlis::testing::ReplayFolder(quarlis::testing::writeReplayFolder(dir->path(), o));
  }
  static void TearDownTestSuite()
  {
    delete folder;
    delete dir;
  }
  // A failed build of the folder is reported here, as a fatal failure before each test's body, so
  // no test goes on to compare against half-built truth.
  void SetUp() override { ASSERT_TRUE(folder->error.empty()) << folder->error; }

  // The units with a pose, in order.
  static std::vector<size_t> posedUnits()
  {
    // This works out independently which units the exporter should turn into frames. The other
    // tests take the result's size as the expected frame count and its k-th entry as the unit
    // behind frame k.
    std::vector<size_t> units;
    for (int64_t j = 0; j < folder->units; ++j) {
      const double t = folder->t0Video + double(j) / 24;
      // Both bounds are inclusive, matching poseAt, which still gives a pose at the exact time of
      // the last one.
      if (t >= folder->firstPose && t <= folder->lastPose) units.push_back(size_t(j));
    }
    return units;
  }

  static TempDir* dir;
  static quarlis::testing::ReplayFolder* folder;
};
TempDir* ReplayExport::dir = nullptr;
quarlis::testing::ReplayFolder* ReplayExport::folder = nullptr;

// The mean of the source square's pixels under a frame pixel, with
// fractional weights at the footprint's edges.
std::array<double, 3> boxAverage(const std::vector<uint8_t>& src, int srcWidth, double u0, double v0, double u1,
                                 double v1)
{
  std::array<double, 3> sum{};
  double weight = 0;
  // Floor and ceiling take in every source pixel the footprint touches, even partly. With u0 =
  // 2.75 and u1 = 5.5, columns 2 to 5 are read with weights 0.25, 1, 1 and 0.5, which add up to
  // the width of 2.75.
  for (int y = int(std::floor(v0)); y < int(std::ceil(v1)); ++y) {
    const double wy = std::min(v1, y + 1.0) - std::max(v0, double(y));
    for (int x = int(std::floor(u0)); x < int(std::ceil(u1)); ++x) {
      const double w = wy * (std::min(u1, x + 1.0) - std::max(u0, double(x)));
      // Rows are taken as tightly packed, four bytes per pixel, and there is no bounds check: the
      // caller must keep the footprint inside the picture.
      const uint8_t* p = &src[(size_t(y) * size_t(srcWidth) + size_t(x)) * 4];
      for (int c = 0; c < 3; ++c) sum[size_t(c)] += w * p[c];
      weight += w;
    }
  }
  // The weight has grown to the footprint's area, so u0 < u1 and v0 < v1 are required; an empty
  // footprint would divide by zero.
  for (double& s : sum) s /= weight;
  return sum;
}

TEST_F(ReplayExport, VideoOfTheWalk)
{
  TempDir out;
  const std::string video = out.file("walk.mp4");
  DoduzReplayExporter exporter;
  struct Seen {
    int64_t frame;
    size_t unit;
    int64_t count;
  };
  // The point count is copied at each frame because the engine belongs to the export and keeps
  // changing. No lock is needed: the callback runs on the export's thread, which is this one, as
  // run blocks until the video is done.
  std::vector<Seen> seen;
  exporter.onFrame = [&](int64_t k, size_t j, const LumenoEngine& e) { seen.push_back({k, j, e.count}); };
  exporter.run(dir->path(), video, 1280, 720, {});
  EXPECT_EQ(exporter.progress.load(), 1.0);

  // One frame per unit with a picture and a pose, at 24 per second.
  const std::vector<size_t> posed = posedUnits();
  // These two bounds keep the test meaningful: enough frames to see the map grow, and at least one
  // unit without a pose, so that leaving units out is really exercised.
  ASSERT_GT(posed.size(), 50u);
  ASSERT_LT(posed.size(), size_t(folder->units));
  const auto facts = quarlis::testing::probeVideo(video);
  ASSERT_TRUE(facts.ok) << facts.error;
  EXPECT_EQ(facts.codec, "h264");
  EXPECT_EQ(facts.width, 1280);
  EXPECT_EQ(facts.height, 720);
  EXPECT_EQ(facts.frameRate, "24/1");
  EXPECT_EQ(facts.frames, int64_t(posed.size()));  // every frame decoded by ffprobe
  // The tolerance of 1 ms is far below one frame's 41.7 ms, so a single missing or extra frame
  // fails here.
  EXPECT_NEAR(facts.duration, double(posed.size()) / 24, 1e-3);

  // The map is revealed by time: at each frame, exactly the points whose
  // reveal time has come, growing along the walk.
  ASSERT_EQ(seen.size(), posed.size());
  for (size_t k = 0; k < seen.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(seen[k].frame, int64_t(k));
    // The two indices differ: frame counts written pictures without gaps, unit counts positions in
    // the preview stream. With three units lacking a pose at the start, frame 0 shows unit 3.
    EXPECT_EQ(seen[k].unit, posed[k]);
    const double t = folder->t0Video + double(posed[k]) / 24;
    // The reveal times must be sorted. upper_bound counts those at or before t, so a point due
    // exactly at t is included: for times 1, 2, 2, 3 and t = 2 the count is 3.
    const auto revealed = std::upper_bound(folder->reveal.begin(), folder->reveal.end(), t) - folder->reveal.begin();
    EXPECT_EQ(seen[k].count, revealed);
    if (k > 0) {
      EXPECT_GE(seen[k].count, seen[k - 1].count);
    }
  }
  // Without this a map that stays the same size from start to end would still satisfy the growth
  // check above.
  EXPECT_GT(seen.back().count, seen.front().count + 1000);

  // The inset is the source's left lens, shrunk into the circle.
  const int every = 10;
  const auto frames = quarlis::testing::decodeVideoBgra(video, 1280, 720, every);
  const auto sources = quarlis::testing::decodeVideoBgra(dir->path() + "/apercu.h264", 1664, 832);
  // Decoding keeps frames 0, 10, 20 and so on, hence the division rounded up: 61 frames would give
  // 7.
  ASSERT_EQ(frames.size(), (posed.size() + every - 1) / every);
  ASSERT_EQ(sources.size(), size_t(folder->units));
  // The expected geometry is worked out here apart from drawInset: d = 302.4, left = 961.6, r =
  // 151.2, and one frame pixel covers 832 / 302.4 ≈ 2.75 source pixels each way.
  const double d = 0.42 * 720, left = 1280 - d - 16, top = 16, r = d / 2, scale = 832 / d;
  for (size_t f = 0; f < frames.size(); ++f) {
    // Decoded picture f is video frame f × every, and posed turns that frame number into the unit
    // whose picture the inset must show.
    const auto& src = sources[posed[f * every]];
    double sum = 0;
    int64_t n = 0;
    int64_t ring = 0;
    for (int y = 0; y < 720; ++y)
      for (int x = int(left) - 4; x < 1280; ++x) {
        // Distances are measured from pixel centres, hence the added halves.
        const double dist = std::hypot(x + 0.5 - (left + r), y + 0.5 - (top + r));
        const uint8_t* p = &frames[f][(size_t(y) * 1280 + size_t(x)) * 4];
        // White at 80 % gives at least 204 over any background, so the threshold of 200 leaves a
        // little room for coding loss while still telling the ring from most picture content.
        if (std::abs(dist - r) < 0.5 && p[0] > 200 && p[1] > 200 && p[2] > 200) ++ring;
        // The outer three pixels are left out because the ring and the circle's soft edge mix into
        // them. It also keeps each footprint passed to boxAverage within the left 832 × 832
        // square.
        if (dist > r - 3) continue;
        const auto want = boxAverage(src, 1664, (x - left) * scale, (y - top) * scale, (x + 1 - left) * scale,
                                     (y + 1 - top) * scale);
        for (int c = 0; c < 3; ++c) {
          const double e = p[c] - want[size_t(c)];
          sum += e * e;
          ++n;
        }
      }
    // The squared error is averaged over the three colour channels. 30 dB corresponds to a root
    // mean square error of about 8 levels out of 255, which allows for the loss of encoding the
    // frame again.
    const double psnr = 10 * std::log10(255.0 * 255.0 / (sum / double(n)));
    EXPECT_GE(psnr, 30) << "frame " << f * every;
    std::printf("inset PSNR %.2f dB\n", psnr);
    EXPECT_GT(ring, 600) << "the white ring, frame " << f * every;  // 2π·151 ≈ 950 pixels on it
  }
}

TEST_F(ReplayExport, CancelGivesAShorterCompleteVideo)
{
  TempDir out;
  const std::string video = out.file("walk.mp4");
  // A file already stands at the output path, so the test also shows that a cancelled export
  // counts as finished and replaces it.
  writeFile(video, "the previous video");
  DoduzReplayExporter exporter;
  exporter.onFrame = [&](int64_t k, size_t, const LumenoEngine&) {
    // The flag is set while frame 9, the tenth, is being reported. The exporter reads it before
    // the next access unit, so exactly ten frames are written.
    if (k == 9) exporter.cancelled = true;
  };
  exporter.run(dir->path(), video, 1280, 720, {});
  EXPECT_EQ(exporter.progress.load(), 1.0);
  const auto facts = quarlis::testing::probeVideo(video);
  ASSERT_TRUE(facts.ok) << facts.error;
  EXPECT_EQ(facts.frames, 10);
  EXPECT_EQ(facts.width, 1280);
}

// A copy of the suite's folder, changed by each case.
struct Damage {
  // Each case is one way to make an export fail, with the arguments to run it and the error
  // expected from it.
  const char* name;
  std::function<void(const std::string& dir)> change;
  int64_t width = 1280;
  LumenoMap view;
  // Sets the flag before run starts, so the export ends with no frame at all, which is an error,
  // unlike a cancel after some frames.
  bool cancelFirst = false;
  // The error: a LumenoError of this kind, or another error (kind empty).
  std::optional<LumenoError::Kind> kind;
  // The markers "N−1" and " N " are also filled in, with point counts taken from the folder.
  std::string message;  // "DIR" stands for the folder; a prefix when it ends with "…"
  rlim_t fileSizeLimit = 0;  // > 0: the disk fills up at this size
};

TEST_F(ReplayExport, FailuresKeepThePreviousVideo)
{
  using K = LumenoError::Kind;
  auto edit = [](const char* name, std::function<void(std::string&)> f) {
    // The captures are by value because the returned function is stored in the table and called
    // long after edit has returned.
    return [=](const std::string& d) {
      std::string text = readFile(d + "/" + name);
      f(text);
      writeFile(d + "/" + name, text);
    };
  };
  auto rejeu = [&](std::function<void(nlohmann::json&)> f) {
    return edit("rejeu.json", [f](std::string& t) {
      auto j = nlohmann::json::parse(t);
      f(j);
      t = j.dump(2);
    });
  };
  const std::string noVideo = "Ce rejeu n'a pas de vidéo 360 synchronisée : « t0_video » manque dans rejeu.json.";
  const std::string noMount =
      "Ce rejeu n'a pas de montage 360 utilisable : rejeu.json doit donner « montage » avec « rotation_axis_angle » et "
      "« translation_lidar » (3 nombres chacun).";
  // The entries are filled by position in the order of Damage's fields, and the trailing limit is
  // left at 0 except in the last case. A new field therefore belongs at the end, or every entry
  // has to change.
  const Damage cases[] = {
      {"no rejeu.json", [](const std::string& d) { fs::remove(d + "/rejeu.json"); }, 1280, {}, false, K::fileIO,
       "Lecture de « DIR/rejeu.json » impossible : No such file or directory."},
      {"rejeu.json not JSON", [](const std::string& d) { writeFile(d + "/rejeu.json", "{\"t0_video\": 1,"); }, 1280, {},
       false, std::nullopt, "[json.exception.parse_error.101]…"},
      {"rejeu.json an array", [](const std::string& d) { writeFile(d + "/rejeu.json", "[1, 2]"); }, 1280, {}, false,
       K::invalid, noVideo},
      {"no t0_video", rejeu([](auto& j) { j.erase("t0_video"); }), 1280, {}, false, K::invalid, noVideo},
      {"t0_video a text", rejeu([](auto& j) { j["t0_video"] = "12"; }), 1280, {}, false, K::invalid, noVideo},
      {"no montage", rejeu([](auto& j) { j.erase("montage"); }), 1280, {}, false, K::invalid, noMount},
      {"rotation of two numbers", rejeu([](auto& j) { j["montage"]["rotation_axis_angle"] = {0.1, 0.2}; }), 1280, {},
       false, K::invalid, noMount},
      {"lever with a text", rejeu([](auto& j) { j["montage"]["translation_lidar"] = {0.0, "0", 0.25}; }), 1280, {},
       false, K::invalid, noMount},
      {"map one point short",
       edit("carte_xyz.bin", [](std::string& t) { t.resize(t.size() - 1); }), 1280, {}, false, K::invalid,
       "La carte du rejeu est incomplète : carte_xyz.bin a N−1 points pour N temps dans carte_t.bin."},
      {"two usable poses",
       [](const std::string& d) {
         // Three lines, but the middle one is separated by tabs, which do not split fields, so it
         // counts as too short. The poses at 1000 and 1002 remain, and two are not enough for an
         // export.
         writeFile(d + "/trajectoire.txt",
                   "# t x y z qx qy qz qw\n1000 0 0 0 0 0 0 1\r\n1001\t0\t0\t0\t0\t0\t0\t1\n1002 0 0 0 0 0 0 1\n\n");
       },
       1280, {}, false, K::invalid, "Trajectoire vide."},
      {"trajectory not UTF-8", edit("trajectoire.txt", [](std::string& t) { t.insert(t.find('\n'), "\xC3("); }), 1280,
       {}, false, K::fileIO, "Lecture de « DIR/trajectoire.txt » impossible : le texte n'est pas en UTF-8."},
      {"no preview", [](const std::string& d) { fs::remove(d + "/apercu.h264"); }, 1280, {}, false, K::fileIO,
       "Lecture de « DIR/apercu.h264 » impossible : No such file or directory."},
      {"size out of the engine's range", [](const std::string&) {}, 63, {}, false, K::invalid,
       "Texture dimensions must be 64…2048; pointChunkSize must be 1…1048576."},
      {"view refused", [](const std::string&) {}, 1280, {{"zoom", 0.0}}, false, K::invalid,
       "View zoom must be positive."},
      {"preview without delimiters",
       edit("apercu.h264",
            [](std::string& t) {
              // A delimiter is a 4-byte start code followed by a header whose low five bits are 9.
              // Turning its 1 into a 2 (00 00 00 01 09 becomes 00 00 00 02 09) hides the
              // delimiters while the stream's length and its other units stay as they were.
              for (size_t i = 0; i + 4 < t.size(); ++i)
                if (t.compare(i, 4, std::string("\0\0\0\1", 4)) == 0 && (t[i + 4] & 0x1F) == 9) t[i + 3] = 2;
            }),
       1280, {}, false, K::unavailable, "La vidéo ne contient aucune image."},
      {"cancelled before the first unit", [](const std::string&) {}, 1280, {}, true, K::unavailable,
       "La vidéo ne contient aucune image."},
      {"the disk fills up midway", [](const std::string&) {}, 1280, {}, false, K::unavailable,
       "Écriture de la vidéo échouée : File too large.", 512 * 1024},
  };
  for (const Damage& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh copy, so one case's damage cannot reach the next.
    TempDir copy;
    for (const char* name : {"rejeu.json", "carte_xyz.bin", "carte_t.bin", "trajectoire.txt", "apercu.h264"})
      fs::copy_file(dir->path() + "/" + name, copy.file(name));
    c.change(copy.path());
    TempDir out;
    const std::string video = out.file("walk.mp4");
    writeFile(video, "the previous video");
    DoduzReplayExporter exporter;
    exporter.cancelled = c.cancelFirst;
    std::string message;
    std::optional<K> kind;
    bool thrown = false;
    rlimit before{};
    getrlimit(RLIMIT_FSIZE, &before);
    // Writing past the size limit raises SIGXFSZ, which ends the process by default. With the
    // signal ignored, the write fails with "File too large" instead, and the exporter can report
    // it.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    if (c.fileSizeLimit) {
      rlimit small = before;
      // Lowering just the soft limit lets the test raise it again afterwards without privileges.
      // It applies to the whole process, so it is set after the folder has been copied and the old
      // video written.
      small.rlim_cur = c.fileSizeLimit;
      setrlimit(RLIMIT_FSIZE, &small);
    }
    // Only the first handler sets kind. Any other exception leaves it empty, which is how the
    // table describes the JSON parser's error.
    try {
      exporter.run(copy.path(), video, c.width, 720, c.view);
    } catch (const LumenoError& e) {
      thrown = true;
      kind = e.kind();
      message = e.what();
    } catch (const std::exception& e) {
      thrown = true;
      message = e.what();
    }
    // The limit and the handler go back before the first ASSERT, which returns from the test when
    // it fails and would otherwise leave them in force for later tests.
    setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, oldHandler);
    ASSERT_TRUE(thrown);
    EXPECT_EQ(kind, c.kind);
    std::string want = c.message;
    if (const size_t at = want.find("DIR"); at != std::string::npos) want.replace(at, 3, copy.path());
    // Cutting one byte from the map file leaves one whole point fewer than there are times. With
    // 5000 points the message must read "4999 points pour 5000 temps".
    const size_t points = folder->reveal.size();
    if (const size_t at = want.find("N−1"); at != std::string::npos)
      want.replace(at, std::string("N−1").size(), std::to_string(points - 1));
    if (const size_t at = want.find(" N "); at != std::string::npos) want.replace(at, 3, " " + std::to_string(points) + " ");
    // The ellipsis takes three bytes in UTF-8, so dropping the last three leaves the prefix to
    // compare. It is used where the rest of the text is the JSON library's own wording.
    if (want.size() >= 3 && want.compare(want.size() - 3, 3, "…") == 0)
      EXPECT_EQ(message.substr(0, want.size() - 3), want.substr(0, want.size() - 3));
    else
      EXPECT_EQ(message, want);
    // Progress must stay below 1 on failure, since 1 tells the caller that the video is done.
    EXPECT_LT(exporter.progress.load(), 1.0);
    EXPECT_EQ(readFile(video), "the previous video");
    // The old video must be the directory's single entry: a failed export may not leave a partial
    // or temporary file beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(out.path()), fs::directory_iterator{}), 1);
  }
}

// The engine's view: the export's follow defaults, the map's cell from
// `voxel` (0.02 without a usable one), the caller's keys over both.
TEST_F(ReplayExport, ViewDefaultsAndOverrides)
{
  // Each case pairs a change to rejeu.json and the caller's view with the engine settings expected
  // at the first frame. A voxel that is missing or is a text must give the same cell as the
  // default.
  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> change;
    LumenoMap view;
    float cellSize, followBack, followUp, followPitch;
    bool follow, roofCut;
  };
  const Case cases[] = {
      {"as written", [](nlohmann::json&) {}, {}, 0.02f, 3, 3, -0.75f, true, true},
      {"no voxel", [](nlohmann::json& j) { j.erase("voxel"); }, {}, 0.02f, 3, 3, -0.75f, true, true},
      {"voxel a text", [](nlohmann::json& j) { j["voxel"] = "0.05"; }, {}, 0.02f, 3, 3, -0.75f, true, true},
      {"voxel 5 cm", [](nlohmann::json& j) { j["voxel"] = 0.05; }, {}, 0.05f, 3, 3, -0.75f, true, true},
      {"the caller's keys win", [](nlohmann::json&) {},
       {{"cellSize", 0.1}, {"followBack", 1.5}, {"lookPitch", -0.2}, {"followRoofCut", false}}, 0.1f, 1.5f, 3, -0.2f,
       true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir copy;
    for (const char* name : {"rejeu.json", "carte_xyz.bin", "carte_t.bin", "trajectoire.txt", "apercu.h264"})
      fs::copy_file(dir->path() + "/" + name, copy.file(name));
    auto j = nlohmann::json::parse(readFile(copy.file("rejeu.json")));
    c.change(j);
    writeFile(copy.file("rejeu.json"), j.dump(2));
    DoduzReplayExporter exporter;
    // The expectations sit inside the callback, so a run that drew no frame would check nothing;
    // this flag catches that.
    bool seen = false;
    exporter.onFrame = [&](int64_t, size_t, const LumenoEngine& e) {
      seen = true;
      EXPECT_EQ(e.cellSize, c.cellSize);
      EXPECT_EQ(e.followBack, c.followBack);
      EXPECT_EQ(e.followUp, c.followUp);
      // The caller sets this one through the key "lookPitch", not through a key named after the
      // field: −0.2 there replaces the export's −0.75.
      EXPECT_EQ(e.followPitch, c.followPitch);
      EXPECT_EQ(e.follow, c.follow);
      EXPECT_EQ(e.followRoofCut, c.roofCut);
      // The settings can be checked on one frame, so the export is cut short after it to save
      // time. run still returns normally, with a one-frame video.
      exporter.cancelled = true;
    };
    exporter.run(copy.path(), copy.file("v.mp4"), 1280, 720, c.view);
    EXPECT_TRUE(seen);
  }
}

TEST(ReplayParsing, TrajectoryLines)
{
  struct Case {
    const char* name;
    std::string text;
    std::vector<double> times;  // the poses kept
    std::vector<double> first;  // the first pose's x, y, z, qx, qy, qz, qw, when given
  };
  // Dropping an unreadable field moves the later ones left: "1 x 2 3 4 0 0 0 1" still has eight
  // numbers and gives t = 1 at (2, 3, 4), while the line with "nan" is down to seven and is
  // skipped. The literals around the multi-byte line breaks are split because a hex escape would
  // otherwise swallow the digit after it.
  const Case cases[] = {
      {"comments and blank lines", "# header\n\n1 0 0 0 0 0 0 1\n#2 0 0 0 0 0 0 1\n3 0 0 0 0 0 0 1\n", {1, 3}, {}},
      {"every line break", "1 0 0 0 0 0 0 1\r\n2 0 0 0 0 0 0 1\r3 0 0 0 0 0 0 1\v4 0 0 0 0 0 0 1\f"
                           "5 0 0 0 0 0 0 1\xC2\x85" "6 0 0 0 0 0 0 1\xE2\x80\xA8" "7 0 0 0 0 0 0 1\xE2\x80\xA9"
                           "8 0 0 0 0 0 0 1",
       {1, 2, 3, 4, 5, 6, 7, 8}, {}},
      {"tabs are not separators", "1\t0\t0\t0\t0\t0\t0\t1\n2 0 0 0 0 0 0 1\n", {2}, {}},
      {"runs of spaces", "  1   2 3  4 0 0 0 1  \n", {1}, {2, 3, 4, 0, 0, 0, 1}},
      {"nine numbers use the first eight", "1 2 3 4 0.5 0.5 0.5 0.5 99\n", {1}, {2, 3, 4, 0.5, 0.5, 0.5, 0.5}},
      {"unreadable fields are dropped", "1 x 2 3 4 0 0 0 1\n5 2 3 4 0 nan 0 1\n", {1}, {2, 3, 4, 0, 0, 0, 1}},
      {"seven numbers", "1 2 3 4 0 0 1\n", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto poses = DoduzReplayExporter::parseTrajectory(c.text);
    std::vector<double> times;
    for (const auto& p : poses) times.push_back(p.t);
    EXPECT_EQ(times, c.times);
    // An empty list means the case checks the times alone.
    if (!c.first.empty() && !poses.empty()) {
      const auto& p = poses[0];
      EXPECT_EQ((std::vector<double>{p.p[0], p.p[1], p.p[2], p.q[0], p.q[1], p.q[2], p.q[3]}), c.first);
    }
  }
}

TEST(ReplayParsing, AccessUnitsStartAtDelimiters)
{
  using B = std::vector<uint8_t>;
  // The header byte 0x09 has type 9 in its low five bits, the delimiter; 0x65 below has type 5, so
  // its start code opens no unit.
  const B aud{0, 0, 0, 1, 0x09, 0xF0};
  const B slice{0, 0, 0, 1, 0x65, 0x88};
  const B shortAud{0, 0, 1, 0x09, 0xF0};  // a 3-byte start code marks no boundary
  auto cat = [](std::initializer_list<B> parts) {
    B out;
    for (const B& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Case {
    const char* name;
    B data;
    std::vector<size_t> sizes;
  };
  // The sizes follow from the pieces: delimiter and slice are 6 bytes each, so a pair makes 12,
  // and with the 3-byte start code inside the unit it is 6 + 6 + 5 + 6 = 23. A start code with no
  // header byte after it is no delimiter. 0x29 is one, as its low five bits are 9 whatever the
  // upper bits say.
  const Case cases[] = {
      {"two units", cat({aud, slice, aud, slice}), {12, 12}},
      {"leading bytes belong to none", cat({slice, aud, slice}), {12}},
      {"3-byte start code", cat({aud, slice, shortAud, slice}), {23}},
      {"no delimiter", cat({slice, slice}), {}},
      {"four bytes", B{0, 0, 0, 1}, {}},
      {"delimiter as the last five bytes", cat({slice, B{0, 0, 0, 1, 0x29}}), {5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<size_t> sizes;
    for (const auto& u : DoduzReplayExporter::accessUnits(c.data)) sizes.push_back(u.size());
    EXPECT_EQ(sizes, c.sizes);
  }
}

TEST(ReplayParsing, PoseLookup)
{
  // Quarter turn about z between t = 1 and t = 3.
  const double s = std::sqrt(0.5);
  // The knots are unevenly spaced, so t = 2 lies halfway through the second segment: position (1,
  // 1, 0) and a turn of 45°.
  const std::vector<DoduzReplayExporter::Pose> poses{
      {0, {0, 0, 0}, {0, 0, 0, 1}}, {1, {1, 0, 0}, {0, 0, 0, 1}}, {3, {1, 2, 0}, {0, 0, s, s}}};
  // Outside the first and last times there is no pose, not even a millisecond away: nothing is
  // extrapolated or clamped.
  EXPECT_FALSE(DoduzReplayExporter::poseAt(poses, -0.001));
  EXPECT_FALSE(DoduzReplayExporter::poseAt(poses, 3.001));
  const auto ends = DoduzReplayExporter::poseAt(poses, 3);
  ASSERT_TRUE(ends);
  EXPECT_NEAR(ends->first[1], 2, 1e-12);
  const auto mid = DoduzReplayExporter::poseAt(poses, 2);
  ASSERT_TRUE(mid);
  EXPECT_NEAR(mid->first[0], 1, 1e-12);
  EXPECT_NEAR(mid->first[1], 1, 1e-12);
  // Half of the quarter turn: x maps to (cos 45°, sin 45°).
  EXPECT_NEAR(mid->second[0], std::cos(M_PI / 4), 1e-9);
  // In the row-major matrix, entries 0 and 3 are the first column's x and y, that is, where the
  // body's x axis points.
  EXPECT_NEAR(mid->second[3], std::sin(M_PI / 4), 1e-9);
  // The opposite sign of the same rotation takes the short way too.
  auto flipped = poses;
  // q and −q are the same rotation, but blending towards −q without flipping its sign would go the
  // long way round and give −135° at the middle instead of 45°.
  for (double& c : flipped[2].q) c = -c;
  const auto same = DoduzReplayExporter::poseAt(flipped, 2);
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(same->second[size_t(i)], mid->second[size_t(i)], 1e-9);
  // At a knot exactly: that pose.
  const auto knot = DoduzReplayExporter::poseAt(poses, 1);
  // The time t = 1 belongs to both neighbouring segments, and either must give the knot itself.
  EXPECT_NEAR(knot->first[0], 1, 1e-12);
  EXPECT_NEAR(knot->first[1], 0, 1e-12);
}

// The inset alone: the left square shrunk into the circle, the white ring
// at 80 %, nothing else touched.
TEST(ReplayInset, LeftLensInTheTopRightCircle)
{
  gpu::PixelBuffer picture;
  picture.width = 1664;
  picture.height = 832;
  picture.bytes.resize(picture.bytesPerRow() * 832);
  for (int y = 0; y < 832; ++y)
    for (int x = 0; x < 1664; ++x) {
      uint8_t* p = &picture.bytes[(size_t(y) * 1664 + size_t(x)) * 4];
      const bool left = x < 832;
      // The two ramps run along different axes, so a shifted, mirrored or turned inset changes the
      // colours. The right half is a flat, strongly red colour, so pixels taken from the wrong
      // lens stand out.
      p[0] = uint8_t(left ? (x * 255) / 831 : 20);                    // blue grows to the right
      p[1] = uint8_t(left ? (y * 255) / 831 : 20);                    // green grows downwards
      p[2] = uint8_t(left ? ((x / 64 + y / 64) % 2 ? 200 : 60) : 250);  // red squares
      p[3] = 255;
    }
  // The frame starts all black, so any colour found outside the circle was put there by drawInset.
  std::vector<uint8_t> frame(1280 * 720 * 4, 0);
  DoduzReplayExporter::drawInset(frame.data(), 1280, 720, 1280 * 4, picture);
  const double d = 0.42 * 720, left = 1280 - d - 16, top = 16, r = d / 2, scale = 832 / d;
  double sum = 0;
  int64_t n = 0, touchedOutside = 0, ringChecked = 0;
  for (int y = 0; y < 720; ++y)
    for (int x = 0; x < 1280; ++x) {
      const double dist = std::hypot(x + 0.5 - (left + r), y + 0.5 - (top + r));
      const uint8_t* p = &frame[(size_t(y) * 1280 + size_t(x)) * 4];
      // Pixels are sorted by distance from the centre: outside, a thin band of pure ring, and the
      // lens. The gaps between these zones hold blended edge pixels and are deliberately not
      // checked.
      if (dist > r + 2.5) {
        touchedOutside += p[0] || p[1] || p[2];
      } else if (dist > r + 0.75 && dist < r + 0.95) {
        // Beyond the lens, inside the ring: white at 80 % over black.
        EXPECT_EQ(p[0], 204);
        EXPECT_EQ(p[0], p[1]);
        EXPECT_EQ(p[1], p[2]);
        ++ringChecked;
      } else if (dist < r - 3) {
        const auto want = boxAverage(picture.bytes, 1664, (x - left) * scale, (y - top) * scale,
                                     (x + 1 - left) * scale, (y + 1 - top) * scale);
        for (int c = 0; c < 3; ++c) {
          const double e = p[c] - want[size_t(c)];
          sum += e * e;
          ++n;
        }
      }
    }
  EXPECT_EQ(touchedOutside, 0);
  // The band is 0.2 pixel wide at a radius of about 152, so some 2π·152·0.2 ≈ 190 pixel centres
  // fall in it. The count proves that the exact ring checks really ran.
  EXPECT_GT(ringChecked, 150);
  // With no video coding in between, the limit is stricter than in the full export: 40 dB is a
  // root mean square error of about 2.5 levels.
  EXPECT_GE(10 * std::log10(255.0 * 255.0 / (sum / double(n))), 40);
}

}  // namespace
}  // namespace quarlis::lumeno
