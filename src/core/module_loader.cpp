/*
 * Finds and opens a module with dlopen on the first get(). It builds a list of candidate paths,
 * keeps the first that exists, opens and passes the version check, and stores it. If none does, it
 * prints one console line with every reason gathered and leaves the result empty.
 */
#include "core/module_loader.h"

#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <utility>
#include <vector>

#include "common/console.h"

namespace talvex {
namespace fs = std::filesystem;

ModuleLoader::ModuleLoader(std::string file_name, std::string entry, std::string what,
                           std::string unloaded, std::function<bool(const void* api)> accepts)
    : _file_name(std::move(file_name)),
      _entry(std::move(entry)),
      _what(std::move(what)),
      _unloaded(std::move(unloaded)),
      _accepts(std::move(accepts)) {}

const LoadedModule& ModuleLoader::get() {
  // call_once makes concurrent first callers wait for a single load; later calls return the stored
  // result, even a failed one.
  std::call_once(_once, [this] { _loaded = load(); });
  return _loaded;
}

LoadedModule ModuleLoader::load() const {
  const auto start = std::chrono::steady_clock::now();
  std::vector<fs::path> candidates;
  if (_override) {
    candidates.push_back(*_override);
  } else {
    std::error_code ec;
    const fs::path here = fs::read_symlink("/proc/self/exe", ec).parent_path();
    if (!ec && !here.empty()) {
      candidates.push_back(here / TALVEX_MEDIA_MODULE_RELATIVE_DIR / _file_name);
      candidates.push_back(here / _file_name);
      // The build folder is only looked at by programs that live inside it.
      const fs::path build = TALVEX_BUILD_TREE;
      // std::mismatch compares whole path components, so the build folder must be a component
      // prefix of the program's folder: a build tree /src/b matches /src/b/bin but not /src/build.
      const auto [b, h] = std::mismatch(build.begin(), build.end(), here.begin(), here.end());
      if (b == build.end())
        candidates.push_back(fs::path(TALVEX_MEDIA_MODULE_BUILD_DIR) / _file_name);
    }
  }
  std::string errors;
  for (const fs::path& path : candidates) {
    std::error_code ec;
    if (!fs::exists(path, ec)) continue;
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = ::dlerror();
      errors += std::string("; ") + (why ? why : path.string());
      continue;
    }
    using Entry = const void* (*)();
    const auto entry = reinterpret_cast<Entry>(::dlsym(handle, _entry.c_str()));
    const void* api = entry ? entry() : nullptr;
    // A missing entry symbol, a null answer or a refused version closes the handle and moves on to
    // the next candidate.
    if (!api || !_accepts(api)) {
      errors += "; " + path.string() + " is not this version's " + _what;
      ::dlclose(handle);
      continue;
    }
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return {api, ms};
  }
  std::string what = _what;
  // Only the first byte is upper-cased, turning "media module" into "Media module" at the start of
  // the line.
  if (!what.empty()) what[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(what[0])));
  console_line(what + " " + _file_name + " could not be loaded; " + _unloaded + errors);
  return {};
}

}  // namespace talvex
