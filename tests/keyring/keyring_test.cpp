// Tokens in a real Secret Service: gnome-keyring-daemon on the private session bus that CTest
// runs this program on (dbus-run-session), unlocked with a test password under a temporary home.
// TALVEX_TEST_SECRET_SERVICE says which keyring the run has: "unlocked", "locked", "none" or
// "slow" (started by bus activation that takes seconds); each suite runs in its own.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QDirIterator>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPushButton>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "common/record_id.h"
#include "core/config.h"
#include "core/secrets/secret_store.h"
#include "engine/settings_secrets.h"
#include "integrations/service_table.h"
#include "support/http_server.h"
#include "support/media_maker.h"
#include "support/secret_service.h"
#include "support/temp_home.h"
#include "support/widget_helpers.h"
#include "ui/components/toggle_switch.h"
#include "ui/main_window.h"
#include "ui/pages/notifications_page.h"

namespace talvex {
namespace {

using namespace std::chrono_literals;

QString run_mode() {
  return qEnvironmentVariable("TALVEX_TEST_SECRET_SERVICE");
}

// Outlives every test of the run, since the client side keeps its connection to the daemon.
class SecretServiceEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (run_mode().isEmpty())
      GTEST_SKIP() << "runs only on the private bus CTest gives it (ctest -R keyring)";
    ASSERT_FALSE(qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"));
    if (run_mode() != "unlocked" && run_mode() != "locked") return;
    service = std::make_unique<test::SecretService>();
    ASSERT_TRUE(service->running()) << service->error().toStdString();
    if (run_mode() == "locked") {
      // One token stored while it was open, as before a screen lock.
      ASSERT_TRUE(keyring_store()->write(kLockedName, "MARK-locked-4e1d").ok());
      ASSERT_TRUE(service->lock());
    }
  }
  void TearDown() override { service.reset(); }

  static constexpr const char* kLockedName = "0123456789abcdef.bot_token";
  std::unique_ptr<test::SecretService> service;
};

[[maybe_unused]] auto* const g_environment =
    ::testing::AddGlobalTestEnvironment(new SecretServiceEnvironment);

// A keyring that answers within the bound in these runs; short, so a hang fails quickly.
std::unique_ptr<SecretStore> test_keyring() {
  return keyring_store({2000ms, 2});
}

class KeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (run_mode() != "unlocked") GTEST_SKIP() << "runs in the unlocked keyring's run";
  }
  test::TempHome home;
};

// The fields each service keeps secret, written out here so that a row that stops masking one
// fails the test.
const std::map<std::string, std::set<std::string>> kSecretFields = {
    {"telegram", {"bot_token"}}, {"discord", {"webhook_url"}},
    {"slack", {"webhook_url"}},  {"ntfy", {"access_token", "password"}},
    {"pushover", {"app_token"}}, {"gotify", {"gotify_token"}},
    {"mqtt", {"password"}},      {"desktop", {}},
};

std::string marker(std::string_view owner, std::string_view field) {
  return "MARK-" + std::string(owner) + "-" + std::string(field) + "-9c2e";
}

// A target of `service` with every field and option set; the secrets are markers.
Record full_target(const Service& service) {
  Record t = Record::object();
  t["id"] = new_record_id();
  t["name"] = std::string(service.label);
  t["type"] = std::string(service.key);
  for (const auto* list : {&service.fields, &service.options})
    for (const ServiceField& field : *list)
      t[std::string(field.key)] = field.masked ? marker(service.key, field.key)
                                               : std::string("plain-") + std::string(field.key);
  return t;
}

Record settings_with_every_service() {
  Record settings = DEFAULT_CONFIG();
  for (const Service& service : services()) settings["targets"].push_back(full_target(service));
  settings["proxy_mode"] = "address";
  settings["proxy_address"] = "http://studio:" + marker("proxy", "password") + "@proxy.lan:3128";
  return settings;
}

