// The replay's photo index: through the real engine against python3-rosbag
// and Pillow on a scansim scan with three cameras, its reuse and rebuild,
// and the lookup and extraction rules on hand-written indexes.
#include "app/viewer/replay_photos.h"

#include "app/viewer/replay_photos_scan.h"
#include "testing/peers.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace quarlis::app {
namespace {

using quarlis::testing::runPython;
using quarlis::testing::TempDir;

// Every picture message of the bag as rosbag reads it: time (header stamp
// within 5 s of the record time, else the record time), camera from the
// topic, Pillow's size and the bytes' MD5.
const char* kPeer = R"PY(
import hashlib, io, sys
import rosbag
from PIL import Image
rows = []
for topic, msg, t in rosbag.Bag(sys.argv[1]).read_messages():
    if 'CompressedImage' not in msg._type and 'image' not in topic.lower():
        continue
    data = bytes(msg.data)
    if len(data) < 5:
        continue
    r = t.to_sec()
    s = msg.header.stamp.to_sec()
    when = s if s > 0 and abs(s - r) < 5 else r
    low = topic.lower()
    cam = 'left' if 'left' in low else 'right' if 'right' in low else 'back' if 'back' in low else 'front'
    w, h = Image.open(io.BytesIO(data)).size
    rows.append((when, cam, w, h, hashlib.md5(data).hexdigest()))
rows.sort(key=lambda r: r[0])
for r in rows:
    print('%.6f %s %d %d %s' % r)
)PY";

struct Truth {
  double time;
  QString cam;
  int w, h;
  QByteArray md5;
};

QString text(const std::string& s) { return QString::fromStdString(s); }

void writeText(const QString& path, const QByteArray& bytes)
{
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(bytes);
}

TEST(ReplayPhotosEngine, IndexAndPhotosMatchRosbag)
{
  TempDir dir;
  const auto scan = copyPhotoScan(dir.path());
  ASSERT_TRUE(scan.ok) << scan.error;
  const QString root = text(dir.path());
  const QString cloud = root + "/Point clouds/x.ply";
  QDir().mkpath(root + "/Point clouds");

  const auto peer = runPython(kPeer, {scan.imageBagPath}, "python3-rosbag python3-pil");
  ASSERT_EQ(peer.exitCode, 0) << peer.err;
  std::vector<Truth> truth;
  for (const QString& l : text(peer.out).split('\n', Qt::SkipEmptyParts)) {
    const QStringList f = l.split(' ');
    truth.push_back({f[0].toDouble(), f[1], f[2].toInt(), f[3].toInt(), f[4].toLatin1()});
  }
  ASSERT_EQ(int64_t(truth.size()), scan.images);

  int builds = 0;
  ReplayPhotoEngine engine = ReplayPhotoEngine::talvex();
  const auto build = engine.buildIndex;
  engine.buildIndex = [&](const QString& b, const QString& i) {
    ++builds;
    return build(b, i);
  };
  std::shared_ptr<ReplayPhotos> photos = ReplayPhotos::charger(cloud, engine);
  ASSERT_TRUE(photos);
  EXPECT_EQ(builds, 1);
  EXPECT_EQ(photos->cameras(), (QStringList{"front", "left", "right"}));
  size_t n = 0;
  for (const QString& cam : photos->cameras()) {
    std::vector<Truth> mine;
    for (const Truth& t : truth)
      if (t.cam == cam)
        mine.push_back(t);
    const auto& list = photos->parCamera(cam);
    ASSERT_EQ(list.size(), mine.size()) << cam.toStdString();
    n += list.size();
    for (size_t i = 0; i < list.size(); ++i) {
      SCOPED_TRACE(cam.toStdString() + " " + std::to_string(i));
      EXPECT_NEAR(list[i].time, mine[i].time, 2e-6);
      EXPECT_EQ(list[i].width, mine[i].w);
      EXPECT_EQ(list[i].height, mine[i].h);
      // The photo in force just after this one was taken is this one, byte for byte.
      const auto got = photos->photoA(cam, false, mine[i].time + 1e-4);
      ASSERT_TRUE(got);
      EXPECT_EQ(QCryptographicHash::hash(got->second, QCryptographicHash::Md5).toHex(), mine[i].md5);
    }
  }
  EXPECT_EQ(n, truth.size());
  // The photos go to a private folder, not to fixed names in the shared one.
  EXPECT_EQ(QFileInfo(ReplayPhotos::photoFolder()).permissions() & (QFile::ReadOther | QFile::WriteOther |
                                                                     QFile::ReadGroup | QFile::WriteGroup),
            QFile::Permissions());

  // Reused as it is; rebuilt when its header no longer names the bag's size,
  // or has no header at all.
  const QString index = ReplayPhotos::indexPathFor(root, text(scan.imageBagPath));
  ASSERT_TRUE(QFileInfo::exists(index));
  ASSERT_TRUE(ReplayPhotos::charger(cloud, engine));
  EXPECT_EQ(builds, 1);
  QFile f(index);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QByteArray good = f.readAll();
  f.close();
  QByteArray stale = good;
  stale.replace("taille=", "taille=1");
  QByteArray headless = good.mid(good.indexOf('\n') + 1);
  for (const QByteArray& bad : {stale, headless}) {
    writeText(index, bad);
    ASSERT_TRUE(ReplayPhotos::charger(cloud, engine));
    QFile again(index);
    ASSERT_TRUE(again.open(QIODevice::ReadOnly));
    EXPECT_EQ(again.readAll(), good);
  }
  EXPECT_EQ(builds, 3);
}

