/*
 * Builds the plan editor's item dialogs and context menus and writes their answers into the shared
 * PlanState. A hit test picks the menu or the wall dialog; the choosers instead hand a default
 * stairs or symbol to the placing mode. Menus and dialogs open without blocking, so each answer
 * arrives later through a signal and is applied only if the plan is still open. Because lists may
 * have changed by then, items are remembered by index and checked again. Each edit of the document
 * follows one order: check, pushUndo, change, documentChanged.
 */
#include "app/plan/plan_dialogs.h"

#include "app/core/loc.h"
#include "app/plan/plan_dims.h"
#include "app/plan/plan_painter.h"
#include "app/plan/plan_pointer.h"
#include "app/plan/plan_state.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>
#include <tuple>

namespace quarlis::app {

namespace {

// Step of one rotation command: pi/4 radians is 45 degrees, so eight picks in the same direction
// make a full turn.
constexpr double quarterTurn = std::numbers::pi / 4;

bool positive(const std::optional<double>& v) { return v && std::isfinite(*v) && *v > 0; }

// The item dialogs are light on the dark application.
const char* lightSheet =
    "QDialog{background:white}"
    "QLabel,QCheckBox{color:#222;background:transparent}"
    "QLineEdit{background:white;color:#222;border:1px solid #B8C0C8;border-radius:4px;padding:5px 6px}"
    "QLineEdit:focus{border:2px solid #1F4E79}"
    "QPushButton{background:transparent;color:#1F4E79;border:none;padding:6px 14px;font-weight:600}"
    "QPushButton:checked{background:#D6E6F5;border-radius:14px}"
    "QPushButton#planSegment{border:1px solid #8A96A3;border-radius:0;padding:6px 12px;color:#222;font-weight:400}"
    "QPushButton#planSegment:checked{background:#D6E6F5}"
    "QToolButton{background:transparent;color:#222;border:1px solid transparent;border-radius:6px;padding:4px}"
    "QToolButton:hover{border-color:#B8C0C8}";

// The menus keep the application's theme; entries of 48 px.
const char* menuSheet = "QMenu::item{height:48px;padding:0 24px 0 32px}";

// Runs paint at once, before returning, so callers may pass a lambda that captures locals by
// reference. The white fill is needed because a new QPixmap starts with undefined pixels.
QPixmap preview(QSize size, const std::function<void(QPainter&)>& paint)
{
  QPixmap pixmap(size);
  pixmap.fill(Qt::white);
  QPainter p(&pixmap);
  paint(p);
  return pixmap;
}

}  // namespace

// Each entry is a type, a width and a depth, in metres. The type string also forms the translation
// key ("plan_sym_" plus type) and the button's object name, and it is what openSymbolLibrary
// matches the choice against, so renaming one touches all of these. The order here is the order in
// the library grid.
const std::array<PlanLibraryEntry, 14>& planSymbolLibrary()
{
  static const std::array<PlanLibraryEntry, 14> entries{{{"wc", 0.4, 0.65},
                                                         {"lavabo", 0.6, 0.45},
                                                         {"douche", 0.9, 0.9},
                                                         {"baignoire", 1.7, 0.75},
                                                         {"evier", 0.8, 0.6},
                                                         {"plaques", 0.6, 0.52},
                                                         {"frigo", 0.6, 0.65},
                                                         {"lit90", 0.9, 1.9},
                                                         {"lit140", 1.4, 1.9},
                                                         {"lit160", 1.6, 2.0},
                                                         {"table", 1.4, 0.8},
                                                         {"canape", 2.0, 0.9},
                                                         {"placard", 1.2, 0.6},
                                                         {"radiateur", 0.8, 0.1}}};
  return entries;
}

// Fields after the kind are position, angle, width, length, step count and the up flag. For
// "helico" the width serves as the diameter, and the length is set to the same 1.5. Any unknown
// kind falls through to the straight "droit" stairs, so the function always returns usable stairs.
PlanStairs planDefaultStairs(const std::string& kind)
{
  if (kind == "quart")
    return PlanStairs{"quart", {0, 0}, 0, 0.9, 2.4, 13, true};
  if (kind == "helico")
    return PlanStairs{"helico", {0, 0}, 0, 1.5, 1.5, 12, true};
  return PlanStairs{"droit", {0, 0}, 0, 0.9, 2.8, 14, true};
}

// Accepts both decimal marks by turning commas into dots: "0,15" gives 0.15. Grouped digits are
// refused, since "1,234.5" becomes "1.234.5", which does not parse. Empty text gives nullopt as
// well. Sign and range are left to the caller, so zero, negative and infinite values can come
// back.
std::optional<double> planReadDecimal(const QString& text)
{
  QString t = text.trimmed();
  t.replace(QLatin1Char(','), QLatin1Char('.'));
  bool ok = false;
  // QString::toDouble reads the C locale whatever the user's.
  const double v = t.toDouble(&ok);
  if (!ok)
    return std::nullopt;
  return v;
}

// Common frame of the item dialogs: a title, an empty body for the subclass to lay out, and the
// two buttons. Only Cancel is connected here; each subclass must decide what OK does. The dialog
// deletes itself on closing, so it must be created with new and not kept by the caller.
PlanItemDialog::PlanItemDialog(QWidget* parent, const QString& title, const QString& okText, bool light)
    : QDialog(parent ? parent->window() : nullptr), m_body(new QWidget(this)),
      m_cancel(new QPushButton(l10n::tr("cancel"), this)), m_ok(new QPushButton(okText, this))
{
  setWindowTitle(title);
  setModal(true);
  setAttribute(Qt::WA_DeleteOnClose);
  // With light false neither palette nor sheet is set, and the dialog keeps the application's
  // theme, as the wall thickness dialog does.
  if (light) {
    QPalette palette;
    palette.setColor(QPalette::Window, Qt::white);
    palette.setColor(QPalette::WindowText, QColor(0x222222));
    palette.setColor(QPalette::Base, Qt::white);
    palette.setColor(QPalette::Text, QColor(0x222222));
    palette.setColor(QPalette::Button, Qt::white);
    palette.setColor(QPalette::ButtonText, QColor(0x1F4E79));
    setPalette(palette);
    setStyleSheet(QString::fromLatin1(lightSheet));
  }
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 20, 24, 14);
  column->setSpacing(14);
  auto* heading = new QLabel(title, this);
  heading->setObjectName(QStringLiteral("planDialogTitle"));
  heading->setProperty("role", "title");
  heading->setStyleSheet(QStringLiteral("font-size:17px;font-weight:600"));
  column->addWidget(heading);
  column->addWidget(m_body);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  m_cancel->setObjectName(QStringLiteral("planDialogCancel"));
  m_cancel->setProperty("role", "text");
  m_ok->setObjectName(QStringLiteral("planDialogOk"));
  m_ok->setProperty("role", "text");
  m_ok->setDefault(true);
  buttons->addWidget(m_cancel);
  buttons->addWidget(m_ok);
  column->addLayout(buttons);
  connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
}

