#include "core/config.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <set>

#include "core/notifier_choice.h"
#include "support/temp_home.h"

namespace talvex {
namespace {
namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

std::string data_file(const std::string& name) {
  return read_file(fs::path(TALVEX_SOURCE_DIR) / "tests/data" / name);
}

fs::file_time_type mtime() {
  return fs::last_write_time(CONFIG_PATH());
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

class ConfigTest : public ::testing::Test {
 protected:
  test::TempHome home;

  // Stores `text` as the settings file, with an old time stamp so a rewrite is visible.
  void store(const std::string& text) {
    ensure_config_dir();
    write_file(CONFIG_PATH(), text);
    fs::last_write_time(CONFIG_PATH(), fs::file_time_type::clock::now() - std::chrono::hours(1));
  }
  bool rewritten_since(fs::file_time_type before) { return mtime() != before; }
};

TEST_F(ConfigTest, FirstStartWritesDefaultsExactlyWithOwnerOnlyAccess) {
  Record rec = load_config();
  EXPECT_EQ(rec, DEFAULT_CONFIG());
  EXPECT_EQ(read_file(CONFIG_PATH()), data_file("default_config.json"));
  EXPECT_EQ(mode_of(CONFIG_DIR()), 0700u);
  EXPECT_EQ(mode_of(CONFIG_PATH()), 0600u);

  // A second load finds nothing to change and writes nothing.
  fs::last_write_time(CONFIG_PATH(), fs::file_time_type::clock::now() - std::chrono::hours(1));
  auto before = mtime();
  EXPECT_EQ(load_config(), rec);
  EXPECT_FALSE(rewritten_since(before));
}

// The record as it was before its id was added (as the last key).
Record without_id(Record target) {
  EXPECT_EQ(target.items().begin() == target.items().end() ? "" : std::prev(target.end()).key(),
            "id");
  target.erase("id");
  return target;
}

TEST_F(ConfigTest, OldFileMigratesInOrderAndKeepsUnknownKeys) {
  store(data_file("old_config.json"));
  Record rec = load_config();
  // Steps 7 and 8 changed the record, so the load wrote it.
  EXPECT_EQ(read_file(CONFIG_PATH()), data_file("old_config_migrated.json"));
  EXPECT_EQ(dump_config(rec), data_file("old_config_migrated.json"));
  EXPECT_EQ(rec["targets"][0]["name"].get<std::string>(), "Caf\xC3\xA9 \xF0\x9F\x9A\x80");
}

// Each target gets an id once: kept by later loads, the later of two equal ids gets a fresh one,
// and a file that is only read gives the same ids every time.
TEST_F(ConfigTest, TargetIdsAreWrittenOnceAndDuplicatesGetFreshOnes) {
  store(R"({"targets": [{"type": "ntfy", "topic": "a", "id": "same"},
                         {"type": "ntfy", "topic": "b", "id": "same"},
                         {"topic": "c", "type": "ntfy"}, "not a target"]})");
  const Record read_only = read_config();
  EXPECT_EQ(read_config()["targets"][2], read_only["targets"][2]);
  Record rec = load_config();
  const Record& t = rec["targets"];
  ASSERT_EQ(t.size(), 4u);
  EXPECT_EQ(t[0]["id"], "same");
  const std::string fresh = t[1]["id"];
  EXPECT_NE(fresh, "same");
  EXPECT_EQ(fresh.size(), 16u);
  EXPECT_EQ(t[1].dump(), R"({"type":"ntfy","topic":"b","id":")" + fresh + R"("})");
  EXPECT_EQ(t[2].dump(), R"({"topic":"c","type":"ntfy","id":")" +
                             read_only["targets"][2]["id"].get<std::string>() + R"("})");
  EXPECT_EQ(t[3], "not a target");
  fs::last_write_time(CONFIG_PATH(), fs::file_time_type::clock::now() - std::chrono::hours(1));
  const auto before = mtime();
  EXPECT_EQ(load_config()["targets"], t);
  EXPECT_FALSE(rewritten_since(before));
}

// Which migrations alone make the load rewrite the file.
struct SaveCase {
  const char* name;
  const char* drop_key;  // removed from a complete default file
  const char* add_json;  // members added to it (without braces), or ""
  bool rewritten;
};

class MigrationSaveTest : public ConfigTest, public ::testing::WithParamInterface<SaveCase> {};

