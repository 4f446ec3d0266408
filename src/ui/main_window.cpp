#include "ui/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDialog>
#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QStackedWidget>
#include <QStatusBar>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTime>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <iostream>
#include <utility>

#include "core/config.h"
#include "engine/engine.h"
#include "engine/settings_secrets.h"
#include "integrations/target.h"
#include "ui/assets.h"
#include "ui/glass_utils.h"
#include "ui/message_box.h"
#include "ui/pages/guide_page.h"
#include "ui/pages/history_page.h"
#include "ui/pages/notifications_page.h"
#include "ui/pages/watcher_page.h"
#include "ui/platform/glass_facility.h"
#include "ui/platform/login_start.h"
#include "ui/platform/window_appearance.h"
#include "ui/sidebar.h"
#include "ui/styles.h"
#include "ui/theme.h"
#include "ui/tray.h"

namespace talvex {

namespace {

// The sheet has no rule for links, so rich-text links (QR captions, guides, notes) keep the
// palette's dark blue, which is hard to read on the dark theme.
void apply_link_colour(const QString& theme_name) {
  const QColor link(theme_name == "dark" ? DARK_THEME().accent_text : LIGHT_THEME().accent_text);
  QPalette palette = QApplication::palette();
  if (palette.color(QPalette::Link) == link) return;
  palette.setColor(QPalette::Link, link);
  QApplication::setPalette(palette);
}

// Holds the blinking status dot without a layout: showing or hiding the dot then asks no layout
// above it to recompute, so each blink repaints the dot's own few pixels and not the status bar.
class DotHolder : public QWidget {
 public:
  DotHolder(QLabel* dot, QWidget* parent) : QWidget(parent), _dot(dot) { dot->setParent(this); }
  QSize sizeHint() const override { return _dot->sizeHint(); }
  QSize minimumSizeHint() const override { return _dot->sizeHint(); }

 protected:
  void resizeEvent(QResizeEvent*) override { _dot->setGeometry(rect()); }

