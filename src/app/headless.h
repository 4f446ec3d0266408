// The engine without a window: for render nodes, file servers and containers. Log lines go to
// standard output as plain text, everything else to standard error.
#pragma once

#include <QObject>
#include <QString>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>

#include "engine/engine_window.h"

namespace talvex {

class AppEngine;

class Headless : public QObject, public EngineWindow {
  Q_OBJECT

 public:
  // `log` receives the activity log; `config_path` empty means the user's own settings file.
  Headless(QString config_path, std::FILE* log, QObject* parent = nullptr);
  ~Headless() override;

  // Starts every configured watch; non-zero (the exit code) when the settings cannot be used or a
  // watch was refused.
  int start();
  // Stops the watches, then quits the application once the queued deliveries have ended, or
  // after `bound` at the latest.
  void stop(std::chrono::milliseconds bound);
  // Reads the settings again and restarts the watches; bad settings keep the running ones.
  void reload();

  void log_text(const QString& text, const QString& folder_id) override;
  void show_critical(const QString& title, const QString& text) override;
  void settings_not_saved(const QString& why) override;

 private:
  int start_watches(const Record& settings);
  void error_line(const QString& text);

  QString _config_path;
  std::FILE* _log;
  std::unique_ptr<AppEngine> _engine;
  std::map<QString, QString> _names;  // folder id -> log prefix
  QString _starting;                  // the path of the watch being started
  bool _refused = false;
  bool _stopping = false;
};

}  // namespace talvex