TEST_P(MigrationSaveTest, OnlyDefaultsFolderChangesAndNewIdsSave) {
  const SaveCase& c = GetParam();
  Record base = DEFAULT_CONFIG();
  if (*c.drop_key) base.erase(c.drop_key);
  std::string text = dump_config(base);
  if (*c.add_json) text = "{" + std::string(c.add_json) + "," + text.substr(1);
  store(text);
  auto before = mtime();
  load_config();
  EXPECT_EQ(rewritten_since(before), c.rewritten);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MigrationSaveTest,
    ::testing::Values(
        SaveCase{"nothing", "", "", false},
        // A target made or found without an id gets one, written at once.
        SaveCase{"legacy_pair", "", R"("bot_token": "1:x", "chat_id": "5")", true},
        SaveCase{"extensions_text", "file_extensions", R"("file_extensions": ".a, .b")", false},
        SaveCase{"target_without_type", "targets", R"("targets": [{"name": "x"}])", true},
        SaveCase{"target_with_id", "targets", R"("targets": [{"type": "ntfy", "id": "1"}])", false},
        SaveCase{"no_migrated_flag", "_migrated_thumb", "", false},
        SaveCase{"missing_theme", "theme", "", true},
        SaveCase{"bare_folder_path", "watch_folders", R"("watch_folders": ["/x"])", true},
        SaveCase{"folder_without_wait", "watch_folders",
                 R"("watch_folders": [{"path": "/x", "is_watching": false}])", true},
        SaveCase{"complete_folder", "watch_folders",
                 R"("watch_folders": [{"path": "/x", "is_watching": true, "render_wait_time": 3}])",
                 false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConfigTest, LegacyPairNeedsBothValues) {
  store(R"({"bot_token": "1:x", "chat_id": "", "targets": []})");
  Record rec = load_config();
  EXPECT_FALSE(rec.contains("bot_token"));
  EXPECT_FALSE(rec.contains("chat_id"));
  EXPECT_TRUE(rec["targets"].empty());

  store(R"({"chat_id": "9", "bot_token": "1:x"})");
  rec = load_config();
  ASSERT_EQ(rec["targets"].size(), 1u);
  EXPECT_EQ(without_id(rec["targets"][0]).dump(),
            R"({"name":"Default","type":"telegram","bot_token":"1:x","chat_id":"9"})");
}

// Telegram chat ids are numbers, and old files hold them as JSON numbers.
TEST_F(ConfigTest, LegacyCredentialsAreNeverDropped) {
  struct Case {
    const char* stored;  // the legacy members
    const char* target;  // the target made, or "" for none
    bool pair_stays;     // left at the top level untouched
  } cases[] = {
      {R"("bot_token": "123:abc", "chat_id": -1001234567)",
       R"({"name":"Default","type":"telegram","bot_token":"123:abc","chat_id":"-1001234567"})",
       false},
      {R"("bot_token": "123:abc", "chat_id": 42)",
       R"({"name":"Default","type":"telegram","bot_token":"123:abc","chat_id":"42"})", false},
      {R"("bot_token": "123:abc", "chat_id": 42.0)",
       R"({"name":"Default","type":"telegram","bot_token":"123:abc","chat_id":"42"})", false},
      {R"("bot_token": "123:abc", "chat_id": null)", "", false},
      // No credential can be of these kinds: the pair is kept as it was.
      {R"("bot_token": "123:abc", "chat_id": true)", "", true},
      {R"("bot_token": {"t": 1}, "chat_id": "42")", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    const std::string text = std::string("{") + c.stored + R"(, "targets": []})";
    store(text);
    Record rec = load_config();
    const Record original = Record::parse(text);
    if (*c.target) {
      ASSERT_EQ(rec["targets"].size(), 1u);
      EXPECT_EQ(without_id(rec["targets"][0]).dump(), c.target);
    } else {
      EXPECT_TRUE(rec["targets"].empty());
    }
    EXPECT_EQ(rec.contains("bot_token"), c.pair_stays);
    if (c.pair_stays) {
      EXPECT_EQ(rec["bot_token"], original["bot_token"]);
      EXPECT_EQ(rec["chat_id"], original["chat_id"]);
    }
  }
}

TEST_F(ConfigTest, ThumbnailSwitchOffRunsOnce) {
  store(R"({"generate_thumbnails": true})");
  EXPECT_EQ(load_config()["generate_thumbnails"], false);
  store(R"({"generate_thumbnails": true, "_migrated_thumb": true})");
  EXPECT_EQ(load_config()["generate_thumbnails"], true);
  store(R"({"generate_thumbnails": true, "_migrated_thumb": false})");
  Record rec = load_config();
  EXPECT_EQ(rec["generate_thumbnails"], false);
  EXPECT_EQ(rec["_migrated_thumb"], true);
}

TEST_F(ConfigTest, UnusableFilesAreReplacedButKeptAside) {
  const char* cases[] = {"", "not json {", "[1, 2]", "\"text\"", "{\"a\": \"\xff\xfe\"}"};
  for (const char* bad : cases) {
    SCOPED_TRACE(bad);
    store(bad);
    EXPECT_EQ(load_config(), DEFAULT_CONFIG());
    EXPECT_EQ(read_file(CONFIG_PATH()), data_file("default_config.json"));
    EXPECT_EQ(read_file(CONFIG_PATH().string() + ".bad"), bad);
    EXPECT_EQ(mode_of(CONFIG_PATH().string() + ".bad"), 0600u);
  }
}

TEST_F(ConfigTest, MistypedListsBecomeEmptyAndTheOriginalIsKept) {
  std::string text = R"({"targets": {"name": "x"}, "watch_folders": "oops", "theme": "light"})";
  store(text);
  Record rec = load_config();
  EXPECT_EQ(rec["targets"], Record::array());
  EXPECT_EQ(rec["watch_folders"], Record::array());
  EXPECT_EQ(rec["theme"], "light");
  EXPECT_EQ(read_file(CONFIG_PATH().string() + ".bad"), text);
  EXPECT_EQ(load_config(), rec);
}

TEST_F(ConfigTest, NonAsciiRoundTripsAsEscapes) {
  Record rec = DEFAULT_CONFIG();
  rec["targets"].push_back({{"name", "Zoë 渲染 🎬"}, {"type", "ntfy"}});
  save_config(rec);
  std::string text = read_file(CONFIG_PATH());
  EXPECT_NE(text.find(R"("Zo\u00eb \u6e32\u67d3 \ud83c\udfac")"), std::string::npos);
  for (unsigned char ch : text) ASSERT_LT(ch, 0x80);
  EXPECT_EQ(load_config()["targets"][0]["name"], "Zoë 渲染 🎬");
}

TEST_F(ConfigTest, FailedSaveLeavesThePreviousFile) {
  Record rec = load_config();
  std::string before = read_file(CONFIG_PATH());
  rec["theme"] = "light";
  rec["watch_folder"] = std::string(4096, 'x');
  {
    // A file-size limit makes the write fail part-way, as a full disk does, also for root.
    struct rlimit old {};
    ::getrlimit(RLIMIT_FSIZE, &old);
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 1024;
    ::setrlimit(RLIMIT_FSIZE, &small);
    EXPECT_THROW(save_config(rec), ConfigError);
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, old_handler);
  }
  EXPECT_EQ(read_file(CONFIG_PATH()), before);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(CONFIG_DIR()), fs::directory_iterator()), 1);
}

