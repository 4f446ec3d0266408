// A layout that keeps a row of controls whole at any width: items go left to right and wrap to
// a new line where the next one would not fit, so nothing ends past the edge of a narrow window.
#pragma once

#include <QLayout>
#include <QList>
#include <QRect>
#include <QSize>

namespace talvex {

class FlowLayout : public QLayout {
 public:
  explicit FlowLayout(QWidget* parent = nullptr, int h_spacing = 12, int v_spacing = 8);
  ~FlowLayout() override;

  // Grid mode: every item takes the widest item's width and a line holds at most `max_columns`,
  // so the items read as a grid of as many columns as fit, the spare width shared between them.
  // 0 returns to plain flow, where each item keeps its own width.
  void set_grid_columns(int max_columns);
  // The number of items per line at `width` in grid mode (the last line may hold fewer).
  int columns_for_width(int width) const;

  void addItem(QLayoutItem* item) override;
  int count() const override;
  QLayoutItem* itemAt(int index) const override;
  QLayoutItem* takeAt(int index) override;
  Qt::Orientations expandingDirections() const override;
  bool hasHeightForWidth() const override;
  int heightForWidth(int width) const override;
  QSize minimumSize() const override;
  QSize sizeHint() const override;
  void setGeometry(const QRect& rect) override;

 private:
  // Places the items in `rect` (only measures when `apply` is false); returns the height used.
  int _arrange(const QRect& rect, bool apply) const;
  QList<QLayoutItem*> _visible_items() const;
  int _cell_width(const QList<QLayoutItem*>& items) const;

  QList<QLayoutItem*> _items;
  int _h_spacing;
  int _v_spacing;
  int _grid_columns = 0;
};

}  // namespace talvex
