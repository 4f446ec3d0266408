#include "core/config.h"

#include "common/record_id.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>

#include "common/text.h"
#include "core/file_types.h"
#include "core/ignore_rules.h"

namespace talvex {
namespace fs = std::filesystem;

namespace {

fs::path home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return fs::current_path();
}

std::string errno_text(const std::string& what, const fs::path& path) {
  return what + " " + path.string() + ": " + std::strerror(errno);
}

// Writes `bytes` to a new owner-only file beside `target` and renames it over `target`, so a
// reader never sees a half-written file and a failure leaves the old one in place.
void write_atomically(const fs::path& target, const std::string& bytes) {
  std::string tmpl = (target.parent_path() / (target.filename().string() + ".XXXXXX")).string();
  int fd = mkstemp(tmpl.data());  // mode 0600 from the start
  if (fd < 0) throw ConfigError(errno_text("cannot create", tmpl));
  auto fail = [&](const std::string& what) {
    ConfigError err(errno_text(what, target));
    ::close(fd);
    ::unlink(tmpl.c_str());
    throw err;
  };
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write");
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) fail("cannot flush");
  if (::close(fd) != 0) {
    fd = -1;
    ::unlink(tmpl.c_str());
    throw ConfigError(errno_text("cannot close", target));
  }
  if (::rename(tmpl.c_str(), target.c_str()) != 0) {
    ConfigError err(errno_text("cannot replace", target));
    ::unlink(tmpl.c_str());
    throw err;
  }
}

// Suffix of a save's temporary file: what mkstemp puts in place of its six X.
constexpr std::size_t kTemporarySuffixLength = 6;
// A save takes moments; a temporary file this old belongs to a save that never finished.
constexpr auto kStaleSaveAge = std::chrono::minutes(10);

struct FileRead {
  enum class Outcome { read, missing, failed } outcome = Outcome::missing;
  std::string bytes;  // all of them when read, what came before the failure otherwise
  int error = 0;
};

FileRead read_settings_file(const fs::path& path) {
  FileRead result;
  // Non-blocking, so that a FIFO in the file's place cannot hold the start.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    result.error = errno;
    result.outcome = errno == ENOENT || errno == ENOTDIR ? FileRead::Outcome::missing
                                                         : FileRead::Outcome::failed;
    return result;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    result.error = errno;
  else if (!S_ISREG(st.st_mode))
    result.error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  if (result.error) {
    result.outcome = FileRead::Outcome::failed;
    ::close(fd);
    return result;
  }
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      result.bytes.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      result.outcome = FileRead::Outcome::read;
      break;
    } else if (errno != EINTR) {
      result.error = errno;
      result.outcome = FileRead::Outcome::failed;
      break;
    }
  }
  ::close(fd);
  return result;
}

// Files this process could not read, with the reason: no save may replace them, since the records
// in memory hold less than they may.
std::mutex g_unreadable_mutex;
std::map<std::string, std::string> g_unreadable;

void mark_unreadable(const fs::path& path, const std::string& reason) {
  std::lock_guard lock(g_unreadable_mutex);
  g_unreadable.emplace(path.string(), reason);
}

std::string unreadable_reason(const fs::path& path) {
  std::lock_guard lock(g_unreadable_mutex);
  auto it = g_unreadable.find(path.string());
  return it == g_unreadable.end() ? std::string() : it->second;
}

// The user's tokens and webhook addresses must survive a file we cannot use: its bytes go to
// config.json.bad before anything replaces it.
void keep_bad_copy(const std::string& bytes) {
  write_atomically(CONFIG_PATH().string() + ".bad", bytes);
}

// A legacy credential as text. Telegram chat ids are numbers, and old files hold them as such.
// Empty for a missing or null value; nothing for a kind no credential can be.
std::optional<std::string> credential_text(const Record& rec, const char* key) {
  const Record* v = find_key(rec, key);
  if (!v || v->is_null()) return std::string();
  if (v->is_string()) return v->get<std::string>();
  if (v->is_number_integer()) return v->dump();
  if (v->is_number_float()) {
    double d = v->get<double>();
    if (d == static_cast<double>(static_cast<long long>(d)) && d > -9.2e18 && d < 9.2e18)
      return std::to_string(static_cast<long long>(d));
    return v->dump();
  }
  return std::nullopt;
}

