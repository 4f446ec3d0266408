#include "core/watcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <filesystem>

#include "core/notifier_choice.h"

namespace talvex {
namespace {
namespace fs = std::filesystem;

// A file that passed its test less than this many seconds ago ignores new events.
constexpr double kReReportGuard = 3.0;
// Seconds between a read that found the file gone and the read that confirms it.
constexpr double kVanishedConfirmDelay = 0.25;
// Seconds between two looks at a watched folder that is, or may become, unreachable.
constexpr double kRootRecheck = 5.0;
// Seconds a scan of a polled folder may take on top of its interval.
constexpr double kScanAllowance = 1.0;

// Errors of a share that stopped answering (or whose ticket ran out), of a folder that may not be
// read, or of a folder that is no longer there.
bool is_unreachable_error(int err) {
  return err == ENOTCONN || err == ESTALE || err == EIO || err == EHOSTDOWN || err == ENOENT ||
         err == ENOTDIR || err == ENODEV || err == EACCES || err == EPERM || err == EKEYEXPIRED ||
         err == ETIMEDOUT || err == ECONNRESET || err == ECONNABORTED || err == EAGAIN ||
         err == EHOSTUNREACH || err == ENETUNREACH;
}

// Only these say that a file is gone; any other failed read says nothing about the file.
bool is_gone_error(int err) {
  return err == ENOENT || err == ENOTDIR;
}

// A finished file this process may not open: not locked, and never going to be readable by waiting.
constexpr const char* kUnreadable = "File unreadable (permission denied)";
// Files a watch remembers having reported.
constexpr std::size_t kRememberedFiles = 20000;

// Sequence ids, unique across every watch of the process.
std::atomic<std::uint64_t> g_next_sequence{1};

std::int64_t mtime_of(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

std::optional<long long> frame_number(std::string_view digits) {
  long long n = 0;
  const char* end = digits.data() + digits.size();
  auto [at, err] = std::from_chars(digits.data(), end, n);
  if (err != std::errc() || at != end) return std::nullopt;
  return n;
}

std::string parent_dir(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos || path == "/") return "/";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

// ---- Rules ----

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
                                                    const std::function<bool()>& is_locked,
                                                    std::int64_t mtime_ns) {
  ++_poll_count;
  if (!size) return Verdict::vanished;
  auto current = static_cast<long double>(*size);
  const bool touched = _last_size >= 0 && mtime_ns != _last_mtime;
  _last_mtime = mtime_ns;
  if (current > _last_size || (current == _last_size && touched)) {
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

bool is_file_unreadable(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd >= 0) {
    ::close(fd);
    return false;
  }
  return errno == EACCES || errno == EPERM;
}

// ---- RenderEventHandler ----

// One candidate under test. Its path changes when the file is renamed within the watched tree.
struct RenderEventHandler::PollJob {
  std::string path;  // under the handler lock
  StabilityTracker tracker;
  bool confirming = false;  // the last read found the file gone (touched by its steps only)
  bool held = false;        // waiting for its folder to come back (touched by its steps only)
  bool unreadable = false;  // the last repeat read could not open it (touched by its steps only)
  Clock::time_point offered{};  // when its event came
};

RenderEventHandler::RenderEventHandler(std::string target_path, std::vector<std::string> extensions,
                                       ReadyCallback on_ready, FailureCallback on_failed,
                                       std::string watch_mode, double wait_time,
                                       const std::shared_ptr<Clock>& clock)
    : _target_path(absolute_path(target_path)),
      _target_folder(folder_of(_target_path)),
      _watch_mode(std::move(watch_mode)),
      _extensions(normalise_extensions(extensions)),
      _on_ready(std::move(on_ready)),
      _on_failed(std::move(on_failed)),
      _wait_time(wait_time),
      _sequence_timeout(wait_time),
      _scheduler(std::make_unique<DetectionScheduler>(clock)) {}

RenderEventHandler::~RenderEventHandler() = default;

void RenderEventHandler::on_created(const FsEvent& event) {
  _queue_candidate(event.src_path, event.is_directory);
}

void RenderEventHandler::on_modified(const FsEvent& event) {
  _queue_candidate(event.src_path, event.is_directory);
}

// A renderer or copy tool that writes under a temporary name and renames the file into place:
// the test under way goes on under the new name, so one render gives one report. A file renamed
// to a name this watch does not take stays pending under the old one, which its test then finds
// gone. (The contents of a renamed folder arrive as moves of their own.)
void RenderEventHandler::on_moved(const FsEvent& event) {
  if (!event.is_directory) {
    const std::string src = absolute_path(event.src_path);
    const std::string dest = absolute_path(event.dest_path);
    std::lock_guard lock(_lock);
    auto it = _pending.find(src);
    if (it != _pending.end() && _matches_target(dest) && !ignores(dest, false)) {
      std::shared_ptr<PollJob> job = std::move(it->second);
      _pending.erase(it);
      // A test already running for the new name carries on alone.
      if (_pending.emplace(dest, job).second) job->path = dest;
      return;
    }
  }
  _queue_candidate(event.dest_path, event.is_directory);
}

void RenderEventHandler::on_deleted(const FsEvent& event) {
  // A pending file moved out of the tree is found gone by its own test.
  if (event.is_directory || event.moved_away) return;
  // A share that dropped out takes its files along only for now: they are held, not lost.
  if (!root_reachable()) return;
  std::string path = absolute_path(event.src_path);
  std::lock_guard lock(_lock);
  if (_pending.erase(path) == 0) return;
  if (_on_failed)
    _on_failed(path, file_name_of(path), folder_of(path), time_text_now(), "File deleted");
}

bool RenderEventHandler::ignores(const std::string& path, bool is_directory) const {
  if (_ignore.empty() || _watch_mode == "file") return false;
  const std::string& root = _target_path;
  if (path.size() <= root.size() || path.compare(0, root.size(), root) != 0) return false;
  if (root != "/" && path[root.size()] != '/') return false;
  return _ignore.ignores(std::string_view(path).substr(root.size()), is_directory);
}

std::size_t RenderEventHandler::pending_count() const {
  std::lock_guard lock(_lock);
  return _pending.size();
}

bool RenderEventHandler::is_pending(const std::string& path) const {
  std::lock_guard lock(_lock);
  return _pending.count(path) > 0;
}

std::size_t RenderEventHandler::remembered_count() const {
  std::lock_guard lock(_lock);
  return _reported_times.size();
}

std::size_t RenderEventHandler::reported_files() const {
  std::lock_guard lock(_lock);
  return _reported_files.size();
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
  if (!_matches_target(path) || ignores(path, false)) return;
  auto job = std::make_shared<PollJob>(
      PollJob{path, StabilityTracker(poll_parameters(path, _extensions, _wait_time))});
  job->offered = _scheduler->now();
  std::lock_guard lock(_lock);
  if (_pending.count(path)) return;
  auto reported = _reported_times.find(path);
  if (reported != _reported_times.end() &&
      _scheduler->now() - reported->second < std::chrono::duration<double>(kReReportGuard))
    return;
  _pending.emplace(path, job);
  // Still under the lock: whoever sees the file pending may count on its first read waiting.
  _wait_until_stable(job);
}

// Each read comes one poll interval after the previous one has finished, as a sleeping polling
// thread would do it, on this folder's scheduler thread.
void RenderEventHandler::_wait_until_stable(std::shared_ptr<PollJob> job) {
  _schedule_poll(std::move(job));
}

void RenderEventHandler::_schedule_poll(std::shared_ptr<PollJob> job) {
  double interval = job->tracker.params().interval;
  _scheduler->schedule_after(interval, [self = shared_from_this(), job] {
    if (self->_poll_step(job)) self->_schedule_poll(job);
  });
}

bool RenderEventHandler::_poll_step(const std::shared_ptr<PollJob>& job) {
  // Whether `job` still tests `path`: a deletion report or a later test may have taken it.
  auto owns = [&](const std::string& path) {
    auto it = _pending.find(path);
    return it != _pending.end() && it->second == job;
  };
  auto drop = [&](const std::string& path) {
    std::lock_guard lock(_lock);
    if (owns(path)) _pending.erase(path);
    return false;
  };
  std::string path;
  {
    std::lock_guard lock(_lock);
    path = job->path;
    if (!owns(path)) return false;
  }
  bool ended;
  {
    std::lock_guard lock(_root_lock);
    ended = _holds_ended;
  }
  if (ended && job->held) return drop(path);
  // The reads that may block on the file system, under no lock.
  struct stat st {};
  bool found = false;
  int err = 0;
  const bool reachable = root_reachable();
  if (reachable) {
    found = ::stat(path.c_str(), &st) == 0;
    err = found ? 0 : errno;
  }
  if (!reachable || (!found && !is_gone_error(err))) {
    // Neither gone nor stalled while its folder is away or may not be read: the test waits.
    if (ended) return drop(path);
    job->held = true;
    _scheduler->schedule_after(kRootRecheck, [self = shared_from_this(), job] {
      if (self->_poll_step(job)) self->_schedule_poll(job);
    });
    return false;
  }
  if (job->held) {
    // Back: the file is tested afresh, as it is now.
    job->held = false;
    job->confirming = false;
    job->tracker = StabilityTracker(job->tracker.params());
  }
  // A link to a folder is no render.
  if (found && S_ISDIR(st.st_mode)) return drop(path);
  std::optional<std::uintmax_t> size;
  if (found) size = static_cast<std::uintmax_t>(st.st_size);
  auto verdict = job->tracker.observe(
      size,
      [&] {
        job->unreadable = is_file_unreadable(path);
        return !job->unreadable && is_file_locked(path);
      },
      found ? mtime_of(st) : 0);
  if (verdict == StabilityTracker::Verdict::keep_polling) {
    job->confirming = false;
    return true;
  }
  std::unique_lock lock(_lock);
  // Renamed while it was read: the test goes on under the new name.
  if (job->path != path) {
    job->confirming = false;
    return true;
  }
  if (!owns(path)) return false;
  if (verdict == StabilityTracker::Verdict::vanished && !job->confirming) {
    // Gone at this name: maybe renamed a moment ago, with the event (or the scan) still on its
    // way. One more read tells a rename from a loss.
    job->confirming = true;
    lock.unlock();
    _scheduler->schedule_after(std::max(kVanishedConfirmDelay, _vanish_grace.load()),
                               [self = shared_from_this(), job] {
                                 if (self->_poll_step(job)) self->_schedule_poll(job);
                               });
    return false;
  }
  job->confirming = false;
  _pending.erase(path);
  switch (verdict) {
    case StabilityTracker::Verdict::vanished:
      if (_on_failed)
        _on_failed(path, file_name_of(path), folder_of(path), time_text_now(),
                   "File deleted or inaccessible");
      return false;
    case StabilityTracker::Verdict::stalled:
      lock.unlock();
      if (_on_failed)
        _on_failed(path, file_name_of(path), folder_of(path), time_text_now(),
                   "Render stalled (30m timeout)");
      return false;
    default:
      break;
  }
  if (job->unreadable) {
    lock.unlock();
    if (_on_failed)
      _on_failed(path, file_name_of(path), folder_of(path), time_text_now(), kUnreadable);
    return false;
  }
  const Clock::time_point now = _scheduler->now();
  // Only the guard reads these times: older ones are of no use.
  for (auto it = _reported_times.begin(); it != _reported_times.end();) {
    if (now - it->second >= std::chrono::duration<double>(kReReportGuard))
      it = _reported_times.erase(it);
    else
      ++it;
  }
  _reported_times[path] = now;
  // Offered again unchanged (a rescan, a later scan that saw it mid-write, a folder that came
  // back): it was reported already.
  const FileIdentity identity{static_cast<std::uint64_t>(st.st_dev),
                              static_cast<std::uint64_t>(st.st_ino),
                              static_cast<std::int64_t>(st.st_size), mtime_of(st)};
  bool repeat = false;
  if (auto known = _reported_files.find(path); known != _reported_files.end()) {
    repeat = known->second.first.same_file(identity);
    _reported_order.erase(known->second.second);
    _reported_files.erase(known);
  }
  _reported_order.push_back(path);
  _reported_files.emplace(path, std::make_pair(identity, std::prev(_reported_order.end())));
  if (_reported_files.size() > kRememberedFiles) {
    _reported_files.erase(_reported_order.front());
    _reported_order.pop_front();
  }
  lock.unlock();
  if (!repeat) _handle_ready_file(path, job->offered);
  return false;
}

void RenderEventHandler::_handle_ready_file(const std::string& path, Clock::time_point offered) {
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
  const std::string sequence_name = seq->prefix + "[SEQ]" + seq->extension;
  const std::string_view digits = std::string_view(name).substr(
      seq->prefix.size(), name.size() - seq->prefix.size() - seq->extension.size());
  const std::optional<long long> number = frame_number(digits);
  const Clock::time_point now = _scheduler->now();
  std::lock_guard lock(_sequence_lock);
  auto it = _sequences.find(key);
  if (it == _sequences.end()) {
    Sequence& record = _sequences[key];
    record.first_path = path;
    record.id = g_next_sequence++;
    record.last_arrival = offered;
    record.progress = SequenceProgress(_progress, sequence_name);
    if (auto kept = _paces.find(key); kept != _paces.end()) {
      if (kept->second.continued_by(number, now)) record.pace = std::move(kept->second);
      _paces.erase(kept);
    }
    record.pace.add(number, now);
    record.progress.add_frame(digits, now);
    _start_sequence_timer(key, record);
    _report_sequence({SequenceReport::Kind::started,
                      path,
                      sequence_name + " started",
                      folder,
                      when,
                      {},
                      record.id});
    if (_on_sequence && _on_frame) _on_frame({record.id, path, std::string(digits)});
    return;
  }
  it->second.last_arrival = std::max(it->second.last_arrival, offered);
  const std::size_t frames = it->second.progress.count();
  const bool due = it->second.progress.add_frame(digits, now);
  // A frame written again says nothing of the pace.
  if (it->second.progress.count() > frames) it->second.pace.add(number, now);
  if (due)
    _report_sequence({SequenceReport::Kind::progress, it->second.first_path, sequence_name, folder,
                      when, it->second.progress.progress_text(), it->second.id});
  if (_on_sequence && _on_frame) _on_frame({it->second.id, path, std::string(digits)});
  _scheduler->cancel(it->second.timer);
  _start_sequence_timer(key, it->second);
}

// Under the sequence lock.
void RenderEventHandler::_start_sequence_timer(const SequenceKey& key, Sequence& seq) {
  seq.generation = _next_generation++;
  seq.timer =
      _scheduler->schedule_after(std::chrono::duration<double>(_sequence_wait(seq)).count(),
                                 [self = shared_from_this(), key, generation = seq.generation] {
                                   self->_finalize_sequence(key, generation);
                                 });
}

// What a document lists of a sequence's gaps; a render that lost more is broken anyway.
constexpr std::size_t kListedMissingFrames = 1000;

void RenderEventHandler::_finalize_sequence(const SequenceKey& key, std::uint64_t generation) {
  // Asked before the lock: it may wait on a share that stopped answering.
  const bool reachable = root_reachable();
  Sequence seq;
  {
    std::lock_guard lock(_sequence_lock);
    auto it = _sequences.find(key);
    // A timer that was replaced may already have been running when it was cancelled.
    if (it == _sequences.end() || it->second.generation != generation) return;
    if (!reachable) {
      // No frame can arrive while the folder is away: the sequence is not over, it waits.
      it->second.held = true;
      it->second.timer =
          _scheduler->schedule_after(kRootRecheck, [self = shared_from_this(), key, generation] {
            self->_finalize_sequence(key, generation);
          });
      return;
    }
    if (it->second.held ||
        _frame_under_test(key, it->second.last_arrival + _sequence_wait(it->second))) {
      // Back, or a frame that came in time still under test (a backlog of slow reads): frames
      // get a whole wait to pass before the sequence can end.
      it->second.held = false;
      _start_sequence_timer(key, it->second);
      return;
    }
    seq = std::move(it->second);
    _sequences.erase(it);
    const Clock::time_point now = _scheduler->now();
    std::erase_if(_paces, [&](const auto& kept) { return kept.second.stale(now); });
    _paces.insert_or_assign(key, seq.pace);
  }
  const auto& [folder, prefix, extension] = key;
  SequenceReport report{SequenceReport::Kind::completed,
                        seq.first_path,
                        prefix + "[SEQ]" + extension + " completed (" +
                            std::to_string(seq.progress.count()) + " frames)",
                        folder,
                        time_text_now(),
                        seq.progress.completion_text(),
                        seq.id};
  report.name = prefix + "[SEQ]" + extension;
  report.frames = seq.progress.count();
  report.missing = seq.progress.missing(kListedMissingFrames);
  _report_sequence(std::move(report));
}

Clock::duration RenderEventHandler::_sequence_wait(const Sequence& seq) const {
  return seq.pace.wait(
      std::chrono::round<Clock::duration>(std::chrono::duration<double>(_sequence_timeout)));
}

// Under the sequence lock; takes the handler lock. Whether a frame of `key` that came no later than
// `in_time` is still under test.
bool RenderEventHandler::_frame_under_test(const SequenceKey& key,
                                           Clock::time_point in_time) const {
  const auto& [folder, prefix, extension] = key;
  std::lock_guard lock(_lock);
  for (const auto& [path, job] : _pending) {
    if (job->offered > in_time || folder_of(path) != folder ||
        !sequence_test_applies(path, _extensions))
      continue;
    const auto name = match_sequence_name(file_name_of(path));
    if (name && name->prefix == prefix && name->extension == extension) return true;
  }
  return false;
}

void RenderEventHandler::_report_sequence(SequenceReport report) {
  if (_on_sequence)
    _on_sequence(report);
  else if (report.kind != SequenceReport::Kind::progress)
    _on_ready(report.first_path, report.display_name, report.folder, report.time_text);
}

void RenderEventHandler::cancel_all_sequences() {
  {
    std::lock_guard lock(_sequence_lock);
    for (auto& [key, seq] : _sequences) _scheduler->cancel(seq.timer);
    _sequences.clear();
    _paces.clear();
  }
  std::lock_guard lock(_root_lock);
  if (_root_check_timer) _scheduler->cancel(_root_check_timer);
  _root_check_timer = 0;
}

void RenderEventHandler::end_holds() {
  std::lock_guard lock(_root_lock);
  _holds_ended = true;
}

bool RenderEventHandler::root_reachable() {
  const std::string& root = _root_dir();
  struct stat st {};
  const bool answered = ::stat(root.c_str(), &st) == 0;
  const int err = answered ? 0 : errno;
  // A mount point whose share is gone shows the folder underneath, on its parent's device.
  bool on_parent_device = false;
  if (answered && root != "/") {
    struct stat parent {};
    on_parent_device = ::stat(parent_dir(root).c_str(), &parent) == 0 && parent.st_dev == st.st_dev;
  }
  std::lock_guard lock(_root_lock);
  if (!_root_known) {
    if (!answered) return !is_unreachable_error(err);
    _root_known = true;
    _root_is_mount = !on_parent_device;
    return true;
  }
  const bool lost = answered ? (_root_is_mount && on_parent_device) || !S_ISDIR(st.st_mode)
                             : is_unreachable_error(err);
  if (lost != _root_lost) {
    _root_lost = lost;
    if (_on_reachability && !_holds_ended) _on_reachability(root, !lost);
  }
  return !lost;
}

void RenderEventHandler::start_root_checks() {
  root_reachable();
  std::lock_guard lock(_root_lock);
  if (!_root_check_timer) _schedule_root_check();
}

// Under the root lock.
void RenderEventHandler::_schedule_root_check() {
  _root_check_timer = _scheduler->schedule_after(kRootRecheck, [self = shared_from_this()] {
    self->root_reachable();
    std::lock_guard lock(self->_root_lock);
    if (self->_root_check_timer) self->_schedule_root_check();
  });
}

// ---- FolderWatcher ----

FolderWatcher::FolderWatcher(std::vector<std::string> target_paths,
                             std::vector<std::string> extensions, bool recursive,
                             ReadyCallback on_ready, FailureCallback on_failed,
                             std::string watch_mode, double wait_time,
                             const std::shared_ptr<Clock>& clock,
                             ChoosingNotifier::Options notifier_options)
    : _watch_mode(std::move(watch_mode)),
      _recursive(recursive && _watch_mode != "file"),
      _clock(clock) {
  set_notifier_options(std::move(notifier_options));
  for (const auto& target : target_paths) {
    _target_paths.push_back(absolute_path(target));
    _handlers.push_back(std::make_shared<RenderEventHandler>(
        _target_paths.back(), extensions, on_ready, on_failed, _watch_mode, wait_time, clock));
    _watched_dirs.push_back(_watch_mode == "file" ? folder_of(_target_paths.back())
                                                  : _target_paths.back());
  }
}

void FolderWatcher::set_ignore_patterns(const std::vector<std::string>& patterns) {
  for (auto& handler : _handlers)
    handler->set_ignore_rules(IgnoreRules(
        patterns, !patterns.empty() && file_system_ignores_case(handler->target_path())));
}

void FolderWatcher::set_reachability_callback(const ReachabilityCallback& callback) {
  for (auto& handler : _handlers) handler->set_reachability_callback(callback);
}

void FolderWatcher::set_sequence_callback(ProgressSettings progress,
                                          const SequenceCallback& callback) {
  for (auto& handler : _handlers) handler->set_sequence_callback(progress, callback);
}

void FolderWatcher::set_frame_callback(const FrameCallback& callback) {
  for (auto& handler : _handlers) handler->set_frame_callback(callback);
}

void FolderWatcher::set_notifier_options(ChoosingNotifier::Options options) {
  options.clock = _clock;
  _poll_interval = options.poll_interval;
  // The handlers are made after the notifier, and stay until it has ended.
  options.on_polled_mount = [this,
                             told = std::move(options.on_polled_mount)](const std::string& dir) {
    for (const auto& handler : _handlers) handler->set_vanish_grace(vanish_grace());
    if (told) told(dir);
  };
  auto notifier = std::make_unique<ChoosingNotifier>(std::move(options));
  _choosing = notifier.get();
  _notifier = std::move(notifier);
}

double FolderWatcher::vanish_grace() const {
  return std::chrono::duration<double>(_poll_interval).count() + kScanAllowance;
}

WatchChoice FolderWatcher::watch_choice() const {
  WatchChoice first;
  for (std::size_t i = 0; i < _watched_dirs.size(); ++i) {
    const std::string& dir = _watched_dirs[i];
    WatchChoice c = _notifier->choice_for(dir).value_or(_choosing->planned_choice(dir));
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
  for (const auto& handler : _handlers) handler->start_root_checks();
  for (std::size_t i = 0; i < _handlers.size(); ++i) {
    const std::string& path = _watched_dirs[i];
    std::error_code ec;
    if (!fs::exists(path, ec)) continue;
    // A polled rename shows only at the next scan.
    if (_choosing->planned_choice(path).method == WatchMethod::polling)
      _handlers[i]->set_vanish_grace(vanish_grace());
    any = _notifier->register_handler(path, _handlers[i], _recursive) || any;
  }
  if (!any) return;
  // The watch then runs on shared threads: this one is free once the folders are registered.
  std::lock_guard lock(_state_mutex);
  if (!_stop_requested) _notifier->start();
}

void FolderWatcher::stop() {
  {
    std::lock_guard lock(_state_mutex);
    _stop_requested = true;
  }
  for (const auto& handler : _handlers) {
    handler->cancel_all_sequences();
    handler->end_holds();
  }
  _notifier->stop();
  _notifier->join();
}

}  // namespace talvex
