#include "internal/platform/utf8.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/platform/strings.h"

namespace tesk::platform {
namespace {

TEST(UTF8Test, DecodesValidSequencesAndRejectsTheRest) {
  struct Case {
    std::string input;
    size_t len;   // 0: not a valid sequence
    char32_t cp;  // when len > 0
  } cases[] = {
      {"A", 1, 'A'},
      {std::string("\0x", 2), 1, 0},
      {"\x7F", 1, 0x7F},
      {"\xC2\x80", 2, 0x80},
      {"\xC3\xA9 rest", 2, 0xE9},
      {"\xDF\xBF", 2, 0x7FF},
      {"\xE0\xA0\x80", 3, 0x800},
      {"\xED\x9F\xBF", 3, 0xD7FF},
      {"\xEE\x80\x80", 3, 0xE000},
      {"\xEF\xBF\xBD", 3, 0xFFFD},
      {"\xF0\x90\x80\x80", 4, 0x10000},
      {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"", 0, 0},
      {"\x80", 0, 0},              // stray continuation byte
      {"\xC0\x80", 0, 0},          // overlong NUL
      {"\xC1\xBF", 0, 0},          // overlong
      {"\xE0\x9F\xBF", 0, 0},      // overlong
      {"\xF0\x8F\xBF\xBF", 0, 0},  // overlong
      {"\xED\xA0\x80", 0, 0},      // surrogate U+D800
      {"\xED\xBF\xBF", 0, 0},      // surrogate U+DFFF
      {"\xF4\x90\x80\x80", 0, 0},  // U+110000
      {"\xF5\x80\x80\x80", 0, 0},
      {"\xFF", 0, 0},
      {"\xC3", 0, 0},  // cut short
      {"\xE2\x82", 0, 0},
      {"\xF0\x9F\x98", 0, 0},
      {"\xC3(", 0, 0},  // second byte not a continuation
      {"\xE2\x28\xA1", 0, 0},
      {"\xF0\x9F\x28\x80", 0, 0},  // third byte not a continuation
  };
  for (const auto& c : cases) {
    char32_t cp = 0xDEAD;
    EXPECT_EQ(DecodeUTF8(c.input, &cp), c.len) << Quote(c.input);
    EXPECT_EQ(DecodeUTF8(c.input), c.len) << Quote(c.input);
    if (c.len > 0) {
      EXPECT_EQ(static_cast<unsigned>(cp), static_cast<unsigned>(c.cp)) << Quote(c.input);
    }
  }
}

TEST(UTF8Test, EncodingDecodesBackAtEveryLengthBoundary) {
  for (char32_t cp : {0x0u, 0x41u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD7FFu, 0xE000u, 0xFFFFu,
                      0x10000u, 0x10FFFFu}) {
    std::string text;
    AppendUTF8(text, cp);
    size_t want = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    ASSERT_EQ(text.size(), want) << std::hex << static_cast<unsigned>(cp);
    char32_t back = 0;
    EXPECT_EQ(DecodeUTF8(text, &back), want) << std::hex << static_cast<unsigned>(cp);
    EXPECT_EQ(static_cast<unsigned>(back), static_cast<unsigned>(cp));
  }
}

}  // namespace
}  // namespace tesk::platform
