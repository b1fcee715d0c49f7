/*
 * Trims, splits, parses, quotes and compares text without keeping state between calls. Only
 * trimming and key comparison decode UTF-8; the other functions work byte by byte. Trimming and
 * splitting return views into the caller's text, which must outlive them. ParseInt64 passes its
 * input through Quote when it builds an error message.
 */
#include "internal/platform/strings.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "internal/platform/utf8.h"

namespace tesk::platform {
namespace {

// White space in the Unicode sense (the White_Space property).
bool IsSpace(char32_t cp) {
  switch (cp) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp == ' ' || (cp >= '\t' && cp <= '\r') || (cp >= 0x2000 && cp <= 0x200A);
  }
}

// Length of the white-space character at the start of `s`, 0 if none.
size_t SpaceAtStart(std::string_view s) {
  char32_t cp;
  size_t len = DecodeUTF8(s, &cp);
  // The length is tested first, so cp, which has no initial value, is not looked at when nothing
  // was decoded.
  return len != 0 && IsSpace(cp) ? len : 0;
}

// Length of the white-space character ending `s`, 0 if none.
size_t SpaceAtEnd(std::string_view s) {
  // Three bytes are enough because the white-space characters in IsSpace all lie below U+10000.
  // The decoded length must equal the tail's: U+3000 is E3 80 80 and matches at len 3.
  for (size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    std::string_view tail = s.substr(s.size() - len);
    if (SpaceAtStart(tail) == len) return len;
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (size_t n = SpaceAtStart(s)) s.remove_prefix(n);
  while (size_t n = SpaceAtEnd(s)) s.remove_suffix(n);
  return s;
}

// For example, "a\n\nb\n" gives "a", "" and "b": after the last break the remaining text is empty
// and the loop ends.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }
  return lines;
}

std::string HexDigits(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    // A plain char may be signed, and a negative value would index before kHex. The byte 0xE9
    // gives 14 and 9, so "e9".
    const auto b = static_cast<unsigned char>(c);
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

// A syntax error takes precedence over a range error: after an overflow the loop goes on only to
// check that the remaining characters are digits.
Result<int64_t> ParseInt64(std::string_view s) {
  auto syntax = [&] { return Fail(fmt::format("parsing {}: invalid syntax", Quote(s))); };
  auto range = [&] { return Fail(fmt::format("parsing {}: value out of range", Quote(s))); };
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  // Reached for empty input and for a sign alone.
  if (i == s.size()) return syntax();
  // Accumulate as a negative number so that the minimum value fits.
  int64_t value = 0;
  bool overflow = false;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return syntax();
    int digit = c - '0';
    // Tests whether value * 10 - digit would fall below kMin, without computing it. Division
    // truncates towards zero, which rounds this negative bound up. With value -922337203685477580,
    // digit 8 gives that same bound and passes, reaching kMin exactly; digit 9 gives
    // -922337203685477579 and overflows.
    if (value < (kMin + digit) / 10) {
      overflow = true;
      continue;
    }
    value = value * 10 - digit;
  }
  if (overflow) return range();
  if (!negative) {
    // The minimum has no positive counterpart, so 9223372036854775808 is out of range while the
    // same digits after a minus sign are accepted.
    if (value == kMin) return range();
    value = -value;
  }
  return value;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        // The control bytes without a short escape get two hex digits, so 0x1b becomes \x1b. Bytes
        // from 0x80 up are copied unchanged, which keeps UTF-8 text readable.
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // Closes the quoted part, adds an escaped quote and opens a new part, as a single-quoted
      // shell string has no escapes. The input it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

bool EqualFoldKey(std::string_view s, std::string_view key) {
  size_t i = 0;
  for (char k : key) {
    if (i >= s.size()) return false;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // Only the byte from s is folded; key is compared as it stands, hence the need for a
      // lower-case key.
      if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
      if (c != static_cast<unsigned char>(k)) return false;
      ++i;
      continue;
    }
    char32_t cp;
    size_t len = DecodeUTF8(s.substr(i), &cp);
    if (len == 0 || !((k == 's' && cp == 0x17F) || (k == 'k' && cp == 0x212A))) return false;
    // One key letter can use up several bytes of s: the Kelvin sign takes three.
    i += len;
  }
  return i == s.size();
}

size_t EditDistance(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  // Three rows of the distance table: two back (for swaps), one back, this.
  std::vector<size_t> back2(b.size() + 1), back(b.size() + 1), row(b.size() + 1);
  // Turning an empty prefix of a into the first j bytes of b takes j insertions.
  for (size_t j = 0; j <= b.size(); ++j) back[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const bool same = lower(a[i - 1]) == lower(b[j - 1]);
      row[j] = std::min({back[j] + 1, row[j - 1] + 1, back[j - 1] + (same ? 0 : 1)});
      // The swap case: for "teh" and "the" at i = 3, j = 3 the last two letters are crossed, so
      // the cost is that of "t" against "t" plus one, which is 1.
      if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) &&
          lower(a[i - 2]) == lower(b[j - 1])) {
        row[j] = std::min(row[j], back2[j - 2] + 1);
      }
    }
    // Rotates the rows: this one becomes back, back becomes back2, and the oldest is reused and
    // overwritten. The result is therefore in back after the loop, also when a is empty.
    std::swap(back2, back);
    std::swap(back, row);
  }
  return back[b.size()];
}

}  // namespace tesk::platform
