/*
 * Tests the dialog that adds or edits a notification target: the rows, setup note and link tabs
 * each service type shows, how typed and loaded values become the returned record, the checks Save
 * and the live test make and their order, masking, fonts and painting under a theme, the topic QR
 * code and the guide window. The tests reach straight into the dialog's underscore members and
 * mostly drive it without showing it; one runs exec() and acts from inside its modal loop. Message
 * boxes are answered through answer_box, which arms a callback for the titled box before the
 * trigger runs. Each fixture test works inside its own TempHome, so files it writes stay in a
 * scratch home.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QFocusEvent>
#include <QFontInfo>
#include <QFormLayout>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QTabWidget>
#include <QTextBrowser>
#include <QTextDocument>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "integrations/service_table.h"
#include "support/http_server.h"
#include "support/temp_home.h"
#include "support/widget_helpers.h"
#include "ui/components/combo_box.h"
#include "ui/fonts.h"
#include "ui/message_box.h"
#include "ui/pages/guide_page.h"
#include "ui/service_ui_table.h"
#include "ui/target_dialog.h"
#include "ui/theme.h"

namespace talvex {
namespace {

// What answer_box saw; shown stays false when no message box with the awaited title was opened.
struct SeenBox {
  bool shown = false;
  QString title;
  QString text;  // as the user reads it
};

// Runs `trigger`, answering the message box titled `title` it opens with OK.
SeenBox answer_box(const QString& title, const std::function<void()>& trigger) {
  SeenBox seen;
  // Armed before the trigger runs, because the box is modal and its loop blocks inside trigger()
  // until the callback clicks OK.
  test::when_modal_shown(title, [&seen](QWidget* modal) {
    auto* box = qobject_cast<CustomMessageBox*>(modal);
    // A modal with that title that is not a CustomMessageBox is left alone, and shown stays false.
    if (!box) return;
    seen.shown = true;
    seen.title = box->windowTitle();
    QTextDocument doc;
    doc.setHtml(box->text_label()->text());
    // A label holding markup is read through QTextDocument, as the user sees it: an escaped
    // "&lt;b&gt;" reads as "<b>"; plain text is taken as it stands.
    seen.text = Qt::mightBeRichText(box->text_label()->text()) ? doc.toPlainText()
                                                               : box->text_label()->text();
    // Clicking OK closes the box, which lets trigger() return.
    test::find_button(box, QStringLiteral("OK"))->click();
  });
  trigger();
  return seen;
}

void choose(TargetDialog& dlg, const char* type) {
  // The list is searched by each item's data, the service key, not by the label on screen.
  const int index = dlg._type_list->findData(QString::fromLatin1(type));
  // A fatal failure here returns from choose only; the calling test carries on with no type
  // chosen.
  ASSERT_GE(index, 0) << type;
  dlg._type_list->setCurrentIndex(index);
}

// The labels of the service rows that show, in form order.
QStringList shown_service_rows(TargetDialog& dlg) {
  QStringList rows;
  // Counting from row 2 leaves out the form's first two rows; isRowVisible reports the row's own
  // visibility flag, so this works on a dialog that was never shown.
  for (int r = 2; r < dlg._form->rowCount(); ++r) {
    QWidget* field = dlg._form->itemAt(r, QFormLayout::FieldRole)->widget();
    if (dlg._form->isRowVisible(field))
      rows << qobject_cast<QLabel*>(dlg._form->labelForField(field))->text();
  }
  return rows;
}

// The label of a field's row, in the service form or the options form.
QString row_label(TargetDialog& dlg, QWidget* field) {
  // Looks in both forms; an empty string means the field is in neither.
  for (QFormLayout* form : {dlg._form, dlg._options_form})
    if (auto* label = qobject_cast<QLabel*>(form->labelForField(field))) return label->text();
  return {};
}

// The labels of the option rows that show for the chosen type.
QStringList shown_option_rows(TargetDialog& dlg) {
  QStringList rows;
  // A hidden options box means no option row shows, whatever each row's own flag says.
  if (!dlg._options_box->isVisibleTo(&dlg)) return rows;
  for (int r = 0; r < dlg._options_form->rowCount(); ++r) {
    QWidget* field = dlg._options_form->itemAt(r, QFormLayout::FieldRole)->widget();
    if (dlg._options_form->isRowVisible(field)) rows << row_label(dlg, field);
  }
  return rows;
}

QStringList tab_titles(QTabWidget* tabs) {
  QStringList titles;
  for (int i = 0; i < tabs->count(); ++i) titles << tabs->tabText(i);
  return titles;
}

// What a phone camera reads from the label's picture.
QString decode_qr(const QLabel* label, const std::filesystem::path& dir) {
  // The picture is saved into the test's scratch directory; a pixmap that fails to save, for
  // example a null one, gives an empty result.
  const QString file = QString::fromStdString((dir / "qr.png").string());
  if (!label->pixmap().save(file)) return {};
  QProcess zbar;
  // --raw prints only the decoded data and -q silences the rest, so the output is just the code's
  // text; nothing decoded, or no zbarimg at all, also gives an empty string.
  zbar.start(QStringLiteral("zbarimg"), {QStringLiteral("--raw"), QStringLiteral("-q"), file});
  zbar.waitForFinished(10000);
  return QString::fromUtf8(zbar.readAllStandardOutput()).trimmed();
}

class TargetDialogTest : public ::testing::Test {
 protected:
  // A scratch home for each test, also the directory decode_qr and the certificate files write
  // into.
  test::TempHome _home;
};

TEST_F(TargetDialogTest, NewDialogShowsNameAndTypeOnlyAndHoldsARandomTopic) {
  // Two dialogs so the topic's randomness shows as two different values.
  TargetDialog first;
  TargetDialog second;
  EXPECT_EQ(first.windowTitle(), QStringLiteral("Add Target"));
  EXPECT_TRUE(first._current_type().isEmpty());
  EXPECT_TRUE(shown_service_rows(first).isEmpty());
  EXPECT_TRUE(first._help_label->toPlainText().isEmpty());
  EXPECT_EQ(first._qr_tabs->count(), 0);

  // The topic must be "talvex-" followed by exactly eight lowercase hex digits.
  const QRegularExpression shape(QStringLiteral("^talvex-[0-9a-f]{8}$"));
  EXPECT_TRUE(shape.match(first._field("topic")->text()).hasMatch())
      << first._field("topic")->text().toStdString();
  EXPECT_TRUE(shape.match(second._field("topic")->text()).hasMatch());
  EXPECT_NE(first._field("topic")->text(), second._field("topic")->text());
  // With no type chosen the record holds a null type, not an empty string.
  EXPECT_TRUE(first.data()["type"].is_null());
}

TEST_F(TargetDialogTest, EachTypeShowsItsRowsNoteAndTabs) {
  struct Case {
    const char* type;
    QStringList rows;
    const char* heading;
    QStringList tabs;
  };
  const Case cases[] = {
      {"telegram", {"Bot Token", "Chat ID"}, "Telegram Setup:", {"iOS", "Android", "Desktop"}},
      {"pushover", {"User Key", "API Token/Key"}, "Pushover Setup:", {"iOS", "Android"}},
      {"gotify", {"Server URL", "App Token"}, "Gotify Setup:", {"Docs"}},
      {"discord", {"Webhook URL"}, "Discord Setup:", {"Download"}},
      {"slack", {"Webhook URL"}, "Slack Setup:", {"iOS", "Android", "Mac", "Windows", "Linux"}},
      {"ntfy", {"Topic Name"}, "Ntfy Setup:", {"Topic QR", "iOS", "Android"}},
      {"mqtt", {"Broker URL"}, "MQTT Setup:", {"Home Assistant", "Node-RED"}},
      {"desktop", {}, "Desktop Pop-ups:", {}},
  };
  TargetDialog dlg;
  QStringList order;
  // The list's order is read from each item's data, the same key choose() searches by.
  for (int i = 0; i < dlg._type_list->count(); ++i)
    order << dlg._type_list->item(i)->data(Qt::UserRole).toString();
  EXPECT_EQ(order, (QStringList{"telegram", "pushover", "gotify", "discord", "slack", "ntfy",
                                "mqtt", "desktop"}));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    choose(dlg, c.type);
    EXPECT_EQ(dlg._current_type(), QString::fromLatin1(c.type));
    EXPECT_EQ(shown_service_rows(dlg), c.rows);
    const QStringList note =
        dlg._help_label->toPlainText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(note.size(), 4);
    EXPECT_EQ(note[0], QString::fromLatin1(c.heading));
    EXPECT_TRUE(note[1].startsWith(QStringLiteral("1. ")));
    EXPECT_TRUE(note[3].startsWith(QStringLiteral("3. ")));
    EXPECT_EQ(tab_titles(dlg._qr_tabs), c.tabs);
    // The QR label exists only while ntfy is chosen, so the pointer goes back to null when another
    // type is picked.
    EXPECT_EQ(dlg._topic_qr_label != nullptr, c.type == std::string("ntfy"));
  }
}

TEST_F(TargetDialogTest, TypedValuesSurviveTypeChangesAndAllElevenKeysAreReturned) {
  TargetDialog dlg;
  choose(dlg, "telegram");
  dlg._name_input->setText(QStringLiteral("  Studio  "));
  dlg._field("bot_token")->setText(QStringLiteral(" 123:abc "));
  dlg._field("chat_id")->setText(QStringLiteral("42"));
  choose(dlg, "slack");
  dlg._field("webhook_url")->setText(QStringLiteral("https://hooks.example/x"));
  choose(dlg, "telegram");
  // The bot token was typed for telegram, hidden under slack, and is shown unchanged, spaces
  // included, on return.
  EXPECT_EQ(dlg._field("bot_token")->text(), QStringLiteral(" 123:abc "));
  EXPECT_EQ(dlg._field("chat_id")->text(), QStringLiteral("42"));

  const Record data = dlg.data();
  std::vector<std::string> keys;
  for (const auto& [key, _] : data.items()) keys.push_back(key);
  // Every key comes back whatever the type, in this fixed order.
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "type", "bot_token", "chat_id", "webhook_url",
                                            "topic", "user_key", "app_token", "gotify_url",
                                            "gotify_token", "broker_url"}));
  EXPECT_EQ(data["name"], "Studio");
  EXPECT_EQ(data["type"], "telegram");
  // The field keeps its spaces, but the record gets the value trimmed: " 123:abc " becomes
  // "123:abc", as "  Studio  " becomes "Studio".
  EXPECT_EQ(data["bot_token"], "123:abc");
  EXPECT_EQ(data["webhook_url"], "https://hooks.example/x");
  EXPECT_EQ(data["topic"], dlg._field("topic")->text().toStdString());
  // A field never typed in comes back as an empty string, not as a missing key.
  EXPECT_EQ(data["gotify_token"], "");
}

TEST_F(TargetDialogTest, EditingFillsTheFieldsAndChoosesTheType) {
  struct Case {
    Record record;
    QString type;  // chosen
    bool random_topic;
  };
  // A record with no type but a bot token opens as telegram; an unknown or differently cased type,
  // or any type that is not text, chooses nothing; an empty topic is replaced with a random one.
  const Case cases[] = {
      {{{"name", "Phone"}, {"type", "ntfy"}, {"topic", "my-topic"}}, "ntfy", false},
      {{{"name", "Phone"}, {"type", "ntfy"}, {"topic", ""}}, "ntfy", true},
      {{{"name", "Old"}, {"bot_token", "t"}, {"chat_id", "1"}}, "telegram", true},
      {{{"name", "Mail"}, {"type", "email"}}, "", true},
      {{{"name", "Cap"}, {"type", "Telegram"}}, "", true},
      // A type that is not text names no service; only an absent one means the default.
      {{{"name", "Num"}, {"type", 4}, {"bot_token", "t"}}, "", true},
      {{{"name", "Null"}, {"type", nullptr}}, "", true},
      {{{"name", "List"}, {"type", {"ntfy"}}}, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record.dump());
    // Passing a record puts the dialog in edit mode, which the title shows.
    TargetDialog dlg(nullptr, &c.record);
    EXPECT_EQ(dlg.windowTitle(), QStringLiteral("Edit Target"));
    EXPECT_EQ(dlg._name_input->text().toStdString(), c.record["name"].get<std::string>());
    EXPECT_EQ(dlg._current_type(), c.type);
    if (c.type.isEmpty()) {
      EXPECT_TRUE(shown_service_rows(dlg).isEmpty());
    }
    if (c.random_topic) {
      EXPECT_TRUE(dlg._field("topic")->text().startsWith(QStringLiteral("talvex-")));
    } else {
      EXPECT_EQ(dlg._field("topic")->text(), QStringLiteral("my-topic"));
    }
  }
}

// Ids that a hand-written file holds as numbers are edited as their digits, not lost.
TEST_F(TargetDialogTest, NumbersInTheRecordShowAsTheirDigits) {
  // chat_id lies beyond 32 bits, so its digits can only survive if the number is read at full
  // width.
  const Record record = {{"name", 7},
                         {"type", "telegram"},
                         {"bot_token", "t"},
                         {"chat_id", -1001234567890},
                         {"topic", 12345}};
  TargetDialog dlg(nullptr, &record);
  EXPECT_EQ(dlg._name_input->text(), QStringLiteral("7"));
  EXPECT_EQ(dlg._field("chat_id")->text(), QStringLiteral("-1001234567890"));
  EXPECT_EQ(dlg._field("topic")->text(), QStringLiteral("12345"));
  // The record gives the id back as text, not as a number.
  EXPECT_EQ(dlg.data()["chat_id"], "-1001234567890");
  dlg._on_save();
  EXPECT_EQ(dlg.result(), QDialog::Accepted);
}

// Whatever the table says a service reads is what its rows show and what Save insists on.
TEST_F(TargetDialogTest, EachServiceShowsAndRequiresTheFieldsOfItsRow) {
  QStringList list_order, ui_order;
  // The type list must follow the UI table's order exactly.
  for (const ServiceUi& ui : service_ui_table()) ui_order << QString::fromLatin1(ui.key);
  TargetDialog probe;
  for (int i = 0; i < probe._type_list->count(); ++i)
    list_order << probe._type_list->item(i)->data(Qt::UserRole).toString();
  EXPECT_EQ(list_order, ui_order);

  for (const Service& service : services()) {
    SCOPED_TRACE(std::string(service.key));
    QStringList labels;
    for (const ServiceField& field : service.fields) labels << to_qstring(field.label);
    // Each call builds a fresh dialog with a name and this service chosen, types "x" into every
    // field, and two spaces into the one named blank; whitespace alone must count as missing.
    auto filled = [&](std::string_view blank) {
      auto dlg = std::make_unique<TargetDialog>();
      dlg->_name_input->setText(QStringLiteral("A"));
      choose(*dlg, std::string(service.key).c_str());
      for (const ServiceField& field : service.fields)
        dlg->_field(field.key)->setText(field.key == blank ? QStringLiteral("  ")
                                                           : QStringLiteral("x"));
      return dlg;
    };

    // An empty blank names no field, so every field gets "x".
    auto complete = filled({});
    EXPECT_EQ(shown_service_rows(*complete), labels);
    EXPECT_EQ(complete->_type_list->currentItem()->text(), to_qstring(service.label));
    complete->_on_save();
    EXPECT_EQ(complete->result(), QDialog::Accepted);

    for (const ServiceField& field : service.fields) {
      SCOPED_TRACE(std::string(field.key));
      auto dlg = filled(field.key);
      // A blank required field must bring the service's own message and keep the dialog open; a
      // blank optional one still saves.
      if (field.required) {
        const SeenBox box = answer_box(QStringLiteral("Error"), [&] { dlg->_on_save(); });
        EXPECT_EQ(box.text, to_qstring(service.missing_text));
        EXPECT_NE(dlg->result(), QDialog::Accepted);
      } else {
        dlg->_on_save();
        EXPECT_EQ(dlg->result(), QDialog::Accepted);
      }
    }
  }
}

// Tab into the type list makes its first row current; only a selected row is a choice.
TEST_F(TargetDialogTest, KeyboardFocusAloneChoosesNoType) {
  TargetDialog dlg;
  dlg._name_input->setText(QStringLiteral("Phone"));
  QFocusEvent focus(QEvent::FocusIn, Qt::TabFocusReason);
  // The focus event is sent straight to the list, the way a Tab press delivers it.
  QApplication::sendEvent(dlg._type_list, &focus);
  ASSERT_EQ(dlg._type_list->currentRow(), 0);  // Telegram is current, nothing selected

  // A current row without a selection is no choice, so Save must still ask for a type.
  EXPECT_TRUE(dlg._current_type().isEmpty());
  EXPECT_TRUE(shown_service_rows(dlg).isEmpty());
  EXPECT_TRUE(dlg.data()["type"].is_null());
  const SeenBox box = answer_box(QStringLiteral("Error"), [&] { dlg._on_save(); });
  EXPECT_EQ(box.text, QStringLiteral("Please choose a service type."));

  // Moving with the keyboard selects, and so chooses.
  test::key_click(dlg._type_list, Qt::Key_Down);
  // Down moves from row 0 to row 1 and selects it, which chooses pushover.
  EXPECT_EQ(dlg._current_type(), QStringLiteral("pushover"));
  EXPECT_EQ(shown_service_rows(dlg), (QStringList{"User Key", "API Token/Key"}));
}

// Secrets are masked on screen; the values that are not secret stay readable.
TEST_F(TargetDialogTest, SecretFieldsAreMasked) {
  TargetDialog dlg;
  const std::pair<QLineEdit*, bool> fields[] = {
      {dlg._name_input, false},           {dlg._field("bot_token"), true},
      {dlg._field("chat_id"), false},     {dlg._field("webhook_url"), true},
      {dlg._field("topic"), false},       {dlg._field("user_key"), false},
      {dlg._field("app_token"), true},    {dlg._field("gotify_url"), false},
      {dlg._field("gotify_token"), true},
  };
  for (const auto& [field, secret] : fields) {
    ASSERT_NE(field, nullptr);
    // Every field here sits in the main form, so its label names the failing row.
    SCOPED_TRACE(qobject_cast<QLabel*>(dlg._form->labelForField(field))->text().toStdString());
    EXPECT_EQ(field->echoMode(), secret ? QLineEdit::Password : QLineEdit::Normal);
    field->setText(QStringLiteral("s3cret"));
    // A masked field shows mask characters, so its display text differs from its text; an unmasked
    // one shows the text itself.
    EXPECT_EQ(field->displayText() == field->text(), !secret);
  }
}

// Every service field is monospace under the application sheet, whose font rule reaches every
// widget; the name is not.
TEST_F(TargetDialogTest, ServiceFieldsShowTheMonospaceFamily) {
  // The dialog takes its sheet from this theme manager, in the dark palette.
  ThemeManager themes(QStringLiteral("dark"));
  TargetDialog dlg(nullptr, nullptr, &themes);
  dlg.resize(780, 520);
  // The grab polishes every child under the sheet, so each font is final before it is read.
  dlg.grab();  // polished under the sheet
  const QString mono = QString::fromUtf8(MONO.data(), qsizetype(MONO.size()));
  // The form's inputs and the optional ones; the sections under them (spin boxes, tags) are no
  // service fields.
  std::vector<QLineEdit*> inputs{dlg._name_input};
  for (const auto& [key, field] : dlg._fields) inputs.push_back(field);
  for (const auto& [key, field] : dlg._options) inputs.push_back(field);
  for (QLineEdit* field : inputs) {
    SCOPED_TRACE(row_label(dlg, field).toStdString());
    const bool expected_mono = field != dlg._name_input;
    EXPECT_EQ(field->font().family() == mono, expected_mono);
    // A system without the family still shows a fixed-pitch face.
    EXPECT_EQ(QFontInfo(field->font()).fixedPitch(), expected_mono);
    if (expected_mono) {
      // The sheet also sets the mono size, seen here as 11 points.
      EXPECT_EQ(field->font().pointSize(), 11);
    }
  }
}

// Without glass nothing shows through the see-through editor: it paints the theme's background,
// so its labels read as the theme intends.
TEST_F(TargetDialogTest, PaintsTheThemeBackgroundBehindItsLabels) {
  for (const char* theme : {"dark", "light"}) {
    SCOPED_TRACE(theme);
    ThemeManager themes(QString::fromLatin1(theme));
    TargetDialog dlg(nullptr, nullptr, &themes);
    // The dialog is marked translucent, yet its labels must read against an opaque theme
    // background.
    ASSERT_TRUE(dlg.testAttribute(Qt::WA_TranslucentBackground));
    choose(dlg, "ntfy");
    dlg.resize(780, 520);
    const QImage image = dlg.grab().toImage();
    const QColor bg(theme == std::string("dark") ? "#131315" : "#FFFFFF");

    QList<QWidget*> labels;
    // Label for the name and the topic, then the type list's label, then the caption in ntfy's
    // first tab: four labels in all.
    for (QLineEdit* field : {dlg._name_input, dlg._field("topic")})
      labels << dlg._form->labelForField(field);
    labels << dlg._form->labelForField(dlg._type_list);
    for (QLabel* label : dlg._qr_tabs->widget(0)->findChildren<QLabel*>())
      if (label->text() == QStringLiteral("Scan to copy topic name")) labels << label;
    ASSERT_EQ(labels.size(), 4);
    for (QWidget* label : labels) {
      SCOPED_TRACE(qobject_cast<QLabel*>(label)->text().toStdString());
      // Most of a label's box is the background between its letters.
      const QRect box(label->mapTo(&dlg, QPoint(0, 0)), label->size());
      std::map<QRgb, int> seen;
      for (int y = box.top(); y <= box.bottom(); ++y)
        for (int x = box.left(); x <= box.right(); ++x) ++seen[image.pixel(x, y)];
      // The most frequent colour in the box must be the background, since the letters cover the
      // smaller part of it.
      const auto most = std::max_element(seen.begin(), seen.end(),
                                         [](auto& a, auto& b) { return a.second < b.second; });
      EXPECT_EQ(QColor::fromRgba(most->first), bg);
    }
  }
}

TEST_F(TargetDialogTest, TopicQrFollowsEveryKeystroke) {
  TargetDialog dlg;
  choose(dlg, "ntfy");
  ASSERT_NE(dlg._topic_qr_label, nullptr);
  // The code must hold exactly the topic that was prefilled.
  EXPECT_EQ(decode_qr(dlg._topic_qr_label, _home.path()), dlg._field("topic")->text());
  EXPECT_LE(dlg._topic_qr_label->pixmap().width(), 200);

  dlg._field("topic")->clear();
  // An empty topic leaves no picture at all.
  EXPECT_TRUE(dlg._topic_qr_label->pixmap().isNull());

  // Inserting one character at a time fires one edit per keystroke, and the markup characters must
  // reach the code as literal text.
  for (QChar ch : QStringLiteral("render<b>&x")) dlg._field("topic")->insert(ch);
  EXPECT_EQ(decode_qr(dlg._topic_qr_label, _home.path()), QStringLiteral("render<b>&x"));

  // Far more than a QR code holds: the code goes away instead of the program.
  dlg._field("topic")->setText(QString(4000, QLatin1Char('z')));
  EXPECT_TRUE(dlg._topic_qr_label->pixmap().isNull());

  choose(dlg, "slack");
  // Leaving ntfy drops the label, and the pointer goes back to null.
  EXPECT_EQ(dlg._topic_qr_label, nullptr);
}

// A target on its own server: the phone must subscribe there, so the note names it and the code
// holds the topic's address on it. Without one the code is the bare topic.
TEST_F(TargetDialogTest, NtfyCodeAndNoteFollowTheTargetsServer) {
  const Record record = {{"name", "P"},
                         {"type", "ntfy"},
                         {"topic", "renders"},
                         {"server_url", "https://ntfy.example:8443/"}};
  TargetDialog dlg(nullptr, &record);
  ASSERT_NE(dlg._topic_qr_label, nullptr);
  const auto note_lines = [&] {
    return dlg._help_label->toPlainText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  };
  EXPECT_EQ(decode_qr(dlg._topic_qr_label, _home.path()),
            QStringLiteral("https://ntfy.example:8443/renders"));
  EXPECT_EQ(dlg._topic_qr_caption->text(), QStringLiteral("Scan to copy topic address"));
  // A fifth note line names the server, and the caption says "address" instead of "name".
  ASSERT_EQ(note_lines().size(), 5);
  EXPECT_TRUE(note_lines()[4].contains(QStringLiteral("https://ntfy.example:8443/")));

  dlg._field("server_url")->clear();
  EXPECT_EQ(decode_qr(dlg._topic_qr_label, _home.path()), QStringLiteral("renders"));
  EXPECT_EQ(dlg._topic_qr_caption->text(), QStringLiteral("Scan to copy topic name"));
  EXPECT_EQ(note_lines().size(), 4);

  dlg._field("server_url")->setText(QStringLiteral("http://10.0.0.2"));
  EXPECT_EQ(decode_qr(dlg._topic_qr_label, _home.path()),
            QStringLiteral("http://10.0.0.2/renders"));
  EXPECT_TRUE(note_lines().last().contains(QStringLiteral("http://10.0.0.2")));

  // A service that has no server of its own keeps its note whatever the hidden field holds.
  choose(dlg, "gotify");
  EXPECT_FALSE(dlg._help_label->toPlainText().contains(QStringLiteral("10.0.0.2")));
}

TEST_F(TargetDialogTest, SaveChecksNameThenTypeThenFields) {
  struct Case {
    const char* name;
    const char* type;                                         // nullptr: none chosen
    std::vector<std::pair<const char*, const char*>> fields;  // record key, text
    const char* error;                                        // nullptr: accepted
  };
  // Name comes first, so a blank name is reported even with a type chosen; then the type; then the
  // service's fields. Spaces alone count as blank, and ntfy saves untouched because its topic is
  // prefilled.
  const Case cases[] = {
      {"  ", "telegram", {}, "Name is required."},
      {"", nullptr, {}, "Name is required."},
      {"A", nullptr, {}, "Please choose a service type."},
      {"A", "telegram", {{"bot_token", "t"}}, "Bot Token and Chat ID are required for Telegram."},
      {"A", "telegram", {{"bot_token", "t"}, {"chat_id", "1"}}, nullptr},
      {"A", "discord", {{"webhook_url", "   "}}, "Webhook URL is required."},
      {"A", "slack", {}, "Webhook URL is required."},
      {"A", "slack", {{"webhook_url", "https://x"}}, nullptr},
      {"A", "ntfy", {{"topic", " "}}, "Topic Name is required for Ntfy."},
      {"A", "ntfy", {}, nullptr},
      {"A", "pushover", {{"user_key", "u"}}, "User Key and App Token are required for Pushover."},
      {"A", "gotify", {{"gotify_token", "g"}}, "Server URL and App Token are required for Gotify."},
      {"A", "gotify", {{"gotify_url", "http://h"}, {"gotify_token", "g"}}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type ? c.type : "none") + " / " + (c.error ? c.error : "ok"));
    TargetDialog dlg;
    dlg._name_input->setText(QString::fromUtf8(c.name));
    if (c.type) choose(dlg, c.type);
    for (const auto& [key, value] : c.fields) dlg._field(key)->setText(QString::fromUtf8(value));

    if (c.error) {
      const SeenBox box = answer_box(QStringLiteral("Error"), [&] { dlg._on_save(); });
      EXPECT_TRUE(box.shown);
      EXPECT_EQ(box.title, QStringLiteral("Error"));
      EXPECT_EQ(box.text, QString::fromUtf8(c.error));
      EXPECT_NE(dlg.result(), QDialog::Accepted);
      // A refused save keeps the dialog open with the name exactly as typed.
      EXPECT_EQ(dlg._name_input->text(), QString::fromUtf8(c.name));
    } else {
      dlg._on_save();
      EXPECT_EQ(dlg.result(), QDialog::Accepted);
    }
  }
}

// The optional values of self-hosted set-ups show for exactly the services whose row lists them,
// masked where the row says, folded until asked for.
TEST_F(TargetDialogTest, EachServiceOffersTheOptionsOfItsRow) {
  TargetDialog dlg;
  // With no type chosen, both the options box and its folded body stay hidden.
  EXPECT_FALSE(dlg._options_box->isVisibleTo(&dlg));  // no type chosen
  EXPECT_FALSE(dlg._options_body->isVisibleTo(&dlg));
  for (const Service& service : services()) {
    SCOPED_TRACE(std::string(service.key));
    choose(dlg, std::string(service.key).c_str());
    QStringList labels;
    for (const ServiceField& option : service.options) {
      labels << to_qstring(option.label);
      EXPECT_EQ(dlg._field(option.key)->echoMode(),
                option.masked ? QLineEdit::Password : QLineEdit::Normal);
    }
    // The options box shows only for a service whose row lists options.
    EXPECT_EQ(dlg._options_box->isVisibleTo(&dlg), !labels.isEmpty());
    EXPECT_EQ(shown_option_rows(dlg), labels);
    // The required fields stay as they were.
    QStringList fields;
    for (const ServiceField& field : service.fields) fields << to_qstring(field.label);
    EXPECT_EQ(shown_service_rows(dlg), fields);
  }
  choose(dlg, "ntfy");
  // The toggle unfolds the body and a second click folds it again.
  dlg._options_toggle->click();
  EXPECT_TRUE(dlg._options_body->isVisibleTo(&dlg));
  dlg._options_toggle->click();
  EXPECT_FALSE(dlg._options_body->isVisibleTo(&dlg));
}

// A record without options comes back as it went in, key for key; one with them keeps them and
// opens unfolded. Options go only into a record of a service that reads them.
TEST_F(TargetDialogTest, OptionsRoundTripOnlyWhenFilledIn) {
  const std::string ca = (_home.path() / "ca.pem").string();
  // The certificate file only has to exist and be readable; its contents are one header line.
  test::write_file(ca, "-----BEGIN CERTIFICATE-----\n");
  // Builds a full record with all eleven keys, then overrides or adds the extra ones.
  const auto ten = [](const char* type, Record extra) {
    Record r = {{"name", "T"},          {"type", type},       {"bot_token", ""},
                {"chat_id", ""},        {"webhook_url", "w"}, {"topic", "top"},
                {"user_key", ""},       {"app_token", ""},    {"gotify_url", "https://g.example"},
                {"gotify_token", "gt"}, {"broker_url", ""}};
    for (const auto& [key, value] : extra.items()) r[key] = value;
    return r;
  };
  // A case is unfolded exactly when its record carries any option.
  const struct {
    Record record;
    bool unfolded;
  } cases[] = {
      {ten("ntfy", Record::object()), false},
      {ten("gotify", Record::object()), false},
      {ten("ntfy",
           {{"server_url", "https://ntfy.example"}, {"access_token", "tk_1"}, {"ca_file", ca}}),
       true},
      {ten("ntfy", {{"username", "u"}, {"password", "p"}}), true},
      {ten("gotify", {{"ca_file", ca}}), true},
      {ten("slack", {{"ca_file", ca}}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record.dump());
    TargetDialog dlg(nullptr, &c.record);
    EXPECT_EQ(dlg._options_toggle->isChecked(), c.unfolded);
    EXPECT_EQ(dlg._options_body->isVisibleTo(&dlg), c.unfolded);
    // Comparing dumps checks every key, its value and the order of the keys together.
    EXPECT_EQ(dlg.data().dump(), c.record.dump());
    dlg._on_save();
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
  }

  // Blank options are left out; a service that does not read an option does not get it.
  const Record with = ten("ntfy", {{"server_url", "https://ntfy.example"}, {"ca_file", ca}});
  TargetDialog dlg(nullptr, &with);
  dlg._field("server_url")->setText(QStringLiteral("   "));
  // Spaces alone count as blank, so the key is left out, not written empty.
  EXPECT_EQ(find_key(dlg.data(), "server_url"), nullptr);
  EXPECT_EQ(dlg.data()["ca_file"], ca);
  choose(dlg, "telegram");
  // Telegram reads no certificate file, so its record leaves the key out; the typed value is kept,
  // and discord, which reads it, gets it back.
  EXPECT_EQ(find_key(dlg.data(), "ca_file"), nullptr);
  choose(dlg, "discord");
  EXPECT_EQ(dlg.data()["ca_file"], ca);
}

TEST_F(TargetDialogTest, SaveChecksTheOptionsOfTheChosenService) {
  const std::string ca = (_home.path() / "ca.pem").string();
  test::write_file(ca, "-----BEGIN CERTIFICATE-----\n");
  const std::string missing = (_home.path() / "none.pem").string();
  const std::string folder = _home.path().string();
  // The exact texts Save must show for each broken option combination; the unreadable message is
  // followed by the path.
  const std::string both = "Use either an Access Token or a User Name and Password, not both.";
  const std::string pair = "User Name and Password go together: fill in both or neither.";
  const std::string unreadable = "The CA certificate file cannot be read: ";
  struct Case {
    const char* type;
    std::vector<std::pair<const char*, std::string>> options;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"ntfy", {{"ca_file", ca}}, ""},
      {"ntfy", {{"ca_file", missing}}, unreadable + missing},
      {"gotify", {{"ca_file", folder}}, unreadable + folder},
      {"discord", {{"ca_file", missing}}, unreadable + missing},
      {"ntfy", {{"access_token", "tk"}}, ""},
      {"ntfy", {{"username", "u"}, {"password", "p"}}, ""},
      {"ntfy", {{"access_token", "tk"}, {"username", "u"}, {"password", "p"}}, both},
      {"ntfy", {{"access_token", "tk"}, {"password", "p"}}, both},
      {"ntfy", {{"username", "u"}}, pair},
      {"ntfy", {{"password", "p"}}, pair},
      {"ntfy", {{"server_url", "https://ntfy.example:8443/base"}}, ""},
      {"ntfy",
       {{"server_url", "ntfy.example"}},
       "Server URL must be an http:// or https:// address."},
      {"ntfy",
       {{"server_url", "ftp://ntfy.example"}},
       "Server URL must be an http:// or https:// address."},
      // Values typed for another service are not this one's concern.
      {"telegram", {{"access_token", "tk"}, {"username", "u"}, {"ca_file", missing}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " / " + (c.error.empty() ? "ok" : c.error));
    TargetDialog dlg;
    dlg._name_input->setText(QStringLiteral("A"));
    choose(dlg, c.type);
    // Filling every required field of every service leaves the options as the only thing that
    // decides.
    for (const char* key : {"bot_token", "chat_id", "webhook_url", "gotify_url", "gotify_token"})
      dlg._field(key)->setText(QStringLiteral("x"));
    for (const auto& [key, value] : c.options)
      dlg._field(key)->setText(QString::fromStdString(value));
    if (c.error.empty()) {
      dlg._on_save();
      EXPECT_EQ(dlg.result(), QDialog::Accepted);
    } else {
      const SeenBox box = answer_box(QStringLiteral("Error"), [&] { dlg._on_save(); });
      EXPECT_EQ(box.text, QString::fromStdString(c.error));
      EXPECT_NE(dlg.result(), QDialog::Accepted);
    }
  }
}

// The live test reaches the target's own server and signs in there.
TEST_F(TargetDialogTest, LiveTestUsesTheSelfHostedServerAndItsSignIn) {
  test::HttpServer server;
  // The local server answers a POST to the topic's path as a published message would be answered.
  server.respond("/renders", 200, R"({"id":"1"})");
  TargetDialog dlg;
  choose(dlg, "ntfy");
  dlg._field("topic")->setText(QStringLiteral("renders"));
  dlg._field("server_url")->setText(QString::fromStdString(server.base_url()));
  dlg._field("access_token")->setText(QStringLiteral("tk_secret"));
  const SeenBox box = answer_box(QStringLiteral("Success"), [&] { dlg._test_btn->click(); });
  EXPECT_TRUE(box.shown);
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].path, "/renders");
  // The access token goes out as a Bearer header to the self-hosted server.
  EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer tk_secret");

  // A check that fails makes no request.
  dlg._field("username")->setText(QStringLiteral("u"));
  dlg._field("password")->setText(QStringLiteral("p"));
  answer_box(QStringLiteral("Error"), [&] { dlg._test_btn->click(); });
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(TargetDialogTest, LiveTestWithAMissingFieldShowsTheRequirement) {
  test::HttpServer server;
  // For its lifetime the service endpoints point at the local server, which is how the telegram
  // request below arrives at /bot123:abc/sendMessage.
  test::ScopedEndpoints endpoints(server);
  TargetDialog dlg;
  dlg._test_btn->click();  // no type: nothing happens, no box
  choose(dlg, "telegram");
  dlg._field("bot_token")->setText(QStringLiteral("123:abc"));
  const SeenBox box = answer_box(QStringLiteral("Error"), [&] { dlg._test_btn->click(); });
  EXPECT_EQ(box.title, QStringLiteral("Error"));
  EXPECT_EQ(box.text, QStringLiteral("Bot Token and Chat ID are required for Telegram."));
  // After the check fails the button has its usual label and is enabled again.
  EXPECT_EQ(dlg._test_btn->text(), QStringLiteral("TEST NOTIFICATION"));
  EXPECT_TRUE(dlg._test_btn->isEnabled());
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(TargetDialogTest, LiveTestReportsTheServiceAnswer) {
  struct Case {
    int status;
    const char* body;
    const char* title;
    const char* text;
  };
  const Case cases[] = {
      {200, R"({"ok":true})", "Success", "✅ Message sent successfully."},
      {400, R"({"ok":false,"description":"Bad Request: <b>chat</b> not found"})", "Failed",
       "❌ Bad Request: <b>chat</b> not found"},
  };
  test::HttpServer server;
  test::ScopedEndpoints endpoints(server);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    // Clears the previous case's route and request log, so the count below covers only this case.
    server.clear();
    server.respond("/bot123:abc/sendMessage", c.status, c.body);
    TargetDialog dlg;
    choose(dlg, "telegram");
    // Token and chat id are trimmed before sending: " 123:abc " becomes the path
    // /bot123:abc/sendMessage and "42 " becomes "42".
    dlg._field("bot_token")->setText(QStringLiteral(" 123:abc "));
    dlg._field("chat_id")->setText(QStringLiteral("42 "));
    const SeenBox box = answer_box(QString::fromUtf8(c.title), [&] { dlg._test_btn->click(); });
    EXPECT_EQ(box.title, QString::fromUtf8(c.title));
    // The service's own description is shown after the cross as literal text, tags included.
    EXPECT_EQ(box.text, QString::fromUtf8(c.text));
    EXPECT_EQ(dlg._test_btn->text(), QStringLiteral("TEST NOTIFICATION"));
    EXPECT_TRUE(dlg._test_btn->isEnabled());
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_EQ(server.requests()[0].json()["chat_id"], "42");
  }
}

// The guide opens beside the editor, on the chosen service, and the editor keeps every value.
TEST_F(TargetDialogTest, GuideOpensBesideTheEditorAndKeepsWhatWasTyped) {
  TargetDialog dlg;
  QStringList guides_shown;
  bool editor_stayed_open = false;
  // Runs inside exec()'s modal loop, once the editor is shown; every step below happens while the
  // editor is modal.
  test::when_modal_shown(QStringLiteral("Add Target"), [&](QWidget* modal) {
    if (modal != &dlg) return;
    dlg._name_input->setText(QStringLiteral("Studio"));
    choose(dlg, "telegram");
    dlg._field("bot_token")->setText(QStringLiteral("123:abc"));
    dlg._guide_btn->click();
    GuideWindow* guide = dlg._guide_window;
    ASSERT_NE(guide, nullptr);
    EXPECT_TRUE(guide->isVisible());
    EXPECT_FALSE(guide->isModal());
    EXPECT_EQ(guide->windowTitle(), QStringLiteral("Setup Guide"));
    guides_shown << guide->page()->_tabs->tabText(guide->page()->_tabs->currentIndex());

    // Another service, the same window, now on that service's guide.
    choose(dlg, "ntfy");
    dlg._guide_btn->click();
    // A second click reuses the open guide and only turns it to the new service's tab.
    EXPECT_EQ(dlg._guide_window, guide);
    guides_shown << guide->page()->_tabs->tabText(guide->page()->_tabs->currentIndex());

    // The non-modal guide must leave the editor visible and still the active modal widget.
    editor_stayed_open = dlg.isVisible() && QApplication::activeModalWidget() == &dlg;
    choose(dlg, "telegram");
    dlg._field("chat_id")->setText(QStringLiteral("42"));
    // Saving accepts the dialog, which ends exec() with Accepted.
    dlg._on_save();
  });
  EXPECT_EQ(dlg.exec(), QDialog::Accepted);
  EXPECT_TRUE(editor_stayed_open);
  EXPECT_EQ(guides_shown, (QStringList{"Telegram (Recommended)", "Ntfy (Recommended)"}));
  const Record data = dlg.data();
  EXPECT_EQ(data["name"], "Studio");
  EXPECT_EQ(data["bot_token"], "123:abc");
  EXPECT_EQ(data["chat_id"], "42");
  // The guide goes with the editor.
  EXPECT_FALSE(dlg._guide_window->isVisible());
}

TEST_F(TargetDialogTest, FollowsTheThemeWhileOpen) {
  ThemeManager themes(QStringLiteral("dark"));
  TargetDialog dlg(nullptr, nullptr, &themes);
  EXPECT_EQ(dlg.styleSheet(), themes.get_stylesheet());
  const QString dark = dlg.styleSheet();
  // Toggling the theme must restyle the already open dialog.
  themes.toggle_theme();
  EXPECT_EQ(dlg.styleSheet(), themes.get_stylesheet());
  EXPECT_NE(dlg.styleSheet(), dark);
}

TEST(LiteralLabelText, OutsideTextNeverBecomesMarkup) {
  const QString samples[] = {QStringLiteral("Unknown target type: email"),
                             QStringLiteral("Unknown target type: <b>email</b>"),
                             QStringLiteral("❌ &lt;img src=x&gt; & more"),
                             QStringLiteral("<!doctype html><h1>x</h1>\nline two")};
  for (const QString& s : samples) {
    // The output may be plain text or escaped markup; either way the text shown must equal the
    // input, and entities already in it, like "&lt;img", must show as written, not be decoded.
    const QString out = literal_label_text(s);
    QString shown = out;
    if (Qt::mightBeRichText(out)) {
      QTextDocument doc;
      doc.setHtml(out);
      shown = doc.toPlainText();
    }
    EXPECT_EQ(shown, s) << s.toStdString();
  }
}

}  // namespace
}  // namespace talvex