// The field becomes a child of the body but is in no layout yet; the caller has to add it. The
// input hint only steers on-screen keyboards and does not validate, so the text must still be
// parsed when read.
QLineEdit* PlanItemDialog::numberField(const QString& name, const QString& text)
{
  auto* field = new QLineEdit(text, m_body);
  field->setObjectName(name);
  field->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
  field->setMinimumWidth(110);
  return field;
}

// Thickness comes in and goes out in metres; only the text in the field is in inches when imperial
// is set. Inches are shown as whole numbers: 0.2 m / 0.0254 is 7.87 and shows as 8, and 8 read
// back gives 0.2032 m.
PlanThicknessDialog::PlanThicknessDialog(QWidget* parent, double thickness, bool imperial)
    : PlanItemDialog(parent, l10n::tr("plan_wall_thickness"), QStringLiteral("OK"), false), m_imperial(imperial)
{
  auto* column = new QVBoxLayout(body());
  column->setContentsMargins(0, 0, 0, 0);
  m_label = new QLabel(l10n::tr("plan_thickness") + QStringLiteral(" (") + (imperial ? QStringLiteral("in") : QStringLiteral("m")) +
                           QStringLiteral(")"),
                       body());
  m_label->setObjectName(QStringLiteral("planThicknessLabel"));
  m_field = numberField(QStringLiteral("planThicknessField"),
                        imperial ? QString::number(std::lround(thickness / 0.0254)) : QString::number(thickness, 'f', 2));
  column->addWidget(m_label);
  column->addWidget(m_field);
  m_field->setFocus();
  m_field->selectAll();
  setMinimumWidth(320);
  connect(okButton(), &QPushButton::clicked, this, [this] {
    const auto v = planReadDecimal(m_field->text());
    // Invalid text leaves the dialog open with no value stored, so the user can correct it.
    if (!positive(v))
      return;
    // The value must be stored before accept(), which emits finished synchronously; the handler
    // reads value() right then.
    m_value = m_imperial ? *v * 0.0254 : *v;
    accept();
  });
}

