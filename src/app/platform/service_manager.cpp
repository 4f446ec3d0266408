#include "app/platform/service_manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#ifdef TALVEX_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace talvex::platform {

void notify_service_manager(const std::string& state) {
#ifdef TALVEX_HAVE_SYSTEMD
  std::string message = state;
  // A reload is timed against the manager's clock.
  if (state == "RELOADING=1") {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    message += "\nMONOTONIC_USEC=" +
               std::to_string(static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000);
  }
  sd_notify(0, message.c_str());
#else
  (void)state;
#endif
}

bool stderr_is_journal() {
  static const bool journal = [] {
    // The variable is inherited by children whose stderr is something else: it counts only when
    // it names this very stream.
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (!stream || !*stream) return false;
    unsigned long long device = 0, inode = 0;
    if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
    struct stat st {};
    if (::fstat(STDERR_FILENO, &st) != 0) return false;
    return static_cast<unsigned long long>(st.st_dev) == device &&
           static_cast<unsigned long long>(st.st_ino) == inode;
  }();
  return journal;
}

const char* priority_prefix(LogPriority priority) {
  if (!stderr_is_journal()) return "";
  switch (priority) {
    case LogPriority::error:
      return "<3>";
    case LogPriority::warning:
      return "<4>";
    case LogPriority::info:
      break;
  }
  return "<6>";
}

}  // namespace talvex::platform
