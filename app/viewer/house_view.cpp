/*
 * Finds the height at which to cut a scan open, turns it into a mask with one byte per point, and
 * places the camera for the three house views. Cut heights are in the cloud's own z, so the floor
 * height travels along with them wherever a limit or a text is relative to the floor. The controls
 * hold no cut or mode themselves: clicks go to the screen, and refresh() reads the result back
 * from it.
 */
#include "app/viewer/house_view.h"

#include "app/core/loc.h"
#include "app/viewer/viewer_screen.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>

#include <algorithm>
#include <cmath>

namespace quarlis::app {

RoofCut computeRoofCut(const CloudData& data)
{
  RoofCut out;
  const int64_t n = std::min<int64_t>(data.count, int64_t(data.positions.size() / 3));
  if (n <= 0)
    return out;
  // The stride keeps the sort to at most 400,000 heights for clouds of ordinary size: 1,000,000
  // points give a stride of 3 and 333,334 samples.
  const int64_t s = std::clamp<int64_t>((n + 399'999) / 400'000, 1, 1'048'576);
  std::vector<double> z;
  z.reserve(size_t(n / s + 1));
  for (int64_t i = 0; i < n; i += s)
    z.push_back(data.positions[size_t(3 * i + 2)]);
  std::sort(z.begin(), z.end());
  const size_t m = z.size();
  // Floor and top are the 1% and 99.5% ranks, not the extremes, so a few stray points cannot
  // stretch the histogram.
  const double f = z[size_t(std::floor(0.01 * double(m - 1)))];
  const double t = z[size_t(std::floor(0.995 * double(m - 1)))];
  out.floorZ = f;
  const int64_t e = int64_t(std::ceil((t - f) / 0.05));
  const int64_t bins = std::max<int64_t>(e + 1, 1);
  std::vector<int64_t> count(size_t(bins), 0);
  for (double v : z) {
    const double b = std::floor((v - f) / 0.05);
    if (b >= 0 && b < double(bins))
      ++count[size_t(b)];
  }
  const int64_t peak = *std::max_element(count.begin(), count.end());
  // Goes from the top down, so the highest layer that qualifies wins. With a floor at 0 and a
  // ceiling at 2.5, e is 50, bin 50 stands for 2.5 m, and the cut lands at 2.5 - 0.15 = 2.35.
  for (int64_t i = e < 1 ? 0 : e; i >= 0; --i) {
    const double h = 0.05 * double(i);
    if (h > 4.5)
      continue;
    if (h < 1.8)
      break;
    const int64_t c = count[size_t(i)];
    if (double(c) < 0.35 * double(peak))
      continue;
    double sum = 0;
    int below = 0;
    for (int64_t j = i - 8; j <= i - 5; ++j)
      if (j >= 0)
        sum += double(count[size_t(j)]), ++below;
    // The bin must hold at least twice the mean of the four bins 25 to 40 cm lower; an evenly
    // filled wall fails this.
    if (below > 0 && double(c) >= 2 * sum / below) {
      out.cut = f + h - 0.15;
      break;
    }
  }
  return out;
}

double nudgedRoofCut(std::optional<double> cut, double floor, double maxZ, double dz)
{
  // The first nudge ignores `dz`, so minus and plus both start at the same height.
  double next = !cut || !std::isfinite(*cut) ? floor + 2.2 : *cut + dz;
  if (next >= maxZ)
    return std::numeric_limits<double>::infinity();
  return std::max(next, floor + 0.3);
}

PointMask houseMaskFor(const CloudData& data, double cut)
{
  if (!std::isfinite(cut))
    return {};
  // Bytes start at 0, so a point counted in the cloud but lacking coordinates stays hidden.
  auto mask = std::make_shared<std::vector<uint8_t>>(size_t(std::max<int64_t>(data.count, 0)));
  for (int64_t i = 0; i < data.count && 3 * i + 2 < int64_t(data.positions.size()); ++i)
    // A height that is not a number compares false: hidden.
    (*mask)[size_t(i)] = data.positions[size_t(3 * i + 2)] <= cut ? 1 : 0;
  return mask;
}

QString houseBarText(std::optional<double> cut, double floor)
{
  if (!cut || !std::isfinite(*cut))
    return l10n::tr(QStringLiteral("view_house_nocut"));
  return l10n::trf(QStringLiteral("view_house_cut"), QString::number(*cut - floor, 'f', 2));
}

void frameHouseView(OrbitCamera& camera, const CloudData& data, const QString& mode, double floor, double top)
{
  // Must come first: "high" scales the distance set here, and an unknown mode keeps this framing
  // as it is.
  camera.frame({data.min[0], data.min[1], floor}, {data.max[0], data.max[1], top});
  if (mode == QStringLiteral("high")) {
    camera.pitch = 0.96;
    camera.distance *= 0.85;
  } else if (mode == QStringLiteral("top")) {
    camera.preset("top");
  } else if (mode == QStringLiteral("eye")) {
    const double span = std::max(data.max[0] - data.min[0], data.max[1] - data.min[1]);
    camera.target = {(data.min[0] + data.max[0]) / 2, (data.min[1] + data.max[1]) / 2, floor + 1.2};
    camera.distance = std::max(0.45 * span, 2.0);
    // The pitch flattens as the distance grows: a 10 m span gives a distance of 4.5 and a pitch of
    // atan(0.1), about 0.1 rad.
    camera.pitch = std::atan2(0.45, camera.distance);
  }
}

HouseControls::HouseControls(ViewerScreen& screen, QHBoxLayout* buttons, QFrame* bar) : m_s(screen)
{
  const struct {
    const char* mode;
    const char* key;
  } modes[] = {{"high", "view_house_high"}, {"top", "view_house_top"}, {"eye", "view_house_eye"}};
  for (const auto& m : modes) {
    const QString mode = QString::fromLatin1(m.mode);
    auto* b = new QToolButton;
    b->setObjectName(QStringLiteral("house_") + mode);
    b->setText(l10n::tr(QString::fromLatin1(m.key)));
    b->setToolTip(l10n::tr(QStringLiteral("view_house_hint")));
    b->setCheckable(true);
    b->setAutoRaise(true);
    // The handler uses this object, which must therefore live as long as the buttons can be
    // clicked.
    QObject::connect(b, &QToolButton::clicked, &screen, [this, mode] { m_s.setHouseView(mode); });
    if (buttons)
      buttons->addWidget(b);
    m_buttons.emplace_back(mode, b);
  }
  if (!bar)
    return;
  // The bar is a glass panel with its own column: the row goes inside it.
  auto* inner = new QWidget(bar);
  auto* row = new QHBoxLayout(inner);
  row->setContentsMargins(4, 0, 0, 0);
  if (bar->layout())
    bar->layout()->addWidget(inner);
  else
    (new QHBoxLayout(bar))->addWidget(inner);
  m_text = new QLabel(inner);
  m_text->setObjectName(QStringLiteral("houseText"));
  m_text->setStyleSheet(QStringLiteral("color: white;"));
  row->addWidget(m_text);
  m_text->setParent(inner);
  const struct {
    const char* name;
    const char* text;
    const char* tip;
    double dz;
  } nudges[] = {{"houseLower", "−", "view_house_lower", -0.1}, {"houseRaise", "+", "view_house_raise", 0.1}};
  for (const auto& n : nudges) {
    auto* b = new QToolButton(inner);
    b->setObjectName(QString::fromLatin1(n.name));
    // The minus sign here is not a Latin-1 character, so this text needs fromUtf8, unlike the
    // names.
    b->setText(QString::fromUtf8(n.text));
    b->setToolTip(l10n::tr(QString::fromLatin1(n.tip)));
    b->setAutoRaise(true);
    const double dz = n.dz;
    QObject::connect(b, &QToolButton::clicked, &screen, [this, dz] { m_s.nudgeRoofCut(dz); });
    row->addWidget(b);
  }
}

void HouseControls::refresh()
{
  const auto mode = m_s.houseMode();
  for (auto& [name, b] : m_buttons) {
    // A click has already flipped the checkable button; this sets it back to the screen's mode
    // without emitting toggled.
    const QSignalBlocker block(b);
    b->setChecked(mode == name);
  }
  if (m_text)
    m_text->setText(houseBarText(m_s.roofCut(), m_s.houseFloor()));
}

}  // namespace quarlis::app
