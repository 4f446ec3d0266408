// The frames of one running image sequence as they arrive: when a progress message is due, and
// what the completion adds (time per frame, missing frame numbers). Times are the frames'
// arrivals on the detection clock, so a renderer need not tell anything.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/record.h"
#include "core/clock.h"

namespace talvex {

// A folder's choice; 0 turns a trigger off, and both off (the default) means no messages.
struct ProgressSettings {
  int every_frames = 0;
  int every_minutes = 0;
  // The frames a sequence will have, when the user knows: progress then tells the time left.
  int expected_frames = 0;
  bool on() const { return every_frames > 0 || every_minutes > 0; }
};

// `progress_every_frames`, `progress_every_minutes` and `progress_expected_frames` of a folder
// record; absent, negative or not a whole number is 0.
ProgressSettings progress_settings(const Record& folder);

// "38 s per frame"; under ten seconds with one decimal, from a minute on in minutes and seconds.
std::string per_frame_text(double seconds);
// "about 12 min left", "about 2 h 5 min left", "less than a minute left".
std::string time_left_text(double seconds);

// "missing: 0045, 0046", each padded to `width` digits, at most `cap` listed and then "… and N
// more"; empty without gaps between the lowest and the highest frame. With three frames or more,
// the step between frames is theirs (every second frame rendered leaves no gap).
std::string missing_frames_text(const std::set<long long>& frames, std::size_t width,
                                std::size_t cap = 20);
// The same frames one by one, at most `cap`; `total` learns how many there are in all.
std::vector<std::string> missing_frames(const std::set<long long>& frames, std::size_t width,
                                        std::size_t cap, long long* total = nullptr);

// The pace of a sequence's frames, which decides how long it waits for the next one: frames that
// come slower than the wait time but steadily keep one sequence open. It outlives a sequence
// that ended too soon, so the next one, numbered on, goes on with the pace found so far.
class FramePace {
 public:
  // A frame numbered `frame` (when its digits make a number) passed at `at`.
  void add(std::optional<long long> frame, Clock::time_point at);
  // Whether a sequence whose first frame is `frame`, passing at `at`, goes on where this pace
  // stopped: numbered after its last frame, and soon enough.
  bool continued_by(std::optional<long long> frame, Clock::time_point at) const;
  // The wait time, or, once two intervals tell a steady pace, three times the median of the latest
  // ones, whichever is longer.
  Clock::duration wait(Clock::duration wait_time) const;
  // Too long since its last frame for any sequence to go on with it.
  bool stale(Clock::time_point now) const;

 private:
  std::optional<Clock::time_point> _last;
  std::optional<long long> _last_frame;
  std::deque<Clock::duration> _intervals;  // the latest, oldest first
};

class SequenceProgress {
 public:
  SequenceProgress() = default;
  // `name`: the sequence as reports show it ("shot_[SEQ].exr").
  SequenceProgress(ProgressSettings settings, std::string name);

  // A frame passed its test at `at`; `digits` is its number as written. True when a progress
  // message is due with it.
  bool add_frame(std::string_view digits, Clock::time_point at);

  // Distinct frames.
  std::size_t count() const { return _count; }
  // Seconds between the first and the last arrival per later frame; empty below two frames.
  std::optional<double> seconds_per_frame() const;
  // "shot_[SEQ].exr — 120 frames, 38 s per frame, last frame 0120"; with the frames expected,
  // "120 of 240 frames, …, last frame 0120, about 1 h 16 min left".
  std::string progress_text() const;
  // The missing frames as written, at most `cap`.
  std::vector<std::string> missing(std::size_t cap) const;
  // "38 s per frame, missing: 0045, 0046"; empty when there is nothing to add.
  std::string completion_text() const;

 private:
  ProgressSettings _settings;
  std::string _name;
  std::size_t _count = 0;
  std::set<long long> _frames;
  std::set<std::string> _digits;  // the frames as written: each counts once
  std::size_t _width = 0;         // digits of the first frame's number
  std::string _last_digits;
  Clock::time_point _first{};
  Clock::time_point _last{};
  Clock::time_point _last_message{};
};

}  // namespace talvex
