/*
 * Draws icons as text from an icon font. materialIcon() resolves the name to a glyph and renders
 * it at four sizes through iconFont(), which loads the font on first use and keeps its family name
 * in family().
 */
#include "app/widgets/icons.h"

#include "app/widgets/theme.h"

#include <QFontDatabase>
#include <QHash>
#include <QPainter>
#include <QPixmap>

namespace quarlis::app {
namespace {

constexpr const char* fontFile = "/usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf";

QString& family()
{
  static QString name;
  return name;
}

// Code points of the glyphs we use; any other name goes through the font's
// ligatures.
QString glyph(const QString& name)
{
  // Each of these code points fits in one UTF-16 unit, so a single QChar is enough.
  static const QHash<QString, char16_t> points{
      {"close", 0xe5cd},        {"folder_open", 0xe2c8}, {"content_copy", 0xe14d}, {"share", 0xe80d},
      {"home", 0xe88a},         {"info", 0xe88e},        {"warning", 0xe002},      {"error", 0xe000},
      {"check_circle", 0xe86c}, {"language", 0xe894},    {"logout", 0xe9ba},       {"timer", 0xe425},
      {"refresh", 0xe5d5},      {"flash_on", 0xe3e7},
  };
  const auto it = points.constFind(name);
  return it == points.constEnd() ? name : QString(QChar(*it));
}

}  // namespace

bool loadIconFont()
{
  // A filled name means the font is loaded. After a failure it stays empty, and the next call
  // tries again.
  if (!family().isEmpty())
    return true;
  const int id = QFontDatabase::addApplicationFont(QString::fromLatin1(fontFile));
  if (id < 0)
    return false;
  const QStringList families = QFontDatabase::applicationFontFamilies(id);
  if (families.isEmpty())
    return false;
  family() = families.first();
  return true;
}

QFont iconFont(int pixelSize)
{
  loadIconFont();
  QFont font(family());
  font.setPixelSize(pixelSize);
  return font;
}

QIcon materialIcon(const QString& name, QColor colour)
{
  // The colour is painted into the pixmaps, so an icon made earlier does not follow a later theme
  // change.
  if (!colour.isValid())
    colour = theme().onSurfaceVariant;
  QIcon icon;
  for (int size : {16, 24, 32, 48}) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setFont(iconFont(size));
    painter.setPen(colour);
    painter.drawText(pixmap.rect(), Qt::AlignCenter, glyph(name));
    // Painting must be finished before the pixmap is handed to the icon.
    painter.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

}  // namespace quarlis::app
