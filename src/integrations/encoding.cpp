#include "integrations/encoding.h"

#include <utility>

namespace talvex {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

bool is_pchar(unsigned char c) {
  return is_unreserved(c) ||
         std::string_view("!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
}

void append_percent(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0x0F];
}

// Length in bytes of the valid UTF-8 sequence at `i`, or 0 when none starts there.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k)
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  return len;
}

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

namespace {

// Unicode's White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point of the valid sequence at `i` and its length; length 0 when none starts there.
std::pair<char32_t, std::size_t> code_point_at(std::string_view s, std::size_t i) {
  std::size_t len = utf8_sequence_length(s, i);
  if (len == 0) return {0, 0};
  auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[k])); };
  if (len == 1) return {b(i), 1};
  char32_t c = b(i) & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (b(i + k) & 0x3F);
  return {c, len};
}

}  // namespace

std::string trim(std::string_view text) {
  std::size_t first = 0;
  while (first < text.size()) {
    auto [c, len] = code_point_at(text, first);
    if (len == 0 || !is_white_space(c)) break;
    first += len;
  }
  std::size_t end = text.size();
  while (end > first) {
    // Back to the start of the last sequence: at most three continuation bytes before it.
    std::size_t start = end - 1;
    while (start > first && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    auto [c, len] = code_point_at(text, start);
    if (len != end - start || !is_white_space(c)) break;
    end = start;
  }
  return std::string(text.substr(first, end - first));
}

std::string utf8_prefix(std::string_view text, std::size_t max_code_points) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < max_code_points && i < text.size(); ++n) {
    std::size_t len = utf8_sequence_length(text, i);
    i += len == 0 ? 1 : len;
  }
  return std::string(text.substr(0, i));
}

std::string encode_path_segment(std::string_view value) {
  std::string out;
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
      out += (c >= 0x20 && c != 0x7F) || c == '\t' ? static_cast<char>(c) : '?';
      ++i;
      continue;
    }
    std::size_t len = utf8_sequence_length(text, i);
    out += '?';
    i += len == 0 ? 1 : len;
  }
  return out;
}

}  // namespace talvex
