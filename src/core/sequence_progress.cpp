/*
 * Implements frame pacing, progress messages and missing-frame texts for image sequences.
 * FramePace keeps the last frame's arrival and number and up to 15 recent gaps, and forgets all
 * gaps after a pause over 30 minutes. Its wait() stretches a caller's wait time to three times the
 * median gap. SequenceProgress counts each distinct digit string once and times the arrivals for
 * the per-frame speed. From the folder's ProgressSettings it decides when add_frame says a message
 * is due, and it builds its texts from per_frame_text, time_left_text and missing_frames.
 */
#include "core/sequence_progress.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <iterator>
#include <numeric>
#include <vector>

namespace talvex {
namespace {

// Only integers from 1 to 999999 are kept: 24 stays 24, while 2.5, -3, "24" and 1000000 all give
// 0.
int whole_or_zero(const Record& folder, std::string_view key) {
  const Record* v = find_key(folder, key);
  if (!v || !v->is_number_integer()) return 0;
  const long long value = v->get<long long>();
  return value > 0 && value < 1000000 ? static_cast<int>(value) : 0;
}

// Left-pads with zeros and never cuts: (45, 4) gives "0045", (12345, 4) gives "12345".
std::string padded(long long frame, std::size_t width) {
  std::string digits = std::to_string(frame);
  if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
  return digits;
}

// A pace is read from this many of the latest intervals, so a sequence may change its pace.
constexpr std::size_t kPaceIntervals = 15;
// Intervals it takes to call a pace steady.
constexpr std::size_t kSteadyAfter = 2;
// A longer pause breaks the pace: the longest a render test waits for a file to grow.
constexpr auto kLongestFrameInterval = std::chrono::minutes(30);

}  // namespace

// The first call only records the time. A gap over 30 minutes is not kept and clears the rest, so
// the pace starts anew. A frame without a number keeps the previous number as the last one.
void FramePace::add(std::optional<long long> frame, Clock::time_point at) {
  if (_last) {
    const Clock::duration gap = at - *_last;
    if (gap > kLongestFrameInterval)
      _intervals.clear();
    else
      _intervals.push_back(gap);
    if (_intervals.size() > kPaceIntervals) _intervals.pop_front();
  }
  _last = at;
  if (frame) _last_frame = frame;
}

// Needs numbered frames on both sides and a strictly higher number: last 0120, then 0121 ten
// minutes later gives true; 0100 gives false.
bool FramePace::continued_by(std::optional<long long> frame, Clock::time_point at) const {
  return _last && _last_frame && frame && *frame > *_last_frame &&
         at - *_last <= kLongestFrameInterval;
}

// Also stale when no frame has been added yet.
bool FramePace::stale(Clock::time_point now) const {
  return !_last || now - *_last > kLongestFrameInterval;
}

Clock::duration FramePace::wait(Clock::duration wait_time) const {
  // One interval is no pace yet: a still rendered again a while later is not a sequence.
  if (_intervals.size() < kSteadyAfter) return wait_time;
  // Sorting a copy leaves the deque in arrival order. For an even count the upper middle is taken:
  // gaps 2, 4, 6 and 8 s give 6 s, so 18 s, unless wait_time is longer.
  std::vector<Clock::duration> sorted(_intervals.begin(), _intervals.end());
  const auto middle = sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2);
  std::nth_element(sorted.begin(), middle, sorted.end());
  return std::max(wait_time, 3 * *middle);
}

ProgressSettings progress_settings(const Record& folder) {
  return {whole_or_zero(folder, "progress_every_frames"),
          whole_or_zero(folder, "progress_every_minutes"),
          whole_or_zero(folder, "progress_expected_frames")};
}

// 9.95 keeps "10.0" from showing, and 59.5 keeps "60 s" from showing. 3.42 gives "3.4 s per
// frame", 38.4 gives "38 s per frame", and 125.6 rounds to 126, giving "2 min 6 s per frame".
std::string per_frame_text(double seconds) {
  char buffer[64];
  if (seconds < 9.95)
    std::snprintf(buffer, sizeof buffer, "%.1f s per frame", seconds);
  else if (seconds < 59.5)
    std::snprintf(buffer, sizeof buffer, "%.0f s per frame", seconds);
  else {
    const long long total = std::llround(seconds);
    std::snprintf(buffer, sizeof buffer, "%lld min %lld s per frame", total / 60, total % 60);
  }
  return buffer;
}

std::string time_left_text(double seconds) {
  // Rounded to the nearest minute: 29 s gives "less than a minute left", and 4560 s gives 76 min,
  // "about 1 h 16 min left".
  const long long minutes = std::llround(seconds / 60);
  if (minutes < 1) return "less than a minute left";
  if (minutes < 60) return "about " + std::to_string(minutes) + " min left";
  return "about " + std::to_string(minutes / 60) + " h " + std::to_string(minutes % 60) +
         " min left";
}

