/*
 * Places doors and windows on walls and edits them through a dialog with a live preview. A first
 * tap on a wall stores a pending point in the plan's input state; the second one turns the two
 * points into a span, or into a default width centred on the first, and opens the dialog. The
 * dialog keeps kind, hinge and swing as members, and its buttons go through one refresh that
 * updates the controls and the preview. The dialog does not block, so its result comes back
 * through a callback that takes an undo step, writes the opening and reports the change. The user
 * picks the swing relative to the interior while openings store it relative to the wall's
 * direction, so the same interior flag must be used to read and to write it.
 */
#include "app/plan/plan_opening_dialog.h"

#include "app/core/loc.h"
#include "app/plan/plan_dims.h"
#include "app/plan/plan_painter.h"
#include "app/plan/plan_pointer.h"
#include "app/plan/plan_state.h"

#include <QButtonGroup>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace quarlis::app {

namespace {

// Draws the opening as the dialog holds it now.
class OpeningPreview : public QWidget {
 public:
  // The callback runs on each repaint and reads the dialog's members at that moment, so an
  // update() is enough to show a new choice.
  OpeningPreview(QWidget* parent, std::function<void(QPainter&, QSize)> paint) : QWidget(parent), m_paint(std::move(paint))
  {
    setFixedSize(320, 220);
    setObjectName(QStringLiteral("planOpeningPreview"));
  }

 protected:
  void paintEvent(QPaintEvent*) override
  {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(rect(), Qt::white);
    m_paint(p, size());
  }

 private:
  std::function<void(QPainter&, QSize)> m_paint;
};

// Metres, whatever unit the dialog shows; shownLength() converts them.
struct KindDefaults {
  double w, h;
};

KindDefaults doorDefaults(const std::string& kind)
{
  if (kind == "double")
    return {1.40, 2.04};
  if (kind == "garage")
    return {2.40, 2.00};
  return {0.90, 2.04};
}

}  // namespace

// Tells on which side of a to b the interior lies: false for the side of the normal n, true for
// the other. For a = (0,0), b = (4,0), n is (0,1); a room spanning y 0 to 3 holds the probe at (2,
// 0.35) and not the one at (2, -0.35), so the result is false. Swapping a and b turns n round, so
// the flag is valid for that order of ends only.
bool planInteriorFlip(const PlanData& data, QPointF a, QPointF b)
{
  const QPointF d = b - a;
  const double len = planNorm(d);
  // Ends this close give no usable direction, and dividing by the length would blow up the normal.
  if (len < 1e-6)
    return false;
  const QPointF n(-d.y() / len, d.x() / len), m = (a + b) / 2;
  // Where rooms overlap or nest, the one with the smallest area is taken.
  const auto roomAt = [&](QPointF q) -> const PlanRoom* {
    const PlanRoom* best = nullptr;
    for (const PlanRoom& r : data.rooms)
      if (r.poly.size() >= 3 && planPointDansPoly(q, r.poly) && (!best || r.area < best->area))
        best = &r;
    return best;
  };
  const PlanRoom* plus = roomAt(m + 0.35 * n);
  const PlanRoom* minus = roomAt(m - 0.35 * n);
  if (plus && !minus)
    return false;
  if (minus && !plus)
    return true;
  // Between two rooms the smaller counts as the interior; equal areas keep false.
  if (plus && minus)
    return minus->area < plus->area;
  // With no room on either side, the side facing the centre of the plan's bounds is the interior.
  // A negative dot product means that the centre lies against n.
  const PlanRect r = data.bounds();
  const QPointF c((r.left + r.right) / 2, (r.top + r.bottom) / 2);
  const QPointF toC = c - m;
  return toC.x() * n.x() + toC.y() * n.y() < 0;
}

