// The current theme ("dark" or "light"), its change notification and its style sheet.
#pragma once

#include <QObject>
#include <QString>

#include "ui/platform/system_appearance.h"

namespace talvex {

class ThemeManager : public QObject {
  Q_OBJECT

 public:
  // "dark" and "light" are taken as they come; anything else (also "Dark" or nothing) is
  // replaced by what the system appearance says.
  explicit ThemeManager(const QString& initial_theme = QString(), QObject* parent = nullptr);
  // The same with the system query supplied, for callers that must control it.
  ThemeManager(const QString& initial_theme, platform::SystemAppearanceQuery system_query,
               QObject* parent = nullptr);

  const QString& current_theme() const { return _current_theme; }

  // Ignores names other than "dark" and "light"; otherwise makes the name current and always
  // emits theme_changed, also when it was current already, so listeners re-apply.
  void set_theme(const QString& theme);
  void toggle_theme();

  // The sheet for the current theme, rebuilt on every call.
  QString get_stylesheet() const;

 signals:
  void theme_changed(const QString& theme);

 private:
  QString _get_system_theme() const;

  platform::SystemAppearanceQuery _system_query;
  QString _current_theme;
};

}  // namespace talvex
