/*
 * Builds the notifications settings page: a table of targets with add, edit, remove and test
 * buttons, a connection card for the proxy, a switch for keeping tokens in the system keyring, and
 * a farm card. Each change edits the settings record `_config` in place and emits save_config with
 * it. The table is rebuilt from `_config["targets"]`, so row i is targets[i]. Delivery results in
 * `_results` are matched to targets by whole-record equality and shown in that target's row. Tests
 * run on a detached thread that reaches the page only through a shared RelayGuard, whose pointer
 * the destructor clears under its mutex.
 */
#include "ui/pages/notifications_page.h"

#include <QAbstractItemView>
#include <QDateTime>
#include <QEvent>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMetaObject>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTableWidget>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>

#include "common/console.h"
#include "common/palette.h"
#include "common/record_id.h"
#include "engine/engine.h"
#include "engine/settings_secrets.h"
#include "integrations/client_factory.h"
#include "integrations/target.h"
#include "ui/components/combo_box.h"
#include "ui/components/farm_card.h"
#include "ui/components/toggle_switch.h"
#include "ui/message_box.h"
#include "ui/styles.h"
#include "ui/target_dialog.h"

namespace talvex {

// Shared by the page and every test thread. page becomes null when the page is destroyed, and the
// mutex stops a thread's check-and-post from overlapping that.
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
  // A "type" that is not a string is shown as its dumped value; otherwise the type is read through
  // target_type.
  const Record* type = find_key(target, "type");
  if (type && !type->is_string()) return type->dump();
  return target_type(target);
}

QString palette_colour(std::string_view key, std::string_view fallback) {
  // The colour comes from the palette P, falling back to `fallback` when the key is missing there.
  const std::string_view value = P.get(key, fallback);
  return QString::fromUtf8(value.data(), qsizetype(value.size()));
}

QIcon dot_icon(const QString& colour) {
  // The disc is 10 px in a 12 px transparent pixmap, inset by 1 px so its antialiased edge is not
  // clipped.
  QPixmap pixmap(12, 12);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(colour));
  painter.drawEllipse(QRectF(1, 1, 10, 10));
  return QIcon(pixmap);
}

// "14:02" today, "3 Dec 14:02" before.
QString result_time(std::int64_t at_ms) {
  const QDateTime at = QDateTime::fromMSecsSinceEpoch(at_ms);
  // The C locale keeps month names and digits the same whatever the system language.
  const QLocale c = QLocale::c();
  // A result from the current calendar day shows only its time.
  if (at.date() == QDate::currentDate()) return c.toString(at.time(), QStringLiteral("HH:mm"));
  return c.toString(at, QStringLiteral("d MMM HH:mm"));
}

// One of the page's cards, added to `page_layout`: its title, a muted note, and the layout the
// rest of its content goes into.
QVBoxLayout* add_card(QWidget* page, QVBoxLayout* page_layout, const QString& title,
                      const QString& note) {
  // The returned layout's parent widget is this card, and callers use it to parent their own
  // widgets.
  auto* card = new QFrame(page);
  card->setObjectName(QStringLiteral("Card"));
  auto* card_layout = new QVBoxLayout(card);
  card_layout->setContentsMargins(18, 18, 18, 18);
  card_layout->setSpacing(12);
  auto* heading = new QLabel(title, card);
  heading->setObjectName(QStringLiteral("SectionTitle"));
  card_layout->addWidget(heading);
  auto* text = new QLabel(note, card);
  text->setObjectName(QStringLiteral("MutedText"));
  text->setWordWrap(true);
  card_layout->addWidget(text);
  page_layout->addWidget(card);
  return card_layout;
}

// The proxy settings' values; an unknown stored mode counts as the environment's.
const char* const kProxyModes[] = {"environment", "none", "address"};

}  // namespace

