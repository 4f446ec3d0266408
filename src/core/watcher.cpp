#include "core/watcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QString>
#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include "core/notifier_choice.h"

namespace talvex {
namespace {
namespace fs = std::filesystem;
using namespace std::string_view_literals;

constexpr std::array kFastSettling{".gif"sv, ".bmp"sv, ".dpx"sv, ".exr"sv,  ".hdr"sv,  ".jpg"sv,
                                   ".png"sv, ".tga"sv, ".tif"sv, ".jpeg"sv, ".tiff"sv, ".webp"sv};
constexpr std::array kSequenceImages{".bmp"sv, ".dpx"sv, ".exr"sv,  ".hdr"sv,  ".jpg"sv, ".png"sv,
                                     ".tga"sv, ".tif"sv, ".jpeg"sv, ".tiff"sv, ".webp"sv};
constexpr std::array kKnownMedia{".avi"sv, ".flv"sv, ".mkv"sv, ".mov"sv, ".mp3"sv,
                                 ".mp4"sv, ".wav"sv, ".wmv"sv, ".webm"sv};

// A file that passed its test less than this many seconds ago ignores new events.
constexpr double kReReportGuard = 3.0;

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view value) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

std::string lower(std::string_view text) {
  bool ascii = std::all_of(text.begin(), text.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) {
    QByteArray bytes =
        QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toLower().toUtf8();
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
  }
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view text) {
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::optional<std::uintmax_t> file_size(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uintmax_t>(st.st_size);
}

// Runs the short timed steps of detection (stability reads, sequence completions) on a few shared
// threads, so a burst of candidates does not cost a thread each.
class DetectionScheduler {
 public:
  using Clock = std::chrono::steady_clock;

  // Never destroyed: like detached threads, its work is simply abandoned at process exit.
  static DetectionScheduler& instance() {
    static DetectionScheduler* scheduler = new DetectionScheduler();
    return *scheduler;
  }

  std::uint64_t schedule_after(double seconds, std::function<void()> task) {
    auto due = Clock::now() +
               std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::lock_guard lock(_mutex);
    std::uint64_t id = _next_id++;
    auto it = _queue.emplace(Key{due, id}, std::move(task)).first;
    _due.emplace(id, due);
    if (it == _queue.begin()) _cv.notify_one();
    return id;
  }

  void cancel(std::uint64_t id) {
    std::function<void()> dropped;  // destroyed after the lock is released
    {
      std::lock_guard lock(_mutex);
      auto due = _due.find(id);
      if (due == _due.end()) return;
      auto it = _queue.find(Key{due->second, id});
      dropped = std::move(it->second);
      _queue.erase(it);
      _due.erase(due);
    }
  }

 private:
  using Key = std::pair<Clock::time_point, std::uint64_t>;
  static constexpr int kWorkers = 4;

  DetectionScheduler() {
    for (int i = 0; i < kWorkers; ++i) std::thread([this] { work(); }).detach();
  }

  void work() {
    std::unique_lock lock(_mutex);
    for (;;) {
      if (_queue.empty()) {
        _cv.wait(lock);
        continue;
      }
      auto it = _queue.begin();
      const Clock::time_point due = it->first.first;  // the entry may go while we wait
      if (due > Clock::now()) {
        _cv.wait_until(lock, due);
        continue;
      }
      std::function<void()> task = std::move(it->second);
      _due.erase(it->first.second);
      _queue.erase(it);
      // Another worker may be needed for the next entry while this one runs.
      if (!_queue.empty()) _cv.notify_one();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
    }
  }

  std::mutex _mutex;
  std::condition_variable _cv;
  std::map<Key, std::function<void()>> _queue;
  std::unordered_map<std::uint64_t, Clock::time_point> _due;
  std::uint64_t _next_id = 1;
};

DetectionScheduler& detection_scheduler() {
  return DetectionScheduler::instance();
}

}  // namespace

// ---- Rules ----

std::vector<std::string> normalise_extensions(const std::vector<std::string>& extensions) {
  std::vector<std::string> out;
  for (const auto& entry : extensions) {
    std::string e = lower(trim(entry));
    auto first = e.find_first_not_of("*.");
    if (e.empty() || first == std::string::npos) continue;
    std::string ext(1, '.');
    ext.append(e, first);
    out.push_back(std::move(ext));
  }
  return out;
}

std::string path_extension(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  auto first_other = name.find_first_not_of('.');
  if (first_other == std::string_view::npos || first_other >= dot) return {};
  return lower(name.substr(dot));
}

std::string absolute_path(std::string_view path) {
  std::string full(path);
  if (full.empty() || full.front() != '/') {
    std::error_code ec;
    full = fs::current_path(ec).string() + "/" + full;
  }
  std::vector<std::string_view> parts;
  std::string_view rest(full);
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (auto part : parts) {
    out += '/';
    out += part;
  }
  return out.empty() ? "/" : out;
}

std::string folder_of(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  return std::string(slash == 0 ? path.substr(0, 1) : path.substr(0, slash));
}

std::string file_name_of(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool is_fast_settling_extension(std::string_view ext) {
  return contains(kFastSettling, ext);
}
bool is_sequence_image_extension(std::string_view ext) {
  return contains(kSequenceImages, ext);
}
bool is_known_media_extension(std::string_view ext) {
  return contains(kKnownMedia, ext);
}

bool is_custom_extension(std::string_view ext, const std::vector<std::string>& extensions) {
  return !extensions.empty() &&
         std::find(extensions.begin(), extensions.end(), ext) != extensions.end() &&
         !is_known_media_extension(ext);
}

PollParameters poll_parameters(std::string_view path, const std::vector<std::string>& extensions,
                               double wait_time) {
  std::string ext = path_extension(path);
  if (is_fast_settling_extension(ext) || is_custom_extension(ext, extensions)) return {1, 2, 60};
  if (wait_time >= 8) {
    double interval = wait_time / 4;
    return {interval, 4, static_cast<int>(std::floor(1800 / interval))};
  }
  if (wait_time >= 4) {
    double interval = wait_time / 2;
    return {interval, 2, static_cast<int>(std::floor(1800 / interval))};
  }
  double interval = std::max(1.0, wait_time);
  return {interval, 1, static_cast<int>(std::floor(1800 / std::max(interval, 1.0)))};
}

std::optional<SequenceName> match_sequence_name(std::string_view file_name) {
  auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == file_name.size()) return std::nullopt;
  auto digits = dot;
  while (digits > 0 && file_name[digits - 1] >= '0' && file_name[digits - 1] <= '9') --digits;
  if (digits == dot) return std::nullopt;
  return SequenceName{std::string(file_name.substr(0, digits)), std::string(file_name.substr(dot))};
}

bool sequence_test_applies(std::string_view path, const std::vector<std::string>& extensions) {
  std::string ext = path_extension(path);
  return is_sequence_image_extension(ext) || is_custom_extension(ext, extensions);
}

std::string time_text(std::time_t when) {
  std::tm tm{};
  localtime_r(&when, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

std::string time_text_now() {
  return time_text(std::time(nullptr));
}

StabilityTracker::Verdict StabilityTracker::observe(std::optional<std::uintmax_t> size,
                                                    const std::function<bool()>& is_locked) {
  ++_poll_count;
  if (!size) return Verdict::vanished;
  auto current = static_cast<long double>(*size);
  if (current > _last_size) {
    _stable_count = 0;
    _last_size = current;
    _poll_count = 0;
  } else if (current == _last_size && current > 0) {
    _stable_count = is_locked() ? 0 : _stable_count + 1;
  } else {
    // Shrunk or still empty: start over, but the poll count runs on so an empty file stalls.
    _stable_count = 0;
    _last_size = current;
  }
  if (_poll_count >= _params.poll_limit) return Verdict::stalled;
  return _stable_count >= _params.required_reads ? Verdict::stable : Verdict::keep_polling;
}

bool is_file_locked(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return true;
  bool locked = ::lseek(fd, 0, SEEK_END) < 0;
  // A directory cannot be read as a file either.
  struct stat opened {};
  if (::fstat(fd, &opened) == 0 && S_ISDIR(opened.st_mode)) locked = true;
  ::close(fd);
  return locked;
}

// ---- RenderEventHandler ----

struct RenderEventHandler::PollJob {
  std::uint64_t id;
  std::string path;
  StabilityTracker tracker;
};

RenderEventHandler::RenderEventHandler(std::string target_path, std::vector<std::string> extensions,
                                       ReadyCallback on_ready, FailureCallback on_failed,
                                       std::string watch_mode, double wait_time)
    : _target_path(absolute_path(target_path)),
      _watch_mode(std::move(watch_mode)),
      _extensions(normalise_extensions(extensions)),
      _on_ready(std::move(on_ready)),
      _on_failed(std::move(on_failed)),
      _wait_time(wait_time),
      _sequence_timeout(wait_time) {}

void RenderEventHandler::on_created(const FsEvent& event) {
  _queue_candidate(event.src_path, event.is_directory);
}

void RenderEventHandler::on_modified(const FsEvent& event) {
  _queue_candidate(event.src_path, event.is_directory);
}

void RenderEventHandler::on_moved(const FsEvent& event) {
  _queue_candidate(event.dest_path, event.is_directory);
}

void RenderEventHandler::on_deleted(const FsEvent& event) {
  if (event.is_directory) return;
  std::string path = absolute_path(event.src_path);
  std::lock_guard lock(_lock);
  if (_pending.erase(path) == 0) return;
  if (_on_failed)
    _on_failed(path, file_name_of(path), folder_of(path), time_text_now(), "File deleted");
}

std::size_t RenderEventHandler::pending_count() const {
  std::lock_guard lock(_lock);
  return _pending.size();
}

std::size_t RenderEventHandler::open_sequence_count() const {
  std::lock_guard lock(_sequence_lock);
  return _sequences.size();
}

bool RenderEventHandler::_matches_target(const std::string& path) const {
  if (_watch_mode == "file") return path == _target_path;
  if (_extensions.empty()) return true;
  return std::find(_extensions.begin(), _extensions.end(), path_extension(path)) !=
         _extensions.end();
}

void RenderEventHandler::_queue_candidate(const std::string& event_path, bool is_directory) {
  if (is_directory) return;
  std::string path = absolute_path(event_path);
  if (!_matches_target(path)) return;
  std::uint64_t job_id;
  {
    std::lock_guard lock(_lock);
    if (_pending.count(path)) return;
    auto reported = _reported_times.find(path);
    if (reported != _reported_times.end() && wall_seconds() - reported->second < kReReportGuard)
      return;
    job_id = _next_job++;
    _pending.emplace(path, job_id);
  }
  _wait_until_stable(path, job_id);
}

// Each read comes one poll interval after the previous one has finished, as a sleeping polling
// thread would do it, but the waits share a few scheduler threads.
void RenderEventHandler::_wait_until_stable(const std::string& path, std::uint64_t job_id) {
  _schedule_poll(std::make_shared<PollJob>(
      PollJob{job_id, path, StabilityTracker(poll_parameters(path, _extensions, _wait_time))}));
}

void RenderEventHandler::_schedule_poll(std::shared_ptr<PollJob> job) {
  double interval = job->tracker.params().interval;
  detection_scheduler().schedule_after(interval, [self = shared_from_this(), job] {
    if (self->_poll_step(*job)) self->_schedule_poll(job);
  });
}

bool RenderEventHandler::_poll_step(PollJob& job) {
  const std::string& path = job.path;
  auto verdict = job.tracker.observe(file_size(path), [&] { return is_file_locked(path); });
  if (verdict == StabilityTracker::Verdict::keep_polling) return true;
  // Under the handler lock: whether this job still owns the path, which it then gives up.
  auto release = [&] {
    auto it = _pending.find(path);
    if (it == _pending.end() || it->second != job.id) return false;
    _pending.erase(it);
    return true;
  };
  switch (verdict) {
    case StabilityTracker::Verdict::vanished: {
      std::lock_guard lock(_lock);
      if (release() && _on_failed)
        _on_failed(path, file_name_of(path), folder_of(path), time_text_now(),
                   "File deleted or inaccessible");
      return false;
    }
    case StabilityTracker::Verdict::stalled: {
      bool owned;
      {
        std::lock_guard lock(_lock);
        owned = release();
      }
      if (owned && _on_failed)
        _on_failed(path, file_name_of(path), folder_of(path), time_text_now(),
                   "Render stalled (30m timeout)");
      return false;
    }
    default: {
      std::lock_guard lock(_lock);
      if (!release()) return false;
      _reported_times[path] = wall_seconds();
    }
  }
  _handle_ready_file(path);
  return false;
}

void RenderEventHandler::_handle_ready_file(const std::string& path) {
  std::string name = file_name_of(path);
  std::string folder = folder_of(path);
  std::string when = time_text_now();
  std::optional<SequenceName> seq;
  if (sequence_test_applies(path, _extensions)) seq = match_sequence_name(name);
  if (!seq) {
    _on_ready(path, name, folder, when);
    return;
  }
  SequenceKey key{folder, seq->prefix, seq->extension};
  std::lock_guard lock(_sequence_lock);
  auto it = _sequences.find(key);
  if (it == _sequences.end()) {
    Sequence& record = _sequences[key];
    record.count = 1;
    record.first_path = path;
    _start_sequence_timer(key, record);
    _on_ready(path, seq->prefix + "[SEQ]" + seq->extension + " started", folder, when);
    return;
  }
  ++it->second.count;
  detection_scheduler().cancel(it->second.timer);
  _start_sequence_timer(key, it->second);
}

// Under the sequence lock.
void RenderEventHandler::_start_sequence_timer(const SequenceKey& key, Sequence& seq) {
  seq.generation = _next_generation++;
  seq.timer = detection_scheduler().schedule_after(
      _sequence_timeout, [self = shared_from_this(), key, generation = seq.generation] {
        self->_finalize_sequence(key, generation);
      });
}

void RenderEventHandler::_finalize_sequence(const SequenceKey& key, std::uint64_t generation) {
  Sequence seq;
  {
    std::lock_guard lock(_sequence_lock);
    auto it = _sequences.find(key);
    // A timer that was replaced may already have been running when it was cancelled.
    if (it == _sequences.end() || it->second.generation != generation) return;
    seq = std::move(it->second);
    _sequences.erase(it);
  }
  const auto& [folder, prefix, extension] = key;
  _on_ready(seq.first_path,
            prefix + "[SEQ]" + extension + " completed (" + std::to_string(seq.count) + " frames)",
            folder, time_text_now());
}

void RenderEventHandler::cancel_all_sequences() {
  std::lock_guard lock(_sequence_lock);
  for (auto& [key, seq] : _sequences) detection_scheduler().cancel(seq.timer);
  _sequences.clear();
}

// ---- FolderWatcher ----

FolderWatcher::FolderWatcher(std::vector<std::string> target_paths,
                             std::vector<std::string> extensions, bool recursive,
                             ReadyCallback on_ready, FailureCallback on_failed,
                             std::string watch_mode, double wait_time)
    : _watch_mode(std::move(watch_mode)),
      _recursive(recursive && _watch_mode != "file"),
      _notifier(make_fs_notifier()) {
  for (const auto& target : target_paths) {
    _target_paths.push_back(absolute_path(target));
    _handlers.push_back(std::make_shared<RenderEventHandler>(
        _target_paths.back(), extensions, on_ready, on_failed, _watch_mode, wait_time));
    _watched_dirs.push_back(_watch_mode == "file" ? folder_of(_target_paths.back())
                                                  : _target_paths.back());
    _choices.push_back(choose_watch_method_for(_watched_dirs.back()));
  }
}

WatchChoice FolderWatcher::watch_choice() const {
  WatchChoice first;
  for (std::size_t i = 0; i < _watched_dirs.size(); ++i) {
    WatchChoice c = _notifier->choice_for(_watched_dirs[i]).value_or(_choices[i]);
    if (c.method == WatchMethod::polling) return c;
    if (i == 0) first = c;
  }
  return first;
}

FolderWatcher::~FolderWatcher() {
  stop();
  std::unique_lock lock(_state_mutex);
  _start_ended.wait(lock, [this] { return !_in_start; });
}

void FolderWatcher::start() {
  {
    std::lock_guard lock(_state_mutex);
    if (_stop_requested || _start_called) return;
    _start_called = true;
    _in_start = true;
  }
  struct EndOfStart {
    FolderWatcher* self;
    ~EndOfStart() {
      std::lock_guard lock(self->_state_mutex);
      self->_in_start = false;
      self->_start_ended.notify_all();
    }
  } end_of_start{this};

  bool any = false;
  for (std::size_t i = 0; i < _handlers.size(); ++i) {
    const std::string& path = _watched_dirs[i];
    std::error_code ec;
    if (!fs::exists(path, ec)) continue;
    any = _notifier->register_handler(path, _handlers[i], _recursive) || any;
  }
  if (!any) return;
  {
    std::lock_guard lock(_state_mutex);
    if (_stop_requested) return;
    _notifier->start();
  }
  try {
    while (_notifier->is_running()) _notifier->wait(std::chrono::seconds(1));
  } catch (...) {
    _notifier->stop();
  }
  _notifier->join();
}

void FolderWatcher::stop() {
  {
    std::lock_guard lock(_state_mutex);
    _stop_requested = true;
  }
  for (const auto& handler : _handlers) handler->cancel_all_sequences();
  _notifier->stop();
  _notifier->join();
}

}  // namespace talvex