TEST_F(ConfigTest, FolderRecordsKeepIdentityAcrossEdits) {
  Record rec = DEFAULT_CONFIG();
  rec["watch_folders"] = {new_folder_record(rec), new_folder_record(rec)};
  auto folders = take_folder_records(rec);
  ASSERT_EQ(folders.size(), 2u);
  FolderRecordPtr second = folders[1];
  folders.erase(folders.begin());
  (*second)["path"] = "/renders/shot_010";
  store_folder_records(rec, folders);
  ASSERT_EQ(rec["watch_folders"].size(), 1u);
  EXPECT_EQ(rec["watch_folders"][0]["path"], "/renders/shot_010");
  // The key keeps its place in the file.
  EXPECT_EQ(rec.begin().key(), "watch_folder");
  EXPECT_EQ(std::next(rec.begin()).key(), "watch_folders");
}

// The poll interval closes a new folder record; a record written before it existed polls every
// 2 s, and a stored value is held to what the panel offers.
TEST_F(ConfigTest, PollIntervalEndsTheFolderRecordAndIsReadWithinItsBounds) {
  const Record fresh = new_folder_record(DEFAULT_CONFIG());
  EXPECT_EQ(std::prev(fresh.end()).key(), "poll_interval_seconds");
  EXPECT_EQ(poll_interval_of(fresh), std::chrono::seconds(2));

  Record rec = DEFAULT_CONFIG();
  Record old_folder = fresh;
  old_folder.erase("poll_interval_seconds");
  Record changed = fresh;
  changed["poll_interval_seconds"] = 15;
  rec["watch_folders"] = {old_folder, changed};
  save_config(rec);
  const Record loaded = load_config();
  ASSERT_EQ(loaded["watch_folders"].size(), 2u);
  EXPECT_FALSE(loaded["watch_folders"][0].contains("poll_interval_seconds"))
      << "an old record is read as it is, not rewritten";
  EXPECT_EQ(poll_interval_of(loaded["watch_folders"][0]), std::chrono::seconds(2));
  EXPECT_EQ(poll_interval_of(loaded["watch_folders"][1]), std::chrono::seconds(15));

  struct Case {
    Record stored;
    std::chrono::milliseconds read;
  } cases[] = {{0, std::chrono::seconds(1)},        {-5, std::chrono::seconds(1)},
               {1, std::chrono::seconds(1)},        {300, std::chrono::seconds(300)},
               {100000, std::chrono::seconds(300)}, {2.5, std::chrono::milliseconds(2500)},
               {"10", std::chrono::seconds(2)},     {nullptr, std::chrono::seconds(2)}};
  for (const Case& c : cases)
    EXPECT_EQ(poll_interval_of(Record{{"poll_interval_seconds", c.stored}}), c.read)
        << c.stored.dump();
}

