// The service's signals as Qt signals on the main thread: a handler may only write a byte to a
// pipe, and the event loop reads it there.
#pragma once

#include <QObject>

class QSocketNotifier;

namespace talvex::platform {

class StopSignals : public QObject {
  Q_OBJECT

 public:
  // Takes over SIGTERM, SIGINT and SIGHUP for the life of the object (one at a time).
  explicit StopSignals(QObject* parent = nullptr);
  ~StopSignals() override;
  bool ok() const { return _notifier != nullptr; }

 signals:
  void stop_requested(int signal_number);
  void reload_requested();

 private:
  void drain();
  QSocketNotifier* _notifier = nullptr;
};

}  // namespace talvex::platform
