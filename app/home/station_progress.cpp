/*
 * Derives everything the extraction view shows from a progress value, a stage word, a station
 * count and a number of seconds, then draws it. The derived ExtractionValues go into
 * ExtractionView::setValues, which fills the labels and step lines and keeps a copy that the bar
 * and cloud painters read at their next repaint. A separate turn and pulse, fed through setTour
 * and setPulse, drive the decorative movement without touching those values. The two painters are
 * plain structs built afresh for each frame, so they hold no state between frames and can draw on
 * any QPainter. The model cloud is only referenced by the view, so its owner must keep it alive
 * longer than the view.
 */
#include "app/home/station_progress.h"

#include "app/core/loc.h"
#include "app/widgets/icons.h"
#include "app/widgets/theme.h"

#include <QDir>
#include <QEasingCurve>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QVariantAnimation>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quarlis::app {
namespace {

const QColor darkTeal{0x2B, 0xA7, 0x9D};
const QColor lightCyan{0xBF, 0xF9, 0xF3};
const QColor track{0x14, 0x2B, 0x28};
const QColor frameFill{0x08, 0x12, 0x11};
const QColor frameLine{0x22, 0x3F, 0x3A};

// Linear blend of all four channels, alpha included, so a translucent style can fade into an
// opaque one. t is not clamped here: callers pass values within 0..1, with 0 giving a and 1 giving
// b.
QColor mix(const QColor& a, const QColor& b, double t)
{
  return QColor::fromRgbF(float(a.redF() + (b.redF() - a.redF()) * t), float(a.greenF() + (b.greenF() - a.greenF()) * t),
                          float(a.blueF() + (b.blueF() - a.blueF()) * t),
                          float(a.alphaF() + (b.alphaF() - a.alphaF()) * t));
}

// The fractional part, in [0, 1) also for negative values.
double frac(double v) { return v - std::floor(v); }

}  // namespace

// Each surface draws its random numbers in a fixed sequence from one seeded generator. Adding,
// removing or swapping a single draw shifts every later point, so the cloud would change shape
// even if the counts stayed the same.
std::vector<Pt> Pt::genere()
{
  QRandomGenerator gen(3);
  const auto u = [&gen] { return gen.generateDouble(); };
  std::vector<Pt> pts;
  // 700 floor + 900 wall + 500 vault + 260 bench points; change this sum along with the loop
  // counts.
  pts.reserve(2360);
  for (int i = 0; i < 700; ++i) {  // floor
    Pt p{};
    p.x = 2 * u() - 1;
    p.y = -0.55;
    p.z = 2 * u() - 1;
    p.ordre = u();
    p.teinte = u();
    pts.push_back(p);
  }
  for (int i = 0; i < 900; ++i) {  // walls: a side of the square and a place along it
    // The integer part of a picks the side and the rest the place along it, which spreads the
    // points evenly over the four walls. For example a = 2.5 falls on the side z = 1 at x = 2 *
    // 0.5 - 1 = 0.
    const double a = 4 * u();
    Pt p{};
    if (a < 1) {
      p.x = 2 * a - 1;
      p.z = -1;
    } else if (a < 2) {
      p.x = 1;
      p.z = 2 * (a - 1) - 1;
    } else if (a < 3) {
      p.x = 2 * (a - 2) - 1;
      p.z = 1;
    } else {
      p.x = -1;
      p.z = 2 * (a - 3) - 1;
    }
    // Heights run from the floor at -0.55 up to 0.3, where the vault begins.
    p.y = 0.85 * u() - 0.55;
    p.ordre = u();
    p.teinte = u();
    pts.push_back(p);
  }
  for (int i = 0; i < 500; ++i) {  // vault
    Pt p{};
    p.x = 2 * u() - 1;
    // The arch peaks at 0.65 for x = 0 and comes down to 0.3 at x = -1 and 1, which is the top of
    // the walls, so the two surfaces meet.
    p.y = 0.3 + 0.35 * std::cos(p.x * std::numbers::pi / 2);
    p.z = 2 * u() - 1;
    p.ordre = u();
    p.teinte = u();
    pts.push_back(p);
  }
  for (int i = 0; i < 260; ++i) {  // benches in five rows either side of the aisle
    const int row = int(gen.bounded(5));
    Pt p{};
    // The left block covers x from -0.7 to -0.15; the shift by 0.85 moves it to 0.15..0.7, leaving
    // an aisle 0.3 wide around x = 0.
    p.x = 0.55 * u() - 0.7;
    if (gen.bounded(2) == 0)
      p.x += 0.85;
    p.y = 0.2 * u() - 0.55;
    p.z = 0.3 * row - 0.7;
    p.ordre = u();
    p.teinte = u();
    pts.push_back(p);
  }
  // Sorting by a random key mixes the surfaces, so drawing only the first points shows a sparse
  // version of the whole room rather than the floor first. The stable sort keeps equal keys in
  // generation order, which makes the result repeatable.
  std::stable_sort(pts.begin(), pts.end(), [](const Pt& a, const Pt& b) { return a.ordre < b.ordre; });
  return pts;
}

