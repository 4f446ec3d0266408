/*
 * Implements three SecretStore kinds behind factory functions. The keyring store sends every read,
 * write or remove through the loaded keyring module's one call entry, asking again while it times
 * out. The credentials store reads one file per secret name from a folder. The secrets file store
 * loads one JSON file on its first read and finds "<id>.<field>" as an object, then a field in it.
 * The credentials and file stores keep the base write and remove, which answer failed. One
 * function-local ModuleLoader loads the keyring module; every keyring store and the test hook
 * share it.
 */
#include "core/secrets/secret_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "common/record.h"
#include "core/module_loader.h"
#include "keyring/module.h"

namespace talvex {
namespace fs = std::filesystem;

namespace {

// Built on the first call and shared from then on; the check lambda accepts a loaded module only
// when its api reports keyring_module::kVersion.
ModuleLoader& keyring_loader() {
  static ModuleLoader instance(
      keyring_module::kFileName, keyring_module::kEntry, "keyring module",
      "tokens kept in the system keyring cannot be read", [](const void* api) {
        return static_cast<const talvex_keyring_api*>(api)->version == keyring_module::kVersion;
      });
  return instance;
}

// The keyring's entries are the program's own, apart from any other program's.
constexpr const char* kKeyringService = "talvex";

class KeyringStore : public SecretStore {
 public:
  explicit KeyringStore(KeyringPatience patience) : _patience(patience) {}
  std::string description() const override { return "the system keyring (Secret Service)"; }
  SecretResult read(const std::string& name) override {
    return call(talvex_keyring_read, name, {});
  }
  SecretResult write(const std::string& name, const std::string& value) override {
    return call(talvex_keyring_write, name, value);
  }
  SecretResult remove(const std::string& name) override {
    return call(talvex_keyring_remove, name, {});
  }

 private:
  // `op` is one of the talvex_keyring_* codes. Any status other than timed_out ends the loop. With
  // attempts 0, max(1, …) still makes one call. With bound 5000 ms and attempts 3, at most three
  // calls are made, each given 5000 ms, and `asked` tells how many were made.
  SecretResult call(int op, const std::string& name, const std::string& value) {
    const auto* api = static_cast<const talvex_keyring_api*>(keyring_loader().get().api);
    if (!api) return {SecretStatus::unavailable, {}, "the keyring module could not be loaded", 1};
    SecretResult result;
    for (int attempt = 0; attempt < std::max(1, _patience.attempts); ++attempt) {
      // Each attempt starts from an empty result, so text from an earlier timeout does not stay in
      // `value` or `error`.
      result = {};
      result.asked = attempt + 1;
      api->call(
          op, kKeyringService, name.c_str(), value.c_str(), value.size(),
          static_cast<int>(_patience.bound.count()),
          [](void* context, int status, const char* text, std::size_t size) {
            // The module calls back with &result as `context`; the ternary picks the member that
            // gets the bytes: `value` on ok, `error` otherwise.
            auto* r = static_cast<SecretResult*>(context);
            r->status = static_cast<SecretStatus>(status);
            (r->status == SecretStatus::ok ? r->value : r->error).assign(text, size);
          },
          &result);
      if (result.status != SecretStatus::timed_out) break;
    }
    if (result.status == SecretStatus::timed_out) {
      char bound[32];
      // Milliseconds shown as seconds with one decimal: 5000 gives "5.0", 2500 gives "2.5".
      std::snprintf(bound, sizeof bound, "%.1f", double(_patience.bound.count()) / 1000.0);
      result.error = "it did not answer in " + std::to_string(_patience.attempts) + " tries of " +
                     bound + " s each";
    }
    return result;
  }

  KeyringPatience _patience;
};

// Reads the whole file in binary mode, so line endings stay as stored. `error` must not be null;
// it is set only when the open fails.
std::optional<std::string> read_whole(const fs::path& path, int* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = errno;
    return std::nullopt;
  }
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

class CredentialsStore : public SecretStore {
 public:
  explicit CredentialsStore(fs::path folder) : _folder(std::move(folder)) {}
  std::string description() const override { return "systemd credentials"; }
  SecretResult read(const std::string& name) override {
    int error = 0;
    // The secret name is the file name in the folder, e.g. "abc.bot_token".
    std::optional<std::string> value = read_whole(_folder / name, &error);
    if (!value) {
      // An absent file is `missing`; any other open failure is `failed` with the system's reason.
      if (error == ENOENT) return {SecretStatus::missing, {}, "no credential " + name, 1};
      return {SecretStatus::failed,
              {},
              "cannot read credential " + name + ": " + std::strerror(error),
              1};
    }
    // A credential loaded from a file written with an editor ends in a line break no token has.
    while (!value->empty() && (value->back() == '\n' || value->back() == '\r')) value->pop_back();
    return {SecretStatus::ok, std::move(*value), {}, 1};
  }

