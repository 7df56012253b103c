/*
 * Keeps the measure tool's state, formats its results and builds its side panel. Clicks gather in
 * pending until they become a Measure: the second click does it for a length, newAreaMeasure for
 * an area. Values stay in metres or square metres, and feet are applied only when a text is made.
 * The panel's buttons edit the shared MeasureState first and then call changed.
 */
#include "app/viewer/measure.h"

#include "app/core/loc.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

namespace quarlis::app {

Measure Measure::dist(const Vec3& a, const Vec3& b)
{
  return {a, b, {a, b}, false, dist3(a, b)};
}

// Takes any number of points; a and b become the first and last, and stay zero for an empty list.
// The value is computed once here, so later edits of points would not update it.
Measure Measure::area(const std::vector<Vec3>& points)
{
  Measure m;
  if (!points.empty()) {
    m.a = points.front();
    m.b = points.back();
  }
  m.points = points;
  m.isArea = true;
  m.value = polyArea(points);
  return m;
}

// QString::number never follows the locale, so "2.35" reads the same everywhere.
QString lenText(double metres, bool feet)
{
  // 2.35 m reads "7.71 ft".
  return feet ? QString::number(metres * 3.28084, 'f', 2) + QStringLiteral(" ft")
              : QString::number(metres, 'f', 2) + QStringLiteral(" m");
}

QString areaText(double squareMetres, bool feet)
{
  return feet ? QString::number(squareMetres * 10.7639, 'f', 1) + QStringLiteral(" ft²")
              : QString::number(squareMetres, 'f', 2) + QStringLiteral(" m²");
}

QString lenWithHoriz(const Vec3& a, const Vec3& b, int axis, bool feet)
{
  const double d = dist3(a, b);
  Vec3 flat{b[0] - a[0], b[1] - a[1], b[2] - a[2]};
  // Dropping the component along the axis leaves the horizontal part; the clamp keeps the index
  // within the three coordinates.
  flat[size_t(std::clamp(axis, 0, 2))] = 0;
  const double h = std::sqrt(flat[0] * flat[0] + flat[1] * flat[1] + flat[2] * flat[2]);
  // The threshold is in metres even when the text is in feet. With axis 2, an offset of (3, 0, 4)
  // reads "5.00 m · horiz 3.00 m", while (3, 0, 0.1) differs by under 2 mm and shows the length
  // alone.
  if (std::abs(d - h) >= 0.02)
    return lenText(d, feet) + QStringLiteral(" · horiz ") + lenText(h, feet);
  return lenText(d, feet);
}

void MeasureState::click(const Vec3& p)
{
  pending.push_back(p);
  // In area mode the points just pile up, since only newAreaMeasure can close a polygon.
  if (kind == MeasureKind::length && pending.size() == 2) {
    measures.push_back(Measure::dist(pending[0], pending[1]));
    pending.clear();
  }
}

void MeasureState::setKind(MeasureKind k)
{
  kind = k;
  // Points clicked for one kind must not count towards the other; finished measures stay.
  pending.clear();
}

void MeasureState::newAreaMeasure()
{
  // One or two points enclose no area, so they are dropped without a measure.
  if (pending.size() > 2)
    measures.push_back(Measure::area(pending));
  pending.clear();
}

// Kind and unit are kept, so the user goes on with the same settings.
void MeasureState::clear()
{
  measures.clear();
  pending.clear();
}

double MeasureState::liveArea() const
{
  return kind == MeasureKind::area ? polyArea(pending) : 0;
}

namespace {

// Tool buttons: the viewer's glass panels style them (white text, checked highlight).
QToolButton* button(const QString& text, const QString& name, QWidget* parent)
{
  auto* b = new QToolButton(parent);
  b->setText(text);
  b->setObjectName(name);
  b->setAutoRaise(true);
  b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  return b;
}

QToolButton* segment(const QString& text, bool on, const QString& name, std::function<void()> tap, QWidget* parent)
{
  auto* b = button(text, name, parent);
  b->setObjectName(name);
  b->setCheckable(true);
  b->setChecked(on);
  // The button is also the connection's context, so the handler goes away with it.
  QObject::connect(b, &QToolButton::clicked, b, [tap] { tap(); });
  return b;
}

}  // namespace

// Texts and checked marks are worked out once from the state, so showing an edit takes a new
// panel. The buttons keep a pointer to the state, which must therefore outlive the panel.
QWidget* measurePanel(MeasureState& state, std::function<void()> changed, QWidget* parent)
{
  auto* panel = new QWidget(parent);
  panel->setObjectName(QStringLiteral("measurePanel"));
  auto* col = new QVBoxLayout(panel);
  auto* title = new QLabel(l10n::tr(QStringLiteral("tool_measure")), panel);
  title->setStyleSheet(QStringLiteral("font-weight: 600;"));
  col->addWidget(title);

  MeasureState* s = &state;
  auto* kindRow = new QHBoxLayout;
  // The comma runs setKind before changed, so the callback sees the new kind.
  kindRow->addWidget(segment(l10n::tr(QStringLiteral("measure_length")), s->kind == MeasureKind::length,
                             QStringLiteral("measureLength"), [s, changed] { s->setKind(MeasureKind::length), changed(); },
                             panel));
  kindRow->addWidget(segment(l10n::tr(QStringLiteral("measure_area")), s->kind == MeasureKind::area,
                             QStringLiteral("measureArea"), [s, changed] { s->setKind(MeasureKind::area), changed(); },
                             panel));
  col->addLayout(kindRow);
  auto* unitRow = new QHBoxLayout;
  unitRow->addWidget(
      segment(QStringLiteral("m"), !s->feet, QStringLiteral("unitMetres"), [s, changed] { s->feet = false, changed(); }, panel));
  unitRow->addWidget(
      segment(QStringLiteral("ft"), s->feet, QStringLiteral("unitFeet"), [s, changed] { s->feet = true, changed(); }, panel));
  col->addLayout(unitRow);

  // Captures by reference, which is fine only because it is not used after this function returns.
  auto addLabel = [&](const QString& text, const QString& name) {
    auto* l = new QLabel(text, panel);
    l->setObjectName(name);
    l->setWordWrap(true);
    col->addWidget(l);
    return l;
  };
  if (s->kind == MeasureKind::length) {
    addLabel(l10n::tr(QStringLiteral("measure_click2")), QStringLiteral("measureHint"));
  } else {
    addLabel(l10n::tr(QStringLiteral("measure_area_hint")), QStringLiteral("measureHint"));
    auto* box = new QWidget(panel);
    box->setObjectName(QStringLiteral("liveBox"));
    box->setStyleSheet(QStringLiteral("#liveBox { background: rgba(255,196,0,40); border-radius: 8px; }"));
    auto* boxCol = new QVBoxLayout(box);
    auto* live = new QLabel(s->pending.size() < 3 ? QStringLiteral("— (≥ 3 points)") : s->areaT(s->liveArea()), box);
    live->setObjectName(QStringLiteral("liveArea"));
    boxCol->addWidget(live);
    auto* count = new QLabel(QString::number(s->pending.size()) + QStringLiteral(" point(s)"), box);
    count->setObjectName(QStringLiteral("pendingCount"));
    boxCol->addWidget(count);
    // Offered from the first point on: with fewer than three, the button simply discards them.
    if (!s->pending.empty()) {
      auto* newArea = button(l10n::tr(QStringLiteral("measure_new_area")), QStringLiteral("newArea"), box);
      QObject::connect(newArea, &QToolButton::clicked, newArea, [s, changed] { s->newAreaMeasure(), changed(); });
      boxCol->addWidget(newArea);
    }
    col->addWidget(box);
  }
  int number = 0;
  for (const Measure& m : s->measures) {
    // Numbers count within the shown kind: after a length, an area and a length, the length list
    // reads #1 and #2.
    if (m.isArea != (s->kind == MeasureKind::area))
      continue;
    ++number;
    addLabel(QStringLiteral("#") + QString::number(number) + QStringLiteral(" : ") +
                 (m.isArea ? s->areaT(m.value) : s->len(m.value)),
             QStringLiteral("measure%1").arg(number));
  }
  // Tests the measures of both kinds, so the button can appear under an empty list, and it clears
  // both kinds along with the pending points.
  if (!s->measures.empty()) {
    auto* row = new QHBoxLayout;
    row->addStretch();
    auto* clear = button(l10n::tr(QStringLiteral("clear")), QStringLiteral("measureClear"), panel);
    clear->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    QObject::connect(clear, &QToolButton::clicked, clear, [s, changed] { s->clear(), changed(); });
    row->addWidget(clear);
    col->addLayout(row);
  }
  col->addStretch();
  return panel;
}

}  // namespace quarlis::app
