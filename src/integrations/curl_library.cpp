#include "integrations/curl_library.h"

#include <dlfcn.h>

#include <mutex>

#include "integrations/loaded_library.h"
#include "integrations/test_hooks.h"

namespace talvex::http {
namespace {

// The run-time name of the library the development package links against.
std::string& library_name() {
  static std::string name = "libcurl.so.4";
  return name;
}

using Loaded = LoadedLibrary<CurlLibrary>;

Loaded load() {
  Loaded out;
  // RTLD_LOCAL: its symbols stay out of the way of anything else the process loads.
  void* handle = dlopen(library_name().c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* error = dlerror();
    out.why = std::string("The network library could not be loaded: ") +
              (error ? error : library_name().c_str());
    return out;
  }
  CurlLibrary& c = out.api;
  const bool all = resolve(handle, "curl_global_init", c.global_init) &&
                   resolve(handle, "curl_easy_init", c.easy_init) &&
                   resolve(handle, "curl_easy_setopt", c.easy_setopt) &&
                   resolve(handle, "curl_easy_getinfo", c.easy_getinfo) &&
                   resolve(handle, "curl_easy_perform", c.easy_perform) &&
                   resolve(handle, "curl_easy_reset", c.easy_reset) &&
                   resolve(handle, "curl_easy_cleanup", c.easy_cleanup) &&
                   resolve(handle, "curl_easy_strerror", c.easy_strerror) &&
                   resolve(handle, "curl_free", c.free) &&
                   resolve(handle, "curl_slist_append", c.slist_append) &&
                   resolve(handle, "curl_slist_free_all", c.slist_free_all) &&
                   resolve(handle, "curl_mime_init", c.mime_init) &&
                   resolve(handle, "curl_mime_addpart", c.mime_addpart) &&
                   resolve(handle, "curl_mime_name", c.mime_name) &&
                   resolve(handle, "curl_mime_data", c.mime_data) &&
                   resolve(handle, "curl_mime_data_cb", c.mime_data_cb) &&
                   resolve(handle, "curl_mime_headers", c.mime_headers) &&
                   resolve(handle, "curl_mime_free", c.mime_free) &&
                   resolve(handle, "curl_share_init", c.share_init) &&
                   resolve(handle, "curl_share_setopt", c.share_setopt) &&
                   resolve(handle, "curl_share_cleanup", c.share_cleanup) &&
                   resolve(handle, "curl_url", c.url) &&
                   resolve(handle, "curl_url_set", c.url_set) &&
                   resolve(handle, "curl_url_get", c.url_get) &&
                   resolve(handle, "curl_url_cleanup", c.url_cleanup);
  if (!all) {
    out.why = "The network library is too old: " + library_name() + " lacks a needed function";
    return out;
  }
  if (c.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    out.why = "The network library could not start";
    return out;
  }
  out.ok = true;
  return out;
}

}  // namespace

const CurlLibrary* curl_library(std::string* why) {
  static const Loaded loaded = load();
  if (!loaded.ok && why) *why = loaded.why;
  return loaded.ok ? &loaded.api : nullptr;
}

}  // namespace talvex::http

namespace talvex::test_hooks {
void set_curl_library_name(const std::string& name) {
  http::library_name() = name;
}
}  // namespace talvex::test_hooks