// Negative input counts as 0. Minutes are never folded into hours: 3725 seconds gives "62:05".
QString elapsedText(qint64 seconds)
{
  seconds = std::max<qint64>(seconds, 0);
  return QString::number(seconds / 60) + QLatin1Char(':') +
         QString::number(seconds % 60).rightJustified(2, QLatin1Char('0'));
}

// Pure derivation apart from the translated texts, which follow the language in force at the call.
// Missing, out-of-range or unknown input falls back to a displayable value instead of failing.
ExtractionValues extractionValues(std::optional<double> progression, const QString& etapeMoteur, int nbStations,
                                  qint64 elapsedSeconds)
{
  static const QStringList words{QStringLiteral("read"), QStringLiteral("color"), QStringLiteral("register"),
                                 QStringLiteral("panos"), QStringLiteral("write")};
  ExtractionValues v;
  const double raw = progression.value_or(0);
  // NaN has to be caught first: std::clamp would let it through, and converting it to int for the
  // station number below would be undefined.
  v.p = std::isnan(raw) ? 0 : std::clamp(raw, 0.0, 1.0);
  // Only the part before the first bar names the stage, so "panos|12" is read as "panos".
  const QString word = etapeMoteur.section(QLatin1Char('|'), 0, 0);
  // indexOf gives -1 for an unknown or empty word, which max turns into the first step.
  const int s = std::max<int>(0, int(words.indexOf(word)));
  // The engine says "read" once, then "color" from the first station's
  // colouring on while it also reads the next stations: one step for both.
  v.step = s == 1 ? 0 : s;
  const int n = std::max(nbStations, 0);
  v.stations = n;
  // Progress is split into n equal shares, counted from 1: 0.5 of 5 stations gives floor(2.5) + 1
  // = 3. At full progress the sum would be n + 1, hence the min.
  v.station = n >= 1 ? std::min(n, int(std::floor(v.p * n)) + 1) : 0;
  v.texts[0] = n >= 1 && v.step == 0 ? l10n::trf("ax_lecture_station", v.station, n) : l10n::tr("ax_lecture");
  v.texts[1] = l10n::tr("ax_couleur");
  v.texts[2] = l10n::tr("ax_recalage");
  v.texts[3] = l10n::tr("ax_panos");
  v.texts[4] = l10n::tr("ax_ecriture");
  // The first two lines share one state because the displayed step is never 1.
  v.states[0] = v.states[1] = v.step == 0 ? StepState::current : StepState::done;
  for (int i = 2; i < 5; ++i)
    v.states[size_t(i)] = i < v.step ? StepState::done : i == v.step ? StepState::current : StepState::pending;
  v.elapsed = elapsedText(elapsedSeconds);
  v.percent = QString::number(qRound(v.p * 100)) + QStringLiteral(" %");
  return v;
}

