/*
 * Turns a tap on the plan into a room label and runs the panel where the user picks the name to
 * drop. The panel and the tap handler share the plan state's display settings: the panel writes
 * the picked name, the user's own names and the numbering flag, and the tap handler reads the pick
 * and the flag. Panel clicks change that state first, then call sync(), which compares it with
 * what was last shown and rebuilds the chips if they differ. Label edits take an undo step, change
 * the list, then report the document as changed, in that order. Text dialogs answer later, so
 * their callbacks carry copies of what they need.
 */
#include "app/plan/plan_names.h"

#include "app/core/loc.h"
#include "app/core/prefs.h"
#include "app/plan/plan_state.h"
#include "app/plan/plan_taps.h"
#include "app/widgets/flow_layout.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>
#include <cstdint>

namespace quarlis::app {

// The order here is the order of the chips. The lists differ in length (Spanish has 16 names, the
// others 17), so callers must not assume a fixed count.
QStringList planBuiltinRoomNames(const QString& lang)
{
  if (lang == QLatin1String("en"))
    return {"Entrance", "Living room", "Kitchen",  "Bedroom", "Bathroom", "Shower room", "WC",      "Hallway", "Office",
            "Walk-in closet", "Pantry", "Laundry", "Garage", "Cellar", "Attic", "Terrace", "Balcony"};
  if (lang == QLatin1String("es"))
    return {"Entrada", "Salón",    "Cocina",   "Dormitorio", "Baño",   "Aseo",   "Pasillo", "Despacho",
            "Vestidor", "Despensa", "Lavadero", "Garaje",    "Sótano", "Ático", "Terraza", "Balcón"};
  if (lang == QLatin1String("de"))
    return {"Eingang", "Wohnzimmer", "Küche",      "Schlafzimmer", "Badezimmer", "Duschbad",
            "WC",      "Flur",       "Büro",       "Ankleide",     "Abstellraum", "Waschküche",
            "Garage",  "Keller",     "Dachboden", "Terrasse",     "Balkon"};
  return {"Entrée",   "Séjour",  "Cuisine",   "Chambre", "Salle de bain", "Salle d'eau", "WC",      "Couloir", "Bureau",
          "Dressing", "Cellier", "Buanderie", "Garage",  "Cave",          "Grenier",     "Terrasse", "Balcon"};
}

QString planNumberedName(const QString& name, const std::vector<RoomLabel>& labels, bool autoNumber)
{
  if (!autoNumber)
    return name;
  // The name is escaped so that "WC (haut)" matches its own parentheses instead of forming a
  // group. The anchors, the single space and the case-sensitive match leave out "Chambre 4b",
  // "Chambre  5" and "chambre 4" when the name is "Chambre".
  const QRegularExpression pattern(QStringLiteral("^") + QRegularExpression::escape(name) +
                                   QStringLiteral("(?: ([0-9]+))?$"));
  // Staying at 0 when nothing matches makes the first label "Chambre 1".
  uint64_t n = 0;
  for (const RoomLabel& l : labels) {
    const auto m = pattern.match(l.name.trimmed());
    if (!m.hasMatch())
      continue;
    uint64_t k = 1;
    if (m.hasCaptured(1)) {
      bool ok = false;
      k = m.captured(1).toULongLong(&ok);
      // Past 64 bits the number is left out, and so is the largest one, which has no next.
      if (!ok || k == UINT64_MAX)
        continue;
    }
    // Gaps are not filled: labels "Chambre 1" and "Chambre 7" give n = 7 and so "Chambre 8". As
    // UINT64_MAX was skipped above, n + 1 cannot wrap to 0.
    n = std::max(n, k);
  }
  return name + QLatin1Char(' ') + QString::number(n + 1);
}

void planNameRoomAt(PlanState& st, PlanTaps& taps, QPointF p)
{
  const auto& labels = st.items().labels;
  // The first label in list order within range wins, even if a later one is closer. A distance of
  // exactly 0.4 is already out of range.
  for (size_t i = 0; i < labels.size(); ++i) {
    if (std::hypot(labels[i].p.x() - p.x(), labels[i].p.y() - p.y()) >= 0.4)
      continue;
    // Copies, not references: the answer comes after this function has returned, and by then the
    // list may have been reallocated or changed. Together with the index they identify the label
    // again.
    const QPointF at = labels[i].p;
    const QString was = labels[i].name;
    taps.askText(l10n::tr("plan_room_name"), QStringLiteral("OK"), was, l10n::tr("plan_room_name_hint"),
                 [&st, i, at, was](const QString& text) {
                   auto& list = st.items().labels;
                   // The label must still be the one the dialog was opened on.
                   if (i >= list.size() || list[i].p != at || list[i].name != was)
                     return;
                   // Taken after the check above and before the change, so a stale answer adds no
                   // undo step.
                   st.pushUndo();
                   if (const QString t = text.trimmed(); t.isEmpty())
                     list.erase(list.begin() + std::ptrdiff_t(i));
                   else
                     list[i] = RoomLabel{at, t};
                   st.documentChanged();
                 });
    return;
  }
  // With no name picked, the label is added when the dialog is answered. The callback holds the
  // state by reference, so the state has to outlive the dialog.
  if (!st.display.chosenName) {
    taps.askText(l10n::tr("plan_room_name"), QStringLiteral("OK"), QString(), l10n::tr("plan_room_name_hint"),
                 [&st, p](const QString& text) {
                   const QString t = text.trimmed();
                   // Blank text leaves before pushUndo(), so neither the list nor the undo stack
                   // changes.
                   if (t.isEmpty())
                     return;
                   st.pushUndo();
                   st.items().labels.push_back({p, t});
                   st.documentChanged();
                 });
    return;
  }
  st.pushUndo();
  // The number is worked out before the new label joins the list, otherwise the label would count
  // itself. The dereference relies on the early return above for an empty pick.
  const QString name = planNumberedName(*st.display.chosenName, st.items().labels, st.display.autoNumber);
  st.items().labels.push_back({p, name});
  st.documentChanged();
}

PlanNamesPanel::PlanNamesPanel(PlanState& state, QWidget* parent) : QFrame(parent), m_st(state)
{
  setObjectName(QStringLiteral("planNamesPanel"));
  setStyleSheet(QStringLiteral("QFrame#planNamesPanel{background:white;border-radius:10px;border:1px solid #DDD}"
                               "QToolButton#planChip{border:1px solid #C8CDD2;border-radius:12px;padding:3px 10px;"
                               "background:#F4F6F8;color:#222}"
                               "QToolButton#planChip:checked{background:#1F4E79;color:white;border-color:#1F4E79}"
                               "QToolButton#planChipDelete{border:none;color:#888}"));
  setFixedWidth(250);
  setMaximumHeight(460);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(12, 10, 12, 10);
  column->setSpacing(8);
  auto* title = new QLabel(l10n::tr("plan_names_title"), this);
  title->setObjectName(QStringLiteral("planNamesTitle"));
  title->setStyleSheet(QStringLiteral("font-weight:700;font-size:12px;color:#5C7080;border:none"));
  column->addWidget(title);

  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setStyleSheet(QStringLiteral("QScrollArea{background:transparent;border:none}"));
  scroll->viewport()->setAutoFillBackground(false);
  m_chips = new QWidget(scroll);
  m_chips->setAutoFillBackground(false);
  // Constructed with m_chips as parent, the layout installs itself there; sync() gets it back
  // through m_chips->layout().
  new FlowLayout(m_chips, 6, 6);
  scroll->setWidget(m_chips);
  column->addWidget(scroll, 1);

  auto* row = new QHBoxLayout;
  m_field = new QLineEdit(this);
  m_field->setObjectName(QStringLiteral("planNameField"));
  m_field->setPlaceholderText(l10n::tr("plan_add_name"));
  auto* add = new QToolButton(this);
  add->setObjectName(QStringLiteral("planNameAdd"));
  add->setText(QStringLiteral("+"));
  row->addWidget(m_field, 1);
  row->addWidget(add);
  column->addLayout(row);
  connect(m_field, &QLineEdit::returnPressed, this, &PlanNamesPanel::addCustomName);
  connect(add, &QToolButton::clicked, this, &PlanNamesPanel::addCustomName);

  m_number = new QCheckBox(l10n::tr("plan_number"), this);
  m_number->setObjectName(QStringLiteral("planNumberBox"));
  // Set before the signal is connected, so that opening the panel does not write the preference.
  m_number->setChecked(m_st.display.autoNumber);
  connect(m_number, &QCheckBox::toggled, this, [this](bool on) {
    m_st.display.autoNumber = on;
    Prefs::setValue(QStringLiteral("planAutoNumber"), on);
  });
  column->addWidget(m_number);
  // Has to come last: it fills the layout of m_chips and sets m_number, which must both exist.
  sync();
}

// Built-in names first, then the user's. sync() relies on this order to tell which chips get a
// delete control.
QStringList PlanNamesPanel::allNames() const
{
  return planBuiltinRoomNames(Loc::instance().lang()) + m_st.display.roomNames;
}

void PlanNamesPanel::sync()
{
  const QStringList names = allNames();
  // m_built forces the first build; after that, a call that finds the same names and the same pick
  // leaves the chips alone.
  if (m_built && names == m_shown && m_st.display.chosenName == m_shownChoice)
    return;
  m_built = true;
  m_shown = names;
  m_shownChoice = m_st.display.chosenName;
  auto* flow = m_chips->layout();
  // takeAt() returns null once the layout is empty, which ends the loop, and hands over the item,
  // hence the delete below.
  while (QLayoutItem* item = flow->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      // sync() can run inside the click handler of one of these chips, so deleting it at once
      // would destroy the sender and its running lambda. Until the event loop deletes it, the mark
      // keeps chip() and chipDelete() from returning it.
      w->setProperty("dying", true);
      w->hide();
      w->deleteLater();
    }
    delete item;
  }
  // With 17 built-in names and 2 of the user's, names holds 19 and builtin is 17, so chips 17 and
  // 18 can be deleted.
  const int builtin = int(names.size() - m_st.display.roomNames.size());
  for (int i = 0; i < names.size(); ++i) {
    QWidget* chip = nameChip(names[i], i >= builtin);
    flow->addWidget(chip);
    chip->show();
  }
  // Without the blocker, setChecked() could fire toggled, whose handler writes the preference.
  const QSignalBlocker quiet(m_number);
  m_number->setChecked(m_st.display.autoNumber);
}

