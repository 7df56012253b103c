/*
 * Builds the plan editor's screen and keeps its widgets in step with one PlanState. open() makes
 * the hooks, then the state, then the screen; the constructor builds the top bar, canvas, tool
 * rail, cards and status line, and wires them. Canvas input goes through m_pointer and m_taps,
 * while buttons change the state directly. State flows back two ways: refresh() sets the widgets
 * from it, and the canvas pulls a PlanFrame from frame(). Input, display settings and document
 * live in the state, so a handler changes that state and then asks for a refresh instead of
 * setting other widgets itself.
 */
#include "app/plan/plan_screen.h"

#include "app/core/loc.h"
#include "app/plan/plan_exports.h"
#include "app/plan/plan_opening_dialog.h"
#include "app/plan/plan_view.h"
#include "app/widgets/busy_spinner.h"
#include "app/widgets/dialogs.h"
#include "app/widgets/icons.h"
#include "app/widgets/messages.h"

#include <QApplication>
#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace quarlis::app {

namespace {

// The rail's least width; it grows to its widest text in any language.
constexpr int kRailButtonWidth = 100;

// icon is a glyph name for materialIcon(). key serves twice: as the label's text key and as the
// tail of the button's object name, so "plan_door" gives "planTool_plan_door" and renaming a key
// renames the button too.
struct ToolEntry {
  PlanTool tool;
  const char* icon;
  const char* key;
};

// The order here is the order of the buttons down the rail. refreshRail() looks up eraseCloud and
// section by tool in the map filled from this table, so those two entries have to stay.
const ToolEntry toolEntries[] = {
    {PlanTool::draw, "edit", "plan_walls"},           {PlanTool::door, "meeting_room", "plan_door"},
    {PlanTool::window, "border_all", "plan_window"},  {PlanTool::move, "open_with", "plan_move"},
    {PlanTool::editWall, "tune", "plan_edit_wall"},   {PlanTool::alignWall, "crop_rotate", "plan_align_wall"},
    {PlanTool::nameRoom, "text_fields", "plan_name"}, {PlanTool::erase, "brush", "plan_erase_short"},
    {PlanTool::measure, "straighten", "tool_measure"}, {PlanTool::text, "title", "plan_text_tool"},
    {PlanTool::eraseCloud, "auto_fix_high", "plan_erase_cloud"}, {PlanTool::section, "vertical_split", "plan_section"},
};

// Door and window share one hint. A tool without a case gives nullptr, which hint() turns into an
// empty string.
const char* hintKey(PlanTool tool)
{
  switch (tool) {
    case PlanTool::draw: return "plan_draw_hint";
    case PlanTool::door:
    case PlanTool::window: return "plan_opening_hint";
    case PlanTool::move: return "plan_move_hint";
    case PlanTool::editWall: return "plan_edit_wall_hint";
    case PlanTool::alignWall: return "plan_align_wall_hint";
    case PlanTool::nameRoom: return "plan_name_hint";
    case PlanTool::erase: return "plan_erase_hint";
    case PlanTool::measure: return "plan_measure_hint";
    case PlanTool::eraseCloud: return "plan_erase_cloud_hint";
    case PlanTool::section: return "plan_section_hint";
    default: return nullptr;
  }
}

QFrame* card(QWidget* parent, const QString& name, bool dark = false)
{
  auto* f = new QFrame(parent);
  f->setObjectName(name);
  // The selector carries the object name because QLabel is itself a QFrame: a plain QFrame rule
  // would draw the background and border around the labels inside the card as well. Each card
  // therefore needs a name of its own that is valid as a style sheet id.
  f->setStyleSheet(dark ? QStringLiteral("QFrame#%1{background:rgba(30,34,40,225);border-radius:8px}").arg(name)
                        : QStringLiteral("QFrame#%1{background:white;border-radius:10px;border:1px solid #DDD}").arg(name));
  return f;
}

}  // namespace

