#include "common/console.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace talvex {
namespace {

std::mutex g_mutex;
std::string g_prefix;

}  // namespace

void set_console_prefix(std::string_view prefix) {
  std::lock_guard lock(g_mutex);
  g_prefix = prefix;
}

void console_line(std::string_view line) {
  std::lock_guard lock(g_mutex);
  std::fwrite(g_prefix.data(), 1, g_prefix.size(), stdout);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace talvex
