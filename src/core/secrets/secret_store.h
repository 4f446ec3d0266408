// Places outside the settings file that keep the users' tokens: the desktop keyring, systemd
// credentials and a secrets.json beside the settings. A secret is named by its owner's stable id
// and its field, "<id>.<field>", in every one of them.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace talvex {

enum class SecretStatus { ok, missing, locked, unavailable, timed_out, failed };

struct SecretResult {
  SecretStatus status = SecretStatus::failed;
  std::string value;  // what a read found
  std::string error;  // why not, never the value
  int asked = 1;      // how many times the store was asked before this answer
  bool ok() const { return status == SecretStatus::ok; }
};

// The name a secret has in every store.
std::string secret_name(std::string_view owner_id, std::string_view field);

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // What the user is told was asked: "the system keyring (Secret Service)".
  virtual std::string description() const = 0;
  virtual SecretResult read(const std::string& name) = 0;
  // The read-only stores answer `failed`.
  virtual SecretResult write(const std::string& name, const std::string& value);
  // Removing what is not there succeeds.
  virtual SecretResult remove(const std::string& name);
};

// The Secret Service through the keyring module, opened on the first call. Each call waits at
// most `bound` and is asked again up to `attempts` times while the keyring does not answer: at
// login its activation takes seconds, which is not the same as being absent.
struct KeyringPatience {
  std::chrono::milliseconds bound{5000};
  int attempts = 3;
};
std::unique_ptr<SecretStore> keyring_store(KeyringPatience patience = {});

// Files named "<id>.<field>" in systemd's credentials folder (LoadCredential=, SetCredential=).
// Null when `folder` is empty.
std::unique_ptr<SecretStore> credentials_store(const std::filesystem::path& folder);

// A JSON object of owner ids, each an object of fields: {"<id>": {"bot_token": "..."}}. Read
// only; refused while anyone but its owner may read it.
std::unique_ptr<SecretStore> secrets_file_store(const std::filesystem::path& file);

// The keyring module's file, from where a test says.
namespace test_hooks {
void set_keyring_module_path(const std::string& path);
}

}  // namespace talvex