// Returns nullptr when the state cannot be opened, after a message on the parent if there is one.
// Otherwise the new screen owns the state and keeps a share of the services.
PlanScreen* PlanScreen::open(PlanOpenArgs args, std::shared_ptr<PlanServices> services, QWidget* parent,
                             decltype(PlanStateHooks::plan2dLevel) plan2dLevel)
{
  // The hooks must exist before the state, and the state before the screen, so they share a
  // pointer that is filled in at the end. Being a QPointer it turns null again when the screen is
  // destroyed, which is why each hook tests it on every call.
  auto self = std::make_shared<QPointer<PlanScreen>>();
  // Messages and questions raised while the state is still opening have no screen to sit on and
  // use the parent instead.
  auto anchor = [self, parent]() -> QWidget* { return *self ? static_cast<QWidget*>(self->data()) : parent; };
  PlanStateHooks hooks;
  // The toast goes with the screen: none once it is closed.
  hooks.toast = [self](const QString& t) {
    if (!*self || !(*self)->isVisible())
      return;
    if (SnackBar* bar = SnackBar::show(self->data(), t, 2000))
      bar->setStyleSheet(QStringLiteral("QFrame{background:#1F4E79;border-radius:6px}"
                                        "QLabel{color:white;font-weight:600;background:transparent}"));
  };
  hooks.snack = [anchor](const QString& t) { SnackBar::show(anchor(), t); };
  hooks.confirm = [anchor](const QString& text, std::function<void(bool)> answer) {
    ConfirmDialog::ask(anchor(), {l10n::tr("plan2d"), text, l10n::tr("cancel"), QStringLiteral("OK")}, std::move(answer));
  };
  hooks.confirmReset = [anchor](std::function<void(bool)> answer) {
    ConfirmDialog::ask(anchor(), {l10n::tr("plan_reset_title"), l10n::tr("plan_reset_msg"), l10n::tr("cancel"), l10n::tr("plan_reset_confirm"), true},
                       std::move(answer));
  };
  // The modal indicator: a veil over the screen that takes every click,
  // with a spinner; the work starts once it is painted.
  hooks.showProgress = [self](std::function<void()> painted) {
    if (*self) {
      PlanScreen* screen = self->data();
      // The veil is built on first use and then kept. Its geometry is taken from the screen at
      // each showing, since the screen may have been resized in between.
      if (!screen->m_veil) {
        screen->m_veil = new QWidget(screen);
        screen->m_veil->setObjectName(QStringLiteral("planProgress"));
        screen->m_veil->setAttribute(Qt::WA_StyledBackground);
        screen->m_veil->setStyleSheet(QStringLiteral("background:rgba(0,0,0,60)"));
        auto* spinner = new BusySpinner(screen->m_veil, {40, 4, QColor(0x1F4E79)});
        auto* layout = new QVBoxLayout(screen->m_veil);
        layout->addWidget(spinner, 0, Qt::AlignCenter);
      }
      screen->m_veil->setGeometry(screen->rect());
      screen->m_veil->raise();
      screen->m_veil->show();
      // repaint() draws at once, where update() would only queue the drawing behind the work that
      // is about to block the event loop.
      screen->m_veil->repaint();
    }
    // The work is queued for the event loop even if there is no screen to veil, so a caller can
    // count on its callback being scheduled.
    QTimer::singleShot(0, std::move(painted));
  };
  hooks.hideProgress = [self] {
    if (*self && (*self)->m_veil)
      (*self)->m_veil->hide();
  };
  hooks.close = [self](const QString& result) {
    if (*self)
      emit (*self)->closed(result);
  };
  hooks.plan2dLevel = std::move(plan2dLevel);
  // Unlike the local anchor above, this one does not fall back to the parent: it gives nullptr
  // before the screen exists and after it is gone.
  hooks.anchor = [self]() -> QWidget* { return *self ? static_cast<QWidget*>(self->data()) : nullptr; };
  // services is not moved here because the screen's constructor below still takes it.
  auto state = PlanState::open(std::move(args), std::move(hooks), services);
  if (!state) {
    if (parent)
      SnackBar::show(parent, l10n::tr("plan_failed"));
    return nullptr;
  }
  // Only from the next line on do the hooks reach the screen. The constructor already runs a first
  // refresh, and a toast raised during it is dropped.
  auto* screen = new PlanScreen(std::move(state), std::move(services), parent);
  *self = screen;
  return screen;
}

// m_pointer is built from *m_state, and members are initialised in the order they are declared, so
// m_state has to stay declared before m_pointer in the class.
PlanScreen::PlanScreen(std::unique_ptr<PlanState> state, std::shared_ptr<PlanServices> services, QWidget* parent)
    : Screen(parent), m_state(std::move(state)), m_pointer(std::make_unique<PlanPointer>(*m_state)),
      m_services(std::move(services))
{
  m_dialogs = new PlanDialogs(*m_state, *m_pointer, this);
  m_taps = new PlanTaps(*m_state, *m_pointer, *m_dialogs, this);
  // m_taps calls back for these three actions because they need things it is not handed itself,
  // such as the screen as the parent widget. They are set before any canvas signal is connected.
  m_taps->nameRoomAt = [this](QPointF p) { planNameRoomAt(*m_state, *m_taps, p); };
  m_taps->placeOpening = [this](QPointF p, bool window) { planPlaceOpening(*m_state, *m_pointer, this, p, window); };
  m_taps->editOpening = [this](int index) { planEditOpening(*m_state, this, index); };
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);
  // The exports object has to exist before buildTopBar(), which asks it for two of the bar's
  // buttons.
  m_exports = new PlanExports(*m_state, this);
  // A first export makes hasExports() true, and the refresh then reveals the button that opens the
  // exports.
  connect(m_exports, &PlanExports::exported, this, &Screen::scheduleRefresh);
  buildTopBar(root);

  // The canvas fills this area through a layout, while the rail and cards are children of the same
  // area outside that layout. They float over the plan and are positioned by hand in
  // placeOverlays().
  m_area = new QWidget(this);
  auto* areaLayout = new QVBoxLayout(m_area);
  areaLayout->setContentsMargins(0, 0, 0, 0);
  m_view = new PlanView(m_area);
  m_view->setObjectName(QStringLiteral("planCanvas"));
  areaLayout->addWidget(m_view);
  root->addWidget(m_area, 1);
  m_view->setFrameSource([this] { return frame(); });
  // This sees a key only if globalKey() declined it, because the application filter installed
  // below runs before the key is delivered to the canvas.
  m_view->setKeyHandler([this](const QKeyEvent& e) { return m_state->canvasKey(e); });
  connect(m_view, &PlanView::pointerMoved, this,
          [this](std::optional<QPointF> px, Qt::KeyboardModifiers mods) { pointerMoved(px, mods); });
  connect(m_view, &PlanView::pressed, this, &PlanScreen::pressed);
  connect(m_view, &PlanView::dragMoved, this, [this](QPointF px, Qt::KeyboardModifiers mods) {
    m_pointer->setModifiers(mods);
    m_pointer->dragMove(px);
  });
  // The other half of pressed(): panning, held off during an item drag, comes back on the left
  // button's release whether or not anything was dragged.
  connect(m_view, &PlanView::released, this, [this](QPointF, Qt::MouseButton button) {
    if (button != Qt::LeftButton)
      return;
    m_pointer->dragEnd();
    m_view->setPanEnabled(true);
  });
  connect(m_view, &PlanView::clicked, this, [this](QPointF px, Qt::MouseButton button, Qt::KeyboardModifiers mods) {
    if (button == Qt::LeftButton)
      m_taps->primaryClick(px, mods);
  });
  connect(m_view, &PlanView::doubleClicked, this, [this](QPointF, Qt::MouseButton button) {
    if (button == Qt::LeftButton)
      m_taps->doubleClick();
  });
  m_area->installEventFilter(this);
  m_view->installEventFilter(this);

  buildRail();
  buildCards();

  m_status = new QLabel(this);
  m_status->setObjectName(QStringLiteral("planStatus"));
  m_status->setStyleSheet(QStringLiteral("background:#EEEFF1;color:#333;padding:4px 10px"));
  root->addWidget(m_status);

  connect(m_state.get(), &PlanState::changed, this, &Screen::scheduleRefresh);
  qApp->installEventFilter(this);
  // Has to come after all the widgets are built: refresh() and placeOverlays() use the rail, the
  // cards and the status label without testing them for null.
  refresh();
  m_view->setFocus();
}