QString PlanThicknessDialog::label() const { return m_label->text(); }

// Works on a copy, so the plan is untouched until the caller applies result(). The kind and the up
// flag are written to the copy as they are clicked, while the number fields are read only in
// result().
PlanStairsDialog::PlanStairsDialog(QWidget* parent, const PlanStairs& stairs)
    : PlanItemDialog(parent, l10n::tr("plan_stairs"), l10n::tr("ok"), true), m_copy(stairs)
{
  auto* column = new QVBoxLayout(body());
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);

  auto* segments = new QHBoxLayout;
  segments->setSpacing(0);
  auto* group = new QButtonGroup(this);
  const char* kinds[] = {"droit", "quart", "helico"};
  for (int i = 0; i < 3; ++i) {
    const std::string kind = kinds[i];
    auto* b = new QPushButton(l10n::tr(QStringLiteral("plan_stairs_") + QString::fromStdString(kind)), body());
    // The three buttons share this object name because the style sheet selects the segments by it;
    // the "kind" property tells them apart.
    b->setObjectName(QStringLiteral("planSegment"));
    b->setProperty("kind", QString::fromStdString(kind));
    b->setCheckable(true);
    group->addButton(b);
    segments->addWidget(b);
    // Listens to clicked, not toggled: clicked is not emitted by setChecked(), so follow() can
    // update the buttons without calling setKind again.
    connect(b, &QPushButton::clicked, this, [this, kind] { setKind(kind); });
    m_kinds[size_t(i)] = b;
  }
  segments->addStretch(1);
  column->addLayout(segments);

  auto* sizes = new QHBoxLayout;
  auto* widthBox = new QVBoxLayout;
  m_widthLabel = new QLabel(body());
  m_widthLabel->setObjectName(QStringLiteral("planStairsWidthLabel"));
  m_width = numberField(QStringLiteral("planStairsWidth"), QString::number(stairs.w, 'f', 2));
  widthBox->addWidget(m_widthLabel);
  widthBox->addWidget(m_width);
  sizes->addLayout(widthBox);
  m_lengthBox = new QWidget(body());
  auto* lengthBox = new QVBoxLayout(m_lengthBox);
  lengthBox->setContentsMargins(0, 0, 0, 0);
  lengthBox->addWidget(new QLabel(l10n::tr("plan_stairs_len"), m_lengthBox));
  m_length = numberField(QStringLiteral("planStairsLength"), QString::number(stairs.l, 'f', 2));
  // numberField parents the field to the body; moving it into the box lets follow() hide label and
  // field together.
  m_length->setParent(m_lengthBox);
  lengthBox->addWidget(m_length);
  sizes->addWidget(m_lengthBox);
  column->addLayout(sizes);

  auto* steps = new QHBoxLayout;
  auto* stepsBox = new QVBoxLayout;
  stepsBox->addWidget(new QLabel(l10n::tr("plan_stairs_steps"), body()));
  m_steps = numberField(QStringLiteral("planStairsSteps"), QString::number(stairs.n));
  stepsBox->addWidget(m_steps);
  steps->addLayout(stepsBox);
  m_up = new QCheckBox(l10n::tr("plan_stairs_up"), body());
  m_up->setObjectName(QStringLiteral("planStairsUp"));
  steps->addWidget(m_up, 0, Qt::AlignBottom);
  column->addLayout(steps);
  connect(m_up, &QCheckBox::toggled, this, [this](bool on) { m_copy.up = on; });

  // Must come after all the widgets are built, since follow() touches the buttons, the width
  // label, the length box and the check box.
  follow();
  connect(okButton(), &QPushButton::clicked, this, &QDialog::accept);
}

void PlanStairsDialog::setKind(const std::string& kind)
{
  m_copy.k = kind;
  follow();
}

