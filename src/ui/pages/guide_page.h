// The Guide page: how to get the credentials of each of the six services, with QR codes that
// open the services' app download pages on a phone. Static: no signals, no state.
#pragma once

#include <QDialog>
#include <QString>
#include <QWidget>

#include <utility>

class QFrame;
class QTabWidget;
class QVBoxLayout;

namespace talvex {

class GuidePage : public QWidget {
  Q_OBJECT

 public:
  explicit GuidePage(QWidget* parent = nullptr);

  // A card frame ("Card") with its title label ("SectionTitle") and the layout to fill.
  std::pair<QFrame*, QVBoxLayout*> _make_card(const QString& title);

  // The whole guide document of one service; any other key gives the style block and an empty
  // body.
  static QString _get_guide_html(const QString& service_key);

  // Shows the guide of `service_key`; any other key leaves the shown guide as it is.
  void show_service(const QString& service_key);

  // The six guide tabs, in their order.
  QTabWidget* _tabs = nullptr;
};

// The guide in a window of its own, opened from the target editor: it stays beside the editor,
// so reading it costs nothing typed there. A child of the editor, it closes with it.
class GuideWindow : public QDialog {
  Q_OBJECT

 public:
  explicit GuideWindow(QWidget* parent);

  GuidePage* page() const { return _page; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  GuidePage* _page;
};

}  // namespace talvex