PlanScreen::~PlanScreen()
{
  // Done first, so that no application event enters eventFilter() while the members it reads are
  // being torn down.
  qApp->removeEventFilter(this);
  // Answers still to come find no editor: they are ignored.
  delete m_dialogs;
}

void PlanScreen::buildTopBar(QVBoxLayout* root)
{
  auto* bar = new QWidget(this);
  bar->setObjectName(QStringLiteral("planTopBar"));
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(12, 6, 12, 6);
  // Back to the viewer, the plan saved on the way.
  auto* back = new QToolButton(bar);
  back->setObjectName(QStringLiteral("planBack"));
  back->setIcon(materialIcon(QStringLiteral("arrow_back")));
  back->setAutoRaise(true);
  connect(back, &QToolButton::clicked, this, [this] { m_state->leave(); });
  row->addWidget(back);
  m_title = new QLabel(l10n::tr("plan2d") + QStringLiteral(" — ") + m_state->args().cloudName, bar);
  m_title->setObjectName(QStringLiteral("planTitle"));
  m_title->setStyleSheet(QStringLiteral("font-weight:600;font-size:15px"));
  row->addWidget(m_title);
  row->addStretch(1);
  m_heights = new QLabel(bar);
  m_heights->setObjectName(QStringLiteral("planHeights"));
  m_heights->setStyleSheet(QStringLiteral("color:#5C7080;font-size:12px"));
  row->addWidget(m_heights);

  m_carrez = new QToolButton(bar);
  m_carrez->setObjectName(QStringLiteral("planCarrez"));
  m_carrez->setCheckable(true);
  m_carrez->setToolTip(l10n::tr("plan_carrez_tip"));
  // clicked comes from the user and is not emitted by setChecked(), so refresh() can set the check
  // mark without toggling the state again. The unit and level buttons rely on the same thing.
  connect(m_carrez, &QToolButton::clicked, this, [this] { m_state->toggleCarrez(); });
  row->addWidget(m_carrez);

  m_levels = new QFrame(bar);
  m_levels->setObjectName(QStringLiteral("planLevels"));
  m_levelsRow = new QHBoxLayout(m_levels);
  m_levelsRow->setContentsMargins(0, 0, 0, 0);
  m_levelsRow->setSpacing(0);
  row->addWidget(m_levels);

  auto* units = new QFrame(bar);
  auto* unitsRow = new QHBoxLayout(units);
  unitsRow->setContentsMargins(0, 0, 0, 0);
  unitsRow->setSpacing(0);
  m_metric = new QToolButton(units);
  m_metric->setObjectName(QStringLiteral("planMetric"));
  m_metric->setText(QStringLiteral("m"));
  m_feet = new QToolButton(units);
  m_feet->setObjectName(QStringLiteral("planFeet"));
  m_feet->setText(QStringLiteral("ft"));
  // The two units are not in an exclusive group. refresh() sets both check marks from
  // display.imperial, which makes them opposite.
  for (QToolButton* b : {m_metric, m_feet}) {
    b->setCheckable(true);
    unitsRow->addWidget(b);
  }
  connect(m_metric, &QToolButton::clicked, this, [this] { m_state->setImperial(false); });
  connect(m_feet, &QToolButton::clicked, this, [this] { m_state->setImperial(true); });
  row->addWidget(units);

  m_openExports = m_exports->makeOpenExportsButton(bar);
  // Its slot is kept while it waits for a first export: the buttons around
  // it never slide under the pointer.
  QSizePolicy kept = m_openExports->sizePolicy();
  kept.setRetainSizeWhenHidden(true);
  m_openExports->setSizePolicy(kept);
  row->addWidget(m_openExports);
  m_reset = new QPushButton(materialIcon(QStringLiteral("restart_alt"), QColor(0xE05A4E)), l10n::tr("plan_reset"), bar);
  m_reset->setObjectName(QStringLiteral("planReset"));
  m_reset->setStyleSheet(QStringLiteral("color:#E05A4E"));
  m_reset->setFlat(true);
  connect(m_reset, &QPushButton::clicked, this, [this] { m_state->confirmReset(); });
  row->addWidget(m_reset);

  m_undo = new QToolButton(bar);
  m_undo->setObjectName(QStringLiteral("planUndo"));
  m_undo->setIcon(materialIcon(QStringLiteral("undo")));
  m_undo->setToolTip(l10n::tr("undo_edit"));
  // Undo and redo exist here and again in the rail. Both pairs call the same state methods and are
  // enabled from the same depths, so a change to one pair belongs in the other as well.
  connect(m_undo, &QToolButton::clicked, this, [this] { m_state->undoLast(); });
  row->addWidget(m_undo);
  m_redo = new QToolButton(bar);
  m_redo->setObjectName(QStringLiteral("planRedo"));
  m_redo->setIcon(materialIcon(QStringLiteral("redo")));
  m_redo->setToolTip(l10n::tr("plan_redo"));
  connect(m_redo, &QToolButton::clicked, this, [this] { m_state->redoLast(); });
  row->addWidget(m_redo);
  row->addWidget(m_exports->makeMenuButton(bar));

  m_model = new QPushButton(materialIcon(QStringLiteral("image")), l10n::tr("maquette_btn"), bar);
  m_model->setObjectName(QStringLiteral("planModel"));
  m_model->setFlat(true);
  // The services read the level maps, the active one brought up to date.
  connect(m_model, &QPushButton::clicked, this, [this] { m_state->services().openBuildingModel(*m_state); });
  row->addWidget(m_model);
  root->addWidget(bar);
}

