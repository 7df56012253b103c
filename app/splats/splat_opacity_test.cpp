// The cloud viewer's splat opacity reader: NumPy's logistic of the opacity
// column on the layouts trainers write, and the headers it must read
// differently from the quick readers (CR LF, types by size, list properties,
// later elements).
#include "app/splats/splat_opacity.h"

#include "testing/peers.h"
#include "testing/splat_ply.h"

#include <QFile>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace quarlis::app {
namespace {

using quarlis::testing::Splat;
using quarlis::testing::SplatPlyLayout;
using quarlis::testing::TempDir;

// Splats 1 to 3 carry the extremes of the logistic: 80 saturates to 1, -200 to 0, and NaN must
// stay NaN. A scene of three splats or fewer is left as generated.
std::vector<Splat> splats(size_t n)
{
  std::vector<Splat> out = quarlis::testing::floorScene(n);
  if (n > 3)
    out[1].opacity = 80, out[2].opacity = -200, out[3].opacity = std::nanf("");
  return out;
}

// The floats' bytes in the machine's own order, which matches the file format on a little-endian
// host.
std::string f32(std::initializer_list<float> values)
{
  std::string out;
  for (float v : values) {
    char b[4];
    std::memcpy(b, &v, 4);
    out.append(b, 4);
  }
  return out;
}

TEST(SplatOpacity, EqualsNumpysLogisticOfTheColumn)
{
  TempDir dir;
  struct Case {
    const char* name;
    SplatPlyLayout layout;
  };
  SplatPlyLayout l62, withUchar, withFace, crlf;
  l62.properties = 62;
  withUchar.properties = 62, withUchar.ucharRed = true;
  withFace.face = true;
  crlf.crlf = true;
  // Each layout moves or surrounds the opacity column differently; the script below derives its
  // record type from the header written, so no offset is repeated here.
  const Case cases[] = {{"l14", {}}, {"l62", l62}, {"uchar", withUchar}, {"face", withFace}, {"crlf", crlf}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(std::string(c.name) + ".ply");
    quarlis::testing::writeSplatPly(path, splats(5000), c.layout);
    const auto got = parseSplatOpacity(QString::fromStdString(path));
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 5000u);
    const std::string mine = dir.file(std::string(c.name) + ".f32");
    // Raw 32-bit floats without a header, the form np.fromfile expects in the script.
    quarlis::testing::writeFile(mine, std::string(reinterpret_cast<const char*>(got->data()), got->size() * 4));
    // NumPy reads the vertex records through a structured type built from the header.
    const auto run = quarlis::testing::runPython(R"(
import sys, numpy as np
raw = open(sys.argv[1], 'rb').read()
end = raw.index(b'end_header')
body = end + 10 + (raw[end + 10:end + 11] == b'\r')
body += raw[body:body + 1] == b'\n'
fields, count, vertex = [], 0, False
for line in raw[:end].decode('latin-1').splitlines():
    w = line.split()
    if w and w[0] == 'element':
        vertex = w[1] == 'vertex'
        if vertex: count = int(w[2])
    elif vertex and w and w[0] == 'property' and w[1] != 'list':
        fields.append((w[2], {'float': '<f4', 'uchar': 'u1'}[w[1]]))
rec = np.frombuffer(raw, dtype=np.dtype(fields), count=count, offset=body)
with np.errstate(over='ignore'):
    want = (1.0 / (1.0 + np.exp(-rec['opacity'].astype(np.float64)))).astype(np.float32)
got = np.fromfile(sys.argv[2], dtype='<f4')
ok = np.array_equal(want, got, equal_nan=True) or np.allclose(want, got, rtol=2e-7, atol=0, equal_nan=True)
print('ok' if ok else 'differ %r' % np.max(np.abs(want - got)))
)",
                                                 {path, mine}, "python3-numpy");
    // The script's type table knows float and uchar only, so a layout with another scalar vertex
    // type raises in Python and shows up here as a nonzero exit code.
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "ok\n");
    // Exact comparisons hold because both ends round away in a float: 1 / (1 + e^-80) differs from
    // 1 by about 2e-35, and 1 / (1 + e^200) is about 1e-87, below the smallest float.
    EXPECT_EQ((*got)[1], 1.0f);
    EXPECT_EQ((*got)[2], 0.0f);
    EXPECT_TRUE(std::isnan((*got)[3]));
  }
  // The worker gives the same.
  const QString path = QString::fromStdString(dir.file("l14.ply"));
  // The l14 file is still in the directory from the loop above. result() blocks until the worker
  // is done. The bytes are compared below rather than the vectors, since the NaN in splat 3 is
  // unequal to itself.
  const auto async = readSplatOpacity(path).result(), sync = parseSplatOpacity(path);
  ASSERT_TRUE(async && sync);
  ASSERT_EQ(async->size(), sync->size());
  EXPECT_EQ(std::memcmp(async->data(), sync->data(), 4 * sync->size()), 0);
}

