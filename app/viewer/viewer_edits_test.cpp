// The viewer's editing tools offscreen on the real engine: tool switching,
// the edit road with undo and handle ownership, the eraser brush and its
// commit under several views, the slice tool (controls, handles, extraction,
// saved slices and the layers file) and the polygon crop. Files written are
// read back by Open3D, NumPy, Python's json and a LAS header reader of our own.
#include "app/viewer/edit_geometry.h"

#include "app/core/loc.h"
#include "app/core/ui_common.h"
#include "app/viewer/edit_panels.h"
#include "app/viewer/gcp_panel.h"
#include "app/viewer/layers_panel.h"
#include "app/viewer/level_fit.h"
#include "app/viewer/measure_room.h"
#include "app/viewer/picking.h"
#include "app/viewer/viewer_screen.h"
#include "app/widgets/messages.h"
#include "testing/e57_check.h"
#include "testing/peers.h"
#include "testing/plan_scansim.h"
#include "testing/qt/widget_test.h"
#include "testing/scansim/scansim.h"

#include <QCheckBox>
#include <QFile>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <set>

// GoogleTest looks this function up through the argument's own namespace. QString lives in the
// global one, so the overload must stand here, outside quarlis::app. Without it a failed
// comparison of two QStrings prints them as a container of characters instead of readable text.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace quarlis::app {
namespace {

using quarlis::testing::runPython;
using quarlis::testing::saveScreenshot;
using quarlis::testing::TempDir;
using quarlis::testing::waitFor;

// A binary little-endian PLY of positions and colours.
void writePly(const QString& path, const CloudData& d)
{
  // One vertex record is 15 bytes with no padding: three 4-byte floats, then three colour bytes.
  // The count in the header has to equal the number of records appended below, because a reader
  // takes the records by count and not by looking for an end mark.
  QByteArray out = "ply\nformat binary_little_endian 1.0\nelement vertex " + QByteArray::number(qint64(d.count)) +
                   "\nproperty float x\nproperty float y\nproperty float z\n"
                   "property uchar red\nproperty uchar green\nproperty uchar blue\nend_header\n";
  // The floats are copied as they lie in memory, so the result matches the header's little-endian
  // format only on a little-endian machine. The 12 bytes taken per point rely on x, y and z being
  // stored next to each other.
  for (int64_t i = 0; i < d.count; ++i) {
    out.append(reinterpret_cast<const char*>(&d.positions[size_t(3 * i)]), 12);
    // The colours of the cloud are used only when there are three bytes for each point; otherwise
    // each record gets this mid grey. Clouds made by box() fill in no colours and so go through
    // this fallback.
    const uint8_t grey[3] = {128, 128, 128};
    out.append(reinterpret_cast<const char*>(d.colors.size() >= size_t(3 * d.count) ? &d.colors[size_t(3 * i)] : grey),
               3);
  }
  quarlis::testing::writeFile(path.toStdString(), out.toStdString());
}

// Positions as raw float32 for the Python checks.
QString writeRaw(const QString& path, const CloudData& d)
{
  // Twelve bytes per point, with no header: the Python side recovers the shape with reshape(-1,
  // 3). The path is handed back so that the call can sit directly in an argument list, as
  // ReRegisterACupboard does.
  quarlis::testing::writeFile(path.toStdString(),
                              std::string(reinterpret_cast<const char*>(d.positions.data()), size_t(12 * d.count)));
  return path;
}

// Builds a cloud from bare points for the tests that need exact geometry. Point order is kept,
// which the levelling and re-registration tests rely on when they address points by index.
CloudData box(const std::vector<std::array<float, 3>>& points)
{
  // Only positions, count and bounds are filled in. Code that draws or writes such a cloud has to
  // cope with an empty colour array, as writePly does.
  CloudData d;
  for (const auto& p : points) d.positions.insert(d.positions.end(), p.begin(), p.end());
  d.count = int64_t(points.size());
  for (int k = 0; k < 3; ++k) {
    // The bounds start inverted, so the first point replaces both: for x values 1 and 3 the
    // minimum goes from 1e30 to 1 and the maximum from -1e30 to 1 and then 3. An empty list would
    // leave these sentinels behind, so it gets 0 for both.
    d.min[k] = d.count ? 1e30 : 0;
    d.max[k] = d.count ? -1e30 : 0;
    // The bounds are doubles and the points floats, so std::min and std::max need the type spelled
    // out; with two different argument types the template argument can't be deduced.
    for (const auto& p : points) d.min[k] = std::min<double>(d.min[k], p[size_t(k)]), d.max[k] = std::max<double>(d.max[k], p[size_t(k)]);
  }
  return d;
}

std::string py(const std::string& script, const std::vector<std::string>& args)
{
  // A script that fails is reported with EXPECT and not ASSERT, because ASSERT returns from the
  // function without a value and this one returns a string. The caller then goes on with whatever
  // was printed, so callers check the shape of the output before they index into it.
  const auto run = runPython(script, args, "python3-numpy python3-open3d");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  return run.out;
}

// The real engine behind the screen, with every handle it makes and every
// close recorded.
struct Engine {
  // The two lists are compared by expectAllClosed. Handles returned by the wrapped calls below are
  // added to made automatically; a test that opens a cloud straight through Talvex has to push its
  // handle by hand, or the later close looks like one too many.
  std::vector<int64_t> made, closed;
  // Both counters go up before the failure switch is looked at, so they count the attempts of the
  // screen and not the successes. CropSaveNamesAndRefusal depends on that: its one refused crop
  // still counts as 1.
  int erases = 0, crops = 0;
  // The lambdas read these switches at the moment of the call, so a test can flip one after the
  // screen has taken its copy of the engine. A refused geometry call answers 0 and a refused save
  // answers -1, and in both cases the real engine is not called.
  bool eraseFails = false, saveFails = false, cropFails = false, sliceFails = false, transformFails = false;

  // Returns a copy of the real engine in which selected calls are wrapped. The wrappers hold a
  // pointer to this object, so it must stay at its address and outlive each screen that was given
  // the copy.
  ViewerEngine make()
  {
    ViewerEngine e = ViewerEngine::talvex();
    // The untouched functions are copied before any is replaced. Each wrapper calls through this
    // copy; calling through e instead would make it call itself.
    auto real = e;
    // Records a result and passes it on unchanged. Zero and negative results stand for failure and
    // own no cloud, so they are left out; otherwise expectAllClosed would ask for a close that
    // nobody owes.
    auto keep = [this](int64_t h) {
      if (h > 0)
        made.push_back(h);
      return h;
    };
    // The close is recorded before it is carried out, and a repeated close of the same handle is
    // recorded again. That is what lets expectAllClosed tell one close from two.
    e.closeCloud = [this, real](int64_t h) {
      closed.push_back(h);
      real.closeCloud(h);
    };
    // The number of calls matters as well as their result: strokes made under different views have
    // to reach the engine as separate calls, and EraseUnderTwoViewsAndInBand reads this counter to
    // see it.
    e.eraseDisks = [this, real, keep](int64_t h, const std::vector<double>& vp, const std::vector<double>& disks,
                                      double w, double ht, int axis, double lo, double hi) {
      ++erases;
      return eraseFails ? int64_t(0) : keep(real.eraseDisks(h, vp, disks, w, ht, axis, lo, hi));
    };
    e.slice = [this, real, keep](int64_t h, double c, double half) {
      return sliceFails ? int64_t(0) : keep(real.slice(h, c, half));
    };
    e.slicePlane = [real, keep](int64_t h, double a, double b, double c, double d, double half) {
      return keep(real.slicePlane(h, a, b, c, d, half));
    };
    e.cropPolygon = [this, real, keep](int64_t h, const std::vector<double>& vp, const std::vector<double>& poly,
                                       double w, double ht) {
      ++crops;
      if (cropFails)
        return int64_t(0);
      return keep(real.cropPolygon(h, vp, poly, w, ht));
    };
    e.relevel = [real, keep](int64_t h, double x, double y, double z) { return keep(real.relevel(h, x, y, z)); };
    e.relevelFromBag = [real, keep](int64_t h, const QString& bag, const QString& trajectory) {
      return keep(real.relevelFromBag(h, bag, trajectory));
    };
    // Layers restored from a layers file are opened by the screen through this call, not by the
    // test. Recording them here brings their handles under the same ownership check as the edited
    // clouds.
    e.openCloudFile = [real, keep](const QString& path) { return keep(real.openCloudFile(path)); };
    e.transformPolygon = [this, real, keep](int64_t h, const std::vector<double>& vp, const std::vector<double>& poly,
                                            const std::vector<double>& m, double w, double ht) {
      return transformFails ? int64_t(0) : keep(real.transformPolygon(h, vp, poly, m, w, ht));
    };
    e.transformRange = [real, keep](int64_t h, const std::vector<double>& m, double a, double b) {
      return keep(real.transformRange(h, m, a, b));
    };
    // A refused save returns before the real engine is reached, so nothing is written to disk. A
    // file found afterwards would have come from the screen's own code.
    e.savePly = [this, real](int64_t h, const QString& path) { return saveFails ? int64_t(-1) : real.savePly(h, path); };
    e.saveLas = [this, real](int64_t h, const QString& path) { return saveFails ? int64_t(-1) : real.saveLas(h, path); };
    return e;
  }
  // Every handle made was closed exactly once.
  void expectAllClosed() const
  {
    // A multiset keeps repeated entries, so count() can answer 2 for a handle closed twice. With a
    // plain set a double close would pass unnoticed.
    std::multiset<int64_t> c(closed.begin(), closed.end());
    for (int64_t h : made) {
      EXPECT_EQ(c.count(h), 1u) << "handle " << h;
      // The recorded close shows that the screen asked for it; this second check asks the engine
      // itself, which answers -1 for a handle it no longer knows.
      EXPECT_EQ(Talvex::instance().cloudCount(h), -1) << "handle " << h << " still known to the engine";
    }
    // Once each made handle is known to have exactly one close, equal sizes rule out closes of
    // handles that were never recorded as made. The check makes sense only after all the screens
    // of the test are destroyed, since a living screen still owns clouds.
    EXPECT_EQ(closed.size(), made.size());
  }
};

class ViewerEdits : public ::testing::Test {
 protected:
  void SetUp() override
  {
    // The language is held by a singleton and so carries over from one test to the next. Most
    // checks here compare English messages, so it is set again before each test.
    Loc::instance().setLang("en");
    root = QString::fromStdString(dir.path());
  }

  // Opens `file` (written from `data` when given) in a shown screen.
  std::unique_ptr<ViewerScreen> open(const QString& name, const CloudData* data = nullptr, QSize size = {1400, 800})
  {
    // The name may contain a subfolder, as in "scan/grav.ply"; that folder must already exist when
    // the file is written. Called without data, the function opens a file left by an earlier call,
    // which is how the tests close a cloud and open it again.
    const QString path = root + '/' + name;
    if (data)
      writePly(path, *data);
    // The cloud is opened directly on Talvex and not through the recording engine, so its handle
    // is added to the list by hand just below. From then on the screen owns the handle and has to
    // close it.
    const int64_t h = Talvex::instance().openCloudFile(path);
    EXPECT_GE(h, 1) << path.toStdString();
    engine.made.push_back(h);
    auto shown = std::make_shared<const CloudData>(Talvex::instance().fillCloud(h));
    auto screen = std::make_unique<ViewerScreen>(shown, name, h, path, engine.make());
    screen->resize(size);
    screen->show();
    // Many tests project world points to pixels or click on the view, and both depend on the
    // camera. Waiting until the view has framed the cloud keeps them from working with a camera
    // that is still to be placed.
    EXPECT_TRUE(waitFor([&] { return screen->view() && screen->view()->framed(); }));
    return screen;
  }

  // Presses the tool's button as a user would. A press is not the same as setting a tool: with the
  // slice tool active, a second press on its button leaves it, so callers follow up by waiting for
  // the tool they expect.
  static void choose(ViewerScreen& s, Tool tool)
  {
    // Takes what follows the first dot of the tool's text as the end of the button's object name:
    // a text such as "prefix.slice" gives "tool_slice". Renaming a button or a text key breaks
    // this lookup.
    const QString name = QStringLiteral("tool_") + toString(tool).section('.', 1);
    auto* b = s.findChild<QToolButton*>(name);
    // ASSERT returns from this helper only, not from the test that called it. The test's own wait
    // for the tool is what stops it when the button is missing.
    ASSERT_TRUE(b) << name.toStdString();
    QTest::mouseClick(b, Qt::LeftButton);
  }
  static void settle(ViewerScreen& s)
  {
    // Waits for the screen to be idle, lets events run for a few milliseconds, then waits again.
    // Work that is started by one of those events is thereby waited for too, which a single wait
    // could miss.
    EXPECT_TRUE(waitFor([&] { return !s.busy(); }));
    QTest::qWait(5);
    EXPECT_TRUE(waitFor([&] { return !s.busy(); }));
  }
  static void send(QWidget* w, QEvent::Type type, QPointF pos, Qt::MouseButton button, Qt::MouseButtons buttons,
                   Qt::KeyboardModifiers mods = {})
  {
    // The event is built by hand because it needs both button fields: the one that changed with
    // this event and the set held down after it. sendEvent delivers it synchronously, so the
    // widget has handled it when this returns.
    QMouseEvent e(type, pos, w->mapToGlobal(pos), button, buttons, mods);
    QApplication::sendEvent(w, &e);
  }
  // A primary drag through `points`.
  static void drag(QWidget* w, const std::vector<QPointF>& points, Qt::KeyboardModifiers mods = {})
  {
    // Press at the first point, moves with the button held through the others, release at the last
    // one. The list must not be empty, and the modifiers go with each event, so a Ctrl drag stays
    // a Ctrl drag from start to end.
    send(w, QEvent::MouseButtonPress, points.front(), Qt::LeftButton, Qt::LeftButton, mods);
    for (size_t i = 1; i < points.size(); ++i) send(w, QEvent::MouseMove, points[i], Qt::NoButton, Qt::LeftButton, mods);
    send(w, QEvent::MouseButtonRelease, points.back(), Qt::LeftButton, Qt::NoButton, mods);
  }
  static std::vector<float> engineCloud(int64_t h)
  {
    // The second argument caps how many points are copied. It is set far above the size of the
    // test clouds, so the result is the engine's whole cloud in its own order and not the thinned
    // copy a screen may draw.
    const CloudData d = Talvex::instance().fillCloud(h, 100'000'000);
    return std::vector<float>(d.positions.begin(), d.positions.end());
  }
  // The points whose display mask byte is 1, in order.
  static std::vector<float> shownPoints(const ViewerScreen& s)
  {
    std::vector<float> out;
    const auto& d = *s.cloudData();
    // No mask at all means that the whole cloud is shown, so it is treated like a mask of ones.
    // The result has the same flat x, y, z layout as engineCloud, which lets the two be compared
    // directly.
    const auto mask = s.displayMask();
    for (int64_t i = 0; i < d.count; ++i)
      if (!mask || (*mask)[size_t(i)])
        out.insert(out.end(), d.positions.begin() + 3 * i, d.positions.begin() + 3 * i + 3);
    return out;
  }
  static QString snack(QWidget* s)
  {
    // An absent bar becomes an empty string. Tests that must prove silence first show a bar
    // reading "-" and then check that it is still there, since an empty result could also mean
    // that an older message has gone.
    auto* bar = SnackBar::current(s);
    return bar ? bar->text() : QString();
  }

