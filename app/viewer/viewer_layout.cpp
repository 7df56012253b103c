/*
 * Builds, updates and positions the control elements laid over the point cloud view, and also
 * reads a cloud's station rows and turns panel JSON into flat numbers. build() has to run first,
 * as it makes the widgets that the rest works on. From then on state flows one way: refresh()
 * copies the fields of ViewerScreen into the widgets and ends with place(), which measures them
 * and sets their positions. Input flows the other way, since clicks and slider moves call methods
 * of ViewerScreen or its hooks and are not stored here. The class itself keeps widgets and a few
 * remembered layout decisions.
 */
#include "app/viewer/viewer_layout.h"

#include "app/core/loc.h"
#include "app/viewer/edit_panels.h"
#include "app/viewer/gcp_panel.h"
#include "app/viewer/layers_panel.h"
#include "app/viewer/measure.h"
#include "app/viewer/viewer_screen.h"
#include "app/widgets/about_dialog.h"
#include "app/widgets/busy_spinner.h"
#include "app/widgets/icons.h"

#include <QFile>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QPainter>
#include <QRegularExpression>
#include <QSlider>
#include <QStackedLayout>
#include <QStandardPaths>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quarlis::app {

namespace {

QString t(const char* key) { return l10n::tr(QString::fromLatin1(key)); }

const QColor accent(0x22, 0xD3, 0xEE);

QWidget* makeBusySpinner(QWidget* parent)
{
  auto* spinner = new BusySpinner(parent, {48, 4, accent, 6, 16});
  spinner->setObjectName(QStringLiteral("busySpinner"));
  return spinner;
}

// The policy is read, changed and set back, so the widget keeps its own stretch behaviour. Layouts
// then go on reserving its space while it is hidden.
void keepSlotWhenHidden(QWidget* w)
{
  QSizePolicy kept = w->sizePolicy();
  kept.setRetainSizeWhenHidden(true);
  w->setSizePolicy(kept);
}

}  // namespace

// Fills lines greedily: a word joins the last line if the joined text still fits in the width,
// else it starts a new one. A single word wider than the width gets a line to itself and sticks
// out, since words are never split. Runs of spaces shrink to one, and empty text gives an empty
// string.
QString wrapCaption(const QString& text, const QFontMetrics& metrics, int width)
{
  QStringList lines;
  for (const QString& word : text.split(' ', Qt::SkipEmptyParts)) {
    if (!lines.isEmpty() && metrics.horizontalAdvance(lines.back() + ' ' + word) <= width)
      lines.back() += ' ' + word;
    else
      lines << word;
  }
  return lines.join('\n');
}

// --- data -------------------------------------------------------------------------------

QString stationsPathFor(const QString& cloudPath)
{
  // Matches the last extension only, and the excluded slashes keep a dot in a folder name from
  // counting. So "a.b/scan.ply" and "a.b/scan" both give "a.b/scan.stations.txt", while
  // "scan.v2.ply" gives "scan.v2.stations.txt".
  static const QRegularExpression lastExt(QStringLiteral("\\.[^./\\\\]*$"));
  QString base = cloudPath;
  base.remove(lastExt);
  return base + QStringLiteral(".stations.txt");
}

// Returns one row for each usable line of the stations file. A missing file and one without usable
// rows both give an empty list, so callers can't tell them apart; refreshChip() hides the stations
// line in either case.
std::vector<StationsRow> readStations(const QString& cloudPath)
{
  QFile file(stationsPathFor(cloudPath));
  if (!file.open(QIODevice::ReadOnly))
    return {};
  const QByteArray bytes = file.readAll();
  // After a read error the bytes may be cut short, so the whole file is dropped rather than
  // showing part of the stations.
  if (file.error() != QFileDevice::NoError)
    return {};
  static const QRegularExpression spaces(QStringLiteral("\\s+"));
  std::vector<StationsRow> rows;
  for (const QString& raw : QString::fromUtf8(bytes).split('\n')) {
    // Trimming also removes the carriage return left by files with CRLF line ends, as the text is
    // split at the line feed alone.
    const QString line = raw.trimmed();
    if (line.isEmpty() || line.startsWith('#'))
      continue;
    StationsRow row;
    for (const QString& field : line.split(spaces, Qt::SkipEmptyParts)) {
      // QString::toDouble reads the C locale whatever the user's is.
      bool ok = false;
      const double v = field.toDouble(&ok);
      // An unreadable, infinite or NaN field becomes 0 instead of being skipped, so the fields
      // after it keep their column numbers.
      row.push_back(ok && std::isfinite(v) ? v : 0.0);
    }
    // Rows need at least five fields. Those with five or six are kept too, so code that reads a
    // later column has to check the size first, as refreshChip() does for index 6.
    if (row.size() >= 5)
      rows.push_back(std::move(row));
  }
  return rows;
}

// Returns the panels as one flat array, 13 floats to a panel, so value j of panel i is at 13 * i +
// j; two panels give 26 floats and the second starts at 13. Text that isn't a JSON object gives
// nullopt, whereas an object without a "panels" array gives an empty vector. Short panels are
// filled up with zeros, values past the thirteenth are dropped, and entries that aren't numbers
// count as 0.
std::optional<std::vector<float>> parsePanels(const QString& text)
{
  const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
  if (!doc.isObject())
    return std::nullopt;
  const QJsonArray list = doc.object().value(QStringLiteral("panels")).toArray();
  std::vector<float> out(size_t(13 * list.size()), 0.0f);
  for (qsizetype i = 0; i < list.size(); ++i) {
    const QJsonArray panel = list[i].toArray();
    for (qsizetype j = 0; j < std::min<qsizetype>(13, panel.size()); ++j)
      out[size_t(13 * i + j)] = float(panel[j].toDouble());
  }
  return out;
}

// --- building -----------------------------------------------------------------------------

ViewerLayout::ViewerLayout(ViewerScreen& screen) : m_s(screen) {}

// Windows under 1500 pixels show the toolbar without button texts. nameChipWidth() and place()
// both go by this one limit, so the space left for the chip agrees with the form of the toolbar.
bool ViewerLayout::compact() const { return m_s.width() < 1500; }

int ViewerLayout::nameChipWidth() const
{
  // What the window leaves after the fixed shares, kept within 150 to 360. At 1500 wide this is
  // 1500 - 262 - 900 = 338; at 1499 the window is compact and 677 is cut to 360; at 900 the 78
  // left is raised to 150. This is the wish, which place() may narrow further.
  return std::clamp(m_s.width() - 262 - (compact() ? 560 : 900), 150, 360);
}

// Makes a flat icon button owned by its parent. An empty icon name leaves the icon out, for
// buttons that get a text from the caller. Connecting it and adding it to a layout are left to the
// caller too.
QToolButton* ViewerLayout::button(QWidget* parent, const char* name, const QString& icon, const QString& tip)
{
  auto* b = new QToolButton(parent);
  b->setObjectName(QString::fromLatin1(name));
  if (!icon.isEmpty())
    b->setIcon(materialIcon(icon, QColor(Qt::white)));
  b->setToolTip(tip);
  b->setAutoRaise(true);
  b->setIconSize(QSize(20, 20));
  return b;
}

