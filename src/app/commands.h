// The one-shot commands for terminals and scripts: each prints one line per target and returns
// the exit status (0 when every target succeeded).
#pragma once

#include <QString>

namespace talvex {

// Sends the test notification to every target, or to those called `target`.
int run_test_command(const QString& config_path, const QString& target);

// Sends the ready notification for `file` to every target, with the settings' choices of file,
// thumbnail and quiet hours, retrying for up to `wait_seconds`; what is not through by then waits
// in the outbox for the next start.
int run_notify_command(const QString& config_path, const QString& file, int wait_seconds = 120);

}  // namespace talvex
