// Render detection: turns file events under a watched folder into "finished" and "failed" reports,
// grouping numbered image frames into sequences.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "core/clock.h"
#include "core/detection_scheduler.h"
#include "core/file_types.h"
#include "core/fs_notifier.h"
#include "core/ignore_rules.h"
#include "core/notifier_choice.h"
#include "core/sequence_progress.h"

namespace talvex {

using ReadyCallback = std::function<void(const std::string& path, const std::string& display_name,
                                         const std::string& folder, const std::string& time_text)>;
// The watched folder stopped answering or went away (false), or came back (true).
using ReachabilityCallback = std::function<void(const std::string& folder, bool reachable)>;
using FailureCallback = std::function<void(const std::string& path, const std::string& file_name,
                                           const std::string& folder, const std::string& time_text,
                                           const std::string& reason)>;

// A sequence's reports for a watcher that tells them apart; `details` is the progress line, or
// what the completion adds (time per frame, missing frames).
struct SequenceReport {
  enum class Kind { started, progress, completed };
  Kind kind = Kind::started;
  std::string first_path;
  std::string display_name;
  std::string folder;
  std::string time_text;
  std::string details;
  std::uint64_t sequence = 0;  // the same in every report of one sequence; unique in the process
  // Completed only: the sequence's name ("shot_[SEQ].exr"), its distinct frames and the numbers
  // missing between its first and last frame.
  std::string name{};
  std::size_t frames = 0;
  std::vector<std::string> missing{};
};
using SequenceCallback = std::function<void(const SequenceReport& report)>;

// One frame of a sequence that passed its test, told right after the sequence report it brought
// (if any): every frame once each time it is written, the first one included.
struct SequenceFrame {
  std::uint64_t sequence = 0;  // as in the sequence's reports
  std::string path;
  std::string frame;  // the frame number as the name spells it, "0045"
};
using FrameCallback = std::function<void(const SequenceFrame& frame)>;

// ---- The detection rules, free of threads and clocks ----

// Absolute and lexically normalised ('.', '..' and doubled separators gone; links kept).
std::string absolute_path(std::string_view path);
std::string folder_of(std::string_view path);
std::string file_name_of(std::string_view path);

// Listed by the user and not a known media type: treated like a fast image.
bool is_custom_extension(std::string_view ext, const std::vector<std::string>& extensions);

struct PollParameters {
  double interval = 1;  // seconds between reads
  int required_reads = 2;
  int poll_limit = 60;
  bool operator==(const PollParameters&) const = default;
};
PollParameters poll_parameters(std::string_view path, const std::vector<std::string>& extensions,
                               double wait_time);

struct SequenceName {
  std::string prefix;
  std::string extension;  // as written in the name
  bool operator==(const SequenceName&) const = default;
};
// prefix + frame digits + ".ext" at the end of the name; the digit run is the whole run before it.
std::optional<SequenceName> match_sequence_name(std::string_view file_name);
bool sequence_test_applies(std::string_view path, const std::vector<std::string>& extensions);

// Local wall-clock time as hh:mm:ss, 24-hour.
std::string time_text(std::time_t when);
std::string time_text_now();

// The stability test of one candidate, one read at a time; the caller does the waiting.
class StabilityTracker {
 public:
  enum class Verdict { keep_polling, stable, stalled, vanished };
  explicit StabilityTracker(PollParameters params) : _params(params) {}
  // `size` is empty when the read failed; `is_locked` is asked only when the size repeats. A
  // new modification time counts as growth: a copy that sets the full size first is still being
  // written.
  Verdict observe(std::optional<std::uintmax_t> size, const std::function<bool()>& is_locked,
                  std::int64_t mtime_ns = 0);
  const PollParameters& params() const { return _params; }

