#include "integrations/endpoints.h"

#include <mutex>

#include "integrations/test_hooks.h"

namespace talvex {
namespace {

struct Overrides {
  std::mutex mutex;
  test_hooks::EndpointOverrides endpoints;
  std::string ca_file;
  int timeout_cap = 0;
};

Overrides& overrides() {
  static Overrides o;
  return o;
}

std::string pick(std::string test_hooks::EndpointOverrides::*member, const char* build_setting) {
  Overrides& o = overrides();
  std::lock_guard lock(o.mutex);
  const std::string& value = o.endpoints.*member;
  return value.empty() ? std::string(build_setting) : value;
}

}  // namespace

namespace endpoints {

std::string telegram_api_base() {
  return pick(&test_hooks::EndpointOverrides::telegram_api_base, TALVEX_TELEGRAM_API_BASE);
}
std::string ntfy_base() {
  return pick(&test_hooks::EndpointOverrides::ntfy_base, TALVEX_NTFY_BASE);
}
std::string pushover_api_base() {
  return pick(&test_hooks::EndpointOverrides::pushover_api_base, TALVEX_PUSHOVER_API_BASE);
}

std::string ca_file_override() {
  std::lock_guard lock(overrides().mutex);
  return overrides().ca_file;
}

int timeout_cap() {
  std::lock_guard lock(overrides().mutex);
  return overrides().timeout_cap;
}

}  // namespace endpoints

namespace test_hooks {

void set_endpoint_overrides(const EndpointOverrides& endpoints) {
  std::lock_guard lock(overrides().mutex);
  overrides().endpoints = endpoints;
}

void clear_endpoint_overrides() {
  set_endpoint_overrides({});
}

void set_ca_file(const std::string& path) {
  std::lock_guard lock(overrides().mutex);
  overrides().ca_file = path;
}

void set_timeout_cap(int seconds) {
  std::lock_guard lock(overrides().mutex);
  overrides().timeout_cap = seconds;
}

}  // namespace test_hooks
}  // namespace talvex
