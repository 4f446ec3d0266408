// The fixed service bases (build settings, unless a test has overridden them) and the other
// run-time knobs of the HTTP layer.
#pragma once

#include <string>

namespace talvex::endpoints {

std::string telegram_api_base();
std::string ntfy_base();
std::string pushover_api_base();

// Test-only values (see test_hooks.h): the CA file to trust instead of the system store ("" for
// the store) and the time-out cap in seconds (0 for none).
std::string ca_file_override();
int timeout_cap();

}  // namespace talvex::endpoints
