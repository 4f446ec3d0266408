// The theme manager: which theme a start value gives, and the change signal.
#include <gtest/gtest.h>

#include <QStringList>

#include "ui/styles.h"
#include "ui/theme.h"

namespace talvex {
namespace {

using platform::SystemAppearance;

TEST(ThemeManager, StartValueOrSystemAnswer) {
  struct Case {
    const char* initial;
    SystemAppearance system;
    const char* expected;
    int queries;
  };
  const Case cases[] = {
      {"dark", SystemAppearance::Light, "dark", 0},
      {"light", SystemAppearance::Dark, "light", 0},
      // Only the two exact names are taken; the system decides for everything else.
      {"Dark", SystemAppearance::Dark, "dark", 1},
      {"Dark", SystemAppearance::Light, "light", 1},
      {"", SystemAppearance::Dark, "dark", 1},
      {"blue", SystemAppearance::Unknown, "light", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.initial);
    int queries = 0;
    ThemeManager manager(c.initial, [&] {
      ++queries;
      return c.system;
    });
    EXPECT_EQ(manager.current_theme(), c.expected);
    EXPECT_EQ(queries, c.queries);
  }
}

TEST(ThemeManager, SignalsEveryAcceptedName) {
  ThemeManager manager("dark", [] { return SystemAppearance::Unknown; });
  QStringList emitted;
  QObject::connect(&manager, &ThemeManager::theme_changed,
                   [&](const QString& theme) { emitted << theme; });

  manager.set_theme("dark");  // the current theme again: listeners re-apply
  manager.set_theme("Light");
  manager.set_theme("");
  EXPECT_EQ(emitted, QStringList({"dark"}));
  EXPECT_EQ(manager.current_theme(), "dark");

  emitted.clear();
  manager.toggle_theme();
  EXPECT_EQ(manager.get_stylesheet(), build_stylesheet(LIGHT_THEME()));
  manager.toggle_theme();
  EXPECT_EQ(emitted, QStringList({"light", "dark"}));
  EXPECT_EQ(manager.get_stylesheet(), build_stylesheet(DARK_THEME()));
}

}  // namespace
}  // namespace talvex
