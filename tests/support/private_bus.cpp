/*
 * Starts a private dbus-daemon from the tests' shared bus configuration, rewritten so the bus
 * listens in the object's temporary folder and searches at most the given service folder. The
 * daemon prints its address as one line, which the constructor reads into _address; a failure at
 * any step leaves the address empty. The destructor stops the daemon, first with terminate and
 * then by force.
 */
#include "support/private_bus.h"

#include <QDeadlineTimer>
#include <QStandardPaths>

#include <string>

namespace talvex::test {
namespace {

constexpr int kDeadlineMs = 20000;

}  // namespace

std::filesystem::path private_bus_config() {
  return std::filesystem::path(TALVEX_SOURCE_DIR) / "tests" / "support" / "session-bus.conf";
}

PrivateBus::PrivateBus(const std::filesystem::path& service_dir) {
  const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
  if (daemon.isEmpty()) return;
  std::string config = read_file(private_bus_config());
  const std::string listen = "<listen>unix:tmpdir=/tmp</listen>";
  std::string own = "<listen>unix:dir=" + _dir.path().string() + "</listen>";
  if (!service_dir.empty()) own += "\n  <servicedir>" + service_dir.string() + "</servicedir>";
  // The stock tmpdir listen element is swapped for one in the object's own folder, with the
  // optional servicedir element placed right after it.
  config.replace(config.find(listen), listen.size(), own);
  const std::filesystem::path file = _dir.path() / "bus.conf";
  write_file(file, config);

  _daemon.start(daemon, {QStringLiteral("--config-file=%1").arg(QString::fromStdString(file)),
                         QStringLiteral("--nofork"), QStringLiteral("--print-address")});
  if (!_daemon.waitForStarted(kDeadlineMs)) return;
  QDeadlineTimer deadline(kDeadlineMs);
  // Waits for the first full line, giving up at the deadline or when the daemon exits; at least 1
  // ms is passed so the wait is never zero or the -1 that means no timeout.
  while (!_daemon.canReadLine() && !deadline.hasExpired() && _daemon.state() == QProcess::Running)
    _daemon.waitForReadyRead(static_cast<int>(std::max<qint64>(1, deadline.remainingTime())));
  if (_daemon.canReadLine()) _address = QString::fromUtf8(_daemon.readLine()).trimmed();
}

PrivateBus::~PrivateBus() {
  if (_daemon.state() == QProcess::NotRunning) return;
  _daemon.terminate();
  if (!_daemon.waitForFinished(kDeadlineMs)) {
    _daemon.kill();
    _daemon.waitForFinished(kDeadlineMs);
  }
}

}  // namespace talvex::test
