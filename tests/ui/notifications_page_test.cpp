/*
 * Tests the notifications settings page: the targets table, the proxy card, delivery results, the
 * add, edit and remove dialogs, and test sends. Each test gets a temporary home, a settings record
 * with an empty targets array, and a page whose save_config signal is counted and written to disk,
 * so tests can check both _saves and the file. A modal is answered by a handler registered before
 * the click that opens it, because the click does not return until the modal closes. Background
 * sends go to a local HTTP server and are observed through the test_finished signal and through
 * standard output captured in a file.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTextDocument>

#include <fcntl.h>
#include <unistd.h>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "core/config.h"
#include "engine/engine.h"
#include "integrations/endpoints.h"
#include "support/http_server.h"
#include "support/temp_home.h"
#include "support/widget_helpers.h"
#include "ui/components/combo_box.h"
#include "ui/message_box.h"
#include "ui/pages/notifications_page.h"
#include "ui/target_dialog.h"

namespace talvex {
namespace {

// What a message box showed. shown stays false in a default value, so a test can tell that no box
// was read.
struct SeenBox {
  bool shown = false;
  QString title;
  QString text;  // as the user reads it
};

// Takes the title and the label text. Text that Qt guesses to be rich is rendered to plain text,
// so escaped markup reads back as the literal characters the user sees, as the unknown-type test
// expects with "<i>email</i>".
SeenBox read_box(CustomMessageBox* box) {
  SeenBox seen{true, box->windowTitle(), box->text_label()->text()};
  if (Qt::mightBeRichText(seen.text)) {
    QTextDocument doc;
    doc.setHtml(seen.text);
    seen.text = doc.toPlainText();
  }
  return seen;
}

// Lets the event loop run for `ms`, long enough for a short-lived modal watcher to give up.
void spin(int ms) {
  // Busy-waits in 10 ms slices of event processing, so timers, queued signals and modal watchers
  // all get to run while the test waits.
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 10);
}

// Standard output goes to a file while this lives, so a test can read the console lines that
// other threads write.
class ConsoleCapture {
 public:
  // Works at the descriptor level, so every write to descriptor 1 from any thread lands in the
  // file. stdout is flushed first so that earlier buffered output goes to the real console and not
  // the file. The original descriptor is kept in _saved, and the opened one is closed once dup2
  // has copied it to descriptor 1.
  explicit ConsoleCapture(const std::filesystem::path& file) : _file(file) {
    std::fflush(stdout);
    _saved = ::dup(STDOUT_FILENO);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  // Flushes before restoring so that lines still in the buffer end up in the file, then puts the
  // saved descriptor back and releases it.
  ~ConsoleCapture() {
    std::fflush(stdout);
    ::dup2(_saved, STDOUT_FILENO);
    ::close(_saved);
  }
  // Copying is forbidden because two copies would restore and close the same saved descriptor
  // twice.
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

  // Rereads the whole file on each call, so it always sees the latest output.
  std::string text() const { return test::read_file(_file); }
  // Runs the event loop until the output holds `line` or `ms` have passed.
  bool wait_for(const std::string& line, int ms) const {
    QElapsedTimer t;
    t.start();
    // The output is checked before each pass of the event loop, and the loop lets queued signals
    // from worker threads be delivered while the test waits.
    while (t.elapsed() < ms) {
      if (text().find(line) != std::string::npos) return true;
      QApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    // A final check after the deadline, so a line written during the last slice still counts.
    return text().find(line) != std::string::npos;
  }

 private:
  std::filesystem::path _file;
  int _saved;
};

class NotificationsPageTest : public ::testing::Test {
 protected:
  // Runs after _home exists, so load_config reads from the temporary home. Clearing targets means
  // each test starts with no targets, whatever the defaults are.
  void SetUp() override {
    _settings = load_config();
    _settings["targets"] = Record::array();
  }

  // A page wired to the settings file as the main window wires it.
  std::unique_ptr<NotificationsPage> make_page() {
    // The page is handed _settings itself; the add test shows that the page's changes land in this
    // very record. With the page as the connection context, the lambda goes away when the page
    // does.
    auto page = std::make_unique<NotificationsPage>(_settings);
    QObject::connect(page.get(), &NotificationsPage::save_config, page.get(),
                     [this](const Record& settings) {
                       ++_saves;
                       save_config(settings);
                     });
    return page;
  }

  // Reads the targets from disk, not from the in-memory record, so a test sees what was actually
  // saved.
  Record file_targets() { return load_config()["targets"]; }

  // Clicks `button`; the modal titled `title` it opens is handed to `answer` (which must close it).
  void click_answering(QPushButton* button, const QString& title,
                       std::function<void(QWidget*)> answer) {
    // The handler has to be registered before the click, because the click returns only after the
    // modal has closed.
    test::when_modal_shown(title, std::move(answer));
    button->click();
  }

  // Clicks `button`, reads the message box titled `title` it opens, runs `while_shown`, then
  // presses the box's button `answer`.
  SeenBox click_and_answer_box(QPushButton* button, const QString& title, const QString& answer,
                               const std::function<void()>& while_shown = {}) {
    SeenBox seen;
    click_answering(button, title, [&](QWidget* modal) {
      auto* box = qobject_cast<CustomMessageBox*>(modal);
      ASSERT_NE(box, nullptr);
      // The box is read before the answer button is pressed, since pressing it closes the box.
      seen = read_box(box);
      if (while_shown) while_shown();
      test::find_button(box, answer)->click();
    });
    return seen;
  }

  // Clicks `button` and reports whether any modal opened (closing it at once).
  bool opens_modal(QPushButton* button) {
    bool opened = false;
    // An empty title with a 200 ms watcher catches any modal. spin(250) then outlasts the watcher,
    // so it cannot catch a modal opened by a later step. The dialog is rejected so the click can
    // return.
    test::if_modal_shown(
        QString(),
        [&opened](QWidget* modal) {
          opened = true;
          qobject_cast<QDialog*>(modal)->reject();
        },
        200);
    button->click();
    spin(250);
    return opened;
  }

  // Gives each test its own home, so the settings file starts out absent.
  test::TempHome _home;
  Record _settings;
  // Counts save_config emissions. A step that writes nothing leaves it unchanged.
  int _saves = 0;
};

// The texts of one column, top to bottom. Every cell must hold an item, or the dereference fails.
QStringList column(QTableWidget* table, int col) {
  QStringList out;
  for (int r = 0; r < table->rowCount(); ++r) out << table->item(r, col)->text();
  return out;
}

// Selects the type by item data. If no item has that data, findData returns -1 and the type list
// is left with no selection. Fields are reached by record key through _field.
void fill_dialog(
    TargetDialog* dlg, const QString& name, const char* type,
    std::initializer_list<std::pair<const char*, const char*>> fields) {  // record key, text
  dlg->_name_input->setText(name);
  dlg->_type_list->setCurrentIndex(dlg->_type_list->findData(QString::fromLatin1(type)));
  for (const auto& [key, value] : fields) dlg->_field(key)->setText(QString::fromUtf8(value));
}

void press_save(TargetDialog* dlg) {
  // Uses the first QDialogButtonBox under the dialog.
  dlg->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Save)->click();
}

TEST_F(NotificationsPageTest, TableShowsDisplayNamesAndDetails) {
  struct Case {
    Record target;
    const char* name;
    const char* detail;
  };
  // Traced outcomes: a numeric name 5 shows as "5". A missing type shows as a Telegram target, and
  // "Telegram" matches regardless of case. An empty name falls back to "<Type> Target". A pushover
  // key is cut to its first eight characters and always gets "...", so "abc" becomes "abc..." and
  // a missing key becomes "Unknown...". An email target has an empty detail.
  const std::vector<Case> cases = {
      {{{"name", "Studio"}, {"type", "telegram"}, {"chat_id", "-100"}}, "Studio", "Chat: -100"},
      {{{"name", 5}, {"type", "telegram"}, {"chat_id", -1001234567890}},
       "5",
       "Chat: -1001234567890"},
      {{{"name", ""}, {"bot_token", "t"}}, "Telegram Target", "Chat: Unknown"},
      {{{"name", "Hand"}, {"type", "Telegram"}, {"chat_id", "7"}}, "Hand", "Chat: 7"},
      {{{"name", "D"}, {"type", "discord"}}, "D", "Webhook configured"},
      {{{"name", "S"}, {"type", "slack"}, {"webhook_url", ""}}, "S", "Webhook configured"},
      {{{"name", ""}, {"type", "ntfy"}, {"topic", "talvex-0a1b2c3d"}},
       "Ntfy Target",
       "Topic: talvex-0a1b2c3d"},
      {{{"name", ""}, {"type", "pushover"}, {"user_key", "abcdefghijkl"}},
       "Pushover Target",
       "User: abcdefgh..."},
      {{{"name", "P"}, {"type", "pushover"}, {"user_key", "abc"}}, "P", "User: abc..."},
      {{{"name", "P2"}, {"type", "pushover"}}, "P2", "User: Unknown..."},
      // Eight characters, not eight bytes.
      {{{"name", "P3"}, {"type", "pushover"}, {"user_key", "äöüßéèàçX"}},
       "P3",
       "User: äöüßéèàç..."},
      {{{"name", "G"}, {"type", "gotify"}, {"gotify_url", ""}}, "G", "URL: "},
      {{{"name", ""}, {"type", "email"}}, "Email Target", ""},
  };
  QStringList names, details;
  // The expected columns are built in the same order as the records are pushed, one row per
  // record.
  for (const Case& c : cases) {
    _settings["targets"].push_back(c.target);
    names << QString::fromUtf8(c.name);
    details << QString::fromUtf8(c.detail);
  }
  auto page = make_page();
  EXPECT_EQ(page->_table->horizontalHeaderItem(0)->text(), QStringLiteral("Target Name"));
  EXPECT_EQ(page->_table->horizontalHeaderItem(1)->text(), QStringLiteral("Detail"));
  EXPECT_EQ(column(page->_table, 0), names);
  EXPECT_EQ(column(page->_table, 1), details);
  // A freshly built table has no current row.
  EXPECT_EQ(page->_table->currentRow(), -1);
}

std::vector<std::string> keys_of(const Record& record) {
  std::vector<std::string> keys;
  // Keys come in the record's own iteration order. The proxy test relies on this being insertion
  // order.
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  return keys;
}

// The program-wide proxy: a usable choice is stored after the older keys, written once, used by
// the next request and shown again by a new page; an address no request could use is refused.
TEST_F(NotificationsPageTest, ConnectionCardStoresAppliesAndRefusesBadAddresses) {
  struct RestoreProxy {
    // Resets the program-wide proxy even when an assertion ends the test early, so later tests do
    // not send their requests through it.
    ~RestoreProxy() { apply_proxy_settings(Record::object()); }
  } restore;
  // The file is written first, so the proxy keys must appear after the keys already stored.
  save_config(_settings);
  const std::vector<std::string> older = keys_of(_settings);
  auto page = make_page();
  EXPECT_EQ(page->_proxy_mode->currentData().toString(), QStringLiteral("environment"));
  EXPECT_TRUE(page->_proxy_fields->isHidden());
  // The mode shows its default and nothing has been edited, so a save attempt writes nothing.
  page->_save_proxy();  // unchanged: nothing written
  EXPECT_EQ(_saves, 0);

  // Index 2 is the address mode, the one stored as "address". It makes the address fields visible.
  page->_proxy_mode->setCurrentIndex(2);
  EXPECT_FALSE(page->_proxy_fields->isHidden());
  // Refused, in order: an empty address, one with no scheme, socks5 (only socks5h is accepted), an
  // unsupported scheme, and a scheme with no host. Each one shows a note and leaves the file and
  // the live proxy untouched.
  for (const char* bad : {"", "proxy.example:3128", "socks5://proxy.example:1080",
                          "ftp://proxy.example", "http://"}) {
    SCOPED_TRACE(bad);
    page->_proxy_address->setText(QString::fromLatin1(bad));
    EXPECT_FALSE(page->_save_proxy());
    EXPECT_FALSE(page->_proxy_note->isHidden());
    EXPECT_TRUE(page->_proxy_note->text().contains(QStringLiteral("proxy")));
  }
  EXPECT_EQ(_saves, 0);
  EXPECT_EQ(find_key(load_config(), "proxy_mode"), nullptr);
  EXPECT_EQ(endpoints::proxy().mode, endpoints::Proxy::kEnvironment);

  for (const char* good :
       {"http://proxy.example:3128", "HTTPS://proxy.example", " socks5h://proxy.example:1080 "}) {
    SCOPED_TRACE(good);
    page->_proxy_address->setText(QString::fromLatin1(good));
    page->_no_proxy->setText(QStringLiteral(" localhost, .studio.lan "));
    // Finishing the edit triggers the save, so each good address is written once: three saves in
    // all.
    emit page->_proxy_address->editingFinished();
    EXPECT_TRUE(page->_proxy_note->isHidden());
    EXPECT_EQ(load_config()["proxy_address"], QString::fromLatin1(good).trimmed().toStdString());
  }
  EXPECT_EQ(_saves, 3);
  const Record stored = load_config();
  std::vector<std::string> expected = older;
  for (const char* key : {"proxy_mode", "proxy_address", "no_proxy"}) expected.push_back(key);
  // The three proxy keys are appended after the older keys, in this order, and no older key moves.
  EXPECT_EQ(keys_of(stored), expected);
  EXPECT_EQ(stored["proxy_mode"], "address");
  EXPECT_EQ(stored["no_proxy"], "localhost, .studio.lan");
  // Saving also applies the proxy at once. The last accepted address is the one in force.
  EXPECT_EQ(endpoints::proxy().mode, endpoints::Proxy::kAddress);
  EXPECT_EQ(endpoints::proxy().address, "socks5h://proxy.example:1080");
  EXPECT_EQ(endpoints::proxy().no_proxy, "localhost, .studio.lan");

  Record reloaded = load_config();
  // A fresh page built from the reloaded file shows the stored mode, address and exclusions again.
  NotificationsPage again(reloaded);
  EXPECT_EQ(again._proxy_mode->currentData().toString(), QStringLiteral("address"));
  EXPECT_FALSE(again._proxy_fields->isHidden());
  EXPECT_EQ(again._proxy_address->text(), QStringLiteral("socks5h://proxy.example:1080"));
  EXPECT_EQ(again._no_proxy->text(), QStringLiteral("localhost, .studio.lan"));

  // Another mode keeps the address for later; a bad one typed meanwhile is not stored.
  page->_proxy_address->setText(QStringLiteral("nonsense"));
  // Index 1 is "none". Switching saves at once but keeps the last good address in the file, so the
  // typed "nonsense" is never stored.
  page->_proxy_mode->setCurrentIndex(1);
  EXPECT_EQ(_saves, 4);
  EXPECT_TRUE(page->_proxy_fields->isHidden());
  EXPECT_EQ(load_config()["proxy_mode"], "none");
  EXPECT_EQ(load_config()["proxy_address"], "socks5h://proxy.example:1080");
  EXPECT_EQ(endpoints::proxy().mode, endpoints::Proxy::kNone);
}

// A result belongs to the row holding the same record: an edited record is another target. The
// time reads short, the date only when it is not today; a long error is cut on the row and whole
// in its tooltip.
TEST_F(NotificationsPageTest, DeliveryResultsShowOnTheRowOfTheSameRecord) {
  const Record a = {{"name", "A"}, {"type", "ntfy"}, {"topic", "a"}};
  const Record b = {{"name", "B"}, {"type", "ntfy"}, {"topic", "b"}};
  _settings["targets"] = Record::array({a, b});
  auto page = make_page();
  page->_table->selectRow(0);
  const QDateTime at(QDate::currentDate(), QTime(14, 5));
  // A fixed earlier day, so that result shows its date next to its time, while a result from today
  // shows only the time.
  const QDateTime earlier(QDate(2026, 3, 4), QTime(9, 7));

  Record edited = a;
  edited["topic"] = "a2";
  // The edited record matches no row, so nothing changes: both details stay plain and row 0 gets
  // no icon.
  page->show_delivery_result(edited, true, {}, at.toMSecsSinceEpoch());
  EXPECT_EQ(column(page->_table, 1), (QStringList{"Topic: a", "Topic: b"}));
  EXPECT_TRUE(page->_table->item(0, 0)->icon().isNull());

  const QString error = QStringLiteral("HTTP 502: ") + QString(100, QLatin1Char('x'));
  page->show_delivery_result(b, false, error, at.toMSecsSinceEpoch());
  page->show_delivery_result(a, true, {}, earlier.toMSecsSinceEpoch());
  // The success for a replaces its row's text, because the later call for a overwrites the row.
  EXPECT_EQ(page->_table->item(0, 1)->text(), QStringLiteral("Topic: a  ·  Delivered 4 Mar 09:07"));
  const QString b_text = page->_table->item(1, 1)->text();
  // The failure text is cut and ends with an ellipsis, so the row is shorter than the error alone,
  // while the tooltip holds the whole error. The failed row gets an icon, and the selection made
  // earlier stays on row 0.
  EXPECT_TRUE(b_text.startsWith(QStringLiteral("Topic: b  ·  Failed 14:05: HTTP 502: xxx")));
  EXPECT_TRUE(b_text.endsWith(QStringLiteral("…")));
  EXPECT_LT(b_text.size(), error.size());
  EXPECT_TRUE(page->_table->item(1, 1)->toolTip().contains(error));
  EXPECT_FALSE(page->_table->item(1, 0)->icon().isNull());
  EXPECT_EQ(page->_table->currentRow(), 0);

  // A later rebuild keeps what each row showed.
  page->_refresh_table();
  EXPECT_EQ(page->_table->item(0, 1)->text(), QStringLiteral("Topic: a  ·  Delivered 4 Mar 09:07"));
  EXPECT_EQ(page->_table->item(1, 1)->text(), b_text);
}

TEST_F(NotificationsPageTest, WithoutASelectedRowTheRowButtonsDoNothing) {
  _settings["targets"].push_back({{"name", "A"}, {"type", "ntfy"}, {"topic", "t"}});
  auto page = make_page();
  // With no row selected, none of the three buttons opens anything, nothing is saved and the
  // target count stays the same.
  for (QPushButton* button : {page->_edit_btn, page->_remove_btn, page->_test_btn}) {
    SCOPED_TRACE(button->text().toStdString());
    EXPECT_FALSE(opens_modal(button));
  }
  EXPECT_EQ(_saves, 0);
  EXPECT_EQ(_settings["targets"].size(), 1u);
}

TEST_F(NotificationsPageTest, AddCancelledChangesNothingAndAcceptedAppendsOneRow) {
  _settings["targets"].push_back(
      {{"name", "First"}, {"type", "ntfy"}, {"topic", "t"}, {"id", "00000000000000f1"}});
  save_config(_settings);
  // The file's bytes are kept so that the cancel case can be shown to leave the file exactly as it
  // was.
  const std::string before = test::read_file(CONFIG_PATH());
  auto page = make_page();

  click_answering(page->_add_btn, QStringLiteral("Add Target"), [](QWidget* modal) {
    auto* dlg = qobject_cast<TargetDialog*>(modal);
    ASSERT_NE(dlg, nullptr);
    EXPECT_EQ(dlg->windowTitle(), QStringLiteral("Add Target"));
    fill_dialog(dlg, QStringLiteral("Half"), "ntfy", {});
    dlg->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Cancel)->click();
  });
  EXPECT_EQ(_saves, 0);
  EXPECT_EQ(test::read_file(CONFIG_PATH()), before);
  EXPECT_EQ(page->_table->rowCount(), 1);

  // Reading the guide half-way loses nothing: the editor stays open with what was typed.
  click_answering(page->_add_btn, QStringLiteral("Add Target"), [](QWidget* modal) {
    auto* dlg = qobject_cast<TargetDialog*>(modal);
    // The name is typed with spaces around it and stored trimmed as "Phone". The guide button
    // leaves the editor open with what was typed.
    fill_dialog(dlg, QStringLiteral(" Phone "), "pushover", {{"user_key", "ukey1234567"}});
    dlg->_guide_btn->click();
    EXPECT_TRUE(dlg->isVisible());
    dlg->_field("app_token")->setText(QStringLiteral("atok"));
    press_save(dlg);
  });
  EXPECT_EQ(_saves, 1);
  EXPECT_EQ(column(page->_table, 0), (QStringList{"First", "Phone"}));
  // The pushover key "ukey1234567" shows its first eight characters followed by "...".
  EXPECT_EQ(column(page->_table, 1), (QStringList{"Topic: t", "User: ukey1234..."}));
  const Record stored = file_targets();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1]["name"], "Phone");
  EXPECT_EQ(stored[1]["type"], "pushover");
  EXPECT_EQ(stored[1]["app_token"], "atok");
  // A new target gets an id of its own, which later edits keep.
  EXPECT_EQ(stored[1]["id"].get<std::string>().size(), 16u);
  EXPECT_NE(stored[1]["id"], stored[0].value("id", ""));
  EXPECT_EQ(stored[1].size(), 12u);
  // The page changed the caller's own record, not a copy.
  EXPECT_EQ(_settings["targets"], stored);
}

TEST_F(NotificationsPageTest, EditReplacesTheRecordInPlace) {
  _settings["targets"].push_back(
      {{"name", "A"}, {"type", "ntfy"}, {"topic", "t"}, {"id", "00000000000000a1"}});
  _settings["targets"].push_back({{"name", "B"},
                                  {"type", "telegram"},
                                  {"bot_token", "1:x"},
                                  {"chat_id", "5"},
                                  {"extra", 1},
                                  {"id", "00000000000000b1"}});
  auto page = make_page();
  page->_table->selectRow(1);

  // The editor opens filled with the selected row's values. Saving replaces that record where it
  // stands, not by appending a new one.
  click_answering(page->_edit_btn, QStringLiteral("Edit Target"), [](QWidget* modal) {
    auto* dlg = qobject_cast<TargetDialog*>(modal);
    ASSERT_NE(dlg, nullptr);
    EXPECT_EQ(dlg->windowTitle(), QStringLiteral("Edit Target"));
    EXPECT_EQ(dlg->_field("chat_id")->text(), QStringLiteral("5"));
    fill_dialog(dlg, QStringLiteral("Group"), "telegram", {{"chat_id", "-9"}});
    press_save(dlg);
  });
  EXPECT_EQ(_saves, 1);
  EXPECT_EQ(column(page->_table, 0), (QStringList{"A", "Group"}));
  EXPECT_EQ(column(page->_table, 1), (QStringList{"Topic: t", "Chat: -9"}));
  // After an edit the table has no current row.
  EXPECT_EQ(page->_table->currentRow(), -1);
  const Record stored = file_targets();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1]["chat_id"], "-9");
  EXPECT_EQ(stored[1]["bot_token"], "1:x");
  // A key the dialog does not know, "extra", is dropped on save. An unchanged field such as
  // bot_token is kept.
  EXPECT_FALSE(stored[1].contains("extra"));
  EXPECT_EQ(stored[1]["id"], "00000000000000b1");  // the same target under its new name
  // The other row's record is left exactly as it was.
  EXPECT_EQ(stored[0], _settings["targets"][0]);
}

TEST_F(NotificationsPageTest, RemoveAsksFirst) {
  _settings["targets"].push_back({{"name", "A"}, {"type", "ntfy"}, {"topic", "t"}});
  _settings["targets"].push_back({{"name", "B"}, {"type", "discord"}, {"webhook_url", "u"}});
  auto page = make_page();

  struct Answer {
    const char* button;
    QStringList rows_after;
    int saves_after;
  };
  // "No" keeps both rows and writes nothing. "Yes" removes the selected first row and saves once.
  // Row 0 is selected again on each pass.
  const Answer answers[] = {{"No", {"A", "B"}, 0}, {"Yes", {"B"}, 1}};
  for (const Answer& a : answers) {
    SCOPED_TRACE(a.button);
    page->_table->selectRow(0);
    SeenBox seen = click_and_answer_box(page->_remove_btn, QStringLiteral("Remove Target"),
                                        QString::fromLatin1(a.button));
    EXPECT_EQ(seen.title, QStringLiteral("Remove Target"));
    EXPECT_EQ(seen.text,
              QStringLiteral("Are you sure you want to remove this notification target?"));
    EXPECT_EQ(column(page->_table, 0), a.rows_after);
    EXPECT_EQ(_saves, a.saves_after);
  }
  const Record stored = file_targets();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["name"], "B");
}

TEST_F(NotificationsPageTest, TestOfAnUnknownTypeWarns) {
  // The type holds markup, so the test checks that the warning shows it as literal text.
  _settings["targets"].push_back({{"name", "Mail"}, {"type", "<i>email</i>"}});
  auto page = make_page();
  page->_table->selectRow(0);
  SeenBox seen =
      click_and_answer_box(page->_test_btn, QStringLiteral("Error"), QStringLiteral("OK"));
  EXPECT_EQ(seen.title, QStringLiteral("Error"));
  EXPECT_EQ(seen.text, QStringLiteral("Unknown target type: <i>email</i>"));
  // After a short spin, no modal is left open once OK has been pressed.
  spin(50);
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

TEST_F(NotificationsPageTest, TestRunsInTheBackgroundAfterTheTestSentBox) {
  struct Case {
    Record target;
    const char* path;
    int status;
    const char* body;
    bool ok;
    const char* line;
  };
  const Case cases[] = {
      {{{"name", "Bad"}, {"type", "telegram"}, {"bot_token", "bad"}, {"chat_id", "1"}},
       "/botbad/sendMessage",
       401,
       R"({"ok":false,"description":"Unauthorized"})",
       false,
       "Failed to send test notification: Unauthorized"},
      {{{"name", "Good"}, {"type", "ntfy"}, {"topic", "talvex-00ff00ff"}},
       "/talvex-00ff00ff",
       200,
       "{}",
       true,
       "Test notification sent successfully to ntfy"},
  };
  test::HttpServer server;
  // For this scope, requests go to the local server.
  test::ScopedEndpoints endpoints(server);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Clearing between cases makes request_count count only this case's request.
    server.clear();
    // Slow enough that the box is up long before the answer.
    server.respond(c.path, test::Reply{c.status, c.body, {}, std::chrono::milliseconds(300)});
    _settings["targets"] = Record::array({c.target});
    auto page = make_page();
    page->_table->selectRow(0);
    int finished = 0;
    // Starts at the opposite of the expected result, so the check fails if the signal never sets
    // it.
    bool result = !c.ok;
    QObject::connect(page.get(), &NotificationsPage::test_finished, page.get(),
                     [&](bool ok, const QString&) {
                       ++finished;
                       result = ok;
                     });

    // Captures from before the click until the end of the case, so the worker's console line lands
    // in the file. Destruction at the end of each pass restores stdout.
    ConsoleCapture console(_home.path() / "stdout.txt");
    int finished_while_box_up = -1;
    SeenBox seen =
        click_and_answer_box(page->_test_btn, QStringLiteral("Test Sent"), QStringLiteral("OK"),
                             [&] { finished_while_box_up = finished; });
    EXPECT_EQ(seen.title, QStringLiteral("Test Sent"));
    EXPECT_EQ(
        seen.text,
        QStringLiteral("A test notification is being sent in the background. Check your device."));
    EXPECT_EQ(finished_while_box_up, 0);

    // Waiting runs the event loop, so the queued test_finished signal is delivered. The extra spin
    // lets the count settle at exactly one.
    EXPECT_TRUE(console.wait_for(c.line, 5000)) << console.text();
    spin(20);
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(result, c.ok);
    EXPECT_EQ(server.request_count(), 1u);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_EQ(_saves, 0);
  }
}

TEST_F(NotificationsPageTest, TestOfARecordMissingARequiredValueFailsToStart) {
  test::HttpServer server;
  test::ScopedEndpoints endpoints(server);
  // An ntfy target without a topic fails before any request: the error box names "topic" and the
  // server sees nothing.
  _settings["targets"].push_back({{"name", "N"}, {"type", "ntfy"}});
  auto page = make_page();
  page->_table->selectRow(0);
  SeenBox seen =
      click_and_answer_box(page->_test_btn, QStringLiteral("Error"), QStringLiteral("OK"));
  EXPECT_EQ(seen.title, QStringLiteral("Error"));
  EXPECT_TRUE(seen.text.startsWith(QStringLiteral("Failed to test target: ")))
      << seen.text.toStdString();
  EXPECT_TRUE(seen.text.contains(QStringLiteral("topic")));
  spin(50);
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(NotificationsPageTest, TestThreadOutlivesThePage) {
  test::HttpServer server;
  test::ScopedEndpoints endpoints(server);
  server.respond("/talvex-late", test::Reply{200, "{}", {}, std::chrono::milliseconds(400)});
  _settings["targets"].push_back({{"name", "Late"}, {"type", "ntfy"}, {"topic", "talvex-late"}});
  auto page = make_page();
  page->_table->selectRow(0);

  ConsoleCapture console(_home.path() / "stdout.txt");
  click_answering(page->_test_btn, QStringLiteral("Test Sent"),
                  [](QWidget* modal) { qobject_cast<QDialog*>(modal)->accept(); });
  // Waits until the request has reached the server, so the page is destroyed while the reply is
  // still pending.
  ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(5)));
  page.reset();  // the window closes while the request is still out

  // The thread still finishes its work and reports on the console; nothing reaches the freed page.
  EXPECT_TRUE(console.wait_for("Test notification sent successfully to ntfy", 5000))
      << console.text();
  // The last spin processes any events left over from the thread. Because the page was the
  // connection context, nothing is delivered to it after it is freed.
  spin(50);
}

}  // namespace
}  // namespace talvex
