// The escaping that keeps typed values from changing an address or a header.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace talvex {

// Percent-encodes a value as one path segment: every byte outside RFC 3986's `pchar` is encoded,
// and a segment made only of dots is encoded whole so that it cannot climb the path.
std::string encode_path_segment(std::string_view value);

// Percent-encodes a value as a query value: every byte outside the unreserved set is encoded.
std::string encode_query_value(std::string_view value);

// application/x-www-form-urlencoded for one name or value (space as "+").
std::string encode_form_component(std::string_view value);

// A header value that is printable ASCII as it stands, else an RFC 2047 encoded word (several,
// separated by spaces, when it is long), which keeps the full UTF-8 text.
std::string header_value_or_encoded_word(std::string_view value);

// The header-safe ASCII form of a text: every character outside printable ASCII (and a control
// character, which would break the header) becomes "?". Tabs are kept.
std::string ascii_with_question_marks(std::string_view text);

}  // namespace talvex
