// What the desktop says about light or dark mode. The answer has three values: dark, light, or
// nothing (the desktop does not tell, or cannot be asked).
#pragma once

#include <QString>

#include <functional>

namespace talvex::platform {

enum class SystemAppearance { Unknown, Dark, Light };

// Asks the running desktop. Bounded: at most one short D-Bus round trip (skipped for the rest of
// the process once the settings portal has failed to answer) and a few small file reads.
SystemAppearance query_system_appearance();

// Callers that tests must control take the query as a function; this is its production form.
using SystemAppearanceQuery = std::function<SystemAppearance()>;

// The part of the answer that lies outside D-Bus: a GTK_THEME value such as "Adwaita:dark",
// then settings.ini of GTK 4 and GTK 3, then kdeglobals, all under `config_dir`
// (XDG_CONFIG_HOME). The first source that names a theme decides.
SystemAppearance appearance_from_desktop_settings(const QString& gtk_theme,
                                                  const QString& config_dir);

}  // namespace talvex::platform
