/*
 * Builds the watcher page: three mode radios, a stack that shows either one panel for the
 * top-level record or one tab per folder record, and a collapsible global log. Every mode change
 * discards all panels and builds new ones from the records, so panels never outlive a mode. Panel
 * signals are relayed as the page's own, and every change writes `_folders` back into the settings
 * record before `save_config` is emitted. `_running` maps the ids of running watches to the
 * records they edit, so a rebuilt panel for such a record takes over the running watch's id.
 */
#include "ui/pages/watcher_page.h"

#include <QButtonGroup>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QRandomGenerator>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

#include "ui/message_box.h"
#include "ui/styles.h"

namespace talvex {

namespace {

// The stored values of "watch_mode"; the constructor and `_current_mode` read anything else as
// kFolder.
const QString kFolder = QStringLiteral("folder");
const QString kMulti = QStringLiteral("multi_folder");
const QString kFile = QStringLiteral("file");

// The arrow shows whether the log is expanded; `_toggle_global_log` picks the text from the new
// visibility.
QString log_header_text(bool shown) {
  return shown ? QStringLiteral("▼ GLOBAL ACTIVITY LOG") : QStringLiteral("▶ GLOBAL ACTIVITY LOG");
}

// Eight zero-padded lowercase hex digits from the system generator; a value of 0xa3f91c gives
// "00a3f91c". Appended to a panel id to set it apart from other ids.
QString random_suffix() {
  return QStringLiteral("%1").arg(QRandomGenerator::system()->generate(), 8, 16, QLatin1Char('0'));
}

// The folder's "path" field as a QString, used for tab titles and log prefixes.
QString record_path(const Record& record) {
  return QString::fromStdString(get_string(record, "path"));
}

}  // namespace

// `_folders` is filled from the settings before any widget exists. The constructor then builds the
// widgets, clears stale watch flags and settles the mode, and only then builds the panels.
WatcherPage::WatcherPage(Record& settings, QWidget* parent)
    : QWidget(parent), _config(settings), _folders(take_folder_records(settings)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 24, 24, 24);

  auto* mode_card = new QFrame(this);
  mode_card->setObjectName(QStringLiteral("Card"));
  auto* mode_layout = new QVBoxLayout(mode_card);
  mode_layout->setContentsMargins(18, 18, 18, 18);
  mode_layout->setSpacing(12);
  auto* mode_title = new QLabel(QStringLiteral("WATCH MODE"), mode_card);
  mode_title->setObjectName(QStringLiteral("SectionTitle"));
  mode_layout->addWidget(mode_title);
  auto* radio_row = new QHBoxLayout();
  radio_row->setSpacing(18);
  _radio_folder = new QRadioButton(QStringLiteral("Folder"), mode_card);
  _radio_multi = new QRadioButton(QStringLiteral("Multiple Folders"), mode_card);
  _radio_file = new QRadioButton(QStringLiteral("Single File"), mode_card);
  // The group keeps the three radios exclusive. Every toggle reaches `_on_mode_changed`, which
  // acts only for the radio that turns on.
  auto* group = new QButtonGroup(this);
  for (QRadioButton* radio : {_radio_folder, _radio_multi, _radio_file}) {
    group->addButton(radio);
    radio_row->addWidget(radio);
    connect(radio, &QRadioButton::toggled, this, &WatcherPage::_on_mode_changed);
  }
  radio_row->addStretch();
  mode_layout->addLayout(radio_row);
  layout->addWidget(mode_card);

  // Index 0 holds the single panel of folder and file modes, index 1 the tab widget of multi mode;
  // `_rebuild_mode_ui` picks the index.
  _stack = new QStackedWidget(this);
  _single_view = new QWidget(_stack);
  _single_layout = new QVBoxLayout(_single_view);
  auto* tab_view = new QWidget(_stack);
  auto* tab_layout = new QVBoxLayout(tab_view);
  tab_layout->setContentsMargins(0, 0, 0, 0);
  _tabs = new QTabWidget(tab_view);
  // A close request goes through `_remove_tab`, which may refuse it.
  _tabs->setTabsClosable(true);
  connect(_tabs, &QTabWidget::tabCloseRequested, this, &WatcherPage::_remove_tab);
  _add_folder_btn = new QPushButton(QStringLiteral("+ Add Folder"), _tabs);
  _add_folder_btn->setProperty("variant", QStringLiteral("accent"));
  connect(_add_folder_btn, &QPushButton::clicked, this, &WatcherPage::_add_new_folder_tab);
  _tabs->setCornerWidget(_add_folder_btn, Qt::TopRightCorner);
  tab_layout->addWidget(_tabs);
  _stack->addWidget(_single_view);
  _stack->addWidget(tab_view);
  layout->addWidget(_stack, 1);

