// The start-up connectivity check: every target is probed once while a small modal dialog waits;
// with no answering target the user may retry or leave.
#pragma once

#include <QDialog>
#include <QList>
#include <QPair>
#include <QThread>

#include <atomic>

#include "common/record.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace talvex {

// Display name -> live, in the order the names first occur in the target list.
using ProbeResults = QList<QPair<QString, bool>>;

class NetworkWarmupThread : public QThread {
  Q_OBJECT

 public:
  // Takes its own copy of the targets, so it never reads a record that may be gone.
  explicit NetworkWarmupThread(const Record& settings, QObject* parent = nullptr);

  // Asks a running probe to skip the targets it has not reached yet.
  void request_stop() { _stop_requested = true; }

 signals:
  void success(const talvex::ProbeResults& results);
  void failed();

 protected:
  void run() override;

 private:
  Record _targets;
  std::atomic<bool> _stop_requested{false};
};

class NetworkStartupDialog : public QDialog {
  Q_OBJECT

 public:
  NetworkStartupDialog(const Record& settings, QWidget* parent = nullptr);
  ~NetworkStartupDialog() override;

  const ProbeResults& results() const { return _results; }

  void _start_probe();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void _on_success(const ProbeResults& results);
  void _on_failed();
  void _finish_thread();

  const Record& _settings;
  ProbeResults _results;
  NetworkWarmupThread* _thread = nullptr;
  QLabel* _status = nullptr;
  QProgressBar* _progress = nullptr;
  QPushButton* _exit_button = nullptr;
  QPushButton* _retry_button = nullptr;
};

}  // namespace talvex
