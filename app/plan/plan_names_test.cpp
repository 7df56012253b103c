// Room naming on the real screen: the names panel's chips in the interface
// language (French for a language without a list), picking, adding and
// deleting the user's names, the numbering box, the dialog of a tap near a
// label or without a picked name, the numbering rule, and the preferences
// read back when the editor opens again.
#include "app/plan/plan_edit_fixture.h"
#include "app/plan/plan_names.h"
#include "app/plan/plan_taps.h"

#include "app/core/loc.h"
#include "app/core/prefs.h"
#include "testing/qt/widget_test.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace quarlis::app {
namespace {

using namespace quarlis::app::testing;
using quarlis::testing::saveScreenshot;
using quarlis::testing::waitFor;

// Answers the dialog the last tap opened; returns the text it was opened with.
QString answer(PlanScreen& s, const QString& text)
{
  PlanTextDialog* d = nullptr;
  if (!waitFor([&] { return (d = shownTextDialog(&s)) != nullptr; }))
    return QStringLiteral("<no dialog>");
  const QString was = d->field()->text();
  d->field()->setText(text);
  QTest::keyClick(d->field(), Qt::Key_Return);
  waitFor([&] { return !d->isVisible(); });
  return was;
}

QStringList names(const PlanState& st)
{
  QStringList out;
  for (const RoomLabel& l : st.items().labels)
    out << l.name;
  return out;
}

struct PrefsGuard {
  ~PrefsGuard()
  {
    for (const char* k : {"planRoomNames", "planAutoNumber"})
      Prefs::remove(k);
    Loc::instance().setLang("fr");
  }
};

TEST(PlanNames, NumberedName)
{
  struct Case {
    const char* name;
    std::vector<const char*> labels;
    bool on;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"Chambre", {}, true, "Chambre 1"},
      {"Chambre", {"Chambre"}, true, "Chambre 2"},
      {"Chambre", {"Chambre 1", "Chambre 7", "Cuisine 9"}, true, "Chambre 8"},
      {"Chambre", {"chambre 4", "Chambre 4b", "Chambre  5", " Chambre 3 "}, true, "Chambre 4"},
      {"Salle de bain", {"Salle de bain 2"}, true, "Salle de bain 3"},
      {"WC (haut)", {"WC (haut) 2", "WC haut 5"}, true, "WC (haut) 3"},
      {"Chambre", {"Chambre 99999999999999999999999", "Chambre 2"}, true, "Chambre 3"},
      {"Chambre", {"Chambre 3"}, false, "Chambre"},
  };
  for (const Case& c : cases) {
    std::vector<RoomLabel> labels;
    for (const char* l : c.labels)
      labels.push_back({{0, 0}, QString::fromUtf8(l)});
    EXPECT_EQ(planNumberedName(QString::fromUtf8(c.name), labels, c.on), QString::fromUtf8(c.want)) << c.want;
  }
}

