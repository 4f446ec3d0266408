#include "core/media.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/console.h"
#include "core/file_types.h"
#include "media/module.h"

namespace talvex {
namespace {
namespace fs = std::filesystem;

struct Loaded {
  const talvex_media_api* api = nullptr;
  double load_ms = -1;
};

fs::path own_directory() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : self.parent_path();
}

// Installed, the module sits in the program's library folder; in the build tree, where the
// build put it. The build folder is only looked at by programs that live inside it.
std::optional<fs::path>& path_for_tests() {
  static std::optional<fs::path> path;
  return path;
}

std::vector<fs::path> candidates() {
  if (path_for_tests()) return {*path_for_tests()};
  std::vector<fs::path> out;
  const fs::path here = own_directory();
  if (!here.empty()) {
    out.push_back(here / TALVEX_MEDIA_MODULE_RELATIVE_DIR / media_module::kFileName);
    out.push_back(here / media_module::kFileName);
    const fs::path build = TALVEX_BUILD_TREE;
    const auto [b, h] = std::mismatch(build.begin(), build.end(), here.begin(), here.end());
    if (b == build.end())
      out.push_back(fs::path(TALVEX_MEDIA_MODULE_BUILD_DIR) / media_module::kFileName);
  }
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
    using Entry = const talvex_media_api* (*)();
    const auto entry = reinterpret_cast<Entry>(::dlsym(handle, media_module::kEntry));
    const talvex_media_api* api = entry ? entry() : nullptr;
    if (!api || api->version != media_module::kVersion) {
      errors += "; " + path.string() + " is not this version's media module";
      ::dlclose(handle);
      continue;
    }
    // Kept open for the life of the process: its threads and caches may outlive any one call.
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return {api, ms};
  }
  console_line("Media module " + std::string(media_module::kFileName) +
               " could not be loaded; notifications go without metadata and thumbnails" + errors);
  return {};
}

const Loaded& module() {
  static std::once_flag once;
  static Loaded loaded;
  std::call_once(once, [] { loaded = load(); });
  return loaded;
}

void collect(void* context, const char* text, std::size_t size) {
  static_cast<std::string*>(context)->assign(text, size);
}

}  // namespace

std::string extract_metadata(const std::string& path) {
  try {
    const talvex_media_api* api = module().api;
    std::string text;
    if (api) api->metadata(path.c_str(), collect, &text);
    return text;
  } catch (...) {
    return {};
  }
}

std::string extract_thumbnail(const std::string& path, double thumbnail_value, bool is_percentage,
                              bool is_frame) {
  try {
    if (media_kind(path) == MediaKind::still) return path;
    const talvex_media_api* api = module().api;
    std::string result;
    if (api) {
      api->thumbnail(path.c_str(), thumbnail_value, is_percentage ? 1 : 0, is_frame ? 1 : 0,
                     collect, &result);
    }
    return result;
  } catch (...) {
    return {};
  }
}

double media_module_load_ms() {
  return module().load_ms;
}

void test_hooks::set_media_module_path(const std::string& path) {
  path_for_tests() = path;
}

}  // namespace talvex
