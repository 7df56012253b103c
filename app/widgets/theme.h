#pragma once
// The application's dark theme: a colour scheme derived from one seed colour
// (tones of its hue, as Material's tonal palettes), applied to the whole
// QApplication.
#include <QColor>

class QApplication;

namespace quarlis::app {

// The teal of the application (also marks the banners).
inline constexpr QRgb seedColour = 0xFF1FB6B6;
// The cloud's jobs and connection: done, and failed.
inline const QColor cloudDoneGreen(0x4C, 0xAF, 0x50);
inline const QColor cloudFailedOrange(0xFF, 0xAB, 0x40);

struct ColourScheme {
  QColor primary, onPrimary, primaryContainer, onPrimaryContainer;
  QColor secondaryContainer, onSecondaryContainer;
  QColor surface, surfaceContainer, surfaceContainerHigh, onSurface;
  QColor onSurfaceVariant;  // muted text
  QColor outline, outlineVariant;
  QColor error, onError, errorContainer, onErrorContainer;
};

// A colour of the seed's hue at `tone` (CIE L*, 0 black .. 100 white) and
// at most `chroma`, reduced until it fits in sRGB.
QColor toneOf(QColor seed, double tone, double chroma);

ColourScheme darkScheme(QColor seed = QColor::fromRgba(seedColour));

// `c` with its opacity set to `a`, kept within [0, 1].
QColor withAlpha(QColor c, double a);

// The scheme the application runs with (set by applyDarkTheme).
const ColourScheme& theme();

// Fusion style, the scheme's palette and the style sheet of our widgets.
void applyDarkTheme(QApplication& app);

}  // namespace quarlis::app