// Counts one level only, hidden and system folders included, and does not look at what the folders
// contain.
int compteStations(const QString& chemin)
{
  // The leading separator and the end anchor make the whole folder name match: "my station4" and
  // "stationX" are both refused. This is why the name is tested with its path in front.
  static const QRegularExpression station(QStringLiteral("[\\\\/]station\\d+$"),
                                          QRegularExpression::CaseInsensitiveOption);
  const QDir dir(chemin);
  // The empty path is tested separately because QDir takes it as the current directory, which does
  // exist.
  if (chemin.isEmpty() || !dir.exists())
    return 0;
  int n = 0;
  for (const QString& name : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System))
    if (station.match(chemin + QLatin1Char('/') + name).hasMatch())
      ++n;
  return n;
}

namespace {

// One antialiased disc blended over a premultiplied ARGB32 image: the
// painter's own ellipses cost microseconds each, and a frame has 2360.
void splat(QImage& image, double cx, double cy, double r, const QColor& colour)
{
  // The box reaches half a pixel past the radius to hold the soft edge, and is cut to the image. A
  // disc fully outside gives an empty range, so nothing is written.
  const int x0 = std::max(0, int(std::floor(cx - r - 0.5))), x1 = std::min(image.width() - 1, int(std::ceil(cx + r + 0.5)));
  const int y0 = std::max(0, int(std::floor(cy - r - 0.5))), y1 = std::min(image.height() - 1, int(std::ceil(cy + r + 0.5)));
  const float a = colour.alphaF(), cr = colour.redF() * 255, cg = colour.greenF() * 255, cb = colour.blueF() * 255;
  for (int y = y0; y <= y1; ++y) {
    auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
    const double dy = y + 0.5 - cy;
    for (int x = x0; x <= x1; ++x) {
      const double dx = x + 0.5 - cx;
      // Coverage falls linearly from 1 to 0 over one pixel around the edge: with r = 1.8 a pixel
      // centre at distance 1.3 is full, at 1.8 half and at 2.3 empty.
      const float cover = float(std::clamp(r + 0.5 - std::sqrt(dx * dx + dy * dy), 0.0, 1.0));
      if (cover <= 0)
        continue;
      // Scaling the colour by s premultiplies it, so the old pixel only needs the factor 1 - s.
      // Adding 0.5 before the cast rounds to nearest.
      const float s = a * cover, keep = 1 - s;
      const QRgb d = row[x];
      row[x] = qRgba(int(qRed(d) * keep + cr * s + 0.5f), int(qGreen(d) * keep + cg * s + 0.5f),
                     int(qBlue(d) * keep + cb * s + 0.5f), int(qAlpha(d) * keep + 255 * s + 0.5f));
    }
  }
}

}  // namespace

