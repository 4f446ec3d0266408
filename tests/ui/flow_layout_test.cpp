// The wrapping layout: as many grid columns as fit (at most the cap), rows that wrap whole
// items, and a height that grows with the lines.
#include <gtest/gtest.h>

#include <QWidget>

#include <vector>

#include "ui/components/flow_layout.h"

namespace talvex {
namespace {

// A host with `count` fixed-size items of `item_width` x 20.
struct Host {
  Host(int count, int item_width, int grid_columns) {
    layout = new FlowLayout(&widget, 10, 5);
    layout->set_grid_columns(grid_columns);
    for (int i = 0; i < count; ++i) {
      auto* item = new QWidget(&widget);
      item->setFixedSize(item_width, 20);
      items.push_back(item);
      layout->addWidget(item);
    }
  }
  // Lays the items out at `width` and returns the number of distinct lines.
  int lay_out(int width) {
    layout->setGeometry(QRect(0, 0, width, layout->heightForWidth(width)));
    std::vector<int> tops;
    for (QWidget* item : items) {
      if (item->isHidden()) continue;
      EXPECT_GE(item->x(), 0);
      EXPECT_LE(item->geometry().right(), width - 1) << "item past the edge at " << width;
      if (tops.empty() || tops.back() != item->y()) tops.push_back(item->y());
    }
    return int(tops.size());
  }
  QWidget widget;
  FlowLayout* layout;
  std::vector<QWidget*> items;
};

TEST(FlowLayout, GridTakesAsManyColumnsAsFitUpToItsCap) {
  struct Case {
    int width;
    int columns;
    int lines;
  };
  // 15 items of 100 px with 10 px between them, at most 5 to a line.
  const Case cases[] = {{1000, 5, 3}, {540, 5, 3},  {539, 4, 4}, {430, 4, 4},
                        {320, 3, 5},  {100, 1, 15}, {60, 1, 15}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    Host host(15, 100, 5);
    EXPECT_EQ(host.layout->columns_for_width(c.width), c.columns);
    if (c.width >= 100) {
      EXPECT_EQ(host.lay_out(c.width), c.lines);
    }
    // The height follows the lines: 20 px each, 5 px between.
    EXPECT_EQ(host.layout->heightForWidth(c.width), c.lines * 20 + (c.lines - 1) * 5);
  }
  // Reading order is kept: row-major, so the first line holds the first items.
  Host host(15, 100, 5);
  host.lay_out(430);
  EXPECT_EQ(host.items[3]->y(), host.items[0]->y());
  EXPECT_GT(host.items[4]->y(), host.items[0]->y());
  EXPECT_EQ(host.items[4]->x(), host.items[0]->x());
  // Never narrower than one whole item, so no label is cut.
  EXPECT_EQ(host.layout->minimumSize().width(), 100);
}

TEST(FlowLayout, RowsWrapWholeItemsAndHiddenOnesTakeNoPlace) {
  Host host(3, 150, 0);
  EXPECT_EQ(host.layout->sizeHint().width(), 3 * 150 + 2 * 10);
  EXPECT_EQ(host.lay_out(470), 1);
  EXPECT_EQ(host.lay_out(469), 2);
  EXPECT_EQ(host.lay_out(150), 3);

  host.items[1]->hide();
  EXPECT_EQ(host.lay_out(310), 1);
  EXPECT_EQ(host.items[2]->x(), 160);
}

}  // namespace
}  // namespace talvex
