/*
 * Builds the fixed-width navigation column: four checkable page buttons, of which exactly one
 * stays checked, a donation button that opens a link in the desktop browser, and a theme button
 * whose text the owner refreshes through update_theme_text. A page click leaves the column as
 * nav_selected carrying that page's key, and a theme click is passed straight on as
 * theme_toggle_clicked.
 */
#include "ui/sidebar.h"

#include <QDesktopServices>
#include <QLabel>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

namespace talvex {

Sidebar::Sidebar(QWidget* parent) : QFrame(parent) {
  setFixedWidth(220);
  setObjectName("Sidebar");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(15, 20, 15, 15);
  layout->setSpacing(10);

  auto* title = new QLabel("TALVEX", this);
  title->setObjectName("SectionTitle");
  layout->addWidget(title);
  layout->addSpacing(15);

  // The lambda captures the layout by reference, which holds only while the constructor runs, and
  // every call to it is made there; each button carries its own key into its click handler.
  auto nav_button = [&](const QString& text, const QString& key) {
    auto* b = new QPushButton(text, this);
    b->setCheckable(true);
    connect(b, &QPushButton::clicked, this, [this, b, key] { _on_nav_clicked(b, key); });
    layout->addWidget(b);
    return b;
  };
  btn_watcher = nav_button("Watcher", "watcher");
  btn_notifications = nav_button("Notifications", "telegram");
  btn_guide = nav_button("Guide", "guide");
  btn_history = nav_button("History", "history");

  layout->addStretch();

  btn_coffee = new QPushButton("☕ Buy Me a Coffee", this);
  btn_coffee->setCursor(Qt::PointingHandCursor);
  btn_coffee->setStyleSheet(
      "QPushButton { background-color: #FFDD00; color: #000000; font-weight: bold; border: none; "
      "border-radius: 6px; padding: 8px; } QPushButton:hover { background-color: #FFEA59; }");
  connect(btn_coffee, &QPushButton::clicked, this,
          [] { QDesktopServices::openUrl(QUrl(QStringLiteral(TALVEX_DONATE_URL))); });
  layout->addWidget(btn_coffee);
  layout->addSpacing(5);

  btn_theme = new QPushButton("🌙 Toggle Theme", this);
  btn_theme->setCursor(Qt::PointingHandCursor);
  connect(btn_theme, &QPushButton::clicked, this, &Sidebar::theme_toggle_clicked);
  layout->addWidget(btn_theme);

  // Checked once all buttons exist; setChecked does not emit clicked, so no nav_selected is sent
  // for the starting page.
  btn_watcher->setChecked(true);
}

// A checkable button has already toggled itself before clicked arrives, so a click on the checked
// one would uncheck it; the loop checks it again and unchecks the rest, keeping exactly one
// checked.
void Sidebar::_on_nav_clicked(QPushButton* button, const QString& key) {
  for (QPushButton* b : {btn_watcher, btn_notifications, btn_guide, btn_history})
    b->setChecked(b == button);
  emit nav_selected(key);
}

// The text names the theme a click switches to: "dark" offers light, and any other name offers
// dark.
void Sidebar::update_theme_text(const QString& theme_name) {
  btn_theme->setText(theme_name == "dark" ? "☀️ Light Mode" : "🌙 Dark Mode");
}

}  // namespace talvex