TEST_F(KeyringTest, EveryServicesSecretFieldsRoundTrip) {
  Record settings = settings_with_every_service();
  settings[std::string(kSecretsInKeyring)] = true;
  SettingsSecrets writer(test_keyring);
  std::string error;
  const std::optional<Record> file = writer.file_record(settings, &error);
  ASSERT_TRUE(file) << error;
  EXPECT_EQ(dump_config(*file).find("MARK-"), std::string::npos) << dump_config(*file);

  ASSERT_EQ(services().size(), kSecretFields.size()) << "a service without a row here";
  for (std::size_t i = 0; i < services().size(); ++i) {
    const Record& stored = (*file)["targets"][i];
    const Record& live = settings["targets"][i];
    SCOPED_TRACE(get_string(live, "type"));
    const std::set<std::string>& secret = kSecretFields.at(get_string(live, "type"));
    for (const auto& [key, value] : live.items())
      EXPECT_EQ(stored[key], secret.count(key) ? keyring_reference() : value) << key;
  }
  EXPECT_EQ((*file)["proxy_address"], keyring_reference());
  EXPECT_EQ((*file)["proxy_mode"], "address");

  // Another process reads them back from the keyring alone.
  Record read = *file;
  SettingsSecrets reader(test_keyring);
  const std::vector<SecretOrigin> origins = reader.load(read);
  EXPECT_EQ(read, settings);
  std::size_t expected = 1;  // the proxy
  for (const auto& [type, fields] : kSecretFields) expected += fields.size();
  EXPECT_EQ(origins.size(), expected);
  for (const SecretOrigin& origin : origins)
    EXPECT_EQ(origin.source, "the system keyring (Secret Service)") << origin.field;
}

TEST_F(KeyringTest, AProxyAddressIsASecretOnlyWithAPassword) {
  struct Case {
    const char* address;
    bool secret;
  } cases[] = {
      {"http://studio:MARK-pw@proxy.lan:3128", true},
      {"socks5h://studio:MARK-pw@proxy.lan:1080/", true},
      {"http://studio@proxy.lan:3128", false},
      {"http://studio:@proxy.lan:3128", false},
      {"http://proxy.lan:3128/a@b", false},
      {"http://proxy.lan:3128", false},
  };
  SettingsSecrets secrets(test_keyring);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    Record settings = DEFAULT_CONFIG();
    settings[std::string(kSecretsInKeyring)] = true;
    settings["proxy_address"] = c.address;
    std::string error;
    const std::optional<Record> file = secrets.file_record(settings, &error);
    ASSERT_TRUE(file) << error;
    EXPECT_EQ((*file)["proxy_address"], c.secret ? keyring_reference() : Record(c.address));
  }
}

TEST_F(KeyringTest, OnThenOffLeavesTheFileAsItWas) {
  Record settings = settings_with_every_service();
  save_config(settings);
  const std::string before = test::read_file(CONFIG_PATH());

  Record live = load_config();
  EXPECT_TRUE(settings_secrets().load(live).empty());
  live[std::string(kSecretsInKeyring)] = true;
  ASSERT_EQ(save_settings_reporting(live), std::nullopt);
  const std::string on = test::read_file(CONFIG_PATH());
  EXPECT_EQ(on.find("MARK-"), std::string::npos) << on;

  // The next start finds the same targets.
  Record started = load_config();
  SettingsSecrets next_start(test_keyring);
  next_start.load(started);
  EXPECT_EQ(started, live);

  live.erase(std::string(kSecretsInKeyring));
  ASSERT_EQ(save_settings_reporting(live), std::nullopt);
  const std::string after = test::read_file(CONFIG_PATH());
  const Record was = Record::parse(before), is = Record::parse(after);
  for (const auto& [key, value] : was.items()) EXPECT_EQ(is[key], value) << key;
  EXPECT_EQ(is.size(), was.size());
  EXPECT_EQ(after, before);

  // Written back first, then gone from the keyring.
  Record copy = live;
  for (const SecretSlot& slot : secret_slots(copy)) {
    if (get_string(*slot.holder, slot.field).find("MARK-") == std::string::npos) continue;
    EXPECT_EQ(test_keyring()->read(secret_name(slot.owner_id, slot.field)).status,
              SecretStatus::missing)
        << slot.field;
  }
}