 private:
  QLabel* _dot;
};

// One text for every reference the keyring did not resolve; empty when all were.
QString keyring_read_problem(const std::vector<SecretOrigin>& origins) {
  const std::map<std::string, std::string> owners = unresolved_owners(origins);
  if (owners.empty()) return {};
  QStringList names;
  QString why;
  for (const SecretOrigin& origin : origins) {
    if (origin.resolved() || !owners.count(origin.owner_id)) continue;
    const QString name = QString::fromStdString(origin.owner_name);
    if (!names.contains(name)) names << name;
    if (why.isEmpty())
      why = QString::fromStdString(origin.answer.empty() ? origin.error : origin.answer);
  }
  return QStringLiteral(
             "Talvex asked %1 for the tokens of %2, and it answered:\n%3\n\nUntil it gives "
             "them, these cannot send: %4.")
      .arg(QString::fromStdString(settings_secrets().keyring_description()),
           names.size() == 1 ? QStringLiteral("one target")
                             : QStringLiteral("%1 targets").arg(names.size()),
           why, names.join(QStringLiteral(", ")));
}
}  // namespace

App::App() {
  setWindowTitle("Talvex");
  resize(940, 700);
  setMinimumSize(840, 620);
  // Without a glass material behind it a see-through window shows black (or whatever lies
  // below), so only a platform with glass gets one; elsewhere the theme's background is painted.
  if (platform::platform_glass_facility()) setAttribute(Qt::WA_TranslucentBackground);

  // Settings that cannot be written leave the program running on the record read.
  std::string save_error;
  _config = load_config(&save_error);
  if (!save_error.empty() && save_failure_is_news())
    settings_not_saved(QString::fromStdString(save_error));
  _keyring_read_problem = keyring_read_problem(settings_secrets().load(_config));
  // Both keys come after every older one; a file without them hides to the tray and resumes
  // nothing. The running set is this run's from now on, empty until a watch starts.
  if (const Record* resume = find_key(_config, "resume_watches"); resume && resume->is_array())
    for (const Record& path : *resume)
      if (path.is_string()) _resume_paths << QString::fromStdString(path.get<std::string>());
  if (!find_key(_config, "close_to_tray")) _config["close_to_tray"] = true;
  _config["resume_watches"] = Record::array();

  _blink_timer = new QTimer(this);
  connect(_blink_timer, &QTimer::timeout, this, &App::_blink_tick);

  _theme_manager =
      new ThemeManager(QString::fromStdString(get_string(_config, "theme", "dark")), this);
  connect(_theme_manager, &ThemeManager::theme_changed, this, &App::_apply_theme);

  // Widgets built under the sheet are styled once when shown; setting it afterwards would restyle
  // every one of them again, which costs more than building the window.
  const QString sheet = _theme_manager->get_stylesheet();
  qApp->setStyleSheet(sheet);
  setStyleSheet(sheet);
  apply_link_colour(_theme_manager->current_theme());
  _build_ui();
  _apply_theme(_theme_manager->current_theme());

  QTimer::singleShot(0, this, &App::_run_network_startup);
}

App::~App() = default;

void App::_build_ui() {
  auto* central = new QWidget(this);
  central->setObjectName("AppBackground");
  auto* central_layout = new QVBoxLayout(central);
  central_layout->setContentsMargins(0, 0, 0, 0);

  auto* container = new QWidget(central);
  auto* main_layout = new QHBoxLayout(container);
  main_layout->setContentsMargins(0, 0, 0, 0);
  main_layout->setSpacing(0);
  central_layout->addWidget(container);

  _sidebar = new Sidebar(container);
  connect(_sidebar, &Sidebar::nav_selected, this, &App::_nav_select);
  connect(_sidebar, &Sidebar::theme_toggle_clicked, _theme_manager, &ThemeManager::toggle_theme);
  main_layout->addWidget(_sidebar);

  _stack = new QStackedWidget(container);
  _watcher_page = new WatcherPage(_config, _stack);
  connect(_watcher_page, &WatcherPage::request_navigation, this, &App::_nav_select);
  _notifications_page = new NotificationsPage(_config, _theme_manager, _stack);
  connect(_notifications_page, &NotificationsPage::save_config, this, &App::_on_config_saved);
  _stack->addWidget(_watcher_page);
  _stack->addWidget(_notifications_page);
  main_layout->addWidget(_stack, 1);
  setCentralWidget(central);

  auto* bar = new QStatusBar(this);
  bar->setSizeGripEnabled(false);
  setStatusBar(bar);

  _status_dot = new QLabel("●", bar);
  _status_dot->setObjectName("StatusDot");
  QSizePolicy keep = _status_dot->sizePolicy();
  keep.setRetainSizeWhenHidden(true);
  _status_dot->setSizePolicy(keep);
  _status_text = new QLabel("Idle  ·  not watching", bar);
  _status_text->setObjectName("StatusText");
  _status_text->setTextFormat(Qt::PlainText);  // file names are shown as they are
  bar->addWidget(new DotHolder(_status_dot, bar));
  bar->addWidget(_status_text, 1);
  _waiting_label = new QLabel(bar);
  _waiting_label->setObjectName("WaitingDeliveries");
  _waiting_label->setVisible(false);
  bar->addWidget(_waiting_label);
  _watch_limit_label = new QLabel(QStringLiteral("Watch limit reached: polling"), bar);
  _watch_limit_label->setObjectName("WatchLimit");
  _watch_limit_label->setVisible(false);
  bar->addWidget(_watch_limit_label);

  _conn_widget = new QWidget(bar);
  _conn_layout = new QHBoxLayout(_conn_widget);
  _conn_layout->setContentsMargins(8, 0, 8, 0);
  _conn_layout->setSpacing(12);
  bar->addPermanentWidget(_conn_widget);

  _footer_widget = new QWidget(bar);
  _footer_widget->setObjectName("CompanyFooter");
  _footer_widget->setCursor(Qt::PointingHandCursor);
  auto* footer_layout = new QHBoxLayout(_footer_widget);
  footer_layout->setContentsMargins(8, 0, 8, 0);
  footer_layout->setSpacing(6);
  _footer_logo = new QLabel(_footer_widget);
  _footer_logo->setObjectName("CompanyFooterLogo");
  _footer_logo->setAlignment(Qt::AlignCenter);
  QPixmap logo = QPixmap::fromImage(asset_image("favicon-16x16.png"));
  if (!logo.isNull()) {
    _footer_logo->setPixmap(logo.scaled(14, 14, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    _footer_logo->setFixedSize(18, 18);
  }
  _footer_label = new QLabel("Powered by Quorvant", _footer_widget);
  _footer_label->setObjectName("CompanyFooterLabel");
  footer_layout->addWidget(_footer_logo);
  footer_layout->addWidget(_footer_label);
  _footer_widget->installEventFilter(this);
  bar->addPermanentWidget(_footer_widget);
}

bool App::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _footer_widget && event->type() == QEvent::MouseButtonPress &&
      static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
    QDesktopServices::openUrl(QUrl(QStringLiteral(TALVEX_MAKER_URL)));
    return true;
  }
  return QMainWindow::eventFilter(watched, event);
}

EngineWatcherPage* App::watcher_page() {
  return dynamic_cast<EngineWatcherPage*>(_watcher_page);
}

void App::show_waiting_deliveries(int waiting, bool failing, const QString& details) {
  if (_tray) _tray->set_delivery_failing(failing);
  _waiting_label->setText(waiting == 1 ? QStringLiteral("1 delivery waiting")
                                       : QStringLiteral("%1 deliveries waiting").arg(waiting));
  _waiting_label->setToolTip(details);
  _waiting_label->setVisible(waiting > 0);
}

void App::target_delivery_result(const Record& target, bool delivered, const QString& error,
                                 std::int64_t at_ms) {
  _notifications_page->show_delivery_result(target, delivered, error, at_ms);
  // The start-up check's dot of that name now says whether deliveries get through.
  const QString name = QString::fromStdString(target_display_name(target));
  for (QWidget* entry : _conn_widget->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    const auto* label = entry->findChild<QLabel*>(QStringLiteral("ConnectionLabel"));
    if (!label || label->text() != name) continue;
    for (QLabel* dot : entry->findChildren<QLabel*>()) {
      if (dot == label) continue;
      dot->setObjectName(delivered ? QStringLiteral("ConnectionDotLive")
                                   : QStringLiteral("ConnectionDotOffline"));
      dot->style()->unpolish(dot);
      dot->style()->polish(dot);
    }
  }
}

void App::set_status(const QString& text, const QString& colour) {
  _status_text->setText(text);
  _status_dot->setStyleSheet(QStringLiteral("color: %1;").arg(colour));
  if (_tray) _tray->set_status_text(text);
}

void App::watch_limit_reached(const QString& folder_id, const QString& details) {
  // Reported while starting: the watch may have stopped since.
  const bool running = std::any_of(_running.begin(), _running.end(),
                                   [&](const RunningWatch& w) { return w.id == folder_id; });
  if (!running) return;
  if (!_watch_limited.contains(folder_id)) _watch_limited.append(folder_id);
  _watch_limit_label->setToolTip(details);
  _watch_limit_label->setVisible(true);
}

void App::watches_changed(const std::vector<RunningWatch>& running) {
  _running = running;
  _watch_limited.removeIf([&](const QString& id) {
    return std::none_of(running.begin(), running.end(),
                        [&](const RunningWatch& w) { return w.id == id; });
  });
  _watch_limit_label->setVisible(!_watch_limited.isEmpty());
  Record paths = Record::array();
  for (const RunningWatch& watch : running) paths.push_back(watch.path.toStdString());
  // Written at once, so that a log-out or a power loss still knows what ran.
  if (find_key(_config, "resume_watches") == nullptr || _config["resume_watches"] != paths) {
    _config["resume_watches"] = std::move(paths);
    _save();
  }
  if (_tray) _tray->set_watching(!running.empty());
  _refresh_quiet_hours();
}

bool App::setup_tray(bool tray_available) {
  if (!tray_available || _tray) return _tray != nullptr;
  _tray = new TrayIcon(platform::platform_login_start(), this);
  connect(_tray, &TrayIcon::show_requested, this, &App::show_from_tray);
  connect(_tray, &TrayIcon::start_requested, this, &App::start_all_watches);
  connect(_tray, &TrayIcon::stop_requested, this, &App::stop_all_watches);
  connect(_tray, &TrayIcon::quit_requested, this, &App::quit_from_tray);
  connect(_tray, &TrayIcon::login_failed, this, [this](const QString& why) {
    CustomMessageBox::critical(this, QStringLiteral("Start at Login"), why);
  });
  _tray->set_status_text(_status_text->text());
  _quiet_timer = new QTimer(this);
  _quiet_timer->setInterval(30 * 1000);
  connect(_quiet_timer, &QTimer::timeout, this, &App::_refresh_quiet_hours);
  _quiet_timer->start();
  _tray->show();
  return true;
}

void App::_refresh_quiet_hours() {
  if (!_tray) return;
  const QTime now = QTime::currentTime();
  const bool multi = get_string(_config, "watch_mode") == "multi_folder";
  bool quiet = false;
  for (const auto& [id, panel] : _watcher_page->panels())
    if (panel->is_watching() && is_dnd_active(multi ? panel->config() : _config, now)) quiet = true;
  _tray->set_quiet_hours(quiet);
}

namespace {

QString panel_path(FolderConfigWidget* panel) {
  std::string path = get_string(panel->config(), "path");
  if (path.empty()) path = get_string(panel->config(), "watch_folder");
  return QString::fromStdString(path).trimmed();
}

}  // namespace

void App::start_all_watches() {
  bool any = false;
  for (const auto& [id, panel] : _watcher_page->panels()) {
    if (panel->is_watching() || panel_path(panel).isEmpty()) continue;
    any = true;
    panel->_start_btn->click();
  }
  // Nothing is set up to watch: the window is where that is done.
  if (!any && _running.empty()) show_from_tray();
}

void App::stop_all_watches() {
  for (const auto& [id, panel] : _watcher_page->panels())
    if (panel->is_watching()) panel->_stop_btn->click();
}

void App::resume_watches() {
  if (_resume_paths.isEmpty()) return;
  for (const auto& [id, panel] : _watcher_page->panels()) {
    const QString path = panel_path(panel);
    if (path.isEmpty() || panel->is_watching()) continue;
    if (_resume_paths.contains(QDir::cleanPath(QDir::current().absoluteFilePath(path))))
      panel->_start_btn->click();
  }
}

void App::show_from_tray() {
  showNormal();
  raise();
  activateWindow();
}

void App::quit_from_tray() {
  _quitting = true;
  // A box still open (the start-up check waiting for an answer, say) would keep the program
  // running after the window has gone.
  for (int open = 0; open < 16; ++open) {
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal || modal == this) break;
    if (auto* dialog = qobject_cast<QDialog*>(modal))
      dialog->reject();
    else
      modal->close();
  }
  close();
}