// Makes every element once. State-dependent texts, check marks and visibility are left for
// refresh(), so the elements are not ready to show until that has run. The order below also gives
// the keyboard's focus order, while place() raises the elements again at each call and so settles
// what lies on top.
void ViewerLayout::build()
{
  // Created in drawing order: later elements lie over earlier ones.
  buildChip();
  buildSplatBar();
  buildToolbar();
  buildToolColumn();

  m_toolPanel = ViewerScreen::glass(nullptr, &m_s);
  m_toolPanel->setObjectName(QStringLiteral("toolPanel"));
  // Hidden until refreshToolPanel() has a panel to put in; the same goes for the slice preview and
  // the layers box below.
  m_toolPanel->hide();

  m_slicePreview = new SlicePreview(&m_s);
  m_slicePreview->hide();

  m_layersBox = ViewerScreen::glass(nullptr, &m_s);
  m_layersBox->setObjectName(QStringLiteral("layersBox"));
  m_s.m_layersPanel = new LayersPanel(m_s, m_layersBox);
  // Relies on glass() giving its frame a layout even when it is passed no content.
  // refreshToolPanel() relies on the same for the tool panel.
  m_layersBox->layout()->addWidget(m_s.m_layersPanel);
  m_layersBox->hide();

  m_busy = new QWidget(&m_s);
  m_busy->setObjectName(QStringLiteral("busyCover"));
  m_busy->setAttribute(Qt::WA_StyledBackground);
  // The id selector limits the dark background to the cover itself, so the spinner inside doesn't
  // inherit it. An alpha of 102 out of 255 is 40 % black.
  m_busy->setStyleSheet(QStringLiteral("#busyCover{background:rgba(0,0,0,102);}"));
  (new QVBoxLayout(m_busy))->addWidget(makeBusySpinner(m_busy), 0, Qt::AlignCenter);
  m_busy->hide();

  m_footer = new AppFooter(&m_s);
  m_footer->setObjectName(QStringLiteral("viewerFooter"));

  m_houseBar = ViewerScreen::glass(nullptr, &m_s);
  m_houseBar->setObjectName(QStringLiteral("houseBar"));
  m_houseBar->hide();

  buildViewBar();
  buildNavPanel();
}

// Makes the chip's labels empty; refreshChip() fills them and fitChip() sets the width. The name
// and count labels are kept as members because their texts change with the cloud.
void ViewerLayout::buildChip()
{
  auto* box = new QWidget;
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(1);
  m_chipName = new QLabel(box);
  m_chipName->setObjectName(QStringLiteral("chipName"));
  QFont bold = m_chipName->font();
  bold.setBold(true);
  m_chipName->setFont(bold);
  m_chipStations = new QLabel(box);
  m_chipStations->setObjectName(QStringLiteral("chipStations"));
  m_chipStations->setWordWrap(true);
  auto* countRow = new QHBoxLayout;
  countRow->setContentsMargins(0, 0, 0, 0);
  countRow->setSpacing(4);
  m_chipCount = new QLabel(box);
  m_chipCount->setObjectName(QStringLiteral("chipCount"));
  // The capped count wraps rather than lose its end in a narrowed chip.
  m_chipCount->setWordWrap(true);
  m_chipInfo = new QLabel(box);
  m_chipInfo->setObjectName(QStringLiteral("chipInfo"));
  m_chipInfo->setPixmap(materialIcon(QStringLiteral("info_outline"), QColor(0xFB, 0xBF, 0x24)).pixmap(14, 14));
  // The stretch gives the count all the spare width, which it needs for wrapping, and leaves the
  // info icon its own size at the right edge.
  countRow->addWidget(m_chipCount, 1);
  countRow->addWidget(m_chipInfo, 0, Qt::AlignTop);
  column->addWidget(m_chipName);
  column->addWidget(m_chipStations);
  column->addLayout(countRow);
  m_chip = ViewerScreen::glass(box, &m_s);
  m_chip->setObjectName(QStringLiteral("nameChip"));
}

// The slider holds whole percents because QSlider works in integers: position 45 calls
// setSplatCull(0.45). refresh() writes the value back with signals blocked, so the two directions
// don't feed each other.
void ViewerLayout::buildSplatBar()
{
  auto* row = new QWidget;
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(0, 0, 0, 0);
  auto* icon = new QLabel(row);
  icon->setPixmap(materialIcon(QStringLiteral("blur_on"), QColor(Qt::white)).pixmap(18, 18));
  auto* text = new QLabel(t("splat_view"), row);
  text->setObjectName(QStringLiteral("splatText"));
  m_splatSlider = new QSlider(Qt::Horizontal, row);
  m_splatSlider->setObjectName(QStringLiteral("splatCull"));
  // 0 … 0.6 in 60 steps.
  m_splatSlider->setRange(0, 60);
  m_splatSlider->setFixedWidth(140);
  m_splatLabel = new QLabel(row);
  m_splatLabel->setObjectName(QStringLiteral("splatLabel"));
  m_splatLabel->setMinimumWidth(40);
  QObject::connect(m_splatSlider, &QSlider::valueChanged, &m_s, [this](int v) { m_s.setSplatCull(v / 100.0); });
  h->addWidget(icon);
  h->addWidget(text);
  h->addWidget(m_splatSlider);
  h->addWidget(m_splatLabel);
  m_splatBar = ViewerScreen::glass(row, &m_s);
  m_splatBar->setObjectName(QStringLiteral("splatBar"));
}

// The handlers listen to clicked rather than toggled, so the setChecked() calls in refresh() don't
// switch the renderer. The check marks follow m_useGpu, so what shows after a refresh is the
// screen's state and not the last click.
void ViewerLayout::buildRenderSwitch(QWidget* render, QHBoxLayout* renderRow)
{
  m_renderSwitch = render;
  m_renderSwitch->setObjectName(QStringLiteral("renderSwitch"));
  m_cpu = button(render, "cpuSegment", QStringLiteral("memory"), {});
  m_gpu = button(render, "gpuSegment", QStringLiteral("flash_on"), {});
  for (auto [b, text] : {std::pair{m_cpu, "CPU"}, std::pair{m_gpu, "GPU"}}) {
    b->setText(QString::fromLatin1(text));
    b->setCheckable(true);
    b->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    renderRow->addWidget(b);
  }
  QObject::connect(m_cpu, &QToolButton::clicked, &m_s, [this] { m_s.setGpu(false); });
  QObject::connect(m_gpu, &QToolButton::clicked, &m_s, [this] { m_s.setGpu(true); });
}

void ViewerLayout::buildColourModes(QWidget* modes, QHBoxLayout* modesRow)
{
  // The buttons go into m_modes in this order, and refresh() finds the checked one by index in a
  // list of its own. A mode added or moved here has to change there in the same way, or the wrong
  // button lights up.
  const struct {
    ColorMode mode;
    const char* icon;
    const char* key;
  } modeList[] = {{ColorMode::height, "terrain", "color_height"},
                  {ColorMode::file, "palette", "color_rgb"},
                  {ColorMode::mono, "lens", "color_mono"},
                  {ColorMode::xray, "flare", "color_xray"}};
  for (const auto& m : modeList) {
    QToolButton* b = m_s.segIcon(QString::fromLatin1(m.icon), t(m.key), m.mode, modes);
    // Takes what follows the first dot of the mode's string form, so the object names follow from
    // the enum's text and change with it.
    b->setObjectName(QStringLiteral("mode_") + toString(m.mode).section('.', 1));
    b->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    modesRow->addWidget(b);
    m_modes.push_back(b);
  }
}

