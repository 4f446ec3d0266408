#include "ui/platform/system_appearance.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QtGlobal>

#include <mutex>
#include <optional>

#ifdef QT_DBUS_LIB
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#endif

namespace talvex::platform {

namespace {

// Theme names carry their darkness in the name by convention ("Adwaita-dark", "BreezeDark").
SystemAppearance from_theme_name(const QString& name) {
  if (name.trimmed().isEmpty()) return SystemAppearance::Unknown;
  return name.contains(QLatin1String("dark"), Qt::CaseInsensitive) ? SystemAppearance::Dark
                                                                   : SystemAppearance::Light;
}

// One key of one section of a small INI file; nothing when the file, section or key is missing.
std::optional<QString> ini_value(const QString& path, const QString& section, const QString& key) {
  QFile file(path);
  if (file.size() > (1 << 20) || !file.open(QIODevice::ReadOnly | QIODevice::Text))
    return std::nullopt;
  const QString wanted_section = '[' + section + ']';
  bool in_section = false;
  const QStringList lines = QString::fromUtf8(file.readAll()).split('\n');
  for (const QString& raw : lines) {
    const QString line = raw.trimmed();
    if (line.startsWith('[')) {
      in_section = line == wanted_section;
      continue;
    }
    if (!in_section) continue;
    const qsizetype eq = line.indexOf('=');
    if (eq > 0 && line.left(eq).trimmed() == key) return line.mid(eq + 1).trimmed();
  }
  return std::nullopt;
}

SystemAppearance from_gtk_settings(const QString& path) {
  const auto prefer_dark = ini_value(path, QStringLiteral("Settings"),
                                     QStringLiteral("gtk-application-prefer-dark-theme"));
  if (prefer_dark && (*prefer_dark == QLatin1String("1") ||
                      prefer_dark->compare(QLatin1String("true"), Qt::CaseInsensitive) == 0))
    return SystemAppearance::Dark;
  const auto theme = ini_value(path, QStringLiteral("Settings"), QStringLiteral("gtk-theme-name"));
  if (theme && !theme->isEmpty()) return from_theme_name(*theme);
  return prefer_dark ? SystemAppearance::Light : SystemAppearance::Unknown;
}

#ifdef QT_DBUS_LIB
// The freedesktop settings portal's "color-scheme": 1 prefers dark, 2 prefers light, 0 says
// nothing. A bus whose portal did not answer in time is not asked again, so that later widgets
// never wait on it; a session bus at another address is asked afresh.
std::optional<SystemAppearance> from_portal() {
  static std::mutex silent_mutex;
  static std::optional<QString> silent_bus;
  const QString runtime_dir = qEnvironmentVariable("XDG_RUNTIME_DIR");
  const QString address = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
  const QString this_bus = address.isEmpty() ? runtime_dir + QStringLiteral("/bus") : address;
  std::unique_lock lock(silent_mutex);
  if (silent_bus == this_bus) return std::nullopt;
  lock.unlock();
  const auto silent = [&] {
    std::lock_guard relock(silent_mutex);
    silent_bus = this_bus;
    return std::nullopt;
  };
  if (address.isEmpty() && (runtime_dir.isEmpty() || !QFileInfo::exists(this_bus))) {
    // No session bus to reach; connecting anyway could start one through autolaunch.
    return silent();
  }
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return silent();
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.portal.Desktop"),
      QStringLiteral("/org/freedesktop/portal/desktop"),
      QStringLiteral("org.freedesktop.portal.Settings"), QStringLiteral("Read"));
  call << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme");
  constexpr int timeout_ms = 250;
  const QDBusMessage reply = bus.call(call, QDBus::Block, timeout_ms);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return silent();
  // "Read" wraps the value in a variant inside a variant; unwrap however deep it is.
  QVariant value = reply.arguments().constFirst();
  while (value.metaType() == QMetaType::fromType<QDBusVariant>())
    value = qvariant_cast<QDBusVariant>(value).variant();
  bool ok = false;
  const uint scheme = value.toUInt(&ok);
  if (!ok) return std::nullopt;
  if (scheme == 1) return SystemAppearance::Dark;
  if (scheme == 2) return SystemAppearance::Light;
  return std::nullopt;
}
#endif

}  // namespace

SystemAppearance appearance_from_desktop_settings(const QString& gtk_theme,
                                                  const QString& config_dir) {
  // GTK_THEME is "Name" or "Name:variant".
  if (!gtk_theme.trimmed().isEmpty()) {
    const QString variant = gtk_theme.section(':', 1);
    if (variant.compare(QLatin1String("dark"), Qt::CaseInsensitive) == 0)
      return SystemAppearance::Dark;
    return from_theme_name(gtk_theme.section(':', 0, 0));
  }
  if (config_dir.isEmpty()) return SystemAppearance::Unknown;
  const QDir dir(config_dir);
  for (const char* gtk : {"gtk-4.0/settings.ini", "gtk-3.0/settings.ini"}) {
    const SystemAppearance a = from_gtk_settings(dir.filePath(QLatin1String(gtk)));
    if (a != SystemAppearance::Unknown) return a;
  }
  const auto scheme = ini_value(dir.filePath(QStringLiteral("kdeglobals")),
                                QStringLiteral("General"), QStringLiteral("ColorScheme"));
  return scheme ? from_theme_name(*scheme) : SystemAppearance::Unknown;
}

SystemAppearance query_system_appearance() {
#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS)
#ifdef QT_DBUS_LIB
  if (const auto answer = from_portal()) return *answer;
#endif
  QString config_dir = qEnvironmentVariable("XDG_CONFIG_HOME");
  if (config_dir.isEmpty()) {
    const QString home = qEnvironmentVariable("HOME");
    if (!home.isEmpty()) config_dir = home + QStringLiteral("/.config");
  }
  return appearance_from_desktop_settings(qEnvironmentVariable("GTK_THEME"), config_dir);
#else
  // macOS answers through AppKit, which this build does not bridge; Windows is not asked.
  return SystemAppearance::Unknown;
#endif
}

}  // namespace talvex::platform