  TempDir dir;
  QString root;
  // All the screens of one test share this recorder, so its counters run on from screen to screen:
  // the second pass of EraseUnderTwoViewsAndInBand expects 4 erase calls in total, not 2.
  Engine engine;
};

// Each call builds the room anew. ShownCapSurvivesEditsAndUndo compares the point counts of
// separate calls, so two calls have to give the same number of points.
std::shared_ptr<const CloudData> room() { return measureRoom(60'000, 2.5, 2.5); }

// --- the arithmetic on its own ------------------------------------------------------------------

TEST(EditGeometry, TextsNamesAndAngles)
{
  // An empty mm means that the text must be refused, which is a different answer from a thickness
  // of 0.
  struct Thickness {
    const char* text;
    std::optional<double> mm;
  };
  // The table fixes the reading rules: a decimal comma counts as a point, outer spaces are
  // dropped, and zero, negative, empty and non-numeric texts are refused. "1,5,2" shows that a
  // second separator spoils the text instead of being cut off.
  for (const Thickness& c : std::vector<Thickness>{{"250", 250},
                                                   {"0,5", 0.5},
                                                   {"1,5", 1.5},
                                                   {"1.5", 1.5},
                                                   {" 12 ", 12},
                                                   {"abc", std::nullopt},
                                                   {"0", std::nullopt},
                                                   {"-3", std::nullopt},
                                                   {"", std::nullopt},
                                                   {"1,5,2", std::nullopt}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseThicknessMm(QString::fromUtf8(c.text)), c.mm);
  }
  // The function takes the half thickness in metres and gives the full thickness in millimetres:
  // 0.125 m is doubled to 0.25 m and shown as 250.
  EXPECT_EQ(thicknessText(0.125), "250");
  EXPECT_EQ(thicknessText(0.005), "10");

  // Characters that aren't kept become one underscore each: in the second name both accented
  // letters and the colon are replaced, which gives "_t__1". The emoji takes two UTF-16 units yet
  // must give a single underscore, so a replacement unit by unit would fail here. Inner spaces,
  // dots and hyphens stay.
  const std::pair<QString, QString> names[] = {{"a/b", "a_b"},           {QString::fromUtf8("été:1"), "_t__1"},
                                               {" room ", "room"},         {QString::fromUtf8("😀x"), "_x"},
                                               {"scan 01-3.v2", "scan 01-3.v2"}, {"a\\b", "a_b"}};
  for (const auto& [in, out] : names) EXPECT_EQ(cleanFileName(in), out) << in.toStdString();
  // Both kinds of slash end a folder name, whatever the platform, because stored paths may come
  // from another system.
  EXPECT_EQ(lastPathPart("/a/b\\c.ply"), "c.ply");
  // The last extension is replaced by the suffix. A name that begins with its only dot has no
  // extension to replace, so the suffix is added to the whole of it.
  EXPECT_EQ(layersStatePath("/data/scan/nuage.ply"), "/data/scan/nuage.calques.json");
  EXPECT_EQ(layersStatePath(".hidden"), ".hidden.calques.json");

  // The last pair is the delicate one. Adding 180 to -1e-18 rounds to exactly 180 in a double,
  // which lies outside the half-open range, so the function has to bring it back to 0.
  const std::pair<double, double> wraps[] = {{190, 10}, {-30, 150}, {180, 0}, {0, 0}, {-1e-18, 0}};
  for (const auto& [in, out] : wraps) EXPECT_NEAR(wrapInto(in, 180), out, 1e-12) << in;
  EXPECT_DOUBLE_EQ(wrapInto(370, 360), 10);
}

// The mask is checked against a second implementation: NumPy gets the same 32-bit points, works
// out the distance along the normal in 64 bits and returns one byte per point as hex text. Both
// ends of the slab are included in the comparison.
TEST(EditGeometry, SliceMaskAgreesWithNumPy)
{
  TempDir tmp;
  const auto data = room();
  const QString raw = writeRaw(QString::fromStdString(tmp.file("p.f32")), *data);
  struct Case {
    int axis;
    double angle, centre, half;
  };
  // The four cases cover a horizontal slab, one oblique vertical slab for each of the two
  // horizontal axes, and a slab at 9 m, well above a ceiling near 2.5 m, where the mask has to be
  // all zeros.
  for (const Case& c : {Case{2, 0, 1.2, 0.05}, Case{0, 30, 2.0, 0.3}, Case{1, 135, -0.5, 0.2}, Case{2, 0, 9, 0.1}}) {
    SCOPED_TRACE(c.angle);
    const Vec3d n = sliceNormal(c.axis, c.angle);
    const std::vector<uint8_t> mask = sliceMask(*data, n, c.centre, c.half);
    const std::string out = py(R"PY(
import sys, numpy as np
p = np.fromfile(sys.argv[1], dtype='<f4').reshape(-1, 3).astype(np.float64)
n = np.array([float(v) for v in sys.argv[2:5]])
c, h = float(sys.argv[5]), float(sys.argv[6])
d = p[:, 0] * n[0] + p[:, 1] * n[1] + p[:, 2] * n[2]
m = ((d >= c - h) & (d <= c + h)).astype(np.uint8)
print(m.tobytes().hex())
)PY",
                               {raw.toStdString(), std::to_string(n[0]), std::to_string(n[1]), std::to_string(n[2]),
                                std::to_string(c.centre), std::to_string(c.half)});
    // std::to_string keeps 6 decimals: the normal is given exactly for these angles only up to that.
    const QByteArray expected = QByteArray::fromHex(QByteArray::fromStdString(out).trimmed());
    // The loop below indexes both arrays with one counter, so unequal lengths have to end the test
    // here.
    ASSERT_EQ(size_t(expected.size()), mask.size());
    int64_t differ = 0;
    for (size_t i = 0; i < mask.size(); ++i) differ += mask[i] != uint8_t(expected[qsizetype(i)]);
    // The vertical normal consists of zeros and a one and survives the text form exactly, so no
    // point may differ. The oblique normals are rounded at the sixth decimal, which shifts the
    // distances by a few micrometres at most; a point lying right on a face may then fall on the
    // other side.
    EXPECT_LE(differ, c.axis == 2 ? 0 : 2);
  }
  const auto range = dirRange(*data, sliceNormal(0, 30));
  ASSERT_TRUE(range);
  EXPECT_LT(range->first, range->second);
  // An empty cloud has no extent along any direction, and the function says so with an empty
  // optional instead of a made-up range.
  EXPECT_FALSE(dirRange(CloudData{}, sliceNormal(0, 30)));
}

TEST(EditGeometry, BrushDab)
{
  // Two points at the camera's target and one behind its eye.
  OrbitCamera cam;
  // The camera looks at the target from 5 m away with no turn or tilt. Both of the first two
  // points are then at the same depth, and half a metre between them becomes one fixed distance in
  // pixels.
  cam.target = {0, 0, -5};
  cam.distance = 5;
  cam.yaw = 0;
  cam.pitch = 0;
  const auto eye = cam.eye();
  // The third point is the target mirrored through the eye: twice the eye minus (0, 0, -5) gives
  // the +5 in the last term. It lies on the line of sight but behind the camera, where a
  // projection that ignores the sign of the depth would place it on the target.
  CloudData d = box({{0, 0, -5}, {0.5f, 0, -5}, {float(2 * eye[0]), float(2 * eye[1]), float(2 * eye[2] + 5)}});
  const QSizeF size(400, 400);
  const ViewProj vp = cam.viewProjection(1).values;
  const EraseCache cache = buildEraseCache(d, vp, size);
  ASSERT_EQ(cache.sx.size(), 3u);
  // The pixel distance between the first two points. It is measured on the cache itself, so the
  // radii below are right at the limit for the values the brush really compares.
  const double dx = std::hypot(cache.sx[1] - cache.sx[0], cache.sy[1] - cache.sy[0]);
  struct Case {
    const char* name;
    double r;
    std::optional<EraseBand> band;
    std::vector<uint8_t> mask;
  };
  const QPointF at(cache.sx[0], cache.sy[0]);
  // Rounded to 32 bits and back, so that the radius equals a distance held in single precision.
  // With the unrounded double the first case could miss the second point by a rounding error.
  const double exact = double(float(dx));
  // In the masks 1 means shown and 0 erased. The third case has a band along axis 2 from -6 to -4,
  // which holds the points at z = -5. In the last case the limits are swapped, no z can be above
  // -4 and below -6 at once, and the dab must leave the mask alone.
  for (const Case& c : {Case{"touch at exactly r hides", exact, std::nullopt, {0, 0, 1}},
                        Case{"just short of r keeps", exact * 0.999, std::nullopt, {0, 1, 1}},
                        Case{"band around the points", exact, EraseBand{2, -6, -4}, {0, 0, 1}},
                        Case{"crossed band erases nothing", exact, EraseBand{2, -4, -6}, {1, 1, 1}}}) {
    SCOPED_TRACE(c.name);
    // The brush clears bytes in place and doesn't set them again, so each case needs a mask of its
    // own.
    std::vector<uint8_t> mask(3, 1);
    eraseDab(cache, d, mask, at, c.r, c.band);
    EXPECT_EQ(mask, c.mask);
  }
  // The point behind the eye is never hit, even by a huge brush.
  std::vector<uint8_t> mask(3, 1);
  // With a radius this large the distance on screen no longer decides anything. The third point
  // can survive only because it is recognised as lying behind the eye.
  eraseDab(cache, d, mask, at, 1e30, std::nullopt);
  EXPECT_EQ(mask, (std::vector<uint8_t>{0, 0, 1}));

  // Runs of equal views become one call each, in order.
  ViewProj other = vp;
  // Two views that differ by 1e-3 must be kept apart, while a difference of 1e-7 counts as the
  // same view. The four strokes therefore form the runs 1-2, 3 and 4. The fourth uses the first
  // view again but isn't joined to the first run, since only neighbours are merged.
  other[0] += 1e-3;
  ViewProj close = vp;
  close[0] += 1e-7;
  const auto runs = groupStrokes({{1, 1, 5}, {2, 2, 5}, {3, 3, 5}, {4, 4, 5}}, {vp, close, other, vp});
  ASSERT_EQ(runs.size(), 3u);
  // The disks of a run are laid end to end as x, y and radius, the flat form that eraseDisks
  // takes. The field first, checked on the next line, is the index at which the run starts among
  // the strokes.
  EXPECT_EQ(runs[0].disks, (std::vector<double>{1, 1, 5, 2, 2, 5}));
  EXPECT_EQ(runs[1].first, 2u);
  EXPECT_EQ(runs[2].disks, (std::vector<double>{4, 4, 5}));
}

TEST(EditGeometry, ExtentsAndFloor)
{
  // Points with x = i and z = i / 10, so that a value read from the cloud tells which rank it had.
  auto line = [](int n) {
    std::vector<std::array<float, 3>> pts;
    for (int i = 0; i < n; ++i) pts.push_back({float(i), 0, float(i) / 10});
    return box(pts);
  };
  // 199 points: the bounds; 200: the 1st and 99th percentiles.
  const Extent e199 = robustExtent(line(199)), e200 = robustExtent(line(200));
  // Below 200 points the outliers aren't cut off: 199 points give the plain bounds 0 and 198. With
  // 200 points the ranks 2 and 198 are taken, 1 and 99 percent of 200, and since x equals the rank
  // these are also the values expected.
  EXPECT_EQ(e199.min[0], 0);
  EXPECT_EQ(e199.max[0], 198);
  EXPECT_EQ(e200.min[0], 2);
  EXPECT_EQ(e200.max[0], 198);
  // Floor and ceiling: 1st and 99th percentile; none without points.
  const auto [floor, ceiling] = floorCeiling(line(1001), 2, -7, 7);
  // Of 1001 heights from 0 to 100 in steps of 0.1, the ranks 10 and 990 hold 1.0 and 99.0. The
  // last two arguments are the fallbacks, returned as they are when there is no point to sort.
  EXPECT_FLOAT_EQ(floor, 1.0f);
  EXPECT_FLOAT_EQ(ceiling, 99.0f);
  EXPECT_EQ(floorCeiling(CloudData{}, 2, -7, 7), std::make_pair(-7.0, 7.0));
}

TEST(EditGeometry, LayersFileReadByPython)
{
  TempDir tmp;
  const QString path = QString::fromStdString(tmp.file("nuage.calques.json"));
  // The second layer has no path. A layers file can only bring back clouds that exist on disk, so
  // this entry must be missing from the output while the other two keep their order.
  const std::vector<LayerEntry> layers = {{"coupe \"1\"", "/d/coupe 1.ply", 0xFF22D3EE, false},
                                          {"sans fichier", "", 0xFFF59E0B, true},
                                          {QString::fromUtf8("étage"), "/d/étage.ply", 0x80A78BFA, true}};
  quarlis::testing::writeFile(path.toStdString(), layersJson(false, layers).toStdString());
  const std::string out = py(R"PY(
import json, sys
d = json.load(open(sys.argv[1], encoding='utf-8'))
print(json.dumps([list(d.keys()), d['version'], d['mainVisible'],
                  [[list(l.keys()), l['name'], l['file'], l['color'], l['visible']] for l in d['layers']]],
                 ensure_ascii=True))
)PY",
                             {path.toStdString()});
  // Python keeps the order of the keys as read, so the text also pins the order in which they are
  // written. The colours must come out as unsigned numbers: 0x80A78BFA is 2158463994, which a
  // signed 32-bit value would turn negative. Accents are compared in escaped form, independent of
  // the console's encoding.
  EXPECT_EQ(out,
            "[[\"version\", \"mainVisible\", \"layers\"], 1, false, "
            "[[[\"name\", \"file\", \"color\", \"visible\"], \"coupe \\\"1\\\"\", \"/d/coupe 1.ply\", 4280472558, false], "
            "[[\"name\", \"file\", \"color\", \"visible\"], \"\\u00e9tage\", \"/d/\\u00e9tage.ply\", 2158463994, true]]]\n");
  // Index 7 gives the colour that index 1 has in SavedSlicesAndLayersFile (4294286859 in decimal),
  // so the palette starts over instead of running out.
  EXPECT_EQ(layerColor(0), 0xFF22D3EEu);
  EXPECT_EQ(layerColor(7), 0xFFF59E0Bu);
}

// --- the screen with the real engine -----------------------------------------------------------

TEST_F(ViewerEdits, ToolSwitching)
{
  auto s = open("room.ply", room().get());
  // The rows run in order on one screen, so each starts from the state its predecessor left, and
  // the count of erase calls adds up over them. Moving a row changes what the later ones test.
  struct Step {
    const char* name;
    Tool press;
    bool dab;  // brush once after the switch
    Tool tool;
    int erases;  // engine erase calls so far
  };
  const Step steps[] = {
      {"enter the eraser: all-ones mask", Tool::erase, true, Tool::erase, 0},
      {"leaving it with strokes: one engine edit", Tool::slice, false, Tool::slice, 1},
      {"the slice tool's own button leaves it", Tool::slice, false, Tool::none, 1},
      {"eraser again, no stroke", Tool::erase, false, Tool::erase, 1},
      {"leaving without strokes: no edit", Tool::measure, false, Tool::measure, 1},
      {"crop", Tool::crop, false, Tool::crop, 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    choose(*s, step.press);
    // Leaving the eraser with strokes pending starts an engine edit. The new tool can be set
    // before that edit ends, so the wait asks for both the tool and an idle screen.
    ASSERT_TRUE(waitFor([&] { return s->tool() == step.tool && !s->busy(); }));
    EXPECT_EQ(engine.erases, step.erases);
    const auto mask = s->displayMask();
    switch (step.tool) {
      case Tool::erase:
        ASSERT_TRUE(mask);
        EXPECT_EQ(int64_t(mask->size()), s->cloudData()->count);
        // The eraser starts with an explicit mask of ones. The slice tool likewise has a mask,
        // while the tools in the default branch must have none at all.
        EXPECT_TRUE(std::all_of(mask->begin(), mask->end(), [](uint8_t b) { return b == 1; }));
        EXPECT_TRUE(s->eraseStrokes().empty());
        EXPECT_FALSE(s->eraseBand());
        break;
      case Tool::slice:
        // The slab covers the whole range: every point shown.
        ASSERT_TRUE(mask);
        // The slab starts in the middle of the range with half its length as half thickness: for a
        // range from 0 to 2.5 that is a centre of 1.25 and a half thickness of 1.25.
        EXPECT_DOUBLE_EQ(s->sliceCenter(), (s->vMin() + s->vMax()) / 2);
        EXPECT_DOUBLE_EQ(s->sliceHalfThickness(), (s->vMax() - s->vMin()) / 2);
        EXPECT_EQ(std::count(mask->begin(), mask->end(), 1), s->cloudData()->count);
        break;
      default:
        EXPECT_FALSE(mask);
    }
    // The dab comes after the checks, so the next row leaves the eraser with a stroke pending. The
    // point is the middle of the 1400 x 800 window, where the framed cloud is expected to be hit.
    if (step.dab) {
      s->eraseAt(QPointF(700, 400));
      EXPECT_LT(std::count(s->displayMask()->begin(), s->displayMask()->end(), 1), s->cloudData()->count);
    }
  }
  // The eraser's edit went the edit road.
  EXPECT_EQ(s->undoStack().size(), 1u);
  // The single entry on the undo stack stands for the one erase commit; switching tools without
  // strokes must not add any.
  EXPECT_TRUE(s->edited());
  // The screen has to be destroyed before the ownership check, because the shown cloud and those
  // on the undo stack are closed by its destruction.
  s.reset();
  engine.expectAllClosed();
}

// The preview on screen and the engine's result are two separate computations. Strokes are made
// under two camera positions, the points still shown are noted, and the committed cloud must hold
// exactly those.
TEST_F(ViewerEdits, EraseUnderTwoViewsAndInBand)
{
  for (const bool band : {false, true}) {
    SCOPED_TRACE(band ? "band" : "plain");
    auto s = open(band ? "band.ply" : "plain.ply", room().get());
    choose(*s, Tool::erase);
    ASSERT_TRUE(waitFor([&] { return s->tool() == Tool::erase; }));
    if (band) {
      // The click goes near the left edge, where the box itself is drawn. The default position is
      // the centre of the widget, which may lie beyond the label when the layout stretches the
      // checkbox.
      QTest::mouseClick(s->findChild<QCheckBox*>("eraseBand"), Qt::LeftButton, {}, QPoint(5, 5));
      ASSERT_TRUE(s->eraseBand());
      ASSERT_TRUE(s->bandFloor());
      // Switching the band on measures the floor and the ceiling. They are percentiles of the
      // heights, so they agree with the room's 0 and 2.5 m only within a tolerance.
      EXPECT_NEAR(*s->bandFloor(), 0, 0.05);
      EXPECT_NEAR(*s->bandCeiling(), 2.5, 0.05);
    }
    QWidget* view = s->view();
    const int64_t first = s->handle();
    drag(view, {{600, 300}, {650, 330}, {700, 360}, {760, 380}});
    // Ctrl turns the view without erasing, then more strokes.
    const size_t before = s->eraseStrokes().size();
    // A stroke is stored together with the view it was made under. Turning the camera here makes
    // the strokes before and after it differ in their matrix, so they can't be sent to the engine
    // in one call.
    drag(view, {{300, 600}, {420, 560}}, Qt::ControlModifier);
    EXPECT_EQ(s->eraseStrokes().size(), before);
    drag(view, {{500, 450}, {560, 470}, {640, 500}});
    // The expected points have to be copied before the commit, which replaces the cloud and its
    // mask. The check after it makes sure that the strokes did hide something; otherwise the
    // comparison would prove nothing.
    const std::vector<float> expected = shownPoints(*s);
    ASSERT_LT(expected.size(), size_t(3 * s->cloudData()->count));
    QTest::mouseClick(s->findChild<QPushButton*>("eraseApply"), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return s->handle() != first && !s->busy(); }));
    // Two views: two engine calls, the intermediate cloud closed.
    EXPECT_EQ(engine.erases, band ? 4 : 2);
    // The comparison is float for float and in order, so preview and engine have to agree on each
    // single point and not merely on how many remain.
    EXPECT_EQ(engineCloud(s->handle()), expected);
    // Two engine calls still make one undo step: the stack holds the cloud from before the commit,
    // and the intermediate result isn't on it.
    EXPECT_EQ(s->undoStack(), std::vector<int64_t>{first});
    EXPECT_TRUE(s->edited());
    // The eraser stays active after the commit and gets a new mask of ones, sized for the smaller
    // cloud.
    EXPECT_EQ(std::count(s->displayMask()->begin(), s->displayMask()->end(), 1), s->cloudData()->count);
    saveScreenshot(s.get(), band ? "viewer_erase_band" : "viewer_erase");
    s.reset();
  }
  engine.expectAllClosed();
}

TEST_F(ViewerEdits, EraseEdgeCases)
{
  auto s = open("room.ply", room().get());
  choose(*s, Tool::erase);
  ASSERT_TRUE(waitFor([&] { return s->tool() == Tool::erase; }));
  const int64_t first = s->handle();

  // Nothing to apply.
  QTest::mouseClick(s->findChild<QPushButton*>("eraseApply"), Qt::LeftButton);
  // The click leads to no engine call. The message for an empty commit is reached by calling the
  // commit directly, as the next line does.
  EXPECT_EQ(engine.erases, 0);
  s->validateErase();
  EXPECT_EQ(snack(s.get()), "Nothing to apply — brush over the cloud first.");

  // Restore all shows every point again, then nothing to apply.
  s->eraseAt(QPointF(700, 400));
  // Without this check a dab that hit nothing would let the restore test pass with no stroke to
  // remove.
  ASSERT_FALSE(s->eraseStrokes().empty());
  QTest::mouseClick(s->findChild<QPushButton*>("eraseRestore"), Qt::LeftButton);
  EXPECT_TRUE(s->eraseStrokes().empty());
  // Restoring only changes the preview: the erased points were hidden by the mask and are still in
  // the cloud, so filling it with ones is enough. The cached projection is dropped along with the
  // strokes.
  EXPECT_EQ(std::count(s->displayMask()->begin(), s->displayMask()->end(), 1), s->cloudData()->count);
  EXPECT_FALSE(s->eraseCache());

  // An engine refusal: cloud and stack unchanged, strokes emptied, no message.
  SnackBar::show(s.get(), "-");
  // The screen already has its engine; the switch works because the wrapper reads it when called.
  // The bar now shows "-", so any message from the refused edit would replace it.
  engine.eraseFails = true;
  s->eraseAt(QPointF(700, 400));
  s->validateErase();
  settle(*s);
  EXPECT_EQ(s->handle(), first);
  EXPECT_TRUE(s->undoStack().empty());
  // The strokes are gone although nothing was erased, so a refused commit isn't tried again with
  // the same strokes.
  EXPECT_TRUE(s->eraseStrokes().empty());
  EXPECT_FALSE(s->edited());
  EXPECT_EQ(snack(s.get()), "-");
  engine.eraseFails = false;

  // Brushing everything away: the empty cloud is closed and nothing changes.
  s->setBrushRadius(140);
  // The dabs lie 60 pixels apart. No pixel between them is farther than about 42 pixels from a
  // centre, half the diagonal of a 60-pixel square, so a radius of 140 covers the window without a
  // gap.
  for (int y = 0; y <= 800; y += 60)
    for (int x = 0; x <= 1400; x += 60) s->eraseAt(QPointF(x, y));
  // The rest of this part needs a truly empty selection. If one point were left, the commit would
  // go through as an ordinary edit.
  ASSERT_EQ(std::count(s->displayMask()->begin(), s->displayMask()->end(), 1), 0);
  s->validateErase();
  settle(*s);
  EXPECT_EQ(s->handle(), first);
  EXPECT_TRUE(s->undoStack().empty());
  EXPECT_FALSE(s->edited());
  EXPECT_EQ(snack(s.get()), "The selection contains no points — cancelled.");
  // Unlike the refusal above, the engine did make a cloud here, one without points. It is the last
  // handle recorded, and the check below expects it to be closed already, while the screen is
  // still open.
  ASSERT_FALSE(engine.made.empty());
  EXPECT_EQ(Talvex::instance().cloudCount(engine.made.back()), -1);

  // Crossed band limits: the warning, and a dab hides nothing.
  s->restoreAll();
  // The limits move inwards from the floor and the ceiling. With 2 m at each end of a 2.5 m room
  // the lower limit is about 2.0 and the upper about 0.5, so they cross and no height lies between
  // them.
  s->toggleBandLimit(true);
  s->setBandMargins(2.0, 2.0);
  EXPECT_EQ(s->findChild<QLabel*>("bandInfo")->text(), "The two limits cross — reduce the distances.");
  s->eraseAt(QPointF(700, 400));
  EXPECT_EQ(std::count(s->displayMask()->begin(), s->displayMask()->end(), 1), s->cloudData()->count);
  // With half a metre at each end the band runs from about 0.5 to 2.0 m, so the warning gives way
  // to the range.
  s->setBandMargins(0.5, 0.5);
  EXPECT_TRUE(s->findChild<QLabel*>("bandInfo")->text().startsWith("Erasable range: "));
  // Default margins spare half a metre at both ends of the range.
  const auto [lo, hi] = s->bandBounds();
  EXPECT_DOUBLE_EQ(lo, *s->bandFloor() + 0.5);
  EXPECT_DOUBLE_EQ(hi, *s->bandCeiling() - 0.5);
  saveScreenshot(s.get(), "viewer_erase_panel_band");
  s.reset();
  engine.expectAllClosed();
}

// The layout rules depend on the window's width alone, so the screen is only resized and asked; no
// tool needs to be active.
TEST_F(ViewerEdits, CompactBarAndChip)
{
  auto s = open("room.ply", room().get());
  struct Case {
    int width;
    bool compact;
    int chip;
  };
  // The first two widths lie on either side of the switch to the compact bar. The full bar leaves
  // less room, so the name chip drops from 360 to 338 when it appears; at 1920 it is back at 360.
  for (const Case& c : {Case{1499, true, 360}, Case{1500, false, 338}, Case{700, true, 150}, Case{1920, false, 360}}) {
    s->resize(c.width, 800);
    EXPECT_EQ(s->compactBar(), c.compact) << c.width;
    EXPECT_EQ(s->nameChipWidth(), c.chip) << c.width;
  }
  // The display cap: fewer shown than the engine holds.
  EXPECT_FALSE(s->capped());
}

