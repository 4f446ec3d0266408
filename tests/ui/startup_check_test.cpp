/*
 * Tests the network check that runs at startup. A dialog probes each notification target, either
 * against the fixture's local HTTP server or a port that refuses connections, and keeps one
 * live-or-offline result per target name. With no live target it offers Retry and Exit. Escape can
 * cancel it while a probe is still in flight. The main window then shows one dot and one label per
 * result. Each test gets a fresh temporary home, a running server and endpoints pointed at that
 * server, all torn down when the test ends.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include <thread>

#include "core/config.h"
#include "support/http_server.h"
#include "support/temp_home.h"
#include "support/widget_helpers.h"
#include "ui/main_window.h"
#include "ui/startup_dialog.h"

namespace talvex {
namespace {

class StartupCheckTest : public ::testing::Test {
 protected:
  test::TempHome home;
  test::HttpServer server;
  // Members are built in the order they are declared, so the server already exists when this takes
  // it.
  test::ScopedEndpoints endpoints{server};

  Record live_discord(const std::string& name) {
    return {{"name", name}, {"type", "discord"}, {"webhook_url", server.url("/hook")}};
  }
  // Nothing listens on port 1: the connection is refused at once.
  Record dead_slack(const std::string& name) {
    return {{"name", name}, {"type", "slack"}, {"webhook_url", "http://127.0.0.1:1/hook"}};
  }

  // Polls instead of blocking: it processes events every 10 ms until the condition holds or `ms`
  // elapses. It calls done() one last time, so a condition met right at the deadline still counts
  // as success.
  static bool spin_until(const std::function<bool()>& done, int ms = 10000) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms) {
      QApplication::processEvents();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  }
};

TEST_F(StartupCheckTest, ProbeResultsKeepListOrderAndMergeEqualNames) {
  Record settings = DEFAULT_CONFIG();
  settings["targets"] = {live_discord("Studio"), dead_slack("Farm"),
                         Record{{"type", "telegram"}, {"bot_token", "1:a"}, {"chat_id", "5"}},
                         Record{{"type", "telegram"}, {"bot_token", "1:b"}}};  // incomplete
  NetworkStartupDialog dialog(settings);
  ASSERT_EQ(dialog.exec(), QDialog::Accepted);
  // The two unnamed Telegram targets share one entry, where the first stood, with the second's
  // result (incomplete: offline).
  ProbeResults expected{{"Studio", true}, {"Farm", false}, {"Telegram Target", false}};
  EXPECT_EQ(dialog.results(), expected);
}

TEST_F(StartupCheckTest, NoTargetsEndsAtOnce) {
  NetworkStartupDialog dialog(DEFAULT_CONFIG());
  EXPECT_EQ(dialog.exec(), QDialog::Accepted);
  EXPECT_TRUE(dialog.results().isEmpty());
}

TEST_F(StartupCheckTest, NoLiveTargetOffersRetryThenSucceeds) {
  Record settings = DEFAULT_CONFIG();
  settings["targets"] = {Record{{"type", "telegram"}, {"bot_token", "1:a"}}};  // no chat id
  NetworkStartupDialog dialog(settings);
  dialog.show();
  auto* retry = test::find_button(&dialog, "Retry Connection");
  auto* exit = test::find_button(&dialog, "Exit App");
  ASSERT_TRUE(retry && exit);
  ASSERT_TRUE(spin_until([&] { return retry->isVisible(); }));
  EXPECT_TRUE(exit->isVisible());
  EXPECT_FALSE(dialog.findChild<QProgressBar*>()->isVisible());
  EXPECT_EQ(dialog.findChild<QLabel*>()->text(),
            "No network connection.\nPlease check your internet and try again.");

  // Retry succeeds only if the dialog reads this later change to `settings`. Before the change,
  // the target lacks a chat id and stays offline.
  settings["targets"][0]["chat_id"] = "7";  // the user fixed the target meanwhile
  test::click(retry);
  ASSERT_TRUE(spin_until([&] { return !dialog.isVisible(); }));
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(dialog.results(), (ProbeResults{{"Telegram Target", true}}));
}

TEST_F(StartupCheckTest, EscapeDuringAProbeEndsCleanly) {
  server.hang("/slow");
  test::ScopedTimeoutCap cap(2);
  Record settings = DEFAULT_CONFIG();
  settings["targets"] = {Record{{"type", "discord"}, {"webhook_url", server.url("/slow")}},
                         live_discord("later")};
  auto* dialog = new NetworkStartupDialog(settings);
  // Escape is sent 200 ms after exec() starts, while the first target's request hangs on /slow.
  QTimer::singleShot(200, dialog, [dialog] { test::key_click(dialog, Qt::Key_Escape); });
  EXPECT_EQ(dialog->exec(), QDialog::Rejected);
  delete dialog;  // waits for the probe, which skips the target it had not reached
  // Only the hanging request ever reached the server, so the second target was never probed.
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(StartupCheckTest, WindowShowsOneDotPerEntry) {
  Record settings = DEFAULT_CONFIG();
  settings["targets"] = {live_discord("Studio"), dead_slack("Farm")};
  save_config(settings);
  App window;  // runs the check on the first turn of the event loop
  // The check runs asynchronously, so this waits until both entries are laid out before reading
  // the labels.
  ASSERT_TRUE(spin_until([&] { return window._conn_layout->count() == 2; }));
  auto dots = window._conn_widget->findChildren<QLabel*>();
  QStringList seen;
  for (QLabel* l : dots) seen << l->objectName() + "=" + l->text();
  EXPECT_EQ(seen, (QStringList{"ConnectionDotLive=●", "ConnectionLabel=Studio",
                               "ConnectionDotOffline=●", "ConnectionLabel=Farm"}));
}

}  // namespace
}  // namespace talvex