// Rotates the model about its vertical axis by the turn, tilts it by phi and projects it without
// perspective. The painter's state is restored before returning, so a clip set by the caller still
// applies afterwards. The counts returned let a caller check the frame without reading pixels.
CloudFrame NuageQuiSeForme::paint(QPainter& painter, QSizeF size) const
{
  const double W = size.width(), H = size.height();
  const QPointF c(W / 2, 0.55 * H);
  const double S = 0.34 * W;
  const double theta = 2 * std::numbers::pi * tour, phi = 0.42;
  const double ct = std::cos(theta), st = std::sin(theta), cp = std::cos(phi), sp = std::sin(phi);
  const auto& pts = *points;
  const int N = int(pts.size());
  // For 2360 points, progress 0 gives round(141.6) = 142 points, so the cloud is never empty at
  // the start, and 0.5 gives round(1250.8) = 1251.
  const int m = int(std::lround(N * (0.06 + 0.94 * std::clamp(progression, 0.0, 1.0))));
  // The beam sweeps nine times per turn of the cloud. The whole number matters: when the turn
  // wraps from 1 to 0 the beam angle carries on without a jump.
  const double d = 2 * std::numbers::pi * frac(9 * tour);
  CloudFrame frame;
  // The points go to a layer of the device's own resolution, then onto the painter.
  const double dpr = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
  // Sized in device pixels and at least 1 by 1, so an empty size still gives a valid image. At a
  // ratio of 2 a 230 by 230 area gets a 460 by 460 layer.
  QImage layer(std::max(1, int(std::ceil(W * dpr))), std::max(1, int(std::ceil(H * dpr))),
               QImage::Format_ARGB32_Premultiplied);
  layer.fill(Qt::transparent);
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  for (int i = 0; i < m && i < N; ++i) {
    const Pt& p = pts[size_t(i)];
    // Relies on the points being sorted by reveal key: the highest drawn indices are the ones most
    // recently added.
    const bool fresh = m - i < 0.03 * N;
    // Angle from the beam to the point, seen from above. fmod keeps the sign of its argument, so 4
    // pi is added first to make it positive; the result then lies in 0..2 pi.
    const double off = std::fmod(std::atan2(p.z, p.x) - d + 4 * std::numbers::pi, 2 * std::numbers::pi);
    // Lights a wedge from 0.05 radians behind the beam to 0.35 ahead of it; the second test covers
    // the part that wraps below zero.
    const bool beam = off < 0.35 || off > 2 * std::numbers::pi - 0.05;
    const double l = p.x * st + p.z * ct;
    // Nearness to the viewer, about 0 at the back and 1 at the front. It raises opacity and radius
    // to give depth. The room's corners slightly exceed that range, so the alpha is clamped below.
    const double q = (p.y * sp + l * cp + 1.4) / 2.8;
    QColor colour = fresh || beam ? QColor(Qt::white) : mix(accentTeal, foundGreen, p.teinte);
    colour.setAlphaF(float(std::clamp((0.25 + 0.75 * q) * (fresh ? 1.0 : 0.85), 0.0, 1.0)));
    // Screen y grows downwards, hence the minus sign; nearer points, with a larger l, land lower,
    // as if seen from above.
    const QPointF at(c.x() + S * (p.x * ct - p.z * st), c.y() - S * (p.y * cp - l * sp));
    const double r = fresh ? 1.8 : 1.1 + 0.5 * q;
    splat(layer, at.x() * dpr, at.y() * dpr, r * dpr, colour);
    ++frame.drawn;
    frame.fresh += fresh;
  }
  // With the ratio set, drawImage shows the layer at its logical size again. Set before the discs
  // are placed or not, their coordinates are already in device pixels.
  layer.setDevicePixelRatio(dpr);
  painter.drawImage(QPointF(0, 0), layer);
  // The scanner head at model (0, -0.2, 0) and its beam.
  const QPointF head(c.x(), c.y() + 0.2 * cp * S);
  const double cd = std::cos(d), sd = std::sin(d);
  // The same projection as for the points, applied to the beam's direction. The factor 1.1 also
  // scales the 0.2 drop, so the tip sits slightly lower in the model than the head.
  const QPointF tip = c + 1.1 * S * QPointF(cd * ct - sd * st, 0.2 * cp + (cd * st + sd * ct) * sp);
  QLinearGradient beamGradient(std::min(head.x(), tip.x()), 0, std::max(head.x(), tip.x()), 0);
  beamGradient.setColorAt(0, lightCyan);
  beamGradient.setColorAt(1, withAlpha(lightCyan, 0));
  painter.setPen(QPen(QBrush(beamGradient), 2));
  painter.drawLine(head, tip);
  painter.setPen(Qt::NoPen);
  painter.setBrush(lightCyan);
  painter.drawEllipse(head, 4, 4);
  painter.setBrush(withAlpha(accentTeal, 0.25));
  painter.drawEllipse(head, 9, 9);
  painter.restore();
  return frame;
}

// Both inputs are fractions: the progress is clamped, the sheen position is used as given.
void BarreVivante::paint(QPainter& painter, QSizeF size) const
{
  const double W = size.width(), H = size.height();
  painter.fillRect(QRectF(0, 0, W, H), track);
  const double f = std::clamp(progression, 0.0, 1.0) * W;
  if (f <= 0)
    return;
  QLinearGradient fill(0, 0, f, 0);
  fill.setColorAt(0, darkTeal);
  fill.setColorAt(1, foundGreen);
  painter.fillRect(QRectF(0, 0, f, H), fill);
  painter.save();
  // Keeps the sheen off the bare track. Intersecting, instead of replacing, preserves the rounded
  // clip the view has already set.
  painter.setClipRect(QRectF(0, 0, f, H), Qt::IntersectClip);
  // The band is a quarter of the width and travels from -0.3 W to 1.3 W. It is therefore fully
  // outside at both ends, and the jump from 1 back to 0 cannot be seen.
  const double x0 = (-0.3 + 1.6 * reflet) * W, w = 0.25 * W;
  QLinearGradient sheen(x0, 0, x0 + w, 0);
  sheen.setColorAt(0, QColor(255, 255, 255, 0));
  sheen.setColorAt(0.5, QColor(255, 255, 255, 0x88));
  sheen.setColorAt(1, QColor(255, 255, 255, 0));
  painter.fillRect(QRectF(x0, 0, w, H), sheen);
  painter.restore();
}

