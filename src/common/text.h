// UTF-8 text helpers shared by every layer.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

namespace talvex {

// Length in bytes of the valid UTF-8 sequence at `i`, or 0 when none starts there.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i);

// Removes white space at both ends: every Unicode white-space character, so a value pasted with a
// no-break space keeps working.
std::string trim(std::string_view text);

// The first `max_code_points` characters of UTF-8 text. A byte that starts no valid sequence
// counts as one character, so a cut never splits a valid sequence.
std::string utf8_prefix(std::string_view text, std::size_t max_code_points);

// `when` in local time as ISO 8601 with its offset: "2026-03-01T14:05:09+01:00".
std::string iso8601_local(std::time_t when);

}  // namespace talvex
