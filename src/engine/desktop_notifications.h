// The desktop's notification service on Linux: org.freedesktop.Notifications on the session bus.
// The engine installs it for the Desktop target, so the window and the headless service both
// have it; its "Open folder" action runs on the thread that made it, through its event loop.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "integrations/desktop.h"

class QDBusConnection;

namespace talvex {

// The desktop entry the pop-ups and the window belong to.
inline constexpr const char* kDesktopEntry = "app.talvex.Talvex";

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

  // How long a pop-up's picture is kept when the service never reports the pop-up closed.
  static constexpr std::chrono::minutes kPictureBound{30};

 private slots:
  void action_invoked(uint id, const QString& action);
  void notification_closed(uint id, uint reason);

 private:
  struct Picture {
    QString path;
    std::chrono::steady_clock::time_point made;
  };

  QDBusConnection bus() const;
  QDBusConnection connected_bus();
  QStringList capabilities(QDBusConnection& connection);
  QString keep_picture(const std::string& image_path);
  void forget_pictures_locked(std::chrono::steady_clock::time_point now);

  QString _bus_name;
  FolderOpener _open_folder;
  std::mutex _mutex;  // over the members below: shows come from pool threads
  bool _listening = false;
  bool _seen_service = false;
  std::optional<QStringList> _capabilities;  // asked once per service instance
  std::map<uint, QString> _folders;          // open pop-ups with an action, by their id
  std::unique_ptr<QTemporaryDir> _picture_dir;
  std::map<uint, Picture> _pictures;  // copies the service may still read, by pop-up id
  unsigned _picture_count = 0;
};

// The platform's notifier, or null where there is none yet.
std::shared_ptr<DesktopNotifier> make_platform_desktop_notifier();

}  // namespace talvex
