// The settings store: one JSON file under the user's home directory, its default record and
// the migrations that bring an older file up to date when it is read.
#pragma once

#include "common/record.h"

#include <filesystem>
#include <memory>
#include <optional>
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

// Both raise ConfigError, also when something other than a folder stands where CONFIG_DIR should.
void ensure_config_dir();
void ensure_config();

// The settings as stored, migrated, and written back when defaults or folder records were added
// (a missing file is created). Never raises: when writing fails the record is returned all the
// same and `save_error`, when given, says why. A file that could not be read is never replaced,
// by this load or by a later save of this process; the record is then the defaults.
Record load_config(std::string* save_error = nullptr);
// The same record without writing anything: for readers that need only a value or two.
Record read_config();

// Writes the whole record atomically; on failure the previous file stays and ConfigError is
// raised. Also raised, with nothing written, for a file that a load could not read.
void save_config(const Record& settings);

// save_config for the program's own saves, which never stop on a failure: returns why the write
// failed when the user has not heard of it yet (see save_failure_is_news), else nothing.
std::optional<std::string> save_config_reporting(const Record& settings);

// Whether a failed write of the settings file is news to the user: true once after the start or
// after a save that went through, so that a disk that keeps failing gives one message, not one per
// save.
bool save_failure_is_news();

// Removes what interrupted saves left beside the settings file: the temporary files of the save's
// own pattern that are older than any running save could be. Returns how many went.
int remove_stale_save_files();

// The file's exact text: two-space indent, ASCII with \u escapes, no final newline.
std::string dump_config(const Record& settings);

// Folder records keep their identity while tabs are added and removed: the Watcher page holds
// them as shared records and writes the list back into the settings record before a save.
using FolderRecordPtr = std::shared_ptr<Record>;
std::vector<FolderRecordPtr> take_folder_records(const Record& settings);
void store_folder_records(Record& settings, const std::vector<FolderRecordPtr>& folders);

}  // namespace talvex
