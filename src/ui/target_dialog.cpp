#include "ui/target_dialog.h"

#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRandomGenerator>
#include <QScreen>
#include <QTabWidget>
#include <QTextBrowser>
#include <QTextDocument>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "integrations/client_factory.h"
#include "integrations/target.h"
#include "ui/components/combo_box.h"
#include "ui/glass_utils.h"
#include "ui/message_box.h"
#include "ui/pages/guide_page.h"
#include "ui/qr_utils.h"
#include "ui/service_links.h"
#include "ui/styles.h"
#include "ui/theme.h"

namespace talvex {

namespace {

struct TypeItem {
  const char* label;
  const char* key;
};

constexpr TypeItem kTypes[] = {
    {"Telegram (Recommended)", "telegram"},
    {"Pushover (Robust)", "pushover"},
    {"Gotify (Self-hosted)", "gotify"},
    {"Discord", "discord"},
    {"Slack", "slack"},
    {"Ntfy (Recommended)", "ntfy"},
};

struct QrTab {
  const char* title;
  const char* link;
  const char* caption;
};

std::vector<QrTab> qr_tabs_of(const QString& type) {
  if (type == QLatin1String("telegram"))
    return {{"iOS", links::TELEGRAM_IOS, "Download iOS App"},
            {"Android", links::TELEGRAM_ANDROID, "Download Android App"},
            {"Desktop", links::TELEGRAM_DESKTOP, "Download Desktop App"}};
  if (type == QLatin1String("discord"))
    return {{"Download", links::DISCORD_DOWNLOAD, "Download Discord"}};
  if (type == QLatin1String("slack"))
    return {{"iOS", links::SLACK_IOS, "Download iOS App"},
            {"Android", links::SLACK_ANDROID, "Download Android App"},
            {"Mac", links::SLACK_MAC, "Download Mac App"},
            {"Windows", links::SLACK_WINDOWS, "Download Windows App"},
            {"Linux", links::SLACK_LINUX, "Download Linux App"}};
  if (type == QLatin1String("ntfy"))
    return {{"iOS", links::NTFY_APP_STORE, "Get iOS App"},
            {"Android", links::NTFY_GOOGLE_PLAY, "Get Android App"}};
  if (type == QLatin1String("pushover"))
    return {{"iOS", links::PUSHOVER_IOS, "Get iOS App"},
            {"Android", links::PUSHOVER_ANDROID, "Get Android App"}};
  if (type == QLatin1String("gotify")) return {{"Docs", links::GOTIFY_DOCS, "Gotify Docs"}};
  return {};
}

QString setup_note(const QString& type) {
  QString heading;
  QStringList lines;
  if (type == QLatin1String("telegram")) {
    heading = QStringLiteral("Telegram Setup:");
    lines = {QStringLiteral("1. Message <a href='%1'>@BotFather</a> with <code style='background:"
                            "#88888844; padding:2px; border-radius:4px;'>/newbot</code> to get "
                            "your <b>Bot Token</b>.")
                 .arg(QLatin1String(links::TELEGRAM_BOTFATHER)),
             QStringLiteral("2. Message <a href='%1'>@userinfobot</a> to get your personal "
                            "<b>Chat ID</b>.")
                 .arg(QLatin1String(links::TELEGRAM_USERINFOBOT)),
             QStringLiteral("3. <b>Important:</b> Start a conversation with your new bot before "
                            "testing.")};
  } else if (type == QLatin1String("discord")) {
    heading = QStringLiteral("Discord Setup:");
    lines = {QStringLiteral("1. Go to your Discord Server <b>Settings</b> &gt; "
                            "<b>Integrations</b> &gt; <b>Webhooks</b>."),
             QStringLiteral("2. Click <b>New Webhook</b>, customize it, and choose a channel."),
             QStringLiteral("3. Click <b>Copy Webhook URL</b> and paste it above.")};
  } else if (type == QLatin1String("slack")) {
    heading = QStringLiteral("Slack Setup:");
    lines = {QStringLiteral("1. Go to <b>%1</b> and create an App.")
                 .arg(QLatin1String(links::SLACK_APPS)),
             QStringLiteral("2. Enable <b>Incoming Webhooks</b>."),
             QStringLiteral("3. Click <b>Add New Webhook to Workspace</b>, select a channel, and "
                            "paste the URL here.")};
  } else if (type == QLatin1String("ntfy")) {
    heading = QStringLiteral("Ntfy Setup:");
    lines = {QStringLiteral("1. We generated a secure random topic for you (or you can type your "
                            "own)."),
             QStringLiteral("2. Download the Ntfy app on your phone."),
             QStringLiteral("3. Tap the <b>+</b> button in the app and subscribe to this exact "
                            "Topic Name.")};
  } else if (type == QLatin1String("pushover")) {
    heading = QStringLiteral("Pushover Setup:");
    lines = {QStringLiteral("1. Download Pushover on your phone and create an account."),
             QStringLiteral("2. Copy your <b>User Key</b> from the dashboard."),
             QStringLiteral("3. Create a new Application/API Token to get your <b>App "
                            "Token</b>.")};
  } else if (type == QLatin1String("gotify")) {
    heading = QStringLiteral("Gotify Setup:");
    lines = {QStringLiteral("1. Self-host your Gotify server and access the web UI."),
             QStringLiteral("2. Create a new App and copy the <b>App Token</b>."),
             QStringLiteral("3. Provide your server's full URL and the token.")};
  }
  return QStringLiteral("<b style='font-size: 14px;'>") + heading +
         QStringLiteral("</b><br><div style='margin-top: 6px; line-height: 1.5;'>") +
         lines.join(QStringLiteral("<br>")) + QStringLiteral("</div>");
}

QLineEdit* make_field(QWidget* parent, const Record* target, const char* key,
                      const QString& placeholder, bool masked) {
  auto* field = new QLineEdit(parent);
  if (target) field->setText(QString::fromStdString(get_string(*target, key)));
  field->setPlaceholderText(placeholder);
  if (masked) field->setEchoMode(QLineEdit::Password);
  use_monospace_font(field, 11);
  return field;
}

std::string trimmed(const QLineEdit* field) {
  return field->text().trimmed().toStdString();
}

}  // namespace

QString literal_label_text(const QString& text) {
  if (!Qt::mightBeRichText(text)) return text;
  QString html = text.toHtmlEscaped();
  html.replace(QLatin1Char('\n'), QStringLiteral("<br>"));
  // A leading element keeps the label's automatic format on rich text, so the entities show as
  // the characters they stand for.
  return QStringLiteral("<span>") + html + QStringLiteral("</span>");
}

QString random_topic() {
  const quint32 value = QRandomGenerator::system()->generate();
  return QStringLiteral("talvex-%1").arg(value, 8, 16, QLatin1Char('0'));
}

TargetDialog::TargetDialog(QWidget* parent, const Record* target, ThemeManager* theme_manager)
    : QDialog(parent) {
  setWindowTitle(target ? QStringLiteral("Edit Target") : QStringLiteral("Add Target"));
  setModal(true);
  resize(780, 520);
  apply_glass_to_dialog(this);

  if (theme_manager) {
    setStyleSheet(theme_manager->get_stylesheet());
    connect(theme_manager, &ThemeManager::theme_changed, this,
            [this, theme_manager] { setStyleSheet(theme_manager->get_stylesheet()); });
  }

  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);
  auto* background = new QWidget(this);
  background->setObjectName(QStringLiteral("AppBackground"));
  root->addWidget(background);
  auto* columns = new QHBoxLayout(background);
  columns->setContentsMargins(20, 20, 20, 20);
  columns->setSpacing(24);