  auto* log_card = new QFrame(this);
  log_card->setObjectName(QStringLiteral("Card"));
  auto* log_layout = new QVBoxLayout(log_card);
  log_layout->setContentsMargins(18, 18, 18, 18);
  _log_header = new QPushButton(log_header_text(false), log_card);
  _log_header->setObjectName(QStringLiteral("SectionTitle"));
  _log_header->setStyleSheet(
      QStringLiteral("text-align: left; background: transparent; border: none;"));
  _log_header->setCursor(Qt::PointingHandCursor);
  connect(_log_header, &QPushButton::clicked, this, &WatcherPage::_toggle_global_log);
  _global_log = new QTextEdit(log_card);
  _global_log->setReadOnly(true);
  _global_log->setAcceptRichText(true);
  _global_log->setMinimumHeight(120);
  _global_log->setMaximumHeight(150);
  use_monospace_font(_global_log, 10);
  // The log starts hidden, matching the "▶" header text.
  _global_log->setVisible(false);
  log_layout->addWidget(_log_header);
  log_layout->addWidget(_global_log);
  layout->addWidget(log_card);

  // No watch runs before the engine starts one: a flag stored while a watch ran in an earlier run
  // (the window closed mid-watch) must not lock a panel.
  if (get_bool(_config, "is_watching", false)) _config["is_watching"] = false;
  // The folder records are stored again only when some flag was actually cleared.
  bool cleared = false;
  for (const FolderRecordPtr& folder : _folders) {
    if (!get_bool(*folder, "is_watching", false)) continue;
    (*folder)["is_watching"] = false;
    cleared = true;
  }
  if (cleared) store_folder_records(_config, _folders);

  // A stored mode outside the three is shown, and from now on stored, as "folder".
  _loading = true;
  const QString stored = QString::fromStdString(get_string(_config, "watch_mode", "folder"));
  // A stored "multi_folder" or "file" is kept; "" or any other value becomes "folder".
  const QString mode = stored == kMulti || stored == kFile ? stored : kFolder;
  // The key is written only when it is missing or was normalised; no save is requested here, the
  // record is only changed in place.
  if (!find_key(_config, "watch_mode") || stored != mode)
    _config["watch_mode"] = mode.toStdString();
  (mode == kMulti ? _radio_multi : mode == kFile ? _radio_file : _radio_folder)->setChecked(true);
  _loading = false;
  _rebuild_mode_ui(mode);
}

// Reads the mode from the radios; when neither file nor multi is checked, the mode is folder.
QString WatcherPage::_current_mode() const {
  if (_radio_file->isChecked()) return kFile;
  if (_radio_multi->isChecked()) return kMulti;
  return kFolder;
}

void WatcherPage::_on_mode_changed(bool checked) {
  // A switch turns one button off and another on; the mode changes once, with the second.
  if (!checked || _loading) return;
  // An edit still waiting for its autosave goes into its record now: the panels are about to be
  // discarded, and in single modes a later collect would write the old mode back.
  for (auto& [id, panel] : _folder_widgets) {
    // Only panels with a running timer still hold uncollected edits; the others have already
    // written their records.
    if (!panel->_save_timer->isActive()) continue;
    panel->_save_timer->stop();
    panel->collect_config();
  }
  // The mode is read after the pending edits are collected, so that this write is the last one to
  // reach "watch_mode".
  const QString mode = _current_mode();
  _config["watch_mode"] = mode.toStdString();
  _request_save();
  _rebuild_mode_ui(mode);
}

// Panels are not deleted at once: `deleteLater` leaves the deletion to the event loop.
void WatcherPage::_discard_panels() {
  for (auto& [id, panel] : _folder_widgets) {
    // A pending autosave or a late signal must not reach the page from a discarded panel.
    panel->_save_timer->stop();
    disconnect(panel, nullptr, this, nullptr);
    panel->hide();
    panel->deleteLater();
  }
  // `removeTab` only detaches the widgets, and deleting a layout item does not delete its widget;
  // the panels themselves go through the `deleteLater` above.
  _folder_widgets.clear();
  while (_tabs->count() > 0) _tabs->removeTab(0);
  while (QLayoutItem* item = _single_layout->takeAt(0)) delete item;
}

// With a record, the panel edits `*record`, holds the shared pointer and lives under `_tabs`.
// Without one, it edits `_config` itself and lives under `_single_view`.
FolderConfigWidget* WatcherPage::_make_panel(const QString& id, const QString& mode,
                                             const FolderRecordPtr& record) {
  // Single modes edit the top-level record itself; a folder record is shared with its panel.
  FolderConfigWidget* panel =
      record ? new FolderConfigWidget(id, *record, mode, _config, record, _tabs)
             : new FolderConfigWidget(id, _config, mode, _config, nullptr, _single_view);
  _connect_fw(panel);
  // Kept in creation order; `panel()` searches this list.
  _folder_widgets.emplace_back(id, panel);
  return panel;
}

