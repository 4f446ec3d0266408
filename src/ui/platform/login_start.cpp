/*
 * Turns starting at login on or off through an XDG autostart desktop entry on Linux and FreeBSD.
 * `entry_path` places the file under the config home, `is_enabled` reads it, and `set_enabled`
 * writes or removes it. `exec_program` quotes a program path for the Exec key, and
 * `background_command` builds the command line. `platform_login_start` hands out one static
 * XdgAutostart on those systems and nullptr elsewhere.
 */
#include "ui/platform/login_start.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>

namespace talvex::platform {

XdgAutostart::XdgAutostart(QString desktop_id, QString command)
    : _desktop_id(std::move(desktop_id)), _command(std::move(command)) {}

QString XdgAutostart::entry_path() const {
  // With XDG_CONFIG_HOME unset, the entry is "$HOME/.config/autostart/<desktop_id>.desktop".
  QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
  // A relative value is invalid and is to be ignored.
  if (base.isEmpty() || QDir::isRelativePath(base)) base = QDir::homePath() + "/.config";
  return base + "/autostart/" + _desktop_id + ".desktop";
}

bool XdgAutostart::is_enabled() const {
  QFile file(entry_path());
  // A missing or unreadable entry counts as off.
  if (!file.open(QIODevice::ReadOnly)) return false;
  // The desktop's own settings turn an entry off without removing it.
  bool in_entry = false;
  for (const QByteArray& raw : file.readAll().split('\n')) {
    const QByteArray line = raw.trimmed();
    // Only lines inside the [Desktop Entry] group count, and they must match exactly: "Hidden =
    // true" with spaces is not seen.
    if (line.startsWith('[')) in_entry = line == "[Desktop Entry]";
    if (!in_entry) continue;
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
  }
  // An entry that exists and has no disabling line is on.
  return true;
}

std::optional<QString> XdgAutostart::set_enabled(bool enabled) {
  const QString path = entry_path();
  if (!enabled) {
    // Disabling an absent entry succeeds. Every failure returns its message, and success returns
    // nullopt.
    if (QFileInfo::exists(path) && !QFile::remove(path))
      return QStringLiteral("Cannot remove %1").arg(path);
    return std::nullopt;
  }
  if (!QDir().mkpath(QFileInfo(path).path()))
    return QStringLiteral("Cannot create %1").arg(QFileInfo(path).path());
  // QSaveFile replaces the entry only on `commit`, so a failed write leaves the old file as it
  // was.
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly))
    return QStringLiteral("Cannot write %1: %2").arg(path, file.errorString());
  const QString text = QStringLiteral(
                           "[Desktop Entry]\n"
                           "Type=Application\n"
                           "Name=Talvex\n"
                           "Comment=Keep watching renders in the background\n"
                           "Exec=%1\n"
                           "Icon=%2\n"
                           "Terminal=false\n"
                           "X-GNOME-Autostart-enabled=true\n"
                           // The tray needs the panel; a start before it would find none.
                           "X-KDE-autostart-after=panel\n")
                           .arg(_command, _desktop_id);
  file.write(text.toUtf8());
  if (!file.commit()) return QStringLiteral("Cannot write %1: %2").arg(path, file.errorString());
  return std::nullopt;
}

QString exec_program(const QString& path) {
  // A plain path such as "/usr/bin/talvex" goes into Exec unquoted.
  static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9/._+-]+$"));
  if (plain.match(path).hasMatch()) return path;
  // Quoted as the desktop entry format wants, then once more for its string escapes; a percent
  // sign would start a field code.
  QString quoted;
  // A backslash becomes four backslashes, each of '"', '`' and '$' gets two backslashes in front,
  // and '%' becomes "%%". So "/opt/my app/x" becomes "\"/opt/my app/x\"".
  for (QChar c : path) {
    if (c == '\\')
      quoted += QStringLiteral("\\\\\\\\");
    else if (c == '"' || c == '`' || c == '$')
      quoted += QStringLiteral("\\\\") + c;
    else if (c == '%')
      quoted += QStringLiteral("%%");
    else
      quoted += c;
  }
  return '"' + quoted + '"';
}

QString background_command() {
  const QString self = QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath();
  const QString found = QStandardPaths::findExecutable(QStringLiteral("talvex"));
  QString program = QStringLiteral("talvex");
  // The bare name is used only when the PATH lookup resolves to this same executable. Otherwise
  // the canonical path of the running binary goes in, quoted as needed, followed by "
  // --background".
  if (found.isEmpty() || QFileInfo(found).canonicalFilePath() != self) program = exec_program(self);
  return program + QStringLiteral(" --background");
}

LoginStart* platform_login_start() {
#if defined(Q_OS_LINUX) || defined(Q_OS_FREEBSD)
  // Built once on the first call, so the command reflects the executable's location at that
  // moment.
  static XdgAutostart autostart(QStringLiteral("app.talvex.Talvex"), background_command());
  return &autostart;
#else
  return nullptr;
#endif
}

}  // namespace talvex::platform