// The eraser's band was not switched on here, so floor and ceiling haven't been measured. The
// bounds then come from the cloud's range with the default margins of 0.5 m.
TEST_F(ViewerEdits, BandBoundsWithoutFloor)
{
  auto s = open("room.ply", room().get());
  const auto [lo, hi] = s->bandBounds();
  EXPECT_DOUBLE_EQ(lo, s->vMin() + 0.5);
  EXPECT_DOUBLE_EQ(hi, s->vMax() - 0.5);
}

TEST_F(ViewerEdits, UndoAndOwnership)
{
  auto s = open("room.ply", room().get());
  const int64_t first = s->handle();
  // Kept for the end, where the cloud that was opened must be back with all its points.
  const int64_t count = s->cloudData()->count;
  // Two crops.
  choose(*s, Tool::crop);
  ASSERT_TRUE(waitFor([&] { return s->tool() == Tool::crop; }));
  // Collects the handles in the order in which they were shown: the cloud as opened, the first
  // crop, the second. The later checks refer to them by index, also after some have been closed.
  std::vector<int64_t> shown{first};
  // The rectangle shrinks from the sides of the 1400 x 800 view: an inset of 100 keeps pixels 100
  // to 1300 by 100 to 700, an inset of 250 those from 250 to 1150 by 250 to 550.
  for (double inset : {100.0, 250.0}) {
    // The polygon is written straight through the reference that lasso() returns. That skips the
    // clicks, which CropKeepsWhatProjectsInside covers.
    s->lasso() = {{inset, inset}, {1400 - inset, inset}, {1400 - inset, 800 - inset}, {inset, 800 - inset}};
    s->applyCrop();
    ASSERT_TRUE(waitFor([&] { return s->handle() != shown.back() && !s->busy(); }));
    shown.push_back(s->handle());
  }
  // The stack holds earlier clouds, oldest first, and not the one on screen. Its last entry is the
  // one the next undo shows.
  EXPECT_EQ(s->undoStack(), (std::vector<int64_t>{first, shown[1]}));
  EXPECT_LT(s->cloudData()->count, count);

  // Undo in the slice tool: the slab is computed on the restored cloud.
  choose(*s, Tool::slice);
  ASSERT_TRUE(waitFor([&] { return s->tool() == Tool::slice; }));
  s->setSliceHalf(0.2);
  QTest::mouseClick(s->findChild<QToolButton*>("undoEdit"), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return s->handle() == shown[1] && !s->busy(); }));
  // The slab stays as set while the cloud under it changes, so the mask has to be computed anew. A
  // mask kept from the cropped cloud would have the wrong length for the restored one.
  EXPECT_EQ(*s->displayMask(), sliceMask(*s->cloudData(), s->sliceNormalNow(), s->sliceCenter(), 0.2));
  // An undone edit can't be brought back, so its cloud is closed at once instead of being kept
  // until the screen goes.
  EXPECT_EQ(Talvex::instance().cloudCount(shown[2]), -1);

  // Undo in the eraser: every point shown.
  choose(*s, Tool::erase);
  ASSERT_TRUE(waitFor([&] { return s->tool() == Tool::erase; }));
  s->undoEdit();
  ASSERT_TRUE(waitFor([&] { return s->handle() == first && !s->busy(); }));
  EXPECT_EQ(int64_t(s->displayMask()->size()), count);
  EXPECT_EQ(std::count(s->displayMask()->begin(), s->displayMask()->end(), 1), count);
  EXPECT_TRUE(s->undoStack().empty());
  EXPECT_EQ(Talvex::instance().cloudCount(shown[1]), -1);
  // The opened cloud was on the stack all along and not closed. The undo shows the same handle
  // again, not a copy made from the file.
  EXPECT_EQ(Talvex::instance().cloudCount(first), count);
  // Nothing to undo; undo refused while busy.
  s->undoEdit();
  // Gives events time to run, so an undo that was wrongly queued on the empty stack would show up
  // in the handle.
  QTest::qWait(5);
  EXPECT_EQ(s->handle(), first);
  s.reset();
  engine.expectAllClosed();
}

// Undo sequences: back on the cloud as opened nothing reports it modified,
// nothing asks to save and no file is written; ending on an edit keeps the
// close prompt and its save.
TEST_F(ViewerEdits, UndoBackToTheOpenedCloud)
{
  enum Step { crop, erase, level, slice, undo, save };
  // The last field says whether the cloud counts as modified after all the steps. In the row with
  // the save, undoing the second crop leads back to the saved state, so it is false. An extraction
  // writes its own file, so a slice at the end doesn't count as a change either.
  const struct {
    const char* name;
    std::vector<Step> steps;
    bool edited;  // at the end
  } cases[] = {
      {"crop, undo", {crop, undo}, false},
      {"erase, undo", {erase, undo}, false},
      {"level, undo", {level, undo}, false},
      {"crop, slice, undo, undo", {crop, slice, undo, undo}, false},
      {"crop, crop, undo, undo", {crop, crop, undo, undo}, false},
      {"crop, save, crop, undo", {crop, save, crop, undo}, false},
      {"crop, crop, undo", {crop, crop, undo}, true},
      {"slice, undo after a crop's undo", {crop, undo, slice}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a file of its own, so neither the saves nor the layers file of one case can
    // affect the next. The counter has already moved on when the name is built, which is why the
    // file check at the end uses n - 1.
    const QString name = QStringLiteral("undo%1.ply").arg(n++);
    auto s = open(name, room().get());
    const int64_t opened = s->handle();
    for (Step step : c.steps) {
      const int64_t before = s->handle();
      switch (step) {
        case crop:
          choose(*s, Tool::crop);
          ASSERT_TRUE(waitFor([&] { return s->tool() == Tool::crop; }));
          s->lasso() = {{150, 150}, {1250, 150}, {1250, 650}, {150, 650}};
          s->applyCrop();
          break;
        case erase:
          choose(*s, Tool::erase);
          ASSERT_TRUE(waitFor([&] { return s->tool() == Tool::erase; }));
          s->eraseAt(QPointF(700, 400));
          s->validateErase();
          break;
        case level:
          choose(*s, Tool::level);
          ASSERT_TRUE(waitFor([&] { return s->tool() == Tool::level; }));
          // Three picks at height 0, on the floor of the room. The floor is level already, so the
          // edit hardly moves a point; what counts is that it makes a new cloud to undo.
          for (const Vec3d& p : {Vec3d{2, 1.5, 0}, Vec3d{3.5, 2, 0}, Vec3d{4, 1, 0}}) s->addLevelPoint(p);
          s->applyLevel();
          break;
        case slice:
          choose(*s, Tool::slice);
          ASSERT_TRUE(waitFor([&] { return s->tool() == Tool::slice; }));
          s->setSliceHalf(0.4);
          s->extractSlice();
          break;
        case undo: s->undoEdit(); break;
        case save: ASSERT_TRUE(s->saveEdited(QStringLiteral("saved"))); break;
      }
      settle(*s);
      // Each edit and each undo has to change the shown handle. Without this check a step that did
      // nothing would make the cases ending in an unmodified cloud pass for the wrong reason.
      if (step != save) {
        ASSERT_NE(s->handle(), before) << "step " << int(step);
      }
    }
    // Counts the steps that push a cloud on the stack. When there are as many undos as edits, the
    // screen must be back on the very handle it opened. The case with the save has two edits and
    // one undo and is left out here.
    const auto edits = std::count_if(c.steps.begin(), c.steps.end(), [](Step k) { return k != undo && k != save; });
    if (edits == std::count(c.steps.begin(), c.steps.end(), undo)) {
      EXPECT_EQ(s->handle(), opened);
      EXPECT_TRUE(s->undoStack().empty());
    }
    EXPECT_EQ(s->edited(), c.edited);
    // The crop panel offers its save only on a modified cloud.
    choose(*s, Tool::crop);
    ASSERT_TRUE(waitFor([&] { return s->tool() == Tool::crop; }));
    // isVisibleTo asks whether the field would be shown inside the screen, so the answer doesn't
    // depend on whether the window itself is exposed.
    EXPECT_EQ(s->findChild<QLineEdit*>("cropSaveName")->isVisibleTo(s.get()), c.edited);
    const QStringList before = QDir(root).entryList({"undo*-rogne*"}, QDir::Files);
    // Saving answers false and writes nothing when there is no change. The file counts before and
    // after are compared because files of earlier cases are in the same folder.
    EXPECT_EQ(s->saveEdited(QStringLiteral("undo-rogne")), c.edited);
    EXPECT_EQ(QDir(root).entryList({"undo*-rogne*"}, QDir::Files).size(), before.size() + (c.edited ? 1 : 0));
    // The save just made has cleared the modified state, so one more crop is needed to bring up
    // the closing question.
    if (c.edited) {
      // Edited again after the save: the close prompt and its file.
      s->lasso() = {{300, 300}, {1100, 300}, {1100, 500}, {300, 500}};
      s->applyCrop();
      settle(*s);
      ASSERT_TRUE(s->edited());
    }
    s->confirmClose();
    QWidget* dialog = nullptr;
    // The question is a window of its own and has to be looked up among the top-level widgets. The
    // visibility test skips a dialog of an earlier case that may still exist.
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->objectName() == "viewerCloseDialog" && w->isVisible())
        dialog = w;
    EXPECT_EQ(dialog != nullptr, c.edited);
    // With nothing to save the screen leaves straight away. With changes it stays until the
    // question is answered.
    EXPECT_EQ(s->left(), !c.edited);
    if (dialog) {
      QTest::mouseClick(dialog->findChild<QPushButton*>("closeSave"), Qt::LeftButton);
      EXPECT_TRUE(s->left());
      // The close saves under a name taken from the cloud's own file: for undo6.ply that is
      // undo6-rogne. The pattern holds the number of the case, so the undo-rogne file saved above
      // isn't counted.
      EXPECT_EQ(QDir(root).entryList({QStringLiteral("undo%1-rogne*").arg(n - 1)}, QDir::Files).size(), 1);
    }
    s.reset();
  }
  engine.expectAllClosed();
}

// The drawn copy keeps the road's cap through an edit and its undo, and the
// chip says so.
TEST_F(ViewerEdits, ShownCapSurvivesEditsAndUndo)
{
  // The fixture's open() can't be used: the cap has to be in the engine before the screen is made,
  // and the first drawn copy must already be thinned to it.
  const QString path = root + "/capped.ply";
  writePly(path, *room());
  const int64_t h = Talvex::instance().openCloudFile(path);
  ASSERT_GE(h, 1);
  engine.made.push_back(h);
  const int64_t cap = 20'000;
  ViewerEngine e = engine.make();
  e.cpuCap = [cap] { return cap; };
  auto shown = std::make_shared<const CloudData>(Talvex::instance().fillCloud(h, cap));
  // If the copy were not at the cap, the texts expected below would be wrong from the start.
  ASSERT_EQ(shown->count, cap);
  auto s = std::make_unique<ViewerScreen>(shown, "capped.ply", h, path, e);
  s->resize(1400, 800);
  s->show();
  ASSERT_TRUE(waitFor([&] { return s->view() && s->view()->framed(); }));
  // Replaces the non-breaking spaces in the label by plain ones, so that it can be compared with a
  // literal typed with ordinary spaces.
  auto chip = [&] { return s->findChild<QLabel*>("chipCount")->text().replace(QChar(0xA0), ' '); };
  EXPECT_EQ(chip(), QStringLiteral("20 000 shown of %1").arg(ViewerScreen::fmt(room()->count)));
  choose(*s, Tool::crop);
  ASSERT_TRUE(waitFor([&] { return s->tool() == Tool::crop; }));
  s->lasso() = {{100, 100}, {1300, 100}, {1300, 700}, {100, 700}};
  s->applyCrop();
  settle(*s);
  ASSERT_EQ(s->undoStack().size(), 1u);
  // The cropped cloud must still hold more points than the cap. With fewer, the drawn copy would
  // be complete and the next check would say nothing about the cap being kept.
  ASSERT_GT(s->engineCount(), cap);
  EXPECT_EQ(s->cloudData()->count, cap);
  EXPECT_EQ(chip(), QStringLiteral("20 000 shown of %1").arg(ViewerScreen::fmt(s->engineCount())));
  s->undoEdit();
  settle(*s);
  EXPECT_EQ(s->cloudData()->count, cap);
  EXPECT_EQ(chip(), QStringLiteral("20 000 shown of %1").arg(ViewerScreen::fmt(room()->count)));
  s.reset();
  engine.expectAllClosed();
}

// Looks at an edit result that arrives when nobody shows it any more. The undo is started and the
// screen left at once, so the work may still be under way; whichever way it ends, no cloud may
// stay open.
TEST_F(ViewerEdits, LateResultsAfterLeaving)
{
  auto s = open("room.ply", room().get());
  choose(*s, Tool::crop);
  ASSERT_TRUE(waitFor([&] { return s->tool() == Tool::crop; }));
  s->lasso() = {{100, 100}, {1300, 100}, {1300, 700}};
  s->applyCrop();
  ASSERT_TRUE(waitFor([&] { return !s->busy(); }));
  ASSERT_EQ(s->undoStack().size(), 1u);
  // An undo and an edit queued as the screen closes: nothing left open.
  s->undoEdit();
  // The crop has marked the cloud as modified. Clearing the mark lets the close go through without
  // a question, so it comes while the undo is still fresh.
  s->setDirty(false);
  s->confirmClose();
  EXPECT_TRUE(s->left());
  // Queued results get a chance to be delivered while the screen object still exists but has been
  // left; after the reset there would be nothing to receive them.
  QTest::qWait(20);
  s.reset();
  engine.expectAllClosed();
}

TEST_F(ViewerEdits, SliceControls)
{
  auto s = open("room.ply", room().get());
  choose(*s, Tool::slice);
  ASSERT_TRUE(waitFor([&] { return s->tool() == Tool::slice; }));
  auto* thickness = s->findChild<QLineEdit*>("sliceThickness");
  ASSERT_TRUE(thickness);
  EXPECT_EQ(thickness->text(), thicknessText(s->sliceHalfThickness()));

  // Thickness texts.
  struct Text {
    const char* typed;
    double half;
    const char* shown;
  };
  // The rows build on each other. "0,5" asks for half a millimetre and is raised to the smallest
  // half thickness, 5 mm, shown as 10. "300.4" is kept exactly as 0.1502 m though the field shows
  // 300. The two refused texts after it leave that value in place and put 300 back in the field.
  for (const Text& t : {Text{"250", 0.125, "250"}, Text{"0,5", 0.005, "10"}, Text{"1,5", 0.005, "10"},
                        Text{"300.4", 0.1502, "300"}, Text{"abc", 0.1502, "300"}, Text{"-4", 0.1502, "300"}}) {
    SCOPED_TRACE(t.typed);
    // The old text is selected first, so typing replaces it instead of adding to it. Return
    // commits the text.
    thickness->setFocus();
    thickness->selectAll();
    QTest::keyClicks(thickness, QString::fromUtf8(t.typed));
    QTest::keyClick(thickness, Qt::Key_Return);
    EXPECT_NEAR(s->sliceHalfThickness(), t.half, 1e-12);
    EXPECT_EQ(thickness->text(), QString::fromUtf8(t.shown));
  }
  // The mask follows the slab.
  EXPECT_EQ(*s->displayMask(), sliceMask(*s->cloudData(), {0, 0, 1}, s->sliceCenter(), s->sliceHalfThickness()));

  // Pro with axis X, then Simple: back to Z over the whole height.
  QTest::mouseClick(s->findChild<QToolButton*>("slicePro"), Qt::LeftButton);
  QTest::mouseClick(s->findChild<QToolButton*>("sliceAxisX"), Qt::LeftButton);
  EXPECT_EQ(s->sliceAxis(), 0);
  EXPECT_TRUE(s->dirMin());
  // The axis has changed, so the range is now measured along X and its lower end is the cloud's
  // smallest x.
  EXPECT_NEAR(*s->dirMin(), s->cloudData()->min[0], 1e-6);
  QTest::mouseClick(s->findChild<QToolButton*>("sliceSimple"), Qt::LeftButton);
  EXPECT_EQ(s->sliceAxis(), 2);
  // Going back to Simple drops both the axis and the slab chosen in Pro: the slab covers the whole
  // height again.
  EXPECT_DOUBLE_EQ(s->sliceCenter(), (s->cloudData()->min[2] + s->cloudData()->max[2]) / 2);
  EXPECT_DOUBLE_EQ(s->sliceHalfThickness(), (s->cloudData()->max[2] - s->cloudData()->min[2]) / 2);

  // Simple, axis Y: the orientation slider keeps the slab's relative place.
  QTest::mouseClick(s->findChild<QToolButton*>("sliceAxisY"), Qt::LeftButton);
  EXPECT_EQ(s->sliceAxis(), 1);
  EXPECT_DOUBLE_EQ(s->sliceAngle(), 90);
  // A quarter of the way along the range is a place that the next steps can recognise after the
  // range has changed.
  s->setSlicePosition(s->vMin() + 0.25 * (s->vMax() - s->vMin()));
  s->setSliceHalf(0.1);
  auto* orient = s->findChild<QSlider*>("sliceOrient");
  ASSERT_TRUE(orient && orient->isVisibleTo(s.get()));
  // The slider counts in steps of 5 degrees, so 6 means 30.
  orient->setValue(6);  // 30 degrees
  EXPECT_DOUBLE_EQ(s->sliceAngle(), 30);
  EXPECT_EQ(s->sliceAxis(), 1);  // Simple: always 1
  const auto range = dirRange(*s->cloudData(), sliceNormal(1, 30));
  EXPECT_NEAR(*s->dirMin(), range->first, 1e-9);
  // The range depends on the direction, so keeping the position in metres could leave the slab
  // outside the cloud. The relative place is kept instead: a slab at 1 in a range from 0 to 4
  // would go to 0.5 in a range from -1 to 5, a quarter of the way in both.
  EXPECT_NEAR((s->sliceCenter() - s->vMin()) / (s->vMax() - s->vMin()), 0.25, 1e-9);
  EXPECT_EQ(s->findChild<QLabel*>("sliceOrientValue")->text(), QString::fromUtf8("30°"));
  // Pro: 44 degrees is X, 45 Y.
  s->setSliceMode(true);
  // In Pro the axis follows the nearer direction. From 45 up to but not including 135 degrees it
  // is Y, and otherwise X; the four angles sit on both sides of the two limits.
  for (const auto& [angle, axis] : {std::pair{44.0, 0}, std::pair{45.0, 1}, std::pair{134.0, 1}, std::pair{135.0, 0}}) {
    s->setSliceOrientation(angle);
    EXPECT_EQ(s->sliceAxis(), axis) << angle;
  }
  // Show all drops the mask; the next change brings it back.
  QTest::mouseClick(s->findChild<QPushButton*>("sliceShowAll"), Qt::LeftButton);
  EXPECT_FALSE(s->displayMask());
  EXPECT_EQ(s->tool(), Tool::slice);
  // Showing all points doesn't leave the tool or forget the slab, so any change to the slab brings
  // the mask back.
  s->setSliceHalf(0.2);
  EXPECT_TRUE(s->displayMask());
  saveScreenshot(s.get(), "viewer_slice_panel");
  s.reset();
  engine.expectAllClosed();
}

TEST_F(ViewerEdits, FlatCloudStillGetsASlab)
{
  std::vector<std::array<float, 3>> pts;
  // A grid of 20 by 20 points, all at a height of exactly 1. The range along Z has no length, and
  // a slab of half that range would have no thickness either.
  for (int i = 0; i < 400; ++i) pts.push_back({float(i % 20) * 0.1f, float(i / 20) * 0.1f, 1.0f});
  const CloudData flat = box(pts);
  auto s = open("flat.ply", &flat);
  choose(*s, Tool::slice);
  ASSERT_TRUE(waitFor([&] { return s->tool() == Tool::slice; }));
  // The half thickness is held at 1 cm, so the slab encloses all 400 points instead of shrinking
  // to nothing.
  EXPECT_DOUBLE_EQ(s->sliceHalfThickness(), 0.01);
  EXPECT_DOUBLE_EQ(s->sliceCenter(), 1.0);
  EXPECT_EQ(std::count(s->displayMask()->begin(), s->displayMask()->end(), 1), 400);
  // The thickness slider spans at least 0.01 m, the position 0.02 m.
  auto* thick = s->findChild<QSlider*>("sliceThick");
  thick->setValue(thick->maximum());
  EXPECT_NEAR(s->sliceHalfThickness(), 0.01, 1e-12);
  auto* pos = s->findChild<QSlider*>("slicePos");
  pos->setValue(pos->maximum());
  // The position slider starts at the height of the points and spans 2 cm even though the cloud
  // has no height, so its upper end is 1.02.
  EXPECT_NEAR(s->sliceCenter(), 1.02, 1e-6);
}

