#include "ui/glass_utils.h"

#include <QPainter>
#include <QStyle>
#include <QStyleOption>
#include <QWidget>

#include <exception>
#include <iostream>
#include <string>

#include "common/record.h"
#include "core/config.h"
#include "ui/platform/glass_facility.h"
#include "ui/platform/window_appearance.h"
#include "ui/styles.h"

namespace talvex {

void apply_glass_to_dialog(QWidget* dialog) {
  apply_glass_to_dialog(dialog, platform::platform_glass_facility(),
                        platform::platform_window_appearance());
}

void apply_glass_to_dialog(QWidget* dialog, platform::GlassFacility* glass,
                           platform::WindowAppearance* appearance) {
  // The file, not the theme manager: a dialog may open before the main window exists. Only
  // read: a box must open also when the settings cannot be written.
  const std::string theme = get_string(read_config(), "theme", "dark");

  dialog->setAttribute(Qt::WA_TranslucentBackground);

  if (glass) {
    try {
      if (glass->prepare_window(dialog)) glass->apply_glass(dialog);
    } catch (...) {
      // Glass is decoration; without it the dialog is still usable.
    }
  }

  if (appearance) {
    std::string error;
    try {
      if (auto failure = appearance->set_appearance(dialog, theme == "dark")) error = *failure;
    } catch (const std::exception& e) {
      error = e.what();
    } catch (...) {
      error = "unknown error";
    }
    if (!error.empty())
      std::cout << "Could not set macOS appearance for dialog: " << error << std::endl;
  }
}

void paint_window_background(QWidget* window) {
  QPainter painter(window);
  if (!platform::platform_glass_facility()) {
    // Nothing shows through a see-through window here but black (or whatever lies below), so
    // the theme's background goes under the window's own rule, as the main window paints it.
    const ThemePalette* theme = theme_in_force(window);
    painter.fillRect(window->rect(),
                     theme ? QBrush(QColor(theme->bg)) : window->palette().window());
  }
  QStyleOption option;
  option.initFrom(window);
  window->style()->drawPrimitive(QStyle::PE_Widget, &option, &painter, window);
}

}  // namespace talvex
