/*
 * Escapes text for URLs, form bodies and mail-style headers. The three URL encoders walk the input
 * byte by byte: bytes in an allowed set are copied and every other byte becomes "%XY" with
 * uppercase hex digits. The header helpers first check whether the value is printable ASCII. If it
 * is not, they either wrap the full UTF-8 text in base64 encoded words or replace each non-ASCII
 * character with a single "?". Splitting into whole UTF-8 sequences relies on
 * utf8_sequence_length, and a result of 0 from it is treated as one byte.
 */
#include "integrations/encoding.h"

#include "common/text.h"

#include <utility>

namespace talvex {
namespace {

// Uppercase digits, indexed by nibble, so a space (0x20) becomes "%20" and 0xE9 becomes "%E9".
constexpr char kHex[] = "0123456789ABCDEF";

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Characters allowed in a path segment: the unreserved set plus sub-delims, ':' and '@'; '/', '?'
// and '#' stay excluded so they are encoded.
bool is_pchar(unsigned char c) {
  return is_unreserved(c) ||
         std::string_view("!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
}

void append_percent(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0x0F];
}

// Standard base64 with "=" padding. Each 3 input bytes give 4 output characters; a tail of 1 or 2
// bytes is zero-filled and padded, e.g. "M" (0x4D) gives v = 0x4D0000, indices 19 and 16, so
// "TQ==".
std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  auto b = [&](std::size_t k) {
    return static_cast<unsigned>(static_cast<unsigned char>(bytes[k]));
  };
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(v >> shift) & 0x3F];
  }
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    unsigned v = b(i) << 16;
    if (rest == 2) v |= b(i + 1) << 8;
    out += kAlphabet[(v >> 18) & 0x3F];
    out += kAlphabet[(v >> 12) & 0x3F];
    out += rest == 2 ? kAlphabet[(v >> 6) & 0x3F] : '=';
    out += '=';
  }
  return out;
}

}  // namespace

namespace {}  // namespace

std::string encode_path_segment(std::string_view value) {
  std::string out;
  // A segment of only dots (".", "..", "...") is encoded whole, e.g. ".." becomes "%2E%2E", while
  // "a.b" keeps its dots through the loop below; an empty value yields an empty string.
  if (!value.empty() && value.find_first_not_of('.') == std::string_view::npos) {
    for (std::size_t i = 0; i < value.size(); ++i) out += "%2E";
    return out;
  }
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if (is_pchar(c))
      out += ch;
    else
      append_percent(out, c);
  }
  return out;
}

std::string encode_query_value(std::string_view value) {
  std::string out;
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c))
      out += ch;
    else
      append_percent(out, c);
  }
  return out;
}

// Same as the query encoder except that a space becomes "+" instead of "%20", e.g. "a b&c" becomes
// "a+b%26c".
std::string encode_form_component(std::string_view value) {
  std::string out;
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c))
      out += ch;
    else if (c == ' ')
      out += '+';
    else
      append_percent(out, c);
  }
  return out;
}

std::string header_value_or_encoded_word(std::string_view value) {
  bool plain = true;
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    // Tab and any byte of 0x80 or above make the value non-plain, so it is sent as encoded words.
    if (c < 0x20 || c > 0x7E) plain = false;
  }
  if (plain) return std::string(value);
  // An encoded word is at most 75 characters: 45 bytes of text make 60 of base64 plus 12 of frame.
  // Words are cut between characters, since a decoder may decode each word on its own.
  constexpr std::size_t kMaxChunk = 45;
  std::string out;
  std::size_t i = 0;
  while (i < value.size()) {
    std::size_t end = i;
    while (end < value.size()) {
      std::size_t len = utf8_sequence_length(value, end);
      if (len == 0) len = 1;
      // The `end > i` test lets a word take at least one sequence, so the loop always advances;
      // e.g. 25 two-byte characters (50 bytes) give a word of 44 bytes and then one of 6.
      if (end + len - i > kMaxChunk && end > i) break;
      end += len;
    }
    if (!out.empty()) out += ' ';
    out += "=?UTF-8?B?" + base64(value.substr(i, end - i)) + "?=";
    i = end;
  }
  return out;
}

std::string ascii_with_question_marks(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      // Printable ASCII and tab are kept; other control bytes and DEL become "?".
      out += (c >= 0x20 && c != 0x7F) || c == '\t' ? static_cast<char>(c) : '?';
      ++i;
      continue;
    }
    // A whole multi-byte sequence becomes one "?", e.g. the two bytes of "é" give a single "?"; an
    // unreadable byte counts as one.
    std::size_t len = utf8_sequence_length(text, i);
    out += '?';
    i += len == 0 ? 1 : len;
  }
  return out;
}

}  // namespace talvex