  auto* left = new QWidget(background);
  auto* left_layout = new QVBoxLayout(left);
  left_layout->setContentsMargins(0, 0, 0, 0);
  left_layout->setSpacing(16);

  _form = new QFormLayout();
  _form->setLabelAlignment(Qt::AlignLeft);
  _form->setFormAlignment(Qt::AlignTop);
  _form->setHorizontalSpacing(14);
  _form->setVerticalSpacing(12);

  _name_input = new QLineEdit(left);
  if (target) _name_input->setText(QString::fromStdString(get_string(*target, "name")));
  _name_input->setPlaceholderText(QStringLiteral("Studio Group, My Phone, Supervisor…"));

  _type_list = new SelectionList(left);
  for (const TypeItem& item : kTypes)
    _type_list->addItem(QString::fromUtf8(item.label), QString::fromLatin1(item.key));

  _bot_token_input = make_field(left, target, "bot_token",
                                QStringLiteral("123456789:ABCdefGHIjklMNOpqrSTUvwxYZ"), true);
  _chat_id_input =
      make_field(left, target, "chat_id", QStringLiteral("123456789 or -1001234567890"), false);
  _webhook_input = make_field(
      left, target, "webhook_url",
      QStringLiteral(
          "https://discord.com/api/webhooks/... or https://hooks.slack.com/services/..."),
      true);
  _topic_input = make_field(left, target, "topic", QStringLiteral("e.g. talvex-velmo"), false);
  if (_topic_input->text().isEmpty()) _topic_input->setText(random_topic());
  _user_key_input =
      make_field(left, target, "user_key", QStringLiteral("Pushover User Key"), false);
  _app_token_input =
      make_field(left, target, "app_token", QStringLiteral("Pushover API Token"), true);
  _gotify_url_input = make_field(left, target, "gotify_url",
                                 QStringLiteral("https://gotify.yourdomain.com"), false);
  _gotify_token_input = make_field(left, target, "gotify_token", QStringLiteral("App Token"), true);

