// Text helpers shared by the file readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"

namespace tesk::platform {

// Strips leading and trailing white space, ASCII and Unicode (UTF-8) alike.
std::string_view TrimSpace(std::string_view s);

// The lines of `text` without their line breaks ("\n"). A last line without
// one counts; a break at the end starts no line of its own. Empty lines
// between breaks are kept, and so is a "\r" before a break.
std::vector<std::string_view> SplitLines(std::string_view text);

// The bytes of `bytes` as lower-case hex digits, two a byte, the high half
// first.
std::string HexDigits(std::string_view bytes);

// Parses an optional sign and one or more decimal digits, nothing else,
// within the signed 64-bit range. Errors read
// `parsing "TEXT": invalid syntax` or `parsing "TEXT": value out of range`.
Result<int64_t> ParseInt64(std::string_view s);

// Double-quoted text with backslash escapes for quotes, backslashes and
// non-printable characters, as used in command-line error messages.
std::string Quote(std::string_view s);

// `s` as one word for a POSIX shell, whatever it holds: in single quotes,
// each quote inside written as '\''.
std::string ShellQuote(std::string_view s);

// Whether `s` equals `key`, a lower-case ASCII name, without regard to
// letter case. Besides ASCII letters of either case this accepts the two
// non-ASCII letters whose case folding is an ASCII one: U+017F (long s) for
// 's' and U+212A (Kelvin sign) for 'k'.
bool EqualFoldKey(std::string_view s, std::string_view key);

// The number of single-byte insertions, deletions, substitutions and swaps
// of two neighbours that turn `a` into `b` (optimal string alignment), ASCII
// letters compared without regard to case.
size_t EditDistance(std::string_view a, std::string_view b);

}  // namespace tesk::platform