// Brings the widgets in line with the copy after a change of kind. A spiral has a diameter instead
// of a width and shows no length. The number fields keep their text, so switching kinds does not
// load that kind's default sizes.
void PlanStairsDialog::follow()
{
  const bool spiral = m_copy.k == "helico";
  for (QPushButton* b : m_kinds)
    b->setChecked(b->property("kind").toString().toStdString() == m_copy.k);
  m_widthLabel->setText(l10n::tr(spiral ? "plan_stairs_diam" : "plan_stairs_width"));
  m_lengthBox->setVisible(!spiral);
  // Keeps the toggled handler from writing to the copy while the check box is being set from it.
  const QSignalBlocker block(m_up);
  m_up->setChecked(m_copy.up);
}

// Text that does not parse keeps the earlier value, while a number that parses but is out of range
// rejects the whole answer: with a width of 0.90, "abc" leaves 0.90 but "0" gives nullopt. A step
// count of "12.5" is not an integer and so keeps the old count. The length is read and checked
// even when hidden for a spiral.
std::optional<PlanStairs> PlanStairsDialog::result() const
{
  PlanStairs s = m_copy;
  if (const auto w = planReadDecimal(m_width->text()))
    s.w = *w;
  if (const auto l = planReadDecimal(m_length->text()))
    s.l = *l;
  bool ok = false;
  if (const int n = m_steps->text().trimmed().toInt(&ok); ok)
    s.n = n;
  // At least two steps are required. OK closes the dialog whatever the fields hold, so a nullopt
  // here means the plan stays as it was.
  if (!(std::isfinite(s.w) && s.w > 0 && std::isfinite(s.l) && s.l > 0 && s.n > 1))
    return std::nullopt;
  return s;
}

PlanSymbolDimsDialog::PlanSymbolDimsDialog(QWidget* parent, const PlanSymbol& symbol)
    : PlanItemDialog(parent, l10n::tr("plan_sym_dims"), l10n::tr("ok"), true)
{
  auto* row = new QHBoxLayout(body());
  row->setContentsMargins(0, 0, 0, 0);
  m_width = numberField(QStringLiteral("planSymbolWidth"), QString::number(symbol.w, 'f', 2));
  m_depth = numberField(QStringLiteral("planSymbolDepth"), QString::number(symbol.h, 'f', 2));
  for (auto [key, field] : {std::pair{"plan_sym_w", m_width}, std::pair{"plan_sym_h", m_depth}}) {
    auto* box = new QVBoxLayout;
    box->addWidget(new QLabel(l10n::tr(key), body()));
    box->addWidget(field);
    row->addLayout(box);
  }
  connect(okButton(), &QPushButton::clicked, this, &QDialog::accept);
}

// Unlike the stairs dialog there is no fallback to the old size: if either field is unreadable or
// not above zero, both are dropped.
std::optional<std::pair<double, double>> PlanSymbolDimsDialog::result() const
{
  const auto w = planReadDecimal(m_width->text()), h = planReadDecimal(m_depth->text());
  if (!positive(w) || !positive(h))
    return std::nullopt;
  return std::pair{*w, *h};
}

// Has no use for an OK button, as clicking a picture both chooses and accepts. chosen() stays
// empty if the dialog is cancelled.
PlanChoiceDialog::PlanChoiceDialog(QWidget* parent, const QString& title)
    : PlanItemDialog(parent, title, QString(), true)
{
  okButton()->hide();
  // addChoice casts the body's layout to QGridLayout without a check, so this must remain a grid.
  new QGridLayout(body());
  body()->layout()->setContentsMargins(0, 0, 0, 0);
}

void PlanChoiceDialog::addChoice(const std::string& value, const QString& label, const QPixmap& picture, int column,
                                 int row)
{
  auto* b = new QToolButton(body());
  b->setObjectName(QStringLiteral("planChoice_") + QString::fromStdString(value));
  b->setText(label);
  b->setIcon(QIcon(picture));
  b->setIconSize(picture.size());
  b->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
  connect(b, &QToolButton::clicked, this, [this, value] {
    // Set before accept(), because the finished handler reads chosen() during that call.
    m_chosen = value;
    accept();
  });
  static_cast<QGridLayout*>(body()->layout())->addWidget(b, row, column);
}