void PlanScreen::buildRail()
{
  // The rail starts without a parent because the scroll area takes ownership of it in setWidget()
  // below.
  auto* rail = card(nullptr, QStringLiteral("planRail"));
  auto* col = new QVBoxLayout(rail);
  col->setContentsMargins(4, 6, 4, 6);
  col->setSpacing(2);
  for (const ToolEntry& e : toolEntries) {
    auto* b = new QToolButton(rail);
    b->setObjectName(QStringLiteral("planTool_%1").arg(QString::fromLatin1(e.key)));
    b->setText(l10n::tr(e.key));
    b->setFixedWidth(kRailButtonWidth);
    b->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    b->setIconSize(QSize(22, 22));
    // The icon itself is set in refreshRail(), which redraws this glyph in the colour for a
    // current or idle tool.
    b->setProperty("glyph", QString::fromLatin1(e.icon));
    const PlanTool tool = e.tool;
    connect(b, &QToolButton::clicked, this, [this, tool] { pressTool(tool); });
    col->addWidget(b);
    m_tools[tool] = b;
  }
  auto* line = new QFrame(rail);
  line->setFrameShape(QFrame::HLine);
  col->addWidget(line);
  m_detect = actionButton(QStringLiteral("planDetect"), QStringLiteral("auto_awesome"), QStringLiteral("plan_detect_short"));
  m_library = actionButton(QStringLiteral("planLibrary"), QStringLiteral("weekend"), QStringLiteral("plan_library"));
  m_stairs = actionButton(QStringLiteral("planStairs"), QStringLiteral("stairs"), QStringLiteral("plan_stairs"));
  m_dims = actionButton(QStringLiteral("planDims"), QStringLiteral("straighten"), QStringLiteral("plan_dims_auto"));
  m_background = actionButton(QStringLiteral("planBackground"), QStringLiteral("visibility"), QStringLiteral("plan_cloud"));
  m_points = actionButton(QStringLiteral("planPoints"), QStringLiteral("grain"), QStringLiteral("plan_bg_points"));
  m_undoAct = actionButton(QStringLiteral("planUndoAction"), QStringLiteral("undo"), QStringLiteral("plan_undo_short"));
  m_redoAct = actionButton(QStringLiteral("planRedoAction"), QStringLiteral("redo"), QStringLiteral("plan_redo_short"));
  m_clear = actionButton(QStringLiteral("planClear"), QStringLiteral("clear"), QStringLiteral("plan_clear_short"));
  // The action buttons are created without a parent; adding them to this layout makes them
  // children of the rail. refreshRail() depends on that when it finds the rail through
  // m_detect->parentWidget().
  for (QPushButton* b : {m_detect, m_library, m_stairs, m_dims, m_background, m_points, m_undoAct, m_redoAct, m_clear})
    col->addWidget(b);
  col->addStretch(1);

  setAction(m_detect, [this] { m_state->detectWalls(); });
  setAction(m_library, [this] { m_dialogs->openSymbolLibrary(); });
  setAction(m_stairs, [this] { m_dialogs->chooseStairs(); });
  // Switching the dimensions on or off changes only the display. The automatic lines are kept
  // apart from items().measures, and frame() joins the two lists while the setting is on.
  setAction(m_dims, [this] {
    m_state->display.autoDims = !m_state->display.autoDims;
    m_state->refreshAutoDims(true);
    scheduleRefresh();
  });
  if (m_services)
    setAction(m_background, [this] { m_state->services().cycleBackground(*m_state); });
  else
    setAction(m_background, {});
  // Both settings are needed: frame() supplies the point underlay only with showPoints on and
  // orthoMode off.
  setAction(m_points, [this] {
    m_state->display.orthoMode = false;
    m_state->display.showPoints = true;
    scheduleRefresh();
  });
  setAction(m_undoAct, [this] { m_state->undoLast(); });
  setAction(m_redoAct, [this] { m_state->redoLast(); });
  // Dimension lines are cleared outside the history.
  setAction(m_clear, [this] {
    m_state->items().measures.clear();
    m_state->documentChanged();
  });

  m_railScroll = new QScrollArea(m_area);
  m_railScroll->setObjectName(QStringLiteral("planRailScroll"));
  m_railScroll->setWidget(rail);
  // The scroll area must not stretch the rail, since placeOverlays() gives the rail its natural
  // size and compares that height with the room available.
  m_railScroll->setWidgetResizable(false);
  m_railScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  m_railScroll->setFrameShape(QFrame::NoFrame);
  m_railScroll->setStyleSheet(QStringLiteral("background:transparent"));
}

// Makes a rail button whose action is looked up in m_actions at the moment of the click.
// setAction() may therefore come later or replace an action without connecting again; a button
// with no action ignores the click.
QPushButton* PlanScreen::actionButton(const QString& objectName, const QString& icon, const QString& key)
{
  auto* b = new QPushButton(l10n::tr(key));
  b->setObjectName(objectName);
  b->setFlat(true);
  b->setFixedWidth(kRailButtonWidth);
  b->setProperty("glyph", icon);
  b->setProperty("textKey", key);
  connect(b, &QPushButton::clicked, this, [this, b] {
    const auto it = m_actions.find(b);
    if (it != m_actions.end() && it->second)
      it->second();
  });
  return b;
}