QWidget* PlanNamesPanel::nameChip(const QString& name, bool deletable)
{
  auto* box = new QWidget(m_chips);
  box->setProperty("chipName", name);
  auto* row = new QHBoxLayout(box);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  const bool selected = m_st.display.chosenName && *m_st.display.chosenName == name;
  auto* chip = new QToolButton(box);
  chip->setObjectName(QStringLiteral("planChip"));
  chip->setCheckable(true);
  chip->setChecked(selected);
  chip->setText(selected ? QStringLiteral("✓ ") + name : name);
  // The lookup goes by this property because the visible text gains a check mark when the chip is
  // picked.
  chip->setProperty("chipName", name);
  row->addWidget(chip);
  // The name is captured by value, since the list it came from is local to sync(). Clicking the
  // picked chip again clears the pick, and the next tap away from a label then asks for a text.
  connect(chip, &QToolButton::clicked, this, [this, name] {
    auto& chosen = m_st.display.chosenName;
    if (chosen && *chosen == name)
      chosen.reset();
    else
      chosen = name;
    sync();
  });
  if (deletable) {
    auto* del = new QToolButton(box);
    del->setObjectName(QStringLiteral("planChipDelete"));
    del->setText(QStringLiteral("×"));
    del->setProperty("chipName", name);
    row->addWidget(del);
    // Deleting the picked name also clears the pick, so that a tap cannot drop a name the panel no
    // longer offers.
    connect(del, &QToolButton::clicked, this, [this, name] {
      m_st.display.roomNames.removeAll(name);
      if (m_st.display.chosenName && *m_st.display.chosenName == name)
        m_st.display.chosenName.reset();
      sync();
      Prefs::setValue(QStringLiteral("planRoomNames"), m_st.display.roomNames);
    });
  }
  return box;
}

