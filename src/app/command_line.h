// What the program was asked to do, read from its arguments before any application object
// exists: the windowless commands must never touch a display.
#pragma once

#include <QString>
#include <QStringList>

namespace talvex {

struct CommandLine {
  enum class Mode { window, headless, test, notify, history, done };
  Mode mode = Mode::window;
  bool background = false;  // window mode: start hidden and resume the watches
  QString config_path;      // empty: the user's own settings file
  QString target;           // test: only this target
  QString file;             // notify: the finished file
  int wait_seconds = 120;   // notify: how long to keep retrying
  // history: which renders, and how they are printed
  QString since;
  QString folder;
  bool failed_only = false;
  bool json = false;
  QString sequence;
  // Mode::done: what to print (help, version, or the usage after a mistake) and the exit code.
  QString output;
  bool output_to_stderr = false;
  int exit_code = 0;
};

// Exit codes beyond 0 and 1, as sysexits(3) numbers them where it has one.
inline constexpr int kExitUsage = 2;
inline constexpr int kExitIncomplete = 65;   // notify: the file is not whole (sent as a failure)
inline constexpr int kExitUnavailable = 69;  // no display for the window
inline constexpr int kExitTryLater = 75;     // another instance holds the lock
inline constexpr int kExitConfig = 78;       // the settings cannot be used

// `arguments` includes the program name first, as in argv. The toolkit's own options
// (-platform NAME, -style NAME, ...) are skipped here: the application object reads them.
CommandLine parse_command_line(const QStringList& arguments);

}  // namespace talvex
