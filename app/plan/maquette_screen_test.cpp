// The building-model page offscreen: its level chips and the level filter,
// the camera's clamps, the level chosen by the environment, the view
// buttons and the export button's presence.
#include "app/plan/maquette_screen.h"

#include "app/core/loc.h"
#include "app/widgets/messages.h"
#include "testing/peers.h"

#include <QApplication>
#include <QFileInfo>
#include <QNativeGestureEvent>
#include <QPointingDevice>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace quarlis::app {
namespace {

// A closed square room, 4 by 4, whose heights are set by the caller.
PlanJson room(double floor, double ceiling)
{
  PlanJson level = PlanJson::parse(R"({"walls":[[0,0,4,0],[4,0,4,4],[4,4,0,4],[0,4,0,0]]})");
  level["floor"] = floor;
  level["ceiling"] = ceiling;
  return level;
}

// Each storey is 2.5 high and starts 2.8 above the previous one: storey 1 runs from 2.8 to 5.3,
// leaving 0.3 between ceiling and next floor.
std::vector<PlanJson> storeys(int n)
{
  std::vector<PlanJson> out;
  for (int i = 0; i < n; ++i)
    out.push_back(room(2.8 * i, 2.8 * i + 2.5));
  return out;
}

// The spy can be attached after construction because the build waits for the event loop, which
// spy.wait() runs. There is no cloud, so the model comes from the plan alone.
std::unique_ptr<MaquetteScreen> built(std::vector<PlanJson> levels, std::optional<QString> exportDir = {})
{
  auto screen = std::make_unique<MaquetteScreen>(std::move(levels), nullptr, QStringLiteral("salon.ply"), exportDir);
  screen->resize(600, 400);
  QSignalSpy spy(screen.get(), &MaquetteScreen::built);
  EXPECT_TRUE(spy.wait(5000));
  return screen;
}

// The chips' texts, the checked one marked with a star.
QStringList chips(MaquetteScreen& s)
{
  QStringList out;
  for (auto* b : s.findChildren<QPushButton*>(QStringLiteral("maquette_chip")))
    out << b->text() + (b->isChecked() ? QStringLiteral("*") : QString());
  return out;
}

TEST(MaquetteScreen, ChipsAndTheLevelFilter)
{
  auto one = built(storeys(1));
  EXPECT_TRUE(chips(*one).isEmpty());
  auto three = built(storeys(3));
  const QString level = l10n::tr("plan_level");
  EXPECT_EQ(chips(*three), (QStringList{level + " 0", level + " 1", l10n::tr("maquette_all_levels") + "*"}));
  EXPECT_EQ(three->selectedLevel(), 2);

  // From above, the upper levels' walls stand nearer the eye and look
  // larger: with level 0 alone, fewer pixels are wall caps.
  const QImage all = three->picture({300, 200}, 2, 0.75, 1.5);
  const QImage ground = three->picture({300, 200}, 0, 0.75, 1.5);
  const QImage middle = three->picture({300, 200}, 1, 0.75, 1.5);
  EXPECT_NE(all, ground);
  EXPECT_NE(middle, ground);
  EXPECT_NE(all, middle);
  // The click goes through selectLevel() to refresh(), which replaces the chips, so they are
  // looked up again below.
  three->findChildren<QPushButton*>(QStringLiteral("maquette_chip")).first()->click();
  EXPECT_EQ(three->selectedLevel(), 0);
  EXPECT_EQ(chips(*three), (QStringList{level + " 0*", level + " 1", l10n::tr("maquette_all_levels")}));
}

TEST(MaquetteScreen, CameraClampsAndViewButtons)
{
  auto s = built(storeys(1));
  auto& cam = s->camera();
  // One step alone asks for 3.2 radians, well past the limit; repeating it shows that the pitch
  // stays there.
  for (int i = 0; i < 50; ++i)
    s->orbit(3, 400);
  EXPECT_DOUBLE_EQ(cam.pitch, 1.5);
  for (int i = 0; i < 50; ++i)
    s->orbit(-3, -400);
  EXPECT_DOUBLE_EQ(cam.pitch, -1.45);
  for (int i = 0; i < 60; ++i)
    s->scroll(2400);
  EXPECT_DOUBLE_EQ(cam.distance, 300);
  for (int i = 0; i < 60; ++i)
    s->zoom(true);
  EXPECT_DOUBLE_EQ(cam.distance, 2);
  // The pinch starts from distance 2. A scale of 0.001 asks for 2000 and is held at 300; 1.004
  // falls in the ignored band and leaves 300, where applying it would have given 2.
  s->pinchBegin();
  s->pinch(0.001);
  EXPECT_DOUBLE_EQ(cam.distance, 300);
  s->pinch(1.004);
  EXPECT_DOUBLE_EQ(cam.distance, 300);
  s->pinch(1000);
  EXPECT_DOUBLE_EQ(cam.distance, 2);
  for (int i = 0; i < 60; ++i)
    s->zoom(false);
  EXPECT_DOUBLE_EQ(cam.distance, 300);

  // A touchpad pinch on the view: twice as close from where it began.
  QWidget* view = s->findChild<QPushButton*>(QStringLiteral("maquette_zoom_in"))->parentWidget();
  // cam refers to the screen's own camera, so this assignment sets the distance the pinch starts
  // from.
  cam.distance = 40;
  auto gesture = [&](Qt::NativeGestureType type, double value) {
    QNativeGestureEvent e(type, QPointingDevice::primaryPointingDevice(), 2, QPointF(10, 10), QPointF(10, 10),
                          QPointF(10, 10), value, QPointF());
    QApplication::sendEvent(view, &e);
  };
  gesture(Qt::BeginNativeGesture, 0);
  // The two steps multiply to 1.6 × 1.25 = 2, and 40 / 2 = 20. Adding them would give 1.85 and
  // another distance.
  gesture(Qt::ZoomNativeGesture, 0.6);
  gesture(Qt::ZoomNativeGesture, 0.25);
  EXPECT_DOUBLE_EQ(cam.distance, 20);
  gesture(Qt::ZoomNativeGesture, 1000);
  EXPECT_DOUBLE_EQ(cam.distance, 2);

  // A yaw unlike the preset's tells the buttons apart: the top view keeps it, the perspective view
  // sets it back to 0.75.
  cam.yaw = 2;
  s->findChild<QPushButton*>(QStringLiteral("maquette_top"))->click();
  EXPECT_DOUBLE_EQ(cam.pitch, 1.5);
  EXPECT_DOUBLE_EQ(cam.yaw, 2);
  s->findChild<QPushButton*>(QStringLiteral("maquette_iso"))->click();
  EXPECT_DOUBLE_EQ(cam.pitch, 0.55);
  EXPECT_DOUBLE_EQ(cam.yaw, 0.75);
}

TEST(MaquetteScreen, LevelFromTheEnvironment)
{
  struct Case {
    const char* value;
    int selected;
  };
  for (const Case& c : std::vector<Case>{{"7", 2}, {"-1", 0}, {"abc", 2}, {"1", 1}}) {
    SCOPED_TRACE(c.value);
    // Read during the build, so it has to be set before built() is called.
    qputenv("QUARLIS_MAQUETTE_NIVEAU", c.value);
    auto s = built(storeys(3));
    EXPECT_EQ(s->selectedLevel(), c.selected);
  }
  // The environment belongs to the whole process; left set, it would choose the level in later
  // tests.
  qunsetenv("QUARLIS_MAQUETTE_NIVEAU");
}

TEST(MaquetteScreen, MessagesAndTheExportButton)
{
  auto walls = built(storeys(1), QStringLiteral("/tmp"));
  // isHidden() reads the button's own flag. The screen is never shown here, so isVisible() would
  // be false for either button.
  EXPECT_FALSE(walls->findChild<QPushButton*>(QStringLiteral("maquette_export"))->isHidden());
  auto noFolder = built(storeys(1));
  EXPECT_TRUE(noFolder->findChild<QPushButton*>(QStringLiteral("maquette_export"))->isHidden());
  // Without walls there are no faces: the page shows its message, and the export button stays
  // hidden although a folder is given.
  auto empty = built({PlanJson::parse(R"({"floor":0,"ceiling":2.5})")}, QStringLiteral("/tmp"));
  EXPECT_EQ(empty->message(), l10n::tr("maquette_vide"));
  EXPECT_TRUE(empty->findChild<QPushButton*>(QStringLiteral("maquette_export"))->isHidden());
  // The missing ceiling makes the build throw, and the exception's text becomes the page's
  // message.
  auto broken = built({PlanJson::parse(R"({"floor":0})")});
  EXPECT_TRUE(broken->message().contains(QStringLiteral("ceiling")));

  // The button writes the folder and says where; a folder that cannot be
  // made says why after "OBJ : ".
  quarlis::testing::TempDir dir;
  // An ordinary file stands where the second case wants its export folder, so no folder can be
  // created beneath it.
  quarlis::testing::writeFile(dir.file("plein"), "x");
  struct Case {
    std::string folder;
    bool written;
  };
  for (const Case& c : {Case{dir.path(), true}, Case{dir.file("plein"), false}}) {
    SCOPED_TRACE(c.folder);
    auto screen = built(storeys(1), QString::fromStdString(c.folder));
    screen->findChild<QPushButton*>(QStringLiteral("maquette_export"))->click();
    SnackBar* bar = SnackBar::current(screen.get());
    ASSERT_TRUE(bar);
    // The export folder takes its name from the cloud's, salon.ply, without the extension.
    const QString folder = QString::fromStdString(c.folder) + QStringLiteral("/salon-maquette-texturee");
    if (c.written) {
      EXPECT_EQ(bar->text(), l10n::tr("maquette_export_done") + QStringLiteral(" : ") + folder);
      EXPECT_TRUE(QFileInfo::exists(folder + QStringLiteral("/maquette.mtl")));
    } else {
      EXPECT_TRUE(bar->text().startsWith(QStringLiteral("OBJ : "))) << bar->text().toStdString();
    }
  }
}

TEST(MaquetteScreen, CapturePictures)
{
  quarlis::testing::TempDir dir;
  const std::string folder = dir.path() + "/captures/a";
  qputenv("QUARLIS_MAQUETTE_CAPTURE", QByteArray::fromStdString(folder));
  // The pictures are written in the same timer call that emits built(), so they are on disk when
  // the wait returns, and the variable can then be removed.
  auto s = built(storeys(2));
  qunsetenv("QUARLIS_MAQUETTE_CAPTURE");
  const auto run = quarlis::testing::runPython(R"(
import sys, os
from PIL import Image
for j in range(2):
    for v in ("perspective", "dessus"):
        im = Image.open(os.path.join(sys.argv[1], "niveau%d-%s.png" % (j, v)))
        print(im.size[0], im.size[1])
)",
                                               {folder}, "python3-pil");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // Two levels in two views each make four pictures, all of the fixed capture size and not the
  // screen's 600 by 400.
  EXPECT_EQ(run.out, "1800 1200\n1800 1200\n1800 1200\n1800 1200\n");
}

}  // namespace
}  // namespace quarlis::app
