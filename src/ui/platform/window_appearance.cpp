#include "ui/platform/window_appearance.h"

namespace talvex::platform {

WindowAppearance* platform_window_appearance() {
  // Named window appearances exist only on macOS, and setting them needs an Objective-C++
  // AppKit bridge that this build does not contain: every platform reports the facility
  // absent, and windows keep the system's appearance.
  return nullptr;
}

}  // namespace talvex::platform
