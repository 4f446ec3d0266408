#include "integrations/encoding.h"
#include "common/text.h"

#include <gtest/gtest.h>

namespace talvex {
namespace {

TEST(Encoding, CutsCountCodePointsAndNeverSplitACharacter) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  const Case cases[] = {
      {"abc", 5, "abc"},
      {"h\xC3\xA9llo", 2, "h\xC3\xA9"},                             // é is one character
      {"\xF0\x9F\x8E\xAC\xF0\x9F\x8E\xAC", 1, "\xF0\x9F\x8E\xAC"},  // one emoji of four bytes
      {"\xE2\x9A\xA0\xEF\xB8\x8F!", 1, "\xE2\x9A\xA0"},  // the variation selector counts apart
      {"\xFF\xFEz", 2, "\xFF\xFE"},                      // stray bytes count one each
      {"\xF0\x9F\x8E", 1, "\xF0"},                       // a cut-off sequence is not valid
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_prefix(c.text, c.limit), c.expected) << c.text;
}

TEST(Encoding, TypedValuesCannotChangeTheAddress) {
  struct Case {
    std::string value;
    std::string segment;
    std::string query;
  };
  const Case cases[] = {
      {"123456:ABC-def_g.h~", "123456:ABC-def_g.h~", "123456%3AABC-def_g.h~"},
      {"a/b?c#d", "a%2Fb%3Fc%23d", "a%2Fb%3Fc%23d"},
      {"x&y=1+2", "x&y=1+2", "x%26y%3D1%2B2"},
      {"50% off", "50%25%20off", "50%25%20off"},
      {"..", "%2E%2E", ".."},
      {"caf\xC3\xA9", "caf%C3%A9", "caf%C3%A9"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_path_segment(c.value), c.segment) << c.value;
    EXPECT_EQ(encode_query_value(c.value), c.query) << c.value;
  }
}

TEST(Encoding, HeaderValues) {
  // Printable ASCII stays as it is; anything else becomes encoded words a decoder joins again.
  EXPECT_EQ(header_value_or_encoded_word("render_0001.exr"), "render_0001.exr");
  EXPECT_EQ(header_value_or_encoded_word("\xC3\xBC.mp4"), "=?UTF-8?B?w7wubXA0?=");
  EXPECT_EQ(header_value_or_encoded_word("a\r\nX-Injected: 1"),
            "=?UTF-8?B?YQ0KWC1JbmplY3RlZDogMQ==?=");
  std::string long_name;
  for (int i = 0; i < 30; ++i) long_name += "\xC3\xA9";  // 60 bytes
  std::string words = header_value_or_encoded_word(long_name);
  // No word longer than 75 characters, and no character split between two words.
  EXPECT_EQ(words,
            "=?UTF-8?B?w6nDqcOpw6nDqcOpw6nDqcOpw6nDqcOpw6nDqcOpw6nDqcOpw6nDqcOpw6k=?= "
            "=?UTF-8?B?w6nDqcOpw6nDqcOpw6nDqQ==?=");

  EXPECT_EQ(ascii_with_question_marks("\xF0\x9F\x8E\xAC New render: a.png"), "? New render: a.png");
  EXPECT_EQ(ascii_with_question_marks("a\rb\tc\xE2\x9A\xA0\xEF\xB8\x8F"), "a?b\tc??");
}

TEST(Encoding, TrimTakesEveryUnicodeWhiteSpace) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {" \t a b \r\n", "a b"},
      {"   ", ""},
      {"", ""},
      // No-break space, en space, ideographic space, line separator, next line.
      {"\xC2\xA0"
       "123:abc"
       "\xC2\xA0",
       "123:abc"},
      {"\xE2\x80\x82\xE3\x80\x80"
       "tok\xE2\x80\xA8\xC2\x85",
       "tok"},
      // Inner white space, other letters at the ends and bytes that are no UTF-8 stay.
      {"\xC2\xA0"
       "a\xC2\xA0"
       "b\xC2\xA0",
       "a\xC2\xA0"
       "b"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"x\xA0", "x\xA0"},
      {"\xA0x", "\xA0x"},
      {"\xE3\x80", "\xE3\x80"},  // a cut sequence
      {"\xF0\x9F\x8E\xAC ", "\xF0\x9F\x8E\xAC"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace talvex
