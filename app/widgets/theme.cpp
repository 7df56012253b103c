/*
 * Derives the dark colour scheme from a seed colour and installs it on the application. Colours go
 * from sRGB to lightness, chroma and hue, where the tone can be changed while the hue stays, and
 * back again. darkScheme() builds its fields through toneOf(), which lowers the chroma until sRGB
 * can hold the result. The scheme in use lives in `current`, which theme() exposes and
 * applyDarkTheme() replaces before it fills the palette and style sheet.
 */
#include "app/widgets/theme.h"

#include <QApplication>
#include <QPalette>
#include <QStyleFactory>

#include <algorithm>
#include <cmath>

namespace quarlis::app {
namespace {

// sRGB <-> CIE L*a*b* (D65).
double toLinear(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }
double fromLinear(double c) { return c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1 / 2.4) - 0.055; }
// The cube root is too steep near zero, so small values take a straight line instead. Black gives
// 16/116, which toLch() turns into a lightness of exactly 0.
double labF(double t) { return t > 216.0 / 24389 ? std::cbrt(t) : (24389.0 / 27 * t + 16) / 116; }
double labFInv(double t) { return t * t * t > 216.0 / 24389 ? t * t * t : (116 * t - 16) / (24389.0 / 27); }
constexpr double whiteX = 0.95047, whiteZ = 1.08883;

// Lightness runs from 0 to 100, chroma is 0 for grey, and the hue is in radians, as atan2() gives
// it and fromLch() expects it.
struct Lch {
  double l, c, h;
};

Lch toLch(QColor colour)
{
  const double r = toLinear(colour.redF()), g = toLinear(colour.greenF()), b = toLinear(colour.blueF());
  // Dividing by the white point makes white 1 on the three axes, so its lightness is 116 - 16 =
  // 100 and its chroma close to 0.
  const double x = (0.4124 * r + 0.3576 * g + 0.1805 * b) / whiteX;
  const double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  const double z = (0.0193 * r + 0.1192 * g + 0.9505 * b) / whiteZ;
  const double fl = labF(y);
  const double a = 500 * (labF(x) - fl), bb = 200 * (fl - labF(z));
  return {116 * fl - 16, std::hypot(a, bb), std::atan2(bb, a)};
}

// False when the colour falls outside sRGB.
bool fromLch(Lch lch, QColor* out)
{
  const double fy = (lch.l + 16) / 116;
  const double fx = fy + lch.c * std::cos(lch.h) / 500;
  const double fz = fy - lch.c * std::sin(lch.h) / 200;
  const double x = labFInv(fx) * whiteX, y = labFInv(fy), z = labFInv(fz) * whiteZ;
  const double rgb[3] = {3.2406 * x - 1.5372 * y - 0.4986 * z, -0.9689 * x + 1.8758 * y + 0.0415 * z,
                         0.0557 * x - 0.2040 * y + 1.0570 * z};
  // The small tolerance lets rounding errors at the edge of the range pass; the clamps below then
  // remove them. On failure `out` is left untouched.
  for (double v : rgb)
    if (v < -1e-4 || v > 1 + 1e-4)
      return false;
  *out = QColor::fromRgbF(float(fromLinear(std::clamp(rgb[0], 0.0, 1.0))),
                          float(fromLinear(std::clamp(rgb[1], 0.0, 1.0))),
                          float(fromLinear(std::clamp(rgb[2], 0.0, 1.0))));
  return true;
}

// Filled at start-up, so theme() has a complete scheme even before applyDarkTheme() runs.
ColourScheme current = darkScheme();

}  // namespace

QColor withAlpha(QColor c, double a)
{
  c.setAlphaF(float(std::clamp(a, 0.0, 1.0)));
  return c;
}

QColor toneOf(QColor seed, double tone, double chroma)
{
  const Lch base = toLch(seed);
  QColor out;
  // Steps down from the wanted chroma and keeps the first that fits, hence the strongest: if 48 is
  // asked for and 40 is the first to fit, nine values are tried.
  for (double c = chroma; c > 0; c -= 1)
    if (fromLch({tone, c, base.h}, &out))
      return out;
  // Chroma 0 is the grey of this tone, which sRGB can hold for tones from 0 to 100.
  fromLch({tone, 0, base.h}, &out);
  return out;
}

