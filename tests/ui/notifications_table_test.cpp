// The targets table inside the real window, at the smallest and the default window size in both
// themes: names stay readable, long results give way, nothing scrolls sideways.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QDateTime>
#include <QHeaderView>
#include <QPushButton>
#include <QScrollBar>
#include <QTableWidget>

#include "core/config.h"
#include "support/temp_home.h"
#include "support/widget_helpers.h"
#include "ui/main_window.h"
#include "ui/pages/notifications_page.h"
#include "ui/sidebar.h"
#include "ui/theme.h"

namespace talvex {
namespace {

int hint_width(QTableWidget* table, int row, int column) {
  return static_cast<QAbstractItemView*>(table)
      ->sizeHintForIndex(table->model()->index(row, column))
      .width();
}

TEST(NotificationsTable, NamesKeepTheirWidthAndDetailsGiveWay) {
  test::TempHome home;
  const std::string long_name(90, 'N');
  Record settings = DEFAULT_CONFIG();
  settings["targets"] = Record::array({
      {{"name", "Studio Discord"}, {"type", "discord"}, {"webhook_url", "https://x.invalid/h"}},
      {{"name", "Pop-ups on this computer"}, {"type", "desktop"}},
      {{"name", "Night shift"}, {"type", "gotify"}, {"gotify_url", std::string(200, 'u')}},
      {{"name", long_name}, {"type", "ntfy"}, {"topic", "t"}},
  });
  const QString long_error = QStringLiteral(
      "No desktop notification service on this session, and nothing to fall back to");

  struct Size {
    int width, height;
  };
  for (const char* theme : {"dark", "light"}) {
    for (const Size size : {Size{840, 620}, Size{940, 700}}) {
      SCOPED_TRACE(std::string(theme) + " " + std::to_string(size.width));
      settings["theme"] = theme;
      save_config(settings);
      App window;
      window.defer_startup_check();
      window.resize(size.width, size.height);
      window.show();
      test::click(window._sidebar->btn_notifications);
      NotificationsPage* page = window._notifications_page;
      QTableWidget* table = page->_table;
      const auto now = QDateTime::currentMSecsSinceEpoch();
      const Record& targets = window._config["targets"];
      for (std::size_t i = 0; i < targets.size(); ++i)
        page->show_delivery_result(targets[i], false, long_error, now);
      // Showing lays the window out at once; no event loop turn, which would start the
      // connectivity check with its modal dialog.
      ASSERT_TRUE(table->isVisible());

      const int viewport = table->viewport()->width();
      EXPECT_EQ(table->horizontalScrollBar()->maximum(), 0);
      EXPECT_FALSE(table->horizontalScrollBar()->isVisible());
      // The detail column ends where the view does.
      EXPECT_EQ(table->columnViewportPosition(1) + table->columnWidth(1), viewport);
      EXPECT_GE(table->columnWidth(0), table->horizontalHeader()->sectionSizeHint(0));
      for (int row = 0; row < 3; ++row) {
        SCOPED_TRACE(row);
        EXPECT_GE(table->columnWidth(0), hint_width(table, row, 0));
        // The detail is cut at the column's end; the whole of it is in the tooltip.
        EXPECT_GT(hint_width(table, row, 1), table->columnWidth(1));
        EXPECT_TRUE(table->item(row, 1)->toolTip().contains(table->item(row, 1)->text()));
      }
      // A name past the cap gives way, whole in its tooltip, and leaves the detail room.
      EXPECT_LT(table->columnWidth(0), hint_width(table, 3, 0));
      EXPECT_TRUE(table->item(3, 0)->toolTip().startsWith(QString::fromStdString(long_name)));
      EXPECT_GE(table->columnWidth(1), viewport / 2);
    }
  }
}

}  // namespace
}  // namespace talvex
