#include "ui/platform/window_appearance.h"

#include <QtGlobal>

namespace talvex::platform {

WindowAppearance* platform_window_appearance() {
#ifdef Q_OS_MACOS
  // Setting NSWindow appearances needs an Objective-C++ AppKit bridge that this build does not
  // contain; report absent so that windows keep the system's appearance.
  return nullptr;
#else
  return nullptr;
#endif
}

}  // namespace talvex::platform
