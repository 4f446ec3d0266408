// Background failures are reported as single lines on standard output; lines from several
// threads must not interleave.
#pragma once

#include <cstdio>
#include <string_view>

namespace talvex {

void console_line(std::string_view line);
// Put before every later line (a log priority the reader understands); set before any thread
// writes.
void set_console_prefix(std::string_view prefix);
// Where the lines go (standard output unless set); set before any thread writes.
void set_console_output(std::FILE* out);

}  // namespace talvex
