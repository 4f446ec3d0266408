/*
 * Writes each reported line as one locked unit, so threads never interleave: prefix, text and
 * newline go to the chosen stream and are flushed before the lock is released.
 */
#include "common/console.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace talvex {
namespace {

std::mutex g_mutex;
std::string g_prefix;
std::FILE* g_out = nullptr;

}  // namespace

void set_console_prefix(std::string_view prefix) {
  std::lock_guard lock(g_mutex);
  g_prefix = prefix;
}

void set_console_output(std::FILE* out) {
  std::lock_guard lock(g_mutex);
  g_out = out;
}

void console_line(std::string_view line) {
  std::lock_guard lock(g_mutex);
  // A null stream, the starting value, means standard output.
  std::FILE* out = g_out ? g_out : stdout;
  std::fwrite(g_prefix.data(), 1, g_prefix.size(), out);
  std::fwrite(line.data(), 1, line.size(), out);
  std::fputc('\n', out);
  std::fflush(out);
}

}  // namespace talvex
