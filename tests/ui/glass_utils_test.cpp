// The glass helper: translucent background always; glass and window appearance through the
// platform facilities, with their failures absorbed.
#include <gtest/gtest.h>

#include <QDialog>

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
  for (const Case& c : {Case{"light", false}, Case{"dark", true}, Case{nullptr, true}}) {
    SCOPED_TRACE(c.stored ? c.stored : "(absent)");
    store_theme(c.stored);
    QDialog dialog;
    RecordingGlass glass;
    RecordingAppearance appearance;
    testing::internal::CaptureStdout();
    apply_glass_to_dialog(&dialog, &glass, &appearance);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(dialog.testAttribute(Qt::WA_TranslucentBackground));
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
  apply_glass_to_dialog(&dialog, &refusing, nullptr);
  apply_glass_to_dialog(&dialog, &throwing, nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // Glass is not applied to a window that could not be prepared.
  EXPECT_EQ(refusing.calls, std::vector<std::string>{"prepare"});
  EXPECT_EQ(throwing.calls, std::vector<std::string>{"prepare"});

  testing::internal::CaptureStdout();
  apply_glass_to_dialog(&dialog, nullptr, &failing);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Could not set macOS appearance for dialog: no native window\n");
  EXPECT_TRUE(dialog.testAttribute(Qt::WA_TranslucentBackground));
}

TEST_F(GlassTest, PlatformWithoutFacilitiesIsSilent) {
  QDialog dialog;
  testing::internal::CaptureStdout();
  apply_glass_to_dialog(&dialog);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(dialog.testAttribute(Qt::WA_TranslucentBackground));
  EXPECT_TRUE(std::filesystem::exists(CONFIG_PATH()));
}

}  // namespace
}  // namespace talvex
