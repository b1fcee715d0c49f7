#include "internal/platform/strings.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace tesk::platform {
namespace {

TEST(StringsTest, TrimSpaceAsciiAndUnicode) {
  EXPECT_EQ(TrimSpace(" \t1234\n"), "1234");
  // The literal is split because a hex escape takes in every hex digit that follows: "\xA042"
  // would be one oversized escape. The bytes are U+00A0 in front and U+2028 behind.
  EXPECT_EQ(TrimSpace("\xC2\xA0"
                      "42"
                      "\xE2\x80\xA8"),
            "42");
  EXPECT_EQ(TrimSpace("\xE3\x80\x80"
                      "7"
                      "\xC2\x85"),
            "7");
  EXPECT_EQ(TrimSpace("1 2"), "1 2");
  EXPECT_EQ(TrimSpace("   "), "");
}

TEST(StringsTest, ParseInt64AcceptsSignedDecimal) {
  EXPECT_EQ(*ParseInt64("0"), 0);
  EXPECT_EQ(*ParseInt64("+4"), 4);
  EXPECT_EQ(*ParseInt64("-1"), -1);
  EXPECT_EQ(*ParseInt64("007"), 7);
  EXPECT_EQ(*ParseInt64("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(*ParseInt64("-9223372036854775808"), INT64_MIN);
}

TEST(StringsTest, ParseInt64Rejects) {
  struct Case {
    const char* in;
    const char* message;
  };
  // Malformed text and well-formed numbers that do not fit give different messages.
  // 9223372036854775808 is one above INT64_MAX, so it is out of range rather than bad syntax.
  const Case cases[] = {
      {"", "parsing \"\": invalid syntax"},
      {"+", "parsing \"+\": invalid syntax"},
      {" 4", "parsing \" 4\": invalid syntax"},
      {"4 ", "parsing \"4 \": invalid syntax"},
      {"0x10", "parsing \"0x10\": invalid syntax"},
      {"1_0", "parsing \"1_0\": invalid syntax"},
      {"1.5", "parsing \"1.5\": invalid syntax"},
      {"--1", "parsing \"--1\": invalid syntax"},
      {"9223372036854775808", "parsing \"9223372036854775808\": value out of range"},
      {"-9223372036854775809", "parsing \"-9223372036854775809\": value out of range"},
      {"99999999999999999999999", "parsing \"99999999999999999999999\": value out of range"},
  };
  for (const auto& c : cases) {
    auto r = ParseInt64(c.in);
    // The assertion must stop the test here, since error() is read next and exists only on
    // failure.
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Message, c.message);
  }
}

// Two lower-case digits a byte, the high half first, for every byte value.
TEST(StringsTest, HexDigits) {
  const struct {
    std::string_view bytes, want;
  } cases[] = {
      {"", ""},
      {std::string_view("\0", 1), "00"},
      {"\x0f\xf0", "0ff0"},
      {"\x7f\x80\xff", "7f80ff"},
      {"AZ", "415a"},
  };
  for (const auto& c : cases) EXPECT_EQ(HexDigits(c.bytes), c.want) << Quote(c.bytes);
}

// Lines without their breaks: a last line without one counts, a final break
// adds no empty line, inner empty lines and a "\r" stay, and a NUL byte is
// text like any other.
TEST(StringsTest, SplitLines) {
  using Lines = std::vector<std::string_view>;
  const struct {
    std::string_view text;
    Lines want;
  } cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\nb", {"a", "b"}},
      {"a\n\nb\n", {"a", "", "b"}},
      {"\n\n", {"", ""}},
      {"a\r\nb\r", {"a\r", "b\r"}},
      {std::string_view("x\0y\nz", 5), {std::string_view("x\0y", 3), "z"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitLines(c.text), c.want) << Quote(c.text);
  }
}

TEST(StringsTest, QuoteEscapes) {
  EXPECT_EQ(Quote("foo"), "\"foo\"");
  EXPECT_EQ(Quote("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\x01\"");
}

// Each result is one shell word that reads back as the input, quotes and
// all.
TEST(StringsTest, ShellQuoteKeepsOneWord) {
  EXPECT_EQ(ShellQuote(""), "''");
  EXPECT_EQ(ShellQuote("a b$c"), "'a b$c'");
  // A single quote cannot appear inside single quotes, so the word closes them, adds \' and opens
  // them again: 'it' then \' then 's'.
  EXPECT_EQ(ShellQuote("it's"), R"('it'\''s')");
  EXPECT_EQ(ShellQuote("''"), R"(''\'''\''')");
}

TEST(StringsTest, EqualFoldKey) {
  struct Case {
    const char* in;
    const char* key;
    bool want;
  };
  const Case cases[] = {
      {"host_path", "host_path", true},
      {"HOST_PATH", "host_path", true},
      {"Host_Path", "host_path", true},
      {"ho\xC5\xBFt_path", "host_path", true},  // long s folds to s
      {"\xE2\x84\xAA"
       "ey",
       "key", true},  // Kelvin sign folds to k
      {"host-path", "host_path", false},
      {"host_pat", "host_path", false},
      {"host_paths", "host_path", false},
      {"", "vm", false},
      {"v\xC5\xBF", "vm", false},
      {"\xC5", "s", false},  // a truncated long s
      {"h\xC3\xB6st_path", "host_path", false},
  };
  for (const Case& c : cases) EXPECT_EQ(EqualFoldKey(c.in, c.key), c.want) << c.in;
}

TEST(StringsTest, EditDistance) {
  struct Case {
    const char* a;
    const char* b;
    size_t want;
  };
  const Case cases[] = {
      {"network", "network", 0},
      {"NetWork", "network", 0},  // case does not count
      {"netwrok", "network", 1},  // two neighbours swapped
      {"cpu", "cpus", 1},
      {"allowed", "allow", 2},
      {"memroy", "memory", 1},
      {"", "abc", 3},
      {"abc", "", 3},
      {"kitten", "sitting", 3},
      {"ca", "abc", 3},  // no swap once a letter lies between (optimal alignment)
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EditDistance(c.a, c.b), c.want) << c.a << " / " << c.b;
    EXPECT_EQ(EditDistance(c.b, c.a), c.want) << c.b << " / " << c.a;
  }
}

}  // namespace
}  // namespace tesk::platform