NotificationsPage::NotificationsPage(Record& settings, ThemeManager* theme_manager, QWidget* parent)
    : QWidget(parent),
      _config(settings),
      _theme_manager(theme_manager),
      _relay_guard(std::make_shared<RelayGuard>()) {
  // Test threads started from now on can reach the page through the guard.
  _relay_guard->page = this;

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 24, 24, 24);
  layout->setSpacing(18);

  QVBoxLayout* card_layout = add_card(
      this, layout, QStringLiteral("NOTIFICATION TARGETS"),
      QStringLiteral("Configure where you want to receive alerts. You can add Telegram bots, Ntfy "
                     "topics, Discord webhooks, or Slack webhooks."));
  // card_layout's parent widget is the card frame that add_card created.
  QWidget* card = card_layout->parentWidget();

  _table = new QTableWidget(0, 2, card);
  _table->setHorizontalHeaderLabels({QStringLiteral("Target Name"), QStringLiteral("Detail")});
  _table->setSelectionBehavior(QAbstractItemView::SelectRows);
  _table->setSelectionMode(QAbstractItemView::SingleSelection);
  _table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  _table->verticalHeader()->setVisible(false);
  // The name is what a user looks for: it keeps its width, and the detail takes what is left and
  // elides its end. Nothing ever scrolls sideways.
  _table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Fixed);
  _table->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
  _table->horizontalHeader()->setStretchLastSection(false);
  _table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  _table->setTextElideMode(Qt::ElideRight);
  _table->setWordWrap(false);
  // The filter watches the viewport's resizes, so the name column keeps its 45% cap as the table
  // changes width.
  _table->viewport()->installEventFilter(this);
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

  QVBoxLayout* connection_layout = add_card(
      this, layout, QStringLiteral("CONNECTION"),
      QStringLiteral("How Talvex reaches the services. Started from the desktop menu it often sees "
                     "no proxy variables; name the proxy here if your network needs one."));
  QWidget* connection = connection_layout->parentWidget();

  // Item i carries kProxyModes[i] as its data, so indices and stored strings match one-to-one.
  _proxy_mode = new SegmentedControl(connection);
  _proxy_mode->addItem(QStringLiteral("Environment"), QString::fromLatin1(kProxyModes[0]));
  _proxy_mode->addItem(QStringLiteral("No Proxy"), QString::fromLatin1(kProxyModes[1]));
  _proxy_mode->addItem(QStringLiteral("Proxy Address"), QString::fromLatin1(kProxyModes[2]));
  connection_layout->addWidget(_proxy_mode, 0, Qt::AlignLeft);

  _proxy_fields = new QWidget(connection);
  auto* proxy_form = new QFormLayout(_proxy_fields);
  proxy_form->setContentsMargins(0, 0, 0, 0);
  proxy_form->setHorizontalSpacing(14);
  proxy_form->setVerticalSpacing(12);
  // The fields start with the stored values even when hidden, so switching to address mode shows
  // the last address.
  _proxy_address =
      new QLineEdit(QString::fromStdString(get_string(_config, "proxy_address")), _proxy_fields);
  _proxy_address->setPlaceholderText(QStringLiteral("http://proxy.example:3128"));
  use_monospace_font(_proxy_address, 11);
  _no_proxy = new QLineEdit(QString::fromStdString(get_string(_config, "no_proxy")), _proxy_fields);
  _no_proxy->setPlaceholderText(QStringLiteral("localhost, .studio.lan"));
  use_monospace_font(_no_proxy, 11);
  proxy_form->addRow(QStringLiteral("Proxy"), _proxy_address);
  proxy_form->addRow(QStringLiteral("No Proxy For"), _no_proxy);
  connection_layout->addWidget(_proxy_fields);

  _proxy_note = new QLabel(connection);
  _proxy_note->setWordWrap(true);
  _proxy_note->setVisible(false);
  connection_layout->addWidget(_proxy_note);

  const QString stored_mode =
      QString::fromStdString(get_string(_config, "proxy_mode", kProxyModes[0]));
  // A stored string that matches no mode selects nothing here and leaves the control's initial
  // choice.
  for (int i = 0; i < _proxy_mode->count(); ++i)
    if (QLatin1String(kProxyModes[i]) == stored_mode) _proxy_mode->setCurrentIndex(i);
  // The address fields show only in address mode.
  _proxy_fields->setVisible(_proxy_mode->currentData().toString() == QLatin1String(kProxyModes[2]));
  // A mode change or a finished edit in either field saves.
  connect(_proxy_mode, &SegmentedControl::currentIndexChanged, this, [this] { _save_proxy(); });
  connect(_proxy_address, &QLineEdit::editingFinished, this, [this] { _save_proxy(); });
  connect(_no_proxy, &QLineEdit::editingFinished, this, [this] { _save_proxy(); });

  QVBoxLayout* tokens_layout = add_card(
      this, layout, QStringLiteral("TOKENS"),
      QStringLiteral("Bot tokens, webhook addresses and passwords are kept in the settings file, "
                     "readable only by you. In the system keyring they stay out of the file, so "
                     "it can be shared or backed up safely."));
  QWidget* tokens = tokens_layout->parentWidget();
  _keyring_switch = new QToggleSwitch(QStringLiteral("Keep tokens in the system keyring"), tokens);
  tokens_layout->addWidget(_keyring_switch, 0, Qt::AlignLeft);
  // The switch is set before its toggled signal is connected, so its first state does not call
  // _set_keyring.
  _refresh_keyring_switch();
  connect(_keyring_switch, &QToggleSwitch::toggled, this, [this](bool on) { _set_keyring(on); });

  // The farm card edits the same record; its saves go out through this page's signal.
  _farm = new FarmCard(_config, this);
  connect(_farm, &FarmCard::save_config, this, &NotificationsPage::save_config);
  layout->addWidget(_farm);
  layout->addStretch();

  _refresh_table();
}

