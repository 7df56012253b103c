#pragma once
// Small pieces shared by the export card's panels: chips (checkable buttons
// styled by the card), rows and icons.
#include "app/widgets/flow_layout.h"
#include "app/widgets/icons.h"
#include "app/widgets/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QWidget>

namespace quarlis::app::parts {

inline QPushButton* chip(QWidget* parent, const char* object, const QString& icon = {})
{
  auto* b = new QPushButton(parent);
  b->setObjectName(QLatin1String(object));
  b->setProperty("role", "chip");
  b->setCheckable(true);
  b->setFocusPolicy(Qt::NoFocus);
  if (!icon.isEmpty()) {
    // The avatar: muted, and in the chosen chip's text colour once selected.
    QIcon avatar;
    avatar.addPixmap(materialIcon(icon, theme().onSurfaceVariant).pixmap(18, 18), QIcon::Normal, QIcon::Off);
    avatar.addPixmap(materialIcon(icon, theme().onSecondaryContainer).pixmap(18, 18), QIcon::Normal, QIcon::On);
    b->setIcon(avatar);
  }
  return b;
}

// A chip shows the model: checked when selected (and enabled).
inline void setChip(QPushButton* chip, bool selected, bool enabled = true)
{
  chip->setEnabled(enabled);
  chip->setChecked(selected && enabled);
}

inline QLabel* icon(QWidget* parent, const QString& name, QColor colour = {}, int size = 20)
{
  auto* l = new QLabel(parent);
  l->setPixmap(materialIcon(name, colour).pixmap(size, size));
  l->setProperty("iconName", name);
  return l;
}

// A widget holding one horizontal row without margins.
inline QWidget* line(QWidget* parent, const char* object)
{
  auto* w = new QWidget(parent);
  w->setObjectName(QLatin1String(object));
  auto* row = new QHBoxLayout(w);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  return w;
}

// A widget whose items wrap onto more lines when it is narrow.
inline QWidget* flow(QWidget* parent, const char* object)
{
  auto* w = new QWidget(parent);
  w->setObjectName(QLatin1String(object));
  new FlowLayout(w);
  return w;
}

inline QHBoxLayout* rowOf(QWidget* w) { return static_cast<QHBoxLayout*>(w->layout()); }

}  // namespace quarlis::app::parts
