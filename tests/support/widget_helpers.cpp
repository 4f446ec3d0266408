#include "support/widget_helpers.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <memory>

namespace talvex::test {

void when_modal_shown(std::function<void(QWidget*)> action, int timeout_ms) {
  auto* timer = new QTimer(qApp);
  auto elapsed = std::make_shared<QElapsedTimer>();
  elapsed->start();
  timer->setInterval(5);
  QObject::connect(timer, &QTimer::timeout, timer, [timer, elapsed, timeout_ms, action] {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal && modal->isVisible()) {
      timer->stop();
      timer->deleteLater();
      action(modal);
    } else if (elapsed->elapsed() > timeout_ms) {
      timer->stop();
      timer->deleteLater();
    }
  });
  timer->start();
}

QPushButton* find_button(QWidget* root, const QString& text) {
  for (QPushButton* button : root->findChildren<QPushButton*>())
    if (button->text() == text) return button;
  return nullptr;
}

void click(QWidget* widget, QPoint pos) {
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
QStringList* g_messages = nullptr;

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
