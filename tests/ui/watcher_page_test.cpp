// The Watcher page: modes and the saves they cause, folder ids, tabs, log routing, flushing.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTextBlock>
#include <QTextEdit>
#include <QTimer>

#include <memory>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/notifier_choice.h"
#include "support/temp_home.h"
#include "ui/fonts.h"
#include "ui/main_window.h"
#include "ui/pages/watcher_page.h"
#include "ui/styles.h"
#include "watcher_test_support.h"

namespace talvex {
namespace {

using test::answer_box_titled;
using test::wait_until;

Record folder(const std::string& path) {
  // A new folder record built from the defaults, with the given path.
  Record f = new_folder_record(DEFAULT_CONFIG());
  f["path"] = path;
  return f;
}

class WatcherPageTest : public ::testing::Test {
 protected:
  // The page over `settings`, which stands for the main window's record.
  void build(const std::string& mode, std::vector<Record> folders = {}) {
    // The old page goes first, so its connections cannot report saves of the rebuilt settings.
    page.reset();
    saves.clear();
    stops.clear();
    settings = DEFAULT_CONFIG();
    settings["watch_mode"] = mode;
    settings["watch_folders"] = Record::array();
    for (Record& f : folders) settings["watch_folders"].push_back(std::move(f));
    // The page is built over settings itself, as the save check below relies on.
    page = std::make_unique<WatcherPage>(settings);
    QObject::connect(page.get(), &WatcherPage::save_config, [this](const Record& saved) {
      EXPECT_EQ(&saved, &settings);  // always the whole record, never a copy
      saves.push_back(saved);
    });
    // Stop requests are only recorded; no engine runs in these tests.
    QObject::connect(page.get(), &WatcherPage::stop_watching,
                     [this](const QString& id) { stops.push_back(id); });
  }

  std::vector<QString> ids() const {
    std::vector<QString> out;
    for (const auto& [id, panel] : page->panels()) out.push_back(id);
    return out;
  }
  std::vector<QString> titles() const {
    std::vector<QString> out;
    for (int i = 0; i < page->_tabs->count(); ++i) out.push_back(page->_tabs->tabText(i));
    return out;
  }
  QString last_global_line() const { return page->_global_log->document()->lastBlock().text(); }
  QString last_panel_line(const QString& id) const {
    return page->panel(id)->_log->document()->lastBlock().text();
  }
  // Types into a panel's path field and waits for its autosave.
  void edit_path(const QString& id, const QString& path) {
    // The count before the edit; the autosave runs on a timer, so the test waits for the next
    // save.
    const std::size_t before = saves.size();
    page->panel(id)->_path_edit->setText(path);
    ASSERT_TRUE(wait_until([&] { return saves.size() > before; }));
  }

