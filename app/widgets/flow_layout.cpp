/*
 * Flows items into lines. Measuring and placing share place(), so the height promised by
 * heightForWidth() matches what setGeometry() uses for the same width.
 */
#include "app/widgets/flow_layout.h"

#include <QWidget>

namespace quarlis::app {

FlowLayout::FlowLayout(QWidget* parent, int hSpacing, int vSpacing)
    : QLayout(parent), m_hSpacing(hSpacing), m_vSpacing(vSpacing)
{
  setContentsMargins(0, 0, 0, 0);
}

FlowLayout::~FlowLayout()
{
  // The layout owns its items; takeAt() returns null once the list is empty, which ends the loop.
  while (QLayoutItem* item = takeAt(0))
    delete item;
}

void FlowLayout::addItem(QLayoutItem* item) { m_items.append(item); }

QLayoutItem* FlowLayout::takeAt(int index)
{
  return index >= 0 && index < m_items.size() ? m_items.takeAt(index) : nullptr;
}

QSize FlowLayout::minimumSize() const
{
  // Room for the largest single item, since everything else can wrap.
  QSize size;
  for (const QLayoutItem* item : m_items)
    if (!item->isEmpty())
      size = size.expandedTo(item->minimumSize());
  const QMargins m = contentsMargins();
  return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

void FlowLayout::setGeometry(const QRect& rect)
{
  QLayout::setGeometry(rect);
  place(rect, true);
}

int FlowLayout::place(const QRect& rect, bool apply) const
{
  const QMargins m = contentsMargins();
  const QRect area = rect.adjusted(m.left(), m.top(), -m.right(), -m.bottom());
  int x = area.x();
  int y = area.y();
  int lineHeight = 0;
  for (QLayoutItem* item : m_items) {
    if (item->isEmpty())
      continue;
    QSize hint = item->sizeHint().boundedTo(QSize(area.width(), QWIDGETSIZE_MAX));
    // The first item of a line never wraps, which avoids blank lines. QRect::right() is left +
    // width - 1, hence the + 1. At width 100 and spacing 8, items 40 wide start at 0 and 48; the
    // third would end at 136 and wraps.
    if (x > area.x() && x + hint.width() > area.right() + 1) {  // no room left on this line
      x = area.x();
      y += lineHeight + m_vSpacing;
      lineHeight = 0;
    }
    if (apply)
      item->setGeometry(QRect(QPoint(x, y), hint));
    x += hint.width() + m_hSpacing;
    lineHeight = std::max(lineHeight, hint.height());
  }
  // y already includes the top margin.
  return y + lineHeight - rect.y() + m.bottom();
}

}  // namespace quarlis::app