void App::show_critical(const QString& title, const QString& text) {
  CustomMessageBox::critical(this, title, text);
}

// A slow heartbeat: long on, a short wink off. Half the wake-ups of an even 0.75 s blink, and the
// dot still reads as live at a glance.
constexpr int kDotShownMs = 2250;
constexpr int kDotHiddenMs = 750;

void App::_start_blink() {
  _blink_active = true;
  _blink_state = true;
  _blink_timer->setInterval(kDotShownMs);
  _follow_visibility();
}

void App::_blink_tick() {
  if (!_blink_active) return;
  _blink_state = !_blink_state;
  _status_dot->setVisible(_blink_state);
  _blink_timer->setInterval(_blink_state ? kDotShownMs : kDotHiddenMs);
}

void App::_stop_blink() {
  _blink_active = false;
  _blink_timer->stop();
  _status_dot->setVisible(true);
}

void App::_follow_visibility() {
  if (!_blink_active) return;
  if (isVisible() && !isMinimized()) {
    if (!_blink_timer->isActive()) _blink_timer->start();
    return;
  }
  _blink_timer->stop();
  _blink_state = true;
  _blink_timer->setInterval(kDotShownMs);
  _status_dot->setVisible(true);
}

void App::_nav_select(const QString& key) {
  QWidget* page = _watcher_page;
  if (key == "telegram") {
    page = _notifications_page;
  } else if (key == "guide") {
    // The guide and the history are built when first opened: most starts never show them.
    if (!_guide_page) {
      _guide_page = new GuidePage(_stack);
      _stack->addWidget(_guide_page);
    }
    page = _guide_page;
  } else if (key == "history") {
    if (!_history_page) {
      _history_page = new HistoryPage((CONFIG_DIR() / "history.sqlite3").string(), _stack);
      _stack->addWidget(_history_page);
    }
    page = _history_page;
  }
  _stack->setCurrentWidget(page);
}

