// Deliveries written to disk before their first attempt, so that a quit, a crash or a power loss
// loses none: one file per delivery, removed once it was delivered or given up. An entry names
// its target by id and never holds the target's token.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/record.h"

namespace talvex {

// One notification for one target, and how far its fall-back has come.
struct OutboxEntry {
  enum class Stage { kFile, kPhoto, kText };

  std::string id;         // orders entries: creation time, then a counter
  std::string target_id;  // the target it goes to, its record looked up when it is sent
  bool failure = false;
  std::string path;  // the rendered file
  std::string text;
  std::string thumb;  // a thumbnail, kept beside the entry while it waits; may be the file itself
  bool silent = false;
  bool send_file = false;
  Stage stage = Stage::kText;
  std::int64_t created_ms = 0;  // wall clock, so that the maximum age holds across restarts
  // A finished render's own text, which a burst may fold into one digest message.
  bool foldable = false;
  // Passing failures in a row and the moment of the next try, so that a restart keeps the
  // back-off instead of hammering a service that is down.
  int failures = 0;
  std::int64_t retry_at_ms = 0;
  // The whole target record, as entries of earlier versions held it: used only when no current
  // target has the entry's id.
  Record legacy_target = nullptr;
  // `thumb` is a temporary file the outbox could not keep a copy of: removed once the last
  // delivery that uses it has ended.
  bool temporary_thumb = false;
  // Messages of one running sequence: the first opens the thread, and where the service can change
  // a sent message, an edit changes that one instead of sending another.
  std::string thread = {};
  bool opens_thread = false;
  bool edit = false;
  // The render in the history this delivery tells of, and the requests made for it so far.
  std::string render = {};
  int attempts = 0;
  // The event as programs read it (kind, file, folder, sequence, job, metadata), for targets that
  // take documents; null for entries made before it existed.
  Record event = nullptr;
};

Record entry_to_record(const OutboxEntry& entry);
// False when the record is not an entry.
bool entry_from_record(const Record& record, OutboxEntry& entry);

class Outbox {
 public:
  explicit Outbox(std::filesystem::path directory);

  const std::filesystem::path& directory() const { return _directory; }
  // Atomic: the old file or the new one, never a part. False (with `error`) when it failed.
  bool write(const OutboxEntry& entry, std::string* error = nullptr);
  // The entry's file and what it kept.
  void remove(const OutboxEntry& entry);
  // A copy of `thumb` that lives as long as the entry `id`, under the same file name; empty when
  // it could not be made.
  std::string keep_thumbnail(const std::string& thumb, const std::string& id,
                             std::string* error = nullptr);
  // Every entry, oldest first. A file that cannot be read is renamed aside (".unreadable") and
  // counted in `set_aside`. What this object is writing is not taken for a kill's leftovers, so a
  // load may run beside new deliveries.
  std::vector<OutboxEntry> load(int* set_aside = nullptr);

 private:
  bool ensure_directory(std::string* error);
  std::filesystem::path file_of(const std::string& id) const;
  std::filesystem::path kept_of(const std::string& id) const;

  void mark_ours(const std::string& id);
  bool is_ours(const std::string& id) const;

  std::filesystem::path _directory;
  mutable std::mutex _mutex;
  std::unordered_set<std::string> _ours;  // ids this object wrote and did not remove
};

}  // namespace talvex
