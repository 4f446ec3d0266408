#include "ui/pages/notifications_page.h"

#include <QAbstractItemView>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMetaObject>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

#include "common/console.h"
#include "integrations/client_factory.h"
#include "integrations/target.h"
#include "ui/message_box.h"
#include "ui/target_dialog.h"

namespace talvex {

struct NotificationsPage::RelayGuard {
  std::mutex mutex;
  NotificationsPage* page = nullptr;
};

namespace {

QString q(const std::string& text) {
  return QString::fromStdString(text);
}

// The type as the user wrote it, for messages: a hand-written non-text type shows as written.
std::string type_text(const Record& target) {
  const Record* type = find_key(target, "type");
  if (type && !type->is_string()) return type->dump();
  return target_type(target);
}

}  // namespace

NotificationsPage::NotificationsPage(Record& settings, ThemeManager* theme_manager, QWidget* parent)
    : QWidget(parent),
      _config(settings),
      _theme_manager(theme_manager),
      _relay_guard(std::make_shared<RelayGuard>()) {
  _relay_guard->page = this;

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 24, 24, 24);
  layout->setSpacing(18);

  auto* card = new QFrame(this);
  card->setObjectName(QStringLiteral("Card"));
  auto* card_layout = new QVBoxLayout(card);
  card_layout->setContentsMargins(18, 18, 18, 18);
  card_layout->setSpacing(12);
  auto* title = new QLabel(QStringLiteral("NOTIFICATION TARGETS"), card);
  title->setObjectName(QStringLiteral("SectionTitle"));
  card_layout->addWidget(title);

  auto* note = new QLabel(
      QStringLiteral("Configure where you want to receive alerts. You can add Telegram bots, Ntfy "
                     "topics, Discord webhooks, or Slack webhooks."),
      card);
  note->setObjectName(QStringLiteral("MutedText"));
  note->setWordWrap(true);
  card_layout->addWidget(note);

  _table = new QTableWidget(0, 2, card);
  _table->setHorizontalHeaderLabels({QStringLiteral("Target Name"), QStringLiteral("Detail")});
  _table->setSelectionBehavior(QAbstractItemView::SelectRows);
  _table->setSelectionMode(QAbstractItemView::SingleSelection);
  _table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  _table->verticalHeader()->setVisible(false);
  _table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
  _table->horizontalHeader()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
  _table->horizontalHeader()->setStretchLastSection(false);
  card_layout->addWidget(_table);

  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(10);
  _add_btn = _make_button(QStringLiteral("ADD TARGET"), "accent");
  _edit_btn = _make_button(QStringLiteral("EDIT"), "secondary");
  _remove_btn = _make_button(QStringLiteral("REMOVE"), "secondary");
  _test_btn = _make_button(QStringLiteral("TEST NOTIFICATION"), "secondary");
  for (QPushButton* b : {_add_btn, _edit_btn, _remove_btn, _test_btn}) buttons->addWidget(b);
  buttons->addStretch();
  card_layout->addLayout(buttons);

  connect(_add_btn, &QPushButton::clicked, this, &NotificationsPage::_add_target);
  connect(_edit_btn, &QPushButton::clicked, this, &NotificationsPage::_edit_target);
  connect(_remove_btn, &QPushButton::clicked, this, &NotificationsPage::_remove_target);
  connect(_test_btn, &QPushButton::clicked, this, &NotificationsPage::_test_target);

  layout->addWidget(card);
  layout->addStretch();

  _refresh_table();
}

NotificationsPage::~NotificationsPage() {
  // From here on a test thread that finishes posts nothing; anything it already posted goes
  // with the page's pending events.
  std::lock_guard lock(_relay_guard->mutex);
  _relay_guard->page = nullptr;
}

QPushButton* NotificationsPage::_make_button(const QString& text, const char* variant) {
  auto* button = new QPushButton(text, this);
  button->setProperty("variant", QString::fromLatin1(variant));
  return button;
}

Record& NotificationsPage::_targets() {
  Record& targets = _config["targets"];
  if (!targets.is_array()) targets = Record::array();
  return targets;
}

QString NotificationsPage::_target_detail(const Record& target) {
  return q(target_detail(target));
}

void NotificationsPage::_refresh_table() {
  _table->setRowCount(0);
  // Every entry gets a row, so that row i is always targets[i].
  const Record* targets = find_key(_config, "targets");
  if (targets && targets->is_array()) {
    for (const Record& target : *targets) {
      const int row = _table->rowCount();
      _table->insertRow(row);
      _table->setItem(row, 0, new QTableWidgetItem(q(target_display_name(target))));
      _table->setItem(row, 1, new QTableWidgetItem(_target_detail(target)));
    }
  }
  _table->clearSelection();
  _table->setCurrentCell(-1, -1);
}

void NotificationsPage::_add_target() {
  TargetDialog dialog(this, nullptr, _theme_manager);
  if (dialog.exec() != QDialog::Accepted) return;
  _targets().push_back(dialog.data());
  _refresh_table();
  emit save_config(_config);
}

void NotificationsPage::_edit_target() {
  const int row = _table->currentRow();
  if (row < 0 || row >= int(_targets().size())) return;
  const Record existing = _targets()[std::size_t(row)];
  TargetDialog dialog(this, &existing, _theme_manager);
  if (dialog.exec() != QDialog::Accepted) return;
  _targets()[std::size_t(row)] = dialog.data();
  _refresh_table();
  emit save_config(_config);
}

void NotificationsPage::_remove_target() {
  const int row = _table->currentRow();
  if (row < 0 || row >= int(_targets().size())) return;
  const int answer = CustomMessageBox::question(
      this, QStringLiteral("Remove Target"),
      QStringLiteral("Are you sure you want to remove this notification target?"));
  if (answer != CustomMessageBox::Yes) return;
  _targets().erase(std::size_t(row));
  _refresh_table();
  emit save_config(_config);
}

void NotificationsPage::_test_target() {
  const int row = _table->currentRow();
  if (row < 0 || row >= int(_targets().size())) return;
  const Record target = _targets()[std::size_t(row)];
  const std::string type = target_type(target);

  try {
    std::unique_ptr<NotificationClient> client = make_client_unchecked(target);
    if (!client) {
      CustomMessageBox::warning(
          this, QStringLiteral("Error"),
          literal_label_text(QStringLiteral("Unknown target type: ") + q(type_text(target))));
      return;
    }
    // The thread owns its client and reaches the page only through the guard, so it may
    // outlive the page and the window.
    std::thread([client = std::move(client), type, guard = _relay_guard]() mutable {
      bool ok = false;
      std::string message;
      try {
        std::tie(ok, message) = client->test_connection();
      } catch (const std::exception& e) {
        message = e.what();
      } catch (...) {
        message = "unknown error";
      }
      client.reset();
      console_line(ok ? "Test notification sent successfully to " + type
                      : "Failed to send test notification: " + message);

      std::lock_guard lock(guard->mutex);
      if (NotificationsPage* page = guard->page) {
        QMetaObject::invokeMethod(
            page, [page, ok, text = q(message)] { emit page->test_finished(ok, text); },
            Qt::QueuedConnection);
      }
    }).detach();
  } catch (const std::exception& e) {
    CustomMessageBox::critical(this, QStringLiteral("Error"),
                               literal_label_text(QStringLiteral("Failed to test target: ") +
                                                  QString::fromUtf8(e.what())));
    return;
  }

  CustomMessageBox::information(
      this, QStringLiteral("Test Sent"),
      QStringLiteral("A test notification is being sent in the background. Check your device."));
}

}  // namespace talvex
