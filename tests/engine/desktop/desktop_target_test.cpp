// The Desktop target against a notification service on a private session bus (the test runs
// under dbus-run-session): what a pop-up carries, its "Open folder" action, and the words when
// no service is there.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QUrl>

#include <QStandardPaths>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>

#include "core/config.h"
#include "engine/delivery.h"
#include "engine/desktop_notifications.h"
#include "engine/engine.h"
#include "integrations/client_factory.h"
#include "integrations/desktop.h"
#include "support/notification_server.h"
#include "support/private_bus.h"
#include "support/temp_home.h"

namespace talvex {
namespace {

// The notifier's actions arrive through the event loop.
bool process_events_until(const std::function<bool()>& condition, int timeout_ms = 5000) {
  // Pumps the event loop in 20 ms slices until the condition holds or the deadline passes, then
  // checks the condition once more, so a condition met during the last slice still counts as
  // success.
  QDeadlineTimer deadline(timeout_ms);
  while (!condition() && !deadline.hasExpired())
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return condition();
}

// Each test gets a fresh notification service on the session bus and a notifier installed as the
// process-wide one; the notifier's open-folder callback records each folder it is asked to open.
class DesktopTargetTest : public ::testing::Test {
 protected:
  // Skips when no private bus can be made, and asserts that a bus address is set, so the test
  // never posts pop-ups to a user's real session.
  void SetUp() override {
    if (qEnvironmentVariableIsSet("TALVEX_NO_DBUS_RUN_SESSION"))
      GTEST_SKIP() << "dbus-run-session is missing: no private session bus to test on";
    ASSERT_FALSE(qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        << "run under dbus-run-session";
    server = std::make_unique<test::NotificationServer>();
    ASSERT_TRUE(server->registered());
    notifier = std::make_shared<DbusDesktopNotifier>(
        QString(), [this](const QString& folder) { opened << folder; });
    set_desktop_notifier(notifier);
  }
  // Uninstalls the notifier, because its callback captures this fixture and the next test must not
  // reach it.
  void TearDown() override { set_desktop_notifier(nullptr); }

  // Writes the three bytes "img" so the pop-up's picture copy can be compared by content; the path
  // is returned even if the file could not be opened, and the failed EXPECT marks the test.
  std::string make_file(const char* name) {
    const std::string path = (dir.path() / name).string();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (f) {
      std::fputs("img", f);
      std::fclose(f);
    }
    return path;
  }

  // A missing urgency hint reads as 0, because an absent QVariant converts to 0.
  static int urgency(const test::NotifyCall& call) {
    return call.hints.value(QStringLiteral("urgency")).toInt();
  }

  test::TempDir dir;
  std::unique_ptr<test::NotificationServer> server;
  std::shared_ptr<DbusDesktopNotifier> notifier;
  // Folders passed to the open-folder callback, in call order.
  QStringList opened;
};

TEST_F(DesktopTargetTest, PopUpShowsTheTextAndPictureAndItsActionOpensTheRendersFolder) {
  const std::string thumb = make_file("thumb.jpg");
  auto client = make_client({{"type", "desktop"}, {"priority", 2}});
  ASSERT_NE(client, nullptr);
  // The markup characters in the name must reach the summary unchanged, and the folder contains a
  // space, so the action's folder must survive both.
  const std::string text = compose_ready_text("a<b>.png", "/renders/shot 1", "10:00:00", "");
  ASSERT_TRUE(client->send_photo(thumb, text, false));

  const auto calls = server->calls();
  ASSERT_EQ(calls.size(), 1u);
  const test::NotifyCall& call = calls.front();
  EXPECT_EQ(call.app_name, "Talvex");
  EXPECT_EQ(call.app_icon, "app.talvex.Talvex");
  EXPECT_EQ(call.hints.value("desktop-entry").toString(), "app.talvex.Talvex");
  EXPECT_EQ(call.summary, QString::fromUtf8("🎬 New render: a<b>.png"));
  EXPECT_EQ(call.body, QString::fromUtf8("📁 /renders/shot 1\n🕐 10:00:00"));
  // A URI, naming a copy that stays while the pop-up may show it.
  const QUrl picture(call.hints.value("image-path").toString());
  ASSERT_TRUE(picture.isLocalFile()) << picture.toString().toStdString();
  EXPECT_EQ(test::read_file(picture.toLocalFile().toStdString()), "img");
  EXPECT_EQ(urgency(call), 2);
  EXPECT_FALSE(call.hints.contains("suppress-sound"));
  EXPECT_TRUE(call.actions.contains("open-folder"));
  EXPECT_TRUE(call.actions.contains("Open folder"));

  // An action for an unknown id must be ignored; opened ending with exactly one entry shows that
  // only the matching id was acted on.
  server->invoke_action(call.id + 1000, "open-folder");  // someone else's pop-up
  server->invoke_action(call.id, "open-folder");
  ASSERT_TRUE(process_events_until([&] { return !opened.isEmpty(); }));
  EXPECT_EQ(opened, QStringList{"/renders/shot 1"});
}

TEST_F(DesktopTargetTest, ThePictureOutlivesTheThumbnailUntilThePopUpCloses) {
  const std::string thumb = make_file("thumb.jpg");
  auto client = make_client({{"type", "desktop"}});
  ASSERT_TRUE(client->send_photo(thumb, "Title\nBody", false));
  const test::NotifyCall call = server->calls().back();
  // Converts the URI back to a local path so its existence can be checked after the thumbnail is
  // deleted.
  const QString picture = QUrl(call.hints.value("image-path").toString()).toLocalFile();
  std::filesystem::remove(thumb);  // as a delivery does once it is done
  EXPECT_TRUE(QFileInfo::exists(picture)) << picture.toStdString();

  // The close signal arrives over the bus, so the copy's removal is only seen after events have
  // been processed.
  server->close(call.id);
  EXPECT_TRUE(process_events_until([&] { return !QFileInfo::exists(picture); }));
}

// With body-markup, the characters <, > and & in the body are escaped; without it, they go through
// as written. The open-folder action is offered only when the service lists the actions
// capability.
TEST_F(DesktopTargetTest, MarkupGoesOnlyToAServiceThatReadsIt) {
  struct Case {
    const char* what;
    QStringList capabilities;
    const char* body;
    bool actions;
  } cases[] = {
      {"plain text only", {"body"}, "a <b> & c\n📁 /renders", false},
      {"markup", {"body", "body-markup", "actions"}, "a &lt;b&gt; &amp; c\n📁 /renders", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server->set_capabilities(c.capabilities);
    // A notifier asks once per service, so each case has a fresh one.
    set_desktop_notifier(std::make_shared<DbusDesktopNotifier>());
    auto client = make_client({{"type", "desktop"}});
    ASSERT_TRUE(client->send_message("Title\na <b> & c\n📁 /renders", false));
    EXPECT_EQ(server->calls().back().body, QString::fromUtf8(c.body));
    EXPECT_EQ(server->calls().back().actions.contains("open-folder"), c.actions);
  }
}

// After a first successful send, the service disappears; the second delivery must be reported as
// kPassing rather than kRefused.
TEST_F(DesktopTargetTest, AServiceThatWentAwayIsAPassingFailure) {
  auto client = make_client({{"type", "desktop"}});
  ASSERT_TRUE(client->deliver_message("first", false).delivered());
  server.reset();
  const SendResult result = client->deliver_message("second", false);
  EXPECT_EQ(result.outcome, Outcome::kPassing) << result.error;
}

// A service file whose Exec is /bin/false makes the bus try to start a service that exits at once.
// This is reported as a refusal whose error begins with kNoDesktopService; rfind(prefix, 0) == 0
// tests for that prefix.
TEST(DesktopActivation, AServiceTheBusCannotStartMeansNoService) {
  if (QStandardPaths::findExecutable("dbus-daemon").isEmpty()) GTEST_SKIP() << "no dbus-daemon";
  // What an installed daemon that dies without a display looks like to the bus.
  test::TempDir services;
  test::write_file(services.path() / "org.freedesktop.Notifications.service",
                   "[D-BUS Service]\nName=org.freedesktop.Notifications\nExec=/bin/false\n");
  test::PrivateBus bus(services.path());
  ASSERT_FALSE(bus.address().isEmpty());
  // The named connection is what the notifier below is built on; it is disconnected at the end,
  // because this plain test has no TearDown to do it.
  ASSERT_TRUE(QDBusConnection::connectToBus(bus.address(), "spawn-bus").isConnected());
  set_desktop_notifier(std::make_shared<DbusDesktopNotifier>(QStringLiteral("spawn-bus")));
  auto client = make_client({{"type", "desktop"}});
  const SendResult result = client->deliver_message("text", false);
  EXPECT_EQ(result.outcome, Outcome::kRefused);
  EXPECT_EQ(result.error.rfind(kNoDesktopService, 0), 0u) << result.error;
  // The bus's own reason follows.
  EXPECT_NE(result.error.find("exited"), std::string::npos) << result.error;
  EXPECT_EQ(client->test_connection().first, false);
  set_desktop_notifier(nullptr);
  QDBusConnection::disconnectFromBus("spawn-bus");
}

TEST_F(DesktopTargetTest, UrgencyFollowsTheEventAndQuietHoursMakeItLowAndSoundless) {
  // Normal sends use priority 0 and failure sends use failure_priority 2; make_client's second
  // argument picks which one applies.
  const Record target = {{"type", "desktop"}, {"priority", 0}, {"failure_priority", 2}};
  const std::string failure = compose_failure_text("a.exr", "/r", "10:00:00", "File deleted");
  struct Case {
    const char* what;
    bool for_failures;
    bool silent;
    int urgency;
  };
  const Case cases[] = {
      {"plain", false, false, 0},
      {"failure", true, false, 2},
      {"failure in quiet hours", true, true, 0},
  };
  for (const Case& c : cases) {
    auto client = make_client(target, c.for_failures);
    ASSERT_NE(client, nullptr);
    // The failure text has no picture, so no image-path hint is expected; its folder line "/r"
    // still yields the action.
    ASSERT_TRUE(client->send_message(failure, c.silent)) << c.what;
    const test::NotifyCall call = server->calls().back();
    EXPECT_EQ(urgency(call), c.urgency) << c.what;
    EXPECT_EQ(call.hints.contains("suppress-sound"), c.silent) << c.what;
    EXPECT_FALSE(call.hints.contains("image-path")) << c.what;
    // The folder comes from the text's folder line.
    EXPECT_TRUE(call.actions.contains("open-folder")) << c.what;
  }
  // A text that names no folder offers nothing to open.
  auto client = make_client(target);
  ASSERT_TRUE(client->send_message("Just words", false));
  EXPECT_TRUE(server->calls().back().actions.isEmpty());
  EXPECT_EQ(urgency(server->calls().back()), 0);
}

TEST_F(DesktopTargetTest, TheTestShowsARealPopUp) {
  // The unchecked factory is used because warmup_connection and test_connection are the calls
  // under test here.
  auto client = make_client_unchecked({{"type", "desktop"}});
  ASSERT_NE(client, nullptr);
  EXPECT_TRUE(client->warmup_connection());
  const auto [ok, message] = client->test_connection();
  EXPECT_TRUE(ok) << message;
  ASSERT_EQ(server->calls().size(), 1u);
  EXPECT_EQ(server->calls().front().body, "Test notification from Talvex!");
  // The test pop-up has urgency 1 even though this target sets no priority.
  EXPECT_EQ(urgency(server->calls().front()), 1);
}

// Three absences all give the same outcome: a bus without the service, an unreachable bus, and no
// notifier installed. test_connection then reports kNoDesktopService verbatim, delivery is
// refused, and warmup_connection fails.
TEST_F(DesktopTargetTest, WithoutAServiceOrABusItSaysSo) {
  server.reset();  // the bus stays, the service goes
  auto client = make_client({{"type", "desktop"}});
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->test_connection(), std::make_pair(false, std::string(kNoDesktopService)));
  const SendResult result = client->deliver_message("text", false);
  EXPECT_EQ(result.outcome, Outcome::kRefused);
  EXPECT_EQ(result.error, kNoDesktopService);
  EXPECT_FALSE(client->warmup_connection());

  // No bus at all.
  QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"), "no-bus");
  set_desktop_notifier(std::make_shared<DbusDesktopNotifier>(QStringLiteral("no-bus")));
  EXPECT_EQ(client->test_connection(), std::make_pair(false, std::string(kNoDesktopService)));
  QDBusConnection::disconnectFromBus("no-bus");

  // Nothing installed (a platform without one yet).
  set_desktop_notifier(nullptr);
  EXPECT_EQ(client->test_connection(), std::make_pair(false, std::string(kNoDesktopService)));
}

TEST_F(DesktopTargetTest, AWatchedRenderReachesTheDesktopThroughTheEngine) {
  // TempHome keeps the engine's configuration out of the real home directory.
  test::TempHome home;
  AppEngine engine(nullptr);
  Record settings = DEFAULT_CONFIG();
  settings["watch_folder"] = dir.path().string();
  settings["targets"] = Record::array();
  settings["targets"].push_back({{"type", "desktop"}});
  engine._start_watching(MAIN_FOLDER_ID, settings);
  const std::string folder = dir.path().string();
  // Calls the ready handler directly instead of waiting for the watcher; wait_for_deliveries must
  // return before the server's calls are inspected.
  engine._on_file_ready(MAIN_FOLDER_ID, std::make_shared<const Record>(settings), folder + "/a.png",
                        "a.png", folder, "10:00:00");
  engine.wait_for_deliveries();
  ASSERT_EQ(server->calls().size(), 1u);
  EXPECT_EQ(server->calls().front().summary, "🎬 New render: a.png");
  engine._stop_watching();
}

}  // namespace
}  // namespace talvex
