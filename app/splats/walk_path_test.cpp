// The walk path of a splat: the path file beside it, where the pose list is
// looked for, the frame grouping, and camera centres from a model written by
// COLMAP itself checked against NumPy's −Rᵀt.
#include "app/splats/walk_path.h"

#include "testing/peers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

namespace quarlis::app {
namespace {

using quarlis::testing::TempDir;
using quarlis::testing::writeFile;

// An image line with the identity rotation, then its (empty) points line.
std::string image(int id, const std::string& name, double tx, double ty, double tz)
{
  // With the identity rotation the centre is the negated translation, so tx = 1 is expected as −1.
  // The second line break makes the blank points line; without it the reader would skip the next
  // image.
  return std::to_string(id) + " 1 0 0 0 " + std::to_string(tx) + ' ' + std::to_string(ty) + ' ' + std::to_string(tz) +
         " 1 " + name + "\n\n";
}

// Real output starts with a bracket, so the word none can stand for an empty optional in one
// comparison.
std::string json(const std::optional<QByteArray>& text) { return text ? text->toStdString() : "none"; }

// Only the splat's name matters here: no splat file is written, and the upper-case extension must
// still lead to scene.path.txt.
TEST(WalkPath, PathFileBesideTheSplat)
{
  TempDir dir;
  const QString splat = QString::fromStdString(dir.file("scene.PLY"));
  struct Case {
    const char* text;
    std::string want;
  };
  // In the first text the fourth word of a line is ignored, the line with two words and the line
  // of letters are skipped, and the tab and extra spaces count as one separator.
  const std::vector<Case> cases = {
      {"1 2 3 extra\n1 2\nx y z\n  4.5\t5 6  \n", "[[1.000,2.000,3.000],[4.500,5.000,6.000]]"},
      {"1 2 3\n", "none"},  // one point: none, and no pose list is consulted
  };
  // The pose list lies there from the start, so the case that wants none shows that a path file
  // with too few points does not fall back to it.
  QDir().mkpath(QString::fromStdString(dir.file("poses")));
  writeFile(dir.file("poses/images.txt"), image(1, "a1.jpg", 1, 2, 3) + image(2, "a2.jpg", 0, 0, 0));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    writeFile(dir.file("scene.path.txt"), c.text);
    EXPECT_EQ(json(walkPathJson(splat)), c.want);
  }
  // Without the path file the same call reaches the poses; a1 and a2 are two frames with one view
  // each.
  QFile::remove(QString::fromStdString(dir.file("scene.path.txt")));
  EXPECT_EQ(json(walkPathJson(splat)), "[[-1.000,-2.000,-3.000],[0.000,0.000,0.000]]");
  EXPECT_EQ(walkPathLines("[[-1.000,-2.000,-3.000],[0.000,0.000,0.000]]"), "-1.000 -2.000 -3.000\n0.000 0.000 0.000");
}

// Each case puts its lists in a new folder and names the one that has to win. The lists are empty
// because the search looks only at whether a path is a file.
TEST(WalkPath, WhereThePoseListIsFound)
{
  struct Case {
    const char* splat;
    std::vector<const char*> lists;  // relative to the top folder; the splat is in "d/"
    const char* found;
  };
  const std::vector<Case> cases = {
      {"s.ply", {"d/images.txt", "d/poses/images.txt"}, "d/poses/images.txt"},
      {"s.ply", {"poses/images.txt", "d/sub/images.txt"}, "d/sub/images.txt"},
      {"s.ply", {"poses/images.txt"}, "poses/images.txt"},
      {"s.ply", {"d/sparse/0/images.txt", "d/sub/images.txt"}, "d/sparse/0/images.txt"},
      {"s.ply", {"d/sub/sparse/0/images.txt"}, "d/sub/sparse/0/images.txt"},
      {"scan_local_splat.ply", {"d/aaa/images.txt", "d/scan_colmap/sparse/0/images.txt"}, "d/scan_colmap/sparse/0/images.txt"},
      {"scan_local_splat.ply", {"d/aaa/images.txt", "d/scan/images.txt"}, "d/scan/images.txt"},
      {"s.ply", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.found);
    TempDir dir;
    QDir().mkpath(QString::fromStdString(dir.file("d")));
    for (const char* list : c.lists) {
      QDir().mkpath(QFileInfo(QString::fromStdString(dir.file(list))).path());
      writeFile(dir.file(list), "");
    }
    const auto found = findPosesFile(QString::fromStdString(dir.file(std::string("d/") + c.splat)));
    // The empty string stands for no result on both sides, so the folder is joined only to a name
    // that is not empty.
    EXPECT_EQ(found ? found->toStdString() : "", *c.found ? dir.file(c.found) : "");
  }
}

// The centre's x tells which image a point came from. f0001_a and f0001_b lie at −1 and −2, so
// frame 1 becomes −1.5. Two of four names without digits still allow grouping, and those two drop
// out; three of five do not, so all five come in name order, a.jpg first at −5. z7 and y7 share
// one number, which is too few frames, so name order puts image 2 first.
TEST(WalkPath, FramesGroupedByTheirNumber)
{
  struct Case {
    const char* label;
    std::vector<std::string> names;
    std::string want;
  };
  // Image i has its centre at (−i, 0, 0).
  const std::vector<Case> cases = {
      {"two views of frame 1, one of frame 2", {"f0001_a.jpg", "f0001_b.jpg", "f0002_a.jpg"},
       "[[-1.500,0.000,0.000],[-3.000,0.000,0.000]]"},
      {"half without digits", {"a.jpg", "b.jpg", "c1.jpg", "d2.jpg"}, "[[-3.000,0.000,0.000],[-4.000,0.000,0.000]]"},
      {"more than half without digits", {"e2.jpg", "d1.jpg", "c.jpg", "b.jpg", "a.jpg"},
       "[[-5.000,0.000,0.000],[-4.000,0.000,0.000],[-3.000,0.000,0.000],[-2.000,0.000,0.000],[-1.000,0.000,0.000]]"},
      {"one frame number", {"z7.jpg", "y7.jpg"}, "[[-2.000,0.000,0.000],[-1.000,0.000,0.000]]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    std::string list = "# Image list with two lines of data per image:\n";
    for (size_t i = 0; i < c.names.size(); ++i)
      list += image(int(i + 1), c.names[i], double(i + 1), 0, 0);
    writeFile(dir.file("images.txt"), list);
    EXPECT_EQ(json(walkPathFromPoses(QString::fromStdString(dir.file("s.ply")))), c.want);
  }
}

// A model written by COLMAP (text → binary → text): its points lines hold
// ten numbers and more and add nothing; centres agree with NumPy.
TEST(WalkPath, CentresOfAColmapModel)
{
  TempDir dir;
  QDir().mkpath(QString::fromStdString(dir.file("txt")));
  QDir().mkpath(QString::fromStdString(dir.file("bin")));
  QDir().mkpath(QString::fromStdString(dir.file("scan/sparse/0")));
  writeFile(dir.file("txt/cameras.txt"), "1 PINHOLE 640 480 500 500 320 240\n");
  std::string images, points;
  // Turns of 45° about x, 90° about y and 120° about the diagonal: with them a transposed matrix
  // or a swapped axis would change the centres.
  const double q[3][4] = {{0.9238795, 0.3826834, 0, 0}, {0.7071068, 0, 0.7071068, 0}, {0.5, 0.5, 0.5, 0.5}};
  for (int i = 0; i < 3; ++i) {
    images += std::to_string(i + 1) + ' ' + std::to_string(q[i][0]) + ' ' + std::to_string(q[i][1]) + ' ' +
              std::to_string(q[i][2]) + ' ' + std::to_string(q[i][3]) + ' ' + std::to_string(0.5 * i + 1) + " -2.25 " +
              std::to_string(3.0 - i) + " 1 frame_" + std::to_string(10 + i) + ".jpg\n";
    // Twelve numbers, enough to pass for a pose, so a points line that is not skipped would add a
    // centre.
    images += "10.5 20.5 1 30.5 40.5 2 50.5 60.5 3 70.5 80.5 4\n";
  }
  writeFile(dir.file("txt/images.txt"), images);
  writeFile(dir.file("txt/points3D.txt"),
            "1 0 0 5 255 0 0 0.5 1 0 2 0 3 0\n2 1 0 5 0 255 0 0.5 1 1 2 1 3 1\n3 0 1 5 0 0 255 0.5 1 2 2 2 3 2\n"
            "4 1 1 5 9 9 9 0.5 1 3 2 3 3 3\n");
  // The second run reads what the first wrote, so the order of the pairs counts.
  for (const auto& [in, out, type] : {std::tuple{"txt", "bin", "BIN"}, std::tuple{"bin", "scan/sparse/0", "TXT"}}) {
    const auto run = quarlis::testing::runPeer({"colmap", "model_converter", "--input_path", dir.file(in),
                                                "--output_path", dir.file(out), "--output_type", type},
                                               "colmap");
    ASSERT_EQ(run.exitCode, 0) << run.err;
  }
  // The txt folder holds an images.txt too; the splat's name puts scan first, so the list read is
  // the one COLMAP wrote.
  const auto got = walkPathFromPoses(QString::fromStdString(dir.file("scan_local_splat.ply")));
  ASSERT_TRUE(got);
  const auto py = quarlis::testing::runPython(R"(
import numpy as np, sys, re
lines = [l for l in open(sys.argv[1]).read().split('\n') if not l.startswith('#')]
out = []
for l in lines[0::2]:
    f = l.split()
    if len(f) < 10: continue
    w, x, y, z = map(float, f[1:5]); t = np.array(list(map(float, f[5:8])))
    R = np.array([[1-2*(y*y+z*z), 2*(x*y-z*w), 2*(x*z+y*w)], [2*(x*y+z*w), 1-2*(x*x+z*z), 2*(y*z-x*w)],
                  [2*(x*z-y*w), 2*(y*z+x*w), 1-2*(x*x+y*y)]])
    out.append((int(re.findall(r'\d+', f[9])[-1]), -R.T @ t))
out.sort(key=lambda p: p[0])
print('[' + ','.join('[' + ','.join('%.3f' % v for v in c) + ']' for _, c in out) + ']')
)",
                                              {dir.file("scan/sparse/0/images.txt")}, "python3-numpy");
  ASSERT_EQ(py.exitCode, 0) << py.err;
  EXPECT_EQ(got->toStdString() + "\n", py.out);
  EXPECT_EQ(std::count(got->begin(), got->end(), ']'), 4);  // three centres, no point line read as a pose
}

}  // namespace
}  // namespace quarlis::app