std::vector<std::string> missing_frames(const std::set<long long>& frames, std::size_t width,
                                        std::size_t cap, long long* total) {
  if (total) *total = 0;
  if (frames.size() < 2) return {};
  // Every n-th frame rendered is a sequence with a step, not one with gaps; two frames tell no
  // step.
  long long step = 0;
  // Frames 10, 12 and 16 differ by 2 and 4, so the step is 2; the span is (16-10)/2+1 = 4, so one
  // frame, 14, is missing. With just two frames, 10 and 20, the step is 1 and 9 are missing.
  if (frames.size() > 2)
    for (auto it = std::next(frames.begin()); it != frames.end(); ++it)
      step = std::gcd(step, *it - *std::prev(it));
  step = std::max(step, 1LL);
  // Only the gaps are walked, so a stray frame far off costs nothing.
  const long long span = (*frames.rbegin() - *frames.begin()) / step + 1;
  const long long missing = span - static_cast<long long>(frames.size());
  if (missing <= 0) return {};
  // `total` counts every missing frame, even those past `cap`.
  if (total) *total = missing;
  std::vector<std::string> out;
  long long previous = *frames.begin();
  for (long long frame : frames) {
    for (long long gap = previous + step; gap < frame && out.size() < cap; gap += step)
      out.push_back(padded(gap, width));
    // Stops the outer walk once `cap` numbers are listed.
    if (out.size() == cap) break;
    previous = frame;
  }
  return out;
}

std::string missing_frames_text(const std::set<long long>& frames, std::size_t width,
                                std::size_t cap) {
  long long missing = 0;
  const std::vector<std::string> listed = missing_frames(frames, width, cap, &missing);
  if (missing <= 0) return {};
  std::string text = "missing: ";
  for (std::size_t i = 0; i < listed.size(); ++i) text += (i ? ", " : "") + listed[i];
  // 25 missing with cap 20 lists 20, then " … and 5 more".
  if (missing > static_cast<long long>(listed.size()))
    text += " … and " + std::to_string(missing - static_cast<long long>(listed.size())) + " more";
  return text;
}

SequenceProgress::SequenceProgress(ProgressSettings settings, std::string name)
    : _settings(settings), _name(std::move(name)) {}

bool SequenceProgress::add_frame(std::string_view digits, Clock::time_point at) {
  const std::string text(digits);
  // A frame written again is still one frame.
  if (!_digits.insert(text).second) return false;
  // The first frame sets the timing start, the baseline for timed messages and the padding width.
  if (_count == 0) {
    _first = _last_message = at;
    _width = text.size();
  }
  ++_count;
  _last = at;
  _last_digits = text;
  // Frame numbers too long for a number still count; they just cannot show as missing.
  try {
    // stoll throws on digits too long for long long; the frame is then counted but not placed in
    // `_frames`.
    _frames.insert(std::stoll(text));
  } catch (const std::exception&) {
  }
  // The first frame never brings a message, whatever the settings.
  if (_count == 1) return false;
  // With every_frames 10, messages are due at the 10th, 20th and 30th distinct frame.
  const bool by_frames =
      _settings.every_frames > 0 && _count % static_cast<std::size_t>(_settings.every_frames) == 0;
  // Measured from the last message, or the first frame: with every_minutes 5, a frame five minutes
  // after it brings a message and restarts the count.
  const bool by_time = _settings.every_minutes > 0 &&
                       at - _last_message >= std::chrono::minutes(_settings.every_minutes);
  if (!by_frames && !by_time) return false;
  _last_message = at;
  return true;
}

std::optional<double> SequenceProgress::seconds_per_frame() const {
  if (_count < 2) return std::nullopt;
  const std::chrono::duration<double> span = _last - _first;
  // The first and last arrivals span count-1 intervals: 120 frames over 4522 s give 4522/119 = 38
  // s.
  return span.count() / static_cast<double>(_count - 1);
}

std::string SequenceProgress::progress_text() const {
  const auto expected = static_cast<std::size_t>(_settings.expected_frames);
  // The expected count is shown only while it is not below the frames seen; past it, "of N" is
  // dropped.
  const bool known = expected >= _count && expected > 0;
  std::string text = _name + " — " + std::to_string(_count) +
                     (known ? " of " + std::to_string(expected) : "") + " frames";
  const auto seconds = seconds_per_frame();
  if (seconds) text += ", " + per_frame_text(*seconds);
  text += ", last frame " + _last_digits;
  // 120 of 240 at 38 s leaves 120 × 38 = 4560 s, "about 1 h 16 min left"; none is shown once the
  // count equals the expected count.
  if (known && seconds && expected > _count)
    text += ", " + time_left_text(*seconds * static_cast<double>(expected - _count));
  return text;
}

std::vector<std::string> SequenceProgress::missing(std::size_t cap) const {
  return missing_frames(_frames, _width, cap);
}

std::string SequenceProgress::completion_text() const {
  std::string text;
  if (auto seconds = seconds_per_frame()) text = per_frame_text(*seconds);
  // Uses the default cap of 20.
  const std::string missing = missing_frames_text(_frames, _width);
  if (!missing.empty()) text += (text.empty() ? "" : ", ") + missing;
  return text;
}

}  // namespace talvex
