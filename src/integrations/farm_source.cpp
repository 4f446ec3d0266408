/*
 * Holds the farm-source support that does not depend on any one manager. farm_kinds is a static
 * table whose rows carry a record's fields and a factory; make_farm_source picks a row by the
 * record's `type` and refuses records with a blank required field. TellMemory keeps the told keys
 * in insertion order plus a set for lookup, and each change is rewritten to disk through a
 * temporary file and a rename. It also keeps a monotonic last-seen time. parse_rfc3339_ms and the
 * frame-range helpers turn manager text into numbers; both range helpers share a single parser.
 */
#include "integrations/farm_source.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

#include "common/text.h"
#include "integrations/flamenco.h"

namespace talvex::farm {
namespace fs = std::filesystem;

// `progress` and any value not listed fall through to "job_progress".
std::string_view job_kind_key(FarmJob::Kind kind) {
  switch (kind) {
    case FarmJob::Kind::completed:
      return "job_completed";
    case FarmJob::Kind::failed:
      return "job_failed";
    case FarmJob::Kind::canceled:
      return "job_canceled";
    case FarmJob::Kind::progress:
      break;
  }
  return "job_progress";
}

const std::vector<FarmKind>& farm_kinds() {
  static const std::vector<FarmKind> table = {
      {.key = "flamenco",
       .label = "Flamenco",
       .fields = {{"manager_url", "Manager URL", "http://manager.local:8080"},
                  {"broker_url", "MQTT Broker", "mqtt://broker.local:1883 or mqtts://..."},
                  {"topic_prefix", "Topic Prefix (optional)", "flamenco", false, false},
                  {"username", "Broker User (optional)", "", false, false},
                  {"password", "Broker Password (optional)", "", true, false},
                  {"ca_file", "CA Certificate (optional)", "/path/to/ca.pem (PEM)", false, false}},
       .make = [](const Record& record, SourceHooks hooks) -> std::unique_ptr<FarmSource> {
         // A capture-free lambda, so it converts to the row's plain function pointer.
         return std::make_unique<FlamencoSource>(flamenco_settings(record), std::move(hooks));
       }},
  };
  return table;
}

const FarmKind* find_farm_kind(std::string_view key) {
  for (const FarmKind& kind : farm_kinds())
    if (kind.key == key) return &kind;
  return nullptr;
}

std::unique_ptr<FarmSource> make_farm_source(const Record& record, SourceHooks hooks) {
  // A record without `type` is treated as Flamenco.
  const FarmKind* kind = find_farm_kind(get_string(record, "type", "flamenco"));
  if (!kind) return nullptr;
  for (const FarmField& field : kind->fields)
    if (field.required && trim(get_string(record, field.key)).empty()) return nullptr;
  return kind->make(record, std::move(hooks));
}

TellMemory::TellMemory(fs::path file, std::size_t capacity)
    : _file(std::move(file)), _capacity(std::max<std::size_t>(1, capacity)) {
  std::ifstream in(_file);
  // A missing, unreadable or non-object file leaves an empty memory with no last-seen time, so the
  // source behaves as on its first start.
  if (!in) return;
  std::stringstream text;
  text << in.rdbuf();
  const Record r = Record::parse(text.str(), nullptr, false);
  if (!r.is_object()) return;
  if (const Record* keys = find_key(r, "told"); keys && keys->is_array())
    for (const Record& k : *keys)
      if (k.is_string() && _index.insert(k.get<std::string>()).second)
        _keys.push_back(k.get<std::string>());
  if (const Record* last = find_key(r, "last_seen_ms"); last && last->is_number_integer())
    _last_seen = last->get<std::int64_t>();
}

bool TellMemory::told(const std::string& key) const {
  std::lock_guard lock(_mutex);
  return _index.count(key) > 0;
}

void TellMemory::remember(const std::string& key) {
  std::lock_guard lock(_mutex);
  // A key already told changes nothing and causes no write.
  if (!_index.insert(key).second) return;
  _keys.push_back(key);
  // Evicts oldest-first until the size fits, e.g. with capacity 2000 the 2001st key pushes out the
  // first one.
  while (_keys.size() > _capacity) {
    _index.erase(_keys.front());
    _keys.erase(_keys.begin());
  }
  write();
}

std::optional<std::int64_t> TellMemory::last_seen() const {
  std::lock_guard lock(_mutex);
  return _last_seen;
}

void TellMemory::seen(std::int64_t ms) {
  std::lock_guard lock(_mutex);
  // Time only moves forward: an equal or older value is ignored and not written.
  if (_last_seen && *_last_seen >= ms) return;
  _last_seen = ms;
  write();
}

// Called with _mutex held by remember or seen. A failed write of the scratch file leaves the
// previous file untouched.
void TellMemory::write() const {
  Record r = Record::object();
  r["told"] = _keys;
  if (_last_seen) r["last_seen_ms"] = *_last_seen;
  std::error_code ec;
  fs::create_directories(_file.parent_path(), ec);
  const fs::path scratch = _file.string() + ".new";
  {
    std::ofstream out(scratch, std::ios::trunc);
    out << r.dump();
    if (!out.flush()) return;
  }
  // The old memory or the new one after a crash, never half of one.
  if (const int fd = ::open(scratch.c_str(), O_RDONLY); fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
  fs::rename(scratch, _file, ec);
}

std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text) {
  std::tm tm{};
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int used = 0;
  const std::string s(text);
  // Requires exactly "YYYY-MM-DDTHH:MM:SS" in the first 19 characters; timegm then reads the
  // fields as UTC.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute,
                  &second, &used) != 6 ||
      used != 19)
    return std::nullopt;
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  std::int64_t ms = static_cast<std::int64_t>(timegm(&tm)) * 1000;
  std::string_view rest = text.substr(19);
  if (rest.starts_with('.')) {
    rest.remove_prefix(1);
    int digits = 0, fraction = 0;
    // Digits after the third are consumed but dropped (truncation), and fewer are scaled up, e.g.
    // ".5" gives 500 ms and ".1234" gives 123 ms.
    while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') {
      if (digits < 3) fraction = fraction * 10 + (rest.front() - '0');
      ++digits;
      rest.remove_prefix(1);
    }
    for (int d = std::min(digits, 3); d < 3; ++d) fraction *= 10;
    ms += fraction;
  }
  if (rest == "Z" || rest == "z") return ms;
  // Only "Z"/"z" or a "+HH:MM"/"-HH:MM" offset may follow; anything else, including no zone at
  // all, fails.
  if (rest.size() != 6 || (rest[0] != '+' && rest[0] != '-') || rest[3] != ':') return std::nullopt;
  int oh = 0, om = 0;
  if (std::from_chars(rest.data() + 1, rest.data() + 3, oh).ec != std::errc() ||
      std::from_chars(rest.data() + 4, rest.data() + 6, om).ec != std::errc())
    return std::nullopt;
  const std::int64_t offset = (oh * 60 + om) * 60000LL;
  // Local time minus the offset gives UTC, e.g. "+01:00" subtracts 3,600,000 ms.
  return rest[0] == '+' ? ms - offset : ms + offset;
}

