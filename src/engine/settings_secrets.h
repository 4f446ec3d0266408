// Which values of a settings record are secrets, and moving them between the record and the
// stores outside the file. The record the program works with always holds the values; only the
// file holds references ({"keyring": true}) in their place, when the user keeps tokens in the
// keyring.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/record.h"
#include "core/secrets/secret_store.h"

namespace talvex {

// The setting: true keeps every secret in the system keyring. Absent when off, so a file that
// never turned it on stays as it was.
inline constexpr std::string_view kSecretsInKeyring = "secrets_in_keyring";

bool secrets_in_keyring(const Record& settings);

// What a secret field holds in the file instead of its value.
Record keyring_reference();

// One secret field of a settings record.
struct SecretSlot {
  Record* holder = nullptr;  // the record that holds the field
  std::string field;
  std::string owner_id;    // what the stores know it by, with the field
  std::string owner_name;  // for messages
};

// Every field of `settings` that may hold a secret: the masked fields and options of each
// target's service, and the proxy address when it carries a password. Records without an id are
// left out (their values stay in the file).
std::vector<SecretSlot> secret_slots(Record& settings);

// Where one reference of the file was resolved, or why it was not.
struct SecretOrigin {
  std::string owner_id;
  std::string owner_name;
  std::string field;
  std::string source;                      // the store that had it; empty when none did
  std::string error;                       // why not, never a value
  std::string answer;                      // what the last store asked said, when none had it
  SecretStatus status = SecretStatus::ok;  // of the last store asked
  bool resolved() const { return !source.empty(); }
};

// Replaces each reference in `settings` by the value of the first store of `chain` (null entries
// skipped) that has it, and says where each came from. A reference nothing resolves stays, and so
// does a kind of reference this version does not know.
std::vector<SecretOrigin> resolve_secrets(Record& settings, const std::vector<SecretStore*>& chain);

// The owners whose secrets stay unresolved, each with one line saying why.
std::map<std::string, std::string> unresolved_owners(const std::vector<SecretOrigin>& origins);

// The settings' secrets as one process keeps them in the keyring: it remembers what the keyring
// holds, so a save writes only what changed, and removes what no file refers to any more.
class SettingsSecrets {
 public:
  // `make_keyring` is called on the first use of the keyring only.
  explicit SettingsSecrets(std::function<std::unique_ptr<SecretStore>()> make_keyring);

  // Resolves the file's references from the keyring (not opened when there are none).
  std::vector<SecretOrigin> load(Record& settings);

  // The record to write to the file. With the setting on, every secret goes to the keyring first
  // and the record holds references; nothing, with `error` set, when the keyring did not take
  // one, and the file must then stay as it is. With it off: the record unchanged.
  std::optional<Record> file_record(const Record& settings, std::string* error);

  // After `written` reached the file: the keyring's entries it no longer refers to are removed.
  void saved(const Record& written);

  // What the keyring is called in messages.
  std::string keyring_description();

 private:
  SecretStore& keyring();

  std::function<std::unique_ptr<SecretStore>()> _make_keyring;
  std::mutex _mutex;  // the window's and the engine's saves
  std::unique_ptr<SecretStore> _keyring;
  std::map<std::string, std::string> _held;  // name -> value the keyring holds, as far as known
};

// The program's own, for the window and the engine's saves.
SettingsSecrets& settings_secrets();

// The settings file written the way the program always writes it: the secrets first where the
// user keeps them, then the file. Why the write failed when the user has not heard of it yet.
std::optional<std::string> save_settings_reporting(const Record& settings);

// Whether the last save failed because the keyring did not take a secret (the file is unchanged).
bool last_save_refused_by_keyring();

}  // namespace talvex
