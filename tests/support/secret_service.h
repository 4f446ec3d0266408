// A Secret Service of the test's own: gnome-keyring-daemon on the session bus the test names,
// its keyring unlocked with a test password and kept under a temporary home, so the user's own
// keyring is never touched.
#pragma once

#include <QProcess>
#include <QString>

#include "support/temp_home.h"

namespace talvex::test {

class SecretService {
 public:
  // `bus_address` empty: the session bus of the test's environment.
  explicit SecretService(const QString& bus_address = {});
  ~SecretService();
  SecretService(const SecretService&) = delete;
  SecretService& operator=(const SecretService&) = delete;

  // Whether the daemon owns the Secret Service's name; why not, otherwise.
  bool running() const { return _error.isEmpty(); }
  const QString& error() const { return _error; }

  // Locks the default collection, as a screen lock or a login without the password leaves it.
  bool lock();

 private:
  QString _bus;
  TempDir _home;
  QProcess _daemon;
  QString _error;
};

}  // namespace talvex::test
