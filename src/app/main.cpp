// Program entry. The arguments are read before any application object exists: the windowless
// commands must run where there is no display at all, so only the window path makes a
// QApplication.
#include <unistd.h>

#include <QApplication>
#include <QIcon>
#include <QSystemTrayIcon>

#include <chrono>
#include <cstdio>

#include "app/command_line.h"
#include "app/commands.h"
#include "app/headless.h"
#include "app/instance_lock.h"
#include "app/platform/stop_signals.h"
#include "core/config.h"
#include "engine/engine.h"
#include "ui/assets.h"
#include "ui/main_window.h"
#include "ui/message_box.h"
#include "ui/platform/glass_facility.h"

namespace talvex {
namespace {

// How long a stopping service waits for the notifications already on their way.
constexpr std::chrono::seconds kDeliveryBound{30};

QString refusal_text(const std::string& holder) {
  if (holder == "headless")
    return QStringLiteral("Talvex is already running without a window (talvex --headless).");
  return QStringLiteral("Talvex is already running in its window.");
}

int run_window(int argc, char** argv, bool background) {
  QApplication app(argc, argv);
  QApplication::setStyle("Fusion");

  if (const QIcon icon = window_icon(); !icon.isNull()) QApplication::setWindowIcon(icon);

  InstanceLock instance;
  if (!instance.acquire("window")) {
    QString text = QStringLiteral("Talvex is already running.");
    if (instance.holder() == "headless")
      text += QStringLiteral(
          "\n\nIt runs without a window (talvex --headless); stop it to use "
          "the window.");
    CustomMessageBox::warning(nullptr, "Already Running", text);
    return 0;
  }
  // What saves cut short by a kill or a power loss left beside the settings file.
  remove_stale_save_files();

  App window;
  const bool tray = window.setup_tray(QSystemTrayIcon::isSystemTrayAvailable());
  // A hidden window must not end the program when a box over it closes.
  if (tray) QApplication::setQuitOnLastWindowClosed(false);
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

  if (background && tray) window.defer_startup_check();
  if (!(background && tray)) {
    window.show();
    if (prepared) glass->apply_glass(&window);
  }
  if (background) window.resume_watches();
  return app.exec();
}

int run_headless(int argc, char** argv, const QString& config_path) {
  QCoreApplication app(argc, argv);
  InstanceLock instance;
  if (!instance.acquire("headless")) {
    std::fprintf(stderr, "%s\n", refusal_text(instance.holder()).toUtf8().constData());
    return 1;
  }
  // The layers below write their console lines to standard output; here that belongs to the
  // activity log, so they go to standard error instead.
  std::fflush(stdout);
  std::FILE* log = fdopen(::dup(STDOUT_FILENO), "w");
  if (!log || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    std::perror("talvex: cannot set up the output");
    return 1;
  }
  platform::StopSignals stop_signals;
  Headless headless(config_path, log);
  if (const int rc = headless.start(); rc != 0) return rc;
  QObject::connect(&stop_signals, &platform::StopSignals::stop_requested, &headless,
                   [&headless] { headless.stop(kDeliveryBound); });
  QObject::connect(&stop_signals, &platform::StopSignals::reload_requested, &headless,
                   [&headless] { headless.reload(); });
  return app.exec();
}

int run_once(int argc, char** argv, const CommandLine& command) {
  QCoreApplication app(argc, argv);
  if (command.mode == CommandLine::Mode::test)
    return run_test_command(command.config_path, command.target);
  return run_notify_command(command.config_path, command.file, command.wait_seconds);
}

}  // namespace
}  // namespace talvex

int main(int argc, char** argv) {
  using namespace talvex;
  QCoreApplication::setApplicationName("Talvex");
  QCoreApplication::setOrganizationName("Talvex");
  QCoreApplication::setApplicationVersion(QStringLiteral(TALVEX_VERSION));

  QStringList arguments;
  for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
  const CommandLine command = parse_command_line(arguments);

  switch (command.mode) {
    case CommandLine::Mode::done: {
      const QByteArray text = command.output.toUtf8();
      std::FILE* out = command.output_to_stderr ? stderr : stdout;
      std::fwrite(text.constData(), 1, static_cast<std::size_t>(text.size()), out);
      return command.exit_code;
    }
    case CommandLine::Mode::headless:
      return run_headless(argc, argv, command.config_path);
    case CommandLine::Mode::test:
    case CommandLine::Mode::notify:
      return run_once(argc, argv, command);
    case CommandLine::Mode::window:
      break;
  }
  return run_window(argc, argv, command.background);
}
