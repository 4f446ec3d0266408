// The message box: results by button, by Escape and by closing; button order and variants.
#include <gtest/gtest.h>

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include <filesystem>
#include <functional>

#include "core/config.h"
#include "support/temp_home.h"
#include "support/widget_helpers.h"
#include "ui/glass_utils.h"
#include "ui/message_box.h"
#include "ui/styles.h"

namespace talvex {
namespace {

// The buttons of a box's button row, left to right, and whether the stretch comes first.
struct Row {
  QStringList texts;
  QStringList variants;
  int stretches = 0;
  bool stretch_first = false;
};

Row read_row(const CustomMessageBox& box) {
  Row row;
  QHBoxLayout* layout = box.button_row();
  for (int i = 0; i < layout->count(); ++i) {
    QLayoutItem* item = layout->itemAt(i);
    if (auto* button = qobject_cast<QPushButton*>(item->widget())) {
      row.texts << button->text();
      row.variants << button->property("variant").toString();
    } else if (item->spacerItem()) {
      ++row.stretches;
      if (i == 0) row.stretch_first = true;
    }
  }
  return row;
}

using EntryPoint = int (*)(QWidget*, const QString&, const QString&);

class MessageBoxTest : public ::testing::Test {
 protected:
  test::TempHome _home;
};

TEST_F(MessageBoxTest, ResultsByButtonEscapeAndClose) {
  struct Case {
    const char* name;
    EntryPoint entry;
    const char* glyph;
    QStringList buttons;
    const char* action;  // a button text, "escape", "return" or "close"
    int expected;
  };
  const QStringList ok = {"OK"};
  const QStringList yes_no = {"Yes", "No"};
  const Case cases[] = {
      {"warning OK", &CustomMessageBox::warning, "⚠️", ok, "OK", 4},
      {"critical OK", &CustomMessageBox::critical, "🛑", ok, "OK", 4},
      {"information OK", &CustomMessageBox::information, "ℹ️", ok, "OK", 4},
      {"warning escape", &CustomMessageBox::warning, "⚠️", ok, "escape", 0},
      {"question yes", &CustomMessageBox::question, "❓", yes_no, "Yes", 1},
      {"question no", &CustomMessageBox::question, "❓", yes_no, "No", 2},
      {"question escape", &CustomMessageBox::question, "❓", yes_no, "escape", 0},
      {"question closed", &CustomMessageBox::question, "❓", yes_no, "close", 0},
      // Qt makes the first button the default when the box is shown.
      {"question return", &CustomMessageBox::question, "❓", yes_no, "return", 1},
      {"critical return", &CustomMessageBox::critical, "🛑", ok, "return", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool answered = false;
    Row row;
    QString title, icon;
    test::when_modal_shown("Title", [&](QWidget* modal) {
      auto* box = qobject_cast<CustomMessageBox*>(modal);
      ASSERT_NE(box, nullptr);
      answered = true;
      row = read_row(*box);
      title = box->windowTitle();
      icon = box->icon_label()->text();
      const QString action = c.action;
      if (action == "escape")
        test::key_click(box, Qt::Key_Escape);
      else if (action == "return")
        test::key_click(box, Qt::Key_Return);
      else if (action == "close")
        box->close();
      else
        test::find_button(box, action)->click();
    });
    const int result = c.entry(nullptr, "Title", "Some text");
    EXPECT_TRUE(answered);
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(title, "Title");
    EXPECT_EQ(icon, QString("<span style='font-size: 32px;'>%1</span>").arg(c.glyph));
    EXPECT_EQ(row.texts, c.buttons);
    EXPECT_TRUE(row.stretch_first);
  }
}

TEST_F(MessageBoxTest, ParentlessBoxBeforeAnySettingsFile) {
  ASSERT_TRUE(qApp->styleSheet().isEmpty());
  ASSERT_FALSE(std::filesystem::exists(CONFIG_PATH()));
  bool translucent = false;
  test::when_modal_shown("Already Running", [&](QWidget* modal) {
    translucent = modal->testAttribute(Qt::WA_TranslucentBackground);
    EXPECT_EQ(modal->objectName(), "Card");
    EXPECT_EQ(modal->windowModality(), Qt::ApplicationModal);
    test::find_button(modal, "OK")->click();
  });
  EXPECT_EQ(CustomMessageBox::warning(nullptr, "Already Running", "Talvex is already running."),
            CustomMessageBox::Ok);
  EXPECT_TRUE(translucent);
  // The glass step only reads the theme: it writes no settings file.
  EXPECT_FALSE(std::filesystem::exists(CONFIG_PATH()));
}

TEST_F(MessageBoxTest, StandardButtonsRefillTheRow) {
  CustomMessageBox box;
  box.setStandardButtons(CustomMessageBox::Ok | CustomMessageBox::No | CustomMessageBox::Yes);
  Row row = read_row(box);
  EXPECT_EQ(row.texts, QStringList({"Yes", "No", "OK"}));
  EXPECT_EQ(row.variants, QStringList({"positive", "secondary", "primary"}));

  box.setStandardButtons(CustomMessageBox::No);
  row = read_row(box);
  EXPECT_EQ(row.texts, QStringList({"No"}));
  EXPECT_EQ(row.stretches, 1);
  EXPECT_TRUE(row.stretch_first);

  box.setStandardButtons(0);  // never a box without a button
  EXPECT_EQ(read_row(box).texts, QStringList({"OK"}));

  box.setIcon(99);
  EXPECT_TRUE(box.icon_label()->text().contains("ℹ️"));
}

// A translucent window gets no background from Qt, and without glass nothing shows through it:
// the box paints the theme's background, then its translucent card over it, so the light card
// is near white rather than grey over black. With no sheet in force it is the palette's colour.
TEST_F(MessageBoxTest, PaintsItsCardOverTheThemeBackground) {
  CustomMessageBox box;
  box.setText("Some text");
  apply_glass_to_dialog(&box);
  box.resize(400, 160);
  EXPECT_EQ(box.grab().toImage().pixelColor(200, 150), box.palette().color(QPalette::Window));

  // The card colour at 40 % over the background, channel by channel.
  const auto over = [](const QColor& card, const QColor& bg) {
    const auto mix = [](int c, int b) { return qRound(c * 0.4 + b * 0.6); };
    return QColor(mix(card.red(), bg.red()), mix(card.green(), bg.green()),
                  mix(card.blue(), bg.blue()));
  };
  struct Case {
    const ThemePalette* app;     // the application's sheet
    const ThemePalette* parent;  // the parent window's own sheet, or none
    const ThemePalette* shown;
  };
  const Case cases[] = {
      {&DARK_THEME(), nullptr, &DARK_THEME()},
      {&LIGHT_THEME(), nullptr, &LIGHT_THEME()},
      // A box over an editor that carries its own sheet follows the editor.
      {&DARK_THEME(), &LIGHT_THEME(), &LIGHT_THEME()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown->bg.toStdString());
    qApp->setStyleSheet(build_stylesheet(*c.app));
    QWidget parent;
    if (c.parent) parent.setStyleSheet(build_stylesheet(*c.parent));
    CustomMessageBox themed(&parent);
    themed.setText("Some text");
    apply_glass_to_dialog(&themed);
    themed.resize(400, 160);
    const QImage card = themed.grab().toImage();
    qApp->setStyleSheet(QString());

    const QColor bg(c.shown->bg);
    EXPECT_EQ(card.pixelColor(200, 0).name(), QColor(c.shown->border).name());  // the 1 px border
    EXPECT_EQ(card.pixelColor(0, 0), bg);  // outside the rounded corner
    const QColor inside = card.pixelColor(200, 150);
    EXPECT_EQ(inside.alpha(), 255);
    const QColor expected = over(QColor(c.shown == &DARK_THEME() ? "#1e1e20" : "#f2f2f7"), bg);
    EXPECT_NEAR(inside.red(), expected.red(), 1);
    EXPECT_NEAR(inside.green(), expected.green(), 1);
    EXPECT_NEAR(inside.blue(), expected.blue(), 1);
  }
}

}  // namespace
}  // namespace talvex