void WatcherPage::_rebuild_mode_ui(const QString& mode) {
  _discard_panels();
  // Folder and file modes share one panel on the top-level record, under MAIN_FOLDER_ID.
  if (mode == kFolder || mode == kFile) {
    _stack->setCurrentIndex(0);
    _single_layout->addWidget(_make_panel(MAIN_FOLDER_ID, mode, nullptr));
    return;
  }

  _stack->setCurrentIndex(1);
  // Multi mode always shows at least one folder: an empty list gets a fresh record and a save.
  if (_folders.empty()) {
    _folders.push_back(std::make_shared<Record>(new_folder_record(_config)));
    _request_save();
  }
  for (int i = 0; i < static_cast<int>(_folders.size()); ++i) {
    const FolderRecordPtr& record = _folders[static_cast<std::size_t>(i)];
    // A record whose watch still runs keeps that watch's id, so its STOP and its log lines
    // still reach it; no other panel may take that id.
    QString id;
    for (const auto& [running_id, running_record] : _running)
      if (running_record == record.get()) id = running_id;
    if (id.isEmpty()) {
      // The third record gets "folder_2". If a running watch or a panel built earlier in this loop
      // already holds that id, it becomes "folder_2_" plus eight hex digits.
      id = QStringLiteral("folder_%1").arg(i);
      if (_running.count(id) || panel(id)) id += QLatin1Char('_') + random_suffix();
    }
    FolderConfigWidget* p = _make_panel(id, mode, record);
    _tabs->addTab(p, _record_title(*record, i));
  }
  // The first tab is current after every rebuild.
  _tabs->setCurrentIndex(0);
  // A panel that loaded a record without `is_watching` has just added it.
  store_folder_records(_config, _folders);
}

// The start relay stores the folder records after the emit so that whatever the receiver wrote
// into `folder_settings` is saved too.
void WatcherPage::_connect_fw(FolderConfigWidget* panel) {
  connect(panel, &FolderConfigWidget::start_watching, this,
          [this](const QString& folder_id, Record& folder_settings) {
            emit start_watching(folder_id, folder_settings);
            // The panel collected, and the engine may have written the absolute path back.
            store_folder_records(_config, _folders);
          });
  connect(panel, &FolderConfigWidget::stop_watching, this, &WatcherPage::stop_watching);
  connect(panel, &FolderConfigWidget::request_navigation, this, &WatcherPage::request_navigation);
  connect(panel, &FolderConfigWidget::config_changed, this, &WatcherPage::_on_fw_config_changed);
}

