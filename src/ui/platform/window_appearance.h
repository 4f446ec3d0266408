// The light or dark look of a window's native frame (the vibrant appearances of macOS). Other
// systems have no such setting and report the facility absent.
#pragma once

#include <optional>
#include <string>

class QWidget;

namespace talvex::platform {

class WindowAppearance {
 public:
  virtual ~WindowAppearance() = default;
  // Gives the native window behind `window` the vibrant dark or light appearance. Returns a
  // description of what went wrong, or nothing on success.
  virtual std::optional<std::string> set_appearance(QWidget* window, bool dark) = 0;
};

// The platform's facility, or nullptr where windows have no named appearance.
WindowAppearance* platform_window_appearance();

}  // namespace talvex::platform
