#include "core/ignore_rules.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/notifier_choice.h"
#include "core/polling_notifier.h"
#include "support/fs_event_recorder.h"
#include "support/temp_home.h"

namespace talvex {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = FsEvent::Kind;
using test::RecordingHandler;
using test::Seen;
using test::TempDir;
using test::write_file;

TEST(IgnoreRules, Matching) {
  const std::vector<std::string> defaults = default_ignore_patterns();
  struct Case {
    std::vector<std::string> rules;
    const char* path;
    bool is_dir;
    bool ignored;
  } cases[] = {
      // The stray files of everyday tools.
      {defaults, "._shot_0001.exr", false, true},
      {defaults, "sub/._shot_0001.exr", false, true},
      {defaults, ".shot.exr.Xa12bC", false, true},
      {defaults, "render.TMP", false, false},  // case counts on a case-sensitive disk
      {defaults, "render.tmp", false, true},
      {defaults, "a/b/c.part", false, true},
      {defaults, "movie.mov.crdownload", false, true},
      {defaults, "scene.blend1", false, true},
      {defaults, "scene.blend@", false, true},
      {defaults, "notes.txt~", false, true},
      {defaults, "shots/Thumbs.db", false, true},
      {defaults, "desktop.ini", false, true},
      {defaults, ".cache", true, true},
      {defaults, ".cache/deep/shot.exr", false, true},  // under an ignored folder
      {defaults, "shot_0001.exr", false, false},
      {defaults, "scene.blend", false, false},
      {defaults, "v.2/shot.exr", false, false},
      {{}, ".hidden", false, false},
      // A slash anchors to the watched folder; without one any depth matches.
      {{"/cache"}, "cache", true, true},
      {{"/cache"}, "shots/cache", true, false},
      {{"cache"}, "shots/cache", true, true},
      {{"shots/*.exr"}, "shots/a.exr", false, true},
      {{"shots/*.exr"}, "x/shots/a.exr", false, false},
      {{"shots/*.exr"}, "shots/sub/a.exr", false, false},  // a star stays in its folder
      {{"shots/**/*.exr"}, "shots/a.exr", false, true},
      {{"shots/**/*.exr"}, "shots/sub/deeper/a.exr", false, true},
      {{"**/proxy"}, "a/b/proxy", true, true},
      // A trailing slash: folders only.
      {{"proxy/"}, "proxy", false, false},
      {{"proxy/"}, "proxy", true, true},
      {{"proxy/"}, "proxy/a.exr", false, true},
      // `!` takes back, the last match decides, an ignored folder's contents stay ignored.
      {{".*", "!.renders"}, ".renders", true, false},
      {{".*", "!.renders"}, ".renders/shot.exr", false, false},
      {{"!.renders", ".*"}, ".renders", true, true},
      {{"*.exr", "!keep_*.exr"}, "keep_01.exr", false, false},
      {{"*.exr", "!keep_*.exr"}, "drop_01.exr", false, true},
      {{"tmp/", "!tmp/keep.exr"}, "tmp/keep.exr", false, true},
      // Classes and single characters.
      {{"shot_[0-4]*.exr"}, "shot_3.exr", false, true},
      {{"shot_[0-4]*.exr"}, "shot_7.exr", false, false},
      {{"shot_[!0-4].exr"}, "shot_7.exr", false, true},
      {{"?.exr"}, "a.exr", false, true},
      {{"?.exr"}, "ab.exr", false, false},
      {{"[unclosed"}, "[unclosed", false, true},
      // Blank rules ignore nothing; trailing blanks do not count, leading ones do (as in git).
      {{"", "  ", "!"}, "a.exr", false, false},
      {{"*.tmp  "}, "a.tmp", false, true},
      {{"  *.tmp"}, "a.tmp", false, false},
      {{"  *.tmp"}, "  a.tmp", false, true},
      // Comments and escapes.
      {{"#*.exr"}, "a.exr", false, false},
      {{"\\#*.exr"}, "#a.exr", false, true},
      {{"*.exr", "\\!keep.exr"}, "!keep.exr", false, true},
      {{"*.exr", "\\!keep.exr"}, "keep.exr", false, true},
      {{"shot\\*.exr"}, "shot*.exr", false, true},
      {{"shot\\*.exr"}, "shot1.exr", false, false},
      {{"name\\ "}, "name ", false, true},
      {{"name\\ "}, "name", false, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IgnoreRules(c.rules).ignores(c.path, c.is_dir), c.ignored)
        << c.path << " with " << (c.rules.empty() ? "no rules" : c.rules.front());
}

TEST(IgnoreRules, CaseFoldedWhereTheFileSystemIs) {
  const IgnoreRules folded(default_ignore_patterns(), true);
  EXPECT_TRUE(folded.ignores("RENDER.TMP", false));
  EXPECT_TRUE(folded.ignores("thumbs.DB", false));
  EXPECT_TRUE(IgnoreRules({"Shot_[A-C].exr"}, true).ignores("SHOT_b.EXR", false));
  // Beyond ASCII, as such file systems fold.
  EXPECT_TRUE(IgnoreRules({"ÉBAUCHE_*"}, true).ignores("ébauche_01.exr", false));
  EXPECT_TRUE(IgnoreRules({"черновик/"}, true).ignores("ЧЕРНОВИК/a.exr", false));
  EXPECT_FALSE(IgnoreRules({"ÉBAUCHE_*"}, false).ignores("ébauche_01.exr", false));
  EXPECT_FALSE(folded.ignores("render.exr", false));
  // A temporary folder is on a local, case-sensitive disk.
  TempDir dir;
  EXPECT_FALSE(file_system_ignores_case(dir.path().string()));
}

// Ignores what lies under `prefix` (relative to `root`), as a render handler would.
class IgnoringHandler : public RecordingHandler {
 public:
  IgnoringHandler(std::string root, std::vector<std::string> rules)
      : _root(std::move(root)), _rules(rules) {}
  bool ignores(const std::string& path, bool is_directory) const override {
    return _rules.ignores(path.substr(_root.size() + 1), is_directory);
  }

 private:
  std::string _root;
  IgnoreRules _rules;
};

TEST(IgnoredSubtrees, ArePolledWithoutBeingReadOrReported) {
  TempDir dir;
  auto p = [&](const std::string& rel) { return (dir.path() / rel).string(); };
  fs::create_directories(p(".cache/a/b"));
  for (int i = 0; i < 20; ++i) write_file(p(".cache/a/b/f" + std::to_string(i) + ".exr"), "x");
  write_file(p("keep.exr"), "x");
  auto handler = std::make_shared<IgnoringHandler>(dir.path().string(),
                                                   std::vector<std::string>{".*", "*.tmp"});
  PollingNotifier notifier(50ms);
  ASSERT_TRUE(notifier.register_handler(dir.path().string(), handler, true));
  write_file(p(".cache/a/b/new.exr"), "x");
  write_file(p("._keep.exr"), "x");
  write_file(p("render.tmp"), "x");
  write_file(p("new.exr"), "x");
  // Only the two files outside the ignored names count: the folder's 20 files are never read.
  EXPECT_EQ(notifier.scan_now(), 2u);
  EXPECT_EQ(handler->take(), (std::vector<Seen>{{Kind::created, p("new.exr"), "", false}}));
}

// An ignored subtree takes no inotify watch: with room for three watches, a tree whose only big
// part is ignored stays on file-system events instead of being handed to polling.
TEST(IgnoredSubtrees, TakeNoInotifyWatch) {
  TempDir dir;
  auto p = [&](const std::string& rel) { return (dir.path() / rel).string(); };
  fs::create_directories(p(".git/objects/aa/bb"));
  fs::create_directories(p(".git/refs/heads"));
  fs::create_directories(p("shots"));
  ChoosingNotifier::Options o;
  o.poll_interval = 50ms;
  o.watch_budget = 3;
  struct Case {
    std::vector<std::string> rules;
    WatchMethod method;
  } cases[] = {{{".*"}, WatchMethod::events}, {{}, WatchMethod::polling}};
  for (const auto& c : cases) {
    ChoosingNotifier notifier(o);
    auto handler = std::make_shared<IgnoringHandler>(dir.path().string(), c.rules);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(notifier.register_handler(dir.path().string(), handler, true));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(notifier.choice_for(dir.path().string())->method, c.method) << c.rules.size();
    if (c.method != WatchMethod::events) continue;
    notifier.start();
    ASSERT_TRUE(notifier.is_running());
    // A folder made inside the ignored one after the start is not followed either.
    fs::create_directories(p(".git/objects/cc"));
    write_file(p(".git/objects/cc/obj"), "x");
    write_file(p("shots/a.exr"), "x");
    EXPECT_TRUE(handler->wait_for({Kind::created, p("shots/a.exr"), "", false}));
    notifier.stop();
    EXPECT_TRUE(notifier.wait(5s));
    for (const Seen& s : handler->take())
      EXPECT_EQ(s.src.find("/.git/"), std::string::npos) << s.src;
  }
}

}  // namespace
}  // namespace talvex
