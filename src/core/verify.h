// Whether a finished render is whole, asked of the verification module (loaded on the first
// check): structure only, or structure and decoded pixels. Safe on several threads at once and
// never throws.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/record.h"

namespace talvex {

enum class VerifyMode { off, complete, full };

// A folder record's `verify_renders`: "off", "complete" or "full"; absent or anything else reads
// as "complete".
VerifyMode verify_mode_of(const Record& folder_settings);
std::string_view verify_mode_key(VerifyMode mode);

struct RenderVerdict {
  bool checked = false;  // false: off, or a type no library knows, so nothing was judged
  bool whole = true;
  std::string problem;  // when not whole, e.g. "no end of image"
  bool decoded = false;
  bool black = false;
  bool constant = false;  // one colour everywhere (black included)
  bool nonfinite = false;
  int width = 0;
  int height = 0;
  std::string channels;

  // "File incomplete: <problem>"; "" for a whole file.
  std::string failure_reason() const;
  // What a still's ready text gains in full mode, one "⚠️ …" line per finding; "" for none.
  std::string warning_lines() const;
};

RenderVerdict verify_render(const std::string& path, VerifyMode mode);

// Frame numbers as numbers: "0045" before "0102", and "9" before "10".
struct FrameOrder {
  bool operator()(const std::string& a, const std::string& b) const;
};

// The frames of one sequence as they are checked: each is compared with the first whole one.
// Only the bad frames are kept (and the first whole one), so a long sequence costs little.
class SequenceVerdicts {
 public:
  // `frame` is the frame's number as its name spells it ("0045"); frames count in the order they
  // are added, and a frame added again counts as its last verdict says.
  void add(const std::string& frame, const RenderVerdict& verdict);
  // For checks that end in any order: `arrival` numbers the frames as they came (0, 1, 2, …, each
  // once), and each verdict counts once those before it have, just as add() in that order would.
  // Only verdicts that wait for an earlier one are kept meanwhile.
  void add_arrived(std::size_t arrival, const std::string& frame, RenderVerdict verdict);
  // How many frames have counted (through add_arrived).
  std::size_t counted() const { return _next; }
  std::size_t bad_count() const { return _bad.size(); }
  // "⚠️ N bad frames: 0045 (incomplete), 0046 (black)", in frame order, the first 20 named,
  // then "… and N more"; "" when every frame passed.
  std::string bad_frames_line() const;
  // Every bad frame and what is wrong with it ("incomplete", "black"), in frame order.
  std::vector<std::pair<std::string, std::string>> bad_frames() const;

 private:
  bool _have_first = false;
  RenderVerdict _first;
  std::map<std::string, std::string, FrameOrder> _bad;  // frame -> what is wrong with it
  std::size_t _next = 0;                                // the arrival that counts next
  std::map<std::size_t, std::pair<std::string, RenderVerdict>> _waiting;
};

// Loads the verification module if that has not happened yet and answers how long the loading
// took, in milliseconds; negative when it could not be loaded.
double verify_module_load_ms();

namespace test_hooks {
// Where the module is looked for, instead of beside the program; only before the first check.
void set_verify_module_path(const std::string& path);
}  // namespace test_hooks

}  // namespace talvex
