// Program entry. The arguments are read before any application object exists: the windowless
// commands must run where there is no display at all, so only the window path makes a
// QApplication.
#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QIcon>
#include <QSystemTrayIcon>
#include <QTimer>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>

#include "app/command_line.h"
#include "app/commands.h"
#include "app/headless.h"
#include "app/history_command.h"
#include "app/instance_lock.h"
#include "app/platform/display_probe.h"
#include "app/platform/service_manager.h"
#include "app/platform/stop_signals.h"
#include "common/console.h"
#include "core/config.h"
#include "engine/desktop_notifications.h"
#include "engine/engine.h"
#include "integrations/desktop.h"
#include "ui/assets.h"
#include "ui/main_window.h"
#include "ui/message_box.h"
#include "ui/platform/glass_facility.h"
#include "ui/platform/tray_host.h"

namespace talvex {
namespace {

// How long a stopping service waits for the notifications already on their way.
constexpr std::chrono::seconds kDeliveryBound{30};
// How long after the start a tray that was missing is still looked for.
constexpr std::chrono::minutes kTrayWait{2};

QString refusal_text(const std::string& holder) {
  if (holder == "headless")
    return QStringLiteral("Talvex is already running without a window (talvex --headless).");
  return QStringLiteral("Talvex is already running in its window.");
}

// Started with a standard stream closed (`>&-`), the next file opened would take its number and
// receive whatever is written there: the log would land in the lock file, say.
void keep_standard_streams_open() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
}

int run_window(int argc, char** argv, bool background) {
  // The toolkit would abort without a word of what to do instead.
  if (const std::string problem = platform::display_problem(argc, argv); !problem.empty()) {
    std::fprintf(stderr, "talvex: %s; use 'talvex --headless' to watch without a window.\n",
                 problem.c_str());
    return kExitUnavailable;
  }
  QApplication app(argc, argv);
  QApplication::setStyle("Fusion");
  // The compositor's app id and the taskbar's grouping follow the desktop entry.
  QGuiApplication::setDesktopFileName(QString::fromLatin1(kDesktopEntry));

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
  // Taken over before the window writes its settings: a signal that comes while it is built
  // waits for the event loop instead of ending the program unsaved.
  platform::StopSignals stop_signals;

  App window;
  // The toolkit settles once whether a D-Bus tray exists: it is asked only when one is there, or
  // when nothing could bring one later.
  const auto tray_available = [] {
    if (platform::tray_host_can_appear() && !platform::tray_host_present()) return false;
    return QSystemTrayIcon::isSystemTrayAvailable();
  };
  const bool tray = window.setup_tray(tray_available());
  // A hidden window must not end the program when a box over it closes.
  if (tray) QApplication::setQuitOnLastWindowClosed(false);
  // At login the panel may start after us: its tray is taken up when it comes.
  QTimer tray_check;
  if (!tray) {
    const QDeadlineTimer give_up(kTrayWait);
    QObject::connect(&tray_check, &QTimer::timeout, &window,
                     [&tray_check, &window, give_up, tray_available] {
                       const bool last = give_up.hasExpired();
                       // A tray this program cannot see for itself may be there by the end.
                       if ((last ? QSystemTrayIcon::isSystemTrayAvailable() : tray_available()) &&
                           window.setup_tray(true)) {
                         QApplication::setQuitOnLastWindowClosed(false);
                         tray_check.stop();
                       } else if (last) {
                         tray_check.stop();
                       }
                     });
    tray_check.start(std::chrono::seconds(2));
  }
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
  // A log-out or a terminal that ends takes the same way out as the tray's Quit: deliveries get
  // their time, the settings are saved, and the exit code is 0.
  QObject::connect(&stop_signals, &platform::StopSignals::stop_requested, &window,
                   [&window] { window.quit_from_tray(); });
  QObject::connect(&stop_signals, &platform::StopSignals::reload_requested, &window,
                   [&window] { window.quit_from_tray(); });
  return app.exec();
}

int run_headless(int argc, char** argv, const QString& config_path) {
  QCoreApplication app(argc, argv);
  InstanceLock instance;
  if (!instance.acquire("headless")) {
    std::fprintf(stderr, "%s%s\n", platform::priority_prefix(platform::LogPriority::error),
                 refusal_text(instance.holder()).toUtf8().constData());
    // The other one may be on its way out; a supervisor tries again later.
    return kExitTryLater;
  }
  // The layers below write their console lines to standard output; here that belongs to the
  // activity log, so they go to standard error instead.
  std::fflush(stdout);
  std::FILE* log = fdopen(::dup(STDOUT_FILENO), "w");
  if (!log || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    std::perror("talvex: cannot set up the output");
    return 1;
  }
  // The lower layers' lines are warnings; the journal files them as such.
  set_console_prefix(platform::priority_prefix(platform::LogPriority::warning));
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
  // A Desktop target works from a terminal or a render manager's job as from the window.
  set_desktop_notifier(make_platform_desktop_notifier());
  const int rc = command.mode == CommandLine::Mode::test
                     ? run_test_command(command.config_path, command.target)
                     : run_notify_command(command.config_path, command.file, command.wait_seconds);
  // Gone before the application object and its bus connection.
  set_desktop_notifier(nullptr);
  return rc;
}

}  // namespace
}  // namespace talvex

int main(int argc, char** argv) {
  using namespace talvex;
  keep_standard_streams_open();
  // A reader of the output that goes away (`talvex --headless | tee log`, then tee ends) must
  // not end the service before it delivers: writes fail instead.
  std::signal(SIGPIPE, SIG_IGN);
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
    case CommandLine::Mode::history:
      return run_history_command(
          {command.since, command.folder, command.failed_only, command.json, command.sequence});
    case CommandLine::Mode::window:
      break;
  }
  return run_window(argc, argv, command.background);
}