TEST(SplatOpacity, HeadersItReadsAndRefuses)
{
  TempDir dir;
  // Two 16-byte records whose opacities, 0 and 2, come last.
  const std::string twoRecords = f32({1, 2, 3, 0.0f}) + f32({4, 5, 6, 2.0f});
  // Two 12-byte records, each an eight-byte zero and then the opacity. Were the double sized as
  // four bytes, the offset would be 4 and a zero would be read from inside it.
  const std::string doubleFirst = std::string(8, '\0') + f32({0.0f}) + std::string(8, '\0') + f32({2.0f});
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::vector<float>> want;
  };
  // Computed in double and then narrowed, as the reader does it, so that the vectors can be
  // compared for exact equality.
  const float half = 0.5f, high = float(1.0 / (1.0 + std::exp(-2.0)));
  const std::string head = "ply\nformat binary_little_endian 1.0\n";
  const std::string xyzo = "property float x\nproperty float y\nproperty float z\nproperty float opacity\n";
  // Some of the arithmetic behind the answers: three records of 16 bytes need 48 and the short
  // body has 32. A float and a uchar make a record of 5 with the opacity at 4, and 4 + 4 is past
  // 5. The list inside the vertex element adds nothing to the record size, so its offsets equal
  // the plain case's. In the later-elements case the second opacity property belongs to the face
  // element and must not replace the first; the 13 trailing bytes are allowed, as the size check
  // is only a minimum.
  const Case cases[] = {
      {"plain", head + "element vertex 2\n" + xyzo + "end_header\n" + twoRecords, std::vector<float>{half, high}},
      {"crlf", "ply\r\nformat binary_little_endian 1.0\r\nelement vertex 2\r\nproperty float x\r\nproperty float y\r\n"
               "property float z\r\nproperty float opacity\r\nend_header\r\n" + twoRecords,
       std::vector<float>{half, high}},
      {"end_header without line feed", head + "element vertex 2\n" + xyzo + "end_header" + twoRecords,
       std::vector<float>{half, high}},
      {"a double before opacity", head + "element vertex 2\nproperty double t\nproperty float opacity\nend_header\n" + doubleFirst + std::string(8, '\0'),
       std::vector<float>{half, high}},
      {"a list inside the vertex element", head + "element vertex 2\nproperty list uchar int idx\n" + xyzo + "end_header\n" + twoRecords,
       std::vector<float>{half, high}},
      {"later elements", head + "element vertex 2\n" + xyzo + "element face 1\nproperty list uchar int vertex_indices\n"
                         "property float opacity\nend_header\n" + twoRecords + std::string(13, '\1'),
       std::vector<float>{half, high}},
      {"header past 64 KiB", head + std::string(70000, ' ') + "\nelement vertex 2\n" + xyzo + "end_header\n" + twoRecords, std::nullopt},
      {"ascii", "ply\nformat ascii 1.0\nelement vertex 2\n" + xyzo + "end_header\n1 2 3 0\n4 5 6 2\n", std::nullopt},
      {"no opacity", head + "element vertex 2\nproperty float x\nproperty float y\nproperty float z\nproperty float o\nend_header\n" + twoRecords, std::nullopt},
      {"opacity of another element", head + "element vertex 2\nproperty float x\nelement extra 2\nproperty float opacity\nend_header\n" + twoRecords, std::nullopt},
      {"short body", head + "element vertex 3\n" + xyzo + "end_header\n" + twoRecords, std::nullopt},
      {"count not a number", head + "element vertex two\n" + xyzo + "end_header\n" + twoRecords, std::nullopt},
      {"no vertices", head + "element vertex 0\n" + xyzo + "end_header\n", std::nullopt},
      // A one-byte opacity closing the last record would read past the file.
      {"uchar opacity at the end", head + "element vertex 2\nproperty float x\nproperty uchar opacity\nend_header\n" + std::string(10, '\0'), std::nullopt},
  };
  // One path is rewritten for each case, so the name in the trace is what tells failures apart.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("case.ply");
    quarlis::testing::writeFile(path, c.bytes);
    EXPECT_EQ(parseSplatOpacity(QString::fromStdString(path)), c.want);
    // The header alone tells the same.
    EXPECT_EQ(hasSplatOpacity(QString::fromStdString(path)), c.want.has_value());
  }
  // A missing file takes the same exit in openLayout for both functions, before the header is
  // looked at.
  EXPECT_EQ(parseSplatOpacity(QString::fromStdString(dir.file("missing.ply"))), std::nullopt);
  EXPECT_FALSE(hasSplatOpacity(QString::fromStdString(dir.file("missing.ply"))));
}

}  // namespace
}  // namespace quarlis::app
