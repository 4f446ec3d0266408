// The style sheet: its rules in their fixed order, the values both palettes put into them, and
// what the sheet does to real widgets.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QFontInfo>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QStatusBar>
#include <QStyle>
#include <QStyleOptionSpinBox>
#include <QTabWidget>
#include <QTimeEdit>
#include <QVBoxLayout>

#include <cstdlib>
#include <initializer_list>
#include <map>
#include <memory>
#include <vector>

#include "spin_box_support.h"
#include "support/widget_helpers.h"
#include "ui/assets.h"
#include "ui/styles.h"

namespace talvex {
namespace {

// One parsed block: the selector with its whitespace runs collapsed to single spaces, and each
// property name mapped to its trimmed value; a property repeated inside one block keeps its last
// value, since later assignments overwrite the map entry.
struct Rule {
  QString selector;
  std::map<QString, QString> properties;
};

// Reads the sheet back as (selector, property -> value) in order.
std::vector<Rule> parse_sheet(const QString& sheet) {
  std::vector<Rule> rules;
  // Capture 1 is every character since the previous closing brace, which is the selector, and
  // capture 2 is the block body; neither admits a brace, so each block must be flat.
  static const QRegularExpression block(QStringLiteral("([^{}]+)\\{([^{}]*)\\}"));
  // globalMatch yields matches left to right, which is what keeps the returned rules in sheet
  // order; the ordering test depends on that.
  for (auto it = block.globalMatch(sheet); it.hasNext();) {
    const auto match = it.next();
    // simplified() folds line breaks and indentation inside a selector list written over several
    // lines, so it compares equal to the one-line strings the tests expect.
    Rule rule{match.captured(1).simplified(), {}};
    // The empty piece after the final semicolon is skipped; a piece holding only whitespace still
    // comes through and is dropped by the colon check below.
    for (const QString& declaration : match.captured(2).split(';', Qt::SkipEmptyParts)) {
      // Only the first colon splits, so a value such as url(:/assets/close_dark.svg) stays whole
      // although it holds a colon of its own.
      const qsizetype colon = declaration.indexOf(':');
      if (colon < 0) continue;
      rule.properties[declaration.left(colon).trimmed()] = declaration.mid(colon + 1).trimmed();
    }
    // A block with no declarations is still kept, so it still counts in the selector order.
    rules.push_back(rule);
  }
  return rules;
}

// Returns the first rule whose selector matches character for character, or nullptr; the pointer
// points into the vector and lives only as long as it does.
const Rule* find_rule(const std::vector<Rule>& rules, const QString& selector) {
  for (const Rule& rule : rules)
    if (rule.selector == selector) return &rule;
  return nullptr;
}

// Both palettes must give exactly this list, so neither can add, drop or reorder a rule; order
// matters because, among Qt style sheet rules of equal specificity, the later one wins.
TEST(StyleSheet, RulesComeInTheirFixedOrder) {
  const QStringList expected = {
      "QMainWindow, QDialog, QMessageBox, #AppBackground",
      "QMessageBox QLabel",
      "QWidget",
      "QFrame#Sidebar",
      "#Card",
      "#Card:disabled",
      "#SectionTitle",
      "#MutedText",
      "#DisabledBanner",
      "QLabel",
      "QLabel:disabled",
      "QLabel[tone=\"warning\"], QLabel#MutedText[tone=\"warning\"]",
      "QLabel[tone=\"ok\"], QLabel#MutedText[tone=\"ok\"]",
      "QLabel[tone=\"error\"], QLabel#MutedText[tone=\"error\"]",
      "QLineEdit",
      "QLineEdit:focus",
      "QLineEdit:disabled",
      "QComboBox",
      "QComboBox:focus",
      "QComboBox QAbstractItemView",
      "QAbstractSpinBox",
      "QAbstractSpinBox:focus",
      "QAbstractSpinBox:disabled",
      "QAbstractSpinBox::up-button, QAbstractSpinBox::down-button",
      "QAbstractSpinBox::up-button",
      "QAbstractSpinBox::down-button",
      "QAbstractSpinBox::up-button:hover, QAbstractSpinBox::down-button:hover",
      "QAbstractSpinBox::up-arrow",
      "QAbstractSpinBox::down-arrow",
      "QAbstractSpinBox::up-arrow:disabled, QAbstractSpinBox::up-arrow:off",
      "QAbstractSpinBox::down-arrow:disabled, QAbstractSpinBox::down-arrow:off",
      "QPushButton",
      "QPushButton:hover",
      "QPushButton:pressed",
      "QPushButton:disabled",
      "QPushButton[variant=\"accent\"]",
      "QPushButton[variant=\"accent\"]:hover",
      "QFrame#Sidebar QPushButton",
      "QFrame#Sidebar QPushButton:hover",
      "QFrame#Sidebar QPushButton:checked",
      "QPushButton[variant=\"positive\"]",
      "QPushButton[variant=\"danger\"]",
      "QPushButton[variant=\"danger\"]:hover",
      "QPushButton[variant=\"accent\"]:disabled, QPushButton[variant=\"positive\"]:disabled, "
      "QPushButton[variant=\"danger\"]:disabled",
      "QPushButton:focus",
      "QPushButton[variant=\"accent\"]:focus, QPushButton[variant=\"positive\"]:focus, "
      "QPushButton[variant=\"danger\"]:focus",
      "QFrame#Sidebar QPushButton:focus",
      "QFrame#Sidebar QPushButton:checked:focus",
      "QCheckBox",
      "QCheckBox::indicator",
      "QCheckBox::indicator:checked",
      "QCheckBox::indicator:disabled",
      "QCheckBox::indicator:focus, QRadioButton::indicator:focus",
      "QCheckBox[mono=\"true\"]",
      "QRadioButton",
      "QRadioButton::indicator",
      "QRadioButton::indicator:checked",
      "QRadioButton::indicator:disabled",
      "QRadioButton::indicator:focus",
      "QListWidget, QTableWidget, QTextEdit, QTextBrowser",
      "QListWidget:focus, QTableWidget:focus, QTextEdit:focus, QTextBrowser:focus",
      "QListWidget::item:selected",
      "QScrollBar:vertical",
      "QScrollBar::handle:vertical",
      "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical",
      "QHeaderView",
      "QHeaderView::section",
      "QTabBar::tab",
      "QTabBar::tab:selected",
      "QTabBar::tab:selected:focus",
      "QTabWidget::pane",
      "QTabBar::close-button",
      "QTabBar::close-button:hover",
      "QStatusBar",
      "#StatusDot",
      "#ConnectionLabel",
      "#ConnectionDotLive",
      "#ConnectionDotOffline",
      "#StatusText",
      "#CompanyFooter",
      "#CompanyFooter:hover",
      "#CompanyFooterLogo",
  };
  for (const ThemePalette* theme : {&DARK_THEME(), &LIGHT_THEME()}) {
    QStringList selectors;
    // Only the selectors are compared here; the values they carry are checked in the next test.
    for (const Rule& rule : parse_sheet(build_stylesheet(*theme))) selectors << rule.selector;
    EXPECT_EQ(selectors, expected);
  }
}

// Each case names one property of one rule and the exact text each palette writes there; where
// both columns agree, the value does not depend on the palette.
TEST(StyleSheet, PalettesFillTheRoles) {
  struct Case {
    const char* selector;
    const char* property;
    const char* dark;
    const char* light;
  };
  const Case cases[] = {
      {"QWidget", "font-family", "'Inter'", "'Inter'"},
      {"QWidget", "font-size", "14px", "14px"},
      {"QWidget", "color", "#e4e2e4", "#121212"},
      {"QFrame#Sidebar", "border-right", "1px solid #3a3a3c", "1px solid #D1D1D6"},
      {"#Card", "background-color", "rgba(30, 30, 32, 0.4)", "rgba(242, 242, 247, 0.4)"},
      {"#Card:disabled", "border", "1px solid #2a2a2c", "1px solid #E5E5EA"},
      {"#SectionTitle", "color", "#c1c6d7", "#666666"},
      {"#DisabledBanner", "border", "1px solid #0072EF", "1px solid #0072EF"},
      {"#DisabledBanner", "color", "#2C91FF", "#0063D0"},
      {"QLineEdit", "selection-color", "white", "white"},
      {"QLineEdit:focus", "background-color", "#1f1f21", "#F2F2F7"},
      {"QPushButton", "background-color", "#2a2a2c", "#E5E5EA"},
      {"QPushButton:hover", "background-color", "#3a3a3c", "#D1D1D6"},
      {"QPushButton[variant=\"accent\"]:hover", "background-color", "#3E74D1", "#3E74D1"},
      {"QPushButton[variant=\"positive\"]", "background-color", "#24883D", "#24883D"},
      {"QPushButton[variant=\"danger\"]", "background-color", "#DF342A", "#DF342A"},
      {"QPushButton[variant=\"danger\"]:hover", "background-color", "#DA3B32", "#DA3B32"},
      {"QPushButton:focus", "border", "2px solid #2C91FF", "2px solid #0063D0"},
      {"QFrame#Sidebar QPushButton:checked", "color", "white", "white"},
      {"QCheckBox::indicator:checked", "image", "none", "none"},
      {"QListWidget, QTableWidget, QTextEdit, QTextBrowser", "alternate-background-color",
       "#2a2a2c", "#E5E5EA"},
      {"QScrollBar::handle:vertical", "background", "#3a3a3c", "#D1D1D6"},
      {"QTabBar::tab:selected", "color", "#2C91FF", "#0063D0"},
      {"QTabBar::close-button", "image", "url(:/assets/close_dark.svg)",
       "url(:/assets/close_light.svg)"},
      {"QStatusBar", "background-color", "#1f1f21", "#F2F2F7"},
      {"#StatusDot", "color", "#c1c6d7", "#666666"},
      {"#ConnectionDotLive", "color", "#24883D", "#24883D"},
      {"#ConnectionDotOffline", "color", "#DF342A", "#DF342A"},
      {"#CompanyFooter:hover", "color", "#2C91FF", "#0063D0"},
      {"#CompanyFooterLogo", "background-color", "#121212", "#121212"},
  };
  const auto dark = parse_sheet(build_stylesheet(DARK_THEME()));
  const auto light = parse_sheet(build_stylesheet(LIGHT_THEME()));
  for (const Case& c : cases) {
    // Adds the selector and property to every failure reported in this iteration.
    SCOPED_TRACE(std::string(c.selector) + " " + c.property);
    const Rule* d = find_rule(dark, QString::fromUtf8(c.selector));
    const Rule* l = find_rule(light, QString::fromUtf8(c.selector));
    // A fatal assertion here ends the whole test, not just this case, which keeps the at() calls
    // below from running on a null rule.
    ASSERT_TRUE(d && l);
    // at() throws when the rule lacks the property, which gtest reports as an uncaught exception
    // rather than as a mismatch.
    EXPECT_EQ(d->properties.at(c.property), QString::fromUtf8(c.dark));
    EXPECT_EQ(l->properties.at(c.property), QString::fromUtf8(c.light));
  }
}

// The sheet names the monospace family first and, where it is not installed, the face the system
// puts in its place; a sheet cannot carry Qt's fixed-pitch hint.
TEST(StyleSheet, MonospaceFamilyHasAFixedPitchFallback) {
  // The families string is compared verbatim against the rule below, so the sheet and
  // monospace_families() must give the same text.
  const QString families = monospace_families();
  EXPECT_TRUE(families.startsWith("'Ubuntu Mono'")) << families.toStdString();
  for (const ThemePalette* theme : {&DARK_THEME(), &LIGHT_THEME()}) {
    const auto sheet = parse_sheet(build_stylesheet(*theme));
    const Rule* rule = find_rule(sheet, QStringLiteral("QCheckBox[mono=\"true\"]"));
    ASSERT_NE(rule, nullptr);
    EXPECT_EQ(rule->properties.at("font-family"), families);
  }
  // The sheet is set on this window only and reaches the child check box because a widget's style
  // sheet applies to its children.
  QWidget window;
  window.setStyleSheet(build_stylesheet(DARK_THEME()));
  auto* box = new QCheckBox(QStringLiteral("EXR"), &window);
  // The property must be set before polishing, since the [mono="true"] selector is matched when
  // the widget is polished; ensurePolished() applies the sheet without showing anything.
  box->setProperty("mono", true);
  box->ensurePolished();
  // font().family() gives the family the sheet asked for, the first in the list, whether or not it
  // is installed.
  EXPECT_EQ(box->font().family(), "Ubuntu Mono");
  // QFontInfo reports the face actually resolved, so this holds on a system without the first
  // family only if the fallback is fixed pitch.
  EXPECT_TRUE(QFontInfo(box->font()).fixedPitch()) << QFontInfo(box->font()).family().toStdString();
}

// QImage is null when a path cannot be read or decoded, so every icon path in each palette must
// load.
TEST(StyleSheet, ArtworkIsCompiledIn) {
  for (const ThemePalette* theme : {&DARK_THEME(), &LIGHT_THEME()}) {
    for (const QString& path :
         {theme->close_icon_path, theme->spin_up_icon_path, theme->spin_down_icon_path})
      EXPECT_FALSE(QImage(path).isNull()) << path.toStdString();
  }
  for (const char* name : {"spin_up_disabled.svg", "spin_down_disabled.svg"})
    EXPECT_FALSE(QImage(get_asset_path(name)).isNull()) << name;
  // The exact sizes show the right file is found, not merely some image.
  EXPECT_EQ(QImage(get_asset_path("logotoptransparent_512.png")).size(), QSize(512, 512));
  EXPECT_EQ(QImage(get_asset_path("favicon-16x16.png")).size(), QSize(16, 16));
  // get_asset_path still yields a path for a name it does not know, and that path must not exist.
  EXPECT_FALSE(QFile::exists(get_asset_path("no-such-file.png")));
}

// The sheet applied to the application, as the main window does.
class AppliedSheet : public ::testing::Test {
 protected:
  // Clears the application sheet so the next test in this process starts unstyled; without it the
  // last palette applied here would carry over.
  void TearDown() override { qApp->setStyleSheet(QString()); }

