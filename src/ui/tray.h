// The tray icon: what the program is doing at a glance, and a menu that works while the window is
// hidden. It knows neither the window nor the engine; the window connects its signals.
#pragma once

#include <QObject>
#include <QString>

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace talvex {

namespace platform {
class LoginStart;
}

class TrayIcon : public QObject {
  Q_OBJECT

 public:
  enum class State { idle, watching, quiet_hours, delivery_failing };

  // Without `login` the menu has no "Start at login".
  explicit TrayIcon(platform::LoginStart* login, QObject* parent = nullptr);
  ~TrayIcon() override;

  void set_watching(bool watching);
  void set_quiet_hours(bool quiet);
  // Nothing drives this yet: deliveries report their failures only as console lines.
  void set_delivery_failing(bool failing);
  void set_status_text(const QString& text);
  void show_message(const QString& title, const QString& text);
  void show();

  State state() const;
  static QString icon_file(State state);
  QString tool_tip() const;
  QSystemTrayIcon* icon() const { return _icon; }
  QMenu* menu() const { return _menu; }

  QAction* show_action = nullptr;
  QAction* watch_action = nullptr;  // "Start watching" or "Stop watching"
  QAction* login_action = nullptr;
  QAction* quit_action = nullptr;

 signals:
  void show_requested();
  void start_requested();
  void stop_requested();
  void quit_requested();
  void login_failed(const QString& why);

 private:
  void refresh();
  void toggle_login(bool enabled);

  platform::LoginStart* _login;
  QSystemTrayIcon* _icon = nullptr;
  QMenu* _menu = nullptr;
  bool _watching = false;
  bool _quiet = false;
  bool _failing = false;
  State _shown = State::idle;
  bool _has_icon = false;
};

}  // namespace talvex
