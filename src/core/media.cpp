/*
 * Fills notifications with media details through the media module's function table. Each request
 * fetches the table, hands it a callback that copies the answer into a string, and turns a missing
 * module or any exception into an empty string.
 */
#include "core/media.h"

#include <string>

#include "core/file_types.h"
#include "core/module_loader.h"
#include "media/module.h"

namespace talvex {
namespace {

ModuleLoader& loader() {
  // A function-local static built on first use; a module whose table reports another version is
  // refused.
  static ModuleLoader instance(
      media_module::kFileName, media_module::kEntry, "media module",
      "notifications go without metadata and thumbnails", [](const void* api) {
        return static_cast<const talvex_media_api*>(api)->version == media_module::kVersion;
      });
  return instance;
}

const talvex_media_api* media_api() {
  return static_cast<const talvex_media_api*>(loader().get().api);
}

// Each call replaces the whole string.
void collect(void* context, const char* text, std::size_t size) {
  static_cast<std::string*>(context)->assign(text, size);
}

}  // namespace

std::string extract_metadata(const std::string& path) {
  try {
    const talvex_media_api* api = media_api();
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
    // Still images answer with their own path, so the module is not even loaded for them.
    if (media_kind(path) == MediaKind::still) return path;
    const talvex_media_api* api = media_api();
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
  return loader().get().load_ms;
}

void test_hooks::set_media_module_path(const std::string& path) {
  loader().set_path_for_tests(path);
}

}  // namespace talvex
