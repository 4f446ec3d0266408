/*
 * Holds one of two theme names and turns it into a style sheet. The name given at construction is
 * kept only if valid; otherwise the injected system query decides. set_theme is the one path that
 * changes the name and notifies listeners, and toggle_theme goes through it.
 */
#include "ui/theme.h"

#include <utility>

#include "ui/styles.h"

namespace talvex {

namespace {

bool is_theme_name(const QString& name) {
  return name == QLatin1String("dark") || name == QLatin1String("light");
}

}  // namespace

ThemeManager::ThemeManager(const QString& initial_theme, QObject* parent)
    : ThemeManager(initial_theme, platform::query_system_appearance, parent) {}

ThemeManager::ThemeManager(const QString& initial_theme,
                           platform::SystemAppearanceQuery system_query, QObject* parent)
    : QObject(parent), _system_query(std::move(system_query)) {
  _current_theme = is_theme_name(initial_theme) ? initial_theme : _get_system_theme();
}

QString ThemeManager::_get_system_theme() const {
  // A manager built with an empty query treats the system as not dark, so it starts light.
  const bool dark = _system_query && _system_query() == platform::SystemAppearance::Dark;
  return dark ? QStringLiteral("dark") : QStringLiteral("light");
}

void ThemeManager::set_theme(const QString& theme) {
  if (!is_theme_name(theme)) return;
  _current_theme = theme;
  emit theme_changed(_current_theme);
}

void ThemeManager::toggle_theme() {
  set_theme(_current_theme == QLatin1String("dark") ? QStringLiteral("light")
                                                    : QStringLiteral("dark"));
}

QString ThemeManager::get_stylesheet() const {
  return build_stylesheet(_current_theme == QLatin1String("dark") ? DARK_THEME() : LIGHT_THEME());
}

}  // namespace talvex
