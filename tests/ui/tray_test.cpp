// The tray icon and what the window does with it, offscreen: the menu's actions reach the real
// engine, closing hides only while something is watched, the start-at-login entry appears and
// goes, and a background start resumes what ran last time.
#include <gtest/gtest.h>

#include <QAction>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QSystemTrayIcon>

#include <filesystem>

#include "core/config.h"
#include "engine/engine.h"
#include "support/temp_home.h"
#include "support/widget_helpers.h"
#include "ui/assets.h"
#include "ui/main_window.h"
#include "ui/pages/folder_config_widget.h"
#include "ui/pages/watcher_page.h"
#include "ui/platform/login_start.h"
#include "ui/tray.h"

namespace talvex {
namespace {

namespace fs = std::filesystem;

// The table shows that delivery failing outranks every other flag. Quiet hours count only while
// watching: watching and quiet give quiet_hours, idle and quiet give idle. The watch action's text
// follows the watching flag alone.
TEST(TrayIcon, StateIconAndMenuText) {
  using S = TrayIcon::State;
  struct Case {
    bool watching, quiet, failing;
    S state;
  } cases[] = {
      {false, false, false, S::idle},          {true, false, false, S::watching},
      {true, true, false, S::quiet_hours},     {false, true, false, S::idle},
      {true, true, true, S::delivery_failing}, {false, false, true, S::delivery_failing},
  };
  // Built with a null login facility, so the tray offers no start-at-login choice and login_action
  // stays null.
  TrayIcon tray(nullptr);
  EXPECT_EQ(tray.login_action, nullptr) << "no login facility, no such choice";
  for (const Case& c : cases) {
    // The trace prints the three flags as digits, so "110" reads as watching, quiet hours, not
    // failing.
    SCOPED_TRACE(testing::Message() << c.watching << c.quiet << c.failing);
    tray.set_watching(c.watching);
    tray.set_quiet_hours(c.quiet);
    tray.set_delivery_failing(c.failing);
    EXPECT_EQ(tray.state(), c.state);
    EXPECT_EQ(tray.watch_action->text(), c.watching ? "Stop watching" : "Start watching");
    // The icon file for each state is checked on disk, not only that the tray shows some icon.
    EXPECT_TRUE(QFile::exists(get_asset_path(TrayIcon::icon_file(c.state))));
    EXPECT_FALSE(tray.icon()->icon().isNull());
  }
  // The tooltip repeats whatever status text was set last.
  tray.set_status_text("Watching folder");
  EXPECT_EQ(tray.tool_tip(), "Watching folder");
}

// Each test gets a fresh TempHome and a fresh TempDir, and that directory is the watched folder
// for every case.
class TrayWindowTest : public ::testing::Test {
 protected:
  test::TempHome home;
  test::TempDir renders;

