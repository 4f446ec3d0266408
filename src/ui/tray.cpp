/*
 * Builds the tray icon and its context menu, and turns menu picks and icon clicks into request
 * signals for the owner to connect. Three flags set from outside (watching, quiet hours, delivery
 * failing) collapse through state() into one of four states. refresh() swaps the icon only when
 * that state changes. The login item exists only when a LoginStart is given, and its check mark is
 * put back to the LoginStart's answer when a change fails.
 */
#include "ui/tray.h"

#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QSignalBlocker>
#include <QSystemTrayIcon>

#include "ui/assets.h"
#include "ui/platform/login_start.h"

namespace talvex {

TrayIcon::TrayIcon(platform::LoginStart* login, QObject* parent) : QObject(parent), _login(login) {
  _menu = new QMenu();
  show_action = _menu->addAction(QStringLiteral("Show Talvex"));
  watch_action = _menu->addAction(QStringLiteral("Start watching"));
  _menu->addSeparator();
  if (_login) {
    login_action = _menu->addAction(QStringLiteral("Start at login"));
    login_action->setCheckable(true);
    login_action->setChecked(_login->is_enabled());
    connect(login_action, &QAction::toggled, this, &TrayIcon::toggle_login);
  }
  _menu->addSeparator();
  quit_action = _menu->addAction(QStringLiteral("Quit"));

  connect(show_action, &QAction::triggered, this, &TrayIcon::show_requested);
  // _watching decides which request goes out. Triggering the action changes neither the flag nor
  // the label; the owner must call set_watching for that.
  connect(watch_action, &QAction::triggered, this, [this] {
    if (_watching)
      emit stop_requested();
    else
      emit start_requested();
  });
  connect(quit_action, &QAction::triggered, this, &TrayIcon::quit_requested);

  _icon = new QSystemTrayIcon(this);
  _icon->setContextMenu(_menu);
  connect(_icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
    if (why == QSystemTrayIcon::Trigger || why == QSystemTrayIcon::DoubleClick)
      emit show_requested();
  });
  // refresh() always sets an icon here because _has_icon is still false, so the tray starts with
  // the idle picture.
  set_status_text(QStringLiteral("Idle  ·  not watching"));
  refresh();
}

TrayIcon::~TrayIcon() {
  delete _menu;  // a context menu has no parent
}

void TrayIcon::set_watching(bool watching) {
  _watching = watching;
  watch_action->setText(watching ? QStringLiteral("Stop watching")
                                 : QStringLiteral("Start watching"));
  refresh();
}

void TrayIcon::set_quiet_hours(bool quiet) {
  _quiet = quiet;
  refresh();
}

void TrayIcon::set_delivery_failing(bool failing) {
  _failing = failing;
  refresh();
}

void TrayIcon::set_status_text(const QString& text) {
  _icon->setToolTip(text);
}

QString TrayIcon::tool_tip() const {
  return _icon->toolTip();
}

void TrayIcon::show_message(const QString& title, const QString& text) {
  _icon->showMessage(title, text, _icon->icon());
}

void TrayIcon::show() {
  _icon->show();
}

TrayIcon::State TrayIcon::state() const {
  // A failure outranks everything, then not watching, and quiet hours show only while watching.
  // For example, watching and quiet but failing gives delivery_failing, and quiet but not watching
  // gives idle.
  if (_failing) return State::delivery_failing;
  if (!_watching) return State::idle;
  return _quiet ? State::quiet_hours : State::watching;
}

QString TrayIcon::icon_file(State state) {
  switch (state) {
    case State::watching:
      return QStringLiteral("tray_watching.svg");
    case State::quiet_hours:
      return QStringLiteral("tray_quiet.svg");
    case State::delivery_failing:
      return QStringLiteral("tray_failing.svg");
    case State::idle:
      break;
  }
  return QStringLiteral("tray_idle.svg");
}

void TrayIcon::refresh() {
  const State now = state();
  // Setting the same icon again makes some trays redraw and flicker.
  if (_has_icon && now == _shown) return;
  _shown = now;
  _has_icon = true;
  _icon->setIcon(QIcon(get_asset_path(icon_file(now))));
}

void TrayIcon::toggle_login(bool enabled) {
  if (auto error = _login->set_enabled(enabled)) {
    // The blocker keeps the corrected check mark from firing toggled and re-entering toggle_login.
    // The box then shows what LoginStart reports, not the click.
    const QSignalBlocker quiet(login_action);
    login_action->setChecked(_login->is_enabled());
    emit login_failed(*error);
  }
}

}  // namespace talvex
