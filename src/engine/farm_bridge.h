// The render farm joined with the files: each job a farm source tells becomes one message per
// final status, with what the watcher saw in the job's output folder (frames on disk, missing,
// bad), and a farm render's own sequence messages are folded into it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/record.h"
#include "engine/outbox.h"
#include "integrations/farm_source.h"

namespace talvex {

class DeliveryQueue;

// Where a job's frames land: "{folder}/{prefix}{number padded to width}{suffix}".
struct FramePattern {
  std::string folder;
  std::string prefix;
  std::size_t width = 0;
  std::string suffix;
  std::string file(long long frame) const;
};

// The pattern of a render output path with a run of '#' for the frame number; `extension` is
// added when the path ends without one. Nothing for a path without '#'.
std::optional<FramePattern> frame_pattern(const std::string& output_path,
                                          const std::string& extension);

// What the watcher saw of a job's frames.
struct JobFrames {
  std::string folder;
  long long asked = -1;    // frames the job asked for; -1 unknown
  long long on_disk = -1;  // of those, files present; -1 unknown
  std::vector<std::string> missing;
  std::vector<std::pair<std::string, std::string>> bad;  // frame, what is wrong with it
};

using BadFrames = std::map<long long, std::string>;  // frame number -> what is wrong

// The job's frames on disk now, the ones missing, and the bad ones among `checked`.
JobFrames join_job_frames(const farm::FarmJob& job, const BadFrames& checked);

// "✅ Job completed: forest_v012" and what follows, for people.
std::string compose_job_text(const farm::FarmJob& job, const JobFrames& frames);
// The job as programs read it (the event document's `job`).
Record job_fields(const farm::FarmJob& job);

// A farm source record's `fold_sequences`: whether a sequence in one of its jobs' output folders
// is told in the job's message only.
bool folds_sequences(const Record& farm_source);

class FarmBridge {
 public:
  struct Hooks {
    // The targets to consider now.
    std::function<std::vector<Record>()> targets;
    // What every event document says of this program (its `status`).
    std::function<void(Record& event)> add_status;
    std::function<void(const std::string& line)> notice;
    std::function<std::int64_t()> now_ms;
    // How long a completed job waits for the watcher's sequence in its folder to end.
    std::chrono::milliseconds hold{std::chrono::seconds(60)};
  };

  FarmBridge(DeliveryQueue& deliveries, std::filesystem::path memory_dir, Hooks hooks);
  ~FarmBridge();
  FarmBridge(const FarmBridge&) = delete;
  FarmBridge& operator=(const FarmBridge&) = delete;

  // The settings' `farm_sources`: sources start, or start again when their records changed.
  void apply(const Record& settings);
  // Every source stops; what they told stays queued. apply() starts them again.
  void stop();
  bool running() const;

  // The watcher's sequences. Answers whether the sequence's own message is folded into a job's
  // (its folder is a job's output folder and its source folds).
  bool sequence_started(const std::string& folder);
  bool sequence_completed(const std::string& folder,
                          const std::vector<std::pair<std::string, std::string>>& bad);

  // A job a source tells (on the source's thread): queued for every target that takes it.
  void tell(const farm::FarmJob& job, bool fold);

 private:
  struct Held {
    std::string folder;
    farm::FarmJob job;
    std::vector<OutboxEntry> entries;
    std::chrono::steady_clock::time_point until;
  };
  struct Source {
    Record record;
    std::unique_ptr<farm::FarmSource> source;
  };
  void known(const farm::FarmJob& job, bool fold);
  bool folds(const std::string& folder) const;
  void release(Held held);
  void run_timer();

  DeliveryQueue& _deliveries;
  const std::filesystem::path _memory_dir;
  const Hooks _hooks;
  std::vector<Source> _sources;  // apply() only
  mutable std::mutex _mutex;
  std::condition_variable _cv;
  std::map<std::string, bool> _job_folders;  // output folder -> whether its source folds
  std::map<std::string, int> _open;          // folder -> sequences that run there
  std::map<std::string, BadFrames> _bad;     // folder -> the bad frames its sequences had
  std::vector<Held> _held;
  bool _stopping = false;
  std::thread _timer;
};

}  // namespace talvex
