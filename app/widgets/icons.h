#pragma once
// Material icons from Debian's icon font (fonts-material-design-icons-iconfont).
#include <QColor>
#include <QFont>
#include <QIcon>
#include <QString>

namespace quarlis::app {

// Loads the icon font once; false when it is not installed.
bool loadIconFont();

// The icon font at `pixelSize` (a fallback font when it is missing).
QFont iconFont(int pixelSize);

// An icon drawn from the glyph named `name` ("close", "folder_open",
// "content_copy", ...), in `colour` (default: the theme's muted text).
QIcon materialIcon(const QString& name, QColor colour = {});

}  // namespace quarlis::app