  // A window with one widget of every kind the sheet styles, polished and painted.
  std::unique_ptr<QWidget> build_window() {
    // The unique_ptr owns only the window; each child made without a parent is reparented to the
    // window by the layout and is deleted with it.
    auto window = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(window.get());
    auto* card = new QFrame();
    card->setObjectName("Card");
    layout->addWidget(card);
    layout->addWidget(new QLineEdit("text"));
    layout->addWidget(new QCheckBox("check"));
    layout->addWidget(new QListWidget());
    auto* tabs = new QTabWidget();
    tabs->setTabsClosable(true);
    tabs->addTab(new QWidget(), "tab");
    layout->addWidget(tabs);
    layout->addWidget(new QStatusBar());
    layout->addWidget(new QSpinBox());
    layout->addWidget(new QTimeEdit());
    // The first entry has no characters, so that button gets no variant property and the object
    // name "button_"; the others become "button_primary" and so on, the names findChild looks up.
    for (const char* variant : {"", "primary", "secondary", "positive", "danger", "accent"}) {
      auto* button = new QPushButton("Button");
      if (*variant) button->setProperty("variant", variant);
      button->setObjectName(QString("button_") + variant);
      layout->addWidget(button);
    }
    window->resize(400, 600);
    // Grabbing renders the window offscreen, which polishes and lays out every child under the
    // sheet without the window ever being shown.
    window->grab();
    return window;
  }
};

TEST_F(AppliedSheet, ParsesWithoutComplaint) {
  for (const ThemePalette* theme : {&DARK_THEME(), &LIGHT_THEME()}) {
    // A fresh capture for each palette, so a warning raised for one palette is not blamed on the
    // other; Qt reports a style sheet it cannot parse as a warning.
    test::CapturedMessages captured;
    qApp->setStyleSheet(build_stylesheet(*theme));
    auto window = build_window();
    EXPECT_TRUE(captured.messages().isEmpty()) << captured.messages().join('\n').toStdString();
  }
}

TEST_F(AppliedSheet, VariantsColourButtons) {
  for (const ThemePalette* theme : {&DARK_THEME(), &LIGHT_THEME()}) {
    qApp->setStyleSheet(build_stylesheet(*theme));
    auto window = build_window();
    // Grabs one button on its own, at its laid-out size, after the window grab has already
    // polished it.
    const auto image_of = [&](const char* variant) {
      return window->findChild<QPushButton*>(QString("button_") + variant)->grab().toImage();
    };
    // "primary" and "secondary" have no rule of their own.
    EXPECT_EQ(image_of("primary"), image_of(""));
    EXPECT_EQ(image_of("secondary"), image_of(""));
    // name(HexRgb) gives "#rrggbb" and both sides are uppercased, because the palettes mix letter
    // case in their hex strings.
    const auto centre_colour = [&](const char* variant) {
      const QImage image = image_of(variant);
      // A point left of the text, inside the fill.
      return image.pixelColor(6, image.height() / 2).name(QColor::HexRgb).toUpper();
    };
    EXPECT_EQ(centre_colour("positive"), theme->green.toUpper());
    EXPECT_EQ(centre_colour("danger"), theme->red.toUpper());
    EXPECT_EQ(centre_colour("accent"), theme->accent.toUpper());
    // A button with no variant is filled with surface2 when enabled; the disabled test below
    // expects surface instead.
    EXPECT_EQ(centre_colour(""), theme->surface2.toUpper());
  }
}

// A locked START (or STOP, or TEST) must not look pressable: every disabled button looks the
// same whatever its variant.
TEST_F(AppliedSheet, DisabledButtonsLookDisabledWhateverTheirVariant) {
  for (const ThemePalette* theme : {&DARK_THEME(), &LIGHT_THEME()}) {
    // The palette's bg string labels every failure in this iteration.
    SCOPED_TRACE(theme->bg.toStdString());
    qApp->setStyleSheet(build_stylesheet(*theme));
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    std::map<QString, QPushButton*> buttons;
    // "primary" has no rule of its own, so it stands for any variant the sheet does not name.
    for (const char* variant : {"", "accent", "positive", "danger", "primary"}) {
      auto* button = new QPushButton("START WATCHING");
      if (*variant) button->setProperty("variant", variant);
      button->setEnabled(false);
      layout->addWidget(button);
      // The plain button is stored under the key "".
      buttons[variant] = button;
    }
    window.resize(300, 300);
    // The window grab polishes and lays out every button before each one is grabbed on its own.
    window.grab();
    const QImage plain = buttons[""]->grab().toImage();
    EXPECT_EQ(plain.pixelColor(6, plain.height() / 2).name().toUpper(), theme->surface.toUpper());
    for (const char* variant : {"accent", "positive", "danger", "primary"}) {
      SCOPED_TRACE(variant);
      // Image equality needs the same size and every pixel equal, so fill, border and text must
      // all match those of the plain button.
      EXPECT_EQ(buttons[variant]->grab().toImage(), plain);
    }
  }
}

// Spin boxes and time editors show a step arrow in each of their two buttons, in the theme's
// arrow colour.
TEST_F(AppliedSheet, SpinBoxesShowTheirArrows) {
  // Each case pairs a palette with the colour its arrows are expected to be drawn in.
  struct Case {
    const ThemePalette* theme;
    QColor arrow;
  };
  for (const Case& c :
       {Case{&DARK_THEME(), QColor("#C1C6D7")}, Case{&LIGHT_THEME(), QColor("#3A3A3C")}}) {
    SCOPED_TRACE(c.theme->bg.toStdString());
    qApp->setStyleSheet(build_stylesheet(*c.theme));
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* spin = new QSpinBox();
    // A value of 20 within 0 to 999 leaves room to step both up and down, so neither arrow falls
    // under the sheet's :off or :disabled rules.
    spin->setRange(0, 999);
    spin->setValue(20);
    // 12:30 likewise lies inside the editor's range, so both of its arrows can step as well.
    auto* time = new QTimeEdit(QTime(12, 30));
    layout->addWidget(spin);
    layout->addWidget(time);
    window.resize(200, 120);
    window.grab();
    for (QAbstractSpinBox* box : std::initializer_list<QAbstractSpinBox*>{spin, time}) {
      SCOPED_TRACE(box->metaObject()->className());
      const QImage image = box->grab().toImage();
      for (QStyle::SubControl button : {QStyle::SC_SpinBoxUp, QStyle::SC_SpinBoxDown}) {
        // The helper gives the sub-control's rectangle in the box's own coordinates, which match
        // the grabbed image; an empty rectangle would make the count below meaningless, hence the
        // assertion.
        const QRect rect = test::spin_button_rect(box, button);
        ASSERT_FALSE(rect.isEmpty());
        int arrow_pixels = 0;
        for (int y = rect.top(); y <= rect.bottom(); ++y)
          for (int x = rect.left(); x <= rect.right(); ++x) {
            const QColor p = image.pixelColor(x, y);
            // A pixel counts as arrow colour when its three channel differences sum to under 40,
            // which tolerates anti-aliased edges: a pixel 10 off in each channel sums to 30 and
            // counts, one 15 off in each sums to 45 and does not.
            if (std::abs(p.red() - c.arrow.red()) + std::abs(p.green() - c.arrow.green()) +
                    std::abs(p.blue() - c.arrow.blue()) <
                40)
              ++arrow_pixels;
          }
        // Four or more matching pixels in a button's rectangle are taken as an arrow being drawn
        // there.
        EXPECT_GE(arrow_pixels, 4) << (button == QStyle::SC_SpinBoxUp ? "up" : "down");
      }
    }
  }
}

}  // namespace
}  // namespace talvex