 private:
  PollParameters _params;
  int _stable_count = 0;
  long double _last_size = -1;
  std::int64_t _last_mtime = 0;
  int _poll_count = 0;
};

// A file counts as locked when it exists but cannot be opened for reading and sought to its end.
bool is_file_locked(const std::string& path);
// Whether a file that exists may be read by this process at all: a lock passes, a permission
// does not.
bool is_file_unreadable(const std::string& path);

// What a reported file was, to tell the same unchanged file from a new render at the same path.
struct FileIdentity {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  // Same size and time; the inode counts only on the same device (a share mounted again gets a
  // new device, and may number its inodes anew).
  bool same_file(const FileIdentity& o) const {
    return size == o.size && mtime_ns == o.mtime_ns && (dev != o.dev || ino == o.ino);
  }
};

// ---- Detection state of one watched path ----

// Holds the pending candidates, the reported times and the open sequences of one watched path.
// Polls and sequence timers keep it alive through shared ownership, so it may outlive its watcher.
// Every span of time it measures is read from `clock`; only the reports' time texts are local
// wall-clock time.
class RenderEventHandler final : public FsEventHandler,
                                 public std::enable_shared_from_this<RenderEventHandler> {
 public:
  RenderEventHandler(std::string target_path, std::vector<std::string> extensions,
                     ReadyCallback on_ready, FailureCallback on_failed, std::string watch_mode,
                     double wait_time, const std::shared_ptr<Clock>& clock = Clock::steady());
  ~RenderEventHandler() override;

  void on_created(const FsEvent& event) override;
  void on_modified(const FsEvent& event) override;
  void on_moved(const FsEvent& event) override;
  void on_deleted(const FsEvent& event) override;
  bool ignores(const std::string& path, bool is_directory) const override;

  // Before any event arrives.
  void set_ignore_rules(IgnoreRules rules) { _ignore = std::move(rules); }
  void set_reachability_callback(ReachabilityCallback callback) {
    _on_reachability = std::move(callback);
  }
  // Notes what the watched folder is now and looks at it again every few seconds, so a share that
  // drops out is noticed even with nothing under test.
  void start_root_checks();
  // Whether the watched folder answers and is still the folder it was (a share unmounted leaves
  // its empty mount point behind). Tells the callback of every change.
  bool root_reachable();

  // Before any event arrives. Sequence reports go to `callback` instead of the ready callback,
  // with progress messages as `progress` asks.
  void set_sequence_callback(ProgressSettings progress, SequenceCallback callback) {
    _progress = progress;
    _on_sequence = std::move(callback);
  }
  // Before any event arrives: each frame of a sequence as it passes (with a sequence callback).
  void set_frame_callback(FrameCallback callback) { _on_frame = std::move(callback); }

  // Forgets every open sequence without reporting it.
  void cancel_all_sequences();
  // The watch stopped: tests held for an unreachable folder end without a report, and changes of
  // reachability are no longer told.
  void end_holds();
  // How long a file that vanished under test is looked for under a new name before it counts as
  // lost. A polled folder shows a rename only at its next scan.
  void set_vanish_grace(double seconds) { _vanish_grace.store(seconds); }

  const std::string& target_path() const { return _target_path; }
  const std::vector<std::string>& extensions() const { return _extensions; }
  std::size_t pending_count() const;
  bool is_pending(const std::string& path) const;
  // Paths whose last report is recent enough to keep new events for them away.
  std::size_t remembered_count() const;
  // Files this watch reported, kept to never report the same unchanged file twice (bounded).
  std::size_t reported_files() const;
  std::size_t open_sequence_count() const;

 private:
  using SequenceKey = std::tuple<std::string, std::string, std::string>;  // folder, prefix, ext
  struct Sequence {
    std::string first_path;
    std::uint64_t id = 0;
    std::uint64_t timer = 0;
    std::uint64_t generation = 0;
    SequenceProgress progress;
    FramePace pace;
    Clock::time_point last_arrival{};  // the latest event of its frames that passed
    bool held = false;                 // its timer ran out while the folder was away
  };
  struct PollJob;
  enum class Read { file, gone, away };

  void _queue_candidate(const std::string& path, bool is_directory);
  bool _matches_target(const std::string& path) const;
  void _wait_until_stable(std::shared_ptr<PollJob> job);
  void _schedule_poll(std::shared_ptr<PollJob> job);
  // One read; false once the candidate is settled.
  bool _poll_step(const std::shared_ptr<PollJob>& job);
  void _handle_ready_file(const std::string& path, Clock::time_point offered);
  void _start_sequence_timer(const SequenceKey& key, Sequence& seq);
  void _finalize_sequence(const SequenceKey& key, std::uint64_t generation);
  bool _frame_under_test(const SequenceKey& key, Clock::time_point in_time) const;
  // How long `seq` waits for its next frame.
  Clock::duration _sequence_wait(const Sequence& seq) const;
  void _report_sequence(SequenceReport report);
  void _schedule_root_check();
  const std::string& _root_dir() const {
    return _watch_mode == "file" ? _target_folder : _target_path;
  }

  const std::string _target_path;
  const std::string _target_folder;
  const std::string _watch_mode;
  const std::vector<std::string> _extensions;
  const ReadyCallback _on_ready;
  const FailureCallback _on_failed;
  const double _wait_time;
  const double _sequence_timeout;
  std::atomic<double> _vanish_grace{0};
  IgnoreRules _ignore;
  ReachabilityCallback _on_reachability;
  ProgressSettings _progress;
  SequenceCallback _on_sequence;
  FrameCallback _on_frame;

  std::mutex _root_lock;  // the root's state, and its reports in order
  bool _root_known = false;
  bool _root_is_mount = false;  // on a file system of its own when first seen
  bool _root_lost = false;
  bool _holds_ended = false;
  std::uint64_t _root_check_timer = 0;

  mutable std::mutex _lock;  // the pending set, the reported times and the jobs' paths
  // Pending path -> the poll job testing it. A job that lost its path (deleted, then offered
  // again) ends silently, so one file never has two tests reporting it.
  std::unordered_map<std::string, std::shared_ptr<PollJob>> _pending;
  // Path -> when it last passed its test; only entries younger than the re-report guard.
  std::unordered_map<std::string, Clock::time_point> _reported_times;
  // Path -> what it was when reported, oldest first in `_reported_order`.
  std::unordered_map<std::string, std::pair<FileIdentity, std::list<std::string>::iterator>>
      _reported_files;
  std::list<std::string> _reported_order;

  mutable std::mutex _sequence_lock;  // the sequences
  std::map<SequenceKey, Sequence> _sequences;
  // The paces of sequences that ended lately, for one that goes on where they stopped.
  std::map<SequenceKey, FramePace> _paces;
  std::uint64_t _next_generation = 1;

  // The polls and sequence timers of this path; a stalled file system holds up no other watch.
  std::unique_ptr<DetectionScheduler> _scheduler;
};

// One watch: a notifier with one handler per target path. start() registers the folders on the
// calling thread, which a big tree may hold for a while, and returns once the watch runs; stop()
// ends it from any thread. Candidates already under test when the watch stops still end in a
// report, possibly after the watcher is gone: the callbacks must stay callable, return quickly and
// never call back into detection (some run under its locks).
class FolderWatcher {
 public:
  FolderWatcher(std::vector<std::string> target_paths, std::vector<std::string> extensions,
                bool recursive, ReadyCallback on_ready, FailureCallback on_failed = {},
                std::string watch_mode = "folder", double wait_time = 20,
                const std::shared_ptr<Clock>& clock = Clock::steady(),
                ChoosingNotifier::Options notifier_options = {});
  ~FolderWatcher();
  FolderWatcher(const FolderWatcher&) = delete;
  FolderWatcher& operator=(const FolderWatcher&) = delete;

