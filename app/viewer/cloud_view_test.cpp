// The cloud view driven by QTest events: navigation per button and key,
// clicks, the wheel's dolly pick, trackpad gestures, the adaptive stride of
// the CPU road, the merged cloud and the GPU road's fall-back.
#include "app/viewer/cloud_view.h"

#include "testing/qt/widget_test.h"

#include <QNativeGestureEvent>
#include <QPointingDevice>
#include <QTest>
#include <gtest/gtest.h>

#include <cmath>
#include "testing/build_paths.h"

namespace quarlis::app {
namespace {

using quarlis::testing::saveScreenshot;
using quarlis::testing::waitFor;
using V3 = OrbitCamera::Vec3;

// The three axes cycle with coprime periods (97, 89, 13), so points repeat only after 97 * 89 * 13
// = 112,229 of them. The same n always gives the same cloud, which lets tests compare copies by
// value.
std::shared_ptr<CloudData> box(int64_t n, bool colours = true)
{
  auto d = std::make_shared<CloudData>();
  d->count = n;
  d->positions.resize(size_t(3 * n));
  if (colours)
    d->colors.resize(size_t(3 * n));
  for (int64_t i = 0; i < n; ++i) {
    d->positions[3 * i] = float(i % 97) / 97 * 10;
    d->positions[3 * i + 1] = float(i % 89) / 89 * 8;
    d->positions[3 * i + 2] = float(i % 13) / 13 * 3;
    // Channel c runs from 40c to 40c + 49, so the highest value is 129 and the cast to a byte
    // never wraps.
    if (colours)
      for (int c = 0; c < 3; ++c) d->colors[3 * i + c] = uint8_t(40 * c + i % 50);
  }
  // The bounds are set by hand rather than measured. Points stay just below them: the largest x is
  // 96 / 97 * 10, about 9.9.
  d->max[0] = 10, d->max[1] = 8, d->max[2] = 3;
  return d;
}

// Gives the widget position of a world point, as an independent check on camera moves. The matrix
// is column-major; dividing by cw gives -1 to 1 on both axes, and y is flipped because widget y
// grows downwards. For 800 x 600, (0, 0) becomes (400, 300). The point must not lie in the camera
// plane, where cw is 0.
QPointF project(const OrbitCamera& cam, const V3& p, double w, double h)
{
  const auto m = cam.viewProjection(w / h).values;
  const double cw = m[3] * p[0] + m[7] * p[1] + m[11] * p[2] + m[15];
  return {((m[0] * p[0] + m[4] * p[1] + m[8] * p[2] + m[12]) / cw + 1) * 0.5 * w,
          (1 - (m[1] * p[0] + m[5] * p[1] + m[9] * p[2] + m[13]) / cw) * 0.5 * h};
}

// Delivers the event synchronously, so its effect can be checked on the next line. `buttons` is
// the state after the event: a press includes its own button, a release no longer does.
void send(QWidget* w, QEvent::Type type, QPointF pos, Qt::MouseButton button, Qt::MouseButtons buttons,
          Qt::KeyboardModifiers mods = {})
{
  QMouseEvent e(type, pos, w->mapToGlobal(pos), button, buttons, mods);
  QApplication::sendEvent(w, &e);
}

// The angle is in eighths of a degree, 120 to a notch. The pixel delta stays null, as with a plain
// notched mouse.
void wheel(QWidget* w, QPointF pos, int angle)
{
  QWheelEvent e(pos, w->mapToGlobal(pos), QPoint(), QPoint(0, angle), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase,
                false);
  QApplication::sendEvent(w, &e);
}

// The vectors and counters are what the view reported. `pick` and `grab` go the other way: a test
// sets them to choose what the picking and grab callbacks answer, and an empty `pick` means no
// point under the pointer.
struct Recorder {
  std::vector<QPointF> screens, hovers, grabMoves;
  int picks = 0, grabEnds = 0, gpuFailures = 0;
  std::optional<V3> pick;
  bool grab = false;
};

// The callbacks capture `this`, so a fixture must stay where it was built. `view` is declared last
// and is therefore destroyed first, while the recorder and the controller it points to still
// exist.
struct ViewFixture {
  Recorder rec;
  CloudViewController controller;
  std::unique_ptr<CloudView> view;
  // With `shown` false the window system sends no paints, so a test that counts frames or rebuilds
  // has only its own. The size of 800 x 600 is the one passed to project() and to the expected
  // camera moves.
  explicit ViewFixture(std::shared_ptr<const CloudData> data = box(2000), bool navigation = true, bool shown = true)
  {
    view = std::make_unique<CloudView>(config(std::move(data), navigation));
    view->resize(800, 600);
    if (!shown)
      return;
    view->show();
    // A fatal assertion cannot be used in a constructor, hence EXPECT.
    EXPECT_TRUE(QTest::qWaitForWindowExposed(view.get()));
  }
  // Each call gives a fresh configuration tied to the same recorder and controller. Tests change a
  // few fields and pass it to configure(), so the counts carry on across configurations.
  CloudViewConfig config(std::shared_ptr<const CloudData> data, bool navigation = true)
  {
    CloudViewConfig c;
    c.data = std::move(data);
    c.navigation = navigation;
    c.controller = &controller;
    c.onScreen = [this](QPointF p) { rec.screens.push_back(p); };
    c.onHover = [this](QPointF p) { rec.hovers.push_back(p); };
    c.pickWorld = [this](QPointF) {
      ++rec.picks;
      return rec.pick;
    };
    c.onGrabStart = [this](QPointF) { return rec.grab; };
    c.onGrabMove = [this](QPointF p) { rec.grabMoves.push_back(p); };
    c.onGrabEnd = [this] { ++rec.grabEnds; };
    c.onGpuFailed = [this] { ++rec.gpuFailures; };
    return c;
  }
};

// Each case plays one press, drag and release on a new view. The expected camera is a copy taken
// before the press, to which the matching OrbitCamera call is applied with the same pixel shift.
TEST(CloudView, DragsClicksAndKeys)
{
  enum class Expect { orbit, orbitAround, pan, screen, grab, none };
  struct Case {
    const char* name;
    Qt::MouseButton first;
    Qt::MouseButton second;  // NoButton: one button
    Qt::KeyboardModifiers mods;
    bool navigation;
    bool pivot;
    bool grab;
    QPointF move;
    Expect expect;
    int screens;  // onScreen calls
  };
  // The move (0.3, 0.4) is exactly 0.5 px long: it turns the camera by that much and still counts
  // as a click, so this case expects both an orbit and one onScreen call.
  const Case cases[] = {
      {"left orbits", Qt::LeftButton, Qt::NoButton, {}, true, false, false, {30, -12}, Expect::orbit, 0},
      {"left around the picked point", Qt::LeftButton, Qt::NoButton, {}, true, true, false, {40, 25}, Expect::orbitAround, 0},
      {"right pans", Qt::RightButton, Qt::NoButton, {}, true, true, false, {30, 20}, Expect::pan, 0},
      {"middle pans", Qt::MiddleButton, Qt::NoButton, {}, true, false, false, {-15, 8}, Expect::pan, 0},
      {"shift and left pans", Qt::LeftButton, Qt::NoButton, Qt::ShiftModifier, true, false, false, {12, 12}, Expect::pan, 0},
      {"left and right orbit", Qt::LeftButton, Qt::RightButton, {}, true, false, false, {25, 5}, Expect::orbit, 0},
      {"click", Qt::LeftButton, Qt::NoButton, {}, true, false, false, {0, 0}, Expect::none, 1},
      {"half a pixel is still a click", Qt::LeftButton, Qt::NoButton, {}, true, false, false, {0.3, 0.4}, Expect::orbit, 1},
      {"control click reaches nothing", Qt::LeftButton, Qt::NoButton, Qt::ControlModifier, true, false, false, {0, 0}, Expect::none, 0},
      {"erasing paints as it moves", Qt::LeftButton, Qt::NoButton, {}, false, true, false, {20, 0}, Expect::screen, 1},
      {"control brings navigation back", Qt::LeftButton, Qt::NoButton, Qt::ControlModifier, false, true, false, {20, 10}, Expect::orbitAround, 0},
      {"a grabbed handle moves", Qt::LeftButton, Qt::NoButton, {}, true, true, true, {20, 10}, Expect::grab, 0},
  };
  // Away from the middle of the 10 x 8 x 3 box, so that turning around it also shifts the camera
  // target.
  const V3 pivotPoint{6, 3, 1};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ViewFixture f(box(2000), c.navigation);
    f.rec.grab = c.grab;
    if (c.pivot)
      f.rec.pick = pivotPoint;
    CloudView* v = f.view.get();
    const OrbitCamera before = v->camera;
    const QPointF at(400, 300), to = at + c.move;
    Qt::MouseButtons held = c.first;
    send(v, QEvent::MouseButtonPress, at, c.first, held, c.mods);
    if (c.second != Qt::NoButton) {
      held |= c.second;
      send(v, QEvent::MouseButtonPress, at, c.second, held, c.mods);
    }
    // Measured after the press and before the move: the press alone must not shift the picked
    // point, and this is where it has to stay during the drag.
    const QPointF pivotBefore = project(v->camera, pivotPoint, 800, 600);
    // Clicks send no move event at all, so press and release share one position.
    if (!c.move.isNull())
      send(v, QEvent::MouseMove, to, Qt::NoButton, held, c.mods);
    // The second button goes up first, while the first is still held, so the drag ends only with
    // the last release.
    if (c.second != Qt::NoButton) {
      held &= ~c.second;
      send(v, QEvent::MouseButtonRelease, to, c.second, held, c.mods);
    }
    send(v, QEvent::MouseButtonRelease, to, c.first, Qt::NoButton, c.mods);

    OrbitCamera expected = before;
    switch (c.expect) {
      case Expect::orbit: expected.orbit(c.move.x(), c.move.y(), 800, 600); break;
      case Expect::orbitAround: expected.orbitAround(pivotPoint, c.move.x(), c.move.y(), 800, 600); break;
      case Expect::pan: {
        // The scene follows the pointer: the old target lands under the pointer's shift.
        const QPointF moved = project(v->camera, before.target, 800, 600);
        const QPointF centre = project(before, before.target, 800, 600);
        EXPECT_NEAR(moved.x(), centre.x() + c.move.x(), 0.5);
        EXPECT_NEAR(moved.y(), centre.y() + c.move.y(), 0.5);
        // A pan is judged by the pixels above, not by a formula. Taking over the view's camera
        // makes the general comparison below hold for this case.
        expected = v->camera;
        break;
      }
      // The other cases leave `expected` equal to `before`, so the camera must not have moved at
      // all.
      default: break;
    }
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(v->camera.target[i], expected.target[i], 1e-9);
    EXPECT_NEAR(v->camera.yaw, expected.yaw, 1e-12);
    EXPECT_NEAR(v->camera.pitch, expected.pitch, 1e-12);
    EXPECT_NEAR(v->camera.distance, expected.distance, 1e-12);
    // Turning around a picked point must keep it under the same pixel, which the camera numbers
    // alone would not show.
    if (c.expect == Expect::orbitAround) {
      const QPointF after = project(v->camera, pivotPoint, 800, 600);
      EXPECT_NEAR(after.x(), pivotBefore.x(), 0.5);
      EXPECT_NEAR(after.y(), pivotBefore.y(), 0.5);
    }
    EXPECT_EQ(int(f.rec.screens.size()), c.screens);
    // Dragging a handle counts as interaction too, though the camera stays still. The case runs no
    // event loop after its events, so the interaction timer cannot have ended it yet.
    const bool moves = c.expect != Expect::none && c.expect != Expect::screen;
    EXPECT_EQ(v->interacting(), moves);
    if (c.expect == Expect::grab) {
      // Only the move is reported as a grab move; the press and the release add none.
      EXPECT_EQ(f.rec.grabMoves, std::vector<QPointF>{to});
      EXPECT_EQ(f.rec.grabEnds, 1);
    }
    // Only a plain primary press with navigation (or Control) picks a pivot.
    const bool picks = !c.grab && (c.navigation || c.mods & Qt::ControlModifier) && c.first == Qt::LeftButton;
    // The count is exact: a second button does not pick again, a Shift drag picks once even though
    // it then pans, and the right-button case picks nothing although a point is available.
    EXPECT_EQ(f.rec.picks, picks ? 1 : 0);
  }
}

TEST(CloudView, HoverAndWheel)
{
  ViewFixture f;
  CloudView* v = f.view.get();
  // A move with no button held is a hover; it must not be taken for a drag.
  send(v, QEvent::MouseMove, {10, 20}, Qt::NoButton, Qt::NoButton);
  EXPECT_EQ(f.rec.hovers, std::vector<QPointF>{QPointF(10, 20)});

  // Without a picked point the wheel zooms on the target: one notch up is
  // a scroll of -20 px, a factor of e^0.2.
  double d0 = v->camera.distance;
  wheel(v, {400, 300}, 120);
  EXPECT_NEAR(v->camera.distance, d0 / std::exp(0.2), 1e-9);
  // The pick is asked for even though it finds nothing, and the zoom then falls back on the
  // target.
  EXPECT_EQ(f.rec.picks, 1);

  // Two steps within 300 ms and 24 px dolly to the same picked point.
  QTest::qWait(320);
  // The wait outlasts the 300 ms for which a pick is reused, so the next wheel step has to ask
  // again and gets this point.
  f.rec.pick = V3{2, 2, 1};
  const OrbitCamera before = v->camera;
  // The two positions are about 14 px apart, within the 24 px. Each notch down is a factor of
  // e^-0.2, about 0.82.
  wheel(v, {500, 300}, -120);
  wheel(v, {510, 310}, -120);
  EXPECT_EQ(f.rec.picks, 2);
  OrbitCamera expected = before;
  expected.dollyTowards({2, 2, 1}, std::exp(-0.2));
  expected.dollyTowards({2, 2, 1}, std::exp(-0.2));
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(v->camera.target[i], expected.target[i], 1e-9);
  // Farther than 24 px, or later than 300 ms: picked again.
  wheel(v, {540, 310}, 120);
  // (540, 310) is 30 px from the last step and about 41 px from the one that picked, so it is too
  // far from either.
  EXPECT_EQ(f.rec.picks, 3);
  QTest::qWait(320);
  // The position is unchanged, so only the age of the pick can cause this one.
  wheel(v, {540, 310}, 120);
  EXPECT_EQ(f.rec.picks, 4);
  EXPECT_TRUE(v->interacting());
  EXPECT_TRUE(waitFor([&] { return !v->interacting(); }, 1000));
}

TEST(CloudView, PinchAndPan)
{
  ViewFixture f;
  CloudView* v = f.view.get();
  const QPointingDevice* dev = QPointingDevice::primaryPointingDevice();
  // Sends a two-finger gesture at the centre of the view. `value` carries the zoom step and
  // `delta` the pan in pixels; the one that does not apply is left at zero.
  auto gesture = [&](Qt::NativeGestureType type, double value, QPointF delta) {
    QNativeGestureEvent e(type, dev, 2, QPointF(400, 300), QPointF(400, 300), v->mapToGlobal(QPointF(400, 300)),
                          value, delta);
    QApplication::sendEvent(v, &e);
  };
  const double d0 = v->camera.distance;
  gesture(Qt::BeginNativeGesture, 0, {});
  gesture(Qt::ZoomNativeGesture, 0.25, {});
  EXPECT_NEAR(v->camera.distance, d0 / 1.25, 1e-9);
  // Zoom steps multiply: 1.25 * 1.2 = 1.5, whereas adding them would give 1.45. The distance is
  // always the starting one divided by the total scale.
  gesture(Qt::ZoomNativeGesture, 0.2, {});  // the scale goes to 1.5
  EXPECT_NEAR(v->camera.distance, d0 / 1.5, 1e-9);
  const OrbitCamera before = v->camera;
  gesture(Qt::PanNativeGesture, 0, {16, -9});
  const QPointF moved = project(v->camera, before.target, 800, 600);
  // The target projects to the centre (400, 300) before the pan, so it must land near (416, 291)
  // afterwards.
  EXPECT_NEAR(moved.x(), 400 + 16, 0.5);
  EXPECT_NEAR(moved.y(), 300 - 9, 0.5);
  gesture(Qt::EndNativeGesture, 0, {});
  EXPECT_TRUE(v->interacting());
  // Two zooms and one pan give at least three ticks; the lower bound leaves room for others.
  EXPECT_GE(v->frameTick(), 3);
}

// A projector whose frames the test does not need: it only has to exist.
std::unique_ptr<NativeProjector> fakeProjector(const CloudData& data, int* created, int* masks)
{
  // The callbacks keep the two pointers, so the counters must outlive every projector made here.
  ProjectorCalls calls;
  // The running count doubles as the handle, so handles start at 1 and are never reused.
  calls.create = [created](const float*, const uint8_t*, int64_t) { return int64_t(++*created); };
  calls.free = [](int64_t) {};
  calls.setAlive = [masks](int64_t, const uint8_t*) { ++*masks; };
  calls.setIntensity = [](int64_t, const uint8_t*) {};
  calls.setOpacity = [](int64_t, const float*) {};
  // Returns 0 and leaves the output buffers untouched.
  calls.frame = [](int64_t, const double*, float, float, int, int, int, float, float, float, float, float, float,
                   float*, int32_t*, double*, int) { return int64_t(0); };
  return NativeProjector::create(data, calls);
}

TEST(CloudView, StrideFollowsPaintTimes)
{
  int created = 0, masks = 0;
  // The factory is shared by the whole process and refers to local counters. The inner block
  // therefore destroys the views first, and the factory is put back before the counters go.
  CloudView::setProjectorFactoryForTesting(
      [&](const CloudData& d) { return fakeProjector(d, &created, &masks); });
  {
    // The starting stride: ceil(count / 1.4 M).
    // Not shown: only the test's frames are painted.
    ViewFixture small(box(1'000'000, false), true, false);
    // 1,000,000 / 1.4 M rounds up to 1, and 3,000,000 / 1.4 M, about 2.1, rounds up to 3.
    EXPECT_EQ(small.view->stride(), 1);
    ViewFixture f(box(3'000'000, false), true, false);
    CloudView* v = f.view.get();
    EXPECT_EQ(v->stride(), 3);
    ASSERT_TRUE(v->projector());
    int paintMs = 0;
    // Captured by reference: changing paintMs before a drawFrame() sets the time that frame
    // reports.
    v->setPaintTimeForTesting([&](int) { return paintMs; });
    QImage frame(800, 600, QImage::Format_ARGB32_Premultiplied);
    struct Step {
      int ms;
      int stride;
    };
    // Idle paints leave the stride alone.
    paintMs = 50;
    v->drawFrame(frame);
    EXPECT_EQ(v->stride(), 3);
    v->touchInteract();
    // Starting from 3, paints of 10 ms or more double the stride, 4 and 5 ms keep it, and 3 ms or
    // less halve it in whole numbers, so 3 becomes 1. It never drops below 1.
    const Step steps[] = {{12, 6}, {10, 12}, {5, 12}, {3, 6}, {1, 3}, {4, 3}, {2, 1}, {0, 1}};
    int last = v->stride();
    for (const Step& s : steps) {
      SCOPED_TRACE(s.ms);
      paintMs = s.ms;
      const int rebuilds = v->rebuilds();
      v->drawFrame(frame);
      EXPECT_EQ(v->stride(), s.stride);
      // A new stride reaches the painter through a rebuild after the frame.
      QCoreApplication::processEvents();
      // A paint that keeps the stride must not cause a rebuild, or each frame would bring on
      // another.
      EXPECT_EQ(v->rebuilds() - rebuilds, s.stride != last ? 1 : 0);
      last = s.stride;
      // Restarts the interaction timer, since a slow step could let it run out and the next paint
      // would then count as idle.
      v->touchInteract();
    }
    // The stride doubles up to 256 and stays there.
    paintMs = 40;
    // From 1, eight doublings reach 256; the other four paints show that the limit holds.
    for (int i = 0; i < 12; ++i) v->drawFrame(frame);
    EXPECT_EQ(v->stride(), 256);
    // The interaction ends 140 ms after the last touch.
    QTest::qWait(100);
    v->touchInteract();
    QTest::qWait(100);
    // About 200 ms have passed since the earlier touch, more than the 140 ms, so only a restarted
    // timer explains this.
    EXPECT_TRUE(v->interacting());
    EXPECT_TRUE(waitFor([&] { return !v->interacting(); }, 500));

    // A new cloud gets a new projector; a mask is sent only when it changes.
    const int before = created;
    auto c = f.config(box(1'500'000, false));
    auto mask = std::make_shared<std::vector<uint8_t>>(1'500'000, 1);
    c.mask = mask;
    f.view->configure(c);
    EXPECT_EQ(created, before + 1);
    // 1,500,000 / 1.4 M is about 1.07 and rounds up to 2; the 256 reached with the former cloud is
    // not carried over.
    EXPECT_EQ(v->stride(), 2);
    // Read after the first configure, which may already have sent the mask once.
    const int sent = masks;
    f.view->configure(c);
    EXPECT_EQ(masks, sent);
    c.navigation = false;  // erasing: sent at every build
    f.view->configure(c);
    f.view->configure(c);
    // The mask pointer is still the same; with navigation off that no longer stops it from being
    // sent.
    EXPECT_EQ(masks, sent + 2);
  }
  CloudView::setProjectorFactoryForTesting(nullptr);
}

TEST(CloudView, Composition)
{
  auto main = box(100);
  main->intensity = CloudArray<uint8_t>(100, 7);
  main->min[0] = -50;  // the engine's bounds, wider than the copy
  auto extraA = box(30);
  // The merged order is main, extra A, extra B: points 0 to 99, 100 to 129 and 130 to 149. The
  // indices below rely on it.
  auto extraB = box(20, false);  // no colours: the engine's colour
  extraB->intensity = CloudArray<uint8_t>(20, 90);
  // 1 keeps a point and 0 drops it, so only point 5 of the main cloud is kept.
  auto mask = std::make_shared<std::vector<uint8_t>>(100, 0);
  (*mask)[5] = 1;

  ViewFixture f(main);
  CloudView* v = f.view.get();
  auto c = f.config(main);
  c.mask = mask;
  f.view->configure(c);
  // Main only: the inputs as they are.
  auto [d0, m0] = v->composition();
  EXPECT_EQ(d0.get(), main.get());
  EXPECT_EQ(m0.get(), mask.get());

  c.extras = {{extraA, 0xFFFF0000}, {extraB, 0xFF00FF00}};
  f.view->configure(c);
  auto [d1, m1] = v->composition();
  ASSERT_EQ(d1->count, 150);
  // The merged cloud takes over the main cloud's bounds; measuring the points would give 0.
  EXPECT_EQ(d1->min[0], -50);
  ASSERT_TRUE(d1->intensity);
  EXPECT_EQ((*d1->intensity)[0], 7);
  EXPECT_EQ((*d1->intensity)[100], 128);  // extra A has none
  EXPECT_EQ((*d1->intensity)[130], 90);
  EXPECT_FALSE(d1->opacity);
  ASSERT_TRUE(m1);
  EXPECT_EQ((*m1)[4], 0);
  EXPECT_EQ((*m1)[5], 1);
  EXPECT_EQ((*m1)[120], 1);  // extras always kept
  // The value is 0, while the layer colour has a red of 255: a cloud with its own colours keeps
  // them.
  EXPECT_EQ(d1->colors[3 * 100], extraA->colors[0]);
  const auto grey = pointColor(*extraB, 0);
  EXPECT_EQ(d1->colors[3 * 130], grey[0]);
  // The grey comes from the intensity of 90. The layer colour, pure green, would give 0 here.
  EXPECT_EQ(d1->colors[3 * 130], 90);
  // The last merged point is the last of extra B (130 + 19 = 149), which checks the offsets up to
  // the end.
  EXPECT_EQ(d1->positions[3 * 149 + 2], extraB->positions[3 * 19 + 2]);
  // The same inputs give the cached pair.
  f.view->configure(c);
  EXPECT_EQ(v->composition().first.get(), d1.get());

  // Main hidden: no mask, no intensities, only the extras.
  c.showMain = false;
  f.view->configure(c);
  auto [d2, m2] = v->composition();
  EXPECT_EQ(d2->count, 50);
  EXPECT_FALSE(m2);
  // Extra B does have intensities, but they are dropped once the main cloud is hidden.
  EXPECT_FALSE(d2->intensity);
  // The hidden main cloud still sets the bounds.
  EXPECT_EQ(d2->min[0], -50);

  // Main hidden and no extras: nothing drawn.
  c.extras.clear();
  f.view->configure(c);
  // An empty cloud is returned rather than a null pointer, and the repaint below has to cope with
  // it.
  EXPECT_EQ(v->composition().first->count, 0);
  v->repaint();
  saveScreenshot(v, "cloud_view_hidden_main");
}

TEST(CloudView, ControllerAndGpuRoad)
{
  CloudViewController lonely;
  lonely.redraw();
  lonely.touchInteract();
  lonely.preset("top");
  EXPECT_FALSE(lonely.viewportSize());

  auto data = box(5000);
  {
    ViewFixture f(data);
    EXPECT_EQ(f.controller.viewportSize(), QSize(800, 600));
    const int64_t tick = f.view->frameTick();
    f.controller.redraw();
    EXPECT_EQ(f.view->frameTick(), tick + 1);
    f.controller.preset("top");
    // In radians: straight down is pi / 2, about 1.57.
    EXPECT_GT(f.view->camera.pitch, 1.5);
    saveScreenshot(f.view.get(), "cloud_view_cpu_top");
    // The replay frame comes from the GPU road offscreen even while the view
    // draws on the CPU.
    {
      const auto offscreen = f.view->renderOffscreen(nullptr);
      ASSERT_TRUE(offscreen);
      EXPECT_EQ(offscreen->size(), QSize(3840, 2160));
    }

    // The GPU road draws every frame itself; the replay frame is 3840 x 2160
    // whatever the view's size.
    auto c = f.config(data);
    c.useGpu = true;
    f.view->configure(c);
    f.view->repaint();
    // Failures are reported after the frame, so the event loop has to run before a count of zero
    // means anything.
    QTest::qWait(20);
    EXPECT_EQ(f.rec.gpuFailures, 0) << f.view->renderer().statusText().toStdString();
    EXPECT_FALSE(f.view->renderer().failed());
    saveScreenshot(f.view.get(), "cloud_view_gpu_top");
    const auto frame = f.view->renderOffscreen(nullptr);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->size(), QSize(3840, 2160));
    frame->save(QString::fromStdString(quarlis::testing::binaryPath("screenshots/cloud_view_replay_frame.png")));
  }
  {
    // A GPU road that cannot deliver still shows the cloud on the CPU and
    // reports once, after the frame.
    GpuPath::setBundleForTesting(QStringLiteral("/nonexistent/cloud.shaderbundle"));
    ViewFixture f(data);
    auto c = f.config(data);
    c.useGpu = true;
    f.view->configure(c);
    f.view->repaint();
    ASSERT_TRUE(waitFor([&] { return f.rec.gpuFailures >= 1; }, 2000));
    // The second repaint and the wait give a repeated report the chance to show up; the count must
    // stay at 1.
    f.view->repaint();
    QTest::qWait(20);
    EXPECT_EQ(f.rec.gpuFailures, 1);
    EXPECT_FALSE(f.view->renderer().statusText().isEmpty());
    // The replay frame then comes from the CPU painter, at the video's size,
    // with the cloud drawn on it.
    const auto painted = f.view->renderOffscreen(nullptr);
    ASSERT_TRUE(painted);
    // Half the width and height of the GPU road's 3840 x 2160 frame.
    EXPECT_EQ(painted->size(), QSize(1920, 1080));
    int drawn = 0;
    // Every eighth pixel both ways gives 240 * 135 = 32,400 samples. More than 200 must differ
    // from 0xFF0E1116, so an evenly filled image in that colour fails.
    for (int y = 0; y < painted->height(); y += 8)
      for (int x = 0; x < painted->width(); x += 8)
        drawn += painted->pixel(x, y) != 0xFF0E1116u ? 1 : 0;
    EXPECT_GT(drawn, 200);
    saveScreenshot(f.view.get(), "cloud_view_gpu_fallback");
    // The path is set for the whole process, so it is cleared for the tests that follow.
    GpuPath::setBundleForTesting({});
  }
}

TEST(CloudView, ControllerForgetsADisposedView)
{
  CloudViewController controller;
  {
    CloudViewConfig c;
    c.data = box(10);
    c.controller = &controller;
    CloudView view(c);
    // The constructor alone attaches the view; it does not have to be shown.
    EXPECT_EQ(controller.state(), &view);
  }
  // The QPointer clears itself when the widget is destroyed, so the later calls find no view and
  // do nothing.
  EXPECT_EQ(controller.state(), nullptr);
  controller.redraw();
  EXPECT_FALSE(controller.viewportSize());
}

}  // namespace
}  // namespace quarlis::app