TEST_F(ViewerEdits, SliceHandles)
{
  auto s = open("room.ply", room().get());
  choose(*s, Tool::slice);
  ASSERT_TRUE(waitFor([&] { return s->tool() == Tool::slice; }));
  s->setSliceHalf(0.3);
  // Both values are needed later: the drag changes the slab's centre, and the expected faces are
  // worked out from the one it had before.
  const double centre = s->sliceCenter();
  QWidget* view = s->view();

  // Dragging the upper plane below the lower one swaps their roles.
  const auto high = s->highHandle(), low = s->lowHandle();
  ASSERT_TRUE(high && low);
  const QPointF along = *high - *low;  // 0.6 m on screen
  // The upper handle is moved by twice the distance between the two, from centre + 0.3 down to
  // centre - 0.9. The lower face at centre - 0.3 doesn't move and is now the upper one, so the
  // slab lies between these two heights.
  drag(view, {*high, *high - along * 0.5, *high - along * 2});
  // The fixed plane stays; the dragged one is now the lower (within the
  // straight-line reading of the perspective).
  const double lowValue = centre - 0.3;
  // The face that wasn't dragged has to stay exact. The dragged one gets a tolerance of 10 cm,
  // because the movement in pixels is read along a straight scale while the view is in
  // perspective.
  EXPECT_NEAR(s->sliceCenter() + s->sliceHalfThickness(), lowValue, 1e-9);
  EXPECT_NEAR(s->sliceCenter() - s->sliceHalfThickness(), lowValue - 0.6, 0.1);
  EXPECT_FALSE(s->sliceGrabKind());
  // The half thickness never drops below 5 mm.
  const auto l2 = s->lowHandle(), h2 = s->highHandle();
  // Puts one handle right on the other. That asks for a slab without thickness, and the lower
  // limit has to hold instead.
  drag(view, {*h2, *l2});
  EXPECT_GE(s->sliceHalfThickness(), 0.005);
  // Far from both handles, the camera keeps the drag.
  EXPECT_FALSE(s->sliceGrabStart(QPointF(5, 790)));

  // Looking along the normal the handle cannot move.
  view->hide();
  // Seen straight from above, the slab's normal shrinks to a point on screen. A movement in pixels
  // then says nothing about a distance along it, and dividing by that length would send the slab
  // far away, so the drag must change nothing.
  s->view()->camera.pitch = std::numbers::pi / 2;
  s->view()->camera.yaw = 0;
  const double half = s->sliceHalfThickness(), c = s->sliceCenter();
  // From this direction there may be no handle to take hold of. The two checks after the block are
  // right in both cases, since the slab must be as it was.
  if (const auto hh = s->highHandle(); hh && s->sliceGrabStart(*hh)) {
    s->sliceGrabMove(*hh + QPointF(40, 60));
    s->sliceGrabEnd();
  }
  EXPECT_DOUBLE_EQ(s->sliceHalfThickness(), half);
  EXPECT_DOUBLE_EQ(s->sliceCenter(), c);
  view->show();

  // Rotating a vertical slab: 190 degrees from 0 gives 10, -30 gives 150.
  s->view()->camera.pitch = std::numbers::pi / 2 - 0.01;  // seen from above
  // Turning by a corner needs a vertical slab with its planes shown, hence the Pro mode, axis X
  // and visible planes. The angle starts at 0 again for each of the two turns.
  s->setSliceMode(true);
  s->setSliceAxis(0);
  s->setShowPlanes(true);
  for (const auto& [turn, expected] : {std::pair{190.0, 10.0}, std::pair{-30.0, 150.0}}) {
    s->setSliceOrientation(0);
    const Extent& e = s->empriseCoupe();
    const Vec3d n = s->sliceNormalNow();
    // The corners of the lower face are computed with the same helper and the same extent as the
    // drawn planes. The first of them is then projected to get the pixel at which the slab can be
    // gripped for turning.
    const auto corners = slicePlaneCorners(e.min, e.max, n[0], n[1], n[2], s->sliceCenter() - s->sliceHalfThickness(), 0);
    const auto corner = s->projectScreen(corners[0]);
    ASSERT_TRUE(corner);
    ASSERT_TRUE(s->sliceGrabStart(*corner));
    // Near a corner the drag must be taken as a turn and not as a shift of the face, or the rest
    // would measure something else.
    ASSERT_EQ(s->sliceGrabKind(), "rot");
    // The pointer turned about the pivot on the ground plane of the pivot.
    const Vec3 pivot = axisPoint({s->cloudData()->min[0], s->cloudData()->min[1], s->cloudData()->min[2]},
                                 {s->cloudData()->max[0], s->cloudData()->max[1], s->cloudData()->max[2]}, n,
                                 s->sliceCenter());
    // The pixel is carried back to the horizontal plane at the height of the pivot. There a turn
    // about the vertical axis is a plain angle, which it isn't on the slanted screen.
    const auto w = s->screenToWorld(*corner, pivot[2]);
    ASSERT_TRUE(w);
    const double a0 = std::atan2(w->y() - pivot[1], w->x() - pivot[0]), r = std::hypot(w->x() - pivot[0], w->y() - pivot[1]);
    // The target lies on the same circle around the pivot, turned by the wanted angle, so the drag
    // asks for exactly that turn and for no change of distance.
    const double a1 = a0 + turn * std::numbers::pi / 180;
    const auto target = s->projectScreen({pivot[0] + r * std::cos(a1), pivot[1] + r * std::sin(a1), pivot[2]});
    s->sliceGrabMove(*target);
    s->sliceGrabEnd();
    // A slab turned by 180 degrees is the same slab, so angles are kept between 0 and 180: 190
    // becomes 10 and -30 becomes 150. The tolerance covers the way through pixels and back.
    EXPECT_NEAR(s->sliceAngle(), expected, 0.2) << turn;
    EXPECT_EQ(s->sliceAxis(), expected >= 45 && expected < 135 ? 1 : 0);
    // The pivot stays inside the slab.
    const Vec3d n2 = s->sliceNormalNow();
    // The centre is a distance along the normal, and the same number means another place once the
    // normal has turned. The slab must still contain the pivot, so the centre has to be worked out
    // anew. For a vertical slab the normal has no z part, so x and y are enough.
    EXPECT_LE(std::abs(pivot[0] * n2[0] + pivot[1] * n2[1] - s->sliceCenter()), s->sliceHalfThickness() + 1e-9);
  }
  s.reset();
  engine.expectAllClosed();
}

TEST_F(ViewerEdits, ExtractSlices)
{
  auto s = open("salle.ply", room().get());
  const QString source = root + "/salle.ply";
  struct Case {
    int axis;
    double angle, centre, half;
    const char* file;
  };
  const int64_t first = s->handle();
  // The second extraction wants the same file name as the first. It is taken by then, so the
  // number 2 is added and the first file stays.
  for (const Case& c : {Case{2, 0, 1.2, 0.05, "salle-coupe.ply"}, Case{0, 30, 2.0, 0.25, "salle-coupe-2.ply"}}) {
    SCOPED_TRACE(c.file);
    choose(*s, Tool::slice);
    ASSERT_TRUE(waitFor([&] { return s->tool() == Tool::slice; }));
    // Undo back to the whole room for the second slab.
    while (!s->undoStack().empty()) {
      // An extraction replaces the shown cloud by the slab. Undoing it brings back the whole room
      // under its first handle, without which the second slab would be cut from the first.
      s->undoEdit();
      ASSERT_TRUE(waitFor([&] { return !s->busy(); }));
    }
    ASSERT_EQ(s->handle(), first);
    s->setSliceMode(true);
    // An oblique slab starts from axis X and is then turned. At 30 degrees it is still nearer to
    // X, so the axis stays 0.
    s->setSliceAxis(c.axis == 2 ? 2 : 0);
    if (c.axis != 2)
      s->setSliceOrientation(c.angle);
    s->setSlicePosition(c.centre);
    s->setSliceHalf(c.half);
    // Read before the extraction, because the tool is left when that succeeds.
    const Vec3d n = s->sliceNormalNow();
    QTest::mouseClick(s->findChild<QPushButton*>("sliceExtract"), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return s->tool() == Tool::none && !s->busy(); }));
    EXPECT_EQ(s->undoStack().back(), first);
    // The result is on disk already, so the cloud doesn't count as modified although there is an
    // undo step.
    EXPECT_FALSE(s->edited());
    EXPECT_FALSE(s->displayMask());
    const QString written = root + '/' + QString::fromLatin1(c.file);
    ASSERT_TRUE(QFileInfo::exists(written));
    EXPECT_EQ(snack(s.get()), QStringLiteral("Slice extracted (%1 points) and saved: %2 (in “detected clouds”). Undo view: ↩.")
                                  .arg(ViewerScreen::fmt(s->cloudData()->count), QString::fromLatin1(c.file)));
    // Exactly the points with |n.p - c| <= half, in the engine's 32-bit steps.
    const std::string out = py(R"PY(
import sys, numpy as np, open3d as o3d
src = np.asarray(o3d.io.read_point_cloud(sys.argv[1]).points).astype(np.float32)
got = np.asarray(o3d.io.read_point_cloud(sys.argv[2]).points).astype(np.float32)
n = np.array([float(v) for v in sys.argv[3:6]], dtype=np.float32)
c, h = np.float32(float(sys.argv[6])), np.float32(float(sys.argv[7]))
d = (n[0] * src[:, 0] + n[1] * src[:, 1]) + n[2] * src[:, 2] - c
want = src[np.abs(d) <= h]
print(len(want), len(got), int(np.array_equal(want, got)))
)PY",
                               {source.toStdString(), written.toStdString(), std::to_string(n[0]), std::to_string(n[1]),
                                std::to_string(n[2]), QString::number(s->sliceCenter(), 'g', 17).toStdString(),
                                QString::number(s->sliceHalfThickness(), 'g', 17).toStdString()});
    const QStringList parts = QString::fromStdString(out).trimmed().split(' ');
    ASSERT_EQ(parts.size(), 3) << out;
    // Two empty results would be equal as well, so a fair number of points is asked for first. The
    // last part then says that both arrays match value by value and in order.
    EXPECT_GT(parts[0].toInt(), 100);
    EXPECT_EQ(parts[0], parts[1]);
    EXPECT_EQ(parts[2], "1");
  }
  s.reset();
  engine.expectAllClosed();
}

TEST_F(ViewerEdits, SliceExtractionRefused)
{
  auto s = open("room.ply", room().get());
  choose(*s, Tool::slice);
  ASSERT_TRUE(waitFor([&] { return s->tool() == Tool::slice; }));
  // An engine result of 0: the message, nothing else; saving a layer says nothing.
  engine.sliceFails = true;
  QTest::mouseClick(s->findChild<QPushButton*>("sliceExtract"), Qt::LeftButton);
  settle(*s);
  EXPECT_EQ(snack(s.get()), "Slice extraction failed.");
  SnackBar::show(s.get(), "-");
  // The same refusal in the other use of the slab. Saving as a layer keeps quiet, so the "-" shown
  // before must still be there.
  s->saveSliceLayer("x");
  settle(*s);
  EXPECT_EQ(snack(s.get()), "-");
  EXPECT_TRUE(s->layers().empty());
  EXPECT_TRUE(s->undoStack().empty());
  EXPECT_EQ(s->tool(), Tool::slice);
  engine.sliceFails = false;
  // A slab far above the room holds no point: the engine's empty cloud is dropped.
  s->setSlicePosition(s->vMax() + 0.02);
  // The slab runs from 0.015 to 0.025 m above the highest point. The engine answers with a cloud
  // that has no points, which differs from a refusal: it has a handle that must be closed.
  s->setSliceHalf(0.005);
  s->extractSlice();
  settle(*s);
  EXPECT_TRUE(s->undoStack().empty());
  EXPECT_EQ(s->tool(), Tool::slice);
  EXPECT_EQ(snack(s.get()), "The selection contains no points — cancelled.");
  s.reset();
  engine.expectAllClosed();
}

TEST_F(ViewerEdits, SavedSlicesAndLayersFile)
{
  auto s = open("nuage.ply", room().get());
  choose(*s, Tool::slice);
  ASSERT_TRUE(waitFor([&] { return s->tool() == Tool::slice; }));
  // Centre 1.0 and half thickness 0.1 put the slab between 0.9 and 1.1 m, the limits that the
  // files are checked against below.
  s->setSlicePosition(1.0);
  s->setSliceHalf(0.1);
  auto* name = s->findChild<QLineEdit*>("sliceName");
  auto* plus = s->findChild<QPushButton*>("sliceSave");
  // A blank name does nothing.
  name->setText("   ");
  QTest::mouseClick(plus, Qt::LeftButton);
  QTest::qWait(5);
  EXPECT_TRUE(s->layers().empty());
  // The same name is given three times. On disk the slash becomes an underscore and the later
  // files get -2 and -3, while the layers keep the name as typed, which the check of the JSON text
  // shows. The field is emptied after each save, so it is filled again in each pass.
  for (int i = 0; i < 3; ++i) {
    name->setText("a/b");
    QTest::mouseClick(plus, Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return s->layers().size() == size_t(i + 1) && !s->busy(); }));
    EXPECT_TRUE(name->text().isEmpty());
  }
  // The shown cloud and the tool stay; the layers are hidden.
  EXPECT_TRUE(s->undoStack().empty());
  EXPECT_EQ(s->tool(), Tool::slice);
  const QStringList files = {root + "/a_b.ply", root + "/a_b-2.ply", root + "/a_b-3.ply"};
  for (int i = 0; i < 3; ++i) {
    // Path, visibility and colour all follow from the order of saving: the colour is the palette
    // entry with the layer's own index.
    EXPECT_EQ(s->layers()[size_t(i)].path, files[i]);
    EXPECT_FALSE(s->layers()[size_t(i)].visible);
    EXPECT_EQ(s->layers()[size_t(i)].color, layerColor(size_t(i)));
  }
  EXPECT_EQ(snack(s.get()), "Slice saved: a_b-3.ply (in “detected clouds”) + hidden layer (eye to show it).");
  // Each file read by Open3D holds only points of the slab.
  const std::string out = py(R"PY(
import sys, numpy as np, open3d as o3d
for f in sys.argv[1:]:
    z = np.asarray(o3d.io.read_point_cloud(f).points)[:, 2]
    print(len(z), int(z.min() >= 0.9 - 1e-6 and z.max() <= 1.1 + 1e-6))
)PY",
                             {files[0].toStdString(), files[1].toStdString(), files[2].toStdString()});
  const QStringList lines = QString::fromStdString(out).trimmed().split('\n');
  ASSERT_EQ(lines.size(), 3);
  for (const QString& l : lines) {
    EXPECT_TRUE(l.endsWith(" 1")) << l.toStdString();
    // All three slices were cut from the same cloud with the same slab, so the first layer's count
    // holds for each of the files.
    EXPECT_EQ(l.section(' ', 0, 0).toLongLong(), s->layers()[0].points->count);
  }

  // A cloud write that fails still adds the hidden layer, left out of the file.
  engine.saveFails = true;
  s->saveSliceLayer("sans fichier");
  ASSERT_TRUE(waitFor([&] { return s->layers().size() == 4 && !s->busy(); }));
  // The empty path is how a layer that exists only in memory is told apart from one with a file.
  // The layer is still usable on screen, and the message names the file that is missing.
  EXPECT_TRUE(s->layers()[3].path.isEmpty());
  EXPECT_EQ(snack(s.get()), "Slice saved as a layer (eye to show it). — " + notWrittenText("sans fichier.ply"));
  const std::string json = py(R"PY(
import json, sys
d = json.load(open(sys.argv[1], encoding='utf-8'))
print(json.dumps([list(d.keys()), d['mainVisible'], [[list(l.keys()), l['name'], l['file'], l['color'], l['visible']] for l in d['layers']]]))
)PY",
                              {s->layersStatePathNow().toStdString()});
  EXPECT_EQ(s->layersStatePathNow(), root + "/nuage.calques.json");
  // Three entries, although the screen now has four layers: the one without a file isn't written,
  // since there would be nothing to open next time.
  const QString expected = QStringLiteral(
      R"([["version", "mainVisible", "layers"], true, [[["name", "file", "color", "visible"], "a/b", "%1", 4280472558, false], [["name", "file", "color", "visible"], "a/b", "%2", 4294286859, false], [["name", "file", "color", "visible"], "a/b", "%3", 4289170426, false]]])")
                               .arg(files[0], files[1], files[2]);
  EXPECT_EQ(QString::fromStdString(json).trimmed(), expected);
  s.reset();
  // The layers' clouds are closed with the screen.
  engine.expectAllClosed();
}

// Every save of the viewer whose file cannot be written names that file,
// and nothing under its name is left.
TEST_F(ViewerEdits, AFailedCloudWriteNamesItsFile)
{
  auto s = open("nuage.ply", room().get());
  // The switch stays on for the whole test and covers both formats, so each cloud write the screen
  // tries from here on fails.
  engine.saveFails = true;
  // The slice extracted, then the edited cloud saved as a copy: the save
  // answers no and says why.
  choose(*s, Tool::slice);
  ASSERT_TRUE(waitFor([&] { return s->tool() == Tool::slice; }));
  s->setSlicePosition(1.0);
  s->setSliceHalf(0.1);
  s->extractSlice();
  settle(*s);
  // The extraction itself works and the slab is shown. Only the copy on disk is missing, so the
  // reason comes at the end of the message instead of replacing it.
  EXPECT_TRUE(snack(s.get()).endsWith(" — " + notWrittenText("nuage-coupe.ply"))) << snack(s.get()).toStdString();
  choose(*s, Tool::erase);
  ASSERT_TRUE(waitFor([&] { return s->tool() == Tool::erase; }));
  s->eraseAt(QPointF(700, 400));
  s->validateErase();
  settle(*s);
  // The erase before it is needed to have a modified cloud; without one the save would answer no
  // for a different reason.
  EXPECT_FALSE(s->saveEdited(QStringLiteral("copie")));
  EXPECT_EQ(snack(s.get()), notWrittenText("copie.ply"));
  for (const char* name : {"nuage-coupe.ply", "copie.ply"})
    EXPECT_FALSE(QFileInfo::exists(root + '/' + name)) << name;
  s.reset();
  engine.expectAllClosed();
}

