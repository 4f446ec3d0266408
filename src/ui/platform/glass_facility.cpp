#include "ui/platform/glass_facility.h"

namespace talvex::platform {

GlassFacility* platform_glass_facility() {
  // Only macOS has a glass material, and reaching it needs an AppKit bridge that this build
  // does not contain: every platform reports the facility absent, and windows open plainly
  // translucent.
  return nullptr;
}

}  // namespace talvex::platform