// Makes the slot and the EDL button, but doesn't add the button to the stack yet: buildXrayGain()
// adds all the pages together, so it has to run after this. Until then the stacked layout is
// empty.
void ViewerLayout::buildShading(QWidget* render2, QHBoxLayout* render2Row)
{
  // The EDL switch and the X-ray slider never show together: they share one
  // slot as wide as the wider, so neither moves the buttons around it.
  m_shadeSlot = new QWidget(render2);
  m_shadeSlot->setObjectName(QStringLiteral("shadeSlot"));
  m_shadeSlots = new QStackedLayout(m_shadeSlot);
  m_shadeSlots->setContentsMargins(0, 0, 0, 0);
  m_edl = button(m_shadeSlot, "edlToggle", {}, t("edl_hint"));
  m_edl->setText(QStringLiteral("EDL"));
  m_edl->setCheckable(true);
  QObject::connect(m_edl, &QToolButton::clicked, &m_s, [this] { m_s.toggleEdl(); });
  m_surfaces = button(render2, "surfacesToggle", QStringLiteral("texture"), t("surfaces_hint"));
  m_surfaces->setCheckable(true);
  QObject::connect(m_surfaces, &QToolButton::clicked, &m_s, [this] { m_s.toggleSurfaces(); });
  render2Row->addWidget(m_shadeSlot);
  render2Row->addWidget(m_surfaces);
}

// The slider holds hundredths, from 0.35 to 2.00. While the handle is dragged setPointScale() gets
// false as its second argument, and a change by key or wheel gets true at once.
void ViewerLayout::buildPointSize(QWidget* size, QHBoxLayout* sizeRow)
{
  auto* dots = new QLabel(size);
  dots->setPixmap(materialIcon(QStringLiteral("grain"), QColor(Qt::white)).pixmap(18, 18));
  dots->setToolTip(t("point_size"));
  m_pointSlider = new QSlider(Qt::Horizontal, size);
  m_pointSlider->setObjectName(QStringLiteral("pointScale"));
  m_pointSlider->setRange(35, 200);
  m_pointSlider->setFixedWidth(110);
  m_pointSlider->setToolTip(t("point_size"));
  QObject::connect(m_pointSlider, &QSlider::valueChanged, &m_s,
                   [this](int v) { m_s.setPointScale(v / 100.0, !m_pointSlider->isSliderDown()); });
  // Releasing the handle doesn't change the value, so valueChanged stays silent at the end of a
  // drag. This second signal sends the final value with true: a drag to 120 gives calls with (1.2,
  // false) and then one with (1.2, true).
  QObject::connect(m_pointSlider, &QSlider::sliderReleased, &m_s,
                   [this] { m_s.setPointScale(m_pointSlider->value() / 100.0, true); });
  sizeRow->addWidget(dots);
  sizeRow->addWidget(m_pointSlider);
}

// Needs the slot and the EDL button from buildShading(). The slider runs from 0.30 to 2.50 in
// hundredths.
void ViewerLayout::buildXrayGain()
{
  auto* xray = new QWidget(m_shadeSlot);
  auto* xrayRow = new QHBoxLayout(xray);
  xrayRow->setContentsMargins(0, 0, 0, 0);
  xrayRow->setSpacing(2);
  m_xrayGroup = xray;
  m_xrayGroup->setObjectName(QStringLiteral("xrayGroup"));
  auto* bright = new QLabel(xray);
  bright->setPixmap(materialIcon(QStringLiteral("brightness_6"), QColor(Qt::white)).pixmap(18, 18));
  m_xraySlider = new QSlider(Qt::Horizontal, xray);
  m_xraySlider->setObjectName(QStringLiteral("xrayGain"));
  m_xraySlider->setRange(30, 250);
  m_xraySlider->setFixedWidth(130);
  QObject::connect(m_xraySlider, &QSlider::valueChanged, &m_s, [this](int v) { m_s.setXrayGain(v / 100.0); });
  xrayRow->addWidget(bright);
  xrayRow->addWidget(m_xraySlider);
  // The order fixes the page numbers that refresh() selects: 0 is the EDL button, 1 the X-ray
  // slider, and 2 an empty page for when neither applies. Adding a page before the end would shift
  // them.
  m_shadeSlots->addWidget(m_edl);
  m_shadeSlots->addWidget(m_xrayGroup);
  m_shadeSlots->addWidget(new QWidget(m_shadeSlot));
}

void ViewerLayout::buildActions(QWidget* acts, QHBoxLayout* actsRow)
{
  m_undo = button(acts, "undoEdit", QStringLiteral("undo"), t("undo_edit"));
  QObject::connect(m_undo, &QToolButton::clicked, &m_s, [this] {
    m_s.undoEdit();
  });
  m_video = button(acts, "videoMenu", QStringLiteral("movie"), t("viewer_video_btn"));
  m_video->setPopupMode(QToolButton::InstantPopup);
  auto* videoMenu = new QMenu(m_video);
  videoMenu->setObjectName(QStringLiteral("videoEntries"));
  for (const auto& entry : {std::pair{"viewer_video_gray", 0}, std::pair{"viewer_video_blue", 1}}) {
    // Copied out of the loop entry, since the handler runs long after the loop has ended.
    const int style = entry.second;
    QObject::connect(videoMenu->addAction(t(entry.first)), &QAction::triggered, &m_s, [this, style] {
      // A choice made while busy is ignored.
      if (!m_s.m_busy && m_s.m_hooks.makeVideo)
        m_s.m_hooks.makeVideo(style);
    });
  }
  m_video->setMenu(videoMenu);
  m_export = button(acts, "exportMenu", QStringLiteral("save"), t("export_btn"));
  m_export->setText(t("export_btn"));
  m_export->setPopupMode(QToolButton::InstantPopup);
  // Left empty here. refresh() fills it, as its entries depend on whether the cloud has opacities.
  m_exportMenu = new QMenu(m_export);
  m_exportMenu->setObjectName(QStringLiteral("exportEntries"));
  m_export->setMenu(m_exportMenu);
  m_share = button(acts, "shareBtn", QStringLiteral("link"), t("share_btn"));
  m_share->setText(t("share_btn"));
  QObject::connect(m_share, &QToolButton::clicked, &m_s, [this] {
    if (!m_s.m_busy && m_s.m_hooks.share)
      m_s.m_hooks.share();
  });
  m_splat3d = button(acts, "splat3dBtn", QStringLiteral("3d_rotation"), t("splat3d_btn"));
  m_splat3d->setText(t("splat3d_btn"));
  QObject::connect(m_splat3d, &QToolButton::clicked, &m_s, [this] {
    if (m_s.m_hooks.openSplatViewer)
      m_s.m_hooks.openSplatViewer(m_s.m_path);
  });
  m_external = button(acts, "externalBtn", QStringLiteral("open_in_new"), t("open_cloudcompare"));
  m_external->setText(t("open_cloudcompare"));
  QObject::connect(m_external, &QToolButton::clicked, &m_s, [this] {
    if (!m_s.m_busy && m_s.m_hooks.openExternal)
      m_s.m_hooks.openExternal();
  });
  for (QToolButton* b : {m_undo, m_video, m_export, m_share, m_splat3d, m_external})
    actsRow->addWidget(b);
  // Buttons that come and go keep their slot: the others never move under
  // the pointer (the splat-3D button of a splat shows once its opacities
  // have loaded, after the cloud is on screen).
  keepSlotWhenHidden(m_undo);
  // Read once, while building: m_splatDeclared has to be set before build() for the slot to be
  // reserved. For other clouds the hidden button takes no space.
  if (m_s.m_splatDeclared)
    keepSlotWhenHidden(m_splat3d);
}

