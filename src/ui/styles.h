// The application style sheet: two colour palettes and the one builder that turns a palette
// into the sheet every window and dialog takes.
#pragma once

#include <QString>

class QWidget;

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
  // Fills behind white text.
  QString accent;
  QString acc_hover;
  QString green;
  QString red;
  QString red_hover;
  // The accent as text on this theme's surfaces, and the keyboard focus ring.
  QString accent_text;
  // Status text on a card: something missing, all well, a refused input (see set_tone).
  QString warning_text;
  QString ok_text;
  QString error_text;
  QString close_icon_path;
  // Spin box and time editor arrows drawn for this theme's input background.
  QString spin_up_icon_path;
  QString spin_down_icon_path;
};

const ThemePalette& DARK_THEME();
const ThemePalette& LIGHT_THEME();

// The full style sheet for `theme`, rules in their fixed order (later rules win over earlier
// ones of equal specificity, so the order matters).
QString build_stylesheet(const ThemePalette& theme);

// The palette whose sheet styles `widget`: the nearest full theme sheet on the widget or its
// ancestors, else the application's; nullptr when no theme sheet is in force.
const ThemePalette* theme_in_force(const QWidget* widget);

// Colours a status label through the sheet, so it follows the theme: "warning", "ok", "error",
// or nullptr for the label's usual colour.
void set_tone(QWidget* label, const char* tone);

// The monospace family as a style-sheet value: the named family, then the fixed-pitch face this
// system puts in its place when the family is not installed (a sheet's family has no style hint).
QString monospace_families();

// The monospace family at `points`, also under the sheet, whose every-widget font rule would
// otherwise win over a font set in code. Falls back to any fixed-pitch face when the family is
// not installed.
void use_monospace_font(QWidget* widget, int points);

}  // namespace talvex