  // Folder mode on `renders` with one target; `extra` keys are added last.
  void store(const Record& extra = Record::object()) {
    // Starting from DEFAULT_CONFIG keeps every default key present, and only the watched folder
    // and the target list are overridden.
    Record rec = DEFAULT_CONFIG();
    rec["watch_folder"] = renders.path().string();
    rec["targets"] = Record::array({Record{{"name", "N"}, {"type", "ntfy"}, {"topic", ""}}});
    // An extra key that already exists is overwritten in place; a key that is new lands after the
    // defaults.
    for (const auto& [key, value] : extra.items()) rec[key] = value;
    // The record is written before any App is built, so the window reads it when it is
    // constructed.
    save_config(rec);
  }
  static FolderConfigWidget* main_panel(App& window) {
    // Returns the main folder's panel through the window's watcher page; the tests using it run in
    // folder mode.
    return window._watcher_page->panel(MAIN_FOLDER_ID);
  }
};

TEST_F(TrayWindowTest, CloseHidesOnlyWhileWatchingWithATray) {
  struct Case {
    const char* name;
    bool tray;
    bool watching;
    // Since the first case hides with the key left out, an absent close_to_tray behaves like true.
    Record close_to_tray;  // null: key absent
    bool hides;
  } cases[] = {
      {"tray, watching", true, true, Record(), true},
      {"tray, watching, hiding on", true, true, true, true},
      {"tray, watching, hiding off", true, true, false, false},
      {"tray, idle", true, false, Record(), false},
      {"no tray, watching", false, true, Record(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Record extra = Record::object();
    // Only non-null values are written, so three of the five cases store no close_to_tray at all.
    if (!c.close_to_tray.is_null()) extra["close_to_tray"] = c.close_to_tray;
    store(extra);
    App window;
    // setup_tray reports whether a tray now exists, so asking for none returns false.
    EXPECT_EQ(window.setup_tray(c.tray), c.tray);
    AppEngine engine(&window);
    window.show();
    if (c.watching) {
      window.start_all_watches();
      // An ASSERT inside the loop ends the whole test, not just this case.
      ASSERT_EQ(engine.running_ids().size(), 1u);
    }
    // An unsaved change in the window's record; reading it back after close shows that both the
    // hiding path and the closing path save.
    window._config["note"] = "kept";
    // QWidget::close returns false when the close event is ignored, which is how hiding to the
    // tray shows up here.
    const bool closed = window.close();
    EXPECT_EQ(closed, !c.hides);
    // Both paths leave the window invisible, so only the return value tells hiding from closing.
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(engine.running_ids().size(), c.watching ? 1u : 0u) << "closing stops nothing";
    EXPECT_EQ(load_config()["note"], "kept") << "hidden or closed, the settings are saved";
    // Each case shuts its engine down, so the next case starts with no watch running.
    engine.shutdown();
  }
}

TEST_F(TrayWindowTest, MenuActionsDriveTheWatchesAndQuitTakesTheClosePath) {
  store();
  App window;
  ASSERT_TRUE(window.setup_tray(true));
  AppEngine engine(&window);
  TrayIcon* tray = window.tray();
  // The resume list is expected to hold the cleaned form of the watched path.
  const QString folder = QDir::cleanPath(QString::fromStdString(renders.path().string()));

  // The same action toggles: with nothing running, this trigger starts only the main folder's
  // watch.
  tray->watch_action->trigger();
  ASSERT_EQ(engine.running_ids(), std::vector<QString>{MAIN_FOLDER_ID});
  EXPECT_TRUE(main_panel(window)->is_watching());
  EXPECT_EQ(tray->state(), TrayIcon::State::watching);
  EXPECT_EQ(tray->tool_tip(), "Watching folder");
  // A start rewrites resume_watches in the settings file at once, here with the one running
  // folder.
  EXPECT_EQ(load_config()["resume_watches"], Record::array({folder.toStdString()}));

  // A stop by hand clears the resume list, so a later background start resumes nothing.
  tray->watch_action->trigger();
  EXPECT_TRUE(engine.running_ids().empty());
  EXPECT_EQ(tray->state(), TrayIcon::State::idle);
  // The two blanks around the middle dot are part of the expected text.
  EXPECT_EQ(tray->tool_tip(), "Idle  ·  not watching");
  EXPECT_EQ(load_config()["resume_watches"], Record::array());

  // The show action makes the window visible even though it was never shown before.
  tray->show_action->trigger();
  EXPECT_TRUE(window.isVisible());

  // Quit closes even while watching: hiding is for the window's own close button.
  tray->watch_action->trigger();
  ASSERT_EQ(engine.running_ids().size(), 1u);
  // A panel change that has not been saved yet; if 42 reaches the file, quitting collected the
  // panels.
  main_panel(window)->_wait_spin->setValue(42);
  // Quit takes the close path but is not turned into hiding, even with a watch running.
  tray->quit_action->trigger();
  EXPECT_FALSE(window.isVisible());
  EXPECT_EQ(load_config()["render_wait_time"], 42) << "the panels were collected and saved";
  // Shutdown stops the watch, yet unlike the stop by hand above it leaves resume_watches naming
  // the folder.
  engine.shutdown();
  EXPECT_EQ(load_config()["resume_watches"], Record::array({folder.toStdString()}))
      << "the stops of the quit keep what ran for the next background start";
}

TEST_F(TrayWindowTest, BackgroundStartResumesWhatRanAndAPlainStartDoesNot) {
  // The same string that store() writes as watch_folder, so a resume entry can match it.
  const std::string folder = renders.path().string();
  struct Case {
    const char* name;
    Record resume;
    bool background;
    bool resumed;
  } cases[] = {
      {"ran, background start", Record::array({folder}), true, true},
      {"ran, plain start", Record::array({folder}), false, false},
      {"another folder ran", Record::array({"/elsewhere"}), true, false},
      {"older file without the key", Record(), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Record extra = Record::object();
    // Left out when null, which stands for a settings file written before the key existed.
    if (!c.resume.is_null()) extra["resume_watches"] = c.resume;
    // A flag left by a run that ended mid-watch: the panel must not start locked.
    extra["is_watching"] = true;
    store(extra);
    App window;
    AppEngine engine(&window);
    // Checked before any resume: building the window clears the stored true flag, so the panel is
    // unlocked.
    EXPECT_FALSE(main_panel(window)->is_watching());
    EXPECT_TRUE(main_panel(window)->_start_btn->isEnabled());
    // Only the background cases call resume_watches; a plain start never does.
    if (c.background) window.resume_watches();
    // One watch starts only when the stored list names this folder; "/elsewhere" and a missing key
    // start none.
    EXPECT_EQ(engine.running_ids().size(), c.resumed ? 1u : 0u);
    EXPECT_EQ(main_panel(window)->is_watching(), c.resumed);
    engine.shutdown();
  }
}

// Deliveries waiting after failed attempts show in the status bar and turn the tray to its
// failing state; once they are through, both clear.
TEST_F(TrayWindowTest, WaitingDeliveriesShowInTheStatusBarAndTheTray) {
  store();
  App window;
  ASSERT_TRUE(window.setup_tray(true));
  // A count of 2 with the failing flag set: the label shows the count and its tooltip carries the
  // detail text.
  window.show_waiting_deliveries(2, true, "N: 2 waiting (HTTP 502)");
  EXPECT_FALSE(window._waiting_label->isHidden());
  EXPECT_EQ(window._waiting_label->text(), "2 deliveries waiting");
  EXPECT_EQ(window._waiting_label->toolTip(), "N: 2 waiting (HTTP 502)");
  EXPECT_EQ(window.tray()->state(), TrayIcon::State::delivery_failing);
  // A zero count with the flag cleared hides the label, and the tray returns to idle because
  // nothing is watched.
  window.show_waiting_deliveries(0, false, "");
  EXPECT_TRUE(window._waiting_label->isHidden());
  EXPECT_EQ(window.tray()->state(), TrayIcon::State::idle);
}

// At login nobody looks at the tray: the connection check waits for the window to be shown.
TEST_F(TrayWindowTest, AWindowStartedInTheTrayChecksConnectionsOnceShown) {
  save_config(DEFAULT_CONFIG());  // no targets: the check ends by itself once it runs
  App window;
  // Queues the startup check instead of running it right away.
  window.defer_startup_check();
  // The check was queued for the first turn of the event loop; this turn runs it.
  QCoreApplication::processEvents();
  // The queued turn has run, but the check has not started, because the window is still hidden.
  EXPECT_FALSE(window._started);
  window.show();
  // Events are processed until _started turns true; showing the window is what lets the check
  // begin.
  EXPECT_TRUE(test::process_events_until([&] { return window._started; }));
  window.hide();
}

TEST_F(TrayWindowTest, NewKeysGoAtTheEndOfAnOlderRecord) {
  store();
  const Record before = load_config();
  std::vector<std::string> older;
  // The keys of the older record, in their stored order.
  for (const auto& [key, value] : before.items()) older.push_back(key);
  { App window; }
  // Only building and destroying a window came between, and the record now holds new keys.
  const Record rec = load_config();
  std::vector<std::string> keys;
  for (const auto& [key, value] : rec.items()) keys.push_back(key);
  // The position of a key, or keys.size() when it is absent, so the value checks below also catch
  // a missing key.
  const auto at = [&](const std::string& key) {
    return std::find(keys.begin(), keys.end(), key) - keys.begin();
  };
  // Every key of the older record keeps its place ahead of the first new key.
  for (const std::string& key : older) EXPECT_LT(at(key), at("close_to_tray")) << key;
  // resume_watches comes directly after close_to_tray.
  EXPECT_EQ(at("resume_watches"), at("close_to_tray") + 1);
  EXPECT_EQ(rec["close_to_tray"], true);
  EXPECT_EQ(rec["resume_watches"], Record::array());
}

TEST(LoginStart, AutostartEntryWrittenAndRemoved) {
  test::TempHome home;
  const QString home_dir = QString::fromStdString(home.path().string());
  struct Case {
    const char* name;
    const char* xdg_config_home;  // nullptr: unset
    QString expected_dir;
  } cases[] = {
      {"default", nullptr, home_dir + "/.config/autostart"},
      {"XDG_CONFIG_HOME", "/set-below", home_dir + "/xdg/autostart"},
      {"relative XDG_CONFIG_HOME is ignored", "relative/dir", home_dir + "/.config/autostart"},
  };
  // Both the value and whether it was set are kept, so the variable can be restored exactly, unset
  // included.
  const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
  const bool had = qEnvironmentVariableIsSet("XDG_CONFIG_HOME");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // "/set-below" is a marker: the real value depends on the temporary home, so it is built here
    // at run time.
    if (!c.xdg_config_home)
      qunsetenv("XDG_CONFIG_HOME");
    else if (QByteArray(c.xdg_config_home) == "/set-below")
      qputenv("XDG_CONFIG_HOME", (home_dir + "/xdg").toUtf8());
    else
      qputenv("XDG_CONFIG_HOME", c.xdg_config_home);
    // The entry file is named after the first argument plus ".desktop"; the second argument
    // becomes its Exec line.
    platform::XdgAutostart autostart("app.talvex.Talvex", "talvex --background");
    const QString path = c.expected_dir + "/app.talvex.Talvex.desktop";
    EXPECT_EQ(autostart.entry_path(), path);
    // A fresh home holds no entry yet.
    EXPECT_FALSE(autostart.is_enabled());

    // Through the tray's checkable action, as the user does it.
    TrayIcon tray(&autostart);
    // With a facility given, the tray offers the checkable choice.
    ASSERT_NE(tray.login_action, nullptr);
    EXPECT_FALSE(tray.login_action->isChecked());
    // Checking the choice writes the entry file.
    tray.login_action->trigger();
    ASSERT_TRUE(autostart.is_enabled());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Lines are compared whole, so "Exec=talvex --background" must match exactly.
    const QStringList lines = QString::fromUtf8(file.readAll()).split('\n');
    EXPECT_EQ(lines.value(0), "[Desktop Entry]");
    EXPECT_TRUE(lines.contains("Type=Application"));
    EXPECT_TRUE(lines.contains("Exec=talvex --background"));
    // A second tray reads the state from the facility when built, so its choice starts checked.
    EXPECT_EQ(TrayIcon(&autostart).login_action->isChecked(), true) << "read back at start";

    // Unchecking deletes the file instead of rewriting it.
    tray.login_action->trigger();
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_FALSE(autostart.is_enabled());
  }
  // Restores the variable as it was before the test, unset included.
  if (had)
    qputenv("XDG_CONFIG_HOME", saved);
  else
    qunsetenv("XDG_CONFIG_HOME");
}

TEST(LoginStart, AFailedWriteUnchecksAndSaysWhy) {
  test::TempHome home;
  const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
  const bool had = qEnvironmentVariableIsSet("XDG_CONFIG_HOME");
  // Unset, so the entry belongs under the home's .config.
  qunsetenv("XDG_CONFIG_HOME");
  // A file where the autostart folder belongs.
  fs::create_directories(home.path() / ".config");
  // A plain file named autostart stands where the folder must be created, so writing the entry
  // fails.
  test::write_file(home.path() / ".config" / "autostart", "x");
  platform::XdgAutostart autostart("app.talvex.Talvex", "talvex --background");
  TrayIcon tray(&autostart);
  QStringList failures;
  // Collects each reason the tray reports through login_failed.
  QObject::connect(&tray, &TrayIcon::login_failed, [&](const QString& why) { failures << why; });
  tray.login_action->trigger();
  // A failed write leaves the choice unchecked instead of showing a state that is not on disk.
  EXPECT_FALSE(tray.login_action->isChecked());
  ASSERT_EQ(failures.size(), 1);
  // The reason names the autostart location.
  EXPECT_TRUE(failures[0].contains("autostart")) << failures[0].toStdString();
  if (had) qputenv("XDG_CONFIG_HOME", saved);
}

// The desktop's session settings switch an entry off by a key rather than by removing it.
TEST(LoginStart, AnEntryTheDesktopSwitchedOffIsOff) {
  test::TempHome home;
  const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
  const bool had = qEnvironmentVariableIsSet("XDG_CONFIG_HOME");
  qunsetenv("XDG_CONFIG_HOME");
  platform::XdgAutostart autostart("app.talvex.Talvex", "talvex --background");
  // An empty optional means the write succeeded.
  ASSERT_FALSE(autostart.set_enabled(true).has_value());
  // The entry as written, which each case starts from.
  const std::string written = test::read_file(autostart.entry_path().toStdString());
  struct Case {
    const char* name;
    std::string added;
    bool enabled;
  } cases[] = {
      {"as written", "", true},
      {"hidden", "Hidden=true\n", false},
      {"not hidden", "Hidden=false\n", true},
      {"switched off in GNOME", "X-GNOME-Autostart-enabled=false\n", false},
      {"a key of another group", "[Desktop Action x]\nHidden=true\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so additions never pile up.
    std::string text = written;
    // The desktop turns an entry off by changing the key it wrote.
    const std::string on = "X-GNOME-Autostart-enabled=true\n";
    // Only the GNOME case removes the written true line, so the file holds the false value alone.
    if (c.added.rfind("X-GNOME", 0) == 0) text.erase(text.find(on), on.size());
    // In the last case the key follows a new group header, so it belongs to that group and the
    // entry stays on.
    text += c.added;
    test::write_file(autostart.entry_path().toStdString(), text);
    // is_enabled reads the file again on each call.
    EXPECT_EQ(autostart.is_enabled(), c.enabled);
  }
  if (had) qputenv("XDG_CONFIG_HOME", saved);
}

// A plain path stays bare. A path with a blank is quoted, and % is doubled. An embedded double
// quote becomes two backslashes and the quote, inside the surrounding quotes.
TEST(LoginStart, AProgramPathIsQuotedForTheExecLine) {
  struct Case {
    const char* path;
    const char* exec;
  } cases[] = {
      {"/usr/bin/talvex", "/usr/bin/talvex"},
      {"/opt/my apps/talvex", "\"/opt/my apps/talvex\""},
      {"/opt/100%/talvex", "\"/opt/100%%/talvex\""},
      {"/opt/a\"b/talvex", "\"/opt/a\\\\\"b/talvex\""},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::exec_program(c.path), c.exec) << c.path;
}

TEST(LoginStart, BackgroundCommandRunsThisProgram) {
  const QString command = platform::background_command();
  // The command runs the current program with the background flag appended.
  EXPECT_TRUE(command.endsWith(" --background"));
  // The test binary is not the installed program, so its own path is named.
  EXPECT_TRUE(command.startsWith('/') || command.startsWith('"')) << command.toStdString();
}

}  // namespace
}  // namespace talvex
