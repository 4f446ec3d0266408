// The fixed service bases (build settings, unless a test has overridden them) and the other
// run-time knobs of the HTTP layer.
#pragma once

#include <string>

namespace talvex::endpoints {

std::string telegram_api_base();
std::string ntfy_base();
std::string pushover_api_base();

// How requests reach the network, for the whole program.
struct Proxy {
  enum Mode { kEnvironment, kNone, kAddress };
  Mode mode = kEnvironment;  // the proxy variables of the environment, as libcurl reads them
  std::string address;       // http://, https:// or socks5h://
  std::string no_proxy;      // hosts that go direct, separated by commas
};
Proxy proxy();
void set_proxy(Proxy proxy);

// The folder of the settings file in use: a target's relative CA file is read from there, not
// from wherever the program was started.
std::string settings_folder();
void set_settings_folder(std::string folder);

// Test-only values (see test_hooks.h): the CA file to trust instead of the system store ("" for
// the store) and the time-out cap in seconds (0 for none).
std::string ca_file_override();
int timeout_cap();

}  // namespace talvex::endpoints
