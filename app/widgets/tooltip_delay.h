#pragma once
// A tooltip that shows after its own hover delay instead of the style's.
#include <QObject>

class QWidget;

namespace quarlis::app {

// `widget`'s tooltip shows `ms` milliseconds after the pointer enters it.
void setTooltipDelay(QWidget* widget, int ms);

}  // namespace quarlis::app