PlanDimsDialog::PlanDimsDialog(QWidget* parent, const PlanData& data, QPointF a, QPointF b, bool flip, bool isWindow,
                               const Opening* existing, std::optional<double> width, bool imperial)
    : PlanItemDialog(parent, isWindow ? l10n::tr("plan_window") : l10n::tr("plan_door"), QStringLiteral("OK"), true), m_data(data),
      m_a(a), m_b(b), m_flip(flip), m_window(isWindow), m_imperial(imperial),
      m_newDoorNoSpan(!isWindow && !existing && !width)
{
  setObjectName(QStringLiteral("planDimsDialog"));
  const QString unit = imperial ? QStringLiteral("in") : QStringLiteral("m");
  auto* column = new QVBoxLayout(body());
  column->setContentsMargins(0, 0, 0, 0);
  auto* grid = new QGridLayout;
  column->addLayout(grid);
  const auto field = [&](const char* key, const QString& name, const QString& text) {
    const int row = grid->rowCount();
    grid->addWidget(new QLabel(l10n::tr(key) + QStringLiteral(" (") + unit + QStringLiteral(")"), body()), row, 0);
    auto* f = new QLineEdit(text, body());
    f->setObjectName(name);
    grid->addWidget(f, row, 1);
    return f;
  };
  // Initial defaults in inches are whole numbers of their own (36 for a door).
  const QString w = existing ? shownLength(existing->w)
                    : width  ? shownLength(*width)
                    : imperial ? QString::number(isWindow ? 47 : 36)
                               : shownLength(isWindow ? 1.20 : 0.90);
  const QString h = existing ? shownLength(existing->h)
                    : imperial ? QString::number(isWindow ? 45 : 80)
                               : shownLength(isWindow ? 1.15 : 2.04);
  m_width = field("plan_width", QStringLiteral("planDimsWidth"), w);
  m_height = field("plan_height_dim", QStringLiteral("planDimsHeight"), h);
  // m_sill is filled in for windows only, so other code must test m_window before using it, as
  // read() does.
  if (isWindow)
    m_sill = field("plan_sill", QStringLiteral("planDimsSill"),
                   existing ? shownLength(existing->sill) : imperial ? QStringLiteral("39") : shownLength(1.00));
  // Width or height that cannot be used leaves the dialog open. The result is stored before
  // accept(), because accept() emits finished and the handler in askDims() reads it there.
  connect(okButton(), &QPushButton::clicked, this, [this] {
    if (const auto r = read()) {
      m_result = r;
      accept();
    }
  });

  m_preview = new OpeningPreview(body(), [this](QPainter& p, QSize size) {
    paintOpeningContext(p, size, shown(), m_data.walls, m_data.rooms, m_flip, l10n::tr("plan_inside"));
  });
  column->addWidget(m_preview, 0, Qt::AlignHCenter);

  // Builds one titled row of buttons. QButtonGroup is exclusive by default, so one button of a row
  // is checked at a time. The values are also the keys of m_choices and must be unique within a
  // dialog; "simple" and "double" occur for both windows and doors, but just one of those rows is
  // built.
  const auto choices = [&](const QString& heading, std::vector<std::pair<const char*, QString>> items,
                           std::function<void(const QString&)> picked, QLabel** headingOut = nullptr) {
    auto* box = new QWidget(body());
    auto* col = new QVBoxLayout(box);
    col->setContentsMargins(0, 0, 0, 0);
    auto* title = new QLabel(heading, box);
    title->setStyleSheet(QStringLiteral("font-weight:600"));
    col->addWidget(title);
    if (headingOut)
      *headingOut = title;
    auto* row = new QHBoxLayout;
    auto* group = new QButtonGroup(box);
    for (const auto& [key, value] : items) {
      auto* btn = new QPushButton(l10n::tr(key), box);
      btn->setCheckable(true);
      btn->setObjectName(QStringLiteral("planChoice_") + value);
      group->addButton(btn);
      row->addWidget(btn);
      m_choices[value] = btn;
      // clicked rather than toggled: follow() calls setChecked(), which would otherwise call back
      // into the handlers.
      connect(btn, &QPushButton::clicked, this, [picked, value] { picked(value); });
    }
    row->addStretch(1);
    col->addLayout(row);
    column->addWidget(box);
    return box;
  };
  if (isWindow)
    choices(l10n::tr("plan_window_kind"),
            {{"plan_win_fixed", "fixe"}, {"plan_win_one", "simple"}, {"plan_win_two", "double"},
             {"plan_win_sliding", "coulissant"}},
            [this](const QString& v) { setKind(v.toStdString(), true); });
  else
    choices(l10n::tr("plan_door_kind"),
            {{"plan_door_simple", "simple"}, {"plan_door_double", "double"}, {"plan_door_garage", "garage"}},
            [this](const QString& v) { setKind(v.toStdString(), true); });
  m_hingeRow = choices(l10n::tr("plan_hinge"), {{"plan_left", "left"}, {"plan_right", "right"}}, [this](const QString& v) {
    m_hinge = v == QLatin1String("right");
    follow();
  });
  m_swingRow = choices(
      l10n::tr("plan_swing"), {{"plan_inside", "inside"}, {"plan_outside", "outside"}},
      [this](const QString& v) {
        m_swing = v == QLatin1String("outside");
        follow();
      },
      &m_swingHeading);

  m_hinge = existing ? existing->hinge : false;
  // The stored swing is the choice exclusive-or flip, so applying flip again gives the choice
  // back: stored true with flip true shows "inside".
  m_swing = existing ? (existing->swing != flip) : false;
  // Comes after all rows and the preview are built, since it ends in follow(), which touches them.
  // Passing false keeps the texts already in the fields.
  setKind(existing ? existing->kind : isWindow ? "fixe" : "simple", false);
  m_width->setFocus();
  m_width->selectAll();
}

