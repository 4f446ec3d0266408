// Program entry: one instance per user, the window before the engine, the engine shut down when
// the application quits.
#include <QApplication>
#include <QFile>
#include <QIcon>
#include <QSharedMemory>

#include "core/engine.h"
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

  // A segment left behind by a crashed instance goes away when the last process detaches. The
  // second try covers a stale segment that the first attach could not reach because its key file
  // had gone (a cleaned temporary directory); the failed create made that file again.
  QSharedMemory instance(QStringLiteral("TalvexAppInstance"));
  auto claim = [&instance] {
    if (instance.attach()) instance.detach();
    return instance.create(1);
  };
  if (!claim() && !claim()) {
    CustomMessageBox::warning(nullptr, "Already Running", "Talvex is already running.");
    return 0;
  }

  App window;
  platform::GlassFacility* glass = platform::platform_glass_facility();
  const bool prepared = glass && glass->prepare_window(&window);
  AppEngine engine(&window);

  bool cleaned = false;
  QObject::connect(&app, &QCoreApplication::aboutToQuit, [&] {
    if (cleaned) return;
    cleaned = true;
    engine.shutdown();
    instance.detach();
  });

  window.show();
  if (prepared) glass->apply_glass(&window);
  return app.exec();
}