void ViewerLayout::buildPanelsAndClose(QWidget* end, QHBoxLayout* endRow)
{
  m_panels = button(end, "panelsToggle", QStringLiteral("view_quilt"), t("panels_tip"));
  m_panels->setCheckable(true);
  QObject::connect(m_panels, &QToolButton::clicked, &m_s, [this] { m_s.togglePanels(); });
  m_close = button(end, "viewerClose", QStringLiteral("close"), t("close"));
  QObject::connect(m_close, &QToolButton::clicked, &m_s, [this] { m_s.confirmClose(); });
  endRow->addWidget(m_panels);
  endRow->addWidget(m_close);
}

void ViewerLayout::buildToolbar()
{
  auto* bar = new QWidget;
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);  // between groups
  // Each call adds the next group to the bar straight away, so the order of the group() calls
  // below is the order on screen from left to right. The caller gets the group's widget and its
  // row to fill.
  const auto group = [bar, row] {
    auto* g = new QWidget(bar);
    auto* h = new QHBoxLayout(g);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(2);
    row->addWidget(g);
    return std::pair{g, h};
  };
  auto [render, renderRow] = group();
  buildRenderSwitch(render, renderRow);
  auto [modes, modesRow] = group();
  buildColourModes(modes, modesRow);
  auto [render2, render2Row] = group();
  buildShading(render2, render2Row);
  auto [size, sizeRow] = group();
  buildPointSize(size, sizeRow);
  // The X-ray slider goes into the shading group's slot, made after the point
  // size: the keyboard's focus order follows the order of creation.
  buildXrayGain();
  auto [acts, actsRow] = group();
  buildActions(acts, actsRow);
  auto [end, endRow] = group();
  buildPanelsAndClose(end, endRow);

  m_toolbar = ViewerScreen::glass(bar, &m_s);
  m_toolbar->setObjectName(QStringLiteral("rightToolbar"));
}

void ViewerLayout::buildToolColumn()
{
  auto* box = new QWidget;
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(2);
  // The two text keys are separate so that the caption under an icon can be shorter than the
  // tool's full text; of these tools only gcp uses that.
  const struct {
    Tool tool;
    const char* icon;
    const char* key;
    const char* caption;
  } tools[] = {{Tool::slice, "layers", "tool_slice", "tool_slice"},
               {Tool::crop, "crop", "tool_crop", "tool_crop"},
               {Tool::erase, "delete_sweep", "tool_erase", "tool_erase"},
               {Tool::measure, "straighten", "tool_measure", "tool_measure"},
               {Tool::level, "vertical_align_center", "tool_level", "tool_level"},
               {Tool::gcp, "place", "tool_gcp", "tool_gcp_short"},
               {Tool::recaler, "open_with", "tool_recaler", "tool_recaler"}};
  // Captions wrap at word boundaries rather than lose their end.
  auto elided = [box](const QString& text) { return wrapCaption(text, box->fontMetrics(), 68); };
  for (const auto& entry : tools) {
    // A copy for the handler, which outlives the loop variable.
    const Tool tool = entry.tool;
    QToolButton* b = ViewerScreen::toolBtn(
        QString::fromLatin1(entry.icon), t(entry.key), false, [this, tool] { m_s.setTool(tool); },
        elided(t(entry.caption)), box);
    b->setObjectName(QStringLiteral("tool_") + toString(tool).section('.', 1));
    // refresh() uses these pairs to check the active tool's button, and place() reads the first
    // one to learn whether captions are showing, so the list must not be empty.
    m_toolBtns.emplace_back(tool, b);
    column->addWidget(b);
  }
  m_walk = ViewerScreen::toolBtn(
      QStringLiteral("directions_walk"), t("tool_walk"), false,
      [this] {
        m_s.toggleWalk();
      },
      elided(t("tool_walk")), box);
  m_walk->setObjectName(QStringLiteral("tool_walk"));
  m_replay = ViewerScreen::toolBtn(
      QStringLiteral("replay"), t("tool_replay"), false,
      [this] {
        if (m_s.m_replayActive)
          m_s.stopReplay();
        else
          m_s.replayChoice();
      },
      elided(t("tool_replay_short")), box);
  m_replay->setObjectName(QStringLiteral("tool_replay"));
  m_plan = ViewerScreen::toolBtn(
      QStringLiteral("map"), t("plan2d"), false,
      [this] {
        if (!m_s.m_busy)
          m_s.generatePlan();
      },
      elided(t("plan2d")), box);
  m_plan->setObjectName(QStringLiteral("tool_plan2d"));
  // This button starts a job and has no on and off state, so refresh() sets no check mark on it,
  // unlike its neighbours.
  m_plan->setCheckable(false);
  column->addWidget(m_walk);
  column->addWidget(m_replay);
  column->addWidget(m_plan);
  // One width for the column: its widest caption's.
  int widest = 76;
  // Two passes are needed: the width isn't known until every button has been measured, and fixing
  // widths in the first pass would leave the earlier buttons narrower. 76 is the least width, so
  // captions of 70, 74 and 90 give 90 for all.
  for (QToolButton* b : box->findChildren<QToolButton*>())
    widest = std::max(widest, b->sizeHint().width());
  for (QToolButton* b : box->findChildren<QToolButton*>())
    b->setFixedWidth(widest);
  // Kept because the column can be switched to icons of a fixed smaller width;
  // setToolColumnCaptions() needs this value to return to the full one.
  m_columnWidth = widest;
  m_toolColumn = ViewerScreen::glass(box, &m_s);
  m_toolColumn->setObjectName(QStringLiteral("toolColumn"));
}

void ViewerLayout::buildViewBar()
{
  auto* bar = new QWidget;
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(2);
  const struct {
    const char* key;
    const char* name;
  } presets[] = {{"view_iso", "iso"},     {"view_top", "top"},   {"view_front", "front"},
                 {"view_right", "right"}, {"view_left", "left"}, {"view_back", "back"}};
  for (const auto& p : presets) {
    // The handler captures this string by value, so it doesn't depend on the local table.
    const QString name = QString::fromLatin1(p.name);
    QToolButton* b = button(bar, "", {}, t(p.key));
    b->setObjectName(QStringLiteral("preset_") + name);
    b->setText(t(p.key));
    QObject::connect(b, &QToolButton::clicked, &m_s, [this, name] {
      // The house view is left first, so that the preset is applied to the ordinary view and not
      // undone by leaving afterwards.
      m_s.leaveHouseView();
      m_s.m_controller.preset(name);
    });
    row->addWidget(b);
    m_presets.push_back(b);
  }
  auto* line = new QFrame(bar);
  line->setFrameShape(QFrame::VLine);
  line->setFixedWidth(1);
  line->setStyleSheet(QStringLiteral("background:rgba(255,255,255,70);"));
  row->addWidget(line);
  // Starts out empty and holds the house view buttons once there are some. refresh() asks for its
  // count each time, so buttons may be added or removed between refreshes.
  m_houseButtons = new QHBoxLayout;
  m_houseButtons->setContentsMargins(0, 0, 0, 0);
  m_houseButtons->setSpacing(2);
  row->addLayout(m_houseButtons);
  m_viewBar = ViewerScreen::glass(bar, &m_s);
  m_viewBar->setObjectName(QStringLiteral("viewBar"));
}