namespace {

// Calls `each(first, last)` for every range of the list; false when the list cannot be read.
template <typename F>
bool for_each_range(std::string_view ranges, F each) {
  std::string s(ranges);
  // Spaces separate ranges just as commas do, so "1-10 20" is read like "1-10,20".
  std::replace(s.begin(), s.end(), ' ', ',');
  std::stringstream parts(s);
  bool any = false;
  for (std::string part; std::getline(parts, part, ',');) {
    if (part.empty()) continue;
    const std::string_view p = part;
    const auto dots = p.find("..");
    // ".." wins over "-"; the dash is searched from index 1, so a leading "-" is a sign: "-5" is
    // frame -5 and "-5--1" is -5 through -1.
    const auto split = dots != std::string_view::npos ? dots : p.find('-', 1);
    const std::size_t skip = dots != std::string_view::npos ? 2 : 1;
    auto number = [](std::string_view text, long long& into) {
      return !text.empty() && std::from_chars(text.data(), text.data() + text.size(), into).ptr ==
                                  text.data() + text.size();
    };
    long long a = 0, b = 0;
    if (!number(split == std::string_view::npos ? p : p.substr(0, split), a)) return false;
    b = a;
    if (split != std::string_view::npos && !number(p.substr(split + skip), b)) return false;
    // A reversed range such as "10-1" makes the whole list unreadable; a list with no ranges at
    // all also returns false.
    if (b < a) return false;
    each(a, b);
    any = true;
  }
  return any;
}

}  // namespace

long long count_frames(std::string_view ranges) {
  long long total = 0;
  // Overlapping ranges are counted twice, e.g. "1-10,5-6" gives 12.
  return for_each_range(ranges, [&](long long a, long long b) { total += b - a + 1; }) ? total : -1;
}

std::vector<long long> frame_numbers(std::string_view ranges, std::size_t cap) {
  std::set<long long> frames;
  const bool ok = for_each_range(ranges, [&](long long a, long long b) {
    // The set removes duplicates and sorts, so "5,1-3,3" gives 1,2,3,5; once `cap` frames are
    // held, no more are inserted.
    for (long long f = a; f <= b && frames.size() < cap; ++f) frames.insert(f);
  });
  return ok ? std::vector<long long>(frames.begin(), frames.end()) : std::vector<long long>();
}

}  // namespace talvex::farm
