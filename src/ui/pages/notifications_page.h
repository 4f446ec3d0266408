// The Notifications page: the settings record's targets in a table, with add, edit, remove and
// a background test. It edits the main window's record in place and asks the window to save.
#pragma once

#include <QObject>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <vector>

#include "common/record.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;

namespace talvex {

class QToggleSwitch;
class FarmCard;
class SegmentedControl;
class ThemeManager;

class NotificationsPage : public QWidget {
  Q_OBJECT

 public:
  // `settings` is the main window's record, held by reference for the page's whole life.
  NotificationsPage(Record& settings, ThemeManager* theme_manager = nullptr,
                    QWidget* parent = nullptr);
  ~NotificationsPage() override;

  // The "Detail" column text of one target.
  static QString _target_detail(const Record& target);

  // The latest delivery result of the target whose record is `target`: its row gets a dot, green
  // or red, and the result after its detail. A row with no result yet shows as before.
  void show_delivery_result(const Record& target, bool delivered, const QString& error,
                            std::int64_t at_ms);

  void _refresh_table();
  void _add_target();
  void _edit_target();
  void _remove_target();
  void _test_target();

  QTableWidget* _table = nullptr;
  QPushButton* _add_btn = nullptr;
  QPushButton* _edit_btn = nullptr;
  QPushButton* _remove_btn = nullptr;
  QPushButton* _test_btn = nullptr;

  // The Connection card: how every request of the program reaches the services.
  SegmentedControl* _proxy_mode = nullptr;
  QWidget* _proxy_fields = nullptr;
  QLineEdit* _proxy_address = nullptr;
  QLineEdit* _no_proxy = nullptr;
  QLabel* _proxy_note = nullptr;
  // Stores the card's choice in the record, applies it and asks for a save when it changed;
  // false, with the reason on the card, for an address no request could use.
  bool _save_proxy();
  // The FARM card: the render-farm manager.
  FarmCard* _farm = nullptr;

  // The Tokens card: whether the file or the system keyring keeps the targets' secrets.
  QToggleSwitch* _keyring_switch = nullptr;
  // Shows the record's choice again (after the window kept the tokens in the file after all).
  void _refresh_keyring_switch();
  // Turning it off says first that the tokens go back into the file.
  void _set_keyring(bool on);

 signals:
  // The whole settings record, after every change of its target list.
  void save_config(const talvex::Record& settings);
  // A background test has ended (its console line is already written). Nothing on the page
  // reacts; it lets a listener know the test thread is done.
  void test_finished(bool ok, const QString& message);

 private:
  // Shared with the test threads: the page while it lives, null once it is gone.
  struct RelayGuard;

  struct DeliveryResult {
    Record target;
    bool delivered = false;
    QString error;
    std::int64_t at_ms = 0;
  };

  Record& _targets();
  QPushButton* _make_button(const QString& text, const char* variant);
  void _show_result_in_row(int row);
  // The name column as wide as its longest name, up to a share of the table.
  void _fit_name_column();
  bool eventFilter(QObject* watched, QEvent* event) override;

  Record& _config;
  ThemeManager* _theme_manager;
  std::shared_ptr<RelayGuard> _relay_guard;
  // One per target record that had an attempt; a record edited since is a new target.
  std::vector<DeliveryResult> _results;
};

}  // namespace talvex
