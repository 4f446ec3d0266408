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

// Runs `action` on the next modal widget once it is shown, so a test can answer a dialog that
// the code under test runs with exec(). Gives up after `timeout_ms`.
void when_modal_shown(std::function<void(QWidget*)> action, int timeout_ms = 5000);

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