ColourScheme darkScheme(QColor seed)
{
  // A dull seed is raised to chroma 48 so that the accent stays colourful; a stronger seed keeps
  // its own.
  const double chroma = std::max(toLch(seed).c, 48.0);
  const QColor error = QColor::fromRgb(0xB3261E);
  auto p = [&](double t) { return toneOf(seed, t, chroma); };
  auto s = [&](double t) { return toneOf(seed, t, 16); };
  auto n = [&](double t) { return toneOf(seed, t, 4); };
  auto nv = [&](double t) { return toneOf(seed, t, 8); };
  auto e = [&](double t) { return toneOf(error, t, 84); };
  // The values are matched to the fields of ColourScheme by position, so a field added or moved
  // there must be added or moved here too. The three nv tones are the muted text, the outline and
  // its variant.
  return ColourScheme{p(80), p(20), p(30), p(90), s(30), s(90), n(6), n(12), n(17), n(90), nv(80), nv(60), nv(30),
                      e(80), e(20), e(30), e(90)};
}

const ColourScheme& theme() { return current; }

void applyDarkTheme(QApplication& app)
{
  // Assigned in place: references obtained from theme() see the new scheme, while colours copied
  // from it earlier do not change.
  current = darkScheme();
  const ColourScheme& c = current;
  app.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  QPalette pal;
  pal.setColor(QPalette::Window, c.surface);
  pal.setColor(QPalette::WindowText, c.onSurface);
  pal.setColor(QPalette::Base, c.surfaceContainer);
  pal.setColor(QPalette::AlternateBase, c.surfaceContainerHigh);
  pal.setColor(QPalette::Text, c.onSurface);
  pal.setColor(QPalette::PlaceholderText, c.onSurfaceVariant);
  pal.setColor(QPalette::Button, c.surfaceContainerHigh);
  pal.setColor(QPalette::ButtonText, c.primary);
  pal.setColor(QPalette::Highlight, c.primary);
  pal.setColor(QPalette::HighlightedText, c.onPrimary);
  pal.setColor(QPalette::ToolTipBase, c.surfaceContainerHigh);
  pal.setColor(QPalette::ToolTipText, c.onSurface);
  pal.setColor(QPalette::Link, c.primary);
  pal.setColor(QPalette::Mid, c.outlineVariant);
  pal.setColor(QPalette::Disabled, QPalette::Text, c.onSurfaceVariant);
  pal.setColor(QPalette::Disabled, QPalette::ButtonText, c.onSurfaceVariant);
  pal.setColor(QPalette::Disabled, QPalette::WindowText, c.onSurfaceVariant);
  // In the style sheet below, the first arg() call fills %1 to %9 in order and leaves %10 for the
  // second.
  app.setPalette(pal);
  // Roles of our own widgets, chosen by the "role" property.
  app.setStyleSheet(QStringLiteral(R"(
QPushButton { border-radius: 12px; padding: 6px 18px; min-height: 14px; border: 1px solid %1; color: %2; background: transparent; }
QPushButton:hover { background: %3; }
QPushButton[role="filled"] { border: none; background: %2; color: %4; }
QPushButton[role="danger"] { border: none; background: %5; color: %6; }
QPushButton[role="text"] { border: none; }
QLabel[role="muted"] { color: %7; }
QLabel[role="title"] { font-size: 20px; }
QDialog { background: %3; }
QFrame[role="snackbar"] { background: %8; border-radius: 6px; }
QFrame[role="snackbar"] QLabel { color: %9; }
QFrame[role="banner"] { background: %10; border-left: 4px solid %2; }
)")
                         .arg(c.outline.name(), c.primary.name(), c.surfaceContainerHigh.name(), c.onPrimary.name(),
                              c.error.name(), c.onError.name(), c.onSurfaceVariant.name(), c.onSurface.name(),
                              c.surface.name())
                         .arg(c.secondaryContainer.name()));
}

}  // namespace quarlis::app
