/*
 * Runs a gnome-keyring-daemon with only its secrets component, unlocked with a fixed password, in
 * a throwaway home and runtime folder, on the given bus or the inherited session bus. The
 * constructor waits until org.freedesktop.secrets has an owner, checking through dbus-send, and
 * records any failure in _error instead of throwing. lock() asks the service over the same bus to
 * lock the login collection, and the destructor terminates the daemon, killing it if it lingers.
 */
#include "support/secret_service.h"

#include <QDeadlineTimer>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QThread>

#include <filesystem>
#include <optional>

namespace talvex::test {
namespace {

constexpr int kDeadlineMs = 20000;
constexpr const char* kPassword = "talvex-test-password";

// dbus-send against `bus`; its output, or nothing when it failed.
std::optional<QString> bus_call(const QString& bus, const QStringList& args) {
  QProcess send;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // An empty bus keeps the session bus address the test process itself has.
  if (!bus.isEmpty()) env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus);
  send.setProcessEnvironment(env);
  send.start(QStringLiteral("dbus-send"),
             QStringList{QStringLiteral("--session"), QStringLiteral("--print-reply")} + args);
  // A timeout and a non-zero exit both count as failure; the kill also ends a dbus-send that is
  // still hanging.
  if (!send.waitForFinished(kDeadlineMs) || send.exitCode() != 0) {
    send.kill();
    send.waitForFinished(kDeadlineMs);
    return std::nullopt;
  }
  return QString::fromUtf8(send.readAllStandardOutput());
}

bool name_owned(const QString& bus) {
  const auto reply = bus_call(
      bus, {QStringLiteral("--dest=org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
            QStringLiteral("org.freedesktop.DBus.NameHasOwner"),
            QStringLiteral("string:org.freedesktop.secrets")});
  // dbus-send prints the reply as text, so ownership is read from the boolean line of its output.
  return reply && reply->contains(QStringLiteral("boolean true"));
}

}  // namespace

SecretService::SecretService(const QString& bus_address) : _bus(bus_address) {
  const QString daemon = QStandardPaths::findExecutable(QStringLiteral("gnome-keyring-daemon"));
  if (daemon.isEmpty()) {
    _error = QStringLiteral("gnome-keyring-daemon is not installed (scripts/install-deps.sh)");
    return;
  }
  const std::filesystem::path home = _home.path();
  std::filesystem::create_directories(home / "data");
  std::filesystem::create_directories(home / "run");
  // The runtime folder is limited to its owner, as the XDG runtime directory rules demand.
  std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  if (!_bus.isEmpty()) env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), _bus);
  // HOME and the XDG folders point into the temporary home, so the keyring's files stay out of the
  // user's own folders.
  env.insert(QStringLiteral("HOME"), QString::fromStdString(home.string()));
  env.insert(QStringLiteral("XDG_DATA_HOME"), QString::fromStdString((home / "data").string()));
  env.insert(QStringLiteral("XDG_RUNTIME_DIR"), QString::fromStdString((home / "run").string()));
  _daemon.setProcessEnvironment(env);
  // The daemon's errors reach the test's stderr; only its stdout stays captured.
  _daemon.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  _daemon.start(daemon, {QStringLiteral("--foreground"), QStringLiteral("--unlock"),
                         QStringLiteral("--components=secrets")});
  if (!_daemon.waitForStarted(kDeadlineMs)) {
    _error = QStringLiteral("gnome-keyring-daemon did not start: ") + _daemon.errorString();
    return;
  }
  // The password ends where its input does.
  _daemon.write(kPassword);
  _daemon.waitForBytesWritten(kDeadlineMs);
  _daemon.closeWriteChannel();
  QDeadlineTimer deadline(kDeadlineMs);
  // Polls every 50 ms until the name is owned, stopping early at the deadline or when the daemon
  // has exited.
  while (!name_owned(_bus)) {
    if (deadline.hasExpired() || _daemon.state() == QProcess::NotRunning) {
      _error = QStringLiteral("gnome-keyring-daemon did not take org.freedesktop.secrets");
      return;
    }
    QThread::msleep(50);
  }
}

SecretService::~SecretService() {
  if (_daemon.state() == QProcess::NotRunning) return;
  _daemon.terminate();
  if (!_daemon.waitForFinished(kDeadlineMs)) {
    _daemon.kill();
    _daemon.waitForFinished(kDeadlineMs);
  }
}

bool SecretService::lock() {
  return bus_call(_bus, {QStringLiteral("--dest=org.freedesktop.secrets"),
                         QStringLiteral("/org/freedesktop/secrets"),
                         QStringLiteral("org.freedesktop.Secret.Service.Lock"),
                         QStringLiteral("array:objpath:/org/freedesktop/secrets/collection/login")})
      .has_value();
}

}  // namespace talvex::test