// Returns false when address mode holds an address that proxy_address_problem rejects. In that
// case the error is shown under the fields and nothing is written, including the mode itself.
bool NotificationsPage::_save_proxy() {
  const std::string mode = _proxy_mode->currentData().toString().toStdString();
  const bool address_mode = mode == kProxyModes[2];
  _proxy_fields->setVisible(address_mode);
  const QString address = _proxy_address->text().trimmed();
  if (address_mode) {
    if (const std::optional<QString> problem = proxy_address_problem(address)) {
      _proxy_note->setText(*problem);
      set_tone(_proxy_note, "error");
      _proxy_note->setVisible(true);
      return false;
    }
  }
  _proxy_note->setVisible(false);

  // Only what differs from the stored choice is written: a file that never named a proxy keeps
  // none, and an address stays stored while another mode is chosen.
  bool changed = false;
  // Each value is compared with what is stored, using the same fallback. Writing "environment" to
  // a file that has no proxy_mode therefore changes nothing.
  const auto put = [&](const char* key, const std::string& value, const char* fallback) {
    if (get_string(_config, key, fallback) == value) return;
    _config[key] = value;
    changed = true;
  };
  put("proxy_mode", mode, kProxyModes[0]);
  // Leaving address mode writes only the mode: choosing "none" after an address keeps
  // proxy_address and no_proxy in the record.
  if (address_mode) {
    put("proxy_address", address.toStdString(), "");
    put("no_proxy", _no_proxy->text().trimmed().toStdString(), "");
  }
  if (changed) {
    // The new proxy settings are applied and saved only when some value really changed.
    apply_proxy_settings(_config);
    emit save_config(_config);
  }
  return true;
}

void NotificationsPage::_refresh_keyring_switch() {
  // The blocker stops this programmatic change from calling _set_keyring.
  const QSignalBlocker quiet(_keyring_switch);
  _keyring_switch->setChecked(secrets_in_keyring(_config));
}

void NotificationsPage::_set_keyring(bool on) {
  // Nothing happens when the switch already matches the record.
  if (on == secrets_in_keyring(_config)) return;
  if (!on) {
    const int answer = CustomMessageBox::question(
        this, QStringLiteral("Tokens Back to the File"),
        QStringLiteral("Talvex will write every token into its settings file again, in plain "
                       "text, and then remove them from the system keyring. Go on?"));
    // Declining puts the switch back to the stored state.
    if (answer != CustomMessageBox::Yes) {
      _refresh_keyring_switch();
      return;
    }
    // Absent rather than false: the file reads as one that never had the setting.
    _config.erase(std::string(kSecretsInKeyring));
  } else {
    _config[std::string(kSecretsInKeyring)] = true;
  }
  // The setting is only stored here; the record is then passed to save_config.
  emit save_config(_config);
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
  // A missing or non-array "targets" is replaced with an empty array in _config, so callers can
  // index and push.
  Record& targets = _config["targets"];
  if (!targets.is_array()) targets = Record::array();
  return targets;
}

