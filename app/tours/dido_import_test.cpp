#include "app/tours/dido_import.h"
#include "app/splats/splat360_dialog.h"

#include "engine/core/common/env.h"
#include "engine/core/common/subprocess.h"
#include "platform/app_folders.h"
#include "testing/dido_trailer/dido_trailer.h"
#include "testing/dido_trailer/dido_video.h"
#include "testing/peers.h"
#include "testing/qt/widget_test.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QWidget>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

using quarlis::app::DidoImport;
using quarlis::app::DidoScanResult;
using quarlis::app::DidoVideo;
using quarlis::testing::runPeer;
namespace fs = std::filesystem;

namespace {

// Set in the environment of this program started again as an unprivileged
// user: it then only walks and prints what it found.
constexpr const char* kWalkRoots = "QUARLIS_DIDO_WALK_ROOTS";

const bool walkedAsChild = [] {
  const char* roots = std::getenv(kWalkRoots);
  if (!roots)
    return false;
  const DidoScanResult r =
      DidoImport::findVideosDetailed(QString(), QString::fromLocal8Bit(roots).split('\n', Qt::SkipEmptyParts));
  for (const DidoVideo& v : r.videos)
    std::printf("%s\n", v.path.toLocal8Bit().constData());
  std::printf("denied=%d\n", r.volumeDenied ? 1 : 0);
  std::fflush(stdout);
  std::_Exit(0);
}();

constexpr qint64 kBase = 1700000000;  // seconds: file times are set from here

// A file of `bytes` bytes modified at kBase + `minute` minutes.
void touch(const QString& path, int minute, qint64 bytes = 16)
{
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
  f.resize(bytes);
  f.close();
  const timespec times[2] = {{kBase + minute * 60, 0}, {kBase + minute * 60, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW), 0);
}

QStringList relativePaths(const std::vector<DidoVideo>& videos, const QString& root)
{
  QStringList out;
  for (const DidoVideo& v : videos)
    out << (v.path.startsWith(root + '/') ? v.path.mid(root.size() + 1) : v.path);
  return out;
}

struct Tree {
  QTemporaryDir dir;
  QString root() const { return dir.path(); }
  QString at(const QString& rel) const { return dir.path() + '/' + rel; }
  QStringList roots() const { return {at("media/ana"), at("run/media/ana"), at("media")}; }
  void link(const QString& target, const QString& rel) const
  {
    QDir().mkpath(QFileInfo(at(rel)).path());
    ASSERT_TRUE(QFile::link(target, at(rel)));
  }
};

}  // namespace

