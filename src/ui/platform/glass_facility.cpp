#include "ui/platform/glass_facility.h"

#include <QtGlobal>

namespace talvex::platform {

GlassFacility* platform_glass_facility() {
#ifdef Q_OS_MACOS
  // The glass material needs an AppKit bridge that this build does not contain; report absent
  // so that windows open plainly translucent.
  return nullptr;
#else
  return nullptr;
#endif
}

}  // namespace talvex::platform
