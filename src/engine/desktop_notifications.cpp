#include "engine/desktop_notifications.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStringList>
#include <QUrl>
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

// Nobody owns the name and the bus could not start anyone for it. A service the bus tried to
// start and lost (a daemon that needs a display, say) counts the same.
bool no_owner(const QDBusError& error) {
  return error.type() == QDBusError::ServiceUnknown ||
         error.name() == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner") ||
         error.name().startsWith(QLatin1String("org.freedesktop.DBus.Error.Spawn."));
}

bool spawn_failure(const QDBusError& error) {
  return error.name().startsWith(QLatin1String("org.freedesktop.DBus.Error.Spawn."));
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

QStringList DbusDesktopNotifier::capabilities(QDBusConnection& connection) {
  {
    std::lock_guard lock(_mutex);
    if (_capabilities) return *_capabilities;
  }
  const QDBusMessage reply =
      connection.call(QDBusMessage::createMethodCall(kService, kPath, kInterface,
                                                     QStringLiteral("GetCapabilities")),
                      QDBus::Block, kCallTimeoutMs);
  // No answer: the Notify call that follows tells why; until then assume the least.
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
  const QStringList found = reply.arguments().front().toStringList();
  std::lock_guard lock(_mutex);
  _capabilities = found;
  return found;
}

// The service may load the picture late, or again from its history, after the delivery has
// removed a thumbnail: it gets a copy of its own.
QString DbusDesktopNotifier::keep_picture(const std::string& image_path) {
  std::lock_guard lock(_mutex);
  forget_pictures_locked(std::chrono::steady_clock::now());
  if (!_picture_dir) {
    _picture_dir =
        std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/talvex-popups-XXXXXX"));
    if (!_picture_dir->isValid()) _picture_dir.reset();
  }
  const QString source = q(image_path);
  if (!_picture_dir) return source;
  const QString copy = _picture_dir->filePath(
      QStringLiteral("%1.%2").arg(++_picture_count).arg(QFileInfo(source).suffix()));
  return QFile::copy(source, copy) ? copy : source;
}

void DbusDesktopNotifier::forget_pictures_locked(std::chrono::steady_clock::time_point now) {
  for (auto it = _pictures.begin(); it != _pictures.end();) {
    if (now - it->second.made < kPictureBound) {
      ++it;
      continue;
    }
    QFile::remove(it->second.path);
    it = _pictures.erase(it);
  }
}

SendResult DbusDesktopNotifier::show(const DesktopPopup& popup) {
  QDBusConnection connection = connected_bus();
  if (!connection.isConnected()) return SendResult::refused(kNoDesktopService);
  const QStringList caps = capabilities(connection);
  QStringList actions;
  if (!popup.folder.empty() && caps.contains(QStringLiteral("actions")))
    actions << QStringLiteral("default") << QStringLiteral("Open folder") << kOpenFolder
            << QStringLiteral("Open folder");
  QVariantMap hints;
  hints.insert(QStringLiteral("urgency"), QVariant::fromValue(static_cast<uchar>(popup.urgency)));
  hints.insert(QStringLiteral("desktop-entry"), QString::fromLatin1(kDesktopEntry));
  QString picture;
  if (!popup.image_path.empty()) {
    picture = keep_picture(popup.image_path);
    hints.insert(QStringLiteral("image-path"), QUrl::fromLocalFile(picture).toString());
  }
  if (popup.silent) hints.insert(QStringLiteral("suppress-sound"), true);
  // Only a service that reads markup gets it; any other shows the characters as they are.
  const QString body =
      caps.contains(QStringLiteral("body-markup")) ? q(popup.body).toHtmlEscaped() : q(popup.body);
  QDBusMessage call =
      QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
  call << QStringLiteral("Talvex") << 0u << QString::fromLatin1(kDesktopEntry) << q(popup.summary)
       << body << actions << hints << -1;
  const QDBusMessage reply = connection.call(call, QDBus::Block, kCallTimeoutMs);
  if (reply.type() != QDBusMessage::ReplyMessage) {
    const QDBusError error(reply);
    if (!picture.isEmpty() && picture != q(popup.image_path)) QFile::remove(picture);
    bool seen = false;
    {
      std::lock_guard lock(_mutex);
      seen = _seen_service;
      _capabilities.reset();
    }
    if (error.type() == QDBusError::NoReply || error.type() == QDBusError::Timeout ||
        error.type() == QDBusError::TimedOut)
      return {Outcome::kPassing, 0, "The desktop's notification service did not answer"};
    if (no_owner(error) || error.type() == QDBusError::Disconnected) {
      // One that answered before may be restarting (a crash, a new login); try again later.
      if (seen) return {Outcome::kPassing, 0, "The desktop's notification service went away"};
      std::string text = kNoDesktopService;
      if (spawn_failure(error)) text += " (" + error.message().toStdString() + ")";
      return SendResult::refused(text);
    }
    return SendResult::refused(error.message().toStdString());
  }
  const uint id = reply.arguments().isEmpty() ? 0u : reply.arguments().front().toUInt();
  std::lock_guard lock(_mutex);
  _seen_service = true;
  if (!picture.isEmpty() && picture != q(popup.image_path))
    _pictures[id] = {picture, std::chrono::steady_clock::now()};
  if (!popup.folder.empty() && !reply.arguments().isEmpty()) {
    if (_folders.size() >= kRememberedFolders) _folders.erase(_folders.begin());
    _folders[id] = q(popup.folder);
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
  if (auto it = _pictures.find(id); it != _pictures.end()) {
    QFile::remove(it->second.path);
    _pictures.erase(it);
  }
}

std::shared_ptr<DesktopNotifier> make_platform_desktop_notifier() {
  return std::make_shared<DbusDesktopNotifier>();
}

}  // namespace talvex
