// The segmented control and the selection list: index rules, signals, segment styling.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFocusEvent>
#include <QImage>
#include <QPushButton>
#include <QString>
#include <QStringList>

#include <utility>
#include <vector>

#include "support/widget_helpers.h"
#include "ui/components/combo_box.h"
#include "ui/styles.h"

namespace talvex {
namespace {

using platform::SystemAppearance;

// Every signal of a segmented control, in order, as "index" and "text" entries.
struct SegmentSignals {
  explicit SegmentSignals(SegmentedControl& control) {
    QObject::connect(&control, &SegmentedControl::currentIndexChanged,
                     [this](int i) { log << QString("index %1").arg(i); });
    QObject::connect(&control, &SegmentedControl::currentTextChanged,
                     [this](const QString& t) { log << "text " + t; });
  }
  QStringList log;
};

TEST(SegmentedControl, FirstItemBecomesCurrent) {
  SegmentedControl control([] { return SystemAppearance::Dark; });
  SegmentSignals signals_(control);
  EXPECT_EQ(control.currentIndex(), -1);
  EXPECT_FALSE(control.currentData().isValid());
  EXPECT_EQ(control.currentText(), "");

  control.addItem("Frame", 7);
  EXPECT_EQ(signals_.log, QStringList({"index 0", "text Frame"}));
  EXPECT_TRUE(control.button(0)->isChecked());
  EXPECT_EQ(control.currentData(), QVariant(7));

  control.addItem("Seconds");
  EXPECT_EQ(signals_.log.size(), 2);  // later items do not move the selection
}

TEST(SegmentedControl, IndexAndTextRules) {
  SegmentedControl control([] { return SystemAppearance::Dark; });
  control.addItems({"Frame", "Seconds", "Percentage"});
  SegmentSignals signals_(control);

  control.setCurrentIndex(5);
  control.setCurrentIndex(-1);
  control.setCurrentText("frame");  // case matters
  EXPECT_TRUE(signals_.log.isEmpty());
  EXPECT_EQ(control.currentIndex(), 0);

  control.setCurrentText("Percentage");
  control.setCurrentIndex(2);  // already current: emits again
  EXPECT_EQ(signals_.log,
            QStringList({"index 2", "text Percentage", "index 2", "text Percentage"}));

  // A click on the current segment keeps it checked; a click elsewhere moves the check.
  signals_.log.clear();
  control.button(2)->click();
  EXPECT_TRUE(control.button(2)->isChecked());
  control.button(1)->click();
  EXPECT_EQ(signals_.log, QStringList({"index 2", "text Percentage", "index 1", "text Seconds"}));
  std::vector<bool> checked;
  for (int i = 0; i < control.count(); ++i) checked.push_back(control.button(i)->isChecked());
  EXPECT_EQ(checked, (std::vector<bool>{false, true, false}));
  EXPECT_EQ(control.currentData(), QVariant());
}

// Inside a locked panel the chosen segment must not keep its accent fill.
TEST(SegmentedControl, DisabledLosesTheAccent) {
  for (SystemAppearance system : {SystemAppearance::Light, SystemAppearance::Dark}) {
    SegmentedControl control([system] { return system; });
    control.addItems({"Frame", "Seconds"});
    control.resize(200, 40);
    const auto fill = [&control] {
      const QImage image = control.button(0)->grab().toImage();
      return image.pixelColor(4, image.height() / 2);
    };
    const QColor accent(system == SystemAppearance::Light ? LIGHT_THEME().accent
                                                          : DARK_THEME().accent);
    EXPECT_EQ(fill(), accent);
    control.setEnabled(false);
    EXPECT_NE(fill().name(), accent.name());
    EXPECT_TRUE(control.button(0)->isChecked());
  }
}

// The theme in force where the control sits decides its colours; the system's answer only counts
// outside any themed window, and without one Qt's palette does. The desktop saying light inside a
// dark window gave black text on the dark card.
TEST(SegmentedControl, FollowsTheThemeInForce) {
  struct Case {
    const char* name;
    SystemAppearance system;
    const ThemePalette* window_theme;  // the sheet of the window it sits in, or none
    const ThemePalette* expected;
  };
  const QColor qt_window = QWidget().palette().color(QPalette::Window);
  const ThemePalette* qt_look = qt_window.lightness() < 128 ? &DARK_THEME() : &LIGHT_THEME();
  const Case cases[] = {
      {"no theme, system light", SystemAppearance::Light, nullptr, &LIGHT_THEME()},
      {"no theme, system dark", SystemAppearance::Dark, nullptr, &DARK_THEME()},
      {"no theme, no answer", SystemAppearance::Unknown, nullptr, qt_look},
      {"light theme, no answer", SystemAppearance::Unknown, &LIGHT_THEME(), &LIGHT_THEME()},
      {"dark theme, no answer", SystemAppearance::Unknown, &DARK_THEME(), &DARK_THEME()},
      {"dark theme, system light", SystemAppearance::Light, &DARK_THEME(), &DARK_THEME()},
      {"light theme, system dark", SystemAppearance::Dark, &LIGHT_THEME(), &LIGHT_THEME()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QWidget window;
    if (c.window_theme) window.setStyleSheet(build_stylesheet(*c.window_theme));
    int queries = 0;
    auto* control = new SegmentedControl(
        [&] {
          ++queries;
          return c.system;
        },
        &window);
    control->addItem("Only");
    const QString only = control->button(0)->styleSheet();
    EXPECT_TRUE(only.contains("color: " + c.expected->fg));
    EXPECT_TRUE(only.contains(c.expected == &DARK_THEME() ? "rgba(255, 255, 255, 0.05)"
                                                          : "rgba(0, 0, 0, 0.03)"));
    EXPECT_TRUE(only.contains("background-color: " + c.expected->accent));
    // A single segment is first and last: all corners round, a left edge.
    EXPECT_TRUE(only.contains("border-top-left-radius: 8px"));
    EXPECT_TRUE(only.contains("border-bottom-right-radius: 8px"));
    EXPECT_FALSE(only.contains("border-left: none"));

    control->addItems({"Middle", "Last"});
    // The theme answers; the desktop is not asked.
    if (c.window_theme) {
      EXPECT_EQ(queries, 0);
    }
    const QString middle = control->button(1)->styleSheet();
    EXPECT_TRUE(middle.contains("border-left: none"));
    EXPECT_TRUE(middle.contains("border-top-left-radius: 0px"));
    EXPECT_TRUE(middle.contains("border-top-right-radius: 0px"));
    EXPECT_TRUE(control->button(0)->styleSheet().contains("border-top-right-radius: 0px"));
  }
}

// A theme applied after the control was built, to the application or to its window, restyles it.
TEST(SegmentedControl, FollowsAThemeChange) {
  QWidget window;
  window.setStyleSheet(build_stylesheet(DARK_THEME()));
  auto* control = new SegmentedControl([] { return SystemAppearance::Unknown; }, &window);
  control->addItems({"Seconds", "Percentage"});
  window.show();
  EXPECT_TRUE(control->button(1)->styleSheet().contains("color: " + DARK_THEME().fg));
  window.setStyleSheet(build_stylesheet(LIGHT_THEME()));
  EXPECT_TRUE(control->button(1)->styleSheet().contains("color: " + LIGHT_THEME().fg));

  window.setStyleSheet(QString());
  qApp->setStyleSheet(build_stylesheet(DARK_THEME()));
  EXPECT_TRUE(control->button(1)->styleSheet().contains("color: " + DARK_THEME().fg));
  qApp->setStyleSheet(QString());
}

TEST(SelectionList, IndexRulesAndSignals) {
  SelectionList list;
  list.addItem("Telegram", "telegram");
  list.addItem("Discord", "discord");
  list.addItem("ntfy", "ntfy");
  std::vector<int> emitted;
  QObject::connect(&list, &SelectionList::currentIndexChanged,
                   [&](int i) { emitted.push_back(i); });

  EXPECT_EQ(list.height(), 140);
  EXPECT_EQ(list.currentRow(), -1);
  EXPECT_FALSE(list.currentData().isValid());
  EXPECT_EQ(list.findData("slack"), -1);
  EXPECT_EQ(list.findData("ntfy"), 2);

  // Keyboard focus makes a row current without selecting it: nothing is chosen yet.
  QFocusEvent focus(QEvent::FocusIn, Qt::TabFocusReason);
  QApplication::sendEvent(&list, &focus);
  EXPECT_EQ(list.currentRow(), 0);
  EXPECT_EQ(list.selectedRow(), -1);
  EXPECT_FALSE(list.currentData().isValid());
  EXPECT_TRUE(emitted.empty());

  list.setCurrentIndex(3);
  list.setCurrentIndex(-1);
  EXPECT_TRUE(emitted.empty());

  list.setCurrentIndex(1);
  list.setCurrentIndex(1);  // no change of selection, no signal
  EXPECT_EQ(emitted, std::vector<int>{1});
  EXPECT_EQ(list.currentData(), QVariant("discord"));

  list.resize(200, 140);
  const QRect row0 = list.visualItemRect(list.item(0));
  test::click(list.viewport(), row0.center());
  test::key_click(&list, Qt::Key_Down);
  EXPECT_EQ(emitted, (std::vector<int>{1, 0, 1}));
  EXPECT_EQ(list.selectedItems().size(), 1);
}

}  // namespace
}  // namespace talvex