TEST_F(KeyringTest, ChangedAndRemovedSecretsFollowInTheKeyring) {
  SettingsSecrets secrets(test_keyring);
  Record settings = DEFAULT_CONFIG();
  settings[std::string(kSecretsInKeyring)] = true;
  settings["targets"].push_back(full_target(*find_service("telegram")));
  settings["targets"].push_back(full_target(*find_service("gotify")));
  const std::string telegram = secret_name(get_string(settings["targets"][0], "id"), "bot_token");
  const std::string gotify = secret_name(get_string(settings["targets"][1], "id"), "gotify_token");
  std::string error;
  auto save = [&] {
    std::optional<Record> file = secrets.file_record(settings, &error);
    ASSERT_TRUE(file) << error;
    secrets.saved(*file);
  };
  save();
  EXPECT_EQ(test_keyring()->read(gotify).value, marker("gotify", "gotify_token"));

  settings["targets"][0]["bot_token"] = "MARK-new-token-51aa";
  save();
  EXPECT_EQ(test_keyring()->read(telegram).value, "MARK-new-token-51aa");

  settings["targets"].erase(1);
  save();
  EXPECT_EQ(test_keyring()->read(gotify).status, SecretStatus::missing);
  EXPECT_TRUE(test_keyring()->read(telegram).ok());
}

TEST_F(KeyringTest, TheSwitchMovesTokensAndAsksBeforeWritingThemBack) {
  Record settings = DEFAULT_CONFIG();
  settings["targets"].push_back(full_target(*find_service("pushover")));
  save_config(settings);
  App window;
  // The start-up connectivity check is not what these tests are about.
  window.defer_startup_check();
  QToggleSwitch* toggle = window._notifications_page->_keyring_switch;
  EXPECT_FALSE(toggle->isChecked());
  toggle->click();
  EXPECT_EQ(test::read_file(CONFIG_PATH()).find("MARK-"), std::string::npos);
  EXPECT_TRUE(secrets_in_keyring(load_config()));
  {
    // The next start reads them back, and its targets can send.
    App next;
    next.defer_startup_check();
    EXPECT_TRUE(next._keyring_read_problem.isEmpty()) << next._keyring_read_problem.toStdString();
    EXPECT_EQ(next._config["targets"][0]["app_token"], marker("pushover", "app_token"));
  }
  EXPECT_EQ(test::read_file(CONFIG_PATH()).find("MARK-"), std::string::npos);

  // Declined: nothing moves.
  test::when_modal_shown(QStringLiteral("Tokens Back to the File"), [](QWidget* box) {
    test::find_button(box, QStringLiteral("No"))->click();
  });
  toggle->click();
  EXPECT_TRUE(toggle->isChecked());
  EXPECT_EQ(test::read_file(CONFIG_PATH()).find("MARK-"), std::string::npos);

  test::when_modal_shown(QStringLiteral("Tokens Back to the File"), [](QWidget* box) {
    test::find_button(box, QStringLiteral("Yes"))->click();
  });
  toggle->click();
  EXPECT_FALSE(toggle->isChecked());
  EXPECT_EQ(test::read_file(CONFIG_PATH()), dump_config(load_config()));
  EXPECT_NE(test::read_file(CONFIG_PATH()).find(marker("pushover", "app_token")),
            std::string::npos);
  EXPECT_FALSE(load_config().contains(std::string(kSecretsInKeyring)));
}

// The real program on the same bus: what it prints.
struct ProgramRun {
  int code = -1;
  QString out, err;
};

ProgramRun run_program(const QStringList& args, const std::filesystem::path& home) {
  QProcess program;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "CREDENTIALS_DIRECTORY"})
    env.remove(QString::fromLatin1(name));
  env.insert("HOME", QString::fromStdString(home.string()));
  env.insert("ASAN_OPTIONS", "detect_leaks=0");
  program.setProcessEnvironment(env);
  program.start(QStringLiteral(TALVEX_BINARY), args);
  ProgramRun run;
  if (!program.waitForFinished(60000)) {
    program.kill();
    program.waitForFinished(10000);
    return run;
  }
  run.code = program.exitStatus() == QProcess::NormalExit ? program.exitCode() : -1;
  run.out = QString::fromUtf8(program.readAllStandardOutput());
  run.err = QString::fromUtf8(program.readAllStandardError());
  return run;
}

