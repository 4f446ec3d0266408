#include "common/text.h"

#include <utility>

namespace talvex {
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

std::string iso8601_local(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char text[40] = {};
  std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S%z", &local);
  const std::string_view out = text;
  // strftime writes +0100; the offset of ISO 8601's extended form has a colon.
  if (out.size() < 5) return std::string(out);
  return std::string(out.substr(0, out.size() - 2)) + ":" + std::string(out.substr(out.size() - 2));
}

}  // namespace talvex