  void start();
  // Safe before start(), which then returns at once without observing anything.
  void stop();
  // True while the notifier runs: every watch is in place and events are being delivered.
  bool is_running() const { return _notifier->is_running(); }
  // How the watch observes its folder, known from construction on; it turns to polling when
  // inotify cannot watch the whole tree. With several targets, the first one that polls.
  WatchChoice watch_choice() const;

  const std::vector<std::string>& target_paths() const { return _target_paths; }
  bool recursive() const { return _recursive; }
  const std::vector<std::shared_ptr<RenderEventHandler>>& handlers() const { return _handlers; }

  // Before start(). Glob rules relative to each target (see IgnoreRules); not used for a watched
  // single file, which the user named exactly.
  void set_ignore_patterns(const std::vector<std::string>& patterns);
  // Before start(); called on detection threads like the reports.
  void set_reachability_callback(const ReachabilityCallback& callback);
  // Before start(); see RenderEventHandler::set_sequence_callback.
  void set_sequence_callback(ProgressSettings progress, const SequenceCallback& callback);
  // Before start(); see RenderEventHandler::set_frame_callback.
  void set_frame_callback(const FrameCallback& callback);
  // Before start(): replaces the notifier with one of these options (its clock is always the
  // watcher's). The constructor takes them too, which opens one notifier instead of two.
  void set_notifier_options(ChoosingNotifier::Options options);

 private:
  double vanish_grace() const;

  std::vector<std::string> _target_paths;
  std::string _watch_mode;
  bool _recursive;
  std::vector<std::shared_ptr<RenderEventHandler>> _handlers;
  std::vector<std::string> _watched_dirs;  // what each handler is registered on
  std::shared_ptr<Clock> _clock;
  std::unique_ptr<FsNotifier> _notifier;
  ChoosingNotifier* _choosing = nullptr;  // _notifier
  std::chrono::milliseconds _poll_interval = kDefaultPollInterval;

  std::mutex _state_mutex;
  std::condition_variable _start_ended;
  bool _stop_requested = false;
  bool _start_called = false;
  bool _in_start = false;
};

}  // namespace talvex