  _form->addRow(QStringLiteral("Name"), _name_input);
  _form->addRow(QStringLiteral("Type"), _type_list);
  _form->addRow(QStringLiteral("Bot Token"), _bot_token_input);
  _form->addRow(QStringLiteral("Chat ID"), _chat_id_input);
  _form->addRow(QStringLiteral("Webhook URL"), _webhook_input);
  _form->addRow(QStringLiteral("Topic Name"), _topic_input);
  _form->addRow(QStringLiteral("User Key"), _user_key_input);
  _form->addRow(QStringLiteral("API Token/Key"), _app_token_input);
  _form->addRow(QStringLiteral("Server URL"), _gotify_url_input);
  _form->addRow(QStringLiteral("App Token"), _gotify_token_input);
  left_layout->addLayout(_form);

  _help_label = new QTextBrowser(left);
  // Links go to the system browser; the note itself never navigates.
  _help_label->setOpenLinks(false);
  connect(_help_label, &QTextBrowser::anchorClicked, _help_label,
          [](const QUrl& url) { QDesktopServices::openUrl(url); });
  _help_label->setMaximumHeight(120);
  left_layout->addWidget(_help_label);

  _guide_btn = new QPushButton(QStringLiteral("📖 View Detailed Guide"), left);
  _guide_btn->setStyleSheet(
      QStringLiteral("background: transparent; color: #007aff; text-align: left; padding: 5px;"));
  _guide_btn->setCursor(Qt::PointingHandCursor);
  connect(_guide_btn, &QPushButton::clicked, this, &TargetDialog::_show_guide);
  left_layout->addWidget(_guide_btn);

  left_layout->addStretch();

  auto* buttons = new QHBoxLayout();
  _test_btn = new QPushButton(QStringLiteral("TEST NOTIFICATION"), left);
  _test_btn->setProperty("variant", QStringLiteral("accent"));
  connect(_test_btn, &QPushButton::clicked, this, &TargetDialog::_run_test);
  buttons->addWidget(_test_btn);
  buttons->addStretch();
  auto* box = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel, left);
  connect(box, &QDialogButtonBox::accepted, this, &TargetDialog::_on_save);
  connect(box, &QDialogButtonBox::rejected, this, &QDialog::reject);
  buttons->addWidget(box);
  left_layout->addLayout(buttons);

  auto* right = new QWidget(background);
  right->setFixedWidth(300);
  auto* right_layout = new QVBoxLayout(right);
  right_layout->setContentsMargins(0, 0, 0, 0);
  _qr_tabs = new QTabWidget(right);
  right_layout->addWidget(_qr_tabs);

  columns->addWidget(left, 1);
  columns->addWidget(right);

  if (target) {
    // An absent type is the default service; a type that is not text names none.
    const Record* type = find_key(*target, "type");
    if (!type || type->is_string()) {
      const int index = _type_list->findData(QString::fromStdString(target_type(*target)));
      if (index >= 0) _type_list->setCurrentIndex(index);
    }
  }
  connect(_type_list, &SelectionList::currentIndexChanged, this, &TargetDialog::_on_type_changed);
  connect(_topic_input, &QLineEdit::textChanged, this, &TargetDialog::_update_topic_qr);
  _on_type_changed();
}

