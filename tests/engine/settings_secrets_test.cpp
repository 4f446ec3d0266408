// Which settings values are secrets and how references in the file are resolved, without a
// keyring: the stores a server reads, and a keyring that must never be opened.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/config.h"
#include "core/secrets/secret_store.h"
#include "engine/settings_secrets.h"
#include "support/temp_home.h"

namespace talvex {
namespace {

Record target(const char* id, const char* type, const char* field, Record value) {
  Record t = {{"id", id}, {"name", std::string(type) + " one"}, {"type", type}};
  t[field] = std::move(value);
  return t;
}

// A keyring factory that notes being asked; the store it gives reads a folder that stays empty.
struct Opened {
  bool asked = false;
  test::TempDir empty;
  std::function<std::unique_ptr<SecretStore>()> factory() {
    return [this] {
      asked = true;
      return credentials_store(empty.path());
    };
  }
};

TEST(SettingsSecrets, WithoutReferencesOrTheSettingNothingMovesAndNoKeyringOpens) {
  Record settings = DEFAULT_CONFIG();
  settings["targets"].push_back(target("00000000000000a1", "telegram", "bot_token", "MARK-1"));
  settings["proxy_mode"] = "address";
  settings["proxy_address"] = "http://u:MARK-2@proxy:3128";
  Opened keyring;
  SettingsSecrets secrets(keyring.factory());
  Record loaded = settings;
  EXPECT_TRUE(secrets.load(loaded).empty());
  EXPECT_EQ(loaded, settings);
  std::string error;
  const std::optional<Record> file = secrets.file_record(settings, &error);
  ASSERT_TRUE(file) << error;
  EXPECT_EQ(dump_config(*file), dump_config(settings));
  secrets.saved(*file);
  EXPECT_FALSE(keyring.asked);
}

TEST(SettingsSecrets, ReferencesResolveInOrderAndAnUnknownKindIsLeftAlone) {
  test::TempDir credentials, folder;
  test::write_file(credentials.path() / "00000000000000a1.bot_token", "MARK-cred");
  test::write_file(folder.path() / "secrets.json",
                   R"({"00000000000000a1": {"bot_token": "MARK-not-this"},)"
                   R"( "00000000000000b1": {"gotify_token": "MARK-file"}})");
  std::filesystem::permissions(
      folder.path() / "secrets.json",
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const Record future = {{"vault", "studio/render-bot"}};
  Record settings = DEFAULT_CONFIG();
  settings["targets"].push_back(
      target("00000000000000a1", "telegram", "bot_token", keyring_reference()));
  settings["targets"].push_back(
      target("00000000000000b1", "gotify", "gotify_token", keyring_reference()));
  settings["targets"].push_back(target("00000000000000c1", "discord", "webhook_url", future));
  settings["targets"].push_back(
      target("00000000000000d1", "pushover", "app_token", keyring_reference()));
  // No id, no secret: its value stays where it is.
  settings["targets"].push_back(Record{{"type", "telegram"}, {"bot_token", keyring_reference()}});

  auto creds = credentials_store(credentials.path());
  auto file = secrets_file_store(folder.path() / "secrets.json");
  const std::vector<SecretOrigin> origins = resolve_secrets(settings, {creds.get(), file.get()});
  ASSERT_EQ(origins.size(), 4u);
  EXPECT_EQ(settings["targets"][0]["bot_token"], "MARK-cred");
  EXPECT_EQ(origins[0].source, "systemd credentials");
  EXPECT_EQ(settings["targets"][1]["gotify_token"], "MARK-file");
  EXPECT_EQ(origins[1].source, (folder.path() / "secrets.json").string());
  EXPECT_EQ(settings["targets"][2]["webhook_url"], future);
  EXPECT_NE(origins[2].error.find("does not know"), std::string::npos) << origins[2].error;
  EXPECT_EQ(settings["targets"][3]["app_token"], keyring_reference());
  EXPECT_NE(origins[3].error.find("no credential 00000000000000d1.app_token"), std::string::npos)
      << origins[3].error;
  EXPECT_EQ(unresolved_owners(origins).size(), 2u);
  for (const SecretOrigin& origin : origins)
    EXPECT_EQ(origin.error.find("MARK-"), std::string::npos) << origin.error;

  // Turned on, the keyring takes nothing that is not a value: the unknown kind and the
  // unresolved reference reach the file as they are.
  Opened keyring;
  SettingsSecrets secrets(keyring.factory());
  Record unresolved = DEFAULT_CONFIG();
  unresolved[std::string(kSecretsInKeyring)] = true;
  unresolved["targets"].push_back(settings["targets"][2]);
  unresolved["targets"].push_back(settings["targets"][3]);
  std::string error;
  const std::optional<Record> written = secrets.file_record(unresolved, &error);
  ASSERT_TRUE(written) << error;
  EXPECT_EQ(*written, unresolved);
  EXPECT_FALSE(keyring.asked);
}

// A farm source's broker password is a secret as a target's token is.
TEST(SettingsSecrets, AFarmSourcesPasswordIsResolvedLikeATargetsToken) {
  test::TempDir credentials;
  test::write_file(credentials.path() / "00000000000000f1.password", "MARK-broker");
  Record settings = DEFAULT_CONFIG();
  settings["farm_sources"] = Record::array({Record{{"id", "00000000000000f1"},
                                                   {"type", "flamenco"},
                                                   {"name", "Farm"},
                                                   {"username", "render"},
                                                   {"password", keyring_reference()}}});
  auto creds = credentials_store(credentials.path());
  const std::vector<SecretOrigin> origins = resolve_secrets(settings, {creds.get()});
  ASSERT_EQ(origins.size(), 1u);
  EXPECT_EQ(settings["farm_sources"][0]["password"], "MARK-broker");
  EXPECT_EQ(settings["farm_sources"][0]["username"], "render");
  EXPECT_EQ(origins[0].source, "systemd credentials");
}

}  // namespace
}  // namespace talvex