void ViewerLayout::buildNavPanel()
{
  auto* box = new QWidget;
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(2);
  // The last argument is the step code that navStep() switches on: 0 and 1 zoom, 2 to 5 move up,
  // left, right and down. Both places have to agree.
  auto step = [this, box](const char* name, const char* icon, const char* key, int which) {
    QToolButton* b = button(box, name, QString::fromLatin1(icon), t(key));
    QObject::connect(b, &QToolButton::clicked, &m_s, [this, which] { navStep(which); });
    return b;
  };
  column->addWidget(step("navZoomIn", "add", "nav_zoom_in", 0), 0, Qt::AlignHCenter);
  column->addWidget(step("navZoomOut", "remove", "nav_zoom_out", 1), 0, Qt::AlignHCenter);
  column->addSpacing(8);
  column->addWidget(step("navUp", "keyboard_arrow_up", "nav_up", 2), 0, Qt::AlignHCenter);
  auto* sides = new QHBoxLayout;
  sides->setSpacing(2);
  sides->addWidget(step("navLeft", "keyboard_arrow_left", "nav_left", 3));
  sides->addWidget(step("navRight", "keyboard_arrow_right", "nav_right", 4));
  column->addLayout(sides);
  column->addWidget(step("navDown", "keyboard_arrow_down", "nav_down", 5), 0, Qt::AlignHCenter);
  column->addSpacing(8);
  auto* turn = new QLabel(box);
  turn->setPixmap(materialIcon(QStringLiteral("360"), QColor(Qt::white)).pixmap(20, 20));
  turn->setToolTip(t("nav_rotate"));
  column->addWidget(turn, 0, Qt::AlignHCenter);
  m_rotation = new QSlider(Qt::Horizontal, box);
  m_rotation->setObjectName(QStringLiteral("navRotate"));
  m_rotation->setRange(0, 360);
  m_rotation->setFixedWidth(96);
  m_rotation->setToolTip(t("nav_rotate"));
  // Turns the camera to the slider's whole degree: 90 becomes pi / 2. This must run for the user's
  // moves alone, which is why refreshRotation() blocks the signal when it sets the slider.
  QObject::connect(m_rotation, &QSlider::valueChanged, &m_s, [this](int degrees) {
    CloudView* view = m_s.m_controller.state();
    if (!view)
      return;
    view->camera.yaw = degrees * std::numbers::pi / 180;
    m_s.m_controller.touchInteract();
    m_s.m_controller.redraw();
  });
  column->addWidget(m_rotation);
  m_nav = ViewerScreen::glass(box, &m_s);
  m_nav->setObjectName(QStringLiteral("navPanel"));
  // The slider follows the camera at every frame.
  if (m_s.m_view)
    QObject::connect(m_s.m_view, &CloudView::frameTicked, m_nav, [this] { refreshRotation(); });
}

// Carries out one click on the navigation panel and does nothing while there is no view. A house
// view is left before the camera is changed, so the step applies to the ordinary view.
void ViewerLayout::navStep(int step)
{
  CloudView* view = m_s.m_controller.state();
  if (!view)
    return;
  if (m_s.houseViewOn())
    m_s.leaveHouseView();
  OrbitCamera& camera = view->camera;
  switch (step) {
    // The factors are reciprocals, 1.25 * 0.8 = 1, so a step in and a step out cancel each other.
    case 0: camera.zoom(1.25); break;
    case 1: camera.zoom(0.8); break;
    case 2: camera.panScreen(0, 0.1); break;
    case 3: camera.panScreen(-0.1, 0); break;
    case 4: camera.panScreen(0.1, 0); break;
    default: camera.panScreen(0, -0.1); break;
  }
  m_s.m_controller.touchInteract();
  m_s.m_controller.redraw();
  // Brings the slider in line at once instead of waiting for the next frame.
  refreshRotation();
}

// --- refreshing ---------------------------------------------------------------------------

void ViewerLayout::refreshRotation()
{
  CloudView* view = m_s.m_controller.state();
  if (!view || !m_rotation)
    return;
  // The yaw isn't limited to one turn, while the slider is. fmod() keeps the sign, so negative
  // results get a turn added: 450 degrees becomes 90, and -90 becomes 270.
  double degrees = std::fmod(view->camera.yaw * 180 / std::numbers::pi, 360.0);
  if (degrees < 0)
    degrees += 360;
  // Without the block, valueChanged would write the rounded degree back to the camera at every
  // frame, making its motion jerky and asking for another redraw each time.
  QSignalBlocker block(m_rotation);
  // An angle such as 359.7 rounds to 360, which is still in the slider's range and which the
  // remainder by 361 leaves as it is.
  m_rotation->setValue(int(std::lround(degrees)) % 361);
}

void ViewerLayout::fitChip(int width)
{
  // A fixed width is also the minimum width, so the last width set can be read back here. The full
  // name is kept in a property because the label's text may be shortened and can't be compared
  // with it.
  if (m_chip->minimumWidth() == width && m_chipName->property("fullName").toString() == m_s.m_name)
    return;
  m_chip->setFixedWidth(width);
  m_chipName->setProperty("fullName", m_s.m_name);
  // The name gets 16 pixels less than the chip; at the least width of 150 it is cut to 134. The
  // tooltip set in refreshChip() still holds the whole name.
  m_chipName->setText(m_chipName->fontMetrics().elidedText(m_s.m_name, Qt::ElideRight, width - 16));
}

void ViewerLayout::refreshChip()
{
  // Sets the wished width first; place() comes later in the same refresh and may reduce it to the
  // room beside the toolbar.
  fitChip(nameChipWidth());

  const std::vector<StationsRow>& rows = m_s.stations();
  m_chipStations->setVisible(!rows.empty());
  if (!rows.empty()) {
    double lo = 0, hi = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
      // Rows without a seventh field count as 0, so one short row among gaps of 1.2 and 3.4 makes
      // the range in the tooltip 0.0 to 3.4.
      const double gap = rows[i].size() >= 7 ? rows[i][6] : 0.0;
      // The first row sets both ends. Starting from zero instead would show 0.0 as the lower end
      // for gaps of 1.2 and 3.4.
      lo = i == 0 ? gap : std::min(lo, gap);
      hi = i == 0 ? gap : std::max(hi, gap);
    }
    const QLocale locale;
    m_chipStations->setText(QStringLiteral("🔭 ") +
                            l10n::trf(QStringLiteral("vs_stations_chip"), {QString::number(rows.size())}));
    m_chipStations->setToolTip(l10n::trf(QStringLiteral("vs_stations_tip"),
                                         {locale.toString(lo, 'f', 1), locale.toString(hi, 'f', 1)}));
  }

  // Before a cloud is loaded the count is 0, and the chip says so.
  const int64_t shown = m_s.m_cloudData ? m_s.m_cloudData->count : 0;
  const bool capped = m_s.capped();
  if (capped) {
    // Wrapped between its words, never inside a number.
    static const QRegularExpression groupSpace(QStringLiteral("(?<=\\d) (?=\\d)"));
    // Spaces between two digits become no-break spaces, so "1 500 000" stays on one line while the
    // words around it may still wrap. The pattern looks at the digits without consuming them, so
    // neighbouring spaces are all found.
    m_chipCount->setText(l10n::trf(QStringLiteral("vs_shown_of"),
                                   {ViewerScreen::fmt(shown), ViewerScreen::fmt(m_s.m_engineCount)})
                             .replace(groupSpace, QString(QChar(0x00A0))));
    m_chipCount->setStyleSheet(QStringLiteral("color:#FBBF24;font-weight:600;"));
  } else {
    m_chipCount->setText(ViewerScreen::fmt(shown) + QStringLiteral(" pts"));
    m_chipCount->setStyleSheet(QStringLiteral("color:rgba(255,255,255,200);"));
  }
  m_chipInfo->setVisible(capped);
  QString tip = m_s.m_name;
  if (capped) {
    // Without the engine's callback a limit of 1,500,000 is shown for the CPU.
    const int64_t cpuCap = m_s.m_engine.cpuCap ? m_s.m_engine.cpuCap() : 1'500'000;
    tip += '\n' + l10n::trf(QStringLiteral("vs_cap_hint"),
                            {ViewerScreen::fmt(cpuCap), ViewerScreen::fmt(ViewerScreen::gpuCap)});
  }
  m_chip->setToolTip(tip);
  for (QWidget* w : {static_cast<QWidget*>(m_chipName), static_cast<QWidget*>(m_chipCount)})
    w->setToolTip(tip);
}