// The dialog is returned unopened; whenAccepted connects to it first and then opens it. The kind
// strings must be ones planDefaultStairs knows, since the chosen one is passed back to it.
PlanChoiceDialog* PlanChoiceDialog::stairsChooser(QWidget* parent)
{
  auto* d = new PlanChoiceDialog(parent, l10n::tr("plan_stairs"));
  d->setObjectName(QStringLiteral("planStairsChooser"));
  int column = 0;
  for (const char* kind : {"droit", "quart", "helico"}) {
    const PlanStairs s = planDefaultStairs(kind);
    d->addChoice(kind, l10n::tr(QStringLiteral("plan_stairs_") + QString::fromLatin1(kind)),
                 preview(QSize(110, 110), [&](QPainter& p) { paintStairsPreview(p, QSize(110, 110), s); }), column++, 0);
  }
  return d;
}

PlanChoiceDialog* PlanChoiceDialog::symbolLibrary(QWidget* parent)
{
  auto* d = new PlanChoiceDialog(parent, l10n::tr("plan_library"));
  d->setObjectName(QStringLiteral("planSymbolLibrary"));
  int i = 0;
  for (const PlanLibraryEntry& e : planSymbolLibrary()) {
    const PlanSymbol s{e.type, {0, 0}, 0, e.w, e.h};
    // Fills four columns row by row: entry 5 goes to column 1, row 1, and the 14 entries take four
    // rows, with two in the last.
    d->addChoice(e.type, l10n::tr(QStringLiteral("plan_sym_") + QString::fromLatin1(e.type)),
                 preview(QSize(72, 60), [&](QPainter& p) { paintSymbolPreview(p, QSize(72, 60), s); }), i % 4, i / 4);
    ++i;
  }
  return d;
}

PlanDialogs::PlanDialogs(PlanState& state, PlanPointer& pointer, QWidget* host)
    : QObject(host), m_st(state), m_pointer(pointer), m_host(host)
{
}

// Asked again when an answer arrives, since the plan may have been closed while a menu or dialog
// was up.
bool PlanDialogs::live() const { return m_host && m_st.isOpen(); }

// The order of the tests sets the priority where items overlap: symbol, stairs, opening, then
// wall. Each hit ends the search, so the wall dialog comes up only when nothing else lies under
// the point.
void PlanDialogs::doorContextMenu(QPointF canvasPoint, QPoint screenPoint)
{
  const QPointF p = m_pointer.toMeters(canvasPoint);
  if (const auto s = m_pointer.hitSymbol(p)) {
    symbolContextMenu(s, std::nullopt, screenPoint);
    return;
  }
  if (const auto s = m_pointer.hitStairs(p)) {
    symbolContextMenu(std::nullopt, s, screenPoint);
    return;
  }
  if (const auto o = m_pointer.hitOpening(p)) {
    // A window has no menu.
    if (!m_st.items().openings[size_t(*o)].win)
      doorMenu(*o, screenPoint);
    // Outside the inner test on purpose: a window also stops here, instead of falling through to
    // the wall that holds it.
    return;
  }
  wallThicknessMenu(p);
}

void PlanDialogs::doorMenu(int index, QPoint screenPoint)
{
  const Opening& door = m_st.items().openings[size_t(index)];
  auto* menu = new QMenu(m_host);
  menu->setObjectName(QStringLiteral("planDoorMenu"));
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->setStyleSheet(QString::fromLatin1(menuSheet));
  for (auto [key, value, ticked] : {std::tuple{"plan_hinge_right", "hinge", door.hinge},
                                    std::tuple{"plan_swing_out", "swing", door.swing}}) {
    QAction* a = menu->addAction(l10n::tr(key));
    a->setData(QString::fromLatin1(value));
    a->setCheckable(true);
    a->setChecked(ticked);
  }
  QPointer<PlanDialogs> self(this);
  // Captures the index, not the door reference above, because popup() returns at once and the list
  // may change or reallocate before an entry is picked.
  connect(menu, &QMenu::triggered, this, [self, index](QAction* a) {
    if (!self || !self->live())
      return;
    auto& openings = self->m_st.items().openings;
    if (index < 0 || size_t(index) >= openings.size())
      return;
    self->m_st.pushUndo();
    // Flips the stored flag rather than copying the action's tick, so the result depends on the
    // door as it is now.
    Opening o = openings[size_t(index)];
    if (a->data().toString() == QLatin1String("hinge"))
      o.hinge = !o.hinge;
    else
      o.swing = !o.swing;
    openings[size_t(index)] = o;
    self->m_st.documentChanged();
  });
  menu->popup(screenPoint);
}

