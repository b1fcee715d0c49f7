#include "internal/config/toml_ascii.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/platform/utf8.h"

namespace tesk::config {
namespace {

bool isASCII(char ch) { return static_cast<unsigned char>(ch) < 0x80; }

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

// Reads the document from front to back. Each state has one step, which
// consumes one or more characters at pos_ and may move to another state;
// non-ASCII characters are handled by one step for every state.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) { out_.reserve(text.size() + 16); }

  platform::Result<std::string> run() {
    while (pos_ < text_.size()) {
      TESK_TRY_VOID(isASCII(text_[pos_]) ? step() : nonASCII());
    }
    return std::move(out_);
  }

 private:
  enum class State { kCode, kComment, kBasic, kMultiBasic, kLiteral, kMultiLiteral };

  platform::Result<void> step() {
    switch (state_) {
      case State::kCode:
        code();
        return {};
      case State::kComment:
        comment();
        return {};
      case State::kBasic:
        return basic();
      case State::kMultiBasic:
        return multiBasic();
      case State::kLiteral:
        literal();
        return {};
      case State::kMultiLiteral:
        multiLiteral();
        return {};
    }
    return {};
  }

  // Outside strings and comments: a comment or a string may open here.
  // Literal strings are rewritten as basic strings, which can hold escapes.
  void code() {
    if (startsWith("\"\"\"")) {
      enter(State::kMultiBasic, 3);
    } else if (startsWith("\"")) {
      enter(State::kBasic, 1);
    } else if (startsWith("'''")) {
      enter(State::kMultiLiteral, 3);
    } else if (startsWith("'")) {
      enter(State::kLiteral, 1);
    } else {
      if (startsWith("#")) state_ = State::kComment;
      copy(1);
    }
  }

  // A comment runs to the end of its line.
  void comment() {
    if (startsWith("\n")) state_ = State::kCode;
    copy(1);
  }

  // A basic string ends at its closing quote, or at the end of the line,
  // where the parser reports it.
  platform::Result<void> basic() {
    if (startsWith("\\")) return escape();
    if (startsWith("\"") || startsWith("\n")) state_ = State::kCode;
    copy(1);
    return {};
  }

  // A multi-line basic string ends at three quotes, the last three of a run
  // of up to five.
  platform::Result<void> multiBasic() {
    if (startsWith("\\")) return escape();
    if (startsWith("\"\"\"")) {
      const size_t run = quoteRun('"');
      out_.append(run, '"');
      pos_ += run;
      state_ = State::kCode;
      return {};
    }
    copy(1);
    return {};
  }

  // A literal string becomes a basic string: its closing quote becomes a
  // double quote and its characters are escaped where they must be.
  void literal() {
    if (startsWith("'")) {
      out_ += '"';
      ++pos_;
      state_ = State::kCode;
    } else if (startsWith("\n")) {
      copy(1);
      state_ = State::kCode;
    } else {
      appendLiteralChar(out_, text_[pos_++]);
    }
  }

  // A multi-line literal string ends at three quotes, the last three of a
  // run of up to five; the quotes before them are its text.
  void multiLiteral() {
    if (startsWith("'''")) {
      const size_t run = quoteRun('\'');
      out_.append(run - 3, '\'');
      out_ += "\"\"\"";
      pos_ += run;
      state_ = State::kCode;
    } else {
      appendLiteralChar(out_, text_[pos_++]);
    }
  }

  // An escape's next character is copied as it is, unless it is non-ASCII:
  // no escape begins with one.
  platform::Result<void> escape() {
    if (pos_ + 1 == text_.size()) {
      copy(1);
      return {};
    }
    if (!isASCII(text_[pos_ + 1])) return platform::Fail("invalid escape sequence " + at(pos_));
    copy(2);
    return {};
  }

  // A non-ASCII character becomes an escape in a string and "?" in a
  // comment; TOML allows it nowhere else.
  platform::Result<void> nonASCII() {
    char32_t cp = 0;
    const size_t len = platform::DecodeUTF8(text_.substr(pos_), &cp);
    if (len == 0) return platform::Fail("invalid UTF-8 " + at(pos_));
    switch (state_) {
      case State::kCode:
        return platform::Fail("unexpected non-ASCII character outside a string or comment " +
                              at(pos_));
      case State::kComment:
        out_ += '?';
        break;
      default:
        appendEscape(out_, cp);
        break;
    }
    pos_ += len;
    return {};
  }

  // Opens a string of `state` with a quote of `len` characters, written as
  // a basic string's quote of the same length.
  void enter(State state, size_t len) {
    out_ += len == 3 ? "\"\"\"" : "\"";
    pos_ += len;
    state_ = state;
  }

  void copy(size_t len) {
    out_ += text_.substr(pos_, len);
    pos_ += len;
  }

  bool startsWith(std::string_view s) const { return text_.substr(pos_, s.size()) == s; }

  // The length of the run of `quote` at pos_, at least three, at most five.
  size_t quoteRun(char quote) const {
    size_t run = 3;
    while (run < 5 && pos_ + run < text_.size() && text_[pos_ + run] == quote) ++run;
    return run;
  }

  // "(line L, column C)" of the character at `i`.
  std::string at(size_t i) const {
    const std::string_view before = text_.substr(0, i);
    const size_t line = 1 + static_cast<size_t>(std::ranges::count(before, '\n'));
    const size_t lastNewline = before.rfind('\n');
    const size_t lineStart = lastNewline == std::string_view::npos ? 0 : lastNewline + 1;
    return fmt::format("(line {}, column {})", line, i - lineStart + 1);
  }

  std::string_view text_;
  std::string out_;
  size_t pos_ = 0;
  State state_ = State::kCode;
};

}  // namespace

platform::Result<std::string> ToASCII(std::string_view text) { return Scanner(text).run(); }

}  // namespace tesk::config