void App::_save() {
  _write(_config);
}

// A full disk or a lost home directory must not end the program with the user's edits: say so
// once and keep running; the previous file stays intact.
void App::_write(const Record& settings) {
  if (auto why = save_settings_reporting(settings))
    settings_not_saved(QString::fromStdString(*why));
}

void App::settings_not_saved(const QString& why) {
  std::cout << "Error saving settings: " << why.toStdString() << std::endl;
  const bool keyring = last_save_refused_by_keyring();
  if (_started) {
    keyring ? _show_keyring_write_notice(why) : _show_save_notice(why);
  } else {
    _pending_save_notice = why;
    _pending_notice_is_keyring = keyring;
  }
}

void App::_show_keyring_read_notice() {
  while (!_keyring_read_problem.isEmpty()) {
    const int answer = CustomMessageBox::question(
        this, QStringLiteral("Tokens Not Read"),
        _keyring_read_problem +
            QStringLiteral("\n\nUnlock the keyring (or start it), then ask again? Choose No to "
                           "go on without those targets; entering their tokens again keeps them "
                           "wherever the setting on the Notifications page says."));
    if (answer != CustomMessageBox::Yes) break;
    _keyring_read_problem = keyring_read_problem(settings_secrets().load(_config));
    _notifications_page->_refresh_table();
  }
}

