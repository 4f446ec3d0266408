#include "engine/desktop_notifications.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QProcess>
#include <QStringList>
#include <QVariantMap>

namespace talvex {
namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
const QString kOpenFolder = QStringLiteral("open-folder");
// A pop-up is shown at once or not at all; a service that hangs must not hold a delivery long.
constexpr int kCallTimeoutMs = 5000;
// Pop-ups whose close was never reported (a service restarted) are forgotten beyond this many.
constexpr std::size_t kRememberedFolders = 200;

QString q(const std::string& s) {
  return QString::fromStdString(s);
}

// Services may read the body as simple markup.
QString escaped(const std::string& text) {
  return q(text).toHtmlEscaped();
}

bool no_service(const QDBusError& error) {
  return error.type() == QDBusError::ServiceUnknown || error.type() == QDBusError::Disconnected;
}

}  // namespace

DbusDesktopNotifier::DbusDesktopNotifier(const QString& bus_name, FolderOpener open_folder)
    : _bus_name(bus_name), _open_folder(std::move(open_folder)) {
  if (!_open_folder)
    _open_folder = [](const QString& folder) {
      QProcess::startDetached(QStringLiteral("xdg-open"), {folder});
    };
}

// The bus is first touched when a pop-up is due: a program without Desktop targets never
// connects to it.
QDBusConnection DbusDesktopNotifier::connected_bus() {
  QDBusConnection connection = bus();
  std::lock_guard lock(_mutex);
  if (_listening || !connection.isConnected()) return connection;
  // Any sender: the service's unique name changes when it restarts.
  connection.connect(QString(), kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                     SLOT(action_invoked(uint, QString)));
  connection.connect(QString(), kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                     SLOT(notification_closed(uint, uint)));
  _listening = true;
  return connection;
}

DbusDesktopNotifier::~DbusDesktopNotifier() {
  if (!_listening) return;
  QDBusConnection connection = bus();
  connection.disconnect(QString(), kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                        SLOT(action_invoked(uint, QString)));
  connection.disconnect(QString(), kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                        SLOT(notification_closed(uint, uint)));
}

QDBusConnection DbusDesktopNotifier::bus() const {
  return _bus_name.isEmpty() ? QDBusConnection::sessionBus() : QDBusConnection(_bus_name);
}

SendResult DbusDesktopNotifier::show(const DesktopPopup& popup) {
  QDBusConnection connection = connected_bus();
  if (!connection.isConnected()) return SendResult::refused(kNoDesktopService);
  QStringList actions;
  if (!popup.folder.empty())
    actions << QStringLiteral("default") << QStringLiteral("Open folder") << kOpenFolder
            << QStringLiteral("Open folder");
  QVariantMap hints;
  hints.insert(QStringLiteral("urgency"), QVariant::fromValue(static_cast<uchar>(popup.urgency)));
  if (!popup.image_path.empty()) hints.insert(QStringLiteral("image-path"), q(popup.image_path));
  if (popup.silent) hints.insert(QStringLiteral("suppress-sound"), true);
  QDBusMessage call =
      QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
  call << QStringLiteral("Talvex") << 0u << QString() << q(popup.summary) << escaped(popup.body)
       << actions << hints << -1;
  const QDBusMessage reply = connection.call(call, QDBus::Block, kCallTimeoutMs);
  if (reply.type() != QDBusMessage::ReplyMessage) {
    const QDBusError error(reply);
    if (no_service(error)) return SendResult::refused(kNoDesktopService);
    if (error.type() == QDBusError::NoReply || error.type() == QDBusError::Timeout ||
        error.type() == QDBusError::TimedOut)
      return {Outcome::kPassing, 0, "The desktop's notification service did not answer"};
    return SendResult::refused(error.message().toStdString());
  }
  if (!popup.folder.empty() && !reply.arguments().isEmpty()) {
    std::lock_guard lock(_mutex);
    if (_folders.size() >= kRememberedFolders) _folders.erase(_folders.begin());
    _folders[reply.arguments().front().toUInt()] = q(popup.folder);
  }
  return SendResult::ok();
}

bool DbusDesktopNotifier::available() {
  QDBusConnection connection = connected_bus();
  if (!connection.isConnected()) return false;
  // A call, not a look at the names: a service started on demand has no owner until asked.
  const QDBusMessage reply =
      connection.call(QDBusMessage::createMethodCall(kService, kPath, kInterface,
                                                     QStringLiteral("GetServerInformation")),
                      QDBus::Block, kCallTimeoutMs);
  return reply.type() == QDBusMessage::ReplyMessage;
}

void DbusDesktopNotifier::action_invoked(uint id, const QString& action) {
  if (action != kOpenFolder && action != QStringLiteral("default")) return;
  QString folder;
  {
    std::lock_guard lock(_mutex);
    auto it = _folders.find(id);
    if (it == _folders.end()) return;
    folder = it->second;
  }
  _open_folder(folder);
}

void DbusDesktopNotifier::notification_closed(uint id, uint) {
  std::lock_guard lock(_mutex);
  _folders.erase(id);
}

std::shared_ptr<DesktopNotifier> make_platform_desktop_notifier() {
  return std::make_shared<DbusDesktopNotifier>();
}

}  // namespace talvex
