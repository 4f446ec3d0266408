#include "core/config.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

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

bool read_file(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// The user's tokens and webhook addresses must survive a file we cannot use: keep its bytes.
void keep_bad_copy(const std::string& bytes) {
  try {
    write_atomically(CONFIG_PATH().string() + ".bad", bytes);
  } catch (const ConfigError&) {
    // Losing the copy must not stop the program from starting with defaults.
  }
}

std::string trim(const std::string& s) {
  const char* ws = " \t\r\n\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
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
  r["file_extensions"] = {".png",  ".jpg", ".jpeg", ".exr", ".hdr",
                          ".tiff", ".mp4", ".mov",  ".wav", ".mp3"};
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
  return f;
}

void ensure_config_dir() {
  fs::path dir = CONFIG_DIR();
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return;
  fs::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw ConfigError(errno_text("cannot create", dir));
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

void save_config(const Record& settings) {
  ensure_config_dir();
  write_atomically(CONFIG_PATH(), dump_config(settings));
}

Record load_config() {
  ensure_config();

  std::string bytes;
  Record rec;
  bool readable = read_file(CONFIG_PATH(), bytes);
  if (readable) {
    rec = Record::parse(bytes, nullptr, /*allow_exceptions=*/false);
  }
  if (!readable || rec.is_discarded() || !rec.is_object()) {
    if (readable) keep_bad_copy(bytes);
    Record fresh = DEFAULT_CONFIG();
    save_config(fresh);
    return fresh;
  }

  bool changed = false;

  // The two lists are assumed everywhere; any other kind is replaced, the original kept aside.
  for (const char* key : {"targets", "watch_folders"}) {
    auto it = rec.find(key);
    if (it != rec.end() && !it->is_array()) {
      if (!changed) keep_bad_copy(bytes);
      *it = Record::array();
      changed = true;
    }
  }

  // Legacy single Telegram target at the top level.
  if (rec.contains("bot_token") || rec.contains("chat_id")) {
    std::string token = get_string(rec, "bot_token");
    std::string chat = get_string(rec, "chat_id");
    rec.erase("bot_token");
    rec.erase("chat_id");
    if (!token.empty() && !chat.empty()) {
      if (!rec.contains("targets")) rec["targets"] = Record::array();
      Record t = Record::object();
      t["name"] = "Default";
      t["type"] = "telegram";
      t["bot_token"] = token;
      t["chat_id"] = chat;
      rec["targets"].push_back(std::move(t));
    }
  }

  if (auto it = rec.find("targets"); it != rec.end()) {
    for (auto& t : *it)
      if (t.is_object() && !t.contains("type")) t["type"] = "telegram";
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
        list_differs = changed = true;
      }
    }
    if (changed && list_differs) *it = std::move(folders);
  }

  if (changed) save_config(rec);
  return rec;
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
