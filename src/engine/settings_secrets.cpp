#include "engine/settings_secrets.h"

#include <atomic>
#include <set>
#include <utility>

#include "core/config.h"
#include "integrations/farm_source.h"
#include "integrations/service_table.h"
#include "integrations/target.h"

namespace talvex {
namespace {

// The proxy's slot is named like a record with an id of its own.
constexpr const char* kProxyOwner = "proxy";
constexpr const char* kProxyField = "proxy_address";

std::vector<std::string> target_secret_fields(const Record& target) {
  std::vector<std::string> fields;
  const Service* service = target_service(target);
  if (!service) return fields;
  for (const auto* list : {&service->fields, &service->options})
    for (const ServiceField& field : *list)
      if (field.masked) fields.emplace_back(field.key);
  return fields;
}

std::vector<std::string> farm_secret_fields(const Record& source) {
  std::vector<std::string> fields;
  if (const farm::FarmKind* kind = farm::find_farm_kind(get_string(source, "type")))
    for (const farm::FarmField& field : kind->fields)
      if (field.masked) fields.emplace_back(field.key);
  return fields;
}

std::string farm_source_name(const Record& source) {
  return get_string(source, "name", "Farm source");
}

// The settings' lists of records that hold secrets, and which fields of one record are secret. A
// list that gains secrets (a farm source's broker password) is one row here.
struct SecretList {
  std::string_view key;
  std::vector<std::string> (*fields)(const Record& item);
  std::string (*name)(const Record& item);
};
const SecretList kSecretLists[] = {
    {"targets", target_secret_fields, target_display_name},
    {"farm_sources", farm_secret_fields, farm_source_name},
};

// "http://user:password@host": only then does the address carry a secret.
bool proxy_has_password(const std::string& address) {
  const auto scheme = address.find("://");
  if (scheme == std::string::npos) return false;
  const auto start = scheme + 3;
  const auto end = address.find_first_of("/?#", start);
  const std::string authority = address.substr(start, end == std::string::npos ? end : end - start);
  const auto at = authority.rfind('@');
  if (at == std::string::npos) return false;
  const auto colon = authority.find(':');
  return colon < at && colon + 1 < at;
}

bool is_reference(const Record& value) {
  return value == keyring_reference();
}

// A value that stands for a secret kept elsewhere, of a kind this version may not know.
bool is_foreign_reference(const Record& value) {
  return value.is_object() && !is_reference(value);
}

// A slot whose value belongs in the keyring when the setting is on.
bool holds_secret(const SecretSlot& slot) {
  const Record* v = find_key(*slot.holder, slot.field);
  if (!v || !v->is_string() || v->get_ref<const std::string&>().empty()) return false;
  return slot.owner_id != kProxyOwner || proxy_has_password(v->get_ref<const std::string&>());
}

std::atomic<bool> g_refused_by_keyring{false};

}  // namespace

bool secrets_in_keyring(const Record& settings) {
  return get_bool(settings, kSecretsInKeyring, false);
}

Record keyring_reference() {
  Record r = Record::object();
  r["keyring"] = true;
  return r;
}

std::vector<SecretSlot> secret_slots(Record& settings) {
  std::vector<SecretSlot> slots;
  if (!settings.is_object()) return slots;
  for (const SecretList& list : kSecretLists) {
    auto it = settings.find(list.key);
    if (it == settings.end() || !it->is_array()) continue;
    for (Record& item : *it) {
      const std::string id = get_string(item, "id");
      if (!item.is_object() || id.empty()) continue;
      for (std::string& field : list.fields(item))
        slots.push_back({&item, std::move(field), id, list.name(item)});
    }
  }
  if (settings.contains(kProxyField))
    slots.push_back({&settings, kProxyField, kProxyOwner, "Proxy"});
  return slots;
}

std::vector<SecretOrigin> resolve_secrets(Record& settings,
                                          const std::vector<SecretStore*>& chain) {
  std::vector<SecretOrigin> origins;
  // A store that hangs or is not there costs its wait once per resolve, not once per secret.
  std::map<SecretStore*, SecretResult> given_up;
  for (SecretSlot& slot : secret_slots(settings)) {
    auto it = slot.holder->find(slot.field);
    if (it == slot.holder->end() || !it->is_object()) continue;
    SecretOrigin origin;
    origin.owner_id = slot.owner_id;
    origin.owner_name = slot.owner_name;
    origin.field = slot.field;
    if (is_foreign_reference(*it)) {
      origin.status = SecretStatus::failed;
      origin.error = "its " + slot.field +
                     " is kept by a kind of reference this version of Talvex does not know "
                     "(a newer version wrote it)";
      origins.push_back(std::move(origin));
      continue;
    }
    std::vector<std::string> tried;
    for (SecretStore* store : chain) {
      if (!store) continue;
      auto up = given_up.find(store);
      SecretResult found =
          up != given_up.end() ? up->second : store->read(secret_name(slot.owner_id, slot.field));
      if (found.status == SecretStatus::timed_out || found.status == SecretStatus::unavailable)
        given_up.emplace(store, found);
      origin.status = found.status;
      origin.answer = found.error;
      if (found.ok()) {
        *it = std::move(found.value);
        origin.source = store->description();
        break;
      }
      tried.push_back(store->description() + " (" + found.error + ")");
    }
    if (!origin.resolved()) {
      origin.error = "its " + slot.field + " is kept outside the settings file, and ";
      if (tried.empty()) {
        origin.error += "nothing here can read it";
      } else {
        origin.error += "none of these gave it: ";
        for (std::size_t i = 0; i < tried.size(); ++i) origin.error += (i ? "; " : "") + tried[i];
      }
    }
    origins.push_back(std::move(origin));
  }
  return origins;
}

std::map<std::string, std::string> unresolved_owners(const std::vector<SecretOrigin>& origins) {
  std::map<std::string, std::string> owners;
  for (const SecretOrigin& origin : origins)
    if (!origin.resolved()) owners.emplace(origin.owner_id, origin.error);
  return owners;
}

SettingsSecrets::SettingsSecrets(std::function<std::unique_ptr<SecretStore>()> make_keyring)
    : _make_keyring(std::move(make_keyring)) {}

SecretStore& SettingsSecrets::keyring() {
  if (!_keyring) _keyring = _make_keyring();
  return *_keyring;
}

std::string SettingsSecrets::keyring_description() {
  std::lock_guard lock(_mutex);
  return keyring().description();
}

std::vector<SecretOrigin> SettingsSecrets::load(Record& settings) {
  std::lock_guard lock(_mutex);
  bool any = false;
  for (const SecretSlot& slot : secret_slots(settings))
    if (const Record* v = find_key(*slot.holder, slot.field); v && v->is_object()) any = true;
  if (!any) return {};
  std::vector<SecretOrigin> origins = resolve_secrets(settings, {&keyring()});
  std::set<std::string> found;
  for (const SecretOrigin& origin : origins)
    if (origin.resolved()) found.insert(secret_name(origin.owner_id, origin.field));
  // The record holds those values now, and the keyring the same.
  for (const SecretSlot& slot : secret_slots(settings))
    if (const std::string name = secret_name(slot.owner_id, slot.field); found.count(name))
      _held[name] = get_string(*slot.holder, slot.field);
  return origins;
}

std::optional<Record> SettingsSecrets::file_record(const Record& settings, std::string* error) {
  std::lock_guard lock(_mutex);
  Record file = settings;
  if (!secrets_in_keyring(settings)) return file;
  for (SecretSlot& slot : secret_slots(file)) {
    if (!holds_secret(slot)) continue;
    const std::string name = secret_name(slot.owner_id, slot.field);
    Record& value = (*slot.holder)[slot.field];
    const std::string text = value.get<std::string>();
    if (auto it = _held.find(name); it == _held.end() || it->second != text) {
      const SecretResult put = keyring().write(name, text);
      if (!put.ok()) {
        *error = keyring().description() + " did not take the " + slot.field + " of '" +
                 slot.owner_name + "': " + put.error;
        return std::nullopt;
      }
      _held[name] = text;
    }
    value = keyring_reference();
  }
  return file;
}

void SettingsSecrets::saved(const Record& written) {
  std::lock_guard lock(_mutex);
  Record file = written;
  std::set<std::string> referred;
  for (const SecretSlot& slot : secret_slots(file))
    if (const Record* v = find_key(*slot.holder, slot.field); v && is_reference(*v))
      referred.insert(secret_name(slot.owner_id, slot.field));
  for (auto it = _held.begin(); it != _held.end();) {
    // One that cannot be removed now is tried again after the next save.
    if (!referred.count(it->first) && keyring().remove(it->first).ok())
      it = _held.erase(it);
    else
      ++it;
  }
}

SettingsSecrets& settings_secrets() {
  static SettingsSecrets instance([] { return keyring_store(); });
  return instance;
}

std::optional<std::string> save_settings_reporting(const Record& settings) {
  SettingsSecrets& secrets = settings_secrets();
  std::string refusal;
  std::optional<Record> file = secrets.file_record(settings, &refusal);
  g_refused_by_keyring = !file;
  try {
    if (!file) throw ConfigError(refusal + "; the settings file is left as it is");
    save_config(*file);
  } catch (const std::exception& e) {
    if (!save_failure_is_news()) return std::nullopt;
    return std::string(e.what());
  }
  secrets.saved(*file);
  return std::nullopt;
}

bool last_save_refused_by_keyring() {
  return g_refused_by_keyring;
}

}  // namespace talvex
