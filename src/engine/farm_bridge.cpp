/*
 * Joins the jobs that farm sources report with what the folder watcher saw in their output
 * folders. apply() builds the sources, which call known() and tell() on their own threads. tell()
 * builds one event document and text per job and queues an outbox entry for each target that takes
 * the event. A completed job whose folder still has a sequence open is also parked in _held until
 * sequence_completed() closes that folder or the timer thread reaches its deadline; release() then
 * rebuilds the text with the bad frames known by then and fills the entries. _job_folders, _open,
 * _bad and _held are shared under _mutex.
 */
#include "engine/farm_bridge.h"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "common/record_id.h"
#include "common/text.h"
#include "engine/delivery.h"
#include "engine/delivery_queue.h"

namespace talvex {
namespace fs = std::filesystem;
namespace {

// How many frame numbers a message names before "… and N more".
constexpr std::size_t kNamedFrames = 10;
// Missing frames a document lists at most.
constexpr std::size_t kListedFrames = 1000;
// Job folders (and their bad frames) remembered at most.
constexpr std::size_t kKnownFolders = 500;

// Progress, like any value not listed, falls out of the switch and becomes job_progress.
EventKind event_of(farm::FarmJob::Kind kind) {
  switch (kind) {
    case farm::FarmJob::Kind::completed:
      return EventKind::job_completed;
    case farm::FarmJob::Kind::failed:
      return EventKind::job_failed;
    case farm::FarmJob::Kind::canceled:
      return EventKind::job_canceled;
    case farm::FarmJob::Kind::progress:
      break;
  }
  return EventKind::job_progress;
}

// Pads on the left with zeros and never cuts a number: padded(7, 4) gives "0007", while
// padded(12345, 4) stays "12345".
std::string padded(long long frame, std::size_t width) {
  std::string digits = std::to_string(frame);
  return digits.size() < width ? std::string(width - digits.size(), '0') + digits : digits;
}

// "1 h 12 min", "4 min 5 s", "38 s".
std::string duration_text(double seconds) {
  // Rounds to whole seconds first, and the hour form drops the seconds: 4332.4 becomes 4332, so
  // 4332 / 3600 = 1 h and 732 / 60 = 12 min.
  const long long s = std::llround(seconds);
  if (s >= 3600) return std::to_string(s / 3600) + " h " + std::to_string(s % 3600 / 60) + " min";
  if (s >= 60) return std::to_string(s / 60) + " min " + std::to_string(s % 60) + " s";
  return std::to_string(s) + " s";
}

// Names at most kNamedFrames items. For 13 items the result is ten names followed by " … and 3
// more".
template <typename T, typename F>
std::string named_list(const std::vector<T>& items, F name) {
  std::string out;
  std::size_t n = 0;
  for (const T& item : items) {
    if (n == kNamedFrames) break;
    out += (n++ ? ", " : "") + name(item);
  }
  if (items.size() > n) out += " … and " + std::to_string(items.size() - n) + " more";
  return out;
}

// The job's frames as a document's `sequence`; null when they could not be looked at.
Record job_sequence(const farm::FarmJob& job, const JobFrames& frames) {
  // on_disk stays -1 when the path has no '#' run or the job names no frames, so there is nothing
  // on disk to describe.
  if (frames.on_disk < 0) return nullptr;
  const std::optional<FramePattern> pattern = frame_pattern(job.output_path, job.extension);
  return sequence_fields(pattern ? pattern->prefix + "[SEQ]" + pattern->suffix : std::string(),
                         static_cast<std::size_t>(frames.on_disk), frames.missing, frames.bad);
}

// The match must end at a '/' boundary, so "/r/shot/a" is inside "/r/shot" but "/r/shot1" is not.
bool inside(const std::string& folder, const std::string& root) {
  return folder == root ||
         (folder.size() > root.size() && folder.starts_with(root) && folder[root.size()] == '/');
}

}  // namespace

std::string FramePattern::file(long long frame) const {
  return folder + "/" + prefix + padded(frame, width) + suffix;
}

// Example: "/r/out/beauty.####.exr" gives folder "/r/out", prefix "beauty.", width 4 and suffix
// ".exr". Only the first run of '#' counts; any later '#' stays in the suffix.
std::optional<FramePattern> frame_pattern(const std::string& output_path,
                                          const std::string& extension) {
  const fs::path path(output_path);
  const std::string name = path.filename().string();
  const auto first = name.find('#');
  if (first == std::string::npos) return std::nullopt;
  const auto last = name.find_first_not_of('#', first);
  FramePattern out;
  // The folder serves as a map key and as a prefix in inside(), so it is normalised and loses
  // trailing slashes; a lone "/" is kept.
  out.folder = fs::path(path.parent_path()).lexically_normal().string();
  while (out.folder.size() > 1 && out.folder.ends_with('/')) out.folder.pop_back();
  out.prefix = name.substr(0, first);
  out.width = (last == std::string::npos ? name.size() : last) - first;
  out.suffix = last == std::string::npos ? std::string() : name.substr(last);
  // For "/r/out/beauty_####" with extension "exr" (with or without its dot), the suffix becomes
  // ".exr".
  if (fs::path(out.suffix).extension().empty() && !extension.empty())
    out.suffix += extension.starts_with('.') ? extension : "." + extension;
  return out;
}

JobFrames join_job_frames(const farm::FarmJob& job, const BadFrames& checked) {
  JobFrames out;
  out.asked = job.frames_asked;
  const std::optional<FramePattern> pattern = frame_pattern(job.output_path, job.extension);
  // Without a pattern, only the output path's parent is known, and both counts stay at -1.
  if (!pattern) {
    out.folder = fs::path(job.output_path).parent_path().string();
    return out;
  }
  out.folder = pattern->folder;
  const std::vector<long long> frames = farm::frame_numbers(job.frames);
  if (frames.empty()) return out;
  out.on_disk = 0;
  // Every frame is checked on disk and counted, but the missing list stops at kListedFrames. A bad
  // verdict is reported only for frames whose file is present.
  for (long long frame : frames) {
    std::error_code ec;
    if (fs::is_regular_file(pattern->file(frame), ec)) {
      ++out.on_disk;
      if (auto bad = checked.find(frame); bad != checked.end())
        out.bad.emplace_back(padded(frame, pattern->width), bad->second);
    } else if (out.missing.size() < kListedFrames) {
      out.missing.push_back(padded(frame, pattern->width));
    }
  }
  return out;
}

std::string compose_job_text(const farm::FarmJob& job, const JobFrames& frames) {
  const std::string type = job.type.empty() ? "" : " (" + job.type + ")";
  std::string text;
  // The switch starts the headline for each kind; the blocks below add the lines that apply to it.
  switch (job.kind) {
    case farm::FarmJob::Kind::completed:
      text = "✅ Job completed: " + job.name + type;
      break;
    case farm::FarmJob::Kind::failed:
      text = "❌ Job failed: " + job.name + type;
      break;
    case farm::FarmJob::Kind::canceled:
      text = "⏹ Job canceled: " + job.name + type;
      break;
    case farm::FarmJob::Kind::progress:
      text = "⏳ Job " + job.name + ": " + std::to_string(job.steps_done) + " of " +
             std::to_string(job.steps_total) + " tasks done";
      if (job.eta_seconds >= 0) text += ", about " + duration_text(job.eta_seconds) + " left";
      break;
  }
  // Only a completed job gets frame counts. For asked 100 and on_disk 98, this adds "🎞 98 of 100
  // frames on disk" and then a Missing line.
  if (job.kind == farm::FarmJob::Kind::completed) {
    if (frames.on_disk >= 0 && frames.asked >= 0) {
      text += "\n🎞 " + std::to_string(frames.on_disk) + " of " + std::to_string(frames.asked) +
              " frames on disk";
      if (!frames.bad.empty())
        text += ", " + std::to_string(frames.bad.size()) + " bad (" +
                named_list(frames.bad, [](const auto& b) { return b.first + " " + b.second; }) +
                ")";
      if (frames.asked > frames.on_disk)
        text += "\n⚠️ Missing: " + named_list(frames.missing, [](const auto& m) { return m; });
    } else if (frames.asked >= 0) {
      text += "\n🎞 " + std::to_string(frames.asked) + " frames asked for";
    }
    if (job.seconds >= 0) text += "\n⏱ " + duration_text(job.seconds);
  }
  // Only the first failed task is named; the rest are counted.
  if (!job.failed_tasks.empty()) {
    const auto& first = job.failed_tasks.front();
    text += "\n⚠️ Task " + first.name + (first.worker.empty() ? "" : " on " + first.worker);
    if (job.failed_tasks.size() > 1)
      text += " and " + std::to_string(job.failed_tasks.size() - 1) + " more failed";
    else
      text += " failed";
  }
  if (!job.log_tail.empty()) {
    text += "\n🧾";
    for (const std::string& line : job.log_tail) text += "\n" + line;
  }
  if (!frames.folder.empty()) text += "\n📁 " + frames.folder;
  return text;
}

Record job_fields(const farm::FarmJob& job) {
  Record out = {{"id", job.id}, {"name", job.name}, {"status", job.status}};
  if (!job.type.empty()) out["type"] = job.type;
  if (!job.source.empty()) out["manager"] = job.source;
  if (!job.output_path.empty()) out["output_path"] = job.output_path;
  if (job.frames_asked >= 0) out["frames_asked"] = job.frames_asked;
  if (job.seconds >= 0) out["seconds"] = job.seconds;
  // A failed job always carries failed_tasks, written as an empty array when the farm listed no
  // tasks.
  if (!job.failed_tasks.empty() || job.kind == farm::FarmJob::Kind::failed) {
    Record tasks = Record::array();
    for (const auto& t : job.failed_tasks)
      tasks.push_back(Record{{"name", t.name}, {"worker", t.worker}});
    out["failed_tasks"] = std::move(tasks);
  }
  if (!job.log_tail.empty()) out["log_tail"] = job.log_tail;
  if (job.kind == farm::FarmJob::Kind::progress) {
    out["steps_done"] = job.steps_done;
    out["steps_total"] = job.steps_total;
    if (job.eta_seconds >= 0) out["eta_seconds"] = job.eta_seconds;
  }
  return out;
}

bool folds_sequences(const Record& farm_source) {
  return get_bool(farm_source, "fold_sequences", true);
}

// The timer thread runs from here until the destructor sets _stopping and joins it.
FarmBridge::FarmBridge(DeliveryQueue& deliveries, fs::path memory_dir, Hooks hooks)
    : _deliveries(deliveries), _memory_dir(std::move(memory_dir)), _hooks(std::move(hooks)) {
  _timer = std::thread([this] { run_timer(); });
}

FarmBridge::~FarmBridge() {
  // Sources first: nothing is told once the bridge goes.
  _sources.clear();
  std::vector<Held> held;
  {
    std::lock_guard lock(_mutex);
    // _stopping is set and _held emptied under the lock, so the timer neither releases these jobs
    // nor waits again.
    _stopping = true;
    held = std::move(_held);
    _held.clear();
  }
  _cv.notify_all();
  if (_timer.joinable()) _timer.join();
  // Still in the outbox as first written; filled now with what is known.
  for (Held& h : held) release(std::move(h));
}

// Compares the whole settings list with the records of the sources kept. Any difference stops
// every source and rebuilds the list from scratch.
void FarmBridge::apply(const Record& settings) {
  const std::vector<Record> records = get_object_list(settings, "farm_sources");
  bool same = records.size() == _sources.size();
  for (std::size_t i = 0; same && i < records.size(); ++i) same = records[i] == _sources[i].record;
  if (same) return;
  _sources.clear();
  for (const Record& record : records) {
    if (!get_bool(record, "enabled", true)) continue;
    const bool fold = folds_sequences(record);
    std::string id = get_string(record, "id");
    // The id falls back to the name, then to "farm"; it names the source's memory file.
    if (id.empty()) id = get_string(record, "name", "farm");
    farm::SourceHooks hooks;
    hooks.job = [this, fold](const farm::FarmJob& job) { tell(job, fold); };
    hooks.active = [this, fold](const farm::FarmJob& job) { known(job, fold); };
    hooks.notice = _hooks.notice;
    hooks.memory_file = _memory_dir / ("farm-" + id + ".json");
    std::unique_ptr<farm::FarmSource> source = farm::make_farm_source(record, std::move(hooks));
    if (!source) {
      if (_hooks.notice)
        _hooks.notice("Farm source " + get_string(record, "name", id) + " is incomplete");
      continue;
    }
    std::string why;
    if (!source->start(&why) && _hooks.notice)
      _hooks.notice("Farm source " + get_string(record, "name", id) + ": " + why);
    // A source whose start() failed is still kept, so running() answers true for it.
    _sources.push_back({record, std::move(source)});
  }
}

void FarmBridge::stop() {
  _sources.clear();
}

bool FarmBridge::running() const {
  return !_sources.empty();
}

// Records the job's output folder and its fold choice, so that later sequences in that folder can
// be matched to the job.
void FarmBridge::known(const farm::FarmJob& job, bool fold) {
  const std::optional<FramePattern> pattern = frame_pattern(job.output_path, job.extension);
  const std::string folder =
      pattern ? pattern->folder : fs::path(job.output_path).parent_path().string();
  if (folder.empty()) return;
  std::lock_guard lock(_mutex);
  // Bounded: a farm runs thousands of jobs over the months a service runs.
  if (_job_folders.size() >= kKnownFolders && !_job_folders.count(folder))
    _job_folders.erase(_job_folders.begin());
  if (_bad.size() >= kKnownFolders && !_bad.count(folder)) _bad.erase(_bad.begin());
  _job_folders[folder] = fold;
}

// The caller holds _mutex. The answer is true if any folding job folder contains this folder.
bool FarmBridge::folds(const std::string& folder) const {
  for (const auto& [root, fold] : _job_folders)
    if (fold && inside(folder, root)) return true;
  return false;
}

bool FarmBridge::sequence_started(const std::string& folder) {
  std::lock_guard lock(_mutex);
  // Counts the sequences open in each folder. tell() holds a completed job's message while this
  // count is above zero.
  ++_open[folder];
  return folds(folder);
}

bool FarmBridge::sequence_completed(const std::string& folder,
                                    const std::vector<std::pair<std::string, std::string>>& bad) {
  std::vector<Held> ready;
  bool fold = false;
  {
    std::lock_guard lock(_mutex);
    // The count is erased once it reaches zero, so count() in tell() reports whether the folder is
    // still open.
    if (auto it = _open.find(folder); it != _open.end() && --it->second <= 0) _open.erase(it);
    BadFrames& known_bad = _bad[folder];
    // Frame strings are parsed with atoll, so "0042" is stored under key 42, which join_job_frames
    // looks up by number.
    for (const auto& [frame, problem] : bad) known_bad[std::atoll(frame.c_str())] = problem;
    fold = folds(folder);
    // Held jobs wait until the last open sequence in their folder ends.
    if (!_open.count(folder)) {
      for (auto it = _held.begin(); it != _held.end();) {
        if (it->folder == folder) {
          ready.push_back(std::move(*it));
          it = _held.erase(it);
        } else {
          ++it;
        }
      }
    }
  }
  // Released outside the lock, because release() takes _mutex itself and hands entries to the
  // queue.
  for (Held& h : ready) release(std::move(h));
  return fold;
}

void FarmBridge::tell(const farm::FarmJob& job, bool fold) {
  // The folder is registered first, so a sequence that starts afterwards is folded.
  known(job, fold);
  const EventKind kind = event_of(job.kind);
  BadFrames bad;
  const std::optional<FramePattern> pattern = frame_pattern(job.output_path, job.extension);
  // With no pattern the folder is empty, so no bad frames and no open sequence are found, and the
  // job is never held.
  const std::string folder = pattern ? pattern->folder : std::string();
  bool wait = false;
  {
    std::lock_guard lock(_mutex);
    if (auto it = _bad.find(folder); it != _bad.end()) bad = it->second;
    // The watcher's last frames are still being checked: the message waits for their verdicts.
    wait = job.kind == farm::FarmJob::Kind::completed && _open.count(folder) > 0;
  }
  const JobFrames frames = join_job_frames(job, bad);
  Record event = event_document(kind, {}, frames.folder);
  event["job"] = job_fields(job);
  if (Record sequence = job_sequence(job, frames); !sequence.is_null())
    event["sequence"] = std::move(sequence);
  if (_hooks.add_status) _hooks.add_status(event);
  const std::string text = compose_job_text(job, frames);
  std::vector<OutboxEntry> entries;
  for (const Record& target : targets_taking(_hooks.targets(), kind)) {
    OutboxEntry entry;
    entry.id = _deliveries.next_id();
    entry.target_id = record_id(target);
    // Only job_failed entries are marked as failures.
    entry.failure = kind == EventKind::job_failed;
    entry.text = text;
    entry.created_ms = _hooks.now_ms();
    entry.event = event;
    entries.push_back(std::move(entry));
  }
  // With no target taking this kind, nothing is queued and nothing is held.
  if (entries.empty()) return;
  // On disk before the source remembers the job as told; a held one with what is known now.
  _deliveries.add(entries, wait);
  if (!wait) return;
  std::lock_guard lock(_mutex);
  // The notify wakes the timer so it can recompute its next deadline.
  _held.push_back(
      {folder, job, std::move(entries), std::chrono::steady_clock::now() + _hooks.hold});
  _cv.notify_all();
}

void FarmBridge::release(Held held) {
  BadFrames bad;
  {
    std::lock_guard lock(_mutex);
    if (auto it = _bad.find(held.folder); it != _bad.end()) bad = it->second;
  }
  // The files on disk are checked again and the bad frames taken as they are now, so the released
  // text can differ from the one first queued.
  const JobFrames frames = join_job_frames(held.job, bad);
  const std::string text = compose_job_text(held.job, frames);
  const Record sequence = job_sequence(held.job, frames);
  for (OutboxEntry& entry : held.entries) {
    entry.text = text;
    if (!sequence.is_null()) entry.event["sequence"] = sequence;
    _deliveries.fill(std::move(entry));
  }
}

// Rescans after each batch of releases, because _held may change while the lock is dropped. It
// waits with no deadline only when nothing is held, until tell() or the destructor wakes it.
void FarmBridge::run_timer() {
  std::unique_lock lock(_mutex);
  while (!_stopping) {
    const auto now = std::chrono::steady_clock::now();
    std::vector<Held> due;
    auto next = std::chrono::steady_clock::time_point::max();
    for (auto it = _held.begin(); it != _held.end();)
      if (it->until <= now) {
        due.push_back(std::move(*it));
        it = _held.erase(it);
      } else {
        next = std::min(next, it->until);
        ++it;
      }
    if (!due.empty()) {
      lock.unlock();
      for (Held& h : due) release(std::move(h));
      lock.lock();
      continue;
    }
    if (next == std::chrono::steady_clock::time_point::max())
      _cv.wait(lock);
    else
      _cv.wait_until(lock, next);
  }
}

}  // namespace talvex
