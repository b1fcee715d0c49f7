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

// toml++ 3.3's Unicode white-space test reaches __builtin_unreachable for
// many non-ASCII code points, so a malformed file with such a character where
// the parser looks for white space is undefined behaviour. TOML allows
// non-ASCII text only inside strings and comments; this pass rejects it
// anywhere else before the parser sees it, and also where a line-ending
// backslash in a multi-line string makes the parser skip white space.
Result<> checkNonASCIIPlacement(std::string_view text) {
  enum class In { kCode, kComment, kBasic, kLiteral, kMultiBasic, kMultiLiteral };
  In in = In::kCode;
  bool trimming = false;  // after a line-ending backslash in a multi-line basic string
  size_t line = 1, lineStart = 0;
  auto starts = [&](size_t i, std::string_view s) { return text.substr(i, s.size()) == s; };
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++line;
      lineStart = i + 1;
    }
    if (c >= 0x80 && (in == In::kCode || trimming)) {
      return platform::Fail(fmt::format("unexpected non-ASCII character outside a string or comment "
                                        "(line {}, column {})", line, i - lineStart + 1));
    }
    // No escape begins with a non-ASCII character; the parser would test it
    // for white space (a line-ending backslash may be followed by blanks).
    if (c == '\\' && (in == In::kBasic || in == In::kMultiBasic) && i + 1 < text.size() &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80) {
      return platform::Fail(fmt::format("invalid escape sequence (line {}, column {})", line,
                                        i - lineStart + 1));
    }
    switch (in) {
      case In::kCode:
        if (c == '#') {
          in = In::kComment;
        } else if (c == '"' || c == '\'') {
          const bool multi = starts(i, c == '"' ? "\"\"\"" : "'''");
          in = c == '"' ? (multi ? In::kMultiBasic : In::kBasic) : (multi ? In::kMultiLiteral : In::kLiteral);
          if (multi) i += 2;
        }
        break;
      case In::kComment:
        if (c == '\n') in = In::kCode;
        break;
      case In::kBasic:
      case In::kLiteral:
        if (c == '\n' || (c == '"' && in == In::kBasic) || (c == '\'' && in == In::kLiteral)) {
          in = In::kCode;
        } else if (c == '\\' && in == In::kBasic && i + 1 < text.size() && text[i + 1] != '\n') {
          ++i;
        }
        break;
      case In::kMultiBasic:
      case In::kMultiLiteral: {
        if (trimming) {
          if (c == ' ' || c == '\t' || c == '\r' || c == '\n') break;
          trimming = false;
        }
        const char q = in == In::kMultiBasic ? '"' : '\'';
        if (in == In::kMultiBasic && c == '\\') {
          // A backslash followed only by blanks up to the line break trims
          // the white space that follows; any other escape takes one char.
          size_t j = i + 1;
          while (j < text.size() && (text[j] == ' ' || text[j] == '\t' || text[j] == '\r')) ++j;
          if (j < text.size() && text[j] == '\n') {
            trimming = true;
          } else if (i + 1 < text.size() && text[i + 1] != '\n') {
            ++i;
          }
        } else if (c == q && starts(i, std::string(3, q))) {
          i += 2;
          // Up to two more quotes belong to the string's content.
          for (int k = 0; k < 2 && i + 1 < text.size() && text[i + 1] == q; ++k) ++i;
          in = In::kCode;
        }
        break;
      }
    }
  }
  return {};
}

Result<> readFile(const std::string& path, VMConfig& vm) {
  auto data = platform::ReadFile(path);
  if (!data) return std::unexpected(std::move(data.error()));
  TESK_TRY_VOID(checkNonASCIIPlacement(*data));
  toml::table doc;
  try {
    doc = toml::parse(*data, path);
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
