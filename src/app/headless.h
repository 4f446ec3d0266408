// The engine without a window: for render nodes, file servers and containers. Log lines go to
// standard output as plain text, everything else to standard error.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "app/settings_source.h"
#include "engine/engine_window.h"

namespace talvex {

class AppEngine;

class Headless : public QObject, public EngineWindow {
  Q_OBJECT

 public:
  // `log` receives the activity log; `config_path` empty means the user's own settings file.
  Headless(QString config_path, std::FILE* log, QObject* parent = nullptr);
  ~Headless() override;

  // Starts the watches whose folders are there and retries the others every `retry_interval`;
  // 0, or kExitConfig when the settings cannot be used.
  int start();
  // Stops the watches, then quits the application once the queued deliveries have ended, or
  // after `bound` at the latest.
  void stop(std::chrono::milliseconds bound);
  // Reads and checks the settings again and restarts the watches; settings that fail the check
  // leave the running watches alone.
  void reload();

  // A minute; TALVEX_WATCH_RETRY_SECONDS shortens it for the tests.
  static std::chrono::milliseconds retry_interval();

  void log_text(const QString& text, const QString& folder_id) override;
  void show_critical(const QString& title, const QString& text) override;
  void settings_not_saved(const QString& why) override;

 private:
  // Settings that passed every check that does not depend on a folder being there.
  struct Plan {
    Record settings;
    std::vector<WatchRequest> requests;
  };
  std::optional<Plan> checked_settings(QString* error);
  // The watches started, the missing ones waiting; false when one was refused outright.
  bool start_watches(Plan plan);
  bool start_one(WatchRequest& request);
  void retry_waiting();
  void report_status();

  QString _config_path;
  std::FILE* _log;
  std::unique_ptr<AppEngine> _engine;
  std::map<QString, QString> _names;   // folder id -> log prefix
  std::vector<WatchRequest> _waiting;  // folders not there yet
  QStringList _running;                // folders watched now
  QTimer _retry;
  QString _refusal;  // why the watch being started was refused
  bool _stopping = false;
};

}  // namespace talvex