PaintBox::PaintBox(std::function<void(QPainter&, QSizeF)> paint, QWidget* parent)
    : QWidget(parent), m_paint(std::move(paint))
{
  // Lets Qt fill in the background first, since the functions given here leave the corners outside
  // their rounded shapes unpainted.
  setAttribute(Qt::WA_OpaquePaintEvent, false);
}

// The function must not be empty, as calling an empty std::function throws. It gets the size in
// logical pixels.
void PaintBox::paintEvent(QPaintEvent*)
{
  QPainter painter(this);
  m_paint(painter, QSizeF(size()));
}

PulseDot::PulseDot(QColor colour, QWidget* parent) : QWidget(parent), m_colour(colour)
{
  // Just holds the glow, which has a radius of 11.
  setFixedSize(22, 22);
}

// Meant for 0..1: the core's opacity goes from 0.4 to 1 over that range, and the glow vanishes at
// 0.
void PulseDot::setPulse(double pulse)
{
  m_pulse = pulse;
  update();
}

void PulseDot::paintEvent(QPaintEvent*)
{
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  const QPointF c = QRectF(rect()).center();
  QRadialGradient glow(c, 11);
  // The glow stays at its strongest out to 3.3 px, under the core's 4.5, then fades to nothing at
  // the rim.
  glow.setColorAt(0.3, withAlpha(m_colour, 0.6 * m_pulse));
  glow.setColorAt(1, withAlpha(m_colour, 0));
  painter.setBrush(glow);
  painter.drawEllipse(c, 11, 11);
  painter.setBrush(withAlpha(m_colour, 0.4 + 0.6 * m_pulse));
  painter.drawEllipse(c, 4.5, 4.5);
}

namespace {

struct StepStyle {
  QColor colour;
  QFont::Weight weight;
};

// Asked at each paint, so the current step takes the theme's text colour of that moment. Pending
// leaves the switch and uses the final return.
StepStyle styleOf(StepState s)
{
  switch (s) {
    case StepState::done: return {withAlpha(foundGreen, 0.85), QFont::Medium};
    case StepState::current: return {theme().onSurface, QFont::Bold};
    case StepState::pending: break;
  }
  return {withAlpha(mutedText, 0.6), QFont::Medium};
}

}  // namespace

StepLine::StepLine(QWidget* parent) : QWidget(parent)
{
  setMinimumHeight(26);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // Runs the blend from the old style to the new one. The value is stored in m_blend, which
  // paintEvent reads.
  m_change = new QVariantAnimation(this);
  m_change->setDuration(300);
  m_change->setStartValue(0.0);
  m_change->setEndValue(1.0);
  connect(m_change, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    m_blend = v.toDouble();
    update();
  });
  // Turns the current step's arc without end. Its handler only asks for a repaint; paintEvent
  // takes the angle from the animation itself.
  m_spin = new QVariantAnimation(this);
  m_spin->setDuration(1400);
  m_spin->setStartValue(0.0);
  m_spin->setEndValue(1.0);
  m_spin->setLoopCount(-1);
  connect(m_spin, &QVariantAnimation::valueChanged, this, [this] { update(); });
}

