// Background failures are reported as single lines on standard output; lines from several
// threads must not interleave.
#pragma once

#include <string_view>

namespace talvex {

void console_line(std::string_view line);

}  // namespace talvex