void PlanScreen::setAction(QPushButton* b, std::function<void()> action)
{
  m_actions[b] = std::move(action);
}

void PlanScreen::buildCards()
{
  m_prompt = card(m_area, QStringLiteral("planPrompt"));
  {
    auto* row = new QHBoxLayout(m_prompt);
    auto* icon = new QLabel(m_prompt);
    icon->setPixmap(materialIcon(QStringLiteral("checklist"), QColor(0x1F4E79)).pixmap(24, 24));
    row->addWidget(icon);
    auto* text = new QLabel(l10n::tr("plan_steps_hint"), m_prompt);
    text->setWordWrap(true);
    text->setMaximumWidth(420);
    row->addWidget(text);
    auto* go = new QPushButton(materialIcon(QStringLiteral("auto_awesome"), Qt::white), l10n::tr("plan_detect_walls"), m_prompt);
    go->setObjectName(QStringLiteral("planPromptDetect"));
    go->setStyleSheet(QStringLiteral("background:#1F4E79;color:white;border-radius:6px;padding:6px 12px"));
    connect(go, &QPushButton::clicked, this, [this] { m_state->detectWalls(); });
    row->addWidget(go);
    auto* close = new QToolButton(m_prompt);
    close->setObjectName(QStringLiteral("planPromptClose"));
    close->setIcon(materialIcon(QStringLiteral("close")));
    close->setToolTip(l10n::tr("cancel"));
    // Closing the prompt is kept in the display state, because refreshCards() would otherwise show
    // it again as long as the plan has no walls.
    connect(close, &QToolButton::clicked, this, [this] {
      m_state->display.hintClosed = true;
      scheduleRefresh();
    });
    row->addWidget(close);
  }

  m_moveCard = card(m_area, QStringLiteral("planMoveCard"));
  {
    auto* row = new QHBoxLayout(m_moveCard);
    row->addWidget(new QLabel(l10n::tr("plan_move"), m_moveCard));
    m_moveWhole = new QPushButton(l10n::tr("plan_move_whole"), m_moveCard);
    m_moveWhole->setObjectName(QStringLiteral("planMoveWhole"));
    m_moveOpenings = new QPushButton(l10n::tr("plan_move_openings"), m_moveCard);
    m_moveOpenings->setObjectName(QStringLiteral("planMoveOpenings"));
    for (auto [b, whole] : {std::pair{m_moveWhole, true}, std::pair{m_moveOpenings, false}}) {
      b->setCheckable(true);
      // The capture is written whole = whole because C++17 does not let a lambda capture a
      // structured binding by its plain name.
      connect(b, &QPushButton::clicked, this, [this, whole = whole] {
        m_state->input.moveWhole = whole;
        scheduleRefresh();
      });
      row->addWidget(b);
    }
  }

  m_chainCard = card(m_area, QStringLiteral("planChainCard"));
  {
    auto* row = new QHBoxLayout(m_chainCard);
    m_chain = new QCheckBox(l10n::tr("plan_chain"), m_chainCard);
    m_chain->setObjectName(QStringLiteral("planChain"));
    // toggled also fires when code changes the box, unlike clicked, so refreshCards() has to block
    // signals there. Changing the mode drops the wall in progress: its start, hover point and
    // guides.
    connect(m_chain, &QCheckBox::toggled, this, [this](bool on) {
      m_state->input.chain = on;
      m_state->input.start.reset();
      m_state->input.hover.reset();
      m_state->input.guides.clear();
      scheduleRefresh();
    });
    row->addWidget(m_chain);
    row->addWidget(new QLabel(l10n::tr("plan_thickness") + QStringLiteral(" :"), m_chainCard));
    m_thickness = new QLineEdit(m_chainCard);
    m_thickness->setObjectName(QStringLiteral("planThickness"));
    m_thickness->setFixedWidth(56);
    // textEdited fires for typing but not for setText(). The rounded number that refreshCards()
    // writes therefore never comes back as a thickness: 0.20 m shown as 8 in would otherwise turn
    // into 0.2032 m.
    connect(m_thickness, &QLineEdit::textEdited, this, [this](const QString& t) { thicknessEdited(t); });
    row->addWidget(m_thickness);
    m_thicknessUnit = new QLabel(m_chainCard);
    m_thicknessUnit->setObjectName(QStringLiteral("planThicknessUnit"));
    row->addWidget(m_thicknessUnit);
  }

  m_names = new PlanNamesPanel(*m_state, m_area);
  m_names->hide();
  m_hintCard = card(m_area, QStringLiteral("planHintCard"), true);
  {
    auto* row = new QHBoxLayout(m_hintCard);
    m_hint = new QLabel(m_hintCard);
    m_hint->setObjectName(QStringLiteral("planHint"));
    m_hint->setWordWrap(true);
    m_hint->setStyleSheet(QStringLiteral("color:#E8EAED;font-size:12px;background:transparent"));
    row->addWidget(m_hint);
  }
}

// Takes a comma or a point as the decimal mark, whatever the system's language, and stores metres.
// In feet mode the field holds inches, so "5,5" becomes 5.5 and then 0.1397 m. Text that is not a
// number, such as a field just emptied, leaves the last thickness in place.
void PlanScreen::thicknessEdited(const QString& text)
{
  QString t = text;
  t.replace(QLatin1Char(','), QLatin1Char('.'));
  bool ok = false;
  double v = QLocale::c().toDouble(t.trimmed(), &ok);
  if (!ok)
    return;
  if (m_state->display.imperial)
    v *= 0.0254;
  // The limits apply to metres, after the conversion, and both ends are excluded: 118 in is 2.9972
  // m and passes, 119 in is 3.0226 m and is ignored.
  if (v > 0 && v < 3)
    m_state->input.wallThickness = v;
}

