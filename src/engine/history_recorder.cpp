/*
 * Turns engine reports into history events and hands them to a HistoryStore that `store()` creates
 * under the mutex on first use. `record` trims a sequence's name, reads a bad-frames line and maps
 * each open sequence id to the path given with it, so that `record_frame` can file later frames
 * under that path; a `sequence_completed` event drops the mapping. Limits set before the store
 * exists are passed in when it is made, and later ones are forwarded to it. `flush` creates no
 * store when nothing was ever recorded.
 */
#include "engine/history_recorder.h"

#include <chrono>
#include <regex>

namespace talvex {

namespace {

std::int64_t wall_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

HistoryLimits history_limits(const Record& settings) {
  HistoryLimits limits;
  // Days default to HistoryLimits' own value and megabytes to 200. A negative or too large setting
  // keeps the default; for example `history_max_mb` 50 gives 52,428,800 bytes. The 10,000,000 MB
  // bound keeps the byte product well inside int64.
  const std::int64_t days = get_int(settings, "history_retention_days", limits.retention_days);
  const std::int64_t mb = get_int(settings, "history_max_mb", 200);
  if (days >= 0 && days < 100000) limits.retention_days = static_cast<int>(days);
  if (mb >= 0 && mb < 10'000'000) limits.max_bytes = mb * 1024 * 1024;
  return limits;
}

MediaSummary media_summary_from_text(const std::string& metadata, std::int64_t size) {
  MediaSummary media;
  media.size = size;
  std::smatch m;
  // Hours are optional: "Duration: 1:02:03" gives 3600 + 120 + 3 = 3723 s, and "Duration: 02:03"
  // leaves group 1 unmatched and gives 123 s.
  static const std::regex duration("Duration: (?:(\\d+):)?(\\d+):(\\d+)");
  if (std::regex_search(metadata, m, duration))
    media.duration_s =
        (m[1].matched ? std::stod(m[1]) * 3600 : 0) + std::stod(m[2]) * 60 + std::stod(m[3]);
  static const std::regex resolution("Resolution: (\\d+)x(\\d+)");
  if (std::regex_search(metadata, m, resolution)) {
    media.width = std::stoi(m[1]);
    media.height = std::stoi(m[2]);
  }
  // Every video and audio codec line is joined in order, so "Video Codec: h264" then "Audio Codec:
  // aac" gives "h264, aac".
  static const std::regex codec("(?:Video|Audio) Codec: ([^\\n]+)");
  for (auto it = std::sregex_iterator(metadata.begin(), metadata.end(), codec);
       it != std::sregex_iterator(); ++it) {
    if (!media.codecs.empty()) media.codecs += ", ";
    media.codecs += (*it)[1].str();
  }
  return media;
}

HistoryRecorder::HistoryRecorder(std::filesystem::path file,
                                 std::function<void(const std::string&)> on_problem)
    : _file(std::move(file)), _on_problem(std::move(on_problem)) {}

HistoryRecorder::~HistoryRecorder() = default;

HistoryStore& HistoryRecorder::store() {
  std::lock_guard lock(_mutex);
  if (!_store) _store = std::make_unique<HistoryStore>(_file.string(), _limits, _on_problem);
  return *_store;
}

void HistoryRecorder::set_limits(HistoryLimits limits) {
  std::lock_guard lock(_mutex);
  _limits = limits;
  if (_store) _store->set_limits(limits);
}

std::string HistoryRecorder::record(HistoryKind kind, const std::string& path,
                                    const std::string& name, const std::string& folder,
                                    const std::string& reason, std::uint64_t sequence,
                                    const std::string& bad_line) {
  HistoryEvent event;
  event.kind = kind;
  event.path = path;
  event.name = name;
  // A sequence's reports name it with what happened ("… started", "… completed (N frames)"); the
  // history names the sequence.
  const bool is_sequence = kind != HistoryKind::finished && kind != HistoryKind::failed;
  // "shot started" and "shot completed (240 frames)" both become "shot". `at > 0` keeps a name
  // made only of a suffix from turning empty, and finished and failed events keep their name as
  // given.
  for (const char* suffix : {" started", " completed ("})
    if (const auto at = name.rfind(suffix); is_sequence && at != std::string::npos && at > 0)
      event.name = name.substr(0, at);
  event.folder = folder;
  event.reason = reason;
  event.at_ms = wall_ms();
  std::smatch m;
  // "3 bad frames: 0012, 0040" gives bad 3 and bad_frames "0012, 0040". At most nine digits keeps
  // `stoll` in range, and "1 bad frame:" also matches.
  static const std::regex bad("(\\d{1,9}) bad frames?: ([^\\n]*)");
  if (std::regex_search(bad_line, m, bad)) {
    event.bad = std::stoll(m[1]);
    event.bad_frames = m[2];
  }
  // Sequence 0 means the event has no sequence. Each later event of an open sequence overwrites
  // its path, and once it completed, `record_frame` ignores its frames.
  if (sequence != 0) {
    std::lock_guard lock(_mutex);
    if (kind == HistoryKind::sequence_completed)
      _sequence_paths.erase(sequence);
    else
      _sequence_paths[sequence] = path;
  }
  // The lock above was released at the end of its block; `store()` locks the same non-recursive
  // mutex again.
  return store().record(event);
}

void HistoryRecorder::record_media(const std::string& render_uid, const std::string& path,
                                   const std::string& metadata, bool with_size) {
  std::error_code ec;
  // The size becomes -1 when the file is not the whole render or `file_size` failed.
  const auto size = with_size ? std::filesystem::file_size(path, ec) : 0;
  store().record_media(
      render_uid,
      media_summary_from_text(metadata, ec || !with_size ? -1 : static_cast<std::int64_t>(size)));
}

void HistoryRecorder::record_frame(std::uint64_t sequence, const std::string& frame,
                                   const std::string& path) {
  std::string first_path;
  {
    std::lock_guard lock(_mutex);
    const auto it = _sequence_paths.find(sequence);
    if (it == _sequence_paths.end()) return;
    first_path = it->second;
  }
  // Only decimal digits are accepted ("0042" gives 42; an empty string gives 0). The bound is
  // checked before each multiplication, so the number cannot overflow int64.
  std::int64_t number = 0;
  for (char c : frame) {
    if (c < '0' || c > '9' || number > 1'000'000'000'000LL) return;
    number = number * 10 + (c - '0');
  }
  store().record_frame(first_path, {number, wall_ms(), -1}, path);
}

void HistoryRecorder::record_delivery(const std::string& render_uid,
                                      const HistoryDelivery& delivery) {
  if (!render_uid.empty()) store().record_delivery(render_uid, delivery);
}

// No store means nothing was recorded, so there is nothing to flush and no store is created just
// for this.
bool HistoryRecorder::flush(int timeout_ms) {
  {
    std::lock_guard lock(_mutex);
    if (!_store) return true;
  }
  return store().flush(timeout_ms);
}

}  // namespace talvex
