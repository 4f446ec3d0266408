// Render-farm managers as sources of job events: one row per kind of manager, one source per
// `farm_sources` record. A source tells each job's final status once (and its progress when asked),
// whatever its transport redelivers; the engine joins the jobs with the files on disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/record.h"

namespace talvex::farm {

// One job as the bridge tells it.
struct FarmJob {
  enum class Kind { completed, failed, canceled, progress };
  Kind kind = Kind::completed;
  std::string source;  // the farm source record's name
  std::string id;
  std::string name;
  std::string type;
  std::string status;
  std::string output_path;  // the job's render output path as submitted ("…/shot_######")
  std::string extension;    // of its frames (".exr"), when the path does not end in one
  std::string frames;       // the frame range as submitted ("1-240")
  long long frames_asked = -1;
  double seconds = -1;  // creation to last update
  struct FailedTask {
    std::string name;
    std::string worker;
  };
  std::vector<FailedTask> failed_tasks;
  std::vector<std::string> log_tail;  // the first failed task's last lines
  int steps_done = 0;
  int steps_total = 0;
  double eta_seconds = -1;
};

std::string_view job_kind_key(FarmJob::Kind kind);

// What a source needs from its owner.
struct SourceHooks {
  // A job to tell: called on the source's thread; the source remembers it as told once this
  // returns, so the owner makes it durable before returning.
  std::function<void(const FarmJob& job)> job;
  // A job that runs now (its first update seen by this run), so that its folder is known before
  // its frames arrive.
  std::function<void(const FarmJob& job)> active;
  // A notice for the activity log or the console (connection lost, catch-up failed).
  std::function<void(const std::string& line)> notice;
  // Where the source keeps what it told: a file beside the outbox.
  std::filesystem::path memory_file;
};

class FarmSource {
 public:
  virtual ~FarmSource() = default;
  // Starts listening (and catching up); false with `why` when it cannot begin.
  virtual bool start(std::string* why) = 0;
  // For `talvex test`: the manager and the transport answer; (ok, a line per check).
  virtual std::pair<bool, std::vector<std::string>> check() = 0;
};

// A field of a farm source record, as the Farm card edits it.
struct FarmField {
  std::string_view key{};
  std::string_view label{};
  std::string_view placeholder{};
  bool masked = false;
  bool required = true;
};

struct FarmKind {
  std::string_view key{};    // the record's `type`
  std::string_view label{};  // in the Farm card's type list
  std::vector<FarmField> fields{};
  std::unique_ptr<FarmSource> (*make)(const Record& record, SourceHooks hooks) = nullptr;
};

const std::vector<FarmKind>& farm_kinds();
const FarmKind* find_farm_kind(std::string_view key);
// The source of a record; null for an unknown type or a required field that is empty.
std::unique_ptr<FarmSource> make_farm_source(const Record& record, SourceHooks hooks);

// What was told, by key ("job id/status"), on disk: the newest `capacity` keys, and the newest
// update time the source has seen, so that a restart neither repeats nor misses a job.
class TellMemory {
 public:
  explicit TellMemory(std::filesystem::path file, std::size_t capacity = 2000);
  bool told(const std::string& key) const;
  // Written through (atomically) at once.
  void remember(const std::string& key);
  // Milliseconds since the epoch; nothing before the first job was ever seen.
  std::optional<std::int64_t> last_seen() const;
  void seen(std::int64_t ms);

 private:
  void write() const;

  const std::filesystem::path _file;
  const std::size_t _capacity;
  mutable std::mutex _mutex;
  std::vector<std::string> _keys;  // oldest first
  std::set<std::string> _index;
  std::optional<std::int64_t> _last_seen;
};

// RFC 3339 time ("2026-03-01T14:05:09.5+01:00", "…Z") as milliseconds since the epoch.
std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text);

// Frames in a range list as managers write it: "1-240", "1-10,20,30-32", "1..10"; -1 when it
// cannot be read.
long long count_frames(std::string_view ranges);
// The frames themselves, in order, at most `cap`; empty when the range cannot be read.
std::vector<long long> frame_numbers(std::string_view ranges, std::size_t cap = 100000);

}  // namespace talvex::farm
