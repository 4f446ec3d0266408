// The navigation column: four exclusive page buttons, the donation button and the theme toggle.
#pragma once

#include <QFrame>
#include <QString>

class QPushButton;

namespace talvex {

class Sidebar : public QFrame {
  Q_OBJECT

 public:
  explicit Sidebar(QWidget* parent = nullptr);

  void update_theme_text(const QString& theme_name);

  QPushButton* btn_watcher;
  QPushButton* btn_notifications;
  QPushButton* btn_guide;
  QPushButton* btn_history;
  QPushButton* btn_coffee;
  QPushButton* btn_theme;

 signals:
  void nav_selected(const QString& key);
  void theme_toggle_clicked();

 private:
  void _on_nav_clicked(QPushButton* button, const QString& key);
};

}  // namespace talvex
