// Program entry.
#include <QApplication>
#include <QLabel>
#include <QMainWindow>

#include "core/config.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("Talvex");
  QApplication::setOrganizationName("Talvex");
  QApplication::setStyle("Fusion");
  talvex::load_config();
  QMainWindow window;
  window.setWindowTitle("Talvex");
  window.setCentralWidget(new QLabel("Talvex"));
  window.resize(1000, 700);
  window.show();
  return app.exec();
}
