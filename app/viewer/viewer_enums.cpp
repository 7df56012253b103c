/*
 * Turns viewer enums into prefixed string keys and color modes into integer codes.
 */
#include "app/viewer/viewer_enums.h"

namespace quarlis::app {

QString toString(ColorMode m)
{
  // Indexed by enumerator value, so the order must match the enum's declaration.
  static const char* names[] = {"height", "file", "mono", "xray"};
  return QStringLiteral("ColorMode.") + QLatin1String(names[static_cast<int>(m)]);
}

QString toString(Tool t)
{
  static const char* names[] = {"none", "measure", "crop", "erase", "slice", "level", "recaler", "gcp"};
  return QStringLiteral("Tool.") + QLatin1String(names[static_cast<int>(t)]);
}

QString toString(MeasureKind k)
{
  return QStringLiteral("MeasureKind.") + QLatin1String(k == MeasureKind::length ? "length" : "area");
}

// Numbering differs from the name table above: height is 1 here but index 0 there, so a plain cast
// won't do.
int projectorMode(ColorMode m)
{
  switch (m) {
    case ColorMode::mono: return 0;
    case ColorMode::height: return 1;
    case ColorMode::xray: return 2;
    case ColorMode::file: return 3;
  }
  // Values outside the enum get mono's 0.
  return 0;
}

}  // namespace quarlis::app