// With the keyring on, the markers reach the services and nothing else: not the settings file,
// the outbox, the history or any other file under the settings folder, and no output.
TEST_F(KeyringTest, NoSecretReachesAFileOrAnOutput) {
  test::HttpServer server;
  server.respond("/hook", 204);
  server.respond("/message", 500);
  Record settings = DEFAULT_CONFIG();
  const auto add = [&](Record target) {
    target["id"] = new_record_id();
    settings["targets"].push_back(std::move(target));
  };
  add({{"name", "Hook"}, {"type", "discord"}, {"webhook_url", server.url("/hook/MARK-hook-77d1")}});
  add({{"name", "Gotify"},
       {"type", "gotify"},
       {"gotify_url", server.base_url()},
       {"gotify_token", "MARK-gotify-51c0"}});
  settings["watch_folder"] = home.path().string();
  settings[std::string(kSecretsInKeyring)] = true;
  ASSERT_EQ(save_settings_reporting(settings), std::nullopt);

  std::vector<ProgramRun> runs;
  runs.push_back(run_program({"test"}, home.path()));
  EXPECT_EQ(runs.back().code, 1) << runs.back().err.toStdString();
  const QString hook_line = runs.back().out.section('\n', 0, 0);
  EXPECT_TRUE(hook_line.startsWith("Hook: sent (")) << hook_line.toStdString();
  EXPECT_TRUE(hook_line.endsWith("; webhook_url from the system keyring (Secret Service))"))
      << hook_line.toStdString();
  const std::filesystem::path frame = home.path() / "frame.png";
  std::filesystem::copy_file(test::media::png(), frame);
  // Gotify's server fails: its notification waits in the outbox.
  runs.push_back(
      run_program({"notify", "--wait", "1", QString::fromStdString(frame.string())}, home.path()));
  EXPECT_EQ(runs.back().code, 1) << runs.back().err.toStdString();
  EXPECT_TRUE(runs.back().out.contains("Gotify: not sent yet")) << runs.back().out.toStdString();

  // A server expects no keyring: it names the targets it cannot use, and ends.
  runs.push_back(run_program({"--headless"}, home.path()));
  EXPECT_EQ(runs.back().code, 78) << runs.back().err.toStdString();
  EXPECT_TRUE(runs.back().err.contains("'Hook' can never deliver"))
      << runs.back().err.toStdString();

  // The services did get them.
  bool hook_seen = false, gotify_seen = false;
  for (const test::RecordedRequest& request : server.requests()) {
    hook_seen |= request.path.find("MARK-hook-77d1") != std::string::npos;
    gotify_seen |= request.header("X-Gotify-Key").value_or("") == "MARK-gotify-51c0" ||
                   request.query.find("MARK-gotify-51c0") != std::string::npos;
  }
  EXPECT_TRUE(hook_seen);
  EXPECT_TRUE(gotify_seen);

  int files = 0;
  bool outbox = false;
  QDirIterator it(QString::fromStdString(CONFIG_DIR().string()), QDir::Files | QDir::Hidden,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    ++files;
    outbox |= path.contains(QStringLiteral("/outbox/"));
    EXPECT_EQ(test::read_file(path.toStdString()).find("MARK-"), std::string::npos)
        << path.toStdString();
  }
  EXPECT_TRUE(outbox) << "nothing waited in the outbox";
  EXPECT_GE(files, 2);
  for (const ProgramRun& run : runs) {
    EXPECT_FALSE(run.out.contains("MARK-")) << run.out.toStdString();
    EXPECT_FALSE(run.err.contains("MARK-")) << run.err.toStdString();
  }
}

class KeyringLockedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (run_mode() != "locked") GTEST_SKIP() << "runs in the locked keyring's run";
  }
  test::TempHome home;
};