void TargetDialog::paintEvent(QPaintEvent*) {
  paint_window_background(this);
}

void TargetDialog::_show_guide() {
  if (!_guide_window) {
    _guide_window = new GuideWindow(this);
    connect(this, &QDialog::finished, _guide_window, &QWidget::close);
    // Beside the editor, on the side where it covers the least of it, so the form stays in sight
    // while reading.
    if (const QScreen* screen = this->screen()) {
      const QRect room = screen->availableGeometry();
      const QRect editor = frameGeometry();
      const QSize size = _guide_window->frameGeometry().size();
      const int right =
          std::max(room.left(), std::min(editor.right() + 13, room.right() + 1 - size.width()));
      const int left = std::max(room.left(), editor.left() - 12 - size.width());
      const int covered_right = std::max(0, editor.right() + 1 - right);
      const int covered_left = std::max(0, left + size.width() - editor.left());
      const int top = std::clamp(editor.top(), room.top(),
                                 std::max(room.top(), room.bottom() + 1 - size.height()));
      _guide_window->move(covered_right <= covered_left ? right : left, top);
    }
  }
  _guide_window->page()->show_service(_current_type());
  _guide_window->show();
  _guide_window->raise();
  _guide_window->activateWindow();
}

QString TargetDialog::_current_type() const {
  return _type_list->currentData().toString();
}

void TargetDialog::_on_type_changed() {
  const QString type = _current_type();

  const std::pair<QLineEdit*, const char*> rows[] = {
      {_bot_token_input, "telegram"}, {_chat_id_input, "telegram"},
      {_webhook_input, "discord"},    {_webhook_input, "slack"},
      {_topic_input, "ntfy"},         {_user_key_input, "pushover"},
      {_app_token_input, "pushover"}, {_gotify_url_input, "gotify"},
      {_gotify_token_input, "gotify"}};
  for (const auto& [field, _] : rows) _form->setRowVisible(field, false);
  for (const auto& [field, owner] : rows)
    if (type == QLatin1String(owner)) _form->setRowVisible(field, true);

  while (_qr_tabs->count() > 0) {
    QWidget* page = _qr_tabs->widget(0);
    _qr_tabs->removeTab(0);
    page->deleteLater();
  }
  _topic_qr_label = nullptr;

  if (!type.isEmpty()) {
    _help_label->setHtml(setup_note(type));
    if (type == QLatin1String("ntfy")) _add_topic_qr_tab();
    for (const QrTab& tab : qr_tabs_of(type))
      _qr_tabs->addTab(create_qr_tab(QString::fromLatin1(tab.link), QString::fromUtf8(tab.caption)),
                       QString::fromUtf8(tab.title));
    if (type == QLatin1String("ntfy")) _update_topic_qr();
  }
  _help_label->setVisible(true);
}

void TargetDialog::_add_topic_qr_tab() {
  auto* page = new QWidget();
  auto* layout = new QVBoxLayout(page);
  layout->setAlignment(Qt::AlignCenter);
  _topic_qr_label = new QLabel(page);
  _topic_qr_label->setFixedSize(220, 220);
  _topic_qr_label->setAlignment(Qt::AlignCenter);
  _topic_qr_label->setStyleSheet(
      QStringLiteral("background: white; border-radius: 8px; padding: 10px;"));
  auto* caption = new QLabel(QStringLiteral("Scan to copy topic name"), page);
  caption->setAlignment(Qt::AlignCenter);
  layout->addWidget(_topic_qr_label);
  layout->addWidget(caption);
  _qr_tabs->addTab(page, QStringLiteral("Topic QR"));
}