// Brings every element in line with the screen's state; it can be called at any time after build()
// and as often as needed. Nothing is read back from the widgets as state. Sliders are set with
// their signals blocked, since their handlers would otherwise call the screen's setters from
// within the refresh.
void ViewerLayout::refresh()
{
  ViewerScreen& s = m_s;
  const bool busy = s.m_busy;
  const bool hasOpacity = s.m_cloudData && s.m_cloudData->opacity.has_value();

  refreshChip();

  // Splat bar.
  m_splatBar->setVisible(hasOpacity);
  {
    QSignalBlocker block(m_splatSlider);
    // Rounded, not cut off: a product like 0.29 * 100 can come out just under 29, and truncation
    // would then move the slider back by one step.
    m_splatSlider->setValue(int(std::lround(s.m_splatCull * 100)));
  }
  m_splatLabel->setText(s.m_splatCull == 0 ? t("splat_view_all")
                                           : QStringLiteral("≥ ") + QString::number(std::lround(s.m_splatCull * 100)) +
                                                 QStringLiteral("%"));

  // Right toolbar.
  m_renderSwitch->setToolTip(s.m_gpuUnavailable ? t("vs_gpu_unavailable") : t("vs_cpu_or_gpu"));
  for (QToolButton* b : {m_cpu, m_gpu}) b->setToolTip(m_renderSwitch->toolTip());
  m_cpu->setChecked(!s.m_useGpu);
  m_gpu->setChecked(s.m_useGpu);
  m_gpu->setEnabled(!s.m_gpuUnavailable);
  // Has to list the modes in the order in which buildColourModes() adds their buttons, as index i
  // of one stands for index i of the other.
  const ColorMode order[] = {ColorMode::height, ColorMode::file, ColorMode::mono, ColorMode::xray};
  for (size_t i = 0; i < m_modes.size(); ++i) m_modes[i]->setChecked(order[i] == s.m_colorMode);
  // X-ray shows its slider with either renderer. Otherwise the EDL button shows with the GPU, and
  // the CPU gets the empty page, so the slot keeps its width in all three cases.
  m_shadeSlots->setCurrentIndex(s.m_colorMode == ColorMode::xray ? 1 : s.m_useGpu ? 0 : 2);
  m_edl->setChecked(s.m_edl);
  m_surfaces->setChecked(s.m_surfaces);
  {
    QSignalBlocker b1(m_pointSlider), b2(m_xraySlider);
    m_pointSlider->setValue(int(std::lround(s.m_pointScale * 100)));
    m_xraySlider->setValue(int(std::lround(s.m_xrayGain * 100)));
  }
  m_undo->setVisible(!s.m_undoStack.empty());
  m_undo->setEnabled(!busy);
  m_share->setEnabled(!busy);
  m_external->setEnabled(!busy);
  m_splat3d->setVisible(hasOpacity);
  // Looked up once: refreshes follow every slider step.
  if (!m_externalFound)
    m_externalFound = s.m_hooks.externalProgramFound
                          ? s.m_hooks.externalProgramFound()
                          : !QStandardPaths::findExecutable(QStringLiteral("CloudCompare")).isEmpty() ||
                                !QStandardPaths::findExecutable(QStringLiteral("cloudcompare")).isEmpty();
  const bool externalFound = *m_externalFound;
  // The effect is made at the first refresh and found again at later ones; the button owns it.
  auto* fade = qobject_cast<QGraphicsOpacityEffect*>(m_external->graphicsEffect());
  if (!fade) {
    fade = new QGraphicsOpacityEffect(m_external);
    m_external->setGraphicsEffect(fade);
  }
  // A missing program fades the button but doesn't disable it: a click still reaches the hook
  // unless the screen is busy.
  fade->setOpacity(externalFound ? 1.0 : 0.4);
  m_external->setProperty("programFound", externalFound);
  // Rebuilt only when it is empty or when the LAS entry has to come or go, so that ordinary
  // refreshes don't delete the actions of a menu the user may have open. LAS is offered for clouds
  // without opacities.
  if (m_exportMenu->isEmpty() || m_menuHasLas != !hasOpacity) {
    m_exportMenu->clear();
    m_menuHasLas = !hasOpacity;
    // The index tells the handler which export to run and isn't the position in the menu: PLY
    // comes first but has index 1. Numbers 3 and 4 have exports of their own, and the rest are
    // passed on to exportCloud() as they are.
    auto entry = [this](const char* key, int index) {
      QAction* a = m_exportMenu->addAction(t(key));
      a->setData(index);
      QObject::connect(a, &QAction::triggered, &m_s, [this, index] {
        if (index == 3) {
          if (m_s.m_hooks.exportGroundRelief)
            m_s.m_hooks.exportGroundRelief();
          else
            m_s.exportGroundRelief();
        } else if (index == 4) {
          // A hook, when given, replaces the screen's own export (tests).
          if (m_s.m_hooks.exportSplatLight)
            m_s.m_hooks.exportSplatLight();
          else
            m_s.exportSplatLight();
        } else if (m_s.m_hooks.exportCloud) {
          m_s.m_hooks.exportCloud(index);
        } else {
          m_s.exportCloud(index);
        }
      });
    };
    entry("export_ply", 1);
    entry("export_xyz", 0);
    entry("export_e57", 2);
    if (m_menuHasLas)
      entry("export_las", 5);
    m_exportMenu->addSeparator();
    entry("export_relief", 3);
    entry("export_splat_light", 4);
  }
  m_panels->setChecked(s.m_showPanels);

  // Tool column.
  for (auto& [tool, b] : m_toolBtns) {
    const bool active = s.m_tool == tool;
    b->setChecked(active);
  }
  m_walk->setChecked(s.m_walking);
  m_replay->setVisible(s.replayAvailable());
  m_replay->setChecked(s.m_replayActive);

  // Presets and house views wait while walking or replaying.
  const bool moving = s.m_walking || s.m_replayActive;
  for (QToolButton* b : m_presets) b->setEnabled(!moving);
  // The layout may hold items that aren't widgets, such as spacers, for which widget() is null.
  for (int i = 0; i < m_houseButtons->count(); ++i)
    if (QWidget* w = m_houseButtons->itemAt(i)->widget())
      w->setEnabled(!moving);

  // Has to come before place(), which uses the panel's width property and the visibility of the
  // layers box and slice preview set in there.
  refreshToolPanel();
  m_busy->setVisible(busy);
  // The frame alone would show as an empty box, so it also needs content in its layout.
  m_houseBar->setVisible(s.houseViewOn() && m_houseBar->layout() && m_houseBar->layout()->count() > 0);
  m_nav->setVisible(!s.m_replayActive && s.m_controller.state() != nullptr);
  refreshRotation();
  // Last, because the positions depend on which elements are showing and on the size of their new
  // contents.
  place();
}