TEST(DidoVideoTexts, NameSizeAndDate)
{
  struct Case {
    qint64 size;
    const char* mb;
  };
  const Case cases[] = {{1001390080, "955 Mo"}, {0, "0 Mo"}, {524287, "0 Mo"}, {524288, "1 Mo"},
                        {1572864, "2 Mo"},      {4LL << 30, "4096 Mo"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(DidoVideo({"/a/b/VID_1.dido", QDateTime(), c.size}).sizeMB(), QString::fromUtf8(c.mb));
  }
  const DidoVideo v{"/Volumes/X4/DCIM/Camera01/VID_20250307_090501.dido", QDateTime(QDate(2025, 3, 7), QTime(9, 5, 59)),
                    1};
  EXPECT_EQ(v.name(), "VID_20250307_090501.dido");
  EXPECT_EQ(v.dateStr(), "07/03/2025 09:05");
}

// Camera cards under the three mount roots and a project folder, with what
// the walks must leave out.
TEST(DidoSearch, CardsAndProjectNewestFirst)
{
  Tree t;
  struct Entry {
    const char* path;
    bool listed;
  };
  const Entry entries[] = {
      {"media/ana/X4/DCIM/Camera01/VID_a.dido", true},
      {"media/ana/X4/DCIM/a/b/c/three_below.dido", true},
      {"media/ana/X4/DCIM/a/b/c/d/four_below.dido", false},
      {"media/ana/X4/DCIM/.thumbs/hidden_folder.dido", false},
      {"media/ana/X4/DCIM/Camera01/.hidden_file.dido", false},
      {"media/ana/X4/DCIM/Camera01/VID_b.DIDO", true},
      {"media/ana/X4/DCIM/Camera01/VID_c.dido.part", false},
      {"media/ana/X4/DCIM/Camera01/VID_c.mp4", false},
      {"media/ana/X4/MISC/a/b/c/misc_three.dido", true},
      {"media/ana/X4/MISC/a/b/c/d/misc_four.dido", false},
      {"media/ana/X4/Other/not_a_camera_folder.dido", false},
      {"media/ana/X4/top_level.dido", false},
      {"run/media/ana/CARD2/DCIM/run_media.dido", true},
      {"media/CARD3/MISC/plain_media.dido", true},
      {"elsewhere/DCIM/through_links.dido", false},
      {"project/p.dido", true},
      {"project/a/b/c/d/project_four.dido", true},
      {"project/a/b/c/d/e/project_five.dido", false},
      {"project/.hidden/p.dido", false},
  };
  QStringList expected;
  int minute = 0;
  for (const Entry& e : entries) {
    touch(t.at(e.path), ++minute);
    if (e.listed)
      expected.prepend(QString::fromLatin1(e.path));  // later minutes are newer
  }
  // Links are never followed: a linked volume, a linked folder, a linked video.
  t.link(t.at("elsewhere"), "media/ana/linked_card");
  t.link(t.at("elsewhere/DCIM"), "media/ana/X4/DCIM/linked_folder");
  t.link(t.at("elsewhere/DCIM/through_links.dido"), "media/ana/X4/DCIM/linked.dido");
  t.link(t.at("elsewhere"), "project/linked_folder");

  const DidoScanResult r = DidoImport::findVideosDetailed(t.at("project"), t.roots());
  EXPECT_EQ(relativePaths(r.videos, t.root()), expected);
  EXPECT_FALSE(r.volumeDenied);
  EXPECT_EQ(relativePaths(DidoImport::findVideos(t.at("project"), t.roots()), t.root()), expected);
  // The project's own copy keeps its length and time.
  const DidoVideo& newest = r.videos.front();
  EXPECT_EQ(newest.size, 16);
  EXPECT_EQ(newest.modified.toSecsSinceEpoch(), kBase + 17 * 60);

  // Without a project folder, the cards alone; one file reached twice once.
  EXPECT_EQ(DidoImport::findVideos(QString(), t.roots()).size(), size_t(expected.size() - 2));
  const auto twice = DidoImport::findVideos(t.at("media/ana/X4/DCIM/Camera01"), t.roots());
  EXPECT_EQ(twice.size(), size_t(expected.size() - 2));
  EXPECT_EQ(relativePaths(twice, t.root()).removeDuplicates(), 0);

  // Mount roots that are missing or empty: nothing, and no refusal.
  QTemporaryDir empty;
  const DidoScanResult none = DidoImport::findVideosDetailed(QString(), {empty.path(), empty.path() + "/absent"});
  EXPECT_TRUE(none.videos.empty());
  EXPECT_FALSE(none.volumeDenied);
}

// Past 300 videos no further folder is opened, but a folder that is listed
// gives all of its videos.
TEST(DidoSearch, StopsOpeningFoldersPast300)
{
  Tree t;
  for (const char* folder : {"project/a", "project/b", "project/c"})
    for (int i = 0; i < 151; ++i)
      touch(t.at(QStringLiteral("%1/v%2.dido").arg(QLatin1String(folder)).arg(i)), i);
  EXPECT_EQ(DidoImport::findVideos(t.at("project"), {}).size(), 302u);
  EXPECT_TRUE(DidoImport::projectHasDido(t.at("project")));
}

// A card the user may not list sets volumeDenied, and the other cards are
// still searched. Root reads every folder, so the walk runs as nobody.
TEST(DidoSearch, CardThatCannotBeListed)
{
  Tree t;
  touch(t.at("media/ana/X4/DCIM/open.dido"), 1);
  touch(t.at("media/ana/LOCKED/DCIM/locked.dido"), 2);
  for (const QString& dir : {t.root(), t.at("media"), t.at("media/ana"), t.at("media/ana/X4"),
                             t.at("media/ana/X4/DCIM")})
    ASSERT_EQ(::chmod(QFile::encodeName(dir).constData(), 0755), 0);
  ASSERT_EQ(::chmod(QFile::encodeName(t.at("media/ana/X4/DCIM/open.dido")).constData(), 0644), 0);
  ASSERT_EQ(::chmod(QFile::encodeName(t.at("media/ana/LOCKED")).constData(), 0), 0);

  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<std::string> argv = {self};
  if (::getuid() == 0)
    argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", self};
  std::vector<std::string> env = talvex::childEnvironment();
  env.push_back(std::string(kWalkRoots) + "=" + t.roots().join('\n').toStdString());
  talvex::ChildCommand walk;
  walk.argv = argv;
  walk.env = env;
  walk.out = talvex::ChildCommand::Out::Capture;
  std::string err;
  walk.onStderrLine = [&](const std::string& line) { err += line + "\n"; };
  const talvex::ChildResult r = talvex::runChild(walk);
  ASSERT_TRUE(r.started) << "setpriv is missing: install util-linux";
  ASSERT_EQ(r.exitCode, 0) << err;
  EXPECT_EQ(r.stdoutText, t.at("media/ana/X4/DCIM/open.dido").toStdString() + "\ndenied=1\n") << err;
  ::chmod(QFile::encodeName(t.at("media/ana/LOCKED")).constData(), 0755);
}

TEST(DidoSearch, ProjectHasDidoKeepsItsAnswerFiveSeconds)
{
  const auto systemClock = DidoImport::clock;
  qint64 now = 1800000000000;
  DidoImport::clock = [&] { return now; };
  Tree t;
  QDir().mkpath(t.at("a"));
  QDir().mkpath(t.at("b"));
  EXPECT_FALSE(DidoImport::projectHasDido(QString()));
  EXPECT_FALSE(DidoImport::projectHasDido(t.at("a")));
  touch(t.at("a/x/y/z/w/four.dido"), 1);
  now += 4999;  // 4.999 s: the answer of the first walk
  EXPECT_FALSE(DidoImport::projectHasDido(t.at("a")));
  now += 1;  // 5 s: walked again
  EXPECT_TRUE(DidoImport::projectHasDido(t.at("a")));
  QFile::remove(t.at("a/x/y/z/w/four.dido"));
  EXPECT_TRUE(DidoImport::projectHasDido(t.at("a")));
  // Another folder walks at once, and so does the first one after it.
  EXPECT_FALSE(DidoImport::projectHasDido(t.at("b")));
  EXPECT_FALSE(DidoImport::projectHasDido(t.at("a")));
  // Five levels below is too deep; a clock set back walks again.
  touch(t.at("b/1/2/3/4/5/five.dido"), 1);
  touch(t.at("a/late.dido"), 1);
  now -= 1000;
  EXPECT_TRUE(DidoImport::projectHasDido(t.at("a")));
  now += 10000;
  EXPECT_FALSE(DidoImport::projectHasDido(t.at("b")));
  DidoImport::clock = systemClock;
}

TEST(DidoLocate, SearchPlaces)
{
  struct Case {
    const char* name;
    QString program, setting, path;
    QStringList expected;
  };
  const Case cases[] = {
      {"program folder and setting", "/app", "/dev/build", "",
       {"/app/ffmpeg", "/app/tools/ffmpeg", "/usr/local/bin/ffmpeg", "/usr/bin/ffmpeg", "/dev/build/ffmpeg"}},
      {"PATH last, absolute folders once", "", "", "/p1::bin:./x:/usr/bin:/p2/:/p1:/",
       {"/usr/local/bin/ffmpeg", "/usr/bin/ffmpeg", "/p1/ffmpeg", "/p2/ffmpeg", "/ffmpeg"}},
      {"relative setting", "", "build/tools", "", {"/usr/local/bin/ffmpeg", "/usr/bin/ffmpeg"}},
      {"setting also on PATH", "/app", "/opt/tools/", "/opt/tools:/bin",
       {"/app/ffmpeg", "/app/tools/ffmpeg", "/usr/local/bin/ffmpeg", "/usr/bin/ffmpeg", "/opt/tools/ffmpeg",
        "/bin/ffmpeg"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DidoImport::candidates("ffmpeg", c.program, c.setting, c.path), c.expected);
  }
}

// locate over a PATH and a tools setting the test sets: executable regular
// files only, never the working folder, and beside the program first.
TEST(DidoLocate, FindsExecutablesWhereTheEngineLooks)
{
  const QByteArray savedPath = qgetenv("PATH");
  const QByteArray savedSetting = qgetenv("DODUZ_360_TOOLS_DIR");
  const QString savedCwd = QDir::currentPath();
  QTemporaryDir onPath, inSetting;
  const QString name = QStringLiteral("quarlis-probe-%1").arg(::getpid());
  auto program = [](const QString& path, bool executable) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("#!/bin/sh\nexit 0\n");
    f.close();
    f.setPermissions(executable ? QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ExeOther
                                : QFile::ReadOwner | QFile::WriteOwner);
  };
  program(onPath.path() + '/' + name, true);
  program(inSetting.path() + '/' + name, true);
  program(onPath.path() + "/not-executable", false);
  QDir().mkpath(onPath.path() + "/a-folder");

  struct Case {
    const char* label;
    QString path, setting, tool;
    std::optional<QString> expected;
  };
  const Case cases[] = {
      {"on PATH", "/nowhere:" + onPath.path(), "", name, onPath.path() + '/' + name},
      {"setting before PATH", onPath.path(), inSetting.path(), name, inSetting.path() + '/' + name},
      {"relative PATH entries", ".:bin", "", name, std::nullopt},
      {"not executable", onPath.path(), "", "not-executable", std::nullopt},
      {"a folder", onPath.path(), "", "a-folder", std::nullopt},
      {"a path, not a name", onPath.path(), "", "../" + QFileInfo(onPath.path()).fileName() + '/' + name,
       std::nullopt},
      {"empty", onPath.path(), "", "", std::nullopt},
      {"Debian's ffmpeg", "", "", "ffmpeg", QStringLiteral("/usr/bin/ffmpeg")},
  };
  // Standing in the folder that holds the program must not find it.
  QDir::setCurrent(onPath.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    qputenv("PATH", c.path.toLocal8Bit());
    if (c.setting.isEmpty())
      qunsetenv("DODUZ_360_TOOLS_DIR");
    else
      qputenv("DODUZ_360_TOOLS_DIR", c.setting.toLocal8Bit());
    EXPECT_EQ(DidoImport::locate(c.tool), c.expected);
  }

  // Beside the running program first.
  const QString beside = quarlis::platform::programFolder() + '/' + name;
  program(beside, true);
  qputenv("PATH", onPath.path().toLocal8Bit());
  EXPECT_EQ(DidoImport::locate(name), beside);
  QFile::remove(beside);

  QDir::setCurrent(savedCwd);
  qputenv("PATH", savedPath);
  if (savedSetting.isNull())
    qunsetenv("DODUZ_360_TOOLS_DIR");
  else
    qputenv("DODUZ_360_TOOLS_DIR", savedSetting);
}

namespace {

// Two small lenses of moving gradients, two seconds at ten frames a second.
std::string writeTestVideo(const std::string& path, int size = 96)
{
  namespace dido = quarlis::testing::dido;
  dido::Frames lens0{size, size, {}}, lens1{size, size, {}};
  for (int k = 0; k < 20; ++k) {
    std::string a(size_t(size) * size * 3, '\0'), b = a;
    for (int i = 0; i < size * size; ++i) {
      a[size_t(i) * 3] = char((i % size + k * 5) & 255);
      b[size_t(i) * 3 + 2] = char((i / size + k * 7) & 255);
    }
    lens0.rgb.push_back(a);
    lens1.rgb.push_back(b);
  }
  return dido::writeDidoVideo(path, lens0, lens1, dido::gyroTrailer(1000, {{1500, {0, 0, 0}, {1, 2, 3}}}),
                              {10, false});
}

}  // namespace

// What the replay video, the splat datasets and the motion time ask of the
// ffmpeg that locate finds.
TEST(Ffmpeg, HasWhatTheCallersUse)
{
  const auto located = DidoImport::locate("ffmpeg");
  ASSERT_TRUE(located) << "install ffmpeg (scripts/install-deps)";
  const std::string ffmpeg = located->toStdString();
  const auto encoders = runPeer({ffmpeg, "-hide_banner", "-encoders"}, "ffmpeg");
  EXPECT_NE(encoders.out.find(" libx264 "), std::string::npos);
  const auto filters = runPeer({ffmpeg, "-hide_banner", "-filters"}, "ffmpeg");
  for (const char* f : {"v360", "scale2ref", "overlay", "drawbox", "format", "scale", "color"}) {
    SCOPED_TRACE(f);
    EXPECT_TRUE(QString::fromStdString(filters.out)
                    .contains(QRegularExpression(QStringLiteral("\\s%1\\s").arg(QLatin1String(f)))));
  }
  const auto devices = runPeer({ffmpeg, "-hide_banner", "-devices"}, "ffmpeg");
  EXPECT_TRUE(QString::fromStdString(devices.out).contains(QRegularExpression(QStringLiteral("D.?\\s+lavfi\\s"))));

  QTemporaryDir dir;
  const std::string video = (dir.path() + "/VID_0001.dido").toStdString();
  ASSERT_EQ(writeTestVideo(video), "");
  const auto streams = runPeer({"ffprobe", "-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0",
                                video},
                               "ffmpeg");
  EXPECT_EQ(streams.out, "video\nvideo\n");

  // Probing: a Duration line on standard error.
  const auto probe = runPeer({ffmpeg, "-hide_banner", "-i", video}, "ffmpeg");
  EXPECT_TRUE(QString::fromStdString(probe.err).contains(QRegularExpression("Duration: (\\d+):(\\d+):(\\d+)\\.(\\d+)")))
      << probe.err;

  // Grabs from each lens after a seek, as JPEG and as PNG; a v360 flat view
  // of one lens; a mask from a colour source, a box, grey and a scale; and a
  // mask laid over a frame at its size.
  struct Grab {
    const char* label;
    std::vector<std::string> args;
    const char* out;
  };
  const std::string d = dir.path().toStdString();
  const Grab grabs[] = {
      {"lens 0 as JPEG", {"-ss", "0.5", "-i", video, "-map", "0:v:0", "-frames:v", "1", "-q:v", "3"}, "l0.jpg"},
      {"lens 1 as PNG", {"-ss", "1.2", "-i", video, "-map", "0:v:1", "-frames:v", "1"}, "l1.png"},
      {"flat view",
       {"-ss", "1", "-i", video, "-map", "0:v:1", "-frames:v", "1", "-vf",
        "v360=input=fisheye:output=flat:ih_fov=193:iv_fov=193:h_fov=85:v_fov=85:yaw=10:pitch=-20:w=64:h=64", "-q:v",
        "2"},
       "flat.jpg"},
      {"mask",
       {"-f", "lavfi", "-i", "color=c=black:s=96x96", "-frames:v", "1", "-vf",
        "drawbox=x=24:y=48:w=48:h=48:color=white:t=fill,format=gray,scale=48:48"},
       "mask.png"},
      {"mask over a frame",
       {"-i", video, "-i", d + "/mask.png", "-filter_complex", "[1:v][0:v:0]scale2ref[m][v];[v][m]overlay",
        "-frames:v", "1"},
       "over.png"},
  };
  for (const Grab& g : grabs) {
    SCOPED_TRACE(g.label);
    std::vector<std::string> argv = {ffmpeg, "-y", "-loglevel", "error"};
    argv.insert(argv.end(), g.args.begin(), g.args.end());
    argv.push_back(d + "/" + g.out);
    const auto run = runPeer(argv, "ffmpeg");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_GT(QFileInfo(dir.path() + '/' + g.out).size(), 0);
  }
  const auto size = runPeer({"ffprobe", "-v", "error", "-show_entries", "stream=width,height,pix_fmt", "-of",
                             "csv=p=0", d + "/mask.png"},
                            "ffmpeg");
  EXPECT_EQ(size.out, "48,48,gray\n");

  // Raw RGBA frames from standard input into an H.264 MP4 with its index first.
  const std::string frame(size_t(1920) * 1080 * 4, '\x40');
  const auto encoded = runPeer({ffmpeg, "-y", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt", "rgba", "-s",
                                "1920x1080", "-r", "30", "-i", "-", "-c:v", "libx264", "-pix_fmt", "yuv420p",
                                "-movflags", "+faststart", d + "/replay.mp4"},
                               "ffmpeg", frame + frame + frame);
  ASSERT_EQ(encoded.exitCode, 0) << encoded.err;
  const auto info = runPeer({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                             "stream=codec_name,pix_fmt,width,height,nb_read_frames", "-of", "csv=p=0",
                             d + "/replay.mp4"},
                            "ffmpeg");
  EXPECT_EQ(info.out, "h264,1920,1080,yuv420p,3\n");
  const std::string mp4 = quarlis::testing::readFile(d + "/replay.mp4");
  EXPECT_LT(mp4.find("moov"), mp4.find("mdat"));
}

// The picked video goes to the splat dataset dialog only while the calling
// screen is still shown; a cancelled picker does nothing.
TEST(DidoPick, ExportsThePickedVideoWhileTheScreenIsShown)
{
  auto dialogs = [] {
    int n = 0;
    for (QWidget* w : QApplication::topLevelWidgets())
      n += w->objectName() == QLatin1String("splatDialog") && w->isVisible();
    return n;
  };
  QWidget screen;
  screen.show();
  DidoImport::pickAndExportSplat(&screen, "/p", "splat", [](QWidget*) { return QString(); });
  EXPECT_EQ(dialogs(), 0);
  DidoImport::pickAndExportSplat(&screen, "/p", "splat", [](QWidget* s) {
    s->hide();  // closed while the picker was open
    return QStringLiteral("/cards/X4/DCIM/VID_1.dido");
  });
  EXPECT_EQ(dialogs(), 0);
  screen.show();
  DidoImport::pickAndExportSplat(&screen, "/p", "lichtfeld", [](QWidget*) { return QStringLiteral("/cards/VID_2.dido"); });
  ASSERT_EQ(dialogs(), 1);
  auto* dialog = quarlis::testing::topLevel<quarlis::app::SplatDialog>();
  ASSERT_TRUE(dialog);
  EXPECT_TRUE(dialog->isModal());
  EXPECT_EQ(dialog->state().format, "lichtfeld");
  EXPECT_EQ(dialog->projectDir(), "/p");
  EXPECT_FALSE(dialog->state().video);  // on the card: to be copied first
  dialog->close();
}