 private:
  fs::path _folder;
};

class SecretsFileStore : public SecretStore {
 public:
  explicit SecretsFileStore(fs::path file) : _file(std::move(file)) {}
  std::string description() const override { return _file.string(); }
  SecretResult read(const std::string& name) override {
    // Loaded once per object; the parsed file or its problem is kept, so later changes to the file
    // are not seen.
    if (!_loaded) load();
    // Every assignment to `_problem` sets an error text, so an empty error means the load
    // succeeded.
    if (!_problem.error.empty()) return _problem;
    // Split at the first dot: "abc.bot_token" gives owner "abc" and field "bot_token". A name
    // without a dot finds no field and is missing.
    const auto dot = name.find('.');
    const Record* owner = find_key(_secrets, name.substr(0, dot));
    const Record* value =
        owner && dot != std::string::npos ? find_key(*owner, name.substr(dot + 1)) : nullptr;
    // A field that is a number, object or null counts as missing, not as failed.
    if (!value || !value->is_string()) return {SecretStatus::missing, {}, "it holds no " + name, 1};
    return {SecretStatus::ok, value->get<std::string>(), {}, 1};
  }

 private:
  void load() {
    // Set first, so a load that fails is not tried again on the next read.
    _loaded = true;
    struct stat st {};
    if (::stat(_file.c_str(), &st) != 0) {
      _problem = {errno == ENOENT ? SecretStatus::missing : SecretStatus::failed,
                  {},
                  "cannot read " + _file.string() + ": " + std::strerror(errno),
                  1};
      return;
    }
    // As ssh does with a private key: a file others may read is not trusted with tokens.
    if (st.st_mode & (S_IRWXG | S_IRWXO)) {
      // Any group or other bit refuses the file, execute included: 0600 and 0700 pass, 0640 and
      // 0601 do not.
      _problem = {SecretStatus::failed,
                  {},
                  _file.string() + " may be read by other users; chmod 600 it",
                  1};
      return;
    }
    int error = 0;
    std::optional<std::string> bytes = read_whole(_file, &error);
    if (!bytes) {
      _problem = {SecretStatus::failed,
                  {},
                  "cannot read " + _file.string() + ": " + std::strerror(error),
                  1};
      return;
    }
    // With exceptions off, malformed text comes back as a discarded value, which the next line
    // checks.
    _secrets = Record::parse(*bytes, nullptr, /*allow_exceptions=*/false);
    if (_secrets.is_discarded() || !_secrets.is_object())
      _problem = {
          SecretStatus::failed, {}, _file.string() + " is not a JSON object of target ids", 1};
  }

  fs::path _file;
  bool _loaded = false;
  Record _secrets;
  // Default-built with an empty error until load() finds a problem.
  SecretResult _problem;
};

}  // namespace

// "abc" and "bot_token" give "abc.bot_token", the form each store looks up.
std::string secret_name(std::string_view owner_id, std::string_view field) {
  return std::string(owner_id) + "." + std::string(field);
}

// The credentials and secrets file stores keep this, so writing to them always fails with their
// description.
SecretResult SecretStore::write(const std::string&, const std::string&) {
  return {SecretStatus::failed, {}, description() + " is only read", 1};
}

SecretResult SecretStore::remove(const std::string&) {
  return {SecretStatus::failed, {}, description() + " is only read", 1};
}

std::unique_ptr<SecretStore> keyring_store(KeyringPatience patience) {
  return std::make_unique<KeyringStore>(patience);
}

std::unique_ptr<SecretStore> credentials_store(const fs::path& folder) {
  // Callers must check for null, which stands for no credentials folder.
  if (folder.empty()) return nullptr;
  return std::make_unique<CredentialsStore>(folder);
}

std::unique_ptr<SecretStore> secrets_file_store(const fs::path& file) {
  return std::make_unique<SecretsFileStore>(file);
}

void test_hooks::set_keyring_module_path(const std::string& path) {
  keyring_loader().set_path_for_tests(path);
}

}  // namespace talvex
