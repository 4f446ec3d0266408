/*
 * Checks whether a tray host exists by asking the session bus and the X server directly, each
 * check compiled in only when its headers or build flags are present. tray_host_present accepts
 * either a registered StatusNotifierItem host or an owned XEmbed tray selection, and
 * tray_host_can_appear says whether either channel is open at all. No answer is cached, so a later
 * call sees a panel that started after an earlier one.
 */
#include "ui/platform/tray_host.h"

#include <QGuiApplication>
#include <QString>

#if __has_include(<QDBusConnection>)
#include <QDBusConnection>
#include <QDBusInterface>
#include <QVariant>
// Without it the StatusNotifierItem check always answers false, and tray_host_can_appear rests on
// X11 alone.
#define TALVEX_TRAY_DBUS 1
#endif

#if defined(TALVEX_HAVE_XCB) && QT_CONFIG(xcb)
#define TALVEX_TRAY_XCB 1
#include <xcb/xcb.h>

#include <cstdlib>
#include <string>
#endif

namespace talvex::platform {
namespace {

bool status_notifier_host_registered() {
#ifdef TALVEX_TRAY_DBUS
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return false;
  QDBusInterface watcher(QStringLiteral("org.kde.StatusNotifierWatcher"),
                         QStringLiteral("/StatusNotifierWatcher"),
                         QStringLiteral("org.kde.StatusNotifierWatcher"), bus);
  // isValid is false when no watcher service is on the bus, so the property is read only from a
  // live watcher.
  return watcher.isValid() && watcher.property("IsStatusNotifierHostRegistered").toBool();
#else
  return false;
#endif
}

#ifdef TALVEX_TRAY_XCB
xcb_connection_t* x11_connection() {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  return x11 ? x11->connection() : nullptr;
}
#endif

bool xembed_tray_present() {
#ifdef TALVEX_TRAY_XCB
  xcb_connection_t* connection = x11_connection();
  if (!connection) return false;
  int screen = 0;
  if (const char* display = std::getenv("DISPLAY")) {
    const std::string d = display;
    // The screen is the part after the last dot that follows the last colon: ":0.1" gives 1 and
    // "_NET_SYSTEM_TRAY_S1", while "host.lan:0" or no DISPLAY at all gives screen 0.
    if (const auto dot = d.rfind('.'); dot != std::string::npos && dot > d.rfind(':'))
      screen = std::atoi(d.c_str() + dot + 1);
  }
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
  // only_if_exists is 1, so an atom nobody has interned comes back as XCB_ATOM_NONE rather than
  // being created, and that already means no tray.
  xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
      connection, xcb_intern_atom(connection, 1, static_cast<uint16_t>(name.size()), name.c_str()),
      nullptr);
  if (!atom) return false;
  bool owned = false;
  if (atom->atom != XCB_ATOM_NONE) {
    xcb_get_selection_owner_reply_t* owner = xcb_get_selection_owner_reply(
        connection, xcb_get_selection_owner(connection, atom->atom), nullptr);
    owned = owner && owner->owner != XCB_NONE;
    std::free(owner);
  }
  std::free(atom);
  return owned;
#else
  return false;
#endif
}

}  // namespace

bool tray_host_present() {
  return status_notifier_host_registered() || xembed_tray_present();
}

bool tray_host_can_appear() {
#ifdef TALVEX_TRAY_XCB
  if (x11_connection()) return true;
#endif
#ifdef TALVEX_TRAY_DBUS
  return QDBusConnection::sessionBus().isConnected();
#else
  return false;
#endif
}

}  // namespace talvex::platform