// Makes every write of this process fail part-way while it lives, as a full disk does (also for
// root, whom permissions do not stop).
class ScopedFullDisk {
 public:
  ScopedFullDisk() {
    ::getrlimit(RLIMIT_FSIZE, &_old);
    _old_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = _old;
    small.rlim_cur = 1024;
    ::setrlimit(RLIMIT_FSIZE, &small);
  }
  ~ScopedFullDisk() {
    ::setrlimit(RLIMIT_FSIZE, &_old);
    ::signal(SIGXFSZ, _old_handler);
  }

 private:
  struct rlimit _old {};
  sighandler_t _old_handler;
};

// A disk that keeps failing is one message, not one per save; a save that goes through re-arms it.
TEST_F(ConfigTest, FailedSavesAreReportedOncePerSpell) {
  Record rec = load_config();
  rec["watch_folder"] = std::string(4096, 'x');
  {
    ScopedFullDisk full;
    EXPECT_TRUE(save_config_reporting(rec).has_value());
    EXPECT_FALSE(save_config_reporting(rec).has_value());
  }
  EXPECT_FALSE(save_config_reporting(rec).has_value());
  EXPECT_EQ(load_config()["watch_folder"], rec["watch_folder"]);
  rec["watch_folder"] = std::string(8192, 'y');
  ScopedFullDisk full;
  EXPECT_TRUE(save_config_reporting(rec).has_value());
}

// Where the settings cannot be written, a load still gives the record it read (migrated), says
// why, and leaves what is there.
TEST_F(ConfigTest, ALoadThatCannotWriteReturnsTheRecordAndSaysWhy) {
  {
    SCOPED_TRACE("a plain file where the settings folder belongs");
    write_file(CONFIG_DIR(), "mine");
    std::string error;
    Record rec;
    ASSERT_NO_THROW(rec = load_config(&error));
    EXPECT_EQ(rec, DEFAULT_CONFIG());
    EXPECT_NE(error.find("a file of that name is in the way"), std::string::npos) << error;
    EXPECT_THROW(ensure_config_dir(), ConfigError);
    EXPECT_THROW(save_config(rec), ConfigError);
    EXPECT_EQ(read_file(CONFIG_DIR()), "mine");
    fs::remove(CONFIG_DIR());
  }
  {
    SCOPED_TRACE("a full disk during a migrating load");
    store(data_file("old_config.json"));
    std::string error;
    Record rec;
    {
      ScopedFullDisk full;
      ASSERT_NO_THROW(rec = load_config(&error));
    }
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(dump_config(rec), data_file("old_config_migrated.json"));
    EXPECT_EQ(read_file(CONFIG_PATH()), data_file("old_config.json"));
    // Once the disk has room again, a load writes the migrated file as usual.
    error = "unset";
    load_config(&error);
    EXPECT_EQ(error, "");
    EXPECT_EQ(read_file(CONFIG_PATH()), data_file("old_config_migrated.json"));
  }
}