// Exactly one of symbol and stairs must be set: the handler takes the stairs whenever symbol is
// empty and dereferences them without a further test.
void PlanDialogs::symbolContextMenu(std::optional<int> symbol, std::optional<int> stairs, QPoint screenPoint)
{
  auto* menu = new QMenu(m_host);
  menu->setObjectName(QStringLiteral("planItemMenu"));
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->setStyleSheet(QString::fromLatin1(menuSheet));
  const auto add = [&](const char* key, const char* value) {
    QAction* a = menu->addAction(l10n::tr(key));
    a->setData(QString::fromLatin1(value));
    return a;
  };
  add("plan_rot_right", "rot+");
  add("plan_rot_left", "rot-");
  add("plan_sym_dims", "dims");
  if (stairs) {
    QAction* up = add("plan_stairs_up", "up");
    up->setCheckable(true);
    up->setChecked(m_st.items().stairs[size_t(*stairs)].up);
  }
  add("plan_sym_delete", "del");
  QPointer<PlanDialogs> self(this);
  connect(menu, &QMenu::triggered, this, [self, symbol, stairs](QAction* a) {
    if (!self || !self->live())
      return;
    PlanState& st = self->m_st;
    PlanItems& items = st.items();
    const QString value = a->data().toString();
    if (symbol && (*symbol < 0 || size_t(*symbol) >= items.symbols.size()))
      return;
    if (stairs && (*stairs < 0 || size_t(*stairs) >= items.stairs.size()))
      return;
    // Handled before pushUndo because the dialogs record their own undo step once accepted; a
    // cancelled dialog thus leaves no empty step behind.
    if (value == QLatin1String("dims")) {
      if (symbol)
        self->symbolDimsDialog(*symbol);
      else
        self->openStairsDialog(*stairs);
      return;
    }
    st.pushUndo();
    // Points into the vector, so it is valid only until the list changes; the delete branch below
    // does not use it after erasing.
    double* angle = symbol ? &items.symbols[size_t(*symbol)].a : &items.stairs[size_t(*stairs)].a;
    // The entry for turning right lowers the angle and the one for turning left raises it. The
    // angle is not wrapped, so it may go below zero or past a full turn.
    if (value == QLatin1String("rot+")) {
      *angle -= quarterTurn;
    } else if (value == QLatin1String("rot-")) {
      *angle += quarterTurn;
    } else if (value == QLatin1String("up")) {
      // Only the stairs menu offers this entry, so stairs is set here.
      items.stairs[size_t(*stairs)].up = !items.stairs[size_t(*stairs)].up;
    } else if (value == QLatin1String("del")) {
      if (symbol)
        items.symbols.erase(items.symbols.begin() + *symbol);
      else
        items.stairs.erase(items.stairs.begin() + *stairs);
      // Erasing shifts later items down, so a kept index could point at another item: after
      // deleting 1, the old 2 is 1.
      st.input.selSymbol.reset();
      st.input.selStairs.reset();
    }
    st.documentChanged();
  });
  menu->popup(screenPoint);
}

// Opens the dialog and runs apply with it only if it was accepted and the plan is still open.
// open() does not block, so apply must not capture locals of the caller by reference. The dialog
// can still be read in apply, as its deletion on close is deferred.
template <typename D, typename F>
void PlanDialogs::whenAccepted(D* dialog, F apply)
{
  // Tied to this object: once the screen and its dialogs go, no answer arrives.
  connect(dialog, &QDialog::finished, this, [this, dialog, apply](int result) {
    if (result == QDialog::Accepted && live())
      apply(*dialog);
  });
  dialog->open();
}

