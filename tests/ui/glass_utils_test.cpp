// The glass helper: translucent background always; glass and window appearance through the
// platform facilities, with their failures absorbed.
#include <gtest/gtest.h>

#include <QDialog>

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/config.h"
#include "support/temp_home.h"
#include "ui/glass_utils.h"
#include "ui/platform/glass_facility.h"
#include "ui/platform/window_appearance.h"

namespace talvex {
namespace {

// Logs each call in order; prepare_window can be made to return false or to throw, while
// apply_glass always reports success.
struct RecordingGlass : platform::GlassFacility {
  std::vector<std::string> calls;
  bool prepare_result = true;
  bool throw_on_prepare = false;
  bool prepare_window(QWidget*) override {
    calls.push_back("prepare");
    if (throw_on_prepare) throw std::runtime_error("no glass");
    return prepare_result;
  }
  bool apply_glass(QWidget*) override {
    calls.push_back("apply");
    return true;
  }
};

// Logs the dark flag of each request and returns `failure`, where an empty optional means the
// appearance was set.
struct RecordingAppearance : platform::WindowAppearance {
  std::vector<bool> dark_calls;
  std::optional<std::string> failure;
  std::optional<std::string> set_appearance(QWidget*, bool dark) override {
    dark_calls.push_back(dark);
    return failure;
  }
};

class GlassTest : public ::testing::Test {
 protected:
  // Rewrites the stored settings with the given theme, or without the key when passed null, so
  // each case reads a known file.
  void store_theme(const char* theme) {
    Record settings = load_config();
    if (theme)
      settings["theme"] = theme;
    else
      settings.erase("theme");
    save_config(settings);
  }
  test::TempHome _home;
};

TEST_F(GlassTest, ThemeFromTheFileChoosesTheAppearance) {
  struct Case {
    const char* stored;
    bool dark;
  };
  // An absent theme key must give the same dark appearance as an explicit "dark".
  for (const Case& c : {Case{"light", false}, Case{"dark", true}, Case{nullptr, true}}) {
    SCOPED_TRACE(c.stored ? c.stored : "(absent)");
    store_theme(c.stored);
    QDialog dialog;
    RecordingGlass glass;
    RecordingAppearance appearance;
    // Stdout is captured so that a run where everything succeeds can be shown to print nothing.
    testing::internal::CaptureStdout();
    apply_glass_to_dialog(&dialog, &glass, &appearance);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(dialog.testAttribute(Qt::WA_TranslucentBackground));
    // Apply comes only after a successful prepare, in that order.
    EXPECT_EQ(glass.calls, (std::vector<std::string>{"prepare", "apply"}));
    EXPECT_EQ(appearance.dark_calls, std::vector<bool>{c.dark});
  }
}

TEST_F(GlassTest, FailuresAreAbsorbed) {
  QDialog dialog;
  RecordingGlass refusing;
  refusing.prepare_result = false;
  RecordingGlass throwing;
  throwing.throw_on_prepare = true;
  RecordingAppearance failing;
  failing.failure = "no native window";

  testing::internal::CaptureStdout();
  // A null appearance facility skips the appearance step, so only the glass calls are exercised
  // here.
  apply_glass_to_dialog(&dialog, &refusing, nullptr);
  apply_glass_to_dialog(&dialog, &throwing, nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // Glass is not applied to a window that could not be prepared.
  EXPECT_EQ(refusing.calls, std::vector<std::string>{"prepare"});
  // The exception from prepare_window is swallowed inside the helper: apply is never reached and
  // nothing is printed.
  EXPECT_EQ(throwing.calls, std::vector<std::string>{"prepare"});

  testing::internal::CaptureStdout();
  // Only an appearance failure is reported, as one line carrying the facility's message; the
  // translucent attribute is still set.
  apply_glass_to_dialog(&dialog, nullptr, &failing);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Could not set macOS appearance for dialog: no native window\n");
  EXPECT_TRUE(dialog.testAttribute(Qt::WA_TranslucentBackground));
}

TEST_F(GlassTest, PlatformWithoutFacilitiesIsSilent) {
  QDialog dialog;
  testing::internal::CaptureStdout();
  // With the default arguments no facility is used, and the attribute is set all the same.
  apply_glass_to_dialog(&dialog);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(dialog.testAttribute(Qt::WA_TranslucentBackground));
}

// A dialog only reads the theme: it writes nothing, and opens also where nothing can be written.
TEST_F(GlassTest, TheThemeIsOnlyRead) {
  namespace fs = std::filesystem;
  struct Case {
    const char* what;
    std::function<void()> prepare;
  } cases[] = {
      {"no settings file", [] {}},
      {"a file where the settings folder belongs",
       [] { test::write_file(CONFIG_DIR(), "not a folder"); }},
      {"an old file that a load would migrate",
       [] {
         ensure_config_dir();
         test::write_file(CONFIG_PATH(), R"({"theme": "light", "watch_folders": ["/r"]})");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty settings folder before its own setup runs.
    fs::remove_all(CONFIG_DIR());
    c.prepare();
    // Without a readable settings file (none at all, or a plain file blocking the folder) the
    // theme falls back to dark.
    const bool had_file = fs::is_regular_file(CONFIG_PATH());
    const std::string before = had_file ? test::read_file(CONFIG_PATH()) : "";
    QDialog dialog;
    RecordingAppearance appearance;
    ASSERT_NO_THROW(apply_glass_to_dialog(&dialog, nullptr, &appearance));
    // Only the third case has a file, and its "light" gives false; the other two give dark.
    EXPECT_EQ(appearance.dark_calls, std::vector<bool>{!had_file});
    // No file appears where there was none, and an existing old-format file is left byte for byte
    // as it was.
    EXPECT_EQ(fs::is_regular_file(CONFIG_PATH()), had_file);
    if (had_file) {
      EXPECT_EQ(test::read_file(CONFIG_PATH()), before);
    }
  }
}

}  // namespace
}  // namespace talvex