Record default_ignore_list() {
  Record list = Record::array();
  for (const std::string& pattern : default_ignore_patterns()) list.push_back(pattern);
  return list;
}

const char* const kFolderKeysFromTop[] = {
    "file_extensions",     "recursive",       "send_file",
    "generate_thumbnails", "thumbnail_value", "thumbnail_is_percentage",
    "thumbnail_is_frame",  "dnd_enabled",     "dnd_start_time",
    "dnd_end_time",        "render_wait_time"};

}  // namespace

fs::path CONFIG_DIR() {
  return home_dir() / ".morvane";
}
fs::path CONFIG_PATH() {
  return CONFIG_DIR() / "config.json";
}

Record DEFAULT_CONFIG() {
  Record r = Record::object();
  r["watch_folder"] = "";
  r["watch_folders"] = Record::array();
  r["watch_mode"] = "folder";
  r["targets"] = Record::array();
  r["file_extensions"] = Record::array();
  for (std::string_view ext : DEFAULT_FILE_EXTENSIONS) r["file_extensions"].push_back(ext);
  r["recursive"] = true;
  r["send_file"] = false;
  r["generate_thumbnails"] = false;
  r["thumbnail_value"] = 5;
  r["thumbnail_is_percentage"] = false;
  r["thumbnail_is_frame"] = true;
  r["dnd_enabled"] = false;
  r["dnd_start_time"] = "22:00";
  r["dnd_end_time"] = "08:00";
  r["render_wait_time"] = 20;
  r["_migrated_thumb"] = true;
  r["theme"] = "dark";
  return r;
}

Record new_folder_record(const Record& settings) {
  Record f = Record::object();
  f["path"] = "";
  const Record* exts = find_key(settings, "file_extensions");
  f["file_extensions"] = exts ? *exts : Record::array();
  f["recursive"] = true;
  f["send_file"] = false;
  f["generate_thumbnails"] = false;
  f["thumbnail_value"] = 5;
  f["thumbnail_is_percentage"] = false;
  f["thumbnail_is_frame"] = true;
  f["dnd_enabled"] = false;
  f["dnd_start_time"] = "22:00";
  f["dnd_end_time"] = "08:00";
  f["render_wait_time"] = 20;
  f["is_watching"] = false;
  f["ignore_patterns"] = default_ignore_list();
  f["poll_interval_seconds"] = 2;
  return f;
}

void ensure_config_dir() {
  fs::path dir = CONFIG_DIR();
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return;
  fs::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) == 0) return;
  if (errno != EEXIST) throw ConfigError(errno_text("cannot create", dir));
  // Made by someone else meanwhile, or a file standing where the folder belongs.
  if (!fs::is_directory(dir, ec))
    throw ConfigError("cannot create " + dir.string() + ": a file of that name is in the way");
}

void ensure_config() {
  ensure_config_dir();
  std::error_code ec;
  if (!fs::exists(CONFIG_PATH(), ec)) save_config(DEFAULT_CONFIG());
}

std::string dump_config(const Record& settings) {
  // Invalid UTF-8 (a path from a foreign file system) becomes U+FFFD rather than failing the save.
  return settings.dump(2, ' ', true, nlohmann::detail::error_handler_t::replace);
}

namespace {
// Settings files whose failing writes the user has been told of.
std::mutex g_told_mutex;
std::set<std::string> g_told;
}  // namespace

void save_config(const Record& settings) {
  const fs::path path = CONFIG_PATH();
  if (std::string reason = unreadable_reason(path); !reason.empty())
    throw ConfigError(reason + "; it is left as it is");
  ensure_config_dir();
  write_atomically(path, dump_config(settings));
  std::lock_guard lock(g_told_mutex);
  g_told.erase(path.string());
}

