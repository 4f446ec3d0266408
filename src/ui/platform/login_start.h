// Starting the program when the user logs in. Each platform keeps its own kind of entry; where
// none is known the facility is absent and the tray offers no such choice.
#pragma once

#include <QString>

#include <optional>

namespace talvex::platform {

class LoginStart {
 public:
  virtual ~LoginStart() = default;
  virtual bool is_enabled() const = 0;
  // Nothing when done; otherwise why not.
  virtual std::optional<QString> set_enabled(bool enabled) = 0;
};

// The freedesktop autostart entry "<desktop id>.desktop" in the user's autostart folder, which
// runs `command` at login.
class XdgAutostart : public LoginStart {
 public:
  XdgAutostart(QString desktop_id, QString command);
  // Under $XDG_CONFIG_HOME, else ~/.config, as they are at the call.
  QString entry_path() const;
  bool is_enabled() const override;
  std::optional<QString> set_enabled(bool enabled) override;

 private:
  QString _desktop_id;
  QString _command;
};

// `path` as the program of a desktop entry's Exec line: as it is when plain, else quoted and
// escaped.
QString exec_program(const QString& path);

// "talvex --background" as a desktop entry's Exec line: the bare name when it is this program
// found on PATH, else this program's full path, quoted when it needs to be.
QString background_command();

// The running platform's facility, or nullptr.
LoginStart* platform_login_start();

}  // namespace talvex::platform
