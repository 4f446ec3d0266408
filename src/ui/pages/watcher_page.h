// The Watcher page: choose how to watch (one folder, several folders, one file), start and stop
// each watch, and read what the watches did. The only link between the panels and the engine.
#pragma once

#include <QString>
#include <QWidget>

#include <map>
#include <utility>
#include <vector>

#include "common/record.h"
#include "core/config.h"
#include "engine/engine_window.h"
#include "ui/pages/folder_config_widget.h"

class QPushButton;
class QRadioButton;
class QStackedWidget;
class QTabWidget;
class QTextEdit;
class QVBoxLayout;

namespace talvex {

struct ThemePalette;

class WatcherPage : public QWidget, public EngineWatcherPage {
  Q_OBJECT

 public:
  // `settings` is the main window's own record; the page edits it in place and keeps it in step
  // with the folder records it holds.
  explicit WatcherPage(Record& settings, QWidget* parent = nullptr);

  // The engine window interface.
  void append_log(const QString& html, const QString& folder_id = MAIN_FOLDER_ID) override;
  void set_buttons_state(const QString& folder_id, bool watching) override;
  void connect_requests(QObject* receiver, Requests requests) override;

  // Every panel collects its controls, then one save is requested.
  void flush_config();
  // The logs' lines in `theme`'s colours.
  void recolour_logs(const ThemePalette& theme);

  // The panel of `folder_id`, or nullptr.
  FolderConfigWidget* panel(const QString& folder_id) const;
  // The panels now shown, in the order they were created.
  const std::vector<std::pair<QString, FolderConfigWidget*>>& panels() const {
    return _folder_widgets;
  }
  const std::vector<FolderRecordPtr>& folder_records() const { return _folders; }

  void _add_new_folder_tab();
  void _remove_tab(int index);
  void _toggle_global_log();

  QRadioButton* _radio_folder = nullptr;
  QRadioButton* _radio_multi = nullptr;
  QRadioButton* _radio_file = nullptr;
  QStackedWidget* _stack = nullptr;
  QWidget* _single_view = nullptr;
  QTabWidget* _tabs = nullptr;
  QPushButton* _add_folder_btn = nullptr;
  QPushButton* _log_header = nullptr;
  QTextEdit* _global_log = nullptr;

 signals:
  void start_watching(const QString& folder_id, talvex::Record& folder_settings);
  void stop_watching(const QString& folder_id);
  void save_config(const talvex::Record& settings);
  void request_navigation(const QString& key);

 private:
  QString _current_mode() const;
  void _on_mode_changed(bool checked);
  void _rebuild_mode_ui(const QString& mode);
  void _connect_fw(FolderConfigWidget* panel);
  void _on_fw_config_changed();
  void _refresh_tab_titles();
  void _discard_panels();
  FolderConfigWidget* _make_panel(const QString& id, const QString& mode,
                                  const FolderRecordPtr& record);
  QString _record_title(const Record& record, int index) const;
  // Writes the folder records into the settings record, then asks for the save.
  void _request_save();

  Record& _config;
  // The folder records of multi-folder mode, shared with their panels so that each keeps its
  // identity while others come and go; written back into `watch_folders` on every change.
  std::vector<FolderRecordPtr> _folders;
  std::vector<std::pair<QString, FolderConfigWidget*>> _folder_widgets;
  // Watches the engine reported running, by id, with the record their panel edited; a rebuilt
  // panel for such a record takes the watch's id so that it can still stop it. Only compared.
  std::map<QString, const Record*> _running;
  QVBoxLayout* _single_layout = nullptr;
  bool _loading = false;
};

}  // namespace talvex
