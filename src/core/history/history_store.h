// The memory of every render: an SQLite file beside the settings, written by a thread of its own
// in batches so that reporting never waits on a disk, and read by the window and the command line.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace talvex {

enum class HistoryKind {
  finished,
  failed,
  sequence_started,
  sequence_progress,
  sequence_completed
};

// What the media told about a render; unknown values stay at their defaults.
struct MediaSummary {
  double duration_s = -1;
  int width = 0;
  int height = 0;
  std::string codecs;
  std::int64_t size = -1;
};

// One event as the engine reports it. Times are milliseconds since the epoch.
struct HistoryEvent {
  HistoryKind kind = HistoryKind::finished;
  std::string path;  // the file, or a sequence's first frame
  std::string name;  // as the messages name it
  std::string folder;
  std::int64_t at_ms = 0;
  std::string reason;  // a failure's
  std::int64_t frames = 0;
  std::int64_t missing = 0;
  std::int64_t bad = 0;
  std::string bad_frames;  // as the completed text lists them
  MediaSummary media;
};

struct HistoryFrame {
  std::int64_t number = 0;
  std::int64_t arrived_ms = 0;
  std::int64_t size = -1;
};

struct HistoryDelivery {
  std::string target_id;
  std::string target_name;
  std::int64_t delivered_ms = 0;  // 0: not (yet) delivered
  int attempts = 0;
  std::string last_error;
};

// A render as the history shows it: one file, or one sequence from its start to its end.
struct HistoryRender {
  std::int64_t id = 0;
  std::string uid;
  bool sequence = false;
  std::string path;
  std::string name;
  std::string folder;
  std::string result;  // "finished", "failed", "running", "completed"
  std::string reason;
  std::int64_t first_ms = 0;
  std::int64_t last_ms = 0;
  std::int64_t reported_ms = 0;
  std::int64_t frames = 0;
  std::int64_t missing = 0;
  std::int64_t bad = 0;
  std::string bad_frames;
  MediaSummary media;
  std::vector<HistoryDelivery> deliveries;
};

struct HistoryQuery {
  std::int64_t since_ms = 0;
  std::string folder;  // exact, "" for all
  bool failed_only = false;
  std::string text;  // a part of the name, path or folder
  int limit = -1;
  int offset = 0;
};

struct HistoryLimits {
  int retention_days = 180;
  std::int64_t max_bytes = 200LL * 1024 * 1024;
};

// Opens the file read-only for a query; the writer may be running at the same time.
class HistoryReader {
 public:
  explicit HistoryReader(std::string path);
  ~HistoryReader();
  HistoryReader(const HistoryReader&) = delete;
  HistoryReader& operator=(const HistoryReader&) = delete;

  // "" when the file could be read; otherwise why not ("no history yet" when it does not exist).
  const std::string& error() const { return _error; }
  std::vector<HistoryRender> renders(const HistoryQuery& query) const;
  // The same one at a time, for answers too long to hold.
  void each_render(const HistoryQuery& query,
                   const std::function<void(const HistoryRender&)>& use) const;
  std::vector<HistoryFrame> frames(std::int64_t render_id) const;
  // The newest sequence whose name or path holds `text`.
  std::optional<HistoryRender> find_sequence(const std::string& text) const;
  std::vector<std::string> folders() const;

 private:
  sqlite3* _db = nullptr;
  std::string _error;
};

class HistoryStore {
 public:
  // `on_problem` hears, once per kind of trouble until a write succeeds again, why history is
  // not being written ("History not written: the disk is full").
  HistoryStore(std::string path, HistoryLimits limits,
               std::function<void(const std::string&)> on_problem = {});
  ~HistoryStore();
  HistoryStore(const HistoryStore&) = delete;
  HistoryStore& operator=(const HistoryStore&) = delete;

  // Each returns at once; the row is written with the next batch. The answer names the render
  // the event belongs to (a sequence's events share one), for its deliveries.
  std::string record(const HistoryEvent& event);
  // A finished frame of the sequence whose first frame is `first_path`; its size is read from
  // `file` when one is named.
  void record_frame(const std::string& first_path, HistoryFrame frame,
                    const std::string& file = {});
  void record_delivery(const std::string& render_uid, const HistoryDelivery& delivery);
  // What the media told, once it was read (after the event itself).
  void record_media(const std::string& render_uid, const MediaSummary& media);

  // Waits until what was recorded before is written or `timeout_ms` passes; true when written.
  bool flush(int timeout_ms);
  void set_limits(HistoryLimits limits);
  const std::string& path() const { return _path; }

  // The schema's version this build writes.
  static int schema_version();
  // Called by the writer's thread about each batch; tests move the pruning's clock with it.
  void set_now_for_tests(std::function<std::int64_t()> now_ms);

 private:
  using Op = std::function<bool(sqlite3*)>;
  void push(Op op);
  void run();
  bool open();
  void prune(sqlite3* db);
  void problem(const std::string& text);
  // The writer's statements, prepared once: literals are their own keys.
  sqlite3_stmt* cached(const char* sql);
  void close();

  std::string _path;
  std::function<void(const std::string&)> _on_problem;
  std::mutex _mutex;
  std::condition_variable _wake;
  std::condition_variable _written;
  std::deque<Op> _ops;
  std::uint64_t _queued = 0;
  std::uint64_t _done = 0;
  std::uint64_t _dropped = 0;
  bool _stop = false;
  HistoryLimits _limits;
  std::function<std::int64_t()> _now_ms;
  // A sequence's first frame -> its render, while it runs.
  std::map<std::string, std::string> _open_sequences;
  sqlite3* _db = nullptr;  // the writer thread's only
  std::map<const char*, sqlite3_stmt*> _statements;
  std::int64_t _last_prune_ms = 0;
  std::string _last_problem;
  std::thread _thread;
};

// Seconds per frame and what stands out, for the page's plot and `talvex history SEQUENCE`.
struct FrameStats {
  std::int64_t frames = 0;
  double total_s = 0;
  double mean_s = 0;
  double median_s = 0;
  double max_s = 0;
  std::vector<double> seconds;        // per frame after the first, in frame order
  std::vector<std::int64_t> numbers;  // the frame each of `seconds` belongs to
  std::vector<std::size_t> outliers;  // indexes into `seconds`
};
FrameStats frame_stats(std::vector<HistoryFrame> frames);

}  // namespace talvex
