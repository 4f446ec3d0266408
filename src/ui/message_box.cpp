/*
 * Builds a themed modal dialog with a glyph, wrapped text and a row of buttons, and offers static
 * helpers that each create one box, fill it, run it with exec and return the code the clicked
 * button passed to done. Button codes are the flag values themselves, so a question returns 1 for
 * Yes and 2 for No, and a box closed without a button returns 0. The helpers keep the box on the
 * heap behind a QPointer, so a parent destroyed during the modal loop does not leave a dangling
 * box.
 */
#include "ui/message_box.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/glass_utils.h"

namespace talvex {

CustomMessageBox::CustomMessageBox(QWidget* parent) : QDialog(parent) {
  // Application modal: while the box runs, every other window of the program ignores input, not
  // just the parent.
  setWindowModality(Qt::ApplicationModal);
  setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
  resize(400, 160);
  setObjectName(QStringLiteral("Card"));

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 24, 24, 24);
  layout->setSpacing(16);

  auto* content = new QHBoxLayout();
  content->setSpacing(16);
  // The glyph label is fixed at 48 by 48 and top-aligned, so a long wrapped message grows downward
  // without moving the glyph.
  _icon_label = new QLabel(this);
  _icon_label->setFixedSize(48, 48);
  content->addWidget(_icon_label, 0, Qt::AlignTop);
  _text_label = new QLabel(this);
  _text_label->setWordWrap(true);
  _text_label->setMargin(2);
  _text_label->setStyleSheet(QStringLiteral("font-size: 13px; line-height: 1.4;"));
  // AutoText lets callers pass either plain text or simple HTML such as bold or line breaks.
  _text_label->setTextFormat(Qt::AutoText);
  content->addWidget(_text_label, 1, Qt::AlignVCenter);
  layout->addLayout(content);

  _button_row = new QHBoxLayout();
  _button_row->setSpacing(10);
  _button_row->addStretch(1);
  layout->addLayout(_button_row);
}

void CustomMessageBox::paintEvent(QPaintEvent*) {
  paint_window_background(this);
}

// The glyph is wrapped in a span that enlarges it; the label's default text format detects that
// markup and renders it as rich text.
void CustomMessageBox::setIcon(int kind) {
  QString glyph;
  switch (kind) {
    case Warning:
      glyph = QStringLiteral("⚠️");
      break;
    case Critical:
      glyph = QStringLiteral("🛑");
      break;
    case Question:
      glyph = QStringLiteral("❓");
      break;
    default:
      glyph = QStringLiteral("ℹ️");
      break;
  }
  _icon_label->setText(QStringLiteral("<span style='font-size: 32px;'>") + glyph +
                       QStringLiteral("</span>"));
}

void CustomMessageBox::setText(const QString& text) {
  _text_label->setText(text);
}

void CustomMessageBox::setStandardButtons(int flags) {
  // takeAt(0) empties the row, stretch included; widgets go through deleteLater, so a button whose
  // own click leads here is not destroyed inside its signal.
  while (QLayoutItem* item = _button_row->takeAt(0)) {
    if (QWidget* w = item->widget()) w->deleteLater();
    delete item;
  }
  // The stretch goes back in first so the new buttons sit at the right edge.
  _button_row->addStretch(1);

  struct ButtonKind {
    StandardButton flag;
    const char* text;
    const char* variant;
  };
  static constexpr ButtonKind kinds[] = {
      {Yes, "Yes", "positive"},
      {No, "No", "secondary"},
      {Ok, "OK", "primary"},
  };
  for (const ButtonKind& kind : kinds) {
    // A flag shows its button; with no flags at all OK still appears. Flags Yes|No (3) give Yes
    // then No; flags 0 give OK alone.
    if (!(flags & kind.flag) && !(kind.flag == Ok && flags == 0)) continue;
    auto* button = new QPushButton(QString::fromUtf8(kind.text), this);
    button->setProperty("variant", QString::fromUtf8(kind.variant));
    const int code = kind.flag;
    // done(code) ends exec with the flag value, so the caller compares the result against the same
    // enum it passed in.
    connect(button, &QPushButton::clicked, this, [this, code] { done(code); });
    _button_row->addWidget(button);
  }
}

int CustomMessageBox::_show(QWidget* parent, Icon kind, const QString& title, const QString& text,
                            int flags) {
  // On the heap and watched: if the parent goes away during the modal loop, it takes the box.
  QPointer<CustomMessageBox> box = new CustomMessageBox(parent);
  box->setWindowTitle(title);
  box->setIcon(kind);
  box->setText(text);
  box->setStandardButtons(flags);
  apply_glass_to_dialog(box);
  const int result = box->exec();
  // A null pointer here means the parent took the box with it during exec, so 0 is returned as for
  // a close without a button.
  if (!box) return 0;
  delete box;
  return result;
}

int CustomMessageBox::warning(QWidget* parent, const QString& title, const QString& text) {
  return _show(parent, Warning, title, text, Ok);
}

int CustomMessageBox::critical(QWidget* parent, const QString& title, const QString& text) {
  return _show(parent, Critical, title, text, Ok);
}

int CustomMessageBox::information(QWidget* parent, const QString& title, const QString& text) {
  return _show(parent, Information, title, text, Ok);
}

int CustomMessageBox::question(QWidget* parent, const QString& title, const QString& text) {
  return _show(parent, Question, title, text, Yes | No);
}

}  // namespace talvex