TEST_F(ViewerEdits, SliceBesideALazCloudIsLas)
{
  // A cloud whose file name ends in upper-case LAZ.
  const QString ply = root + "/src.ply";
  // The data are a PLY, but the screen is told the path SCAN.LAZ, which doesn't exist on disk.
  // Slices saved beside it must take their format from that ending, in capitals too.
  writePly(ply, *room());
  const int64_t h = Talvex::instance().openCloudFile(ply);
  ASSERT_GE(h, 1);
  engine.made.push_back(h);
  auto s = std::make_unique<ViewerScreen>(std::make_shared<const CloudData>(Talvex::instance().fillCloud(h)),
                                          "SCAN.LAZ", h, root + "/SCAN.LAZ", engine.make());
  s->resize(1400, 800);
  s->show();
  ASSERT_TRUE(waitFor([&] { return s->view()->framed(); }));
  choose(*s, Tool::slice);
  ASSERT_TRUE(waitFor([&] { return s->tool() == Tool::slice; }));
  s->setSlicePosition(1.0);
  s->setSliceHalf(0.1);
  s->saveSliceLayer("etage");
  ASSERT_TRUE(waitFor([&] { return s->layers().size() == 1 && !s->busy(); }));
  ASSERT_EQ(s->layers()[0].path, root + "/etage.las");
  // Our own reading of the LAS header: a point count and no coordinate system key.
  const std::string out = py(R"PY(
import struct, sys
b = open(sys.argv[1], 'rb').read()
assert b[0:4] == b'LASF'
header, = struct.unpack_from('<H', b, 94)
nvlr, = struct.unpack_from('<I', b, 100)
count, = struct.unpack_from('<I', b, 107)
epsg = 0
p = header
for _ in range(nvlr):
    uid, rid, rlen = struct.unpack_from('<16sHH', b, p + 2)
    if rid == 34735:
        keys = struct.unpack_from('<%dH' % (rlen // 2), b, p + 54)
        for k in range(1, keys[3] + 1):
            if keys[4 * k] in (3072, 2048):
                epsg = keys[4 * k + 3]
    p += 54 + rlen
maxz, minz = struct.unpack_from('<2d', b, 211)
print(count, epsg, int(minz >= 0.9 - 1e-3 and maxz <= 1.1 + 1e-3))
)PY",
                             {s->layers()[0].path.toStdString()});
  // The 0 in the middle says that the walk through the variable-length records met no coordinate
  // system key. The final 1 says that the height bounds in the header lie within the slab from 0.9
  // to 1.1, give or take a millimetre.
  EXPECT_EQ(QString::fromStdString(out).trimmed(),
            QStringLiteral("%1 0 1").arg(s->layers()[0].points->count));
  s.reset();
  engine.expectAllClosed();
}

TEST_F(ViewerEdits, CropKeepsWhatProjectsInside)
{
  auto s = open("room.ply", room().get());
  choose(*s, Tool::crop);
  ASSERT_TRUE(waitFor([&] { return s->tool() == Tool::crop; }));
  auto* apply = s->findChild<QPushButton*>("cropApply");
  QWidget* view = s->view();
  // A concave polygon clicked on the view; the apply button waits for three.
  const std::vector<QPointF> clicks = {{300, 150}, {1100, 200}, {700, 420}, {1050, 650}, {350, 600}};
  // The state of the button is read right after each click: with one or two vertices there is no
  // area to crop, and from the third on there is.
  for (size_t i = 0; i < clicks.size(); ++i) {
    QTest::mouseClick(view, Qt::LeftButton, {}, clicks[i].toPoint());
    EXPECT_EQ(apply->isEnabled(), i >= 2) << i;
  }
  EXPECT_EQ(s->findChild<QLabel*>("cropCount")->text(), "5 vertex(es)");
  // Undo one vertex, put it back.
  QTest::mouseClick(s->findChild<QToolButton*>("cropUndoVertex"), Qt::LeftButton);
  // One vertex is taken back and then clicked again at the same pixel, so the crop below uses the
  // same five vertices that are given to the script.
  EXPECT_EQ(s->lasso().size(), 4u);
  QTest::mouseClick(view, Qt::LeftButton, {}, clicks.back().toPoint());
  saveScreenshot(s.get(), "viewer_crop_polygon");
  // Matrix and view size are noted before the crop. The script has to project with the view under
  // which the polygon was drawn.
  const ViewProj vp = s->vp();
  const QSizeF size = s->viewportSize();
  const QString source = root + "/room.ply";
  QTest::mouseClick(apply, Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return !s->undoStack().empty() && !s->busy(); }));
  EXPECT_TRUE(s->lasso().empty());
  EXPECT_TRUE(s->edited());
  EXPECT_EQ(snack(s.get()), QStringLiteral("Cropped: %1 points kept").arg(ViewerScreen::fmt(s->engineCount())));

  // An independent projection and even-odd test of every source point.
  QStringList args = {source, QString::number(size.width()), QString::number(size.height())};
  // Seventeen significant digits are enough to give back the same double when the text is read.
  // The script then rounds to 32 bits itself.
  for (double v : vp) args << QString::number(v, 'g', 17);
  QStringList poly;
  for (const QPointF& p : clicks) poly << QString::number(p.x()) << QString::number(p.y());
  args << poly.join(',');
  std::vector<std::string> argv;
  for (const QString& a : args) argv.push_back(a.toStdString());
  // The script works in 32-bit floats throughout and adds the terms in a fixed order, since the
  // result is compared byte for byte. The matrix is stored by columns, so x uses the entries 0, 4,
  // 8 and 12. Each polygon edge crossed to one side flips the inside flag. Points with hardly any
  // depth in front of the eye, or behind it, are dropped.
  const std::string out = py(R"PY(
import sys, numpy as np, open3d as o3d
p = np.asarray(o3d.io.read_point_cloud(sys.argv[1]).points).astype(np.float32)
W, H = np.float32(float(sys.argv[2])), np.float32(float(sys.argv[3]))
m = np.array([float(v) for v in sys.argv[4:20]], dtype=np.float32)
poly = [float(v) for v in sys.argv[20].split(',')]
xs, ys = np.array(poly[0::2], dtype=np.float32), np.array(poly[1::2], dtype=np.float32)
x, y, z = p[:, 0], p[:, 1], p[:, 2]
w = ((m[3] * x + m[7] * y) + m[11] * z) + m[15]
cx = ((m[0] * x + m[4] * y) + m[8] * z) + m[12]
cy = ((m[1] * x + m[5] * y) + m[9] * z) + m[13]
sx = (cx / w + np.float32(1)) * np.float32(0.5) * W
sy = (np.float32(1) - cy / w) * np.float32(0.5) * H
inside = np.zeros(len(p), dtype=bool)
n = len(xs)
j = n - 1
for i in range(n):
    cross = (ys[i] > sy) != (ys[j] > sy)
    with np.errstate(divide='ignore', invalid='ignore'):
        xi = (xs[j] - xs[i]) * (sy - ys[i]) / (ys[j] - ys[i]) + xs[i]
    inside ^= cross & (sx < xi)
    j = i
inside &= w > np.float32(1e-5)
keep = p[inside]
print(len(keep), keep.tobytes().hex())
)PY",
                             argv);
  const QStringList parts = QString::fromStdString(out).trimmed().split(' ');
  ASSERT_EQ(parts.size(), 2);
  const QByteArray want = QByteArray::fromHex(parts[1].toLatin1());
  const std::vector<float> got = engineCloud(s->handle());
  EXPECT_EQ(parts[0].toLongLong(), s->engineCount());
  // Four bytes per float. The lengths must agree before memcmp reads both buffers.
  ASSERT_EQ(size_t(want.size()), got.size() * 4);
  EXPECT_EQ(std::memcmp(want.data(), got.data(), size_t(want.size())), 0);

  // Saving the result: blank name does nothing, then room.ply... here taken, so room-2 and room-3.
  auto* field = s->findChild<QLineEdit*>("cropSaveName");
  ASSERT_TRUE(field && field->isVisibleTo(s.get()));
  // The field comes filled with the cloud's own name and a suffix, so the save can't land on the
  // source file by default.
  EXPECT_EQ(field->text(), "room-rogne");
  field->setText("  ");
  QTest::mouseClick(s->findChild<QPushButton*>("cropSave"), Qt::LeftButton);
  EXPECT_TRUE(s->edited());
  field->setText("room");
  QTest::mouseClick(s->findChild<QPushButton*>("cropSave"), Qt::LeftButton);
  EXPECT_TRUE(QFileInfo::exists(root + "/room-2.ply"));
  // Saving clears the modified state, and the field that offered the save goes with it.
  EXPECT_FALSE(s->edited());
  EXPECT_FALSE(field->isVisibleTo(s.get()));
  EXPECT_EQ(snack(s.get()), "Saved: room-2.ply");
  s.reset();
  engine.expectAllClosed();
}

TEST_F(ViewerEdits, CropSaveNamesAndRefusal)
{
  auto s = open("cloud.ply", room().get());
  choose(*s, Tool::crop);
  ASSERT_TRUE(waitFor([&] { return s->tool() == Tool::crop; }));
  // An engine refusal empties the polygon and changes nothing else.
  engine.cropFails = true;
  // A triangle is the smallest polygon that gets as far as the engine, so the refusal comes from
  // the engine and not from the check on the vertices.
  s->lasso() = {{100, 100}, {1300, 100}, {700, 700}};
  s->applyCrop();
  settle(*s);
  EXPECT_TRUE(s->lasso().empty());
  EXPECT_TRUE(s->undoStack().empty());
  EXPECT_FALSE(s->edited());
  EXPECT_FALSE(s->findChild<QLineEdit*>("cropSaveName")->isVisibleTo(s.get()));
  engine.cropFails = false;
  // Two vertices never reach the engine.
  s->lasso() = {{100, 100}, {1300, 100}};
  s->applyCrop();
  QTest::qWait(5);
  // The one call counted is the refused one above, since the counter goes up before the refusal. A
  // polygon with two vertices would have made it 2.
  EXPECT_EQ(engine.crops, 1);
  // Each crop offers the save again: room.ply, then room-2.ply.
  for (const char* expected : {"room.ply", "room-2.ply"}) {
    s->lasso() = {{100, 100}, {1300, 100}, {1300, 700}, {100, 700}};
    s->applyCrop();
    // The save in the first pass cleared the modified state, so waiting for it to be set again
    // waits for the new crop.
    ASSERT_TRUE(waitFor([&] { return s->edited() && !s->busy(); }));
    auto* field = s->findChild<QLineEdit*>("cropSaveName");
    field->setText("room");
    QTest::mouseClick(s->findChild<QPushButton*>("cropSave"), Qt::LeftButton);
    EXPECT_TRUE(QFileInfo::exists(root + '/' + expected)) << expected;
    EXPECT_FALSE(s->edited());
  }
  s.reset();
  engine.expectAllClosed();
}


// --- layers --------------------------------------------------------------------------------------

TEST(LayersFile, FieldsAndDefaults)
{
  // The four entries test what may be missing. Without a file an entry is dropped, without a name
  // it takes the last part of its path, and a colour that is missing or isn't a number becomes the
  // default. A layer is hidden unless the file says otherwise, while the main cloud is shown.
  const auto c = parseLayersFile(R"({"version":1,"layers":[
      {"name":"a","file":"/x/a.ply","color":4280472558,"visible":true},
      {"file":"/x/b.ply"},
      {"name":"no file"},
      {"name":"c","file":"C:\\d\\c.ply","color":"red"}]})");
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->mainVisible);
  // Three of the four remain, so from here on the indices are those of the result and not of the
  // text: the last entry of the file is at index 2.
  ASSERT_EQ(c->layers.size(), 3u);
  EXPECT_EQ(c->layers[0].color, 0xFF22D3EEu);
  EXPECT_TRUE(c->layers[0].visible);
  EXPECT_EQ(c->layers[1].name, "b.ply");
  EXPECT_EQ(c->layers[1].color, 0xFF4FC3F7u);
  EXPECT_FALSE(c->layers[1].visible);
  EXPECT_EQ(c->layers[2].name, "c");
  EXPECT_EQ(c->layers[2].color, 0xFF4FC3F7u);
  EXPECT_FALSE(parseLayersFile("{\"layers\": [")) << "malformed";
  // Well-formed JSON isn't enough; the outermost value has to be an object. A missing list of
  // layers, on the other hand, is accepted and gives an empty one.
  EXPECT_FALSE(parseLayersFile("[1, 2]"));
  const auto hidden = parseLayersFile(R"({"mainVisible":false})");
  ASSERT_TRUE(hidden);
  EXPECT_FALSE(hidden->mainVisible);
  EXPECT_TRUE(hidden->layers.empty());
}

TEST_F(ViewerEdits, LayersComeBackAndGo)
{
  // Layer clouds made by hand and a layers file naming them, one deleted since.
  std::vector<std::array<float, 3>> pts;
  for (int i = 0; i < 300; ++i) pts.push_back({float(i % 30) * 0.2f, float(i / 30) * 0.4f, 1.0f});
  const CloudData flat = box(pts);
  writePly(root + "/one.ply", flat);
  writePly(root + "/two.ply", flat);
  // The name of this file follows from that of the cloud, room.ply, so the screen finds it when
  // the cloud is opened. It has to be written first. One entry names a cloud that doesn't exist,
  // and the last one gives nothing but its path.
  quarlis::testing::writeFile((root + "/room.calques.json").toStdString(),
                              QStringLiteral(R"({"version":1,"mainVisible":false,"layers":[
        {"name":"one","file":"%1/one.ply","color":4294286859,"visible":true},
        {"name":"gone","file":"%1/gone.ply","visible":true},
        {"file":"%1/two.ply"}]})")
                                  .arg(root)
                                  .toStdString());
  auto s = open("room.ply", room().get());
  // The layers are read after the screen has opened, so they have to be waited for. Two of the
  // three arrive; the one whose file is missing is left out without holding up the others.
  ASSERT_TRUE(waitFor([&] { return s->layers().size() == 2; }));
  EXPECT_FALSE(s->mainVisible());
  EXPECT_EQ(s->layers()[0].name, "one");
  EXPECT_EQ(s->layers()[0].color, 0xFFF59E0Bu);
  EXPECT_TRUE(s->layers()[0].visible);
  EXPECT_EQ(s->layers()[1].name, "two.ply");
  EXPECT_EQ(s->layers()[1].color, 0xFF4FC3F7u);
  EXPECT_FALSE(s->layers()[1].visible);
  EXPECT_EQ(s->layers()[1].points->count, 300);
  auto* panel = s->findChild<LayersPanel*>("layersPanel");
  ASSERT_TRUE(panel && panel->isVisibleTo(s.get()));
  saveScreenshot(s.get(), "viewer_layers");

  // The eyes and the delete button, each followed by a rewritten file.
  QTest::mouseClick(panel->findChild<QWidget*>("mainLayer")->findChild<QToolButton*>("eye"), Qt::LeftButton);
  EXPECT_TRUE(s->mainVisible());
  // The rows are found by the index of their layer. The second layer's eye is pressed before the
  // first layer is removed, while both indices are still those of the file.
  QTest::mouseClick(panel->findChild<QWidget*>("layer1")->findChild<QToolButton*>("eye"), Qt::LeftButton);
  EXPECT_TRUE(s->layers()[1].visible);
  const int64_t first = s->layers()[0].handle;
  QTest::mouseClick(panel->findChild<QWidget*>("layer0")->findChild<QToolButton*>("remove"), Qt::LeftButton);
  ASSERT_EQ(s->layers().size(), 1u);
  // Removing a layer closes its cloud straight away and doesn't wait for the screen to go.
  EXPECT_EQ(Talvex::instance().cloudCount(first), -1);
  const std::string json = py(R"PY(
import json, sys
d = json.load(open(sys.argv[1], encoding='utf-8'))
print(json.dumps([d['mainVisible'], [[l['name'], l['file'], l['color'], l['visible']] for l in d['layers']]]))
)PY",
                              {(root + "/room.calques.json").toStdString()});
  // The rewritten file shows all three changes, and the entry of the missing cloud has gone from
  // it. The remaining layer now has its defaults written out: 4283417591 is the default colour
  // 0xFF4FC3F7.
  EXPECT_EQ(QString::fromStdString(json).trimmed(),
            QStringLiteral(R"([true, [["two.ply", "%1/two.ply", 4283417591, true]]])").arg(root));
  // Every handle opened for a layer is closed with the screen.
  s.reset();
  engine.expectAllClosed();
}

TEST_F(ViewerEdits, MalformedOrMissingLayersFile)
{
  auto none = open("room.ply", room().get());
  // There is nothing to wait for here, since the expected outcome is that no layer appears. The
  // pause gives a late arrival time to show itself.
  QTest::qWait(20);
  EXPECT_TRUE(none->layers().empty());
  EXPECT_TRUE(none->mainVisible());
  none.reset();
  // The text breaks off inside the list, after a valid value for the main cloud. That value must
  // not be used: the file counts as a whole or not at all, so the main cloud stays visible.
  quarlis::testing::writeFile((root + "/room.calques.json").toStdString(), "{\"mainVisible\": false, \"layers\": [");
  auto bad = open("room.ply");
  QTest::qWait(20);
  EXPECT_TRUE(bad->layers().empty());
  EXPECT_TRUE(bad->mainVisible());
  // A damaged layers file is passed over in silence; the cloud itself opened well.
  EXPECT_EQ(snack(bad.get()), QString());
}

// --- levelling ------------------------------------------------------------------------------------

// A floor (rows of points, first in storage order) tilted by `degrees` about
// the x axis, with two walls; `noise` metres of height jitter on the floor.
CloudData tiltedRoom(double degrees, double noise = 0, int floorRows = 80)
{
  std::vector<std::array<float, 3>> pts;
  // A fixed seed, so the noise is the same in each run and the tolerances used by the tests can't
  // be missed by chance.
  std::mt19937 rng(3);
  std::normal_distribution<double> jitter(0, noise > 0 ? noise : 1);
  const double t = std::tan(degrees * std::numbers::pi / 180);
  for (int i = 0; i < floorRows * 120; ++i) {
    // A row has 120 points 5 cm apart, and the rows share out 4 m. With 80 rows they are 5 cm
    // apart; with 2 rows they are 2 m apart, which leaves too few points around most spots for a
    // plane.
    const double x = (i % 120) * 0.05, y = (i / 120) * (4.0 / floorRows);
    pts.push_back({float(x), float(y), float(y * t + (noise > 0 ? jitter(rng) : 0))});
  }
  // The walls come after the floor, so the first floorRows x 120 points are the floor.
  // ManualLevelling uses that to find the floor points again after the edit.
  for (int i = 0; i < 3000; ++i) {
    pts.push_back({0, float((i % 60) * 0.066), float((i / 60) * 0.05)});
    pts.push_back({float((i % 60) * 0.1), 4.0f, float((i / 60) * 0.05)});
  }
  return box(pts);
}

TEST(LevelFit, PlaneCases)
{
  // A level patch in rows of seven points, 10 cm apart. The result is a flat list of x, y, z, the
  // form the fit takes.
  auto flat = [](int n, double z) {
    std::vector<double> p;
    for (int i = 0; i < n; ++i) p.insert(p.end(), {double(i % 7) * 0.1, double(i / 7) * 0.1, z});
    return p;
  };
  // A flat patch: straight up, 0 degrees.
  const auto up = ransacPlaneNormal(flat(60, 1.5), 60, 0.02);
  ASSERT_TRUE(up);
  // The patch is level, so the normal has to point straight up, with a z part of 1.
  EXPECT_NEAR((*up)[2], 1, 1e-12);
  // Fewer than 40 % on the best plane: none.
  std::vector<double> scattered;
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> u(-5, 5);
  // Three hundred points spread over a cube of 10 m. Hardly any lie within 2 cm of a common plane,
  // so no plane comes near the share that is asked for.
  for (int i = 0; i < 300; ++i) scattered.insert(scattered.end(), {u(rng), u(rng), u(rng)});
  EXPECT_FALSE(ransacPlaneNormal(scattered, 100, 0.02));
  // 40 % exactly on one plane passes.
  std::vector<double> mixed = flat(40, 0);
  // The 180 values are 60 points. Together with the 40 level ones they make 100, so the plane
  // holds exactly 40 percent: the limit itself must still be accepted.
  mixed.insert(mixed.end(), scattered.begin(), scattered.begin() + 180);
  EXPECT_TRUE(ransacPlaneNormal(mixed, 100, 0.02));
  // A vertical plane: the least-squares system is singular, the RANSAC normal stays.
  std::vector<double> wall;
  // All points have x = 2. Heights can't be written as a function of x and y on such a plane, so
  // the refining step has no solution and the normal found by sampling must be used.
  for (int i = 0; i < 60; ++i) wall.insert(wall.end(), {2.0, double(i % 6) * 0.2, double(i / 6) * 0.2});
  const auto side = ransacPlaneNormal(wall, 60, 0.02);
  ASSERT_TRUE(side);
  // The rule that the normal points upwards doesn't fix the sign of a horizontal one, so either
  // direction is accepted.
  EXPECT_NEAR(std::abs((*side)[0]), 1, 1e-9);
  // nz >= 0 whatever the draw order: the same plane upside down.
  std::vector<double> slope;
  for (int i = 0; i < 80; ++i) {
    const double x = (i % 9) * 0.1, y = (i / 9) * 0.1;
    // The plane z = 0.3x - 0.2y has the normal (-0.3, 0.2, 1) up to its length. Dividing by the z
    // part takes the length out, which leaves -0.3 for x.
    slope.insert(slope.end(), {x, y, 0.3 * x - 0.2 * y});
  }
  for (int seedShift = 0; seedShift < 3; ++seedShift) {
    // Moves the start of the list by whole points, seven at a time, so that the triples stay
    // intact. The fit then draws other points of the same plane and must still give the same
    // normal, pointing up.
    std::rotate(slope.begin(), slope.begin() + 3 * seedShift * 7, slope.end());
    const auto n = ransacPlaneNormal(slope, 80, 0.01);
    ASSERT_TRUE(n);
    EXPECT_GT((*n)[2], 0);
    EXPECT_NEAR((*n)[0] / (*n)[2], -0.3, 1e-9);
  }
  // Cramer's rule and its singular refusal.
  const auto x = solve3({{{2, 0, 0}, {0, 4, 0}, {1, 0, 1}}}, {2, 8, 4});
  ASSERT_TRUE(x);
  // From the rows: 2x = 2 gives 1, 4y = 8 gives 2, and x + z = 4 gives 3. In the refused system
  // the second row is twice the first, so the determinant is 0.
  EXPECT_EQ(*x, (std::array<double, 3>{1, 2, 3}));
  EXPECT_FALSE(solve3({{{1, 2, 3}, {2, 4, 6}, {0, 0, 1}}}, {1, 1, 1}));
  // The generator: the same draws every time, each value below the bound.
  LevelRandom a(12345), b(12345);
  // Two generators with one seed have to stay in step. The fit depends on that: with the same
  // points it must find the same plane each time.
  for (int i = 0; i < 100; ++i) {
    const uint64_t v = a.below(7);
    EXPECT_EQ(v, b.below(7));
    EXPECT_LT(v, 7u);
  }
}