QString NotificationsPage::_target_detail(const Record& target) {
  return q(target_detail(target));
}

void NotificationsPage::_refresh_table() {
  // Zero rows drops every item, results included; they are set again from _results below.
  _table->setRowCount(0);
  // Every entry gets a row, so that row i is always targets[i].
  const Record* targets = find_key(_config, "targets");
  if (targets && targets->is_array()) {
    for (const Record& target : *targets) {
      const int row = _table->rowCount();
      _table->insertRow(row);
      const QString name = q(target_display_name(target));
      auto* name_item = new QTableWidgetItem(name);
      name_item->setToolTip(name);
      _table->setItem(row, 0, name_item);
      const QString detail = _target_detail(target);
      auto* detail_item = new QTableWidgetItem(detail);
      detail_item->setToolTip(detail);
      _table->setItem(row, 1, detail_item);
      // A target with a stored result gets its dot and outcome text right away.
      _show_result_in_row(row);
    }
  }
  _fit_name_column();
  // Results of records no longer listed would never show again.
  std::erase_if(_results, [targets](const DeliveryResult& result) {
    return !targets || !targets->is_array() ||
           std::find(targets->begin(), targets->end(), result.target) == targets->end();
  });
  // With no current cell, currentRow is -1 and the edit, remove and test buttons do nothing until
  // a row is picked.
  _table->clearSelection();
  _table->setCurrentCell(-1, -1);
}

void NotificationsPage::show_delivery_result(const Record& target, bool delivered,
                                             const QString& error, std::int64_t at_ms) {
  // There is one result per distinct target record: an equal record updates its entry, a new one
  // is appended.
  auto it = std::find_if(_results.begin(), _results.end(),
                         [&](const DeliveryResult& result) { return result.target == target; });
  if (it == _results.end())
    it = _results.insert(_results.end(), DeliveryResult{target, false, {}, 0});
  it->delivered = delivered;
  it->error = error;
  it->at_ms = at_ms;
  // In place: a table rebuilt under the user would lose the selected row.
  const Record* targets = find_key(_config, "targets");
  if (!targets || !targets->is_array()) return;
  // Every row holding an equal record is updated, and the loop stays within both the list and the
  // table.
  for (std::size_t i = 0; i < targets->size() && int(i) < _table->rowCount(); ++i)
    if ((*targets)[i] == target) _show_result_in_row(int(i));
}

void NotificationsPage::_show_result_in_row(int row) {
  // Callers pass only rows that exist in an array "targets", so the lookup and index are not
  // checked here.
  const Record& target = (*find_key(_config, "targets"))[std::size_t(row)];
  const auto it = std::find_if(_results.begin(), _results.end(), [&](const DeliveryResult& result) {
    return result.target == target;
  });
  if (it == _results.end()) return;
  QString text = it->delivered ? QStringLiteral("Delivered %1").arg(result_time(it->at_ms))
                               : QStringLiteral("Failed %1").arg(result_time(it->at_ms));
  QString tip = QLocale::c().toString(QDateTime::fromMSecsSinceEpoch(it->at_ms),
                                      QStringLiteral("yyyy-MM-dd HH:mm:ss"));
  if (!it->delivered && !it->error.isEmpty()) {
    // Service answers can be long; the whole text is in the tooltip.
    constexpr qsizetype kShown = 60;
    // An error longer than 60 characters keeps its first 59 plus an ellipsis, for 60 in all.
    text +=
        QStringLiteral(": ") +
        (it->error.size() > kShown ? it->error.left(kShown - 1) + QStringLiteral("…") : it->error);
    tip += QStringLiteral("\n") + it->error;
  }
  QTableWidgetItem* name = _table->item(row, 0);
  // A delivered result gets a green dot and a failed one a red dot, each falling back to a fixed
  // colour when the palette lacks the key.
  name->setIcon(dot_icon(it->delivered ? palette_colour("green", "#30d158")
                                       : palette_colour("red", "#ff453a")));
  // The dot's colour is not its only sign: a tooltip and the cell's accessible name say it too.
  const QString display_name = q(target_display_name(target));
  const QString outcome = it->delivered ? QStringLiteral("delivered") : QStringLiteral("failed");
  name->setToolTip(display_name + QStringLiteral("\nLast delivery: ") + outcome);
  name->setData(Qt::AccessibleTextRole,
                display_name + QStringLiteral(", last delivery ") + outcome);
  QTableWidgetItem* detail = _table->item(row, 1);
  const QString detail_text = _target_detail(target) + QStringLiteral("  ·  ") + text;
  detail->setText(detail_text);
  detail->setToolTip(detail_text + QStringLiteral("\n") + tip);
  // The dot icon widens the name's contents, so the column is fitted again.
  _fit_name_column();
}

