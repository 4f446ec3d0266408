// The desktop's notification service on Linux: org.freedesktop.Notifications on the session bus.
// The engine installs it for the Desktop target, so the window and the headless service both
// have it; its "Open folder" action runs on the thread that made it, through its event loop.
#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "integrations/desktop.h"

class QDBusConnection;

namespace talvex {

class DbusDesktopNotifier : public QObject, public DesktopNotifier {
  Q_OBJECT

 public:
  using FolderOpener = std::function<void(const QString& folder)>;

  // `bus_name`: a connection already made under that name (tests); empty: the session bus.
  // `open_folder`: empty opens the folder in the desktop's file manager.
  explicit DbusDesktopNotifier(const QString& bus_name = {}, FolderOpener open_folder = {});
  ~DbusDesktopNotifier() override;

  SendResult show(const DesktopPopup& popup) override;
  bool available() override;

 private slots:
  void action_invoked(uint id, const QString& action);
  void notification_closed(uint id, uint reason);

 private:
  QDBusConnection bus() const;
  QDBusConnection connected_bus();

  QString _bus_name;
  FolderOpener _open_folder;
  std::mutex _mutex;  // over the two below: shows come from pool threads
  bool _listening = false;
  std::map<uint, QString> _folders;  // open pop-ups with an action, by their id
};

// The platform's notifier, or null where there is none yet.
std::shared_ptr<DesktopNotifier> make_platform_desktop_notifier();

}  // namespace talvex
