// The Watcher page with the real engine: starts, refusals and locking, mode changes while a watch
// runs, saves reaching the settings file, and one render travelling to a local service.
#include <gtest/gtest.h>

#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTextBlock>
#include <QTextEdit>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/config.h"
#include "engine/engine.h"
#include "support/http_server.h"
#include "support/media_maker.h"
#include "support/temp_home.h"
#include "ui/main_window.h"
#include "ui/pages/watcher_page.h"
#include "watcher_test_support.h"

namespace talvex {
namespace {

using test::wait_until;

// The window as the engine sees it: the page, the status line, and refusals kept as text.
class Window : public EngineWindow {
 public:
  // The engine reaches the panels through this page, so build() sets it before making the engine.
  EngineWatcherPage* watcher_page() override { return page; }
  // Only the text is kept; the second argument is ignored.
  void set_status(const QString& text, const QString&) override { status = text; }
  // Each refusal is kept as "title: text", so a test can compare it whole.
  void show_critical(const QString& title, const QString& text) override {
    refusals.push_back(title + ": " + text);
  }

  WatcherPage* page = nullptr;
  QString status;
  std::vector<QString> refusals;
};

class WatcherEngineTest : public ::testing::Test {
 protected:
  // Rebuilds page and engine over a fresh record, so one test can run several modes.
  void build(const std::string& mode) {
    // Shuts the engine down and resets it before the page, since the engine reaches the page
    // through the window.
    TearDown();
    window.refusals.clear();
    window.status.clear();
    settings = DEFAULT_CONFIG();
    settings["watch_mode"] = mode;
    // The gotify target points at the local HttpServer, so deliveries land in server.requests().
    settings["targets"] = Record::array({Record{{"name", "local"},
                                                {"type", "gotify"},
                                                {"gotify_url", server.base_url()},
                                                {"gotify_token", "tok"}}});
    // The page works on settings itself, so settings must outlive it.
    page = std::make_unique<WatcherPage>(settings);
    window.page = page.get();
    engine = std::make_unique<AppEngine>(&window);
  }

  // Calling it again after build() does nothing more, because both pointers are already null.
  void TearDown() override {
    if (engine) engine->shutdown();
    engine.reset();
    page.reset();
  }

  FolderConfigWidget* panel(const QString& id) const {
    FolderConfigWidget* p = page->panel(id);
    // EXPECT rather than ASSERT lets the helper return a value; a missing panel comes back null
    // and the test fails.
    EXPECT_NE(p, nullptr) << id.toStdString();
    return p;
  }
  void start(const QString& id, const QString& path) {
    // Types the path, then clicks START, as a user does.
    panel(id)->_path_edit->setText(path);
    panel(id)->_start_btn->click();
  }
  std::vector<QString> running() const { return engine->running_ids(); }
  // The document's last block is its last line.
  static QString last_line(QTextEdit* log) { return log->document()->lastBlock().text(); }
  static QString dir(const test::TempDir& d) { return QString::fromStdString(d.path().string()); }

