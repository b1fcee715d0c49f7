#include "internal/config/config.h"

#include <string_view>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "internal/config/paths.h"
#include "internal/platform/files.h"
#include "internal/platform/strings.h"
#include "internal/platform/system.h"

namespace tesk::config {
namespace {

using platform::Result;

const char* typeName(toml::node_type t) {
  switch (t) {
    case toml::node_type::table: return "a table";
    case toml::node_type::array: return "an array";
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a float";
    case toml::node_type::boolean: return "a boolean";
    case toml::node_type::date: return "a date";
    case toml::node_type::time: return "a time";
    case toml::node_type::date_time: return "a date-time";
    case toml::node_type::none: break;
  }
  return "nothing";
}

struct Entry {
  std::string_view name;  // as written in the file
  const toml::node* node = nullptr;
};

// The member `name` of `t`, spelled exactly or, failing that, without regard
// to letter case. Of several case-insensitive matches the last one in the
// document counts.
Entry findKey(const toml::table& t, std::string_view name) {
  if (auto it = t.find(name); it != t.end()) return {it->first.str(), &it->second};
  Entry best;
  toml::source_position bestAt{};
  for (const auto& [k, v] : t) {
    if (!platform::EqualFoldKey(k.str(), name)) continue;
    if (best.node == nullptr || !(k.source().begin < bestAt)) {
      best = {k.str(), &v};
      bestAt = k.source().begin;
    }
  }
  return best;
}

// Applies the `vm` table of a settings document to `vm`; the error names
// the offending key.
Result<> decode(const toml::table& doc, VMConfig& vm) {
  Entry table = findKey(doc, "vm");
  if (table.node == nullptr) return {};
  const toml::table* t = table.node->as_table();
  if (t == nullptr) {
    return platform::Fail(fmt::format("{} must be a table, not {}", table.name, typeName(table.node->type())));
  }
  auto wrongType = [&](const Entry& e, const char* want) {
    return platform::Fail(
        fmt::format("{}.{} must be {}, not {}", table.name, e.name, want, typeName(e.node->type())));
  };
  if (Entry e = findKey(*t, "memory"); e.node != nullptr) {
    const auto* s = e.node->as_string();
    if (s == nullptr) return wrongType(e, "a string");
    vm.Memory = s->get();
  }
  if (Entry e = findKey(*t, "cpus"); e.node != nullptr) {
    const auto* n = e.node->as_integer();
    if (n == nullptr) return wrongType(e, "an integer");
    vm.CPUs = n->get();
  }
  if (Entry e = findKey(*t, "ssh_password"); e.node != nullptr) {
    const auto* s = e.node->as_string();
    if (s == nullptr) return wrongType(e, "a string");
    vm.SSHPassword = s->get();
  }
  return {};
}

// Appends code point `cp` as a TOML escape.
void appendEscape(std::string& out, char32_t cp) {
  if (cp <= 0xFFFF) {
    out += fmt::format("\\u{:04X}", static_cast<unsigned>(cp));
  } else {
    out += fmt::format("\\U{:08X}", static_cast<unsigned>(cp));
  }
}

// Decodes one UTF-8 sequence at `s[i]` (a byte >= 0x80); 0 for invalid ones.
size_t decodeUTF8(std::string_view s, size_t i, char32_t& cp) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  size_t len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  if (c >= 0xF5) len = 0;
  if (len == 0 || i + len > s.size()) return 0;
  cp = c & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    const unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  const char32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Appends one ASCII character of a literal string as basic-string text.
void appendLiteralChar(std::string& out, char ch) {
  if (ch == '"' || ch == '\\') out += '\\';
  out += ch;
}

// toml++ 3.3's Unicode character tests reach __builtin_unreachable for many
// non-ASCII code points, which its parser feeds them in string escapes, error
// paths and elsewhere. So the parser is given ASCII text only: non-ASCII
// characters in strings become \u escapes (literal strings are rewritten as
// basic strings to allow that), in comments they become "?", and anywhere
// else, where TOML does not allow them, they are an error. Lines stay as they
// are, so the parser's line numbers still hold.
Result<std::string> toASCII(std::string_view text) {
  enum class In { kCode, kComment, kBasic, kLiteral, kMultiBasic, kMultiLiteral };
  In in = In::kCode;
  std::string out;
  out.reserve(text.size() + 16);
  size_t line = 1, lineStart = 0;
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
      const size_t len = decodeUTF8(text, i, cp);
      if (len == 0) return platform::Fail("invalid UTF-8 " + at(i));
      if (in == In::kCode) return platform::Fail("unexpected non-ASCII character outside a string or comment " + at(i));
      if (in == In::kComment) {
        out += '?';
      } else {
        appendEscape(out, cp);
      }
      i += len - 1;
      continue;
    }
    switch (in) {
      case In::kCode:
        if (ch == '#') {
          in = In::kComment;
          out += ch;
        } else if (ch == '"') {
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
          if (static_cast<unsigned char>(text[i + 1]) >= 0x80) return platform::Fail("invalid escape sequence " + at(i));
          out += ch;
          out += text[++i];
          if (text[i] == '\n') {
            ++line;
            lineStart = i + 1;
          }
          break;
        }
        out += ch;
        if (in == In::kBasic && (ch == '"' || ch == '\n')) {
          in = In::kCode;
        } else if (in == In::kMultiBasic && ch == '"' && starts(i, "\"\"\"")) {
          // The closing quotes are the last three of a run of up to five.
          size_t run = 3;
          while (run < 5 && starts(i + run, "\"")) ++run;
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

Result<> readFile(const std::string& path, VMConfig& vm) {
  auto data = platform::ReadFile(path);
  if (!data) return std::unexpected(std::move(data.error()));
  auto ascii = TESK_TRY(toASCII(*data));
  toml::table doc;
  try {
    doc = toml::parse(ascii, path);
  } catch (const toml::parse_error& e) {
    return platform::Fail(fmt::format("{} (line {}, column {})", e.description(), e.source().begin.line,
                                      e.source().begin.column));
  }
  return decode(doc, vm);
}

}  // namespace

Result<Config> Load() {
  Config cfg;
  // The file is optional: when its status cannot be had, for whatever
  // reason, the defaults stand.
  if (platform::Stat(ConfigFile)) {
    if (auto r = readFile(ConfigFile, cfg.VM); !r) {
      return platform::Fail(fmt::format("failed to parse config file {}: {}", ConfigFile, r.error().message));
    }
  }
  if (std::string mem = platform::GetEnv("TESK_MEMORY"); !mem.empty()) cfg.VM.Memory = mem;
  if (std::string cpus = platform::GetEnv("TESK_CPUS"); !cpus.empty()) {
    auto n = platform::ParseInt64(cpus);
    if (!n) return platform::Wrap("TESK_CPUS must be a valid integer", n.error());
    cfg.VM.CPUs = *n;
  }
  return cfg;
}

}  // namespace tesk::config