TEST(LevelFit, TiltedFloorsAgreeWithNumPy)
{
  TempDir tmp;
  for (double degrees : {1.0, 4.0, 10.0}) {
    SCOPED_TRACE(degrees);
    const CloudData d = tiltedRoom(degrees, 0.01);
    // The spot is placed on the tilted floor itself: at y = 1 the floor has risen by the tangent
    // of the angle.
    const std::vector<Vec3d> spots = {{3, 1, 1 * std::tan(degrees * std::numbers::pi / 180)}};
    const LevelFit fit = fitLevel(d, nullptr, spots);
    ASSERT_TRUE(fit.normal);
    // The centimetre of noise turns the fitted plane slightly, so the tilt is compared loosely
    // here. The stricter test is the one against NumPy, which uses the same inliers.
    EXPECT_NEAR(*fit.tilt, degrees, 0.3);
    // NumPy's SVD plane through the same inliers.
    ASSERT_GT(fit.inliers.size(), 300u);
    const std::string path = tmp.file("inliers.f64");
    quarlis::testing::writeFile(path, std::string(reinterpret_cast<const char*>(fit.inliers.data()),
                                                  fit.inliers.size() * sizeof(double)));
    // The direction in which the centred inliers spread least is the normal of the best plane, and
    // the SVD gives it as its last row. Only the angle between the two normals is compared; taking
    // the absolute value makes their signs irrelevant.
    const std::string out = py(R"PY(
import sys, numpy as np
p = np.fromfile(sys.argv[1], dtype='<f8').reshape(-1, 3)
n = np.array([float(v) for v in sys.argv[2:5]])
u, sv, vt = np.linalg.svd(p - p.mean(axis=0))
m = vt[2] if vt[2][2] >= 0 else -vt[2]
print(np.degrees(np.arccos(min(1.0, abs(float(m @ n))))))
)PY",
                               {path, QString::number((*fit.normal)[0], 'g', 17).toStdString(),
                                QString::number((*fit.normal)[1], 'g', 17).toStdString(),
                                QString::number((*fit.normal)[2], 'g', 17).toStdString()});
    EXPECT_LT(std::stod(out), 0.05);
  }
  // Too few points around the spot.
  CloudData sparse = tiltedRoom(3, 0, 2);
  // With two rows the floor has points only at y = 0 and y = 2. The spot at y = 3 is a metre away
  // from the nearest of them and just as far from the wall at y = 4.
  EXPECT_FALSE(fitLevel(sparse, nullptr, {{3, 3, 0}}).normal);
}

TEST_F(ViewerEdits, ManualLevelling)
{
  const CloudData tilted = tiltedRoom(5);
  // The floor's share of the points: 80 rows of 120, at the start of the cloud.
  const int64_t floorCount = 80 * 120;
  auto s = open("tilted.ply", &tilted);
  choose(*s, Tool::level);
  ASSERT_TRUE(waitFor([&] { return s->tool() == Tool::level; }));
  // No bag beside the cloud: no gravity button.
  EXPECT_FALSE(s->findChild<QPushButton*>("levelAuto")->isVisibleTo(s.get()));
  auto* apply = s->findChild<QPushButton*>("levelApply");
  const double t5 = std::tan(5 * std::numbers::pi / 180);
  // A pick on the wall: steep, refused without an engine call.
  const auto wall = s->projectScreen({0, 2.0, 1.0});
  ASSERT_TRUE(wall);
  s->addLevelPoint({0, 2.0, 1.0});
  ASSERT_TRUE(s->levelTilt());
  // The wall stands upright, so its tilt is far above the 60 degrees from which the tool refuses.
  EXPECT_GT(*s->levelTilt(), 60);
  EXPECT_TRUE(s->findChild<QLabel*>("levelSteep")->isVisibleTo(s.get()));
  EXPECT_FALSE(apply->isEnabled());
  // The button is disabled, so the method is called directly: it has to check the slope itself and
  // explain the refusal.
  s->applyLevel();
  EXPECT_EQ(snack(s.get()), "Very steep surface (> 60°) — are you sure this is a horizontal surface and not a wall?");
  EXPECT_TRUE(s->undoStack().empty());
  QTest::mouseClick(s->findChild<QPushButton*>("levelClear"), Qt::LeftButton);
  EXPECT_TRUE(s->levelPoints().empty());

  // Three clicks on the floor at the screen places of floor points.
  for (const auto& [x, y] : {std::pair{2.0, 1.5}, std::pair{3.5, 2.0}, std::pair{4.0, 1.0}}) {
    // The floor points are projected to pixels and clicked there, so each pick also goes through
    // the search for the cloud point under the pointer. The height follows the 5 degree slope.
    const auto at = s->projectScreen({x, y, y * t5});
    ASSERT_TRUE(at);
    QTest::mouseClick(s->view(), Qt::LeftButton, {}, at->toPoint());
  }
  ASSERT_EQ(s->levelPoints().size(), 3u);
  ASSERT_TRUE(s->levelTilt());
  EXPECT_EQ(s->findChild<QLabel*>("levelTilt")->text(), "Surface tilted by 5.0°");
  EXPECT_TRUE(apply->isEnabled());
  saveScreenshot(s.get(), "viewer_level_panel");
  const int64_t before = s->handle();
  QTest::mouseClick(apply, Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return s->handle() != before && !s->busy(); }));
  EXPECT_EQ(s->tool(), Tool::none);
  EXPECT_TRUE(s->edited());
  EXPECT_EQ(snack(s.get()), "Cloud levelled. Undo: ↩ button at the top right.");
  const CloudData level = Talvex::instance().fillCloud(s->handle(), 100'000'000);
  float lo = 1e9f, hi = -1e9f;
  // At 5 degrees the floor rises by about 0.35 m over its depth of nearly 4 m. After the levelling
  // its points may differ by less than a centimetre. This works only if the engine keeps the order
  // of the points.
  for (int64_t i = 0; i < floorCount; ++i) lo = std::min(lo, level.positions[size_t(3 * i + 2)]), hi = std::max(hi, level.positions[size_t(3 * i + 2)]);
  EXPECT_LT(hi - lo, 0.01);
  // One undo brings the tilt back.
  s->undoEdit();
  ASSERT_TRUE(waitFor([&] { return s->handle() == before && !s->busy(); }));
  s.reset();
  engine.expectAllClosed();
}

// A storey of the simulator's building tilted 4 degrees: three spots on its
// floor, and the applied levelling leaves the floor horizontal.
TEST_F(ViewerEdits, LevelsATiltedSimulatedStorey)
{
  const quarlis::testing::PlanStorey& storey = quarlis::testing::planStorey(false, 0);
  const auto& c = storey.cloud;
  // The turn is about the x axis: y and z are mixed by the cosine and the sine, and x stays. The
  // tilt to be found is therefore exactly 4 degrees.
  const double a = 4 * std::numbers::pi / 180, ca = std::cos(a), sa = std::sin(a);
  std::vector<std::array<float, 3>> pts;
  std::vector<int64_t> floorIndex;
  for (int64_t i = 0; i < c.count(); ++i) {
    const double x = c.x[size_t(i)], y = c.y[size_t(i)], z = c.z[size_t(i)];
    // Floor points are picked out before the turn, while the floor still has one height: within 1
    // cm of it and not on furniture. Each point of the storey is pushed to pts, so an index taken
    // here is valid in the tilted cloud too.
    if (std::abs(z - storey.truth.floorZ) < 0.01 && !quarlis::testing::onClutter(storey, x, y))
      floorIndex.push_back(i);
    pts.push_back({float(x), float(y * ca - z * sa), float(y * sa + z * ca)});
  }
  ASSERT_GT(floorIndex.size(), 1000u);
  const CloudData tilted = box(pts);
  auto s = open("storey.ply", &tilted);
  choose(*s, Tool::level);
  ASSERT_TRUE(waitFor([&] { return s->tool() == Tool::level; }));
  // Spots on open floor: a quarter, a half and three quarters along the list of floor points.
  for (size_t k : {floorIndex.size() / 4, floorIndex.size() / 2, 3 * floorIndex.size() / 4}) {
    // Real points of the tilted floor serve as spots, spread along the list so that they lie well
    // apart.
    const auto& p = pts[size_t(floorIndex[k])];
    s->addLevelPoint({p[0], p[1], p[2]});
  }
  ASSERT_TRUE(s->levelTilt());
  EXPECT_NEAR(*s->levelTilt(), 4, 0.1);
  const int64_t before = s->handle();
  s->applyLevel();
  ASSERT_TRUE(waitFor([&] { return s->handle() != before && !s->busy(); }));
  const CloudData level = Talvex::instance().fillCloud(s->handle(), 100'000'000);
  // The indices gathered before the turn are used on the levelled cloud, so no point may have been
  // added or lost.
  ASSERT_EQ(level.count, int64_t(pts.size()));
  std::vector<double> floor;
  for (int64_t i : floorIndex)
    floor.insert(floor.end(), level.positions.begin() + 3 * i, level.positions.begin() + 3 * i + 3);
  // The floor's own points are fitted again after the edit. The angle of their normal to the
  // vertical is what is left of the tilt, and it may be a tenth of a degree at most.
  const auto n = ransacPlaneNormal(floor, int64_t(floorIndex.size()), 0.01);
  ASSERT_TRUE(n);
  // Rounding can push the z part just above 1, where the arc cosine isn't a number, so it is
  // clamped first.
  EXPECT_LT(std::acos(std::clamp((*n)[2], -1.0, 1.0)) * 180 / std::numbers::pi, 0.1);
  s.reset();
  engine.expectAllClosed();
}

TEST_F(ViewerEdits, LevellingEdgeCases)
{
  // A sparse floor: too few points around the click.
  const CloudData sparse = tiltedRoom(2, 0, 2);
  // The bag goes into the scan folder, one level above the folder with the clouds. That is where
  // the screen looks for it, and finding it is what makes the gravity button appear.
  QDir().mkpath(root + "/scan/Point clouds");
  // A file with the right name but other contents. The button is offered because of the name; that
  // the bag can't be read comes out only when it is pressed.
  quarlis::testing::writeFile((root + "/scan/LIDAR_scan.bag").toStdString(), "not a bag");
  // A real bag whose only messages are LiDAR-topic strings: no IMU to read.
  QDir().mkpath(root + "/noimu/Point clouds");
  const auto made = runPython(R"(
import sys, rosbag
from std_msgs.msg import String
with rosbag.Bag(sys.argv[1], 'w') as b:
    for i in range(5):
        b.write('/livox/lidar', String(data='sweep %d' % i))
)",
                              {(root + "/noimu/LIDAR_scan.bag").toStdString()}, "python3-rosbag");
  // The second case rests on this file being a proper bag. If it couldn't be made, the loop would
  // test an unreadable bag twice.
  ASSERT_EQ(made.exitCode, 0) << made.err;
  for (const char* scan : {"scan", "noimu"}) {
    SCOPED_TRACE(scan);
    auto s = open(QStringLiteral("%1/Point clouds/sparse.ply").arg(scan), &sparse);
    choose(*s, Tool::level);
    ASSERT_TRUE(waitFor([&] { return s->tool() == Tool::level; }));
    // Without a plane the tool has no normal, says so and keeps the apply button off, which is a
    // different state from a plane that is too steep.
    s->addLevelPoint({3, 3, 0});
    EXPECT_FALSE(s->levelNormal());
    EXPECT_TRUE(s->findChild<QLabel*>("levelNoSurface")->isVisibleTo(s.get()));
    EXPECT_FALSE(s->findChild<QPushButton*>("levelApply")->isEnabled());
    // A bag without readable IMU data: the gravity button fails with its message.
    auto* autoLevel = s->findChild<QPushButton*>("levelAuto");
    ASSERT_TRUE(autoLevel->isVisibleTo(s.get()));
    QTest::mouseClick(autoLevel, Qt::LeftButton);
    settle(*s);
    EXPECT_TRUE(s->undoStack().empty());
    EXPECT_EQ(snack(s.get()), "Automatic levelling impossible (no readable IMU in the bag). Use the manual method below.");
    s.reset();
  }
  engine.expectAllClosed();
}

// --- re-registration --------------------------------------------------------------------------------

// Two walls far from a cupboard (1 x 0.6 x 2 m, its points last) that
// drifted by `shift` metres east and `turn` degrees about its centre (3, 2).
CloudData cupboardRoom(double shift, double turn, std::vector<std::array<float, 3>>* original = nullptr)
{
  std::vector<std::array<float, 3>> pts;
  // The walls give 8000 points and come first. The cupboard follows from index 8000, and the tests
  // use that limit to tell what must move from what must not.
  for (int i = 0; i < 4000; ++i) {
    pts.push_back({0, float((i % 80) * 0.075), float((i / 80) * 0.05)});
    pts.push_back({float((i % 80) * 0.1), 6.0f, float((i / 80) * 0.05)});
  }
  const double a = turn * std::numbers::pi / 180, c = std::cos(a), s = std::sin(a);
  for (int i = 0; i < 3000; ++i) {
    // Twenty points along x, twelve along y, and layers of 240 points 16 cm apart. The x values
    // run from 2.5 to 3.45, so their mean is 2.975 and not the 3 about which the cupboard is
    // turned.
    const double x = 2.5 + (i % 20) * 0.05, y = 1.7 + ((i / 20) % 12) * 0.05, z = (i / 240) * 0.16;
    if (original)
      original->push_back({float(x), float(y), float(z)});
    // The turn is made about (3, 2) and the shift added afterwards, so the centre itself moves by
    // exactly the shift. The original gets the same point before either.
    const double ex = x - 3, ey = y - 2;
    pts.push_back({float(3 + c * ex - s * ey + shift), float(2 + s * ex + c * ey), float(z)});
  }
  return box(pts);
}

TEST_F(ViewerEdits, ReRegisterACupboard)
{
  std::vector<std::array<float, 3>> original;
  const CloudData drifted = cupboardRoom(0.3, 2, &original);
  auto s = open("cupboard.ply", &drifted);
  // From above, a polygon around the footprint takes in the cupboard over its whole height and
  // keeps clear of the walls.
  s->controller().preset("top");
  QTest::qWait(10);
  choose(*s, Tool::recaler);
  ASSERT_TRUE(waitFor([&] { return s->tool() == Tool::recaler; }));
  // No grab without a selection: the camera keeps the drag.
  EXPECT_FALSE(s->recalerGrabStart(QPointF(700, 400)));
  // The lasso: the cupboard's footprint with a margin, clicked on the view.
  std::vector<QPointF> corners;
  for (const auto& [x, y] : {std::pair{2.2, 1.4}, std::pair{3.9, 1.4}, std::pair{3.9, 2.6}, std::pair{2.2, 2.6}})
    corners.push_back(*s->projectScreen({x, y, 1}));
  // The button is checked before each click, so i is the number of vertices already placed: three
  // of them are needed.
  auto* select = s->findChild<QPushButton*>("recalerSelect");
  for (size_t i = 0; i < corners.size(); ++i) {
    EXPECT_EQ(select->isEnabled(), i >= 3);
    QTest::mouseClick(s->view(), Qt::LeftButton, {}, corners[i].toPoint());
  }
  EXPECT_TRUE(select->isEnabled());
  QTest::mouseClick(select, Qt::LeftButton);
  ASSERT_TRUE(s->recalSelected());
  EXPECT_EQ(s->recalCount(), 3000);
  EXPECT_EQ(s->findChild<QLabel*>("recalerSelected")->text(), "3 000 points selected.");
  auto* apply = s->findChild<QPushButton*>("recalerApply");
  EXPECT_FALSE(apply->isEnabled());
  // Twelve fine turns: 3.0 degrees; reset disables apply again.
  for (int i = 0; i < 12; ++i) QTest::mouseClick(s->findChild<QPushButton*>(QString::fromUtf8("recaler⟳")), Qt::LeftButton);
  // Twelve presses make 3.0 degrees, a quarter of a degree each. The label gives the shift on the
  // ground, the turn and the change of height in this order.
  EXPECT_EQ(s->movLabel(), QString::fromUtf8("0.00 m · 3.0° · ↕ 0.00 m"));
  EXPECT_TRUE(apply->isEnabled());
  QTest::mouseClick(s->findChild<QPushButton*>("recalerReset"), Qt::LeftButton);
  EXPECT_FALSE(apply->isEnabled());
  saveScreenshot(s.get(), "viewer_recaler_selected");

  // The inverse move about the pivot: turn back 2 degrees, then the shift that lands the centre.
  const Vec3d p = *s->recalPivot();
  // The drift was 2 degrees, so the way back is -2. The tool turns about its own pivot, the mean
  // of the selected points, and not about the cupboard's centre, which is why the shift isn't
  // simply -0.3.
  const double a = -2 * std::numbers::pi / 180, c = std::cos(a), sn = std::sin(a);
  const double qx = 3.3 - p[0], qy = 2 - p[1];  // the drifted centre from the pivot
  // The move takes the drifted centre (3.3, 2) to pivot + turned offset + shift. The shift is
  // whatever is missing to reach (3, 2). Without any turn this would be 3 - 3.3 = -0.3.
  const double dx = 3 - (p[0] + c * qx - sn * qy), dy = 2 - (p[1] + sn * qx + c * qy);
  // An engine refusal keeps the selection and the move.
  engine.transformFails = true;
  s->setRecalMove(dx, dy, 0, a);
  s->applyRecalage();
  settle(*s);
  // After a refusal the user can press the button again: both the selection and the move that was
  // set are still there.
  EXPECT_TRUE(s->recalSelected());
  EXPECT_EQ(s->recalMove()[3], a);
  engine.transformFails = false;
  const int64_t before = s->handle();
  QTest::mouseClick(apply, Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return s->handle() != before && !s->busy(); }));
  EXPECT_EQ(snack(s.get()), "3 000 points realigned.");
  EXPECT_FALSE(s->recalSelected());
  EXPECT_TRUE(s->findChild<QPushButton*>("recalerSelect")->isVisibleTo(s.get()));
  EXPECT_TRUE(s->edited());
  const std::vector<float> now = engineCloud(s->handle());
  ASSERT_EQ(now.size(), drifted.positions.size());
  double worst = 0;
  // The cupboard's points start at index 8000 in the new cloud as well. Each coordinate is
  // compared with the position before the drift, and the worst difference has to stay under a
  // millimetre.
  for (size_t i = 0; i < original.size(); ++i)
    for (int k = 0; k < 3; ++k)
      worst = std::max(worst, std::abs(double(now[3 * (8000 + i) + size_t(k)]) - original[i][size_t(k)]));
  EXPECT_LT(worst, 0.001);
  // The walls are compared exactly: points outside the selection must not even be rounded
  // differently.
  EXPECT_TRUE(std::equal(now.begin(), now.begin() + 3 * 8000, drifted.positions.begin()));
  // The same on the cloud as saved, read by Open3D: the cupboard home, the walls untouched.
  const std::optional<QString> saved = s->writeCloudFile(s->handle(), "realigned");
  ASSERT_TRUE(saved);
  // The expected cloud is the drifted one with the cupboard's points replaced by their originals,
  // in the same order as the saved file.
  CloudData home = drifted;
  for (size_t i = 0; i < original.size(); ++i)
    std::copy(original[i].begin(), original[i].end(), home.positions.begin() + 3 * (8000 + i));
  const std::string verdict = py(R"(
import sys, numpy as np, open3d as o3d
got = np.asarray(o3d.io.read_point_cloud(sys.argv[1]).points)
want = np.fromfile(sys.argv[2], dtype='<f4').reshape(-1, 3).astype(np.float64)
err = np.abs(got - want).max(axis=1)
print(len(got), len(want), int(err[8000:].max() < 1e-3), int(err[:8000].max() < 1e-6))
)",
                                 {saved->toStdString(), writeRaw(root + "/home.f32", home).toStdString()});
  // All 11000 points are there, the cupboard is within a millimetre, and the walls agree to a
  // millionth of a metre as read back from the file.
  EXPECT_EQ(verdict, "11000 11000 1 1\n");
  s->undoEdit();
  ASSERT_TRUE(waitFor([&] { return s->handle() == before && !s->busy(); }));
  s.reset();
  engine.expectAllClosed();
}

