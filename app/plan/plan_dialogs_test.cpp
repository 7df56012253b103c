// The plan editor's menus and item dialogs, by clicks and typed text on the
// real screen: the secondary click's menus (door, item, wall thickness, and
// nothing on a window), the thickness, stairs and size dialogs with decimal
// commas and inches, the stairs chooser and the symbol library, the toast,
// and answers arriving after the editor closed.
#include "app/plan/plan_edit_fixture.h"

#include "app/core/loc.h"
#include "app/widgets/messages.h"
#include "testing/qt/widget_test.h"

#include <QCheckBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <numbers>

namespace quarlis::app {
namespace {

using namespace quarlis::app::testing;
using quarlis::testing::saveScreenshot;
using quarlis::testing::waitFor;

// Expected texts go through the same lookup by key, so the comparisons do not depend on the
// wording of one language.
QString T(const char* key) { return l10n::tr(QString::fromLatin1(key)); }

// A thin and a thick wall; a hinged door under a table, a window, a second
// door; a toilet; straight stairs.
const std::string level = levelDoc(
    R"("walls":[[0,0,8,0,0.12],[8,0,8,5,0.2]],)"
    R"("openings":[{"a":[1,0],"b":[2,0],"win":false,"w":1,"h":2.1,"sill":0,"hinge":true},)"
    R"({"a":[3,0],"b":[4,0],"win":true,"w":1,"h":1.2,"sill":0.9},)"
    R"({"a":[6,0],"b":[7,0],"win":false,"w":1,"h":2.1,"sill":0}],)"
    R"("symbols":[{"t":"table","x":1.5,"y":0.3,"a":0,"w":1,"h":0.5},{"t":"wc","x":5,"y":3,"a":0,"w":0.4,"h":0.65}],)"
    R"("stairs":[{"k":"droit","x":2,"y":2,"a":0.3,"w":0.9,"l":2.8,"n":14,"up":true}])");

// The first visible child of the type, at any depth, or null. The visibility test matters because
// a closed dialog may still exist as a child of the screen when the next one opens.
template <typename D>
D* shown(QWidget* screen)
{
  for (D* d : screen->findChildren<D*>())
    if (d->isVisible())
      return d;
  return nullptr;
}

// Takes the point in plan metres and converts it to a pixel for the press and for the release, so
// the tests can speak in the level's own coordinates.
void secondaryClick(PlanScreen& s, QPointF plan)
{
  pressAt(s.view(), pixelOn(s, plan), Qt::RightButton);
  releaseAt(s.view(), pixelOn(s, plan), Qt::RightButton);
}

QStringList entries(QMenu* menu)
{
  QStringList out;
  for (QAction* a : menu->actions())
    out << a->text();
  return out;
}

// Finds an entry by the value stored in its data, not by its text, which follows the language.
// Null when the menu has no such value.
QAction* entry(QMenu* menu, const char* value)
{
  for (QAction* a : menu->actions())
    if (a->data().toString() == QLatin1String(value))
      return a;
  return nullptr;
}

// A real mouse click at the middle of the entry, in the menu's own coordinates, so the menu also
// closes as it would for a user. The menu itself must exist. The assertion leaves only this
// helper, and the calling test goes on.
void choose(QMenu* menu, const char* value)
{
  QAction* a = entry(menu, value);
  ASSERT_TRUE(a) << value;
  QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(a).center());
}

// Clears the prefilled text first, then sends key events one by one, so the field gets the text as
// typing would give it and not through setText.
void retype(QLineEdit* field, const QString& text)
{
  field->setFocus();
  field->clear();
  QTest::keyClicks(field, text);
}

TEST(PlanDialogs, SecondaryClicksInTheMoveTool)
{
  auto s = openEditScreen(level);
  ASSERT_TRUE(s);
  PlanState& st = s->state();
  // Outside the move tool a secondary click does nothing.
  st.input.tool = PlanTool::draw;
  // The point is 5 cm from the first wall's axis and clear of its openings, so in the move tool it
  // would open the thickness dialog. Only the tool keeps it shut here.
  secondaryClick(*s, {5, 0.05});
  EXPECT_FALSE(shown<QMenu>(s.get()));
  EXPECT_FALSE(shown<PlanThicknessDialog>(s.get()));
  st.input.tool = PlanTool::move;
  // On a window: no menu, not even the wall's thickness.
  secondaryClick(*s, {3.5, 0.05});
  // Runs the event loop for a moment, so that a menu or dialog opened late would still be caught
  // by the two checks.
  QTest::qWait(50);
  EXPECT_FALSE(shown<QMenu>(s.get()));
  EXPECT_FALSE(shown<PlanThicknessDialog>(s.get()));
  // Far from everything: nothing.
  secondaryClick(*s, {4, 3});
  EXPECT_FALSE(shown<QMenu>(s.get()));
  EXPECT_FALSE(shown<PlanThicknessDialog>(s.get()));

  // The table over the door: the table's menu, without selecting it.
  secondaryClick(*s, {1.5, 0.1});
  // The press is 10 cm from the door's line and also on the table, so it shows that an item takes
  // precedence over the opening beneath it.
  QMenu* menu = shown<QMenu>(s.get());
  ASSERT_TRUE(menu);
  EXPECT_EQ(menu->objectName(), "planItemMenu");
  EXPECT_EQ(entries(menu), (QStringList{T("plan_rot_right"), T("plan_rot_left"), T("plan_sym_dims"), T("plan_sym_delete")}));
  EXPECT_GE(menu->actionGeometry(menu->actions()[0]).height(), 48);
  EXPECT_FALSE(st.input.selSymbol);
  saveScreenshot(menu, "plan_edit_symbol_menu");
  choose(menu, "rot+");
  // One turn to the right is an eighth of a circle and lowers the angle, here from 0 to -pi/4; a
  // turn to the left raises it by as much.
  EXPECT_NEAR(st.items().symbols[0].a, -std::numbers::pi / 4, 1e-12);
  EXPECT_EQ(st.undoDepth(), 1);

  // The door beside it: its flags, ticked as they stand; one is inverted.
  secondaryClick(*s, {1.9, -0.1});
  // At y = -0.1 the press is on the side of the wall away from the table, which leaves the door as
  // the only thing to find.
  menu = shown<QMenu>(s.get());
  ASSERT_TRUE(menu);
  EXPECT_EQ(menu->objectName(), "planDoorMenu");
  EXPECT_EQ(entries(menu), (QStringList{T("plan_hinge_right"), T("plan_swing_out")}));
  // The level gives this door "hinge" and leaves "swing" out; a flag left out reads as false and
  // shows unticked.
  EXPECT_TRUE(entry(menu, "hinge")->isChecked());
  EXPECT_FALSE(entry(menu, "swing")->isChecked());
  saveScreenshot(menu, "plan_edit_door_menu");
  choose(menu, "swing");
  EXPECT_TRUE(st.items().openings[0].swing);
  EXPECT_TRUE(st.items().openings[0].hinge);
  EXPECT_EQ(st.undoDepth(), 2);
  secondaryClick(*s, {6.5, 0.05});
  menu = shown<QMenu>(s.get());
  ASSERT_TRUE(menu);
  choose(menu, "hinge");
  // Index 2, since the window between the two doors counts as an opening too. This door stores
  // neither flag, so inverting "hinge" sets it and leaves "swing" false.
  EXPECT_TRUE(st.items().openings[2].hinge);
  EXPECT_FALSE(st.items().openings[2].swing);
  // Dismissed, a menu changes nothing.
  secondaryClick(*s, {6.5, 0.05});
  menu = shown<QMenu>(s.get());
  ASSERT_TRUE(menu);
  QTest::keyClick(menu, Qt::Key_Escape);
  EXPECT_EQ(st.undoDepth(), 3);

  // The stairs: the arrow entry, ticked while they go up.
  secondaryClick(*s, {2 - 0.3, 3});
  // The stairs stand at (2, 2), turned by 0.3 rad. The press is off by (-0.3, 1), close to the
  // plan's y direction after that turn, (-0.296, 0.955), so it follows the slant of the stairs.
  menu = shown<QMenu>(s.get());
  ASSERT_TRUE(menu);
  EXPECT_EQ(entries(menu), (QStringList{T("plan_rot_right"), T("plan_rot_left"), T("plan_sym_dims"), T("plan_stairs_up"),
                                        T("plan_sym_delete")}));
  EXPECT_TRUE(entry(menu, "up")->isChecked());
  choose(menu, "up");
  EXPECT_FALSE(st.items().stairs[0].up);
  secondaryClick(*s, {2 - 0.3, 3});
  choose(shown<QMenu>(s.get()), "rot-");
  EXPECT_NEAR(st.items().stairs[0].a, 0.3 + std::numbers::pi / 4, 1e-12);

  // Near the thin wall: its thickness.
  secondaryClick(*s, {5, 0.1});
  // Nothing but the wall is near (5, 0.1): the press is 10 cm from its axis, outside its 6 cm half
  // thickness but close enough to choose it.
  auto* dialog = shown<PlanThicknessDialog>(s.get());
  ASSERT_TRUE(dialog);
  EXPECT_EQ(dialog->field()->text(), "0.12");
  EXPECT_EQ(dialog->label(), T("plan_thickness") + " (m)");
  saveScreenshot(dialog, "plan_edit_thickness_dialog");
  retype(dialog->field(), "0,15");
  QTest::mouseClick(dialog->okButton(), Qt::LeftButton);
  // Comparing the whole segment shows that the ends stay as they were and only the fifth number,
  // the thickness, is replaced.
  EXPECT_EQ(st.data().walls[0], (PlanSegment{0, 0, 8, 0, 0.15}));
  // One step each for the first turn, "swing", "hinge", "up", the second turn and the thickness;
  // the menu left with Escape added none.
  EXPECT_EQ(st.undoDepth(), 6);
}

TEST(PlanDialogs, ItemMenuSizesAndDeletes)
{
  auto s = openEditScreen(level);
  ASSERT_TRUE(s);
  PlanState& st = s->state();
  st.input.tool = PlanTool::move;
  // Selects the toilet beforehand, so that the deletion at the end of the test has a selection to
  // clear.
  st.input.selSymbol = 1;
  secondaryClick(*s, {5, 3});
  choose(shown<QMenu>(s.get()), "dims");
  // The size dialog takes its own undo step.
  EXPECT_EQ(st.undoDepth(), 0);
  auto* dims = shown<PlanSymbolDimsDialog>(s.get());
  ASSERT_TRUE(dims);
  saveScreenshot(dims, "plan_edit_symbol_dims");
  auto* w = dims->findChild<QLineEdit*>("planSymbolWidth");
  auto* h = dims->findChild<QLineEdit*>("planSymbolDepth");
  EXPECT_EQ(w->text(), "0.40");
  EXPECT_EQ(h->text(), "0.65");
  retype(w, "0,8");
  retype(h, "1,5");
  QTest::mouseClick(dims->okButton(), Qt::LeftButton);
  // An exact comparison: "0,8" has to read as the same double as the literal 0.8, not merely as
  // one near it.
  EXPECT_EQ(st.items().symbols[1].w, 0.8);
  EXPECT_EQ(st.items().symbols[1].h, 1.5);
  EXPECT_EQ(st.undoDepth(), 1);
  // A size that is not a number above 0 drops the whole change.
  for (const char* typed : {"x", "0", "-2", "1e999"}) {
    // The width typed is a valid 2 in each round, so a width still at 0.8 shows that one bad field
    // holds back the good one as well. "1e999" is beyond the range of a double and must not count
    // as a size.
    SCOPED_TRACE(typed);
    s->dialogs().symbolDimsDialog(1);
    dims = shown<PlanSymbolDimsDialog>(s.get());
    ASSERT_TRUE(dims);
    retype(dims->findChild<QLineEdit*>("planSymbolWidth"), "2");
    retype(dims->findChild<QLineEdit*>("planSymbolDepth"), typed);
    QTest::mouseClick(dims->okButton(), Qt::LeftButton);
    EXPECT_EQ(st.items().symbols[1].w, 0.8);
    EXPECT_EQ(st.undoDepth(), 1);
  }
  // Deleting clears the selection.
  secondaryClick(*s, {5, 3});
  choose(shown<QMenu>(s.get()), "del");
  EXPECT_EQ(st.items().symbols.size(), 1u);
  EXPECT_FALSE(st.input.selSymbol);
  EXPECT_FALSE(st.input.selStairs);
  EXPECT_EQ(st.undoDepth(), 2);
}

TEST(PlanDialogs, WallThickness)
{
  auto s = openEditScreen(level);
  ASSERT_TRUE(s);
  PlanState& st = s->state();
  struct Case {
    bool imperial;
    const char* shownText;
    const char* typed;
    // Metres expected in the wall afterwards, whatever unit was typed.
    double want;  // 0: the dialog stays open
  };
  // Inches convert at 0.0254 m: 6 gives 0.1524 and 4.5 gives 0.1143. The "5" shown at first is
  // 0.12 / 0.0254 = 4.72, rounded. "inf" has to be refused like any text that is no number.
  const Case cases[] = {{false, "0.12", "0,15", 0.15}, {false, "0.12", "0.3", 0.3},  {true, "5", "6", 0.1524},
                        {true, "5", "4,5", 0.1143},    {false, "0.12", "abc", 0},    {false, "0.12", "0", 0},
                        {false, "0.12", "-1", 0},      {false, "0.12", "inf", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    // Back to a wall of four numbers, without a thickness of its own; the dialog then offers 0.12.
    // An accepted answer must add the fifth number, while a refused one must leave four. This
    // direct write takes no undo step.
    st.data().walls[0] = {0, 0, 8, 0};
    st.display.imperial = c.imperial;
    const int undo = st.undoDepth();
    s->dialogs().wallThicknessMenu({4, -0.2});
    // A guarded pointer, because an accepted or cancelled dialog may already be deleted when it is
    // looked at again. The checks below accept either a deleted or a hidden one.
    QPointer<PlanThicknessDialog> dialog(shown<PlanThicknessDialog>(s.get()));
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->field()->text(), c.shownText);
    EXPECT_EQ(dialog->label(), T("plan_thickness") + (c.imperial ? " (in)" : " (m)"));
    EXPECT_EQ(dialog->okButton()->text(), "OK");
    retype(dialog->field(), c.typed);
    QTest::mouseClick(dialog->okButton(), Qt::LeftButton);
    if (c.want > 0) {
      EXPECT_TRUE(!dialog || !dialog->isVisible());
      ASSERT_EQ(st.data().walls[0].size(), 5u);
      EXPECT_NEAR(st.data().walls[0][4], c.want, 1e-12);
      EXPECT_EQ(st.undoDepth(), undo + 1);
    } else {
      // After a refused text the dialog has to be there still, with its "cancel" working; only
      // then is the wall checked for being untouched.
      EXPECT_TRUE(dialog->isVisible());
      QTest::mouseClick(dialog->cancelButton(), Qt::LeftButton);
      EXPECT_TRUE(!dialog || !dialog->isVisible());
      EXPECT_EQ(st.data().walls[0].size(), 4u);
      EXPECT_EQ(st.undoDepth(), undo);
    }
  }
  st.display.imperial = false;
  // No wall within 0.25 m: no dialog.
  s->dialogs().wallThicknessMenu({4, 0.3});
  EXPECT_FALSE(shown<PlanThicknessDialog>(s.get()));
}

TEST(PlanDialogs, StairsDialog)
{
  auto s = openEditScreen(level);
  ASSERT_TRUE(s);
  PlanState& st = s->state();
  // A copy, not a reference, since the stairs in the level change during the test.
  const PlanStairs original = st.items().stairs[0];
  const auto open = [&] {
    s->dialogs().openStairsDialog(0);
    return shown<PlanStairsDialog>(s.get());
  };
  const auto field = [](PlanStairsDialog* d, const char* name) { return d->findChild<QLineEdit*>(name); };
  // The three kind buttons share one object name, so they are told apart by their "kind" property.
  const auto segment = [](PlanStairsDialog* d, const char* kind) {
    for (QPushButton* b : d->findChildren<QPushButton*>("planSegment"))
      if (b->property("kind").toString() == QLatin1String(kind))
        return b;
    // The cast gives this return the same type as the one above; a bare nullptr would keep the
    // lambda's return type from being deduced.
    return static_cast<QPushButton*>(nullptr);
  };

  auto* d = open();
  ASSERT_TRUE(d);
  EXPECT_EQ(field(d, "planStairsWidth")->text(), "0.90");
  EXPECT_EQ(field(d, "planStairsLength")->text(), "2.80");
  EXPECT_EQ(field(d, "planStairsSteps")->text(), "14");
  EXPECT_TRUE(segment(d, "droit")->isChecked());
  EXPECT_EQ(d->findChild<QLabel*>("planStairsWidthLabel")->text(), T("plan_stairs_width"));
  EXPECT_TRUE(field(d, "planStairsLength")->isVisible());
  EXPECT_TRUE(d->findChild<QCheckBox*>("planStairsUp")->isChecked());
  saveScreenshot(d, "plan_edit_stairs_dialog");
  // A spiral: no length, the width is a diameter; the stored length stays.
  QTest::mouseClick(segment(d, "helico"), Qt::LeftButton);
  EXPECT_FALSE(field(d, "planStairsLength")->isVisible());
  EXPECT_EQ(d->findChild<QLabel*>("planStairsWidthLabel")->text(), T("plan_stairs_diam"));
  saveScreenshot(d, "plan_edit_stairs_dialog_spiral");
  d->findChild<QCheckBox*>("planStairsUp")->click();
  QTest::mouseClick(d->okButton(), Qt::LeftButton);
  // The dialog hands back a full copy of the stairs, so what it has no field for, the position and
  // the angle, must come through unchanged, and so must the length hidden for a spiral.
  PlanStairs now = st.items().stairs[0];
  EXPECT_EQ(now.k, "helico");
  EXPECT_EQ(now.l, 2.8);
  EXPECT_FALSE(now.up);
  EXPECT_EQ(now.pos, original.pos);
  EXPECT_EQ(now.a, original.a);
  EXPECT_EQ(st.undoDepth(), 1);

  struct Case {
    const char* name;
    const char* kind;  // segment clicked, or null
    const char *width, *length, *steps;
    // Whether "ok" changes the level and takes an undo step. The numbers after it are what the
    // stairs hold afterwards in either case.
    bool applied;
    double w, l;
    int n;
  };
  // The rows build on each other: a refused row expects the values left by the last accepted one,
  // 1.2, 2.5 and 16. The first row clicks "droit" because the stairs are a spiral by then, with no
  // length field showing. In the last row "12.5" is no whole number, so the steps stay 16 while
  // the width and length become 1 and 3.
  const Case cases[] = {
      {"decimal commas", "droit", "1,2", "3,5", "16", true, 1.2, 3.5, 16},
      {"a field that does not read keeps its value", nullptr, "x", "2,5", "n", true, 1.2, 2.5, 16},
      {"one step drops everything, the kind too", "quart", "1", "3", "1", false, 1.2, 2.5, 16},
      {"no width", nullptr, "0", "3", "12", false, 1.2, 2.5, 16},
      {"negative length", nullptr, "1", "-3", "12", false, 1.2, 2.5, 16},
      {"steps in decimals do not read", nullptr, "1", "3", "12.5", true, 1, 3, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int undo = st.undoDepth();
    // Needed for the refused row that also clicks a kind: the button changes the dialog's copy,
    // and the level must keep the kind it had.
    const std::string kindBefore = st.items().stairs[0].k;
    d = open();
    ASSERT_TRUE(d);
    if (c.kind)
      QTest::mouseClick(segment(d, c.kind), Qt::LeftButton);
    retype(field(d, "planStairsWidth"), c.width);
    retype(field(d, "planStairsLength"), c.length);
    retype(field(d, "planStairsSteps"), c.steps);
    QTest::mouseClick(d->okButton(), Qt::LeftButton);
    now = st.items().stairs[0];
    EXPECT_EQ(st.undoDepth(), undo + (c.applied ? 1 : 0));
    EXPECT_EQ(now.k, c.applied && c.kind ? std::string(c.kind) : kindBefore);
    EXPECT_NEAR(now.w, c.w, 1e-12);
    EXPECT_NEAR(now.l, c.l, 1e-12);
    EXPECT_EQ(now.n, c.n);
  }
  // Cancel changes nothing.
  d = open();
  QTest::mouseClick(segment(d, "quart"), Qt::LeftButton);
  QTest::mouseClick(d->cancelButton(), Qt::LeftButton);
  // "droit" dates from the first row of the table; neither the refused "quart" nor the cancelled
  // one has reached the level.
  EXPECT_EQ(st.items().stairs[0].k, "droit");
}

TEST(PlanDialogs, ChooserAndLibraryStartPlacingAndReplaceEachOther)
{
  auto s = openEditScreen(level);
  ASSERT_TRUE(s);
  PlanState& st = s->state();
  s->pressTool(PlanTool::draw);
  // With a tool pressed, a start point set and the pointer over the canvas, there is something to
  // clear when placing begins; the checks after the choice look at all three.
  st.input.start = QPointF(1, 1);
  hoverAt(s->view(), pixelOn(*s, {2, 2}));
  ASSERT_TRUE(s->pointer().hoverPx);

  auto* stairsButton = s->findChild<QPushButton*>("planStairs");
  ASSERT_TRUE(stairsButton->isEnabled());
  QTest::mouseClick(stairsButton, Qt::LeftButton);
  auto* chooser = shown<PlanChoiceDialog>(s.get());
  ASSERT_TRUE(chooser);
  EXPECT_EQ(chooser->objectName(), "planStairsChooser");
  QStringList labels;
  // The texts are collected into a list and compared in order, so the order of the choices is
  // checked along with their labels.
  for (auto* b : chooser->findChildren<QToolButton*>())
    labels << b->text();
  EXPECT_EQ(labels, (QStringList{T("plan_stairs_droit"), T("plan_stairs_quart"), T("plan_stairs_helico")}));
  saveScreenshot(chooser, "plan_edit_stairs_chooser");
  QTest::mouseClick(chooser->findChild<QToolButton*>("planChoice_quart"), Qt::LeftButton);
  ASSERT_TRUE(st.input.placingStairs);
  EXPECT_EQ(st.input.placingStairs->k, "quart");
  EXPECT_EQ(st.input.placingStairs->w, 0.9);
  EXPECT_EQ(st.input.placingStairs->l, 2.4);
  EXPECT_EQ(st.input.placingStairs->n, 13);
  EXPECT_EQ(st.input.tool, PlanTool::none);
  EXPECT_FALSE(st.input.start);
  EXPECT_FALSE(s->pointer().hoverPx);
  // Choosing only hands the item to the pointer. Nothing has entered the level yet, so there is
  // nothing to undo.
  EXPECT_EQ(st.undoDepth(), 0);
  SnackBar* toast = SnackBar::current(s.get());
  ASSERT_TRUE(toast);
  EXPECT_EQ(toast->text(), T("plan_place_hint"));
  s->refresh();
  EXPECT_EQ(s->view()->cursor().shape(), Qt::CrossCursor);

  // The library replaces the stairs waiting to be placed.
  QTest::mouseClick(s->findChild<QPushButton*>("planLibrary"), Qt::LeftButton);
  auto* library = shown<PlanChoiceDialog>(s.get());
  ASSERT_TRUE(library);
  EXPECT_EQ(library->objectName(), "planSymbolLibrary");
  const auto tiles = library->findChildren<QToolButton*>();
  // As many tiles as planSymbolLibrary() has entries; the first and last labels pin both ends of
  // its order.
  ASSERT_EQ(tiles.size(), 14);
  EXPECT_EQ(tiles[0]->text(), T("plan_sym_wc"));
  EXPECT_EQ(tiles[13]->text(), T("plan_sym_radiateur"));
  // Four columns.
  EXPECT_EQ(tiles[4]->geometry().left(), tiles[0]->geometry().left());
  EXPECT_GT(tiles[4]->geometry().top(), tiles[0]->geometry().top());
  saveScreenshot(library, "plan_edit_symbol_library");
  QTest::mouseClick(library->findChild<QToolButton*>("planChoice_lit140"), Qt::LeftButton);
  EXPECT_FALSE(st.input.placingStairs);
  ASSERT_TRUE(st.input.placingSymbol);
  EXPECT_EQ(st.input.placingSymbol->t, "lit140");
  EXPECT_EQ(st.input.placingSymbol->w, 1.4);
  EXPECT_EQ(st.input.placingSymbol->h, 1.9);
  // And the chooser replaces the symbol; a cancelled chooser leaves it.
  QTest::mouseClick(stairsButton, Qt::LeftButton);
  QTest::mouseClick(shown<PlanChoiceDialog>(s.get())->cancelButton(), Qt::LeftButton);
  EXPECT_TRUE(st.input.placingSymbol);
  QTest::mouseClick(stairsButton, Qt::LeftButton);
  QTest::mouseClick(shown<PlanChoiceDialog>(s.get())->findChild<QToolButton*>("planChoice_helico"), Qt::LeftButton);
  EXPECT_FALSE(st.input.placingSymbol);
  ASSERT_TRUE(st.input.placingStairs);
  // The starting size depends on the kind: a "helico" begins 1.5 wide, where the "quart" above
  // began at 0.9.
  EXPECT_EQ(st.input.placingStairs->w, 1.5);
  // The ghost follows the pointer.
  hoverAt(s->view(), pixelOn(*s, {3, 2}));
  // The hover point is kept in plan metres, so the pixel of (3, 2) has to convert back to x = 3,
  // up to rounding.
  EXPECT_NEAR(st.input.hover->x(), 3, 1e-9);
  saveScreenshot(s.get(), "plan_edit_placing_stairs");
}

TEST(PlanDialogs, ToastLastsTwoSecondsWhileTheScreenShows)
{
  auto s = openEditScreen(level);
  ASSERT_TRUE(s);
  QElapsedTimer clock;
  // Started before the toast is asked for, so the time measured cannot come out shorter than the
  // time it was up.
  clock.start();
  s->state().toast(QStringLiteral("bonjour"));
  SnackBar* bar = SnackBar::current(s.get());
  ASSERT_TRUE(bar);
  EXPECT_EQ(bar->text(), "bonjour");
  saveScreenshot(s.get(), "plan_edit_toast");
  ASSERT_TRUE(waitFor([&] { return SnackBar::current(s.get()) == nullptr; }, 4000));
  // The wait above bounds the duration at four seconds; this bounds it from below, with 100 ms of
  // slack under the two seconds for the timer.
  EXPECT_GE(clock.elapsed(), 1900);
  s->hide();
  s->state().toast(QStringLiteral("trop tard"));
  EXPECT_FALSE(SnackBar::current(s.get()));
}

TEST(PlanDialogs, AnswersAfterTheEditorClosedAreIgnored)
{
  auto s = openEditScreen(level);
  ASSERT_TRUE(s);
  PlanState& st = s->state();
  s->dialogs().openStairsDialog(0);
  auto* d = shown<PlanStairsDialog>(s.get());
  ASSERT_TRUE(d);
  st.leave();
  ASSERT_FALSE(st.isOpen());
  // A width of 2 would be accepted in an open editor, so the closed editor is the only reason for
  // the stairs to keep 0.9.
  retype(d->findChild<QLineEdit*>("planStairsWidth"), "2");
  QTest::mouseClick(d->okButton(), Qt::LeftButton);
  EXPECT_EQ(st.items().stairs[0].w, 0.9);
  EXPECT_EQ(st.undoDepth(), 0);
  // A dialog still open when the screen goes is ignored too.
  auto other = openEditScreen(level);
  other->dialogs().wallThicknessMenu({4, 0.05});
  // The guarded pointer turns null when the dialog is destroyed, which is how the last check sees
  // that the dialog went with its screen.
  QPointer<PlanThicknessDialog> thickness(shown<PlanThicknessDialog>(other.get()));
  ASSERT_TRUE(thickness);
  other.reset();
  EXPECT_FALSE(thickness);
}

}  // namespace
}  // namespace quarlis::app
