/*
 * Places visible items left to right and wraps them onto new lines. Once set_grid_columns is given
 * a positive count, it places them in equal-width cells of up to that many columns instead.
 * _arrange is the one placement routine: heightForWidth runs it without moving anything to measure
 * the height needed, and setGeometry runs it to place items, each centred vertically in its line.
 * The layout owns its items and deletes them when destroyed.
 */
#include "ui/components/flow_layout.h"

#include <QWidget>

#include <algorithm>
#include <utility>

namespace talvex {

namespace {

int height_at(QLayoutItem* item, int width) {
  // Items that wrap text report a height for the given width; others fall back to their hint
  // height.
  return item->hasHeightForWidth() ? item->heightForWidth(width) : item->sizeHint().height();
}

}  // namespace

FlowLayout::FlowLayout(QWidget* parent, int h_spacing, int v_spacing)
    : QLayout(parent), _h_spacing(h_spacing), _v_spacing(v_spacing) {
  setContentsMargins(0, 0, 0, 0);
}

FlowLayout::~FlowLayout() {
  while (QLayoutItem* item = takeAt(0)) delete item;
}

void FlowLayout::set_grid_columns(int max_columns) {
  // A negative count becomes 0, which means free flow; invalidate makes the layout be arranged
  // again.
  _grid_columns = std::max(0, max_columns);
  invalidate();
}

void FlowLayout::addItem(QLayoutItem* item) {
  _items.append(item);
}

int FlowLayout::count() const {
  return int(_items.size());
}

QLayoutItem* FlowLayout::itemAt(int index) const {
  return _items.value(index);
}

QLayoutItem* FlowLayout::takeAt(int index) {
  // An out-of-range index returns null, which ends the destructor's takeAt(0) loop once the list
  // is empty.
  return index >= 0 && index < _items.size() ? _items.takeAt(index) : nullptr;
}

Qt::Orientations FlowLayout::expandingDirections() const {
  // The layout does not expand either way; it asks only for the space its items need.
  return {};
}

bool FlowLayout::hasHeightForWidth() const {
  return true;
}

int FlowLayout::heightForWidth(int width) const {
  return _arrange(QRect(0, 0, width, 0), false);
}

QList<QLayoutItem*> FlowLayout::_visible_items() const {
  QList<QLayoutItem*> visible;
  for (QLayoutItem* item : _items)
    if (!item->isEmpty()) visible.append(item);
  return visible;
}

int FlowLayout::_cell_width(const QList<QLayoutItem*>& items) const {
  int width = 0;
  for (QLayoutItem* item : items) width = std::max(width, item->sizeHint().width());
  return width;
}

int FlowLayout::columns_for_width(int width) const {
  const int cell = _cell_width(_visible_items());
  if (_grid_columns == 0 || cell <= 0) return std::max(1, _grid_columns);
  // This counts the cells that fit, each with one spacing. Width 500, cell 100 and spacing 10 give
  // (500+10)/110 = 4, clamped to between 1 and the grid maximum.
  return std::clamp((width + _h_spacing) / (cell + _h_spacing), 1, _grid_columns);
}

QSize FlowLayout::minimumSize() const {
  const QList<QLayoutItem*> items = _visible_items();
  QSize size;
  if (_grid_columns > 0) {
    // A cell narrower than its item would cut the item's label.
    size.setWidth(_cell_width(items));
    for (QLayoutItem* item : items)
      size.setHeight(std::max(size.height(), item->sizeHint().height()));
  } else {
    for (QLayoutItem* item : items) size = size.expandedTo(item->minimumSize());
  }
  const QMargins m = contentsMargins();
  return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

QSize FlowLayout::sizeHint() const {
  const QList<QLayoutItem*> items = _visible_items();
  const QMargins m = contentsMargins();
  int width = 0;
  if (_grid_columns > 0) {
    // The hint asks for one line: a maximum of 4 columns with 2 items gives 2 cells and one
    // spacing.
    const int columns = std::min<int>(_grid_columns, std::max<int>(1, int(items.size())));
    width = columns * _cell_width(items) + (columns - 1) * _h_spacing;
  } else {
    for (QLayoutItem* item : items) width += item->sizeHint().width();
    // Free flow hints a single line holding every item plus the spacings between them.
    width += std::max<int>(0, int(items.size()) - 1) * _h_spacing;
  }
  width += m.left() + m.right();
  return {width, heightForWidth(width)};
}

void FlowLayout::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  _arrange(rect, true);
}

int FlowLayout::_arrange(const QRect& rect, bool apply) const {
  const QRect area = rect.marginsRemoved(contentsMargins());
  const QList<QLayoutItem*> items = _visible_items();
  const int available = std::max(0, area.width());

  // Lines of (item, width).
  using Line = QList<std::pair<QLayoutItem*, int>>;
  QList<Line> lines;
  if (_grid_columns > 0) {
    const int columns = columns_for_width(available);
    const int cell =
        std::max(_cell_width(items), (available - (columns - 1) * _h_spacing) / columns);
    for (qsizetype i = 0; i < items.size(); ++i) {
      if (i % columns == 0) lines.append(Line());
      lines.last().append(std::make_pair(items[i], cell));
    }
  } else {
    int x = 0;
    for (QLayoutItem* item : items) {
      const int width = std::clamp(item->sizeHint().width(), item->minimumSize().width(),
                                   std::max(item->minimumSize().width(), available));
      // A line breaks only once it holds an item, so an item wider than the whole width sits alone
      // on its line and never leaves an empty line.
      if (lines.isEmpty() || (x > 0 && x + _h_spacing + width > available)) {
        lines.append(Line());
        x = 0;
      } else if (x > 0) {
        x += _h_spacing;
      }
      lines.last().append(std::make_pair(item, width));
      x += width;
    }
  }

  int y = area.y();
  for (qsizetype l = 0; l < lines.size(); ++l) {
    if (l > 0) y += _v_spacing;
    int line_height = 0;
    for (const auto& [item, width] : lines[l])
      line_height = std::max(line_height, height_at(item, width));
    if (apply) {
      // Items of one line share its middle, so a label sits level with the box beside it.
      int x = area.x();
      for (const auto& [item, width] : lines[l]) {
        // For example, a line height of 30 and an item height of 20 place the item at y + 5.
        const int height = std::min(height_at(item, width), line_height);
        item->setGeometry(QRect(x, y + (line_height - height) / 2, width, height));
        x += width + _h_spacing;
      }
    }
    y += line_height;
  }
  const QMargins m = contentsMargins();
  // The result is the total height including margins. Two lines of 30 with spacing 6 and no
  // margins give 66.
  return y - area.y() + m.top() + m.bottom();
}

}  // namespace talvex
