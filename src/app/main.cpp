// Program entry: one instance per user, the window before the engine, the engine shut down when
// the application quits.
#include <QApplication>
#include <QFile>
#include <QIcon>

#include "app/instance_lock.h"
#include "core/config.h"
#include "engine/engine.h"
#include "ui/assets.h"
#include "ui/main_window.h"
#include "ui/message_box.h"
#include "ui/platform/glass_facility.h"

int main(int argc, char** argv) {
  using namespace talvex;

  QApplication app(argc, argv);
  QApplication::setApplicationName("Talvex");
  QApplication::setOrganizationName("Talvex");
  QApplication::setStyle("Fusion");

  const QString icon_path = get_asset_path("logotoptransparent_512.png");
  if (QFile::exists(icon_path)) QApplication::setWindowIcon(QIcon(icon_path));

  InstanceLock instance;
  if (!instance.acquire()) {
    CustomMessageBox::warning(nullptr, "Already Running", "Talvex is already running.");
    return 0;
  }
  // What saves cut short by a kill or a power loss left beside the settings file.
  remove_stale_save_files();

  App window;
  platform::GlassFacility* glass = platform::platform_glass_facility();
  const bool prepared = glass && glass->prepare_window(&window);
  AppEngine engine(&window);

  bool cleaned = false;
  QObject::connect(&app, &QCoreApplication::aboutToQuit, [&] {
    if (cleaned) return;
    cleaned = true;
    engine.shutdown();
    instance.release();
  });

  window.show();
  if (prepared) glass->apply_glass(&window);
  return app.exec();
}