TEST(PlanNames, PanelTapsAndPreferences)
{
  PrefsGuard guard;
  Prefs::remove("planRoomNames");
  Prefs::remove("planAutoNumber");
  Loc::instance().setLang("it");
  auto s = openEditScreen(levelDoc(R"("walls":[[0,0,4,0,0.12],[4,0,4,3,0.12],[4,3,0,3,0.12],[0,3,0,0,0.12]])"));
  ASSERT_TRUE(s);
  PlanState& st = s->state();
  s->pressTool(PlanTool::nameRoom);
  s->refresh();
  PlanNamesPanel* panel = s->namesPanel();
  ASSERT_TRUE(panel->isVisible());
  const QStringList all = panel->allNames();
  ASSERT_EQ(all.size(), 17);
  EXPECT_EQ(all.front(), QStringLiteral("Entrée"));
  EXPECT_EQ(all.back(), QStringLiteral("Balcon"));
  EXPECT_FALSE(panel->chipDelete(QStringLiteral("Chambre")));

  // Picked, numbered from 1.
  QTest::mouseClick(panel->chip(QStringLiteral("Chambre")), Qt::LeftButton);
  ASSERT_EQ(st.display.chosenName, QStringLiteral("Chambre"));
  ASSERT_TRUE(panel->chip(QStringLiteral("Chambre"))->isChecked());
  tapOn(*s, {1, 1});
  tapOn(*s, {3, 1});
  EXPECT_EQ(names(st), (QStringList{"Chambre 1", "Chambre 2"}));
  EXPECT_EQ(st.undoDepth(), 2);

  // Numbering off.
  QTest::mouseClick(panel->numberBox(), Qt::LeftButton);
  EXPECT_FALSE(st.display.autoNumber);
  EXPECT_FALSE(Prefs::value("planAutoNumber", true).toBool());
  tapOn(*s, {2, 2.5});
  EXPECT_EQ(names(st).last(), QStringLiteral("Chambre"));

  // Near a label the dialog edits it, even with a name picked; cleared, it deletes.
  tapOn(*s, {1.2, 1.2});
  EXPECT_EQ(answer(*s, QStringLiteral("  Chambre parents ")), QStringLiteral("Chambre 1"));
  EXPECT_EQ(names(st).front(), QStringLiteral("Chambre parents"));
  tapOn(*s, {3.1, 0.9});
  EXPECT_EQ(answer(*s, QStringLiteral("  ")), QStringLiteral("Chambre 2"));
  EXPECT_EQ(names(st), (QStringList{"Chambre parents", "Chambre"}));
  EXPECT_EQ(st.undoDepth(), 5);

  // A built-in name is not added again; the field keeps its text.
  QTest::keyClicks(panel->field(), QStringLiteral("Cuisine"));
  QTest::keyClick(panel->field(), Qt::Key_Return);
  EXPECT_TRUE(st.display.roomNames.isEmpty());
  EXPECT_EQ(panel->field()->text(), QStringLiteral("Cuisine"));
  // A new one is stored trimmed, picked, and the field emptied.
  panel->field()->setText(QStringLiteral("  Atelier  "));
  QTest::keyClick(panel->field(), Qt::Key_Return);
  EXPECT_EQ(st.display.roomNames, QStringList{"Atelier"});
  EXPECT_EQ(st.display.chosenName, QStringLiteral("Atelier"));
  EXPECT_TRUE(panel->field()->text().isEmpty());
  EXPECT_EQ(Prefs::value("planRoomNames").toStringList(), QStringList{"Atelier"});
  ASSERT_TRUE(panel->chipDelete(QStringLiteral("Atelier")));
  saveScreenshot(s.get(), "plan_names_panel");

  // Deleting the picked name leaves none picked: the next tap asks.
  QTest::mouseClick(panel->chipDelete(QStringLiteral("Atelier")), Qt::LeftButton);
  EXPECT_FALSE(st.display.chosenName);
  EXPECT_TRUE(Prefs::value("planRoomNames").toStringList().isEmpty());
  Prefs::setValue("planRoomNames", QStringList{"Atelier", "Véranda"});
  tapOn(*s, {1, 2.5});
  EXPECT_EQ(answer(*s, QStringLiteral(" Dégagement ")), QString());
  EXPECT_EQ(names(st).last(), QStringLiteral("Dégagement"));
  // Cancelled: nothing.
  const int depth = st.undoDepth();
  tapOn(*s, {3, 2.5});
  PlanTextDialog* d = nullptr;
  ASSERT_TRUE(waitFor([&] { return (d = shownTextDialog(s.get())) != nullptr; }));
  QTest::mouseClick(d->cancelButton(), Qt::LeftButton);
  EXPECT_EQ(st.undoDepth(), depth);
  s.reset();

  // The preferences are read back when the editor opens again.
  auto again = openEditScreen(levelDoc(R"("walls":[[0,0,4,0,0.12]])"));
  EXPECT_EQ(again->state().display.roomNames, (QStringList{"Atelier", "Véranda"}));
  EXPECT_FALSE(again->state().display.autoNumber);
  EXPECT_FALSE(again->state().display.chosenName);
  again->pressTool(PlanTool::nameRoom);
  again->refresh();
  EXPECT_EQ(again->namesPanel()->allNames().size(), 19);
  EXPECT_FALSE(again->namesPanel()->numberBox()->isChecked());
}

}  // namespace
}  // namespace quarlis::app
