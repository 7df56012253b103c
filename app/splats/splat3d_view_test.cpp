// The splat viewer's file readers: bounds and the upright test, the preview
// points against NumPy, metres per unit, the cleaning filter against a NumPy
// reference on a million splats (output read back by Open3D) and the light
// copy, each with the edge cases that change what the viewer shows.
#include "app/splats/splat3d_view.h"

#include "testing/peers.h"
#include "testing/splat_ply.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

namespace quarlis::app {
namespace {

using quarlis::testing::Splat;
using quarlis::testing::SplatPlyLayout;
using quarlis::testing::TempDir;

// Comparisons with NaN are false, so a test written as "drop when out of range" keeps such a
// value, while a test for finiteness drops it. The cases below tell these two behaviours apart.
const float kNan = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// Writing the same `name` twice in one directory replaces the file, which the table-driven tests
// rely on when they reuse names such as "in.ply" from case to case.
QString writePly(const TempDir& dir, const std::string& name, const std::vector<Splat>& splats,
                 const SplatPlyLayout& layout = {})
{
  const std::string path = dir.file(name);
  quarlis::testing::writeSplatPly(path, splats, layout);
  return QString::fromStdString(path);
}

// `make` receives the index and a default-constructed Splat, so each test sets only the fields it
// is about and the rest keep the helper's defaults.
std::vector<Splat> generate(size_t n, const std::function<void(size_t, Splat&)>& make)
{
  std::vector<Splat> out(n);
  for (size_t i = 0; i < n; ++i)
    make(i, out[i]);
  return out;
}

// The failure's type and text, or "" when `run` succeeds.
template <class F>
std::string failure(F&& run)
{
  // The three specific types are unrelated to one another but all derive from std::exception, so
  // the general handler has to stay last or it would swallow them and every case would read
  // "other: …".
  try {
    run();
  } catch (const SplatError& e) {
    return std::string("SplatError: ") + e.what();
  } catch (const std::out_of_range&) {
    // Only the type is reported for the two standard exceptions, so the expected strings "range"
    // and "format" don't depend on the wording of the message.
    return "range";
  } catch (const std::invalid_argument&) {
    return "format";
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
  return "";
}

std::string readAll(const QString& path) { return quarlis::testing::readFile(path.toStdString()); }

// --- float body --------------------------------------------------------------------------

TEST(SplatBody, UnalignedReadsAndRanges)
{
  // 23 bytes are 3 bytes of lead-in plus exactly 5 floats (3 + 5 × 4 = 23), so the body built
  // below ends on the last byte and one more float would overrun.
  std::vector<uint8_t> bytes(23, 0);
  const float a = 1.5f, b = -2.25f;
  std::memcpy(bytes.data() + 3, &a, 4);  // not aligned to 4
  std::memcpy(bytes.data() + 7, &b, 4);
  const F32Body body(bytes, 3, 5);
  EXPECT_EQ(body.size(), 5u);
  EXPECT_EQ(body[0], a);
  EXPECT_EQ(body[1], b);
  // One way out of range per row: 3 + 24 = 27 bytes wanted of 23, a negative offset, an offset
  // past the end even with nothing to read, a negative count, and a last float that sticks out by
  // one byte (20 + 4 = 24).
  struct Case {
    int64_t offset, count;
  } ranges[] = {{3, 6}, {-1, 1}, {24, 0}, {0, -1}, {20, 1}};
  for (const Case& c : ranges) {
    SCOPED_TRACE(::testing::Message() << c.offset << " " << c.count);
    EXPECT_THROW(F32Body(bytes, c.offset, c.count), std::out_of_range);
  }
  // The end itself is a valid offset for an empty body, in contrast with offset 24 above. The next
  // check reads the last possible float, 19 + 4 = 23.
  EXPECT_EQ(F32Body(bytes, 23, 0).size(), 0u);
  EXPECT_EQ(F32Body(bytes, 19, 1).size(), 1u);
}

// --- bounds and upright ------------------------------------------------------------------

TEST(SplatBounds, QuantilesGroundSignalAndKeyOrder)
{
  TempDir dir;
  // x = i, y = 2i; z: sixty at 0, then 60 … 99. Transparent, so the full lists count.
  const auto splats = generate(100, [](size_t i, Splat& s) {
    // A negative stored opacity is an alpha below one half, which counts as transparent here. With
    // no opaque splats the quantiles are taken over all 100 records and can be worked out by hand.
    s.x = float(i), s.y = float(2 * i), s.z = i < 60 ? 0.0f : float(i), s.opacity = -1;
  });
  const auto b = plyBounds(writePly(dir, "b.ply", splats));
  ASSERT_TRUE(b);
  // The expected limits widen the 5–95 % span by 15 % on both sides. On x the quantiles are 5 and
  // 95, a span of 90, so the margin is 13.5 and the limits are -8.5 and 108.5. On z, 0.15 × 95 =
  // 14.25 gives -14.25 and 109.25. Comparing the whole JSON text also pins the key order and the
  // number format.
  EXPECT_EQ(splatValuesJson(*b),
            R"({"xmin":-8.5,"xmax":108.5,"ymin":-17,"ymax":217,"zmin":-14.25,"zmax":109.25,"zground":0.45,)"
            R"("xq05":5,"xq95":95,"yq05":10,"yq95":190,"zq05":0,"zq95":95})");
}

TEST(SplatBounds, EdgeCases)
{
  TempDir dir;
  auto uniform = [](size_t n) {
    return generate(n, [](size_t i, Splat& s) { s.x = float(i % 97), s.y = float(i % 89), s.z = float(i % 7); });
  };
  // Odd records far out on x: seen only when every record is sampled.
  auto alternating = [](size_t n) {
    // Half the records sit at x = 1000, so a full sample puts the 95 % quantile at 1000. A step of
    // 2 reads even indices only, where x stays below 1, so the quantile reveals which step was
    // taken.
    return generate(n, [](size_t i, Splat& s) {
      s.x = i % 2 ? 1000.0f : float(i % 100) / 100, s.y = float(i % 89), s.z = float(i % 7);
    });
  };
  // The first k opaque near the origin, the others transparent far away.
  auto opaqueFirst = [](size_t k) {
    // The two groups don't overlap on x: opaque splats lie in 0 … 9, transparent ones in 100 …
    // 199. The 95 % quantile therefore shows whether the opaque list or the full list was used.
    return generate(1000, [k](size_t i, Splat& s) {
      s.x = i < k ? float(i % 10) : 100.0f + float(i % 100), s.y = float(i % 13), s.z = float(i % 5);
      s.opacity = i < k ? 1.0f : -1.0f;
    });
  };
  SplatPlyLayout crlf, far, badCount;
  crlf.crlf = true;
  far.headerComment = 66000;
  badCount.countWord = "1e3";
  struct Case {
    const char* name;
    std::vector<Splat> splats;
    SplatPlyLayout layout;
    std::function<bool(const std::optional<SplatValues>&)> check;
  };
  auto none = [](const std::optional<SplatValues>& b) { return !b; };
  // Builds a check on one value of the record. It is false when there are no bounds at all, and
  // the key must exist in the record because the looked-up value is dereferenced without a test.
  auto key = [](const char* k, std::function<bool(double)> ok) {
    return [k, ok](const std::optional<SplatValues>& b) { return b && ok(*splatValue(*b, k)); };
  };
  // The rows come in pairs around each threshold: 99 and 100 vertices, 199 and 200 opaque splats,
  // 79,999 and 80,000 records. With a target of 40,000 samples, integer division gives step 1 for
  // 79,999 and step 2 for 80,000.
  const Case cases[] = {
      {"99 vertices", uniform(99), {}, none},
      {"100 vertices", uniform(100), {}, key("xq95", [](double v) { return v > 0; })},
      {"49 finite centres", generate(100, [](size_t i, Splat& s) { s.x = i < 51 ? kNan : float(i); }), {}, none},
      {"infinite centres passed over",
       generate(200, [](size_t i, Splat& s) { s.x = i % 4 == 0 ? kInf : float(i), s.z = i % 5 == 0 ? -kInf : 1.0f; }),
       {},
       [](const std::optional<SplatValues>& b) {
         // 120 of the 200 centres are finite on both x and z (3/4 × 4/5), enough for bounds. An
         // infinity that got into the lists would surface as "inf" or "null" in the JSON, or as a
         // quantile above the largest finite x, 199.
         return b && !splatValuesJson(*b).contains("inf") && !splatValuesJson(*b).contains("null") &&
                *splatValue(*b, "xq95") < 200;
       }},
      {"CR LF header", uniform(200), crlf, none},
      {"header past 64 KiB", uniform(200), far, none},
      {"malformed count", uniform(200), badCount, none},
      {"79,999 vertices: step 1", alternating(79999), {}, key("xq95", [](double v) { return v == 1000; })},
      {"80,000 vertices: step 2", alternating(80000), {}, key("xq95", [](double v) { return v < 1; })},
      {"199 opaque: full lists", opaqueFirst(199), {}, key("xq95", [](double v) { return v >= 100; })},
      {"200 opaque: opaque lists", opaqueFirst(200), {}, key("xq95", [](double v) { return v <= 9; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto b = plyBounds(writePly(dir, "case.ply", c.splats, c.layout));
    EXPECT_TRUE(c.check(b)) << (b ? splatValuesJson(*b).toStdString() : "none");
  }
  // A file shorter than it declares: the sampling ends at the first short read.
  const QString path = writePly(dir, "short.ply", uniform(1000));
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::ReadWrite));
  // Records are 14 floats, 56 bytes, so this cuts off the last 500 of the 1,000 declared. The 500
  // left are still well above the minimum number of finite centres, so bounds are expected.
  f.resize(f.size() - 500 * 56);
  f.close();
  EXPECT_TRUE(plyBounds(path));
  EXPECT_FALSE(plyBounds(dir.file("missing.ply").c_str()));
}

TEST(SplatBounds, UprightOfAFloorScene)
{
  TempDir dir;
  struct Case {
    const char* name;
    quarlis::testing::FloorScene scene;
    int want;
  };
  quarlis::testing::FloorScene flat, over, tall;
  over.turnedOver = true;
  // A height of 60 against a base of 100 × 80 is no longer clearly flat, so no axis direction may
  // be concluded and the code has to be 0.
  tall.sz = 60;
  const Case cases[] = {{"100 × 80 × 10, floor low", flat, 1},
                        {"turned over", over, -1},
                        {"100 × 80 × 60", tall, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString path = writePly(dir, "scene.ply", quarlis::testing::floorScene(100000, c.scene));
    EXPECT_EQ(plyNeedsUpright(path), c.want);
    // The code computed from bounds already at hand has to agree with the one read straight from
    // the path, since callers may use either.
    EXPECT_EQ(uprightCode(plyBounds(path)), c.want);
  }
  EXPECT_EQ(plyNeedsUpright(QString::fromStdString(dir.file("missing.ply"))), 0);
}

// --- preview points ----------------------------------------------------------------------

TEST(SplatPoints, BufferParsedByNumpy)
{
  TempDir dir;
  auto splats = quarlis::testing::floorScene(20000);
  // A NaN coordinate removes the record from the preview. The strides 37, 41 and 43 are distinct
  // primes, so the three defects fall alone on some splats and together on others.
  for (size_t i = 0; i < splats.size(); i += 37)
    splats[i].y = kNan;
  // A bad colour must not remove the splat. Both +∞ and NaN are expected to end as a full 255 in
  // green.
  for (size_t i = 5; i < splats.size(); i += 41)
    splats[i].dc[1] = i % 2 ? kInf : kNan;
  for (size_t i = 7; i < splats.size(); i += 43)
    splats[i].opacity = kNan;  // kept
  SplatPlyLayout l62;
  // With 62 properties a record is 248 bytes, so the fields can only be found through the property
  // names and not through the short 14-float layout.
  l62.properties = 62;
  const QString path = writePly(dir, "p.ply", splats, l62);
  const QByteArray buffer = plyPointsInIsolate(path).result();
  const std::string out = dir.file("points.bin");
  quarlis::testing::writeFile(out, buffer.toStdString());
  // The script recomputes the buffer from the PLY alone. It writes the opacity test as "not below
  // zero", which keeps NaN, and rounds colours with floor(v × 255 + 0.5), since NumPy's own
  // rounding sends halves to the even neighbour. With 20,000 splats no record is skipped, so
  // positions and colours must match one for one.
  const auto run = quarlis::testing::runPython(R"(
import sys, numpy as np
raw = open(sys.argv[1], 'rb').read()
end = raw.index(b'end_header\n') + 11
names = [l.split()[2] for l in raw[:end].decode().splitlines() if l.startswith('property')]
count = int([l for l in raw[:end].decode().splitlines() if l.startswith('element vertex')][0].split()[2])
rec = np.frombuffer(raw, dtype=np.dtype([(n, '<f4') for n in names]), count=count, offset=end)
keep = ~(rec['opacity'] < 0) & ~np.isnan(rec['x']) & ~np.isnan(rec['y']) & ~np.isnan(rec['z'])
pos = np.stack([rec['x'], rec['y'], rec['z']], axis=1)[keep]
cols = []
for k in range(3):
    v = 0.5 + 0.28209479 * rec['f_dc_%d' % k].astype(np.float64)[keep]
    v = np.where(np.isnan(v), 1.0, np.clip(v, 0, 1))
    cols.append(np.floor(v * 255 + 0.5).astype(np.uint8))
got = open(sys.argv[2], 'rb').read()
n = int(np.frombuffer(got[:4], '<u4')[0])
gpos = np.frombuffer(got, '<f4', count=3 * n, offset=4).reshape(n, 3)
gcol = np.frombuffer(got, 'u1', count=3 * n, offset=4 + 12 * n).reshape(n, 3)
print(n, len(got) == 4 + 15 * n, n == keep.sum(), np.array_equal(gpos, pos), np.array_equal(gcol, np.stack(cols, axis=1)))
)",
                                               {path.toStdString(), out}, "python3-numpy");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  // The four flags are the total length of 4 + 15 bytes per splat, the count, the positions and
  // the colours. The printed line is attached on failure, so it shows which one broke.
  EXPECT_TRUE(run.out.find("True True True True") != std::string::npos) << run.out;
}

TEST(SplatPoints, ColoursStepsAndFailures)
{
  TempDir dir;
  auto count = [](const QByteArray& b) {
    uint32_t n;
    std::memcpy(&n, b.constData(), 4);
    return n;
  };
  // Colour bytes: a missing coefficient, ±∞ and NaN.
  {
    Splat s;
    // Green is not set because the layout leaves its property out of the file. Red and blue go to
    // the two ends of the clamp.
    s.dc[0] = kInf, s.dc[2] = -kInf;
    Splat t;
    t.dc[0] = kNan, t.dc[2] = 0;
    SplatPlyLayout noGreen;
    noGreen.drop = {"f_dc_1"};
    const QByteArray b = plyPoints(writePly(dir, "c.ply", {s, t}, noGreen));
    ASSERT_EQ(count(b), 2u);
    // Colours start after the 4-byte count and two positions of 12 bytes each.
    const std::string colours = b.mid(4 + 24).toStdString();
    // +∞ and NaN give 255, -∞ gives 0. The missing green gives 0x99 = 153, which is 0.6 × 255. A
    // coefficient of 0 gives 0.5 × 255 + 0.5 = 128, or 0x80.
    EXPECT_EQ(colours, std::string("\xff\x99\x00\xff\x99\x80", 6));
  }
  // Without an opacity property every numeric centre enters.
  {
    // All ten opacities are negative, so the same splats give 9 points when the property is left
    // out of the file (only the NaN z goes) and none when it is present.
    auto splats = generate(10, [](size_t i, Splat& s) { s.opacity = -5, s.z = i == 3 ? kNan : 1.0f; });
    SplatPlyLayout noOpacity;
    noOpacity.drop = {"opacity"};
    EXPECT_EQ(count(plyPoints(writePly(dir, "o.ply", splats, noOpacity))), 9u);
    EXPECT_EQ(count(plyPoints(writePly(dir, "o2.ply", splats))), 0u);
  }
  // At most 2,000,000 records visited.
  SplatPlyLayout xyz;
  // Leaves x, y, z and opacity, 16 bytes a record, so that files of two million records stay near
  // 32 MB.
  xyz.drop = {"f_dc_0", "f_dc_1", "f_dc_2", "scale_0", "scale_1", "scale_2", "rot_0", "rot_1", "rot_2", "rot_3"};
  // One record over the limit doubles the step. Of 2,000,001 records the even indices 0 …
  // 2,000,000 are read, which is 1,000,001 points, so the preview drops to about half at that
  // point.
  for (auto [n, want] : {std::pair<size_t, uint32_t>{2000000, 2000000}, {2000001, 1000001}}) {
    SCOPED_TRACE(n);
    const std::string path = dir.file("many.ply");
    quarlis::testing::writeSplatPly(path, n, [](size_t i) { Splat s; s.x = float(i); s.opacity = 1; return s; }, xyz);
    EXPECT_EQ(count(plyPoints(QString::fromStdString(path))), want);
  }
  SplatPlyLayout crlf, far, noZ, badCount;
  crlf.crlf = true;
  far.headerComment = 66000;
  noZ.drop = {"z"};
  badCount.countWord = "12x";
  const auto few = quarlis::testing::floorScene(20);
  struct Case {
    const char* name;
    QString path;
    std::string want;
  };
  const QString shortFile = writePly(dir, "short.ply", few);
  QFile f(shortFile);
  ASSERT_TRUE(f.open(QIODevice::ReadWrite));
  // Three bytes off the end leave the last record incomplete. The preview treats that as a
  // failure, whereas the bounds reader settles for what it could read.
  f.resize(f.size() - 3);
  f.close();
  const Case cases[] = {
      {"CR LF header", writePly(dir, "crlf.ply", few, crlf), "SplatError: en-tête PLY introuvable"},
      {"header past 64 KiB", writePly(dir, "far.ply", few, far), "SplatError: en-tête PLY introuvable"},
      {"no z", writePly(dir, "noz.ply", few, noZ), "SplatError: xyz absents"},
      {"short body", shortFile, "range"},
      {"malformed count", writePly(dir, "count.ply", few, badCount), "format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure([&] { plyPoints(c.path); }), c.want);
    // The worker's exception has to come out of result() with its own type and text, because
    // `failure` tells the cases apart by type.
    EXPECT_EQ(failure([&] { plyPointsInIsolate(c.path).result(); }), c.want);
  }
}

// --- metres per unit ---------------------------------------------------------------------

TEST(SplatScale, SideFilesInOrder)
{
  // A side file that is present but gives no finite, positive number counts as absent, and the
  // search goes on to the next one. Surrounding blanks and exponents are accepted, as in " 2.5 "
  // and "4e-1".
  struct Case {
    const char* name;
    const char* scale;  // nullptr: no "<base>.scale"
    const char* scaleTxt;
    std::optional<double> want;
  } cases[] = {
      {"scale file", "0.02\n", "5", 0.02},
      {"zero passed over", "0", " 2.5 ", 2.5},
      {"negative passed over", "-1", "3", 3.0},
      {"words passed over", "about two", "4e-1", 0.4},
      {"infinite passed over", "inf", nullptr, std::nullopt},
      {"only scale.txt", nullptr, "7", 7.0},
      {"nothing", nullptr, nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The upper-case extension checks that the base name is found by cutting off whatever
    // extension the file has, giving "Scene.scale".
    const QString splat = QString::fromStdString(dir.file("Scene.PLY"));
    if (c.scale)
      quarlis::testing::writeFile(dir.file("Scene.scale"), c.scale);
    if (c.scaleTxt)
      quarlis::testing::writeFile(dir.file("scale.txt"), c.scaleTxt);
    EXPECT_EQ(lookupMetersPerUnit(splat), c.want);
  }
  // Looked up once; a calibration overwrites it.
  TempDir dir;
  const QString splat = QString::fromStdString(dir.file("s.ply"));
  quarlis::testing::writeFile(dir.file("s.scale"), "0.5");
  MetersPerUnit mpu;
  EXPECT_EQ(mpu.get(splat), 0.5);
  quarlis::testing::writeFile(dir.file("s.scale"), "0.7");
  // The side file now says 0.7, yet the first answer stands: reading it again would also undo a
  // calibration set in the meantime.
  EXPECT_EQ(mpu.get(splat), 0.5);
  mpu.set(0.9);
  EXPECT_EQ(mpu.get(splat), 0.9);
}

// --- cleaning filter ---------------------------------------------------------------------

struct Filtered {
  int64_t kept = -1;
  std::string header;
  std::vector<float> x;  // the kept records' x, in order
};

// Reads a PLY back without the code under test. It takes the first float of each record as x, so x
// must be the first property, and the stride comes from counting the word "property" in the
// header, which no comment line may contain.
Filtered readFiltered(const QString& path)
{
  const std::string bytes = readAll(path);
  Filtered f;
  // 11 is the length of "end_header" with its line feed, so the body starts right at `end`.
  const size_t end = bytes.find("end_header\n") + 11;
  f.header = bytes.substr(0, end);
  size_t props = 0;
  for (size_t at = 0; (at = f.header.find("property", at)) != std::string::npos; ++at)
    ++props;
  for (size_t at = end; at + 4 * props <= bytes.size(); at += 4 * props) {
    float v;
    std::memcpy(&v, bytes.data() + at, 4);
    f.x.push_back(v);
  }
  return f;
}

TEST(SplatFilter, EdgeCases)
{
  TempDir dir;
  // Five splats on a line at x = 0 … 4, z = x, the third without opacity to speak of.
  const auto line = generate(5, [](size_t i, Splat& s) {
    // A stored opacity goes through 1 / (1 + e^-v): -6 gives about 0.0025 and 3 gives about 0.95,
    // so a limit of 0.5 removes only the third splat.
    s.x = float(i), s.y = 0, s.z = float(i), s.opacity = i == 2 ? -6.0f : 3.0f;
    // Scales are stored as logarithms. The last splat measures e^1 ≈ 2.72 and exceeds the limit of
    // 1, while e^-4 ≈ 0.018 does not.
    s.scale[0] = i == 4 ? 1.0f : -4.0f;
  });
  SplatPlyLayout noOpacity, noScale, withComment;
  noOpacity.drop = {"opacity"};
  noScale.drop = {"scale_0", "scale_1", "scale_2"};
  withComment.headerComment = 100;
  struct Case {
    const char* name;
    SplatPlyLayout layout;
    SplatValues params;
    std::vector<float> keptX;
  };
  // Limits are inclusive, and a rule whose property is missing from the file drops nothing. `fln`
  // is cut to a whole number, so 0.9 is off, and a splat counts itself, so 1 drops nothing. With
  // cells of 1 the splats fall in adjoining cells and each finds a neighbour. With cells of 0.4
  // they fall in cells 0, 2, 5, 7 and 10, none adjoining, so all five go.
  const Case cases[] = {
      {"no parameters, header normalised", withComment, {}, {0, 1, 2, 3, 4}},
      {"zmin above zmax", {}, {{"zmin", 3}, {"zmax", 1}}, {}},
      {"z on zmin kept", {}, {{"zmin", 2}}, {2, 3, 4}},
      {"x band inclusive", {}, {{"xmin", 1}, {"xmax", 3}}, {1, 2, 3}},
      {"y band", {}, {{"ymin", 0.5}}, {}},
      {"rad 0 is off", {}, {{"rad", 0}, {"cx", 100}, {"cy", 100}}, {0, 1, 2, 3, 4}},
      {"radius", {}, {{"rad", 1.5}, {"cx", 2}}, {1, 2, 3}},
      {"opmin", {}, {{"opmin", 0.5}}, {0, 1, 3, 4}},
      {"opmin without opacity", noOpacity, {{"opmin", 0.5}}, {0, 1, 2, 3, 4}},
      {"smax", {}, {{"smax", 1}}, {0, 1, 2, 3}},
      {"smax without scales", noScale, {{"smax", 1}}, {0, 1, 2, 3, 4}},
      {"aniso", {}, {{"aniso", 100}}, {0, 1, 2, 3}},
      {"fln 0.9 is off", {}, {{"fln", 0.9}, {"flr", 0.1}}, {0, 1, 2, 3, 4}},
      {"fln 1 drops nothing", {}, {{"fln", 1}, {"flr", 0.1}}, {0, 1, 2, 3, 4}},
      {"fln 2 with cells of 1", {}, {{"fln", 2}, {"flr", 1}}, {0, 1, 2, 3, 4}},
      {"fln 2 with cells of 0.4", {}, {{"fln", 2}, {"flr", 0.4}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString in = writePly(dir, "in.ply", line, c.layout), out = QString::fromStdString(dir.file("out.ply"));
    const int64_t kept = filterPly3dgs(in, out, c.params);
    const Filtered f = readFiltered(out);
    EXPECT_EQ(kept, int64_t(c.keptX.size()));
    EXPECT_EQ(f.x, c.keptX);
    // The header is rebuilt from the kept count and the property list. The comment line of the
    // first case must therefore be gone, and a count of 0 still gives a complete header.
    std::string want = "ply\nformat binary_little_endian 1.0\nelement vertex " + std::to_string(c.keptX.size()) + "\n";
    for (const std::string& p : quarlis::testing::splatProperties(c.layout))
      want += "property float " + p + "\n";
    EXPECT_EQ(f.header, want + "end_header\n");
  }
}

TEST(SplatFilter, FloaterNeighbourCounts)
{
  TempDir dir;
  // Splat 0 in cell (0, 0, 0) with k others in the 3 × 3 × 3 block around it;
  // fln 6 and flr 0.5 as the view page sends them.
  for (int others : {4, 5}) {
    SCOPED_TRACE(others);
    // The first splat gets an x of 0.3 that no neighbour shares, which is how it is recognised in
    // the output.
    std::vector<Splat> splats(1);
    splats[0].x = 0.3f, splats[0].y = splats[0].z = 0.25f;
    for (int k = 0; k < others; ++k) {
      Splat s;
      // With cells of 0.5, x runs through -0.25, 0.25 and 0.75, cells -1, 0 and 1, while y falls
      // in cell -1 and z in cell 1. None shares the cell of splat 0, but all touch it.
      s.x = 0.25f + 0.5f * float(k % 3 - 1), s.y = -0.25f, s.z = 0.74f;  // neighbour cells, some diagonal
      splats.push_back(s);
    }
    const QString in = writePly(dir, "in.ply", splats), out = QString::fromStdString(dir.file("out.ply"));
    filterPly3dgs(in, out, {{"fln", 6}, {"flr", 0.5}});
    const Filtered f = readFiltered(out);
    // The threshold of 6 includes the splat itself: with 5 others it is reached and the splat
    // stays, with 4 the count is 5 and it goes.
    EXPECT_EQ(std::count(f.x.begin(), f.x.end(), 0.3f), others == 5 ? 1 : 0);
  }
  // Cells 2^21 apart (x beyond 2^20 cells at 0.5) or on both sides of zero no
  // longer share a count: each splat alone is dropped, pairs are kept.
  struct Case {
    const char* name;
    std::vector<float> xs;
    std::vector<float> keptX;
  } cases[] = {
      {"2^21 cells apart", {0.25f, 1048576.25f}, {}},
      {"4 × 2^21 cells apart", {0.25f, 4194304.25f}, {}},
      {"far pairs", {-1048576.25f, -1048576.0f, 3145728.25f, 3145728.0f}, {-1048576.25f, -1048576.0f, 3145728.25f, 3145728.0f}},
      {"negative and positive neighbours", {-0.2f, 0.2f, 5.0f}, {-0.2f, 0.2f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Splat> splats;
    for (float x : c.xs) {
      Splat s;
      s.x = x;
      splats.push_back(s);
    }
    const QString in = writePly(dir, "in.ply", splats), out = QString::fromStdString(dir.file("out.ply"));
    EXPECT_EQ(filterPly3dgs(in, out, {{"fln", 2}, {"flr", 0.5}}), int64_t(c.keptX.size()));
    EXPECT_EQ(readFiltered(out).x, c.keptX);
  }
}

TEST(SplatFilter, FailuresWriteNothing)
{
  TempDir dir;
  const auto few = quarlis::testing::floorScene(50);
  SplatPlyLayout ascii, uchar, face, crlf, far, noY, badCount;
  ascii.ascii = true;
  uchar.ucharRed = true;
  face.face = true;
  crlf.crlf = true;
  far.headerComment = 66000;
  noY.drop = {"y"};
  badCount.countWord = "fifty";
  auto nanX = few;
  nanX[7].x = kNan;
  auto farX = few;
  // Finite as a float, but 3e38 / 1e-30 is about 3e68 cells, far beyond a 64-bit integer. The cell
  // number has to be checked before it is converted.
  farX[9].x = 3e38f;
  struct Case {
    const char* name;
    std::vector<Splat> splats;
    SplatPlyLayout layout;
    SplatValues params;
    std::string want;
  };
  // Each row fails at a different point: the header, the property types, the vertex count, the
  // missing coordinate or the floater test. The floater rows matter most for the target, since
  // they fail only after the header has been accepted.
  const Case cases[] = {
      {"ASCII", few, ascii, {}, "SplatError: PLY non binaire LE"},
      {"uchar property", few, uchar, {}, "SplatError: propriété non-float (uchar)"},
      {"face list", few, face, {}, "SplatError: propriété non-float (list)"},
      {"CR LF header", few, crlf, {}, "SplatError: en-tête PLY introuvable"},
      {"header past 64 KiB", few, far, {}, "SplatError: en-tête PLY introuvable"},
      {"no y", few, noY, {}, "range"},
      {"malformed count", few, badCount, {}, "format"},
      {"NaN centre with floaters", nanX, {}, {{"fln", 2}}, "SplatError: coordonnée non finie pour le test des floaters"},
      {"cell beyond 64 bits", farX, {}, {{"fln", 2}, {"flr", 1e-30}}, "SplatError: coordonnée non finie pour le test des floaters"},
      {"cell edge 0", few, {}, {{"fln", 2}, {"flr", 0}}, "SplatError: coordonnée non finie pour le test des floaters"},
  };
  const QString target = QString::fromStdString(dir.file("target.ply"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The earlier content is put back before each case, so finding it afterwards proves that the
    // failing run neither truncated nor replaced the target.
    quarlis::testing::writeFile(target.toStdString(), "earlier");
    const QString in = writePly(dir, "in.ply", c.splats, c.layout);
    EXPECT_EQ(failure([&] { filterPly3dgs(in, target, c.params); }), c.want);
    EXPECT_EQ(failure([&] { filterInIsolate(in, target, c.params).result(); }), c.want);
    EXPECT_EQ(readAll(target), "earlier");
    // The two files are "in.ply" and "target.ply". A third would be a leftover from a write that
    // was abandoned.
    EXPECT_EQ(QDir(QString::fromStdString(dir.path())).entryList(QDir::Files).size(), 2);  // no temporary left
  }
  // A NaN centre without floaters is only compared, never dropped by that.
  const QString in = writePly(dir, "in.ply", nanX);
  // NaN below -1 is false, so the splat passes the limit and all 50 are kept.
  EXPECT_EQ(filterPly3dgs(in, target, {{"zmin", -1}}), 50);
}

// The filter against an independent NumPy reference on a million splats of
// the floor scene with floaters far out on both sides (cells beyond ±2^20)
// and NaN opacities and scales; every key alone and in mixes.
TEST(SplatFilter, MatchesNumpyOnAMillionSplats)
{
  TempDir dir;
  const size_t n = 1000000;
  quarlis::testing::FloorScene scene;
  const std::string in = dir.file("scene.ply");
  // Splats are generated one at a time from their index, so the scene never has to be held in
  // memory as a list. The special cases recur at 1,000, 997 and 991, which share no factor, so NaN
  // values also land on displaced splats.
  quarlis::testing::writeSplatPly(in, n, [&](size_t i) {
    Splat s = quarlis::testing::floorSplat(i, scene);
    if (i % 1000 == 1)
      s.x = -700000.0f - float(i % 7);  // cells below -2^20 at 0.5
    if (i % 1000 == 2)
      s.x = s.x + 1048576.0f;  // 2^21 cells to the right of a scene cell
    if (i % 1000 == 3)
      s.y = -s.y, s.z = -s.z;
    if (i % 997 == 4)
      s.opacity = kNan;
    if (i % 991 == 5)
      s.scale[1] = kNan;
    return s;
  });
  // Each rule runs alone first, so a mismatch points at one rule. {"fln", 3} without `flr` checks
  // the default cell of 0.5. The set with limits around 2e6 lets the distant floaters through the
  // box and the radius, so they reach the neighbour count.
  const std::vector<SplatValues> sets = {
      {},
      {{"zmin", 0.1}},
      {{"zmax", 5}},
      {{"xmin", 10}, {"xmax", 60}},
      {{"ymin", -5}, {"ymax", 40}},
      {{"rad", 30}, {"cx", 50}, {"cy", 40}},
      {{"smax", 0.05}},
      {{"aniso", 8}},
      {{"opmin", 0.4}},
      {{"fln", 3}},
      {{"fln", 6}, {"flr", 0.5}},
      {{"fln", 2}, {"flr", 0.25}},
      {{"fln", 4}, {"flr", 3}},
      {{"zmin", 0.05}, {"zmax", 9}, {"opmin", 0.1}, {"smax", 0.1}, {"aniso", 10}, {"fln", 6}, {"flr", 0.5}},
      {{"xmin", -800000}, {"xmax", 2e6}, {"rad", 2e6}, {"cx", 1}, {"cy", -1}, {"fln", 3}, {"flr", 0.5}},
      {{"smax", 0.08}, {"aniso", 15}, {"opmin", 0.03}, {"fln", 3}, {"flr", 1}},  // the automatic mix
  };
  QByteArray list = "[";
  std::vector<int64_t> kepts;
  for (size_t k = 0; k < sets.size(); ++k) {
    // Every set keeps its own output, because the script compares them all in one run and Open3D
    // reads one of them later.
    const QString out = QString::fromStdString(dir.file("out" + std::to_string(k) + ".ply"));
    // The worker too, whose marking is itself spread over the thread pool.
    const int64_t kept = k % 2 ? filterInIsolate(QString::fromStdString(in), out, sets[k]).result()
                               : filterPly3dgs(QString::fromStdString(in), out, sets[k]);
    kepts.push_back(kept);
    // One entry is [path, kept count, parameters]. The script reads the parameters from here, so
    // both sides work from the same list.
    list += (k ? "," : "") + QByteArray("[\"") + out.toUtf8() + "\"," + QByteArray::number(qlonglong(kept)) + "," +
            splatValuesJson(sets[k]) + "]";
  }
  list += "]";
  const std::string jobs = dir.file("jobs.json");
  quarlis::testing::writeFile(jobs, list.toStdString());
  // The reference phrases each rule as "not outside", so NaN keeps a splat just as the comparisons
  // in the filter do. Its neighbour count avoids packing cell numbers into bits: it ranks the
  // cells that occur on each axis and builds the key from the ranks, so distant cells can't
  // collide. Floaters are counted among the splats that survived the other rules, and the body is
  // compared byte by byte.
  const auto run = quarlis::testing::runPython(R"(
import sys, json, numpy as np
raw = open(sys.argv[1], 'rb').read()
end = raw.index(b'end_header\n') + 11
lines = raw[:end].decode().splitlines()
names = [l.split()[2] for l in lines if l.startswith('property')]
count = int([l for l in lines if l.startswith('element vertex')][0].split()[2])
dt = np.dtype([(n, '<f4') for n in names])
rec = np.frombuffer(raw, dtype=dt, count=count, offset=end)
body = np.frombuffer(raw, dtype=np.uint8, count=count * dt.itemsize, offset=end).reshape(count, dt.itemsize)
col = {n: rec[n].astype(np.float64) for n in names}
x, y, z = col['x'], col['y'], col['z']

def reference(p):
    g = lambda k, d: p.get(k, d)
    keep = np.ones(count, bool)
    with np.errstate(invalid='ignore', over='ignore'):
        keep &= ~(z < g('zmin', -np.inf)) & ~(z > g('zmax', np.inf))
        keep &= ~(x < g('xmin', -np.inf)) & ~(x > g('xmax', np.inf))
        keep &= ~(y < g('ymin', -np.inf)) & ~(y > g('ymax', np.inf))
        if g('rad', 0) > 0:
            keep &= ~((x - g('cx', 0))**2 + (y - g('cy', 0))**2 > g('rad', 0)**2)
        if g('opmin', 0) > 0:
            keep &= ~(1 / (1 + np.exp(-col['opacity'])) < g('opmin', 0))
        s = np.stack([col['scale_0'], col['scale_1'], col['scale_2']])
        smax, smin = np.max(s, axis=0), np.min(s, axis=0)  # NaN spreads, as comparisons then keep
        if g('smax', 0) > 0:
            keep &= ~(np.exp(smax) > g('smax', 0))
        if g('aniso', 0) > 0:
            keep &= ~(np.exp(smax - smin) > g('aniso', 0))
    fln = int(g('fln', 0))
    if fln >= 1:
        r = g('flr', 0.5)
        idx = np.nonzero(keep)[0]
        cells = [np.floor(c[idx] / r).astype(np.int64) for c in (x, y, z)]
        # Ranks per axis over every cell and its neighbours, then one key.
        ranks, sizes = [], []
        for c in cells:
            u = np.unique(np.concatenate([c - 1, c, c + 1]))
            ranks.append([np.searchsorted(u, c + d) for d in (-1, 0, 1)]), sizes.append(len(u))
        size = sizes[0] * sizes[1] * sizes[2]
        assert size < 2**62
        key = lambda dx, dy, dz: (ranks[0][dx + 1] * sizes[1] + ranks[1][dy + 1]) * sizes[2] + ranks[2][dz + 1]
        own = key(0, 0, 0)
        if size <= 2e7:
            dense = np.bincount(own, minlength=size)
            cellCount = lambda k: dense[k]
        else:
            cells_, counts = np.unique(own, return_counts=True)
            def cellCount(k):
                at = np.clip(np.searchsorted(cells_, k), 0, len(cells_) - 1)
                return np.where(cells_[at] == k, counts[at], 0)
        total = np.zeros(len(idx), np.int64)
        for dx in (-1, 0, 1):
            for dy in (-1, 0, 1):
                for dz in (-1, 0, 1):
                    total += cellCount(key(dx, dy, dz))
        keep[idx[total < fln]] = False
    return keep

for path, kept, params in json.load(open(sys.argv[2])):
    keep = reference(params)
    out = open(path, 'rb').read()
    header = 'ply\nformat binary_little_endian 1.0\nelement vertex %d\n' % keep.sum()
    header += ''.join('property float %s\n' % n for n in names) + 'end_header\n'
    same = out[:len(header)] == header.encode() and out[len(header):] == body[keep].tobytes()
    print(int(keep.sum()), kept, 'same' if same else 'DIFFERENT', json.dumps(params))
)",
                                               {in, jobs}, "python3-numpy");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  int lines = 0;
  // One line per set: the reference count, the filter's count, the verdict and the parameters. The
  // whole line is the trace, so a failure names its set.
  for (size_t at = 0, next; (next = run.out.find('\n', at)) != std::string::npos; at = next + 1, ++lines) {
    const std::string line = run.out.substr(at, next - at);
    SCOPED_TRACE(line);
    long want = 0, got = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "%ld %ld", &want, &got), 2);
    EXPECT_EQ(want, got);
    EXPECT_NE(line.find(" same "), std::string::npos);
  }
  // Without this a script that printed nothing would pass, as the loop above would not run once.
  EXPECT_EQ(lines, int(sets.size()));

  // Open3D reads a cleaned file with the kept count.
  const std::string cleaned = dir.file("out13.ply");
  const auto o3d = quarlis::testing::runPython(
      "import sys, open3d as o3d\nprint(len(o3d.io.read_point_cloud(sys.argv[1]).points))\n", {cleaned},
      "python3-open3d");
  ASSERT_EQ(o3d.exitCode, 0) << o3d.err;
  // Index 13 is the set that combines height, opacity, size, shape and floater rules. It must also
  // keep something, or the comparison with Open3D would say little.
  EXPECT_EQ(std::stol(o3d.out), kepts[13]);
  EXPECT_GT(kepts[13], 0);
}

TEST(SplatAutoClean, QuantilesAndSampling)
{
  TempDir dir;
  // Alphas: 5 % of the splats at a low alpha, the rest opaque.
  auto alphas = [](double low) {
    return generate(1000, [low](size_t i, Splat& s) {
      // The logarithm is the inverse of the sigmoid, so the stored value turns back into `low`:
      // 0.2 is stored as log(0.25) ≈ -1.386. 60 of the 1,000 splats get it, 6 %, which leaves a 5
      // % quantile inside the low group and not on its edge.
      s.opacity = i < 60 ? float(std::log(low / (1 - low))) : 4.0f;
      s.scale[0] = i % 2 ? -2.0f : -3.0f;
    });
  };
  // Odd records large: seen only when every record is sampled.
  auto sizes = [](size_t n) {
    return [n](size_t i) {
      Splat s;
      // The largest of the three scales decides the size, and it sits on the last axis here, so a
      // reader that looked at scale_0 alone would see -1 everywhere.
      s.scale[2] = i % 2 ? 5.0f : 0.0f;
      s.scale[0] = s.scale[1] = -1;
      (void)n;
      return s;
    };
  };
  {
    const auto p = autoCleanParams(writePly(dir, "a.ply", alphas(0.2)));
    ASSERT_EQ(p.size(), 5u);
    // Half the splats have a largest scale of -2, and e^-2 = 0.1353… is the expected `smax`. The
    // low alpha of 0.2 would be too strict as an opacity limit, so 0.03 is expected in its place.
    EXPECT_EQ(splatValuesJson(p), QByteArray(R"({"smax":0.1353352832366127,"opmin":0.03,"aniso":20,"fln":3,"flr":1})"));
    // An alpha of 0.01 lies under 0.03 and is used as it is. The tolerance covers the rounding of
    // the stored value to a 32-bit float.
    EXPECT_NEAR(*splatValue(autoCleanParams(writePly(dir, "b.ply", alphas(0.01))), "opmin"), 0.01, 1e-7);
  }
  // With 200,000 records all are read and the upper quantile is e^5. With 400,000 only even
  // records are, whose largest scale is 0, so the expected size is e^0 = 1.
  for (auto [n, smax] : {std::pair<size_t, double>{200000, std::exp(5.0)}, {400000, 1.0}}) {
    SCOPED_TRACE(n);
    const std::string path = dir.file("s.ply");
    quarlis::testing::writeSplatPly(path, n, sizes(n));
    EXPECT_NEAR(*splatValue(autoCleanParams(QString::fromStdString(path)), "smax"), smax, 1e-9 * smax);
  }
  SplatPlyLayout noOpacity, noScale, crlf;
  noOpacity.drop = {"opacity"};
  noScale.drop = {"scale_0"};
  crlf.crlf = true;
  const auto few = quarlis::testing::floorScene(10);
  EXPECT_EQ(failure([&] { autoCleanParams(writePly(dir, "c.ply", few, noOpacity)); }),
            "SplatError: propriétés 3DGS absentes");
  EXPECT_EQ(failure([&] { autoCleanParams(writePly(dir, "d.ply", few, noScale)); }),
            "SplatError: propriétés 3DGS absentes");
  EXPECT_EQ(failure([&] { autoCleanParams(writePly(dir, "e.ply", few, crlf)); }),
            "SplatError: en-tête PLY introuvable");
  // An empty file has no value to take a quantile from, and that is reported as a range failure
  // and not as default parameters.
  EXPECT_EQ(failure([&] { autoCleanParams(writePly(dir, "f.ply", {})); }), "range");
}

// --- light copy --------------------------------------------------------------------------

TEST(SplatLight, KeepCountsAndOrder)
{
  TempDir dir;
  const auto scene = quarlis::testing::floorScene(3000);
  const QString in = writePly(dir, "in.ply", scene), out = QString::fromStdString(dir.file("light.ply"));
  const std::string input = readAll(in);
  // The budget covers the header as well as the 56-byte records, so the budgets below are built
  // from both.
  const size_t header = input.find("end_header\n") + 11, record = 56;

  // Under the budget: a byte-identical copy.
  for (int64_t budget : {int64_t(input.size()), int64_t(input.size()) + 1000}) {
    EXPECT_EQ(lightenPly(in, out, budget), 3000);
    EXPECT_EQ(readAll(out), input);
  }
  // The keep count, never exceeded; the most opaque in file order.
  struct Case {
    const char* name;
    int64_t budget;
    int64_t keep;
  } cases[] = {
      {"half", int64_t(header + 1500 * record), 1500},
      {"one short of a record", int64_t(header + 100 * record - 1), 99},
      {"below one record", int64_t(header + 10), 1},
      {"below the header", 5, 1},
      {"negative", -100, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t written = lightenPly(in, out, c.budget);
    EXPECT_LE(written, c.keep);
    // The selection may stop short of `keep` by up to a tenth, 1,350 for 1,500, but may not go
    // over it, since the budget is a hard limit. For a `keep` of 1 the integer division makes this
    // bound 0.
    EXPECT_GE(written, c.keep * 9 / 10);
    const std::string got = readAll(out);
    std::string wantHeader = input.substr(0, header);
    // Only the vertex count may differ between the two headers. A shorter number also shortens the
    // header, so the body offset below is taken from the new one.
    wantHeader.replace(wantHeader.find("3000"), 4, std::to_string(written));
    EXPECT_EQ(got.substr(0, wantHeader.size()), wantHeader);
    ASSERT_EQ(got.size(), wantHeader.size() + size_t(written) * record);
    // Each written record is an input record, in order, and none left out is more opaque than the least kept.
    float least = std::numeric_limits<float>::infinity();
    size_t from = 0;
    std::vector<bool> taken(scene.size(), false);
    for (int64_t k = 0; k < written; ++k) {
      const std::string rec = got.substr(wantHeader.size() + size_t(k) * record, record);
      size_t i = from;
      // The search resumes after the previous match, so a record out of order or written twice is
      // not found and the test stops.
      while (i < scene.size() && input.compare(header + i * record, record, rec) != 0)
        ++i;
      ASSERT_LT(i, scene.size()) << "record " << k << " not found after the previous one";
      taken[i] = true;
      least = std::min(least, scene[i].opacity);
      from = i + 1;
    }
    // Only records up to the last one written are checked. Splats as opaque as the least kept may
    // be missing after that point, where the count ran out, but not before it.
    for (size_t i = 0; i < from; ++i)
      if (!taken[i])
        EXPECT_LT(scene[i].opacity, least) << i;
  }
  // The viewer's numbers: 248-byte records, a 1,000-byte header, 500 MiB.
  {
    // The budget leaves 524,288,000 - 1,000 = 524,287,000 bytes for records. Divided by 248 that
    // is 2,114,060.5, so one record fewer than the 2,114,061 declared fits, and the selection has
    // to run instead of the copy.
    SplatPlyLayout l62;
    l62.properties = 62;
    const std::string head = quarlis::testing::splatPlyHeader(2114061, l62);
    const size_t h = head.size();
    // The file only needs to be as long as its header declares: a sparse file.
    const std::string path = dir.file("big.ply");
    quarlis::testing::writeFile(path, head);
    QFile f(QString::fromStdString(path));
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    // The extended part reads as zeros, so the file has its full declared length without half a
    // gigabyte being written.
    ASSERT_TRUE(f.resize(qint64(h + 2114061 * 248)));
    f.close();
    // The budget as it would leave for a 1,000-byte header.
    const int64_t budget = 524288000 + int64_t(h) - 1000;
    // Every opacity is 0: all qualify, the first keep in file order are written.
    EXPECT_EQ(lightenPly(QString::fromStdString(path), out, budget), 2114060);
    // Both counts have seven digits, so the header keeps its length `h` and the size differs from
    // the source by exactly one record.
    EXPECT_EQ(QFileInfo(out).size(), qint64(h + 2114060 * 248));
  }
}

TEST(SplatLight, EqualOpacitiesAndFailures)
{
  TempDir dir;
  const auto same = generate(100, [](size_t i, Splat& s) { s.x = float(i), s.opacity = 0.5f; });
  const QString in = writePly(dir, "same.ply", same), out = QString::fromStdString(dir.file("light.ply"));
  const size_t header = readAll(in).find("end_header\n") + 11;
  // With equal opacities no threshold can separate the splats, so the limit of 30 has to be
  // enforced while writing. The first 30 in file order are the ones expected.
  EXPECT_EQ(lightenPly(in, out, int64_t(header + 30 * 56)), 30);
  const std::vector<float> all = readFiltered(in).x;
  EXPECT_EQ(readFiltered(out).x, std::vector<float>(all.begin(), all.begin() + 30));
  EXPECT_NE(readAll(out).find("element vertex 30\n"), std::string::npos);
  EXPECT_EQ(lightenInIsolate(in, out, int64_t(header + 30 * 56)).result(), 30);

  SplatPlyLayout noOpacity, ascii, crlf, far, badCount;
  noOpacity.drop = {"opacity"};
  ascii.ascii = true;
  crlf.crlf = true;
  far.headerComment = 66000;
  badCount.countWord = "1OO";
  struct Case {
    const char* name;
    std::vector<Splat> splats;
    SplatPlyLayout layout;
    std::string want;
  };
  // The first row has a budget that would allow a plain copy and still fails: the header and the
  // opacity property are checked before the size is considered.
  const Case cases[] = {
      {"no opacity, though it fits", same, noOpacity, "SplatError: propriété opacity absente"},
      {"ASCII", same, ascii, "SplatError: PLY non binaire LE"},
      {"CR LF header", same, crlf, "SplatError: en-tête PLY introuvable"},
      {"header past 64 KiB", same, far, "SplatError: en-tête PLY introuvable"},
      {"malformed count", same, badCount, "format"},
      {"no vertices", {}, {}, "range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quarlis::testing::writeFile(out.toStdString(), "earlier");
    const QString src = writePly(dir, "in.ply", c.splats, c.layout);
    // 2^30 bytes is far above any of these files, so it is not the budget that makes them fail.
    EXPECT_EQ(failure([&] { lightenPly(src, out, 1 << 30); }), c.want);
    EXPECT_EQ(readAll(out), "earlier");
  }
  // A short body: range failure, nothing written.
  const QString src = writePly(dir, "short.ply", same);
  QFile f(src);
  ASSERT_TRUE(f.open(QIODevice::ReadWrite));
  f.resize(f.size() - 1);
  f.close();
  // The target is removed first, so its absence afterwards shows that the failing run did not
  // create it. The budget of 1,000 bytes is well below the 5,600 bytes of records, which rules out
  // the plain copy.
  QFile::remove(out);
  EXPECT_EQ(failure([&] { lightenPly(src, out, 1000); }), "range");
  EXPECT_FALSE(QFile::exists(out));
}

}  // namespace
}  // namespace quarlis::app
