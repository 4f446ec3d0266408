// The platform's translucent glass material behind a window. Only macOS has one; elsewhere the
// facility is absent and callers go on without glass.
#pragma once

class QWidget;

namespace talvex::platform {

class GlassFacility {
 public:
  virtual ~GlassFacility() = default;
  // Both return false when the window could not be given glass; the window is then left as is.
  virtual bool prepare_window(QWidget* window) = 0;
  virtual bool apply_glass(QWidget* window) = 0;
};

// The facility of the running platform, or nullptr where there is none.
GlassFacility* platform_glass_facility();

}  // namespace talvex::platform
