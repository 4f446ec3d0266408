// Small helpers for widget tests: answering modal dialogs, clicking, typing, reading pixels and
// catching Qt's warnings.
#pragma once

#include <QColor>
#include <QPoint>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <functional>
#include <ostream>

class QPushButton;
class QWidget;

namespace talvex::test {

// Runs `action` on the modal window titled `title` once it shows, so a test can answer a dialog
// that the code under test runs with exec(); any other modal is left alone. No dialog is ever left
// waiting: when it has not shown within `timeout_ms`, or is still open `timeout_ms` after
// `action`, the test fails and every open modal is rejected.
void when_modal_shown(const QString& title, std::function<void(QWidget*)> action,
                      int timeout_ms = 5000);

// The same for a modal that may rightly not come (an empty title matches any): no failure when it
// does not show.
void if_modal_shown(const QString& title, std::function<void(QWidget*)> action, int timeout_ms);

// Runs the event loop until `condition` holds; false when `timeout_ms` passed first. A modal
// still open at the deadline is rejected, so that one running inside the wait ends as well.
bool process_events_until(const std::function<bool()>& condition, int timeout_ms = 5000);

// The first push button below `root` whose text is `text`, or nullptr.
QPushButton* find_button(QWidget* root, const QString& text);

// A left click (press and release) at `pos`, in `widget`'s coordinates; the centre by default.
void click(QWidget* widget, QPoint pos = QPoint(-1, -1));
void key_click(QWidget* widget, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier);

// One pixel of the widget as it paints itself now.
QColor pixel_color(QWidget* widget, QPoint pos);

// Collects Qt's debug, warning and critical messages while it lives.
class CapturedMessages {
 public:
  CapturedMessages();
  ~CapturedMessages();
  CapturedMessages(const CapturedMessages&) = delete;
  CapturedMessages& operator=(const CapturedMessages&) = delete;
  const QStringList& messages() const { return _messages; }

 private:
  QStringList _messages;
  QtMessageHandler _previous;
};

}  // namespace talvex::test

// Lets GoogleTest print texts readably in failure messages (found by argument lookup).
inline void PrintTo(const QString& text, std::ostream* out) {
  *out << '"' << text.toStdString() << '"';
}
