// The service's side of a supervising service manager: readiness and status through the notify
// protocol, and log priorities its journal reads from the start of each line. Without a manager
// (or on a platform without one) every call does nothing.
#pragma once

#include <string>

namespace talvex::platform {

// "READY=1", "RELOADING=1", "STATUS=..." as the manager reads them.
void notify_service_manager(const std::string& state);

// Whether standard error is the journal's stream, so lines may carry a priority prefix.
bool stderr_is_journal();

enum class LogPriority { error, warning, info };
// "<3>" and so on when standard error is the journal, else empty.
const char* priority_prefix(LogPriority priority);

}  // namespace talvex::platform
