/*
 * Serves the freedesktop notification interface from a Service object that lives on a shared
 * background thread, over a named bus connection of its own, so a test's thread can block in a
 * Notify call while the service answers. The constructor connects, moves the Service to that
 * thread and exports its slots. The test then reads the recorded calls, changes the capabilities,
 * or emits ActionInvoked and NotificationClosed signals on the same connection. The Service's
 * mutex guards the state the two threads share, and the destructor deletes the Service on its own
 * thread after dropping the connection.
 */
#include "support/notification_server.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QObject>
#include <QThread>

#include <mutex>

namespace talvex::test {
namespace {

const QString kName = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
// The connection name lets every member reopen the same connection with
// QDBusConnection(kConnection) instead of keeping a handle.
const QString kConnection = QStringLiteral("talvex-test-notification-server");

}  // namespace

class NotificationServer::Service : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

 public:
  // Guards calls, next_id and capabilities, which the service thread writes and the test thread
  // reads.
  mutable std::mutex mutex;
  std::vector<NotifyCall> calls;
  uint next_id = 1;
  QStringList capabilities{QStringLiteral("actions"), QStringLiteral("body")};

 public slots:
  uint Notify(const QString& app_name, uint replaces_id, const QString& app_icon,
              const QString& summary, const QString& body, const QStringList& actions,
              const QVariantMap& hints, int expire_timeout) {
    (void)replaces_id;
    (void)expire_timeout;
    std::lock_guard lock(mutex);
    // Ids start at 1 and grow per server; the stored id is the one returned, so a test can hand it
    // to invoke_action or close.
    calls.push_back({app_name, app_icon, summary, body, actions, hints, next_id});
    return next_id++;
  }
  QStringList GetCapabilities() {
    std::lock_guard lock(mutex);
    return capabilities;
  }
  // The reference parameters are exported as extra D-Bus out arguments that follow the returned
  // name.
  QString GetServerInformation(QString& vendor, QString& version, QString& protocol_version) {
    vendor = QStringLiteral("tests");
    version = QStringLiteral("1");
    protocol_version = QStringLiteral("1.2");
    return QStringLiteral("test-notifications");
  }
  void CloseNotification(uint) {}
};

namespace {

// The service's thread answers while a test's own thread blocks in a call.
struct ServiceThread {
  QThread thread;
  ~ServiceThread() {
    thread.quit();
    thread.wait();
  }
};

ServiceThread& service_thread() {
  // Started once, on first use, and shared by every server in the process.
  static auto* t = [] {
    auto* st = new ServiceThread;
    st->thread.start();
    return st;
  }();
  return *t;
}

}  // namespace

NotificationServer::NotificationServer(const QString& address)
    : _service(std::make_unique<Service>()) {
  const QString bus_address =
      address.isEmpty() ? QString::fromUtf8(qgetenv("DBUS_SESSION_BUS_ADDRESS")) : address;
  if (bus_address.isEmpty()) return;
  QDBusConnection bus = QDBusConnection::connectToBus(bus_address, kConnection);
  if (!bus.isConnected()) return;
  // Moved before export so that incoming method calls run on the service thread.
  _service->moveToThread(&service_thread().thread);
  bus.registerObject(kPath, _service.get(), QDBusConnection::ExportAllSlots);
  bus.registerService(kName);
}

NotificationServer::~NotificationServer() {
  QDBusConnection bus(kConnection);
  if (bus.isConnected()) {
    bus.unregisterService(kName);
    bus.unregisterObject(kPath);
  }
  QDBusConnection::disconnectFromBus(kConnection);
  // Deleted on its own thread, where its calls ran.
  Service* service = _service.release();
  // Blocks until the service thread has run the deletion, so no call can reach a freed object
  // after the destructor returns.
  QMetaObject::invokeMethod(
      service, [service] { delete service; }, Qt::BlockingQueuedConnection);
}

bool NotificationServer::registered() const {
  QDBusConnection bus(kConnection);
  // True only when this connection's own unique name owns the notification name, not merely when
  // some process holds it.
  return bus.isConnected() && bus.interface()->serviceOwner(kName).value() == bus.baseService();
}

std::vector<NotifyCall> NotificationServer::calls() const {
  std::lock_guard lock(_service->mutex);
  return _service->calls;
}

void NotificationServer::invoke_action(uint id, const QString& action) {
  QDBusMessage signal = QDBusMessage::createSignal(kPath, kName, QStringLiteral("ActionInvoked"));
  signal << id << action;
  QDBusConnection(kConnection).send(signal);
}

void NotificationServer::close(uint id) {
  QDBusMessage signal =
      QDBusMessage::createSignal(kPath, kName, QStringLiteral("NotificationClosed"));
  signal << id << 2u;  // dismissed by the user
  QDBusConnection(kConnection).send(signal);
}

void NotificationServer::set_capabilities(const QStringList& capabilities) {
  std::lock_guard lock(_service->mutex);
  _service->capabilities = capabilities;
}

}  // namespace talvex::test

#include "notification_server.moc"