void NotificationsPage::_fit_name_column() {
  QHeaderView* header = _table->horizontalHeader();
  // The header's own hint is the minimum, so the title is never cut.
  const int header_width = header->sectionSizeHint(0);
  // The view's own hint is protected in the table class, public in its base.
  const int wanted =
      std::max(header_width, static_cast<QAbstractItemView*>(_table)->sizeHintForColumn(0));
  // A very long name gives way, elided with its tooltip, so the detail keeps some room.
  constexpr double kNameShare = 0.45;
  // For example, a 600 px viewport caps the column at 270 px, so a name wanting 320 px gets 270 px
  // and elides.
  const int cap = std::max(header_width, int(_table->viewport()->width() * kNameShare));
  header->resizeSection(0, std::min(wanted, cap));
}

bool NotificationsPage::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _table->viewport() && event->type() == QEvent::Resize) _fit_name_column();
  // The event is passed on, so the viewport still handles its resize.
  return QWidget::eventFilter(watched, event);
}

void NotificationsPage::_add_target() {
  TargetDialog dialog(this, nullptr, _theme_manager);
  // A cancelled dialog leaves the record unchanged.
  if (dialog.exec() != QDialog::Accepted) return;
  Record added = dialog.data();
  // Each new target gets a fresh id.
  added["id"] = new_record_id();
  _targets().push_back(std::move(added));
  _refresh_table();
  emit save_config(_config);
}

void NotificationsPage::_edit_target() {
  const int row = _table->currentRow();
  // Without a current row, or with one past the list's end, nothing happens.
  if (row < 0 || row >= int(_targets().size())) return;
  // A copy, so the dialog reads a record that the write below cannot touch.
  const Record existing = _targets()[std::size_t(row)];
  TargetDialog dialog(this, &existing, _theme_manager);
  if (dialog.exec() != QDialog::Accepted) return;
  // The same target under its new name, token or urgency: its deliveries keep their place.
  Record edited = dialog.data();
  // The edited record keeps the id of the one it replaces.
  edited["id"] = record_id(existing);
  _targets()[std::size_t(row)] = std::move(edited);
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
  // Erasing by index works because row i is targets[i]; the refresh then drops that target's
  // results.
  _targets().erase(std::size_t(row));
  _refresh_table();
  emit save_config(_config);
}

void NotificationsPage::_test_target() {
  const int row = _table->currentRow();
  if (row < 0 || row >= int(_targets().size())) return;
  // The thread and the messages work from a copy of the target.
  const Record target = _targets()[std::size_t(row)];
  const std::string type = target_type(target);

  try {
    std::unique_ptr<NotificationClient> client = make_client_unchecked(target);
    // A null client means the type is not known, and no thread is started.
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
        // Exceptions become the message, so the thread always reaches the report below.
        std::tie(ok, message) = client->test_connection();
      } catch (const std::exception& e) {
        message = e.what();
      } catch (...) {
        message = "unknown error";
      }
      // The client is destroyed on this thread, before logging and relaying.
      client.reset();
      console_line(ok ? "Test notification sent successfully to " + type
                      : "Failed to send test notification: " + message);

      // The lock is held while posting, so the destructor cannot clear page between the check and
      // the post.
      std::lock_guard lock(guard->mutex);
      if (NotificationsPage* page = guard->page) {
        // The queued call runs on the page's thread, where emitting test_finished touches only the
        // page.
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

  // This box appears as soon as the thread starts, before the test has a result.
  CustomMessageBox::information(
      this, QStringLiteral("Test Sent"),
      QStringLiteral("A test notification is being sent in the background. Check your device."));
}

}  // namespace talvex