void ViewerLayout::setToolbarTexts(bool texts)
{
  // Compact windows show the icons alone, with narrower side margins.
  const int margin = texts ? 12 : 8;
  for (QToolButton* b : {m_export, m_share, m_splat3d, m_external}) {
    // The property records the margin last applied and saves setting a style sheet that is already
    // in place. On a new button it is unset and reads as 0, which is neither 12 nor 8, so the
    // first call takes effect.
    if (b->property("sideMargin").toInt() == margin)
      continue;
    b->setToolButtonStyle(texts ? Qt::ToolButtonTextBesideIcon : Qt::ToolButtonIconOnly);
    b->setProperty("sideMargin", margin);
    b->setStyleSheet(QStringLiteral("QToolButton{padding-left:%1px;padding-right:%1px;}").arg(margin));
    dropCachedHints(b, m_toolbar);
  }
}

// Switches the whole tool column between captions below the icons and icons alone. Buttons already
// in the wanted form are skipped, so calling it at each place() costs little. The full width is
// the one measured in buildToolColumn().
void ViewerLayout::setToolColumnCaptions(bool captions)
{
  const int width = captions ? m_columnWidth : 44;
  for (QToolButton* b : m_toolColumn->findChildren<QToolButton*>()) {
    if ((b->toolButtonStyle() != Qt::ToolButtonIconOnly) == captions)
      continue;
    b->setToolButtonStyle(captions ? Qt::ToolButtonTextUnderIcon : Qt::ToolButtonIconOnly);
    b->setFixedWidth(width);
    dropCachedHints(b, m_toolColumn);
  }
}

// Unlike the two methods above it applies its settings without checking for a change; place()
// limits the calls to when its key changes. Calling it with false restores the full widths after
// the window has grown.
void ViewerLayout::setToolbarNarrow(bool narrow)
{
  m_pointSlider->setFixedWidth(narrow ? 70 : 110);
  m_xraySlider->setFixedWidth(narrow ? 80 : 130);
  dropCachedHints(m_pointSlider, m_toolbar);
  dropCachedHints(m_xraySlider, m_toolbar);
  for (QToolButton* b : m_modes) {
    b->setToolButtonStyle(narrow ? Qt::ToolButtonIconOnly : Qt::ToolButtonTextUnderIcon);
    dropCachedHints(b, m_toolbar);
  }
}

// Goes up from the parent of the changed widget to the given element, clearing each layout's
// stored sizes, and then lays the element out at once. The element has to be an ancestor of the
// widget; otherwise the walk runs on to the top window. For the point slider the path is its
// group, the bar and the toolbar's frame.
void ViewerLayout::dropCachedHints(QWidget* from, QWidget* top)
{
  // The element is measured right after a change inside it: its cached
  // hints go now, not at the next layout pass.
  for (QWidget* w = from->parentWidget(); w; w = w->parentWidget()) {
    if (w->layout())
      w->layout()->invalidate();
    w->updateGeometry();
    if (w == top)
      break;
  }
  if (top->layout())
    top->layout()->activate();
}

void ViewerLayout::refreshToolPanel()
{
  // The measure panel shows its state when built: a new one at each refresh.
  // The other tools' panels are built once and moved in and out, so their
  // fields and sliders survive every refresh.
  QLayout* box = m_toolPanel->layout();
  // The lasting panel of the active tool, or null where there is none, as the checks below allow
  // for.
  QWidget* kept = m_s.toolPanelWidget(m_s.m_tool);
  auto persistent = [this](QWidget* w) {
    return w == m_s.m_gcpPanel || w == m_s.m_slicePanel || w == m_s.m_erasePanel || w == m_s.m_cropPanel ||
           w == m_s.m_levelPanel || w == m_s.m_recalerPanel;
  };
  // takeAt() hands over the layout item but not its widget, so the item is deleted here and the
  // widget is treated separately. The loop ends when the box is empty.
  while (QLayoutItem* item = box->takeAt(0)) {
    QWidget* w = item->widget();
    if (w && persistent(w)) {
      // The panel about to be shown again stays visible, as hiding it would take the keyboard
      // focus from the field being edited.
      if (w != kept)
        w->hide();
    } else if (w) {
      w->hide();
      // Deleted later, not at once: if the refresh was started by a signal from this very panel,
      // its sender is still in use until the handler returns.
      w->deleteLater();
    }
    delete item;
  }
  QWidget* panel = nullptr;
  if (m_s.m_tool == Tool::measure)
    panel = measurePanel(m_s.m_measure, [this] { m_s.rebuild(); }, m_toolPanel);
  if (kept) {
    // setParent() hides a widget, so it is called only when the parent really changes, and show()
    // below makes up for it.
    if (kept->parentWidget() != m_toolPanel)
      kept->setParent(m_toolPanel);
    panel = kept;
  }
  if (panel) {
    box->addWidget(panel);
    // Shown now, not on the layout's queued show: the frame is sized from it below.
    panel->show();
  }
  m_toolPanel->setVisible(panel != nullptr);
  // The measure and crop panels take the slot's 260; the others their own width.
  QVariant width;
  if (m_s.m_tool == Tool::gcp && kept)
    width = m_toolPanel->sizeHint().width();
  else if (m_s.m_tool == Tool::slice)
    width = 290;
  else if (m_s.m_tool == Tool::erase)
    width = std::max(270, m_toolPanel->sizeHint().width());
  else if (m_s.m_tool == Tool::level)
    width = 264;
  else if (m_s.m_tool == Tool::recaler)
    width = 288;
  // An unset value is stored as an invalid variant, which place() takes as 260. It is written at
  // every refresh, so a width from the previous tool doesn't linger.
  m_toolPanel->setProperty("panelWidth", width);

  // The layers, once there are any.
  m_layersBox->setVisible(!m_s.m_layers.empty());
  if (!m_s.m_layers.empty())
    m_s.m_layersPanel->refresh();

  // The slab seen from its side, while the slice tool is active.
  const bool slicing = m_s.m_tool == Tool::slice;
  m_slicePreview->setVisible(slicing);
  if (slicing) {
    // The preview takes the direction as cosine and sine, worked out from degrees: 0 gives (1, 0)
    // and 90 gives (0, 1).
    const double a = m_s.m_sliceAngle * std::numbers::pi / 180;
    m_slicePreview->setPainter({m_s.m_cloudData, m_s.m_mask, m_s.m_sliceAxis, std::cos(a), std::sin(a)});
  }
}

