/*
 * Holds process-wide run-time settings for the HTTP layer in one lazily created Overrides object,
 * guarded by its mutex. The getters in `endpoints` and the setters in `test_hooks` each lock that
 * mutex for a single read or write. fixed_base_address looks a service up in the service table and
 * returns a per-key override when there is one, or else the table's build setting. target_pace
 * filters a target's pace limits, and the unpaced switch turns all pacing off.
 */
#include "integrations/endpoints.h"

#include <functional>
#include <map>
#include <mutex>

#include "integrations/service_table.h"
#include "integrations/test_hooks.h"

namespace talvex {
namespace {

// Each field starts in its "no override" state: no bases, an empty CA file (the system store), a
// cap of 0 (none), pacing on, and the default proxy.
struct Overrides {
  std::mutex mutex;
  // By service key; a service without an entry uses its build setting.
  std::map<std::string, std::string, std::less<>> bases;
  std::string ca_file;
  int timeout_cap = 0;
  bool unpaced = false;
  endpoints::Proxy proxy;
  std::string settings_folder;
};

// A function-local static, so the object exists before any caller uses it, whatever the order of
// static initialisation.
Overrides& overrides() {
  static Overrides o;
  return o;
}

// Caller holds o.mutex. An empty base removes the override, so the key falls back to its build
// setting rather than pointing at "".
void set_base(Overrides& o, std::string_view key, const std::string& base) {
  if (base.empty())
    o.bases.erase(std::string(key));
  else
    o.bases.insert_or_assign(std::string(key), base);
}

}  // namespace

std::string fixed_base_address(std::string_view key) {
  const Service* service = find_service(key);
  // Only services with a build-time fixed base can be overridden; for the others this returns ""
  // even if an override entry exists.
  if (!service || service->fixed_base.empty()) return {};
  Overrides& o = overrides();
  std::lock_guard lock(o.mutex);
  auto it = o.bases.find(key);
  return it != o.bases.end() ? it->second : std::string(service->fixed_base);
}

std::vector<PaceLimit> target_pace(const Record& target) {
  const Service* service = target_service(target);
  if (!service) return {};
  {
    std::lock_guard lock(overrides().mutex);
    // The lock is scoped to this check only; the service's pace list is read afterwards without
    // the mutex.
    if (overrides().unpaced) return {};
  }
  std::vector<PaceLimit> limits;
  for (const PaceLimit& limit : service->pace)
    if (!limit.applies || limit.applies(target)) limits.push_back(limit);
  return limits;
}

namespace endpoints {

std::string telegram_api_base() {
  return fixed_base_address("telegram");
}
std::string ntfy_base() {
  return fixed_base_address("ntfy");
}
std::string pushover_api_base() {
  return fixed_base_address("pushover");
}

std::string ca_file_override() {
  std::lock_guard lock(overrides().mutex);
  return overrides().ca_file;
}

std::string settings_folder() {
  std::lock_guard lock(overrides().mutex);
  return overrides().settings_folder;
}

void set_settings_folder(std::string folder) {
  std::lock_guard lock(overrides().mutex);
  overrides().settings_folder = std::move(folder);
}

Proxy proxy() {
  std::lock_guard lock(overrides().mutex);
  return overrides().proxy;
}

void set_proxy(Proxy proxy) {
  std::lock_guard lock(overrides().mutex);
  overrides().proxy = std::move(proxy);
}

int timeout_cap() {
  std::lock_guard lock(overrides().mutex);
  return overrides().timeout_cap;
}

}  // namespace endpoints

namespace test_hooks {

void set_fixed_base(std::string_view key, const std::string& base) {
  std::lock_guard lock(overrides().mutex);
  set_base(overrides(), key, base);
}

void point_fixed_bases_at(const std::string& base) {
  std::lock_guard lock(overrides().mutex);
  // Only services that have a fixed base are redirected, which matches what fixed_base_address
  // will return.
  for (const Service& service : services())
    if (!service.fixed_base.empty()) set_base(overrides(), service.key, base);
}

// Clears only the base overrides; the CA file, pacing, timeout cap, proxy and settings folder keep
// their values.
void clear_endpoint_overrides() {
  std::lock_guard lock(overrides().mutex);
  overrides().bases.clear();
}

void set_ca_file(const std::string& path) {
  std::lock_guard lock(overrides().mutex);
  overrides().ca_file = path;
}

void set_unpaced(bool unpaced) {
  std::lock_guard lock(overrides().mutex);
  overrides().unpaced = unpaced;
}

void set_timeout_cap(int seconds) {
  std::lock_guard lock(overrides().mutex);
  overrides().timeout_cap = seconds;
}

}  // namespace test_hooks
}  // namespace talvex
