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

// A translucent window gets no background from Qt; the box paints its card itself, or an opaque
// background when no sheet is in force (there is no glass here to show through).
TEST_F(MessageBoxTest, PaintsItsCardOrAnOpaqueBackground) {
  CustomMessageBox box;
  box.setText("Some text");
  apply_glass_to_dialog(&box);
  box.resize(400, 160);

  QImage plain = box.grab().toImage();
  EXPECT_EQ(plain.pixelColor(200, 150), box.palette().color(QPalette::Window));

  qApp->setStyleSheet(build_stylesheet(DARK_THEME()));
  QImage card = box.grab().toImage();
  qApp->setStyleSheet(QString());
  EXPECT_EQ(card.pixelColor(200, 0).name(), "#3a3a3c");  // the 1 px border
  EXPECT_EQ(card.pixelColor(0, 0).alpha(), 0);           // outside the rounded corner
  const QColor inside = card.pixelColor(200, 150);       // rgba(30, 30, 32, 0.4)
  EXPECT_NEAR(inside.alpha(), 102, 1);
}

}  // namespace
}  // namespace talvex
