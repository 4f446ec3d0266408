// The one modal message box: warnings, errors, information and yes/no questions, themed by the
// application style sheet like every other window. Works with no parent and no sheet too.
#pragma once

#include <QDialog>
#include <QString>

class QHBoxLayout;
class QLabel;

namespace talvex {

class CustomMessageBox : public QDialog {
  Q_OBJECT

 public:
  enum Icon { Warning, Critical, Information, Question };
  // Button flags, combined with |; the same numbers are the results. Closing without a button
  // yields 0.
  enum StandardButton { Yes = 1, No = 2, Ok = 4 };

  explicit CustomMessageBox(QWidget* parent = nullptr);

  // Kinds outside the enum show the information glyph.
  void setIcon(int kind);
  void setText(const QString& text);
  // Replaces every button with those whose flag is set, always in the order Yes, No, OK; no
  // flag at all still gives OK.
  void setStandardButtons(int flags);

  QLabel* icon_label() const { return _icon_label; }
  QLabel* text_label() const { return _text_label; }
  QHBoxLayout* button_row() const { return _button_row; }

  // Each runs a new box modally and returns the code of the button pressed, or 0.
  static int warning(QWidget* parent, const QString& title, const QString& text);
  static int critical(QWidget* parent, const QString& title, const QString& text);
  static int information(QWidget* parent, const QString& title, const QString& text);
  static int question(QWidget* parent, const QString& title, const QString& text);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  static int _show(QWidget* parent, Icon kind, const QString& title, const QString& text,
                   int flags);

  QLabel* _icon_label;
  QLabel* _text_label;
  QHBoxLayout* _button_row;
};

}  // namespace talvex