void ViewerLayout::place()
{
  // Positions come from a chain of measurements: the toolbar is sized first, then the layers box,
  // then the name chip beside or below them. The splat bar and footer are set from the bottom, and
  // the tool column fits in between. Each step reads the geometry of earlier ones, so they can't
  // be reordered freely.
  const int w = m_s.width(), h = m_s.height();
  // Takes the larger of the hint and the minimum size, in each direction. The chip depends on
  // this, as its fixed width is also its minimum.
  auto fit = [](QWidget* e) { e->resize(e->sizeHint().expandedTo(e->minimumSize())); };
  auto centred = [w](QWidget* e) { return (w - e->width()) / 2; };

  // The toolbar keeps clear of the name chip: its texts go first, then the
  // chip narrows down to its least width.
  // Decided again only when what it depends on changes: the style sheets
  // it sets are dear at every slider step.
  const int chipRoom = w - 12 - 8 - 250;
  // The window's width, the language and whether the screen is showing decide the toolbar's form.
  // A change of language counts because it changes the length of the texts.
  const QString barKey = QStringLiteral("%1 %2 %3").arg(w).arg(Loc::instance().lang()).arg(m_s.isVisible());
  if (barKey != m_barKey) {
    m_barKey = barKey;
    // Starts again from the fullest form the width allows, so that a window that has grown gets
    // its texts and long sliders back.
    setToolbarTexts(!compact());
    setToolbarNarrow(false);
    fit(m_toolbar);
    // At 1600 wide the room is 1330 and the chip wants 360, so a toolbar with texts may take up to
    // 970 before it loses them.
    if (!compact() && m_toolbar->width() + nameChipWidth() > chipRoom) {
      setToolbarTexts(false);
      fit(m_toolbar);
    }
    // The narrowest windows: shorter sliders, the colour modes by their icons.
    if (m_toolbar->width() > w - 24)
      setToolbarNarrow(true);
  }
  // Measured again outside the block, since buttons that show or hide can change its width while
  // the key stays the same.
  fit(m_toolbar);
  m_toolbar->move(w - 12 - m_toolbar->width(), 12);
  const int belowBar = 12 + m_toolbar->height() + 8;
  // The layers go under the toolbar where it reaches over them.
  fit(m_layersBox);
  // isVisibleTo() asks whether the box would show along with the screen. isVisible() would say no
  // for everything while the screen itself isn't on display yet.
  const bool layers = m_layersBox->isVisibleTo(&m_s);
  // With a box 230 wide the limit is 12 + 230 + 8 = 250: a toolbar that begins left of 250 pushes
  // the box below it.
  m_layersBox->move(12, layers && m_toolbar->x() < 12 + m_layersBox->width() + 8 ? belowBar : 12);
  // Where even the narrowest chip would run under the toolbar, it goes below it.
  const bool chipBeside = chipRoom - m_toolbar->width() >= 150;
  // With 1000 of room and a toolbar of 700, the chip gets the 300 left even if it wants 360. With
  // a toolbar of 900 just 100 would be left, under the least width of 150, so the chip moves below
  // the toolbar at its full wished width.
  fitChip(chipBeside ? std::min(chipRoom - m_toolbar->width(), nameChipWidth()) : nameChipWidth());
  fit(m_chip);
  // Its wrapped lines need the height they take at its width.
  if (m_chip->hasHeightForWidth())
    m_chip->resize(m_chip->width(), std::max(m_chip->height(), m_chip->heightForWidth(m_chip->width())));
  // right() is the last pixel inside the rectangle, so adding 9 leaves a gap of 8: a box at 12
  // that is 260 wide ends at 271, and the chip starts at 280. The same applies to bottom() below.
  const int chipLeft = layers ? std::max(250, m_layersBox->geometry().right() + 9) : 250;
  m_chip->move(chipLeft, chipBeside ? 12 : belowBar);
  fit(m_splatBar);
  m_splatBar->move(12, h - 52 - m_splatBar->height());
  fit(m_footer);
  m_footer->move(12, h - 14 - m_footer->height());
  // The tool column below the layers, and clear of the splat bar and the
  // footer: in a short window its buttons show their icons alone, then it rises.
  const int columnTop = layers ? std::max(200, m_layersBox->geometry().bottom() + 9) : 200;
  // The splat bar sits above the footer and is the limit when it shows; otherwise the footer is.
  const int columnFloor = (m_splatBar->isVisibleTo(&m_s) ? m_splatBar->y() : m_footer->y()) - 8;
  const int columnRoom = columnFloor - columnTop;
  const bool captions = m_toolBtns.front().second->toolButtonStyle() != Qt::ToolButtonIconOnly;
  fit(m_toolColumn);
  if (captions)
    m_columnTextHeight = m_toolColumn->height();
  // Compares the height the column has with captions, noted while they were showing, and not its
  // present height. Judged by the lower height of bare icons, the captions would return, not fit
  // and vanish again, changing at every refresh.
  setToolColumnCaptions(m_columnTextHeight <= columnRoom);
  fit(m_toolColumn);
  // The column rises from its usual top as far as it must, but not into the layers box or toolbar.
  // With a top of 200, a floor of 600 and a height of 450 it starts at 150; if the limit above is
  // 170 it stays at 170 and reaches past the floor.
  m_toolColumn->move(12, std::max(std::min(columnTop, columnFloor - m_toolColumn->height()),
                                  layers ? m_layersBox->geometry().bottom() + 9 : belowBar));
  const int panelWidth = m_toolPanel->property("panelWidth").isValid() ? m_toolPanel->property("panelWidth").toInt() : 260;
  // The height comes from the hint each time, as the content changes with the tool; the width is
  // fixed by the tool.
  m_toolPanel->resize(panelWidth, m_toolPanel->sizeHint().height());
  m_toolPanel->move(w - 12 - panelWidth, 70);
  m_slicePreview->move(w - 12 - m_slicePreview->width(), h - 62 - m_slicePreview->height());
  // A short window: the preview beside the tool panel rather than under it.
  if (m_toolPanel->isVisibleTo(&m_s) && m_slicePreview->geometry().intersects(m_toolPanel->geometry()))
    m_slicePreview->move(m_toolPanel->x() - 8 - m_slicePreview->width(), m_slicePreview->y());
  // Covers the whole screen, so while it shows it also takes the clicks meant for the elements
  // below it.
  m_busy->setGeometry(0, 0, w, h);
  fit(m_houseBar);
  m_houseBar->move(centred(m_houseBar), h - 62 - m_houseBar->height());
  fit(m_viewBar);
  // Centred, unless the footer would lie under it.
  m_viewBar->move(std::max(centred(m_viewBar), m_footer->geometry().right() + 9), h - 14 - m_viewBar->height());
  fit(m_nav);
  m_nav->move(w - 16 - m_nav->width(), 120);
  // Beside the tool panel, not over its controls.
  if (m_toolPanel->isVisibleTo(&m_s) && m_nav->geometry().intersects(m_toolPanel->geometry()))
    m_nav->move(m_toolPanel->x() - 8 - m_nav->width(), 120);

  // Drawing order: the busy overlay covers elements 1 to 8 only.
  for (QWidget* e : {static_cast<QWidget*>(m_chip), static_cast<QWidget*>(m_splatBar),
                     static_cast<QWidget*>(m_toolbar), static_cast<QWidget*>(m_toolColumn),
                     static_cast<QWidget*>(m_toolPanel), static_cast<QWidget*>(m_slicePreview), static_cast<QWidget*>(m_layersBox), m_busy, m_footer, static_cast<QWidget*>(m_houseBar),
                     static_cast<QWidget*>(m_viewBar), static_cast<QWidget*>(m_nav)})
    e->raise();
}

}  // namespace quarlis::app
