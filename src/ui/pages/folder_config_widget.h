// The form for one watch: what to watch, which file types count, how to notify and when to be
// quiet, with its start and stop buttons and its own activity log. It edits one record in place.
#pragma once

#include <QString>
#include <QWidget>

#include <array>

#include <map>
#include <memory>
#include <string>

#include "common/record.h"

class QFrame;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QSpinBox;
class QTextEdit;
class QTimeEdit;
class QTimer;

namespace talvex {

class QToggleSwitch;
class SegmentedControl;
struct ThemePalette;

// Appends one HTML line to an activity log as a new paragraph. Past 500 paragraphs the first 100
// displayed lines go first, so a long watch never grows the log without bound.
// The engine's colours are the same in both themes and cannot be readable on both: each line
// takes its role's colour from the theme styling `log` instead.
void append_log_line(QTextEdit* log, const QString& html);

// Gives the lines already in `log` their roles' colours in `theme`, after a theme change.
void recolour_log(QTextEdit* log, const ThemePalette& theme);

// The last path component of `path` (the text after its last slash).
QString last_path_component(const QString& path);

// Where the browse dialog opens for the typed text. In file mode: the text when it is an existing
// directory, else its parent part (the text itself without one), the home directory when empty.
// Other modes: the trimmed text as it is (empty lets the dialog choose).
QString browse_start_location(const QString& text, const QString& watch_mode);

class FolderConfigWidget : public QWidget {
  Q_OBJECT

 public:
  // `config` is the record edited in place; `global_config` is the whole settings record, of
  // which only `targets` is read. In single modes both are the same record. `keep_alive`, when
  // given, owns `config` so that it outlives the panel even after it has left the folder list.
  FolderConfigWidget(const QString& folder_id, Record& config, const QString& watch_mode,
                     Record& global_config, std::shared_ptr<Record> keep_alive = nullptr,
                     QWidget* parent = nullptr);

  // Writes the controls into the own record and returns it.
  Record& collect_config();
  void append_log(const QString& html);
  // Stores the state in the record and locks or unlocks the panel.
  void set_buttons_state(bool watching);

  Record& config() { return _config; }
  bool is_watching() const { return _is_watching; }

  // "*.EXR", " ..exr " -> ".exr"; empty when nothing is left.
  static QString _normalize_extension(const QString& text);

  const QString folder_id;
  const QString watch_mode;

  // The controls; reached by the page's tests and the screenshots.
  QWidget* _banner = nullptr;
  QFrame* _target_card = nullptr;
  QFrame* _types_card = nullptr;
  QFrame* _custom_card = nullptr;
  QFrame* _notify_card = nullptr;
  QFrame* _options_card = nullptr;
  QFrame* _controls_card = nullptr;
  QFrame* _log_card = nullptr;
  QLineEdit* _path_edit = nullptr;
  QPushButton* _browse_btn = nullptr;
  QLabel* _path_note = nullptr;
  std::map<std::string, QToggleSwitch*> _preset_boxes;
  QLineEdit* _ext_input = nullptr;
  QPushButton* _add_ext_btn = nullptr;
  QPushButton* _remove_ext_btn = nullptr;
  QListWidget* _custom_list = nullptr;
  QFrame* _ignore_card = nullptr;
  QLineEdit* _ignore_input = nullptr;
  QPushButton* _add_ignore_btn = nullptr;
  QPushButton* _remove_ignore_btn = nullptr;
  QListWidget* _ignore_list = nullptr;
  QLabel* _target_status = nullptr;
  QPushButton* _setup_btn = nullptr;
  QToggleSwitch* _recursive_cb = nullptr;
  QToggleSwitch* _send_file_cb = nullptr;
  QToggleSwitch* _thumb_cb = nullptr;
  QWidget* _thumb_row = nullptr;
  QSpinBox* _thumb_spin = nullptr;
  SegmentedControl* _thumb_unit = nullptr;
  QSpinBox* _wait_spin = nullptr;
  QPushButton* _reset_wait_btn = nullptr;
  // Shown once the path is known to be polled (a network or FUSE folder).
  QWidget* _poll_row = nullptr;
  QSpinBox* _poll_spin = nullptr;
  // Off / Complete / Full, with a line on what the chosen check costs.
  SegmentedControl* _verify_choice = nullptr;
  QLabel* _verify_cost = nullptr;
  // In the order of the progress keys (kProgressControls).
  std::array<QSpinBox*, 3> _progress_spins{};
  QToggleSwitch* _dnd_cb = nullptr;
  QTimeEdit* _dnd_start = nullptr;
  QTimeEdit* _dnd_end = nullptr;
  QPushButton* _start_btn = nullptr;
  QPushButton* _stop_btn = nullptr;
  QTextEdit* _log = nullptr;
  QTimer* _save_timer = nullptr;

  void _browse_target();
  void _add_custom_ext();
  void _remove_selected_custom_ext();
  void _add_ignore_pattern();
  void _remove_selected_ignore_pattern();
  void _remove_current_row(QListWidget* list);
  void _on_start_watching();
  void _on_stop_watching();

 signals:
  void start_watching(const QString& folder_id, talvex::Record& folder_settings);
  void stop_watching(const QString& folder_id);
  void config_changed();
  void request_navigation(const QString& key);

 private:
  void _build_ui();
  void _load_from_config();
  void _fill_controls();
  void _trigger_autosave();
  void _autosave();
  void _update_thumb_spin_box();
  void _update_thumb_settings_ui();
  // Asks, off the GUI thread, whether the path is polled; a share that hangs holds up no window.
  void _check_watch_method();
  QFrame* _make_card(const QString& title, QWidget* parent);
  QPushButton* _make_button(const QString& text, QWidget* parent,
                            const char* variant = "secondary");

  std::shared_ptr<Record> _keep_alive;
  Record& _config;
  Record& _global_config;
  bool _is_watching = false;
  bool _loading_config = false;
  QTimer* _method_timer = nullptr;  // the check waits for a pause in typing
  quint64 _method_checks = 0;       // only the latest check's answer counts
};

}  // namespace talvex
