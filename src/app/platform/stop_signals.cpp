/*
 * Turns SIGTERM, SIGINT and SIGHUP into Qt signals. The handler writes the signal number as one
 * byte into a self-pipe, a QSocketNotifier on the read end wakes the event loop, and drain emits
 * reload_requested for SIGHUP and stop_requested for the others.
 */
#include "app/platform/stop_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>

namespace talvex::platform {

namespace {

// Kept at file scope so the handler, which receives only the signal number, can reach the pipe;
// hence only one StopSignals at a time.
int g_pipe[2] = {-1, -1};
constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

extern "C" void on_signal(int number) {
  // Saved and restored because the write may change errno under the code the signal interrupted.
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(number);
  // A full pipe already holds a wake-up; the byte may go.
  [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

StopSignals::StopSignals(QObject* parent) : QObject(parent) {
  if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int number : kSignals) ::sigaction(number, &action, nullptr);
  _notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
  connect(_notifier, &QSocketNotifier::activated, this, &StopSignals::drain);
}

StopSignals::~StopSignals() {
  if (!_notifier) return;
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  // Handlers return to the default before the pipe closes, so a late signal cannot write to a
  // closed descriptor.
  for (int number : kSignals) ::sigaction(number, &action, nullptr);
  ::close(g_pipe[0]);
  ::close(g_pipe[1]);
  g_pipe[0] = g_pipe[1] = -1;
}

void StopSignals::drain() {
  unsigned char bytes[32];
  ssize_t n;
  // The read end is non-blocking, so the loop ends once the pipe is empty instead of stalling the
  // event loop.
  while ((n = ::read(g_pipe[0], bytes, sizeof bytes)) > 0) {
    for (ssize_t i = 0; i < n; ++i) {
      if (bytes[i] == SIGHUP)
        emit reload_requested();
      else
        emit stop_requested(bytes[i]);
    }
  }
}

}  // namespace talvex::platform
