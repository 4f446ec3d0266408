// Two pop-up-free replacements for a combo box: a row of joined toggle buttons for a few
// options, and an inline list for a few more.
#pragma once

#include <QListWidget>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QWidget>

#include <utility>
#include <vector>

#include "ui/platform/system_appearance.h"

class QHBoxLayout;
class QPushButton;

namespace talvex {

struct ThemePalette;

// Joined segments, exactly one checked. Takes its colours from the theme in force where it sits;
// outside any themed window, from the system appearance.
class SegmentedControl : public QWidget {
  Q_OBJECT

 public:
  explicit SegmentedControl(QWidget* parent = nullptr);
  explicit SegmentedControl(platform::SystemAppearanceQuery system_query,
                            QWidget* parent = nullptr);

  // The first item added becomes current, which emits both signals.
  void addItem(const QString& text, const QVariant& data = QVariant());
  void addItems(const QStringList& texts);

  int count() const { return int(_items.size()); }
  int currentIndex() const { return _current_index; }
  QVariant currentData() const;
  QString currentText() const;
  QPushButton* button(int index) const { return _buttons.at(std::size_t(index)); }

 public slots:
  // Out of range: ignored. Otherwise checks that segment and emits both signals, also when it
  // was current already.
  void setCurrentIndex(int index);
  // The first item whose text matches exactly (case-sensitive); nothing when none does.
  void setCurrentText(const QString& text);

 signals:
  void currentIndexChanged(int index);
  void currentTextChanged(const QString& text);

 protected:
  bool event(QEvent* event) override;

 private:
  const ThemePalette& _palette_in_force() const;
  void _restyle();

  platform::SystemAppearanceQuery _system_query;
  std::vector<std::pair<QString, QVariant>> _items;
  std::vector<QPushButton*> _buttons;
  int _current_index = -1;
  QHBoxLayout* _layout;
};

// A short inline list choosing one option; each row carries a data value. The chosen option is
// the selected row: keyboard focus alone makes a row current without choosing it.
class SelectionList : public QListWidget {
  Q_OBJECT

 public:
  explicit SelectionList(QWidget* parent = nullptr);

  using QListWidget::addItem;
  void addItem(const QString& text, const QVariant& data);
  // The first row whose data equals `data`, or -1.
  int findData(const QVariant& data) const;
  // The selected row, or -1 (a new list has none).
  int selectedRow() const;
  // The selected row's data; null when no row is selected.
  QVariant currentData() const;

 public slots:
  // Out of range: ignored. Otherwise the row becomes current and selected.
  void setCurrentIndex(int index);

 signals:
  // The selected row (-1 for none), whenever the selection changes (click, keyboard or
  // setCurrentIndex).
  void currentIndexChanged(int index);
};

}  // namespace talvex
