/*
 * Implements the two combo-box replacements. SegmentedControl keeps item texts and data in _items
 * and one checkable button per item in _buttons, both indexed alike. A click goes through
 * setCurrentIndex, which checks only that segment and emits both signals. Its style sheets are
 * rebuilt when an item is added and on style, parent and polish events, from the theme found above
 * it or else the system appearance. SelectionList stores each row's data under Qt::UserRole and
 * reports the selected row, not the current one.
 */
#include "ui/components/combo_box.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPushButton>

#include "ui/styles.h"

namespace talvex {

SegmentedControl::SegmentedControl(QWidget* parent)
    : SegmentedControl(platform::query_system_appearance, parent) {}

SegmentedControl::SegmentedControl(platform::SystemAppearanceQuery system_query, QWidget* parent)
    : QWidget(parent), _system_query(std::move(system_query)) {
  _layout = new QHBoxLayout(this);
  _layout->setContentsMargins(0, 0, 0, 0);
  _layout->setSpacing(0);
}

void SegmentedControl::addItem(const QString& text, const QVariant& data) {
  // The index is read before the push, so it matches the new item's position in both _items and
  // _buttons; the click lambda captures it by value.
  const int index = count();
  _items.emplace_back(text, data);
  auto* button = new QPushButton(text, this);
  button->setCheckable(true);
  button->setCursor(Qt::PointingHandCursor);
  connect(button, &QPushButton::clicked, this, [this, index] { setCurrentIndex(index); });
  _buttons.push_back(button);
  _layout->addWidget(button);
  // Every segment is restyled, not only the new one, because the former last segment loses its
  // right-hand radius.
  _restyle();
  // Only the first item makes itself current: adding three items leaves index 0 checked, and the
  // signals are emitted once, for that first add.
  if (_current_index == -1) setCurrentIndex(0);
}

void SegmentedControl::addItems(const QStringList& texts) {
  for (const QString& text : texts) addItem(text);
}

void SegmentedControl::setCurrentIndex(int index) {
  if (index < 0 || index >= count()) return;
  _current_index = index;
  // Every button is set, so a click on the checked segment, which a checkable button unchecks
  // before clicked fires, leaves it checked again.
  for (int i = 0; i < count(); ++i) _buttons[std::size_t(i)]->setChecked(i == index);
  emit currentIndexChanged(index);
  emit currentTextChanged(_items[std::size_t(index)].first);
}

QVariant SegmentedControl::currentData() const {
  return _current_index < 0 ? QVariant() : _items[std::size_t(_current_index)].second;
}

QString SegmentedControl::currentText() const {
  return _current_index < 0 ? QString() : _items[std::size_t(_current_index)].first;
}

void SegmentedControl::setCurrentText(const QString& text) {
  for (int i = 0; i < count(); ++i) {
    if (_items[std::size_t(i)].first == text) {
      setCurrentIndex(i);
      return;
    }
  }
}

bool SegmentedControl::event(QEvent* event) {
  // A theme applied to the application or to a window above, or a move into another window,
  // can change which theme is in force.
  switch (event->type()) {
    case QEvent::StyleChange:
    case QEvent::ParentChange:
    case QEvent::Polish:
      _restyle();
      break;
    default:
      break;
  }
  return QWidget::event(event);
}

const ThemePalette& SegmentedControl::_palette_in_force() const {
  if (const ThemePalette* theme = theme_in_force(this)) return *theme;
  // Outside any themed window the desktop decides; when it cannot tell, Qt's own palette does.
  switch (_system_query ? _system_query() : platform::SystemAppearance::Unknown) {
    case platform::SystemAppearance::Dark:
      return DARK_THEME();
    case platform::SystemAppearance::Light:
      return LIGHT_THEME();
    case platform::SystemAppearance::Unknown:
      break;
  }
  // Lightness is on a 0–255 scale: a window colour of lightness 40 picks DARK_THEME, and one of
  // 200 picks LIGHT_THEME.
  return palette().color(QPalette::Window).lightness() < 128 ? DARK_THEME() : LIGHT_THEME();
}

void SegmentedControl::_restyle() {
  if (_buttons.empty()) return;
  const ThemePalette& theme = _palette_in_force();
  // The comparison is by address: only the very object DARK_THEME returns counts as dark.
  const bool dark = &theme == &DARK_THEME();
  const QString background =
      dark ? QStringLiteral("rgba(255, 255, 255, 0.05)") : QStringLiteral("rgba(0, 0, 0, 0.03)");
  const QString border_colour =
      dark ? QStringLiteral("rgba(255, 255, 255, 0.1)") : QStringLiteral("rgba(0, 0, 0, 0.1)");
  const QString border = QStringLiteral("1px solid ") + border_colour;

  const int n = count();
  for (int i = 0; i < n; ++i) {
    const bool first = i == 0;
    const bool last = i == n - 1;
    // Only the outer ends are rounded. With three items, segment 0 gets 8px on the left, segment 2
    // gets 8px on the right, and segment 1 gets none.
    const QString left_radius = first ? QStringLiteral("8px") : QStringLiteral("0px");
    const QString right_radius = last ? QStringLiteral("8px") : QStringLiteral("0px");
    // Only the first segment draws a left edge, so joined segments share one line between them.
    const QString left_border = first ? border : QStringLiteral("none");
    const QString sheet =
        QStringLiteral(
            "QPushButton {"
            " background-color: %1;"
            " border-top: %2; border-bottom: %2; border-left: %3; border-right: %2;"
            " border-top-left-radius: %4; border-bottom-left-radius: %4;"
            " border-top-right-radius: %5; border-bottom-right-radius: %5;"
            " padding: 8px 12px; color: %6; font-size: 13px; }"
            " QPushButton:checked {"
            " background-color: %7; color: white; border: 1px solid %7; }"
            // Keyboard focus: a ring inside the segment, so its size stays.
            " QPushButton:focus { border: 2px solid %8; padding: 7px 11px; }"
            " QPushButton:checked:focus { border: 2px solid %9; }"
            // A locked panel's unit must not look selectable; grey reads on both
            // backgrounds.
            " QPushButton:disabled { color: rgba(128, 128, 128, 0.8); }"
            " QPushButton:checked:disabled {"
            " background-color: rgba(128, 128, 128, 0.35);"
            " border: 1px solid rgba(128, 128, 128, 0.35); }")
            .arg(background, border, left_border, left_radius, right_radius, theme.fg, theme.accent,
                 theme.accent_text, theme.fg);
    QPushButton* button = _buttons[std::size_t(i)];
    // An unchanged sheet is not set again, so repeated style, parent and polish events do not
    // repolish every button.
    if (button->styleSheet() != sheet) button->setStyleSheet(sheet);
  }
}

SelectionList::SelectionList(QWidget* parent) : QListWidget(parent) {
  setFixedHeight(140);
  setSelectionMode(QAbstractItemView::SingleSelection);
  // This relays itemSelectionChanged only, so moving keyboard focus without selecting a row emits
  // nothing.
  connect(this, &QListWidget::itemSelectionChanged, this,
          [this] { emit currentIndexChanged(selectedRow()); });
}

void SelectionList::addItem(const QString& text, const QVariant& data) {
  auto* item = new QListWidgetItem(text, this);
  item->setData(Qt::UserRole, data);
}

int SelectionList::findData(const QVariant& data) const {
  // This is a linear scan with QVariant equality; when data repeats, the lowest row wins.
  for (int row = 0; row < count(); ++row)
    if (item(row)->data(Qt::UserRole) == data) return row;
  return -1;
}

int SelectionList::selectedRow() const {
  const QList<QListWidgetItem*> selected = selectedItems();
  // With SingleSelection there is at most one selected item.
  return selected.isEmpty() ? -1 : row(selected.first());
}

QVariant SelectionList::currentData() const {
  const int selected = selectedRow();
  return selected < 0 ? QVariant() : item(selected)->data(Qt::UserRole);
}

void SelectionList::setCurrentIndex(int index) {
  if (index < 0 || index >= count()) return;
  setCurrentRow(index);
}

}  // namespace talvex
