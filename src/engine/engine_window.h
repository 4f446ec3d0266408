// What the engine asks of the window. Every member is optional: the defaults do nothing (an error
// box becomes a console line), so the engine also runs with no window at all.
#pragma once

#include <QString>

#include <cstdint>
#include <functional>
#include <iostream>
#include <optional>
#include <vector>

#include "common/record.h"

class QObject;

namespace talvex {

// The id of the one watch of folder and single-file mode; never begins with "folder_".
inline const QString MAIN_FOLDER_ID = QStringLiteral("main");

// The Watcher page as the engine sees it.
class EngineWatcherPage {
 public:
  // The page's three requests, bound by the engine at construction.
  struct Requests {
    // The folder settings are the panel's own record: the engine writes the absolute path back.
    std::function<void(const QString& folder_id, Record& folder_settings)> start_watching;
    std::function<void(const std::optional<QString>& folder_id)> stop_watching;
    std::function<void(const Record& settings)> save_config;
  };

  virtual ~EngineWatcherPage() = default;
  virtual void append_log(const QString& html, const QString& folder_id) = 0;
  virtual void set_buttons_state(const QString& folder_id, bool watching) = 0;
  // Connects the page's start_watching, stop_watching and save_config signals to `requests`,
  // invoked in `receiver`'s thread.
  virtual void connect_requests(QObject* receiver, Requests requests) = 0;
};

class EngineWindow {
 public:
  virtual ~EngineWindow() = default;
  // The status label gets `text`; the dot gets the style sheet "color: {colour};".
  virtual void set_status(const QString& text, const QString& colour) {
    (void)text;
    (void)colour;
  }
  virtual void start_blink() {}
  virtual void stop_blink() {}
  virtual EngineWatcherPage* watcher_page() { return nullptr; }
  // Every log line once more as plain text, for windows that show no HTML.
  virtual void log_text(const QString& text, const QString& folder_id) {
    (void)text;
    (void)folder_id;
  }
  struct RunningWatch {
    QString id;
    QString path;  // absolute
  };
  // After every start and stop a user asked for; not for the stops of the shutdown, so that the
  // last running set outlives the quit.
  virtual void watches_changed(const std::vector<RunningWatch>& running) { (void)running; }
  // Deliveries waiting for another attempt: how many, whether a target's last attempt failed, and
  // one line per target with its last error.
  virtual void show_waiting_deliveries(int waiting, bool failing, const QString& details) {
    (void)waiting;
    (void)failing;
    (void)details;
  }
  // How the latest attempt for one target ended: delivered, or failed with `error`; `at_ms` is
  // wall-clock time in ms since the epoch. `target` is the record the delivery was made for, as
  // the settings held it when the watch started.
  virtual void target_delivery_result(const Record& target, bool delivered, const QString& error,
                                      std::int64_t at_ms) {
    (void)target;
    (void)delivered;
    (void)error;
    (void)at_ms;
  }
  // A refused request: the themed error box over the window.
  virtual void show_critical(const QString& title, const QString& text) {
    std::cout << title.toStdString() << ": " << text.toStdString() << std::endl;
  }
  // The settings could not be written (`why`); the program goes on with them in memory. Called
  // once per spell of failures (see save_failure_is_news).
  virtual void settings_not_saved(const QString& why) {
    std::cout << "Error saving settings: " << why.toStdString() << std::endl;
  }
  // The inotify watch limit made the watch `folder_id` poll its folder; `details` says which and
  // how to raise the limit. Stands until that watch is no longer among the running ones.
  virtual void watch_limit_reached(const QString& folder_id, const QString& details) {
    (void)folder_id;
    (void)details;
  }
};

}  // namespace talvex