// An index line: time, camera, size, then the locator.
QByteArray line(double t, const char* cam, int64_t at, int w = 40, int h = 30)
{
  return QByteArray::number(t, 'f', 6) + ' ' + cam + ' ' + QByteArray::number(w) + ' ' + QByteArray::number(h) + ' ' +
         QByteArray::number(at) + " 10 0 10 0 5\n";
}

QByteArray header(const QString& bag)
{
  return "# v2 bag=" + QFileInfo(bag).fileName().toUtf8() + " taille=" + QByteArray::number(QFileInfo(bag).size()) +
         "\n";
}

// A project whose indexes are written by hand and whose extraction writes
// the entry's chunk position as the picture.
struct Project {
  TempDir dir;
  QString root = text(dir.path());
  int builds = 0;
  std::vector<int64_t> extracted;
  bool failing = false;
  ReplayPhotoEngine engine;

  Project()
  {
    engine.buildIndex = [this](const QString&, const QString&) {
      ++builds;
      return 0;
    };
    engine.extract = [this](const ReplayPhotoEntry& e, const QString& out) {
      extracted.push_back(e.chunkStart);
      if (failing)
        return 0;
      QFile f(out);
      if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return 0;
      return int(f.write(QByteArray::number(e.chunkStart)));
    };
  }
  QString bag(const QString& name, const QByteArray& lines)
  {
    const QString path = root + '/' + name;
    writeText(path, "#ROSBAG V2.0\n" + name.toUtf8());
    writeText(ReplayPhotos::indexPathFor(root, path), header(path) + lines);
    return path;
  }
  std::shared_ptr<ReplayPhotos> load() { return ReplayPhotos::charger(root + "/Point clouds/a.ply", engine); }
};

TEST(ReplayPhotos, LookupAcrossBagsAndCameras)
{
  Project p;
  p.bag("IMAGE_b.bag", line(12, "left", 200) + line(11, "front", 100) + line(11, "front", 101) +
                           "12.0 front 1 2 3 4 5 6 7\n" + "abc front 1 2 3 4 5 6 7 8\n" + line(14, "top", 400));
  p.bag("IMAGE_a.bag", line(10, "front", 1) + line(13, "front", 3) + line(12, "back", 300));
  // Neither a lower-case bag nor one in a sub-folder belongs to the project.
  p.bag("image_c.bag", line(10.5, "front", 900));
  writeText(p.root + "/sub/IMAGE_d.bag", "x");
  const auto photos = p.load();
  ASSERT_TRUE(photos);
  EXPECT_EQ(p.builds, 0);
  EXPECT_EQ(photos->cameras(), (QStringList{"front", "left", "back", "top"}));
  ASSERT_EQ(photos->parCamera("front").size(), 4u);
  EXPECT_TRUE(photos->parCamera("front")[0].bag.endsWith("IMAGE_a.bag"));

  struct Case {
    const char* cam;
    double t;
    int64_t chunk;  // -1: none
  };
  const Case cases[] = {
      {"front", 9.99, -1},  {"front", 10, 1},    {"front", 10.9, 1},  {"front", 11, 101},  // equal times: the later
      {"front", 12.5, 101}, {"front", 13, 3},    {"front", 99, 3},    {"left", 11.9, -1},
      {"left", 50, 200},    {"back", 12, 300},   {"side", 20, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cam) + " at " + std::to_string(c.t));
    const ReplayPhotoEntry* e = photos->entreeA(c.cam, c.t);
    EXPECT_EQ(e ? e->chunkStart : -1, c.chunk);
  }
}

TEST(ReplayPhotos, ExtractsOncePerPhotoAndRetriesAFailure)
{
  Project p;
  p.bag("IMAGE_a.bag", line(10, "front", 1) + line(11, "front", 2));
  const auto photos = p.load();
  ASSERT_TRUE(photos);
  const auto first = photos->photoA("front", false, 10.2);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->second, "1");
  EXPECT_EQ(first->first.chunkStart, 1);
  // The same photo again: nothing extracted, nothing new to show.
  EXPECT_FALSE(photos->photoA("front", false, 10.3));
  EXPECT_EQ(p.extracted.size(), 1u);
  ASSERT_TRUE(photos->photoA("front", true, 10.3));
  EXPECT_EQ(p.extracted.size(), 2u);
  // A failed extraction is tried again at the next update.
  p.failing = true;
  EXPECT_FALSE(photos->photoA("front", false, 11));
  p.failing = false;
  const auto second = photos->photoA("front", false, 11);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->second, "2");
  photos->oublier();
  EXPECT_TRUE(photos->photoA("front", false, 11));
  EXPECT_EQ(p.extracted, (std::vector<int64_t>{1, 1, 2, 2, 2}));
  EXPECT_TRUE(QFileInfo(ReplayPhotos::photoFolder() + "/qs_photo_front.jpg").isFile());
}

TEST(ReplayPhotos, StaleBrokenAndMissingIndexes)
{
  {
    Project p;  // no bag
    EXPECT_FALSE(p.load());
  }
  {
    // A stale index whose rebuild fails is not used.
    Project p;
    const QString bag = p.bag("IMAGE_a.bag", line(10, "front", 1));
    writeText(bag, "grown since its index was written");
    EXPECT_FALSE(p.load());
    EXPECT_EQ(p.builds, 1);
  }
  {
    // Ten fields with a number first but a broken integer end the load.
    Project p;
    p.bag("IMAGE_a.bag", line(10, "front", 1) + "11.0 front 40 x 1 2 0 3 4 5\n");
    EXPECT_THROW(p.load(), std::exception);
    EXPECT_EQ(p.builds, 0);
  }
}

}  // namespace
}  // namespace quarlis::app