QString PlanScreen::hint() const
{
  const char* key = hintKey(m_state->input.tool);
  return key ? l10n::tr(key) : QString();
}

void PlanScreen::pressTool(PlanTool tool)
{
  PlanInput& in = m_state->input;
  // Pressing the current tool again switches it off.
  in.tool = in.tool == tool ? PlanTool::none : tool;
  // What the previous tool had begun must not carry over: a wall's start, a symbol or stairs
  // waiting to be placed, an erase stroke, or a selection.
  in.start.reset();
  in.hover.reset();
  in.placingSymbol.reset();
  in.placingStairs.reset();
  in.eraseStroke.reset();
  in.selSymbol.reset();
  in.selStairs.reset();
  scheduleRefresh();
}

// An empty position means the pointer has left the canvas. Moves are frequent, so this repaints
// the canvas alone, and only when something changed, without going through the full refresh.
void PlanScreen::pointerMoved(std::optional<QPointF> px, Qt::KeyboardModifiers mods)
{
  if (!px) {
    // Once the hover is cleared, further leave signals cost no repaint.
    if (m_pointer->hoverPx) {
      m_pointer->exit();
      m_view->update();
    }
    return;
  }
  if (m_pointer->hover(*px, mods))
    m_view->update();
}

void PlanScreen::pressed(QPointF px, Qt::MouseButton button, Qt::KeyboardModifiers mods)
{
  // The modifiers are passed on before the drag starts, so that it begins with the keys held at
  // this press.
  m_pointer->setModifiers(mods);
  if (button == Qt::RightButton) {
    if (m_state->input.tool == PlanTool::move)
      m_dialogs->doorContextMenu(px, m_view->mapToGlobal(m_view->viewTransform().map(px)).toPoint());
    else
      m_taps->secondaryClick();
    return;
  }
  if (button != Qt::LeftButton)
    return;
  m_pointer->dragStart(px);
  // The view holds still under an item drag.
  m_view->setPanEnabled(!m_pointer->dragging());
}

// The height is the ceiling level minus the floor level, so 2.60 and 0.10 give 2.50. The mean
// height is added only for a mansard plan, and the Carrez area only while that display is on; the
// area stays in m² even in feet mode.
QString PlanScreen::heightSummary() const
{
  const PlanData& d = m_state->data();
  const bool imp = m_state->display.imperial;
  QString s = QStringLiteral("HSP ") + cote(d.ceiling - d.floor, imp);
  if (d.isMansard())
    s += QStringLiteral(" · ") + l10n::tr("plan_hsp_mean") + QLatin1Char(' ') + cote(d.hspmean, imp);
  if (m_state->display.carrez)
    s += QStringLiteral(" · Carrez ") + QString::number(d.carrez, 'f', 1) + QStringLiteral(" m²");
  return s;
}

// Gathers what the canvas needs to paint. data, underlay and ortho are pointers into the state,
// not copies, so a frame must not be kept beyond a change to the state.
PlanFrame PlanScreen::frame() const
{
  const PlanState& st = *m_state;
  const PlanInput& in = st.input;
  const PlanDisplay& disp = st.display;
  PlanFrame f;
  f.data = &st.data();
  f.bounds = st.bounds();
  if (st.underlay() && disp.showPoints && !disp.orthoMode)
    f.underlay = &*st.underlay();
  const double c = std::cos(st.data().angle), s = std::sin(st.data().angle);
  // Turns the stations by minus the plan's angle to bring them into the plan's own axes. With an
  // angle of 90 degrees, c is 0 and s is 1, so the point (1, 0) becomes (0, -1).
  for (QPointF p : st.args().stations)
    f.stations.emplace_back(p.x() * c + p.y() * s, -p.x() * s + p.y() * c);
  if (disp.orthoMode && disp.orthoImage && disp.orthoRect) {
    f.ortho = &*disp.orthoImage;
    f.orthoRect = disp.orthoRect;
  }
  const PlanItems& items = st.items();
  f.openings = items.openings;
  // One label for each opening in the same order, so an index into openings also fits
  // openingLabels.
  for (const Opening& o : items.openings)
    f.openingLabels.push_back(openingLabel(o, disp.imperial));
  if (in.pendingOpening)
    f.openingSpan = std::array<QPointF, 2>{in.pendingOpening->anchor, in.pendingOpening->preview};
  f.measures = items.measures;
  if (disp.autoDims)
    f.measures.insert(f.measures.end(), st.autoMeasures().begin(), st.autoMeasures().end());
  f.pendingMeasure = in.pendingMeasure;
  f.symbols = items.symbols;
  f.stairs = items.stairs;
  f.ghostSymbol = in.placingSymbol;
  f.ghostStairs = in.placingStairs;
  // The selection is an index and may outlive its item, for instance once the list gets shorter.
  // Index 3 in a list of three gives no selection instead of a read past the end.
  if (in.selSymbol && *in.selSymbol >= 0 && size_t(*in.selSymbol) < items.symbols.size())
    f.selectedSymbol = items.symbols[size_t(*in.selSymbol)];
  if (in.selStairs && *in.selStairs >= 0 && size_t(*in.selStairs) < items.stairs.size())
    f.selectedStairs = items.stairs[size_t(*in.selStairs)];
  f.labels = items.labels;
  f.guides = in.guides;
  // The snap angle means something only while a wall is being drawn from a set start point.
  if (in.tool == PlanTool::draw && in.start)
    f.snapAngle = m_pointer->snapAngle;
  f.drawStart = in.start;
  f.erasePolygon = in.eraseStroke;
  f.cursor = in.hover;
  f.cursorPx = m_pointer->hoverPx;
  f.tool = in.tool;
  f.imperial = disp.imperial;
  f.showCarrez = disp.carrez;
  return f;
}