// A path ending in "R&D" gives "R&&D", shown as "R&D". An empty last component at index 2 gives
// "Folder 3".
QString WatcherPage::_record_title(const Record& record, int index) const {
  QString name = last_path_component(record_path(record));
  if (name.isEmpty()) return QStringLiteral("Folder %1").arg(index + 1);
  // A tab text treats "&" as a mnemonic marker.
  return name.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

// Titles are recomputed from tab positions, so a folder without a path takes its current place as
// its number.
void WatcherPage::_refresh_tab_titles() {
  for (int i = 0; i < _tabs->count(); ++i)
    if (auto* p = qobject_cast<FolderConfigWidget*>(_tabs->widget(i)))
      _tabs->setTabText(i, _record_title(p->config(), i));
}

void WatcherPage::_on_fw_config_changed() {
  // Only multi mode has tab titles to update.
  if (_current_mode() == kMulti) _refresh_tab_titles();
  _request_save();
}

void WatcherPage::_request_save() {
  store_folder_records(_config, _folders);
  emit save_config(_config);
}

// An id such as "folder_3_00a3f91c" always carries a random suffix, which sets it apart from the
// plain "folder_N" ids of a rebuild.
void WatcherPage::_add_new_folder_tab() {
  _folders.push_back(std::make_shared<Record>(new_folder_record(_config)));
  store_folder_records(_config, _folders);
  const int index = static_cast<int>(_folders.size()) - 1;
  const QString id = QStringLiteral("folder_%1_%2").arg(index).arg(random_suffix());
  FolderConfigWidget* p = _make_panel(id, kMulti, _folders.back());
  // The tab shows "New Folder" until the next `_refresh_tab_titles`.
  _tabs->setCurrentIndex(_tabs->addTab(p, QStringLiteral("New Folder")));
  _request_save();
}

void WatcherPage::_remove_tab(int index) {
  // Refusing to drop the last tab keeps multi mode's rule of at least one folder.
  if (_tabs->count() <= 1) {
    CustomMessageBox::warning(
        this, QStringLiteral("Cannot Remove"),
        QStringLiteral("You must have at least one folder in Multi-Folder mode."));
    return;
  }
  auto* p = qobject_cast<FolderConfigWidget*>(_tabs->widget(index));
  if (!p) return;
  // A running watch must be stopped first; otherwise its panel would vanish while the engine still
  // reports to its id.
  if (p->is_watching()) {
    CustomMessageBox::warning(
        this, QStringLiteral("Cannot Remove"),
        QStringLiteral("Please stop watching this folder before removing it."));
    return;
  }
  // The panel leaves `_folder_widgets` first, so `panel()` no longer finds it and later log lines
  // for its id reach only the global log.
  std::erase_if(_folder_widgets, [p](const auto& entry) { return entry.second == p; });
  const Record* record = &p->config();
  // By identity: another record may hold equal contents.
  auto it = std::find_if(_folders.begin(), _folders.end(),
                         [record](const FolderRecordPtr& f) { return f.get() == record; });
  if (it != _folders.end()) {
    _folders.erase(it);
    // No `_running` entry may keep pointing at the removed record.
    std::erase_if(_running, [record](const auto& entry) { return entry.second == record; });
    _request_save();
  }
  // `removeTab` does not delete the widget. Stopping the timer and disconnecting keep the doomed
  // panel from saving or signalling before `deleteLater` runs.
  _tabs->removeTab(index);
  p->_save_timer->stop();
  disconnect(p, nullptr, this, nullptr);
  p->deleteLater();
}

// A linear search by id; nullptr when no shown panel has it.
FolderConfigWidget* WatcherPage::panel(const QString& folder_id) const {
  for (const auto& [id, p] : _folder_widgets)
    if (id == folder_id) return p;
  return nullptr;
}

// A stop always leaves `_running`, even without a panel. A start is recorded only when a panel has
// the id, since the record's address comes from that panel.
void WatcherPage::set_buttons_state(const QString& folder_id, bool watching) {
  FolderConfigWidget* p = panel(folder_id);
  if (!watching)
    _running.erase(folder_id);
  else if (p)
    _running[folder_id] = &p->config();
  if (!p) return;
  p->set_buttons_state(watching);
  // In multi mode the tab titles are refreshed and the folder records are stored and saved again.
  if (_current_mode() == kMulti) {
    _refresh_tab_titles();
    _request_save();
  }
}

// A line for a folder panel other than MAIN_FOLDER_ID gets a bold "[name]" prefix in the global
// log. The name is the path's last component, or the id when that is empty, and is HTML-escaped so
// a name like "a<b" shows literally. The panel's own log gets the line without a prefix, and an
// unknown id reaches only the global log.
void WatcherPage::append_log(const QString& html, const QString& folder_id) {
  FolderConfigWidget* p = panel(folder_id);
  QString prefix;
  if (p && folder_id != MAIN_FOLDER_ID) {
    QString name = last_path_component(record_path(p->config()));
    if (name.isEmpty()) name = folder_id;
    prefix = QStringLiteral("<b>[%1]</b> ").arg(name.toHtmlEscaped());
  }
  append_log_line(_global_log, prefix + html);
  if (p) p->append_log(html);
}

void WatcherPage::recolour_logs(const ThemePalette& theme) {
  recolour_log(_global_log, theme);
  for (const auto& [id, panel] : _folder_widgets) recolour_log(panel->_log, theme);
}

void WatcherPage::_toggle_global_log() {
  // `isHidden` reflects the widget's own flag, so the toggle works even while the page itself is
  // hidden.
  const bool show = _global_log->isHidden();
  _global_log->setVisible(show);
  _log_header->setText(log_header_text(show));
}

// Every panel collects its controls, and a single save follows.
void WatcherPage::flush_config() {
  for (auto& [id, p] : _folder_widgets) p->collect_config();
  _request_save();
}

// An unset callback gets no connection. Each set one is wrapped in a lambda connected with
// `receiver` as context, so Qt drops the connection when `receiver` is destroyed.
void WatcherPage::connect_requests(QObject* receiver, Requests requests) {
  if (requests.start_watching)
    connect(this, &WatcherPage::start_watching, receiver,
            [f = requests.start_watching](const QString& id, Record& folder_settings) {
              f(id, folder_settings);
            });
  if (requests.stop_watching)
    connect(this, &WatcherPage::stop_watching, receiver,
            [f = requests.stop_watching](const QString& id) { f(id); });
  if (requests.save_config)
    connect(this, &WatcherPage::save_config, receiver,
            [f = requests.save_config](const Record& settings) { f(settings); });
}

}  // namespace talvex
