// The settings store: one JSON file under the user's home directory, its default record and
// the migrations that bring an older file up to date when it is read.
#pragma once

#include "core/record.h"

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace talvex {

// Raised when the settings directory or file cannot be created or written.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Both follow the current HOME, so a test (or a changed environment) gets its own file.
std::filesystem::path CONFIG_DIR();
std::filesystem::path CONFIG_PATH();

// A fresh copy of the record a new settings file holds, keys in file order.
Record DEFAULT_CONFIG();

// The keys of a new folder record (one tab of multi-folder mode), built from the top level.
Record new_folder_record(const Record& settings);

void ensure_config_dir();
void ensure_config();
Record load_config();
// Writes the whole record atomically; on failure the previous file stays and ConfigError is
// raised.
void save_config(const Record& settings);

// The file's exact text: two-space indent, ASCII with \u escapes, no final newline.
std::string dump_config(const Record& settings);

// Folder records keep their identity while tabs are added and removed: the Watcher page holds
// them as shared records and writes the list back into the settings record before a save.
using FolderRecordPtr = std::shared_ptr<Record>;
std::vector<FolderRecordPtr> take_folder_records(const Record& settings);
void store_folder_records(Record& settings, const std::vector<FolderRecordPtr>& folders);

}  // namespace talvex
