/*
 * Builds the side panels of the viewer's editing tools and a small slice preview. The tool panels
 * keep almost no state: their handlers pass the user's gestures to the shared ViewerScreen, and
 * refresh() reads that screen back into the widgets. refresh() therefore has to run after the
 * screen's state changes, and it blocks slider signals so that its own writes are not taken for
 * edits. The constructors create and connect the widgets first and call refresh() last. Continuous
 * values travel through toSteps and fromSteps, whose ends must be the same in a handler and in its
 * refresh().
 */
#include "app/viewer/edit_panels.h"

#include "app/core/loc.h"
#include "app/viewer/viewer_screen.h"
#include "app/widgets/icons.h"

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPainter>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>

namespace quarlis::app {

namespace {

QString t(const char* key) { return l10n::tr(QString::fromLatin1(key)); }

// The step is a thousandth of the range, so a 20 m range moves by 2 cm.
constexpr int kSteps = 1000;

QLabel* title(const QString& text, QWidget* parent)
{
  auto* l = new QLabel(text, parent);
  QFont f = l->font();
  f.setBold(true);
  // Scaled from the label's own font, so titles follow the application's text size.
  f.setPointSizeF(f.pointSizeF() * 1.1);
  l->setFont(f);
  return l;
}

QLabel* hint(const QString& text, QWidget* parent)
{
  auto* l = new QLabel(text, parent);
  // The panels have a fixed width, so long translations have to wrap rather than widen them.
  l->setWordWrap(true);
  l->setStyleSheet(QStringLiteral("color:rgba(255,255,255,170);font-size:11px;"));
  return l;
}

QToolButton* segmentButton(const QString& text, QWidget* parent)
{
  auto* b = new QToolButton(parent);
  b->setText(text);
  // No button group makes these exclusive: a click toggles the button alone, and refresh() sets
  // the checked marks of the whole row from the screen.
  b->setCheckable(true);
  b->setAutoRaise(true);
  b->setMinimumWidth(44);
  return b;
}

// A value of [lo, hi] on a 1000-step slider, and back.
int toSteps(double v, double lo, double hi)
{
  // An empty or reversed range, or a NaN end, returns 0 here before it can reach the division.
  if (!(hi > lo))
    return 0;
  // Values outside the range stick to its ends. 2.5 in [0, 10] gives step 250, which fromSteps
  // turns back into 2.5; a value between two steps comes back rounded.
  return int(std::lround(std::clamp((v - lo) / (hi - lo), 0.0, 1.0) * kSteps));
}
double fromSteps(int s, double lo, double hi) { return lo + (hi - lo) * s / kSteps; }

// The user's locale picks the decimal mark, so 1.5 may read "1,50 m".
QString metres(double v) { return QLocale().toString(v, 'f', 2) + QStringLiteral(" m"); }

}  // namespace

// --- slice ---------------------------------------------------------------------------------

SlicePanel::SlicePanel(ViewerScreen& screen, QWidget* parent) : QWidget(parent), m_s(screen)
{
  // Object names are what findChild and style sheet selectors match, so renaming one can break a
  // lookup outside this class.
  setObjectName(QStringLiteral("slicePanel"));
  // A layout built on the panel becomes its layout, and widgets with a parent are deleted by that
  // parent, so nothing here needs a delete.
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(6, 6, 6, 6);
  column->setSpacing(6);
  column->addWidget(title(t("slice_title"), this));
  column->addWidget(hint(t("slice_hint"), this));

  auto* modeRow = new QHBoxLayout;
  modeRow->addWidget(new QLabel(t("slice_mode"), this));
  m_simple = segmentButton(QStringLiteral("Simple"), this);
  m_simple->setObjectName(QStringLiteral("sliceSimple"));
  m_pro = segmentButton(QStringLiteral("Pro"), this);
  m_pro->setObjectName(QStringLiteral("slicePro"));
  modeRow->addStretch(1);
  modeRow->addWidget(m_simple);
  modeRow->addWidget(m_pro);
  column->addLayout(modeRow);
  // clicked is emitted for user clicks and not for setChecked, so refresh() can set these buttons
  // without blocking their signals.
  connect(m_simple, &QToolButton::clicked, this, [this] { m_s.setSliceMode(false); });
  connect(m_pro, &QToolButton::clicked, this, [this] { m_s.setSliceMode(true); });

  auto* axisRow = new QHBoxLayout;
  m_axisLabel = new QLabel(this);
  axisRow->addWidget(m_axisLabel);
  axisRow->addStretch(1);
  const char* names[3] = {"X", "Y", "Z"};
  for (int a = 0; a < 3; ++a) {
    m_axes[a] = segmentButton(QString::fromLatin1(names[a]), this);
    m_axes[a]->setObjectName(QStringLiteral("sliceAxis") + QString::fromLatin1(names[a]));
    axisRow->addWidget(m_axes[a]);
    // The axis is captured by value: the loop variable is gone by the time the button is clicked.
    connect(m_axes[a], &QToolButton::clicked, this, [this, a] { m_s.setSliceAxis(a); });
  }
  column->addLayout(axisRow);

  // A container of its own lets refresh() hide the heading, value and slider in one call.
  m_orientRow = new QWidget(this);
  auto* orient = new QVBoxLayout(m_orientRow);
  orient->setContentsMargins(0, 0, 0, 0);
  auto* orientHead = new QHBoxLayout;
  orientHead->addWidget(new QLabel(t("orientation"), m_orientRow));
  orientHead->addStretch(1);
  m_orientValue = new QLabel(m_orientRow);
  m_orientValue->setObjectName(QStringLiteral("sliceOrientValue"));
  orientHead->addWidget(m_orientValue);
  orient->addLayout(orientHead);
  m_orient = new QSlider(Qt::Horizontal, m_orientRow);
  m_orient->setObjectName(QStringLiteral("sliceOrient"));
  // 36 positions, from 0 to 175 degrees. 180 is left out because it only reverses the normal and
  // gives the same planes as 0.
  m_orient->setRange(0, 35);  // 5 degree steps
  orient->addWidget(m_orient);
  column->addWidget(m_orientRow);
  // Position 7 sends 35 degrees.
  connect(m_orient, &QSlider::valueChanged, this, [this](int v) { m_s.setSliceOrientation(5.0 * v); });

  auto* posHead = new QHBoxLayout;
  m_posLabel = new QLabel(this);
  m_posValue = new QLabel(this);
  m_posValue->setObjectName(QStringLiteral("slicePosValue"));
  posHead->addWidget(m_posLabel);
  posHead->addStretch(1);
  posHead->addWidget(m_posValue);
  column->addLayout(posHead);
  m_pos = new QSlider(Qt::Horizontal, this);
  m_pos->setObjectName(QStringLiteral("slicePos"));
  // The slider counts steps, not metres, so its range stays fixed when the extent along the normal
  // changes.
  m_pos->setRange(0, kSteps);
  column->addWidget(m_pos);
  connect(m_pos, &QSlider::valueChanged, this, [this](int v) {
    // The floor of 0.02 keeps the slider usable on a flat cloud: with vMin and vMax both 3 it
    // spans 3 to 3.02. The ends are read at the moment of the move because they follow the current
    // axis and angle.
    const double lo = m_s.vMin(), range = std::max(m_s.vMax() - lo, 0.02);
    m_s.setSlicePosition(fromSteps(v, lo, lo + range));
  });

  auto* thickHead = new QHBoxLayout;
  thickHead->addWidget(new QLabel(t("thickness"), this));
  thickHead->addStretch(1);
  m_thickness = new QLineEdit(this);
  m_thickness->setObjectName(QStringLiteral("sliceThickness"));
  m_thickness->setFixedWidth(80);
  m_thickness->setAlignment(Qt::AlignRight);
  thickHead->addWidget(m_thickness);
  thickHead->addWidget(new QLabel(QStringLiteral("mm"), this));
  column->addLayout(thickHead);
  // The text is sent only on Return, so half-typed numbers are not submitted.
  connect(m_thickness, &QLineEdit::returnPressed, this, [this] { m_s.submitThickness(m_thickness->text()); });
  m_thick = new QSlider(Qt::Horizontal, this);
  m_thick->setObjectName(QStringLiteral("sliceThick"));
  m_thick->setRange(0, kSteps);
  column->addWidget(m_thick);
  connect(m_thick, &QSlider::valueChanged, this, [this](int v) {
    const double range = std::max(m_s.vMax() - m_s.vMin(), 0.02);
    // The half thickness runs from 0.005 to half the range, and the upper end never drops below
    // 0.01, so the interval cannot be empty. With a range of 3, step 500 gives 0.005 + 1.495 / 2 =
    // 0.7525.
    m_s.setSliceHalf(fromSteps(v, 0.005, std::max(range / 2, 0.01)));
  });

  m_planes = new QCheckBox(t("slice_show_planes"), this);
  m_planes->setObjectName(QStringLiteral("sliceShowPlanes"));
  column->addWidget(m_planes);
  // Unlike clicked, toggled also fires on setChecked, so refresh() has to block this box.
  connect(m_planes, &QCheckBox::toggled, this, [this](bool on) { m_s.setShowPlanes(on); });

  m_extract = new QPushButton(t("extract_slice"), this);
  m_extract->setObjectName(QStringLiteral("sliceExtract"));
  column->addWidget(m_extract);
  connect(m_extract, &QPushButton::clicked, this, [this] { m_s.extractSlice(); });

  column->addWidget(title(t("slice_save"), this));
  column->addWidget(hint(t("slice_save_hint"), this));
  auto* saveRow = new QHBoxLayout;
  m_name = new QLineEdit(this);
  m_name->setObjectName(QStringLiteral("sliceName"));
  m_name->setPlaceholderText(t("slice_name_hint"));
  m_save = new QPushButton(QStringLiteral("+"), this);
  m_save->setObjectName(QStringLiteral("sliceSave"));
  m_save->setFixedWidth(36);
  saveRow->addWidget(m_name, 1);
  saveRow->addWidget(m_save);
  column->addLayout(saveRow);
  // Shared by the button and the Return key. Return still works while the button is disabled,
  // which is why the busy state is tested again here.
  auto save = [this] {
    const QString name = m_name->text().trimmed();
    // A refused save leaves the typed text in the field.
    if (name.isEmpty() || m_s.busy())
      return;
    // The name was copied above, so clearing the field first does not lose it.
    m_name->clear();
    m_s.saveSliceLayer(name);
  };
  connect(m_save, &QPushButton::clicked, this, save);
  connect(m_name, &QLineEdit::returnPressed, this, save);

  m_showAll = new QPushButton(t("slice_show_all"), this);
  m_showAll->setObjectName(QStringLiteral("sliceShowAll"));
  m_showAll->setFlat(true);
  column->addWidget(m_showAll);
  connect(m_showAll, &QPushButton::clicked, this, [this] { m_s.sliceShowAll(); });
  setFixedWidth(290 - 16);
  // Comes last because refresh() touches the widgets created above, down to the save button.
  refresh();
}

void SlicePanel::refresh()
{
  const bool pro = m_s.slicePro();
  const int axis = m_s.sliceAxis();
  const double lo = m_s.vMin(), hi = m_s.vMax();
  const double range = std::max(hi - lo, 0.02);
  const double centre = m_s.sliceCenter(), half = m_s.sliceHalfThickness();
  // The blockers last until the function returns. Without them setValue would call the handlers,
  // which would write the rounded step back: a centre of 1.2345 on a 10 m range from 0 would
  // become 1.23.
  QSignalBlocker b1(m_orient), b2(m_pos), b3(m_thick), b4(m_planes);
  m_simple->setChecked(!pro);
  m_pro->setChecked(pro);
  m_axisLabel->setText(pro ? t("slice_axis") : t("slice_vertical"));
  // X is offered in pro mode only; the simple mode shows Y and Z.
  m_axes[0]->setVisible(pro);
  for (int a = 0; a < 3; ++a) m_axes[a]->setChecked(axis == a);
  // The angle has no effect on a slab along Z, so its row is hidden.
  m_orientRow->setVisible(axis != 2);
  m_orientValue->setText(QString::number(std::lround(m_s.sliceAngle())) + QStringLiteral("°"));
  // The slider shows the nearest 5 degree position while the label above shows the angle itself:
  // 37 degrees reads "37°" with the slider at 7. The clamp matches the slider's last position.
  m_orient->setValue(int(std::lround(std::clamp(m_s.sliceAngle(), 0.0, 175.0) / 5)));
  m_posLabel->setText(pro ? t("slice_position") : t("slice_ground_h"));
  // Shown as a height above the lower end, not as a raw coordinate: a centre of 2.5 with vMin at 1
  // reads 1.50.
  m_posValue->setText(QLocale().toString(centre - lo, 'f', 2) + QStringLiteral(" m"));
  m_pos->setValue(toSteps(centre, lo, lo + range));
  // A focused field that already holds the right text is left alone, since setText would move the
  // cursor to the end and drop the selection. Otherwise the screen's text wins.
  if (!m_thickness->hasFocus() || m_thickness->text() != m_s.thicknessField())
    m_thickness->setText(m_s.thicknessField());
  // These ends repeat those of the slider's handler; if one changes, the other must too, or the
  // handle would jump after a move.
  m_thick->setValue(toSteps(half, 0.005, std::max(range / 2, 0.01)));
  m_planes->setChecked(m_s.showPlanes());
  m_extract->setEnabled(!m_s.busy());
  m_save->setEnabled(!m_s.busy());
}

// --- eraser ----------------------------------------------------------------------------------

ErasePanel::ErasePanel(ViewerScreen& screen, QWidget* parent) : QWidget(parent), m_s(screen)
{
  setObjectName(QStringLiteral("erasePanel"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(6, 6, 6, 6);
  column->setSpacing(6);
  column->addWidget(title(t("tool_erase"), this));
  column->addWidget(hint(t("erase_brush_hint"), this));
  auto* ctrlRow = new QHBoxLayout;
  auto* rotate = new QLabel(this);
  rotate->setPixmap(materialIcon(QStringLiteral("3d_rotation"), QColor(Qt::white)).pixmap(16, 16));
  auto* ctrl = hint(t("erase_ctrl_hint"), this);
  // setStyleSheet replaces the whole sheet, so the italic rule is appended to the one set by
  // hint(), which ends with a semicolon.
  ctrl->setStyleSheet(ctrl->styleSheet() + QStringLiteral("font-style:italic;"));
  ctrlRow->addWidget(rotate, 0, Qt::AlignTop);
  ctrlRow->addWidget(ctrl, 1);
  column->addLayout(ctrlRow);

  auto* sizeHead = new QHBoxLayout;
  sizeHead->addWidget(new QLabel(t("brush_size"), this));
  sizeHead->addStretch(1);
  m_sizeValue = new QLabel(this);
  m_sizeValue->setObjectName(QStringLiteral("brushSizeValue"));
  sizeHead->addWidget(m_sizeValue);
  column->addLayout(sizeHead);
  m_size = new QSlider(Qt::Horizontal, this);
  m_size->setObjectName(QStringLiteral("brushSize"));
  // The slider value is the radius itself, without the step conversion used for lengths.
  m_size->setRange(8, 140);
  column->addWidget(m_size);
  connect(m_size, &QSlider::valueChanged, this, [this](int v) { m_s.setBrushRadius(v); });

  m_band = new QCheckBox(t("erase_band_limit"), this);
  m_band->setObjectName(QStringLiteral("eraseBand"));
  m_band->setIcon(materialIcon(QStringLiteral("height"), QColor(Qt::white)));
  column->addWidget(m_band);
  // The request is the opposite of the screen's state, not the box's own mark; refresh() then sets
  // the mark from the screen.
  connect(m_band, &QCheckBox::clicked, this, [this] { m_s.toggleBandLimit(!m_s.eraseBand()); });

  m_bandBox = new QWidget(this);
  auto* band = new QVBoxLayout(m_bandBox);
  band->setContentsMargins(0, 0, 0, 0);
  band->addWidget(hint(t("erase_band_limit_hint"), m_bandBox));
  // The label and slider arrive as references to the member pointers, so each call fills two
  // members. Both calls must come before the connections below, which use those pointers.
  auto margin = [this, band](const char* key, const char* name, QLabel*& value, QSlider*& slider) {
    auto* head = new QHBoxLayout;
    head->addWidget(new QLabel(t(key), m_bandBox));
    head->addStretch(1);
    value = new QLabel(m_bandBox);
    value->setObjectName(QString::fromLatin1(name) + QStringLiteral("Value"));
    head->addWidget(value);
    band->addLayout(head);
    slider = new QSlider(Qt::Horizontal, m_bandBox);
    slider->setObjectName(QString::fromLatin1(name));
    slider->setRange(0, kSteps);
    band->addWidget(slider);
  };
  margin("band_from_floor", "bandFromFloor", m_floorValue, m_floor);
  margin("band_from_ceil", "bandFromCeil", m_ceilValue, m_ceil);
  m_info = new QLabel(m_bandBox);
  m_info->setObjectName(QStringLiteral("bandInfo"));
  m_info->setWordWrap(true);
  band->addWidget(m_info);
  column->addWidget(m_bandBox);
  auto maxBand = [this] {
    // Uses the estimated floor and ceiling when both are known, otherwise the whole extent. The
    // lambda works this out again on each call, so a later estimate is picked up.
    const double h = m_s.bandFloor() && m_s.bandCeiling() ? *m_s.bandCeiling() - *m_s.bandFloor()
                                                           : m_s.vMax() - m_s.vMin();
    // Leaves 0.05 of the height free, within fixed limits: a height of 2.4 allows 2.35, a height
    // of 6 allows 2.5, and a flat cloud still gets 0.1.
    return std::clamp(h - 0.05, 0.1, 2.5);
  };
  connect(m_floor, &QSlider::valueChanged, this, [this, maxBand](int v) {
    // The other margin is taken from the screen rather than from its slider, so moving one handle
    // does not round the other value.
    m_s.setBandMargins(fromSteps(v, 0, maxBand()), m_s.bandMarginHi());
  });
  connect(m_ceil, &QSlider::valueChanged, this, [this, maxBand](int v) {
    m_s.setBandMargins(m_s.bandMarginLo(), fromSteps(v, 0, maxBand()));
  });

  auto* buttons = new QHBoxLayout;
  m_apply = new QPushButton(t("erase_validate"), this);
  m_apply->setObjectName(QStringLiteral("eraseApply"));
  m_restore = new QPushButton(t("restore_all"), this);
  m_restore->setObjectName(QStringLiteral("eraseRestore"));
  m_restore->setFlat(true);
  buttons->addWidget(m_apply, 1);
  buttons->addWidget(m_restore);
  column->addLayout(buttons);
  connect(m_apply, &QPushButton::clicked, this, [this] { m_s.validateErase(); });
  connect(m_restore, &QPushButton::clicked, this, [this] { m_s.restoreAll(); });
  setFixedWidth(270 - 16);
  refresh();
}

void ErasePanel::refresh()
{
  // A radius of 20.4 would be written back as 20 if the size slider could signal here.
  QSignalBlocker b1(m_size), b2(m_band), b3(m_floor), b4(m_ceil);
  m_size->setValue(int(std::lround(m_s.brushRadius())));
  m_sizeValue->setText(QString::number(std::lround(m_s.brushRadius())));
  const bool on = m_s.eraseBand();
  m_band->setChecked(on);
  m_band->setIcon(materialIcon(QStringLiteral("height"), on ? QColor(0x22, 0xD3, 0xEE) : QColor(Qt::white)));
  m_bandBox->setVisible(on);
  // With the band off, the hidden labels and sliders keep their old contents until it is switched
  // on again.
  if (on) {
    const double h = m_s.bandFloor() && m_s.bandCeiling() ? *m_s.bandCeiling() - *m_s.bandFloor()
                                                           : m_s.vMax() - m_s.vMin();
    // Must stay equal to maxBand in the constructor, which turns the same slider steps back into
    // metres.
    const double maxBand = std::clamp(h - 0.05, 0.1, 2.5);
    m_floorValue->setText(metres(m_s.bandMarginLo()));
    m_ceilValue->setText(metres(m_s.bandMarginHi()));
    // Only the handle is clamped; the label shows the real margin. A margin of 3 with a maximum of
    // 2.35 reads 3.00 m with the handle at its end.
    m_floor->setValue(toSteps(std::clamp(m_s.bandMarginLo(), 0.0, maxBand), 0, maxBand));
    m_ceil->setValue(toSteps(std::clamp(m_s.bandMarginHi(), 0.0, maxBand), 0, maxBand));
    const auto [lo, hi] = m_s.bandBounds();
    // When the two margins meet or cross, no height is left between them and the warning replaces
    // the range.
    if (lo < hi) {
      m_info->setText(l10n::trf(QStringLiteral("band_range_info"), metres(lo), metres(hi),
                                QLocale().toString(hi - lo, 'f', 2)));
      m_info->setStyleSheet(QStringLiteral("color:rgba(255,255,255,200);"));
    } else {
      m_info->setText(t("band_cross_warning"));
      m_info->setStyleSheet(QStringLiteral("color:#F87171;"));
    }
  }
  // Both buttons need strokes to act on: apply is greyed out without them, restore disappears.
  const bool strokes = !m_s.eraseStrokes().empty();
  m_apply->setEnabled(strokes && !m_s.busy());
  m_restore->setVisible(strokes);
}

// --- crop ----------------------------------------------------------------------------------------

CropPanel::CropPanel(ViewerScreen& screen, QWidget* parent) : QWidget(parent), m_s(screen)
{
  setObjectName(QStringLiteral("cropPanel"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(6, 6, 6, 6);
  column->setSpacing(6);
  column->addWidget(title(t("crop_title"), this));
  column->addWidget(hint(t("crop_hint"), this));
  auto* row = new QHBoxLayout;
  m_count = new QLabel(this);
  m_count->setObjectName(QStringLiteral("cropCount"));
  m_count->setStyleSheet(QStringLiteral("color:#22D3EE;"));
  m_undoVertex = new QToolButton(this);
  m_undoVertex->setObjectName(QStringLiteral("cropUndoVertex"));
  m_undoVertex->setIcon(materialIcon(QStringLiteral("undo"), QColor(Qt::white)));
  m_undoVertex->setToolTip(t("undo_edit"));
  m_undoVertex->setAutoRaise(true);
  m_clear = new QToolButton(this);
  m_clear->setObjectName(QStringLiteral("cropClear"));
  m_clear->setIcon(materialIcon(QStringLiteral("delete"), QColor(Qt::white)));
  m_clear->setToolTip(t("clear"));
  m_clear->setAutoRaise(true);
  row->addWidget(m_count, 1);
  row->addWidget(m_undoVertex);
  row->addWidget(m_clear);
  column->addLayout(row);
  connect(m_undoVertex, &QToolButton::clicked, this, [this] {
    // pop_back on an empty container is undefined, so the handler checks for itself instead of
    // relying on the button being disabled.
    if (!m_s.lasso().empty())
      m_s.lasso().pop_back();
    m_s.rebuild();
  });
  connect(m_clear, &QToolButton::clicked, this, [this] {
    // lasso() hands out the screen's own points, which are changed in place; the screen learns of
    // it only through the rebuild() that follows.
    m_s.lasso().clear();
    m_s.rebuild();
  });
  m_apply = new QPushButton(t("crop_apply"), this);
  m_apply->setObjectName(QStringLiteral("cropApply"));
  column->addWidget(m_apply);
  connect(m_apply, &QPushButton::clicked, this, [this] { m_s.applyCrop(); });

  m_saveBox = new QWidget(this);
  auto* save = new QVBoxLayout(m_saveBox);
  save->setContentsMargins(0, 6, 0, 0);
  save->addWidget(hint(t("crop_save_hint"), m_saveBox));
  auto* nameRow = new QHBoxLayout;
  nameRow->addWidget(new QLabel(t("viewer_modified_name"), m_saveBox));
  m_name = new QLineEdit(m_saveBox);
  m_name->setObjectName(QStringLiteral("cropSaveName"));
  m_suffix = new QLabel(m_saveBox);
  nameRow->addWidget(m_name, 1);
  nameRow->addWidget(m_suffix);
  save->addLayout(nameRow);
  m_save = new QPushButton(t("crop_save_btn"), m_saveBox);
  m_save->setObjectName(QStringLiteral("cropSave"));
  save->addWidget(m_save);
  column->addWidget(m_saveBox);
  // The name is read at the click, so the latest text is used without tracking edits.
  connect(m_save, &QPushButton::clicked, this, [this] { m_s.saveEdited(m_name->text()); });
  setFixedWidth(260 - 16);
  refresh();
}

void CropPanel::refresh()
{
  const size_t n = m_s.lasso().size();
  m_count->setText(QString::number(n) + ' ' + t("crop_vertices"));
  m_undoVertex->setEnabled(n >= 1);
  m_clear->setEnabled(n >= 1);
  // Three vertices are the least that enclose an area.
  m_apply->setEnabled(n >= 3 && !m_s.busy());
  const bool edited = m_s.edited();
  m_saveBox->setVisible(edited);
  if (edited && !m_nameFilled) {
    // Filled the first time the block shows, then kept.
    QString base = m_s.m_name;
    const qsizetype dot = base.lastIndexOf('.');
    // Only the last extension is cut: "hall.v2.laz" gives "hall.v2-rogne". A name without a dot is
    // kept whole.
    if (dot >= 0)
      base = base.left(dot);
    m_name->setText(base + QStringLiteral("-rogne"));
    // Set once and not reset here, so later refreshes cannot overwrite a name the user has typed.
    m_nameFilled = true;
  }
  // The extension sits beside the field, not in it, and is read again on each refresh so that it
  // follows the screen.
  m_suffix->setText('.' + m_s.saveExt());
  m_save->setEnabled(!m_s.busy());
}

// --- levelling ---------------------------------------------------------------------------------

LevelPanel::LevelPanel(ViewerScreen& screen, QWidget* parent) : QWidget(parent), m_s(screen)
{
  setObjectName(QStringLiteral("levelPanel"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(6, 6, 6, 6);
  column->setSpacing(6);
  column->addWidget(title(t("tool_level"), this));
  // Groups the automatic levelling with its separator and the line leading to the manual way, so
  // they appear or vanish together.
  m_gravity = new QWidget(this);
  auto* gravity = new QVBoxLayout(m_gravity);
  gravity->setContentsMargins(0, 0, 0, 0);
  m_auto = new QPushButton(t("level_auto"), m_gravity);
  m_auto->setObjectName(QStringLiteral("levelAuto"));
  gravity->addWidget(m_auto);
  gravity->addWidget(hint(t("level_auto_hint"), m_gravity));
  auto* line = new QFrame(m_gravity);
  line->setFrameShape(QFrame::HLine);
  line->setStyleSheet(QStringLiteral("color:rgba(255,255,255,60);"));
  gravity->addWidget(line);
  gravity->addWidget(new QLabel(t("level_or_manual"), m_gravity));
  column->addWidget(m_gravity);
  connect(m_auto, &QPushButton::clicked, this, [this] { m_s.autoLevelFromGravity(); });
  column->addWidget(hint(t("level_hint"), this));
  m_count = new QLabel(this);
  m_count->setObjectName(QStringLiteral("levelCount"));
  column->addWidget(m_count);
  m_tilt = new QLabel(this);
  m_tilt->setObjectName(QStringLiteral("levelTilt"));
  column->addWidget(m_tilt);
  // The two red messages have fixed texts; refresh() only shows or hides them.
  m_noSurface = new QLabel(t("level_nosurface"), this);
  m_noSurface->setObjectName(QStringLiteral("levelNoSurface"));
  m_noSurface->setWordWrap(true);
  m_noSurface->setStyleSheet(QStringLiteral("color:#F87171;"));
  column->addWidget(m_noSurface);
  m_steep = new QLabel(t("level_warn_steep"), this);
  m_steep->setObjectName(QStringLiteral("levelSteep"));
  m_steep->setWordWrap(true);
  m_steep->setStyleSheet(QStringLiteral("color:#F87171;"));
  column->addWidget(m_steep);
  auto* buttons = new QHBoxLayout;
  m_apply = new QPushButton(t("level_apply"), this);
  m_apply->setObjectName(QStringLiteral("levelApply"));
  m_clear = new QPushButton(t("level_clear"), this);
  m_clear->setObjectName(QStringLiteral("levelClear"));
  m_clear->setFlat(true);
  buttons->addWidget(m_apply, 1);
  buttons->addWidget(m_clear);
  column->addLayout(buttons);
  connect(m_apply, &QPushButton::clicked, this, [this] { m_s.applyLevel(); });
  connect(m_clear, &QPushButton::clicked, this, [this] { m_s.clearLevel(); });
  setFixedWidth(264 - 16);
  refresh();
}

void LevelPanel::refresh()
{
  // Automatic levelling is offered only when the screen has a project bag.
  m_gravity->setVisible(m_s.projectBag().has_value());
  m_auto->setEnabled(!m_s.busy());
  const size_t picks = m_s.levelPoints().size();
  m_count->setText(l10n::trf(QStringLiteral("level_points"), QString::number(picks)));
  const auto tilt = m_s.levelTilt();
  // tilt may be empty, so it is tested before it is read. A tilt exactly at the limit does not
  // count as steep.
  const bool steep = tilt && *tilt > ViewerScreen::steepTilt;
  m_tilt->setVisible(tilt.has_value());
  if (tilt) {
    m_tilt->setText(l10n::trf(QStringLiteral("level_tilt"), QLocale().toString(*tilt, 'f', 1)));
    m_tilt->setStyleSheet(steep ? QStringLiteral("color:#F87171;") : QStringLiteral("color:#22D3EE;"));
  }
  // Shown once points are picked but give no normal; with no point yet the panel stays quiet.
  m_noSurface->setVisible(picks > 0 && !m_s.levelNormal());
  m_steep->setVisible(steep);
  // Applying needs a normal, a tilt within the limit and an idle screen.
  m_apply->setEnabled(m_s.levelNormal() && !steep && !m_s.busy());
  m_clear->setVisible(picks > 0);
}

// --- re-registration ------------------------------------------------------------------------------

RecalerPanel::RecalerPanel(ViewerScreen& screen, QWidget* parent) : QWidget(parent), m_s(screen)
{
  setObjectName(QStringLiteral("recalerPanel"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(6, 6, 6, 6);
  column->setSpacing(6);
  column->addWidget(title(t("tool_recaler"), this));

  // The panel has two stages, selecting and moving, each in its own box; refresh() shows exactly
  // one of them.
  m_selectBox = new QWidget(this);
  auto* sel = new QVBoxLayout(m_selectBox);
  sel->setContentsMargins(0, 0, 0, 0);
  sel->addWidget(hint(t("recaler_hint_select"), m_selectBox));
  m_select = new QPushButton(t("recaler_select"), m_selectBox);
  m_select->setObjectName(QStringLiteral("recalerSelect"));
  sel->addWidget(m_select);
  connect(m_select, &QPushButton::clicked, this, [this] { m_s.recalerSelect(); });
  m_clearPoly = new QPushButton(t("recaler_clear_poly"), m_selectBox);
  m_clearPoly->setObjectName(QStringLiteral("recalerClearPoly"));
  m_clearPoly->setFlat(true);
  sel->addWidget(m_clearPoly);
  connect(m_clearPoly, &QPushButton::clicked, this, [this] {
    m_s.lasso().clear();
    m_s.rebuild();
  });
  sel->addWidget(new QLabel(t("recaler_range_title"), m_selectBox));
  // The two ends of the range of the scan order.
  for (QSlider** slider : {&m_rangeFrom, &m_rangeTo}) {
    *slider = new QSlider(Qt::Horizontal, m_selectBox);
    (*slider)->setRange(0, kSteps);
    sel->addWidget(*slider);
    // Reads both sliders although the second does not exist yet when the first is connected.
    // Nothing may change a value before the loop ends.
    connect(*slider, &QSlider::valueChanged, this, [this] {
      const double a = m_rangeFrom->value() / double(kSteps), b = m_rangeTo->value() / double(kSteps);
      // The handles may cross: from at 800 and to at 300 still give 0.3 to 0.8.
      m_s.recalerRange({std::min(a, b), std::max(a, b)});
    });
  }
  // Named after the loop, which fills both pointers but does not tell them apart.
  m_rangeFrom->setObjectName(QStringLiteral("recalerRangeFrom"));
  m_rangeTo->setObjectName(QStringLiteral("recalerRangeTo"));
  m_rangeSelect = new QPushButton(t("recaler_range_select"), m_selectBox);
  m_rangeSelect->setObjectName(QStringLiteral("recalerRangeSelect"));
  sel->addWidget(m_rangeSelect);
  // Sends the range held by the screen, which can be finer than the slider steps.
  connect(m_rangeSelect, &QPushButton::clicked, this, [this] { m_s.recalerRange(m_s.recalRange(), true); });
  column->addWidget(m_selectBox);

  m_moveBox = new QWidget(this);
  auto* move = new QVBoxLayout(m_moveBox);
  move->setContentsMargins(0, 0, 0, 0);
  m_selected = new QLabel(m_moveBox);
  m_selected->setObjectName(QStringLiteral("recalerSelected"));
  move->addWidget(m_selected);
  move->addWidget(hint(t("recaler_hint_handles"), m_moveBox));
  m_label = new QLabel(m_moveBox);
  m_label->setObjectName(QStringLiteral("recalerLabel"));
  move->addWidget(m_label);
  auto buttons = [this, move](const char* key, std::vector<std::pair<QString, std::function<void()>>> list) {
    auto* row = new QHBoxLayout;
    row->addWidget(new QLabel(t(key), m_moveBox), 1);
    for (auto& [text, action] : list) {
      auto* b = new QPushButton(text, m_moveBox);
      // The object name is built from the visible text, as in "recaler+10", so changing a label
      // also changes the name used to find the button.
      b->setObjectName(QStringLiteral("recaler") + text);
      b->setFixedWidth(44);
      // The connection keeps its own copy of the action, so it outlives the list and this
      // constructor.
      connect(b, &QPushButton::clicked, this, action);
      row->addWidget(b);
    }
    move->addLayout(row);
  };
  // A quarter of a degree in radians: 180 / 720 = 0.25.
  const double quarter = std::numbers::pi / 720;
  auto nudge = [this](double dz, double rot) {
    // The current move is read at each click, so nudges add up: four turns make one degree. The
    // first two components pass through unchanged.
    const auto m = m_s.recalMove();
    m_s.setRecalMove(m[0], m[1], m[2] + dz, m[3] + rot);
  };
  buttons("recaler_fine_rot", {{QStringLiteral("⟲"), [nudge, quarter] { nudge(0, -quarter); }},
                               {QStringLiteral("⟳"), [nudge, quarter] { nudge(0, quarter); }}});
  // The labels count hundredths: "-10" moves by -0.1 and "+1" by 0.01.
  buttons("recaler_fine_z", {{QStringLiteral("-10"), [nudge] { nudge(-0.1, 0); }},
                             {QStringLiteral("-1"), [nudge] { nudge(-0.01, 0); }},
                             {QStringLiteral("+1"), [nudge] { nudge(0.01, 0); }},
                             {QStringLiteral("+10"), [nudge] { nudge(0.1, 0); }}});
  m_apply = new QPushButton(t("recaler_apply"), m_moveBox);
  m_apply->setObjectName(QStringLiteral("recalerApply"));
  move->addWidget(m_apply);
  connect(m_apply, &QPushButton::clicked, this, [this] { m_s.applyRecalage(); });
  auto* ends = new QHBoxLayout;
  m_reset = new QPushButton(t("recaler_reset"), m_moveBox);
  m_reset->setObjectName(QStringLiteral("recalerReset"));
  m_reset->setFlat(true);
  m_new = new QPushButton(t("recaler_new"), m_moveBox);
  m_new->setObjectName(QStringLiteral("recalerNew"));
  m_new->setFlat(true);
  ends->addWidget(m_reset);
  ends->addWidget(m_new);
  move->addLayout(ends);
  connect(m_reset, &QPushButton::clicked, this, [this] { m_s.setRecalMove(0, 0, 0, 0); });
  connect(m_new, &QPushButton::clicked, this, [this] {
    // Goes further than the reset above, which only sets the four components to zero: the
    // registration is cleared, then the screen rebuilt.
    m_s.clearRecalage();
    m_s.rebuild();
  });
  column->addWidget(m_moveBox);
  setFixedWidth(288 - 16);
  refresh();
}

void RecalerPanel::refresh()
{
  const bool selected = m_s.recalSelected();
  const bool busy = m_s.busy();
  m_selectBox->setVisible(!selected);
  m_moveBox->setVisible(selected);
  // A polygon needs three vertices here too, while the clear button below appears from the first
  // one.
  m_select->setEnabled(m_s.lasso().size() >= 3 && !busy);
  m_clearPoly->setVisible(!m_s.lasso().empty());
  {
    // Both sliders share one handler, so both are blocked before either moves. Otherwise, setting
    // from to 0.2 while to still stood at 0 would send 0 to 0.2 and overwrite the range before its
    // second end was read.
    QSignalBlocker a(m_rangeFrom), b(m_rangeTo);
    m_rangeFrom->setValue(int(std::lround(m_s.recalRange().first * kSteps)));
    m_rangeTo->setValue(int(std::lround(m_s.recalRange().second * kSteps)));
  }
  m_rangeFrom->setEnabled(!busy);
  m_rangeTo->setEnabled(!busy);
  // Available only for a selection by range whose preview exists.
  m_rangeSelect->setEnabled(m_s.recalByRange() && m_s.recalPreview() && !busy);
  m_selected->setText(l10n::trf(QStringLiteral("recaler_selected"), ViewerScreen::fmt(m_s.recalCount())));
  m_label->setText(m_s.movLabel());
  const auto m = m_s.recalMove();
  // The tests against 0 are exact: a single nudge enables the button, and the reset to four zeros
  // disables it.
  m_apply->setEnabled((m[0] != 0 || m[1] != 0 || m[2] != 0 || m[3] != 0) && !busy);
  m_reset->setEnabled(!busy);
  m_new->setEnabled(!busy);
}

// --- preview ----------------------------------------------------------------------------------

SlicePreview::SlicePreview(QWidget* parent) : QWidget(parent)
{
  setObjectName(QStringLiteral("slicePreview"));
  setFixedSize(180, 150);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(8, 6, 8, 8);
  column->setSpacing(4);
  auto* caption = new QLabel(t("slice_preview"), this);
  caption->setStyleSheet(QStringLiteral("color:rgba(255,255,255,200);font-size:11px;"));
  column->addWidget(caption);
  // An empty widget that draws nothing: the layout sizes it to the space under the caption, and
  // paintEvent uses its rectangle.
  m_area = new QWidget(this);
  column->addWidget(m_area, 1);
}

void SlicePreview::setPainter(SlicePreviewPainter painter)
{
  // The new painter is compared with the one on show, and an equivalent one is dropped without a
  // repaint.
  if (!painter.shouldRepaint(m_painter))
    return;
  m_painter = std::move(painter);
  // update() only queues a paint event, so several changes in a row can share one repaint. The new
  // painter is already stored by then.
  update();
}

void SlicePreview::paintEvent(QPaintEvent*)
{
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // Without a pen the rounded background is filled but gets no outline.
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0, 0, 0, 158));
  p.drawRoundedRect(rect(), 12, 12);
  const QRect area = m_area->geometry();
  // The area is a direct child, so its geometry is in this widget's coordinates. After the shift
  // the painter draws from (0, 0) and needs only a size.
  p.translate(area.topLeft());
  m_painter.paint(p, area.size());
}

}  // namespace quarlis::app
