// What a user must be able to read and find in both themes: text against its background at the
// WCAG AA ratios, every segmented control's segments as drawn, and where keyboard focus is.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QFrame>
#include <QImage>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTabBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimeEdit>
#include <QVBoxLayout>

#include <cmath>
#include <functional>
#include <iterator>
#include <map>
#include <string_view>
#include <vector>

#include "common/palette.h"
#include "core/config.h"
#include "support/temp_home.h"
#include "support/widget_helpers.h"
#include "ui/components/combo_box.h"
#include "ui/components/toggle_switch.h"
#include "ui/main_window.h"
#include "ui/pages/folder_config_widget.h"
#include "ui/styles.h"

namespace talvex {
namespace {

// Relative luminance of an opaque colour. Each 0-255 channel is scaled to 0-1 and linearised: a
// straight segment at or below 0.03928 and a 2.4 power curve above. The channels are then weighted
// with green counting most. Alpha is ignored. White gives 1 and black gives 0.
double luminance(const QColor& c) {
  const auto channel = [](double v) {
    v /= 255.0;
    return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * channel(c.red()) + 0.7152 * channel(c.green()) + 0.0722 * channel(c.blue());
}

// The contrast ratio, at least 1 whichever order the colours come in: the lighter luminance plus
// 0.05, divided by the darker plus 0.05. White on black gives 1.05 / 0.05 = 21; two equal colours
// give 1.
double contrast(const QColor& a, const QColor& b) {
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// `top` laid over the opaque `below`, as the screen shows it.
QColor over(const QColor& top, const QColor& below) {
  // Each channel is blended linearly by the top colour's alpha and rounded to the nearest integer,
  // and the result is opaque. White at alpha 0.5 over black gives 127.5, which rounds to 128 in
  // every channel.
  const double a = top.alphaF();
  const auto mix = [a](int t, int b) { return int(std::lround(t * a + b * (1 - a))); };
  return QColor(mix(top.red(), below.red()), mix(top.green(), below.green()),
                mix(top.blue(), below.blue()));
}

// Qt parses rgba() with the alpha as 0-255 or as a fraction; the sheet writes fractions.
QColor css_colour(const QString& text) {
  // Anything other than rgba(), such as a name or #hex, goes to QColor's own parser. For rgba(),
  // the "rgba(" prefix and the closing parenthesis are dropped and the rest is split on commas, so
  // "rgba(1, 2, 3, 0.5)" gives channels 1, 2, 3 and alpha 0.5.
  if (!text.startsWith(QLatin1String("rgba("))) return QColor(text);
  const QStringList parts = text.mid(5).chopped(1).split(',');
  QColor c(parts[0].trimmed().toInt(), parts[1].trimmed().toInt(), parts[2].trimmed().toInt());
  c.setAlphaF(parts[3].trimmed().toFloat());
  return c;
}

// Both palettes, dark first, walked by every test below. They are compared by address, which
// theme_name relies on.
const ThemePalette* const kThemes[] = {&DARK_THEME(), &LIGHT_THEME()};

// Any address other than the dark palette's counts as light. The two names also go into the saved
// config as its theme value.
const char* theme_name(const ThemePalette* theme) {
  return theme == &DARK_THEME() ? "dark" : "light";
}

TEST(Readability, EveryTextPairOfBothThemes) {
  using Role = QString ThemePalette::*;
  // Role is a pointer to a QString member of ThemePalette, so one table of pairs serves both
  // palettes.
  struct Pair {
    const char* where;
    Role text;  // null: white
    Role background;
    bool on_card;  // the background is the translucent card over the window
  };
  const Pair pairs[] = {
      {"text on the window", &ThemePalette::fg, &ThemePalette::bg, false},
      {"text on a card", &ThemePalette::fg, &ThemePalette::card_bg, true},
      {"text in lists, tables, logs, focused fields", &ThemePalette::fg, &ThemePalette::surface,
       false},
      {"text of fields, buttons, headers, tabs", &ThemePalette::fg, &ThemePalette::surface2, false},
      {"hovered button", &ThemePalette::fg, &ThemePalette::border, false},
      {"section titles and notes", &ThemePalette::subtext, &ThemePalette::card_bg, true},
      {"status bar, disabled text", &ThemePalette::subtext, &ThemePalette::surface, false},
      {"disabled field text", &ThemePalette::subtext, &ThemePalette::surface2, false},
      {"selected tab", &ThemePalette::accent_text, &ThemePalette::surface, false},
      {"locked-panel banner, hovered footer", &ThemePalette::accent_text, &ThemePalette::surface2,
       false},
      {"links and accent text on a card", &ThemePalette::accent_text, &ThemePalette::card_bg, true},
      {"warnings (no targets, thumbnail delay)", &ThemePalette::warning_text,
       &ThemePalette::card_bg, true},
      {"all well (targets configured)", &ThemePalette::ok_text, &ThemePalette::card_bg, true},
      {"refused input (proxy address)", &ThemePalette::error_text, &ThemePalette::card_bg, true},
      {"activity log: started, delivered", &ThemePalette::ok_text, &ThemePalette::surface, false},
      {"activity log: warnings", &ThemePalette::warning_text, &ThemePalette::surface, false},
      {"activity log: failures", &ThemePalette::error_text, &ThemePalette::surface, false},
      {"activity log: accent", &ThemePalette::accent_text, &ThemePalette::surface, false},
      {"accent buttons, chosen segment, selections", nullptr, &ThemePalette::accent, false},
      {"hovered accent button", nullptr, &ThemePalette::acc_hover, false},
      {"START and Yes", nullptr, &ThemePalette::green, false},
      {"STOP", nullptr, &ThemePalette::red, false},
      {"hovered STOP", nullptr, &ThemePalette::red_hover, false},
  };
  for (const ThemePalette* theme : kThemes) {
    for (const Pair& pair : pairs) {
      SCOPED_TRACE(std::string(theme_name(theme)) + ": " + pair.where);
      // A null text role means white, the text drawn on filled accent, green and red backgrounds.
      const QColor text = pair.text ? QColor(theme->*pair.text) : QColor(Qt::white);
      // Card backgrounds are translucent, so they are composited over the window colour before
      // measuring. Every other background is taken as opaque.
      const QColor background = pair.on_card
                                    ? over(css_colour(theme->*pair.background), QColor(theme->bg))
                                    : QColor(theme->*pair.background);
      // A palette string that fails to parse stops this pair here instead of being measured.
      ASSERT_TRUE(text.isValid() && background.isValid());
      // All of these are body-size text (13-14 px), so the large-text 3:1 never applies.
      EXPECT_GE(contrast(text, background), 4.5)
          << text.name().toStdString() << " on " << background.name().toStdString();
    }
  }
}

// The engine colours its lines the same in both themes; in the log each takes its role's colour of
// the theme in force, and a theme change recolours the lines already there.
TEST(Readability, LogLinesTakeTheirRolesColourInEachTheme) {
  // Maps each engine colour key to the theme role its log lines must end up in.
  const struct {
    std::string_view engine_key;
    QString ThemePalette::*text;
  } roles[] = {
      {"green", &ThemePalette::ok_text},
      {"code", &ThemePalette::warning_text},
      {"red", &ThemePalette::error_text},
      {"accent", &ThemePalette::accent_text},
  };
  for (const ThemePalette* theme : kThemes) {
    SCOPED_TRACE(theme_name(theme));
    // The other palette is the one the log is switched to, so each line has to move from one
    // theme's colour to the other's.
    const ThemePalette* other = theme == &DARK_THEME() ? &LIGHT_THEME() : &DARK_THEME();
    QWidget window;
    window.setStyleSheet(build_stylesheet(*theme));
    auto* log = new QTextEdit(&window);
    // One line per role, with its span colour looked up by the engine key. A final plain line with
    // no colour follows.
    for (const auto& role : roles)
      append_log_line(log, QStringLiteral("<span style='color:%1;'>line</span>")
                               .arg(QString::fromLatin1(P.get(role.engine_key, "").data())));
    append_log_line(log, QStringLiteral("plain"));
    // A line's colour is read from the character format of its first fragment. Line i belongs to
    // roles[i], and the line after them is the plain one.
    const auto colour_of_line = [log](int line) {
      return log->document()->findBlockByNumber(line).begin().fragment().charFormat().foreground();
    };
    for (std::size_t i = 0; i < std::size(roles); ++i) {
      SCOPED_TRACE(roles[i].engine_key.data());
      EXPECT_EQ(colour_of_line(int(i)).color(), QColor(theme->*roles[i].text));
    }
    recolour_log(log, *other);
    for (std::size_t i = 0; i < std::size(roles); ++i) {
      SCOPED_TRACE(std::string(roles[i].engine_key) + " after the change");
      EXPECT_EQ(colour_of_line(int(i)).color(), QColor(other->*roles[i].text));
    }
    // After recolouring, the plain line's foreground still has no brush, so recolour_log never
    // gives colour to text that had none.
    EXPECT_EQ(colour_of_line(int(std::size(roles))).style(), Qt::NoBrush) << "uncoloured stays so";
  }
}

// The image of `widget` as it appears inside its card: its own pixels over the card's
// translucent colour over the window's background.
QImage as_seen(QWidget* widget, const ThemePalette& theme) {
  // The widget's grab is painted over an image filled with the composited card colour, so its
  // transparent pixels show what lies behind them. The copied device pixel ratio keeps the grab at
  // a 1:1 pixel mapping.
  const QImage own = widget->grab().toImage();
  QImage seen(own.size(), QImage::Format_ARGB32);
  seen.setDevicePixelRatio(own.devicePixelRatio());
  seen.fill(over(css_colour(theme.card_bg), QColor(theme.bg)));
  QPainter painter(&seen);
  painter.drawImage(0, 0, own);
  return seen;
}

// The contrast of a control's text: its most common colour (the background) against the pixel
// that differs from it most (the core of a glyph stroke).
double text_contrast(const QImage& image) {
  // Counts are keyed by RGB alone: the alpha byte is forced to opaque, so a colour is counted once
  // whatever its alpha.
  std::map<QRgb, int> counts;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) ++counts[image.pixel(x, y) | 0xff000000];
  // The most frequent colour counts as the background. On a tie the lowest QRgb wins, because the
  // map iterates in order and only a strictly larger count replaces it.
  QRgb background = 0;
  int most = 0;
  for (const auto& [rgb, n] : counts)
    if (n > most) most = n, background = rgb;
  // Starts at 1, the ratio of a colour to itself. An image of a single colour therefore reports 1
  // and fails a 4.5 check.
  double best = 1;
  for (const auto& [rgb, n] : counts)
    best = std::max(best, contrast(QColor(rgb), QColor(background)));
  return best;
}

// Every segmented control of the window, each segment chosen and not, in both themes: the proxy
// choice and the thumbnail unit were white on near-white in the light theme.
TEST(Readability, SegmentedControlsInBothThemes) {
  for (const ThemePalette* theme : kThemes) {
    SCOPED_TRACE(theme_name(theme));
    // Each theme gets its own home and saved config, so the window starts up in that theme.
    test::TempHome home;
    Record settings = DEFAULT_CONFIG();
    settings["theme"] = theme_name(theme);
    save_config(settings);
    App window;
    window.defer_startup_check();
    window.show();
    const QList<SegmentedControl*> controls = window.findChildren<SegmentedControl*>();
    // Requiring at least two controls keeps a window that has lost them from passing on an empty
    // loop.
    ASSERT_GE(controls.size(), 2);
    for (SegmentedControl* control : controls) {
      // Its page in front, laid out as a person sees it.
      for (QWidget* w = control; w && w->parentWidget(); w = w->parentWidget())
        if (w->parentWidget() == window._stack) window._stack->setCurrentWidget(w);
      // Each segment is measured under every choice in turn, so both its chosen and unchosen look
      // are checked. A control with n segments gives n × n measurements.
      for (int chosen = 0; chosen < control->count(); ++chosen) {
        control->setCurrentIndex(chosen);
        for (int i = 0; i < control->count(); ++i) {
          QPushButton* segment = control->button(i);
          SCOPED_TRACE(segment->text().toStdString() + (i == chosen ? " (chosen)" : ""));
          // Polishing puts the stylesheet's look in place before the segment is grabbed.
          segment->ensurePolished();
          EXPECT_GE(text_contrast(as_seen(segment, *theme)), 4.5);
        }
      }
    }
  }
}

// Counts the pixels that a change of focus turned into a colour at 3:1 or more from the one they
// had: a focus indicator a user can see (WCAG 2.4.13's ratio).
int changed_pixels(const QImage& before, const QImage& after) {
  // Only the area both images share is compared, so a size change caused by focus counts only the
  // overlapping pixels.
  int changed = 0;
  for (int y = 0; y < std::min(before.height(), after.height()); ++y)
    for (int x = 0; x < std::min(before.width(), after.width()); ++x)
      if (contrast(before.pixelColor(x, y), after.pixelColor(x, y)) >= 3.0) ++changed;
  return changed;
}

// Each control is made alone in a small styled window next to a line edit that holds focus first.
// It is grabbed before and after keyboard focus moves to it.
TEST(Readability, KeyboardFocusIsVisibleOnEveryControl) {
  struct Control {
    const char* name;
    std::function<QWidget*(QWidget* parent)> make;
  };
  // Returns a maker for a push button. An empty variant sets no property, which gives the plain
  // button.
  const auto button = [](const char* variant) {
    return [variant](QWidget* parent) -> QWidget* {
      auto* b = new QPushButton(QStringLiteral("BUTTON"), parent);
      if (*variant) b->setProperty("variant", QString::fromLatin1(variant));
      return b;
    };
  };
  const Control controls[] = {
      {"push button", button("")},
      {"secondary button", button("secondary")},
      {"accent button", button("accent")},
      {"positive button", button("positive")},
      {"danger button", button("danger")},
      {"sidebar button",
       [](QWidget* parent) -> QWidget* {
         // The button is returned, but its parent is this frame, so the walk up to the window puts
         // the frame, not the button, into the layout.
         auto* bar = new QFrame(parent);
         bar->setObjectName(QStringLiteral("Sidebar"));
         auto* layout = new QVBoxLayout(bar);
         auto* b = new QPushButton(QStringLiteral("Notifications"), bar);
         layout->addWidget(b);
         return b;
       }},
      {"checked sidebar button",
       [](QWidget* parent) -> QWidget* {
         auto* bar = new QFrame(parent);
         bar->setObjectName(QStringLiteral("Sidebar"));
         auto* layout = new QVBoxLayout(bar);
         auto* b = new QPushButton(QStringLiteral("Watcher"), bar);
         // Checked, so the focus change must show against the checked look as well.
         b->setCheckable(true);
         b->setChecked(true);
         layout->addWidget(b);
         return b;
       }},
      {"check box",
       [](QWidget* parent) -> QWidget* {
         return new QCheckBox(QStringLiteral("Render finished"), parent);
       }},
      {"radio button",
       [](QWidget* parent) -> QWidget* {
         return new QRadioButton(QStringLiteral("Folder"), parent);
       }},
      {"line edit", [](QWidget* parent) -> QWidget* { return new QLineEdit("text", parent); }},
      {"time editor", [](QWidget* parent) -> QWidget* { return new QTimeEdit(parent); }},
      {"tab bar",
       [](QWidget* parent) -> QWidget* {
         auto* tabs = new QTabWidget(parent);
         tabs->addTab(new QWidget(tabs), QStringLiteral("Renders"));
         tabs->addTab(new QWidget(tabs), QStringLiteral("Comps"));
         // The returned tab bar is a child of the tab widget, so the whole tab widget is what gets
         // laid out.
         return tabs->tabBar();
       }},
      {"spin box", [](QWidget* parent) -> QWidget* { return new QSpinBox(parent); }},
      {"list",
       [](QWidget* parent) -> QWidget* {
         auto* list = new QListWidget(parent);
         list->addItem(QStringLiteral(".exr"));
         return list;
       }},
      {"table", [](QWidget* parent) -> QWidget* { return new QTableWidget(2, 2, parent); }},
      {"text view", [](QWidget* parent) -> QWidget* { return new QTextEdit("log", parent); }},
      {"toggle switch",
       [](QWidget* parent) -> QWidget* {
         return new QToggleSwitch(QStringLiteral("Include subdirectories"), parent);
       }},
      {"checked toggle switch",
       [](QWidget* parent) -> QWidget* {
         auto* toggle = new QToggleSwitch(QStringLiteral("Send file"), parent);
         // The thumb starts sliding after this change; the test waits for it to come to rest
         // before grabbing.
         toggle->setChecked(true);
         return toggle;
       }},
      {"segment",
       [](QWidget* parent) -> QWidget* {
         auto* control = new SegmentedControl(parent);
         control->addItems({QStringLiteral("Seconds"), QStringLiteral("Percentage")});
         return control->button(1);
       }},
      {"chosen segment",
       [](QWidget* parent) -> QWidget* {
         auto* control = new SegmentedControl(parent);
         control->addItems({QStringLiteral("Seconds"), QStringLiteral("Percentage")});
         return control->button(0);
       }},
  };
  for (const ThemePalette* theme : kThemes) {
    for (const Control& c : controls) {
      SCOPED_TRACE(std::string(theme_name(theme)) + ": " + c.name);
      QWidget window;
      window.setStyleSheet(build_stylesheet(*theme));
      auto* layout = new QVBoxLayout(&window);
      // This field takes focus first, so the "before" image is unfocused and focus then really
      // moves to the control.
      auto* elsewhere = new QLineEdit(&window);
      layout->addWidget(elsewhere);
      QWidget* control = c.make(&window);
      QWidget* top = control;
      while (top->parentWidget() != &window) top = top->parentWidget();
      layout->addWidget(top);
      window.resize(320, 260);
      window.show();
      window.activateWindow();
      // Focus is only drawn in an active window, so the test waits until the window reports itself
      // active.
      QApplication::setActiveWindow(&window);
      ASSERT_TRUE(test::process_events_until([&] { return window.isActiveWindow(); }));
      elsewhere->setFocus(Qt::TabFocusReason);
      ASSERT_TRUE(test::process_events_until([&] { return elsewhere->hasFocus(); }));
      // A toggle's thumb slides for a while after a change; compare it at rest.
      if (auto* toggle = qobject_cast<QToggleSwitch*>(control)) {
        // At rest, thumb_position is 1 when checked and 0 when not.
        const float rest = toggle->isChecked() ? 1.0f : 0.0f;
        ASSERT_TRUE(test::process_events_until(
            [&] { return toggle->property("thumb_position").toFloat() == rest; }));
      }
      const QImage before = as_seen(control, *theme);
      // Focus is given with the Tab reason, as a keyboard user would move it.
      control->setFocus(Qt::TabFocusReason);
      ASSERT_TRUE(control->hasFocus());
      const QImage after = as_seen(control, *theme);
      // At least 40 pixels must change by 3:1 or more for the focus to count as visible.
      EXPECT_GE(changed_pixels(before, after), 40);
    }
  }
}

}  // namespace
}  // namespace talvex
