// The splat dataset run on a 360 video of a textured room, with the real
// clipsift and Debian's ffmpeg: the masks painted over the operator, the
// views and their masks (Pillow, numpy), the cut-off, the dataset's files,
// and the failures.
#include "app/splats/splat360_dialog.h"

#include "app/core/loc.h"
#include "app/splats/operator_mask_screen.h"
#include "app/splats/splat360_run.h"
#include "testing/build_paths.h"
#include "testing/peers.h"
#include "testing/qt/widget_test.h"
#include "testing/splat360/splat360_scene.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSlider>
#include <QTest>

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace quarlis::app {
namespace {

namespace scene = quarlis::testing::splat360;
using quarlis::testing::readFile;
using quarlis::testing::runPython;
using quarlis::testing::saveScreenshot;
using quarlis::testing::topLevel;
using quarlis::testing::waitFor;
using quarlis::testing::writeFile;

// The fixture video, made once for the whole program.
const std::string& sceneVideo()
{
  // Declared before `path`, since the lambda below writes into this folder. Both are static, so
  // the video lasts until the program exits.
  static quarlis::testing::TempDir dir;
  static const std::string path = [] {
    const std::string p = dir.file("VID_0001.dido");
    // Default options give the 26 s scene in which the rig turns from 9 to 13 s; the cut-off test
    // depends on that turn.
    const std::string error = scene::writeSceneVideo(p, {});
    EXPECT_EQ(error, "");
    return p;
  }();
  return path;
}

// A short one for the failure cases: 8 s, still.
const std::string& shortVideo()
{
  static quarlis::testing::TempDir dir;
  static const std::string path = [] {
    const std::string p = dir.file("VID_0002.dido");
    // Without a turn the motion search finds no cut-off, and 8 s fit into a single 10 s window at
    // 6 photos a minute.
    EXPECT_EQ(scene::writeSceneVideo(p, {.width = 1024, .seconds = 8, .turnDegrees = 0}), "");
    return p;
  }();
  return path;
}

// A project holding one video, with its own temporary folder, and the
// dialog on it.
struct ProjectRun {
  // Declared first and so destroyed last, after the dialog that works on the files in it.
  quarlis::testing::TempDir dir;
  QString project, video, tmp, dataset;
  std::unique_ptr<SplatDialog> d;
  // `locate` reads these two when it is called, so a test may replace them after construction. An
  // empty string stands for a tool that is not found.
  QString ffmpeg = QStringLiteral("/usr/bin/ffmpeg");
  QString clipsift = QString::fromStdString(quarlis::testing::clipsiftProgram());

  explicit ProjectRun(const std::string& source)
  {
    // The tests compare log lines with their English text.
    Loc::instance().setLang(QStringLiteral("en"));
    project = QString::fromStdString(dir.file("projet"));
    QDir().mkpath(project + "/360");
    video = project + "/360/" + QFileInfo(QString::fromStdString(source)).fileName();
    QFile::copy(QString::fromStdString(source), video);
    // Must match the folder name Splat360Run builds: VID_0001.dido gives Gaussian/SPLAT_VID_0001.
    dataset = project + "/Gaussian/SPLAT_" + QFileInfo(video).completeBaseName();
    tmp = QString::fromStdString(dir.file("tmp"));
    QDir().mkpath(tmp);
    // Points temporary files at a folder of this project, so that a test can check that the run
    // left nothing there. It is set before the dialog exists.
    qputenv("TMPDIR", tmp.toLocal8Bit());
    d = std::make_unique<SplatDialog>(video, project);
    // Captures `this`, so the struct must stay where it was built; its destructor and unique_ptr
    // member rule out both moving and copying.
    d->locate = [this](const QString& name) -> std::optional<QString> {
      const QString p = name == QLatin1String("ffmpeg") ? ffmpeg : clipsift;
      return p.isEmpty() ? std::nullopt : std::optional(p);
    };
    // The run asks for masks only while the dialog is visible; hidden, it would fall back to the
    // fixed box.
    d->show();
  }
  ~ProjectRun() { qunsetenv("TMPDIR"); }
  QPushButton* button(const char* name) const { return d->findChild<QPushButton*>(QLatin1String(name)); }
  QStringList log() const { return d->state().log; }
  // Photos per minute through the slider's keys.
  void rate(int perMinute)
  {
    // Home is expected to give 6 and each Right key 6 more, so 18 takes two presses. `perMinute`
    // must be a multiple of 6.
    auto* slider = d->findChild<QSlider*>(QStringLiteral("splatRate"));
    slider->setFocus();
    QTest::keyClick(slider, Qt::Key_Home);
    for (int v = 6; v < perMinute; v += 6)
      QTest::keyClick(slider, Qt::Key_Right);
    // A failed ASSERT leaves only this helper; the calling test carries on.
    ASSERT_EQ(d->state().photosPerMinute, perMinute);
  }
  void generate() { QTest::mouseClick(button("splatGenerate"), Qt::LeftButton); }
  // Polls the running flag, so it is also true if no run ever started. generate() has to come
  // first.
  bool ended(int ms = 300000) { return waitFor([&] { return !d->state().running; }, ms); }
  void writeMasks()
  {
    // Fully transparent masks cover nothing, but with both files present the run skips the motion
    // search and the painting screen.
    QImage clear(1024, 1024, QImage::Format_ARGB32);
    clear.fill(Qt::transparent);
    clear.save(project + "/360/operator_mask_lens0.png");
    clear.save(project + "/360/operator_mask_lens1.png");
  }
  QStringList files(const QString& sub) const
  {
    // A missing folder gives an empty list, the same as an empty one.
    return QDir(dataset + '/' + sub).entryList(QDir::Files, QDir::Name);
  }
};

// Paints over the operator's dark cap at the bottom of a lens: it lies below
// 50 degrees under the horizon, from y = 0.76 at the middle column down to
// the bottom, out to x = 0.17 and 0.83.
void paintOperator(OperatorMaskScreen* screen)
{
  auto* canvas = screen->findChild<QWidget*>(QStringLiteral("maskCanvas"));
  // Positions are fractions of the canvas, so the strokes do not depend on the size of the screen.
  auto at = [&](double x, double y) { return QPoint(int(x * canvas->width()), int(y * canvas->height())); };
  // The press lies 0.03 left of x0 and the moves follow every 0.05. The 1e-9 absorbs rounding in
  // the sum, so that the move at x1 is not lost: 0.25 to 0.75 makes 11 moves.
  auto drag = [&](double y, double x0, double x1) {
    QTest::mousePress(canvas, Qt::LeftButton, {}, at(x0 - 0.03, y));
    for (double x = x0; x <= x1 + 1e-9; x += 0.05)
      QTest::mouseMove(canvas, at(x, y));
    QTest::mouseRelease(canvas, Qt::LeftButton, {}, at(x1, y));
  };
  auto* slider = screen->findChild<QSlider*>(QStringLiteral("maskBrush"));
  slider->setFocus();
  // End selects the thickest brush, so that neighbouring strokes can merge into one area.
  QTest::keyClick(slider, Qt::Key_End);
  for (const char* lens : {"maskLens0", "maskLens1"}) {
    QTest::mouseClick(screen->findChild<QPushButton*>(QLatin1String(lens)), Qt::LeftButton);
    drag(0.80, 0.25, 0.75);
    drag(0.88, 0.10, 0.90);
    drag(0.96, 0.08, 0.92);
    // The centre of this stroke lies just below the canvas; the upper part of the brush covers the
    // bottom edge.
    drag(1.02, 0.08, 0.92);
  }
}

// The views and masks against the scene, by Pillow and numpy: names and
// sizes, the markers where an ideal pinhole camera of the given intrinsics
// turned by the view's yaw and pitch puts them, the operator black.
const char kCheckViews[] = R"(
import sys, json, os, re, numpy as np
from PIL import Image
root, markers, masked = sys.argv[1], json.loads(sys.argv[2]), sys.argv[3] == '1'
fx, fy, cx, cy = map(float, "785.74,785.74,720.0,720.0".split(','))
def Ry(a):
    a = np.radians(a); return np.array([[np.cos(a),0,np.sin(a)],[0,1,0],[-np.sin(a),0,np.cos(a)]])
def Rx(a):
    a = np.radians(a); return np.array([[1,0,0],[0,np.cos(a),-np.sin(a)],[0,np.sin(a),np.cos(a)]])
def world_from_view(lens, yaw, pitch):
    # Lens 1 looks along the panorama's middle column, lens 0 the other way.
    return Ry(180 if lens == 0 else 0) @ Ry(yaw) @ Rx(-pitch)
out = {'views': 0, 'bad_name': [], 'bad_size': [], 'marker_err': [], 'missing_markers': 0,
       'operator_px': 0, 'operator_not_black': 0, 'mask_not_black': 0, 'mask_not_white': 0, 'masks': 0,
       'box_not_black': 0, 'box_views': 0}
v, u = np.mgrid[0:1440, 0:1440]
rays = np.stack([(u + 0.5 - cx) / fx, -(v + 0.5 - cy) / fy, np.ones_like(u, dtype=float)], -1)
rays /= np.linalg.norm(rays, axis=-1, keepdims=True)
for name in sorted(os.listdir(root + '/images')):
    m = re.fullmatch(r'f(\d{4})_l([01])_y(-45|0|45)_p(12|-18)\.jpg', name)
    if not m: out['bad_name'].append(name); continue
    win, lens, yaw, pitch = m.group(1), int(m.group(2)), int(m.group(3)), int(m.group(4))
    im = Image.open(root + '/images/' + name)
    if im.size != (1440, 1440) or im.format != 'JPEG': out['bad_size'].append(name); continue
    out['views'] += 1
    a = np.asarray(im.convert('RGB')).astype(int)
    R = world_from_view(lens, yaw, pitch)
    lat = np.degrees(np.arcsin(np.clip((rays @ R.T)[..., 1], -1, 1)))
    # What the 193-degree lens sees, with a margin: the rest is no picture.
    seen = (rays @ (Ry(yaw) @ Rx(-pitch)).T)[..., 2] > np.cos(np.radians(94))
    mask = None
    mpath = root + '/masks/' + name[:-4] + '.png'
    if os.path.exists(mpath):
        mi = Image.open(mpath)
        if mi.mode != 'L' or mi.size != (1440, 1440): out['bad_size'].append(mpath)
        mask = np.asarray(mi).astype(int); out['masks'] += 1
    if masked:
        op = (lat < -55) & seen
        out['operator_px'] += int(op.sum())
        out['operator_not_black'] += int((a[op].max(axis=-1) > 20).sum())
        if mask is not None:
            out['mask_not_black'] += int((mask[op] > 30).sum())
            out['mask_not_white'] += int((mask[(lat > -20) & seen] < 225).sum())
    elif pitch == -18:
        out['box_views'] += 1
        out['box_not_black'] += int((a[1272:1440, 480:960].max(axis=-1) > 20).sum())
    if win != '0001': continue
    # Markers: the dark disc inside each white ring, weighted by darkness.
    luma = a @ np.array([0.299, 0.587, 0.114])
    for mk in markers:
        lo, la = np.radians(mk[0]), np.radians(mk[1])
        d = np.array([np.cos(la) * np.sin(lo), np.sin(la), np.cos(la) * np.cos(lo)])
        c = R.T @ d
        if c[2] <= 0: continue
        p = np.array([cx + fx * c[0] / c[2], cy - fy * c[1] / c[2]])
        # Each view's own marker and its near neighbours, clear of the edges.
        if np.hypot(p[0] - cx, p[1] - cy) > 450: continue
        if pitch == -18 and not masked and p[1] > 1180: continue
        x0, y0 = int(p[0]) - 30, int(p[1]) - 30
        win = np.clip(60 - luma[y0:y0 + 61, x0:x0 + 61], 0, None)
        if win.sum() < 60 * 50: out['missing_markers'] += 1; continue
        wy, wx = np.mgrid[0:61, 0:61]
        # Pixel (i, j) covers [i, i + 1) × [j, j + 1) in the camera's coordinates.
        b = np.array([(win * wx).sum() / win.sum() + x0 + 0.5, (win * wy).sum() / win.sum() + y0 + 0.5])
        out['marker_err'].append([name, round(p[0], 1), round(p[1], 1), round(b[0] - p[0], 2), round(b[1] - p[1], 2),
                                  float(np.linalg.norm(b - p))])
print(json.dumps(out))
)";

// Runs the script and returns its counters. The script leaves margins around what it tests: the
// operator is checked below -55 degrees though the cap begins at -50, and the box 5 pixels inside
// its left, right and top edges. Dark and bright limits are loose because JPEG does not keep exact
// values.
QJsonObject checkViews(const QString& dataset, bool masked)
{
  QJsonArray markers;
  for (const scene::Marker& m : scene::markers())
    markers.append(QJsonArray{m.lon, m.lat});
  const auto r = runPython(kCheckViews,
                           {dataset.toStdString(), QJsonDocument(markers).toJson(QJsonDocument::Compact).toStdString(),
                            masked ? "1" : "0"},
                           "python3-pil python3-numpy");
  // If the script fails, the object comes back empty and its counters read 0. Callers therefore
  // check a positive count such as `views` as well as the error counts.
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return QJsonDocument::fromJson(QByteArray::fromStdString(r.out)).object();
}

TEST(Splat360Run, MaskedViewsOfTheKeptFrames)
{
  ProjectRun r(sceneVideo());
  r.rate(6);  // windows of 10 s
  QString opened;
  // Replaces the opening of a file manager, so that the test can see which folder was asked for.
  r.d->openFolder = [&](const QString& p) { opened = p; };
  r.generate();
  // The run sets its flag within the click, so this holds before any child process has finished.
  EXPECT_TRUE(r.d->state().running);
  EXPECT_FALSE(r.button("splatGenerate")->isVisible());
  EXPECT_FALSE(r.button("splatClose")->isEnabled());
  OperatorMaskScreen* screen = nullptr;
  // The motion search and both preview grabs come before the screen, hence the long wait.
  ASSERT_TRUE(waitFor([&] { return (screen = topLevel<OperatorMaskScreen>()) != nullptr; }, 120000))
      << r.log().join('\n').toStdString();
  paintOperator(screen);
  saveScreenshot(screen, QStringLiteral("splat360_mask_painted"));
  saveScreenshot(r.d.get(), QStringLiteral("splat_dialog_running"));
  QTest::mouseClick(screen->findChild<QPushButton*>(QStringLiteral("maskOk")), Qt::LeftButton);
  ASSERT_TRUE(r.ended()) << r.log().join('\n').toStdString();
  saveScreenshot(r.d.get(), QStringLiteral("splat_dialog_done"));
  const QStringList log = r.log();
  const QString text = log.join('\n');

  // The turn from 9 to 13 s, sampled every 2 s: previews at 10 s, cut-off
  // at 14 + 5 s, so the first window (ending at 10 s) stays and the later
  // ones go.
  EXPECT_TRUE(log.contains(QStringLiteral("🖌 previews at 10.0s (rig moving)"))) << text.toStdString();
  // The last change is seen at 14 s and the cut-off lies 5 s later. A 10 s window ending at 20 s
  // is already past it.
  EXPECT_EQ(r.d->state().motionCutoff, 19.0);
  EXPECT_TRUE(log.contains(QStringLiteral("[1/2] Extraction des frames nettes (intervalle 10.00 s)…")));
  EXPECT_TRUE(log.contains(QStringLiteral("Sortie (projet) : ") + r.dataset));
  EXPECT_TRUE(log.contains(QStringLiteral("… 12 images generated")));
  // One window, two lenses, three yaws and two pitches make 12 names.
  QStringList expected;
  for (int lens : {0, 1})
    for (int yaw : {-45, 0, 45})
      for (int pitch : {12, -18})
        expected << SplatDialog::viewName(QStringLiteral("0001"), lens, yaw, pitch) + ".jpg";
  // files() returns names in sorted order, while the loops above build them by lens, yaw and
  // pitch.
  expected.sort();
  EXPECT_EQ(r.files("images"), expected);
  QStringList masks = expected;
  masks.replaceInStrings(QStringLiteral(".jpg"), QStringLiteral(".png"));
  EXPECT_EQ(r.files("masks"), masks);
  const auto closing = QRegularExpression(QStringLiteral("^✅ 12 crops generated \\((\\d+) exclus\\)\\.$"));
  // The log has its newest line first, so the closing line is expected at the front.
  ASSERT_TRUE(closing.match(log.first()).hasMatch()) << text.toStdString();
  // Every window from the second on, for both lenses.
  EXPECT_GE(closing.match(log.first()).captured(1).toInt(), 2);
  // A cut-off window takes one frame from each lens, so the count is even as long as no single
  // view fails.
  EXPECT_EQ(closing.match(log.first()).captured(1).toInt() % 2, 0);
  EXPECT_TRUE(r.d->state().done);
  EXPECT_FALSE(r.d->state().running);
  EXPECT_TRUE(r.button("splatClose")->isEnabled());

  EXPECT_EQ(readFile((r.dataset + "/LISEZMOI.txt").toStdString()),
            "Dataset Gaussian Splatting — VID_0001\n"
            "Crops 85° (1440px), 2 lenses (front + back), operator masked (bottom-center).\n"
            "Polycam: SPACE/SCENE mode (not “Object”). Tip: walk there and back, lock the exposure, walk slowly.\n");
  EXPECT_EQ(readFile((r.dataset + "/params.json").toStdString()),
            R"({"fov_horizontal":85,"width":1440,"height":1440,"source":"insta360"})");
  for (const char* f : {"/360/_preview_l0.jpg", "/360/_preview_l1.jpg", "/360/operator_mask_lens0.png",
                        "/360/operator_mask_lens1.png"})
    EXPECT_TRUE(QFileInfo::exists(r.project + f)) << f;
  // The flattened masks stay in the dataset folder, while the extracted frames in the temporary
  // folder are gone.
  EXPECT_TRUE(QFileInfo::exists(r.dataset + "/_maskfull_l0.png"));
  EXPECT_TRUE(QFileInfo::exists(r.dataset + "/_maskfull_l1.png"));
  EXPECT_TRUE(QDir(r.tmp).isEmpty());

  const QJsonObject c = checkViews(r.dataset, true);
  EXPECT_EQ(c["views"].toInt(), 12);
  EXPECT_EQ(c["masks"].toInt(), 12);
  EXPECT_TRUE(c["bad_name"].toArray().isEmpty() && c["bad_size"].toArray().isEmpty());
  // Shows that the views really contain the operator's area; otherwise the zero counts below would
  // prove nothing.
  EXPECT_GT(c["operator_px"].toInt(), 50000);
  EXPECT_EQ(c["operator_not_black"].toInt(), 0);
  EXPECT_EQ(c["mask_not_black"].toInt(), 0);
  EXPECT_EQ(c["mask_not_white"].toInt(), 0);
  EXPECT_EQ(c["missing_markers"].toInt(), 0);
  const QJsonArray errors = c["marker_err"].toArray();
  EXPECT_GE(errors.size(), 12);  // every view's own marker at least
  // Two pixels between the marker found and its computed place: a wrong focal length or a swapped
  // sign of yaw or pitch would go far beyond that.
  for (const auto& e : errors)
    EXPECT_LE(e.toArray().last().toDouble(), 2.0) << QJsonDocument(e.toArray()).toJson().toStdString();

  QTest::mouseClick(r.button("splatOpenFolder"), Qt::LeftButton);
  EXPECT_EQ(opened, r.dataset);

  // Masks in place: a second run asks nothing, keeps the cut-off of this
  // dialog and overwrites the same names.
  r.generate();
  ASSERT_TRUE(r.ended()) << r.log().join('\n').toStdString();
  EXPECT_FALSE(topLevel<OperatorMaskScreen>());
  // Again 12, although no motion search ran this time: the cut-off remembered by the dialog still
  // removes the later windows.
  EXPECT_TRUE(r.log().first().startsWith(QStringLiteral("✅ 12 crops generated")));
  EXPECT_EQ(r.files("images"), expected);
}

TEST(Splat360Run, DefaultBoxWhenThePreviewsFail)
{
  ProjectRun r(shortVideo());
  // Windows of 10 s, so the 8 s video yields one window and 12 views.
  r.rate(6);
  // An ffmpeg that fails the preview grabs only.
  const QString fake = QString::fromStdString(r.dir.file("bin/ffmpeg"));
  QDir().mkpath(QFileInfo(fake).absolutePath());
  // The script looks for the preview name among its arguments and hands every other call to the
  // real ffmpeg. The run puts this script's folder first in clipsift's PATH, so clipsift's own
  // calls pass through it too.
  writeFile(fake.toStdString(),
            "#!/bin/sh\ncase \"$*\" in *_preview_l*) exit 1;; esac\nexec /usr/bin/ffmpeg \"$@\"\n");
  ::chmod(fake.toLocal8Bit().constData(), 0755);
  r.ffmpeg = fake;
  r.generate();
  ASSERT_TRUE(r.ended()) << r.log().join('\n').toStdString();
  const QStringList log = r.log();
  // The video is too short for the usual start of 3 s to apply here; the time is half its length,
  // 8 / 2 = 4 s.
  EXPECT_TRUE(log.contains(QStringLiteral("🖌 previews at 4.0s (rig moving)"))) << log.join('\n').toStdString();
  EXPECT_TRUE(log.contains(QStringLiteral("⚠️ Previews unavailable — default bottom-center mask.")));
  EXPECT_FALSE(topLevel<OperatorMaskScreen>());
  // The masks folder is created in any case, but without operator masks nothing is written to it.
  EXPECT_TRUE(r.files("masks").isEmpty());
  EXPECT_FALSE(QFileInfo::exists(r.dataset + "/_maskfull_l0.png"));
  EXPECT_EQ(r.d->state().motionCutoff, 0.0);
  // An ASSERT, because the box count below is derived from this number.
  ASSERT_EQ(r.files("images").size(), 12);
  const QJsonObject c = checkViews(r.dataset, false);
  // One of the two pitches is -18, so half of the 12 views carry the box.
  EXPECT_EQ(c["box_views"].toInt(), r.files("images").size() / 2);
  EXPECT_EQ(c["box_not_black"].toInt(), 0);
  // Markers hidden by the box are left out by the script, so none may be missing among the rest.
  EXPECT_EQ(c["missing_markers"].toInt(), 0);
  EXPECT_TRUE(QDir(r.tmp).isEmpty());
}

TEST(Splat360Run, Failures)
{
  struct Case {
    const char* name;
    // Called after the project and dialog are built and before the run starts.
    std::function<void(ProjectRun&)> setUp;
    QString line;            // the newest line of the log
    bool datasetMade;
  };
  // Writes an executable shell script into the project's own bin folder and returns its path, so
  // that a case can put it in place of a tool.
  auto script = [](ProjectRun& r, const char* name, const std::string& body) {
    const QString path = QString::fromStdString(r.dir.file(std::string("bin/") + name));
    QDir().mkpath(QFileInfo(path).absolutePath());
    writeFile(path.toStdString(), "#!/bin/sh\n" + body);
    ::chmod(path.toLocal8Bit().constData(), 0755);
    return path;
  };
  for (const Case& c : std::vector<Case>{
           {"no clipsift", [](ProjectRun& r) { r.clipsift.clear(); }, QStringLiteral("⚠️ binaire clipsift introuvable."), false},
           {"no ffmpeg", [](ProjectRun& r) { r.ffmpeg.clear(); }, QStringLiteral("⚠️ ffmpeg introuvable (requis)."), false},
           {"mask cancelled", [](ProjectRun&) {}, QStringLiteral("🖌 previews at 4.0s (rig moving)"), false},
           {"clipsift fails",
            [&](ProjectRun& r) {
              // With masks in place the run goes straight to clipsift, without a motion search or
              // a screen. Exit status 3 then shows up in the expected log line.
              r.writeMasks();
              // It leaves a file in its folder before failing.
              r.clipsift = script(r, "clipsift", "touch \"$2/lens0_0001.jpg\"\necho 'lecture impossible' >&2\nexit 3\n");
            },
            QStringLiteral("⚠️ Extraction failed (code 3)."), true},
           {"clipsift cannot start",
            [&](ProjectRun& r) {
              r.writeMasks();
              // The script itself would succeed; taking away its execute permission makes the
              // start fail, which reports through fail() and not through the exit code message.
              r.clipsift = script(r, "clipsift", "exit 0\n");
              ::chmod(r.clipsift.toLocal8Bit().constData(), 0644);
            },
            QStringLiteral("⚠️ Erreur : "), true},
       }) {
    SCOPED_TRACE(c.name);
    // A new project for each case, so that no dataset, mask or temporary file carries over from
    // the one before.
    ProjectRun r(shortVideo());
    c.setUp(r);
    r.generate();
    // The only case that reaches the painting screen. Cancelling logs nothing, so the preview line
    // remains the newest.
    if (QLatin1String(c.name) == QLatin1String("mask cancelled")) {
      OperatorMaskScreen* screen = nullptr;
      ASSERT_TRUE(waitFor([&] { return (screen = topLevel<OperatorMaskScreen>()) != nullptr; }, 60000));
      QTest::mouseClick(screen->findChild<QPushButton*>(QStringLiteral("maskCancel")), Qt::LeftButton);
    }
    ASSERT_TRUE(r.ended(60000));
    ASSERT_FALSE(r.log().isEmpty());
    // Only the beginning is compared, because the reason for a failed start is text from the
    // system.
    EXPECT_TRUE(r.log().first().startsWith(c.line)) << r.log().join('\n').toStdString();
    EXPECT_FALSE(r.d->state().done);
    EXPECT_TRUE(r.button("splatGenerate")->isVisible());
    EXPECT_FALSE(r.button("splatOpenFolder")->isVisible());
    // The dataset folder is made after the masks are settled, so only the two clipsift failures
    // leave one behind.
    EXPECT_EQ(QFileInfo::exists(r.dataset), c.datasetMade);
    // Covers the frame that the failing clipsift wrote before it exited: the temporary folder goes
    // on failure too.
    EXPECT_TRUE(QDir(r.tmp).isEmpty());
  }
  // Without a video in the project the run does not start.
  ProjectRun outside(shortVideo());
  // The video path lies outside the project folder, and the dialog then does not offer the button
  // that starts a run.
  SplatDialog away(QStringLiteral("/media/u/X4/VID_3.dido"), outside.project);
  away.show();
  EXPECT_FALSE(away.findChild<QPushButton*>(QStringLiteral("splatGenerate"))->isVisible());
}

}  // namespace
}  // namespace quarlis::app