std::optional<std::string> save_config_reporting(const Record& settings) {
  try {
    save_config(settings);
    return std::nullopt;
  } catch (const std::exception& e) {
    if (!save_failure_is_news()) return std::nullopt;
    return std::string(e.what());
  }
}

bool save_failure_is_news() {
  std::lock_guard lock(g_told_mutex);
  return g_told.insert(CONFIG_PATH().string()).second;
}

namespace {

// One load: reads and migrates the file. Writes (defaults, migrations, copies of unusable files)
// go through attempt(), which a reader that must not write turns off.
struct Loader {
  bool may_write = true;
  std::string error;  // the first failure, for the caller to report

  bool attempt(const std::function<void()>& action) {
    if (!may_write) return false;
    try {
      action();
      return true;
    } catch (const std::exception& e) {
      note(e.what());
      return false;
    }
  }
  void note(const std::string& why) {
    if (error.empty()) error = why;
  }
  // The records in memory hold less than the file: no save of this run may replace it.
  void protect(const fs::path& path, const std::string& reason) {
    mark_unreadable(path, reason);
    error = reason + (error.empty() ? "" : " (" + error + ")") + "; it is left as it is";
  }

  Record load();
};

Record Loader::load() {
  const fs::path path = CONFIG_PATH();
  FileRead file = read_settings_file(path);
  if (file.outcome == FileRead::Outcome::missing) {
    Record fresh = DEFAULT_CONFIG();
    attempt([&] { save_config(fresh); });
    return fresh;
  }
  if (file.outcome == FileRead::Outcome::failed) {
    if (!file.bytes.empty()) attempt([&] { keep_bad_copy(file.bytes); });
    protect(path, "cannot read " + path.string() + ": " + std::strerror(file.error));
    return DEFAULT_CONFIG();
  }

  const std::string& bytes = file.bytes;
  Record rec = Record::parse(bytes, nullptr, /*allow_exceptions=*/false);
  bool copy_kept = false;
  // Before anything that the file holds is dropped; false when the copy could not be made.
  auto keep_copy = [&] {
    return copy_kept || (copy_kept = attempt([&] { keep_bad_copy(bytes); }));
  };

  if (rec.is_discarded() || !rec.is_object()) {
    Record fresh = DEFAULT_CONFIG();
    if (keep_copy())
      attempt([&] { save_config(fresh); });
    else if (may_write)
      protect(path, "cannot keep a copy of the unusable " + path.string());
    return fresh;
  }

  bool changed = false;
  // Whether this load drops something the file holds; a copy of the file is kept first.
  bool drops = false;

  // The two lists are assumed everywhere; any other kind is replaced, the original kept aside.
  for (const char* key : {"targets", "watch_folders"}) {
    auto it = rec.find(key);
    if (it != rec.end() && !it->is_array()) {
      *it = Record::array();
      changed = drops = true;
    }
  }

  // Legacy single Telegram target at the top level. A value of a kind no credential can be
  // leaves the pair where it is.
  if (rec.contains("bot_token") || rec.contains("chat_id")) {
    auto token = credential_text(rec, "bot_token");
    auto chat = credential_text(rec, "chat_id");
    if (token && chat) {
      rec.erase("bot_token");
      rec.erase("chat_id");
      if (!token->empty() && !chat->empty()) {
        if (!rec.contains("targets")) rec["targets"] = Record::array();
        Record t = Record::object();
        t["name"] = "Default";
        t["type"] = "telegram";
        t["bot_token"] = *token;
        t["chat_id"] = *chat;
        rec["targets"].push_back(std::move(t));
      }
    }
  }

  if (auto it = rec.find("targets"); it != rec.end()) {
    for (auto& t : *it)
      if (t.is_object() && !t.contains("type")) t["type"] = "telegram";
    // Lanes, outbox entries and results refer to a target by its id, so it is written once.
    if (assign_record_ids(*it)) changed = true;
  }

  if (auto it = rec.find("file_extensions"); it != rec.end() && it->is_string()) {
    Record list = Record::array();
    std::stringstream ss(it->get<std::string>());
    std::string piece;
    while (std::getline(ss, piece, ',')) {
      piece = trim(piece);
      if (!piece.empty()) list.push_back(piece);
    }
    *it = std::move(list);
  }

  {
    auto thumbs = rec.find("generate_thumbnails");
    auto migrated = rec.find("_migrated_thumb");
    bool thumbs_on = thumbs != rec.end() && *thumbs == true;
    bool done = migrated != rec.end() && *migrated != false;
    if (thumbs_on && !done) {
      *thumbs = false;
      rec["_migrated_thumb"] = true;
    } else if (migrated == rec.end()) {
      rec["_migrated_thumb"] = true;
    }
  }

  const Record defaults = DEFAULT_CONFIG();
  for (const auto& [key, value] : defaults.items()) {
    if (!rec.contains(key)) {
      rec[key] = value;
      changed = true;
    }
  }

  if (auto it = rec.find("watch_folders"); it != rec.end() && it->is_array()) {
    Record folders = Record::array();
    bool list_differs = false;
    for (auto& entry : *it) {
      if (entry.is_string()) {
        Record f = Record::object();
        f["path"] = entry;
        for (const char* key : kFolderKeysFromTop) f[key] = rec[key];
        f["is_watching"] = false;
        folders.push_back(std::move(f));
        list_differs = changed = true;
      } else if (entry.is_object()) {
        if (!entry.contains("render_wait_time")) {
          const Record* top = find_key(rec, "render_wait_time");
          entry["render_wait_time"] = top ? *top : Record(20);
          changed = true;
        }
        if (!entry.contains("is_watching")) {
          entry["is_watching"] = false;
          changed = true;
        }
        if (!entry.contains("path")) {
          entry["path"] = "";
          changed = true;
        }
        folders.push_back(entry);
      } else {
        // Left out; the stored list is cleaned too, since every reader expects folder records.
        list_differs = changed = drops = true;
      }
    }
    if (changed && list_differs) *it = std::move(folders);
  }

  if (changed) {
    if (!drops || keep_copy())
      attempt([&] { save_config(rec); });
    else if (may_write)
      protect(path, "cannot keep a copy of " + path.string() + " before cleaning it");
  }
  return rec;
}

}  // namespace

