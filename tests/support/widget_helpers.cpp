/*
 * Drives Qt widgets from tests without a user. The modal watchers poll the top-level widgets on a
 * 5 ms timer owned by the application, so they keep working while the code under test blocks in a
 * dialog's exec(). They answer the first matching visible modal, then wait for it to close, and on
 * a timeout reject every open QDialog. process_events_until spins short local event loops until a
 * condition holds. CapturedMessages swaps in a message handler that appends to its list through a
 * file-level pointer.
 */
#include "support/widget_helpers.h"

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <memory>

#include <gtest/gtest.h>

namespace talvex::test {

namespace {

QWidget* visible_modal(const QString& title) {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible() && w->isModal() && (title.isEmpty() || w->windowTitle() == title)) return w;
  return nullptr;
}

void reject_open_modals() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* dialog = qobject_cast<QDialog*>(w);
        dialog && dialog->isVisible() && dialog->isModal())
      dialog->reject();
}

void watch_for_modal(const QString& title, std::function<void(QWidget*)> action, int timeout_ms,
                     bool required) {
  // Parented to qApp, the timer outlives this call; state shared between ticks lives in
  // shared_ptrs copied into the lambda.
  auto* timer = new QTimer(qApp);
  auto elapsed = std::make_shared<QElapsedTimer>();
  auto answered = std::make_shared<QPointer<QWidget>>();
  auto done = std::make_shared<bool>(false);
  elapsed->start();
  timer->setInterval(5);
  QObject::connect(timer, &QTimer::timeout, timer, [=] {
    const auto finish = [&] {
      timer->stop();
      timer->deleteLater();
    };
    if (*done) {
      // Answered: the modal must have closed by the deadline.
      if (!*answered || !(*answered)->isVisible()) return finish();
      if (elapsed->elapsed() > timeout_ms) {
        ADD_FAILURE() << "the modal \"" << title.toStdString()
                      << "\" was answered but is still open";
        reject_open_modals();
        finish();
      }
      return;
    }
    // First phase: the first visible modal whose title matches (any modal when title is empty) is
    // answered once, and restarting the clock gives it a fresh timeout_ms to close.
    if (QWidget* modal = visible_modal(title)) {
      *done = true;
      *answered = modal;
      elapsed->restart();
      action(modal);
    } else if (elapsed->elapsed() > timeout_ms) {
      if (required) {
        ADD_FAILURE() << "no modal titled \"" << title.toStdString() << "\" showed within "
                      << timeout_ms << " ms";
        reject_open_modals();
      }
      finish();
    }
  });
  timer->start();
}

}  // namespace

void when_modal_shown(const QString& title, std::function<void(QWidget*)> action, int timeout_ms) {
  watch_for_modal(title, std::move(action), timeout_ms, true);
}

void if_modal_shown(const QString& title, std::function<void(QWidget*)> action, int timeout_ms) {
  watch_for_modal(title, std::move(action), timeout_ms, false);
}

bool process_events_until(const std::function<bool()>& condition, int timeout_ms) {
  QElapsedTimer elapsed;
  elapsed.start();
  while (!condition()) {
    if (elapsed.elapsed() > timeout_ms) return false;
    // A short local loop: it also serves a dialog that opens and runs its own loop meanwhile,
    // and the guard ends such a dialog at the deadline.
    QEventLoop loop;
    QTimer::singleShot(5, &loop, &QEventLoop::quit);
    QObject guard;
    // The remaining time, never negative: with timeout_ms 5000 and 4990 ms gone it fires after 10
    // ms. Since guard is destroyed each iteration, the shot fires only when this loop was held up
    // that long, as by a nested dialog's exec().
    QTimer::singleShot(static_cast<int>(std::max<qint64>(0, timeout_ms - elapsed.elapsed())),
                       &guard, [] { reject_open_modals(); });
    loop.exec();
  }
  return true;
}

QPushButton* find_button(QWidget* root, const QString& text) {
  for (QPushButton* button : root->findChildren<QPushButton*>())
    if (button->text() == text) return button;
  return nullptr;
}

void click(QWidget* widget, QPoint pos) {
  // (-1, -1) is the default argument and stands for the widget's centre.
  if (pos == QPoint(-1, -1)) pos = widget->rect().center();
  const QPointF local(pos);
  const QPointF global(widget->mapToGlobal(pos));
  QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QApplication::sendEvent(widget, &press);
  QMouseEvent release(QEvent::MouseButtonRelease, local, global, Qt::LeftButton, Qt::NoButton,
                      Qt::NoModifier);
  QApplication::sendEvent(widget, &release);
}

void key_click(QWidget* widget, int key, Qt::KeyboardModifiers modifiers) {
  QKeyEvent press(QEvent::KeyPress, key, modifiers);
  QApplication::sendEvent(widget, &press);
  QKeyEvent release(QEvent::KeyRelease, key, modifiers);
  QApplication::sendEvent(widget, &release);
}

QColor pixel_color(QWidget* widget, QPoint pos) {
  return widget->grab().toImage().pixelColor(pos);
}

namespace {
// A plain function-pointer handler carries no state, so collect reaches the live CapturedMessages'
// list through this pointer; it is null when none is alive.
QStringList* g_messages = nullptr;

// Every message type except info is appended.
void collect(QtMsgType type, const QMessageLogContext&, const QString& text) {
  if (type != QtInfoMsg && g_messages) g_messages->append(text);
}
}  // namespace

CapturedMessages::CapturedMessages() {
  g_messages = &_messages;
  _previous = qInstallMessageHandler(collect);
}

CapturedMessages::~CapturedMessages() {
  qInstallMessageHandler(_previous);
  g_messages = nullptr;
}

}  // namespace talvex::test
