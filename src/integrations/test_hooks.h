// Test-only seams of the HTTP layer. The program never calls these: tests and benchmarks use them
// to point the clients at a local server, to trust that server's own certificate and to keep
// time-out tests short. Certificate verification itself can never be switched off.
#pragma once

#include <string>
#include <string_view>

namespace talvex::test_hooks {

// Points the fixed base address of the service `key` at `base`; "" restores the build setting.
void set_fixed_base(std::string_view key, const std::string& base);

// The same for every service that has a fixed base address.
void point_fixed_bases_at(const std::string& base);

// Restores every service's build setting.
void clear_endpoint_overrides();

// A PEM file whose certificates are trusted instead of the system store; "" restores the store.
void set_ca_file(const std::string& path);

// Lets every target send as fast as the server answers: for benchmarks that measure the program,
// not the services' limits.
void set_unpaced(bool unpaced);

// Lowers every request's time-outs to at most `seconds` (0 removes the cap).
void set_timeout_cap(int seconds);

// The file name libcurl is opened by; only before the first request of the process.
void set_curl_library_name(const std::string& name);

}  // namespace talvex::test_hooks
