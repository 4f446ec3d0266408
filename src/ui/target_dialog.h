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
  // field, shown or hidden; `type` is null while no service is chosen.
  Record data() const;

  // The chosen service key, or empty.
  QString _current_type() const;
  // The input of a service field by record key; null for a key no service reads.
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
  QTextBrowser* _help_label = nullptr;
  QPushButton* _guide_btn = nullptr;
  QPushButton* _test_btn = nullptr;
  QTabWidget* _qr_tabs = nullptr;
  // The QR code of the chosen service's field, such as the ntfy topic; only while such a service
  // is chosen.
  QLabel* _topic_qr_label = nullptr;
  // Null until the guide button is first pressed.
  GuideWindow* _guide_window = nullptr;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  // The requirement text of `type` when one of its fields is empty, else empty.
  QString _missing_fields_text(const QString& type) const;
  void _add_topic_qr_tab(const QString& title, const QString& caption);
};

}  // namespace talvex
