/*
 * Copies a TOML document byte by byte through a small state machine that knows whether it is in
 * code, in a comment or in one of the four string kinds. The state decides what a quote, a newline
 * or a non-ASCII character turns into. It checks only what it needs to find where strings and
 * comments end, and leaves other syntax errors in the text for the parser to report.
 */
#include "internal/config/toml_ascii.h"

#include <fmt/format.h>

#include "internal/platform/utf8.h"

namespace tesk::config {
namespace {

// Appends code point `cp` as a TOML escape.
void appendEscape(std::string& out, char32_t cp) {
  if (cp <= 0xFFFF) {
    out += fmt::format("\\u{:04X}", static_cast<unsigned>(cp));
  } else {
    out += fmt::format("\\U{:08X}", static_cast<unsigned>(cp));
  }
}

// Appends one ASCII character of a literal string as basic-string text.
void appendLiteralChar(std::string& out, char ch) {
  // Both characters stand for themselves in a literal string but not in a basic one: 'C:\x' has to
  // become "C:\\x".
  if (ch == '"' || ch == '\\') out += '\\';
  out += ch;
}

}  // namespace

platform::Result<std::string> toASCII(std::string_view text) {
  enum class In { kCode, kComment, kBasic, kLiteral, kMultiBasic, kMultiLiteral };
  In in = In::kCode;
  std::string out;
  out.reserve(text.size() + 16);
  size_t line = 1, lineStart = 0;
  // Columns count bytes from 1, so a two-byte character earlier on the line moves the column by
  // two.
  auto at = [&](size_t i) { return fmt::format("(line {}, column {})", line, i - lineStart + 1); };
  auto starts = [&](size_t i, std::string_view s) { return text.substr(i, s.size()) == s; };
  for (size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c == '\n') {
      ++line;
      lineStart = i + 1;
    }
    if (c >= 0x80) {
      char32_t cp = 0;
      const size_t len = platform::DecodeUTF8(text.substr(i), &cp);
      if (len == 0) return platform::Fail("invalid UTF-8 " + at(i));
      if (in == In::kCode)
        return platform::Fail("unexpected non-ASCII character outside a string or comment " +
                              at(i));
      if (in == In::kComment) {
        out += '?';
      } else {
        appendEscape(out, cp);
      }
      // The loop's own ++i steps over the last byte of the character.
      i += len - 1;
      continue;
    }
    switch (in) {
      case In::kCode:
        if (ch == '#') {
          in = In::kComment;
          out += ch;
        } else if (ch == '"') {
          // An empty string "" is not taken for a triple quote: it opens kBasic and its second
          // quote closes it at once.
          const bool multi = starts(i, "\"\"\"");
          in = multi ? In::kMultiBasic : In::kBasic;
          out += multi ? "\"\"\"" : "\"";
          if (multi) i += 2;
        } else if (ch == '\'') {
          // Literal strings are rewritten as basic strings.
          const bool multi = starts(i, "'''");
          in = multi ? In::kMultiLiteral : In::kLiteral;
          out += multi ? "\"\"\"" : "\"";
          if (multi) i += 2;
        } else {
          out += ch;
        }
        break;
      case In::kComment:
        if (ch == '\n') in = In::kCode;
        out += ch;
        break;
      case In::kBasic:
      case In::kMultiBasic:
        if (ch == '\\' && i + 1 < text.size()) {
          // An escape's next character is copied as it is, unless it is
          // non-ASCII: no escape begins with one.
          if (static_cast<unsigned char>(text[i + 1]) >= 0x80)
            return platform::Fail("invalid escape sequence " + at(i));
          // Taking both characters together keeps an escaped quote from ending the string, and the
          // second half of "\\" from starting another escape.
          out += ch;
          out += text[++i];
          // A backslash at the end of a line consumes the newline here, past the count at the top
          // of the loop.
          if (text[i] == '\n') {
            ++line;
            lineStart = i + 1;
          }
          break;
        }
        out += ch;
        // A newline also ends a single-line string, so a missing quote does not turn the rest of
        // the document into string text.
        if (in == In::kBasic && (ch == '"' || ch == '\n')) {
          in = In::kCode;
        } else if (in == In::kMultiBasic && ch == '"' && starts(i, "\"\"\"")) {
          // The closing quotes are the last three of a run of up to five.
          size_t run = 3;
          while (run < 5 && starts(i + run, "\"")) ++run;
          // The first quote of the run was written above, hence run - 1 more.
          out.append(run - 1, '"');
          i += run - 1;
          in = In::kCode;
        }
        break;
      case In::kLiteral:
        if (ch == '\'' || ch == '\n') {
          out += ch == '\'' ? '"' : ch;
          in = In::kCode;
        } else {
          appendLiteralChar(out, ch);
        }
        break;
      case In::kMultiLiteral:
        if (ch == '\'' && starts(i, "'''")) {
          size_t run = 3;
          while (run < 5 && starts(i + run, "'")) ++run;
          // Quotes beyond the closing three are content: a run of five gives two apostrophes, then
          // the new delimiter. Apostrophes need no escape in a basic string.
          out.append(run - 3, '\'');
          out += "\"\"\"";
          i += run - 1;
          in = In::kCode;
        } else {
          appendLiteralChar(out, ch);
        }
        break;
    }
  }
  return out;
}

}  // namespace tesk::config