// Can be called repeatedly with the same arguments: an unchanged text or state triggers nothing.
// The tooltip carries the full text because the painted one may be elided.
void StepLine::set(const QString& text, StepState state)
{
  if (text != m_text) {
    m_text = text;
    setToolTip(text);
    update();
  }
  if (state != m_state) {
    // A change arriving during a blend starts from the full style of the state being left, not
    // from the mixture on screen.
    m_from = m_state;
    m_state = state;
    m_blend = 0;
    // start() does nothing on a running animation, so it has to be stopped first to begin again
    // from 0.
    m_change->stop();
    m_change->start();
  }
  // Only the current step spins. An already running arc is left alone, so frequent updates do not
  // make it jump back.
  if (state == StepState::current && m_spin->state() != QAbstractAnimation::Running)
    m_spin->start();
  else if (state != StepState::current)
    m_spin->stop();
}

// The icon switches with the state at once; only the text's colour and weight go through the
// blend.
void StepLine::paintEvent(QPaintEvent*)
{
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF icon(0, (height() - 20) / 2.0, 20, 20);
  switch (m_state) {
    case StepState::done: {
      painter.setPen(Qt::NoPen);
      painter.setBrush(foundGreen);
      painter.drawEllipse(icon.adjusted(1, 1, -1, -1));
      QPainterPath tick;
      tick.moveTo(icon.left() + 5.5, icon.center().y() + 0.5);
      tick.lineTo(icon.left() + 8.8, icon.center().y() + 3.8);
      tick.lineTo(icon.left() + 14.8, icon.center().y() - 3.2);
      painter.setPen(QPen(frameFill, 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      painter.setBrush(Qt::NoBrush);
      painter.drawPath(tick);
      break;
    }
    case StepState::current: {
      painter.setPen(QPen(accentTeal, 2.4, Qt::SolidLine, Qt::RoundCap));
      const double turn = m_spin->currentValue().toDouble();
      // drawArc counts in sixteenths of a degree, positive being counter-clockwise. The negative
      // start makes the arc turn clockwise: a quarter turn gives -90 * 16 = -1440.
      const int start = int(-turn * 360 * 16);
      painter.drawArc(icon.adjusted(2, 2, -2, -2), start, 270 * 16);
      break;
    }
    case StepState::pending:
      painter.setPen(QPen(withAlpha(mutedText, 0.5), 1.8));
      painter.setBrush(Qt::NoBrush);
      painter.drawEllipse(icon.adjusted(2.5, 2.5, -2.5, -2.5));
      break;
  }
  const StepStyle from = styleOf(m_from), to = styleOf(m_state);
  QFont font = this->font();
  font.setPixelSize(14);
  // The weight switches halfway through the blend while the colour changes gradually.
  font.setWeight(m_blend < 0.5 ? from.weight : to.weight);
  painter.setFont(font);
  painter.setPen(mix(from.colour, to.colour, m_blend));
  const QRectF textBox(30, 0, width() - 30, height());
  painter.drawText(textBox, Qt::AlignVCenter | Qt::AlignLeft,
                   QFontMetrics(font).elidedText(m_text, Qt::ElideRight, int(textBox.width())));
}

// Builds the widgets once; the title, texts and figures stay empty until the first setValues. The
// vector is held by reference and its address is given to the cloud painter at each frame.
ExtractionView::ExtractionView(const std::vector<Pt>& nuage, QWidget* parent) : QWidget(parent), m_nuage(nuage)
{
  setObjectName(QStringLiteral("extractionView"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);

  auto* header = new QHBoxLayout;
  header->setSpacing(8);
  m_dot = new PulseDot(foundGreen, this);
  m_title = new QLabel(this);
  m_title->setObjectName(QStringLiteral("extractionTitle"));
  QFont titleFont = m_title->font();
  titleFont.setBold(true);
  titleFont.setLetterSpacing(QFont::AbsoluteSpacing, 1.2);
  m_title->setFont(titleFont);
  m_timerIcon = new QLabel(this);
  m_timerIcon->setPixmap(materialIcon(QStringLiteral("timer"), mutedText).pixmap(16, 16));
  m_elapsed = new QLabel(this);
  m_elapsed->setObjectName(QStringLiteral("extractionElapsed"));
  m_percent = new QLabel(this);
  m_percent->setObjectName(QStringLiteral("extractionPercent"));
  m_percent->setStyleSheet(QStringLiteral("color: %1; font-weight: bold;").arg(accentTeal.name()));
  m_elapsed->setStyleSheet(QStringLiteral("color: %1;").arg(mutedText.name()));
  header->addWidget(m_dot);
  header->addWidget(m_title);
  header->addStretch(1);
  header->addWidget(m_timerIcon);
  header->addWidget(m_elapsed);
  header->addSpacing(10);
  header->addWidget(m_percent);
  column->addLayout(header);

  // Both paint functions capture this and read the members when painting. The boxes are children
  // of the view, so they do not outlive it.
  m_bar = new PaintBox(
      [this](QPainter& painter, QSizeF size) {
        QPainterPath round;
        round.addRoundedRect(QRectF(QPointF(0, 0), size), size.height() / 2, size.height() / 2);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setClipPath(round);
        // Seven sheen crossings per turn; a whole number again keeps the wrap of the turn
        // invisible.
        BarreVivante{m_values.p, frac(7 * m_tour)}.paint(painter, size);
      },
      this);
  m_bar->setObjectName(QStringLiteral("liveBar"));
  m_bar->setFixedHeight(6);
  column->addWidget(m_bar);

  auto* row = new QHBoxLayout;
  row->setSpacing(18);
  m_cloud = new PaintBox(
      [this](QPainter& painter, QSizeF size) {
        painter.setRenderHint(QPainter::Antialiasing);
        // The half-pixel inset puts the one-pixel outline on whole pixels and inside the widget.
        const QRectF box(QPointF(0.5, 0.5), size - QSizeF(1, 1));
        QPainterPath frame;
        frame.addRoundedRect(box, 12, 12);
        painter.fillPath(frame, frameFill);
        painter.setClipPath(frame);
        NuageQuiSeForme{&m_nuage, m_tour, m_values.p}.paint(painter, size);
        // The clip is lifted before the outline is drawn, otherwise the outer half of its line
        // would be cut off.
        painter.setClipping(false);
        painter.setPen(QPen(frameLine, 1));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(frame);
      },
      this);
  m_cloud->setObjectName(QStringLiteral("formingCloud"));
  m_cloud->setFixedSize(230, 230);
  row->addWidget(m_cloud, 0, Qt::AlignTop);
  auto* steps = new QVBoxLayout;
  steps->setSpacing(6);
  for (size_t i = 0; i < m_steps.size(); ++i) {
    m_steps[i] = new StepLine(this);
    m_steps[i]->setObjectName(QStringLiteral("step%1").arg(i));
    steps->addWidget(m_steps[i]);
  }
  steps->addStretch(1);
  m_patience = new QLabel(this);
  m_patience->setObjectName(QStringLiteral("extractionPatience"));
  m_patience->setWordWrap(true);
  m_patience->setStyleSheet(QStringLiteral("color: %1;").arg(mutedText.name()));
  steps->addWidget(m_patience);
  row->addLayout(steps, 1);
  // Installing the layout makes this box the parent of the cloud and the step lines. Its fixed
  // height matches the cloud's.
  auto* rowBox = new QWidget(this);
  rowBox->setLayout(row);
  row->setContentsMargins(0, 0, 0, 0);
  rowBox->setFixedHeight(230);
  column->addWidget(rowBox);
}

// The copy is stored before the repaints are requested, because the bar and the cloud read their
// progress from it. Title and patience texts are fetched again on each call, so they follow a
// language change.
void ExtractionView::setValues(const ExtractionValues& values)
{
  m_values = values;
  m_title->setText(l10n::tr("ax_en_cours"));
  m_elapsed->setText(values.elapsed);
  m_percent->setText(values.percent);
  for (size_t i = 0; i < m_steps.size(); ++i)
    m_steps[i]->set(values.texts[i], values.states[i]);
  m_patience->setText(l10n::tr("ax_patience"));
  m_bar->update();
  m_cloud->update();
}

// Moves the sheen, the cloud and its beam only; labels and steps are left as they are.
void ExtractionView::setTour(double tour)
{
  m_tour = tour;
  m_bar->update();
  m_cloud->update();
}

void ExtractionView::setPulse(double pulse) { m_dot->setPulse(pulse); }

}  // namespace quarlis::app
