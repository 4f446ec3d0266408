// The settings as the windowless commands read them: never written back, and every problem a
// sentence for the terminal instead of a box.
#pragma once

#include <QString>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/record.h"
#include "engine/settings_secrets.h"

namespace talvex {

// The user's own file when `path` is empty. Nothing when the file is missing or is not a
// settings record; `error` says so.
std::optional<Record> read_settings_file(const QString& path, QString* error);

// Resolves the references of settings read from `path` (empty: the user's own file) where no
// keyring is expected: systemd credentials ($CREDENTIALS_DIRECTORY), then secrets.json beside the
// file; then the keyring when `with_keyring`.
std::vector<SecretOrigin> resolve_outside_secrets(Record& settings, const QString& path,
                                                  bool with_keyring);

// Per owner id, where its secrets came from: "bot_token from systemd credentials".
std::map<std::string, QString> secret_sources(const std::vector<SecretOrigin>& origins);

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
