// The toggle switch: track and thumb colours read back from what it paints, and its animation.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPropertyAnimation>
#include <QVBoxLayout>

#include <memory>

#include "support/widget_helpers.h"
#include "ui/components/toggle_switch.h"
#include "ui/styles.h"

namespace talvex {
namespace {

constexpr int kHeight = 30;
constexpr int kTrackTop = (kHeight - 22) / 2;
// A point of the track that the thumb never covers, and the thumb's centres at both ends.
const QPoint kTrackPoint(19, kTrackTop + 1);
const QPoint kThumbOff(11, kTrackTop + 11);
const QPoint kThumbOn(27, kTrackTop + 11);

QPropertyAnimation* animation_of(QToggleSwitch& toggle) {
  return toggle.findChild<QPropertyAnimation*>();
}

// Runs the switch's animation to its end without waiting for it.
void settle(QToggleSwitch& toggle) {
  QPropertyAnimation* animation = animation_of(toggle);
  if (animation->state() == QAbstractAnimation::Running)
    animation->setCurrentTime(animation->duration());
}

std::unique_ptr<QToggleSwitch> make_switch(const QColor& window_colour) {
  auto toggle = std::make_unique<QToggleSwitch>("Include subdirectories");
  QPalette palette = toggle->palette();
  palette.setColor(QPalette::Window, window_colour);
  toggle->setPalette(palette);
  toggle->resize(220, kHeight);
  return toggle;
}

QString hex(const QColor& c) {
  return c.name(QColor::HexRgb).toUpper();
}

TEST(ToggleSwitch, TrackAndThumbColours) {
  struct Case {
    const char* name;
    QColor window;
    bool checked;
    bool enabled;
    const char* track;
    const char* thumb;
  };
  const QColor light("#EFEFEF");
  const QColor dark("#202022");
  const Case cases[] = {
      {"light off", light, false, true, "#E5E5EA", "#FFFFFF"},
      {"light on", light, true, true, "#34C759", "#FFFFFF"},
      {"dark off", dark, false, true, "#39393D", "#FFFFFF"},
      {"dark on", dark, true, true, "#32D74B", "#FFFFFF"},
      {"disabled off", dark, false, false, "#E5E5EA", "#F2F2F7"},
      {"disabled on", light, true, false, "#E5E5EA", "#F2F2F7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto toggle = make_switch(c.window);
    toggle->setChecked(c.checked);
    toggle->setEnabled(c.enabled);
    settle(*toggle);
    const QImage image = toggle->grab().toImage();
    EXPECT_EQ(hex(image.pixelColor(kTrackPoint)), c.track);
    // The thumb still sits at the side of its checked state when disabled.
    EXPECT_EQ(hex(image.pixelColor(c.checked ? kThumbOn : kThumbOff)), c.thumb);
  }
}

TEST(ToggleSwitch, SlidesWithOvershoot) {
  auto toggle = make_switch(QColor("#202022"));
  toggle->setChecked(true);
  // It starts from the left rather than jumping.
  QPropertyAnimation* animation = animation_of(*toggle);
  EXPECT_EQ(animation->state(), QAbstractAnimation::Running);
  EXPECT_EQ(animation->duration(), 300);
  EXPECT_FLOAT_EQ(toggle->thumb_position(), 0.0f);

  // Half-way the curve is at 0.5: each channel half-way from off to on, truncated.
  animation->setCurrentTime(150);
  EXPECT_FLOAT_EQ(toggle->thumb_position(), 0.5f);
  EXPECT_EQ(hex(toggle->grab().toImage().pixelColor(kTrackPoint)), "#358844");

  // Near the end the thumb passes its stop and the green passes the on colour.
  animation->setCurrentTime(260);
  EXPECT_GT(toggle->thumb_position(), 1.0f);
  EXPECT_GT(toggle->grab().toImage().pixelColor(kTrackPoint).green(), 0xD7);

  // Reversing mid-flight starts back from where the thumb is.
  animation->setCurrentTime(150);
  toggle->setChecked(false);
  EXPECT_FLOAT_EQ(toggle->thumb_position(), 0.5f);
  settle(*toggle);
  EXPECT_FLOAT_EQ(toggle->thumb_position(), 0.0f);
}

TEST(ToggleSwitch, ClicksOnTrackAndWholeLabelToggle) {
  auto toggle = make_switch(QColor("#202022"));
  const int text_end = 46 + toggle->fontMetrics().horizontalAdvance(toggle->text());
  ASSERT_LT(text_end + 10, toggle->width());
  struct Case {
    int x;
    bool toggles;
  };
  for (const Case& c :
       {Case{5, true}, Case{42, true}, Case{text_end - 2, true}, Case{text_end + 10, false}}) {
    SCOPED_TRACE(c.x);
    const bool before = toggle->isChecked();
    test::click(toggle.get(), QPoint(c.x, kHeight / 2));
    EXPECT_EQ(toggle->isChecked() != before, c.toggles);
  }
}

TEST(ToggleSwitch, UnderTheStyleSheetAlwaysDarkPair) {
  // Check boxes get a transparent background from the sheet, which reads as lightness 0.
  for (const ThemePalette* theme : {&DARK_THEME(), &LIGHT_THEME()}) {
    QWidget window;
    window.setStyleSheet(build_stylesheet(*theme));
    auto* layout = new QVBoxLayout(&window);
    auto* toggle = new QToggleSwitch("PNG");
    toggle->setProperty("mono", true);
    layout->addWidget(toggle);
    auto* plain = new QCheckBox("PNG");
    plain->setProperty("mono", true);
    layout->addWidget(plain);
    window.resize(200, 80);
    window.grab();
    const int top = (toggle->height() - 22) / 2;
    EXPECT_EQ(hex(toggle->grab().toImage().pixelColor(19, top + 1)), "#39393D");
    EXPECT_EQ(toggle->font().family(), "Ubuntu Mono");
    EXPECT_EQ(toggle->sizeHint(),
              QSize(plain->sizeHint().width() + 46, std::max(plain->sizeHint().height(), 22)));
  }
}

}  // namespace
}  // namespace talvex
