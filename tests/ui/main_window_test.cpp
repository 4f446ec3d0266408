#include "ui/main_window.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <functional>
#include <memory>

#include <QAbstractItemView>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTextEdit>
#include "support/widget_helpers.h"

#include "core/config.h"
#include "engine/engine.h"
#include "support/temp_home.h"
#include "ui/components/toggle_switch.h"
#include "ui/pages/folder_config_widget.h"
#include "ui/pages/guide_page.h"
#include "ui/pages/history_page.h"
#include "ui/pages/watcher_page.h"
#include "ui/sidebar.h"

namespace talvex {
namespace {

class MainWindowTest : public ::testing::Test {
 protected:
  test::TempHome home;

  void store(const Record& rec) { save_config(rec); }
};

TEST_F(MainWindowTest, StoresTheThemeAtConstruction) {
  struct Case {
    Record theme;  // null: key absent
    std::vector<std::string> accepted;
  } cases[] = {
      {"light", {"light"}},
      {"dark", {"dark"}},
      {Record(), {"dark"}},
      // Anything else follows the system (here it cannot tell, which counts as light).
      {"solarized", {"dark", "light"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.theme.dump());
    Record rec = DEFAULT_CONFIG();
    if (c.theme.is_null())
      rec.erase("theme");
    else
      rec["theme"] = c.theme;
    store(rec);
    App window;
    std::string stored = get_string(load_config(), "theme");
    EXPECT_NE(std::find(c.accepted.begin(), c.accepted.end(), stored), c.accepted.end()) << stored;
    EXPECT_EQ(window._sidebar->btn_theme->text(),
              stored == "dark" ? QString("☀️ Light Mode") : QString("🌙 Dark Mode"));
    EXPECT_EQ(qApp->styleSheet(), window.styleSheet());
    // Links follow the theme (the sheet has no rule for them).
    EXPECT_EQ(QApplication::palette().color(QPalette::Link),
              QColor(stored == "dark" ? "#2C91FF" : "#0063D0"));
  }
}

TEST_F(MainWindowTest, NavigationAndExclusiveSidebarButtons) {
  App window;
  Sidebar* bar = window._sidebar;
  EXPECT_TRUE(bar->btn_watcher->isChecked());
  test::click(bar->btn_guide);
  EXPECT_EQ(window._stack->currentIndex(), 2);
  EXPECT_TRUE(bar->btn_guide->isChecked());
  EXPECT_FALSE(bar->btn_watcher->isChecked());
  test::click(bar->btn_guide);  // clicking the shown page keeps it selected
  EXPECT_TRUE(bar->btn_guide->isChecked());
  test::click(bar->btn_notifications);
  EXPECT_EQ(window._stack->currentIndex(), 1);
  EXPECT_FALSE(bar->btn_guide->isChecked());

  // A request from a page moves the stack but not the sidebar.
  window._nav_select("watcher");
  EXPECT_EQ(window._stack->currentIndex(), 0);
  EXPECT_TRUE(bar->btn_notifications->isChecked());
  window._nav_select("telegram");
  EXPECT_EQ(window._stack->currentIndex(), 1);
  window._nav_select("anything");
  EXPECT_EQ(window._stack->currentIndex(), 0);

  // The history is built only once it is asked for, after the guide as well as before it.
  EXPECT_EQ(window._history_page, nullptr);
  test::click(bar->btn_history);
  ASSERT_NE(window._history_page, nullptr);
  EXPECT_EQ(window._stack->currentWidget(), static_cast<QWidget*>(window._history_page));
  EXPECT_TRUE(bar->btn_history->isChecked());
  EXPECT_FALSE(bar->btn_notifications->isChecked());
  test::click(bar->btn_guide);
  EXPECT_EQ(window._stack->currentWidget(), static_cast<QWidget*>(window._guide_page));
  window._nav_select("history");
  EXPECT_EQ(window._stack->currentWidget(), static_cast<QWidget*>(window._history_page));
}

TEST_F(MainWindowTest, BlinkPhases) {
  App window;
  window.show();
  window._start_blink();
  EXPECT_TRUE(window._status_dot->isVisible());
  window._blink_tick();
  EXPECT_FALSE(window._status_dot->isVisible());
  window._start_blink();  // restarts the interval without showing the dot first
  EXPECT_FALSE(window._status_dot->isVisible());
  EXPECT_TRUE(window._blink_timer->isActive());
  window._blink_tick();  // the restart set the phase to "shown", so this tick hides it
  EXPECT_FALSE(window._status_dot->isVisible());
  window._blink_tick();
  EXPECT_TRUE(window._status_dot->isVisible());
  window._blink_tick();
  window._stop_blink();
  EXPECT_TRUE(window._status_dot->isVisible());
  EXPECT_FALSE(window._blink_timer->isActive());
  window._blink_tick();  // idle: nothing happens
  EXPECT_TRUE(window._status_dot->isVisible());
}

// Nobody sees the dot of a hidden or minimised window: it takes no wake-ups then, stands shown, and
// blinks again once the window is back.
TEST_F(MainWindowTest, BlinksOnlyWhileTheWindowIsSeen) {
  App window;
  window.show();
  window._start_blink();
  struct Step {
    const char* what;
    std::function<void()> act;
    bool blinking;
  } steps[] = {
      {"minimised", [&] { window.showMinimized(); }, false},
      {"restored", [&] { window.showNormal(); }, true},
      {"hidden to the tray", [&] { window.hide(); }, false},
      {"shown again", [&] { window.show(); }, true},
      {"stopped, then hidden and shown",
       [&] {
         window._stop_blink();
         window.hide();
         window.show();
       },
       false},
  };
  window._blink_tick();  // the dot off when the window goes
  for (const auto& step : steps) {
    step.act();
    EXPECT_EQ(window._blink_timer->isActive(), step.blinking) << step.what;
    if (!step.blinking) {
      EXPECT_FALSE(window._status_dot->isHidden()) << step.what;
    }
  }
}

TEST_F(MainWindowTest, StatusFromTheEngineAndCloseSaves) {
  App window;
  window.set_status("Watching folder", "#34C759");
  EXPECT_EQ(window._status_text->text(), "Watching folder");
  EXPECT_EQ(window._status_dot->styleSheet(), "color: #34C759;");
  // File names are shown as they are, also when they look like markup.
  const QString odd = "Last:  <b>x</b>.png  @  10:00:00";
  window.set_status(odd, "#34C759");
  EXPECT_GE(window._status_text->sizeHint().width(),
            window._status_text->fontMetrics().horizontalAdvance(odd));
  window._config["note"] = "kept";
  window.close();
  EXPECT_EQ(load_config()["note"], "kept");
}

TEST_F(MainWindowTest, AFailedSaveIsReportedAndTheProgramGoesOn) {
  App window;
  // The start-up check runs on the first turn of the event loop (with no targets it closes by
  // itself); the save's box must come after it, not inside it.
  ASSERT_TRUE(test::process_events_until([&] { return window._started; }));
  const std::string before = test::read_file(CONFIG_PATH());
  Record big = window._config;
  big["watch_folder"] = std::string(8192, 'x');
  QString title;
  test::when_modal_shown("Settings Not Saved", [&](QWidget* box) {
    title = box->windowTitle();
    test::key_click(box, Qt::Key_Escape);
  });
  {
    // A file-size limit makes the write fail part-way, as a full disk does (also for root).
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    small.rlim_cur = 1024;
    setrlimit(RLIMIT_FSIZE, &small);
    window._on_config_saved(big);
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
  }
  EXPECT_EQ(title, "Settings Not Saved");
  EXPECT_EQ(test::read_file(CONFIG_PATH()), before);
}

// A plain file where the settings folder belongs: nothing can be written, yet the window and the
// engine start, the user hears of it once (before the start-up check), and the file stays.
TEST_F(MainWindowTest, SettingsThatCannotBeWrittenAreReportedOnceAndTheProgramRuns) {
  test::write_file(CONFIG_DIR(), "not a folder");
  int boxes = 0;
  QString text;
  test::when_modal_shown("Settings Not Saved", [&](QWidget* box) {
    ++boxes;
    text = box->findChildren<QLabel*>().last()->text();
    test::key_click(box, Qt::Key_Escape);
  });
  std::unique_ptr<App> window;
  std::unique_ptr<AppEngine> engine;
  testing::internal::CaptureStdout();
  ASSERT_NO_THROW({
    window = std::make_unique<App>();
    engine = std::make_unique<AppEngine>(window.get());
  });
  EXPECT_EQ(get_string(window->_config, "theme"), "dark");
  ASSERT_TRUE(test::process_events_until([&] { return window->_started && boxes == 1; }));
  EXPECT_NE(text.indexOf("a file of that name is in the way"), -1) << text.toStdString();

  // Later failures are not news: no second box, for the window's saves or the engine's.
  test::if_modal_shown(
      "Settings Not Saved",
      [&](QWidget* box) {
        ++boxes;
        test::key_click(box, Qt::Key_Escape);
      },
      300);
  window->_apply_theme("light");  // a box would run (and be answered) inside these calls
  engine->_save_settings(window->_config);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(boxes, 1);
  EXPECT_EQ(test::read_file(CONFIG_DIR()), "not a folder");
  engine->shutdown();
}

// From the smallest window up, every control of the Watcher page lies inside the view: the rows
// of the folder panel wrap instead of running past its right edge, and no switch loses its label.
TEST_F(MainWindowTest, EveryControlFitsAtEveryAllowedWidth) {
  for (const char* mode : {"folder", "file", "multi_folder"}) {
    SCOPED_TRACE(mode);
    Record rec = DEFAULT_CONFIG();
    rec["watch_mode"] = mode;
    rec["generate_thumbnails"] = true;  // the widest row shows
    store(rec);
    App window;
    window.show();
    for (int width : {840, 860, 880, 900, 920, 960}) {
      SCOPED_TRACE(width);
      window.resize(width, 620);
      QApplication::processEvents();
      ASSERT_EQ(window.width(), width);
      FolderConfigWidget* panel = window._watcher_page->panels().front().second;
      auto* scroll = panel->findChild<QScrollArea*>();
      ASSERT_NE(scroll, nullptr);
      QWidget* view = scroll->viewport();
      EXPECT_EQ(scroll->horizontalScrollBar()->maximum(), 0);

      int checked = 0;
      for (QWidget* control : panel->findChildren<QWidget*>()) {
        const bool kind =
            qobject_cast<QAbstractButton*>(control) || qobject_cast<QLineEdit*>(control) ||
            qobject_cast<QAbstractSpinBox*>(control) || qobject_cast<QAbstractItemView*>(control) ||
            qobject_cast<QTextEdit*>(control) || qobject_cast<QLabel*>(control);
        // Parts of a compound control (a spin box's editor, a list's scroll bars) go with it.
        bool part = false;
        for (QWidget* up = control->parentWidget(); up && up != panel; up = up->parentWidget()) {
          const bool compound = qobject_cast<QAbstractSpinBox*>(up) ||
                                (qobject_cast<QAbstractScrollArea*>(up) && up != scroll);
          part = part || compound;
        }
        if (!kind || part || !control->isVisibleTo(panel)) continue;
        ++checked;
        const QRect box(control->mapTo(view, QPoint(0, 0)), control->size());
        EXPECT_GE(box.left(), 0) << control->metaObject()->className();
        EXPECT_LE(box.right(), view->width() - 1)
            << control->metaObject()->className() << " "
            << (qobject_cast<QAbstractButton*>(control)
                    ? qobject_cast<QAbstractButton*>(control)->text().toStdString()
                    : std::string());
        if (auto* toggle = qobject_cast<QToggleSwitch*>(control)) {
          EXPECT_GE(toggle->width(), toggle->sizeHint().width()) << toggle->text().toStdString();
        }
      }
      EXPECT_GT(checked, 40);
    }
  }
}

}  // namespace
}  // namespace talvex