// Picks the wall nearest to p, given in metres, and does nothing if none is closer than 0.25 m.
// The limit shrinks with each hit: with walls at 0.20 and 0.10 the second wins, and of two equal
// distances the first is kept.
void PlanDialogs::wallThicknessMenu(QPointF p)
{
  const auto& walls = m_st.data().walls;
  std::optional<int> index;
  double best = 0.25;
  for (size_t i = 0; i < walls.size(); ++i)
    if (const double d = distToSeg(p, walls[i]); d < best) {
      best = d;
      index = int(i);
    }
  if (!index)
    return;
  auto* dialog = new PlanThicknessDialog(m_host, thicknessOf(walls[size_t(*index)]), m_st.display.imperial);
  dialog->setObjectName(QStringLiteral("planThicknessDialog"));
  whenAccepted(dialog, [this, i = *index](PlanThicknessDialog& d) {
    auto& walls = m_st.data().walls;
    if (!d.value() || size_t(i) >= walls.size() || walls[size_t(i)].size() < 4)
      return;
    m_st.pushUndo();
    const PlanSegment& w = walls[size_t(i)];
    // Keeps the first four values and sets the thickness as the fifth, whether or not the wall
    // already had one. The new segment is complete before the assignment, so reading from the wall
    // being replaced is fine.
    walls[size_t(i)] = PlanSegment{w[0], w[1], w[2], w[3], *d.value()};
    m_st.documentChanged();
  });
}

// The index is tested for being negative only here; the handler repeats just the upper bound,
// since the list may have become shorter.
void PlanDialogs::openStairsDialog(int index)
{
  const auto& list = m_st.items().stairs;
  if (index < 0 || size_t(index) >= list.size())
    return;
  auto* dialog = new PlanStairsDialog(m_host, list[size_t(index)]);
  dialog->setObjectName(QStringLiteral("planStairsDialog"));
  whenAccepted(dialog, [this, index](PlanStairsDialog& d) {
    auto s = d.result();
    auto& list = m_st.items().stairs;
    if (!s || size_t(index) >= list.size())
      return;
    m_st.pushUndo();
    // Position and angle are taken from the stairs as they are now, not from the dialog's copy,
    // which dates from when it was opened.
    s->pos = list[size_t(index)].pos;
    s->a = list[size_t(index)].a;
    list[size_t(index)] = *s;
    m_st.documentChanged();
  });
}

// Changes width and depth only; type, position and angle stay as they are.
void PlanDialogs::symbolDimsDialog(int index)
{
  const auto& list = m_st.items().symbols;
  if (index < 0 || size_t(index) >= list.size())
    return;
  auto* dialog = new PlanSymbolDimsDialog(m_host, list[size_t(index)]);
  dialog->setObjectName(QStringLiteral("planSymbolDimsDialog"));
  whenAccepted(dialog, [this, index](PlanSymbolDimsDialog& d) {
    const auto size = d.result();
    auto& list = m_st.items().symbols;
    if (!size || size_t(index) >= list.size())
      return;
    m_st.pushUndo();
    list[size_t(index)].w = size->first;
    list[size_t(index)].h = size->second;
    m_st.documentChanged();
  });
}

// Enters placing mode with one of the two items. Assigning both clears whichever was being placed
// before, and the active tool, the start point and the hover point are dropped too. The document
// itself does not change yet, hence changed() without pushUndo or documentChanged.
void PlanDialogs::startPlacing(std::optional<PlanSymbol> symbol, std::optional<PlanStairs> stairs)
{
  PlanInput& in = m_st.input;
  in.tool = PlanTool::none;
  in.placingSymbol = std::move(symbol);
  in.placingStairs = std::move(stairs);
  in.start.reset();
  m_pointer.hoverPx.reset();
  emit m_st.changed();
  m_st.toast(l10n::tr("plan_place_hint"));
}

void PlanDialogs::chooseStairs()
{
  whenAccepted(PlanChoiceDialog::stairsChooser(m_host), [this](PlanChoiceDialog& d) {
    if (d.chosen())
      startPlacing(std::nullopt, planDefaultStairs(*d.chosen()));
  });
}

void PlanDialogs::openSymbolLibrary()
{
  whenAccepted(PlanChoiceDialog::symbolLibrary(m_host), [this](PlanChoiceDialog& d) {
    const auto& lib = planSymbolLibrary();
    // An empty choice equals no entry, so the search then ends at lib.end() and nothing is placed.
    const auto it = std::find_if(lib.begin(), lib.end(), [&](const PlanLibraryEntry& e) { return d.chosen() == e.type; });
    if (it != lib.end())
      startPlacing(PlanSymbol{it->type, {0, 0}, 0, it->w, it->h}, std::nullopt);
  });
}

}  // namespace quarlis::app
