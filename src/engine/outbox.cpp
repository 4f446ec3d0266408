/*
 * Keeps each pending delivery as one JSON file named by its id, in a directory only the owner may
 * open. Each write goes through a temporary file, fsync and rename, so a crash leaves either a
 * whole old file or a whole new one. `entry_to_record` and `entry_from_record` map entries to and
 * from records. `load` reads them back sorted by id, renames unreadable files aside and clears
 * leftovers of interrupted writes and orphaned kept-thumbnail folders. The mutex-guarded `_ours`
 * set holds ids this object wrote and has not removed, so a load running beside a write spares
 * their temporary files and folders.
 */
#include "engine/outbox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "common/record_id.h"

namespace talvex {
namespace fs = std::filesystem;
namespace {

constexpr const char* kSuffix = ".json";

// kText maps to "text", as does any unknown stage string when an entry is read back.
const char* stage_name(OutboxEntry::Stage stage) {
  switch (stage) {
    case OutboxEntry::Stage::kFile:
      return "file";
    case OutboxEntry::Stage::kPhoto:
      return "photo";
    case OutboxEntry::Stage::kText:
      break;
  }
  return "text";
}

// Loops over short writes and retries a write interrupted by a signal; a write of zero bytes
// counts as failure, so the loop cannot spin forever.
bool write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

Record entry_to_record(const OutboxEntry& e) {
  Record r{{"id", e.id},
           {"target_id", e.target_id},
           {"failure", e.failure},
           {"path", e.path},
           {"text", e.text},
           {"thumb", e.thumb},
           {"temporary_thumb", e.temporary_thumb},
           {"silent", e.silent},
           {"send_file", e.send_file},
           {"stage", stage_name(e.stage)},
           {"created_ms", e.created_ms},
           {"foldable", e.foldable},
           {"failures", e.failures},
           {"retry_at_ms", e.retry_at_ms}};
  // Optional fields are written only when set. On reading, their absence gives an empty string,
  // zero or false, and `opens_thread` and `edit` are read as false without a thread.
  if (!e.render.empty()) r["render"] = e.render;
  if (e.attempts > 0) r["attempts"] = e.attempts;
  if (!e.thread.empty()) {
    r["thread"] = e.thread;
    r["opens_thread"] = e.opens_thread;
    r["edit"] = e.edit;
  }
  // An earlier version's entry keeps the only way it has to its target.
  if (e.legacy_target.is_object()) r["target"] = e.legacy_target;
  if (e.event.is_object()) r["event"] = e.event;
  return r;
}

bool entry_from_record(const Record& r, OutboxEntry& e) {
  const Record* target = find_key(r, "target");
  const Record* created = find_key(r, "created_ms");
  // An entry needs an integer `created_ms`, a non-empty id and a target id. The target id falls
  // back to the legacy target object's `record_id`. On false, `e` may already be partly filled.
  if (!created || !created->is_number_integer()) return false;
  e.id = get_string(r, "id");
  if (e.id.empty()) return false;
  e.legacy_target = target && target->is_object() ? *target : Record();
  e.target_id = get_string(r, "target_id");
  if (e.target_id.empty() && e.legacy_target.is_object()) e.target_id = record_id(e.legacy_target);
  if (e.target_id.empty()) return false;
  e.failure = get_bool(r, "failure", false);
  e.path = get_string(r, "path");
  e.text = get_string(r, "text");
  e.thumb = get_string(r, "thumb");
  e.temporary_thumb = get_bool(r, "temporary_thumb", false);
  e.silent = get_bool(r, "silent", false);
  e.send_file = get_bool(r, "send_file", false);
  const std::string stage = get_string(r, "stage", "text");
  e.stage = stage == "file"    ? OutboxEntry::Stage::kFile
            : stage == "photo" ? OutboxEntry::Stage::kPhoto
                               : OutboxEntry::Stage::kText;
  e.created_ms = created->get<std::int64_t>();
  e.foldable = get_bool(r, "foldable", false);
  const Record* event = find_key(r, "event");
  e.event = event && event->is_object() ? *event : Record();
  // Counters are clamped on read: `failures` to 0..1000 and `attempts` to 0..1,000,000, so -5
  // failures read as 0.
  e.failures = static_cast<int>(std::clamp<std::int64_t>(get_int(r, "failures", 0), 0, 1000));
  e.retry_at_ms = get_int(r, "retry_at_ms", 0);
  e.render = get_string(r, "render");
  e.attempts = static_cast<int>(std::clamp<std::int64_t>(get_int(r, "attempts", 0), 0, 1000000));
  e.thread = get_string(r, "thread");
  e.opens_thread = !e.thread.empty() && get_bool(r, "opens_thread", false);
  e.edit = !e.thread.empty() && get_bool(r, "edit", false);
  return true;
}

Outbox::Outbox(fs::path directory) : _directory(std::move(directory)) {}

fs::path Outbox::file_of(const std::string& id) const {
  return _directory / (id + kSuffix);
}

fs::path Outbox::kept_of(const std::string& id) const {
  return _directory / (id + ".kept");
}

bool Outbox::ensure_directory(std::string* error) {
  std::error_code ec;
  // Permissions are replaced with owner-only on every call, so an existing directory with wider
  // rights is narrowed too.
  fs::create_directories(_directory, ec);
  // Entries name the user's files and folders: only the user may look.
  if (!ec) fs::permissions(_directory, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec && error) *error = ec.message();
  return !ec;
}

void Outbox::mark_ours(const std::string& id) {
  std::lock_guard lock(_mutex);
  _ours.insert(id);
}

bool Outbox::is_ours(const std::string& id) const {
  std::lock_guard lock(_mutex);
  return _ours.count(id) > 0;
}

bool Outbox::write(const OutboxEntry& entry, std::string* error) {
  if (!ensure_directory(error)) return false;
  // Before the file exists, so that a load running beside never takes it for an old one.
  mark_ours(entry.id);
  const fs::path target = file_of(entry.id);
  // The leading dot keeps `load` from reading the temporary file as an entry, and lets it
  // recognise the file as a write's leftover.
  const fs::path temp = _directory / ("." + entry.id + ".tmp");
  const std::string data =
      entry_to_record(entry).dump(-1, ' ', false, Record::error_handler_t::replace);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool ok = fd >= 0 && write_all(fd, data) && ::fsync(fd) == 0;
  // errno is saved before `close`, which may overwrite it, so the error reported is the one from
  // open, write or fsync.
  const int err = errno;
  if (fd >= 0) ::close(fd);
  ok = ok && ::rename(temp.c_str(), target.c_str()) == 0;
  if (!ok) {
    if (error) *error = std::strerror(err ? err : errno);
    ::unlink(temp.c_str());
    return false;
  }
  // The rename itself must reach the disk before the first attempt.
  if (int dir = ::open(_directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

void Outbox::remove(const OutboxEntry& entry) {
  std::error_code ec;
  // Removal errors are ignored. The id leaves `_ours` only after both removals, so a load running
  // beside never deletes the kept folder while it is in use.
  fs::remove(file_of(entry.id), ec);
  fs::remove_all(kept_of(entry.id), ec);
  std::lock_guard lock(_mutex);
  _ours.erase(entry.id);
}

std::string Outbox::keep_thumbnail(const std::string& thumb, const std::string& id,
                                   std::string* error) {
  // The id is marked before its folder exists, so a concurrent load does not remove the new folder
  // as an orphan.
  std::error_code ec;
  if (!ensure_directory(error)) return {};
  mark_ours(id);
  const fs::path dir = kept_of(id);
  fs::create_directories(dir, ec);
  if (!ec) fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  const fs::path copy = dir / fs::path(thumb).filename();
  if (!ec) {
    // A hard link shares the thumbnail's data without copying it. When linking fails, for example
    // across file systems, a full copy is made instead.
    fs::create_hard_link(thumb, copy, ec);
    if (ec) fs::copy_file(thumb, copy, fs::copy_options::overwrite_existing, ec);
  }
  if (ec) {
    if (error) *error = ec.message();
    return {};
  }
  return copy.string();
}

namespace {

// The entry id a file of the outbox belongs to: "ID.json", ".ID.tmp", "ID.kept", "ID.unreadable".
std::string id_of(const std::string& name) {
  // ".ID.tmp" gives "ID" and "ID.json" gives "ID": a leading dot is skipped, and the id ends at
  // the next dot.
  const std::size_t start = name.front() == '.' ? 1 : 0;
  return name.substr(start, name.find('.', start) - start);
}

}  // namespace

// A directory that is missing or cannot be listed ends the loop quietly, giving an empty or
// partial list.
std::vector<OutboxEntry> Outbox::load(int* set_aside) {
  std::vector<OutboxEntry> entries;
  if (set_aside) *set_aside = 0;
  std::error_code ec;
  std::vector<fs::path> kept;
  for (fs::directory_iterator it(_directory, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path file = it->path();
    const std::string name = file.filename().string();
    // What a write cut short by a kill left: the entry itself is either whole or absent.
    if (name.front() == '.' && file.extension() == ".tmp") {
      if (is_ours(id_of(name))) continue;  // a write of this run, under way
      std::error_code gone;
      fs::remove(file, gone);
      continue;
    }
    // Kept folders are only collected here, because whether their entry exists is known once every
    // file was read.
    if (file.extension() == ".kept") kept.push_back(file);
    if (file.extension() != kSuffix || name.front() == '.') continue;
    std::ifstream in(file, std::ios::binary);
    std::stringstream data;
    data << in.rdbuf();
    const Record record = Record::parse(data.str(), nullptr, false);
    OutboxEntry entry;
    // A file is accepted only when it was read, converts to an entry and holds the id its name
    // says. Otherwise it is renamed to ".unreadable", which is never read again, and counted even
    // if that rename fails.
    if (in && entry_from_record(record, entry) && entry.id == file.stem().string()) {
      entries.push_back(std::move(entry));
      continue;
    }
    std::error_code moved;
    fs::rename(file, fs::path(file).replace_extension(".unreadable"), moved);
    if (set_aside) ++*set_aside;
  }
  // Ids begin with the creation time, so sorting by id gives oldest first.
  std::sort(entries.begin(), entries.end(),
            [](const OutboxEntry& a, const OutboxEntry& b) { return a.id < b.id; });
  // Thumbnails whose entry went (a kill between the two removals) belong to nobody.
  for (const fs::path& dir : kept) {
    const std::string id = dir.stem().string();
    const bool owned = std::any_of(entries.begin(), entries.end(),
                                   [&](const OutboxEntry& e) { return e.id == id; });
    std::error_code gone;
    // A folder is removed only when no loaded entry claims it, this object is not using the id,
    // and no entry file of that id exists.
    if (!owned && !is_ours(id) && !fs::exists(file_of(id), gone)) fs::remove_all(dir, gone);
  }
  return entries;
}

}  // namespace talvex