// Metres get two decimals, inches are rounded to whole ones: 2.04 m shows as "2.04" or, from 80.3,
// as "80".
QString PlanDimsDialog::shownLength(double metres) const
{
  return m_imperial ? QString::number(std::lround(metres / 0.0254)) : QString::number(metres, 'f', 2);
}

QAbstractButton* PlanDimsDialog::choice(const QString& name) const
{
  const auto it = m_choices.find(name);
  return it == m_choices.end() ? nullptr : it->second;
}

// For a new door without a drawn span, picking a kind replaces both fields, even typed values,
// with that kind's size: "garage" gives 2.40 by 2.00. A drawn span, an existing opening and
// windows keep their texts.
void PlanDimsDialog::setKind(const std::string& kind, bool byUser)
{
  m_kind = kind;
  if (byUser && m_newDoorNoSpan) {
    const KindDefaults d = doorDefaults(kind);
    m_width->setText(shownLength(d.w));
    m_height->setText(shownLength(d.h));
  }
  follow();
}

void PlanDimsDialog::follow()
{
  // The kind of an existing opening may have no button here, hence the test. The hinge and swing
  // buttons below are made for every dialog and need none.
  if (auto* b = choice(QString::fromStdString(m_kind)))
    b->setChecked(true);
  choice(m_hinge ? QStringLiteral("right") : QStringLiteral("left"))->setChecked(true);
  choice(m_swing ? QStringLiteral("outside") : QStringLiteral("inside"))->setChecked(true);
  // Hiding a row does not reset it: m_hinge and m_swing keep their values and read() still returns
  // them.
  m_hingeRow->setVisible(m_kind == "simple");
  m_swingRow->setVisible(m_kind != "fixe" && m_kind != "coulissant");
  m_swingHeading->setText(m_kind == "garage" ? l10n::tr("plan_garage_side") : l10n::tr("plan_swing"));
  m_preview->update();
}

Opening PlanDimsDialog::shown() const
{
  Opening o;
  o.a = m_a;
  o.b = m_b;
  o.win = m_window;
  // Measured between the two ends, not read from the width field, so the preview keeps the span
  // the dialog was opened with.
  o.w = planNorm(m_b - m_a);
  o.kind = m_kind;
  o.hinge = m_hinge;
  // As it will be stored, so that "inside" opens towards the label.
  o.swing = m_swing != m_flip;
  return o;
}

