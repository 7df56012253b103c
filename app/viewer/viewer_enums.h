#pragma once
// The viewer's shared enumerations; the order of values is their index.
#include <QString>

namespace quarlis::app {

enum class ColorMode { height, file, mono, xray };
enum class Tool { none, measure, crop, erase, slice, level, recaler, gcp };
enum class MeasureKind { length, area };

// "ColorMode.height", "Tool.none", "MeasureKind.area"...
QString toString(ColorMode m);
QString toString(Tool t);
QString toString(MeasureKind k);

// The engine projector's mode code; only 3 (file) sums colours.
int projectorMode(ColorMode m);

}  // namespace quarlis::app
