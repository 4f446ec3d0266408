// The target editor: the fields of one notification target for the chosen service, its setup
// note, download QR codes, the detailed guide beside it, a live test and Save/Cancel. It never
// changes the record it was given; the caller takes the new record from data() after an accepted
// exec().
#pragma once

#include <QDialog>
#include <QString>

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

  // All ten keys in file order, each the trimmed text of its field, shown or hidden; `type` is
  // null while no service is chosen.
  Record data() const;

  // The chosen service key, or empty.
  QString _current_type() const;

  void _on_type_changed();
  // Opens the guide window (once) on the chosen service's guide; the editor stays as it is.
  void _show_guide();
  void _update_topic_qr();
  void _run_test();
  void _on_save();

  SelectionList* _type_list = nullptr;
  QLineEdit* _name_input = nullptr;
  QLineEdit* _bot_token_input = nullptr;
  QLineEdit* _chat_id_input = nullptr;
  QLineEdit* _webhook_input = nullptr;
  QLineEdit* _topic_input = nullptr;
  QLineEdit* _user_key_input = nullptr;
  QLineEdit* _app_token_input = nullptr;
  QLineEdit* _gotify_url_input = nullptr;
  QLineEdit* _gotify_token_input = nullptr;
  QFormLayout* _form = nullptr;
  QTextBrowser* _help_label = nullptr;
  QPushButton* _guide_btn = nullptr;
  QPushButton* _test_btn = nullptr;
  QTabWidget* _qr_tabs = nullptr;
  // Only while ntfy is the chosen type.
  QLabel* _topic_qr_label = nullptr;
  // Null until the guide button is first pressed.
  GuideWindow* _guide_window = nullptr;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  // The requirement text of `type` when one of its fields is empty, else empty.
  QString _missing_fields_text(const QString& type) const;
  void _add_topic_qr_tab();
};

}  // namespace talvex
