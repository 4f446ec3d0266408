// Helpers shared by the Watcher page and folder panel tests: waiting on the event loop, typing,
// and reading the message box a request opened.
#pragma once

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLabel>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>

#include "support/widget_helpers.h"
#include "ui/message_box.h"

namespace talvex::test {

// Runs the event loop until `done` holds or `timeout_ms` has passed; returns `done()`.
inline bool wait_until(const std::function<bool()>& done, int timeout_ms = 5000) {
  QElapsedTimer clock;
  clock.start();
  while (!done() && clock.elapsed() < timeout_ms)
    QApplication::processEvents(QEventLoop::AllEvents, 10);
  return done();
}

// Runs the event loop for `ms` milliseconds.
inline void spin_for(int ms) {
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 5);
}

// Key presses carrying text, as a keyboard gives them.
inline void type_text(QWidget* widget, const QString& text) {
  for (QChar c : text) {
    QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
    QApplication::sendEvent(widget, &press);
    QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(c));
    QApplication::sendEvent(widget, &release);
  }
}

// The title and text of the message box titled `title`, which is closed with OK as soon as it
// shows.
struct SeenBox {
  QString title;
  QString text;
  bool shown = false;
};

inline std::shared_ptr<SeenBox> answer_box_titled(const QString& title) {
  auto seen = std::make_shared<SeenBox>();
  when_modal_shown(title, [seen](QWidget* modal) {
    seen->shown = true;
    seen->title = modal->windowTitle();
    if (auto* box = qobject_cast<CustomMessageBox*>(modal)) seen->text = box->text_label()->text();
    if (auto* dialog = qobject_cast<QDialog*>(modal)) dialog->done(CustomMessageBox::Ok);
  });
  return seen;
}

}  // namespace talvex::test