// A display capped below the cloud's size: the lasso counts and moves every
// engine point inside it, not only the ones drawn.
TEST_F(ViewerEdits, ReRegisterBeyondTheDisplayCap)
{
  std::vector<std::array<float, 3>> original;
  // The cupboard is shifted only, not turned, so the way back is a plain -0.3 along x wherever the
  // pivot lies.
  const CloudData drifted = cupboardRoom(0.3, 0, &original);
  const QString path = root + "/capped.ply";
  writePly(path, drifted);
  const int64_t h = Talvex::instance().openCloudFile(path);
  ASSERT_GE(h, 1);
  engine.made.push_back(h);
  // What a capped copy holds: one point in four, bounds of the whole cloud.
  CloudData shown;
  // Every fourth point is drawn, so about 750 of the cupboard's 3000 are in the copy on screen.
  for (int64_t i = 0; i < drifted.count; i += 4) {
    shown.positions.insert(shown.positions.end(), drifted.positions.begin() + 3 * i, drifted.positions.begin() + 3 * i + 3);
    ++shown.count;
  }
  // A thinned copy keeps the bounds of the whole cloud; bounds taken from the drawn points could
  // come out smaller.
  std::copy(std::begin(drifted.min), std::end(drifted.min), shown.min);
  std::copy(std::begin(drifted.max), std::end(drifted.max), shown.max);
  auto s = std::make_unique<ViewerScreen>(std::make_shared<const CloudData>(std::move(shown)), "capped.ply", h, path,
                                          engine.make());
  s->resize(1400, 800);
  s->show();
  ASSERT_TRUE(waitFor([&] { return s->view() && s->view()->framed(); }));
  s->controller().preset("top");
  QTest::qWait(10);
  choose(*s, Tool::recaler);
  ASSERT_TRUE(waitFor([&] { return s->tool() == Tool::recaler; }));
  s->lasso().clear();
  for (const auto& [x, y] : {std::pair{2.2, 1.4}, std::pair{3.9, 1.4}, std::pair{3.9, 2.6}, std::pair{2.2, 2.6}})
    s->lasso().push_back(*s->projectScreen({x, y, 1}));
  s->recalerSelect();
  ASSERT_TRUE(s->recalSelected());
  // The count is that of the engine's cloud. Counting on the drawn copy would give about a quarter
  // of it.
  EXPECT_EQ(s->recalCount(), 3000);
  EXPECT_EQ(s->findChild<QLabel*>("recalerSelected")->text(), "3 000 points selected.");
  s->setRecalMove(-0.3, 0, 0, 0);
  const int64_t before = s->handle();
  QTest::mouseClick(s->findChild<QPushButton*>("recalerApply"), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return s->handle() != before && !s->busy(); }));
  EXPECT_EQ(snack(s.get()), "3 000 points realigned.");
  const std::vector<float> now = engineCloud(s->handle());
  // The edit has to return the whole cloud and not the thinned one.
  ASSERT_EQ(now.size(), size_t(3 * drifted.count));
  double worst = 0;
  for (size_t i = 0; i < original.size(); ++i)
    for (int k = 0; k < 3; ++k)
      worst = std::max(worst, std::abs(double(now[3 * (8000 + i) + size_t(k)]) - original[i][size_t(k)]));
  EXPECT_LT(worst, 0.001);
  EXPECT_TRUE(std::equal(now.begin(), now.begin() + 3 * 8000, drifted.positions.begin()));
  s.reset();
  engine.expectAllClosed();
}

TEST_F(ViewerEdits, ReRegisterHandlesAndEdges)
{
  const CloudData drifted = cupboardRoom(0, 0);
  auto s = open("cupboard.ply", &drifted);
  s->controller().preset("top");
  QTest::qWait(10);
  choose(*s, Tool::recaler);
  ASSERT_TRUE(waitFor([&] { return s->tool() == Tool::recaler; }));
  // A range shorter than 50 drawn points: nothing, and the message when engaged.
  const double n = double(drifted.count);
  // Ranges are given as fractions of the scan order. Forty points out of 11000 are too few; while
  // the range is only being tried this passes without a word, and the message comes when it is
  // engaged.
  s->recalerRange({0.5, 0.5 + 40 / n});
  EXPECT_FALSE(s->recalPreview());
  s->recalerRange({0.5, 0.5 + 40 / n}, true);
  EXPECT_EQ(snack(s.get()), "No point in this outline.");
  EXPECT_FALSE(s->recalSelected());
  // The cupboard as the last stretch of the scan order.
  s->recalerRange({8000 / n, 1.0}, true);
  ASSERT_TRUE(s->recalSelected());
  EXPECT_EQ(s->recalCount(), 3000);
  // The pivot is the mean of the selected points. Along x they run from 2.5 to 3.45 in even steps,
  // which gives 2.975.
  EXPECT_NEAR((*s->recalPivot())[0], 2.975, 1e-3);

  // The handles: 29/40 px moves, 31/25 px turns, a tie moves (seen closer).
  s->view()->camera.target = *s->recalPivot();
  // Three times closer, so that the two handles are far enough apart on screen for their reaches
  // to be told from each other.
  s->view()->camera.distance /= 3;
  const QPointF centre = *s->recalerHandleCentre(), rot = *s->recalerHandleRot();
  const double apart = std::hypot(rot.x() - centre.x(), rot.y() - centre.y());
  ASSERT_GT(apart, 40);
  const QPointF u = (rot - centre) / apart;
  struct Grab {
    double fromCentre;
    const char* kind;
  };
  // The three places are just inside the reach of the pivot handle, just inside that of the
  // turning handle, and midway between the two. At equal distance the move wins. If the handles
  // are more than 60 pixels apart, the middle is out of reach of both, so the expectation is
  // worked out from the distances.
  for (const Grab& g : {Grab{29, "move"}, Grab{apart - 25, "rot"}, Grab{apart / 2, "move"}}) {
    const QPointF at = centre + u * g.fromCentre;
    const bool reach = std::hypot(at.x() - centre.x(), at.y() - centre.y()) <= 30 ||
                       std::hypot(at.x() - rot.x(), at.y() - rot.y()) <= 26;
    ASSERT_EQ(s->recalerGrabStart(at), reach) << g.fromCentre;
    if (reach) {
      EXPECT_EQ(s->recalerGrabKind(), QString::fromLatin1(g.kind)) << g.fromCentre;
    }
    // Ends the grab in each case, so that the next one starts with nothing held.
    s->recalerGrabEnd();
  }
  EXPECT_FALSE(s->recalerGrabStart(centre + QPointF(0, 200)));
  // Dragging the pivot handle 1 m east.
  const Vec3d q = s->recalerPivotWorld();
  // One metre along x at the height of the pivot, as seen on screen. Dragging to that pixel has to
  // give a move of one metre.
  const QPointF east = *s->projectScreen({q[0] + 1, q[1], q[2]});
  drag(s->view(), {centre, (centre + east) / 2, east});
  EXPECT_NEAR(s->recalMove()[0], 1, 0.01);
  EXPECT_NEAR(s->recalMove()[1], 0, 0.01);
  // Dragging the pivot handle shifts without turning, so the angle must be exactly 0 and not
  // merely small.
  EXPECT_EQ(s->recalMove()[3], 0);
  s->setRecalMove(1, 0, 0, 0);
  EXPECT_EQ(s->movLabel(), QString::fromUtf8("1.00 m · 0.0° · ↕ 0.00 m"));
  // The panel's projection and even-odd test agree with the engine's count.
  s->clearRecalage();
  s->lasso() = {{300, 150}, {1100, 200}, {700, 420}, {1050, 650}, {350, 600}};
  s->recalerSelect();
  ASSERT_TRUE(s->recalSelected());
  const ViewProj v = s->vp();
  std::vector<double> flat = {300, 150, 1100, 200, 700, 420, 1050, 650, 350, 600};
  // The engine takes the polygon as one list of alternating x and y. Its count for the same view
  // must equal the one the panel worked out on its own.
  EXPECT_EQ(s->recalCount(), Talvex::instance().countPolygon(s->handle(), std::vector<double>(v.begin(), v.end()),
                                                             flat, s->viewportSize().width(),
                                                             s->viewportSize().height()));
  // A lasso where only points behind the eye would project: nothing selected.
  s->clearRecalage();
  // (Eye past the far wall looking away: every point lies behind it.)
  s->view()->camera.target = {3, 7, 1};
  // The camera is placed past the far wall and turned away from the room, and the polygon covers
  // the whole view. Behind the eye the projection would still give pixels inside it, so only the
  // test of the depth can leave the selection empty.
  s->view()->camera.distance = 0.5;
  s->view()->camera.pitch = 0;
  s->view()->camera.yaw = std::numbers::pi;
  s->lasso() = {{0, 0}, {1400, 0}, {1400, 800}, {0, 800}};
  s->recalerSelect();
  EXPECT_FALSE(s->recalSelected());
}

// Checks by hand the form of matrix that the re-registration uses: a turn about a point, with the
// shift that keeps this point in place, stored column by column.
TEST(Recaler, MatrixAndPolygon)
{
  // theta = 90 degrees about (10, 0): (11, 0, z) goes to (10, 1, z + dz).
  struct Fixture {
    double theta = std::numbers::pi / 2, px = 10, py = 0;
    std::array<double, 16> m() const
    {
      const double c = std::cos(theta), s = std::sin(theta);
      // The shift is the pivot minus the turned pivot. For 90 degrees about (10, 0) the turned
      // pivot is (0, 10), so the shift is (10, -10), and (11, 0) goes to (0, 11) + (10, -10) =
      // (10, 1).
      return {c, s, 0, 0, -s, c, 0, 0, 0, 0, 1, 0, px - (c * px - s * py), py - (s * px + c * py), 0.25, 1};
    }
  } f;
  const auto m = f.m();
  const double x = 11, y = 0, z = 2;
  EXPECT_NEAR(m[0] * x + m[4] * y + m[8] * z + m[12], 10, 1e-12);
  EXPECT_NEAR(m[1] * x + m[5] * y + m[9] * z + m[13], 1, 1e-12);
  EXPECT_NEAR(m[2] * x + m[6] * y + m[10] * z + m[14], 2.25, 1e-12);
  const std::vector<QPointF> square = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};
  EXPECT_TRUE(inPoly(square, 5, 5));
  EXPECT_FALSE(inPoly(square, 15, 5));
  // A polygon without vertices has no inside, and the loop over its edges must cope with having
  // none.
  EXPECT_FALSE(inPoly({}, 0, 0));
}

// --- exports --------------------------------------------------------------------------------------

