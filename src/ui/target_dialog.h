// The target editor: the fields of one notification target for the chosen service, its setup
// note, download QR codes, the detailed guide beside it, a live test and Save/Cancel. It never
// changes the record it was given; the caller takes the new record from data() after an accepted
// exec().
#pragma once

#include <QDialog>
#include <QString>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/record.h"

class QFormLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;
class QTextBrowser;

namespace talvex {

class GuideWindow;
class SelectionList;
class TargetEventsSection;
class ThemeManager;

// `text` as an automatic-format label shows it, character for character: outside text (a type
// from a hand-written file, a service's error) must not turn a message into markup.
QString literal_label_text(const QString& text);

// "talvex-" and eight lower-case hex digits from the system's cryptographic source.
QString random_topic();

class TargetDialog : public QDialog {
  Q_OBJECT

 public:
  // `target` null: a new target. The record is read here and not kept.
  explicit TargetDialog(QWidget* parent = nullptr, const Record* target = nullptr,
                        ThemeManager* theme_manager = nullptr);

  // "name", "type", then every service field's key in form order, each the trimmed text of its
  // field, shown or hidden; `type` is null while no service is chosen. Then the chosen service's
  // options that are filled in, so a record without them is saved as it was.
  Record data() const;

  // The chosen service key, or empty.
  QString _current_type() const;
  // The input of a service field or option by record key; null for a key no service reads.
  QLineEdit* _field(std::string_view key) const;

  void _on_type_changed();
  // Opens the guide window (once) on the chosen service's guide; the editor stays as it is.
  void _show_guide();
  void _update_topic_qr();
  void _run_test();
  void _on_save();

  SelectionList* _type_list = nullptr;
  QLineEdit* _name_input = nullptr;
  // One input per record key of the service table, in form order; services share a key's input.
  std::vector<std::pair<std::string, QLineEdit*>> _fields;
  QFormLayout* _form = nullptr;
  // The services' optional values, folded under a toggle; only for a service that has any.
  std::vector<std::pair<std::string, QLineEdit*>> _options;
  // Which events the target takes and how urgent they are.
  TargetEventsSection* _events = nullptr;
  QWidget* _options_box = nullptr;
  QPushButton* _options_toggle = nullptr;
  QWidget* _options_body = nullptr;
  QFormLayout* _options_form = nullptr;
  QTextBrowser* _help_label = nullptr;
  QPushButton* _guide_btn = nullptr;
  QPushButton* _test_btn = nullptr;
  QTabWidget* _qr_tabs = nullptr;
  // The QR code of the chosen service's field, such as the ntfy topic; only while such a service
  // is chosen.
  QLabel* _topic_qr_label = nullptr;
  QLabel* _topic_qr_caption = nullptr;
  // Null until the guide button is first pressed.
  GuideWindow* _guide_window = nullptr;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  // The requirement text of `type` when one of its fields is empty, else empty.
  QString _missing_fields_text(const QString& type) const;
  // Why the filled-in options of `type` cannot work together, else empty.
  QString _option_problem(const QString& type) const;
  void _show_options(bool shown);
  // The chosen service's own server as the target names it, trimmed; empty for its usual one.
  QString _own_server() const;
  // The note and the field QR after the server changed.
  void _on_server_changed();
  void _add_topic_qr_tab(const QString& title, const QString& caption);
};

}  // namespace talvex
