#include "core/config.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <cstdlib>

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

TEST_F(ConfigTest, OldFileMigratesInOrderAndKeepsUnknownKeys) {
  store(data_file("old_config.json"));
  Record rec = load_config();
  // Steps 7 and 8 changed the record, so the load wrote it.
  EXPECT_EQ(read_file(CONFIG_PATH()), data_file("old_config_migrated.json"));
  EXPECT_EQ(dump_config(rec), data_file("old_config_migrated.json"));
  EXPECT_EQ(rec["targets"][0]["name"].get<std::string>(), "Caf\xC3\xA9 \xF0\x9F\x9A\x80");
}

// Which migrations alone make the load rewrite the file.
struct SaveCase {
  const char* name;
  const char* drop_key;  // removed from a complete default file
  const char* add_json;  // members added to it (without braces), or ""
  bool rewritten;
};

class MigrationSaveTest : public ConfigTest, public ::testing::WithParamInterface<SaveCase> {};

TEST_P(MigrationSaveTest, OnlyDefaultsAndFolderChangesSave) {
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
        SaveCase{"legacy_pair", "", R"("bot_token": "1:x", "chat_id": "5")", false},
        SaveCase{"extensions_text", "file_extensions", R"("file_extensions": ".a, .b")", false},
        SaveCase{"target_without_type", "targets", R"("targets": [{"name": "x"}])", false},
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
  EXPECT_EQ(rec["targets"][0].dump(),
            R"({"name":"Default","type":"telegram","bot_token":"1:x","chat_id":"9"})");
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

}  // namespace
}  // namespace talvex