// Runs `body` in a child process, as an unprivileged user when this one is root (whom file
// permissions do not stop); the child's exit code, or -1.
int run_unprivileged(const std::function<int()>& body) {
  const passwd* nobody = ::getpwnam("nobody");
  if (::geteuid() == 0 && !nobody) return -1;
  const uid_t uid = nobody ? nobody->pw_uid : 0;
  const gid_t gid = nobody ? nobody->pw_gid : 0;
  ::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0))
      ::_exit(100);
    ::_exit(body());
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A file that is there but cannot be read: nothing of it may be lost. The record is the
// defaults, the load says why, and no save of this run replaces the file.
TEST_F(ConfigTest, AFileThatCannotBeReadIsNeverReplaced) {
  const std::string mine = R"({"targets": [{"type": "ntfy", "topic": "mine"}], "theme": "light"})";
  struct Case {
    const char* what;
    std::function<void()> prepare;
    bool in_child;  // run the load as a user the file is closed to
    const char* reason;
  } cases[] = {
      {"closed to this user",
       [&] {
         store(mine);
         // The folder stays open to that user, so only the file's own mode stops the read.
         fs::permissions(CONFIG_DIR().parent_path(),
                         fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
         fs::permissions(CONFIG_DIR(), fs::perms::all);
         fs::permissions(CONFIG_PATH(), fs::perms::none);
       },
       true, "Permission denied"},
      {"a folder in its place", [&] { fs::create_directories(CONFIG_PATH()); }, false,
       "Is a directory"},
      {"not JSON, and no copy of it can be kept",
       [&] {
         store("{\"targets\": [ oops");
         fs::create_directory(CONFIG_PATH().string() + ".bad");
       },
       false, "cannot keep a copy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempHome own_home;
    c.prepare();
    const bool was_file = fs::is_regular_file(CONFIG_PATH());
    const std::string before = was_file ? read_file(CONFIG_PATH()) : "";
    auto check = [&c]() -> int {
      std::string error;
      Record rec;
      try {
        rec = load_config(&error);
      } catch (...) {
        return 1;
      }
      if (rec != DEFAULT_CONFIG()) return 2;
      if (error.find(c.reason) == std::string::npos) return 3;
      try {
        save_config(DEFAULT_CONFIG());
        return 4;
      } catch (const ConfigError&) {
      }
      return 0;
    };
    if (c.in_child) {
      EXPECT_EQ(run_unprivileged(check), 0);
    } else {
      EXPECT_EQ(check(), 0);
    }
    EXPECT_EQ(fs::is_regular_file(CONFIG_PATH()), was_file);
    if (was_file) {
      fs::permissions(CONFIG_PATH(), fs::perms::owner_read | fs::perms::owner_write);
      EXPECT_EQ(read_file(CONFIG_PATH()), before);
    }
  }
}

// A save cut short by a kill leaves its temporary file; the next start removes those of the
// save's own pattern that no running save could still be writing, and nothing else.
TEST_F(ConfigTest, StaleSaveFilesAreRemoved) {
  save_config(DEFAULT_CONFIG());
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(2);
  auto make = [&](const std::string& name, bool is_old) {
    const fs::path p = CONFIG_DIR() / name;
    write_file(p, "{\"targets\": [\"token\"]}");
    if (is_old) fs::last_write_time(p, old);
  };
  make("config.json.a1B2c3", true);
  make("config.json.bad.Z9y8X7", true);
  make("config.json.Qw3rTy", false);  // a save may be writing it right now
  make("config.json.bad", true);
  make("config.json.abc", true);
  make("config.json.abcdefg", true);
  make("config.json.ab-c12", true);
  make("notes.json.a1B2c3", true);
  fs::create_directory(CONFIG_DIR() / "config.json.D1r2C3");
  fs::create_symlink(CONFIG_DIR() / "config.json.abc", CONFIG_DIR() / "config.json.L1n2K3");

  EXPECT_EQ(remove_stale_save_files(), 2);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(CONFIG_DIR())) left.insert(e.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{"config.json", "config.json.Qw3rTy", "config.json.bad",
                                         "config.json.abc", "config.json.abcdefg",
                                         "config.json.ab-c12", "notes.json.a1B2c3",
                                         "config.json.D1r2C3", "config.json.L1n2K3"}));
  EXPECT_EQ(read_file(CONFIG_PATH()), data_file("default_config.json"));
}

}  // namespace
}  // namespace talvex