// Gives metres, or nothing when width or height is unreadable or not above zero. In inches, "36"
// becomes 36 * 0.0254 = 0.9144. The swing returned is the user's choice; fromDialog() turns it
// into the stored form.
std::optional<PlanDimsResult> PlanDimsDialog::read() const
{
  const double k = m_imperial ? 0.0254 : 1.0;
  const auto w = planReadDecimal(m_width->text()), h = planReadDecimal(m_height->text());
  if (!w || !h || *w <= 0 || *h <= 0)
    return std::nullopt;
  PlanDimsResult r;
  r.w = *w * k;
  r.h = *h * k;
  if (m_window) {
    const auto s = planReadDecimal(m_sill->text());
    // An unreadable sill does not block the dialog; it falls back to 1 m.
    r.sill = s ? *s * k : 1.0;
  }
  r.hinge = m_hinge;
  r.swing = m_swing;
  r.kind = m_kind;
  return r;
}

namespace {

// `base` with the dialog's answer; the stored swing is the choice exclusive-or the interior side.
Opening fromDialog(Opening base, QPointF a, QPointF b, double w, const PlanDimsResult& r, bool flip)
{
  // The fields not set here, such as win, carry over from base.
  base.a = a;
  base.b = b;
  base.w = w;
  base.h = r.h;
  base.sill = r.sill;
  base.hinge = r.hinge;
  base.kind = r.kind;
  base.swing = r.swing != flip;
  return base;
}

// Opens the dialog; `apply` gets its result once accepted while the editor is open.
void askDims(PlanState& st, QWidget* host, QPointF a, QPointF b, bool flip, bool isWindow, const Opening* existing,
             std::optional<double> width, std::function<void(const PlanDimsResult&)> apply)
{
  // existing may point to a local of the caller, so the dialog has to read it during construction;
  // the handler below does not use it.
  auto* dialog = new PlanDimsDialog(host, st.data(), a, b, flip, isWindow, existing, width, st.display.imperial);
  // QPointer turns null when its object is destroyed, so closing the editor with the dialog open
  // drops the answer instead of reaching a dead state.
  QPointer<QWidget> alive(host);
  QPointer<PlanState> state(&st);
  QObject::connect(dialog, &QDialog::finished, dialog, [dialog, alive, state, apply = std::move(apply)](int result) {
    if (result == QDialog::Accepted && dialog->result() && alive && state && state->isOpen())
      apply(*dialog->result());
  });
  // Returns at once, so apply runs after the caller has ended and must capture its locals by
  // value.
  dialog->open();
}

}  // namespace