Record load_config(std::string* save_error) {
  Loader loader;
  Record rec = loader.load();
  if (save_error) *save_error = loader.error;
  return rec;
}

Record read_config() {
  Loader loader;
  loader.may_write = false;
  return loader.load();
}

int remove_stale_save_files() {
  const std::string file = CONFIG_PATH().filename().string();
  // The saves of the file and of its kept copy.
  const std::string prefixes[] = {file + ".", file + ".bad."};
  const auto now = fs::file_time_type::clock::now();
  int removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(CONFIG_DIR(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // mkstemp's letters and digits only, so "config.json.bad" itself never matches.
    bool ours = std::any_of(std::begin(prefixes), std::end(prefixes), [&](const std::string& p) {
      return name.size() == p.size() + kTemporarySuffixLength && name.rfind(p, 0) == 0 &&
             std::all_of(name.begin() + static_cast<std::ptrdiff_t>(p.size()), name.end(),
                         [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
    });
    std::error_code sec;
    if (!ours || it->is_symlink(sec) || !it->is_regular_file(sec)) continue;
    auto written = it->last_write_time(sec);
    if (sec || now - written < kStaleSaveAge) continue;
    if (fs::remove(it->path(), sec)) ++removed;
  }
  return removed;
}

std::vector<FolderRecordPtr> take_folder_records(const Record& settings) {
  std::vector<FolderRecordPtr> out;
  for (Record& f : get_object_list(settings, "watch_folders"))
    out.push_back(std::make_shared<Record>(std::move(f)));
  return out;
}

void store_folder_records(Record& settings, const std::vector<FolderRecordPtr>& folders) {
  Record list = Record::array();
  for (const auto& f : folders) list.push_back(*f);
  settings["watch_folders"] = std::move(list);  // keeps the key's place in the record
}

}  // namespace talvex
