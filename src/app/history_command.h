// `talvex history`: the recorded renders for terminals and scripts.
#pragma once

#include <QString>

namespace talvex {

struct HistoryCommand {
  QString since;   // "7d", "12h", "30m", "2w", or a local date/time "2026-12-01[ 18:00]"
  QString folder;  // only renders in this watched folder
  bool failed = false;
  bool json = false;
  QString sequence;  // print this sequence's frame times instead of the list
};

// Prints the history; the exit status (0 also when nothing is recorded yet).
int run_history_command(const HistoryCommand& command);

// The milliseconds since the epoch that `since` stands for, counted back from `now_ms`; false when
// it means nothing.
bool parse_since(const QString& since, long long now_ms, long long* since_ms);

}  // namespace talvex