void planPlaceOpening(PlanState& st, PlanPointer& pointer, QWidget* host, QPointF p, bool isWindow)
{
  PlanInput& in = st.input;
  const auto& walls = st.data().walls;
  if (!in.pendingOpening) {
    // A first tap on an opening of the same type edits it. A door tapped with the window tool does
    // not, and the tap goes on to the wall search.
    if (const auto hit = pointer.hitOpening(p); hit && st.items().openings[size_t(*hit)].win == isWindow) {
      planEditOpening(st, host, *hit);
      return;
    }
    const auto w = pointer.nearestWall(p, 0.3);
    if (!w || walls[size_t(*w)].size() < 4) {
      st.toast(l10n::tr("plan_opening_no_wall"));
      return;
    }
    const PlanSegment& wall = walls[size_t(*w)];
    const QPointF A(wall[0], wall[1]), B(wall[2], wall[3]);
    const double L = planNorm(B - A);
    const double t1 = PlanPointer::alongWall(wall, p);
    // The tap is moved onto the wall's line. A wall of zero length has no direction, so its start
    // is used.
    const QPointF at = L > 0 ? A + (B - A) / L * t1 : A;
    in.pendingOpening = PendingOpening{*w, t1, at, at};
    st.toast(l10n::tr("plan_opening_end_hint"));
    emit st.changed();
    return;
  }
  const PendingOpening pending = *in.pendingOpening;
  // Cleared before any check, so every outcome of the second tap ends the pending state and the
  // next tap starts afresh.
  in.pendingOpening.reset();
  emit st.changed();
  // The walls may have changed between the two taps, so the stored index is checked again.
  if (pending.wall < 0 || size_t(pending.wall) >= walls.size() || walls[size_t(pending.wall)].size() < 4)
    return;
  const PlanSegment& wall = walls[size_t(pending.wall)];
  const QPointF A(wall[0], wall[1]), B(wall[2], wall[3]);
  const double L = planNorm(B - A);
  const QPointF u = L > 0 ? (B - A) / L : QPointF(1, 0);
  const double t1 = pending.along, t2 = PlanPointer::alongWall(wall, p);
  // Taps less than 0.2 apart along the wall count as one spot, which then takes the default width.
  const bool span = std::abs(t2 - t1) >= 0.2;
  const double lo = span ? std::min(t1, t2) : t1, hi = span ? std::max(t1, t2) : t1;
  // Capping at half the wall keeps the clamp's lower bound from passing its upper one. On a 4 m
  // wall with a door tapped at 3.8, half is 0.45, the centre moves back to 3.55, and the ends are
  // 3.10 and 4.00.
  const double half = std::min((span ? hi - lo : isWindow ? 1.2 : 0.9) / 2, L / 2);
  const double centre = std::clamp((lo + hi) / 2, half, L - half);
  const QPointF e1 = span ? A + u * lo : A + u * (centre - half);
  const QPointF e2 = span ? A + u * hi : A + u * (centre + half);
  const bool flip = planInteriorFlip(st.data(), e1, e2);
  askDims(st, host, e1, e2, flip, isWindow, nullptr, span ? std::optional<double>(hi - lo) : std::nullopt,
          [&st, A, u, L, lo, hi, span, flip, isWindow](const PlanDimsResult& r) {
            QPointF a = A + u * lo, b = A + u * hi;
            // The field shows two decimals, so an untouched width can differ slightly from the
            // span: 1.234 reads back as 1.23, and the tapped ends are kept. A changed width is
            // centred on the span instead: 1.00 to 2.00 with 1.40 typed gives 0.80 to 2.20.
            if (!(span && std::abs(r.w - (hi - lo)) < 0.005)) {
              const double h = std::min(r.w / 2, L / 2);
              const double c = std::clamp((lo + hi) / 2, h, L - h);
              a = A + u * (c - h);
              b = A + u * (c + h);
            }
            Opening o;
            o.win = isWindow;
            st.pushUndo();
            // The width is measured again between the final ends, since the wall may have cut it:
            // 5 m typed on a 4 m wall is stored as 4.
            st.items().openings.push_back(fromDialog(o, a, b, planNorm(b - a), r, flip));
            st.documentChanged();
          });
}

void planEditOpening(PlanState& st, QWidget* host, int index)
{
  const auto& list = st.items().openings;
  if (index < 0 || size_t(index) >= list.size())
    return;
  // A copy, because the list may change while the dialog is open; the callback uses it as the base
  // for the new value.
  const Opening o = list[size_t(index)];
  const bool flip = planInteriorFlip(st.data(), o.a, o.b);
  askDims(st, host, o.a, o.b, flip, o.win, &o, std::nullopt, [&st, index, o, flip](const PlanDimsResult& r) {
    auto& openings = st.items().openings;
    if (size_t(index) >= openings.size())
      return;
    // The midpoint stays and the width grows or shrinks evenly on both sides: an opening from 1.00
    // to 1.90 set to 1.20 runs from 0.85 to 2.05. An opening whose ends coincide is widened along
    // the x axis.
    const QPointF m = (o.a + o.b) / 2, d = o.b - o.a;
    const double len = planNorm(d);
    const QPointF u = len > 0 ? d / len : QPointF(1, 0);
    st.pushUndo();
    openings[size_t(index)] = fromDialog(o, m - u * r.w / 2, m + u * r.w / 2, r.w, r, flip);
    st.documentChanged();
  });
}

}  // namespace quarlis::app
