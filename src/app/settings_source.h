// The settings as the windowless commands read them: never written back, and every problem a
// sentence for the terminal instead of a box.
#pragma once

#include <QString>

#include <optional>
#include <vector>

#include "common/record.h"

namespace talvex {

// The user's own file when `path` is empty. Nothing when the file is missing or is not a
// settings record; `error` says so.
std::optional<Record> read_settings_file(const QString& path, QString* error);

// One watch as its panel in the window would ask the engine for it.
struct WatchRequest {
  QString id;
  Record settings;
};

// The watches the settings hold for their watch mode: the one of folder and single-file mode, or
// every multi-folder entry that names a folder. Empty, with `error` set, when there are no
// targets or nothing to watch.
std::vector<WatchRequest> watch_requests(const Record& settings, QString* error);

}  // namespace talvex
