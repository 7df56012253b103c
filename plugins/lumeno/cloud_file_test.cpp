// Coloured-cloud PLY files: the header rules, the records, atomic saves,
// loads, and Open3D and CloudCompare reading what we write.
#include "plugins/lumeno/doduz_ply.h"
#include "plugins/lumeno/lumeno_engine.h"

#include "testing/peers.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <sstream>
#include <tuple>

using namespace quarlis::lumeno;
using quarlis::testing::TempDir;
using quarlis::testing::readFile;
using quarlis::testing::writeFile;

namespace {

// Packs the points as 12 bytes each, three consecutive floats with no padding, the form in which
// append is given its positions.
std::vector<uint8_t> bytesOf(const std::vector<Float3>& points)
{
  std::vector<uint8_t> out(points.size() * 12);
  std::memcpy(out.data(), points.data(), out.size());
  return out;
}

// Small chunks make even modest clouds span several of them, which exercises the index arithmetic
// across chunk boundaries.
std::unique_ptr<LumenoEngine> cpuEngine(int64_t chunk = 1000)
{
  return std::make_unique<LumenoEngine>(64, 64, chunk, [] { return makeCpuBackend(); });
}

// Returns an empty string when f does not throw, so comparing with "" checks for success.
std::string messageOf(const std::function<void()>& f)
{
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Builds the 19-byte record by hand, independently of DoduzPly::encode: floats at 0, 4 and 8,
// colour bytes at 12 to 14, confidence at 15. That last offset is unaligned for a float, hence
// memcpy.
std::string record(float x, float y, float z, uint8_t r, uint8_t g, uint8_t b, float c)
{
  std::string s(19, '\0');
  std::memcpy(&s[0], &x, 4);
  std::memcpy(&s[4], &y, 4);
  std::memcpy(&s[8], &z, 4);
  s[12] = char(r);
  s[13] = char(g);
  s[14] = char(b);
  std::memcpy(&s[15], &c, 4);
  return s;
}

// Dot files are listed too, so a leftover ".lumeno-" temporary would show up. Sorting is needed
// because directory order is unspecified.
std::vector<std::string> files(const std::string& folder)
{
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A scattered coloured cloud with some points left uncoloured.
std::unique_ptr<LumenoEngine> colouredEngine(int n, int64_t chunk = 700)
{
  // The fixed seed yields the same cloud on each run, so a failing index can be reproduced.
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-50, 50);
  std::vector<Float3> points(static_cast<size_t>(n));
  for (auto& p : points) p = {u(rng), u(rng), u(rng) / 10};
  // Colours cover only the leading points: the last 17 go without, or half of a small cloud. 2500
  // points leave 2483 coloured, and 10 leave 5.
  std::vector<uint8_t> rgb(size_t(n - std::min(n / 2, 17)) * 3);
  for (auto& c : rgb) c = uint8_t(rng());
  auto e = cpuEngine(chunk);
  e->append(bytesOf(points), rgb);
  return e;
}

}  // namespace

// Runs a table of whole files through open, comparing the exact message, the metadata and the
// descriptor's position, then covers paths and a file that changes after opening.
TEST(DoduzPly, HeaderCases)
{
  TempDir dir;
  const std::string canonical = DoduzPly::canonicalHeader(2);
  const std::string payload = record(1, 2, 3, 4, 5, 6, 10) + record(-1, 0, 0.5f, 0, 0, 0, 0);
  auto replaceLine = [&](int line, const std::string& text) {
    std::string h = canonical;
    size_t start = 0;
    for (int i = 0; i < line; ++i) start = h.find('\n', start) + 1;
    const size_t end = h.find('\n', start);
    return h.substr(0, start) + text + h.substr(end);
  };
  // Pushes the given line and everything after it down by one, so index 11 adds a line just before
  // end_header.
  auto insertBefore = [&](int line, const std::string& text) {
    std::string h = canonical;
    size_t start = 0;
    for (int i = 0; i < line; ++i) start = h.find('\n', start) + 1;
    return h.substr(0, start) + text + "\n" + h.substr(start);
  };
  const std::string schema = "Unsupported PLY schema. Expected Lumeno version 1 with XYZ, RGB and confidence.";
  const std::string count = "Invalid PLY vertex count.";
  const std::string missing = "Invalid cloud file: missing or oversized PLY header.";
  const std::string length = "Invalid cloud file: PLY payload length does not match its vertex count.";
  // Stepping by 2 passes both the inserted carriage return and the newline it pushed along; a
  // smaller step would find the same newline again.
  std::string crlf = canonical;
  for (size_t p = 0; (p = crlf.find('\n', p)) != std::string::npos; p += 2) crlf.insert(p, "\r");
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
    std::vector<std::string> meta = {};
  };
  // An empty error means the file must open. The message shows which check refuses: "+2" and "02"
  // are schema errors, while "-2" and "two" are count errors. The payload is two records, 38
  // bytes, so one byte more or less must break the length check.
  const Case cases[] = {
      {"canonical", canonical + payload, ""},
      {"empty cloud", DoduzPly::canonicalHeader(0), ""},
      {"metadata between green and blue", insertBefore(9, "comment couleur_source x4 images=3 points=12") + payload, "",
       {"couleur_source x4 images=3 points=12"}},
      {"written header with texts", DoduzPly::header(2, {"a b", "enregistre 2026-03-05T14:07:09Z"}) + payload, "",
       {"a b", "enregistre 2026-03-05T14:07:09Z"}},
      {"metadata before the count", insertBefore(3, "comment x") + payload, count},
      {"plus sign", replaceLine(3, "element vertex +2") + payload, schema},
      {"leading zero", replaceLine(3, "element vertex 02") + payload, schema},
      {"negative count", replaceLine(3, "element vertex -2") + payload, count},
      {"count not a number", replaceLine(3, "element vertex two") + payload, count},
      {"two words", replaceLine(3, "element vertex") + payload, count},
      {"two blanks", replaceLine(3, "element  vertex 2") + payload, count},
      {"count above the limit", replaceLine(3, "element vertex 485440633518672196") + payload, count},
      {"CRLF", crlf + payload, missing},
      {"no end", "ply\nformat binary_little_endian 1.0\n", missing},
      {"header past 4096 bytes", insertBefore(11, "comment " + std::string(4100, 'a')) + payload, missing},
      {"non-ASCII header", insertBefore(11, "comment caf\xc3\xa9") + payload, missing},
      {"too few lines", "ply\nend_header\n", "Invalid PLY header."},
      {"other property", replaceLine(10, "property float intensity") + payload, schema},
      {"second version line", insertBefore(3, "comment lumeno_version 1").substr(0) + payload, count},
      {"blank line", insertBefore(11, "") + payload, schema},
      {"ascii format", replaceLine(1, "format ascii 1.0") + payload, schema},
      {"one byte long", canonical + payload + "x", length},
      {"one byte short", canonical + payload.substr(1), length},
      {"empty file", "", "Cloud file is empty."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("cloud.ply");
    writeFile(path, c.bytes);
    PlyOpen result;
    // The lambda assigns result only if open returns, so a refused case leaves no descriptor to
    // inspect or close.
    const std::string message = messageOf([&] { result = DoduzPly::open(path); });
    EXPECT_EQ(message, c.error);
    if (!message.empty()) continue;
    EXPECT_EQ(result.meta, c.meta);
    // open must leave the descriptor on the first record, which is the file size less 19 bytes per
    // vertex.
    EXPECT_EQ(lseek(result.fd, 0, SEEK_CUR), off_t(c.bytes.size() - size_t(result.vertices) * 19));
    // The caller of open owns the descriptor.
    close(result.fd);
  }
  // Paths.
  EXPECT_EQ(messageOf([&] { DoduzPly::open("relative.ply"); }), "Cloud path must be an absolute file path inside the app sandbox.");
  EXPECT_EQ(messageOf([&] { DoduzPly::open(dir.path() + "/"); }), "Cloud path must be an absolute file path inside the app sandbox.");
  // The explicit length of 8 keeps the NUL and the "b" after it; built from the literal alone, the
  // string would stop at "/tmp/a".
  EXPECT_EQ(messageOf([&] { DoduzPly::open(std::string("/tmp/a\0b", 8)); }),
            "Cloud path must be an absolute file path inside the app sandbox.");
  EXPECT_EQ(messageOf([&] { DoduzPly::open(dir.path()); }), "Cloud path must refer to a regular PLY file.");
  EXPECT_EQ(messageOf([&] { DoduzPly::open(dir.file("none.ply")); }), "Unable to open cloud file: No such file or directory.");
  // A file that grows after it was opened.
  const std::string path = dir.file("grow.ply");
  writeFile(path, canonical + payload);
  // The length matches at this moment, so the byte appended next can only be noticed while
  // reading.
  PlyOpen grown = DoduzPly::open(path);
  {
    FILE* f = fopen(path.c_str(), "ab");
    fputc('x', f);
    fclose(f);
  }
  // Takes exactly the two records, 2 × 19 bytes, and stops in front of the extra byte.
  DoduzPly::read(38, grown.fd);
  EXPECT_EQ(messageOf([&] { DoduzPly::verifyEnd(grown.fd); }), "Invalid cloud file: unexpected trailing PLY data.");
  // verifyEnd has consumed the extra byte by now, so asking for one more finds the end of the
  // file.
  EXPECT_EQ(messageOf([&] { DoduzPly::read(1, grown.fd); }), "Invalid cloud file: truncated PLY payload.");
  close(grown.fd);
}

TEST(DoduzPly, RecordsValidityAndColourSources)
{
  uint8_t r[19];
  struct Colour {
    float c;
    uint8_t byte;
  };
  // Channels round to the nearest byte: 0.5 × 255 is 127.5 and becomes 128, and 0.1 gives 25.5 and
  // becomes 26. Truncation would yield 127 and 25.
  for (const Colour& c : {Colour{0.5f, 128}, Colour{1.0f, 255}, Colour{0.0f, 0}, Colour{0.1f, 26}}) {
    DoduzPly::encode(Point{{1, 2, 3, 7}, {c.c, c.c, c.c, 3}}, r);
    EXPECT_EQ(r[12], c.byte) << c.c;
  }
  // With score 0 the point counts as uncoloured, so its 0.9 channels are ignored and the
  // placeholder grey is written: 0.52, 0.55 and 0.58 times 255 round to 133, 140 and 148.
  DoduzPly::encode(Point{{1, 2, 3, 7}, {0.9f, 0.9f, 0.9f, 0}}, r);
  EXPECT_EQ(r[12], 133);
  EXPECT_EQ(r[13], 140);
  EXPECT_EQ(r[14], 148);
  // The record has no room for the time, so the 7 is lost and decoding yields -1, the mark for no
  // time.
  const Point back = DoduzPly::decode(r);
  EXPECT_EQ(back.position[3], -1);
  EXPECT_EQ(back.rgbScore[3], 0);

  struct Validity {
    Point p;
    bool ok;
  };
  const float nan = NAN, inf = INFINITY;
  // The rows sit on the edges of the accepted ranges. Time is not checked, so NaN passes there.
  // Confidence runs from 0 to 16 inclusive, and -0.0 compares equal to 0. Coordinates must stay
  // strictly below 1e8 in magnitude; 99999992 is the nearest float under it.
  const Validity cases[] = {
      {{{0, 0, 0, nan}, {0, 0, 0, 16}}, true},       {{{0, 0, 0, 0}, {0, 0, 0, 16.0001f}}, false},
      {{{0, 0, 0, 0}, {0, 0, 0, nan}}, false},       {{{0, 0, 0, 0}, {0, 0, 0, inf}}, false},
      {{{0, 0, 0, 0}, {0, 0, 0, -1}}, false},        {{{0, 0, 0, 0}, {0, 0, 0, -0.0f}}, true},
      {{{99999992.0f, 0, 0, 0}, {0, 0, 0, 0}}, true}, {{{0, -1e8f, 0, 0}, {0, 0, 0, 0}}, false},
      {{{0, 0, 0, 0}, {1.01f, 0, 0, 1}}, false},     {{{0, 0, inf, 0}, {0, 0, 0, 0}}, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(DoduzPly::valid(cases[i].p), cases[i].ok) << i;

  struct Source {
    std::vector<std::string> meta;
    std::vector<std::tuple<std::string, int64_t, int64_t>> entries;
  };
  // Counts that are missing or unreadable become 0 without losing the entry, while "aucune",
  // "inconnue" and a line without a key give none. In the crowded row "images==5" still counts as
  // 5, and "images=2=3" does not replace it. A repeated key is replaced whole and moves to the
  // end, so "a" loses its images=1.
  const Source sources[] = {
      {{"couleur_source x4 images=3 points=12"}, {{"x4", 3, 12}}},
      {{"couleur_source x4"}, {{"x4", 0, 0}}},
      {{"couleur_source x4 images=abc points=7"}, {{"x4", 0, 7}}},
      {{"couleur_source  aucune"}, {}},
      {{"couleur_source inconnue", "enregistre 2026-01-01T00:00:00Z", "couleur_source"}, {}},
      {{"couleur_source   a   points=-4  images==5 images=2=3 points=+9"}, {{"a", 5, 9}}},
      {{"couleur_source a images=1", "couleur_source b", "couleur_source a points=2"}, {{"b", 0, 0}, {"a", 0, 2}}},
  };
  for (const Source& s : sources) {
    std::vector<std::tuple<std::string, int64_t, int64_t>> got;
    for (const auto& e : readColorSources(s.meta)) got.emplace_back(e.key, e.images, e.points);
    EXPECT_EQ(got, s.entries) << s.meta[0];
  }
}

// Takes one cloud through save, load and a second save, then covers an empty cloud and one whose
// colour sources were forgotten.
TEST(LumenoCloudFile, SaveThenLoadKeepsPointsScoresAndSources)
{
  TempDir dir;
  // 2500 points in chunks of 700 are later loaded into chunks of 1000, so the boundaries differ
  // and an index carried over from the old layout would show.
  auto e = colouredEngine(2500);
  // These two keys sort before and after "extraction", which append is expected to have recorded
  // itself, so the order of the header lines gets checked as well.
  e->colorSources["camera_doduz"] = {4, 12};
  e->colorSources["zz_autre"] = {1, 2};
  const std::string path = dir.file("cloud.ply");
  const auto stats = e->saveCloud(path);
  EXPECT_EQ(std::get<std::string>(find(stats, "path")->v), path);
  EXPECT_EQ(files(dir.path()), std::vector<std::string>{"cloud.ply"});
  struct stat st {};
  stat(path.c_str(), &st);
  // The mode given to the temporary file survives the rename.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = readFile(path);
  // The match stops after "20" because the rest of the time stamp depends on when the test runs.
  EXPECT_NE(text.find("comment couleur_source camera_doduz images=4 points=12\n"
                      "comment couleur_source extraction points=2483\n"
                      "comment couleur_source zz_autre images=1 points=2\ncomment enregistre 20"),
            std::string::npos);

  auto loaded = cpuEngine(1000);
  // An indoor view at zoom 3 makes the reset to 1 on loading visible below.
  loaded->setView({{"indoor", true}, {"zoom", 3}});
  const auto s = loaded->loadCloud(path);
  EXPECT_EQ(find(s, "points")->asInt(), 2500);
  EXPECT_EQ(find(s, "colored")->asInt(), 2483);
  // 2500 points fill two chunks of 1000 and leave 500 in a third.
  EXPECT_EQ(loaded->pointChunks.size(), 3u);
  EXPECT_EQ(loaded->pointChunks[2]->count, 500);
  EXPECT_EQ(loaded->zoom, 1);
  EXPECT_FALSE(loaded->autoFit);
  EXPECT_EQ(loaded->colorSources.size(), 3u);
  EXPECT_EQ(loaded->colorSources.at("extraction").points, 2483);
  EXPECT_EQ(loaded->colorSources.at("extraction").images, 0);
  EXPECT_EQ(loaded->colorSources.at("zz_autre").images, 1);
  for (int64_t i = 0; i < 2500; ++i) {
    const Point& a = e->pointChunks[size_t(i / 700)]->buffer()[i % 700];
    const Point& b = loaded->pointChunks[size_t(i / 1000)]->buffer()[i % 1000];
    // Only x, y and z are compared, bit for bit; the fourth float is the time, which does not
    // survive the file.
    ASSERT_EQ(std::memcmp(a.position.data(), b.position.data(), 12), 0) << i;
    EXPECT_EQ(b.position[3], -1);
    ASSERT_EQ(a.rgbScore[3], b.rgbScore[3]);
    // Uncoloured points are left out because they come back as placeholder grey, whatever they
    // held before.
    if (a.rgbScore[3] > 0) {
      // Rounding to a byte moves a channel by at most half a step of 1/255; the 1e-6 covers float
      // arithmetic.
      for (int c = 0; c < 3; ++c) ASSERT_NEAR(a.rgbScore[c], b.rgbScore[c], 0.5 / 255 + 1e-6);
    }
  }
  // Saved again: the same records, byte for byte.
  loaded->saveCloud(dir.file("again.ply"));
  const std::string again = readFile(dir.file("again.ply"));
  // Compares the last 2500 × 19 bytes only, since the headers may carry different save times.
  EXPECT_EQ(text.substr(text.size() - 2500 * 19), again.substr(again.size() - 2500 * 19));

  // An empty engine: a header-only file that loads with the auto-fit on.
  auto empty = cpuEngine();
  empty->saveCloud(dir.file("empty.ply"));
  const std::string emptyText = readFile(dir.file("empty.ply"));
  EXPECT_NE(emptyText.find("element vertex 0\n"), std::string::npos);
  EXPECT_NE(emptyText.find("comment couleur_source aucune\ncomment enregistre "), std::string::npos);
  // This engine still holds the 2500 points, so the load must also clear the old count and
  // sources.
  loaded->loadCloud(dir.file("empty.ply"));
  EXPECT_EQ(loaded->count, 0);
  EXPECT_TRUE(loaded->autoFit);
  EXPECT_TRUE(loaded->colorSources.empty());
  // Coloured points without a recorded source.
  auto unknown = colouredEngine(10);
  // Five of the ten points are coloured, so dropping the sources must give "inconnue" and not
  // "aucune".
  unknown->colorSources.clear();
  EXPECT_EQ(unknown->colorMeta()[0], "couleur_source inconnue");
}

// Makes each step of a save fail in turn, by the hook and then by real causes, and checks after
// each that the old contents are intact and the folder holds no extra file.
TEST(LumenoCloudFile, FailedSavesLeaveThePreviousFileAndNoTemporary)
{
  TempDir dir;
  const std::string path = dir.file("cloud.ply");
  writeFile(path, "previous");
  // Enough points for three batches, 8192, 8192 and 3616 records.
  auto e = colouredEngine(20000);
  // Static storage lets the hook's lambda use the name without capturing it.
  static std::string failing;
  // EIO comes back only for the chosen step; its system text is the "Input/output error" looked
  // for below.
  g_saveFault = [](const char* step) { return failing == step ? EIO : 0; };
  for (const char* step : {"create", "write", "fsync", "rename"}) {
    SCOPED_TRACE(step);
    failing = step;
    try {
      e->saveCloud(path);
      ADD_FAILURE() << "saved";
    } catch (const LumenoError& error) {
      EXPECT_EQ(error.kind(), LumenoError::Kind::fileIO);
      EXPECT_NE(std::string(error.what()).find(": Input/output error."), std::string::npos) << error.what();
    }
    EXPECT_EQ(readFile(path), "previous");
    EXPECT_EQ(files(dir.path()), std::vector<std::string>{"cloud.ply"});
  }
  // The hook is global, so it has to be cleared before the saves below and the tests that follow.
  g_saveFault = nullptr;
  // A point the file cannot hold.
  e->pointChunks[0]->buffer()[3].rgbScore[3] = 17;
  // Score 17 is over the limit of 16. It is found when the temporary file already holds a header,
  // so this covers cleanup after an ordinary exception as well.
  EXPECT_EQ(messageOf([&] { e->saveCloud(path); }), "Cannot save non-finite point coordinates, RGB or confidence.");
  EXPECT_EQ(readFile(path), "previous");
  EXPECT_EQ(files(dir.path()), std::vector<std::string>{"cloud.ply"});
  // No such folder; a directory in the way of the rename.
  EXPECT_EQ(messageOf([&] { e->saveCloud(dir.file("none/cloud.ply")); }),
            "Unable to create temporary cloud file: No such file or directory.");
  std::filesystem::create_directory(dir.file("folder"));
  // Back to a valid score, or the save would stop at that point and never reach the rename.
  e->pointChunks[0]->buffer()[3].rgbScore[3] = 10;
  // A file cannot be renamed over a directory, so this real failure comes at the very last step.
  // Only the start of the message is compared, not the system's wording.
  EXPECT_EQ(messageOf([&] { e->saveCloud(dir.file("folder")); }).rfind("Unable to commit cloud file: ", 0), 0u);
  EXPECT_EQ(files(dir.path()), (std::vector<std::string>{"cloud.ply", "folder"}));
  EXPECT_EQ(messageOf([&] { e->saveCloud("cloud.ply"); }), "Cloud path must be an absolute file path inside the app sandbox.");
  // Saving onto an existing file replaces it.
  e->saveCloud(path);
  EXPECT_EQ(DoduzPly::open(path).vertices, 20000);
}

// The bad vertex comes late in the file, so the load fails after it has already read good points,
// and the engine must still show its earlier cloud.
TEST(LumenoCloudFile, AFailedLoadKeepsTheCurrentCloud)
{
  TempDir dir;
  std::string bytes = DoduzPly::canonicalHeader(9);
  for (int i = 0; i < 9; ++i) bytes += record(float(i), 0, 0, 1, 2, 3, 1);
  const float nan = NAN;
  // Two records before the end of nine is where record 7 starts, counting from 0; y lies 4 bytes
  // into it.
  std::memcpy(&bytes[bytes.size() - 2 * 19 + 4], &nan, 4);  // record 7's y
  writeFile(dir.file("bad.ply"), bytes);
  auto e = colouredEngine(50);
  e->colorSources["x4"] = {2, 3};
  // Copies the shared pointers, so the comparison below notices a replaced chunk even if its
  // contents were equal.
  const auto before = e->pointChunks;
  EXPECT_EQ(messageOf([&] { e->loadCloud(dir.file("bad.ply")); }),
            "Invalid PLY vertex 7: coordinates or confidence are outside their finite supported range.");
  EXPECT_EQ(e->count, 50);
  EXPECT_EQ(e->pointChunks, before);
  EXPECT_EQ(e->colorSources.at("x4").images, 2);
}

// Checks the format against independent readers: Open3D for every coordinate and colour,
// CloudCompare for the number of points.
TEST(LumenoCloudFile, Open3dAndCloudCompareReadOurFiles)
{
  TempDir dir;
  auto e = colouredEngine(3000);
  const std::string path = dir.file("cloud.ply");
  e->saveCloud(path);
  // Prints the count, then one line of x, y, z and colours scaled to 0..255 for each point. Nine
  // significant digits are enough to recover a 32-bit float exactly. The cloud is also written
  // back by Open3D for the refusal check below.
  const std::string script = R"(
import sys, struct
import numpy as np
import open3d as o3d
pc = o3d.io.read_point_cloud(sys.argv[1])
pts = np.asarray(pc.points); cols = np.asarray(pc.colors)
print(len(pts))
np.savetxt(sys.stdout, np.hstack([pts, np.round(cols * 255)]), fmt='%.9g')
o3d.io.write_point_cloud(sys.argv[2], pc, write_ascii=False)
)";
  const auto run = quarlis::testing::runPython(script, {path, dir.file("open3d.ply")}, "python3-open3d python3-numpy");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::istringstream in(run.out);
  int64_t n = 0;
  in >> n;
  ASSERT_EQ(n, 3000);
  for (int64_t i = 0; i < n; ++i) {
    double v[6];
    for (double& x : v) in >> x;
    const Point& p = e->pointChunks[size_t(i / 700)]->buffer()[i % 700];
    uint8_t r[19];
    // Encoding gives the bytes expected in the file, including the grey of uncoloured points, so
    // those need no special case.
    DoduzPly::encode(p, r);
    for (int k = 0; k < 3; ++k) ASSERT_EQ(float(v[k]), p.position[k]) << i;
    for (int k = 0; k < 3; ++k) ASSERT_EQ(v[3 + k], r[12 + k]) << i;
  }
  // Another writer's PLY is not ours.
  auto other = cpuEngine();
  // Open3D's header does not follow the Lumeno schema, so its copy is refused although it holds
  // the same points.
  EXPECT_EQ(messageOf([&] { other->loadCloud(dir.file("open3d.ply")); }),
            "Unsupported PLY schema. Expected Lumeno version 1 with XYZ, RGB and confidence.");

  // CloudCompare needs a display even when silent, which xvfb-run supplies. Without time stamps
  // the output keeps the exact name that is read back below.
  const auto cc = quarlis::testing::runPeer({"xvfb-run", "-a", "CloudCompare", "-SILENT", "-NO_TIMESTAMP", "-O", path,
                                             "-C_EXPORT_FMT", "ASC", "-SAVE_CLOUDS", "FILE", dir.file("cc.asc")},
                                            "cloudcompare xvfb");
  ASSERT_EQ(cc.exitCode, 0) << cc.out << cc.err;
  std::istringstream asc(readFile(dir.file("cc.asc")));
  std::string line;
  int64_t lines = 0;
  // Lines starting with a slash are taken as header text, and each other non-empty line as one
  // point.
  while (std::getline(asc, line))
    if (!line.empty() && line[0] != '/') ++lines;
  EXPECT_EQ(lines, 3000);
}
