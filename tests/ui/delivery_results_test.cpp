// Delivery results in the window: the real engine sends to the local server, and each target's
// row on the Notifications page and its dot in the status bar follow its latest attempt.
#include <gtest/gtest.h>

#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QRegularExpression>
#include <QTableWidget>

#include <memory>
#include <string>

#include "common/palette.h"
#include "core/config.h"
#include "engine/engine.h"
#include "support/http_server.h"
#include "support/temp_home.h"
#include "support/widget_helpers.h"
#include "ui/main_window.h"
#include "ui/pages/notifications_page.h"

namespace talvex {
namespace {

QColor palette_colour(std::string_view key) {
  const std::string_view value = P.get(key, "");
  return QColor(QString::fromUtf8(value.data(), qsizetype(value.size())));
}

// The colour at the middle of a row's dot; invalid when the row has none.
QColor dot_colour(QTableWidget* table, int row) {
  const QIcon icon = table->item(row, 0)->icon();
  if (icon.isNull()) return {};
  const QImage image = icon.pixmap(12, 12).toImage();
  return image.pixelColor(image.width() / 2, image.height() / 2);
}

QString status_dot(App& window, const QString& name) {
  for (QWidget* entry : window._conn_widget->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    const auto* label = entry->findChild<QLabel*>(QStringLiteral("ConnectionLabel"));
    if (!label || label->text() != name) continue;
    for (const QLabel* dot : entry->findChildren<QLabel*>())
      if (dot != label) return dot->objectName();
  }
  return {};
}

class DeliveryResultsTest : public ::testing::Test {
 protected:
  test::TempHome home;
  test::TempDir dir;
  test::HttpServer server;

  Record gotify(const std::string& name, const std::string& path) {
    return {{"name", name},
            {"type", "gotify"},
            {"gotify_url", server.url(path)},
            {"gotify_token", "t"}};
  }

  // One failed render reported to every target of the window's record.
  void report_one(AppEngine& engine, App& window) {
    Record settings = window._config;
    settings["watch_folder"] = dir.path().string();
    if (engine.running_ids().empty()) engine._start_watching(MAIN_FOLDER_ID, settings);
    engine._on_file_failed(MAIN_FOLDER_ID, std::make_shared<const Record>(settings), "/r/a.exr",
                           "a.exr", "/r", "12:00:00", "File deleted");
  }
};

TEST_F(DeliveryResultsTest, RowsAndDotsFollowEachTargetsLatestAttempt) {
  server.respond("/down", 400, "{}");
  Record settings = load_config();
  settings["targets"] = Record::array({gotify("Up", "/up"), gotify("Down", "/down")});
  save_config(settings);

  App window;
  window.defer_startup_check();
  window._update_footer_connections({{QStringLiteral("Up"), true}, {QStringLiteral("Down"), true}});
  AppEngine engine(&window);
  QTableWidget* table = window._notifications_page->_table;
  const QString up_detail = QString::fromStdString("URL: " + server.url("/up"));
  const QString down_detail = QString::fromStdString("URL: " + server.url("/down"));

  // Nothing sent yet: the rows and dots are what they were.
  EXPECT_FALSE(dot_colour(table, 0).isValid());
  EXPECT_EQ(table->item(1, 1)->text(), down_detail);

  report_one(engine, window);
  ASSERT_TRUE(test::process_events_until(
      [&] {
        return table->item(0, 1)->text() != up_detail && table->item(1, 1)->text() != down_detail;
      },
      20000));
  const QString time = QStringLiteral("(\\d+ \\w+ )?\\d\\d:\\d\\d");
  EXPECT_TRUE(
      QRegularExpression(
          QStringLiteral("^%1  ·  Delivered %2$").arg(QRegularExpression::escape(up_detail), time))
          .match(table->item(0, 1)->text())
          .hasMatch())
      << table->item(0, 1)->text().toStdString();
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^%1  ·  Failed %2: HTTP 400")
                                     .arg(QRegularExpression::escape(down_detail), time))
                  .match(table->item(1, 1)->text())
                  .hasMatch())
      << table->item(1, 1)->text().toStdString();
  EXPECT_EQ(dot_colour(table, 0), palette_colour("green"));
  EXPECT_EQ(dot_colour(table, 1), palette_colour("red"));
  EXPECT_EQ(status_dot(window, QStringLiteral("Up")), QStringLiteral("ConnectionDotLive"));
  EXPECT_EQ(status_dot(window, QStringLiteral("Down")), QStringLiteral("ConnectionDotOffline"));

  // The service is back: the next delivery turns the row green, and the user's selection stays.
  table->selectRow(1);
  server.respond("/down", 200, "{}");
  report_one(engine, window);
  ASSERT_TRUE(test::process_events_until(
      [&] { return table->item(1, 1)->text().contains(QStringLiteral("Delivered")); }, 20000));
  EXPECT_EQ(dot_colour(table, 1), palette_colour("green"));
  EXPECT_EQ(status_dot(window, QStringLiteral("Down")), QStringLiteral("ConnectionDotLive"));
  EXPECT_EQ(table->currentRow(), 1);
  engine.shutdown();
}

}  // namespace
}  // namespace talvex