TEST(ViewerExports, SplatChoicesAndNames)
{
  auto keys = [](int64_t count) {
    QStringList out;
    for (const auto& [key, n] : ViewerScreen::splatChoices(count)) out << key + '=' + QString::number(n);
    return out.join(' ');
  };
  // A quality is offered when the cloud has more points than it asks for: 2 million points get the
  // first one only, 20 million all four. A cloud smaller than the first quality is offered once,
  // with all its points.
  EXPECT_EQ(keys(2'000'000), "splat_q_web=1000000");
  EXPECT_EQ(keys(500'000), "splat_q_web=500000");
  EXPECT_EQ(keys(20'000'000), "splat_q_web=1000000 splat_q_std=3000000 splat_q_fin=10000000 splat_q_max=15000000");
  EXPECT_EQ(std::llround(500'000.0 * 56 / 1048576), 27);
  TempDir tmp;
  const QString folder = QString::fromStdString(tmp.path());
  // Half a million is labelled 1M too, so both calls want the same name. The second finds it taken
  // and gets -1, whereas a second copy of a cloud starts at -2.
  EXPECT_EQ(ViewerScreen::splatPath(folder, "scan", 500'000), folder + "/scan-splat-1M.ply");
  quarlis::testing::writeFile((folder + "/scan-splat-1M.ply").toStdString(), "x");
  EXPECT_EQ(ViewerScreen::splatPath(folder, "scan", 1'000'000), folder + "/scan-splat-1M-1.ply");
}

TEST_F(ViewerEdits, ExportsBesideTheCloud)
{
  auto s = open("scan 01.ply", room().get());
  // A file that isn't a cloud at all still counts as taken: the names are tested for existence,
  // and this file must not be overwritten.
  quarlis::testing::writeFile((root + "/scan 01-2.ply").toStdString(), "taken");
  // The name "scan 01.ply" is taken by the cloud itself: PLY goes to -3.
  struct Case {
    int index;
    const char* file;
  };
  // The first field is the index of the format in the export menu, as the file names beside it
  // show. The other endings are still free, so those files get the cloud's name without a number.
  for (const Case& c : {Case{1, "scan 01-3.ply"}, Case{0, "scan 01.xyz"}, Case{2, "scan 01.e57"}, Case{5, "scan 01.las"}}) {
    s->exportCloud(c.index);
    EXPECT_TRUE(QFileInfo::exists(root + '/' + c.file)) << c.file;
    EXPECT_EQ(snack(s.get()), QStringLiteral("Saved: ") + c.file);
  }
  // Counts and bounds of the PLY and XYZ as Open3D and NumPy read them.
  const std::string out = py(R"PY(
import sys, numpy as np, open3d as o3d
a = np.asarray(o3d.io.read_point_cloud(sys.argv[1]).points)
b = np.loadtxt(sys.argv[2], usecols=(0, 1, 2))
print(len(a), len(b), int(np.allclose(a.min(axis=0), b.min(axis=0), atol=1e-3)))
)PY",
                             {(root + "/scan 01-3.ply").toStdString(), (root + "/scan 01.xyz").toStdString()});
  EXPECT_EQ(QString::fromStdString(out).trimmed(), QStringLiteral("%1 %1 1").arg(s->engineCount()));
  // CloudCompare opens the PLY and saves the same number of points.
  {
    TempDir ccDir;
    const std::string copy = ccDir.file("export.ply");
    // The copy sits alone in a folder of its own. CloudCompare writes its result beside the input
    // under a name it chooses, so the only .asc file there has to be the one looked for.
    QFile::copy(root + "/scan 01-3.ply", QString::fromStdString(copy));
    const auto cc = quarlis::testing::runPeer(
        {"xvfb-run", "-a", "CloudCompare", "-SILENT", "-O", copy, "-C_EXPORT_FMT", "ASC", "-SAVE_CLOUDS"},
        "cloudcompare xvfb");
    ASSERT_EQ(cc.exitCode, 0) << cc.out << cc.err;
    QStringList saved = QDir(QString::fromStdString(ccDir.path())).entryList({"*.asc"});
    ASSERT_EQ(saved.size(), 1) << cc.out;
    const QString text =
        QString::fromStdString(quarlis::testing::readFile(ccDir.path() + '/' + saved[0].toStdString()));
    // The text export has one line per point, so the lines that aren't empty give the count.
    EXPECT_EQ(text.split('\n', Qt::SkipEmptyParts).size(), s->engineCount());
  }
  // LAS read from its public layout, E57 by the independent checker: counts
  // and bounds equal the engine's.
  const CloudData& shown = *s->cloudData();
  // The script reads the start and the length of the records from the header, takes the three
  // whole numbers at the start of each record and applies scale and origin. It therefore tests the
  // stored coordinates and not the bounds written in the header.
  const std::string las = py(R"PY(
import sys, struct, numpy as np
b = open(sys.argv[1], 'rb').read()
off, = struct.unpack_from('<I', b, 96)
reclen, count = struct.unpack_from('<HI', b, 105)
scale = np.array(struct.unpack_from('<3d', b, 131)); origin = np.array(struct.unpack_from('<3d', b, 155))
rec = np.frombuffer(b, dtype=np.uint8, count=count * reclen, offset=off).reshape(count, reclen)
xyz = rec[:, :12].copy().view('<i4').astype(np.float64) * scale + origin
print(count, ' '.join('%.4f' % v for v in np.concatenate([xyz.min(axis=0), xyz.max(axis=0)])))
)PY",
                             {(root + "/scan 01.las").toStdString()});
  QStringList want{QString::number(s->engineCount())};
  for (double v : {shown.min[0], shown.min[1], shown.min[2], shown.max[0], shown.max[1], shown.max[2]})
    want << QString::number(v, 'f', 4);
  const QStringList gotLas = QString::fromStdString(las).trimmed().split(' ');
  ASSERT_EQ(gotLas.size(), 7) << las;
  EXPECT_EQ(gotLas[0], want[0]);
  // LAS stores coordinates as multiples of a step, so they are compared with a tolerance of a
  // millimetre.
  for (int k = 1; k < 7; ++k) EXPECT_NEAR(gotLas[k].toDouble(), want[k].toDouble(), 1e-3) << k;
  const auto e57 = runPython(quarlis::testing::kE57Check, {(root + "/scan 01.e57").toStdString(), "lengths"},
                             "python3-lxml python3-crcmod");
  ASSERT_EQ(e57.exitCode, 0) << e57.err;
  const QJsonObject values =
      QJsonDocument::fromJson(QByteArray::fromStdString(e57.out)).object()["values"].toObject();
  int k = 0;
  for (const char* axis : {"cartesianX", "cartesianY", "cartesianZ"}) {
    // The checker returns all the values of each axis, so the number of points is tested for each
    // of the three before the bounds are.
    const QJsonArray a = values[axis].toArray();
    ASSERT_EQ(a.size(), s->engineCount()) << axis;
    double lo = 1e300, hi = -1e300;
    for (const QJsonValue& v : a) lo = std::min(lo, v.toDouble()), hi = std::max(hi, v.toDouble());
    EXPECT_NEAR(lo, shown.min[k], 1e-3) << axis;
    EXPECT_NEAR(hi, shown.max[k], 1e-3) << axis;
    ++k;
  }
  // A light splat in the project's Gaussian folder, named after the cloud.
  s->writeSplatLight(500'000);
  settle(*s);
  EXPECT_TRUE(QFileInfo::exists(root + "/Gaussian/scan 01-splat-1M.ply"));
  EXPECT_TRUE(snack(s.get()).startsWith("Light splat: ")) << snack(s.get()).toStdString();
  // A name with non-ASCII letters and a colon.
  auto odd = open(QString::fromUtf8("été:1.ply"), room().get());
  // The name is cleaned on export, with the result that TextsNamesAndAngles expects for it.
  odd->exportCloud(1);
  EXPECT_TRUE(QFileInfo::exists(root + "/_t__1.ply"));
}

// The ground relief through QUARLIS_RELIEF_OUT: a PNG that GDAL places
// with its world file at the cloud's geographic offset.
TEST_F(ViewerEdits, GroundReliefWithItsWorldFile)
{
  // A regular grid, 5 cm apart: x from 2 to 12 and y from 1 to 7. That makes 201 by 121 points,
  // the size in pixels that the relief must have at 5 cm per pixel.
  std::vector<std::array<float, 3>> pts;
  for (int i = 0; i <= 200; ++i)
    for (int j = 0; j <= 120; ++j) {
      const double x = 2 + i * 0.05, y = 1 + j * 0.05;
      pts.push_back({float(x), float(y), float(0.04 * std::sin(3 * x) * std::cos(2 * y))});
    }
  const CloudData ground = box(pts);
  writePly(root + "/ground.ply", ground);
  const int64_t h = Talvex::instance().openCloudFile(root + "/ground.ply");
  ASSERT_GE(h, 1);
  engine.made.push_back(h);
  ViewerEngine e = engine.make();
  // Stands in for the offset of a georeferenced cloud. Its decimals differ from those of the grid,
  // so a coordinate that left it out or added it twice would be seen.
  e.geoOffset = [](int64_t) { return std::vector<double>{651000.5, 6862000.25, 40}; };
  auto s = std::make_unique<ViewerScreen>(std::make_shared<const CloudData>(Talvex::instance().fillCloud(h)),
                                          "ground.ply", h, root + "/ground.ply", e);
  s->resize(1400, 800);
  s->show();
  ASSERT_TRUE(waitFor([&] { return s->view() && s->view()->framed(); }));

  struct Case {
    const char* out;
    const char* world;
  };
  // With the ending .png the world file takes .pgw in its place. An ending that isn't known as a
  // picture stays, and .pgw is added after it.
  for (const Case& c : {Case{"relief.png", "relief.pgw"}, Case{"relief.data", "relief.data.pgw"}}) {
    SCOPED_TRACE(c.out);
    const QString out = root + '/' + c.out;
    qputenv("QUARLIS_RELIEF_OUT", out.toUtf8());
    s->exportGroundRelief();
    // The relief is computed in the background: the call returns at once and the screen reports
    // that it is busy.
    EXPECT_TRUE(s->busy());
    settle(*s);
    // The variable belongs to the whole process, so it is removed as soon as the export has
    // finished with it.
    qunsetenv("QUARLIS_RELIEF_OUT");
    EXPECT_TRUE(snack(s.get()).startsWith(QString::fromUtf8("Shaded relief 201×121 px · 5.0 cm/px · ")))
        << snack(s.get()).toStdString();
    const std::string world = quarlis::testing::readFile((root + '/' + c.world).toStdString());
    // The six lines are the pixel width, two zeros for no rotation, the negative pixel height, and
    // the centre of the top left pixel. East: 651000.5 + 2 + half a pixel of 0.025 = 651002.525.
    // North: 6862000.25 + 7 - 0.025 = 6862007.225.
    EXPECT_EQ(world, "0.050000\n0.0\n0.0\n-0.050000\n651002.525000\n6862007.225000\n");
  }
  const auto info = quarlis::testing::runPeer({"gdalinfo", "-json", (root + "/relief.png").toStdString()}, "gdal-bin");
  ASSERT_EQ(info.exitCode, 0) << info.err;
  const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(info.out)).object();
  EXPECT_EQ(o["size"].toArray(), (QJsonArray{201, 121}));
  const QJsonArray t = o["geoTransform"].toArray();
  ASSERT_EQ(t.size(), 6);
  // GDAL's origin is the top-left corner: the raster's west and north edges plus the offset.
  EXPECT_NEAR(t[0].toDouble(), 651002.5, 1e-6);
  EXPECT_NEAR(t[1].toDouble(), 0.05, 1e-9);
  // GDAL names the corner of the first pixel where the world file names its centre, so half a
  // pixel comes off again: 6862007.225 + 0.025 = 6862007.25.
  EXPECT_NEAR(t[3].toDouble(), 6862007.25, 1e-6);
  EXPECT_NEAR(t[5].toDouble(), -0.05, 1e-9);
  EXPECT_EQ(o["bands"].toArray().size(), 4);

  // Too few ground points: the message and no file.
  const CloudData few = box({{0, 0, 0}, {1, 1, 0}, {2, 0, 1}});
  auto small = open("few.ply", &few);
  qputenv("QUARLIS_RELIEF_OUT", (root + "/few.png").toUtf8());
  // Three points can't give a ground surface. The failure is reported in the bar, and neither the
  // picture nor its world file may be left behind.
  small->exportGroundRelief();
  settle(*small);
  qunsetenv("QUARLIS_RELIEF_OUT");
  EXPECT_EQ(snack(small.get()), "Export failed: Not enough ground points to compute a shaded relief.");
  EXPECT_FALSE(QFileInfo::exists(root + "/few.png"));
  EXPECT_FALSE(QFileInfo::exists(root + "/few.pgw"));
  small.reset();
  s.reset();
  engine.expectAllClosed();
}

// The shown widgets of `panel`'s own layout, in the screen's coordinates.
std::vector<std::pair<QString, QRect>> shownParts(QWidget* panel, QWidget* screen)
{
  std::vector<std::pair<QString, QRect>> out;
  // Only the widgets placed directly in the panel's layout are listed, not what they contain;
  // shownTree goes all the way down.
  QLayout* l = panel->layout();
  for (int i = 0; l && i < l->count(); ++i) {
    QWidget* w = l->itemAt(i)->widget();
    // Spacers and nested layouts have no widget of their own, and hidden or flat ones take no
    // room. All of these are passed over, since they can't cover anything.
    if (!w || !w->isVisible() || w->height() <= 0)
      continue;
    // The position in the layout is added to the name, so that a failure can be traced even when
    // the widgets have no names.
    out.emplace_back(w->objectName() + '#' + QString::number(i),
                     QRect(w->mapTo(screen, QPoint(0, 0)), w->size()));
  }
  return out;
}

// No two parts overlap, and each lies inside the frame that shows them.
void expectLaidOut(QWidget* panel, QWidget* frame, QWidget* screen, const char* when)
{
  SCOPED_TRACE(when);
  const auto parts = shownParts(panel, screen);
  const QRect inside(frame->mapTo(screen, QPoint(0, 0)), frame->size());
  // With fewer than two parts there would be no pair to compare, and an empty panel would pass.
  ASSERT_GE(parts.size(), 2u);
  for (size_t i = 0; i < parts.size(); ++i) {
    EXPECT_TRUE(inside.contains(parts[i].second)) << parts[i].first.toStdString() << " outside its frame";
    // Starts after i, so each pair is looked at once and no part is compared with itself.
    // Rectangles that merely touch don't intersect, so rows without a gap are fine.
    for (size_t j = i + 1; j < parts.size(); ++j)
      EXPECT_FALSE(parts[i].second.intersects(parts[j].second))
          << parts[i].first.toStdString() << " over " << parts[j].first.toStdString();
  }
}

TEST_F(ViewerEdits, GroundControlAndLayersPanelsGrowWithTheirRows)
{
  const auto data = room();
  const QString path = root + "/salle.ply";
  writePly(path, *data);
  const QString marks = root + "/marks.csv";
  QString csv;
  std::vector<Xyz> picks;
  // Five points spread over the storage order, from the first to the last, so that they don't all
  // lie in one place, which would leave the fit undetermined.
  for (int64_t k : {int64_t(0), data->count / 4, data->count / 2, 3 * data->count / 4, data->count - 1}) {
    const float* p = &data->positions[3 * size_t(k)];
    picks.push_back({p[0], p[1], p[2]});
    // Each line holds a name and the pick's coordinates with a constant added to each axis. The
    // transform to be found is therefore a plain shift, apart from rounding to the millimetre.
    csv += QStringLiteral("P%1;%2;%3;%4\n").arg(picks.size()).arg(651000.0 + p[0], 0, 'f', 3)
               .arg(6862000.0 + p[1], 0, 'f', 3).arg(35.0 + p[2], 0, 'f', 3);
  }
  quarlis::testing::writeFile(marks.toStdString(), csv.toStdString());
  const int64_t h = Talvex::instance().openCloudFile(path);
  ASSERT_GE(h, 1);
  engine.made.push_back(h);
  ViewerHooks hooks;
  // Answers the question for a file with the prepared list, so no dialog opens and the import runs
  // to its end in one click.
  hooks.openFile = [marks](const QString&, const QStringList&) { return marks; };
  auto s = std::make_unique<ViewerScreen>(std::make_shared<const CloudData>(Talvex::instance().fillCloud(h)),
                                          "salle.ply", h, path, engine.make(), hooks);
  s->resize(1400, 800);
  s->show();
  ASSERT_TRUE(waitFor([&] { return s->view() && s->view()->framed(); }));

  choose(*s, Tool::gcp);
  ASSERT_TRUE(waitFor([&] { return s->tool() == Tool::gcp; }));
  GcpPanel* panel = s->gcpPanel();
  QTest::qWait(20);
  QTest::mouseClick(panel->findChild<QPushButton*>("gcpImport"), Qt::LeftButton);
  ASSERT_EQ(panel->gcps().size(), 5u);
  // The new rows get their places when the layout's events have run. Measuring at once could read
  // the old sizes.
  QTest::qWait(20);
  expectLaidOut(panel, panel->parentWidget(), s.get(), "after the import");
  for (const Xyz& p : picks)
    panel->pick(p);
  QTest::qWait(20);
  QTest::mouseClick(panel->findChild<QPushButton*>("gcpCompute"), Qt::LeftButton);
  // The picks went in by order of the rows, the same order in which the marks were written, so
  // each mark is paired with its own point. With five pairs the fit must exist.
  ASSERT_TRUE(panel->fit());
  QTest::qWait(20);
  expectLaidOut(panel, panel->parentWidget(), s.get(), "after Compute");

  choose(*s, Tool::slice);
  ASSERT_TRUE(waitFor([&] { return s->tool() == Tool::slice; }));
  for (const char* name : {"rez-de-chaussée", "étage"}) {
    const size_t before = s->layers().size();
    s->findChild<QLineEdit*>("sliceName")->setText(name);
    QTest::mouseClick(s->findChild<QPushButton*>("sliceSave"), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return s->layers().size() == before + 1 && !s->busy(); }));
    QTest::qWait(20);
    auto* layers = s->findChild<LayersPanel*>();
    ASSERT_TRUE(layers);
    // The rows sit in their own column inside the panel.
    QWidget* column = layers->findChild<QWidget*>("mainLayer")->parentWidget();
    expectLaidOut(column, s->findChild<QWidget*>("layersBox"), s.get(), name);
    // One row for the main cloud, one for each earlier layer and one for the new layer: that makes
    // two more than before.
    EXPECT_EQ(shownParts(column, s.get()).size(), before + 2);
  }
  s.reset();
  // Opened again, the cloud's saved layers are listed at once.
  auto again = open("salle.ply");
  // The second opening finds the layers file that the first one wrote beside the cloud, and the
  // layers' clouds next to it.
  ASSERT_TRUE(waitFor([&] { return again->layers().size() == 2; }));
  QTest::qWait(20);
  QWidget* column = again->findChild<LayersPanel*>()->findChild<QWidget*>("mainLayer")->parentWidget();
  expectLaidOut(column, again->findChild<QWidget*>("layersBox"), again.get(), "opened again");
  EXPECT_EQ(shownParts(column, again.get()).size(), 3u);
  again.reset();
  engine.expectAllClosed();
}

// Every shown widget under `box`, by name and place in the screen.
std::vector<std::pair<QString, QRect>> shownTree(QWidget* box, QWidget* screen)
{
  std::vector<std::pair<QString, QRect>> out;
  // findChildren goes through all levels, so labels and buttons inside nested widgets are listed
  // as well.
  for (QWidget* w : box->findChildren<QWidget*>())
    if (w->isVisibleTo(screen) && w->width() > 0 && w->height() > 0)
      out.emplace_back(w->objectName(), QRect(w->mapTo(screen, QPoint(0, 0)), w->size()));
  return out;
}

// The layers panel read as a user reads it: each row as tall as it asks,
// its parts side by side inside it, the rows one under the other, the whole
// inside the panel's frame and clear of the other floating elements.
void expectLayersReadable(ViewerScreen& s, size_t rows, const std::string& when)
{
  // The helper can return early through an ASSERT, which ends only itself. The trace carries the
  // name of the window and the language, so a failure can be matched to its pass.
  SCOPED_TRACE(when);
  QWidget* box = s.findChild<QWidget*>("layersBox");
  ASSERT_TRUE(box && box->isVisibleTo(&s));
  auto* panel = s.findChild<LayersPanel*>();
  ASSERT_TRUE(panel);
  QWidget* column = panel->findChild<QWidget*>("mainLayer")->parentWidget();
  std::vector<QWidget*> shown;
  // The children of a widget also include its layout, which isn't a widget. The cast sorts that
  // out, and hidden rows are left aside.
  for (QObject* o : column->children())
    if (auto* row = qobject_cast<QWidget*>(o); row && row->isVisibleTo(&s))
      shown.push_back(row);
  ASSERT_EQ(shown.size(), rows);
  const QRect frame(box->mapTo(&s, QPoint(0, 0)), box->size());
  for (QWidget* row : shown) {
    SCOPED_TRACE(row->objectName().toStdString());
    // A row lower than its own size hint has been squeezed by the panel, and its text would be cut
    // off although nothing overlaps.
    EXPECT_GE(row->height(), row->sizeHint().height());
    const QRect r(row->mapTo(&s, QPoint(0, 0)), row->size());
    EXPECT_TRUE(frame.contains(r)) << "outside the panel";
    const auto parts = shownTree(row, &s);
    EXPECT_GE(parts.size(), 3u);  // its mark, its name, its eye
    for (size_t i = 0; i < parts.size(); ++i) {
      EXPECT_TRUE(r.contains(parts[i].second)) << parts[i].first.toStdString() << " outside its row";
      for (size_t j = i + 1; j < parts.size(); ++j)
        EXPECT_FALSE(parts[i].second.intersects(parts[j].second))
            << parts[i].first.toStdString() << " over " << parts[j].first.toStdString();
    }
    // Compared with all the other rows and not only the next one, so a row that was placed far off
    // its position is found as well.
    for (QWidget* other : shown)
      if (other != row) {
        EXPECT_FALSE(r.intersects(QRect(other->mapTo(&s, QPoint(0, 0)), other->size())))
            << "over " << other->objectName().toStdString();
      }
  }
  for (const char* name : {"rightToolbar", "nameChip", "toolColumn", "toolPanel", "viewerFooter", "viewBar"}) {
    QWidget* w = s.findChild<QWidget*>(name);
    // Which of these elements are shown depends on the tool and the window, so those that are
    // missing or hidden are skipped. geometry() is given in the coordinates of the parent, which
    // fits the frame for elements placed directly on the screen.
    if (w && w->isVisibleTo(&s)) {
      EXPECT_FALSE(frame.intersects(w->geometry())) << "layers under " << name;
    }
  }
}

// Slices saved and the cloud opened again, in the windows the application
// is used in and in each language: the layers stay readable throughout,
// while the slice tool is still open too.
TEST_F(ViewerEdits, LayersReadableAfterASavedSliceAndWhenOpenedAgain)
{
  const auto data = room();
  for (const QSize size : {QSize(1472, 920), QSize(1600, 1000)})
    for (const char* lang : {"fr", "en", "de", "es", "it"}) {
      const std::string name = std::string(lang) + " " + std::to_string(size.width());
      SCOPED_TRACE(name);
      // Set before the screen is made, so that all its texts are built in this language. Their
      // lengths differ, and with them the sizes of the rows and of the panels around them.
      Loc::instance().setLang(lang);
      // Language and width are part of the file name. Otherwise the layers saved in one pass would
      // be listed again in the next and the row counts would be wrong.
      const QString file = QStringLiteral("salle-%1-%2.ply").arg(lang).arg(size.width());
      auto s = open(file, data.get(), size);
      choose(*s, Tool::slice);
      ASSERT_TRUE(waitFor([&] { return s->tool() == Tool::slice; }));
      for (const char* slice : {"rez-de-chaussée", "étage"}) {
        const size_t before = s->layers().size();
        s->findChild<QLineEdit*>("sliceName")->setText(slice);
        QTest::mouseClick(s->findChild<QPushButton*>("sliceSave"), Qt::LeftButton);
        ASSERT_TRUE(waitFor([&] { return s->layers().size() == before + 1 && !s->busy(); }));
        // The pending events are handled once and the layout is judged right away, with no further
        // wait: it has to be readable as soon as the row is there.
        QCoreApplication::processEvents();
        expectLayersReadable(*s, before + 2, name + " " + slice);
      }
      saveScreenshot(s.get(), QStringLiteral("viewer_layers_saved_%1_%2").arg(lang).arg(size.width()));
      // The second press on the tool's own button leaves it. Its panel goes away, the layers may
      // get another place, and the same checks are made again.
      choose(*s, Tool::slice);
      ASSERT_TRUE(waitFor([&] { return s->tool() == Tool::none; }));
      QCoreApplication::processEvents();
      expectLayersReadable(*s, 3, name + " slice left");
      s.reset();
      // No data are passed, so the file isn't written again: the cloud is opened as it was left,
      // with its layers file beside it.
      auto again = open(file, nullptr, size);
      ASSERT_TRUE(waitFor([&] { return again->layers().size() == 2; }));
      QCoreApplication::processEvents();
      expectLayersReadable(*again, 3, name + " opened again");
      saveScreenshot(again.get(), QStringLiteral("viewer_layers_again_%1_%2").arg(lang).arg(size.width()));
    }
  // The language outlives this test, so English is put back for whatever runs after it.
  Loc::instance().setLang("en");
  engine.expectAllClosed();
}

TEST_F(ViewerEdits, GravityLevellingFromTheScansBag)
{
  // A short scansim scan; its floor written in the sensor's starting frame,
  // which leans by the handle's pitch.
  quarlis::scansim::ScanSimOptions o;
  // The folder and the cloud names below are built on this scan; the cloud is written into its
  // folder so that the screen finds the bag there.
  o.scanName = "grav";
  o.durationSeconds = 4;
  o.pointsPerSweep = 2000;
  // Without accelerometer bias: the simulator's default (0.036 m/s^2 across
  // gravity) alone tilts any gravity reading by 0.2 degrees.
  o.accelBias = {0, 0, 0};
  const auto made = quarlis::scansim::generateScan((root + "/scan").toStdString(), o);
  ASSERT_TRUE(made.ok) << made.error;
  const QStringList truth = QString::fromStdString(quarlis::testing::readFile((root + "/scan/truth/truth.tum").toStdString()))
                                .split('\n', Qt::SkipEmptyParts);
  // The first line of the trajectory that isn't a comment is the pose at the start: a time, three
  // coordinates and a quaternion with its real part last, eight fields in all.
  QStringList first;
  for (const QString& line : truth)
    if (!line.startsWith('#')) {
      first = line.split(' ', Qt::SkipEmptyParts);
      break;
    }
  ASSERT_GE(first.size(), 8);
  const double tx = first[1].toDouble(), ty = first[2].toDouble(), tz = first[3].toDouble();
  const double qx = first[4].toDouble(), qy = first[5].toDouble(), qz = first[6].toDouble(), qw = first[7].toDouble();
  // The rotation matrix of that quaternion. It turns directions from the sensor's frame into the
  // world's, so the floor below needs its transpose to go the other way.
  const double r[3][3] = {{1 - 2 * (qy * qy + qz * qz), 2 * (qx * qy - qz * qw), 2 * (qx * qz + qy * qw)},
                          {2 * (qx * qy + qz * qw), 1 - 2 * (qx * qx + qz * qz), 2 * (qy * qz - qx * qw)},
                          {2 * (qx * qz - qy * qw), 2 * (qy * qz + qx * qw), 1 - 2 * (qx * qx + qy * qy)}};
  std::vector<std::array<float, 3>> pts;
  for (int i = 0; i < 60; ++i)
    for (int j = 0; j < 60; ++j) {
      // A level grid of 6 by 6 m at height 0 around the place where the scan starts. Written in
      // the sensor's frame it leans by the pitch of the sensor, which is the tilt that gravity has
      // to take out.
      const double w[3] = {tx - 3 + i * 0.1 - 0, ty - 3 + j * 0.1, 0.0};
      const double d[3] = {w[0] - tx, w[1] - ty, w[2] - tz};
      // Into the sensor frame: the transpose of the pose's rotation.
      pts.push_back({float(r[0][0] * d[0] + r[1][0] * d[1] + r[2][0] * d[2]),
                     float(r[0][1] * d[0] + r[1][1] * d[1] + r[2][1] * d[2]),
                     float(r[0][2] * d[0] + r[1][2] * d[1] + r[2][2] * d[2])});
    }
  const CloudData leaning = box(pts);
  auto s = open("scan/grav.ply", &leaning);
  ASSERT_TRUE(s->projectBag());
  choose(*s, Tool::level);
  ASSERT_TRUE(waitFor([&] { return s->tool() == Tool::level; }));
  auto* autoLevel = s->findChild<QPushButton*>("levelAuto");
  ASSERT_TRUE(autoLevel->isVisibleTo(s.get()));
  const int64_t before = s->handle();
  QTest::mouseClick(autoLevel, Qt::LeftButton);
  // Reading the bag takes longer than the other edits, hence the larger time limit. If it runs
  // out, the message on screen is printed, since it says why the levelling failed.
  ASSERT_TRUE(waitFor([&] { return s->handle() != before && !s->busy(); }, 20000)) << snack(s.get()).toStdString();
  EXPECT_EQ(s->tool(), Tool::none);
  EXPECT_TRUE(s->edited());
  const CloudData level = Talvex::instance().fillCloud(s->handle());
  // The cloud is nothing but the floor, so all of it can be given to the plane fit, converted to
  // doubles.
  std::vector<double> flat(level.positions.begin(), level.positions.end());
  const auto n = ransacPlaneNormal(flat, level.count, 0.01);
  ASSERT_TRUE(n);
  // What remains of the lean must be under 0.2 degrees. The accelerometer's bias was set to zero
  // above, because by default it alone would use up that allowance.
  EXPECT_LT(std::acos(std::clamp((*n)[2], -1.0, 1.0)) * 180 / std::numbers::pi, 0.2);
  s.reset();

  // The same floor where an extraction puts it, in its trajectory's world
  // frame, the trajectory beside it: level it stays, whatever the pitch.
  ASSERT_TRUE(QFile::copy(root + "/scan/truth/truth.tum", root + "/scan/world.trajectory.txt"));
  // The same grid left in world coordinates, where it is level from the start. The gravity reading
  // is in the sensor's frame and has to be turned by the trajectory before use; applied as it is,
  // it would tilt this floor by the sensor's pitch.
  std::vector<std::array<float, 3>> floor;
  for (int i = 0; i < 60; ++i)
    for (int j = 0; j < 60; ++j)
      floor.push_back({float(tx - 3 + i * 0.1), float(ty - 3 + j * 0.1), 0.0f});
  const CloudData world = box(floor);
  auto w = open("scan/world.ply", &world);
  choose(*w, Tool::level);
  ASSERT_TRUE(waitFor([&] { return w->tool() == Tool::level; }));
  const int64_t unlevelled = w->handle();
  QTest::mouseClick(w->findChild<QPushButton*>("levelAuto"), Qt::LeftButton);
  // A new handle is expected even though the floor was level already: the edit is carried out with
  // next to no turn.
  ASSERT_TRUE(waitFor([&] { return w->handle() != unlevelled && !w->busy(); }, 20000)) << snack(w.get()).toStdString();
  const CloudData still = Talvex::instance().fillCloud(w->handle());
  std::vector<double> kept(still.positions.begin(), still.positions.end());
  const auto up = ransacPlaneNormal(kept, still.count, 0.01);
  ASSERT_TRUE(up);
  // The floor may not have been tilted by more than a tenth of a degree, which is a tighter limit
  // than for the leaning cloud.
  EXPECT_LT(std::acos(std::clamp(std::abs((*up)[2]), 0.0, 1.0)) * 180 / std::numbers::pi, 0.1);
  w.reset();
  engine.expectAllClosed();
}

}  // namespace
}  // namespace quarlis::app