  test::TempHome home;
  test::TempDir watch_dir;
  test::HttpServer server;
  Window window;
  Record settings;
  std::unique_ptr<WatcherPage> page;
  // Declared last, so it is destroyed first, before the page and window it uses.
  std::unique_ptr<AppEngine> engine;
};

TEST_F(WatcherEngineTest, StartWithAnEmptyPathIsRefusedAndThePanelStaysOpen) {
  build("folder");
  // A path of blanks counts as empty.
  start(MAIN_FOLDER_ID, "   ");
  EXPECT_EQ(window.refusals,
            std::vector<QString>{
                "Missing Field: Select a watch folder or provide the full file path to watch."});
  EXPECT_TRUE(running().empty());
  FolderConfigWidget* p = panel(MAIN_FOLDER_ID);
  EXPECT_FALSE(p->is_watching());
  EXPECT_TRUE(p->_start_btn->isEnabled());
  // The hidden banner shows the panel never locked.
  EXPECT_TRUE(p->_banner->isHidden());
}

TEST_F(WatcherEngineTest, StartAndStopLockUnlockAndLog) {
  struct Case {
    std::string mode;
    QString id;
    QString path;  // relative to the watched directory
    QString label;
    // Only multi-folder lines in the global log carry the folder's name in brackets.
    bool prefixed;
  };
  const std::vector<Case> cases = {
      {"folder", MAIN_FOLDER_ID, "", "folder", false},
      {"file", MAIN_FOLDER_ID, "/out.mov", "file", false},
      {"multi_folder", "folder_0", "", "multiple folders", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    build(c.mode);
    // In file mode the watched path is a file inside the temporary directory.
    const QString path = dir(watch_dir) + c.path;
    start(c.id, path);
    // The message is only built when the list is not empty, so front() has an element.
    ASSERT_TRUE(window.refusals.empty()) << window.refusals.front().toStdString();
    EXPECT_EQ(running(), std::vector<QString>{c.id});
    FolderConfigWidget* p = panel(c.id);
    EXPECT_TRUE(p->is_watching());
    EXPECT_FALSE(p->_start_btn->isEnabled());
    EXPECT_FALSE(p->_options_card->isEnabled());
    EXPECT_FALSE(p->_banner->isHidden());
    // The panel's record stores the started path as watch_folder in every mode.
    EXPECT_EQ(p->config()["watch_folder"], path.toStdString());
    // Rich text shows the engine's two blanks after the mark as one.
    const QString started = "▶ Started watching " + c.label + ": " + path;
    EXPECT_EQ(last_line(p->_log), started);
    // The prefix is the directory's last path component in brackets.
    const QString prefix = c.prefixed ? "[" + QDir(dir(watch_dir)).dirName() + "] " : "";
    EXPECT_EQ(last_line(page->_global_log), prefix + started);

    p->_stop_btn->click();
    EXPECT_TRUE(running().empty());
    EXPECT_FALSE(p->is_watching());
    EXPECT_TRUE(p->_options_card->isEnabled());
    EXPECT_EQ(last_line(p->_log), "■ Stopped");
    // The status line goes back to idle after the stop.
    EXPECT_EQ(window.status, "Idle  ·  not watching");
  }
}

TEST_F(WatcherEngineTest, SavesReachTheSettingsFile) {
  build("folder");
  // Clicking a mode saves to the file at once, without waiting for an autosave.
  page->_radio_multi->click();
  EXPECT_EQ(load_config()["watch_mode"], "multi_folder");
  page->_add_folder_btn->click();
  Record stored = load_config();
  ASSERT_EQ(stored["watch_folders"].size(), 2u);
  // The added record equals a new folder record made from the same settings.
  EXPECT_EQ(stored["watch_folders"][1], new_folder_record(settings));

  // An autosave writes the whole record, the panel's folder record included.
  panel("folder_0")->_wait_spin->setValue(3);
  // The autosave comes later, so the file is polled until it holds the value.
  ASSERT_TRUE(
      wait_until([] { return load_config()["watch_folders"][0]["render_wait_time"] == 3; }));
}

TEST_F(WatcherEngineTest, ModeChangesLeaveRunningWatchesReachable) {
  // Folder -> Single File -> Folder: the rebuilt panel comes back locked and its STOP stops.
  build("folder");
  start(MAIN_FOLDER_ID, dir(watch_dir));
  page->_radio_file->click();
  page->_radio_folder->click();
  EXPECT_EQ(running(), std::vector<QString>{MAIN_FOLDER_ID});
  EXPECT_TRUE(panel(MAIN_FOLDER_ID)->is_watching());
  panel(MAIN_FOLDER_ID)->_stop_btn->click();
  EXPECT_TRUE(running().empty());
  EXPECT_FALSE(panel(MAIN_FOLDER_ID)->is_watching());

  // Folder -> Multiple Folders: the main watch goes on; its lines reach the global log alone.
  start(MAIN_FOLDER_ID, dir(watch_dir));
  page->_radio_multi->click();
  EXPECT_EQ(running(), std::vector<QString>{MAIN_FOLDER_ID});
  // The main id has no panel in the multi view, so the line reaches only the global log, without a
  // prefix.
  engine->_log_append("frame done", "#007AFF", MAIN_FOLDER_ID);
  EXPECT_EQ(last_line(page->_global_log), "frame done");
  // An empty plain text shows that no line reached the folder_0 panel.
  EXPECT_EQ(panel("folder_0")->_log->toPlainText(), "");
  // Stopped through the engine directly, so the next part starts with nothing running.
  engine->_stop_watching(MAIN_FOLDER_ID);

  // Multiple Folders: an added tab's watch keeps its id through a rebuild, and STOP stops it.
  page->_add_folder_btn->click();
  // The newest tab is last, and its id has the random form.
  const QString added = page->panels().back().first;
  start(added, dir(watch_dir));
  EXPECT_EQ(running(), std::vector<QString>{added});
  page->_radio_folder->click();
  page->_radio_multi->click();
  ASSERT_NE(page->panel(added), nullptr);
  EXPECT_TRUE(panel(added)->is_watching());
  engine->_log_append("still here", "#007AFF", added);
  EXPECT_EQ(last_line(panel(added)->_log), "still here");
  panel(added)->_stop_btn->click();
  EXPECT_TRUE(running().empty());
  EXPECT_FALSE(panel(added)->is_watching());
}

TEST_F(WatcherEngineTest, DroppedRenderReachesTheServiceAndTheLog) {
  build("folder");
  // A wait of 1 keeps the time before delivery short.
  panel(MAIN_FOLDER_ID)->_wait_spin->setValue(1);
  start(MAIN_FOLDER_ID, dir(watch_dir));
  ASSERT_EQ(running(), std::vector<QString>{MAIN_FOLDER_ID});
  // The file is copied only once the folder is observed, so the event cannot arrive before the
  // watch does.
  ASSERT_TRUE(wait_until([&] { return engine->is_observing(MAIN_FOLDER_ID); }));
  std::filesystem::copy_file(test::media::prores_mov(), watch_dir.path() / "final_comp.mov");

  // Up to twenty seconds for the wait, the checks and the delivery to arrive.
  ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(20)));
  const test::RecordedRequest request = server.requests().front();
  EXPECT_EQ(request.path, "/message");
  EXPECT_NE(request.json()["message"].get<std::string>().find("final_comp.mov"), std::string::npos);
  // The log is filled after the delivery, so it is polled too.
  ASSERT_TRUE(wait_until(
      [&] { return panel(MAIN_FOLDER_ID)->_log->toPlainText().contains("final_comp.mov"); }));
  EXPECT_TRUE(page->_global_log->toPlainText().contains("final_comp.mov"));
}

// Quitting while a watch runs stores the panel's `is_watching`. No watch runs at the next start,
// so nothing may start locked: the real window and engine, quit and started again.
TEST(Restart, AfterQuittingWhileWatchingNothingStartsLocked) {
  struct Case {
    std::string mode;
    QString id;
    std::string file;  // watched in file mode
  };
  const Case cases[] = {
      {"folder", MAIN_FOLDER_ID, ""},
      {"file", MAIN_FOLDER_ID, "/out.mov"},
      {"multi_folder", "folder_0", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // Fresh per case, so each case has its own settings file, folder and server.
    test::TempHome home;
    test::TempDir watch_dir;
    test::HttpServer server;
    Record stored = DEFAULT_CONFIG();
    stored["watch_mode"] = c.mode;
    stored["targets"] = Record::array({Record{{"name", "local"},
                                              {"type", "gotify"},
                                              {"gotify_url", server.base_url()},
                                              {"gotify_token", "tok"}}});
    // Written before the first window reads it.
    save_config(stored);

    {
      // The first run lives only inside this block.
      App window;
      AppEngine engine(&window);
      FolderConfigWidget* panel = window._watcher_page->panel(c.id);
      ASSERT_NE(panel, nullptr);
      panel->_path_edit->setText(QString::fromStdString(watch_dir.path().string() + c.file));
      panel->_start_btn->click();
      ASSERT_TRUE(panel->is_watching());
      // Quitting: the window's final save, then the engine's shutdown.
      window.close();
      engine.shutdown();
    }

    // The second run reads the file the first one left.
    App window;
    AppEngine engine(&window);
    ASSERT_FALSE(window._watcher_page->panels().empty());
    // Every panel is checked, not only the one that was started.
    for (const auto& [id, panel] : window._watcher_page->panels()) {
      SCOPED_TRACE(id.toStdString());
      EXPECT_FALSE(panel->is_watching());
      EXPECT_TRUE(panel->_start_btn->isEnabled());
      EXPECT_FALSE(panel->_stop_btn->isEnabled());
      EXPECT_TRUE(panel->_options_card->isEnabled());
      EXPECT_TRUE(panel->_banner->isHidden());
    }
    // The start-up save writes the cleared flag back.
    const Record file = load_config();
    // In multi-folder mode the flag lives on the folder record; in the single modes it lives on
    // the top record.
    const Record& record = c.mode == "multi_folder" ? file["watch_folders"][0] : file;
    EXPECT_EQ(record["is_watching"], false);
    engine.shutdown();
  }
}

}  // namespace
}  // namespace talvex
