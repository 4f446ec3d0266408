// The application style sheet: two colour palettes and the one builder that turns a palette
// into the sheet every window and dialog takes.
#pragma once

#include <QString>

namespace talvex {

// Colours by role for one theme, plus the tab close icon drawn for that theme's background.
struct ThemePalette {
  QString bg;
  QString surface;
  QString surface2;
  QString card_bg;
  QString border;
  QString fg;
  QString subtext;
  QString accent;
  QString acc_hover;
  QString green;
  QString red;
  QString red_hover;
  QString close_icon_path;
};

const ThemePalette& DARK_THEME();
const ThemePalette& LIGHT_THEME();

// The full style sheet for `theme`, rules in their fixed order (later rules win over earlier
// ones of equal specificity, so the order matters).
QString build_stylesheet(const ThemePalette& theme);

}  // namespace talvex
