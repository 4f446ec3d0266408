#include "core/verify.h"

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>

#include "common/console.h"
#include "verify/module.h"

namespace talvex {
namespace {
namespace fs = std::filesystem;

struct Loaded {
  const talvex_verify_api* api = nullptr;
  double load_ms = -1;
};

std::optional<fs::path>& path_for_tests() {
  static std::optional<fs::path> path;
  return path;
}

// As for the media module: the program's library folder installed, the build's
// module folder for programs inside the build tree.
std::vector<fs::path> candidates() {
  if (path_for_tests()) return {*path_for_tests()};
  std::vector<fs::path> out;
  std::error_code ec;
  const fs::path here = fs::read_symlink("/proc/self/exe", ec).parent_path();
  if (ec || here.empty()) return out;
  out.push_back(here / TALVEX_MEDIA_MODULE_RELATIVE_DIR / verify_module::kFileName);
  out.push_back(here / verify_module::kFileName);
  const fs::path build = TALVEX_BUILD_TREE;
  const auto [b, h] = std::mismatch(build.begin(), build.end(), here.begin(), here.end());
  if (b == build.end())
    out.push_back(fs::path(TALVEX_MEDIA_MODULE_BUILD_DIR) / verify_module::kFileName);
  return out;
}

Loaded load() {
  const auto start = std::chrono::steady_clock::now();
  std::string errors;
  for (const fs::path& path : candidates()) {
    std::error_code ec;
    if (!fs::exists(path, ec)) continue;
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = ::dlerror();
      errors += std::string("; ") + (why ? why : path.string());
      continue;
    }
    using Entry = const talvex_verify_api* (*)();
    const auto entry = reinterpret_cast<Entry>(::dlsym(handle, verify_module::kEntry));
    const talvex_verify_api* api = entry ? entry() : nullptr;
    if (!api || api->version != verify_module::kVersion) {
      errors += "; " + path.string() + " is not this version's verification module";
      ::dlclose(handle);
      continue;
    }
    // Kept for the life of the process, like the media module: the libraries keep thread pools.
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return {api, ms};
  }
  console_line("Verification module " + std::string(verify_module::kFileName) +
               " could not be loaded; finished renders are announced unchecked" + errors);
  return {};
}

const Loaded& module() {
  static std::once_flag once;
  static Loaded loaded;
  std::call_once(once, [] { loaded = load(); });
  return loaded;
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
  if (mode == VerifyMode::off) return v;
  try {
    const talvex_verify_api* api = module().api;
    if (!api) return v;
    talvex_verify_result r{};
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
    return {};
  }
  return v;
}

void SequenceVerdicts::add(const std::string& frame, const RenderVerdict& verdict) {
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
  if (!mark.empty()) _bad.push_back(frame + " (" + mark + ")");
}

std::string SequenceVerdicts::bad_frames_line() const {
  if (_bad.empty()) return {};
  std::string line = "⚠️ " + std::to_string(_bad.size()) +
                     (_bad.size() == 1 ? " bad frame: " : " bad frames: ");
  const std::size_t named = std::min(_bad.size(), kNamedFrames);
  for (std::size_t i = 0; i < named; ++i) line += (i ? ", " : "") + _bad[i];
  if (_bad.size() > named) line += " … and " + std::to_string(_bad.size() - named) + " more";
  return line;
}

double verify_module_load_ms() {
  return module().load_ms;
}

void test_hooks::set_verify_module_path(const std::string& path) {
  path_for_tests() = path;
}

}  // namespace talvex