// Blank text and exact duplicates, built-in or the user's, return early and leave the field as
// typed. The comparison is case-sensitive, so "cuisine" is accepted beside "Cuisine".
void PlanNamesPanel::addCustomName()
{
  const QString text = m_field->text().trimmed();
  if (text.isEmpty() || allNames().contains(text))
    return;
  m_st.display.roomNames.append(text);
  m_st.display.chosenName = text;
  m_field->clear();
  sync();
  Prefs::setValue(QStringLiteral("planRoomNames"), m_st.display.roomNames);
}

// After a rebuild, findChildren() can still return old chips waiting for deletion, so the mark on
// the parent box is tested too. The result is null for a name without a chip, and the pointer goes
// stale at the next rebuild.
QAbstractButton* PlanNamesPanel::chip(const QString& name) const
{
  for (auto* b : m_chips->findChildren<QToolButton*>(QStringLiteral("planChip")))
    if (b->property("chipName").toString() == name && !b->parent()->property("dying").toBool())
      return b;
  return nullptr;
}

// Null for a built-in name as well, since nameChip() gives those no delete control.
QAbstractButton* PlanNamesPanel::chipDelete(const QString& name) const
{
  for (auto* b : m_chips->findChildren<QToolButton*>(QStringLiteral("planChipDelete")))
    if (b->property("chipName").toString() == name && !b->parent()->property("dying").toBool())
      return b;
  return nullptr;
}

}  // namespace quarlis::app