TEST_F(KeyringLockedTest, SaysLockedNotMissing) {
  const SecretResult read = test_keyring()->read(SecretServiceEnvironment::kLockedName);
  EXPECT_EQ(read.status, SecretStatus::locked);
  EXPECT_NE(read.error.find("locked"), std::string::npos) << read.error;

  Record settings = DEFAULT_CONFIG();
  Record target = full_target(*find_service("telegram"));
  target["id"] = "0123456789abcdef";
  target["bot_token"] = keyring_reference();
  settings["targets"].push_back(target);
  SettingsSecrets secrets(test_keyring);
  const std::vector<SecretOrigin> origins = secrets.load(settings);
  ASSERT_EQ(origins.size(), 1u);
  EXPECT_FALSE(origins[0].resolved());
  EXPECT_EQ(origins[0].status, SecretStatus::locked);
  // The reference stays for a later start to resolve.
  EXPECT_EQ(settings["targets"][0]["bot_token"], keyring_reference());

  settings[std::string(kSecretsInKeyring)] = true;
  settings["targets"][0]["bot_token"] = "MARK-typed-again-0b7d";
  std::string error;
  EXPECT_FALSE(secrets.file_record(settings, &error));
  EXPECT_NE(error.find("the system keyring (Secret Service)"), std::string::npos) << error;
  EXPECT_NE(error.find("locked"), std::string::npos) << error;
}

TEST_F(KeyringLockedTest, TheWindowNamesTheKeyringItsAnswerAndTheTargets) {
  Record settings = DEFAULT_CONFIG();
  Record target = full_target(*find_service("telegram"));
  target["id"] = "0123456789abcdef";
  target["name"] = "Render Bot";
  target["bot_token"] = keyring_reference();
  settings["targets"].push_back(target);
  settings[std::string(kSecretsInKeyring)] = true;
  save_config(settings);
  {
    App window;
    // The start-up connectivity check is not what these tests are about.
    window.defer_startup_check();
    const QString problem = window._keyring_read_problem;
    EXPECT_TRUE(problem.contains(QStringLiteral("the system keyring (Secret Service)")))
        << problem.toStdString();
    EXPECT_TRUE(problem.contains(QStringLiteral("locked"))) << problem.toStdString();
    EXPECT_TRUE(problem.contains(QStringLiteral("Render Bot"))) << problem.toStdString();
    test::when_modal_shown(QStringLiteral("Tokens Not Read"), [](QWidget* box) {
      test::find_button(box, QStringLiteral("No"))->click();
    });
    window._show_keyring_read_notice();
  }
  // The window's saves keep the reference it could not resolve, for a start that can.
  EXPECT_EQ(load_config()["targets"][0]["bot_token"], keyring_reference());
}

class KeyringAbsentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (run_mode() != "none") GTEST_SKIP() << "runs where no Secret Service is on the bus";
  }
  test::TempHome home;
};

TEST_F(KeyringAbsentTest, SaysSoAndTheWindowOffersTheFile) {
  const SecretResult read = test_keyring()->read("0123456789abcdef.bot_token");
  EXPECT_EQ(read.status, SecretStatus::unavailable);
  EXPECT_NE(read.error.find("org.freedesktop.secrets"), std::string::npos) << read.error;

  Record settings = DEFAULT_CONFIG();
  settings["targets"].push_back(full_target(*find_service("slack")));
  save_config(settings);
  App window;
  // The start-up connectivity check is not what these tests are about.
  window.defer_startup_check();
  window._started = true;
  // Turned on: the keyring does not take them, the file stays, and the user keeps the file.
  test::when_modal_shown(QStringLiteral("Tokens Not Stored"), [](QWidget* box) {
    test::find_button(box, QStringLiteral("Yes"))->click();
  });
  window._notifications_page->_keyring_switch->click();
  EXPECT_FALSE(window._notifications_page->_keyring_switch->isChecked());
  const std::string file = test::read_file(CONFIG_PATH());
  EXPECT_NE(file.find(marker("slack", "webhook_url")), std::string::npos) << file;
  EXPECT_EQ(file.find(kSecretsInKeyring), std::string::npos) << file;
}

class KeyringSlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (run_mode() != "slow") GTEST_SKIP() << "runs where the keyring starts slowly";
  }
};

TEST_F(KeyringSlowTest, IsWaitedForNotTakenForAbsent) {
  // The activation sleeps longer than one bound, so the first attempt cannot be answered.
  std::unique_ptr<SecretStore> patient = keyring_store({1000ms, 20});
  const SecretResult put = patient->write("0123456789abcdef.bot_token", "MARK-slow-3f90");
  ASSERT_TRUE(put.ok()) << put.error;
  EXPECT_GT(put.asked, 1);
  EXPECT_EQ(patient->read("0123456789abcdef.bot_token").value, "MARK-slow-3f90");
}

}  // namespace
}  // namespace talvex
