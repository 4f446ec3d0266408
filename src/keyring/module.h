// The seam between the program and the keyring module: the module holds QtKeychain and its
// D-Bus work, and the program opens it with dlopen only when a setting asks for the keyring, so a
// default start maps none of it. Plain C across the seam.
#pragma once

#include <cstddef>

extern "C" {

// Receives the outcome of one call, exactly once: a talvex_keyring_status and the value (a read
// that found it) or why it failed.
using talvex_keyring_sink = void (*)(void* context, int status, const char* text, std::size_t size);

enum talvex_keyring_status {
  talvex_keyring_ok = 0,
  talvex_keyring_missing = 1,
  talvex_keyring_locked = 2,
  talvex_keyring_unavailable = 3,
  talvex_keyring_timed_out = 4,
  talvex_keyring_failed = 5,
};

enum talvex_keyring_op {
  talvex_keyring_read = 0,
  talvex_keyring_write = 1,
  talvex_keyring_remove = 2,
};

struct talvex_keyring_api {
  int version;
  // Waits at most `timeout_ms`; a call still running then goes on alone and its outcome is
  // dropped. Needs the application object to exist.
  void (*call)(int op, const char* service, const char* key, const char* value,
               std::size_t value_size, int timeout_ms, talvex_keyring_sink sink, void* context);
};

// The one symbol the module exports.
const talvex_keyring_api* talvex_keyring_entry(void);
}

namespace talvex::keyring_module {

inline constexpr int kVersion = 1;
inline constexpr const char* kEntry = "talvex_keyring_entry";
inline constexpr const char* kFileName = "libtalvex_keyring.so";

}  // namespace talvex::keyring_module
