// Test-only seams of the HTTP layer. The program never calls these: tests and benchmarks use them
// to point the clients at a local server, to trust that server's own certificate and to keep
// time-out tests short. Certificate verification itself can never be switched off.
#pragma once

#include <string>

namespace talvex::test_hooks {

// Replaces the build-time service bases at run time; an empty member keeps the build setting.
struct EndpointOverrides {
  std::string telegram_api_base;
  std::string ntfy_base;
  std::string pushover_api_base;
};
void set_endpoint_overrides(const EndpointOverrides& overrides);
void clear_endpoint_overrides();

// A PEM file whose certificates are trusted instead of the system store; "" restores the store.
void set_ca_file(const std::string& path);

// Lowers every request's time-outs to at most `seconds` (0 removes the cap).
void set_timeout_cap(int seconds);

}  // namespace talvex::test_hooks
