// The one top-level window: sidebar, the three pages, and the status bar through which the
// engine reports. It owns the settings record and shares that same record with its pages.
#pragma once

#include <QMainWindow>
#include <QStringList>
#include <QTimer>

#include <vector>

#include "common/record.h"
#include "engine/engine_window.h"
#include "ui/startup_dialog.h"

class QHBoxLayout;
class QLabel;
class QStackedWidget;

namespace talvex {

class GuidePage;
class HistoryPage;
class NotificationsPage;
class Sidebar;
class ThemeManager;
class TrayIcon;
class WatcherPage;

class App : public QMainWindow, public EngineWindow {
  Q_OBJECT

 public:
  App();
  ~App() override;

  // The engine window interface.
  void set_status(const QString& text, const QString& colour) override;
  void start_blink() override { _start_blink(); }
  void stop_blink() override { _stop_blink(); }
  EngineWatcherPage* watcher_page() override;
  void show_critical(const QString& title, const QString& text) override;
  void settings_not_saved(const QString& why) override;
  void watches_changed(const std::vector<RunningWatch>& running) override;
  void watch_limit_reached(const QString& folder_id, const QString& details) override;

  // Puts the tray icon up when the desktop has a tray; whether it did.
  bool setup_tray(bool tray_available);
  TrayIcon* tray() const { return _tray; }
  // Starts again the watches that ran when the program last ended.
  void resume_watches();
  // Through each panel, as its START and STOP buttons do.
  void start_all_watches();
  void stop_all_watches();
  // The close path with hiding ruled out: save, stop, quit.
  void quit_from_tray();
  void show_from_tray();
  // Started hidden in the tray: the start-up check waits until the window is first shown.
  void defer_startup_check() { _check_when_shown = true; }
  // The engine calls this by name when deliveries wait or stop waiting: how many, and per target
  // what waits and its last error.
  void show_waiting_deliveries(int waiting, bool failing, const QString& details) override;
  // A target's latest attempt: its row on the Notifications page and its dot in the status bar.
  void target_delivery_result(const Record& target, bool delivered, const QString& error,
                              std::int64_t at_ms) override;

  void _start_blink();
  void _stop_blink();
  void _blink_tick();
  // Blinks only where the dot can be seen: a hidden or minimised window costs no wake-ups.
  void _follow_visibility();
  void _nav_select(const QString& key);
  void _apply_theme(const QString& theme_name);
  void _on_config_saved(const Record& settings);
  // The keyring could not give the tokens at the start: says which targets cannot send, and asks
  // the keyring again as long as the user wants.
  void _show_keyring_read_notice();
  // The keyring did not take the tokens: offers to keep them in the file instead.
  void _show_keyring_write_notice(const QString& why);
  QString _keyring_read_problem;  // empty once every reference is resolved
  void _run_network_startup();
  void _update_footer_connections(const ProbeResults& results);

  Record _config;
  bool _blink_active = false;
  bool _blink_state = false;
  QTimer* _blink_timer = nullptr;
  ThemeManager* _theme_manager = nullptr;
  Sidebar* _sidebar = nullptr;
  QStackedWidget* _stack = nullptr;
  WatcherPage* _watcher_page = nullptr;
  NotificationsPage* _notifications_page = nullptr;
  GuidePage* _guide_page = nullptr;
  HistoryPage* _history_page = nullptr;
  QLabel* _status_dot = nullptr;
  QLabel* _status_text = nullptr;
  QLabel* _waiting_label = nullptr;
  QLabel* _watch_limit_label = nullptr;
  QStringList _watch_limited;  // folder ids polled for the watch limit
  QWidget* _conn_widget = nullptr;
  QHBoxLayout* _conn_layout = nullptr;
  QWidget* _footer_widget = nullptr;
  QLabel* _footer_logo = nullptr;
  QLabel* _footer_label = nullptr;
  // Set on the first turn of the event loop: a box wanted before that waits for it.
  bool _started = false;
  TrayIcon* _tray = nullptr;
  QTimer* _quiet_timer = nullptr;
  std::vector<RunningWatch> _running;
  // The watches that ran when the program last ended, read before this run replaces them.
  QStringList _resume_paths;
  bool _quitting = false;
  bool _told_hidden = false;
  bool _check_when_shown = false;

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void _build_ui();
  void _save();
  void _write(const Record& settings);
  void _show_save_notice(const QString& why);
  void _refresh_quiet_hours();

  QString _pending_save_notice;
  bool _pending_notice_is_keyring = false;
};

}  // namespace talvex
