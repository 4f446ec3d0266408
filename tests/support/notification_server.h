// A stand-in for the desktop's notification service: owns org.freedesktop.Notifications on the
// session bus (its own connection, its own thread) and records every Notify call.
#pragma once

#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <memory>
#include <vector>

namespace talvex::test {

struct NotifyCall {
  QString app_name;
  QString app_icon;
  QString summary;
  QString body;
  QStringList actions;
  QVariantMap hints;
  uint id = 0;  // what the call returned
};

class NotificationServer {
 public:
  // On the bus at `address`; empty: the session bus of DBUS_SESSION_BUS_ADDRESS.
  explicit NotificationServer(const QString& address = {});
  ~NotificationServer();
  NotificationServer(const NotificationServer&) = delete;
  NotificationServer& operator=(const NotificationServer&) = delete;

  // False when there is no session bus or the name is someone else's.
  bool registered() const;
  std::vector<NotifyCall> calls() const;
  // As a user choosing an action on the pop-up `id`.
  void invoke_action(uint id, const QString& action);
  // As a user dismissing the pop-up `id`.
  void close(uint id);
  // What GetCapabilities answers from now on.
  void set_capabilities(const QStringList& capabilities);

  class Service;

 private:
  std::unique_ptr<Service> _service;
};

}  // namespace talvex::test