  test::TempHome home;
  Record settings;
  std::unique_ptr<WatcherPage> page;
  std::vector<Record> saves;
  std::vector<QString> stops;
};

TEST_F(WatcherPageTest, ModeSwitchesAndTheSavesTheyCause) {
  struct Case {
    const char* name;
    std::string stored_mode;
    std::vector<Record> folders;
    const char* click;  // "folder", "multi" or "file"
    std::size_t saves;
    int view;
    std::vector<QString> ids;
    std::vector<QString> titles;
  };
  // From folder mode with no folder records, multi makes one record and saves twice; with two
  // records it saves once. Tab titles come from the path's last part, or "Folder N" for an empty
  // path at position N-1. Clicking the mode already on saves nothing.
  const std::vector<Case> cases = {
      {"folder to multi with no folder records",
       "folder",
       {},
       "multi",
       2,
       1,
       {"folder_0"},
       {"Folder 1"}},
      {"folder to multi with two records",
       "folder",
       {folder("/r/shots"), folder("")},
       "multi",
       1,
       1,
       {"folder_0", "folder_1"},
       {"shots", "Folder 2"}},
      {"multi to file", "multi_folder", {folder("/r/a")}, "file", 1, 0, {MAIN_FOLDER_ID}, {}},
      {"file to folder", "file", {}, "folder", 1, 0, {MAIN_FOLDER_ID}, {}},
      {"the button already on", "folder", {}, "folder", 0, 0, {MAIN_FOLDER_ID}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    build(c.stored_mode, c.folders);
    EXPECT_TRUE(saves.empty());  // nothing is saved while the page is built
    QRadioButton* radio = std::string(c.click) == "multi"  ? page->_radio_multi
                          : std::string(c.click) == "file" ? page->_radio_file
                                                           : page->_radio_folder;
    radio->click();
    EXPECT_EQ(saves.size(), c.saves);
    // Index 1 is the tabbed view; index 0 is the single panel.
    EXPECT_EQ(page->_stack->currentIndex(), c.view);
    EXPECT_EQ(ids(), c.ids);
    if (c.view == 1) {
      EXPECT_EQ(titles(), c.titles);
    }
    // The button "multi" stands for the stored name multi_folder; the other names match their
    // button.
    const std::string expected_mode = std::string(c.click) == "multi" ? "multi_folder" : c.click;
    EXPECT_EQ(settings["watch_mode"], expected_mode);
    if (!saves.empty()) {
      // The first save carries the new mode, and the last carries the folder list as it now
      // stands.
      EXPECT_EQ(saves.front()["watch_mode"], expected_mode);
      EXPECT_EQ(saves.back()["watch_folders"], settings["watch_folders"]);
    }
  }
  // The record made for an empty list is a new folder record with the top-level extensions.
  build("folder");
  page->_radio_multi->click();
  ASSERT_EQ(settings["watch_folders"].size(), 1u);
  EXPECT_EQ(settings["watch_folders"][0], new_folder_record(settings));
  // The panel's watch_mode follows the page's mode.
  EXPECT_EQ(page->panel("folder_0")->watch_mode, "multi_folder");
}

// An edit still waiting for its autosave is kept through a mode switch, and the new mode is what
// the save carries.
TEST_F(WatcherPageTest, EditsWaitingForTheAutosaveSurviveAModeSwitch) {
  // The target radio is picked through a pointer to a member of the page.
  struct Case {
    std::string from;
    QRadioButton* WatcherPage::*to;
    std::string to_mode;
  };
  const Case cases[] = {
      {"folder", &WatcherPage::_radio_file, "file"},
      {"file", &WatcherPage::_radio_multi, "multi_folder"},
      {"multi_folder", &WatcherPage::_radio_folder, "folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to_mode);
    build(c.from, {folder("/r/a")});
    FolderConfigWidget* panel = page->panels().front().second;
    panel->_path_edit->setText("/r/typed");
    panel->_wait_spin->setValue(7);
    // The edits are pending: the save timer runs and nothing has been saved yet.
    ASSERT_TRUE(panel->_save_timer->isActive());
    (page.get()->*c.to)->click();

    // The edit is in its record, and the mode change's save already carried it.
    ASSERT_FALSE(saves.empty());
    // Both the live record and the last save are checked.
    for (const Record* top : {&settings, &saves.back()}) {
      // In multi-folder mode the edit belongs to the first folder record; otherwise to the top
      // record.
      const Record& edited = c.from == "multi_folder" ? (*top)["watch_folders"][0] : *top;
      EXPECT_EQ(get_string(edited, "path"), "/r/typed");
      EXPECT_EQ(get_int(edited, "render_wait_time", 0), 7);
      EXPECT_EQ(get_string(*top, "watch_mode"), c.to_mode);
    }
  }
}

// No watch runs when the page is built, so a flag stored while one ran (the window closed
// mid-watch) locks nothing.
TEST_F(WatcherPageTest, AStoredWatchingFlagIsClearedWhenBuilt) {
  for (const std::string mode : {"folder", "file", "multi_folder"}) {
    SCOPED_TRACE(mode);
    Record a = folder("/r/a");
    // The folder record is flagged here, and the top record just below.
    a["is_watching"] = true;
    build(mode, {a, folder("/r/b")});
    // build() starts from a fresh record; flag it as a closed window leaves it, then rebuild.
    settings["is_watching"] = true;
    // Rebuilding over the flagged settings clears both flags in the record itself.
    page = std::make_unique<WatcherPage>(settings);
    EXPECT_EQ(settings["is_watching"], false);
    EXPECT_EQ(settings["watch_folders"][0]["is_watching"], false);
    for (const auto& [id, panel] : page->panels()) {
      SCOPED_TRACE(id.toStdString());
      EXPECT_FALSE(panel->is_watching());
      EXPECT_TRUE(panel->_start_btn->isEnabled());
      EXPECT_TRUE(panel->_banner->isHidden());
    }
  }
}

// Paths, extensions and logs are monospace under the application sheet, whose font rule reaches
// every widget.
TEST_F(WatcherPageTest, PathsExtensionsAndLogsShowTheMonospaceFamily) {
  // The application sheet is set before the page is built, so its font rule applies.
  qApp->setStyleSheet(build_stylesheet(DARK_THEME()));
  build("folder");
  page->resize(900, 700);
  // Rendering the page makes the sheet's fonts take effect before they are read.
  page->grab();
  FolderConfigWidget* panel = page->panel(MAIN_FOLDER_ID);
  const QString mono = QString::fromUtf8(MONO.data(), qsizetype(MONO.size()));
  // The expected point size for each widget: 11 for the fields and 10 for the logs.
  const std::pair<QWidget*, int> fields[] = {{panel->_path_edit, 11},
                                             {panel->_ext_input, 11},
                                             {panel->_custom_list, 11},
                                             {panel->_log, 10},
                                             {page->_global_log, 10}};
  for (const auto& [widget, points] : fields) {
    SCOPED_TRACE(widget->metaObject()->className());
    EXPECT_EQ(widget->font().family(), mono);
    // QFontInfo checks the font actually resolved, so the family must be fixed pitch on this
    // machine.
    EXPECT_TRUE(QFontInfo(widget->font()).fixedPitch());
    EXPECT_EQ(widget->font().pointSize(), points);
  }
  // Clears the sheet, so later tests see the default style.
  qApp->setStyleSheet(QString());
}

TEST_F(WatcherPageTest, StoredModeOutsideTheThreeOpensAsFolder) {
  // The comparison is case-sensitive, so "Folder" is outside the three, and so is an empty mode.
  for (const char* stored : {"bogus", "Folder", ""}) {
    SCOPED_TRACE(stored);
    build(stored, {folder("/r/a")});
    EXPECT_TRUE(page->_radio_folder->isChecked());
    EXPECT_EQ(page->_stack->currentIndex(), 0);
    EXPECT_EQ(ids(), std::vector<QString>{MAIN_FOLDER_ID});
    // The stored mode itself is rewritten to folder.
    EXPECT_EQ(settings["watch_mode"], "folder");
    EXPECT_EQ(page->panel(MAIN_FOLDER_ID)->watch_mode, "folder");
  }
}

TEST_F(WatcherPageTest, AddedTabsGetRandomIdsAndTitlesFollowPaths) {
  build("multi_folder", {folder("/r/shots")});
  page->_add_folder_btn->click();
  page->_add_folder_btn->click();
  // Each add saves once.
  EXPECT_EQ(saves.size(), 2u);
  const std::vector<QString> all = ids();
  ASSERT_EQ(all.size(), 3u);
  // The number after folder_ is the tab's position, followed by eight random hex digits.
  const QRegularExpression form("^folder_(\\d)_([0-9a-f]{8})$");
  const auto first = form.match(all[1]), second = form.match(all[2]);
  ASSERT_TRUE(first.hasMatch()) << all[1].toStdString();
  ASSERT_TRUE(second.hasMatch()) << all[2].toStdString();
  EXPECT_EQ(first.captured(1), "1");
  EXPECT_EQ(second.captured(1), "2");
  EXPECT_NE(first.captured(2), second.captured(2));
  // New tabs are titled "New Folder" until a save retitles them.
  EXPECT_EQ(titles(), (std::vector<QString>{"shots", "New Folder", "New Folder"}));
  EXPECT_EQ(page->_tabs->currentIndex(), 2);
  ASSERT_EQ(settings["watch_folders"].size(), 3u);
  EXPECT_EQ(saves.back()["watch_folders"].size(), 3u);

  edit_path(all[2], "/r/R&D");
  // After the save, the empty-path tab at position 1 reads "Folder 2". The & is doubled because a
  // tab text treats a single & as a shortcut mark.
  EXPECT_EQ(titles(), (std::vector<QString>{"shots", "Folder 2", "R&&D"}));
  EXPECT_EQ(settings["watch_folders"][2]["path"], "/r/R&D");
}

TEST_F(WatcherPageTest, RemovingTheOnlyOrAWatchedTabIsRefused) {
  struct Case {
    const char* name;
    std::vector<Record> folders;
    bool watching;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"the only tab",
       {folder("/a")},
       false,
       "You must have at least one folder in Multi-Folder mode."},
      {"a watched tab",
       {folder("/a"), folder("/b")},
       true,
       "Please stop watching this folder before removing it."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    build("multi_folder", c.folders);
    // Marks folder_0 as watching by hand, without an engine.
    if (c.watching) page->set_buttons_state("folder_0", true);
    // Clears any save that the marking caused, so only a save from the removal would count.
    saves.clear();
    // Records the message box with this title once it is shown.
    auto seen = answer_box_titled("Cannot Remove");
    // Emitted directly, as the tab's close button would.
    emit page->_tabs->tabCloseRequested(0);
    ASSERT_TRUE(seen->shown);
    EXPECT_EQ(seen->title, "Cannot Remove");
    EXPECT_EQ(seen->text, c.text);
    EXPECT_EQ(page->_tabs->count(), static_cast<int>(c.folders.size()));
    EXPECT_EQ(settings["watch_folders"].size(), c.folders.size());
    EXPECT_TRUE(saves.empty());
  }
}

TEST_F(WatcherPageTest, RemovingATabTakesExactlyItsOwnRecord) {
  // Equal contents: the closed tab's record goes, the other keeps editing its own.
  build("multi_folder", {folder("/r/same"), folder("/r/same")});
  // Records are held by pointer, so identity can be checked after the removal.
  const Record* first = page->folder_records()[0].get();
  emit page->_tabs->tabCloseRequested(1);
  ASSERT_EQ(page->folder_records().size(), 1u);
  // The same object survives: the record is chosen by identity, since matching the equal contents
  // could have taken the wrong one.
  EXPECT_EQ(page->folder_records()[0].get(), first);
  ASSERT_EQ(ids(), std::vector<QString>{"folder_0"});
  EXPECT_EQ(&page->panel("folder_0")->config(), first);
  // A removal saves once.
  EXPECT_EQ(saves.size(), 1u);
  edit_path("folder_0", "/r/other");
  EXPECT_EQ(settings["watch_folders"].size(), 1u);
  EXPECT_EQ(settings["watch_folders"][0]["path"], "/r/other");

  // Closing the second of three keeps the others' ids; lines still reach the third.
  build("multi_folder", {folder("/r/a"), folder("/r/b"), folder("/r/c")});
  emit page->_tabs->tabCloseRequested(1);
  // Ids keep their numbers: the third tab stays folder_2 rather than becoming folder_1.
  EXPECT_EQ(ids(), (std::vector<QString>{"folder_0", "folder_2"}));
  EXPECT_EQ(titles(), (std::vector<QString>{"a", "c"}));
  // The markup is dropped in the block text, and the prefix comes from the third tab's path.
  page->append_log("<span>done</span>", "folder_2");
  EXPECT_EQ(last_global_line(), "[c] done");
  EXPECT_EQ(last_panel_line("folder_2"), "done");
}

TEST_F(WatcherPageTest, LogLinesAreRoutedAndPrefixed) {
  build("folder");
  // In single mode lines carry no prefix.
  page->append_log("<span style='color:#007AFF;'>started</span>", MAIN_FOLDER_ID);
  EXPECT_EQ(last_global_line(), "started");
  EXPECT_EQ(last_panel_line(MAIN_FOLDER_ID), "started");
  EXPECT_TRUE(page->_global_log->isHidden());  // lines arrive while it is hidden

  // The third path holds markup characters; the prefix shows them as plain text.
  build("multi_folder", {folder("/r/shots"), folder(""), folder("/r/a<b&c")});
  struct Case {
    QString id;
    QString global;
    bool in_panel;
  };
  // An empty path makes the id the prefix. The main id and an unknown id reach only the global
  // log, without a prefix.
  const std::vector<Case> cases = {
      {"folder_0", "[shots] line", true}, {"folder_1", "[folder_1] line", true},
      {"folder_2", "[a<b&c] line", true}, {MAIN_FOLDER_ID, "line", false},
      {"folder_9", "line", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id.toStdString());
    page->append_log("<span>line</span>", c.id);
    EXPECT_EQ(last_global_line(), c.global);
    if (c.in_panel) {
      EXPECT_EQ(last_panel_line(c.id), "line");
    }
  }
  for (const auto& [id, panel] : page->panels())
    EXPECT_EQ(panel->_log->document()->blockCount(), 1) << id.toStdString();

  // The header toggles the global log and flips its arrow.
  page->_log_header->click();
  EXPECT_FALSE(page->_global_log->isHidden());
  EXPECT_EQ(page->_log_header->text(), "▼ GLOBAL ACTIVITY LOG");
  page->_log_header->click();
  EXPECT_TRUE(page->_global_log->isHidden());
  EXPECT_EQ(page->_log_header->text(), "▶ GLOBAL ACTIVITY LOG");
}

// The lines L0 to L500 fill 501 blocks. The 502nd line drops the oldest hundred, leaving 402
// blocks that start at L100.
TEST_F(WatcherPageTest, GlobalLogDropsTheOldestHundredPastFiveHundred) {
  build("folder");
  QTextDocument* doc = page->_global_log->document();
  // folder_9 has no panel, so the lines go only to the global log.
  for (int i = 0; i <= 500; ++i) page->append_log(QString("L%1").arg(i), "folder_9");
  EXPECT_EQ(doc->blockCount(), 501);
  page->append_log("L501", "folder_9");
  EXPECT_EQ(doc->blockCount(), 402);
  EXPECT_EQ(doc->firstBlock().text(), "L100");
  EXPECT_EQ(doc->lastBlock().text(), "L501");
}

TEST_F(WatcherPageTest, FlushCollectsEveryPanelBeforeOneSave) {
  build("multi_folder", {folder("/r/a"), folder("/r/b")});
  page->panel("folder_0")->_path_edit->setText("/r/a2");
  page->panel("folder_1")->_wait_spin->setValue(7);
  // One flush collects the pending edits of every panel and emits a single save.
  page->flush_config();
  ASSERT_EQ(saves.size(), 1u);
  EXPECT_EQ(saves[0]["watch_folders"][0]["path"], "/r/a2");
  EXPECT_EQ(saves[0]["watch_folders"][1]["render_wait_time"], 7);
  EXPECT_EQ(settings["watch_folders"], saves[0]["watch_folders"]);

  build("file");
  page->panel(MAIN_FOLDER_ID)->_path_edit->setText("/r/out.mov");
  page->flush_config();
  ASSERT_EQ(saves.size(), 1u);
  EXPECT_EQ(settings["watch_folder"], "/r/out.mov");
  EXPECT_EQ(settings["watch_mode"], "file");
  // In file mode the path is stored at the top level and recursive is false.
  EXPECT_EQ(settings["recursive"], false);
}

TEST_F(WatcherPageTest, WatchingStateReachesItsPanelAndIsSavedInMultiMode) {
  build("multi_folder", {folder("/r/a"), folder("/r/b")});
  // In multi-folder mode the flag goes onto the folder record and is saved at once.
  page->set_buttons_state("folder_1", true);
  EXPECT_TRUE(page->panel("folder_1")->is_watching());
  EXPECT_FALSE(page->panel("folder_0")->is_watching());
  ASSERT_EQ(saves.size(), 1u);
  EXPECT_EQ(saves[0]["watch_folders"][1]["is_watching"], true);
  page->set_buttons_state("folder_7", true);  // no such panel: ignored
  EXPECT_EQ(saves.size(), 1u);

  build("folder");
  page->set_buttons_state(MAIN_FOLDER_ID, true);
  EXPECT_TRUE(page->panel(MAIN_FOLDER_ID)->is_watching());
  EXPECT_EQ(settings["is_watching"], true);
  EXPECT_TRUE(saves.empty());  // single modes save with the next edit, not now
}

// The engine's answers are given by hand here; watcher_engine_test.cpp runs the real engine.
TEST_F(WatcherPageTest, RebuiltPanelKeepsTheIdOfItsRunningWatch) {
  build("multi_folder", {folder("/r/a"), folder("/r/b"), folder("/r/c")});
  // Closing the second tab leaves folder_0 and folder_2.
  emit page->_tabs->tabCloseRequested(1);
  page->set_buttons_state("folder_2", true);  // /r/c, now at position 1, runs as folder_2
  page->_add_folder_btn->click();             // a new record at position 2
  // The running watch's record, remembered by address.
  const Record* running = &page->panel("folder_2")->config();

  // Going to folder mode and back rebuilds the tabs.
  page->_radio_folder->click();
  page->_radio_multi->click();
  const std::vector<QString> rebuilt = ids();
  ASSERT_EQ(rebuilt.size(), 3u);
  EXPECT_EQ(rebuilt[0], "folder_0");
  // The record of the running watch keeps its id through the rebuild.
  ASSERT_EQ(rebuilt[1], "folder_2");
  EXPECT_EQ(&page->panel("folder_2")->config(), running);
  EXPECT_TRUE(page->panel("folder_2")->is_watching());
  // Position 2 would be folder_2 too: that id belongs to the running watch.
  EXPECT_TRUE(QRegularExpression("^folder_2_[0-9a-f]{8}$").match(rebuilt[2]).hasMatch())
      << rebuilt[2].toStdString();

  page->append_log("<span>frame</span>", "folder_2");
  EXPECT_EQ(last_panel_line("folder_2"), "frame");
  // STOP only asks: the page emits stop_watching with the panel's id.
  page->panel("folder_2")->_stop_btn->click();
  EXPECT_EQ(stops, std::vector<QString>{"folder_2"});
  // The engine's reply, given by hand, unlocks the panel.
  page->set_buttons_state("folder_2", false);

  // Once stopped, the next rebuild gives positional ids again.
  page->_radio_folder->click();
  page->_radio_multi->click();
  // With no watch running, position 1 gets the positional id folder_1 again.
  EXPECT_EQ(ids()[1], "folder_1");
}

// When the inotify watch limit makes a watch poll, the status bar says so, with the fix in its
// tooltip, for as long as that watch runs.
TEST(WatchLimitNotice, StandsInTheStatusBarWhileTheWatchRuns) {
  test::TempHome home;
  App window;
  QLabel* notice = window._watch_limit_label;
  ASSERT_NE(notice, nullptr);
  EXPECT_TRUE(notice->isHidden());
  const QString details = QString::fromStdString(watch_limit_advice());
  // No watches have been reported yet, so "main" is not running and the notice stays hidden.
  window.watch_limit_reached("main", details);
  EXPECT_TRUE(notice->isHidden()) << "a watch that no longer runs";

  // The running set, given as id and path pairs.
  window.watches_changed({{"folder_a", "/a"}, {"folder_b", "/b"}});
  window.watch_limit_reached("folder_a", details);
  EXPECT_FALSE(notice->isHidden());
  EXPECT_FALSE(notice->text().isEmpty());
  // The tooltip carries the advice text, checked here by two of its parts.
  EXPECT_TRUE(notice->toolTip().contains("sysctl fs.inotify.max_user_watches=524288"));
  EXPECT_TRUE(notice->toolTip().contains("/etc/sysctl.d"));
  window.watches_changed({{"folder_a", "/a"}});
  // folder_a still runs, so the notice stays.
  EXPECT_FALSE(notice->isHidden()) << "another watch stopped";
  window.watches_changed({{"folder_b", "/b"}});
  // folder_a is no longer in the set, so the notice goes.
  EXPECT_TRUE(notice->isHidden());
}

}  // namespace
}  // namespace talvex
