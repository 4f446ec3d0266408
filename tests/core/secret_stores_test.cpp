// The stores a server reads tokens from: systemd's credentials folder and a secrets.json.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "core/secrets/secret_store.h"
#include "support/temp_home.h"

namespace talvex {
namespace {

namespace fs = std::filesystem;

// The credentials store reads each secret from a file of that name in the given folder. One
// trailing line break is dropped, whether "\n" or "\r\n", but trailing spaces stay. A name with no
// file reads as missing with an empty value.
TEST(CredentialsStore, ReadsOneFilePerSecret) {
  test::TempDir dir;
  test::write_file(dir.path() / "00aa11bb22cc33dd.bot_token", "123:MARK-cred\n");
  test::write_file(dir.path() / "00aa11bb22cc33dd.password", "with spaces  \r\n");
  std::unique_ptr<SecretStore> store = credentials_store(dir.path());
  ASSERT_TRUE(store);
  EXPECT_EQ(store->description(), "systemd credentials");
  // The cases are read in turn from the one store. The third name has no file in the folder.
  struct Case {
    const char* name;
    SecretStatus status;
    const char* value;
  } cases[] = {
      // The line break an editor leaves goes; everything else stays.
      {"00aa11bb22cc33dd.bot_token", SecretStatus::ok, "123:MARK-cred"},
      {"00aa11bb22cc33dd.password", SecretStatus::ok, "with spaces  "},
      {"00aa11bb22cc33dd.app_token", SecretStatus::missing, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SecretResult r = store->read(c.name);
    EXPECT_EQ(r.status, c.status) << r.error;
    EXPECT_EQ(r.value, c.value);
  }
  // The credentials store refuses writes, even for a secret it can read.
  EXPECT_FALSE(store->write("00aa11bb22cc33dd.bot_token", "x").ok());
  // An empty folder path yields no store at all, rather than a store that finds nothing.
  EXPECT_FALSE(credentials_store({}));
}

// Every case reads the same secret name from one secrets.json. Only the file's text and permission
// bits change between cases.
TEST(SecretsFileStore, ReadsTheOwnersOnlyFile) {
  test::TempDir dir;
  const fs::path file = dir.path() / "secrets.json";
  struct Case {
    const char* what;
    const char* text;  // null: no file
    mode_t mode;
    SecretStatus status;
    const char* value_or_error;
  } cases[] = {
      {"found", R"({"00aa11bb22cc33dd": {"bot_token": "MARK-file"}})", 0600, SecretStatus::ok,
       "MARK-file"},
      {"another field", R"({"00aa11bb22cc33dd": {"chat_id": "5"}})", 0600, SecretStatus::missing,
       "holds no 00aa11bb22cc33dd.bot_token"},
      {"another owner", R"({"ffff": {"bot_token": "x"}})", 0600, SecretStatus::missing, "holds no"},
      {"not text", R"({"00aa11bb22cc33dd": {"bot_token": 5}})", 0600, SecretStatus::missing,
       "holds no"},
      {"others may read it", R"({"00aa11bb22cc33dd": {"bot_token": "MARK-file"}})", 0640,
       SecretStatus::failed, "chmod 600"},
      {"not an object", R"(["MARK-file"])", 0600, SecretStatus::failed, "not a JSON object"},
      {"not JSON", "{", 0600, SecretStatus::failed, "not a JSON object"},
      {"no file", nullptr, 0600, SecretStatus::missing, "No such file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removing the file first keeps an earlier case's file from leaking into the next case. It
    // also makes the null-text case truly run without a file.
    fs::remove(file);
    if (c.text) {
      test::write_file(file, c.text);
      // Mode 0640 lets the group read the file, and the store refuses that. A file that others may
      // read fails, pointing at chmod 600, even when it holds the secret.
      ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    }
    const SecretResult r = secrets_file_store(file)->read("00aa11bb22cc33dd.bot_token");
    EXPECT_EQ(r.status, c.status) << r.error;
    // The expected text is matched as a substring, of the value on success and of the error
    // otherwise.
    const std::string& said = r.ok() ? r.value : r.error;
    EXPECT_NE(said.find(c.value_or_error), std::string::npos) << said;
    // A refusal never quotes what the file holds.
    EXPECT_EQ(r.error.find("MARK-"), std::string::npos) << r.error;
  }
}

}  // namespace
}  // namespace talvex