// Sets all the widgets from the state. The order matters at the end: placeOverlays() measures the
// rail and cards, so it has to follow the calls that set their texts, widths and visibility.
void PlanScreen::refresh()
{
  PlanState& st = *m_state;
  const PlanDisplay& disp = st.display;
  if (disp.autoDims)
    st.refreshAutoDims();

  m_heights->setText(heightSummary());
  m_carrez->setChecked(disp.carrez);
  m_carrez->setIcon(materialIcon(QStringLiteral("square_foot"), disp.carrez ? QColor(0xE67E22) : QColor()));

  refreshLevels();
  m_metric->setChecked(!disp.imperial);
  m_feet->setChecked(disp.imperial);
  m_undo->setEnabled(st.undoDepth() > 0);
  m_redo->setEnabled(st.redoDepth() > 0);
  m_openExports->setVisible(m_exports->hasExports());

  refreshRail();
  refreshCards();
  const PlanData& d = st.data();
  m_status->setText(QString::number(d.rooms.size()) + QLatin1Char(' ') + l10n::tr("plan_rooms") + QStringLiteral(" — ") +
                    area(d.totalArea(), disp.imperial) + QStringLiteral(" — ") + l10n::tr("plan_height") +
                    QLatin1Char(' ') + len(d.ceiling - d.floor, disp.imperial) + QStringLiteral(" — ") +
                    (disp.imperial ? l10n::tr("plan_units_ft") : l10n::tr("plan_units")));
  placeOverlays();
  m_view->update();
}

// The level segments, rebuilt when the count changes.
void PlanScreen::refreshLevels()
{
  PlanState& st = *m_state;
  const int levels = st.levelCount();
  if (levels != m_levelButtons) {
    // takeAt() hands over the layout item but not the widget it holds, so both are deleted here.
    while (QLayoutItem* item = m_levelsRow->takeAt(0)) {
      delete item->widget();
      delete item;
    }
    for (int i = 0; i < levels; ++i) {
      auto* b = new QToolButton(m_levels);
      b->setObjectName(QStringLiteral("planLevel%1").arg(i));
      b->setText(l10n::tr("plan_level") + QLatin1Char(' ') + QString::number(i));
      b->setCheckable(true);
      connect(b, &QToolButton::clicked, this, [this, i] {
        m_state->switchLevel(i);
        scheduleRefresh();
      });
      m_levelsRow->addWidget(b);
    }
    m_levelButtons = levels;
  }
  // With a single level there is nothing to choose, and the row is hidden.
  m_levels->setVisible(levels >= 2);
  for (int i = 0; i < m_levelsRow->count(); ++i)
    if (auto* b = qobject_cast<QToolButton*>(m_levelsRow->itemAt(i)->widget()))
      b->setChecked(i == st.active());
}

// The tool rail and the actions under it.
void PlanScreen::refreshRail()
{
  PlanState& st = *m_state;
  const PlanInput& in = st.input;
  const PlanDisplay& disp = st.display;
  const bool underlay = st.underlay().has_value() || (disp.orthoMode && disp.orthoImage);
  const bool points = st.args().cloud && st.args().cloud->count > 0;
  for (auto& [tool, b] : m_tools) {
    const bool current = tool == in.tool;
    b->setIcon(materialIcon(b->property("glyph").toString(), current ? QColor(0x1F4E79) : QColor(0x333333)));
    b->setStyleSheet(current ? QStringLiteral("QToolButton{background:#D6E6F5;border-radius:6px;font-weight:600}")
                             : QStringLiteral("QToolButton{border:none}"));
  }
  // m_tools is indexed directly, so buildRail() must have made these buttons: a missing tool would
  // insert a null pointer and crash on the call.
  m_tools[PlanTool::eraseCloud]->setVisible(underlay);
  m_tools[PlanTool::section]->setVisible(points);
  m_detect->setVisible(st.args().handle != 0);
  m_background->setVisible(underlay);
  m_background->setText(disp.orthoMode ? l10n::tr("plan_bg_ortho") : l10n::tr("plan_cloud"));
  m_background->setProperty("glyph", disp.orthoMode         ? QStringLiteral("satellite")
                                     : disp.showPoints      ? QStringLiteral("visibility")
                                                            : QStringLiteral("visibility_off"));
  m_points->setVisible(disp.orthoMode && disp.orthoImage.has_value());
  m_clear->setVisible(!st.items().measures.empty());
  const auto enabledAction = [&](QPushButton* b) {
    // count() comes first so that the lookup does not add an empty entry for a button that was
    // never given an action.
    bool on = m_actions.count(b) && m_actions[b];
    if (b == m_undoAct)
      on = on && st.undoDepth() > 0;
    if (b == m_redoAct)
      on = on && st.redoDepth() > 0;
    return on;
  };
  for (QPushButton* b : {m_detect, m_library, m_stairs, m_dims, m_background, m_points, m_undoAct, m_redoAct, m_clear}) {
    const bool on = enabledAction(b);
    const QColor colour = on ? QColor(0x333333) : QColor(0xBBBBBB);
    b->setIcon(materialIcon(b->property("glyph").toString(), colour));
    b->setEnabled(on);
    // The style is set before the widths are measured below, since its font size changes how wide
    // the text is.
    b->setStyleSheet(QStringLiteral("QPushButton{border:none;font-size:11px;color:%1}").arg(colour.name()));
  }
  // One width for the rail: its widest text whole, in any language.
  if (QWidget* rail = m_detect->parentWidget()) {
    const QList<QAbstractButton*> buttons = rail->findChildren<QAbstractButton*>(Qt::FindDirectChildrenOnly);
    int width = kRailButtonWidth;
    // Hidden buttons are measured as well, so the rail does not change width when one of them
    // appears. If the widest asks for 131 pixels, all of them get 131; if none asks for more than
    // 100, they stay at 100.
    for (QAbstractButton* b : buttons)
      width = std::max(width, b->sizeHint().width());
    for (QAbstractButton* b : buttons)
      if (b->width() != width || b->minimumWidth() != width)
        b->setFixedWidth(width);
  }

}