void App::_show_keyring_write_notice(const QString& why) {
  const int answer = CustomMessageBox::question(
      this, QStringLiteral("Tokens Not Stored"),
      QStringLiteral("%1\n\nKeep the tokens in the settings file instead? They are then written "
                     "there in plain text, as without the keyring.")
          .arg(why));
  if (answer != CustomMessageBox::Yes) return;
  _config.erase(std::string(kSecretsInKeyring));
  _notifications_page->_refresh_keyring_switch();
  _write(_config);
}

void App::_show_save_notice(const QString& why) {
  CustomMessageBox::critical(
      this, "Settings Not Saved",
      QString("Talvex could not write its settings file; changes last until it quits.\n\n%1")
          .arg(why));
}

void App::_apply_theme(const QString& theme_name) {
  _config["theme"] = theme_name.toStdString();
  _save();
  const QString sheet = _theme_manager->get_stylesheet();
  // Re-setting an unchanged sheet restyles every widget for nothing.
  if (styleSheet() != sheet) setStyleSheet(sheet);
  if (qApp->styleSheet() != sheet) qApp->setStyleSheet(sheet);
  apply_link_colour(theme_name);
  _watcher_page->recolour_logs(theme_name == "dark" ? DARK_THEME() : LIGHT_THEME());
  _sidebar->update_theme_text(theme_name);
  if (auto* appearance = platform::platform_window_appearance()) {
    if (auto error = appearance->set_appearance(this, theme_name == "dark"))
      std::cout << "Could not set macOS appearance: " << *error << std::endl;
  }
}

void App::paintEvent(QPaintEvent* event) {
  if (!testAttribute(Qt::WA_TranslucentBackground)) {
    QPainter painter(this);
    painter.fillRect(rect(), QColor(_theme_manager->current_theme() == "dark" ? DARK_THEME().bg
                                                                              : LIGHT_THEME().bg));
  }
  QMainWindow::paintEvent(event);
}

void App::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  _follow_visibility();
  if (_check_when_shown) QTimer::singleShot(0, this, &App::_run_network_startup);
}

void App::hideEvent(QHideEvent* event) {
  QMainWindow::hideEvent(event);
  _follow_visibility();
}

void App::changeEvent(QEvent* event) {
  QMainWindow::changeEvent(event);
  if (event->type() == QEvent::WindowStateChange) _follow_visibility();
}

void App::_on_config_saved(const Record& settings) {
  _write(settings);
}

void App::_run_network_startup() {
  // Nobody looks at a window in the tray; a box there would wait unseen, or quit the program.
  if (_check_when_shown && !isVisible()) return;
  _check_when_shown = false;
  // One modal after the other: the settings notice from the start first, then the check.
  _started = true;
  if (!_pending_save_notice.isEmpty()) {
    const QString why = std::exchange(_pending_save_notice, QString());
    _pending_notice_is_keyring ? _show_keyring_write_notice(why) : _show_save_notice(why);
  }
  _show_keyring_read_notice();
  NetworkStartupDialog dialog(_config, this);
  if (dialog.exec() == QDialog::Accepted) {
    _update_footer_connections(dialog.results());
  } else {
    _quitting = true;  // the user chose to quit, not to hide
    close();
  }
}

void App::_update_footer_connections(const ProbeResults& results) {
  while (QLayoutItem* item = _conn_layout->takeAt(0)) {
    if (QWidget* w = item->widget()) w->deleteLater();
    delete item;
  }
  for (const auto& [name, live] : results) {
    auto* entry = new QWidget(_conn_widget);
    auto* layout = new QHBoxLayout(entry);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    auto* dot = new QLabel("●", entry);
    dot->setObjectName(live ? "ConnectionDotLive" : "ConnectionDotOffline");
    auto* label = new QLabel(name, entry);
    label->setObjectName("ConnectionLabel");
    layout->addWidget(dot);
    layout->addWidget(label);
    _conn_layout->addWidget(entry);
  }
}

void App::closeEvent(QCloseEvent* event) {
  _watcher_page->flush_config();
  _save();
  if (!_quitting && _tray && !_running.empty() && get_bool(_config, "close_to_tray", true)) {
    event->ignore();
    hide();
    if (!_told_hidden) {
      _told_hidden = true;
      _tray->show_message(QStringLiteral("Talvex is still watching"),
                          QStringLiteral("The window is closed, the watches go on. Quit from "
                                         "this icon's menu to stop them."));
    }
    return;
  }
  event->accept();
  // With a tray the last closed window does not end the program (it may have been hidden).
  if (_tray) QCoreApplication::quit();
}

}  // namespace talvex
