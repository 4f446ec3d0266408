// A session bus of the test's own: a dbus-daemon that reads none of the machine's service
// directories, so a notification daemon installed on the machine is never started by a test.
#pragma once

#include <QProcess>
#include <QString>

#include <filesystem>

#include "support/temp_home.h"

namespace talvex::test {

class PrivateBus {
 public:
  // `service_dir`: the only place the bus looks for services to start; empty: none.
  explicit PrivateBus(const std::filesystem::path& service_dir = {});
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // Empty when no bus could start (no dbus-daemon on the machine).
  const QString& address() const { return _address; }

 private:
  TempDir _dir;
  QProcess _daemon;
  QString _address;
};

// The configuration the tests' buses use, for `dbus-run-session --config-file`.
std::filesystem::path private_bus_config();

}  // namespace talvex::test