// The cards over the plan and the pointer.
void PlanScreen::refreshCards()
{
  PlanState& st = *m_state;
  const PlanInput& in = st.input;
  const PlanDisplay& disp = st.display;
  // The prompt offers wall detection, so it needs a plan without walls, a non-zero handle and a
  // user who has not closed it.
  m_prompt->setVisible(st.data().walls.empty() && st.args().handle != 0 && !disp.hintClosed);
  m_moveCard->setVisible(in.tool == PlanTool::move);
  m_moveWhole->setChecked(in.moveWhole);
  m_moveOpenings->setChecked(!in.moveWhole);
  m_chainCard->setVisible(in.tool == PlanTool::draw);
  {
    // Without the block, a change of the check mark made here would run the toggled handler and
    // discard the wall being drawn.
    const QSignalBlocker block(m_chain);
    m_chain->setChecked(in.chain);
  }
  // The field is rewritten only when the unit differs from the one it last showed. Rewriting it on
  // each refresh would replace the text under the user's cursor. A thickness of 0.2 m reads 0.20
  // in metres and 8 in inches, rounded from 7.87.
  if (m_thicknessImperial != disp.imperial) {
    // A new field in the new unit.
    m_thickness->setText(disp.imperial ? QString::number(std::lround(in.wallThickness / 0.0254))
                                       : QString::number(in.wallThickness, 'f', 2));
    m_thicknessUnit->setText(disp.imperial ? QStringLiteral("in") : QStringLiteral("m"));
    m_thicknessImperial = disp.imperial;
  }
  // The painter draws the pointing tools' own mark.
  if (in.placingSymbol || in.placingStairs)
    m_view->setCursor(Qt::CrossCursor);
  else if (in.tool == PlanTool::none)
    m_view->setCursor(Qt::ArrowCursor);
  else if (in.tool == PlanTool::move || in.tool == PlanTool::editWall)
    m_view->setCursor(Qt::OpenHandCursor);
  else
    m_view->setCursor(Qt::BlankCursor);
  m_hintCard->setVisible(in.tool != PlanTool::none);
  m_hint->setText(hint());
  m_names->setVisible(in.tool == PlanTool::nameRoom);
  if (m_names->isVisible())
    m_names->sync();

}

// Lays out the floating widgets by hand for the current size of the area. It runs after each
// refresh and on resizes, and gives the same result when called twice.
void PlanScreen::placeOverlays()
{
  const QSize area = m_area->size();
  if (QWidget* rail = m_railScroll->widget()) {
    rail->adjustSize();
    // The rail takes its natural height if that fits with 12 pixels free above and below. A rail
    // 900 high in an area of 624 is cut to 600, and 14 pixels are then added to the width for the
    // vertical scroll bar.
    const int h = std::min(rail->sizeHint().height(), std::max(0, area.height() - 24));
    m_railScroll->setGeometry(12, 12, rail->sizeHint().width() + (h < rail->sizeHint().height() ? 14 : 0), h);
  }
  const int railRight = m_railScroll->geometry().right() + 12;
  for (QFrame* f : {m_prompt, m_moveCard, m_chainCard, m_hintCard})
    f->adjustSize();
  // The hint wraps, so its height depends on its width: the limit is set first and the card
  // measured again after it. The move card below needs that final height.
  m_hintCard->setMaximumWidth(std::max(200, area.width() - railRight - 24));
  m_hintCard->adjustSize();
  m_hintCard->move(railRight, 12);
  m_moveCard->move(railRight, 12 + (m_hintCard->isVisible() ? m_hintCard->height() + 8 : 0));
  m_chainCard->move(railRight, area.height() - m_chainCard->height() - 12);
  m_prompt->move((area.width() - m_prompt->width()) / 2, area.height() - m_prompt->height() - 16);
  // The names panel takes the area's height less 24, held between 120 and 460: an area of 400
  // gives 376.
  m_names->setFixedHeight(std::min(460, std::max(120, area.height() - 24)));
  m_names->move(area.width() - m_names->width() - 12, 12);
  // The cards are raised after the rail, so they stay on top where a small window makes them
  // overlap.
  m_railScroll->raise();
  for (QFrame* f : {m_prompt, m_moveCard, m_chainCard, m_hintCard, static_cast<QFrame*>(m_names)})
    f->raise();
}

void PlanScreen::resizeEvent(QResizeEvent* e)
{
  Screen::resizeEvent(e);
  placeOverlays();
}

// Installed on the area, on the view and on the whole application, so it sees events for widgets
// outside this screen, and a resize of the area or view passes here twice. The work done for a
// resize must therefore be harmless to repeat.
bool PlanScreen::eventFilter(QObject* watched, QEvent* event)
{
  if (watched == m_area && event->type() == QEvent::Resize)
    placeOverlays();
  // The canvas paints at the view's size; pointer pixels map back through it.
  if (watched == m_view && event->type() == QEvent::Resize)
    m_state->input.canvasSize = QSizeF(m_view->size());
  // The filter stays installed while the screen is hidden, and the visibility test keeps it from
  // taking keys meant for another screen.
  if (event->type() == QEvent::KeyPress && isVisible()) {
    // Escape ends a drawing wherever the focus is.
    auto* key = static_cast<QKeyEvent*>(event);
    // Returning true stops the key here, before the focused widget gets it. A declined key goes on
    // as usual and can pass through again as Qt offers it to the parent widgets, so globalKey()
    // may be asked about one press more than once.
    if (m_state->globalKey(*key)) {
      key->accept();
      scheduleRefresh();
      return true;
    }
  }
  return Screen::eventFilter(watched, event);
}

}  // namespace quarlis::app
