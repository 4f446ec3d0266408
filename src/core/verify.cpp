/*
 * Reads a folder's verify setting as a mode, asks the verification module to check one finished
 * render, and copies the module's result into a RenderVerdict. SequenceVerdicts holds each frame's
 * verdict up against the first whole frame of its sequence. It keeps only the bad frames, sorted
 * by frame number. add_arrived puts verdicts that finish out of order back into arrival order
 * before counting them. Timing and the test path override go through the same single loader.
 */
#include "core/verify.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "core/module_loader.h"
#include "verify/module.h"

namespace talvex {
namespace {

ModuleLoader& loader() {
  // Built on first use as a function-local static; a loaded module is accepted only when its api
  // reports verify_module::kVersion.
  static ModuleLoader instance(
      verify_module::kFileName, verify_module::kEntry, "verification module",
      "finished renders are announced unchecked", [](const void* api) {
        return static_cast<const talvex_verify_api*>(api)->version == verify_module::kVersion;
      });
  return instance;
}

constexpr std::size_t kNamedFrames = 20;

}  // namespace

VerifyMode verify_mode_of(const Record& folder_settings) {
  const std::string text = get_string(folder_settings, "verify_renders", "complete");
  if (text == "off") return VerifyMode::off;
  if (text == "full") return VerifyMode::full;
  return VerifyMode::complete;
}

std::string_view verify_mode_key(VerifyMode mode) {
  switch (mode) {
    case VerifyMode::off:
      return "off";
    case VerifyMode::full:
      return "full";
    case VerifyMode::complete:
      break;
  }
  return "complete";
}

std::string RenderVerdict::failure_reason() const {
  return whole ? std::string() : "File incomplete: " + problem;
}

std::string RenderVerdict::warning_lines() const {
  std::string lines;
  if (black)
    lines += "\n⚠️ black frame";
  else if (constant)
    lines += "\n⚠️ one-colour frame";
  if (nonfinite) lines += "\n⚠️ NaN pixels";
  return lines;
}

RenderVerdict verify_render(const std::string& path, VerifyMode mode) {
  RenderVerdict v;
  // The default verdict has checked false and whole true, so an off folder never reports a render
  // as incomplete.
  if (mode == VerifyMode::off) return v;
  try {
    // Gone since it was found finished: not a broken render (detection tells of deletions).
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return v;
    const auto* api = static_cast<const talvex_verify_api*>(loader().get().api);
    if (!api) return v;
    talvex_verify_result r{};
    // Level 2 asks for structure and decoded pixels, level 1 for structure only.
    api->check(path.c_str(), mode == VerifyMode::full ? 2 : 1, &r);
    v.checked = r.checked != 0;
    v.whole = r.whole != 0;
    if (!v.whole) v.problem = r.problem;
    v.decoded = r.decoded != 0;
    v.black = r.black != 0;
    v.constant = r.constant != 0;
    v.nonfinite = r.nonfinite != 0;
    v.width = r.width;
    v.height = r.height;
    v.channels = r.channels;
  } catch (...) {
    // Any exception gives the default verdict, so a failing check never marks a render incomplete.
    return {};
  }
  return v;
}

bool FrameOrder::operator()(const std::string& a, const std::string& b) const {
  const auto digits = [](const std::string& s) {
    // For an all-zero name find_first_not_of gives npos, which min clamps to the size, so "000"
    // compares as empty digits.
    const std::size_t lead = std::min(s.find_first_not_of('0'), s.size());
    return std::string_view(s).substr(lead);
  };
  const std::string_view da = digits(a), db = digits(b);
  // With leading zeros stripped, fewer digits means a smaller number: "0045" vs "0102" is "45" vs
  // "102", so 45 comes first.
  if (da.size() != db.size()) return da.size() < db.size();
  if (da != db) return da < db;
  // Same number with different padding, as "045" and "45": plain string order keeps both as
  // distinct map keys.
  return a < b;
}

void SequenceVerdicts::add(const std::string& frame, const RenderVerdict& verdict) {
  // Only one mark is kept, in this precedence; size and channel differences are checked only when
  // both this frame and the first were decoded.
  std::string mark;
  if (!verdict.whole) {
    mark = "incomplete";
  } else if (verdict.nonfinite) {
    mark = "NaN pixels";
  } else if (verdict.black) {
    mark = "black";
  } else if (verdict.constant) {
    mark = "one colour";
  } else if (verdict.decoded && _have_first && _first.decoded) {
    if (verdict.width != _first.width || verdict.height != _first.height)
      mark = "size " + std::to_string(verdict.width) + "×" + std::to_string(verdict.height);
    else if (verdict.channels != _first.channels)
      mark = "channels differ";
  }
  // The first whole frame sets what the others are held to.
  if (!_have_first && verdict.whole) {
    _first = verdict;
    _have_first = true;
  }
  // A frame written again counts as it is now.
  if (mark.empty())
    _bad.erase(frame);
  else
    _bad[frame] = std::move(mark);
}

void SequenceVerdicts::add_arrived(std::size_t arrival, const std::string& frame,
                                   RenderVerdict verdict) {
  // An arrival that has already counted is ignored, so a repeated number never counts twice.
  if (arrival < _next) return;
  _waiting.emplace(arrival, std::make_pair(frame, std::move(verdict)));
  // Drains the consecutive run starting at _next: arrivals 2, 0, 1 give 2 waiting, then 0 counted,
  // then 1 and 2 counted, leaving _next at 3.
  for (auto it = _waiting.begin(); it != _waiting.end() && it->first == _next;
       it = _waiting.erase(it), ++_next)
    add(it->second.first, it->second.second);
}

std::string SequenceVerdicts::bad_frames_line() const {
  if (_bad.empty()) return {};
  std::string line = "⚠️ " + std::to_string(_bad.size()) +
                     (_bad.size() == 1 ? " bad frame: " : " bad frames: ");
  std::size_t named = 0;
  for (const auto& [frame, mark] : _bad) {
    // At most kNamedFrames are named, taken in FrameOrder; with 23 bad frames the line ends "… and
    // 3 more".
    if (named == kNamedFrames) break;
    line += (named++ ? ", " : "") + frame + " (" + mark + ")";
  }
  if (_bad.size() > named) line += " … and " + std::to_string(_bad.size() - named) + " more";
  return line;
}

std::vector<std::pair<std::string, std::string>> SequenceVerdicts::bad_frames() const {
  return {_bad.begin(), _bad.end()};
}

double verify_module_load_ms() {
  // get() loads the module first if no check has done so yet.
  return loader().get().load_ms;
}

void test_hooks::set_verify_module_path(const std::string& path) {
  loader().set_path_for_tests(path);
}

}  // namespace talvex
