/*
 * Opens libmosquitto at run time, once per process, and fills a table of its entry points. load()
 * runs dlopen, resolves each symbol and calls the library's init. mosquitto_library() keeps that
 * single outcome in a function-local static, so every later call returns the same table or the
 * same failure text. g_loaded records whether dlopen ever succeeded, even when resolution or init
 * then failed.
 */
#include "integrations/mosquitto_library.h"

#include <dlfcn.h>

#include <atomic>

#include "integrations/loaded_library.h"

namespace talvex::mqtt {
namespace {

// The run-time name of the library the development package links against.
constexpr const char* kLibraryName = "libmosquitto.so.1";

// Set as soon as dlopen succeeds, before the symbols are checked, so it reports a mapped library
// even when that library proves unusable.
std::atomic<bool> g_loaded{false};

using Loaded = LoadedLibrary<MosquittoLibrary>;

Loaded load() {
  Loaded out;
  void* handle = dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* error = dlerror();
    out.why = std::string("The MQTT library could not be loaded: ") +
              (error ? error : kLibraryName) + " (install libmosquitto1)";
    return out;
  }
  g_loaded = true;
  MosquittoLibrary& m = out.api;
  const bool all =
      resolve(handle, "mosquitto_lib_init", m.lib_init) &&
      resolve(handle, "mosquitto_new", m.create) &&
      resolve(handle, "mosquitto_destroy", m.destroy) &&
      resolve(handle, "mosquitto_int_option", m.int_option) &&
      resolve(handle, "mosquitto_username_pw_set", m.username_pw_set) &&
      resolve(handle, "mosquitto_tls_set", m.tls_set) &&
      resolve(handle, "mosquitto_will_set", m.will_set) &&
      resolve(handle, "mosquitto_reconnect_delay_set", m.reconnect_delay_set) &&
      resolve(handle, "mosquitto_connect_async", m.connect_async) &&
      resolve(handle, "mosquitto_disconnect", m.disconnect) &&
      resolve(handle, "mosquitto_loop_start", m.loop_start) &&
      resolve(handle, "mosquitto_loop_stop", m.loop_stop) &&
      resolve(handle, "mosquitto_publish", m.publish) &&
      resolve(handle, "mosquitto_subscribe", m.subscribe) &&
      resolve(handle, "mosquitto_connect_callback_set", m.connect_callback_set) &&
      resolve(handle, "mosquitto_disconnect_callback_set", m.disconnect_callback_set) &&
      resolve(handle, "mosquitto_publish_callback_set", m.publish_callback_set) &&
      resolve(handle, "mosquitto_subscribe_callback_set", m.subscribe_callback_set) &&
      resolve(handle, "mosquitto_message_callback_set", m.message_callback_set) &&
      resolve(handle, "mosquitto_strerror", m.strerror) &&
      resolve(handle, "mosquitto_connack_string", m.connack_string);
  // The && chain stops at the first missing symbol and leaves the later pointers null; ok stays
  // false, so that partial table is never handed out.
  if (!all) {
    out.why =
        std::string("The MQTT library is too old: ") + kLibraryName + " lacks a needed function";
    return out;
  }
  if (m.lib_init() != MOSQ_ERR_SUCCESS) {
    out.why = "The MQTT library could not start";
    return out;
  }
  out.ok = true;
  return out;
}

}  // namespace

const MosquittoLibrary* mosquitto_library(std::string* why) {
  // A function-local static is initialised once even when the first calls race, so the library is
  // loaded a single time per process and a failure is never retried.
  static const Loaded loaded = load();
  if (!loaded.ok && why) *why = loaded.why;
  return loaded.ok ? &loaded.api : nullptr;
}

bool mosquitto_loaded() {
  return g_loaded;
}

}  // namespace talvex::mqtt