void TargetDialog::_update_topic_qr() {
  if (_current_type() != QLatin1String("ntfy") || !_topic_qr_label) return;
  const QString topic = _topic_input->text().trimmed();
  if (topic.isEmpty()) {
    _topic_qr_label->clear();
    return;
  }
  try {
    _topic_qr_label->setPixmap(qr_code_pixmap(topic));
  } catch (const std::exception&) {
    // Longer than a QR code holds (a paste gone wrong): no code rather than a crash mid-typing.
    _topic_qr_label->clear();
  }
}

QString TargetDialog::_missing_fields_text(const QString& type) const {
  auto empty = [](const QLineEdit* field) { return field->text().trimmed().isEmpty(); };
  if (type == QLatin1String("telegram") && (empty(_bot_token_input) || empty(_chat_id_input)))
    return QStringLiteral("Bot Token and Chat ID are required for Telegram.");
  if ((type == QLatin1String("discord") || type == QLatin1String("slack")) && empty(_webhook_input))
    return QStringLiteral("Webhook URL is required.");
  if (type == QLatin1String("ntfy") && empty(_topic_input))
    return QStringLiteral("Topic Name is required for Ntfy.");
  if (type == QLatin1String("pushover") && (empty(_user_key_input) || empty(_app_token_input)))
    return QStringLiteral("User Key and App Token are required for Pushover.");
  if (type == QLatin1String("gotify") && (empty(_gotify_url_input) || empty(_gotify_token_input)))
    return QStringLiteral("Server URL and App Token are required for Gotify.");
  return {};
}

void TargetDialog::_run_test() {
  const QString type = _current_type();
  if (type.isEmpty()) return;
  const QString missing = _missing_fields_text(type);
  if (!missing.isEmpty()) {
    CustomMessageBox::critical(this, QStringLiteral("Error"), missing);
    return;
  }
  std::unique_ptr<NotificationClient> client = make_client(data());
  if (!client) return;

  _test_btn->setText(QStringLiteral("TESTING..."));
  _test_btn->setEnabled(false);
  repaint();
  // The button comes back however the test ends.
  struct Restore {
    QPushButton* button;
    ~Restore() {
      button->setText(QStringLiteral("TEST NOTIFICATION"));
      button->setEnabled(true);
    }
  };
  std::pair<bool, std::string> result;
  {
    Restore restore{_test_btn};
    result = client->test_connection();
  }

  const QString message = QString::fromStdString(result.second);
  if (result.first)
    CustomMessageBox::information(this, QStringLiteral("Success"),
                                  literal_label_text(QStringLiteral("✅ ") + message));
  else
    CustomMessageBox::critical(this, QStringLiteral("Failed"),
                               literal_label_text(QStringLiteral("❌ ") + message));
}

void TargetDialog::_on_save() {
  if (_name_input->text().trimmed().isEmpty()) {
    CustomMessageBox::critical(this, QStringLiteral("Error"), QStringLiteral("Name is required."));
    return;
  }
  const QString type = _current_type();
  if (type.isEmpty()) {
    CustomMessageBox::critical(this, QStringLiteral("Error"),
                               QStringLiteral("Please choose a service type."));
    return;
  }
  const QString missing = _missing_fields_text(type);
  if (!missing.isEmpty()) {
    CustomMessageBox::critical(this, QStringLiteral("Error"), missing);
    return;
  }
  accept();
}

Record TargetDialog::data() const {
  const QString type = _current_type();
  Record record = Record::object();
  record["name"] = trimmed(_name_input);
  record["type"] = type.isEmpty() ? Record(nullptr) : Record(type.toStdString());
  record["bot_token"] = trimmed(_bot_token_input);
  record["chat_id"] = trimmed(_chat_id_input);
  record["webhook_url"] = trimmed(_webhook_input);
  record["topic"] = trimmed(_topic_input);
  record["user_key"] = trimmed(_user_key_input);
  record["app_token"] = trimmed(_app_token_input);
  record["gotify_url"] = trimmed(_gotify_url_input);
  record["gotify_token"] = trimmed(_gotify_token_input);
  return record;
}

}  // namespace talvex
